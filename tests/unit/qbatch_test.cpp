// qbatch as a user runs it: scripts in, standard output, standard error and exit status out,
// against the test server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "private_mount.h"
#include "proc_harness.h"
#include "silent_listener.h"

namespace {

// Takes the directory of the programs from TDS_BIN_DIR, else the relative path "bin", which
// depends on the directory the tests are started in. A variable set to an empty string counts as
// set.
std::string bin_dir()
{
	const char *d = getenv("TDS_BIN_DIR");
	return d ? d : "bin";
}

using Outcome = procharness::Result;

// Runs args[0] with the rest as its arguments, without a controlling terminal (a prompt then
// reads standard input).
Outcome run(const std::vector<std::string> &args, const std::string &input,
	    const std::vector<std::string> &env = {})
{
	// The list needs at least the program's path, since the range starts one past its first
	// element. In env, "NAME=value" sets a variable for the child and a bare "NAME", as in
	// {"DSQUERY"}, takes it out.
	return procharness::run(args[0], {args.begin() + 1, args.end()}, input, env);
}

// The test server for the whole suite of cases: one database file shared by every client.
class QbatchTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The server has to be up and its port stored before the first qbatch() call, which builds
		// the -S address from port.
		test_server = new procharness::Server();
		port = test_server->port;
		ASSERT_GT(port, 0);

		// The cases share these two rows. DefaultLayout expects flag 1 in the first one and
		// MessagesAndExitStatus sets it to 0, so DefaultLayout has to run first. The row of NULLs
		// shows how a missing value prints in each kind of column.
		Outcome o = run(qbatch({}), "create table pets (id int, name char(3), note varchar(40), "
						"price money, flag bit, misc text)\ngo\n"
						"insert into pets values (1, 'cat', 'likes fish', 2.5, 1, 'long text')\n"
						"insert into pets values (NULL, NULL, NULL, NULL, NULL, NULL)\ngo\n");
		ASSERT_EQ(o.status, 0) << o.err;
	}

	static void TearDownTestSuite()
	{
		delete test_server;
		test_server = nullptr;
	}

	// Builds a whole command line with the program's path in front, the form that run() and
	// execv() both need. The options of the case come last. Without the password, -P is left out
	// together with its value.
	static std::vector<std::string> qbatch(std::vector<std::string> extra, bool with_password = true)
	{
		std::vector<std::string> args = {bin_dir() + "/qbatch", "-S", "127.0.0.1:" + std::to_string(port),
						 "-U", "tester"};
		if (with_password) {
			args.push_back("-P");
			args.push_back("s3cret");
		}
		args.insert(args.end(), extra.begin(), extra.end());
		return args;
	}

	// Static because GoogleTest makes a new fixture object for each test, while one server has to
	// last from SetUpTestSuite to TearDownTestSuite.
	static procharness::Server *test_server;
	static int port;
};

procharness::Server *QbatchTest::test_server = nullptr;
int QbatchTest::port = 0;

// Passes width both as the least width and as the precision, so the text is padded and also cut to
// it: field("cat", 4, true) gives "cat " and 256 dashes at width 4 give "----". The buffer holds
// widths up to 511.
std::string field(const std::string &v, int width, bool left)
{
	char buf[512];
	snprintf(buf, sizeof(buf), left ? "%-*.*s" : "%*.*s", width, width, v.c_str());
	return buf;
}

