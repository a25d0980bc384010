// Parameters on the wire: declarations, type descriptions and values, UCS-2LE placeholders and
// definition texts, SQL batches with values, and values written into the text as literals.
#include <gtest/gtest.h>

#include "param_builder.h"
#include "token_harness.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <string>

using namespace tokens;
using params::List;

namespace {

// The five collation bytes that the 7.1 and 7.2 expectations carry after a character type's size.
// They stay out of a connection until tds7_collation() copies them in; a test that skips that call
// expects five zero bytes there instead.
const TDS_UCHAR kCollation[5] = {0x09, 0x04, 0xd0, 0x00, 0x34};

Bytes ucs2(std::string_view s)
{
	return Writer{true, {}}.ucs2(s).out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The payload of everything sent, packets joined.
Bytes payload(Conn &conn)
{
	Bytes all;
	for (const wire::Packet &p : conn.sent())
		all.insert(all.end(), p.payload.begin(), p.payload.end());
	return all;
}

// What one writer call puts on the wire.
Bytes written(Conn &conn, const std::function<void(TDSSOCKET *)> &write)
{
	tds_init_write_buf(conn.tds());
	write(conn.tds());
	tds_flush_packet(conn.tds());
	return payload(conn);
}

void tds7_collation(Conn &conn)
{
	memcpy(conn.tds()->collation, kCollation, 5);
}

} // namespace

// The rows fix both the type name and the clamping of the size: 0 becomes 1, 300 becomes 255 on
// 5.0, 9000 becomes 8000 on 7.1, and NVARCHAR counts characters, so 10000 becomes 4000. The same
// type can also change its name with the version: SYBTEXT is TEXT on 7.1 but VARCHAR(MAX) on 7.2.
TEST(ParamDeclaration, EveryTypeInItsVersion)
{
	struct Case {
		TDS_USMALLINT version;
		TDS_SERVER_TYPE type;
		int size;
		// An empty string marks a type with no declaration in that version, for which the call
		// returns 0.
		const char *decl;
	} cases[] = {
		{0x701, SYBVARCHAR, 0, "VARCHAR(1)"},
		{0x500, SYBVARCHAR, 300, "VARCHAR(255)"},
		{0x701, SYBVARCHAR, 9000, "VARCHAR(8000)"},
		{0x701, SYBCHAR, 12, "CHAR(12)"},
		{0x701, XSYBNVARCHAR, 10000, "NVARCHAR(4000)"},
		{0x701, XSYBNVARCHAR, 10, "NVARCHAR(10)"},
		{0x701, XSYBNCHAR, 20, "NCHAR(20)"},
		{0x702, SYBNTEXT, 0, "NVARCHAR(MAX)"},
		{0x702, SYBTEXT, 0, "VARCHAR(MAX)"},
		{0x702, SYBIMAGE, 0, "VARBINARY(MAX)"},
		{0x701, SYBTEXT, 0, "TEXT"},
		{0x701, SYBIMAGE, 0, "IMAGE"},
		{0x701, SYBNTEXT, 0, "NTEXT"},
		{0x701, SYBBINARY, 16, "BINARY(16)"},
		{0x500, SYBVARBINARY, 8, "VARBINARY(8)"},
		{0x500, SYBINT4, 0, "INT"},
		{0x701, SYBINT1, 0, "TINYINT"},
		{0x701, SYBINT2, 0, "SMALLINT"},
		{0x701, SYBINT8, 0, "BIGINT"},
		{0x701, SYBFLT8, 0, "FLOAT"},
		{0x701, SYBREAL, 0, "REAL"},
		{0x402, SYBDATETIME, 0, "DATETIME"},
		{0x701, SYBDATETIME4, 0, "SMALLDATETIME"},
		{0x701, SYBBIT, 0, "BIT"},
		{0x701, SYBMONEY, 0, "MONEY"},
		{0x701, SYBMONEY4, 0, "SMALLMONEY"},
		{0x701, SYBUNIQUE, 0, "UNIQUEIDENTIFIER"},
		{0x500, SYBUNIQUE, 0, ""},
		{0x500, SYBNTEXT, 0, ""},
	};
	for (const Case &c : cases) {
		// The version is printed in decimal, so a failure on 0x701 is reported as 1793, on 0x702
		// as 1794 and on 0x500 as 1280.
		SCOPED_TRACE(std::string(tds_prtype(c.type)) + " on " + std::to_string(c.version));
		Conn conn(c.version, true);
		List list(conn.tds());
		TDSCOLUMN *col = list.add(c.type, nullptr, -1, c.size);
		// The buffer starts out non-empty so that the rows expecting "" prove that a refusal
		// clears it, rather than passing on a buffer that was blank anyway.
		char out[40] = "junk";
		EXPECT_EQ(tds_get_column_declaration(conn.tds(), col, out), c.decl[0] ? 1 : 0);
		EXPECT_STREQ(out, c.decl);
	}

	Conn conn(0x701, true);
	List list(conn.tds());
	// NUMERIC is kept out of the table because its declaration comes from precision and scale,
	// which are set on the column after it has been added.
	TDSCOLUMN *num = list.add(SYBNUMERIC, nullptr, -1);
	num->column_prec = 10;
	num->column_scale = 2;
	char out[40];
	EXPECT_EQ(tds_get_column_declaration(conn.tds(), num, out), 1);
	EXPECT_STREQ(out, "NUMERIC(10,2)");
}

// The cases are grouped by the width of the length prefix, which limits what can be declared. A
// size of 0 is raised to the smallest useful one (1 byte, or 2 for a UCS-2 character), and a
// negative size is taken as the largest: 255 behind one byte, 0x7FFFFFFF behind four. Where
// server_size is 0 and size is set, the in-memory size stands in, so 3000 for nchar becomes 3000 *
// 2 = 6000 bytes.
TEST(ParamDeclaration, SizesStayInsideTheirPrefix)
{
	struct Case {
		const char *name;
		int varint;
		int wire;
		TDS_INT server_size;
		TDS_INT size;
		size_t expect;
	} cases[] = {
		{"one byte, nothing declared", 1, SYBINTN, 0, 0, 1},
		{"one byte, negative counts as large", 1, SYBINTN, -5, 0, 255},
		{"two bytes, nvarchar at least a character", 2, XSYBNVARCHAR, 1, 0, 2},
		{"two bytes, nchar from the memory size doubled", 2, XSYBNCHAR, 0, 3000, 6000},
		{"two bytes, capped", 2, XSYBVARCHAR, 0, 9000, 8000},
		{"four bytes, ntext", 4, SYBNTEXT, 0, 0, 2},
		{"four bytes, negative", 4, SYBTEXT, -1, 0, 0x7FFFFFFF},
		{"no prefix: unchanged", 0, SYBINT4, 4, 4, 4},
	};
	Conn conn(0x701, true);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A bare zeroed column is used instead of one from List, so that the prefix width, wire
		// type and two sizes of the row are the only inputs that differ from zero.
		TDSCOLUMN col {};
		col.column_varint_size = static_cast<TDS_TINYINT>(c.varint);
		col.on_server.column_type = static_cast<TDS_SMALLINT>(c.wire);
		col.on_server.column_size = c.server_size;
		col.column_size = c.size;
		EXPECT_EQ(tds_fix_column_size(conn.tds(), &col), c.expect);
	}
}

