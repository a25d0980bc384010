#!/usr/bin/env bash
# Runs a client nobody here wrote against the test server.
#   peers.sh jtds VERSION          jTDS logs in with TDS VERSION (4.2, 5.0, 7.0, 8.0) and checks its values
#   peers.sh tedious               tedious logs in with TDS 7.1 and reads rows
#   peers.sh tedious-bulk          tedious bulk-loads rows with TDS 7.1 and reads them back
#   peers.sh tedious-tls           the same with encryption: TLS inside PRELOGIN, whole session
#   peers.sh tshark jtds VERSION   the same jTDS session, captured and decoded by tshark
#   peers.sh tshark tedious        the tedious session, captured and decoded by tshark
#   peers.sh tshark bulk           bulkport in and tabmover over TDS 7.1, captured: the rows read back
#                                  exactly, and tshark decodes their bulk-load packets without fault
# Environment: TESTSERVER (the server binary), PEERS_WORK (a build directory of this test's own),
# TDS_BIN_DIR (the suite's programs, for the bulk case).
# Exits 77 when a peer is not installed on this machine (or, for tshark, capturing is not permitted).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
: "${TESTSERVER:?}" "${PEERS_WORK:?}"
user=peeruser
password='p33r-Secret'
jar=/usr/share/java/jtds.jar
mkdir -p "$PEERS_WORK"
work=$(mktemp -d "$PEERS_WORK/run.XXXXXX")
server_pid= capture_pid=

cleanup() {
	[ -n "$capture_pid" ] && kill -INT "$capture_pid" 2>/dev/null && wait "$capture_pid" 2>/dev/null
	[ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# starts the server and sets $port
start_server() {
	"$TESTSERVER" -p 0 -U "$user" -P "$password" -d "$work/db.sqlite" "$@" >"$work/server.out" 2>"$work/server.err" &
	server_pid=$!
	for _ in $(seq 100); do
		port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out")
		[ -n "$port" ] && return 0
		kill -0 "$server_pid" 2>/dev/null || break
		sleep 0.1
	done
	cat "$work/server.err"
	fail "the test server did not start"
}

stop_server() {
	kill -TERM "$server_pid" 2>/dev/null
	wait "$server_pid"
	local rc=$?
	server_pid=
	[ $rc -eq 0 ] || { cat "$work/server.err"; fail "the test server exited with $rc"; }
}

need_jtds() {
	command -v javac >/dev/null && command -v java >/dev/null || skip "no Java compiler (default-jdk-headless)"
	[ -r "$jar" ] || skip "no $jar (libjtds-java)"
	javac -nowarn -d "$work/classes" -cp "$jar" "$here/JtdsPeer.java" || fail "JtdsPeer.java does not compile"
}

run_jtds() {
	timeout 120 java -cp "$work/classes:$jar" JtdsPeer "$port" "$user" "$password" "$1"
}

need_tedious() {
	command -v node >/dev/null && command -v npm >/dev/null || skip "no node and npm"
	# one install for every run in this build directory, made under a lock
	local modules="$PEERS_WORK/node"
	mkdir -p "$modules"
	(
		flock 9
		[ -d "$modules/node_modules/tedious" ] && exit 0
		cd "$modules" && [ -f package.json ] || echo '{"name":"peers","private":true}' >package.json
		timeout 240 npm install --no-audit --no-fund --loglevel=error tedious@19 >"$work/npm.log" 2>&1 && exit 0
		cat "$work/npm.log"
		timeout 30 npm ping >/dev/null 2>&1 && exit 1
		exit 77
	) 9>"$modules/.lock"
	case $? in
	0) ;;
	77) skip "the npm registry cannot be reached to install tedious" ;;
	*) fail "npm install tedious failed" ;;
	esac
	export NODE_PATH="$modules/node_modules"
}

