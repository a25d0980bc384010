// The token reader against canned replies: dispatch under stop masks, completion, messages,
// environment changes, the login reply and cancel draining.
#include <gtest/gtest.h>

#include "token_harness.h"

#include <cstring>
#include <functional>
#include <string>

using namespace tokens;
using wire::cat;

namespace {

constexpr TDS_INT ROWFMT = TDS_RESULT_ROWFMT, ROW = TDS_RESULT_ROW, DONE = TDS_RESULT_DONE,
		  DONEPROC = TDS_RESULT_DONEPROC, DONEINPROC = TDS_RESULT_DONEINPROC, STATUS = TDS_RESULT_STATUS,
		  MSG = TDS_RESULT_MSG, OTHERS = TDS_RESULT_OTHERS;
constexpr int S = TDS_SUCCEED, NMR = TDS_NO_MORE_RESULTS, FAIL = TDS_FAIL, CANCELLED = TDS_CANCELLED;

// Renders each step as {rc,kind,done_flags} in plain numbers, for example {1,2,-1}{1,3,16}, so a
// failed comparison shows the whole sequence of returns instead of only the first difference.
std::string steps_text(const std::vector<Step> &steps)
{
	std::string s;
	for (const Step &st : steps)
		s.append("{").append(std::to_string(st.rc)).append(",").append(std::to_string(st.kind)).append(",")
			.append(std::to_string(st.done_flags)).append("}");
	return s;
}

} // namespace