// Each row writes one value on a fresh connection and compares the complete bytes, prefix
// included. NULL has its own form per prefix: 00 for the int, ff ff for the two-byte length, eight
// ff for a MAX type and four ff for 5.0 text. On 5.0 a zero length would read as NULL, which is
// why an empty varchar goes out as one blank and an empty varbinary as one zero byte.
TEST(ParamEncoding, ValuesWithTheirLengthPrefix)
{
	const TDS_INT int_value = 0x01020304;
	// array[0] is the sign and the magnitude follows with its most significant byte first: 0x3039
	// is 12345, or 123.45 at scale 2. Precision 10 takes five magnitude bytes, so the wire length
	// is 1 + 5 = 6. TDS 7.1 reverses the magnitude and writes sign 1 for positive, while 5.0 sends
	// the array's order with sign 0.
	TDS_NUMERIC num {};
	num.precision = 10;
	num.scale = 2;
	num.array[4] = 0x30;
	num.array[5] = 0x39; // 123.45
	const TDS_DATETIME when = {1, 2};
	TDS_MONEY money;
	// The halves differ, 1 above and 10000 (0x2710) below, so swapping them or using the wrong
	// byte order inside one of them changes the expected bytes.
	money.mny = (TDS_INT8(1) << 32) | 0x2710; // held as one 64-bit count of 1/10000 units
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		TDS_SERVER_TYPE type;
		const void *data;
		int len;
		int size;
		Bytes expect;
	} cases[] = {
		{"NULL int", 0x701, true, SYBINT4, nullptr, -1, -1, hex("00")},
		{"NULL nvarchar", 0x701, true, XSYBNVARCHAR, nullptr, -1, 10, hex("ff ff")},
		{"NULL MAX", 0x702, true, SYBTEXT, nullptr, -1, -1, hex("ff ff ff ff ff ff ff ff")},
		// 64-bit total, one chunk of 5, end of chunks
		{"MAX value", 0x702, true, SYBTEXT, "abcde", 5, -1,
		 hex("05 00 00 00 00 00 00 00 05 00 00 00 61 62 63 64 65 00 00 00 00")},
		{"empty MAX value", 0x702, true, SYBTEXT, "", 0, -1, hex("00 00 00 00 00 00 00 00 00 00 00 00")},
		{"int 7.1", 0x701, true, SYBINT4, &int_value, 4, -1, hex("04 04 03 02 01")},
		{"int 5.0 big-endian", 0x500, false, SYBINT4, &int_value, 4, -1, hex("04 01 02 03 04")},
		{"int 5.0 little-endian", 0x500, true, SYBINT4, &int_value, 4, -1, hex("04 04 03 02 01")},
		{"datetime 5.0 big-endian", 0x500, false, SYBDATETIME, &when, 8, -1,
		 hex("08 00 00 00 01 00 00 00 02")},
		// the high half of the amount goes first, each half in the connection's order
		{"money 7.1", 0x701, true, SYBMONEY, &money, 8, -1, hex("08 01 00 00 00 10 27 00 00")},
		{"money 5.0 big-endian", 0x500, false, SYBMONEY, &money, 8, -1, hex("08 00 00 00 01 00 00 27 10")},
		// sign byte 1 = positive, then the magnitude least significant first
		{"numeric 7.1", 0x701, true, SYBNUMERIC, &num, sizeof(num), -1, hex("06 01 39 30 00 00 00")},
		{"numeric 5.0", 0x500, false, SYBNUMERIC, &num, sizeof(num), -1, hex("06 00 00 00 00 30 39")},
		{"varchar 7.1", 0x701, true, SYBVARCHAR, "hi", 2, 10, hex("02 00 68 69")},
		{"empty varchar 5.0: one blank", 0x500, false, SYBVARCHAR, "", 0, 10, hex("01 20")},
		{"empty varbinary 5.0: one zero", 0x500, false, SYBVARBINARY, "", 0, 10, hex("01 00")},
		{"varchar 4.2", 0x402, false, SYBVARCHAR, "hi", 2, 10, hex("02 68 69")},
		// text pointer length 16, 16 pointer bytes, 8 timestamp bytes, 32-bit length
		{"text 5.0", 0x500, false, SYBTEXT, "hi", 2, -1,
		 cat({hex("10"), Bytes(24, 0), hex("00 00 00 02 68 69")})},
		{"NULL text 5.0", 0x500, false, SYBTEXT, nullptr, -1, -1, hex("ff ff ff ff")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, c.le);
		List list(conn.tds());
		TDSCOLUMN *col = list.add(c.type, c.data, c.len, c.size);
		// The column carries its own precision and scale beside those inside the TDS_NUMERIC
		// value, and both are set to the same 10 and 2.
		if (c.type == SYBNUMERIC) {
			col->column_prec = 10;
			col->column_scale = 2;
		}
		// Starting at -1, which is neither success (1) nor refusal (0), shows up a writer that was
		// not called. The lambda stores the result in rc because written() returns the bytes.
		int rc = -1;
		EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { rc = tds_put_data(tds, col); }), c.expect);
		EXPECT_EQ(rc, 1);
	}
}

