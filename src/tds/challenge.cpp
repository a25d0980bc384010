// NTLM login: the negotiate message carried by LOGIN7, the server's challenge read from an
// authentication token, and the authenticate message sent back in an SSPI packet.
// Every secret met on the way (password, hashes, DES keys, responses) is wiped as soon as
// it has served.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/rand.h>

#include "des.h"
#include "encodings.h"
#include "md4.h"
#include "md5.h"
#include "tds.h"
#include "tds_alloc.h"
#include "tdsiconv.h"

struct tds_ntlm_auth {
	TDSAUTHENTICATION tds_auth;
};
typedef struct tds_ntlm_auth TDSNTLMAUTH;

struct tds_answer {
	unsigned char lm_resp[24];
	unsigned char nt_resp[24];
};
typedef struct tds_answer TDSANSWER;

// Head of the NTLMv2 client blob; serialised little-endian by put_names_blob_prefix.
struct names_blob_prefix_t {
	TDS_UCHAR response_type;
	TDS_UCHAR max_response_type;
	TDS_USMALLINT reserved1;
	TDS_UINT reserved2;
	TDS_UINT8 timestamp;
	TDS_UCHAR challenge[8];
	TDS_UINT unknown;
	TDS_UINT target_info;
};

namespace {

constexpr unsigned char ntlm_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t names_blob_head = 28;	// the blob prefix without its target_info member
constexpr size_t max_name_bytes = 128;	// password, user and domain are cut to this for the hashes
constexpr TDS_UINT ntlm_flag_esess = 0x80000;

// Wiped and released when it goes out of scope.
struct secret_buf {
	std::vector<unsigned char> b;
	explicit secret_buf(size_t n = 0) : b(n, 0) {}
	~secret_buf() { wipe(); }
	void wipe()
	{
		if (!b.empty())
			explicit_bzero(b.data(), b.size());
	}
	unsigned char *data() { return b.data(); }
	size_t size() const { return b.size(); }
};

inline void put_le16(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char) v;
	p[1] = (unsigned char) (v >> 8);
}

inline void put_le32(unsigned char *p, TDS_UINT v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char) (v >> (8 * i));
}

inline unsigned get_le16(const unsigned char *p)
{
	return p[0] | (unsigned) p[1] << 8;
}

inline TDS_UINT get_le32(const unsigned char *p)
{
	return p[0] | (TDS_UINT) p[1] << 8 | (TDS_UINT) p[2] << 16 | (TDS_UINT) p[3] << 24;
}

// ASCII letters only: in a multi-byte client set every other byte must stay as it is.
void convert_to_upper(unsigned char *buf, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (buf[i] >= 'a' && buf[i] <= 'z')
			buf[i] = (unsigned char) (buf[i] - 'a' + 'A');
}

// Client text to UCS-2LE through conversion slot 0: bytes written, or -1 when some
// character cannot be converted or the output would not fit.
int convert_to_usc2le_string(TDSSOCKET *tds, const char *s, size_t len, unsigned char *out, size_t out_size,
			     bool quiet_incomplete = false)
{
	if (!tds->char_convs || !tds->char_convs[TDS_CHARCONV_CLIENT_UCS2])
		return -1;
	TDSICONV *conv = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2];
	// a slot that is not open would copy the client bytes as they are
	if (conv->to.charset.canonic != TDS_CHARSET_UCS_2LE)
		return -1;
	if (!len)
		return 0;
	memset(&conv->suppress, 0, sizeof(conv->suppress));
	if (quiet_incomplete)
		conv->suppress.einval = 1;
	const char *in = s;
	size_t in_left = len;
	char *o = reinterpret_cast<char *>(out);
	size_t out_left = out_size;
	const size_t rc = tds_iconv(tds, conv, to_server, &in, &in_left, &o, &out_left);
	conv->to.num_got = conv->to.num_left = 0;
	memset(&conv->suppress, 0, sizeof(conv->suppress));
	if (rc == (size_t) -1 || in_left)
		return -1;
	return (int) (out_size - out_left);
}

// As above for a text cut to at most max_name_bytes bytes, cut between two characters:
// a cut through a multi-byte character fails its trial and one byte less is tried.
int convert_cut_to_ucs2le(TDSSOCKET *tds, const char *s, size_t len, unsigned char *out, size_t out_size)
{
	if (len <= max_name_bytes)
		return convert_to_usc2le_string(tds, s, len, out, out_size);
	for (size_t cut = max_name_bytes; cut > max_name_bytes - 4; cut--) {
		const int n = convert_to_usc2le_string(tds, s, cut, out, out_size, true);
		if (n >= 0)
			return n;
	}
	explicit_bzero(out, out_size);
	return -1;
}