// Each canned reply is replayed once per packet cut, and the expected steps, callbacks and final
// state are the same for all cuts. A token split between two packets must therefore read exactly
// like an unsplit one.
TEST(TokenDispatch, CannedRepliesUnderMaskSequencesAtEveryCut)
{
	// The pair is protocol version and little-endian flag. Both have to match the version and le
	// of the Case that uses the bytes, because Conn is built from those two fields and would
	// otherwise read lengths and integers in the wrong byte order.
	const Tok t71{0x701, true}, t72{0x702, true}, t50be{0x500, false}, t50le{0x500, true}, t42be{0x402, false};

	// TDS 4.2 result: COLNAME "a", COLFMT of one INT4 (Sybase: 4-byte user type), a row of 5
	Bytes colname = t42be.w().token16(TDS_COLNAME_TOKEN, hex("01 61")).out;
	// Four bytes of user type come first, then 38 for INT4. That type has a fixed size, so the
	// format carries no length byte.
	Bytes colfmt = t42be.w().token16(TDS_COLFMT_TOKEN, hex("00 00 00 00 38")).out;
	// The row marker d1 is followed directly by the big-endian value 5. Rows for the nullable
	// SYBINTN columns below put a length byte before the value, as in d1 04.
	Bytes row42 = hex("d1 00 00 00 05");

	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		Bytes reply;
		// The list can be shorter than steps: in the DONEINPROC case a single mask serves three
		// calls.
		std::vector<unsigned> masks;
		// Holds the outcome of each call, including the closing one. The third number is the DONE
		// flags, or -1 when that call reported none. A closing {NMR, DONE, -1} means an earlier
		// call already returned the last DONE; with real flags, as in {NMR, DONE, 0x10}, the
		// closing call read that DONE itself.
		std::vector<Step> steps;
		std::vector<unsigned> messages;
		std::vector<int> env_types;
		std::vector<unsigned> errors;
		// Not always idle: a row with no result set fails but leaves the reply pending, while an
		// unknown marker or a reply that ends inside a row leaves the connection dead.
		TDS_STATE final_state;
		// May be null when the steps and callbacks say enough; the loop tests it before calling.
		std::function<void(TDSSOCKET *)> check;
	};
	// In the metadata cases there is one more ROW step than there are rows: two rows give three
	// steps, one row gives two. The extra step announces a row without consuming it. In the same
	// way STOP_BEFORE_DONE returns {S, DONE, -1} however often it is repeated, and the flags 0x10
	// appear only when RETURN_AFTER_DONE lets the token be read.
	const std::vector<Case> cases = {
		{"7.1 metadata, two rows, done", 0x701, true,
		 cat({t71.one_column(SYBINTN, 4), t71.int_row(1), t71.int_row(0x01020304), t71.done(0x10, 2)}),
		 {0x6914, 0x6914, 0x1508},
		 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}},
		 {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) {
			 // A fatal assertion in a check leaves only the lambda, which is enough to protect the
			 // dereferences below; the loop then goes on with the next cut.
			 ASSERT_NE(tds->res_info, nullptr);
			 TDS_INT v;
			 memcpy(&v, tds->res_info->columns[0]->column_data, 4);
			 // The column buffer holds the last row read, so the 1 of the first row is gone. Four
			 // different bytes also expose a wrong byte order, which a value such as 0 would hide.
			 EXPECT_EQ(v, 0x01020304);
			 // The count is taken from the DONE because its flags contain 0x10.
			 EXPECT_EQ(tds->rows_affected, 2);
			 EXPECT_EQ(tds->res_info->row_count, 2);
		 }},
		{"7.2 eight-byte row count", 0x702, true, cat({t72.done(0x10, 0x100000001ull)}), {0x100},
		 {{S, DONE, 0x10}, {NMR, DONE, -1}}, {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->rows_affected, 0x100000001ll); }},
		{"5.0 big-endian: message, database change, done", 0x500, false,
		 cat({t50be.msg(TDS_EED_TOKEN, 5701, 10, "Changed database context to 'tempdb'."),
		      t50be.env(TDS_ENVCHG_DATABASE, "tempdb", "master"), t50be.done(0)}),
		 {0}, {{NMR, DONE, 0}}, {5701}, {TDS_ENVCHG_DATABASE}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) {
			 ASSERT_NE(tds->env.database, nullptr);
			 EXPECT_STREQ(tds->env.database, "tempdb");
			 // A DONE without flag 0x10 has no valid count, and -1 says so. The case with more
			 // results relies on the same rule: its second DONE carries the number 7 but flags
			 // 0x00, so the result is -1 and neither 7 nor the earlier 1.
			 EXPECT_EQ(tds->rows_affected, -1);
		 }},
		{"4.2 big-endian: COLNAME, COLFMT, row, done", 0x402, false,
		 cat({colname, colfmt, row42, t42be.done(0x10, 1)}), {0x6914, 0x6914, 0x1508},
		 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}, {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) {
			 ASSERT_NE(tds->res_info, nullptr);
			 // Name and type come in separate tokens on 4.2, so this shows that COLFMT completed
			 // the column begun by COLNAME without losing its name.
			 EXPECT_STREQ(tds->res_info->columns[0]->column_name, "a");
			 TDS_INT v;
			 memcpy(&v, tds->res_info->columns[0]->column_data, 4);
			 EXPECT_EQ(v, 5);
		 }},
		{"5.0 return status before DONEPROC", 0x500, true,
		 cat({hex("79 05 00 00 00"), t50le.done(TDS_DONEPROC_TOKEN, 0, 0)}),
		 {TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_DONE | TDS_STOP_BEFORE_PROC},
		 {{S, STATUS, -1}, {S, DONEPROC, 0}, {NMR, DONE, -1}}, {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) {
			 // The status survives because DONEPROC follows it. In the next case a row follows
			 // instead: there has_status goes back to 0 and no STATUS step is returned, although
			 // the mask contains TDS_RETURN_AFTER_PROC.
			 EXPECT_EQ(tds->has_status, 1);
			 EXPECT_EQ(tds->ret_status, 5);
		 }},
		{"return status before a row is dropped", 0x701, true,
		 cat({t71.one_column(SYBINTN, 4), hex("79 05 00 00 00"), t71.int_row(9), t71.done(0x10, 1)}),
		 {TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_ROW}, {{S, ROW, -1}, {NMR, DONE, 0x10}}, {}, {}, {},
		 TDS_IDLE, [](TDSSOCKET *tds) { EXPECT_EQ(tds->has_status, 0); }},
		{"stop before DONE leaves it for the next call", 0x701, true, t71.done(0x10, 3),
		 {TDS_STOP_BEFORE_DONE, TDS_STOP_BEFORE_DONE, TDS_RETURN_AFTER_DONE},
		 {{S, DONE, -1}, {S, DONE, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}, {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->rows_affected, 3); }},
		{"DONE with more results keeps the reply open", 0x701, true,
		 cat({t71.done(0x11, 1), t71.done(0x00, 7)}), {TDS_RETURN_AFTER_DONE},
		 {{S, DONE, 0x11}, {S, DONE, 0x00}, {NMR, DONE, -1}}, {}, {}, {}, TDS_IDLE,
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->rows_affected, -1); }},
		{"DONEINPROC and DONEPROC", 0x701, true,
		 cat({t71.done(TDS_DONEINPROC_TOKEN, 0x11, 4), t71.done(TDS_DONEPROC_TOKEN, 0x10, 4)}),
		 {TDS_RETURN_AFTER_DONE}, {{S, DONEINPROC, 0x11}, {S, DONEPROC, 0x10}, {NMR, DONE, -1}}, {}, {}, {},
		 TDS_IDLE, nullptr},
		{"messages returned one by one", 0x701, true,
		 cat({t71.msg(TDS_INFO_TOKEN, 5701, 0, "hello"), t71.msg(TDS_ERROR_TOKEN, 208, 16, "bad"), t71.done(2)}),
		 {TDS_RETURN_AFTER_MSG}, {{S, MSG, -1}, {S, MSG, -1}, {NMR, DONE, 2}}, {5701, 208}, {}, {}, TDS_IDLE,
		 nullptr},
		{"stop before a message", 0x702, true, cat({t72.msg(TDS_INFO_TOKEN, 1, 0, "x"), t72.done(0)}),
		 {TDS_STOP_BEFORE_MSG, 0}, {{S, MSG, -1}, {NMR, DONE, 0}}, {1}, {}, {}, TDS_IDLE, nullptr},
		{"skipped tokens", 0x500, false,
		 cat({hex("7c 01 02 03 04 05 06 07 08"), hex("a9 00 02 01 02"), hex("22 00 00 00 01 09"),
		      hex("ae 00 00"), t50be.done(0)}),
		 {0}, {{NMR, DONE, 0}}, {}, {}, {}, TDS_IDLE, nullptr},
		{"unknown marker closes the connection", 0x701, true, cat({hex("71"), t71.done(0)}), {0},
		 {{FAIL, OTHERS, -1}}, {}, {}, {TDSEBTOK}, TDS_DEAD, nullptr},
		{"row without a result set fails", 0x701, true, cat({t71.int_row(1), t71.done(0)}), {0},
		 {{FAIL, ROW, -1}}, {}, {}, {}, TDS_PENDING, nullptr},
		{"reply cut short", 0x701, true, cat({t71.one_column(SYBINTN, 4), hex("d1 04 01")}), {0},
		 {{FAIL, ROW, -1}}, {}, {}, {TDSESEOF}, TDS_DEAD, nullptr},
	};

	for (const Case &c : cases) {
		for (const auto &cut : every_cut(c.reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			// A new connection for each cut keeps state, recorded callbacks and result sets of one
			// run out of the next.
			Conn conn(c.version, c.le);
			conn.reply(c.reply, cut);
			// Puts the connection in the pending state. An idle one answers TDS_NO_MORE_RESULTS at
			// once, as IdleConnectionAnswersAtOnce shows.
			conn.pending();
			auto steps = conn.run(c.masks);
			EXPECT_EQ(steps, c.steps) << steps_text(steps);
			// Messages reach the handler whether or not the mask returns on them: with mask 0 the
			// 5701 message is recorded but produces no step. Stopping before a message must not
			// deliver it twice, so that case expects the number 1 once over two calls.
			std::vector<unsigned> msgnos;
			for (const auto &m : conn.calls.messages)
				msgnos.push_back(m.msgno);
			EXPECT_EQ(msgnos, c.messages);
			std::vector<int> envs;
			for (const auto &e : conn.calls.env_changes)
				envs.push_back(e.type);
			EXPECT_EQ(envs, c.env_types);
			EXPECT_EQ(conn.calls.errors, c.errors);
			EXPECT_EQ(conn.tds()->state, c.final_state);
			if (c.check)
				c.check(conn.tds());
		}
	}
}

