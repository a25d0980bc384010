/*
 * Drives the tds_dstr functions through a table whose rows pair a starting text and a lambda with
 * the state they must leave. One loop prepares a fresh string, runs the lambda and applies the
 * same checks to the returned pointer, text, length, terminator and buffer. Empty strings point at
 * one shared buffer, tds_str_empty, so nothing may write text into it. The out-of-memory rows set
 * a global allocation countdown and expect a null return and an empty string, not the old text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tds.h"
#include "tds_alloc.h"

namespace {

/* Makes the next allocation fail for the duration of one operation. */
DSTR *failing(const std::function<DSTR *()> &op)
{
	tds_alloc_fail_countdown = 0;
	DSTR *r = op();
	// Switches the forced failure off again; left at 0, it could hit the allocations of later
	// rows.
	tds_alloc_fail_countdown = -1;
	return r;
}

struct DstrCase {
	const char *name;
	const char *start;		/* nullptr: start empty */
	std::function<DSTR *(DSTR *)> op;
	bool returns_s;
	std::string text;		/* expected bytes, length included */
	bool shared_empty;
};

// The copy must come from malloc because tds_dstr_set takes it over; the caller does not free it.
char *heap(const char *s)
{
	char *p = static_cast<char *>(malloc(strlen(s) + 1));
	strcpy(p, s);
	return p;
}

// Returning by value copies the structure with its text pointer, so the caller takes over the text
// and must free it once.
DSTR source_hello()
{
	DSTR d;
	tds_dstr_init(&d);
	tds_dstr_copy(&d, "hello");
	return d;
}

const DstrCase kCases[] = {
	{ "copy onto empty", nullptr, [](DSTR *s) { return tds_dstr_copy(s, "abc"); }, true, "abc", false },
	{ "copyn cuts", "xyz", [](DSTR *s) { return tds_dstr_copyn(s, "abcdef", 3); }, true, "abc", false },
	{ "copyn 0 is shared empty", "xyz", [](DSTR *s) { return tds_dstr_copyn(s, "abc", 0); }, true, "", true },
	{ "copy empty text", "xyz", [](DSTR *s) { return tds_dstr_copy(s, ""); }, true, "", true },
	{ "dup other", "old", [](DSTR *s) {
		DSTR o = source_hello();
		DSTR *r = tds_dstr_dup(s, &o);
		// Freed before the checks run, so a duplicate that merely shared the source's buffer would
		// not pass unnoticed under a memory checker.
		tds_dstr_free(&o);
		return r;
	  }, true, "hello", false },
	{ "dup onto itself", "hello", [](DSTR *s) { return tds_dstr_dup(s, s); }, true, "hello", false },
	{ "copyn from own text", "hello", [](DSTR *s) { return tds_dstr_copyn(s, s->dstr_s + 2, 3); }, true, "llo", false },
	{ "set takes heap text", "old", [](DSTR *s) { return tds_dstr_set(s, heap("owned")); }, true, "owned", false },
	{ "set empty heap text", "old", [](DSTR *s) { return tds_dstr_set(s, heap("")); }, true, "", true },
	{ "set own buffer", "hello", [](DSTR *s) { return tds_dstr_set(s, s->dstr_s); }, true, "hello", false },
	{ "alloc then fill", "old", [](DSTR *s) {
		DSTR *r = tds_dstr_alloc(s, 10);
		EXPECT_EQ(s->dstr_s[0], 0);
		memcpy(s->dstr_s, "abcd", 4);
		return r ? tds_dstr_setlen(s, 4) : r;
	  }, true, "abcd", false },
	{ "setlen shorter", "hello", [](DSTR *s) { return tds_dstr_setlen(s, 2); }, true, "he", false },
	{ "setlen longer keeps", "hello", [](DSTR *s) { return tds_dstr_setlen(s, 9); }, true, "hello", false },
	{ "setlen on empty", nullptr, [](DSTR *s) { return tds_dstr_setlen(s, 0); }, true, "", true },
	{ "zero keeps length", "secret", [](DSTR *s) { return tds_dstr_zero(s); }, true, std::string(6, '\0'), false },
	{ "zero on empty", nullptr, [](DSTR *s) { return tds_dstr_zero(s); }, true, "", true },
	{ "free", "abc", [](DSTR *s) { return tds_dstr_free(s); }, true, "", true },
	{ "free twice", "abc", [](DSTR *s) { tds_dstr_free(s); return tds_dstr_free(s); }, true, "", true },
	{ "copy out of memory", "old", [](DSTR *s) { return failing([s] { return tds_dstr_copy(s, "new"); }); }, false, "", true },
	{ "dup onto itself out of memory", "old", [](DSTR *s) { return failing([s] { return tds_dstr_dup(s, s); }); }, false, "", true },
	{ "alloc out of memory", "old", [](DSTR *s) { return failing([s] { return tds_dstr_alloc(s, 5); }); }, false, "", true },
};

TEST(Dstr, Operations)
{
	for (const DstrCase &c : kCases) {
		SCOPED_TRACE(c.name);
		DSTR s;
		tds_dstr_init(&s);
		if (c.start) {
			ASSERT_NE(tds_dstr_copy(&s, c.start), nullptr);
		}

		DSTR *r = c.op(&s);

		EXPECT_EQ(r, c.returns_s ? &s : nullptr);
		ASSERT_NE(s.dstr_s, nullptr);
		// Built from pointer and length, so zero bytes inside the text count: the zeroed "secret"
		// must compare as six of them, not as an empty string.
		EXPECT_EQ(std::string(s.dstr_s, s.dstr_size), c.text);
		EXPECT_EQ(s.dstr_s[s.dstr_size], 0);
		// Compares addresses, not contents: a private buffer holding an empty text would fail the
		// rows that expect the shared one.
		EXPECT_EQ(s.dstr_s == tds_str_empty, c.shared_empty);
		EXPECT_EQ(tds_dstr_isempty(&s), c.text.empty());
		tds_dstr_free(&s);
		EXPECT_EQ(s.dstr_s, tds_str_empty);
	}
	EXPECT_EQ(tds_str_empty[0], 0);
}

} // namespace
