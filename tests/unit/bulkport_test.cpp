// bulkport as a user runs it, against the test server: copies out and back in for each data
// file mode, queries, batches, error files and the refusals of bad command lines.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cut_relay.h"
#include "loopback.h"
#include "proc_harness.h"
#include "sql_rows.h"
#include "tds.h"

namespace {

using procharness::exec_sql;
using procharness::read_file;
using procharness::Result;
using procharness::TempDir;

using sqlrows::query_rows;
using sqlrows::Rows;

const char every_type_columns[] =
	"(i int, si smallint, ti tinyint, bi bigint, r real, f float, m money, sm smallmoney, n numeric(10,2), "
	"b bit, c char(5), vc varchar(30), tx text, dt datetime, sdt smalldatetime, bin varbinary(10))";

// One row of extremes, one of NULLs, one of quotes, blanks and zeros.
const char every_type_rows[] =
	"insert into src values (1, -32768, 255, -9223372036854775807, 1.5, 3.141592653589793, 922337203685477.5807, "
	"-214748.3648, 12345678.91, 1, 'ab', 'trailing blank ', 'text that is long', '2021-03-04 05:06:07.890', "
	"'2020-01-02 03:04:00', 0x00FF10);"
	"insert into src values (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
	"insert into src values (3, 0, 0, 0, -0.25, 1e100, 0, 0, -0.01, 0, '     ', 'it''s \"q\"', 'x', "
	"'1900-01-01 00:00:00.003', '1900-01-01 00:00:00', 0x00);";

class Bulkport : public ::testing::Test {
protected:
	procharness::Server server;
	TempDir dir;

	void SetUp() override
	{
		ASSERT_NE(server.port, 0) << "the test server did not start";
		std::string err;
		ASSERT_TRUE(exec_sql(server.port, std::string("create table src ") + every_type_columns + ";" + "create table dst " +
						      every_type_columns + ";" + every_type_rows, &err))
			<< err;
	}

	Result bulkport(std::vector<std::string> args, const std::string &input = "", const char *tdsver = "5.0")
	{
		bool has_s = false;
		for (const std::string &a : args)
			has_s = has_s || a == "-S";
		if (!has_s) {
			args.insert(args.end(), {"-S", server.address(), "-U", procharness::server_user, "-P",
						 procharness::server_password});
		}
		return procharness::run(procharness::bin("bulkport"), args, input,
					{std::string("TDSVER=") + tdsver, "DSQUERY", "TDSDUMP", "BULKPORT"});
	}

