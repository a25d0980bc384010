/*
 * Tests the login code at three levels: the setters of a login request, the exact bytes of the
 * login records, and whole logins over loopback, version probing included. Record tests send
 * through a socket pair and compare what arrives with a record laid out by hand. Connection tests
 * run a ScriptedServer thread that plays one act per connection, while the Connect fixture logs
 * what the program's handlers receive. Global pointers tie the hooks to the running test and are
 * set just while it watches. The server notes a connection when it ends, so tests wait before
 * reading its notes.
 */
#include "tds.h"
#include "tdsiconv.h"

#include <gtest/gtest.h>

#include "loopback.h"
#include "wire_harness.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Every wipe the library makes passes through here while a test watches: what each wiped
// buffer held is kept, so a test can tell that a secret was wiped the way the compiler may
// not skip. The wipe itself is done as the real one does it.
namespace {
// Null means that nothing is recorded. The vector belongs to the test, which resets the pointer
// before the vector goes out of scope.
std::vector<std::vector<unsigned char>> *g_wiped = nullptr;
}
// Defined here, the function is found before the C library's. It copies the contents first, since
// they are gone after the loop, and writes through a volatile pointer so that the compiler has to
// keep the stores.
extern "C" void explicit_bzero(void *s, size_t n) noexcept
{
	auto *p = static_cast<volatile unsigned char *>(s);
	if (g_wiped)
		g_wiped->emplace_back(static_cast<unsigned char *>(s), static_cast<unsigned char *>(s) + n);
	for (size_t i = 0; i < n; i++)
		p[i] = 0;
}

namespace {

using wire::Bytes;

/* ---------------------------------------------------------------- setters */

TEST(LoginSetters, Rules)
{
	TDSLOGIN *l = tds_alloc_login();
	ASSERT_NE(l, nullptr);

	tds_set_passwd(l, "first");
	// A null password leaves the earlier one in place.
	tds_set_passwd(l, nullptr);
	EXPECT_STREQ(tds_dstr_cstr(&l->password), "first");
	tds_set_passwd(l, "second");
	EXPECT_STREQ(tds_dstr_cstr(&l->password), "second");

	// The stored flag is the inverse of the argument: 1 stores 0 and 0 stores 1.
	tds_set_bulk(l, 1);
	EXPECT_EQ(l->bulk_copy, 0u);
	tds_set_bulk(l, 0);
	EXPECT_EQ(l->bulk_copy, 1u);

	unsigned char caps[30];
	for (int i = 0; i < 30; i++)
		caps[i] = (unsigned char) (0xA0 + i);
	// Five bytes replace the first five, and the rest keeps the defaults. The call with 30 bytes
	// further down is cut to TDS_MAX_CAPABILITY.
	tds_set_capabilities(l, caps, 5);
	EXPECT_EQ(memcmp(l->capabilities, caps, 5), 0);
	EXPECT_EQ(memcmp(l->capabilities + 5, defaultcaps + 5, TDS_MAX_CAPABILITY - 5), 0);
	tds_set_capabilities(l, caps, 30);
	EXPECT_EQ(memcmp(l->capabilities, caps, TDS_MAX_CAPABILITY), 0);

	// The version is packed as major times 256 plus minor, so 7 and 1 give 0x701.
	tds_set_version(l, 7, 1);
	EXPECT_EQ(l->tds_version, 0x701);
	tds_set_version(l, 0, 0);
	EXPECT_EQ(l->tds_version, 0);

	tds_set_server(l, "db1:2433");
	// Null keeps the name, while an empty string clears it.
	tds_set_server(l, nullptr);
	EXPECT_STREQ(tds_dstr_cstr(&l->server_name), "db1:2433");
	tds_set_server(l, "");
	EXPECT_STREQ(tds_dstr_cstr(&l->server_name), "");

	tds_set_packet(l, 4096);
	tds_set_port(l, 1433);
	tds_set_user(l, "u");
	tds_set_host(l, "h");
	tds_set_app(l, "a");
	tds_set_library(l, "lib");
	tds_set_client_charset(l, "UTF-8");
	tds_set_language(l, "fr");
	tds_set_database_name(l, "db");
	EXPECT_EQ(l->block_size, 4096);
	EXPECT_EQ(l->port, 1433);
	// Joining the fields in a fixed order shows at once when two setters write to the wrong place.
	std::string all = std::string(tds_dstr_cstr(&l->user_name)) + tds_dstr_cstr(&l->client_host_name) +
			  tds_dstr_cstr(&l->app_name) + tds_dstr_cstr(&l->library) + tds_dstr_cstr(&l->client_charset) +
			  tds_dstr_cstr(&l->language) + tds_dstr_cstr(&l->database);
	EXPECT_EQ(all, "uhalibUTF-8frdb");
	tds_free_login(l);
}

/* ---------------------------------------------------------- login records */

struct ConnDeleter {
	// Lets a unique_ptr release the connection through the library, also when an ASSERT leaves the
	// test early.
	void operator()(TDSCONNECTION *c) const { tds_free_connection(c); }
};
using ConnPtr = std::unique_ptr<TDSCONNECTION, ConnDeleter>;

// A connection with all the text fields that the expected records below contain, apart from the
// password. Tests change single fields of it, so a new value here has to be carried into those
// records.
ConnPtr base_connection()
{
	ConnPtr c(tds_alloc_connection(nullptr));
	tds_dstr_copy(&c->client_host_name, "ws1");
	tds_dstr_copy(&c->user_name, "sa");
	tds_dstr_copy(&c->app_name, "qprobe");
	tds_dstr_copy(&c->server_name, "srv1");
	tds_dstr_copy(&c->library, "DB-Library");
	tds_dstr_copy(&c->language, "us_english");
	tds_dstr_copy(&c->client_charset, "ISO-8859-1");
	return c;
}

// Payload of every packet the socket sent, in order; all must carry the given type.
Bytes sent_record(wire::Pair &p, unsigned char type, std::vector<unsigned> *lengths = nullptr)
{
	// Takes all that has arrived so far, so a second call sees just what was sent in between.
	Bytes stream = p.drain();
	Bytes rec;
	for (const auto &pk : wire::split_packets(stream)) {
		EXPECT_EQ(pk.type, type);
		// Whole packet lengths, header included.
		if (lengths)
			lengths->push_back(pk.length);
		rec.insert(rec.end(), pk.payload.begin(), pk.payload.end());
	}
	return rec;
}

// Builds an expected record: zero bytes, then the fields the layout table gives.
struct Record {
	// Starts out zeroed, so a byte that no field of the layout covers is expected to be zero.
	Bytes b;
	explicit Record(size_t n) : b(n, 0) {}
	// A field of fixed width followed by one byte for the length in use. text(0, "ws1", 30) writes
	// three bytes at 0 and the number 3 at 30, and the next field starts at 31. Longer text is cut
	// to the width, and the length byte then holds the width.
	void text(size_t off, const std::string &s, size_t width)
	{
		size_t n = std::min(s.size(), width);
		memcpy(&b[off], s.data(), n);
		b[off + width] = (unsigned char) n;
	}
	// Writes single bytes one after another from off; like raw, it adds no length byte.
	void bytes(size_t off, std::initializer_list<int> v)
	{
		for (int x : v)
			b[off++] = (unsigned char) x;
	}
	void raw(size_t off, const std::string &s) { memcpy(&b[off], s.data(), s.size()); }
};

// One login record of TDS 4 or 5. The size is that of the whole expected record: 5.0 has 593
// bytes, the 568 of 4.6 plus a capability token of 1 + 2 + 22.
struct Tds5Case {
	const char *name;
	TDS_USMALLINT version;
	bool little_endian;
	std::string password;
	int block_size;
	size_t size;
};

TEST(LoginRecord, Tds4and5ByteExact)
{
	// 40 bytes overflow the 30-byte password field; 300 overflow the longer field as well.
	const std::string pw40(40, 'p');
	std::string pw300(300, 'q');
	const Tds5Case cases[] = {
		{"4.2 big-endian", 0x402, false, pw40, 4096, 572},
		{"4.2 little-endian", 0x402, true, "secret", 0, 572},
		{"4.6 little-endian", 0x406, true, pw40, 70000, 568},
		{"4.6 big-endian", 0x406, false, "x", 512, 568},
		{"5.0 big-endian", 0x500, false, pw300, 0, 593},
		{"5.0 little-endian", 0x500, true, pw40, 65535, 593},
	};
	const std::string pid = std::to_string(getpid());
	setenv("ASA_DATABASE", "", 1);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p;
		p.tds->out_flag = TDS_PKT_LOGIN;
		p.tds->tds_version = c.version;
		p.tds->emul_little_endian = c.little_endian;
		unsigned char caps[TDS_MAX_CAPABILITY];
		// Every byte differs from its neighbours, so a shift by one place would show.
		for (int i = 0; i < TDS_MAX_CAPABILITY; i++)
			caps[i] = (unsigned char) (i + 1);
		memcpy(p.tds->capabilities, caps, sizeof(caps));
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->password, c.password.c_str());
		conn->block_size = c.block_size;
		// These settings follow from the version and byte order of the case, so that both values
		// of each appear somewhere in the table.
		conn->bulk_copy = c.version == 0x406;
		conn->suppress_language = c.little_endian;
		conn->encryption_level = c.version == 0x500 ? TDS_ENCRYPTION_REQUEST : TDS_ENCRYPTION_OFF;

