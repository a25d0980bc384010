// qprobe: an interactive query client on the TDS library. It logs in to one server, reads
// SQL lines from a terminal (with history) or a script, sends a batch on "go" and prints
// what comes back: rows on standard output, messages and errors on standard error.

#include "tds.h"
#include "tdsconvert.h"
#include "tdstext.h"

#include <readline/history.h>
#include <readline/readline.h>
#include <bsd/readpassphrase.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set once in main from isatty(0). Non-zero sends input through readline with history; zero
// selects the plain fgets loop and records no history.
int istty = 0;
// OPT_ bits gathered from the command line, including those passed through -o. Each successful
// "go" XORs them with its own flags, while quiet() looks only at this value.
int global_opt_flags = 0;
// The two terminators start as string literals, which must not be freed. populate_login swaps in
// heap copies and uses its "given" flags to free only a copy it made itself.
const char *opt_col_term = "\t";
const char *opt_row_term = "\n";
// Heap copy of the -D argument; null means no database was asked for and the configured one
// stands.
char *opt_default_db = nullptr;
constexpr const char *have_sspi = "no";
constexpr const char *enable_krb5 = "yes";

// One bit per option, so that sets can be joined with OR and toggled with XOR: quiet and no header
// together are 0x10 | 0x08 = 0x18.
constexpr int OPT_VERSION = 0x01;
constexpr int OPT_TIMER = 0x02;
constexpr int OPT_FLAG_F = 0x04;
constexpr int OPT_NOHEADER = 0x08;
constexpr int OPT_QUIET = 0x10;
constexpr int OPT_INSTANCES = 0x20;
constexpr int OPT_LIST = 0x40;

// Size of the buffer for a prompted password, terminating NUL included, so at most 127 characters
// can be typed. A password from -P is copied at its own length.
constexpr size_t password_size = 128;

bool quiet() { return (global_opt_flags & OPT_QUIET) != 0; }

/* ---- output ---- */

/*
 * Row text is gathered here and handed to standard output in large pieces: one stdio call per
 * value cost more than formatting the value. Everything else qprobe prints goes through stdio
 * after rows_flush(), so the order on standard output is the order of printing.
 */
struct row_buffer {
	static constexpr size_t size = 1 << 16;
	char data[size];
	size_t len = 0;
	bool per_row = false;	// a terminal sees each row as it comes
};
row_buffer rows_out;

void rows_flush()
{
	if (rows_out.len) {
		fwrite_unlocked(rows_out.data, 1, rows_out.len, stdout);
		rows_out.len = 0;
	}
}

// Room for n more bytes, or false when n is more than the buffer can ever take.
bool rows_room(size_t n)
{
	// With 65530 bytes held and 10 more wanted, the sum 65540 exceeds 65536, so the held text is
	// written first and the new bytes start at offset 0.
	if (rows_out.len + n <= row_buffer::size)
		return true;
	rows_flush();
	return n <= row_buffer::size;
}

void rows_put(const char *p, size_t n)
{
	if (rows_room(n)) {
		memcpy(rows_out.data + rows_out.len, p, n);
		rows_out.len += n;
	} else {
		// Too big for the buffer even when empty. rows_room() has already flushed what was held,
		// so writing directly keeps the byte order.
		fwrite_unlocked(p, 1, n, stdout);
	}
}

// Messages interleave with rows in the order they happened when both streams share a file.
void before_stderr()
{
	// Two layers hold output: the row buffer empties into stdio first, then stdio into the
	// descriptor. In the other order the rows would stay behind in stdio.
	rows_flush();
	fflush(stdout);
}

// The format attribute lets the compiler check arguments against the format string. Both output
// layers are flushed on each call, so this suits messages, not per-row work.
[[gnu::format(printf, 1, 2)]] void err_printf(const char *format, ...)
{
	before_stderr();
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

[[noreturn]] void out_of_memory()
{
	before_stderr();
	perror("qprobe: ");
	exit(1);
}

/* ---- handlers ---- */

int qprobe_handle_message(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *msg)
{
	const char *text = msg->message ? msg->message : "";
	// Number 0 marks plain text, which is printed without the "Msg ..." heading. report_text()
	// relies on this branch.
	if (msg->msgno == 0) {
		err_printf("%s\n", text);
		return 0;
	}
	// These three numbers are dropped without any output, though the message still counts as
	// handled.
	if (msg->msgno == 5701 || msg->msgno == 5703 || msg->msgno == 20018)
		return 0;
	// The heading is built from several calls because the procedure and line parts appear only
	// when the server supplied them.
	err_printf("Msg %d (severity %d, state %d) from %s", (int) msg->msgno, msg->severity, msg->state,
		msg->server ? msg->server : "");
	if (msg->proc_name && *msg->proc_name)
		err_printf(", Procedure %s", msg->proc_name);
	if (msg->line_number > 0)
		err_printf(" Line %d", msg->line_number);
	err_printf(":\n\t\"%s\"\n", text);
	return 0;
}

int qprobe_handle_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *msg)
{
	err_printf("Error %d (severity %d):\n\t%s\n", (int) msg->msgno, msg->severity,
		msg->message ? msg->message : "");
	if (msg->oserr)
		err_printf("\tOS error %d, \"%s\"\n", msg->oserr, strerror(msg->oserr));
	// The answer is cancel whatever the error was; nothing here asks the library to go on waiting.
	return TDS_INT_CANCEL;
}

