// Packet readers: the reply as one byte stream, fetching the next packet whenever the
// current one is used up, so any value may span packets.

#include "tds.h"
#include "tdsiconv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// What tds_get_n answers for a successful skip: not NULL, and never written through.
unsigned char skipped_marker;

// Makes at least one unread byte available; false when no packet can be read.
bool ensure_byte(TDSSOCKET *tds)
{
	while (tds->in_pos >= tds->in_len) {
		if (tds_read_packet(tds) < 0)
			return false;
	}
	return true;
}

template <typename T>
T get_integer(TDSSOCKET *tds)
{
	unsigned char bytes[sizeof(T)] = {};
	tds_get_n(tds, bytes, sizeof(T));
	std::make_unsigned_t<T> u = 0;
	for (size_t i = 0; i < sizeof(T); ++i) {
		const size_t at = tds->emul_little_endian ? sizeof(T) - 1 - i : i;
		u = static_cast<std::make_unsigned_t<T>>((u << 8) | bytes[at]);
	}
	return static_cast<T>(u);
}

// While a token's length bounds the reads, a read that would run past its end takes nothing:
// the stream can no longer be followed, so what is buffered is dropped and the connection
// closed, which every reader already takes as the end of the input. The token reader
// reports it, naming the token.
bool within_token(TDSSOCKET *tds, size_t n)
{
	if (!tds->in_bounded)
		return true;
	if (tds->in_token_left >= 0 && n <= static_cast<TDS_UINT8>(tds->in_token_left)) {
		tds->in_token_left -= static_cast<TDS_INT8>(n);
		return true;
	}
	if (!tds->in_overrun)
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: read of %u bytes past the token's end (%ld left)\n", (unsigned) n,
			    (long) tds->in_token_left);
	tds->in_overrun = 1;
	tds->in_token_left = 0;
	tds->in_pos = tds->in_len;
	tds_close_socket(tds);
	return false;
}

// Skips what is left of a value so the next read starts at a token boundary.
bool skip_rest(TDSSOCKET *tds, size_t n)
{
	while (n > 0) {
		int step = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
		if (!tds_get_n(tds, nullptr, step))
			return false;
		n -= static_cast<size_t>(step);
	}
	return true;
}

} // namespace

unsigned char tds_get_byte(TDSSOCKET *tds)
{
	if (!within_token(tds, 1) || !ensure_byte(tds))
		return 0;
	return tds->in_buf[tds->in_pos++];
}

void tds_unget_byte(TDSSOCKET *tds)
{
	if (tds->in_pos > 0) {
		tds->in_pos--;
		if (tds->in_bounded)
			++tds->in_token_left;
	}
}

unsigned char tds_peek(TDSSOCKET *tds)
{
	// Not get-then-unget: after a failed read the position must not step back onto old data.
	if ((tds->in_bounded && tds->in_token_left < 1 && !within_token(tds, 1)) || !ensure_byte(tds))
		return 0;
	return tds->in_buf[tds->in_pos];
}

TDS_SMALLINT tds_get_smallint(TDSSOCKET *tds)
{
	return get_integer<TDS_SMALLINT>(tds);
}

TDS_INT tds_get_int(TDSSOCKET *tds)
{
	return get_integer<TDS_INT>(tds);
}

TDS_INT8 tds_get_int8(TDSSOCKET *tds)
{
	return get_integer<TDS_INT8>(tds);
}

void *tds_get_n(TDSSOCKET *tds, void *dest, int need)
{
	if (need < 0 || !within_token(tds, static_cast<size_t>(need)))
		return nullptr;
	auto *d = static_cast<unsigned char *>(dest);
	size_t left = static_cast<size_t>(need);
	for (;;) {
		size_t have = tds->in_len > tds->in_pos ? tds->in_len - tds->in_pos : 0;
		if (left <= have)
			break;
		if (have) {
			if (d) {
				memcpy(d, tds->in_buf + tds->in_pos, have);
				d += have;
			}
			left -= have;
			tds->in_pos += static_cast<unsigned>(have);
		}
		if (tds_read_packet(tds) < 0)
			return nullptr;
	}
	if (left) {
		if (d)
			memcpy(d, tds->in_buf + tds->in_pos, left);
		tds->in_pos += static_cast<unsigned>(left);
	}
	return dest ? dest : &skipped_marker;
}

