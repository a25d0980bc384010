// Prepared statements, procedure calls, cursors and option commands as they go on the wire,
// and the replies that complete them read back through the token reader.
#include <gtest/gtest.h>

#include "param_builder.h"
#include "token_harness.h"

#include <cstring>
#include <functional>
#include <string>

using namespace tokens;
using params::List;

namespace {

// The helpers up to proc() spell out the expected bytes of a request, and each test compares them
// with what payload() takes off the connection after a submit call. A Writer starting with true
// writes integers low byte first, as TDS 7 does here. The TDS 5 tests use false or plain hex, high
// byte first. This one gives two bytes per character and no length prefix, so callers write the
// count themselves.
Bytes ucs2(std::string_view s)
{
	return Writer{true, {}}.ucs2(s).out;
}

// Single-byte counterpart of ucs2(), for TDS 4.x and 5.0 text and for varchar data in TDS 7 calls.
// It adds no length prefix either.
Bytes text(std::string_view s)
{
	return Writer{true, {}}.text(s).out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Joins the payloads of the packets sent since the last look, leaving out packet headers, so a
// comparison doesn't depend on where a request was split. Taking the packets also clears them,
// which is why successive calls in a test see one request each. With nothing sent, *type is left
// as it was; callers set it to 0 first so that a missing packet fails the type check. With several
// packets it ends up as the last one's type.
Bytes payload(Conn &conn, unsigned char *type = nullptr)
{
	Bytes all;
	for (const wire::Packet &p : conn.sent()) {
		if (type)
			*type = p.type;
		all.insert(all.end(), p.payload.begin(), p.payload.end());
	}
	return all;
}

// Block that precedes every TDS 7.2 call in these tests. Total length 0x16 = 22 counts itself: 4
// bytes, then an 18-byte (0x12) header made of its own 4-byte length, type 2, an 8-byte
// transaction descriptor of zero and a request count of 1.
const Bytes kHeader72 = hex("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00");

// The internal integer parameters: unnamed SYBINTN of 4 bytes.
Bytes int_in(uint32_t v)
{
	// Layout: name length 0, status 0 for input, type 0x26, declared size 4, actual size 4, value.
	// int_in(5) gives 00 00 26 04 04 05 00 00 00.
	return Writer{true, {}}.byte(0).byte(0).byte(0x26).byte(4).byte(4).u32(v).out;
}
// A NULL integer keeps the declared size 4 but has actual size 0 and no value bytes after it.
const Bytes kIntInNull = hex("00 00 26 04 00");
// Status 1 marks an output parameter. This one goes in as NULL and is where the server returns a
// handle or a count.
const Bytes kIntOutNull = hex("00 01 26 04 00");
Bytes int_out(uint32_t v)
{
	// Same as int_in() except for status 1: the value goes in and the server may send back a
	// changed one.
	return Writer{true, {}}.byte(0).byte(1).byte(0x26).byte(4).byte(4).u32(v).out;
}

// NTEXT parameter holding ASCII text (no collation: the tests' connections have none).
Bytes ntext(std::string_view s, bool tds71)
{
	// Declared size and data length are both in bytes, hence twice the character count, which
	// holds for ASCII input. From 7.1 on, five collation bytes stand between type and data, zero
	// here. Empty text is written as NULL: length 0xFFFFFFFF and no data. "@P1 INT" has 7
	// characters, so both lengths are 14.
	Writer w{true, {}};
	w.byte(0).byte(0).byte(0x63).u32(static_cast<uint32_t>(2 * s.size()));
	if (tds71)
		w.raw(Bytes(5, 0));
	w.u32(s.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(2 * s.size())).ucs2(s);
	return w.out;
}

// The TDS 7 procedure: name on 7.0, number from 7.1.
Bytes proc(TDS_USMALLINT version, std::string_view name, unsigned number)
{
	// From 7.1 on, 0xffff in place of a name length says that a procedure number follows. On 7.0
	// the length is in characters, not bytes: "sp_prepare" is written as 10 followed by 20 bytes.
	if (version >= 0x701)
		return Writer{true, {}}.u16(0xffff).u16(number).out;
	return cat({Writer{true, {}}.u16(static_cast<unsigned>(name.size())).out, ucs2(name)});
}

} // namespace

// With no server-side prepare on 4.x, the statement stays in the client. Prepare leaves the
// connection idle, there is nothing to release on the server, and execute writes the values into
// the text: 41 takes the place of the question mark.
TEST(Prepare, Tds4IsEmulatedWithoutTraffic)
{
	Conn conn(0x402, false);
	TDSDYNAMIC *dyn = nullptr;
	ASSERT_EQ(tds_submit_prepare(conn.tds(), "select ? + 1", nullptr, &dyn, nullptr), TDS_SUCCEED);
	ASSERT_NE(dyn, nullptr);
	EXPECT_EQ(dyn->emulated, 1);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());
	EXPECT_EQ(tds_needs_unprepare(conn.tds(), dyn), 0);

	List list(conn.tds());
	list.add_int(41);
	// release() hands the parameter list to the statement, so `list` no longer owns it. Calls that
	// get list.info merely borrow it.
	dyn->params = list.release();
	ASSERT_EQ(tds_submit_execute(conn.tds(), dyn), TDS_SUCCEED);
	unsigned char type = 0;
	EXPECT_EQ(payload(conn, &type), text("select 41 + 1"));
	EXPECT_EQ(type, TDS_PKT_QUERY);

	// releasing an emulated statement still gives the caller a reply to read
	conn.tds()->state = TDS_IDLE;
	// The query returns an empty result, so a caller that reads the reply after every unprepare
	// can do so here too. The state was put back to idle by hand just before because no reply is
	// read in this test and a pending request would block the next one.
	ASSERT_EQ(tds_submit_unprepare(conn.tds(), dyn), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), text("select 1 where 0=1"));
}

