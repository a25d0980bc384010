// TCP transport: connecting, waiting with time-outs, and moving whole TDS packets.

#include "tds.h"
#include "tds_alloc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(TDSSELREAD == POLLIN && TDSSELWRITE == POLLOUT, "readiness kinds are poll events");

namespace {

// Login records and integrated-login tokens carry secrets: they never reach the trace.
bool packet_is_secret(unsigned char type)
{
	return type == TDS_PKT_LOGIN || type == TDS_PKT_LOGIN7 || type == TDS_PKT_SSPI;
}

int report(TDSSOCKET *tds, int msgno, int err)
{
	return tdserror(tds->tds_ctx, tds, msgno, err);
}

// The program decides what a time-out means; only "continue" keeps the connection waiting.
bool keep_waiting_after_timeout(TDSSOCKET *tds)
{
	switch (report(tds, TDSETIME, 0)) {
	case TDS_INT_CONTINUE:
		return true;
	case TDS_INT_TIMEOUT:
		// tds_send_cancel refuses while a packet is half written, so waiting on is safe
		tds_send_cancel(tds);
		return true;
	default:
		tds_close_socket(tds);
		return false;
	}
}

long long now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A TLS call that failed while the socket itself is still open failed in the TLS layer (a
// bad record, an alert, the peer's close): the socket path reports its own failures, this
// one is reported here, and the connection cannot go on either way.
void tls_failed(TDSSOCKET *tds, int rc, int msgno)
{
	if (tds->s < 0)
		return;
	const int why = SSL_get_error(static_cast<SSL *>(tds->tls_session), rc);
	TDSDUMP_LOG(TDS_DBG_ERROR, "TLS %s failed: SSL error %d\n", msgno == TDSEWRIT ? "write" : "read", why);
	ERR_clear_error();
	tds_close_socket(tds);
	report(tds, msgno == TDSEREAD && why == SSL_ERROR_ZERO_RETURN ? TDSESEOF : msgno, 0);
}

// One read: through TLS once it is on, else the plain socket.
int goodread(TDSSOCKET *tds, unsigned char *buf, int buflen)
{
	if (tds->tls_session) {
		int n = SSL_read(static_cast<SSL *>(tds->tls_session), buf, buflen);
		if (n <= 0)
			tls_failed(tds, n, TDSEREAD);
		return n;
	}
	return tds_goodread(tds, buf, buflen, 0);
}

} // namespace

TDSERRNO tds_open_socket(TDSSOCKET *tds, const char *ip_addr, unsigned int port, int timeout, int *p_oserr)
{
	*p_oserr = 0;

	struct sockaddr_in sin {};
	if (!ip_addr || inet_aton(ip_addr, &sin.sin_addr) == 0) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "inet_addr() failed, IP = %s\n", ip_addr ? ip_addr : "(null)");
		return TDSESOCK;
	}
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(port));

	TDSDUMP_LOG(TDS_DBG_INFO1, "Connecting to %s port %d (TDS version %d.%d)\n", ip_addr, (int) port,
		    tds->tds_version >> 8, tds->tds_version & 0xff);

	tds->s = socket(AF_INET, SOCK_STREAM, 0);
	if (tds->s < 0) {
		*p_oserr = errno;
		tds->s = TDS_INVALID_SOCKET;
		TDSDUMP_LOG(TDS_DBG_ERROR, "socket creation error: %s\n", strerror(*p_oserr));
		return TDSESOCK;
	}

	int on = 1;
	setsockopt(tds->s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
	setsockopt(tds->s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

	if (timeout == 0)
		timeout = 90000;

	// Non-blocking for the socket's whole life: every wait goes through tds_select.
	int flags = fcntl(tds->s, F_GETFL, 0);
	if (flags < 0 || fcntl(tds->s, F_SETFL, flags | O_NONBLOCK) < 0) {
		*p_oserr = errno;
		tds_close_socket(tds);
		return TDSEUSCT;
	}

	bool ok = true;
	if (connect(tds->s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0) {
		TDSDUMP_LOG(TDS_DBG_INFO2, "connection established\n");
	} else {
		*p_oserr = errno;
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_open_socket: connect(2) returned \"%s\"\n", strerror(*p_oserr));
		if (*p_oserr != EINPROGRESS || tds_select(tds, TDSSELWRITE, timeout) <= 0)
			ok = false;
	}

	if (ok) {
		int pending = 0;
		socklen_t optlen = sizeof(pending);
		if (getsockopt(tds->s, SOL_SOCKET, SO_ERROR, &pending, &optlen) != 0) {
			*p_oserr = errno;
			TDSDUMP_LOG(TDS_DBG_ERROR, "getsockopt(2) failed: %s\n", strerror(*p_oserr));
			ok = false;
		} else if (pending != 0) {
			*p_oserr = pending;
			TDSDUMP_LOG(TDS_DBG_ERROR, "getsockopt(2) reported: %s\n", strerror(pending));
			ok = false;
		}
	}

	if (!ok) {
		tds_close_socket(tds);
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_open_socket() failed\n");
		return TDSECONN;
	}
	*p_oserr = 0;
	TDSDUMP_LOG(TDS_DBG_ERROR, "tds_open_socket() succeeded\n");
	return TDSEOK;
}

int tds_close_socket(TDSSOCKET *tds)
{
	if (!tds || tds->s < 0)
		return -1;
	int rc = close(tds->s);
	int err = errno;
	tds->s = TDS_INVALID_SOCKET;
	tds->in_ahead_len = 0;
	tds_set_state(tds, TDS_DEAD);
	if (rc != 0)
		report(tds, TDSECLOS, err);
	return rc;
}

int tds_select(TDSSOCKET *tds, unsigned tds_sel, int timeout_seconds)
{
	if (timeout_seconds < 0)
		timeout_seconds = 0;
	const TDSCONTEXT *ctx = tds->tds_ctx;
	const bool has_int = ctx && ctx->int_handler;

	// With an interrupt handler the program is asked once a second; without one, one wait
	// for the whole time, resumed after a signal with what is left of it. 0 means no limit.
	const int slice = has_int ? 1 : timeout_seconds;
	const long long deadline = now_ms() + static_cast<long long>(timeout_seconds) * 1000;
	int seconds_left = timeout_seconds;

	while (timeout_seconds == 0 || seconds_left > 0) {
		int wait_ms = -1;
		if (slice > 0) {
			long long ms = has_int ? 1000 : deadline - now_ms();
			if (ms <= 0)
				break;
			wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
		}

		struct pollfd fd {};
		fd.fd = tds->s;
		fd.events = static_cast<short>(tds_sel);
		int rc = poll(&fd, 1, wait_ms);
		if (rc > 0)
			return rc;
		if (rc < 0) {
			int err = errno;
			if (err != EINTR) {
				TDSDUMP_LOG(TDS_DBG_ERROR, "error: %s returned %d, \"%s\"\n", "poll(2)", err,
					    strerror(err));
				return rc;
			}
			if (!has_int)
				continue;	// a signal is not a time-out: wait for the rest
		}

		if (has_int) {
			int answer = ctx->int_handler(tds->parent);
			switch (answer) {
			case TDS_INT_CONTINUE:
				break;
			case TDS_INT_CANCEL:
				return 0;
			default:
				TDSDUMP_LOG(TDS_DBG_NETWORK,
					    "tds_select: invalid interupt handler return code: %d\n", answer);
				errno = 0;
				return -1;
			}
			seconds_left -= slice;
		} else if (timeout_seconds != 0 && now_ms() >= deadline) {
			break;
		}
	}
	return 0;
}

namespace {

/*
 * Reads into the pieces until at least `need` bytes are there, filling them in order. The
 * socket is asked first and waited for only when it has nothing, so a stream that keeps up
 * costs one receive per call. The count read, or -1 once the socket is closed and the error
 * reported.
 */
int read_at_least(TDSSOCKET *tds, struct iovec *iov, int iovcnt, size_t need)
{
	size_t got = 0;
	for (;;) {
		if (tds->s < 0)
			return -1;
		struct msghdr msg {};
		msg.msg_iov = iov;
		msg.msg_iovlen = static_cast<size_t>(iovcnt);
		ssize_t n = recvmsg(tds->s, &msg, MSG_DONTWAIT);
		if (n > 0) {
			got += static_cast<size_t>(n);
			if (got >= need)
				return static_cast<int>(got);
			for (size_t left = static_cast<size_t>(n); left > 0;) {
				if (left >= iov->iov_len) {
					left -= iov->iov_len;
					++iov;
					--iovcnt;
				} else {
					iov->iov_base = static_cast<unsigned char *>(iov->iov_base) + left;
					iov->iov_len -= left;
					left = 0;
				}
			}
			continue;
		}
		if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
			int err = n < 0 ? errno : 0;
			tds_close_socket(tds);
			report(tds, n == 0 ? TDSESEOF : TDSEREAD, err);
			return -1;
		}
		if (errno == EINTR)
			continue;

		errno = 0;
		int ready = tds_select(tds, TDSSELREAD, tds->query_timeout);
		if (ready > 0)
			continue;
		if (ready < 0) {
			int err = errno;
			if (err == EAGAIN)
				continue;
			tds_close_socket(tds);
			report(tds, TDSEREAD, err);
			return -1;
		}
		if (!keep_waiting_after_timeout(tds))
			return -1;
	}
}

} // namespace

