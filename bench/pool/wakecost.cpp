// What one small loopback TCP send costs the sender when the reading thread sleeps in poll()
// (the send wakes it) and when it polls without sleeping: a relay pays the first price twice
// per request, once towards the server and once towards the client.
//
// g++ -O2 -std=c++20 bench/pool/wakecost.cpp -o wakecost -lpthread && ./wakecost

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 20000;

// waits for one byte, sleeping in poll() or spinning on it
bool take_byte(int fd, bool spin)
{
	pollfd p {fd, POLLIN, 0};
	while (poll(&p, 1, spin ? 0 : -1) == 0)
		;
	char b;
	return recv(fd, &b, 1, 0) == 1;
}

// mean microseconds of the pinger's send() over a ping-pong of single bytes
double send_cost(bool spin)
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t al = sizeof(a);
	if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(l, 1) < 0 ||
	    getsockname(l, reinterpret_cast<sockaddr *>(&a), &al) < 0)
		return -1;
	int c = socket(AF_INET, SOCK_STREAM, 0);
	if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
		return -1;
	int s = accept(l, nullptr, nullptr);
	close(l);
	if (s < 0)
		return -1;
	int on = 1;
	setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

	std::thread peer([&] {
		for (int i = 0; i < rounds && take_byte(s, spin); ++i)
			send(s, "y", 1, 0);
	});
	double total = 0;
	for (int i = 0; i < rounds; ++i) {
		auto t = Clock::now();
		send(c, "x", 1, 0);
		total += std::chrono::duration<double, std::micro>(Clock::now() - t).count();
		if (!take_byte(c, spin))
			break;
	}
	peer.join();
	close(c);
	close(s);
	return total / rounds;
}

} // namespace

int main()
{
	for (int round = 0; round < 3; ++round)
		printf("send to a sleeping reader %.1f us, to a polling reader %.1f us\n", send_cost(false), send_cost(true));
	return 0;
}
