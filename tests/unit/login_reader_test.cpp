/*
 * Feeds login messages to the server-side reader, tds_alloc_read_login, over a socket pair and
 * compares the login it returns with the connection the message was made from. Many records come
 * from the library's own client functions: client_connection supplies the values, tds5_record or
 * login7_record turns them into payload bytes, and a test packs those bytes again, whole, cut in
 * two or spoiled, before feeding them. A refusal shows as a null login. The conversion is opened
 * on the server socket before a LOGIN7 record is read, and the peer is closed where the reader
 * would otherwise wait for more input.
 */
#include "tds.h"
#include "tdsiconv.h"
#include "tdssrv.h"

#include <gtest/gtest.h>

#include "wire_harness.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using wire::Bytes;

// Hands the connection back to the library's own free function, also when a fatal assertion leaves
// the test early.
struct ConnDeleter {
	void operator()(TDSCONNECTION *c) const { tds_free_connection(c); }
};
using ConnPtr = std::unique_ptr<TDSCONNECTION, ConnDeleter>;

struct LoginDeleter {
	void operator()(TDSLOGIN *l) const { tds_free_login(l); }
};
using LoginPtr = std::unique_ptr<TDSLOGIN, LoginDeleter>;

// Takes the stored length instead of stopping at a zero byte, so a stray zero inside a text makes
// a comparison fail.
std::string str(const DSTR &s) { return std::string(tds_dstr_cstr(&s), tds_dstr_len(&s)); }

// Gives each text a different value, so a reader that mixes up two fields cannot pass expect_texts
// by chance.
ConnPtr client_connection()
{
	ConnPtr c(tds_alloc_connection(nullptr));
	tds_dstr_copy(&c->client_host_name, "ws1");
	tds_dstr_copy(&c->user_name, "sa");
	tds_dstr_copy(&c->password, "s3cret");
	tds_dstr_copy(&c->app_name, "qprobe");
	tds_dstr_copy(&c->server_name, "srv1");
	tds_dstr_copy(&c->library, "DB-Library");
	tds_dstr_copy(&c->language, "us_english");
	tds_dstr_copy(&c->server_charset, "iso_1");
	tds_dstr_copy(&c->client_charset, "ISO-8859-1");
	tds_dstr_copy(&c->database, "pubs");
	c->block_size = 4096;
	return c;
}

// The payload of everything a client socket sent, all in packets of one type.
Bytes sent_payload(const wire::Pair &p, unsigned char type)
{
	Bytes out;
	for (const auto &pk : wire::split_packets(p.drain())) {
		EXPECT_EQ(pk.type, type);
		out.insert(out.end(), pk.payload.begin(), pk.payload.end());
	}
	return out;
}

// A 4.2/5.0 login record as the library's own client writes it.
Bytes tds5_record(const TDSCONNECTION *conn, TDS_USMALLINT version, bool little_endian)
{
	wire::Pair client(512);
	client.tds->tds_version = version;
	client.tds->emul_little_endian = little_endian;
	// A 5.0 record ends with the socket's capabilities, so they have to be filled in before the
	// record is written.
	memcpy(client.tds->capabilities, defaultcaps, TDS_MAX_CAPABILITY);
	// tds_send_login sends under the packet type already set on the socket, and sent_payload
	// checks for that type.
	client.tds->out_flag = TDS_PKT_LOGIN;
	EXPECT_EQ(tds_send_login(client.tds, const_cast<TDSCONNECTION *>(conn)), TDS_SUCCEED);
	return sent_payload(client, TDS_PKT_LOGIN);
}

// A LOGIN7 record as the library's own client writes it, client texts in UTF-8.
Bytes login7_record(const TDSCONNECTION *conn, TDS_USMALLINT version)
{
	wire::Pair client(512);
	client.tds->tds_version = version;
	client.tds->emul_little_endian = 1;
	// The LOGIN7 texts travel as UCS-2, so the converter from the client's character set must be
	// open before the record is built.
	tds_iconv_open(client.tds, "UTF-8");
	EXPECT_EQ(tds7_send_login(client.tds, const_cast<TDSCONNECTION *>(conn)), 1);
	return sent_payload(client, TDS_PKT_LOGIN7);
}

