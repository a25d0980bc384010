#pragma once
// What a server sends, for the fuzz targets of the client side: the input as a byte stream on
// a socket pair, as it is or cut into packets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"

// Opens a socket pair and writes `data` into fds[1] as it stands; the writing side is shut
// afterwards, so a reader of fds[0] meets the end of the stream after the last byte. The
// whole input is written before anyone reads, so the buffers are made large enough for it.
inline bool feed_reply_bytes(const uint8_t *data, size_t size, int fds[2])
{
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return false;
	int big = 1 << 20;
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	for (size_t at = 0; at < size;) {
		ssize_t n = write(fds[1], data + at, size - at);
		if (n <= 0)
			break;
		at += static_cast<size_t>(n);
	}
	shutdown(fds[1], SHUT_WR);
	return true;
}

// The same with `data` cut into packets of at most `chunk` bytes, the first of type
// `first_type`, the others replies, the last one marked; an empty input still makes one
// empty last packet.
inline bool feed_reply_packets(const uint8_t *data, size_t size, size_t chunk, uint8_t first_type, int fds[2])
{
	std::vector<uint8_t> stream;
	for (size_t at = 0; at < size || at == 0; at += chunk) {
		size_t n = std::min<size_t>(chunk, size - at);
		size_t len = n + 8;
		uint8_t type = at == 0 ? first_type : TDS_PKT_REPLY;
		uint8_t hdr[8] = {type, static_cast<uint8_t>(at + n >= size), static_cast<uint8_t>(len >> 8),
				  static_cast<uint8_t>(len), 0, 0, 0, 0};
		stream.insert(stream.end(), hdr, hdr + 8);
		stream.insert(stream.end(), data + at, data + at + n);
		if (n == 0)
			break;
	}
	return feed_reply_bytes(stream.data(), stream.size(), fds);
}

// Makes the reading end of a feed the socket's connection: non-blocking, as the library's own
// connections are, and with a time-out of a second, so that a reply cut short ends the read
// instead of waiting for bytes that never come.
inline void attach_feed(TDSSOCKET *tds, const int fds[2])
{
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->query_timeout = 1;
}
