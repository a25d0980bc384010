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
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tokens;
using wire::cat;

namespace {

constexpr int S = TDS_SUCCEED, FAIL = TDS_FAIL;
constexpr unsigned kRowMask = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE;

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

// Reads the reply under the mask until a call fails, as it must.
void read_to_failure(Conn &conn, const Bytes &reply, std::span<const size_t> cut = {}, unsigned mask = kRowMask)
{
	conn.reply(reply, cut);
	conn.pending();
	const unsigned masks[] = {mask};
	const std::vector<Step> steps = conn.run(masks);
	EXPECT_FALSE(steps.empty() || steps.back().rc != FAIL);
}

// Reads a reply the client must refuse: the last call fails, one error is reported and the
// connection is closed, since where the next token starts is no longer known. Returns what
// was reported, or nothing when that was not exactly one error.
const Reported *refused(Conn &conn, const Bytes &reply, std::span<const size_t> cut, unsigned mask)
{
	record_texts(conn);
	read_to_failure(conn, reply, cut, mask);
	EXPECT_LT(conn.tds()->s, 0);
	EXPECT_EQ(conn.tds()->state, TDS_DEAD);
	EXPECT_EQ(g_reported.size(), 1u);
	if (g_reported.size() != 1)
		return nullptr;
	EXPECT_EQ(g_reported[0].msgno, (unsigned) TDSEBTOK);
	return &g_reported[0];
}

std::string value_text(TDSSOCKET *, const TDSCOLUMN *c)
{
	if (c->column_cur_size < 0)
		return "NULL";
	const char *p = c->column_varint_size > 2 ? reinterpret_cast<const TDSBLOB *>(c->column_data)->textvalue
						  : reinterpret_cast<const char *>(c->column_data);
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
		// A fixed type whose size travels on the wire, declared at another size: its slot would
		// be laid out at that size while its values are read and converted at the type's own.
		{"4.2 bigint of size 0", 0x402, false,
		 // COLNAME "c", then COLFMT: user type 0, type 127 (bigint), size 0
		 hex("a0 0002 01 63  a1 0006 00000000 7f 00  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (c): server type 127 (bigint) of size 0 is not readable on TDS 4.2; closing the connection"},
		{"4.2 bit-null of size 0", 0x402, false,
		 // COLNAME "b", then COLFMT: user type 0, type 104 (bit-null), size 0
		 hex("a0 0002 01 62  a1 0006 00000000 68 00  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (b): server type 104 (bit-null) of size 0 is not readable on TDS 4.2; closing the connection"},
		{"5.0 bigint of size 1", 0x500, false,
		 // RESULT of one column "c": status 0, user type 0, type 127, size 1, no locale
		 hex("ee 000c 0001 01 63 00 00000000 7f 01 00  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (c): server type 127 (bigint) of size 1 is not readable on TDS 5.0; closing the connection"},
		{"5.0 bit-null of size 0", 0x500, false,
		 // RESULT of one column "b": status 0, user type 0, type 104, size 0, no locale
		 hex("ee 000c 0001 01 62 00 00000000 68 00 00  fd 0000 0000 00000000"),
		 "Cannot read result column 1 (b): server type 104 (bit-null) of size 0 is not readable on TDS 5.0; closing the connection"},
		{"7.0 bit-null of size 0", 0x700, true,
		 // COLMETADATA of one bit-null column of size 0, name "b"
		 hex("81 0100 0000 0100 68 00 01 6200  fd 0000 0000 00000000"),
		 "Cannot read result column 1: server type 104 (bit-null) of size 0 is not readable on TDS 7.0; closing the connection"},
		{"7.1 bigint 0xBF of size 7", 0x701, true,
		 // COLMETADATA of one column of type 191 (bigint with a size) of size 7, name "c"
		 hex("81 0100 0000 0100 bf 07 01 6300  fd 0000 0000 00000000"),
		 "Cannot read result column 1: server type 191 of size 7 is not readable on TDS 7.1; closing the connection"},
		{"7.1 uniqueidentifier of size 15", 0x701, true,
		 // COLMETADATA of one uniqueidentifier column of size 15, name "u"
		 hex("81 0100 0000 0100 24 0f 01 7500  fd 0000 0000 00000000"),
		 "Cannot read result column 1: server type 36 (uniqueidentifier) of size 15 is not readable on TDS 7.1; closing the connection"},
	};
	for (const Case &c : cases) {
		for (const auto &cut : every_cut(c.reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			Conn conn(c.version, c.le);
			const Reported *r = refused(conn, c.reply, cut, kRowMask);
			if (!r)
				continue;
			EXPECT_EQ(r->text, c.text);
			// the next request does not wait behind the unread reply
			g_reported.clear();
			EXPECT_NE(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
			for (const Reported &r : g_reported)
				EXPECT_NE(r.msgno, (unsigned) TDSERPND);
		}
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
		const Reported *r = refused(conn, c.reply, {}, kRowMask);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->text, c.text);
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
		read_to_failure(conn, c.reply);
		ASSERT_NE(conn.tds()->res_info, nullptr);
		const TDSCOLUMN *col = conn.tds()->res_info->columns[0];
		EXPECT_EQ(col->column_size, 4);
		EXPECT_LE(col->column_cur_size, col->column_size);
	}
}

// Each row of a canned reply reads back as its own text: a variant's value the way its base
// type says (an empty character value as empty text, without touching a buffer it does not
// have); a value longer than its column's room is not read as a row, and leaves no converted
// character behind for the next.
TEST(RowTexts, EachRowReadsBackAsItsOwnText)
{
	// A variant converted to text, once into new storage and once into a small buffer of the
	// caller's: both give the same length.
	auto variant_text = [](TDSSOCKET *tds, const TDSCOLUMN *col) {
		const auto *data = reinterpret_cast<const TDS_CHAR *>(col->column_data);
		const auto size = static_cast<TDS_UINT>(col->column_cur_size);
		CONV_RESULT cr;
		TDS_INT len = tds_convert(tds->tds_ctx, SYBVARIANT, data, size, SYBVARCHAR, &cr);
		if (len < 0)
			return std::string("conversion failed");
		std::string text(cr.c, static_cast<size_t>(len));
		free(cr.c);
		char buf[8];
		cr.cc.c = buf;
		cr.cc.len = sizeof(buf);
		EXPECT_EQ(tds_convert(tds->tds_ctx, SYBVARIANT, data, size, TDS_CONV_TO_CHAR_BUFFER, &cr), len);
		return text;
	};
	const struct {
		const char *name;
		int force_path;
		Bytes reply;
		std::function<std::string(TDSSOCKET *, const TDSCOLUMN *)> text;
		std::vector<std::string> want;
	} cases[] = {
		{"a variant's empty character value", 0,
		 cat({
			 // COLMETADATA: one sql_variant column of 8016 bytes named "v"
			 hex("81 0100 0000 0100 62 501f0000 01 7600"),
			 // ROW: total 9, base type varchar, 7 property bytes (collation, size 10), no value
			 hex("d1 09000000 a7 07 0904d00034 0a00"),
			 // ROW: total 11, varchar "ab"
			 hex("d1 0b000000 a7 07 0904d00034 0a00 6162"),
			 hex("fd 1000 c100 02000000"),
		 }),
		 variant_text, {"", "ab"}},
		{"a value cut short by its column's room", TDS_ICONV_FORCE_VIA_UTF8,
		 cat({
			 // COLMETADATA: nvarchar(1) "n", room for 4 bytes of UTF-8
			 hex("81 0100 0000 0100 e7 0200 0904d00034 01 6e00"),
			 // ROW: "a" and two e-acute, longer than the column takes
			 hex("d1 0600 6100 e900 e900"),
			 // ROW: "abc"
			 hex("d1 0600 6100 6200 6300"),
			 hex("fd 1000 c100 02000000"),
		 }),
		 value_text, {"abc"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tds_iconv_force_path = c.force_path;
		Conn conn(0x701, true);
		tds_iconv_force_path = 0;
		conn.reply(c.reply);
		conn.pending();
		std::vector<std::string> texts;
		for (int call = 0; call < 8; ++call) {
			TDS_INT kind = 0;
			int flags = 0;
			int rc = tds_process_tokens(conn.tds(), &kind, &flags, kRowMask);
			if (rc == TDS_NO_MORE_RESULTS)
				break;
			if (rc == S && kind == TDS_RESULT_ROW)
				texts.push_back(c.text(conn.tds(), conn.tds()->res_info->columns[0]));
		}
		EXPECT_EQ(texts, c.want);
	}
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

// What the authentication module leaves of its token is skipped, and it cannot read past it.
TEST(AuthToken, ReadWithinItsLength)
{
	struct Case {
		const char *name;
		size_t read;	// bytes the module reads of a 10-byte token
		int rc;
	};
	const Case cases[] = {{"module reads less", 4, TDS_NO_MORE_RESULTS}, {"module reads more", 12, FAIL}};
	const Bytes reply = hex("ed 0a00 4e544c4d535350000200  fd 0000 0000 00000000");
	for (const Case &c : cases) {
		for (const auto &cut : every_cut(reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			Conn conn(0x701, true);
			record_texts(conn);
			static size_t to_read;
			to_read = c.read;
			TDSAUTHENTICATION auth {};
			auth.free = [](TDSSOCKET *, TDSAUTHENTICATION *) { return 0; };
			auth.handle_next = [](TDSSOCKET *tds, TDSAUTHENTICATION *, size_t) {
				return tds_get_n(tds, nullptr, static_cast<int>(to_read)) ? TDS_SUCCEED : TDS_FAIL;
			};
			conn.tds()->authentication = &auth;
			conn.reply(reply, cut);
			conn.pending();
			const unsigned masks[] = {0};
			std::vector<Step> steps = conn.run(masks);
			conn.tds()->authentication = nullptr;
			ASSERT_FALSE(steps.empty());
			EXPECT_EQ(steps.back().rc, c.rc);
			if (c.rc == FAIL) {
				EXPECT_EQ(g_reported.size(), 1u);
				for (const Reported &r : g_reported)
					EXPECT_EQ(r.text, "Cannot read the AUTH token: a field runs past its length of 10 bytes; closing the connection");
				EXPECT_LT(conn.tds()->s, 0);
			} else {
				EXPECT_TRUE(g_reported.empty());
			}
		}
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
		read_to_failure(conn, w.out);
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


namespace {

const Tok f42{0x402, false}, f50{0x500, false}, f70{0x700, true}, f71{0x701, true}, f72{0x702, true};

// A field of a value, in the connection's byte order.
struct Part {
	int width;
	uint64_t v;
};

Bytes row_of(const Tok &f, const std::vector<Part> &parts)
{
	Writer o = f.w();
	unsigned len = 0;
	for (const Part &p : parts)
		len += static_cast<unsigned>(p.width);
	o.byte(TDS_ROW_TOKEN).byte(len);
	for (const Part &p : parts) {
		switch (p.width) {
		case 1: o.byte(static_cast<unsigned>(p.v)); break;
		case 2: o.u16(static_cast<unsigned>(p.v)); break;
		case 4: o.u32(static_cast<uint32_t>(p.v)); break;
		default: o.u64(p.v); break;
		}
	}
	return o.out;
}

uint64_t bits_of(double d)
{
	uint64_t u;
	memcpy(&u, &d, 8);
	return u;
}

uint32_t bits_of(float r)
{
	uint32_t u;
	memcpy(&u, &r, 4);
	return u;
}

// A column's value as the programs print it: converted by the type its description gives.
std::string printed(TDSSOCKET *tds, const TDSCOLUMN *col)
{
	CONV_RESULT cr;
	TDS_INT len = tds_convert(tds->tds_ctx, tds_get_conversion_type(col->column_type, col->column_size),
				  reinterpret_cast<const TDS_CHAR *>(col->column_data),
				  static_cast<TDS_UINT>(col->column_cur_size), SYBVARCHAR, &cr);
	if (len < 0)
		return "error " + std::to_string(len);
	std::string s(cr.c, static_cast<size_t>(len));
	free(cr.c);
	return s;
}

std::string datetime_text(TDS_INT days, TDS_INT ticks)
{
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDS_DATETIME dt{days, ticks};
	CONV_RESULT cr;
	TDS_INT len = tds_convert(ctx, SYBDATETIME, reinterpret_cast<const TDS_CHAR *>(&dt), 8, SYBVARCHAR, &cr);
	std::string s = len < 0 ? "" : std::string(cr.c, static_cast<size_t>(len));
	if (len >= 0)
		free(cr.c);
	tds_free_context(ctx);
	return s;
}

} // namespace

// A nullable fixed type's value that arrives shorter than its column's size is a value of the
// type of that length (a 4-byte int in a bigint column): it prints as that value, not as the
// value completed by what the row before left in the slot.
TEST(ShortValues, NullableFixedTypesGoByTheLengthThatArrived)
{
	struct Value {
		std::vector<Part> parts;
		std::string text;
	};
	struct Case {
		const char *name;
		unsigned type, size;
		std::vector<Value> rows;
	};
	const Case cases[] = {
		{"bigint", SYBINTN, 8,
		 {{{{8, 0x1111111111111111ull}}, "1229782938247303441"},
		  {{{1, 5}}, "5"},
		  {{{2, 0xfffe}}, "-2"},
		  {{{4, 70000}}, "70000"},
		  {{{4, 0xfffffff9u}}, "-7"}}},
		{"int", SYBINTN, 4, {{{{4, 0x11111111}}, "286331153"}, {{{1, 200}}, "200"}, {{{2, 0x8000}}, "-32768"}}},
		{"smallint", SYBINTN, 2, {{{{2, 0x1111}}, "4369"}, {{{1, 9}}, "9"}}},
		{"float", SYBFLTN, 8, {{{{8, bits_of(1.25)}}, "1.25"}, {{{4, bits_of(2.5f)}}, "2.5"}}},
		{"money", SYBMONEYN, 8, {{{{4, 0x11111111}, {4, 0x11111111}}, "122978293824730.34"}, {{{4, 125000}}, "12.50"}}},
		{"datetime", SYBDATETIMN, 8,
		 {{{{4, 40000}, {4, 12345}}, datetime_text(40000, 12345)},
		  {{{2, 40001}, {2, 600}}, datetime_text(40001, 600 * 60 * 300)}}},
	};
	for (const Tok &f : {f42, f50, f70, f71, f72}) {
		for (const Case &c : cases) {
			Bytes reply = f.one_column(c.type, c.size);
			std::vector<std::string> want;
			for (const Value &v : c.rows) {
				Bytes row = row_of(f, v.parts);
				reply.insert(reply.end(), row.begin(), row.end());
				want.push_back(v.text);
			}
			Bytes end = f.done(0);
			reply.insert(reply.end(), end.begin(), end.end());
			for (const auto &cut : every_cut(reply.size())) {
				SCOPED_TRACE(f.name() + " " + c.name + ", " + cut_text(cut));
				Conn conn(f.version, f.le);
				conn.reply(reply, cut);
				conn.pending();
				std::vector<std::string> got;
				const unsigned masks[] = {kRowMask};
				const std::vector<Step> steps = conn.run(masks, 16, [&](size_t, const Step &st) {
					if (st.rc == S && st.kind == TDS_RESULT_ROW) {
						const TDSCOLUMN *col = conn.tds()->res_info->columns[0];
						EXPECT_EQ(col->column_cur_size, col->column_size);
						got.push_back(printed(conn.tds(), col));
					}
				});
				EXPECT_EQ(steps.back().rc, TDS_NO_MORE_RESULTS);
				EXPECT_EQ(got, want);
			}
		}
	}
}

// A length that is no size of the nullable type cannot be read as a value of it.
TEST(ShortValues, LengthsNoSizeOfTheTypeHasAreRefused)
{
	struct Case {
		const char *name;
		unsigned type, size;
		std::vector<Part> parts;
		const char *text;
	};
	const Case cases[] = {
		{"int of 3 bytes", SYBINTN, 4, {{2, 1}, {1, 1}},
		 "Cannot read a value of column \"c\", server type 38 (integer-null): length 3; closing the connection"},
		{"bigint of 6 bytes", SYBINTN, 8, {{4, 1}, {2, 1}},
		 "Cannot read a value of column \"c\", server type 38 (integer-null): length 6; closing the connection"},
		{"float of 2 bytes", SYBFLTN, 8, {{2, 1}},
		 "Cannot read a value of column \"c\", server type 109 (float-null): length 2; closing the connection"},
		{"money of 1 byte", SYBMONEYN, 8, {{1, 1}},
		 "Cannot read a value of column \"c\", server type 110 (money-null): length 1; closing the connection"},
		{"datetime of 6 bytes", SYBDATETIMN, 8, {{4, 1}, {2, 1}},
		 "Cannot read a value of column \"c\", server type 111 (datetime-null): length 6; closing the connection"},
	};
	for (const Tok &f : {f42, f50, f70, f71, f72}) {
		for (const Case &c : cases) {
			Bytes reply = f.one_column(c.type, c.size);
			Bytes row = row_of(f, c.parts), end = f.done(0);
			reply.insert(reply.end(), row.begin(), row.end());
			reply.insert(reply.end(), end.begin(), end.end());
			for (const auto &cut : every_cut(reply.size())) {
				SCOPED_TRACE(f.name() + " " + c.name + ", " + cut_text(cut));
				Conn conn(f.version, f.le);
				const Reported *r = refused(conn, reply, cut, kRowMask);
				if (!r)
					continue;
				EXPECT_EQ(r->text, c.text);
			}
		}
	}
}

namespace {

// A token of a 2-byte (or 4-byte) length whose length disagrees with its body: `extra` bytes
// more inside the length than its fields take, or, when negative, a length that many bytes
// shorter than its fields.
Bytes mislabelled(const Tok &f, unsigned marker, Bytes body, int extra, bool long_length = false)
{
	size_t len = body.size();
	if (extra > 0) {
		body.insert(body.end(), static_cast<size_t>(extra), 0xee);
		len = body.size();
	} else {
		len -= static_cast<size_t>(-extra);
	}
	Writer o = f.w();
	o.byte(marker);
	if (long_length)
		o.u32(static_cast<uint32_t>(len));
	else
		o.u16(static_cast<unsigned>(len));
	return o.raw(body).out;
}

Bytes tabname_body(const Tok &f, unsigned count, std::string_view name)
{
	Writer b = f.w();
	if (f.version >= 0x701)
		b.byte(1);
	b.u16(count);
	f.str(b, name);
	return b.out;
}

// Compute format 1, named "sum": the sum of column 1, an int, no by columns.
Bytes compute_names_body(const Tok &f)
{
	Writer b = f.w();
	b.u16(1).byte(3).text("sum");
	return b.out;
}

Bytes compute_result_body(const Tok &f)
{
	Writer b = f.w();
	b.u16(1).byte(1).byte(0x4d).byte(1).u32(0).byte(SYBINT4);
	if (f.version != 0x402)
		b.byte(0); // no locale
	b.byte(0);	   // no by columns
	return b.out;
}

struct LengthCase {
	const char *name;
	std::vector<Tok> forms;
	std::function<Bytes(const Tok &)> reply;	// what comes before the final DONE
	std::function<void(TDSSOCKET *, const Calls &)> check = nullptr;
};

std::vector<LengthCase> all_forms(const char *name, std::function<Bytes(const Tok &)> reply,
				  std::function<void(TDSSOCKET *, const Calls &)> check = nullptr)
{
	return {{name, {f42, f50, f70, f71, f72}, std::move(reply), std::move(check)}};
}

} // namespace

// A token with bytes past its last field inside its declared length is read whole: the rest
// is skipped and the next token is read where it starts.
TEST(TokenLengths, BytesPastTheLastFieldAreSkipped)
{
	auto message_seen = [](TDSSOCKET *, const Calls &calls) {
		ASSERT_EQ(calls.messages.size(), 1u);
		EXPECT_EQ(calls.messages[0].text, "hello");
		EXPECT_EQ(calls.messages[0].server, "SRV");
	};
	std::vector<LengthCase> cases;
	for (auto &c : all_forms("INFO", [](const Tok &f) { return mislabelled(f, TDS_INFO_TOKEN, f.msg_body(TDS_INFO_TOKEN, 5701, 10, "hello"), 3); }, message_seen))
		cases.push_back(c);
	for (auto &c : all_forms("ERROR", [](const Tok &f) { return mislabelled(f, TDS_ERROR_TOKEN, f.msg_body(TDS_ERROR_TOKEN, 5701, 10, "hello"), 1); }, message_seen))
		cases.push_back(c);
	for (auto &c : all_forms("ENVCHANGE database",
				 [](const Tok &f) { return mislabelled(f, TDS_ENVCHANGE_TOKEN, f.env_body(TDS_ENVCHG_DATABASE, "db", ""), 3); },
				 [](TDSSOCKET *tds, const Calls &) { EXPECT_STREQ(tds->env.database, "db"); }))
		cases.push_back(c);
	cases.push_back({"EED", {f50}, [](const Tok &f) { return mislabelled(f, TDS_EED_TOKEN, f.msg_body(TDS_EED_TOKEN, 5701, 10, "hello"), 2); }, message_seen});
	cases.push_back({"ENVCHANGE collation", {f71, f72},
			 [](const Tok &f) { return mislabelled(f, TDS_ENVCHANGE_TOKEN, hex("07 05 0904d00034 00"), 2); },
			 [](TDSSOCKET *tds, const Calls &) {
				 EXPECT_EQ(Bytes(tds->collation, tds->collation + 5), hex("0904d00034"));
			 }});
	cases.push_back({"OPTIONCMD", {f50},
			 // the answer to an option query: option 1, a 1-byte argument 7
			 [](const Tok &f) { return mislabelled(f, TDS_OPTIONCMD_TOKEN, hex("04 01 01 07"), 2); },
			 [](TDSSOCKET *tds, const Calls &) { EXPECT_EQ(tds->option_value, 7); }});
	auto int_column = [](TDSSOCKET *tds, const Calls &) {
		ASSERT_NE(tds->res_info, nullptr);
		ASSERT_EQ(tds->res_info->num_cols, 1);
		EXPECT_EQ(tds->res_info->columns[0]->column_type, SYBINT4);
	};
	cases.push_back({"RESULT", {f50},
			 // one column "c": status 0, user type 0, int, no locale
			 [](const Tok &f) { return mislabelled(f, TDS_RESULT_TOKEN, hex("0001 01 63 00 00000000 38 00"), 2); },
			 int_column});
	cases.push_back({"ROWFMT2", {f50},
			 // one column labelled "c", no catalog, schema, table or name, status 0, user type 0, int, no locale
			 [](const Tok &f) {
				 return mislabelled(f, TDS_ROWFMT2_TOKEN, hex("0001 01 63 00 00 00 00 00000000 00000000 38 00"), 3, true);
			 },
			 int_column});
	cases.push_back({"TDS5_PARAMFMT", {f50},
			 // one parameter "@p": status 0, user type 0, int, no locale
			 [](const Tok &f) { return mislabelled(f, TDS5_PARAMFMT_TOKEN, hex("0001 02 4070 00 00000000 38 00"), 2); },
			 [](TDSSOCKET *tds, const Calls &) {
				 ASSERT_NE(tds->param_info, nullptr);
				 EXPECT_EQ(tds->param_info->num_cols, 1);
			 }});
	cases.push_back({"PARAM", {f42, f50},
			 // output parameter "@p": status 1, user type 0, an int of 4 bytes, 42
			 [](const Tok &f) {
				 Writer b = f.w();
				 b.byte(2).text("@p").byte(1).u32(0).byte(SYBINTN).byte(4).byte(4).u32(42);
				 return mislabelled(f, TDS_PARAM_TOKEN, b.out, 2);
			 },
			 [](TDSSOCKET *tds, const Calls &) {
				 ASSERT_NE(tds->param_info, nullptr);
				 ASSERT_EQ(tds->param_info->num_cols, 1);
				 TDS_INT v;
				 memcpy(&v, tds->param_info->columns[0]->column_data, 4);
				 EXPECT_EQ(v, 42);
			 }});
	cases.push_back({"COMPUTE_RESULT", {f42, f50},
			 [](const Tok &f) {
				 return cat({f.one_column(SYBINTN, 4), f.w().token16(TDS_COMPUTE_NAMES_TOKEN, compute_names_body(f)).out,
						 mislabelled(f, TDS_COMPUTE_RESULT_TOKEN, compute_result_body(f), 2)});
			 },
			 [](TDSSOCKET *tds, const Calls &) {
				 ASSERT_EQ(tds->num_comp_info, 1);
				 const TDSCOMPUTEINFO *info = tds->comp_info[0];
				 EXPECT_EQ(info->computeid, 1);
				 ASSERT_EQ(info->num_cols, 1);
				 EXPECT_EQ(info->columns[0]->column_type, SYBINT4);
				 EXPECT_EQ(std::string(info->columns[0]->column_name, info->columns[0]->column_namelen), "sum");
				 EXPECT_EQ(info->by_cols, 0);
			 }});
	for (const LengthCase &c : cases) {
		for (const Tok &f : c.forms) {
			Bytes reply = cat({c.reply(f), f.done(0)});
			for (const auto &cut : every_cut(reply.size())) {
				SCOPED_TRACE(f.name() + " " + c.name + ", " + cut_text(cut));
				Conn conn(f.version, f.le);
				conn.reply(reply, cut);
				conn.pending();
				const unsigned masks[] = {0};
				std::vector<Step> steps = conn.run(masks);
				EXPECT_EQ(steps, (std::vector<Step>{{TDS_NO_MORE_RESULTS, TDS_RESULT_DONE, 0}}));
				EXPECT_TRUE(conn.calls.errors.empty());
				if (c.check)
					c.check(conn.tds(), conn.calls);
			}
		}
	}
}

// A token whose fields would run past its declared length is refused, naming the token, and
// the connection closed: where the next token starts can no longer be known.
TEST(TokenLengths, FieldRunningPastTheLengthIsRefused)
{
	std::vector<LengthCase> cases;
	for (auto &c : all_forms("INFO", [](const Tok &f) { return mislabelled(f, TDS_INFO_TOKEN, f.msg_body(TDS_INFO_TOKEN, 5701, 10, "hello"), -2); }))
		cases.push_back(c);
	for (auto &c : all_forms("ERROR", [](const Tok &f) { return mislabelled(f, TDS_ERROR_TOKEN, f.msg_body(TDS_ERROR_TOKEN, 5701, 10, "hello"), -1); }))
		cases.push_back(c);
	for (auto &c : all_forms("ENVCHANGE", [](const Tok &f) { return mislabelled(f, TDS_ENVCHANGE_TOKEN, f.env_body(TDS_ENVCHG_DATABASE, "db", ""), -1); }))
		cases.push_back(c);
	// one complete entry, then the first byte of another
	for (auto &c : all_forms("COLINFO", [](const Tok &f) {
		     return cat({f.one_column(SYBINTN, 4), mislabelled(f, TDS_COLINFO_TOKEN, hex("01 01 00 01"), 0)});
	     }))
		cases.push_back(c);
	// a table name of 5 characters in a token that holds 2
	for (auto &c : all_forms("TABNAME", [](const Tok &f) {
		     return cat({f.one_column(SYBINTN, 4), mislabelled(f, TDS_TABNAME_TOKEN, tabname_body(f, 5, "ab"), 0)});
	     }))
		cases.push_back(c);
	cases.push_back({"EED", {f50}, [](const Tok &f) { return mislabelled(f, TDS_EED_TOKEN, f.msg_body(TDS_EED_TOKEN, 5701, 10, "hello"), -3); }});
	// a column name of 5 characters in a token that holds 2
	cases.push_back({"COLNAME", {f42}, [](const Tok &f) { return mislabelled(f, TDS_COLNAME_TOKEN, hex("05 61 62"), 0); }});
	// COLFMT of one column that ends before its type byte
	cases.push_back({"COLFMT", {f42}, [](const Tok &f) {
				 return cat({f.w().token16(TDS_COLNAME_TOKEN, hex("01 63")).out,
						 mislabelled(f, TDS_COLFMT_TOKEN, hex("00000000 38"), -1)});
			 }});
	// cursor id 0, then a cursor name of 10 bytes in a token that holds 3 of them
	cases.push_back({"TDS_CURINFO", {f50}, [](const Tok &f) { return mislabelled(f, TDS_CURINFO_TOKEN, hex("00000000 0a 616263"), 0); }});
	// an acknowledgement of a statement id of 10 characters in a token that holds 3
	cases.push_back({"TDS5_DYNAMIC", {f50}, [](const Tok &f) { return mislabelled(f, TDS5_DYNAMIC_TOKEN, hex("20 00 0a 616263"), 0); }});
	// an option answer whose 4-byte argument has 2 bytes inside the token (OPTIONCMD, which
	// has no trace name)
	cases.push_back({"0xA6", {f50}, [](const Tok &f) { return mislabelled(f, TDS_OPTIONCMD_TOKEN, hex("04 01 04 00000007"), -2); }});
	cases.push_back({"ROWFMT2", {f50}, [](const Tok &f) {
				 return mislabelled(f, TDS_ROWFMT2_TOKEN, hex("0001 01 63 00 00 00 00 00000000 00000000 38 00"), -2, true);
			 }});
	// a compute name of 5 characters in a token that holds 2
	cases.push_back({"COMPUTE_NAMES", {f42, f50}, [](const Tok &f) {
				 return cat({f.one_column(SYBINTN, 4), mislabelled(f, TDS_COMPUTE_NAMES_TOKEN, hex("0100 05 7375"), 0)});
			 }});
	// a compute format that ends before its by-column count
	cases.push_back({"COMPUTE_RESULT", {f42, f50}, [](const Tok &f) {
				 return cat({f.one_column(SYBINTN, 4), f.w().token16(TDS_COMPUTE_NAMES_TOKEN, compute_names_body(f)).out,
						 mislabelled(f, TDS_COMPUTE_RESULT_TOKEN, compute_result_body(f), -1)});
			 }});
	for (const LengthCase &c : cases) {
		for (const Tok &f : c.forms) {
			const Bytes head = c.reply(f);
			const Bytes reply = cat({head, f.done(0)});
			// the declared length of the last token of the head
			for (const auto &cut : every_cut(reply.size())) {
				SCOPED_TRACE(f.name() + " " + c.name + ", " + cut_text(cut));
				Conn conn(f.version, f.le);
				const Reported *r = refused(conn, reply, cut, 0);
				if (!r)
					continue;
				const std::string want = std::string("Cannot read the ") + c.name + " token: a field runs past its length of ";
				EXPECT_EQ(r->text.substr(0, want.size()), want) << r->text;
				EXPECT_TRUE(conn.calls.messages.empty());
			}
		}
	}
}
