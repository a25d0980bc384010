#include "silent_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

// One held connection: the bytes of its login read so far, until the login is answered.
struct Held {
	int fd;
	wire::Bytes in;
	bool answered;
};

// True once `in` holds whole packets up to one with the last-packet status.
bool login_complete(const wire::Bytes &in)
{
	for (size_t at = 0; at + 8 <= in.size();) {
		const size_t len = static_cast<size_t>(in[at + 2]) << 8 | in[at + 3];
		if (len < 8 || at + len > in.size())
			return false;
		if (in[at + 1] & 1)
			return true;
		at += len;
	}
	return false;
}

// Counts the whole packets in `in`, cancels apart, and drops them.
void count_packets(wire::Bytes *in, std::atomic<int> *cancels, std::atomic<int> *others)
{
	size_t at = 0;
	while (at + 8 <= in->size()) {
		const size_t len = static_cast<size_t>((*in)[at + 2]) << 8 | (*in)[at + 3];
		if (len < 8 || at + len > in->size())
			break;
		++*((*in)[at] == 6 ? cancels : others);
		at += len;
	}
	in->erase(in->begin(), in->begin() + static_cast<long>(at));
}

} // namespace

SilentListener::SilentListener(int hold_seconds, wire::Bytes login_reply) : listener(loopback::listen(4))
{
	if (listener.fd < 0)
		return;
	port = listener.port;
	thread = std::thread([this, fd = listener.fd, hold_seconds, reply = wire::packet(4, true, login_reply),
			      answers = !login_reply.empty()] {
		std::vector<Held> held;
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
		while (!stop && std::chrono::steady_clock::now() < until) {
			std::vector<pollfd> fds {{fd, POLLIN, 0}};
			for (const Held &h : held)
				fds.push_back({h.fd, static_cast<short>(answers ? POLLIN : 0), 0});
			if (poll(fds.data(), fds.size(), 50) <= 0)
				continue;
			if (fds[0].revents & POLLIN) {
				int c = accept(fd, nullptr, nullptr);
				if (c >= 0)
					held.push_back({c, {}, !answers});
			}
			for (size_t i = fds.size() - 1; i >= 1; --i) {
				Held &h = held[i - 1];
				bool gone = fds[i].revents & (POLLHUP | POLLERR);
				if (!gone && (fds[i].revents & POLLIN)) {
					unsigned char buf[4096];
					ssize_t n = read(h.fd, buf, sizeof(buf));
					gone = n <= 0;
					if (n > 0)
						h.in.insert(h.in.end(), buf, buf + n);
					if (n > 0 && !h.answered && login_complete(h.in)) {
						h.answered = true;
						h.in.clear();
						(void) !write(h.fd, reply.data(), reply.size());
					}
					if (h.answered)
						count_packets(&h.in, &cancels, &requests);
				}
				// a client that went away would keep poll awake
				if (gone) {
					close(h.fd);
					held.erase(held.begin() + static_cast<long>(i - 1));
				}
			}
		}
		for (const Held &h : held)
			close(h.fd);
	});
}

SilentListener::~SilentListener()
{
	stop = true;
	if (thread.joinable())
		thread.join();
}
