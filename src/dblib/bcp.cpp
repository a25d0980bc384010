// Bulk copy between a table and a host data file or program variables.
//
// On TDS 7.0 and 7.1 rows go in as the server's bulk load: an `insert bulk` statement naming
// the columns, then one bulk-load message per batch holding the column description and a ROW
// token per row, in the forms the server writes its own results; the DONE of the reply gives
// the rows committed. Elsewhere rows go as plain INSERT statements, one per row, many rows to a
// request, each batch inside one transaction: every value is converted on this side and sent
// as a literal of the column's type (text quoted, binary as 0x..), so a value from a data file
// never becomes SQL of its own, and each statement's DONE tells which rows the server took. On
// both paths values are converted and checked before their row is sent, so a bad value fails
// its row only. Copying out is an ordinary SELECT whose rows are written to the file.
//
// Data files: in character form every value is text (binary as hexadecimal digits, dates
// as yyyy-mm-dd hh:mm:ss.mmm, an empty field for NULL and one zero byte for an empty string
// in a delimited field). In native form a value is its type's bytes, little-endian, after a
// length prefix whose all-ones value is NULL (1 byte for fixed-size types, 4 for text and
// image, 2 for the others). A numeric value is its precision, scale, sign and magnitude.

#include "dblib_private.h"
// a bulk load goes to the server as a result set (columns, rows, DONE): the server side writes those tokens
#include "tdssrv.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int max_host_columns = 4096;
constexpr int max_terminator = 64;
constexpr size_t max_field = 64u << 20;		// one value read from a file
constexpr size_t flush_bytes = 64u << 10;	// INSERT text sent in one request
constexpr int flush_rows = 200;
constexpr size_t host_block = 64u << 10;	// bytes of a host data file read at a time

// Holds two views of a column. type, size, prec and scale are what dbtablecolinfo reports and
// steer the conversions; the wire fields are the server's own type and length and are used for the
// bulk-load message. Callers number table columns from 1, so column n is cols[n - 1].
struct bcp_tablecol {
	std::string name;
	int type = 0;
	DBINT size = 0;
	int prec = 0;
	int scale = 0;
	bool identity = false;
	// as the server described it, for the bulk-load message
	int wire_type = 0;
	TDS_INT wire_size = 0;
	TDS_UCHAR collation[5] = {};
	TDSICONV *char_conv = nullptr;
	std::string declaration;	// the type as insert bulk names it; empty when it has none
};

// One field of the data file, in file order. The defaults of -1 are resolved late, by
// default_prefix and host_type_of, because they depend on the table column, which a query-out copy
// learns when it runs.
struct bcp_hostcol {
	int host_type = 0;		// 0: the table column's type
	int prefix_len = -1;		// -1: the type's default
	DBINT host_len = -1;		// -1: the type's own length or none; 0: no data, NULL
	std::string term;
	bool has_term = false;
	int table_col = 0;		// 0: the field is not copied
	// Set by bcp_colfmt, readfmt or default_host_format. check_host_format refuses a copy while a
	// declared field still lacks it.
	bool described = false;
};

// A program variable tied to the table column at the same index of cols. varaddr is borrowed: the
// variable is read again at each bcp_sendrow, so it must stay in place for as long as rows are
// sent. A column with bound still false is left out of the row.
struct bcp_bindcol {
	BYTE *varaddr = nullptr;
	int prefix_len = 0;
	DBINT varlen = -1;
	std::string term;
	bool has_term = false;
	int vartype = 0;
	bool bound = false;
};

// a value in host memory form: numbers in host order, a numeric as its whole record
struct bcp_value {
	bool null = true;
	int type = 0;
	// Money is held here as one integer counting ten-thousandths, 64 bits for SYBMONEY and 32 for
	// SYBMONEY4. Char and binary values have just their bytes, with no terminator, so the length
	// of the string is the length of the value.
	std::string bytes;
};

// Kept until the server has answered for the row, so that a refusal can be written to the error
// file with the row's number and its file bytes. exec_in leaves raw empty when there is no error
// file, which spares the memory.
struct pending_row {
	long rowno;
	std::string raw;
};

struct BCPINFO {
	bool started = false;
	std::string table;		// table name, or the query of a query-out copy
	std::string hostfile, errorfile;
	int direction = 0;
	std::vector<bcp_tablecol> cols;
	std::vector<bcp_hostcol> host;
	bool host_declared = false;
	std::vector<bcp_bindcol> binds;
	DBINT maxerrors = 10, firstrow = 0, lastrow = 0, batchsize = 0;
	bool keepidentity = false;
	std::string hints;

	// rows queued for the server and their outcome
	std::string insert_head;
	std::string pending;
	std::vector<pending_row> pending_rows;
	DBINT batch_done = 0;		// rows the server took since the last batch
	int last_batch = 0;		// rows of the last committed batch, for bcp_getbatchsize
	long rows_sent = 0;
	long errors = 0;
	long refused = 0;		// rows the server refused, left unrun or could not commit
	FILE *errfp = nullptr;
	// Also set when the bulk load cannot be opened or the data file has a read error. Nothing
	// resets it but the fresh structure made by bcp_init, so later rows and batches of the same
	// copy fail at once.
	bool failed = false;		// the connection failed: nothing more can be sent
	long rows_offered = 0;		// rows given to bcp_sendrow

	bool tran_open = false;		// INSERT path: the batch's transaction is open

	bool bulk_protocol = false;	// rows go as bulk-load messages
	bool bulk_open = false;		// a bulk-load message is being written
	TDSRESULTINFO *bulk_info = nullptr;	// the message's columns
	// The table columns the open message was described with. A row for a different set cannot
	// follow in that message, and send_bulk_row compares against this list.
	std::vector<int> bulk_targets;
	std::vector<std::string> bulk_values;	// one value per column of the row being sent
	// One per column and sized once per message, because column_data of a text or image column
	// points at its element here.
	std::vector<TDSBLOB> bulk_blobs;
};

// column_data points into strings and blobs that the vectors own, not at memory allocated with the
// result. It is cleared before tds_free_results so that the library does not try to free it.
// Calling this with no result present does nothing.
void free_bulk_info(BCPINFO *info)
{
	if (!info->bulk_info)
		return;
	// the values live in bulk_values and bulk_blobs
	for (int i = 0; i < info->bulk_info->num_cols; ++i)
		info->bulk_info->columns[i]->column_data = nullptr;
	tds_free_results(info->bulk_info);
	info->bulk_info = nullptr;
}

/* ---------------------------------------------------------------- errors */

