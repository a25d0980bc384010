// DB-Library through its public calls, against the test server: binding, conversion, row
// printing, the walk through results, cancelling and interrupts.

#include <gtest/gtest.h>

// the canned server speaks through the protocol library, whose type names sybdb.h then uses
#include "canned_server.h"
#include "proc_harness.h"
#include "silent_listener.h"

// GoogleTest's own SUCCEED() and FAIL() give way to DB-Library's status values here.
#undef SUCCEED
#undef FAIL
#include <sybfront.h>
#include <sybdb.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<int> g_errors;
std::vector<std::string> g_error_texts;
std::vector<std::pair<int, std::string>> g_messages;

int record_error(DBPROCESS *, int, int dberr, int, char *text, char *)
{
	g_errors.push_back(dberr);
	g_error_texts.emplace_back(text ? text : "");
	return INT_CANCEL;
}

// Every error text reported so far, one a line, for failure messages and searches.
std::string error_texts()
{
	std::string all;
	for (const std::string &t : g_error_texts)
		all += t + "\n";
	return all;
}

int record_message(DBPROCESS *, DBINT msgno, int, int, char *text, char *, char *, int)
{
	g_messages.emplace_back(msgno, text);
	return 0;
}

// One test server and one dbinit serve the whole suite, while each test gets its own connection.
// Tables made by one test therefore live on the same server as the next one's, and the tests use
// different table names.
class DblibTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		test_server = new procharness::Server();
		port = test_server->port;
		ASSERT_GT(port, 0);
		ASSERT_EQ(dbinit(), SUCCEED);
		dberrhandle(record_error);
		dbmsghandle(record_message);
	}

	static void TearDownTestSuite()
	{
		// The library is shut down before the server goes, so it does not outlive its peer.
		dbexit();
		delete test_server;
		test_server = nullptr;
	}

	void SetUp() override
	{
		LOGINREC *login = dblogin();
		ASSERT_NE(login, nullptr);
		DBSETLUSER(login, "tester");
		DBSETLPWD(login, "s3cret");
		DBSETLAPP(login, "dblib_test");
		std::string server = "127.0.0.1:" + std::to_string(port);
		dbproc = tdsdbopen(login, server.c_str(), 0);
		// Freed before the check on dbproc, so a failed open does not leak the login record.
		dbloginfree(login);
		ASSERT_NE(dbproc, nullptr);
		// Whatever the login reported is dropped here, so a test sees just what its own calls
		// raise.
		g_errors.clear();
		g_messages.clear();
	}

	// GoogleTest runs this even after a failed ASSERT in the test body, so the connection is
	// closed then too.
	void TearDown() override { dbclose(dbproc); }

	// Sends a batch and steps to its first result.
	void exec(const char *sql)
	{
		// A failed ASSERT in here leaves exec alone; the calling test goes on to its next line.
		ASSERT_EQ(dbcmd(dbproc, sql), SUCCEED);
		ASSERT_EQ(dbsqlexec(dbproc), SUCCEED) << sql;
	}

	// Reads the batch to its end, results and rows alike. A result without rows answers
	// NO_MORE_ROWS at once, so the same loop serves inserts and table creation.
	void drain()
	{
		while (dbresults(dbproc) != NO_MORE_RESULTS)
			while (dbnextrow(dbproc) != NO_MORE_ROWS) {
			}
	}

	static procharness::Server *test_server;
	static int port;
	DBPROCESS *dbproc = nullptr;
};

procharness::Server *DblibTest::test_server = nullptr;
int DblibTest::port = 0;

