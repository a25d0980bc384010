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

// Exactly n decimal digits of v (v < 10^n) into out.
void put_digits(uint64_t v, int n, char *out)
{
	char *p = out + n;
	while (n >= 2) {
		const unsigned d = static_cast<unsigned>(v % 100);
		v /= 100;
		p -= 2;
		memcpy(p, two_digits + 2 * d, 2);
		n -= 2;
	}
	if (n)
		*--p = static_cast<char>('0' + v % 10);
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

	char d[20];
	put_digits(whole, digits, d);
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
