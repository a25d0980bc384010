// The fast text forms of values against the C library's: floating-point text against printf
// and std::to_chars, date text against strftime, money text of the converter against the
// rounding rule, over tables of values where formatting goes wrong and over random sweeps.

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include "tdsconvert.h"
#include "tdstext.h"

namespace {

// Formats through the code under test and takes the text by its returned length, so a wrong length
// shows up as a wrong string even when the digits are right.
std::string fast(double v, int digits)
{
	// The buffer is filled with non-zero bytes so that a missing terminator is seen. Left
	// uninitialised, it could hold a zero at buf[n] by chance and the check below would pass.
	char buf[TDS_FLOAT_TEXT_SIZE];
	memset(buf, 'x', sizeof(buf));
	size_t n = tds_float_text(v, digits, buf);
	EXPECT_EQ(buf[n], 0) << "no terminator";
	return std::string(buf, n);
}

std::string printf_text(double v, int digits)
{
	char buf[64];
	// The precision is passed as the argument for the star. At 17 digits the longest text is 24
	// characters, such as -1.7976931348623157e+308, well within the buffer.
	snprintf(buf, sizeof(buf), "%.*g", digits, v);
	return buf;
}

std::string to_chars_text(double v, int digits)
{
	char buf[64];
	// to_chars writes no terminator, so the string has to be built from r.ptr, the end of what was
	// written.
	auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, digits);
	return std::string(buf, r.ptr);
}

// What the converter itself prints: "%.16g" of a FLT8, "%.7g" of a REAL.
std::string converter_text(double v, bool single)
{
	CONV_RESULT cr;
	TDS_FLOAT f8 = v;
	TDS_REAL f4 = static_cast<TDS_REAL>(v);
	TDS_INT n = single ? tds_convert(nullptr, SYBREAL, reinterpret_cast<const TDS_CHAR *>(&f4), 4, SYBVARCHAR, &cr)
			   : tds_convert(nullptr, SYBFLT8, reinterpret_cast<const TDS_CHAR *>(&f8), 8, SYBVARCHAR, &cr);
	// A failed conversion comes back as a text that equals no expected value, so the comparison in
	// the caller fails and shows the error code.
	if (n < 0)
		return "error " + std::to_string(n);
	std::string s(cr.c, static_cast<size_t>(n));
	// The character result is allocated by the converter and belongs to the caller, hence the copy
	// into s before it is released.
	free(cr.c);
	return s;
}