// With no reply queued and pending() not called, the reader has to answer from the state alone.
// The null argument shows that a caller may leave out the DONE flags.
TEST(TokenDispatch, IdleConnectionAnswersAtOnce)
{
	Conn conn(0x701, true);
	TDS_INT kind = 0;
	EXPECT_EQ(tds_process_tokens(conn.tds(), &kind, nullptr, 0), TDS_NO_MORE_RESULTS);
	EXPECT_EQ(kind, TDS_RESULT_DONE);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
}

// The result covers the whole reply, not just its last DONE. Flags 0x03 combine more results
// (0x01) with an error (0x02), and the clean DONE that follows must not turn the failure back into
// success.
TEST(TokenDispatch, SimpleQueryReadsTheWholeReplyAndReportsAnErrorDone)
{
	const Tok t{0x701, true};
	struct Case {
		const char *name;
		Bytes reply;
		int result;
	} cases[] = {
		{"clean", cat({t.done(0x11, 1), t.done(0x10, 1)}), TDS_SUCCEED},
		{"error in the first command", cat({t.done(0x03, 0), t.done(0x00, 0)}), TDS_FAIL},
		{"error in the last", cat({t.msg(TDS_ERROR_TOKEN, 208, 16, "no"), t.done(0x02, 0)}), TDS_FAIL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x701, true);
		conn.reply(c.reply);
		conn.pending();
		EXPECT_EQ(tds_process_simple_query(conn.tds()), c.result);
		// Idle even after a failure, which shows that reading did not stop at the DONE with the
		// error.
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	}
}

