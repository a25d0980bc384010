/*
 * Exact decimals and money: text forms and rescaling of TDS_NUMERIC values.
 */

#include "tdsconvert.h"
#include "num_limits.h"

#include <charconv>
#include <cstring>

// Turns TDS_NUMERIC and TDS_MONEY values into decimal text and moves a numeric to another
// precision and scale. The big-endian magnitude bytes of a numeric are loaded into 32-bit words,
// least significant first, and then either split into groups of nine digits for printing, or
// multiplied or divided by powers of ten and stored back. The table below is indexed by precision
// and gives the bytes a value takes, its sign byte included. Both numeric entry points check
// precision and scale before they index it.
const int tds_numeric_bytes_per_prec[] = {
	1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 11, 11, 11, 12,
	12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17, 18, 18, 19, 19, 19, 20, 20, 21, 21,
	21, 22, 22, 23, 23, 24, 24, 24, 25, 25, 26, 26, 26, 27, 27, 28, 28, 28, 29, 29, 30, 30,
	31, 31, 31, 32, 32, 33, 33, 33
};

namespace {

/* the largest multiplier or divisor of one rescaling step */
const TDS_UINT factors[] = {
	1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000
};

/* 10^77 < 2^256: eight words hold every magnitude, one more absorbs a carry */
constexpr int MAX_WORDS = 10;

// Guards the tables indexed by precision. Scale may equal precision, which leaves no integer
// digits, as with 0.123 at (3,3).
bool valid_prec_scale(unsigned prec, unsigned scale)
{
	return prec >= 1 && prec <= MAXPRECISION && scale <= prec;
}

/* Magnitude into 32-bit words, least significant first; returns the word count (at least 1). */
int load_words(const TDS_NUMERIC *n, TDS_UINT *w)
{
	// The sign byte is left out: precision 5 has table value 4, so 3 magnitude bytes, which fit in
	// one word.
	const int bytes = tds_numeric_bytes_per_prec[n->precision] - 1;
	int count = (bytes + 3) / 4;
	memset(w, 0, sizeof(TDS_UINT) * MAX_WORDS);
	for (int i = 0; i < bytes; ++i)
		w[i / 4] |= (TDS_UINT) n->array[bytes - i] << (8 * (i % 4));
	while (count > 1 && w[count - 1] == 0)
		--count;
	return count;
}

// Bytes beyond the width of `prec` are dropped without notice, so the caller must have checked the
// range first.
void store_words(TDS_NUMERIC *n, const TDS_UINT *w, int count, unsigned prec)
{
	const int bytes = tds_numeric_bytes_per_prec[prec] - 1;
	memset(n->array + 1, 0, sizeof(n->array) - 1);
	for (int i = 0; i < bytes && i / 4 < count; ++i)
		n->array[bytes - i] = (unsigned char) (w[i / 4] >> (8 * (i % 4)));
}

/* -5 exactly when the value of the words is at least 10^prec */
int tds_packet_check_overflow(TDS_UINT *packet, unsigned int packet_len, unsigned int prec)
{
	// 10^prec is a multiple of 2^prec, so its lowest prec/32 words are zero and need no
	// comparison. The limit's words are read from the most significant down.
	const unsigned stop = prec / 32;
	const TDS_UINT *limit = &limits[limit_indexes[prec] + 4 * prec];
	const unsigned len = (unsigned) (limit_indexes[prec + 1] - limit_indexes[prec] + 4);

	for (unsigned i = len + stop; i < packet_len; ++i)
		if (packet[i])
			return TDS_CONV_OVERFLOW;
	for (unsigned i = 0; i < len; ++i) {
		const unsigned idx = stop + len - 1 - i;
		const TDS_UINT word = idx < packet_len ? packet[idx] : 0;
		if (word > limit[i])
			return TDS_CONV_OVERFLOW;
		if (word < limit[i])
			return 0;
	}
	// All compared words are equal, so the value is at least 10^prec and has a digit too many.
	return TDS_CONV_OVERFLOW;
}

} // namespace

char *tds_money_to_string(const TDS_MONEY *money, char *s)
{
	char *p = s;
	TDS_UINT8 magnitude = (TDS_UINT8) money->mny;
	if (money->mny < 0) {
		*p++ = '-';
		// Negated as unsigned, since the most negative amount has no positive signed counterpart.
		magnitude = 0 - magnitude;
	}
	// Amounts count ten-thousandths and are rounded to hundredths, halves away from zero: 12350
	// becomes 124 and prints as 1.24.
	const TDS_UINT8 cents = (magnitude + 50) / 100;
	p = std::to_chars(p, p + 20, cents / 100).ptr;
	*p++ = '.';
	*p++ = (char) ('0' + (cents % 100) / 10);
	*p++ = (char) ('0' + cents % 10);
	*p = 0;
	return s;
}

