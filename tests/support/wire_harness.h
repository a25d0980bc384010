#ifndef WIRE_HARNESS_H
#define WIRE_HARNESS_H

/*
 * Canned bytes on one end of a socketpair, a TDSSOCKET on the other: for tests of
 * everything that reads or writes packets.
 */

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "tds.h"

namespace wire {

using Bytes = std::vector<unsigned char>;

// "04 01 00 0a": hex digit pairs, blanks ignored.
Bytes hex(std::string_view text);

// The parts one after another.
Bytes cat(std::initializer_list<Bytes> parts);

// One packet: an 8-byte header (type, status 1 when last, length) and the payload.
Bytes packet(unsigned char type, bool last, std::span<const unsigned char> payload);

// A reply stream carrying payload, cut at the given offsets into packets of the given type.
Bytes packetize(std::span<const unsigned char> payload, std::span<const size_t> cuts,
		unsigned char type = TDS_PKT_REPLY);

struct Packet {
	unsigned char type;
	unsigned char status;
	unsigned length;
	Bytes header;
	Bytes payload;
};

// Splits a byte stream at its packet headers; a malformed tail ends up as a packet whose
// payload holds what was left.
std::vector<Packet> split_packets(std::span<const unsigned char> stream);

// A TDSSOCKET (state TDS_IDLE, query_timeout 5 s) connected to a peer descriptor the test drives.
struct Pair {
	explicit Pair(int bufsize = 512, TDSCONTEXT *ctx = nullptr);
	~Pair();
	Pair(const Pair &) = delete;
	Pair &operator=(const Pair &) = delete;

	void feed(std::span<const unsigned char> bytes) const;	// as if the server sent them
	void close_peer();
	Bytes drain(int quiet_ms = 20) const;	// everything the socket sent, until quiet or EOF

	TDSSOCKET *tds = nullptr;
	int peer = -1;
};

} // namespace wire

#endif
