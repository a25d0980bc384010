#!/usr/bin/env bash
# Pool benchmark: the same load on the same test server, (a) direct, (b) through socat as a
# plain TCP relay, (c) through connhive with 4 and 16 members. Every figure is measured
# RUNS times (default 3), the targets taking turns, and the median is printed, followed by
# the ratios the pool is judged by.
#
# bench/pool/run.sh [BUILD_DIR]   (needs root for the private mount namespace of pool.conf)
# RUNS=5 bench/pool/run.sh build-release; RAW=file keeps every single measurement.
# BASE_BIN=path/to/an/earlier/connhive adds that build with 16 members ("before16"), measured
# in the same rounds, and prints how the current one compares with it.
# CLIENTS="1 100" and QUERIES="select1" restrict the cases measured (defaults: "1 10 16 100",
# "select1 rows1000 rows100k"); the ratios whose figures were not measured are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
runs=${RUNS:-3}
client_counts=${CLIENTS:-1 10 16 100}
queries=" ${QUERIES:-select1 rows1000 rows100k} "
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

g++ -O2 -std=c++20 -I"$root/include" "$here/loadclient.cpp" "$build/src/tds/libtds.a" -lssl -lcrypto -lgssapi_krb5 -lpthread \
	-o "$tmp/loadclient"
export VELQUINCONF=$tmp/velquin.conf
: > "$tmp/client.conf"

"$bin/testserver" -p 0 -U bench -P bench > "$tmp/srv.out" 2> /dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$tmp/srv.out" 2>/dev/null && break; sleep 0.05; done
sport=$(awk '/listening on/ {print $3}' "$tmp/srv.out")
printf '[benchsrv]\n\thost = 127.0.0.1\n\tport = %s\n\ttds version = 5.0\n' "$sport" > "$tmp/velquin.conf"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

start_pool() {	# members [binary] [tag] -> port pid
	local port; port=$(free_port)
	local exe=${2:-$bin/connhive} tag=${3:-$1}
	mkdir -p "$tmp/etc$tag"
	printf '[bench]\n\tserver = benchsrv\n\tuser = bench\n\tpassword = bench\n\tport = %s\n\tmax pool conn = %s\n\tmin pool conn = %s\n\tmax member age = 3600\n' \
		"$port" "$1" "$1" > "$tmp/etc$tag/pool.conf"
	# standard error carries the dump of every client packet: kept out of the figures' way
	unshare -m --propagation private sh -c 'mount --bind "$0" /usr/local/etc && exec "$@"' "$tmp/etc$tag" \
		"$exe" bench > /dev/null 2>&1 &
	echo "$port $!"
}

declare -A pid_of
targets=("direct $sport")
if command -v socat > /dev/null; then
	# nodelay on both legs, as the library and connhive do: without it socat's small
	# writes wait for delayed acknowledgements and the baseline would be unfairly slow
	sp=$(free_port)
	socat TCP-LISTEN:$sp,fork,reuseaddr,bind=127.0.0.1,nodelay TCP:127.0.0.1:$sport,nodelay &
	pids+=($!)
	targets+=("socat $sp")
fi
read -r p4 pid4 < <(start_pool 4)
read -r p16 pid16 < <(start_pool 16)
pids+=("$pid4" "$pid16")	# started in a subshell: stopped from here
pid_of[connhive4]=$pid4
pid_of[connhive16]=$pid16
targets+=("connhive4 $p4" "connhive16 $p16")
if [ -n "${BASE_BIN:-}" ]; then
	read -r pb pidb < <(start_pool 16 "$BASE_BIN" before16)
	pids+=("$pidb")
	pid_of[before16]=$pidb
	targets+=("before16 $pb")
fi
for t in "${targets[@]}"; do wait_port "${t#* }"; done

rows1000="with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) select 'row' || i from n"
rows100k="with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) select 'row' || i from n"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
raw=$tmp/raw
: > "$raw"
# measure TARGET PORT QUERYNAME CLIENTS REQUESTS_PER_CLIENT SQL
measure() {
	local name=$1 port=$2 q=$3 clients=$4 n=$5 sql=$6 before=0 rps p50 p99 bps
	[ -n "${pid_of[$name]:-}" ] && before=$(cpu "${pid_of[$name]}")
	read -r rps p50 p99 bps < <("$tmp/loadclient" "$port" "$clients" "$n" "$sql")
	echo "$name $q $clients rps $rps" >> "$raw"
	echo "$name $q $clients p50 $p50" >> "$raw"
	echo "$name $q $clients p99 $p99" >> "$raw"
	echo "$name $q $clients MBps $(awk -v b="$bps" 'BEGIN {printf "%.1f", b / 1e6}')" >> "$raw"
	if [ -n "${pid_of[$name]:-}" ]; then
		local ticks=$(( $(cpu "${pid_of[$name]}") - before ))
		echo "$name $q $clients cpu_us $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v r=$((clients * n)) \
			'BEGIN {printf "%.1f", t * 1e6 / hz / r}')" >> "$raw"
	fi
}