// Every cut of the record into two packets, and the record in one packet (no cut).
std::vector<std::vector<size_t>> every_cut(size_t size)
{
	// The list starts with one empty cut, meaning a single packet. The loop leaves out 0 and size,
	// so both packets hold at least one byte: a size of 3 gives no cut, 1 and 2.
	std::vector<std::vector<size_t>> cuts {{}};
	for (size_t at = 1; at < size; ++at)
		cuts.push_back({at});
	return cuts;
}

// The connection holds the expected values. The server character set is left to the callers,
// because a 4.2/5.0 login delivers one while a LOGIN7 login leaves it empty.
void expect_texts(const TDSLOGIN *l, const TDSCONNECTION *c)
{
	EXPECT_EQ(str(l->client_host_name), str(c->client_host_name));
	EXPECT_EQ(str(l->user_name), str(c->user_name));
	EXPECT_EQ(str(l->password), str(c->password));
	EXPECT_EQ(str(l->app_name), str(c->app_name));
	EXPECT_EQ(str(l->server_name), str(c->server_name));
	EXPECT_EQ(str(l->library), str(c->library));
	EXPECT_EQ(str(l->language), str(c->language));
}

/* ------------------------------------------------ TDS 4.2 / 5.0 login record */

struct Tds5Case {
	const char *name;
	TDS_USMALLINT version;
	bool little_endian;
	bool suppress_language;
	const char *user;
};

// Reads the same record once for each possible packet boundary, so a field, a length byte or the
// capabilities may be split anywhere. The query packet fed behind the login shows whether the
// reader stopped exactly at the end of the message.
TEST(LoginReader, Tds5RecordRoundTripAtEveryCut)
{
	const std::string longest(30, 'u');	// fills its field: the length byte is the field width
	// The rows keep pointers into longest, so that string must outlive them and stay unchanged.
	const Tds5Case cases[] = {
		{"4.2 big-endian", 0x402, false, false, "sa"},
		{"4.2 little-endian, no language", 0x402, true, true, longest.c_str()},
		{"5.0 big-endian, no language", 0x500, false, true, "sa"},
		{"5.0 little-endian", 0x500, true, false, longest.c_str()},
	};
	const Bytes next_request = wire::packet(TDS_PKT_QUERY, true, wire::hex("73 65 6c 65 63 74"));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ConnPtr conn = client_connection();
		tds_dstr_copy(&conn->user_name, c.user);
		conn->suppress_language = c.suppress_language;
		const Bytes rec = tds5_record(conn.get(), c.version, c.little_endian);
		// The packet-size text starts at 557 and is six bytes wide, which puts its length byte at
		// 563; a shorter record would lack the last field checked here.
		ASSERT_GT(rec.size(), 563u);

		for (const auto &cut : every_cut(rec.size())) {
			SCOPED_TRACE(cut.empty() ? 0 : cut[0]);
			wire::Pair srv;
			srv.feed(wire::packetize(rec, cut, TDS_PKT_LOGIN));
			srv.feed(next_request);
			testing::internal::CaptureStdout();
			LoginPtr l(tds_alloc_read_login(srv.tds));
			// The reader prints the packet size text to standard output. Capturing it keeps the
			// test log readable and checks the text as it stood in the record.
			EXPECT_EQ(testing::internal::GetCapturedStdout(), "block size 4096\n");
			ASSERT_TRUE(l);
			expect_texts(l.get(), conn.get());
			EXPECT_EQ(str(l->server_charset), "iso_1");
			EXPECT_EQ(l->tds_version, c.version);
			EXPECT_EQ(l->block_size, 4096);
			EXPECT_EQ(l->suppress_language, c.suppress_language ? 1u : 0u);
			// The socket stays at 4.2 even for a 5.0 record; the version the client stated is
			// found only in the login.
			EXPECT_EQ(srv.tds->tds_version, 0x402);
			EXPECT_EQ(srv.tds->out_flag, TDS_PKT_REPLY);
			// nothing of the login message, wherever it was cut, is left for the request reader
			ASSERT_GT(tds_read_packet(srv.tds), 0);
			EXPECT_EQ(srv.tds->in_flag, TDS_PKT_QUERY);
			// One bad cut is enough to report. HasFailure looks at the whole test, so after a
			// failure in one case the later cases stop after their first cut too.
			if (HasFailure())
				break;
		}
	}
}

