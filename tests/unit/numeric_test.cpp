// Decimals and money: text forms, rescaling and parsing against a 128-bit reference.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tdsconvert.h"

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// p may be at most 38: 10^38 still fits in 128 bits, 10^39 does not.
u128 pow10(int p)
{
	u128 v = 1;
	while (p-- > 0)
		v *= 10;
	return v;
}

// Byte 0 is the sign and the magnitude follows with its highest byte first, in as many bytes as
// the precision calls for. 12345 is 0x3039, so the last two bytes are 30 and 39. v must fit prec,
// since higher bytes are dropped silently.
TDS_NUMERIC make_numeric(i128 v, int prec, int scale)
{
	TDS_NUMERIC n;
	memset(&n, 0, sizeof(n));
	n.precision = (unsigned char) prec;
	n.scale = (unsigned char) scale;
	n.array[0] = v < 0 ? 1 : 0;
	// Negating in the unsigned type also works for the smallest i128, whose positive value the
	// signed type cannot hold.
	u128 mag = v < 0 ? (u128) 0 - (u128) v : (u128) v;
	const int bytes = tds_numeric_bytes_per_prec[prec] - 1;
	for (int i = bytes; i >= 1; --i, mag >>= 8)
		n.array[i] = (unsigned char) mag;
	return n;
}

std::string digits(u128 mag)
{
	std::string s;
	// The body runs once even for zero, which gives "0" and not an empty string.
	do {
		s.insert(s.begin(), (char) ('0' + (int) (mag % 10)));
		mag /= 10;
	} while (mag);
	return s;
}

std::string reference_text(i128 v, int scale, bool negative_zero = false)
{
	// At least one digit must stand before the point. For 5 with scale 2, two zeros are inserted
	// to make "005", which becomes "0.05".
	std::string d = digits(v < 0 ? (u128) 0 - (u128) v : (u128) v);
	if ((int) d.size() <= scale)
		d.insert(0, scale - d.size() + 1, '0');
	if (scale > 0)
		d.insert(d.size() - scale, ".");
	return (v < 0 || negative_zero ? "-" : "") + d;
}

std::string numeric_text(const TDS_NUMERIC &n)
{
	char buf[100];
	if (tds_numeric_to_string(&n, buf) < 0)
		return "error";
	return buf;
}

TDS_INT parse_numeric(const std::string &text, int prec, int scale, TDS_NUMERIC *out)
{
	CONV_RESULT cr;
	memset(&cr, 0, sizeof(cr));
	// The wanted precision and scale are passed in through the result itself, so they must be set
	// before the call. The result is copied out even when the conversion fails.
	cr.n.precision = (unsigned char) prec;
	cr.n.scale = (unsigned char) scale;
	TDS_INT rc = tds_convert(nullptr, SYBVARCHAR, text.data(), (TDS_UINT) text.size(), SYBNUMERIC, &cr);
	*out = cr.n;
	return rc;
}

bool same_value(const TDS_NUMERIC &a, const TDS_NUMERIC &b)
{
	const int bytes = tds_numeric_bytes_per_prec[a.precision];
	// The sign byte is part of the comparison, so 0 and -0 count as different.
	return a.precision == b.precision && a.scale == b.scale && memcmp(a.array, b.array, bytes) == 0;
}

TEST(Numeric, DifferentialAgainstInt128)
{
	// The fixed seed makes a failure repeat on the next run.
	std::mt19937_64 rng(20240611);
	for (int iter = 0; iter < 200000; ++iter) {
		const int p = 1 + (int) (rng() % 38);
		const int s = (int) (rng() % (p + 1));
		/* magnitudes of every length up to p digits, the edges often */
		const int len = 1 + (int) (rng() % p);
		u128 mag;
		switch (rng() % 4) {
		case 0: mag = pow10(len) - 1; break;
		case 1: mag = pow10(len - 1); break;
		default: mag = (((u128) rng() << 64) | rng()) % pow10(len);
		}
		// mag stays below 10^38, which is under 2^127, so both signs fit in i128.
		const i128 v = (rng() & 1) ? -(i128) mag : (i128) mag;
		TDS_NUMERIC n = make_numeric(v, p, s);
		const std::string text = reference_text(v, s);
		ASSERT_EQ(numeric_text(n), text);

		TDS_NUMERIC parsed;
		ASSERT_EQ(parse_numeric(text, p, s, &parsed), 35) << text;
		if (mag == 0)
			parsed.array[0] = n.array[0];
		ASSERT_TRUE(same_value(parsed, n)) << text;

		/* rescale to a random precision and scale */
		const int p2 = 1 + (int) (rng() % 38);
		const int s2 = (int) (rng() % (p2 + 1));
		TDS_NUMERIC r = n;
		TDS_INT rc = tds_numeric_change_prec_scale(&r, (unsigned char) p2, (unsigned char) s2);
		u128 mag2;
		bool overflow;
		if (s2 >= s) {
			// Raising the scale adds s2 - s digits. From scale 2 to (6,4), 12345 must stay below
			// 10^4 and so overflows. Comparing before multiplying keeps the product below 10^p2,
			// within 128 bits.
			overflow = s2 - s > p2 || mag >= pow10(p2 - (s2 - s));
			mag2 = overflow ? 0 : mag * pow10(s2 - s);
		} else {
			// Digits are cut off, not rounded, and the fit is judged afterwards: 123.45 at scale 0
			// is 123, which fits precision 3 but not 2.
			mag2 = mag / pow10(s - s2);
			overflow = mag2 >= pow10(p2);
		}
		SCOPED_TRACE(text + " to (" + std::to_string(p2) + "," + std::to_string(s2) + ")");
		if (overflow) {
			ASSERT_EQ(rc, TDS_CONV_OVERFLOW);
			ASSERT_TRUE(same_value(r, n)); /* unchanged on failure */
			continue;
		}
		ASSERT_EQ(rc, 35);
		TDS_NUMERIC want = make_numeric((i128) mag2, p2, s2);
		want.array[0] = n.array[0]; /* the sign stays, even on a zero */
		ASSERT_TRUE(same_value(r, want)) << numeric_text(r);
	}
}