for run in $(seq "$runs"); do
	echo "run $run of $runs" >&2
	for t in "${targets[@]}"; do
		name=${t% *}; port=${t#* }
		for clients in $client_counts; do
			if [[ $queries == *" select1 "* ]]; then
				n=$((20000 / clients)); [ $n -lt 50 ] && n=50
				measure "$name" "$port" select1 $clients $n "select 1"
			fi
			if [[ $queries == *" rows1000 "* ]]; then
				n=$((1000 / clients)); [ $n -lt 5 ] && n=5
				measure "$name" "$port" rows1000 $clients $n "$rows1000"
			fi
		done
		if [[ $queries == *" rows100k "* ]]; then
			measure "$name" "$port" rows100k 1 3 "$rows100k"
		fi
	done
done
[ -n "${RAW:-}" ] && cp "$raw" "$RAW"

python3 - "$raw" <<'EOF'
import sys, statistics, collections
vals = collections.defaultdict(list)
for line in open(sys.argv[1]):
    t, q, c, k, v = line.split()
    vals[(t, q, int(c), k)].append(float(v))
med = {k: statistics.median(v) for k, v in vals.items()}
targets = [t for t in ("direct", "socat", "connhive4", "connhive16", "before16") if any(k[0] == t for k in med)]
counts = sorted({k[2] for k in med if k[1] != "rows100k"})
def g(t, q, c, k):
    return med.get((t, q, c, k))
print("median of %d runs" % len(next(iter(vals.values()))))
print("| target | query | clients | req/s | p50 µs | p99 µs | CPU µs/req |")
print("|---|---|---|---|---|---|---|")
for q in ("select1", "rows1000"):
    for c in counts:
        for t in targets:
            if g(t, q, c, "rps") is None:
                continue
            cpu = g(t, q, c, "cpu_us")
            print("| %s | %s | %d | %.0f | %.0f | %.0f | %s |" % (t, q, c, g(t, q, c, "rps"), g(t, q, c, "p50"),
                  g(t, q, c, "p99"), "%.1f" % cpu if cpu is not None else "-"))
print()
if any(g(t, "rows100k", 1, "MBps") is not None for t in targets):
    print("100,000-row result, one client, MB/s: " + ", ".join("%s %.1f" % (t, g(t, "rows100k", 1, "MBps")) for t in targets))
    print()
def ratio(a, b):
    return "%.0f%%" % (100 * a / b) if a and b else "-"
def say(line, *figures):
    if all(f is not None for f in figures):
        print(line)
for t in ("connhive4", "connhive16"):
    if t not in targets:
        continue
    for q in ("select1", "rows1000"):
        r = g(t, q, 1, "rps")
        line = "%s %s, 1 client: %s of direct" % (t, q, ratio(r, g("direct", q, 1, "rps")))
        if "socat" in targets:
            line += ", %s of socat" % ratio(r, g("socat", q, 1, "rps"))
        say(line, r)
    if "socat" in targets:
        a, b = g(t, "rows100k", 1, "MBps"), g("socat", "rows100k", 1, "MBps")
        say("%s 100,000 rows: %s of socat's MB/s" % (t, ratio(a, b)), a, b)
if "before16" in targets:
    for q in ("select1", "rows1000"):
        for c in (1, 100):
            a, b = g("connhive16", q, c, "rps"), g("before16", q, c, "rps")
            say("connhive16 %s, %d clients: %.2f times the earlier build's req/s (CPU %s vs %s us/req)" % (
                q, c, a / b if a and b else 0, g("connhive16", q, c, "cpu_us"), g("before16", q, c, "cpu_us")), a, b)
if "connhive16" in targets:
    for q in ("select1", "rows1000"):
        a, b = g("connhive16", q, 100, "rps"), g("direct", q, 16, "rps")
        say("connhive16 %s, 100 clients: %s of 16 direct clients" % (q, ratio(a, b)), a, b)
EOF