TEST_F(QbatchTest, BatchesAndTerminators)
{
	// Eleven characters hold the longest int, -2147483648, so a one-digit value has ten blanks in
	// front.
	const std::string one = field("1", 11, false) + "\n";
	const std::string two = field("2", 11, false) + "\n";
	struct Case {
		const char *name;
		std::string script;
		std::string out;
		// An error of severity above 10 ends the run with that severity as its status. "go 2" is
		// no terminator, so the server gets it as SQL, rejects the batch, and the status is 16.
		int status;
	} cases[] = {
		{"terminated batch", "select 1\ngo\n", one, 0},
		{"batch sent at end of input", "select 1\n", one, 0},
		{"empty input", "", "", 0},
		{"upper-case GO", "select 1\nGO\nselect 2\n", one + two, 0},
		{"go, blank and tab", "select 1\ngo \t\nselect 2\n", one + two, 0},
		{"Go and carriage return", "select 1\nGo\r\nselect 2\n", one + two, 0},
		{"go followed by a number is SQL", "select 1\ngo 2\n", "", 16},
		{"terminator only sends nothing", "go\ngo\n", "", 0},
	};
	for (const Case &c : cases) {
		Outcome o = run(qbatch({"-q"}), c.script);
		EXPECT_EQ(o.out, c.out) << c.name << "\n" << o.err;
		EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
	}

	// Sent as SQL, these words become the name of the column (an alias to the server).
	struct Alias {
		const char *name;
		std::string script;
		std::string heading;
	} aliases[] = {
		{"go on the last line without newline", "select 1\ngo", field("go", 11, false) + "\n"},
		{"gone", "select 1\ngone\n", field("gone", 11, false) + "\n"},
		{"a line starting with a blank", "select 1\n go\n", field("go", 11, false) + "\n"},
	};
	for (const Alias &a : aliases) {
		// Run without -q, unlike the cases above, because the alias can be seen only in the
		// heading, which goes to standard error.
		Outcome o = run(qbatch({}), a.script);
		EXPECT_EQ(o.status, 0) << a.name << "\n" << o.err;
		EXPECT_EQ(o.out, one) << a.name;
		// Compares the first line alone, since the underline and the row count follow it. When
		// there is no newline, find() gives npos, adding 1 wraps it to 0, and the empty result
		// fails the comparison instead of throwing.
		EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), a.heading) << a.name;
	}
}

TEST_F(QbatchTest, DefaultLayout)
{
	// The query has no terminator, so it is sent at the end of the input. It also has no "order
	// by": the expected text counts on the rows coming back as they were inserted.
	Outcome o = run(qbatch({}), "select id, name, note, price, flag from pets\n");
	ASSERT_EQ(o.status, 0) << o.err;
	// int: 11 right-aligned; char(3) named name: the name's 4, left-aligned; varchar(40): 40;
	// money 19 (its longest text); a bit named flag: 4; the last column ends the line
	std::string row1 = field("1", 11, false) + "  " + field("cat", 4, true) + "  " + field("likes fish", 40, true) + "  " +
			   field("2.50", 19, false) + "  " + field("1", 4, false) + "\n";
	std::string row2 = field("NULL", 11, false) + "  " + field("NULL", 4, true) + "  " + field("NULL", 40, true) +
			   "  " + field("NULL", 19, false) + "  " + field("NULL", 4, false) + "\n";
	EXPECT_EQ(o.out, row1 + row2);
	// Longer than any column here, so field() cuts it to each column's width: 11, 4, 40, 19 and 4
	// dashes.
	std::string dashes(256, '-');
	std::string head = field("id", 11, false) + "  " + field("name", 4, true) + "  " + field("note", 40, true) + "  " +
			   field("price", 19, false) + "  " + field("flag", 4, false) + "\n";
	std::string under = field(dashes, 11, false) + "  " + field(dashes, 4, true) + "  " + field(dashes, 40, true) +
			    "  " + field(dashes, 19, false) + "  " + field(dashes, 4, false) + "\n";
	// Only the rows go to standard output. Headings, underlines and the count go to standard
	// error, so a user can redirect the data alone.
	EXPECT_EQ(o.err, head + under + "2 rows affected\n");
}