TEST(Prepare, Tds5DynamicTokens)
{
	struct Case {
		const char *name;
		bool proc_capability;
		// The 5 in the token length covers the operation byte, the status byte, the id length byte
		// and the two-byte text length. For the plain case that is 3 + 8 + 5 = 16, or 0x10.
		Bytes expect;
	} cases[] = {
		// token, length 3 + 27 + 5, prepare, no parameters, id, text length 27, text
		{"as a procedure", true,
		 cat({hex("e7 00 23 01 00 03"), text("abc"), hex("00 1b"), text("create proc abc as select 1")})},
		{"plain", false, cat({hex("e7 00 10 01 00 03"), text("abc"), hex("00 08"), text("select 1")})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Conn conn(0x500, false);
		unsigned char *caps = conn.tds()->capabilities;
		// Builds the request capability block by hand: type 1, then a mask of 10 bytes with the
		// highest capabilities first. Capability 48 belongs to mask byte 48 / 8 = 6 counted from
		// the end, which is caps[10 - 6 + 1] = caps[5], bit 48 % 8 = 0. The + 1 makes up for the
		// two leading bytes.
		caps[0] = 1;
		caps[1] = 10;
		if (c.proc_capability)
			caps[10 - 48 / 8 + 1] |= 1 << (48 % 8);
		TDSDYNAMIC *dyn = nullptr;
		ASSERT_EQ(tds_submit_prepare(conn.tds(), "select 1", "abc", &dyn, nullptr), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->cur_dyn, dyn);
		unsigned char type = 0;
		EXPECT_EQ(payload(conn, &type), c.expect);
		EXPECT_EQ(type, TDS_PKT_NORMAL);
		// On 5.0 the statement is known to the server by its id, so it needs releasing as soon as
		// it has been prepared. TDS 7 has to wait for a numeric handle.
		EXPECT_EQ(tds_needs_unprepare(conn.tds(), dyn), 1);

		// execute with a value: no text, parameter tokens follow (unnamed)
		conn.tds()->state = TDS_IDLE;
		List list(conn.tds());
		list.add_int(7);
		dyn->params = list.release();
		ASSERT_EQ(tds_submit_execute(conn.tds(), dyn), TDS_SUCCEED);
		// The execute token has operation 2 and status 1, which announces parameters, and its
		// length is 3 + 5 = 8. Then come the format token 0xec with 11 bytes for one unnamed
		// 4-byte integer and the value token 0xd7 with size 4 and value 7.
		EXPECT_EQ(payload(conn), cat({hex("e7 00 08 02 01 03"), text("abc"), hex("00 00"),
					      hex("ec 00 0b 00 01 00 00 00 00 00 00 26 04 00 d7 04 00 00 00 07")}));
		// Once executed on the server, the statement no longer holds its text, so nothing after
		// this point may rely on dyn->query.
		EXPECT_EQ(dyn->query, nullptr);

		conn.tds()->state = TDS_IDLE;
		ASSERT_EQ(tds_submit_unprepare(conn.tds(), dyn), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), cat({hex("e7 00 08 04 00 03"), text("abc"), hex("00 00")}));
		tds_free_dynamic(conn.tds(), dyn);
	}

	// a name in use is refused with nothing sent
	Conn conn(0x500, false);
	// Registers the id directly, without a request, so the prepare below meets an existing
	// statement of that name.
	ASSERT_NE(tds_alloc_dynamic(conn.tds(), "abc"), nullptr);
	TDSDYNAMIC *dyn = reinterpret_cast<TDSDYNAMIC *>(1);
	EXPECT_EQ(tds_submit_prepare(conn.tds(), "select 1", "abc", &dyn, nullptr), TDS_FAIL);
	EXPECT_TRUE(conn.sent().empty());
	// Prepare and execute in one call belongs to TDS 7, so a 5.0 connection refuses it whatever
	// the name.
	EXPECT_EQ(tds8_submit_prepexec(conn.tds(), "select 1", "x", nullptr, nullptr), TDS_FAIL);
}

TEST(Prepare, Tds7ProcedureCalls)
{
	for (TDS_USMALLINT version : {0x700, 0x701, 0x702}) {
		SCOPED_TRACE(version);
		const bool v71 = version >= 0x701;
		// The 7.2 block opens each request, so it is put in front of every expected call below.
		// Older versions get an empty prefix.
		const Bytes start = version >= 0x702 ? kHeader72 : Bytes();
		Conn conn(version, true);
		List list(conn.tds());
		list.add_int(5);

		TDSDYNAMIC *dyn = nullptr;
		ASSERT_EQ(tds_submit_prepare(conn.tds(), "select ?", nullptr, &dyn, list.info), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_PREPARE);
		unsigned char type = 0;
		// sp_prepare takes the handle as a NULL output, the parameter definition, the statement
		// and an option integer of 1. The question mark becomes @P1 in the text and the definition
		// takes its type from the list, which is borrowed here and handed over further down.
		EXPECT_EQ(payload(conn, &type),
			  cat({start, proc(version, "sp_prepare", 11), hex("00 00"), kIntOutNull, ntext("@P1 INT", v71),
			       ntext("select @P1", v71), int_in(1)}));
		EXPECT_EQ(type, TDS_PKT_RPC);
		EXPECT_EQ(tds_needs_unprepare(conn.tds(), dyn), 0); // no handle yet

		// no handle yet: executing is refused and the connection stays usable
		conn.tds()->state = TDS_IDLE;
		EXPECT_EQ(tds_submit_execute(conn.tds(), dyn), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());

		// Stands in for the handle a reply would bring, so the rest of the sequence runs without
		// one. The real path is covered by the next test.
		dyn->num_id = 0x11223344;
		dyn->params = list.release();
		ASSERT_EQ(tds_submit_execute(conn.tds(), dyn), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_EXECUTE);
		// sp_execute goes by name on every version here, even where the other procedures go by
		// number: 0x0a is its length of 10 characters. The handle comes first, then the values in
		// order, unnamed.
		EXPECT_EQ(payload(conn), cat({start, hex("0a 00"), ucs2("sp_execute"), hex("00 00"), int_in(0x11223344),
					      int_in(5)}));

		conn.tds()->state = TDS_IDLE;
		EXPECT_EQ(tds_needs_unprepare(conn.tds(), dyn), 1);
		ASSERT_EQ(tds_submit_unprepare(conn.tds(), dyn), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), cat({start, proc(version, "sp_unprepare", 15), hex("00 00"), int_in(0x11223344)}));

		// prepare and execute at once; no placeholders: a NULL definition
		conn.tds()->state = TDS_IDLE;
		List one(conn.tds());
		one.add_int(2);
		// The handle still goes as a NULL output although the caller passes nullptr for the
		// statement. The definition follows the placeholders in the text, not the list: "select 1"
		// has none, so it is NULL, yet the value 2 is still sent.
		ASSERT_EQ(tds8_submit_prepexec(conn.tds(), "select 1", "p", nullptr, one.info), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), cat({start, proc(version, "sp_prepexec", 13), hex("00 00"), kIntOutNull,
					      ntext("", v71), ntext("select 1", v71), int_in(2)}));
	}
}

