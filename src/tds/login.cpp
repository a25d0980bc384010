// Logging in: the login request setters, the TDS 4.x/5.0 and LOGIN7 records, connecting
// and probing the TDS version.

#include "tds.h"
#include "tds_alloc.h"
#include "tdsiconv.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Set by the attempt that failed on encryption: a server that cannot give the protection
// asked for must not see the password under an older version instead. One thread drives a
// login from start to end, so the flag of this thread belongs to the login it runs.
thread_local bool tls_refused = false;
// Set by the attempt whose server agreed to TLS: later attempts of the same probing, all of
// versions without TLS, would give that server the password with less protection.
thread_local bool tls_agreed = false;
// Why this thread's last TLS start failed, for the message of the error that ends the login;
// empty when it did not fail.
thread_local char tls_failure[512] = "";

// Runs a callable when the scope ends, whichever way it ends.
template <class F> struct scope_exit {
	F f;
	~scope_exit() { f(); }
};
template <class F> scope_exit(F) -> scope_exit<F>;

// Suspends the trace while a record with a password is built; puts back what was there.
struct trace_suspended {
	int was = tds_write_dump;
	trace_suspended() { tdsdump_off(); }
	~trace_suspended()
	{
		if (was)
			tdsdump_on();
	}
};
} // namespace

/* ---- login request setters ---- */

void tds_set_version(TDSLOGIN *tds_login, TDS_TINYINT major_ver, TDS_TINYINT minor_ver)
{
	tds_login->tds_version = (TDS_USMALLINT) (major_ver << 8 | minor_ver);
}

void tds_set_packet(TDSLOGIN *tds_login, int packet_size)
{
	tds_login->block_size = packet_size;
}

void tds_set_port(TDSLOGIN *tds_login, int port)
{
	tds_login->port = port;
}

void tds_set_passwd(TDSLOGIN *tds_login, const char *password)
{
	if (!password)
		return;
	tds_dstr_zero(&tds_login->password);
	tds_dstr_copy(&tds_login->password, password);
}

void tds_set_bulk(TDSLOGIN *tds_login, TDS_TINYINT enabled)
{
	// The login record's byte has the opposite sense of the question asked here.
	tds_login->bulk_copy = enabled ? 0 : 1;
}

void tds_set_user(TDSLOGIN *tds_login, const char *username)
{
	tds_dstr_copy(&tds_login->user_name, username);
}

void tds_set_host(TDSLOGIN *tds_login, const char *hostname)
{
	tds_dstr_copy(&tds_login->client_host_name, hostname);
}

void tds_set_app(TDSLOGIN *tds_login, const char *application)
{
	tds_dstr_copy(&tds_login->app_name, application);
}

void tds_set_server(TDSLOGIN *tds_login, const char *server)
{
	if (server)
		tds_dstr_copy(&tds_login->server_name, server);
}

void tds_set_library(TDSLOGIN *tds_login, const char *library)
{
	tds_dstr_copy(&tds_login->library, library);
}

void tds_set_client_charset(TDSLOGIN *tds_login, const char *charset)
{
	tds_dstr_copy(&tds_login->client_charset, charset);
}

void tds_set_language(TDSLOGIN *tds_login, const char *language)
{
	tds_dstr_copy(&tds_login->language, language);
}

void tds_set_database_name(TDSLOGIN *tds_login, const char *dbname)
{
	tds_dstr_copy(&tds_login->database, dbname);
}

void tds_set_capabilities(TDSLOGIN *tds_login, const unsigned char *capabilities, int size)
{
	if (size <= 0)
		return;
	memcpy(tds_login->capabilities, capabilities, size > TDS_MAX_CAPABILITY ? TDS_MAX_CAPABILITY : (size_t) size);
}

/* ---- TDS 4.2/4.6/5.0 login record ---- */

static void tds_put_login_string(TDSSOCKET *tds, const char *buf, int n)
{
	int len = buf ? (int) strlen(buf) : 0;
	tds_put_buf(tds, (const unsigned char *) buf, n, len);
}

/*
 * A login record carries the password: once it is sent, nothing of it may stay in the output
 * buffer (a later short packet would leave its tail there).
 */
static int flush_login_record(TDSSOCKET *tds)
{
	int rc = tds_flush_packet(tds);
	if (tds->out_buf && tds->env.block_size > 0)
		explicit_bzero(tds->out_buf, static_cast<size_t>(tds->env.block_size));
	return rc;
}