TEST_F(QbatchTest, SeparatorsAndUnboundedColumns)
{
	// Used whole as well as cut: with -t a column has no fixed width, and its underline is all 256
	// dashes.
	std::string dashes(256, '-');
	struct Case {
		const char *name;
		// A literal such as "\\t" reaches qbatch as two characters, a backslash and a t, so
		// turning it into a tab is qbatch's own work.
		std::vector<std::string> args;
		std::string script;
		std::string out;
		std::string err;
	} cases[] = {
		{"comma: values unpadded, full underline", {"-t", ","}, "select id, name from pets where id = 1\n",
		 "1,cat\n", "id,name\n" + dashes + "," + dashes + "\n1 rows affected\n"},
		{"backslash-t gives a tab", {"-t", "\\t", "-q"}, "select id, name from pets where id = 1\n", "1\tcat\n", ""},
		{"unknown escape kept", {"-t", "a\\qb", "-q"}, "select id, name from pets where id = 1\n", "1a\\qbcat\n", ""},
		{"percent sign prints as it is", {"-t", "%d", "-q"}, "select id, name from pets where id = 1\n", "1%dcat\n",
		 ""},
		{"backslash-zero: empty separator", {"-t", "\\0", "-q"}, "select id, name from pets where id = 1\n",
		 "1cat\n", "qbatch, line "},
		{"text column: value as it is, heading shows only the separator", {},
		 "select misc, id from pets order by id desc\n",
		 "long text  " + field("1", 11, false) + "\nNULL  " + field("NULL", 11, false) + "\n",
		 "  " + field("id", 11, false) + "\n  " + field(dashes, 11, false) + "\n2 rows affected\n"},
		{"-h: headings on standard output", {"-h"}, "select id from pets where id = 1\n",
		 field("id", 11, false) + "\n" + field(dashes, 11, false) + "\n" + field("1", 11, false) + "\n",
		 "1 rows affected\n"},
	};
	for (const Case &c : cases) {
		Outcome o = run(qbatch(c.args), c.script);
		EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
		EXPECT_EQ(o.out, c.out) << c.name;
		// This value marks a case and is not the full expected text: for it the message is looked
		// for anywhere in standard error. The other cases compare standard error exactly.
		if (c.err == "qbatch, line ")
			EXPECT_NE(o.err.find("NULL terminators ('\\0') not yet supported."), std::string::npos) << c.name;
		else
			EXPECT_EQ(o.err, c.err) << c.name;
	}
}

TEST_F(QbatchTest, MessagesAndExitStatus)
{
	struct Case {
		const char *name;
		std::vector<std::string> args;
		std::string script;
		std::string err;
		int status;
	} cases[] = {
		{"database change is not shown", {"-q", "-D", "master"}, "select 1\n", "", 0},
		{"message 0 prints only its text", {"-q"}, "print 'just so'\n", "just so\n", 0},
		{"informational message", {"-q"}, "raiserror('careful', 10, 2)\n",
		 "Msg 50000, Level 10, State 2\nServer 'testserver', Line 1\n\tcareful\n", 0},
		{"severity 16 ends the program", {"-q"}, "raiserror('broken', 16, 1)\nselect 1\n",
		 "Msg 50000, Level 16, State 1\nServer 'testserver', Line 1\n\tbroken\nqbatch: error: severity 16 > 10, "
		 "exiting\n",
		 16},
		{"row count of an update", {}, "update pets set flag = 0 where id = 1\n", "1 rows affected\n", 0},
	};
	// Standard output is not compared, so a case may select rows freely. What counts is the exact
	// text of the messages and the status: severity 10 leaves it at 0, severity 16 becomes the
	// status.
	for (const Case &c : cases) {
		Outcome o = run(qbatch(c.args), c.script);
		EXPECT_EQ(o.err, c.err) << c.name;
		EXPECT_EQ(o.status, c.status) << c.name;
	}
}