	std::string file(const std::string &name) const { return dir.path + "/" + name; }
};

// A format file of text fields: '|' between them, CR LF after the last.
std::string text_format(int columns)
{
	std::string f = "10.0\n" + std::to_string(columns) + "\n";
	for (int i = 1; i <= columns; ++i)
		f += std::to_string(i) + " SYBCHAR 0 -1 " + (i < columns ? "\"|\"" : "\"\\r\\n\"") + " " + std::to_string(i) + " c" +
		     std::to_string(i) + "\n";
	return f;
}

// The native form with the defaults written out, one column per line.
std::string native_format()
{
	const char *types[] = {"SYBINT4", "SYBINT2", "SYBINT1", "SYBINT8", "SYBREAL", "SYBFLT8", "SYBMONEY", "SYBMONEY4",
			       "SYBNUMERIC", "SYBBIT", "SYBCHAR", "SYBVARCHAR", "SYBTEXT", "SYBDATETIME", "SYBDATETIME4",
			       "SYBVARBINARY"};
	std::string f = "10.0\n16\n";
	for (int i = 0; i < 16; ++i)
		f += std::to_string(i + 1) + " " + types[i] + " -1 -1 \"\" " + std::to_string(i + 1) + "\n";
	return f;
}

struct ModeCase {
	const char *name;
	std::vector<std::string> out_opts;	// FORMAT stands for the format file's path
	std::string format;
	const char *tdsver;
};

TEST_F(Bulkport, EveryModeCopiesOutAndBackInUnchanged)
{
	const ModeCase cases[] = {
		{"character", {"-c"}, "", "5.0"},
		{"character 7.1", {"-c"}, "", "7.1"},
		{"native", {"-n"}, "", "5.0"},
		{"native 7.1", {"-n"}, "", "7.1"},
		{"format, text fields", {"-f", "FORMAT"}, text_format(16), "5.0"},
		{"format, native fields", {"-f", "FORMAT"}, native_format(), "5.0"},
		{"character, two-byte and zero terminators", {"-c", "-t", "\\t\\t", "-r", "\\0"}, "", "5.0"},
	};
	const Rows want = query_rows(server.port, "select * from src order by i");
	ASSERT_EQ(want.size(), 3u);
	for (const ModeCase &mc : cases) {
		SCOPED_TRACE(mc.name);
		ASSERT_TRUE(exec_sql(server.port, "delete from dst"));
		std::vector<std::string> opts = mc.out_opts;
		for (std::string &o : opts)
			if (o == "FORMAT")
				o = dir.write("fmt", mc.format);
		std::vector<std::string> out = {"src", "out", file("data")};
		out.insert(out.end(), opts.begin(), opts.end());
		Result r = bulkport(out, "", mc.tdsver);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find("3 rows copied.\n"), std::string::npos) << r.out;
		std::vector<std::string> in = {"dst", "in", file("data")};
		in.insert(in.end(), opts.begin(), opts.end());
		r = bulkport(in, "", mc.tdsver);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find("3 rows copied.\n"), std::string::npos) << r.out;
		EXPECT_EQ(query_rows(server.port, "select * from dst order by i"), want);
	}
}

TEST_F(Bulkport, CharacterFilesReadAsDocumented)
{
	// NULL is an empty field; a lone zero byte an empty string; dates and binaries as text
	Result r = bulkport({"src", "queryout", file("q"), "-c"}, "", "7.1");
	ASSERT_EQ(r.status, 1) << "queryout takes a query, not a table name: " << r.out << r.err;
	r = bulkport({"select i, vc, dt, bin, m from src where i <> 2 order by i", "queryout", file("q"), "-c", "-t", ","}, "", "7.1");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_file(file("q")), "1,trailing blank ,2021-03-04 05:06:07.890,00FF10,922337203685477.5807\n"
					"3,it's \"q\",1900-01-01 00:00:00.003,00,0.0000\n");
	r = bulkport({"src", "out", file("rows"), "-c", "-F", "2", "-L", "2"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(file("rows")), "2\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n");
}

// The file is read in blocks of a power of two no larger than 64 KiB: a value or terminator cut
// by a block's end at each offset reads as one that is not, and so do a value longer than two
// blocks, a row terminator that begins like itself ("\r\r\n" after a value ending in "\r") and
// a last line whose terminator is missing but for its first byte.
TEST_F(Bulkport, CharacterFilesReadTheSameAcrossBlockEnds)
{
	ASSERT_TRUE(exec_sql(server.port, "create table blk (a int, b text)"));
	const std::string tail = "3|~|" + std::string(150000, 'Z') + "\r\r\n" + "4|~|\r\r\n" + "5|~|end\r";
	for (int d = -14; d <= 2; ++d) {
		SCOPED_TRACE(d);
		// row 1's terminator starts at 65536 + d
		const size_t n = static_cast<size_t>(65536 + d - 4);
		const std::string data = "1|~|" + std::string(n, 'X') + "\r\r\n" + "2|~|y\r\r\r\n" + tail;
		ASSERT_TRUE(exec_sql(server.port, "delete from blk"));
		Result r = bulkport({"blk", "in", dir.write("blk", data), "-c", "-t", "|~|", "-r", "\\r\\r\\n"}, "", "7.1");
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find("5 rows copied.\n"), std::string::npos) << r.out;
		EXPECT_EQ(query_rows(server.port, "select a, coalesce(length(b), -1), coalesce(hex(substr(b, -2)), '') from blk order by a"),
			  (Rows {{"1", std::to_string(n), "5858"}, {"2", "2", "790D"}, {"3", "150000", "5A5A"}, {"4", "-1", ""},
				 {"5", "4", "640D"}}));
	}
}

