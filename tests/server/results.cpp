/*
 * Results of SQLite statements in the client's TDS forms: a wire type per column from the
 * declared type (or, for an expression, from its first value), values encoded in that type.
 */

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tdsconvert.h"
#include "tdssrv.h"
#include "testserver.h"

namespace {

// The kind drives two switches that must stay in step: set_column picks the wire type from it and
// fill_value encodes values for it. A new kind needs a case in both, and one in type_name if its
// conversion can fail.
enum srv_kind {
	K_INT1, K_INT2, K_INT4, K_INT8, K_REAL, K_FLT8, K_MONEY, K_MONEY4, K_NUMERIC, K_BIT,
	K_CHAR, K_VARCHAR, K_NCHAR, K_NVARCHAR, K_TEXT, K_IMAGE, K_BINARY, K_VARBINARY,
	K_DATETIME, K_DATETIME4, K_UNIQUE
};

// For nchar and nvarchar the size counts characters, and set_column doubles it into bytes.
// Precision and scale matter only for K_NUMERIC and for numeric_text columns.
struct srv_type {
	srv_kind kind;
	int size = 0;	/* characters or bytes of char/binary types */
	int prec = 18;
	int scale = 0;
	bool numeric_text = false;	/* a decimal sent as its text: TDS 4.x has no decimal type */
};

/* collation of the server's character columns: Latin1_General_CI_AS */
const TDS_UCHAR server_collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

bool is7(const srv_session *s) { return s->tds->tds_version >= 0x700; }

// Splits the declaration into a lower-case name and up to two arguments, then looks the name up. A
// null or unknown declaration returns false and leaves *t untouched, so the caller can fall back
// to type_from_value.
bool type_from_decl(const char *declared, srv_type *t)
{
	if (!declared)
		return false;
	const std::string clean = srv_declared_type(declared);
	const char *decl = clean.c_str();
	std::string name, args;
	const char *p = decl;
	while (*p && *p != '(') {
		// Leading blanks are dropped and inner runs collapse to one, so "DOUBLE   PRECISION" still
		// matches the entry "double precision".
		if (!isspace(static_cast<unsigned char>(*p)) || (!name.empty() && name.back() != ' '))
			name.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p))));
		++p;
	}
	while (!name.empty() && name.back() == ' ')
		name.pop_back();
	// -1 marks an argument that was not given: "numeric(10)" leaves {10, -1}, which yields
	// precision 10 and scale 0.
	int a[2] = {-1, -1};
	bool max = false;
	if (*p == '(') {
		int n = 0;
		for (++p; *p && *p != ')' && n < 2; ++p) {
			if (isdigit(static_cast<unsigned char>(*p))) {
				// strtol moves p just past the digits, and the --p below makes up for the loop's
				// own ++p. Without it the comma in "decimal(10,2)" would be skipped and the 2
				// would overwrite the 10.
				long v = strtol(p, const_cast<char **>(&p), 10);
				// The cap keeps a huge length within an int, yet far above each column limit, so
				// set_column still turns such a column into text or image.
				a[n] = v > 1000000 ? 1000000 : static_cast<int>(v);
				--p;
			} else if (*p == ',') {
				++n;
			} else if (tolower(static_cast<unsigned char>(*p)) == 'm') {
				max = true;
			}
		}
	}
	struct entry {
		const char *name;
		srv_kind kind;
	};
	static const entry names[] = {
		{"int", K_INT4}, {"integer", K_INT4}, {"smallint", K_INT2}, {"tinyint", K_INT1}, {"bigint", K_INT8},
		{"real", K_REAL}, {"float", K_FLT8}, {"double", K_FLT8}, {"double precision", K_FLT8},
		{"money", K_MONEY}, {"smallmoney", K_MONEY4}, {"numeric", K_NUMERIC}, {"decimal", K_NUMERIC},
		{"dec", K_NUMERIC}, {"bit", K_BIT}, {"char", K_CHAR}, {"character", K_CHAR}, {"varchar", K_VARCHAR},
		{"nchar", K_NCHAR}, {"nvarchar", K_NVARCHAR}, {"text", K_TEXT}, {"ntext", K_TEXT},
		{"image", K_IMAGE}, {"binary", K_BINARY}, {"varbinary", K_VARBINARY}, {"datetime", K_DATETIME},
		{"date", K_DATETIME}, {"smalldatetime", K_DATETIME4}, {"uniqueidentifier", K_UNIQUE},
	};
	for (const entry &e : names) {
		if (name != e.name)
			continue;
		t->kind = e.kind;
		switch (e.kind) {
		// float(1) to float(24) is single precision; float(53) or a bare float stays an 8-byte
		// float.
		case K_FLT8:
			if (a[0] >= 1 && a[0] <= 24)
				t->kind = K_REAL;
			break;
		case K_NUMERIC:
			// Precision must end up within 1 to 38, since set_column indexes
			// tds_numeric_bytes_per_prec with it. "numeric(50,2)" becomes precision 18, scale 2,
			// and a scale above the precision becomes 0.
			t->prec = a[0] >= 1 && a[0] <= 38 ? a[0] : 18;
			t->scale = a[1] >= 0 && a[1] <= t->prec ? a[1] : 0;
			break;
		case K_CHAR: case K_NCHAR: case K_BINARY:
			t->size = a[0] >= 1 ? a[0] : 1;
			break;
		case K_VARCHAR: case K_NVARCHAR: case K_VARBINARY:
			// The (max) forms have no size of their own here: varbinary(max) travels as image,
			// varchar(max) and nvarchar(max) as text.
			if (max) {
				t->kind = e.kind == K_VARBINARY ? K_IMAGE : K_TEXT;
				break;
			}
			t->size = a[0] >= 1 ? a[0] : 255;
			break;
		default:
			break;
		}
		return true;
	}
	return false;
}