// One of qprobe's own report lines, printed as a plain server text would be.
void report_text(TDSSOCKET *tds, char *text)
{
	TDSMESSAGE msg;
	// Zeroing leaves msgno at 0, which selects the handler's plain-text branch, and leaves the
	// unused pointers null.
	memset(&msg, 0, sizeof(msg));
	msg.message = text;
	qprobe_handle_message(tds->tds_ctx, tds, &msg);
}

/* ---- batch execution and output ---- */

/* How a column's values become text: a kind per result set, chosen once, not per value. */
enum value_kind {
	VALUE_CONVERT,	// the converter, for everything the kinds below do not cover
	VALUE_INT1,
	VALUE_INT2,
	VALUE_INT4,
	VALUE_INT8,
	VALUE_CHAR,
	VALUE_FLT8,
	VALUE_REAL,
	VALUE_MONEY,
	VALUE_DATETIME,
};

// How to print one result set. The arrays cover the first 256 columns; print_row works out the
// type of later ones itself. The terminator lengths are kept to avoid a strlen per field.
struct row_plan {
	const TDSRESULTINFO *res = nullptr;
	int num_cols = 0;
	int ctype[256];
	value_kind kind[256];
	const char *date_fmt = STD_DATETIME_FMT;
	size_t col_term_len = 0, row_term_len = 0;
};

// Types listed here get a direct formatter in put_plain_value(); an unlisted one falls to the
// converter, which is slower but general.
value_kind kind_of(int ctype)
{
	switch (ctype) {
	case SYBINT1: return VALUE_INT1;
	case SYBINT2: return VALUE_INT2;
	case SYBINT4: return VALUE_INT4;
	case SYBINT8: return VALUE_INT8;
	case SYBCHAR: case SYBVARCHAR: case XSYBCHAR: case XSYBVARCHAR: return VALUE_CHAR;
	case SYBFLT8: return VALUE_FLT8;
	case SYBREAL: return VALUE_REAL;
	case SYBMONEY: return VALUE_MONEY;
	case SYBDATETIME: return VALUE_DATETIME;
	default: return VALUE_CONVERT;
	}
}

// The single cached plan, keyed by the result's address and column count. Ordinary and compute
// rows that alternate within a result set have it rebuilt at each switch.
row_plan plan;

// The plan for this result set (kept while the same one comes back: rows, or compute rows).
const row_plan *plan_for(TDSSOCKET *tds, const TDSRESULTINFO *res)
{
	if (plan.res == res && plan.num_cols == res->num_cols)
		return &plan;
	plan.res = res;
	plan.num_cols = res->num_cols;
	// With a trace on, every value takes the converter, which traces what it does.
	const bool generic = tds_write_dump || res->num_cols > 256;
	// The bound protects the fixed arrays. A result with more than 256 columns uses the converter
	// throughout, even for the columns that do fit.
	for (int i = 0; i < res->num_cols && i < 256; i++) {
		const TDSCOLUMN *col = res->columns[i];
		plan.ctype[i] = tds_get_conversion_type(col->column_type, col->column_size);
		plan.kind[i] = generic ? VALUE_CONVERT : kind_of(plan.ctype[i]);
	}
	const TDSCONTEXT *ctx = tds->tds_ctx;
	// The context, its locale and the format may each be absent, so the standard format is the
	// fallback.
	plan.date_fmt = ctx && ctx->locale && ctx->locale->date_fmt ? ctx->locale->date_fmt : STD_DATETIME_FMT;
	plan.col_term_len = strlen(opt_col_term);
	plan.row_term_len = strlen(opt_row_term);
	return &plan;
}

// Forget the plan: a new result set may come at the address of the last one.
void plan_reset()
{
	// A null key matches no real result, so the next plan_for() call rebuilds. Address and column
	// count alone cannot tell a new result set from a freed one at the same place.
	plan.res = nullptr;
}

// Decimal digits of v, from the end of buf; the start of the text.
char *int_text(long long v, char *end)
{
	// the magnitude as unsigned so the smallest value has one
	unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
	// Digits come out lowest first, so they are written backwards: -120 stores '0', '2', '1', then
	// '-'. The do-while makes zero yield "0". The text has no terminating NUL, and a caller needs
	// room for 20 characters.
	char *p = end;
	do {
		*--p = static_cast<char>('0' + m % 10);
		m /= 10;
	} while (m);
	if (v < 0)
		*--p = '-';
	return p;
}

/*
 * The text of the commonest values written as the converter writes them, straight into the
 * row buffer. False when the value was not handled here (another kind, or a value of an
 * unexpected length): the converter then does it.
 */
