// qshell as a user runs it: piped scripts, in-band commands, the editor, and through tmux the
// prompt and Ctrl-C at the prompt and during a batch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "proc_harness.h"
#include "silent_listener.h"

namespace {

using procharness::Result;
using procharness::Server;

// Row printing pads lines with blanks; what qshell adds around them is compared without those.
std::string strip_trailing_blanks(const std::string &text)
{
	std::string out, line;
	for (char c : text) {
		if (c == '\n') {
			while (!line.empty() && line.back() == ' ')
				line.pop_back();
			out += line + "\n";
			line.clear();
		} else {
			line.push_back(c);
		}
	}
	return out + line;
}

class QshellTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		server = new Server();
		ASSERT_GT(server->port, 0) << "test server did not start";
		std::string error;
		ASSERT_TRUE(procharness::exec_sql(server->port,
						  "create table nums(x int)\n"
						  "insert into nums values (1), (2), (3), (4), (5)\n"
						  "create table plain(a int)",
						  &error))
			<< error;
	}

	static void TearDownTestSuite()
	{
		delete server;
		server = nullptr;
	}

	static std::vector<std::string> login_args()
	{
		return {"-U", procharness::server_user, "-P", procharness::server_password, "-S", server->address()};
	}

	// TDS 7 by default: the server's routine messages there have severity 0, which qshell hides
	static Result shell(const std::string &input, const std::vector<std::string> &options = {},
			    std::vector<std::string> env = {})
	{
		std::vector<std::string> args = login_args();
		args.insert(args.end(), options.begin(), options.end());
		env.insert(env.begin(), {"TERM=dumb", "TDSVER=7.1"});
		return procharness::run(procharness::bin("qshell"), args, input, env);
	}

	// The same, with standard input a terminal (the lines are typed) and standard output and
	// error pipes. No prompt (-n); what the line reader echoes of each typed line is left out.
	static Result shell_at_terminal(const std::string &input, const std::vector<std::string> &options = {},
					std::vector<std::string> env = {})
	{
		std::vector<std::string> args = login_args();
		args.push_back("-n");
		args.insert(args.end(), options.begin(), options.end());
		env.insert(env.begin(), {"TERM=dumb", "TDSVER=7.1"});
		Result r;
		int out[2], err[2];
		if (pipe(out) != 0 || pipe(err) != 0)
			return r;
		int master = -1;
		const std::string path = procharness::bin("qshell");
		pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
		if (pid == 0) {
			dup2(out[1], 1);
			dup2(err[1], 2);
			for (int fd : {out[0], out[1], err[0], err[1]})
				close(fd);
			procharness::apply_env(env);
			std::vector<char *> argv = {const_cast<char *>(path.c_str())};
			for (std::string &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(path.c_str(), argv.data());
			_exit(127);
		}
		close(out[1]);
		close(err[1]);
		if (pid < 0)
			return r;
		// the lines as typed, then the command that leaves
		const std::string typed = input + "exit\n";
		size_t written = 0;
		bool out_open = true, err_open = true;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
			pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
				       {master, static_cast<short>(POLLIN | (written < typed.size() ? POLLOUT : 0)), 0}};
			if (poll(p, 3, 100) <= 0)
				continue;
			procharness::read_ready(p, &out_open, &err_open, &r);
			char buf[4096];
			if (p[2].revents & POLLIN)
				(void) !read(master, buf, sizeof(buf));	// the terminal's own echo
			if (written < typed.size() && (p[2].revents & POLLOUT)) {
				ssize_t n = write(master, typed.data() + written, 1);
				if (n > 0)
					written += static_cast<size_t>(n);
			}
		}
		r.timed_out = out_open || err_open;
		if (r.timed_out)
			kill(pid, SIGKILL);
		int st = 0;
		waitpid(pid, &st, 0);
		close(out[0]);
		close(err[0]);
		close(master);
		r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		// drop the echo: each typed line, in order, where it comes back as a line of its own
		std::string kept, line;
		std::vector<std::string> lines;
		for (size_t at = 0; at < typed.size();) {
			size_t nl = typed.find('\n', at);
			lines.push_back(typed.substr(at, nl - at));
			at = nl == std::string::npos ? typed.size() : nl + 1;
		}
		size_t next = 0;
		const std::string &text = r.out;
		for (size_t at = 0; at < text.size();) {
			size_t nl = text.find('\n', at);
			std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
			at = nl == std::string::npos ? text.size() : nl + 1;
			std::string bare = l;
			bare.erase(std::remove(bare.begin(), bare.end(), '\r'), bare.end());
			// after lines read back from a file the reader's numbered prompt precedes the echo
			const size_t prompt = bare.find(">> ");
			const bool prompted = prompt != std::string::npos && prompt > 0 &&
					      std::all_of(bare.begin(), bare.begin() + static_cast<long>(prompt), isdigit) &&
					      next < lines.size() && bare.substr(prompt + 3) == lines[next];
			if (next < lines.size() && (bare == lines[next] || prompted)) {
				++next;
				kept.append(static_cast<size_t>(std::count(l.begin(), l.end(), '\r')), '\r');
				continue;
			}
			kept += l + (nl == std::string::npos ? "" : "\n");
		}
		r.out = kept;
		return r;
	}

	static Server *server;
};

