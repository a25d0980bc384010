/*
 * Frames and splits TDS packet streams, and ties a TDSSOCKET to a plain descriptor that plays the
 * server. Bytes framed by packetize go in through Pair::feed; what the socket sends comes back
 * through drain and can be divided by split_packets. Failures in setting up a Pair or feeding it
 * abort the process.
 */
#include "wire_harness.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

namespace {
[[noreturn]] void die(const char *what)
{
	perror(what);
	std::abort();
}
} // namespace

Bytes hex(std::string_view text)
{
	Bytes out;
	// The first digit of a pair, or -1. It outlives skipped characters, so "4 1" gives 0x41, and a
	// lone last digit is dropped.
	int pending = -1;
	for (char c : text) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else
			continue;
		if (pending < 0) {
			pending = v;
		} else {
			out.push_back(static_cast<unsigned char>(pending * 16 + v));
			pending = -1;
		}
	}
	return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes packet(unsigned char type, bool last, std::span<const unsigned char> payload)
{
	// The length includes the header and is big-endian in every version: 300 bytes of payload give
	// 308, sent as 01 34.
	const size_t len = payload.size() + 8;
	Bytes out(len);
	out[0] = type;
	out[1] = last ? 1 : 0;
	out[2] = static_cast<unsigned char>(len >> 8);
	out[3] = static_cast<unsigned char>(len & 0xff);
	std::copy(payload.begin(), payload.end(), out.begin() + 8);
	return out;
}

Bytes packetize(std::span<const unsigned char> payload, std::span<const size_t> cuts, unsigned char type)
{
	Bytes out;
	size_t from = 0;
	// One pass more than there are cuts: 5 bytes cut at {2} make packets of 2 and 3, the second
	// marked last. Cuts must ascend and stay within the payload, or to - from wraps.
	for (size_t i = 0; i <= cuts.size(); ++i) {
		const size_t to = i < cuts.size() ? cuts[i] : payload.size();
		const Bytes p = packet(type, i == cuts.size(), payload.subspan(from, to - from));
		out.insert(out.end(), p.begin(), p.end());
		from = to;
	}
	return out;
}

std::vector<Packet> split_packets(std::span<const unsigned char> stream)
{
	std::vector<Packet> out;
	size_t at = 0;
	while (at < stream.size()) {
		Packet p {};
		const size_t left = stream.size() - at;
		if (left < 8) {
			p.payload.assign(stream.begin() + at, stream.end());
			out.push_back(p);
			break;
		}
		p.type = stream[at];
		p.status = stream[at + 1];
		p.length = (static_cast<unsigned>(stream[at + 2]) << 8) | stream[at + 3];
		p.header.assign(stream.begin() + at, stream.begin() + at + 8);
		// An impossible length takes all that is left, so each pass advances by at least 8 and the
		// loop ends.
		size_t len = p.length < 8 || p.length > left ? left : p.length;
		p.payload.assign(stream.begin() + at + 8, stream.begin() + at + len);
		out.push_back(p);
		at += len;
	}
	return out;
}

Pair::Pair(int bufsize, TDSCONTEXT *ctx)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		die("socketpair");
	tds = tds_alloc_socket(ctx, bufsize);
	if (!tds)
		die("tds_alloc_socket");
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->state = TDS_IDLE;
	// a test that reads more than was fed fails after a while instead of hanging
	tds->query_timeout = 5;
	peer = fds[1];
}

Pair::~Pair()
{
	tds_free_socket(tds);
	close_peer();
}

void Pair::feed(std::span<const unsigned char> bytes) const
{
	size_t at = 0;
	while (at < bytes.size()) {
		// The peer blocks, so bytes beyond the socket's buffer wait here until something reads the
		// other end.
		ssize_t n = write(peer, bytes.data() + at, bytes.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			die("feed");
		at += static_cast<size_t>(n);
	}
}

void Pair::close_peer()
{
	if (peer >= 0)
		close(peer);
	// Lets a test close the peer early without the destructor closing a reused descriptor.
	peer = -1;
}

Bytes Pair::drain(int quiet_ms) const
{
	Bytes out;
	for (;;) {
		struct pollfd fd = {peer, POLLIN, 0};
		// The quiet time starts anew after each read, so it limits a gap, not the whole call.
		if (poll(&fd, 1, quiet_ms) <= 0)
			return out;
		unsigned char buf[4096];
		ssize_t n = read(peer, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return out;
		out.insert(out.end(), buf, buf + n);
	}
}

} // namespace wire
