// Value conversion beside the C library doing the same work: int, float, money, numeric and
// datetime to text and back. Compare each Ours/Libc pair within one run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tdsconvert.h"
#include "tdstext.h"

#include <charconv>

namespace {

// The converter's text target points at the object's own buffer, so a copy of a TextBuffer would
// still write into the original's buf. Each benchmark builds one before its timed loop and reuses
// it.
struct TextBuffer {
	char buf[64];
	CONV_RESULT cr;
	TextBuffer()
	{
		cr.cc.c = buf;
		cr.cc.len = sizeof(buf);
	}
};

// The value tables down to date_texts hold eight entries each because the loops index them with
// i++ & 7; a table of another length needs another mask. int_texts spells the same numbers in the
// same order, so both directions convert equal values.
const TDS_INT ints[] = {0, 7, -42, 123456, -2147483647, 99999, 31415926, -100};
const double floats[] = {0.1, -2.5e10, 3.141592653589793, 1e-7, 123456.789, -0.0029, 42.0, 6.02e23};
const char *int_texts[] = {"0", "7", "-42", "123456", "-2147483647", "99999", "31415926", "-100"};
const char *float_texts[] = {"0.1", "-2.5e10", "3.141592653589793", "1e-7", "123456.789", "-0.0029", "42", "6.02e23"};
const char *money_texts[] = {"0.10", "-25000.25", "3.1416", "12.5", "123456.789", "-0.0029", "42", "922337203685.4775"};
// No entry has more than two decimals, which matches the scale of 2 asked for wherever these texts
// are converted.
const char *numeric_texts[] = {"0.10", "-25000.25", "3.14", "12.50", "123456.78", "-0.01", "42.00", "9223372036.85"};
// The rows include a leap day, a date before 1970 and the two ends of the datetime range,
// 1753-01-01 and 9999-12-31 23:59:59.997.
const char *date_texts[] = {"2008-12-31 22:30:00.000", "1999-01-01 00:00:00.000", "2024-02-29 12:00:00.000",
			    "1753-01-01 00:00:00.000", "9999-12-31 23:59:59.997", "2000-06-15 08:15:30.500",
			    "1970-01-01 00:00:00.000", "2079-06-06 23:59:00.000"};

void BM_IntToText_Ours(benchmark::State &state)
{
	TextBuffer t;
	size_t i = 0;
	for (auto _ : state) {
		TDS_INT v = ints[i++ & 7];
		// DoNotOptimize keeps the compiler from dropping a call whose result nobody reads.
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBINT4, (const TDS_CHAR *) &v, 4, TDS_CONV_TO_CHAR_BUFFER, &t.cr));
	}
}
void BM_IntToText_Libc(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%d", ints[i++ & 7]));
}

void BM_TextToInt_Ours(benchmark::State &state)
{
	CONV_RESULT cr;
	size_t i = 0;
	for (auto _ : state) {
		const char *s = int_texts[i++ & 7];
		// The strlen is timed as part of the conversion: tds_convert takes a length, while strtol
		// finds the end of the text by itself.
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBVARCHAR, s, (TDS_UINT) strlen(s), SYBINT4, &cr));
	}
}
void BM_TextToInt_Libc(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(strtol(int_texts[i++ & 7], nullptr, 10));
}

void BM_FloatToText_Ours(benchmark::State &state)
{
	TextBuffer t;
	size_t i = 0;
	for (auto _ : state) {
		double v = floats[i++ & 7];
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBFLT8, (const TDS_CHAR *) &v, 8, TDS_CONV_TO_CHAR_BUFFER, &t.cr));
	}
}
void BM_FloatToText_Libc(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%.16g", floats[i++ & 7]));
}

void BM_TextToFloat_Ours(benchmark::State &state)
{
	CONV_RESULT cr;
	size_t i = 0;
	for (auto _ : state) {
		const char *s = float_texts[i++ & 7];
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBVARCHAR, s, (TDS_UINT) strlen(s), SYBFLT8, &cr));
	}
}
void BM_TextToFloat_Libc(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(strtod(float_texts[i++ & 7], nullptr));
}

/* money as text: the C library's way is to print the scaled integer parts */
void BM_MoneyToText_Ours(benchmark::State &state)
{
	TextBuffer t;
	size_t i = 0;
	for (auto _ : state) {
		TDS_MONEY m;
		// The factor gives the amounts digits in all four decimals: 7 becomes 70049, which is
		// 7.0049 in units of 1/10000. The cast comes before the product because 31415926 * 10007
		// does not fit 32 bits.
		m.mny = (TDS_INT8) ints[i++ & 7] * 10007;
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBMONEY, (const TDS_CHAR *) &m, 8, TDS_CONV_TO_CHAR_BUFFER, &t.cr));
	}
}
void BM_MoneyToText_Libc(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	for (auto _ : state) {
		long long u = (long long) ints[i++ & 7] * 10007;
		// Rounds 1/10000 units to cents on the absolute value, so that halves go away from zero
		// for both signs: -42 gives -420294, then (420294 + 50) / 100 = 4203, printed as -42.03.
		long long cents = (llabs(u) + 50) / 100;
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%s%lld.%02lld", u < 0 ? "-" : "", cents / 100, cents % 100));
	}
}

