#!/usr/bin/env bash
# Installs the build tree into a staging DESTDIR as a user would, then checks that exactly the
# deliverables landed there (the eight programs by name, not whatever the build made), that the
# installed programs run from there on their own, and that a C program (and the same as C++)
# compiles and links against the installed headers and library alone and logs in to the test
# server.
# Arguments: cmake, build dir, prefix, bindir, libdir, includedir, C and C++ compilers, their flags,
#            test server.
set -uo pipefail
cmake=$1 build=$2 prefix=$3 bindir=$4 libdir=$5 incdir=$6 cc=$7 cxx=$8 cflags=$9 testserver=${10}
programs=(connhive qprobe qbatch qshell tabmover bulkport schemadump xbatch)
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/install-test.XXXXXX)
server_pid=
cleanup() {
	if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
	rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
unset LD_LIBRARY_PATH

stage=$work/stage
if ! DESTDIR=$stage "$cmake" --install "$build" >"$work/install.log" 2>&1; then
	cat "$work/install.log"
	echo "FAIL: cmake --install"
	exit 1
fi
root=$stage$prefix

# ---- exactly the deliverables, nothing else (no configuration file, no test tool) ----
{
	d=$prefix
	while [ "$d" != / ]; do echo "$d"; d=$(dirname "$d"); done
	echo "$prefix/$bindir"
	for p in "${programs[@]}"; do echo "$prefix/$bindir/$p"; done
	echo "$prefix/$incdir"
	echo "$prefix/$incdir/sybdb.h"
	echo "$prefix/$incdir/sybfront.h"
	echo "$prefix/$libdir"
	echo "$prefix/$libdir/libsybdb.so"
	echo "$prefix/$libdir/libsybdb.so.1"
	echo "$prefix/$libdir/libsybdb.so.1.0.0"
} | sort -u >"$work/expected"
(cd "$stage" && find . -mindepth 1 | sed 's|^\.||' | sort) >"$work/actual"
diff -u "$work/expected" "$work/actual" >"$work/list.diff" || { cat "$work/list.diff"; fail "installed file list"; }

# ---- the library: versioned file, soname link, development link ----
lib=$root/$libdir
[ "$(readlink "$lib/libsybdb.so")" = libsybdb.so.1 ] || fail "libsybdb.so is not a link to libsybdb.so.1"
[ "$(readlink "$lib/libsybdb.so.1")" = libsybdb.so.1.0.0 ] || fail "libsybdb.so.1 is not a link to libsybdb.so.1.0.0"
[ -f "$lib/libsybdb.so.1.0.0" ] && [ ! -L "$lib/libsybdb.so.1.0.0" ] || fail "libsybdb.so.1.0.0 is not a file"
readelf -d "$lib/libsybdb.so.1.0.0" | grep -q 'SONAME.*\[libsybdb\.so\.1\]' || fail "soname is not libsybdb.so.1"
for h in sybdb.h sybfront.h; do
	cmp -s "$here/../../src/dblib/$h" "$root/$incdir/$h" || fail "$h differs from the source"
done

# ---- installed files point nowhere into the build or source tree; DB-Library programs
#      carry a run path relative to themselves ----
src=$(cd "$here/../.." && pwd)
want_runpath="\$ORIGIN/$(realpath -m --relative-to="$prefix/$bindir" "$prefix/$libdir")"
for f in "$lib/libsybdb.so.1.0.0" "${programs[@]/#/$root/$bindir/}"; do
	[ -f "$f" ] || { fail "$f is not installed"; continue; }
	dyn=$(readelf -d "$f")
	runpath=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' <<<"$dyn")
	case "$runpath" in *"$build"* | *"$src"*) fail "$f: run path $runpath reaches the build tree" ;; esac
	if grep -q 'NEEDED.*\[libsybdb\.so\.1\]' <<<"$dyn"; then
		[ "$runpath" = "$want_runpath" ] || fail "$f: run path '$runpath', not $want_runpath"
		found=$(ldd "$f" | sed -n 's/^[[:space:]]*libsybdb\.so\.1 => \(.*\) (0x[0-9a-f]*)$/\1/p')
		[ -n "$found" ] && [ "$(realpath -ms "$found")" = "$lib/libsybdb.so.1" ] ||
			fail "$f: libsybdb resolved elsewhere: $(ldd "$f" | grep libsybdb)"
	else
		[ -z "$runpath" ] || fail "$f: run path '$runpath' without libsybdb"
	fi
done

# ---- the installed programs run from the staged tree ----
bin=$root/$bindir
out=$("$bin/qprobe" -C 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "qprobe -C exit $rc: $out"
grep -q 'Version: velquin v' <<<"$out" || fail "qprobe -C printed: $out"
# program | arguments | a line of its usage text (exit status 1)
usage_cases=(
	"connhive||Usage: connhive <pool name>"
	"qbatch|-Z|usage:  $bin/qbatch "
	"qshell|-Z|usage: qshell [-e] [-F] [-g] [-p] [-n] [-v] [-X] [-Y]"
	"tabmover|-Z|usage: tabmover [-t | -a | -c owner] [-b batchsize] [-p packetsize] [-v] [-d]"
	"bulkport|-Z|usage:  bulkport [[database_name.]owner.]table_name {in | out} datafile"
	"schemadump|-Z|usage:  schemadump "
	"xbatch|-Z|usage:  xbatch "
)
for c in "${usage_cases[@]}"; do
	IFS='|' read -r p args line <<<"$c"
	# shellcheck disable=SC2086
	out=$(cd "$work" && timeout 30 "$bin/$p" $args </dev/null 2>&1)
	rc=$?
	[ $rc -eq 1 ] || fail "$p $args: exit $rc: $out"
	grep -qxF -- "$line" <<<"$out" || fail "$p $args: no line '$line' in: $out"
done

# ---- a C program, and the same as C++, against the installed headers and library alone ----
[ -x "$testserver" ] || fail "no test server at $testserver"
"$testserver" -p 0 -U cuser -P cpass >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 200); do
	port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out")
	[ -n "$port" ] && break
	sleep 0.05
done
[ -n "$port" ] || fail "the test server did not start: $(cat "$work/server.err")"
# language | compiler and its options
compilers=(
	"C|$cc -std=c99 -pedantic"
	"C++|$cxx -x c++ -std=c++17 -pedantic"
)
for c in "${compilers[@]}"; do
	IFS='|' read -r lang compile <<<"$c"
	exe=$work/client-$lang
	# shellcheck disable=SC2086
	if ! $compile -Wall -Wextra -Werror $cflags -I"$root/$incdir" "$here/client.c" \
		-L"$lib" -lsybdb -Wl,-rpath,"$lib" -o "$exe" >"$work/cc.log" 2>&1; then
		cat "$work/cc.log"
		fail "the $lang program does not compile and link against the installed tree"
		continue
	fi
	[ -n "$port" ] || continue
	trace=$work/trace-$lang.log
	out=$(cd "$work" && HOME=$work timeout 60 "$exe" "127.0.0.1:$port" cuser cpass "$trace" 2>&1)
	rc=$?
	[ $rc -eq 0 ] && [ "$out" = "rows 1 value 42" ] || fail "$lang program: exit $rc: $out"
	# the trace follows the wire and stays open until the connection is closed
	{ grep -q 'Sending packet' "$trace" && grep -q 'state from IDLE to DEAD' "$trace"; } 2>/dev/null ||
		fail "$lang program: trace: $(head -c 300 "$trace" 2>&1)"
done

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "install: ${#programs[@]} programs, libsybdb and its headers; all checks passed"