Server *QshellTest::server = nullptr;

const char *const five_rows =
	"x\n-----------\n          1\n          2\n          3\n          4\n          5\n\n(5 rows affected)\n";
const char *const one_row = "one\n-----------\n          1\n\n(1 rows affected)\n";

TEST_F(QshellTest, PipedScripts)
{
	struct Case {
		const char *name;
		std::string input;
		std::vector<std::string> options;
		std::string expected;	// standard output, trailing blanks of each line removed
	};
	const std::vector<Case> cases = {
		{"rows and their count", "select x from nums order by x\ngo\n", {}, five_rows},
		{"headings repeated every two rows", "select x from nums order by x\ngo\n", {"-h", "2"},
		 "x\n-----------\n          1\n          2\n\nx\n-----------\n          3\n          4\n\nx\n-----------\n"
		 "          5\n\n(5 rows affected)\n"},
		{"count without rows", "update nums set x = x where x <= 3\ngo\n", {}, "(3 rows affected)\n"},
		{"terminator on an empty buffer does nothing", "go\ngo\nselect 1 as one\ngo\n", {}, one_row},
		{"only the first word counts, in any case", "select 1 as one\nGO 5\n", {}, one_row},
		{"reset discards the buffer", "select 2 as two\nreset\nselect 1 as one\ngo\n", {}, one_row},
		{"echo of the sent lines", "select 1 as one\ngo\n", {"-e"}, std::string("select 1 as one\n") + one_row},
		{"another terminator", "select 1 as one\n;;\nselect 2 as two\ngo\n", {"-c", ";;"}, one_row},
		{"column separator", "select 1 as a, 2 as b\ngo\n", {"-s", "|"},
		 "a          |b\n-----------|-----------\n          1|          2\n\n(1 rows affected)\n"},
		{"line width wraps the row", "select 1 as a, 2 as b\ngo\n", {"-w", "14"},
		 "a\nb\n-----------\n-----------\n          1\n          2\n\n(1 rows affected)\n"},
		{"print text, server errors, routine messages hidden",
		 "print 'hello there'\ngo\nraiserror('bad thing', 16, 1)\ngo\nuse tempdb\ngo\n", {},
		 "hello there\nMsg 50000, Level 16, State 1:\nServer 'testserver', Line 1:\nbad thing\n"},
		{"message level: the Msg line alone",
		 "print 'hello there'\ngo\nraiserror('bad thing', 16, 1)\ngo\nraiserror('minor', 5, 1)\ngo\n", {"-m", "11"},
		 "Msg 50000, Level 16, State 1:\n"},
		{"exit ends the input", "select 1 as one\ngo\nexit\nselect 2 as two\ngo\n", {}, one_row},
		{"quit in any case", "QUIT now\nselect 2 as two\ngo\n", {}, ""},
		{"end of input leaves the buffer unsent", "select 2 as two\n", {}, ""},
	};
	for (const Case &c : cases) {
		Result r = shell(c.input, c.options);
		EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
		EXPECT_EQ(strip_trailing_blanks(r.out), c.expected) << c.name;
	}
}

