// Replies a hostile or unusual server may send: descriptions the client cannot read, lengths
// that claim more than arrives, variants, long authentication tokens and conversions cut short.
#include <gtest/gtest.h>

#include "token_harness.h"
#include "tdsconvert.h"
#include "tdsiconv.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tokens;

namespace {

constexpr int S = TDS_SUCCEED, FAIL = TDS_FAIL;
constexpr unsigned kRowMask = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE;

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

struct Reported {
	unsigned msgno;
	std::string text;
};
std::vector<Reported> g_reported;

// The harness keeps only error numbers; these tests read the texts too.
void record_texts(Conn &conn)
{
	g_reported.clear();
	auto *ctx = const_cast<TDSCONTEXT *>(conn.tds()->tds_ctx);
	ctx->err_handler = [](const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m) {
		g_reported.push_back({m->msgno, m->message ? m->message : ""});
		return TDS_INT_CANCEL;
	};
}

std::string value_text(TDSSOCKET *tds, const TDSCOLUMN *c)
{
	if (c->column_cur_size < 0)
		return "NULL";
	const char *p = c->column_varint_size > 2 ? reinterpret_cast<const TDSBLOB *>(c->column_data)->textvalue
						  : reinterpret_cast<const char *>(c->column_data);
	(void) tds;
	return std::string(p ? p : "", static_cast<size_t>(c->column_cur_size));
}

long resident_bytes()
{
	long size = 0, resident = 0;
	if (FILE *f = fopen("/proc/self/statm", "r")) {
		if (fscanf(f, "%ld %ld", &size, &resident) != 2)
			resident = 0;
		fclose(f);
	}
	return resident * sysconf(_SC_PAGESIZE);
}

} // namespace

// A description the client cannot read leaves no way to find the next token: the program is
// told which column and type, and the connection is closed, so the next request fails at once
// instead of meeting "results pending".
TEST(UnreadableColumns, ReportedByColumnAndTypeThenClosed)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		Bytes reply;
		const char *text;
	};
	const Case cases[] = {
		{"4.2 variant", 0x402, false,
		 // COLNAME "v", then COLFMT: user type 0, type 98 (variant), size 8
		 hex("a0 0002 01 76  a1 0006 00000000 62 08  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (v): server type 98 (variant) is not readable on TDS 4.2; closing the connection"},
		{"5.0 variant", 0x500, true,
		 // ROWFMT of one column "v": status 0, user type 0, type 98, size 8, no locale
		 hex("ee 0c00 0100 01 76 00 00000000 62 08 00  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (v): server type 98 (variant) is not readable on TDS 5.0; closing the connection"},
		{"7.1 nvarchar(max)", 0x701, true,
		 // COLMETADATA of one nvarchar column with the size 0xFFFF of a MAX type, collation, name "c"
		 hex("81 0100 0000 0100 e7 ffff 0904d00034 01 6300  fd 0000 0000 00000000"),
		 "Cannot read result column 1: server type 231 (x UCS-2 varchar) is not readable on TDS 7.1; closing the connection"},
		{"7.0 unknown type", 0x700, true,
		 // COLMETADATA whose second column has the type code 0x99, which no version has
		 hex("81 0200 0000 0100 38 01 6100  0000 0100 99 04 01 6200"),
		 "Cannot read result column 2: server type 153 is not readable on TDS 7.0; closing the connection"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, c.le);
		record_texts(conn);
		conn.reply(c.reply);
		conn.pending();
		const unsigned masks[] = {kRowMask};
		std::vector<Step> steps = conn.run(masks);
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps.back().rc, FAIL);
		ASSERT_EQ(g_reported.size(), 1u);
		EXPECT_EQ(g_reported[0].msgno, (unsigned) TDSEBTOK);
		EXPECT_EQ(g_reported[0].text, c.text);
		EXPECT_LT(conn.tds()->s, 0);
		EXPECT_EQ(conn.tds()->state, TDS_DEAD);
		// the next request does not wait behind the unread reply
		g_reported.clear();
		EXPECT_NE(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
		for (const Reported &r : g_reported)
			EXPECT_NE(r.msgno, (unsigned) TDSERPND);
	}
}

// A value whose length is no length, or a numeric too long to store, cannot be read past:
// the same report and close.
TEST(UnreadableValues, ReportedByColumnThenClosed)
{
	struct Case {
		const char *name;
		Bytes reply;
		const char *text;
	};
	const Case cases[] = {
		{"text of negative length",
		 // COLMETADATA: text "t" with a collation; ROW: text pointer, time stamp, length 0x80000000
		 cat({hex("81 0100 0000 0100 23 ffffff7f 0904d00034 0000 01 7400"),
		      hex("d1 10 00112233445566778899aabbccddeeff 0001020304050607 00000080 41414141")}),
		 "Cannot read a value of column \"t\", server type 35 (text): length -2147483648; closing the connection"},
		{"numeric of 40 bytes",
		 // COLMETADATA: numeric(10,2) "d"; ROW: a length of 40
		 cat({hex("81 0100 0000 0100 6c 11 0a 02 01 6400"), hex("d1 28"), Bytes(40, 0x01)}),
		 "Cannot read a value of column \"d\", server type 108 (numeric): length 40; closing the connection"},
		{"variant of 64 KiB",
		 // COLMETADATA: sql_variant "v"; ROW: a total length of 65536, longer than any variant
		 cat({hex("81 0100 0000 0100 62 501f0000 01 7600"), hex("d1 00000100 38 00"), Bytes(64, 0x01)}),
		 "Cannot read a value of column \"v\", server type 98 (variant): length 65536; closing the connection"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x701, true);
		record_texts(conn);
		conn.reply(c.reply);
		conn.pending();
		const unsigned masks[] = {kRowMask};
		std::vector<Step> steps = conn.run(masks);
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps.back().rc, FAIL);
		ASSERT_EQ(g_reported.size(), 1u);
		EXPECT_EQ(g_reported[0].msgno, (unsigned) TDSEBTOK);
		EXPECT_EQ(g_reported[0].text, c.text);
		EXPECT_LT(conn.tds()->s, 0);
	}
}

