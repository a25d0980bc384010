// Fixed-size sources: one table of source x destination x value at the range edges of each
// type, and the capability matrix checked against what the converters do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tdsconvert.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the object bytes of v unchanged, in the byte order of the host, so T has to be trivially
// copyable. The vector is exactly sizeof(T) long, and that size later becomes the source length
// given to tds_convert.
template <typename T> Bytes raw(T v)
{
	Bytes b(sizeof(T));
	memcpy(b.data(), &v, sizeof(T));
	return b;
}

// Units are ten-thousandths: money(12345) stands for 1.2345 and money(10000) for 1. Passing whole
// units keeps the edge values exact, with no floating point step on the way.
Bytes money(TDS_INT8 units)
{
	TDS_MONEY m;
	m.mny = units;
	return raw(m);
}

// Same scale as money() but in 32 bits, so INT32_MIN units is -214748.3648.
Bytes money4(TDS_INT units) { return raw(TDS_MONEY4{units}); }

/* a decimal from its text, through the text parser (tested on its own in numeric_test) */
Bytes numeric(const char *text, int prec, int scale)
{
	CONV_RESULT cr;
	memset(&cr, 0, sizeof(cr));
	// Precision and scale are inputs to the conversion, read from the result structure, so they
	// have to be set after the memset and before the call.
	cr.n.precision = (unsigned char) prec;
	cr.n.scale = (unsigned char) scale;
	// EXPECT and not ASSERT, because ASSERT returns without a value and this function returns one.
	// After a failed parse the row is still built, from whatever cr.n then holds. 35 is the return
	// value these tests expect of each successful conversion to a numeric.
	EXPECT_EQ(tds_convert(nullptr, SYBCHAR, text, (TDS_UINT) strlen(text), SYBNUMERIC, &cr), 35) << text;
	return raw(cr.n);
}

/* The result in one comparable text form per destination. */
std::string render(int dest, const CONV_RESULT &cr, TDS_INT rc)
{
	// Shared by the number, numeric and hex cases. Numeric results in the table have up to 38
	// digits, so sign, point and terminator fit easily.
	char buf[100];
	switch (dest) {
	// Both one-byte destinations deliver in ti. A bit is printed as the stored byte, not as 0 or
	// 1, which is how a kept 7 shows up in the table.
	case SYBINT1: case SYBBIT: return std::to_string(cr.ti);
	case SYBINT2: return std::to_string(cr.si);
	case SYBINT4: return std::to_string(cr.i);
	case SYBINT8: return std::to_string(cr.bi);
	// 17 significant digits tell any two doubles apart, as 9 do for floats below. The price is
	// that wanted strings show the binary value: -1.2345 appears as -1.2344999999999999.
	case SYBFLT8: snprintf(buf, sizeof(buf), "%.17g", cr.f); return buf;
	case SYBREAL: snprintf(buf, sizeof(buf), "%.9g", cr.r); return buf;
	case SYBMONEY: return std::to_string(cr.m.mny);
	case SYBMONEY4: return std::to_string(cr.m4.mny4);
	case SYBNUMERIC: case SYBDECIMAL:
		// A numeric that cannot be printed becomes a text that no row wants, so the row fails
		// instead of comparing leftover buffer contents.
		if (tds_numeric_to_string(&cr.n, buf) < 0)
			return "bad numeric";
		// Precision and scale are part of the compared text, so a converter that returns the right
		// number at another scale still fails: 123.45 asked for as (10,4) must read "123.4500
		// (10,4)".
		return buf + std::string(" (") + std::to_string(cr.n.precision) + "," + std::to_string(cr.n.scale) + ")";
	case SYBDATETIME: return std::to_string(cr.dt.dtdays) + "/" + std::to_string(cr.dt.dttime);
	case SYBDATETIME4: return std::to_string(cr.dt4.days) + "/" + std::to_string(cr.dt4.minutes);
	// The length comes from rc, not from a terminator, so a wrong count shows up as a wrong
	// string.
	case SYBVARCHAR: return std::string(cr.c, rc);
	case SYBVARBINARY: {
		std::string s;
		for (TDS_INT i = 0; i < rc; ++i) {
			// The cast matters where char is signed: without it a byte such as 0xab would be
			// widened to a negative int and print as ffffffab.
			snprintf(buf, sizeof(buf), "%02x", (unsigned char) cr.ib[i]);
			s += buf;
		}
		return s;
	}
	}
	// Reached for a destination with no case above. No row wants "?", so a row with a new
	// destination fails until its case is added here.
	return "?";
}

