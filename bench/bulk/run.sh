#!/usr/bin/env bash
# Bulk-load benchmark: 100,000 rows (int, varchar(30), money, datetime, float) into the test
# server, (a) bulkport in over TDS 7.1 (the bulk-load protocol), (b) the Node.js driver tedious'
# bulk load over TDS 7.1, (c) bulkport in over TDS 5.0 (INSERT statements, one transaction per
# batch). The three take turns, RUNS rounds (default 5); the medians and their ratios are printed.
#
# bench/bulk/run.sh [BUILD_DIR]   ROWS=100000 RUNS=5; tedious from BUILD_DIR/tests/peers/node or
# installed into BUILD_DIR/bench/node with npm. BASE_BIN=DIR (the bin directory of an earlier
# build, its lib beside it) adds that build's bulkport over TDS 7.1 to the same rounds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
runs=${RUNS:-5}
nrows=${ROWS:-100000}
tmp=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

for p in testserver bulkport qbatch; do
	[ -x "$bin/$p" ] || { echo "no $bin/$p: build it first" >&2; exit 1; }
done
base=${BASE_BIN:-}
[ -z "$base" ] || [ -x "$base/bulkport" ] || { echo "no $base/bulkport" >&2; exit 1; }
methods="bulkport tedious insert${base:+ before}"
modules=$build/tests/peers/node/node_modules
if [ ! -d "$modules/tedious" ]; then
	modules=$build/bench/node/node_modules
	if [ ! -d "$modules/tedious" ]; then
		mkdir -p "$build/bench/node"
		(cd "$build/bench/node" && { [ -f package.json ] || echo '{"name":"bench","private":true}' >package.json; } &&
			npm install --no-audit --no-fund --loglevel=error tedious@19 >/dev/null)
	fi
fi
export NODE_PATH=$modules

"$bin/testserver" -p 0 -U bench -P bench -d "$tmp/bench.sqlite" >"$tmp/srv.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$tmp/srv.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/listening on/ {print $3}' "$tmp/srv.out")
at=127.0.0.1:$port

sql() { printf '%s\ngo\n' "$1" | TDSVER=7.1 "$bin/qbatch" -S "$at" -U bench -P bench; }
sql "create table t (i int, name varchar(30), m money, d datetime, f float)" >/dev/null
# the rows as bulkport's character files hold them, and as the driver's script reads them
awk -v n="$nrows" 'BEGIN {
	for (i = 1; i <= n; ++i) {
		s = i % 86400
		printf "%d\tname number %d\t%d.%04d\t2024-%02d-%02d %02d:%02d:%02d.%03d\t%.6g\n", i, i, i % 100000, i % 10000,
			i % 12 + 1, i % 28 + 1, int(s / 3600), int(s / 60) % 60, s % 60, (i % 333) * 3, i / 7
	}
}' >"$tmp/rows.txt"

now_ms() { date +%s%N | awk '{ printf "%.1f", $1 / 1e6 }'; }
count() { sql "select count(*) from t" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $1; exit }'; }
fresh() { sql "delete from t" >/dev/null; }

run_bulkport() {	# TDS version [bin directory] -> milliseconds of the whole program
	local t0 t1
	t0=$(now_ms)
	TDSVER=$1 "${2:-$bin}/bulkport" t in "$tmp/rows.txt" -c -b 10000 -S "$at" -U bench -P bench >"$tmp/bp.out" 2>&1 ||
		{ cat "$tmp/bp.out" >&2; exit 1; }
	t1=$(now_ms)
	awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }'
}
run_tedious() {
	local out
	out=$(node "$here/tedious_load.js" "$port" bench bench t "$tmp/rows.txt")
	[ "${out%% *}" = "$nrows" ] || { echo "tedious loaded $out" >&2; exit 1; }
	echo "${out#* }"
}

declare -A times
for round in $(seq "$runs"); do
	for method in $methods; do
		fresh
		case $method in
		bulkport) ms=$(run_bulkport 7.1) ;;
		tedious) ms=$(run_tedious) ;;
		insert) ms=$(run_bulkport 5.0) ;;
		before) ms=$(run_bulkport 7.1 "$base") ;;
		esac
		got=$(count)
		[ "$got" = "$nrows" ] || { echo "$method round $round: $got rows in the table, not $nrows" >&2; exit 1; }
		times[$method]+="$ms "
		echo "round $round $method: $ms ms" >&2
	done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med
for method in $methods; do
	med[$method]=$(echo "${times[$method]}" | median)
	awk -v m="$method" -v ms="${med[$method]}" -v n="$nrows" \
		'BEGIN { printf "%-9s median %9.1f ms  %9.0f rows/s\n", m, ms, n / ms * 1000 }'
done
awk -v b="${med[bulkport]}" -v t="${med[tedious]}" -v i="${med[insert]}" 'BEGIN {
	printf "bulkport (7.1 bulk load) / tedious bulk load, rows/s: %.2f\n", t / b
	printf "bulkport (7.1 bulk load) / bulkport INSERT path (5.0), rows/s: %.1f\n", i / b
}'
if [ -n "$base" ]; then
	awk -v b="${med[bulkport]}" -v t="${med[tedious]}" -v e="${med[before]}" 'BEGIN {
		printf "earlier bulkport (7.1 bulk load) / tedious bulk load, rows/s: %.2f\n", t / e
		printf "bulkport (7.1 bulk load) / earlier bulkport, rows/s: %.2f\n", e / b
	}'
fi
