// The DB-Library programs against a server that answers the login and then says nothing: the
// configured time-out bounds every wait after the login too, so each program ends by itself
// with the reason and a failing status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_server.h"
#include "proc_harness.h"
#include "silent_listener.h"

namespace {

struct Case {
	const char *name;
	const char *program;
	std::vector<std::string> args;	// the server is "silent", the section below
	const char *input;
};

TEST(ProgramsAfterLogin, SilentServerEndsEachProgram)
{
	procharness::TempDir dir;
	const std::string data = dir.write("t.dat", "1\n");
	const std::vector<std::string> login = {"-S", "silent", "-U", "tester", "-P", "s3cret"};
	auto with_login = [&](std::vector<std::string> args) {
		args.insert(args.end(), login.begin(), login.end());
		return args;
	};
	const std::string where = "silent/tester/s3cret/master/t";
	const Case cases[] = {
		{"qbatch", "qbatch", login, "select 1\ngo\n"},
		{"tabmover", "tabmover", {"-t", "-S", where, "-D", where}, ""},
		{"bulkport in", "bulkport", with_login({"t", "in", data, "-c"}), ""},
		{"bulkport out", "bulkport", with_login({"t", "out", dir.path + "/out.dat", "-c"}), ""},
		{"schemadump", "schemadump", with_login({"t"}), ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// held longer than the run may last: only the time-out can end the wait
		SilentListener silent(40, canned::tds7_login_reply());
		ASSERT_GT(silent.port, 0);
		const std::string conf = dir.write("velquin.conf", "[silent]\nhost = 127.0.0.1\nport = " +
									   std::to_string(silent.port) + "\ntimeout = 1\n");
		procharness::Result r = procharness::run(procharness::bin(c.program), c.args, c.input,
							 {"VELQUINCONF=" + conf, "TDSVER=7.0", "DSQUERY", "TDSDUMP"}, 10);
		EXPECT_FALSE(r.timed_out);
		EXPECT_GT(r.status, 0) << r.err;
		EXPECT_LT(r.status, 128) << "killed by a signal\n" << r.err;
		EXPECT_NE((r.err + r.out).find("Adaptive Server connection timed out"), std::string::npos)
			<< r.out << r.err;
		// the wait, one cancel and its wait, then nothing more
		EXPECT_LE(silent.cancels.load(), 1) << r.err;
	}
}

} // namespace