// Character columns are as wide as they are declared, in characters, whatever the client's
// character set makes of their buffers; multi-byte text is padded by characters too.
TEST_F(QshellTest, CharacterColumnWidthsUnderUtf8)
{
	Result made = shell("create table widths (v varchar(10), c char(3), nv nvarchar(5))\ngo\n"
			    "insert into widths values ('ab', 'xyz', 'ok')\n"
			    "insert into widths values ('\xc3\xb1', 'a', '\xc3\xa9\xc3\xa9')\ngo\n",
			    {}, {"LC_ALL=C.UTF-8"});
	ASSERT_EQ(made.status, 0) << made.out;
	const std::string head = "v          c    nv\n---------- ---- -----\n";
	struct Case {
		const char *name;
		const char *locale;
		std::string select;
		std::string expected;
	} cases[] = {
		{"plain text, C", "LC_ALL=C", "select v, c, nv from widths where c = 'xyz'\ngo\n",
		 head + "ab         xyz  ok\n\n(1 rows affected)\n"},
		{"plain text, UTF-8", "LC_ALL=C.UTF-8", "select v, c, nv from widths where c = 'xyz'\ngo\n",
		 head + "ab         xyz  ok\n\n(1 rows affected)\n"},
		{"multi-byte text, UTF-8", "LC_ALL=C.UTF-8", "select v, c, nv, 1 as n from widths where c = 'a'\ngo\n",
		 "v          c    nv    n\n---------- ---- ----- -----------\n"
		 "\xc3\xb1          a    \xc3\xa9\xc3\xa9              1\n\n(1 rows affected)\n"},
	};
	for (const Case &c : cases) {
		Result r = shell(c.select, {}, {c.locale});
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(strip_trailing_blanks(r.out), c.expected) << c.name;
	}
}

// The lines under a compute row step over the columns before its operand by their declared
// widths too: under UTF-8 as under C.
TEST(QshellCanned, ComputeLinesUseDeclaredWidths)
{
	for (const char *locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
		canned::Server server(canned::tds7_login_reply(), {wire::hex(
			"81 0200 0000 0100 a7 0a00 01 7600 0000 0100 26 04 01 6b00"	// COLMETADATA v varchar(10), k int
			"88 0100 0100 00 4d 0200 0000 0100 26 04 00"			// sum(k), no by-list
			"d1 0200 6162 04 05000000"					// row ('ab', 5)
			"d3 0100 04 05000000"						// compute row: 5
			"fd 1000 c100 01000000")});					// DONE, count 1
		ASSERT_GT(server.port(), 0);
		Result r = procharness::run(procharness::bin("qshell"),
					    {"-U", "tester", "-P", "s3cret", "-S", "127.0.0.1:" + std::to_string(server.port())},
					    "select v, k from t compute sum(k)\ngo\n", {"TERM=dumb", "TDSVER=7.0", locale});
		EXPECT_EQ(r.status, 0) << locale;
		const std::string before(10 + 1, ' ');	// column v and the separator
		EXPECT_EQ(strip_trailing_blanks(r.out), "v          k\n---------- -----------\nab                   5\n" + before +
								 "sum\n" + before + std::string(11, '=') + "\n" + before +
								 "5\n\n(1 rows affected)\n")
			<< locale;
	}
}

