/*
 * Pool members: the logged-in server connections, and the server-to-client half of the
 * relay. A member's input is a stream of reply packets cut by their headers; each whole
 * packet goes unchanged to the client the member serves.
 */

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "pool.h"
#include "tdsiconv.h"

namespace {

/*
 * The read buffer of a member. Bigger than one 512-byte packet so that a long reply is
 * moved in few system calls; it grows for a server that sends larger packets.
 */
constexpr unsigned member_buf_size = 65536;

/* a cancel request: packet type 6, last packet, no payload */
constexpr unsigned char cancel_packet[TDS_HEADER_SIZE] = {TDS_PKT_CANCEL, 1, 0, 8, 0, 0, 0, 0};

struct login_deleter {
	void operator()(TDSLOGIN *l) const { tds_free_login(l); }
};
using login_ptr = std::unique_ptr<TDSLOGIN, login_deleter>;

login_ptr member_login_request(const char *user, const char *password, const char *server)
{
	login_ptr login(tds_alloc_login());
	if (!login)
		return login;
	tds_set_passwd(login.get(), password);
	tds_set_user(login.get(), user);
	tds_set_app(login.get(), "connhive");
	char hostname[257];
	if (gethostname(hostname, 256) < 0)
		strcpy(hostname, "connhive");
	hostname[256] = '\0';
	tds_set_host(login.get(), hostname);
	tds_set_library(login.get(), "TDS-Library");
	tds_set_server(login.get(), server);
	tds_set_client_charset(login.get(), "iso_1");
	tds_set_language(login.get(), "us_english");
	tds_set_packet(login.get(), POOL_PACKET_SIZE);
	return login;
}

// Releases a member socket together with the context made for it.
void free_member_socket(TDSSOCKET *tds)
{
	if (!tds)
		return;
	auto *ctx = const_cast<TDSCONTEXT *>(tds->tds_ctx);
	tds_free_socket(tds);
	tds_free_context(ctx);
}

/* a character set by the name a server gives it ("iso_1" for ISO-8859-1 or for iso_1) */
const char *server_name_of(const char *name)
{
	const char *canonical = tds_canonical_charset_name(name);
	const char *server = canonical ? tds_sybase_charset_name(canonical) : nullptr;
	return server ? server : name;
}

void remember_charset(TDS_POOL *pool, const char *name)
{
	if (!name || !*name || (pool->member_charset && strcmp(pool->member_charset, name) == 0))
		return;
	if (char *copy = strdup(name)) {
		free(pool->member_charset);
		pool->member_charset = copy;
	}
}

int member_index(const TDS_POOL *pool, const TDS_POOL_MEMBER *pmbr)
{
	return static_cast<int>(pmbr - pool->members);
}

/*
 * Whether the reply seen so far ends with the DONE that acknowledges a cancel: the last
 * token of such a reply is a 9-byte DONE (marker, status, command, count) whose status
 * carries the attention bit.
 */
bool tail_is_cancel_ack(const TDS_POOL_MEMBER *pmbr)
{
	if (pmbr->tail_len < sizeof(pmbr->tail) || pmbr->tail[0] != TDS_DONE_TOKEN)
		return false;
	const unsigned char low = pmbr->tds->emul_little_endian ? pmbr->tail[1] : pmbr->tail[2];
	return (low & TDS_DONE_CANCELLED) != 0;
}

/*
 * Whether the reply seen so far ends outside a transaction: its last token is a DONE,
 * DONEPROC or DONEINPROC whose status lacks the in-transaction bit. A reply that ends in
 * anything else says nothing, and is taken as leaving a transaction open.
 */
bool tail_outside_xact(const TDS_POOL_MEMBER *pmbr)
{
	if (pmbr->tail_len < sizeof(pmbr->tail))
		return false;
	const unsigned char marker = pmbr->tail[0];
	if (marker != TDS_DONE_TOKEN && marker != TDS_DONEPROC_TOKEN && marker != TDS_DONEINPROC_TOKEN)
		return false;
	const unsigned char low = pmbr->tds->emul_little_endian ? pmbr->tail[1] : pmbr->tail[2];
	return (low & TDS_DONE_INXACT) == 0;
}

void remember_tail(TDS_POOL_MEMBER *pmbr, const unsigned char *payload, size_t n)
{
	constexpr size_t keep = sizeof(pmbr->tail);
	if (n >= keep) {
		memcpy(pmbr->tail, payload + n - keep, keep);
		pmbr->tail_len = keep;
		return;
	}
	size_t old = pmbr->tail_len + n > keep ? keep - n : pmbr->tail_len;
	memmove(pmbr->tail, pmbr->tail + pmbr->tail_len - old, old);
	memcpy(pmbr->tail + old, payload, n);
	pmbr->tail_len = static_cast<unsigned>(old + n);
}

/*
 * The reply is over: its client is free for its next request, and the member for the next
 * client, unless the server has a transaction open. Then the member stays with its client,
 * whose next request belongs in that transaction; and when the client has gone, the
 * connection is closed, which makes the server roll the transaction back. Returns false
 * when the member was closed.
 */
bool end_of_reply(TDS_POOL *pool, TDS_POOL_MEMBER *pmbr)
{
	const int idx = member_index(pool, pmbr);
	const bool in_xact = !tail_outside_xact(pmbr);
	TDS_POOL_USER *puser = pmbr->current_user;
	if (!puser && in_xact) {
		fprintf(stderr, "member %d was left inside a transaction...closing\n", idx);
		pool_free_member(pmbr);
		return false;
	}
	if (puser) {
		if (!in_xact) {
			printf("deassigning user from member %d\n", idx);
			pool_deassign_member(pmbr);
		}
		puser->user_state = TDS_SRV_IDLE;
		puser->req_open = 0;
	}
	pmbr->in_xact = in_xact;
	pmbr->state = TDS_IDLE;
	pmbr->cancel_sent = 0;
	pmbr->draining = 0;
	pmbr->tail_len = 0;
	return true;
}

/*
 * Hands the complete packets in the member's buffer on: to its client, or nowhere when it
 * has none. Returns -1 when the member's stream is broken and the member was released.
 */
int relay_packets(TDS_POOL *pool, TDS_POOL_MEMBER *pmbr)
{
	TDSSOCKET *tds = pmbr->tds;
	const int idx = member_index(pool, pmbr);
	unsigned span_start = tds->in_pos;	// consecutive packets for the same client

	// false when the member itself had to go
	auto flush_span = [&](unsigned end) {
		TDS_POOL_USER *puser = pmbr->current_user;
		if (end > span_start && puser && pool_user_send(puser, tds->in_buf + span_start, end - span_start) < 0) {
			printf("member %d received error while writing\n", idx);
			pool_free_user(puser);	// deassigns and leaves the member to finish the reply
		}
		span_start = end;
		return pmbr->tds == tds;
	};

	while (tds->in_len - tds->in_pos >= TDS_HEADER_SIZE) {
		const unsigned char *pkt = tds->in_buf + tds->in_pos;
		const unsigned len = pool_packet_length(pkt);
		if (len < TDS_HEADER_SIZE) {
			fprintf(stderr, "member %d sent a broken packet header...closing\n", idx);
			pool_free_member(pmbr);
			return -1;
		}
		if (len > tds->in_len - tds->in_pos)
			break;

		remember_tail(pmbr, pkt + TDS_HEADER_SIZE, len - TDS_HEADER_SIZE);
		// other status bits mean other things; only this one ends the reply
		const bool last = (pkt[1] & TDS_STATUS_EOM) != 0;
		tds->in_pos += len;

		if (!pmbr->current_user || pmbr->draining || pmbr->state != TDS_QUERYING)
			span_start = tds->in_pos;	// nobody asked for it: dropped
		if (last && pmbr->state == TDS_QUERYING && (!pmbr->cancel_sent || tail_is_cancel_ack(pmbr))) {
			if (!flush_span(tds->in_pos))
				return -1;
			// the client was lost on this very packet and a cancel went out for it: its
			// acknowledgement is still to come and must not end the next client's reply
			if (pmbr->cancel_sent && !tail_is_cancel_ack(pmbr))
				continue;
			if (!end_of_reply(pool, pmbr))
				return -1;
		}
	}
	if (!flush_span(tds->in_pos))
		return -1;

	if (!pool_keep_partial_packet(tds)) {
		fprintf(stderr, "member %d: out of memory...closing\n", idx);
		pool_free_member(pmbr);
		return -1;
	}
	pmbr->need_more = tds->in_len > 0;
	return 0;
}

/* why a member could not be opened: each has its own message, said on the loop */
enum member_failure { open_no_login, open_use_not_sent, open_use_failed };

void say_failure(const TDS_POOL *pool, member_failure why)
{
	if (why == open_no_login)
		fprintf(stderr, "Could not open connection to server %s\n", pool->server);
	else if (why == open_use_not_sent)
		fprintf(stderr, "changing database failed\n");
}

/*
 * Opens and logs in one member, waiting on the server as long as the library's settings
 * let it. It touches nothing of the pool, so that it can run off the loop.
 */
TDSSOCKET *open_member(const char *user, const char *password, const char *server, const char *database,
		       member_failure *why)
{
	*why = open_no_login;
	login_ptr login = member_login_request(user, password, server);
	TDSCONTEXT *context = login ? tds_alloc_context(nullptr) : nullptr;
	TDSSOCKET *tds = context ? tds_alloc_socket(context, POOL_PACKET_SIZE) : nullptr;
	if (!tds) {
		tds_free_context(context);
		return nullptr;
	}
	TDSCONNECTION *connection = tds_read_config_info(tds, login.get(), context->locale);
	if (!connection || tds_connect_and_login(tds, connection) != TDS_SUCCEED) {
		free_member_socket(tds);
		tds_free_connection(connection);
		return nullptr;
	}
	tds_free_connection(connection);
	login.reset();

	if (database && *database) {
		if (tds_submit_query(tds, (std::string("use ") + database).c_str()) != TDS_SUCCEED) {
			*why = open_use_not_sent;
			free_member_socket(tds);
			return nullptr;
		}
		if (tds_process_simple_query(tds) != TDS_SUCCEED) {
			*why = open_use_failed;
			free_member_socket(tds);
			return nullptr;
		}
	}

	// From here the relay owns the input: nothing the library read is left unread.
	auto *buf = static_cast<unsigned char *>(calloc(member_buf_size, 1));
	if (!buf) {
		free_member_socket(tds);
		return nullptr;
	}
	free(tds->in_buf);
	tds->in_buf = buf;
	tds->in_buf_max = member_buf_size;
	tds->in_len = 0;
	tds->in_pos = 0;
	return tds;
}

} // namespace

