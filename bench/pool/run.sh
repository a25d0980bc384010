#!/usr/bin/env bash
# Pool benchmark: the same load on the same test server, (a) direct, (b) through socat as a
# plain TCP relay, (c) through connhive with 4 and 16 members. One line per figure.
#
# bench/pool/run.sh [BUILD_DIR]   (needs root for the private mount namespace of pool.conf)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin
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

start_pool() {	# members -> port
	local port; port=$(free_port)
	mkdir -p "$tmp/etc$1"
	printf '[bench]\n\tserver = benchsrv\n\tuser = bench\n\tpassword = bench\n\tport = %s\n\tmax pool conn = %s\n\tmin pool conn = %s\n\tmax member age = 3600\n' \
		"$port" "$1" "$1" > "$tmp/etc$1/pool.conf"
	unshare -m --propagation private sh -c 'mount --bind "$0" /usr/local/etc && exec "$@"' "$tmp/etc$1" \
		"$bin/connhive" bench > /dev/null 2>&1 &
	echo "$port $!"
}

targets=("direct $sport")
if command -v socat > /dev/null; then
	sp=$(free_port)
	socat TCP-LISTEN:$sp,fork,reuseaddr,bind=127.0.0.1 TCP:127.0.0.1:$sport &
	pids+=($!)
	targets+=("socat $sp")
fi
read -r p4 pid4 < <(start_pool 4)
read -r p16 pid16 < <(start_pool 16)
pids+=("$pid4" "$pid16")	# started in a subshell: stopped from here
targets+=("connhive4 $p4" "connhive16 $p16")
for t in "${targets[@]}"; do wait_port "${t#* }"; done

rows1000="with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) select 'row' || i from n"
rows100k="with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) select 'row' || i from n"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
echo "target query clients requests/s p50_us p99_us"
for t in "${targets[@]}"; do
	name=${t% *}; port=${t#* }
	for clients in 1 10 100; do
		n=$((2000 / clients)); [ $n -lt 20 ] && n=20
		before4=$(cpu "$pid4"); before16=$(cpu "$pid16")
		read -r rps p50 p99 _ < <("$tmp/loadclient" "$port" $clients $n "select 1")
		echo "$name select1 $clients $rps $p50 $p99"
		if [[ $name == connhive* ]]; then
			pid=$pid4; before=$before4; [ "$name" = connhive16 ] && { pid=$pid16; before=$before16; }
			ticks=$(( $(cpu "$pid") - before ))
			echo "$name cpu_us_per_request $clients $(( ticks * 1000000 / $(getconf CLK_TCK) / (clients * n) ))"
		fi
		read -r rps p50 p99 _ < <("$tmp/loadclient" "$port" $clients $(( n / 10 > 5 ? n / 10 : 5 )) "$rows1000")
		echo "$name rows1000 $clients $rps $p50 $p99"
	done
	read -r _ _ _ bps < <("$tmp/loadclient" "$port" 1 3 "$rows100k")
	echo "$name rows100k_MBps 1 $(awk -v b="$bps" 'BEGIN {printf "%.1f", b / 1e6}')"
done
