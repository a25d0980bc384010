/*
 * A server that costs nothing: replays what the test server sent to one recorded session, so
 * that a client benchmark measures the client.
 *
 *   replay record LISTEN_PORT SERVER_PORT FILE   relay one client to the server, keep the replies
 *   replay serve FILE                            answer any number of clients from FILE
 *
 * A recording is the server's reply to each client message (a run of packets ending in one
 * marked last), kept under the message's packet type and, for a batch, its text; recording
 * appends, so one file holds a session of each client. Serving answers a batch with the reply
 * recorded for the same text, any other message with the last reply recorded for its type
 * (the login), and a batch never recorded with a bare DONE.
 * "listening on PORT" goes to standard output once the socket is ready.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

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

bool read_all(int fd, char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

/* one client message: its type and its bytes without the packet headers */
bool read_message(int fd, unsigned char *type, std::string *payload)
{
	payload->clear();
	for (;;) {
		char head[8];
		if (!read_all(fd, head, 8))
			return false;
		const size_t len = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
		if (len < 8)
			return false;
		std::string body(len - 8, '\0');
		if (!read_all(fd, body.data(), body.size()))
			return false;
		*type = static_cast<unsigned char>(head[0]);
		payload->append(body);
		if (head[1] & 0x01)
			return true;
	}
}

int listen_on(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in a {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	socklen_t alen = sizeof(a);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 16) < 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) < 0) {
		perror("replay: listen");
		exit(1);
	}
	printf("listening on %d\n", ntohs(a.sin_port));
	fflush(stdout);
	return fd;
}

void nodelay(int fd)
{
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

/* relays one session, writing "type length bytes" for each client message's reply */
int record(int listen_port, int server_port, const char *file)
{
	int lfd = listen_on(listen_port);
	int c = accept(lfd, nullptr, nullptr);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(server_port));
	if (c < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		perror("replay: connect");
		return 1;
	}
	nodelay(c);
	nodelay(s);
	FILE *out = fopen(file, "ab");
	if (!out) {
		perror(file);
		return 1;
	}
	struct step {
		unsigned char type;
		std::string key, reply;
	};
	std::vector<step> steps;
	std::string pending;	/* client bytes not yet a whole packet */
	std::string message;	/* the payload of the client message so far */
	std::vector<char> buf(1 << 16);
	pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
	for (bool open = true; open;) {
		if (poll(p, 2, -1) < 0)
			break;
		for (int k = 0; k < 2 && open; ++k) {
			if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t n = read(p[k].fd, buf.data(), buf.size());
			if (n <= 0 || !write_all(p[1 - k].fd, buf.data(), static_cast<size_t>(n))) {
				open = false;
				break;
			}
			if (k == 1) {
				if (!steps.empty())
					steps.back().reply.append(buf.data(), static_cast<size_t>(n));
				continue;
			}
			// a whole client message opens the next reply
			pending.append(buf.data(), static_cast<size_t>(n));
			while (pending.size() >= 8) {
				const size_t len = (static_cast<unsigned char>(pending[2]) << 8) |
						   static_cast<unsigned char>(pending[3]);
				if (len < 8 || pending.size() < len)
					break;
				message.append(pending, 8, len - 8);
				if (pending[1] & 0x01) {
					const auto type = static_cast<unsigned char>(pending[0]);
					steps.push_back({type, type == 0x01 ? message : std::string(), std::string()});
					message.clear();
				}
				pending.erase(0, len);
			}
		}
	}
	for (const step &st : steps) {
		const uint32_t klen = static_cast<uint32_t>(st.key.size()), len = static_cast<uint32_t>(st.reply.size());
		fputc(st.type, out);
		fwrite(&klen, 4, 1, out);
		fwrite(st.key.data(), 1, st.key.size(), out);
		fwrite(&len, 4, 1, out);
		fwrite(st.reply.data(), 1, st.reply.size(), out);
		fprintf(stderr, "replay: message type 0x%02x (%u bytes) answered with %u bytes\n", st.type, klen, len);
	}
	fclose(out);
	close(c);
	close(s);
	return 0;
}

using reply_map = std::map<std::pair<unsigned char, std::string>, std::string>;

void serve_one(int fd, const reply_map *replies)
{
	nodelay(fd);
	// a bare DONE for a batch that was not recorded: no rows, no error
	static const char done[] = {0x04, 0x01, 0x00, 0x11, 0x00, 0x00, 0x01, 0x00,
				    static_cast<char>(0xFD), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
	unsigned char type;
	std::string payload;
	while (read_message(fd, &type, &payload)) {
		auto it = replies->find({type, type == 0x01 ? payload : std::string()});
		const bool ok = it == replies->end() ? write_all(fd, done, sizeof(done))
						     : write_all(fd, it->second.data(), it->second.size());
		if (!ok)
			break;
	}
	close(fd);
}

int serve(const char *file)
{
	reply_map replies;
	FILE *in = fopen(file, "rb");
	if (!in) {
		perror(file);
		return 1;
	}
	auto chunk = [in](std::string *out) {
		uint32_t len;
		if (fread(&len, 4, 1, in) != 1 || len > (1u << 30))
			return false;
		out->assign(len, '\0');
		return fread(out->data(), 1, len, in) == len;
	};
	for (int type; (type = fgetc(in)) != EOF;) {
		std::string key, reply;
		if (!chunk(&key) || !chunk(&reply))
			break;
		replies[{static_cast<unsigned char>(type), std::move(key)}] = std::move(reply);
	}
	fclose(in);
	int lfd = listen_on(0);
	for (;;) {
		int fd = accept(lfd, nullptr, nullptr);
		if (fd < 0)
			continue;
		std::thread(serve_one, fd, &replies).detach();
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "record") == 0)
		return record(atoi(argv[2]), atoi(argv[3]), argv[4]);
	if (argc == 3 && strcmp(argv[1], "serve") == 0)
		return serve(argv[2]);
	fprintf(stderr, "usage: replay record LISTEN_PORT SERVER_PORT FILE | replay serve FILE\n");
	return 2;
}
