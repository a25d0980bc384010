// Result descriptions, rows, output parameters and compute rows read from canned replies.
#include <gtest/gtest.h>

#include "token_harness.h"

#include <cstring>
#include <functional>
#include <string>

using namespace tokens;
using wire::cat;

namespace {

// A negative column_cur_size means NULL. With a length prefix wider than two bytes, column_data
// holds a TDSBLOB pointing to the bytes; otherwise the bytes lie in the row itself. The length
// comes from column_cur_size and not from a terminator, so a null textvalue fits only a size of 0.
std::string value(const TDSCOLUMN *c)
{
	if (c->column_cur_size < 0)
		return "NULL";
	const char *p = c->column_varint_size > 2 ? reinterpret_cast<const TDSBLOB *>(c->column_data)->textvalue
						  : reinterpret_cast<const char *>(c->column_data);
	return std::string(p ? p : "", static_cast<size_t>(c->column_cur_size));
}

// Copies four bytes in host order, which also avoids depending on the alignment of the row buffer.
// It does not look for NULL, so callers test column_cur_size instead where a NULL is expected.
TDS_INT int_value(const TDSCOLUMN *c)
{
	TDS_INT v;
	memcpy(&v, c->column_data, 4);
	return v;
}

// Reads a reply row by row; `check` sees the connection after each returned result.
struct Reader {
	TDS_USMALLINT version;
	bool le;
	Bytes reply;
	// Also called for the step that ends the loop, whatever its return code, so a check has to
	// pick its calls by number: 0 is the first returned result.
	std::function<void(TDSSOCKET *, int call, const Step &)> check;
	std::vector<Step> expect;
	unsigned mask = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE
			| TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_COMPUTE | TDS_RETURN_AFTER_COMPUTEFMT;

	void at_every_cut(const char *name, const std::function<void(Conn &)> &prepare = nullptr) const
	{
		for (const auto &cut : every_cut(reply.size())) {
			SCOPED_TRACE(std::string(name) + ", " + cut_text(cut));
			Conn conn(version, le);
			if (prepare)
				prepare(conn);
			conn.reply(reply, cut);
			conn.pending();
			const unsigned masks[] = {mask};
			std::vector<Step> steps = conn.run(masks, 64, [&](size_t call, const Step &st) {
				if (check)
					check(conn.tds(), static_cast<int>(call), st);
			});
			EXPECT_EQ(steps, expect);
		}
	}
};

constexpr int S = TDS_SUCCEED, NMR = TDS_NO_MORE_RESULTS, FAIL = TDS_FAIL;
constexpr TDS_INT ROWFMT = TDS_RESULT_ROWFMT, ROW = TDS_RESULT_ROW, DONE = TDS_RESULT_DONE,
		  DONEPROC = TDS_RESULT_DONEPROC, PARAM = TDS_RESULT_PARAM, STATUS = TDS_RESULT_STATUS,
		  COMPUTE = TDS_RESULT_COMPUTE, COMPUTEFMT = TDS_RESULT_COMPUTEFMT;

// DONE for TDS 7.1 and earlier, little-endian: status 0x10, a two-byte field of 0 and a four-byte
// row count of 2. TDS 7.2 sends an eight-byte count, so that test spells out its own.
const Bytes done71 = hex("fd 10 00 00 00 02 00 00 00");

} // namespace

