// Arbitrary bytes as the server's NTLM challenge, read by the NTLM record's handler. The
// first byte picks NTLMv2 or not, the client character set and whether the announced token
// length is the real one; the rest is the token, which arrives in reply packets.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 40000)
		return 0;
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0;
	int big = 1 << 20;
	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	TDSCONNECTION *conn = tds_alloc_connection(nullptr);
	if (!tds || !conn) {
		tds_free_socket(tds);
		tds_free_connection(conn);
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->state = TDS_PENDING;
	tds->query_timeout = 1;
	tds->tds_version = 0x701;
	tds->emul_little_endian = 1;
	const unsigned flags = data[0];
	tds_iconv_open(tds, (flags & 2) ? "UTF-8" : "ISO-8859-1");
	tds_dstr_copy(&conn->user_name, "Domain\\User");
	tds_dstr_copy(&conn->password, "Password");
	tds_dstr_copy(&conn->client_host_name, "ws1");
	conn->use_ntlmv2 = (flags & 1) ? 1 : 0;
	tds->connection = conn;

	// the token in packets of at most 4096 bytes, then end of file
	const uint8_t *token = data + 1;
	const size_t token_len = size - 1;
	size_t at = 0;
	do {
		const size_t n = token_len - at > 4096 ? 4096 : token_len - at;
		unsigned char header[8] = {TDS_PKT_REPLY, (unsigned char) (at + n == token_len), (unsigned char) ((n + 8) >> 8),
					   (unsigned char) (n + 8), 0, 0, 0, 0};
		if (write(fds[1], header, 8) != 8 || (n && write(fds[1], token + at, n) != (ssize_t) n))
			break;
		at += n;
	} while (at < token_len);
	shutdown(fds[1], SHUT_WR);

	TDSAUTHENTICATION *auth = tds_ntlm_get_auth(tds);
	if (auth) {
		// a length that lies (bit 2) claims a few bytes more than arrive
		const size_t len = (flags & 4) ? token_len + (flags >> 4) : token_len;
		auth->handle_next(tds, auth, len);
		auth->free(tds, auth);
	}

	tds->connection = nullptr;
	tds_free_connection(conn);
	tds_free_socket(tds);
	close(fds[1]);
	return 0;
}