int tds_goodread(TDSSOCKET *tds, unsigned char *buf, int buflen, unsigned char unfinished)
{
	if (!tds || !buf || buflen < 1)
		return -1;
	struct iovec iov {buf, static_cast<size_t>(buflen)};
	return read_at_least(tds, &iov, 1, unfinished ? 1 : static_cast<size_t>(buflen));
}

int tds_read_packet(TDSSOCKET *tds)
{
	if (!tds || tds->s < 0) {
		TDSDUMP_LOG(TDS_DBG_NETWORK, "Read attempt when state is TDS_DEAD");
		return -1;
	}

	auto fail = [tds]() {
		tds->in_len = 0;
		tds->in_pos = 0;
		tds->in_ahead_len = 0;
		tds_close_socket(tds);
		return -1;
	};

	// A header may arrive in pieces (a short read, a TLS record boundary, the part read
	// with the packet before): collect all of it.
	unsigned char header[TDS_HEADER_SIZE];
	int have = tds->in_ahead_len;
	memcpy(header, tds->in_ahead, static_cast<size_t>(have));
	tds->in_ahead_len = 0;
	while (have < TDS_HEADER_SIZE) {
		int n = goodread(tds, header + have, TDS_HEADER_SIZE - have);
		if (n <= 0)
			return fail();
		have += n;
	}
	TDSDUMP_BUF(TDS_DBG_HEADER, "Received header", header, sizeof(header));

	// A length below the header itself, or beyond any packet, is a broken stream.
	unsigned len = (static_cast<unsigned>(header[2]) << 8) | header[3];
	if (len < TDS_HEADER_SIZE || len > TDS_MAX_PACKET_SIZE) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "Invalid packet length %u in header\n", len);
		return fail();
	}

	if (len > tds->in_buf_max || !tds->in_buf) {
		unsigned size = len > tds->in_buf_max ? len : tds->in_buf_max;
		auto *p = static_cast<unsigned char *>(tds_realloc(tds->in_buf, size));
		if (!p)
			return fail();
		tds->in_buf = p;
		tds->in_buf_max = size;
	}

	memset(tds->in_buf, 0, tds->in_buf_max);
	memcpy(tds->in_buf, header, sizeof(header));
	if (tds->tls_session) {
		for (unsigned got = TDS_HEADER_SIZE; got < len;) {
			int n = goodread(tds, tds->in_buf + got, static_cast<int>(len - got));
			if (n <= 0)
				return fail();
			got += static_cast<unsigned>(n);
		}
	} else if (len > TDS_HEADER_SIZE) {
		// When more packets of this message follow, the next header comes with this body
		// in the same receive. Never more than that: after a message's last packet the
		// socket holds what others may read themselves (a cancel, a relay's stream).
		const size_t body = len - TDS_HEADER_SIZE;
		struct iovec iov[2] = {{tds->in_buf + TDS_HEADER_SIZE, body}, {tds->in_ahead, sizeof(tds->in_ahead)}};
		int n = read_at_least(tds, iov, header[1] == 0 ? 2 : 1, body);
		if (n <= 0)
			return fail();
		tds->in_ahead_len = static_cast<unsigned char>(static_cast<size_t>(n) - body);
	}

	tds->in_flag = header[0];
	tds->in_len = len;
	tds->in_pos = TDS_HEADER_SIZE;
	if (!packet_is_secret(tds->in_flag))
		TDSDUMP_BUF(TDS_DBG_NETWORK, "Received packet", tds->in_buf, len);
	return static_cast<int>(len);
}

