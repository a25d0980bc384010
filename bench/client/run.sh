#!/usr/bin/env bash
# qprobe against jTDS on the same 1,000,000-row result, in one run: rows per second of each
# (medians of RUNS interleaved rounds) and their ratios, (a) from the test server and (b) from
# bench/client/replay, which sends the bytes the test server sent each client for the same
# query at no cost of its own (so (b) measures the clients alone). Both as whole processes
# (start, login, query, exit) and from the query to the last row: qprobe's whole process less
# one that only starts, logs in and exits; jTDS timed inside a fresh JVM and inside one that
# ran the query WARM times (median of the later half). Also the test server's CPU per result,
# qprobe's own CPU and its peak memory for 1,000 and 1,000,000 rows. One line per figure.
#
#   bench/client/run.sh [BUILD_DIR]     (default build-bench, a Release build; built if missing)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
RUNS=${RUNS:-3}
WARM=${WARM:-10}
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
srv="" rsrv=""
cleanup() {
	for p in $srv $rsrv; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
	rm -rf "$work"
}
trap cleanup EXIT

javac -d "$work" "$root/bench/client/JtdsRead.java"
g++ -O2 -std=c++20 "$root/bench/client/replay.cpp" -o "$work/replay" -lpthread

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
listening() { # FILE -> the port a server wrote there
	local p=""
	for _ in $(seq 100); do
		p=$(sed -n 's/^listening on //p' "$1")
		[ -n "$p" ] && break
		sleep 0.05
	done
	echo "$p"
}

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
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# qprobe: the whole process (login included), rows printed to /dev/null; peak RSS in KiB
qp_run() { # PORT TABLE -> "seconds maxrss cpu-seconds"
	printf 'select * from %s\ngo\n' "$2" >"$work/q.sql"
	local t0 t1
	t0=$(now)
	/usr/bin/time -f '%M %U %S' -o "$work/time" env TDSVER=$TDSV "$build/bin/qprobe" -H 127.0.0.1 -p "$1" \
		-U sa -P bench -o q <"$work/q.sql" >/dev/null
	t1=$(now)
	awk -v s="$(elapsed "$t0" "$t1")" '{ print s, $1, $2 + $3 }' "$work/time"
}
# the same process with nothing to send: start, login and exit, to take off the whole
qp_login() { # PORT -> seconds
	local t0 t1
	t0=$(now)
	/usr/bin/time -f '%M' -o "$work/time" env TDSVER=$TDSV "$build/bin/qprobe" -H 127.0.0.1 -p "$1" \
		-U sa -P bench -o q </dev/null >/dev/null
	t1=$(now)
	elapsed "$t0" "$t1"
}
jt_run() { # PORT -> "whole-process-seconds ms-from-executeQuery-to-the-last-row" (a fresh JVM)
	local t0 t1 ms
	t0=$(now)
	ms=$(java -cp "$jar:$work" JtdsRead "$1" "$TDSV" bench "select * from b1m" | awk '{ print $2 }')
	t1=$(now)
	echo "$(elapsed "$t0" "$t1") $ms"
}
jt_warm() { # PORT -> ms from executeQuery to the last row, median of the last half of WARM runs in one JVM
	java -cp "$jar:$work" JtdsRead "$1" "$TDSV" bench "select * from b1m" "$WARM" |
		awk -v w="$WARM" 'NR > w / 2 { print $2 }' | median
}

# one session of each client through the recorder: what the test server sent each of them
for client in qp jt; do
	"$work/replay" record 0 "$port" "$work/b1m.replay" >"$work/rec.out" 2>"$work/rec.err" &
	rec=$!
	rport=$(listening "$work/rec.out")
	[ -n "$rport" ] || { echo "recorder did not start" >&2; exit 1; }
	if [ $client = qp ]; then qp_run "$rport" b1m >/dev/null; else jt_run "$rport" >/dev/null; fi
	wait "$rec"
done
"$work/replay" serve "$work/b1m.replay" >"$work/replay.out" 2>"$work/replay.err" &
rsrv=$!
rport=$(listening "$work/replay.out")
[ -n "$rport" ] || { echo "replay server did not start" >&2; exit 1; }

