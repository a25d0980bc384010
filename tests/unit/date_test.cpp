// Dates: text to DATETIME/DATETIME4, cracking, formatting, and the round trip of every day.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tdsconvert.h"

namespace {

using namespace std::chrono;

// Checks date conversion by pushing values through the library and comparing the results with
// `std::chrono`, with tables of known answers, or with the value that went in. Text goes in
// through `parse`, comes out through `to_text` or a caller's buffer, and is split into fields by
// `tds_datecrack`. `DateContext` supplies the output format. It holds a pointer into itself, so a
// copy would still refer to the locale of the object it was copied from, and the format text must
// outlive it.
struct DateContext {
	TDSLOCALE locale{};
	TDSCONTEXT ctx{};
	explicit DateContext(const char *fmt)
	{
		locale.date_fmt = const_cast<char *>(fmt);
		ctx.locale = &locale;
	}
};

// Passes the length without a terminator and no context. The result is the size of the value
// written, 8 for SYBDATETIME and 4 for SYBDATETIME4, or a negative failure code.
TDS_INT parse(const std::string &text, int desttype, CONV_RESULT *cr)
{
	return tds_convert(nullptr, SYBVARCHAR, text.data(), (TDS_UINT) text.size(), desttype, cr);
}

std::string to_text(const TDSCONTEXT *ctx, int srctype, const void *value)
{
	CONV_RESULT cr;
	TDS_INT rc = tds_convert(ctx, srctype, (const TDS_CHAR *) value, (TDS_UINT) tds_get_size_by_type(srctype),
				 SYBVARCHAR, &cr);
	// A failure becomes text, so a caller comparing strings sees the code in the mismatch, and
	// `cr.c` is neither read nor freed.
	if (rc < 0)
		return "error " + std::to_string(rc);
	// `rc` is the text's length; the copy must be made before the buffer is freed.
	std::string s(cr.c, rc);
	free(cr.c);
	return s;
}

// Day 0 is 1 January 1900, and earlier dates are negative: 1753-01-01 gives -53690.
TDS_INT days_from_1900(int y, unsigned m, unsigned d)
{
	return (TDS_INT) (sys_days(year{y} / month{m} / day{d}) - sys_days(year{1900} / January / 1)).count();
}

TEST(DateRoundTrip, EveryDayFormatsParsesAndMatchesChrono)
{
	DateContext dc("%Y-%m-%d %H:%M:%S.%z");
	const TDS_INT first = days_from_1900(1753, 1, 1), last = days_from_1900(9999, 12, 31);
	// Pins both ends of the range to literal numbers, so the loop below cannot quietly cover a
	// different span.
	ASSERT_EQ(first, -53690);
	ASSERT_EQ(last, 2958463);
	const sys_days epoch = sys_days(year{1900} / January / 1);
	char buf[64];
	// A day has 25920000 ticks, 300 a second. The product is taken in 64 bits because it reaches
	// about 23.8 thousand million on the last day, beyond a 32-bit integer.
	for (TDS_INT d = first; d <= last; ++d) {
		/* a different time of day on each day, so the clock part is exercised too */
		TDS_DATETIME dt{d, (TDS_INT) (((long long) (d - first) * 7919) % 25920000)};
		TDSDATEREC dr;
		memset(&dr, 0, sizeof(dr));
		ASSERT_EQ(tds_datecrack(SYBDATETIME, &dt, &dr), 1);
		const sys_days sd = epoch + days{d};
		const year_month_day ymd{sd};
		// `dayofyear` counts from 1, hence the + 1 on the distance from 1 January; `month` counts
		// from 0, and weekday 0 is Sunday.
		const auto jan1 = sys_days(ymd.year() / January / 1);
		if (dr.year != (int) ymd.year() || dr.month + 1 != (int) (unsigned) ymd.month()
		    || dr.day != (int) (unsigned) ymd.day() || dr.dayofyear != (sd - jan1).count() + 1
		    || dr.weekday != (int) weekday{sd}.c_encoding())
			FAIL() << "day " << d << " cracks to " << dr.year << "-" << dr.month + 1 << "-" << dr.day;

		CONV_RESULT cr;
		// With TDS_CONV_TO_CHAR_BUFFER the text lands in `buf`, so there is nothing to free.
		cr.cc.c = buf;
		cr.cc.len = sizeof(buf);
		TDS_INT n = tds_convert(&dc.ctx, SYBDATETIME, (const TDS_CHAR *) &dt, 8, TDS_CONV_TO_CHAR_BUFFER, &cr);
		// Ten characters of date, a space and twelve of time make 23, since each year in the range
		// has four digits.
		ASSERT_EQ(n, 23) << d;
		CONV_RESULT back;
		// Milliseconds are enough to recover the tick: tick 2 is 6.67 ms, prints as 007, and 7 ms
		// is 2.1 ticks, which rounds back to 2.
		ASSERT_EQ(tds_convert(nullptr, SYBCHAR, buf, n, SYBDATETIME, &back), 8) << std::string(buf, n);
		if (back.dt.dtdays != dt.dtdays || back.dt.dttime != dt.dttime)
			FAIL() << std::string(buf, n) << " parses to " << back.dt.dtdays << "/" << back.dt.dttime;
	}
}

struct TextCase {
	const char *text;
	TDS_INT rc;           /* 8 or a failure code */
	// Expected fields, with `m` counted from 1. Rejected cases leave them at zero, and they are
	// not looked at.
	int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
};

const TextCase text_cases[] = {
	{"", 8, 1900, 1, 1, 0, 0, 0, 0},
	{"   ", 8, 1900, 1, 1, 0, 0, 0, 0},
	{"Dec 31 2008 10:30PM", 8, 2008, 12, 31, 22, 30, 0, 0},
	{"31 dec 2008 22:30", 8, 2008, 12, 31, 22, 30, 0, 0},
	{"2008-12-31 22:30:00.000", 8, 2008, 12, 31, 22, 30, 0, 0},
	{"12/31/2008 10:30pm", 8, 2008, 12, 31, 22, 30, 0, 0},
	{"20081231 22:30", 8, 2008, 12, 31, 22, 30, 0, 0},
	{"081231", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"10 pm 31 Dec 2008", 8, 2008, 12, 31, 22, 0, 0, 0},
	{"December 31, 2008", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"31-dec-2008", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"31dec2008", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"31-Dec-08", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"12.31.2008", 8, 2008, 12, 31, 0, 0, 0, 0},
	{"1/2/49", 8, 2049, 1, 2, 0, 0, 0, 0},
	{"1/2/50", 8, 1950, 1, 2, 0, 0, 0, 0},
	{"Jan 2008", 8, 2008, 1, 1, 0, 0, 0, 0},
	{"15", 8, 1900, 1, 1, 0, 0, 0, 0},
	{"2008-02-29", 8, 2008, 2, 29, 0, 0, 0, 0},
	{"2000-02-29", 8, 2000, 2, 29, 0, 0, 0, 0},
	{"10:30:45.5", 8, 1900, 1, 1, 10, 30, 45, 500},
	{"10:30:45:5", 8, 1900, 1, 1, 10, 30, 45, 7},     /* 5 ms is 1.5 ticks, rounded up */
	{"10:30:45.05", 8, 1900, 1, 1, 10, 30, 45, 50},
	{"10:30:45.0500", 8, 1900, 1, 1, 10, 30, 45, 50},
	{"10:30:45.1234", 8, 1900, 1, 1, 10, 30, 45, 123},
	{"10:30:45.002", 8, 1900, 1, 1, 10, 30, 45, 3},
	{"12/31/2008 23:59:59.999", 8, 2009, 1, 1, 0, 0, 0, 0},
	{"12:00am", 8, 1900, 1, 1, 0, 0, 0, 0},
	{"12:00pm", 8, 1900, 1, 1, 12, 0, 0, 0},
	{"9999-12-31 23:59:59.997", 8, 9999, 12, 31, 23, 59, 59, 997},
	{"1753-01-01", 8, 1753, 1, 1, 0, 0, 0, 0},
	/* rejected */
	{"31-xyz-2008", TDS_CONV_BAD_SYNTAX},
	{"1/2/1752", TDS_CONV_BAD_SYNTAX},
	{"13/01/2008", TDS_CONV_BAD_SYNTAX},
	{"2008-02-30", TDS_CONV_BAD_SYNTAX},
	{"2007-02-29", TDS_CONV_BAD_SYNTAX},
	{"1900-02-29", TDS_CONV_BAD_SYNTAX},
	{"31 April 2008", TDS_CONV_BAD_SYNTAX},
	{"April 31 2008", TDS_CONV_BAD_SYNTAX},
	{"0pm", TDS_CONV_BAD_SYNTAX},
	{"25:00", TDS_CONV_BAD_SYNTAX},
	{"24pm", TDS_CONV_BAD_SYNTAX},
	{"10:60", TDS_CONV_BAD_SYNTAX},
	{"10:30:45:1000", TDS_CONV_BAD_SYNTAX},
	{"Dec 31 2008 xyz", TDS_CONV_BAD_SYNTAX},
	{"Dec 31 2008 10:30 PM", TDS_CONV_BAD_SYNTAX},
	{"99999999999999999999:00", TDS_CONV_BAD_SYNTAX},
	{"12345", TDS_CONV_BAD_SYNTAX},
	{"2008-12-31x", TDS_CONV_BAD_SYNTAX},
	{"10000-01-01", TDS_CONV_BAD_SYNTAX},
};

TEST(DateText, FormsAcceptedAndRejected)
{
	for (const TextCase &c : text_cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		TDS_INT rc = parse(c.text, SYBDATETIME, &cr);
		ASSERT_EQ(rc, c.rc);
		// After a rejection there is no date in `cr` to crack.
		if (rc < 0)
			continue;
		TDSDATEREC dr;
		ASSERT_EQ(tds_datecrack(SYBDATETIME, &cr.dt, &dr), 1);
		EXPECT_EQ(dr.year, c.y);
		EXPECT_EQ(dr.month + 1, c.m);
		EXPECT_EQ(dr.day, c.d);
		EXPECT_EQ(dr.hour, c.h);
		EXPECT_EQ(dr.minute, c.mi);
		EXPECT_EQ(dr.second, c.s);
		EXPECT_EQ(dr.millisecond, c.ms);
	}
}

TEST(DateText, KnownDayNumbersAndTicks)
{
	CONV_RESULT cr;
	ASSERT_EQ(parse("Dec 31 2008 10:30PM", SYBDATETIME, &cr), 8);
	EXPECT_EQ(cr.dt.dtdays, 39811);
	// 22:30 is 1350 minutes, or 24300000 ticks.
	EXPECT_EQ(cr.dt.dttime, (22 * 60 + 30) * 60 * 300);
	ASSERT_EQ(parse("10:30:45.1234", SYBDATETIME, &cr), 8);
	// The remainder by 300 leaves only the ticks within the second.
	EXPECT_EQ(cr.dt.dttime % 300, 37); /* 123.4 ms, the nearest tick */
	ASSERT_EQ(parse("10:30:45.05", SYBDATETIME, &cr), 8);
	EXPECT_EQ(cr.dt.dttime % 300, 15);
}

// SYBDATETIME4 holds days 0 to 65535, 1900-01-01 to 2079-06-06, and whole minutes. A readable date
// outside that span is an overflow, not bad syntax.
TEST(DateText, SmallDatetimeRange)
{
	struct {
		const char *text;
		TDS_INT rc;
		int days = 0, minutes = 0;
	} cases[] = {
		{"1900-01-01", 4, 0, 0},
		{"2079-06-06 23:59", 4, 65535, 1439},
		{"2008-12-31 23:59:59", 4, 39811, 1439}, /* seconds dropped */
		{"1899-12-31", TDS_CONV_OVERFLOW},
		{"1753-01-01", TDS_CONV_OVERFLOW},
		{"2079-06-07", TDS_CONV_OVERFLOW},
		{"9999-12-31", TDS_CONV_OVERFLOW},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		CONV_RESULT cr;
		ASSERT_EQ(parse(c.text, SYBDATETIME4, &cr), c.rc);
		if (c.rc > 0) {
			EXPECT_EQ(cr.dt4.days, c.days);
			EXPECT_EQ(cr.dt4.minutes, c.minutes);
		}
	}
	// The same limits, reached from a DATETIME value. Minutes are cut, not rounded: 25919999 ticks
	// at 18000 a minute give 1439, so the last tick of day 65535 does not spill into day 65536.
	struct {
		TDS_INT days, ticks, rc;
	} from_datetime[] = {
		{0, 150, 4}, {65535, 25919999, 4}, {-1, 0, TDS_CONV_OVERFLOW}, {65536, 0, TDS_CONV_OVERFLOW},
		{2958463, 0, TDS_CONV_OVERFLOW},
	};
	for (const auto &c : from_datetime) {
		TDS_DATETIME dt{c.days, c.ticks};
		CONV_RESULT cr;
		ASSERT_EQ(tds_convert(nullptr, SYBDATETIME, (const TDS_CHAR *) &dt, 8, SYBDATETIME4, &cr), c.rc) << c.days;
		if (c.rc > 0) {
			EXPECT_EQ(cr.dt4.days, c.days);
			EXPECT_EQ(cr.dt4.minutes, (TDS_UINT) c.ticks / 18000);
		}
	}
}

TEST(DateCrack, EdgeValues)
{
	TDSDATEREC dr;
	TDS_DATETIME dt{0, 0};
	ASSERT_EQ(tds_datecrack(SYBDATETIME, &dt, &dr), 1);
	EXPECT_EQ(dr.year, 1900);
	// 1 January 1900 was a Monday.
	EXPECT_EQ(dr.weekday, 1);
	EXPECT_EQ(dr.dayofyear, 1);
	EXPECT_EQ(dr.quarter, 0);
	EXPECT_EQ(dr.week, -1);

	// Ticks round to the nearest millisecond: 1 is 3.33 and gives 3, 2 is 6.67 and gives 7, 299 is
	// 996.67 and gives 997.
	struct {
		TDS_INT ticks;
		int h, mi, s, ms;
	} ticks[] = {{25919999, 23, 59, 59, 997}, {1, 0, 0, 0, 3}, {2, 0, 0, 0, 7}, {299, 0, 0, 0, 997}};
	for (const auto &t : ticks) {
		dt = {0, t.ticks};
		tds_datecrack(SYBDATETIME, &dt, &dr);
		EXPECT_EQ(dr.hour, t.h);
		EXPECT_EQ(dr.minute, t.mi);
		EXPECT_EQ(dr.second, t.s);
		EXPECT_EQ(dr.millisecond, t.ms) << t.ticks;
	}

	// 2000 is a leap year, being divisible by 400; 1900 is not.
	dt = {days_from_1900(2000, 12, 31), 0};
	tds_datecrack(SYBDATETIME, &dt, &dr);
	EXPECT_EQ(dr.dayofyear, 366);
	dt = {days_from_1900(1900, 12, 31), 0};
	tds_datecrack(SYBDATETIME, &dt, &dr);
	EXPECT_EQ(dr.dayofyear, 365);

	TDS_DATETIME4 dt4{65535, 1439};
	ASSERT_EQ(tds_datecrack(SYBDATETIME4, &dt4, &dr), 1);
	EXPECT_EQ(dr.year, 2079);
	// Month 5 is June, as months count from 0.
	EXPECT_EQ(dr.month, 5);
	EXPECT_EQ(dr.day, 6);
	EXPECT_EQ(dr.hour, 23);
	EXPECT_EQ(dr.minute, 59);

	TDSDATEREC untouched;
	// The fill pattern makes a write to `year` visible: a type that is not a date must return 0
	// and leave it alone.
	memset(&untouched, 0x5a, sizeof(untouched));
	EXPECT_EQ(tds_datecrack(SYBINT4, &dt, &untouched), 0);
	EXPECT_EQ(untouched.year, 0x5a5a5a5a);

	/* wire values far outside the calendar must not overflow the arithmetic */
	dt = {INT32_MIN, -1};
	// Only the return value is checked here; the fields cracked from such values are not.
	EXPECT_EQ(tds_datecrack(SYBDATETIME, &dt, &dr), 1);
	dt = {INT32_MAX, INT32_MAX};
	EXPECT_EQ(tds_datecrack(SYBDATETIME, &dt, &dr), 1);
}

TEST(DateFormat, PercentZAndLimits)
{
	TDSDATEREC dr{};
	// Month 11 is December. The fields are set by hand, so nothing ties `dayofyear` to the date.
	dr.year = 2008, dr.month = 11, dr.day = 31, dr.hour = 22, dr.minute = 30, dr.millisecond = 5;
	dr.dayofyear = 366, dr.weekday = 3;
	struct {
		const char *fmt, *want;
	} cases[] = {
		{"%b %e %Y %I:%M%p", "Dec 31 2008 10:30PM"},
		{"%H:%M:%S.%z", "22:30:00.005"},
		{"%z at start", "005 at start"},
		{"%%z", "%z"},
		{"%%%z", "%005"},
		{"%j", "366"},
	};
	char buf[64];
	for (const auto &c : cases) {
		size_t n = tds_strftime(buf, sizeof(buf), c.fmt, &dr);
		EXPECT_EQ(std::string(buf, n), c.want) << c.fmt;
	}
	/* only the first %z is ours; the next one reaches strftime as its own conversion */
	size_t twice = tds_strftime(buf, sizeof(buf), "%z %z", &dr);
	EXPECT_EQ(std::string(buf, 4), "005 ");
	EXPECT_NE(std::string(buf, twice), "005 005");
	dr.dayofyear = 1;
	// `dayofyear` alone drives %j: the record still says 31 December, yet prints 001.
	EXPECT_EQ(std::string(buf, tds_strftime(buf, sizeof(buf), "%j", &dr)), "001");
	// The date needs ten characters and a terminator; text that does not fit yields 0.
	EXPECT_EQ(tds_strftime(buf, 5, "%Y-%m-%d", &dr), 0u);
	std::string long_fmt(200, 'x');
	long_fmt += "%z";
	size_t n = tds_strftime(buf, sizeof(buf), long_fmt.c_str(), &dr);
	EXPECT_EQ(n, 0u);
	std::string big(300, 0);
	n = tds_strftime(big.data(), big.size(), long_fmt.c_str(), &dr);
	EXPECT_EQ(std::string(big.data(), n), std::string(200, 'x') + "005");
}

TEST(DateFormat, ConversionToTextUsesLocaleFormat)
{
	// The two extra ticks are 6.67 ms, which only a format with %z shows, as 007.
	TDS_DATETIME dt{39811, (22 * 3600 + 30 * 60) * 300 + 2};
	TDS_DATETIME4 dt4{39811, 22 * 60 + 30};
	DateContext standard(STD_DATETIME_FMT);
	EXPECT_EQ(to_text(&standard.ctx, SYBDATETIME, &dt), "Dec 31 2008 10:30PM");
	EXPECT_EQ(to_text(&standard.ctx, SYBDATETIME4, &dt4), "Dec 31 2008 10:30PM");
	DateContext iso("%Y-%m-%d %H:%M:%S.%z");
	EXPECT_EQ(to_text(&iso.ctx, SYBDATETIME, &dt), "2008-12-31 22:30:00.007");
	/* a format whose text passes the 30-byte working buffer is delivered whole */
	DateContext verbose("%A, %d %B %Y, at %H hours %M minutes and %S.%z seconds");
	EXPECT_EQ(to_text(&verbose.ctx, SYBDATETIME, &dt),
		  "Wednesday, 31 December 2008, at 22 hours 30 minutes and 00.007 seconds");
	DateContext empty("");
	// An empty format is a success with no text, and does not fall back to the standard format.
	EXPECT_EQ(to_text(&empty.ctx, SYBDATETIME, &dt), "");
	/* no locale format: the standard one */
	EXPECT_EQ(to_text(nullptr, SYBDATETIME, &dt), "Dec 31 2008 10:30PM");

	char small[5];
	CONV_RESULT cr;
	cr.cc.c = small;
	cr.cc.len = sizeof(small);
	// The result is the full length, 23, although only five bytes fit. They fill `small` with no
	// terminator, so the return value must not be used as the count of bytes stored.
	EXPECT_EQ(tds_convert(&iso.ctx, SYBDATETIME, (const TDS_CHAR *) &dt, 8, TDS_CONV_TO_CHAR_BUFFER, &cr), 23);
	EXPECT_EQ(std::string(small, 5), "2008-");
}

TEST(DateConvert, BetweenDateTypesAndBinary)
{
	TDS_DATETIME4 dt4{100, 61};
	CONV_RESULT cr;
	ASSERT_EQ(tds_convert(nullptr, SYBDATETIME4, (const TDS_CHAR *) &dt4, 4, SYBDATETIME, &cr), 8);
	EXPECT_EQ(cr.dt.dtdays, 100);
	// 61 minutes at 18000 ticks each.
	EXPECT_EQ(cr.dt.dttime, 61 * 18000);
	TDS_DATETIME dt{7, 123456};
	ASSERT_EQ(tds_convert(nullptr, SYBDATETIME, (const TDS_CHAR *) &dt, 8, SYBVARBINARY, &cr), 8);
	// The binary form is the eight bytes of the structure as they lie in memory.
	EXPECT_EQ(memcmp(cr.ib, &dt, 8), 0);
	// Freed before the next call reuses `cr`.
	free(cr.ib);
	EXPECT_EQ(tds_convert(nullptr, SYBDATETIME, (const TDS_CHAR *) &dt, 8, SYBINT4, &cr), TDS_CONV_UNSUPPORTED);
}

} // namespace
