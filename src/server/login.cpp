/*
 * Readers of the login records a client sends, and a listener for one client.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tds.h"
#include "tdsiconv.h"
#include "tdssrv.h"

namespace {

/* a fixed-width text field of the 4.x/5.0 record: the bytes, then their used length */
void tds_read_string(TDSSOCKET *tds, DSTR *s, int size)
{
	std::string field(static_cast<size_t>(size), '\0');
	tds_get_n(tds, field.data(), size);
	unsigned len = tds_get_byte(tds);
	if (len > static_cast<unsigned>(size))
		len = static_cast<unsigned>(size);
	tds_dstr_copyn(s, field.data(), len);
	explicit_bzero(field.data(), field.size());	/* one of these fields is the password */
}

void skip(TDSSOCKET *tds, int n) { tds_get_n(tds, nullptr, n); }

unsigned get_le16(const unsigned char *p) { return p[0] | (p[1] << 8u); }
TDS_UINT get_le32(const unsigned char *p)
{
	return p[0] | (p[1] << 8u) | (p[2] << 16u) | (static_cast<TDS_UINT>(p[3]) << 24u);
}

/*
 * UCS-2LE bytes of a LOGIN7 field into the client character set. The output may need more
 * bytes than the field has characters (UTF-8), so room is sized for the widest character.
 */
bool ucs2_to_client(TDSSOCKET *tds, const unsigned char *src, size_t nbytes, DSTR *out)
{
	if (nbytes == 0) {
		tds_dstr_free(out);
		return true;
	}
	TDSICONV *conv = tds->char_convs ? tds->char_convs[TDS_CHARCONV_CLIENT_UCS2] : nullptr;
	std::vector<char> buf(nbytes * 2 + 4);
	size_t produced = 0;
	if (conv) {
		const char *in = reinterpret_cast<const char *>(src);
		size_t in_left = nbytes;
		char *op = buf.data();
		size_t out_left = buf.size();
		conv->suppress = TDS_ERRNO_MESSAGE_FLAGS {};
		size_t rc = tds_iconv(tds, conv, to_client, &in, &in_left, &op, &out_left);
		if (rc == static_cast<size_t>(-1) && in_left != 0)
			return false;
		produced = buf.size() - out_left;
	} else {
		// without a converter only the low byte of each character can be kept
		for (size_t i = 0; i + 1 < nbytes; i += 2)
			buf[produced++] = static_cast<char>(src[i + 1] ? '?' : src[i]);
	}
	bool ok = tds_dstr_copyn(out, buf.data(), produced) != nullptr || produced == 0;
	explicit_bzero(buf.data(), buf.size());
	return ok;
}

/*
 * Whether the packet in the input buffer is the last of its message: the end-of-message bit
 * of its header. Other status bits (such as a connection reset) say nothing about the end.
 */
bool ends_message(const TDSSOCKET *tds)
{
	if (!tds->in_buf || tds->in_len < TDS_HEADER_SIZE)
		return true;	// no packet to go by: nothing more is read
	return (tds->in_buf[1] & TDS_STATUS_EOM) != 0;
}

/* the largest LOGIN7 record read; real ones are a few hundred bytes */
constexpr TDS_UINT max_login7_size = 128 * 1024;

} // namespace

unsigned char *tds7_decrypt_pass(const unsigned char *crypt_pass, int len, unsigned char *clear_pass)
{
	for (int i = 0; i < len; ++i) {
		unsigned char c = crypt_pass[i] ^ 0xA5;
		clear_pass[i] = static_cast<unsigned char>((c << 4) | (c >> 4));
	}
	return clear_pass;
}

void tds_read_login(TDSSOCKET *tds, TDSLOGIN *login)
{
	DSTR blocksize;
	tds_dstr_init(&blocksize);

	tds_read_string(tds, &login->client_host_name, 30);
	tds_read_string(tds, &login->user_name, 30);
	tds_read_string(tds, &login->password, 30);
	skip(tds, 31);		/* host process */
	skip(tds, 16);		/* byte orders, bulk-copy byte, fixed bytes */
	tds_read_string(tds, &login->app_name, 30);
	tds_read_string(tds, &login->server_name, 30);
	skip(tds, 256);		/* second password field */
	unsigned major = tds_get_byte(tds);
	unsigned minor = tds_get_byte(tds);
	login->tds_version = static_cast<TDS_USMALLINT>(major * 256 + minor);
	skip(tds, 2);
	tds_read_string(tds, &login->library, 10);
	skip(tds, 4);		/* program version */
	skip(tds, 3);		/* byte orders */
	tds_read_string(tds, &login->language, 30);
	login->suppress_language = tds_get_byte(tds) ? 1 : 0;
	skip(tds, 13);		/* fixed bytes and encryption byte */
	tds_read_string(tds, &login->server_charset, 30);
	skip(tds, 1);
	tds_read_string(tds, &blocksize, 6);
	printf("block size %s\n", tds_dstr_cstr(&blocksize));
	login->block_size = atoi(tds_dstr_cstr(&blocksize));
	tds_dstr_free(&blocksize);

	/*
	 * The rest of the message, such as a TDS 5.0 capability token, is not needed; a client
	 * with small packets may have put it in packets of its own, which must not be taken
	 * for the next request.
	 */
	tds->in_pos = tds->in_len;
	while (!ends_message(tds) && tds_read_packet(tds) > 0)
		tds->in_pos = tds->in_len;
}