// A value that does not fit its declared size must be refused before its first byte is buffered: a
// cut value would be stored silently, and a length already written could not be taken back. The
// two 300-byte rows declare 300 but are still refused, since one length byte can announce at most
// 255.
TEST(ParamEncoding, ValuesLongerThanTheirDeclarationAreRefusedNotCut)
{
	const std::string ten(10, 'x'), long300(300, 'y');
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		TDS_SERVER_TYPE type;
		// Held by reference, so the strings have to be declared before the table and outlive it.
		const std::string &value;
		int size;
	} cases[] = {
		{"varchar declared 4 holding 10, 7.1", 0x701, SYBVARCHAR, ten, 4},
		{"varbinary declared 4 holding 10, 7.1", 0x701, SYBVARBINARY, ten, 4},
		{"text declared 4 holding 10, 7.1", 0x701, SYBTEXT, ten, 4},
		{"varchar declared 4 holding 10, 5.0", 0x500, SYBVARCHAR, ten, 4},
		// the declaration is capped at what the one-byte prefix holds
		{"300-byte varchar, 5.0", 0x500, SYBVARCHAR, long300, 300},
		{"300-byte varchar, 4.2", 0x402, SYBVARCHAR, long300, 300},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// TDS 7 connections are little-endian; the older versions run big-endian here.
		Conn conn(c.version, c.version >= 0x700);
		List list(conn.tds());
		TDSCOLUMN *col = list.add(c.type, c.value.data(), static_cast<int>(c.value.size()), c.size);
		int rc = -1;
		EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { rc = tds_put_data(tds, col); }), Bytes());
		EXPECT_EQ(rc, 0);
	}
}

// The name's length is a single byte, counting bytes on 5.0 and characters on 7.1, so 256 of
// either would wrap to 0 and the reader would take the name itself for the fields after it.
// Refusal must come before anything is buffered.
TEST(ParamEncoding, NamesLongerThanTheirLengthByteAreRefused)
{
	const std::string long_name = "@" + std::string(255, 'n'); // 256 bytes, 256 characters
	struct Case {
		TDS_USMALLINT version;
		int flags;
	} cases[] = {
		{0x500, TDS_PUT_DATA_WITH_NAME},
		{0x701, TDS_PUT_DATA_WITH_NAME},
		// 255 characters fit, but not with the '@' put before them
		{0x701, TDS_PUT_DATA_WITH_NAME | TDS_PUT_DATA_AT_PREFIX},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.version) + " flags " + std::to_string(c.flags));
		Conn conn(c.version, true);
		List list(conn.tds());
		// In the prefix case the leading '@' is skipped, leaving 255 characters that would fit
		// alone; the '@' added by the writer then makes 256. The other cases pass the
		// 256-character name as it is.
		TDSCOLUMN *col = list.add_int(1, c.flags & TDS_PUT_DATA_AT_PREFIX ? long_name.c_str() + 1 : long_name.c_str());
		int rc = -1;
		EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { rc = tds_put_data_info(tds, col, c.flags); }), Bytes());
		EXPECT_EQ(rc, 0);
	}
}

// These are the descriptions that precede a value, without the value itself. The layout depends on
// the version: 7.x writes the name in UCS-2LE and, from 7.1, a collation after character types,
// while 5.0 writes single-byte names, a four-byte user type and a closing locale length.
TEST(ParamEncoding, TypeDescriptions)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		TDS_SERVER_TYPE type;
		int size;
		const char *param_name;
		bool output;
		int flags;
		Bytes expect;
	} cases[] = {
		// character count + 1, '@' and the name in UCS-2LE; status; type; size; collation
		{"named varchar with '@'", 0x701, true, SYBVARCHAR, 10, "x", false,
		 TDS_PUT_DATA_WITH_NAME | TDS_PUT_DATA_AT_PREFIX, hex("02 40 00 78 00 00 a7 0a 00 09 04 d0 00 34")},
		{"named varchar 7.0: no collation", 0x700, true, SYBVARCHAR, 10, "@x", false, TDS_PUT_DATA_WITH_NAME,
		 hex("02 40 00 78 00 00 a7 0a 00")},
		{"unnamed output int", 0x701, true, SYBINT4, -1, nullptr, true, 0, hex("00 01 26 04")},
		{"MAX text", 0x702, true, SYBTEXT, -1, nullptr, false, 0, hex("00 00 a7 ff ff 09 04 d0 00 34")},
		// name length and bytes; status; user type; type; size; no locale
		{"named int 5.0 big-endian", 0x500, false, SYBINT4, -1, "@a", false, TDS_PUT_DATA_WITH_NAME,
		 hex("02 40 61 00 00 00 00 00 26 04 00")},
		{"numeric 7.1", 0x701, true, SYBNUMERIC, -1, nullptr, false, 0, hex("00 00 6c 06 0a 02")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, c.le);
		// The collation is set for the 7.0 and 5.0 rows too, so its absence from their expected
		// bytes shows that the version decides, not an unset collation.
		tds7_collation(conn);
		List list(conn.tds());
		TDSCOLUMN *col = list.add(c.type, nullptr, -1, c.size, c.param_name);
		col->column_output = c.output;
		if (c.type == SYBNUMERIC) {
			col->column_prec = 10;
			col->column_scale = 2;
		}
		int rc = -1;
		EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { rc = tds_put_data_info(tds, col, c.flags); }), c.expect);
		EXPECT_EQ(rc, 1);
		// On 5.0 the total length of the parameter format is sent before the descriptions, so it
		// has to be computed in advance. The computed length must equal what the writer puts out,
		// here 11 bytes for "@a"; a difference would make the server lose its place in the token
		// stream.
		if (c.version == 0x500) {
			EXPECT_EQ(tds_put_data_info_length(conn.tds(), col, c.flags), static_cast<int>(c.expect.size()));
		}
	}
}

// An unnamed int takes 1 name length + 1 status + 4 user type + 1 type + 1 size + 1 locale = 9
// bytes. With the two-byte parameter count this gives the 0x0b in the token's length field.
TEST(ParamEncoding, Tds5ParameterTokens)
{
	Conn conn(0x500, false);
	List list(conn.tds());
	list.add_int(5);
	EXPECT_EQ(tds_put_data_info_length(conn.tds(), list.info->columns[0], 0), 9);
	// PARAMFMT, length 2 + 9, one parameter: unnamed input int; PARAMS, the value
	EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { tds_put_params(tds, list.info, 0); }),
		  hex("ec 00 0b 00 01  00 00 00 00 00 00 26 04 00  d7 04 00 00 00 05"));
}

