/*
 * Checks how connection settings are worked out from built-in defaults, configuration and
 * interfaces files, environment variables and requests made on the login. The Config fixture gives
 * each of its tests an empty temporary directory and a cleared environment. A typical test writes
 * its text there, points the library at it, calls tds_read_config_info, and compares the
 * connection, turned to text by fields(), with a table row. Tests that look at messages pass a
 * socket whose context has an error handler. Environment and interfaces location belong to the
 * whole process, so the order of setting, reading and resetting them matters.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include "private_mount.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A variable that a test sets has to be in this list: SetUp and TearDown clear and restore just
// these, so one left out would leak into later tests.
const char *const kEnvVars[] = {"VELQUINCONF", "VELQUIN", "TDSDUMPCONFIG", "TDSVER", "TDSDUMP", "TDSPORT",
				"TDSHOST", "TDSQUERY", "DSQUERY", "SYBASE", "ASA_DATABASE"};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Everything a test may want to compare, as text.
std::map<std::string, std::string> fields(const TDSCONNECTION *c)
{
	auto s = [](const DSTR &d) { return std::string(tds_dstr_cstr(&d)); };
	char ver[16];
	// Hexadecimal keeps the two halves of the version readable: major in the high byte, minor in
	// the low one, so 7.1 shows as 0x701.
	snprintf(ver, sizeof(ver), "0x%x", c->tds_version);
	return {
		{"server", s(c->server_name)},
		{"host", s(c->server_host_name)},
		{"ip", s(c->ip_addr)},
		{"instance", s(c->instance_name)},
		{"port", std::to_string(c->port)},
		{"version", ver},
		{"block", std::to_string(c->block_size)},
		{"language", s(c->language)},
		{"charset", s(c->server_charset)},
		{"client_charset", s(c->client_charset)},
		{"timeout", std::to_string(c->query_timeout)},
		{"connect_timeout", std::to_string(c->connect_timeout)},
		{"text_size", std::to_string(c->text_size)},
		{"debug", std::to_string(c->debug_flags)},
		{"dump_file", s(c->dump_file)},
		{"encryption", std::to_string(c->encryption_level)},
		{"little_endian", std::to_string(c->emul_little_endian)},
		{"broken_dates", std::to_string(c->broken_dates)},
		{"realm", s(c->server_realm_name)},
		{"user", s(c->user_name)},
		{"password", s(c->password)},
		{"database", s(c->database)},
	};
}

// Lets ConnPtr release the connection through the library's own function, also when a failed
// ASSERT leaves the test early.
struct ConnDeleter {
	void operator()(TDSCONNECTION *c) const { tds_free_connection(c); }
};
using ConnPtr = std::unique_ptr<TDSCONNECTION, ConnDeleter>;

// Shields the tests from the machine's settings and from each other. The tests share the helpers
// below and the login, which a table test may replace with a fresh one between rows.
class Config : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name over the X's, so this has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/configtestXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		for (const char *v : kEnvVars) {
			// The value is copied into the map before unsetenv, since the pointer from getenv need
			// not stay valid after the environment changes. A variable that was unset gets no
			// entry and so stays unset after the test.
			if (const char *old = getenv(v))
				saved[v] = old;
			unsetenv(v);
		}
		// Keep the machine's own interfaces file out of the lookups.
		setenv("SYBASE", dir.c_str(), 1);
		// Null drops a location set earlier in the process, so that the lookup goes by $SYBASE
		// again.
		tds_set_interfaces_file_loc(nullptr);
		login = tds_alloc_login();
		ASSERT_NE(login, nullptr);
	}
	void TearDown() override
	{
		// Frees whichever login is current, so a test that replaces it has to free the old one
		// itself.
		tds_free_login(login);
		tds_set_interfaces_file_loc(nullptr);
		// A lookup may have opened a dump file, so it is closed before the directory is removed.
		tdsdump_close();
		for (const char *v : kEnvVars)
			unsetenv(v);
		// Runs after the clearing loop, so values set by the test vanish even where there was
		// nothing to restore.
		for (const auto &[k, v] : saved)
			setenv(k.c_str(), v.c_str(), 1);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	std::string write_file(const std::string &name, const std::string &text)
	{
		// The file lands in the test's directory and goes away with it. Writing the same name
		// again replaces the earlier text, which the table loops rely on.
		std::string path = dir + "/" + name;
		// The unnamed stream is destroyed at the end of this statement, which flushes and closes
		// the file before the path is handed to the library.
		std::ofstream(path) << text;
		return path;
	}

	// Variables from env are set on top of the current ones and are not undone here; they last
	// until TearDown or until a loop clears them. The lookup gets no socket, so tests that check
	// messages call tds_read_config_info themselves.
	ConnPtr resolve(const std::string &server, const EnvList &env = {})
	{
		for (const auto &[k, v] : env)
			setenv(k.c_str(), v.c_str(), 1);
		tds_set_server(login, server.c_str());
		return ConnPtr(tds_read_config_info(nullptr, login, nullptr));
	}

	// The configuration file given by $VELQUINCONF.
	ConnPtr resolve_conf(const std::string &conf, const std::string &server, const EnvList &env = {})
	{
		// Set before resolve applies env, so a row's own variables are added last.
		setenv("VELQUINCONF", write_file("velquin.conf", conf).c_str(), 1);
		return resolve(server, env);
	}

	std::string dir;
	// Original values of those listed variables that were set before the test.
	std::map<std::string, std::string> saved;
	TDSLOGIN *login = nullptr;
};

// One configuration text and the single setting it is checked by. The field has to be a key of
// fields(), because operator[] yields an empty string for an unknown key, which would match an
// empty expected value.
struct FileCase {
	const char *name;
	std::string conf;
	const char *field;
	const char *expected;
};

TEST_F(Config, FileTextsResolveToSettings)
{
	// The reader takes at most 255 characters as one line. This comment fills that exactly, so the
	// port setting put behind it is read as a line of its own and is not swallowed by the comment.
	const std::string long_comment = "; " + std::string(253, 'x');	// exactly 255 characters
	// Numbers follow different rules. A port of 0 or abc leaves the 1000 from [global] in place,
	// while 70000 and -5 give -1. Debug flags take C notation, so 0x4fff is 20479 and 010 is 8,
	// and 12abc is dropped as a whole, whereas port 1433abc still gives 1433. Unknown words for a
	// boolean or for encryption do not keep the earlier value: they set 0.
	const FileCase cases[] = {
		{"folded key", "[srv]\n  Initial   Block\tSize = 65535\n", "block", "65535"},
		{"block size too small", "[srv]\ninitial block size = 511\n", "block", "0"},
		{"block size too large", "[srv]\ninitial block size = 65536\n", "block", "0"},
		{"port 0 keeps earlier", "[global]\nport = 1000\n[srv]\nport = 0\n", "port", "1000"},
		{"port of letters keeps earlier", "[global]\nport = 1000\n[srv]\nport = abc\n", "port", "1000"},
		{"port digits then letters", "[srv]\nport = 1433abc\n", "port", "1433"},
		{"port out of range refused", "[global]\nport = 1000\n[srv]\nport = 70000\n", "port", "-1"},
		{"negative port refused", "[srv]\nport = -5\n", "port", "-1"},
		{"timeout 0 keeps earlier", "[global]\ntimeout = 9\n[srv]\ntimeout = 0\n", "timeout", "9"},
		{"query timeout", "[srv]\nquery timeout = 30\n", "timeout", "30"},
		{"connect timeout", "[srv]\nconnect timeout = 7\n", "connect_timeout", "7"},
		{"text size", "[srv]\ntext size = 4096\n", "text_size", "4096"},
		{"debug flags hex", "[srv]\ndebug flags = 0x4fff\n", "debug", "20479"},
		{"debug flags octal", "[srv]\ndebug flags = 010\n", "debug", "8"},
		{"debug flags with letters", "[global]\ndebug flags = 3\n[srv]\ndebug flags = 12abc\n", "debug", "3"},
		{"debug flags empty", "[global]\ndebug flags = 3\n[srv]\ndebug flags =\n", "debug", "3"},
		{"hash cuts value", "[srv]\ndump file = /tmp/a#b\n", "dump_file", "/tmp/a"},
		{"semicolon comment after value", "[srv]\nlanguage = french   ; a comment\n", "language", "french"},
		{"inner blanks of value folded", "[srv]\nlanguage = a  \t b\n", "language", "a b"},
		{"GLOBAL in capitals", "[GLOBAL]\nlanguage = deutsch\n", "language", "deutsch"},
		{"section name any case", "[SrV]\nlanguage = x1\n", "language", "x1"},
		{"several sections of one name", "[srv]\nport = 1\n[other]\nport = 2\n[srv]\nlanguage = y\n", "port", "1"},
		{"lines before any section", "port = 9\n[srv]\nlanguage = z\n", "port", "0"},
		{"version 8.0", "[srv]\ntds version = 8.0\n", "version", "0x701"},
		{"version 4.6", "[srv]\ntds version = 46\n", "version", "0x406"},
		{"version 9.0 ignored", "[srv]\ntds version = 9.0\n", "version", "0x500"},
		{"version 0.0 probes", "[srv]\ntds version = 0.0\n", "version", "0x0"},
		{"encryption any case", "[srv]\nencryption = ReQuire\n", "encryption", "2"},
		{"encryption unknown word", "[global]\nencryption = request\n[srv]\nencryption = maybe\n", "encryption", "0"},
		{"boolean yes", "[srv]\nemulate little endian = Yes\n", "little_endian", "1"},
		{"boolean unknown is no", "[global]\nswap broken dates = on\n[srv]\nswap broken dates = perhaps\n",
		 "broken_dates", "0"},
		{"charset", "[srv]\ncharset = iso_1\n", "charset", "iso_1"},
		{"client charset", "[srv]\nclient charset = UTF-8\n", "client_charset", "UTF-8"},
		{"realm", "[srv]\nrealm = EXAMPLE.ORG\n", "realm", "EXAMPLE.ORG"},
		{"host dotted", "[srv]\nhost = 127.0.0.1\n", "ip", "127.0.0.1"},
		{"host unresolvable", "[srv]\nhost = no-such-host.invalid\n", "ip", ""},
		{"unknown key ignored", "[srv]\nfrobnicate = 1\nport = 5\n", "port", "5"},
		{"line of 300 characters is two lines", "[srv]\n" + long_comment + "    port = 2000\n", "port", "2000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// One login serves all rows, since nothing but the server name is set on it. The
		// configuration file is rewritten for each row under the same path.
		ConnPtr conn = resolve_conf(c.conf, "srv");
		ASSERT_TRUE(conn);
		EXPECT_EQ(fields(conn.get())[c.field], c.expected);
	}
}

// One mix of sources. An empty conf means that $VELQUINCONF stays unset, not that it names an
// empty file.
struct PrecedenceCase {
	const char *name;
	std::string conf;		// $VELQUINCONF
	std::string second;		// $VELQUIN/etc/velquin.conf, when not empty
	std::string server;
	EnvList env;
	// Settings the program makes on the login before the lookup; null for none.
	std::function<void(TDSLOGIN *)> request;
	// Just the fields named here are compared; the others may have any value.
	std::map<std::string, std::string> expected;
};

TEST_F(Config, Precedence)
{
	// The numeric loopback address needs no name server. The text ends inside the section with a
	// line break, so rows can append further keys to [srv].
	const std::string srv = "[srv]\nhost = 127.0.0.1\n";
	// The rows climb from weakest to strongest: defaults, [global], server section, environment,
	// request. A port from the environment or from host:port also clears the instance. A name is
	// first looked up whole and split only if no section has it: with just [db1] present, db1:2433
	// takes the address from that section but port 2433 instead of 1, while a section [db1:2433]
	// is used as it stands with port 9.
	const PrecedenceCase cases[] = {
		{"built-in defaults", "", "", "127.0.0.1", {}, nullptr,
		 {{"version", "0x500"}, {"language", "us_english"}, {"port", "4000"}, {"ip", "127.0.0.1"},
		  {"server", "127.0.0.1"}, {"block", "0"}}},
		{"[global] over defaults", "[global]\nport = 1111\nlanguage = g\n" + srv, "", "srv", {}, nullptr,
		 {{"port", "1111"}, {"language", "g"}, {"ip", "127.0.0.1"}}},
		{"server section over [global]", "[global]\nport = 1111\n[srv]\nport = 2222\n", "", "srv", {}, nullptr,
		 {{"port", "2222"}}},
		{"environment over server section", srv + "port = 2222\ninstance = inst\ntds version = 5.0\n", "", "srv",
		 {{"TDSPORT", "3333"}, {"TDSVER", "7.0"}}, nullptr,
		 {{"port", "3333"}, {"instance", ""}, {"version", "0x700"}}},
		{"request over environment", srv, "", "srv", {{"TDSPORT", "3333"}, {"TDSVER", "7.0"}},
		 [](TDSLOGIN *l) {
			 tds_set_port(l, 4444);
			 // Major 4 and minor 2 come out as 0x402, beating the 7.0 from TDSVER.
			 tds_set_version(l, 4, 2);
			 tds_set_language(l, "req");
		 },
		 {{"port", "4444"}, {"version", "0x402"}, {"language", "req"}}},
		{"empty request values do not override", srv + "language = fromfile\nport = 2222\n", "", "srv", {},
		 [](TDSLOGIN *l) { tds_set_language(l, ""); }, {{"language", "fromfile"}, {"port", "2222"}}},
		{"request secrets and names", srv, "", "srv", {},
		 [](TDSLOGIN *l) {
			 tds_set_user(l, "sa");
			 tds_set_passwd(l, "pw");
			 tds_set_database_name(l, "sales");
			 tds_set_client_charset(l, "UTF-8");
		 },
		 {{"user", "sa"}, {"password", "pw"}, {"database", "sales"}, {"client_charset", "UTF-8"}}},
		{"later file's [global] over earlier one's", "[global]\nlanguage = first\ntext size = 5\n",
		 "[global]\nlanguage = second\n" + srv, "srv", {}, nullptr,
		 {{"language", "second"}, {"text_size", "5"}}},
		{"first file with the section wins", srv + "port = 1\n", "[srv]\nport = 2\n", "srv", {}, nullptr,
		 {{"port", "1"}}},
		{"host:port over section of the host", "[db1]\nhost = 127.0.0.1\nport = 1\ninstance = x\n", "",
		 "db1:2433", {}, nullptr,
		 {{"port", "2433"}, {"instance", ""}, {"server", "db1:2433"}, {"ip", "127.0.0.1"}}},
		{"host:port resolved directly", "", "", "127.0.0.1:2433", {}, nullptr,
		 {{"port", "2433"}, {"host", "127.0.0.1"}, {"ip", "127.0.0.1"}}},
		{"host:port over [global] port", "[global]\nport = 5000\n", "", "127.0.0.1:2433", {}, nullptr,
		 {{"port", "2433"}}},
		{"host:port out of range refused", "", "", "127.0.0.1:65536", {}, nullptr, {{"port", "-1"}}},
		{"host\\instance", "[db1]\nhost = 127.0.0.1\nport = 7\n", "", "db1\\inst", {}, nullptr,
		 {{"instance", "inst"}, {"port", "0"}, {"ip", "127.0.0.1"}}},
		{"section named like the whole name is not split", "[db1:2433]\nhost = 127.0.0.1\nport = 9\n", "",
		 "db1:2433", {}, nullptr, {{"port", "9"}, {"server", "db1:2433"}}},
		{"leading colon not split", "", "", ":2433", {}, nullptr, {{"server", ":2433"}, {"instance", ""}}},
		{"leading backslash not split", "", "", "\\inst", {}, nullptr, {{"server", "\\inst"}, {"instance", ""}}},
		{"TDSHOST", srv, "", "srv", {{"TDSHOST", "127.0.0.2"}}, nullptr,
		 {{"ip", "127.0.0.2"}, {"host", "127.0.0.2"}}},
		{"TDSPORT out of range refused", srv, "", "srv", {{"TDSPORT", "99999"}}, nullptr, {{"port", "-1"}}},
		{"TDSPORT service name", srv, "", "srv", {{"TDSPORT", "no-such-service"}}, nullptr, {{"port", "0"}}},
		{"asa database names the server only without a request name", "[global]\nasa database = asa\n" + srv,
		 "", "srv", {}, nullptr, {{"server", "srv"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Requests stay on a login, so each row needs a new one, or the port 4444 of one row would
		// override the next row's sources.
		tds_free_login(login);
		login = tds_alloc_login();
		for (const char *v : kEnvVars)
			unsetenv(v);
		// The loop above cleared SYBASE too, so it has to point at the test's directory again.
		setenv("SYBASE", dir.c_str(), 1);
		if (!c.second.empty()) {
			// The file stays on disk for later rows, but they cannot reach it because VELQUIN is
			// cleared at the start of each.
			std::string etc = dir + "/v/etc";
			ASSERT_EQ(system(("mkdir -p '" + etc + "'").c_str()), 0);
			std::ofstream(etc + "/velquin.conf") << c.second;
			setenv("VELQUIN", (dir + "/v").c_str(), 1);
		}
		if (c.request)
			c.request(login);
		// Calling resolve_conf with an empty text would set VELQUINCONF, so rows without one go
		// straight to resolve.
		ConnPtr conn = c.conf.empty() ? resolve(c.server, c.env) : resolve_conf(c.conf, c.server, c.env);
		ASSERT_TRUE(conn);
		// A non-const copy, as operator[] on a map may insert.
		auto got = fields(conn.get());
		for (const auto &[k, v] : c.expected)
			EXPECT_EQ(got[k], v) << k;
	}
}

// A TDSDUMP that is set but empty still asks for a dump, under a name built from the process id.
TEST_F(Config, TdsdumpEmptyNamesFileByPid)
{
	ConnPtr conn = resolve_conf("[srv]\nhost = 127.0.0.1\n", "srv", {{"TDSDUMP", ""}});
	ASSERT_TRUE(conn);
	std::string expected = "/tmp/velquin.log." + std::to_string(getpid());
	EXPECT_EQ(tds_dstr_cstr(&conn->dump_file), expected);
	// This file lies in /tmp, outside the fixture's directory, so TearDown would not remove it. It
	// is closed first, then deleted.
	tdsdump_close();
	unlink(expected.c_str());
}

// One interfaces file, the name to look up in it, and the fields to compare.
struct InterfacesCase {
	const char *name;
	std::string text;
	std::string server;
	std::map<std::string, std::string> expected;
};

TEST_F(Config, InterfacesFileForms)
{
	// In the tli form the address is a string of hex digits. After the first four, 1388 is port
	// 5000 and c0a80001 is 192.168.0.1. With one digit too few for the address the entry still
	// counts as found, leaving port 0 and no host. Where no entry is usable the port is the
	// default 4000 and the name itself is tried as a host.
	const InterfacesCase cases[] = {
		{"tcp form", "myserver\n\tquery tcp ether 127.0.0.1 5000\n", "myserver",
		 {{"host", "127.0.0.1"}, {"ip", "127.0.0.1"}, {"port", "5000"}, {"version", "0x500"}}},
		{"tcp form with version", "myserver\n\tquery tcp 7.0 127.0.0.1 5000\n", "myserver",
		 {{"port", "5000"}, {"version", "0x700"}}},
		{"header case matters", "MYSERVER\n\tquery tcp ether 127.0.0.1 5000\n", "myserver",
		 {{"ip", ""}, {"port", "4000"}}},
		{"tli address", "myserver\n\tquery tli tcp /dev/tcp \\x00021388c0a800010000000000000000\n", "myserver",
		 {{"port", "5000"}, {"host", "192.168.0.1"}, {"ip", "192.168.0.1"}}},
		{"tli address too short still found", "myserver\n\tquery tli tcp /dev/tcp \\x00021388c0a8000\n",
		 "myserver", {{"port", "0"}, {"host", ""}, {"ip", ""}}},
		{"bare query ignored", "myserver\n\tquery\n\tquery tcp\n", "myserver", {{"ip", ""}, {"port", "4000"}}},
		{"last query line wins",
		 "myserver\n\tquery tcp ether 127.0.0.1 5000\n\tmaster tcp ether x 1\n\tquery tcp ether 127.0.0.3 6000\n",
		 "myserver", {{"ip", "127.0.0.3"}, {"port", "6000"}}},
		{"comment and other entries",
		 "# comment\nother\n\tquery tcp ether 127.0.0.9 9\nmyserver\n\tquery tcp ether 127.0.0.1 5001\n",
		 "myserver", {{"ip", "127.0.0.1"}, {"port", "5001"}}},
		{"entry ends at next header", "myserver\nnext\n\tquery tcp ether 127.0.0.1 5000\n", "myserver",
		 {{"ip", ""}, {"port", "4000"}}},
		{"empty server name looks for SYBASE", "SYBASE\n\tquery tcp ether 127.0.0.4 4100\n", "",
		 {{"ip", "127.0.0.4"}, {"port", "4100"}}},
		{"port out of range refused", "myserver\n\tquery tcp ether 127.0.0.1 123456\n", "myserver",
		 {{"port", "-1"}}},
		{"no entry: the name is a host", "other\n\tquery tcp ether 127.0.0.9 9\n", "127.0.0.1",
		 {{"ip", "127.0.0.1"}, {"host", "127.0.0.1"}, {"port", "4000"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tds_free_login(login);
		login = tds_alloc_login();
		// The location is set anew for each row, and the file has to be written before the lookup
		// in resolve reads it.
		ASSERT_EQ(tds_set_interfaces_file_loc(write_file("interfaces.set", c.text).c_str()), 1);
		ConnPtr conn = resolve(c.server);
		ASSERT_TRUE(conn);
		auto got = fields(conn.get());
		for (const auto &[k, v] : c.expected)
			EXPECT_EQ(got[k], v) << k;
	}
	// The same file found as $SYBASE/interfaces.
	tds_set_interfaces_file_loc(nullptr);
	// SetUp pointed SYBASE at this directory, so the plain name interfaces is enough for the file
	// to be found.
	write_file("interfaces", "myserver\n\tquery tcp ether 127.0.0.1 5002\n");
	ConnPtr conn = resolve("myserver");
	EXPECT_EQ(fields(conn.get())["port"], "5002");
}

// Covers the message for a server without any address, and the case next to it that must stay
// silent.
TEST_F(Config, NoAddressAnywhereReportsTdseintf)
{
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	ASSERT_NE(ctx, nullptr);
	// The handler captures nothing, so the list it fills has to be static. It is cleared because
	// it would otherwise keep entries when the test is run again in the same process.
	static std::vector<int> seen;
	seen.clear();
	ctx->err_handler = [](const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m) {
		seen.push_back((int) m->msgno);
		return TDS_INT_CANCEL;
	};
	// The lookup reaches the handler through this socket and its context.
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	ASSERT_NE(tds, nullptr);
	tds_set_server(login, "no-such-host.invalid");
	TDSCONNECTION *conn = tds_read_config_info(tds, login, nullptr);
	ASSERT_NE(conn, nullptr);
	EXPECT_STREQ(tds_dstr_cstr(&conn->ip_addr), "");
	// Comparing the whole list also proves that the error is reported once and that no other
	// message comes with it.
	EXPECT_EQ(seen, std::vector<int>{TDSEINTF});
	tds_free_connection(conn);
	// A section whose host does not resolve counts as found: nothing is reported.
	seen.clear();
	setenv("VELQUINCONF", write_file("velquin.conf", "[srv]\nhost = no-such-host.invalid\n").c_str(), 1);
	tds_set_server(login, "srv");
	conn = tds_read_config_info(tds, login, nullptr);
	ASSERT_NE(conn, nullptr);
	EXPECT_STREQ(tds_dstr_cstr(&conn->ip_addr), "");
	EXPECT_STREQ(tds_dstr_cstr(&conn->server_host_name), "no-such-host.invalid");
	EXPECT_TRUE(seen.empty());
	tds_free_connection(conn);
	// The socket was made from the context, so it is freed first.
	tds_free_socket(tds);
	tds_free_context(ctx);
}

TEST_F(Config, ConfigTraceNeverShowsPassword)
{
	std::string trace = dir + "/config.log";
	// Two different passwords are in play, one from the login and one from the file, so that both
	// ways into the trace are covered.
	tds_set_passwd(login, "Secr3tPw");
	ConnPtr conn = resolve_conf("[srv]\nhost = 127.0.0.1\npassword = FilePw99\nport = 1\n", "srv",
				    {{"TDSDUMPCONFIG", trace}});
	ASSERT_TRUE(conn);
	std::ifstream in(trace);
	std::stringstream ss;
	ss << in.rdbuf();
	std::string text = ss.str();
	// These two checks show that the trace was really written. Without them the searches for the
	// passwords would also pass on a missing or empty file.
	EXPECT_NE(text.find("Final connection parameters:"), std::string::npos);
	EXPECT_NE(text.find("user_name"), std::string::npos);
	EXPECT_EQ(text.find("Secr3tPw"), std::string::npos);
	EXPECT_EQ(text.find("FilePw99"), std::string::npos);
	// The trace is closed when the lookup ends, not by TearDown.
	EXPECT_FALSE(tdsdump_isopen());
}

// Calls the conversion helpers directly, without the fixture, so the environment is not cleared
// here.
TEST(ConfigPure, WordsPortsAndSettings)
{
	EXPECT_EQ(tds_config_boolean("TRUE"), 1);
	EXPECT_EQ(tds_config_boolean("Off"), 0);
	// Only words count as true; the digit 1 is a no.
	EXPECT_EQ(tds_config_boolean("1"), 0);
	// The word is converted as written, to 0x702; lowering it to the highest version spoken
	// happens later, in the full lookup.
	EXPECT_EQ(tds_config_verstr("7.2", nullptr), 0x702);
	EXPECT_EQ(tds_config_verstr("7.1", nullptr), 0x701);
	// The last character is the letter O, not a zero, so the word is unknown and gives 0.
	EXPECT_EQ(tds_config_verstr("5.O", nullptr), 0);
	EXPECT_EQ(tds_default_port(4, 2), 4000);
	EXPECT_EQ(tds_default_port(5, 0), 4000);
	// The default does not simply grow with the version: 4.6 goes with 1433, although 5.0 goes
	// with 4000.
	EXPECT_EQ(tds_default_port(4, 6), 1433);
	EXPECT_EQ(tds_default_port(7, 0), 1433);
	// These values are fixed when the library is built, so a change of version or configured paths
	// has to be matched here.
	const TDS_COMPILETIME_SETTINGS *s = tds_get_compiletime_settings();
	EXPECT_STREQ(s->velquin_version, "velquin v0.91.85");
	EXPECT_STREQ(s->sysconfdir, "/usr/local/etc");
	EXPECT_STREQ(s->tdsver, "5.0");
	EXPECT_EQ(s->threadsafe, 1);
	// Room for the longest dotted address, 15 characters, and its terminator.
	char ip[17];
	EXPECT_EQ(tds_lookup_host("10.1.2.3", ip), 1);
	EXPECT_STREQ(ip, "10.1.2.3");
	EXPECT_EQ(tds_lookup_host("no-such-host.invalid", ip), 0);
	EXPECT_STREQ(ip, "");
	EXPECT_EQ(tds_lookup_host("localhost", ip), 1);
	EXPECT_STREQ(ip, "127.0.0.1");
	// An empty name is accepted. It changes process-wide state, which Config::SetUp resets for the
	// fixture's tests.
	EXPECT_EQ(tds_set_interfaces_file_loc(""), 1);
}

TEST(ConfigReader, CallbackSeesFoldedKeysOfWantedSections)
{
	// Wanted are both [A] and [a]. The line before the first header and the one under [b] must not
	// reach the callback, nor may the line with no key before its equals sign. A key without a
	// value arrives with an empty string, and x;y is cut to x.
	char text[] = "k0 = outside\n[A]\n  Two   Words = v 1\nnovalue\n=skipped\n[b]\nk = other\n[a]\nk3=x;y\n";
	// One less than the array size, so the terminating null is not read as part of the text.
	FILE *in = fmemopen(text, sizeof(text) - 1, "r");
	ASSERT_NE(in, nullptr);
	std::vector<std::string> got;
	int found = tds_read_conf_section(
		in, "a",
		[](const char *o, const char *v, void *p) {
			((std::vector<std::string> *) p)->push_back(std::string(o) + "|" + v);
		},
		&got);
	EXPECT_EQ(found, 1);
	EXPECT_EQ(got, (std::vector<std::string>{"two words|v 1", "novalue|", "k3|x"}));
	// The first call read the stream to its end; without this the second would find nothing
	// whatever the name.
	rewind(in);
	got.clear();
	EXPECT_EQ(tds_read_conf_section(in, "missing", [](const char *, const char *, void *) {}, nullptr), 0);
	fclose(in);
}

// A section is a header line of its name in any case; a comment or a value that reads like a
// header is none.
TEST(ConfigReader, SectionsAreCountedByTheirHeaders)
{
	char text[] = "[A]\nk = 1\n; [a]\n  [B]\nk = [a]\n[a]\n";
	FILE *in = fmemopen(text, sizeof(text) - 1, "r");
	ASSERT_NE(in, nullptr);
	// The first element is spelled as a pair so that the type of the list can be deduced; the bare
	// braces after it could not supply one.
	for (const auto &[name, want] : {std::pair{"a", 2}, {"b", 1}, {"missing", 0}}) {
		// Each count consumes the stream, so every name has to start from the top.
		rewind(in);
		EXPECT_EQ(tds_count_conf_sections(in, name), want) << name;
	}
	fclose(in);
}

// The fixed paths, each in a private mount namespace over a prepared directory.
TEST_F(Config, FixedPathsInPrivateMountNamespace)
{
	std::string etc = dir + "/etc", home = dir + "/home";
	ASSERT_EQ(system(("mkdir -p '" + etc + "' '" + home + "'").c_str()), 0);
	// The string belongs to the caller, so it is copied and then freed.
	char *real_home = tds_get_homedir();
	if (!real_home)
		GTEST_SKIP() << "no home directory in the password database";
	std::string home_dir = real_home;
	free(real_home);

	// Each file carries one setting the other lacks: text size 77 here, the language in the home
	// file. The output thus shows which files were read. For homesrv the search ends at the home
	// file, so its text size stays 0; srv is found only in the second file and gets both, and
	// ifsrv, in neither, also passes through both before .interfaces is used.
	std::ofstream(etc + "/velquin.conf") << "[global]\ntext size = 77\n[srv]\nhost = 127.0.0.1\nport = 1234\n";
	std::ofstream(home + "/.velquin.conf") << "[global]\nlanguage = fromhome\n[homesrv]\nhost = 127.0.0.1\nport = 4321\n";
	std::ofstream(home + "/.interfaces") << "ifsrv\n\tquery tcp ether 127.0.0.1 5555\n";

	// Files are written beforehand, because the prepared directories appear at the fixed paths
	// only inside this callback. Its results come back as text in r.output.
	auto r = privmount::run({{etc, "/usr/local/etc"}, {home, home_dir}}, [&] {
		std::ostringstream out;
		for (const char *server : {"srv", "homesrv", "ifsrv"}) {
			TDSLOGIN *l = tds_alloc_login();
			tds_set_server(l, server);
			TDSCONNECTION *c = tds_read_config_info(nullptr, l, nullptr);
			auto f = fields(c);
			out << server << ":" << f["port"] << ":" << f["language"] << ":" << f["text_size"] << "\n";
			tds_free_connection(c);
			tds_free_login(l);
		}
		return out.str();
	});
	// Not being able to set up the namespace skips the test, while a callback that ran and ended
	// badly fails it.
	if (!r.ran)
		GTEST_SKIP() << "no private mount namespace: " << r.output;
	ASSERT_EQ(r.status, 0) << r.output;
	// The home file is read before the default one, and every file's [global] applies.
	EXPECT_EQ(r.output, "srv:1234:fromhome:77\n"
			    "homesrv:4321:fromhome:0\n"
			    "ifsrv:5555:fromhome:77\n");
}

} // namespace

// A version word the library cannot speak is named to the program, with what is used instead;
// a known version above the highest spoken is lowered to it.
TEST_F(Config, UnsupportedVersionWordsAreReportedByName)
{
	// conf is appended to a [srv] section that the loop writes, so it holds bare settings without
	// a header. The messages are compared in full and in order.
	struct Case {
		const char *name;
		std::string conf;	// section [srv]
		const char *tdsver;	// nullptr: unset
		const char *version;
		std::vector<std::string> messages;
	};
	// The version a message names is the one finally used, not a fallback for its own source: with
	// 7.9 in the file and 7.0 in the environment the text ends in "using 7.0". When the file asks
	// for probing with 0.0, the message for an unknown TDSVER says so.
	const Case cases[] = {
		{"environment 7.2", "", "7.2", "0x701", {"TDS version \"7.2\" from TDSVER is not supported; using 7.1"}},
		{"file 7.2", "tds version = 7.2\n", nullptr, "0x701",
		 {"TDS version \"7.2\" from \"tds version\" is not supported; using 7.1"}},
		{"environment unknown", "", "9.0", "0x500", {"TDS version \"9.0\" from TDSVER is not recognized; using 5.0"}},
		{"file unknown, environment good", "tds version = 7.9\n", "7.0", "0x700",
		 {"TDS version \"7.9\" from \"tds version\" is not recognized; using 7.0"}},
		{"unknown before probing", "tds version = 0.0\n", "abc", "0x0",
		 {"TDS version \"abc\" from TDSVER is not recognized; the version will be probed"}},
		{"known words say nothing", "tds version = 4.2\n", "7.1", "0x701", {}},
	};
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	ASSERT_NE(ctx, nullptr);
	static std::vector<std::string> seen;
	ctx->err_handler = [](const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m) {
		// Any other error reported during a lookup fails the test here, besides spoiling the list
		// of texts.
		EXPECT_EQ(m->msgno, (TDS_UINT) TDSEVERDOWN);
		seen.push_back(m->message);
		return TDS_INT_CANCEL;
	};
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	ASSERT_NE(tds, nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		seen.clear();
		// The variable is set or cleared for each row, or the value from the row before would
		// still win over the file.
		if (c.tdsver)
			setenv("TDSVER", c.tdsver, 1);
		else
			unsetenv("TDSVER");
		// A numeric host keeps the missing-address error away from the handler, which accepts
		// version messages only.
		setenv("VELQUINCONF", write_file("velquin.conf", "[srv]\nhost = 127.0.0.1\nport = 1433\n" + c.conf).c_str(), 1);
		tds_set_server(login, "srv");
		TDSCONNECTION *conn = tds_read_config_info(tds, login, nullptr);
		ASSERT_NE(conn, nullptr);
		EXPECT_EQ(fields(conn)["version"], c.version);
		EXPECT_EQ(seen, c.messages);
		tds_free_connection(conn);
	}
	tds_free_socket(tds);
	tds_free_context(ctx);
}
