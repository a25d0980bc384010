// qbatch: runs SQL batches from standard input through DB-Library and prints each result
// set as text. Data rows go to standard output; headings, counts, statuses, output
// parameters and diagnostics to standard error, so that the data can sit in a pipeline.

#include <sybfront.h>
#include <sybdb.h>

#include <bsd/readpassphrase.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Starts zeroed in main, so a null pointer or 0 means the option was not given. get_login fills
// it, except `verbose`, which main opens later; the strings it stores are heap copies that last
// for the whole run.
typedef struct _options {
	int fverbose;
	int fquiet;
	// Standard error unless -h moves the headings to standard output among the rows.
	FILE *headers;
	// Null until main opens it after get_login, then standard error or /dev/null, so the printing
	// code writes to it without testing whether -v was given.
	FILE *verbose;
	char *servername;
	char *database;
	char *appname;
	// Empty means no -H was given, and get_login then asks the system for the name.
	char hostname[128];
	// Picks the layout as well as the text between columns: padded columns when it equals
	// default_colsep, bare values otherwise.
	const char *colsep;
	char *input_filename;
	char *output_filename;
	char *error_filename;
} OPTIONS;

// One column of a result set or of a compute row. `name` and `format_string` are heap memory that
// free_metadata releases; `source` is borrowed, from the library or an empty literal, and must not
// be freed.
typedef struct _metadata {
	char *name;
	// A printf format holding the separator and, for a bounded column, one %s for the value.
	// set_format_string builds it and print_formatted uses it.
	char *format_string;
	const char *source;
	int type;
	int size;
	// Characters the value is given on the line, or `unbounded` when it is written straight from
	// the library's row.
	int width;
} METADATA;

// Where DB-Library puts the value of a bound column. `status` is set through dbnullbind and is -1
// when the value is NULL; an unbounded column leaves `buffer` null.
typedef struct _data {
	char *buffer;
	int status;
} DATA;

// The columns of one compute clause. `meta` and `data` run in parallel with `numalts` entries
// each, and both stay null when that count is 0.
typedef struct _metacomp {
	int numalts;
	METADATA *meta;
	DATA *data;
} METACOMP;

OPTIONS options;

// one login record and one connection for the life of the process, never released
LOGINREC *the_login = nullptr;
DBPROCESS *the_dbproc = nullptr;

// Compared by content, not by address, so -t with two spaces also gives the padded layout.
const char default_colsep[] = "  ";

// the sentinel width of a column whose values are written as they come
constexpr int unbounded = INT_MAX;

// the width a bounded column needs at least: a NULL prints as these four letters
constexpr int null_text_len = 4;

// set when reading the input failed: the run then ends with status 1
bool input_failed = false;

// Rows wait in standard output's buffer. Whatever goes to standard error first lets them out,
// so that one file or pipe holding both streams reads in the order things happened.
FILE *in_order(FILE *stream)
{
	// Rows bound for standard output and verbose text bound for /dev/null pass through without a
	// flush, which keeps large results buffered.
	if (stream == stderr)
		fflush(stdout);
	return stream;
}

void usage(const char *invoked_as)
{
	fprintf(in_order(stderr),
		"usage:  %s \n"
		"        [-U username] [-P password]\n"
		"        [-S servername] [-D database]\n"
		"        [-i input filename] [-o output filename] [-e error filename]\n",
		invoked_as);
}

// The name may still be unset here, because the first string copied is the program name itself;
// hence the fallback in the message.
char *xstrdup(const char *s)
{
	char *copy = strdup(s);
	if (!copy) {
		fprintf(in_order(stderr), "%s: out of memory\n", options.appname ? options.appname : "qbatch");
		exit(1);
	}
	return copy;
}

// A statement without columns asks for zero entries, and calloc may answer that with null; raising
// the count to 1 leaves null to mean out of memory. The zeroed memory matters too: free_metadata
// can then release arrays that were only partly filled.
void *xcalloc(size_t n, size_t size)
{
	void *p = calloc(n ? n : 1, size ? size : 1);
	if (!p) {
		fprintf(in_order(stderr), "%s: out of memory\n", options.appname);
		exit(1);
	}
	return p;
}

// Works in place, which is possible because a replacement is one character shorter than its
// escape: the four characters a\tb become three, with a real tab in the middle.
void unescape(char *arg)
{
	char *p = arg;
	while ((p = strchr(p, '\\')) != nullptr) {
		char next = p[1];
		char replacement;
		switch (next) {
		case 'n':
			replacement = '\n';
			break;
		case 't':
			replacement = '\t';
			break;
		case 'r':
			replacement = '\r';
			break;
		case '\\':
			replacement = '\\';
			break;
		case '0':
			// Everything from the backslash on is dropped, so a\0b leaves just a, and the program
			// carries on with that.
			fprintf(in_order(stderr), "qbatch, line %d: NULL terminators ('\\0') not yet supported.\n", __LINE__);
			*p = '\0';
			return;
		default:
			// an escape we do not know stays as written, both characters
			if (next == '\0')
				return;
			p += 2;
			continue;
		}
		*p = replacement;
		// Closes the gap left by the escape's second character; the extra 1 moves the terminator
		// along with the tail.
		memmove(p + 1, p + 2, strlen(p + 2) + 1);
		// Steps past the replacement so that it is not read again: of \\n, the first two
		// characters become one backslash and the n stays a plain n.
		++p;
	}
}