bool put_plain_value(const row_plan *plan, value_kind kind, const TDS_CHAR *src, TDS_INT len)
{
	// Character data goes out as it is, with no bound but its length. print_row has already dealt
	// with negative sizes, so the cast to size_t cannot wrap.
	if (kind == VALUE_CHAR) {
		rows_put(src, static_cast<size_t>(len));
		return true;
	}
	// Integer text is built back from the end of this buffer; the other kinds fill it from the
	// start. Either way text and n describe the result, and nothing reaches the row buffer until
	// the value has succeeded.
	char buf[64];
	char *const end = buf + sizeof(buf);
	const char *text;
	size_t n;
	switch (kind) {
	case VALUE_INT1:
		if (len != 1)
			return false;
		// One-byte integers are unsigned: the byte 0xC8 prints as 200, where a signed char would
		// give -56.
		text = int_text(static_cast<unsigned char>(src[0]), end);
		n = end - text;
		break;
	case VALUE_INT2: {
		TDS_SMALLINT x;
		if (len != 2)
			return false;
		// Copied rather than read through a cast pointer, since column data need not be aligned
		// for the wider type. The cases below do the same.
		memcpy(&x, src, 2);
		text = int_text(x, end);
		n = end - text;
		break;
	}
	case VALUE_INT4: {
		TDS_INT x;
		if (len != 4)
			return false;
		memcpy(&x, src, 4);
		text = int_text(x, end);
		n = end - text;
		break;
	}
	case VALUE_INT8: {
		TDS_INT8 x;
		if (len != 8)
			return false;
		memcpy(&x, src, 8);
		text = int_text(x, end);
		n = end - text;
		break;
	}
	case VALUE_FLT8: {
		TDS_FLOAT x;
		if (len != 8)
			return false;
		memcpy(&x, src, 8);
		// The second argument is the number of significant digits: 16 for the double here, 7 for
		// the single-precision case below.
		n = tds_float_text(x, 16, buf);
		text = buf;
		break;
	}
	case VALUE_REAL: {
		TDS_REAL x;
		if (len != 4)
			return false;
		memcpy(&x, src, 4);
		n = tds_float_text(x, 7, buf);
		text = buf;
		break;
	}
	case VALUE_MONEY: {
		TDS_MONEY x;
		if (len != 8)
			return false;
		memcpy(&x, src, 8);
		text = tds_money_to_string(&x, buf);
		n = strlen(text);
		break;
	}
	case VALUE_DATETIME: {
		TDSDATEREC dr;
		if (len != 8)
			return false;
		memset(&dr, 0, sizeof(dr));
		tds_datecrack(SYBDATETIME, src, &dr);
		// the converter's own 30 bytes; a longer text, or none, is the converter's case
		n = tds_strftime(buf, 30, plan->date_fmt, &dr);
		if (!n)
			return false;
		text = buf;
		break;
	}
	default:
		return false;
	}
	rows_put(text, n);
	return true;
}

/* types whose text the converter writes in a few dozen bytes */
bool short_text_type(int type)
{
	switch (type) {
	case SYBDATETIME: case SYBDATETIME4: case SYBMONEY: case SYBMONEY4: case SYBFLT8: case SYBREAL:
	case SYBNUMERIC: case SYBDECIMAL:
		return true;
	default:
		return false;
	}
}

// With print_rows false the values are still converted and then thrown away, so a timed run
// includes the cost of conversion but not of output.
void print_row(TDSSOCKET *tds, const TDSRESULTINFO *res, bool print_rows)
{
	const row_plan *plan = plan_for(tds, res);
	for (int i = 0; i < res->num_cols; i++) {
		const TDSCOLUMN *col = res->columns[i];
		// A negative size marks SQL NULL, which prints as the word NULL. A size of 0 is an empty
		// value and takes the paths below.
		if (col->column_cur_size < 0) {
			if (print_rows) {
				if (i > 0)
					rows_put(opt_col_term, plan->col_term_len);
				rows_put("NULL", 4);
			}
			continue;
		}
		const int ctype = i < 256 ? plan->ctype[i] : tds_get_conversion_type(col->column_type, col->column_size);
		const value_kind kind = i < 256 ? plan->kind[i] : VALUE_CONVERT;
		const TDS_CHAR *src = reinterpret_cast<const TDS_CHAR *>(col->column_data);
		// For these columns column_data holds a TDSBLOB whose textvalue points at the bytes, not
		// the bytes themselves. Variants also have a wide length prefix but are excluded, so their
		// data pointer is used as it is.
		if (col->column_varint_size > 2 && col->column_type != SYBVARIANT)
			src = reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue;
		if (print_rows && src) {
			if (i > 0)
				rows_put(opt_col_term, plan->col_term_len);
			// A false return has written nothing, so the fallback cannot produce a value twice.
			if (put_plain_value(plan, kind, src, col->column_cur_size))
				continue;
			// the separator is out: the converter's text follows it
			CONV_RESULT dres;
			if (short_text_type(ctype)) {
				// short texts into a buffer here rather than one allocation per value
				char small[64];
				dres.cc.c = small;
				dres.cc.len = sizeof(small);
				TDS_INT len = tds_convert(tds->tds_ctx, ctype, src, (TDS_UINT) col->column_cur_size,
							  TDS_CONV_TO_CHAR_BUFFER, &dres);
				// A failed conversion, or a length beyond the 64 bytes, falls through to the
				// allocating conversion below.
				if (len >= 0 && (size_t) len <= sizeof(small)) {
					rows_put(small, (size_t) len);
					continue;
				}
			}
			// Converting to SYBVARCHAR leaves an allocated string in dres.c, which is freed here
			// once copied. A negative length means there is no string to print or free, and the
			// field stays empty.
			TDS_INT len = tds_convert(tds->tds_ctx, ctype, src, (TDS_UINT) col->column_cur_size, SYBVARCHAR, &dres);
			if (len >= 0) {
				rows_put(dres.c, (size_t) len);
				free(dres.c);
			}
			continue;
		}
		// Reached when rows are not printed or when the data pointer is null. A null pointer with
		// size 0 converts as the empty string; with a positive size it is not converted at all and
		// len stays -1.
		CONV_RESULT dres;
		TDS_INT len = -1;
		if (src || col->column_cur_size == 0)
			len = tds_convert(tds->tds_ctx, ctype, src ? src : "", (TDS_UINT) col->column_cur_size,
					  SYBVARCHAR, &dres);
		if (print_rows) {
			// A value that cannot be shown keeps its place: an empty field, so later
			// values stay under their headings.
			if (i > 0)
				rows_put(opt_col_term, plan->col_term_len);
			if (len >= 0)
				rows_put(dres.c, (size_t) len);
		}
		if (len >= 0)
			free(dres.c);
	}
	if (print_rows) {
		rows_put(opt_row_term, plan->row_term_len);
		// On a terminal each row is pushed on at once; otherwise rows collect until the buffer
		// fills or another print forces them out.
		if (rows_out.per_row)
			rows_flush();
	}
}

