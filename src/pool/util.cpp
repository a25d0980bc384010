/*
 * Small helpers of the pool: diagnostic dumps, queued writes, secret comparison.
 */

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pool.h"

void dump_buf(const void *buf, int length)
{
	if (length < 0)
		return;
	const auto *data = static_cast<const unsigned char *>(buf);
	static constexpr char hex[] = "0123456789abcdef";
	// offset (up to 8 digits), bytes in hex, bytes as text
	static constexpr int line_size = 8 + 2 + 16 * 3 + 3 + 16 + 2;
	// Every client packet passes through here: the lines are built by hand in one reused
	// buffer and written at once, so the dump costs one system call and no formatting.
	static std::string out;
	out.resize((static_cast<size_t>(length) + 15) / 16 * line_size + 1);
	char *p = out.data();
	for (int off = 0; off < length; off += 16) {
		int digits = 4;
		while (digits < 8 && (static_cast<unsigned>(off) >> (4 * digits)) != 0)
			++digits;
		for (int d = digits - 1; d >= 0; --d)
			*p++ = hex[(static_cast<unsigned>(off) >> (4 * d)) & 0xf];
		p[0] = p[1] = ' ';
		p += 2;
		const int n = length - off < 16 ? length - off : 16;
		for (int j = 0; j < 16; ++j, p += 3) {
			if (j < n) {
				p[0] = hex[data[off + j] >> 4];
				p[1] = hex[data[off + j] & 0xf];
			} else {
				p[0] = p[1] = ' ';
			}
			p[2] = ' ';
		}
		memcpy(p, "  |", 3);
		p += 3;
		for (int j = 0; j < n; ++j) {
			const unsigned char c = data[off + j];
			*p++ = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
		}
		memcpy(p, "|\n", 2);
		p += 2;
	}
	*p++ = '\n';
	fwrite(out.data(), 1, static_cast<size_t>(p - out.data()), stderr);
}

namespace {

/* words of the requests that carry passwords (password changes, new logins), in lower case */
constexpr const char *secret_words[] = {"passw", "addlogin"};

bool mentions_secret(const unsigned char *p, size_t n)
{
	for (const char *word : secret_words) {
		const size_t w = strlen(word);
		for (size_t i = 0; i + w <= n; ++i) {
			size_t k = 0;
			while (k < w && tolower(p[i + k]) == word[k])
				++k;
			if (k == w)
				return true;
		}
	}
	return false;
}

} // namespace

void pool_dump_request(const TDS_POOL *pool, TDS_POOL_USER *puser, const unsigned char *pkt, unsigned len)
{
	if (!pool->dump_requests || len < TDS_HEADER_SIZE)
		return;
	if (pkt[0] != TDS_PKT_QUERY && pkt[0] != TDS_PKT_NORMAL) {
		// a cancel has nothing more; what another packet holds is not known (a login has a password)
		dump_buf(pkt, TDS_HEADER_SIZE);
		return;
	}
	if (!puser->dump_open) {
		puser->dump_withheld = 0;
		puser->dump_tail_len = 0;
	}
	const unsigned char *payload = pkt + TDS_HEADER_SIZE;
	const size_t n = len - TDS_HEADER_SIZE;
	// the tail of the previous packet goes first: a word may be cut by the packet boundary
	constexpr size_t tail_max = sizeof(puser->dump_tail);
	unsigned char seam[2 * tail_max];
	const size_t head = n < tail_max ? n : tail_max;
	memcpy(seam, puser->dump_tail, puser->dump_tail_len);
	memcpy(seam + puser->dump_tail_len, payload, head);
	const size_t seam_len = puser->dump_tail_len + head;
	if (mentions_secret(seam, seam_len) || mentions_secret(payload, n))
		puser->dump_withheld = 1;
	if (n >= tail_max) {
		memcpy(puser->dump_tail, payload + n - tail_max, tail_max);
		puser->dump_tail_len = tail_max;
	} else {
		const size_t keep = seam_len < tail_max ? seam_len : tail_max;
		memcpy(puser->dump_tail, seam + seam_len - keep, keep);
		puser->dump_tail_len = static_cast<unsigned>(keep);
	}
	puser->dump_open = (pkt[1] & TDS_STATUS_EOM) == 0;

	if (puser->dump_withheld)
		fprintf(stderr, "request packet of %u bytes not dumped: it may hold a password\n\n", len);
	else
		dump_buf(pkt, static_cast<int>(len));
}