// Text and blobs get the widest size the protocol version allows, because later rows may be longer
// than the first. A first value of NULL lands in the default and gives a varchar.
srv_type type_from_value(const srv_session *s, int storage)
{
	int widest = is7(s) ? 8000 : 255;
	switch (storage) {
	case SQLITE_INTEGER: return {K_INT4};
	case SQLITE_FLOAT: return {K_FLT8};
	case SQLITE_BLOB: return {K_VARBINARY, widest};
	default: return {K_VARCHAR, widest};
	}
}

/* an expression's integer that does not fit an int goes out as a bigint */
void widen_for_value(srv_type *t, sqlite3_stmt *stmt, int i)
{
	if (t->kind == K_INT4 && sqlite3_column_type(stmt, i) == SQLITE_INTEGER) {
		sqlite3_int64 v = sqlite3_column_int64(stmt, i);
		// 3000000000 is above 2147483647, so the column becomes a bigint before its header is
		// sent.
		if (v < INT32_MIN || v > INT32_MAX)
			t->kind = K_INT8;
	}
}

/* storage of one column's current value */
struct col_buf {
	// set_column may replace this with a type the client can take, and fill_value goes by the
	// replaced one.
	srv_type t;
	// Sixteen bytes hold the largest value stored here, a uniqueidentifier; the others need 8 or
	// fewer.
	unsigned char fixed[16];
	TDS_NUMERIC num;
	// Backs column_data, or blob.textvalue for text and image, so it must stay unchanged until the
	// row has been sent. The next row's value overwrites it.
	std::string bytes;
	TDSBLOB blob;
};

