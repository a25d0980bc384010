// Language requests as they go on the wire, and the client-side placeholder scanner.
#include <gtest/gtest.h>

#include "token_harness.h"

#include <cstring>
#include <string>

using namespace tokens;

namespace {

// Gives the expected bytes for 7.x text. Every case here passes plain ASCII, so each character
// takes two bytes and "select 1" becomes 16.
Bytes ucs2(std::string_view s)
{
	Writer w{true, {}};
	w.ucs2(s);
	return w.out;
}

} // namespace

// The version decides both the wrapping and the packet type. 4.2 sends the bare text, 5.0 puts it
// in a token under TDS_PKT_NORMAL, and 7.x sends UCS-2. The 5.0 length of 9 counts the status byte
// plus the 8 characters, but not the marker or the length field itself.
TEST(SubmitQuery, SelectOneInEveryVersionAndByteOrder)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool le;
		unsigned char type;
		Bytes payload;
	} cases[] = {
		{"4.2 big-endian", 0x402, false, TDS_PKT_QUERY, hex("73 65 6c 65 63 74 20 31")},
		{"4.2 little-endian", 0x402, true, TDS_PKT_QUERY, hex("73 65 6c 65 63 74 20 31")},
		// LANGUAGE token: marker, length 9 in the connection's order, status 0, the text
		{"5.0 big-endian", 0x500, false, TDS_PKT_NORMAL, hex("21 00 00 00 09 00 73 65 6c 65 63 74 20 31")},
		{"5.0 little-endian", 0x500, true, TDS_PKT_NORMAL, hex("21 09 00 00 00 00 73 65 6c 65 63 74 20 31")},
		{"7.0 UCS-2", 0x700, true, TDS_PKT_QUERY, ucs2("select 1")},
		{"7.1 UCS-2", 0x701, true, TDS_PKT_QUERY, ucs2("select 1")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(c.version, c.le);
		ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
		// A submitted query leaves the connection waiting for its reply, and this state is what
		// makes a second submit fail until the reply is dealt with.
		EXPECT_EQ(conn.tds()->state, TDS_PENDING);
		auto sent = conn.sent();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].type, c.type);
		EXPECT_EQ(sent[0].status, 1);
		// The header's length field includes the 8 header bytes: 8 + 8 = 16 for 4.2, 8 + 14 = 22
		// for 5.0 and 8 + 16 = 24 for UCS-2.
		EXPECT_EQ(sent[0].length, 8 + c.payload.size());
		EXPECT_EQ(sent[0].payload, c.payload);
	}
}

