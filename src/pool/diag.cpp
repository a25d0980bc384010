/*
 * The pool's diagnostics on standard output and standard error. Both streams write into
 * bounded buffers that the loop drains when their descriptors can take bytes, so a reader
 * that stops reading never holds up the pool: when a buffer is full, lines are dropped and
 * their number is said once there is room again.
 */

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pool.h"

namespace {

/* bytes of diagnostics held per stream while their reader is slow */
constexpr size_t diag_capacity = 256u * 1024u;

/* how long the last lines may take to go out when the pool ends */
constexpr int diag_final_ms = 1000;

enum diag_sink { sink_direct, sink_nonblocking, sink_socket };

struct diag_stream {
	int fd = -1;			/* where the bytes go (a descriptor of our own when reopened) */
	diag_sink sink = sink_direct;
	bool failed = false;		/* the reader is gone: bytes are discarded */
	POOL_BUF buf {};
	unsigned long long dropped = 0;	/* lines not kept since the last notice */
};

diag_stream streams[2];		/* standard output, standard error */
bool installed = false;

size_t room(const diag_stream *d)
{
	const size_t used = pool_buf_used(&d->buf);
	return used >= diag_capacity ? 0 : diag_capacity - used;
}

void note_dropped(diag_stream *d)
{
	if (!d->dropped)
		return;
	char line[96];
	const int n = snprintf(line, sizeof(line), "connhive: %llu lines of diagnostics dropped\n", d->dropped);
	if (n > 0 && static_cast<size_t>(n) <= room(d) &&
	    pool_buf_append(&d->buf, reinterpret_cast<const unsigned char *>(line), static_cast<size_t>(n)) == 0)
		d->dropped = 0;
}

unsigned long long lines_in(const char *buf, size_t size)
{
	unsigned long long n = 0;
	for (const char *p = buf; (p = static_cast<const char *>(memchr(p, '\n', size - (p - buf)))); ++p)
		++n;
	return n ? n : 1;
}

ssize_t stream_write(void *cookie, const char *buf, size_t size)
{
	auto *d = static_cast<diag_stream *>(cookie);
	if (d->failed)
		return static_cast<ssize_t>(size);
	note_dropped(d);
	if (d->dropped || size > room(d) ||
	    pool_buf_append(&d->buf, reinterpret_cast<const unsigned char *>(buf), size) < 0)
		d->dropped += lines_in(buf, size);
	// said to have been written either way: a dropped line is not an error of the caller's
	return static_cast<ssize_t>(size);
}

ssize_t write_some(diag_stream *d, const unsigned char *p, size_t n)
{
	for (;;) {
		ssize_t w = d->sink == sink_socket ? send(d->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(d->fd, p, n);
		if (w >= 0)
			return w;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -1;
	}
}

// Writes what the descriptor takes now; true when nothing is left over.
bool drain(diag_stream *d)
{
	while (!d->failed) {
		if (pool_buf_used(&d->buf) == 0) {
			if (!d->dropped)
				return true;
			note_dropped(d);
			if (pool_buf_used(&d->buf) == 0)
				return true;
		}
		ssize_t w = write_some(d, d->buf.data + d->buf.pos, pool_buf_used(&d->buf));
		if (w < 0) {
			d->failed = true;
			pool_buf_free(&d->buf);
			return true;
		}
		if (w == 0)
			return false;
		pool_buf_consume(&d->buf, static_cast<size_t>(w));
	}
	return true;
}

/*
 * A descriptor of our own on the same file, switched to non-blocking writes. The flag is
 * not set on the inherited descriptor itself: its open file is shared with the processes
 * that started the pool.
 */
void open_sink(diag_stream *d, int fd)
{
	struct stat st;
	d->fd = fd;
	d->sink = sink_direct;
	if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode))
		return;	// a regular file takes what it is given without waiting on anybody
	if (S_ISSOCK(st.st_mode)) {
		d->sink = sink_socket;
		return;
	}
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_APPEND | O_NOCTTY);
	if (own < 0) {
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
		d->sink = sink_nonblocking;
		return;
	}
	d->fd = own;
	d->sink = sink_nonblocking;
}

void finish()
{
	pool_diag_finish(diag_final_ms);
}

FILE *open_stream(diag_stream *d)
{
	cookie_io_functions_t io {};
	io.write = stream_write;
	FILE *f = fopencookie(d, "w", io);
	if (f)
		setvbuf(f, nullptr, _IOLBF, 8192);
	return f;
}

} // namespace

void pool_diag_init(void)
{
	if (installed)
		return;
	fflush(stdout);
	fflush(stderr);
	open_sink(&streams[0], STDOUT_FILENO);
	open_sink(&streams[1], STDERR_FILENO);
	FILE *out = open_stream(&streams[0]);
	FILE *err = open_stream(&streams[1]);
	if (!out || !err) {
		if (out)
			fclose(out);
		if (err)
			fclose(err);
		return;	// the plain streams stay: diagnostics may then wait, nothing is lost
	}
	stdout = out;
	stderr = err;
	installed = true;
	atexit(finish);
}

void pool_diag_flush(void)
{
	if (!installed)
		return;
	fflush(stdout);
	fflush(stderr);
	for (auto &d : streams)
		drain(&d);
}

int pool_diag_waiting_fd(int stream)
{
	if (!installed || stream < 0 || stream > 1)
		return -1;
	const diag_stream *d = &streams[stream];
	if (d->failed || d->sink == sink_direct || (pool_buf_used(&d->buf) == 0 && !d->dropped))
		return -1;
	return d->fd;
}

void pool_diag_finish(int timeout_ms)
{
	if (!installed)
		return;
	fflush(stdout);
	fflush(stderr);
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (auto &d : streams) {
		while (!drain(&d)) {
			struct timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
			if (spent >= timeout_ms)
				break;	// nobody reads them: the pool ends without them
			struct pollfd p {d.fd, POLLOUT, 0};
			poll(&p, 1, static_cast<int>(timeout_ms - spent));
		}
	}
}