// Settles the final type first, then describes it in the library's column. It must run before the
// table header goes out and before fill_value, which relies on both b->t and column_size.
void set_column(srv_session *s, TDSCOLUMN *col, col_buf *b, const char *name)
{
	srv_type &t = b->t;
	const bool v7 = is7(s);
	// widths the client's forms can carry; wider values go as text or image
	const int char_max = v7 ? 8000 : 255;
	// varchar(300) stays a varchar from TDS 7 on, but goes as text to an older client, whose limit
	// is 255.
	if ((t.kind == K_CHAR || t.kind == K_VARCHAR) && t.size > char_max)
		t = {K_TEXT};
	// The limit is 4000 characters because each takes two bytes, which makes 8000 bytes.
	if ((t.kind == K_NCHAR || t.kind == K_NVARCHAR) && t.size > (v7 ? 4000 : 255))
		t = {K_TEXT};
	if ((t.kind == K_BINARY || t.kind == K_VARBINARY) && t.size > char_max)
		t = {K_IMAGE};
	if (!v7 && (t.kind == K_NCHAR || t.kind == K_NVARCHAR))
		t.kind = t.kind == K_NCHAR ? K_CHAR : K_VARCHAR;
	// 36 is the length of the identifier's text form: 32 hex digits and 4 hyphens.
	if (!v7 && t.kind == K_UNIQUE)
		t = {K_CHAR, 36};
	if (s->tds->tds_version < 0x500 && t.kind == K_NUMERIC) {
		t.kind = K_VARCHAR;
		// The two extra characters are for the sign and the decimal point: -12345678.90 in
		// numeric(10,2) fills exactly 12.
		t.size = t.prec + 2;
		t.numeric_text = true;
	}

	col->column_nullable = 1;
	col->column_writeable = 1;
	col->column_flags = 0x09;	/* nullable, updateable */
	// A longer name is cut so that the terminator still fits, and a null name is treated as empty.
	size_t n = strnlen(name ? name : "", sizeof(col->column_name) - 1);
	memcpy(col->column_name, name ? name : "", n);
	col->column_name[n] = 0;
	col->column_namelen = static_cast<TDS_SMALLINT>(n);

	auto fixed = [&](int type) {
		col->column_type = static_cast<TDS_SMALLINT>(type);
		col->column_size = tds_get_size_by_type(type);
	};
	switch (t.kind) {
	case K_INT1: fixed(SYBINT1); break;
	case K_INT2: fixed(SYBINT2); break;
	case K_INT4: fixed(SYBINT4); break;
	case K_INT8: fixed(SYBINT8); break;
	case K_REAL: fixed(SYBREAL); break;
	case K_FLT8: fixed(SYBFLT8); break;
	case K_MONEY: fixed(SYBMONEY); break;
	case K_MONEY4: fixed(SYBMONEY4); break;
	case K_BIT: fixed(SYBBIT); break;
	case K_DATETIME: fixed(SYBDATETIME); break;
	case K_DATETIME4: fixed(SYBDATETIME4); break;
	case K_UNIQUE:
		col->column_type = SYBUNIQUE;
		col->column_size = 16;
		break;
	case K_NUMERIC:
		col->column_type = SYBNUMERIC;
		col->column_prec = static_cast<TDS_TINYINT>(t.prec);
		col->column_scale = static_cast<TDS_TINYINT>(t.scale);
		// This is the width on the wire for the precision; fill_value hands over the whole
		// TDS_NUMERIC struct, which has a different size.
		col->column_size = tds_numeric_bytes_per_prec[t.prec];
		break;
	case K_CHAR: case K_VARCHAR:
		col->column_type = static_cast<TDS_SMALLINT>(v7 ? (t.kind == K_CHAR ? XSYBCHAR : XSYBVARCHAR)
								 : (t.kind == K_CHAR ? SYBCHAR : SYBVARCHAR));
		col->column_size = t.size;
		break;
	case K_NCHAR: case K_NVARCHAR:
		col->column_type = static_cast<TDS_SMALLINT>(t.kind == K_NCHAR ? XSYBNCHAR : XSYBNVARCHAR);
		// nvarchar(50) is announced as 100 bytes, and put_bytes cuts and pads against that byte
		// count.
		col->column_size = t.size * 2;
		break;
	case K_BINARY: case K_VARBINARY:
		col->column_type = static_cast<TDS_SMALLINT>(v7 ? (t.kind == K_BINARY ? XSYBBINARY : XSYBVARBINARY)
								 : (t.kind == K_BINARY ? SYBBINARY : SYBVARBINARY));
		col->column_size = t.size;
		break;
	case K_TEXT: case K_IMAGE:
		col->column_type = static_cast<TDS_SMALLINT>(t.kind == K_TEXT ? SYBTEXT : SYBIMAGE);
		col->column_size = 0x7FFFFFFF;
		strcpy(col->table_name, "dbo.t");
		// Must equal the length of the name copied just above.
		col->table_namelen = 5;
		break;
	}
	memcpy(col->column_collation, server_collation, 5);
}

/* a value's text as SQLite renders it */
std::string_view value_text(sqlite3_stmt *stmt, int i)
{
	// The text is fetched before its length, because the call may convert the value and the byte
	// count has to describe the converted form. The view points into SQLite's memory and lasts
	// only until the next step or another conversion of this column.
	const unsigned char *p = sqlite3_column_text(stmt, i);
	int n = sqlite3_column_bytes(stmt, i);
	return p ? std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(n)) : std::string_view();
}

const char *type_name(srv_kind k)
{
	switch (k) {
	case K_INT1: return "tinyint";
	case K_INT2: return "smallint";
	case K_INT4: return "int";
	case K_INT8: return "bigint";
	case K_REAL: return "real";
	case K_FLT8: return "float";
	case K_MONEY: return "money";
	case K_MONEY4: return "smallmoney";
	case K_NUMERIC: return "numeric";
	case K_BIT: return "bit";
	case K_DATETIME: return "datetime";
	case K_DATETIME4: return "smalldatetime";
	case K_UNIQUE: return "uniqueidentifier";
	// Covers the character, binary and text kinds. Of these only a decimal sent as text can fail
	// to convert, and that column is indeed a varchar.
	default: return "varchar";
	}
}

/* converts text with the library into a destination type; the result size or a failure */
TDS_INT convert_text(srv_session *s, std::string_view text, int desttype, CONV_RESULT *cr)
{
	// The length is passed explicitly, so the view needs no terminator. Callers take a negative
	// result as failure.
	return tds_convert(s->tds->tds_ctx, SYBVARCHAR, text.data(), static_cast<TDS_UINT>(text.size()), desttype, cr);
}