// Builds the login record from the environment and the arguments, and leaves the rest in `popts`.
// It ends the program on a bad option, a missing server name or a password that cannot be read, so
// the caller gets a usable pointer whenever it returns.
LOGINREC *get_login(int argc, char *argv[], OPTIONS *popts)
{
	const char *slash = strrchr(argv[0], '/');
	// Set before anything else because the messages below and in the handlers print it.
	popts->appname = xstrdup(slash ? slash + 1 : argv[0]);
	popts->colsep = default_colsep;

	LOGINREC *login = dblogin();
	if (!login) {
		fprintf(in_order(stderr), "%s: unable to allocate login structure\n", popts->appname);
		exit(1);
	}
	dbsetlname(login, popts->appname, DBSETAPP);

	// Read before the options so that -S replaces it.
	if (const char *dsquery = getenv("DSQUERY"))
		popts->servername = xstrdup(dsquery);

	char *username = nullptr;
	char *password = nullptr;
	// Silences getopt's own message; an unknown option gets the usage text instead.
	opterr = 0;
	int ch;
	while ((ch = getopt(argc, argv, "U:P:S:d:D:i:o:e:t:H:hqv")) != -1) {
		switch (ch) {
		case 'U':
			free(username);
			username = xstrdup(optarg);
			break;
		case 'P':
			// A repeated -P wipes the earlier copy before its memory goes back to the heap.
			if (password) {
				explicit_bzero(password, strlen(password));
				free(password);
			}
			password = xstrdup(optarg);
			// the text in the argument vector is what ps shows
			memset(optarg, 0, strlen(optarg));
			break;
		case 'S':
			free(popts->servername);
			popts->servername = xstrdup(optarg);
			break;
		case 'd':
		case 'D':
			free(popts->database);
			popts->database = xstrdup(optarg);
			break;
		case 'i':
			free(popts->input_filename);
			popts->input_filename = xstrdup(optarg);
			break;
		case 'o':
			free(popts->output_filename);
			popts->output_filename = xstrdup(optarg);
			break;
		case 'e':
			free(popts->error_filename);
			popts->error_filename = xstrdup(optarg);
			break;
		case 't':
			// Rewrites the argument itself, which never grows, and then copies the result; \t on
			// the command line thus becomes a single tab.
			unescape(optarg);
			popts->colsep = xstrdup(optarg);
			break;
		case 'H':
			// a longer name is cut to what the record holds
			snprintf(popts->hostname, sizeof(popts->hostname), "%s", optarg);
			break;
		case 'h':
			popts->headers = stdout;
			break;
		case 'q':
			popts->fquiet = 1;
			break;
		case 'v':
			popts->fverbose = 1;
			break;
		default:
			usage(argv[0]);
			exit(1);
		}
	}

	if (username)
		dbsetlname(login, username, DBSETUSER);

	// When the system call fails the name stays empty, and the record is then left without a host
	// name rather than the run being stopped.
	if (popts->hostname[0] == '\0') {
		if (gethostname(popts->hostname, sizeof(popts->hostname)) != 0) {
			fflush(stdout);
			perror("unable to get hostname");
			popts->hostname[0] = '\0';
		}
		// gethostname need not write a terminator when it cuts a long name.
		popts->hostname[sizeof(popts->hostname) - 1] = '\0';
	}
	if (popts->hostname[0])
		dbsetlname(login, popts->hostname, DBSETHOST);

	// With neither -U nor -P nothing is asked and the record keeps its defaults. The wiping uses
	// explicit_bzero because a compiler may drop a plain memset on memory that is about to be
	// freed.
	if (password) {
		dbsetlname(login, password, DBSETPWD);
		explicit_bzero(password, strlen(password));
		free(password);
	} else if (username) {
		// From the terminal only: without one, the first line of a piped script would be
		// taken for the password and sent to the server.
		char answer[128];
		if (!readpassphrase("Password: ", answer, sizeof(answer), RPP_REQUIRE_TTY)) {
			// Kept at once, since the calls that follow may change errno before the message is
			// chosen.
			int err = errno;
			explicit_bzero(answer, sizeof(answer));
			if (err == ENOTTY)
				fprintf(in_order(stderr), "%s: no terminal to read the password from; give it with -P\n",
					popts->appname);
			else
				fprintf(in_order(stderr), "%s: cannot read the password: %s\n", popts->appname, strerror(err));
			exit(1);
		}
		dbsetlname(login, answer, DBSETPWD);
		explicit_bzero(answer, sizeof(answer));
	}
	free(username);

	if (!popts->servername) {
		usage(argv[0]);
		exit(1);
	}
	return login;
}

// "go" in any case, then white space only, up to the newline that ends the line.
bool is_terminator(const char *line)
{
	// The shortest line that passes is "go" plus its newline, three characters. "GO \t\r\n" passes
	// as well, while "go 5\n" fails at the 5 and is sent as SQL text.
	size_t len = strlen(line);
	if (len < 3 || tolower(static_cast<unsigned char>(line[0])) != 'g' ||
	    tolower(static_cast<unsigned char>(line[1])) != 'o' || line[len - 1] != '\n')
		return false;
	for (size_t i = 2; i < len; ++i)
		if (!isspace(static_cast<unsigned char>(line[i])))
			return false;
	return true;
}

