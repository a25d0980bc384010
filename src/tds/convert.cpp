/*
 * Value conversion: every server data type to the others and to text, text to every type.
 *
 * Numbers are parsed and printed with <charconv> so that no process locale (a comma decimal
 * mark, say) changes what a value means or how it reads.
 */

#include "tdsconvert.h"
#include "tds_alloc.h"
#include "tdstext.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cfloat>
#include <climits>
#include <limits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string_view>

namespace {

using std::string_view;

// Lower-case digits serve hex_text alone; tds_convert_unique keeps its own upper-case table, so
// the two kinds of text differ in case.
const char tds_hex_digits[] = "0123456789abcdef";

// The caller-buffer code TDS_CONV_TO_CHAR_BUFFER is left out here and added by is_text_dest, while
// is_binary_type includes its own buffer code. Code that tests a destination for text should
// therefore use is_text_dest.
bool is_char_type(int t)
{
	switch (t) {
	case SYBTEXT: case SYBVARCHAR: case SYBCHAR: case XSYBVARCHAR: case XSYBCHAR:
		return true;
	}
	return false;
}

bool is_binary_type(int t)
{
	switch (t) {
	case SYBIMAGE: case SYBVARBINARY: case SYBBINARY: case XSYBVARBINARY: case XSYBBINARY:
	case TDS_CONV_TO_BINARY_BUFFER:
		return true;
	}
	return false;
}

bool is_text_dest(int t) { return t == TDS_CONV_TO_CHAR_BUFFER || is_char_type(t); }

/* ---- delivery of results ---- */

TDS_INT text_to_result(int desttype, const char *s, size_t n, CONV_RESULT *cr)
{
	// With a caller's buffer the copy is cut to cc.len and gets no terminator, yet the full length
	// is returned, so the caller can detect truncation. Ten characters into a buffer of four copy
	// four and return 10.
	if (desttype == TDS_CONV_TO_CHAR_BUFFER) {
		memcpy(cr->cc.c, s, std::min<size_t>(n, cr->cc.len));
		return (TDS_INT) n;
	}
	// The allocated form has one extra byte for a terminator that the returned length does not
	// count. The block passes to the caller through cr->c.
	char *out = (char *) tds_malloc(n + 1);
	if (!out)
		return TDS_CONV_NO_MEMORY;
	memcpy(out, s, n);
	out[n] = 0;
	cr->c = out;
	return (TDS_INT) n;
}

// The length comes from strlen, so s must be terminated and hold no zero byte. Text whose length
// is already known goes straight to text_to_result.
TDS_INT string_to_result(int desttype, const char *s, CONV_RESULT *cr)
{
	return text_to_result(desttype, s, strlen(s), cr);
}

TDS_INT binary_to_result(int desttype, const void *data, size_t len, CONV_RESULT *cr)
{
	// Same contract as text_to_result: the copy stops at cb.len, the return value is the uncut
	// length, and otherwise a new block is handed over in cr->ib. Binary results have no
	// terminator, so the returned length is the sole record of their size.
	if (desttype == TDS_CONV_TO_BINARY_BUFFER) {
		memcpy(cr->cb.ib, data, std::min<size_t>(len, cr->cb.len));
		return (TDS_INT) len;
	}
	// An empty value still asks for one byte, because an allocation of zero bytes may yield null
	// and the test below would report that as lack of memory.
	char *out = (char *) tds_malloc(len ? len : 1);
	if (!out)
		return TDS_CONV_NO_MEMORY;
	memcpy(out, data, len);
	cr->ib = out;
	return (TDS_INT) len;
}

void trace_syntax_error(const char *text)
{
	// The message goes through "%s" rather than being the format itself, so a percent sign in it
	// is printed as it stands.
	TDSDUMP_LOG(TDS_DBG_INFO1, "%s", text);
}

/* ---- integer, decimal, money and float text ---- */

bool is_blank(char c) { return c == ' '; }

/* Integer text; `limit` is the largest magnitude, a negative value may be one more. */
template <typename T, typename U>
TDS_INT parse_int_text(const char *buf, const char *pend, T *res)
{
	// U must be the unsigned type of the same width as T. The magnitude is gathered in U and the
	// sign applied at the end, so the most negative value needs no special path.
	const U max_pos = (U) std::numeric_limits<T>::max();
	const char *p = buf;
	while (p != pend && is_blank(*p))
		++p;
	// Empty or blank text counts as 0 and succeeds; a sign with nothing after it, tested below,
	// does not.
	if (p == pend) {
		*res = 0;
		return 1;
	}
	bool negative = false;
	if (*p == '+' || *p == '-') {
		negative = *p == '-';
		++p;
		// Blanks may stand between the sign and the digits, so "- 5" is -5 here. string_to_numeric
		// has no such step and refuses the same text.
		while (p != pend && is_blank(*p))
			++p;
		if (p == pend)
			return TDS_CONV_BAD_SYNTAX;
	}
	U mag = 0;
	for (; p != pend; ++p) {
		const char c = *p;
		// A blank ends the number and nothing but blanks may follow: "12 " is 12, "12 3" is an
		// error. The break is needed because p already equals pend, and the loop's own increment
		// would carry it past the end.
		if (is_blank(c)) {
			while (p != pend && is_blank(*p))
				++p;
			if (p != pend)
				return TDS_CONV_BAD_SYNTAX;
			break;
		}
		if (c < '0' || c > '9')
			return TDS_CONV_BAD_SYNTAX;
		// The test comes before the multiplication so that mag cannot wrap. For 32 bits max_pos /
		// 10 is 214748364, and the largest value that passes becomes at most 2147483649, which
		// still fits the unsigned type; the exact limit is applied after the loop.
		if (mag > max_pos / 10)
			return TDS_CONV_OVERFLOW;
		mag = mag * 10 + (U) (c - '0');
	}
	if (negative) {
		// A negative number may reach one more than the positive limit: 2147483648 is accepted
		// after a minus and 0 - mag in unsigned arithmetic gives the bit pattern of -2147483648.
		// Negating a signed value there would overflow.
		if (mag > max_pos + 1)
			return TDS_CONV_OVERFLOW;
		*res = (T) (0 - mag);
	} else {
		if (mag > max_pos)
			return TDS_CONV_OVERFLOW;
		*res = (T) mag;
	}
	return 1;
}

// Returns 1 or a negative error code, and *res is set only on success, so callers must test the
// result before they use it.
TDS_INT string_to_int(const char *buf, const char *pend, TDS_INT *res)
{
	return parse_int_text<TDS_INT, TDS_UINT>(buf, pend, res);
}

TDS_INT string_to_int8(const char *buf, const char *pend, TDS_INT8 *res)
{
	return parse_int_text<TDS_INT8, TDS_UINT8>(buf, pend, res);
}

TDS_INT string_to_numeric(const char *instr, const char *pend, CONV_RESULT *cr)
{
	// cr->n is input as well as output: the caller sets the wanted precision and scale in it
	// before the call, and they decide how many digits are kept and how many bytes are filled.
	TDS_NUMERIC *num = &cr->n;
	if (num->precision > MAXPRECISION)
		return TDS_CONV_ERROR;
	// A precision of 0 stands for "not given" and becomes the largest one. This must precede the
	// scale test, which would otherwise refuse a nonzero scale with an unset precision.
	if (num->precision == 0)
		num->precision = MAXPRECISION;
	if (num->scale > num->precision)
		return TDS_CONV_ERROR;
	const int prec = num->precision, scale = num->scale;

	const char *p = instr;
	while (p != pend && is_blank(*p))
		++p;
	// Blank text is an error here, unlike in the integer, money and float parsers, which read it
	// as 0.
	if (p == pend)
		return TDS_CONV_BAD_SYNTAX;

	// array[0] holds the sign, 1 for negative, and the magnitude follows from array[1].
	num->array[0] = 0;
	if (*p == '-' || *p == '+') {
		num->array[0] = *p == '-' ? 1 : 0;
		++p;
	}

	// Leading zeros are skipped so that they do not use up the integer digits the precision
	// allows: "000123" fits precision 3. digit_seen remembers them, since "0" is a number while
	// "-" or "." alone is not.
	bool digit_seen = false;
	while (p != pend && *p == '0') {
		digit_seen = true;
		++p;
	}

	// The integer part takes at most prec - scale digits and the fraction at most scale, so
	// together they stay within prec and therefore within this array.
	char digits[MAXPRECISION];
	int int_digits = 0, frac_digits = 0;
	bool too_many = false, in_fraction = false;
	for (; p != pend; ++p) {
		const char c = *p;
		if (c >= '0' && c <= '9') {
			digit_seen = true;
			// An excess integer digit is only noted, not reported at once, so that a bad character
			// later in the text is still reported as a syntax error rather than as an overflow.
			if (!in_fraction) {
				if (int_digits < prec - scale)
					digits[int_digits++] = c;
				else
					too_many = true;
			} else if (frac_digits < scale) {
				// Fraction digits past the scale are checked but dropped without rounding: "1.239"
				// at scale 2 keeps 1.23. The index works because int_digits no longer changes once
				// the point has been read.
				digits[int_digits + frac_digits++] = c;
			}
		} else if (c == '.') {
			if (in_fraction)
				return TDS_CONV_BAD_SYNTAX;
			in_fraction = true;
		} else if (is_blank(c)) {
			while (p != pend && is_blank(*p))
				++p;
			if (p != pend)
				return TDS_CONV_BAD_SYNTAX;
			break;
		} else {
			return TDS_CONV_BAD_SYNTAX;
		}
	}
	if (!digit_seen)
		return TDS_CONV_BAD_SYNTAX;
	if (too_many)
		return TDS_CONV_OVERFLOW;
	// The fraction is padded to the full scale, because the stored integer is the value times ten
	// to the scale: "1.5" at scale 3 becomes the digits 1500.
	while (frac_digits < scale)
		digits[int_digits + frac_digits++] = '0';

	/* decimal digits to base-2^32 words, least significant first */
	TDS_UINT w[10] = {0};
	// count is the number of words in use; it grows when a multiplication carries out of the
	// highest one.
	int count = 1;
	const int nd = int_digits + frac_digits;
	for (int i = 0; i < nd;) {
		// Nine digits at a time is the most for which both chunk and mul fit 32 bits. For
		// 12345678901 the first pass stores 123456789; the second has chunk 1 and mul 100, leaving
		// w[0] = 3755744309 and w[1] = 2, that is 2 * 2^32 + 3755744309.
		int step = std::min(9, nd - i);
		TDS_UINT chunk = 0, mul = 1;
		for (int k = 0; k < step; ++k, ++i) {
			chunk = chunk * 10 + (TDS_UINT) (digits[i] - '0');
			mul *= 10;
		}
		TDS_UINT8 carry = chunk;
		for (int j = 0; j < count; ++j) {
			// A 32-bit word times at most 10^9 plus a carry below 2^32 fits 64 bits, so no part of
			// the product is lost.
			TDS_UINT8 cur = (TDS_UINT8) w[j] * mul + carry;
			w[j] = (TDS_UINT) cur;
			carry = cur >> 32;
		}
		if (carry)
			w[count++] = (TDS_UINT) carry;
	}
	// The table entry counts the sign byte too; less one it is the number of magnitude bytes for
	// this precision.
	const int bytes = tds_numeric_bytes_per_prec[prec] - 1;
	// The entire magnitude area is cleared first, since the loop below stops at the words in use
	// and leaves higher bytes untouched.
	memset(num->array + 1, 0, sizeof(num->array) - 1);
	// The magnitude is stored most significant byte first, so bytes are written from the back: 258
	// puts 2 in array[bytes] and 1 in array[bytes - 1]. Shifting the words instead of copying them
	// makes the result independent of the host's byte order.
	for (int i = 0; i < bytes && i / 4 < count; ++i)
		num->array[bytes - i] = (unsigned char) (w[i / 4] >> (8 * (i % 4)));
	return (TDS_INT) sizeof(TDS_NUMERIC);
}

TDS_INT stringz_to_numeric(const char *instr, CONV_RESULT *cr)
{
	// The text must be terminated, and cr->n must already hold the wanted precision and scale, as
	// string_to_numeric requires.
	return string_to_numeric(instr, instr + strlen(instr), cr);
}

/* Money text: an amount of 1/10000 units; digits past the fourth decimal are dropped. */
TDS_INT string_to_money(const char *s, const char *pend, int desttype, CONV_RESULT *cr)
{
	// The text is read as an integer with the point ignored while the decimals are counted, then
	// scaled up to four of them. Text without digits leaves the magnitude at 0.
	const char *p = s;
	while (p != pend && is_blank(*p))
		++p;
	bool negative = false;
	if (p != pend && (*p == '-' || *p == '+')) {
		negative = *p == '-';
		++p;
		while (p != pend && is_blank(*p))
			++p;
	}
	TDS_UINT8 mag = 0;
	// collected counts the characters taken toward the limit tested below, and a minus sign counts
	// as one of them.
	int collected = negative ? 1 : 0, decimals = 0;
	bool point = false;
	for (; p != pend; ++p) {
		const char c = *p;
		if (c == '.') {
			if (point)
				return TDS_CONV_BAD_SYNTAX;
			point = true;
			continue;
		}
		if (c < '0' || c > '9')
			return TDS_CONV_BAD_SYNTAX;
		// Past the fourth decimal, digits are still checked for being digits but no longer change
		// the amount: "1.23456" gives 12345 units, not 12346.
		if (point && decimals == 4)
			continue;
		if (++collected >= 30)
			return TDS_CONV_OVERFLOW;
		// Tested ahead of the multiplication, with 9 held back for the digit about to be added, so
		// mag cannot wrap around.
		if (mag > (UINT64_MAX - 9) / 10)
			return TDS_CONV_OVERFLOW;
		mag = mag * 10 + (TDS_UINT8) (c - '0');
		if (point)
			++decimals;
	}
	// Missing decimals are made up by multiplying: "1.5" arrives as 15 with one decimal and leaves
	// as 15000, the units of 1.5000. Each step can overflow and is tested first.
	for (; decimals < 4; ++decimals) {
		if (mag > UINT64_MAX / 10)
			return TDS_CONV_OVERFLOW;
		mag *= 10;
	}
	const TDS_UINT8 max_pos = desttype == SYBMONEY4 ? (TDS_UINT8) INT32_MAX : (TDS_UINT8) INT64_MAX;
	// The range is that of the destination's signed type, 32 bits for SYBMONEY4 and 64 otherwise,
	// with one more unit allowed below zero than above it.
	if (mag > max_pos + (negative ? 1 : 0))
		return TDS_CONV_OVERFLOW;
	const TDS_INT8 amount = negative ? (TDS_INT8) (0 - mag) : (TDS_INT8) mag;
	if (desttype == SYBMONEY4) {
		cr->m4.mny4 = (TDS_INT) amount;
		return sizeof(TDS_MONEY4);
	}
	cr->m.mny = amount;
	return sizeof(TDS_MONEY);
}

// Blanks, tabs and the line-ending characters may surround floating-point text; the integer and
// decimal parsers accept just the space, through is_blank.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

locale_t c_locale()
{
	// Created once, on first use, and kept for the life of the process. Initialisation of a
	// function-level static is guarded by the language, so concurrent first calls create one
	// object.
	static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t) 0);
	return loc;
}