/*
 * The text SQLite's date functions write, "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD", read without
 * the library's general parser, which takes every form a user may type and costs a large part
 * of a big result; anything else, or anything out of range, is left to that parser.
 */
bool iso_datetime(std::string_view t, TDS_DATETIME *dt)
{
	if (t.size() != 10 && t.size() != 19)
		return false;
	// Accepts exactly n digits and nothing else, so a sign or a blank inside a field sends the
	// value to the general parser.
	auto num = [&](size_t at, size_t n, int *v) {
		*v = 0;
		for (size_t k = at; k < at + n; ++k) {
			if (t[k] < '0' || t[k] > '9')
				return false;
			*v = *v * 10 + (t[k] - '0');
		}
		return true;
	};
	int y, mo, d, h = 0, mi = 0, sec = 0;
	if (!num(0, 4, &y) || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' || !num(8, 2, &d))
		return false;
	if (t.size() == 19 && (t[10] != ' ' || !num(11, 2, &h) || t[13] != ':' || !num(14, 2, &mi) || t[16] != ':' ||
			       !num(17, 2, &sec)))
		return false;
	static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	// datetime starts at the year 1753. The month is checked before it indexes month_days, and the
	// bool adds one day to February in leap years.
	if (y < 1753 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] + (mo == 2 && leap) ||
	    h > 23 || mi > 59 || sec > 59)
		return false;
	// days from 1900-01-01, proleptic Gregorian
	const int a = (mo - 14) / 12;
	// For 1900-01-01, a is -1 and the terms are 109209 + 336 - 2 + 1 = 109544, so the result is
	// day 0. 2000-03-01 gives 146100 + 30 - 3 + 1 - 109544 = 36584.
	dt->dtdays = (1461 * (y - 1600 + a)) / 4 + (367 * (mo - 2 - 12 * a)) / 12 - (3 * ((y - 1500 + a) / 100)) / 4 + d -
		     109544;
	// The time counts in 1/300 second: 12:00:00 is 43200 seconds, or 12960000.
	dt->dttime = ((h * 60 + mi) * 60 + sec) * 300;
	return true;
}

/* storage is the value's SQLite type, asked once per value: each question costs */
bool integer_value(srv_session *s, sqlite3_stmt *stmt, int i, int storage, sqlite3_int64 *v)
{
	switch (storage) {
	case SQLITE_INTEGER:
		*v = sqlite3_column_int64(stmt, i);
		return true;
	case SQLITE_FLOAT: {
		double d = sqlite3_column_double(stmt, i);
		// The upper bound is exclusive because 2^63 itself does not fit. Written as a negation,
		// the test also refuses NaN, for which both comparisons are false. The cast below drops
		// the fraction, so 2.9 becomes 2.
		if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
			return false;
		*v = static_cast<sqlite3_int64>(d);
		return true;
	}
	default: {
		CONV_RESULT cr;
		if (convert_text(s, value_text(stmt, i), SYBINT8, &cr) < 0)
			return false;
		*v = cr.bi;
		return true;
	}
	}
}