TEST_F(Bulkport, BatchesAreReportedAsTheyAreCommitted)
{
	std::string data;
	for (int i = 1; i <= 5; ++i)
		data += std::to_string(i) + "\tv" + std::to_string(i) + "\n";
	ASSERT_TRUE(exec_sql(server.port, "create table two (a int, b varchar(10))"));
	Result r = bulkport({"two", "in", dir.write("five", data), "-c", "-b", "2"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "\nStarting copy...\n2 rows sent to SQL Server.\n4 rows sent to SQL Server.\n"
			 "5 rows sent to SQL Server.\n5 rows copied.\n");
	EXPECT_EQ(query_rows(server.port, "select count(*), sum(a) from two"), (Rows {{"5", "15"}}));
}

TEST_F(Bulkport, RejectedRowsGoToTheErrorFileUntilTheLimit)
{
	ASSERT_TRUE(exec_sql(server.port, "create table two (a int not null, b varchar(10))"));
	const std::string data = dir.write("bad", "1\tone\nnot a number\ttwo\n\tthree\n4\tfour\n");
	Result r = bulkport({"two", "in", data, "-c", "-e", file("errors")});
	EXPECT_NE(r.err.find("Row 2, column 1: value does not read as the column's type"), std::string::npos) << r.err;
	// row 3 is refused by the server (NULL into a column that takes none): its message comes back,
	// and the copy fails with the good rows in
	EXPECT_NE(r.out.find("Msg 515"), std::string::npos) << r.out;
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("Bulk copy failed: 1 rows refused by the server, 2 rows committed\n"), std::string::npos) << r.err;
	const std::string errors = read_file(file("errors"));
	EXPECT_NE(errors.find("#@ row 2: value does not read as the column's type\nnot a number\ttwo\n"), std::string::npos) << errors;
	EXPECT_NE(errors.find("#@ row 3: refused by the server\n\tthree\n"), std::string::npos) << errors;
	EXPECT_EQ(query_rows(server.port, "select a from two order by a"), (Rows {{"1"}, {"4"}}));

	r = bulkport({"two", "in", data, "-c", "-m", "1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("abandoned"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("bcp copy in failed\n"), std::string::npos) << r.err;
}

// Over TDS 7 the rows go as the server's bulk load, which takes or refuses a batch whole; the
// error file and the counts say so, and batches of one row keep every good row. A refused
// batch fails the copy.
TEST_F(Bulkport, BulkLoadOfTds7TakesOrRefusesEachBatchWhole)
{
	ASSERT_TRUE(exec_sql(server.port, "create table two (a int not null, b varchar(10))"));
	const std::string data = dir.write("bad", "1\tone\n\tthree\n4\tfour\n");
	struct Case {
		const char *tdsver;
		std::vector<std::string> opts;
		const char *counts;
		Rows table;
		const char *errors;
	} cases[] = {
		{"7.1", {}, "3 rows refused by the server, 0 rows committed\n", {},
		 "#@ row 1: refused by the server\n1\tone\n#@ row 2: refused by the server\n\tthree\n"
		 "#@ row 3: refused by the server\n4\tfour\n"},
		{"7.0", {}, "3 rows refused by the server, 0 rows committed\n", {},
		 "#@ row 1: refused by the server\n1\tone\n#@ row 2: refused by the server\n\tthree\n"
		 "#@ row 3: refused by the server\n4\tfour\n"},
		{"7.1", {"-b", "1"}, "1 rows refused by the server, 2 rows committed\n", {{"1"}, {"4"}},
		 "#@ row 2: refused by the server\n\tthree\n"},
		// checked hints go into the insert bulk statement
		{"7.1", {"-b", "1", "-h", "TABLOCK, ORDER (a ASC), ROWS_PER_BATCH = 1"},
		 "1 rows refused by the server, 2 rows committed\n", {{"1"}, {"4"}}, "#@ row 2: refused by the server\n\tthree\n"},
		// on TDS 5.0 each row is its own INSERT inside the batch's transaction
		{"5.0", {}, "1 rows refused by the server, 2 rows committed\n", {{"1"}, {"4"}},
		 "#@ row 2: refused by the server\n\tthree\n"},
	};
	for (const Case &c : cases) {
		std::string trace = c.tdsver;
		for (const std::string &o : c.opts)
			trace += " " + o;
		SCOPED_TRACE(trace);
		ASSERT_TRUE(exec_sql(server.port, "delete from two"));
		std::vector<std::string> args = {"two", "in", data, "-c", "-e", file("errors")};
		args.insert(args.end(), c.opts.begin(), c.opts.end());
		Result r = bulkport(args, "", c.tdsver);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE(r.err.find(std::string("Bulk copy failed: ") + c.counts), std::string::npos) << r.err;
		EXPECT_NE(r.out.find("Msg 515"), std::string::npos) << r.out;
		EXPECT_EQ(read_file(file("errors")), c.errors);
		EXPECT_EQ(query_rows(server.port, "select a from two order by a"), c.table);
	}
}

// A batch or row the server refuses fails the copy whatever -m allows: status 1, and the
// counts of the rows committed and refused, on the bulk-load path as on the INSERT one.
TEST_F(Bulkport, ACopyTheServerRefusesFails)
{
	ASSERT_TRUE(exec_sql(server.port, "create table keyed (a int primary key, b varchar(10))"));
	const std::string data = dir.write("keyed", "1\tone\n2\ttwo\n3\tthree\n4\tfour\n");
	struct Case {
		const char *tdsver;
		std::vector<std::string> opts;
		int committed, refused;
		Rows table;
	} cases[] = {
		{"7.1", {}, 0, 4, {{"2", "old"}}},
		{"7.0", {}, 0, 4, {{"2", "old"}}},
		{"7.1", {"-m", "100"}, 0, 4, {{"2", "old"}}},
		// the second batch goes in all the same
		{"7.1", {"-b", "2"}, 2, 2, {{"2", "old"}, {"3", "three"}, {"4", "four"}}},
		// one INSERT a row: the others of the batch go in
		{"5.0", {}, 3, 1, {{"1", "one"}, {"2", "old"}, {"3", "three"}, {"4", "four"}}},
		{"5.0", {"-m", "100"}, 3, 1, {{"1", "one"}, {"2", "old"}, {"3", "three"}, {"4", "four"}}},
	};
	for (const Case &c : cases) {
		std::string trace = c.tdsver;
		for (const std::string &o : c.opts)
			trace += " " + o;
		SCOPED_TRACE(trace);
		ASSERT_TRUE(exec_sql(server.port, "delete from keyed; insert into keyed values (2, 'old')"));
		std::vector<std::string> args = {"keyed", "in", data, "-c"};
		args.insert(args.end(), c.opts.begin(), c.opts.end());
		Result r = bulkport(args, "", c.tdsver);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE(r.out.find("Msg 2627"), std::string::npos) << r.out;
		EXPECT_NE(r.err.find("Bulk copy failed: " + std::to_string(c.refused) + " rows refused by the server, " +
				     std::to_string(c.committed) + " rows committed\n"),
			  std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find("bcp copy in failed\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find(" rows copied."), std::string::npos) << r.out;
		EXPECT_EQ(query_rows(server.port, "select a, b from keyed order by a"), c.table);
	}
}

// With standard output and standard error in one pipe, the lines come in the order they were
// written: the copy's progress, the server's message, then the library's and the failure.
TEST_F(Bulkport, OutputAndErrorsKeepTheirOrderInOneStream)
{
	ASSERT_TRUE(exec_sql(server.port, "create table keyed (a int primary key); insert into keyed values (2)"));
	const std::string data = dir.write("keyed", "1\n2\n3\n");
	for (const char *tdsver : {"7.1", "5.0"}) {
		SCOPED_TRACE(tdsver);
		Result r = procharness::run("/bin/sh",
					    {"-c", "exec \"$0\" \"$@\" 2>&1", procharness::bin("bulkport"), "keyed", "in", data, "-c", "-S",
					     server.address(), "-U", procharness::server_user, "-P", procharness::server_password},
					    "", {std::string("TDSVER=") + tdsver, "DSQUERY", "TDSDUMP", "BULKPORT"});
		EXPECT_EQ(r.status, 1) << r.out;
		size_t at = 0;
		for (const char *line : {"\nStarting copy...\n", "Msg 2627, Level ", "Msg 20018, Level ", "bcp copy in failed\n"}) {
			const size_t next = r.out.find(line, at);
			EXPECT_NE(next, std::string::npos) << line << " after offset " << at << " in\n" << r.out;
			if (next != std::string::npos)
				at = next;
		}
	}
}

// A value that cannot take its column's form fails its row on this side, before the row is
// sent: the batch around it goes in, on the bulk-load path as on the INSERT one.
TEST_F(Bulkport, BadValuesFailTheirRowNotTheBatch)
{
	ASSERT_TRUE(exec_sql(server.port, "create table typed (a int, b varchar(4), c datetime, d numeric(5,2), e nvarchar(5))"));
	const std::string data = dir.write("typed", "1\tabcd\t2020-01-02 03:04:05.670\t123.45\t\xce\xa9\xc3\xa9\n"
						    "x\tok\t\t\t\n"
						    "3\ttoo long\t\t\t\n"
						    "4\tok\tnot a date\t\t\n"
						    "5\tok\t\t1234.5\t\n"
						    "6\t\t\t-0.01\tv\n");
	// the text the server keeps, as hexadecimal
	const Rows bulk_rows = {{"1", "abcd", "2020-01-02 03:04:05.670", "123.45", "CEA9C3A9"}, {"6", "NULL", "NULL", "-0.01", "76"}};
	struct Case {
		const char *tdsver;
		const char *copied;
		std::vector<const char *> rejected;
		Rows table;
	} cases[] = {
		{"7.1", "2 rows copied.\n", {"#@ row 2: ", "#@ row 3: value longer than its column\n", "#@ row 4: ", "#@ row 5: "}, bulk_rows},
		{"7.0", "2 rows copied.\n", {"#@ row 2: ", "#@ row 3: value longer than its column\n", "#@ row 4: ", "#@ row 5: "}, bulk_rows},
		// an INSERT leaves a value too long for its column to the server
		{"5.0", "3 rows copied.\n", {"#@ row 2: ", "#@ row 4: ", "#@ row 5: "},
		 {{"1", "abcd", "2020-01-02 03:04:05.670", "123.45", "CEA9C3A9"}, {"3", "too long", "NULL", "NULL", ""},
		  {"6", "NULL", "NULL", "-0.01", "76"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.tdsver);
		ASSERT_TRUE(exec_sql(server.port, "delete from typed"));
		Result r = bulkport({"typed", "in", data, "-c", "-e", file("errors")}, "", c.tdsver);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find(c.copied), std::string::npos) << r.out;
		const std::string errors = read_file(file("errors"));
		for (const char *row : c.rejected)
			EXPECT_NE(errors.find(row), std::string::npos) << row << errors;
		EXPECT_EQ(query_rows(server.port, "select a, b || '', c || '', d || '', hex(e) from typed order by a"), c.table);
	}
}

// Rows the server refuses, counted when their request comes back, reach the error limit: the
// copy is given up and its open batch taken back, so the table holds the rows of the batches
// reported and no other (the bulk load drops its message, the INSERT path rolls the batch's
// transaction back).
TEST_F(Bulkport, AnAbandonedCopyLeavesNoRowOfItsBatch)
{
	ASSERT_TRUE(exec_sql(server.port, "create table keyed (a int not null, b varchar(10))"));
	std::string rows;
	for (int i = 1; i <= 400; ++i)
		rows += (i > 200 && i <= 212 ? std::string() : std::to_string(i)) + "\tv\n";
	const std::string data = dir.write("keyed", rows);
	struct Case {
		const char *tdsver;
		Rows batched;	// left by batches of 100
	} cases[] = {
		// the third batch commits its good rows, then the limit is seen
		{"5.0", {{"288", "300"}}},
		{"4.2", {{"288", "300"}}},
		// the server refuses the third batch whole
		{"7.1", {{"200", "200"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.tdsver);
		ASSERT_TRUE(exec_sql(server.port, "delete from keyed"));
		Result r = bulkport({"keyed", "in", data, "-c", "-m", "10"}, "", c.tdsver);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE(r.err.find("abandoned"), std::string::npos) << r.err;
		EXPECT_EQ(r.out.find(" rows sent to SQL Server."), std::string::npos) << r.out;
		EXPECT_EQ(query_rows(server.port, "select count(*) from keyed"), (Rows {{"0"}}));
		r = bulkport({"keyed", "in", data, "-c", "-m", "10", "-b", "100"}, "", c.tdsver);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_EQ(query_rows(server.port, "select count(*), max(a) from keyed"), c.batched);
		const size_t last = r.out.rfind(" rows sent to SQL Server.\n");
		ASSERT_NE(last, std::string::npos) << r.out;
		const size_t start = r.out.rfind('\n', last) + 1;
		EXPECT_EQ(r.out.substr(start, last - start), c.batched[0][0]) << r.out;
	}
}

// The connection cut mid-copy (the relay stops passing the client's bytes at a fixed count):
// the table holds exactly the rows of the batches reported committed, on every version.
TEST_F(Bulkport, ACutConnectionLeavesExactlyTheCommittedBatches)
{
	ASSERT_TRUE(exec_sql(server.port, "create table many (a int, b varchar(20))"));
	std::string rows;
	for (int i = 1; i <= 3000; ++i)
		rows += std::to_string(i) + "\tvalue " + std::to_string(i) + "\n";
	const std::string data = dir.write("many", rows);
	for (const char *version : {"4.2", "5.0", "7.0", "7.1"}) {
		SCOPED_TRACE(version);
		ASSERT_TRUE(exec_sql(server.port, "delete from many"));
		cutrelay::Relay relay(server.port, 30000);
		ASSERT_NE(relay.port, 0);
		Result r = bulkport({"many", "in", data, "-c", "-b", "500", "-S", "127.0.0.1:" + std::to_string(relay.port), "-U",
				     procharness::server_user, "-P", procharness::server_password},
				    "", version);
		EXPECT_NE(r.status, 0) << r.out << r.err;
		EXPECT_EQ(relay.cuts(), 1);
		long reported = 0;
		const std::string sent = " rows sent to SQL Server.\n";
		for (size_t at = r.out.find(sent); at != std::string::npos; at = r.out.find(sent, at + 1)) {
			size_t start = r.out.rfind('\n', at) + 1;
			reported = std::stol(r.out.substr(start, at - start));
		}
		EXPECT_GT(reported, 0) << r.out;
		EXPECT_LT(reported, 3000) << r.out;
		EXPECT_EQ(query_rows(server.port, "select count(*), count(distinct a), max(a) from many"),
			  (Rows {{std::to_string(reported), std::to_string(reported), std::to_string(reported)}}))
			<< r.out;
	}
}

// A connection of the test's own that keeps a read transaction open on the server's database
// until it goes: a writer there cannot commit meanwhile.
struct Reader {
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSLOGIN *login = tds_alloc_login();
	TDSSOCKET *tds = ctx ? tds_alloc_socket(ctx, 512) : nullptr;
	bool reading = false;

	Reader(int port, const std::string &sql)
	{
		if (!login || !tds)
			return;
		tds_set_server(login, "127.0.0.1");
		tds_set_port(login, port);
		tds_set_user(login, procharness::server_user);
		tds_set_passwd(login, procharness::server_password);
		tds_set_version(login, 7, 1);
		if (TDSCONNECTION *conn = tds_read_config_info(tds, login, ctx->locale)) {
			reading = tds_connect_and_login(tds, conn) == TDS_SUCCEED && tds_submit_query(tds, sql.c_str()) == TDS_SUCCEED &&
				  tds_process_simple_query(tds) == TDS_SUCCEED;
			tds_free_connection(conn);
		}
	}
	~Reader()
	{
		tds_free_socket(tds);
		tds_free_login(login);
		tds_free_context(ctx);
	}
};

// The load cannot be committed while another connection reads: the server must say so, and the
// copy may report no row that the table does not hold.
TEST_F(Bulkport, ALoadTheServerCannotCommitIsNotReportedCopied)
{
	ASSERT_TRUE(exec_sql(server.port, "create table held (a int)"));
	const std::string data = dir.write("held", "1\n2\n3\n");
	for (const char *version : {"7.1", "5.0"}) {
		SCOPED_TRACE(version);
		Result r;
		{
			Reader reader(server.port, "begin transaction; select count(*) from held");
			ASSERT_TRUE(reader.reading);
			r = bulkport({"held", "in", data, "-c"}, "", version);
		}
		const Rows held = query_rows(server.port, "select count(*) from held");
		EXPECT_EQ(held, (Rows {{"0"}})) << r.out << r.err;
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE(r.err.find("Bulk copy failed: 3 rows refused by the server, 0 rows committed\n"), std::string::npos)
			<< r.err;
		EXPECT_EQ(r.out.find(" rows sent to SQL Server."), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("3 rows copied."), std::string::npos) << r.out;
		// the reader gone, the same copy goes in
		r = bulkport({"held", "in", data, "-c"}, "", version);
		EXPECT_NE(r.out.find("3 rows copied.\n"), std::string::npos) << r.out << r.err;
		EXPECT_EQ(query_rows(server.port, "select count(*) from held"), (Rows {{"3"}}));
		ASSERT_TRUE(exec_sql(server.port, "delete from held"));
	}
}

TEST_F(Bulkport, PasswordFromStandardInput)
{
	Result r = bulkport({"src", "out", file("o"), "-c", "-S", server.address(), "-U", procharness::server_user, "-P", "-"},
			    std::string(procharness::server_password) + "\nrest\n");
	EXPECT_EQ(r.status, 0) << r.err;
	r = bulkport({"src", "out", file("o"), "-c", "-S", server.address(), "-U", procharness::server_user, "-P", "-"}, "wrong\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Can't connect to server \"" + server.address() + "\".\n"), std::string::npos) << r.err;
}

TEST_F(Bulkport, ConnectionOptionsFromAFileOrText)
{
	Result r = bulkport({"src", "out", file("o"), "-c", "-O", dir.write("opts", "print 'from the file'\n")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\tfrom the file\n"), std::string::npos) << r.out;
	r = bulkport({"src", "out", file("o"), "-c", "-O", "print 'as text'"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\tas text\n"), std::string::npos) << r.out;
	r = bulkport({"src", "out", file("o"), "-c", "-O", "raiserror('refused', 16, 1)"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("setoptions() failed sending options"), std::string::npos) << r.err;
}

struct BadCase {
	const char *name;
	std::vector<std::string> args;
	std::string text;	// expected in standard error (or output, for the copy's own lines)
	bool connect = true;	// add server and login options
};

TEST_F(Bulkport, BadCommandLinesAndFilesAreRefused)
{
	const std::string missing = dir.path + "/no/such/file";
	const std::string junk_fmt = dir.write("junk.fmt", "10.0\n2\n1 SYBCHAR 0 -1 \"|\" 1\n2 NOSUCHTYPE 0 -1 \"\\n\" 2\n");
	const BadCase cases[] = {
		{"too few arguments", {"src", "out", "f", "-c"}, "usage:  bulkport [[database_name.]owner.]table_name {in | out} datafile\n", false},
		{"lone -v", {"-v"}, "usage:  bulkport", false},
		{"bad direction", {"src", "sideways", "f", "-c"}, "Copy direction must be either 'in', 'out' or 'queryout'.\n"},
		{"no mode", {"src", "out", "f", "-U", "x"}, "Exactly one of options -c, -n, -f must be supplied.\n"},
		{"two modes", {"src", "out", "f", "-c", "-n"}, "Exactly one of options -c, -n, -f must be supplied.\n"},
		{"unknown option", {"src", "out", "f", "-c", "-q"}, "usage:  bulkport"},
		{"stray argument", {"src", "out", "f", "-c", "extra"}, "usage:  bulkport"},
		{"not a number", {"src", "out", "f", "-c", "-b", "many"}, "bulkport: -b needs a whole number, not \"many\"\n"},
		{"no server", {"src", "out", "f", "-c", "-U", "x"}, "-S must be supplied.\n", false},
		{"unreadable data file", {"dst", "in", missing, "-c"}, "bcp copy in failed\n"},
		{"input file", {"src", "out", "f", "-c", "-i", missing}, "bulkport: unable to open " + missing + ": "},
		{"refused hint", {"src", "out", "f", "-c", "-h", "DROP TABLE src"}, "db-lib: Unable to set hint \"DROP TABLE src\"\n"},
		{"hint with SQL in its parentheses", {"src", "in", "f", "-c", "-h", "ORDER (a; drop table src --)"},
		 "db-lib: Unable to set hint \"ORDER (a; drop table src --)\"\n"},
		{"table name that is SQL", {"src; drop table src", "out", "f", "-c"}, "bulkport: not a table name: src; drop table src\n"},
		{"empty table name", {"", "in", "f", "-c"}, "bulkport: the table name is empty or blank\n"},
		{"blank table name", {" \t ", "out", "f", "-c"}, "bulkport: the table name is empty or blank\n"},
		{"missing table", {"nosuch", "out", "f", "-n"}, "dbsqlexec failed\n"},
		{"bad format file", {"src", "out", "f", "-f", junk_fmt}, "line 4: unknown host data type"},
		{"missing format file", {"src", "out", "f", "-f", missing}, "Unable to open format file"},
	};
	for (const BadCase &bc : cases) {
		SCOPED_TRACE(bc.name);
		std::vector<std::string> args = bc.args;
		for (std::string &a : args)
			if (a == "f")
				a = file("f");
		Result r = bc.connect ? bulkport(args)
				      : procharness::run(procharness::bin("bulkport"), args, "", {"DSQUERY", "TDSVER=5.0"});
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE((r.err + r.out).find(bc.text), std::string::npos) << r.out << r.err;
	}
	EXPECT_EQ(query_rows(server.port, "select count(*) from src"), (Rows {{"3"}}));
	Result r = procharness::run(procharness::bin("bulkport"), {"src", "out", "f", "-c", "-v"}, "", {});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "bulkport version 1.0\n");
}

// Every -P given, not only the last, is wiped from the argument vector before the login goes
// out: the command line is read while bulkport waits on a server that never answers.
TEST(BulkportArgv, EveryPasswordLeavesTheCommandLine)
{
	const loopback::Listener listener = loopback::listen(1);
	ASSERT_GE(listener.fd, 0);
	const std::string server = "127.0.0.1:" + std::to_string(listener.port);
	const std::string path = procharness::bin("bulkport");

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv("TDSVER", "5.0", 1);
		unsetenv("DSQUERY");
		unsetenv("TDSDUMP");
		execl(path.c_str(), "bulkport", "src", "out", "/dev/null", "-c", "-S", server.c_str(), "-U", "u", "-P",
		      "firstsecret", "-P", "lastsecret", static_cast<char *>(nullptr));
		_exit(127);
	}
	int conn = loopback::accept(listener.fd, 10000);
	std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
	std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	if (conn >= 0)
		close(conn);
	ASSERT_GE(conn, 0) << "bulkport never connected";
	EXPECT_NE(cmdline.find("-U"), std::string::npos);
	EXPECT_EQ(cmdline.find("firstsecret"), std::string::npos);
	EXPECT_EQ(cmdline.find("lastsecret"), std::string::npos);
}

} // namespace
