// connhive as its users run it: the program with a pool file in a private mount namespace,
// the test server behind it, and clients (raw sockets and the library's own) in front.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pool_harness.h"
#include "proc_harness.h"
#include "tds.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

using poolharness::Child;
using poolharness::Client;
using poolharness::Pool;
using poolharness::wait_until;

// the pool's members and its clients log in as the test server's user
const char *const kUser = procharness::server_user;
const char *const kPass = procharness::server_password;

int tcp_connect(int port)
{
	const int s = loopback::connect(port);
	if (s < 0)
		return -1;
	int on = 1;
	setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	return s;
}

// One send may take only part of the buffer, so the rest is offered again. MSG_NOSIGNAL turns a
// connection the peer has closed into a false result instead of a SIGPIPE.
bool send_all(int s, const Bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t n = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		off += static_cast<size_t>(n);
	}
	return true;
}

// Bytes until the peer closes or `want` bytes came or time ran out.
Bytes recv_some(int s, size_t want, int timeout_ms)
{
	Bytes got;
	// The deadline is fixed once and the remaining time worked out anew for each poll, so a peer
	// that trickles single bytes cannot stretch the wait.
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	while (got.size() < want) {
		int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
		if (left <= 0)
			break;
		pollfd p {s, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			break;
		unsigned char buf[4096];
		// Never takes more than was asked for; what follows stays in the socket for the next call.
		// read_message depends on this to read a header and then exactly its body.
		ssize_t n = recv(s, buf, std::min(sizeof(buf), want - got.size()), 0);
		if (n <= 0)
			break;
		got.insert(got.end(), buf, buf + n);
	}
	return got;
}

// true when the peer closed the connection within the time (after any bytes it sent)
bool closed_by_peer(int s, int timeout_ms, size_t *bytes = nullptr)
{
	size_t total = 0;
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
		if (left <= 0)
			return false;
		pollfd p {s, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			return false;
		unsigned char buf[4096];
		ssize_t n = recv(s, buf, sizeof(buf), 0);
		// An orderly end (0) and an error such as a reset (-1) both count as closed. The byte
		// count is written only on this path, so after a timeout the caller's variable keeps its
		// old value.
		if (n <= 0) {
			if (bytes)
				*bytes = total;
			return true;
		}
		total += static_cast<size_t>(n);
	}
}

// A TDS 4.2 or 5.0 login record laid out field by field, in 512-byte packets.
Bytes login_packets(const std::string &user, const std::string &pass, bool little, bool suppress_language,
		    bool tds50 = true, const std::string &host = "testhost")
{
	// The record starts out all zero, so whatever is not set below is sent as zero. The 5.0 form
	// is 21 bytes longer, for the block filled in at its end.
	Bytes rec(tds50 ? 593 : 572, 0);
	// A text slot is its width followed by one length byte, so it occupies width + 1 bytes: the
	// host fills 0 to 29 with its length at 30, and the user starts at 31. Longer text is cut to
	// the width.
	auto field = [&](size_t off, size_t width, const std::string &text) {
		size_t n = std::min(width, text.size());
		memcpy(&rec[off], text.data(), n);
		rec[off + width] = static_cast<unsigned char>(n);
	};
	field(0, 30, host);
	field(31, 30, user);
	field(62, 30, pass);
	field(93, 30, "4242");
	// The record states the client's integer order here, and again at offset 477. Both must follow
	// `little`, because the pool refuses a client whose order differs from that of its members.
	const unsigned char le_orders[6] = {3, 1, 6, 10, 9, 1}, be_orders[6] = {2, 0, 6, 4, 8, 1};
	memcpy(&rec[124], little ? le_orders : be_orders, 6);
	field(140, 30, "rawclient");
	field(171, 30, "pool");
	rec[202] = 0;
	// The password is sent a second time with its length ahead of it. For an 8-byte password, 203
	// holds 8, the text fills 204 to 211, and 457 holds 10, which counts the two bytes at 202 and
	// 203 too. This copy is not cut as field() does it, so the password must fit the 253 bytes
	// before 457.
	rec[203] = static_cast<unsigned char>(pass.size());
	memcpy(&rec[204], pass.data(), pass.size());
	rec[457] = static_cast<unsigned char>(pass.size() + 2);
	const unsigned char v50[4] = {5, 0, 0, 0}, v42[4] = {4, 2, 0, 0};
	memcpy(&rec[458], tds50 ? v50 : v42, 4);
	field(462, 10, "RawLib");
	if (tds50)
		memcpy(&rec[473], v50, 4);
	const unsigned char le2[3] = {0, 13, 17}, be2[3] = {0, 12, 16};
	memcpy(&rec[477], little ? le2 : be2, 3);
	field(480, 30, "us_english");
	rec[511] = suppress_language ? 1 : 0;
	field(525, 30, "iso_1");
	rec[556] = 1;
	field(557, 6, "512");
	if (tds50) {
		// A token byte and a two-byte length in the client's order. The length 22 covers the rest
		// of the record, offsets 571 to 592, which stays zero; it has to change together with the
		// record size of 593.
		rec[568] = 0xE2;
		rec[569] = little ? 22 : 0;
		rec[570] = little ? 0 : 22;
	}
	Bytes out;
	// Each packet carries at most 504 bytes of the record behind its 8-byte header. The 593 bytes
	// become one packet of 512 and a last one of 97; the 572 bytes become 512 and 76. The header's
	// length counts the header itself and goes high byte first whichever order the client uses.
	for (size_t off = 0; off < rec.size(); off += 504) {
		size_t n = std::min<size_t>(504, rec.size() - off);
		bool last = off + n == rec.size();
		unsigned len = static_cast<unsigned>(n + 8);
		Bytes hdr = {TDS_PKT_LOGIN, static_cast<unsigned char>(last), static_cast<unsigned char>(len >> 8),
			     static_cast<unsigned char>(len & 0xff), 0, 0, 0, 0};
		out.insert(out.end(), hdr.begin(), hdr.end());
		out.insert(out.end(), rec.begin() + off, rec.begin() + off + n);
	}
	return out;
}

// Expected token bytes, written in one integer order.
struct TokenBytes {
	bool little;
	Bytes b;
	void u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
	// The comma operator fixes the order of the two calls, which argument evaluation would not.
	// u32 builds on this: 5701, 0x1645, becomes 45 16 00 00 in little-endian order and 00 00 16 45
	// in the other.
	void u16(unsigned v) { little ? (u8(v & 0xff), u8(v >> 8)) : (u8(v >> 8), u8(v & 0xff)); }
	void u32(unsigned v) { little ? (u16(v & 0xffff), u16(v >> 16)) : (u16(v >> 16), u16(v & 0xffff)); }
	void str(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
	void envchange(int type, const std::string &nv, const std::string &ov)
	{
		u8(0xE3);
		// Counts everything after the length field: the type, two length bytes and both texts.
		// Changing "master" to "pooldb" gives 3 + 6 + 6 = 15.
		u16(static_cast<unsigned>(3 + nv.size() + ov.size()));
		u8(type);
		u8(static_cast<unsigned>(nv.size()));
		str(nv);
		u8(static_cast<unsigned>(ov.size()));
		str(ov);
	}
	void info(unsigned no, unsigned state, unsigned sev, const std::string &text)
	{
		u8(0xAB);
		// The terms follow the fields written below: number, state, severity, text length, text,
		// then two short strings with their length bytes, and a final two-byte number. That is 21
		// plus the text, so the constants must change with the strings "JDBC" and "ZZZZZ".
		u16(static_cast<unsigned>(4 + 1 + 1 + 2 + text.size() + 1 + 4 + 1 + 5 + 2));
		u32(no);
		u8(state);
		u8(sev);
		u16(static_cast<unsigned>(text.size()));
		str(text);
		u8(4);
		str("JDBC");
		u8(5);
		str("ZZZZZ");
		u16(1);
	}
};

// Builds the whole reply independently of the pool, so that the test compares bytes instead of
// parsed values. Suppressing the language drops both its change token and its message.
Bytes expected_login_reply(bool little, bool suppress, const std::string &db)
{
	TokenBytes t {little, {}};
	t.envchange(1, db, "master");
	t.info(5701, 2, 10, "Changed database context to '" + db + "'.");
	if (!suppress) {
		t.envchange(2, "us_english", "");
		t.info(5703, 1, 10, "Changed language setting to 'us_english'.");
	}
	// the members' character set, so that a client converts the relayed text rightly
	t.envchange(3, "iso_1", "");
	t.envchange(4, "512", "");
	// LOGINACK: interface 1, version 0.0.0.0, "sql server", program version 1.0.0.1
	t.u8(0xAD);
	// Six bytes, the ten of the name and four of program version make 20. The last of the six, 10,
	// is the length of the name.
	t.u16(20);
	for (unsigned v : {1, 0, 0, 0, 0, 10})
		t.u8(v);
	t.str("sql server");
	for (unsigned v : {1, 0, 0, 1})
		t.u8(v);
	// DONE: status 0, 2, one row
	t.u8(0xFD);
	t.u16(0);
	t.u16(2);
	t.u32(1);
	// The reply is expected as a single packet. With "pooldb" and the language announced the
	// tokens take 212 bytes and the length field says 220; without the language it says 139.
	unsigned len = static_cast<unsigned>(t.b.size() + 8);
	Bytes out = {TDS_PKT_REPLY, 1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xff), 0, 0, 0, 0};
	out.insert(out.end(), t.b.begin(), t.b.end());
	return out;
}

// One reply message read raw: packets until the one marked last.
Bytes read_message(int s, int timeout_ms)
{
	Bytes msg;
	auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
		Bytes hdr = recv_some(s, 8, left > 0 ? left : 1);
		if (hdr.size() < 8)
			return msg;
		unsigned len = (hdr[2] << 8) | hdr[3];
		Bytes body = recv_some(s, len - 8, left > 0 ? left : 1);
		msg.insert(msg.end(), hdr.begin(), hdr.end());
		msg.insert(msg.end(), body.begin(), body.end());
		if ((hdr[1] & TDS_STATUS_EOM) || body.size() < len - 8)
			return msg;
	}
}

