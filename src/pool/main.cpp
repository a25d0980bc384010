/*
 * connhive: start-up, the epoll loop that drives every socket, the hand-over of free
 * members to waiting clients, and shutdown on SIGTERM, SIGINT, SIGHUP or SIGUSR1.
 */

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pool.h"

namespace {

/* set by the handler of the ending signals, read by the loop after each wait */
volatile sig_atomic_t term = 0;

// Only the flag: printing here could interleave with a line the loop is writing.
void term_handler(int /*sig*/)
{
	term = 1;
}

/*
 * The signals that end the pool, the orderly way: blocked except while the loop waits.
 * A hang-up or a user signal would otherwise cut every client without a word; the pool has
 * nothing to reload, so both mean what they mean by default, an end.
 */
constexpr int ending[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

sigset_t ending_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : ending)
		sigaddset(&set, sig);
	return set;
}

/* the earliest of two deadlines, 0 meaning none */
time_t earlier(time_t a, time_t b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

// Whether a waiting client could be given a member now or after the login back-off.
bool member_obtainable(const TDS_POOL *pool, bool *needs_open)
{
	*needs_open = false;
	for (int i = 0; i < pool->num_members; ++i) {
		const TDS_POOL_MEMBER *pmbr = &pool->members[i];
		if (!pool_member_usable(pmbr))
			*needs_open = !pool->opening;	// an opening under way says when it ends
		else if (pmbr->state == TDS_IDLE && !pmbr->current_user)
			return true;
	}
	return false;
}

// The clients' own states say who waits: no count kept beside them can disagree.
TDS_POOL_USER *oldest_waiter(const TDS_POOL *pool)
{
	TDS_POOL_USER *best = nullptr;
	for (int k = 0; k < pool->num_live_users; ++k) {
		TDS_POOL_USER *puser = &pool->users[pool->live_users[k]];
		if (puser->tds && puser->user_state == TDS_SRV_WAIT && (!best || puser->wait_seq < best->wait_seq))
			best = puser;
	}
	return best;
}

/*
 * The time the loop must wake up by itself even when no socket has anything to say: a
 * login that takes too long, a member to age, a member to open for waiting clients.
 */
time_t next_deadline(const TDS_POOL *pool)
{
	time_t when = 0;
	for (int k = 0; k < pool->num_live_users; ++k) {
		const TDS_POOL_USER *puser = &pool->users[pool->live_users[k]];
		if (puser->tds && puser->user_state == TDS_SRV_LOGIN)
			when = earlier(when, puser->login_deadline);
	}
	for (int i = 0; i < pool->num_members; ++i)
		when = earlier(when, pool_member_deadline(pool, i));
	bool needs_open = false;
	if (oldest_waiter(pool) && !member_obtainable(pool, &needs_open) && needs_open)
		when = earlier(when, pool->next_open_tm > 0 ? pool->next_open_tm : time(nullptr));
	return when;
}

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
	      "the slots' wanted events are given to epoll as they are");

constexpr uint32_t listen_slot = UINT32_MAX;
/* the diagnostics' descriptors, watched only while they hold back lines */
constexpr uint32_t diag_slot = UINT32_MAX - 2;
/* the end of a member's opening */
constexpr uint32_t opened_slot = UINT32_MAX - 3;

/* what the kernel watches for one slot: the connection (descriptor and generation) and events */
struct watched {
	int fd = -1;
	unsigned long long gen = 0;
	uint32_t events = 0;
};

/*
 * Brings the kernel's interest in one slot's descriptor up to date. The set persists, so a
 * wait costs only what is ready, not every descriptor. A closed descriptor has left the set
 * by itself; a new connection in the slot (even on the same number) is added afresh.
 */
