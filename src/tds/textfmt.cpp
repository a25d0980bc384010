// Fast text of floating-point values. The value is scaled to the wanted number of digits in
// exact 128-bit integer arithmetic and rounded half to even, as printf and std::to_chars round
// the exact binary value; where the numbers would not fit (very large or very small
// magnitudes, subnormals, no number) std::to_chars does the work.

#include "tdstext.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

using u128 = unsigned __int128;

struct pow10_table {
	u128 value[39];
	int bits[39];	// bits needed to hold value
};

constexpr pow10_table make_pow10()
{
	pow10_table t {};
	u128 v = 1;
	for (int i = 0; i < 39; ++i) {
		t.value[i] = v;
		int b = 0;
		for (u128 x = v; x; x >>= 1)
			++b;
		t.bits[i] = b;
		v *= 10;
	}
	return t;
}

constexpr pow10_table pow10 = make_pow10();

size_t library_text(double v, int digits, char *out)
{
	auto r = std::to_chars(out, out + TDS_FLOAT_TEXT_SIZE - 1, v, std::chars_format::general, digits);
	*r.ptr = 0;
	return static_cast<size_t>(r.ptr - out);
}

// How the dropped part compares with half a unit of the last digit kept.
enum rest_kind { REST_BELOW_HALF, REST_HALF, REST_ABOVE_HALF };

/*
 * m * 2^q * 10^s, truncated, into *whole, with what was dropped in *rest. False when the
 * numbers involved do not fit 128 bits or the whole part does not fit 64.
 */
bool scale_exact(uint64_t m, int q, int s, uint64_t *whole, rest_kind *rest)
{
	constexpr int m_bits = 53;
	u128 num = m;
	int num_bits = m_bits;
	int t = 0;	// the divisor holds 10^t
	if (s >= 0) {
		if (s > 38 || num_bits + pow10.bits[s] > 127)
			return false;
		num *= pow10.value[s];
		num_bits += pow10.bits[s];
	} else {
		t = -s;
		if (t > 38)
			return false;
	}
	int shift = 0;	// the divisor holds 2^shift
	if (q >= 0) {
		if (num_bits + q > 127)
			return false;
		num <<= q;
	} else {
		shift = -q;
	}

	u128 quot, rem, half_test;	// half_test: rem compared with the divisor's half
	if (t > 0) {
		if (pow10.bits[t] + shift > 127)
			return false;
		const u128 den = pow10.value[t] << shift;
		quot = num / den;
		rem = num % den;
		// 2 * rem against den, without overflowing: rem < den < 2^127
		half_test = den - rem;
		*rest = rem < half_test ? REST_BELOW_HALF : rem == half_test ? REST_HALF : REST_ABOVE_HALF;
	} else if (shift > 0) {
		if (shift > 127)
			return false;
		quot = num >> shift;
		rem = num & ((static_cast<u128>(1) << shift) - 1);
		const u128 half = static_cast<u128>(1) << (shift - 1);
		*rest = rem < half ? REST_BELOW_HALF : rem == half ? REST_HALF : REST_ABOVE_HALF;
	} else {
		quot = num;
		*rest = REST_BELOW_HALF;
	}
	if (quot >> 64)
		return false;
	*whole = static_cast<uint64_t>(quot);
	return true;
}

constexpr char two_digits[] =
	"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	"8081828384858687888990919293949596979899";

// Exactly 8 decimal digits of v (v < 10^8): two independent halves, so the divisions overlap.
void put8(uint32_t v, char *out)
{
	const uint32_t hi = v / 10000, lo = v % 10000;
	memcpy(out, two_digits + 2 * (hi / 100), 2);
	memcpy(out + 2, two_digits + 2 * (hi % 100), 2);
	memcpy(out + 4, two_digits + 2 * (lo / 100), 2);
	memcpy(out + 6, two_digits + 2 * (lo % 100), 2);
}

// The 17 decimal digits of v (v < 10^17), leading zeros included.
void put17(uint64_t v, char *out)
{
	const uint64_t top = v / 100000000;
	out[0] = static_cast<char>('0' + top / 100000000);
	put8(static_cast<uint32_t>(top % 100000000), out + 1);
	put8(static_cast<uint32_t>(v % 100000000), out + 9);
}

} // namespace

size_t tds_float_text(double v, int digits, char *out)
{
	uint64_t bits;
	memcpy(&bits, &v, sizeof(bits));
	const bool negative = (bits >> 63) != 0;
	const int biased = static_cast<int>((bits >> 52) & 0x7ff);
	const uint64_t fraction = bits & ((1ull << 52) - 1);

	if (digits < 1 || digits > 17 || biased == 0x7ff || (biased == 0 && fraction != 0))
		return library_text(v, digits, out);
	char *o = out;
	if (negative)
		*o++ = '-';
	if (biased == 0) {
		*o++ = '0';
		*o = 0;
		return static_cast<size_t>(o - out);
	}

	// |v| = m * 2^q with 2^e2 <= |v| < 2^(e2 + 1), so floor(log10 |v|) is e10 or e10 + 1
	const uint64_t m = fraction | (1ull << 52);
	const int q = biased - 1075;
	const int e2 = biased - 1023;
	int e10 = (e2 * 78913) >> 18;	// floor(e2 * log10(2)) over the whole exponent range
	// the nearest doubles of the powers of ten settle most values at once; the loop below
	// puts right what they cannot
	static constexpr double powers[] = {1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14,
					    1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
					    1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
					    1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
					    1e20, 1e21, 1e22};
	if (e10 + 1 >= -22 && e10 + 1 <= 22 && (negative ? -v : v) >= powers[e10 + 1 + 22])
		++e10;

	uint64_t whole;
	rest_kind rest;
	const uint64_t limit = static_cast<uint64_t>(pow10.value[digits]);
	for (int tries = 0;; ++tries) {
		if (tries == 3 || !scale_exact(m, q, digits - 1 - e10, &whole, &rest))
			return library_text(v, digits, out);
		if (whole >= limit)
			++e10;
		else if (whole < limit / 10)
			--e10;
		else
			break;
	}
	if (rest == REST_ABOVE_HALF || (rest == REST_HALF && (whole & 1)))
		++whole;
	if (whole == limit) {
		whole /= 10;
		++e10;
	}

	char all[17];
	put17(whole, all);
	const char *d = all + 17 - digits;
	int nd = digits;
	while (nd > 1 && d[nd - 1] == '0')
		--nd;

	if (e10 >= -4 && e10 < digits) {
		if (e10 >= 0) {
			memcpy(o, d, static_cast<size_t>(e10) + 1);
			o += e10 + 1;
			if (nd > e10 + 1) {
				*o++ = '.';
				memcpy(o, d + e10 + 1, static_cast<size_t>(nd - e10 - 1));
				o += nd - e10 - 1;
			}
		} else {
			*o++ = '0';
			*o++ = '.';
			for (int i = 0; i < -e10 - 1; ++i)
				*o++ = '0';
			memcpy(o, d, static_cast<size_t>(nd));
			o += nd;
		}
	} else {
		*o++ = d[0];
		if (nd > 1) {
			*o++ = '.';
			memcpy(o, d + 1, static_cast<size_t>(nd - 1));
			o += nd - 1;
		}
		*o++ = 'e';
		*o++ = e10 < 0 ? '-' : '+';
		const int x = e10 < 0 ? -e10 : e10;
		if (x >= 100)
			*o++ = static_cast<char>('0' + x / 100);
		memcpy(o, two_digits + 2 * (x % 100), 2);
		o += 2;
	}
	*o = 0;
	return static_cast<size_t>(o - out);
}