TEST(Prepare, Tds7HandleArrivesWithTheReply)
{
	Conn conn(0x701, true);
	TDSDYNAMIC *dyn = nullptr;
	ASSERT_EQ(tds_submit_prepare(conn.tds(), "select 1", nullptr, &dyn, nullptr), TDS_SUCCEED);
	// Throws away the prepare request so that the payload() at the end sees the execute alone.
	conn.sent();
	// RETURNSTATUS 0, the handle as hidden output int 42, DONEPROC
	conn.reply(cat({hex("79 00 00 00 00"), hex("ac 00 00 00 01 00 00 00 00 26 04 04 2a 00 00 00"),
			hex("fe 00 00 00 00 00 00 00 00")}));
	// The output integer has no name and belongs to the library's own sp_prepare call, so the
	// reader stores it in the statement as its handle. The return status of 0 before it must not
	// be taken for the handle.
	EXPECT_EQ(tds_process_simple_query(conn.tds()), TDS_SUCCEED);
	EXPECT_EQ(dyn->num_id, 42);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	ASSERT_EQ(tds_submit_execute(conn.tds(), dyn), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), cat({hex("0a 00"), ucs2("sp_execute"), hex("00 00"), int_in(42)}));
}

TEST(ExecDirect, ByVersionAndParameters)
{
	{
		// 5.0 without values: immediate execution of a generated procedure
		Conn conn(0x500, false);
		ASSERT_EQ(tds_submit_execdirect(conn.tds(), "select 1", nullptr), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->state, TDS_PENDING);
		ASSERT_NE(conn.tds()->cur_dyn, nullptr);
		// No name was given, so the library makes one up. It has to be read from the connection
		// before the expected bytes can be built, and the lengths follow from it.
		const std::string id = conn.tds()->cur_dyn->id;
		const std::string body = "create proc " + id + " as select 1";
		unsigned char type = 0;
		Writer w{false, {}};
		// Operation 8 runs the text at once. The length is id + text + 5, counted as for a
		// prepare. The text is wrapped in create proc although this test turns on no capability
		// for it, unlike the plain prepare case above.
		w.byte(0xe7).u16(static_cast<unsigned>(id.size() + body.size() + 5)).byte(8).byte(0)
			.byte(static_cast<unsigned>(id.size())).text(id).u16(static_cast<unsigned>(body.size())).text(body);
		EXPECT_EQ(payload(conn, &type), w.out);
		EXPECT_EQ(type, TDS_PKT_NORMAL);
	}
	{
		// 5.0 with values: the text with the values written in
		Conn conn(0x500, false);
		List list(conn.tds());
		list.add_int(3);
		ASSERT_EQ(tds_submit_execdirect(conn.tds(), "select ?", list.info), TDS_SUCCEED);
		unsigned char type = 0;
		EXPECT_EQ(payload(conn, &type), text("select 3"));
		EXPECT_EQ(type, TDS_PKT_QUERY);
		EXPECT_EQ(list.info->num_cols, 1); // still the caller's
	}
	{
		Conn conn(0x701, true);
		List list(conn.tds());
		list.add_int(3);
		ASSERT_EQ(tds_submit_execdirect(conn.tds(), "select ?", list.info), TDS_SUCCEED);
		// Procedure 10 takes the statement first and the definition second, the reverse of
		// sp_prepare, and there is no handle parameter.
		EXPECT_EQ(payload(conn), cat({hex("ff ff 0a 00 00 00"), ntext("select @P1", true), ntext("@P1 INT", true),
					      int_in(3)}));
		// Nothing stays on the server to be released later, so no statement may be left in the
		// connection's list.
		EXPECT_EQ(conn.tds()->dyns, nullptr);
	}
}

TEST(Rpc, ByVersion)
{
	for (TDS_USMALLINT version : {0x701, 0x702}) {
		SCOPED_TRACE(version);
		Conn conn(version, true);
		List list(conn.tds());
		list.add_int(7, "@x");
		ASSERT_EQ(tds_submit_rpc(conn.tds(), "abc", list.info), TDS_SUCCEED);
		// Zero tells the reader that this is the caller's own procedure, so its outputs are not
		// handled as a handle of the library's.
		EXPECT_EQ(conn.tds()->internal_sp_called, 0);
		unsigned char type = 0;
		// Parameter names carry a one-byte count of characters, then two bytes for each: 02 40 00
		// 78 00 is "@x". The procedure name has a two-byte count instead.
		EXPECT_EQ(payload(conn, &type), cat({version >= 0x702 ? kHeader72 : Bytes(), hex("03 00"), ucs2("abc"),
						     hex("00 00"), hex("02 40 00 78 00 00 26 04 04 07 00 00 00")}));
		EXPECT_EQ(type, TDS_PKT_RPC);
	}
	{
		Conn conn(0x500, false);
		ASSERT_EQ(tds_submit_rpc(conn.tds(), "abc", nullptr), TDS_SUCCEED);
		unsigned char type = 0;
		// The length 6 is made of the name length byte, 3 bytes of name and 2 bytes of options.
		// Options stay 0 without parameters and become 2 when parameter tokens follow, as in the
		// next call.
		EXPECT_EQ(payload(conn, &type), cat({hex("e6 00 06 03"), text("abc"), hex("00 00")}));
		EXPECT_EQ(type, TDS_PKT_NORMAL);

		conn.tds()->state = TDS_IDLE;
		List list(conn.tds());
		list.add_int(7, "@x");
		ASSERT_EQ(tds_submit_rpc(conn.tds(), "abc", list.info), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), cat({hex("e6 00 06 03"), text("abc"), hex("00 02"),
					      hex("ec 00 0d 00 01 02 40 78 00 00 00 00 00 26 04 00 d7 04 00 00 00 07")}));

		conn.tds()->state = TDS_IDLE;
		// The name length on 5.0 is one byte, so 255 is the limit. The refusal has to come before
		// anything is sent and must give the connection back as idle.
		EXPECT_EQ(tds_submit_rpc(conn.tds(), std::string(256, 'p').c_str(), nullptr), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
	}
	{
		// 4.x: an EXEC batch; outputs through declared variables
		Conn conn(0x402, false);
		List list(conn.tds());
		list.add_int(5, "@o")->column_output = 1;
		list.add_int(7, "@i");
		ASSERT_EQ(tds_submit_rpc(conn.tds(), "p", list.info), TDS_SUCCEED);
		unsigned char type = 0;
		// A literal can't receive a value, so an output parameter gets a variable, declared with
		// its type and preset to 5, and the call names it with OUTPUT. The input parameter is
		// written in place as 7.
		EXPECT_EQ(payload(conn, &type), text(" DECLARE @P1 INT SET @P1=5 EXEC p @o=@P1 OUTPUT,@i=7"));
		EXPECT_EQ(type, TDS_PKT_QUERY);

		conn.tds()->state = TDS_IDLE;
		List plain(conn.tds());
		plain.add_int(1);
		plain.add_text(SYBVARCHAR, "x");
		ASSERT_EQ(tds_submit_rpc(conn.tds(), "q", plain.info), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), text(" EXEC q 1,'x'"));
	}
}