// A whole text in UCS-2LE (names of the authenticate message); false when not convertible.
bool to_ucs2le(TDSSOCKET *tds, const char *s, size_t len, std::vector<unsigned char> &out)
{
	out.assign(len * 2 + 4, 0);
	const int n = convert_to_usc2le_string(tds, s, len, out.data(), out.size());
	if (n < 0)
		return false;
	out.resize((size_t) n);
	return true;
}

// A predictable nonce would let a listener precompute answers: only the generator's own
// success counts, and there is no weaker fallback.
bool generate_random_buffer(unsigned char *out, int len)
{
	if (tds_ntlm_random && tds_ntlm_random(out, len) == 1)
		return true;
	explicit_bzero(out, (size_t) len);
	TDSDUMP_LOG(TDS_DBG_ERROR, "NTLM: no random bytes for the client nonce\n");
	return false;
}

TDS_UINT8 unix_to_nt_time(time_t t)
{
	return ((TDS_UINT8) t + 11644473600ull) * 10000000ull;
}

bool fill_names_blob_prefix(names_blob_prefix_t *prefix)
{
	memset(prefix, 0, sizeof(*prefix));
	prefix->response_type = 1;
	prefix->max_response_type = 1;
	prefix->timestamp = unix_to_nt_time(time(nullptr));
	return generate_random_buffer(prefix->challenge, sizeof(prefix->challenge));
}

void put_names_blob_prefix(unsigned char *out, const names_blob_prefix_t *prefix)
{
	out[0] = prefix->response_type;
	out[1] = prefix->max_response_type;
	put_le16(out + 2, prefix->reserved1);
	put_le32(out + 4, prefix->reserved2);
	for (int i = 0; i < 8; i++)
		out[8 + i] = (unsigned char) (prefix->timestamp >> (8 * i));
	memcpy(out + 16, prefix->challenge, 8);
	put_le32(out + 24, prefix->unknown);
}

// NT hash: MD4 of the password (at most 128 bytes of client text) in UCS-2LE.
bool make_ntlm_hash(TDSSOCKET *tds, const DSTR *password, unsigned char ntlm_hash[16])
{
	secret_buf ucs2(max_name_bytes * 2);
	const int n = convert_cut_to_ucs2le(tds, tds_dstr_cstr(password), tds_dstr_len(password), ucs2.data(),
					    ucs2.size());
	if (n < 0)
		return false;
	MD4_CTX ctx;
	MD4Init(&ctx);
	MD4Update(&ctx, ucs2.data(), (size_t) n);
	MD4Final(&ctx, ntlm_hash);
	return true;
}

// NTLMv2 hash: HMAC-MD5 under the NT hash of the upper-cased user and the domain, both in UCS-2LE.
bool make_ntlm_v2_hash(TDSSOCKET *tds, const char *domain, size_t domain_len, const char *user, size_t user_len,
		       const unsigned char ntlm_hash[16], unsigned char ntlm_v2_hash[16])
{
	// the conversion reads at most max_name_bytes of the copy, cutting between characters
	secret_buf upper(max_name_bytes);
	const size_t copied = user_len > max_name_bytes ? max_name_bytes : user_len;
	memcpy(upper.data(), user, copied);
	convert_to_upper(upper.data(), copied);

	// each part is at most 128 bytes of client text, so at most 256 bytes of UCS-2LE
	secret_buf names(2 * max_name_bytes * 2);
	const int u = convert_cut_to_ucs2le(tds, reinterpret_cast<const char *>(upper.data()), user_len,
					    names.data(), max_name_bytes * 2);
	if (u < 0)
		return false;
	const int d = convert_cut_to_ucs2le(tds, domain, domain_len, names.data() + u, max_name_bytes * 2);
	if (d < 0)
		return false;
	hmac_md5(ntlm_hash, names.data(), (size_t) (u + d), ntlm_v2_hash);
	return true;
}

// HMAC-MD5(NTLMv2 hash, server challenge ‖ client data) followed by the client data.
unsigned char *make_lm_v2_response(const unsigned char ntlm_v2_hash[16], const unsigned char *client_data,
				   size_t client_data_len, const unsigned char challenge[8])
{
	const size_t mac_len = 8 + client_data_len;
	auto *mac_data = static_cast<unsigned char *>(tds_malloc(mac_len));
	auto *out = static_cast<unsigned char *>(tds_malloc(16 + client_data_len));
	if (!mac_data || !out) {
		free(mac_data);
		free(out);
		return nullptr;
	}
	memcpy(mac_data, challenge, 8);
	memcpy(mac_data + 8, client_data, client_data_len);
	hmac_md5(ntlm_v2_hash, mac_data, mac_len, out);
	memcpy(out + 16, client_data, client_data_len);
	explicit_bzero(mac_data, mac_len);
	free(mac_data);
	return out;
}