// The numeric arrives as length 5, sign 01 and the little-endian bytes 39 30 00 00, that is 0x3039
// = 12345, or 123.45 at scale 2. In the second row a length of ff ff marks NULL for the types with
// a two-byte length and a length of 00 does so for the numeric.
TEST(Rows, Tds71FixedVariableUnicodeNumericAndBinaryWithNulls)
{
	Reader r{0x701, true,
		 cat({hex("81 05 00"
			  "00 00 00 00 38 01 69 00"                         // INT4 "i"
			  "00 00 01 00 a7 0a 00 09 04 d0 00 34 01 76 00"    // varchar(10) "v"
			  "00 00 01 00 e7 14 00 09 04 d0 00 34 01 6e 00"    // nvarchar(10) "n"
			  "00 00 01 00 6c 11 0a 02 01 64 00"                // numeric(10,2) "d"
			  "00 00 01 00 ad 04 00 01 62 00"),                 // binary(4) "b"
		      hex("d1 04 03 02 01  03 00 61 62 63  04 00 68 00 69 00  05 01 39 30 00 00  02 00 61 62"),
		      hex("d1 ff ff ff 7f  ff ff  ff ff  00  ff ff"), done71}),
		 nullptr,
		 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call == 0) {
			ASSERT_NE(tds->res_info, nullptr);
			ASSERT_EQ(tds->res_info->num_cols, 5);
			EXPECT_STREQ(tds->res_info->columns[2]->column_name, "n");
			EXPECT_EQ(tds->res_info->columns[2]->on_server.column_size, 20);
			// The server's 20 bytes are 10 UCS-2 characters, and the client column has room for 4
			// bytes of UTF-8 for each: 10 * 4 = 40.
			EXPECT_EQ(tds->res_info->columns[2]->column_size, 40); // UTF-8 client
			EXPECT_EQ(tds->res_info->columns[3]->column_prec, 10);
		}
		if (call != 1 && call != 2)
			return;
		TDSCOLUMN **c = tds->res_info->columns;
		if (call == 1) {
			EXPECT_EQ(int_value(c[0]), 0x01020304);
			EXPECT_EQ(value(c[1]), "abc");
			EXPECT_EQ(value(c[2]), "hi");
			auto *num = reinterpret_cast<TDS_NUMERIC *>(c[3]->column_data);
			EXPECT_EQ(c[3]->column_cur_size, (TDS_INT) sizeof(TDS_NUMERIC));
			// The sign is turned round on the way in: 01 on the wire means positive, and array[0]
			// holds 0 for it.
			EXPECT_EQ(num->array[0], 0); // positive
			// The number of bytes that precision 10 takes in the array, sign byte included. The
			// magnitude is stored big-endian, so the last two bytes are 0x30 and 0x39.
			int n = tds_numeric_bytes_per_prec[10];
			EXPECT_EQ(num->array[n - 2], 0x30);
			EXPECT_EQ(num->array[n - 1], 0x39);
			EXPECT_EQ(c[4]->column_cur_size, 2);
			// The value came as two bytes for a binary(4): column_cur_size keeps the 2, while the
			// buffer is filled up to four bytes with zeros.
			EXPECT_EQ(Bytes(c[4]->column_data, c[4]->column_data + 4), hex("61 62 00 00"));
		} else {
			EXPECT_EQ(int_value(c[0]), 0x7fffffff);
			// Starts at 1 because column 0 is a plain INT4, which has no length on the wire and so
			// no way to be NULL.
			for (int i = 1; i < 5; ++i)
				EXPECT_EQ(c[i]->column_cur_size, -1) << i;
		}
	};
	r.at_every_cut("7.1 row");
}

TEST(Rows, Tds50BigEndianIntegersCharPaddingAndNumerics)
{
	Reader r{0x500, false,
		 cat({hex("ee 00 21 00 03"
			  "01 69 00 00 00 00 00 38 00"        // "i" INT4
			  "01 63 20 00 00 00 00 2f 05 00"     // "c" CHAR(5), nullable
			  "01 64 20 00 00 00 00 6c 04 05 00 00"), // "d" numeric(5,0)
		      hex("d1 00 00 01 02 02 61 62 03 00 01 02"), hex("fd 00 10 00 00 00 00 00 01")}),
		 nullptr, {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call != 1)
			return;
		TDSCOLUMN **c = tds->res_info->columns;
		EXPECT_EQ(int_value(c[0]), 258);
		EXPECT_EQ(c[1]->column_cur_size, 2);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(c[1]->column_data), 5), "ab   ");
		EXPECT_TRUE(c[1]->column_nullable);
		auto *num = reinterpret_cast<TDS_NUMERIC *>(c[2]->column_data);
		EXPECT_EQ(num->precision, 5);
		EXPECT_EQ(Bytes(num->array, num->array + 3), hex("00 01 02"));
	};
	r.at_every_cut("5.0 row");
}