double from_bits(uint64_t b)
{
	double v;
	// Copying the bytes keeps the exact bit pattern, NaN payloads and subnormals included, without
	// breaking the aliasing rules as a pointer cast would.
	memcpy(&v, &b, sizeof(v));
	return v;
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct float_case {
	double v;
	const char *text16;	// "%.16g"
	const char *what;
};

// With %g the exponent form is used when the decimal exponent is below -4 or not less than the
// precision. At 16 digits 1e15 is therefore fixed and 1e16 is not. Ties need a value whose binary
// form ends exactly in a half, such as 1500000000000000.5, which goes to the even neighbour.
const float_case float_cases[] = {
	{0.0, "0", "zero"},
	{-0.0, "-0", "negative zero"},
	{1.0, "1", "one"},
	{-2.5, "-2.5", "negative"},
	{0.1, "0.1", "0.1 is not exact: 16 digits hide it"},
	{0.3, "0.3", "0.3"},
	{9.3, "9.300000000000001", "its 16th digit shows the binary value"},
	{1.0 / 7, "0.1428571428571428", "sixteen digits of 1/7"},
	{142857.0 / 7, "20408.14285714286", "a fraction with a whole part"},
	{2.0 / 3, "0.6666666666666666", "rounding down at the 16th digit"},
	{5.0 / 3, "1.666666666666667", "rounding up at the 16th digit"},
	{0.1 + 0.2, "0.3", "0.30000000000000004 to 16 digits"},
	{1e15, "1000000000000000", "largest power of ten without exponent"},
	{9999999999999998.0, "9999999999999998", "16 nines and an 8: still fixed"},
	{1e16, "1e+16", "exponent from 10^16"},
	{12345678901234567890.0, "1.234567890123457e+19", "exponent with digits"},
	{1500000000000000.5, "1500000000000000", "a tie at the 16th digit rounds to even (down)"},
	{1500000000000001.5, "1500000000000002", "a tie at the 16th digit rounds to even (up)"},
	{9999999999999999.0, "1e+16", "rounding carries into a new digit"},
	{0.0001, "0.0001", "smallest magnitude without exponent"},
	{0.00012345, "0.00012345", "below 10^-3"},
	{0.00009999999999999998, "9.999999999999998e-05", "just below 10^-4 keeps its exponent"},
	{0.9999999999999999, "0.9999999999999999", "just below 1"},
	{0.00001, "1e-05", "exponent below 10^-4"},
	{1.5e-7, "1.5e-07", "small, still exact in 128 bits"},
	{1.5e-8, "1.5e-08", "small, through the library"},
	{-1e-300, "-1e-300", "three exponent digits"},
	{DBL_MAX, "1.797693134862316e+308", "largest double"},
	{-DBL_MAX, "-1.797693134862316e+308", "smallest double"},
	{DBL_MIN, "2.225073858507201e-308", "smallest normal"},
	{DBL_TRUE_MIN, "4.940656458412465e-324", "smallest subnormal"},
	{9007199254740993.0, "9007199254740992", "2^53 + 1 is not a double"},
	{1.7e38, "1.7e+38", "near the top of the 128-bit path"},
	{3.4e38, "3.4e+38", "past it"},
	{123456.789e3, "123456789", "integral value"},
	{inf, "inf", "infinity"},
	{-inf, "-inf", "negative infinity"},
	{nan, "nan", "not a number"},
	{-nan, "-nan", "negative not a number"},
};

// All comparisons are made on text, not on numbers: NaN never equals itself and -0.0 equals 0.0,
// so a numeric check would fail on the first and miss a lost sign on the second.
TEST(FloatText, TableMatchesPrintfToCharsAndExpected)
{
	for (const auto &c : float_cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(fast(c.v, 16), c.text16);
		EXPECT_EQ(fast(c.v, 16), printf_text(c.v, 16));
		EXPECT_EQ(fast(c.v, 16), to_chars_text(c.v, 16));
		EXPECT_EQ(converter_text(c.v, false), c.text16);
		// 17 digits are enough to tell any two doubles apart, so the loop runs from the coarsest
		// rounding to the full value.
		for (int digits = 1; digits <= 17; ++digits)
			EXPECT_EQ(fast(c.v, digits), printf_text(c.v, digits)) << digits << " digits";
	}
}

// The value is kept as a float so that it is already rounded to single precision. Widening it to
// double for fast() and printf is exact. 16777217.0f is stored as 16777216, and its exponent 7
// reaches the precision 7, so it prints as 1.677722e+07.
struct real_case {
	float v;
	const char *text7;	// "%.7g"
	const char *what;
};

const real_case real_cases[] = {
	{0.1f, "0.1", "0.1 as a float"},
	{-0.0f, "-0", "negative zero"},
	{1.0f / 3, "0.3333333", "seven digits"},
	{16777217.0f, "1.677722e+07", "past 2^24, exponent"},
	{FLT_MAX, "3.402823e+38", "largest float"},
	{FLT_MIN, "1.175494e-38", "smallest normal float"},
	{1234567.0f, "1234567", "seven digits whole"},
	{9999999.5f, "1e+07", "rounding carries"},
	{0.00012345678f, "0.0001234568", "small fixed"},
};

TEST(FloatText, RealTableMatchesPrintf)
{
	for (const auto &c : real_cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(fast(c.v, 7), c.text7);
		EXPECT_EQ(fast(c.v, 7), printf_text(c.v, 7));
		EXPECT_EQ(converter_text(c.v, true), c.text7);
	}
}

// Random bit patterns cover every exponent; random magnitudes near 1 the common values; and
// values of few decimal digits the ones a table stores.
TEST(FloatText, RandomValuesMatchPrintf)
{
	// A fixed seed gives the same sequence in every run, so a failure can be repeated.
	std::mt19937_64 rng(20261226);
	std::uniform_real_distribution<double> unit(-1e6, 1e6);
	int mismatches = 0;
	// Ten mismatches end the sweep, so that a broken formatter does not flood the log.
	for (int i = 0; i < 600000 && mismatches < 10; ++i) {
		double v;
		switch (i % 3) {
		case 0: v = from_bits(rng()); break;
		case 1: v = unit(rng); break;
		// The remainder less 10^9 lies in -1000000000..999999999; divided by 1000 it gives values
		// from -1000000.000 to 999999.999 with at most three decimals.
		default: v = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000) / 1000.0; break;
		}
		// A multiple of 6 is also a multiple of 3, so the seven-digit runs here all use random bit
		// patterns.
		const int digits = i % 6 == 0 ? 7 : 16;
		const std::string got = fast(v, digits), want = printf_text(v, digits);
		if (got != want) {
			// The raw bits identify the value exactly, whatever the formatter made of it, and can
			// be fed back through from_bits().
			uint64_t b;
			memcpy(&b, &v, sizeof(b));
			ADD_FAILURE() << "value bits " << std::hex << b << ": " << got
				      << " instead of " << want;
			++mismatches;
		}
		if (i % 6 == 0) {
			const float f = static_cast<float>(v);
			if (fast(f, 7) != printf_text(f, 7)) {
				// Nine digits identify a float uniquely, so the report names the exact input.
				ADD_FAILURE() << "float " << printf_text(f, 9) << ": " << fast(f, 7) << " instead of "
					      << printf_text(f, 7);
				++mismatches;
			}
		}
	}
}

