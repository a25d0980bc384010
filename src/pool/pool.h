#ifndef POOL_H
#define POOL_H

/*
 * connhive: one pool of logged-in server connections (members) shared by the clients that
 * log in to the pool. One epoll loop on one thread (a new member logs in on a thread of its
 * own); every socket is a byte stream cut into packets by their headers, and nothing inside
 * the loop waits for a peer.
 */

#include <cstddef>
#include <ctime>

#include "tds.h"

#define POOL_CONF_FILE "/usr/local/etc/pool.conf"
#define POOL_MAX_USERS 1024
#define POOL_PACKET_SIZE 512

/* seconds a client may take to send its whole login record */
#define POOL_DEFAULT_LOGIN_TIMEOUT 30
/* seconds a member that lost its client may take to finish the cancelled reply */
#define POOL_DRAIN_TIMEOUT 30

/* a member serves one client at a time: more members than client slots are never used */
#define POOL_MAX_MEMBERS POOL_MAX_USERS
/* the largest number of seconds a setting takes (a year) */
#define POOL_MAX_SECONDS (365 * 24 * 3600)
/* seconds between two tries to open a member after failures: doubling up to this */
#define POOL_MAX_OPEN_BACKOFF 30

/*
 * Bytes waiting in one direction of a relay: [pos, len) of data. A zero-filled record is an
 * empty buffer, so the zero-filled slots need no set-up.
 */
typedef struct pool_buf {
	unsigned char *data;
	size_t pos;
	size_t len;
	size_t cap;
} POOL_BUF;

/* queued bytes beyond which the producing side is no longer read (backpressure) */
#define POOL_QUEUE_HIGH (256u * 1024u)

#ifndef TDS_DONE_INXACT
#define TDS_DONE_INXACT 0x4	/* DONE status: the server has a transaction open */
#endif

typedef enum tds_user_state {
	TDS_SRV_LOGIN = 0,
	TDS_SRV_IDLE = 1,
	TDS_SRV_QUERY = 2,
	TDS_SRV_WAIT = 3,
	TDS_SRV_CANCEL = 4,
	TDS_SRV_DEAD = 5
} TDS_USER_STATE;

struct tds_pool_user;
/* a member being logged in off the loop (member.cpp) */
struct pool_opening;

typedef struct tds_pool_member {
	TDSSOCKET *tds;
	int need_more;
	int state;
	time_t last_used_tm;
	struct tds_pool_user *current_user;

	/* relay bookkeeping */
	POOL_BUF out;			/* request bytes not yet taken by the server */
	int cancel_sent;		/* the reply ends only with the DONE that acknowledges it */
	int draining;			/* client gone: the reply is read to its end and dropped */
	time_t drain_deadline;
	unsigned char tail[9];		/* last payload bytes of the reply: where its final DONE is */
	unsigned tail_len;
	int in_xact;			/* the last reply left a transaction open: the member stays with its client */
	unsigned long long sock_gen;	/* which connection the slot holds (pool's sock_counter) */
} TDS_POOL_MEMBER;

typedef struct tds_pool_user {
	TDSSOCKET *tds;
	TDS_USER_STATE user_state;
	TDS_POOL_MEMBER *assigned_member;

	/* relay bookkeeping; the socket's in_buf/in_len/in_pos hold unconsumed client bytes */
	POOL_BUF out;			/* reply bytes not yet taken by the client */
	POOL_BUF login;			/* login record assembled from its packets */
	time_t login_deadline;
	unsigned long long wait_seq;	/* order of arrival among the waiting clients */
	int req_open;			/* packets of the current request are still arriving */
	unsigned long long sock_gen;	/* which connection the slot holds (pool's sock_counter) */

	/* the request dump: where the dumped request stands, and whether its rest is withheld */
	int dump_open;			/* more packets of the dumped request are to come */
	int dump_withheld;		/* it may hold a password: not dumped from there on */
	unsigned char dump_tail[7];	/* last bytes of its previous packet, for a word cut in two */
	unsigned dump_tail_len;
} TDS_POOL_USER;

typedef struct tds_pool {
	char *name;
	char *user;
	char *password;
	char *server;
	char *database;
	int port;
	int max_member_age;
	int min_open_conn;
	int max_open_conn;
	int num_members;
	TDS_POOL_MEMBER *members;
	int max_users;
	TDS_POOL_USER *users;
	/* the slots that may hold a client, in order of arrival (a released one is dropped at the
	 * next pool_users_compact), and the released slots ready for new clients */
	int *live_users;
	int num_live_users;
	int *free_users;
	int num_free_users;
	char *member_charset;		/* what the members' server sends text in; announced to clients */

	int login_timeout;		/* key "login timeout"; POOL_DEFAULT_LOGIN_TIMEOUT when unset */
	int members_little_endian;	/* integer order of the members' replies */
	time_t next_open_tm;		/* no member is opened for waiters before this time */
	int open_backoff;		/* seconds to wait after the next failed open */
	struct pool_opening *opening;	/* the member being opened, NULL when none */
	int open_event;			/* readable when the opening has ended (eventfd) */
	int dump_requests;		/* key "dump requests": client requests dumped on standard error */
	unsigned long long wait_counter;
	unsigned long long sock_counter;	/* raised for every client or member connection made */
} TDS_POOL;