// Resident memory of a process in kB, or -1.
long rss_kb(pid_t pid)
{
	std::string status = procharness::read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("VmRSS:");
	return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool contains(const Bytes &b, const std::string &text);

// A loopback proxy in front of a server that passes each connection on packet by packet. A
// request packet that holds "/*split*/" makes it cut every packet of the reply in two, the
// first half with status 0x08 and no end-of-message bit; one that holds "/*hold*/" makes it
// stop reading that connection's requests after it, as a server that does not read.
struct PacketProxy {
	int port = 0;	// 0 when it could not start
	explicit PacketProxy(int target_port) : target(target_port)
	{
		if (listener.fd < 0)
			return;
		port = listener.port;
		acceptor = std::thread([this] { accept_loop(); });
	}
	PacketProxy(const PacketProxy &) = delete;
	PacketProxy &operator=(const PacketProxy &) = delete;
	~PacketProxy()
	{
		stop = true;
		if (acceptor.joinable())
			acceptor.join();
		std::lock_guard<std::mutex> lock(mu);
		for (int fd : fds)
			shutdown(fd, SHUT_RDWR);
		for (auto &th : threads)
			th.join();
		for (int fd : fds)
			close(fd);
	}

private:
	loopback::Listener listener = loopback::listen(16);
	int target;
	std::atomic<bool> stop {false};
	std::mutex mu;
	std::vector<int> fds;
	std::vector<std::thread> threads;
	std::thread acceptor;

	bool read_full(int fd, unsigned char *p, size_t n)
	{
		while (n > 0 && !stop) {
			pollfd pfd {fd, POLLIN, 0};
			if (poll(&pfd, 1, 100) <= 0)
				continue;
			ssize_t got = recv(fd, p, n, 0);
			if (got <= 0)
				return false;
			p += got;
			n -= static_cast<size_t>(got);
		}
		return n == 0;
	}
	// one packet, header and all; false at the end of the stream
	bool read_packet(int fd, Bytes *pkt)
	{
		pkt->resize(8);
		if (!read_full(fd, pkt->data(), 8))
			return false;
		const unsigned len = ((*pkt)[2] << 8) | (*pkt)[3];
		if (len < 8)
			return false;
		pkt->resize(len);
		return read_full(fd, pkt->data() + 8, len - 8);
	}
	void accept_loop()
	{
		while (!stop) {
			int client = loopback::accept(listener.fd, 100);
			if (client < 0)
				continue;
			int server = tcp_connect(target);
			if (server < 0) {
				close(client);
				continue;
			}
			auto split = std::make_shared<std::atomic<bool>>(false);
			std::lock_guard<std::mutex> lock(mu);
			fds.push_back(client);
			fds.push_back(server);
			threads.emplace_back([this, client, server, split] { requests(client, server, split.get()); });
			threads.emplace_back([this, client, server, split] { replies(server, client, split.get()); });
		}
	}
	void requests(int from, int to, std::atomic<bool> *split)
	{
		Bytes pkt;
		while (read_packet(from, &pkt)) {
			if (contains(pkt, "/*split*/"))
				*split = true;
			if (!send_all(to, pkt))
				break;
			if (contains(pkt, "/*hold*/")) {
				while (!stop)
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
				return;
			}
		}
		shutdown(to, SHUT_RDWR);
		shutdown(from, SHUT_RDWR);
	}
	void replies(int from, int to, std::atomic<bool> *split)
	{
		Bytes pkt;
		while (read_packet(from, &pkt)) {
			if (*split && pkt.size() > 9) {
				const size_t half = 8 + (pkt.size() - 8) / 2;
				Bytes first(pkt.begin(), pkt.begin() + static_cast<long>(half));
				Bytes second(pkt.begin(), pkt.begin() + 8);
				second.insert(second.end(), pkt.begin() + static_cast<long>(half), pkt.end());
				first[1] = static_cast<unsigned char>((pkt[1] & ~TDS_STATUS_EOM) | 0x08);
				first[2] = static_cast<unsigned char>(first.size() >> 8);
				first[3] = static_cast<unsigned char>(first.size() & 0xff);
				second[2] = static_cast<unsigned char>(second.size() >> 8);
				second[3] = static_cast<unsigned char>(second.size() & 0xff);
				if (pkt[1] & TDS_STATUS_EOM)
					*split = false;
				if (!send_all(to, first) || !send_all(to, second))
					break;
			} else if (!send_all(to, pkt)) {
				break;
			}
		}
		shutdown(to, SHUT_RDWR);
		shutdown(from, SHUT_RDWR);
	}
};

// How often a client left the pool while it had a member: the pool noticed it on reading
// from the client, or on writing the reply to it.
int left_mid_request(const Pool &pool)
{
	int n = 0;
	for (const auto &[text, line] : {std::pair(pool.err(), "user has assigned member, freeing\n"),
					 std::pair(pool.out(), " received error while writing\n")})
		for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at)
			++n;
	return n;
}