// One conversion and its expected outcome. It is an aggregate, so rows may leave out the trailing
// prec and scale and get the defaults.
struct Row {
	const char *name;
	int src;
	Bytes value;
	int dest;
	// Either a negative TDS_CONV code or the size in bytes of the result: 4 for an int4, 11 for
	// the text "-2147483648".
	TDS_INT rc;
	const char *want; /* the rendered result when rc >= 0 */
	// Used by the converter when the destination is numeric. The default (10,2) leaves eight
	// digits before the point, which is why 123456789 overflows it. 78 is passed by one row as a
	// precision that must be refused.
	int prec = 10, scale = 2;
};

// Powers of two are exact in double and also in float, so the casts to float in the real rows do
// not move the edge. two31 - 1 and two31 + 0.5 are exact in double as well.
const double two31 = 2147483648.0, two63 = 9223372036854775808.0;

// The table is a function-local static, built on the first call. numeric() runs conversions and
// expectations while the rows are made, and this way they run inside a test and not during static
// initialisation, before main.
const std::vector<Row> &rows()
{
	// Edges come in pairs, the last value that fits and the first that does not. 214748 * 10000 =
	// 2147480000 fits a money4, while 214749 * 10000 = 2147490000 passes 2147483647. Fractions are
	// cut toward zero, so -2147483648.5 still gives an int4 and -2147483649 does not. A datetime
	// counts 300 ticks a second: 1439 minutes * 60 * 300 = 25902000. The int4 to binary row
	// expects the low byte first, as on a little-endian host.
	static const std::vector<Row> r = {
		/* integers */
		{"int1 max", SYBINT1, raw<TDS_TINYINT>(255), SYBINT1, 1, "255"},
		{"int1 to text", SYBINT1, raw<TDS_TINYINT>(255), SYBVARCHAR, 3, "255"},
		{"int2 256 to int1", SYBINT2, raw<TDS_SMALLINT>(256), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"int2 -1 to int1", SYBINT2, raw<TDS_SMALLINT>(-1), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"int2 min", SYBINT2, raw<TDS_SMALLINT>(-32768), SYBINT2, 2, "-32768"},
		{"int2 to money4 unchecked", SYBINT2, raw<TDS_SMALLINT>(32767), SYBMONEY4, 4, "327670000"},
		{"int4 32768 to int2", SYBINT4, raw<TDS_INT>(32768), SYBINT2, TDS_CONV_OVERFLOW, ""},
		{"int4 -32769 to int2", SYBINT4, raw<TDS_INT>(-32769), SYBINT2, TDS_CONV_OVERFLOW, ""},
		{"int4 min to text", SYBINT4, raw<TDS_INT>(INT32_MIN), SYBVARCHAR, 11, "-2147483648"},
		{"int4 to binary", SYBINT4, raw<TDS_INT>(0x01020304), SYBVARBINARY, 4, "04030201"},
		{"int4 214748 to money4", SYBINT4, raw<TDS_INT>(214748), SYBMONEY4, 4, "2147480000"},
		{"int4 214749 to money4", SYBINT4, raw<TDS_INT>(214749), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"int4 -214749 to money4", SYBINT4, raw<TDS_INT>(-214749), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"int4 max to money", SYBINT4, raw<TDS_INT>(INT32_MAX), SYBMONEY, 8, "21474836470000"},
		{"int4 to numeric", SYBINT4, raw<TDS_INT>(-42), SYBNUMERIC, 35, "-42.00 (10,2)"},
		{"int4 to numeric too small", SYBINT4, raw<TDS_INT>(123456789), SYBNUMERIC, TDS_CONV_OVERFLOW, ""},
		{"int4 to bit", SYBINT4, raw<TDS_INT>(-3), SYBBIT, 1, "1"},
		{"int4 to real", SYBINT4, raw<TDS_INT>(16777217), SYBREAL, 4, "16777216"},
		{"int8 2^31 to int4", SYBINT8, raw<TDS_INT8>(2147483648LL), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"int8 -2^31 to int4", SYBINT8, raw<TDS_INT8>(-2147483648LL), SYBINT4, 4, "-2147483648"},
		{"int8 -2^31-1 to int4", SYBINT8, raw<TDS_INT8>(-2147483649LL), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"int8 min to text", SYBINT8, raw<TDS_INT8>(INT64_MIN), SYBVARCHAR, 20, "-9223372036854775808"},
		{"int8 max to numeric(19)", SYBINT8, raw<TDS_INT8>(INT64_MAX), SYBNUMERIC, 35, "9223372036854775807 (19,0)", 19, 0},
		{"int8 max to numeric(18)", SYBINT8, raw<TDS_INT8>(INT64_MAX), SYBNUMERIC, TDS_CONV_OVERFLOW, "", 18, 0},
		{"int8 min to numeric(19)", SYBINT8, raw<TDS_INT8>(INT64_MIN), SYBNUMERIC, 35, "-9223372036854775808 (19,0)", 19, 0},
		{"int8 -5 to money", SYBINT8, raw<TDS_INT8>(-5), SYBMONEY, 8, "-50000"},
		{"int8 money max", SYBINT8, raw<TDS_INT8>(922337203685477LL), SYBMONEY, 8, "9223372036854770000"},
		{"int8 past money", SYBINT8, raw<TDS_INT8>(922337203685478LL), SYBMONEY, TDS_CONV_OVERFLOW, ""},
		{"int8 past money4", SYBINT8, raw<TDS_INT8>(-214749), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"int8 to flt8", SYBINT8, raw<TDS_INT8>(INT64_MIN), SYBFLT8, 8, "-9.2233720368547758e+18"},
		/* floating point */
		{"flt8 2^31 to int4", SYBFLT8, raw(two31), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"flt8 2^31-1 to int4", SYBFLT8, raw(two31 - 1), SYBINT4, 4, "2147483647"},
		{"flt8 -2^31 to int4", SYBFLT8, raw(-two31), SYBINT4, 4, "-2147483648"},
		{"flt8 -2^31-0.5 to int4", SYBFLT8, raw(-two31 - 0.5), SYBINT4, 4, "-2147483648"},
		{"flt8 -2^31-1 to int4", SYBFLT8, raw(-two31 - 1), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"real 2^31 to int4", SYBREAL, raw((float) two31), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"flt8 2^63 to int8", SYBFLT8, raw(two63), SYBINT8, TDS_CONV_OVERFLOW, ""},
		{"flt8 -2^63 to int8", SYBFLT8, raw(-two63), SYBINT8, 8, "-9223372036854775808"},
		{"real 2^63 to int8", SYBREAL, raw((float) two63), SYBINT8, TDS_CONV_OVERFLOW, ""},
		{"flt8 nan to int4", SYBFLT8, raw(std::nan("")), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"flt8 nan to numeric", SYBFLT8, raw(std::nan("")), SYBNUMERIC, TDS_CONV_OVERFLOW, ""},
		{"flt8 255.9 to int1", SYBFLT8, raw(255.9), SYBINT1, 1, "255"},
		{"flt8 256 to int1", SYBFLT8, raw(256.0), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"flt8 -0.5 to int1", SYBFLT8, raw(-0.5), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"flt8 -32768.9 to int2", SYBFLT8, raw(-32768.9), SYBINT2, 2, "-32768"},
		{"flt8 to text", SYBFLT8, raw(0.1), SYBVARCHAR, 3, "0.1"},
		{"flt8 to text 16 digits", SYBFLT8, raw(1.0 / 3), SYBVARCHAR, 18, "0.3333333333333333"},
		{"real to text", SYBREAL, raw(0.1f), SYBVARCHAR, 3, "0.1"},
		{"flt8 0.0029 to money", SYBFLT8, raw(0.0029), SYBMONEY, 8, "29"},
		{"flt8 -0.0029 to money4", SYBFLT8, raw(-0.0029), SYBMONEY4, 4, "-29"},
		{"flt8 money max", SYBFLT8, raw(922337203685477.0), SYBMONEY, 8, "9223372036854770000"},
		{"flt8 past money", SYBFLT8, raw(922337203685478.0), SYBMONEY, TDS_CONV_OVERFLOW, ""},
		{"real past money", SYBREAL, raw(1e15f), SYBMONEY, TDS_CONV_OVERFLOW, ""},
		{"flt8 money4 max", SYBFLT8, raw(214748.0), SYBMONEY4, 4, "2147480000"},
		{"flt8 past money4", SYBFLT8, raw(214748.5), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"real 0.1 to numeric", SYBREAL, raw(0.1f), SYBNUMERIC, 35, "0.10 (10,2)"},
		{"flt8 0.00001 to numeric", SYBFLT8, raw(0.00001), SYBNUMERIC, 35, "0.00001 (10,5)", 10, 5},
		{"flt8 1e20 to numeric", SYBFLT8, raw(1e20), SYBNUMERIC, 35, "100000000000000000000 (38,0)", 38, 0},
		{"flt8 1.5e37 to numeric", SYBFLT8, raw(1.5e37), SYBNUMERIC, 35, "15000000000000000000000000000000000000 (38,0)", 38, 0},
		{"flt8 1e38 to numeric(38)", SYBFLT8, raw(1e38), SYBNUMERIC, TDS_CONV_OVERFLOW, "", 38, 0},
		{"flt8 tiny to numeric", SYBFLT8, raw(1.5e-300), SYBNUMERIC, 35, "0.00 (10,2)"},
		{"flt8 -123.456 to numeric", SYBFLT8, raw(-123.456), SYBNUMERIC, 35, "-123.45 (10,2)"},
		{"flt8 -1.25e-5 to numeric", SYBFLT8, raw(-1.25e-5), SYBNUMERIC, 35, "-0.0000125 (10,7)", 10, 7},
		{"flt8 1e300 to real", SYBFLT8, raw(1e300), SYBREAL, TDS_CONV_OVERFLOW, ""},
		{"flt8 to bit", SYBFLT8, raw(0.0), SYBBIT, 1, "0"},
		/* money */
		{"money 255.9999 to int1", SYBMONEY, money(2559999), SYBINT1, 1, "255"},
		{"money 256 to int1", SYBMONEY, money(2560000), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"money -0.9999 to int1", SYBMONEY, money(-9999), SYBINT1, 1, "0"},
		{"money -1 to int1", SYBMONEY, money(-10000), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"money int4 max", SYBMONEY, money(21474836479999LL), SYBINT4, 4, "2147483647"},
		{"money past int4", SYBMONEY, money(21474836480000LL), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"money 1.2345 to numeric", SYBMONEY, money(12345), SYBNUMERIC, 35, "1.2345 (10,4)", 10, 4},
		{"money min to numeric", SYBMONEY, money(INT64_MIN), SYBNUMERIC, 35, "-922337203685477.5808 (19,4)", 19, 4},
		{"money to text", SYBMONEY, money(12345), SYBVARCHAR, 4, "1.23"},
		{"money to money4 edge", SYBMONEY, money(INT32_MIN), SYBMONEY4, 4, "-2147483648"},
		{"money past money4", SYBMONEY, money(2147483648LL), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"money to flt8", SYBMONEY, money(-12345), SYBFLT8, 8, "-1.2344999999999999"},
		{"money to datetime", SYBMONEY, money(1), SYBDATETIME, TDS_CONV_UNSUPPORTED, ""},
		{"money4 1.2345 to numeric", SYBMONEY4, money4(12345), SYBNUMERIC, 35, "1.2345 (10,4)", 10, 4},
		{"money4 -0.5 to numeric", SYBMONEY4, money4(-5000), SYBNUMERIC, 35, "-0.5000 (10,4)", 10, 4},
		{"money4 -5 to numeric", SYBMONEY4, money4(-50000), SYBNUMERIC, 35, "-5.0000 (10,4)", 10, 4},
		{"money4 min to numeric", SYBMONEY4, money4(INT32_MIN), SYBNUMERIC, 35, "-214748.3648 (10,4)", 10, 4},
		{"money4 -0.5 to text", SYBMONEY4, money4(-5000), SYBVARCHAR, 5, "-0.50"},
		{"money4 -0.0049 to text", SYBMONEY4, money4(-49), SYBVARCHAR, 5, "-0.00"},
		{"money4 min to int2", SYBMONEY4, money4(-327680000), SYBINT2, 2, "-32768"},
		{"money4 past int2", SYBMONEY4, money4(327680000), SYBINT2, TDS_CONV_OVERFLOW, ""},
		{"money4 to money", SYBMONEY4, money4(INT32_MIN), SYBMONEY, 8, "-2147483648"},
		{"money4 to datetime", SYBMONEY4, money4(1), SYBDATETIME, TDS_CONV_UNSUPPORTED, ""},
		{"money4 to unique", SYBMONEY4, money4(1), SYBUNIQUE, TDS_CONV_UNSUPPORTED, ""},
		/* decimals */
		{"numeric -0.4 to int4", SYBNUMERIC, numeric("-0.4", 2, 1), SYBINT4, 4, "0"},
		{"numeric 2^31 to int4", SYBNUMERIC, numeric("2147483648", 10, 0), SYBINT4, TDS_CONV_OVERFLOW, ""},
		{"numeric 2^31-1 to int4", SYBNUMERIC, numeric("2147483647", 10, 0), SYBINT4, 4, "2147483647"},
		{"numeric -2^31 to int4", SYBNUMERIC, numeric("-2147483648", 10, 0), SYBINT4, 4, "-2147483648"},
		{"numeric 2^63-1 to int8", SYBNUMERIC, numeric("9223372036854775807", 20, 0), SYBINT8, 8, "9223372036854775807"},
		{"numeric 2^63 to int8", SYBNUMERIC, numeric("9223372036854775808", 20, 0), SYBINT8, TDS_CONV_OVERFLOW, ""},
		{"numeric -2^63 to int8", SYBNUMERIC, numeric("-9223372036854775808", 20, 0), SYBINT8, 8, "-9223372036854775808"},
		{"numeric -2^63-1 to int8", SYBNUMERIC, numeric("-9223372036854775809", 20, 0), SYBINT8, TDS_CONV_OVERFLOW, ""},
		{"numeric 256 to int1", SYBNUMERIC, numeric("256", 5, 0), SYBINT1, TDS_CONV_OVERFLOW, ""},
		{"numeric 255.9 to int1", SYBNUMERIC, numeric("255.9", 5, 1), SYBINT1, 1, "255"},
		{"numeric 0.5 to bit", SYBNUMERIC, numeric("0.5", 1, 1), SYBBIT, 1, "1"},
		{"numeric to text", SYBNUMERIC, numeric("-12.50", 5, 2), SYBVARCHAR, 6, "-12.50"},
		{"numeric to flt8", SYBNUMERIC, numeric("123.45", 5, 2), SYBFLT8, 8, "123.45"},
		{"numeric to money", SYBNUMERIC, numeric("123.4567", 7, 4), SYBMONEY, 8, "1234567"},
		{"numeric to money dropped", SYBNUMERIC, numeric("-1.23456", 6, 5), SYBMONEY, 8, "-12345"},
		{"numeric money max", SYBNUMERIC, numeric("922337203685477.5807", 19, 4), SYBMONEY, 8, "9223372036854775807"},
		{"numeric past money", SYBNUMERIC, numeric("922337203685477.5808", 19, 4), SYBMONEY, TDS_CONV_OVERFLOW, ""},
		{"numeric money4 min", SYBNUMERIC, numeric("-214748.3648", 10, 4), SYBMONEY4, 4, "-2147483648"},
		{"numeric past money4", SYBNUMERIC, numeric("214748.3648", 10, 4), SYBMONEY4, TDS_CONV_OVERFLOW, ""},
		{"numeric 77 digits to money", SYBNUMERIC, numeric("1", 77, 0), SYBMONEY, 8, "10000"},
		{"numeric rescaled", SYBDECIMAL, numeric("123.45", 5, 2), SYBNUMERIC, 35, "123.4500 (10,4)", 10, 4},
		{"numeric rescale overflow", SYBDECIMAL, numeric("123.45", 5, 2), SYBNUMERIC, TDS_CONV_OVERFLOW, "", 4, 2},
		{"numeric rescale bad", SYBDECIMAL, numeric("123.45", 5, 2), SYBNUMERIC, TDS_CONV_ERROR, "", 78, 2},
		/* bit */
		{"bit 7 to bit", SYBBIT, raw<TDS_TINYINT>(7), SYBBIT, 1, "7"},
		{"bit 7 to int4", SYBBIT, raw<TDS_TINYINT>(7), SYBINT4, 4, "1"},
		{"bit to numeric", SYBBIT, raw<TDS_TINYINT>(1), SYBNUMERIC, 35, "1.00 (10,2)"},
		{"bit to money", SYBBIT, raw<TDS_TINYINT>(1), SYBMONEY, 8, "10000"},
		{"bit to text", SYBBIT, raw<TDS_TINYINT>(9), SYBVARCHAR, 1, "1"},
		/* binary */
		{"binary to bit", SYBBINARY, Bytes{5, 6}, SYBBIT, 1, "5"},
		{"binary to int8 padded", SYBBINARY, Bytes{1}, SYBINT8, 8, "1"},
		{"binary record to numeric", SYBVARBINARY, numeric("-7.25", 5, 2), SYBNUMERIC, 35, "-7.2500 (10,4)", 10, 4},
		{"binary garbage to numeric", SYBVARBINARY, Bytes{99, 1}, SYBNUMERIC, TDS_CONV_ERROR, ""},
		{"binary to datetime", SYBBINARY, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, SYBDATETIME, TDS_CONV_UNSUPPORTED, ""},
		/* dates */
		{"datetime to datetime4", SYBDATETIME, raw(TDS_DATETIME{1, 150}), SYBDATETIME4, 4, "1/0"},
		{"datetime4 to datetime", SYBDATETIME4, raw(TDS_DATETIME4{65535, 1439}), SYBDATETIME, 8, "65535/25902000"},
		{"datetime before 1900 to datetime4", SYBDATETIME, raw(TDS_DATETIME{-1, 0}), SYBDATETIME4, TDS_CONV_OVERFLOW, ""},
		{"datetime to int4", SYBDATETIME, raw(TDS_DATETIME{1, 0}), SYBINT4, TDS_CONV_UNSUPPORTED, ""},
		/* identifiers */
		{"unique to binary", SYBUNIQUE, Bytes(16, 0xab), SYBVARBINARY, TDS_CONV_UNSUPPORTED, ""},
		{"unique to text", SYBUNIQUE, Bytes(16, 0), SYBVARCHAR, 36, "00000000-0000-0000-0000-000000000000"},
	};
	// Rows are handed out by reference to the static, so the pointers and byte vectors in them
	// stay valid until the program ends.
	return r;
}