// Reports through the program's error handler with the text of this module.
int bcp_report(DBPROCESS *dbproc, int msgno, int severity, int oserr, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

int bcp_report(DBPROCESS *dbproc, int msgno, int severity, int oserr, const char *fmt, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	// The installed handler is fetched by swapping in a null one and then putting the old one
	// straight back; between the two calls no handler is set.
	EHANDLEFUNC handler = dberrhandle(nullptr);
	dberrhandle(handler);
	// The answer when no handler is installed, in which case the text goes to stderr. A handler
	// that returns INT_EXIT ends the whole program below.
	int answer = INT_CANCEL;
	if (handler) {
		char ostext[256] = "";
		if (oserr > 0)
			snprintf(ostext, sizeof(ostext), "%s", strerror(oserr));
		answer = handler(dbproc, severity, msgno, oserr > 0 ? oserr : DBNOERR, text, ostext);
	} else {
		fprintf(stderr, "DB-Library error %d (severity %d): %s\n", msgno, severity, text);
	}
	if (answer == INT_EXIT)
		exit(EXIT_FAILURE);
	return answer;
}

// Installed as the bcp_free hook by info_of. The bulk result is released before the structure is
// deleted, since its columns point into the structure's vectors. Both pointers in the DBPROCESS
// are cleared so that a later copy starts from nothing.
void bcp_free_info(DBPROCESS *dbproc)
{
	auto *info = static_cast<BCPINFO *>(dbproc->bcpinfo);
	if (info) {
		if (info->errfp)
			fclose(info->errfp);
		free_bulk_info(info);
		delete info;
	}
	dbproc->bcpinfo = nullptr;
	dbproc->bcp_free = nullptr;
}

// Returns the copy state, making it on request. Creation does not mark a copy as started, which
// lets bcp_options store hints before bcp_init has run. The null result covers a null dbproc, no
// state yet, or a failed allocation, and the last of these is reported.
BCPINFO *info_of(DBPROCESS *dbproc, bool create)
{
	if (!dbproc)
		return nullptr;
	if (!dbproc->bcpinfo && create) {
		dbproc->bcpinfo = new (std::nothrow) BCPINFO;
		if (!dbproc->bcpinfo) {
			dbperror(dbproc, SYBEMEM, ENOMEM);
			return nullptr;
		}
		dbproc->bcp_free = bcp_free_info;
	}
	return static_cast<BCPINFO *>(dbproc->bcpinfo);
}

// The gate used by the calls that need a successful bcp_init. A copy that failed to initialise, or
// that bcp_done or bcp_exec has ended, is reported as not started. A null dbproc gives null
// without a report, as there is no connection to report on.
BCPINFO *started(DBPROCESS *dbproc)
{
	BCPINFO *info = info_of(dbproc, false);
	if (!info || !info->started) {
		if (dbproc)
			bcp_report(dbproc, SYBEBCPI, EXPROGRAM, 0, "bcp_init must be called before any other bulk-copy routine");
		return nullptr;
	}
	return info;
}

// Runs a body with a way out for a failed allocation: nothing may be thrown to the caller.
template <typename R, typename F>
R guarded(DBPROCESS *dbproc, R on_failure, F body)
{
	// The public calls are used through a C interface, so an exception must stop here. A failed
	// allocation is reported as the library's memory error, anything else under this module's own
	// number, and the caller receives on_failure.
	try {
		return body();
	} catch (const std::bad_alloc &) {
		dbperror(dbproc, SYBEMEM, ENOMEM);
	} catch (...) {
		bcp_report(dbproc, SYBEBCIO, EXPROGRAM, 0, "bulk copy failed unexpectedly");
	}
	return on_failure;
}

/* ---------------------------------------------------------------- types */

bool is_char(int t)
{
	switch (t) {
	case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case XSYBCHAR: case XSYBVARCHAR:
	case SYBNTEXT: case SYBNVARCHAR: case XSYBNCHAR: case XSYBNVARCHAR: case SYBUNITEXT:
		return true;
	default:
		return false;
	}
}

bool is_nchar(int t)
{
	return t == SYBNTEXT || t == SYBNVARCHAR || t == XSYBNCHAR || t == XSYBNVARCHAR || t == SYBUNITEXT;
}

bool is_binary(int t)
{
	switch (t) {
	case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: case XSYBBINARY: case XSYBVARBINARY: case SYBLONGBINARY:
		return true;
	default:
		return false;
	}
}

bool is_blob(int t)
{
	return t == SYBTEXT || t == SYBIMAGE || t == SYBNTEXT || t == SYBUNITEXT;
}

bool is_numeric(int t)
{
	return t == SYBNUMERIC || t == SYBDECIMAL;
}

// bytes of a fixed-size value in memory, 0 for the others
int fixed_size(int t)
{
	// A result of 0 also serves as the test for "not fixed-size". Numeric types fall into that
	// group although their record has a constant size in memory, which is why callers test
	// is_numeric beside this.
	switch (t) {
	case SYBINT1: case SYBBIT: return 1;
	case SYBINT2: return 2;
	case SYBINT4: case SYBREAL: case SYBMONEY4: case SYBDATETIME4: return 4;
	case SYBINT8: case SYBFLT8: case SYBMONEY: case SYBDATETIME: return 8;
	case SYBUNIQUE: return 16;
	default: return 0;
	}
}

// The types a caller may name for a host field or a variable. Nullable wire types are not among
// them; a column reaches the conversion code under its client type.
bool known_type(int t)
{
	return is_char(t) || is_binary(t) || is_numeric(t) || fixed_size(t) > 0;
}

struct type_name {
	const char *name;
	int type;
};

constexpr type_name type_names[] = {
	{"SYBCHAR", SYBCHAR}, {"SYBVARCHAR", SYBVARCHAR}, {"SYBTEXT", SYBTEXT}, {"SYBNVARCHAR", SYBNVARCHAR},
	{"SYBNTEXT", SYBNTEXT}, {"SYBBINARY", SYBBINARY}, {"SYBVARBINARY", SYBVARBINARY}, {"SYBIMAGE", SYBIMAGE},
	{"SYBINT1", SYBINT1}, {"SYBINT2", SYBINT2}, {"SYBINT4", SYBINT4}, {"SYBINT8", SYBINT8},
	{"SYBREAL", SYBREAL}, {"SYBFLT8", SYBFLT8}, {"SYBBIT", SYBBIT}, {"SYBMONEY", SYBMONEY},
	{"SYBMONEY4", SYBMONEY4}, {"SYBDATETIME", SYBDATETIME}, {"SYBDATETIME4", SYBDATETIME4},
	{"SYBNUMERIC", SYBNUMERIC}, {"SYBDECIMAL", SYBDECIMAL}, {"SYBUNIQUE", SYBUNIQUE},
	{"XSYBCHAR", XSYBCHAR}, {"XSYBVARCHAR", XSYBVARCHAR}, {"XSYBNCHAR", XSYBNCHAR},
	{"XSYBNVARCHAR", XSYBNVARCHAR}, {"XSYBBINARY", XSYBBINARY}, {"XSYBVARBINARY", XSYBVARBINARY},
};

// Gives null for a type missing from the table, and writefmt then writes the number instead of a
// name.
const char *name_of_type(int t)
{
	for (const type_name &n : type_names)
		if (n.type == t)
			return n.name;
	return nullptr;
}

// Accepts an exact, case-sensitive name or a decimal number that known_type recognises, so both
// forms written by writefmt can be read back. The whole word must be used up: "56x" gives 0, the
// value for an unknown type.
int type_of_name(std::string_view s)
{
	for (const type_name &n : type_names)
		if (s == n.name)
			return n.type;
	int v = 0;
	auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	if (ec == std::errc() && p == s.data() + s.size() && known_type(v))
		return v;
	return 0;
}

/* ---------------------------------------------------------------- byte order of native files */

// Swaps a fixed-size value between host order and the file's little-endian order, field by field.
void swap_to_le(int type, std::string &bytes)
{
	// On a little-endian host memory already has the file's order, so the body compiles to
	// nothing. The same swap serves both directions, because reversing twice restores the value.
	if constexpr (std::endian::native == std::endian::little) {
		(void) type;
		(void) bytes;
	} else {
		auto rev = [&](size_t at, size_t n) {
			if (at + n <= bytes.size())
				std::reverse(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
		};
		switch (type) {
		case SYBINT2: case SYBINT4: case SYBINT8: case SYBREAL: case SYBFLT8: case SYBMONEY: case SYBMONEY4:
			rev(0, bytes.size());
			break;
		case SYBDATETIME:
			// Days and time are two separate 4-byte integers. Reversing all eight bytes together
			// would also exchange the two fields.
			rev(0, 4), rev(4, 4);
			break;
		case SYBDATETIME4:
			rev(0, 2), rev(2, 2);
			break;
		case SYBUNIQUE:
			// The first three fields of a GUID are integers and are swapped one by one; the last
			// eight bytes are a plain byte sequence and keep their order.
			rev(0, 4), rev(4, 2), rev(6, 2);
			break;
		default:
			break;
		}
	}
}

// The file bytes of a native value; false when the value cannot have that form.
bool native_encode(const bcp_value &v, std::string *out)
{
	if (is_numeric(v.type)) {
		if (v.bytes.size() < sizeof(TDS_NUMERIC))
			return false;
		const auto *n = reinterpret_cast<const TDS_NUMERIC *>(v.bytes.data());
		// The precision is checked before it is used as an index into the byte-count table.
		if (n->precision < 1 || n->precision > MAXPRECISION || n->scale > n->precision)
			return false;
		// Writes precision, scale, then the sign byte and as many magnitude bytes as the precision
		// needs. A numeric(5,2) takes 4 bytes of the array, so its file value is 6 bytes long. The
		// magnitude is copied as it stands, with no swap for the host's byte order.
		out->assign(1, static_cast<char>(n->precision));
		out->push_back(static_cast<char>(n->scale));
		out->append(reinterpret_cast<const char *>(n->array), static_cast<size_t>(tds_numeric_bytes_per_prec[n->precision]));
		return true;
	}
	*out = v.bytes;
	if (fixed_size(v.type))
		swap_to_le(v.type, *out);
	return true;
}

bool native_decode(int type, std::string_view file, bcp_value *v, std::string *why)
{
	v->null = false;
	v->type = type;
	if (is_numeric(type)) {
		// Two header bytes and at least a sign byte are needed before precision and scale can be
		// read at all.
		if (file.size() < 3) {
			*why = "numeric value too short";
			return false;
		}
		TDS_NUMERIC n;
		// The file carries just the bytes its precision needs, so the rest of the record's array
		// has to be zero beforehand.
		memset(&n, 0, sizeof(n));
		n.precision = static_cast<unsigned char>(file[0]);
		n.scale = static_cast<unsigned char>(file[1]);
		// The length must match the precision exactly, neither shorter nor longer. The test also
		// bounds the memcpy that follows, since its size comes from the file.
		if (n.precision < 1 || n.precision > MAXPRECISION || n.scale > n.precision ||
		    file.size() != 2 + static_cast<size_t>(tds_numeric_bytes_per_prec[n.precision])) {
			*why = "malformed numeric value";
			return false;
		}
		memcpy(n.array, file.data() + 2, file.size() - 2);
		v->bytes.assign(reinterpret_cast<const char *>(&n), sizeof(n));
		return true;
	}
	if (int size = fixed_size(type)) {
		// A zero length is refused here too: for a fixed-size type, NULL is the all-ones prefix
		// and not an empty value.
		if (file.size() != static_cast<size_t>(size)) {
			*why = "value of the wrong size for its type";
			return false;
		}
		v->bytes.assign(file);
		swap_to_le(type, v->bytes);
		return true;
	}
	v->bytes.assign(file);
	return true;
}

/* ---------------------------------------------------------------- values as text */

void civil_from_days(long z, int *y, int *m, int *d)
{
	// days since 1900-01-01 to a proleptic Gregorian date
	z += 693901;	// to days since 0000-03-01
	// Counting from 1 March puts the leap day at the end of a year. For day 0, z is 693901: era 4,
	// doe 109513, yoe 299 and doy 306; mp is then 10, giving day 1 and month 1, and the year is
	// 299 + 1600 + 1 = 1900. The two-way division makes the era round down for days before year 0.
	const long era = (z >= 0 ? z : z - 146096) / 146097;
	const long doe = z - era * 146097;
	const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const long mp = (5 * doy + 2) / 153;
	*d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	*m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	*y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

template <typename T>
bool append_number(std::string *out, T v)
{
	char buf[64];
	// to_chars ignores the locale, so the decimal mark is a point, and for floating types it gives
	// the shortest text that reads back as the same value.
	auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
	if (ec != std::errc())
		return false;
	out->append(buf, p);
	return true;
}

// The text form of a value, as character files hold it and as literals are built from.
bool value_text(const bcp_value &v, std::string *out, std::string *why)
{
	out->clear();
	const char *p = v.bytes.data();
	const size_t n = v.bytes.size();
	// Sizes are checked before any memcpy, because the value may come from a program variable
	// whose length the caller gave. The && chains below rely on it running first.
	auto need = [&](size_t size) {
		if (n >= size)
			return true;
		*why = "value too short for its type";
		return false;
	};
	if (is_char(v.type)) {
		*out = v.bytes;
		return true;
	}
	if (is_binary(v.type)) {
		static const char hex[] = "0123456789ABCDEF";
		out->reserve(n * 2);
		for (size_t i = 0; i < n; ++i) {
			// Two digits per byte, high half first: the byte 0x4F becomes "4F". The 0x prefix is
			// not part of this form; make_literal adds it for SQL.
			out->push_back(hex[static_cast<unsigned char>(p[i]) >> 4]);
			out->push_back(hex[static_cast<unsigned char>(p[i]) & 15]);
		}
		return true;
	}
	switch (v.type) {
	case SYBINT1:
		return need(1) && append_number(out, static_cast<unsigned>(static_cast<unsigned char>(p[0])));
	case SYBBIT:
		return need(1) && append_number(out, p[0] ? 1 : 0);
	case SYBINT2: {
		int16_t x;
		return need(2) && (memcpy(&x, p, 2), append_number(out, x));
	}
	case SYBINT4: {
		int32_t x;
		return need(4) && (memcpy(&x, p, 4), append_number(out, x));
	}
	case SYBINT8: {
		int64_t x;
		return need(8) && (memcpy(&x, p, 8), append_number(out, x));
	}
	case SYBFLT8:
	case SYBREAL: {
		double x;
		if (v.type == SYBREAL) {
			float f;
			if (!need(4))
				return false;
			memcpy(&f, p, 4);
			// Infinity minus itself is not a number and so differs from 0, which lets the second
			// test catch infinities while the first catches NaN. Neither has a text form the
			// server would read as a number.
			if (f != f || f - f != 0) {
				*why = "not a finite number";
				return false;
			}
			// Formatted as a float, not widened to double first: 0.1 stored in 4 bytes prints as
			// 0.1, whereas the widened value would print many more digits.
			return append_number(out, f);
		}
		if (!need(8))
			return false;
		memcpy(&x, p, 8);
		if (x != x || x - x != 0) {
			*why = "not a finite number";
			return false;
		}
		return append_number(out, x);
	}
	case SYBMONEY:
	case SYBMONEY4: {
		int64_t units;
		if (v.type == SYBMONEY) {
			if (!need(8))
				return false;
			memcpy(&units, p, 8);
		} else {
			int32_t u4;
			if (!need(4))
				return false;
			memcpy(&u4, p, 4);
			units = u4;
		}
		// The magnitude is taken in unsigned arithmetic because the smallest 64-bit value has no
		// positive counterpart. The sign is printed separately so that it survives a whole part of
		// zero: -5 units print as -0.0005 and -12345 units as -1.2345.
		uint64_t mag = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
		char buf[40];
		snprintf(buf, sizeof(buf), "%s%llu.%04llu", units < 0 ? "-" : "", static_cast<unsigned long long>(mag / 10000),
			 static_cast<unsigned long long>(mag % 10000));
		*out = buf;
		return true;
	}
	case SYBNUMERIC:
	case SYBDECIMAL: {
		if (!need(sizeof(TDS_NUMERIC)))
			return false;
		char buf[128];
		if (tds_numeric_to_string(reinterpret_cast<const TDS_NUMERIC *>(p), buf) < 0) {
			*why = "malformed numeric value";
			return false;
		}
		*out = buf;
		return true;
	}
	case SYBDATETIME:
	case SYBDATETIME4: {
		long days;
		long ms;
		if (v.type == SYBDATETIME) {
			TDS_DATETIME dt;
			if (!need(8))
				return false;
			memcpy(&dt, p, 8);
			// Time is counted in three-hundredths of a second, and a day has 86400 * 300 =
			// 25920000 of them. A larger count would print an hour of 24 or more.
			if (dt.dttime < 0 || dt.dttime >= 25920000) {
				*why = "time of day out of range";
				return false;
			}
			days = dt.dtdays;
			// Converts three-hundredths of a second to milliseconds, rounded: 1 gives 11 / 3 = 3,
			// 2 gives 21 / 3 = 7 and 3 gives 31 / 3 = 10. The largest valid count gives
			// 23:59:59.997, so rounding does not reach the next day.
			ms = (static_cast<long>(dt.dttime) * 10 + 1) / 3;
		} else {
			TDS_DATETIME4 dt;
			if (!need(4))
				return false;
			memcpy(&dt, p, 4);
			if (dt.minutes >= 1440) {
				*why = "time of day out of range";
				return false;
			}
			days = dt.days;
			ms = static_cast<long>(dt.minutes) * 60000;
		}
		int y, m, d;
		civil_from_days(days, &y, &m, &d);
		char buf[48];
		snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02ld:%02ld:%02ld.%03ld", y, m, d, ms / 3600000, ms / 60000 % 60,
			 ms / 1000 % 60, ms % 1000);
		*out = buf;
		return true;
	}
	case SYBUNIQUE: {
		TDS_UNIQUE u;
		if (!need(16))
			return false;
		memcpy(&u, p, 16);
		char buf[40];
		snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", u.Data1, u.Data2, u.Data3,
			 u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
		*out = buf;
		return true;
	}
	default:
		*why = "type cannot be shown as text";
		return false;
	}
}

// Line feeds are not removed, and a carriage return goes from the end alone, where a line written
// with CR LF leaves one. The result is a view into the caller's text and lives no longer than
// that.
std::string_view trim_blanks(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

// Converts a value to another type (precision and scale for a numeric destination).
bool convert_value(const bcp_value &from, int to, int prec, int scale, bcp_value *out, std::string *why)
{
	out->null = from.null;
	out->type = to;
	out->bytes.clear();
	if (from.null)
		return true;
	// Equal types are copied as they are, except numerics, which still go through tds_convert
	// because the destination may have another precision or scale. Binary types are
	// interchangeable, since they differ in their limits and not in their bytes.
	if ((from.type == to && !is_numeric(to)) || (is_binary(from.type) && is_binary(to))) {
		out->bytes = from.bytes;
		return true;
	}
	// Text going to text also passes through here, ahead of the trimming below, so blanks around a
	// character value are kept.
	if (is_char(to)) {
		return value_text(from, &out->bytes, why);
	}
	std::string_view src = from.bytes;
	int srctype = from.type;
	std::string text;
	if (is_char(srctype)) {
		// Applies to text that is to become a number, a date or binary. Here " 42 " reads as 42,
		// and "0x4F" loses its prefix so that the hexadecimal digits are what gets converted.
		src = trim_blanks(src);
		if (is_binary(to) && src.size() >= 2 && src[0] == '0' && (src[1] == 'x' || src[1] == 'X'))
			src.remove_prefix(2);
		srctype = SYBVARCHAR;
	}
	CONV_RESULT cr;
	memset(&cr, 0, sizeof(cr));
	if (is_numeric(to)) {
		// For numerics the wanted precision and scale are inputs, set in the result before the
		// call. Without a usable precision the destination is 38 digits with no decimal places.
		cr.n.precision = static_cast<unsigned char>(prec > 0 && prec <= MAXPRECISION ? prec : 38);
		cr.n.scale = static_cast<unsigned char>(prec > 0 && scale <= prec ? scale : 0);
	}
	// On success rc is the length of the converted value, and negative codes are errors. All
	// binary destinations are converted as SYBVARBINARY, so the result comes back in one form, an
	// allocated buffer.
	TDS_INT rc = tds_convert(dblib_context, srctype, src.data(), static_cast<TDS_UINT>(src.size()), is_binary(to) ? SYBVARBINARY : to, &cr);
	if (rc < 0) {
		*why = rc == TDS_CONV_OVERFLOW ? "value out of range for the column"
		       : rc == TDS_CONV_BAD_SYNTAX ? "value does not read as the column's type"
		       : "value cannot be converted to the column's type";
		return false;
	}
	if (is_binary(to)) {
		// tds_convert allocated this buffer, so it is copied and then freed here.
		out->bytes.assign(cr.ib, static_cast<size_t>(rc));
		free(cr.ib);
	} else if (is_numeric(to)) {
		out->bytes.assign(reinterpret_cast<const char *>(&cr.n), sizeof(TDS_NUMERIC));
	} else {
		// The members of the result union share one address, so copying the type's size from its
		// start picks up whichever member was set. A returned length that differs from that size
		// is treated as a failed conversion.
		int size = fixed_size(to);
		if (size <= 0 || rc != size) {
			*why = "value cannot be converted to the column's type";
			return false;
		}
		out->bytes.assign(reinterpret_cast<const char *>(&cr), static_cast<size_t>(size));
	}
	return true;
}

// The SQL literal that puts a value into a table column.
bool make_literal(DBPROCESS *dbproc, const bcp_tablecol &col, const bcp_value &v, std::string *out, std::string *why)
{
	if (v.null) {
		*out = "NULL";
		return true;
	}
	bcp_value conv;
	// Converting to the column's type before building the text means a value that does not fit is
	// refused here with its row, and the literal is always made from a value of the column's own
	// type.
	if (!convert_value(v, col.type, col.prec, col.scale, &conv, why))
		return false;
	if (is_binary(col.type)) {
		std::string hex;
		bcp_value b = conv;
		b.type = SYBBINARY;
		value_text(b, &hex, why);
		*out = "0x" + hex;
		return true;
	}
	std::string text;
	if (!value_text(conv, &text, why))
		return false;
	// Numbers, money and bits are written bare, and their text contains digits, signs, a point or
	// an exponent. The quoted types can hold arbitrary text or punctuation.
	bool quote = is_char(col.type) || col.type == SYBDATETIME || col.type == SYBDATETIME4 || col.type == SYBUNIQUE;
	if (!quote) {
		*out = text;
		return true;
	}
	TDSSOCKET *tds = dbproc->tds_socket;
	// The first call measures and the second writes. One extra byte holds the terminating zero and
	// is cut off again by resize. The quoted length differs from the plain one when the text
	// contains quote characters, which are doubled.
	int len = tds_quote_string(tds, nullptr, text.data(), static_cast<int>(text.size()));
	std::string quoted(static_cast<size_t>(len) + 1, '\0');
	tds_quote_string(tds, quoted.data(), text.data(), static_cast<int>(text.size()));
	quoted.resize(static_cast<size_t>(len));
	*out = (is_nchar(col.type) ? "N" : "") + quoted;
	return true;
}

/* ---------------------------------------------------------------- table names and descriptions */

// A table name of up to four parts, each plain, [bracketed] or "quoted"; parts may be empty
// between dots (database..table). Anything else would change the SQL it is put into.
bool safe_table_name(std::string_view s)
{
	// The name is pasted into SQL as it stands by describe_table, insert_head, open_bulk and
	// exec_out, so bcp_init has to apply this check before any of them runs. A query-out copy
	// skips it, because there the text is meant to be a whole query.
	if (s.empty())
		return false;
	int parts = 0;
	size_t i = 0;
	for (;;) {
		++parts;
		if (i < s.size() && (s[i] == '[' || s[i] == '"')) {
			char close = s[i] == '[' ? ']' : '"';
			++i;
			for (;;) {
				if (i >= s.size())
					return false;
				if (s[i] == close) {
					// A doubled closing mark stands for the character itself and does not end the
					// part: [a]]b] is one part naming a]b. A bracket or quote that is never closed
					// makes the whole name invalid.
					if (i + 1 < s.size() && s[i + 1] == close) {
						i += 2;
						continue;
					}
					++i;
					break;
				}
				++i;
			}
		} else {
			size_t start = i;
			while (i < s.size()) {
				unsigned char c = static_cast<unsigned char>(s[i]);
				// Digits and $ are allowed after the first character of a plain part. Bytes from
				// 0x80 up are let through so that names in UTF-8 or a national code page can be
				// written without brackets.
				bool ok = isalpha(c) || c == '_' || c == '#' || c == '@' || c >= 0x80 ||
					  (i > start && (isdigit(c) || c == '$'));
				if (!ok)
					break;
				++i;
			}
		}
		if (i == s.size())
			break;
		// After a part there may be just a dot, and a fourth part may not be followed by another.
		// In database..table the middle part matches no characters and the scan goes straight on
		// to the next dot.
		if (s[i] != '.' || parts >= 4)
			return false;
		++i;
	}
	// the last part names the table and may not be empty
	return s.back() != '.';
}

// Column names, types and sizes of the table, from a query that selects no row.
bool describe_table(DBPROCESS *dbproc, BCPINFO *info)
{
	dbfreebuf(dbproc);
	// A condition that is never true gives the column description without any rows, for a view as
	// well as for a table.
	std::string sql = "select * from " + info->table + " where 1 = 0";
	if (dbcmd(dbproc, sql.c_str()) != SUCCEED)
		return false;
	bool ok = dbsqlexec(dbproc) == SUCCEED;
	bool described = false;
	RETCODE rc;
	// Results are read to the end even after a failure, as the connection cannot take the next
	// command until the reply is consumed. A dead connection has nothing more to read.
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (rc == FAIL) {
			ok = false;
			if (dbdead(dbproc))
				break;
			continue;
		}
		// The first result with columns describes the table; later ones are passed over so that
		// their columns are not added to the list.
		if (described || dbnumcols(dbproc) <= 0)
			continue;
		int n = dbnumcols(dbproc);
		for (int c = 1; c <= n; ++c) {
			DBCOL dc;
			memset(&dc, 0, sizeof(dc));
			dc.SizeOfStruct = sizeof(dc);
			if (dbtablecolinfo(dbproc, c, &dc) != SUCCEED) {
				ok = false;
				break;
			}
			bcp_tablecol col;
			col.name = dc.Name;
			col.type = dc.Type;
			col.size = dc.MaxLength;
			col.prec = dc.Precision;
			col.scale = dc.Scale;
			col.identity = dc.Identity != 0;
			if (const TDSCOLUMN *tc = dbcolptr(dbproc, c)) {
				// The server's own type and length, before the library mapped them to client
				// types. open_bulk has to describe columns in these terms, and bulk_value measures
				// converted text against this length.
				col.wire_type = tc->on_server.column_type;
				col.wire_size = tc->on_server.column_size;
				memcpy(col.collation, tc->column_collation, sizeof(col.collation));
				col.char_conv = tc->char_conv;
				char decl[64] = "";
				if (tds_get_column_declaration(dbproc->tds_socket, const_cast<TDSCOLUMN *>(tc), decl))
					col.declaration = decl;
			}
			info->cols.push_back(std::move(col));
		}
		described = true;
	}
	if (!ok || !described || info->cols.empty()) {
		bcp_report(dbproc, SYBEBCTAB, EXUSER, 0, "Unable to describe table %s", info->table.c_str());
		return false;
	}
	return true;
}

/* ---------------------------------------------------------------- sending rows */

std::string quoted_name(DBPROCESS *dbproc, const std::string &name)
{
	// Measured first and then written, like the string literal in make_literal. Quoting lets
	// column names with blanks or reserved words appear in the statements.
	int len = tds_quote_id(dbproc->tds_socket, nullptr, name.c_str(), static_cast<int>(name.size()));
	std::string out(static_cast<size_t>(len) + 1, '\0');
	tds_quote_id(dbproc->tds_socket, out.data(), name.c_str(), static_cast<int>(name.size()));
	out.resize(static_cast<size_t>(len));
	return out;
}

// "insert into T (a, b) values (" for the table columns that receive values (1-based)
std::string insert_head(DBPROCESS *dbproc, const BCPINFO *info, const std::vector<int> &cols)
{
	// The statement is left open after "values (": queue_row appends the literals and the closing
	// bracket. The literals must come in the order of cols, which send_row keeps by walking the
	// same list.
	std::string head = "insert into " + info->table + " (";
	for (size_t i = 0; i < cols.size(); ++i) {
		if (i)
			head += ", ";
		head += quoted_name(dbproc, info->cols[static_cast<size_t>(cols[i] - 1)].name);
	}
	head += ") values (";
	return head;
}

void write_error_row(BCPINFO *info, long rowno, const char *why, const std::string &raw)
{
	if (!info->errfp)
		return;
	// The marker line goes ahead of the row's own bytes, and a line feed is added after them if
	// they lack one, so the next marker starts on its own line. The flush after each row keeps the
	// file current if the program ends early.
	fprintf(info->errfp, "#@ row %ld: %s\n", rowno, why);
	fwrite(raw.data(), 1, raw.size(), info->errfp);
	if (raw.empty() || raw.back() != '\n')
		fputc('\n', info->errfp);
	fflush(info->errfp);
}

// A row that will not reach the table: reported, kept in the error file, counted.
void reject_row(DBPROCESS *dbproc, BCPINFO *info, long rowno, int column, const std::string &why, const std::string &raw)
{
	// Column 0 stands for a problem with the row as a whole, and gets a milder severity and a
	// message without a column number. The count goes up before the handler is called, and the row
	// is written to the error file after it returns.
	++info->errors;
	if (column > 0)
		bcp_report(dbproc, SYBEBCROW, EXCONVERSION, 0, "Row %ld, column %d: %s", rowno, column, why.c_str());
	else
		bcp_report(dbproc, SYBEBCROW, EXINFO, 0, "Row %ld: %s", rowno, why.c_str());
	write_error_row(info, rowno, why.c_str(), raw);
}

// Sends the queued rows; false when the connection failed.
bool flush_rows_now(DBPROCESS *dbproc, BCPINFO *info)
{
	if (info->pending_rows.empty())
		return !info->failed;
	if (info->failed)
		return false;
	dbfreebuf(dbproc);
	std::vector<pending_row> rows = std::move(info->pending_rows);
	info->pending_rows.clear();
	std::string text = std::move(info->pending);
	info->pending.clear();
	if (dbcmd(dbproc, text.c_str()) != SUCCEED || dbsqlsend(dbproc) != SUCCEED) {
		info->failed = true;
		return false;
	}
	dbsqlok(dbproc);	// each statement's outcome is read below
	size_t idx = 0;
	RETCODE rc;
	// one result per INSERT; a server that ends the batch early leaves the rest unanswered
	while (idx <= rows.size() && (rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (idx < rows.size()) {
			if (rc == SUCCEED) {
				++info->batch_done;
			} else {
				++info->errors;
				++info->refused;
				write_error_row(info, rows[idx].rowno, "refused by the server", rows[idx].raw);
			}
		}
		++idx;
		if (rc == FAIL && dbdead(dbproc))
			break;
	}
	dbfreebuf(dbproc);
	if (dbdead(dbproc)) {
		info->failed = true;
		return false;
	}
	for (; idx < rows.size(); ++idx) {
		++info->errors;
		++info->refused;
		write_error_row(info, rows[idx].rowno, "not executed by the server", rows[idx].raw);
	}
	return true;
}

// Runs one statement of this module's own and reads its results; false when it failed.
bool run_statement(DBPROCESS *dbproc, BCPINFO *info, const std::string &sql)
{
	// Used for begin, commit, rollback and insert bulk. The results are drained whether or not
	// sending worked, and a dead connection marks the whole copy as failed, while a plain refusal
	// is left for the caller to judge.
	dbfreebuf(dbproc);
	bool ok = dbcmd(dbproc, sql.c_str()) == SUCCEED && dbsqlexec(dbproc) == SUCCEED;
	RETCODE rc;
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (rc == FAIL) {
			ok = false;
			if (dbdead(dbproc))
				break;
		}
	}
	dbfreebuf(dbproc);
	if (dbdead(dbproc))
		info->failed = true;
	return ok && !info->failed;
}

bool queue_row(DBPROCESS *dbproc, BCPINFO *info, const std::string &values, long rowno, std::string raw)
{
	// a batch is one transaction: a copy cut short leaves only the batches reported committed
	if (!info->tran_open) {
		// The transaction is opened by the first row and not by the end of the previous batch, so
		// a batch without rows sends nothing to the server.
		if (!run_statement(dbproc, info, "begin transaction"))
			return false;
		info->tran_open = true;
	}
	info->pending += info->insert_head;
	info->pending += values;
	info->pending += ")\n";
	info->pending_rows.push_back({rowno, std::move(raw)});
	// A flush here leaves tran_open set, and later rows of the batch join the same transaction.
	// With the limits above, 1000 short rows go out in five requests of 200 and are committed
	// together by end_batch.
	if (info->pending.size() >= flush_bytes || static_cast<int>(info->pending_rows.size()) >= flush_rows)
		return flush_rows_now(dbproc, info);
	return true;
}

/* ---------------------------------------------------------------- the bulk-load message */

// The connection speaks the bulk-load forms this module writes.
bool bulk_capable(const TDSSOCKET *tds)
{
	// Any other protocol version, later 7.x ones included, takes the INSERT path. bcp_init asks
	// once, and the choice then holds for the whole copy.
	return tds && (tds->tds_version == 0x700 || tds->tds_version == 0x701);
}

// A fixed-size type goes in its nullable form, the only one that can carry a NULL.
bool sent_as_fixed(int type)
{
	switch (type) {
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBREAL: case SYBFLT8: case SYBBIT:
	case SYBMONEY: case SYBMONEY4: case SYBDATETIME: case SYBDATETIME4: case SYBUNIQUE:
		return true;
	default:
		return false;
	}
}

// `insert bulk`, then the column description that opens the message of one batch.
bool open_bulk(DBPROCESS *dbproc, BCPINFO *info, const std::vector<int> &targets)
{
	std::string sql = "insert bulk " + info->table + " (";
	for (size_t k = 0; k < targets.size(); ++k) {
		const bcp_tablecol &col = info->cols[static_cast<size_t>(targets[k] - 1)];
		// The statement must name a type for each column, so a column without a declaration cannot
		// be part of a bulk load at all. This ends the copy and not just the row, as the next row
		// would meet the same column.
		if (col.declaration.empty()) {
			bcp_report(dbproc, SYBEBCBNM, EXUSER, 0, "Column %s has a type bulk copy cannot send", col.name.c_str());
			info->failed = true;
			return false;
		}
		sql += (k ? ", " : "") + quoted_name(dbproc, col.name) + " " + col.declaration;
	}
	sql += ")";
	// The hints go into the statement unquoted. bcp_options has already passed them through
	// known_hints, which limits what they can contain.
	if (!info->hints.empty())
		sql += " with (" + info->hints + ")";
	if (!run_statement(dbproc, info, sql)) {
		// the server refused the copy (its message has been shown): no row of it can go in
		info->failed = true;
		return false;
	}

	free_bulk_info(info);
	// Starts from a fresh description for each batch; the one from the previous batch has just
	// been released. The order of its columns is the order of targets and so of the values in a
	// row.
	info->bulk_info = tds_alloc_results(static_cast<int>(targets.size()));
	if (!info->bulk_info) {
		dbperror(dbproc, SYBEMEM, ENOMEM);
		info->failed = true;
		return false;
	}
	for (size_t k = 0; k < targets.size(); ++k) {
		const bcp_tablecol &src = info->cols[static_cast<size_t>(targets[k] - 1)];
		TDSCOLUMN *col = info->bulk_info->columns[k];
		// Maps a nullable wire type and its length to the matching fixed type, for example a
		// 4-byte nullable integer to SYBINT4. Types outside sent_as_fixed keep the server's type
		// and length unchanged.
		const int fixed = tds_get_conversion_type(src.wire_type, src.wire_size);
		col->column_nullable = 1;
		col->column_flags = 1;
		if (sent_as_fixed(fixed)) {
			col->column_type = static_cast<TDS_SMALLINT>(fixed);
			col->column_size = tds_get_size_by_type(fixed);
		} else {
			col->column_type = static_cast<TDS_SMALLINT>(src.wire_type);
			col->column_size = src.wire_size;
		}
		col->column_prec = static_cast<TDS_TINYINT>(src.prec);
		col->column_scale = static_cast<TDS_TINYINT>(src.scale);
		memcpy(col->column_collation, src.collation, sizeof(col->column_collation));
		// The name is cut to fit the library's fixed array, with one byte kept for the terminating
		// zero.
		const size_t n = std::min(src.name.size(), sizeof(col->column_name) - 1);
		memcpy(col->column_name, src.name.data(), n);
		col->column_name[n] = '\0';
		col->column_namelen = static_cast<TDS_SMALLINT>(n);
	}
	info->bulk_targets = targets;
	// Both vectors get their full size here and are not resized while the message is open, because
	// send_bulk_row stores the addresses of their elements in the column records.
	info->bulk_values.assign(targets.size(), std::string());
	info->bulk_blobs.assign(targets.size(), TDSBLOB {});

	TDSSOCKET *tds = dbproc->tds_socket;
	// The insert bulk statement has been answered by now, and the rows travel in a message of
	// their own. It stays open, marked by bulk_open, until close_bulk ends it, so no other command
	// may be sent on the connection in between.
	if (tds_request_open(tds) != TDS_SUCCEED) {
		info->failed = true;
		return false;
	}
	tds->out_flag = TDS_PKT_BULK;
	tds7_send_result(tds, info->bulk_info);
	info->bulk_open = true;
	return true;
}

// A value in the form the bulk-load row carries for its column: host-order numbers, a numeric
// record, text in the server's character set. False (with why) when it cannot have that form.
bool bulk_value(DBPROCESS *dbproc, const bcp_tablecol &col, const bcp_value &v, std::string *out, std::string *why)
{
	bcp_value conv;
	if (!convert_value(v, col.type, col.prec, col.scale, &conv, why))
		return false;
	if (is_char(col.type)) {
		size_t len = 0;
		// May return the input pointer when there is nothing to convert, or newly allocated text
		// otherwise. The pointer comparison below decides whether there is something to free, and
		// the copy into out is made before that.
		const char *text = tds_convert_string(dbproc->tds_socket, col.char_conv, conv.bytes.data(),
						      static_cast<int>(conv.bytes.size()), &len);
		if (!text) {
			*why = "text cannot be converted to the server's character set";
			return false;
		}
		out->assign(text, len);
		if (text != conv.bytes.data())
			free(const_cast<char *>(text));
	} else {
		*out = std::move(conv.bytes);
	}
	const bool blob = is_blob(col.wire_type);
	// Compared after the character conversion, in bytes as the server counts them: an nvarchar(10)
	// column has a length of 20, and ten two-byte characters just fit. Fixed-size and numeric
	// values have had their size settled by the conversion.
	if (!blob && !is_numeric(col.type) && !fixed_size(col.type) && out->size() > static_cast<size_t>(col.wire_size)) {
		*why = "value longer than its column";
		return false;
	}
	// The size is passed on in a signed 32-bit field, where a negative number means NULL, so this
	// is the largest length that can be represented.
	if (blob && out->size() > 0x7FFFFFFFu) {
		*why = "value longer than its column";
		return false;
	}
	return true;
}

// One row into the open message; values[k] belongs to the k-th column of the message.
enum row_outcome { ROW_SENT, ROW_REJECTED, ROW_FAILED };

row_outcome send_bulk_row(DBPROCESS *dbproc, BCPINFO *info, const std::vector<int> &targets,
			  const std::vector<const bcp_value *> &values, const std::vector<int> &report_cols, long rowno,
			  std::string raw)
{
	if (info->failed)
		return ROW_FAILED;
	// The message opened with one list of columns, and each row in it must supply exactly those.
	// Callers can change the set of columns after ending the batch, because the next row then
	// opens a new message.
	if (info->bulk_open && info->bulk_targets != targets) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "The bound columns changed inside a batch");
		return ROW_FAILED;
	}
	// every value in its column's form before anything of the row is sent
	std::vector<std::string> cells(targets.size());
	for (size_t k = 0; k < targets.size(); ++k) {
		const bcp_tablecol &col = info->cols[static_cast<size_t>(targets[k] - 1)];
		std::string why;
		// Values go into the local cells first. A bad one therefore rejects its row before a byte
		// of it is in the message, which could not be taken back without abandoning the whole
		// batch.
		if (!values[k]->null && !bulk_value(dbproc, col, *values[k], &cells[k], &why)) {
			reject_row(dbproc, info, rowno, report_cols[k], why, raw);
			return ROW_REJECTED;
		}
	}
	// Opened after the row has been converted, so a copy whose rows are all bad never starts a
	// bulk load.
	if (!info->bulk_open && !open_bulk(dbproc, info, targets))
		return ROW_FAILED;
	for (size_t k = 0; k < targets.size(); ++k) {
		TDSCOLUMN *col = info->bulk_info->columns[k];
		// The string is moved to its final place before its address is taken. A short string keeps
		// its characters inside the object itself, so a pointer taken from cells would not survive
		// the move.
		info->bulk_values[k] = std::move(cells[k]);
		std::string &cell = info->bulk_values[k];
		if (values[k]->null) {
			// A size of -1 marks NULL. An empty value has size 0 and a data pointer, which keeps
			// the two apart in the row.
			col->column_cur_size = -1;
			col->column_data = nullptr;
			continue;
		}
		col->column_cur_size = static_cast<TDS_INT>(cell.size());
		auto *bytes = reinterpret_cast<unsigned char *>(cell.data());
		if (is_blob(col->column_type)) {
			// the row carries a text pointer and timestamp the server does not read on a load
			TDSBLOB &b = info->bulk_blobs[k];
			memset(&b, 0, sizeof(b));
			b.textvalue = reinterpret_cast<TDS_CHAR *>(bytes);
			col->column_data = reinterpret_cast<unsigned char *>(&b);
		} else {
			col->column_data = bytes;
		}
	}
	tds_send_row(dbproc->tds_socket, info->bulk_info);
	if (dbdead(dbproc)) {
		info->failed = true;
		return ROW_FAILED;
	}
	// Noted once the row has been written. The server's verdict comes for the batch as a whole, so
	// the rows are kept until close_bulk knows it; with no batch size set, that means every row
	// sent.
	info->pending_rows.push_back({rowno, std::move(raw)});
	return ROW_SENT;
}