TEST(Placeholders, Ucs2ScannerSkipsQuotesNamesAndComments)
{
	struct Case {
		const char *text;
		int count;
		int first; // character offset of the first '?', -1 for none
	} cases[] = {
		{"select ?", 1, 7},
		{"select 'it''s ?' , ?", 1, 19},
		{"select \"a?b\", ?", 1, 14},
		{"select [x?]], y], ?", 1, 18},
		{"select ? -- ?\n?", 2, 7},
		{"select -- ?", 0, -1},
		{"select /* ? */ ?", 1, 15},
		{"select /*/ ? */ 1", 0, -1},
		{"select 'x'?", 1, 10},
		{"select 'unterminated?", 0, -1},
		{"select /* unterminated ?", 0, -1},
		{"select /* unterminated *", 0, -1},
		{"select 1 - 2 / 3, ?", 1, 18},
		{"?", 1, 0},
		{"-", 0, -1},
		{"", 0, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		const Bytes text = ucs2(c.text);
		const char *begin = reinterpret_cast<const char *>(text.data());
		const char *end = begin + text.size();
		EXPECT_EQ(tds_count_placeholders_ucs2le(begin, end), c.count);
		const char *p = tds_next_placeholder_ucs2le(begin, end, 0);
		// The scanner returns a byte pointer, or end when nothing is found. Halving the distance
		// turns it into a character offset, as a UCS-2 character takes two bytes.
		EXPECT_EQ(p == end ? -1 : static_cast<int>(p - begin) / 2, c.first);
	}

	// a character outside ASCII is never special, whatever its low byte
	const Bytes wide = hex("3f 01 27 01 3f 00"); // U+013F, U+0127, '?'
	const char *w = reinterpret_cast<const char *>(wide.data());
	EXPECT_EQ(tds_next_placeholder_ucs2le(w, w + wide.size(), 0), w + 4);
}

// One declaration is expected per '?', not per value. A placeholder without a value falls back to
// varchar(4000), while surplus values are ignored, so "select 1" with two values gives an empty
// definition.
TEST(ParamDefinition, FromPlaceholders)
{
	struct Case {
		const char *name;
		const char *text;
		int params; // -1: no list
		const char *expect; // nullptr: refused
	} cases[] = {
		{"no list", "select ?, ?", -1, "@P1 varchar(4000),@P2 varchar(4000)"},
		{"fewer values than placeholders", "select ?, ?", 1, "@P1 INT,@P2 varchar(4000)"},
		{"by each value's type", "select ?, ?", 2, "@P1 INT,@P2 VARCHAR(10)"},
		{"no placeholders", "select 1", 2, ""},
		{"a type without declaration", "select ?", -2, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x701, true);
		List list(conn.tds());
		if (c.params >= 1)
			list.add_int(5);
		if (c.params >= 2)
			list.add(SYBVARCHAR, "ab", 2, 10);
		// A server type of SYBVOID has no declaration, which makes the whole build fail with a
		// null result rather than leave a gap in the list.
		if (c.params == -2)
			list.add_int(5)->on_server.column_type = SYBVOID;
		const Bytes text = ucs2(c.text);
		// Starts at a wrong value because an empty definition is a success: the pointer is
		// non-null and len must have been set to 0. Leaving len alone would fail the comparison in
		// that row.
		size_t len = 99;
		char *def = tds7_build_param_def_from_query(conn.tds(), reinterpret_cast<const char *>(text.data()),
							    text.size(), c.params == -1 ? nullptr : list.info, &len);
		if (!c.expect) {
			EXPECT_EQ(def, nullptr);
			continue;
		}
		ASSERT_NE(def, nullptr);
		EXPECT_EQ(Bytes(def, def + len), ucs2(c.expect));
		// The definition is a heap block owned by the caller. Its length comes back through len,
		// as it is UCS-2 and not a C string.
		free(def);
	}
}

// Here one declaration is expected per value, and the names come from the parameters themselves
// or, for unnamed ones, from the text in order of appearance. In "@@x" the scan sees two names, a
// bare "@" and "@x". When the text runs out of names the value's own empty name is used, which
// gives the ", INT" in the fourth row.
TEST(ParamDefinition, FromNames)
{
	struct Case {
		const char *name;
		const char *text;
		std::vector<const char *> names; // nullptr: unnamed
		const char *expect;
	} cases[] = {
		{"names from the text", "select @a, ?, @b#1", {nullptr, nullptr}, "@a INT,@b#1 INT"},
		{"'@' after a letter starts no name", "select foo@bar, @x", {nullptr}, "@x INT"},
		{"system variable", "select @@x", {nullptr, nullptr}, "@ INT,@x INT"},
		{"fewer names than values: the value's own", "select @a", {nullptr, nullptr}, "@a INT, INT"},
		{"the parameters' own names", "select @a", {"@p1", "@p2"}, "@p1 INT,@p2 INT"},
		{"names in quotes and comments do not count", "select '@q', /* @r */ @s", {nullptr}, "@s INT"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x701, true);
		List list(conn.tds());
		for (const char *n : c.names)
			list.add_int(1, n);
		const Bytes text = ucs2(c.text);
		size_t len = 0;
		char *def = tds7_build_param_def_from_params(conn.tds(), reinterpret_cast<const char *>(text.data()),
							     text.size(), list.info, &len);
		ASSERT_NE(def, nullptr);
		EXPECT_EQ(Bytes(def, def + len), ucs2(c.expect));
		free(def);
	}
}

TEST(ParamDefinition, StatementTextGrowsByEachName)
{
	Conn conn(0x701, true);
	tds7_collation(conn);
	std::string text = "select ?";
	for (int i = 2; i <= 10; ++i)
		text += ",?";
	std::string renamed = "select @P1";
	for (int i = 2; i <= 10; ++i)
		renamed += ",@P" + std::to_string(i);
	const Bytes in = ucs2(text);
	// Checks the test's own arithmetic: "?" becomes "@P1" to "@P9" nine times, growing by 2
	// characters, and "@P10" once, growing by 3. That is 9 * 2 + 3 = 21 characters or 42 bytes;
	// ten placeholders are used so that a fixed growth per name would come out wrong.
	ASSERT_EQ(renamed.size() * 2, in.size() + 2 * 21);
	Bytes out = written(conn, [&](TDSSOCKET *tds) {
		tds7_put_query_params(tds, reinterpret_cast<const char *>(in.data()), in.size());
	});
	Writer want{true, {}};
	// The fields are an empty name, a zero status, the type, the declared size, the collation, the
	// actual size and the text. Both sizes precede the text, so they must already count the
	// renamed form.
	want.byte(0).byte(0).byte(SYBNTEXT).u32(static_cast<uint32_t>(renamed.size() * 2)).raw(Bytes(kCollation, kCollation + 5))
		.u32(static_cast<uint32_t>(renamed.size() * 2)).ucs2(renamed);
	EXPECT_EQ(out, want.out);

	// an empty definition is a NULL NTEXT
	EXPECT_EQ(written(conn, [&](TDSSOCKET *tds) { tds7_put_params_definition(tds, "", 0); }),
		  hex("00 00 63 00 00 00 00 09 04 d0 00 34 ff ff ff ff"));
}

TEST(SubmitQueryParams, Tds7GoesBySpExecutesql)
{
	struct Case {
		TDS_USMALLINT version;
		Bytes proc;
	} cases[] = {
		{0x700, cat({hex("0d 00"), ucs2("sp_executesql")})},
		{0x701, hex("ff ff 0a 00")},
		{0x702, cat({hex("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00"), hex("ff ff 0a 00")})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		Conn conn(c.version, true);
		tds7_collation(conn);
		List list(conn.tds());
		list.add_int(5);
		ASSERT_EQ(tds_submit_query_params(conn.tds(), "select ?", list.info), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->state, TDS_PENDING);
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_EXECUTESQL);
		// 7.0 has no collation field at all, so its part is empty rather than five zeros.
		const Bytes coll = c.version >= 0x701 ? Bytes(kCollation, kCollation + 5) : Bytes();
		// Lengths are in bytes: "select @P1" is 10 characters, hence 0x14, and "@P1 INT" is 7,
		// hence 0x0e. Both names must agree, since the server matches the definition to the
		// statement by name.
		Bytes want = cat({c.proc, hex("00 00"),
				  // statement: NTEXT of "select @P1"
				  hex("00 00 63 14 00 00 00"), coll, hex("14 00 00 00"), ucs2("select @P1"),
				  // definition: NTEXT of "@P1 INT"
				  hex("00 00 63 0e 00 00 00"), coll, hex("0e 00 00 00"), ucs2("@P1 INT"),
				  // the value: unnamed input int 5
				  hex("00 00 26 04 04 05 00 00 00")});
		auto sent = conn.sent();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].type, TDS_PKT_RPC);
		EXPECT_EQ(sent[0].payload, want);
	}

	// names instead of placeholders: the text goes unchanged, the definition from the names
	Conn conn(0x701, true);
	// No collation is set on this connection, which is why the expected bytes have five zeros in
	// its place.
	List list(conn.tds());
	list.add_int(5);
	ASSERT_EQ(tds_submit_query_params(conn.tds(), "select @v", list.info), TDS_SUCCEED);
	Bytes want = cat({hex("ff ff 0a 00 00 00"), hex("00 00 63 12 00 00 00"), Bytes(5, 0), hex("12 00 00 00"),
			  ucs2("select @v"), hex("00 00 63 0c 00 00 00"), Bytes(5, 0), hex("0c 00 00 00"), ucs2("@v INT"),
			  hex("00 00 26 04 04 05 00 00 00")});
	EXPECT_EQ(payload(conn), want);
}