		ASSERT_EQ(tds_send_login(p.tds, conn.get()), 1);
		Bytes got = sent_record(p, TDS_PKT_LOGIN);

		Record r(c.size);
		r.text(0, "ws1", 30);
		r.text(31, "sa", 30);
		r.text(62, c.password, 30);
		r.text(93, pid, 30);
		// Byte 124 is 3 for little-endian and 2 for big-endian; ScriptedServer::serve reads the
		// same byte to learn the client's order.
		if (c.little_endian)
			r.bytes(124, {3, 1, 6, 0x0a, 9, 1});
		else
			r.bytes(124, {2, 0, 6, 4, 8, 1});
		r.bytes(130, {(int) conn->bulk_copy});
		// The four bytes spell 512 in the byte order of the case. The other versions leave them
		// zero.
		if (c.version == 0x402) {
			if (c.little_endian)
				r.bytes(133, {0x00, 0x02, 0x00, 0x00});
			else
				r.bytes(133, {0x00, 0x00, 0x02, 0x00});
		}
		r.text(140, "qprobe", 30);
		r.text(171, "", 30);	// ASA_DATABASE set but empty
		// TDS 4.2 repeats the password as plain text with its length at 457. Later versions put a
		// zero byte and a length byte in front, and 457 counts those two as well: 42 for 40
		// characters. At most 253 fit, as 2 + 253 = 255; the password of 300 is left out, which
		// leaves a bare entry of length 2.
		if (c.version == 0x402) {
			r.text(202, c.password, 255);
		} else if (c.password.size() <= 253) {
			r.bytes(202, {0, (int) c.password.size()});
			r.raw(204, c.password);
			r.bytes(457, {(int) c.password.size() + 2});
		} else {
			r.bytes(457, {2});
		}
		int major = c.version >> 8, minor = c.version & 0xff;
		r.bytes(458, {major, minor, 0, 0});
		r.text(462, "DB-Library", 10);
		// Version 4.2 leaves this second copy of the version number zero.
		if (c.version != 0x402)
			r.bytes(473, {major, minor, 0, 0});
		if (c.little_endian)
			r.bytes(477, {0, 0x0d, 0x11});
		else
			r.bytes(477, {0, 0x0c, 0x10});
		r.text(480, "us_english", 30);
		r.bytes(511, {(int) conn->suppress_language});
		r.bytes(514, {conn->encryption_level ? 1 : 0});
		// The client's ISO-8859-1 goes out under the name the server knows it by.
		r.text(525, "iso_1", 30);
		r.bytes(556, {1});
		int bs = c.block_size;
		// The packet size travels as decimal text. A value outside 1 to 65535 becomes "512", as
		// the cases with 0 and 70000 show, while 65535 is sent as it is.
		r.text(557, bs >= 1 && bs <= 65535 ? std::to_string(bs) : "512", 6);
		if (c.version == 0x500) {
			// The capability token: 0xE2, a 16-bit length of 22 in the order of the case, then the
			// capabilities, which end the record at 571 + 22 = 593.
			r.bytes(568, {0xE2});
			if (c.little_endian)
				r.bytes(569, {22, 0});
			else
				r.bytes(569, {0, 22});
			memcpy(&r.b[571], caps, sizeof(caps));
		}
		EXPECT_EQ(got, r.b);
	}
	unsetenv("ASA_DATABASE");
}

TEST(LoginRecord, Tds5FieldDetails)
{
	// Library names are cut to 10 bytes; ASA_DATABASE replaces the server name; a server
	// character set given beats the client's.
	wire::Pair p;
	p.tds->out_flag = TDS_PKT_LOGIN;
	p.tds->tds_version = 0x500;
	ConnPtr conn = base_connection();
	tds_dstr_copy(&conn->library, "TDS-Library");
	tds_dstr_copy(&conn->server_charset, "cp850");
	setenv("ASA_DATABASE", "asadb", 1);
	ASSERT_EQ(tds_send_login(p.tds, conn.get()), 1);
	unsetenv("ASA_DATABASE");
	Bytes got = sent_record(p, TDS_PKT_LOGIN);
	ASSERT_EQ(got.size(), 593u);
	// "TDS-Library" has 11 characters; the last one is lost and the length byte at 472 says 10.
	EXPECT_EQ(std::string((char *) &got[462], 10), "TDS-Librar");
	EXPECT_EQ(got[472], 10);
	EXPECT_EQ(std::string((char *) &got[171], 5), "asadb");
	EXPECT_EQ(got[201], 5);
	EXPECT_EQ(std::string((char *) &got[525], 5), "cp850");
	EXPECT_EQ(got[555], 5);
}

TEST(LoginRecord, Tds5RefusesWhatItCannotSend)
{
	struct {
		const char *name;
		TDS_USMALLINT version;
		const char *user;
	} cases[] = {
		{"domain user", 0x500, "DOM\\user"},
		{"TDS 7 version", 0x700, "sa"},
		{"no version", 0, "sa"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p;
		p.tds->tds_version = c.version;
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->user_name, c.user);
		EXPECT_EQ(tds_send_login(p.tds, conn.get()), 0);
		EXPECT_TRUE(p.drain(50).empty());
		// Position 8 is right behind an empty packet header: a refused login leaves no half-built
		// record in the buffer for the next request to send.
		EXPECT_EQ(p.tds->out_pos, 8u);
	}
}