// Ends the open message (DONE), or abandons it (the ignore bit: the server keeps none of it),
// and reads the server's reply: the rows it committed, 0 when it refused the batch, -1 when the
// connection failed.
DBINT close_bulk(DBPROCESS *dbproc, BCPINFO *info, bool abandon)
{
	TDSSOCKET *tds = dbproc->tds_socket;
	info->bulk_open = false;
	std::vector<pending_row> rows = std::move(info->pending_rows);
	info->pending_rows.clear();
	int rc;
	if (abandon) {
		rc = tds_write_packet(tds, 0x03);
		tds_set_state(tds, TDS_PENDING);
	} else {
		tds_send_done_token(tds, 0, 0);
		rc = tds_query_flush_packet(tds);
	}
	if (rc != TDS_SUCCEED || dbdead(dbproc)) {
		info->failed = true;
		return -1;
	}
	// the reply reads as that of a command sent through dbsqlsend
	dbproc->done_pending = 0;
	dbproc->sent_esmsg = 0;
	dbproc->command_state = DBCMD_SENT;
	dbproc->dbresults_state = DBRES_PENDING;
	bool ok = dbsqlok(dbproc) == SUCCEED;
	DBINT count = -1;
	RETCODE res;
	bool first = true;
	while ((res = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (res == FAIL) {
			ok = false;
			if (dbdead(dbproc))
				break;
		} else if (first) {
			count = dbcount(dbproc);
		}
		first = false;
	}
	dbfreebuf(dbproc);
	if (dbdead(dbproc)) {
		info->failed = true;
		return -1;
	}
	if (abandon)
		return 0;
	if (!ok) {
		for (const pending_row &r : rows) {
			++info->errors;
			write_error_row(info, r.rowno, "refused by the server", r.raw);
		}
		info->refused += static_cast<long>(rows.size());
		return 0;
	}
	return count >= 0 ? count : static_cast<DBINT>(rows.size());
}

DBINT end_batch(DBPROCESS *dbproc, BCPINFO *info)
{
	DBINT n;
	if (info->bulk_protocol) {
		if (info->failed)
			return -1;
		n = info->bulk_open ? close_bulk(dbproc, info, false) : 0;
		if (n < 0)
			return -1;
	} else {
		if (!flush_rows_now(dbproc, info))
			return -1;
		if (info->tran_open) {
			info->tran_open = false;
			if (!run_statement(dbproc, info, "commit transaction")) {
				// nothing of the batch is known to be in the table
				info->refused += info->batch_done;
				info->batch_done = 0;
				return -1;
			}
		}
		n = info->batch_done;
	}
	info->batch_done = 0;
	info->rows_sent += n;
	info->last_batch = n;
	return n;
}

// A copy given up: the open batch is taken back, so the table holds only committed batches.
void abandon_batch(DBPROCESS *dbproc, BCPINFO *info)
{
	// The queue is dropped without being sent or written to the error file. Clearing it first also
	// means that close_bulk finds no rows to report.
	info->pending.clear();
	info->pending_rows.clear();
	info->batch_done = 0;
	// On a failed connection there is nothing to take back by command; the server itself rolls
	// back an open transaction when its connection ends.
	if (info->failed || dbdead(dbproc))
		return;
	if (info->bulk_open)
		close_bulk(dbproc, info, true);
	if (info->tran_open) {
		info->tran_open = false;
		run_statement(dbproc, info, "rollback transaction");
	}
}

// One row for the server by the path of the connection; values[k] belongs to targets[k].
row_outcome send_row(DBPROCESS *dbproc, BCPINFO *info, const std::vector<int> &targets,
		     const std::vector<const bcp_value *> &values, const std::vector<int> &report_cols, long rowno,
		     std::string raw)
{
	if (info->bulk_protocol)
		return send_bulk_row(dbproc, info, targets, values, report_cols, rowno, std::move(raw));
	std::string sql, why;
	for (size_t k = 0; k < targets.size(); ++k) {
		std::string lit;
		const bcp_tablecol &col = info->cols[static_cast<size_t>(targets[k] - 1)];
		// All literals are made before the row is queued, so a bad value leaves no half-written
		// statement in the pending text.
		if (!make_literal(dbproc, col, *values[k], &lit, &why)) {
			reject_row(dbproc, info, rowno, report_cols[k], why, raw);
			return ROW_REJECTED;
		}
		if (k)
			sql += ", ";
		sql += lit;
	}
	// ROW_SENT means queued here: the server may still refuse the row, which shows up later in
	// errors when the queue is flushed.
	return queue_row(dbproc, info, sql, rowno, std::move(raw)) ? ROW_SENT : ROW_FAILED;
}

/* ---------------------------------------------------------------- program variables */

// The value of a bound program variable, as bcp_bind and bcp_collen describe it.
bool bound_value(const bcp_tablecol &col, const bcp_bindcol &b, bcp_value *v, std::string *why)
{
	v->null = true;
	// Without a type of its own the variable is taken to have the column's type. The type is set
	// even for NULL, as the conversion code reads it.
	v->type = b.vartype ? b.vartype : col.type;
	v->bytes.clear();
	if (!b.bound)
		return true;
	const BYTE *p = b.varaddr;
	long len = b.varlen;
	if (b.prefix_len > 0) {
		uint32_t plen = 0;
		switch (b.prefix_len) {
		// The prefix is in host byte order, unlike the one in a data file, and memcpy is used
		// because the variable need not be aligned.
		case 1: plen = p[0]; break;
		case 2: { uint16_t x; memcpy(&x, p, 2); plen = x; break; }
		default: memcpy(&plen, p, 4); break;
		}
		p += b.prefix_len;
		// When both a prefix and a length are given the smaller one wins: a prefix of 12 with
		// varlen 8 gives 8 bytes.
		if (len < 0 || plen < static_cast<uint32_t>(len))
			len = static_cast<long>(plen);
	}
	// a length of 0 is NULL; a prefix of 0 is an empty value of a type that can be empty
	if (len == 0 && (b.varlen == 0 || fixed_size(v->type) || is_numeric(v->type)))
		return true;
	// No length was given by either means. It is then taken from the type, from the terminator, or
	// from the zero byte that ends a C string, in that order; a binary variable with none of these
	// is an error.
	if (len < 0) {
		if (int size = fixed_size(v->type)) {
			len = size;
		} else if (is_numeric(v->type)) {
			len = sizeof(TDS_NUMERIC);
		} else if (b.has_term) {
			// the scan stops at the variable's zero byte at the latest
			const size_t lim = strnlen(reinterpret_cast<const char *>(p), max_field);
			// The search covers the zero byte as well, so that a terminator made of one zero byte
			// is found: for the text ab the scan gives lim 2, and the match at offset 2 leaves a
			// length of 2.
			const void *end = memmem(p, lim + 1, b.term.data(), b.term.size());
			len = end ? static_cast<const BYTE *>(end) - p : static_cast<long>(lim);
		} else if (is_char(v->type)) {
			len = static_cast<long>(strnlen(reinterpret_cast<const char *>(p), max_field));
		} else {
			*why = "no length for a variable-length value";
			return false;
		}
	} else if (b.has_term) {
		const void *end = memmem(p, static_cast<size_t>(len), b.term.data(), b.term.size());
		if (end)
			len = static_cast<const BYTE *>(end) - p;
	}
	if (is_numeric(v->type) && len < static_cast<long>(sizeof(TDS_NUMERIC))) {
		*why = "numeric variable shorter than its record";
		return false;
	}
	v->null = false;
	v->bytes.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(len));
	return true;
}