class Connhive : public ::testing::Test {
protected:
	procharness::TempDir tmp;
	const std::string dir = tmp.path;
	Child server;
	Pool pool {dir};
	int server_port = 0;
	int pool_port = 0;

	void SetUp() override
	{
		if (!poolharness::namespaces_work())
			GTEST_SKIP() << "private mount namespaces are not permitted here (unshare -m failed)";
		if (access(procharness::bin("testserver").c_str(), X_OK) != 0)
			GTEST_SKIP() << "the test server is not built";
		ASSERT_FALSE(dir.empty());
		poolharness::isolate_test_client(dir);
	}

	// every test ends with an orderly shutdown: no crash, no sanitizer report, status 0
	void TearDown() override { poolharness::expect_orderly_end(&pool.proc); }

	void start_server(int port = 0)
	{
		static int starts = 0;
		std::string out = dir + "/srv" + std::to_string(++starts) + ".out";
		server.start({procharness::bin("testserver"), "-p", std::to_string(port), "-U", kUser, "-P", kPass}, out,
			     out + ".err");
		std::string text;
		ASSERT_TRUE(wait_until(
			[&] {
				text = procharness::read_file(out);
				return text.find("listening on") != std::string::npos;
			},
			10000))
			<< procharness::read_file(out + ".err");
		server_port = atoi(text.substr(text.find("listening on") + 13).c_str());
		ASSERT_GT(server_port, 0);
	}

	// the [testpool] section of a pool on a port of its own
	std::string standard_section(int max_conn, int min_conn = 0, const std::string &extra = "")
	{
		pool_port = loopback::free_port();
		return poolharness::pool_section(pool_port, max_conn, min_conn, extra);
	}

	// starts `connhive ARGS` with the section in its pool file; does not wait
	void launch(const std::string &section, const std::vector<std::string> &args)
	{
		pool.launch(pool_file(section), poolharness::server_conf(server_port), args);
	}

	// starts the pool and waits until it accepts connections;
	// soft_nofile: the soft limit on descriptors the pool starts with (0: the test's own)
	void start_pool(const std::string &section, bool members_little = false, int soft_nofile = 0)
	{
		ASSERT_TRUE(pool.start(pool_file(section), poolharness::server_conf(server_port, members_little), pool_port,
				       ulimit(soft_nofile)))
			<< pool.err();
	}

	// The server, a pool of that section in front of it, and `direct` on the server itself,
	// which made the empty table t.
	void start_with_table(const std::string &section, Client *direct)
	{
		ASSERT_NO_FATAL_FAILURE(start_server());
		ASSERT_NO_FATAL_FAILURE(start_pool(section));
		ASSERT_TRUE(direct->connect(server_port));
		ASSERT_TRUE(direct->query("create table t (v varchar(20))", nullptr));
	}

private:
	static std::string pool_file(const std::string &section)
	{
		return "[global]\n\tmax member age = 600\n\n" + section;
	}

	static std::string ulimit(int soft_nofile)
	{
		return soft_nofile ? "ulimit -Sn " + std::to_string(soft_nofile) : "";
	}
};

/* ---- start-up and shutdown ---- */

