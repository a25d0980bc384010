// Arbitrary bytes as a client's first packets and requests, taken in by connhive's own client
// code (accept, login, relay to a member, cancel), with one member whose server answers each
// request with a DONE. The first byte picks: bit 0, a valid login goes first so the bytes are
// requests; bit 1, the members' integer order (and that login's); bit 2, the bytes arrive in
// pieces of the second byte's size, the pool taking a turn after each.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

TDS_POOL pool {};
int listener = -1;
short user_events[POOL_MAX_USERS];

void setup()
{
	pool.user = strdup("pooluser");
	pool.password = strdup("poolpass");
	pool.server = strdup("fuzzsrv");
	pool.database = strdup("master");
	pool.member_charset = strdup("iso_1");
	pool.num_members = 1;
	pool.min_open_conn = 1;
	pool.max_member_age = 3600;
	pool.login_timeout = 30;
	pool.dump_requests = 1;	// the dump reads every request too
	// an emptied member slot is never logged in again: there is no server to go to
	pool.next_open_tm = static_cast<time_t>(1) << 40;
	pool.members = static_cast<TDS_POOL_MEMBER *>(calloc(1, sizeof(TDS_POOL_MEMBER)));
	pool_user_init(&pool);

	listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_un sun {};
	sun.sun_family = AF_UNIX;
	const std::string name = "fuzz_pool." + std::to_string(getpid());
	memcpy(sun.sun_path + 1, name.data(), name.size());	// abstract: nothing on disk
	if (bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof(sa_family_t) + 1 + name.size()) != 0 ||
	    listen(listener, 16) != 0)
		abort();

	// the pool's diagnostics would drown the fuzzer's own
	FILE *null = fopen("/dev/null", "w");
	if (null)
		stdout = stderr = null;
}

// A TDS 5.0 login record with the pool's user and password, in 512-byte packets.
Bytes valid_login(bool little)
{
	Bytes rec(593, 0);
	auto field = [&](size_t off, size_t width, const char *text) {
		size_t n = strlen(text);
		memcpy(&rec[off], text, n);
		rec[off + width] = static_cast<uint8_t>(n);
	};
	field(0, 30, "fuzzhost");
	field(31, 30, "pooluser");
	field(62, 30, "poolpass");
	const uint8_t le[6] = {3, 1, 6, 10, 9, 1}, be[6] = {2, 0, 6, 4, 8, 1};
	memcpy(&rec[124], little ? le : be, 6);
	const uint8_t v50[4] = {5, 0, 0, 0};
	memcpy(&rec[458], v50, 4);
	field(480, 30, "us_english");
	field(557, 6, "512");
	Bytes out;
	for (size_t off = 0; off < rec.size(); off += 504) {
		size_t n = std::min<size_t>(504, rec.size() - off);
		unsigned len = static_cast<unsigned>(n + 8);
		const uint8_t hdr[8] = {TDS_PKT_LOGIN, static_cast<uint8_t>(off + n == rec.size()), static_cast<uint8_t>(len >> 8),
					static_cast<uint8_t>(len), 0, 0, 0, 0};
		out.insert(out.end(), hdr, hdr + 8);
		out.insert(out.end(), rec.begin() + off, rec.begin() + off + n);
	}
	return out;
}

// The member's server: a DONE for every whole request, with the attention bit for a cancel.
void serve_member(int fd, Bytes &in, bool little)
{
	uint8_t buf[65536];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
		in.insert(in.end(), buf, buf + n);
	size_t at = 0;
	while (in.size() - at >= 8) {
		const unsigned len = (in[at + 2] << 8) | in[at + 3];
		if (len < 8 || len > in.size() - at)
			break;
		const uint8_t type = in[at], status = in[at + 1];
		at += len;
		if (type != TDS_PKT_CANCEL && !(status & 1))
			continue;
		const uint8_t done_status = type == TDS_PKT_CANCEL ? TDS_DONE_CANCELLED : 0;
		uint8_t reply[17] = {TDS_PKT_REPLY, 1, 0, 17, 0, 0, 0, 0, TDS_DONE_TOKEN};
		reply[little ? 9 : 10] = done_status;
		send(fd, reply, sizeof(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
	}
	in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
}

// A member connected to the harness's server end.
bool open_member(int *server_end, bool little)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
		return false;
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSSOCKET *tds = ctx ? tds_alloc_socket(ctx, POOL_PACKET_SIZE) : nullptr;
	if (!tds) {
		tds_free_context(ctx);
		close(sv[0]);
		close(sv[1]);
		return false;
	}
	tds->s = sv[0];
	tds->emul_little_endian = little;
	tds->in_buf = static_cast<unsigned char *>(calloc(4096, 1));
	tds->in_buf_max = 4096;
	TDS_POOL_MEMBER *pmbr = &pool.members[0];
	*pmbr = TDS_POOL_MEMBER {};
	pmbr->tds = tds;
	pmbr->state = TDS_IDLE;
	pmbr->sock_gen = ++pool.sock_counter;
	pmbr->last_used_tm = time(nullptr);
	*server_end = sv[1];
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 65536)
		return 0;
	if (listener < 0)
		setup();
	const bool with_login = data[0] & 1, little = (data[0] & 2) != 0, pieces = (data[0] & 4) != 0;
	const size_t piece = pieces ? 1 + data[1] : 65536;
	pool.members_little_endian = little;

	Bytes input;
	if (with_login)
		input = valid_login(little);
	input.insert(input.end(), data + 2, data + size);

	int server_end = -1;
	if (!open_member(&server_end, little))
		return 0;
	int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_un sun {};
	socklen_t sun_len = sizeof(sun);
	getsockname(listener, reinterpret_cast<sockaddr *>(&sun), &sun_len);
	struct sockaddr_in sin {};
	TDS_POOL_USER *puser = nullptr;
	if (client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&sun), sun_len) == 0)
		puser = pool_user_create(&pool, listener, &sin);

	Bytes member_in;
	size_t fed = 0;
	int quiet = 0;
	const int idx = puser ? static_cast<int>(puser - pool.users) : -1;
	for (int turn = 0; puser && turn < 4096; ++turn) {
		if (fed < input.size()) {
			ssize_t n = send(client, input.data() + fed, std::min(piece, input.size() - fed), MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n > 0)
				fed += static_cast<size_t>(n);
		}
		uint8_t sink[65536];
		while (recv(client, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
		}
		if (!puser->tds)
			break;
		user_events[idx] = POLLIN | POLLOUT;
		pool_process_users(&pool, user_events);
		user_events[idx] = 0;
		if (pool.members[0].tds) {
			serve_member(server_end, member_in, little);
			short member_events[1] = {POLLIN | POLLOUT};
			pool_process_members(&pool, member_events);
		}
		// everything fed: a few more turns take in what is still on its way
		if (fed == input.size() && ++quiet > 16)
			break;
	}

	if (puser && puser->tds)
		pool_free_user(puser);
	pool_free_member(&pool.members[0]);
	pool_users_compact(&pool);
	if (client >= 0)
		close(client);
	close(server_end);
	return 0;
}