// On 4.x both names are copied unquoted into a batch, so anything that isn't a plain identifier
// could change what the batch does. Up to four dotted parts are accepted, and a middle one may be
// empty, as in "sales..p", but the last may not. Inside brackets or quotes the closing character
// is escaped by doubling it: "[a]]b]" names a]b.
TEST(Rpc, Tds4CallTextTakesOnlyNames)
{
	struct Good {
		const char *name;
	} good[] = {{"p"}, {"dbo.p"}, {"sales..p"}, {"srv.sales.dbo.p"}, {"[my proc]"}, {"[a]]b]"}, {"\"q\"\"x\""},
		    {"#tmp"}, {"sp_who2"}, {"dbo.[p 1]"}};
	for (const Good &g : good) {
		SCOPED_TRACE(g.name);
		Conn conn(0x402, false);
		List list(conn.tds());
		list.add_int(7, "@i");
		ASSERT_EQ(tds_submit_rpc(conn.tds(), g.name, list.info), TDS_SUCCEED);
		// An accepted name must reach the batch exactly as given, including its own brackets or
		// quotes; nothing is added or normalised.
		EXPECT_EQ(payload(conn), text(std::string(" EXEC ") + g.name + " @i=7"));
	}

	struct Bad {
		const char *what;
		const char *proc;
		const char *param; // nullptr: unnamed
	} bad[] = {
		{"statement after the name", "p; shutdown --", "@a"},
		{"blank in the name", "p @a=1", nullptr},
		{"comment in the name", "p--", nullptr},
		{"unterminated bracket", "[p", nullptr},
		{"unterminated quote", "\"p", nullptr},
		{"text after a bracketed part", "[p]x", nullptr},
		{"empty name", "", nullptr},
		{"empty procedure part", "dbo.", nullptr},
		{"five parts", "a.b.c.d.e", nullptr},
		{"starts with a digit", "1p", nullptr},
		{"parameter name carrying SQL", "p", "@a=1; drop table t; --"},
		{"parameter name without @", "p", "a"},
		{"parameter name of @ alone", "p", "@"},
		{"blank in the parameter name", "p", "@a b"},
	};
	// Either name alone is enough to refuse the call. Each case gets a new connection, so a
	// leftover from one can't hide or cause a failure in the next.
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		Conn conn(0x402, false);
		List list(conn.tds());
		list.add_int(1, b.param);
		EXPECT_EQ(tds_submit_rpc(conn.tds(), b.proc, list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
	}
}

// Checks that a request is either sent complete or not at all. A server that got half a call could
// not be brought back in step, so any parameter that fails has to discard what was already written
// and return the connection to idle.
TEST(Rpc, WhatCannotBeSentWholeSendsNothing)
{
	const std::string ten(10, 'x');
	// The '@' counts towards the one-byte name length: 1 + 255 = 256 is one more than it can hold.
	const std::string name256 = "@" + std::string(255, 'n');
	const std::string name255 = std::string(255, 'n'); // 256 characters with the '@' in front
	struct Case {
		const char *what;
		TDS_USMALLINT version;
		// In List::add() the first number is the length of the value and the second its declared
		// size. The first three cases pass 10 and 4, so ten characters would have to be cut to
		// four; the call fails instead of truncating.
		std::function<void(List &)> fill;
	} cases[] = {
		{"value longer than declared, 7.1", 0x701, [&](List &l) { l.add(SYBVARCHAR, ten.data(), 10, 4, "@v"); }},
		{"value longer than declared, 5.0", 0x500, [&](List &l) { l.add(SYBVARCHAR, ten.data(), 10, 4, "@v"); }},
		// the output value is set into a variable of the declared size
		{"output value longer than declared, 4.2", 0x402,
		 [&](List &l) { l.add(SYBVARCHAR, ten.data(), 10, 4, "@v")->column_output = 1; }},
		{"name of 256 bytes, 5.0", 0x500, [&](List &l) { l.add_int(1, name256.c_str()); }},
		{"name of 256 characters, 7.1", 0x701, [&](List &l) { l.add_int(1, name256.c_str()); }},
		{"a late value that does not convert, 7.1", 0x701,
		 [&](List &l) {
			 // The faulty parameter comes second, behind 3000 bytes of good data, so the failure
			 // strikes when much of the request has been written. The string is static so that its
			 // bytes outlive the lambda whether or not the list copies them.
			 static const std::string big(3000, 'a');
			 l.add(SYBVARCHAR, big.data(), 3000, 3000, "@a");
			 l.add(XSYBNVARCHAR, "\x80", 1, 10, "@b");
		 }},
		{"a late name of 256 characters, 7.1", 0x701,
		 [&](List &l) {
			 static const std::string big(3000, 'a');
			 l.add(SYBVARCHAR, big.data(), 3000, 3000, "@a");
			 l.add_int(1, name256.c_str());
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Conn conn(c.version, true);
		List list(conn.tds());
		c.fill(list);
		EXPECT_EQ(tds_submit_rpc(conn.tds(), "p", list.info), TDS_FAIL);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
		EXPECT_TRUE(conn.sent().empty());
	}

	// a positioned update whose value names exceed a length byte with the '@' put before them
	Conn conn(0x701, true);
	TDSCURSOR *cursor = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
	// Set by hand so the cursor counts as open on the server; the refusal then comes from the
	// value name and not from a missing handle.
	cursor->cursor_id = 7;
	List values(conn.tds());
	values.add_int(8, name255.c_str());
	EXPECT_EQ(tds_cursor_update(conn.tds(), cursor, TDS_CURSOR_UPDATE, 1, values.info), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());
	tds_release_cursor(conn.tds(), cursor);
}

TEST(Rpc, UnconvertibleNameOrValueSendsNothing)
{
	Conn conn(0x701, true); // a UTF-8 client: a lone continuation byte is not a character
	EXPECT_EQ(tds_submit_rpc(conn.tds(), "p\x80", nullptr), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	List name(conn.tds());
	name.add_int(1, "@\x80");
	EXPECT_EQ(tds_submit_rpc(conn.tds(), "p", name.info), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	List value(conn.tds());
	value.add(XSYBNVARCHAR, "\x80", 1, 10, "@v");
	EXPECT_EQ(tds_submit_rpc(conn.tds(), "p", value.info), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_TRUE(conn.sent().empty());
	// Reuses the connection after three failed calls. Bytes left over from any of them would show
	// up in front of this request and break the comparison.
	ASSERT_EQ(tds_submit_rpc(conn.tds(), "p", nullptr), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), cat({hex("01 00"), ucs2("p"), hex("00 00")}));
}

TEST(Cursor, Tds5CollectsDeclareOpenAndRowsInOneRequest)
{
	Conn conn(0x500, false);
	TDSCURSOR *cursor = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
	ASSERT_NE(cursor, nullptr);
	cursor->cursor_rows = 5;
	// Each of the three calls adds its token to the same unsent request and sets this flag to tell
	// the caller that a flush is due. The order matters, since the server reads the tokens as
	// declare, set rows and open steps of one cursor.
	int send = 0;
	ASSERT_EQ(tds_cursor_declare(conn.tds(), cursor, nullptr, &send), TDS_SUCCEED);
	ASSERT_EQ(tds_cursor_open(conn.tds(), cursor, nullptr, &send), TDS_SUCCEED);
	ASSERT_EQ(tds_cursor_setrows(conn.tds(), cursor, &send), TDS_SUCCEED);
	EXPECT_EQ(send, 1);
	EXPECT_TRUE(conn.sent().empty());
	EXPECT_EQ(conn.tds()->cur_cursor, cursor);
	ASSERT_EQ(tds_query_flush_packet(conn.tds()), TDS_SUCCEED);
	unsigned char type = 0;
	EXPECT_EQ(payload(conn, &type),
		  cat({// CURDECLARE: length 1 + 8 + 6, name, read only, no parameters, text, no columns
		       hex("86 00 0f 01 63 01 00 00 08"), text("select 1"), hex("00"),
		       // CUROPEN: length 7, id 0, name, status 0
		       hex("84 00 07 00 00 00 00 01 63 00"),
		       // TDS_CURINFO: length 13, id 0, name, set rows, status 0x0020, 5 rows
		       hex("83 00 0d 00 00 00 00 01 63 01 00 20 00 00 00 05")}));
	EXPECT_EQ(type, TDS_PKT_NORMAL);

	// fetch, close with the deallocation requested, then dealloc
	conn.tds()->state = TDS_IDLE;
	const std::string long_name(250, 'n');
	TDSCURSOR *other = tds_alloc_cursor(conn.tds(), long_name.c_str(), 250, "select 2", 8);
	ASSERT_EQ(tds_cursor_fetch(conn.tds(), other, TDS_CURSOR_FETCH_ABSOLUTE, 3), TDS_SUCCEED);
	Writer fetch{false, {}};
	// Cursor names are cut to 245 bytes on the wire, so the 250-character name loses five. The
	// length 245 + 6 + 4 counts the name, then id, name length and fetch type (4 + 1 + 1), then
	// the row number. The name is sent because the id is still 0.
	fetch.byte(0x82).u16(245 + 6 + 4).u32(0).byte(245).text(std::string(245, 'n')).byte(5).u32(3);
	EXPECT_EQ(payload(conn), fetch.out);

	conn.tds()->state = TDS_IDLE;
	cursor->cursor_id = 9;
	// Puts the cursor into the state a server reply would have left, with an id and a status bit.
	// `other` keeps a status of 0, which is why its deallocation further down sends nothing.
	cursor->srv_status = 0x02;
	cursor->status.dealloc = TDS_CURSOR_STATE_REQUESTED;
	ASSERT_EQ(tds_cursor_close(conn.tds(), cursor), TDS_SUCCEED);
	// With a known id the name is left out: 4 bytes of id and one option byte give length 5. The
	// option is 1 because deallocation was requested, and the cursor records that the request is
	// now sent.
	EXPECT_EQ(payload(conn), hex("80 00 05 00 00 00 09 01"));
	EXPECT_EQ(cursor->status.dealloc, TDS_CURSOR_STATE_SENT);

	conn.tds()->state = TDS_IDLE;
	ASSERT_EQ(tds_cursor_dealloc(conn.tds(), cursor), TDS_SUCCEED);
	EXPECT_EQ(payload(conn), hex("80 00 05 00 00 00 09 01"));

	// never declared: nothing sent, gone from the connection
	conn.tds()->state = TDS_IDLE;
	ASSERT_EQ(tds_cursor_dealloc(conn.tds(), other), TDS_SUCCEED);
	EXPECT_TRUE(conn.sent().empty());
	// Walks the connection's list to show that the cursor was unlinked. `other` is compared by
	// address and not read, since the deallocation may already have freed it.
	for (TDSCURSOR *c = conn.tds()->cursors; c; c = c->next)
		EXPECT_NE(c, other);

	// positioned changes are not offered
	EXPECT_EQ(tds_cursor_update(conn.tds(), cursor, TDS_CURSOR_DELETE, 1, nullptr), TDS_FAIL);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	EXPECT_EQ(tds_cursor_open(conn.tds(), nullptr, nullptr, &send), TDS_FAIL);
}

TEST(Cursor, Tds7Calls)
{
	for (TDS_USMALLINT version : {0x700, 0x701}) {
		SCOPED_TRACE(version);
		const bool v71 = version >= 0x701;
		Conn conn(version, true);
		TDSCURSOR *cursor = tds_alloc_cursor(conn.tds(), "cur", 3, "select ?", 8);
		cursor->cursor_rows = 20;
		cursor->type = 2; // dynamic
		cursor->concurrency = 4;
		int send = 0;
		ASSERT_EQ(tds_cursor_declare(conn.tds(), cursor, nullptr, &send), TDS_SUCCEED);
		// On TDS 7, declare and set rows change the cursor's recorded status and put nothing on
		// the wire, so `send` stays 0. The whole definition travels with the open call, which
		// relies on these two having run first.
		EXPECT_EQ(cursor->srv_status, 0x0D);
		ASSERT_EQ(tds_cursor_setrows(conn.tds(), cursor, &send), TDS_SUCCEED);
		EXPECT_EQ(cursor->srv_status, 0x2C);
		EXPECT_EQ(send, 0);

		List list(conn.tds());
		list.add_int(4);
		ASSERT_EQ(tds_cursor_open(conn.tds(), cursor, list.info, &send), TDS_SUCCEED);
		EXPECT_EQ(send, 1);
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_CURSOROPEN);
		ASSERT_EQ(tds_query_flush_packet(conn.tds()), TDS_SUCCEED);
		// Outputs are the handle, the scroll type, the concurrency and the row count. The scroll
		// value 0x1002 is the cursor type 2 with 0x1000 added because parameters follow; their
		// definition and values come at the end.
		EXPECT_EQ(payload(conn), cat({proc(version, "sp_cursoropen", 2), hex("00 00"), kIntOutNull,
					      ntext("select @P1", v71), int_out(0x1002), int_out(4), int_out(0),
					      ntext("@P1 INT", v71), int_in(4)}));

		// a reply with the cursor handle: the reader keeps it
		conn.reply(cat({hex("79 00 00 00 00"), hex("ac 00 00 00 01 00 00 00 00 26 04 04 07 00 00 00"),
				hex("fe 00 00 00 00 00 00 00 00")}));
		// Reading the reply also returns the connection to idle, so the fetch below needs no
		// manual reset.
		EXPECT_EQ(tds_process_simple_query(conn.tds()), TDS_SUCCEED);
		EXPECT_EQ(cursor->cursor_id, 7);

		ASSERT_EQ(tds_cursor_fetch(conn.tds(), cursor, TDS_CURSOR_FETCH_ABSOLUTE, 10), TDS_SUCCEED);
		// Common start of every fetch on this cursor: the procedure, the option word 2 and the
		// handle 7. The byte 0x80 in the expected request separates two calls sent together, and
		// both repeat this prefix.
		const Bytes fetch = cat({proc(version, "sp_cursorfetch", 7), hex("02 00"), int_in(7)});
		// a dynamic cursor: first (no row, 0 rows), then relative 10 with the rows per fetch
		EXPECT_EQ(payload(conn), cat({fetch, int_in(1), kIntInNull, int_in(0), hex("80"), fetch, int_in(0x20),
					      int_in(10), int_in(20)}));
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_CURSORFETCH);

		conn.tds()->state = TDS_IDLE;
		ASSERT_EQ(tds_cursor_fetch(conn.tds(), cursor, TDS_CURSOR_FETCH_NEXT, 0), TDS_SUCCEED);
		// Moving to the next row needs no row number, so that parameter is NULL while the 20 rows
		// per fetch are still given. One call is enough here, unlike the absolute fetch.
		EXPECT_EQ(payload(conn), cat({fetch, int_in(2), kIntInNull, int_in(20)}));

		conn.tds()->state = TDS_IDLE;
		ASSERT_EQ(tds_cursor_setname(conn.tds(), cursor), TDS_SUCCEED);
		// The name goes as single-byte varchar (0xa7), with declared size and length both 3 and,
		// from 7.1 on, a collation between them.
		EXPECT_EQ(payload(conn), cat({proc(version, "sp_cursoroption", 8), hex("00 00"), int_in(7), int_in(2),
					      hex("00 00 a7 03 00"), v71 ? Bytes(5, 0) : Bytes(), hex("03 00"), text("cur")}));

		conn.tds()->state = TDS_IDLE;
		List values(conn.tds());
		TDSCOLUMN *v = values.add_int(8, "a");
		// The table name is stored apart from its length, and both must be set for the update to
		// name the table.
		strcpy(v->table_name, "t");
		v->table_namelen = 1;
		ASSERT_EQ(tds_cursor_update(conn.tds(), cursor, TDS_CURSOR_UPDATE, 1, values.info), TDS_SUCCEED);
		// Table "t" goes as nvarchar (0xe7), so its sizes are in bytes: 2 for one character. The
		// column name "a" gets an '@' in front and becomes the parameter "@a", holding the new
		// value 8.
		EXPECT_EQ(payload(conn), cat({proc(version, "sp_cursor", 1), hex("00 00"), int_in(7), int_in(0x21),
					      int_in(1), hex("00 00 e7 02 00"), v71 ? Bytes(5, 0) : Bytes(), hex("02 00"),
					      ucs2("t"), hex("02 40 00 61 00 00 26 04 04 08 00 00 00")}));
		conn.tds()->state = TDS_IDLE;
		// An update without values has nothing to set and is refused. The connection stays idle,
		// which the close right after it needs.
		EXPECT_EQ(tds_cursor_update(conn.tds(), cursor, TDS_CURSOR_UPDATE, 1, nullptr), TDS_FAIL);

		ASSERT_EQ(tds_cursor_close(conn.tds(), cursor), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), cat({proc(version, "sp_cursorclose", 9), hex("02 00"), int_in(7)}));
		EXPECT_EQ(conn.tds()->internal_sp_called, TDS_SP_CURSORCLOSE);
		conn.tds()->state = TDS_IDLE;
		tds_release_cursor(conn.tds(), cursor);
	}
}

TEST(Cursor, Tds7CursorInfoIsAnExchangeOfItsOwn)
{
	Conn conn(0x701, true);
	TDSCURSOR *cursor = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
	cursor->cursor_id = 7;
	// RETURNSTATUS 0, row number 12 and row count 30 as output ints, DONEPROC
	conn.reply(cat({hex("79 00 00 00 00"), hex("ac 00 00 00 01 00 00 00 00 26 04 04 0c 00 00 00"),
			hex("ac 00 00 00 01 00 00 00 00 26 04 04 1e 00 00 00"), hex("fe 00 00 00 00 00 00 00 00")}));
	// The reply is queued beforehand because the call sends its request and reads the answer
	// itself. The starting 99s make it visible that both results are overwritten, row number first
	// and count second.
	TDS_UINT row = 99, count = 99;
	ASSERT_EQ(tds_cursor_get_cursor_info(conn.tds(), cursor, &row, &count), TDS_SUCCEED);
	EXPECT_EQ(row, 12u);
	EXPECT_EQ(count, 30u);
	// The information comes from the fetch procedure, number 7, with fetch type 0x100 and two NULL
	// outputs in the places of row number and row count.
	EXPECT_EQ(payload(conn), cat({hex("ff ff 07 00 02 00"), int_in(7), int_in(0x100), kIntOutNull, kIntOutNull}));
	tds_release_cursor(conn.tds(), cursor);

	Conn old(0x402, false);
	TDSCURSOR *c4 = tds_alloc_cursor(old.tds(), "c", 1, "select 1", 8);
	row = count = 5;
	// Unlike the other cursor requests on 4.x, this one succeeds and reports zeros, so a caller
	// needs no version check.
	EXPECT_EQ(tds_cursor_get_cursor_info(old.tds(), c4, &row, &count), TDS_SUCCEED);
	EXPECT_EQ(row, 0u);
	EXPECT_EQ(count, 0u);
	tds_release_cursor(old.tds(), c4);
}

TEST(Cursor, NoneBeforeTds5)
{
	// a server without cursors: every cursor request is refused, nothing is sent and the
	// connection stays idle
	Conn conn(0x402, false);
	TDSCURSOR *c = tds_alloc_cursor(conn.tds(), "c", 1, "select 1", 8);
	// Marks the cursor as known to the server, so that close can't be turned down merely because
	// nothing was declared.
	c->srv_status = 0x02;
	List values(conn.tds());
	values.add_int(1, "a");
	int send = 0;
	struct Case {
		const char *what;
		std::function<int()> call;
	} cases[] = {
		{"declare", [&] { return tds_cursor_declare(conn.tds(), c, nullptr, &send); }},
		{"open", [&] { return tds_cursor_open(conn.tds(), c, nullptr, &send); }},
		{"set rows", [&] { return tds_cursor_setrows(conn.tds(), c, &send); }},
		{"fetch", [&] { return tds_cursor_fetch(conn.tds(), c, TDS_CURSOR_FETCH_NEXT, 0); }},
		{"update", [&] { return tds_cursor_update(conn.tds(), c, TDS_CURSOR_UPDATE, 1, values.info); }},
		{"delete", [&] { return tds_cursor_update(conn.tds(), c, TDS_CURSOR_DELETE, 1, nullptr); }},
		{"close", [&] { return tds_cursor_close(conn.tds(), c); }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		EXPECT_EQ(k.call(), TDS_FAIL);
		EXPECT_EQ(send, 0);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	}
	EXPECT_TRUE(conn.sent().empty());
	// The refusals must leave the connection able to take an ordinary query.
	EXPECT_EQ(tds_submit_query(conn.tds(), "select 1"), TDS_SUCCEED);
	tds_release_cursor(conn.tds(), c);
}

namespace {

// TDS 7.1 result of one int column, one row holding v, DONE with a count.
Bytes int_answer(uint32_t v)
{
	// Column flag 1 makes the integer nullable, so the row carries a size byte of 4 before the
	// value. DONE status 0x10 says that the row count after it is valid.
	Writer w{true, {}};
	w.raw(hex("81 01 00 00 00 01 00 26 04 01")).ucs2("c");
	w.byte(0xd1).byte(4).u32(v);
	w.raw(hex("fd 10 00 c1 00 01 00 00 00"));
	return w.out;
}

} // namespace

TEST(OptionCommand, Tds7SetStatements)
{
	struct Case {
		TDS_OPTION option;
		TDS_OPTION_ARG arg;
		const char *sql;
	} cases[] = {
		{TDS_OPT_DATEFORMAT, {.ti = 6}, "SET DATEFORMAT dym"},
		{TDS_OPT_DATEFIRST, {.ti = 7}, "SET DATEFIRST 7"},
		{TDS_OPT_TEXTSIZE, {.i = 100000}, "SET TEXTSIZE 100000"},
		{TDS_OPT_NOCOUNT, {.ti = 1}, "SET NOCOUNT ON"},
		{TDS_OPT_ANSINULL, {.ti = 0}, "SET ANSI_NULLS OFF"},
		{TDS_OPT_TRUNCABORT, {.ti = 1}, "SET ANSI_WARNINGS OFF"},
		{TDS_OPT_ARITHABORTON, {.ti = 0}, "SET ARITHABORT ON"},
	};
	// Cases are copied because the call takes a pointer to a non-const argument. The flag isn't
	// copied blindly: TRUNCABORT 1 turns ANSI_WARNINGS off, and ARITHABORTON sends ON even with 0.
	// The DONE is queued first, since the call waits for its reply and ends idle.
	for (Case c : cases) {
		SCOPED_TRACE(c.sql);
		Conn conn(0x701, true);
		conn.reply(hex("fd 00 00 c1 00 00 00 00 00"));
		EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, c.option, &c.arg, 1), TDS_SUCCEED);
		EXPECT_EQ(payload(conn), ucs2(c.sql));
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	}

	// an error DONE fails the call; an option without a statement sends nothing
	Conn conn(0x701, true);
	// Bit 0x02 in the DONE status reports an error. The statement was still sent, and the
	// payload() below takes it away so that the later check for an empty connection covers just
	// the two refused options.
	conn.reply(hex("fd 02 00 c1 00 00 00 00 00"));
	TDS_OPTION_ARG on = {.ti = 1};
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_NOCOUNT, &on, 1), TDS_FAIL);
	EXPECT_EQ(payload(conn), ucs2("SET NOCOUNT ON"));
	// No date order has the number 9, so no statement can be built from it.
	TDS_OPTION_ARG bad = {.ti = 9};
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_DATEFORMAT, &bad, 1), TDS_FAIL);
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_SHOWPLAN, &on, 1), TDS_FAIL);
	EXPECT_TRUE(conn.sent().empty());

	// a reply of an earlier request still pending: nothing sent, nothing read
	Conn busy(0x701, true);
	busy.tds()->state = TDS_PENDING;
	busy.reply(int_answer(60));
	EXPECT_EQ(tds_submit_optioncmd(busy.tds(), TDS_OPT_LIST, TDS_OPT_DATEFORMAT, nullptr, 0), TDS_FAIL);
	EXPECT_EQ(busy.tds()->state, TDS_PENDING);
}