int tds_send_login(TDSSOCKET *tds, TDSCONNECTION *connection)
{
	static const unsigned char be1[] = {0x02, 0x00, 0x06, 0x04, 0x08, 0x01};
	static const unsigned char le1[] = {0x03, 0x01, 0x06, 0x0a, 0x09, 0x01};
	static const unsigned char be2[] = {0x00, 0x0c, 0x10};
	static const unsigned char le2[] = {0x00, 0x0d, 0x11};
	static const unsigned char v42[] = {4, 2, 0, 0};
	static const unsigned char v46[] = {4, 6, 0, 0};
	static const unsigned char v50[] = {5, 0, 0, 0};

	if (strchr(tds_dstr_cstr(&connection->user_name), '\\')) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "NT login not support using TDS 4.x or 5.0\n");
		return 0;
	}
	const TDS_USMALLINT ver = tds->tds_version;
	if (ver != 0x402 && ver != 0x406 && ver != 0x500) {
		TDSDUMP_LOG(TDS_DBG_SEVERE, "Unknown protocol version!\n");
		return 0;
	}
	const unsigned char *protocol = ver == 0x402 ? v42 : ver == 0x406 ? v46 : v50;
	const bool le = tds->emul_little_endian;

	trace_suspended quiet;

	tds_put_login_string(tds, tds_dstr_cstr(&connection->client_host_name), 30);
	tds_put_login_string(tds, tds_dstr_cstr(&connection->user_name), 30);
	tds_put_login_string(tds, tds_dstr_cstr(&connection->password), 30);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", (int) getpid());
	tds_put_login_string(tds, pid, 30);
	tds_put_n(tds, le ? le1 : be1, 6);
	tds_put_byte(tds, connection->bulk_copy);
	tds_put_n(tds, nullptr, 2);
	tds_put_int(tds, ver == 0x402 ? 512 : 0);
	tds_put_n(tds, nullptr, 3);
	tds_put_login_string(tds, tds_dstr_cstr(&connection->app_name), 30);
	const char *asa = getenv("ASA_DATABASE");
	tds_put_login_string(tds, asa ? asa : tds_dstr_cstr(&connection->server_name), 30);

	const char *password = tds_dstr_cstr(&connection->password);
	const size_t pwlen = tds_dstr_len(&connection->password);
	if (ver == 0x402) {
		tds_put_login_string(tds, password, 255);
	} else {
		// A password too long for the field is left out rather than cut.
		const size_t n = pwlen > 253 ? 0 : pwlen;
		tds_put_byte(tds, 0);
		tds_put_byte(tds, (unsigned char) n);
		tds_put_n(tds, password, n);
		tds_put_n(tds, nullptr, 253 - n);
		tds_put_byte(tds, (unsigned char) (n + 2));
	}

	tds_put_n(tds, protocol, 4);
	tds_put_login_string(tds, tds_dstr_cstr(&connection->library), 10);
	if (ver == 0x402)
		tds_put_int(tds, 0);
	else
		tds_put_n(tds, protocol, 4);
	tds_put_n(tds, le ? le2 : be2, 3);
	tds_put_login_string(tds, tds_dstr_cstr(&connection->language), 30);
	tds_put_byte(tds, connection->suppress_language);
	tds_put_n(tds, nullptr, 2);
	tds_put_byte(tds, connection->encryption_level != TDS_ENCRYPTION_OFF ? 1 : 0);
	tds_put_n(tds, nullptr, 10);

	const char *charset = nullptr;
	if (!tds_dstr_isempty(&connection->server_charset))
		charset = tds_dstr_cstr(&connection->server_charset);
	else
		charset = tds_sybase_charset_name(tds_dstr_cstr(&connection->client_charset));
	tds_put_login_string(tds, charset ? charset : "", 30);

	tds_put_byte(tds, 1);
	char blockstr[16];
	if (connection->block_size >= 1 && connection->block_size <= 65535)
		snprintf(blockstr, sizeof(blockstr), "%d", connection->block_size);
	else
		strcpy(blockstr, "512");
	tds_put_login_string(tds, blockstr, 6);

	if (ver == 0x402) {
		tds_put_n(tds, nullptr, 8);
	} else {
		tds_put_n(tds, nullptr, 4);
		if (ver == 0x500) {
			tds_put_byte(tds, 0xE2);
			tds_put_smallint(tds, TDS_MAX_CAPABILITY);
			tds_put_n(tds, tds->capabilities, TDS_MAX_CAPABILITY);
		}
	}
	return flush_login_record(tds);
}

/* ---- LOGIN7 record ---- */

unsigned char *tds7_crypt_pass(const unsigned char *clear_pass, size_t len, unsigned char *crypt_pass)
{
	for (size_t i = 0; i < len; i++) {
		unsigned char c = clear_pass[i];
		crypt_pass[i] = (unsigned char) (((c << 4) | (c >> 4)) ^ 0xA5);
	}
	return crypt_pass;
}

// Converts client text to UCS-2LE through slot 0. Fails when any character cannot be
// converted, so that a login never carries a text the user did not write.
static bool to_ucs2(TDSSOCKET *tds, TDSICONV *conv, const char *s, size_t len, std::vector<unsigned char> &out,
		    bool quiet_incomplete = false)
{
	out.assign(len * 2 + 8, 0);
	if (!len) {
		out.clear();
		return true;
	}
	const char *in = s;
	size_t inlen = len;
	char *o = (char *) out.data();
	size_t olen = out.size();
	if (quiet_incomplete)
		conv->suppress.einval = 1;
	size_t rc = tds_iconv(tds, conv, to_server, &in, &inlen, &o, &olen);
	bool ok = rc != (size_t) -1 && inlen == 0;
	// A failed trial must leave no half character behind in the record.
	conv->to.num_got = conv->to.num_left = 0;
	out.resize(out.size() - olen);
	if (!ok && !out.empty())
		explicit_bzero(out.data(), out.size());
	return ok;
}