void BM_TextToMoney_Ours(benchmark::State &state)
{
	CONV_RESULT cr;
	size_t i = 0;
	for (auto _ : state) {
		const char *s = money_texts[i++ & 7];
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBVARCHAR, s, (TDS_UINT) strlen(s), SYBMONEY, &cr));
	}
}
void BM_TextToMoney_Libc(benchmark::State &state)
{
	size_t i = 0;
	// Money counts 1/10000 units, hence the factor. llround is needed because a decimal fraction
	// such as 3.1416 has no exact double, and truncating the product could lose a unit.
	for (auto _ : state)
		benchmark::DoNotOptimize(std::llround(strtod(money_texts[i++ & 7], nullptr) * 10000.0));
}

// Empty until make_numerics fills it, so a benchmark that reads it must call that first, outside
// its timed loop. Filling it again stores the same values.
TDS_NUMERIC numerics[8];
void make_numerics()
{
	for (int k = 0; k < 8; ++k) {
		CONV_RESULT cr;
		// Clearing must come before precision and scale are set, since these two tell the
		// conversion what shape of numeric to produce: 18 digits, two of them after the point.
		memset(&cr, 0, sizeof(cr));
		cr.n.precision = 18;
		cr.n.scale = 2;
		tds_convert(nullptr, SYBVARCHAR, numeric_texts[k], (TDS_UINT) strlen(numeric_texts[k]), SYBNUMERIC, &cr);
		numerics[k] = cr.n;
	}
}

void BM_NumericToText_Ours(benchmark::State &state)
{
	make_numerics();
	TextBuffer t;
	size_t i = 0;
	for (auto _ : state) {
		const TDS_NUMERIC &n = numerics[i++ & 7];
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBNUMERIC, (const TDS_CHAR *) &n, sizeof(n), TDS_CONV_TO_CHAR_BUFFER, &t.cr));
	}
}
/* the same digits printed from a scaled 64-bit integer */
void BM_NumericToText_Libc(benchmark::State &state)
{
	// The entries of numeric_texts times 100, in the same order: -25000.25 is -2500025.
	static const long long scaled[] = {10, -2500025, 314, 1250, 12345678, -1, 4200, 922337203685};
	char buf[64];
	size_t i = 0;
	for (auto _ : state) {
		long long v = scaled[i++ & 7];
		// The sign is printed apart from the digits because -1 / 100 is 0 and would lose it; this
		// way -1 comes out as -0.01.
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%s%lld.%02lld", v < 0 ? "-" : "", llabs(v) / 100, llabs(v) % 100));
	}
}

void BM_TextToNumeric_Ours(benchmark::State &state)
{
	CONV_RESULT cr;
	size_t i = 0;
	for (auto _ : state) {
		const char *s = numeric_texts[i++ & 7];
		// Set again on every pass, because cr is also where the previous conversion put its
		// result.
		cr.n.precision = 18;
		cr.n.scale = 2;
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBVARCHAR, s, (TDS_UINT) strlen(s), SYBNUMERIC, &cr));
	}
}
void BM_TextToNumeric_Libc(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(strtod(numeric_texts[i++ & 7], nullptr));
}

// Only the date format is filled in. It asks for the layout that the C library twin builds with
// strftime and snprintf.
TDSLOCALE iso_locale = {nullptr, nullptr, const_cast<char *>("%Y-%m-%d %H:%M:%S.%z")};
TDSCONTEXT iso_ctx = {&iso_locale, nullptr, nullptr, nullptr, nullptr};

void BM_DatetimeToText_Ours(benchmark::State &state)
{
	TextBuffer t;
	size_t i = 0;
	for (auto _ : state) {
		// Days run from 39811 (2008-12-31) in steps of 37 for 1024 values, into the year 2112. A
		// day has 300 * 86400 = 25920000 ticks, so the modulus keeps the time within one day.
		TDS_DATETIME dt{(TDS_INT) (39811 + (i & 1023) * 37), (TDS_INT) ((i * 7919) % 25920000)};
		++i;
		benchmark::DoNotOptimize(tds_convert(&iso_ctx, SYBDATETIME, (const TDS_CHAR *) &dt, 8, TDS_CONV_TO_CHAR_BUFFER, &t.cr));
	}
}
void BM_DatetimeToText_Libc(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	for (auto _ : state) {
		// The same instant as in the Ours twin, as Unix time: 25567 days lie between 1900-01-01
		// and 1970-01-01, and 300 ticks make a second. For i = 1 the time of day is 7919 / 300 =
		// 26 s.
		time_t secs = (time_t) (39811 - 25567 + (i & 1023) * 37) * 86400 + (time_t) ((i * 7919) % 25920000) / 300;
		// The day modulus can be left out here because 25920000 is a multiple of 300. For i = 1
		// the rest is 119 ticks, which gives 396 ms.
		unsigned ms = (unsigned) ((i * 7919) % 300) * 10 / 3;
		++i;
		struct tm tm;
		gmtime_r(&secs, &tm);
		// strftime returns the length it wrote, which is where the milliseconds are appended.
		size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
		benchmark::DoNotOptimize(snprintf(buf + n, sizeof(buf) - n, ".%03u", ms));
	}
}