void dump_login(TDSLOGIN *login)
{
	std::string out;
	char line[400];
	auto add = [&](const char *fmt, const char *value) {
		snprintf(line, sizeof(line), fmt, value);
		out += line;
	};
	add("host %s\n", tds_dstr_cstr(&login->client_host_name));
	add("user %s\n", tds_dstr_cstr(&login->user_name));
	add("app  %s\n", tds_dstr_cstr(&login->app_name));
	add("srvr %s\n", tds_dstr_cstr(&login->server_name));
	snprintf(line, sizeof(line), "vers %d.%d\n", login->tds_version >> 8, login->tds_version & 0xff);
	out += line;
	add("lib  %s\n", tds_dstr_cstr(&login->library));
	add("lang %s\n", tds_dstr_cstr(&login->language));
	add("char %s\n", tds_dstr_cstr(&login->server_charset));
	snprintf(line, sizeof(line), "bsiz %d\n", login->block_size);
	out += line;
	fwrite(out.data(), 1, out.size(), stderr);
}

int pool_buf_append(POOL_BUF *b, const unsigned char *data, size_t len)
{
	if (len == 0)
		return 0;
	if (b->pos > 0 && b->pos == b->len)
		b->pos = b->len = 0;
	if (b->len + len > b->cap) {
		// slide the unread bytes down before growing
		if (b->pos > 0) {
			memmove(b->data, b->data + b->pos, b->len - b->pos);
			b->len -= b->pos;
			b->pos = 0;
		}
		if (b->len + len > b->cap) {
			size_t cap = b->cap ? b->cap : 4096;
			while (cap < b->len + len)
				cap *= 2;
			auto *p = static_cast<unsigned char *>(realloc(b->data, cap));
			if (!p)
				return -1;
			b->data = p;
			b->cap = cap;
		}
	}
	memcpy(b->data + b->len, data, len);
	b->len += len;
	return 0;
}

void pool_buf_consume(POOL_BUF *b, size_t n)
{
	b->pos += n;
	if (b->pos >= b->len)
		b->pos = b->len = 0;
}

void pool_buf_free(POOL_BUF *b)
{
	if (b->data)
		explicit_bzero(b->data, b->cap);	// a login buffer holds a password
	free(b->data);
	*b = POOL_BUF {};
}

namespace {

// One non-blocking send: bytes taken, 0 when the peer cannot take more now, -1 on failure.
ssize_t send_some(TDS_SYS_SOCKET s, const unsigned char *data, size_t len)
{
	for (;;) {
		ssize_t n = send(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -1;
	}
}

} // namespace

int pool_write_queued(TDS_SYS_SOCKET s, POOL_BUF *q, const unsigned char *data, size_t len)
{
	if (s < 0)
		return -1;
	// Queued bytes go first: nothing may overtake them.
	if (pool_buf_used(q) == 0) {
		ssize_t n = send_some(s, data, len);
		if (n < 0)
			return -1;
		data += n;
		len -= static_cast<size_t>(n);
	}
	return pool_buf_append(q, data, len);
}

int pool_flush_queue(TDS_SYS_SOCKET s, POOL_BUF *q)
{
	if (s < 0)
		return -1;
	while (pool_buf_used(q) > 0) {
		ssize_t n = send_some(s, q->data + q->pos, pool_buf_used(q));
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		pool_buf_consume(q, static_cast<size_t>(n));
	}
	return 0;
}

int pool_equal_secret(const char *a, const char *b)
{
	if (!a || !b)
		return 0;
	size_t la = strlen(a), lb = strlen(b);
	// Every byte of the longer text is visited whatever the content, so the time taken
	// tells nothing about how much of a guess was right.
	size_t n = la > lb ? la : lb;
	unsigned diff = la != lb;
	for (size_t i = 0; i < n; ++i) {
		unsigned char x = i < la ? static_cast<unsigned char>(a[i]) : 0;
		unsigned char y = i < lb ? static_cast<unsigned char>(b[i]) : 0;
		diff |= static_cast<unsigned>(x ^ y);
	}
	return diff == 0;
}

unsigned pool_packet_length(const unsigned char *header)
{
	return (static_cast<unsigned>(header[2]) << 8) | header[3];
}

bool pool_keep_partial_packet(TDSSOCKET *tds)
{
	unsigned rest = tds->in_len - tds->in_pos;
	if (rest && tds->in_pos)
		memmove(tds->in_buf, tds->in_buf + tds->in_pos, rest);
	tds->in_len = rest;
	tds->in_pos = 0;
	if (rest < TDS_HEADER_SIZE)
		return true;
	unsigned len = pool_packet_length(tds->in_buf);
	if (len <= tds->in_buf_max)
		return true;
	auto *p = static_cast<unsigned char *>(realloc(tds->in_buf, len));
	if (!p)
		return false;
	tds->in_buf = p;
	tds->in_buf_max = len;
	return true;
}