// 5.0 sends the renamed text in a language token followed by the format and value tokens. The
// token's length of 0x10 is one flag byte plus the 15 characters of "select @P1, @P2"; the flag 01
// announces that parameters follow.
TEST(SubmitQueryParams, Tds5LanguageTokenWithParameterTokens)
{
	Conn conn(0x500, false);
	List list(conn.tds());
	list.add_int(5);
	list.add(SYBVARCHAR, "ab", 2, 10);
	ASSERT_EQ(tds_submit_query_params(conn.tds(), "select ?, ?", list.info), TDS_SUCCEED);
	// The caller's own list is changed: unnamed parameters receive the names put into the text,
	// and the format token sends them with those names.
	EXPECT_STREQ(list.info->columns[0]->column_name, "@P1");
	EXPECT_STREQ(list.info->columns[1]->column_name, "@P2");
	Writer text{false, {}};
	text.text("select @P1, @P2");
	Bytes want = cat({hex("21 00 00 00 10 01"), text.out,
			  // PARAMFMT: length 2 + 12 + 12, two named parameters (@P1 int, @P2 varchar(10))
			  hex("ec 00 1a 00 02"), hex("03 40 50 31 00 00 00 00 00 26 04 00"),
			  hex("03 40 50 32 00 00 00 00 00 27 0a 00"),
			  // PARAMS: 5 and 'ab'
			  hex("d7 04 00 00 00 05 02 61 62")});
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].type, TDS_PKT_NORMAL);
	EXPECT_EQ(sent[0].payload, want);

	// too few values: refused with nothing sent
	Conn other(0x500, true);
	List one(other.tds());
	one.add_int(1);
	EXPECT_EQ(tds_submit_query_params(other.tds(), "select ?, ?", one.info), TDS_FAIL);
	EXPECT_EQ(other.tds()->state, TDS_IDLE);
	EXPECT_TRUE(other.sent().empty());
}

// On 4.2 this call sends neither renamed placeholders nor values, and still succeeds. Putting
// values into the text as literals is the work of tds_submit_execdirect().
TEST(SubmitQueryParams, Tds4TextGoesUnchanged)
{
	Conn conn(0x402, false);
	List list(conn.tds());
	list.add_int(5);
	ASSERT_EQ(tds_submit_query_params(conn.tds(), "select ?", list.info), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), Writer({false, {}}).text("select ?").out);
}

