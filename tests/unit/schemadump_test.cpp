// schemadump as a user runs it, against the test server: objects in, definitions out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "proc_harness.h"

namespace {

using procharness::Result;
using procharness::Server;

// A stored text longer than two catalog pieces of 255 characters, with a blank ending the first.
std::string long_procedure()
{
	std::string head = "create procedure p_long as /*";
	// The head is 29 characters long, so 225 x's bring the text to 254 and the blank lands at 255.
	// If it were trimmed where the first two pieces join, the dumped text would no longer equal
	// this one.
	std::string text = head + std::string(254 - head.size(), 'x') + " ";	// character 255 is a blank
	// Another 21 + 300 + 2 characters make 578 in all, which is pieces of 255, 255 and 68.
	text += "*/ select 1 as one /*" + std::string(300, 'y') + "*/";
	return text;
}

// The server and its objects are made once and shared by the tests of the suite. A test must
// therefore leave the catalog as it finds it, or the exact texts expected elsewhere stop matching.
class SchemadumpTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		server = new Server();
		ASSERT_GT(server->port, 0) << "test server did not start";
		// Each element is one exec_sql call, run in this order, and an index, view or trigger
		// comes after the table it names. The expected definitions below repeat these names, types
		// and texts, so both must be changed together.
		const char *const batches[] = {
			"create table orders(id integer primary key, customer varchar(30) not null,"
			" amount numeric(10,2), note char(8), unique(customer, amount))\n"
			"create index ix_orders_amount on orders(amount, id)\n"
			"create table plain(x int, y varchar(12))\n"
			"create table keyed(code varchar(10) primary key, qty smallint not null)\n"
			"create view v_orders as select id, customer from orders\n"
			"create trigger trg_orders after insert on orders begin update orders set note = 'new' where id = new.id; end",
			// names that are no plain identifiers, and types whose length is no byte count
			"create table \"my tab\"(\"order\" int not null, \"first name\" varchar(10), \"a]b\" nvarchar(50),"
			" nc nchar(4), t text, nt ntext, im image)\n"
			"create index \"ix one\" on \"my tab\"(\"order\", \"first name\")",
			"create procedure grp as select 1",
			"create procedure grp;2 as select 2",
		};
		// The first failing batch ends the setup, because ASSERT returns from the function; the
		// batches after it are not sent.
		for (const char *sql : batches) {
			std::string error;
			ASSERT_TRUE(procharness::exec_sql(server->port, sql, &error)) << sql << ": " << error;
		}
		// Sent apart from the array because its text is a std::string built at run time, while the
		// array holds literals.
		std::string error;
		ASSERT_TRUE(procharness::exec_sql(server->port, long_procedure(), &error)) << error;
	}

	static void TearDownTestSuite()
	{
		delete server;
		// The pointer is static and outlives the suite, so it must not keep the address of the
		// deleted server. A repeated run assigns a new one in SetUpTestSuite.
		server = nullptr;
	}

	// Runs the program once with the fixture's login and server. Callers give objects as "name" or
	// "owner.name", env entries as "NAME=value", and options as separate words such as "-D",
	// "tempdb".
	static Result dump(const std::vector<std::string> &objects, const std::vector<std::string> &env = {},
			   const std::vector<std::string> &options = {})
	{
		std::vector<std::string> args = {"-U", procharness::server_user, "-P", procharness::server_password, "-S",
						 server->address()};
		// Options go in before the objects, so the object names are the last words of the command
		// line.
		args.insert(args.end(), options.begin(), options.end());
		args.insert(args.end(), objects.begin(), objects.end());
		return procharness::run(procharness::bin("schemadump"), args, "", env);
	}

	static Server *server;
};

Server *SchemadumpTest::server = nullptr;

