// Small network stand-ins for the qprobe tests.
//
//   qpfixture browser ADDR TEXT [FROM]   answers every datagram on ADDR:1434 with 0x05, the
//                                        text's length (2 bytes) and TEXT; with FROM the
//                                        answers leave from FROM:1434 instead. Each request
//                                        is logged on stderr as "request XX[ name]".
//   qpfixture relay PORT DELAY_MS         accepts on a free loopback port, waits DELAY_MS,
//                                        then relays the first connection to 127.0.0.1:PORT.
//   qpfixture canned LOGIN REPLY          a TDS server on a free loopback port for replies the
//                                        test server cannot give: it answers each client's
//                                        login with the token bytes LOGIN (hex) and every
//                                        later request with REPLY (hex).
// All print "ready PORT" on stdout when listening and run until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

std::string from_hex(const char *text)
{
	std::string out;
	int half = -1;
	for (const char *p = text; *p; ++p) {
		int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
			: *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
		if (v < 0)
			continue;
		if (half < 0) {
			half = v;
		} else {
			out += static_cast<char>(half << 4 | v);
			half = -1;
		}
	}
	return out;
}

bool read_all(int fd, char *buf, size_t n)
{
	while (n > 0) {
		ssize_t got = read(fd, buf, n);
		if (got <= 0)
			return false;
		buf += got;
		n -= static_cast<size_t>(got);
	}
	return true;
}

// Reads the packets of one request, up to the one marked last.
bool read_request(int fd)
{
	for (;;) {
		unsigned char header[8];
		if (!read_all(fd, reinterpret_cast<char *>(header), sizeof(header)))
			return false;
		size_t len = static_cast<size_t>(header[2]) << 8 | header[3];
		if (len < 8)
			return false;
		char body[65536];
		if (!read_all(fd, body, len - 8))
			return false;
		if (header[1] & 1)
			return true;
	}
}

bool send_reply(int fd, const std::string &payload)
{
	size_t from = 0;
	do {
		size_t n = std::min<size_t>(payload.size() - from, 504);
		const bool last = from + n == payload.size();
		std::string p = {'\x04', static_cast<char>(last ? 1 : 0), static_cast<char>((n + 8) >> 8),
				 static_cast<char>((n + 8) & 0xff), 0, 0, 1, 0};
		p += payload.substr(from, n);
		if (write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
			return false;
		from += n;
	} while (from < payload.size());
	return true;
}

int canned(const char *login_hex, const char *reply_hex)
{
	const std::string login = from_hex(login_hex), reply = from_hex(reply_hex);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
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
	for (;;) {
		int c = accept(ls, nullptr, nullptr);
		if (c < 0)
			return 2;
		if (read_request(c) && send_reply(c, login))
			while (read_request(c) && send_reply(c, reply)) {
			}
		close(c);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 4 && !strcmp(argv[1], "browser"))
		return browser(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
	if (argc == 4 && !strcmp(argv[1], "relay"))
		return relay(atoi(argv[2]), atoi(argv[3]));
	if (argc == 4 && !strcmp(argv[1], "canned"))
		return canned(argv[2], argv[3]);
	fprintf(stderr, "usage: qpfixture browser ADDR TEXT [FROM] | relay PORT DELAY_MS | canned LOGIN REPLY\n");
	return 2;
}