# a test authority and a server certificate for localhost and 127.0.0.1 it signs, in $work
make_certs() {
	command -v openssl >/dev/null || skip "no openssl command"
	local ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
	echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$work/server.ext"
	{ openssl req -x509 $ec -subj /CN=peers-test-authority -keyout "$work/ca.key" -out "$work/ca.crt" &&
		openssl req -new $ec -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.csr" &&
		openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
			-CAcreateserial -extfile "$work/server.ext" -out "$work/server.crt"; } >"$work/openssl.log" 2>&1 ||
		{ cat "$work/openssl.log"; fail "the test certificates cannot be made"; }
}

run_tedious() {
	timeout 120 node "$here/tedious_peer.js" "$port" "$user" "$password"
}

# the suite's own clients over TDS 7.1 against the server
bulk_table='(i int, name varchar(30), u nvarchar(20), m money, d datetime, f float, n numeric(10,2), tx text, ntx ntext, im image)'
run_bulk_clients() {
	local at="127.0.0.1:$port"
	TDSVER=7.1 timeout 60 "$TDS_BIN_DIR/bulkport" src in "$work/rows.txt" -c -b 2 -S "$at" -U "$user" -P "$password" \
		>"$work/bulkport.out" 2>&1 || { cat "$work/bulkport.out"; return 1; }
	TDSVER=7.1 timeout 60 "$TDS_BIN_DIR/tabmover" -t -b 2 -S "$at/$user/$password/master/src" \
		-D "$at/$user/$password/master/dst" >"$work/tabmover.out" 2>&1 || { cat "$work/tabmover.out"; return 1; }
}

prepare_bulk() {
	: "${TDS_BIN_DIR:?}"
	for p in bulkport tabmover qbatch; do
		[ -x "$TDS_BIN_DIR/$p" ] || fail "no $TDS_BIN_DIR/$p"
	done
	printf 'create table src %s\ngo\ncreate table dst %s\ngo\n' "$bulk_table" "$bulk_table" |
		TDSVER=7.1 timeout 60 "$TDS_BIN_DIR/qbatch" -S "127.0.0.1:$port" -U "$user" -P "$password" >"$work/qbatch.out" 2>&1 ||
		{ cat "$work/qbatch.out"; fail "the tables cannot be made"; }
	# values in the forms bulkport writes them back, NULLs, Latin-1 and other text. The test server
	# describes ntext as text, which is Latin-1; and no text value is NULL, because this dissector
	# reads a NULL text value (no text pointer) as if a timestamp and length followed
	printf '%s\n' \
		$'1\tcaf\xc3\xa9\t\xce\xa9mega \xe4\xb8\xad\t12.3400\t2024-02-29 13:45:56.123\t2.5\t-1234.50\tlong text\tn\xc3\xa9 ntext\tDEADBEEF' \
		$'2\t\t\t\t\t\t\tt\tn\tAB' \
		$'3\tit\'s "q"\tplain\t-0.0001\t1753-01-01 00:00:00.000\t-1e+300\t0.01\tx\ty\t00' \
		$'4\tfour\tvier\t922337203685477.5807\t9999-12-31 23:59:59.997\t0.125\t99999999.99\tfour\tvier\tFF00' \
		$'5\tfive\tf\xc3\xbcnf\t1.0000\t2000-01-01 12:00:00.000\t1\t1.00\ttext\tntext\t01' >"$work/rows.txt"
}

check_bulk_rows() {
	local at="127.0.0.1:$port" t
	for t in src dst; do
		TDSVER=7.1 timeout 60 "$TDS_BIN_DIR/bulkport" "select * from $t order by i" queryout "$work/$t.txt" -c -S "$at" \
			-U "$user" -P "$password" >"$work/out.log" 2>&1 || { cat "$work/out.log"; fail "bulkport cannot read $t back"; }
		cmp "$work/rows.txt" "$work/$t.txt" || { diff "$work/rows.txt" "$work/$t.txt"; fail "table $t does not hold the rows loaded"; }
	done
	grep -q "^5 rows copied" "$work/bulkport.out" || { cat "$work/bulkport.out"; fail "bulkport did not copy 5 rows"; }
	echo "bulkport and tabmover loaded the rows exactly"
}

