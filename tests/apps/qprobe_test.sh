#!/usr/bin/env bash
# Runs qprobe as a user runs it, against the test server in TDS 4.2, 5.0 and 7.0: a table of
# argument lists and piped scripts, each compared on standard output, standard error and
# exit status; then start-up details, interactive use through tmux, and the instance
# lookup against a fake browser in a private network namespace.
set -u

BIN=$(cd "${1:?usage: qprobe_test.sh path/to/bin}" && pwd) || exit 1
QP=$BIN/qprobe SRV=$BIN/testserver FIX=$BIN/qpfixture
for p in "$QP" "$SRV" "$FIX"; do [ -x "$p" ] || { echo "FAIL: $p not built"; exit 1; }; done

work=$(mktemp -d /tmp/qprobe_test.XXXXXX) || exit 1
pids=()
# One tmux server per session: a server whose last session was killed exits on its own,
# and a new session started on the same socket meanwhile fails with "server exited".
tmux_sock=qprobe_test_$$
tmux_socks=()
cleanup() {
	for t in "${tmux_socks[@]}"; do tmux -L "$t" kill-server 2>/dev/null; done
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
	rm -rf "$work"
}
trap cleanup EXIT
# A program that died early must fail its case, not end the script on a write.
trap '' PIPE

export LC_ALL=C.UTF-8 HOME=$work
unset TDSVER TDSDUMP TDSPORT TDSHOST TDSQUERY DSQUERY SYBASE

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Starts a program that prints "WORD PORT" once it listens; its port goes to $ready_port.
start_listener() {
	local word=$1 log=$2; shift 2
	"$@" >"$log" 2>"$log.err" &
	pids+=($!)
	ready_port=""
	for _ in $(seq 100); do
		ready_port=$(sed -n "s/^$word \\([0-9]*\\)\$/\\1/p" "$log" | head -1)
		[ -n "$ready_port" ] && return 0
		sleep 0.05
	done
	cat "$log.err"
	return 1
}

start_listener "listening on" "$work/srv.out" "$SRV" -p 0 -U sa -P secret -d "$work/db.sqlite" ||
	{ echo "FAIL: test server did not start"; exit 1; }
port=$ready_port
CONN="-H 127.0.0.1 -p $port -U sa -P secret"

# t NAME STATUS ARGS SCRIPT STDOUT STDERR: runs qprobe with ARGS (shell words) on SCRIPT.
# Elapsed milliseconds in timing lines are shown as N.
t() {
	local name=$1 want_rc=$2 args=$3 script=$4 want_out=$5 want_err=$6
	printf '%s' "$script" >"$work/in"
	(cd "$work" && eval "exec \"\$QP\" $args") <"$work/in" >"$work/out" 2>"$work/err"
	local rc=$?
	local got_out got_err
	got_out=$(sed -e '/^locale is "/d' -e '/^locale charset is "/d' "$work/out"; echo x)
	got_err=$(sed -E 's/: [0-9]+ msecs$/: N msecs/' "$work/err"; echo x)
	[ "$rc" = "$want_rc" ] || fail "$name [$V]: exit status $rc, expected $want_rc"
	[ "${got_out%x}" = "$want_out" ] ||
		fail "$name [$V]: standard output differs"$'\n'"--- expected:"$'\n'"$want_out"$'\n'"--- got:"$'\n'"${got_out%x}"
	[ "${got_err%x}" = "$want_err" ] ||
		fail "$name [$V]: standard error differs"$'\n'"--- expected:"$'\n'"$want_err"$'\n'"--- got:"$'\n'"${got_err%x}"
}

V=7.0
export TDSVER=7.0
t "sample data" 0 "$CONN -o q" "\
create table people (id int, name varchar(20), born datetime, pay money, score float);
insert into people values (1, 'ann', '2001-02-03 04:05:06', 10.5, 1.25);
insert into people values (2, 'bob', NULL, NULL, NULL);
insert into people values (3, NULL, '1999-12-31 23:59:00', 0.0001, -2.5);
create table empty (a int);
create table other (a tinyint, b smallint, c bigint, e real, h smallmoney, j bit, k char(5),
  m nchar(3), n nvarchar(10), o text, p image, q binary(2), r varbinary(4), t smalldatetime,
  u uniqueidentifier);
insert into other values (255, -32768, 9000000000, 1.5, -1.25, 1, 'ab', 'ef', 'gh', 'long text',
  x'0102', x'0A0B', x'DEADBEEF', '2021-02-03 04:05', '6F9619FF-8B86-D011-B42D-00C04FC964FF');
create table dec (i numeric(10,2), d decimal(5,0));
insert into dec values (123.45, -7);
create table edges (n int, f float, r real, m money, sm smallmoney, d datetime);
insert into edges values (1, 9.3, 0.1, 922337203685477.5807, 214748.3647, '1753-01-01 00:00:00');
insert into edges values (2, 1500000000000000.5, 3.4e38, -922337203685477.5808, -214748.3648,
  '9999-12-31 23:59:59.997');