/* fills col->column_data with the current value; false (and a message) when it cannot be encoded */
bool fill_value(srv_session *s, sqlite3_stmt *stmt, int i, TDSCOLUMN *col, col_buf *b)
{
	col->column_data = b->fixed;
	// Asked before any text is fetched, since SQLite leaves the reported type undefined once a
	// value has been converted.
	const int storage = sqlite3_column_type(stmt, i);
	if (storage == SQLITE_NULL) {
		// A size of -1 marks NULL, as distinct from an empty value with size 0.
		col->column_cur_size = -1;
		return true;
	}
	const bool v7 = is7(s);
	const srv_type &t = b->t;
	// numbers kept as numbers go out without their text: SQLite's printing of a real is costly
	const bool numeric_kind = t.kind == K_INT1 || t.kind == K_INT2 || t.kind == K_INT4 || t.kind == K_INT8 ||
				  t.kind == K_REAL || t.kind == K_FLT8;
	std::string_view text = numeric_kind && (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)
					? std::string_view() : value_text(stmt, i);
	bool ok = true;
	CONV_RESULT cr;

	// SQLite writes a real it turns into text with an exponent, which the decimal converters refuse
	std::string plain;
	// A real shown as 1.0e+20 is printed again as 100000000000000000000.00 for a scale of 2. The
	// string is declared outside this block because text keeps pointing into it.
	if ((t.kind == K_MONEY || t.kind == K_MONEY4 || t.kind == K_NUMERIC || t.numeric_text) &&
	    text.find_first_of("eE") != std::string_view::npos) {
		double d = sqlite3_column_double(stmt, i);
		// Below 1e300 there are at most 300 digits before the point; with a sign, the point and up
		// to 38 decimals the text fits.
		char buf[512];
		if (std::isfinite(d) && std::fabs(d) < 1e300 &&
		    snprintf(buf, sizeof(buf), "%.*f", t.kind == K_NUMERIC || t.numeric_text ? t.scale : 4, d) > 0) {
			plain = buf;
			text = plain;
		}
	}

	// The range is checked before narrowing, so 300 in a tinyint column fails with a message
	// instead of wrapping to 44.
	auto put_int = [&](sqlite3_int64 lo, sqlite3_int64 hi, int size) {
		sqlite3_int64 v;
		if (!integer_value(s, stmt, i, storage, &v) || v < lo || v > hi)
			return false;
		if (size == 1) { unsigned char x = static_cast<unsigned char>(v); memcpy(b->fixed, &x, 1); }
		if (size == 2) { TDS_SMALLINT x = static_cast<TDS_SMALLINT>(v); memcpy(b->fixed, &x, 2); }
		if (size == 4) { TDS_INT x = static_cast<TDS_INT>(v); memcpy(b->fixed, &x, 4); }
		if (size == 8) { TDS_INT8 x = v; memcpy(b->fixed, &x, 8); }
		col->column_cur_size = size;
		return true;
	};
	auto put_double = [&](bool single) {
		double d;
		if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
			d = sqlite3_column_double(stmt, i);
		} else {
			if (convert_text(s, text, SYBFLT8, &cr) < 0)
				return false;
			d = cr.f;
		}
		if (single) {
			// beyond FLT_MAX a double still rounds to it up to the halfway point to 2^128
			if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127)
				return false;
			float f = static_cast<float>(d);
			memcpy(b->fixed, &f, 4);
			col->column_cur_size = 4;
		} else {
			memcpy(b->fixed, &d, 8);
			col->column_cur_size = 8;
		}
		return true;
	};
	// character and binary values: bytes, cut to the column's size, padded for fixed widths
	auto put_bytes = [&](std::string bytes, size_t unit, bool fixed_width, char pad) {
		size_t size = static_cast<size_t>(col->column_size);
		if (bytes.size() > size)
			bytes.resize(size - size % unit);
		while (fixed_width && bytes.size() + unit <= size) {
			bytes.push_back(pad);
			if (unit == 2)
				bytes.push_back('\0');
		}
		// below TDS 7 a length of 0 is NULL: an empty value goes as one blank (or zero byte)
		if (!v7 && bytes.empty())
			bytes.push_back(col->column_type == SYBVARBINARY || col->column_type == SYBBINARY ? '\0' : ' ');
		// Move first, then take the pointer: a short string may keep its characters inside the
		// string object, so the old address would not survive the move.
		b->bytes = std::move(bytes);
		col->column_data = reinterpret_cast<unsigned char *>(b->bytes.data());
		col->column_cur_size = static_cast<TDS_INT>(b->bytes.size());
	};
	auto raw = [&]() {
		// SQLite returns a null pointer for a zero-length blob, which becomes an empty string
		// here.
		const void *p = sqlite3_column_blob(stmt, i);
		int n = sqlite3_column_bytes(stmt, i);
		return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
	};

	switch (t.kind) {
	case K_INT1: ok = put_int(0, 255, 1); break;
	case K_INT2: ok = put_int(INT16_MIN, INT16_MAX, 2); break;
	case K_INT4: ok = put_int(INT32_MIN, INT32_MAX, 4); break;
	case K_INT8: ok = put_int(INT64_MIN, INT64_MAX, 8); break;
	case K_BIT: {
		sqlite3_int64 v = 0;
		// Any non-zero integer counts as 1, so 5 stores 1, while 0.5 is truncated to 0. A value
		// that is no integer gets a second try through the library's bit conversion.
		ok = integer_value(s, stmt, i, storage, &v);
		if (!ok && convert_text(s, text, SYBBIT, &cr) >= 0) {
			v = cr.ti;
			ok = true;
		}
		b->fixed[0] = v != 0;
		col->column_cur_size = 1;
		break;
	}
	case K_REAL: ok = put_double(true); break;
	case K_FLT8: ok = put_double(false); break;
	case K_MONEY:
		ok = convert_text(s, text, SYBMONEY, &cr) >= 0;
		if (ok) {
			memcpy(b->fixed, &cr.m, 8);
			col->column_cur_size = 8;
		}
		break;
	case K_MONEY4:
		ok = convert_text(s, text, SYBMONEY4, &cr) >= 0;
		if (ok) {
			memcpy(b->fixed, &cr.m4, 4);
			col->column_cur_size = 4;
		}
		break;
	case K_DATETIME:
		// The quick reader comes first; the library's parser runs only when it declines.
		ok = iso_datetime(text, &cr.dt) || convert_text(s, text, SYBDATETIME, &cr) >= 0;
		if (ok) {
			memcpy(b->fixed, &cr.dt, 8);
			col->column_cur_size = 8;
		}
		break;
	case K_DATETIME4:
		ok = convert_text(s, text, SYBDATETIME4, &cr) >= 0;
		if (ok) {
			memcpy(b->fixed, &cr.dt4, 4);
			col->column_cur_size = 4;
		}
		break;
	case K_UNIQUE:
		ok = convert_text(s, text, SYBUNIQUE, &cr) >= 0;
		if (ok) {
			memcpy(b->fixed, &cr.u, 16);
			col->column_cur_size = 16;
		}
		break;
	case K_NUMERIC:
		// Precision and scale are inputs here: the converter reads the wanted ones from the result
		// struct, so they must be set before the call.
		memset(&cr.n, 0, sizeof(cr.n));
		cr.n.precision = static_cast<unsigned char>(t.prec);
		cr.n.scale = static_cast<unsigned char>(t.scale);
		ok = convert_text(s, text, SYBNUMERIC, &cr) >= 0;
		if (ok) {
			b->num = cr.n;
			col->column_data = reinterpret_cast<unsigned char *>(&b->num);
			col->column_cur_size = static_cast<TDS_INT>(sizeof(TDS_NUMERIC));
		}
		break;
	case K_CHAR: case K_VARCHAR: {
		// TDS 7 clients get Latin-1 to match the collation announced in the header; older ones get
		// it only if the session asks for it, and UTF-8 otherwise.
		std::string bytes = v7 || s->latin1 ? srv_utf8_to_latin1(text) : std::string(text);
		if (t.numeric_text) {
			// Passing through a numeric gives the text the declared scale, so 1.5 in numeric(10,2)
			// goes out as 1.50.
			memset(&cr.n, 0, sizeof(cr.n));
			cr.n.precision = static_cast<unsigned char>(t.prec);
			cr.n.scale = static_cast<unsigned char>(t.scale);
			char out[100];
			ok = convert_text(s, text, SYBNUMERIC, &cr) >= 0 && tds_numeric_to_string(&cr.n, out) >= 0;
			if (!ok)
				break;
			bytes = out;
		}
		put_bytes(std::move(bytes), 1, t.kind == K_CHAR, ' ');
		break;
	}
	case K_NCHAR: case K_NVARCHAR:
		put_bytes(srv_utf8_to_ucs2le(text), 2, t.kind == K_NCHAR, ' ');
		break;
	case K_BINARY: case K_VARBINARY: {
		std::string bytes = storage == SQLITE_BLOB ? raw() : std::string(text);
		put_bytes(std::move(bytes), 1, t.kind == K_BINARY, '\0');
		break;
	}
	case K_TEXT: case K_IMAGE:
		b->bytes = t.kind == K_IMAGE ? (storage == SQLITE_BLOB ? raw() : std::string(text))
					     : (v7 || s->latin1 ? srv_utf8_to_latin1(text) : std::string(text));
		memset(&b->blob, 0, sizeof(b->blob));
		// The blob only borrows the characters from b->bytes, so the string must be complete
		// before its address is taken.
		b->blob.textvalue = b->bytes.data();
		memset(b->blob.textptr, 0x11, sizeof(b->blob.textptr));
		col->column_data = reinterpret_cast<unsigned char *>(&b->blob);
		col->column_cur_size = static_cast<TDS_INT>(b->bytes.size());
		break;
	}
	if (!ok) {
		// Number kinds skipped their text above, so it is fetched now for the message. At most 64
		// bytes are shown.
		std::string shown((text.empty() ? value_text(stmt, i) : text).substr(0, 64));
		// The message goes out here, so the caller must add only the closing done token and no
		// second error.
		srv_send_message(s, 245, 1, 16,
				 "Conversion failed when converting the value '" + shown + "' to data type " +
					 type_name(t.kind) + ".");
	}
	return ok;
}