void print_header(const TDSRESULTINFO *res)
{
	// Headings go through stdio directly, so rows still held from an earlier result must be
	// written first.
	rows_flush();
	for (int i = 0; i < res->num_cols; i++) {
		if (i > 0)
			fputs(opt_col_term, stdout);
		fputs(res->columns[i]->column_name, stdout);
	}
	fputs(opt_row_term, stdout);
}

// Runs one batch and prints its results. Returns 1 only when the batch could not be submitted;
// errors that arrive while results are read reach the user through the handlers.
int do_query(TDSSOCKET *tds, char *buf, int opt_flags)
{
	int rows = 0;
	bool print_rows = true;
	TDS_INT resulttype = 0;
	int done_flags = 0;
	struct timeval start {}, stop {};
	char message[128];

	if (tds_submit_query(tds, buf) != TDS_SUCCEED) {
		err_printf("tds_submit_query() failed\n");
		return 1;
	}

	// The outer mask stops before a row, so the switch learns that rows are coming without
	// consuming the first one. The inner loop then reads it along with the rest.
	const unsigned outer_mask = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_COMPUTEFMT | TDS_RETURN_AFTER_DONE |
				    TDS_STOP_BEFORE_ROW | TDS_STOP_BEFORE_COMPUTE | TDS_RETURN_AFTER_PROC;
	// Stopping before a row format leaves the next result set's description for the outer loop,
	// which prints its heading. A returned "done" ends the row loop through the resulttype test.
	const unsigned row_mask = TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_COMPUTE | TDS_RETURN_AFTER_DONE |
				  TDS_STOP_BEFORE_ROWFMT;

	while (tds_process_tokens(tds, &resulttype, &done_flags, outer_mask) == TDS_SUCCEED) {
		plan_reset();
		// The clock restarts for each result the outer loop receives, so the report covers reading
		// that result, not the whole batch or the wait for its first token. Timing also turns row
		// output off.
		if (opt_flags & OPT_TIMER) {
			gettimeofday(&start, nullptr);
			print_rows = false;
		}
		switch (resulttype) {
		case TDS_RESULT_ROWFMT:
			if (!(opt_flags & OPT_NOHEADER) && tds->current_results)
				print_header(tds->current_results);
			break;
		case TDS_RESULT_COMPUTE:
		case TDS_RESULT_ROW:
			rows = 0;
			while (tds_process_tokens(tds, &resulttype, &done_flags, row_mask) == TDS_SUCCEED &&
			       (resulttype == TDS_RESULT_ROW || resulttype == TDS_RESULT_COMPUTE)) {
				rows++;
				if (tds->current_results)
					print_row(tds, tds->current_results, print_rows);
			}
			// The count below is printed through stdio, so the buffered rows have to go ahead of
			// it.
			rows_flush();
			if (!quiet())
				printf("(%d row%s affected)\n", rows, rows == 1 ? "" : "s");
			break;
		case TDS_RESULT_STATUS:
			if (!quiet())
				printf("(return status = %d)\n", tds->ret_status);
			break;
		default:
			break;
		}

		if (opt_flags & OPT_VERSION) {
			char version[64];
			if (tds_version(tds, version)) {
				snprintf(message, sizeof(message), "using TDS version %s", version);
				report_text(tds, message);
			}
		}
		if (opt_flags & OPT_TIMER) {
			gettimeofday(&stop, nullptr);
			// The microsecond part may be negative and still adds up: from 10.900000 to 12.100000
			// is 2 * 1000 + (-800000 / 1000) = 1200 ms.
			long msecs = (stop.tv_sec - start.tv_sec) * 1000 + (stop.tv_usec - start.tv_usec) / 1000;
			snprintf(message, sizeof(message), "Total time for processing %d rows: %ld msecs\n", rows, msecs);
			report_text(tds, message);
		}
	}
	rows_flush();
	return 0;
}