/*
 * Decimal floating-point text. The whole text, blanks around it aside, must be the number:
 * text that is not a number is refused rather than read as 0. Empty text is 0, as for the
 * integer and money parsers.
 */
TDS_INT string_to_double(const char *s, const char *pend, double *out)
{
	const char *p = s;
	while (p != pend && is_white(*p))
		++p;
	const char *e = pend;
	// Trailing white space is removed up front, so the parser below can insist on consuming the
	// text exactly.
	while (e != p && is_white(e[-1]))
		--e;
	if (p == e) {
		*out = 0.0;
		return 1;
	}
	bool negative = false;
	// The sign is taken here because std::from_chars does not accept a leading plus. What follows
	// must be a digit or a point, so a doubled sign such as "+-1" is refused.
	if (*p == '+' || *p == '-') {
		negative = *p == '-';
		++p;
	}
	/* no inf, nan or hexadecimal forms */
	if (p == e || !((*p >= '0' && *p <= '9') || *p == '.'))
		return TDS_CONV_BAD_SYNTAX;
	double v = 0;
	auto r = std::from_chars(p, e, v, std::chars_format::general);
	// This must come before the test of r.ec. Text that is not a number leaves r.ptr at its start,
	// so a lone "." is refused here, as is a number with something after it, such as "1.5x".
	if (r.ptr != e)
		return TDS_CONV_BAD_SYNTAX;
	if (r.ec == std::errc::result_out_of_range) {
		/* overflow or underflow: ask the C-locale parser which */
		std::string_view sv(p, e - p);
		// strtod_l needs a terminated string, which the source text is not required to be, hence
		// the copy. An out-of-range number that does not fit the buffer is reported as an overflow
		// without asking.
		char buf[512];
		if (sv.size() >= sizeof(buf))
			return TDS_CONV_OVERFLOW;
		memcpy(buf, sv.data(), sv.size());
		buf[sv.size()] = 0;
		// from_chars leaves v alone when the value is out of range, so it cannot tell the two
		// cases apart. "1e999" becomes infinite here and is an overflow; "1e-999" becomes 0 and is
		// accepted.
		v = strtod_l(buf, nullptr, c_locale());
		if (std::isinf(v))
			return TDS_CONV_OVERFLOW;
	} else if (r.ec != std::errc()) {
		return TDS_CONV_BAD_SYNTAX;
	}
	*out = negative ? -v : v;
	return 1;
}

/* ---- hexadecimal and identifier text ---- */

int hex_value(char c)
{
	// Returns 0 to 15, or -1 for anything that is not a hexadecimal digit; callers rely on the
	// negative value to detect bad input.
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

TDS_INT string_to_unique(const char *s, TDS_UINT len, TDS_UNIQUE *u)
{
	// The shortest accepted form is 32 digits and three dashes, 35 characters. The test also
	// covers the read of s[24] below.
	if (len < 35)
		return TDS_CONV_BAD_SYNTAX;
	if (s[0] == '{') {
		// Behind an opening brace, position 24 is where the last dash stands if there is one. With
		// it the body has 36 characters and the closing brace is at 37; without it, 35 and 36.
		const TDS_UINT close = s[24] == '-' ? 37 : 36;
		if (len <= close || s[close] != '}')
			return TDS_CONV_BAD_SYNTAX;
		++s;
		// From here on s and len describe the body between the braces, so both forms run through
		// the same loop.
		len = close - 1;
	}
	const char *p = s, *end = s + len;
	unsigned char nibbles[32];
	int n = 0;
	/* groups of 8, 4, 4, 4 and 12 digits; the dash before the last group is optional */
	static const int groups[] = {8, 4, 4, 4, 12};
	for (int g = 0; g < 5; ++g) {
		// Groups 1 to 3 need a dash in front of them, while group 4 takes one if it is there.
		if (g > 0) {
			if (p != end && *p == '-')
				++p;
			else if (g < 4)
				return TDS_CONV_BAD_SYNTAX;
		}
		for (int k = 0; k < groups[g]; ++k) {
			if (p == end)
				return TDS_CONV_BAD_SYNTAX;
			int v = hex_value(*p++);
			if (v < 0)
				return TDS_CONV_BAD_SYNTAX;
			nibbles[n++] = (unsigned char) v;
		}
	}
	// Joins count digits, highest first, into one number: the digits 1, 2, a, b give 0x12ab. The
	// first three fields are thus stored as numbers in host order, and Data4 below as single bytes
	// in the order of the text.
	auto take = [&](int from, int count) {
		TDS_UINT v = 0;
		for (int i = from; i < from + count; ++i)
			v = v << 4 | nibbles[i];
		return v;
	};
	u->Data1 = take(0, 8);
	u->Data2 = (TDS_USMALLINT) take(8, 4);
	u->Data3 = (TDS_USMALLINT) take(12, 4);
	for (int i = 0; i < 8; ++i)
		u->Data4[i] = (TDS_UCHAR) take(16 + 2 * i, 2);
	return sizeof(TDS_UNIQUE);
}

/* ---- text to date and time ---- */

struct tds_time {
	// As in struct tm, tm_year counts from 1900 and tm_mon from 0, while tm_mday starts at 1.
	int tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec;
	int tm_ns; /* fraction of the second in nanoseconds */
};

// The states of the word-by-word date reader: no date part pending; a short number whose meaning
// depends on the next word; inside a date written with separate parts; and input that cannot be a
// date.
enum states { GOING_IN_BLIND, PUT_NUMERIC_IN_CONTEXT, DOING_ALPHABETIC_DATE, STRING_GARBLED };

bool ieq(string_view a, string_view b)
{
	if (a.size() != b.size())
		return false;
	// The cast matters: tolower is undefined for negative values, which a plain char above 127 may
	// be.
	for (size_t i = 0; i < a.size(); ++i)
		if (tolower((unsigned char) a[i]) != tolower((unsigned char) b[i]))
			return false;
	return true;
}

// Letters are tested by ASCII range rather than isalpha, so the process locale cannot change which
// words count as month names.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// This and is_numeric are true for an empty word. string_to_datetime does not produce one, because
// a word starts at a character that is not a delimiter.
bool is_alphabetic(string_view w) { return std::all_of(w.begin(), w.end(), is_letter); }
bool is_numeric(string_view w) { return std::all_of(w.begin(), w.end(), is_digit); }
bool is_ampm(string_view w) { return ieq(w, "am") || ieq(w, "pm"); }

bool is_numeric_dateformat(string_view w)
{
	int digits = 0, slashes = 0, dashes = 0, dots = 0;
	for (char c : w) {
		if (is_digit(c))
			++digits;
		else if (c == '/')
			++slashes;
		else if (c == '-')
			++dashes;
		else if (c == '.')
			++dots;
		else
			return false;
	}
	// Exactly two separators are needed, and since they total two, a count of one for any kind
	// means that two kinds were mixed: "1/2-99" is not a date.
	if (slashes + dashes + dots != 2)
		return false;
	if (slashes == 1 || dashes == 1 || dots == 1)
		return false;
	// Four digits are the least, as in "1/2/99", and eight the most, as in "01/31/2024".
	return digits >= 4 && digits <= 8;
}

bool is_dd_mon_yyyy(string_view w)
{
	// Accepts a two-digit day, three letters and a year, either run together ("05jan99") or with
	// two dashes ("05-jan-1999"). Seven characters is the shortest such word, so the first three
	// can be read without further tests.
	if (w.size() < 7 || !is_digit(w[0]) || !is_digit(w[1]))
		return false;
	size_t i = 2;
	const bool dashed = w[2] == '-';
	if (dashed)
		++i;
	// Checks the length up to the second year digit before the letters and digits are indexed:
	// seven characters without dashes, nine with them.
	if (w.size() < i + 3 + (dashed ? 1 : 0) + 2)
		return false;
	for (size_t k = 0; k < 3; ++k)
		if (!is_letter(w[i + k]))
			return false;
	i += 3;
	// The increment steps over the second dash as it is tested, so i then points at the year in
	// both forms.
	if (dashed && w[i++] != '-')
		return false;
	if (!is_digit(w[i]) || !is_digit(w[i + 1]))
		return false;
	i += 2;
	if (i == w.size())
		return true;
	// A third year digit requires a fourth, because store_dd_mon_yyy_date takes up to four
	// characters as the year.
	return w.size() >= i + 2 && is_digit(w[i]) && is_digit(w[i + 1]);
}

bool is_timeformat(string_view w)
{
	size_t i = 0;
	bool digit = false;
	// Digits, colons and points may come in any arrangement here; the ranges are checked by
	// store_time. What remains must be nothing, or am or pm, so "10pm" and "10:30:15.5" both
	// match.
	while (i < w.size() && (is_digit(w[i]) || w[i] == ':' || w[i] == '.')) {
		digit |= is_digit(w[i]);
		++i;
	}
	if (!digit)
		return false;
	return i == w.size() || is_ampm(w.substr(i));
}

/* value of a run of digits, saturating so that silly lengths fail their range checks */
int digits_value(string_view w)
{
	long v = 0;
	for (char c : w) {
		if (!is_digit(c))
			return -1;
		// Capping at 100000000 keeps the product within a 32-bit long. The largest eight-digit
		// number is below the cap, so store_yymmdd_date gets its digits unchanged.
		v = std::min(v * 10 + (c - '0'), 100000000L);
	}
	return (int) v;
}

// Returns the month from 0 to 11, or -1 for a word that is not an English month name. t may be
// null when just the answer is wanted.
int store_monthname(string_view w, tds_time *t)
{
	static const char *const shortnames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
						  "sep", "oct", "nov", "dec"};
	static const char *const longnames[] = {"january", "february", "march", "april", "", "june", "july",
						 "august", "september", "october", "november", "december"};
	TDSDUMP_LOG(TDS_DBG_INFO1, "store_monthname: %ld %.*s\n", (long) w.size(), (int) w.size(), w.data());
	// A word of three letters is compared with the short names and any other with the long ones.
	// "May" is found in the short table, so its long entry is empty and is skipped by the test on
	// the first character.
	const char *const *names = w.size() == 3 ? shortnames : longnames;
	for (int m = 0; m < 12; ++m) {
		if (*names[m] && ieq(w, names[m])) {
			if (t)
				t->tm_mon = m;
			return m;
		}
	}
	return -1;
}

