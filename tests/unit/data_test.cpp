// Data-type facts: sizes, length-prefix widths, cardinal and conversion types, names, and the
// type information read after a type byte.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tds.h"
#include "tdsiconv.h"
#include "wire_harness.h"

namespace {

// Each row is looked up under four protocol versions. The width depends on the version stored in
// the socket as well as on the type, so tds_version is set anew before each width check; size and
// name take the type alone.
TEST(DataTypes, SizesWidthsAndNames)
{
	struct {
		// A size of -1 stands for a type without one fixed size. The w columns hold the width in
		// bytes of the length prefix for 0x402, 0x500 and the 7.x versions; 0 means that the value
		// follows with no length before it, as for a plain 4-byte int.
		int type, size, w42, w50, w70;
		const char *name;
	} cases[] = {
		{SYBVOID, 0, 0, 0, 0, "void"},
		{SYBINT4, 4, 0, 0, 0, "int"},
		{SYBINT8, 8, 1, 1, 0, "bigint"},
		{XSYBCHAR, -1, 1, 5, 2, "xchar"},
		{SYBUNIQUE, 16, 1, 1, 1, "uniqueidentifier"},
		{SYBDATE, 4, 1, 0, 1, ""},
		{SYBVARIANT, -1, 1, 1, 4, "variant"},
		{SYBMSXML, -1, 1, 1, 8, ""},
		{SYBXML, -1, 1, 4, 1, ""},
		{SYBLONGBINARY, -1, 1, 5, 1, "longbinary"},
		{XSYBNVARCHAR, -1, 1, 1, 2, "x UCS-2 varchar"},
		{SYBMONEY4, 4, 0, 0, 0, "smallmoney"},
	};
	TDSSOCKET tds;
	memset(&tds, 0, sizeof(tds));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		EXPECT_EQ(tds_get_size_by_type(c.type), c.size);
		tds.tds_version = 0x402;
		EXPECT_EQ(tds_get_varint_size(&tds, c.type), c.w42);
		tds.tds_version = 0x500;
		EXPECT_EQ(tds_get_varint_size(&tds, c.type), c.w50);
		tds.tds_version = 0x700;
		EXPECT_EQ(tds_get_varint_size(&tds, c.type), c.w70);
		tds.tds_version = 0x702;
		EXPECT_EQ(tds_get_varint_size(&tds, c.type), c.w70);
		EXPECT_STREQ(tds_prtype(c.type), c.name);
	}
	// 77 is 0x4D, the operator code that tds_pr_op also names "sum", so the type names cover
	// aggregate operators as well.
	EXPECT_STREQ(tds_prtype(77), "sum");
	EXPECT_STREQ(tds_prtype(200), "");
	// An unknown code gives the same -1 as a variable-length type, so the size cannot tell the two
	// apart.
	EXPECT_EQ(tds_get_size_by_type(200), -1);
}

TEST(DataTypes, CardinalAndConversionTypes)
{
	// With 35 or 34 as second argument a long binary counts as text; with 0 the same type stays as
	// it is.
	EXPECT_EQ(tds_get_cardinal_type(SYBLONGBINARY, 35), SYBTEXT);
	EXPECT_EQ(tds_get_cardinal_type(SYBLONGBINARY, 34), SYBTEXT);
	EXPECT_EQ(tds_get_cardinal_type(SYBLONGBINARY, 0), SYBLONGBINARY);
	EXPECT_EQ(tds_get_cardinal_type(XSYBNCHAR, 0), SYBCHAR);
	EXPECT_EQ(tds_get_cardinal_type(SYBNTEXT, 0), SYBTEXT);
	EXPECT_EQ(tds_get_cardinal_type(SYB5INT8, 0), SYBINT8);
	EXPECT_EQ(tds_get_cardinal_type(SYBINT4, 0), SYBINT4);

	struct {
		int type, size, want;
	} cases[] = {
		{SYBINTN, 1, SYBINT1}, {SYBINTN, 2, SYBINT2}, {SYBINTN, 4, SYBINT4}, {SYBINTN, 8, SYBINT8},
		{SYBINTN, 3, SYBINTN}, {SYBUINTN, 8, SYBUINT8}, {SYBFLTN, 4, SYBREAL}, {SYBFLTN, 8, SYBFLT8},
		{SYBFLTN, 5, SYBFLTN}, {SYBMONEYN, 4, SYBMONEY4}, {SYBMONEYN, 8, SYBMONEY},
		{SYBDATETIMN, 4, SYBDATETIME4}, {SYBDATETIMN, 8, SYBDATETIME}, {SYBBITN, 7, SYBBIT},
		{SYBDATEN, 0, SYBDATE}, {SYBTIMEN, 0, SYBTIME}, {SYB5INT8, 3, SYBINT8}, {SYBVARCHAR, 4, SYBVARCHAR},
	};
	// The size picks the fixed type behind a nullable one: SYBINTN of 4 bytes becomes SYBINT4. A
	// size that no fixed type has, such as SYBINTN with 3, leaves the type unchanged, while
	// SYBBITN gives SYBBIT even for 7.
	for (const auto &c : cases)
		EXPECT_EQ(tds_get_conversion_type(c.type, c.size), c.want) << c.type << "/" << c.size;
}