TEST(LoginReader, EmptyPacketSizeText)
{
	ConnPtr conn = client_connection();
	Bytes rec = tds5_record(conn.get(), 0x402, false);
	ASSERT_GT(rec.size(), 563u);
	// The end is exclusive: bytes 557 to 562 are the text and 563 is its length.
	std::fill(rec.begin() + 557, rec.begin() + 564, 0);	// the packet-size text and its length byte

	{
		wire::Pair srv;
		srv.feed(wire::packet(TDS_PKT_LOGIN, true, rec));
		// tds_read_login starts inside a packet that is already loaded, so the test reads it
		// first; tds_alloc_read_login in the next block does that itself.
		ASSERT_GT(tds_read_packet(srv.tds), 0);
		LoginPtr l(tds_alloc_login());
		testing::internal::CaptureStdout();
		tds_read_login(srv.tds, l.get());
		EXPECT_EQ(testing::internal::GetCapturedStdout(), "block size \n");
		EXPECT_EQ(l->block_size, 0);
		EXPECT_EQ(str(l->user_name), "sa");
	}
	{
		wire::Pair srv;
		srv.feed(wire::packet(TDS_PKT_LOGIN, true, rec));
		testing::internal::CaptureStdout();
		LoginPtr l(tds_alloc_read_login(srv.tds));
		testing::internal::GetCapturedStdout();
		ASSERT_TRUE(l);
		// The bare reader reports 0 for an empty text; the allocating call turns the same record
		// into 512.
		EXPECT_EQ(l->block_size, 512);
	}
}

// A 4.2/5.0 record that ends early still yields a login: the fields that arrived are kept and the
// later ones are empty.
TEST(LoginReader, Tds5RecordCutShortByTheClient)
{
	ConnPtr conn = client_connection();
	const Bytes rec = tds5_record(conn.get(), 0x500, false);
	wire::Pair srv;
	// Host name (0 to 30) and user name (31 to 61) are complete in 80 bytes. The cut falls inside
	// the password field, and the application name at 140 is never sent.
	srv.feed(wire::packet(TDS_PKT_LOGIN, true, std::span(rec).first(80)));
	// With the peer closed, the read for the missing bytes meets the end of input instead of
	// waiting.
	srv.close_peer();
	testing::internal::CaptureStdout();
	LoginPtr l(tds_alloc_read_login(srv.tds));
	testing::internal::GetCapturedStdout();
	ASSERT_TRUE(l);
	EXPECT_EQ(str(l->client_host_name), "ws1");
	EXPECT_EQ(str(l->user_name), "sa");
	EXPECT_EQ(str(l->app_name), "");
	EXPECT_EQ(str(l->language), "");
}

// Only the end-of-message bit of a header ends the login message: a packet whose status has
// other bits set (a connection reset) is not its last, and an empty host name (a zero byte
// where a stripped header would have its status) changes nothing.
TEST(LoginReader, Tds5MessageEndsOnlyAtItsLastPacketHeader)
{
	struct Case {
		const char *name;
		const char *host;
		// Written over the status byte of the first packet's header; the values used leave the
		// end-of-message bit, 0x01, clear.
		unsigned char first_status;
	};
	const Case cases[] = {
		{"reset bit on the record's packet", "ws1", 0x08},
		{"empty host name", "", 0x00},
		{"one-character host name, reset bit", "h", 0x08},
	};
	const Bytes next_request = wire::packet(TDS_PKT_QUERY, true, wire::hex("73 65 6c 65 63 74"));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ConnPtr conn = client_connection();
		tds_dstr_copy(&conn->client_host_name, c.host);
		const Bytes rec = tds5_record(conn.get(), 0x500, false);
		ASSERT_GT(rec.size(), 563u);
		// the record's fields in one packet, the rest of the message (capabilities) in the next
		Bytes first = wire::packet(TDS_PKT_LOGIN, false, std::span(rec).first(564));
		first[1] = c.first_status;
		wire::Pair srv;
		srv.feed(first);
		// Carries the end-of-message bit. If the reader stopped at the first packet, this one
		// would be what the tds_read_packet call below returns.
		srv.feed(wire::packet(TDS_PKT_LOGIN, true, std::span(rec).subspan(564)));
		srv.feed(next_request);
		testing::internal::CaptureStdout();
		LoginPtr l(tds_alloc_read_login(srv.tds));
		testing::internal::GetCapturedStdout();
		ASSERT_TRUE(l);
		EXPECT_EQ(str(l->client_host_name), c.host);
		EXPECT_EQ(str(l->user_name), "sa");
		ASSERT_GT(tds_read_packet(srv.tds), 0);
		EXPECT_EQ(srv.tds->in_flag, TDS_PKT_QUERY) << "the login's own last packet was taken for a request";
	}
}

