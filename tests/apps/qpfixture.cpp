// Small network stand-ins for the qprobe tests.
//
//   qpfixture browser ADDR TEXT [FROM]   answers every datagram on ADDR:1434 with 0x05, the
//                                        text's length (2 bytes) and TEXT; with FROM the
//                                        answers leave from FROM:1434 instead. Each request
//                                        is logged on stderr as "request XX[ name]".
//   qpfixture relay PORT DELAY_MS         accepts on a free loopback port, waits DELAY_MS,
//                                        then relays the first connection to 127.0.0.1:PORT.
// Both print "ready PORT" on stdout when listening and run until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int udp_bound(const char *addr, int port)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(port));
	if (s < 0 || inet_pton(AF_INET, addr, &sin.sin_addr) != 1 ||
	    bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
		perror("qpfixture: bind");
		exit(2);
	}
	return s;
}

int browser(const char *addr, const char *text, const char *from)
{
	int s = udp_bound(addr, 1434);
	int out = from ? udp_bound(from, 1434) : s;
	printf("ready 1434\n");
	fflush(stdout);
	std::string answer = "\x05";
	size_t len = strlen(text);
	answer += static_cast<char>(len & 0xff);
	answer += static_cast<char>(len >> 8);
	answer += text;
	for (;;) {
		char req[2048];
		sockaddr_in peer {};
		socklen_t plen = sizeof(peer);
		ssize_t n = recvfrom(s, req, sizeof(req) - 1, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
		if (n <= 0)
			continue;
		req[n] = 0;
		if (n > 2 && req[0] == 4)
			fprintf(stderr, "request %02x %s\n", req[0], req + 1);
		else
			fprintf(stderr, "request %02x\n", req[0]);
		sendto(out, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&peer), plen);
	}
}

int relay(int target, int delay_ms)
{
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t slen = sizeof(sin);
	if (bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(ls, 4) != 0 ||
	    getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &slen) != 0) {
		perror("qpfixture: listen");
		return 2;
	}
	printf("ready %d\n", ntohs(sin.sin_port));
	fflush(stdout);
	int c = accept(ls, nullptr, nullptr);
	if (c < 0)
		return 2;
	usleep(static_cast<useconds_t>(delay_ms) * 1000);
	int t = socket(AF_INET, SOCK_STREAM, 0);
	sin.sin_port = htons(static_cast<uint16_t>(target));
	if (connect(t, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
		perror("qpfixture: connect");
		return 2;
	}
	pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
	char buf[8192];
	for (;;) {
		if (poll(fds, 2, -1) < 0)
			return 2;
		for (int i = 0; i < 2; ++i) {
			if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0)
				return 0;
			if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n)
				return 0;
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 4 && !strcmp(argv[1], "browser"))
		return browser(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
	if (argc == 4 && !strcmp(argv[1], "relay"))
		return relay(atoi(argv[2]), atoi(argv[3]));
	fprintf(stderr, "usage: qpfixture browser ADDR TEXT [FROM] | relay PORT DELAY_MS\n");
	return 2;
}