TEST(LoginRecord, PasswordNeverReachesTrace)
{
	char tmpl[] = "/tmp/logintraceXXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string path = std::string(tmpl) + "/trace.log";
	// The flags are global to the library, so the old value is put back at the end for the tests
	// that follow.
	int saved = tds_debug_flags;
	tds_debug_flags = 0x4fff;
	ASSERT_EQ(tdsdump_open(path.c_str()), 1);
	{
		wire::Pair p;
		p.tds->tds_version = 0x500;
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->password, "Zq9SecretPw");
		ASSERT_EQ(tds_send_login(p.tds, conn.get()), 1);
		// 1 means that tracing is on.
		EXPECT_EQ(tds_write_dump, 1);	// resumed afterwards
		// This line is looked for below. Without it a trace that had stopped, or was never
		// written, would pass the search for the password just as well.
		tdsdump_log(TDS_DBG_INFO1, "after login\n");
	}
	tdsdump_close();
	tds_debug_flags = saved;
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	EXPECT_EQ(ss.str().find("Zq9SecretPw"), std::string::npos);
	EXPECT_NE(ss.str().find("after login"), std::string::npos);
	system((std::string("rm -rf ") + tmpl).c_str());
}

/* ------------------------------------------------------------------ LOGIN7 */

Bytes ucs2(const std::string &ascii)
{
	// Holds for ASCII text alone, where a UCS-2 character is the byte itself followed by zero.
	Bytes out;
	for (char ch : ascii) {
		out.push_back((unsigned char) ch);
		out.push_back(0);
	}
	return out;
}

unsigned u16(const Bytes &b, size_t off)
{
	return b[off] | (b[off + 1] << 8);
}

// The top byte is made unsigned before the shift, since a value of 0x80 or more would otherwise
// reach the sign bit of an int.
unsigned u32(const Bytes &b, size_t off)
{
	return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | ((unsigned) b[off + 3] << 24);
}

// Undoes the obscuring: swap the halves back after the exclusive or.
Bytes reveal(const Bytes &b)
{
	// For 'a', 0x61, the library swaps the halves to 0x16 and writes 0x16 ^ 0xA5 = 0xB3. Here 0xB3
	// ^ 0xA5 gives 0x16 again, and the swap gives back 0x61.
	Bytes out;
	for (unsigned char c : b) {
		unsigned char x = c ^ 0xA5;
		out.push_back((unsigned char) ((x << 4) | (x >> 4)));
	}
	return out;
}

// A socket prepared for LOGIN7, whose text is sent as UCS-2, hence the character conversions
// opened from the client's character set.
struct Login7Sock {
	wire::Pair p;
	explicit Login7Sock(TDS_USMALLINT version, const char *charset = "ISO-8859-1")
	{
		p.tds->tds_version = version;
		p.tds->emul_little_endian = 1;
		tds_iconv_open(p.tds, charset);
	}
};

TEST(Login7, CryptPass)
{
	unsigned char buf[] = {0x61, 0x00, 0xff, 0x5a};
	// Source and destination are the same buffer, so the function must not read a byte that it has
	// already changed.
	EXPECT_EQ(tds7_crypt_pass(buf, sizeof(buf), buf), buf);
	EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xB3, 0xA5, 0x5A, 0x00}));
}

struct L7Case {
	const char *name;
	TDS_USMALLINT version;
	// Four bytes that include zeros, so they must be copied by count and not as a C string.
	const char *version_bytes;
};

TEST(Login7, ByteExactRecord)
{
	const L7Case cases[] = {
		{"7.0", 0x700, "\x00\x00\x00\x70"},
		{"7.1", 0x701, "\x01\x00\x00\x71"},
		{"7.2", 0x702, "\x02\x00\x09\x72"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Login7Sock s(c.version);
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->password, "s3cret");
		ASSERT_EQ(tds7_send_login(s.p.tds, conn.get()), 1);
		Bytes got = sent_record(s.p, TDS_PKT_LOGIN7);

		// From 7.2 on the fixed part is 94 bytes long instead of 86. The difference d, 0 or 8,
		// moves every text offset below.
		const size_t fixed = c.version >= 0x702 ? 94 : 86, d = fixed - 86;
		// 168 is 86 plus 82 bytes of text: 3 + 2 + 6 + 6 + 4 + 10 + 10 = 41 characters of two
		// bytes each.
		Record r(168 + d);
		auto le16 = [&](size_t off, unsigned v) { r.bytes(off, {(int) (v & 0xff), (int) (v >> 8)}); };
		auto le32 = [&](size_t off, unsigned v) {
			r.bytes(off, {(int) (v & 0xff), (int) ((v >> 8) & 0xff), (int) ((v >> 16) & 0xff), (int) (v >> 24)});
		};
		le32(0, 168 + d);
		r.raw(4, std::string(c.version_bytes, 4));
		le32(8, 4096);
		r.bytes(12, {0x06, 0x83, 0xf2, 0xf8});
		le32(16, (unsigned) getpid());
		r.bytes(24, {0xE0, 0x03, 0, 0, 0x88, 0xff, 0xff, 0xff, 0x36, 0x04, 0, 0});
		// Position of the entry in the fixed part, offset of its text before d is added, and
		// length in characters. The password starts at 96 because "ws1" takes 6 bytes from 86 and
		// "sa" takes 4 from 92. Empty fields point to the end of the record with length 0.
		const unsigned entries[][3] = {
			{36, 86, 3}, {40, 92, 2}, {44, 96, 6}, {48, 108, 6}, {52, 120, 4},
			{60, 128, 10}, {64, 148, 10}, {68, 168, 0}, {78, 168, 0}, {82, 168, 0},
		};
		for (const auto &e : entries) {
			le16(e[0], e[1] + d);
			le16(e[0] + 2, e[2]);
		}
		// The longer fixed part has one more entry, also empty and pointing to the end.
		if (d) {
			le16(86, 168 + d);
		}
		size_t at = fixed;
		for (const char *s : {"ws1", "sa"}) {
			Bytes u = ucs2(s);
			memcpy(&r.b[at], u.data(), u.size());
			at += u.size();
		}
		Bytes pw = ucs2("s3cret");
		// The expected bytes come from the library's own function, so this comparison alone would
		// not notice a wrong one; the check with reveal at the end of the loop does.
		tds7_crypt_pass(pw.data(), pw.size(), &r.b[at]);
		at += pw.size();
		// The texts follow without gaps in the order of their offsets.
		for (const char *s : {"qprobe", "srv1", "DB-Library", "us_english"}) {
			Bytes u = ucs2(s);
			memcpy(&r.b[at], u.data(), u.size());
			at += u.size();
		}
		EXPECT_EQ(got, r.b);
		EXPECT_EQ(reveal(Bytes(got.begin() + 96 + d, got.begin() + 108 + d)), ucs2("s3cret"));
	}
}

TEST(Login7, PasswordCopyIsWipedWhereTheCompilerCannotSkipIt)
{
	for (const char *charset : {"ISO-8859-1", "UTF-8"}) {
		SCOPED_TRACE(charset);
		Login7Sock s(0x701, charset);
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->password, "s3cret");
		std::vector<std::vector<unsigned char>> wiped;
		// Recording covers just this call. The pointer is cleared before the first ASSERT, which
		// could leave the block and destroy the vector.
		g_wiped = &wiped;
		const int rc = tds7_send_login(s.p.tds, conn.get());
		g_wiped = nullptr;
		ASSERT_EQ(rc, 1);
		// the copy is obscured in place before it is written, which anyone can undo
		Bytes pw = ucs2("s3cret");
		tds7_crypt_pass(pw.data(), pw.size(), pw.data());
		EXPECT_NE(std::find(wiped.begin(), wiped.end(), pw), wiped.end()) << "the UCS-2 password copy";
	}
}