insert into edges values (3, 1e16, 1.1754944e-38, 0.0049, -0.0049, '2000-02-29 12:00:00');
insert into edges values (4, 1.5e-8, -2.5, -0.005, 0.005, '1900-01-01 00:00:00');
insert into edges values (5, 1.7976931348623157e308, 16777217, 0, 0, '2079-06-06 23:59:00');
insert into edges values (6, -0.0001, 1e-5, 12.345, 1.005, '2020-01-01 00:00:00.003')
go
create procedure pstat @n int, @label varchar(10) = 'none' as
select @label as label, @n as n
print 'inside'
raiserror('warned', 11, 4)
return @n * 2
go
create procedure pouter @n int
as
exec pstat @n
raiserror('outer', 16, 2)
go
" "" ""

printf 'select 42 as answer\n' >"$work/one.sql"
printf 'select 1 as a;\nselect 2 as b;\nselect 3 as c' >"$work/three.sql"

for V in 4.2 5.0 7.0; do
	export TDSVER=$V

	t "two result sets" 0 "$CONN -o q" $'select id, name from people where id <= 2; select count(*) as n from people\ngo\n' \
		$'id\tname\n1\tann\n2\tbob\nn\n3\n' ""
	t "count lines: 1 row, 2 rows, none after an empty result" 0 "$CONN" \
		$'select id from people where id = 1; select id from people where id < 3; select a from empty\ngo\n' \
		$'1> 2> id\n1\n(1 row affected)\nid\n1\n2\n(2 rows affected)\na\n1> ' $'\r'
	t "empty result prints its header only" 0 "$CONN -o q" $'select a from empty\ngo\n' $'a\n' ""
	t "an update prints nothing" 0 "$CONN -o q" $'update people set name = name where id = 1\ngo\n' "" ""
	t "NULLs, also in the first column" 0 "$CONN -o q" $'select born, name, pay, score from people where id = 2\ngo\n' \
		$'born\tname\tpay\tscore\nNULL\tbob\tNULL\tNULL\n' ""
	t "datetime, money and float text" 0 "$CONN -o q" $'select born, pay, score from people where id <> 2 order by id\ngo\n' \
		$'born\tpay\tscore\nFeb  3 2001 04:05AM\t10.50\t1.25\nDec 31 1999 11:59PM\t0.00\t-2.5\n' ""
	# Values whose text is easy to get wrong: the 16th digit, ties, exponents, the largest
	# amounts, rounding to cents, the first and last dates.
	t "tricky float, money and date texts" 0 "$CONN -o q" $'select * from edges order by n\ngo\n' \
		$'n\tf\tr\tm\tsm\td\n1\t9.300000000000001\t0.1\t922337203685477.58\t214748.36\tJan  1 1753 12:00AM\n2\t1500000000000000\t3.4e+38\t-922337203685477.58\t-214748.36\tDec 31 9999 11:59PM\n3\t1e+16\t1.175494e-38\t0.00\t-0.00\tFeb 29 2000 12:00PM\n4\t1.5e-08\t-2.5\t-0.01\t0.01\tJan  1 1900 12:00AM\n5\t1.797693134862316e+308\t1.677722e+07\t0.00\t0.00\tJun  6 2079 11:59PM\n6\t-0.0001\t1e-05\t12.35\t1.01\tJan  1 2020 12:00AM\n' ""
	t "the other types" 0 "$CONN -o q" $'select * from other\ngo\n' \
		$'a\tb\tc\te\th\tj\tk\tm\tn\to\tp\tq\tr\tt\tu\n255\t-32768\t9000000000\t1.5\t-1.25\t1\tab   \tef \tgh\tlong text\t0102\t0a0b\tdeadbeef\tFeb  3 2021 04:05AM\t6F9619FF-8B86-D011-B42D-00C04FC964FF\n' ""
	# TDS 4.2 has no decimal type on the wire.
	[ "$V" != 4.2 ] && t "decimals" 0 "$CONN -o q" $'select * from dec\ngo\n' $'i\td\n123.45\t-7\n' ""

	t "messages: plain text and an error, 5701 hidden" 0 "$CONN -o q" \
		$'use master\nprint \'hello\'\ngo\nraiserror(\'boom\', 16, 3)\ngo\nselect * from nosuch\ngo\n' "" \
		$'hello\nMsg 50000 (severity 16, state 3) from testserver Line 1:\n\t"boom"\nMsg 208 (severity 16, state 1) from testserver Line 1:\n\t"no such table: nosuch"\n'

	# Procedures: the status after the rows; messages inside name the procedure and its line
	# (the create statement's line is 1), a batch's messages have their line only.
	t "a procedure's rows, messages and return status" 0 "$CONN" $'exec pstat 3, \'x\'\ngo\n' \
		$'1> 2> label\tn\nx\t3\n(1 row affected)\n(return status = 6)\n1> ' \
		$'\rinside\nMsg 50000 (severity 11, state 4) from testserver, Procedure pstat Line 4:\n\t"warned"\n'
	t "named arguments, a default; go -q keeps the return status" 0 "$CONN" \
		$'select 1 as x\nexecute pstat @n = -2\ngo -q\n' \
		$'1> 2> 3> x\n1\n(1 row affected)\nlabel\tn\nnone\t-2\n(1 row affected)\n(return status = -4)\n1> ' \
		$'\rinside\nMsg 50000 (severity 11, state 4) from testserver, Procedure pstat Line 4:\n\t"warned"\n'
	t "-o q drops the return status; a nested procedure's messages name it" 0 "$CONN -o q" $'exec pouter 5\ngo\n' \
		$'label\tn\nnone\t5\n' \
		$'inside\nMsg 50000 (severity 11, state 4) from testserver, Procedure pstat Line 4:\n\t"warned"\nMsg 50000 (severity 16, state 2) from testserver, Procedure pouter Line 4:\n\t"outer"\n'
	t "a batch's messages carry their line, no procedure" 0 "$CONN -o q" \
		$'select 1 as x\n\nraiserror(\'third\', 16, 1)\nexec nosuch\nexec pstat\ngo\n' $'x\n1\n' \
		$'Msg 50000 (severity 16, state 1) from testserver Line 3:\n\t"third"\nMsg 2812 (severity 16, state 1) from testserver Line 4:\n\t"Could not find stored procedure \'nosuch\'."\nMsg 201 (severity 16, state 1) from testserver Line 5:\n\t"Procedure or function \'pstat\' expects parameter \'@n\', which was not supplied."\n'
	if [ "$V" = 7.0 ]; then login_msg=$'Msg 18456 (severity 14, state 1) from testserver:\n\t"Login failed for user \'sa\'."'
	else login_msg=$'Msg 4002 (severity 14, state 1) from testserver:\n\t"Login failed."'; fi
	t "a refused login: its message has neither procedure nor line" 1 "-H 127.0.0.1 -p $port -U sa -P wrong -o q" "" "" \
		"$login_msg"$'\nError 20002 (severity 9):\n\tAdaptive Server connection failed\nThere was a problem connecting to the server\n'

	t "go -h: no header; GO, Go and go 5 end a batch once" 0 "$CONN -o q" \
		$'select 1 as x\ngo -h\nselect 2 as y\nGO\nselect 3 as z\nGo\nselect 4 as w\ngo 5\n' \
		$'1\ny\n2\nz\n3\nw\n4\n' ""
	t "go -v: the version after every result kind" 0 "$CONN -o q" $'select 1 as x\ngo -v\n' \
		$'x\n1\n' "using TDS version $V"$'\n'"using TDS version $V"$'\n'
	t "go -t: rows counted, not printed, timed" 0 "$CONN" $'select id from people\ngo -t\n' \
		$'1> 2> id\n(3 rows affected)\n1> ' $'\rTotal time for processing 0 rows: N msecs\n\nTotal time for processing 3 rows: N msecs\n\n'
	t "go -hv combined, go with a tab is plain go" 0 "$CONN -o q" $'select 1 as x\ngo -hv\nselect 2 as y\ngo\t-h\n' \
		$'1\ny\n2\n' "using TDS version $V"$'\n'"using TDS version $V"$'\n'
	t "an invalid go flag makes the line SQL; reset discards it" 0 "$CONN -o q" \
		$'select 1 as x\ngo -x\nreset\nselect 2 as y\ngo\n' $'y\n2\n' \
		$'Warning: invalid option \'-x\' found: "go" treated as simple SQL\n'
	t "lines that are not go" 0 "$CONN -o q" $'select 1 as x\n go\ngo;\n' "" ""

	t "-t and -r separators" 0 "$CONN -o q -t ', ' -r '|'" $'select id, name from people where id < 3\ngo\n' \
		$'id, name|1, ann|2, bob|' ""
	t "-t '' is an empty separator" 0 "$CONN -o q -t ''" $'select id, name from people where id = 1\ngo\n' \
		$'idname\n1ann\n' ""
	t "-o hq" 0 "$CONN -o hq" $'select id from people where id = 1\ngo\n' $'1\n' ""
	t "-o tq" 0 "$CONN -o tq" $'select id from people where id = 1\ngo\n' $'id\n' \
		$'Total time for processing 0 rows: N msecs\n\nTotal time for processing 1 rows: N msecs\n\n'
	t "-o vq and a go flag combine by exclusive or" 0 "$CONN -o vq" $'select 1 as x\ngo -v\nselect 2 as y\ngo\n' \
		$'x\n1\ny\n2\n' "using TDS version $V"$'\n'"using TDS version $V"$'\n'

	t "exit ends the input, pending batch not sent" 0 "$CONN -o q" $'select 1 as x\nexit now\ngo\n' "" ""
	t "QUIT" 0 "$CONN -o q" $'select 1 as x\ngo\nQUIT\nselect 2 as y\ngo\n' $'x\n1\n' ""
	t "Bye" 0 "$CONN -o q" $'Bye\nselect 2 as y\ngo\n' "" ""
	t "end of input without go sends nothing" 0 "$CONN -o q" $'select 1 as x\n' "" ""
	t "version discards the pending lines" 0 "$CONN -o q" $'select 1 as x\nversion\nselect 2 as y\ngo\n' \
		"using TDS version $V"$'\ny\n2\n' ""
	long=$(printf 'x%.0s' $(seq 5000))
	t "a 5000-character line from a pipe" 0 "$CONN -o hq" "select length('$long') as n"$'\ngo\n' $'5000\n' ""
	t "prompts from a pipe; there :r is one line of SQL" 0 "$CONN" \
		$'select 1 as x\n\ngo -x\nreset\n:r three.sql\n\ngo -h\n' \
		'1> 2> 3> 1> 1> 2> 3> 1> ' \
		$'\rWarning: invalid option \'-x\' found: "go" treated as simple SQL\nMsg 102 (severity 16, state 1) from testserver Line 1:\n\t"near ":r": syntax error"\n'
	t_typed "prompts count lines; go, reset and :r restart or advance them" 0 "$CONN" \
		$'select 1 as x\n\ngo -x\nreset\n:r three.sql\n\ngo -h\n' \
		$'1> select 1 as x\n2> \n3> go -x\n1> reset\n1> :r three.sql\n5> \n6> go -h\n1\n(1 row affected)\n2\n(1 row affected)\n3\n(1 row affected)\n1> bye\n' \
		$'\rWarning: invalid option \'-x\' found: "go" treated as simple SQL\n'
	# The same typed at a terminal (standard input a terminal, the outputs files), where :r
	# reads a file; the line reader's echo of each typed line is left out of standard output.
	t_typed() {
		local name=$1 want_rc=$2 args=$3 script="$4bye"$'\n' want_out=$5 want_err=$6
		printf '%s' "$script" >"$work/typed"
		printf '%s' "$script" | (cd "$work" && TERM=dumb script -qec \
			"exec \"$QP\" $args >\"$work/out\" 2>\"$work/err\"" /dev/null >/dev/null)
		local rc=$?
		local got_out got_err
		got_out=$(tr -d '\r' <"$work/out" | awk -v typed="$work/typed" '
			BEGIN { while ((getline l < typed) > 0) lines[n++] = l }
			next_line + 0 < n && $0 == lines[next_line + 0] { next_line++; next }
			{ print }' | sed -e '/^locale is "/d' -e '/^locale charset is "/d'; echo x)
		got_err=$(cat "$work/err"; echo x)
		[ "$rc" = "$want_rc" ] || fail "$name [$V]: exit status $rc, expected $want_rc"
		[ "${got_out%x}" = "$want_out" ] ||
			fail "$name [$V]: standard output differs"$'\n'"--- expected:"$'\n'"$want_out"$'\n'"--- got:"$'\n'"${got_out%x}"
		[ "${got_err%x}" = "$want_err" ] ||
			fail "$name [$V]: standard error differs"$'\n'"--- expected:"$'\n'"$want_err"$'\n'"--- got:"$'\n'"${got_err%x}"
	}
	t_typed ":r appends a file" 0 "$CONN -o q" $':r one.sql\ngo\n' \
		$'answer\n42\n' ""
	t_typed ":r without a name, :r of a missing file" 0 "$CONN -o q" $':r\n:r nosuch.sql\nselect 1 as x\ngo\n' \
		$'x\n1\n' $'usage: :r filename\nUnable to open input file \'nosuch.sql\': No such file or directory\n'
	# From a script :r is SQL text: no file is read, the server gets the line.
	t ":r in a script is SQL text" 0 "$CONN -o q" $':r one.sql\ngo\n' "" \
		$'Msg 102 (severity 16, state 1) from testserver Line 1:\n\t"near ":r": syntax error"\n'

	# Into one file, as with 2>&1: every message where it happened among the rows.
	t2() { # NAME ARGS SCRIPT COMBINED
		printf '%s' "$3" >"$work/in"
		(cd "$work" && eval "exec \"\$QP\" $2") <"$work/in" >"$work/both" 2>&1
		[ "$(cat "$work/both"; echo x)" = "$4"x ] ||
			fail "$1 [$V]: combined output differs"$'\n'"--- expected:"$'\n'"$4"$'\n'"--- got:"$'\n'"$(cat "$work/both")"
	}
	t2 "messages and rows in order in one file" "$CONN -o q" \
		$'select id from people where id < 3\nprint \'between\'\nselect 3 as c\ngo\nraiserror(\'later\', 16, 1)\nselect 4 as d\ngo\n' \
		$'id\n1\n2\nbetween\nc\n3\nMsg 50000 (severity 16, state 1) from testserver Line 1:\n\t"later"\nd\n4\n'
	t2 "prompts and a warning in order" "$CONN" $'select id from people where id = 1\ngo -x\nreset\nselect 5 as e\ngo\n' \
		$'locale is "C.UTF-8"\nlocale charset is "UTF-8"\n\r1> 2> Warning: invalid option \'-x\' found: "go" treated as simple SQL\n1> 1> 2> e\n5\n(1 row affected)\n1> '
done
V=-

# A server that goes away: the next batch reports it, qprobe says the connection was lost
# and ends with a failure, sending nothing more.
for V in 5.0 7.0; do
	start_listener "listening on" "$work/gone.out" "$SRV" -p 0 -U sa -P secret -d "$work/gone.sqlite" ||
		{ fail "second test server did not start"; continue; }
	gone_pid=${pids[-1]}
	rm -f "$work/gone.fifo"
	mkfifo "$work/gone.fifo"
	TDSVER=$V "$QP" -H 127.0.0.1 -p "$ready_port" -U sa -P secret -o q <"$work/gone.fifo" >"$work/out" 2>"$work/err" &
	qp=$!
	pids+=($qp)
	exec 7>"$work/gone.fifo"
	echo $'select 1 as a\ngo' >&7
	for _ in $(seq 100); do grep -q '^1$' "$work/out" && break; sleep 0.05; done
	kill "$gone_pid"
	wait "$gone_pid" 2>/dev/null
	echo $'select 2 as b\ngo\nselect 3 as c\ngo' >&7
	exec 7>&-
	for _ in $(seq 100); do kill -0 "$qp" 2>/dev/null || break; sleep 0.05; done
	wait "$qp"
	rc=$?
	[ "$rc" = 1 ] || fail "server gone [$V]: exit status $rc, expected 1"
	[ "$(cat "$work/out")" = $'a\n1' ] || fail "server gone [$V]: standard output: $(cat "$work/out")"
	[ "$(tail -1 "$work/err")" = "qprobe: the connection to the server was lost" ] &&
		[ "$(grep -c 'connection to the server was lost' "$work/err")" = 1 ] &&
		! grep -q 'tds_submit_query() failed' "$work/err" ||
		fail "server gone [$V]: standard error:"$'\n'"$(cat "$work/err")"
done
V=-

# A value with no text form (a date type the test server never sends) keeps its empty field,
# so the values after it stay under their headings.
start_listener ready "$work/canned.out" "$FIX" canned \
	"ad 1600 01 07000000 06 630061006e006e0065006400 01000000 fd 0000 0000 00000000" \
	"81 0300 0000 0000 38 01 6100 0000 0000 31 04 01 6200 0000 0000 38 01 6300
	 d1 01000000 04 05000000 03000000 fd 1000 c100 01000000" || fail "canned server did not start"
TDSVER=7.0 t "a value without text is an empty field" 0 "-H 127.0.0.1 -p $ready_port -U sa -P x -o q" \
	$'select 1\ngo\n' $'a\tb\tc\n1\t\t3\n' ""

# Messages qprobe does not show (database and language changed, and 20018), among their
# neighbours, which it does: each an INFO token of one letter's text from server "s".
info_token() { # NUMBER LETTER
	printf 'ab 1000 %02x%02x0000 01 0a 0100 %02x00 01 7300 00 0000 ' $(($1 & 255)) $(($1 >> 8)) "'$2"
}
info_reply=
shown=
for c in 5700:a:shown 5701:b: 5702:c:shown 5703:d: 20017:e:shown 20018:f: 20019:g:shown; do
	IFS=: read -r n letter show <<<"$c"
	info_reply+=$(info_token "$n" "$letter")
	[ -z "$show" ] || shown+="Msg $n (severity 10, state 1) from s:"$'\n\t'"\"$letter\""$'\n'
done
start_listener ready "$work/canned2.out" "$FIX" canned \
	"ad 1600 01 07000000 06 630061006e006e0065006400 01000000 fd 0000 0000 00000000" \
	"$info_reply fd 0000 0000 00000000" || fail "canned server did not start"
TDSVER=7.0 t "messages 5701, 5703 and 20018 are not shown" 0 "-H 127.0.0.1 -p $ready_port -U sa -P x -o q" \
	$'select 1\ngo\n' "" "$shown"

# Outputs that depend on the start-up only.
grep_t() { # NAME STATUS ARGS STDIN PATTERN-IN-STDOUT PATTERN-IN-STDERR
	(cd "$work" && eval "exec ${PRE:-} \"\$QP\" $3") <<<"$4" >"$work/out" 2>"$work/err"
	local rc=$?
	[ "$rc" = "$2" ] || fail "$1: exit status $rc, expected $2"$'\n'"$(cat "$work/err")"
	[ -z "$5" ] || grep -qE -- "$5" "$work/out" || fail "$1: no '$5' in standard output: $(cat "$work/out")"
	[ -z "$6" ] || grep -qE -- "$6" "$work/err" || fail "$1: no '$6' in standard error: $(cat "$work/err")"
}
t "no options" 1 "" "" "" "$QP: error: Missing argument -S or -H"$'\n'
grep_t "an unknown option" 1 "-Z" "" "" "^$QP: error: invalid option \\?\$"
qp_usage="usage: $QP [-S servername | -H hostname [-p port]] [-U username] [-P password]
        [-I interfaces] [-J charset] [-D database] [-o fhqtv]
        [-t column_terminator] [-r row_terminator] [-L] [-v] [-C]
"
t "--help prints the usage" 1 "--help" "" "" "$qp_usage"
t "--help after other options" 1 "-H 127.0.0.1 --help" "" "" "$qp_usage"
t "--help as a password is a password" 1 "-P --help" "" "" "$QP: error: Missing argument -S or -H"$'\n'
grep_t "-C prints the build settings" 0 "-C" "" '^Compile-time settings \(established with the "configure" script\)$' ""
grep -qE '^ {28}Version: ' "$work/out" && grep -qE '^ {27}Kerberos: yes$' "$work/out" &&
	[ "$(wc -l <"$work/out")" = 12 ] || fail "-C layout: $(cat "$work/out")"
grep_t "locale lines unless quiet" 0 "$CONN" "" '^locale is "C.UTF-8"$' ""
grep -q 'locale charset is "UTF-8"' "$work/out" || fail "no locale charset line"
grep_t "-o with an invalid letter adds no flags" 0 "$CONN -o qz" "" '^locale is' \
	$'^Warning: invalid option \'-qz\' found: "go" treated as simple SQL$'
grep_t "-D prints the database line" 0 "$CONN -D master" "" "" '^Default database being set to master$'
grep_t "a refused login" 1 "-H 127.0.0.1 -p $port -U sa -P wrong -o q" "" "" \
	'^There was a problem connecting to the server$'
grep -q 'Error 20002' "$work/err" || fail "refused login: no error 20002: $(cat "$work/err")"
# Without a controlling terminal, as under a scheduler.
PRE="setsid -w" grep_t "-U without -P never reads the password from the script" 1 "-H 127.0.0.1 -p $port -U sa -o q" \
	"secret" "" "cannot read a password"
grep_t "no user and no password: no prompt, a domain login" 1 "-H 127.0.0.1 -p $port -o q" "select 1" "" \
	"problem connecting"

# The password is gone from the argument vector once qprobe runs.
mkfifo "$work/fifo"
"$QP" -H 127.0.0.1 -p "$port" -U sa -P secret -o q <"$work/fifo" >"$work/out" 2>&1 &
qp=$!
pids+=($qp)
exec 7>"$work/fifo"
sleep 1
if tr '\0' ' ' <"/proc/$qp/cmdline" | grep -q secret; then fail "-P password visible in /proc/$qp/cmdline"; fi
tr '\0' ' ' <"/proc/$qp/cmdline" | grep -q -- '-U sa -P ' || fail "argument vector unexpected: $(tr '\0' ' ' <"/proc/$qp/cmdline")"
echo exit >&7
exec 7>&-
wait "$qp" || fail "-P run: exit status $?"

# A login slower than 3 s shows the elapsed-time counter, and nothing is printed twice
# into a pipe although a child was forked.
start_listener ready "$work/relay.out" "$FIX" relay "$port" 3300 || fail "relay did not start"
(cd "$work" && "$QP" -H 127.0.0.1 -p "$ready_port" -U sa -P secret <<<$'select 1 as x\ngo\n' 2>"$work/err" | cat >"$work/out")
[ "$(cat "$work/err")" = $'\r 1\r 2\r 3\r' ] || fail "elapsed-time counter: $(od -c "$work/err")"
[ "$(grep -c '^locale is' "$work/out")" = 1 ] || fail "start-up lines printed twice: $(cat "$work/out")"
grep -q '^1> 2> x$' "$work/out" || fail "slow login: no result: $(cat "$work/out")"

# Interactive use through tmux.
if command -v tmux >/dev/null 2>&1; then
	tm() { tmux -L "$tmux_sock" "$@"; }
	next_tmux() { tmux_sock=qprobe_test_$$_$1; tmux_socks+=("$tmux_sock"); }
	next_tmux password
	screen() { tm capture-pane -p -t qp | sed -e 's/[[:space:]]*$//' | sed -e '/^$/d'; }
	wait_for() { # PATTERN: waits up to 10 s for it on the screen
		for _ in $(seq 100); do screen | grep -qE -- "$1" && return 0; sleep 0.1; done
		fail "tmux: no '$1' on the screen:"$'\n'"$(screen)"
		return 1
	}
	# The password prompt does not echo.
	tm -f /dev/null new-session -d -s qp -x 120 -y 40 \
		"cd $work && TDSVER=7.0 $QP -H 127.0.0.1 -p $port -U sa; echo status=\$?; sleep 30"
	wait_for '^Password:$'
	tm send-keys -t qp 'secret' Enter
	wait_for '^1>$'
	screen | grep -q secret && fail "tmux: the password was echoed"
	# Prompts count the lines; the history holds SQL lines, not "go" or commands.
	tm send-keys -t qp 'select 7 as s' Enter
	wait_for '^2>$'
	tm send-keys -t qp 'go' Enter
	wait_for '^\(1 row affected\)$'
	wait_for '^1>$'
	tm send-keys -t qp C-l Up
	wait_for '^1> select 7 as s$'
	tm send-keys -t qp Enter
	wait_for '^2>$'
	tm send-keys -t qp 'reset' Enter
	wait_for '^1>$'
	tm send-keys -t qp C-l Up
	wait_for '^1> select 7 as s$'
	[ "$(screen)" = "1> select 7 as s" ] || fail "tmux: screen after Up: $(screen)"
	tm send-keys -t qp C-u 'bye' Enter
	wait_for '^status=0$'
	tm kill-session -t qp
	for word in exit quit; do
		next_tmux "$word"
		tm -f /dev/null new-session -d -s qp -x 120 -y 40 \
			"cd $work && TDSVER=5.0 $QP -H 127.0.0.1 -p $port -U sa -P secret -o q; echo status=\$?; sleep 30"
		sleep 0.5
		tm send-keys -t qp "$word" Enter
		wait_for '^status=0$'
		tm kill-session -t qp
	done
else
	echo "SKIP: tmux not installed: interactive cases not run"
fi

# Instance lookup against a fake browser on UDP 1434, in a private network namespace.
if unshare -n true 2>/dev/null; then
	cat >"$work/netns.sh" <<'EOF'
set -u
QP=$1 SRV=$2 FIX=$3 work=$4
ip link set lo up || exit 77
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
"$SRV" -p 0 -U sa -P secret -d "$work/db.sqlite" >"$work/ns-srv.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do port=$(sed -n 's/^listening on //p' "$work/ns-srv.out"); [ -n "$port" ] && break; sleep 0.05; done
browser() { # TEXT [FROM]: (re)starts the fake browser
	[ -n "${bpid:-}" ] && kill "$bpid" 2>/dev/null && wait "$bpid" 2>/dev/null
	"$FIX" browser 127.0.0.1 "$@" >"$work/b.out" 2>"$work/b.log" &
	bpid=$!
	pids+=($bpid)
	for _ in $(seq 100); do grep -q ready "$work/b.out" && return; sleep 0.05; done
}
one() { echo "ServerName;DB1;InstanceName;$1;IsClustered;No;Version;10.0.1600.22;tcp;$2;;"; }

# The default instance's port, then the login on it.
browser "$(one MSSQLSERVER "$port")"
out=$(TDSVER=7.0 "$QP" -H 127.0.0.1 -U sa -P secret <<<$'select 5 as v\ngo\n' 2>/dev/null)
grep -q "^Missing argument -p, looking for default instance ... found default instance, port $port\$" <<<"$out" ||
	fail "default instance: $out"
grep -q '^1> 2> v$' <<<"$out" || fail "default instance: no result: $out"
grep -qx 'request 04 MSSQLSERVER' "$work/b.log" || fail "default instance request: $(cat "$work/b.log")"

# Ports that do not count, another instance, no tcp key: no default port.
for text in "$(one MSSQLSERVER 1433x)" "$(one MSSQLSERVER 0)" "$(one MSSQLSERVER 70000)" \
	"$(one OTHER "$port")" "ServerName;DB1;InstanceName;MSSQLSERVER;np;\\\\DB1\\pipe\\sql\\query;;"; do
	browser "$text"
	err=$("$QP" -H 127.0.0.1 -U sa -P secret -o q </dev/null 2>&1 >/dev/null)
	rc=$?
	[ "$rc" = 1 ] && [ "$err" = "$QP: no default port provided by host 127.0.0.1" ] ||
		fail "answer '$text': status $rc, '$err'"
	[ "$(grep -c '^request 04' "$work/b.log")" = 16 ] || fail "answer '$text': $(grep -c . "$work/b.log") requests, not 16"
done
# An invalid port after a valid one: the valid one counts.
browser "ServerName;DB1;InstanceName;mssqlserver;tcp;$port;tcp;99999;;"
out=$("$QP" -H 127.0.0.1 -U sa -P secret <<<"" 2>/dev/null)
grep -q "found default instance, port $port\$" <<<"$out" || fail "last valid port: $out"
# Answers longer than the receiving buffers are cut, not written past them (the sanitizer
# build catches a missing terminator byte): the port after the cut is not seen.
pad=$(printf 'v%.0s' $(seq 1100))
browser "ServerName;DB1;InstanceName;MSSQLSERVER;IsClustered;No;Version;$pad;tcp;$port;;"
err=$("$QP" -H 127.0.0.1 -U sa -P secret -o q </dev/null 2>&1 >/dev/null)
rc=$?
[ "$rc" = 1 ] && [ "$err" = "$QP: no default port provided by host 127.0.0.1" ] || fail "long answer: status $rc, '$err'"
pad=$(printf 'v%.0s' $(seq 17000))
browser "ServerName;DB1;InstanceName;A;IsClustered;No;Version;$pad;tcp;1433;;"
err=$("$QP" -H 127.0.0.1 -L 2>&1 >/dev/null)
rc=$?
[ "$rc" = 0 ] && [ "$(head -2 <<<"$err")" = $'     ServerName DB1\n   InstanceName A' ] || fail "long listing: status $rc, '${err:0:300}'"

# A named instance in the server name is resolved at login, and -v shows it.
browser "$(one SQLEXPRESS "$port")"
out=$(TDSVER=7.0 "$QP" -S '127.0.0.1\sqlexpress' -U sa -P secret -v -o q <<<$'select 6 as w\ngo\n' 2>&1)
[ "$out" = $'connecting to instance sqlexpress on port '"$port"$'\nw\n6' ] || fail "named instance: $out"
grep -qx 'request 04 sqlexpress' "$work/b.log" || fail "named instance request: $(cat "$work/b.log")"
# TDS 5.0 never asks the browser.
: >"$work/b.log"
TDSVER=5.0 "$QP" -S '127.0.0.1\sqlexpress' -U sa -P secret -o q </dev/null >/dev/null 2>&1 &&
	fail "TDS 5.0 with an instance name and no port logged in"
[ -s "$work/b.log" ] && fail "TDS 5.0 asked the browser"

# The listing.
browser "ServerName;DB1;InstanceName;A;IsClustered;No;Version;1.0;tcp;1433;;ServerName;DB1;InstanceName;B;IsClustered;No;Version;2.0;tcp;1500;;"
err=$("$QP" -H 127.0.0.1 -L -o q 2>&1 >/dev/null)
rc=$?
want='     ServerName DB1
   InstanceName A
    IsClustered No
        Version 1.0
            tcp 1433

     ServerName DB1
   InstanceName B
    IsClustered No
        Version 2.0
            tcp 1500'
[ "$rc" = 0 ] && [ "$err" = "$want" ] || fail "listing: status $rc:"$'\n'"$err"
grep -qx 'request 03' "$work/b.log" || fail "listing request: $(cat "$work/b.log")"
browser "ServerName;DB1;Version;1.0;InstanceName;A;tcp;1433;np;;"
err=$("$QP" -H 127.0.0.1 -L 2>&1 >/dev/null)
want="     ServerName DB1
error: expecting 'InstanceName', found 'Version'
        Version 1.0
error: expecting 'IsClustered', found 'InstanceName'
   InstanceName A
error: expecting 'Version', found 'tcp'
            tcp 1433"
[ "$err" = "$want" ] || fail "listing out of order:"$'\n'"$err"
# The answer's control bytes (an escape sequence, a bell, a carriage return) and bytes past
# ASCII reach the terminal escaped; the listing's own line ends stay.
browser $'ServerName;DB1\e[2J;InstanceName;A\a\r;IsClustered;No;Version;1.0\x9b0m\xff;tcp;1433;;'
err=$("$QP" -H 127.0.0.1 -L 2>&1 >/dev/null)
rc=$?
want='     ServerName DB1\x1b[2J
   InstanceName A\x07\x0d
    IsClustered No
        Version 1.0\x9b0m\xff
            tcp 1433'
[ "$rc" = 0 ] && [ "$err" = "$want" ] || fail "listing with control bytes: status $rc:"$'\n'"$(od -c <<<"$err" | head)"
# Answers from another address are not taken: no listing, a failure status.
browser "$(one A 1433)" 127.0.0.2
err=$("$QP" -H 127.0.0.1 -L 2>&1 >/dev/null)
rc=$?
[ "$rc" != 0 ] && [ "$err" = "$QP: no instance list from host 127.0.0.1" ] || fail "foreign answer: status $rc, '$err'"
exit $((failures > 0))
EOF
	unshare -n bash "$work/netns.sh" "$QP" "$SRV" "$FIX" "$work"
	rc=$?
	[ "$rc" = 77 ] && echo "SKIP: no loopback in the private network namespace"
	[ "$rc" = 0 ] || [ "$rc" = 77 ] || failures=$((failures + 1))
else
	echo "SKIP: unshare -n not permitted: instance lookup cases not run"
fi

[ "$failures" = 0 ] && echo "all qprobe cases passed"
exit $((failures > 0))