// Collects the next batch in the command buffer of `dbproc`. Returns 1 when a go line ended it, 0
// when the input ended with text still waiting, and -1 when there is nothing to run or reading
// failed; only the last also sets input_failed, which tells a failure from a normal end.
int next_query(DBPROCESS *dbproc)
{
	if (feof(stdin))
		return -1;
	fprintf(in_order(options.verbose), "%s:%d: Query:\n", options.appname, __LINE__);
	// dbcmd appends, so without this the previous batch would be sent again in front of the new
	// one.
	dbfreebuf(dbproc);

	// A line longer than 4095 characters arrives in several pieces. dbcmd adds each as it stands,
	// so they join up again in the command buffer.
	char line[4096];
	while (fgets(line, sizeof(line), stdin)) {
		if (is_terminator(line))
			return 1;
		fprintf(in_order(options.verbose), "\t%s", line);
		if (dbcmd(dbproc, line) == FAIL) {
			fprintf(in_order(stderr), "%s:%d: dbcmd() failed\n", options.appname, __LINE__);
			input_failed = true;
			return -1;
		}
	}
	// fgets returns null both at the end of the input and on an error. After an error the text
	// collected so far is not run, as the batch may be incomplete.
	if (ferror(stdin)) {
		fprintf(in_order(stderr), "%s:%d: next_query() failed\n", options.appname, __LINE__);
		perror(nullptr);
		input_failed = true;
		return -1;
	}
	// The last batch needs no go line. The next call then stops at the feof test above.
	return dbstrlen(dbproc) > 0 ? 0 : -1;
}

// INT_CANCEL makes the DB-Library call that failed return FAIL, so the error is printed here and
// the caller's own FAIL test decides what happens next.
int err_handler(DBPROCESS *, int severity, int dberr, int, char *dberrstr, char *)
{
	if (dberr) {
		fprintf(in_order(stderr), "%s: Msg %d, Level %d\n", options.appname, dberr, severity);
		fprintf(in_order(stderr), "%s\n\n", dberrstr);
	} else {
		fprintf(in_order(stderr), "%s: DB-LIBRARY error:\n\t", options.appname);
		fprintf(in_order(stderr), "%s\n", dberrstr);
	}
	return INT_CANCEL;
}

// Called by DB-Library while it reads the server's answer, so it can run in the middle of any call
// that talks to the server.
int msg_handler(DBPROCESS *, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		char *procname, int line)
{
	// The routine notices of a changed database or language, which would otherwise appear at every
	// login.
	if (msgno == 5701 || msgno == 5703)
		return 0;
	// A message without a positive number prints as its text alone, with no heading.
	if (msgno > 0) {
		fprintf(in_order(stderr), "Msg %ld, Level %d, State %d\n", static_cast<long>(msgno), severity, msgstate);
		if (srvname && *srvname)
			fprintf(in_order(stderr), "Server '%s', ", srvname);
		if (procname && *procname)
			fprintf(in_order(stderr), "Procedure '%s', ", procname);
		if (line > 0)
			fprintf(in_order(stderr), "Line %d", line);
		fprintf(in_order(stderr), "\n\t");
	}
	fprintf(in_order(stderr), "%s\n", msgtext);
	// Severities up to 10 are informational. Anything above ends the whole run from inside the
	// callback, with the severity as exit status: a message of severity 16 gives status 16, and
	// the remaining batches are not read.
	if (severity > 10) {
		fprintf(in_order(stderr), "%s: error: severity %d > 10, exiting\n", options.appname, severity);
		exit(severity);
	}
	return 0;
}

/* ---------------------------------------------------------------- result printing */

METADATA *metadata = nullptr;
// Runs parallel to `metadata`: entry c of both describes column c + 1 of the current result set.
// DB-Library holds addresses inside this array and its buffers while rows are read, so it must not
// move or be freed until the set is done.
DATA *data = nullptr;
// The length of both arrays above, kept because the next result set may have a different number of
// columns.
int ncols_allocated = 0;
// Indexed by computeid - 1, since the library numbers compute clauses from 1.
METACOMP **metacompute = nullptr;
int ncompute_allocated = 0;

// Accepts arrays that an early return left half filled: entries not reached are still null, and
// free ignores null.
void free_metadata(METADATA *meta, DATA *dat, int n)
{
	for (int i = 0; i < n; ++i) {
		if (meta) {
			free(meta[i].name);
			free(meta[i].format_string);
		}
		if (dat)
			free(dat[i].buffer);
	}
	free(meta);
	free(dat);
}

// Resets the pointers and counts as it goes, so a second call does nothing. print_results calls it
// after dbresults has moved to a new set, when the old bindings are no longer written to.
void free_allocations()
{
	free_metadata(metadata, data, ncols_allocated);
	metadata = nullptr;
	data = nullptr;
	ncols_allocated = 0;
	for (int i = 0; i < ncompute_allocated; ++i) {
		if (metacompute[i]) {
			free_metadata(metacompute[i]->meta, metacompute[i]->data, metacompute[i]->numalts);
			free(metacompute[i]);
		}
	}
	free(metacompute);
	metacompute = nullptr;
	ncompute_allocated = 0;
}