TEST(Rows, Tds72PlpInChunksAndVariantsOfSeveralBaseTypes)
{
	// The size ff ff makes the varchar a PLP value. Its total fe ff.. says the length is unknown,
	// so chunks of 3 and 2 bytes are joined until a chunk of length 0. A total of eight ff bytes
	// is NULL.
	Reader plp{0x702, true,
		   cat({hex("81 01 00 00 00 00 00 01 00 a7 ff ff 09 04 d0 00 34 01 78 00"),
			hex("d1 fe ff ff ff ff ff ff ff  03 00 00 00 61 62 63  02 00 00 00 64 65  00 00 00 00"),
			hex("d1 ff ff ff ff ff ff ff ff"),
			hex("fd 10 00 00 00 02 00 00 00 00 00 00 00")}),
		   nullptr, {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	plp.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call == 0) {
			// The eight-byte prefix is what makes value() follow the blob pointer instead of
			// reading the row.
			EXPECT_EQ(tds->res_info->columns[0]->column_varint_size, 8);
			EXPECT_EQ(tds->res_info->columns[0]->on_server.column_size, 0x3FFFFFFF);
		} else if (call == 1) {
			EXPECT_EQ(value(tds->res_info->columns[0]), "abcde");
		} else if (call == 2) {
			EXPECT_EQ(tds->res_info->columns[0]->column_cur_size, -1);
		}
	};
	plp.at_every_cut("plp");

	// one variant column: an int, a varchar, then an int again (which must not be converted)
	Reader var{0x701, true,
		   cat({hex("81 01 00 00 00 01 00 62 1f 00 00 00 01 76 00"),
			hex("d1 06 00 00 00 38 00 2a 00 00 00"),
			hex("d1 0c 00 00 00 a7 07 09 04 d0 00 34 10 00 78 79 7a"),
			hex("d1 06 00 00 00 38 00 ff 00 00 00"), done71}),
		   nullptr,
		   {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	// The total at the head of a variant counts type, property length, properties and data: 1 + 1
	// + 0 + 4 = 6 for the ints, and 1 + 1 + 7 + 3 = 12 for the varchar, whose seven property bytes
	// are a collation and a size.
	var.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call < 1 || call > 3)
			return;
		const TDSCOLUMN *c = tds->res_info->columns[0];
		auto *v = reinterpret_cast<const TDSVARIANT *>(c->column_data);
		if (call == 2) {
			EXPECT_EQ(std::string(v->data, static_cast<size_t>(v->data_len)), "xyz");
			return;
		}
		ASSERT_EQ(v->data_len, 4);
		EXPECT_EQ(v->type, SYBINT4);
		EXPECT_EQ(v->size, 4);
		TDS_INT i;
		memcpy(&i, v->data, 4);
		EXPECT_EQ(i, call == 1 ? 42 : 255);
		// Tested after the third row as well as the first, so a character conversion left over
		// from the varchar in between would show up here.
		EXPECT_EQ(c->char_conv, nullptr);
	};
	var.at_every_cut("variant");
}

// Each reply must end in FAIL at every cut, and the failing step still carries the kind of the
// token being read. Examples of the limits: PLP chunks of 2 and 0x7fffffff bytes add up to
// 2147483649, past a signed 32-bit size; the text length fe ff ff ff is -2; precision 4e is 78,
// one above the limit of 77; the compute result describes two columns after one name was sent.
TEST(Rows, MalformedRepliesFailCleanly)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		Bytes reply;
		std::vector<Step> expect;
	} cases[] = {
		{"PLP chunks past 32 bits", 0x702,
		 cat({hex("81 01 00 00 00 00 00 01 00 a5 ff ff 01 78 00"),
		      hex("d1 fe ff ff ff ff ff ff ff 02 00 00 00 61 62 ff ff ff 7f")}),
		 {{S, ROWFMT, -1}, {FAIL, ROW, -1}}},
		{"negative text length", 0x701,
		 cat({hex("81 01 00 00 00 01 00 22 00 10 00 00 00 00 01 78 00"),
		      hex("d1 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 01 02 03 04 05 06 07 fe ff ff ff")}),
		 {{S, ROWFMT, -1}, {FAIL, ROW, -1}}},
		{"numeric precision above 77", 0x701, hex("81 01 00 00 00 01 00 6c 11 4e 00 01 64 00"),
		 {{FAIL, ROWFMT, -1}}},
		{"negative 2-byte size before 7.2", 0x701, hex("81 01 00 00 00 01 00 a5 ff ff 01 78 00"),
		 {{FAIL, ROWFMT, -1}}},
		{"unknown type code", 0x701, hex("81 01 00 00 00 01 00 99 04 01 78 00"), {{FAIL, ROWFMT, -1}}},
		{"variant numeric precision above 77", 0x701,
		 cat({hex("81 01 00 00 00 01 00 62 1f 00 00 00 01 76 00"), hex("d1 07 00 00 00 6c 02 4e 00 01 00 00")}),
		 {{S, ROWFMT, -1}, {FAIL, ROW, -1}}},
		{"compute result wider than its names", 0x500,
		 cat({hex("a7 04 00 01 00 01 61"),
		      hex("a8 14 00 01 00 02 4d 01 00 00 00 00 38 00 4d 01 00 00 00 00 38 00 00")}),
		 {{FAIL, COMPUTEFMT, -1}}},
		{"compute row of an unknown id", 0x701, hex("d3 05 00 00 00 00 00"), {{FAIL, COMPUTE, -1}}},
	};
	for (const Case &c : cases) {
		Reader r{c.version, true, c.reply, nullptr, c.expect};
		r.at_every_cut(c.name);
	}
}