/* ------------------------------------------------------------- LOGIN7 record */

TEST(LoginReader, DecryptUndoesCryptForEveryByteInPlace)
{
	unsigned char all[256], buf[256];
	for (int i = 0; i < 256; ++i)
		all[i] = static_cast<unsigned char>(i);
	tds7_crypt_pass(all, sizeof(all), buf);
	// Input and output are the same buffer here, so each byte has to be read before its result is
	// stored. The return value is the output buffer.
	EXPECT_EQ(tds7_decrypt_pass(buf, sizeof(buf), buf), buf);
	EXPECT_EQ(memcmp(buf, all, sizeof(all)), 0);
}

struct L7Case {
	const char *name;
	TDS_USMALLINT version;
	const char *server_charset;
	const char *user;	// what the server reads, in its charset
	const char *password;
};

// The client writes its texts from UTF-8 and the server reads them into the character set of the
// case, at each possible cut, including cuts through a two-byte UCS-2 character.
TEST(LoginReader, Login7FromTheLibraryAtEveryCut)
{
	// The literals are split before "55" because a hex escape takes in the hex digits that follow
	// it: "\xa4" and "55w" in one piece would be read as one oversized escape.
	const L7Case cases[] = {
		{"7.0 to UTF-8", 0x700, "UTF-8", "j\xc3\xb6rg", "p\xc3\xa4" "55w\xc3\xb6rd"},
		{"7.1 to ISO-8859-1", 0x701, "ISO-8859-1", "j\xf6rg", "p\xe4" "55w\xf6rd"},
		{"7.2 to UTF-8", 0x702, "UTF-8", "j\xc3\xb6rg", "p\xc3\xa4" "55w\xc3\xb6rd"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ConnPtr conn = client_connection();
		tds_dstr_copy(&conn->user_name, "j\xc3\xb6rg");
		tds_dstr_copy(&conn->password, "p\xc3\xa4" "55w\xc3\xb6rd");
		const Bytes rec = login7_record(conn.get(), c.version);
		ASSERT_FALSE(rec.empty());
		// From here the connection holds what the server should read, no longer what the client
		// sent, so this must come after the record is built. For ISO-8859-1 the two bytes c3 b6
		// become the single byte f6.
		tds_dstr_copy(&conn->user_name, c.user);
		tds_dstr_copy(&conn->password, c.password);

		for (const auto &cut : every_cut(rec.size())) {
			SCOPED_TRACE(cut.empty() ? 0 : cut[0]);
			wire::Pair srv;
			tds_iconv_open(srv.tds, c.server_charset);
			srv.feed(wire::packetize(rec, cut, TDS_PKT_LOGIN7));
			LoginPtr l(tds_alloc_read_login(srv.tds));
			ASSERT_TRUE(l);
			expect_texts(l.get(), conn.get());
			EXPECT_EQ(l->tds_version, c.version);
			EXPECT_EQ(str(l->server_charset), "");
			EXPECT_EQ(l->block_size, 0);
			EXPECT_EQ(l->encryption_level, 0);
			// A LOGIN7 message that arrives without a pre-login sets the socket to 7.0, whatever
			// version the record itself states.
			EXPECT_EQ(srv.tds->tds_version, 0x700);
			if (HasFailure())
				break;
		}
	}
}

/*
 * The LOGIN7 packet tedious 19 sends with tdsVersion 7_1, captured once from a loopback
 * listener: host "vm", user "tuser", password "pw", app "tapp", server "127.0.0.1", library
 * "Tedious", language "us_english", database "tdb". Its fixed part is 94 bytes long.
 */
constexpr const char *tedious_login7 =
	"100100ba00000100"	// packet header: LOGIN7, last, 186 bytes
	"b20000000100007100100000000000000877000000000000f000001800000000090400005e000200620005006c0002"
	"0070000400780009008a0000008a00070098000a00ac000300010203040506b2000000b2000000b200000000000000"
	"76006d00"	// host
	"74007500730065007200"	// user
	"a2a5d2a5"	// password, obscured
	"7400610070007000"	// application
	"3100320037002e0030002e0030002e003100"	// server
	"54006500640069006f0075007300"	// library
	"750073005f0065006e0067006c00690073006800"	// language
	"740064006200";	// database

// This record states 7.1 but has a fixed part of 94 bytes, where the library's own 7.1 client
// writes 86. The host text therefore starts at offset 94, and the reader has to follow the offsets
// in the record instead of deriving them from the version.
TEST(LoginReader, Login7FromTedious)
{
	wire::Pair srv;
	tds_iconv_open(srv.tds, "UTF-8");
	srv.feed(wire::hex(tedious_login7));
	LoginPtr l(tds_alloc_read_login(srv.tds));
	ASSERT_TRUE(l);
	EXPECT_EQ(str(l->client_host_name), "vm");
	EXPECT_EQ(str(l->user_name), "tuser");
	EXPECT_EQ(str(l->password), "pw");
	EXPECT_EQ(str(l->app_name), "tapp");
	EXPECT_EQ(str(l->server_name), "127.0.0.1");
	EXPECT_EQ(str(l->library), "Tedious");
	EXPECT_EQ(str(l->language), "us_english");
	EXPECT_EQ(l->tds_version, 0x701);
}

// Ways a LOGIN7 record can be wrong; each must be refused, not read past its end.
struct BadL7Case {
	const char *name;
	// Changes a private copy of a good record in place and may also shorten it.
	std::function<void(Bytes &)> spoil;
};

// Low byte first: 0x1000 at 70 stores 00 in b[70] and 10 in b[71]. Bits above the sixteenth are
// dropped.
void put_le16(Bytes &b, size_t at, unsigned v)
{
	b[at] = static_cast<unsigned char>(v);
	b[at + 1] = static_cast<unsigned char>(v >> 8);
}

TEST(LoginReader, Login7WrongFormsRefused)
{
	// Bytes 0 to 3 hold the total length, 42 the user name's length, 44 the password's offset and
	// 70 the database name's length. Setting byte 3 to 0x7f raises the total above two thousand
	// million, while 40 is less than the 86 bytes of the fixed part.
	const BadL7Case cases[] = {
		{"total below the fixed part", [](Bytes &b) { put_le16(b, 0, 40); }},
		{"total far beyond any login", [](Bytes &b) { b[3] = 0x7f; }},
		{"total beyond what was sent", [](Bytes &b) { put_le16(b, 0, static_cast<unsigned>(b.size() + 50)); }},
		{"user name longer than the record", [](Bytes &b) { put_le16(b, 42, 0x7fff); }},
		{"password offset past the end", [](Bytes &b) { put_le16(b, 44, 0xfff0); }},
		{"database length past the end", [](Bytes &b) { put_le16(b, 70, 0x1000); }},
		{"record of four bytes", [](Bytes &b) { b.resize(4); }},
	};
	ConnPtr conn = client_connection();
	const Bytes good = login7_record(conn.get(), 0x701);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes rec = good;
		c.spoil(rec);
		wire::Pair srv;
		tds_iconv_open(srv.tds, "UTF-8");
		srv.feed(wire::packet(TDS_PKT_LOGIN7, true, rec));
		// Lets the case with a total larger than the data end at the end of input; otherwise the
		// reader would wait for the 50 bytes that never come.
		srv.close_peer();
		LoginPtr l(tds_alloc_read_login(srv.tds));
		EXPECT_FALSE(l);
	}
}

