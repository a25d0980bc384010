// The process-wide trace file.
#include "tds.h"
#include "tds_alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes trace text and hex dumps to one process-wide stream: stdout, stderr or a file. Opening
// and closing change the stream and the kept name under one mutex, then refresh two atomic
// mirrors, so a log call can give up without locking when nothing is wanted. A log call that
// passes this test takes the mutex, fetches the stream, writes a prefix and its text, and flushes.
// In append mode the name is kept and a missing stream is opened on demand; otherwise only the
// stream is held.
std::atomic<int> tds_write_dump{0};
// Bit n lets level n through: 0x4fff sets bits 0 to 11 and 14. The prefix options are tested in
// the same word.
int tds_debug_flags = 0x4fff;
int tds_g_append_mode = 0;

namespace {

std::mutex g_dump_mutex;
// Owned heap copy, set only in append mode; NULL otherwise. Guarded by the mutex, like the stream.
char *g_dump_filename = NULL;
FILE *g_dumpfile = NULL;
// Mirror of "a stream or a name is set" and "a stream is open", read before locking.
std::atomic<bool> g_dump_target{false};
std::atomic<bool> g_dump_isopen{false};

// Must follow every change to the stream or the name, with the mutex held; a stale mirror would
// make log calls drop text or lock for nothing. close_stream_locked leaves this to its callers.
void
sync_flags_locked()
{
	g_dump_isopen.store(g_dumpfile != NULL);
	g_dump_target.store(g_dumpfile != NULL || g_dump_filename != NULL);
}

bool
is_std_stream(FILE *f)
{
	return f == stdout || f == stderr;
}

/*
 * Trace files can hold query text and data, so a new one is private to its owner. In /tmp a
 * predictable name could have been planted by someone else: never follow a link there and
 * never write into a file another user owns.
 */
FILE *
open_trace_file(const char *name, bool append)
{
	if (strcmp(name, "stdout") == 0)
		return stdout;
	if (strcmp(name, "stderr") == 0)
		return stderr;

	const bool shared_dir = std::string_view(name).starts_with("/tmp/");
	int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
	if (shared_dir)
		flags |= O_NOFOLLOW;
	// Truncation waits for the ownership check so a foreign file in /tmp is left intact.
	int fd = open(name, shared_dir ? (flags & ~O_TRUNC) : flags, 0600);
	if (fd < 0)
		return NULL;
	if (shared_dir) {
		struct stat st;
		// Checks the opened descriptor, not the name, so the file examined is the very one that
		// will be written.
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
			close(fd);
			return NULL;
		}
		if (!append && ftruncate(fd, 0) != 0) {
			close(fd);
			return NULL;
		}
	}
	// With fdopen, "w" does not truncate; that has already been done above. On success the stream
	// owns the descriptor, on failure it is still ours to close.
	FILE *f = fdopen(fd, append ? "a" : "w");
	if (!f)
		close(fd);
	return f;
}

void
close_stream_locked()
{
	// The standard streams belong to the whole process, so they are only let go, not closed.
	if (g_dumpfile && !is_std_stream(g_dumpfile))
		fclose(g_dumpfile);
	g_dumpfile = NULL;
}

/* The stream to write to, reopened from the kept name in append mode. */
FILE *
current_stream_locked()
{
	if (tds_g_append_mode && !g_dumpfile && g_dump_filename) {
		g_dumpfile = open_trace_file(g_dump_filename, true);
		sync_flags_locked();
	}
	return g_dumpfile;
}

bool
level_wanted(unsigned int level_line)
{
	const unsigned int level = level_line & 15;
	return (tds_debug_flags & (1 << level)) && tds_write_dump && g_dump_target.load();
}

const char *
base_name(const char *file)
{
	const char *p = strrchr(file, '/');
	p = p ? p + 1 : file;
	const char *q = strrchr(p, '\\');
	return q ? q + 1 : p;
}

void
append_fmt(char *buf, size_t size, size_t &pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// Appends at pos and keeps the text terminated. vsnprintf returns the length it wanted, so pos is
// clamped: with size 128 and pos 120, a 20-character text leaves 7 characters and pos 127, after
// which further calls add nothing.
void
append_fmt(char *buf, size_t size, size_t &pos, const char *fmt, ...)
{
	if (pos >= size - 1)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf + pos, size - pos, fmt, ap);
	va_end(ap);
	if (n > 0)
		pos = std::min(size - 1, pos + (size_t) n);
}