int tds7_read_login(TDSSOCKET *tds, TDSLOGIN *login)
{
	unsigned char head[4];
	if (!tds_get_n(tds, head, 4))
		return 1;
	TDS_UINT total = get_le32(head);
	if (total < 86 || total > max_login7_size) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds7_read_login: implausible record length %u\n", total);
		return 1;
	}
	// The whole record is read first so the strings can be found by their offsets, which
	// is what keeps records with a longer fixed part (TDS 7.2 and later) readable.
	std::vector<unsigned char> rec(total);
	memcpy(rec.data(), head, 4);
	if (!tds_get_n(tds, rec.data() + 4, static_cast<int>(total - 4)))
		return 1;
	struct wipe_guard {
		std::vector<unsigned char> &v;
		~wipe_guard() { explicit_bzero(v.data(), v.size()); }
	} guard {rec};

	unsigned char vbyte = rec[7];
	login->tds_version = static_cast<TDS_USMALLINT>(((vbyte >> 4) << 8) | (vbyte & 0x0f));

	// each field: the record's offset and length (in characters), bounded by the record
	auto field = [&](size_t pos, const unsigned char **p, size_t *nbytes) {
		size_t off = get_le16(&rec[pos]);
		size_t nchars = get_le16(&rec[pos + 2]);
		if (off > total || nchars * 2 > total - off) {
			*p = nullptr;
			*nbytes = 0;
			return false;
		}
		*p = rec.data() + off;
		*nbytes = nchars * 2;
		return true;
	};
	auto read_text = [&](size_t pos, DSTR *out) {
		const unsigned char *p;
		size_t n;
		if (!field(pos, &p, &n))
			return false;
		return ucs2_to_client(tds, p, n, out);
	};

	bool ok = read_text(36, &login->client_host_name) && read_text(40, &login->user_name);
	if (ok) {
		const unsigned char *p;
		size_t n;
		ok = field(44, &p, &n);
		if (ok) {
			std::vector<unsigned char> clear(n);
			tds7_decrypt_pass(p, static_cast<int>(n), clear.data());
			ok = ucs2_to_client(tds, clear.data(), n, &login->password);
			if (!clear.empty())
				explicit_bzero(clear.data(), clear.size());
			if (!ok)
				fprintf(stderr, "error: %s:%d: tds7_read_login: tds_iconv() failed\n", __FILE__, __LINE__);
		}
	}
	if (!ok)
		return 1;
	DSTR database;
	tds_dstr_init(&database);
	ok = read_text(48, &login->app_name) && read_text(52, &login->server_name) &&
	     read_text(60, &login->library) && read_text(64, &login->language) && read_text(68, &database);
	tds_dstr_free(&database);
	if (!ok)
		return 1;

	tds_dstr_free(&login->server_charset);
	login->block_size = 0;
	login->encryption_level = 0;
	return 0;
}

TDSLOGIN *tds_alloc_read_login(TDSSOCKET *tds)
{
	tds->out_flag = TDS_PKT_REPLY;
	if (tds_read_packet(tds) < 1)
		return nullptr;

	std::unique_ptr<TDSLOGIN, void (*)(TDSLOGIN *)> login(tds_alloc_login(), tds_free_login);
	if (!login)
		return nullptr;

	switch (tds->in_flag) {
	case TDS_PKT_LOGIN:
		tds->tds_version = 0x402;
		tds_read_login(tds, login.get());
		if (login->block_size == 0)
			login->block_size = 512;
		return login.release();
	case TDS_PKT_LOGIN7:
		tds->tds_version = 0x700;
		if (tds7_read_login(tds, login.get()))
			return nullptr;
		return login.release();
	case TDS_PKT_PRELOGIN:
		tds->tds_version = 0x701;
		tds8_send_prelogin(tds);
		tds_flush_packet(tds);
		if (tds_read_packet(tds) < 1 || tds->in_flag != TDS_PKT_LOGIN7)
			return nullptr;
		if (tds7_read_login(tds, login.get()))
			return nullptr;
		return login.release();
	default:
		return nullptr;
	}
}

TDSSOCKET *tds_listen(TDSCONTEXT *ctx, int ip_port)
{
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	if (listener < 0) {
		perror("socket");
		return nullptr;
	}
	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	sin.sin_port = htons(static_cast<uint16_t>(ip_port));
	if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
		close(listener);
		perror("bind");
		return nullptr;
	}
	int fd = -1;
	if (listen(listener, 5) < 0 || (fd = accept(listener, nullptr, nullptr)) < 0) {
		close(listener);
		perror("accept");
		return nullptr;
	}
	close(listener);

	TDSSOCKET *tds = tds_alloc_socket(ctx, 8192);
	if (!tds) {
		close(fd);
		return nullptr;
	}
	tds->s = fd;
	tds->out_flag = TDS_PKT_LOGIN;
	tds_iconv_open(tds, "ISO8859-1");
	return tds;
}