/* ---------------------------------------------------- dispatch on the first packet */

TEST(LoginReader, PreloginThenLogin7FromTheLibraryClient)
{
	wire::Pair srv;
	tds_iconv_open(srv.tds, "UTF-8");

	TDSSOCKET *client = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(client, nullptr);
	// A duplicate gives the client its own descriptor, so freeing the client and destroying the
	// pair do not act on the same one.
	client->s = dup(srv.peer);
	client->state = TDS_IDLE;
	client->query_timeout = 5;
	client->tds_version = 0x701;
	client->emul_little_endian = 1;
	tds_iconv_open(client, "UTF-8");
	ConnPtr conn = client_connection();

	int sent = -1;
	// The client waits for the pre-login answer before it sends its login, so both sides must run
	// at the same time. The result is read only after the join.
	std::thread talk([&] { sent = tds8_do_login(client, conn.get()); });
	LoginPtr l(tds_alloc_read_login(srv.tds));
	talk.join();
	tds_free_socket(client);

	EXPECT_EQ(sent, 1);	// the client took the answer for one that offers no encryption
	ASSERT_TRUE(l);
	expect_texts(l.get(), conn.get());
	EXPECT_EQ(l->tds_version, 0x701);
	// After a pre-login the socket stands at 7.1, not at the 7.0 of a bare LOGIN7.
	EXPECT_EQ(srv.tds->tds_version, 0x701);
}

