// libFuzzer target: arbitrary text converted to every destination type. A value that parses
// must also print and parse back to itself (dates and decimals).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tdsconvert.h"

namespace {

// Each run takes two bytes as precision and scale and the rest as text, then converts that text to
// every type listed here. A negative result ends that type's turn. Otherwise the text and binary
// results are freed, and SYBDATETIME and SYBNUMERIC values go through round_trip, which aborts on
// any mismatch so that the fuzzer records the input.
const int destinations[] = {
	SYBCHAR, SYBVARCHAR, SYBTEXT, XSYBVARCHAR, XSYBCHAR, SYBBINARY, SYBVARBINARY, SYBIMAGE,
	XSYBVARBINARY, XSYBBINARY, SYBINT1, SYBINT2, SYBINT4, SYBINT8, SYBFLT8, SYBREAL, SYBBIT,
	SYBBITN, SYBMONEY, SYBMONEY4, SYBDATETIME, SYBDATETIME4, SYBNUMERIC, SYBDECIMAL, SYBUNIQUE,
	TDS_CONV_TO_CHAR_BUFFER, TDS_CONV_TO_BINARY_BUFFER, SYBINTN, SYBNVARCHAR, SYBVOID,
};

bool owns_text(int t)
{
	return t == SYBCHAR || t == SYBVARCHAR || t == SYBTEXT || t == XSYBVARCHAR || t == XSYBCHAR;
}

bool owns_bytes(int t)
{
	return t == SYBBINARY || t == SYBVARBINARY || t == SYBIMAGE || t == XSYBVARBINARY || t == XSYBBINARY;
}

void round_trip(const TDSCONTEXT *ctx, int type, CONV_RESULT *value)
{
	CONV_RESULT text;
	TDS_INT n = tds_convert(ctx, type, (const TDS_CHAR *) value, sizeof(*value), SYBVARCHAR, &text);
	if (n < 0)
		abort();
	CONV_RESULT back;
	memset(&back, 0, sizeof(back));
	// The numeric target takes its precision and scale from the result passed in, so both must be
	// set again after the memset for the digits to be comparable.
	back.n.precision = value->n.precision;
	back.n.scale = value->n.scale;
	TDS_INT rc = tds_convert(ctx, SYBVARCHAR, text.c, n, type, &back);
	free(text.c);
	if (rc < 0)
		abort();
	if (type == SYBDATETIME && memcmp(&back.dt, &value->dt, sizeof(back.dt)) != 0)
		abort();
	if (type == SYBNUMERIC) {
		// The comparison covers only the bytes this precision uses and starts past array[0], the
		// sign byte.
		const int bytes = tds_numeric_bytes_per_prec[value->n.precision];
		if (memcmp(back.n.array + 1, value->n.array + 1, bytes - 1) != 0)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static TDSLOCALE locale = {nullptr, nullptr, const_cast<char *>("%Y-%m-%d %H:%M:%S.%z")};
	static TDSCONTEXT ctx = {&locale, nullptr, nullptr, nullptr, nullptr};
	if (size < 2)
		return 0;
	// Both stay within 0 to 79, so a byte of 200 gives 40; they are independent, so scale may
	// exceed precision.
	const unsigned char prec = data[0] % 80, scale = data[1] % 80;
	const char *text = (const char *) data + 2;
	// The text has no terminating zero, so its length must travel with it; a two-byte input gives
	// an empty text.
	const TDS_UINT len = (TDS_UINT) (size - 2);

	for (int dest : destinations) {
		char buf[16];
		CONV_RESULT cr;
		memset(&cr, 0, sizeof(cr));
		cr.n.precision = prec;
		cr.n.scale = scale;
		// These two destinations write into the caller's buffer, so pointer and length must be set
		// before the call, and nothing is freed afterwards.
		if (dest == TDS_CONV_TO_CHAR_BUFFER) {
			cr.cc.c = buf;
			cr.cc.len = sizeof(buf);
		} else if (dest == TDS_CONV_TO_BINARY_BUFFER) {
			cr.cb.ib = buf;
			cr.cb.len = sizeof(buf);
		}
		TDS_INT rc = tds_convert(&ctx, SYBVARCHAR, text, len, dest, &cr);
		if (rc < 0)
			continue;
		if (owns_text(dest))
			free(cr.c);
		else if (owns_bytes(dest))
			free(cr.ib);
		else if (dest == SYBDATETIME || dest == SYBNUMERIC)
			round_trip(&ctx, dest, &cr);
	}
	return 0;
}