// A value whose bytes stop coming before its end fails its row, and what the row keeps of it
// never claims more bytes than the column's slot holds: a program looking at the failed row
// must not be sent past the slot.
TEST(UnreadableValues, ValueCutShortClaimsNoMoreThanItsSlot)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		Bytes reply;
	};
	const Case cases[] = {
		// COLMETADATA: varbinary(4) "b"; ROW: a length of 200, of which 2 bytes come
		{"7.1 varbinary", 0x701, true, cat({hex("81 0100 0000 0100 25 04 01 6200"), hex("d1 c8 4142")})},
		// COLMETADATA: varbinary(4) "b" with a 2-byte length; ROW: a length of 200, 2 bytes come
		{"7.1 long-form varbinary", 0x701, true, cat({hex("81 0100 0000 0100 a5 0400 01 6200"), hex("d1 c800 4142")})},
		// COLNAME "b", COLFMT varbinary(4); ROW: a length of 200, 2 bytes come
		{"4.2 varbinary", 0x402, false, cat({hex("a0 0002 01 62 a1 0006 00000000 25 04"), hex("d1 c8 4142")})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, c.le);
		conn.reply(c.reply);
		conn.pending();
		const unsigned masks[] = {kRowMask};
		std::vector<Step> steps = conn.run(masks);
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps.back().rc, FAIL);
		ASSERT_NE(conn.tds()->res_info, nullptr);
		const TDSCOLUMN *col = conn.tds()->res_info->columns[0];
		EXPECT_EQ(col->column_size, 4);
		EXPECT_LE(col->column_cur_size, col->column_size);
	}
}