TEST(LoginReader, PreloginAnswerSentBeforeLogin7)
{
	ConnPtr conn = client_connection();
	const Bytes rec = login7_record(conn.get(), 0x701);
	// a client PRELOGIN: version 8.0.341, no encryption
	const Bytes prelogin = wire::hex("00 000b 0006 01 0011 0001 ff 08000155 0000 00");

	wire::Pair srv;
	tds_iconv_open(srv.tds, "UTF-8");
	// Both messages can be queued beforehand because the login does not depend on the answer; that
	// leaves the answer to be drained and examined afterwards.
	srv.feed(wire::packet(TDS_PKT_PRELOGIN, true, prelogin));
	srv.feed(wire::packet(TDS_PKT_LOGIN7, true, rec));
	LoginPtr l(tds_alloc_read_login(srv.tds));
	ASSERT_TRUE(l);
	EXPECT_EQ(str(l->user_name), "sa");
	EXPECT_EQ(str(l->password), "s3cret");

	const auto answer = wire::split_packets(srv.drain());
	ASSERT_EQ(answer.size(), 1u);
	EXPECT_EQ(answer[0].type, TDS_PKT_REPLY);
	EXPECT_EQ(answer[0].status & 1, 1);
	ASSERT_EQ(answer[0].payload.size(), 29u);
	// the encryption option must say "not supported": this server speaks no TLS
	const Bytes &a = answer[0].payload;
	// Each option entry takes five bytes: a type, then offset and length with the high byte first;
	// 0xff ends the table. The start value -1 makes a missing encryption option fail the check.
	int encryption = -1;
	for (size_t at = 0; at + 5 <= a.size() && a[at] != 0xff; at += 5)
		if (a[at] == 0x01)
			encryption = a[(a[at + 1] << 8) | a[at + 2]];
	EXPECT_EQ(encryption, 2);
}

// The packet type alone must decide: several cases carry a valid LOGIN7 record under another type
// and still have to be refused. After a pre-login only a LOGIN7 packet may follow.
TEST(LoginReader, OtherFirstPacketsRefused)
{
	ConnPtr conn = client_connection();
	const Bytes rec7 = login7_record(conn.get(), 0x701);
	const Bytes prelogin = wire::hex("00 0006 0006 ff 08000155 0000");
	struct Case {
		const char *name;
		std::vector<Bytes> packets;
	};
	const Case cases[] = {
		{"language request", {wire::packet(TDS_PKT_QUERY, true, wire::hex("73 65 6c 65 63 74"))}},
		{"rpc", {wire::packet(3, true, rec7)}},
		{"attention", {wire::packet(6, true, {})}},
		{"reply", {wire::packet(TDS_PKT_REPLY, true, rec7)}},
		{"normal 5.0 request", {wire::packet(15, true, rec7)}},
		{"prelogin, then a language request",
		 {wire::packet(TDS_PKT_PRELOGIN, true, prelogin), wire::packet(TDS_PKT_QUERY, true, rec7)}},
		{"prelogin, then a second prelogin",
		 {wire::packet(TDS_PKT_PRELOGIN, true, prelogin), wire::packet(TDS_PKT_PRELOGIN, true, prelogin)}},
		{"prelogin, then nothing", {wire::packet(TDS_PKT_PRELOGIN, true, prelogin)}},
		{"nothing at all", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair srv;
		tds_iconv_open(srv.tds, "UTF-8");
		for (const auto &p : c.packets)
			srv.feed(p);
		// Needed by the cases where nothing more arrives; the reader sees the end of input and
		// gives up.
		srv.close_peer();
		LoginPtr l(tds_alloc_read_login(srv.tds));
		EXPECT_FALSE(l);
	}
}

} // namespace