TEST_F(QbatchTest, CommandLineAndLogin)
{
	// The program prints the path it was started with, so the expected text has to contain
	// bin_dir() too.
	const std::string usage = "usage:  " + bin_dir() +
				  "/qbatch \n        [-U username] [-P password]\n        [-S servername] [-D database]\n"
				  "        [-i input filename] [-o output filename] [-e error filename]\n";
	Outcome o = run(qbatch({"-x"}), "select 1\n");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, usage);

	// no -S and no DSQUERY
	o = run({bin_dir() + "/qbatch", "-U", "tester", "-P", "s3cret"}, "select 1\n", {"DSQUERY"});
	EXPECT_EQ(o.status, 1);
	// The first line is built again and put before the rest of usage, so a missing server gives
	// the same text as an unknown option.
	EXPECT_EQ(o.err, "usage:  " + bin_dir() + "/qbatch \n" + usage.substr(usage.find('\n') + 1));

	// DSQUERY names the server when -S is absent
	o = run({bin_dir() + "/qbatch", "-U", "tester", "-P", "s3cret", "-q"}, "select 5\n",
		{"DSQUERY=127.0.0.1:" + std::to_string(port)});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, field("5", 11, false) + "\n");

	o = run({bin_dir() + "/qbatch", "-S", "127.0.0.1:" + std::to_string(port), "-U", "tester", "-P", "wrong"},
		"select 1\n");
	// A login that the server refuses ends with the severity of the error, 14. A failure to reach
	// any server, tested next, ends with 1.
	EXPECT_EQ(o.status, 14) << o.err;
	EXPECT_EQ(o.out, "");

	// no server listening: DB-Library's error, status 1
	o = run({bin_dir() + "/qbatch", "-S", "127.0.0.1:1", "-U", "tester", "-P", "s3cret"}, "select 1\n");
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("qbatch: Msg 20009, Level 9\n"), std::string::npos) << o.err;

	// -U without -P asks the terminal for the password; without one the script is never read
	// as the password: qbatch says so and ends before the login
	o = run(qbatch({"-q"}, false), "s3cret\nselect 7\n");
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(o.err, "qbatch: no terminal to read the password from; give it with -P\n");
	// The first input line is the right password. Had qbatch taken it from there, the login would
	// have worked and 7 would have been printed.
	EXPECT_EQ(o.out, "");
}