int tds_lastpacket(TDSSOCKET *tds)
{
	if (!tds || !tds->in_buf || tds->in_buf_max < 2)
		return 1;
	return (tds->in_buf[1] & TDS_STATUS_EOM) != 0 ? 1 : 0;
}

int tds_goodwrite(TDSSOCKET *tds, const unsigned char *buffer, size_t len, unsigned char /*last*/)
{
	size_t sent = 0;
	while (sent < len) {
		if (tds->s < 0)
			return -1;
		errno = 0;
		int ready = tds_select(tds, TDSSELWRITE, tds->query_timeout);
		if (ready > 0) {
			ssize_t n = send(tds->s, buffer + sent, len - sent, MSG_NOSIGNAL);
			if (n > 0) {
				sent += static_cast<size_t>(n);
				continue;
			}
			if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
				continue;
			int err = errno;
			TDSDUMP_LOG(TDS_DBG_NETWORK, "send(2) failed: %d (%s)\n", err, strerror(err));
			tds_close_socket(tds);
			report(tds, TDSEWRIT, err);
			return -1;
		}
		if (ready < 0) {
			int err = errno;
			if (err == EAGAIN)
				continue;
			TDSDUMP_LOG(TDS_DBG_NETWORK, "select(2) failed: %d (%s)\n", err, strerror(err));
			tds_close_socket(tds);
			report(tds, TDSEWRIT, err);
			return -1;
		}
		TDSDUMP_LOG(TDS_DBG_NETWORK, "tds_goodwrite(): timed out, asking client\n");
		if (!keep_waiting_after_timeout(tds))
			return -1;
	}
	return static_cast<int>(len);
}