TEST(ConvertTable, SourceDestinationValue)
{
	for (const Row &row : rows()) {
		// Adds the row name to the failures reported in this iteration, since the line number is
		// the same for each row.
		SCOPED_TRACE(row.name);
		CONV_RESULT cr;
		memset(&cr, 0, sizeof(cr));
		// Set for each row, whatever its destination. The int values narrow to one byte here, and
		// 78 still fits, so the out-of-range precision reaches the converter intact.
		cr.n.precision = (unsigned char) row.prec;
		cr.n.scale = (unsigned char) row.scale;
		// No context is passed. The source goes in as plain bytes with its exact length, so
		// fixed-size and variable-size types take the same path.
		TDS_INT rc = tds_convert(nullptr, row.src, (const TDS_CHAR *) row.value.data(), (TDS_UINT) row.value.size(),
					 row.dest, &cr);
		// A wrong return code ends the whole test at this row, because rc decides whether cr may
		// be read and how many bytes of it count. Later rows are then not tried.
		ASSERT_EQ(rc, row.rc);
		// A refused conversion has no result to compare and none to release.
		if (rc < 0)
			continue;
		// EXPECT, so a wrong value is reported and the loop goes on, both to the release below and
		// to the next row. render() reads through cr.c or cr.ib and has to run before they are
		// freed.
		EXPECT_EQ(render(row.dest, cr, rc), row.want);
		// Text and binary results are allocated by the converter and owned by the caller. The
		// other destinations are stored in cr itself and need no release.
		if (row.dest == SYBVARCHAR)
			free(cr.c);
		if (row.dest == SYBVARBINARY)
			free(cr.ib);
	}
}