bool store_year(int year, tds_time *t)
{
	// Years below 50 fall in 2000 to 2049 and 50 to 99 in 1950 to 1999, so 49 is 2049 and 50 is
	// 1950. Otherwise 1753 to 9999 is accepted; a negative year comes from text that was not a
	// number.
	if (year < 0)
		return false;
	if (year < 50)
		year += 2000;
	else if (year < 100)
		year += 1900;
	else if (year < 1753 || year > 9999)
		return false;
	t->tm_year = year - 1900;
	return true;
}

bool store_mday(string_view w, tds_time *t)
{
	// Limits the day to 31 whatever the month, since the month may come later in the text;
	// string_to_datetime compares it with the month's length at the end.
	const int d = digits_value(w);
	if (d < 1 || d > 31)
		return false;
	t->tm_mday = d;
	return true;
}

bool store_numeric_date(string_view w, tds_time *t)
{
	int fields[3] = {0, 0, 0};
	int f = 0;
	// A separator moves on to the next field when it directly follows a digit, and not past the
	// third, so fields stays within bounds. The cap on the value prevents overflow.
	for (size_t i = 0; i < w.size(); ++i) {
		const char c = w[i];
		if (is_digit(c))
			fields[f] = std::min(fields[f] * 10 + (c - '0'), 100000000);
		else if (i > 0 && is_digit(w[i - 1]) && f < 2)
			++f;
	}
	int year, month, day;
	// Year-first order is recognised solely by the exact shape 2024-01-31. Other shapes are month,
	// day, year, so "1/2/2024" and "1-2-2024" are both 2 January.
	if (w.size() == 10 && w[4] == '-' && w[7] == '-') {
		year = fields[0], month = fields[1], day = fields[2];
	} else {
		month = fields[0], day = fields[1], year = fields[2];
	}
	if (month < 1 || month > 12 || day < 1 || day > 31)
		return false;
	t->tm_mon = month - 1;
	t->tm_mday = day;
	return store_year(year, t);
}

bool store_dd_mon_yyy_date(string_view w, tds_time *t)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "store_dd_mon_yyy_date: %.*s\n", (int) w.size(), w.data());
	// The fixed positions rely on is_dd_mon_yyyy having accepted the word. In "05-jan-1999" the
	// month is at 3 and the year at 7; in "05jan1999" they are at 2 and 5.
	const int day = digits_value(w.substr(0, 2));
	if (day < 1 || day > 31)
		return false;
	t->tm_mday = day;
	const bool dashed = w[2] == '-';
	const size_t mon_at = dashed ? 3 : 2;
	if (store_monthname(w.substr(mon_at, 3), t) < 0) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "store_dd_mon_yyy_date: store_monthname failed\n");
		return false;
	}
	const size_t year_at = dashed ? 7 : 5;
	const int year = digits_value(w.substr(year_at, 4));
	TDSDUMP_LOG(TDS_DBG_INFO1, "store_dd_mon_yyy_date: year %d\n", year);
	return store_year(year, t);
}

bool store_yymmdd_date(string_view w, tds_time *t)
{
	// Six and eight digits share the arithmetic: 20240131 gives year 2024, month 1 and day 31, and
	// 240131 gives year 24, which store_year turns into 2024.
	const int v = digits_value(w);
	const int month = (v / 100) % 100, day = v % 100;
	if (month < 1 || month > 12 || day < 1 || day > 31)
		return false;
	t->tm_mon = month - 1;
	t->tm_mday = day;
	return store_year(v / 10000, t);
}

bool adjust_hour(int hour, string_view suffix, int *out)
{
	// Twelve is the special hour: 12 am is 0 and 12 pm stays 12. With pm, 1 to 11 gain twelve
	// hours, 0 is refused and 13 to 23 are left alone. An empty suffix leaves just the range test,
	// which also refuses the -1 of digits_value.
	if (ieq(suffix, "am")) {
		if (hour == 12)
			hour = 0;
	} else if (ieq(suffix, "pm")) {
		if (hour == 0)
			return false;
		if (hour >= 1 && hour <= 11)
			hour += 12;
	}
	if (hour < 0 || hour > 23)
		return false;
	*out = hour;
	return true;
}

bool store_hour(string_view hour, string_view ampm, tds_time *t)
{
	// Serves times written as two words, such as "3 pm": the number was held back until the suffix
	// arrived. Minutes and seconds keep the values they had.
	int h;
	if (!adjust_hour(digits_value(hour), ampm, &h))
		return false;
	t->tm_hour = h;
	return true;
}

/*
 * A fraction after '.' is read by position (.05, .050 and .0500 are all 50 ms); after ':'
 * it is milliseconds as written.
 */
bool store_time(string_view w, tds_time *t)
{
	size_t end = 0;
	while (end < w.size() && (is_digit(w[end]) || w[end] == ':' || w[end] == '.'))
		++end;
	// The split assumes the word passed is_timeformat, so the suffix is empty, am or pm, and the
	// body is digits and separators.
	string_view suffix = w.substr(end);
	string_view body = w.substr(0, end);

	int values[3] = {0, 0, 0};
	long long frac_ns = 0;
	int field = 0;
	char frac_sep = 0;
	int frac_digits = 0;
	for (size_t i = 0; i < body.size(); ++i) {
		const char c = body[i];
		if (c == ':' || c == '.') {
			// The first two separators, colon or point, move on through hours, minutes and
			// seconds, so "10.30" is half past ten. The third starts the fraction and its kind is
			// remembered, because it decides how the digits are read. A fourth moves field to 4,
			// where digits are skipped.
			if (field < 3 && ++field == 3)
				frac_sep = c;
			else if (field >= 3)
				field = 4; /* further fields are ignored */
			continue;
		}
		const int d = c - '0';
		if (field < 3) {
			values[field] = std::min(values[field] * 10 + d, 100000000);
		} else if (field == 3) {
			if (frac_sep == ':') {
				// After a colon the digits form a plain number of milliseconds, capped so that a
				// long run cannot overflow before the range test below.
				frac_ns = std::min(frac_ns * 10 + d, 1000000000000LL);
			} else if (frac_digits < 9) {
				// Nine digits reach a nanosecond; later ones are ignored.
				frac_ns = frac_ns * 10 + d;
				++frac_digits;
			}
		}
	}
	// "10:20:30:5" is 5 ms, and a number of 1000 or more is refused.
	if (frac_sep == ':') {
		if (frac_ns >= 1000)
			return false;
		frac_ns *= 1000000;
	} else {
		// Pads the digits to nine places: ".05" is 5 after two digits, and seven more
		// multiplications make it 50000000 ns. Without a fraction the value stays 0.
		for (; frac_digits < 9; ++frac_digits)
			frac_ns *= 10;
	}
	TDSDUMP_LOG(TDS_DBG_FUNC, "store_time() millisecs = %d\n", (int) (frac_ns / 1000000));

	int hour;
	if (!adjust_hour(values[0], suffix, &hour))
		return false;
	// Reading is complete before t is touched, so a refused time leaves t unchanged.
	if (values[1] > 59 || values[2] > 59)
		return false;
	t->tm_hour = hour;
	t->tm_min = values[1];
	t->tm_sec = values[2];
	t->tm_ns = (int) frac_ns;
	return true;
}

// Century years are leap years when divisible by 400: 2000 is one, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month0)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	// month0 counts from 0, so 1 is February.
	return month0 == 1 && is_leap(year) ? 29 : days[month0];
}

