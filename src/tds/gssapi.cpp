// Kerberos login through GSSAPI: the first token of the security context travels in LOGIN7,
// each token of the server comes in an authentication token and each answer goes back in
// an SSPI packet.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include "tds.h"
#include "tds_alloc.h"

struct tds_gss_auth {
	TDSAUTHENTICATION tds_auth;
	gss_ctx_id_t gss_context;
	gss_name_t target_name;
	char *sname;
	OM_uint32 last_stat;
	bool established;	/* complete, with every protection asked for */
};
typedef struct tds_gss_auth TDSGSSAUTH;

namespace {

// What a server must prove and protect for its login to count: a context without them
// may be talking to someone who only relays the client's ticket.
constexpr OM_uint32 required_flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG;

// The texts GSSAPI has for a failure, major status and mechanism status, one trace line each.
void trace_gss_status(const char *call, OM_uint32 maj_stat, OM_uint32 min_stat)
{
	if (!tds_write_dump)
		return;
	const struct {
		OM_uint32 code;
		int type;
	} parts[] = {{maj_stat, GSS_C_GSS_CODE}, {min_stat, GSS_C_MECH_CODE}};
	for (const auto &part : parts) {
		if (part.type == GSS_C_MECH_CODE && part.code == 0)
			continue;
		OM_uint32 more = 0;
		// bounded: a library that kept asking for more would otherwise hold the login
		for (int n = 0; n < 8; n++) {
			OM_uint32 min = 0;
			gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
			if (GSS_ERROR(gss_display_status(&min, part.code, part.type, GSS_C_NO_OID, &more, &text)))
				break;
			TDSDUMP_LOG(TDS_DBG_ERROR, "%s failed: %.*s\n", call, (int) text.length,
				    text.value ? static_cast<const char *>(text.value) : "");
			gss_release_buffer(&min, &text);
			if (!more)
				break;
		}
	}
}

void release_output_token(TDSGSSAUTH *auth)
{
	if (!auth->tds_auth.packet)
		return;
	OM_uint32 min_stat;
	gss_buffer_desc buf;
	buf.length = (size_t) auth->tds_auth.packet_len;
	buf.value = auth->tds_auth.packet;
	gss_release_buffer(&min_stat, &buf);
	auth->tds_auth.packet = nullptr;
	auth->tds_auth.packet_len = 0;
}

// 1 when the context is established or needs another exchange, else 0.
int tds_gss_continue(TDSSOCKET *tds, TDSGSSAUTH *auth, gss_buffer_desc *token_ptr)
{
	auth->last_stat = 0;
	OM_uint32 req_flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_INTEG_FLAG;
	if (tds->connection && tds->connection->gssapi_use_delegation)
		req_flags |= GSS_C_DELEG_FLAG;

	gss_buffer_desc send_tok = GSS_C_EMPTY_BUFFER;
	OM_uint32 min_stat = 0, ret_flags = 0;
	const OM_uint32 maj_stat = gss_init_sec_context(
		&min_stat, GSS_C_NO_CREDENTIAL, &auth->gss_context, auth->target_name, GSS_C_NULL_OID, req_flags, 0,
		GSS_C_NO_CHANNEL_BINDINGS, token_ptr ? token_ptr : GSS_C_NO_BUFFER, nullptr, &send_tok, &ret_flags,
		nullptr);
	auth->last_stat = maj_stat;

	if (maj_stat != GSS_S_COMPLETE && maj_stat != GSS_S_CONTINUE_NEEDED) {
		trace_gss_status("gss_init_sec_context", maj_stat, min_stat);
		gss_release_buffer(&min_stat, &send_tok);
		return 0;
	}
	if (maj_stat == GSS_S_COMPLETE) {
		if ((ret_flags & required_flags) != required_flags) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "gss_init_sec_context: context without %s%s\n",
				    ret_flags & GSS_C_MUTUAL_FLAG ? "" : "mutual authentication ",
				    ret_flags & GSS_C_INTEG_FLAG ? "" : "integrity");
			gss_release_buffer(&min_stat, &send_tok);
			auth->last_stat = GSS_S_FAILURE;
			return 0;
		}
		auth->established = true;
	}
	auth->tds_auth.packet = static_cast<unsigned char *>(send_tok.value);
	auth->tds_auth.packet_len = (int) send_tok.length;
	return 1;
}

} // namespace