/*
 * A member being opened on a thread of its own, so that a server that takes its time (or
 * never answers) holds up nobody but the clients waiting for that member. The thread works
 * on copies: when the pool ends first, it finds the opening abandoned and frees it all.
 */
struct pool_opening {
	std::mutex lock;
	bool ended = false;	/* under lock: tds and failure hold the outcome */
	bool abandoned = false;	/* under lock: nobody takes the outcome */
	int event_fd = -1;
	int slot = -1;
	std::string user, password, server, database;
	TDSSOCKET *tds = nullptr;
	member_failure failure = open_no_login;

	~pool_opening() { explicit_bzero(password.data(), password.size()); }
};

namespace {

void *open_off_the_loop(void *arg)
{
	auto *op = static_cast<pool_opening *>(arg);
	member_failure why = open_no_login;
	TDSSOCKET *tds = open_member(op->user.c_str(), op->password.c_str(), op->server.c_str(),
				     op->database.c_str(), &why);
	std::unique_lock<std::mutex> guard(op->lock);
	if (op->abandoned) {
		guard.unlock();
		free_member_socket(tds);
		delete op;
		return nullptr;
	}
	op->tds = tds;
	op->failure = why;
	op->ended = true;
	// still under the lock: once the opening is abandoned the descriptor may be closed
	const uint64_t one = 1;
	if (write(op->event_fd, &one, sizeof(one)) < 0)
		perror("eventfd");
	return nullptr;
}

// After a failed open the server is asked again later and later, up to a bound.
void back_off(TDS_POOL *pool)
{
	pool->open_backoff = pool->open_backoff ? 2 * pool->open_backoff : 1;
	if (pool->open_backoff > POOL_MAX_OPEN_BACKOFF)
		pool->open_backoff = POOL_MAX_OPEN_BACKOFF;
	pool->next_open_tm = time(nullptr) + pool->open_backoff;
}

bool start_opening(TDS_POOL *pool, int slot)
{
	auto *op = new (std::nothrow) pool_opening;
	if (!op)
		return false;
	op->event_fd = pool->open_event;
	op->slot = slot;
	op->user = pool->user ? pool->user : "";
	op->password = pool->password ? pool->password : "";
	op->server = pool->server ? pool->server : "";
	op->database = pool->database ? pool->database : "";

	// The thread takes no signal: each must end the wait of the loop.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t thread;
	const int rc = pthread_create(&thread, &attr, open_off_the_loop, op);
	pthread_attr_destroy(&attr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (rc != 0) {
		delete op;
		return false;
	}
	pool->opening = op;
	return true;
}

} // namespace

TDSSOCKET *pool_mbr_login(TDS_POOL *pool)
{
	member_failure why = open_no_login;
	TDSSOCKET *tds = open_member(pool->user, pool->password, pool->server, pool->database, &why);
	if (!tds) {
		say_failure(pool, why);
		return nullptr;
	}
	remember_charset(pool, tds->env.charset);
	return tds;
}

int pool_mbr_byte_order(TDS_POOL *pool)
{
	login_ptr login = member_login_request(pool->user, pool->password, pool->server);
	TDSCONTEXT *context = login ? tds_alloc_context(nullptr) : nullptr;
	TDSSOCKET *tds = context ? tds_alloc_socket(context, POOL_PACKET_SIZE) : nullptr;
	TDSCONNECTION *connection = tds ? tds_read_config_info(tds, login.get(), context->locale) : nullptr;
	int little = -1;
	if (connection) {
		little = connection->emul_little_endian || connection->tds_version >= 0x700;
		// what the members' login asks the server to send text in, until a server says
		remember_charset(pool, !tds_dstr_isempty(&connection->server_charset)
					       ? tds_dstr_cstr(&connection->server_charset)
					       : server_name_of(tds_dstr_cstr(&connection->client_charset)));
	}
	tds_free_connection(connection);
	if (tds)
		free_member_socket(tds);
	else
		tds_free_context(context);
	return little;
}

void pool_mbr_init(TDS_POOL *pool)
{
	pool->members = static_cast<TDS_POOL_MEMBER *>(calloc(pool->num_members, sizeof(TDS_POOL_MEMBER)));
	if (!pool->members) {
		fprintf(stderr, "connhive: out of memory\n");
		exit(1);
	}
	pool->open_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (pool->open_event < 0) {
		perror("eventfd");
		exit(1);
	}
	// The library learns its converters' names once per process: here, before any member is
	// opened off the loop, so that no two threads learn them at once.
	if (TDSSOCKET *probe = tds_alloc_socket(nullptr, POOL_PACKET_SIZE)) {
		tds_iconv_open(probe, "iso_1");
		tds_free_socket(probe);
	}
	for (int i = 0; i < pool->num_members; ++i) {
		TDS_POOL_MEMBER *pmbr = &pool->members[i];
		pmbr->state = TDS_IDLE;
		if (i < pool->min_open_conn) {
			pmbr->tds = pool_mbr_login(pool);
			pmbr->sock_gen = ++pool->sock_counter;
			pmbr->last_used_tm = time(nullptr);
			if (!pmbr->tds) {
				fprintf(stderr, "Could not open initial connection %d\n", i);
				exit(1);
			}
		}
	}
}

bool pool_member_usable(const TDS_POOL_MEMBER *pmbr)
{
	return pmbr->tds && pmbr->tds->s >= 0;
}

TDS_POOL_MEMBER *pool_find_idle_member(TDS_POOL *pool)
{
	int active = 0;
	TDS_POOL_MEMBER *empty = nullptr;
	const time_t now = time(nullptr);
	const int opening_slot = pool->opening ? pool->opening->slot : -1;
	for (int i = 0; i < pool->num_members; ++i) {
		TDS_POOL_MEMBER *pmbr = &pool->members[i];
		if (i == opening_slot) {
			++active;
			continue;
		}
		if (pmbr->tds && pmbr->tds->s < 0)
			pool_free_member(pmbr);	// a dead connection frees its slot for a new one
		if (!pmbr->tds) {
			if (!empty)
				empty = pmbr;
			continue;
		}
		++active;
		if (pmbr->state == TDS_IDLE && !pmbr->current_user) {
			pmbr->last_used_tm = now;
			return pmbr;
		}
	}
	// the member being opened goes to a waiting client once it is there
	if (pool->opening)
		return nullptr;
	if (active < pool->num_members && empty) {
		// After a failed login the server is not asked again at once: waiting clients
		// would otherwise make the loop spin on a server that is down.
		if (now < pool->next_open_tm)
			return nullptr;
		int idx = member_index(pool, empty);
		fprintf(stderr, "No open connections left, opening member number %d\n", idx);
		*empty = TDS_POOL_MEMBER {};
		empty->state = TDS_IDLE;
		if (!start_opening(pool, idx)) {
			fprintf(stderr, "Could not open connection to server %s\n", pool->server);
			back_off(pool);
		}
		return nullptr;
	}
	fprintf(stderr, "No idle members left, increase MAX_POOL_CONN\n");
	return nullptr;
}

void pool_mbr_opened(TDS_POOL *pool)
{
	uint64_t count;
	if (read(pool->open_event, &count, sizeof(count)) < 0 && errno != EAGAIN)
		perror("eventfd");
	pool_opening *op = pool->opening;
	if (!op)
		return;
	{
		std::lock_guard<std::mutex> guard(op->lock);
		if (!op->ended)
			return;
	}
	pool->opening = nullptr;
	TDS_POOL_MEMBER *pmbr = &pool->members[op->slot];
	TDSSOCKET *tds = op->tds;
	const member_failure why = op->failure;
	delete op;
	if (!tds) {
		say_failure(pool, why);
		back_off(pool);
		return;
	}
	remember_charset(pool, tds->env.charset);
	pool->open_backoff = 0;
	pool->next_open_tm = 0;
	*pmbr = TDS_POOL_MEMBER {};
	pmbr->state = TDS_IDLE;
	pmbr->tds = tds;
	pmbr->sock_gen = ++pool->sock_counter;
	pmbr->last_used_tm = time(nullptr);
}

void pool_mbr_abandon_opening(TDS_POOL *pool)
{
	if (pool_opening *op = pool->opening) {
		pool->opening = nullptr;
		std::unique_lock<std::mutex> guard(op->lock);
		if (op->ended) {
			guard.unlock();
			free_member_socket(op->tds);
			delete op;
		} else {
			op->abandoned = true;	// its thread frees it when the server lets go
		}
	}
	if (pool->open_event >= 0)
		close(pool->open_event);
	pool->open_event = -1;
}

int pool_packet_read(TDS_POOL_MEMBER *pmbr)
{
	TDSSOCKET *tds = pmbr->tds;
	if (tds->in_len >= tds->in_buf_max)
		return pmbr->need_more;
	ssize_t n;
	do
		n = recv(tds->s, tds->in_buf + tds->in_len, tds->in_buf_max - tds->in_len, MSG_DONTWAIT);
	while (n < 0 && errno == EINTR);
	if (n == 0) {
		pmbr->need_more = 0;
		return -1;
	}
	if (n < 0) {
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return pmbr->need_more;
		pmbr->need_more = 0;
		return -2;
	}
	tds->in_len += static_cast<unsigned>(n);
	const unsigned have = tds->in_len - tds->in_pos;
	pmbr->need_more = have < TDS_HEADER_SIZE || have < pool_packet_length(tds->in_buf + tds->in_pos);
	return pmbr->need_more;
}

void pool_assign_member(TDS_POOL_MEMBER *pmbr, TDS_POOL_USER *puser)
{
	pmbr->current_user = puser;
	puser->assigned_member = pmbr;
}

void pool_deassign_member(TDS_POOL_MEMBER *pmbr)
{
	if (pmbr->current_user)
		pmbr->current_user->assigned_member = nullptr;
	pmbr->current_user = nullptr;
}

void pool_free_member(TDS_POOL_MEMBER *pmbr)
{
	TDS_POOL_USER *puser = pmbr->current_user;
	pool_deassign_member(pmbr);
	if (pmbr->tds) {
		if (pmbr->tds->s >= 0)
			tds_close_socket(pmbr->tds);
		free_member_socket(pmbr->tds);
	}
	pool_buf_free(&pmbr->out);
	*pmbr = TDS_POOL_MEMBER {};
	pmbr->state = TDS_IDLE;
	// its client loses the reply it was waiting for: closing it is the only honest answer
	if (puser)
		pool_free_user(puser);
}

void pool_reset_member(TDS_POOL_MEMBER *pmbr)
{
	pool_free_member(pmbr);
}

int pool_member_send(TDS_POOL_MEMBER *pmbr, const unsigned char *data, size_t len)
{
	return pool_write_queued(pmbr->tds->s, &pmbr->out, data, len);
}

int pool_member_flush(TDS_POOL_MEMBER *pmbr)
{
	return pool_flush_queue(pmbr->tds->s, &pmbr->out);
}

int pool_member_cancel(TDS_POOL_MEMBER *pmbr)
{
	if (pmbr->cancel_sent)
		return 0;	// the server acknowledges all cancels of a request with one DONE
	pmbr->cancel_sent = 1;
	return pool_member_send(pmbr, cancel_packet, sizeof(cancel_packet));
}

/*
 * The member's client went away. Between requests inside a transaction, only closing the
 * connection ends that transaction (the server rolls it back). In the middle of a request,
 * a request that was not sent whole cannot be ended cleanly, so the connection goes;
 * otherwise the server is asked to cancel and the rest of the reply is read and dropped,
 * after which the member serves the next client, unless the reply's end shows a
 * transaction still open (end_of_reply).
 */
void pool_member_abandon(TDS_POOL_MEMBER *pmbr, int request_open)
{
	if (pmbr->state != TDS_QUERYING) {
		if (pmbr->in_xact)
			pool_free_member(pmbr);
		return;
	}
	if (request_open || pool_member_cancel(pmbr) < 0) {
		pool_free_member(pmbr);
		return;
	}
	pmbr->draining = 1;
	pmbr->drain_deadline = time(nullptr) + POOL_DRAIN_TIMEOUT;
}

short pool_member_events(const TDS_POOL_MEMBER *pmbr)
{
	short ev = 0;
	const TDS_POOL_USER *puser = pmbr->current_user;
	// A client that reads slowly holds back the reading of its member, not the loop.
	if (!puser || pool_buf_used(&puser->out) < POOL_QUEUE_HIGH)
		ev |= POLLIN;
	if (pool_buf_used(&pmbr->out) > 0)
		ev |= POLLOUT;
	return ev;
}

time_t pool_member_deadline(const TDS_POOL *pool, int i)
{
	const TDS_POOL_MEMBER *pmbr = &pool->members[i];
	if (!pmbr->tds)
		return 0;
	if (pmbr->draining)
		return pmbr->drain_deadline;
	// a member kept for its client's transaction is not aged: nothing to wake up for
	if (pmbr->state == TDS_IDLE && !pmbr->current_user && i >= pool->min_open_conn)
		return pmbr->last_used_tm + pool->max_member_age + 1;
	return 0;
}

int pool_process_members(TDS_POOL *pool, const short *revents)
{
	int cnt = 0;
	for (int i = 0; i < pool->num_members; ++i) {
		TDS_POOL_MEMBER *pmbr = &pool->members[i];
		if (!pmbr->tds)
			continue;
		time_t now = time(nullptr);
		const short ev = revents[i];

		if ((ev & POLLOUT) && pool_member_flush(pmbr) < 0) {
			fprintf(stderr, "Uh oh! member %d disconnected\n", i);
			perror("write");
			pool_free_member(pmbr);
			continue;
		}
		if (ev & (POLLIN | POLLHUP | POLLERR)) {
			pmbr->last_used_tm = now;
			++cnt;
			int rc = pool_packet_read(pmbr);
			if (rc < 0) {
				fprintf(stderr, "Uh oh! member %d disconnected\n", i);
				if (rc == -2)
					perror("read");
				pool_free_member(pmbr);
				continue;
			}
			if (relay_packets(pool, pmbr) < 0)
				continue;
		}

		// Only a member with nothing in progress is closed for its age: a long query is
		// never cut off. A cancelled reply that never ends frees the slot, though.
		if (pmbr->draining && now >= pmbr->drain_deadline) {
			fprintf(stderr, "member %d did not end its cancelled reply...closing\n", i);
			pool_free_member(pmbr);
		} else if (pmbr->state == TDS_IDLE && !pmbr->current_user && i >= pool->min_open_conn &&
			   pool_buf_used(&pmbr->out) == 0 && now - pmbr->last_used_tm > pool->max_member_age) {
			fprintf(stderr, "member %d is %d seconds old...closing\n", i, (int) (now - pmbr->last_used_tm));
			pool_free_member(pmbr);
		}
	}
	return cnt;
}
