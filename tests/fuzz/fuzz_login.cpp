// Arbitrary bytes as a client's first packets, read by the server's login readers. The first
// byte picks how they are framed: as they stand (headers included), or cut into packets of a
// 4.2/5.0 login, a LOGIN7, or a PRELOGIN (up to the offset in the second byte) then a LOGIN7.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tds.h"
#include "tdsiconv.h"
#include "tdssrv.h"

namespace {

void frame(std::vector<uint8_t> &out, uint8_t type, const uint8_t *p, size_t n, size_t max)
{
	do {
		size_t take = n < max ? n : max;
		size_t len = take + 8;
		const uint8_t header[8] = {type, static_cast<uint8_t>(take == n ? 1 : 0), static_cast<uint8_t>(len >> 8),
					   static_cast<uint8_t>(len & 0xff), 0, 0, 1, 0};
		out.insert(out.end(), header, header + 8);
		out.insert(out.end(), p, p + take);
		p += take;
		n -= take;
	} while (n > 0);
}

} // namespace

// The 4.2/5.0 reader prints each login's block-size line on standard output; at thousands of
// logins a second that would bury the fuzzer's own report.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static_cast<void>(freopen("/dev/null", "w", stdout));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 65536)
		return 0;
	const unsigned mode = data[0] & 3;
	const size_t split = data[1];
	data += 2;
	size -= 2;

	std::vector<uint8_t> stream;
	switch (mode) {
	case 0: stream.assign(data, data + size); break;
	case 1: frame(stream, TDS_PKT_LOGIN, data, size, 512); break;
	case 2: frame(stream, TDS_PKT_LOGIN7, data, size, 4088); break;
	default: {
		size_t first = split < size ? split : size;
		frame(stream, TDS_PKT_PRELOGIN, data, first, 4088);
		frame(stream, TDS_PKT_LOGIN7, data + first, size - first, 4088);
		break;
	}
	}

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0;
	int big = 1 << 20;
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	size_t at = 0;
	while (at < stream.size()) {
		ssize_t n = write(fds[1], stream.data() + at, stream.size() - at);
		if (n <= 0)
			break;
		at += static_cast<size_t>(n);
	}
	// end of input for the reader; the PRELOGIN answer still has somewhere to go
	shutdown(fds[1], SHUT_WR);

	TDSSOCKET *tds = tds_alloc_socket(nullptr, 4096);
	if (tds) {
		tds->s = fds[0];
		tds->query_timeout = 1;
		tds_iconv_open(tds, "UTF-8");
		if (TDSLOGIN *login = tds_alloc_read_login(tds))
			tds_free_login(login);
		tds_free_socket(tds);
	} else {
		close(fds[0]);
	}
	close(fds[1]);
	return 0;
}