// A variant's value is read the way its base type says, and an empty character value
// converts to empty text without touching a buffer it does not have.
TEST(Variants, EmptyCharacterValueConvertsToEmptyText)
{
	Conn conn(0x701, true);
	conn.reply(cat({
		// COLMETADATA: one sql_variant column of 8016 bytes named "v"
		hex("81 0100 0000 0100 62 501f0000 01 7600"),
		// ROW: total 9, base type varchar, 7 property bytes (collation, size 10), no value
		hex("d1 09000000 a7 07 0904d00034 0a00"),
		// ROW: total 11, varchar "ab"
		hex("d1 0b000000 a7 07 0904d00034 0a00 6162"),
		hex("fd 1000 c100 02000000")}));
	conn.pending();
	std::vector<std::string> texts;
	for (int call = 0; call < 8; ++call) {
		TDS_INT kind = 0;
		int flags = 0;
		int rc = tds_process_tokens(conn.tds(), &kind, &flags, kRowMask);
		if (rc != S)
			break;
		if (kind != TDS_RESULT_ROW)
			continue;
		const TDSCOLUMN *col = conn.tds()->res_info->columns[0];
		CONV_RESULT cr;
		TDS_INT len = tds_convert(conn.tds()->tds_ctx, SYBVARIANT, reinterpret_cast<const TDS_CHAR *>(col->column_data),
					  static_cast<TDS_UINT>(col->column_cur_size), SYBVARCHAR, &cr);
		ASSERT_GE(len, 0);
		texts.emplace_back(cr.c, static_cast<size_t>(len));
		free(cr.c);
		char buf[8];
		cr.cc.c = buf;
		cr.cc.len = sizeof(buf);
		EXPECT_EQ(tds_convert(conn.tds()->tds_ctx, SYBVARIANT, reinterpret_cast<const TDS_CHAR *>(col->column_data),
				      static_cast<TDS_UINT>(col->column_cur_size), TDS_CONV_TO_CHAR_BUFFER, &cr),
			  len);
	}
	EXPECT_EQ(texts, (std::vector<std::string>{"", "ab"}));
}

// An authentication token's length is 16 bits without sign: 32 KB and more are a length.
TEST(AuthToken, LengthsFrom32KiBAreRead)
{
	for (unsigned size : {0x7fffu, 0x8000u, 0xfff0u}) {
		SCOPED_TRACE(size);
		Conn conn(0x701, true);
		static size_t seen_len;
		seen_len = 0;
		TDSAUTHENTICATION auth {};
		auth.free = [](TDSSOCKET *, TDSAUTHENTICATION *) { return 0; };
		auth.handle_next = [](TDSSOCKET *tds, TDSAUTHENTICATION *, size_t len) {
			seen_len = len;
			return tds_get_n(tds, nullptr, static_cast<int>(len)) ? TDS_SUCCEED : TDS_FAIL;
		};
		conn.tds()->authentication = &auth;
		Writer w {true, {}};
		w.byte(TDS_AUTH_TOKEN).u16(size).raw(Bytes(size, 0x4e)).raw(hex("fd 0000 0000 00000000"));
		const size_t cuts[] = {30000};
		conn.reply(w.out, cuts);
		conn.pending();
		const unsigned masks[] = {0};
		std::vector<Step> steps = conn.run(masks);
		conn.tds()->authentication = nullptr;
		EXPECT_EQ(seen_len, size);
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps.back().rc, TDS_NO_MORE_RESULTS);
	}
}

// Memory follows the bytes that arrive, not the sizes a server announces.
TEST(ClaimedSizes, RowOfManyWideColumnsTakesNoMemoryUntilValuesCome)
{
	Conn conn(0x701, true);
	Writer w {true, {}};
	w.byte(TDS7_RESULT_TOKEN).u16(4096);
	for (int i = 0; i < 4096; ++i)
		w.u16(0).u16(1).byte(XSYBNVARCHAR).u16(8000).raw(hex("0904d00034")).byte(0);
	conn.reply(w.out);
	conn.pending();
	const long before = resident_bytes();
	const unsigned masks[] = {TDS_RETURN_AFTER_ROWFMT};
	std::vector<Step> steps = conn.run(masks, 1);
	const long grown = resident_bytes() - before;
	ASSERT_EQ(steps.size(), 1u);
	EXPECT_EQ(steps[0].rc, S);
	ASSERT_NE(conn.tds()->res_info, nullptr);
	EXPECT_GE(conn.tds()->res_info->row_size, 4096 * 8000);
	EXPECT_LT(grown, 32L << 20) << "resident memory grew by " << grown;
}