# The client's bulk-load packets in the capture. The dissector shows them without reading their
# tokens, so each is also decoded again as a reply (type 4, from the server's port), where the
# dissector reads COLMETADATA and ROW tokens: no fault, and every row of both loads decoded.
check_bulk_packets() {
	local file=$1
	shift
	local opts=(-r "$file" -d "tcp.port==$port,tds" "$@")
	local bulk
	bulk=$(tshark "${opts[@]}" -Y "tcp.dstport==$port && tds.type == 7" 2>/dev/null | wc -l)
	[ "$bulk" -gt 0 ] || fail "no bulk-load packet in the capture"
	tshark "${opts[@]}" -Y "_ws.malformed || _ws.expert.severity >= 8388608" -O tds >"$work/bulk_bad.txt" 2>/dev/null
	if [ -s "$work/bulk_bad.txt" ]; then
		cat "$work/bulk_bad.txt"
		cp "$file" "$PEERS_WORK/failed-capture-$port.pcapng"
		fail "tshark found malformed data in the session"
	fi
	tshark "${opts[@]}" -Y "tcp.dstport==$port && tds.type == 7" -T fields -e tcp.payload 2>/dev/null | tr -d ':' |
		while read -r hex; do
			printf '04%s\n' "${hex:2}" | fold -w 32 | sed 's/../& /g' | awk '{ printf "%06x %s\n", (NR - 1) * 16, $0 }'
		done >"$work/bulk.hex"
	text2pcap -q -T "$port,40000" "$work/bulk.hex" "$work/bulk.pcap" >/dev/null 2>&1 || fail "text2pcap cannot read the payloads"
	local again=(-r "$work/bulk.pcap" -d "tcp.port==$port,tds" "$@")
	tshark "${again[@]}" -O tds >"$work/bulk_decoded.txt" 2>&1 || fail "tshark cannot read the rewritten payloads"
	tshark "${again[@]}" -Y "_ws.malformed || _ws.expert.severity >= 8388608" -O tds >"$work/bulk_bad.txt" 2>/dev/null
	if [ -s "$work/bulk_bad.txt" ]; then
		cat "$work/bulk_bad.txt"
		fail "tshark found malformed data in the bulk-load messages"
	fi
	local rows metas
	rows=$(grep -c 'Token - Row' "$work/bulk_decoded.txt")
	metas=$(grep -c 'Token - ColumnMetaData' "$work/bulk_decoded.txt")
	[ "$rows" -eq 10 ] && [ "$metas" -eq 6 ] || { cat "$work/bulk_decoded.txt"; fail "the bulk-load messages hold $metas column descriptions and $rows rows, not 6 and 10"; }
	echo "tshark decoded $bulk bulk-load frames ($metas column descriptions, $rows rows) with no fault"
}

# tshark's reading of one capture: $1 capture file, then the dissector's preferences
decode_capture() {
	local file=$1
	shift
	local opts=(-r "$file" -d "tcp.port==$port,tds" "$@")
	tshark "${opts[@]}" -O tds >"$work/decoded.txt" 2>&1 || { cat "$work/decoded.txt"; fail "tshark cannot read the capture"; }
	local replies
	replies=$(tshark "${opts[@]}" -Y "tcp.srcport==$port && tds" 2>/dev/null | wc -l)
	[ "$replies" -gt 0 ] || { cat "$work/decoded.txt"; fail "no TDS reply from the server in the capture"; }
	# what the server sent that the dissector could not take. Its warnings are only shown: this
	# dissector does not decode a TDS 7.0 COLMETADATA, and cannot join a TDS 7 reply of several
	# packets that all carry packet number 1
	local bad="tcp.srcport==$port && (_ws.malformed || _ws.expert.severity >= 8388608)"
	tshark "${opts[@]}" -Y "$bad" -O tds >"$work/bad.txt" 2>"$work/bad.err"
	if [ -s "$work/bad.txt" ]; then
		cat "$work/bad.txt"
		cp "$file" "$PEERS_WORK/failed-capture-$port.pcapng" && echo "capture kept in $PEERS_WORK/failed-capture-$port.pcapng (port $port)"
		fail "tshark found malformed data in the server's replies"
	fi
	local warned
	warned=$(tshark "${opts[@]}" -Y "tcp.srcport==$port && _ws.expert.severity >= 6291456" 2>/dev/null | wc -l)
	[ "$warned" -eq 0 ] || { echo "note: tshark warned on $warned reply frames:"; tshark "${opts[@]}" -Y "tcp.srcport==$port && _ws.expert.severity >= 6291456" -T fields -e frame.number -e _ws.expert.message 2>/dev/null; }
	echo "tshark decoded $replies reply frames with no fault"
}