TEST(Login7, PacketSizeAsked)
{
	// The block size set and the size the record asks for. Values under 512 or above 999999 give
	// 4096; the two limits themselves are passed on unchanged.
	const std::pair<int, unsigned> cases[] = {{0, 4096}, {511, 4096}, {1000000, 4096}, {512, 512}, {999999, 999999}};
	for (const auto &[block, asked] : cases) {
		SCOPED_TRACE(block);
		Login7Sock s(0x701);
		ConnPtr conn = base_connection();
		conn->block_size = block;
		ASSERT_EQ(tds7_send_login(s.p.tds, conn.get()), 1);
		Bytes got = sent_record(s.p, TDS_PKT_LOGIN7);
		ASSERT_GE(got.size(), 86u);
		// The size asked for stands in the record at offset 8.
		EXPECT_EQ(u32(got, 8), asked);
		// a packet header holds 16 bits of length: the buffers never outgrow it
		EXPECT_EQ((unsigned) s.p.tds->env.block_size, std::min(std::max(512u, asked), TDS_MAX_PACKET_SIZE));
	}
}

TEST(Login7, LargePacketSizeAskedStillFramesLaterMessages)
{
	Login7Sock s(0x701);
	ConnPtr conn = base_connection();
	conn->block_size = 100000;
	ASSERT_EQ(tds7_send_login(s.p.tds, conn.get()), 1);
	sent_record(s.p, TDS_PKT_LOGIN7);

	// the server never answered with a packet size of its own
	Bytes query(70000, 'x');
	s.p.tds->out_flag = TDS_PKT_QUERY;
	Bytes stream;
	// The query is larger than a socket buffer may hold, so it is read while it is being sent;
	// otherwise the sender could block with nobody to empty the other end.
	std::thread reader([&] { stream = s.p.drain(500); });
	tds_put_n(s.p.tds, query.data(), query.size());
	EXPECT_EQ(tds_flush_packet(s.p.tds), TDS_SUCCEED);
	reader.join();
	Bytes got;
	for (const auto &pk : wire::split_packets(stream)) {
		EXPECT_EQ(pk.type, TDS_PKT_QUERY);
		// The length in the header has to be that of the packet as received. A size that had lost
		// its upper bits in the 16-bit field would break this equation.
		EXPECT_EQ(pk.length, pk.header.size() + pk.payload.size());
		got.insert(got.end(), pk.payload.begin(), pk.payload.end());
	}
	EXPECT_EQ(got, query);
}

TEST(Login7, PasswordCutAt128BytesOnCharacterBoundary)
{
	// The password is limited to 128 bytes of the client's text, but a character is not split.
	// With 127 letters and a two-byte character, bytes 128 and 129, the whole character goes and
	// 127 characters remain. With 126 letters it ends exactly at 128 and is kept, again 127
	// characters.
	struct {
		const char *name;
		const char *charset;
		std::string password;
		unsigned chars;
		// Left empty where the count of characters is enough.
		std::string expected_ascii_prefix;
	} cases[] = {
		{"200 single-byte characters", "ISO-8859-1", std::string(200, 'a'), 128, std::string(128, 'a')},
		{"a two-byte character across byte 128", "UTF-8", std::string(127, 'b') + "\xc3\xa9" "c", 127,
		 std::string(127, 'b')},
		{"a two-byte character ending at byte 128", "UTF-8", std::string(126, 'b') + "\xc3\xa9" "c", 127, ""},
		{"multi-byte characters counted as characters", "UTF-8", "\xc3\xa9\xc3\xa9x", 3, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Login7Sock s(0x701, c.charset);
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->client_charset, c.charset);
		tds_dstr_copy(&conn->password, c.password.c_str());
		ASSERT_EQ(tds7_send_login(s.p.tds, conn.get()), 1);
		Bytes got = sent_record(s.p, TDS_PKT_LOGIN7);
		ASSERT_GE(got.size(), 86u);
		// The record counts characters, not bytes of the client's character set: two accented
		// letters and an x are 3, although they take 5 bytes in UTF-8.
		EXPECT_EQ(u16(got, 46), c.chars);
		size_t off = u16(got, 44);
		ASSERT_LE(off + c.chars * 2, got.size());
		// Two bytes per character, whatever the number of bytes in the client's text.
		Bytes clear = reveal(Bytes(got.begin() + off, got.begin() + off + c.chars * 2));
		if (!c.expected_ascii_prefix.empty()) {
			EXPECT_EQ(clear, ucs2(c.expected_ascii_prefix));
		}
		// The application name follows right after the password.
		EXPECT_EQ(u16(got, 48), off + c.chars * 2);
	}
}

TEST(Login7, UnconvertibleTextSendsNothing)
{
	for (const char *field : {"app", "password"}) {
		SCOPED_TRACE(field);
		Login7Sock s(0x701, "UTF-8");
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->client_charset, "UTF-8");
		// The byte 0xff does not occur in valid UTF-8, so the conversion has to fail in whichever
		// field holds it.
		tds_dstr_copy(std::string(field) == "app" ? &conn->app_name : &conn->password, "ab\xff\xfe");
		EXPECT_EQ(tds7_send_login(s.p.tds, conn.get()), 0);
		EXPECT_TRUE(s.p.drain(50).empty());
		EXPECT_EQ(s.p.tds->out_pos, 8u);
		// The socket is still good for a correct record afterwards.
		tds_dstr_copy(&conn->app_name, "ok");
		tds_dstr_copy(&conn->password, "ok");
		EXPECT_EQ(tds7_send_login(s.p.tds, conn.get()), 1);
		Bytes got = sent_record(s.p, TDS_PKT_LOGIN7);
		ASSERT_GE(got.size(), 4u);
		// The first four bytes give the length of the record. They match what arrived, so nothing
		// of the failed attempt was sent along.
		EXPECT_EQ(u32(got, 0), got.size());
	}
}

TEST(Login7, EmptyUserWithoutKerberosCredentialsSendsNothing)
{
	Login7Sock s(0x701);
	ConnPtr conn = base_connection();
	// An empty user name asks for a login with a Kerberos ticket, and the cache named next does
	// not exist.
	tds_dstr_copy(&conn->user_name, "");
	setenv("KRB5CCNAME", "FILE:/nonexistent/ccache", 1);
	// Attached for this one call and detached again before conn frees the connection, because the
	// socket outlives it and would be left with a dangling pointer.
	s.p.tds->connection = conn.get();
	EXPECT_EQ(tds7_send_login(s.p.tds, conn.get()), 0);
	s.p.tds->connection = nullptr;
	unsetenv("KRB5CCNAME");
	EXPECT_TRUE(s.p.drain(50).empty());
}