void watch(int ep, watched *w, int fd, unsigned long long gen, short wanted, uint32_t slot)
{
	if (fd < 0) {
		w->fd = -1;
		return;
	}
	const uint32_t events = static_cast<uint16_t>(wanted);
	if (w->fd == fd && w->gen == gen && w->events == events)
		return;
	struct epoll_event ev {};
	ev.events = events;
	ev.data.u32 = slot;
	const bool known = w->fd == fd && w->gen == gen;
	int rc = epoll_ctl(ep, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
	if (rc < 0 && errno == (known ? ENOENT : EEXIST))
		rc = epoll_ctl(ep, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
	if (rc < 0) {
		perror("epoll_ctl");
		w->fd = -1;	// tried again on the next turn
		return;
	}
	*w = watched {fd, gen, events};
}

/* watches one diagnostics descriptor for room, or stops watching it */
void watch_diag(int ep, int *registered, int fd, uint32_t slot)
{
	if (fd == *registered)
		return;
	if (*registered >= 0)
		epoll_ctl(ep, EPOLL_CTL_DEL, *registered, nullptr);
	*registered = -1;
	if (fd < 0)
		return;
	struct epoll_event ev {};
	ev.events = EPOLLOUT;
	ev.data.u32 = slot;
	if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0)
		*registered = fd;
}

/*
 * Room for every client slot and member: the soft limit on descriptors is raised towards
 * the hard one, since the common soft limit leaves fewer descriptors than the pool has slots.
 */
void raise_descriptor_limit(const TDS_POOL *pool)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return;
	const rlim_t want = static_cast<rlim_t>(POOL_MAX_USERS) + static_cast<rlim_t>(pool->num_members) + 256;
	if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
		rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

void close_all(TDS_POOL *pool)
{
	for (int k = 0; k < pool->num_live_users; ++k) {
		const int i = pool->live_users[k];
		TDS_POOL_USER *puser = &pool->users[i];
		if (puser->tds && puser->tds->s >= 0) {
			fprintf(stderr, "Closing user %d\n", i);
			tds_close_socket(puser->tds);
		}
	}
	for (int i = 0; i < pool->num_members; ++i) {
		TDS_POOL_MEMBER *pmbr = &pool->members[i];
		if (pmbr->tds && pmbr->tds->s >= 0) {
			fprintf(stderr, "Closing member %d\n", i);
			tds_close_socket(pmbr->tds);
		}
	}
}

// The process ends next; releasing everything keeps leak checkers quiet about real leaks.
void release_all(TDS_POOL *pool)
{
	for (int i = 0; i < pool->num_members; ++i)
		pool_free_member(&pool->members[i]);
	for (int k = 0; k < pool->num_live_users; ++k)
		if (pool->users[pool->live_users[k]].tds)
			pool_free_user(&pool->users[pool->live_users[k]]);
	free(pool->members);
	free(pool->users);
	free(pool->live_users);
	free(pool->free_users);
	free(pool->member_charset);
	free(pool->name);
	free(pool->user);
	if (pool->password)
		explicit_bzero(pool->password, strlen(pool->password));
	free(pool->password);
	free(pool->server);
	free(pool->database);
	free(pool);
}

} // namespace

TDS_POOL *pool_init(const char *name)
{
	auto *pool = static_cast<TDS_POOL *>(calloc(1, sizeof(TDS_POOL)));
	if (!pool) {
		fprintf(stderr, "connhive: out of memory\n");
		exit(1);
	}
	const int found = pool_read_conf_file(name, pool);
	if (found < 0)
		exit(1);
	if (!found) {
		fprintf(stderr, "Configuration for pool ``%s'' not found.\n", name);
		exit(1);
	}
	if (const char *key = pool_missing_key(pool)) {
		fprintf(stderr, "Configuration for pool ``%s'' lacks a valid ``%s'' in %s.\n", name, key, POOL_CONF_FILE);
		exit(1);
	}
	pool->num_members = pool->max_open_conn;
	pool->name = strdup(name);
	raise_descriptor_limit(pool);

	pool->members_little_endian = pool_mbr_byte_order(pool);
	if (pool->members_little_endian < 0) {
		fprintf(stderr, "Could not read the settings of server %s\n", pool->server);
		exit(1);
	}

	pool_mbr_init(pool);
	pool_user_init(pool);
	return pool;
}