// The date order is found by asking for the day of the year of '01/02/03', which differs by order.
// Read as dym it is 1 March 2002, day 31 + 28 + 1 = 60, order 6. Read as ydm it is 2 March 2001,
// day 61, order 4. Read as mdy it is 2 January, day 2, order 1. On/off options are picked out of
// @@options by their bit.
TEST(OptionCommand, Tds7ListReadsTheAnswer)
{
	struct Case {
		TDS_OPTION option;
		uint32_t answer;
		const char *sql;
		int value;
	} cases[] = {
		{TDS_OPT_DATEFORMAT, 60, "SELECT DATEPART(dy,'01/02/03')", 6},
		{TDS_OPT_DATEFORMAT, 61, "SELECT DATEPART(dy,'01/02/03')", 4},
		{TDS_OPT_DATEFORMAT, 2, "SELECT DATEPART(dy,'01/02/03')", 1},
		{TDS_OPT_DATEFORMAT, 99, "SELECT DATEPART(dy,'01/02/03')", -7}, // unknown: unchanged
		{TDS_OPT_ANSINULL, 0x20, "SELECT @@options", 1},
		{TDS_OPT_ANSINULL, 0x1F, "SELECT @@options", 0},
		{TDS_OPT_NOCOUNT, 0x200, "SELECT @@options", 1},
		{TDS_OPT_TEXTSIZE, 4096, "SELECT @@textsize", 4096},
		{TDS_OPT_DATEFIRST, 7, "SELECT @@datefirst", 7},
		// set as ANSI_WARNINGS reversed, so read back reversed
		{TDS_OPT_TRUNCABORT, 0x08, "SELECT @@options", 0},
		{TDS_OPT_TRUNCABORT, 0x00, "SELECT @@options", 1},
		{TDS_OPT_TRUNCABORT, 0xF7, "SELECT @@options", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.sql) + " " + std::to_string(c.answer));
		Conn conn(0x701, true);
		// No option has the value -7, so it shows whether the answer was stored. For the unknown
		// day 99 the call succeeds and this value stays.
		conn.tds()->option_value = -7;
		conn.reply(int_answer(c.answer));
		EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_LIST, c.option, nullptr, 0), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->option_value, c.value);
		EXPECT_EQ(payload(conn), ucs2(c.sql));
	}
}

