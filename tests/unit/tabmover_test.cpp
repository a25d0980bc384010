// tabmover as a user runs it, between two test servers: every type copied row by row, the
// truncate, append and create choices, the structure check and bad command lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cut_relay.h"
#include "proc_harness.h"
#include "sql_rows.h"

namespace {

using procharness::exec_sql;
using procharness::Result;
using sqlrows::query_rows;
using sqlrows::Rows;

// Runs the tabmover program between a source and a destination server and checks its exit status,
// its output and the rows that arrive. The fixture fills table t at the source and leaves t empty
// at the destination; where() names a table on either server and tabmover() starts the program
// with a chosen protocol version. Results are read back with query_rows, apart from the program
// under test. The last test puts a relay before the destination to break the connection partway.
const char every_type_columns[] =
	"(i int, si smallint, ti tinyint, bi bigint, r real, f float, m money, sm smallmoney, n numeric(10,2), "
	"b bit, c char(5), vc varchar(30), tx text, dt datetime, sdt smalldatetime, bin varbinary(10))";

// extremes, NULLs, and blanks-only and quoted text
const char every_type_rows[] =
	"insert into t values (1, -32768, 255, -9223372036854775807, 1.5, 3.141592653589793, 922337203685477.5807, "
	"-214748.3648, 12345678.91, 1, 'ab', 'trailing blank ', 'text that is long', '2021-03-04 05:06:07.890', "
	"'2020-01-02 03:04:00', 0x00FF10);"
	"insert into t values (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
	"insert into t values (3, 0, 0, 0, -0.25, 1e100, 0, 0, -0.01, 0, '     ', 'it''s', '   ', "
	"'1900-01-01 00:00:00.003', '1900-01-01 00:00:00', 0x00);"
	"insert into t values (4, 7, 7, 7, 7, 7, 7, 7, 7, 1, 'x', 'y', 'z', '2000-02-29 23:59:59.997', '2000-02-29 23:59:00', 0x07);"
	"insert into t values (5, 8, 8, 8, 8, 8, 8, 8, 8, 0, 'x', 'y', 'z', '1999-12-31 12:00:00', '1999-12-31 12:00:00', 0x08);";

// GoogleTest builds a new fixture object for each test, so both servers start afresh and a test
// may create, empty or fill tables without clearing up for the next one.
class Tabmover : public ::testing::Test {
protected:
	procharness::Server source, dest;

	void SetUp() override
	{
		// A port of 0 means the server did not start. A failed ASSERT in SetUp also keeps the test
		// body from running, so no test goes on without its servers.
		ASSERT_NE(source.port, 0);
		ASSERT_NE(dest.port, 0);
		std::string err;
		ASSERT_TRUE(exec_sql(source.port, std::string("create table t ") + every_type_columns + ";" + every_type_rows, &err))
			<< err;
		ASSERT_TRUE(exec_sql(source.port, "create table empty (a int)"));
		ASSERT_TRUE(exec_sql(dest.port, std::string("create table t ") + every_type_columns, &err)) << err;
	}

	// Joins the five fields tabmover expects after -S and -D: server, login, password, database
	// and table, separated by slashes. The database is fixed as master, so a case needing another
	// one spells the string out itself.
	static std::string where(const procharness::Server &s, const std::string &table)
	{
		return s.address() + "/" + procharness::server_user + "/" + procharness::server_password + "/master/" + table;
	}