TEST_F(QbatchTest, PasswordLeavesTheArgumentVector)
{
	// run() returns only after the program has ended, but its arguments must be looked at while it
	// runs. The test therefore starts qbatch itself and keeps this pipe open, so that it waits for
	// input.
	int in[2];
	ASSERT_EQ(pipe(in), 0);
	std::vector<std::string> args = qbatch({"-q"});
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[0]);
		// The child must give up its copy of the write end, or it would hold its own input open
		// and never see the end of it.
		close(in[1]);
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 1);
		dup2(devnull, 2);
		std::vector<char *> argv;
		// execv() wants writable strings. The copies are not freed because the new program
		// replaces this memory, or _exit() drops it.
		for (const auto &a : args)
			argv.push_back(strdup(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		// Reached only when execv() fails. _exit() skips the exit handlers and buffered output
		// that the child inherited from the test process.
		_exit(127);
	}
	close(in[0]);
	// qbatch waits for its first batch: by then the options have been read
	std::string cmdline;
	// Looks up to 100 times, 50 ms apart, so it gives up after about 5 seconds.
	for (int i = 0; i < 100; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
		std::stringstream ss;
		ss << f.rdbuf();
		cmdline = ss.str();
		// "-q" has to be there because, between fork and exec, the file still shows the test
		// program's own arguments, which would pass as a command line without the password.
		if (cmdline.find("-q") != std::string::npos && cmdline.find("s3cret") == std::string::npos)
			break;
	}
	// Closing the write end is the end of input that lets qbatch finish. It has to come before
	// waitpid(), or both processes would wait for each other.
	close(in[1]);
	int st = 0;
	waitpid(pid, &st, 0);
	// Shows that a real command line was read. An empty string would also pass the password check
	// that follows.
	EXPECT_NE(cmdline.find("tester"), std::string::npos);
	EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(QbatchTest, Files)
{
	// A writable array, because mkdtemp() replaces the X's in place.
	char dir[] = "/tmp/qbatch_test.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string in = std::string(dir) + "/in.sql", out = std::string(dir) + "/out.txt",
			  err = std::string(dir) + "/err.txt";
	{
		// The inner block closes the stream, so the script is fully on disk before qbatch opens
		// it.
		std::ofstream f(in);
		// The second batch is sent by the end of the file, and its severity of 5 is low enough to
		// leave the status at 0.
		f << "select 3\ngo\nraiserror('noted', 5, 1)\n";
	}
	Outcome o = run(qbatch({"-i", in, "-o", out, "-e", err, "-q"}), "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "");
	std::ifstream fo(out), fe(err);
	std::stringstream so, se;
	so << fo.rdbuf();
	se << fe.rdbuf();
	EXPECT_EQ(so.str(), field("3", 11, false) + "\n");
	EXPECT_EQ(se.str(), "Msg 50000, Level 5, State 1\nServer 'testserver', Line 1\n\tnoted\n");

	o = run(qbatch({"-i", std::string(dir) + "/missing.sql"}), "");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "qbatch: unable to open " + std::string(dir) + "/missing.sql: No such file or directory\n");

	// rmdir() removes only an empty directory, so any further file made here must be added to this
	// list.
	for (const auto &p : {in, out, err})
		unlink(p.c_str());
	rmdir(dir);
}

// Every width holds the longest text of its type and declared size: nothing is cut.
TEST_F(QbatchTest, NumbersAreNeverCut)
{
	// Money is stored with four decimals but printed with two, so -922337203685477.5808 is
	// expected as -922337203685477.58.
	Outcome o = run(qbatch({"-q"}),
			"create table wide (m money, n numeric(38,4), s numeric(5,5), f float, r real, b bigint)\ngo\n"
			"insert into wide values (-922337203685477.5808, -1234567890123456789012345678901234.5678, "
			"-0.12345, -1.234567890123457e-300, -1.234567e-30, -9223372036854775807)\n"
			"insert into wide values (922337203685477.58, 12.5, 0.5, 1234567.891234, 0.5, 7)\ngo\n"
			"select m, n, s, f, r, b from wide\ngo\n");
	ASSERT_EQ(o.status, 0) << o.err;
	struct Column {
		const char *longest;
		const char *other;
		// The width counts sign and point: numeric(38,4) needs 1 + 34 + 1 + 4 = 40. The bigint
		// column is 21 wide, so its 20 characters get one blank in front.
		int width;
	} columns[] = {
		{"-922337203685477.58", "922337203685477.58", 19},
		{"-1234567890123456789012345678901234.5678", "12.5000", 40},
		{"-0.12345", "0.50000", 8},
		{"-1.234567890123457e-300", "1234567.891234", 23},
		{"-1.234567e-30", "0.5", 13},
		{"-9223372036854775807", "7", 21},
	};
	std::string row1, row2;
	for (const Column &c : columns) {
		// Finds the last column by its address, which works only while c is a reference to the
		// array element and not a copy.
		const char *sep = &c == &columns[std::size(columns) - 1] ? "\n" : "  ";
		row1 += field(c.longest, c.width, false) + sep;
		row2 += field(c.other, c.width, false) + sep;
	}
	EXPECT_EQ(o.out, row1 + row2);
}

// Binary and image values are text too: hexadecimal digits, under every separator.
TEST_F(QbatchTest, BinaryAsHexText)
{
	// Tables stay in the shared server for later cases, so each case that creates one needs a name
	// of its own.
	Outcome o = run(qbatch({"-q"}), "create table bins (b binary(3), v varbinary(10), i image)\ngo\n"
					"insert into bins values (0x00ff10, 0x0a0b, 0xdeadbeef)\n"
					"insert into bins values (NULL, NULL, NULL)\ngo\n");
	ASSERT_EQ(o.status, 0) << o.err;
	struct Case {
		std::vector<std::string> args;
		// Each byte gives two digits, leading zeros included. The values are not padded even with
		// the default separator: 0x0a0b takes four characters although the column is
		// varbinary(10).
		std::string out;
	} cases[] = {
		{{"-q"}, "00ff10  0a0b  deadbeef\nNULL  NULL  NULL\n"},
		{{"-q", "-t", ","}, "00ff10,0a0b,deadbeef\nNULL,NULL,NULL\n"},
	};
	for (const Case &c : cases) {
		o = run(qbatch(c.args), "select b, v, i from bins\n");
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(o.out, c.out);
	}
}

// NULL is four letters: a column narrower than that (a tinyint, a bit, a char(1) under a short
// name) still prints it whole, aligned with its heading, under every separator.
TEST_F(QbatchTest, NullsPrintWhole)
{
	Outcome o = run(qbatch({"-q"}), "create table narrow (t tinyint, b bit, c char(1), s smallint, v varbinary(2))\ngo\n"
					"insert into narrow values (7, 1, 'x', 3, 0x00ff)\n"
					"insert into narrow values (NULL, NULL, NULL, NULL, NULL)\ngo\n");
	ASSERT_EQ(o.status, 0) << o.err;
	const std::string dashes(256, '-');
	struct Case {
		const char *name;
		std::vector<std::string> args;
		std::string out;
		std::string err;
	} cases[] = {
		{"default separator",
		 {},
		 field("7", 4, false) + "  " + field("1", 4, false) + "  " + field("x", 4, true) + "  " + field("3", 6, false) +
			 "  00ff\n" + field("NULL", 4, false) + "  " + field("NULL", 4, false) + "  " + field("NULL", 4, true) +
			 "  " + field("NULL", 6, false) + "  NULL\n",
		 field("t", 4, false) + "  " + field("b", 4, false) + "  " + field("c", 4, true) + "  " + field("s", 6, false) +
			 "  \n" + std::string(4, '-') + "  " + std::string(4, '-') + "  " + std::string(4, '-') + "  " +
			 std::string(6, '-') + "  \n2 rows affected\n"},
		{"comma", {"-t", ","}, "7,1,x,3,00ff\nNULL,NULL,NULL,NULL,NULL\n",
		 "t,b,c,s,\n" + dashes + "," + dashes + "," + dashes + "," + dashes + ",\n2 rows affected\n"},
		{"tab", {"-t", "\\t", "-q"}, "7\t1\tx\t3\t00ff\nNULL\tNULL\tNULL\tNULL\tNULL\n", ""},
	};
	for (const Case &c : cases) {
		o = run(qbatch(c.args), "select t, b, c, s, v from narrow\n");
		EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
		EXPECT_EQ(o.out, c.out) << c.name;
		EXPECT_EQ(o.err, c.err) << c.name;
	}
}

// A value whose text is longer than its column's width (a date under a long date format of the
// locale file) prints whole under the default separator: the field grows, the value is not cut.
TEST_F(QbatchTest, LongTextOfAValueIsNotCut)
{
	Outcome o = run(qbatch({"-q"}), "create table dated (d datetime)\ngo\n"
					"insert into dated values ('2024-09-25 13:14:15')\ngo\n");
	ASSERT_EQ(o.status, 0) << o.err;
	char tmpl[] = "/tmp/qbatch_locale.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string etc = tmpl;
	std::ofstream(etc + "/locales.conf") << "[default]\ndate format = %A %d %B %Y %H:%M:%S\n";
	const std::vector<std::string> args = qbatch({"-q"});
	auto r = privmount::run({{etc, "/usr/local/etc"}}, [&] {
		Outcome in = run(args, "select d, 1 as n from dated\n");
		return std::to_string(in.status) + "|" + in.out + "|" + in.err;
	});
	unlink((etc + "/locales.conf").c_str());
	rmdir(etc.c_str());
	if (!r.ran)
		GTEST_SKIP() << "no private mount namespace: " << r.output;
	EXPECT_EQ(r.output, "0|Wednesday 25 September 2024 13:14:15  " + field("1", 11, false) + "\n|");
}

// Input that cannot be read ends the run with status 1, after what was sent.
TEST_F(QbatchTest, InputFailuresEndWithStatusOne)
{
	// A directory can be opened for reading but not read, so this gets past the open error checked
	// in Files and fails at the first read.
	Outcome o = run(qbatch({"-q", "-i", "/tmp"}), "");
	EXPECT_EQ(o.status, 1);
	// "qbatch:LINE: next_query() failed", then the system's reason
	const std::string tail = ": next_query() failed\nIs a directory\n";
	// The line number in the message can change, so the start and the end of the text are compared
	// separately. rfind() with position 0 matches only at the start.
	EXPECT_EQ(o.err.rfind("qbatch:", 0), 0u) << o.err;
	// Must stop the test here: with a shorter text the unsigned subtraction below would wrap
	// around and substr() would throw.
	ASSERT_GE(o.err.size(), tail.size()) << o.err;
	EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);

#if !defined(__SANITIZE_ADDRESS__)
	// an endless batch with no terminator: the command buffer runs out of memory
	std::string command = "yes 'select 1' | (ulimit -v 400000; exec";
	// The quoting is plain, so an argument must not contain a single quote.
	for (const std::string &a : qbatch({"-q"}))
		command += " '" + a + "'";
	command += ")";
	// ulimit -v counts in units of 1024 bytes, about 410 MB here, and applies only inside the
	// parentheses, so "yes" is not limited. qbatch is last in the pipeline, so the shell returns
	// its status.
	o = procharness::run("/bin/sh", {"-c", command}, "", {}, 120);
	EXPECT_FALSE(o.timed_out);
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_NE(o.err.find(": dbcmd() failed\n"), std::string::npos) << o.err;
#endif
}