TEST(DataTypes, TokenAndOperatorNames)
{
	EXPECT_STREQ(tds_token_name(0x71), "LOGOUT");
	EXPECT_STREQ(tds_token_name(0xD2), "");
	EXPECT_STREQ(tds_token_name(0x81), "TDS7_RESULT");
	EXPECT_STREQ(tds_token_name(0xFD), "DONE");
	EXPECT_STREQ(tds_pr_op(0x4D), "sum");
	EXPECT_STREQ(tds_pr_op(0x72), "checksum_agg");
	EXPECT_STRNE(tds_pr_op(0x30), "");
	// The exact text for 0x30 is left open; what counts is that two neighbouring codes can be told
	// apart.
	EXPECT_STRNE(tds_pr_op(0x30), tds_pr_op(0x31));
	EXPECT_STREQ(tds_pr_op(0x99), "");
}

TEST(DataTypes, ParamTypes)
{
	auto col = std::make_unique<TDSCOLUMN>();
	TDSSOCKET tds;
	memset(&tds, 0, sizeof(tds));
	tds.tds_version = 0x701;
	// The integer goes out as the nullable SYBINTN with a 1-byte length, which leaves room for
	// NULL, while column_type keeps the type the program works with.
	tds_set_param_type(&tds, col.get(), SYBINT4);
	EXPECT_EQ(col->on_server.column_type, SYBINTN);
	EXPECT_EQ(col->column_varint_size, 1);
	EXPECT_EQ(col->column_type, SYBINT4);
	EXPECT_EQ(col->column_size, 4);

	*col = TDSCOLUMN{};
	tds_set_param_type(&tds, col.get(), SYBVARCHAR);
	EXPECT_EQ(col->on_server.column_type, XSYBVARCHAR);
	EXPECT_EQ(col->column_varint_size, 2);

	*col = TDSCOLUMN{};
	tds.tds_version = 0x500;
	tds_set_param_type(&tds, col.get(), SYBINT8);
	EXPECT_EQ(col->on_server.column_type, SYB5INT8); /* renamed first, so not sent as SYBINTN */
	EXPECT_EQ(col->column_type, SYBINT8);

	*col = TDSCOLUMN{};
	tds.tds_version = 0x702;
	// From 7.2 on, text is sent as a varchar with the 8-byte prefix, the same width that a
	// varchar(max) gets when its type information is read.
	tds_set_param_type(&tds, col.get(), SYBTEXT);
	EXPECT_EQ(col->on_server.column_type, XSYBVARCHAR);
	EXPECT_EQ(col->column_varint_size, 8);
	EXPECT_EQ(col->column_type, SYBTEXT);
}

/* Reads the type information of one column of wire type `type` from `bytes`. */
struct InfoResult {
	int rc;
	std::unique_ptr<TDSCOLUMN> col;
	// Shows whether the reader stopped at the right place: one byte too few or too many and
	// another value turns up here.
	int next; /* the byte after the type information */
};

// Splits the bytes into two packets at `cut`; 0 or the full length sends them in one piece. The
// version is set first, since byte order, character conversion and prefix widths depend on it.
InfoResult read_info(TDS_USMALLINT version, int type, const wire::Bytes &bytes, size_t cut)
{
	wire::Pair pair;
	pair.tds->tds_version = version;
	pair.tds->emul_little_endian = version >= 0x700;
	if (version >= 0x700)
		tds_iconv_open(pair.tds, "ISO-8859-1"); /* UCS-2 names become single bytes */
	std::vector<size_t> cuts;
	if (cut > 0 && cut < bytes.size())
		cuts.push_back(cut);
	pair.feed(wire::packetize(bytes, cuts));
	pair.close_peer();
	auto col = std::make_unique<TDSCOLUMN>();
	// tds_data_get_info receives just the socket and the column, so the wire type has to be stored
	// in the column beforehand.
	tds_set_column_type(pair.tds, col.get(), type);
	int rc = tds_data_get_info(pair.tds, col.get());
	int next = tds_get_byte(pair.tds);
	return {rc, std::move(col), next};
}