// Compares without regard to case, and the character after the word must not be a letter or digit,
// so "inserted" does not match "insert".
bool first_word_is(sqlite3_stmt *stmt, std::initializer_list<const char *> words)
{
	const char *sql = sqlite3_sql(stmt);
	if (!sql)
		return false;
	while (isspace(static_cast<unsigned char>(*sql)))
		++sql;
	for (const char *w : words)
		if (strncasecmp(sql, w, strlen(w)) == 0 && !isalnum(static_cast<unsigned char>(sql[strlen(w)])))
			return true;
	return false;
}

} // namespace

/* SQLite's failures as the server numbers they resemble */
int srv_msgno_for(sqlite3 *db)
{
	// Message text and code describe the most recent failure on this connection, so call this
	// before any other SQLite call on it. Missing tables and syntax errors share one general code,
	// which is why the text is searched.
	const char *m = sqlite3_errmsg(db);
	int code = sqlite3_extended_errcode(db);
	if (strstr(m, "syntax error") || strstr(m, "incomplete input"))
		return 102;
	if (strstr(m, "no such table"))
		return 208;
	if (strstr(m, "no such column"))
		return 207;
	// The extended code tells the constraints apart; the primary code is the same for all of them.
	if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
		return 2627;
	if (code == SQLITE_CONSTRAINT_NOTNULL)
		return 515;
	if (strstr(m, "already exists"))
		return 2714;
	return 50000;
}