int tds_write_packet(TDSSOCKET *tds, unsigned char final)
{
	// A message that met an unconvertible string goes nowhere; at its end the connection
	// is left usable when none of it was sent, else closed so no cut request can run.
	if (tds->out_error) {
		tds->out_pos = TDS_HEADER_SIZE;
		if (final) {
			bool partial = tds->out_partial;
			tds->out_error = 0;
			tds->out_partial = 0;
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_write_packet: request dropped, it could not be built\n");
			if (partial)
				tds_close_socket(tds);
			else if (tds->state != TDS_DEAD)
				tds_set_state(tds, TDS_IDLE);
		}
		return TDS_FAIL;
	}

	unsigned char *pkt = tds->out_buf;
	pkt[0] = tds->out_flag;
	pkt[1] = final;
	pkt[2] = static_cast<unsigned char>(tds->out_pos >> 8);
	pkt[3] = static_cast<unsigned char>(tds->out_pos & 0xff);
	if (tds->tds_version >= 0x700 && !tds->connection)
		pkt[6] = 1;

	if (!packet_is_secret(tds->out_flag))
		TDSDUMP_BUF(TDS_DBG_NETWORK, "Sending packet", pkt, tds->out_pos);

	struct sigaction ignore {}, previous {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	bool restore = true;
	if (sigaction(SIGPIPE, &ignore, &previous) != 0) {
		restore = false;
		TDSDUMP_LOG(TDS_DBG_WARN, "TDS: Warning: Couldn't set SIGPIPE signal to be ignored\n");
	}

	tds->out_sending = 1;
	int sent;
	if (tds->tls_session) {
		sent = SSL_write(static_cast<SSL *>(tds->tls_session), pkt, static_cast<int>(tds->out_pos));
		if (sent <= 0)
			tls_failed(tds, sent, TDSEWRIT);
	} else
		sent = tds_goodwrite(tds, pkt, tds->out_pos, final);
	tds->out_sending = 0;

	if (restore && sigaction(SIGPIPE, &previous, nullptr) != 0)
		TDSDUMP_LOG(TDS_DBG_WARN, "TDS: Warning: Couldn't reset SIGPIPE signal to previous value\n");

	tds->out_pos = TDS_HEADER_SIZE;
	tds->out_partial = sent > 0 && !final;
	return sent > 0 ? TDS_SUCCEED : TDS_FAIL;
}

/* ==== instance lookup (SQL Server Browser, UDP 1434) ==== */

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr int browser_port = 1434;
constexpr int browser_tries = 16;
constexpr int browser_wait_ms = 1000;

// Common start of both questions: a non-blocking datagram socket, the browser's address.
int browser_open(const char *ip_addr, struct sockaddr_in *sin)
{
	memset(sin, 0, sizeof(*sin));
	if (!ip_addr || inet_pton(AF_INET, ip_addr, &sin->sin_addr) != 1) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "inet_addr() failed, IP = %s\n", ip_addr);
		return -1;
	}
	sin->sin_family = AF_INET;
	sin->sin_port = htons(browser_port);

	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "socket creation error: %s\n", strerror(errno));
		return -1;
	}
	int flags = fcntl(s, F_GETFL, 0);
	if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
		close(s);
		return -1;
	}
	return s;
}

