#!/usr/bin/env bash
# Runs xbatch against a private PostgreSQL server reached through iODBC and the
# PostgreSQL ODBC driver, with a table of scripts: each case compares standard
# output, standard error and the exit status.
# Exit 77 (skipped) only when PostgreSQL or its ODBC driver is not installed.
set -u

XBATCH=${1:?usage: xbatch_test.sh path/to/xbatch}
SKIP=77

pg_bin=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
	[ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { pg_bin=$d; break; }
done
[ -n "$pg_bin" ] || { echo "SKIP: PostgreSQL server not installed"; exit $SKIP; }

driver=""
for f in /usr/lib/*/odbc/psqlodbca.so /usr/lib/odbc/psqlodbca.so /usr/lib64/psqlodbca.so; do
	[ -f "$f" ] && { driver=$f; break; }
done
[ -n "$driver" ] || { echo "SKIP: PostgreSQL ODBC driver (psqlodbca.so) not installed"; exit $SKIP; }

work=$(mktemp -d /tmp/xbatch_test.XXXXXX) || exit 1
pg_pid=""

# initdb and postgres refuse to run as root.
as_db_user=()
if [ "$(id -u)" -eq 0 ]; then
	chown nobody "$work"
	as_db_user=(runuser -u nobody --)
fi

cleanup() {
	if [ -n "$pg_pid" ] && kill -0 "$pg_pid" 2>/dev/null; then
		kill -TERM "$pg_pid"
		for _ in $(seq 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
		kill -0 "$pg_pid" 2>/dev/null && kill -KILL "$pg_pid"
	fi
	rm -rf "$work"
}
trap cleanup EXIT

"${as_db_user[@]}" mkdir "$work/sock"
if ! (cd / && "${as_db_user[@]}" "$pg_bin/initdb" -D "$work/data" -U xb -A trust -E UTF8 \
	--locale=C --no-sync >"$work/initdb.log" 2>&1); then
	cat "$work/initdb.log"; echo "FAIL: initdb"; exit 1
fi

# A free loopback port: try a few until the server starts on one.
port=""
for _ in 1 2 3 4 5 6 7 8; do
	p=$((20000 + RANDOM % 40000))
	(exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && continue
	if (cd / && "${as_db_user[@]}" "$pg_bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 30 \
		-o "-p $p -k $work/sock -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1); then
		port=$p
		break
	fi
done
[ -n "$port" ] || { cat "$work/server.log" 2>/dev/null; echo "FAIL: PostgreSQL did not start"; exit 1; }
pg_pid=$(head -1 "$work/data/postmaster.pid")

cat >"$work/odbcinst.ini" <<EOF
[PostgreSQL]
Driver = $driver
EOF
cat >"$work/odbc.ini" <<EOF
[ODBC Data Sources]
pgtest = PostgreSQL

[pgtest]
Driver = PostgreSQL
Servername = 127.0.0.1
Port = $port
Database = postgres
Username = xb
EOF
export ODBCINI=$work/odbc.ini ODBCINSTINI=$work/odbcinst.ini
export LC_ALL=C

psql() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work/sock" -p "$port" -U xb -d postgres "$@"; }

psql >/dev/null <<'EOF' || { echo "FAIL: fixture"; exit 1; }
create table t (i int, v varchar(10));
insert into t values (1, 'one'), (2, NULL), (3, 'three');
create table ty (id int, i int, s smallint, b bigint, r real, f float8, n numeric(10,2),
                 d date, ts timestamp, tm time, bo boolean, c char(4), v varchar(12),
                 tx text, by bytea, u uuid, iv interval);
insert into ty values
  (1, -2147483648, -32768, -9223372036854775808, 1.5, -1234567.125, -12345678.90,
   '2024-02-29', '2024-02-29 13:14:15.5', '23:59:59', false, 'ab', 'hello world!',
   'a longer text', '\x00ff10', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
   '1 year 2 mons 3 days 04:05:06.789'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
EOF

failures=0
cases=0

# check NAME STATUS STDOUT STDERR INPUT ARGS...
# Line numbers in trace and error lines ("xbatch:123:") are written as "xbatch:N".
check() {
	local name=$1 want_rc=$2 want_out=$3 want_err=$4 input=$5
	shift 5
	cases=$((cases + 1))
	printf '%s' "$input" | "$XBATCH" "$@" >"$work/out" 2>"$work/err"
	local rc=$?
	local out err
	out=$(cat "$work/out"; echo x); out=${out%x}
	err=$(sed -E 's/^xbatch:[0-9]+/xbatch:N/' "$work/err"; echo x); err=${err%x}
	if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
		failures=$((failures + 1))
		echo "FAIL: $name (status $rc, expected $want_rc)"
		diff <(printf '%s' "$want_out") <(printf '%s' "$out") | sed 's/^/  stdout: /'
		diff <(printf '%s' "$want_err") <(printf '%s' "$err") | sed 's/^/  stderr: /'
	else
		echo "ok: $name"
	fi
}

D=(-S pgtest)
# With any separator but the default, an underline is the full 256 dashes.
dash=$(printf '%256s' '' | tr ' ' -)
sel_types='select i, s, b, r, f, n, d, ts, tm, bo, c, v, tx, by, u, iv from ty order by id'

# --- values of every common type, through a separator (nothing padded or cut)
check "every common type and NULLs" 0 \
'-2147483648|-32768|-9223372036854775808|1.5|-1234567.125|-12345678.90|2024-02-29|2024-02-29 13:14:15.5|23:59:59|0|ab  |hello world!|a longer text|00ff10|A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11|1 year 2 mons 3 days 04:05:06.789
NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL
' '' "$sel_types"$'\ngo\n' "${D[@]}" -t '|' -q

# --- the default layout: numbers right-aligned to their display size, text left-aligned
check "aligned columns, headings on stdout with -h" 0 \
'          i  v         
-----------  ----------
          1  one       
          2  NULL      
          3  three     
' '' $'select i, v from t order by i\ngo\n' "${D[@]}" -h

check "headings on stderr by default, -q drops them" 0 \
'-9223372036854775808  2024-02-29
                NULL        NULL
' '                   b           d
--------------------  ----------
' $'select b, d from ty order by id\n' "${D[@]}"
check "quiet: no headings" 0 \
'          1
' '' $'select 1 as one\n' "${D[@]}" -q

check "a name longer than its column widens the field" 0 \
'a_rather_long_name  c   
------------------  ----
                 7  ab  
' '' $'select 7::smallint as a_rather_long_name, c from ty where id = 1\n' "${D[@]}" -h

# With the default separator a field is at least as wide as NULL, and no value is cut to its
# field, whatever width the driver reports (none for a binary value).
check "binary values and NULLs print whole in their fields" 0 \
'   b    nb  f      t    
----  ----  -----  -----
00ff00  NULL  NULL   1    
' '' $'select \'\\x00ff00\'::bytea as b, null::bytea as nb, null::boolean as f, true as t\ngo\n' "${D[@]}" -h

# A field is padded by characters: a multi-byte character counts once.
LC_ALL=C.UTF-8 check "values are padded by characters, not bytes" 0 \
'v               n
----  -----------
éé              1
' '' $'select cast(\'ééé\' as varchar(2)) as v, 1 as n\ngo\n' "${D[@]}" -h

# --- batches and terminators
check "several statements and result sets in one batch" 0 \
"i,v
$dash,$dash
1,one
2,NULL
3,three
n
$dash
3
" '' $'select i, v from t order by i; select count(*) as n from t\ngo\n' "${D[@]}" -h -t ,

check "terminators in any case; an empty batch is skipped" 0 \
'1
2
3
' '' $'select 1\nGO  \ngo\nselect 2\nGo\t\n\ngo\nselect 3\n' "${D[@]}" -q -t '|'

check "go followed by text, and a last go without newline, are SQL" 0 \
"goal|go
$dash|$dash
1|2
" '' $'select 1::int4 as\ngoal, 2::int2 as\ngo' "${D[@]}" -h -t '|'

# A line longer than the read buffer whose tail looks like a terminator.
long_line="select 1 as$(printf '%4084s' '')go"
check "the tail of a long line is not a terminator" 0 "go
$dash
1
" '' "$long_line"$'\ngo\n' "${D[@]}" -h -t '|'

check "update touching no row is not a failure; later batches run" 0 \
'after
' '' $'update t set v = \'x\' where i = 99\ngo\nupdate t set v = \'y\' where false; select \'after\'::varchar(5) as w\ngo\n' "${D[@]}" -q

check "an error ends the run with status 1, earlier output kept" 1 \
'1
' 'xbatch: error -1: SQLExecute: SQL_ERROR: failed
xbatch: error 1: 42P01: ERROR: relation "nosuch" does not exist;
Error while preparing parameters
' $'select 1\ngo\nselect * from nosuch\ngo\nselect 2\ngo\n' "${D[@]}" -q -t '|'

# --- separators
check "-t expands a backslash-t into a tab" 0 \
$'1\t2\n' '' $'select 1 as a, 2 as b\n' "${D[@]}" -q -t '\t'
check "-t keeps an unknown escape and a % as written" 0 \
'1%d\q2
' '' $'select 1 as a, 2 as b\n' "${D[@]}" -q -t '%d\q'

# --- ODBC versions: the driver describes dates in the version asked for
trace_date() {
	printf '%s\n' "xbatch:N: Verbose operation enabled" "xbatch:N: Query:" \
		$'\tselect d from ty where id = 1' \
		"Metadata" \
		"col     name                            type value  type name           size    varies  " \
		"------  ------------------------------  ----------  ------------------  ------  ------  " \
		"     1                               d  $1  -1  " \
		"         d" "----------" "SQLMoreResults returned SQL_NO_DATA"
}
check "-V 2 -v: ODBC 2 date type in the trace" 0 '2024-02-29
' "$(trace_date '         9        SQL_DATETIME      11    ')
" $'select d from ty where id = 1\n' "${D[@]}" -V 2 -v
check "-V 3 -v: ODBC 3 date type in the trace" 0 '2024-02-29
' "$(trace_date '        91       SQL_TYPE_DATE      11    ')
" $'select d from ty where id = 1\n' "${D[@]}" -V 3 -v
check "-V 5: warned, version 3 used, no trace" 0 '2024-02-29
' 'warning: -V must be 2 or 3, not 5.  Using default of 3
' $'select d from ty where id = 1\n' "${D[@]}" -V 5 -q

# --- database, data source, options and files
check "-D naming the data source's database" 0 'postgres
' '' $'select current_database()::varchar(20)\n' "${D[@]}" -D postgres -q -t '|'
check "-D naming another database is refused, not ignored" 1 '' \
'xbatch: cannot use database template1: the data source stays in postgres
' $'select 1\n' "${D[@]}" -D template1

check "unknown data source: driver manager text (no native error) on stdout" 1 \
'"[iODBC][Driver Manager]Data source name not found and no default driver specified. Driver could not be loaded"
' 'xbatch: error -1: SQLConnect: SQL_ERROR: failed
' $'select 1\n' -S nosuchdsn

usage='usage:  xbatch 
        [-U username] [-P password]
        [-S servername] [-D database]
        [-i input filename] [-o output filename] [-e error filename]
'
check "no data source: usage" 1 '' "$usage" $'select 1\n'
check "option without its argument: usage" 1 '' "xbatch: option requires an argument -- 'S'
$usage" $'select 1\n' -S
check "unknown option: usage" 1 '' "xbatch: invalid option -- 'z'
$usage" $'select 1\n' "${D[@]}" -z
check "unreadable input file" 1 '' \
"xbatch: unable to open $work/nosuch.sql: No such file or directory
" '' "${D[@]}" -i "$work/nosuch.sql"
check "output file in a missing directory" 1 '' \
"xbatch: unable to open $work/nodir/out: No such file or directory
" '' "${D[@]}" -o "$work/nodir/out"

printf 'select 5 as five\ngo\nselect * from nosuch\n' >"$work/in.sql"
check "-i, -o and -e name the files used" 1 '' '' '' "${D[@]}" -i "$work/in.sql" -o "$work/o.txt" -e "$work/e.txt" -t '|'
check_file() {
	cases=$((cases + 1))
	if [ "$(cat "$2")" != "$3" ]; then
		failures=$((failures + 1)); echo "FAIL: $1"; diff <(printf '%s\n' "$3") "$2" | sed 's/^/  /'
	else
		echo "ok: $1"
	fi
}
check_file "  -o received the rows" "$work/o.txt" '5'
check_file "  -e received headings and errors" "$work/e.txt" "five
$dash
xbatch: error -1: SQLExecute: SQL_ERROR: failed
xbatch: error 1: 42P01: ERROR: relation \"nosuch\" does not exist;
Error while preparing parameters"

# --- the password is wiped from the argument vector while the program runs
cases=$((cases + 1))
printf 'select pg_sleep(3)\n' >"$work/sleep.sql"
"$XBATCH" -S pgtest -U xb -P sekrit -i "$work/sleep.sql" >/dev/null 2>&1 &
xb_pid=$!
cmdline=""
for _ in $(seq 50); do
	sleep 0.1
	cmdline=$(tr '\0' ' ' <"/proc/$xb_pid/cmdline" 2>/dev/null)
	# Read once the program has had time to parse its options.
	case $cmdline in *-P*) grep -q pgtest <<<"$cmdline" && break ;; esac
done
sleep 0.5
cmdline=$(tr '\0' ' ' <"/proc/$xb_pid/cmdline" 2>/dev/null)
wait "$xb_pid"; xb_rc=$?
if [ "$xb_rc" -ne 0 ] || [[ $cmdline == *sekrit* ]] || [[ $cmdline != *-P* ]]; then
	failures=$((failures + 1)); echo "FAIL: password wiped (status $xb_rc, cmdline '$cmdline')"
else
	echo "ok: password wiped"
fi

echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]