// Names are padded to the longest one plus a blank: customer has 8 characters, so id gets 7
// blanks. NULL is aligned to the right under NOT NULL. The unique constraint comes out as a unique
// index with a generated name, and an index that is not unique leaves two blanks after CREATE,
// where the word unique would stand.
const char *const orders_ddl =
	"CREATE TABLE dbo.orders\n"
	"\t( id       int             NOT NULL\n"
	"\t, customer varchar(30)     NOT NULL\n"
	"\t, amount   numeric(10,2)       NULL\n"
	"\t, note     char(8)             NULL\n"
	"\t)\n"
	"GO\n\n"
	"ALTER TABLE dbo.orders ADD CONSTRAINT PK_orders PRIMARY KEY clustered (id)\n"
	"GO\n\n"
	"CREATE unique nonclustered INDEX UQ_orders_1 on dbo.orders(customer, amount)\n"
	"GO\n\n"
	"CREATE  nonclustered INDEX ix_orders_amount on dbo.orders(amount, id)\n"
	"GO\n\n";

// A closing bracket inside a quoted name is doubled, so a]b becomes [a]]b]. Padding counts the
// brackets: [first name] takes 12 characters and sets the width. The n types show their length in
// characters, as declared: nvarchar(50), not 100. The types text, ntext and image have no length.
const char *const odd_ddl =
	"CREATE TABLE dbo.[my tab]\n"
	"\t( [order]      int             NOT NULL\n"
	"\t, [first name] varchar(10)         NULL\n"
	"\t, [a]]b]       nvarchar(50)        NULL\n"
	"\t, nc           nchar(4)            NULL\n"
	"\t, t            text                NULL\n"
	"\t, nt           ntext               NULL\n"
	"\t, im           image               NULL\n"
	"\t)\n"
	"GO\n\n"
	"CREATE  nonclustered INDEX [ix one] on dbo.[my tab]([order], [first name])\n"
	"GO\n\n";

// Each of the 14 cases runs under two locales, 28 runs in all, and standard output must match to
// the byte.
TEST_F(SchemadumpTest, PrintsDefinitions)
{
	struct Case {
		const char *name;
		std::vector<std::string> objects;
		std::vector<std::string> env;
		std::vector<std::string> options;
		std::string expected;
	};
	const std::string use_master = "USE master\nGO\n\n";
	// The table "my tab" has an index but no key, so one of the two messages of sp_help is
	// expected, ahead of the USE line.
	const std::string no_keys = "\t/* No defined keys for this object. */\n";
	// USE is expected once for each object asked for, but once for a whole procedure group, whose
	// members are split by GO. Views and triggers begin with CREATE VIEW and CREATE TRIGGER in
	// capitals although they were created in lower case, while procedures keep their text as
	// stored.
	const std::vector<Case> cases = {
		// sp_help's column list in the layout of a server below TDS 7, then of a TDS 7 server
		{"table, first layout", {"orders"}, {"TDSVER=5.0"}, {}, use_master + orders_ddl},
		{"table, second layout", {"dbo.orders"}, {"TDSVER=7.1"}, {}, use_master + orders_ddl},
		{"database from -D", {"orders"}, {"TDSVER=7.1"}, {"-D", "tempdb"}, std::string("USE tempdb\nGO\n\n") + orders_ddl},
		{"primary key on a text column", {"keyed"}, {}, {},
		 use_master +
			 "CREATE TABLE dbo.keyed\n\t( code varchar(10)     NOT NULL\n\t, qty  smallint        NOT NULL\n\t)\nGO\n\n"
			 "ALTER TABLE dbo.keyed ADD CONSTRAINT PK_keyed PRIMARY KEY clustered (code)\nGO\n\n"},
		{"view text", {"v_orders"}, {}, {}, use_master + "CREATE VIEW v_orders as select id, customer from orders\nGO\n"},
		{"trigger text", {"trg_orders"}, {}, {},
		 use_master + "CREATE TRIGGER trg_orders after insert on orders begin update orders set note = 'new' where id = "
			      "new.id; end\nGO\n"},
		{"procedure in three pieces", {"p_long"}, {}, {}, use_master + long_procedure() + "\nGO\n"},
		{"procedure group", {"grp"}, {}, {},
		 use_master + "create procedure grp as select 1\nGO\ncreate procedure grp;2 as select 2\nGO\n"},
		{"several objects in order", {"grp", "v_orders"}, {"TDSVER=4.2"}, {},
		 use_master + "create procedure grp as select 1\nGO\ncreate procedure grp;2 as select 2\nGO\n" + use_master +
			 "CREATE VIEW v_orders as select id, customer from orders\nGO\n"},
		{"quoted names, lengths in characters", {"my tab"}, {"TDSVER=5.0"}, {}, no_keys + use_master + odd_ddl},
		{"quoted names, lengths in characters, second layout", {"dbo.my tab"}, {"TDSVER=7.1"}, {}, no_keys + use_master + odd_ddl},
		// the text column of TDS 7 is wider than a single-byte locale's, the same text either way
		{"view text over TDS 7.0", {"v_orders"}, {"TDSVER=7.0"}, {},
		 use_master + "CREATE VIEW v_orders as select id, customer from orders\nGO\n"},
		{"procedure in three pieces over TDS 7.1", {"p_long"}, {"TDSVER=7.1"}, {}, use_master + long_procedure() + "\nGO\n"},
		{"procedure group over TDS 7.1", {"grp"}, {"TDSVER=7.1"}, {},
		 use_master + "create procedure grp as select 1\nGO\ncreate procedure grp;2 as select 2\nGO\n"},
	};
	// The expected text is the same for both locales, so neither the protocol version nor the
	// client's character set may change a definition.
	for (const char *locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
		for (const Case &c : cases) {
			// The case is const and used again for the next locale, so the locale is added to a
			// copy.
			std::vector<std::string> env = c.env;
			env.push_back(locale);
			Result r = dump(c.objects, env, c.options);
			EXPECT_EQ(r.status, 0) << c.name << " " << locale << "\n" << r.err;
			EXPECT_EQ(r.out, c.expected) << c.name << " " << locale;
		}
	}
}

