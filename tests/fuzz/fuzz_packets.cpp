// Arbitrary bytes as the server's packet stream, read by the packet readers. The first
// byte picks the connection's version, byte order and client character set; the stream
// itself then chooses which reader runs next, so every reader meets every cut.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0;
	int big = 1 << 20;
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	if (!tds) {
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->state = TDS_PENDING;
	tds->query_timeout = 1;
	const unsigned flags = data[0];
	tds->tds_version = (flags & 1) ? 0x701 : 0x500;
	tds->emul_little_endian = (flags & 2) ? 1 : 0;
	tds_iconv_open(tds, (flags & 4) ? "UTF-8" : "ISO-8859-1");

	// all of it is there before reading starts; then end of file
	size_t at = 1;
	while (at < size) {
		ssize_t n = write(fds[1], data + at, size - at);
		if (n <= 0)
			break;
		at += static_cast<size_t>(n);
	}
	close(fds[1]);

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