enum browser_wait_result { BROWSER_READABLE, BROWSER_RETRY, BROWSER_GIVE_UP };

browser_wait_result browser_wait(int s, int attempt, const char *who)
{
	struct pollfd fd {};
	fd.fd = s;
	fd.events = POLLIN;
	int rc = poll(&fd, 1, browser_wait_ms);
	if (rc < 0)
		return errno == EINTR ? BROWSER_RETRY : BROWSER_GIVE_UP;
	if (rc == 0) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "%s: timed out on try %d of %d\n", who, attempt, browser_tries);
		return BROWSER_RETRY;
	}
	return BROWSER_READABLE;
}

// One datagram into buf (room for the terminator kept), zero-terminated. A datagram from
// anyone but the browser asked is not an answer: length 0. -1 when receiving failed.
ssize_t browser_receive(int s, const struct sockaddr_in *asked, char *buf, size_t bufsize)
{
	struct sockaddr_in from {};
	socklen_t fromlen = sizeof(from);
	ssize_t len = recvfrom(s, buf, bufsize - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
	if (len < 0)
		return -1;
	buf[len] = 0;
	if (fromlen < sizeof(from) || from.sin_family != AF_INET ||
	    from.sin_addr.s_addr != asked->sin_addr.s_addr || from.sin_port != asked->sin_port)
		return 0;
	return len;
}

// The port of a "tcp" value: the whole text a decimal number in 1..65535, else 0.
int browser_port_value(const char *value)
{
	if (!*value)
		return 0;
	long port = 0;
	for (const char *p = value; *p; ++p) {
		if (*p < '0' || *p > '9')
			return 0;
		port = port * 10 + (*p - '0');
		if (port > 65535)
			return 0;
	}
	return port >= 1 ? static_cast<int>(port) : 0;
}

// Key/value pairs of one-instance answer text; the instance's port, or 0.
int browser_parse_port(char *text, const char *instance)
{
	bool matched = false;
	int port = 0;
	char *p = text;
	for (;;) {
		char *key = p;
		char *end = strchr(key, ';');
		if (!end)
			break;
		*end = 0;
		p = end + 1;
		if (!*key)
			continue;
		char *value = p;
		end = strchr(value, ';');
		if (!end)
			break;
		*end = 0;
		p = end + 1;
		if (!strcasecmp(key, "InstanceName")) {
			if (strcasecmp(value, instance) != 0)
				break;
			matched = true;
		} else if (!strcasecmp(key, "tcp")) {
			// A port out of range is no answer; an earlier valid one still counts.
			int candidate = browser_port_value(value);
			if (candidate)
				port = candidate;
		}
	}
	return matched ? port : 0;
}

// The listing of an all-instances answer: groups of the seven keys, one pair a line.
void browser_list(FILE *output, char *text)
{
	static constexpr const char *keys[] = {"ServerName", "InstanceName", "IsClustered", "Version",
					       "tcp", "np", "via"};
	auto next_field = [](char **p) -> char * {
		for (;;) {
			if (!*p)
				return nullptr;
			char *field = *p;
			char *end = strchr(field, ';');
			if (end) {
				*end = 0;
				*p = end + 1;
			} else {
				*p = nullptr;
			}
			if (*field)
				return field;
			if (!end)
				return nullptr;
		}
	};

	char *p = text;
	char *key = next_field(&p);
	int pairs = 0;
	while (key) {
		if (pairs == 7 || (pairs > 0 && !strcmp(key, "ServerName"))) {
			fputs("\n", output);
			pairs = 0;
		}
		char *value = next_field(&p);
		if (!value)
			break;
		if (strcmp(key, keys[pairs]) != 0)
			fprintf(output, "error: expecting '%s', found '%s'\n", keys[pairs], key);
		fprintf(output, "%15s %s\n", key, value);
		++pairs;
		key = next_field(&p);
	}
}

} // namespace

