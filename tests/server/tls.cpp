/*
 * TLS inside the PRELOGIN exchange, server end: the encryption answer the test asked for
 * (-E), the handshake carried in type-18 packets, then TLS records straight on the socket
 * for the login record only (answer 0) or the whole session (1 and 3).
 */

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "tdssrv.h"
#include "testserver.h"

namespace {

SSL_CTX *g_ctx = nullptr;
BIO_METHOD *g_method = nullptr;

// The handshake runs while the TLS object is not yet the socket's.
int bio_write(BIO *b, const char *data, int len)
{
	auto *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	if (tds->s < 0 || len < 0)
		return -1;
	if (tds->tls_session)
		return tds_goodwrite(tds, reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(len), 1);
	tds_put_n(tds, data, static_cast<size_t>(len));
	return len;
}

int bio_read(BIO *b, char *data, int len)
{
	auto *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	if (len <= 0)
		return -1;
	if (tds->tls_session)
		return tds_goodread(tds, reinterpret_cast<unsigned char *>(data), len, 1);
	if (tds->out_pos > TDS_HEADER_SIZE && tds_flush_packet(tds) != TDS_SUCCEED)
		return -1;
	while (tds->in_pos >= tds->in_len)
		if (tds_read_packet(tds) < 0)
			return -1;
	unsigned n = tds->in_len - tds->in_pos;
	if (n > static_cast<unsigned>(len))
		n = static_cast<unsigned>(len);
	memcpy(data, tds->in_buf + tds->in_pos, n);
	tds->in_pos += n;
	return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long, void *)
{
	if (cmd != BIO_CTRL_FLUSH)
		return 0;
	auto *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	if (!tds->tls_session && tds->out_pos > TDS_HEADER_SIZE)
		tds_flush_packet(tds);
	return 1;
}

int bio_destroy(BIO *)
{
	return 1;
}

void put_be16(TDSSOCKET *tds, unsigned v)
{
	tds_put_byte(tds, static_cast<unsigned char>(v >> 8));
	tds_put_byte(tds, static_cast<unsigned char>(v));
}

// Version and encryption options only; "missing" leaves the encryption option out and
// "malformed" points it past the end of the answer.
void send_answer(TDSSOCKET *tds, int encrypt)
{
	static const unsigned char version[6] = {0x08, 0x00, 0x01, 0x55, 0x00, 0x00};
	const bool with_encryption = encrypt != SRV_ENCRYPT_MISSING;
	const unsigned table = with_encryption ? 11 : 6;
	tds_put_byte(tds, 0x00);
	put_be16(tds, table);
	put_be16(tds, 6);
	if (with_encryption) {
		tds_put_byte(tds, 0x01);
		put_be16(tds, encrypt == SRV_ENCRYPT_MALFORMED ? 0x100 : table + 6);
		put_be16(tds, 1);
	}
	tds_put_byte(tds, 0xFF);
	tds_put_n(tds, version, sizeof(version));
	if (with_encryption)
		tds_put_byte(tds, static_cast<unsigned char>(encrypt == SRV_ENCRYPT_MALFORMED ? 0 : encrypt));
}

void trace_errors(const char *what)
{
	unsigned long e;
	while ((e = ERR_get_error()) != 0) {
		char buf[256];
		ERR_error_string_n(e, buf, sizeof(buf));
		fprintf(stderr, "testserver: %s: %s\n", what, buf);
	}
}

} // namespace

bool srv_tls_setup(const srv_options *opts)
{
	if (opts->encrypt < 0 || opts->encrypt == SRV_ENCRYPT_MISSING || opts->encrypt == SRV_ENCRYPT_MALFORMED ||
	    opts->encrypt == 2)
		return true;
	if (opts->cert.empty() || opts->key.empty()) {
		fprintf(stderr, "testserver: -E %d needs -C and -K\n", opts->encrypt);
		return false;
	}
	g_ctx = SSL_CTX_new(TLS_server_method());
	if (!g_ctx || SSL_CTX_use_certificate_chain_file(g_ctx, opts->cert.c_str()) != 1 ||
	    SSL_CTX_use_PrivateKey_file(g_ctx, opts->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
	    SSL_CTX_check_private_key(g_ctx) != 1) {
		trace_errors("certificate");
		return false;
	}
	// TLS 1.3 sends messages after the handshake, which the pre-login framing cannot carry.
	SSL_CTX_set_max_proto_version(g_ctx, TLS1_2_VERSION);
	g_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tds-server");
	return g_method && BIO_meth_set_write(g_method, bio_write) && BIO_meth_set_read(g_method, bio_read) &&
	       BIO_meth_set_ctrl(g_method, bio_ctrl) && BIO_meth_set_destroy(g_method, bio_destroy);
}

bool srv_prelogin(srv_session *s)
{
	TDSSOCKET *tds = s->tds;
	const int encrypt = s->opts->encrypt;
	tds->in_pos = tds->in_len;	/* the client's options are not looked at */
	if (encrypt < 0) {
		tds8_send_prelogin(tds);
		return tds_flush_packet(tds) == TDS_SUCCEED;
	}
	send_answer(tds, encrypt);
	if (tds_flush_packet(tds) != TDS_SUCCEED)
		return false;
	if (encrypt != 0 && encrypt != 1 && encrypt != 3)
		return true;

	SSL *ssl = SSL_new(g_ctx);
	BIO *bio = ssl ? BIO_new(g_method) : nullptr;
	if (!bio) {
		SSL_free(ssl);
		return false;
	}
	BIO_set_data(bio, tds);
	BIO_set_init(bio, 1);
	SSL_set_bio(ssl, bio, bio);
	SSL_set_accept_state(ssl);
	tds->out_flag = TDS_PKT_PRELOGIN;
	const int rc = SSL_accept(ssl);
	tds->out_flag = TDS_PKT_REPLY;
	if (rc != 1) {
		if (s->opts->verbose)
			trace_errors("handshake");
		ERR_clear_error();
		SSL_free(ssl);
		return false;
	}
	if (s->opts->verbose)
		fprintf(stderr, "client %d: TLS %s\n", s->client_no, SSL_get_version(ssl));
	tds->tls_session = ssl;
	s->tls_login_only = encrypt == 0;
	return true;
}

void srv_after_login_record(srv_session *s)
{
	if (!s->tls_login_only)
		return;
	// The client leaves TLS once its login record is out; the reply goes in clear.
	SSL_free(static_cast<SSL *>(s->tds->tls_session));
	s->tds->tls_session = nullptr;
	s->tls_login_only = false;
}