int tds7_send_login(TDSSOCKET *tds, TDSCONNECTION *connection)
{
	static const unsigned char client_progver[] = {6, 0x83, 0xf2, 0xf8};
	const TDS_USMALLINT ver = tds->tds_version;
	const unsigned fixed = ver >= 0x702 ? 94 : 86;

	tds->out_flag = TDS_PKT_LOGIN7;
	if (tds->authentication) {
		tds->authentication->free(tds, tds->authentication);
		tds->authentication = nullptr;
	}

	const char *user = tds_dstr_cstr(&connection->user_name);
	if (strchr(user, '\\')) {
		tds->authentication = tds_ntlm_get_auth(tds);
		if (!tds->authentication)
			return 0;
	} else if (!*user) {
		tds->authentication = tds_gss_get_auth(tds);
		if (!tds->authentication)
			return 0;
	}
	TDSAUTHENTICATION *auth = tds->authentication;

	if (!tds->char_convs || !tds->char_convs[TDS_CHARCONV_CLIENT_UCS2])
		return 0;
	TDSICONV *conv = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2];

	// Everything is converted before the first byte of the record is written, so a text
	// that cannot be converted leaves nothing behind in the output buffer.
	enum { HOST, USER, PASS, APP, SERVER, LIB, LANG, DB, NSTR };
	const DSTR *src[NSTR] = {
		&connection->client_host_name, &connection->user_name, &connection->password, &connection->app_name,
		&connection->server_name, &connection->library, &connection->language, &connection->database,
	};
	std::vector<unsigned char> ucs2[NSTR];
	// a plain store into memory about to be freed may be dropped by the compiler
	auto wipe = scope_exit{[&] {
		if (!ucs2[PASS].empty())
			explicit_bzero(ucs2[PASS].data(), ucs2[PASS].size());
	}};
	memset(&conv->suppress, 0, sizeof(conv->suppress));
	for (int i = 0; i < NSTR; i++) {
		if (auth && (i == USER || i == PASS))
			continue;
		const char *s = tds_dstr_cstr(src[i]);
		size_t len = tds_dstr_len(src[i]);
		bool ok;
		if (i == PASS && len > 128) {
			// At most 128 bytes of client text, cut only between two characters: a trial
			// that leaves half a character at its end fails, and one byte less is tried.
			ok = false;
			memset(&conv->suppress, 0, sizeof(conv->suppress));
			for (size_t cut = 128; cut > 124 && !ok; cut--)
				ok = to_ucs2(tds, conv, s, cut, ucs2[i], true);
			memset(&conv->suppress, 0, sizeof(conv->suppress));
		} else {
			if (i == PASS)
				memset(&conv->suppress, 0, sizeof(conv->suppress));
			ok = to_ucs2(tds, conv, s, len, ucs2[i]);
		}
		if (!ok) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds7_send_login: a login text cannot be converted to UCS-2; not sent\n");
			return 0;
		}
	}
	tds7_crypt_pass(ucs2[PASS].data(), ucs2[PASS].size(), ucs2[PASS].data());

	size_t total = fixed;
	for (const auto &u : ucs2)
		total += u.size();
	const size_t auth_len = auth ? (size_t) auth->packet_len : 0;
	total += auth_len;
	if (total > 65535 - 8) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds7_send_login: login record too long\n");
		return 0;
	}

	int block = connection->block_size;
	if (block < 512 || block > 999999)
		block = 4096;
	// The record may ask for more, but no packet can be longer than its header's 16-bit length.
	const int bufsize = block > (int) TDS_MAX_PACKET_SIZE ? (int) TDS_MAX_PACKET_SIZE : block;
	if (bufsize > tds->env.block_size && !tds_realloc_socket(tds, bufsize))
		return 0;

	TDSDUMP_LOG(TDS_DBG_INFO2, "quietly sending TDS 7+ login packet\n");
	trace_suspended quiet;

	unsigned char version[4] = {0, 0, 0, 0x70};
	if (ver == 0x701)
		memcpy(version, "\x01\x00\x00\x71", 4);
	else if (ver >= 0x702)
		memcpy(version, "\x02\x00\x09\x72", 4);

	tds_put_int(tds, (TDS_INT) total);
	tds_put_n(tds, version, 4);
	tds_put_int(tds, block);
	tds_put_n(tds, client_progver, 4);
	tds_put_int(tds, (TDS_INT) getpid());
	tds_put_int(tds, 0);
	tds_put_byte(tds, 0xE0);
	tds_put_byte(tds, (unsigned char) (connection->option_flag2 | (auth ? 0x80 : 0)));
	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_int(tds, -120);
	tds_put_int(tds, 0x436);

	size_t offset = fixed;
	auto entry = [&](const std::vector<unsigned char> &u) {
		tds_put_smallint(tds, (TDS_SMALLINT) offset);
		tds_put_smallint(tds, (TDS_SMALLINT) (u.size() / 2));
		offset += u.size();
	};
	entry(ucs2[HOST]);
	if (auth) {
		tds_put_n(tds, nullptr, 8);
	} else {
		entry(ucs2[USER]);
		entry(ucs2[PASS]);
	}
	entry(ucs2[APP]);
	entry(ucs2[SERVER]);
	tds_put_n(tds, nullptr, 4);
	entry(ucs2[LIB]);
	entry(ucs2[LANG]);
	entry(ucs2[DB]);
	unsigned char mac[6];
	tds_getmac(tds->s, mac);
	tds_put_n(tds, mac, 6);
	tds_put_smallint(tds, (TDS_SMALLINT) offset);
	tds_put_smallint(tds, (TDS_SMALLINT) auth_len);
	tds_put_smallint(tds, (TDS_SMALLINT) total);
	tds_put_smallint(tds, 0);
	if (ver >= 0x702) {
		tds_put_smallint(tds, (TDS_SMALLINT) total);
		tds_put_smallint(tds, 0);
		tds_put_int(tds, 0);
	}
	for (int i = 0; i < NSTR; i++)
		tds_put_n(tds, ucs2[i].data(), ucs2[i].size());
	if (auth)
		tds_put_n(tds, auth->packet, auth_len);
	return flush_login_record(tds);
}