capture() {
	command -v tshark >/dev/null || skip "no tshark"
	[ "$(id -u)" -eq 0 ] || skip "capturing on lo needs root"
	local file="$work/capture.pcapng"
	tshark -i lo -f "tcp port $port" -w "$file" >"$work/tshark.log" 2>&1 &
	capture_pid=$!
	for _ in $(seq 100); do
		grep -q "^Capturing on" "$work/tshark.log" && [ -s "$file" ] && break
		kill -0 "$capture_pid" 2>/dev/null || { cat "$work/tshark.log"; skip "tshark cannot capture on lo here"; }
		sleep 0.1
	done
	sleep 0.5
	"$@"
	local rc=$?
	sleep 0.5
	kill -INT "$capture_pid"
	wait "$capture_pid"
	capture_pid=
	# a decoded capture of a session that failed proves nothing
	[ $rc -eq 0 ] || fail "the client failed in the captured session (exit status $rc)"
}

case "${1:-}" in
jtds)
	need_jtds
	start_server
	run_jtds "$2" || fail "jTDS $2 checks failed"
	stop_server
	;;
tedious)
	need_tedious
	start_server
	run_tedious || fail "tedious checks failed"
	stop_server
	;;
tedious-bulk)
	need_tedious
	start_server
	timeout 120 node "$here/tedious_bulk_peer.js" "$port" "$user" "$password" || fail "tedious bulk-load checks failed"
	stop_server
	;;
tedious-tls)
	need_tedious
	make_certs
	start_server -E 1 -C "$work/server.crt" -K "$work/server.key"
	timeout 120 node "$here/tedious_tls_peer.js" "$port" "$user" "$password" "$work/ca.crt" ||
		fail "tedious TLS checks failed"
	stop_server
	;;
tshark)
	command -v tshark >/dev/null || skip "no tshark"
	case "$2" in
	jtds)
		need_jtds
		start_server
		capture run_jtds "$3"
		case "$3" in
		4.2) prefs=(-o "tds.protocol_type:TDS 4.x" -o "tds.endian_type:Little Endian") ;;
		5.0) prefs=(-o "tds.protocol_type:TDS 5.0" -o "tds.endian_type:Little Endian") ;;
		7.0) prefs=(-o "tds.protocol_type:TDS 7.0") ;;
		*) prefs=(-o "tds.protocol_type:TDS 7.1") ;;
		esac
		;;
	tedious)
		need_tedious
		start_server
		capture run_tedious
		prefs=(-o "tds.protocol_type:TDS 7.1")
		;;
	bulk)
		start_server
		prepare_bulk
		capture run_bulk_clients
		prefs=(-o "tds.protocol_type:TDS 7.1")
		check_bulk_rows
		check_bulk_packets "$work/capture.pcapng" "${prefs[@]}"
		;;
	*) fail "unknown client $2" ;;
	esac
	stop_server
	decode_capture "$work/capture.pcapng" "${prefs[@]}"
	;;
*)
	echo "usage: peers.sh jtds VERSION | tedious | tedious-bulk | tedious-tls | tshark jtds VERSION | tshark tedious" >&2
	exit 2
	;;
esac