/* ---- line input ---- */

char *qprobe_readline(const char *prompt)
{
	// Both branches return a malloc'd line without its newline, or null at end of input, so the
	// caller frees either with free().
	if (istty)
		return readline(prompt);

	size_t capacity = 1024;
	char *buf = static_cast<char *>(malloc(capacity));
	if (!buf)
		return nullptr;
	if (prompt && *prompt)
		printf("%s", prompt);
	size_t len = 0;
	buf[0] = 0;
	for (;;) {
		// Keeps more than 1024 bytes free before each read. At the start 0 + 1024 >= 1024, so the
		// buffer grows to 2048 before the first fgets.
		if (len + 1024 >= capacity) {
			char *bigger = static_cast<char *>(realloc(buf, capacity + 1024));
			if (!bigger) {
				free(buf);
				return nullptr;
			}
			buf = bigger;
			capacity += 1024;
		}
		if (!fgets(buf + len, (int) (capacity - len), stdin))
			break;
		size_t piece = strlen(buf + len);
		char *nl = static_cast<char *>(memchr(buf + len, '\n', piece));
		if (nl) {
			*nl = 0;
			return buf;
		}
		// No newline yet: the line was longer than the space, or input ended without one. The next
		// pass appends after this piece.
		len += piece;
	}
	// End of input after some text: the unterminated last line is still delivered, and the next
	// call returns null.
	if (len > 0)
		return buf;
	free(buf);
	return nullptr;
}

void qprobe_add_history(const char *text)
{
	if (istty)
		add_history(text);
}

void reset_getopt()
{
	// Zero makes glibc's getopt reset its hidden position inside a word as well as the index. The
	// command line and each "go" share that state, so a stale position would misread the new
	// words.
	optind = 0;
}

// Parses the words of a "go" line into flags. Returns 1 when they are valid, 0 on a bad option or
// failed allocation. The string is cut up in place, so callers pass a copy they own.
int get_opt_flags(char *s, int *opt_flags)
{
	if (!s || !opt_flags)
		return 0;
	// Words need a space between them, so there are fewer than n. The extra 2 leave room for the
	// null at the end even when s is empty and its own pointer becomes the only word.
	size_t n = strlen(s) + 2;
	char **argv = static_cast<char **>(calloc(n, sizeof(char *)));
	if (!argv)
		return 0;
	int argc = 0;
	char *save = nullptr;
	for (char *w = strtok_r(s, " ", &save); w; w = strtok_r(nullptr, " ", &save))
		argv[argc++] = w;
	if (argc == 0)
		argv[argc++] = s;
	argv[argc] = nullptr;

	*opt_flags = 0;
	reset_getopt();
	int saved_opterr = opterr;
	// Silences getopt's own message, since the warning below replaces it. The old setting is
	// restored before returning.
	opterr = 0;
	int ok = 1;
	for (;;) {
		// The word that holds the next letter: getopt moves past a word with its last letter.
		int word = optind > 0 ? optind : 1;
		int opt = getopt(argc, argv, "+fhLqtv");
		if (opt == -1)
			break;
		switch (opt) {
		case 'f': *opt_flags |= OPT_FLAG_F; break;
		case 'h': *opt_flags |= OPT_NOHEADER; break;
		case 'q': *opt_flags |= OPT_QUIET; break;
		case 't': *opt_flags |= OPT_TIMER; break;
		case 'v': *opt_flags |= OPT_VERSION; break;
		default:
			err_printf("Warning: invalid option '%s' found: \"go\" treated as simple SQL\n",
				word < argc ? argv[word] : "");
			ok = 0;
			break;
		}
		if (!ok)
			break;
	}
	opterr = saved_opterr;
	free(argv);
	return ok;
}

// Doubles until need fits: 9000 bytes from 4096 goes through 8192 to 16384. *bufsz must not be
// zero, or doubling would never end. The block may move, so pointers into it are stale afterwards.
void grow_buffer(char **mybuf, size_t *bufsz, size_t need)
{
	while (need > *bufsz) {
		char *bigger = static_cast<char *>(realloc(*mybuf, *bufsz * 2));
		if (!bigger)
			out_of_memory();
		*mybuf = bigger;
		*bufsz *= 2;
	}
}

// Appends a file to the current batch without running it. A "go" line inside the file is plain
// batch text here, because only main's loop looks for commands.
void slurp_input_file(const char *fname, char **mybuf, size_t *bufsz, size_t *buflen, int *line)
{
	FILE *fp = fopen(fname, "r");
	if (!fp) {
		err_printf("Unable to open input file '%s': %s\n", fname, strerror(errno));
		return;
	}
	char piece[1024];
	while (fgets(piece, sizeof(piece), fp)) {
		size_t len = strlen(piece);
		grow_buffer(mybuf, bufsz, *buflen + len + 2);
		// Copies len + 1 bytes to bring the terminating NUL along; *buflen advances by len only,
		// so the next piece overwrites it.
		memcpy(*mybuf + *buflen, piece, len + 1);
		*buflen += len;
		char *nl = strrchr(piece, '\n');
		// The newline is cut only after the piece is in the batch: the batch keeps it, the history
		// entry does not.
		if (nl)
			*nl = 0;
		qprobe_add_history(piece);
		++*line;
	}
	fclose(fp);
}