namespace {

// The more flag tells the client that further results follow, so it must be false for the last one
// of a reply.
void send_done(srv_session *s, int flags, TDS_INT8 rows, bool more)
{
	tds_send_done(s->tds, s->done_token, srv_done_status(s, flags | (more ? TDS_DONE_MORE_RESULTS : 0)), rows);
}

} // namespace

// Returns true once the request is cancelled or the connection is gone. A dead connection also
// sets cancelled, so callers need to test only that flag. With wait_ms 0 it does not block.
bool srv_poll_cancel(srv_session *s, int wait_ms)
{
	if (s->cancelled)
		return true;
	if (s->dead || s->tds->s < 0)
		return s->cancelled = s->dead = true;
	// The next packet's type is the first byte of its header. When the library read the start
	// of that header with the packet before, the socket holds the rest of it and the body, none
	// of which says anything about the type.
	if (s->tds->in_ahead_len > 0) {
		if (s->tds->in_ahead[0] != TDS_PKT_CANCEL)
			return false;
		// The cancel packet is consumed, so it cannot be taken for the next request. Any other
		// packet is left where it is.
		if (tds_read_packet(s->tds) < 0)
			s->dead = true;
		return s->cancelled = true;
	}
	pollfd p {s->tds->s, POLLIN, 0};
	// A timeout and a failed poll both count as no cancel yet.
	if (poll(&p, 1, wait_ms) <= 0)
		return false;
	unsigned char type;
	// Peeking leaves the byte in the socket, so the library still reads a whole header afterwards.
	// A result of 0 means the client closed the connection.
	ssize_t n = recv(s->tds->s, &type, 1, MSG_PEEK | MSG_DONTWAIT);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		s->dead = true;
		return s->cancelled = true;
	}
	if (n == 1 && type == TDS_PKT_CANCEL) {
		if (tds_read_packet(s->tds) < 0)
			s->dead = true;
		return s->cancelled = true;
	}
	return false;
}

void srv_send_message(srv_session *s, int msgno, int state, int severity, const std::string &text)
{
	TDSSOCKET *tds = s->tds;
	// Severities up to 10 are informational and go through the library's writer; higher ones are
	// written below as an error token.
	if (severity <= 10) {
		std::string shown = tds->tds_version < 0x700 && s->latin1 ? srv_utf8_to_latin1(text) : text;
		tds_send_msg(tds, msgno, state, severity, shown.c_str(), "testserver", s->proc_name.c_str(), s->line);
		return;
	}
	// The library's ERROR writer has no state or server name: this is the same layout with them.
	const bool v7 = tds->tds_version >= 0x700;
	std::string msg = v7 ? srv_utf8_to_ucs2le(text) : s->latin1 ? srv_utf8_to_latin1(text) : text;
	// An even limit keeps two-byte characters whole, and it keeps the total within the token's
	// two-byte length field.
	if (msg.size() > 4000)
		msg.resize(4000);
	std::string srv = v7 ? srv_utf8_to_ucs2le("testserver") : "testserver";
	std::string proc = v7 ? srv_utf8_to_ucs2le(s->proc_name) : s->proc_name;
	size_t unit = v7 ? 2 : 1;
	// The name's length is sent in a single byte, so 255 characters is the most it can state.
	if (proc.size() > 255 * unit)
		proc.resize(255 * unit);
	size_t line_bytes = tds->tds_version >= 0x702 ? 4 : 2;
	// Must add up exactly what is written after the length field, or the client loses its place in
	// the stream. On TDS 7.0, a 10-character text with an empty procedure name gives
	// 4+1+1+2+20+1+20+1+0+2 = 52.
	size_t len = 4 + 1 + 1 + 2 + msg.size() + 1 + srv.size() + 1 + proc.size() + line_bytes;
	tds_put_byte(tds, TDS_ERROR_TOKEN);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_int(tds, msgno);
	tds_put_byte(tds, static_cast<unsigned char>(state));
	tds_put_byte(tds, static_cast<unsigned char>(severity));
	// The length fields inside the token count characters, while the token length above counts
	// bytes.
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(msg.size() / unit));
	tds_put_n(tds, msg.data(), msg.size());
	tds_put_byte(tds, static_cast<unsigned char>(srv.size() / unit));
	tds_put_n(tds, srv.data(), srv.size());
	tds_put_byte(tds, static_cast<unsigned char>(proc.size() / unit));
	tds_put_n(tds, proc.data(), proc.size());
	if (line_bytes == 4)
		tds_put_int(tds, s->line);
	else
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(s->line));
}