/* The 22 types of the capability matrix, each with a value that converts wherever it may. */
const int matrix_types[] = {SYBVARCHAR, SYBCHAR, SYBTEXT, SYBBINARY, SYBVARBINARY, SYBIMAGE, SYBINT1, SYBINT2,
			    SYBINT4, SYBINT8, SYBFLT8, SYBREAL, SYBNUMERIC, SYBDECIMAL, SYBBIT, SYBMONEY,
			    SYBMONEY4, SYBDATETIME, SYBDATETIME4, SYBBOUNDARY, SYBUNIQUE, SYBSENSITIVITY};

// Returns a source value near one, or a zero date, that is valid for the destination too. If the
// matrix offers a pair, a refusal then points at the converter and not at an unlucky value.
Bytes sample(int srctype, int desttype)
{
	switch (srctype) {
	case SYBVARCHAR: case SYBCHAR: case SYBTEXT: {
		// A plain "1" reads as a number, as money and as hexadecimal, but not as an identifier or
		// a date, so those destinations get a text of their own.
		std::string s = desttype == SYBUNIQUE ? "01234567-89ab-cdef-0123-456789abcdef"
			: desttype == SYBDATETIME || desttype == SYBDATETIME4 ? "2000-01-01 12:00" : "1";
		return Bytes(s.begin(), s.end());
	}
	// Binary to numeric needs the bytes of a real numeric record; two arbitrary bytes give
	// TDS_CONV_ERROR in the table above. Other destinations just take bytes from it, so one sample
	// serves them all.
	case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: return numeric("1", 5, 0);
	case SYBINT1: return raw<TDS_TINYINT>(1);
	case SYBINT2: return raw<TDS_SMALLINT>(1);
	case SYBINT4: return raw<TDS_INT>(1);
	case SYBINT8: return raw<TDS_INT8>(1);
	case SYBFLT8: return raw(1.0);
	case SYBREAL: return raw(1.0f);
	case SYBNUMERIC: case SYBDECIMAL: return numeric("1", 5, 0);
	case SYBBIT: case SYBBOUNDARY: return raw<TDS_TINYINT>(1);
	// 10000 units are 1.0000, and the same holds for money4 below.
	case SYBMONEY: return money(10000);
	case SYBMONEY4: return money4(10000);
	case SYBDATETIME: return raw(TDS_DATETIME{0, 0});
	case SYBDATETIME4: return raw(TDS_DATETIME4{0, 0});
	case SYBUNIQUE: return Bytes(16, 0x11);
	}
	// SYBSENSITIVITY is the matrix type that ends up here. Nothing is offered from it, so its
	// bytes do not matter.
	return Bytes(4, 0);
}

