/*
 * Checks state changes, error reporting and small helpers from tds.h by driving them with real
 * TDSSOCKET records and comparing results with tables. In the fixture tests a context carries an
 * error handler that copies each message into one global list and answers with a global value, so
 * a test sets the answer, makes a call, then reads the list. Both globals outlive a test, so they
 * are reset before each one, and table loops clear the list again per row. The helper tests at the
 * end need no context and manage their sockets by hand.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A copy of one message that stays readable after the handler returns. Null strings are stored as
// empty ones, so has_sql_state keeps apart "no state given" and "empty state". The ctx and tds
// pointers are kept for identity checks.
struct SeenMessage {
	const TDSCONTEXT *ctx;
	TDSSOCKET *tds;
	unsigned msgno;
	int severity;
	std::string server, message, sql_state;
	bool has_sql_state;
	int state, line_number, oserr, priv_msg_type;
	bool has_proc_name;
};

// Global because the handler is a plain function and has no fixture to write to.
std::vector<SeenMessage> seen;
int handler_answer = TDS_INT_CANCEL;

// Appends before answering, so the size of seen equals the number of handler calls since the last
// clear.
int
recording_handler(const TDSCONTEXT *ctx, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	seen.push_back({ctx, tds, msg->msgno, msg->severity, msg->server ? msg->server : "",
			msg->message ? msg->message : "", msg->sql_state ? msg->sql_state : "",
			msg->sql_state != nullptr, msg->state, msg->line_number, msg->oserr, msg->priv_msg_type,
			msg->proc_name != nullptr});
	return handler_answer;
}

struct SocketDeleter {
	void operator()(TDSSOCKET *tds) const
	{
		// With -1 in place, tds_free_socket has no descriptor number to close; a made-up 5 could
		// belong to something else open in the test process. A test that stores a real descriptor
		// must therefore close it itself.
		tds->s = -1;	// the tests use made-up descriptors
		tds_free_socket(tds);
	}
};
using SocketPtr = std::unique_ptr<TDSSOCKET, SocketDeleter>;

class Util : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Zeroing first leaves each field other than the handler null or 0. Sockets made from ctx
		// are locals of the test bodies, so they are released before this member goes away.
		memset(&ctx, 0, sizeof(ctx));
		ctx.err_handler = recording_handler;
		seen.clear();
		handler_answer = TDS_INT_CANCEL;
	}
	// Writes the state field directly instead of calling tds_set_state, so a test can start in any
	// state without triggering the checks it is about to test. If allocation fails the result is
	// empty, which is why callers assert on it before use.
	SocketPtr make_socket(TDS_STATE state, int s)
	{
		SocketPtr tds(tds_alloc_socket(&ctx, 512));
		EXPECT_TRUE(tds);
		if (tds) {
			tds->state = state;
			tds->s = s;
		}
		return tds;
	}
	TDSCONTEXT ctx;
};

// Each row gives a start state, a descriptor, the requested state, the state that must result and
// the error expected. A refused move leaves the state as it was. Refusals are silent except for
// moves to TDS_QUERYING: from PENDING or READING they report TDSERPND, from DEAD they report
// TDSEWRIT. The descriptor decides one outcome here: DEAD to IDLE works with 5 and is refused with
// -1.
TEST_F(Util, StateTransitions)
{
	constexpr int none = 0;
	struct Case {
		TDS_STATE from;
		int s;
		TDS_STATE to;
		TDS_STATE result;
		int error;
	} cases[] = {
		{TDS_IDLE, 5, TDS_IDLE, TDS_IDLE, none},
		{TDS_IDLE, 5, TDS_QUERYING, TDS_QUERYING, none},
		{TDS_IDLE, 5, TDS_PENDING, TDS_IDLE, none},
		{TDS_IDLE, 5, TDS_READING, TDS_IDLE, none},
		{TDS_IDLE, 5, TDS_DEAD, TDS_DEAD, none},

		{TDS_QUERYING, 5, TDS_IDLE, TDS_IDLE, none},
		{TDS_QUERYING, 5, TDS_QUERYING, TDS_QUERYING, none},
		{TDS_QUERYING, 5, TDS_PENDING, TDS_PENDING, none},
		{TDS_QUERYING, 5, TDS_READING, TDS_QUERYING, none},
		{TDS_QUERYING, 5, TDS_DEAD, TDS_DEAD, none},

		{TDS_PENDING, 5, TDS_IDLE, TDS_IDLE, none},
		{TDS_PENDING, 5, TDS_QUERYING, TDS_PENDING, TDSERPND},
		{TDS_PENDING, 5, TDS_PENDING, TDS_PENDING, none},
		{TDS_PENDING, 5, TDS_READING, TDS_READING, none},
		{TDS_PENDING, 5, TDS_DEAD, TDS_DEAD, none},

		{TDS_READING, 5, TDS_IDLE, TDS_IDLE, none},
		{TDS_READING, 5, TDS_QUERYING, TDS_READING, TDSERPND},
		{TDS_READING, 5, TDS_PENDING, TDS_PENDING, none},
		{TDS_READING, 5, TDS_READING, TDS_READING, none},
		{TDS_READING, 5, TDS_DEAD, TDS_DEAD, none},

		{TDS_DEAD, 5, TDS_IDLE, TDS_IDLE, none},	// still has a descriptor
		{TDS_DEAD, -1, TDS_IDLE, TDS_DEAD, none},
		{TDS_DEAD, -1, TDS_QUERYING, TDS_DEAD, TDSEWRIT},
		{TDS_DEAD, 5, TDS_QUERYING, TDS_DEAD, TDSEWRIT},
		{TDS_DEAD, -1, TDS_PENDING, TDS_DEAD, none},
		{TDS_DEAD, -1, TDS_READING, TDS_DEAD, none},
		{TDS_DEAD, -1, TDS_DEAD, TDS_DEAD, none},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " s=" << c.s);
		seen.clear();
		SocketPtr tds = make_socket(c.from, c.s);
		ASSERT_TRUE(tds);
		// The return value and the stored field are checked separately, as callers may rely on
		// either.
		EXPECT_EQ(tds_set_state(tds.get(), c.to), c.result);
		EXPECT_EQ(tds->state, c.result);
		if (c.error) {
			// ASSERT rather than EXPECT, since the next lines index seen[0] and must not run on an
			// empty list.
			ASSERT_EQ(seen.size(), 1u);
			EXPECT_EQ(seen[0].msgno, (unsigned) c.error);
			EXPECT_EQ(seen[0].tds, tds.get());
		} else {
			EXPECT_TRUE(seen.empty());
		}
	}
}

TEST_F(Util, PendingRefusalReportsSeverity7)
{
	SocketPtr tds = make_socket(TDS_PENDING, 5);
	ASSERT_TRUE(tds);
	tds_set_state(tds.get(), TDS_QUERYING);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].severity, 7);
	EXPECT_EQ(seen[0].message, "Attempt to initiate a new Adaptive Server operation with results pending");
}

TEST_F(Util, QueryingClearsThePreviousReply)
{
	SocketPtr tds = make_socket(TDS_IDLE, 5);
	ASSERT_TRUE(tds);
	// Fills in what a finished reply leaves behind, with values that differ from the reset ones:
	// 12 against -1 for rows_affected, 10 against 0 for internal_sp_called.
	tds->res_info = tds_alloc_results(1);
	tds->current_results = tds->res_info;
	tds->rows_affected = 12;
	tds->internal_sp_called = 10;
	tds->cur_cursor = tds_alloc_cursor(tds.get(), "c", 1, "select 1", 8);
	ASSERT_TRUE(tds->res_info && tds->cur_cursor);
	// One reference belongs to the tds->cursors list and one to cur_cursor. Entering TDS_QUERYING
	// drops the second, so the count goes from 2 to 1 and the cursor itself survives.
	ASSERT_EQ(tds->cur_cursor->ref_count, 2);

	ASSERT_EQ(tds_set_state(tds.get(), TDS_QUERYING), TDS_QUERYING);
	EXPECT_EQ(tds->res_info, nullptr);
	EXPECT_EQ(tds->current_results, nullptr);
	EXPECT_EQ(tds->rows_affected, -1);
	EXPECT_EQ(tds->internal_sp_called, 0);
	EXPECT_EQ(tds->cur_cursor, nullptr);
	ASSERT_NE(tds->cursors, nullptr);	// the list keeps its own reference
	EXPECT_EQ(tds->cursors->ref_count, 1);
}

// The counterpart of the previous test: asking for TDS_QUERYING while already there must not run
// the clearing step, or results of the current request would be lost.
TEST_F(Util, SameStateHasNoSideEffects)
{
	SocketPtr tds = make_socket(TDS_QUERYING, 5);
	ASSERT_TRUE(tds);
	tds->res_info = tds_alloc_results(1);
	tds->rows_affected = 12;
	tds->internal_sp_called = 10;
	EXPECT_EQ(tds_set_state(tds.get(), TDS_QUERYING), TDS_QUERYING);
	EXPECT_NE(tds->res_info, nullptr);
	EXPECT_EQ(tds->rows_affected, 12);
	EXPECT_EQ(tds->internal_sp_called, 10);
}

// The answer is honoured as given for TDSETIME alone, apart from TDS_INT_TIMEOUT, which sends a
// cancel and comes back as TDS_INT_CONTINUE. For the other errors listed, whatever the handler
// says ends as TDS_INT_CANCEL. Without a context or a handler the result is TDS_INT_CANCEL too,
// even for a time-out.
TEST_F(Util, ErrorAnswers)
{
	// Markers stored in the answer column; they cannot clash with real answers, which start at 1.
	constexpr int no_context = -1, no_handler = 0;
	struct Case {
		int msgno;
		int answer;	// what the handler says, or no_context / no_handler
		int result;
		bool cancel_sent;
	} cases[] = {
		{TDSEREAD, no_context, TDS_INT_CANCEL, false},
		{TDSEREAD, no_handler, TDS_INT_CANCEL, false},
		{TDSETIME, no_context, TDS_INT_CANCEL, false},
		{TDSETIME, no_handler, TDS_INT_CANCEL, false},
		{TDSETIME, TDS_INT_CONTINUE, TDS_INT_CONTINUE, false},
		{TDSETIME, TDS_INT_CANCEL, TDS_INT_CANCEL, false},
		{TDSETIME, TDS_INT_TIMEOUT, TDS_INT_CONTINUE, true},
		{TDSETIME, 7, 7, false},	// an unknown answer stays for the time-out
		{TDSEREAD, TDS_INT_CONTINUE, TDS_INT_CANCEL, false},
		{TDSEREAD, TDS_INT_CANCEL, TDS_INT_CANCEL, false},
		{TDSEREAD, TDS_INT_TIMEOUT, TDS_INT_CANCEL, false},
		{TDSEWRIT, 7, TDS_INT_CANCEL, false},
		{TDSEVERDOWN, TDS_INT_CONTINUE, TDS_INT_CANCEL, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "msgno " << c.msgno << " answer " << c.answer);
		seen.clear();
		int sv[2];
		// A real connected pair is needed here, because the cancel is written to sv[0] and read
		// back from sv[1].
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		SocketPtr tds = make_socket(TDS_PENDING, sv[0]);
		ASSERT_TRUE(tds);
		// A context that exists but has a null err_handler, for the no_handler rows.
		TDSCONTEXT bare;
		memset(&bare, 0, sizeof(bare));
		const TDSCONTEXT *use = c.answer == no_context ? nullptr : c.answer == no_handler ? &bare : &ctx;
		handler_answer = c.answer;

		EXPECT_EQ(tdserror(use, tds.get(), c.msgno, 0), c.result);
		EXPECT_EQ(tds->in_cancel != 0, c.cancel_sent);
		EXPECT_EQ(seen.size(), use == &ctx ? 1u : 0u);

		// what reached the peer: one attention packet (type 6, last-packet status, header only)
		unsigned char got[64];
		// Without MSG_DONTWAIT the rows that send nothing would block here. In those rows -1 means
		// no data is waiting; 0 would mean the other end had been closed.
		const ssize_t n = recv(sv[1], got, sizeof(got), MSG_DONTWAIT);
		if (c.cancel_sent) {
			ASSERT_EQ(n, 8);
			EXPECT_EQ(got[0], TDS_PKT_CANCEL);
			EXPECT_EQ(got[1], 1);
			// The packet length is big-endian in bytes 2 and 3: 0 * 256 + 8 = 8, the header alone.
			EXPECT_EQ(got[2] * 256 + got[3], 8);
		} else {
			EXPECT_EQ(n, -1);
		}
		// Release the record first; its deleter forgets the descriptor without closing it, so both
		// ends are closed by hand below.
		tds.reset();
		close(sv[0]);
		close(sv[1]);
	}
}

// With no socket there is nowhere to send a cancel, yet the answer must still be turned into
// TDS_INT_CONTINUE and the handler must still be called.
TEST_F(Util, TimeoutAnswerWithoutSocketRecord)
{
	handler_answer = TDS_INT_TIMEOUT;
	EXPECT_EQ(tdserror(&ctx, nullptr, TDSETIME, 0), TDS_INT_CONTINUE);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].tds, nullptr);
}

// The SQL state is looked up independently of the text: TDSEPWD has "28000" although its text is
// the fallback. The '%.*s' marks in the conversion message reach the handler unexpanded.
TEST_F(Util, MessageHandedToTheHandler)
{
	struct Case {
		int msgno;
		int severity;
		const char *text;
		const char *sql_state;	// nullptr: none
	} cases[] = {
		{TDSEWRIT, 9, "Write to the server failed", "08S01"},
		{TDSETIME, 6, "Adaptive Server connection timed out", nullptr},
		{TDSERPND, 7, "Attempt to initiate a new Adaptive Server operation with results pending", "24000"},
		{TDSEICONVAVAIL, 4,
		 "Character set conversion is not available between client character set '%.*s' and server "
		 "character set '%.*s'",
		 "42000"},
		{TDSEPORTINSTANCE, 2, "Both port and instance specified", nullptr},
		{TDSEUHST, 2, "Unknown host machine name.", nullptr},
		{TDSEVERDOWN, 11, "unrecognized msgno", nullptr},
		{TDSEPWD, 11, "unrecognized msgno", "28000"},
		{TDSECLOSEIN, 11, "unrecognized msgno", nullptr},
		{12345, 11, "unrecognized msgno", nullptr},
	};
	SocketPtr tds = make_socket(TDS_IDLE, 5);
	ASSERT_TRUE(tds);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.msgno);
		seen.clear();
		// A nonzero last argument, so that the oserr check below would notice if it were dropped.
		tdserror(&ctx, tds.get(), c.msgno, 104);
		ASSERT_EQ(seen.size(), 1u);
		const SeenMessage &m = seen[0];
		EXPECT_EQ(m.ctx, &ctx);
		EXPECT_EQ(m.tds, tds.get());
		EXPECT_EQ(m.msgno, (unsigned) c.msgno);
		EXPECT_EQ(m.severity, c.severity);
		EXPECT_EQ(m.message, c.text);
		EXPECT_EQ(m.has_sql_state, c.sql_state != nullptr);
		// Comparing a std::string with a null pointer is undefined, so rows without a state stop
		// at the flag check.
		if (c.sql_state) {
			EXPECT_EQ(m.sql_state, c.sql_state);
		}
		EXPECT_EQ(m.server, "OpenClient");
		EXPECT_EQ(m.state, -1);
		EXPECT_EQ(m.line_number, -1);
		EXPECT_EQ(m.oserr, 104);
		EXPECT_EQ(m.priv_msg_type, 0);
		EXPECT_FALSE(m.has_proc_name);
	}
}

// Every client-side error number and the severity and text it is reported with; the numbers
// without a row of their own share the closing row's.
TEST_F(Util, ErrorNumbersAndTheirTexts)
{
	// The fallback text, paired with severity 11. Having a named constant is not enough to avoid
	// it: TDSEMEM and TDSEVERDOWN get it just like 2405 or -1.
	const char *unknown = "unrecognized msgno";
	struct Case {
		int msgno;
		int severity;
		const char *text;
	} cases[] = {
		{TDSEICONVIU, 4, "Buffer exhausted converting characters from client into server's character set"},
		{TDSEICONVAVAIL, 4,
		 "Character set conversion is not available between client character set '%.*s' and server "
		 "character set '%.*s'"},
		{TDSEICONVO, 4,
		 "Error converting characters into server's character set. Some character(s) could not be "
		 "converted"},
		{TDSEICONVI, 4,
		 "Some character(s) could not be converted into client's character set.  Unconverted bytes were "
		 "changed to question marks ('?')"},
		{TDSEICONV2BIG, 4, "Some character(s) could not be converted into client's character set"},
		{TDSEPORTINSTANCE, 2, "Both port and instance specified"},
		{TDSERPND, 7, "Attempt to initiate a new Adaptive Server operation with results pending"},
		{TDSEBTOK, 9, "Bad token from the server: Datastream processing out of sync"},
		{TDSECAP, 9, "DB-Library capabilities not accepted by the Server"},
		{TDSECAPTYP, 9, "Unexpected capability type in CAPABILITY datastream"},
		{TDSECLOS, 9, "Error in closing network connection"},
		{TDSECONN, 9, "Unable to connect: Adaptive Server is unavailable or does not exist"},
		{TDSEEUNR, 9, "Unsolicited event notification received"},
		{TDSEFCON, 9, "Adaptive Server connection failed"},
		{TDSENEG, 9, "Negotiated login attempt failed"},
		{TDSEOOB, 9, "Error in sending out-of-band data to the server"},
		{TDSEREAD, 9, "Read from the server failed"},
		{TDSETIME, 6, "Adaptive Server connection timed out"},
		{TDSESEOF, 9, "Unexpected EOF from the server"},
		{TDSEINTF, 2, "Server name not found in configuration files."},
		{TDSESOCK, 9, "Unable to open socket"},
		{TDSESYNC, 9, "Read attempted while out of synchronization with Adaptive Server"},
		{TDSEUHST, 2, "Unknown host machine name."},
		{TDSEUMSG, 9, "Unknown message-id in MSG datastream"},
		{TDSEUSCT, 9, "Unable to set communications timer"},
		{TDSEUTDS, 9, "Unrecognized TDS version received from the server"},
		{TDSEWRIT, 9, "Write to the server failed"},
		{TDSEOK, 11, unknown},
		{TDSEVERDOWN, 11, unknown},
		{TDSEMEM, 11, unknown},
		{TDSEPWD, 11, unknown},
		{TDSEBPROBADTYP, 11, unknown},
		{TDSECLOSEIN, 11, unknown},
		{2405, 11, unknown},
		{20005, 11, unknown},
		{20018, 11, unknown},
		{-1, 11, unknown},
	};
	SocketPtr tds = make_socket(TDS_IDLE, 5);
	ASSERT_TRUE(tds);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.msgno);
		seen.clear();
		tdserror(&ctx, tds.get(), c.msgno, 0);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].severity, c.severity);
		EXPECT_EQ(seen[0].message, c.text);
	}
}

// A missing or empty file gives an empty string, so the caller's comparison fails instead of the
// read.
std::string
slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Compares the whole dump file with the expected text, so an extra, missing or reordered trace
// line fails the test, and a change in trace wording must be repeated here.
TEST_F(Util, TraceOfStatesAndErrors)
{
	// Must be a writable array, as mkstemp replaces the X characters in place. Its descriptor is
	// closed at once because tdsdump_open takes the name.
	char tmpl[] = "/tmp/utiltraceXXXXXX";
	const int fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	close(fd);
	// The flags are global to the process, so they are put back at the end for later tests.
	const int saved = tds_debug_flags;
	tds_debug_flags = (1 << 1) | (1 << 2) | (1 << 7);	// no prefix bits
	ASSERT_EQ(tdsdump_open(tmpl), 1);

	SocketPtr tds = make_socket(TDS_IDLE, 5);
	ASSERT_TRUE(tds);
	// Refused and traced as a logic error, with the state left at IDLE; that is why the next line
	// of the trace reads "from IDLE to DEAD".
	tds_set_state(tds.get(), TDS_READING);
	tds_set_state(tds.get(), TDS_DEAD);
	handler_answer = TDS_INT_CONTINUE;
	tdserror(&ctx, tds.get(), TDSEREAD, 0);
	handler_answer = TDS_INT_TIMEOUT;
	tds_set_state(tds.get(), TDS_IDLE);	// descriptor 5 is still set
	tds_debug_flags &= ~(1 << 7);	// leave out the result release's own trace
	tds_set_state(tds.get(), TDS_QUERYING);
	tds_debug_flags |= 1 << 7;
	tds_set_state(tds.get(), TDS_PENDING);
	tdserror(nullptr, nullptr, TDSETIME, 0);
	// Close before reading so that the file is complete. The socket is released later, at scope
	// end, so its release cannot add to the trace.
	tdsdump_close();
	tds_debug_flags = saved;

	std::string got = slurp(tmpl);
	unlink(tmpl);
	// The addresses differ from run to run, so this line is formatted at run time with %p.
	char expect_ptrs[128];
	snprintf(expect_ptrs, sizeof(expect_ptrs), "tdserror(%p, %p, %d, %d)\n", (void *) &ctx, (void *) tds.get(),
		 TDSEREAD, 0);
	// "(nil)" is how glibc prints a null pointer with %p; another C library may print it
	// differently.
	const std::string want = std::string("logic error: cannot change query state from IDLE to READING\n"
					     "Changed query state from IDLE to DEAD\n") +
				 expect_ptrs +
				 "tdserror: client library returned TDS_INT_CONTINUE(1)\n"
				 "exit: TDS_INT_CONTINUE(1) valid only for TDSETIME\n"
				 "tdserror: returning TDS_INT_CANCEL(2)\n"
				 "Changed query state from DEAD to IDLE\n"
				 "Changed query state from IDLE to QUERYING\n"
				 "Changed query state from QUERYING to PENDING\n"
				 "tdserror((nil), (nil), 20003, 0)\n"
				 "tdserror: client library not called because either tds_ctx ((nil)) or "
				 "tds_ctx->err_handler is NULL\n"
				 "tdserror: returning TDS_INT_CANCEL(2)\n";
	EXPECT_EQ(got, want);
}

// The two bytes of the wire value become tens and units: 0x402 gives 4 * 10 + 2 = 42 and the text
// "4.2".
TEST(UtilHelpers, Version)
{
	struct Case {
		TDS_USMALLINT wire;
		int number;
		const char *text;
	} cases[] = {
		{0x402, 42, "4.2"}, {0x406, 46, "4.6"}, {0x500, 50, "5.0"}, {0x700, 70, "7.0"}, {0x701, 71, "7.1"},
	};
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	for (const Case &c : cases) {
		tds->tds_version = c.wire;
		// Filled with x so that a missing terminator shows: the text would then read "4.2xxxx".
		char buf[8] = "xxxxxxx";
		EXPECT_EQ(tds_version(tds, buf), c.number);
		EXPECT_STREQ(buf, c.text);
		// The buffer is optional; a null one still yields the number.
		EXPECT_EQ(tds_version(tds, nullptr), c.number);
	}
	tds_free_socket(tds);
	char untouched[8] = "keep";
	// A null socket gives 0 and must leave the caller's buffer alone.
	EXPECT_EQ(tds_version(nullptr, untouched), 0);
	EXPECT_STREQ(untouched, "keep");
}

// The swap is in place and returns the length. Covers length 0, where data() may be null, and odd
// lengths, where the middle byte stays put.
TEST(UtilHelpers, SwapBytes)
{
	struct Case {
		std::vector<unsigned char> in, out;
	} cases[] = {
		{{}, {}},
		{{1}, {1}},
		{{1, 2}, {2, 1}},
		{{1, 2, 3}, {3, 2, 1}},
		{{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
	};
	for (Case &c : cases) {
		std::vector<unsigned char> buf = c.in;
		EXPECT_EQ(tds_swap_bytes(buf.data(), (int) buf.size()), (int) buf.size());
		EXPECT_EQ(buf, c.out);
	}
}

TEST(UtilHelpers, RequestCapability)
{
	// Byte 0 is the block type, byte 1 the mask length, then the mask with its highest
	// capabilities first. Capability cap is bit cap % 8 of byte len + 1 - cap / 8. For 59 with
	// length 9 that is bit 3 of byte 10 - 7 = 3, which holds 0x08. The result is the masked bit,
	// not 0 or 1.
	const unsigned char defaultcaps[22] = {0x01, 0x09, 0x00, 0x08, 0x0f, 0x6d, 0x7f, 0xff, 0xff, 0xff, 0xfe, 0x02, 0x09,
					       0x00, 0x00, 0x00, 0x00, 0x02, 0x68, 0x00, 0x00, 0x00};
	struct Case {
		unsigned char type, len;
		int cap;
		int expected;
	} cases[] = {
		{1, 9, 0, 0},		// capability numbers start at 1
		{1, 9, -3, 0},
		{1, 9, 1, 0x02},	// last mask byte 0xfe, bit 1
		{1, 9, 8, 0x01},	// next byte up, bit 0
		{1, 9, 59, 0x08},	// byte 3 (0x08), bit 3
		{1, 9, 58, 0},
		{1, 9, 71, 0},		// first mask byte is 0
		{1, 9, 72, 0},		// beyond the block
		{2, 9, 1, 0},		// not a request block
		{1, 30, 1, 0},		// a length that would index past the 22 bytes
	};
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cap);
		// Restored for each row because the next two lines overwrite the type and length. Length
		// 30 would put capability 1 at byte 31, past the last index 21, so 0 is expected.
		memcpy(tds->capabilities, defaultcaps, sizeof(defaultcaps));
		tds->capabilities[0] = c.type;
		tds->capabilities[1] = c.len;
		EXPECT_EQ(tds_get_req_capability(tds, c.cap), c.expected);
	}
	tds_free_socket(tds);
}

// Literal numbers pin the mapping itself; 0 and 4 are the neighbours just outside the known range.
TEST(UtilHelpers, RetName)
{
	EXPECT_STREQ(retname(1), "TDS_INT_CONTINUE");
	EXPECT_STREQ(retname(2), "TDS_INT_CANCEL");
	EXPECT_STREQ(retname(3), "TDS_INT_TIMEOUT");
	EXPECT_STREQ(retname(0), "nonesuch");
	EXPECT_STREQ(retname(4), "nonesuch");
}

TEST(UtilHelpers, MillisecondClockAdvances)
{
	const unsigned a = tds_gettime_ms();
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	const unsigned b = tds_gettime_ms();
	// Unsigned subtraction stays right if the counter wraps in between: from 4294967290 to 24 is
	// 30. The lower bound allows 5 ms of clock coarseness, and the upper one would catch a wrong
	// unit, as 30 ms is 30000 microseconds.
	EXPECT_GE(b - a, 25u);
	EXPECT_LT(b - a, 5000u);
}

}  // namespace