// Runs a prepared statement to its end and sends header, rows and one done token. It neither
// resets nor finalizes the statement. After a cancel it returns without a done token, leaving that
// to the caller.
void srv_send_sqlite_statement(srv_session *s, sqlite3_stmt *stmt, bool more)
{
	const int ncols = sqlite3_column_count(stmt);
	// The first step comes before the header because an expression column takes its type from the
	// first row.
	int rc = sqlite3_step(stmt);
	if (s->cancelled)
		return;

	if (ncols == 0) {
		while (rc == SQLITE_ROW)
			rc = sqlite3_step(stmt);
		if (s->cancelled)
			return;
		if (rc != SQLITE_DONE) {
			srv_send_message(s, srv_msgno_for(s->db), 1, 16, sqlite3_errmsg(s->db));
			send_done(s, TDS_DONE_ERROR, 0, more);
			return;
		}
		// SQLite keeps the change count of the last data change, so after a CREATE TABLE it would
		// report an older statement's rows. Only these verbs send a count.
		if (first_word_is(stmt, {"insert", "update", "delete", "replace"}))
			send_done(s, TDS_DONE_COUNT, sqlite3_changes(s->db), more);
		else
			send_done(s, 0, 0, more);
		return;
	}
	if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
		srv_send_message(s, srv_msgno_for(s->db), 1, 16, sqlite3_errmsg(s->db));
		send_done(s, TDS_DONE_ERROR, 0, more);
		return;
	}

	std::unique_ptr<TDSRESULTINFO, void (*)(TDSRESULTINFO *)> info(tds_alloc_results(ncols), tds_free_results);
	if (!info) {
		srv_send_message(s, 701, 1, 19, "There is insufficient memory to run this query.");
		send_done(s, TDS_DONE_ERROR, 0, more);
		return;
	}
	// Sized once and not resized afterwards, because the columns point into its elements while
	// rows are sent.
	std::vector<col_buf> bufs(static_cast<size_t>(ncols));
	for (int i = 0; i < ncols; ++i) {
		srv_type t;
		if (!type_from_decl(sqlite3_column_decltype(stmt, i), &t)) {
			// With no row to look at, an expression column is described as varchar. The type is
			// then fixed for the whole result, and later values must convert to it.
			t = type_from_value(s, rc == SQLITE_ROW ? sqlite3_column_type(stmt, i) : SQLITE_TEXT);
			if (rc == SQLITE_ROW)
				widen_for_value(&t, stmt, i);
		}
		// The type goes into the buffer first, since set_column may change it there.
		bufs[static_cast<size_t>(i)].t = t;
		set_column(s, info->columns[i], &bufs[static_cast<size_t>(i)], sqlite3_column_name(stmt, i));
	}
	tds_send_table_header(s->tds, info.get());

	TDS_INT8 rows = 0;
	bool failed = false;
	while (rc == SQLITE_ROW) {
		// Stops at the first value that cannot be encoded, so a half-filled row is never sent.
		for (int i = 0; i < ncols && !failed; ++i)
			failed = !fill_value(s, stmt, i, info->columns[i], &bufs[static_cast<size_t>(i)]);
		if (failed)
			break;
		tds_send_row(s->tds, info.get());
		++rows;
		// The socket is polled once every 64 rows, which spares a system call per row.
		if ((rows & 63) == 0 && srv_poll_cancel(s, 0))
			break;
		rc = sqlite3_step(stmt);
	}
	// These pointers lead into bufs, which is destroyed before info because it was declared later.
	// Clearing them keeps tds_free_results from meeting stale addresses.
	for (int i = 0; i < ncols; ++i)
		info->columns[i]->column_data = nullptr;
	if (s->cancelled)
		return;
	// After a failed conversion rc is still SQLITE_ROW and the message has already gone out, so
	// only a real SQLite failure is reported here.
	if (!failed && rc != SQLITE_DONE) {
		srv_send_message(s, srv_msgno_for(s->db), 1, 16, sqlite3_errmsg(s->db));
		failed = true;
	}
	// The count covers the rows actually sent, even when an error ended the result early.
	send_done(s, TDS_DONE_COUNT | (failed ? TDS_DONE_ERROR : 0), rows, more);
}