// The column is an INTN of 4 bytes but the first row sends 8. The first four are kept, giving 1,
// and the other four must still be read off: otherwise the 02 after them would be taken for the
// next token and the second row, 5, would be lost.
TEST(Rows, ValueLongerThanItsColumnIsDrainedAndTheStreamStaysInStep)
{
	Reader r{0x701, true,
		 cat({hex("81 01 00 00 00 01 00 26 04 01 78 00"), hex("d1 08 01 00 00 00 02 00 00 00"),
		      hex("d1 04 05 00 00 00"), done71}),
		 nullptr, {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call == 1 || call == 2) {
			EXPECT_EQ(tds->res_info->columns[0]->column_cur_size, 4);
			EXPECT_EQ(int_value(tds->res_info->columns[0]), call == 1 ? 1 : 5);
		}
	};
	r.at_every_cut("oversize INTN");
}

TEST(OutputParams, ProcedureReplyWithStatusAndParameters)
{
	// RETURNSTATUS 3, PARAM "@a" int 7, PARAM "b" int 8 (not an output), PARAM unnamed int 9, DONEPROC
	Reader r{0x701, true,
		 cat({hex("79 03 00 00 00"),
		      hex("ac 00 00 02 40 00 61 00 01 00 00 00 00 26 04 04 07 00 00 00"),
		      hex("ac 00 00 01 62 00 01 00 00 00 00 26 04 04 08 00 00 00"),
		      hex("ac 00 00 00 01 00 00 00 00 26 04 04 09 00 00 00"),
		      hex("fe 00 00 00 00 00 00 00 00")}),
		 nullptr, {{S, STATUS, -1}, {S, PARAM, -1}, {S, DONEPROC, 0}, {NMR, DONE, -1}}};
	// Three parameter tokens give a single PARAM step, because consecutive ones are gathered
	// before the call returns. All three carry the same status byte 01, so "b" differs from the
	// two kept ones by having a name without a leading @.
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call == 0) {
			EXPECT_EQ(tds->ret_status, 3);
			EXPECT_EQ(tds->has_status, 1);
		}
		if (call == 1) {
			ASSERT_NE(tds->param_info, nullptr);
			ASSERT_EQ(tds->param_info->num_cols, 2);
			EXPECT_STREQ(tds->param_info->columns[0]->column_name, "@a");
			EXPECT_EQ(int_value(tds->param_info->columns[0]), 7);
			// The unnamed parameter takes index 1, directly after "@a", since the dropped one
			// leaves no gap.
			EXPECT_EQ(tds->param_info->columns[1]->column_namelen, 0);
			EXPECT_EQ(int_value(tds->param_info->columns[1]), 9);
		}
	};
	r.at_every_cut("procedure reply");
}

// The cursor starts with status 0x11 and id 0. An int of 7 sets the id and gives 0x13 (0x02
// added); an int of 0 gives 0x55 (0x44 added). NULL, a two-byte int and a varchar change nothing;
// the varchar "1234" is exactly four bytes long, so the length alone must not be enough.
TEST(OutputParams, HiddenCursorIdIsTakenOnlyFromAFourByteInteger)
{
	struct Case {
		const char *name;
		Bytes param;
		std::vector<Step> expect;
		TDS_INT cursor_id;
		TDS_SMALLINT srv_status;
	} cases[] = {
		{"int 7", hex("ac 00 00 00 01 00 00 00 00 26 04 04 07 00 00 00"), {{S, DONE, 0x10}, {NMR, DONE, -1}}, 7,
		 0x13},
		{"int 0: closed", hex("ac 00 00 00 01 00 00 00 00 26 04 04 00 00 00 00"), {{S, DONE, 0x10}, {NMR, DONE, -1}},
		 0, 0x55},
		{"NULL int ignored", hex("ac 00 00 00 01 00 00 00 00 26 04 00"), {{S, DONE, 0x10}, {NMR, DONE, -1}}, 0, 0x11},
		{"2-byte int ignored", hex("ac 00 00 00 01 00 00 00 00 26 02 02 07 00"), {{S, DONE, 0x10}, {NMR, DONE, -1}},
		 0, 0x11},
		{"varchar ignored", hex("ac 00 00 00 01 00 00 00 00 a7 08 00 09 04 d0 00 34 04 00 31 32 33 34"),
		 {{S, DONE, 0x10}, {NMR, DONE, -1}}, 0, 0x11},
		{"parameter failing part-way", hex("ac 00 00 00 01 00 00 00 00 99 04 04 07 00 00 00"), {{FAIL, 0, -1}}, 0,
		 0x11},
	};
	for (const Case &c : cases) {
		// The Reader just holds the reply and the check here; at_every_cut is not used because
		// each connection needs its own cursor. The reply ends in a DONEPROC token (fe), yet with
		// a cursor open call under way the step is expected as DONE.
		Reader r{0x701, true, cat({c.param, hex("fe 10 00 00 00 05 00 00 00")}), nullptr, c.expect,
			 TDS_RETURN_AFTER_DONE};
		// The check captures this by reference, so it sees the cursor allocated for the current
		// cut.
		TDSCURSOR *cursor = nullptr;
		r.check = [&](TDSSOCKET *tds, int call, const Step &) {
			if (call == 0) {
				EXPECT_EQ(cursor->cursor_id, c.cursor_id);
				EXPECT_EQ(cursor->srv_status, c.srv_status);
				EXPECT_EQ(tds->param_info, nullptr); // hidden values never reach the program
			}
		};
		for (const auto &cut : every_cut(r.reply.size())) {
			SCOPED_TRACE(std::string(c.name) + (cut.empty() ? "" : ", cut"));
			Conn conn(0x701, true);
			cursor = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
			cursor->srv_status = 0x11;
			conn.reply(r.reply, cut);
			conn.pending();
			conn.tds()->internal_sp_called = TDS_SP_CURSOROPEN;
			conn.tds()->cur_cursor = cursor;
			// cur_cursor is a second holder of the cursor. Counting it keeps the test's own
			// reference valid for the checks, even if the connection drops its one, until the
			// release at the end of the loop.
			cursor->ref_count++;
			std::vector<Step> steps;
			for (int call = 0; call < 8; ++call) {
				TDS_INT kind = 0;
				int flags = -1;
				int rc = tds_process_tokens(conn.tds(), &kind, &flags, TDS_RETURN_AFTER_DONE);
				steps.push_back({rc, kind, flags});
				r.check(conn.tds(), call, steps.back());
				if (rc != TDS_SUCCEED)
					break;
			}
			EXPECT_EQ(steps, c.expect);
			tds_release_cursor(conn.tds(), cursor);
		}
	}
}