int tds7_parse_instance_port(char *answer, size_t len, const char *instance)
{
	if (len < 4 || answer[0] != 5)
		return 0;
	TDSDUMP_BUF(TDS_DBG_INFO1, "instance info", answer, len);
	return browser_parse_port(answer + 3, instance);
}

int tds7_parse_instance_ports(FILE *output, char *answer, size_t len)
{
	if (len < 4 || answer[0] != 5)
		return -1;
	TDSDUMP_BUF(TDS_DBG_INFO1, "instance info", answer, len);
	if (output)
		browser_list(output, answer + 3);
	return 0;
}

int tds7_get_instance_port(const char *ip_addr, const char *instance)
{
	TDSDUMP_LOG(TDS_DBG_ERROR, "tds7_get_instance_port(%s, %s)\n", ip_addr, instance);

	struct sockaddr_in sin;
	int s = browser_open(ip_addr, &sin);
	if (s < 0)
		return 0;

	char request[1024];
	size_t name_len = strnlen(instance, 1022);
	request[0] = 4;
	memcpy(request + 1, instance, name_len);
	request[1 + name_len] = 0;

	char answer[1024];
	int port = 0;
	for (int attempt = 0; attempt < browser_tries && !port; ++attempt) {
		sendto(s, request, name_len + 2, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		browser_wait_result w = browser_wait(s, attempt, "tds7_get_instance_port");
		if (w == BROWSER_GIVE_UP)
			break;
		if (w == BROWSER_RETRY)
			continue;
		ssize_t len = browser_receive(s, &sin, answer, sizeof(answer));
		if (len > 0)
			port = tds7_parse_instance_port(answer, (size_t) len, instance);
	}
	close(s);
	TDSDUMP_LOG(TDS_DBG_ERROR, "instance port is %d\n", port);
	return port;
}

int tds7_get_instance_ports(FILE *output, const char *ip_addr)
{
	TDSDUMP_LOG(TDS_DBG_ERROR, "tds7_get_instance_ports(%s)\n", ip_addr);

	// Unlike the port question, a listing that found nothing says so: -1.
	struct sockaddr_in sin;
	int s = browser_open(ip_addr, &sin);
	if (s < 0)
		return -1;

	static constexpr size_t answer_size = 16384;
	char *answer = static_cast<char *>(tds_malloc(answer_size));
	if (!answer) {
		close(s);
		return -1;
	}
	const char request = 3;
	ssize_t len = 0;
	for (int attempt = 0; attempt < browser_tries; ++attempt) {
		sendto(s, &request, 1, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		browser_wait_result w = browser_wait(s, attempt, "tds7_get_instance_ports");
		if (w == BROWSER_GIVE_UP)
			break;
		if (w == BROWSER_RETRY)
			continue;
		len = browser_receive(s, &sin, answer, answer_size);
		if (len != 0)
			break;
	}
	close(s);

	int rc = len > 0 ? tds7_parse_instance_ports(output, answer, (size_t) len) : -1;
	free(answer);
	return rc;
}
