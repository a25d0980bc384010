// Packet writers: everything sent goes into the output buffer through these, and a full
// buffer leaves as a non-final packet.

#include "tds.h"
#include "tdsiconv.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

// Room left in the output buffer, after sending it as a non-final packet when it is full.
unsigned room_for_more(TDSSOCKET *tds)
{
	const unsigned size = static_cast<unsigned>(tds->env.block_size);
	if (tds->out_pos >= size)
		tds_write_packet(tds, 0);
	return tds->out_pos < size ? size - tds->out_pos : 0;
}

// Integers: least significant byte first under little-endian emulation, else most significant.
template <typename T>
int put_integer(TDSSOCKET *tds, T value)
{
	unsigned char bytes[sizeof(T)];
	auto u = static_cast<std::make_unsigned_t<T>>(value);
	for (size_t i = 0; i < sizeof(T); ++i) {
		const size_t at = tds->emul_little_endian ? i : sizeof(T) - 1 - i;
		bytes[at] = static_cast<unsigned char>(u & 0xff);
		u = static_cast<std::make_unsigned_t<T>>(u >> 8);
	}
	return tds_put_n(tds, bytes, sizeof(bytes));
}

// Length of a string up to its terminator, which is one character of the client's width.
int measure(const char *s, unsigned width)
{
	if (width != 2 && width != 4)
		return static_cast<int>(strlen(s));
	int len = 0;
	for (;; len += static_cast<int>(width)) {
		bool all_zero = true;
		for (unsigned k = 0; k < width; ++k)
			all_zero = all_zero && s[len + k] == 0;
		if (all_zero)
			return len;
	}
}

} // namespace

int tds_init_write_buf(TDSSOCKET *tds)
{
	memset(tds->out_buf, 0, static_cast<size_t>(tds->env.block_size));
	tds->out_pos = TDS_HEADER_SIZE;
	tds->out_error = 0;
	tds->out_partial = 0;
	return 0;
}

int tds_put_byte(TDSSOCKET *tds, unsigned char c)
{
	// rows are written a few bytes at a time: the common case stays out of the packet logic
	if (tds->out_pos < static_cast<unsigned>(tds->env.block_size)) {
		tds->out_buf[tds->out_pos++] = c;
		return 0;
	}
	if (room_for_more(tds) > 0)
		tds->out_buf[tds->out_pos++] = c;
	return 0;
}

int tds_put_n(TDSSOCKET *tds, const void *buf, size_t n)
{
	auto *src = static_cast<const unsigned char *>(buf);
	const unsigned size = static_cast<unsigned>(tds->env.block_size);
	if (src && n > 0 && tds->out_pos < size && n <= size - tds->out_pos) {
		memcpy(tds->out_buf + tds->out_pos, src, n);
		tds->out_pos += static_cast<unsigned>(n);
		return 0;
	}
	while (n > 0) {
		unsigned room = room_for_more(tds);
		if (room == 0)
			return 0;	// a buffer no larger than the header can hold nothing
		size_t take = n < room ? n : room;
		if (src) {
			memcpy(tds->out_buf + tds->out_pos, src, take);
			src += take;
		} else {
			memset(tds->out_buf + tds->out_pos, 0, take);
		}
		tds->out_pos += static_cast<unsigned>(take);
		n -= take;
	}
	return 0;
}

int tds_put_smallint(TDSSOCKET *tds, TDS_SMALLINT si)
{
	return put_integer(tds, si);
}

int tds_put_int(TDSSOCKET *tds, TDS_INT i)
{
	return put_integer(tds, i);
}

int tds_put_int8(TDSSOCKET *tds, TDS_INT8 i)
{
	return put_integer(tds, i);
}

int tds_put_buf(TDSSOCKET *tds, const unsigned char *buf, int dsize, int ssize)
{
	if (dsize < 0)
		dsize = 0;
	int cpsize = ssize > dsize ? dsize : ssize;
	if (cpsize < 0 || !buf)
		cpsize = 0;
	tds_put_n(tds, buf, static_cast<size_t>(cpsize));
	tds_put_n(tds, nullptr, static_cast<size_t>(dsize - cpsize));
	return tds_put_byte(tds, static_cast<unsigned char>(cpsize));
}

int tds_put_string(TDSSOCKET *tds, const char *s, int len)
{
	TDSICONV *conv = tds->char_convs ? tds->char_convs[TDS_CHARCONV_CLIENT_UCS2] : nullptr;
	if (!s)
		len = 0;
	if (len < 0)
		len = measure(s, conv ? conv->from.charset.min_bytes_per_char : 1);

	if (tds->tds_version < 0x700 || !conv) {
		tds_put_n(tds, s, static_cast<size_t>(len));
		return len;
	}

	// A full chunk buffer is expected here, not an error worth reporting.
	conv->suppress = TDS_ERRNO_MESSAGE_FLAGS {};
	conv->suppress.e2big = 1;

	const char *in = s;
	size_t in_left = static_cast<size_t>(len);
	int written = 0;
	bool failed = false;
	while (in_left > 0) {
		TDSDUMP_LOG(TDS_DBG_NETWORK, "tds_put_string converting %d bytes of \"%.*s\"\n", (int) in_left,
			    (int) in_left, in);
		char chunk[256];
		char *out = chunk;
		size_t out_left = sizeof(chunk);
		errno = 0;
		size_t rc = tds_iconv(tds, conv, to_server, &in, &in_left, &out, &out_left);
		const size_t produced = static_cast<size_t>(out - chunk);
		int err = errno;
		bool stop = false;
		if (rc == static_cast<size_t>(-1)) {
			if (err == EINVAL) {
				TDSDUMP_LOG(TDS_DBG_NETWORK,
					    "tds_put_string: tds_iconv() encountered partial sequence. %d bytes remain.\n",
					    (int) in_left);
				stop = true;
			} else if (err != E2BIG) {
				TDSDUMP_LOG(TDS_DBG_NETWORK,
					    "Error: tds_put_string: Gave up converting %d bytes due to error %d.\n",
					    (int) in_left, err);
				TDSDUMP_BUF(TDS_DBG_NETWORK, "Troublesome bytes", in, in_left);
				// a character that cannot be converted: sending the rest would run a cut statement
				failed = true;
				stop = true;
			} else if (produced == 0) {
				TDSDUMP_LOG(TDS_DBG_NETWORK, "Error: tds_put_string: No conversion possible, giving up.\n");
				failed = true;
				stop = true;
			}
		}
		tds_put_n(tds, chunk, produced);
		written += static_cast<int>(produced);
		if (stop)
			break;
	}

	if (failed) {
		tds->out_error = 1;
		TDSDUMP_LOG(TDS_DBG_NETWORK, "Error: tds_put_string: request will not be sent\n");
		return -1;
	}
	TDSDUMP_LOG(TDS_DBG_NETWORK, "tds_put_string wrote %d bytes\n", written);
	return written;
}

int tds_flush_packet(TDSSOCKET *tds)
{
	if (!tds || tds->s < 0)
		return TDS_FAIL;
	return tds_write_packet(tds, 1);
}