int read_and_convert(TDSSOCKET *tds, TDSICONV *char_conv, size_t *wire_size, char **outbuf, size_t *outbytesleft)
{
	return read_and_convert_growing(tds, char_conv, wire_size, outbuf, outbytesleft, nullptr, nullptr);
}

int read_and_convert_growing(TDSSOCKET *tds, TDSICONV *char_conv, size_t *wire_size, char **outbuf,
			     size_t *outbytesleft, TDS_GROW_OUTPUT grow, void *grow_arg)
{
	size_t max_output = *outbytesleft;
	char_conv->suppress = TDS_ERRNO_MESSAGE_FLAGS {};
	// each value starts from the initial state: nothing of a value cut short carries over
	tds_iconv_restart(char_conv);

	// Asks the caller for more room; the room added counts as output the value may take.
	auto more_room = [&]() {
		const size_t before = *outbytesleft;
		if (!grow || !grow(grow_arg, outbuf, outbytesleft) || *outbytesleft <= before)
			return false;
		max_output += *outbytesleft - before;
		return true;
	};

	char staging[256];
	size_t staged = 0;
	bool out_of_room = false;
	bool retry = false;	// staged bytes wait for the room just added
	while ((*wire_size > 0 || retry) && (*outbytesleft > 0 || more_room())) {
		retry = false;
		size_t take = sizeof(staging) - staged;
		if (take > *wire_size)
			take = *wire_size;
		if (!tds_get_n(tds, staging + staged, static_cast<int>(take))) {
			staged = 0;	// connection gone: what did not arrive counts as not delivered
			break;
		}
		*wire_size -= take;
		staged += take;

		// a character cut at the end of this chunk is completed by the next one
		char_conv->suppress.einval = *wire_size > 0;

		const char *in = staging;
		errno = 0;
		size_t rc = tds_iconv(tds, char_conv, to_client, &in, &staged, outbuf, outbytesleft);
		if (rc == static_cast<size_t>(-1)) {
			int err = errno;
			TDSDUMP_LOG(TDS_DBG_NETWORK, "Error: read_and_convert: tds_iconv returned errno %d\n", err);
			if (err != EILSEQ) {
				TDSDUMP_LOG(TDS_DBG_NETWORK,
					    "Error: read_and_convert: Gave up converting %u bytes due to error %d.\n",
					    (unsigned) staged, err);
				TDSDUMP_BUF(TDS_DBG_NETWORK, "Troublesome bytes:", in, staged);
			}
			if (err == E2BIG) {
				// the next character does not fit what room is left
				if (more_room()) {
					if (staged)
						memmove(staging, in, staged);
					retry = staged > 0;
					continue;
				}
				out_of_room = true;
				break;
			}
			if (in == staging) {
				TDSDUMP_LOG(TDS_DBG_NETWORK, "No conversion possible: draining remaining %u bytes.\n",
					    (unsigned) *wire_size);
				skip_rest(tds, *wire_size);
				*wire_size = 0;
				staged = 0;
				break;
			}
		}
		if (staged)
			memmove(staging, in, staged);
	}

	// The output ran out before the value did: skip the rest on the wire and leave the
	// count of what did not arrive, so the caller reports the truncation.
	if (out_of_room || (*outbytesleft == 0 && (*wire_size > 0 || staged > 0))) {
		skip_rest(tds, *wire_size);
		*wire_size += staged;
	}
	return static_cast<int>(max_output - *outbytesleft);
}