/* ---- connecting and version probing ---- */

// Plain records at file scope: each shares its name with the operation that fills it.
struct tds_save_msg {
	TDSMESSAGE msg;
	char type;
};

struct tds_save_env {
	char *oldval;
	char *newval;
	int type;
};

struct tds_save_context {
	/* must be first: the recorder stands in for the socket's context */
	TDSCONTEXT ctx;
	unsigned num_msg;
	struct tds_save_msg msgs[10];
	unsigned num_env;
	struct tds_save_env envs[10];
	/* the server answered the attempt with an error of its own (kept even past 10 messages) */
	bool server_error;
};
typedef struct tds_save_context TDSSAVECONTEXT;

static char *dup_or_null(const char *s)
{
	return s ? tds_strdup(s) : nullptr;
}

static void tds_save(TDSSAVECONTEXT *ctx, char type, TDSMESSAGE *msg)
{
	if (ctx->num_msg >= 10)
		return;
	struct tds_save_msg *dest = &ctx->msgs[ctx->num_msg];
	dest->type = type;
	dest->msg = *msg;
	dest->msg.server = dup_or_null(msg->server);
	dest->msg.message = dup_or_null(msg->message);
	dest->msg.proc_name = dup_or_null(msg->proc_name);
	dest->msg.sql_state = dup_or_null(msg->sql_state);
	ctx->num_msg++;
}

static int tds_save_msg(const TDSCONTEXT *ctx, TDSSOCKET *, TDSMESSAGE *msg)
{
	if (msg->severity > 10)
		((TDSSAVECONTEXT *) ctx)->server_error = true;
	tds_save((TDSSAVECONTEXT *) ctx, 0, msg);
	return 0;
}

static int tds_save_err(const TDSCONTEXT *ctx, TDSSOCKET *, TDSMESSAGE *msg)
{
	tds_save((TDSSAVECONTEXT *) ctx, 1, msg);
	// Cancel, so that a time-out ends the attempt instead of waiting on.
	return TDS_INT_CANCEL;
}

static void tds_save_env(TDSSOCKET *tds, int type, char *oldval, char *newval)
{
	if (!tds->tds_ctx || tds->tds_ctx->msg_handler != tds_save_msg)
		return;
	TDSSAVECONTEXT *ctx = (TDSSAVECONTEXT *) tds->tds_ctx;
	if (ctx->num_env >= 10)
		return;
	struct tds_save_env *env = &ctx->envs[ctx->num_env];
	env->type = type;
	env->oldval = dup_or_null(oldval);
	env->newval = dup_or_null(newval);
	ctx->num_env++;
}

static void init_save_context(TDSSAVECONTEXT *ctx, const TDSCONTEXT *old_ctx)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->ctx.locale = old_ctx ? old_ctx->locale : nullptr;
	ctx->ctx.msg_handler = tds_save_msg;
	ctx->ctx.err_handler = tds_save_err;
}

static void reset_save_context(TDSSAVECONTEXT *ctx)
{
	for (unsigned n = 0; n < ctx->num_msg; n++)
		tds_free_msg(&ctx->msgs[n].msg);
	ctx->num_msg = 0;
	for (unsigned n = 0; n < ctx->num_env; n++) {
		free(ctx->envs[n].oldval);
		free(ctx->envs[n].newval);
		ctx->envs[n].oldval = ctx->envs[n].newval = nullptr;
	}
	ctx->num_env = 0;
	ctx->server_error = false;
}

static void free_save_context(TDSSAVECONTEXT *ctx)
{
	reset_save_context(ctx);
}

static void replay_save_context(TDSSOCKET *tds, TDSSAVECONTEXT *ctx)
{
	const TDSCONTEXT *c = tds->tds_ctx;
	for (unsigned n = 0; n < ctx->num_msg; n++) {
		if (!c)
			break;
		if (ctx->msgs[n].type == 1) {
			if (c->err_handler)
				c->err_handler(c, tds, &ctx->msgs[n].msg);
		} else if (c->msg_handler) {
			c->msg_handler(c, tds, &ctx->msgs[n].msg);
		}
	}
	if (tds->env_chg_func)
		for (unsigned n = 0; n < ctx->num_env; n++)
			tds->env_chg_func(tds, ctx->envs[n].type, ctx->envs[n].oldval, ctx->envs[n].newval);
}