TEST(SubmitQuery, Tds72StartsWithTheTransactionHeader)
{
	Conn conn(0x702, true);
	// Eight different bytes, so a reordered or partly copied descriptor would show up in the
	// comparison.
	const TDS_UCHAR descriptor[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
	memcpy(conn.tds()->tds9_transaction, descriptor, 8);
	ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	// All fields are least significant byte first: total length 0x16 = 22 including itself, header
	// length 0x12 = 18 including itself, header type 2, the 8-byte descriptor, then a request
	// count of 1. So 4 + 4 + 2 + 8 + 4 = 22, and the text follows directly.
	Bytes want = hex("16 00 00 00 12 00 00 00 02 00 a1 a2 a3 a4 a5 a6 a7 a8 01 00 00 00");
	Bytes text = ucs2("select 1");
	want.insert(want.end(), text.begin(), text.end());
	EXPECT_EQ(sent[0].payload, want);
}

TEST(SubmitQuery, BatchLongerThanOnePacketGoesOutInPackets)
{
	for (TDS_USMALLINT version : {0x402, 0x701}) {
		SCOPED_TRACE(version);
		Conn conn(version, true, 512);
		// Grows to 9 + 53 * 19 = 1016 characters. A 512-byte packet carries 504 bytes after its
		// header, so this takes 3 packets as single bytes and 5 as 2032 bytes of UCS-2. The
		// minimums checked below, 2 and 4, are lower than that.
		std::string batch = "select 1 ";
		while (batch.size() < 1000)
			batch += "union all select 1 ";
		ASSERT_EQ(tds_submit_query(conn.tds(), batch.c_str()), TDS_SUCCEED);
		auto sent = conn.sent();
		Bytes all;
		for (size_t i = 0; i < sent.size(); ++i) {
			EXPECT_EQ(sent[i].type, TDS_PKT_QUERY);
			// Only the last packet carries status 1, which ends the request; an earlier 1 would
			// have the server run a cut-off batch.
			EXPECT_EQ(sent[i].status, i + 1 == sent.size() ? 1 : 0);
			EXPECT_LE(sent[i].length, 512u);
			if (i + 1 < sent.size()) {
				EXPECT_EQ(sent[i].length, 512u);
			}
			all.insert(all.end(), sent[i].payload.begin(), sent[i].payload.end());
		}
		Bytes want = version >= 0x700 ? ucs2(batch) : Bytes(batch.begin(), batch.end());
		EXPECT_GE(sent.size(), version >= 0x700 ? 4u : 2u);
		// Joining the payloads shows that no byte is lost, repeated or reordered where one packet
		// ends and the next begins.
		EXPECT_EQ(all, want);
	}
}

// A refusal must leave the connection as it was: same state, no bytes on the wire, and exactly one
// TDSERPND error, so that the outstanding reply can still be read.
TEST(SubmitQuery, RefusedWhileAReplyIsPendingOrBeingRead)
{
	for (TDS_STATE state : {TDS_PENDING, TDS_READING}) {
		Conn conn(0x701, true);
		conn.tds()->state = state;
		EXPECT_EQ(tds_submit_query(conn.tds(), "select 2"), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, state);
		EXPECT_TRUE(conn.sent().empty());
		EXPECT_EQ(conn.calls.errors, std::vector<unsigned>{TDSERPND});
	}
	Conn conn(0x701, true);
	// A null query fails too, but here the connection is idle beforehand and has to remain idle.
	EXPECT_EQ(tds_submit_query(conn.tds(), nullptr), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
}

TEST(SubmitQuery, SecondQueryBeforeTheReplyIsReadSendsNothing)
{
	Conn conn(0x500, false);
	ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	// sent() hands over only what has arrived since the previous call. This call takes the first
	// query, so the empty result below speaks for the second one alone.
	EXPECT_EQ(conn.sent().size(), 1u);
	EXPECT_EQ(tds_submit_query(conn.tds(), "select 2"), TDS_FAIL);
	EXPECT_TRUE(conn.sent().empty());
}

TEST(SubmitQuery, TextTheServerCannotTakeFailsWithNothingSent)
{
	Conn conn(0x701, true); // a UTF-8 client: a lone continuation byte is not a character
	EXPECT_EQ(tds_submit_query(conn.tds(), "select '\x80'"), TDS_FAIL);
	// The state has to return to idle after the failed conversion; if it stayed at querying or
	// pending, the connection would look busy with a request that never left.
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());
	// and the connection still works
	EXPECT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	EXPECT_EQ(conn.sent().size(), 1u);
}

// TDS_QUERYING does not block a new submit, unlike pending or reading. The ten bytes already
// buffered and the RPC packet type must both be dropped, or the server would get them in front of
// the new text.
TEST(SubmitQuery, AbandonedHalfBuiltRequestIsNotSentAlong)
{
	Conn conn(0x402, false);
	conn.tds()->state = TDS_QUERYING;
	conn.tds()->out_flag = TDS_PKT_RPC;
	tds_put_n(conn.tds(), "half-built", 10);
	ASSERT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].type, TDS_PKT_QUERY);
	EXPECT_EQ(sent[0].payload, hex("73 65 6c 65 63 74 20 31"));
}

// On 5.0 a question mark outside quotes stands for a parameter, and this call supplies none, so it
// fails before sending. A quoted one is ordinary text: length 0x0e = 14 is the status byte plus 13
// characters.
TEST(SubmitQuery, Tds5PlaceholdersOutsideQuotesNeedParameters)
{
	{
		Conn conn(0x500, false);
		EXPECT_EQ(tds_submit_query(conn.tds(), "select ?"), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
	}
	{
		Conn conn(0x500, false);
		ASSERT_EQ(tds_submit_query(conn.tds(), "select 'why?'"), TDS_SUCCEED);
		auto sent = conn.sent();
		ASSERT_EQ(sent.size(), 1u);
		Bytes want = hex("21 00 00 00 0e 00");
		std::string text = "select 'why?'";
		want.insert(want.end(), text.begin(), text.end());
		EXPECT_EQ(sent[0].payload, want);
	}
	{
		// on 4.x the text goes unchanged, placeholders included
		Conn conn(0x402, false);
		ASSERT_EQ(tds_submit_query(conn.tds(), "select ?"), TDS_SUCCEED);
		auto sent = conn.sent();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].payload, hex("73 65 6c 65 63 74 20 3f"));
	}
}