// Into one pipe, rows, headings, counts and messages come in the order they happened.
TEST_F(QbatchTest, CombinedTranscriptInOrder)
{
	// Outcome keeps the two streams apart, which loses their order relative to each other. The
	// shell joins them into one pipe before qbatch starts.
	std::string command = "exec";
	for (const std::string &a : qbatch({}))
		command += " '" + a + "'";
	command += " 2>&1";
	Outcome o = procharness::run("/bin/sh", {"-c", command},
				     "select 1 as a\ngo\nprint 'between'\ngo\nselect 2 as b\ngo\n");
	EXPECT_EQ(o.status, 0) << o.out;
	const std::string dashes(11, '-');
	EXPECT_EQ(o.out, field("a", 11, false) + "\n" + dashes + "\n" + field("1", 11, false) + "\n1 rows affected\n" +
				 "between\n" + field("b", 11, false) + "\n" + dashes + "\n" + field("2", 11, false) +
				 "\n1 rows affected\n");
}

TEST_F(QbatchTest, UnsupportedTypeEndsTheProgram)
{
	// TDS 7 is the version that has the type
	Outcome o = run(qbatch({"-q"}), "create table ids (u uniqueidentifier)\ngo\nselect u from ids\n",
			{"TDSVER=7.0"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "type 36 not supported, sorry\n");
}

} // namespace