// Neighbours of every power of ten, where the digit count changes.
TEST(FloatText, NeighboursOfPowersOfTenMatchPrintf)
{
	for (int e = -30; e <= 40; ++e) {
		const double p = std::pow(10.0, e);
		double v = p;
		for (int k = 0; k < 40; ++k)
			v = std::nextafter(v, 0.0);
		// The walk starts 40 doubles below the power and goes upward, so step 40 is the power
		// itself and step 79 lies 39 above it. Both sides of the change in digit count are
		// covered.
		for (int k = 0; k < 80; ++k, v = std::nextafter(v, inf))
			for (int digits : {7, 15, 16, 17})
				ASSERT_EQ(fast(v, digits), printf_text(v, digits)) << "10^" << e << " step " << k;
	}
}

} // namespace

namespace {

// The date text as strftime writes it, the first %z conversion replaced by the milliseconds.
std::string strftime_text(const char *format, const TDSDATEREC &dr)
{
	std::string f;
	bool replaced = false;
	for (const char *p = format; *p; ++p) {
		// Conversions are consumed as pairs, so "%%z %z" keeps its escaped percent and the plain
		// z, and only the later %z becomes milliseconds. Testing p[1] first lets a percent at the
		// end of the format fall through to the plain copy.
		if (*p == '%' && p[1] && !replaced && p[1] == 'z') {
			char ms[16];
			snprintf(ms, sizeof(ms), "%03d", dr.millisecond % 1000);
			f += ms;
			replaced = true;
			++p;
		} else if (*p == '%' && p[1]) {
			f += p[0];
			f += p[1];
			++p;
		} else {
			f += *p;
		}
	}
	struct tm tm {};
	tm.tm_sec = dr.second;
	tm.tm_min = dr.minute;
	tm.tm_hour = dr.hour;
	tm.tm_mday = dr.day;
	// The record's month already counts from 0 as in struct tm, while its year is the full year
	// and its day of the year counts from 1, so only those two are shifted.
	tm.tm_mon = dr.month;
	tm.tm_year = dr.year - 1900;
	tm.tm_wday = dr.weekday;
	tm.tm_yday = dr.dayofyear - 1;
	char buf[256];
	size_t n = strftime(buf, sizeof(buf), f.c_str(), &tm);
	return std::string(buf, n);
}

// The size passed to the formatter may be less than the buffer, to provoke an overflow, but must
// not exceed 256. A result of 0 gives an empty string whatever the buffer holds.
std::string fast_date(const char *format, const TDSDATEREC &dr, size_t size = 256)
{
	char buf[256];
	size_t n = tds_strftime(buf, size, format, &dr);
	return std::string(buf, n);
}

// Days count from 1900-01-01 and may be negative; ticks are 1/300 second, so 12960000 is noon and
// 25919999 the last of the day.
TDSDATEREC crack(TDS_INT days, TDS_INT ticks)
{
	TDS_DATETIME dt;
	dt.dtdays = days;
	dt.dttime = ticks;
	TDSDATEREC dr {};
	tds_datecrack(SYBDATETIME, &dt, &dr);
	return dr;
}

// The order matters: the random test draws on the first four entries only.
const char *const date_formats[] = {
	"%b %e %Y %I:%M%p",	// the default
	"%Y-%m-%d %H:%M:%S.%z",
	"%d/%m/%y %H:%M",
	"%B %d %Y",
	"%z",
	"%%z %z",
	"%z %z",		// only the first is milliseconds
	"%a %j %U",		// strftime's own conversions
	"100%% %e",
	"",
	"trailing %",
};

struct date_case {
	TDS_INT days, ticks;
	const char *what;
};

const date_case date_cases[] = {
	{0, 0, "1900-01-01 midnight: 12:00AM"},
	{-53690, 0, "1753-01-01, the first day"},
	{2958463, 25919999, "9999-12-31 23:59:59.997, the last tick"},
	{36583, 12960000, "2000-02-29 noon: 12:00PM"},
	{36585, 1, "a tick is 3 ms"},
	{36585, 2, "two ticks are 7 ms"},
	{40000, 299, "the last tick of a second rounds to 997 ms"},
	{43829, 25920000 - 18000, "11:00PM"},
	{-1, 25919999, "1899-12-31, before day 0"},
	{2958464, 0, "past 9999: strftime's year"},
	{-700000, 0, "before year 1000: strftime's year"},
};

} // namespace