// Server messages appear on standard output between comment marks, which keeps the dump usable as
// a script.
TEST_F(SchemadumpTest, ServerMessagesBecomeComments)
{
	// sp_help of a table without indexes or keys says so in two messages
	Result r = dump({"plain"});
	// This table has neither index nor key, so both messages come before the definition, and the
	// status is still 0.
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "\t/* Object does not have any indexes. */\n"
			 "\t/* No defined keys for this object. */\n"
			 "USE master\nGO\n\n"
			 "CREATE TABLE dbo.plain\n\t( x int                 NULL\n\t, y varchar(12)         NULL\n\t)\nGO\n\n");

	// a message cannot close its comment early: what follows would be taken as SQL
	r = dump({"x*/drop table orders"});
	// Status 2 means that the object was not found. The name has no dot, so it gets the owner dbo,
	// and a blank is put between the star and the slash so that the comment stays open.
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.out.find("\t/* The object 'dbo.x* /drop table orders' does not exist"), std::string::npos) << r.out;
	// The raw pair must not appear anywhere in the output, not just in the message checked above.
	EXPECT_EQ(r.out.find("*/drop"), std::string::npos) << r.out;
}

// The type the server names for a column is data: only a plain name goes into CREATE TABLE as it
// stands; any other text stays a name, in brackets, and the column is named on standard error.
TEST_F(SchemadumpTest, TypeTextStaysAType)
{
	std::string error;
	ASSERT_TRUE(procharness::exec_sql(server->port,
					  "create table typed(a \"int) ; DROP TABLE important_data; --\", b [my type], c \"a]b\","
					  " d int, e numeric(7,3), f varchar(5))",
					  &error))
		<< error;
	struct Column {
		const char *name;
		const char *type_text;	// as CREATE TABLE declares it
		bool warned;
	} columns[] = {
		{"a", "[int) ; drop table important_data; --]", true},
		{"b", "[my type]", true},
		{"c", "[a]]b]", true},
		{"d", "int", false},
		{"e", "numeric(7,3)", false},
		{"f", "varchar(5)", false},
	};
	for (const char *version : {"TDSVER=5.0", "TDSVER=7.1"}) {
		Result r = dump({"typed"}, {version});
		EXPECT_EQ(r.status, 0) << version << "\n" << r.err;
		for (const Column &c : columns) {
			char line[256];
			snprintf(line, sizeof(line), "\t%c %s %-15s     NULL\n", c.name[0] == 'a' ? '(' : ',', c.name, c.type_text);
			EXPECT_NE(r.out.find(line), std::string::npos) << version << " column " << c.name << "\n" << r.out;
			const std::string warning = std::string("schemadump: warning: column ") + c.name + " of dbo.typed:";
			EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << version << " column " << c.name << "\n"
										       << r.err;
		}
		EXPECT_EQ(r.out.find("; drop table important_data; --     NULL"), std::string::npos) << r.out;
	}
}