/* main.cpp */
TDS_POOL *pool_init(const char *name);
void pool_main_loop(TDS_POOL *pool);
void pool_schedule_waiters(TDS_POOL *pool);

/* config.cpp */
/* 1 when the pool's section was found, 0 when not, -1 when the file was refused (said why) */
int pool_read_conf_file(const char *poolname, TDS_POOL *pool);
void pool_parse(const char *option, const char *value, void *param);
/* the key of a setting the pool cannot run without, or NULL when all are there */
const char *pool_missing_key(const TDS_POOL *pool);

/* member.cpp */
TDSSOCKET *pool_mbr_login(TDS_POOL *pool);
int pool_mbr_byte_order(TDS_POOL *pool);
void pool_mbr_init(TDS_POOL *pool);
int pool_process_members(TDS_POOL *pool, const short *revents);
TDS_POOL_MEMBER *pool_find_idle_member(TDS_POOL *pool);
/* takes over the member whose opening has ended (its event was seen) */
void pool_mbr_opened(TDS_POOL *pool);
/* at shutdown: an opening still under way is left to end by itself */
void pool_mbr_abandon_opening(TDS_POOL *pool);
int pool_packet_read(TDS_POOL_MEMBER *pmbr);
void pool_assign_member(TDS_POOL_MEMBER *pmbr, TDS_POOL_USER *puser);
void pool_deassign_member(TDS_POOL_MEMBER *pmbr);
void pool_free_member(TDS_POOL_MEMBER *pmbr);
void pool_reset_member(TDS_POOL_MEMBER *pmbr);
int pool_member_send(TDS_POOL_MEMBER *pmbr, const unsigned char *data, size_t len);
int pool_member_flush(TDS_POOL_MEMBER *pmbr);
int pool_member_cancel(TDS_POOL_MEMBER *pmbr);
void pool_member_abandon(TDS_POOL_MEMBER *pmbr, int request_open);
bool pool_member_usable(const TDS_POOL_MEMBER *pmbr);
short pool_member_events(const TDS_POOL_MEMBER *pmbr);
time_t pool_member_deadline(const TDS_POOL *pool, int i);

/* user.cpp */
void pool_user_init(TDS_POOL *pool);
TDS_POOL_USER *pool_user_find_new(TDS_POOL *pool);
TDS_POOL_USER *pool_user_create(TDS_POOL *pool, TDS_SYS_SOCKET s, struct sockaddr_in *sin);
int pool_process_users(TDS_POOL *pool, const short *revents);
int pool_user_login(TDS_POOL *pool, TDS_POOL_USER *puser);
void pool_user_read(TDS_POOL *pool, TDS_POOL_USER *puser);
void pool_user_query(TDS_POOL *pool, TDS_POOL_USER *puser);
/* acts on the packets already buffered for a client; -1 when the client was released */
int pool_user_resume(TDS_POOL *pool, TDS_POOL_USER *puser);
void pool_free_user(TDS_POOL_USER *puser);
int pool_user_send(TDS_POOL_USER *puser, const unsigned char *data, size_t len);
int pool_user_flush(TDS_POOL_USER *puser);
short pool_user_events(const TDS_POOL_USER *puser);
void pool_user_expire_logins(TDS_POOL *pool, time_t now);
/* drops the released slots from the live list, making them free for new clients */
void pool_users_compact(TDS_POOL *pool);

/* diag.cpp */
/* from here on standard output and standard error go through bounded buffers */
void pool_diag_init(void);
/* writes what the descriptors take now */
void pool_diag_flush(void);
/* the descriptor (0: output, 1: error) to wait on to write held lines, or -1 */
int pool_diag_waiting_fd(int stream);
/* writes what is held, waiting at most this long for slow readers */
void pool_diag_finish(int timeout_ms);

/* util.cpp */
void dump_buf(const void *buf, int length);
/* dumps one client packet when the pool says so and the request can hold no password */
void pool_dump_request(const TDS_POOL *pool, TDS_POOL_USER *puser, const unsigned char *pkt, unsigned len);
void dump_login(TDSLOGIN *login);
int pool_buf_append(POOL_BUF *b, const unsigned char *data, size_t len);
void pool_buf_consume(POOL_BUF *b, size_t n);
static inline size_t pool_buf_used(const POOL_BUF *b) { return b->len - b->pos; }
void pool_buf_free(POOL_BUF *b);
/* writes what it can now and queues the rest; -1 when the connection failed */
int pool_write_queued(TDS_SYS_SOCKET s, POOL_BUF *q, const unsigned char *data, size_t len);
int pool_flush_queue(TDS_SYS_SOCKET s, POOL_BUF *q);
/* equality of two byte strings in time that depends only on their lengths */
int pool_equal_secret(const char *a, const char *b);
unsigned pool_packet_length(const unsigned char *header);
/* moves an unfinished packet to the front of the input buffer, growing it to hold the whole
 * packet; false when memory runs out */
bool pool_keep_partial_packet(TDSSOCKET *tds);

#endif /* POOL_H */