/* ---- start-up ---- */

void print_build_settings()
{
	const TDS_COMPILETIME_SETTINGS *s = tds_get_compiletime_settings();
	auto yn = [](int v) { return v ? "yes" : "no"; };
	printf("%s\n%35s: %s\n%35s: %s\n%35s: %s\n%35s: %s\n%35s: %s\n%35s: %s\n%35s: %s\n%35s: %s\n"
	       "%35s: %s\n%35s: %s\n%35s: %s\n",
	       "Compile-time settings (established with the \"configure\" script)",
	       "Version", s->velquin_version,
	       "velquin.conf directory", s->sysconfdir,
	       "MS db-lib source compatibility", yn(s->msdblib),
	       "Sybase binary compatibility", s->sybase_compat == -1 ? "unknown" : yn(s->sybase_compat),
	       "Thread safety", yn(s->threadsafe),
	       "iconv library", yn(s->libiconv),
	       "TDS version", s->tdsver,
	       "iODBC", yn(s->iodbc),
	       "unixodbc", yn(s->unixodbc),
	       "SSPI \"trusted\" logins", have_sspi,
	       "Kerberos", enable_krb5);
}

// Returns 0 when the host name gives no address, which populate_login treats as having no port to
// use.
int get_default_instance_port(const char *hostname)
{
	char ip[24];
	memset(ip, 0, sizeof(ip));
	tds_lookup_host(hostname, ip);
	if (!ip[0])
		return 0;
	return tds7_get_instance_port(ip, "MSSQLSERVER");
}

void print_instance_data(const TDSCONNECTION *connection)
{
	if (!connection || tds_dstr_isempty(&connection->instance_name))
		return;
	printf("connecting to instance %s on port %d\n", tds_dstr_cstr(&connection->instance_name),
	       connection->port);
}

// The listing is the server's text: a control byte in it would reach the terminal as a
// command, so each byte outside printable ASCII is shown as \xHH; the listing's own line ends
// stay as they are.
void print_escaped(FILE *out, const char *text, size_t len)
{
	for (size_t i = 0; i < len; ++i) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '\n' || (c >= 0x20 && c < 0x7f))
			fputc(c, out);
		else
			fprintf(out, "\\x%02x", c);
	}
}

[[noreturn]] void list_instances(const char *hostname, const char *argv0)
{
	const char *dump = getenv("TDSDUMP");
	if (dump) {
		char *name = nullptr;
		if (asprintf(&name, "%s.instances", dump) < 0)
			exit(1);
		tdsdump_open(name);
		free(name);
	}
	char ip[24];
	memset(ip, 0, sizeof(ip));
	tds_lookup_host(hostname, ip);
	char *listing = nullptr;
	size_t listing_len = 0;
	FILE *mem = open_memstream(&listing, &listing_len);
	if (!mem)
		out_of_memory();
	int rc = ip[0] ? tds7_get_instance_ports(mem, ip) : -1;
	if (fclose(mem) != 0)
		out_of_memory();
	before_stderr();
	print_escaped(stderr, listing, listing_len);
	free(listing);
	tdsdump_close();
	if (rc != 0) {
		err_printf("%s: no instance list from host %s\n", argv0, hostname);
		exit(1);
	}
	exit(0);
}

// Keeps a fresh copy of an option argument in place of the earlier one.
void keep_copy(char **slot, const char *arg)
{
	// Frees the earlier value, so a repeated option takes its last argument without leaking.
	// Freeing null is harmless, which covers the first use.
	free(*slot);
	*slot = strdup(arg);
	if (!*slot)
		out_of_memory();
}

[[noreturn]] void usage(const char *invoked_as)
{
	err_printf("usage: %s [-S servername | -H hostname [-p port]] [-U username] [-P password]\n"
		   "        [-I interfaces] [-J charset] [-D database] [-o fhqtv]\n"
		   "        [-t column_terminator] [-r row_terminator] [-L] [-v] [-C]\n",
		   invoked_as);
	exit(1);
}