TEST(DateText, TableMatchesStrftime)
{
	// The string returned by setlocale may be overwritten by later calls, so it is copied before
	// the locale changes.
	const char *saved = setlocale(LC_TIME, nullptr);
	std::string keep = saved ? saved : "C";
	for (const char *locale : {"C", "C.UTF-8"}) {
		// A locale that is not installed on the machine is passed over instead of failing the
		// test.
		if (!setlocale(LC_TIME, locale))
			continue;
		for (const auto &c : date_cases)
			for (const char *format : date_formats) {
				const TDSDATEREC dr = crack(c.days, c.ticks);
				// EXPECT and not ASSERT, as an early return would leave the changed locale in
				// place for the tests that follow.
				EXPECT_EQ(fast_date(format, dr), strftime_text(format, dr))
					<< c.what << ", format '" << format << "', locale " << locale;
			}
	}
	setlocale(LC_TIME, keep.c_str());
}

TEST(DateText, TooSmallBufferGivesZero)
{
	const TDSDATEREC dr = crack(43829, 12960000);
	ASSERT_EQ(fast_date("%b %e %Y %I:%M%p", dr), "Jan  1 2020 12:00PM");
	// The text has 19 characters, as %e pads the day with a blank, so 20 bytes are needed with the
	// terminator. Every smaller size, 0 included, has to give nothing, not a cut text.
	for (size_t size = 0; size <= 19; ++size)
		EXPECT_EQ(fast_date("%b %e %Y %I:%M%p", dr, size), "") << size;
	EXPECT_EQ(fast_date("%b %e %Y %I:%M%p", dr, 20), "Jan  1 2020 12:00PM");
}

TEST(DateText, RandomDatesMatchStrftime)
{
	std::mt19937 rng(1226);
	// Both bounds are inclusive and span 1753-01-01 to the last tick of 9999-12-31.
	std::uniform_int_distribution<TDS_INT> day(-53690, 2958463), tick(0, 25919999);
	for (int i = 0; i < 200000; ++i) {
		const TDSDATEREC dr = crack(day(rng), tick(rng));
		const char *format = date_formats[i % 4];
		ASSERT_EQ(fast_date(format, dr), strftime_text(format, dr)) << format;
	}
}

// Money text: cents rounded half away from zero, every digit of the largest amounts.
TEST(MoneyText, ExtremesAndRoundingMatchTheRule)
{
	struct money_case {
		// In ten-thousandths: 12345 is 1.2345 and prints 1.23, while 12350 is 1.2350, exactly half
		// a cent over, and prints 1.24.
		TDS_INT8 units;
		const char *text;
	};
	// The sign survives rounding to zero, so -49 gives -0.00. The smallest amount is written as a
	// subtraction because 9223372036854775808 does not fit a long long literal.
	const money_case cases[] = {
		{0, "0.00"},
		{49, "0.00"},
		{50, "0.01"},
		{-49, "-0.00"},
		{-50, "-0.01"},
		{12345, "1.23"},
		{12350, "1.24"},
		{9223372036854775807LL, "922337203685477.58"},
		{-9223372036854775807LL - 1, "-922337203685477.58"},
		{9223372036854775749LL, "922337203685477.57"},
	};
	for (const auto &c : cases) {
		CONV_RESULT cr;
		TDS_MONEY m;
		m.mny = c.units;
		TDS_INT n = tds_convert(nullptr, SYBMONEY, reinterpret_cast<const TDS_CHAR *>(&m), 8, SYBVARCHAR, &cr);
		// Stops here on failure, since the result must not be read or freed unless the conversion
		// succeeded.
		ASSERT_GT(n, 0) << c.text;
		EXPECT_EQ(std::string(cr.c, n), c.text);
		free(cr.c);
		char s[40];
		// The direct formatter has to agree with the converter. The longest text,
		// -922337203685477.58, takes 20 bytes with its terminator.
		EXPECT_STREQ(tds_money_to_string(&m, s), c.text);
	}
	const std::pair<TDS_INT, const char *> small[] = {
		{2147483647, "214748.36"}, {-2147483647 - 1, "-214748.36"}, {-5000, "-0.50"}, {-49, "-0.00"}, {150, "0.02"}};
	for (const auto &[units, text] : small) {
		CONV_RESULT cr;
		TDS_MONEY4 m4;
		m4.mny4 = units;
		TDS_INT n = tds_convert(nullptr, SYBMONEY4, reinterpret_cast<const TDS_CHAR *>(&m4), 4, SYBVARCHAR, &cr);
		ASSERT_GT(n, 0) << text;
		EXPECT_EQ(std::string(cr.c, n), text);
		free(cr.c);
		// Both money types keep four decimals, so the units carry over unscaled and only the width
		// changes.
		TDS_MONEY wide;
		wide.mny = units;
		char s[40];
		EXPECT_STREQ(tds_money_to_string(&wide, s), text) << "smallmoney widened prints the same";
	}
}