// One row of values and one of NULLs are read through the same bindings, which shows what each
// bind type stores, what its indicator says, and what a NULL leaves behind.
TEST_F(DblibTest, BindTypes)
{
	exec("create table b (i int, c char(5), v varchar(10), f float, m money, n numeric(8,2), t bit, d datetime)");
	drain();
	exec("insert into b values (42, 'ab', '  x  ', 2.5, 12.25, 123.45, 1, '2021-03-04 05:06:07')\n"
	     "insert into b values (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
	drain();
	// Descending order puts 42 ahead of the NULL row, since NULL sorts lowest. Column v is
	// selected twice so it can be bound once with enough room and once with too little.
	exec("select i, c, v, f, m, n, t, d, v from b order by i desc");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnumcols(dbproc), 9);
	EXPECT_EQ(dbrows(dbproc), SUCCEED);

	// The start values differ from what the row holds, so a binding that writes nothing is
	// noticed.
	DBINT i = -7;
	char c1[6], c2[6], vshort[3];
	DBFLT8 f = -1;
	DBMONEY m;
	DBNUMERIC n;
	DBBIT t = 9;
	DBDATETIME d;
	DBINT ind[9];
	// Fixed-size types take a length of 0; for text the length is that of the buffer, terminator
	// included.
	ASSERT_EQ(dbbind(dbproc, 1, INTBIND, 0, reinterpret_cast<BYTE *>(&i)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 2, CHARBIND, sizeof(c1), reinterpret_cast<BYTE *>(c1)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 3, STRINGBIND, sizeof(c2), reinterpret_cast<BYTE *>(c2)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 4, FLT8BIND, 0, reinterpret_cast<BYTE *>(&f)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 5, MONEYBIND, 0, reinterpret_cast<BYTE *>(&m)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 6, NUMERICBIND, 0, reinterpret_cast<BYTE *>(&n)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 7, BITBIND, 0, reinterpret_cast<BYTE *>(&t)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 8, DATETIMEBIND, 0, reinterpret_cast<BYTE *>(&d)), SUCCEED);
	ASSERT_EQ(dbbind(dbproc, 9, CHARBIND, sizeof(vshort), reinterpret_cast<BYTE *>(vshort)), SUCCEED);
	// An indicator receives 0 for a value that fits, -1 for NULL, and the full length of the data
	// when the text was cut.
	for (int col = 1; col <= 9; ++col)
		ASSERT_EQ(dbnullbind(dbproc, col, &ind[col - 1]), SUCCEED);
	// Column 10 does not exist and 99 is no bind type. Both calls fail with their own error, in
	// this order, and the good binding of column 1 to the same variable stays in force, as the 42
	// below shows.
	EXPECT_EQ(dbbind(dbproc, 10, INTBIND, 0, reinterpret_cast<BYTE *>(&i)), FAIL);
	EXPECT_EQ(dbbind(dbproc, 1, 99, 0, reinterpret_cast<BYTE *>(&i)), FAIL);
	EXPECT_EQ(g_errors, (std::vector<int>{SYBECNOR, SYBEBTYP}));

	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(i, 42);
	EXPECT_STREQ(c1, "ab   ");	// char keeps its blanks
	EXPECT_STREQ(c2, "  x");	// trailing blanks dropped, leading kept
	EXPECT_DOUBLE_EQ(f, 2.5);
	EXPECT_EQ(t, 1);
	EXPECT_STREQ(vshort, "  ");	// cut to the buffer, terminator included
	EXPECT_EQ(ind[8], 5);		// the full length of what was cut
	for (int k = 0; k < 8; ++k)
		EXPECT_EQ(ind[k], 0) << k;

	char text[64];
	// A destination length of -1 asks for terminated text, and the return value leaves the
	// terminator out: 5 for "12.25".
	DBINT len = dbconvert(dbproc, SYBMONEY, reinterpret_cast<BYTE *>(&m), -1, SYBCHAR, reinterpret_cast<BYTE *>(text), -1);
	EXPECT_STREQ(text, "12.25");
	EXPECT_EQ(len, 5);
	dbconvert(dbproc, SYBNUMERIC, reinterpret_cast<BYTE *>(&n), sizeof(n), SYBVARCHAR, reinterpret_cast<BYTE *>(text), -1);
	EXPECT_STREQ(text, "123.45");
	dbconvert(dbproc, SYBDATETIME, reinterpret_cast<BYTE *>(&d), -1, SYBCHAR, reinterpret_cast<BYTE *>(text), -1);
	// The day is padded with a blank to two places, and the standard format drops the seconds.
	EXPECT_STREQ(text, "Mar  4 2021 05:06AM");

	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	for (int k = 0; k < 9; ++k)
		EXPECT_EQ(ind[k], -1) << k;
	// A NULL overwrites the variable with 0, so the value alone cannot tell it from a real zero;
	// the indicator or a null dbdata can.
	EXPECT_EQ(i, 0);
	EXPECT_STREQ(c1, "");
	EXPECT_EQ(dbdata(dbproc, 1), nullptr);
	EXPECT_EQ(dbdatlen(dbproc, 1), 0);

	EXPECT_EQ(dbnextrow(dbproc), NO_MORE_ROWS);
	// The count is 2, so the NULL row counts like the other.
	EXPECT_EQ(dbcount(dbproc), 2);
	EXPECT_EQ(dbresults(dbproc), NO_MORE_RESULTS);
}

