// Arbitrary bytes as the server's packet stream, read by the packet readers. The first
// byte picks the connection's version, byte order and client character set; the stream
// itself then chooses which reader runs next, so every reader meets every cut.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

#include "reply_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	// all of it is there before reading starts; then end of file
	int fds[2];
	if (!feed_reply_bytes(data + 1, size - 1, fds))
		return 0;
	close(fds[1]);
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	if (!tds) {
		close(fds[0]);
		return 0;
	}
	attach_feed(tds, fds);
	tds->state = TDS_PENDING;
	const unsigned flags = data[0];
	tds->tds_version = (flags & 1) ? 0x701 : 0x500;
	tds->emul_little_endian = (flags & 2) ? 1 : 0;
	tds_iconv_open(tds, (flags & 4) ? "UTF-8" : "ISO-8859-1");

	char buf[300];
	for (int steps = 0; steps < 20000 && tds->s >= 0; ++steps) {
		const unsigned op = tds_get_byte(tds);
		switch (op % 9) {
		case 0:
			tds_get_smallint(tds);
			break;
		case 1:
			tds_get_int(tds);
			break;
		case 2:
			tds_get_int8(tds);
			break;
		case 3:
			tds_get_n(tds, (op & 0x10) ? buf : nullptr, tds_get_byte(tds));
			break;
		case 4: {
			const int len = tds_get_byte(tds);
			tds_get_string(tds, len, (op & 0x10) ? buf : nullptr, (op >> 5) * 37 % sizeof(buf));
			break;
		}
		case 5:
		case 6: {
			TDSCOLUMN col {};
			col.column_size = static_cast<TDS_INT>((op >> 4) * 17 % sizeof(buf));
			col.column_varint_size = 2;
			if (op % 9 == 5 && tds->char_convs)
				col.char_conv = tds->char_convs[(op >> 4) % 3];
			tds_get_char_data(tds, buf, static_cast<size_t>(tds_get_smallint(tds)) & 0xffff, &col);
			break;
		}
		case 7:
			tds_peek(tds);
			break;
		default:
			tds_get_byte(tds);
			tds_unget_byte(tds);
			break;
		}
	}
	tds_free_socket(tds);
	return 0;
}