// The whole reply is queued before the cancel goes out, as when a server has already sent rows.
// Only a DONE with flag 0x20 acknowledges the cancel. The first case asks to stop at rows and
// DONEs, yet one call must run past them all and return TDS_CANCELLED.
TEST(CancelDraining, TokensAfterACancelAreDroppedUntilTheAcknowledgement)
{
	const Tok t{0x701, true};
	struct Case {
		const char *name;
		Bytes reply;
		unsigned mask;
		int rc;
	} cases[] = {
		// a DONE that ends a command without acknowledging the cancel leaves the reply open
		{"rows and a done before the acknowledgement",
		 cat({t.one_column(SYBINTN, 4), t.int_row(1), t.int_row(2), t.done(0x00, 2), t.done(0x20, 0)}),
		 TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE | TDS_STOP_BEFORE_ROW, TDS_CANCELLED},
		{"acknowledgement first", t.done(0x20, 0), 0, TDS_NO_MORE_RESULTS},
	};
	for (const Case &c : cases) {
		for (const auto &cut : every_cut(c.reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			Conn conn(0x701, true);
			conn.reply(c.reply, cut);
			conn.pending();
			// Has to come after pending(), since the cancel is meant to hit a reply that is still
			// open.
			ASSERT_EQ(tds_send_cancel(conn.tds()), TDS_SUCCEED);
			auto sent = conn.sent();
			// Fatal, because the next lines index sent[0].
			ASSERT_EQ(sent.size(), 1u);
			EXPECT_EQ(sent[0].type, TDS_PKT_CANCEL);
			EXPECT_TRUE(sent[0].payload.empty());

			TDS_INT kind;
			EXPECT_EQ(tds_process_tokens(conn.tds(), &kind, nullptr, c.mask), c.rc);
			EXPECT_EQ(conn.tds()->state, TDS_IDLE);
			EXPECT_EQ(conn.tds()->in_cancel, 0);
		}
	}
}

TEST(CancelDraining, ProcessCancelReadsToTheAcknowledgement)
{
	const Tok t{0x500, false};
	Conn conn(0x500, false);
	conn.reply(cat({t.msg(TDS_EED_TOKEN, 1, 10, "x"), t.done(0x01, 0), t.done(0x20, 0)}));
	conn.pending();
	EXPECT_EQ(tds_process_cancel(conn.tds()), TDS_SUCCEED); // nothing pending yet: nothing read
	// Still pending, so the call above left the queued reply alone; without a cancel in progress
	// it must not swallow tokens that belong to the caller.
	EXPECT_EQ(conn.tds()->state, TDS_PENDING);
	ASSERT_EQ(tds_send_cancel(conn.tds()), TDS_SUCCEED);
	// Now the same call drops the message and the DONE with flag 0x01, and ends at the DONE with
	// flag 0x20.
	EXPECT_EQ(tds_process_cancel(conn.tds()), TDS_SUCCEED);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_EQ(conn.tds()->in_cancel, 0);
}

// Rejected packet sizes leave block_size at 512 and are not errors: 256 is too small, 70000 is
// above 65535 and "40x" is not a number. The tokens written in hex hold a type, a length and the
// new value, then a length and the old value.
TEST(EnvChange, ValuesReachTheirPlacesAndBadPacketSizesAreIgnored)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		Bytes token;
		std::function<void(TDSSOCKET *)> check;
	};
	const Tok t50{0x500, false}, t71{0x701, true};
	const std::vector<Case> cases = {
		{"packet size 4096", 0x500, t50.env(TDS_ENVCHG_PACKET_SIZE, "4096", "512"),
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->env.block_size, 4096); }},
		{"packet size 256 is too small", 0x500, t50.env(TDS_ENVCHG_PACKET_SIZE, "256", "512"),
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->env.block_size, 512); }},
		{"packet size above 65535", 0x701, t71.env(TDS_ENVCHG_PACKET_SIZE, "70000", "512"),
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->env.block_size, 512); }},
		{"packet size not a number", 0x701, t71.env(TDS_ENVCHG_PACKET_SIZE, "40x", "512"),
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->env.block_size, 512); }},
		{"language", 0x701, t71.env(TDS_ENVCHG_LANGUAGE, "us_english", ""),
		 [](TDSSOCKET *tds) { EXPECT_STREQ(tds->env.language, "us_english"); }},
		{"collation of 3 bytes", 0x701, t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("07 03 09 04 d0 00")).out,
		 [](TDSSOCKET *tds) {
			 // Three bytes arrive for a five-byte field, so 09 04 d0 is kept and the rest must be
			 // zero.
			 const TDS_UCHAR want[5] = {0x09, 0x04, 0xd0, 0, 0};
			 EXPECT_EQ(memcmp(tds->collation, want, 5), 0);
		 }},
		{"collation of 7 bytes keeps 5", 0x701,
		 t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("07 07 09 04 d0 00 34 aa bb 00")).out,
		 [](TDSSOCKET *tds) {
			 // Seven bytes arrive and the first five are kept; aa and bb must not be written past
			 // the field.
			 const TDS_UCHAR want[5] = {0x09, 0x04, 0xd0, 0, 0x34};
			 EXPECT_EQ(memcmp(tds->collation, want, 5), 0);
		 }},
		{"begin transaction", 0x701,
		 t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("08 08 01 02 03 04 05 06 07 08 00")).out,
		 [](TDSSOCKET *tds) {
			 // The eight bytes are kept in wire order, not turned into a number.
			 const TDS_UCHAR want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
			 EXPECT_EQ(memcmp(tds->tds9_transaction, want, 8), 0);
		 }},
		{"unknown type on 7.1 is skipped", 0x701, t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("0d 01 aa 01 bb")).out,
		 [](TDSSOCKET *tds) { EXPECT_EQ(tds->env.database, nullptr); }},
	};
	for (const Case &c : cases) {
		const Tok t{c.version, c.version >= 0x700};
		// The DONE after the token is what proves that the token was consumed to its exact end,
		// including ignored values and surplus bytes. One byte too many or too few would make the
		// reader miss it.
		Bytes reply = cat({c.token, t.done(0)});
		for (const auto &cut : every_cut(reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			Conn conn(c.version, c.version >= 0x700);
			conn.reply(reply, cut);
			conn.pending();
			auto steps = conn.run(std::vector<unsigned>{0});
			// The extra parentheses keep the macro from splitting the braced list at its commas.
			EXPECT_EQ(steps, (std::vector<Step>{{NMR, DONE, 0}})) << steps_text(steps);
			c.check(conn.tds());
		}
	}
}