// The request that follows a login: text size and, before TDS 7, the database.
static int tds_setup_connection(TDSSOCKET *tds, TDSCONNECTION *connection)
{
	const bool use_db = tds->tds_version < 0x700 && !tds_dstr_isempty(&connection->database);
	if (!connection->text_size && !use_db)
		return TDS_SUCCEED;

	const char *db = tds_dstr_cstr(&connection->database);
	size_t qlen = use_db ? (size_t) tds_quote_id(tds, nullptr, db, -1) : 0;
	const size_t size = qlen + 64;
	char *str = (char *) tds_malloc(size);
	if (!str)
		return TDS_FAIL;
	auto release = scope_exit{[&] { free(str); }};

	size_t len = 0;
	str[0] = 0;
	if (connection->text_size)
		len = (size_t) snprintf(str, size, "set textsize %d ", connection->text_size);
	if (use_db) {
		len += (size_t) snprintf(str + len, size - len, "use ");
		tds_quote_id(tds, str + len, db, -1);
	}
	if (tds_submit_query(tds, str) != TDS_SUCCEED)
		return TDS_FAIL;
	if (tds_process_simple_query(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	return TDS_SUCCEED;
}

static int tds_connect(TDSSOCKET *tds, TDSCONNECTION *connection, int *p_oserr);

// A refused login; when TLS could not be started the user is told why, not just that it failed.
static void report_login_failure(TDSSOCKET *tds, int oserr)
{
	if (!tls_failure[0]) {
		tdserror(tds->tds_ctx, tds, TDSEFCON, oserr);
		return;
	}
	char text[sizeof(tls_failure) + 64];
	snprintf(text, sizeof(text), "Adaptive Server connection failed: %s", tls_failure);
	tdserror_text(tds->tds_ctx, tds, TDSEFCON, oserr, text);
}

static int tds_connect_probing(TDSSOCKET *tds, TDSCONNECTION *connection, int *p_oserr)
{
	static const TDS_USMALLINT versions[] = {0x702, 0x701, 0x700, 0x500, 0x402};

	const TDSCONTEXT *old_ctx = tds->tds_ctx;
	auto old_env_chg_func = tds->env_chg_func;
	const int requested_block = tds->env.block_size;
	TDSSAVECONTEXT save_ctx;

	init_save_context(&save_ctx, old_ctx);
	tds->tds_ctx = &save_ctx.ctx;
	tds->env_chg_func = tds_save_env;

	// Before 7.1 there is no TLS: under "require" the password must not go out that way.
	const bool require = connection->encryption_level == TDS_ENCRYPTION_REQUIRE;
	int erc = TDSEFCON;
	for (size_t i = tds->use_iconv ? 1 : 0; i < sizeof(versions) / sizeof(versions[0]); i++) {
		if (require && versions[i] < 0x701)
			break;
		connection->tds_version = versions[i];
		reset_save_context(&save_ctx);
		// A TDS 7 attempt may have enlarged the buffers: the next record goes out in
		// packets of the size the caller asked for (an emptied buffer can always shrink).
		tds_init_write_buf(tds);
		if (tds->env.block_size != requested_block)
			tds_realloc_socket(tds, requested_block);
		tls_refused = false;
		tls_agreed = false;
		erc = tds_connect(tds, connection, p_oserr);
		// Logged in, only the set-up request failed: the login stands.
		if (erc == TDS_FAIL)
			break;
		if (erc != TDSEOK) {
			tds_close_socket(tds);
			tds_ssl_deinit(tds);
		}
		// A server that failed the encryption asked for or offered is not tried again
		// with a version that sends the login without it.
		if (erc != TDSEFCON || tls_refused)
			break;
		// A server that read the login and refused it speaks this version: an older one
		// would only carry the same password less protected (obscured, then in clear).
		// Nor does a server that agreed to TLS get a login without it.
		if (save_ctx.server_error || tls_agreed) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "login refused at TDS %d.%d%s: no older version is tried\n",
			      versions[i] >> 8, versions[i] & 0xff, tls_agreed ? " under TLS" : "");
			break;
		}
	}

	tds->env_chg_func = old_env_chg_func;
	tds->tds_ctx = old_ctx;
	replay_save_context(tds, &save_ctx);
	free_save_context(&save_ctx);

	if (erc == TDSEFCON)
		report_login_failure(tds, *p_oserr);
	else if (erc != TDSEOK && erc != TDS_FAIL)
		tdserror(tds->tds_ctx, tds, erc, *p_oserr);
	return erc;
}

