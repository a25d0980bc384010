/*
 * What bulk-copy clients send: `truncate table NAME`, a query between `set fmtonly on` and
 * `set fmtonly off` (answered with its columns and no rows), and `insert bulk NAME (columns)`
 * followed by a bulk-load message (packet type 7) whose rows go into the table.
 */

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "tdssrv.h"
#include "testserver.h"

namespace {

// Only values with a 4-byte length are held to this. The length comes from the client, so without
// a ceiling one row could make the server buffer up to 4 GiB before looking at it.
constexpr size_t max_bulk_value = 64u << 20;

// Only the SQL side is lower-cased, so `word` must be given in lower case. `at` may equal
// sql.size() but not exceed it, or the subtraction below wraps round.
bool ieq_prefix(std::string_view sql, size_t at, std::string_view word)
{
	if (sql.size() - at < word.size())
		return false;
	for (size_t i = 0; i < word.size(); ++i)
		if (tolower(static_cast<unsigned char>(sql[at + i])) != word[i])
			return false;
	// The word must end here: "truncated" or "set_x" does not pass for "truncate" or "set".
	size_t end = at + word.size();
	return end == sql.size() || !(isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_');
}

size_t skip_spaces(std::string_view sql, size_t at)
{
	// Stops at sql.size() at the latest, so the result can go straight into ieq_prefix, which then
	// simply finds no match.
	while (at < sql.size() && isspace(static_cast<unsigned char>(sql[at])))
		++at;
	return at;
}

/* a table name: plain, [bracketed] or "quoted" parts joined by dots; its end, or npos */
size_t name_end(std::string_view sql, size_t at)
{
	// Each turn of the loop reads one part and goes round again after a dot. A plain part may be
	// empty, so "db..t" is taken whole, while text that starts with neither a name nor a dot gives
	// npos.
	size_t i = at;
	for (;;) {
		if (i < sql.size() && (sql[i] == '[' || sql[i] == '"')) {
			size_t close = sql.find(sql[i] == '[' ? ']' : '"', i + 1);
			if (close == std::string_view::npos)
				return std::string_view::npos;
			i = close + 1;
		} else {
			// '#' counts as a name character so that names such as #tmp are read whole.
			while (i < sql.size() && (isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '#'))
				++i;
		}
		if (i < sql.size() && sql[i] == '.') {
			++i;
			continue;
		}
		return i > at ? i : std::string_view::npos;
	}
}

/* "set fmtonly off" at or after `from`, outside quoted text */
size_t find_fmtonly_off(std::string_view sql, size_t from, size_t *end)
{
	// Returns where the "set" begins and puts the position after "off" into *end. The caller needs
	// both: the first closes the inner query, the second closes the whole statement.
	for (size_t i = from; i < sql.size(); ++i) {
		char c = sql[i];
		if (c == '\'' || c == '"' || c == '[') {
			size_t close = sql.find(c == '[' ? ']' : c, i + 1);
			if (close == std::string_view::npos)
				return std::string_view::npos;
			// The loop's own ++i then steps past the closing quote. A doubled quote, as in
			// 'it''s', is read as two literals side by side, so the text stays covered.
			i = close;
			continue;
		}
		// The character before is checked too, so the tail of a word like "reset" is not taken for
		// "set".
		if ((i == 0 || !isalnum(static_cast<unsigned char>(sql[i - 1]))) && ieq_prefix(sql, i, "set")) {
			size_t j = skip_spaces(sql, i + 3);
			if (!ieq_prefix(sql, j, "fmtonly"))
				continue;
			j = skip_spaces(sql, j + 7);
			if (!ieq_prefix(sql, j, "off"))
				continue;
			*end = j + 3;
			return i;
		}
	}
	return std::string_view::npos;
}

/* the end of a statement the server could not read: the next ';' or the end of the batch */
size_t statement_end(std::string_view sql, size_t at)
{
	// The ';' itself is not part of the returned length.
	size_t semi = sql.find(';', at);
	return semi == std::string_view::npos ? sql.size() : semi;
}

/* one name of a column list, [bracketed], "quoted" or plain, without its quotes; its end, or npos */
size_t column_name_at(std::string_view sql, size_t at, std::string *name)
{
	// The name is built up while scanning, so after npos it may hold a part of the text and must
	// not be used.
	name->clear();
	if (at < sql.size() && (sql[at] == '[' || sql[at] == '"')) {
		char close = sql[at] == '[' ? ']' : '"';
		for (size_t i = at + 1; i < sql.size(); ++i) {
			if (sql[i] != close) {
				name->push_back(sql[i]);
				continue;
			}
			// A doubled closing quote stands for one such character and does not end the name:
			// [a]]b] yields a]b.
			if (i + 1 < sql.size() && sql[i + 1] == close) {
				name->push_back(close);
				++i;
				continue;
			}
			// An empty quoted name is refused just as a missing plain one is.
			return name->empty() ? std::string_view::npos : i + 1;
		}
		return std::string_view::npos;
	}
	size_t i = at;
	// Bytes from 0x80 up are accepted so that names with non-ASCII UTF-8 letters need no quotes.
	while (i < sql.size() && (isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '#' ||
				  static_cast<unsigned char>(sql[i]) >= 0x80))
		++i;
	if (i == at)
		return std::string_view::npos;
	name->assign(sql.substr(at, i - at));
	return i;
}

/* "(name type, ...)" from the '(' at `open`: the columns, and the end after ')', or npos */
size_t parse_column_list(std::string_view sql, size_t open, std::vector<std::pair<std::string, std::string>> *cols)
{
	// For "(a int, b decimal(10, 2))" this yields {a, "int"} and {b, "decimal(10, 2)"} and returns
	// the position after the last ')'. Columns read before an error stay in *cols, so the caller
	// must go by the npos.
	size_t at = open + 1;
	for (;;) {
		at = skip_spaces(sql, at);
		std::string name;
		size_t end = column_name_at(sql, at, &name);
		if (end == std::string_view::npos)
			return std::string_view::npos;
		// the type runs to the next ',' or ')' outside its own parentheses
		int depth = 0;
		// The depth count keeps the comma of decimal(10, 2) inside the type. Only a ',' or ')' at
		// depth 0 ends it.
		size_t i = end;
		for (; i < sql.size(); ++i) {
			if (sql[i] == '(')
				++depth;
			else if (sql[i] == ')' && depth > 0)
				--depth;
			else if ((sql[i] == ',' || sql[i] == ')') && depth == 0)
				break;
		}
		if (i >= sql.size())
			return std::string_view::npos;
		std::string_view type = sql.substr(end, i - end);
		while (!type.empty() && isspace(static_cast<unsigned char>(type.front())))
			type.remove_prefix(1);
		while (!type.empty() && isspace(static_cast<unsigned char>(type.back())))
			type.remove_suffix(1);
		// A column without a type is a syntax error, as is a list that is never closed.
		if (type.empty())
			return std::string_view::npos;
		cols->emplace_back(std::move(name), std::string(type));
		if (sql[i] == ')')
			return i + 1;
		at = i + 1;
	}
}

// Makes a name usable as an SQLite identifier whatever characters it holds, by doubling inner
// quotes: a"b becomes "a""b".
std::string sql_quoted_name(const std::string &name)
{
	std::string out = "\"";
	for (char c : name) {
		if (c == '"')
			out.push_back('"');
		out.push_back(c);
	}
	return out + "\"";
}

} // namespace

namespace {

// The message goes out before the DONE that carries the error flag. `more` sets the flag telling
// the client that further results of the batch follow.
void send_bulk_error(srv_session *s, int msgno, const std::string &text, bool more)
{
	srv_send_message(s, msgno, 1, 16, text);
	tds_send_done(s->tds, s->done_token, srv_done_status(s, TDS_DONE_ERROR | (more ? TDS_DONE_MORE_RESULTS : 0)), 0);
}

/* `insert bulk`: the table and columns must exist; the message that follows is checked against them */
void run_insert_bulk(srv_session *s, const srv_stmt &st, bool more)
{
	// Cleared before any check, so a failed statement cannot leave an earlier announcement in
	// force for the next bulk-load message.
	s->bulk_announced = false;
	if (st.bad) {
		send_bulk_error(s, 102, "Incorrect syntax near 'bulk'.", more);
		return;
	}
	// the table's own column names: SQLite would take an unknown "name" for a string
	std::string probe = "select * from " + st.text + " limit 0";
	// Prepared only to learn the column names, never stepped, so the table's rows are not read.
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(s->db, probe.c_str(), static_cast<int>(probe.size()), &stmt, nullptr) != SQLITE_OK || !stmt) {
		// The error text belongs to the connection and changes with the next SQLite call, so it is
		// sent before the statement is finalized.
		send_bulk_error(s, srv_msgno_for(s->db), sqlite3_errmsg(s->db), more);
		sqlite3_finalize(stmt);
		return;
	}
	for (const auto &col : st.columns) {
		bool found = false;
		for (int i = 0; i < sqlite3_column_count(stmt) && !found; ++i)
			found = srv_ieq(col.first, sqlite3_column_name(stmt, i));
		if (!found) {
			sqlite3_finalize(stmt);
			send_bulk_error(s, 207, "Invalid column name '" + col.first + "'.", more);
			return;
		}
	}
	sqlite3_finalize(stmt);
	// Set only once every announced column has been found. srv_run_bulk_load clears it again, so
	// one `insert bulk` serves one message.
	s->bulk_announced = true;
	s->bulk_table = st.text;
	s->bulk_columns = st.columns;
	tds_send_done(s->tds, s->done_token, srv_done_status(s, more ? TDS_DONE_MORE_RESULTS : 0), 0);
}

/* ---------------------------------------------------------------- the bulk-load message */

enum bl_family { BL_ANY, BL_INT, BL_BIT, BL_FLOAT, BL_MONEY, BL_DATE, BL_NUM, BL_TEXT, BL_BIN, BL_GUID };

// One column as the message describes it: filled by parse_metadata, compared by match_columns,
// then used by parse_row to find a value's length and by bind_value to decode it.
struct bl_col {
	int type = 0;
	int width = 0;		/* length prefix: 0 fixed, 1, 2, or 4 (text pointer, then a 4-byte length) */
	// The byte count of a fixed type, otherwise the longest value the message announced. parse_row
	// holds values with a 1- or 2-byte length to it.
	int size = 0;
	// Read from the message for BL_NUM columns only and left at 0 for the others.
	int prec = 0, scale = 0;
	bool wide = false;	/* UCS-2LE text */
	bl_family family = BL_ANY;
	// May be empty; match_columns then goes by position alone.
	std::string name;
};

// How one type code is laid out on the wire. parse_metadata copies the layout into a bl_col, so a
// new type needs a row in the table below and, for a new family, a branch in bind_value.
struct bl_type {
	int type;
	int width;
	int fixed;	/* bytes of a fixed type */
	bl_family family;
	// A 5-byte collation follows the size in the column description, from version 0x701 on.
	bool collation;
	bool wide;
};

// A type code that is not listed here makes the whole message refused, since its length could not
// be known.
constexpr bl_type bl_types[] = {
	{0x30, 0, 1, BL_INT, false, false},	{0x34, 0, 2, BL_INT, false, false},	{0x38, 0, 4, BL_INT, false, false},
	{0x7F, 0, 8, BL_INT, false, false},	{0x32, 0, 1, BL_BIT, false, false},	{0x3B, 0, 4, BL_FLOAT, false, false},
	{0x3E, 0, 8, BL_FLOAT, false, false},	{0x7A, 0, 4, BL_MONEY, false, false},	{0x3C, 0, 8, BL_MONEY, false, false},
	{0x3A, 0, 4, BL_DATE, false, false},	{0x3D, 0, 8, BL_DATE, false, false},	{0x26, 1, 0, BL_INT, false, false},
	{0x68, 1, 0, BL_BIT, false, false},	{0x6D, 1, 0, BL_FLOAT, false, false},	{0x6E, 1, 0, BL_MONEY, false, false},
	{0x6F, 1, 0, BL_DATE, false, false},	{0x6A, 1, 0, BL_NUM, false, false},	{0x6C, 1, 0, BL_NUM, false, false},
	{0x24, 1, 0, BL_GUID, false, false},	{0x2F, 1, 0, BL_TEXT, false, false},	{0x27, 1, 0, BL_TEXT, false, false},
	{0x2D, 1, 0, BL_BIN, false, false},	{0x25, 1, 0, BL_BIN, false, false},	{0xA7, 2, 0, BL_TEXT, true, false},
	{0xAF, 2, 0, BL_TEXT, true, false},	{0xE7, 2, 0, BL_TEXT, true, true},	{0xEF, 2, 0, BL_TEXT, true, true},
	{0xA5, 2, 0, BL_BIN, false, false},	{0xAD, 2, 0, BL_BIN, false, false},	{0x23, 4, 0, BL_TEXT, true, false},
	{0x63, 4, 0, BL_TEXT, true, true},	{0x22, 4, 0, BL_BIN, false, false},
};

/* the family of a type as `insert bulk` declares it; BL_ANY for a type not checked */
bl_family declared_family(std::string_view decl)
{
	// Only the first word counts: "[decimal](10, 2)" is looked up as decimal and "double
	// precision" as double. Whatever follows, such as a length, is ignored.
	size_t i = 0;
	while (i < decl.size() && (decl[i] == '[' || decl[i] == '"'))
		++i;
	size_t start = i;
	while (i < decl.size() && isalnum(static_cast<unsigned char>(decl[i])))
		++i;
	std::string_view w = decl.substr(start, i - start);
	struct entry {
		const char *word;
		bl_family family;
	};
	static const entry words[] = {
		{"int", BL_INT}, {"integer", BL_INT}, {"smallint", BL_INT}, {"tinyint", BL_INT}, {"bigint", BL_INT},
		{"bit", BL_BIT}, {"real", BL_FLOAT}, {"float", BL_FLOAT}, {"double", BL_FLOAT}, {"money", BL_MONEY},
		{"smallmoney", BL_MONEY}, {"datetime", BL_DATE}, {"smalldatetime", BL_DATE}, {"numeric", BL_NUM},
		{"decimal", BL_NUM}, {"dec", BL_NUM}, {"char", BL_TEXT}, {"varchar", BL_TEXT}, {"text", BL_TEXT},
		{"nchar", BL_TEXT}, {"nvarchar", BL_TEXT}, {"ntext", BL_TEXT}, {"binary", BL_BIN}, {"varbinary", BL_BIN},
		{"image", BL_BIN}, {"uniqueidentifier", BL_GUID},
	};
	for (const entry &e : words)
		if (srv_ieq(w, e.word))
			return e.family;
	return BL_ANY;
}

// BL_MORE means wait for the next packet and parse the same item again from its start. BL_BAD
// refuses the load, with the reason in *why.
enum bl_result { BL_OK, BL_MORE, BL_BAD };

/* reads from the bytes received so far; running short is BL_MORE, not an error */
struct bl_reader {
	// A reference to the receive buffer, which grows and is trimmed between packets. The reader is
	// therefore made anew for each item, and its pos is copied back only after the item was read
	// whole.
	const std::string &buf;
	size_t pos;
	// Must be asked before each read, because u8, u16 and u32 do not check. The subtraction relies
	// on pos never passing the end of buf.
	bool have(size_t n) const { return buf.size() - pos >= n; }
	unsigned u8() { return static_cast<unsigned char>(buf[pos++]); }
	unsigned u16()
	{
		unsigned v = static_cast<unsigned char>(buf[pos]) | (static_cast<unsigned char>(buf[pos + 1]) << 8);
		pos += 2;
		return v;
	}
	// Least significant byte first: the bytes 01 02 00 00 give 513.
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 3; i >= 0; --i)
			v = (v << 8) | static_cast<unsigned char>(buf[pos + static_cast<size_t>(i)]);
		pos += 4;
		return v;
	}
};