// A request that fails part-way must leave the connection idle with nothing sent, or the server
// would wait for the rest of it. The faults cover a value, a name and the 16-bit length of the
// format token: 2 + 3500 * 19 = 66502 bytes against a limit of 65535.
TEST(SubmitQueryParams, WhatCannotBeSentWholeSendsNothing)
{
	const std::string ten(10, 'x'), long300(300, 'y');
	const std::string name256 = "@" + std::string(255, 'n');
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		// The fillers capture the strings above by reference and run inside the loop, while those
		// strings are still alive.
		std::function<void(List &)> fill;
	} cases[] = {
		{"varchar declared 4 holding 10, 7.1", 0x701,
		 [&](List &l) { l.add(SYBVARCHAR, ten.data(), 10, 4); }},
		{"300-byte varchar, 5.0", 0x500, [&](List &l) { l.add(SYBVARCHAR, long300.data(), 300, 300); }},
		{"parameter name of 256 bytes, 5.0", 0x500, [&](List &l) { l.add_int(1, name256.c_str()); }},
		// 2 + 3500 * (8 + 10 + 1) bytes of parameter format: more than its 16-bit length says
		{"parameter format over 64 KiB, 5.0", 0x500,
		 [&](List &l) {
			 for (int i = 0; i < 3500; ++i) {
				 char n[16];
				 snprintf(n, sizeof(n), "@p%08d", i);
				 l.add_int(i, n);
			 }
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, true);
		List list(conn.tds());
		c.fill(list);
		// A list with named parameters gets a text that refers to its first one by name and holds
		// no '?'; an unnamed list uses the placeholder.
		std::string query = "select ?";
		if (list.info->columns[0]->column_namelen)
			query = "select " + std::string(list.info->columns[0]->column_name);
		EXPECT_EQ(tds_submit_query_params(conn.tds(), query.c_str(), list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
		// A plain query must go through afterwards, which shows that the failure left no pending
		// state behind.
		EXPECT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	}
}

// A failure in the last value is harder to undo than one in the first: by then a writer that
// flushes full packets would already have sent some. The 3000 bytes are within the declared 4000,
// so the first value is valid and the lone byte 0x80, not a complete UTF-8 character, is the sole
// fault.
TEST(SubmitQueryParams, ALateValueThatFailsSendsNoEarlierPacket)
{
	// the first value fills several 512-byte packets; the second cannot be converted
	const std::string big(3000, 'a');
	for (TDS_USMALLINT version : {0x701, 0x702}) {
		SCOPED_TRACE(version);
		Conn conn(version, true);
		List list(conn.tds());
		list.add(SYBVARCHAR, big.data(), static_cast<int>(big.size()), 4000);
		list.add(XSYBNVARCHAR, "\x80", 1, 10);
		EXPECT_EQ(tds_submit_query_params(conn.tds(), "select ?, ?", list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
		// the connection is still usable
		ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->state, TDS_PENDING);
	}
}

TEST(SubmitQueryParams, ALateNameOrFormatThatFailsSendsNoEarlierPacket)
{
	// what comes before the fault fills several 512-byte packets
	const std::string long_text = "select " + std::string(1500, ' ') + "1";
	const std::string name256 = "@" + std::string(255, 'n');
	// The names are 10 characters long, so a format entry takes 19 bytes: 200 of them fill 3800
	// bytes ahead of the overlong name, and 3500 of them exceed the 16-bit length.
	auto many = [](List &l, int count) {
		for (int i = 0; i < count; ++i) {
			char n[16];
			snprintf(n, sizeof(n), "@p%08d", i);
			l.add_int(i, n);
		}
	};
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		const std::string &query;
		std::function<void(List &)> fill;
	} cases[] = {
		{"name of 256 bytes after 200 formats, 5.0", 0x500, long_text,
		 [&](List &l) { many(l, 200); l.add_int(1, name256.c_str()); }},
		{"format over 64 KiB after a long text, 5.0", 0x500, long_text, [&](List &l) { many(l, 3500); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, true);
		List list(conn.tds());
		c.fill(list);
		EXPECT_EQ(tds_submit_query_params(conn.tds(), c.query.c_str(), list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty()) << conn.sent().size() << " packets sent";
		ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->state, TDS_PENDING);
	}
}

TEST(SubmitQueryParams, ValueThatCannotBeConvertedSendsNothing)
{
	// a UTF-8 client: a lone continuation byte is not a character
	Conn conn(0x701, true);
	List list(conn.tds());
	list.add(XSYBNVARCHAR, "\x80", 1, 10);
	EXPECT_EQ(tds_submit_query_params(conn.tds(), "select ?", list.info), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());
	EXPECT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	// The payload is exactly the second query, so no buffered bytes of the refused request were
	// sent ahead of it.
	EXPECT_EQ(payload(conn), ucs2("select 1"));
}

// Values are written into the text in place of '?'. Quotes inside a string are doubled, binary
// becomes 0x and hex digits, and an empty binary is a bare "0x". NULL depends on the type: the int
// gives NULL but text gives an empty string literal.
TEST(EmulatedExecution, LiteralsOfEachType)
{
	const TDS_INT five = 5;
	const TDS_FLOAT one_and_half = 1.5;
	// Day 1 with no ticks, counted from 1900-01-01, is midnight on 1900-01-02.
	const TDS_DATETIME jan2 = {1, 0};
	const unsigned char bin[] = {0x01, 0xab};
	// Doubling turns 300 quotes into 600, the worst case for growth, and takes the literal beyond
	// one 512-byte packet. That is why the packets are joined before comparing.
	const std::string quotes(300, '\'');
	struct Case {
		const char *name;
		TDS_SERVER_TYPE type;
		const void *data;
		int len;
		std::string expect;
	} cases[] = {
		{"int", SYBINT4, &five, 4, "select 5"},
		{"float", SYBFLT8, &one_and_half, 8, "select 1.5"},
		{"varchar with a quote", SYBVARCHAR, "it's", 4, "select 'it''s'"},
		{"varbinary", SYBVARBINARY, bin, 2, "select 0x01ab"},
		{"empty varbinary", SYBVARBINARY, bin, 0, "select 0x"},
		{"datetime", SYBDATETIME, &jan2, 8, "select '19000102 00:00:00.000'"},
		{"NULL text", SYBTEXT, nullptr, -1, "select ''"},
		{"NULL int", SYBINT4, nullptr, -1, "select NULL"},
		{"300 quotes", SYBTEXT, quotes.data(), 300, "select '" + std::string(600, '\'') + "'"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x402, false);
		List list(conn.tds());
		list.add(c.type, c.data, c.len);
		ASSERT_EQ(tds_submit_execdirect(conn.tds(), "select ?", list.info), TDS_SUCCEED);
		auto sent = conn.sent();
		ASSERT_FALSE(sent.empty());
		EXPECT_EQ(sent[0].type, TDS_PKT_QUERY);
		Bytes all;
		for (auto &p : sent)
			all.insert(all.end(), p.payload.begin(), p.payload.end());
		EXPECT_EQ(std::string(all.begin(), all.end()), c.expect);
		EXPECT_EQ(conn.tds()->dyns, nullptr); // the record of the emulation is gone, the list is the caller's
	}
}

namespace {

// A German locale built for the test in a directory of its own (LOCPATH), made current for
// the test's lifetime; the machine's own locales are left alone.
class GermanLocale {
public:
	// Failures are reported through error rather than thrown, and the test must check it before
	// relying on the locale.
	GermanLocale()
	{
		// mkdtemp() replaces the X characters in place, so it needs a writable array; the name is
		// copied to dir_ only after that.
		char tmpl[] = "/tmp/request_test_locale.XXXXXX";
		if (!mkdtemp(tmpl)) {
			error = "mkdtemp failed";
			return;
		}
		// Set before localedef runs, so the destructor removes the directory even when building
		// the locale fails.
		dir_ = tmpl;
		const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >" + dir_ + "/log 2>&1";
		// localedef warns on some sources and still writes the locale (exit status 1)
		const int rc = system(cmd.c_str());
		// system() gives a wait status, not an exit code. A shell that cannot find localedef exits
		// with 127, so a missing tool ends up here as well.
		if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) {
			error = "localedef failed (package locales installed?)";
			return;
		}
		const char *old_path = getenv("LOCPATH");
		if (old_path)
			old_locpath_ = old_path;
		had_locpath_ = old_path != nullptr;
		// LOCPATH has to be in place before setlocale() below, as the C library looks there when
		// it loads the locale.
		setenv("LOCPATH", dir_.c_str(), 1);
		// The returned string can be overwritten by the next setlocale() call, so it is copied
		// before the locale changes.
		old_locale_ = setlocale(LC_ALL, nullptr);
		if (!setlocale(LC_ALL, "de_DE.UTF-8"))
			error = "the German locale does not load";
	}
	~GermanLocale()
	{
		if (!old_locale_.empty())
			setlocale(LC_ALL, old_locale_.c_str());
		if (had_locpath_)
			setenv("LOCPATH", old_locpath_.c_str(), 1);
		else
			unsetenv("LOCPATH");
		if (!dir_.empty())
			system(("rm -rf " + dir_).c_str());
	}
	std::string error;

private:
	std::string dir_, old_locale_, old_locpath_;
	bool had_locpath_ = false;
};

// 2008-12-31 22:30:45.500: days since 1900 and ticks of 1/300 s since midnight.
const TDS_DATETIME kNewYearsEve = {39811, (22 * 3600 + 30 * 60 + 45) * 300 + 150};
// This type counts whole minutes since midnight, 22 * 60 + 30 = 1350, so the 45.5 seconds are lost
// and the literal reads 22:30:00.000.
const TDS_DATETIME4 kNewYearsEve4 = {39811, 22 * 60 + 30};

} // namespace

// Date literals must use digits and a point whatever the process locale says. A month name from
// strftime() would come out as "Dez", and 2.5 printed with a German comma would turn into two
// select items.
TEST(EmulatedExecution, DateLiteralsAreTheSameUnderEveryLocale)
{
	GermanLocale german;
	ASSERT_EQ(german.error, "");
	// the locale is in force: its month names are German
	char month[16];
	struct tm tm {};
	// tm_mon counts from 0, so 11 is December, a month whose German abbreviation differs from the
	// English one.
	tm.tm_mon = 11;
	strftime(month, sizeof(month), "%b", &tm);
	ASSERT_STREQ(month, "Dez");

	const TDS_INT five = 5;
	const double half = 2.5;
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		TDS_SERVER_TYPE type;
		const void *data;
		int len;
		std::string expect;
	} cases[] = {
		{"datetime 4.2", 0x402, SYBDATETIME, &kNewYearsEve, 8, "select '20081231 22:30:45.500', 5"},
		{"datetime 5.0", 0x500, SYBDATETIME, &kNewYearsEve, 8, "select '20081231 22:30:45.500', 5"},
		{"smalldatetime 4.2", 0x402, SYBDATETIME4, &kNewYearsEve4, 4, "select '20081231 22:30:00.000', 5"},
		// the decimal separator is never the locale's
		{"float 4.2", 0x402, SYBFLT8, &half, 8, "select 2.5, 5"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, false);
		List list(conn.tds());
		list.add(c.type, c.data, c.len);
		// The second value checks that writing goes on correctly at the text after the first
		// literal.
		list.add_int(five);
		ASSERT_EQ(tds_submit_execdirect(conn.tds(), "select ?, ?", list.info), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), Writer({false, {}}).text(c.expect).out);
	}

	// TDS 7 batches of emulated statements write the same form, in UCS-2LE
	Conn conn(0x701, true);
	List list(conn.tds());
	list.add(SYBDATETIME, &kNewYearsEve, 8);
	TDSMULTIPLE multiple;
	ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_QUERY), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_query(conn.tds(), &multiple, "select ?", list.info), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), ucs2("select '20081231 22:30:45.500'"));
}