/* day number from 1900-01-01 in the proleptic Gregorian calendar */
TDS_INT day_number(int y, int m, int d)
{
	// a is -1 for January and February and 0 otherwise, through division that truncates toward
	// zero. Those two months thereby count with the year before, which puts the leap day at the
	// end of a year. For 1900-01-01 the terms are 109209 + 336 - 2 + 1 = 109544, so the result is
	// day 0.
	const int a = (m - 14) / 12;
	return (1461 * (y - 1600 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 - (3 * ((y - 1500 + a) / 100)) / 4 + d
		- 109544;
}

// A tick is 1/300 of a second, which makes 25920000 in a day.
constexpr TDS_INT TICKS_PER_DAY = 300 * 86400;

TDS_INT string_to_datetime(const char *instr, TDS_UINT len, int desttype, CONV_RESULT *cr)
{
	// Parts absent from the text keep these defaults, midnight on 1900-01-01. A time alone
	// therefore falls on that day, empty text is that instant, and "Jan 1999" is the first of the
	// month.
	tds_time t = {0, 0, 1, 0, 0, 0, 0};
	states state = GOING_IN_BLIND;
	int monthdone = 0, yeardone = 0, mdaydone = 0;
	string_view last_token;
	// Tells when a date given in separate words is complete. The one-word date forms store all
	// their parts at once and do not raise these flags.
	auto all_done = [&] { return monthdone && yeardone && mdaydone; };

	const string_view text(instr, len);
	auto is_delim = [](char c) { return c == ' ' || c == ','; };
	size_t pos = 0;
	for (;;) {
		while (pos < text.size() && is_delim(text[pos]))
			++pos;
		// A garbled state is looked at before the next word, and also when the text has run out,
		// so an error in the last word is not missed.
		if (state == STRING_GARBLED || pos == text.size()) {
			if (state == STRING_GARBLED) {
				trace_syntax_error("error_handler:  Attempt to convert data stopped by syntax error in source field \n");
				return TDS_CONV_BAD_SYNTAX;
			}
			break;
		}
		size_t end = pos;
		while (end < text.size() && !is_delim(text[end]))
			++end;
		const string_view word = text.substr(pos, end - pos);
		pos = end;

		TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: current_state = %d\n", state);
		switch (state) {
		case GOING_IN_BLIND:
			// The order of the tests matters from here to is_timeformat: several shapes overlap,
			// and the first that matches decides.
			if (is_alphabetic(word)) {
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: is_alphabetic\n");
				if (store_monthname(word, &t) >= 0) {
					++monthdone;
					state = DOING_ALPHABETIC_DATE;
				} else {
					state = STRING_GARBLED;
				}
			} else if (is_numeric(word)) {
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: is_numeric\n");
				switch (word.size()) {
				case 1: case 2:
					// One or two digits may be a day or an hour, so the word is kept until the
					// next one shows which.
					last_token = word;
					state = PUT_NUMERIC_IN_CONTEXT;
					break;
				case 4:
					state = store_year(digits_value(word), &t) ? DOING_ALPHABETIC_DATE : STRING_GARBLED;
					++yeardone;
					break;
				case 6: case 8:
					// The word held a complete date, so the state returns to the start and a time
					// may follow.
					state = store_yymmdd_date(word, &t) ? GOING_IN_BLIND : STRING_GARBLED;
					break;
				default:
					state = STRING_GARBLED;
				}
			} else if (is_numeric_dateformat(word)) {
				// Tried before is_timeformat, which would also accept digits with points.
				// "10.20.30" is therefore 20 October 2030 and not a time.
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: is_numeric_dateformat\n");
				state = store_numeric_date(word, &t) ? GOING_IN_BLIND : STRING_GARBLED;
			} else if (is_dd_mon_yyyy(word)) {
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: is_dd_mon_yyyy\n");
				state = store_dd_mon_yyy_date(word, &t) ? GOING_IN_BLIND : STRING_GARBLED;
			} else if (is_timeformat(word)) {
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: is_timeformat\n");
				state = store_time(word, &t) ? GOING_IN_BLIND : STRING_GARBLED;
			} else {
				TDSDUMP_LOG(TDS_DBG_INFO1, "string_to_datetime: string_garbled\n");
				state = STRING_GARBLED;
			}
			break;

		case PUT_NUMERIC_IN_CONTEXT:
			if (is_alphabetic(word)) {
				// The word after a short number settles it: in "5 Jan" it was the day, in "3 pm"
				// the hour.
				if (store_monthname(word, &t) >= 0) {
					if (!store_mday(last_token, &t)) {
						state = STRING_GARBLED;
						break;
					}
					++mdaydone;
					++monthdone;
					state = all_done() ? GOING_IN_BLIND : DOING_ALPHABETIC_DATE;
				} else if (is_ampm(word)) {
					state = store_hour(last_token, word, &t) ? GOING_IN_BLIND : STRING_GARBLED;
				} else {
					state = STRING_GARBLED;
				}
			} else if (is_numeric(word) && (word.size() == 2 || word.size() == 4)) {
				// A day followed by a year, as in "5 1999"; the month name is expected after them.
				if (!store_mday(last_token, &t) || !store_year(digits_value(word), &t)) {
					state = STRING_GARBLED;
					break;
				}
				++mdaydone;
				++yeardone;
				state = all_done() ? GOING_IN_BLIND : DOING_ALPHABETIC_DATE;
			} else {
				state = STRING_GARBLED;
			}
			break;

		case DOING_ALPHABETIC_DATE:
			if (is_alphabetic(word)) {
				// A second month name is an error, as is a word that is not a month at all; am and
				// pm are not accepted until the date is complete.
				if (!monthdone && store_monthname(word, &t) >= 0)
					++monthdone;
				else
					state = STRING_GARBLED;
			} else if (is_numeric(word)) {
				if (mdaydone && yeardone) {
					state = STRING_GARBLED;
				} else if (word.size() == 4) {
					if (store_year(digits_value(word), &t))
						++yeardone;
					else
						state = STRING_GARBLED;
				} else if (word.size() == 1 || word.size() == 2) {
					// The first short number is the day and the next one the year: "Jan 5 99" is 5
					// January 1999. A four-digit number is the year wherever it stands.
					if (!mdaydone) {
						if (store_mday(word, &t))
							++mdaydone;
						else
							state = STRING_GARBLED;
					} else if (store_year(digits_value(word), &t)) {
						++yeardone;
					} else {
						state = STRING_GARBLED;
					}
				} else {
					state = STRING_GARBLED;
				}
			} else {
				state = STRING_GARBLED;
			}
			// Once month, day and year are all present the date is closed and the reader can take
			// a time; until then further words must be parts of the date.
			if (state != STRING_GARBLED)
				state = all_done() ? GOING_IN_BLIND : DOING_ALPHABETIC_DATE;
			break;

		case STRING_GARBLED:
			break;
		}
	}

	const int year = t.tm_year + 1900;
	/* no silent roll-over of 30 February or 31 April into the next month */
	if (t.tm_mday > days_in_month(year, t.tm_mon)) {
		trace_syntax_error("error_handler:  Attempt to convert data stopped by syntax error in source field \n");
		return TDS_CONV_BAD_SYNTAX;
	}
	TDS_INT days = day_number(year, t.tm_mon + 1, t.tm_mday);

	if (desttype == SYBDATETIME4) {
		// The short type counts days from 1900 in 16 bits, so it ends on 2079-06-06.
		if (days < 0 || days > 65535)
			return TDS_CONV_OVERFLOW;
		cr->dt4.days = (TDS_USMALLINT) days;
		// Seconds and fractions are dropped, not rounded to the minute.
		cr->dt4.minutes = (TDS_USMALLINT) (t.tm_hour * 60 + t.tm_min);
		return sizeof(TDS_DATETIME4);
	}
	/* fraction rounded to the nearest tick; .999 carries into the next second */
	TDS_INT ticks = ((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 300
		+ (TDS_INT) (((long long) t.tm_ns * 300 + 500000000) / 1000000000);
	// 23:59:59.999 is 25919700 ticks plus 300 after rounding, exactly one day, so it becomes 0
	// ticks on the next day. Day 2958463 is 9999-12-31, the last that may be reached this way.
	if (ticks >= TICKS_PER_DAY) {
		ticks -= TICKS_PER_DAY;
		++days;
		if (days > 2958463)
			return TDS_CONV_OVERFLOW;
	}
	cr->dt.dtdays = days;
	cr->dt.dttime = ticks;
	return sizeof(TDS_DATETIME);
}

/* ---- source families ---- */

TDS_INT tds_convert_char(int srctype, const TDS_CHAR *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr);

TDS_INT tds_convert_binary(int srctype, const TDS_CHAR *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr);

TDS_INT hex_text(const unsigned char *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr)
{
	// Two digits for each byte. As in text_to_result, the return value is this full count even if
	// the caller's buffer took fewer, and just the allocated text is terminated.
	const size_t n = (size_t) srclen * 2;
	char *out;
	size_t room;
	if (desttype == TDS_CONV_TO_CHAR_BUFFER) {
		out = cr->cc.c;
		room = std::min<size_t>(n, cr->cc.len);
	} else {
		out = (char *) tds_malloc(n + 1);
		if (!out)
			return TDS_CONV_NO_MEMORY;
		room = n;
		out[n] = 0;
		cr->c = out;
	}
	for (size_t i = 0; i < room; ++i) {
		// Working digit by digit lets a buffer of odd length end in the middle of a byte: 0x4f
		// into one character leaves "4".
		const unsigned char b = src[i / 2];
		out[i] = tds_hex_digits[(i % 2) ? (b & 0x0F) : (b >> 4)];
	}
	return (TDS_INT) n;
}

/* bytes copied to the start of a fixed-size result, the rest zero */
TDS_INT fill_fixed(const TDS_CHAR *src, TDS_UINT srclen, void *dest, size_t size)
{
	// A source shorter than the type is completed with zero bytes at its end and a longer one is
	// cut. The bytes are taken as they are in memory, so the number they form depends on the
	// host's byte order.
	memset(dest, 0, size);
	memcpy(dest, src, std::min<size_t>(srclen, size));
	return (TDS_INT) size;
}

TDS_INT tds_convert_numeric(int srctype, const TDS_NUMERIC *src, TDS_INT srclen, int desttype, CONV_RESULT *cr);

TDS_INT tds_convert_binary(int, const TDS_CHAR *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr)
{
	// Bytes go to binary unchanged and to text as hexadecimal without a prefix. For the fixed
	// types below they are taken as the type's own representation, not parsed as a number.
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, srclen, cr);
	if (is_text_dest(desttype))
		return hex_text((const unsigned char *) src, srclen, desttype, cr);
	switch (desttype) {
	case SYBINT1: return fill_fixed(src, srclen, &cr->ti, 1);
	case SYBBIT: return fill_fixed(src, srclen, &cr->ti, 1);
	case SYBINT2: return fill_fixed(src, srclen, &cr->si, 2);
	case SYBINT4: return fill_fixed(src, srclen, &cr->i, 4);
	case SYBINT8: return fill_fixed(src, srclen, &cr->bi, 8);
	case SYBREAL: return fill_fixed(src, srclen, &cr->r, 4);
	case SYBFLT8: return fill_fixed(src, srclen, &cr->f, 8);
	case SYBMONEY: return fill_fixed(src, srclen, &cr->m, 8);
	case SYBMONEY4: return fill_fixed(src, srclen, &cr->m4, 4);
	case SYBNUMERIC:
	case SYBDECIMAL: {
		/* the bytes of a decimal record, as a decimal converts to binary */
		TDS_NUMERIC n;
		fill_fixed(src, srclen, &n, sizeof(n));
		// The bytes may hold anything, and the decimal code uses the precision as a table index,
		// so both fields are checked before the record is passed on.
		if (n.precision < 1 || n.precision > MAXPRECISION || n.scale > n.precision)
			return TDS_CONV_ERROR;
		// Later code compares the sign with 1, so other nonzero values are brought to 1 first.
		n.array[0] = n.array[0] ? 1 : 0;
		return tds_convert_numeric(SYBNUMERIC, &n, sizeof(n), desttype, cr);
	}
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT char_to_int(const TDS_CHAR *src, TDS_UINT srclen, TDS_INT lo, TDS_INT hi, TDS_INT *out)
{
	TDS_INT v;
	// The text is read at full 32-bit width and then held to the narrower range, so "300" for a
	// one-byte integer is an overflow and not 44.
	TDS_INT rc = string_to_int(src, src + srclen, &v);
	if (rc < 0)
		return rc;
	if (v < lo || v > hi)
		return TDS_CONV_OVERFLOW;
	*out = v;
	return 1;
}

TDS_INT tds_convert_char(int, const TDS_CHAR *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr)
{
	// Text to text is copied as it is, blanks included.
	if (desttype == TDS_CONV_TO_CHAR_BUFFER || is_char_type(desttype))
		return text_to_result(desttype, src, srclen, cr);

	if (is_binary_type(desttype)) {
		// An optional 0x prefix is dropped, then trailing spaces and zero bytes, so padded
		// fixed-length columns can be read. The remaining characters must be hexadecimal digits.
		if (srclen >= 2 && src[0] == '0' && (src[1] == 'x' || src[1] == 'X')) {
			src += 2;
			srclen -= 2;
		}
		while (srclen > 0 && (src[srclen - 1] == ' ' || src[srclen - 1] == 0))
			--srclen;
		if (desttype == TDS_CONV_TO_BINARY_BUFFER)
			return tds_char2hex(cr->cb.ib, cr->cb.len, src, srclen);
		// An odd digit takes a byte of its own, hence the rounding up; "abc" needs two bytes.
		const TDS_UINT n = (srclen + 1) / 2;
		char *out = (char *) tds_malloc(n ? n : 1);
		if (!out)
			return TDS_CONV_NO_MEMORY;
		TDS_INT rc = tds_char2hex(out, n, src, srclen);
		// The block is released on bad input, because cr->ib is not set until the conversion has
		// succeeded and the caller would have nothing to free.
		if (rc < 0) {
			free(out);
			return rc;
		}
		cr->ib = out;
		return rc;
	}

	TDS_INT v, rc;
	switch (desttype) {
	case SYBINT1:
		// Numeric cases return the size in bytes of the member they filled, while errors are
		// negative; rc < 0 is thus the test throughout.
		if ((rc = char_to_int(src, srclen, 0, 255, &v)) < 0)
			return rc;
		cr->ti = (TDS_TINYINT) v;
		return 1;
	case SYBINT2:
		if ((rc = char_to_int(src, srclen, -32768, 32767, &v)) < 0)
			return rc;
		cr->si = (TDS_SMALLINT) v;
		return 2;
	case SYBINT4:
		if ((rc = char_to_int(src, srclen, INT32_MIN, INT32_MAX, &v)) < 0)
			return rc;
		cr->i = v;
		return 4;
	case SYBBIT:
	case SYBBITN:
		// Read as a full integer and reduced to 0 or 1, so "25" and "-1" are both 1.
		if ((rc = char_to_int(src, srclen, INT32_MIN, INT32_MAX, &v)) < 0)
			return rc;
		cr->ti = v ? 1 : 0;
		return 1;
	case SYBINT8: {
		TDS_INT8 v8;
		if ((rc = string_to_int8(src, src + srclen, &v8)) < 0)
			return rc;
		cr->bi = v8;
		return 8;
	}
	case SYBFLT8:
	case SYBREAL: {
		double d;
		// Parsed as a double in both cases: this validates the text, and the value d is needed
		// below to judge results that a float cannot hold.
		if ((rc = string_to_double(src, src + srclen, &d)) < 0)
			return rc;
		if (desttype == SYBFLT8) {
			cr->f = d;
			return 8;
		}
		/* read once more straight into a float: through a double, text just short of
		 * overflowing would round twice, onto the halfway point and then past FLT_MAX */
		const char *p = src, *e = src + srclen;
		// Repeats the trimming that string_to_double did on its own pointers, including the
		// leading plus that from_chars does not take.
		while (p != e && is_white(*p))
			++p;
		while (e != p && is_white(e[-1]))
			--e;
		if (p != e && *p == '+')
			++p;
		float f = 0;
		auto r = std::from_chars(p, e, f, std::chars_format::general);
		if (r.ec == std::errc::result_out_of_range) {
			// Out of range may mean too large or too small, and the double tells which: "1e39" is
			// an overflow, "1e-50" becomes 0.
			if (std::fabs(d) > 1)
				return TDS_CONV_OVERFLOW;
			f = (float) d;	/* too small: zero or the nearest subnormal */
		} else if (r.ec != std::errc() || r.ptr != e) {
			// Reached by text that string_to_double accepted but from_chars cannot read, such as
			// blank text, whose value is 0.
			f = (float) d;
		}
		cr->r = f;
		return 4;
	}
	case SYBMONEY:
	case SYBMONEY4:
		return string_to_money(src, src + srclen, desttype, cr);
	case SYBDATETIME:
	case SYBDATETIME4:
		return string_to_datetime(src, srclen, desttype, cr);
	case SYBNUMERIC:
	case SYBDECIMAL:
		// The caller must have set the wanted precision and scale in cr->n.
		return string_to_numeric(src, src + srclen, cr);
	case SYBUNIQUE:
		return string_to_unique(src, srclen, &cr->u);
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT tds_convert_unique(int, const TDS_CHAR *src, TDS_UINT srclen, int desttype, CONV_RESULT *cr)
{
	if (srclen < sizeof(TDS_UNIQUE))
		return TDS_CONV_ERROR;
	TDS_UNIQUE u;
	// Copied out because src is a plain byte pointer that need not be aligned for the structure's
	// fields.
	memcpy(&u, src, sizeof(u));
	if (is_text_dest(desttype)) {
		// The text has 36 characters, 32 digits and four dashes; it is delivered by length, so no
		// terminator is written.
		char buf[40];
		char *p = buf;
		// Writes v as exactly that many digits, highest first and with leading zeros: 0x1A in four
		// digits is "001A".
		auto put = [&p](unsigned v, int digits) {
			static const char up[] = "0123456789ABCDEF";
			for (int k = digits - 1; k >= 0; --k)
				*p++ = up[(v >> (4 * k)) & 0xF];
		};
		put(u.Data1, 8);
		*p++ = '-';
		put(u.Data2, 4);
		*p++ = '-';
		put(u.Data3, 4);
		*p++ = '-';
		put(u.Data4[0], 2);
		put(u.Data4[1], 2);
		*p++ = '-';
		for (int i = 2; i < 8; ++i)
			put(u.Data4[i], 2);
		return text_to_result(desttype, buf, p - buf, cr);
	}
	if (desttype == SYBUNIQUE) {
		cr->u = u;
		return sizeof(TDS_UNIQUE);
	}
	/* an identifier converts only to text and to itself */
	return TDS_CONV_UNSUPPORTED;
}

/* ---- fixed-size sources ---- */

template <typename T>
TDS_INT number_text(T v, int desttype, CONV_RESULT *cr)
{
	// The longest 64-bit integer has 20 characters with its sign. to_chars writes no terminator,
	// so the length is taken from the returned pointer.
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof(buf), v);
	return text_to_result(desttype, buf, r.ptr - buf, cr);
}

TDS_INT int_to_numeric(TDS_INT8 v, CONV_RESULT *cr)
{
	// Going through text leaves precision, scale and overflow to string_to_numeric, so an integer
	// and its text give the same decimal.
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof(buf), v);
	return string_to_numeric(buf, r.ptr, cr);
}

/* Integer sources share one converter over the widened value. */
TDS_INT convert_integer(TDS_INT8 v, const TDS_CHAR *src, int srcsize, int srctype, int desttype, CONV_RESULT *cr)
{
	if (is_text_dest(desttype))
		return number_text(v, desttype, cr);
	// Binary output copies the source's own bytes and size, not the widened v, so a two-byte
	// integer gives two bytes.
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, srcsize, cr);
	switch (desttype) {
	case SYBINT1:
		if (v < 0 || v > 255)
			return TDS_CONV_OVERFLOW;
		cr->ti = (TDS_TINYINT) v;
		return 1;
	case SYBINT2:
		if (v < -32768 || v > 32767)
			return TDS_CONV_OVERFLOW;
		cr->si = (TDS_SMALLINT) v;
		return 2;
	case SYBINT4:
		if (v < INT32_MIN || v > INT32_MAX)
			return TDS_CONV_OVERFLOW;
		cr->i = (TDS_INT) v;
		return 4;
	case SYBINT8:
		cr->bi = v;
		return 8;
	case SYBBIT:
		cr->ti = v ? 1 : 0;
		return 1;
	case SYBFLT8:
		cr->f = (TDS_FLOAT) v;
		return 8;
	case SYBREAL:
		cr->r = (TDS_REAL) v;
		return 4;
	case SYBMONEY:
		// The largest whole amount is 922337203685477, because times 10000 it is still below 2^63.
		// Narrower integers cannot get near it, so just SYBINT8 is tested.
		if (srctype == SYBINT8 && (v < -922337203685477LL || v > 922337203685477LL))
			return TDS_CONV_OVERFLOW;
		cr->m.mny = v * 10000;
		return 8;
	case SYBMONEY4:
		// 214748 * 10000 is 2147480000, within 32 bits; one more would exceed them. One- and
		// two-byte integers stay far below the limit.
		if ((srctype == SYBINT4 || srctype == SYBINT8) && (v < -214748 || v > 214748))
			return TDS_CONV_OVERFLOW;
		cr->m4.mny4 = (TDS_INT) (v * 10000);
		return 4;
	case SYBNUMERIC:
	case SYBDECIMAL:
		return int_to_numeric(v, cr);
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT tds_convert_int1(int srctype, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	// The four integer readers differ in width alone: each copies its bytes out, since src may be
	// unaligned, and passes the widened value on together with the original bytes.
	TDS_TINYINT v;
	memcpy(&v, src, 1);
	return convert_integer(v, src, 1, srctype, desttype, cr);
}

TDS_INT tds_convert_int2(int srctype, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDS_SMALLINT v;
	memcpy(&v, src, 2);
	return convert_integer(v, src, 2, srctype, desttype, cr);
}

TDS_INT tds_convert_int4(int srctype, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDS_INT v;
	memcpy(&v, src, 4);
	return convert_integer(v, src, 4, srctype, desttype, cr);
}

TDS_INT tds_convert_int8(int srctype, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDS_INT8 v;
	memcpy(&v, src, 8);
	return convert_integer(v, src, 8, srctype, desttype, cr);
}

TDS_INT tds_convert_bit(int srctype, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	// For most destinations a nonzero byte counts as 1; the binary and bit cases below use the
	// source byte itself.
	const int b = src[0] ? 1 : 0;
	if (srctype == SYBBITN) {
		/* the nullable form converts only to text and to itself */
		if (!is_text_dest(desttype) && desttype != SYBBITN)
			return TDS_CONV_UNSUPPORTED;
	} else if (desttype == SYBBITN) {
		return TDS_CONV_UNSUPPORTED;
	}
	if (desttype == TDS_CONV_TO_CHAR_BUFFER) {
		// Returns 1 even when the buffer has no room, in line with text_to_result, which reports
		// the uncut length.
		if (cr->cc.len)
			cr->cc.c[0] = (char) ('0' + b);
		return 1;
	}
	if (is_char_type(desttype))
		return text_to_result(desttype, b ? "1" : "0", 1, cr);
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, 1, cr);
	switch (desttype) {
	case SYBINT1: cr->ti = (TDS_TINYINT) b; return 1;
	case SYBINT2: cr->si = (TDS_SMALLINT) b; return 2;
	case SYBINT4: cr->i = b; return 4;
	case SYBINT8: cr->bi = b; return 8;
	case SYBFLT8: cr->f = b; return 8;
	case SYBREAL: cr->r = (TDS_REAL) b; return 4;
	case SYBBIT:
	case SYBBITN:
		cr->ti = (TDS_TINYINT) src[0];
		return 1;
	// One is 10000 units of 1/10000.
	case SYBMONEY: cr->m.mny = b * 10000; return 8;
	case SYBMONEY4: cr->m4.mny4 = b * 10000; return 4;
	case SYBNUMERIC:
	case SYBDECIMAL:
		return stringz_to_numeric(b ? "1" : "0", cr);
	}
	return TDS_CONV_UNSUPPORTED;
}

/*
 * Plain decimal text of a double with 16 significant digits (as "%.16g" gives them) but never
 * an exponent, so that every value a decimal can hold reaches it.
 */
size_t double_plain_text(double v, char *out)
{
	char sci[40];
	// Scientific form with 15 places after the point gives 16 significant digits, from which the
	// plain form is rebuilt: 1234.5 becomes the digits 12345 with exponent 3. The value must be
	// finite, as the search for 'e' below depends on it.
	auto r = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific, 15);
	*r.ptr = 0;
	char *p = sci, *o = out;
	if (*p == '-')
		*o++ = *p++;
	char digits[20];
	int nd = 0;
	for (; *p != 'e'; ++p)
		if (is_digit(*p))
			digits[nd++] = *p;
	int exp = atoi(p + 1);
	// Trailing zeros are cut but one digit is kept, so zero still prints as "0".
	while (nd > 1 && digits[nd - 1] == '0')
		--nd;
	if (exp < 0) {
		*o++ = '0';
		*o++ = '.';
		// 0.00125 has the digits 125 and exponent -3, so two zeros go in after the point.
		for (int i = 0; i < -exp - 1; ++i)
			*o++ = '0';
		memcpy(o, digits, nd);
		o += nd;
	} else {
		// The whole part has exp + 1 digits, and zeros fill in where the significant digits run
		// out; digits left over form the fraction.
		for (int i = 0; i <= exp; ++i)
			*o++ = i < nd ? digits[i] : '0';
		if (nd > exp + 1) {
			*o++ = '.';
			memcpy(o, digits + exp + 1, nd - exp - 1);
			o += nd - exp - 1;
		}
	}
	*o = 0;
	return o - out;
}

/*
 * Units of 1/10000 to the nearest unit (0.0029 is 28.99999... units before rounding). The
 * whole part is exact in a double within the money range, so it is scaled as an integer.
 */
TDS_INT8 float_to_units(double v)
{
	const double whole = std::trunc(v);
	// llround gives the nearest unit, with halves away from zero. The caller must have checked the
	// range, since the cast and the product would otherwise overflow.
	return (TDS_INT8) whole * 10000 + std::llround((v - whole) * 10000.0);
}

/*
 * Range tests are made in double precision with the bounds written exactly, so a value that
 * equals a bound only after rounding (2^31 as a float) is refused, never converted past it.
 */
TDS_INT convert_float(double v, bool single, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	if (is_text_dest(desttype)) {
		// A single-precision value is printed with 7 significant digits, since more would show the
		// noise left by widening it to double.
		char buf[TDS_FLOAT_TEXT_SIZE];
		return text_to_result(desttype, buf, tds_float_text(v, single ? 7 : 16, buf), cr);
	}
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, single ? 4 : 8, cr);
	switch (desttype) {
	case SYBINT1:
		// The test is written as a negated range so that NaN, for which both comparisons are
		// false, is refused too. Fractions are cut toward zero, so 255.9 gives 255.
		if (!(v >= 0 && v < 256))
			return TDS_CONV_OVERFLOW;
		cr->ti = (TDS_TINYINT) v;
		return 1;
	case SYBINT2:
		// The bounds are the first values that would truncate to something out of range, so
		// -32768.5 passes and becomes -32768.
		if (!(v > -32769 && v < 32768))
			return TDS_CONV_OVERFLOW;
		cr->si = (TDS_SMALLINT) v;
		return 2;
	case SYBINT4:
		if (!(v > -2147483649.0 && v < 2147483648.0))
			return TDS_CONV_OVERFLOW;
		cr->i = (TDS_INT) v;
		return 4;
	case SYBINT8:
		// The lower bound is included because -2^63 itself fits, while 2^63 does not.
		if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
			return TDS_CONV_OVERFLOW;
		cr->bi = (TDS_INT8) v;
		return 8;
	case SYBBIT:
		cr->ti = v != 0.0 ? 1 : 0;
		return 1;
	case SYBFLT8:
		cr->f = v;
		return 8;
	case SYBREAL:
		// Infinity is refused here. NaN compares false and goes through as NaN.
		if (std::fabs(v) > FLT_MAX)
			return TDS_CONV_OVERFLOW;
		cr->r = (TDS_REAL) v;
		return 4;
	case SYBMONEY:
		// The same whole-amount limits as for integers, which keep float_to_units within its type.
		if (!(v >= -922337203685477.0 && v <= 922337203685477.0))
			return TDS_CONV_OVERFLOW;
		cr->m.mny = float_to_units(v);
		return 8;
	case SYBMONEY4:
		if (!(v >= -214748.0 && v <= 214748.0))
			return TDS_CONV_OVERFLOW;
		cr->m4.mny4 = (TDS_INT) float_to_units(v);
		return 4;
	case SYBNUMERIC:
	case SYBDECIMAL: {
		// Infinity and NaN have no digits to parse, so they are refused before any text is made.
		if (!std::isfinite(v))
			return TDS_CONV_OVERFLOW;
		// The longest plain text comes from the smallest doubles: a sign, "0.", 323 zeros and up
		// to 16 digits, about 342 characters.
		char buf[400];
		if (single) {
			// A single is printed with the destination's scale, which rounds it there; a double is
			// printed in full and the parser drops what exceeds the scale. At scale 2 a single
			// 0.126 gives 0.13 and a double 0.126 gives 0.12.
			auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v, std::chars_format::fixed, cr->n.scale);
			if (r.ec != std::errc())
				return TDS_CONV_OVERFLOW;
			*r.ptr = 0;
		} else {
			double_plain_text(v, buf);
		}
		return stringz_to_numeric(buf, cr);
	}
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT tds_convert_real(int, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDS_REAL v;
	memcpy(&v, src, 4);
	return convert_float(v, true, src, desttype, cr);
}

TDS_INT tds_convert_flt8(int, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDS_FLOAT v;
	memcpy(&v, src, 8);
	return convert_float(v, false, src, desttype, cr);
}

/* Money with 'four' decimals as "%ld.%04lu", one sign whatever the whole part. */
TDS_INT money_to_numeric(TDS_INT8 u, CONV_RESULT *cr)
{
	char buf[32], *p = buf;
	// The sign is written apart from the magnitude, so -5000 units read "-0.5000"; dividing the
	// signed value would give a whole part of 0 and lose the minus. Negating in unsigned
	// arithmetic also covers the smallest 64-bit amount.
	TDS_UINT8 mag = (TDS_UINT8) u;
	if (u < 0) {
		*p++ = '-';
		mag = 0 - mag;
	}
	p = std::to_chars(p, buf + 24, mag / 10000).ptr;
	*p++ = '.';
	const unsigned frac = (unsigned) (mag % 10000);
	// Dividing from 1000 down keeps the leading zeros of the fraction: 50 units give "0050".
	for (unsigned div = 1000; div; div /= 10)
		*p++ = (char) ('0' + frac / div % 10);
	*p = 0;
	return stringz_to_numeric(buf, cr);
}

TDS_INT convert_money(TDS_INT8 u, bool small, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	// Both money widths arrive here as units of 1/10000 in 64 bits; small matters just for the
	// binary copy, which must give the source's own size.
	if (is_text_dest(desttype)) {
		char buf[32];
		TDS_MONEY m;
		m.mny = u;
		return string_to_result(desttype, tds_money_to_string(&m, buf), cr);
	}
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, small ? 4 : 8, cr);
	// Division cuts toward zero, so -1.5000 becomes -1.
	const TDS_INT8 whole = u / 10000;
	switch (desttype) {
	case SYBINT1:
		// Limits are set in units, so that amounts whose whole part fits pass: 255.9999 gives 255
		// and -0.9999 gives 0, while 256 and -1 are refused.
		if (u <= -10000 || u >= 2560000)
			return TDS_CONV_OVERFLOW;
		cr->ti = (TDS_TINYINT) whole;
		return 1;
	case SYBINT2:
		if (u <= -327690000LL || u >= 327680000LL)
			return TDS_CONV_OVERFLOW;
		cr->si = (TDS_SMALLINT) whole;
		return 2;
	case SYBINT4:
		if (whole < INT32_MIN || whole > INT32_MAX)
			return TDS_CONV_OVERFLOW;
		cr->i = (TDS_INT) whole;
		return 4;
	case SYBINT8:
		cr->bi = whole;
		return 8;
	case SYBBIT:
		cr->ti = u ? 1 : 0;
		return 1;
	case SYBFLT8:
		cr->f = (double) u / 10000.0;
		return 8;
	case SYBREAL:
		cr->r = (TDS_REAL) ((double) u / 10000.0);
		return 4;
	case SYBMONEY:
		cr->m.mny = u;
		return 8;
	case SYBMONEY4:
		// Both money types use the same unit, so the amount is copied unscaled and has just to fit
		// 32 bits.
		if (u < INT32_MIN || u > INT32_MAX)
			return TDS_CONV_OVERFLOW;
		cr->m4.mny4 = (TDS_INT) u;
		return 4;
	case SYBNUMERIC:
	case SYBDECIMAL:
		return money_to_numeric(u, cr);
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT tds_convert_money4(int, const TDS_CHAR *src, TDS_UINT, int desttype, CONV_RESULT *cr)
{
	TDS_MONEY4 m;
	memcpy(&m, src, 4);
	return convert_money(m.mny4, true, src, desttype, cr);
}

TDS_INT tds_convert_money(int, const TDS_CHAR *src, int desttype, CONV_RESULT *cr)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_convert_money()\n");
	TDS_MONEY m;
	memcpy(&m, src, 8);
	return convert_money(m.mny, false, src, desttype, cr);
}

/* Magnitude of a scale-0 decimal as an unsigned 64-bit value; false when it does not fit. */
bool numeric_magnitude(const TDS_NUMERIC *n, TDS_UINT8 *out)
{
	// The precision must be a valid index for the table; the scale is ignored, so callers rescale
	// first.
	const int bytes = tds_numeric_bytes_per_prec[n->precision] - 1;
	TDS_UINT8 v = 0;
	for (int i = 1; i <= bytes; ++i) {
		// If the top byte is already in use, another shift by eight would push bits out, so the
		// value does not fit.
		if (v >> 56)
			return false;
		v = v << 8 | n->array[i];
	}
	*out = v;
	return true;
}

TDS_INT tds_convert_numeric(int, const TDS_NUMERIC *src, TDS_INT, int desttype, CONV_RESULT *cr)
{
	if (is_text_dest(desttype)) {
		char buf[100];
		if (tds_numeric_to_string(src, buf) < 0)
			return TDS_CONV_ERROR;
		return string_to_result(desttype, buf, cr);
	}
	// Binary output is the entire structure, precision and scale included, which is the form
	// tds_convert_binary reads back into a decimal.
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, sizeof(TDS_NUMERIC), cr);

	// Rescaling works in place, so it is done on a copy and the source stays as it was.
	TDS_NUMERIC n = *src;
	TDS_INT rc;
	// Rescales to scale 0 and checks the magnitude against the destination's range. The precisions
	// passed below, 3, 5, 10 and 20, are wide enough for each type's limits, and the exact range
	// test follows here.
	auto to_integer = [&](unsigned char prec, TDS_INT8 lo, TDS_INT8 hi, TDS_INT8 *out) -> TDS_INT {
		if ((rc = tds_numeric_change_prec_scale(&n, prec, 0)) < 0)
			return rc;
		TDS_UINT8 mag;
		if (!numeric_magnitude(&n, &mag))
			return TDS_CONV_OVERFLOW;
		// A zero with the sign byte set counts as plain 0; otherwise it would be treated as
		// negative.
		const bool negative = n.array[0] == 1 && mag != 0;
		// 0 - lo in unsigned arithmetic is the magnitude of the lower bound: 32768 for -32768, and
		// 0 for the one-byte type, so that any negative number overflows there.
		if (negative ? mag > (TDS_UINT8) 0 - (TDS_UINT8) lo : mag > (TDS_UINT8) hi)
			return TDS_CONV_OVERFLOW;
		*out = negative ? (TDS_INT8) (0 - mag) : (TDS_INT8) mag;
		return 1;
	};
	TDS_INT8 v;
	switch (desttype) {
	case SYBINT1:
		if ((rc = to_integer(3, 0, 255, &v)) < 0)
			return rc;
		cr->ti = (TDS_TINYINT) v;
		return 1;
	case SYBINT2:
		if ((rc = to_integer(5, -32768, 32767, &v)) < 0)
			return rc;
		cr->si = (TDS_SMALLINT) v;
		return 2;
	case SYBINT4:
		if ((rc = to_integer(10, INT32_MIN, INT32_MAX, &v)) < 0)
			return rc;
		cr->i = (TDS_INT) v;
		return 4;
	case SYBINT8:
		if ((rc = to_integer(20, INT64_MIN, INT64_MAX, &v)) < 0)
			return rc;
		cr->bi = v;
		return 8;
	case SYBBIT: {
		if (src->precision < 1 || src->precision > MAXPRECISION)
			return TDS_CONV_ERROR;
		// The table entry includes the sign byte, so it is the end of the magnitude when counted
		// from array[0].
		const int bytes = tds_numeric_bytes_per_prec[src->precision];
		cr->ti = std::any_of(src->array + 1, src->array + bytes, [](unsigned char c) { return c != 0; }) ? 1 : 0;
		return 1;
	}
	case SYBNUMERIC:
	case SYBDECIMAL: {
		// The wanted precision and scale are read from the result before the result is
		// overwritten.
		const unsigned char prec = cr->n.precision, scale = cr->n.scale;
		if ((rc = tds_numeric_change_prec_scale(&n, prec, scale)) < 0)
			return rc;
		cr->n = n;
		return (TDS_INT) sizeof(TDS_NUMERIC);
	}
	case SYBFLT8:
	case SYBREAL: {
		char buf[100];
		double d;
		if (tds_numeric_to_string(src, buf) < 0)
			return TDS_CONV_ERROR;
		// Going through decimal text gives the double nearest to the value, where multiplying up
		// the bytes and dividing by a power of ten would round several times.
		if ((rc = string_to_double(buf, buf + strlen(buf), &d)) < 0)
			return rc;
		if (desttype == SYBFLT8) {
			cr->f = d;
			return 8;
		}
		if (std::fabs(d) > FLT_MAX)
			return TDS_CONV_OVERFLOW;
		cr->r = (TDS_REAL) d;
		return 4;
	}
	case SYBMONEY:
	case SYBMONEY4: {
		/* units of 1/10000: the value at scale 4, digits beyond dropped as money text drops them */
		if (src->precision < 1 || src->precision > MAXPRECISION || src->scale > src->precision)
			return TDS_CONV_ERROR;
		// Four decimals plus the integer digits the source can have, so rescaling does not run out
		// of room: precision 10 and scale 2 give 12. The cap is the largest precision there is.
		const int prec = std::min(MAXPRECISION, src->precision - src->scale + 4);
		if ((rc = tds_numeric_change_prec_scale(&n, (unsigned char) prec, 4)) < 0)
			return rc;
		TDS_UINT8 mag;
		if (!numeric_magnitude(&n, &mag))
			return TDS_CONV_OVERFLOW;
		const bool negative = n.array[0] == 1;
		const TDS_UINT8 max_pos = desttype == SYBMONEY4 ? (TDS_UINT8) INT32_MAX : (TDS_UINT8) INT64_MAX;
		// Limits as in string_to_money: one more unit is allowed below zero than above.
		if (mag > max_pos + (negative ? 1 : 0))
			return TDS_CONV_OVERFLOW;
		const TDS_INT8 u = negative ? (TDS_INT8) (0 - mag) : (TDS_INT8) mag;
		if (desttype == SYBMONEY4) {
			cr->m4.mny4 = (TDS_INT) u;
			return 4;
		}
		cr->m.mny = u;
		return 8;
	}
	}
	return TDS_CONV_UNSUPPORTED;
}

/* Text of a date through the locale's format; a text of any length is delivered whole. */
TDS_INT date_to_text(const TDSCONTEXT *tds_ctx, int srctype, const void *value, int desttype, CONV_RESULT *cr)
{
	TDSDATEREC dr;
	// Cleared first so that no field is read uninitialised, whatever tds_datecrack fills in.
	memset(&dr, 0, sizeof(dr));
	tds_datecrack(srctype, value, &dr);
	const char *fmt = STD_DATETIME_FMT;
	// A context is optional at each level; without a format in its locale the standard one is
	// used.
	if (tds_ctx && tds_ctx->locale && tds_ctx->locale->date_fmt)
		fmt = tds_ctx->locale->date_fmt;
	// An empty format is settled here, because tds_strftime returns 0 for empty text as well as
	// for text that does not fit, and the loop below could not tell them apart.
	if (!*fmt)
		return text_to_result(desttype, "", 0, cr);

	char small[30];
	size_t n = tds_strftime(small, sizeof(small), fmt, &dr);
	if (n)
		return text_to_result(desttype, small, n, cr);
	// Retries with 256, 1024, 4096, 16384 and 65536 bytes while the text does not fit. A format
	// that still yields nothing ends as an error.
	for (size_t size = 256; size <= 65536; size *= 4) {
		char *big = (char *) tds_malloc(size);
		if (!big)
			return TDS_CONV_NO_MEMORY;
		n = tds_strftime(big, size, fmt, &dr);
		if (n) {
			// text_to_result copies the text, so the work buffer is freed whether or not that
			// succeeds.
			TDS_INT rc = text_to_result(desttype, big, n, cr);
			free(big);
			return rc;
		}
		free(big);
	}
	return TDS_CONV_ERROR;
}

TDS_INT tds_convert_datetime(const TDSCONTEXT *tds_ctx, int srctype, const TDS_CHAR *src, int desttype,
			     CONV_RESULT *cr)
{
	TDS_DATETIME dt;
	memcpy(&dt, src, sizeof(dt));
	if (is_text_dest(desttype))
		return date_to_text(tds_ctx, srctype, &dt, desttype, cr);
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, sizeof(dt), cr);
	switch (desttype) {
	case SYBDATETIME:
		cr->dt = dt;
		return sizeof(TDS_DATETIME);
	case SYBDATETIME4:
		// The short type holds days from 1900 to 2079 in 16 unsigned bits; days outside that are
		// refused rather than wrapped.
		if (dt.dtdays < 0 || dt.dtdays > 65535)
			return TDS_CONV_OVERFLOW;
		cr->dt4.days = (TDS_USMALLINT) dt.dtdays;
		// 300 ticks to a second and 60 seconds to a minute; the rest of the minute is dropped, as
		// when reading text.
		cr->dt4.minutes = (TDS_USMALLINT) ((TDS_UINT) dt.dttime / 300 / 60);
		return sizeof(TDS_DATETIME4);
	}
	return TDS_CONV_UNSUPPORTED;
}

TDS_INT tds_convert_datetime4(const TDSCONTEXT *tds_ctx, int srctype, const TDS_CHAR *src, int desttype,
			      CONV_RESULT *cr)
{
	TDS_DATETIME4 dt4;
	memcpy(&dt4, src, sizeof(dt4));
	if (is_text_dest(desttype))
		return date_to_text(tds_ctx, srctype, &dt4, desttype, cr);
	if (is_binary_type(desttype))
		return binary_to_result(desttype, src, sizeof(dt4), cr);
	switch (desttype) {
	case SYBDATETIME:
		cr->dt.dtdays = dt4.days;
		// 18000 is 300 ticks times 60 seconds. The last minute of the day, 1439, gives 25902000,
		// below the ticks of a full day.
		cr->dt.dttime = dt4.minutes * 18000;
		return sizeof(TDS_DATETIME);
	case SYBDATETIME4:
		cr->dt4 = dt4;
		return sizeof(TDS_DATETIME4);
	}
	return TDS_CONV_UNSUPPORTED;
}

} // namespace

TDS_INT tds_char2hex(TDS_CHAR *dest, TDS_UINT destlen, const TDS_CHAR *src, TDS_UINT srclen)
{
	/* an odd count reads as if a '0' came first */
	TDS_UINT pos = srclen & 1;
	// For an odd count, pos starts at 1 and hi at 0, so the first digit completes a byte alone:
	// "abc" gives 0x0a and 0xbc. With an even count the first digit sets hi before it is used.
	unsigned char hi = 0;
	for (TDS_UINT i = 0; i < srclen; ++i, ++pos) {
		const int v = hex_value(src[i]);
		// Bytes before the bad digit may already have been written to dest, so its contents mean
		// nothing after an error.
		if (v < 0) {
			trace_syntax_error("error_handler:  attempt to convert data stopped by syntax error in source field \n");
			return TDS_CONV_BAD_SYNTAX;
		}
		if (pos % 2 == 0) {
			hi = (unsigned char) v;
		} else {
			const TDS_UINT k = pos / 2;
			// Digits past the end of dest are still checked but not stored, and the return value
			// counts the bytes of the full input, so a short buffer shows up as a result above
			// destlen.
			if (k < destlen)
				dest[k] = (TDS_CHAR) (hi << 4 | v);
		}
	}
	return (TDS_INT) ((srclen + 1) / 2);
}

TDS_INT tds_convert(const TDSCONTEXT *tds_ctx, int srctype, const TDS_CHAR *src, TDS_UINT srclen, int desttype,
		    CONV_RESULT *cr)
{
	// Lengths are returned as signed TDS_INT, where negative values are errors, so a source length
	// beyond the signed range is refused at the start.
	if (srclen > 2147483647u)
		return TDS_CONV_ERROR;

	// A variant is unwrapped once: its inner type, length and data replace the arguments and the
	// rest proceeds as for a plain value. A variant inside a variant is not supported.
	if (srctype == SYBVARIANT) {
		const TDSVARIANT *v = (const TDSVARIANT *) src;
		if (v->data_len < 0)
			return TDS_CONV_ERROR;
		srctype = v->type;
		srclen = (TDS_UINT) v->data_len;
		/* an empty value has no buffer: the converters copy from src even when there is nothing */
		src = srclen ? v->data : "";
		if (!src)
			return TDS_CONV_ERROR;
		if (srctype == SYBVARIANT)
			return TDS_CONV_UNSUPPORTED;
	}

	/* a fixed-size value is read whole: one shorter than its type (a peer's variant, a slot
	 * that took fewer bytes) is refused rather than completed from whatever lies beyond it */
	const int fixed = tds_get_size_by_type(srctype);
	// Types without a fixed size skip this test. The per-type readers below copy their full width
	// without looking at srclen, so they depend on it.
	if (fixed > 0 && srclen < (TDS_UINT) fixed)
		return TDS_CONV_ERROR;

	switch (srctype) {
	case SYBIMAGE: case SYBVARBINARY: case SYBBINARY: case XSYBVARBINARY: case XSYBBINARY:
	case SYBLONGBINARY: case TDS_CONV_TO_BINARY_BUFFER:
		return tds_convert_binary(srctype, src, srclen, desttype, cr);
	case SYBTEXT: case SYBVARCHAR: case SYBCHAR: case XSYBVARCHAR: case XSYBCHAR:
		return tds_convert_char(srctype, src, srclen, desttype, cr);
	case SYBUNIQUE:
		return tds_convert_unique(srctype, src, srclen, desttype, cr);
	case SYBINT1:
		return tds_convert_int1(srctype, src, desttype, cr);
	case SYBBIT: case SYBBITN:
		return tds_convert_bit(srctype, src, desttype, cr);
	case SYBINT2:
		return tds_convert_int2(srctype, src, desttype, cr);
	case SYBINT4:
		return tds_convert_int4(srctype, src, desttype, cr);
	case SYBINT8:
		return tds_convert_int8(srctype, src, desttype, cr);
	case SYBREAL:
		return tds_convert_real(srctype, src, desttype, cr);
	case SYBFLT8:
		return tds_convert_flt8(srctype, src, desttype, cr);
	case SYBMONEY:
		return tds_convert_money(srctype, src, desttype, cr);
	case SYBMONEY4:
		return tds_convert_money4(srctype, src, srclen, desttype, cr);
	case SYBDECIMAL: case SYBNUMERIC: {
		TDS_NUMERIC n;
		// Copied into an aligned local, because the decimal converter takes a structure and not
		// bytes.
		memcpy(&n, src, sizeof(n));
		return tds_convert_numeric(srctype, &n, srclen, desttype, cr);
	}
	case SYBDATETIME:
		return tds_convert_datetime(tds_ctx, srctype, src, desttype, cr);
	case SYBDATETIME4:
		return tds_convert_datetime4(tds_ctx, srctype, src, desttype, cr);
	}
	return TDS_CONV_UNSUPPORTED;
}

/* ---- date cracking and formatting ---- */

TDS_INT tds_datecrack(TDS_INT datetype, const void *di, TDSDATEREC *dr)
{
	// The two branches reduce the types to a day count from 1900 and a minute of the day, and the
	// calendar arithmetic after them is common. Another type returns 0 and leaves dr untouched.
	long long d;
	unsigned minute_of_day;
	if (datetype == SYBDATETIME) {
		TDS_DATETIME dt;
		memcpy(&dt, di, sizeof(dt));
		const TDS_UINT t = (TDS_UINT) dt.dttime;
		// Ticks become milliseconds, rounded to the nearest: 1 tick is 3 ms, 2 are 7 and 299 are
		// 997, so the result stays below 1000.
		dr->millisecond = (TDS_INT) (((t % 300) * 1000 + 150) / 300);
		const TDS_UINT seconds = t / 300;
		dr->second = (TDS_INT) (seconds % 60);
		minute_of_day = seconds / 60;
		d = dt.dtdays;
	} else if (datetype == SYBDATETIME4) {
		TDS_DATETIME4 dt4;
		memcpy(&dt4, di, sizeof(dt4));
		d = dt4.days;
		minute_of_day = dt4.minutes;
		dr->second = 0;
		dr->millisecond = 0;
	} else {
		return 0;
	}
	dr->hour = (TDS_INT) (minute_of_day / 60);
	dr->minute = (TDS_INT) (minute_of_day % 60);

	// The range runs from 1753-01-01 to 9999-12-31; other day counts take the 64-bit version
	// further down. Both versions must give the same results, so a change to one belongs in the
	// other.
	if (d >= -53690 && d <= 2958463) {
		/* the same formula for the days a server can hold: every step is positive there
		 * and fits 32 bits, which divide faster than 64 */
		TDS_UINT l = (TDS_UINT) (d + 146038);
		// n counts centuries, i the years within one, and ydays the days since 1 March, as years
		// start in March here. Day 0 gives n = 3, i = 99 and ydays = 306, then j = 11, and comes
		// out as day 1, month 0, year 1900.
		const TDS_UINT n = 4 * l / 146097;
		l = l - (146097 * n + 3) / 4;
		const TDS_UINT i = 4000 * (l + 1) / 1461001;
		l = l - 1461 * i / 4;
		const TDS_UINT ydays = l;
		l = l + 31;
		const TDS_UINT j = 80 * l / 2447;
		dr->day = (TDS_INT) (l - 2447 * j / 80);
		l = j / 11;
		// Months are numbered from 0, as in struct tm. l is 1 for January and February, which
		// moves them from the end of the March-based year into the next calendar year.
		dr->month = (TDS_INT) (j + 1 - 12 * l);
		dr->year = (TDS_INT) (100 * (n + 15) + i + l);
		// From 306 on, ydays lies in January or February, so 1 January gives 1. Earlier values add
		// the 60 days that make 1 March day 60, or 61 in a leap year.
		TDS_UINT doy = ydays >= 306 ? ydays - 305 : ydays + 60;
		if (ydays < 306 && is_leap(dr->year))
			++doy;
		dr->dayofyear = (TDS_INT) doy;
		// Sunday is 0: day 0 gives 146042 % 7 = 1, and 1900-01-01 was a Monday.
		dr->weekday = (TDS_INT) ((TDS_UINT) (d + 146042) % 7);
		// Quarters count from 0, like the months. The week is not worked out, and -1 marks that.
		dr->quarter = dr->month / 3;
		dr->week = -1;
		return 1;
	}

	/* inverse of the day-number formula; 64-bit so no wire value overflows it */
	long long l = d + 146038;
	const long long n = 4 * l / 146097;
	l = l - (146097 * n + 3) / 4;
	const long long i = 4000 * (l + 1) / 1461001;
	l = l - 1461 * i / 4;
	const long long ydays = l;
	l = l + 31;
	const long long j = 80 * l / 2447;
	dr->day = (TDS_INT) (l - 2447 * j / 80);
	l = j / 11;
	dr->month = (TDS_INT) (j + 1 - 12 * l);
	dr->year = (TDS_INT) (100 * (n + 15) + i + l);
	long long doy = ydays >= 306 ? ydays - 305 : ydays + 60;
	if (ydays < 306 && is_leap(dr->year))
		++doy;
	dr->dayofyear = (TDS_INT) doy;
	// The remainder of a negative number is negative, so 7 is added and the remainder taken again
	// to land in 0 to 6.
	dr->weekday = (TDS_INT) (((d + 146042) % 7 + 7) % 7);
	dr->quarter = dr->month / 3;
	dr->week = -1;
	return 1;
}

namespace {

/*
 * The conversions a date format usually holds, written as strftime writes them in the
 * current locale (names from nl_langinfo, as strftime takes them). strftime itself costs
 * more than the rest of reading a datetime value. The first %z is the milliseconds ms
 * (when ms is not negative). 0 when the format or the date needs anything else, or the
 * text does not fit: the caller then asks strftime.
 */
size_t quick_strftime(char *buf, size_t maxsize, const char *fmt, const struct tm *tm, int ms)
{
	// These ranges are what the code below relies on: the month indexes the locale's names, and
	// put2 writes exactly two digits. Years need four digits, since %Y is written as two pairs.
	if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_hour < 0 ||
	    tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60 ||
	    tm->tm_year + 1900 < 1000 || tm->tm_year + 1900 > 9999)
		return 0;
	char *o = buf;
	char *const end = buf + maxsize;	// the terminator needs a byte before it
	// Strictly greater, so that one byte is left over for the terminator after each piece.
	auto room = [&](size_t len) { return (size_t) (end - o) > len; };
	auto put_text = [&](const char *s) {
		// An empty name, such as the am/pm text in some locales, is left to strftime, so the
		// lambda reports failure.
		if (!s || !*s)
			return false;
		const size_t len = strlen(s);
		if (!room(len))
			return false;
		memcpy(o, s, len);
		o += len;
		return true;
	};
	auto put2 = [&](int v, char pad) {
		if (!room(2))
			return false;
		// The pad replaces a leading zero, a space for %e and '0' for the others.
		o[0] = v < 10 ? pad : (char) ('0' + v / 10);
		o[1] = (char) ('0' + v % 10);
		o += 2;
		return true;
	};
	for (const char *p = fmt; *p; ++p) {
		if (*p != '%') {
			if (!room(1))
				return 0;
			*o++ = *p;
			continue;
		}
		bool ok;
		// A percent sign at the very end makes this read the terminator, which falls to the
		// default case and returns before the loop could step past it.
		switch (*++p) {
		case 'b': ok = put_text(nl_langinfo((nl_item) (ABMON_1 + tm->tm_mon))); break;
		case 'B': ok = put_text(nl_langinfo((nl_item) (MON_1 + tm->tm_mon))); break;
		case 'p': ok = put_text(nl_langinfo(tm->tm_hour > 11 ? PM_STR : AM_STR)); break;
		case 'e': ok = put2(tm->tm_mday, ' '); break;
		case 'd': ok = put2(tm->tm_mday, '0'); break;
		case 'm': ok = put2(tm->tm_mon + 1, '0'); break;
		case 'y': ok = put2((tm->tm_year + 1900) % 100, '0'); break;
		case 'H': ok = put2(tm->tm_hour, '0'); break;
		// On the 12-hour clock both 0 and 12 are written as 12.
		case 'I': ok = put2(tm->tm_hour % 12 ? tm->tm_hour % 12 : 12, '0'); break;
		case 'M': ok = put2(tm->tm_min, '0'); break;
		case 'S': ok = put2(tm->tm_sec, '0'); break;
		case 'Y': ok = put2((tm->tm_year + 1900) / 100, '0') && put2((tm->tm_year + 1900) % 100, '0'); break;
		case '%': ok = room(1); if (ok) *o++ = '%'; break;
		case 'z':
			// only the first %z is the milliseconds; strftime has its own for the others
			ok = ms >= 0 && room(3);
			if (ok) {
				o[0] = (char) ('0' + ms / 100);
				o[1] = (char) ('0' + ms / 10 % 10);
				o[2] = (char) ('0' + ms % 10);
				o += 3;
				// A negative ms marks the milliseconds as used, so a second %z fails here and the
				// format goes to strftime.
				ms = -1;
			}
			break;
		default: ok = false; break;
		}
		// buf may hold part of the text by now; the caller writes it again from the start.
		if (!ok)
			return 0;
	}
	*o = 0;
	return (size_t) (o - buf);
}

/*
 * The default format "%b %e %Y %I:%M%p" written in one go, as quick_strftime would write it
 * (0 where it would give up).
 */
size_t default_format_text(char *buf, size_t maxsize, const TDSDATEREC *dr)
{
	// The ranges guarantee the fixed digit positions used below and a valid month index.
	if (dr->month < 0 || dr->month > 11 || dr->day < 1 || dr->day > 31 || dr->hour < 0 || dr->hour > 23 ||
	    dr->minute < 0 || dr->minute > 59 || dr->year < 1000 || dr->year > 9999)
		return 0;
	const char *mon = nl_langinfo((nl_item) (ABMON_1 + dr->month));
	const char *ampm = nl_langinfo(dr->hour > 11 ? PM_STR : AM_STR);
	if (!mon || !*mon || !ampm || !*ampm)
		return 0;
	// The size is tested once for the entire text, which lets the characters after it be written
	// without further checks.
	const size_t mon_len = strlen(mon), ampm_len = strlen(ampm);
	// the month, " dd yyyy hh:mm", the day part and the terminator
	if (mon_len + 14 + ampm_len + 1 > maxsize)
		return 0;
	char *o = buf;
	memcpy(o, mon, mon_len);
	o += mon_len;
	const int hour = dr->hour % 12 ? dr->hour % 12 : 12;
	const int year = dr->year;
	o[0] = ' ';
	// %e pads a one-digit day with a space, so the text is "Jan  1 1900 12:00AM", with two spaces,
	// in the C locale.
	o[1] = dr->day < 10 ? ' ' : (char) ('0' + dr->day / 10);
	o[2] = (char) ('0' + dr->day % 10);
	o[3] = ' ';
	o[4] = (char) ('0' + year / 1000);
	o[5] = (char) ('0' + year / 100 % 10);
	o[6] = (char) ('0' + year / 10 % 10);
	o[7] = (char) ('0' + year % 10);
	o[8] = ' ';
	o[9] = (char) ('0' + hour / 10);
	o[10] = (char) ('0' + hour % 10);
	o[11] = ':';
	o[12] = (char) ('0' + dr->minute / 10);
	o[13] = (char) ('0' + dr->minute % 10);
	o += 14;
	memcpy(o, ampm, ampm_len);
	o += ampm_len;
	*o = 0;
	return (size_t) (o - buf);
}

} // namespace

