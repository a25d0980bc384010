// libFuzzer target: arbitrary PRELOGIN answers (and whatever follows them, such as a TLS
// handshake) through the client's pre-login exchange, under each encryption level, cut into
// packets of a size the input picks.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"

#include "reply_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 8192)
		return 0;
	const unsigned sel = data[0], chunk = data[1] % 128 + 1;
	data += 2;
	size -= 2;

	// the answer comes as reply packets; the packet type is the input's to choose now and then
	int fds[2];
	if (!feed_reply_packets(data, size, chunk, (sel & 0x40) ? TDS_PKT_PRELOGIN : TDS_PKT_REPLY, fds))
		return 0;

	static TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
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
	tds->tds_version = (sel & 0x10) ? 0x702 : 0x701;
	tds->emul_little_endian = 1;
	tds->query_timeout = 1;
	tds_iconv_open(tds, "UTF-8");
	tds_dstr_copy(&conn->user_name, "sa");
	tds_dstr_copy(&conn->password, "secret");
	tds_dstr_copy(&conn->server_host_name, "localhost");
	if (sel & 0x20)
		tds_dstr_copy(&conn->instance_name, "INST");
	const TDS_ENCRYPTION_LEVEL levels[] = {TDS_ENCRYPTION_OFF, TDS_ENCRYPTION_REQUEST, TDS_ENCRYPTION_REQUIRE};
	conn->encryption_level = static_cast<TDS_TINYINT>(levels[sel % 3]);
	conn->tds_version = tds->tds_version;
	tds->connection = conn;
	tds8_do_login(tds, conn);
	tds->connection = nullptr;
	tds_free_socket(tds);
	tds_free_connection(conn);
	close(fds[1]);
	return 0;
}
