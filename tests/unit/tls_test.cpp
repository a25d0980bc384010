// The pre-login exchange and TLS: canned answers on a socket pair, then the test server
// (its PRELOGIN answer and certificate chosen per case) behind a relay that records the bytes.

#include "tds.h"
#include "tdsiconv.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "loopback.h"
#include "proc_harness.h"
#include "wire_harness.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using wire::Bytes;

const char *const kUser = "tester";
const char *const kPassword = "Pa55-tls-w0rd";

Bytes ucs2(const std::string &s)
{
	Bytes out;
	for (char c : s) {
		out.push_back((unsigned char) c);
		out.push_back(0);
	}
	return out;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
	return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The password as LOGIN7 carries it, and as it would be read in clear.
Bytes obscured(const std::string &s)
{
	Bytes b = ucs2(s);
	tds7_crypt_pass(b.data(), b.size(), b.data());
	return b;
}

/* ------------------------------------------------------------ certificates */

// Made once per test process with the openssl command line; the test authority is the only
// one the platform store holds for this process (SSL_CERT_FILE, SSL_CERT_DIR).
struct Certs : ::testing::Environment {
	static inline std::string dir;

	static std::string path(const std::string &name) { return dir + "/" + name; }

	void SetUp() override
	{
		char tmpl[] = "/tmp/tls_test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
		auto run = [](const std::string &cmd) {
			ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
		};
		auto ext = [&](const std::string &name, const std::string &san) {
			std::ofstream(path(name + ".ext")) << "subjectAltName=" << san << "\n";
		};
		// the test authority and certificates it signs
		run("openssl req -x509" + ec + " -subj /CN=tls-test-authority -keyout " + path("ca.key") + " -out " +
		    path("ca.crt"));
		auto signed_by_ca = [&](const std::string &name, const std::string &cn, const std::string &san) {
			ext(name, san);
			run("openssl req -new" + ec + " -subj /CN=" + cn + " -keyout " + path(name + ".key") + " -out " +
			    path(name + ".csr"));
			run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path("ca.crt") + " -CAkey " +
			    path("ca.key") + " -CAcreateserial -extfile " + path(name + ".ext") + " -out " +
			    path(name + ".crt"));
		};
		signed_by_ca("good", "localhost", "DNS:localhost,IP:127.0.0.1");
		signed_by_ca("wrongname", "other.example", "DNS:other.example,IP:10.9.8.7");
		// the address written as a name: only an address entry may match an address
		signed_by_ca("ipasname", "127.0.0.1", "DNS:127.0.0.1");
		// right names, no trusted authority
		run("openssl req -x509" + ec + " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
		    path("untrusted.key") + " -out " + path("untrusted.crt"));
		mkdir((dir + "/nodir").c_str(), 0700);
		setenv("SSL_CERT_FILE", path("ca.crt").c_str(), 1);
		setenv("SSL_CERT_DIR", (dir + "/nodir").c_str(), 1);
	}
	void TearDown() override
	{
		if (!dir.empty())
			(void) !system(("rm -rf " + dir).c_str());
	}
};

const auto *const certs_env = ::testing::AddGlobalTestEnvironment(new Certs);

/* ------------------------------------------------------------- processes */

// encrypt: the -E word, or empty for the server's usual answer
std::vector<std::string> server_options(const std::string &encrypt, const std::string &cert)
{
	std::vector<std::string> args;
	if (!encrypt.empty())
		args.insert(args.end(), {"-E", encrypt});
	if (!cert.empty())
		args.insert(args.end(), {"-C", Certs::path(cert + ".crt"), "-K", Certs::path(cert + ".key")});
	return args;
}

struct TestServer : procharness::Server {
	TestServer(const std::string &encrypt, const std::string &cert)
		: procharness::Server(server_options(encrypt, cert), kPassword)
	{
	}
};

