// Conversions from text, binary and identifiers, delivery into caller buffers, and the
// independence of numbers from the process locale.

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tdsconvert.h"

namespace {

// Passes the text by length and returns the code unchanged. For a binary destination the caller
// has to free cr->ib after success.
TDS_INT from_text(const std::string &text, int desttype, CONV_RESULT *cr)
{
	return tds_convert(nullptr, SYBVARCHAR, text.data(), (TDS_UINT) text.size(), desttype, cr);
}

// Turns any source into text. A failure comes back as "error" and the code, so callers can compare
// in one step and a mismatch shows which code was returned.
std::string text_of(int srctype, const void *src, TDS_UINT len)
{
	CONV_RESULT cr;
	TDS_INT rc = tds_convert(nullptr, srctype, (const TDS_CHAR *) src, len, SYBVARCHAR, &cr);
	if (rc < 0)
		return "error " + std::to_string(rc);
	std::string s(cr.c, rc);
	// The converter has to put a terminator after the counted bytes, so the block holds at least
	// rc + 1 bytes. This is read before the free below.
	EXPECT_EQ(cr.c[rc], 0);
	free(cr.c);
	return s;
}

TEST(ConvertText, Integers)
{
	// Spaces around the number and after the sign are accepted, and empty text is 0, but a lone
	// sign or a decimal point is a syntax error. Too many digits count as overflow, not as bad
	// syntax.
	struct {
		const char *text;
		int dest;
		TDS_INT rc;
		long long value;
	} cases[] = {
		{"256", SYBINT1, TDS_CONV_OVERFLOW, 0},
		{"255", SYBINT1, 1, 255},
		{"-1", SYBINT1, TDS_CONV_OVERFLOW, 0},
		{"-32768", SYBINT2, 2, -32768},
		{"32768", SYBINT2, TDS_CONV_OVERFLOW, 0},
		{"  42  ", SYBINT4, 4, 42},
		{"", SYBINT4, 4, 0},
		{"+ 7", SYBINT4, 4, 7},
		{"7 x", SYBINT4, TDS_CONV_BAD_SYNTAX, 0},
		{"-", SYBINT4, TDS_CONV_BAD_SYNTAX, 0},
		{"1.0", SYBINT4, TDS_CONV_BAD_SYNTAX, 0},
		{"-2147483648", SYBINT4, 4, INT32_MIN},
		{"2147483647", SYBINT4, 4, INT32_MAX},
		{"2147483648", SYBINT4, TDS_CONV_OVERFLOW, 0},
		{"-2147483649", SYBINT4, TDS_CONV_OVERFLOW, 0},
		{"99999999999999999999999", SYBINT4, TDS_CONV_OVERFLOW, 0},
		{"-9223372036854775808", SYBINT8, 8, INT64_MIN},
		{"9223372036854775807", SYBINT8, 8, INT64_MAX},
		{"9223372036854775808", SYBINT8, TDS_CONV_OVERFLOW, 0},
		{"-9223372036854775809", SYBINT8, TDS_CONV_OVERFLOW, 0},
		{"2", SYBBIT, 1, 1},
		{"0", SYBBIT, 1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		// cr starts uninitialised, so the assertion has to stop the test before a member is read
		// that a failed conversion may not have set.
		ASSERT_EQ(from_text(c.text, c.dest, &cr), c.rc);
		if (c.rc < 0)
			continue;
		// Each width has its own member. All of them are widened to long long, which holds both
		// ends of the int8 range.
		long long got = c.dest == SYBINT1 || c.dest == SYBBIT ? cr.ti
			: c.dest == SYBINT2 ? cr.si : c.dest == SYBINT4 ? cr.i : cr.bi;
		EXPECT_EQ(got, c.value);
	}
}

TEST(ConvertText, Money)
{
	// Units are ten-thousandths and digits past the fourth are cut: "1.23456" gives 12345 and
	// "-0.00015" gives -1. Unlike integers, money reads a lone "-" as 0 and refuses a trailing
	// space. In the last rows 18446744073709551620 is 2^64 + 4, which would wrap to 4 units, or
	// 0.0004.
	struct {
		const char *text;
		int dest;
		TDS_INT rc;
		long long units;
	} cases[] = {
		{"1.23456", SYBMONEY, 8, 12345},
		{"- 5", SYBMONEY, 8, -50000},
		{"12.5", SYBMONEY, 8, 125000},
		{"-0.00015", SYBMONEY, 8, -1},
		{"5 ", SYBMONEY, TDS_CONV_BAD_SYNTAX, 0},
		{"1.2.3", SYBMONEY, TDS_CONV_BAD_SYNTAX, 0},
		{"", SYBMONEY, 8, 0},
		{"-", SYBMONEY, 8, 0},
		{"300000", SYBMONEY4, TDS_CONV_OVERFLOW, 0},
		{"214748.3647", SYBMONEY4, 4, 2147483647},
		{"-214748.3648", SYBMONEY4, 4, INT32_MIN},
		{"-214748.3649", SYBMONEY4, TDS_CONV_OVERFLOW, 0},
		{"922337203685477.5807", SYBMONEY, 8, INT64_MAX},
		{"-922337203685477.5808", SYBMONEY, 8, INT64_MIN},
		{"922337203685477.5808", SYBMONEY, TDS_CONV_OVERFLOW, 0},
		{"1234567890123456789012345678901", SYBMONEY, TDS_CONV_OVERFLOW, 0},
		/* twenty digits whose magnitude passes 2^64: refused, never wrapped to a small amount */
		{"1844674407370955.1620", SYBMONEY, TDS_CONV_OVERFLOW, 0},
		{"18446744073709551620", SYBMONEY, TDS_CONV_OVERFLOW, 0},
		{"-1844674407370955.1620", SYBMONEY, TDS_CONV_OVERFLOW, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		ASSERT_EQ(from_text(c.text, c.dest, &cr), c.rc);
		// Refused texts leave no amount to compare.
		if (c.rc > 0) {
			EXPECT_EQ(c.dest == SYBMONEY ? cr.m.mny : cr.m4.mny4, c.units);
		}
	}
}

TEST(ConvertText, FloatsRefuseWhatIsNotANumber)
{
	// The C library's strtod would take "inf", "nan" and "0x10", and would stop quietly at the "x"
	// of "1.5e3xyz"; here each must be a syntax error. Too small a number becomes 0, while too
	// large a one is an overflow.
	struct {
		const char *text;
		TDS_INT rc;
		double value;
	} cases[] = {
		{"1.5", 8, 1.5},
		{"  -2.5e3  ", 8, -2500},
		{"+.25", 8, 0.25},
		{"1.", 8, 1},
		{"", 8, 0},
		{"1e-400", 8, 0},
		{"abc", TDS_CONV_BAD_SYNTAX, 0},
		{"1.5e3xyz", TDS_CONV_BAD_SYNTAX, 0},
		{"1,5", TDS_CONV_BAD_SYNTAX, 0},
		{"inf", TDS_CONV_BAD_SYNTAX, 0},
		{"nan", TDS_CONV_BAD_SYNTAX, 0},
		{"0x10", TDS_CONV_BAD_SYNTAX, 0},
		{"-", TDS_CONV_BAD_SYNTAX, 0},
		{"1e400", TDS_CONV_OVERFLOW, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		ASSERT_EQ(from_text(c.text, SYBFLT8, &cr), c.rc);
		if (c.rc > 0) {
			// Compared without tolerance, since the text has to give the nearest double.
			EXPECT_EQ(cr.f, c.value);
		}
	}
	// a real overflows only past what rounds to the largest finite float: past FLT_MAX plus half a step
	struct {
		const char *text;
		TDS_INT rc;
		float value;
	} reals[] = {
		{"0.1", 4, 0.1f},
		{"3.4028235e+38", 4, FLT_MAX},
		{"3.40282347e+38", 4, FLT_MAX},
		{" -3.4028235e+38 ", 4, -FLT_MAX},
		{"3.4028235677e+38", 4, FLT_MAX},
		// one below the halfway point, which a double rounds onto it
		{"340282356779733661637539395458142568447", 4, FLT_MAX},
		{"340282356779733661637539395458142568448", TDS_CONV_OVERFLOW, 0},
		{"3.4028235678e+38", TDS_CONV_OVERFLOW, 0},
		{"-3.4028236e+38", TDS_CONV_OVERFLOW, 0},
		{"1e39", TDS_CONV_OVERFLOW, 0},
		{"1e400", TDS_CONV_OVERFLOW, 0},
		{"1.4e-45", 4, 1.4e-45f},
		{"1e-50", 4, 0},
		{"", 4, 0},
		{"3.4e38x", TDS_CONV_BAD_SYNTAX, 0},
	};
	// FLT_MAX is 2^128 - 2^104, and half a step more is 2^128 - 2^103, the number ending in 448.
	// That one is refused, and the integer just below it still rounds to FLT_MAX. Going through a
	// double first would merge the two, so the exact decimal text has to decide.
	for (const auto &c : reals) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		ASSERT_EQ(from_text(c.text, SYBREAL, &cr), c.rc);
		if (c.rc > 0) {
			EXPECT_EQ(cr.r, c.value);
		}
	}
}

TEST(ConvertText, HexadecimalToBinary)
{
	// The 0x prefix is optional, either letter case works and trailing spaces are ignored. A bare
	// prefix is a valid value of no bytes.
	struct {
		const char *text;
		TDS_INT rc;
		std::vector<unsigned char> bytes;
	} cases[] = {
		{"0x1aB", 2, {0x01, 0xAB}},
		{"12 ", 1, {0x12}},
		{"0X", 0, {}},
		{"", 0, {}},
		{"1g", TDS_CONV_BAD_SYNTAX, {}},
		{"deadBEEF", 4, {0xde, 0xad, 0xbe, 0xef}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		ASSERT_EQ(from_text(c.text, SYBVARBINARY, &cr), c.rc);
		if (c.rc < 0)
			continue;
		EXPECT_EQ(std::vector<unsigned char>((unsigned char *) cr.ib, (unsigned char *) cr.ib + c.rc), c.bytes);
		// Done for results of zero bytes too; free accepts a null pointer, so no check is needed.
		free(cr.ib);
	}
	/* into the caller's buffer: only what fits is stored, the full count is returned */
	char two[2] = {0, 0};
	CONV_RESULT cr;
	cr.cb.ib = two;
	cr.cb.len = 2;
	// Three bytes come back for a buffer of two. A return above cb.len is how a caller learns that
	// the value was cut.
	ASSERT_EQ(from_text("010203", TDS_CONV_TO_BINARY_BUFFER, &cr), 3);
	EXPECT_EQ(two[0], 1);
	EXPECT_EQ(two[1], 2);

	char out[4];
	// With an odd number of digits the first one stands alone, as if a zero came before it: "abc"
	// becomes 0a bc.
	EXPECT_EQ(tds_char2hex(out, sizeof(out), "abc", 3), 2);
	EXPECT_EQ((unsigned char) out[0], 0x0a);
	EXPECT_EQ((unsigned char) out[1], 0xbc);
}

TEST(ConvertText, UniqueIdentifiers)
{
	// Braces are optional, and so is the hyphen between the fourth and fifth groups. Without
	// braces, text after the last digit is ignored.
	const char *forms[] = {"{01234567-89ab-CDEF-0123-456789ABCDEF}", "01234567-89AB-cdef-0123456789abcdef",
			       "01234567-89ab-cdef-0123-456789abcdefTRAILING", "{01234567-89ab-cdef-0123456789abcdef}"};
	for (const char *form : forms) {
		SCOPED_TRACE(form);
		CONV_RESULT cr;
		ASSERT_EQ(from_text(form, SYBUNIQUE, &cr), 16);
		// The first three fields are compared as integers and Data4 as bytes, so the check does
		// not depend on the host's byte order.
		EXPECT_EQ(cr.u.Data1, 0x01234567u);
		EXPECT_EQ(cr.u.Data2, 0x89ab);
		EXPECT_EQ(cr.u.Data3, 0xcdef);
		const unsigned char d4[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
		EXPECT_EQ(memcmp(cr.u.Data4, d4, 8), 0);
		// Printing gives one form whatever was read: upper case, four hyphens, no braces.
		EXPECT_EQ(text_of(SYBUNIQUE, &cr.u, 16), "01234567-89AB-CDEF-0123-456789ABCDEF");
	}
	// In order: one digit short, first hyphen missing, brace not closed, a letter that is not
	// hexadecimal, closed by the wrong bracket, and a plus in place of a hyphen.
	const char *bad[] = {"01234567-89ab-cdef-0123456789abcde", "0123456789ab-cdef-0123-456789abcdef",
			     "{01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdeg",
			     "{01234567-89ab-cdef-0123-456789abcdef)", "01234567+89ab-cdef-0123-456789abcdef"};
	for (const char *b : bad) {
		CONV_RESULT cr;
		EXPECT_EQ(from_text(b, SYBUNIQUE, &cr), TDS_CONV_BAD_SYNTAX) << b;
	}
}

TEST(ConvertText, DeliveryIntoCallerBuffers)
{
	const unsigned char bytes[] = {0x01, 0xAB};
	EXPECT_EQ(text_of(SYBVARBINARY, bytes, 2), "01ab");
	char buf[8];
	// The filler shows which bytes were left alone.
	memset(buf, '#', sizeof(buf));
	CONV_RESULT cr;
	cr.cc.c = buf;
	cr.cc.len = 3;
	// The full text is "01ab", so 4 is returned, but only "01a" fits. The fourth byte stays '#',
	// which also shows that no terminator is added.
	ASSERT_EQ(tds_convert(nullptr, SYBBINARY, (const TDS_CHAR *) bytes, 2, TDS_CONV_TO_CHAR_BUFFER, &cr), 4);
	EXPECT_EQ(std::string(buf, 4), "01a#");

	cr.cc.len = 0;
	EXPECT_EQ(tds_convert(nullptr, SYBCHAR, "hello", 5, TDS_CONV_TO_CHAR_BUFFER, &cr), 5);
	// With length 0 nothing may be stored: the '0' is still the first character of the "01a"
	// written before.
	EXPECT_EQ(buf[0], '0');
	cr.cc.len = 8;
	EXPECT_EQ(tds_convert(nullptr, SYBCHAR, "hello", 5, TDS_CONV_TO_CHAR_BUFFER, &cr), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");

	/* binary to a fixed type: leading bytes, zeros after */
	CONV_RESULT ir;
	ASSERT_EQ(tds_convert(nullptr, SYBBINARY, (const TDS_CHAR *) bytes, 2, SYBINT4, &ir), 4);
	// The expected value is built by copying the same two bytes over a zero int, so it holds for
	// either byte order.
	TDS_INT want = 0;
	memcpy(&want, bytes, 2);
	EXPECT_EQ(ir.i, want);

	// A length of 2^31 is too large for a signed 32-bit count. It must give the general error and
	// not the syntax error that "x" itself would cause.
	EXPECT_EQ(tds_convert(nullptr, SYBCHAR, "x", 0x80000000u, SYBINT4, &ir), TDS_CONV_ERROR);
}

TEST(ConvertText, VariantCarriesItsValue)
{
	TDS_INT v = 1234;
	TDSVARIANT var{};
	// The variant only points at the value, so v has to outlive the conversion. Type and length
	// travel beside the pointer and take the place of the outer source type.
	var.data = (TDS_CHAR *) &v;
	var.data_len = 4;
	var.type = SYBINT4;
	CONV_RESULT cr;
	ASSERT_EQ(tds_convert(nullptr, SYBVARIANT, (const TDS_CHAR *) &var, sizeof(var), SYBVARCHAR, &cr), 4);
	// Built without a count, so it relies on the terminator. The result is freed before cr is used
	// again below.
	EXPECT_EQ(std::string(cr.c), "1234");
	free(cr.c);
	var.type = XSYBNVARCHAR;
	EXPECT_EQ(tds_convert(nullptr, SYBVARIANT, (const TDS_CHAR *) &var, sizeof(var), SYBVARCHAR, &cr),
		  TDS_CONV_UNSUPPORTED);
}

/* A value shorter than its fixed-size type (a peer's variant or identifier) is refused, never read past. */
TEST(ConvertText, ShortFixedSizeSourcesAreRefused)
{
	struct {
		int type;
		TDS_INT len;
	} cases[] = {{SYBINT8, 2}, {SYBFLT8, 4}, {SYBMONEY, 1}, {SYBDATETIME, 4}, {SYBUNIQUE, 4}, {SYBINT4, 3}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		// Allocated at exactly the short length, so a converter that read the full type would
		// leave the block, where a memory checker can see it.
		std::vector<char> data((size_t) c.len);
		TDSVARIANT var{};
		var.data = data.data();
		var.data_len = c.len;
		var.type = (TDS_UCHAR) c.type;
		CONV_RESULT cr;
		EXPECT_EQ(tds_convert(nullptr, SYBVARIANT, (const TDS_CHAR *) &var, sizeof(var), SYBVARCHAR, &cr),
			  TDS_CONV_ERROR);
	}
	std::vector<char> four(4, 0x11);
	CONV_RESULT cr;
	// The same refusal without a variant around the value, both for printing and for the copy to
	// its own type.
	EXPECT_EQ(tds_convert(nullptr, SYBUNIQUE, four.data(), 4, SYBVARCHAR, &cr), TDS_CONV_ERROR);
	EXPECT_EQ(tds_convert(nullptr, SYBUNIQUE, four.data(), 4, SYBUNIQUE, &cr), TDS_CONV_ERROR);
}

/* A fixed-size value in a slot that holds fewer bytes than its type (a description that
 * declared a bigint at size 0, a bit-null at 0) is refused, never completed from what lies
 * past the slot; a slot of the full size converts. */
TEST(ConvertText, FixedSizeSourceShorterThanItsSlotIsRefused)
{
	const int types[] = {SYBINT1, SYBBIT, SYBBITN, SYBINT2, SYBINT4, SYBINT8, SYBREAL, SYBFLT8,
			     SYBMONEY4, SYBMONEY, SYBDATETIME4, SYBDATETIME, SYBUNIQUE};
	for (int type : types) {
		// Taken from the library, so the lengths below follow its idea of each type's size.
		const TDS_UINT size = (TDS_UINT) tds_get_size_by_type(type);
		for (TDS_UINT len : {0u, 1u, size - 1}) {
			// For one-byte types length 1 is already the full size and is skipped, which leaves
			// length 0.
			if (len >= size)
				continue;
			SCOPED_TRACE(std::to_string(type) + " in " + std::to_string(len) + " bytes");
			/* exactly the slot, so that a read past it is a read past the allocation */
			std::unique_ptr<char[]> slot(new char[len ? len : 1]());
			CONV_RESULT cr;
			EXPECT_EQ(tds_convert(nullptr, type, slot.get(), len, SYBVARCHAR, &cr), TDS_CONV_ERROR);
			char buf[8];
			// The caller-buffer path is tried as well, since it must refuse a short source just as
			// the allocating path does.
			cr.cc.c = buf;
			cr.cc.len = sizeof(buf);
			EXPECT_EQ(tds_convert(nullptr, type, slot.get(), len, TDS_CONV_TO_CHAR_BUFFER, &cr), TDS_CONV_ERROR);
		}
		// The counterpart: zero bytes at full length convert, so the refusals above come from the
		// length and not from the value.
		std::unique_ptr<char[]> whole(new char[size]());
		CONV_RESULT cr;
		TDS_INT rc = tds_convert(nullptr, type, whole.get(), size, SYBVARCHAR, &cr);
		EXPECT_GT(rc, 0) << type;
		if (rc > 0)
			free(cr.c);
	}
}

/* A locale whose decimal mark is a comma, built into a private directory. */
class CommaLocale : public ::testing::Test {
protected:
	// Builds the locale, points the C library at it and switches to it, in that order, because
	// LOCPATH is consulted when setlocale loads the locale. Where any of this is unavailable the
	// test is skipped and not failed; TearDown still runs then.
	void SetUp() override
	{
		// The process id keeps test processes that run at the same time out of each other's
		// directory.
		dir = std::filesystem::temp_directory_path() / ("convert-locale-" + std::to_string(getpid()));
		std::filesystem::create_directories(dir);
		const std::string cmd = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
		if (system(cmd.c_str()) != 0)
			GTEST_SKIP() << "localedef cannot build de_DE";
		setenv("LOCPATH", dir.c_str(), 1);
		if (!setlocale(LC_ALL, "de_DE.UTF-8"))
			GTEST_SKIP() << "de_DE locale not usable";
	}
	void TearDown() override
	{
		// Locale and environment belong to the whole process, so both are put back before the
		// files are deleted; otherwise later tests would print decimal commas.
		setlocale(LC_ALL, "C");
		unsetenv("LOCPATH");
		std::filesystem::remove_all(dir);
	}
	std::filesystem::path dir;
};

TEST_F(CommaLocale, NumbersReadAndPrintWithAPoint)
{
	char probe[16];
	snprintf(probe, sizeof(probe), "%.1f", 1.5);
	// Without this check the test could pass under a locale that still uses a point and so prove
	// nothing.
	ASSERT_STREQ(probe, "1,5"); /* the C library does follow the locale here */

	CONV_RESULT cr;
	ASSERT_EQ(from_text("1.5", SYBFLT8, &cr), 8);
	EXPECT_EQ(cr.f, 1.5);
	// The comma stays a syntax error even though it is the decimal mark of the current locale.
	EXPECT_EQ(from_text("1,5", SYBFLT8, &cr), TDS_CONV_BAD_SYNTAX);
	ASSERT_EQ(from_text("1.5", SYBREAL, &cr), 4);
	EXPECT_EQ(cr.r, 1.5f);

	double d = 1.5;
	float f = 1.5f;
	// 1.5 is exact in both float and double, so any difference in the text comes from the
	// formatting.
	EXPECT_EQ(text_of(SYBFLT8, &d, 8), "1.5");
	EXPECT_EQ(text_of(SYBREAL, &f, 4), "1.5");
	TDS_MONEY m;
	m.mny = 15000;
	EXPECT_EQ(text_of(SYBMONEY, &m, 8), "1.50");

	CONV_RESULT nr;
	memset(&nr, 0, sizeof(nr));
	nr.n.precision = 10;
	nr.n.scale = 2;
	ASSERT_EQ(tds_convert(nullptr, SYBFLT8, (const TDS_CHAR *) &d, 8, SYBNUMERIC, &nr), 35);
	EXPECT_EQ(text_of(SYBNUMERIC, &nr.n, sizeof(nr.n)), "1.50");
	// nr.n has just been a result, and its precision and scale are inputs again for the next call,
	// so they are set anew.
	nr.n.precision = 10;
	nr.n.scale = 2;
	ASSERT_EQ(tds_convert(nullptr, SYBREAL, (const TDS_CHAR *) &f, 4, SYBNUMERIC, &nr), 35);
	EXPECT_EQ(text_of(SYBNUMERIC, &nr.n, sizeof(nr.n)), "1.50");
	CONV_RESULT back;
	// Closes the circle by reading the numeric back into a double, which must give exactly 1.5
	// with the comma locale still active.
	ASSERT_EQ(tds_convert(nullptr, SYBNUMERIC, (const TDS_CHAR *) &nr.n, sizeof(nr.n), SYBFLT8, &back), 8);
	EXPECT_EQ(back.f, 1.5);
}

} // namespace