// 7 key bytes spread over 8, with odd parity, as a DES key schedule.
void tds_convert_key(const unsigned char key_56[7], DES_KEY *ks)
{
	unsigned char key[8];
	key[0] = key_56[0];
	key[1] = (unsigned char) ((key_56[0] << 7) | (key_56[1] >> 1));
	key[2] = (unsigned char) ((key_56[1] << 6) | (key_56[2] >> 2));
	key[3] = (unsigned char) ((key_56[2] << 5) | (key_56[3] >> 3));
	key[4] = (unsigned char) ((key_56[3] << 4) | (key_56[4] >> 4));
	key[5] = (unsigned char) ((key_56[4] << 3) | (key_56[5] >> 5));
	key[6] = (unsigned char) ((key_56[5] << 2) | (key_56[6] >> 6));
	key[7] = (unsigned char) (key_56[6] << 1);
	tds_des_set_odd_parity(key);
	tds_des_set_key(ks, key, sizeof(key));
	explicit_bzero(key, sizeof(key));
}

// The 8-byte challenge under each of the three 7-byte thirds of a 21-byte key.
void tds_encrypt_answer(const unsigned char hash[21], const unsigned char challenge[8], unsigned char answer[24])
{
	DES_KEY ks;
	for (int i = 0; i < 3; i++) {
		tds_convert_key(hash + 7 * i, &ks);
		tds_des_ecb_encrypt(challenge, 8, &ks, answer + 8 * i);
	}
	explicit_bzero(&ks, sizeof(ks));
}

int tds_answer_challenge_ntlmv2(TDSSOCKET *tds, TDSCONNECTION *connection, const unsigned char challenge[8],
				const unsigned char ntlm_hash[16], const unsigned char *names_blob,
				int names_blob_len, TDSANSWER *answer, unsigned char **ntlm_v2_response)
{
	const char *user_name = tds_dstr_cstr(&connection->user_name);
	const char *sep = strchr(user_name, '\\');
	if (!sep)
		return 0;
	const char *user = sep + 1;

	unsigned char ntlm_v2_hash[16];
	if (!make_ntlm_v2_hash(tds, user_name, (size_t) (sep - user_name), user, strlen(user), ntlm_hash,
			       ntlm_v2_hash))
		return 0;

	// LMv2: over the blob's client nonce only
	unsigned char *lm = make_lm_v2_response(ntlm_v2_hash, names_blob + 16, 8, challenge);
	unsigned char *nt = lm ? make_lm_v2_response(ntlm_v2_hash, names_blob, (size_t) names_blob_len, challenge)
			       : nullptr;
	explicit_bzero(ntlm_v2_hash, sizeof(ntlm_v2_hash));
	if (!nt) {
		if (lm) {
			explicit_bzero(lm, 24);
			free(lm);
		}
		return 0;
	}
	memcpy(answer->lm_resp, lm, 24);
	explicit_bzero(lm, 24);
	free(lm);
	*ntlm_v2_response = nt;
	return 1;
}

// Responses and the flags to send for one challenge; 1, or 0 with nothing to send.
int tds_answer_challenge(TDSSOCKET *tds, TDSCONNECTION *connection, const unsigned char challenge[8],
			 TDS_UINT *flags, const unsigned char *names_blob, int names_blob_len, TDSANSWER *answer,
			 unsigned char **ntlm_v2_response)
{
	memset(answer, 0, sizeof(*answer));
	*ntlm_v2_response = nullptr;

	if (connection->use_ntlmv2 && !names_blob) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "NTLMv2 asked for, but the challenge has no target information\n");
		return 0;
	}

	unsigned char ntlm_hash[21] = {};
	if (!make_ntlm_hash(tds, &connection->password, ntlm_hash)) {
		explicit_bzero(ntlm_hash, sizeof(ntlm_hash));
		return 0;
	}

	if (connection->use_ntlmv2) {
		const int rc = tds_answer_challenge_ntlmv2(tds, connection, challenge, ntlm_hash, names_blob,
							   names_blob_len, answer, ntlm_v2_response);
		explicit_bzero(ntlm_hash, sizeof(ntlm_hash));
		*flags &= ~(TDS_UINT) 0x4000;
		return rc;
	}

	unsigned char session_challenge[16];
	const unsigned char *to_answer = challenge;
	if (*flags & ntlm_flag_esess) {
		// NTLM2 session response: the answered challenge mixes in a client nonce
		unsigned char nonce[8];
		if (!generate_random_buffer(nonce, sizeof(nonce))) {
			explicit_bzero(ntlm_hash, sizeof(ntlm_hash));
			return 0;
		}
		memcpy(answer->lm_resp, nonce, 8);
		MD5_CTX ctx;
		MD5Init(&ctx);
		MD5Update(&ctx, challenge, 8);
		MD5Update(&ctx, nonce, 8);
		MD5Final(&ctx, session_challenge);
		to_answer = session_challenge;
	}
	// the NT hash followed by five zero bytes
	tds_encrypt_answer(ntlm_hash, to_answer, answer->nt_resp);
	explicit_bzero(ntlm_hash, sizeof(ntlm_hash));
	explicit_bzero(session_challenge, sizeof(session_challenge));
	*flags = 0x8201;
	return 1;
}

