/*
 * Pool clients: their logins, answered by the pool itself, and the client-to-server half
 * of the relay. A client's input is a stream of packets cut by their headers; a request
 * (its packets up to the one marked last) goes whole to one member.
 */

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pool.h"
#include "tdssrv.h"

namespace {

/* the client's read buffer; it grows for a client that sends larger packets */
constexpr unsigned user_buf_size = 8192;

/* a login record is under 600 bytes; anything far beyond is not a login */
constexpr size_t max_login_size = 4096;

/* the login record's integer byte order (byte 124): 3 least significant byte first */
constexpr size_t login_int2_order = 124;

/* seconds a write of the login answer may wait for a client that does not read */
constexpr int login_write_timeout = 5;

/* a spare descriptor, given up to refuse a connection when none is left */
int spare_fd = -1;

int user_index(const TDS_POOL *pool, const TDS_POOL_USER *puser)
{
	return static_cast<int>(puser - pool->users);
}

bool is_request(unsigned char type)
{
	return type == TDS_PKT_QUERY || type == TDS_PKT_NORMAL;
}

// The client is gone or broken: its member (if any) is left to end the request cleanly.
void drop_user(TDS_POOL_USER *puser)
{
	if (puser->assigned_member)
		fprintf(stderr, "user has assigned member, freeing\n");
	pool_free_user(puser);
}

/* answers a cancel the pool handled itself: a DONE with the attention bit */
int answer_cancel(TDS_POOL_USER *puser)
{
	TDSSOCKET *tds = puser->tds;
	tds->out_flag = TDS_PKT_REPLY;
	tds->out_pos = TDS_HEADER_SIZE;
	tds_send_done_token(tds, TDS_DONE_CANCELLED, 0);
	unsigned char *pkt = tds->out_buf;
	const unsigned len = tds->out_pos;
	pkt[0] = TDS_PKT_REPLY;
	pkt[1] = 1;
	pkt[2] = static_cast<unsigned char>(len >> 8);
	pkt[3] = static_cast<unsigned char>(len & 0xff);
	pkt[4] = pkt[5] = pkt[6] = pkt[7] = 0;
	tds->out_pos = TDS_HEADER_SIZE;
	return pool_user_send(puser, pkt, len);
}

// Accepts one pending connection only to close it: the client learns at once it is refused.
void refuse_pending(TDS_SYS_SOCKET s)
{
	int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
		close(spare_fd);
		fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
		spare_fd = -1;
	}
	if (fd >= 0)
		close(fd);
	if (spare_fd < 0)
		spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

/*
 * A request waits for a member; its packets stay in the buffer. A cancel behind them drops
 * the request and is answered at once. Returns false when the client was released.
 */
bool check_waiting(const TDS_POOL *pool, TDS_POOL_USER *puser)
{
	TDSSOCKET *tds = puser->tds;
	unsigned pos = tds->in_pos;
	while (tds->in_len - pos >= TDS_HEADER_SIZE) {
		const unsigned char *pkt = tds->in_buf + pos;
		const unsigned len = pool_packet_length(pkt);
		if (len < TDS_HEADER_SIZE || len > tds->in_len - pos)
			break;
		if (pkt[0] == TDS_PKT_CANCEL) {
			pool_dump_request(pool, puser, pkt, len);
			tds->in_pos = pos + len;
			puser->user_state = TDS_SRV_IDLE;
			puser->wait_seq = 0;
			puser->req_open = 0;
			if (answer_cancel(puser) < 0) {
				drop_user(puser);
				return false;
			}
			return true;
		}
		if (!is_request(pkt[0])) {
			pool_dump_request(pool, puser, pkt, len);
			fprintf(stderr, "Unrecognized packet type, closing user\n");
			drop_user(puser);
			return false;
		}
		pos += len;
	}
	return true;
}

/*
 * Acts on every whole packet in the client's buffer, in order. Returns false when the
 * client was released.
 */
bool consume_packets(TDS_POOL *pool, TDS_POOL_USER *puser)
{
	TDSSOCKET *tds = puser->tds;
	while (tds->in_len - tds->in_pos >= TDS_HEADER_SIZE) {
		if (puser->user_state == TDS_SRV_WAIT) {
			if (!check_waiting(pool, puser))
				return false;
			if (puser->user_state == TDS_SRV_WAIT)
				break;
			continue;
		}
		unsigned char *pkt = tds->in_buf + tds->in_pos;
		const unsigned len = pool_packet_length(pkt);
		if (len < TDS_HEADER_SIZE) {
			fprintf(stderr, "Bad packet length, closing user\n");
			drop_user(puser);
			return false;
		}
		if (len > tds->in_len - tds->in_pos)
			break;
		const unsigned char type = pkt[0];
		const bool last = (pkt[1] & TDS_STATUS_EOM) != 0;

		if (puser->user_state == TDS_SRV_LOGIN) {
			if (type != TDS_PKT_LOGIN || pool_buf_used(&puser->login) + len > max_login_size) {
				fprintf(stderr, "Not a login record, closing user\n");
				pool_free_user(puser);
				return false;
			}
			// whole packets, headers and all: the reader finds the message's end by them
			if (pool_buf_append(&puser->login, pkt, len) < 0) {
				pool_free_user(puser);
				return false;
			}
			explicit_bzero(pkt, len);
			tds->in_pos += len;
			if (last && pool_user_login(pool, puser)) {
				pool_free_user(puser);
				return false;
			}
			continue;
		}

		pool_dump_request(pool, puser, pkt, len);
		if (puser->user_state == TDS_SRV_IDLE) {
			if (is_request(type)) {
				pool_user_query(pool, puser);
				if (!puser->tds)
					return false;
				continue;
			}
			tds->in_pos += len;
			if (type == TDS_PKT_CANCEL) {
				// the reply has ended already; the client still waits for the acknowledgement
				if (answer_cancel(puser) < 0) {
					drop_user(puser);
					return false;
				}
				continue;
			}
			fprintf(stderr, "Unrecognized packet type, closing user\n");
			drop_user(puser);
			return false;
		}

		/* TDS_SRV_QUERY: the request is on a member */
		TDS_POOL_MEMBER *pmbr = puser->assigned_member;
		tds->in_pos += len;
		if (type == TDS_PKT_CANCEL) {
			puser->req_open = 0;
			if (pmbr && pool_member_cancel(pmbr) < 0) {
				pool_free_member(pmbr);
				return false;
			}
			continue;
		}
		if (puser->req_open && is_request(type) && pmbr) {
			puser->req_open = !last;
			if (pool_member_send(pmbr, pkt, len) < 0) {
				pool_free_member(pmbr);
				return false;
			}
			continue;
		}
		// only a cancel may come while the reply is on its way
		fprintf(stderr, "Unexpected packet during a reply, closing user\n");
		drop_user(puser);
		return false;
	}

	if (!pool_keep_partial_packet(tds)) {
		drop_user(puser);
		return false;
	}
	return true;
}

/*
 * Reads a login message collected whole, its packets one after another, through a socket
 * record of its own that holds the payloads as a single last packet and has no descriptor:
 * whatever the record claims, the reader can neither wait for bytes nor touch the client.
 */
bool read_collected_login(const POOL_BUF *msg, int little, TDSLOGIN *login)
{
	const unsigned char *p = msg->data + msg->pos;
	const size_t n = pool_buf_used(msg);
	std::unique_ptr<TDSSOCKET, void (*)(TDSSOCKET *)> reader(tds_alloc_socket(nullptr, POOL_PACKET_SIZE),
								   tds_free_socket);
	if (!reader)
		return false;
	auto *buf = static_cast<unsigned char *>(calloc(TDS_HEADER_SIZE + n, 1));
	if (!buf)
		return false;
	reader->in_buf = buf;
	reader->in_buf_max = static_cast<unsigned>(TDS_HEADER_SIZE + n);
	unsigned len = TDS_HEADER_SIZE;
	for (size_t off = 0; off + TDS_HEADER_SIZE <= n;) {
		const unsigned plen = pool_packet_length(p + off);
		if (plen < TDS_HEADER_SIZE || plen > n - off)
			break;
		memcpy(buf + len, p + off + TDS_HEADER_SIZE, plen - TDS_HEADER_SIZE);
		len += plen - TDS_HEADER_SIZE;
		off += plen;
	}
	buf[0] = TDS_PKT_LOGIN;
	buf[1] = TDS_STATUS_EOM;
	buf[2] = static_cast<unsigned char>(len >> 8);
	buf[3] = static_cast<unsigned char>(len & 0xff);
	reader->in_flag = TDS_PKT_LOGIN;
	reader->in_len = len;
	reader->in_pos = TDS_HEADER_SIZE;
	reader->emul_little_endian = little;
	tds_read_login(reader.get(), login);
	explicit_bzero(buf, reader->in_buf_max);	// it held the password
	return true;
}

} // namespace

