// Arbitrary bytes as the server's NTLM challenge, read by the NTLM record's handler. The
// first byte picks NTLMv2 or not, the client character set and whether the announced token
// length is the real one; the rest is the token, which arrives in reply packets.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

#include "reply_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 40000)
		return 0;
	// the token in reply packets of at most 4096 bytes, then end of file
	const uint8_t *token = data + 1;
	const size_t token_len = size - 1;
	int fds[2];
	if (!feed_reply_packets(token, token_len, 4096, TDS_PKT_REPLY, fds))
		return 0;
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	TDSCONNECTION *conn = tds_alloc_connection(nullptr);
	if (!tds || !conn) {
		tds_free_socket(tds);
		tds_free_connection(conn);
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	attach_feed(tds, fds);
	tds->state = TDS_PENDING;
	tds->tds_version = 0x701;
	tds->emul_little_endian = 1;
	const unsigned flags = data[0];
	tds_iconv_open(tds, (flags & 2) ? "UTF-8" : "ISO-8859-1");
	tds_dstr_copy(&conn->user_name, "Domain\\User");
	tds_dstr_copy(&conn->password, "Password");
	tds_dstr_copy(&conn->client_host_name, "ws1");
	conn->use_ntlmv2 = (flags & 1) ? 1 : 0;
	tds->connection = conn;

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