// Reads the whole column description or nothing: on BL_MORE the next call starts again at the
// first byte. The fields have no overall length, so each must be stepped over exactly, or the next
// column would be read from the wrong place.
bl_result parse_metadata(bl_reader &r, int version, std::vector<bl_col> *cols, std::string *why)
{
	if (!r.have(3))
		return BL_MORE;
	if (r.u8() != 0x81) {
		*why = "The bulk-load message does not start with its column description.";
		return BL_BAD;
	}
	unsigned n = r.u16();
	if (n == 0 || n > 4096) {
		*why = "The bulk-load message describes no columns.";
		return BL_BAD;
	}
	// An earlier attempt that ran short may have left columns here.
	cols->clear();
	for (unsigned c = 0; c < n; ++c) {
		bl_col col;
		// The user type takes 4 bytes from version 0x702 on and 2 below. With 2 bytes of flags and
		// the type code that makes the user + 3 asked for next.
		size_t user = version >= 0x702 ? 4 : 2;
		if (!r.have(user + 3))
			return BL_MORE;
		r.pos += user + 2;	/* user type, flags */
		col.type = static_cast<int>(r.u8());
		const bl_type *t = nullptr;
		for (const bl_type &e : bl_types)
			if (e.type == col.type)
				t = &e;
		if (!t) {
			*why = "Invalid column type from bcp client for colid " + std::to_string(c + 1) + ".";
			return BL_BAD;
		}
		col.width = t->width;
		col.family = t->family;
		col.wide = t->wide;
		col.size = t->fixed;
		if (t->width == 1) {
			if (!r.have(1))
				return BL_MORE;
			col.size = static_cast<int>(r.u8());
			if (t->family == BL_NUM) {
				if (!r.have(2))
					return BL_MORE;
				col.prec = static_cast<int>(r.u8());
				col.scale = static_cast<int>(r.u8());
			}
		} else if (t->width == 2) {
			if (!r.have(2))
				return BL_MORE;
			col.size = static_cast<int>(r.u16());
			// 0xFFFF marks a (max) column, whose values come in another layout than the plain
			// 2-byte length parse_row reads.
			if (col.size == 0xFFFF) {
				*why = "The test server takes no (max) columns in a bulk load (colid " + std::to_string(c + 1) + ").";
				return BL_BAD;
			}
		} else if (t->width == 4) {
			if (!r.have(4))
				return BL_MORE;
			col.size = static_cast<int>(r.u32());
		}
		if (t->collation && version >= 0x701) {
			if (!r.have(5))
				return BL_MORE;
			r.pos += 5;
		}
		if (t->width == 4) {
			// the table name: one part below TDS 7.2, a count of parts from 7.2
			unsigned parts = 1;
			if (version >= 0x702) {
				if (!r.have(1))
					return BL_MORE;
				parts = r.u8();
			}
			for (unsigned p = 0; p < parts; ++p) {
				if (!r.have(2))
					return BL_MORE;
				// Lengths of names count UCS-2 characters, hence twice as many bytes.
				size_t chars = r.u16();
				if (!r.have(chars * 2))
					return BL_MORE;
				r.pos += chars * 2;
			}
		}
		// The column name comes last for every type, with its length in one byte.
		if (!r.have(1))
			return BL_MORE;
		size_t chars = r.u8();
		if (!r.have(chars * 2))
			return BL_MORE;
		col.name = srv_ucs2le_to_utf8(std::string_view(r.buf).substr(r.pos, chars * 2));
		r.pos += chars * 2;
		cols->push_back(std::move(col));
	}
	return BL_OK;
}