TEST(Messages, FieldsServerNameAndSqlstate)
{
	const Tok t71{0x701, true}, t50{0x500, false};
	{
		// during login an empty server name is filled from the settings
		Conn conn(0x701, true);
		TDSCONNECTION *settings = tds_alloc_connection(nullptr);
		ASSERT_NE(settings, nullptr);
		tds_dstr_copy(&settings->server_name, "MYSRV");
		// The connection only borrows the settings here; the test still owns them.
		conn.tds()->connection = settings;
		conn.reply(cat({t71.msg(TDS_INFO_TOKEN, 5703, 0, "Changed language setting", {.server = ""}), t71.done(0)}));
		conn.pending();
		conn.run(std::vector<unsigned>{0});
		// Detached before the free, so that conn does not hold a dangling pointer when it is
		// destroyed. Both steps come before the assertions below, whose early return would
		// otherwise skip them.
		conn.tds()->connection = nullptr;
		tds_free_connection(settings);
		ASSERT_EQ(conn.calls.messages.size(), 1u);
		// The brackets mark a name filled in from the settings. A name sent by the server, such as
		// SYB below, is passed on without them.
		EXPECT_EQ(conn.calls.messages[0].server, "[MYSRV]");
		EXPECT_EQ(conn.calls.messages[0].text, "Changed language setting");
	}
	{
		Conn conn(0x500, false);
		conn.reply(cat({t50.msg(TDS_EED_TOKEN, 2812, 16, "Stored procedure not found.", {.server = "SYB"}), t50.done(2)}));
		conn.pending();
		conn.run(std::vector<unsigned>{0});
		ASSERT_EQ(conn.calls.messages.size(), 1u);
		EXPECT_EQ(conn.calls.messages[0].msgno, 2812u);
		EXPECT_EQ(conn.calls.messages[0].severity, 16);
		EXPECT_EQ(conn.calls.messages[0].server, "SYB");
		EXPECT_EQ(conn.calls.messages[0].text, "Stored procedure not found.");
	}
}