TEST_F(Connhive, StartupFailuresEndWithStatusOneAndTheirMessage)
{
	start_server();
	struct Case {
		const char *name;
		std::vector<std::string> args;
		std::string section;
		std::string message;
	};
	std::string good = standard_section(2);
	auto without = [&](const std::string &key) {
		std::istringstream in(good);
		std::string line, out;
		while (std::getline(in, line))
			if (line.find("\t" + key + " =") != 0)
				out += line + "\n";
		return out;
	};
	const Case cases[] = {
		{"no pool name", {}, good, "Usage: connhive <pool name>\n"},
		{"unknown pool", {"nosuchpool"}, good, "Configuration for pool ``nosuchpool'' not found.\n"},
		{"no server", {"testpool"}, without("server"), "``server''"},
		{"no user", {"testpool"}, without("user"), "``user''"},
		{"no password", {"testpool"}, without("password"), "``password''"},
		{"no port", {"testpool"}, without("port"), "``port''"},
		{"no max pool conn", {"testpool"}, without("max pool conn"), "``max pool conn''"},
		{"initial member cannot log in", {"testpool"},
		 standard_section(2, 1) + "\tpassword = wrong\n",
		 "Could not open connection to server testsrv\nCould not open initial connection 0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		launch(c.section, c.args);
		EXPECT_EQ(pool.wait(20000), 1);
		EXPECT_NE(pool.err().find(c.message), std::string::npos) << pool.err();
	}
}

TEST_F(Connhive, SigtermClosesClientsAndMembersAndEndsWithStatusZero)
{
	start_server();
	start_pool(standard_section(3, 2));
	Client c;
	ASSERT_TRUE(c.connect(pool_port));
	EXPECT_EQ(c.value("select 'up'"), "up");
	pool.signal(SIGTERM);
	ASSERT_EQ(pool.wait(10000), 0);
	EXPECT_EQ(pool.out().substr(pool.out().find("Shutdown Requested")),
		  "Shutdown Requested\nconnhive Shutdown\n");
	std::string err = pool.err();
	// the slot number depends on whether the start-up probe's slot was freed yet
	std::string tail = err.substr(err.find("Closing user"));
	EXPECT_TRUE(std::regex_match(tail, std::regex("Closing user [01]\nClosing member 0\nClosing member 1\n"))) << tail;
}

/* ---- login ---- */

TEST_F(Connhive, LoginReplyIsExactInTheClientsOrder)
{
	start_server();
	struct Case {
		const char *name;
		bool little;
		bool suppress;
	};
	const Case cases[] = {
		{"little-endian, language announced", true, false},
		{"little-endian, language suppressed", true, true},
		{"big-endian, language announced", false, false},
		{"big-endian, language suppressed", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start_pool(standard_section(2, 0, "\tdatabase = pooldb\n"), c.little);
		int s = tcp_connect(pool_port);
		ASSERT_GE(s, 0);
		ASSERT_TRUE(send_all(s, login_packets(kUser, kPass, c.little, c.suppress)));
		EXPECT_EQ(read_message(s, 5000), expected_login_reply(c.little, c.suppress, "pooldb"));
		close(s);
		pool.signal(SIGTERM);
		EXPECT_EQ(pool.wait(10000), 0);
		EXPECT_NE(pool.out().find("block size 512\n"), std::string::npos);
	}
}

TEST_F(Connhive, RefusedLoginsGetNoAnswer)
{
	start_server();
	start_pool(standard_section(2), true);
	struct Case {
		const char *name;
		std::string user, pass;
		bool little;
		std::string stderr_line;
	};
	const Case cases[] = {
		{"wrong password", kUser, std::string(kPass, strlen(kPass) - 1) + "x", true, ""},
		{"password prefix", kUser, std::string(kPass, 4), true, ""},
		{"wrong user", "other", kPass, true, ""},
		{"byte order differs from the members'", kUser, kPass, false, "closing user"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int s = tcp_connect(pool_port);
		ASSERT_GE(s, 0);
		ASSERT_TRUE(send_all(s, login_packets(c.user, c.pass, c.little, false)));
		size_t bytes = 99;
		EXPECT_TRUE(closed_by_peer(s, 5000, &bytes));
		EXPECT_EQ(bytes, 0u);
		close(s);
		// diagnostics go out when the loop has written them, which may be after the close
		if (!c.stderr_line.empty()) {
			EXPECT_TRUE(wait_until([&] { return pool.err().find(c.stderr_line) != std::string::npos; }, 5000));
		}
	}
	EXPECT_EQ(pool.err().find(kPass), std::string::npos) << "the password reached the log";
}

/* ---- relay ---- */

TEST_F(Connhive, RelaysRequestsAndRepliesOfAnySize)
{
	start_server();
	start_pool(standard_section(2));
	Client c;
	ASSERT_TRUE(c.connect(pool_port));

	EXPECT_EQ(c.value("select 'hello'"), "hello");

	// a request of several packets: one member gets all of it
	std::string longtext(3000, 'x');
	EXPECT_EQ(c.value("select 'len=' || length('" + longtext + "')"), "len=3000");

	// a reply of many packets, in order and complete
	std::vector<std::string> rows;
	ASSERT_TRUE(c.query("with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
			    "select 'row' || i from n",
			    &rows));
	ASSERT_EQ(rows.size(), 5000u);
	for (size_t i = 0; i < rows.size(); ++i)
		ASSERT_EQ(rows[i], "row" + std::to_string(i + 1));

	// errors of the server come through as errors
	rows.clear();
	EXPECT_FALSE(c.query("select * from no_such_table", &rows));
	EXPECT_EQ(c.value("select 'after'"), "after");
	EXPECT_NE(pool.out().find("deassigning user from member 0\n"), std::string::npos);
}

TEST_F(Connhive, ClientPacketsAreHexDumpedOnStandardError)
{
	start_server();
	start_pool(standard_section(1, 0, "\tdump requests = yes\n"), true);
	int s = tcp_connect(pool_port);
	ASSERT_GE(s, 0);
	ASSERT_TRUE(send_all(s, login_packets(kUser, kPass, true, false)));
	ASSERT_FALSE(read_message(s, 5000).empty());
	// one full line and one short one, with bytes shown as text and as dots
	const std::string sql = "select 'q~'\t\n";
	Bytes pkt = {TDS_PKT_QUERY, 1, 0, static_cast<unsigned char>(8 + sql.size()), 0, 0, 0, 0};
	pkt.insert(pkt.end(), sql.begin(), sql.end());
	ASSERT_TRUE(send_all(s, pkt));
	Bytes reply = read_message(s, 5000);
	close(s);
	ASSERT_FALSE(reply.empty());
	EXPECT_NE(pool.err().find("0000  01 01 00 15 00 00 00 00 73 65 6c 65 63 74 20 27   |........select '|\n"
					  "0010  71 7e 27 09 0a                                    |q~'..|\n\n"),
		  std::string::npos)
		<< pool.err();
}

constexpr const char *jar = "/usr/share/java/jtds.jar";

bool jtds_available()
{
	return access(jar, R_OK) == 0 && system("command -v javac >/dev/null 2>&1") == 0;
}

// The JDBC client of the pool tests, compiled into `dir`, where the class path finds it.
bool compile_pool_peer(const std::string &dir)
{
	const char *env_src = getenv("TDS_SOURCE_DIR");
	// Without TDS_SOURCE_DIR the source root is what precedes the last "/tests/" in this file's
	// own path as the compiler saw it.
	std::string here = __FILE__;
	std::string src_dir = env_src ? env_src : here.substr(0, here.rfind("/tests/"));
	return system(("javac -d " + dir + " " + src_dir + "/tests/peers/PoolPeer.java").c_str()) == 0;
}

TEST_F(Connhive, TdsFourTwoClientIsRelayed)
{
	start_server();
	// The configuration keeps the members at version 5.0, so the pool here joins a 4.2 client to a
	// 5.0 member.
	start_pool(standard_section(1));
	Client c;
	ASSERT_TRUE(c.connect(pool_port, kUser, kPass, 4, 2));
	EXPECT_EQ(c.value("select 'forty-two'"), "forty-two");
}

TEST_F(Connhive, JtdsClientsAreRelayed)
{
	if (!jtds_available())
		GTEST_SKIP() << "jTDS or a JDK is not installed";
	ASSERT_TRUE(compile_pool_peer(dir));
	start_server();
	start_pool(standard_section(2), true);	// the driver sends little-endian integers
	std::string longtext(3000, 'y');
	for (const char *version : {"4.2", "5.0"}) {
		SCOPED_TRACE(version);
		std::string cmd = "java -cp " + std::string(jar) + ":" + dir + " PoolPeer 'jdbc:jtds:sybase://127.0.0.1:" +
				  std::to_string(pool_port) + "/;TDS=" + version + ";charset=iso_1' " + kUser + " " + kPass +
				  " \"select 'via jtds'\" \"select 'len=' || length('" + longtext + "')\"" +
				  " \"with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
				  "select 'r' || i from n\" > " + dir + "/jtds.out 2>&1";
		ASSERT_EQ(system(cmd.c_str()), 0) << procharness::read_file(dir + "/jtds.out");
		std::string want = "via jtds\nlen=3000\n";
		for (int i = 1; i <= 3000; ++i)
			want.append("r").append(std::to_string(i)).append("\n");
		EXPECT_EQ(procharness::read_file(dir + "/jtds.out"), want);
	}
}

TEST_F(Connhive, JtdsClientReadsNonAsciiTextThroughThePool)
{
	if (!jtds_available())
		GTEST_SKIP() << "jTDS or a JDK is not installed";
	ASSERT_TRUE(compile_pool_peer(dir));
	start_server();
	start_pool(standard_section(2, 1), true);
	// without the character set in the login reply the driver goes looking for it in a
	// system table the pool does not have; with it, it converts the relayed bytes rightly
	std::string cmd = "java -Dfile.encoding=UTF-8 -Dsun.stdout.encoding=UTF-8 -cp " + std::string(jar) + ":" + dir +
			  " PoolPeer 'jdbc:jtds:sybase://127.0.0.1:" + std::to_string(pool_port) + "/;TDS=5.0' " + kUser +
			  " " + kPass + " \"select 'Z' || char(252) || 'rich ' || char(233) || 't' || char(233)\" > " + dir +
			  "/jtds.out 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0) << procharness::read_file(dir + "/jtds.out");
	EXPECT_EQ(procharness::read_file(dir + "/jtds.out"), "Z\xc3\xbcrich \xc3\xa9t\xc3\xa9\n");
}

TEST_F(Connhive, CancelDuringReplyAndWhileWaiting)
{
	start_server();
	start_pool(standard_section(1, 1));
	Client a, b;
	ASSERT_TRUE(a.connect(pool_port));
	ASSERT_TRUE(b.connect(pool_port));

	// a is served by the only member; b's request waits for it
	ASSERT_EQ(tds_submit_query(a.tds, "waitfor delay '00:00:20'"), TDS_SUCCEED);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	ASSERT_EQ(tds_submit_query(b.tds, "select 'never'"), TDS_SUCCEED);
	ASSERT_TRUE(wait_until([&] { return pool.err().find("placing user in WAIT") != std::string::npos; }, 5000));

	auto t0 = Clock::now();
	ASSERT_EQ(tds_send_cancel(b.tds), TDS_SUCCEED);
	EXPECT_EQ(tds_process_cancel(b.tds), TDS_SUCCEED);
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "the waiting client's cancel was not answered";

	t0 = Clock::now();
	ASSERT_EQ(tds_send_cancel(a.tds), TDS_SUCCEED);
	EXPECT_EQ(tds_process_cancel(a.tds), TDS_SUCCEED);
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the cancel did not reach the server";

	// both go on normally, on the same member
	EXPECT_EQ(a.value("select 'a again'"), "a again");
	EXPECT_EQ(b.value("select 'b again'"), "b again");
}

TEST_F(Connhive, ClientGoneMidReplyOutsideATransactionLeavesItsMemberToTheNext)
{
	Client direct;
	ASSERT_NO_FATAL_FAILURE(start_with_table(standard_section(1, 1), &direct));
	std::string spid;
	{
		Client a;
		ASSERT_TRUE(a.connect(pool_port));
		spid = a.value("select @@spid");
		// its insert commits on its own; the reply after it is cut off
		// far more than the buffers on the way hold
		ASSERT_EQ(tds_submit_query(a.tds, "insert into t values ('kept')\nwith recursive n(i) as (select 1 union all "
						  "select i + 1 from n where i < 400000) select printf('%0150d', i) from n"),
			  TDS_SUCCEED);
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}	// closes mid-reply
	ASSERT_TRUE(wait_until([&] { return left_mid_request(pool) > 0; }, 5000))
		<< "the client did not leave in the middle of its reply";
	Client b;
	ASSERT_TRUE(b.connect(pool_port));
	b.tds->query_timeout = 20;
	std::vector<std::string> rows;
	ASSERT_TRUE(b.query("select 'next client'", &rows));
	EXPECT_EQ(rows, std::vector<std::string>({"next client"}));
	// the drained member, whose cancelled reply ended outside a transaction, serves on
	EXPECT_EQ(b.value("select @@spid"), spid);
	EXPECT_EQ(b.value("select v from t"), "kept");
	EXPECT_TRUE(b.query("begin transaction", nullptr)) << "the next client found a transaction open";
	EXPECT_TRUE(b.query("rollback", nullptr));
	EXPECT_EQ(b.value("select 'and again'"), "and again");
}

TEST_F(Connhive, SlowReaderHoldsBackOnlyItsOwnMember)
{
	start_server();
	start_pool(standard_section(2));
	Client slow, quick;
	ASSERT_TRUE(slow.connect(pool_port));
	ASSERT_TRUE(quick.connect(pool_port));
	// a reply far larger than every buffer on its way, not read for a while
	ASSERT_EQ(tds_submit_query(slow.tds, "with recursive n(i) as (select 1 union all select i + 1 from n "
					     "where i < 100000) select 'slow' || i from n"),
		  TDS_SUCCEED);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	auto t0 = Clock::now();
	for (int i = 0; i < 20; ++i)
		ASSERT_EQ(quick.value("select 'quick" + std::to_string(i) + "'"), "quick" + std::to_string(i));
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

	std::vector<std::string> rows;
	ASSERT_TRUE(slow.reply(&rows));
	ASSERT_EQ(rows.size(), 100000u);
	for (size_t i = 0; i < rows.size(); i += 9973)
		EXPECT_EQ(rows[i], "slow" + std::to_string(i + 1));
	EXPECT_EQ(rows.back(), "slow100000");
}

TEST_F(Connhive, AgeingClosesIdleMembersOnly)
{
	start_server();
	start_pool(standard_section(2, 0, "\tmax member age = 1\n"));
	Client busy, other;
	ASSERT_TRUE(busy.connect(pool_port));
	ASSERT_TRUE(other.connect(pool_port));
	// busy for longer than its age allows, while other traffic keeps the loop waking up
	ASSERT_EQ(tds_submit_query(busy.tds, "waitfor delay '00:00:03' select 'survived'"), TDS_SUCCEED);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	for (int i = 0; i < 10; ++i) {
		EXPECT_EQ(other.value("select 'tick'"), "tick");
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	std::vector<std::string> rows;
	EXPECT_TRUE(busy.reply(&rows));
	EXPECT_EQ(rows, std::vector<std::string>({"survived"}));
	EXPECT_EQ(pool.err().find("member 0 is"), std::string::npos) << "a busy member was aged out";
	// idle now: closed at the next wake-up after its age
	EXPECT_TRUE(wait_until([&] { return pool.err().find("member 0 is") != std::string::npos; }, 5000))
		<< pool.err();
	// and opened again on demand
	EXPECT_EQ(busy.value("select 'reopened'"), "reopened");
}

/* ---- load and faults ---- */

TEST_F(Connhive, ManyClientsOnFewMembersEachGetOnlyTheirAnswers)
{
	start_server();
	start_pool(standard_section(4, 0, "\tmax member age = 600\n"));
	constexpr int kClients = 200, kRequests = 200;
	std::atomic<int> wrong {0}, lost {0}, ok {0};
	std::vector<std::thread> threads;
	auto t0 = Clock::now();
	for (int i = 0; i < kClients; ++i)
		threads.emplace_back([&, i] {
			// Each thread has its own context and socket and only counts results in atomics; the
			// checks are made after the join, in the main thread.
			Client c;
			if (!c.connect(pool_port)) {
				// A client that cannot log in counts all its requests as lost, so the three
				// counters add up to 40000 in any case.
				lost += kRequests;
				return;
			}
			for (int j = 0; j < kRequests; ++j) {
				// The text is unique across all clients and requests, so an answer delivered to
				// the wrong client or out of turn shows up as wrong.
				std::string want = std::string("c").append(std::to_string(i)).append("-r").append(std::to_string(j));
				std::vector<std::string> rows;
				if (!c.query("select '" + want + "'", &rows))
					++lost;
				else if (rows != std::vector<std::string>({want}))
					++wrong;
				else
					++ok;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(lost.load(), 0);
	EXPECT_EQ(ok.load(), kClients * kRequests);
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(120));
}

TEST_F(Connhive, ServerRestartClosesClientsOfDeadMembersAndLaterClientsAreServed)
{
	start_server();
	start_pool(standard_section(2, 1));
	Client a;
	ASSERT_TRUE(a.connect(pool_port));
	EXPECT_EQ(a.value("select 'before'"), "before");
	ASSERT_EQ(tds_submit_query(a.tds, "waitfor delay '00:00:30'"), TDS_SUCCEED);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));

	int port = server_port;
	server.signal(SIGKILL);
	server.wait(5000);
	// the client of the dead member learns it at once
	auto t0 = Clock::now();
	EXPECT_FALSE(a.reply(nullptr));
	EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));

	ASSERT_TRUE(wait_until([&] { return pool.err().find("member 0 disconnected") != std::string::npos; }, 5000));
	start_server(port);
	Client b;
	ASSERT_TRUE(b.connect(pool_port));
	EXPECT_EQ(b.value("select 'after'"), "after");
}

TEST_F(Connhive, HalfLoginDoesNotStallOthersAndTimesOut)
{
	start_server();
	start_pool(standard_section(2, 0, "\tlogin timeout = 2\n"));
	int half = tcp_connect(pool_port);
	ASSERT_GE(half, 0);
	Bytes login = login_packets(kUser, kPass, true, false);
	login.resize(300);
	ASSERT_TRUE(send_all(half, login));

	Client c;
	ASSERT_TRUE(c.connect(pool_port));
	EXPECT_EQ(c.value("select 'served'"), "served");

	// idle apart from the stalled login: the loop sleeps
	double cpu0 = pool.proc.cpu();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_LT(pool.proc.cpu() - cpu0, 0.2);

	EXPECT_TRUE(closed_by_peer(half, 6000));
	close(half);
	EXPECT_EQ(c.value("select 'still served'"), "still served");
}

// A query packet of the raw client.
Bytes query_packet(const std::string &sql)
{
	// Always a single packet marked last. The length field has 16 bits, so the text may have at
	// most 65527 bytes.
	unsigned len = static_cast<unsigned>(8 + sql.size());
	Bytes pkt = {TDS_PKT_QUERY, 1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xff), 0, 0, 0, 0};
	pkt.insert(pkt.end(), sql.begin(), sql.end());
	return pkt;
}

bool contains(const Bytes &b, const std::string &text)
{
	// Searches the raw message with its packet headers, so a text split between two packets would
	// not be found. The texts looked for are short enough to keep clear of that.
	return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

TEST_F(Connhive, MalformedLoginsNeverHoldUpOtherClients)
{
	start_server();
	start_pool(standard_section(2, 1));
	int other = tcp_connect(pool_port);
	ASSERT_GE(other, 0);
	// This client is logged in before the bad ones begin, and one member is opened at start-up, so
	// its requests need neither a login nor a new server connection.
	ASSERT_TRUE(send_all(other, login_packets(kUser, kPass, false, false)));
	ASSERT_FALSE(read_message(other, 5000).empty());

	// No credentials are needed for any of it. The large packet must not be read into
	// anybody's memory; the second client is answered at once all along.
	Bytes large = {TDS_PKT_QUERY, 1, 0x7f, 0xf8, 0, 0, 0, 0};
	large.resize(0x7ff8, 'z');
	for (int round = 0; round < 8; ++round) {
		SCOPED_TRACE(round);
		// Alternates between an empty and a one-letter host name. The record has fixed slots, so
		// the login keeps its size and only its contents change.
		const std::string host = round % 2 ? "h" : "";
		int bad = tcp_connect(pool_port);
		ASSERT_GE(bad, 0);
		ASSERT_TRUE(send_all(bad, login_packets("nobody", "nothing", false, false, true, host)));
		ASSERT_TRUE(send_all(bad, large));
		const std::string want = "alive " + std::to_string(round);
		ASSERT_TRUE(send_all(other, query_packet("select '" + want + "'")));
		// a second is ages for a loop that does not wait on anybody
		Bytes reply = read_message(other, 1000);
		EXPECT_TRUE(contains(reply, want)) << "the other client was not answered within a second";
		EXPECT_TRUE(closed_by_peer(bad, 5000)) << "a refused login was left open";
		close(bad);
	}
	close(other);
	EXPECT_TRUE(pool.running());
}

TEST_F(Connhive, StandardErrorThatNobodyReadsNeverStallsThePool)
{
	start_server();
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	const std::string section = standard_section(2, 1, "\tdump requests = yes\n");
	pool.proc.stderr_fd = fds[1];
	launch(section, {"testpool"});
	close(fds[1]);
	pool.proc.stderr_fd = -1;
	ASSERT_TRUE(wait_until(
		[&] {
			int s = tcp_connect(pool_port);
			if (s >= 0)
				close(s);
			return s >= 0;
		},
		10000));

	// every packet is dumped on standard error: far more than the pipe and the pool hold
	int s = tcp_connect(pool_port);
	ASSERT_GE(s, 0);
	ASSERT_TRUE(send_all(s, login_packets(kUser, kPass, false, false)));
	ASSERT_FALSE(read_message(s, 5000).empty());
	for (int i = 0; i < 2000; ++i) {
		const std::string want = "r" + std::to_string(i) + std::string(100, '.');
		ASSERT_TRUE(send_all(s, query_packet("select '" + want + "'")));
		Bytes reply = read_message(s, 1000);
		ASSERT_TRUE(contains(reply, want)) << "request " << i << " was not answered within a second";
	}
	close(s);

	// once somebody reads, the lines held come out, and those that were not kept are counted
	std::string text;
	std::thread reader([&] {
		char buf[65536];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof(buf))) > 0)
			text.append(buf, static_cast<size_t>(n));
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	pool.signal(SIGTERM);
	EXPECT_EQ(pool.wait(10000), 0);
	reader.join();
	close(fds[0]);
	EXPECT_TRUE(std::regex_search(text, std::regex("connhive: [1-9][0-9]* lines of diagnostics dropped\n")))
		<< text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
	EXPECT_NE(text.find("Closing member 0\n"), std::string::npos);
}

TEST_F(Connhive, EveryClientSlotIsUsableAtTheCommonDescriptorLimitBurstAfterBurst)
{
	constexpr int kBurst = 1020;
	rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < 2 * kBurst + 200) {
		rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kBurst + 400);
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (rl.rlim_cur < 2 * kBurst + 200 || rl.rlim_max < 1024 + 300)
		GTEST_SKIP() << "not enough descriptors here";
	start_server();
	start_pool(standard_section(2), false, 1024);
	auto accepted = [&] {
		std::string err = pool.err();
		int n = 0;
		for (size_t at = 0; (at = err.find("accepting connection\n", at)) != std::string::npos; ++at)
			++n;
		return n;
	};
	for (int burst = 0; burst < 2; ++burst) {
		SCOPED_TRACE(burst);
		const int before = accepted();
		std::vector<int> socks;
		for (int i = 0; i < kBurst; ++i) {
			int s = tcp_connect(pool_port);
			ASSERT_GE(s, 0);
			socks.push_back(s);
		}
		ASSERT_TRUE(wait_until([&] { return accepted() >= before + kBurst; }, 20000)) << accepted() - before;
		int closed = 0;
		for (int s : socks) {
			pollfd p {s, POLLIN, 0};
			if (poll(&p, 1, 0) > 0)
				++closed;
		}
		EXPECT_EQ(closed, 0) << "connections the pool had slots for were closed";
		for (int s : socks)
			close(s);
		ASSERT_TRUE(wait_until([&] { return pool.err().rfind("user disconnected\n") != std::string::npos; },
				       5000));
		// all of them gone before the next burst
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}
	Client c;
	ASSERT_TRUE(c.connect(pool_port));
	std::vector<std::string> rows;
	ASSERT_TRUE(c.query("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
			    "select 'after' || i from n",
			    &rows));
	ASSERT_EQ(rows.size(), 20000u);
	EXPECT_EQ(rows.front(), "after1");
	EXPECT_EQ(rows.back(), "after20000");
}

