// connhive's loop as its operators meet it: a server that accepts and never answers behind
// one member, the signals that end it, the request dump, and the pool file's numbers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pool_harness.h"
#include "proc_harness.h"
#include "silent_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using poolharness::Client;
using poolharness::Pool;
using poolharness::pool_section;
using poolharness::server_conf;
using poolharness::wait_until;

long ms_since(Clock::time_point t0)
{
	return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

class ConnhiveLoop : public ::testing::Test {
protected:
	procharness::TempDir dir;
	std::unique_ptr<Pool> pool;
	int pool_port = 0;

	void SetUp() override
	{
		if (!poolharness::namespaces_work())
			GTEST_SKIP() << "private mount namespaces are not permitted here (unshare -m failed)";
		poolharness::isolate_test_client(dir.path);
		pool = std::make_unique<Pool>(dir.path);
		pool_port = loopback::free_port();
	}

	void TearDown() override
	{
		if (pool)
			poolharness::expect_orderly_end(&pool->proc);
	}
};

/* ---- opening members off the loop ---- */

TEST_F(ConnhiveLoop, SilentServerOfANewMemberHoldsUpNobody)
{
	procharness::Server server;
	ASSERT_GT(server.port, 0);
	SilentListener silent(30);
	ASSERT_GT(silent.port, 0);
	ASSERT_TRUE(pool->start(pool_section(pool_port, 2, 1), server_conf(server.port), pool_port)) << pool->err();

	Client a;
	ASSERT_TRUE(a.connect(pool_port));
	EXPECT_EQ(a.value("select 'a0'"), "a0");

	// From now on a new member's login goes to a server that takes the connection and
	// says nothing; member 0 stays with the real one.
	pool->write("velquin.conf", server_conf(silent.port));
	ASSERT_TRUE(a.send("waitfor delay '00:00:02' select 'a1'"));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	auto t_a = Clock::now();
	Client b;
	ASSERT_TRUE(b.connect(pool_port));
	ASSERT_TRUE(b.send("select 'b'"));	// no member is free: one is opened for it
	std::this_thread::sleep_for(std::chrono::milliseconds(300));

	// a new login is answered by the pool itself, at once
	auto t0 = Clock::now();
	Client c;
	ASSERT_TRUE(c.connect(pool_port));
	EXPECT_LT(ms_since(t0), 1000) << "a login waited for the member being opened";

	// a's reply comes when its server is done with it, and b then gets member 0
	std::vector<std::string> rows;
	EXPECT_TRUE(a.reply(&rows));
	EXPECT_EQ(rows, std::vector<std::string>({"a1"}));
	EXPECT_LT(ms_since(t_a), 3500) << "the reply of member 0 waited for the member being opened";
	rows.clear();
	EXPECT_TRUE(b.reply(&rows));
	EXPECT_EQ(rows, std::vector<std::string>({"b"}));

	for (int i = 0; i < 5; ++i) {
		SCOPED_TRACE(i);
		t0 = Clock::now();
		Client &who = i % 2 ? a : c;
		EXPECT_EQ(who.value("select 'tick" + std::to_string(i) + "'"), "tick" + std::to_string(i));
		EXPECT_LT(ms_since(t0), 1000);
	}

	EXPECT_NE(pool->err().find("opening member number 1\n"), std::string::npos) << pool->err();

	// and the silent login does not keep the pool from ending
	t0 = Clock::now();
	pool->signal(SIGTERM);
	EXPECT_EQ(pool->wait(1000), 0) << pool->err();
	EXPECT_NE(pool->out().find("Shutdown Requested\n"), std::string::npos);
}

TEST_F(ConnhiveLoop, FailedOpensAreTriedLessAndLessOftenAndThenSucceed)
{
	procharness::Server server;
	ASSERT_GT(server.port, 0);
	const int nobody = loopback::free_port();
	ASSERT_TRUE(pool->start(pool_section(pool_port, 1, 0), server_conf(nobody), pool_port)) << pool->err();

	Client a;
	ASSERT_TRUE(a.connect(pool_port));
	ASSERT_TRUE(a.send("select 'at last'"));
	std::this_thread::sleep_for(std::chrono::milliseconds(6500));
	const std::string err = pool->err();
	// tried at once, then after 1, 2, 4 ... seconds: three tries in six and a half seconds
	const size_t tries = count(err, "opening member number 0\n");
	EXPECT_GE(tries, 2u) << err;
	EXPECT_LE(tries, 4u) << err;
	EXPECT_EQ(count(err, "Could not open connection to server testsrv\n"), tries) << err;

	// the server comes up: the next try succeeds and the waiting client is served
	pool->write("velquin.conf", server_conf(server.port));
	std::vector<std::string> rows;
	EXPECT_TRUE(a.reply(&rows));
	EXPECT_EQ(rows, std::vector<std::string>({"at last"}));
	EXPECT_EQ(a.value("select 'again'"), "again");
}

/* ---- signals ---- */

TEST_F(ConnhiveLoop, EndingSignalsShutThePoolDownTheOrderlyWay)
{
	procharness::Server server;
	ASSERT_GT(server.port, 0);
	struct Case {
		const char *name;
		int sig;
	} const cases[] = {
		{"SIGTERM", SIGTERM},
		{"SIGINT", SIGINT},
		{"SIGHUP", SIGHUP},
		{"SIGUSR1", SIGUSR1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pool = std::make_unique<Pool>(dir.path);
		ASSERT_TRUE(pool->start(pool_section(pool_port, 2, 1), server_conf(server.port), pool_port));
		Client client;
		ASSERT_TRUE(client.connect(pool_port));
		EXPECT_EQ(client.value("select 'up'"), "up");
		pool->signal(c.sig);
		EXPECT_EQ(pool->wait(5000), 0);
		const std::string out = pool->out();
		EXPECT_NE(out.find("Shutdown Requested\nconnhive Shutdown\n"), std::string::npos) << out;
		EXPECT_NE(pool->err().find("Closing user"), std::string::npos) << pool->err();
		EXPECT_NE(pool->err().find("Closing member 0\n"), std::string::npos) << pool->err();
		// the client learns the pool has gone
		std::vector<std::string> rows;
		EXPECT_FALSE(client.send("select 'gone'") && client.reply(&rows));
	}
}

/* ---- the request dump ---- */

// The bytes shown by every hex dump line in the text ("0010  71 7e ...  |...|").
std::string dumped_bytes(const std::string &text)
{
	static const std::regex line("^[0-9a-f]{4,8}  ((?:[0-9a-f]{2} |   ){16})  \\|.*\\|$");
	std::string bytes;
	std::istringstream in(text);
	std::string l;
	while (std::getline(in, l)) {
		std::smatch m;
		if (!std::regex_match(l, m, line))
			continue;
		const std::string hex = m[1];
		for (size_t i = 0; i + 2 < hex.size() + 1; i += 3)
			if (hex[i] != ' ')
				bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	}
	return bytes;
}

// A request in raw packets of the client's connection: each piece one packet, the last marked so.
bool send_packets(Client &c, const std::vector<std::string> &pieces)
{
	std::string out;
	for (size_t i = 0; i < pieces.size(); ++i) {
		const size_t len = 8 + pieces[i].size();
		out += static_cast<char>(TDS_PKT_QUERY);
		out += static_cast<char>(i + 1 == pieces.size() ? 1 : 0);
		out += static_cast<char>(len >> 8);
		out += static_cast<char>(len & 0xff);
		out += std::string(4, '\0');
		out += pieces[i];
	}
	if (::send(c.tds->s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
		return false;
	// the library reads the reply as that of a request of its own
	tds_set_state(c.tds, TDS_QUERYING);
	tds_set_state(c.tds, TDS_PENDING);
	return true;
}

TEST_F(ConnhiveLoop, RequestDumpIsASettingThatNeverShowsPasswords)
{
	procharness::Server server;
	ASSERT_GT(server.port, 0);
	struct Case {
		const char *name;
		std::string setting;
		std::vector<std::string> request;	// the packets of one request
		bool dumped;				// its bytes appear in the dump
	} const cases[] = {
		{"off unless asked for", "", {"select 'plain request'"}, false},
		{"switched off", "\tdump requests = no\n", {"select 'plain request'"}, false},
		{"switched on", "\tdump requests = yes\n", {"select 'plain request'"}, true},
		{"on, in several packets", "\tdump requests = on\n", {"select 'plain", " request'"}, true},
		{"password change", "\tdump requests = yes\n", {"exec sp_password 'oldSecret1', 'newSecret2'"}, false},
		{"password in upper case", "\tdump requests = yes\n", {"EXEC SP_PASSWORD 'oldSecret1', 'newSecret2'"}, false},
		{"new login", "\tdump requests = yes\n", {"exec sp_addlogin 'someone', 'newSecret2'"}, false},
		{"word cut by the packet boundary", "\tdump requests = yes\n",
		 {"exec sp_pass", "word 'oldSecret1',", " 'newSecret2'"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pool = std::make_unique<Pool>(dir.path);
		ASSERT_TRUE(pool->start(pool_section(pool_port, 1, 1, c.setting), server_conf(server.port), pool_port));
		Client client;
		ASSERT_TRUE(client.connect(pool_port));
		ASSERT_TRUE(send_packets(client, c.request));
		client.reply(nullptr);	// the test server knows no such procedures: an error is fine
		EXPECT_EQ(client.value("select 'after'"), "after");
		pool->signal(SIGTERM);
		ASSERT_EQ(pool->wait(5000), 0);

		const std::string err = pool->err();
		const std::string bytes = dumped_bytes(err);
		std::string whole;
		for (const auto &piece : c.request)
			whole += piece;
		const std::string last = c.request.back();
		EXPECT_EQ(bytes.find(last) != std::string::npos, c.dumped) << err;
		if (c.dumped) {
			EXPECT_NE(bytes.find("select 'after'"), std::string::npos) << err;
			EXPECT_EQ(count(err, "\n0000  "), c.request.size() + 1) << err;	// one dump a packet
		}
		// no login packet, no password of any kind, dumped or not
		for (const std::string &secret : {std::string("oldSecret1"), std::string("newSecret2"),
						  std::string(procharness::server_password)})
			EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
		EXPECT_EQ(bytes.find(procharness::server_user), std::string::npos) << err;
		EXPECT_EQ(err.find("0000  02 "), std::string::npos) << err;
		if (!c.dumped && !c.setting.empty() && c.setting.find("yes") != std::string::npos) {
			EXPECT_NE(err.find("not dumped: it may hold a password"), std::string::npos) << err;
		}
	}
}

/* ---- the pool file ---- */

TEST_F(ConnhiveLoop, PoolFileNumbersAndSectionsAreReadStrictly)
{
	const std::string file = "/usr/local/etc/pool.conf: ";
	auto section = [&](const std::string &extra, int max_conn = 2, int min_conn = 1) {
		return pool_section(pool_port, max_conn, min_conn, extra);
	};
	struct Case {
		const char *name;
		std::string conf;
		std::string message;	// "" for a file that is accepted
	} const cases[] = {
		{"trailing junk", section("\tport = 41001abc\n"), file + "[testpool] port = 41001abc: not a number\n"},
		{"junk after a blank", section("\tport = 41001 x\n"), file + "[testpool] port = 41001 x: not a number\n"},
		{"no number", section("\tlogin timeout = abc\n"), file + "[testpool] login timeout = abc: not a number\n"},
		{"empty", section("\tmax member age =\n"), file + "[testpool] max member age = : not a number\n"},
		{"fraction", section("\tmax pool conn = 4.5\n"), file + "[testpool] max pool conn = 4.5: not a number\n"},
		{"port too large", section("\tport = 70000\n"), file + "[testpool] port = 70000: out of range (1 to 65535)\n"},
		{"negative", section("\tport = -5\n"), file + "[testpool] port = -5: out of range (1 to 65535)\n"},
		{"too many members", section("\tmax pool conn = 100000\n"),
		 file + "[testpool] max pool conn = 100000: out of range (1 to 1024)\n"},
		{"beyond any integer", section("\tmax member age = 99999999999999999999\n"),
		 file + "[testpool] max member age = 99999999999999999999: out of range (1 to 31536000)\n"},
		{"min above max", section("", 2, 3), file + "[testpool] min pool conn = 3: more than max pool conn (2)\n"},
		{"min of [global] above max", "[global]\n\tmin pool conn = 5\n" + section("", 2, 0),
		 file + "[global] min pool conn = 5: more than max pool conn (2)\n"},
		{"in [global]", "[global]\n\tmax member age = 10m\n" + section(""),
		 file + "[global] max member age = 10m: not a number\n"},
		{"a switch that is neither", section("\tdump requests = maybe\n"),
		 file + "[testpool] dump requests = maybe: not yes or no\n"},
		{"the pool's section twice", section("") + "[TestPool]\n\tport = 1\n",
		 file + "section [testpool] appears more than once\n"},
		{"[global] twice", "[global]\n[global]\n" + section(""), file + "section [global] appears more than once\n"},
		// accepted: 0 keeps what [global] said, leading zeros, another pool's faults
		{"accepted", "[global]\n\tmax pool conn = 3\n" + section("\tmax pool conn = 0\n\tlogin timeout = 010\n", 2, 0) +
				     "[other]\n\tport = junk\n[other]\n",
		 ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pool = std::make_unique<Pool>(dir.path);
		pool->launch(c.conf, server_conf(loopback::free_port()));
		if (c.message.empty()) {
			ASSERT_TRUE(wait_until([&] { return pool->err().find("Listening on port") != std::string::npos; }, 5000))
				<< pool->err();
			pool->signal(SIGTERM);
			EXPECT_EQ(pool->wait(5000), 0);
			continue;
		}
		EXPECT_EQ(pool->wait(5000), 1);
		EXPECT_NE(pool->err().find(c.message), std::string::npos) << pool->err();
		EXPECT_EQ(pool->err().find("Listening on port"), std::string::npos);
	}
}

/* ---- the command line ---- */

TEST_F(ConnhiveLoop, OptionsGetTheUsageAndStatusOne)
{
	for (const char *arg : {"--help", "-h", "-x"}) {
		SCOPED_TRACE(arg);
		pool = std::make_unique<Pool>(dir.path);
		// a pool of that name exists: the option must not be taken for one
		std::string conf = pool_section(pool_port, 2, 0);
		conf.replace(conf.find("[testpool]"), 10, std::string("[") + arg + "]");
		pool->launch(conf, server_conf(loopback::free_port()), {arg});
		EXPECT_EQ(pool->wait(5000), 1);
		EXPECT_EQ(pool->err(), "Usage: connhive <pool name>\n");
	}
}

} // namespace
