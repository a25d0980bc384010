#ifndef CUT_RELAY_H
#define CUT_RELAY_H

/*
 * A loopback relay in front of a server that cuts each connection once its client has sent a
 * given number of bytes: the server and the connection die for the client mid-request, at a
 * place fixed by the bytes, not by timing.
 */

#include <atomic>
#include <thread>
#include <vector>

#include "loopback.h"

namespace cutrelay {

struct Relay {
	int port = 0;		// where clients connect; 0 when it could not start
	Relay(int target_port, long cut_after);
	Relay(const Relay &) = delete;
	Relay &operator=(const Relay &) = delete;
	~Relay();
	long cuts() const { return cut_count.load(); }

private:
	loopback::Listener listener;
	int target;
	long limit;
	std::atomic<bool> stop {false};
	std::atomic<long> cut_count {0};
	std::thread acceptor;
	std::vector<std::thread> pipes;
	void accept_loop();
	void pipe_one(int client);
};

} // namespace cutrelay

#endif