/* ---------------------------------------------------------------- host files */

int default_prefix(const bcp_hostcol &h, int type)
{
	// A prefix set by the caller is used as it is, 0 included. For -1, a terminator or a length
	// already marks the end of the field, so none is needed; otherwise the type decides. An int in
	// the default format thus takes one length byte and four data bytes.
	if (h.prefix_len >= 0)
		return h.prefix_len;
	if (h.has_term || h.host_len > 0)
		return 0;
	if (is_blob(type))
		return 4;
	return fixed_size(type) ? 1 : 2;
}

int host_type_of(const BCPINFO *info, const bcp_hostcol &h)
{
	// The field's own type comes first, then that of the table column it is copied to. A field
	// that is read but not copied has neither and is handled as text.
	if (h.host_type)
		return h.host_type;
	if (h.table_col > 0 && static_cast<size_t>(h.table_col) <= info->cols.size())
		return info->cols[static_cast<size_t>(h.table_col - 1)].type;
	return SYBCHAR;
}

// Every host column can be delimited when read back.
bool check_host_format(DBPROCESS *dbproc, BCPINFO *info)
{
	bool reads = false;
	for (const bcp_hostcol &h : info->host)
		reads = reads || h.host_len != 0;
	// A field with length 0 is read without consuming any bytes. If all fields were like that,
	// read_row would succeed forever without reaching the end of the file, so such a format is
	// refused.
	if (!reads) {
		bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "No host column holds data");
		return false;
	}
	for (size_t i = 0; i < info->host.size(); ++i) {
		const bcp_hostcol &h = info->host[i];
		if (!h.described) {
			bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "Host column %zu has no format", i + 1);
			return false;
		}
		// bcp_colfmt and readfmt skip this test for a query-out copy, whose columns are not known
		// until the query has run. It is made here for all copies before cols is indexed.
		if (h.table_col < 0 || static_cast<size_t>(h.table_col) > info->cols.size()) {
			bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Host column %zu names table column %d, which does not exist",
				   i + 1, h.table_col);
			return false;
		}
		int type = host_type_of(info, h);
		// Something has to tell where the field ends: a prefix, a terminator, a length, or the
		// size of the type itself.
		if (h.host_len != 0 && default_prefix(h, type) == 0 && !h.has_term && h.host_len < 0 && !fixed_size(type)) {
			bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0,
				   "Host column %zu has neither a length prefix, a length nor a terminator", i + 1);
			return false;
		}
	}
	return true;
}