// Each case goes through dbconvert on its own, with the return value, the output and the reported
// error all compared.
TEST_F(DblibTest, Conversions)
{
	struct Case {
		const char *name;
		int srctype;
		std::string src;
		int desttype;
		// -1 writes terminated text without a limit; a positive number bounds the output, so 42
		// with a limit of 1 gives "4".
		DBINT destlen;
		// The length of the text or the size of the fixed type, or -1 when the conversion fails.
		DBINT result;
		std::string text;	// for text destinations
		int error;		// reported error, 0 for none
	};
	DBINT forty_two = 42;
	DBFLT8 half = 0.5;
	// Numeric sources are kept as their raw bytes in host order, so strings can hold every kind of
	// source in one table.
	std::string int_bytes(reinterpret_cast<char *>(&forty_two), 4);
	std::string flt_bytes(reinterpret_cast<char *>(&half), 8);
	const Case cases[] = {
		{"int to text", SYBINT4, int_bytes, SYBCHAR, -1, 2, "42", 0},
		{"text cut to the length", SYBINT4, int_bytes, SYBVARCHAR, 1, 1, "4", 0},
		{"float to text", SYBFLT8, flt_bytes, SYBCHAR, -1, 3, "0.5", 0},
		{"text to int", SYBCHAR, "123", SYBINT4, 4, 4, "", 0},
		{"bad text to int", SYBCHAR, "12x", SYBINT4, 4, -1, "", SYBECSYN},
		{"too big for smallint", SYBCHAR, "70000", SYBINT2, 2, -1, "", SYBECOFL},
	};
	for (const Case &c : cases) {
		g_errors.clear();
		char out[64];
		// The filler keeps leftovers of an earlier case from passing for a result.
		memset(out, 'z', sizeof(out));
		DBINT rc = dbconvert(dbproc, c.srctype, reinterpret_cast<const BYTE *>(c.src.data()),
				     static_cast<DBINT>(c.src.size()), c.desttype, reinterpret_cast<BYTE *>(out), c.destlen);
		EXPECT_EQ(rc, c.result) << c.name;
		if (!c.text.empty()) {
			// Compares just the returned number of characters, because output that fills a bounded
			// destination need not be terminated.
			EXPECT_EQ(std::string(out, static_cast<size_t>(rc > 0 ? rc : 0)), c.text) << c.name;
		}
		if (c.desttype == SYBINT4 && rc == 4) {
			DBINT v;
			memcpy(&v, out, 4);
			EXPECT_EQ(v, 123) << c.name;
		}
		// Exactly one error or none is expected, which works because the list is cleared for each
		// case.
		EXPECT_EQ(g_errors, c.error ? std::vector<int>{c.error} : std::vector<int>{}) << c.name;
	}
}

TEST_F(DblibTest, RowPrinting)
{
	ASSERT_EQ(dbsetopt(dbproc, DBPRCOLSEP, "|", 1), SUCCEED);
	exec("create table p (id int, name varchar(6))");
	drain();
	exec("insert into p values (7, 'seven')\ninsert into p values (NULL, 'x')");
	drain();
	exec("select id, name from p order by name");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	const DBINT len = dbspr1rowlen(dbproc);
	// The widest int, -2147483648, takes 11 characters; then come one separator, 6 for the varchar
	// and one for the terminator.
	ASSERT_EQ(len, 11 + 1 + 6 + 1);
	std::vector<char> buf(static_cast<size_t>(len));
	ASSERT_EQ(dbsprhead(dbproc, buf.data(), len), SUCCEED);
	EXPECT_STREQ(buf.data(), "id         |name  ");
	ASSERT_EQ(dbsprline(dbproc, buf.data(), len, '='), SUCCEED);
	EXPECT_STREQ(buf.data(), "===========|======");
	// Ordered by name, the row with 7 comes first. Numbers are set to the right and text to the
	// left of the column, and a NULL prints as a word within the same width.
	const char *rows[] = {"          7|seven ", "       NULL|x     "};
	for (const char *want : rows) {
		ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
		ASSERT_EQ(dbspr1row(dbproc, buf.data(), len), SUCCEED);
		EXPECT_STREQ(buf.data(), want);
	}
	// a buffer too small takes what fits, terminated, and says so
	char small[5];
	EXPECT_EQ(dbspr1row(dbproc, small, sizeof(small)), FAIL);
	// The current row is still the NULL one, which begins with seven blanks; four of them fit
	// beside the terminator.
	EXPECT_STREQ(small, "    ");

	// a line width wraps the row onto the next line
	ASSERT_EQ(dbsetopt(dbproc, DBPRLINELEN, "12", 0), SUCCEED);
	ASSERT_EQ(dbsprhead(dbproc, buf.data(), len), SUCCEED);
	// The first column and its separator use up the 12 characters, so the second column moves to a
	// new line. The newline takes the place of the separator, and the text still fits into the
	// same buffer.
	EXPECT_STREQ(buf.data(), "id         \nname  ");
	drain();
}

