// xbatch: runs SQL batches read from standard input on an ODBC data source and
// prints their result sets as text.  Rows go to standard output, headings and
// errors to standard error, so the program can sit in a pipeline.

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <unistd.h>

namespace {

// Command-line settings, plus the streams derived from them. get_login fills the global instance
// and the other functions read it. The strings are heap copies, except that colsep starts out
// pointing at default_colsep and so must not be handed to free.
struct _options {
	int fverbose;
	int fquiet;
	// Is 2 or 3. It has the width of a pointer because main passes the value itself, cast to
	// SQLPOINTER, to SQLSetEnvAttr.
	size_t odbc_version;
	FILE *headers;
	// Null until main sets it after get_login; from then on it is stderr with -v or a stream on
	// /dev/null without it, so code can print to it without a test. Functions that write to it
	// must not run earlier.
	FILE *verbose;
	char *servername;
	char *database;
	char *appname;
	char hostname[128];
	const char *colsep;
	char *input_filename;
	char *output_filename;
	char *error_filename;
};
typedef struct _options OPTIONS;

// Allocated zeroed, so a username or password that was not given stays null, which main tests when
// it connects.
struct LOGINREC {
	int connect_timeout;
	int query_timeout;
	char *client_hostname;
	char *username;
	char *password;
	char *client_charset;
};

// What is known of one column of the current result set. describe_column fills in name, type, size
// and width; set_format_string then derives format_string, separator and field_width from them.
// The struct owns name and format_string, while separator is borrowed and has to outlive it.
struct METADATA {
	char *name;
	char *format_string;
	const char *separator;	/* written after the value */
	unsigned long field_width;	/* in characters; 0: values go out whole */
	const char *source;
	SQLSMALLINT type;
	SQLINTEGER nchars;
	// Starts as the driver's column size and ends, once describe_column is done, as the bytes
	// wanted for the bind buffer, terminating zero included.
	unsigned long size;
	// Characters needed to show a value, before set_format_string widens the field for the heading
	// or the word NULL.
	unsigned long width;
};

// The fetch target of one column. Each SQLFetch overwrites buffer with the value as text and len
// with its length or SQL_NULL_DATA, so both hold the current row only.
struct DATA {
	char *buffer;
	long len;
	int status;
};

// SQLBindCol is given the address of len and the driver writes a full SQLLEN there; with a
// narrower long that write would run into the next member.
static_assert(sizeof(long) == sizeof(SQLLEN), "DATA::len is bound as the length indicator");

constexpr char default_colsep[] = "  ";

// 256 dashes: the underline of every heading.
const std::string dashes(256, '-');

// Column sizes come from the driver; a size it cannot know (SQL_NO_TOTAL, or a
// huge declared length) must not become an unbounded allocation or field.
constexpr unsigned long max_field = 1UL << 20;

constexpr unsigned long null_text_len = 4;	// "NULL"

OPTIONS options;
SQLHENV henv = SQL_NULL_HENV;
SQLHDBC hdbc = SQL_NULL_HDBC;
// Tells print_error_message whether a driver is loaded behind hdbc. It has to be set before
// diagnostics of the SQLConnect call are printed.
bool connected;
// Upper limit on the records read where no count can be had, so that the reading loop ends even if
// the end is not signalled.
constexpr SQLINTEGER max_unconnected_diag = 64;

// The arrays hold ncols elements each and the three change together. print_results replaces them
// for each result set, and those of the last one stay allocated until main frees them.
METADATA *metadata;
DATA *data;
SQLSMALLINT ncols;

void usage(const char *progname);
void unescape(char *arg);
LOGINREC *get_login(int argc, char *argv[], OPTIONS *poptions);
char *next_query();
void print_results(SQLHSTMT hStmt);
int print_error_message(SQLSMALLINT hType, SQLHANDLE handle);
SQLRETURN odbc_herror(SQLSMALLINT hType, SQLHANDLE handle, SQLRETURN erc, const char func[], const char msg[]);
SQLRETURN odbc_perror(SQLHSTMT hStmt, SQLRETURN erc, const char func[], const char msg[]);
const char *prret(SQLRETURN erc);
const char *prtype(SQLSMALLINT type);
int set_format_string(METADATA *meta, const char separator[]);
unsigned long bufsize(const METADATA *meta);
void print_field(FILE *out, const METADATA *meta, const char *value);
void free_metadata(METADATA *meta, DATA *pdata, int ncol);

// Returns a heap copy or ends the program, so callers need no null test. The fallback name in the
// message serves the first call, the one that creates appname itself.
char *copy_string(const char *s)
{
	char *p = strdup(s);
	if (!p) {
		fprintf(stderr, "%s:%d: could not allocate memory\n", options.appname ? options.appname : "xbatch", __LINE__);
		exit(1);
	}
	return p;
}

void usage(const char *progname)
{
	fprintf(stderr, "usage:  %s \n"
			"        [-U username] [-P password]\n"
			"        [-S servername] [-D database]\n"
			"        [-i input filename] [-o output filename] [-e error filename]\n",
		progname);
}

// Rewrites the text in place, which works because an escape is two characters and its replacement
// one. An unknown escape such as \q and a lone backslash at the end are kept, and \0 cuts the text
// off where it stands.
void unescape(char *arg)
{
	for (char *p = strchr(arg, '\\'); p != NULL; p = strchr(p, '\\')) {
		char c;
		switch (p[1]) {
		case 'n': c = '\n'; break;
		case 't': c = '\t'; break;
		case 'r': c = '\r'; break;
		case '\\': c = '\\'; break;
		case '0':
			fprintf(stderr, "xbatch, line %d: NULL terminators ('\\0') not yet supported.\n", __LINE__);
			*p = '\0';
			return;
		default:
			// Not an escape: keep both characters, scan on after them.
			p += p[1] ? 2 : 1;
			continue;
		}
		*p = c;
		// Closes the gap left by the second character, terminating zero included. Stepping past
		// the replacement matters for a doubled backslash: in \\t the first pair becomes one
		// backslash, and the t after it stays a plain t instead of forming a new escape.
		memmove(p + 1, p + 2, strlen(p + 2) + 1);
		++p;
	}
}

// Fills in the defaults first, so that options can override them, and returns a login record the
// caller must free. Bad options and a missing server name end the program with status 1.
LOGINREC *get_login(int argc, char *argv[], OPTIONS *poptions)
{
	const char *slash = strrchr(argv[0], '/');
	poptions->appname = copy_string(slash ? slash + 1 : argv[0]);
	poptions->colsep = default_colsep;
	poptions->odbc_version = 3;

	LOGINREC *login = static_cast<LOGINREC *>(calloc(1, sizeof(LOGINREC)));
	if (!login) {
		fprintf(stderr, "%s: unable to allocate login structure\n", poptions->appname);
		exit(1);
	}

	if (gethostname(poptions->hostname, sizeof(poptions->hostname)) != 0)
		perror("unable to get hostname");
	// gethostname may leave a truncated name without a terminating zero.
	poptions->hostname[sizeof(poptions->hostname) - 1] = '\0';

	static const char optstring[] = "U:P:S:dD:i:o:e:t:V:hqv";
	// Option errors are reported here, under the program's own name.
	opterr = 0;
	int ch;
	while ((ch = getopt(argc, argv, optstring)) != -1) {
		switch (ch) {
		case 'U':
			login->username = copy_string(optarg);
			break;
		case 'P':
			login->password = copy_string(optarg);
			// The password must not stay readable in the process listing.
			memset(optarg, 0, strlen(optarg));
			break;
		case 'S':
			poptions->servername = copy_string(optarg);
			break;
		case 'D':
			poptions->database = copy_string(optarg);
			break;
		case 'd':
			break;
		case 'i':
			poptions->input_filename = copy_string(optarg);
			break;
		case 'o':
			poptions->output_filename = copy_string(optarg);
			break;
		case 'e':
			poptions->error_filename = copy_string(optarg);
			break;
		case 't':
			// Decoded before the copy is made, so colsep holds the real characters: an argument of
			// \t is stored as a single tab.
			unescape(optarg);
			poptions->colsep = copy_string(optarg);
			break;
		case 'V': {
			char *end = NULL;
			errno = 0;
			long v = strtol(optarg, &end, 10);
			// The whole argument must be the number: "3x" fails because end stops at the x, and an
			// empty argument because end never moved. Anything refused gives a warning and version
			// 3.
			if (errno == 0 && end != optarg && *end == '\0' && (v == 2 || v == 3)) {
				poptions->odbc_version = static_cast<size_t>(v);
			} else {
				fprintf(stderr, "warning: -V must be 2 or 3, not %s.  Using default of 3\n", optarg);
				poptions->odbc_version = 3;
			}
			break;
		}
		case 'h':
			poptions->headers = stdout;
			break;
		case 'q':
			poptions->fquiet = 1;
			break;
		case 'v':
			poptions->fverbose = 1;
			break;
		default:
			// getopt returns the same '?' for both errors. A letter that occurs in optstring is a
			// known option whose argument is missing; another one is unknown.
			if (optopt && strchr(optstring, optopt))
				fprintf(stderr, "%s: option requires an argument -- '%c'\n", poptions->appname, optopt);
			else
				fprintf(stderr, "%s: invalid option -- '%c'\n", poptions->appname, optopt);
			usage(poptions->appname);
			exit(1);
		}
	}

	if (!poptions->servername) {
		usage(poptions->appname);
		exit(1);
	}
	return login;
}

// A terminator is "go" in any case at the start of a line, followed only by
// white space up to and including the newline.
bool is_terminator(const char *line)
{
	// The tests run left to right, so an empty or one-character line stops at its terminating
	// zero. "GO  \n" is accepted, while "gone\n" fails at the n and "go 5\n" at the 5. The casts
	// keep bytes above 127 from reaching tolower as negative values.
	if (tolower((unsigned char) line[0]) != 'g' || tolower((unsigned char) line[1]) != 'o')
		return false;
	const char *p = line + 2;
	if (!*p)
		return false;
	for (; *p; ++p)
		if (!isspace((unsigned char) *p))
			return false;
	return p[-1] == '\n';
}

// Collects lines up to a terminator or the end of input and returns them as one string, or null
// when no batch is left. The string belongs to this function and is freed by the next call, so the
// caller must be done with it by then and must not free it.
char *next_query()
{
	static char *sql = NULL;

	// The last batch may end at the end of input instead of at a terminator; the call after it
	// stops here.
	if (feof(stdin))
		return NULL;

	fprintf(options.verbose, "%s:%d: Query:\n", options.appname, __LINE__);

	free(sql);
	sql = NULL;
	size_t len = 0;

	char line[4096];
	bool at_line_start = true;
	while (fgets(line, sizeof(line), stdin)) {
		const size_t n = strlen(line);
		const bool starts_line = at_line_start;
		// fgets delivers a line longer than the buffer in pieces. A piece without a newline means
		// the next one continues the same line, so a "go" that happens to begin it is text, not a
		// terminator.
		at_line_start = n > 0 && line[n - 1] == '\n';

		if (starts_line && is_terminator(line)) {
			// Two terminators in a row make an empty batch: skip it and read on.
			if (len == 0)
				continue;
			return sql;
		}

		fprintf(options.verbose, "\t%s", line);
		// Room for the text so far, the new piece and a terminating zero. After "select 1\n" len
		// is 9 in 10 bytes; adding "from t\n" asks for 17 and copies over the old zero at offset
		// 9. On the first piece sql is null and realloc acts as malloc.
		char *p = static_cast<char *>(realloc(sql, len + n + 1));
		if (!p) {
			fprintf(stderr, "%s:%d: could not allocate memory\n", options.appname, __LINE__);
			return NULL;
		}
		sql = p;
		memcpy(sql + len, line, n + 1);
		len += n;
	}

	if (ferror(stdin)) {
		fprintf(stderr, "%s:%d: next_query() failed\n", options.appname, __LINE__);
		perror(NULL);
		return NULL;
	}
	// With a terminator as the last line nothing has been collected by now, and null ends the loop
	// in main.
	return len ? sql : NULL;
}

const char *prret(SQLRETURN erc)
{
	switch (erc) {
	case SQL_SUCCESS: return "SQL_SUCCESS";
	case SQL_SUCCESS_WITH_INFO: return "SQL_SUCCESS_WITH_INFO";
	case SQL_STILL_EXECUTING: return "SQL_STILL_EXECUTING";
	case SQL_NO_DATA: return "SQL_NO_DATA";
	case SQL_INVALID_HANDLE: return "SQL_INVALID_HANDLE";
	case SQL_ERROR: return "SQL_ERROR";
	}
	fprintf(stderr, "error:%d: prret cannot interpret SQLRETURN code %d\n", __LINE__, erc);
	return "unknown";
}

// Prints the diagnostic records of a handle and returns the highest native error number among
// them, or 0 if none is above 0. ODBC keeps records only until the next ordinary call on the same
// handle, so this has to come straight after the call being reported.
int print_error_message(SQLSMALLINT hType, SQLHANDLE handle)
{
	SQLINTEGER ndiag = 0;
	SQLRETURN erc;
	// The driver manager cannot count the records of a connection that has
	// no driver loaded (it crashes); there they are read until none is left.
	const bool count_by_reading = hType == SQL_HANDLE_DBC && !connected;
	if (count_by_reading) {
		ndiag = max_unconnected_diag;
	} else {
		erc = SQLGetDiagField(hType, handle, 0, SQL_DIAG_NUMBER, &ndiag, sizeof(ndiag), NULL);
		// The count is only meaningful when the call that fetched it succeeded.
		if (!SQL_SUCCEEDED(erc) || ndiag < 0)
			ndiag = 0;
	}

	int max_native = 0;
	for (SQLINTEGER i = 1; i <= ndiag; ++i) {
		SQLCHAR state[6] = "";
		SQLINTEGER native = 0;
		SQLCHAR text[1024];
		SQLSMALLINT textlen = 0;
		memset(text, 0, sizeof(text));

		erc = SQLGetDiagRec(hType, handle, static_cast<SQLSMALLINT>(i), state, &native, text, sizeof(text), &textlen);
		// When records are read without a count, a failed read simply means the end. When the
		// driver gave a count, a failure is unexpected and is reported below.
		if (erc == SQL_NO_DATA || (count_by_reading && !SQL_SUCCEEDED(erc)))
			break;
		if (!SQL_SUCCEEDED(erc)) {
			fprintf(stderr, "%s: diagnostic record %d could not be read: %s\n", options.appname, (int) i, prret(erc));
			break;
		}
		text[sizeof(text) - 1] = '\0';
		state[sizeof(state) - 1] = '\0';

		if (native == 0)
			printf("\"%s\"\n", (char *) text);
		else
			fprintf(stderr, "%s: error %d: %s: %s\n", options.appname, (int) native, (char *) state, (char *) text);
		if (native > max_native)
			max_native = native;
	}
	return max_native;
}

// Reports a return code with the diagnostics of its handle. After an ordinary error it returns, so
// the caller decides whether to stop; an invalid handle or a code not listed ends the program. For
// a failed allocation the handle to pass is the parent, which holds the records.
SQLRETURN odbc_herror(SQLSMALLINT hType, SQLHANDLE handle, SQLRETURN erc, const char func[], const char msg[])
{
	if (!func || !msg) {
		fprintf(stderr, "%s:%d: odbc_herror needs a function name and a message\n", options.appname, __LINE__);
		exit(1);
	}

	switch (erc) {
	case SQL_SUCCESS:
		return erc;
	case SQL_INVALID_HANDLE:
		fprintf(stderr, "%s: error %d: %s: invalid handle: %s\n", options.appname, erc, func, msg);
		exit(1);
	case SQL_SUCCESS_WITH_INFO:
	case SQL_STILL_EXECUTING:
	case SQL_ERROR:
		fprintf(stderr, "%s: error %d: %s: %s: %s\n", options.appname, erc, func, prret(erc), msg);
		if (handle)
			print_error_message(hType, handle);
		return erc;
	// SQL_NO_DATA and SQL_NEED_DATA end up here too, so a caller for whom they are normal results
	// must deal with them before calling.
	default:
		fprintf(stderr, "%s: error: %d is an unknown return code for %s\n", options.appname, erc, func);
		exit(1);
	}
}

SQLRETURN odbc_perror(SQLHSTMT hStmt, SQLRETURN erc, const char func[], const char msg[])
{
	return odbc_herror(SQL_HANDLE_STMT, hStmt, erc, func, msg);
}

// A type not listed is shown by its number in a static buffer, which the next such call
// overwrites; use the result before calling again.
const char *prtype(SQLSMALLINT type)
{
	static char unknown[64];
	switch (type) {
	case SQL_UNKNOWN_TYPE: return "SQL_UNKNOWN_TYPE";
	case SQL_CHAR: return "SQL_CHAR";
	case SQL_NUMERIC: return "SQL_NUMERIC";
	case SQL_DECIMAL: return "SQL_DECIMAL";
	case SQL_INTEGER: return "SQL_INTEGER";
	case SQL_SMALLINT: return "SQL_SMALLINT";
	case SQL_FLOAT: return "SQL_FLOAT";
	case SQL_REAL: return "SQL_REAL";
	case SQL_DOUBLE: return "SQL_DOUBLE";
	case 9: return "SQL_DATETIME";
	case SQL_INTERVAL: return "SQL_INTERVAL";
	case 11: return "SQL_TIMESTAMP";
	case SQL_VARCHAR: return "SQL_VARCHAR";
	case SQL_TYPE_DATE: return "SQL_TYPE_DATE";
	case SQL_TYPE_TIME: return "SQL_TYPE_TIME";
	case SQL_TYPE_TIMESTAMP: return "SQL_TYPE_TIMESTAMP";
	case SQL_LONGVARCHAR: return "SQL_LONGVARCHAR";
	case SQL_BINARY: return "SQL_BINARY";
	case SQL_VARBINARY: return "SQL_VARBINARY";
	case SQL_LONGVARBINARY: return "SQL_LONGVARBINARY";
	case SQL_BIGINT: return "SQL_BIGINT";
	case SQL_TINYINT: return "SQL_TINYINT";
	case SQL_BIT: return "SQL_BIT";
	case SQL_GUID: return "SQL_GUID";
	}
	snprintf(unknown, sizeof(unknown), "unknown: %d", type);
	return unknown;
}

bool is_character_type(SQLSMALLINT type)
{
	switch (type) {
	case SQL_CHAR:
	case SQL_VARCHAR:
	case SQL_LONGVARCHAR:
	case SQL_WCHAR:
	case SQL_WVARCHAR:
	case SQL_WLONGVARCHAR:
		return true;
	}
	return false;
}

// The one figure used both to allocate a column's buffer and to tell the driver its length. It is
// meaningful only after describe_column has run.
unsigned long bufsize(const METADATA *meta)
{
	return meta->size > meta->width ? meta->size : meta->width;
}

// Prepares the layout of a column that describe_column has filled in. Returns a negative number if
// the format could not be built. The separator pointer is stored, not copied, so it must stay
// valid as long as the column.
int set_format_string(METADATA *meta, const char separator[])
{
	// The separator is literal text inside a printf format.
	std::string sep;
	for (const char *p = separator; *p; ++p) {
		// A percent sign is doubled so that printf prints it: a separator of %| gives the format
		// %s%%|.
		if (*p == '%')
			sep += '%';
		sep += *p;
	}

	char *fmt = NULL;
	int len;
	meta->separator = separator;
	meta->field_width = 0;
	// The contents are compared, not the pointers, so naming two spaces with -t also selects
	// fixed-width output. Any other separator leaves field_width at 0 and values are printed
	// without padding.
	if (strcmp(options.colsep, default_colsep) != 0) {
		len = asprintf(&fmt, "%%s%s", sep.c_str());
	} else {
		unsigned long width = meta->width;
		const size_t namelen = strlen(meta->name);
		if (namelen > width)
			width = namelen;
		// room for the word NULL, whatever width the driver gave
		if (width < null_text_len)
			width = null_text_len;
		// An integer column named "id" with width 11 gets a field of 11; a one-character column
		// named "x" gets 4, the length of NULL. The result is never 0 here, which is how
		// print_field recognises a fixed-width column.
		meta->field_width = width;
		const char *align = is_character_type(meta->type) ? "-" : "";
		len = asprintf(&fmt, "%%%s%lus%s", align, width, sep.c_str());
	}
	if (len < 0)
		return len;
	free(meta->format_string);
	meta->format_string = fmt;
	return len;
}

/*
 * One value in its column. Fixed-width fields are padded by characters in the locale's
 * encoding, not by bytes, so multi-byte text lines up; invalid bytes count as one character
 * each. A value is never cut: the width the driver reports can be short of the value's text
 * (a binary value it gives no size for), and a cut value is a wrong value.
 */
void print_field(FILE *out, const METADATA *meta, const char *value)
{
	// Only this path prints through format_string; the fixed-width path does its own padding from
	// field_width and separator.
	if (!meta->field_width) {
		fprintf(out, meta->format_string, value);
		return;
	}
	mbstate_t state {};
	size_t bytes = 0, chars = 0;
	const size_t len = strlen(value);
	while (bytes < len) {
		size_t n = mbrlen(value + bytes, len - bytes, &state);
		if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
			n = 1;
			// After an error the conversion state is undefined, so it is reset before the next
			// byte is tried.
			state = mbstate_t {};
		}
		bytes += n;
		++chars;
	}
	// In UTF-8 a two-byte é counts as one character, so in a field of 4 it gets 3 blanks; printf's
	// own width would count bytes and add 2. Text longer than the field gets none.
	const int pad = chars < meta->field_width ? static_cast<int>(meta->field_width - chars) : 0;
	if (is_character_type(meta->type))
		fprintf(out, "%s%*s%s", value, pad, "", meta->separator);
	else
		fprintf(out, "%*s%s%s", pad, "", value, meta->separator);
}