// A dump replayed through qshell or qprobe is SQL text through and through: stored text that
// reads like an in-band command runs nothing, starts no editor and reads no file; the object
// comes back with its text as it was.
TEST_F(SchemadumpTest, ReplayedDumpRunsNothingAndReadsNoFile)
{
	procharness::TempDir dir;
	const std::string secret = dir.write("secret.txt", "the secret content\n");
	const std::string editor = dir.write("editor.sh", "#!/bin/sh\ntouch " + dir.path + "/edited\n", true);
	const std::string text = "create procedure p_inband as /*\n"
				 "!!touch " + dir.path + "/ran\n"
				 ":r " + secret + "\n"
				 ":R " + secret + "\n"
				 "vi\n" +
				 editor + "\n"
				 "*/ select 1 as one";
	std::string error;
	ASSERT_TRUE(procharness::exec_sql(server->port, text, &error)) << error;
	Result first = dump({"p_inband"});
	ASSERT_EQ(first.status, 0) << first.err;
	ASSERT_EQ(first.out, "USE master\nGO\n\n" + text + "\nGO\n");
	const std::string dump_file = dir.write("dump.sql", first.out);

	const std::string port = std::to_string(server->port);
	struct Replay {
		const char *name;
		std::string program;
		std::vector<std::string> args;
		std::string input;
	} replays[] = {
		{"qshell -i", procharness::bin("qshell"),
		 {"-U", procharness::server_user, "-P", procharness::server_password, "-S", server->address(), "-E", editor,
		  "-i", dump_file},
		 ""},
		{"qshell, dump on standard input", procharness::bin("qshell"),
		 {"-U", procharness::server_user, "-P", procharness::server_password, "-S", server->address(), "-E", editor},
		 first.out},
		{"qprobe, dump on standard input", procharness::bin("qprobe"),
		 {"-H", "127.0.0.1", "-p", port, "-U", procharness::server_user, "-P", procharness::server_password, "-o", "q"},
		 first.out},
	};
	for (const Replay &r : replays) {
		unlink((dir.path + "/ran").c_str());
		unlink((dir.path + "/edited").c_str());
		ASSERT_TRUE(procharness::exec_sql(server->port, "drop procedure p_inband", &error)) << error;
		Result replayed = procharness::run(r.program, r.args, r.input, {"EDITOR=" + editor, "VISUAL=" + editor});
		EXPECT_EQ(replayed.status, 0) << r.name << "\n" << replayed.out << replayed.err;
		EXPECT_NE(access((dir.path + "/ran").c_str(), F_OK), 0) << r.name << ": a command ran";
		EXPECT_NE(access((dir.path + "/edited").c_str(), F_OK), 0) << r.name << ": an editor started";
		EXPECT_EQ(replayed.out.find("Operating system error"), std::string::npos) << r.name << "\n" << replayed.out;
		// the text came back whole: no line taken as a command, no file's content in its place
		Result again = dump({"p_inband"});
		EXPECT_EQ(again.status, 0) << r.name << "\n" << again.err;
		EXPECT_EQ(again.out, first.out) << r.name;
		EXPECT_EQ(again.out.find("the secret content"), std::string::npos) << r.name;
	}
}