void populate_login(TDSLOGIN *login, int argc, char **argv)
{
	char *hostname = nullptr, *servername = nullptr, *username = nullptr, *password = nullptr;
	char *confile = nullptr, *charset = nullptr;
	const char *opt_flags_str = nullptr;
	int port = 0;
	bool domain_login = false;
	bool col_term_given = false, row_term_given = false;

	// --help is the one long option: the scanner knows it, so an option argument that reads
	// --help (a password) stays an argument
	enum { help_option = 256 };
	static const struct option long_options[] = {{"help", no_argument, nullptr, help_option}, {}};
	int opt;
	while ((opt = getopt_long(argc, argv, "H:S:I:J:P:U:p:Co:t:r:D:Lv", long_options, nullptr)) != -1) {
		switch (opt) {
		case help_option: usage(argv[0]);
		case 'H': keep_copy(&hostname, optarg); break;
		case 'S': keep_copy(&servername, optarg); break;
		case 'U': keep_copy(&username, optarg); break;
		case 'I': keep_copy(&confile, optarg); break;
		case 'P':
			if (password)
				explicit_bzero(password, strlen(password));
			keep_copy(&password, optarg);
			// Out of the argument vector at once, so that ps and /proc never show it.
			memset(optarg, 0, strlen(optarg));
			break;
		case 'J': keep_copy(&charset, optarg); break;
		case 't':
			if (col_term_given)
				free(const_cast<char *>(opt_col_term));
			opt_col_term = strdup(optarg);
			col_term_given = true;
			break;
		case 'r':
			if (row_term_given)
				free(const_cast<char *>(opt_row_term));
			opt_row_term = strdup(optarg);
			row_term_given = true;
			break;
		case 'D': keep_copy(&opt_default_db, optarg); break;
		case 'p': port = atoi(optarg); break;
		case 'o': opt_flags_str = optarg; break;
		case 'L': global_opt_flags |= OPT_LIST; break;
		case 'v': global_opt_flags |= OPT_INSTANCES; break;
		case 'C':
			print_build_settings();
			exit(0);
		default:
			err_printf("%s: error: invalid option %c\n", argv[0], opt);
			exit(1);
		}
	}

	if (opt_flags_str) {
		char *go = nullptr;
		if (asprintf(&go, "go -%s", opt_flags_str) < 0)
			out_of_memory();
		int flags = 0;
		if (get_opt_flags(go, &flags))
			global_opt_flags |= flags;
		free(go);
	}

	if ((global_opt_flags & OPT_LIST) && hostname)
		list_instances(hostname, argv[0]);

	if (!servername && !hostname) {
		err_printf("%s: error: Missing argument -S or -H\n", argv[0]);
		exit(1);
	}

	if (hostname && !port) {
		if (!quiet()) {
			printf("Missing argument -p, looking for default instance ... ");
			fflush(stdout);
		}
		port = get_default_instance_port(hostname);
		if (!port) {
			err_printf("%s: no default port provided by host %s\n", argv[0], hostname);
			exit(1);
		}
		if (!quiet())
			printf("found default instance, port %d\n", port);
	}

	if (!username) {
		username = strdup("");
		if (!username)
			out_of_memory();
		domain_login = true;
	}

	if (!password) {
		password = static_cast<char *>(calloc(password_size, 1));
		if (!password)
			out_of_memory();
		// From the terminal only, echo off: a script on standard input is never read
		// as a password.
		if (!domain_login &&
		    !readpassphrase("Password: ", password, password_size, RPP_REQUIRE_TTY)) {
			err_printf("%s: cannot read a password: %s\n", argv[0], strerror(errno));
			exit(1);
		}
	}

	if (!opt_col_term) {
		err_printf("%s: missing delimiter for -t (check escaping)\n", argv[0]);
		exit(1);
	}
	if (!opt_row_term) {
		err_printf("%s: missing delimiter for -r (check escaping)\n", argv[0]);
		exit(1);
	}

	tds_set_user(login, username);
	tds_set_app(login, "QPROBE");
	tds_set_library(login, "TDS-Library");
	if (servername) {
		tds_set_server(login, servername);
		if (charset)
			tds_set_client_charset(login, charset);
		tds_set_language(login, "us_english");
		tds_set_passwd(login, password);
		if (confile)
			tds_set_interfaces_file_loc(confile);
	} else {
		tds_set_server(login, hostname);
		tds_set_port(login, port);
		if (charset)
			tds_set_client_charset(login, charset);
		tds_set_language(login, "us_english");
		tds_set_passwd(login, password);
	}

	explicit_bzero(password, strlen(password));
	free(confile);
	free(hostname);
	free(username);
	free(password);
	free(servername);
	free(charset);
}

} // namespace