TEST(ConvertCapabilities, MatrixAndConvertersAgree)
{
	for (int src : matrix_types) {
		for (int dest : matrix_types) {
			// tds_willconvert may answer with a size as well as with 1, so only zero against
			// non-zero is compared here. The exact answers are checked in WillconvertAnswers.
			const bool yes = tds_willconvert(src, dest) != 0;
			Bytes v = sample(src, dest);
			CONV_RESULT cr;
			memset(&cr, 0, sizeof(cr));
			// Enough for the sample value at two decimals. Without this the zeroed structure would
			// ask for a numeric of precision 0.
			cr.n.precision = 10;
			cr.n.scale = 2;
			TDS_INT rc = tds_convert(nullptr, src, (const TDS_CHAR *) v.data(), (TDS_UINT) v.size(), dest, &cr);
			// An offered pair has to succeed, and a pair not offered has to fail with exactly
			// TDS_CONV_UNSUPPORTED. An overflow or a syntax error there fails the test too, as it
			// would mean that the converter had begun to treat the pair as possible.
			if (yes) {
				EXPECT_GE(rc, 0) << src << " -> " << dest;
			} else {
				EXPECT_EQ(rc, TDS_CONV_UNSUPPORTED) << src << " -> " << dest;
			}
			// The release depends on rc and not on the matrix, so a pair that converts against
			// expectation is reported without leaking its result.
			if (rc >= 0) {
				// All three text types deliver an allocated cr.c, and the three binary types an
				// allocated cr.ib.
				if (dest == SYBVARCHAR || dest == SYBCHAR || dest == SYBTEXT)
					free(cr.c);
				if (dest == SYBBINARY || dest == SYBVARBINARY || dest == SYBIMAGE)
					free(cr.ib);
			}
		}
	}
}