int tds_get_string(TDSSOCKET *tds, int string_len, char *dest, size_t dest_size)
{
	if (string_len <= 0)
		return string_len == 0 ? 0 : -1;

	if (tds->tds_version < 0x700) {
		if (!dest)
			return tds_get_n(tds, nullptr, string_len) ? string_len : -1;
		if (static_cast<size_t>(string_len) > dest_size) {
			TDSDUMP_LOG(TDS_DBG_NETWORK, "error: tds_get_string: %d bytes do not fit in %u\n", string_len,
				    (unsigned) dest_size);
			if (tds_get_n(tds, dest, static_cast<int>(dest_size)))
				skip_rest(tds, static_cast<size_t>(string_len) - dest_size);
			return -1;
		}
		return tds_get_n(tds, dest, string_len) ? string_len : -1;
	}

	size_t wire = static_cast<size_t>(string_len) * 2;
	TDSICONV *conv = tds->char_convs ? tds->char_convs[TDS_CHARCONV_CLIENT_UCS2] : nullptr;
	if (!dest) {
		return skip_rest(tds, wire) ? string_len : -1;
	}
	if (!conv) {
		// without a converter the UCS-2 bytes are delivered as they stand
		if (wire > dest_size) {
			if (tds_get_n(tds, dest, static_cast<int>(dest_size)))
				skip_rest(tds, wire - dest_size);
			return -1;
		}
		return tds_get_n(tds, dest, static_cast<int>(wire)) ? static_cast<int>(wire) : -1;
	}

	char *out = dest;
	size_t room = dest_size;
	int n = read_and_convert(tds, conv, &wire, &out, &room);
	if (wire > 0) {
		TDSDUMP_LOG(TDS_DBG_NETWORK, "error: tds_get_string: discarded %u on wire while reading %d into client. \n",
			    (unsigned) wire, n);
		return -1;
	}
	return n;
}

int tds_get_char_data(TDSSOCKET *tds, char *row_buffer, size_t wire_size, TDSCOLUMN *curcol)
{
	TDSBLOB *blob = nullptr;
	char *dest = row_buffer;
	if (curcol->column_varint_size > 2) {
		blob = reinterpret_cast<TDSBLOB *>(row_buffer);
		dest = blob->textvalue;
	}

	if (wire_size == 0) {
		curcol->column_cur_size = 0;
		if (blob) {
			free(blob->textvalue);
			blob->textvalue = nullptr;
		}
		return TDS_SUCCEED;
	}

	// a text value's buffer was sized by the caller into column_cur_size
	TDS_INT room_size = blob ? curcol->column_cur_size : curcol->column_size;
	size_t room = dest && room_size > 0 ? static_cast<size_t>(room_size) : 0;

	if (curcol->char_conv) {
		char *out = dest;
		size_t left = wire_size;
		if (room) {
			curcol->column_cur_size = read_and_convert(tds, curcol->char_conv, &left, &out, &room);
		} else {
			curcol->column_cur_size = 0;
			skip_rest(tds, left);
		}
		if (left > 0) {
			TDSDUMP_LOG(TDS_DBG_NETWORK,
				    "error: tds_get_char_data: discarded %u on wire while reading %d into client. \n",
				    (unsigned) left, curcol->column_cur_size);
			return TDS_FAIL;
		}
		return TDS_SUCCEED;
	}

	// No converter: the server's length is checked against the room, never trusted.
	size_t take = wire_size < room ? wire_size : room;
	if (take && !tds_get_n(tds, dest, static_cast<int>(take))) {
		TDSDUMP_LOG(TDS_DBG_NETWORK, "error: tds_get_char_data: failed to read %u from wire. \n",
			    (unsigned) wire_size);
		return TDS_FAIL;
	}
	curcol->column_cur_size = static_cast<TDS_INT>(take);
	if (take < wire_size) {
		skip_rest(tds, wire_size - take);
		TDSDUMP_LOG(TDS_DBG_NETWORK,
			    "error: tds_get_char_data: discarded %u on wire while reading %d into client. \n",
			    (unsigned) (wire_size - take), curcol->column_cur_size);
		return TDS_FAIL;
	}
	return TDS_SUCCEED;
}