// The table's columns in native form, one host column each.
void default_host_format(BCPINFO *info)
{
	// Prefix and length keep their -1 defaults and there is no terminator, so default_prefix
	// chooses the prefix from the type. The format counts as declared afterwards, and bcp_writefmt
	// can write it out.
	info->host.assign(info->cols.size(), bcp_hostcol {});
	for (size_t i = 0; i < info->cols.size(); ++i) {
		info->host[i].host_type = info->cols[i].type;
		info->host[i].table_col = static_cast<int>(i + 1);
		info->host[i].described = true;
	}
	info->host_declared = true;
}

enum field_result { FIELD_OK, FIELD_EOF, FIELD_ERROR };

// A host data file read in blocks: terminators are looked for with memchr over the bytes
// buffered rather than compared at every byte.
struct host_file {
	FILE *fp = nullptr;
	std::unique_ptr<char[]> buf {new char[host_block]};
	size_t pos = 0;		// next byte to hand out
	size_t len = 0;		// bytes buffered
	bool eof = false;	// the file has no more than what is buffered
	int err = 0;		// errno of a failed read
};

// Keeps the bytes not yet handed out and reads behind them; false when nothing more came.
bool host_fill(host_file *f)
{
	if (f->eof || f->err)
		return false;
	if (f->pos > 0) {
		memmove(f->buf.get(), f->buf.get() + f->pos, f->len - f->pos);
		f->len -= f->pos;
		f->pos = 0;
	}
	size_t got = fread(f->buf.get() + f->len, 1, host_block - f->len, f->fp);
	f->len += got;
	if (got == 0) {
		if (ferror(f->fp))
			f->err = errno ? errno : EIO;
		else
			f->eof = true;
	}
	return got > 0;
}

// Up to n bytes into *into; the count appended.
size_t host_read(host_file *f, size_t n, std::string *into)
{
	size_t done = 0;
	while (done < n) {
		if (f->pos == f->len && !host_fill(f))
			break;
		const size_t take = std::min(n - done, f->len - f->pos);
		into->append(f->buf.get() + f->pos, take);
		f->pos += take;
		done += take;
	}
	return done;
}

// The first whole occurrence of term in [from, to), or to.
const char *find_term(const char *from, const char *to, const std::string &term)
{
	const size_t n = term.size();
	while (static_cast<size_t>(to - from) >= n) {
		const char *p = static_cast<const char *>(memchr(from, term[0], static_cast<size_t>(to - from) - (n - 1)));
		if (!p)
			break;
		if (memcmp(p + 1, term.data() + 1, n - 1) == 0)
			return p;
		from = p + 1;
	}
	return to;
}

enum term_result { TERM_FOUND, TERM_TOO_LONG, TERM_EOF };

// The bytes up to the next terminator into *data, the terminator read past: TERM_FOUND. A
// field may hold up to limit + 1 bytes; TERM_TOO_LONG when no terminator ends within
// limit + terminator + 1 bytes, which are then taken. TERM_EOF when the file ends first, with
// everything that was left in *data. raw gets every byte taken.
term_result read_to_term(host_file *f, const std::string &term, size_t limit, std::string *data, std::string *raw)
{
	const size_t n = term.size();
	const size_t most = limit + n + 1;	// bytes that may be taken before giving up
	for (;;) {
		const char *begin = f->buf.get() + f->pos;
		const size_t room = most - data->size();
		const size_t avail = f->len - f->pos;
		const char *end = begin + std::min(avail, room);
		const char *hit = find_term(begin, end, term);
		if (hit != end) {
			data->append(begin, static_cast<size_t>(hit - begin));
			raw->append(begin, static_cast<size_t>(hit - begin) + n);
			f->pos += static_cast<size_t>(hit - begin) + n;
			return TERM_FOUND;
		}
		if (avail >= room) {
			data->append(begin, room);
			raw->append(begin, room);
			f->pos += room;
			return TERM_TOO_LONG;
		}
		// a terminator cut by the end of the buffered bytes is completed by the next read
		const size_t keep = std::min(avail, n - 1);
		data->append(begin, avail - keep);
		raw->append(begin, avail - keep);
		f->pos += avail - keep;
		if (!host_fill(f)) {
			data->append(f->buf.get() + f->pos, f->len - f->pos);
			raw->append(f->buf.get() + f->pos, f->len - f->pos);
			f->pos = f->len;
			return TERM_EOF;
		}
	}
}

// Reads one field of a host row; raw collects every byte read for the error file.
field_result read_field(host_file *f, const bcp_hostcol &h, int type, bool last, std::string *raw, bcp_value *v,
			std::string *why)
{
	v->null = true;
	v->type = type;
	v->bytes.clear();
	if (h.host_len == 0)
		return FIELD_OK;
	const int prefix = default_prefix(h, type);
	std::string data;
	bool null = false;
	// grown as the bytes arrive: a length the file does not back costs no memory
	auto read_exact = [&](size_t n, std::string *into) {
		into->clear();
		host_read(f, n, into);
		raw->append(*into);
		return into->size() == n;
	};
	if (prefix > 0) {
		std::string pb;
		if (!read_exact(static_cast<size_t>(prefix), &pb)) {
			*why = "end of file inside a length prefix";
			return pb.empty() ? FIELD_EOF : FIELD_ERROR;
		}
		uint32_t len = 0;
		bool all_ones = true;
		for (int i = prefix - 1; i >= 0; --i) {
			unsigned char c = static_cast<unsigned char>(pb[static_cast<size_t>(i)]);
			len = (len << 8) | c;
			all_ones = all_ones && c == 0xFF;
		}
		if (all_ones) {
			null = true;
		} else {
			if (len > max_field || (h.host_len > 0 && len > static_cast<uint32_t>(h.host_len))) {
				*why = "length prefix larger than the field";
				return FIELD_ERROR;
			}
			if (!read_exact(len, &data)) {
				*why = "end of file inside a value";
				return FIELD_ERROR;
			}
		}
		if (h.has_term) {
			std::string t;
			if (!read_exact(h.term.size(), &t) || t != h.term) {
				*why = "terminator missing after a value";
				return FIELD_ERROR;
			}
		}
	} else if (h.has_term) {
		const size_t limit = h.host_len > 0 ? static_cast<size_t>(h.host_len) : max_field;
		const bool row_start = raw->empty();
		switch (read_to_term(f, h.term, limit, &data, raw)) {
		case TERM_FOUND:
			break;
		case TERM_TOO_LONG:
			*why = "field longer than its column allows, or its terminator is missing";
			return FIELD_ERROR;
		case TERM_EOF:
			if (f->err) {
				*why = strerror(f->err);
				return FIELD_ERROR;
			}
			if (row_start && data.empty())
				return FIELD_EOF;
			// the last line of a file may lack its row terminator
			if (!last || data.empty()) {
				*why = "end of file inside a row";
				return FIELD_ERROR;
			}
			break;
		}
		// an empty field is NULL; a lone zero byte is an empty string
		if (data.empty())
			null = true;
		else if (data.size() == 1 && data[0] == '\0' && is_char(type))
			data.clear();
	} else {
		size_t n = h.host_len > 0 ? static_cast<size_t>(h.host_len) : static_cast<size_t>(fixed_size(type));
		if (!read_exact(n, &data)) {
			*why = "end of file inside a value";
			return raw->empty() ? FIELD_EOF : FIELD_ERROR;
		}
	}
	if (null)
		return FIELD_OK;
	if (is_char(type)) {
		v->null = false;
		v->bytes = std::move(data);
		return FIELD_OK;
	}
	return native_decode(type, data, v, why) ? FIELD_OK : FIELD_ERROR;
}

