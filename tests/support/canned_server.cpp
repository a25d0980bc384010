/*
 * Plays scripted TDS replies to one client from a background thread that the constructor starts
 * and the destructor joins. The thread reads whole requests, reassembled from their packets, and
 * answers each before reading the next; the first one counts as the login and is not recorded. A
 * shared stop flag ends its waits.
 */
#include "canned_server.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace canned {

namespace {

// Reads one whole request (every packet up to the last-packet status); false at end or after 10 s.
bool read_request(int fd, Bytes *payload, const std::atomic<bool> &stop)
{
	payload->clear();
	for (;;) {
		unsigned char header[8];
		size_t have = 0;
		Bytes body;
		size_t need = sizeof(header);
		while (have < need && !stop) {
			pollfd p {fd, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			// `have` counts from the start of the packet, header included, so body offsets are 8
			// less.
			unsigned char *dest = have < 8 ? header + have : body.data() + (have - 8);
			size_t want = have < 8 ? 8 - have : need - have;
			ssize_t n = read(fd, dest, want);
			if (n <= 0)
				return false;
			have += static_cast<size_t>(n);
			if (have == 8) {
				// The big-endian length includes the header: 02 00 gives 512, so a 504-byte body;
				// exactly 8 means an empty body.
				need = (static_cast<size_t>(header[2]) << 8) | header[3];
				if (need < 8)
					return false;
				body.resize(need - 8);
			}
		}
		if (stop)
			return false;
		payload->insert(payload->end(), body.begin(), body.end());
		if (header[1] & 1)
			return true;
	}
}

void send_reply(int fd, const Bytes &payload)
{
	// packets of at most 512 bytes, as the client asked for
	size_t from = 0;
	// Runs at least once, so an empty payload still sends one packet marked last. 1000 bytes go as
	// 504 and 496.
	do {
		size_t n = std::min<size_t>(payload.size() - from, 504);
		Bytes p = wire::packet(TDS_PKT_REPLY, from + n == payload.size(),
				       std::span<const unsigned char>(payload).subspan(from, n));
		if (write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
			return;
		from += n;
	} while (from < payload.size());
}

} // namespace

Server::Server(Bytes login_reply, std::vector<Bytes> replies)
	: listener_(loopback::listen(1)), login_reply_(std::move(login_reply)), replies_(std::move(replies))
{
	if (listener_.fd >= 0)
		thread_ = std::thread([this] { serve(); });
}

Server::~Server()
{
	// Must be set before the join: the thread's waits last 100 ms at a time and recheck it.
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
}

std::vector<Bytes> Server::requests() const
{
	return requests_;
}

void Server::serve()
{
	int fd = -1;
	while (!stop_ && fd < 0)
		fd = loopback::accept(listener_.fd, 100);
	if (fd < 0)
		return;
	Bytes request;
	if (read_request(fd, &request, stop_)) {
		send_reply(fd, login_reply_);
		size_t next = 0;
		const Bytes done = wire::hex("fd 0000 0000 00000000");
		while (read_request(fd, &request, stop_)) {
			requests_.push_back(request);
			send_reply(fd, next < replies_.size() ? replies_[next++] : done);
		}
	}
	close(fd);
}

Bytes tds7_login_reply()
{
	// LOGINACK: length 22, ack 1, TDS 7.0, name "canned" in UCS-2, version 1.0.0.0; DONE
	return wire::hex("ad 1600 01 07000000 06 630061006e006e0065006400 01000000"
			 "fd 0000 0000 00000000");
}

} // namespace canned