TEST(ClaimedSizes, LongValueThatNeverArrivesTakesOnlyWhatCame)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		Bytes meta;
		Bytes value_head;	// up to the 4-byte length, which the test adds
	};
	const Bytes ptr = hex("10 00112233445566778899aabbccddeeff 0001020304050607");
	const Case cases[] = {
		// image column, no table name; text pointer and timestamp
		{"7.0 image", 0x700, hex("81 0100 0000 0100 22 ffffff7f 0000 01 6900"), ptr},
		// text column with a collation (converted to the client's characters)
		{"7.1 text", 0x701, hex("81 0100 0000 0100 23 ffffff7f 0904d00034 0000 01 7400"), ptr},
		// ntext column (UCS-2 converted to UTF-8)
		{"7.1 ntext", 0x701, hex("81 0100 0000 0100 63 ffffff7f 0904d00034 0000 01 6e00"), ptr},
		// nvarchar(max) as a PLP value: unknown total, then one chunk that claims 2 GB
		{"7.2 nvarchar(max)", 0x702, hex("81 0100 00000000 0100 e7 ffff 0904d00034 01 6e00"),
		 hex("feffffffffffffff")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, true);
		Writer w {true, {}};
		w.raw(c.meta).byte(TDS_ROW_TOKEN).raw(c.value_head).u32(0x7ffffff0u).raw(Bytes(1000, 0x41));
		conn.reply(w.out);
		conn.pending();
		const unsigned masks[] = {kRowMask};
		std::vector<Step> steps = conn.run(masks);
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps.back().rc, FAIL);
		ASSERT_NE(conn.tds()->res_info, nullptr);
		const auto *blob = reinterpret_cast<const TDSBLOB *>(conn.tds()->res_info->columns[0]->column_data);
		ASSERT_NE(blob, nullptr);
		EXPECT_LT(malloc_usable_size(blob->textvalue), size_t(1) << 20);
	}
}

// A long value read in steps comes out whole, converted, and with a character that crosses
// the boundary of a step intact.
TEST(ClaimedSizes, LongValuesReadInStepsComeOutWhole)
{
	std::string text;
	for (int i = 0; text.size() < 200000; ++i)
		text += "line " + std::to_string(i) + " \xc3\xa9\n";
	// the same text in UCS-2: ASCII and U+00E9
	Bytes wide;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '\xc3') {
			wide.push_back(0xe9);
			wide.push_back(0);
			++i;
			continue;
		}
		wide.push_back(static_cast<unsigned char>(text[i]));
		wide.push_back(0);
	}
	const Bytes ptr = hex("10 00112233445566778899aabbccddeeff 0001020304050607");
	Conn conn(0x701, true);
	Writer w {true, {}};
	// ntext column "n", then one row with the whole value
	w.raw(hex("81 0100 0000 0100 63 ffffff7f 0904d00034 0000 01 6e00")).byte(TDS_ROW_TOKEN).raw(ptr);
	w.u32(static_cast<uint32_t>(wide.size())).raw(wide).raw(hex("fd 1000 c100 01000000"));
	// packets of 4001 bytes, so that characters also cross packet boundaries; sent while read
	std::vector<size_t> cuts;
	for (size_t at = 4001; at < w.out.size(); at += 4001)
		cuts.push_back(at);
	std::thread feeder([&] { conn.reply(w.out, cuts); });
	conn.pending();
	const unsigned masks[] = {kRowMask};
	std::vector<Step> steps = conn.run(masks, 2);
	feeder.join();
	ASSERT_EQ(steps.size(), 2u);
	EXPECT_EQ(steps[1].rc, S);
	EXPECT_EQ(steps[1].kind, TDS_RESULT_ROW);
	EXPECT_TRUE(value_text(conn.tds(), conn.tds()->res_info->columns[0]) == text);
}

// A value cut short by its column's room leaves no converted character behind for the next.
TEST(CharacterConversion, ValueCutShortLeavesNothingForTheNext)
{
	tds_iconv_force_path = TDS_ICONV_FORCE_VIA_UTF8;
	Conn conn(0x701, true);
	tds_iconv_force_path = 0;
	conn.reply(cat({
		// COLMETADATA: nvarchar(1) "n", room for 4 bytes of UTF-8
		hex("81 0100 0000 0100 e7 0200 0904d00034 01 6e00"),
		// ROW: "aéé", longer than the column takes
		hex("d1 0600 6100 e900 e900"),
		// ROW: "abc"
		hex("d1 0600 6100 6200 6300"),
		hex("fd 1000 c100 02000000")}));
	conn.pending();
	std::vector<std::string> rows;
	for (int call = 0; call < 8; ++call) {
		TDS_INT kind = 0;
		int flags = 0;
		int rc = tds_process_tokens(conn.tds(), &kind, &flags, kRowMask);
		if (rc == TDS_NO_MORE_RESULTS)
			break;
		if (rc == S && kind == TDS_RESULT_ROW)
			rows.push_back(value_text(conn.tds(), conn.tds()->res_info->columns[0]));
	}
	ASSERT_FALSE(rows.empty());
	EXPECT_EQ(rows.back(), "abc");
}