void
write_prefix(FILE *f, const char *file, unsigned int level_line)
{
	char buf[128];
	size_t pos = 0;
	const int flags = tds_debug_flags;

	buf[0] = '\0';
	if (flags & TDS_DBGFLAG_TIME) {
		tds_timestamp_str(buf, 127);
		pos = strlen(buf);
	}
	// A part takes a leading space, and the source its parentheses, only when something precedes
	// it: "123 (log.cpp:42):" but "log.cpp:42:" alone.
	if (flags & TDS_DBGFLAG_PID)
		append_fmt(buf, sizeof(buf), pos, pos ? " %d" : "%d", (int) getpid());
	const unsigned int line = level_line >> 4;
	if ((flags & TDS_DBGFLAG_SOURCE) && file && line)
		append_fmt(buf, sizeof(buf), pos, pos ? " (%s:%u)" : "%s:%u", base_name(file), line);
	if (pos)
		append_fmt(buf, sizeof(buf), pos, ":");
	fputs(buf, f);
}

}  // namespace

int
tdsdump_isopen(void)
{
	// Tells whether a stream is open, not whether writing is switched on.
	return g_dump_isopen.load() ? 1 : 0;
}

void
tdsdump_on(void)
{
	std::lock_guard<std::mutex> lock(g_dump_mutex);
	tds_write_dump = 1;
}

void
tdsdump_off(void)
{
	std::lock_guard<std::mutex> lock(g_dump_mutex);
	tds_write_dump = 0;
}

int
tdsdump_open(const char *filename)
{
	int result;
	{
		std::lock_guard<std::mutex> lock(g_dump_mutex);

		// The same name again changes nothing, not even the on/off switch.
		if (tds_g_append_mode && filename && g_dump_filename && strcmp(filename, g_dump_filename) == 0)
			return 1;

		// Copy first: the caller may hand us the very name we are about to free.
		char *name = NULL;
		if (filename && filename[0] && tds_g_append_mode) {
			name = tds_strdup(filename);
			if (!name)
				return 0;
		}

		close_stream_locked();
		free(g_dump_filename);
		g_dump_filename = NULL;
		sync_flags_locked();

		// No name means just close, which counts as success.
		if (!filename || !filename[0])
			return 1;

		if (tds_g_append_mode) {
			g_dump_filename = name;
			g_dumpfile = open_trace_file(g_dump_filename, true);
			// Success even if the open failed: the name is kept, and current_stream_locked tries
			// again at each wanted log call.
			result = 1;
		} else {
			g_dumpfile = open_trace_file(filename, false);
			result = g_dumpfile ? 1 : 0;
		}
		if (result)
			tds_write_dump = 1;
		sync_flags_locked();
	}

	// Outside the locked block because tdsdump_log takes the same non-recursive mutex.
	if (result) {
		char today[64];
		struct tm res;
		time_t t = time(NULL);
		today[0] = '\0';
		if (tds_localtime_r(&t, &res))
			strftime(today, sizeof(today), "%Y-%m-%d %H:%M:%S", &res);
		tdsdump_log(TDS_DBG_INFO1, "Starting log file for Velquin %s\n\ton %s with debug flags 0x%x.\n",
			    TDS_VERSION_NO, today, tds_debug_flags);
	}
	return result;
}

void
tdsdump_close(void)
{
	std::lock_guard<std::mutex> lock(g_dump_mutex);
	tds_write_dump = 0;
	close_stream_locked();
	free(g_dump_filename);
	g_dump_filename = NULL;
	sync_flags_locked();
}

void
tdsdump_log(const char *file, unsigned int level_line, const char *fmt, ...)
{
	if (!level_wanted(level_line))
		return;

	std::lock_guard<std::mutex> lock(g_dump_mutex);
	FILE *f = current_stream_locked();
	if (!f)
		return;

	write_prefix(f, file, level_line);
	va_list ap;
	va_start(ap, fmt);
	vfprintf(f, fmt, ap);
	va_end(ap);
	fflush(f);
}