// Which pairs of the 22 types are offered, by source: every other pair of the matrix is not.
TEST(ConvertCapabilities, OfferedPairs)
{
	const std::vector<int> texts = {SYBVARCHAR, SYBCHAR, SYBTEXT};
	std::vector<int> all_but_sensitivity(std::begin(matrix_types), std::end(matrix_types));
	// Drops the last entry, so SYBSENSITIVITY has to stay at the end of matrix_types.
	all_but_sensitivity.pop_back();
	// SYBVARCHAR to SYBMONEY4: the strings, the binaries and the numbers
	const std::vector<int> numbers(std::begin(matrix_types), std::begin(matrix_types) + 17);
	const std::vector<int> dates = {SYBVARCHAR, SYBCHAR,      SYBTEXT,     SYBBINARY,
					SYBVARBINARY, SYBIMAGE, SYBDATETIME, SYBDATETIME4};
	// Sources that share the same set of destinations are grouped in one row. The empty list for
	// SYBSENSITIVITY is meaningful: it has every destination checked as refused.
	struct {
		std::vector<int> sources;
		std::vector<int> offered;
	} rows[] = {
		{texts, all_but_sensitivity},
		{{SYBBINARY, SYBVARBINARY, SYBIMAGE, SYBINT1, SYBINT2, SYBINT4, SYBINT8, SYBFLT8, SYBREAL, SYBNUMERIC,
		  SYBDECIMAL, SYBBIT, SYBMONEY, SYBMONEY4},
		 numbers},
		{{SYBDATETIME, SYBDATETIME4}, dates},
		{{SYBBOUNDARY}, {SYBVARCHAR, SYBCHAR, SYBTEXT, SYBBOUNDARY}},
		{{SYBUNIQUE}, {SYBVARCHAR, SYBCHAR, SYBTEXT, SYBUNIQUE}},
		{{SYBSENSITIVITY}, {}},
	};
	// Counts the sources named by the rows, 3 + 14 + 2 + 1 + 1 + 1 = 22. A type added to
	// matrix_types without a row makes the final comparison fail.
	size_t sources = 0;
	for (const auto &r : rows) {
		for (int src : r.sources) {
			++sources;
			// Goes through the whole matrix and not just the offered list, so an extra conversion
			// is caught as well as a lost one.
			for (int dest : matrix_types) {
				const bool want = std::find(r.offered.begin(), r.offered.end(), dest) != r.offered.end();
				EXPECT_EQ(tds_willconvert(src, dest) != 0, want) << src << " -> " << dest;
			}
		}
	}
	// the rows name every source of the matrix
	EXPECT_EQ(sources, std::size(matrix_types));
}