// The records as an outside decoder reads them: the packets are put into a capture file
// (text2pcap) and tshark's TDS dissector names the fields it finds.
std::string tshark_fields(const Bytes &stream, const std::vector<std::string> &prefs, const char *fields)
{
	char dir[] = "/tmp/login_test-XXXXXX";
	if (!mkdtemp(dir))
		return "no temporary directory";
	const std::string d = dir;
	{
		// A hex dump in the form text2pcap reads: an offset, then up to 16 bytes a line. The
		// enclosing block closes the file, so that it is complete before the command runs.
		std::ofstream hex(d + "/in.txt");
		for (size_t i = 0; i < stream.size(); i += 16) {
			char line[24];
			snprintf(line, sizeof(line), "%06zx", i);
			hex << line;
			for (size_t j = i; j < std::min(i + 16, stream.size()); ++j) {
				snprintf(line, sizeof(line), " %02x", stream[j]);
				hex << line;
			}
			hex << "\n";
		}
	}
	// text2pcap wraps the bytes in made-up TCP headers from port 40000 to 1433, and -d has tshark
	// decode that port as TDS. Text written by the tools to standard error is dropped, so a
	// failure shows as missing fields.
	std::string cmd = "text2pcap -q -T 40000,1433 " + d + "/in.txt " + d + "/cap.pcap >/dev/null 2>&1 && "
			  "tshark -r " + d + "/cap.pcap -d tcp.port==1433,tds";
	for (const auto &p : prefs)
		cmd += " -o '" + p + "'";
	cmd += " -T fields -E separator=,";
	// Cuts the list at blanks and gives each name its own -e. For the last name find returns npos,
	// substr takes all that is left, and the loop ends.
	for (std::string_view f(fields); !f.empty();) {
		size_t sp = f.find(' ');
		cmd += " -e " + std::string(f.substr(0, sp));
		f = sp == std::string_view::npos ? std::string_view() : f.substr(sp + 1);
	}
	cmd += " 2>/dev/null";
	std::string out;
	if (FILE *f = popen(cmd.c_str(), "r")) {
		char buf[512];
		while (fgets(buf, sizeof(buf), f))
			out += buf;
		pclose(f);
	}
	(void) !system(("rm -rf " + d).c_str());
	// The line end is removed so that the caller can compare plain text.
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

TEST(LoginRecord, DecodedByTshark)
{
	// Both tools are needed, one to build the capture and one to decode it.
	if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "tshark or text2pcap not installed";
	struct {
		const char *name;
		TDS_USMALLINT version;
		bool little_endian;
		const char *protocol;
		const char *password;
	} cases[] = {
		{"4.2 little-endian", 0x402, true, "TDS 4.x", "pw-42"},
		{"4.2 big-endian", 0x402, false, "TDS 4.x", "Big42"},
		{"4.6 little-endian", 0x406, true, "TDS 4.x", "s3cret46"},
		{"5.0 big-endian", 0x500, false, "TDS 5.0", "five-0"},
		{"5.0 little-endian", 0x500, true, "TDS 5.0", "little5"},
		{"7.0", 0x700, true, "TDS 7.0", "seven-Pw"},
		{"7.1", 0x701, true, "TDS 7.1", "seven.1"},
	};
	setenv("ASA_DATABASE", "", 1);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p;
		p.tds->tds_version = c.version;
		p.tds->emul_little_endian = c.little_endian;
		ConnPtr conn = base_connection();
		tds_dstr_copy(&conn->password, c.password);
		std::string want, got;
		// The dissector is told the protocol and the byte order instead of having to guess them
		// from a lone login record.
		const std::vector<std::string> prefs = {std::string("tds.protocol_type:") + c.protocol,
							std::string("tds.endian_type:") +
								(c.little_endian ? "Little Endian" : "Big Endian")};
		// The LOGIN7 records need the character conversions and have field names of their own in
		// the dissector; the values expected are the same in both branches.
		if (c.version >= 0x700) {
			tds_iconv_open(p.tds, "ISO-8859-1");
			ASSERT_EQ(tds7_send_login(p.tds, conn.get()), 1);
			got = tshark_fields(p.drain(), prefs, "tds.7login.username tds.7login.password tds.7login.appname");
			want = std::string("sa,") + c.password + ",qprobe";
		} else {
			p.tds->out_flag = TDS_PKT_LOGIN;
			ASSERT_EQ(tds_send_login(p.tds, conn.get()), 1);
			got = tshark_fields(p.drain(), prefs, "tds.login.username tds.login.password tds.login.appname");
			want = std::string("sa,") + c.password + ",qprobe";
		}
		EXPECT_EQ(got, want);
	}
	unsetenv("ASA_DATABASE");
}

/* ------------------------------------------------- a scripted loopback server */

enum class Act { Close, Refuse, Accept, AcceptFailSetup };

// What the server noted about one connection. The fields keep their defaults when the client sent
// nothing that could be read.
struct Seen {
	int type = 0;		// type of the first packet of the attempt, 0 when none came
	// Length from the header of the first packet, which shows the packet size the client used.
	unsigned first_len = 0;
	TDS_USMALLINT version = 0;
	std::string login_db;	// LOGIN7 only
	// Text of the requests after the login, in order.
	std::vector<std::string> queries;
};

// Builds the tokens of a reply in out. Numbers follow the byte order le; with tds7 set, text takes
// two bytes a character, while the length fields inside a token go on counting characters.
class Writer {
public:
	Writer(bool le, bool tds7) : le(le), tds7(tds7) {}
	Bytes out;
	void u8(unsigned v) { out.push_back((unsigned char) v); }
	void u16(unsigned v)
	{
		if (le) {
			u8(v & 0xff);
			u8(v >> 8);
		} else {
			u8(v >> 8);
			u8(v & 0xff);
		}
	}
	void u32(unsigned v)
	{
		// For 0x01020304 the little-endian order starts with 04 and the big-endian order with 01.
		for (int i = 0; i < 4; i++)
			u8(le ? (v >> (8 * i)) & 0xff : (v >> (8 * (3 - i))) & 0xff);
	}
	void str(const std::string &s)
	{
		for (char c : s) {
			u8((unsigned char) c);
			if (tds7)
				u8(0);
		}
	}
	// Bytes that str will write for s, as needed for the length in front of a token.
	size_t width(const std::string &s) const { return tds7 ? 2 * s.size() : s.size(); }

	void envchange(int type, const std::string &nv, const std::string &ov)
	{
		u8(0xE3);
		// The length counts what follows it: 1 byte for the type, 1 for each text length, and the
		// texts in bytes. A change to "sales" with no old value gives 3 + 10 = 13 with tds7 and 3
		// + 5 = 8 without.
		u16((unsigned) (3 + width(nv) + width(ov)));
		u8(type);
		u8((unsigned) nv.size());
		str(nv);
		u8((unsigned) ov.size());
		str(ov);
	}
	void message(bool error, unsigned msgno, int cls, const std::string &text)
	{
		const std::string srv = "scripted";
		u8(error ? 0xAA : 0xAB);
		// The terms in order: number, state, class, length and text of the message, length and
		// name of the server, an empty procedure name, line number. A term added below has to be
		// added here too, or the client loses its place in the stream.
		u16((unsigned) (4 + 1 + 1 + 2 + width(text) + 1 + width(srv) + 1 + 2));
		u32(msgno);
		u8(1);
		u8(cls);
		u16((unsigned) text.size());
		str(text);
		u8((unsigned) srv.size());
		str(srv);
		u8(0);
		u16(1);
	}
	void loginack(TDS_USMALLINT version)
	{
		const std::string name = "Scripted";
		u8(0xAD);
		// 10 is 1 for the interface, 4 for the version, 1 for the length of the name and 4 for the
		// program version.
		u16((unsigned) (10 + width(name)));
		u8(tds7 ? 1 : 5);
		u8(version >> 8);
		u8(version & 0xff);
		u8(0);
		u8(0);
		u8((unsigned) name.size());
		str(name);
		u32(0x01020304);
	}
	// Ends a reply; the fields after the status stay zero.
	void done(unsigned status)
	{
		u8(0xFD);
		u16(status);
		u16(0);
		u32(0);
	}

private:
	bool le, tds7;
};