TEST_F(Connhive, NonAsciiTextReachesClientsInTheirCharacterSet)
{
	start_server();
	start_pool(standard_section(2, 1));
	struct Case {
		const char *charset;
		std::string text;
	};
	// The same words in two encodings. The client library converts in both directions, so each
	// client must get back exactly the bytes it sent.
	const Case cases[] = {
		{"UTF-8", "Z\xc3\xbcrich \xc3\xa9t\xc3\xa9"},
		{"ISO-8859-1", "Z\xfcrich \xe9t\xe9"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.charset);
		Client client;
		ASSERT_TRUE(client.connect(pool_port, kUser, kPass, 5, 0, c.charset));
		EXPECT_EQ(client.value("select '" + c.text + "'"), c.text);
	}
}

TEST_F(Connhive, WaitingClientsDoNotMakeTheLoopSpin)
{
	start_server();
	start_pool(standard_section(1, 1));
	Client a, b;
	ASSERT_TRUE(a.connect(pool_port));
	ASSERT_TRUE(b.connect(pool_port));
	ASSERT_EQ(tds_submit_query(a.tds, "waitfor delay '00:00:03'"), TDS_SUCCEED);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	ASSERT_EQ(tds_submit_query(b.tds, "select 'waited'"), TDS_SUCCEED);
	double cpu0 = pool.proc.cpu();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_LT(pool.proc.cpu() - cpu0, 0.2);
	std::vector<std::string> rows;
	EXPECT_TRUE(a.reply(nullptr));
	EXPECT_TRUE(b.reply(&rows));
	EXPECT_EQ(rows, std::vector<std::string>({"waited"}));
}