void pool_user_init(TDS_POOL *pool)
{
	pool->users = static_cast<TDS_POOL_USER *>(calloc(POOL_MAX_USERS, sizeof(TDS_POOL_USER)));
	pool->live_users = static_cast<int *>(calloc(POOL_MAX_USERS, sizeof(int)));
	pool->free_users = static_cast<int *>(calloc(POOL_MAX_USERS, sizeof(int)));
	if (!pool->users || !pool->live_users || !pool->free_users) {
		fprintf(stderr, "connhive: out of memory\n");
		exit(1);
	}
	pool->max_users = 0;
	pool->num_live_users = 0;
	pool->num_free_users = 0;
	if (spare_fd < 0)
		spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void pool_users_compact(TDS_POOL *pool)
{
	int kept = 0;
	for (int k = 0; k < pool->num_live_users; ++k) {
		const int i = pool->live_users[k];
		if (pool->users[i].tds)
			pool->live_users[kept++] = i;
		else
			pool->free_users[pool->num_free_users++] = i;
	}
	pool->num_live_users = kept;
}

/*
 * A slot for the next client, not yet taken: a released one, else one never used. The cost
 * follows the clients connected now, not the most there ever were.
 */
TDS_POOL_USER *pool_user_find_new(TDS_POOL *pool)
{
	if (!pool->num_free_users)
		pool_users_compact(pool);
	if (pool->num_free_users)
		return &pool->users[pool->free_users[pool->num_free_users - 1]];
	if (pool->max_users < POOL_MAX_USERS)
		return &pool->users[pool->max_users];
	fprintf(stderr, "Max concurrent users exceeded, increase in pool\n");
	return nullptr;
}

TDS_POOL_USER *pool_user_create(TDS_POOL *pool, TDS_SYS_SOCKET s, struct sockaddr_in *sin)
{
	TDS_POOL_USER *puser = pool_user_find_new(pool);
	if (!puser) {
		// Left pending, the connection would wake the loop again and again.
		refuse_pending(s);
		return nullptr;
	}

	socklen_t len = sizeof(*sin);
	int fd = accept4(s, reinterpret_cast<sockaddr *>(sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0) {
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
			return nullptr;
		perror("accept");
		if (errno == EMFILE || errno == ENFILE) {
			fprintf(stderr, "out of descriptors, refusing connection\n");
			refuse_pending(s);
		}
		return nullptr;
	}
	fprintf(stderr, "accepting connection\n");
	int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

	TDSSOCKET *tds = tds_alloc_socket(nullptr, POOL_PACKET_SIZE);
	if (!tds) {
		close(fd);
		return nullptr;
	}
	tds_set_parent(tds, nullptr);
	tds->emul_little_endian = 1;
	tds->in_buf = static_cast<unsigned char *>(calloc(user_buf_size, 1));
	if (!tds->in_buf) {
		tds->s = fd;
		tds_free_socket(tds);
		return nullptr;
	}
	tds->in_buf_max = user_buf_size;
	tds->s = fd;
	tds->out_flag = TDS_PKT_LOGIN;
	tds->query_timeout = login_write_timeout;
	tds_set_state(tds, TDS_IDLE);

	// the slot is taken only now that it holds a client
	const int idx = user_index(pool, puser);
	if (pool->num_free_users && pool->free_users[pool->num_free_users - 1] == idx)
		--pool->num_free_users;
	else
		++pool->max_users;
	pool->live_users[pool->num_live_users++] = idx;

	*puser = TDS_POOL_USER {};
	puser->tds = tds;
	puser->sock_gen = ++pool->sock_counter;
	puser->user_state = TDS_SRV_LOGIN;
	puser->login_deadline = time(nullptr) + (pool->login_timeout > 0 ? pool->login_timeout : POOL_DEFAULT_LOGIN_TIMEOUT);
	return puser;
}

int pool_process_users(TDS_POOL *pool, const short *revents)
{
	int cnt = 0;
	// clients connected during this pass come after it: their slots have no events yet
	const int n = pool->num_live_users;
	for (int k = 0; k < n; ++k) {
		const int i = pool->live_users[k];
		TDS_POOL_USER *puser = &pool->users[i];
		const short ev = revents[i];
		if (!puser->tds || puser->tds->s < 0 || !ev)
			continue;
		++cnt;
		if ((ev & POLLOUT) && pool_user_flush(puser) < 0) {
			perror("write");
			fprintf(stderr, "cleaning up user\n");
			drop_user(puser);
			continue;
		}
		if ((ev & (POLLHUP | POLLERR)) && puser->tds->in_len >= puser->tds->in_buf_max) {
			// nothing more can be read from it, and it will not wait for its reply
			fprintf(stderr, "user disconnected\n");
			drop_user(puser);
			continue;
		}
		if (ev & (POLLIN | POLLHUP | POLLERR))
			pool_user_read(pool, puser);
	}
	return cnt;
}

int pool_user_login(TDS_POOL *pool, TDS_POOL_USER *puser)
{
	TDSSOCKET *tds = puser->tds;
	POOL_BUF *rec = &puser->login;
	// the first packet holds the byte order: a record is far longer than one header
	if (pool_buf_used(rec) <= TDS_HEADER_SIZE + login_int2_order ||
	    pool_packet_length(rec->data + rec->pos) <= TDS_HEADER_SIZE + login_int2_order)
		return 1;
	const unsigned char order = rec->data[rec->pos + TDS_HEADER_SIZE + login_int2_order];
	if (order != 2 && order != 3)
		return 1;
	const int little = order == 3;

	std::unique_ptr<TDSLOGIN, void (*)(TDSLOGIN *)> login(tds_alloc_login(), tds_free_login);
	if (!login)
		return 1;
	if (!read_collected_login(rec, little, login.get()))
		return 1;
	pool_buf_free(rec);

	dump_login(login.get());

	// both compared whatever the first gives, so the time taken tells nothing
	const int user_ok = pool_equal_secret(tds_dstr_cstr(&login->user_name), pool->user);
	const int password_ok = pool_equal_secret(tds_dstr_cstr(&login->password), pool->password);
	if (!(user_ok & password_ok))
		return 1;

	// Replies are relayed untouched, so they reach the client in the members' order.
	if (little != pool->members_little_endian) {
		fprintf(stderr, "client uses %s integers, members use %s: closing user\n",
			little ? "little-endian" : "big-endian", pool->members_little_endian ? "little-endian" : "big-endian");
		return 1;
	}
	tds->emul_little_endian = little;

	const char *database = pool->database && *pool->database ? pool->database : "master";
	char msg[300];
	tds->out_flag = TDS_PKT_REPLY;
	tds_env_change(tds, TDS_ENVCHG_DATABASE, "master", database);
	snprintf(msg, sizeof(msg), "Changed database context to '%s'.", database);
	tds_send_msg(tds, 5701, 2, 10, msg, "JDBC", "ZZZZZ", 1);
	if (!login->suppress_language) {
		tds_env_change(tds, TDS_ENVCHG_LANGUAGE, nullptr, "us_english");
		tds_send_msg(tds, 5703, 1, 10, "Changed language setting to 'us_english'.", "JDBC", "ZZZZZ", 1);
	}
	// Replies are relayed untouched: each client must know what character set they are in
	if (pool->member_charset && *pool->member_charset)
		tds_env_change(tds, TDS_ENVCHG_CHARSET, nullptr, pool->member_charset);
	tds_env_change(tds, TDS_ENVCHG_PACKET_SIZE, nullptr, "512");
	tds_send_login_ack(tds, "sql server");
	tds_send_done_token(tds, 0, 1);

	puser->user_state = TDS_SRV_IDLE;
	// nothing is queued for a client before its login answer, and the descriptor is fresh
	if (tds_flush_packet(tds) != TDS_SUCCEED)
		return 1;
	tds->query_timeout = 0;
	return 0;
}

void pool_user_read(TDS_POOL *pool, TDS_POOL_USER *puser)
{
	TDSSOCKET *tds = puser->tds;
	if (tds->in_len < tds->in_buf_max) {
		ssize_t n;
		do
			n = recv(tds->s, tds->in_buf + tds->in_len, tds->in_buf_max - tds->in_len, MSG_DONTWAIT);
		while (n < 0 && errno == EINTR);
		if (n == 0) {
			fprintf(stderr, "user disconnected\n");
			drop_user(puser);
			return;
		}
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return;
			perror("read");
			fprintf(stderr, "cleaning up user\n");
			drop_user(puser);
			return;
		}
		tds->in_len += static_cast<unsigned>(n);
	}
	consume_packets(pool, puser);
}

void pool_user_query(TDS_POOL *pool, TDS_POOL_USER *puser)
{
	puser->user_state = TDS_SRV_QUERY;
	// a member still assigned between requests holds the client's open transaction
	TDS_POOL_MEMBER *pmbr = puser->assigned_member ? puser->assigned_member : pool_find_idle_member(pool);
	if (!pmbr) {
		fprintf(stderr, "Not enough free members...placing user in WAIT\n");
		puser->user_state = TDS_SRV_WAIT;
		if (!puser->wait_seq)
			puser->wait_seq = ++pool->wait_counter;	// a client that was passed over keeps its turn
		return;
	}
	puser->wait_seq = 0;
	pmbr->state = TDS_QUERYING;
	pmbr->cancel_sent = 0;
	pmbr->draining = 0;
	pmbr->tail_len = 0;
	pool_assign_member(pmbr, puser);

	TDSSOCKET *tds = puser->tds;
	unsigned char *pkt = tds->in_buf + tds->in_pos;
	const unsigned len = pool_packet_length(pkt);
	puser->req_open = (pkt[1] & TDS_STATUS_EOM) == 0;
	tds->in_pos += len;
	if (pool_member_send(pmbr, pkt, len) < 0)
		pool_free_member(pmbr);
}

int pool_user_resume(TDS_POOL *pool, TDS_POOL_USER *puser)
{
	return consume_packets(pool, puser) ? 0 : -1;
}

void pool_free_user(TDS_POOL_USER *puser)
{
	if (TDS_POOL_MEMBER *pmbr = puser->assigned_member) {
		pool_deassign_member(pmbr);
		pool_member_abandon(pmbr, puser->req_open);
	}
	tds_free_socket(puser->tds);
	pool_buf_free(&puser->out);
	pool_buf_free(&puser->login);
	*puser = TDS_POOL_USER {};
}

int pool_user_send(TDS_POOL_USER *puser, const unsigned char *data, size_t len)
{
	return pool_write_queued(puser->tds->s, &puser->out, data, len);
}

int pool_user_flush(TDS_POOL_USER *puser)
{
	return pool_flush_queue(puser->tds->s, &puser->out);
}

short pool_user_events(const TDS_POOL_USER *puser)
{
	short ev = 0;
	const TDSSOCKET *tds = puser->tds;
	bool room = tds->in_len < tds->in_buf_max;
	// A member whose server reads slowly holds back the reading of its client.
	if (puser->user_state == TDS_SRV_QUERY && puser->assigned_member &&
	    pool_buf_used(&puser->assigned_member->out) >= POOL_QUEUE_HIGH)
		room = false;
	if (room)
		ev |= POLLIN;
	if (pool_buf_used(&puser->out) > 0)
		ev |= POLLOUT;
	return ev;
}

void pool_user_expire_logins(TDS_POOL *pool, time_t now)
{
	for (int k = 0; k < pool->num_live_users; ++k) {
		const int i = pool->live_users[k];
		TDS_POOL_USER *puser = &pool->users[i];
		if (puser->tds && puser->user_state == TDS_SRV_LOGIN && now >= puser->login_deadline) {
			fprintf(stderr, "user %d did not complete its login in time, closing\n", i);
			pool_free_user(puser);
		}
	}
}