// Forwards each connection to the server and keeps what went each way. The first `drop`
// connections are closed after their first bytes, as a server of older versions would.
// With `cut_after_tls`, the first connection is closed when the client sends its first TLS
// application record: TLS was agreed, then the connection was lost.
class Relay {
public:
	Relay(int target, int drop = 0, bool cut_after_tls = false)
		: target_(target), drop_(drop), cut_after_tls_(cut_after_tls)
	{
		thread_ = std::thread([this] { run(); });
	}
	~Relay()
	{
		stop_ = true;
		thread_.join();
	}
	int port() const { return listener_.port; }
	size_t connections()
	{
		std::lock_guard<std::mutex> g(mu_);
		return to_server_.size();
	}
	Bytes to_server(size_t i)
	{
		std::lock_guard<std::mutex> g(mu_);
		return i < to_server_.size() ? to_server_[i] : Bytes {};
	}
	Bytes to_client(size_t i)
	{
		std::lock_guard<std::mutex> g(mu_);
		return i < to_client_.size() ? to_client_[i] : Bytes {};
	}
	// Bytes sent to the client of the current connection as if the server had sent them.
	// Returns once they are written, so that they come before any later reply.
	void inject_to_client(Bytes b)
	{
		const int before = injected_;
		{
			std::lock_guard<std::mutex> g(mu_);
			inject_ = std::move(b);
		}
		for (int i = 0; i < 1000 && injected_ == before; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}

private:
	void run()
	{
		while (!stop_) {
			int c = loopback::accept(listener_.fd, 20);
			if (c < 0)
				continue;
			size_t n;
			{
				std::lock_guard<std::mutex> g(mu_);
				n = to_server_.size();
				to_server_.emplace_back();
				to_client_.emplace_back();
			}
			if ((int) n < drop_) {
				pollfd q {c, POLLIN, 0};
				unsigned char buf[4096];
				if (poll(&q, 1, 2000) > 0) {
					ssize_t r = read(c, buf, sizeof(buf));
					std::lock_guard<std::mutex> g(mu_);
					if (r > 0)
						to_server_[n].assign(buf, buf + r);
				}
				close(c);
				continue;
			}
			int s = loopback::connect(target_);
			if (s >= 0) {
				pump(c, s, n);
				close(s);
			}
			close(c);
		}
	}
	void pump(int c, int s, size_t n)
	{
		unsigned char buf[16384];
		while (!stop_) {
			Bytes inject;
			{
				std::lock_guard<std::mutex> g(mu_);
				inject.swap(inject_);
			}
			if (!inject.empty()) {
				if (write(c, inject.data(), inject.size()) != (ssize_t) inject.size())
					return;
				++injected_;
			}
			pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
			if (poll(p, 2, 20) <= 0)
				continue;
			for (int i = 0; i < 2; i++) {
				if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				ssize_t r = read(p[i].fd, buf, sizeof(buf));
				if (r <= 0)
					return;
				// a TLS 1.x application-data record sent straight on the connection
				if (cut_after_tls_ && n == 0 && i == 0 && r >= 3 && buf[0] == 0x17 && buf[1] == 0x03) {
					std::lock_guard<std::mutex> g(mu_);
					to_server_[n].insert(to_server_[n].end(), buf, buf + r);
					return;
				}
				{
					std::lock_guard<std::mutex> g(mu_);
					Bytes &rec = i == 0 ? to_server_[n] : to_client_[n];
					rec.insert(rec.end(), buf, buf + r);
				}
				if (write(i == 0 ? s : c, buf, (size_t) r) != r)
					return;
			}
		}
	}

	int target_, drop_;
	loopback::Listener listener_ = loopback::listen(8);
	bool cut_after_tls_ = false;
	std::thread thread_;
	std::atomic<bool> stop_ {false};
	std::mutex mu_;
	std::vector<Bytes> to_server_, to_client_;
	Bytes inject_;
	std::atomic<int> injected_ {0};
};

/* ------------------------------------------------------------- the client */

struct Seen {
	std::vector<int> errors;
	std::vector<std::string> messages;
};
Seen *g_seen = nullptr;

class Client {
public:
	Client()
	{
		for (const char *v : {"TDSVER", "TDSPORT", "TDSHOST", "TDSDUMP", "TDSDUMPCONFIG", "VELQUINCONF", "VELQUIN"})
			unsetenv(v);
		g_seen = &seen;
		ctx = tds_alloc_context(nullptr);
		ctx->msg_handler = [](const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m) {
			g_seen->messages.push_back(m->message ? m->message : "");
			return 0;
		};
		ctx->err_handler = [](const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m) {
			g_seen->errors.push_back((int) m->msgno);
			return TDS_INT_CANCEL;
		};
		tds = tds_alloc_socket(ctx, 512);
		login = tds_alloc_login();
		tds_set_user(login, kUser);
		tds_set_passwd(login, kPassword);
		tds_set_app(login, "tls_test");
		tds_set_library(login, "DB-Library");
		tds_set_client_charset(login, "UTF-8");
	}
	~Client()
	{
		tds_free_connection(conn);
		tds_free_login(login);
		tds_free_socket(tds);
		tds_free_context(ctx);
		g_seen = nullptr;
	}
	// version 0 probes; host "" keeps the configured host name but empties it for the check
	int connect(const std::string &host, int port, TDS_USMALLINT version, TDS_ENCRYPTION_LEVEL level)
	{
		std::string name = (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
		tds_set_server(login, name.c_str());
		tds_set_version(login, (TDS_TINYINT) (version >> 8), (TDS_TINYINT) (version & 0xff));
		tds_free_connection(conn);
		conn = tds_read_config_info(tds, login, ctx->locale);
		if (!conn)
			return -1;
		conn->tds_version = version;
		conn->encryption_level = (TDS_TINYINT) level;
		if (host.empty())
			tds_dstr_copy(&conn->server_host_name, "");
		return tds_connect_and_login(tds, conn);
	}
	// A request on the logged-in connection: its message comes back
	bool print(const std::string &text)
	{
		seen.messages.clear();
		if (tds_submit_query(tds, ("print '" + text + "'").c_str()) != TDS_SUCCEED)
			return false;
		if (tds_process_simple_query(tds) != TDS_SUCCEED)
			return false;
		return std::find(seen.messages.begin(), seen.messages.end(), text) != seen.messages.end();
	}

	TDSCONTEXT *ctx = nullptr;
	TDSSOCKET *tds = nullptr;
	TDSLOGIN *login = nullptr;
	TDSCONNECTION *conn = nullptr;
	Seen seen;
};

/* --------------------------------------------------- canned pre-login answers */

struct PreloginSock {
	wire::Pair p {512};
	TDSCONNECTION *conn = tds_alloc_connection(nullptr);
	explicit PreloginSock(TDS_USMALLINT version)
	{
		p.tds->tds_version = version;
		p.tds->emul_little_endian = 1;
		tds_iconv_open(p.tds, "UTF-8");
		tds_dstr_copy(&conn->user_name, "sa");
		tds_dstr_copy(&conn->password, kPassword);
		p.tds->connection = conn;
	}
	~PreloginSock()
	{
		p.tds->connection = nullptr;
		tds_free_connection(conn);
	}
};

Bytes le32(unsigned v)
{
	return {(unsigned char) v, (unsigned char) (v >> 8), (unsigned char) (v >> 16), (unsigned char) (v >> 24)};
}

TEST(Prelogin, ClientMessageByteExact)
{
	struct {
		const char *name;
		TDS_USMALLINT version;
		const char *instance;
		TDS_ENCRYPTION_LEVEL level;
		const char *table;	// option table, then version bytes and encryption byte
	} cases[] = {
		{"7.1 default instance", 0x701, "", TDS_ENCRYPTION_OFF,
		 "00 0015 0006 01 001b 0001 02 001c 000c 03 0028 0004 ff  08 00 01 55 00 00  00"},
		{"7.1 require", 0x701, "", TDS_ENCRYPTION_REQUIRE,
		 "00 0015 0006 01 001b 0001 02 001c 000c 03 0028 0004 ff  08 00 01 55 00 00  01"},
		{"7.1 request sends 0", 0x701, "", TDS_ENCRYPTION_REQUEST,
		 "00 0015 0006 01 001b 0001 02 001c 000c 03 0028 0004 ff  08 00 01 55 00 00  00"},
		{"7.2 SQLEXPRESS", 0x702, "SQLEXPRESS", TDS_ENCRYPTION_OFF,
		 "00 001a 0006 01 0020 0001 02 0021 000b 03 002c 0004 04 0030 0001 ff  09 00 00 00 00 00  00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PreloginSock s(c.version);
		tds_dstr_copy(&s.conn->instance_name, c.instance);
		s.conn->encryption_level = (TDS_TINYINT) c.level;
		std::thread t([&] { tds8_do_login(s.p.tds, s.conn); });
		Bytes sent = s.p.drain(100);
		s.p.close_peer();
		t.join();
		auto packets = wire::split_packets(sent);
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].type, TDS_PKT_PRELOGIN);
		EXPECT_EQ(packets[0].status, 1);
		Bytes want = wire::hex(c.table);
		std::string inst = *c.instance ? c.instance : "MSSQLServer";
		want.insert(want.end(), inst.begin(), inst.end());
		want.push_back(0);
		Bytes pid = le32((unsigned) getpid());
		want.insert(want.end(), pid.begin(), pid.end());
		if (c.version >= 0x702)
			want.push_back(0);
		EXPECT_EQ(packets[0].payload, want);
		if (c.version == 0x701 && !*c.instance) {
			EXPECT_EQ(want.size(), 44u);
		}
	}
}

TEST(Prelogin, ServerAnswerParsing)
{
	const Bytes version = wire::hex("08 00 01 55 00 00");
	struct {
		const char *name;
		unsigned char type;
		const char *answer;
		TDS_ENCRYPTION_LEVEL level;
		int result;
		bool login7_follows;
	} cases[] = {
		// version at 11/6, encryption 2 at 17/1
		{"not supported, off: LOGIN7 in clear", 4, "00 000b 0006 01 0011 0001 ff 080001550000 02", TDS_ENCRYPTION_OFF, 1, true},
		{"not supported, require: nothing more", 4, "00 000b 0006 01 0011 0001 ff 080001550000 02", TDS_ENCRYPTION_REQUIRE, 0, false},
		{"no encryption option counts as 2", 4, "00 0006 0006 ff 080001550000", TDS_ENCRYPTION_REQUEST, 1, true},
		{"no encryption option, require", 4, "00 0006 0006 ff 080001550000", TDS_ENCRYPTION_REQUIRE, 0, false},
		{"login only, require: refused", 4, "00 000b 0006 01 0011 0001 ff 080001550000 00", TDS_ENCRYPTION_REQUIRE, 0, false},
		{"empty encryption option is ignored", 4, "00 000b 0006 01 0011 0000 ff 080001550000", TDS_ENCRYPTION_OFF, 1, true},
		{"offset past the end", 4, "01 0100 0001 ff", TDS_ENCRYPTION_OFF, 0, false},
		{"offset plus length past the end", 4, "01 0006 0002 ff 02", TDS_ENCRYPTION_OFF, 0, false},
		{"entry cut short", 4, "01 0006", TDS_ENCRYPTION_OFF, 0, false},
		{"no terminator", 4, "01 0005 0000", TDS_ENCRYPTION_OFF, 0, false},
		{"empty answer", 4, "", TDS_ENCRYPTION_OFF, 0, false},
		{"wrong packet type", 18, "00 000b 0006 01 0011 0001 ff 080001550000 02", TDS_ENCRYPTION_OFF, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PreloginSock s(0x701);
		s.conn->encryption_level = (TDS_TINYINT) c.level;
		s.p.feed(wire::packet(c.type, true, wire::hex(c.answer)));
		EXPECT_EQ(tds8_do_login(s.p.tds, s.conn), c.result);
		auto packets = wire::split_packets(s.p.drain());
		ASSERT_GE(packets.size(), 1u);
		EXPECT_EQ(packets[0].type, TDS_PKT_PRELOGIN);
		bool login7 = packets.size() > 1 && packets[1].type == TDS_PKT_LOGIN7;
		EXPECT_EQ(login7, c.login7_follows);
		EXPECT_EQ(packets.size(), c.login7_follows ? 2u : 1u);
		EXPECT_EQ(s.p.tds->tls_session, nullptr);
	}
}

// A server whose handshake answer is garbage: the attempt fails and leaves nothing behind.
TEST(Prelogin, FailedHandshakeLeavesNothingToSend)
{
	PreloginSock s(0x701);
	s.p.feed(wire::packet(4, true, wire::hex("00 000b 0006 01 0011 0001 ff 080001550000 01")));
	s.p.feed(wire::packet(18, true, wire::hex("15 03 03 00 02 02 28 16 03 03 00 05 ff ff ff ff ff")));
	EXPECT_EQ(tds8_do_login(s.p.tds, s.conn), 0);
	EXPECT_EQ(s.p.tds->tls_session, nullptr);
	EXPECT_EQ(s.p.tds->out_pos, (unsigned) TDS_HEADER_SIZE);
	auto packets = wire::split_packets(s.p.drain());
	ASSERT_GE(packets.size(), 2u);
	EXPECT_EQ(packets[0].type, TDS_PKT_PRELOGIN);
	// the client hello travelled inside a pre-login packet; no login record followed
	EXPECT_EQ(packets[1].type, TDS_PKT_PRELOGIN);
	ASSERT_GE(packets[1].payload.size(), 6u);
	EXPECT_EQ(packets[1].payload[0], 0x16);	// handshake record
	EXPECT_EQ(packets[1].payload[5], 0x01);	// client hello
	for (const auto &p : packets)
		EXPECT_NE(p.type, TDS_PKT_LOGIN7);
}

// The client hello offers TLS 1.2 and nothing newer: TLS 1.3 sends messages after its
// handshake that have no place in the pre-login framing; an old TLS 1.0-only hello would be
// refused by current servers.
TEST(Prelogin, ClientHelloOffersTls12AtMost)
{
	PreloginSock s(0x701);
	s.p.feed(wire::packet(4, true, wire::hex("00 000b 0006 01 0011 0001 ff 080001550000 01")));
	s.p.feed(wire::packet(18, true, wire::hex("15 03 03 00 02 02 28")));
	EXPECT_EQ(tds8_do_login(s.p.tds, s.conn), 0);
	auto packets = wire::split_packets(s.p.drain());
	ASSERT_GE(packets.size(), 2u);
	const Bytes &h = packets[1].payload;
	auto u16 = [&](size_t at) { return at + 1 < h.size() ? (unsigned) (h[at] << 8 | h[at + 1]) : 0u; };
	// record header (5), handshake header (4), legacy version (2), random (32)
	ASSERT_GE(h.size(), 44u);
	ASSERT_EQ(h[5], 0x01);
	const unsigned legacy = u16(9);
	size_t at = 43;
	at += 1 + h[at];		// session id
	ASSERT_LT(at + 1, h.size());
	at += 2 + u16(at);		// cipher suites
	ASSERT_LT(at, h.size());
	at += 1 + h[at];		// compression methods
	const size_t end = at + 2 + u16(at);
	ASSERT_LE(end, h.size());
	unsigned highest = legacy;
	for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) {
		if (u16(at) != 0x002b)	// supported_versions
			continue;
		highest = 0;
		const size_t n = h[at + 4];
		for (size_t i = 0; i + 1 < n; i += 2)
			highest = std::max(highest, u16(at + 5 + i));
	}
	EXPECT_EQ(legacy, 0x0303u);
	EXPECT_EQ(highest, 0x0303u);
}

/* ------------------------------------------------- against the test server */

enum class Expect { Clear, LoginOnly, Whole, Refused };

const char *level_name(TDS_ENCRYPTION_LEVEL l)
{
	return l == TDS_ENCRYPTION_OFF ? "off" : l == TDS_ENCRYPTION_REQUEST ? "request" : "require";
}

// What the relay saw tells which parts went under TLS.
void check_capture(Relay &relay, size_t conn_no, Expect e)
{
	Bytes up = relay.to_server(conn_no), down = relay.to_client(conn_no);
	ASSERT_FALSE(up.empty());
	EXPECT_EQ(up[0], TDS_PKT_PRELOGIN);
	const bool password_clear = contains(up, obscured(kPassword)) || contains(up, ucs2(kPassword));
	const bool query_clear = contains(up, ucs2("print 'marker-text'"));
	const bool reply_clear = contains(down, ucs2("testserver"));
	switch (e) {
	case Expect::Clear:
		EXPECT_TRUE(password_clear);
		EXPECT_TRUE(query_clear);
		EXPECT_TRUE(reply_clear);
		break;
	case Expect::LoginOnly:
		EXPECT_FALSE(password_clear);
		EXPECT_TRUE(query_clear);
		EXPECT_TRUE(reply_clear);
		break;
	case Expect::Whole:
		EXPECT_FALSE(password_clear);
		EXPECT_FALSE(query_clear);
		EXPECT_FALSE(reply_clear);
		break;
	case Expect::Refused:
		EXPECT_FALSE(password_clear);
		break;
	}
}

TEST(TlsLogin, LevelsAgainstEachServerAnswer)
{
	const TDS_ENCRYPTION_LEVEL levels[] = {TDS_ENCRYPTION_OFF, TDS_ENCRYPTION_REQUEST, TDS_ENCRYPTION_REQUIRE};
	struct {
		const char *answer;
		Expect off_or_request, require;
		TDS_USMALLINT version;	// where probing ends when not refused
	} answers[] = {
		{"0", Expect::LoginOnly, Expect::Refused, 0x701},
		{"1", Expect::Whole, Expect::Whole, 0x701},
		{"2", Expect::Clear, Expect::Refused, 0x701},
		{"3", Expect::Whole, Expect::Whole, 0x701},
		{"missing", Expect::Clear, Expect::Refused, 0x701},
		// the 7.1 attempt fails on the answer; 7.0 has no pre-login exchange
		{"malformed", Expect::Refused, Expect::Refused, 0x700},
	};
	for (const auto &a : answers) {
		TestServer srv(a.answer, "good");
		ASSERT_NE(srv.port, 0);
		for (TDS_ENCRYPTION_LEVEL level : levels) {
			SCOPED_TRACE(std::string("answer ") + a.answer + ", level " + level_name(level));
			const bool require = level == TDS_ENCRYPTION_REQUIRE;
			const Expect e = require ? a.require : a.off_or_request;
			const bool logs_in = e != Expect::Refused || (!require && a.version == 0x700);
			Relay relay(srv.port);
			Client cl;
			int rc = cl.connect("localhost", relay.port(), 0, level);
			if (!logs_in) {
				EXPECT_EQ(rc, TDSEFCON);
				EXPECT_LT(cl.tds->s, 0);
				EXPECT_EQ(cl.tds->tls_session, nullptr);
				// under "require" nothing below 7.1 is tried
				EXPECT_EQ(relay.connections(), 1u);
				EXPECT_EQ(cl.conn->tds_version, 0x701);
				check_capture(relay, 0, Expect::Refused);
				continue;
			}
			ASSERT_EQ(rc, TDS_SUCCEED);
			EXPECT_EQ(cl.tds->tds_version, a.version);
			EXPECT_EQ(cl.tds->tls_session != nullptr, e == Expect::Whole);
			EXPECT_TRUE(cl.print("marker-text"));
			EXPECT_TRUE(cl.print("second request"));
			tds_close_socket(cl.tds);
			if (a.version == 0x701) {
				check_capture(relay, 0, e);
			} else {
				EXPECT_EQ(relay.connections(), 2u);
			}
		}
	}
}

TEST(TlsLogin, CertificateChecks)
{
	struct {
		const char *name;
		const char *cert;
		const char *host;	// "" empties the host name the certificate is checked against
		TDS_ENCRYPTION_LEVEL level;
		bool logs_in;
	} cases[] = {
		{"require, trusted, name", "good", "localhost", TDS_ENCRYPTION_REQUIRE, true},
		{"require, trusted, address", "good", "127.0.0.1", TDS_ENCRYPTION_REQUIRE, true},
		{"require, untrusted", "untrusted", "localhost", TDS_ENCRYPTION_REQUIRE, false},
		{"require, untrusted, address", "untrusted", "127.0.0.1", TDS_ENCRYPTION_REQUIRE, false},
		{"require, wrong name", "wrongname", "localhost", TDS_ENCRYPTION_REQUIRE, false},
		{"require, wrong address", "wrongname", "127.0.0.1", TDS_ENCRYPTION_REQUIRE, false},
		{"require, address only as a name", "ipasname", "127.0.0.1", TDS_ENCRYPTION_REQUIRE, false},
		{"require, no host name", "good", "", TDS_ENCRYPTION_REQUIRE, false},
		{"request, untrusted", "untrusted", "localhost", TDS_ENCRYPTION_REQUEST, true},
		{"off, wrong name", "wrongname", "localhost", TDS_ENCRYPTION_OFF, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TestServer srv("1", c.cert);
		ASSERT_NE(srv.port, 0);
		Relay relay(srv.port);
		Client cl;
		const std::string trace = Certs::path("trace.log");
		unlink(trace.c_str());
		tdsdump_open(trace.c_str());
		int rc = cl.connect(c.host, relay.port(), 0, c.level);
		tdsdump_close();
		std::ifstream in(trace, std::ios::binary);
		const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		EXPECT_EQ(log.find(kPassword), std::string::npos);
		if (!c.logs_in) {
			EXPECT_NE(log.find("handshake failed"), std::string::npos);
			EXPECT_EQ(rc, TDSEFCON);
			EXPECT_EQ(cl.tds->tls_session, nullptr);
			EXPECT_EQ(relay.connections(), 1u);
			check_capture(relay, 0, Expect::Refused);
			continue;
		}
		ASSERT_EQ(rc, TDS_SUCCEED);
		EXPECT_NE(cl.tds->tls_session, nullptr);
		EXPECT_TRUE(cl.print("marker-text"));
		tds_close_socket(cl.tds);
		check_capture(relay, 0, Expect::Whole);
	}
}

// A TLS failure is not a refusal of the version: probing stops there even when clear
// logins are allowed, so whoever breaks the handshake gets no older login instead.
TEST(TlsLogin, HandshakeFailureStopsProbing)
{
	const loopback::Listener listener = loopback::listen(4);
	ASSERT_GE(listener.fd, 0);
	std::atomic<int> accepted {0};
	std::atomic<bool> stop {false};
	std::thread server([&] {
		while (!stop) {
			int c = loopback::accept(listener.fd, 20);
			if (c < 0)
				continue;
			if (accepted++ == 0) {
				unsigned char buf[4096];
				pollfd q {c, POLLIN, 0};
				// pre-login in, "encryption on" out; client hello in, an alert out
				if (poll(&q, 1, 2000) > 0 && read(c, buf, sizeof(buf)) > 0) {
					Bytes answer = wire::packet(4, true, wire::hex("00 000b 0006 01 0011 0001 ff 080001550000 01"));
					(void) !write(c, answer.data(), answer.size());
				}
				if (poll(&q, 1, 2000) > 0 && read(c, buf, sizeof(buf)) > 0) {
					Bytes alert = wire::packet(18, true, wire::hex("15 03 03 00 02 02 28"));
					(void) !write(c, alert.data(), alert.size());
				}
				poll(&q, 1, 500);
			}
			close(c);
		}
	});
	Client cl;
	EXPECT_EQ(cl.connect("localhost", listener.port, 0, TDS_ENCRYPTION_OFF), TDSEFCON);
	EXPECT_EQ(cl.tds->tls_session, nullptr);
	EXPECT_EQ(cl.tds->out_pos, (unsigned) TDS_HEADER_SIZE);
	stop = true;
	server.join();
	EXPECT_EQ(accepted.load(), 1);
}

// A login refused under TLS leaves no TLS object behind, and the socket can log in again.
TEST(TlsLogin, RefusedLoginUnderTlsLeavesNothingBehind)
{
	TestServer srv("1", "good");
	ASSERT_NE(srv.port, 0);
	Client cl;
	tds_set_passwd(cl.login, "wrong");
	EXPECT_EQ(cl.connect("localhost", srv.port, 0x701, TDS_ENCRYPTION_REQUIRE), TDSEFCON);
	EXPECT_EQ(cl.tds->tls_session, nullptr);
	EXPECT_LT(cl.tds->s, 0);
	EXPECT_EQ(cl.seen.errors, (std::vector<int> {TDSEFCON}));
	tds_set_passwd(cl.login, kPassword);
	ASSERT_EQ(cl.connect("localhost", srv.port, 0x701, TDS_ENCRYPTION_REQUIRE), TDS_SUCCEED);
	EXPECT_NE(cl.tds->tls_session, nullptr);
	EXPECT_TRUE(cl.print("marker-text"));
}

// Once the session is under TLS, a record that fails (here a forged one whose check cannot
// pass) and a write the TLS layer refuses are both reported, and the connection is closed.
TEST(TlsAfterHandshake, FailedReadAndWriteAreReportedAndClose)
{
	TestServer srv("1", "good");
	ASSERT_NE(srv.port, 0);
	{
		SCOPED_TRACE("read");
		Relay relay(srv.port);
		Client cl;
		ASSERT_EQ(cl.connect("localhost", relay.port(), 0x701, TDS_ENCRYPTION_REQUIRE), TDS_SUCCEED);
		ASSERT_NE(cl.tds->tls_session, nullptr);
		ASSERT_TRUE(cl.print("before"));
		// an application-data record of 32 bytes that no key made
		Bytes forged = {0x17, 0x03, 0x03, 0x00, 0x20};
		forged.resize(forged.size() + 32, 0x5a);
		relay.inject_to_client(forged);
		cl.seen.errors.clear();
		EXPECT_FALSE(cl.print("after"));
		EXPECT_EQ(cl.seen.errors, (std::vector<int> {TDSEREAD}));
		EXPECT_LT(cl.tds->s, 0);
	}
	{
		SCOPED_TRACE("write");
		Relay relay(srv.port);
		Client cl;
		ASSERT_EQ(cl.connect("localhost", relay.port(), 0x701, TDS_ENCRYPTION_REQUIRE), TDS_SUCCEED);
		ASSERT_NE(cl.tds->tls_session, nullptr);
		// the session's sending side is shut: the TLS layer refuses every later write
		SSL_shutdown(static_cast<SSL *>(cl.tds->tls_session));
		cl.seen.errors.clear();
		EXPECT_FALSE(cl.print("after"));
		EXPECT_EQ(cl.seen.errors, (std::vector<int> {TDSEWRIT}));
		EXPECT_LT(cl.tds->s, 0);
	}
}

TEST(TlsLogin, ProbingEndsAtEachVersion)
{
	TestServer srv("", "");
	ASSERT_NE(srv.port, 0);
	const TDS_USMALLINT ends[] = {0x701, 0x700, 0x500, 0x402};
	for (int dropped = 0; dropped < 4; dropped++) {
		SCOPED_TRACE("connections refused first: " + std::to_string(dropped));
		Relay relay(srv.port, dropped);
		Client cl;
		ASSERT_EQ(cl.connect("localhost", relay.port(), 0, TDS_ENCRYPTION_OFF), TDS_SUCCEED);
		EXPECT_EQ(cl.tds->tds_version, ends[dropped]);
		EXPECT_EQ(cl.conn->tds_version, ends[dropped]);
		EXPECT_TRUE(cl.print("marker-text"));
		tds_close_socket(cl.tds);
		ASSERT_EQ(relay.connections(), (size_t) dropped + 1);
		// the first bytes of each attempt tell its version's login
		const int first_types[] = {TDS_PKT_PRELOGIN, TDS_PKT_LOGIN7, TDS_PKT_LOGIN, TDS_PKT_LOGIN};
		for (int i = 0; i <= dropped; i++) {
			Bytes b = relay.to_server((size_t) i);
			ASSERT_FALSE(b.empty());
			EXPECT_EQ(b[0], first_types[i]) << "attempt " << i;
		}
	}
}

// Probing with a wrong password: the refusal ends it, whatever the server's answer to the
// offer of TLS. Every byte the client sends is kept: the password goes out once, and never
// with less protection than the first attempt gave it.
TEST(TlsLogin, WrongPasswordIsSentOnceWhileProbing)
{
	const std::string wrong = "Wr0ng-pass";
	for (const char *answer : {"1", "0", "2"}) {
		TestServer srv(answer, "good");
		ASSERT_NE(srv.port, 0);
		for (TDS_ENCRYPTION_LEVEL level : {TDS_ENCRYPTION_OFF, TDS_ENCRYPTION_REQUEST}) {
			SCOPED_TRACE(std::string("answer ") + answer + ", level " + level_name(level));
			Relay relay(srv.port);
			Client cl;
			tds_set_passwd(cl.login, wrong.c_str());
			EXPECT_EQ(cl.connect("localhost", relay.port(), 0, level), TDSEFCON);
			EXPECT_EQ(cl.conn->tds_version, 0x701);
			EXPECT_LT(cl.tds->s, 0);
			EXPECT_EQ(relay.connections(), 1u);
			const bool tls = strcmp(answer, "2") != 0;
			for (size_t i = 0; i < relay.connections(); i++) {
				const Bytes up = relay.to_server(i);
				EXPECT_FALSE(contains(up, Bytes(wrong.begin(), wrong.end()))) << "in clear, attempt " << i;
				EXPECT_FALSE(contains(up, ucs2(wrong))) << "attempt " << i;
				EXPECT_EQ(contains(up, obscured(wrong)), !tls && i == 0) << "obscured, attempt " << i;
			}
		}
	}
}

// A server that agreed to TLS and then lost the connection gets no login of an older
// version, which would carry the password without TLS.
TEST(TlsLogin, NoWeakerAttemptAfterTlsWasAgreed)
{
	for (const char *answer : {"1", "0"}) {
		SCOPED_TRACE(std::string("answer ") + answer);
		TestServer srv(answer, "good");
		ASSERT_NE(srv.port, 0);
		Relay relay(srv.port, 0, true);
		Client cl;
		EXPECT_EQ(cl.connect("localhost", relay.port(), 0, TDS_ENCRYPTION_REQUEST), TDSEFCON);
		EXPECT_EQ(cl.tds->tls_session, nullptr);
		EXPECT_EQ(relay.connections(), 1u);
		const Bytes up = relay.to_server(0);
		ASSERT_FALSE(up.empty());
		EXPECT_EQ(up[0], TDS_PKT_PRELOGIN);
		EXPECT_FALSE(contains(up, ucs2(kPassword)));
		EXPECT_FALSE(contains(up, obscured(kPassword)));
	}
}

// Under "require" a server that takes only older versions never sees a login.
TEST(TlsLogin, RequireNeverTriesOlderVersions)
{
	TestServer srv("", "");
	ASSERT_NE(srv.port, 0);
	Relay relay(srv.port, 1);
	Client cl;
	EXPECT_EQ(cl.connect("localhost", relay.port(), 0, TDS_ENCRYPTION_REQUIRE), TDSEFCON);
	EXPECT_EQ(relay.connections(), 1u);
	EXPECT_EQ(cl.seen.errors.back(), TDSEFCON);
}

// A fixed version below 7.1 has no TLS: under "require" it is refused before connecting.
TEST(TlsLogin, RequireRefusesFixedVersionsWithoutTls)
{
	TestServer srv("", "");
	ASSERT_NE(srv.port, 0);
	for (TDS_USMALLINT version : {0x402, 0x500, 0x700}) {
		Relay relay(srv.port, 1);
		Client cl;
		EXPECT_EQ(cl.connect("localhost", relay.port(), version, TDS_ENCRYPTION_REQUIRE), TDSEFCON) << version;
		EXPECT_EQ(relay.connections(), 0u) << version;
		ASSERT_FALSE(cl.seen.errors.empty());
		EXPECT_EQ(cl.seen.errors.back(), TDSEFCON);
	}
}

} // namespace

namespace {

// qprobe as a user runs it, its server's section asking for TDS 7.1 and an encryption level.
TEST(TlsQprobe, LogsInWithAndWithoutTls)
{
	struct {
		const char *name;
		const char *answer;	// the server's PRELOGIN answer
		const char *cert;
		const char *level;
		int status;
		bool tls;
	} cases[] = {
		{"clear", "2", "good", "off", 0, false},
		{"whole session, verified", "1", "good", "require", 0, true},
		{"login only", "0", "good", "request", 0, false},
		{"untrusted under require", "1", "untrusted", "require", 1, true},
	};
	const std::string qprobe = procharness::bin("qprobe");
	if (access(qprobe.c_str(), X_OK) != 0)
		GTEST_SKIP() << "no " << qprobe;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TestServer srv(c.answer, c.cert);
		ASSERT_NE(srv.port, 0);
		Relay relay(srv.port);
		const std::string conf = Certs::path("velquin.conf"), out = Certs::path("qprobe.out");
		std::ofstream(conf) << "[tlssrv]\n\thost = localhost\n\tport = " << relay.port()
				    << "\n\ttds version = 7.1\n\tencryption = " << c.level << "\n";
		const std::string cmd = "printf \"select 'via qprobe'\\ngo\\nquit\\n\" | VELQUINCONF=" + conf +
					" timeout 30 " + qprobe + " -S tlssrv -U " + kUser + " -P " + kPassword + " >" + out +
					" 2>&1";
		int rc = system(cmd.c_str());
		ASSERT_TRUE(WIFEXITED(rc));
		EXPECT_EQ(WEXITSTATUS(rc), c.status);
		std::ifstream in(out);
		const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		EXPECT_EQ(text.find("via qprobe\n") != std::string::npos, c.status == 0) << text;
		ASSERT_GE(relay.connections(), 1u);
		Bytes up = relay.to_server(0);
		EXPECT_EQ(contains(up, ucs2("select 'via qprobe'")), !c.tls && c.status == 0);
		EXPECT_FALSE(contains(up, obscured(kPassword)) && c.tls);
	}
}

} // namespace