void pool_main_loop(TDS_POOL *pool)
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0) {
		perror("socket");
		exit(1);
	}
	int on = 1;
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	fprintf(stderr, "Listening on port %d\n", pool->port);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	sin.sin_port = htons(static_cast<uint16_t>(pool->port));
	if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
		perror("bind");
		exit(1);
	}
	// A burst of connections waits in the kernel rather than being turned away by it.
	if (listen(s, SOMAXCONN) < 0) {
		perror("listen");
		exit(1);
	}
	fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);

	sigset_t unblocked;
	sigset_t blocked = ending_signals();
	sigprocmask(SIG_BLOCK, &blocked, &unblocked);
	for (int sig : ending)
		sigdelset(&unblocked, sig);

	int ep = epoll_create1(EPOLL_CLOEXEC);
	if (ep < 0) {
		perror("epoll_create1");
		exit(1);
	}
	watched listener;
	watch(ep, &listener, s, 0, POLLIN, listen_slot);
	watched opened;
	watch(ep, &opened, pool->open_event, 0, POLLIN, opened_slot);

	std::vector<short> user_events(POOL_MAX_USERS);
	std::vector<short> member_events(pool->num_members);
	std::vector<watched> user_watch(POOL_MAX_USERS);
	std::vector<watched> member_watch(pool->num_members);
	std::vector<struct epoll_event> ready(1 + POOL_MAX_USERS + pool->num_members);

	int diag_watched[2] = {-1, -1};
	while (!term) {
		pool_users_compact(pool);
		for (int k = 0; k < pool->num_live_users; ++k) {
			const int i = pool->live_users[k];
			TDS_POOL_USER *puser = &pool->users[i];
			watch(ep, &user_watch[i], puser->tds->s, puser->sock_gen, pool_user_events(puser), i);
		}
		for (int i = 0; i < pool->num_members; ++i) {
			TDS_POOL_MEMBER *pmbr = &pool->members[i];
			if (pool_member_usable(pmbr))
				watch(ep, &member_watch[i], pmbr->tds->s, pmbr->sock_gen, pool_member_events(pmbr),
				      POOL_MAX_USERS + i);
			else
				member_watch[i].fd = -1;
		}

		pool_diag_flush();
		for (int d = 0; d < 2; ++d)
			watch_diag(ep, &diag_watched[d], pool_diag_waiting_fd(d), diag_slot + static_cast<uint32_t>(d));

		int timeout_ms = -1;
		if (time_t when = next_deadline(pool)) {
			time_t now = time(nullptr);
			timeout_ms = when > now ? static_cast<int>(when - now) * 1000 : 0;
		}
		int rc = epoll_pwait(ep, ready.data(), static_cast<int>(ready.size()), timeout_ms, &unblocked);
		if (term)
			break;
		if (rc < 0 && errno != EINTR)
			perror("epoll_wait");

		bool pending = false;
		bool opening_ended = false;
		for (int k = 0; k < rc; ++k) {
			const uint32_t slot = ready[k].data.u32;
			const auto ev = static_cast<short>(ready[k].events);
			if (slot == listen_slot)
				pending = (ev & POLLIN) != 0;
			else if (slot == opened_slot)
				opening_ended = true;
			else if (slot >= diag_slot)
				continue;	// drained at the top of the next turn
			else if (slot < POOL_MAX_USERS)
				user_events[slot] = ev;
			else if (slot - POOL_MAX_USERS < static_cast<uint32_t>(pool->num_members))
				member_events[slot - POOL_MAX_USERS] = ev;
		}

		if (pending) {
			// a few at a time, so that a flood of connections cannot starve the clients
			for (int n = 0; n < 32 && !term; ++n)
				if (!pool_user_create(pool, s, &sin))
					break;
		}
		pool_process_users(pool, user_events.data());
		pool_process_members(pool, member_events.data());
		if (opening_ended)
			pool_mbr_opened(pool);
		pool_user_expire_logins(pool, time(nullptr));
		pool_schedule_waiters(pool);

		// only the slots that had events are cleared: the turn costs what was ready
		for (int k = 0; k < rc; ++k) {
			const uint32_t slot = ready[k].data.u32;
			if (slot < POOL_MAX_USERS)
				user_events[slot] = 0;
			else if (slot < diag_slot && slot - POOL_MAX_USERS < static_cast<uint32_t>(pool->num_members))
				member_events[slot - POOL_MAX_USERS] = 0;
		}
	}

	printf("Shutdown Requested\n");
	close(ep);
	close(s);
	pool_mbr_abandon_opening(pool);
	close_all(pool);
	release_all(pool);
}

void pool_schedule_waiters(TDS_POOL *pool)
{
	// Every free member goes to a waiting client in this one pass, oldest waiter first.
	while (TDS_POOL_USER *puser = oldest_waiter(pool)) {
		bool needs_open = false;
		if (!member_obtainable(pool, &needs_open) && !(needs_open && time(nullptr) >= pool->next_open_tm))
			return;
		puser->user_state = TDS_SRV_QUERY;
		pool_user_query(pool, puser);
		if (!puser->tds)
			continue;
		if (puser->user_state == TDS_SRV_WAIT)
			return;	// no member could be opened: tried again later
		pool_user_resume(pool, puser);
	}
}

int main(int argc, char **argv)
{
	// Lines on standard output are read by people and scripts as they happen, and a reader
	// that stops reading must not stop the pool.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	pool_diag_init();

	struct sigaction sa {};
	sa.sa_handler = term_handler;
	sigemptyset(&sa.sa_mask);
	for (int sig : ending)
		sigaction(sig, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);

	// the pool has no options: one asked for (--help among them) gets the usage, as elsewhere
	if (argc < 2 || argv[1][0] == '-') {
		fprintf(stderr, "Usage: connhive <pool name>\n");
		return 1;
	}

	TDS_POOL *pool = pool_init(argv[1]);
	pool_main_loop(pool);
	printf("connhive Shutdown\n");
	return 0;
}
