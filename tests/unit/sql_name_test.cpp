// The table-name check bulkport and tabmover apply to names they put into statements, and the
// argument copy they share.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../src/apps/sql_name.h"

namespace {

// Calls sql_table_name, sql_name_blank and copy_arg directly on fixed strings, with no server or
// program started. The tests walk tables of input and expected answer, so a further rule is pinned
// by adding a row. Form and blankness are judged by separate functions, and the argument copy is
// checked for its content and for having storage of its own.
TEST(SqlName, TableNamesThatCannotBecomeSqlOfTheirOwn)
{
	struct Case {
		const char *name;
		const char *text;
		bool ok;
	} const cases[] = {
		{"plain", "t", true},
		{"owner and table", "dbo.t", true},
		{"database, owner and table", "db.dbo.t", true},
		{"default owner", "db..t", true},
		{"digits and dollar after the first letter", "t1$x", true},
		{"temporary table", "#tmp", true},
		{"letters beyond ASCII", "\xc3\xa9t\xc3\xa9", true},
		{"bracketed with a blank", "[my table]", true},
		{"bracket doubled inside brackets", "[a]]b].t", true},
		{"quote doubled inside quotes", "\"q\"\"x\".t", true},
		{"bracketed parts throughout", "[db].[dbo].[t;x]", true},
		{"empty", "", false},
		{"four parts", "a.b.c.d", false},
		{"ends in a dot", "dbo.", false},
		{"digit first", "1t", false},
		{"statement after the name", "t;drop table t", false},
		{"blank inside a plain name", "t t", false},
		{"quote mark", "t'", false},
		{"minus", "t-x", false},
		{"unclosed bracket", "[t", false},
		{"unclosed quote", "\"t", false},
		{"bracket closed by its doubling only", "[t]]", false},
		{"text after the closing bracket", "[t]x", false},
		{"statement after a closed bracket", "[t];drop table t", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sql_table_name(c.text), c.ok) << c.name << ": " << c.text;
}

TEST(SqlName, BlankMeansNoNameAtAll)
{
	// Brackets make a name even when only a blank stands between them, so "[ ]" is not blank while
	// " \t\n" is.
	struct Case {
		const char *text;
		bool blank;
	} const cases[] = {
		{"", true},
		{" \t\n", true},
		{" t ", false},
		{"[ ]", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sql_name_blank(c.text), c.blank) << '"' << c.text << '"';
}

TEST(SqlName, ArgumentCopyIsTheProgramsOwn)
{
	struct Case {
		const char *arg;
		const char *copy;
	} const cases[] = {
		{"dbo.t", "dbo.t"},
		{"", ""},
		{nullptr, ""},
	};
	for (const auto &c : cases) {
		// A null argument must still yield an allocated empty string, which the caller can read
		// and release like any other copy.
		char *copy = copy_arg(c.arg);
		ASSERT_NE(copy, nullptr);
		EXPECT_NE(copy, c.arg);
		EXPECT_STREQ(copy, c.copy);
		// The caller owns the copy and releases it with free, so copy_arg has to allocate with
		// malloc or a relative of it, not with new.
		free(copy);
	}
}

} // namespace