int tds7_send_auth(TDSSOCKET *tds, const unsigned char challenge[8], TDS_UINT flags, const unsigned char *names_blob,
		   int names_blob_len)
{
	TDSCONNECTION *connection = tds->connection;
	if (!connection)
		return 0;
	const char *user_name = tds_dstr_cstr(&connection->user_name);
	const char *sep = strchr(user_name, '\\');
	if (!sep)
		return 0;
	const char *user = sep + 1;

	// names first, so that a name that cannot be converted leaves nothing half written
	std::vector<unsigned char> domain2, user2, host2;
	if (!to_ucs2le(tds, user_name, (size_t) (sep - user_name), domain2) || !to_ucs2le(tds, user, strlen(user), user2) ||
	    !to_ucs2le(tds, tds_dstr_cstr(&connection->client_host_name), tds_dstr_len(&connection->client_host_name),
		       host2)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "NTLM: a name cannot be converted to UCS-2LE\n");
		return 0;
	}

	TDSANSWER answer;
	unsigned char *v2 = nullptr;
	if (!tds_answer_challenge(tds, connection, challenge, &flags, names_blob, names_blob_len, &answer, &v2)) {
		explicit_bzero(&answer, sizeof(answer));
		return 0;
	}
	auto release = [&] {
		explicit_bzero(&answer, sizeof(answer));
		if (v2) {
			explicit_bzero(v2, (size_t) names_blob_len + 16);
			free(v2);
			v2 = nullptr;
		}
	};

	const size_t d2 = domain2.size(), u2 = user2.size(), h2 = host2.size();
	const size_t lm_len = 24;
	const size_t nt_len = v2 ? (size_t) names_blob_len + 16 : 24;
	if (d2 > 0xffff || u2 > 0xffff || h2 > 0xffff || nt_len > 0xffff) {
		release();
		return 0;
	}
	const size_t names_end = 64 + d2 + u2 + h2;

	unsigned char head[64] = {};
	memcpy(head, ntlm_signature, 8);
	put_le32(head + 8, 3);
	auto field = [&](unsigned char *p, size_t len, size_t offset) {
		put_le16(p, (unsigned) len);
		put_le16(p + 2, (unsigned) len);
		put_le32(p + 4, (TDS_UINT) offset);
	};
	field(head + 12, lm_len, names_end);
	field(head + 20, nt_len, names_end + lm_len);
	field(head + 28, d2, 64);
	field(head + 36, u2, 64 + d2);
	field(head + 44, h2, 64 + d2 + u2);
	field(head + 52, 0, names_end + lm_len + nt_len);
	put_le32(head + 60, flags);

	tds->out_flag = TDS_PKT_SSPI;
	tds_put_n(tds, head, sizeof(head));
	tds_put_n(tds, domain2.data(), d2);
	tds_put_n(tds, user2.data(), u2);
	tds_put_n(tds, host2.data(), h2);
	tds_put_n(tds, answer.lm_resp, lm_len);
	tds_put_n(tds, v2 ? v2 : answer.nt_resp, nt_len);
	release();

	const int rc = tds_flush_packet(tds);
	// the sent packet stays in the output buffer otherwise
	if (tds->out_buf)
		explicit_bzero(tds->out_buf, (size_t) tds->env.block_size);
	return rc;
}

} // namespace

int (*tds_ntlm_random)(unsigned char *out, int len) = RAND_bytes;