constexpr int max_precision = 38;

// A decimal's text: sign, the whole digits (at least the 0 before the point), point and scale.
int get_printable_numeric_size(int precision, int scale)
{
	// Figures out of range fall back to 38 and 38, which give 41 characters, the widest text that
	// any valid pair can need.
	if (precision < 1 || precision > max_precision || scale < 0 || scale > precision)
		precision = scale = max_precision;
	// decimal(10,2) gives 1 + 8 + 1 + 2 = 12, as in -12345678.90; decimal(5,5) has no whole digits
	// but still prints one 0, so 1 + 1 + 1 + 5 = 8, as in -0.12345.
	const int whole = precision - scale > 0 ? precision - scale : 1;
	return 1 + whole + (scale > 0 ? 1 + scale : 0);
}

// The display width of a type in characters, before the heading's length is considered. `size`
// matters only for the types whose length varies; a type not listed ends the program.
int get_printable_size(int type, int size)
{
	switch (type) {
	case SYBIMAGE:
	case SYBTEXT:
	case SYBVARBINARY:
	case SYBBINARY:
	case SYBNTEXT:
		return unbounded;
	// The nullable integer type, whose byte length tells which integer it is: 2 bytes need 6
	// characters for -32768, and 4 bytes need 11 for -2147483648.
	case SYBINTN:
		switch (size) {
		case 1: return 3;
		case 2: return 6;
		case 4: return 11;
		case 8: return 21;
		default: return 3;
		}
	case SYBVARCHAR:
	case SYBCHAR:
		return size;
	case SYBNVARCHAR:
		// The length counts two bytes a character, so 40 bytes give a width of 20.
		return size / 2;
	case SYBINT1:
		return 3;
	case SYBBIT:
	case SYBBITN:
		return 1;
	case SYBINT2:
		return 6;
	// Numbers get room for their longest text, so that no value is ever cut: a sign, every
	// digit, the point and an exponent where the text has one.
	case SYBINT4:
		return 11;
	case SYBREAL:
		return 13;	// -1.234567e-38
	case SYBFLT8:
		return 23;	// -1.234567890123457e-308
	case SYBDATETIME4:
	case SYBDATETIME:
	case SYBDATETIMN:
		return 26;
	case SYBMONEY:
		return 19;	// -922337203685477.58
	case SYBMONEY4:
		return 12;
	case SYBDECIMAL:
	case SYBNUMERIC:
		// The widest case, 41, because precision and scale are not known here; print_results
		// narrows it when the library can supply them.
		return get_printable_numeric_size(max_precision, max_precision);
	case SYBINT8:
		return 21;
	default:
		fprintf(in_order(stderr), "type %d not supported, sorry\n", type);
		exit(1);
	}
}

// The separator as printf text: every character of it prints as it stands.
std::string literal(const char *separator)
{
	std::string out;
	for (const char *p = separator; *p; ++p) {
		// The separator becomes part of a printf format, where a lone percent sign would start a
		// conversion with no argument behind it. 50% is stored as 50%%.
		if (*p == '%')
			out += '%';
		out += *p;
	}
	return out;
}

// With the default separator an int of width 11 gets "%11s  " and a varchar of width 20 gets
// "%-20s  ", so numbers align right and text left. With a comma both get "%s,". A negative result
// means no memory, and the old format is gone by then.
int set_format_string(METADATA *meta, const char *separator)
{
	std::string sep = literal(separator);
	int rc;
	free(meta->format_string);
	meta->format_string = nullptr;
	if (meta->width == unbounded) {
		// the value itself is written separately
		rc = asprintf(&meta->format_string, "%s", sep.c_str());
	} else if (strcmp(options.colsep, default_colsep) != 0) {
		rc = asprintf(&meta->format_string, "%%s%s", sep.c_str());
	} else {
		// Padded, never cut: a value whose text outgrows the width still prints whole.
		bool left = meta->type == SYBCHAR || meta->type == SYBVARCHAR;
		rc = asprintf(&meta->format_string, "%%%s%ds%s", left ? "-" : "", meta->width, sep.c_str());
	}
	// asprintf leaves the pointer undefined when it fails, and free_metadata will free it later.
	if (rc < 0)
		meta->format_string = nullptr;
	return rc;
}

// Bytes of a bind buffer: the display width, or the longest text of a number or date.
int bind_buffer_size(const METADATA *meta)
{
	constexpr int longest_value_text = 80;
	bool text = meta->type == SYBCHAR || meta->type == SYBVARCHAR;
	// A varchar of width 20 gets 21 bytes; an int of width 11 gets 81; a number under a heading of
	// 100 characters gets 101.
	int room = text || meta->width > longest_value_text ? meta->width : longest_value_text;
	return room + 1;
}

// A column's underline: as wide as its field under the default separator, else all the dashes.
std::string underline(const METADATA *meta, const std::string &dashes)
{
	// substr stops at the end of the string, so a column wider than the dashes gets as many as
	// there are, and its format pads the rest.
	if (strcmp(options.colsep, default_colsep) == 0 && meta->width != unbounded)
		return dashes.substr(0, static_cast<size_t>(meta->width));
	return dashes;
}

