// libFuzzer target: arbitrary server replies through the token dispatcher and the login reply
// reader, in every TDS version and byte order, cut into packets of a size the input picks.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

namespace {

const TDS_USMALLINT versions[] = {0x402, 0x500, 0x700, 0x701, 0x702};
const unsigned masks[] = {0, 0x6914, 0x1508, TDS_RETURN_AFTER_DONE, TDS_STOP_BEFORE_ROW | TDS_RETURN_AFTER_ROW,
			  TDS_RETURN_AFTER_OTHERS | TDS_RETURN_AFTER_MSG | TDS_RETURN_AFTER_PROC};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 16384)
		return 0;
	const unsigned sel = data[0], mask_sel = data[1], chunk = data[2] % 64 + 1;
	data += 3;
	size -= 3;

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0;
	std::vector<uint8_t> stream;
	for (size_t at = 0; at < size || at == 0; at += chunk) {
		size_t n = std::min<size_t>(chunk, size - at);
		size_t len = n + 8;
		uint8_t hdr[8] = {TDS_PKT_REPLY, static_cast<uint8_t>(at + n >= size), static_cast<uint8_t>(len >> 8),
				  static_cast<uint8_t>(len), 0, 0, 0, 0};
		stream.insert(stream.end(), hdr, hdr + 8);
		stream.insert(stream.end(), data + at, data + at + n);
		if (n == 0)
			break;
	}
	for (size_t at = 0; at < stream.size();) {
		ssize_t n = write(fds[1], stream.data() + at, stream.size() - at);
		if (n <= 0)
			break;
		at += static_cast<size_t>(n);
	}
	shutdown(fds[1], SHUT_WR);

	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	if (!tds) {
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->tds_version = versions[sel % 5];
	tds->emul_little_endian = tds->tds_version >= 0x700 || (sel & 0x10);
	tds->query_timeout = 1;
	if (tds->tds_version >= 0x700)
		tds_iconv_open(tds, "UTF-8");

	if (sel & 0x20) {
		tds->state = TDS_IDLE;
		tds_process_login_tokens(tds);
	} else {
		tds->state = TDS_PENDING;
		TDS_INT kind;
		int flags;
		for (int i = 0; i < 1000; ++i)
			if (tds_process_tokens(tds, &kind, &flags, masks[mask_sel % 6]) != TDS_SUCCEED)
				break;
	}
	tds_free_socket(tds);
	close(fds[1]);
	return 0;
}