namespace {

// TDS 7.1 result of one sql_variant column, one row holding the base type's value bytes.
Bytes variant_answer(unsigned base_type, const Bytes &value)
{
	// A variant brings its own type with each value. The total length counts the base type byte,
	// the property length byte and the value, so a 4-byte integer gives 2 + 4 = 6.
	Writer w{true, {}};
	// COLMETADATA: one nullable sql_variant of at most 8016 bytes, named c
	w.raw(hex("81 01 00 00 00 01 00 62 50 1f 00 00 01")).ucs2("c");
	// the row: total length, base type, no properties, the value
	w.byte(0xd1).u32(static_cast<uint32_t>(2 + value.size())).byte(base_type).byte(0).raw(value);
	w.raw(hex("fd 10 00 c1 00 01 00 00 00"));
	return w.out;
}

} // namespace

TEST(OptionCommand, Tds7ListReadsAVariantAnswerByItsBaseType)
{
	// The values have different widths and must be read by their base type: 00 02 as a smallint is
	// 0x200, the NOCOUNT bit, and 00 10 followed by six zero bytes as a bigint is 4096.
	struct Case {
		const char *what;
		TDS_OPTION option;
		unsigned base_type;
		Bytes value;
		int expect;
	} cases[] = {
		{"int with the bit", TDS_OPT_ANSINULL, SYBINT4, hex("20 00 00 00"), 1},
		{"int without the bit", TDS_OPT_ANSINULL, SYBINT4, hex("1f 00 00 00"), 0},
		{"smallint", TDS_OPT_NOCOUNT, SYBINT2, hex("00 02"), 1},
		{"bigint", TDS_OPT_TEXTSIZE, SYBINT8, hex("00 10 00 00 00 00 00 00"), 4096},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Conn conn(0x701, true);
		conn.tds()->option_value = -7;
		conn.reply(variant_answer(c.base_type, c.value));
		EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_LIST, c.option, nullptr, 0), TDS_SUCCEED);
		EXPECT_EQ(conn.tds()->option_value, c.expect);
		EXPECT_EQ(conn.tds()->state, TDS_IDLE);
	}
}