size_t tds_strftime(char *buf, size_t maxsize, const char *format, const TDSDATEREC *dr)
{
	// Three ways are tried, fastest first: the fixed default format, the common conversions, then
	// strftime on an edited copy of the format. A 0 from the first two just means that the next
	// must do the work.
	if (strcmp(format, STD_DATETIME_FMT) == 0) {
		size_t n = default_format_text(buf, maxsize, dr);
		if (n)
			return n;
	}

	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	tm.tm_sec = dr->second;
	tm.tm_min = dr->minute;
	tm.tm_hour = dr->hour;
	tm.tm_mday = dr->day;
	tm.tm_mon = dr->month;
	// struct tm counts years from 1900 and days of the year from 0, whereas the record holds the
	// full year and counts days from 1. Months count from 0 in both.
	tm.tm_year = dr->year - 1900;
	tm.tm_wday = dr->weekday;
	tm.tm_yday = dr->dayofyear - 1;
	tm.tm_isdst = 0;

	const int ms = dr->millisecond % 1000;
	// quick_strftime writes a terminator even for an empty format, so it must not be called with
	// no room at all.
	if (maxsize > 0) {
		size_t n = quick_strftime(buf, maxsize, format, &tm, ms);
		if (n)
			return n;
	}

	// Two characters of %z become three digits, so the copy may need one byte more than the format
	// besides its terminator. Short formats stay on the stack.
	const size_t flen = strlen(format);
	char local[64];
	char *copy = flen + 2 <= sizeof(local) ? local : (char *) tds_malloc(flen + 2);
	if (!copy)
		return 0;
	memcpy(copy, format, flen + 1);

	/* the first %z (a conversion, not the text after %%) becomes the milliseconds */
	for (char *p = copy; *p; ++p) {
		if (*p != '%')
			continue;
		if (p[1] == 'z') {
			p[0] = (char) ('0' + ms / 100);
			p[1] = (char) ('0' + ms / 10 % 10);
			// The tail moves up one place before p[2] is written, because that byte still holds
			// the tail's first character; the + 1 takes the terminator along.
			memmove(p + 3, p + 2, strlen(p + 2) + 1);
			p[2] = (char) ('0' + ms % 10);
			break;
		}
		// A lone percent sign ends the format; going on would skip the terminator and read beyond
		// the copy.
		if (p[1] == 0)
			break;
		// Skips the character after the percent sign, so in "%%z" the second one is not taken for
		// the start of %z.
		++p;
	}
	size_t n = strftime(buf, maxsize, copy, &tm);
	if (copy != local)
		free(copy);
	return n;
}