rate_s() { awk -v s="$1" 'BEGIN { printf "%d", 1000000 / (s > 0 ? s : 0.001) }'; }
rate_ms() { awk -v ms="$1" 'BEGIN { printf "%d", 1000000 / ((ms > 0 ? ms : 1) / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }

qp_secs=() qp_cpu=() jt_secs=() jt_ms=() srv_qp=() srv_jt=()
rqp_secs=() rqp_cpu=() rqp_query=() rjt_secs=() rjt_ms=() rjt_warm=()
for _ in $(seq "$RUNS"); do
	t0=$(cpu_ticks "$srv")
	read -r secs _ cpu < <(qp_run "$port" b1m)
	t1=$(cpu_ticks "$srv")
	qp_secs+=("$secs") qp_cpu+=("$cpu") srv_qp+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 100 }')")
	read -r secs ms < <(jt_run "$port")
	jt_secs+=("$secs") jt_ms+=("$ms")
	t2=$(cpu_ticks "$srv")
	srv_jt+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { print (b - a) / 100 }')")

	read -r secs _ cpu < <(qp_run "$rport" b1m)
	login=$(qp_login "$rport")
	rqp_secs+=("$secs") rqp_cpu+=("$cpu") rqp_query+=("$(minus "$secs" "$login")")
	read -r secs ms < <(jt_run "$rport")
	rjt_secs+=("$secs") rjt_ms+=("$ms")
	rjt_warm+=("$(jt_warm "$rport")")
done
m() { printf '%s\n' "$@" | median; }
qp=$(m "${qp_secs[@]}") jt=$(m "${jt_secs[@]}") jtq=$(m "${jt_ms[@]}")
rqp=$(m "${rqp_secs[@]}") rqpq=$(m "${rqp_query[@]}") rjt=$(m "${rjt_secs[@]}") rjtq=$(m "${rjt_ms[@]}")
rjtw=$(m "${rjt_warm[@]}")
echo "(a) from the test server"
echo "qprobe 1000000 rows (TDS $TDSV), whole process: $(rate_s "$qp") rows/s (median of $RUNS: ${qp_secs[*]} s)"
echo "jTDS getString 1000000 rows (TDS $TDSV), whole process: $(rate_s "$jt") rows/s (median of $RUNS: ${jt_secs[*]} s)"
echo "jTDS executeQuery to last row, fresh JVM: $(rate_ms "$jtq") rows/s (median of $RUNS: ${jt_ms[*]} ms)"
echo "ratio qprobe/jTDS, whole processes: $(ratio "$(rate_s "$qp")" "$(rate_s "$jt")")"
echo "test server CPU per 1000000 rows: $(m "${srv_qp[@]}") s sending to qprobe, $(m "${srv_jt[@]}") s to jTDS"
echo "(b) from the replay server"
echo "qprobe 1000000 rows (TDS $TDSV), whole process: $(rate_s "$rqp") rows/s (median of $RUNS: ${rqp_secs[*]} s)"
echo "qprobe query to last row (whole process less start and login): $(rate_s "$rqpq") rows/s (median of $RUNS: ${rqp_query[*]} s)"
echo "jTDS getString 1000000 rows (TDS $TDSV), whole process: $(rate_s "$rjt") rows/s (median of $RUNS: ${rjt_secs[*]} s)"
echo "jTDS executeQuery to last row, fresh JVM: $(rate_ms "$rjtq") rows/s (median of $RUNS: ${rjt_ms[*]} ms)"
echo "jTDS executeQuery to last row, warm JVM (last $((WARM / 2)) of $WARM runs): $(rate_ms "$rjtw") rows/s (median of $RUNS: ${rjt_warm[*]} ms)"
echo "ratio qprobe/jTDS, whole processes: $(ratio "$(rate_s "$rqp")" "$(rate_s "$rjt")") (goal: at least 2)"
echo "ratio qprobe/jTDS, query to last row, jTDS warm: $(ratio "$(rate_s "$rqpq")" "$(rate_ms "$rjtw")") (goal: at least 1)"
# the client's own work: what the rate would be if the server kept up
cpu=$(m "${rqp_cpu[@]}")
echo "qprobe CPU (user+sys) per 1000000 rows: $cpu s, $(rate_s "$cpu") rows per CPU second"
echo "qprobe peak RSS 1000 rows: $(qp_run "$port" b1k | awk '{ print $2 }') KiB"
echo "qprobe peak RSS 1000000 rows: $(qp_run "$port" b1m | awk '{ print $2 }') KiB"