int main(int argc, char **argv)
{
	istty = isatty(0);
	setlocale(LC_ALL, "");
	// rows into a file or pipe: larger writes (a terminal keeps its line buffering)
	static char out_buf[1 << 16];
	if (!isatty(STDOUT_FILENO))
		setvbuf(stdout, out_buf, _IOFBF, sizeof(out_buf));
	else
		rows_out.per_row = true;

	TDSLOGIN *login = tds_alloc_login();
	TDSCONTEXT *context = tds_alloc_context(nullptr);
	if (!login || !context)
		out_of_memory();
	if (context->locale && !context->locale->date_fmt) {
		context->locale->date_fmt = strdup(STD_DATETIME_FMT);
		if (!context->locale->date_fmt)
			out_of_memory();
	}
	context->msg_handler = qprobe_handle_message;
	context->err_handler = qprobe_handle_error;

	populate_login(login, argc, argv);

	TDSSOCKET *tds = tds_alloc_socket(context, 512);
	if (!tds)
		out_of_memory();
	tds_set_parent(tds, nullptr);

	TDSCONNECTION *connection = tds_read_config_info(tds, login, context->locale);

	const char *locale = setlocale(LC_ALL, nullptr);
	const char *charset = nl_langinfo(CODESET);
	if (!quiet()) {
		if (locale)
			printf("locale is \"%s\"\n", locale);
		if (charset && *charset)
			printf("locale charset is \"%s\"\n", charset);
	}

	if (connection && tds_dstr_isempty(&connection->client_charset)) {
		if (!charset || !*charset)
			charset = "ISO-8859-1";
		tds_set_client_charset(login, charset);
		if (!tds_dstr_dup(&connection->client_charset, &login->client_charset))
			out_of_memory();
		if (!quiet())
			printf("using default charset \"%s\"\n", tds_dstr_cstr(&connection->client_charset));
	}

	if (opt_default_db && connection) {
		if (!tds_dstr_copy(&connection->database, opt_default_db))
			out_of_memory();
		if (!quiet())
			err_printf("Default database being set to %s\n", opt_default_db);
	}

	pid_t timer_pid = 0;
	int timer_pipe[2] = {-1, -1};
	if (!quiet() && connection) {
		if (pipe(timer_pipe) < 0) {
			before_stderr();
			perror("qprobe: pipe");
			return 1;
		}
		// Anything still buffered would otherwise be written by both processes.
		fflush(stdout);
		fflush(stderr);
		timer_pid = fork();
		if (timer_pid < 0) {
			before_stderr();
			perror("qprobe: warning");
		} else if (timer_pid == 0) {
			close(timer_pipe[1]);
			struct pollfd fd {};
			fd.fd = timer_pipe[0];
			fd.events = POLLIN | POLLPRI;
			for (int count = 1;; ++count) {
				if (poll(&fd, 1, 1000) != 0)
					_exit(0);
				err_printf("\r%2d", count);
			}
		}
		close(timer_pipe[0]);
	}

	int rc = connection ? tds_connect_and_login(tds, connection) : TDS_FAIL;
	if (rc != TDS_SUCCEED) {
		if (global_opt_flags & OPT_INSTANCES)
			print_instance_data(connection);
		tds_free_connection(connection);
		tds_free_socket(tds);
		tds_free_login(login);
		tds_free_context(context);
		err_printf("There was a problem connecting to the server\n");
		exit(1);
	}
	if (global_opt_flags & OPT_INSTANCES)
		print_instance_data(connection);
	tds_free_connection(connection);
	// Logged in: the password has no more use, and a core taken from here on must not hold it.
	tds_free_login(login);
	login = nullptr;

	size_t bufsz = 4096;
	char *mybuf = static_cast<char *>(malloc(bufsz));
	if (!mybuf)
		out_of_memory();
	mybuf[0] = 0;
	size_t buflen = 0;
	rl_inhibit_completion = 1;

	if (timer_pid > 0) {
		close(timer_pipe[1]);
		before_stderr();
		if (waitpid(timer_pid, nullptr, 0) < 0)
			perror("qprobe: warning");
		else
			fputs("\r", stderr);
	}

	int line = 0;
	char prompt[20];
	int opt_flags = 0;
	char *input = nullptr;
	for (;;) {
		free(input);
		input = nullptr;
		++line;
		snprintf(prompt, sizeof(prompt), "%d> ", line);
		input = qprobe_readline(quiet() ? nullptr : prompt);
		if (!input)
			break;

		if (!strncasecmp(input, "go", 2) && (input[2] == 0 || isspace((unsigned char) input[2]))) {
			char *copy = strdup(input);
			if (!copy)
				out_of_memory();
			line = 0;
			int ok = get_opt_flags(copy, &opt_flags);
			free(copy);
			if (ok) {
				opt_flags ^= global_opt_flags;
				do_query(tds, mybuf, opt_flags);
				buflen = 0;
				mybuf[0] = 0;
				// Without a connection no later batch can run: reading on would only
				// hide that the script did not run.
				if (tds->s < 0 || tds->state == TDS_DEAD) {
					err_printf("qprobe: the connection to the server was lost\n");
					free(input);
					free(mybuf);
					tds_free_socket(tds);
					tds_free_login(login);
					tds_free_context(context);
					return 1;
				}
				continue;
			}
		}

		char *copy = strdup(input);
		if (!copy)
			out_of_memory();
		char *save = nullptr;
		char *first = strtok_r(copy, " \t", &save);
		if (!first)
			first = const_cast<char *>("");

		if (!strcasecmp(first, "exit") || !strcasecmp(first, "quit") || !strcasecmp(first, "bye")) {
			free(copy);
			break;
		} else if (!strcasecmp(first, "version")) {
			char version[64];
			tds_version(tds, version);
			printf("using TDS version %s\n", version);
			line = 0;
			buflen = 0;
			mybuf[0] = 0;
		} else if (!strcasecmp(first, "reset")) {
			line = 0;
			buflen = 0;
			mybuf[0] = 0;
		} else if (istty && !strcasecmp(first, ":r")) {
			// only typed at a terminal: a script's lines, a replayed dump among them, are SQL
			// text and never name a local file to send
			char *fname = strtok_r(nullptr, " \t", &save);
			if (fname)
				slurp_input_file(fname, &mybuf, &bufsz, &buflen, &line);
			else
				err_printf("usage: :r filename\n");
		} else {
			size_t len = strlen(input);
			grow_buffer(&mybuf, &bufsz, buflen + len + 2);
			qprobe_add_history(input);
			memcpy(mybuf + buflen, input, len);
			buflen += len;
			mybuf[buflen++] = '\n';
			mybuf[buflen] = 0;
		}
		free(copy);
	}
	free(input);

	free(mybuf);
	tds_free_socket(tds);
	tds_free_login(login);
	tds_free_context(context);
	return 0;
}