// Accepts null arrays and partly filled ones: the arrays are allocated zeroed, so a column not
// reached yet holds null pointers. The separator is left alone because the column does not own it.
void free_metadata(METADATA *meta, DATA *pdata, int ncol)
{
	for (int i = 0; i < ncol; ++i) {
		if (meta) {
			free(meta[i].name);
			free(meta[i].format_string);
		}
		if (pdata)
			free(pdata[i].buffer);
	}
	free(meta);
	free(pdata);
}

unsigned long bounded(SQLULEN v)
{
	return v > max_field ? max_field : static_cast<unsigned long>(v);
}

// Asks the driver about column c, counted from 1, and works out its display width and buffer size.
// The struct must be zeroed on entry. Any failure ends the program.
void describe_column(SQLHSTMT hStmt, SQLUSMALLINT c, METADATA *meta)
{
	SQLCHAR name[512];
	SQLSMALLINT namelen = 0, type = 0, digits = 0, nullable = 0;
	SQLULEN colsize = 0;

	SQLRETURN erc = SQLDescribeCol(hStmt, c, name, sizeof(name), &namelen, &type, &colsize, &digits, &nullable);
	if (erc != SQL_SUCCESS) {
		odbc_perror(hStmt, erc, "SQLDescribeCol", "failed");
		exit(1);
	}
	if (namelen < 0)
		namelen = 0;
	if (namelen > (SQLSMALLINT) sizeof(name) - 1)
		namelen = sizeof(name) - 1;
	meta->name = strndup((char *) name, namelen);
	if (!meta->name) {
		fprintf(stderr, "%s:%d: could not allocate memory\n", options.appname, __LINE__);
		exit(1);
	}

	meta->type = type;
	meta->size = bounded(colsize);
	// Taken before size is turned into a byte count below, since for text the width must remain
	// the number of characters.
	meta->width = meta->size;
	if (digits > 0 && (unsigned long) digits > meta->width)
		meta->width = digits;

	if (is_character_type(type)) {
		meta->nchars = (SQLINTEGER) meta->size;
		// This descriptor belongs to the statement and goes away with it, so it is not freed here.
		SQLHDESC ird = SQL_NULL_HDESC;
		erc = SQLGetStmtAttr(hStmt, SQL_ATTR_IMP_ROW_DESC, &ird, 8, NULL);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hStmt, erc, "SQLGetStmtAttr", "failed");
			exit(1);
		}
		SQLLEN octets = 0;
		SQLINTEGER outlen = 0;
		erc = SQLGetDescField(ird, c, SQL_DESC_OCTET_LENGTH, &octets, 8, &outlen);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hStmt, erc, "SQLGetDescField", "failed");
			exit(1);
		}
		// Some drivers leave the octet length of computed text at 0 (or
		// unknown); the column size in characters then bounds it, at the
		// longest encoding of a character.
		unsigned long bytes = octets > 0 ? bounded(octets) : 4 * meta->size;
		if (bytes == 0 || bytes > max_field)
			bytes = max_field;
		// Leaves room for the text to double in bytes on conversion, plus the terminating zero. A
		// column of 20 characters and 20 octets gets 41 bytes; with the octet length unknown it is
		// taken as 4 * 20 = 80 and gets 161.
		meta->size = 2 * bytes + 1;
	} else {
		// The column size of a number or date counts its digits, not its
		// sign, point or separators: the display size does, and the bind
		// buffer needs one byte more for the terminating zero.
		SQLLEN display = 0;
		erc = SQLColAttribute(hStmt, c, SQL_DESC_DISPLAY_SIZE, NULL, 0, NULL, &display);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hStmt, erc, "SQLColAttribute", "failed");
			exit(1);
		}
		// An integer with column size 10 and display size 11, the sign included, ends with width
		// 11 and size 12.
		if (display > 0) {
			const unsigned long d = bounded(display);
			if (d > meta->width)
				meta->width = d;
			if (meta->width + 1 > meta->size)
				meta->size = meta->width + 1;
		} else {
			// No known bound (a binary of any length): a buffer that
			// holds the largest value the program accepts.
			meta->size = max_field + 1;
		}
	}
}

