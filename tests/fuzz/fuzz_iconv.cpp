// libFuzzer target: arbitrary bytes converted piecewise in both directions between pairs of
// character sets, on every conversion path. Whatever the bytes, each call must stay inside
// its buffers, keep pointers and counts in step, and the whole must end in bounded calls.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tdsiconv.h"
#include "encodings.h"

namespace {

struct Pair {
	int client, server;
};

const Pair pairs[] = {
	{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE},  {TDS_CHARSET_UTF_8, TDS_CHARSET_UTF_16LE},
	{TDS_CHARSET_CP1252, TDS_CHARSET_UCS_2LE}, {TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UTF_8},
	{TDS_CHARSET_UTF_8, TDS_CHARSET_CP1252},   {TDS_CHARSET_SJIS, TDS_CHARSET_UTF_8},
	{TDS_CHARSET_UTF_8, TDS_CHARSET_EUC_JP},   {TDS_CHARSET_CP1252, TDS_CHARSET_CP1252},
};

void drive(TDSICONV *conv, TDS_ICONV_DIRECTION dir, const uint8_t *data, size_t size, const uint8_t *rooms,
	   size_t nrooms)
{
	const char *in = reinterpret_cast<const char *>(data);
	size_t left = size;
	for (size_t call = 0; left && call < 4 * size + 16; ++call) {
		char out[32];
		size_t room = nrooms ? 1 + rooms[call % nrooms] % 12 : 8;
		char *op = out;
		size_t ol = room;
		const char *before = in;
		size_t r = tds_iconv(NULL, conv, dir, &in, &left, &op, &ol);
		if (in < before || in > reinterpret_cast<const char *>(data) + size ||
		    left != size - (size_t) (in - reinterpret_cast<const char *>(data)) || op < out ||
		    op - out != (ptrdiff_t) (room - ol))
			abort();
		if (r == (size_t) -1 && errno != E2BIG)
			break;  // EILSEQ or EINVAL: outside input that cannot go further
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const Pair &p = pairs[data[0] % (sizeof(pairs) / sizeof(pairs[0]))];
	unsigned force = data[1] % 4;
	size_t nrooms = data[2] % 8;
	data += 3;
	size -= 3;
	if (nrooms > size)
		nrooms = size;
	const uint8_t *rooms = data;
	data += nrooms;
	size -= nrooms;

	tds_iconv_force_path = force;
	TDSICONV conv{};
	tds_iconv_reset(&conv);
	int ok = tds_iconv_info_init(&conv, p.client, p.server);
	tds_iconv_force_path = 0;
	if (!ok)
		return 0;
	drive(&conv, to_server, data, size, rooms, nrooms);
	conv.to.num_got = conv.to.num_left = conv.from.num_got = conv.from.num_left = 0;
	drive(&conv, to_client, data, size, rooms, nrooms);
	tds_iconv_info_close(&conv);
	return 0;
}