TEST(Numeric, RescaleAtPowerOfTenEdges)
{
	for (int p = 2; p <= 38; ++p) {
		SCOPED_TRACE(p);
		// For p = 2 this is 99: too long for (1,0), too long for (2,1) with its extra digit, and
		// "99.0" in (3,1). The edge below is 10, which does not fit one digit, while 9 does.
		TDS_NUMERIC all_nines = make_numeric((i128) (pow10(p) - 1), p, 0);
		TDS_NUMERIC r = all_nines;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p - 1), 0), TDS_CONV_OVERFLOW);
		r = all_nines;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) p, 1), TDS_CONV_OVERFLOW);
		r = all_nines;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p + 1), 1), 35);
		EXPECT_EQ(numeric_text(r), digits(pow10(p) - 1) + ".0");

		TDS_NUMERIC edge = make_numeric((i128) pow10(p - 1), p, 0);
		r = edge;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p - 1), 0), TDS_CONV_OVERFLOW);
		TDS_NUMERIC below = make_numeric((i128) pow10(p - 1) - 1, p, 0);
		r = below;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p - 1), 0), 35);
		EXPECT_EQ(numeric_text(r), digits(pow10(p - 1) - 1));
	}
	/* up to 77 digits through text */
	for (int p : {39, 50, 64, 76, 77}) {
		SCOPED_TRACE(p);
		TDS_NUMERIC n;
		// These values exceed the 128-bit reference, so they are built and compared as text.
		ASSERT_EQ(parse_numeric(std::string(p, '9'), p, 0, &n), 35);
		EXPECT_EQ(numeric_text(n), std::string(p, '9'));
		EXPECT_EQ(parse_numeric("1" + std::string(p, '0'), p, 0, &n), TDS_CONV_OVERFLOW);
		// The failed parse above overwrote n, so it is parsed again before the rescaling.
		ASSERT_EQ(parse_numeric(std::string(p, '9'), p, 0, &n), 35);
		TDS_NUMERIC r = n;
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p - 1), 0), TDS_CONV_OVERFLOW);
		EXPECT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) p, 0), 35);
		r = n;
		ASSERT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) p, (unsigned char) (p / 2)), TDS_CONV_OVERFLOW);
		r = n;
		ASSERT_EQ(tds_numeric_change_prec_scale(&r, 10, 0), TDS_CONV_OVERFLOW);
		if (p < 77) {
			// r is not reset first: the overflow just above must have left it equal to n.
			ASSERT_EQ(tds_numeric_change_prec_scale(&r, (unsigned char) (p + 1), 1), 35);
			EXPECT_EQ(numeric_text(r), std::string(p, '9') + ".0");
			ASSERT_EQ(tds_numeric_change_prec_scale(&r, 1, 0), TDS_CONV_OVERFLOW);
		}
	}
	TDS_NUMERIC big = make_numeric((i128) (pow10(38) - 1), 38, 0);
	ASSERT_EQ(tds_numeric_change_prec_scale(&big, 77, 0), 35);
	EXPECT_EQ(tds_numeric_bytes_per_prec[77], 33);
	EXPECT_EQ(numeric_text(big), std::string(38, '9'));
	// 38 digits before the point and 39 after it use all 77 digits of the largest precision.
	ASSERT_EQ(tds_numeric_change_prec_scale(&big, 77, 39), 35);
	EXPECT_EQ(numeric_text(big), std::string(38, '9') + "." + std::string(39, '0'));
	ASSERT_EQ(tds_numeric_change_prec_scale(&big, 38, 0), 35);
	EXPECT_EQ(numeric_text(big), std::string(38, '9'));
}