// Writes one field of a host row; false (with why) when the value cannot take the field's form.
bool format_field(const bcp_hostcol &h, int type, const bcp_value &value, std::string *out, std::string *why)
{
	if (h.host_len == 0)
		return true;
	const int prefix = default_prefix(h, type);
	bcp_value v;
	// A numeric keeps its own precision and scale instead of being forced to 38 digits and a
	// chosen scale, which could cut off decimal places.
	if (is_numeric(type) && is_numeric(value.type)) {
		v = value;
		v.type = type;
	} else {
		// a number written as a decimal keeps the places its type has
		int scale = value.type == SYBMONEY || value.type == SYBMONEY4 ? 4
			    : value.type == SYBFLT8 || value.type == SYBREAL || is_char(value.type) ? 10 : 0;
		// The scale matters when the field is numeric and the value is not: money has four places,
		// a float or text is given ten, and the rest, such as integers, none.
		if (!convert_value(value, type, 38, scale, &v, why))
			return false;
	}
	std::string data;
	if (!v.null) {
		if (is_char(type)) {
			data = v.bytes;
			// In a delimited field an empty one means NULL, so an empty string is written as one
			// zero byte, which read_field turns back. With a prefix this is not needed, because a
			// length of 0 differs from the all-ones NULL.
			if (data.empty() && prefix == 0 && h.has_term)
				data.assign(1, '\0');
		} else if (!native_encode(v, &data)) {
			*why = "value cannot be written in native form";
			return false;
		}
	}
	if (prefix > 0) {
		uint64_t len = v.null ? (prefix == 4 ? 0xFFFFFFFFu : prefix == 2 ? 0xFFFFu : 0xFFu) : data.size();
		// One below the all-ones value, which is reserved for NULL. A 1-byte prefix can thus count
		// up to 254 bytes and a 2-byte one up to 65534.
		uint64_t limit = prefix == 4 ? 0xFFFFFFFEu : prefix == 2 ? 0xFFFEu : 0xFEu;
		if (!v.null && len > limit) {
			*why = "value longer than its length prefix can count";
			return false;
		}
		for (int i = 0; i < prefix; ++i)
			out->push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
	} else if (!h.has_term && h.host_len > 0) {
		// a fixed-width field: blanks (zero bytes for binary) fill it
		if (data.size() > static_cast<size_t>(h.host_len)) {
			*why = "value longer than its field";
			return false;
		}
		// A NULL has no mark of its own in such a field: its data is empty, so filler alone is
		// written.
		data.resize(static_cast<size_t>(h.host_len), is_char(type) ? ' ' : '\0');
	} else if (h.host_len > 0 && data.size() > static_cast<size_t>(h.host_len)) {
		*why = "value longer than its field";
		return false;
	}
	if (prefix > 0 && h.host_len > 0 && data.size() > static_cast<size_t>(h.host_len)) {
		*why = "value longer than its field";
		return false;
	}
	out->append(data);
	if (h.has_term)
		out->append(h.term);
	return true;
}

/* ---------------------------------------------------------------- copying in */

// One host row into values: FIELD_EOF at the end of the file before a row, FIELD_ERROR (with
// the 1-based host column) when the row cannot be read whole.
field_result read_row(host_file *f, const BCPINFO *info, std::vector<bcp_value> *values, std::string *raw, std::string *why,
		      int *bad_col)
{
	for (size_t i = 0; i < info->host.size(); ++i) {
		const bcp_hostcol &h = info->host[i];
		field_result fr = read_field(f, h, host_type_of(info, h), i + 1 == info->host.size(), raw, &(*values)[i], why);
		if (fr == FIELD_EOF && i == 0)
			return FIELD_EOF;
		if (fr != FIELD_OK) {
			if (fr == FIELD_EOF)
				*why = "end of file inside a row";
			*bad_col = static_cast<int>(i + 1);
			return FIELD_ERROR;
		}
	}
	return FIELD_OK;
}

RETCODE exec_in(DBPROCESS *dbproc, BCPINFO *info, DBINT *rows_copied)
{
	FILE *fp = fopen(info->hostfile.c_str(), "rb");
	if (!fp) {
		bcp_report(dbproc, SYBEBCUO, EXUSER, errno, "Unable to open host data file %s", info->hostfile.c_str());
		return FAIL;
	}
	std::unique_ptr<FILE, int (*)(FILE *)> guard(fp, fclose);
	host_file file;
	file.fp = fp;
	if (!info->host_declared)
		default_host_format(info);
	if (!check_host_format(dbproc, info))
		return FAIL;

	std::vector<int> targets;	// table columns receiving values, in host-column order
	std::vector<int> host_of;	// for each target, its host column
	for (size_t i = 0; i < info->host.size(); ++i) {
		int t = info->host[i].table_col;
		if (t <= 0)
			continue;
		if (info->cols[static_cast<size_t>(t - 1)].identity && !info->keepidentity)
			continue;
		targets.push_back(t);
		host_of.push_back(static_cast<int>(i));
	}
	if (targets.empty()) {
		bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "No host column is copied into the table");
		return FAIL;
	}
	info->insert_head = insert_head(dbproc, info, targets);
	const long limit = info->maxerrors > 0 ? info->maxerrors : 1;
	long rowno = 0;
	long batch_rows = 0;
	bool abandoned = false;
	bool broken = false;	// the file could not be read to its end
	auto commit = [&]() {
		DBINT n = end_batch(dbproc, info);
		if (n < 0)
			return false;
		if (n > 0)
			dbperror(dbproc, SYBEBBCI, 0);
		batch_rows = 0;
		return true;
	};

	std::vector<bcp_value> values(info->host.size());
	std::vector<const bcp_value *> row_values(targets.size());
	std::vector<int> report_cols;	// a value's host column, for the messages
	for (int h : host_of)
		report_cols.push_back(h + 1);
	for (;;) {
		std::string raw, why;
		int bad_col = 0;
		field_result fr = read_row(&file, info, &values, &raw, &why, &bad_col);
		if (fr == FIELD_EOF)
			break;
		++rowno;
		if (info->lastrow > 0 && rowno > info->lastrow)
			break;
		if (fr == FIELD_ERROR) {
			reject_row(dbproc, info, rowno, bad_col, why, raw);
			// a row that cannot be delimited leaves no sure place to go on from
			broken = true;
			break;
		}
		if (info->firstrow > 0 && rowno < info->firstrow)
			continue;
		for (size_t k = 0; k < targets.size(); ++k)
			row_values[k] = &values[static_cast<size_t>(host_of[k])];
		row_outcome ro = send_row(dbproc, info, targets, row_values, report_cols, rowno, info->errfp ? std::move(raw) : std::string());
		if (ro == ROW_FAILED)
			break;
		if (ro == ROW_SENT) {
			++batch_rows;
			if (info->batchsize > 0 && batch_rows >= info->batchsize && !commit())
				break;
		}
		if (info->errors >= limit) {
			abandoned = true;
			break;
		}
	}
	if (abandoned) {
		abandon_batch(dbproc, info);
	} else if (!info->failed) {
		commit();
		if (info->errors >= limit)
			abandoned = true;
	}
	if (ferror(fp)) {
		bcp_report(dbproc, SYBEBCIO, EXUSER, errno, "Error reading host data file %s", info->hostfile.c_str());
		info->failed = true;
	}
	if (rows_copied)
		*rows_copied = static_cast<DBINT>(info->rows_sent);
	// rows the server would not keep fail the copy, whatever number of rejected rows is allowed
	if (info->refused > 0)
		bcp_report(dbproc, SYBEBCROW, EXUSER, 0, "Bulk copy failed: %ld rows refused by the server, %ld rows committed",
			   info->refused, info->rows_sent);
	if (abandoned)
		bcp_report(dbproc, SYBEBCMAX, EXUSER, 0, "Bulk copy abandoned after %ld rejected rows", info->errors);
	return abandoned || broken || info->failed || info->refused > 0 ? FAIL : SUCCEED;
}

/* ---------------------------------------------------------------- copying out */

// The copy's own select must describe the columns bcp_init saw: the host format was chosen
// for those types, and a value is read by the type its column has now.
bool columns_unchanged(DBPROCESS *dbproc, const BCPINFO *info)
{
	for (size_t i = 0; i < info->cols.size(); ++i) {
		const int c = static_cast<int>(i + 1);
		DBCOL dc;
		memset(&dc, 0, sizeof(dc));
		dc.SizeOfStruct = sizeof(dc);
		if (dbtablecolinfo(dbproc, c, &dc) != SUCCEED)
			return false;
		const bcp_tablecol &was = info->cols[i];
		if (dc.Type != was.type) {
			bcp_report(dbproc, SYBEBCTAB, EXUSER, 0,
				   "The table changed while it was copied: column %d (%s) is now of type %s, not %s", c,
				   was.name.c_str(), tds_prtype(dc.Type), tds_prtype(was.type));
			return false;
		}
	}
	return true;
}

// A value of a column of the current row. A variant names its own type: its value is taken
// from its record as a value of that type, not as the record's bytes.
bcp_value column_value(DBPROCESS *dbproc, int column)
{
	bcp_value v;
	v.type = dbcoltype(dbproc, column);
	const TDSCOLUMN *col = dbcolptr(dbproc, column);
	const BYTE *data = dbdata(dbproc, column);
	if (!col || !data)
		return v;
	v.null = false;
	if (col->column_type == SYBVARIANT) {
		const auto *var = reinterpret_cast<const TDSVARIANT *>(col->column_data);
		v.type = tds_get_conversion_type(var->type, var->data_len);
		if (var->data && var->data_len > 0)
			v.bytes.assign(var->data, static_cast<size_t>(var->data_len));
		return v;
	}
	v.bytes.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(dbdatlen(dbproc, column)));
	return v;
}