static int tds_connect(TDSSOCKET *tds, TDSCONNECTION *connection, int *p_oserr)
{
	if (connection->tds_version > 0x701 && tds->use_iconv) {
		connection->tds_version = 0x701;
		tdserror(tds->tds_ctx, tds, TDSEVERDOWN, 0);
	}
	if ((connection->tds_version >> 8) == 0)
		return tds_connect_probing(tds, connection, p_oserr);
	tls_failure[0] = 0;

	if (!tds_dstr_isempty(&connection->dump_file) && !tdsdump_isopen()) {
		if (connection->debug_flags)
			tds_debug_flags = connection->debug_flags;
		tdsdump_open(tds_dstr_cstr(&connection->dump_file));
	}

	// The settings are the socket's only while this call runs, whatever way it ends.
	tds->connection = connection;
	auto clear = scope_exit{[&] { tds->connection = nullptr; }};

	tds->tds_version = connection->tds_version;
	tds->emul_little_endian = connection->emul_little_endian || tds->tds_version >= 0x700;
	tds->broken_dates = connection->broken_dates;

	if (tds->char_convs && tds->char_convs[TDS_CHARCONV_CLIENT_UCS2] &&
	    tds->char_convs[TDS_CHARCONV_CLIENT_UCS2]->to.cd == (iconv_t) -1 &&
	    !tds_dstr_isempty(&connection->client_charset))
		tds_iconv_open(tds, tds_dstr_cstr(&connection->client_charset));

	tds->query_timeout = connection->connect_timeout ? connection->connect_timeout : connection->query_timeout;

	// Only TDS 7.1 carries TLS: under "require" an older fixed version would send the password
	// in clear (or merely obscured), so it is refused before anything is sent.
	if (connection->encryption_level == TDS_ENCRYPTION_REQUIRE && tds->tds_version < 0x701) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "encryption required, but TDS %d.%d cannot encrypt\n", tds->tds_version >> 8,
		      tds->tds_version & 0xff);
		tdserror(tds->tds_ctx, tds, TDSEFCON, 0);
		return TDSEFCON;
	}

	if (tds_dstr_isempty(&connection->ip_addr)) {
		tdserror(tds->tds_ctx, tds, TDSEUHST, 0);
		TDSDUMP_LOG(TDS_DBG_ERROR, "IP address pointer is empty\n");
		if (!tds_dstr_isempty(&connection->server_name))
			TDSDUMP_LOG(TDS_DBG_ERROR, "Server %s not found!\n", tds_dstr_cstr(&connection->server_name));
		else
			TDSDUMP_LOG(TDS_DBG_ERROR, "No server specified!\n");
		return TDSECONN;
	}

	if (tds->tds_version != 0x500 && !tds_dstr_isempty(&connection->instance_name) && !connection->port)
		connection->port = tds7_get_instance_port(tds_dstr_cstr(&connection->ip_addr),
							  tds_dstr_cstr(&connection->instance_name));

	if (connection->port < 1) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "invalid port number\n");
		// A port refused by the configuration (out of range) is an error the user made;
		// say so instead of failing silently.
		if (connection->port < 0)
			tdserror(tds->tds_ctx, tds, TDSECONN, 0);
		return TDSECONN;
	}

	memcpy(tds->capabilities, connection->capabilities, TDS_MAX_CAPABILITY);

	int erc = tds_open_socket(tds, tds_dstr_cstr(&connection->ip_addr), (unsigned) connection->port,
				  connection->connect_timeout, p_oserr);
	if (erc != TDSEOK) {
		tdserror(tds->tds_ctx, tds, erc, *p_oserr);
		return erc;
	}

	tds_set_state(tds, TDS_IDLE);
	// A new connection: nothing of an earlier one on this socket (bytes either way, its TLS
	// object) may mix into it.
	tds_ssl_deinit(tds);
	tds_init_write_buf(tds);
	tds->in_pos = tds->in_len = 0;

	int sent;
	if (tds->tds_version >= 0x701) {
		sent = tds8_do_login(tds, connection);
	} else if (tds->tds_version == 0x700) {
		sent = tds7_send_login(tds, connection);
	} else {
		tds->out_flag = TDS_PKT_LOGIN;
		sent = tds_send_login(tds, connection);
	}
	if (!sent || tds_process_login_tokens(tds) != TDS_SUCCEED) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "login packet %s\n", sent ? "accepted" : "rejected");
		tds_close_socket(tds);
		tds_ssl_deinit(tds);
		report_login_failure(tds, 0);
		return TDSEFCON;
	}

	int rc = tds_setup_connection(tds, connection);
	// Logged in either way: from here on waits are bounded by the query time-out.
	tds->query_timeout = connection->query_timeout;
	return rc;
}

int tds_connect_and_login(TDSSOCKET *tds, TDSCONNECTION *connection)
{
	int oserr = 0;
	return tds_connect(tds, connection, &oserr);
}

/* ---- pre-login exchange and TLS ---- */

namespace {
SSL_CTX *ssl_ctx = nullptr;
BIO_METHOD *tds_method = nullptr;

// The handshake phase is the time before the TLS object becomes the socket's.
bool in_handshake(const TDSSOCKET *tds)
{
	return !tds->tls_session;
}

int tds_ssl_write(BIO *b, const char *data, int len)
{
	TDSSOCKET *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	TDSDUMP_LOG(TDS_DBG_INFO1, "in tds_push_func\n");
	if (!tds || tds->s < 0 || len < 0)
		return -1;
	if (!in_handshake(tds))
		return tds_goodwrite(tds, reinterpret_cast<const unsigned char *>(data), (size_t) len,
				     tds->out_buf[1]);
	// Handshake records travel as the payload of pre-login packets.
	tds_put_n(tds, data, (size_t) len);
	return len;
}

int tds_ssl_read(BIO *b, char *data, int len)
{
	TDSSOCKET *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	TDSDUMP_LOG(TDS_DBG_INFO1, "in tds_pull_func\n");
	if (!tds || len <= 0)
		return -1;
	if (!in_handshake(tds))
		return tds_goodread(tds, reinterpret_cast<unsigned char *>(data), len, 1);

	// What the handshake wrote must reach the server before its answer can come.
	if (tds->out_pos > TDS_HEADER_SIZE && tds_flush_packet(tds) != TDS_SUCCEED)
		return -1;
	TDSDUMP_LOG(TDS_DBG_INFO1, "have %d\n", (int) (tds->in_len - tds->in_pos));
	while (tds->in_pos >= tds->in_len) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "before read\n");
		if (tds_read_packet(tds) < 0)
			return -1;
		TDSDUMP_LOG(TDS_DBG_INFO1, "after read\n");
	}
	unsigned have = tds->in_len - tds->in_pos;
	unsigned n = have < (unsigned) len ? have : (unsigned) len;
	memcpy(data, tds->in_buf + tds->in_pos, n);
	tds->in_pos += n;
	TDSDUMP_LOG(TDS_DBG_INFO1, "read %lu bytes\n", (unsigned long) n);
	return (int) n;
}