TEST(Numeric, TextFormsAndRescalingCases)
{
	struct {
		i128 v;
		int p, s;
		bool neg_zero;
		const char *text;
	} texts[] = {
		{12345, 5, 2, false, "123.45"}, {5, 5, 2, false, "0.05"}, {0, 5, 2, false, "0.00"},
		{0, 5, 2, true, "-0.00"}, {-7, 1, 0, false, "-7"}, {0, 1, 0, false, "0"},
	};
	for (const auto &t : texts) {
		TDS_NUMERIC n = make_numeric(t.v, t.p, t.s);
		// An integer has no negative zero, so the sign byte is set by hand.
		if (t.neg_zero)
			n.array[0] = 1;
		EXPECT_EQ(numeric_text(n), t.text);
	}
	TDS_NUMERIC bad = make_numeric(1, 5, 2);
	bad.precision = 0;
	EXPECT_EQ(numeric_text(bad), "error");
	bad.precision = 78;
	EXPECT_EQ(numeric_text(bad), "error");
	bad = make_numeric(1, 5, 2);
	bad.scale = 6;
	EXPECT_EQ(numeric_text(bad), "error");

	TDS_NUMERIC n = make_numeric(12345, 5, 2);
	TDS_NUMERIC r = n;
	ASSERT_EQ(tds_numeric_change_prec_scale(&r, 5, 0), 35);
	EXPECT_EQ(numeric_text(r), "123");
	r = n;
	EXPECT_EQ(tds_numeric_change_prec_scale(&r, 4, 2), TDS_CONV_OVERFLOW);
	r = n;
	ASSERT_EQ(tds_numeric_change_prec_scale(&r, 10, 4), 35);
	EXPECT_EQ(numeric_text(r), "123.4500");
	r = n;
	EXPECT_EQ(tds_numeric_change_prec_scale(&r, 78, 0), TDS_CONV_ERROR);
	EXPECT_EQ(tds_numeric_change_prec_scale(&r, 5, 6), TDS_CONV_ERROR);
	// -0.4 at scale 0 leaves a magnitude of zero, and the sign byte must still be 1.
	TDS_NUMERIC m = make_numeric(-4, 2, 1);
	ASSERT_EQ(tds_numeric_change_prec_scale(&m, 1, 0), 35);
	EXPECT_EQ(m.array[0], 1);
	EXPECT_EQ(m.array[1], 0);
}

TEST(Numeric, TextParsing)
{
	// Surrounding blanks and leading zeros do not use up precision, and surplus decimals are cut
	// off: 12.3450 becomes 12.34. 12345678901 needs 11 + 2 digits at scale 2 and overflows 10.
	struct {
		const char *text;
		int p, s;
		TDS_INT rc;
		const char *value;
	} cases[] = {
		{"  -00012.3450  ", 10, 2, 35, "-12.34"},
		{"12345678901", 10, 2, TDS_CONV_OVERFLOW, ""},
		{"1 2", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{".", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{"", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{"-", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{"1.2.3", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{"1,5", 10, 2, TDS_CONV_BAD_SYNTAX, ""},
		{"0", 10, 2, 35, "0.00"},
		{"+.5", 3, 1, 35, "0.5"},
		{"00000000000000000000000000001", 1, 0, 35, "1"},
		{"5", 78, 0, TDS_CONV_ERROR, ""},
		{"5", 4, 5, TDS_CONV_ERROR, ""},
		{"123", 0, 0, 35, "123"}, /* precision 0 is the largest */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		TDS_NUMERIC n;
		ASSERT_EQ(parse_numeric(c.text, c.p, c.s, &n), c.rc);
		if (c.rc > 0) {
			EXPECT_EQ(numeric_text(n), c.value);
		}
	}
	TDS_NUMERIC n;
	ASSERT_EQ(parse_numeric("123", 0, 0, &n), 35);
	EXPECT_EQ(n.precision, 77);
}

TEST(Money, TextForms)
{
	// Units are ten-thousandths, rounded to two decimals with halves going away from zero: 12345
	// gives 1.23, 12350 gives 1.24. The sign survives rounding to zero, as with -49. INT64_MIN has
	// no positive counterpart in 64 bits, so it tests how the sign is removed.
	struct {
		TDS_INT8 units;
		const char *text;
	} cases[] = {
		{-49, "-0.00"}, {-50, "-0.01"}, {12345, "1.23"}, {12350, "1.24"}, {0, "0.00"},
		{INT64_MIN, "-922337203685477.58"}, {INT64_MAX, "922337203685477.58"},
	};
	for (const auto &c : cases) {
		TDS_MONEY m;
		m.mny = c.units;
		char buf[32];
		EXPECT_EQ(std::string(tds_money_to_string(&m, buf)), c.text);
	}
}

} // namespace
