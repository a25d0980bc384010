#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace loopback {

namespace {

sockaddr_in address(int port)
{
	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(static_cast<uint16_t>(port));
	return sin;
}

} // namespace

// The source is left with fd -1, so its destructor closes nothing and the descriptor has one
// owner.
Listener::Listener(Listener &&other) noexcept : fd(std::exchange(other.fd, -1)), port(std::exchange(other.port, 0))
{
}

Listener &Listener::operator=(Listener &&other) noexcept
{
	if (this != &other) {
		if (fd >= 0)
			::close(fd);
		fd = std::exchange(other.fd, -1);
		port = std::exchange(other.port, 0);
	}
	return *this;
}

Listener::~Listener()
{
	if (fd >= 0)
		::close(fd);
}

Listener listen(int backlog)
{
	Listener l;
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return l;
	// Port 0 asks the system for a free port; getsockname then overwrites sin with the one chosen.
	sockaddr_in sin = address(0);
	socklen_t len = sizeof(sin);
	if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
	    (backlog >= 0 && ::listen(fd, backlog) != 0) ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
		::close(fd);
		return l;
	}
	l.fd = fd;
	l.port = ntohs(sin.sin_port);
	return l;
}

int accept(int listen_fd, int timeout_ms)
{
	pollfd p {listen_fd, POLLIN, 0};
	if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
		return -1;
	return ::accept(listen_fd, nullptr, nullptr);
}

int free_port()
{
	// The temporary Listener is destroyed after its port is copied, so the port is unbound again
	// on return.
	return listen(-1).port;
}

int connect(int port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	const sockaddr_in sin = address(port);
	if (::connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

} // namespace loopback