TEST(DataTypes, TypeInformationFromTheWire)
{
	/* a 7.2 varchar(max): size field 0xFFFF and a collation */
	auto bytes = wire::hex("ffff 0904d00034");
	// Tries each split point, including the one at 1 that divides the 2-byte size field between
	// two packets.
	for (size_t cut = 0; cut <= bytes.size(); ++cut) {
		InfoResult r = read_info(0x702, XSYBVARCHAR, bytes, cut);
		ASSERT_EQ(r.rc, TDS_SUCCEED);
		// In 7.2 the size 0xFFFF is a marker and no length: the prefix grows from 2 to 8 bytes and
		// the size becomes 0x3FFFFFFF.
		EXPECT_EQ(r.col->column_varint_size, 8);
		EXPECT_EQ(r.col->column_size, 0x3FFFFFFF);
		EXPECT_EQ(r.col->column_collation[4], 0x34);
	}

	/* numeric(18,4) in 5.0: size, precision, scale */
	InfoResult num = read_info(0x500, SYBNUMERIC, wire::hex("09 12 04"), 0);
	ASSERT_EQ(num.rc, TDS_SUCCEED);
	EXPECT_EQ(num.col->column_size, 9);
	EXPECT_EQ(num.col->column_prec, 18);
	EXPECT_EQ(num.col->column_scale, 4);

	/* a 7.2 text column whose table name has the parts dbo and t */
	auto text = wire::hex("10000000 0904d00034 02 0300 640062006f00 0100 7400");
	// The size 10000000 is little-endian, so 16. After the 5 collation bytes come a part count of
	// 2 and, for each part, a 2-byte character count with UCS-2 text.
	InfoResult t = read_info(0x702, SYBTEXT, text, 0);
	ASSERT_EQ(t.rc, TDS_SUCCEED);
	EXPECT_EQ(t.col->column_size, 16);
	// The last part alone is kept, so dbo is read and dropped.
	EXPECT_EQ(t.col->table_namelen, 1);
	EXPECT_EQ(t.col->table_name[0], 't');
	text.push_back(0xCD);
	// A cut at 7 falls inside the collation, after 4 size bytes and 3 of its 5.
	EXPECT_EQ(read_info(0x702, SYBTEXT, text, 7).next, 0xCD);

	/* before 7: a 2-byte length and raw bytes, cut to the 511 the record holds */
	wire::Bytes longname = wire::hex("00000100 0258");
	// 0x0258 is 600 in big-endian order, so the length field and the bytes added here must agree.
	longname.insert(longname.end(), 600, 'n');
	longname.push_back(0xAB); /* the byte after the type information */
	InfoResult l = read_info(0x500, SYBTEXT, longname, 300);
	ASSERT_EQ(l.rc, TDS_SUCCEED);
	EXPECT_EQ(l.col->table_namelen, 511);
	EXPECT_EQ(l.col->table_name[510], 'n');
	// The 89 bytes past the 511 kept are still read off the wire; otherwise this would be an 'n'.
	EXPECT_EQ(l.next, 0xAB);
}

TEST(DataTypes, TypeInformationRefusals)
{
	/* a negative 2-byte size below 7.2 */
	InfoResult neg = read_info(0x701, XSYBVARCHAR, wire::hex("ffff 0904d00034"), 0);
	// These are the bytes that 7.2 accepts as varchar(max) above; in 7.1 the marker does not exist
	// and 0xFFFF is read as -1.
	EXPECT_EQ(neg.rc, TDS_FAIL);
	/* a type code the table does not know */
	InfoResult unknown = read_info(0x701, 0x55, wire::hex("04"), 0);
	EXPECT_EQ(unknown.rc, TDS_FAIL);
	/* a negative 4-byte size */
	InfoResult neg4 = read_info(0x500, SYBIMAGE, wire::hex("ffffffff 0000"), 0);
	EXPECT_EQ(neg4.rc, TDS_FAIL);
}

} // namespace