// A compute column's heading: its name left-aligned, padded only under the default separator.
void print_compute_heading(const METADATA *meta, const char *separator)
{
	if (strcmp(options.colsep, default_colsep) == 0 && meta->width != unbounded)
		fprintf(in_order(options.headers), "%-*.*s", meta->width, meta->width, meta->name);
	else
		fputs(meta->name, in_order(options.headers));
	// The heading just written has already let any waiting rows out, so the separator needs no
	// in_order.
	fputs(separator, options.headers);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format is made at run time, so the compiler cannot check it; it must come from
// set_format_string. For an unbounded column the format has no conversion and `value` goes unused.
void print_formatted(FILE *stream, const METADATA *meta, const char *value)
{
	fprintf(in_order(stream), meta->format_string, value);
}
#pragma GCC diagnostic pop

bool is_binary(int type)
{
	return type == SYBIMAGE || type == SYBVARBINARY || type == SYBBINARY;
}

// An unbounded value to standard output: text as it is, binary data as hexadecimal digits
// (raw bytes would be no text at all).
bool write_value(int type, const BYTE *value, DBINT len)
{
	const size_t n = static_cast<size_t>(len);
	if (!is_binary(type))
		return fwrite(value, 1, n, stdout) == n;
	static constexpr char digits[] = "0123456789abcdef";
	char hex[4096];
	size_t used = 0;
	for (size_t i = 0; i < n; ++i) {
		hex[used++] = digits[value[i] >> 4];
		hex[used++] = digits[value[i] & 0x0f];
		// Two digits are added per byte and the buffer length is even, so it fills exactly after
		// 2048 bytes; the second test writes out what remains after the last byte.
		if (used == sizeof(hex) || i + 1 == n) {
			if (fwrite(hex, 1, used, stdout) != used)
				return false;
			used = 0;
		}
	}
	return true;
}

// Handles every result set of the batch just sent: it frees the previous set's memory, describes
// and binds the columns, prints headings and rows, then the status, count and output parameters.
// Column descriptions must come before the compute clauses, which borrow their names. A failed
// bind or format returns at once and leaves the arrays for the next free_allocations.
void print_results(DBPROCESS *dbproc)
{
	static const std::string dashes(256, '-');
	const int bindtype = strcmp(options.colsep, default_colsep) == 0 ? CHARBIND : STRINGBIND;

	fprintf(in_order(options.verbose), "%s:%d: calling dbresults: OK\n", options.appname, __LINE__);
	for (int result_set = 1;; ++result_set) {
		// Called until it reports NO_MORE_RESULTS, because the connection takes no new batch while
		// results are still pending.
		RETCODE erc = dbresults(dbproc);
		if (erc == NO_MORE_RESULTS) {
			fprintf(in_order(options.verbose), "%s:%d: dbresults() returned NO_MORE_RESULTS (%d):\n", options.appname,
				__LINE__, erc);
			return;
		}
		if (erc == FAIL) {
			fprintf(in_order(stderr), "%s:%d: dbresults(), result set %d failed\n", options.appname, __LINE__, result_set);
			return;
		}

		fprintf(in_order(options.verbose), "Result set %d\n", result_set);
		fprintf(in_order(options.verbose), "Freeing prior allocations\n");
		free_allocations();
		fprintf(in_order(options.verbose), "Allocating buffers\n");

		// Zero for statements that return no rows, such as an insert; the column loops then do
		// nothing and the count below is still printed.
		const int ncols = dbnumcols(dbproc);
		metadata = static_cast<METADATA *>(xcalloc(static_cast<size_t>(ncols), sizeof(METADATA)));
		data = static_cast<DATA *>(xcalloc(static_cast<size_t>(ncols), sizeof(DATA)));
		ncols_allocated = ncols;

		fprintf(in_order(options.verbose), "Allocating compute buffers\n");
		const int ncomputeids = dbnumcompute(dbproc);
		if (ncomputeids > 0) {
			metacompute = static_cast<METACOMP **>(xcalloc(static_cast<size_t>(ncomputeids), sizeof(METACOMP *)));
			ncompute_allocated = ncomputeids;
		}
		for (int i = 0; i < ncomputeids; ++i) {
			METACOMP *mc = static_cast<METACOMP *>(xcalloc(1, sizeof(METACOMP)));
			metacompute[i] = mc;
			mc->numalts = dbnumalts(dbproc, i + 1);
			// A negative count would turn into an enormous size in the allocations below.
			if (mc->numalts < 0)
				mc->numalts = 0;
			fprintf(in_order(options.verbose), "%d columns found in computeid %d\n", mc->numalts, i + 1);
			if (mc->numalts > 0) {
				fprintf(in_order(options.verbose), "allocating column %d\n", i + 1);
				mc->meta = static_cast<METADATA *>(xcalloc(static_cast<size_t>(mc->numalts), sizeof(METADATA)));
				mc->data = static_cast<DATA *>(xcalloc(static_cast<size_t>(mc->numalts), sizeof(DATA)));
			}
		}

		fprintf(in_order(options.verbose), "Metadata\n");
		fprintf(in_order(options.verbose), "%-6s  %-30s  %-30s  %-15s  %-6s  %-6s  \n", "col", "name", "source", "type", "size",
			"varies");
		fprintf(in_order(options.verbose), "%.6s  %.30s  %.30s  %.15s  %.6s  %.6s  \n", dashes.c_str(), dashes.c_str(),
			dashes.c_str(), dashes.c_str(), dashes.c_str(), dashes.c_str());

		for (int c = 0; c < ncols; ++c) {
			METADATA *meta = &metadata[c];
			const char *name = dbcolname(dbproc, c + 1);
			meta->name = xstrdup(name ? name : "");
			const char *source = dbcolsource(dbproc, c + 1);
			meta->source = source ? source : "";
			meta->type = dbcoltype(dbproc, c + 1);
			meta->size = dbcollen(dbproc, c + 1);
			if (meta->size == -1) {
				fprintf(in_order(stderr), "%s:%d: dbcollen(), column %d: internal error\n", options.appname, __LINE__, c + 1);
				exit(1);
			}
			fprintf(in_order(options.verbose), "%6d  %30s  %30s  %15s  %6d  %6d  \n", c + 1, meta->name, meta->source,
				dbprtype(meta->type), meta->size, dbvarylen(dbproc, c + 1));

			// The width is raised in steps: a bit column named on starts at 1, becomes 2 for its
			// name and 4 for NULL. An unbounded width is already the largest int and passes
			// through unchanged.
			meta->width = get_printable_size(meta->type, meta->size);
			if (meta->type == SYBDECIMAL || meta->type == SYBNUMERIC) {
				DBCOL info;
				memset(&info, 0, sizeof(info));
				// The call uses this field to recognise the structure, so it must be set first.
				info.SizeOfStruct = sizeof(info);
				if (dbtablecolinfo(dbproc, c + 1, &info) == SUCCEED)
					meta->width = get_printable_numeric_size(info.Precision, info.Scale);
			}
			const int namelen = static_cast<int>(strlen(meta->name));
			if (meta->width < namelen)
				meta->width = namelen;
			if (meta->width < null_text_len)
				meta->width = null_text_len;

			// The last column's separator is the newline, so printing the columns in turn ends the
			// line without a separate step.
			if (set_format_string(meta, c + 1 < ncols ? options.colsep : "\n") < 0) {
				fprintf(in_order(stderr), "%s:%d: asprintf(), column %d failed\n", options.appname, __LINE__, c + 1);
				return;
			}
			// Not bound at all: the row loop fetches the value with dbdata and dbdatlen, whatever
			// its length.
			if (meta->width == unbounded)
				continue;

			// The text of a number or date can be longer than its display width (a float's
			// digits, a wide decimal): the buffer has room for it, and its length goes with
			// it so that DB-Library cuts anything longer instead of writing past the end.
			const int buflen = bind_buffer_size(meta);
			data[c].buffer = static_cast<char *>(xcalloc(1, static_cast<size_t>(buflen)));
			if (dbbind(dbproc, c + 1, bindtype, buflen, reinterpret_cast<BYTE *>(data[c].buffer)) == FAIL) {
				fprintf(in_order(stderr), "%s:%d: dbbind(), column %d failed\n", options.appname, __LINE__, c + 1);
				return;
			}
			if (dbnullbind(dbproc, c + 1, &data[c].status) == FAIL) {
				fprintf(in_order(stderr), "%s:%d: dbnullbind(), column %d failed\n", options.appname, __LINE__, c + 1);
				return;
			}
		}

		for (int i = 0; i < ncomputeids; ++i) {
			const int computeid = i + 1;
			METACOMP *mc = metacompute[i];
			fprintf(in_order(options.verbose), "For computeid %d:\n", computeid);
			for (int c = 0; c < mc->numalts; ++c) {
				METADATA *meta = &mc->meta[c];
				const int altcolid = dbaltcolid(dbproc, computeid, c + 1);
				meta->type = dbalttype(dbproc, computeid, c + 1);
				meta->size = dbaltlen(dbproc, computeid, c + 1);

				int nby = 0;
				// The grouping columns serve only the verbose line further down; the entries are
				// column numbers from 1, as dbcolname expects.
				const BYTE *bylist = dbbylist(dbproc, computeid, &nby);
				std::string by_text = "by (";
				for (int b = 0; b < nby && bylist; ++b) {
					const char *byname = dbcolname(dbproc, bylist[b]);
					if (b > 0)
						by_text += ", ";
					by_text += byname ? byname : "";
				}
				by_text += ")";

				const char *operand = "*";
				// -1 stands for an aggregate over no particular column, which gives count(*).
				// Otherwise the heading uses the column's name, as in sum(price), and the range
				// test guards the index into `metadata`.
				if (altcolid != -1) {
					if (altcolid < 1 || altcolid > ncols) {
						fprintf(in_order(stderr), "%s:%d: compute column %d refers to column %d of %d\n", options.appname,
							__LINE__, c + 1, altcolid, ncols);
						exit(1);
					}
					operand = metadata[altcolid - 1].name;
				}
				if (asprintf(&meta->name, "%s(%s)", dbprtype(dbaltop(dbproc, computeid, c + 1)), operand) < 0) {
					// Undefined after a failed asprintf, so it is cleared before free_metadata can
					// reach it.
					meta->name = nullptr;
					fprintf(in_order(stderr), "%s:%d: asprintf(), column %d failed\n", options.appname, __LINE__, c + 1);
					return;
				}
				meta->source = "";

				// An unbounded type of 100 bytes gets a width of 200, two characters a byte; a
				// size that is unknown, or 8000 and more, gets 8000.
				meta->width = get_printable_size(meta->type, meta->size);
				// a compute value is always bound, so it needs a bounded buffer
				if (meta->width == unbounded)
					meta->width = meta->size > 0 && meta->size < 8000 ? meta->size * 2 : 8000;
				const int namelen = static_cast<int>(strlen(meta->name));
				if (meta->width < namelen)
					meta->width = namelen;
				if (set_format_string(meta, c + 1 < mc->numalts ? options.colsep : "\n") < 0) {
					fprintf(in_order(stderr), "%s:%d: asprintf(), column %d failed\n", options.appname, __LINE__, c + 1);
					return;
				}
				fprintf(in_order(options.verbose), "\tcolumn %d is %s, type %s, size %d %s\n", c + 1, meta->name,
					dbprtype(meta->type), meta->size, nby > 0 ? by_text.c_str() : "");

				const int buflen = bind_buffer_size(meta);
				mc->data[c].buffer = static_cast<char *>(xcalloc(1, static_cast<size_t>(buflen)));
				if (dbaltbind(dbproc, computeid, c + 1, bindtype, buflen,
					      reinterpret_cast<BYTE *>(mc->data[c].buffer)) == FAIL) {
					fprintf(in_order(stderr), "%s:%d: dbaltbind(), column %d failed\n", options.appname, __LINE__, c + 1);
					return;
				}
			}
		}

		fprintf(in_order(options.verbose), "\n");
		fprintf(in_order(options.verbose), "Data\n");

		// -q drops these headings and the status and count below, but not the compute headings or
		// the output parameters.
		if (!options.fquiet && ncols > 0) {
			for (int c = 0; c < ncols; ++c)
				print_formatted(options.headers, &metadata[c], metadata[c].name);
			for (int c = 0; c < ncols; ++c)
				print_formatted(options.headers, &metadata[c], underline(&metadata[c], dashes).c_str());
		}

		for (;;) {
			// The result tells the kind of row: REG_ROW for a regular one, a positive number for a
			// compute row, which is then its computeid. The next call overwrites the bound
			// buffers, so a row is printed before the loop comes round.
			STATUS row_code = dbnextrow(dbproc);
			if (row_code == NO_MORE_ROWS)
				break;
			if (row_code == REG_ROW) {
				for (int c = 0; c < ncols; ++c) {
					if (metadata[c].width == unbounded) {
						const BYTE *value = dbdata(dbproc, c + 1);
						DBINT len = dbdatlen(dbproc, c + 1);
						// The library reports NULL as length 0, so a value of length 0 prints as
						// NULL here.
						if (len == 0 || !value) {
							fputs("NULL", stdout);
						} else if (!write_value(metadata[c].type, value, len)) {
							perror("could not write to output file");
							exit(1);
						}
						// The value is already out; this adds just the separator or newline.
						print_formatted(stdout, &metadata[c], "");
						continue;
					}
					print_formatted(stdout, &metadata[c], data[c].status == -1 ? "NULL" : data[c].buffer);
				}
			} else if (row_code > 0) {
				const int computeid = row_code;
				fprintf(in_order(options.verbose), "Data for computeid %d\n", computeid);
				if (computeid > ncomputeids)
					continue;
				METACOMP *mc = metacompute[computeid - 1];
				// Headings come with every compute row, since rows of different clauses can
				// alternate and have different columns.
				for (int c = 0; c < mc->numalts; ++c)
					print_compute_heading(&mc->meta[c], c + 1 < mc->numalts ? options.colsep : "\n");
				for (int c = 0; c < mc->numalts; ++c)
					print_formatted(options.headers, &mc->meta[c], underline(&mc->meta[c], dashes).c_str());
				for (int c = 0; c < mc->numalts; ++c)
					print_formatted(stdout, &mc->meta[c], mc->data[c].buffer);
			} else if (row_code == FAIL) {
				fprintf(in_order(stderr), "qbatch: fatal error: dbnextrow returned FAIL\n");
				exit(1);
			}
			// BUF_FULL cannot happen: no row buffering is asked for
		}

		if (!options.fquiet) {
			fprintf(in_order(options.verbose), "Retrieving return status... ");
			// The return status and output parameters arrive after the rows, so both are asked for
			// only once dbnextrow has reported NO_MORE_ROWS.
			if (dbhasretstat(dbproc) == TRUE)
				fprintf(in_order(stderr), "Procedure returned %d\n", static_cast<int>(dbretstatus(dbproc)));
			else
				fprintf(in_order(options.verbose), "none\n");
			// -1 is the library's way of saying that the statement has no count.
			if (dbcount(dbproc) <= -1)
				fprintf(in_order(stderr), "@@rowcount not available\n");
			else
				fprintf(in_order(stderr), "%d rows affected\n", static_cast<int>(dbcount(dbproc)));
		}

		fprintf(in_order(options.verbose), "Retrieving output parameters... ");
		const int nrets = dbnumrets(dbproc);
		if (nrets > 0) {
			for (int i = 1; i <= nrets; ++i) {
				char buf[1024];
				const char *retname = dbretname(dbproc, i);
				fprintf(in_order(stderr), "ret name %d is %s\n", i, retname ? retname : "");
				fprintf(in_order(options.verbose), "\n\tret type %d is %d", i, dbrettype(dbproc, i));
				fprintf(in_order(options.verbose), "\n\tret len %d is %d\n", i, static_cast<int>(dbretlen(dbproc, i)));
				// one byte kept for the terminator: the text is cut to fit
				DBINT len = dbconvert(dbproc, dbrettype(dbproc, i), dbretdata(dbproc, i), dbretlen(dbproc, i),
						      SYBVARCHAR, reinterpret_cast<BYTE *>(buf), sizeof(buf) - 1);
				// A conversion that yields nothing or fails gives a length of 0 or below, and the
				// value then prints as empty text.
				buf[len > 0 ? len : 0] = '\0';
				fprintf(in_order(stderr), "ret data %d is %s\n", i, buf);
			}
		} else {
			fprintf(in_order(options.verbose), "none\n");
		}
	}
}

// Points a standard stream at a file; on failure the stream is left as it was, so the
// report still reaches the user's standard error.
bool reopen(FILE *stream, const char *filename, const char *mode)
{
	// Opens the file under a descriptor of its own first, then dup2 puts it on the stream's
	// number. The FILE object stays the same, so pointers such as options.headers remain valid.
	FILE *f = fopen(filename, mode);
	if (!f) {
		fprintf(in_order(stderr), "%s: unable to open %s: %s\n", options.appname, filename, strerror(errno));
		return false;
	}
	// Sends text still buffered to the old destination before the descriptor changes.
	fflush(stream);
	int rc = dup2(fileno(f), fileno(stream));
	// Saved because fclose may change errno before the message is printed.
	int err = errno;
	fclose(f);
	if (rc < 0) {
		fprintf(in_order(stderr), "%s: unable to open %s: %s\n", options.appname, filename, strerror(err));
		return false;
	}
	// Drops an end-of-file or error mark left from the old source, which would otherwise make
	// next_query stop at once.
	clearerr(stream);
	return true;
}

} // namespace