long tds_ssl_ctrl(BIO *b, int cmd, long, void *)
{
	if (cmd != BIO_CTRL_FLUSH)
		return 0;
	TDSSOCKET *tds = static_cast<TDSSOCKET *>(BIO_get_data(b));
	// Once TLS is on, records go straight to the socket and the output buffer holds the
	// plain TDS packet being built: that must never leave from here.
	if (tds && in_handshake(tds) && tds->out_pos > TDS_HEADER_SIZE)
		tds_flush_packet(tds);
	return 1;
}

int tds_ssl_free(BIO *)
{
	return 1;
}

// Adds to the failure text as much as still fits; `len` is what it holds so far.
__attribute__((format(printf, 2, 3))) void add_failure(size_t &len, const char *fmt, ...)
{
	if (len >= sizeof(tls_failure))
		return;
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(tls_failure + len, sizeof(tls_failure) - len, fmt, ap);
	va_end(ap);
	if (n > 0)
		len += static_cast<size_t>(n);
}

// Why the last TLS call failed, for the trace and in words for the user (into tls_failure);
// clears the library's error queue so that the next connection does not inherit it.
void note_tls_errors(SSL *ssl, const char *stage, const char *host)
{
	const unsigned long first = ERR_peek_error();
	const char *why = first ? ERR_reason_error_string(first) : nullptr;
	size_t len = 0;
	add_failure(len, "TLS %s failed", stage);
	if (why)
		add_failure(len, ": %s", why);
	// The verification result means something only where the certificate was checked.
	const long vr = ssl && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) ? SSL_get_verify_result(ssl) : X509_V_OK;
	if (vr != X509_V_OK) {
		add_failure(len, " (%s", X509_verify_cert_error_string(vr));
		if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH)
			add_failure(len, ": the certificate does not name %s", host ? host : "");
		if (vr == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || vr == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
		    vr == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || vr == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
			// An authority missing from the store may be one whose file could not be read.
			const char *env = getenv(X509_get_default_cert_file_env());
			const char *file = env && *env ? env : X509_get_default_cert_file();
			const int err = file && access(file, R_OK) != 0 ? errno : 0;
			if (err && (env || err != ENOENT))
				add_failure(len, "; cannot read %s: %s", file, strerror(err));
		}
		add_failure(len, ")");
	}
	if (vr != X509_V_OK)
		TDSDUMP_LOG(TDS_DBG_ERROR, "certificate: %s\n", X509_verify_cert_error_string(vr));
	unsigned long e;
	while ((e = ERR_get_error()) != 0) {
		if (tds_write_dump) {
			char buf[256];
			ERR_error_string_n(e, buf, sizeof(buf));
			TDSDUMP_LOG(TDS_DBG_ERROR, "tls: %s\n", buf);
		}
	}
}

// Under "require" the server's certificate must lead to a trusted authority and name the
// host the user gave; an address is compared as an address, not as text.
bool require_verified_server(SSL *ssl, const char *host)
{
	if (!host || !*host) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "no server host name to check the certificate against\n");
		snprintf(tls_failure, sizeof(tls_failure), "no server host name to check the certificate against");
		return false;
	}
	SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
	unsigned char addr[16];
	if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
		return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
	SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
	if (SSL_set1_host(ssl, host) != 1)
		return false;
	SSL_set_tlsext_host_name(ssl, host);
	return true;
}
} // namespace

static int tds_init_openssl(void)
{
	// Made once, the first time any connection needs it, whichever thread that is.
	static const bool ready = [] {
		if (OPENSSL_init_ssl(0, nullptr) != 1)
			return false;
		SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
		if (!ctx)
			return false;
		// The platform's protocol and cipher defaults, but no TLS 1.3: its messages after
		// the handshake have no place in the pre-login framing.
		SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
		// Trusted authorities: the platform's store (SSL_CERT_FILE and SSL_CERT_DIR
		// override it). Whether they are checked is decided per connection.
		SSL_CTX_set_default_verify_paths(ctx);
		BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tds");
		if (!m || !BIO_meth_set_write(m, tds_ssl_write) || !BIO_meth_set_read(m, tds_ssl_read) ||
		    !BIO_meth_set_ctrl(m, tds_ssl_ctrl) || !BIO_meth_set_destroy(m, tds_ssl_free)) {
			BIO_meth_free(m);
			SSL_CTX_free(ctx);
			return false;
		}
		ssl_ctx = ctx;
		tds_method = m;
		return true;
	}();
	return ready ? 0 : 1;
}