// Plays its script on a thread of its own: for each Act it accepts one connection, serves it until
// it ends and adds a Seen. Connections are taken strictly one after another.
class ScriptedServer {
public:
	explicit ScriptedServer(std::vector<Act> script) : script_(std::move(script))
	{
		// Started in the constructor's body, when all members exist. Some of those the thread uses
		// are declared after thread_, so starting it in the initializers would be too early.
		thread_ = std::thread([this] { run(); });
	}
	~ScriptedServer()
	{
		// Ends the wait for further connections. One that is being served is finished first, so a
		// client that keeps its socket open delays the join until the read limit of 5 s.
		stop_ = true;
		thread_.join();
	}
	int port() const { return listener_.port; }
	std::vector<Seen> seen()
	{
		// Returns a copy made under the lock, so the caller can go on using it while the server
		// records more.
		std::lock_guard<std::mutex> g(mu_);
		return seen_;
	}
	// Waits until every attempt of the script has been served (bounded).
	void wait_done()
	{
		// At most about 5 s: 500 rounds of 10 ms.
		for (int i = 0; i < 500 && served_ < script_.size(); i++)
			usleep(10000);
	}

private:
	static bool wait_readable(int fd, int ms)
	{
		pollfd p{fd, POLLIN, 0};
		return poll(&p, 1, ms) > 0;
	}
	static bool read_all(int fd, unsigned char *buf, size_t n)
	{
		size_t at = 0;
		while (at < n) {
			// The 5 s apply to each wait for data, not to the whole buffer. Timeout, end of stream
			// and error all give false.
			if (!wait_readable(fd, 5000))
				return false;
			ssize_t r = read(fd, buf + at, n - at);
			if (r <= 0)
				return false;
			at += (size_t) r;
		}
		return true;
	}
	// One whole message; the type and length of its first packet go to the caller.
	static bool read_message(int fd, int *type, unsigned *first_len, Bytes *payload)
	{
		bool first = true;
		for (;;) {
			unsigned char h[8];
			if (!read_all(fd, h, 8))
				return false;
			// The length includes the 8 bytes of the header, hence the check before it is
			// subtracted.
			unsigned len = (h[2] << 8) | h[3];
			if (len < 8)
				return false;
			if (first) {
				*type = h[0];
				*first_len = len;
				first = false;
			}
			size_t at = payload->size();
			// The payload is enlarged first, and the packet is read straight into the new part
			// behind those before it.
			payload->resize(at + len - 8);
			if (!read_all(fd, payload->data() + at, len - 8))
				return false;
			if (h[1] & 1)
				return true;
		}
	}
	static void send_reply(int fd, const Bytes &body)
	{
		// One packet marked as last, with its total length in big-endian order. The replies built
		// here are short enough for a single packet.
		Bytes pk = {TDS_PKT_REPLY, 1, (unsigned char) ((body.size() + 8) >> 8),
			    (unsigned char) ((body.size() + 8) & 0xff), 0, 0, 1, 0};
		pk.insert(pk.end(), body.begin(), body.end());
		(void) !write(fd, pk.data(), pk.size());
	}

	// Serves one connection: reads the login, learns version and byte order from it, then answers
	// as act says. Each way out records the connection exactly once, and run closes the socket
	// afterwards, so Close needs no more than a return.
	void serve(int c, Act act)
	{
		Seen s;
		Bytes login;
		if (!read_message(c, &s.type, &s.first_len, &login)) {
			record(s);
			return;
		}
		bool tds7 = s.type == TDS_PKT_LOGIN7;
		bool le = tds7;
		// 480 bytes are enough to reach the version at 458 and 459, which the record gives as
		// major and minor.
		if (s.type == TDS_PKT_LOGIN && login.size() >= 480) {
			le = login[124] == 3;
			s.version = (TDS_USMALLINT) (login[458] << 8 | login[459]);
		} else if (tds7 && login.size() >= 86) {
			s.version = 0x700;
			// Offset and length of the database name. The length counts characters, so i moves in
			// steps of two bytes and keeps the low one; the second condition stops at the end of
			// the record.
			unsigned off = login[68] | login[69] << 8, n = login[70] | login[71] << 8;
			for (unsigned i = 0; i < n && off + 2 * i < login.size(); i++)
				s.login_db += (char) login[off + 2 * i];
		}
		if (act == Act::Close) {
			record(s);
			return;
		}
		Writer w(le, tds7);
		if (act == Act::Refuse) {
			w.message(true, 18456, 14, "Login failed for user 'sa'.");
			w.done(TDS_DONE_ERROR);
			send_reply(c, w.out);
			record(s);
			return;
		}
		// The database asked for in a LOGIN7 record, otherwise a default, as a client of an older
		// version asks for it in a later request.
		std::string db = tds7 && !s.login_db.empty() ? s.login_db : "master";
		w.envchange(TDS_ENVCHG_DATABASE, db, "");
		w.message(false, 5701, 0, "Changed database context to '" + db + "'.");
		// The version of the client is confirmed, so the client has no reason to object to the
		// answer.
		w.loginack(tds7 ? 0x700 : s.version);
		w.done(0);
		send_reply(c, w.out);
		// Requests until the client goes away.
		for (;;) {
			Bytes q;
			int type = 0;
			unsigned len = 0;
			// Fails when the client closes, the usual end, or when it stays silent for 5 s.
			if (!read_message(c, &type, &len, &q))
				break;
			std::string text;
			// A TDS 5 language request: the token 0x21, a four-byte length and a status byte come
			// before the text, which makes 6.
			if (type == TDS_PKT_NORMAL && q.size() >= 6 && q[0] == 0x21)
				text.assign(q.begin() + 6, q.end());
			else if (type == TDS_PKT_QUERY && tds7) {
				// UCS-2 text of TDS 7, of which the low bytes are kept.
				for (size_t i = 0; i + 1 < q.size(); i += 2)
					text += (char) q[i];
			} else {
				text.assign(q.begin(), q.end());
			}
			s.queries.push_back(text);
			Writer r(le, tds7);
			// The login itself was accepted; it is the requests after it that are refused.
			if (act == Act::AcceptFailSetup) {
				r.message(true, 911, 16, "Database does not exist.");
				r.done(TDS_DONE_ERROR);
			} else {
				// "set textsize 4096 use sales" has the command in the middle, so it is searched
				// for, and the 4 characters of "use " are skipped to get the name.
				size_t use = text.find("use ");
				if (use != std::string::npos)
					r.envchange(TDS_ENVCHG_DATABASE, text.substr(use + 4), db);
				r.done(0);
			}
			send_reply(c, r.out);
		}
		// Recorded at the end, since the queries are complete just then. A test has to close its
		// socket before it can expect to see them.
		record(s);
	}
	void record(const Seen &s)
	{
		// The entry is added before served_ goes up, so a test that returns from wait_done finds
		// it in seen.
		std::lock_guard<std::mutex> g(mu_);
		seen_.push_back(s);
		served_++;
	}
	void run()
	{
		for (Act act : script_) {
			int c = -1;
			// Waits in short steps so that stop_ is noticed soon. When no client comes, the rest
			// of the script is dropped.
			for (int i = 0; i < 500 && c < 0 && !stop_; i++)
				c = loopback::accept(listener_.fd, 10);
			if (c < 0)
				return;
			serve(c, act);
			close(c);
		}
	}

	std::vector<Act> script_;
	loopback::Listener listener_ = loopback::listen(8);
	std::thread thread_;
	std::atomic<bool> stop_{false};
	// Atomic because wait_done reads it without taking the lock.
	std::atomic<size_t> served_{0};
	std::mutex mu_;
	std::vector<Seen> seen_;
};

// What reached the program's handlers, in order.
struct Calls {
	// Entries have the form "msg 5701", "err 20002" or "env 1 master".
	std::vector<std::string> log;
	const TDSCONTEXT *ctx = nullptr;
	// Turns false when a handler is called with a context other than the program's own, as it
	// would be if something were delivered while probing is still under way.
	bool all_after_restore = true;
};
// The handlers are plain function pointers and cannot capture the fixture, so they reach its Calls
// through this pointer.
Calls *g_calls = nullptr;