TEST(OptionCommand, Tds7ListEndsOnAComputeRow)
{
	Writer w{true, {}};
	w.raw(hex("81 01 00 00 00 01 00 26 04 01")).ucs2("c");
	// ALTMETADATA: one compute column (count of column 1) by id 1, then its row before any
	// row of the result
	w.raw(hex("88 01 00 01 00 00 09 01 00 00 00 00 00 26 04 00"));
	// The compute row holds 0x20, the very bit tested for ANSINULL. If it were taken for the
	// answer, the option value would become 1 instead of staying at -7.
	w.raw(hex("d3 01 00 04 20 00 00 00"));
	w.raw(hex("fd 10 00 c1 00 01 00 00 00"));
	Conn conn(0x701, true);
	conn.tds()->option_value = -7;
	conn.reply(w.out);
	// an answer the query never gives: not taken, and the reply is read off to its end
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_LIST, TDS_OPT_ANSINULL, nullptr, 0), TDS_FAIL);
	EXPECT_EQ(conn.tds()->option_value, -7);
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
}

TEST(OptionCommand, Tds5TextArgumentGoesAsItsText)
{
	struct Case {
		TDS_OPTION option;
		const char *arg;
	} cases[] = {
		{TDS_OPT_NATLANG, "deutsch"},
		{TDS_OPT_CHARSET, "utf8"},
		{TDS_OPT_IDENTITYON, "sales_items"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.arg);
		Conn conn(0x500, false);
		conn.reply(hex("fd 00 00 00 00 00 00 00 00"));
		TDS_OPTION_ARG arg;
		arg.c = const_cast<TDS_CHAR *>(c.arg);
		const size_t n = strlen(c.arg);
		EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, c.option, &arg, static_cast<TDS_INT>(n)), TDS_SUCCEED);
		Writer want{false, {}};
		// The length n + 3 covers the command, the option, the argument length byte and the text:
		// "deutsch" gives 7 + 3 = 10. The text has no terminating zero.
		want.byte(0xa6).u16(static_cast<unsigned>(n + 3)).byte(TDS_OPT_SET).byte(c.option).byte(static_cast<unsigned>(n))
			.text(c.arg);
		EXPECT_EQ(payload(conn), want.out);
	}
	// longer than the length byte, or no text behind the pointer: refused with nothing sent
	Conn conn(0x500, false);
	// The argument length has to fit in one byte, so 256 is the first length that can't be sent.
	const std::string long_text(256, 'x');
	TDS_OPTION_ARG arg;
	arg.c = const_cast<TDS_CHAR *>(long_text.c_str());
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_NATLANG, &arg, 256), TDS_FAIL);
	arg.c = nullptr;
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_NATLANG, &arg, 4), TDS_FAIL);
	EXPECT_TRUE(conn.sent().empty());
	EXPECT_EQ(conn.tds()->state, TDS_IDLE);
}