void BM_TextToDatetime_Ours(benchmark::State &state)
{
	CONV_RESULT cr;
	size_t i = 0;
	for (auto _ : state) {
		const char *s = date_texts[i++ & 7];
		benchmark::DoNotOptimize(tds_convert(nullptr, SYBVARCHAR, s, (TDS_UINT) strlen(s), SYBDATETIME, &cr));
	}
}
void BM_TextToDatetime_Libc(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		struct tm tm;
		// strptime sets only the fields its format names, so the others must start at zero.
		memset(&tm, 0, sizeof(tm));
		// The format ends at the seconds, so rest points at the fraction, which this side does not
		// parse.
		const char *rest = strptime(date_texts[i++ & 7], "%Y-%m-%d %H:%M:%S", &tm);
		benchmark::DoNotOptimize(rest);
		// timegm reads the fields as UTC, which keeps local time zone rules out of the
		// measurement.
		benchmark::DoNotOptimize(timegm(&tm));
	}
}

/* The row path of a client: "%.16g" of values like a table's floats, without the dispatcher. */
const double row_floats[] = {1.0 / 7, 142857.0 / 7, 3.25, 0.1, 98765.4321, 1e-3 / 7, 12345678.0 / 7, 2.0 / 3};

void BM_FloatText16_Fast(benchmark::State &state)
{
	char buf[TDS_FLOAT_TEXT_SIZE];
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(tds_float_text(row_floats[i++ & 7], 16, buf));
}
void BM_FloatText16_ToChars(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	// to_chars with general format and precision 16 gives the digits of %.16g without consulting
	// the locale; it writes no terminating zero.
	for (auto _ : state)
		benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof(buf), row_floats[i++ & 7], std::chars_format::general, 16));
}

/* The default date format, cracked and formatted as a row path does it. */
void BM_DatetimeDefaultFormat_Ours(benchmark::State &state)
{
	char buf[30];
	size_t i = 0;
	for (auto _ : state) {
		TDS_DATETIME dt{(TDS_INT) (39811 + (i & 1023) * 37), (TDS_INT) ((i * 7919) % 25920000)};
		++i;
		// Two steps: tds_datecrack splits the days and ticks into calendar fields, then
		// tds_strftime prints them. For i = 0 the text is Dec 31 2008 12:00AM, 19 characters, well
		// within buf.
		TDSDATEREC dr;
		memset(&dr, 0, sizeof(dr));
		tds_datecrack(SYBDATETIME, &dt, &dr);
		benchmark::DoNotOptimize(tds_strftime(buf, sizeof(buf), STD_DATETIME_FMT, &dr));
	}
}
void BM_DatetimeDefaultFormat_Libc(benchmark::State &state)
{
	char buf[64];
	size_t i = 0;
	for (auto _ : state) {
		// No milliseconds are worked out here, since STD_DATETIME_FMT stops at the minutes.
		time_t secs = (time_t) (39811 - 25567 + (i & 1023) * 37) * 86400 + (time_t) ((i * 7919) % 25920000) / 300;
		++i;
		struct tm tm;
		gmtime_r(&secs, &tm);
		benchmark::DoNotOptimize(strftime(buf, sizeof(buf), STD_DATETIME_FMT, &tm));
	}
}

} // namespace

// Benchmarks run in the order they are registered, so keeping each pair together puts its two
// results on neighbouring lines.
BENCHMARK(BM_IntToText_Ours);
BENCHMARK(BM_IntToText_Libc);
BENCHMARK(BM_TextToInt_Ours);
BENCHMARK(BM_TextToInt_Libc);
BENCHMARK(BM_FloatToText_Ours);
BENCHMARK(BM_FloatToText_Libc);
BENCHMARK(BM_TextToFloat_Ours);
BENCHMARK(BM_TextToFloat_Libc);
BENCHMARK(BM_MoneyToText_Ours);
BENCHMARK(BM_MoneyToText_Libc);
BENCHMARK(BM_TextToMoney_Ours);
BENCHMARK(BM_TextToMoney_Libc);
BENCHMARK(BM_NumericToText_Ours);
BENCHMARK(BM_NumericToText_Libc);
BENCHMARK(BM_TextToNumeric_Ours);
BENCHMARK(BM_TextToNumeric_Libc);
BENCHMARK(BM_DatetimeToText_Ours);
BENCHMARK(BM_DatetimeToText_Libc);
BENCHMARK(BM_TextToDatetime_Ours);
BENCHMARK(BM_TextToDatetime_Libc);

BENCHMARK(BM_FloatText16_Fast);
BENCHMARK(BM_FloatText16_ToChars);
BENCHMARK(BM_DatetimeDefaultFormat_Ours);
BENCHMARK(BM_DatetimeDefaultFormat_Libc);

BENCHMARK_MAIN();