// Turns days since 1900-01-01 into a Gregorian date, also for negative days. Years are counted
// from 1 March, which puts the leap day at the end of the year. For z = 0 the shifted count is
// 693901, giving era 4, year 299 of the era and day 306, which is 1900-01-01.
void civil_from_days(long z, int *y, int *m, int *d)
{
	z += 693901;	/* days since 1900-01-01 to days since 0000-03-01 */
	// 146097 is the number of days in 400 years. The correction for negative z makes the division
	// round down, so doe stays between 0 and 146096.
	const long era = (z >= 0 ? z : z - 146096) / 146097;
	const long doe = z - era * 146097;
	const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// Months counted from March = 0, so 10 and 11 are January and February, which belong to the
	// next calendar year; the last line adds that year.
	const long mp = (5 * doy + 2) / 153;
	*d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	*m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	*y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// Least significant byte first: the bytes 34 12 give 0x1234. n must be at most 8, and the caller
// has to make sure that the bytes are there.
uint64_t le_bytes(std::string_view b, size_t at, size_t n)
{
	uint64_t v = 0;
	for (size_t i = n; i-- > 0;)
		v = (v << 8) | static_cast<unsigned char>(b[at + i]);
	return v;
}

/* writes v as at least `width` decimal digits at p; the end of what was written */
char *put_digits(char *p, uint64_t v, int width)
{
	// The largest 64-bit value has 20 digits, so tmp just holds it; width must not exceed 20
	// either. Digits are collected backwards and then copied out in order: 7 with width 3 gives
	// 007. No terminating zero is written.
	char tmp[20];
	int n = 0;
	do {
		tmp[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	while (n < width)
		tmp[n++] = '0';
	while (n)
		*p++ = tmp[--n];
	return p;
}

/* binds one value of the message as SQLite keeps the column's values; false when malformed */
bool bind_value(sqlite3_stmt *stmt, int idx, const bl_col &col, std::string_view v, std::string *why)
{
	// Sets the reason and returns false, so that a branch can end with `return bad(...)`.
	auto bad = [&](const char *what) {
		*why = std::string("Malformed ") + what + " value for column " + col.name + " in the bulk-load message.";
		return false;
	};
	char buf[80];
	switch (col.family) {
	case BL_INT:
	case BL_BIT: {
		if (v.size() != 1 && v.size() != 2 && v.size() != 4 && v.size() != 8)
			return bad("integer");
		// The size decides the sign: one byte FF is 255, while two bytes FF FF are -1.
		uint64_t u = le_bytes(v, 0, v.size());
		int64_t x;
		if (v.size() == 1)
			x = static_cast<int64_t>(u);	/* tinyint is unsigned */
		else if (v.size() == 2)
			x = static_cast<int16_t>(u);
		else if (v.size() == 4)
			x = static_cast<int32_t>(u);
		else
			x = static_cast<int64_t>(u);
		if (col.family == BL_BIT)
			x = x != 0;
		sqlite3_bind_int64(stmt, idx, x);
		return true;
	}
	case BL_FLOAT: {
		double d;
		if (v.size() == 4) {
			// The bits are put together as an integer first, which keeps the result independent of
			// the host's byte order.
			uint32_t u = static_cast<uint32_t>(le_bytes(v, 0, 4));
			float f;
			memcpy(&f, &u, 4);
			d = f;
		} else if (v.size() == 8) {
			uint64_t u = le_bytes(v, 0, 8);
			memcpy(&d, &u, 8);
		} else {
			return bad("float");
		}
		sqlite3_bind_double(stmt, idx, d);
		return true;
	}
	case BL_MONEY: {
		int64_t units;
		if (v.size() == 4)
			units = static_cast<int32_t>(le_bytes(v, 0, 4));
		else if (v.size() == 8)
			units = static_cast<int64_t>((le_bytes(v, 0, 4) << 32) | le_bytes(v, 4, 4));	/* high half first */
		else
			return bad("money");
		// Negated as an unsigned number, because the lowest int64_t has no positive counterpart.
		uint64_t mag = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
		// every row of a load passes here: digits by hand, not through printf
		char *p = buf;
		if (units < 0)
			*p++ = '-';
		// Money is counted in ten-thousandths: -12345 units become -1.2345, and 50 units become
		// 0.0050 thanks to the padding to four digits.
		p = put_digits(p, mag / 10000, 1);
		*p++ = '.';
		p = put_digits(p, mag % 10000, 4);
		// SQLITE_TRANSIENT makes SQLite take its own copy; buf is gone when this function returns,
		// but the insert is stepped later.
		sqlite3_bind_text(stmt, idx, buf, static_cast<int>(p - buf), SQLITE_TRANSIENT);
		return true;
	}
	case BL_DATE: {
		long days, ms;
		if (v.size() == 4) {
			// The short form holds unsigned days since 1900-01-01 and minutes of the day, two
			// bytes each.
			days = static_cast<long>(le_bytes(v, 0, 2));
			long minutes = static_cast<long>(le_bytes(v, 2, 2));
			if (minutes >= 1440)
				return bad("smalldatetime");
			ms = minutes * 60000;
		} else if (v.size() == 8) {
			days = static_cast<int32_t>(le_bytes(v, 0, 4));
			long ticks = static_cast<int32_t>(le_bytes(v, 4, 4));
			// Ticks are 1/300 second, so a day has 300 * 86400 = 25920000 of them.
			if (ticks < 0 || ticks >= 25920000)
				return bad("datetime");
			// Rounds to the nearest millisecond: ticks 1, 2 and 3 give 3, 7 and 10 ms. The last
			// tick of a day gives 86399997 ms, or 23:59:59.997, so rounding never spills into the
			// next day.
			ms = (ticks * 10 + 1) / 3;
		} else {
			return bad("datetime");
		}
		int y, m, d;
		civil_from_days(days, &y, &m, &d);
		char *p = buf;
		if (y < 0)
			*p++ = '-';
		// A minus sign takes the place of one digit: year 7 is written 0007 and year -5 is written
		// -005.
		p = put_digits(p, static_cast<uint64_t>(y < 0 ? -static_cast<long>(y) : y), y < 0 ? 3 : 4);
		*p++ = '-';
		p = put_digits(p, static_cast<uint64_t>(m), 2);
		*p++ = '-';
		p = put_digits(p, static_cast<uint64_t>(d), 2);
		*p++ = ' ';
		p = put_digits(p, static_cast<uint64_t>(ms / 3600000), 2);
		*p++ = ':';
		p = put_digits(p, static_cast<uint64_t>(ms / 60000 % 60), 2);
		*p++ = ':';
		p = put_digits(p, static_cast<uint64_t>(ms / 1000 % 60), 2);
		*p++ = '.';
		p = put_digits(p, static_cast<uint64_t>(ms % 1000), 3);
		sqlite3_bind_text(stmt, idx, buf, static_cast<int>(p - buf), SQLITE_TRANSIENT);
		return true;
	}
	case BL_NUM: {
		// a sign byte (1 positive), then the magnitude least significant byte first
		if (v.size() < 2 || v.size() > 17 || col.scale > col.prec || col.prec > 38)
			return bad("numeric");
		// At most 16 bytes of magnitude remain after the sign byte, which is just what 128 bits
		// hold.
		unsigned __int128 mag = 0;
		// Runs from the last byte down to index 1 and leaves out the sign at index 0.
		for (size_t i = v.size(); i-- > 1;)
			mag = (mag << 8) | static_cast<unsigned char>(v[i]);
		std::string digits;
		do {
			digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
			mag /= 10;
		} while (mag);
		// 128 bits can reach 39 digits, one more than the largest precision of 38.
		if (digits.size() > 38)
			return bad("numeric");
		if (col.scale > 0) {
			// Pads so that at least one digit stands before the point: 5 with scale 2 becomes 005
			// and then 0.05.
			if (digits.size() <= static_cast<size_t>(col.scale))
				digits.insert(0, static_cast<size_t>(col.scale) + 1 - digits.size(), '0');
			digits.insert(digits.size() - static_cast<size_t>(col.scale), 1, '.');
		}
		// A zero keeps no minus sign, so negative zero is stored like plain zero.
		if (v[0] == 0 && digits.find_first_not_of("0.") != std::string::npos)
			digits.insert(0, 1, '-');
		sqlite3_bind_text(stmt, idx, digits.data(), static_cast<int>(digits.size()), SQLITE_TRANSIENT);
		return true;
	}
	case BL_TEXT: {
		// UCS-2 characters take two bytes, so an odd length cannot be right.
		if (col.wide && v.size() % 2)
			return bad("nvarchar");
		// ASCII is the same in Latin-1 and UTF-8
		if (!col.wide && std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
			// An empty value is bound as an empty string, not as NULL; parse_row deals with NULL
			// before it calls this function.
			sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
			return true;
		}
		std::string text = col.wide ? srv_ucs2le_to_utf8(v) : srv_latin1_to_utf8(v);
		sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
		return true;
	}
	case BL_BIN:
		sqlite3_bind_blob(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
		return true;
	case BL_GUID: {
		if (v.size() != 16)
			return bad("uniqueidentifier");
		// The first three groups are little-endian numbers and the last eight bytes stand in
		// order. 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF becomes
		// 00112233-4455-6677-8899-AABBCCDDEEFF.
		snprintf(buf, sizeof(buf), "%08llX-%04llX-%04llX-", static_cast<unsigned long long>(le_bytes(v, 0, 4)),
			 static_cast<unsigned long long>(le_bytes(v, 4, 2)), static_cast<unsigned long long>(le_bytes(v, 6, 2)));
		std::string text = buf;
		for (size_t i = 8; i < 16; ++i) {
			snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned char>(v[i]));
			text += buf;
			if (i == 9)
				text += '-';
		}
		sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
		return true;
	}
	// No entry of bl_types has this family, so a column from parse_metadata does not get here.
	case BL_ANY:
		break;
	}
	return bad("unknown");
}

/* one ROW token: its values bound to the insert; BL_MORE when it has not arrived whole */
bl_result parse_row(bl_reader &r, const std::vector<bl_col> &cols, sqlite3_stmt *stmt, std::string *why)
{
	// Binds every column for each row. A row cut off by the end of a packet leaves some parameters
	// bound, which does no harm: the next attempt starts at the first column and binds them again.
	for (size_t c = 0; c < cols.size(); ++c) {
		const bl_col &col = cols[c];
		int idx = static_cast<int>(c + 1);
		size_t len;
		bool null = false;
		switch (col.width) {
		case 0:
			// Fixed types carry no length and so have no way to say NULL.
			len = static_cast<size_t>(col.size);
			break;
		case 1:
			if (!r.have(1))
				return BL_MORE;
			len = r.u8();
			// With a 1-byte length, 0 is NULL. With a 2-byte length 0 is an empty value, and NULL
			// is 0xFFFF.
			null = len == 0;
			break;
		case 2:
			if (!r.have(2))
				return BL_MORE;
			len = r.u16();
			null = len == 0xFFFF;
			break;
		default: {
			// text pointer, timestamp, then the length; no text pointer is NULL
			if (!r.have(1))
				return BL_MORE;
			size_t ptr = r.u8();
			if (ptr == 0) {
				null = true;
				len = 0;
				break;
			}
			if (!r.have(ptr + 8 + 4))
				return BL_MORE;
			r.pos += ptr + 8;
			len = r.u32();
			// Tested before waiting for the bytes, so an oversized value is refused at once
			// instead of being buffered.
			if (len > max_bulk_value) {
				*why = "A value of column " + col.name + " in the bulk-load message is too long.";
				return BL_BAD;
			}
			break;
		}
		}
		if (null) {
			// Must be bound explicitly: sqlite3_reset keeps the old bindings, and the previous
			// row's value would be inserted again.
			sqlite3_bind_null(stmt, idx);
			continue;
		}
		if (col.width != 4 && col.width != 0 && len > static_cast<size_t>(col.size)) {
			*why = "A value of column " + col.name + " is longer than the bulk-load message announced.";
			return BL_BAD;
		}
		if (!r.have(len))
			return BL_MORE;
		if (!bind_value(stmt, idx, col, std::string_view(r.buf).substr(r.pos, len), why))
			return BL_BAD;
		r.pos += len;
	}
	return BL_OK;
}

} // namespace

// Recognizes the three statements at the very start of `sql` and sets kind, text and length in
// *st. False means the text is none of them, and *st is then still untouched. A broken `insert
// bulk` returns true with `bad` set, so that the syntax error is reported when the statement is
// run.
bool srv_parse_bulk(std::string_view sql, srv_stmt *st)
{
	if (ieq_prefix(sql, 0, "insert")) {
		size_t at = skip_spaces(sql, 6);
		if (!ieq_prefix(sql, at, "bulk"))
			return false;
		st->kind = SRV_BULK;
		st->insert_bulk = true;
		at = skip_spaces(sql, at + 4);
		size_t end = name_end(sql, at);
		size_t close = std::string_view::npos;
		if (end != std::string_view::npos) {
			st->text = std::string(sql.substr(at, end - at));
			at = skip_spaces(sql, end);
			if (at < sql.size() && sql[at] == '(')
				close = parse_column_list(sql, at, &st->columns);
		}
		// Covers a missing name, a missing list and a faulty list alike. The rest up to the next
		// ';' is skipped with the statement.
		if (close == std::string_view::npos || st->columns.empty()) {
			st->bad = true;
			st->length = statement_end(sql, 0);
			return true;
		}
		at = skip_spaces(sql, close);
		if (ieq_prefix(sql, at, "with")) {
			size_t open = skip_spaces(sql, at + 4);
			size_t hints_end = std::string_view::npos;
			// hints may hold parentheses of their own: ORDER (a, b)
			for (size_t i = open, depth = 0; open < sql.size() && sql[open] == '(' && i < sql.size(); ++i) {
				// For "(ORDER (a, b), TABLOCK)" the depth goes 1, 2, 1, 0, and the last ')' ends
				// the hints. They are only stepped over and have no effect on the load.
				if (sql[i] == '(')
					++depth;
				else if (sql[i] == ')' && --depth == 0) {
					hints_end = i;
					break;
				}
			}
			if (hints_end == std::string_view::npos) {
				st->bad = true;
				st->length = statement_end(sql, 0);
				return true;
			}
			close = hints_end + 1;
		}
		st->length = close;
		return true;
	}
	if (ieq_prefix(sql, 0, "truncate")) {
		size_t at = skip_spaces(sql, 8);
		if (!ieq_prefix(sql, at, "table"))
			return false;
		at = skip_spaces(sql, at + 5);
		size_t end = name_end(sql, at);
		if (end == std::string_view::npos)
			return false;
		st->kind = SRV_BULK;
		// SQLite has no TRUNCATE statement; a DELETE without a condition empties the table just as
		// well.
		st->text = "delete from " + std::string(sql.substr(at, end - at));
		st->length = end;
		return true;
	}
	if (ieq_prefix(sql, 0, "set")) {
		size_t at = skip_spaces(sql, 3);
		if (!ieq_prefix(sql, at, "fmtonly"))
			return false;
		at = skip_spaces(sql, at + 7);
		if (!ieq_prefix(sql, at, "on"))
			return false;
		at += 2;
		size_t end = 0;
		size_t off = find_fmtonly_off(sql, at, &end);
		if (off == std::string_view::npos)
			return false;
		std::string_view query = sql.substr(at, off - at);
		// A ';' left at the end would be a syntax error inside the parentheses of the subquery
		// built below.
		while (!query.empty() && (isspace(static_cast<unsigned char>(query.back())) || query.back() == ';'))
			query.remove_suffix(1);
		if (skip_spaces(query, 0) >= query.size())
			return false;
		st->kind = SRV_BULK;
		// The limit of 0 lets SQLite work out the result columns without returning a row.
		st->text = "select * from (" + std::string(query) + ") limit 0";
		// Runs past the closing "off", so the whole on/query/off sequence counts as one statement.
		st->length = end;
		return true;
	}
	return false;
}

// Runs what srv_parse_bulk stored. `insert bulk` only notes what is to come, while the other two
// kinds carry ready SQL in st.text and are answered like any SQLite statement.
void srv_run_bulk(srv_session *s, const srv_stmt &st, bool more)
{
	if (st.insert_bulk) {
		run_insert_bulk(s, st, more);
		return;
	}
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(s->db, st.text.c_str(), static_cast<int>(st.text.size()), &stmt, nullptr) != SQLITE_OK ||
	    !stmt) {
		srv_send_message(s, srv_msgno_for(s->db), 1, 16, sqlite3_errmsg(s->db));
		sqlite3_finalize(stmt);
		tds_send_done_token(s->tds, srv_done_status(s, TDS_DONE_ERROR | (more ? TDS_DONE_MORE_RESULTS : 0)), 0);
		return;
	}
	srv_send_sqlite_statement(s, stmt, more);
	sqlite3_finalize(stmt);
}

namespace {

/* the message's columns against those `insert bulk` announced: count, names and kinds of type */
bool match_columns(const srv_session *s, const std::vector<bl_col> &cols, int *msgno, std::string *why)
{
	// Columns are compared by position, since the insert takes its names from the announced list
	// and its values in the message's order.
	const auto &announced = s->bulk_columns;
	if (cols.size() != announced.size()) {
		*msgno = 4804;
		*why = "The bulk-load message has " + std::to_string(cols.size()) + " columns; insert bulk announced " +
		       std::to_string(announced.size()) + ".";
		return false;
	}
	for (size_t i = 0; i < cols.size(); ++i) {
		if (!cols[i].name.empty() && !srv_ieq(cols[i].name, announced[i].first)) {
			*msgno = 4804;
			*why = "Column " + std::to_string(i + 1) + " of the bulk-load message is " + cols[i].name +
			       ", not the announced " + announced[i].first + ".";
			return false;
		}
		bl_family f = declared_family(announced[i].second);
		// Kinds are compared, not exact types: a column declared int may be sent as bigint. A
		// declared type that is not in the word list is let through.
		if (f != BL_ANY && f != cols[i].family) {
			*msgno = 4816;
			*why = "Invalid column type from bcp client for colid " + std::to_string(i + 1) + ".";
			return false;
		}
	}
	return true;
}

// The reason of a failure stays with the connection, so a caller that wants it must ask
// sqlite3_errmsg before running anything else.
bool exec_simple(sqlite3 *db, const char *sql)
{
	return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

// Expects the first packet of the message already in tds->in_buf. Packets are appended to buf, and
// each item that is there in full is consumed: first the column description, then rows, then DONE.
// All rows go in under one savepoint, so the load is kept whole or not at all. A refused message
// is still read to its end before the error is sent. False is returned when the connection fails
// or a packet of another type turns up.
bool srv_run_bulk_load(srv_session *s)
{
	TDSSOCKET *tds = s->tds;
	const int version = static_cast<int>(tds->tds_version);
	std::string buf;
	size_t pos = 0;
	bool last = false;
	auto take = [&]() {
		// Leaves out the 8-byte packet header, so that an item split between two packets lies in
		// one piece in buf.
		buf.append(reinterpret_cast<const char *>(tds->in_buf) + 8, tds->in_len - 8);
		last = tds->in_buf[1] & TDS_STATUS_EOM;
	};
	take();
	// This status bit tells the server to ignore the message.
	if (tds->in_buf[1] & 2) {
		// given up in its first packet
		s->bulk_announced = false;
		tds_send_done_token(tds, srv_done_status(s, 0), 0);
		return tds_flush_packet(tds) == TDS_SUCCEED;
	}

	std::string why;
	int msgno = 4804;
	bool ok = s->bulk_announced;
	if (!ok)
		why = "A bulk-load message arrived without an insert bulk statement before it.";
	// Used up whether or not the load succeeds; a second message needs its own `insert bulk`.
	s->bulk_announced = false;

	std::vector<bl_col> cols;
	enum { META, ROWS, END } state = META;
	sqlite3_stmt *ins = nullptr;
	bool in_savepoint = false;
	// false when the rows were to be kept and could not be: the release commits the load
	// unless a transaction is open around it, and a reader of the database can stop that
	auto finish = [&](bool commit) {
		// Comes before the savepoint is ended, so that no insert is still under way at the
		// release. Finalizing a null pointer does nothing, so this also works when the insert was
		// never prepared.
		sqlite3_finalize(ins);
		ins = nullptr;
		if (!in_savepoint)
			return true;
		in_savepoint = false;
		if (!commit) {
			// ROLLBACK TO undoes the rows but leaves the savepoint open; the RELEASE after it
			// takes it away.
			exec_simple(s->db, "ROLLBACK TO testserver_bulk");
			exec_simple(s->db, "RELEASE testserver_bulk");
			return true;
		}
		if (exec_simple(s->db, "RELEASE testserver_bulk"))
			return true;
		// only the outermost release commits, so the transaction left open is the load's own
		msgno = srv_msgno_for(s->db);
		// Read before the ROLLBACK, which would replace the error text.
		why = sqlite3_errmsg(s->db);
		exec_simple(s->db, "ROLLBACK");
		return false;
	};
	long long rows = 0;
	for (;;) {
		// Takes every complete item out of buf. Leaving the loop with ok still set means that the
		// next item has not arrived whole.
		while (ok && state != END) {
			bl_reader r {buf, pos};
			if (state == META) {
				bl_result res = parse_metadata(r, version, &cols, &why);
				if (res == BL_MORE)
					break;
				if (res == BL_BAD) {
					msgno = 4816;
					ok = false;
					break;
				}
				if (!match_columns(s, cols, &msgno, &why)) {
					ok = false;
					break;
				}
				// For table t with columns a and b this gives: insert into t ("a", "b") values (?,
				// ?). The names are those run_insert_bulk found in the table, not the ones in the
				// message, which may be empty.
				std::string sql = "insert into " + s->bulk_table + " (";
				std::string marks;
				for (size_t i = 0; i < cols.size(); ++i) {
					sql += (i ? ", " : "") + sql_quoted_name(s->bulk_columns[i].first);
					marks += i ? ", ?" : "?";
				}
				sql += ") values (" + marks + ")";
				if (sqlite3_prepare_v2(s->db, sql.c_str(), static_cast<int>(sql.size()), &ins, nullptr) != SQLITE_OK ||
				    !exec_simple(s->db, "SAVEPOINT testserver_bulk")) {
					msgno = srv_msgno_for(s->db);
					why = sqlite3_errmsg(s->db);
					ok = false;
					break;
				}
				// Set only after the SAVEPOINT succeeded, as finish would otherwise try to end one
				// that does not exist.
				in_savepoint = true;
				state = ROWS;
				// pos moves only after an item was dealt with in full, so an item that ran short
				// is read again from its first byte.
				pos = r.pos;
				continue;
			}
			if (!r.have(1))
				break;
			unsigned token = r.u8();
			if (token == 0xD1) {
				bl_result res = parse_row(r, cols, ins, &why);
				if (res == BL_MORE)
					break;
				if (res == BL_BAD) {
					msgno = 4816;
					ok = false;
					break;
				}
				int rc = sqlite3_step(ins);
				if (rc != SQLITE_DONE) {
					msgno = srv_msgno_for(s->db);
					why = sqlite3_errmsg(s->db);
					ok = false;
					break;
				}
				// Makes the statement ready to be stepped for the next row; its text is compiled
				// only once per load.
				sqlite3_reset(ins);
				++rows;
				pos = r.pos;
				continue;
			}
			if (token == 0xFD) {
				// The rest of the DONE token is 12 bytes from version 0x702 on and 8 below. It is
				// skipped unread: the count sent back is the server's own.
				size_t n = version >= 0x702 ? 12 : 8;
				if (!r.have(n))
					break;
				pos = r.pos + n;
				state = END;
				continue;
			}
			msgno = 4816;
			char text[64];
			snprintf(text, sizeof(text), "Unexpected token 0x%02X in the bulk-load message.", token);
			why = text;
			ok = false;
		}
		// the cancel check of the inserts took the cancel packet itself: the client sends no
		// more of this message and waits for the attention answer
		if (s->cancelled) {
			// The rows go first, then the answer, so a client that sees the cancel confirmed finds
			// nothing of the load in the table.
			finish(false);
			if (s->dead)
				return false;
			tds_send_done_token(tds, TDS_DONE_CANCELLED, 0);
			return tds_flush_packet(tds) == TDS_SUCCEED;
		}
		// Consumed bytes are dropped only after more than 65536 have gathered, since each erase
		// moves the remaining bytes to the front.
		if (pos > (1u << 16)) {
			buf.erase(0, pos);
			pos = 0;
		}
		// Tested after the parsing above, so the rows of the last packet are still taken in.
		if (last)
			break;
		if (tds_read_packet(tds) < 1) {
			finish(false);
			return false;
		}
		if (tds->in_flag == TDS_PKT_CANCEL) {
			// As with a lost connection or a foreign packet, the rows inserted so far are undone
			// before leaving.
			finish(false);
			tds_send_done_token(tds, srv_done_status(s, TDS_DONE_CANCELLED), 0);
			tds_flush_packet(tds);
			return true;
		}
		if (tds->in_flag != TDS_PKT_BULK) {
			finish(false);
			return false;
		}
		// Once the message is refused its bytes are no longer stored, so buf does not grow while
		// the rest is read off.
		if (ok)
			take();
		else
			last = tds->in_buf[1] & TDS_STATUS_EOM;	/* the rest of a refused message is read off */
		if (tds->in_buf[1] & 2) {
			// the client gave the message up: nothing of it is kept, and no error is owed
			finish(false);
			tds_send_done_token(tds, srv_done_status(s, 0), 0);
			return tds_flush_packet(tds) == TDS_SUCCEED;
		}
	}
	// The client marked its last packet, so an item still incomplete will not be completed.
	// Without this check a load cut short would be kept as if it were whole.
	if (ok && state != END) {
		msgno = 4804;
		why = state == META ? "The bulk-load message ended inside its column description."
				    : "The bulk-load message ended before its DONE token.";
		ok = false;
	}
	// The release can still fail here; finish has then set msgno and why, and the error is sent in
	// place of the row count.
	if (!finish(ok))
		ok = false;
	if (ok) {
		tds_send_done_token(tds, srv_done_status(s, TDS_DONE_COUNT), rows);
	} else {
		srv_send_message(s, msgno, 1, 16, why);
		tds_send_done_token(tds, srv_done_status(s, TDS_DONE_ERROR), 0);
	}
	return tds_flush_packet(tds) == TDS_SUCCEED;
}