TEST(ConvertCapabilities, WillconvertAnswers)
{
	// Exact answers, where a non-zero value can carry a size: 11 is the length of "-2147483648"
	// and 36 that of a printed identifier. 0 means not offered. The answer is a single byte, so
	// 255 is the largest there can be.
	struct {
		int src, dest;
		unsigned char want;
	} cases[] = {
		{SYBINT4, SYBVARCHAR, 11}, {SYBINT4, SYBINT2, 1}, {SYBDATETIME, SYBINT4, 0},
		{SYBNUMERIC, SYBCHAR, 46}, {SYBVARCHAR, SYBDATETIME, 1}, {SYBVARCHAR, SYBNUMERIC, 255},
		{SYBMONEY4, SYBNUMERIC, 12}, {SYBINTN, SYBINT4, 0}, {SYBUNIQUE, SYBVARCHAR, 36},
		{SYBUNIQUE, SYBUNIQUE, 1}, {SYBDATETIME4, SYBTEXT, 26}, {SYBINT8, SYBBINARY, 21},
		{SYBSENSITIVITY, SYBVARCHAR, 0}, {SYBVARCHAR, SYBSENSITIVITY, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tds_willconvert(c.src, c.dest), c.want) << c.src << " -> " << c.dest;
	/* boundary rows with a variable-size destination still answer */
	EXPECT_NE(tds_willconvert(SYBBOUNDARY, SYBVARCHAR), 0);

	// Maps a type to the one that can also carry null. Types of several widths share one nullable
	// type, as SYBINT1 and SYBINT8 do with SYBINTN, while SYBVARCHAR and SYBNUMERIC map to
	// themselves.
	struct {
		int type, null_type;
	} nulls[] = {
		{SYBCHAR, SYBVARCHAR}, {SYBVARCHAR, SYBVARCHAR}, {SYBINT1, SYBINTN}, {SYBINT8, SYBINTN},
		{SYBREAL, SYBFLTN}, {SYBFLT8, SYBFLTN}, {SYBDATETIME4, SYBDATETIMN}, {SYBDATETIME, SYBDATETIMN},
		{SYBBIT, SYBBITN}, {SYBMONEY, SYBMONEYN}, {SYBMONEY4, SYBMONEYN}, {SYBNUMERIC, SYBNUMERIC},
	};
	for (const auto &n : nulls)
		EXPECT_EQ(tds_get_null_type(n.type), n.null_type) << n.type;
}

} // namespace
