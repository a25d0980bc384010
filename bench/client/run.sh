#!/usr/bin/env bash
# qprobe against jTDS on the same 1,000,000-row result of the test server, in one run:
# rows per second of each (median of RUNS), their ratio, and qprobe's peak memory for
# 1,000 and 1,000,000 rows. One line per figure.
#
#   bench/client/run.sh [BUILD_DIR]     (default build-bench, a Release build; built if missing)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
RUNS=${RUNS:-3}
TDSV=${TDSV:-7.0}
jar=/usr/share/java/jtds.jar

if [ ! -x "$build/bin/qprobe" ] || [ ! -x "$build/bin/testserver" ]; then
	cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" -j8 --target qprobe testserver >/dev/null
fi
for tool in javac java /usr/bin/time; do
	command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -r "$jar" ] || { echo "missing: $jar (libjtds-java)" >&2; exit 1; }

work=$(mktemp -d /tmp/bench_client.XXXXXX)
srv=""
cleanup() {
	[ -n "$srv" ] && kill "$srv" 2>/dev/null && wait "$srv" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT

javac -d "$work" "$root/bench/client/JtdsRead.java"

"$build/bin/testserver" -p 0 -U sa -P bench -d "$work/db.sqlite" >"$work/srv.out" 2>"$work/srv.err" &
srv=$!
port=""
for _ in $(seq 100); do
	port=$(sed -n 's/^listening on //p' "$work/srv.out")
	[ -n "$port" ] && break
	sleep 0.05
done
[ -n "$port" ] || { echo "test server did not start" >&2; cat "$work/srv.err" >&2; exit 1; }

qprobe() { TDSVER=$TDSV "$build/bin/qprobe" -H 127.0.0.1 -p "$port" -U sa -P bench -o q "$@"; }

# The five columns: int, varchar(20), datetime, money, float.
for t in b1k:1000 b1m:1000000; do
	name=${t%%:*} rows=${t#*:}
	qprobe >/dev/null <<SQL
create table $name (id int, name varchar(20), at datetime, amount money, ratio float);
with recursive n(i) as (select 1 union all select i + 1 from n where i < $rows)
insert into $name select i, 'name ' || i, datetime('2020-01-01', '+' || i || ' minutes'),
  round(i * 0.37, 2), i / 7.0 from n
go
SQL
done
[ "$(printf 'select count(*) from b1m\ngo\n' | qprobe -o hq | tr -d '[:space:]')" = 1000000 ] ||
	{ echo "the 1,000,000-row table was not filled" >&2; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# qprobe: the whole process (login included), rows printed to /dev/null; peak RSS in KiB
qp_run() { # TABLE -> "seconds maxrss cpu-seconds"
	printf 'select * from %s\ngo\n' "$1" >"$work/q.sql"
	/usr/bin/time -f '%e %M %U %S' -o "$work/time" env TDSVER=$TDSV "$build/bin/qprobe" -H 127.0.0.1 -p "$port" \
		-U sa -P bench -o q <"$work/q.sql" >/dev/null
	awk '{ print $1, $2, $3 + $4 }' "$work/time"
}
jt_run() { # -> milliseconds from executeQuery to the last row
	java -cp "$jar:$work" JtdsRead "$port" "$TDSV" bench "select * from b1m" | awk '{ print $2 }'
}

qp_secs=() qp_cpu=() jt_ms=()
for _ in $(seq "$RUNS"); do
	read -r secs _ cpu < <(qp_run b1m)
	qp_secs+=("$secs") qp_cpu+=("$cpu")
	jt_ms+=("$(jt_run)")
done
qp=$(printf '%s\n' "${qp_secs[@]}" | median)
cpu=$(printf '%s\n' "${qp_cpu[@]}" | median)
jt=$(printf '%s\n' "${jt_ms[@]}" | median)
qp_rate=$(awk -v s="$qp" 'BEGIN { printf "%d", 1000000 / (s > 0 ? s : 0.01) }')
jt_rate=$(awk -v ms="$jt" 'BEGIN { printf "%d", 1000000 / ((ms > 0 ? ms : 1) / 1000) }')
echo "qprobe 1000000 rows (TDS $TDSV): $qp_rate rows/s (median of $RUNS: ${qp_secs[*]} s)"
echo "jTDS getString 1000000 rows (TDS $TDSV): $jt_rate rows/s (median of $RUNS: ${jt_ms[*]} ms)"
echo "ratio qprobe/jTDS: $(awk -v a="$qp_rate" -v b="$jt_rate" 'BEGIN { printf "%.2f", a / b }')"
# the client's own work: what the rate would be if the server kept up
echo "qprobe CPU (user+sys) per 1000000 rows: $cpu s, $(awk -v s="$cpu" 'BEGIN { printf "%d", 1000000 / (s > 0 ? s : 0.01) }') rows per CPU second"
echo "qprobe peak RSS 1000 rows: $(qp_run b1k | awk '{ print $2 }') KiB"
echo "qprobe peak RSS 1000000 rows: $(qp_run b1m | awk '{ print $2 }') KiB"