// Sets up the library, options, streams and connection in that order, then runs batches until
// next_query returns -1. Failures along the way end the program where they occur; the status
// returned at the end reflects only input_failed.
int main(int argc, char *argv[])
{
	setlocale(LC_ALL, "");

	if (dbinit() == FAIL) {
		const char *slash = strrchr(argv[0], '/');
		fprintf(in_order(stderr), "%s:%d: dbinit() failed\n", slash ? slash + 1 : argv[0], __LINE__);
		exit(1);
	}
	// Installed before the connection is opened, so that a refused login is reported through them.
	dberrhandle(err_handler);
	dbmsghandle(msg_handler);

	memset(&options, 0, sizeof(options));
	options.headers = stderr;
	the_login = get_login(argc, argv, &options);

	// The error file comes last, so a failure to open the input or output file is reported on the
	// original standard error.
	if (options.input_filename && !reopen(stdin, options.input_filename, "r"))
		exit(1);
	if (options.output_filename && !reopen(stdout, options.output_filename, "w"))
		exit(1);
	if (options.error_filename && !reopen(stderr, options.error_filename, "w"))
		exit(1);

	if (options.fverbose) {
		options.verbose = stderr;
	} else {
		options.verbose = fopen("/dev/null", "w");
		if (!options.verbose) {
			fprintf(in_order(stderr), "%s:%d unable to open %s for verbose operation: %s\n", options.appname, __LINE__,
				"/dev/null", strerror(errno));
			exit(1);
		}
	}
	fprintf(in_order(options.verbose), "%s:%d: Verbose operation enabled\n", options.appname, __LINE__);

	the_dbproc = tdsdbopen(the_login, options.servername, 0);
	// Logged in or not, the password has no more use; freeing the record wipes it.
	dbloginfree(the_login);
	the_login = nullptr;
	// The reason has already been printed by the handlers.
	if (!the_dbproc)
		exit(1);
	DBPROCESS *dbproc = the_dbproc;

	if (options.database)
		dbuse(dbproc, options.database);

	while (next_query(dbproc) != -1) {
		// Sending and waiting are separate steps: dbsqlok must accept the server's answer before
		// print_results may call dbresults.
		if (dbsqlsend(dbproc) == FAIL) {
			fprintf(in_order(stderr), "%s:%d: dbsqlsend() failed\n", options.appname, __LINE__);
			exit(1);
		}
		fprintf(in_order(options.verbose), "%s:%d: dbsqlsend(): OK\n", options.appname, __LINE__);
		if (dbsqlok(dbproc) == FAIL) {
			fprintf(in_order(stderr), "%s:%d: dbsqlok() failed\n", options.appname, __LINE__);
			exit(1);
		}
		fprintf(in_order(options.verbose), "%s:%d: dbsqlok(): OK\n", options.appname, __LINE__);
		print_results(dbproc);
	}
	return input_failed ? 1 : 0;
}