// A name that cannot be resolved gives status 2, a line with server, database, owner and name, and
// no definition.
TEST_F(SchemadumpTest, ObjectsNotFound)
{
	struct Case {
		const char *name;
		std::vector<std::string> objects;
		std::string message;	// the not-found line on standard error
	};
	// No -D is given, so the database is master. Each case adds the owner, dbo where the name has
	// none: nosuch becomes dbo.nosuch.
	const std::string at = "schemadump: error: " + server->address() + ".master.";
	const std::vector<Case> cases = {
		{"unknown name", {"nosuch"}, at + "dbo.nosuch not found\n"},
		// only the first dot splits: owner a, name b.c
		{"owner and dotted name", {"a.b.c"}, at + "a.b.c not found\n"},
		{"another owner's name", {"other.keyed"}, at + "other.keyed not found\n"},
		// sent as a literal with the quote doubled: a syntax error would end with status 1
		{"name with a quote", {"it's"}, at + "dbo.it's not found\n"},
		{"processing stops at the first", {"nosuch", "keyed"}, at + "dbo.nosuch not found\n"},
	};
	for (const Case &c : cases) {
		Result r = dump(c.objects);
		EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
		// In the last case keyed exists and would print its CREATE TABLE if the run went on after
		// nosuch.
		EXPECT_EQ(r.out.find("CREATE"), std::string::npos) << c.name << "\n" << r.out;
	}
}

// These failures end with status 1, which keeps them apart from the 2 of an object not found. The
// program is run directly because dump() would add the login and server that some cases leave out.
TEST_F(SchemadumpTest, BadCommandLinesAndSetup)
{
	const std::string usage = "usage:  schemadump \n        [-U username] [-P password]\n";
	const std::string prog = procharness::bin("schemadump");
	struct Case {
		const char *name;
		std::vector<std::string> args;
		int status;
		std::string err;	// expected on standard error (a part of it)
	};
	// The two file cases pass no user or password, and the error from opening the file is expected
	// all the same.
	const std::vector<Case> cases = {
		{"no server", {"-U", "tester", "orders"}, 1, usage},
		{"unknown option", {"-S", server->address(), "-x", "orders"}, 1, usage},
		{"input file missing", {"-S", server->address(), "-i", "/nonexistent/in", "orders"}, 1,
		 "schemadump: unable to open /nonexistent/in: No such file or directory\n"},
		{"output file impossible", {"-S", server->address(), "-o", "/nonexistent/out", "orders"}, 1,
		 "schemadump: unable to open /nonexistent/out: No such file or directory\n"},
		{"wrong password", {"-U", "tester", "-P", "wrong", "-S", server->address(), "orders"}, 1, "schemadump: Msg "},
		{"no server listening", {"-U", "tester", "-P", "s3cret", "-S", "127.0.0.1:1", "orders"}, 1, "schemadump: Msg "},
		// definitions from another database than the one asked for would be fed back into the wrong one
		{"unknown database", {"-U", "tester", "-P", "s3cret", "-S", server->address(), "-D", "nosuchdb", "orders"}, 1,
		 "schemadump: "},
	};
	for (const Case &c : cases) {
		Result r = procharness::run(prog, c.args);
		EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
		// Just a part is compared, because the number and text after "Msg " are left open here.
		EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
		EXPECT_EQ(r.out.find("CREATE"), std::string::npos) << c.name << "\n" << r.out;
	}
}

// With -o the whole dump, including the USE line, goes to the file and standard output stays
// empty.
TEST_F(SchemadumpTest, OutputFile)
{
	procharness::TempDir dir;
	std::string file = dir.path + "/out.sql";
	Result r = dump({"grp"}, {}, {"-o", file});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(procharness::read_file(file),
		  "USE master\nGO\n\ncreate procedure grp as select 1\nGO\ncreate procedure grp;2 as select 2\nGO\n");
}

} // namespace