TEST(SubmitQuery, FormattedText)
{
	Conn conn(0x402, false);
	// The arguments are put into the text on the client, so the server sees an ordinary batch with
	// no trace of the format.
	ASSERT_EQ(tds_submit_queryf(conn.tds(), "select %d, '%s'", 42, "x"), TDS_SUCCEED);
	auto sent = conn.sent();
	ASSERT_EQ(sent.size(), 1u);
	std::string text = "select 42, 'x'";
	EXPECT_EQ(sent[0].payload, Bytes(text.begin(), text.end()));
}

TEST(RequestFraming, AsciiToUcs2)
{
	char buf[32];
	// The result counts bytes, not characters: 10 characters give 20. Only those 20 are compared,
	// as the rest of the buffer is uninitialised.
	EXPECT_EQ(tds_ascii_to_ucs2(buf, "sp_prepare"), 20u);
	EXPECT_EQ(Bytes(buf, buf + 20), ucs2("sp_prepare"));
}

TEST(Placeholders, ScannerSkipsQuotesNamesAndComments)
{
	struct Case {
		const char *text;
		int count;
		int first; // offset of the first placeholder, -1 for none
	} cases[] = {
		{"select ?", 1, 7},
		{"select 'it''s ?' , ?", 1, 19},
		{"select \"a?b\", ?", 1, 14},
		{"select [x?]], y], ?", 1, 18},
		{"select ? -- ?\n?", 2, 7},
		{"select /* ? */ ?", 1, 15},
		{"select /*/ ? */ 1", 0, -1},
		{"select 'x'?", 1, 10},
		{"select 'unterminated?", 0, -1},
		{"select /* unterminated ?", 0, -1},
		{"select 1 - 2 / 3, ?", 1, 18},
		{"", 0, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(tds_count_placeholders(c.text), c.count);
		const char *p = tds_next_placeholder(c.text);
		EXPECT_EQ(p ? static_cast<int>(p - c.text) : -1, c.first);
	}
	EXPECT_EQ(tds_next_placeholder(nullptr), nullptr);
}

// Placeholders are numbered from the left as @P1, @P2 and so on, and the matching parameters take
// the same names. Too few parameters is refused with a null result, while surplus ones are
// allowed.
TEST(Placeholders, Tds5RenamingGivesTextAndParametersNames)
{
	struct Case {
		const char *text;
		int params;
		const char *result; // nullptr: refused
	} cases[] = {
		{"select ?, ?", 3, "select @P1, @P2"},
		{"select ?", 0, nullptr},
		{"select ?, ?, ?", 2, nullptr},
		{"select '?', ?", 1, "select '?', @P1"},
		{"no placeholders", 0, "no placeholders"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		TDSPARAMINFO *params = nullptr;
		for (int i = 0; i < c.params; ++i)
			params = tds_alloc_param_result(params);
		// Names the last parameter beforehand. With three parameters and two placeholders it has
		// no match, so its name must survive the renaming.
		if (params)
			strcpy(params->columns[params->num_cols - 1]->column_name, "@keep");
		size_t len = strlen(c.text);
		// len goes in as the old text length and comes out as the new one: "select ?, ?" is 11 and
		// "select @P1, @P2" is 15. The returned text belongs to the caller, who frees it.
		char *out = tds5_fix_dot_query(c.text, &len, c.params ? params : nullptr);
		if (!c.result) {
			EXPECT_EQ(out, nullptr);
		} else {
			ASSERT_NE(out, nullptr);
			EXPECT_STREQ(out, c.result);
			EXPECT_EQ(len, strlen(c.result));
			if (c.params == 3) {
				EXPECT_STREQ(params->columns[0]->column_name, "@P1");
				EXPECT_EQ(params->columns[1]->column_namelen, 3);
				EXPECT_STREQ(params->columns[2]->column_name, "@keep");
			}
		}
		free(out);
		tds_free_param_results(params);
	}
}
