/*
 * Checks which sections of a locales file shape the record that tds_get_locale returns. For each
 * case the test writes the file into a temporary directory, has privmount::run show that directory
 * as /usr/local/etc, sets the process locale there and returns the record as text. A context from
 * tds_alloc_context must carry the same values.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include "private_mount.h"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// What the locale record holds, "-" for a member that is NULL.
std::string show(const TDSLOCALE *l)
{
	auto m = [](const char *s) { return std::string(s ? s : "-"); };
	return m(l->language) + "|" + m(l->server_charset) + "|" + m(l->date_fmt);
}

struct LocaleCase {
	const char *name;
	const char *file;	// nullptr: no locales file at all
	const char *process_locale;
	// Language, charset and date format as show() joins them: "cee|iso_1|-" has no date format.
	const char *expected;
};

TEST(Locale, SectionsChosenByProcessLocale)
{
	const LocaleCase cases[] = {
		{"no file", nullptr, "C", "-|-|-"},
		{"default only", "[default]\nlanguage = english\ncharset = iso_1\n", "C", "english|iso_1|-"},
		{"shortened name overrides default",
		 "[default]\nlanguage = english\ncharset = iso_1\n[C]\nlanguage = cee\n", "C.UTF-8", "cee|iso_1|-"},
		{"full name found first: shorter not applied",
		 "[C]\nlanguage = short\n[C.UTF-8]\ncharset = utf8\n", "C.UTF-8", "-|utf8|-"},
		{"folded key sets date format, underscore key ignored",
		 "[default]\n  DATE    Format = %d/%m\ndate_format = nope\n", "C", "-|-|%d/%m"},
		{"two sections of one name both apply",
		 "[C]\nlanguage = one\ncharset = cs1\n[other]\nlanguage = no\n[c]\nlanguage = two\n", "C", "two|cs1|-"},
		{"POSIX locale reads its own section", "[default]\nlanguage = d\n[C]\nlanguage = posix\n", "POSIX",
		 "posix|-|-"},
		{"unknown keys ignored", "[default]\nfoo = bar\nlanguage = x\n", "C", "x|-|-"},
	};
	char tmpl[] = "/tmp/localetestXXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string etc = dir + "/etc";
		// Rebuilt for each case, so that the case without a file does not find the one before it.
		ASSERT_EQ(system(("rm -rf '" + etc + "' && mkdir -p '" + etc + "'").c_str()), 0);
		if (c.file)
			std::ofstream(etc + "/locales.conf") << c.file;
		auto r = privmount::run({{etc, "/usr/local/etc"}}, [&] {
			if (!setlocale(LC_ALL, c.process_locale))
				return std::string("setlocale failed");
			std::string out;
			TDSLOCALE *l = tds_get_locale();
			out = l ? show(l) : "NULL";
			tds_free_locale(l);
			// A new context carries the same record.
			TDSCONTEXT *ctx = tds_alloc_context(nullptr);
			out += '/';
			out += ctx && ctx->locale ? show(ctx->locale) : std::string("NULL");
			tds_free_context(ctx);
			return out;
		});
		// Without the mount the test would read the machine's own file, so it is skipped, after
		// removing the directory.
		if (!r.ran) {
			system(("rm -rf '" + dir + "'").c_str());
			GTEST_SKIP() << "no private mount namespace: " << r.output;
		}
		ASSERT_EQ(r.status, 0) << r.output;
		// The callback prints the record twice with a slash between, so "x|-|-" is expected as
		// "x|-|-/x|-|-".
		EXPECT_EQ(r.output, std::string(c.expected) + "/" + c.expected);
	}
	ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