TEST(OptionCommand, Tds5TokenAndOlderVersions)
{
	Conn conn(0x500, false);
	// the answer: OPTIONCMD info for text size 4096, DONE
	conn.reply(hex("a6 00 07 04 02 04 00 00 10 00 fd 00 00 00 00 00 00 00 00"));
	TDS_OPTION_ARG arg = {.i = 0x01020304};
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_TEXTSIZE, &arg, 4), TDS_SUCCEED);
	unsigned char type = 0;
	// A number goes high byte first as 4 bytes, so the length is 3 + 4 = 7. The value sent and the
	// one in the reply differ on purpose: the option value below must come from the server's
	// answer, 0x1000 = 4096.
	EXPECT_EQ(payload(conn, &type), hex("a6 00 07 01 02 04 01 02 03 04"));
	EXPECT_EQ(type, TDS_PKT_NORMAL);
	EXPECT_EQ(conn.tds()->option_value, 4096);
	// An integer option can't have 9 bytes of argument, so the length is refused.
	EXPECT_EQ(tds_submit_optioncmd(conn.tds(), TDS_OPT_SET, TDS_OPT_TEXTSIZE, &arg, 9), TDS_FAIL);

	Conn old(0x402, false);
	// Before 5.0 there is no option command. Both setting and listing report success without
	// sending anything, where cursor requests on the same version fail.
	EXPECT_EQ(tds_submit_optioncmd(old.tds(), TDS_OPT_SET, TDS_OPT_TEXTSIZE, &arg, 4), TDS_SUCCEED);
	EXPECT_EQ(tds_submit_optioncmd(old.tds(), TDS_OPT_LIST, TDS_OPT_ANSINULL, nullptr, 0), TDS_SUCCEED);
	EXPECT_TRUE(old.sent().empty());
}