TEST_F(Connhive, FloodOfConnectionsIsRefusedCleanly)
{
	rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < 1300) {
		rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1400);
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (rl.rlim_cur < 1300)
		GTEST_SKIP() << "cannot open 1100 descriptors here";
	start_server();
	start_pool(standard_section(2));

	std::vector<int> socks;
	int refused = 0;
	for (int i = 0; i < 1100; ++i) {
		int s = tcp_connect(pool_port);
		if (s >= 0)
			socks.push_back(s);
		else
			++refused;
	}
	// the slots beyond the pool's table are closed by the pool, not left hanging
	ASSERT_TRUE(wait_until(
		[&] {
			int closed = 0;
			for (int s : socks) {
				pollfd p {s, POLLIN, 0};
				if (poll(&p, 1, 0) > 0)
					++closed;
			}
			return closed + refused >= 1100 - 1024;
		},
		10000));
	EXPECT_TRUE(pool.running());
	double cpu0 = pool.proc.cpu();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_LT(pool.proc.cpu() - cpu0, 0.2);

	for (int s : socks)
		close(s);
	std::unique_ptr<Client> c;
	ASSERT_TRUE(wait_until(
		[&] {
			c = std::make_unique<Client>();
			return c->connect(pool_port);
		},
		10000));
	EXPECT_EQ(c->value("select 'after the flood'"), "after the flood");
}