TEST(ComputeRows, NamesResultAndRowsInTheOldAndTds7Forms)
{
	// 5.0: COMPUTE_NAMES id 1 with one empty name, COMPUTE_RESULT sum of column 1 by column 1, a row
	Reader old{0x500, false,
		   cat({hex("a7 00 03 00 01 00"), hex("a8 00 0d 00 01 01 4d 01 00 00 00 00 38 00 01 01"),
			hex("d3 00 01 00 00 00 2a"), hex("fd 00 00 00 00 00 00 00 00")}),
		   nullptr, {{S, COMPUTEFMT, -1}, {S, COMPUTE, -1}, {S, DONE, 0}, {NMR, DONE, -1}}};
	old.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call != 1)
			return;
		ASSERT_EQ(tds->num_comp_info, 1);
		TDSCOMPUTEINFO *info = tds->comp_info[0];
		EXPECT_EQ(info->computeid, 1);
		EXPECT_STREQ(info->columns[0]->column_name, "sum");
		EXPECT_EQ(info->by_cols, 1);
		EXPECT_EQ(info->bycolumns[0], 1);
		EXPECT_EQ(int_value(info->columns[0]), 42);
	};
	old.at_every_cut("5.0 compute");

	// 7.1: one column, compute id 3, two BY columns, max of column 2, a row of 9
	Reader t7{0x701, true,
		  cat({hex("88 01 00 03 00 02 01 00 02 00 52 02 00 00 00 00 00 38 00"), hex("d3 03 00 09 00 00 00"),
		       done71}),
		  nullptr, {{S, COMPUTEFMT, -1}, {S, COMPUTE, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	t7.check = [](TDSSOCKET *tds, int call, const Step &) {
		if (call != 1)
			return;
		TDSCOMPUTEINFO *info = tds->comp_info[0];
		EXPECT_EQ(info->computeid, 3);
		ASSERT_EQ(info->by_cols, 2);
		EXPECT_EQ(info->bycolumns[1], 2);
		EXPECT_STREQ(info->columns[0]->column_name, "max");
		EXPECT_EQ(info->columns[0]->column_operand, 2);
		EXPECT_EQ(int_value(info->columns[0]), 9);
	};
	t7.at_every_cut("7.1 compute");
}

TEST(Rows, Tds70MetadataWithoutCollationAndImageWithTextPointers)
{
	// 7.0: varchar(10) "v" (no collation), image "b" (no table name); a row of values, a row of NULLs
	Reader r{0x700, true,
		 cat({hex("81 02 00"
			  "00 00 01 00 a7 0a 00 01 76 00"
			  "00 00 01 00 22 00 10 00 00 00 00 01 62 00"),
		      hex("d1 03 00 61 62 63  10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
			  "  00 01 02 03 04 05 06 07  03 00 00 00 78 79 7a"),
		      hex("d1 ff ff 00"), done71}),
		 nullptr, {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		// Read on every call, the last included, so the check relies on res_info still being there
		// after DONE.
		TDSCOLUMN **c = tds->res_info->columns;
		if (call == 0) {
			EXPECT_STREQ(c[0]->column_name, "v");
			EXPECT_STREQ(c[1]->column_name, "b");
			EXPECT_EQ(c[0]->on_server.column_size, 10);
			EXPECT_EQ(c[1]->column_varint_size, 4);
		} else if (call == 1) {
			EXPECT_EQ(value(c[0]), "abc");
			EXPECT_EQ(value(c[1]), "xyz");
		} else if (call == 2) {
			EXPECT_EQ(c[0]->column_cur_size, -1);
			EXPECT_EQ(c[1]->column_cur_size, -1);
		}
	};
	r.at_every_cut("7.0 row");
}

TEST(Rows, BrowseModeTableNamesAndColumnInfo)
{
	// two INT4 columns; TABNAME [dbo].[t]; COLINFO: column 1 is "x" of table 1, column 2 an
	// expression, column 5 does not exist and is read past
	Reader r{0x701, true,
		 cat({hex("81 02 00 00 00 00 00 38 01 61 00 00 00 00 00 38 01 62 00"),
		      hex("a4 0d 00 02 03 00 64 00 62 00 6f 00 01 00 74 00"),
		      hex("a5 0f 00 01 01 20 01 78 00 02 01 04 05 01 20 01 79 00"),
		      hex("d1 01 00 00 00 02 00 00 00"), done71}),
		 nullptr, {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
	r.check = [](TDSSOCKET *tds, int call, const Step &) {
		TDSCOLUMN **c = tds->res_info->columns;
		// The names are already present at the first result, so TABNAME and COLINFO have to be
		// consumed before the row format is returned.
		if (call == 0) {
			EXPECT_STREQ(c[0]->table_name, "[dbo].[t]");
			// "[dbo]" is 5, the dot 1 and "[t]" 3 characters.
			EXPECT_EQ(c[0]->table_namelen, 9);
			ASSERT_NE(c[0]->table_column_name, nullptr);
			EXPECT_STREQ(c[0]->table_column_name, "x");
			EXPECT_TRUE(c[0]->column_writeable);
			EXPECT_STREQ(c[1]->table_name, "[dbo].[t]");
			EXPECT_FALSE(c[1]->column_writeable);
		} else if (call == 1) {
			EXPECT_EQ(int_value(c[0]), 1);
			EXPECT_EQ(int_value(c[1]), 2);
		}
	};
	// a Microsoft server (bit 31 of the product version) takes bracketed names
	r.at_every_cut("browse", [](Conn &conn) { conn.tds()->product_version = 0x880007f7u; });
}

TEST(Rows, Tds50RowFormat2AndDatesInBothByteOrders)
{
	for (bool le : {false, true}) {
		Writer reply{le, rowfmt2_head(le)};
		// a row of NULL and day -2
		reply.byte(TDS_ROW_TOKEN).byte(0).u32(0xfffffffe).u32(0);
		reply.byte(TDS_DONE_TOKEN).u16(0x10).u16(0).u32(2);
		Reader r{0x500, le, reply.out, nullptr,
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}};
		r.check = [](TDSSOCKET *tds, int call, const Step &) {
			TDSCOLUMN **c = tds->res_info->columns;
			if (call == 0) {
				EXPECT_STREQ(c[0]->column_name, "c");
				ASSERT_NE(c[0]->table_column_name, nullptr);
				EXPECT_STREQ(c[0]->table_column_name, "c");
				EXPECT_STREQ(c[0]->table_name, "t");
				EXPECT_TRUE(c[0]->column_nullable);
				EXPECT_STREQ(c[1]->column_name, "L");
				ASSERT_NE(c[1]->table_column_name, nullptr);
				EXPECT_STREQ(c[1]->table_column_name, "d");
				EXPECT_TRUE(c[1]->column_writeable);
				EXPECT_FALSE(c[1]->column_nullable);
				return;
			}
			if (call != 1 && call != 2)
				return;
			TDS_DATETIME dt;
			memcpy(&dt, c[1]->column_data, sizeof(dt));
			if (call == 1) {
				EXPECT_EQ(int_value(c[0]), 0x01020304);
				EXPECT_EQ(dt.dtdays, 40000);
				EXPECT_EQ(dt.dttime, 300);
			} else {
				EXPECT_EQ(c[0]->column_cur_size, -1);
				EXPECT_EQ(dt.dtdays, -2);
				EXPECT_EQ(dt.dttime, 0);
			}
		};
		r.at_every_cut(le ? "rowfmt2 little-endian" : "rowfmt2 big-endian");
	}
}

TEST(StatementReplies, Tds50DynamicAcknowledgementParameterFormatAndValues)
{
	for (bool le : {false, true}) {
		// TDS5_DYNAMIC ack for "abc", PARAMFMT of one int "@r", PARAMS 7, DONE
		Writer w{le, {}};
		// The hand-written lengths count what follows them: 1 + 1 + 1 + 3 = 6 for the
		// acknowledgement, and 2 for the count plus 11 for the one parameter = 13 for the format.
		w.byte(TDS5_DYNAMIC_TOKEN).u16(6).byte(0x20).byte(0).byte(3).text("abc");
		w.byte(TDS5_PARAMFMT_TOKEN).u16(13).u16(1).byte(2).text("@r").byte(0).u32(0).byte(SYBINTN).byte(4).byte(0);
		w.byte(TDS5_PARAMS_TOKEN).byte(4).u32(7);
		w.byte(TDS_DONE_TOKEN).u16(0).u16(0).u32(0);
		for (const bool known : {true, false}) {
			SCOPED_TRACE(std::string(le ? "le" : "be") + (known ? ", known id" : ", unknown id"));
			for (const auto &cut : every_cut(w.out.size())) {
				Conn conn(0x500, le);
				// For the unknown case the statement is "abd", as long as the acknowledged "abc"
				// but different in its last letter, so nothing on the connection matches.
				TDSDYNAMIC *dyn = tds_alloc_dynamic(conn.tds(), known ? "abc" : "abd");
				ASSERT_NE(dyn, nullptr);
				conn.reply(w.out, cut);
				conn.pending();
				const unsigned mask = TDS_RETURN_AFTER_PARAMFMT | TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_DONE;
				auto steps = conn.run(std::span<const unsigned>(&mask, 1));
				EXPECT_EQ(steps, (std::vector<Step>{{S, TDS_RESULT_PARAMFMT, -1}, {S, PARAM, -1},
								    {S, DONE, 0}, {NMR, DONE, -1}}));
				// the format and value go to the acknowledged statement, else to param_info
				TDSPARAMINFO *target = known ? dyn->res_info : conn.tds()->param_info;
				ASSERT_NE(target, nullptr);
				ASSERT_EQ(target->num_cols, 1);
				EXPECT_STREQ(target->columns[0]->column_name, "@r");
				EXPECT_EQ(int_value(target->columns[0]), 7);
				// The place not chosen must stay empty too, so a value stored in both would fail.
				if (known)
					EXPECT_EQ(conn.tds()->param_info, nullptr);
				else
					EXPECT_EQ(dyn->res_info, nullptr);
			}
		}
	}
}

// A name follows the id only when the id is 0. The row count is optional and shows in the length:
// 0x11 is 17 bytes with it, 0x0d is 13 without. Reading four more bytes in the second case would
// eat into the DONE token.
TEST(StatementReplies, CursorStatusWithAndWithoutRowCount)
{
	struct Case {
		const char *name;
		Bytes token;
		TDS_INT cursor_id;
		TDS_SMALLINT srv_status;
		bool released;
	} cases[] = {
		{"id 0, name, row count", hex("83 00 11 00 00 00 00 05 61 62 63 64 65 01 00 20 00 00 00 05"), 0, 0x20, false},
		{"id 0, name, no row count", hex("83 00 0d 00 00 00 00 05 61 62 63 64 65 01 00 20"), 0, 0x20, false},
		{"id 9, deallocated", hex("83 00 0b 00 00 00 09 01 00 40 00 00 00 00"), 9, 0x40, true},
	};
	for (const Case &c : cases) {
		const Bytes reply = cat({c.token, hex("fd 00 00 00 00 00 00 00 00")});
		for (const auto &cut : every_cut(reply.size())) {
			SCOPED_TRACE(c.name);
			Conn conn(0x500, false);
			TDSCURSOR *cursor = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
			ASSERT_NE(cursor, nullptr);
			cursor->srv_status = 0x11;
			conn.tds()->cur_cursor = cursor;
			// Status 0x40 makes the connection let go of its cursor. The extra count keeps the
			// object alive for the checks below, and the test gives up its own reference
			// afterwards.
			cursor->ref_count++;
			conn.reply(reply, cut);
			conn.pending();
			const unsigned mask = TDS_RETURN_AFTER_DONE;
			auto steps = conn.run(std::span<const unsigned>(&mask, 1));
			EXPECT_EQ(steps, (std::vector<Step>{{S, DONE, 0}, {NMR, DONE, -1}}));
			EXPECT_EQ(cursor->cursor_id, c.cursor_id);
			EXPECT_EQ(cursor->srv_status, c.srv_status);
			EXPECT_EQ(conn.tds()->cur_cursor == nullptr, c.released);
			tds_release_cursor(conn.tds(), cursor);
		}
	}
}

// The same parameter forms as for the cursor id, but the value goes to the num_id of the
// connection's current statement; 0 means it was left unset. Both procedures that return a handle
// are tried, and the reply ends as DONEPROC here.
TEST(OutputParams, HiddenStatementHandleIsTakenOnlyFromAFourByteInteger)
{
	struct Case {
		const char *name;
		Bytes param;
		TDS_INT num_id;
	} cases[] = {
		{"int 7", hex("ac 00 00 00 01 00 00 00 00 26 04 04 07 00 00 00"), 7},
		{"NULL int ignored", hex("ac 00 00 00 01 00 00 00 00 26 04 00"), 0},
		{"2-byte int ignored", hex("ac 00 00 00 01 00 00 00 00 26 02 02 07 00"), 0},
		{"varchar ignored", hex("ac 00 00 00 01 00 00 00 00 a7 08 00 09 04 d0 00 34 04 00 31 32 33 34"), 0},
	};
	for (const Case &c : cases) {
		const Bytes reply = cat({c.param, hex("fe 00 00 00 00 00 00 00 00")});
		for (int sp : {TDS_SP_PREPARE, TDS_SP_PREPEXEC}) {
			for (const auto &cut : every_cut(reply.size())) {
				SCOPED_TRACE(testing::Message() << c.name << ", sp " << sp);
				Conn conn(0x701, true);
				TDSDYNAMIC *dyn = tds_alloc_dynamic(conn.tds(), "s1");
				ASSERT_NE(dyn, nullptr);
				conn.tds()->cur_dyn = dyn;
				conn.tds()->internal_sp_called = sp;
				conn.reply(reply, cut);
				conn.pending();
				const unsigned mask = TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_DONE;
				auto steps = conn.run(std::span<const unsigned>(&mask, 1));
				EXPECT_EQ(steps, (std::vector<Step>{{S, DONEPROC, 0}, {NMR, DONE, -1}}));
				EXPECT_EQ(dyn->num_id, c.num_id);
				// The handle is for the library's own use, and even an ignored value must not
				// surface as an output parameter.
				EXPECT_EQ(conn.tds()->param_info, nullptr);
			}
		}
	}
}

TEST(Rows, RowAfterAFailedRedescriptionIsRefused)
{
	// 4.2: one int column, a row, then a COLFMT (or COMPUTE_RESULT) for the same columns with a
	// type code nobody knows; the row buffer is gone, so a ROW that follows must not be stored
	struct Case {
		const char *name;
		Bytes reply;
		TDS_INT failed_kind;
		TDS_INT refused_kind;
	} cases[] = {
		{"row format",
		 cat({hex("a0 00 02 01 61"), hex("a1 00 05 00 00 00 00 38"), hex("d1 00 00 00 2a"),
		      hex("a1 00 05 00 00 00 00 01"), hex("d1 00 00 00 07"), hex("fd 00 00 00 00 00 00 00 00")}),
		 ROWFMT, ROW},
		{"compute format",
		 cat({hex("a7 00 03 00 01 00"), hex("a8 00 0b 00 01 01 4d 01 00 00 00 00 38 00"),
		      hex("d3 00 01 00 00 00 2a"), hex("a8 00 0a 00 01 01 4d 01 00 00 00 00 01"),
		      hex("d3 00 01 00 00 00 07"), hex("fd 00 00 00 00 00 00 00 00")}),
		 COMPUTEFMT, COMPUTE},
	};
	const unsigned mask = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_COMPUTEFMT
			      | TDS_RETURN_AFTER_COMPUTE | TDS_RETURN_AFTER_DONE;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x402, false);
		conn.reply(c.reply);
		conn.pending();
		std::vector<Step> steps;
		for (int call = 0; call < 4; ++call) {
			TDS_INT kind = 0;
			steps.push_back({tds_process_tokens(conn.tds(), &kind, nullptr, mask), kind, -1});
		}
		// the unreadable description closes the connection: the ROW after it is never read
		const TDS_INT row_kind = c.refused_kind;
		EXPECT_EQ(steps, (std::vector<Step>{{S, c.failed_kind, -1}, {S, row_kind, -1}, {FAIL, c.failed_kind, -1},
						      {FAIL, 0, -1}}));
		EXPECT_LT(conn.tds()->s, 0);
		EXPECT_EQ(conn.calls.errors, std::vector<unsigned>{TDSEBTOK});
	}
}