/* ---- conversion capabilities ---- */

namespace {

// One source and destination pair with its answer, 1 for convertible and 0 for not.
struct ANSWER {
	int srctype;
	int desttype;
	int yn;
};

// answer_yn works with positions in this list, not with type codes, so adding or moving an entry
// means changing its bounds and the table size as well.
constexpr int answer_types[22] = {
	SYBVARCHAR, SYBCHAR, SYBTEXT, SYBBINARY, SYBVARBINARY, SYBIMAGE, SYBINT1, SYBINT2,
	SYBINT4, SYBINT8, SYBFLT8, SYBREAL, SYBNUMERIC, SYBDECIMAL, SYBBIT, SYBMONEY,
	SYBMONEY4, SYBDATETIME, SYBDATETIME4, SYBBOUNDARY, SYBUNIQUE, SYBSENSITIVITY
};

/* row of the source (index into answer_types) and column of the destination */
constexpr int answer_yn(int s, int d)
{
	// Positions 0 to 2 are the character types; they go to everything except the last entry,
	// SYBSENSITIVITY.
	if (s <= 2) /* character sources */
		return d != 21;
	if (s <= 16) /* binary, numbers, bit and money: the first 17 */
		return d <= 16;
	if (s <= 18) /* dates: text, binary and dates */
		return d <= 5 || d == 17 || d == 18;
	if (s == 19) /* boundary */
		return d <= 2 || d == 19;
	if (s == 20) /* unique identifier */
		return d <= 2 || d == 20;
	// Leaves SYBSENSITIVITY as a source, which converts to nothing.
	return 0;
}

struct answer_table {
	// 22 sources times 22 destinations, laid out row by row and filled in at compile time.
	ANSWER rows[484];
	constexpr answer_table() : rows()
	{
		for (int s = 0; s < 22; ++s)
			for (int d = 0; d < 22; ++d)
				rows[s * 22 + d] = ANSWER{answer_types[s], answer_types[d], answer_yn(s, d)};
	}
};
constexpr answer_table answers{};

int text_width(int srctype)
{
	// Widths suit the longest usual text of each type: "-32768" has 6 characters, "-2147483648"
	// has 11 and an identifier 36. Values stay within 255, since tds_willconvert returns them as
	// an unsigned char.
	switch (srctype) {
	case SYBIMAGE: case SYBTEXT: case SYBVARBINARY: case SYBVARCHAR: case SYBBINARY: case SYBCHAR:
	case SYBNTEXT: case SYBNVARCHAR: case XSYBCHAR: case SYBLONGBINARY:
		return 255;
	case SYBUNIQUE: return 36;
	case SYBINT1: case SYBUINT1: case SYBSINT1: return 3;
	case SYBBIT: return 1;
	case SYBINT2: case SYBUINT2: return 6;
	case SYBINT4: case SYBUINT4: case SYBREAL: case SYBFLT8: return 11;
	case SYBINT8: case SYBUINT8: case SYB5INT8: return 21;
	case SYBMONEY: case SYBMONEY4: return 12;
	case SYBDATETIME: case SYBDATETIME4: return 26;
	case SYBNUMERIC: case SYBDECIMAL: return 46;
	case SYBBOUNDARY: return 1; /* the text of a bit */
	}
	// The fallback is 1 and not 0, because 0 would tell the caller that no conversion exists.
	return 1;
}

} // namespace