/* ---- transactions ---- */

// A raw client logged in to a pool or server; -1 when that failed.
int raw_login(int port, bool little, bool tds50 = true)
{
	int s = tcp_connect(port);
	if (s < 0)
		return -1;
	if (!send_all(s, login_packets(kUser, kPass, little, false, tds50)) || read_message(s, 5000).empty()) {
		close(s);
		return -1;
	}
	return s;
}

// The status of the DONE that ends a whole reply message, or -1 when it does not end in one.
long final_done_status(const Bytes &msg, bool little)
{
	size_t last = 0;	// where the last packet starts
	for (size_t at = 0; at + 8 <= msg.size(); at += (msg[at + 2] << 8) | msg[at + 3]) {
		last = at;
		if (((msg[at + 2] << 8) | msg[at + 3]) < 8)
			return -1;
	}
	if (msg.size() < last + 8 + 9 || !(msg[last + 1] & TDS_STATUS_EOM))
		return -1;
	const unsigned char *done = msg.data() + msg.size() - 9;
	if (done[0] != 0xFD)
		return -1;
	return little ? done[1] | (done[2] << 8) : (done[1] << 8) | done[2];
}

TEST_F(Connhive, TestServerDoneTellsWhetherATransactionIsOpen)
{
	start_server();
	struct Step {
		const char *sql;	// nullptr: a cancel
		bool in_xact;
	};
	const Step steps[] = {
		{"create table tx (v varchar(10))", false},
		{"select 1", false},
		{"begin transaction", true},
		{"insert into tx values ('a')", true},
		{"select count(*) from tx", true},
		{"commit", false},
		{"insert into tx values ('b')", false},
		{"begin transaction", true},
		{"waitfor delay '00:00:20'", true},
		{nullptr, true},	// the attention DONE of the waitfor inside the transaction
		{"rollback", false},
		{"select count(*) from tx", false},
	};
	const std::pair<bool, bool> logins[] = {{true, true}, {true, false}, {false, true}};	// 5.0?, little?
	bool first = true;
	for (const auto &[tds50, little] : logins) {
		SCOPED_TRACE(std::string(tds50 ? "5.0 " : "4.2 ") + (little ? "little-endian" : "big-endian"));
		{
			int s = raw_login(server_port, little, tds50);
			ASSERT_GE(s, 0);
			for (const auto &step : steps) {
				SCOPED_TRACE(step.sql ? step.sql : "cancel");
				if (step.sql && std::string(step.sql).find("create") == 0 && !first)
					continue;	// made once
				if (step.sql && std::string(step.sql).find("waitfor") == 0) {
					ASSERT_TRUE(send_all(s, query_packet(step.sql)));
					continue;	// answered by the cancel that follows
				}
				ASSERT_TRUE(send_all(s, step.sql ? query_packet(step.sql)
								 : Bytes {TDS_PKT_CANCEL, 1, 0, 8, 0, 0, 0, 0}));
				const long status = final_done_status(read_message(s, 5000), little);
				ASSERT_GE(status, 0);
				EXPECT_EQ((status & 0x4) != 0, step.in_xact) << std::hex << status;
				EXPECT_EQ((status & TDS_DONE_CANCELLED) != 0, step.sql == nullptr) << std::hex << status;
			}
			close(s);
			first = false;
		}
	}
}

// How a client leaves the pool.
enum class Leaving { Close, Reset, BadPacket };