// A login succeeds only with a LOGINACK that is long enough and has an accepted interface byte: 1
// passes on 7.1 and 5 on 4.2 and 5.0, while 6 is refused. Since refusals are also replayed at each
// cut, a split packet must not change the verdict.
TEST(LoginReply, AcceptanceVersionsAndServerProcessId)
{
	const Tok t71{0x701, true}, t42{0x402, false}, t50{0x500, false};
	// reply to "select @@spid" on 7.1: one smallint column, value 53
	const Bytes spid_reply = cat({t71.one_column(SYBINTN, 2), hex("d1 02 35 00"), t71.done(0x10, 1)});

	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		Bytes reply;
		Bytes after; // what the server sends next, uncut
		int rc;
		// Taken from the count of the closing DONE: -1 when flag 0x10 is missing, 0 when the count
		// is 0. After an accepted login a 0 leads to the query, whose row gives 53; after a
		// refused one it stays 0.
		int spid;
		bool query_sent;
		std::function<void(TDSSOCKET *)> check;
	};
	// The 4.2 quirk concerns version bytes 5f 06 05 ff. Under the name "SQL Server" 06 and 05 move
	// to the top and the low half is cleared, giving 0x86050000. Under a Microsoft name the bytes
	// stay in place and only bit 31 is added, giving 0xdf0605ff.
	const std::vector<Case> cases = {
		{"7.1 accepted, no count", 0x701, true,
		 cat({t71.env(TDS_ENVCHG_DATABASE, "master", ""), t71.msg(TDS_INFO_TOKEN, 5701, 0, "ctx"),
		      t71.loginack(1, {7, 1, 0, 0}, "Microsoft SQL Server", {8, 0, 7, 0xf7}), t71.done(0)}),
		 {}, TDS_SUCCEED, -1, false,
		 [](TDSSOCKET *tds) {
			 EXPECT_EQ(tds->tds71rev1, 1u);
			 // The bytes 08 00 07 f7 form 0x080007f7, and bit 31 is set on top to mark a Microsoft
			 // server.
			 EXPECT_EQ(tds->product_version, 0x880007f7u);
			 ASSERT_NE(tds->product_name, nullptr);
			 EXPECT_STREQ(tds->product_name, "Microsoft SQL Server");
		 }},
		{"7.1 SP1 leaves rev1 clear", 0x701, true,
		 cat({t71.loginack(1, {0x71, 0, 0, 1}, "Microsoft SQL Server", {8, 0, 2, 0}), t71.done(0)}), {},
		 TDS_SUCCEED, -1, false, [](TDSSOCKET *tds) { EXPECT_EQ(tds->tds71rev1, 0u); }},
		{"DONE with count 0 asks for the spid", 0x701, true,
		 cat({t71.loginack(1, {7, 1, 0, 0}, "Microsoft SQL Server", {8, 0, 7, 0xf7}), t71.done(0x10, 0)}),
		 spid_reply, TDS_SUCCEED, 53, true, nullptr},
		{"refused: no LOGINACK", 0x701, true,
		 cat({t71.msg(TDS_ERROR_TOKEN, 18456, 14, "Login failed for user 'sa'."), t71.done(0x12, 0)}), {},
		 TDS_FAIL, 0, false, nullptr},
		{"refused by the interface byte", 0x701, true,
		 cat({t71.loginack(6, {7, 1, 0, 0}, "Microsoft SQL Server", {8, 0, 7, 0xf7}), t71.done(0)}), {},
		 TDS_FAIL, -1, false, nullptr},
		{"4.2 version quirk", 0x402, false,
		 cat({t42.loginack(5, {4, 2, 0, 0}, "SQL Server", {0x5f, 6, 5, 0xff}), t42.done(0)}), {},
		 TDS_SUCCEED, -1, false, [](TDSSOCKET *tds) { EXPECT_EQ(tds->product_version, 0x86050000u); }},
		{"4.2 from Microsoft", 0x402, false,
		 cat({t42.loginack(5, {4, 2, 0, 0}, "Microsoft SQL Server", {6, 5, 0, 1}), t42.done(0)}), {},
		 TDS_SUCCEED, -1, false, [](TDSSOCKET *tds) { EXPECT_EQ(tds->product_version, 0x86050001u); }},
		{"4.2 from Microsoft keeps bit 31 values", 0x402, false,
		 cat({t42.loginack(5, {4, 2, 0, 0}, "Microsoft SQL Server", {0x5f, 6, 5, 0xff}), t42.done(0)}), {},
		 TDS_SUCCEED, -1, false, [](TDSSOCKET *tds) { EXPECT_EQ(tds->product_version, 0xdf0605ffu); }},
		{"LOGINACK too short for its fields", 0x701, true,
		 cat({t71.w().token16(TDS_LOGINACK_TOKEN, hex("01 07 01 00 00 00")).out, t71.done(0)}), {},
		 TDS_FAIL, -1, false, [](TDSSOCKET *tds) { EXPECT_EQ(tds->state, TDS_IDLE); }},
		{"old server with a wrong capability length", 0x500, false,
		 cat({t50.loginack(5, {5, 0, 0, 0}, "SQL Server", {11, 0, 0, 0}),
		      hex("e2 00 40 01 09 00 08 0f 6d 7f ff ff ff fe 02 09 00 00 00 00 02 68 00 00 00"), t50.done(0)}),
		 {}, TDS_SUCCEED, -1, false,
		 [](TDSSOCKET *tds) {
			 // The token claims 0x40, or 64 bytes, but only two blocks of 2 + 9 bytes follow, 22
			 // in all. Believing the 64 would swallow the DONE and the login could not finish.
			 Bytes want = hex("01 09 00 08 0f 6d 7f ff ff ff fe 02 09 00 00 00 00 02 68 00 00 00");
			 EXPECT_EQ(Bytes(tds->capabilities, tds->capabilities + 22), want);
		 }},
		{"capability blocks larger than the array", 0x500, false,
		 cat({t50.loginack(5, {5, 0, 0, 0}, "SQL Server", {11, 0, 0, 0}),
		      hex("e2 00 1c 01 0c 11 12 13 14 15 16 17 18 19 1a 1b 1c 02 0c 21 22 23 24 25 26 27 28 29 2a 2b 2c"),
		      t50.done(0)}),
		 {}, TDS_SUCCEED, -1, false,
		 [](TDSSOCKET *tds) {
			 // Each block takes 2 + 12 bytes, 28 together, while 22 are kept: the first block
			 // whole and eight bytes of the second. The other six must still be read, or the DONE
			 // would not be found.
			 Bytes want = hex("01 0c 11 12 13 14 15 16 17 18 19 1a 1b 1c 02 0c 21 22 23 24 25 26");
			 EXPECT_EQ(Bytes(tds->capabilities, tds->capabilities + 22), want);
		 }},
		{"12.5 server: capability length trusted, surplus dropped", 0x500, false,
		 cat({t50.loginack(5, {5, 0, 0, 0}, "Adaptive Server Enterprise", {12, 5, 0, 0}),
		      t50.w().token16(TDS_CAPABILITY_TOKEN, hex("01 0e 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e "
								  "02 0a 01 02 03 04 05 06 07 08 09 0a")).out,
		      t50.done(0)}),
		 {}, TDS_SUCCEED, -1, false,
		 [](TDSSOCKET *tds) {
			 // Here the blocks take 16 and 12 bytes, so the cut at 22 falls after six bytes of the
			 // second.
			 Bytes want = hex("01 0e 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 02 0a 01 02 03 04");
			 EXPECT_EQ(Bytes(tds->capabilities, tds->capabilities + 22), want);
		 }},
	};

	for (const Case &c : cases) {
		for (const auto &cut : every_cut(c.reply.size())) {
			SCOPED_TRACE(std::string(c.name) + ", " + cut_text(cut));
			Conn conn(c.version, c.le);
			// The answer to the spid query is packetized separately, because it is a reply of its
			// own and must not share a packet with the login reply.
			Bytes stream = wire::packetize(c.reply, cut);
			if (!c.after.empty()) {
				Bytes more = wire::packetize(c.after, {});
				stream.insert(stream.end(), more.begin(), more.end());
			}
			conn.reply_packets(stream);
			EXPECT_EQ(tds_process_login_tokens(conn.tds()), c.rc);
			EXPECT_EQ(conn.tds()->spid, c.spid);
			auto sent = conn.sent();
			if (c.query_sent) {
				ASSERT_EQ(sent.size(), 1u);
				EXPECT_EQ(sent[0].type, TDS_PKT_QUERY);
				// On 7.1 the query packet holds just the text in little-endian UCS-2, so the whole
				// payload can be compared.
				Writer q{true, {}};
				q.ucs2("select @@spid");
				EXPECT_EQ(sent[0].payload, q.out);
				// Idle again means that the answer to the extra query was read to its DONE and
				// nothing is left over for the first real query.
				EXPECT_EQ(conn.tds()->state, TDS_IDLE);
			} else {
				EXPECT_TRUE(sent.empty());
			}
			if (c.check)
				c.check(conn.tds());
		}
	}
}