void
tdsdump_dump_buf(const char *file, unsigned int level_line, const char *msg, const void *buf, size_t length)
{
	if (!level_wanted(level_line))
		return;

	std::lock_guard<std::mutex> lock(g_dump_mutex);
	FILE *f = current_stream_locked();
	if (!f)
		return;

	const unsigned char *data = static_cast<const unsigned char *>(buf);
	write_prefix(f, file, level_line);
	fprintf(f, "%s\n", msg);

	// A full row takes 73 bytes (4 offset, 48 hex, 21 for the text column and newline), so the
	// unchecked stores below fit.
	char line[128];
	for (size_t row = 0; row < length; row += 16) {
		const size_t n = std::min<size_t>(16, length - row);
		size_t pos = 0;
		// The offset shows 16 bits only and starts again at 0000 after 64 KiB.
		append_fmt(line, sizeof(line), pos, "%04x", (unsigned) (row & 0xffff));
		for (size_t j = 0; j < 16; ++j) {
			line[pos++] = j == 8 ? '-' : ' ';
			if (j < n)
				append_fmt(line, sizeof(line), pos, "%02x", data[row + j]);
			else {
				// Pads a short last row so that its text column lines up.
				line[pos++] = ' ';
				line[pos++] = ' ';
			}
		}
		line[pos++] = ' ';
		line[pos++] = '|';
		for (size_t j = 0; j < n; ++j) {
			if (j == 8)
				line[pos++] = ' ';
			const unsigned char c = data[row + j];
			line[pos++] = (c >= 0x20 && c < 0x7f) ? (char) c : '.';
		}
		line[pos++] = '|';
		line[pos++] = '\n';
		fwrite(line, 1, pos, f);
	}
	fputc('\n', f);
	fflush(f);
}

void
tdsdump_col(const TDSCOLUMN *col)
{
	int type = col->column_type;
	const TDS_INT size = col->column_cur_size;

	// Nullable types print as the fixed type their current value has.
	if (type == SYBINTN) {
		// Any other size keeps the nullable type and ends in the default case.
		if (size == 1)
			type = SYBINT1;
		else if (size == 2)
			type = SYBINT2;
		else if (size == 4)
			type = SYBINT4;
	} else if (type == SYBFLTN) {
		if (size == 4)
			type = SYBREAL;
		else if (size == 8)
			type = SYBFLT8;
	}
	const char *type_name = tds_prtype(type);
	const unsigned char *data = col->column_data;

	switch (type) {
	case SYBCHAR:
	case SYBVARCHAR: {
		// A negative size marks NULL; size 0 prints as an empty string.
		if (size < 0) {
			tdsdump_log(TDS_DBG_FUNC, "type %s has value NULL\n", type_name);
			break;
		}
		char *text = static_cast<char *>(tds_malloc((size_t) size + 1));
		if (!text) {
			tdsdump_log(TDS_DBG_FUNC, "no memory to log data for type %s\n", type_name);
			break;
		}
		memcpy(text, data, (size_t) size);
		text[size] = '\0';
		tdsdump_log(TDS_DBG_FUNC, "type %s has value \"%s\"\n", type_name, text);
		free(text);
		break;
	}
	case SYBINT1:
		tdsdump_log(TDS_DBG_FUNC, "type %s has value %d\n", type_name, (int) data[0]);
		break;
	case SYBINT2: {
		TDS_SMALLINT v;
		// Copied out because the column bytes need not be aligned for the type.
		memcpy(&v, data, sizeof(v));
		tdsdump_log(TDS_DBG_FUNC, "type %s has value %d\n", type_name, (int) v);
		break;
	}
	case SYBINT4: {
		TDS_INT v;
		memcpy(&v, data, sizeof(v));
		tdsdump_log(TDS_DBG_FUNC, "type %s has value %d\n", type_name, (int) v);
		break;
	}
	case SYBREAL: {
		TDS_REAL v;
		memcpy(&v, data, sizeof(v));
		tdsdump_log(TDS_DBG_FUNC, "type %s has value %f\n", type_name, (double) v);
		break;
	}
	case SYBFLT8: {
		TDS_FLOAT v;
		memcpy(&v, data, sizeof(v));
		tdsdump_log(TDS_DBG_FUNC, "type %s has value %f\n", type_name, v);
		break;
	}
	default:
		tdsdump_log(TDS_DBG_FUNC, "cannot log data for type %s\n", type_name);
		break;
	}
}