namespace {

// What the test server cannot give, from a canned TDS 7.0 reply: a compute row of sum(k) by
// column g, then a procedure's return status 3 and output parameter @out = 77.
TEST(QbatchCanned, ComputeRowsStatusAndOutputParameters)
{
	// The sum of 12 is part of the reply and not added up by qbatch. It agrees with the two rows,
	// 5 + 7.
	canned::Server server(canned::tds7_login_reply(), {wire::hex(
		"81 0200 0000 0100 26 04 01 6b00 0000 0100 26 04 01 6700"	// COLMETADATA k, g
		"88 0100 0100 01 0200 4d 0100 0000 0100 26 04 00"		// sum(k) by g
		"d1 04 05000000 04 01000000"					// rows (5, 1), (7, 1)
		"d1 04 07000000 04 01000000"
		"d3 0100 04 0c000000"						// compute row: 12
		"fd 1100 c100 02000000"						// DONE, count 2, more
		"79 03000000"							// RETURNSTATUS 3
		"ac 1500 04 40006f0075007400 01 00000000 26 04 04 4d000000"	// @out = 77
		"fe 0000 e000 00000000")});					// DONEPROC
	ASSERT_GT(server.port(), 0);
	std::vector<std::string> args = {bin_dir() + "/qbatch", "-S", "127.0.0.1:" + std::to_string(server.port()),
					 "-U", "tester", "-P", "s3cret"};
	// TDSVER has to match the canned reply, whose layout is that of TDS 7.0.
	Outcome o = run(args, "exec p\n", {"TDSVER=7.0"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, field("5", 11, false) + "  " + field("1", 11, false) + "\n" + field("7", 11, false) + "  " +
				 field("1", 11, false) + "\n" + field("12", 11, false) + "\n");
	std::string dashes(11, '-');
	// Standard output has three lines, yet the count is 2, because the compute row is not counted.
	// The compute heading is left-aligned, "sum(k)" and five blanks, unlike the headings of the
	// int columns.
	EXPECT_EQ(o.err, field("k", 11, false) + "  " + field("g", 11, false) + "\n" + dashes + "  " + dashes + "\n" +
				 "sum(k)     \n" + dashes + "\n" + "2 rows affected\n" + "Procedure returned 3\n" +
				 "@@rowcount not available\n" + "ret name 1 is @out\n" + "ret data 1 is 77\n");
}

// Under -q the compute heading still shows, the status and count lines do not, the output
// parameters do.
TEST(QbatchCanned, QuietKeepsComputeHeadingsAndOutputParameters)
{
	canned::Server server(canned::tds7_login_reply(), {wire::hex(
		"81 0100 0000 0100 26 04 01 6b00"		// COLMETADATA k
		"88 0100 0100 00 4d 0100 0000 0100 26 04 00"	// sum(k), no by-list
		"d1 04 05000000"				// row 5
		"d3 0100 04 05000000"				// compute row: 5
		"fd 1100 c100 01000000"				// DONE, count 1, more
		"79 03000000"					// RETURNSTATUS 3
		"ac 1500 04 40006f0075007400 01 00000000 26 04 04 4d000000"
		"fe 0000 e000 00000000")});
	ASSERT_GT(server.port(), 0);
	Outcome o = run({bin_dir() + "/qbatch", "-S", "127.0.0.1:" + std::to_string(server.port()), "-U", "tester", "-P",
			 "s3cret", "-q"},
			"exec p\n", {"TDSVER=7.0"});
	EXPECT_EQ(o.status, 0) << o.err;
	// The first 5 is the row and the second is the compute row, a sum over that single row.
	EXPECT_EQ(o.out, field("5", 11, false) + "\n" + field("5", 11, false) + "\n");
	EXPECT_EQ(o.err, "sum(k)     \n" + std::string(11, '-') + "\n" + "ret name 1 is @out\n" + "ret data 1 is 77\n");
}

// The configuration's time-outs bound the login: a server that never answers ends the run
// with the reason and status 1.
TEST(QbatchLogin, TimeOutEndsTheRun)
{
	SilentListener silent;
	ASSERT_GT(silent.port, 0);
	procharness::TempDir dir;
	// The key under test is appended to this text, so the section has to stay the last one for the
	// key to belong to it.
	const std::string section = "[silent]\nhost = 127.0.0.1\nport = " + std::to_string(silent.port) + "\n";
	for (const char *key : {"connect timeout = 1\n", "timeout = 1\n"}) {
		std::string conf = dir.write("velquin.conf", section + key);
		Outcome o = run({bin_dir() + "/qbatch", "-S", "silent", "-U", "tester", "-P", "s3cret"}, "select 1\n",
				{"VELQUINCONF=" + conf});
		// Tells a run that the harness had to stop from one that ended through its own time-out of
		// 1 second.
		EXPECT_FALSE(o.timed_out) << key;
		EXPECT_EQ(o.status, 1) << key << o.err;
		EXPECT_NE(o.err.find("qbatch: Msg 20003, Level 6\nAdaptive Server connection timed out\n"), std::string::npos)
			<< key << o.err;
	}
}

// A server section that gives no port the login can use is named, with what to set.
TEST(QbatchConfig, SectionWithoutUsablePort)
{
	procharness::TempDir dir;
	// The port is absent, not a number, or outside 1 to 65535. One file serves the three cases
	// because -S picks the section.
	std::string conf = dir.write("velquin.conf", "[noport]\nhost = 127.0.0.1\n"
						     "[wordport]\nhost = 127.0.0.1\nport = abc\n"
						     "[zeroport]\nhost = 127.0.0.1\nport = 0\n");
	const std::string missing = " has no usable port: set \"port\" (1 to 65535) or \"instance\" in its "
				    "velquin.conf section, or write the port after the server name\n";
	struct Case {
		const char *server;
		std::string text;
	} cases[] = {
		{"noport", "Server 'noport'" + missing},
		{"wordport", "Server 'wordport'" + missing},
		{"zeroport", "Server 'zeroport'" + missing},
	};
	for (const Case &c : cases) {
		Outcome o = run({bin_dir() + "/qbatch", "-S", c.server, "-U", "tester", "-P", "s3cret"}, "select 1\n",
				{"VELQUINCONF=" + conf});
		EXPECT_EQ(o.status, 1) << c.server;
		// Searching for both parts as one string also checks that the explanation comes directly
		// after the "Msg" line.
		EXPECT_NE(o.err.find("qbatch: Msg 20009, Level 9\n" + c.text), std::string::npos) << c.server << "\n" << o.err;
	}
}

} // namespace