void leave(Client *c, Leaving how)
{
	TDSSOCKET *tds = c->tds;
	if (how == Leaving::Reset) {
		linger lg {1, 0};
		setsockopt(tds->s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	} else if (how == Leaving::BadPacket) {
		// a packet type the pool does not take: it closes the client
		send_all(tds->s, Bytes {0x63, 1, 0, 8, 0, 0, 0, 0});
		closed_by_peer(tds->s, 5000);
	}
	tds_free_socket(c->tds);
	c->tds = nullptr;
}

TEST_F(Connhive, UncommittedWorkOfAClientThatLeftIsNeitherSeenNorCommittedByTheNext)
{
	Client direct;
	ASSERT_NO_FATAL_FAILURE(start_with_table(standard_section(1, 1), &direct));

	const std::string begin = "begin transaction\ninsert into t values ('a')\n";
	struct When {
		const char *name;
		std::string batch;
		bool read_reply;	// the client leaves after its reply, between requests
	};
	const When whens[] = {
		{"after its reply", begin, true},
		{"in the middle of a batch", begin + "waitfor delay '00:00:20'", false},
		{"in the middle of a reply", begin + "with recursive n(i) as (select 1 union all select i + 1 from n "
						     "where i < 400000) select printf('%0150d', i) from n",
		 false},
	};
	const std::pair<const char *, Leaving> ways[] = {
		{"end of stream", Leaving::Close}, {"reset", Leaving::Reset}, {"unrecognised packet", Leaving::BadPacket}};
	for (const auto &when : whens) {
		for (const auto &way : ways) {
			SCOPED_TRACE(std::string(when.name) + ", " + way.first);
			ASSERT_TRUE(direct.query("delete from t", nullptr));
			const int before = left_mid_request(pool);
			{
				Client a;
				ASSERT_TRUE(a.connect(pool_port));
				a.tds->query_timeout = 20;
				if (when.read_reply) {
					ASSERT_TRUE(a.query(when.batch, nullptr));
				} else {
					ASSERT_EQ(tds_submit_query(a.tds, when.batch.c_str()), TDS_SUCCEED);
					std::this_thread::sleep_for(std::chrono::milliseconds(300));
				}
				EXPECT_EQ(direct.value("select count(*) from t"), "0");
				leave(&a, way.second);
			}
			// a member is assigned between requests only while a transaction is open
			EXPECT_TRUE(wait_until([&] { return left_mid_request(pool) > before; }, 5000));
			Client b;
			ASSERT_TRUE(b.connect(pool_port));
			b.tds->query_timeout = 20;
			EXPECT_EQ(b.value("select count(*) from t"), "0") << "the next client saw the row left uncommitted";
			// its own transaction, over three requests, commits its own row only
			EXPECT_TRUE(b.query("begin transaction", nullptr));
			EXPECT_TRUE(b.query("insert into t values ('b')", nullptr));
			EXPECT_TRUE(b.query("commit", nullptr));
			std::vector<std::string> rows;
			EXPECT_TRUE(direct.query("select v from t order by v", &rows));
			EXPECT_EQ(rows, std::vector<std::string>({"b"}));
		}
	}
	EXPECT_TRUE(pool.running());
}

TEST_F(Connhive, TransactionAcrossBatchesKeepsItsMemberUntilItEnds)
{
	Client direct, a, b, c;
	ASSERT_NO_FATAL_FAILURE(start_with_table(standard_section(2, 0, "\tmax member age = 1\n"), &direct));
	for (Client *cl : {&a, &b, &c}) {
		ASSERT_TRUE(cl->connect(pool_port));
		cl->tds->query_timeout = 20;
	}
	ASSERT_TRUE(a.query("begin transaction", nullptr));
	// a's member is a's until its transaction ends: b gets the other one
	ASSERT_TRUE(b.query("begin transaction", nullptr)) << "b was given a's member, inside a's transaction";
	ASSERT_TRUE(a.query("insert into t values ('a')", nullptr));
	EXPECT_EQ(a.value("select count(*) from t"), "1");

	// both members kept past their age, and the loop still sleeps
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	double cpu0 = pool.proc.cpu();
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_LT(pool.proc.cpu() - cpu0, 0.2);

	ASSERT_TRUE(a.query("commit", nullptr)) << "a's transaction did not survive";
	// a's member is free again once its reply ends outside a transaction
	EXPECT_EQ(c.value("select count(*) from t"), "1");
	ASSERT_TRUE(b.query("insert into t values ('b')", nullptr));
	std::vector<std::string> rows;
	ASSERT_TRUE(b.query("select v from t order by v", &rows));
	EXPECT_EQ(rows, std::vector<std::string>({"a", "b"}));
	tds_free_socket(b.tds);	// leaves without committing
	b.tds = nullptr;

	rows.clear();
	EXPECT_TRUE(c.query("select v from t order by v", &rows));
	EXPECT_EQ(rows, std::vector<std::string>({"a"}));
	rows.clear();
	ASSERT_TRUE(wait_until([&] { return direct.query("select v from t order by v", &(rows = {})); }, 15000));
	EXPECT_EQ(rows, std::vector<std::string>({"a"}));
}

/* ---- relay framing and backpressure ---- */

TEST_F(Connhive, OnlyTheEndOfMessageBitEndsARelayedReply)
{
	start_server();
	PacketProxy proxy(server_port);
	ASSERT_GT(proxy.port, 0);
	server_port = proxy.port;	// the members' server is behind the proxy
	start_pool(standard_section(1, 1));
	int a = raw_login(pool_port, false);
	int b = raw_login(pool_port, false);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// every packet of this reply comes in two, the first with status 0x08 only
	ASSERT_TRUE(send_all(a, query_packet("/*split*/ select 'from a', 'x' union all select 'from a too', 'y'")));
	Bytes reply = read_message(a, 3000);
	EXPECT_TRUE(contains(reply, "from a too"));
	EXPECT_GE(final_done_status(reply, false), 0) << "a's reply was cut short";
	ASSERT_TRUE(send_all(b, query_packet("select 'from b'")));
	reply = read_message(b, 3000);
	EXPECT_TRUE(contains(reply, "from b"));
	EXPECT_FALSE(contains(reply, "from a"));
	EXPECT_GE(final_done_status(reply, false), 0);
	close(a);
	close(b);
}

// Serves `quick` for a few seconds while watching the pool's resident memory; the most it grew.
long rss_growth_while_serving(Pool *pool, Client *quick, long base_kb, int seconds)
{
	long most = 0;
	auto end = Clock::now() + std::chrono::seconds(seconds);
	for (int i = 0; Clock::now() < end; ++i) {
		const std::string want = "quick" + std::to_string(i);
		auto t0 = Clock::now();
		EXPECT_EQ(quick->value("select '" + want + "'"), want);
		EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "the other client was held up";
		most = std::max(most, rss_kb(pool->proc.pid) - base_kb);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return most;
}

TEST_F(Connhive, ClientThatReadsNothingHoldsBackItsMemberNotThePoolsMemory)
{
	start_server();
	start_pool(standard_section(2));
	Client quick;
	ASSERT_TRUE(quick.connect(pool_port));
	quick.tds->query_timeout = 20;
	EXPECT_EQ(quick.value("select 'warm'"), "warm");
	const long base = rss_kb(pool.proc.pid);
	ASSERT_GT(base, 0);

	// a reply of about 60 MB, never read
	int sink = raw_login(pool_port, false);
	ASSERT_GE(sink, 0);
	ASSERT_TRUE(send_all(sink, query_packet("with recursive n(i) as (select 1 union all select i + 1 from n "
						"where i < 400000) select printf('%0150d', i) from n")));
	const long growth = rss_growth_while_serving(&pool, &quick, base, 4);
	EXPECT_LT(growth, 16 * 1024) << "the pool took " << growth << " kB of a reply nobody reads";
	close(sink);
	EXPECT_EQ(quick.value("select 'after'"), "after");
}

TEST_F(Connhive, MemberWhoseServerReadsNothingHoldsBackItsClientNotThePoolsMemory)
{
	start_server();
	PacketProxy proxy(server_port);
	ASSERT_GT(proxy.port, 0);
	server_port = proxy.port;
	start_pool(standard_section(2, 1));
	const long base = rss_kb(pool.proc.pid);
	ASSERT_GT(base, 0);

	// a request of about 60 MB to member 0, whose server stops reading after its first packet
	int big = raw_login(pool_port, false);
	ASSERT_GE(big, 0);
	std::atomic<bool> stop {false};
	std::thread sender([&] {
		Bytes first = query_packet("/*hold*/ select '");
		first[1] = 0;
		Bytes chunk;
		for (int i = 0; i < 128; ++i) {
			Bytes pkt = {TDS_PKT_QUERY, 0, 2, 0, 0, 0, 0, 0};
			pkt.resize(512, 'x');
			chunk.insert(chunk.end(), pkt.begin(), pkt.end());
		}
		fcntl(big, F_SETFL, fcntl(big, F_GETFL) | O_NONBLOCK);
		auto send_some = [&](const Bytes &b) {
			for (size_t off = 0; off < b.size() && !stop;) {
				ssize_t n = send(big, b.data() + off, b.size() - off, MSG_NOSIGNAL);
				if (n > 0) {
					off += static_cast<size_t>(n);
				} else if (n < 0 && errno == EAGAIN) {
					pollfd p {big, POLLOUT, 0};
					poll(&p, 1, 50);
				} else {
					return false;
				}
			}
			return !stop;
		};
		if (!send_some(first))
			return;
		for (int i = 0; i < 1000 && send_some(chunk); ++i) {
		}
	});
	// the member's server is sure not to read before the quick client's member is opened
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	Client quick;
	ASSERT_TRUE(quick.connect(pool_port));
	quick.tds->query_timeout = 20;
	const long growth = rss_growth_while_serving(&pool, &quick, base, 4);
	EXPECT_LT(growth, 16 * 1024) << "the pool took " << growth << " kB of a request its server does not read";
	stop = true;
	sender.join();
	close(big);
	EXPECT_EQ(quick.value("select 'after'"), "after");
}

} // namespace