	// The protocol version travels in the environment, not on the command line, so a test can
	// repeat the same arguments under several versions. The input becomes the program's standard
	// input and matters only where tabmover asks questions.
	Result tabmover(std::vector<std::string> args, const std::string &input = "", const char *tdsver = "5.0")
	{
		return procharness::run(procharness::bin("tabmover"), args, input, {std::string("TDSVER=") + tdsver, "TDSDUMP"});
	}
};

TEST_F(Tabmover, CopiesEveryTypeAndNullRowByRowInBatches)
{
	for (const char *version : {"5.0", "7.1"}) {
		SCOPED_TRACE(version);
		ASSERT_TRUE(exec_sql(dest.port, "delete from t"));
		Result r = tabmover({"-t", "-b", "2", "-v", "-S", where(source, "t"), "-D", where(dest, "t")}, "", version);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		// Five rows in batches of two give two progress lines, with totals 2 and 4. The fifth row
		// fills no batch, so it shows only in the closing counts. Comparing the position with 0
		// requires the output to begin with this text.
		EXPECT_EQ(r.out.find("\nStarting copy...\n2 rows successfully copied (total 2)\n2 rows successfully copied (total 4)\n\n"
				     "rows read            : 5\nrows written         : 5\n"),
			  0u)
			<< r.out;
		EXPECT_EQ(r.err, "");
		Rows want = query_rows(source.port, "select * from t order by i");
		// Without this check two empty results would compare equal and the test would pass with
		// nothing copied.
		ASSERT_EQ(want.size(), 5u);
		EXPECT_EQ(query_rows(dest.port, "select * from t order by i"), want);
	}
}

TEST_F(Tabmover, EmptyValuesStayEmpty)
{
	ASSERT_TRUE(exec_sql(source.port, "create table e (i int, vc varchar(10), tx text, vb varbinary(10), c char(3));"
					  "insert into e values (1, '', '', x'', '');"
					  "insert into e values (2, NULL, NULL, NULL, NULL)"));
	ASSERT_TRUE(exec_sql(dest.port, "create table e (i int, vc varchar(10), tx text, vb varbinary(10), c char(3))"));
	// asked of SQLite itself, so that neither side's client can blur empty and NULL
	const std::string shape = "select i, typeof(vc), length(vc), typeof(tx), length(tx), typeof(vb), length(vb), "
				  "typeof(c), length(c) from e order by i";
	// The row of NULLs as the shape query returns it: its number, then type and length for each of
	// the four columns. SQLite gives the type as the text null, and the length of NULL is NULL
	// again.
	const std::vector<std::string> nulls = {"2", "null", "NULL", "null", "NULL", "null", "NULL", "null", "NULL"};
	// The first wanted row reads in pairs after the row number: type and length of vc, tx, vb and
	// c. The length of c is 3 under each version because a char(3) value arrives padded to its
	// full width, while tx stays at 0 throughout.
	struct Case {
		const char *version;
		Rows want;
	};
	// below TDS 7 a varchar or varbinary cannot be empty on the wire: the server sends one blank or zero byte
	const Case cases[] = {
		{"5.0", {{"1", "text", "1", "text", "0", "blob", "1", "text", "3"}, nulls}},
		{"7.0", {{"1", "text", "0", "text", "0", "blob", "0", "text", "3"}, nulls}},
		{"7.1", {{"1", "text", "0", "text", "0", "blob", "0", "text", "3"}, nulls}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		// The -t matters here: it clears the rows the previous version left, which would otherwise
		// add to the two expected.
		Result r = tabmover({"-t", "-S", where(source, "e"), "-D", where(dest, "e")}, "", c.version);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(query_rows(dest.port, shape), c.want);
	}
}

TEST_F(Tabmover, TruncateAppendAndCreate)
{
	// A row already in place tells the two modes apart: appending five rows to it gives 6, and the
	// truncating run after that ends with 5, not 11.
	ASSERT_TRUE(exec_sql(dest.port, "insert into t (i) values (99)"));
	Result r = tabmover({"-a", "-S", where(source, "t"), "-D", where(dest, "t")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(query_rows(dest.port, "select count(*) from t"), (Rows {{"6"}}));
	// Here the value is joined to its option letter in one argument, while the other runs pass it
	// separately; both forms have to work.
	r = tabmover({"-t", "-S" + where(source, "t"), "-D" + where(dest, "t")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(query_rows(dest.port, "select count(*), min(i) from t"), (Rows {{"5", "1"}}));

	ASSERT_TRUE(exec_sql(source.port, "create table two (a varchar(30) not null, b int)"));
	ASSERT_TRUE(exec_sql(source.port, "insert into two values ('first', 1); insert into two values ('second', NULL)"));
	// The owner is main because that is SQLite's own name for its primary database, so a table
	// created as main.made resolves on the test server.
	r = tabmover({"-c", "main", "-S", where(source, "two"), "-D", where(dest, "made")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	// every column of the test server takes NULL, so each is created so; SQLite keeps the
	// statement without its schema name and final blank
	EXPECT_EQ(query_rows(dest.port, "select sql from sqlite_master where name = 'made'"),
		  (Rows {{"CREATE TABLE made ( a varchar(30) NULL, b int NULL )"}}));
	EXPECT_EQ(query_rows(dest.port, "select * from made order by a"), (Rows {{"first", "1"}, {"second", "NULL"}}));

	// a column name from the source stays one name in the statement
	ASSERT_TRUE(exec_sql(source.port, "create table odd (\"a int NULL, evil\" int)"));
	ASSERT_TRUE(exec_sql(source.port, "insert into odd values (4)"));
	r = tabmover({"-c", "main", "-S", where(source, "odd"), "-D", where(dest, "made_odd")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(query_rows(dest.port, "select name from pragma_table_info('made_odd')"), (Rows {{"a int NULL, evil"}}));
	EXPECT_EQ(query_rows(dest.port, "select * from made_odd"), (Rows {{"4"}}));
	// and so does a name that is a word of the SQL
	ASSERT_TRUE(exec_sql(source.port, "create table words (\"order\" int, \"Select\" varchar(5))"));
	r = tabmover({"-c", "main", "-S", where(source, "words"), "-D", where(dest, "made_words")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(query_rows(dest.port, "select sql from sqlite_master where name = 'made_words'"),
		  (Rows {{"CREATE TABLE made_words ( [order] int NULL, [Select] varchar(5) NULL )"}}));

	// An empty source still creates the table, but no batch is ever sent, so there must be no
	// progress line and both counts must be 0.
	r = tabmover({"-c", "main", "-v", "-S", where(source, "empty"), "-D", where(dest, "made_empty")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out.find("successfully copied"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("rows read            : 0\nrows written         : 0\n"), std::string::npos) << r.out;
}

TEST_F(Tabmover, CreatesTheSourceTypesAndLengths)
{
	ASSERT_TRUE(exec_sql(source.port, "create table nat (a nvarchar(20), b nchar(4), u uniqueidentifier, v varchar(10), "
					  "c char(3), vb varbinary(6));"
					  "insert into nat values ('h\xc3\xa9llo', 'ab', '6F9619FF-8B86-D011-B42D-00C04FC964FF', 'x', "
					  "'y', x'0102')"));
	// Lengths are counted in characters: nvarchar(20) is created as varchar(20) under 5.0, not as
	// a doubled byte count. The identifier becomes char(36) there, for its 32 hexadecimal digits
	// and 4 hyphens.
	struct Case {
		const char *version;
		const char *locale;
		const char *sql;	// as SQLite keeps the statement
	};
	// below TDS 7 the server has no national types, and a unique identifier goes as its text
	const Case cases[] = {
		{"7.1", "LC_ALL=C.UTF-8",
		 "CREATE TABLE m ( a nvarchar(20) NULL, b nchar(4) NULL, u uniqueidentifier NULL, v varchar(10) NULL, "
		 "c char(3) NULL, vb varbinary(6) NULL )"},
		{"7.0", "LC_ALL=C",
		 "CREATE TABLE m ( a nvarchar(20) NULL, b nchar(4) NULL, u uniqueidentifier NULL, v varchar(10) NULL, "
		 "c char(3) NULL, vb varbinary(6) NULL )"},
		{"5.0", "LC_ALL=C.UTF-8",
		 "CREATE TABLE m ( a varchar(20) NULL, b char(4) NULL, u char(36) NULL, v varchar(10) NULL, c char(3) NULL, "
		 "vb varbinary(6) NULL )"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.version) + " " + c.locale);
		// With -c tabmover creates the table itself, so the one from the previous round has to go
		// first.
		ASSERT_TRUE(exec_sql(dest.port, "drop table if exists m"));
		Result r = procharness::run(procharness::bin("tabmover"),
					    {"-c", "main", "-S", where(source, "nat"), "-D", where(dest, "m")}, "",
					    {std::string("TDSVER=") + c.version, c.locale, "TDSDUMP"});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(query_rows(dest.port, "select sql from sqlite_master where name = 'm'"), (Rows {{c.sql}}));
		// The rows must match as well as the types, so the accented letter has to survive the run
		// under LC_ALL=C too, and the identifier has to read the same when stored as char(36).
		EXPECT_EQ(query_rows(dest.port, "select * from m"), query_rows(source.port, "select * from nat"));
	}
}

struct StructureCase {
	const char *name;
	const char *source_cols;
	const char *dest_cols;
	// Looked for as a part of standard output, so a case may give just the first line of a longer
	// message.
	const char *out;	// "" when the copy goes ahead
};

TEST_F(Tabmover, StructuresMustAgree)
{
	const StructureCase cases[] = {
		{"decimals of other sizes", "(a numeric(10,2))", "(a numeric(12,4))", ""},
		{"int and smallint", "(a int)", "(a smallint)",
		 "COLUMN TYPE MISMATCH: column 1\nsource: type 56, length 4\ndest  : type 52, length 2\n"},
		{"column counts", "(a int, b int)", "(a int)", "number of columns do not match. source : 2 , dest: 1\n"},
		{"char lengths", "(a int, b char(4))", "(a int, b char(5))", "COLUMN TYPE MISMATCH: column 2\n"},
	};
	int n = 0;
	for (const StructureCase &sc : cases) {
		SCOPED_TRACE(sc.name);
		// The counter gives each case tables of its own, s1 to s4, so differing column lists never
		// collide on one server.
		std::string table = "s" + std::to_string(++n);
		ASSERT_TRUE(exec_sql(source.port, "create table " + table + " " + sc.source_cols));
		// Only column a is named, because some cases have no b and the others can leave it NULL.
		ASSERT_TRUE(exec_sql(source.port, "insert into " + table + " (a) values (12.5)"));
		ASSERT_TRUE(exec_sql(dest.port, "create table " + table + " " + sc.dest_cols));
		Result r = tabmover({"-a", "-S", where(source, table), "-D", where(dest, table)});
		if (!*sc.out) {
			EXPECT_EQ(r.status, 0) << r.out << r.err;
			// 12.5 leaves a numeric(10,2) and comes back as 12.5000, with the four decimals of the
			// destination's numeric(12,4): differing precision and scale are converted, not
			// refused.
			EXPECT_EQ(query_rows(dest.port, "select a from " + table), (Rows {{"12.5000"}}));
			continue;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find(sc.out), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("tabmover: table structures do not match. terminating\n"), std::string::npos) << r.out;
	}
	Result r = tabmover({"-a", "-S", where(source, "nosuch"), "-D", where(dest, "t")});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("table nosuch not found on SOURCE\n"), std::string::npos) << r.out;
}

TEST_F(Tabmover, AsksForWhatTheCommandLineLeftOut)
{
	// The answers must stand in the order of the prompts, one to a line: server, login, password,
	// database, table. The prompts follow one another on one line in the expected output because
	// piped answers are not echoed.
	std::string answers = source.address() + "\n" + procharness::server_user + "\n" + procharness::server_password +
			      "\nmaster\nt\n";
	Result r = tabmover({"-t", "-D", where(dest, "t")}, answers);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out.find("\nNo [-S]ource information supplied.\n\nEnter Server   : Enter Login    : Enter Password : "
			     "Enter Database : Enter Table    : "),
		  0u)
		<< r.out;
	EXPECT_EQ(query_rows(dest.port, "select count(*) from t"), (Rows {{"5"}}));
	// answers that end early are no settings
	r = tabmover({"-t", "-D", where(dest, "t")}, source.address() + "\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("usage: tabmover"), std::string::npos) << r.err;
}

struct BadCase {
	const char *name;
	std::vector<std::string> args;
	std::string err;
	// The default lets the cases that ask no questions leave this field out of their row.
	std::string input = "";	// answers to the questions
};

TEST_F(Tabmover, BadCommandLinesAreRefused)
{
	const std::string s = where(source, "t"), d = where(dest, "t");
	// The two slashes in a row leave the password empty, so only four of the five fields are
	// filled and the run is refused before any login.
	const std::string no_password = source.address() + "/" + procharness::server_user + "//master/t";
	const std::string wrong_password = source.address() + "/" + procharness::server_user + "/wrong/master/t";
	// In the case without an owner, -b stands where the owner name belongs and must not be taken
	// for one. Text appended to s lands in its last field, so the suffix with the semicolon
	// becomes part of the table name.
	const BadCase cases[] = {
		{"two of -t -a -c", {"-t", "-a", "-S", s, "-D", d}, "one (and only one) of -t, -a or -c must be specified\n"},
		{"none of them", {"-S", s, "-D", d}, "one (and only one) of -t, -a or -c must be specified\n"},
		{"-c without owner", {"-c", "-b", "5", "-S", s, "-D", d}, "If -c is specified an owner for the table must be provided.\n"},
		{"four fields", {"-t", "-S", no_password, "-D", d}, "usage: tabmover [-t | -a | -c owner]"},
		{"unknown option", {"-t", "-x", "-S", s, "-D", d}, "usage: tabmover"},
		{"stray argument", {"-t", "extra", "-S", s, "-D", d}, "       -d : produce TDS DUMP log (serious debug only!)\n"},
		{"wrong password", {"-t", "-S", wrong_password, "-D", d}, "Can't connect to source server.\n"},
		{"table name that is SQL", {"-t", "-S", s + ";drop table t", "-D", d}, "tabmover: not a table name: t;drop table t\n"},
		{"empty owner", {"-c", "", "-S", s, "-D", d}, "tabmover: the owner name is empty or blank\n"},
		{"blank owner", {"-c", "  ", "-S", s, "-D", d}, "tabmover: the owner name is empty or blank\n"},
		{"blank table name", {"-t", "-S", where(source, " "), "-D", d}, "tabmover: the table name is empty or blank\n"},
		{"empty table name answered", {"-t", "-D", d}, "tabmover: the table name is empty or blank\n",
		 source.address() + "\n" + procharness::server_user + "\n" + procharness::server_password + "\nmaster\n\n"},
		{"unknown database", {"-t", "-S", s, "-D", dest.address() + "/tester/s3cret/nosuchdb/t"}, "Can't change database to nosuchdb .\n"},
	};
	for (const BadCase &bc : cases) {
		SCOPED_TRACE(bc.name);
		Result r = tabmover(bc.args, bc.input);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE(r.err.find(bc.err), std::string::npos) << r.err;
	}
	// The destination table starts empty and no case is meant to copy, so a count of 0 at the end
	// covers all the refused runs at once.
	EXPECT_EQ(query_rows(dest.port, "select count(*) from t"), (Rows {{"0"}}));
}

// The destination's connection cut mid-copy (a relay stops passing tabmover's bytes at a fixed
// count): the destination holds exactly the rows of the batches reported committed.
TEST_F(Tabmover, ACutDestinationHoldsExactlyTheCommittedBatches)
{
	// Column a numbers the rows from 1 to 3000 without gaps; the closing comparison depends on
	// that.
	std::string fill = "create table many (a int, b varchar(20));";
	for (int i = 1; i <= 3000; ++i)
		fill += "insert into many values (" + std::to_string(i) + ", 'value " + std::to_string(i) + "');";
	ASSERT_TRUE(exec_sql(source.port, fill));
	ASSERT_TRUE(exec_sql(dest.port, "create table many (a int, b varchar(20))"));
	for (const char *version : {"4.2", "5.0", "7.0", "7.1"}) {
		SCOPED_TRACE(version);
		// The runs append, so rows kept from the previous version would spoil the counts.
		ASSERT_TRUE(exec_sql(dest.port, "delete from many"));
		// The byte limit has to fall after the first batch is committed and before the last one is
		// sent, under all four versions. A change to the row width, the row count or the batch
		// size may call for another limit.
		cutrelay::Relay relay(dest.port, 30000);
		ASSERT_NE(relay.port, 0);
		// Built by hand because where() would name the server's own port and so bypass the relay.
		// The source is still reached directly, and only the destination's side is cut.
		const std::string to = "127.0.0.1:" + std::to_string(relay.port) + "/" + procharness::server_user + "/" +
				       procharness::server_password + "/master/many";
		Result r = tabmover({"-a", "-b", "500", "-v", "-S", where(source, "many"), "-D", to}, "", version);
		EXPECT_NE(r.status, 0) << r.out << r.err;
		// Shows that the failure came from the relay's cut and not from, say, a refused login.
		EXPECT_EQ(relay.cuts(), 1);
		// Each progress line carries a running total, so the loop keeps overwriting the value
		// until the last one stands. It stays 0 if no batch was reported, and stol stops reading
		// at the closing parenthesis.
		long reported = 0;
		const std::string total = "(total ";
		for (size_t at = r.out.find(total); at != std::string::npos; at = r.out.find(total, at + 1))
			reported = std::stol(r.out.substr(at + total.size()));
		EXPECT_GT(reported, 0) << r.out;
		EXPECT_LT(reported, 3000) << r.out;
		// Three equal numbers pin down the exact rows. If 1000 were reported, then 1000 rows with
		// 1000 distinct positive values and a maximum of 1000 can only be rows 1 to 1000: none
		// lost, none doubled and none from a batch that was not reported.
		EXPECT_EQ(query_rows(dest.port, "select count(*), count(distinct a), max(a) from many"),
			  (Rows {{std::to_string(reported), std::to_string(reported), std::to_string(reported)}}))
			<< r.out;
	}
}

} // namespace