unsigned char tds_willconvert(int srctype, int desttype)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_willconvert(%d, %d)\n", srctype, desttype);
	// A pair that is not in the table, for example one with a nullable type code, falls out of the
	// loop and is answered with 0.
	for (const ANSWER &a : answers.rows) {
		if (a.srctype != srctype || a.desttype != desttype)
			continue;
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_willconvert(%d, %d) returns %s\n", srctype, desttype,
			    a.yn ? "yes" : "no");
		// For these destinations the answer is plain 1 or 0. For the others, such as text, binary
		// and decimal, a yes is the width of the source as text: SYBINT4 to SYBINT8 gives 1, but
		// SYBINT4 to SYBVARCHAR gives 11.
		switch (desttype) {
		case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBREAL: case SYBFLT8:
		case SYBDATETIME: case SYBDATETIME4: case SYBBIT: case SYBMONEY: case SYBMONEY4:
		case SYBVOID: case SYBUNIQUE:
			return (unsigned char) a.yn;
		}
		if (!a.yn)
			return 0;
		return (unsigned char) text_width(srctype);
	}
	return 0;
}

TDS_INT tds_get_null_type(int srctype)
{
	// Several fixed types share one nullable code, as the four integers do with SYBINTN, so the
	// value's width cannot be recovered from the result and has to be kept elsewhere. Types not
	// listed are returned unchanged.
	switch (srctype) {
	case SYBCHAR: return SYBVARCHAR;
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: return SYBINTN;
	case SYBREAL: case SYBFLT8: return SYBFLTN;
	case SYBDATETIME4: case SYBDATETIME: return SYBDATETIMN;
	case SYBBIT: return SYBBITN;
	case SYBMONEY: case SYBMONEY4: return SYBMONEYN;
	}
	return srctype;
}