int tds_gss_free(TDSSOCKET *, TDSAUTHENTICATION *tds_auth)
{
	auto *auth = reinterpret_cast<TDSGSSAUTH *>(tds_auth);
	OM_uint32 min_stat;
	release_output_token(auth);
	if (auth->target_name)
		gss_release_name(&min_stat, &auth->target_name);
	free(auth->sname);
	if (auth->gss_context != GSS_C_NO_CONTEXT)
		gss_delete_sec_context(&min_stat, &auth->gss_context, GSS_C_NO_BUFFER);
	free(auth);
	return 1;
}

// A login acknowledgement counts only once the server has proved who it is.
int tds_gss_established(TDSSOCKET *, TDSAUTHENTICATION *tds_auth)
{
	const auto *auth = reinterpret_cast<const TDSGSSAUTH *>(tds_auth);
	if (!auth->established)
		TDSDUMP_LOG(TDS_DBG_ERROR, "login acknowledged before the GSSAPI context was complete\n");
	return auth->established ? 1 : 0;
}

int tds_gss_handle_next(TDSSOCKET *tds, TDSAUTHENTICATION *tds_auth, size_t len)
{
	auto *auth = reinterpret_cast<TDSGSSAUTH *>(tds_auth);
	// a token that no step of the exchange expects is not read
	if (auth->last_stat != GSS_S_CONTINUE_NEEDED)
		return 0;
	if (len > 0xffff)
		return 0;

	release_output_token(auth);

	auto *copy = static_cast<unsigned char *>(tds_malloc(len ? len : 1));
	if (!copy)
		return 0;
	if (!tds_get_n(tds, copy, (int) len)) {
		free(copy);
		return 0;
	}
	gss_buffer_desc recv_tok;
	recv_tok.length = len;
	recv_tok.value = copy;
	const int rc = tds_gss_continue(tds, auth, &recv_tok);
	free(copy);
	if (!rc)
		return 0;

	if (auth->tds_auth.packet_len <= 0)
		return 1;
	tds->out_flag = TDS_PKT_SSPI;
	tds_put_n(tds, auth->tds_auth.packet, (size_t) auth->tds_auth.packet_len);
	return tds_flush_packet(tds);
}

TDSAUTHENTICATION *tds_gss_get_auth(TDSSOCKET *tds)
{
	auto *auth = static_cast<TDSGSSAUTH *>(tds_calloc(1, sizeof(TDSGSSAUTH)));
	if (!auth)
		return nullptr;
	TDSCONNECTION *connection = tds->connection;
	if (!connection) {
		free(auth);
		return nullptr;
	}
	auth->tds_auth.free = tds_gss_free;
	auth->tds_auth.handle_next = tds_gss_handle_next;
	auth->tds_auth.established = tds_gss_established;
	auth->gss_context = GSS_C_NO_CONTEXT;
	auth->target_name = GSS_C_NO_NAME;
	auth->last_stat = 0;

	// A short host name is replaced by its official dotted name when the lookup gives one:
	// service principals are registered under the full name.
	const char *server = tds_dstr_cstr(&connection->server_host_name);
	struct hostent result;
	char buffer[4096];
	if (!strchr(server, '.')) {
		int h_errnop = 0;
		struct hostent *host = tds_gethostbyname_r(server, &result, buffer, sizeof(buffer), &h_errnop);
		if (host && host->h_name && strchr(host->h_name, '.'))
			server = host->h_name;
	}

	int n;
	if (!tds_dstr_isempty(&connection->server_realm_name))
		n = tds_asprintf(&auth->sname, "MSSQLSvc/%s:%d@%s", server, connection->port,
			     tds_dstr_cstr(&connection->server_realm_name));
	else
		n = tds_asprintf(&auth->sname, "MSSQLSvc/%s:%d", server, connection->port);
	if (n < 0) {
		auth->sname = nullptr;
		tds_gss_free(tds, &auth->tds_auth);
		return nullptr;
	}
	TDSDUMP_LOG(TDS_DBG_NETWORK, "kerberos name %s\n", auth->sname);

	gss_buffer_desc send_tok;
	send_tok.value = auth->sname;
	send_tok.length = strlen(auth->sname);
	OM_uint32 min_stat = 0;
	const OM_uint32 maj_stat = gss_import_name(&min_stat, &send_tok, GSS_KRB5_NT_PRINCIPAL_NAME, &auth->target_name);
	if (maj_stat != GSS_S_COMPLETE) {
		trace_gss_status("gss_import_name", maj_stat, min_stat);
		auth->target_name = GSS_C_NO_NAME;
		tds_gss_free(tds, &auth->tds_auth);
		return nullptr;
	}

	if (!tds_gss_continue(tds, auth, nullptr)) {
		tds_gss_free(tds, &auth->tds_auth);
		return nullptr;
	}
	return &auth->tds_auth;
}