RETCODE exec_out(DBPROCESS *dbproc, BCPINFO *info, DBINT *rows_copied)
{
	if (rows_copied)
		*rows_copied = 0;
	FILE *fp = fopen(info->hostfile.c_str(), "wb");
	if (!fp) {
		bcp_report(dbproc, SYBEBCUO, EXUSER, errno, "Unable to open host data file %s", info->hostfile.c_str());
		return FAIL;
	}
	std::unique_ptr<FILE, int (*)(FILE *)> guard(fp, fclose);
	dbfreebuf(dbproc);
	std::string sql = info->direction == DB_QUERYOUT ? info->table : "select * from " + info->table;
	if (dbcmd(dbproc, sql.c_str()) != SUCCEED || dbsqlexec(dbproc) != SUCCEED) {
		dbcancel(dbproc);
		return FAIL;
	}
	RETCODE rc;
	while ((rc = dbresults(dbproc)) == SUCCEED && dbnumcols(dbproc) <= 0)
		;
	if (rc != SUCCEED) {
		dbcancel(dbproc);
		bcp_report(dbproc, SYBEBCTAB, EXUSER, 0, "The query returned no rows to copy");
		return FAIL;
	}
	const int ncols = dbnumcols(dbproc);
	const bool described = info->direction != DB_QUERYOUT && !info->cols.empty();
	if (!described) {
		info->cols.clear();
		for (int c = 1; c <= ncols; ++c) {
			bcp_tablecol col;
			const char *name = dbcolname(dbproc, c);
			col.name = name ? name : "";
			col.type = dbcoltype(dbproc, c);
			col.size = dbcollen(dbproc, c);
			info->cols.push_back(std::move(col));
		}
	}
	if (static_cast<size_t>(ncols) != info->cols.size()) {
		dbcancel(dbproc);
		bcp_report(dbproc, SYBEBCTAB, EXUSER, 0, "The table changed while it was copied");
		return FAIL;
	}
	if (described && !columns_unchanged(dbproc, info)) {
		dbcancel(dbproc);
		return FAIL;
	}
	if (!info->host_declared)
		default_host_format(info);
	if (!check_host_format(dbproc, info)) {
		dbcancel(dbproc);
		return FAIL;
	}
	// a variant's values are of many types: a file can hold them only as text
	for (size_t i = 0; i < info->host.size(); ++i) {
		const bcp_hostcol &h = info->host[i];
		if (host_type_of(info, h) == SYBVARIANT && h.host_len != 0) {
			bcp_report(dbproc, SYBEBCFMT, EXUSER, 0,
				   "Host column %zu holds a sql_variant, which can only be copied out in character form", i + 1);
			dbcancel(dbproc);
			return FAIL;
		}
	}
	const long limit = info->maxerrors > 0 ? info->maxerrors : 1;
	long rowno = 0, written = 0;
	bool ok = true;
	STATUS st;
	std::string line, why;
	while ((st = dbnextrow(dbproc)) != NO_MORE_ROWS) {
		if (st == FAIL) {
			ok = false;
			break;
		}
		if (st != REG_ROW)
			continue;
		++rowno;
		if (info->firstrow > 0 && rowno < info->firstrow)
			continue;
		if (info->lastrow > 0 && rowno > info->lastrow)
			break;
		line.clear();
		int bad_col = 0;
		for (size_t i = 0; i < info->host.size() && !bad_col; ++i) {
			const bcp_hostcol &h = info->host[i];
			bcp_value v;
			if (h.table_col > 0)
				v = column_value(dbproc, h.table_col);
			if (!format_field(h, host_type_of(info, h), v, &line, &why))
				bad_col = static_cast<int>(i + 1);
		}
		if (bad_col) {
			std::string text;
			reject_row(dbproc, info, rowno, bad_col, why, text);
			if (info->errors >= limit) {
				ok = false;
				bcp_report(dbproc, SYBEBCMAX, EXUSER, 0, "Bulk copy abandoned after %ld rejected rows", info->errors);
				break;
			}
			continue;
		}
		if (fwrite(line.data(), 1, line.size(), fp) != line.size()) {
			bcp_report(dbproc, SYBEBCIO, EXUSER, errno, "Error writing host data file %s", info->hostfile.c_str());
			ok = false;
			break;
		}
		++written;
	}
	if (st != NO_MORE_ROWS)
		dbcancel(dbproc);
	else
		while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS && !(rc == FAIL && dbdead(dbproc)))
			while (dbnextrow(dbproc) == REG_ROW)
				;
	FILE *f = guard.release();
	if (fclose(f) != 0 && ok) {
		bcp_report(dbproc, SYBEBCIO, EXUSER, errno, "Error writing host data file %s", info->hostfile.c_str());
		ok = false;
	}
	if (rows_copied)
		*rows_copied = static_cast<DBINT>(written);
	return ok ? SUCCEED : FAIL;
}

/* ---------------------------------------------------------------- format files */

// A terminator as format files write it: in double quotes, with \t \n \r \0 \\ \" escapes.
std::string quote_term(const std::string &t)
{
	std::string out = "\"";
	for (char c : t) {
		switch (c) {
		case '\t': out += "\\t"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\0': out += "\\0"; break;
		case '\\': out += "\\\\"; break;
		case '"': out += "\\\""; break;
		default: out.push_back(c);
		}
	}
	return out + "\"";
}

bool unquote_term(std::string_view s, size_t *at, std::string *out)
{
	// The position is moved just past the closing quote on success and is left alone otherwise. An
	// empty pair of quotes is valid and is read by readfmt as no terminator. An escape other than
	// the six known ones is an error.
	size_t i = *at;
	if (i >= s.size() || s[i] != '"')
		return false;
	out->clear();
	for (++i; i < s.size(); ++i) {
		char c = s[i];
		if (c == '"') {
			*at = i + 1;
			return true;
		}
		if (c == '\\') {
			if (++i >= s.size())
				return false;
			switch (s[i]) {
			case 't': c = '\t'; break;
			case 'n': c = '\n'; break;
			case 'r': c = '\r'; break;
			case '0': c = '\0'; break;
			case '\\': c = '\\'; break;
			case '"': c = '"'; break;
			default: return false;
			}
		}
		out->push_back(c);
	}
	return false;
}

std::string_view next_word(std::string_view s, size_t *at)
{
	// Gives an empty word at the end of the line, which read_int and type_of_name both refuse, so
	// a line that is too short is caught without a separate test.
	size_t i = *at;
	while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
		++i;
	size_t start = i;
	while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r')
		++i;
	*at = i;
	return s.substr(start, i - start);
}

bool read_int(std::string_view w, long lo, long hi, long *v)
{
	// The whole word has to be a number: no blanks, plus sign or trailing text are taken. A number
	// too large for a long is an error too.
	auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), *v);
	return ec == std::errc() && p == w.data() + w.size() && *v >= lo && *v <= hi;
}

bool read_line(FILE *fp, std::string *line, bool *too_long)
{
	line->clear();
	*too_long = false;
	int c;
	while ((c = getc(fp)) != EOF && c != '\n') {
		// The rest of an overlong line is still consumed, so the next call starts at a true line
		// start and the line numbers in messages stay right.
		if (line->size() >= 4096) {
			*too_long = true;
			continue;
		}
		line->push_back(static_cast<char>(c));
	}
	if (!line->empty() && line->back() == '\r')
		line->pop_back();
	// A last line without a line feed still counts; false means that the file ended with nothing
	// read.
	return c != EOF || !line->empty();
}

RETCODE readfmt(DBPROCESS *dbproc, BCPINFO *info, const char *filename)
{
	FILE *fp = fopen(filename, "r");
	if (!fp) {
		bcp_report(dbproc, SYBEBCFMT, EXUSER, errno, "Unable to open format file %s", filename);
		return FAIL;
	}
	std::unique_ptr<FILE, int (*)(FILE *)> guard(fp, fclose);
	std::string line;
	int lineno = 0;
	bool too_long;
	auto bad = [&](const char *why) {
		bcp_report(dbproc, SYBEBCFMT, EXUSER, 0, "Format file %s, line %d: %s", filename, lineno, why);
		return FAIL;
	};
	// the version line, then the column count
	do {
		if (!read_line(fp, &line, &too_long))
			return bad("no version line");
		++lineno;
	} while (trim_blanks(line).empty());
	{
		std::string_view v = trim_blanks(line);
		for (char c : v)
			if (!isdigit(static_cast<unsigned char>(c)) && c != '.')
				return bad("the first line must be a version number");
	}
	if (!read_line(fp, &line, &too_long))
		return bad("no column count");
	++lineno;
	long count;
	if (!read_int(trim_blanks(line), 1, max_host_columns, &count))
		return bad("the column count must be a number from 1 to 4096");
	std::vector<bcp_hostcol> host(static_cast<size_t>(count));
	for (long i = 0; i < count; ++i) {
		if (!read_line(fp, &line, &too_long))
			return bad("fewer column lines than the column count");
		++lineno;
		if (too_long)
			return bad("line too long");
		std::string_view s = line;
		size_t at = 0;
		long num, prefix, len, tcol;
		// A column line reads like: 1 SYBCHAR 0 12 "\t" 1 name. These are the field number, type,
		// prefix length, data length, terminator and table column. The name at the end is for
		// people and is not read.
		if (!read_int(next_word(s, &at), 1, count, &num) || num != i + 1)
			return bad("host column numbers must run from 1 in order");
		int type = type_of_name(next_word(s, &at));
		if (!type)
			return bad("unknown host data type");
		if (!read_int(next_word(s, &at), -1, 4, &prefix) || prefix == 3)
			return bad("the prefix length must be -1, 0, 1, 2 or 4");
		if (!read_int(next_word(s, &at), -1, 0x7FFFFFFF, &len))
			return bad("bad host column length");
		while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
			++at;
		bcp_hostcol &h = host[static_cast<size_t>(i)];
		if (!unquote_term(s, &at, &h.term) || h.term.size() > max_terminator)
			return bad("the terminator must be text in double quotes");
		h.has_term = !h.term.empty();
		if (!read_int(next_word(s, &at), 0, 0x7FFF, &tcol))
			return bad("bad table column number");
		h.host_type = type;
		h.prefix_len = static_cast<int>(prefix);
		h.host_len = static_cast<DBINT>(len);
		h.table_col = static_cast<int>(tcol);
		h.described = true;
	}
	// For a query the columns are not known yet, so the same check is left to check_host_format
	// when the copy runs.
	if (info->direction != DB_QUERYOUT)
		for (const bcp_hostcol &h : host)
			if (static_cast<size_t>(h.table_col) > info->cols.size())
				return bad("a table column number is larger than the table's column count");
	// Installed after all lines have passed, so a bad format file leaves the format declared
	// earlier in force.
	info->host = std::move(host);
	info->host_declared = true;
	return SUCCEED;
}

RETCODE writefmt(DBPROCESS *dbproc, BCPINFO *info, const char *filename)
{
	// With no format declared, the native default is written. A query-out copy that has not run
	// yet has no columns to build one from.
	if (!info->host_declared) {
		if (info->cols.empty()) {
			bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "No host column format to write");
			return FAIL;
		}
		default_host_format(info);
	}
	FILE *fp = fopen(filename, "w");
	if (!fp) {
		bcp_report(dbproc, SYBEBCFMT, EXUSER, errno, "Unable to create format file %s", filename);
		return FAIL;
	}
	fprintf(fp, "10.0\n%zu\n", info->host.size());
	for (size_t i = 0; i < info->host.size(); ++i) {
		const bcp_hostcol &h = info->host[i];
		// The resolved type is written, so a field that takes the column's type gets it by name. A
		// prefix or length of -1 is written as it is, and readfmt accepts it.
		int type = host_type_of(info, h);
		const char *name = name_of_type(type);
		std::string colname = h.table_col > 0 && static_cast<size_t>(h.table_col) <= info->cols.size()
					      ? info->cols[static_cast<size_t>(h.table_col - 1)].name : "";
		if (name)
			fprintf(fp, "%zu %s %d %ld %s %d %s\n", i + 1, name, h.prefix_len, static_cast<long>(h.host_len),
				quote_term(h.has_term ? h.term : std::string()).c_str(), h.table_col, colname.c_str());
		else
			fprintf(fp, "%zu %d %d %ld %s %d %s\n", i + 1, type, h.prefix_len, static_cast<long>(h.host_len),
				quote_term(h.has_term ? h.term : std::string()).c_str(), h.table_col, colname.c_str());
	}
	if (fclose(fp) != 0) {
		bcp_report(dbproc, SYBEBCFMT, EXUSER, errno, "Error writing format file %s", filename);
		return FAIL;
	}
	return SUCCEED;
}

// Hints a copy can honour or safely pass over; others are refused. A bulk load names them in
// its insert bulk statement, so nothing else may pass.
bool known_hints(std::string_view s)
{
	size_t i = 0;
	bool any = false;
	while (i < s.size()) {
		while (i < s.size() && (s[i] == ' ' || s[i] == ','))
			++i;
		if (i >= s.size())
			break;
		// A character that cannot start a word gives an empty word, which matches nothing below
		// and ends in a refusal. The loop therefore always moves on or returns.
		size_t start = i;
		while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
			++i;
		std::string word(s.substr(start, i - start));
		for (char &c : word)
			c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
		if (word == "TABLOCK" || word == "CHECK_CONSTRAINTS" || word == "FIRE_TRIGGERS" || word == "KEEPNULLS") {
			any = true;
		} else if (word == "ROWS_PER_BATCH" || word == "KILOBYTES_PER_BATCH") {
			// These two need a value: ROWS_PER_BATCH = 5000 passes, while the bare word or a value
			// without digits does not.
			while (i < s.size() && s[i] == ' ')
				++i;
			if (i >= s.size() || s[i] != '=')
				return false;
			++i;
			while (i < s.size() && s[i] == ' ')
				++i;
			size_t d = i;
			while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])))
				++i;
			if (i == d)
				return false;
			any = true;
		} else if (word == "ORDER") {
			while (i < s.size() && s[i] == ' ')
				++i;
			if (i >= s.size() || s[i] != '(')
				return false;
			// The list ends at the first closing bracket, and the characters allowed inside it
			// exclude brackets and quotes, so ORDER (id ASC, name) passes and nothing can close
			// the hint list early.
			size_t close = s.find(')', i);
			if (close == std::string_view::npos)
				return false;
			// column names and ASC/DESC: the hints go into the statement of a bulk load
			for (size_t k = i + 1; k < close; ++k)
				if (!isalnum(static_cast<unsigned char>(s[k])) && s[k] != '_' && s[k] != ' ' && s[k] != ',')
					return false;
			i = close + 1;
			any = true;
		} else {
			return false;
		}
	}
	// Text made of blanks and commas alone names no hint, and would give an empty list in the
	// statement.
	return any;
}

} // namespace

/* ---------------------------------------------------------------- the calls */

