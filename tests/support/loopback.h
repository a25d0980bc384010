#ifndef LOOPBACK_H
#define LOOPBACK_H

/*
 * Loopback TCP for the tests that play a server, a relay or a client: a socket on 127.0.0.1
 * with a port of the system's choosing, an accept that gives up after a while, and a
 * connection to a loopback port. Nothing here leaves the machine.
 */

namespace loopback {

// A socket bound to 127.0.0.1 on a free port; closed when the record goes.
struct Listener {
	int fd = -1;	// -1 when it could not be set up
	int port = 0;	// 0 likewise

	Listener() = default;
	Listener(Listener &&other) noexcept;
	Listener &operator=(Listener &&other) noexcept;
	Listener(const Listener &) = delete;
	Listener &operator=(const Listener &) = delete;
	~Listener();
};

// A listening socket with this backlog; with a negative backlog it is only bound, a port
// that refuses connections for as long as the record lives.
Listener listen(int backlog = 8);

// The next connection on the listening socket, waited for at most `timeout_ms`; -1 when
// none came in time.
int accept(int listen_fd, int timeout_ms);

// A port nobody listens on, for now: bound a moment, then let go.
int free_port();

// A connected socket to 127.0.0.1:port, or -1.
int connect(int port);

} // namespace loopback

#endif