// Context, socket and login request for one connection, with handlers that log what they receive.
// Tests with several cases call TearDown and SetUp themselves to get a fresh set, so SetUp may not
// rely on being run once.
class Connect : public ::testing::Test {
protected:
	void SetUp() override
	{
		// These variables could override the server, port or version that a test asks for.
		for (const char *v : {"TDSVER", "TDSPORT", "TDSHOST", "TDSDUMP", "TDSDUMPCONFIG", "VELQUINCONF", "VELQUIN"})
			unsetenv(v);
		ctx = tds_alloc_context(nullptr);
		ASSERT_NE(ctx, nullptr);
		calls = Calls{};
		calls.ctx = ctx;
		g_calls = &calls;
		ctx->msg_handler = [](const TDSCONTEXT *c, TDSSOCKET *tds, TDSMESSAGE *m) {
			g_calls->log.push_back("msg " + std::to_string(m->msgno));
			// The context handed over and the one the socket points to must both be the program's.
			if (c != g_calls->ctx || tds->tds_ctx != g_calls->ctx)
				g_calls->all_after_restore = false;
			return 0;
		};
		ctx->err_handler = [](const TDSCONTEXT *c, TDSSOCKET *tds, TDSMESSAGE *m) {
			g_calls->log.push_back("err " + std::to_string(m->msgno));
			// An error can be reported without a socket, so the pointer is checked first.
			if (c != g_calls->ctx || (tds && tds->tds_ctx != g_calls->ctx))
				g_calls->all_after_restore = false;
			return TDS_INT_CANCEL;
		};
		tds = tds_alloc_socket(ctx, 512);
		ASSERT_NE(tds, nullptr);
		tds->env_chg_func = [](TDSSOCKET *, int type, char *, char *nv) {
			// A std::string must not be made from a null pointer, hence the replacement text.
			g_calls->log.push_back("env " + std::to_string(type) + " " + (nv ? nv : "(null)"));
		};
		login = tds_alloc_login();
		tds_set_user(login, "sa");
		tds_set_passwd(login, "pw");
		tds_set_app(login, "login_test");
		tds_set_library(login, "DB-Library");
		tds_set_client_charset(login, "ISO-8859-1");
	}
	void TearDown() override
	{
		// The context goes last, because the socket still points to it.
		tds_free_connection(conn);
		tds_free_login(login);
		tds_free_socket(tds);
		tds_free_context(ctx);
		g_calls = nullptr;
	}
	// Reads the settings for server and version and runs the login. A major version of 0 starts
	// probing. The connection stays in conn, so that a test can look at the version it ended with.
	int connect(const std::string &server, int major, int minor)
	{
		tds_set_server(login, server.c_str());
		tds_set_version(login, (TDS_TINYINT) major, (TDS_TINYINT) minor);
		conn = tds_read_config_info(tds, login, ctx->locale);
		EXPECT_NE(conn, nullptr);
		// A request's version 0 means "not given"; probing is asked of the settings.
		if (major == 0)
			conn->tds_version = 0;
		return tds_connect_and_login(tds, conn);
	}
	static std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

	TDSCONTEXT *ctx = nullptr;
	TDSSOCKET *tds = nullptr;
	TDSLOGIN *login = nullptr;
	TDSCONNECTION *conn = nullptr;
	Calls calls;
};

std::vector<int> types(const std::vector<Seen> &seen)
{
	std::vector<int> t;
	for (const auto &s : seen)
		t.push_back(s.type);
	return t;
}

// The 7.1 attempt goes through the pre-login exchange; before it exists nothing is sent.
bool prelogin_or_nothing(int type)
{
	// Type 0 is what Seen holds when the client sent nothing.
	return type == 0 || type == TDS_PKT_PRELOGIN;
}

TEST_F(Connect, FixedVersionLogsInAndSelectsDatabase)
{
	struct {
		const char *name;
		int major, minor;
		int text_size;
		int login_type;
		// All requests the server should get after the login, including the "use sales" that the
		// test itself submits on TDS 7. On TDS 5 text size and database go out as one request; on
		// TDS 7 the text size goes alone.
		std::vector<std::string> queries;
	} cases[] = {
		{"4.2", 4, 2, 0, TDS_PKT_LOGIN, {"use sales"}},
		{"5.0", 5, 0, 0, TDS_PKT_LOGIN, {"use sales"}},
		{"5.0 with text size", 5, 0, 4096, TDS_PKT_LOGIN, {"set textsize 4096 use sales"}},
		{"7.0: the database travels in the login", 7, 0, 0, TDS_PKT_LOGIN7, {"use sales"}},
		{"7.0 with text size", 7, 0, 4096, TDS_PKT_LOGIN7, {"set textsize 4096 ", "use sales"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Also replaces the set that the framework made for the first case, so that all cases
		// start alike.
		TearDown();
		SetUp();
		ScriptedServer srv({Act::Accept});
		tds_set_database_name(login, "sales");
		tds_set_server(login, at(srv.port()).c_str());
		tds_set_version(login, (TDS_TINYINT) c.major, (TDS_TINYINT) c.minor);
		conn = tds_read_config_info(tds, login, ctx->locale);
		ASSERT_NE(conn, nullptr);
		// Set between reading the settings and connecting, as it is the login that sends the
		// request for it.
		conn->text_size = c.text_size;
		ASSERT_EQ(tds_connect_and_login(tds, conn), TDS_SUCCEED);
		EXPECT_EQ(tds->connection, nullptr);
		EXPECT_EQ(tds->state, TDS_IDLE);
		EXPECT_EQ(tds->tds_version, (c.major << 8) | c.minor);
		if (c.major == 7) {
			// The program runs "use" itself on TDS 7.
			ASSERT_EQ(tds_submit_query(tds, "use sales"), TDS_SUCCEED);
			ASSERT_EQ(tds_process_simple_query(tds), TDS_SUCCEED);
		}
		ASSERT_NE(tds->env.database, nullptr);
		// The name comes from the server's environment change, so this also shows that the reply
		// was processed.
		EXPECT_STREQ(tds->env.database, "sales");
		// The server records the connection when the client closes; without this line wait_done
		// would have to wait for the read limit.
		tds_close_socket(tds);
		srv.wait_done();
		auto seen = srv.seen();
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].type, c.login_type);
		EXPECT_EQ(seen[0].queries, c.queries);
		if (c.major == 7)
			EXPECT_EQ(seen[0].login_db, "sales");
		else
			EXPECT_EQ(seen[0].version, (c.major << 8) | c.minor);
		// Messages of a fixed-version login arrive as they are read.
		EXPECT_NE(std::find(calls.log.begin(), calls.log.end(), "msg 5701"), calls.log.end());
	}
}