RETCODE bcp_init(DBPROCESS *dbproc, const char *tblname, const char *hfile, const char *errfile, int direction)
{
	if (!dbproc)
		return FAIL;
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		if (dbdead(dbproc)) {
			dbperror(dbproc, SYBEDDNE, 0);
			return FAIL;
		}
		BCPINFO *info = info_of(dbproc, true);
		if (!info)
			return FAIL;
		// The hints are the one setting carried over, because bcp_options may be called before
		// this. The error file and the bulk result are released by hand first, since assigning a
		// new structure would just overwrite their pointers.
		std::string hints = info->hints;
		if (info->errfp)
			fclose(info->errfp);
		free_bulk_info(info);
		*info = BCPINFO {};
		info->hints = hints;
		if (direction != DB_IN && direction != DB_OUT && direction != DB_QUERYOUT) {
			bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Bulk copy direction must be in, out or queryout");
			return FAIL;
		}
		if (!tblname || !*tblname) {
			bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "No table name given for bulk copy");
			return FAIL;
		}
		if (direction != DB_IN && (!hfile || !*hfile)) {
			bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Copying out needs a host data file");
			return FAIL;
		}
		// Has to come before describe_table, which puts the name into a statement.
		if (direction != DB_QUERYOUT && !safe_table_name(tblname)) {
			bcp_report(dbproc, SYBEBCBNM, EXUSER, 0, "Not a table name: %s", tblname);
			return FAIL;
		}
		info->table = tblname;
		info->direction = direction;
		info->hostfile = hfile ? hfile : "";
		if (direction != DB_QUERYOUT && !describe_table(dbproc, info))
			return FAIL;
		info->bulk_protocol = direction == DB_IN && bulk_capable(dbproc->tds_socket);
		if (errfile && *errfile) {
			info->errorfile = errfile;
			info->errfp = fopen(errfile, "w");
			if (!info->errfp) {
				bcp_report(dbproc, SYBEBUOE, EXUSER, errno, "Unable to open error file %s", errfile);
				return FAIL;
			}
		}
		// Without a data file the rows come from program variables, one binding slot per table
		// column. In every other case binds stays empty, so bcp_collen refuses any column.
		if (direction == DB_IN && info->hostfile.empty())
			info->binds.assign(info->cols.size(), bcp_bindcol {});
		// Set last. A failure above leaves the copy not started, and the calls that follow are
		// refused by the started check.
		info->started = true;
		return SUCCEED;
	});
}

RETCODE bcp_control(DBPROCESS *dbproc, int field, DBINT value)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	// The identity control is a yes-or-no value, where any nonzero number means yes, so a negative
	// one is accepted there.
	if (value < 0 && field != BCPKEEPIDENTITY) {
		bcp_report(dbproc, SYBEBCOPT, EXPROGRAM, 0, "Bulk-copy control %d cannot be negative", field);
		return FAIL;
	}
	switch (field) {
	case BCPMAXERRS:
		info->maxerrors = value;
		return SUCCEED;
	case BCPFIRST:
		info->firstrow = value;
		return SUCCEED;
	case BCPLAST:
		info->lastrow = value;
		return SUCCEED;
	case BCPBATCH:
		info->batchsize = value;
		return SUCCEED;
	case BCPKEEPIDENTITY:
		info->keepidentity = value != 0;
		return SUCCEED;
	default:
		bcp_report(dbproc, SYBEBCOPT, EXPROGRAM, 0, "Unknown bulk-copy control %d", field);
		return FAIL;
	}
}

RETCODE bcp_options(DBPROCESS *dbproc, int option, BYTE *value, int valuelen)
{
	if (!dbproc)
		return FAIL;
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		if (option != BCPHINTS) {
			bcp_report(dbproc, SYBEBCOPT, EXPROGRAM, 0, "Unknown bulk-copy option %d", option);
			return FAIL;
		}
		if (!value || valuelen == 0 || valuelen > 1024) {
			bcp_report(dbproc, SYBEBCOPT, EXPROGRAM, 0, "Bulk-copy hints must be text of 1 to 1024 bytes");
			return FAIL;
		}
		// A negative length means zero-terminated text. The scan stops at 1025 bytes, one more
		// than allowed, which is enough to tell that the text is too long.
		std::string_view text(reinterpret_cast<const char *>(value),
				      valuelen < 0 ? strnlen(reinterpret_cast<const char *>(value), 1025) : static_cast<size_t>(valuelen));
		if (text.size() > 1024 || !known_hints(text)) {
			bcp_report(dbproc, SYBEBCOPT, EXUSER, 0, "Unknown bulk-copy hint: %.*s", static_cast<int>(text.size()), text.data());
			return FAIL;
		}
		BCPINFO *info = info_of(dbproc, true);
		if (!info)
			return FAIL;
		// Replaces the hints set before. They are read by open_bulk alone, so on the INSERT path
		// they are accepted and have no effect.
		info->hints.assign(text);
		return SUCCEED;
	});
}

RETCODE bcp_columns(DBPROCESS *dbproc, int host_colcount)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	if (info->hostfile.empty() || host_colcount < 1 || host_colcount > max_host_columns) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Bad host column count %d", host_colcount);
		return FAIL;
	}
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		// Forgets any format declared before. Each field then has to be described by bcp_colfmt,
		// as check_host_format will not run the copy with one missing.
		info->host.assign(static_cast<size_t>(host_colcount), bcp_hostcol {});
		info->host_declared = true;
		return SUCCEED;
	});
}

RETCODE bcp_colfmt(DBPROCESS *dbproc, int host_colnum, int host_type, int host_prefixlen, DBINT host_collen,
		   const BYTE *host_term, int host_termlen, int table_colnum)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	if (!info->host_declared || host_colnum < 1 || static_cast<size_t>(host_colnum) > info->host.size()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Host column %d was not declared by bcp_columns", host_colnum);
		return FAIL;
	}
	if ((host_type && !known_type(host_type)) || host_prefixlen < -1 || host_prefixlen == 3 || host_prefixlen > 4 ||
	    host_collen < -1 || (host_termlen > 0 && !host_term) || host_termlen > max_terminator || host_termlen < -1) {
		bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "Bad format for host column %d", host_colnum);
		return FAIL;
	}
	if (table_colnum < 0 || (info->direction != DB_QUERYOUT && static_cast<size_t>(table_colnum) > info->cols.size())) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Table column %d does not exist", table_colnum);
		return FAIL;
	}
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		bcp_hostcol &h = info->host[static_cast<size_t>(host_colnum - 1)];
		h.host_type = host_type;
		h.prefix_len = host_prefixlen;
		h.host_len = host_collen;
		// A terminator length of 0 or -1 means none. The bytes are copied, so the caller's buffer
		// is not needed after the call.
		h.has_term = host_termlen > 0;
		h.term.assign(h.has_term ? reinterpret_cast<const char *>(host_term) : "", h.has_term ? static_cast<size_t>(host_termlen) : 0);
		h.table_col = table_colnum;
		h.described = true;
		return SUCCEED;
	});
}

RETCODE bcp_collen(DBPROCESS *dbproc, DBINT varlen, int table_column)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	if (table_column < 1 || static_cast<size_t>(table_column) > info->binds.size() || varlen < -1) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Table column %d is not bound", table_column);
		return FAIL;
	}
	// Changes the length alone, which lets a program adjust it between rows without binding again.
	// 0 makes the column NULL in the rows that follow, and -1 leaves the length to the prefix,
	// terminator or type.
	info->binds[static_cast<size_t>(table_column - 1)].varlen = varlen;
	return SUCCEED;
}

RETCODE bcp_bind(DBPROCESS *dbproc, BYTE *varaddr, int prefixlen, DBINT varlen, BYTE *terminator, int termlen,
		 int vartype, int table_column)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	// Two sources for one copy are not allowed: with a data file given, the rows come from
	// bcp_exec.
	if (info->direction != DB_IN || !info->hostfile.empty()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "bcp_bind is for copying program variables in");
		return FAIL;
	}
	if (table_column < 1 || static_cast<size_t>(table_column) > info->binds.size()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "Table column %d does not exist", table_column);
		return FAIL;
	}
	if (!varaddr || (prefixlen != 0 && prefixlen != 1 && prefixlen != 2 && prefixlen != 4) || varlen < -1 ||
	    (vartype && !known_type(vartype)) || (termlen > 0 && !terminator) || termlen > max_terminator) {
		bcp_report(dbproc, SYBEBCFMT, EXPROGRAM, 0, "Bad binding for table column %d", table_column);
		return FAIL;
	}
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		bcp_bindcol &b = info->binds[static_cast<size_t>(table_column - 1)];
		// The address is stored and the variable is not read yet, but the terminator is copied
		// into the binding.
		b.varaddr = varaddr;
		b.prefix_len = prefixlen;
		b.varlen = varlen;
		b.has_term = termlen > 0;
		b.term.assign(b.has_term ? reinterpret_cast<const char *>(terminator) : "", b.has_term ? static_cast<size_t>(termlen) : 0);
		b.vartype = vartype;
		b.bound = true;
		return SUCCEED;
	});
}

RETCODE bcp_sendrow(DBPROCESS *dbproc)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	if (info->direction != DB_IN || !info->hostfile.empty()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "bcp_sendrow is for copying program variables in");
		return FAIL;
	}
	return guarded(dbproc, FAIL, [&]() -> RETCODE {
		std::vector<int> targets;
		// Columns that are not bound are left out of the statement or message, so the server fills
		// them with their default or NULL.
		for (size_t i = 0; i < info->binds.size(); ++i)
			if (info->binds[i].bound && !(info->cols[i].identity && !info->keepidentity))
				targets.push_back(static_cast<int>(i + 1));
		if (targets.empty()) {
			bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "No table column is bound");
			return FAIL;
		}
		if (info->insert_head.empty())
			info->insert_head = insert_head(dbproc, info, targets);
		// Rows are numbered as they are offered, so rejected ones use up a number too, and
		// messages match the caller's own count.
		const long rowno = ++info->rows_offered;
		std::vector<bcp_value> values(targets.size());
		std::vector<const bcp_value *> row_values(targets.size());
		for (size_t k = 0; k < targets.size(); ++k) {
			const size_t c = static_cast<size_t>(targets[k] - 1);
			std::string why;
			if (!bound_value(info->cols[c], info->binds[c], &values[k], &why)) {
				// The row is lost but the copy goes on: the next bcp_sendrow works as usual.
				// maxerrors is not applied on this path, so the program decides when to stop.
				reject_row(dbproc, info, rowno, targets[k], why, std::string());
				return FAIL;
			}
			row_values[k] = &values[k];
		}
		// Success means that the row was accepted for sending. Whether the server took it is known
		// after bcp_batch or bcp_done, whose count may be lower than the number of calls.
		return send_row(dbproc, info, targets, row_values, targets, rowno, std::string()) == ROW_SENT ? SUCCEED : FAIL;
	});
}

DBINT bcp_batch(DBPROCESS *dbproc)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return -1;
	return guarded(dbproc, static_cast<DBINT>(-1), [&]() { return end_batch(dbproc, info); });
}

DBINT bcp_done(DBPROCESS *dbproc)
{
	BCPINFO *info = started(dbproc);
	if (!info)
		return -1;
	// Ends the last batch, so the result covers rows since the previous bcp_batch and not the
	// whole copy. The copy is closed below even when this fails, and a new bcp_init is needed to
	// go on.
	DBINT n = guarded(dbproc, static_cast<DBINT>(-1), [&]() { return end_batch(dbproc, info); });
	info->started = false;
	if (info->errfp) {
		fclose(info->errfp);
		info->errfp = nullptr;
	}
	return n;
}

RETCODE bcp_exec(DBPROCESS *dbproc, DBINT *rows_copied)
{
	// Zeroed before the first check, so the caller sees a defined count on each failure path.
	if (rows_copied)
		*rows_copied = 0;
	BCPINFO *info = started(dbproc);
	if (!info)
		return FAIL;
	if (info->hostfile.empty()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "bcp_exec needs a host data file");
		return FAIL;
	}
	RETCODE rc = guarded(dbproc, FAIL, [&]() {
		return info->direction == DB_IN ? exec_in(dbproc, info, rows_copied) : exec_out(dbproc, info, rows_copied);
	});
	// One bcp_init serves one run, whatever its outcome. The rest of the state is kept, which is
	// why bcp_getbatchsize still answers afterwards.
	info->started = false;
	if (info->errfp) {
		fclose(info->errfp);
		info->errfp = nullptr;
	}
	return rc;
}

RETCODE bcp_readfmt(DBPROCESS *dbproc, const char *filename)
{
	BCPINFO *info = started(dbproc);
	if (!info || !filename)
		return FAIL;
	// Data copied from program variables has no host fields for a format to describe.
	if (info->hostfile.empty()) {
		bcp_report(dbproc, SYBEBCBNM, EXPROGRAM, 0, "A format file describes a host data file, and none was given");
		return FAIL;
	}
	return guarded(dbproc, FAIL, [&]() { return readfmt(dbproc, info, filename); });
}

RETCODE bcp_writefmt(DBPROCESS *dbproc, const char *filename)
{
	BCPINFO *info = started(dbproc);
	if (!info || !filename)
		return FAIL;
	return guarded(dbproc, FAIL, [&]() { return writefmt(dbproc, info, filename); });
}

int bcp_getbatchsize(DBPROCESS *dbproc)
{
	// Looks at the state directly and not through started, so it can be asked after bcp_done or
	// bcp_exec. It gives 0 when no copy was ever set up.
	BCPINFO *info = info_of(dbproc, false);
	return info ? info->last_batch : 0;
}