// A type without a literal form must be refused before any text goes out. The same list is then
// used in a batch, where the refusal may cost that item but not the ones already accepted.
TEST(EmulatedExecution, TypesWithoutALiteralAreRefused)
{
	const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04};
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		TDS_SERVER_TYPE type;
	} cases[] = {
		{"long binary", 0x500, SYBLONGBINARY},
		{"variant", 0x402, SYBVARIANT},
		{"XML", 0x402, SYBMSXML},
		{"void", 0x402, SYBVOID},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, false);
		List list(conn.tds());
		TDSCOLUMN *col = list.add(SYBVARBINARY, bytes, 4, 4);
		// The value is added as a varbinary and only its column_type is changed afterwards, so the
		// data and length stay well formed and the type is what gets refused.
		col->column_type = static_cast<TDS_SMALLINT>(c.type);
		EXPECT_EQ(tds_submit_execdirect(conn.tds(), "select ?", list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());

		// in a batch the item is refused with nothing written, the batch goes on
		TDSMULTIPLE multiple;
		ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_QUERY), TDS_SUCCEED);
		EXPECT_EQ(tds_multiple_query(conn.tds(), &multiple, "select 1", nullptr), TDS_SUCCEED);
		EXPECT_EQ(tds_multiple_query(conn.tds(), &multiple, "select ?", list.info), TDS_FAIL);
		ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
		// There is no trailing blank after "select 1": the separator must not be written for an
		// item that is refused.
		EXPECT_EQ(payload(conn), Writer({false, {}}).text("select 1").out);
	}
}