TEST_F(Connect, FixedVersionFailures)
{
	{
		SCOPED_TRACE("refused login");
		ScriptedServer srv({Act::Refuse});
		EXPECT_EQ(connect(at(srv.port()), 5, 0), TDSEFCON);
		// The server's own message comes first, then the library's error for the failed login.
		EXPECT_EQ(calls.log, (std::vector<std::string>{"msg 18456", "err 20002"}));
		EXPECT_EQ(tds->connection, nullptr);
		EXPECT_LT(tds->s, 0);
	}
	TearDown();
	SetUp();
	{
		SCOPED_TRACE("closed without answer");
		ScriptedServer srv({Act::Close});
		EXPECT_EQ(connect(at(srv.port()), 7, 0), TDSEFCON);
		EXPECT_EQ(tds->connection, nullptr);
		EXPECT_LT(tds->s, 0);
		// Just the last entry is checked, as an error about the lost connection may come before
		// it.
		EXPECT_EQ(calls.log.back(), "err 20002");
	}
	TearDown();
	SetUp();
	{
		SCOPED_TRACE("nobody listening");
		int port;
		{
			// A server with an empty script gives a port that was in use a moment ago and that
			// nobody serves once the block is left.
			ScriptedServer srv({});
			port = srv.port();
		}
		EXPECT_EQ(connect(at(port), 5, 0), TDSECONN);
		EXPECT_EQ(calls.log, (std::vector<std::string>{"err 20009"}));
		EXPECT_EQ(tds->connection, nullptr);
	}
	TearDown();
	SetUp();
	{
		SCOPED_TRACE("port out of range");
		// One more than the highest port, 65535. It is reported like a port where nobody listens.
		EXPECT_EQ(connect("127.0.0.1:65536", 5, 0), TDSECONN);
		EXPECT_EQ(calls.log, (std::vector<std::string>{"err 20009"}));
		EXPECT_EQ(tds->connection, nullptr);
	}
	TearDown();
	SetUp();
	{
		SCOPED_TRACE("no address");
		// The name ends in .invalid, which is reserved and does not resolve.
		EXPECT_EQ(connect("no-such-host.invalid", 5, 0), TDSECONN);
		EXPECT_EQ(calls.log, (std::vector<std::string>{"err 20012", "err 20013"}));
		EXPECT_EQ(tds->connection, nullptr);
	}
	TearDown();
	SetUp();
	{
		SCOPED_TRACE("version 7.2 lowered");
		ScriptedServer srv({Act::Close});
		// The result is not looked at: the server closes in any case, and the test is about the
		// version used.
		connect(at(srv.port()), 7, 2);
		ASSERT_FALSE(calls.log.empty());
		// The first entry tells of the changed version, before anything else is reported.
		EXPECT_EQ(calls.log.front(), "err 100");
		EXPECT_EQ(conn->tds_version, 0x701);
	}
}

TEST_F(Connect, ProbingEndsAtTheVersionTheServerTakes)
{
	// a server of older versions drops the newer logins without an answer
	ScriptedServer srv({Act::Close, Act::Close, Act::Accept});
	// Probing goes downwards: 7.1 and 7.0 are dropped by the first two acts, and 5.0 meets Accept.
	ASSERT_EQ(connect(at(srv.port()), 0, 0), TDS_SUCCEED);
	EXPECT_EQ(conn->tds_version, 0x500);
	EXPECT_EQ(tds->tds_version, 0x500);
	EXPECT_EQ(tds->connection, nullptr);
	tds_close_socket(tds);
	srv.wait_done();
	auto seen = srv.seen();
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_TRUE(prelogin_or_nothing(seen[0].type));
	EXPECT_EQ(seen[1].type, TDS_PKT_LOGIN7);
	EXPECT_EQ(seen[2].type, TDS_PKT_LOGIN);
	EXPECT_EQ(seen[2].version, 0x500);
	// The 7.0 attempt asked for 4096-byte packets and grew the buffer; the 5.0 record
	// (593 bytes) still goes out in packets of the 512 bytes the socket was made with.
	EXPECT_EQ(seen[2].first_len, 512u);
	EXPECT_EQ(tds->env.block_size, 512);
	// Only the last attempt's items, replayed once the caller's handlers are back.
	EXPECT_EQ(calls.log, (std::vector<std::string>{"msg 5701", "env 1 master"}));
	EXPECT_TRUE(calls.all_after_restore);
	EXPECT_EQ(tds->tds_ctx, ctx);
}

TEST_F(Connect, ProbingEveryAttemptUnanswered)
{
	ScriptedServer srv({Act::Close, Act::Close, Act::Close, Act::Close});
	EXPECT_EQ(connect(at(srv.port()), 0, 0), TDSEFCON);
	// The lowest version tried, after 7.1, 7.0 and 5.0.
	EXPECT_EQ(conn->tds_version, 0x402);
	EXPECT_EQ(tds->connection, nullptr);
	EXPECT_LT(tds->s, 0);
	srv.wait_done();
	auto seen = srv.seen();
	ASSERT_EQ(seen.size(), 4u);
	// The first attempt is left out, since its type depends on the pre-login exchange.
	EXPECT_EQ(types(std::vector<Seen>(seen.begin() + 1, seen.end())),
		  (std::vector<int>{TDS_PKT_LOGIN7, TDS_PKT_LOGIN, TDS_PKT_LOGIN}));
	EXPECT_EQ(seen[3].version, 0x402);
	// the last attempt's end of input (20017), its refusal replayed, then reported at the end
	EXPECT_EQ(calls.log, (std::vector<std::string>{"err 20017", "err 20002", "err 20002"}));
	EXPECT_TRUE(calls.all_after_restore);
}

// A server that read a login and refused it gets no older login with the same password.
TEST_F(Connect, ProbingEndsAtALoginTheServerRefused)
{
	struct Case {
		const char *name;
		std::vector<Act> script;
		TDS_USMALLINT version;
	} cases[] = {
		{"refused at 7.0", {Act::Close, Act::Refuse, Act::Accept}, 0x700},
		{"refused at 5.0", {Act::Close, Act::Close, Act::Refuse, Act::Accept}, 0x500},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		ScriptedServer srv(c.script);
		EXPECT_EQ(connect(at(srv.port()), 0, 0), TDSEFCON);
		EXPECT_EQ(conn->tds_version, c.version);
		EXPECT_LT(tds->s, 0);
		// the attempt that counted: the server's message, then the refusal twice
		EXPECT_EQ(calls.log, (std::vector<std::string>{"msg 18456", "err 20002", "err 20002"}));
		// the client is done: the attempts it made are all the server will see
		const size_t made = c.script.size() - 1;
		// wait_done would wait for the whole script, whose last act is not used here, so the test
		// waits for the number of attempts expected.
		for (int i = 0; i < 500 && srv.seen().size() < made; i++)
			usleep(10000);
		EXPECT_EQ(srv.seen().size(), made);
	}
}

TEST_F(Connect, ProbingWithoutAddressStopsAtOnce)
{
	EXPECT_EQ(connect("no-such-host.invalid", 0, 0), TDSECONN);
	// TDSEINTF comes from the configuration, before probing starts.
	EXPECT_EQ(calls.log, (std::vector<std::string>{"err 20012", "err 20013", "err 20009"}));
	// Still the first version of the probing: a missing address is no reason to try a lower one.
	EXPECT_EQ(conn->tds_version, 0x701);
	EXPECT_EQ(tds->connection, nullptr);
}

TEST_F(Connect, ProbingKeepsLoginWhenSetupRequestFails)
{
	ScriptedServer srv({Act::Close, Act::Close, Act::AcceptFailSetup});
	tds_set_database_name(login, "nosuchdb");
	// TDS_FAIL is the result of the database request after the login, not of the login itself.
	EXPECT_EQ(connect(at(srv.port()), 0, 0), TDS_FAIL);
	EXPECT_EQ(conn->tds_version, 0x500);
	EXPECT_EQ(tds->connection, nullptr);
	// The login stands: the connection is open and usable.
	EXPECT_GE(tds->s, 0);
	EXPECT_EQ(tds->state, TDS_IDLE);
	// rfind with position 0 matches at the start alone, so this tests for the prefix "err".
	for (const auto &l : calls.log)
		EXPECT_EQ(l.rfind("err", 0), std::string::npos) << l;
	ASSERT_EQ(tds_submit_query(tds, "select 1"), TDS_SUCCEED);
	// The result is not checked, because this server answers every request with an error; what
	// counts is that the request got there.
	tds_process_simple_query(tds);
	tds_close_socket(tds);
	srv.wait_done();
	auto seen = srv.seen();
	ASSERT_EQ(seen.size(), 3u);
	// The first request comes from the login, the second from the test, both over the same third
	// connection.
	EXPECT_EQ(seen[2].queries, (std::vector<std::string>{"use nosuchdb", "select 1"}));
}

} // namespace