namespace {

// A certificate that does not verify ends the login of every program; the message of the
// error that ends it says why, as the program's handlers print it.
TEST(TlsPrograms, CertificateFailureReasonInTheMessage)
{
	const std::string missing = Certs::path("no-such-authorities.pem");
	struct {
		const char *name;
		const char *cert;
		std::string authorities;	// the trusted file the program is given
		std::vector<std::string> reason;	// each in the message
	} certs[] = {
		{"untrusted", "untrusted", Certs::path("ca.crt"), {"certificate verify failed", "self-signed certificate"}},
		{"wrong name", "wrongname", Certs::path("ca.crt"), {"certificate verify failed", "does not name localhost"}},
		{"unreadable authorities", "good", missing, {"certificate verify failed", "cannot read " + missing}},
	};
	const std::string pw = kPassword;
	const std::string where = "tlssrv/" + std::string(kUser) + "/" + pw + "/master/t";
	const std::vector<std::string> login = {"-S", "tlssrv", "-U", kUser, "-P", pw};
	auto with_login = [&](std::vector<std::string> args) {
		args.insert(args.end(), login.begin(), login.end());
		return args;
	};
	struct {
		const char *program;
		std::vector<std::string> args;
		const char *input;
	} programs[] = {
		{"qprobe", login, "select 1\ngo\n"},
		{"qbatch", login, "select 1\n"},
		{"qshell", login, "select 1\ngo\n"},
		{"tabmover", {"-t", "-S", where, "-D", where}, ""},
		{"bulkport", with_login({"t", "out", Certs::path("bulkport.out"), "-c"}), ""},
		{"schemadump", with_login({"t"}), ""},
	};
	for (const auto &c : certs) {
		TestServer srv("1", c.cert);
		ASSERT_NE(srv.port, 0);
		const std::string conf = Certs::path("velquin.conf");
		std::ofstream(conf) << "[tlssrv]\n\thost = localhost\n\tport = " << srv.port
				    << "\n\ttds version = 7.1\n\tencryption = require\n";
		for (const auto &p : programs) {
			SCOPED_TRACE(std::string(c.name) + ", " + p.program);
			procharness::Result r = procharness::run(procharness::bin(p.program), p.args, p.input,
								 {"VELQUINCONF=" + conf, "SSL_CERT_FILE=" + c.authorities,
								  "TDSVER", "DSQUERY", "TDSDUMP", "TERM=dumb"});
			EXPECT_FALSE(r.timed_out);
			EXPECT_GT(r.status, 0);
			EXPECT_LT(r.status, 128);
			const std::string shown = r.out + r.err;
			for (const std::string &part : c.reason)
				EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
			EXPECT_EQ(shown.find(pw), std::string::npos) << shown;
		}
	}
}

} // namespace
