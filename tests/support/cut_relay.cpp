/*
 * Accepts clients on a loopback port and forwards bytes both ways to the target port until a
 * client exceeds its allowance. The constructor starts one accepting thread, which starts a
 * forwarding thread per client; they share the stop flag and the cut counter, both atomic. Waits
 * in poll last 100 ms at most, so stop is noticed soon.
 */
#include "cut_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace cutrelay {

namespace {

constexpr int max_connections = 8;
constexpr auto max_life = std::chrono::seconds(60);

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

} // namespace

Relay::Relay(int target_port, long cut_after) : listener(loopback::listen(4)), target(target_port), limit(cut_after)
{
	if (listener.fd < 0)
		return;
	port = listener.port;
	acceptor = std::thread([this] { accept_loop(); });
}

Relay::~Relay()
{
	stop = true;
	// The acceptor alone appends to pipes, so it must be joined before the vector is walked.
	if (acceptor.joinable())
		acceptor.join();
	for (std::thread &t : pipes)
		if (t.joinable())
			t.join();
}

void Relay::accept_loop()
{
	const auto end = std::chrono::steady_clock::now() + max_life;
	// Finished threads stay in pipes, so its size bounds the connections over the relay's whole
	// life, not those open at once.
	while (!stop && std::chrono::steady_clock::now() < end && pipes.size() < max_connections) {
		int client = loopback::accept(listener.fd, 100);
		if (client < 0)
			continue;
		pipes.emplace_back([this, client] { pipe_one(client); });
	}
}

void Relay::pipe_one(int client)
{
	int server = loopback::connect(target);
	if (server < 0) {
		close(client);
		return;
	}
	long sent = 0;	// client to server
	const auto end = std::chrono::steady_clock::now() + max_life;
	char buf[16384];
	bool open = true;
	while (open && !stop && std::chrono::steady_clock::now() < end) {
		pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
		if (poll(p, 2, 100) <= 0)
			continue;
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = read(client, buf, sizeof(buf));
			if (n <= 0)
				break;
			long take = n;
			// With limit 100, sent 90 and n 30, take is 10: ten bytes go on, then take < n makes
			// the cut. Exactly 100 bytes cause none.
			if (sent + take > limit)
				take = limit - sent;
			if (take > 0 && !write_all(server, buf, static_cast<size_t>(take)))
				break;
			sent += take;
			if (take < n) {
				++cut_count;
				open = false;
			}
		}
		if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
			ssize_t n = read(server, buf, sizeof(buf));
			if (n <= 0 || !write_all(client, buf, static_cast<size_t>(n)))
				break;
		}
	}
	// both ends see the connection die at once
	shutdown(client, SHUT_RDWR);
	shutdown(server, SHUT_RDWR);
	close(client);
	close(server);
}

} // namespace cutrelay