int tds_ssl_init(TDSSOCKET *tds)
{
	const char *stage = "initializing tls";
	SSL *ssl = nullptr;
	const TDSCONNECTION *connection = tds->connection;
	const char *host = connection ? tds_dstr_cstr(&connection->server_host_name) : nullptr;
	auto fail = [&] {
		// a reason given before the handshake stands
		if (!tls_failure[0])
			note_tls_errors(ssl, stage, host);
		else
			ERR_clear_error();
		if (ssl) {
			SSL_shutdown(ssl);
			SSL_free(ssl);
			ERR_clear_error();
		}
		// An alert or a half-built record left behind must not open the next attempt.
		tds_init_write_buf(tds);
		tds->in_pos = tds->in_len;
		TDSDUMP_LOG(TDS_DBG_ERROR, "%s failed\n", stage);
		return 0;
	};

	ERR_clear_error();
	tls_failure[0] = 0;
	if (tds_init_openssl())
		return fail();
	stage = "initializing session";
	ssl = SSL_new(ssl_ctx);
	if (!ssl)
		return fail();
	stage = "creating bio";
	BIO *bio = BIO_new(tds_method);
	if (!bio)
		return fail();
	BIO_set_data(bio, tds);
	BIO_set_init(bio, 1);
	SSL_set_bio(ssl, bio, bio);

	stage = "handshake";
	if (connection && connection->encryption_level == TDS_ENCRYPTION_REQUIRE && !require_verified_server(ssl, host))
		return fail();
	SSL_set_connect_state(ssl);
	if (SSL_connect(ssl) != 1 || !SSL_is_init_finished(ssl))
		return fail();

	TDSDUMP_LOG(TDS_DBG_INFO1, "handshake succeeded!!\n");
	tds->tls_session = ssl;
	tds->tls_credentials = nullptr;
	return 1;
}

void tds_ssl_deinit(TDSSOCKET *tds)
{
	if (!tds || !tds->tls_session)
		return;
	SSL_free(static_cast<SSL *>(tds->tls_session));
	tds->tls_session = nullptr;
	ERR_clear_error();
}

int tds8_do_login(TDSSOCKET *tds, TDSCONNECTION *connection)
{
	tls_refused = false;
	const bool v72 = tds->tds_version >= 0x702;
	const char *instance = tds_dstr_isempty(&connection->instance_name) ? "MSSQLServer"
									  : tds_dstr_cstr(&connection->instance_name);
	const size_t n = strlen(instance) + 1;
	const size_t table = v72 ? 26 : 21;
	// Every offset of the table must fit its 16 bits.
	if (n > 1024)
		return 0;

	if (tds->env.block_size < 4096 && !tds_realloc_socket(tds, 4096))
		return 0;
	tds->out_flag = TDS_PKT_PRELOGIN;

	auto entry = [&](unsigned char token, size_t offset, size_t length) {
		const unsigned char e[5] = {token, (unsigned char) (offset >> 8), (unsigned char) offset,
					    (unsigned char) (length >> 8), (unsigned char) length};
		tds_put_n(tds, e, 5);
	};
	entry(0x00, table, 6);
	entry(0x01, table + 6, 1);
	entry(0x02, table + 7, n);
	entry(0x03, table + 7 + n, 4);
	if (v72)
		entry(0x04, table + 11 + n, 1);
	tds_put_byte(tds, 0xFF);

	static const unsigned char v71[6] = {0x08, 0x00, 0x01, 0x55, 0x00, 0x00};
	static const unsigned char v72ver[6] = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
	const bool require = connection->encryption_level == TDS_ENCRYPTION_REQUIRE;
	tds_put_n(tds, v72 ? v72ver : v71, 6);
	tds_put_byte(tds, require ? 1 : 0);
	tds_put_n(tds, instance, n);
	const TDS_UINT pid = (TDS_UINT) getpid();
	const unsigned char thread_id[4] = {(unsigned char) pid, (unsigned char) (pid >> 8), (unsigned char) (pid >> 16),
					    (unsigned char) (pid >> 24)};
	tds_put_n(tds, thread_id, 4);
	if (v72)
		tds_put_byte(tds, 0);
	if (tds_flush_packet(tds) != TDS_SUCCEED)
		return 0;

	if (tds_read_packet(tds) < 0)
		return 0;
	// Whatever the answer holds, none of it is for the token reader.
	auto consumed = scope_exit{[&] { tds->in_pos = tds->in_len; }};
	if (tds->in_flag != TDS_PKT_REPLY)
		return 0;

	const unsigned char *data = tds->in_buf + TDS_HEADER_SIZE;
	const size_t len = tds->in_len - TDS_HEADER_SIZE;
	int crypt = 2;	/* no encryption option: not supported */
	for (size_t pos = 0;; pos += 5) {
		if (pos >= len)
			return 0;
		if (data[pos] == 0xFF)
			break;
		if (len - pos < 5)
			return 0;
		const size_t off = (size_t) data[pos + 1] << 8 | data[pos + 2];
		const size_t olen = (size_t) data[pos + 3] << 8 | data[pos + 4];
		if (off > len || olen > len - off)
			return 0;
		if (data[pos] == 0x01 && olen >= 1)
			crypt = data[off];
	}
	tds->in_pos = tds->in_len;
	TDSDUMP_LOG(TDS_DBG_INFO1, "detected flag %d\n", crypt);

	// "require" asks for the whole connection under TLS: a server that offers none, or
	// only for the login record, does not get the login.
	if (require && (crypt == 2 || crypt == 0)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "encryption required, server answered %d\n", crypt);
		tls_refused = true;
		return 0;
	}
	if (crypt == 2)
		return tds7_send_login(tds, connection);

	if (!tds_ssl_init(tds)) {
		tls_refused = true;
		return 0;
	}
	tls_agreed = true;
	int sent = tds7_send_login(tds, connection);
	if (crypt == 0 || !sent)
		tds_ssl_deinit(tds);
	return sent;
}