// Prints every result set of an executed statement, one per turn of the loop: describe and bind
// the columns, print headings, fetch rows, then move on. A statement without columns, such as an
// update, skips the printing but still goes through SQLMoreResults, as more sets may follow.
void print_results(SQLHSTMT hStmt)
{
	for (;;) {
		free_metadata(metadata, data, ncols);
		metadata = NULL;
		data = NULL;
		ncols = 0;

		SQLSMALLINT n = 0;
		SQLRETURN erc = SQLNumResultCols(hStmt, &n);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hStmt, erc, "SQLNumResultCols", "failed");
			exit(1);
		}
		if (n < 0)
			n = 0;
		if (n > 0) {
			metadata = static_cast<METADATA *>(calloc(n, sizeof(METADATA)));
			data = static_cast<DATA *>(calloc(n, sizeof(DATA)));
			if (!metadata || !data) {
				fprintf(stderr, "%s:%d: could not allocate memory\n", options.appname, __LINE__);
				exit(1);
			}
		}
		// Set once both arrays exist, so the count never exceeds what free_metadata can walk.
		ncols = n;

		const char *d = dashes.c_str();
		fprintf(options.verbose, "Metadata\n");
		fprintf(options.verbose, "%-6s  %-30s  %-10s  %-18s  %-6s  %-6s  \n",
			"col", "name", "type value", "type name", "size", "varies");
		fprintf(options.verbose, "%.6s  %.30s  %.10s  %.18s  %.6s  %.6s  \n", d, d, d, d, d, d);

		for (int c = 0; c < n; ++c) {
			METADATA *meta = &metadata[c];
			describe_column(hStmt, static_cast<SQLUSMALLINT>(c + 1), meta);

			fprintf(options.verbose, "%6d  %30s  %10d  %18s  %6lu  %6d  \n",
				c + 1, meta->name, (int) meta->type, prtype(meta->type), meta->size, -1);

			// Needs the name, type and width from describe_column. The last column ends in a
			// newline instead of the separator, which is what ends each output row.
			if (set_format_string(meta, c + 1 == n ? "\n" : options.colsep) < 0) {
				fprintf(stderr, "%s:%d: asprintf(), column %d failed\n", options.appname, __LINE__, c + 1);
				return;
			}

			const unsigned long size = bufsize(meta);
			data[c].buffer = static_cast<char *>(calloc(1, size));
			if (!data[c].buffer) {
				fprintf(stderr, "%s:%d: could not allocate memory\n", options.appname, __LINE__);
				exit(1);
			}
			// From here on each SQLFetch writes into this buffer and length, so neither may move
			// or be freed while rows are being fetched.
			erc = SQLBindCol(hStmt, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, data[c].buffer, size, &data[c].len);
			if (erc != SQL_SUCCESS) {
				odbc_perror(hStmt, erc, "SQLBindCol", "failed");
				exit(1);
			}
		}

		// Headings pass through print_field like the values, so they get the same padding and
		// separators and line up with the columns below them.
		if (!options.fquiet) {
			for (int c = 0; c < n; ++c)
				print_field(options.headers, &metadata[c], metadata[c].name);
			// an underline is as wide as its field, at most the whole dash string
			for (int c = 0; c < n; ++c)
				print_field(options.headers, &metadata[c],
					    metadata[c].field_width ? dashes.substr(0, metadata[c].field_width).c_str() : d);
		}

		if (n > 0) {
			// SQL_SUCCESS_WITH_INFO still delivers a row, so its messages are printed and the row
			// is output as usual.
			while ((erc = SQLFetch(hStmt)) != SQL_NO_DATA) {
				if (erc == SQL_SUCCESS_WITH_INFO) {
					print_error_message(SQL_HANDLE_STMT, hStmt);
				} else if (erc != SQL_SUCCESS) {
					odbc_perror(hStmt, erc, "SQLFetch", "failed");
					exit(1);
				}
				for (int c = 0; c < n; ++c)
					print_field(stdout, &metadata[c], data[c].len == SQL_NULL_DATA ? "NULL" : data[c].buffer);
			}
			print_error_message(SQL_HANDLE_STMT, hStmt);
		}

		erc = SQLMoreResults(hStmt);
		fprintf(options.verbose, "SQLMoreResults returned %s\n", prret(erc));
		// The two success codes mean another result set is ready and restart the loop, which frees
		// the current columns first. SQL_NO_DATA is the normal way out.
		switch (erc) {
		case SQL_SUCCESS:
			continue;
		case SQL_SUCCESS_WITH_INFO:
			print_error_message(SQL_HANDLE_STMT, hStmt);
			continue;
		case SQL_NO_DATA:
			print_error_message(SQL_HANDLE_STMT, hStmt);
			return;
		default:
			odbc_perror(hStmt, erc, "SQLMoreResults", "failed");
			exit(1);
		}
	}
}