// Steps through a batch of mixed statements, then leaves rows unread in several ways to show that
// the next result or batch starts at the right place.
TEST_F(DblibTest, WalkThroughResults)
{
	exec("create table w (k int)");
	drain();
	// a SET or a USE ends no result; a count or a row set does
	exec("set nocount off\ninsert into w values (1)\ninsert into w values (2)\nselect k from w order by k\n"
	     "select k from w where k > 5\nupdate w set k = k + 10");
	// One entry for each result: the two inserts, the select with two rows, the select that finds
	// none, and the update. The empty select still has its column, which sets it apart from a
	// statement that returns no row set, though dbrows fails for both.
	struct Want {
		int cols;
		RETCODE rows;
		int nrows;
		DBINT count;
	} wants[] = {{0, FAIL, 0, 1}, {0, FAIL, 0, 1}, {1, SUCCEED, 2, 2}, {1, FAIL, 0, 0}, {0, FAIL, 0, 2}};
	for (const Want &w : wants) {
		ASSERT_EQ(dbresults(dbproc), SUCCEED);
		EXPECT_EQ(dbnumcols(dbproc), w.cols);
		EXPECT_EQ(dbrows(dbproc), w.rows);
		int n = 0;
		while (dbnextrow(dbproc) == REG_ROW)
			++n;
		EXPECT_EQ(n, w.nrows);
		// Checked after the rows are read, as the server sends the count behind them.
		EXPECT_EQ(dbcount(dbproc), w.count);
	}
	EXPECT_EQ(dbresults(dbproc), NO_MORE_RESULTS);
	// Asking again after the end gives the same answer and does not wait for more from the server.
	EXPECT_EQ(dbresults(dbproc), NO_MORE_RESULTS);

	// rows left unread are read off by the next dbresults, and by the next batch
	exec("select k from w\nselect 99");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	// The first select's rows have not been touched, so this call has to read past them to reach
	// the second result.
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(*reinterpret_cast<DBINT *>(dbdata(dbproc, 1)), 99);
	// ... without writing the rows skipped into variables the program bound for the ones it read
	exec("select k from w order by k\nselect 98");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	DBINT bound = 0;
	ASSERT_EQ(dbbind(dbproc, 1, INTBIND, 0, reinterpret_cast<BYTE *>(&bound)), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	// The update above added 10, so the rows are 11 and 12.
	EXPECT_EQ(bound, 11);
	// Marks the variable before the row with 12 is skipped; if skipping went through the binding,
	// it would be overwritten.
	bound = -7;
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	EXPECT_EQ(bound, -7);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(*reinterpret_cast<DBINT *>(dbdata(dbproc, 1)), 98);
	// A binding belongs to the result it was made for: the row with 98 is reached through dbdata
	// but is not stored in the old variable.
	EXPECT_EQ(bound, -7);
	exec("select k from w");
	// Sent while the results of the batch before are still waiting; the row read next must be 5,
	// not one of the table's.
	exec("select 5");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(*reinterpret_cast<DBINT *>(dbdata(dbproc, 1)), 5);
	drain();

	// the text of a batch stays in the buffer until the next one begins
	EXPECT_EQ(dbstrlen(dbproc), 8);
	// Positions count from 0, so 7 is the last character of the 8 and position 8 gives null.
	EXPECT_EQ(*dbgetchar(dbproc, 7), '5');
	EXPECT_EQ(dbgetchar(dbproc, 8), nullptr);
	ASSERT_EQ(dbcmd(dbproc, "select 6"), SUCCEED);
	// Still 8, not 16: after a batch has been executed, dbcmd starts a new text instead of
	// appending to the old one.
	EXPECT_EQ(dbstrlen(dbproc), 8);
	EXPECT_EQ(*dbgetchar(dbproc, 7), '6');
	drain();
}

TEST_F(DblibTest, ServerErrorsAndDatabases)
{
	ASSERT_EQ(dbcmd(dbproc, "select * from nowhere"), SUCCEED);
	// The failure already shows in dbsqlexec, which waits for the start of the reply; 208 is the
	// server's number for an unknown object.
	EXPECT_EQ(dbsqlexec(dbproc), FAIL);
	ASSERT_FALSE(g_messages.empty());
	EXPECT_EQ(g_messages[0].first, 208);
	// the server's error is also announced to the error handler, once
	EXPECT_EQ(g_errors, std::vector<int>{SYBESMSG});
	// Clears away the failed batch before the connection is used again.
	dbcancel(dbproc);

	EXPECT_EQ(dbuse(dbproc, "master"), SUCCEED);
	EXPECT_STREQ(dbname(dbproc), "master");
	// a name that is not plain goes quoted: it cannot become a second statement
	EXPECT_EQ(dbuse(dbproc, "nosuch; select 1"), FAIL);
	// A failed dbuse leaves the recorded database name as it was.
	EXPECT_STREQ(dbname(dbproc), "master");
}

int g_polls = 0;
// The first poll says no, so the interrupt is noticed on a later one, when the library is polling
// repeatedly.
int pending_after_a_while(DBPROCESS *) { return ++g_polls >= 2 ? TRUE : FALSE; }
int cancel_it(DBPROCESS *) { return INT_CANCEL; }

TEST_F(DblibTest, CancelAndInterrupt)
{
	using clock = std::chrono::steady_clock;
	// dbcancel ends a running batch at once
	ASSERT_EQ(dbcmd(dbproc, "waitfor delay '00:00:20'"), SUCCEED);
	// dbsqlsend returns without waiting for the reply, so the cancel meets a batch that is still
	// running.
	ASSERT_EQ(dbsqlsend(dbproc), SUCCEED);
	auto start = clock::now();
	EXPECT_EQ(dbcancel(dbproc), SUCCEED);
	// Well under the 20 seconds of the batch, so a cancel that merely waited for its end would
	// fail here.
	EXPECT_LT(clock::now() - start, std::chrono::seconds(5));
	// A fresh query shows that nothing of the cancelled reply is left in the stream.
	exec("select 3");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	drain();

	// an interrupt noticed while waiting cancels the batch; the connection stays usable
	g_polls = 0;
	dbsetinterrupt(dbproc, pending_after_a_while, cancel_it);
	ASSERT_EQ(dbcmd(dbproc, "waitfor delay '00:00:20'"), SUCCEED);
	start = clock::now();
	// The library polls the first hook while it waits here; once that returns TRUE it calls the
	// second, whose INT_CANCEL ends the wait.
	EXPECT_EQ(dbsqlexec(dbproc), FAIL);
	EXPECT_LT(clock::now() - start, std::chrono::seconds(8));
	EXPECT_GE(g_polls, 2);
	// The hooks must go before the next batch: g_polls stays at 2 or more, so the first poll would
	// cancel that one too.
	dbsetinterrupt(dbproc, nullptr, nullptr);
	EXPECT_FALSE(dbdead(dbproc));
	exec("select 4");
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(*reinterpret_cast<DBINT *>(dbdata(dbproc, 1)), 4);
	drain();
}

} // namespace

