// Quoting of names and literals, and the cancel request.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tds.h"
#include "wire_harness.h"

namespace {

// A len of -1 means that id ends at its terminator; otherwise only the first len bytes count, so
// "abcdef" with 3 gives "abc".
struct QuoteCase {
	const char *name;
	TDS_UINT product_version;
	const char *id;
	int len;
	const char *quoted;
};

// The two product versions that start with 0x0C05 sit on either side of the change from double
// quotes to brackets. Only the closing character of the chosen style is doubled: "a]b" becomes
// "[a]]b]", and a double quote is doubled inside double quotes.
const QuoteCase quote_cases[] = {
	{"microsoft server brackets", 0x80000000u | 0x07000000u, "a]b", -1, "[a]]b]"},
	{"new enough server brackets", 0x0C050100u, "my name", -1, "[my name]"},
	{"older server keeps a plain name", 0x0C050000u, "abc_1", -1, "abc_1"},
	{"leading digit is quoted", 0x0A000000u, "1abc", -1, "\"1abc\""},
	{"double quote is doubled", 0x0A000000u, "a\"b", -1, "\"a\"\"b\""},
	{"blank is quoted", 0x0A000000u, "a b", -1, "\"a b\""},
	{"empty name", 0x0A000000u, "", -1, ""},
	{"given length", 0x0A000000u, "abcdef", 3, "abc"},
	{"letters outside ASCII are quoted", 0x0A000000u, "\xe9t\xe9", -1, "\"\xe9t\xe9\""},
};

// Runs the table under whatever locale is current, so both identifier tests can share it.
void check_quote_cases()
{
	for (const auto &c : quote_cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p(512);
		p.tds->product_version = c.product_version;
		const int want = static_cast<int>(strlen(c.quoted));
		// With a null buffer the call only measures. The length leaves out the terminator, so
		// "[a]]b]" gives 6 and needs a buffer of 7.
		EXPECT_EQ(tds_quote_id(p.tds, nullptr, c.id, c.len), want);
		// Filled with X so that a missing terminator leaves an X behind and the comparison fails.
		std::string buf(want + 1, 'X');
		EXPECT_EQ(tds_quote_id(p.tds, buf.data(), c.id, c.len), want);
		EXPECT_STREQ(buf.c_str(), c.quoted);
	}
}

} // namespace

TEST(Quote, Identifiers)
{
	check_quote_cases();
}

// The programs set the process locale; in an 8-bit locale e acute is a letter to <cctype>,
// but the server's rules for plain names are ASCII.
TEST(Quote, IdentifiersIgnoreTheProcessLocale)
{
	char dir[] = "/tmp/quote_locale_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	// The locale is built in a temporary directory, because a machine running the tests may not
	// have it installed.
	const std::string cmd = std::string("localedef -i en_US -f ISO-8859-1 ") + dir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
	const int built = system(cmd.c_str());
	const char *old_locpath = getenv("LOCPATH");
	// Copied before setenv below, which may invalidate the pointer from getenv. The pointer is
	// later used only to tell an unset variable from one set to an empty string.
	const std::string saved = old_locpath ? old_locpath : "";
	setenv("LOCPATH", dir, 1);
	const bool have_locale = built == 0 && setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
	if (have_locale)
		check_quote_cases();
	// The locale belongs to the whole process, so it is put back before later tests run.
	setlocale(LC_CTYPE, "C");
	if (old_locpath)
		setenv("LOCPATH", saved.c_str(), 1);
	else
		unsetenv("LOCPATH");
	system((std::string("rm -rf ") + dir).c_str());
	// Skipping returns from the test, so it comes after the locale, LOCPATH and the directory have
	// been dealt with.
	if (!have_locale)
		GTEST_SKIP() << "no ISO-8859-1 locale could be built";
}

// No connection is needed here, hence the null socket. Unlike names, literals are quoted in every
// case, even when empty. The length applies before doubling: 4 bytes of "abc'def" are "abc'",
// which becomes 7 bytes.
TEST(Quote, StringLiterals)
{
	struct Case {
		const char *text;
		int len;
		const char *quoted;
	} cases[] = {
		{"it's", -1, "'it''s'"},
		{"", -1, "''"},
		{"''", -1, "''''''"},
		{"abc'def", 4, "'abc'''"},
	};
	for (const auto &c : cases) {
		const int want = static_cast<int>(strlen(c.quoted));
		EXPECT_EQ(tds_quote_string(nullptr, nullptr, c.text, c.len), want) << c.text;
		std::string buf(want + 1, 'X');
		EXPECT_EQ(tds_quote_string(nullptr, buf.data(), c.text, c.len), want);
		EXPECT_STREQ(buf.c_str(), c.quoted);
	}
}

TEST(Cancel, SentOnceWhileARequestRuns)
{
	wire::Pair p(512);
	// idle: nothing runs, nothing is sent
	EXPECT_EQ(tds_send_cancel(p.tds), TDS_SUCCEED);
	EXPECT_TRUE(p.drain().empty());
	EXPECT_EQ(p.tds->in_cancel, 0);

	p.tds->state = TDS_PENDING;
	EXPECT_EQ(tds_send_cancel(p.tds), TDS_SUCCEED);
	// The flag records that a cancel is unanswered. The state stays pending because the reply
	// still has to be read.
	EXPECT_EQ(p.tds->in_cancel, 1);
	EXPECT_EQ(p.tds->state, TDS_PENDING);
	// a second cancel while the first is unanswered sends nothing
	EXPECT_EQ(tds_send_cancel(p.tds), TDS_SUCCEED);
	const auto packets = wire::split_packets(p.drain());
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].type, TDS_PKT_CANCEL);
	EXPECT_EQ(packets[0].status, 1);
	EXPECT_EQ(packets[0].length, 8u);
}

TEST(Cancel, NotSentInFrontOfRequestBytesInTheBuffer)
{
	wire::Pair p(512);
	p.tds->state = TDS_QUERYING;
	p.tds->out_flag = TDS_PKT_QUERY;
	tds_put_n(p.tds, "select", 6);
	// The six bytes of "select" are still in the output buffer, so the cancel is refused and
	// leaves no mark. The flush below shows them intact under their own packet type.
	EXPECT_EQ(tds_send_cancel(p.tds), TDS_FAIL);
	EXPECT_EQ(p.tds->in_cancel, 0);
	EXPECT_TRUE(p.drain().empty());
	p.tds->state = TDS_PENDING;
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
	const auto packets = wire::split_packets(p.drain());
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].type, TDS_PKT_QUERY);
	EXPECT_EQ(packets[0].payload, wire::hex("73 65 6c 65 63 74"));
}

TEST(Cancel, DeadConnectionReportsFailure)
{
	wire::Pair p(512);
	p.tds->state = TDS_PENDING;
	tds_close_socket(p.tds);
	// Set again after the close, so the cancel sees a running request and the closed connection is
	// what makes it fail.
	p.tds->state = TDS_PENDING;
	EXPECT_EQ(tds_send_cancel(p.tds), TDS_FAIL);
}