// Redirects a standard stream to a file while keeping the same stream object, so the rest of the
// program goes on using stdin, stdout and stderr by name.
FILE *reopen(const char *name, const char *mode, FILE *stream)
{
	FILE *f = freopen(name, mode, stream);
	if (!f) {
		fprintf(stderr, "%s: unable to open %s: %s\n", options.appname, name, strerror(errno));
		exit(1);
	}
	return f;
}

// Overwrites a string with zeros; null is accepted. The volatile pointer keeps the compiler from
// dropping the writes as useless because nothing reads the memory afterwards.
void wipe(char *secret)
{
	if (secret) {
		volatile char *p = secret;
		while (*p)
			*p++ = '\0';
	}
}

// Runs the batches in the database the user named, or not at all: some drivers
// accept the catalog attribute and quietly stay where they are, so the
// catalog is read back.
void use_database(const char *database)
{
	SQLRETURN erc = SQLSetConnectAttr(hdbc, SQL_ATTR_CURRENT_CATALOG, (SQLPOINTER) database, SQL_NTS);
	if (erc == SQL_SUCCESS_WITH_INFO) {
		print_error_message(SQL_HANDLE_DBC, hdbc);
	} else if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_DBC, hdbc, erc, "SQLSetConnectAttr", "cannot use the database");
		exit(1);
	}

	SQLCHAR current[512];
	SQLINTEGER len = 0;
	memset(current, 0, sizeof(current));
	erc = SQLGetConnectAttr(hdbc, SQL_ATTR_CURRENT_CATALOG, current, sizeof(current), &len);
	if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_DBC, hdbc, erc, "SQLGetConnectAttr", "cannot read the current database");
		exit(1);
	}
	current[sizeof(current) - 1] = '\0';
	// Compared byte for byte, so a driver that reports the name in different letter case is
	// treated as having stayed in another database.
	if (strcmp((char *) current, database) != 0) {
		fprintf(stderr, "%s: cannot use database %s: the data source stays in %s\n",
			options.appname, database, (char *) current);
		exit(1);
	}
	fprintf(options.verbose, "%s:%d: using database %s\n", options.appname, __LINE__, database);
}

} // namespace