namespace {

// A TDS 7.0 reply the test server cannot give: a row result with a compute row, then a
// procedure's return status and output parameter.
wire::Bytes compute_and_procedure_reply()
{
	// Integers are little-endian, so 0200 is 2 and 0c000000 is 12. Each row value has a length
	// byte in front, 04 for these integers. Lengths and counts are written by hand; a change to a
	// column or name has to change them as well.
	return wire::hex(
		// COLMETADATA: k and g, nullable 4-byte integers
		"81 0200 0000 0100 26 04 01 6b00 0000 0100 26 04 01 6700"
		// TDS7_COMPUTE_RESULT: 1 column, id 1, by column 2; sum of column 1, a 4-byte integer
		"88 0100 0100 01 0200 4d 0100 0000 0100 26 04 00"
		// two rows: (5, 1) and (7, 1)
		"d1 04 05000000 04 01000000"
		"d1 04 07000000 04 01000000"
		// compute row of id 1: 12
		"d3 0100 04 0c000000"
		// DONE: a count of 2, more results
		"fd 1100 c100 02000000"
		// RETURNSTATUS 3, RETURNVALUE @out = 77, DONEPROC
		"79 03000000"
		"ac 1500 04 40006f0075007400 01 00000000 26 04 04 4d000000"
		"fe 0000 e000 00000000");
}

// A TDS 7.0 connection to a canned server, with the errors recorded from here on, the
// login's own among them; with `sql`, that sent and its reply waiting. Null, the failure
// reported, when any of it fails.
DBPROCESS *open_canned(const canned::Server &server, const char *sql = nullptr)
{
	const bool ready = server.port() > 0 && dbinit() == SUCCEED;
	EXPECT_TRUE(ready) << "the canned server did not start, or the library did not";
	if (!ready)
		return nullptr;
	dberrhandle(record_error);
	g_errors.clear();
	g_error_texts.clear();
	setenv("TDSVER", "7.0", 1);
	LOGINREC *login = dblogin();
	DBSETLUSER(login, "tester");
	DBSETLPWD(login, "s3cret");
	std::string name = "127.0.0.1:" + std::to_string(server.port());
	DBPROCESS *dbproc = tdsdbopen(login, name.c_str(), 0);
	unsetenv("TDSVER");
	dbloginfree(login);
	if (dbproc && sql) {
		const bool sent = dbcmd(dbproc, sql) == SUCCEED && dbsqlexec(dbproc) == SUCCEED;
		EXPECT_TRUE(sent) << sql << "\n" << error_texts();
		if (!sent) {
			dbclose(dbproc);
			return nullptr;
		}
	}
	return dbproc;
}

TEST(DblibCanned, ComputeRowsStatusAndOutputParameters)
{
	canned::Server server(canned::tds7_login_reply(), {compute_and_procedure_reply()});
	DBPROCESS *dbproc = open_canned(server, "exec p");
	ASSERT_NE(dbproc, nullptr);
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	EXPECT_EQ(dbnumcols(dbproc), 2);
	EXPECT_EQ(dbcoltype(dbproc, 1), SYBINT4);
	ASSERT_EQ(dbnumcompute(dbproc), 1);
	ASSERT_EQ(dbnumalts(dbproc, 1), 1);
	EXPECT_EQ(dbaltop(dbproc, 1, 1), SYBAOPSUM);
	EXPECT_STREQ(dbprtype(dbaltop(dbproc, 1, 1)), "sum");
	EXPECT_EQ(dbaltcolid(dbproc, 1, 1), 1);
	EXPECT_EQ(dbalttype(dbproc, 1, 1), SYBINT4);
	int nby = -1;
	const BYTE *by = dbbylist(dbproc, 1, &nby);
	ASSERT_EQ(nby, 1);
	EXPECT_EQ(by[0], 2);
	EXPECT_EQ(dbnumalts(dbproc, 2), -1);

	DBINT k = 0;
	char sum[8];
	ASSERT_EQ(dbbind(dbproc, 1, INTBIND, 0, reinterpret_cast<BYTE *>(&k)), SUCCEED);
	ASSERT_EQ(dbaltbind(dbproc, 1, 1, CHARBIND, sizeof(sum), reinterpret_cast<BYTE *>(sum)), SUCCEED);
	EXPECT_EQ(dbaltbind(dbproc, 1, 2, CHARBIND, sizeof(sum), reinterpret_cast<BYTE *>(sum)), FAIL);
	EXPECT_EQ(g_errors, std::vector<int>{SYBECNOR});
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(k, 5);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	EXPECT_EQ(k, 7);
	ASSERT_EQ(dbnextrow(dbproc), 1);	// the compute id
	EXPECT_STREQ(sum, "12");
	EXPECT_EQ(dbadlen(dbproc, 1, 1), 4);
	EXPECT_EQ(*reinterpret_cast<const DBINT *>(dbadata(dbproc, 1, 1)), 12);
	EXPECT_EQ(dbnextrow(dbproc), NO_MORE_ROWS);
	EXPECT_EQ(dbcount(dbproc), 2);
	EXPECT_FALSE(dbhasretstat(dbproc));

	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	EXPECT_EQ(dbnumcols(dbproc), 0);
	EXPECT_TRUE(dbhasretstat(dbproc));
	EXPECT_EQ(dbretstatus(dbproc), 3);
	ASSERT_EQ(dbnumrets(dbproc), 1);
	EXPECT_STREQ(dbretname(dbproc, 1), "@out");
	EXPECT_EQ(dbrettype(dbproc, 1), SYBINT4);
	EXPECT_EQ(dbretlen(dbproc, 1), 4);
	EXPECT_EQ(*reinterpret_cast<const DBINT *>(dbretdata(dbproc, 1)), 77);
	EXPECT_EQ(dbretdata(dbproc, 2), nullptr);
	EXPECT_EQ(dbcount(dbproc), -1);
	EXPECT_EQ(dbresults(dbproc), NO_MORE_RESULTS);
	dbclose(dbproc);
}

// A compute id is handed out by dbnextrow as the row's status, so an id that reads as one of
// the other statuses would pass a compute row off as a regular row, a failure or the end of
// the rows. Such an id fails the compute format; the rows around it are never returned.
TEST(DblibCanned, ComputeIdsThatReadAsRowStatusesAreRefused)
{
	struct {
		const char *id;		// little-endian, as on the wire
		bool refused;
	} cases[] = {
		{"0000", true},		// FAIL
		{"ffff", true},		// REG_ROW
		{"feff", true},		// NO_MORE_ROWS
		{"fdff", true},		// BUF_FULL
		{"0080", true},		// negative as a status
		{"ff7f", false},	// the highest id that is none of them
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		const std::string id = c.id;
		canned::Server server(canned::tds7_login_reply(),
				      {wire::hex(
					       // COLMETADATA: k, a nullable 4-byte integer
					       "81 0100 0000 0100 26 04 01 6b00"
					       // TDS7_COMPUTE_RESULT: 1 column, the id, no by columns; sum of column 1
					       "88 0100" + id + "00 4d 0100 0000 0100 26 04 00"
					       // a row, the compute row, a row, DONE with a count of 2
					       "d1 04 05000000 d3" + id + "04 0c000000 d1 04 07000000 fd 1000 c100 02000000")});
		DBPROCESS *dbproc = open_canned(server, "select k from t compute sum(k)");
		ASSERT_NE(dbproc, nullptr);
		const RETCODE rc = dbresults(dbproc);
		std::vector<STATUS> rows;
		DBINT k = 0;
		if (rc == SUCCEED) {
			ASSERT_EQ(dbbind(dbproc, 1, INTBIND, 0, reinterpret_cast<BYTE *>(&k)), SUCCEED);
			for (int i = 0; i < 10; ++i) {
				STATUS st = dbnextrow(dbproc);
				rows.push_back(st);
				if (st == NO_MORE_ROWS || st == FAIL)
					break;
			}
		}
		if (c.refused) {
			EXPECT_EQ(rc, FAIL);
			EXPECT_TRUE(rows.empty()) << rows.size() << " row statuses, the first " << rows[0];
			EXPECT_NE(error_texts().find("compute id"), std::string::npos) << error_texts();
			EXPECT_TRUE(dbdead(dbproc));
		} else {
			EXPECT_EQ(rc, SUCCEED) << error_texts();
			EXPECT_EQ(rows, (std::vector<STATUS> {REG_ROW, 0x7fff, REG_ROW, NO_MORE_ROWS}));
			EXPECT_EQ(k, 7);
		}
		dbclose(dbproc);
	}
}

// A dbresults that fails after the next result's columns arrived leaves them in view, but
// the bindings are still those of the result before: a column past those is refused, not
// bound into memory that was never allocated for it.
TEST(DblibCanned, BindingAfterAFailedResultStaysWithinTheBindings)
{
	canned::Server server(canned::tds7_login_reply(),
			      {wire::hex(
				       // k, a nullable int; a row; DONE with more results to come
				       "81 0100 0000 0100 26 04 01 6b00 d1 04 05000000 fd 1100 c100 01000000"
				       // a result of two columns, then a token no version has
				       "81 0200 0000 0100 26 04 01 6100 0000 0100 26 04 01 6200 02")});
	DBPROCESS *dbproc = open_canned(server, "select k from t select a, b from u");
	ASSERT_NE(dbproc, nullptr);
	ASSERT_EQ(dbresults(dbproc), SUCCEED);
	ASSERT_EQ(dbnextrow(dbproc), REG_ROW);
	ASSERT_EQ(dbnextrow(dbproc), NO_MORE_ROWS);
	ASSERT_EQ(dbresults(dbproc), FAIL);
	DBINT v = 0, ind = 0;
	if (dbnumcols(dbproc) >= 2) {
		EXPECT_EQ(dbbind(dbproc, 2, INTBIND, 0, reinterpret_cast<BYTE *>(&v)), FAIL);
		EXPECT_EQ(dbnullbind(dbproc, 2, &ind), FAIL);
	}
	dbclose(dbproc);
}

// bcp out of a table with a sql_variant column, and of a table whose column changed type
// between bcp_init and the copy. The describing query's reply, the copy's, and the answer to
// a cancel; 0x62 is the variant type, 8009 its size.
TEST(DblibCanned, CopyOutOfVariantsWritesTheirValuesOrFails)
{
	const std::string variant_head = "81 0100 0000 0100 62 491f0000 01 7600";
	const std::string int_head = "81 0100 0000 0100 26 04 01 7600";
	const std::string variant_rows =
		// 5 as an int; 'abc' as a varchar with its collation and size; 2.5 as a float; NULL
		"d1 06000000 38 00 05000000"
		"d1 0c000000 a7 07 0904d00034 0800 616263"
		"d1 0a000000 3e 00 0000000000000440"
		"d1 00000000";
	const std::string done_4 = "fd 1000 c100 04000000", done_0 = "fd 1000 c100 00000000";
	const wire::Bytes cancelled = wire::hex("fd 2000 0000 00000000");
	struct {
		const char *name;
		std::string described, copied;
		bool character;
		RETCODE rc;
		DBINT rows;
		const char *file;	// the host file after the copy; NULL: not looked at
		const char *error;	// in an error text; NULL: no error
	} cases[] = {
		{"variant column, character mode", variant_head + done_0, variant_head + variant_rows + done_4, true,
		 SUCCEED, 4, "5\nabc\n2.5\n\n", nullptr},
		{"variant column, native mode", variant_head + done_0, variant_head + variant_rows + done_4, false,
		 FAIL, 0, nullptr, "sql_variant"},
		{"int column that became a variant", int_head + done_0, variant_head + variant_rows + done_4, true,
		 FAIL, 0, nullptr, "changed"},
		{"variant column that became an int", variant_head + done_0, int_head + "d1 04 05000000" + done_4, true,
		 FAIL, 0, nullptr, "changed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		canned::Server server(canned::tds7_login_reply(), {wire::hex(c.described), wire::hex(c.copied), cancelled});
		DBPROCESS *dbproc = open_canned(server);
		ASSERT_NE(dbproc, nullptr);
		procharness::TempDir dir;
		const std::string file = dir.path + "/t.dat";
		ASSERT_EQ(bcp_init(dbproc, "t", file.c_str(), nullptr, DB_OUT), SUCCEED) << error_texts();
		if (c.character) {
			ASSERT_EQ(bcp_columns(dbproc, 1), SUCCEED);
			ASSERT_EQ(bcp_colfmt(dbproc, 1, SYBCHAR, 0, -1, reinterpret_cast<const BYTE *>("\n"), 1, 1), SUCCEED);
		}
		DBINT rows = -1;
		EXPECT_EQ(bcp_exec(dbproc, &rows), c.rc) << error_texts();
		EXPECT_EQ(rows, c.rows);
		if (c.file) {
			EXPECT_EQ(procharness::read_file(file), c.file);
		}
		if (c.error) {
			EXPECT_NE(error_texts().find(c.error), std::string::npos) << error_texts();
		} else {
			EXPECT_EQ(error_texts(), "");
		}
		// the connection is still there for the next request
		EXPECT_FALSE(dbdead(dbproc));
		dbclose(dbproc);
	}
}

// A login time-out ends the login: one report of the time-out, and the open call fails.
TEST(DblibLogin, TimeOutEndsTheLogin)
{
	SilentListener silent(10);
	ASSERT_GT(silent.port, 0);
	ASSERT_EQ(dbinit(), SUCCEED);
	dberrhandle(record_error);
	g_errors.clear();
	// Keeps the test to about a second. The limit holds for later logins too, so it is put back
	// before the checks.
	ASSERT_EQ(dbsetlogintime(1), SUCCEED);
	LOGINREC *login = dblogin();
	DBSETLUSER(login, "tester");
	DBSETLPWD(login, "s3cret");
	std::string name = "127.0.0.1:" + std::to_string(silent.port);
	DBPROCESS *dbproc = tdsdbopen(login, name.c_str(), 0);
	dbloginfree(login);
	dbsetlogintime(-1);
	EXPECT_EQ(dbproc, nullptr);
	if (dbproc)
		dbclose(dbproc);
	// Counts the time-out alone, so other errors reported along with it do not matter, but a
	// second report of the time-out does.
	EXPECT_EQ(std::count(g_errors.begin(), g_errors.end(), SYBETIME), 1);
}

// A C program finds the trace switch under its plain name.
TEST(DblibExports, TraceSwitchHasCLinkage)
{
	// The library is looked up next to the binary directory; without the variable the path is
	// relative to the working directory.
	const char *bin = getenv("TDS_BIN_DIR");
	std::string lib = std::string(bin ? bin : "bin") + "/../lib/libsybdb.so";
	// RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
	// with a message and not later at a call. RTLD_LOCAL keeps its symbols out of the lookup for
	// libraries loaded afterwards.
	void *handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(handle, nullptr) << dlerror();
	// dlsym searches for the exact name. A function with C++ linkage would be exported under a
	// mangled one, and the result would be null.
	auto open_trace = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "tdsdump_open"));
	ASSERT_NE(open_trace, nullptr) << "tdsdump_open is not exported with C linkage";
	procharness::TempDir dir;
	std::string trace = dir.path + "/trace.log";
	EXPECT_NE(open_trace(trace.c_str()), 0);
	// The trace file has to exist as soon as the call returns, before anything is traced.
	EXPECT_EQ(access(trace.c_str(), F_OK), 0);
	// A null path is accepted as well and reports success. This call has to come before dlclose,
	// after which the pointer may no longer be used.
	EXPECT_NE(open_trace(nullptr), 0);
	dlclose(handle);
}

} // namespace