// The literal is converted to UCS-2LE as a whole. Converting fixed-size pieces could cut the two
// bytes of a character apart and fail, and converting twice would give c3 00 a9 00 instead of e9
// 00. The last two-byte character stands just before the closing quote to test the end of the
// value too.
TEST(EmulatedExecution, Tds7LiteralsAreConvertedOnceAndNeverSplitACharacter)
{
	// 253 bytes then a two-byte character: a writer cutting at a fixed byte count splits it
	const std::string value = std::string(253, 'a') + "\xc3\xa9'" + std::string(300, 'b') + "\xc3\xa9";
	struct Case {
		TDS_SERVER_TYPE type;
		// The N prefix marks a national string and is expected for nvarchar alone.
		std::string prefix;
	} cases[] = {{SYBVARCHAR, "'"}, {XSYBNVARCHAR, "N'"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.prefix);
		Conn conn(0x701, true);
		List list(conn.tds());
		list.add_text(c.type, value);
		TDSMULTIPLE multiple;
		ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_QUERY), TDS_SUCCEED);
		ASSERT_EQ(tds_multiple_query(conn.tds(), &multiple, "select ?", list.info), TDS_SUCCEED);
		ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
		Writer want{true, {}};
		want.ucs2("select " + c.prefix + std::string(253, 'a')).raw(hex("e9 00"));
		want.ucs2("''" + std::string(300, 'b')).raw(hex("e9 00")).ucs2("'");
		EXPECT_EQ(payload(conn), want.out);
	}
}

// A missing list is treated like one with too few values. In the batch the refusal falls between
// two good items, and the single blank in "select 1 select 2" shows that it added no separator of
// its own.
TEST(EmulatedExecution, TooFewValuesWriteNothing)
{
	Conn conn(0x402, false);
	EXPECT_EQ(tds_submit_execdirect(conn.tds(), "select ?", nullptr), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());

	TDSMULTIPLE multiple;
	ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_QUERY), TDS_SUCCEED);
	EXPECT_EQ(tds_multiple_query(conn.tds(), &multiple, "select 1", nullptr), TDS_SUCCEED);
	EXPECT_EQ(tds_multiple_query(conn.tds(), &multiple, "select ?", nullptr), TDS_FAIL);
	EXPECT_EQ(tds_multiple_query(conn.tds(), &multiple, "select 2", nullptr), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].type, TDS_PKT_QUERY);
	EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "select 1 select 2");
}

// Items of a query batch share one message: the 7.2 header block belongs to the message, so it
// appears before the first statement and not before the second, and a blank separates the two
// texts.
TEST(BatchedRequests, QueriesCarryTheHeaderBlockOnce)
{
	Conn conn(0x702, true);
	TDSMULTIPLE multiple;
	ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_QUERY), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_query(conn.tds(), &multiple, "select 1", nullptr), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_query(conn.tds(), &multiple, "select 2", nullptr), TDS_SUCCEED);
	ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
	EXPECT_EQ(conn.tds()->state, TDS_PENDING);
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].type, TDS_PKT_QUERY);
	EXPECT_EQ(sent[0].payload, cat({hex("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00"),
					ucs2("select 1 select 2")}));
}

// Prepared executions share one RPC message, with a separator byte that depends on the version: 80
// on 7.1 and ff on 7.2. It stands between two calls and not after the last, and the 7.2 header
// block comes once at the start.
TEST(BatchedRequests, ExecutionsAreSeparatedByVersion)
{
	struct Case {
		TDS_USMALLINT version;
		Bytes start;
		Bytes separator;
	} cases[] = {
		{0x701, {}, hex("80")},
		{0x702, hex("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00"), hex("ff")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		Conn conn(c.version, true);
		TDSDYNAMIC *a = tds_alloc_dynamic(conn.tds(), "a");
		TDSDYNAMIC *b = tds_alloc_dynamic(conn.tds(), "b");
		// The statement's numeric handle is sent as the first int parameter. The values differ (3,
		// 4 and 9) so that a mixed-up handle or argument is visible.
		a->num_id = 3;
		b->num_id = 4;
		List list(conn.tds());
		list.add_int(9);
		// The list is handed over to b, while a keeps no parameters, so its call consists of the
		// handle alone.
		b->params = list.release();
		TDSMULTIPLE multiple;
		ASSERT_EQ(tds_multiple_init(conn.tds(), &multiple, TDS_MULTIPLE_EXECUTE), TDS_SUCCEED);
		ASSERT_EQ(tds_multiple_execute(conn.tds(), &multiple, a), TDS_SUCCEED);
		ASSERT_EQ(tds_multiple_execute(conn.tds(), &multiple, b), TDS_SUCCEED);
		ASSERT_EQ(tds_multiple_done(conn.tds(), &multiple), TDS_SUCCEED);
		// The procedure is called by name on both versions, 10 characters (0x0a), unlike
		// sp_executesql, which 7.1 and later call by number.
		const Bytes exec = cat({hex("0a 00"), ucs2("sp_execute"), hex("00 00")});
		auto sent = conn.sent();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].type, TDS_PKT_RPC);
		EXPECT_EQ(sent[0].payload, cat({c.start, exec, hex("00 00 26 04 04 03 00 00 00"), c.separator, exec,
						hex("00 00 26 04 04 04 00 00 00"), hex("00 00 26 04 04 09 00 00 00")}));
	}
}