int tds_ntlm_free(TDSSOCKET *, TDSAUTHENTICATION *tds_auth)
{
	auto *auth = reinterpret_cast<TDSNTLMAUTH *>(tds_auth);
	free(auth->tds_auth.packet);
	free(auth);
	return 1;
}

int tds_ntlm_handle_next(TDSSOCKET *tds, TDSAUTHENTICATION *, size_t len)
{
	// A challenge too short for its fixed fields, or one larger than any token can be.
	if (len < 32 || len > 0xffff)
		return 0;

	std::vector<unsigned char> token(len);
	if (!tds_get_n(tds, token.data(), 12))
		return 0;
	if (memcmp(token.data(), ntlm_signature, 8) != 0 || get_le32(token.data() + 8) != 2) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "NTLM: the authentication token is no challenge\n");
		return 0;
	}
	if (!tds_get_n(tds, token.data() + 12, (int) len - 12))
		return 0;

	const TDS_UINT target_name_offset = get_le32(token.data() + 16);
	const TDS_UINT flags = get_le32(token.data() + 20);
	unsigned char challenge[8];
	memcpy(challenge, token.data() + 24, 8);
	TDSDUMP_BUF(TDS_DBG_INFO1, "TDS_AUTH_TOKEN nonce", challenge, 8);

	// The target-name offset tells how long the header is: target information and version
	// are there only when the header reaches past them.
	size_t where = 32;
	size_t info_len = 0, info_offset = 0;
	if (target_name_offset >= 48 && where + 16 <= len) {
		info_len = get_le16(token.data() + 40);
		info_offset = get_le32(token.data() + 44);
		where = 48;
		if (target_name_offset >= 56 && where + 8 <= len)
			where = 56;
	}

	secret_buf blob;
	if (info_len > 0 && info_offset >= where && info_offset <= len && info_len <= len - info_offset) {
		names_blob_prefix_t prefix;
		if (!fill_names_blob_prefix(&prefix))
			return 0;
		blob.b.assign(names_blob_head + info_len + 4, 0);
		put_names_blob_prefix(blob.data(), &prefix);
		memcpy(blob.data() + names_blob_head, token.data() + info_offset, info_len);
		explicit_bzero(&prefix, sizeof(prefix));
		where = info_offset + info_len;
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "Draining %d bytes\n", (int) (len - where));

	return tds7_send_auth(tds, challenge, flags, blob.size() ? blob.data() : nullptr, (int) blob.size());
}

TDSAUTHENTICATION *tds_ntlm_get_auth(TDSSOCKET *tds)
{
	TDSCONNECTION *connection = tds->connection;
	if (!connection)
		return nullptr;
	const char *user_name = tds_dstr_cstr(&connection->user_name);
	const char *sep = strchr(user_name, '\\');
	if (!sep)
		return nullptr;

	const size_t host_len = tds_dstr_len(&connection->client_host_name);
	const size_t domain_len = (size_t) (sep - user_name);
	const size_t len = 40 + host_len + domain_len;
	// it travels in LOGIN7, whose fields are 16 bits wide
	if (len > 0xffff)
		return nullptr;

	auto *auth = static_cast<TDSNTLMAUTH *>(tds_calloc(1, sizeof(TDSNTLMAUTH)));
	auto *packet = static_cast<unsigned char *>(tds_malloc(len));
	if (!auth || !packet) {
		free(auth);
		free(packet);
		return nullptr;
	}

	static const unsigned char version[8] = {0x05, 0x01, 0x28, 0x0a, 0x00, 0x00, 0x00, 0x0f};
	memcpy(packet, ntlm_signature, 8);
	put_le32(packet + 8, 1);
	// UNICODE, NTLM, OEM domain and workstation supplied, ALWAYS_SIGN, extended session security
	put_le32(packet + 12, 0x8b201);
	put_le16(packet + 16, (unsigned) domain_len);
	put_le16(packet + 18, (unsigned) domain_len);
	put_le32(packet + 20, (TDS_UINT) (40 + host_len));
	put_le16(packet + 24, (unsigned) host_len);
	put_le16(packet + 26, (unsigned) host_len);
	put_le32(packet + 28, 40);
	memcpy(packet + 32, version, 8);
	memcpy(packet + 40, tds_dstr_cstr(&connection->client_host_name), host_len);
	memcpy(packet + 40 + host_len, user_name, domain_len);

	auth->tds_auth.packet = packet;
	auth->tds_auth.packet_len = (int) len;
	auth->tds_auth.free = tds_ntlm_free;
	auth->tds_auth.handle_next = tds_ntlm_handle_next;
	return &auth->tds_auth;
}