TDS_INT tds_numeric_to_string(const TDS_NUMERIC *numeric, char *s)
{
	if (!valid_prec_scale(numeric->precision, numeric->scale))
		return TDS_CONV_ERROR;

	TDS_UINT w[MAX_WORDS];
	int count = load_words(numeric, w);

	/* base-10^9 groups by repeated division, least significant group first */
	TDS_UINT groups[12];
	int ngroups = 0;
	// A zero value skips the loop and leaves no groups, which the printing below handles as its
	// own case.
	while (count > 1 || w[0] != 0) {
		TDS_UINT8 rem = 0;
		for (int i = count - 1; i >= 0; --i) {
			TDS_UINT8 cur = (rem << 32) | w[i];
			w[i] = (TDS_UINT) (cur / 1000000000u);
			rem = cur % 1000000000u;
		}
		groups[ngroups++] = (TDS_UINT) rem;
		while (count > 1 && w[count - 1] == 0)
			--count;
	}

	char digits[100];
	int nd = 0;
	for (int g = ngroups - 1; g >= 0; --g) {
		char tmp[10];
		int k = 9;
		TDS_UINT v = groups[g];
		while (k > 0) {
			tmp[--k] = (char) ('0' + v % 10);
			v /= 10;
		}
		int start = 0;
		// Only the leading group loses its zeros: 1000000005 gives groups 1 and 5, printed as "1"
		// and "000000005".
		if (g == ngroups - 1)
			while (start < 8 && tmp[start] == '0')
				++start;
		memcpy(digits + nd, tmp + start, 9 - start);
		nd += 9 - start;
	}

	char *p = s;
	const int scale = numeric->scale;
	if (numeric->array[0] == 1)
		*p++ = '-';
	if (nd == 0) {
		*p++ = '0';
		if (scale > 0) {
			*p++ = '.';
			memset(p, '0', scale);
			p += scale;
		}
	} else if (nd <= scale) {
		*p++ = '0';
		*p++ = '.';
		// Digits "5" at scale 3 need two zeros after the point: 0.005.
		memset(p, '0', scale - nd);
		p += scale - nd;
		memcpy(p, digits, nd);
		p += nd;
	} else {
		memcpy(p, digits, nd - scale);
		p += nd - scale;
		if (scale > 0) {
			*p++ = '.';
			memcpy(p, digits + nd - scale, scale);
			p += scale;
		}
	}
	*p = 0;
	return 1;
}

TDS_INT tds_numeric_change_prec_scale(TDS_NUMERIC *numeric, unsigned char new_prec, unsigned char new_scale)
{
	if (!valid_prec_scale(numeric->precision, numeric->scale) || !valid_prec_scale(new_prec, new_scale))
		return TDS_CONV_ERROR;

	const int old_bytes = tds_numeric_bytes_per_prec[numeric->precision];
	const int new_bytes = tds_numeric_bytes_per_prec[new_prec];
	// The digits stay the same here, so the right-aligned bytes only move to the end of the wider
	// field.
	if (numeric->scale == new_scale && new_prec >= numeric->precision) {
		const int shift = new_bytes - old_bytes;
		memmove(numeric->array + 1 + shift, numeric->array + 1, old_bytes - 1);
		memset(numeric->array + 1, 0, shift);
		numeric->precision = new_prec;
		return (TDS_INT) sizeof(TDS_NUMERIC);
	}

	TDS_UINT w[MAX_WORDS];
	int count = load_words(numeric, w);
	const int d = (int) new_scale - (int) numeric->scale;

	if (d >= 0) {
		// Checked before multiplying: 12345 at scale 2 going to (6,4) must be below 10^4, so it
		// overflows.
		if (tds_packet_check_overflow(w, count, new_prec - d))
			return TDS_CONV_OVERFLOW;
		for (int left = d; left > 0;) {
			const int step = left > 9 ? 9 : left;
			left -= step;
			TDS_UINT8 carry = 0;
			for (int i = 0; i < count; ++i) {
				TDS_UINT8 cur = (TDS_UINT8) w[i] * factors[step] + carry;
				w[i] = (TDS_UINT) cur;
				carry = cur >> 32;
			}
			if (carry)
				w[count++] = (TDS_UINT) carry;
		}
	} else {
		const int down = -d;
		// Digits are cut, not rounded: 1.29 at scale 1 becomes 1.2. The check is needed only when
		// the old precision allows more digits than will fit.
		if (new_prec + down < numeric->precision && tds_packet_check_overflow(w, count, new_prec + down))
			return TDS_CONV_OVERFLOW;
		for (int left = down; left > 0;) {
			const int step = left > 9 ? 9 : left;
			left -= step;
			TDS_UINT8 rem = 0;
			for (int i = count - 1; i >= 0; --i) {
				TDS_UINT8 cur = (rem << 32) | w[i];
				w[i] = (TDS_UINT) (cur / factors[step]);
				rem = cur % factors[step];
			}
			while (count > 1 && w[count - 1] == 0)
				--count;
		}
	}

	numeric->precision = new_prec;
	numeric->scale = new_scale;
	store_words(numeric, w, count, new_prec);
	return (TDS_INT) sizeof(TDS_NUMERIC);
}