int main(int argc, char *argv[])
{
	// print_field counts characters with mbrlen, which follows the locale; without this call the
	// "C" locale would apply.
	setlocale(LC_ALL, "");

	memset(&options, 0, sizeof(options));
	// Set before the options are parsed, because -h replaces it.
	options.headers = stderr;

	LOGINREC *login = get_login(argc, argv, &options);

	// Reopened in this order so that an unreadable input file is reported on
	// the standard error the caller gave, not on a file named by -e.
	if (options.input_filename)
		reopen(options.input_filename, "r", stdin);
	if (options.output_filename)
		reopen(options.output_filename, "w", stdout);
	if (options.error_filename)
		reopen(options.error_filename, "w", stderr);

	// Comes after the streams are reopened, so verbose output and the message below follow a
	// redirected standard error.
	if (options.fverbose) {
		options.verbose = stderr;
	} else {
		options.verbose = fopen("/dev/null", "w");
		if (!options.verbose) {
			fprintf(stderr, "%s:%d unable to open %s for verbose operation: %s\n",
				options.appname, __LINE__, "/dev/null", strerror(errno));
			exit(1);
		}
	}

	fprintf(options.verbose, "%s:%d: Verbose operation enabled\n", options.appname, __LINE__);

	SQLRETURN erc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
	if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_ENV, NULL, erc, "SQLAllocHandle", "failed to allocate an environment");
		exit(1);
	}

	// ODBC requires the version to be set on the environment before a connection is allocated from
	// it.
	erc = SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER) options.odbc_version, SQL_IS_INTEGER);
	if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_ENV, henv, erc, "SQLSetEnvAttr", "failed to set SQL_OV_ODBC3");
		exit(1);
	}

	erc = SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
	if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_ENV, henv, erc, "SQLAllocHandle", "failed to allocate a connection");
		exit(1);
	}

	// A name or password that was not given goes as a null pointer with length 0, since SQL_NTS
	// announces a zero-terminated string.
	erc = SQLConnect(hdbc, (SQLCHAR *) options.servername, SQL_NTS,
			 (SQLCHAR *) login->username, login->username ? SQL_NTS : 0,
			 (SQLCHAR *) login->password, login->password ? SQL_NTS : 0);
	// Done before the result is examined, so the copy is cleared on the failure path too.
	wipe(login->password);
	// Must precede the calls below, as print_error_message uses it to choose how to read the
	// records of this handle.
	connected = SQL_SUCCEEDED(erc);
	if (erc == SQL_SUCCESS_WITH_INFO) {
		print_error_message(SQL_HANDLE_DBC, hdbc);
	} else if (erc != SQL_SUCCESS) {
		odbc_herror(SQL_HANDLE_DBC, hdbc, erc, "SQLConnect", "failed");
		exit(1);
	}

	if (options.database)
		use_database(options.database);

	char *sql;
	// Every batch gets a statement handle of its own, so column bindings do not carry over to the
	// next. A failed ODBC call ends the program with status 1 and later batches do not run.
	while ((sql = next_query()) != NULL) {
		SQLHSTMT hstmt = SQL_NULL_HSTMT;
		erc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt);
		if (erc != SQL_SUCCESS) {
			odbc_herror(SQL_HANDLE_DBC, hdbc, erc, "SQLAllocHandle", "failed to allocate a statement handle");
			exit(1);
		}

		erc = SQLPrepare(hstmt, (SQLCHAR *) sql, SQL_NTS);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hstmt, erc, "SQLPrepare", "failed");
			exit(1);
		}

		erc = SQLExecute(hstmt);
		switch (erc) {
		case SQL_SUCCESS:
			print_results(hstmt);
			break;
		// Messages come out before the results. A native code above 0 adds a note that the run
		// goes on, but the result sets are printed either way.
		case SQL_SUCCESS_WITH_INFO:
			if (print_error_message(SQL_HANDLE_STMT, hstmt) != 0)
				fprintf(stderr, "SQLExecute: continuing...\n");
			print_results(hstmt);
			break;
		case SQL_NO_DATA:
			// A searched update or delete that touched no row.
			print_error_message(SQL_HANDLE_STMT, hstmt);
			print_results(hstmt);
			break;
		case SQL_NEED_DATA:
			break;
		default:
			odbc_perror(hstmt, erc, "SQLExecute", "failed");
			exit(1);
		}

		erc = SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
		if (erc != SQL_SUCCESS) {
			odbc_perror(hstmt, erc, "SQLFreeHandle", "failed");
			exit(1);
		}
	}

	// The arrays of the last result set are still allocated here. Their statement has been freed,
	// so no binding refers to the buffers any more.
	free_metadata(metadata, data, ncols);
	metadata = NULL;
	data = NULL;
	ncols = 0;

	// Inside out: a connection must be closed before its handle is freed, and the environment can
	// go only after its connections.
	SQLDisconnect(hdbc);
	SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
	SQLFreeHandle(SQL_HANDLE_ENV, henv);

	free(login->username);
	free(login->password);
	free(login);
	return 0;
}
