/*
 * Listens on a loopback port picked by the system, while one thread accepts clients and neither
 * reads nor writes until the hold time passes or the destructor sets stop.
 */
#include "silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

SilentListener::SilentListener(int hold_seconds)
{
	fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 4) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
		return;
	// Reached only when the whole set-up succeeded; otherwise port stays 0 and no thread starts.
	port = ntohs(sin.sin_port);
	thread = std::thread([this, hold_seconds] {
		std::vector<int> held;
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
		while (!stop && std::chrono::steady_clock::now() < until) {
			pollfd p {fd, POLLIN, 0};
			// The 50 ms limit lets the loop notice stop or the deadline when no client comes.
			if (poll(&p, 1, 50) > 0) {
				int c = accept(fd, nullptr, nullptr);
				if (c >= 0)
					held.push_back(c);
			}
		}
		for (int c : held)
			close(c);
	});
}

SilentListener::~SilentListener()
{
	stop = true;
	// The thread polls fd, so it has to end before fd is closed.
	if (thread.joinable())
		thread.join();
	if (fd >= 0)
		close(fd);
}
