#!/usr/bin/env bash
# Configures the source tree with one library of the deliverables made unfindable at a time:
# each configuration must stop with a message that names the library and the programs that
# need it, never go on to build fewer programs. A configuration with nothing removed must
# pass, so a stop is the missing library's doing.
# Arguments: cmake, source dir, C and C++ compilers.
set -uo pipefail
cmake=$1 src=$2 cc=$3 cxx=$4

work=$(mktemp -d /tmp/configure-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
build=$work/build

configure() { # cache options...
	"$cmake" -S "$src" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$work/out" 2>&1
}

configure || { cat "$work/out"; fail "the configuration with every library fails"; exit 1; }

# variables made unfindable | a line the stop must print (fixed text)
cases=(
	"IODBC_LIBRARY|iODBC not found (IODBC_LIBRARY): xbatch cannot be built without it; on Debian install libiodbc2-dev"
	"IODBC_INCLUDE_DIR|iODBC not found (IODBC_INCLUDE_DIR): xbatch cannot be built"
	"READLINE_LIBRARY|GNU readline not found (READLINE_LIBRARY): qprobe and qshell cannot be built"
	"READLINE_INCLUDE_DIR|GNU readline not found (READLINE_INCLUDE_DIR): qprobe and qshell"
	"BSD_LIBRARY|libbsd not found (BSD_LIBRARY): qprobe, qbatch and qshell cannot be built"
	"BSD_INCLUDE_DIR|libbsd not found (BSD_INCLUDE_DIR): qprobe, qbatch and qshell"
	"GSSAPI_LIB|GSSAPI (MIT Kerberos) not found (GSSAPI_LIB): connhive, qprobe and libsybdb"
	"GSSAPI_INCLUDE_DIR|GSSAPI (MIT Kerberos) not found (GSSAPI_INCLUDE_DIR)"
	"SQLITE3_LIBRARY|SQLite not found (SQLITE3_LIBRARY): the test server cannot be built without it; on Debian install libsqlite3-dev"
	"IODBC_LIBRARY IODBC_INCLUDE_DIR|iODBC not found (IODBC_INCLUDE_DIR, IODBC_LIBRARY)"
	"IODBC_LIBRARY BSD_LIBRARY|libbsd not found (BSD_LIBRARY)"
)
previous=()
for c in "${cases[@]}"; do
	IFS='|' read -r vars line <<<"$c"
	opts=()
	# the variables of the row before are searched for again
	for v in "${previous[@]}"; do opts+=("-U$v"); done
	read -ra previous <<<"$vars"
	for v in "${previous[@]}"; do opts+=("-D$v=NOTFOUND"); done
	if configure "${opts[@]}"; then
		fail "$vars unfindable: the configuration passed"
		continue
	fi
	# CMake wraps its messages: compare the text with the line breaks and indents joined
	joined=$(tr '\n' ' ' <"$work/out" | tr -s ' ')
	grep -qF -- "$line" <<<"$joined" || { cat "$work/out"; fail "$vars unfindable: no '$line'"; }
	grep -q 'Generating done' "$work/out" && fail "$vars unfindable: build files were generated"
done

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "configure: ${#cases[@]} missing libraries each stop the configuration by name"