// Typed at a terminal, a line starting with !! runs a shell command and leaves the buffer alone.
TEST_F(QshellTest, ShellCommandAtTheTerminal)
{
	Result r = shell_at_terminal("select 1 as one\n!!echo shell-ran\ngo\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(strip_trailing_blanks(r.out), std::string("shell-ran\n") + one_row);
}

TEST_F(QshellTest, BatchEndsAndStatus)
{
	// a line that starts with a blank is SQL text: the terminator in it reaches the server
	Result r = shell("select 1 as one\n  go\ngo\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("Msg 102, Level 16, State 1:\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("(1 rows affected)"), std::string::npos) << r.out;

	// a procedure's return status follows its last result
	r = shell("sp_help plain\ngo\n");
	EXPECT_EQ(r.status, 0);
	const std::string status_line = "\n(return status = 0)\n";
	ASSERT_GE(r.out.size(), status_line.size());
	EXPECT_EQ(r.out.substr(r.out.size() - status_line.size()), status_line) << r.out;
	EXPECT_NE(r.out.find("Object does not have any indexes."), std::string::npos) << r.out;

	// below TDS 7 the routine messages carry severity 10 and are shown as messages
	r = shell("use tempdb\ngo\n", {}, {"TDSVER=5.0"});
	EXPECT_NE(r.out.find("Msg 5701, Level 10, State 1:\n"), std::string::npos) << r.out;
}

TEST_F(QshellTest, ReadingFiles)
{
	procharness::TempDir dir;
	std::string file = dir.write("batch.sql", "select 1\n as one\n");
	struct Case {
		const char *name;
		std::string input;
		std::string expected;
		bool read;	// a file was read: a carriage return follows it
	};
	const std::vector<Case> cases = {
		{"file lines join the buffer", ":r " + file + "\ngo\n", one_row, true},
		{"after typed lines, blanks before the name", "select 2 as two\nreset\n:R   " + file + "\ngo\n", one_row, true},
		{"missing file", ":r /nonexistent/x.sql\nselect 1 as one\ngo\n",
		 std::string("Operating system error: Failed to open /nonexistent/x.sql.\n") + one_row, false},
	};
	// typed at a terminal: a script's :r is SQL text (FromAScriptNothingRunsOrIsRead)
	for (const Case &c : cases) {
		Result r = shell_at_terminal(c.input);
		EXPECT_EQ(r.status, 0) << c.name;
		// the line reader ends a file with a carriage return on standard output
		std::string out = strip_trailing_blanks(r.out);
		std::string cleaned;
		for (char ch : out)
			if (ch != '\r')
				cleaned.push_back(ch);
		EXPECT_EQ(cleaned, c.expected) << c.name;
		EXPECT_EQ(r.out.find('\r') != std::string::npos, c.read) << c.name;
	}

	// -i reads the script from a file, -o writes the output to one
	std::string script = dir.write("script.sql", "select 1 as one\ngo\n");
	std::string out = dir.path + "/out.txt";
	Result r = shell("", {"-i", script, "-o", out});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(strip_trailing_blanks(procharness::read_file(out)), one_row);
}

TEST_F(QshellTest, Editor)
{
	procharness::TempDir dir;
	// appends a statement and keeps a copy of what it was given
	std::string add = dir.write("add.sh",
				    "#!/bin/sh\ncp \"$1\" \"" + dir.path + "/seen\"\necho 'select 2 as two' >> \"$1\"\n", true);
	std::string keep = dir.write("keep.sh", "#!/bin/sh\ncp \"$1\" \"" + dir.path + "/seen\"\n", true);
	const std::string two = "two\n-----------\n          2\n\n(1 rows affected)\n";
	struct Case {
		const char *name;
		std::string input;
		std::vector<std::string> options;
		std::vector<std::string> env;
		std::string seen;	// the file the editor was given
		std::string expected;
	};
	const std::vector<Case> cases = {
		// any spelling but "vi" itself runs the configured editor
		{"buffer edited, sent by the terminator", "select 1 as one\nVI\ngo\n", {}, {"EDITOR=" + add},
		 "select 1 as one\n", std::string(one_row) + two},
		{"VISUAL when EDITOR is unset", "select 1 as one\nVi\ngo\n", {}, {"VISUAL=" + add}, "select 1 as one\n",
		 std::string(one_row) + two},
		{"editor named by -E and typed by its name", "select 1 as one\n" + add + "\ngo\n", {"-E", add}, {},
		 "select 1 as one\n", std::string(one_row) + two},
		{"empty buffer: the previous batch", "select 1 as one\ngo\nVI\ngo\n", {}, {"EDITOR=" + keep},
		 "select 1 as one\n", std::string(one_row) + one_row},
		{"edited lines are not sent without the terminator", "select 1 as one\nVI\n", {}, {"EDITOR=" + add},
		 "select 1 as one\n", ""},
		// an empty EDITOR is no editor: a line starting with a blank stays SQL text
		{"empty EDITOR falls back to VISUAL", "select 1\n as one\nVI\ngo\n", {}, {"EDITOR=", "VISUAL=" + add},
		 "select 1\n as one\n", std::string(one_row) + two},
	};
	for (const Case &c : cases) {
		unlink((dir.path + "/seen").c_str());
		std::vector<std::string> env = {"EDITOR", "VISUAL"};	/* unset, then the case's own */
		env.insert(env.end(), c.env.begin(), c.env.end());
		// typed at a terminal: in a script the editor's name is SQL text
		Result r = shell_at_terminal(c.input, c.options, env);
		EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
		EXPECT_EQ(procharness::read_file(dir.path + "/seen"), c.seen) << c.name;
		// the edited lines shown as they are read back ("N>> line", checked while editing
		// at the terminal below) are left out here
		std::string out, line;
		for (char ch : strip_trailing_blanks(r.out)) {
			if (ch == '\r')
				continue;
			line.push_back(ch);
			if (ch == '\n') {
				const size_t prompt = line.find(">> ");
				if (prompt == std::string::npos || prompt == 0 ||
				    !std::all_of(line.begin(), line.begin() + static_cast<long>(prompt), isdigit))
					out += line;
				line.clear();
			}
		}
		EXPECT_EQ(out + line, c.expected) << c.name;
	}

	// an editor that cannot start: the buffer holds what it held
	Result r = shell_at_terminal("select 1 as one\nVI\ngo\n", {"-E", "/nonexistent/editor"}, {"EDITOR", "VISUAL"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("Unable to invoke the '/nonexistent/editor' editor.\n"), std::string::npos) << r.err;
	std::string out;
	for (char ch : strip_trailing_blanks(r.out))
		if (ch != '\r')
			out.push_back(ch);
	// at a terminal the file read back is shown with its numbered prompt
	EXPECT_EQ(out, std::string("1>> select 1 as one\n") + one_row);
}

TEST_F(QshellTest, BadCommandLinesAndLogins)
{
	const std::string usage = "usage: qshell [-e] [-F] [-g] [-p] [-n] [-v] [-X] [-Y]\n"
				  "\t[-a display_charset] [-c cmdend] [-D database_name] [-E editor]\n"
				  "\t[-h headers] [-H hostname] [-i inputfile]\n"
				  "\t[-I interfaces_file] [-J client character set]\n"
				  "\t[-l login_timeout] [-m errorlevel]\n"
				  "\t[-o outputfile]\n"
				  "\t[-P password] [-s colseparator] [-S server]\n"
				  "\t[-t timeout] [-U username] [-w columnwidth]\n"
				  "\t[-y sybase_dir] [-z language]\n";
	struct Case {
		const char *name;
		std::vector<std::string> args;
		int status;
		std::string err;	// standard error, or a part of it when `exact` is false
		bool exact;
	};
	const std::string pw = procharness::server_password;
	const std::vector<Case> cases = {
		{"-p rejected", {"-p"}, 1, usage, true},
		{"-g rejected", {"-g"}, 1, usage, true},
		{"-a rejected", {"-a", "utf8"}, 1, usage, true},
		{"-J rejected", {"-J", "utf8"}, 1, usage, true},
		{"unknown letter", {"-q"}, 1, usage, true},
		{"missing argument", {"-S"}, 1, usage, true},
		{"input file missing", {"-P", pw, "-i", "/nonexistent/in.sql"}, 1,
		 "Unable to open input file '/nonexistent/in.sql'.", true},
		{"output file impossible", {"-P", pw, "-o", "/nonexistent/out.txt"}, 1,
		 "Unable to open output file '/nonexistent/out.txt'.", true},
		{"wrong password", {"-U", "tester", "-P", "wrong", "-S", server->address()}, 1, "qshell: dbopen() failed.\n",
		 false},
		{"nothing listening", {"-U", "tester", "-P", pw, "-S", "127.0.0.1:1"}, 1, "qshell: dbopen() failed.\n", false},
	};
	for (const Case &c : cases) {
		Result r = procharness::run(procharness::bin("qshell"), c.args, "", {"TERM=dumb"});
		EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
		if (c.exact)
			EXPECT_EQ(r.err, c.err) << c.name;
		else
			EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
	}

	// without -P the password comes from the terminal alone: a piped script is never read as
	// one, and without a terminal qshell says so and ends
	Result nopw = procharness::run(procharness::bin("qshell"), {"-U", "tester", "-S", server->address()},
				       pw + "\nselect 1 as one\ngo\n", {"TERM=dumb", "TDSVER=7.1"});
	EXPECT_EQ(nopw.status, 1);
	EXPECT_EQ(nopw.err, "qshell: no terminal to read the password from; give it with -P\n");
	EXPECT_EQ(nopw.out, "");

	// a failed login says why on standard output before the open call gives up
	Result r = procharness::run(procharness::bin("qshell"), {"-U", "tester", "-P", "wrong", "-S", server->address()}, "",
				    {"TERM=dumb", "TDSVER=7.1"});
	EXPECT_NE(r.out.find("Login failed for user 'tester'."), std::string::npos) << r.out;

	r = procharness::run(procharness::bin("qshell"), {"-v"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("qshell"), std::string::npos);
}

// The login time-out (-l, or the configuration's) ends a login the server never answers:
// the reason once, the failed open, status 1.
TEST(QshellLogin, TimeOutEndsTheLogin)
{
	SilentListener silent;
	ASSERT_GT(silent.port, 0);
	procharness::TempDir dir;
	const std::string address = "127.0.0.1:" + std::to_string(silent.port);
	std::string conf = dir.write("velquin.conf", "[silent]\nhost = 127.0.0.1\nport = " +
							     std::to_string(silent.port) + "\ntimeout = 1\n");
	struct Case {
		const char *name;
		std::vector<std::string> args;
	} cases[] = {
		{"-l", {"-l", "1", "-S", address}},
		{"configured time-out", {"-S", "silent"}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args = {"-U", procharness::server_user, "-P", procharness::server_password};
		args.insert(args.end(), c.args.begin(), c.args.end());
		Result r = procharness::run(procharness::bin("qshell"), args, "select 1\ngo\n",
					    {"TERM=dumb", "VELQUINCONF=" + conf});
		EXPECT_FALSE(r.timed_out) << c.name;
		EXPECT_EQ(r.status, 1) << c.name;
		EXPECT_EQ(r.err, "qshell: dbopen() failed.\n") << c.name;
		const std::string timed_out = "Adaptive Server connection timed out";
		size_t at = r.out.find(timed_out);
		EXPECT_NE(at, std::string::npos) << c.name << "\n" << r.out;
		EXPECT_EQ(r.out.find(timed_out, at + 1), std::string::npos) << c.name << "\n" << r.out;
	}
}

// qshell on pipes, its input written in steps, the output read as it comes.
struct Piped {
	pid_t pid = -1;
	int in = -1, out = -1, err = -1;
	std::string out_text, err_text;

	explicit Piped(const std::vector<std::string> &args)
	{
		int i[2], o[2], e[2];
		if (pipe(i) != 0 || pipe(o) != 0 || pipe(e) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			dup2(i[0], 0);
			dup2(o[1], 1);
			dup2(e[1], 2);
			for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]})
				close(fd);
			setsid();
			setenv("TERM", "dumb", 1);
			setenv("TDSVER", "7.1", 1);
			std::vector<std::string> all = {procharness::bin("qshell")};
			all.insert(all.end(), args.begin(), args.end());
			std::vector<char *> argv;
			for (auto &a : all)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		close(i[0]);
		close(o[1]);
		close(e[1]);
		in = i[1];
		out = o[0];
		err = e[0];
	}
	~Piped()
	{
		for (int fd : {in, out, err})
			if (fd >= 0)
				close(fd);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	void write_input(const std::string &text) const
	{
		signal(SIGPIPE, SIG_IGN);
		ssize_t n = write(in, text.data(), text.size());
		(void) n;
	}
	void close_input()
	{
		close(in);
		in = -1;
	}
	// Reads until standard output holds `text` (empty: until both streams end); false after 10 s.
	bool read_until(const std::string &text)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline) {
			if (!text.empty() && out_text.find(text) != std::string::npos)
				return true;
			if (out < 0 && err < 0)
				return text.empty();
			pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
			if (poll(p, 2, 100) <= 0)
				continue;
			for (int k = 0; k < 2; ++k) {
				if (!(p[k].revents & (POLLIN | POLLHUP)))
					continue;
				char buf[4096];
				ssize_t n = read(p[k].fd, buf, sizeof(buf));
				int &fd = k == 0 ? out : err;
				if (n <= 0) {
					close(fd);
					fd = -1;
				} else {
					(k == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
				}
			}
		}
		return false;
	}
	// The exit status once it has ended; -1 when it is still running after 10 s.
	int wait_exit()
	{
		for (int i = 0; i < 200; ++i) {
			int st = 0;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return -1;
	}
};

// The server goes away between two batches: qshell says the connection was lost and ends
// with a failure status.
TEST(QshellLostServer, SaysSoAndFails)
{
	Server own;
	ASSERT_GT(own.port, 0);
	Piped q({"-U", procharness::server_user, "-P", procharness::server_password, "-S", own.address()});
	ASSERT_GT(q.pid, 0);
	q.write_input("select 1 as one\ngo\n");
	ASSERT_TRUE(q.read_until("(1 rows affected)")) << q.out_text << q.err_text;
	own.stop();
	q.write_input("select 2 as two\ngo\n");
	q.close_input();
	EXPECT_TRUE(q.read_until(""));
	EXPECT_EQ(q.wait_exit(), 1);
	EXPECT_EQ(q.err_text, "qshell: the connection to the server was lost\n");
	EXPECT_NE(q.out_text.find("DB-LIBRARY error:\n\t"), std::string::npos) << q.out_text;
	EXPECT_EQ(q.out_text.find("two"), std::string::npos) << q.out_text;
}

/* ---- through a terminal ---- */

struct Tmux {
	std::string socket;
	bool ok = false;

	explicit Tmux(const std::string &command)
	{
		// a server per terminal: a killed server exits on its own, racing a new session on its socket
		static int count = 0;
		socket = "qshell_test_" + std::to_string(getpid()) + "_" + std::to_string(++count);
		ok = tmux("new-session -d -s q -x 100 -y 40 " + quote(command)) == 0;
	}
	~Tmux() { tmux("kill-server"); }

	static std::string quote(const std::string &s)
	{
		std::string out = "'";
		for (char c : s)
			out += c == '\'' ? std::string("'\\''") : std::string(1, c);
		return out + "'";
	}
	int tmux(const std::string &args) const
	{
		std::string cmd = "tmux -L " + socket + " " + args + " >/dev/null 2>&1";
		return system(cmd.c_str());
	}
	void keys(const std::string &text) const { tmux("send-keys -t q -l " + quote(text)); }
	void enter() const { tmux("send-keys -t q Enter"); }
	void line(const std::string &text) const
	{
		keys(text);
		enter();
	}
	void ctrl_c() const { tmux("send-keys -t q C-c"); }
	std::string screen() const
	{
		std::string cmd = "tmux -L " + socket + " capture-pane -p -t q 2>/dev/null";
		std::string out;
		if (FILE *p = popen(cmd.c_str(), "r")) {
			char buf[4096];
			size_t n;
			while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
				out.append(buf, n);
			pclose(p);
		}
		return out;	// the terminal keeps no trailing blanks: a prompt shows as "1>>"
	}
	// waits until the screen holds `text`; the screen as last seen
	bool wait_for(const std::string &text, int ms, std::string *seen = nullptr) const
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		std::string s;
		do {
			s = screen();
			if (s.find(text) != std::string::npos) {
				if (seen)
					*seen = s;
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		} while (std::chrono::steady_clock::now() < deadline);
		if (seen)
			*seen = s;
		return false;
	}
};

bool have_tmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

TEST_F(QshellTest, TerminalPromptAndInterrupts)
{
	if (!have_tmux())
		GTEST_SKIP() << "tmux is not installed";
	std::string command = "TERM=dumb TDSVER=7.1 " + procharness::bin("qshell");
	for (const std::string &a : login_args())
		command += " " + Tmux::quote(a);
	Tmux t(command);
	ASSERT_TRUE(t.ok);
	std::string seen;
	ASSERT_TRUE(t.wait_for("1>>", 10000, &seen)) << seen;

	// blank lines advance the number; Ctrl-C drops the three lines and starts again at 1
	t.line("select 7 as seven");
	t.line("");
	ASSERT_TRUE(t.wait_for("3>>", 5000, &seen)) << seen;
	t.line("select 8 as eight");
	ASSERT_TRUE(t.wait_for("4>>", 5000, &seen)) << seen;
	t.ctrl_c();
	ASSERT_TRUE(t.wait_for("4>> ^C\n1>>", 5000, &seen)) << seen;
	t.line("select 9 as nine");
	t.line("go");
	ASSERT_TRUE(t.wait_for("(1 rows affected)\n1>>", 10000, &seen)) << seen;
	EXPECT_NE(seen.find("nine\n-----------\n          9\n"), std::string::npos) << seen;
	EXPECT_EQ(seen.find("seven\n---"), std::string::npos) << seen;
	EXPECT_EQ(seen.find("eight\n---"), std::string::npos) << seen;

	// Ctrl-C during a long batch cancels it: nothing after the wait is printed
	t.tmux("send-keys -t q C-l");
	t.line("waitfor delay '00:00:30'");
	t.line("select 5 as after_wait");
	t.line("go");
	std::this_thread::sleep_for(std::chrono::milliseconds(700));
	auto start = std::chrono::steady_clock::now();
	t.ctrl_c();
	t.line("select 4 as later");
	t.line("go");
	ASSERT_TRUE(t.wait_for("later\n-----------\n          4\n", 10000, &seen)) << seen;
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
	EXPECT_EQ(seen.find("after_wait\n---"), std::string::npos) << seen;

	t.line("exit");
}

// Ctrl-C while the editor runs belongs to the editor: qshell waits for it, reads the edited
// buffer back and removes the temporary file.
TEST_F(QshellTest, TerminalInterruptWhileEditing)
{
	if (!have_tmux())
		GTEST_SKIP() << "tmux is not installed";
	procharness::TempDir dir;
	// like vi, it lives through Ctrl-C; it ends when the test says so
	std::string editor = dir.write("slow.sh",
				       "#!/bin/sh\ntrap 'echo interrupted >> " + dir.path + "/log' INT\n"
				       "echo \"$1\" > " + dir.path + "/name\n"
				       "while [ ! -f " + dir.path + "/done ]; do sleep 0.1; done\n"
				       "echo 'select 2 as two' >> \"$1\"\n",
				       true);
	std::string command = "TERM=dumb TDSVER=7.1 EDITOR=" + editor + " " + procharness::bin("qshell");
	for (const std::string &a : login_args())
		command += " " + Tmux::quote(a);
	Tmux t(command);
	ASSERT_TRUE(t.ok);
	std::string seen;
	ASSERT_TRUE(t.wait_for("1>>", 10000, &seen)) << seen;
	t.line("select 1 as one");
	ASSERT_TRUE(t.wait_for("2>>", 5000, &seen)) << seen;
	t.line("VI");

	auto wait_file = [](const std::string &path, const std::string &text) {
		for (int i = 0; i < 200; ++i) {
			if (procharness::read_file(path).find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return false;
	};
	ASSERT_TRUE(wait_file(dir.path + "/name", "/tmp/qshell"));
	std::string tmpfile = procharness::read_file(dir.path + "/name");
	tmpfile.erase(tmpfile.find('\n'));
	t.ctrl_c();
	ASSERT_TRUE(wait_file(dir.path + "/log", "interrupted"));
	dir.write("done", "");

	// the edited buffer comes back with numbered prompts, and is sent by the terminator
	ASSERT_TRUE(t.wait_for("2>> select 2 as two\n3>>", 10000, &seen)) << seen;
	t.line("go");
	ASSERT_TRUE(t.wait_for("two\n-----------\n          2\n", 10000, &seen)) << seen;
	EXPECT_NE(seen.find("one\n-----------\n          1\n"), std::string::npos) << seen;
	EXPECT_NE(access(tmpfile.c_str(), F_OK), 0) << tmpfile << " was left behind";
	t.line("exit");
}

TEST_F(QshellTest, TerminalPasswordPrompt)
{
	if (!have_tmux())
		GTEST_SKIP() << "tmux is not installed";
	// no -P: the password is asked on the terminal and not shown
	std::string command = "TERM=dumb TDSVER=7.1 " + procharness::bin("qshell") + " -U " + procharness::server_user +
			      " -S " + server->address();
	Tmux t(command);
	ASSERT_TRUE(t.ok);
	std::string seen;
	ASSERT_TRUE(t.wait_for("Password:", 10000, &seen)) << seen;
	t.line(procharness::server_password);
	ASSERT_TRUE(t.wait_for("1>>", 10000, &seen)) << seen;
	EXPECT_EQ(seen.find(procharness::server_password), std::string::npos) << seen;
	t.line("select 1 as one");
	t.line("go");
	EXPECT_TRUE(t.wait_for("(1 rows affected)\n1>>", 10000, &seen)) << seen;
	t.line("quit");
}

} // namespace
