/*
 * Tests the trace log by writing through the tdsdump functions and comparing the resulting file.
 * The fixture gives each test a temporary directory and restores the global flags afterwards. A
 * test sets tds_debug_flags, opens the trace, logs and closes it before reading the file back.
 * Covered are prefixes, level filtering, hex dumps, column values, append mode, the ways an open
 * can fail, and several threads logging at once.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kLevelBits = 0x0fff;

// Reads in binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string.
std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// The trace state is global to the process, so what a test changes must be undone here or it would
// leak into the next one.
class TraceLog : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/tracelogXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/trace.log";
		saved_flags = tds_debug_flags;
	}
	void TearDown() override
	{
		// Closes a trace that a failed assertion may have left open, before its directory is
		// removed.
		tdsdump_close();
		tds_debug_flags = saved_flags;
		tds_g_append_mode = 0;
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// Opens the trace with only the given prefix bits and level 2, so the level-5 banner stays out.
	void open_quiet(int prefix_bits)
	{
		// Bit n of the flags lets level n through, so 1 << 2 admits level 2 and nothing else.
		tds_debug_flags = prefix_bits | (1 << 2);
		ASSERT_EQ(tdsdump_open(path.c_str()), 1);
	}

	std::string dir, path;
	int saved_flags = 0;
};

TEST_F(TraceLog, PrefixForEachFlagCombination)
{
	const std::string T = R"(\d{2}:\d{2}:\d{2}\.\d{6})";
	const std::string P = std::to_string(getpid());
	struct Case {
		int flags;
		const char *file;
		unsigned line;
		std::string pattern;
	} cases[] = {
		{0, "src/x.cpp", 205, "hello 7\n"},
		{TDS_DBGFLAG_PID, "src/x.cpp", 205, P + ":hello 7\n"},
		{TDS_DBGFLAG_TIME, "src/x.cpp", 205, T + ":hello 7\n"},
		{TDS_DBGFLAG_SOURCE, "src/x.cpp", 205, "x\\.cpp:205:hello 7\n"},
		{TDS_DBGFLAG_TIME | TDS_DBGFLAG_PID, "src/x.cpp", 205, T + " " + P + ":hello 7\n"},
		{TDS_DBGFLAG_TIME | TDS_DBGFLAG_SOURCE, "src/x.cpp", 205, T + " \\(x\\.cpp:205\\):hello 7\n"},
		{TDS_DBGFLAG_PID | TDS_DBGFLAG_SOURCE, "src/x.cpp", 205, P + " \\(x\\.cpp:205\\):hello 7\n"},
		{TDS_DBGFLAG_TIME | TDS_DBGFLAG_PID | TDS_DBGFLAG_SOURCE, "src/x.cpp", 205,
		 T + " " + P + " \\(x\\.cpp:205\\):hello 7\n"},
		// directory parts of both kinds are dropped
		{TDS_DBGFLAG_SOURCE, "a/b\\c\\d.cpp", 9, "d\\.cpp:9:hello 7\n"},
		// without a file or a line the source part is left out, and with it the colon
		{TDS_DBGFLAG_SOURCE, nullptr, 205, "hello 7\n"},
		{TDS_DBGFLAG_SOURCE, "x.cpp", 0, "hello 7\n"},
		{TDS_DBGFLAG_PID | TDS_DBGFLAG_SOURCE, "x.cpp", 0, P + ":hello 7\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pattern);
		open_quiet(c.flags);
		// The second argument packs the line number above four bits of level: 205 and level 2 give
		// 3282. The level must be one that open_quiet admits.
		tdsdump_log(c.file, (c.line << 4) | 2, "hello %d\n", 7);
		tdsdump_close();
		const std::string got = slurp(path);
		// regex_match needs the whole file to fit the pattern, so a stray prefix or a second line
		// fails too.
		EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << "got: [" << got << "]";
	}
}

TEST_F(TraceLog, BannerAndLevelFilter)
{
	// Clearing bit 10 turns 0x4fff into 0x4bff, the value the banner must show. Level 10 is
	// thereby shut out while its neighbour 11 still passes.
	tds_debug_flags = 0x4fff & ~(1 << 10);
	ASSERT_EQ(tdsdump_open(path.c_str()), 1);
	EXPECT_EQ(tdsdump_isopen(), 1);
	EXPECT_NE(tds_write_dump, 0);
	tdsdump_log("x.cpp", (10u << 4) | 10, "level ten\n");
	tdsdump_log("x.cpp", (11u << 4) | 11, "level eleven\n");
	tdsdump_close();
	EXPECT_EQ(tdsdump_isopen(), 0);
	EXPECT_EQ(tds_write_dump, 0);

	const std::regex want("log\\.cpp:\\d+:Starting log file for Velquin " TDS_VERSION_NO
			      "\n\ton \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} with debug flags 0x4bff\\.\n"
			      "x\\.cpp:11:level eleven\n");
	const std::string got = slurp(path);
	EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(TraceLog, OffSuspendsWithoutClosing)
{
	open_quiet(0);
	tdsdump_log("x.cpp", 2, "one\n");
	// Logging while the trace is off drops the line instead of holding it back: it must not appear
	// after tdsdump_on either. The file stays open throughout.
	tdsdump_off();
	EXPECT_EQ(tdsdump_isopen(), 1);
	tdsdump_log("x.cpp", 2, "secret\n");
	tdsdump_on();
	tdsdump_log("x.cpp", 2, "two\n");
	tdsdump_close();
	EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(TraceLog, HexDumpLayout)
{
	std::vector<unsigned char> letters;
	// A to T is 20 bytes: one full row of 16 and a row of 4 at offset 0010.
	for (unsigned char c = 'A'; c <= 'T'; ++c)
		letters.push_back(c);
	const std::vector<unsigned char> odd = {0x00, 0x41, 0x7f, 0xff, 0x20};
	struct Case {
		const char *name;
		std::vector<unsigned char> bytes;
		std::string expected;
	} cases[] = {
		{"empty", {}, "title\n\n"},
		{"full row", std::vector<unsigned char>(letters.begin(), letters.begin() + 16),
		 "title\n"
		 "0000 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50 |ABCDEFGH IJKLMNOP|\n"
		 "\n"},
		{"short last row", letters,
		 "title\n"
		 "0000 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50 |ABCDEFGH IJKLMNOP|\n"
		 "0010 51 52 53 54            -                        |QRST|\n"
		 "\n"},
		{"nine bytes", std::vector<unsigned char>(letters.begin(), letters.begin() + 9),
		 "title\n"
		 "0000 41 42 43 44 45 46 47 48-49                      |ABCDEFGH I|\n"
		 "\n"},
		{"unprintable", odd,
		 "title\n"
		 "0000 00 41 7f ff 20         -                        |.A.. |\n"
		 "\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		open_quiet(0);
		tdsdump_dump_buf("x.cpp", 2, "title", c.bytes.data(), c.bytes.size());
		tdsdump_close();
		EXPECT_EQ(slurp(path), c.expected);
	}
}

TEST_F(TraceLog, HexDumpTitleCarriesPrefixAndOffsetWraps)
{
	open_quiet(TDS_DBGFLAG_SOURCE);
	// 65539 bytes make 4096 full rows and a last row of three.
	std::vector<unsigned char> big(0x10000 + 3, 'z');
	tdsdump_dump_buf("net.cpp", (42u << 4) | 2, "sending", big.data(), big.size());
	tdsdump_close();
	const std::string got = slurp(path);
	// Searching backwards from position 0 can match only at the start of the file, so this tests
	// the prefix.
	EXPECT_EQ(got.rfind("net.cpp:42:sending\n0000 7a", 0), 0u);
	// the row at 0x10000 is numbered modulo 65536
	const std::string tail = "\nfff0 7a 7a 7a 7a 7a 7a 7a 7a-7a 7a 7a 7a 7a 7a 7a 7a |zzzzzzzz zzzzzzzz|\n"
				 "0000 7a 7a 7a               -                        |zzz|\n\n";
	ASSERT_GT(got.size(), tail.size());
	EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST_F(TraceLog, OpenNullOrEmptyCloses)
{
	// The cast gives both names one type, which the braced list needs. Opening with either closes
	// the current trace and still reports success.
	for (const char *name : {(const char *) nullptr, ""}) {
		open_quiet(0);
		tdsdump_log("x.cpp", 2, "before\n");
		EXPECT_EQ(tdsdump_open(name), 1);
		EXPECT_EQ(tdsdump_isopen(), 0);
		tdsdump_log("x.cpp", 2, "after\n");	// nowhere to go
		tdsdump_close();
		EXPECT_EQ(slurp(path), "before\n");
	}
}

TEST_F(TraceLog, AppendModeKeepsAndReopens)
{
	tds_g_append_mode = 1;
	// Level 5 is among these bits, so the banner is written and can be counted: three opens must
	// leave two banners.
	tds_debug_flags = 0x0fff;
	ASSERT_EQ(tdsdump_open(path.c_str()), 1);
	ASSERT_EQ(tdsdump_open(path.c_str()), 1);	// same name: nothing happens, no second banner
	tdsdump_log("x.cpp", 2, "first\n");
	tdsdump_close();
	ASSERT_EQ(tdsdump_open(path.c_str()), 1);	// appends after what is there
	tdsdump_log("x.cpp", 2, "second\n");
	tdsdump_close();

	const std::string got = slurp(path);
	const std::regex want("(Starting log file for Velquin [^\n]*\n\ton [^\n]*\n)first\n"
			      "(Starting log file for Velquin [^\n]*\n\ton [^\n]*\n)second\n");
	EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(TraceLog, AppendModeRetriesAFailedOpen)
{
	// In append mode a failed open still returns 1, and the log calls try again. The first line is
	// lost because the directory is still missing; the second opens the file and is written.
	tds_g_append_mode = 1;
	tds_debug_flags = 1 << 2;
	const std::string later = dir + "/later/trace.log";
	EXPECT_EQ(tdsdump_open(later.c_str()), 1);	// the directory does not exist yet
	EXPECT_EQ(tdsdump_isopen(), 0);
	tdsdump_log("x.cpp", 2, "lost\n");
	ASSERT_EQ(mkdir((dir + "/later").c_str(), 0700), 0);
	tdsdump_log("x.cpp", 2, "found\n");
	EXPECT_EQ(tdsdump_isopen(), 1);
	tdsdump_close();
	EXPECT_EQ(slurp(later), "found\n");
}

TEST_F(TraceLog, UnwritableFileFailsOutsideAppendMode)
{
	// The same missing directory without append mode: the open reports 0, and tds_write_dump stays
	// 0.
	const std::string bad = dir + "/missing/trace.log";
	EXPECT_EQ(tdsdump_open(bad.c_str()), 0);
	EXPECT_EQ(tdsdump_isopen(), 0);
	EXPECT_EQ(tds_write_dump, 0);
}

TEST_F(TraceLog, StandardStreamsSurviveClose)
{
	for (const char *name : {"stdout", "stderr"}) {
		SCOPED_TRACE(name);
		tds_debug_flags = 1 << 2;
		ASSERT_EQ(tdsdump_open(name), 1);
		EXPECT_EQ(tdsdump_isopen(), 1);
		tdsdump_close();
		// fcntl gives -1 for a closed descriptor. Both streams are checked whichever was traced,
		// since closing the trace must not close a stream the process still uses.
		EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
		EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
		EXPECT_NE(fputs("", strcmp(name, "stdout") == 0 ? stdout : stderr), EOF);
	}
}

TEST_F(TraceLog, TruncatesAndIsPrivate)
{
	{
		std::ofstream(path) << "old contents\n";
	}
	chmod(path.c_str(), 0644);
	// Outside append mode an existing file is emptied on opening, so the old text must be gone.
	open_quiet(0);
	tdsdump_log("x.cpp", 2, "new\n");
	tdsdump_close();
	EXPECT_EQ(slurp(path), "new\n");

	const std::string fresh = dir + "/fresh.log";
	tds_debug_flags = 1 << 2;
	ASSERT_EQ(tdsdump_open(fresh.c_str()), 1);
	tdsdump_close();
	struct stat st;
	ASSERT_EQ(stat(fresh.c_str(), &st), 0);
	// A new trace file is readable and writable by its owner alone.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceLog, TmpNamesDoNotFollowLinks)
{
	// A predictable name in /tmp planted as a link to a file of ours must not be written through.
	const std::string victim = dir + "/victim";
	{
		std::ofstream(victim) << "keep\n";
	}
	// The process id keeps parallel runs apart.
	const std::string link = "/tmp/velquin.log.trace-test." + std::to_string(getpid());
	unlink(link.c_str());
	ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
	// Append mode is tried as well because there the log call repeats the open, which must refuse
	// the link too.
	for (int append : {0, 1}) {
		SCOPED_TRACE(append);
		tds_g_append_mode = append;
		tds_debug_flags = 1 << 2;
		tdsdump_open(link.c_str());
		tdsdump_log("x.cpp", 2, "leak\n");
		EXPECT_EQ(tdsdump_isopen(), 0);
		tdsdump_close();
	}
	// unlink removes the link and not the file it points to, which is then read to show that it is
	// unchanged.
	unlink(link.c_str());
	EXPECT_EQ(slurp(victim), "keep\n");
}

TEST_F(TraceLog, ColumnValues)
{
	// Expected texts take type names from tds_prtype, so they follow the library's own wording.
	auto name = [](int type) { return std::string(tds_prtype(type)); };
	const int16_t i2 = -5;
	const int32_t i4 = 70000;
	const float r4 = 1.5f;
	const double f8 = -2.25;
	unsigned char u1 = 200;
	char text[] = "abcdef";
	// For the nullable types cur_size picks the concrete type: SYBINTN with 2 is shown as SYBINT2,
	// while 8 has no match here and cannot be logged. A size of 0 is an empty string and -1 is
	// NULL.
	struct Case {
		int type;
		int cur_size;
		const void *data;
		std::string expected;
	} cases[] = {
		{SYBINTN, 1, &u1, "type " + name(SYBINT1) + " has value 200\n"},
		{SYBINTN, 2, &i2, "type " + name(SYBINT2) + " has value -5\n"},
		{SYBINTN, 4, &i4, "type " + name(SYBINT4) + " has value 70000\n"},
		{SYBINTN, 8, &i4, "cannot log data for type " + name(SYBINTN) + "\n"},
		{SYBINT4, 4, &i4, "type " + name(SYBINT4) + " has value 70000\n"},
		{SYBFLTN, 4, &r4, "type " + name(SYBREAL) + " has value 1.500000\n"},
		{SYBFLTN, 8, &f8, "type " + name(SYBFLT8) + " has value -2.250000\n"},
		{SYBFLT8, 8, &f8, "type " + name(SYBFLT8) + " has value -2.250000\n"},
		// only the current size is shown, without a terminator in the data
		{SYBVARCHAR, 3, text, "type " + name(SYBVARCHAR) + " has value \"abc\"\n"},
		{SYBCHAR, 0, text, "type " + name(SYBCHAR) + " has value \"\"\n"},
		{SYBCHAR, -1, text, "type " + name(SYBCHAR) + " has value NULL\n"},
		{SYBDATETIME, 8, text, "cannot log data for type " + name(SYBDATETIME) + "\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		TDSCOLUMN col;
		memset(&col, 0, sizeof(col));
		col.column_type = (TDS_SMALLINT) c.type;
		col.column_cur_size = c.cur_size;
		col.column_data = (unsigned char *) const_cast<void *>(c.data);
		// Columns are logged at level 7. With that bit alone the banner and the prefixes stay out,
		// and the file holds one line.
		tds_debug_flags = 1 << 7;
		ASSERT_EQ(tdsdump_open(path.c_str()), 1);
		tdsdump_col(&col);
		tdsdump_close();
		EXPECT_EQ(slurp(path), c.expected);
	}
}

TEST_F(TraceLog, LinesFromThreadsDoNotInterleave)
{
	open_quiet(TDS_DBGFLAG_PID);
	constexpr int kThreads = 4, kLines = 300;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < kLines; ++i) {
				if (tds_write_dump)
					tdsdump_log("x.cpp", 2, "thread %d line %d %s\n", t, i, "padding-padding-padding");
				if (t == 0 && i % 50 == 0) {
					tdsdump_off();
					tdsdump_on();
				}
			}
		});
	for (std::thread &th : threads)
		th.join();
	tdsdump_close();

	std::istringstream in(slurp(path));
	const std::regex line(std::to_string(getpid()) + ":thread \\d line \\d+ padding-padding-padding");
	std::string l;
	int n = 0, own = 0;
	while (std::getline(in, l)) {
		++n;
		// Each line must match from end to end, so two lines mixed together, or a prefix parted
		// from its text, would fail.
		EXPECT_TRUE(std::regex_match(l, line)) << l;
		own += l.find(":thread 0 ") != std::string::npos;
	}
	// Thread 0 switches the trace back on before its next line, so all its lines are there;
	// the others may lose the lines they tried while it was off.
	EXPECT_EQ(own, kLines);
	// At most 4 times 300, or 1200 lines; more would mean that some were written twice.
	EXPECT_LE(n, kThreads * kLines);
}

}  // namespace
