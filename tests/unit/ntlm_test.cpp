// NTLM login: the negotiate message, the authenticate message answering a server challenge
// (plain NTLM, NTLM2 session response, NTLMv2), and challenges that are wrong.
// Expected responses are recomputed here from the definitions with OpenSSL's digests and
// DES, and checked against the published MS-NLMP example values.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tds.h"
#include "tdsiconv.h"
#include "token_harness.h"
#include "wire_harness.h"

// OpenSSL's one-call digests (their headers' context names clash with the library's).
extern "C" unsigned char *MD4(const unsigned char *d, size_t n, unsigned char *md);
extern "C" unsigned char *MD5(const unsigned char *d, size_t n, unsigned char *md);

namespace {

using wire::Bytes;
using wire::hex;

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The range must lie inside b, as nothing here checks it. That is why sent() first asks for 64
// bytes and check_v2 for 48 before they slice fixed fields.
Bytes sub(const Bytes &b, size_t from, size_t len)
{
	return Bytes(b.begin() + (long) from, b.begin() + (long) (from + len));
}

Bytes le16(unsigned v)
{
	return {(unsigned char) v, (unsigned char) (v >> 8)};
}

Bytes le32(uint32_t v)
{
	return {(unsigned char) v, (unsigned char) (v >> 8), (unsigned char) (v >> 16), (unsigned char) (v >> 24)};
}

// Each higher byte is widened before its shift. As a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const Bytes &b, size_t at)
{
	return b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

unsigned get16(const Bytes &b, size_t at)
{
	return b[at] | (unsigned) b[at + 1] << 8;
}

// Latin-1 text (given as code points 0..255) in UCS-2LE.
Bytes ucs2(std::u32string_view s)
{
	// One 16-bit unit is written per character, low byte first, so U+00FC becomes fc 00. Surrogate
	// pairs are not produced.
	Bytes out;
	for (char32_t c : s) {
		out.push_back((unsigned char) c);
		out.push_back((unsigned char) (c >> 8));
	}
	return out;
}

// Each char is widened as it stands. Where char is signed, a byte from 0x80 up would turn into a
// huge code point, so non-ASCII text has to go through the U"" overload.
Bytes ucs2(std::string_view ascii)
{
	return ucs2(std::u32string(ascii.begin(), ascii.end()));
}

/* ---- the responses, from their definitions ---- */

Bytes ref_md4(const Bytes &m)
{
	Bytes d(16);
	MD4(m.data(), m.size(), d.data());
	return d;
}

Bytes ref_md5(const Bytes &m)
{
	Bytes d(16);
	MD5(m.data(), m.size(), d.data());
	return d;
}

Bytes ref_hmac(const Bytes &key, const Bytes &data)
{
	Bytes d(16);
	unsigned len = 16;
	HMAC(EVP_md5(), key.data(), (int) key.size(), data.data(), data.size(), d.data(), &len);
	return d;
}

// Three DES encryptions of the challenge under the 56-bit thirds of the hash and 5 zeros:
// each 7-bit group of a third becomes the high bits of one key byte.
Bytes ref_des_answer(const Bytes &hash16, const Bytes &challenge)
{
	// The 16 hash bytes plus 5 zeros make 168 bits, exactly three groups of 56.
	Bytes key21 = hash16;
	key21.resize(21, 0);
	Bytes out;
	for (int third = 0; third < 3; third++) {
		DES_cblock key;
		for (int i = 0; i < 8; i++) {
			unsigned v = 0;
			for (int bit = 0; bit < 7; bit++) {
				// n counts bits from the most significant bit of byte 0. The second third starts
				// at n = 56, the top bit of byte 7, and the last bit read is n = 167, the lowest
				// bit of byte 20.
				const int n = third * 56 + i * 7 + bit;
				v = (v << 1) | ((key21[(size_t) n / 8] >> (7 - n % 8)) & 1);
			}
			key[i] = (unsigned char) (v << 1);
		}
		DES_key_schedule ks;
		// The low bit of each key byte is DES parity and stays 0 here. The checking variant of
		// this call would refuse such keys, so the unchecked one is needed.
		DES_set_key_unchecked(&key, &ks);
		DES_cblock in, enc;
		memcpy(in, challenge.data(), 8);
		DES_ecb_encrypt(&in, &enc, &ks, DES_ENCRYPT);
		out.insert(out.end(), enc, enc + 8);
	}
	return out;
}

std::string upper(std::string s)
{
	// The cast keeps the argument in the range toupper accepts, which a negative char would leave.
	for (auto &c : s)
		c = (char) toupper((unsigned char) c);
	return s;
}

/* ---- the MS-NLMP examples ---- */

const Bytes server_challenge = hex("0123456789abcdef");
// target information: domain "Domain", server "Server", end of list
const Bytes nlmp_target_info =
	hex("02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200 00000000");
// These three values anchor the ref_ functions. The plain NTLM test recomputes the first and the
// third, and the NTLMv2 test the second, so an error in the reference code shows up apart from one
// in the library.
const Bytes nlmp_nt_hash = hex("a4f49c406510bdcab6824ee7c30fd852");
const Bytes nlmp_v2_hash = hex("0c868a403bfd7a93a3001ef22ef02e3f");
const Bytes nlmp_v1_response = hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

constexpr uint32_t flag_esess = 0x80000;

/* ---- canned challenges ---- */

struct Challenge {
	// Bit 0x80000 is clear in this default, so a client without NTLMv2 gives the plain NTLM
	// answer. Tests of the NTLM2 session response pass 0xe20a8233, which differs in that bit
	// alone.
	uint32_t flags = 0xe2028233;
	Bytes nonce = server_challenge;
	uint32_t name_offset = 56;	// how long the header says it is
	Bytes target_info;
	// While these are unset, challenge() writes the true size and offset of the target
	// information.
	std::optional<unsigned> info_len;	// as written, when it lies
	std::optional<uint32_t> info_offset;
	std::optional<size_t> cut_to;		// the token ends here

	// The setters return a reference to the object itself so that calls can be chained on a
	// temporary. The result must be used or copied within the same full expression, because the
	// temporary ends there.
	Challenge &with_flags(uint32_t f) { flags = f; return *this; }
	Challenge &header(uint32_t offset) { name_offset = offset; return *this; }
	Challenge &info(Bytes b) { target_info = std::move(b); return *this; }
	Challenge &info_len_as(unsigned n) { info_len = n; return *this; }
	Challenge &info_offset_as(uint32_t n) { info_offset = n; return *this; }
	Challenge &cut(size_t n) { cut_to = n; return *this; }
};

Bytes challenge(const Challenge &c)
{
	// The header really written is 56, 48 or 32 bytes, whatever name_offset claims. With 52 the
	// token has a 48-byte header and the information starts at 48; with 40 it has just the 32
	// fixed bytes and no fields describing the information that follows.
	const size_t header = c.name_offset >= 56 ? 56 : c.name_offset >= 48 ? 48 : 32;
	// Fixed part: signature at 0, message type 2 at 8, two name lengths at 12, name offset at 16,
	// flags at 20 and the 8-byte nonce at 24, ending at 32.
	Bytes t = cat({Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0}, le32(2), le16(0), le16(0), le32(c.name_offset),
		       le32(c.flags), c.nonce});
	if (header >= 48) {
		const unsigned len = c.info_len.value_or((unsigned) c.target_info.size());
		// The information's length stands at 40, its repetition at 42 and its offset at 44. By
		// default the offset is the size of the header written, which is where the information
		// gets appended.
		t = cat({t, Bytes(8, 0), le16(len), le16(len), le32(c.info_offset.value_or((uint32_t) header))});
	}
	if (header >= 56)
		t = cat({t, hex("0501280a0000000f")});
	t = cat({t, c.target_info});
	// The cut comes last, so lengths and offsets already written still describe the uncut token.
	if (c.cut_to)
		t.resize(*c.cut_to);
	return t;
}

/* ---- a client connection in the middle of its login ---- */

struct Authenticate {
	// The message with its packet headers removed, kept so that tests can check the offsets as
	// well as the extracted fields.
	Bytes raw;
	Bytes lm, nt, domain, user, host;
	uint32_t flags = 0;
};

// Owns the connection settings and the authentication object for one socket pair. The constructor
// leaves the client where the negotiate message is built and no challenge has come; answer() then
// supplies the challenge and sent() collects the reply.
class Login {
public:
	Login(const char *charset, std::string_view user, std::string_view password, std::string_view host, bool v2)
	{
		TDSSOCKET *t = pair.tds;
		t->tds_version = 0x701;
		t->emul_little_endian = 1;
		tds_iconv_open(t, charset);
		conn = tds_alloc_connection(nullptr);
		tds_dstr_copyn(&conn->user_name, user.data(), user.size());
		tds_dstr_copyn(&conn->password, password.data(), password.size());
		tds_dstr_copyn(&conn->client_host_name, host.data(), host.size());
		conn->use_ntlmv2 = v2;
		t->connection = conn;
		// This has to come last, since the negotiate message is built from the names just stored
		// in the connection. The result is null if the login is refused, for instance for a user
		// name without a domain, so tests check it before use.
		auth = tds_ntlm_get_auth(t);
	}
	~Login()
	{
		if (auth) {
			EXPECT_EQ(auth->free(pair.tds, auth), 1);
		}
		// The pair is a member and is destroyed after this body. Its socket must not be left
		// pointing at the connection freed on the next line.
		pair.tds->connection = nullptr;
		tds_free_connection(conn);
	}

	TDSSOCKET *tds() const { return pair.tds; }

	// The challenge in reply packets cut at the given offsets, handed to the record.
	int answer(const Bytes &token, std::span<const size_t> cuts = {}, size_t len = 0)
	{
		pair.feed(wire::packetize(token, cuts));
		// A len of 0 stands for the token's own size. An announced length of 0 therefore cannot be
		// tested through this method, and the malformed-challenge test calls handle_next itself.
		return auth->handle_next(pair.tds, auth, len ? len : token.size());
	}

	// What the client sent: nothing, or one authenticate message in SSPI packets.
	std::optional<Authenticate> sent()
	{
		const Bytes stream = pair.drain();
		if (stream.empty())
			return std::nullopt;
		Authenticate a;
		const auto packets = wire::split_packets(stream);
		for (size_t i = 0; i < packets.size(); i++) {
			EXPECT_EQ(packets[i].type, TDS_PKT_SSPI);
			// The last packet carries status 1 and the ones before it 0, so a long answer must be
			// closed exactly once.
			EXPECT_EQ(packets[i].status, i + 1 == packets.size() ? 1 : 0);
			a.raw.insert(a.raw.end(), packets[i].payload.begin(), packets[i].payload.end());
		}
		const Bytes &r = a.raw;
		// The fixed part ends at 64 with the flags. ADD_FAILURE does not stop the function, so the
		// early return is what keeps the reads below inside the message.
		if (r.size() < 64) {
			ADD_FAILURE() << "authenticate message of " << r.size() << " bytes";
			return a;
		}
		EXPECT_EQ(sub(r, 0, 12), hex("4e544c4d53535000 03000000"));
		// A field is described by 8 bytes: length, maximum length and a 32-bit offset from the
		// start of the message.
		auto field = [&](size_t at) {
			const unsigned len = get16(r, at), max = get16(r, at + 2);
			const uint32_t off = get32(r, at + 4);
			EXPECT_EQ(len, max) << "field at " << at;
			// The offset is tested first, so the subtraction cannot go below zero, and no sum of
			// offset and length is formed that could wrap.
			if (off > r.size() || len > r.size() - off) {
				ADD_FAILURE() << "field at " << at << " beyond the message";
				return Bytes{};
			}
			return sub(r, off, len);
		};
		// The descriptors stand in a different order from the data: LM and NT are described first
		// but stored last, after domain, user and host.
		a.lm = field(12);
		a.nt = field(20);
		a.domain = field(28);
		a.user = field(36);
		a.host = field(44);
		EXPECT_EQ(get16(r, 52), 0u) << "session key";
		EXPECT_EQ(get32(r, 56), r.size()) << "session key offset is the end of the message";
		a.flags = get32(r, 60);
		// the pieces follow one another in this order, without gaps
		EXPECT_EQ(r.size(), 64 + a.domain.size() + a.user.size() + a.host.size() + a.lm.size() + a.nt.size());
		EXPECT_EQ(get32(r, 32), 64u);
		// This is the LM offset, at 12 + 4. For "Domain", "User" and "COMPUTER" the names take 12
		// + 8 + 16 bytes, so LM starts at 64 + 36 = 100.
		EXPECT_EQ(get32(r, 14 + 2), 64 + a.domain.size() + a.user.size() + a.host.size());
		return a;
	}

	wire::Pair pair;
	TDSCONNECTION *conn = nullptr;
	TDSAUTHENTICATION *auth = nullptr;
};

/* ---- negotiate message ---- */

TEST(NtlmNegotiate, MessageBytes)
{
	// The expected text is one byte per character here, unlike in the authenticate message. The
	// host is stored first, at 0x28, and the domain after it: "ws1" puts the domain at 0x2b. An
	// empty field still gets the offset where its data would stand.
	struct {
		const char *name;
		std::string user, host;
		const char *bytes;
	} cases[] = {
		{"domain and host", "DOM\\bob", "ws1",
		 "4e544c4d53535000 01000000 01b20800 0300 0300 2b000000 0300 0300 28000000 0501280a0000000f"
		 " 777331 444f4d"},
		{"empty domain", "\\bob", "ws1",
		 "4e544c4d53535000 01000000 01b20800 0000 0000 2b000000 0300 0300 28000000 0501280a0000000f 777331"},
		{"domain ends at the first backslash", "A\\B\\c", "",
		 "4e544c4d53535000 01000000 01b20800 0100 0100 28000000 0000 0000 28000000 0501280a0000000f 41"},
	};
	for (const auto &c : cases) {
		Login l("ISO-8859-1", c.user, "pw", c.host, false);
		ASSERT_NE(l.auth, nullptr) << c.name;
		EXPECT_EQ(Bytes(l.auth->packet, l.auth->packet + l.auth->packet_len), hex(c.bytes)) << c.name;
		EXPECT_EQ(l.auth->handle_next, tds_ntlm_handle_next);
		EXPECT_EQ(l.auth->free, tds_ntlm_free);
	}
}

// The name "bob" has no backslash and so no domain. The second case uses a socket to which no
// connection settings were attached. Both must give null instead of a partly built message.
TEST(NtlmNegotiate, RefusedWithoutDomainUserOrSettings)
{
	Login plain("ISO-8859-1", "bob", "pw", "ws1", false);
	EXPECT_EQ(plain.auth, nullptr);

	wire::Pair bare;
	EXPECT_EQ(tds_ntlm_get_auth(bare.tds), nullptr);
}

/* ---- the three kinds of response ---- */

// Plain NTLM with the MS-NLMP example, the challenge arriving as an AUTH token cut into
// packets at every offset.
TEST(NtlmAnswer, PlainNtlmMatchesPublishedExample)
{
	EXPECT_EQ(ref_md4(ucs2("Password")), nlmp_nt_hash);
	EXPECT_EQ(ref_des_answer(nlmp_nt_hash, server_challenge), nlmp_v1_response);

	const Bytes token = challenge(Challenge());
	const Bytes reply = cat({Bytes{TDS_AUTH_TOKEN}, le16((unsigned) token.size()), token});
	for (const auto &cuts : tokens::every_cut(reply.size())) {
		Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", false);
		ASSERT_NE(l.auth, nullptr);
		// tds_process_auth is given just the socket, so the handler has to be reachable from
		// there. The pointer is cleared again after the call because the Login frees the object
		// itself.
		l.tds()->authentication = l.auth;
		l.pair.feed(wire::packetize(reply, cuts));
		// The marker byte has to be taken off first, as tds_process_auth continues with the length
		// behind it.
		ASSERT_EQ(tds_get_byte(l.tds()), TDS_AUTH_TOKEN);
		EXPECT_EQ(tds_process_auth(l.tds()), 1);
		l.tds()->authentication = nullptr;

		auto a = l.sent();
		ASSERT_TRUE(a);
		EXPECT_EQ(a->lm, Bytes(24, 0));
		EXPECT_EQ(a->nt, nlmp_v1_response);
		EXPECT_EQ(a->domain, ucs2("Domain"));
		EXPECT_EQ(a->user, ucs2("User"));
		EXPECT_EQ(a->host, ucs2("COMPUTER"));
		EXPECT_EQ(a->flags, 0x8201u);
		EXPECT_EQ(get32(a->raw, 16), 100u);	// LM after the names
		EXPECT_EQ(get32(a->raw, 24), 124u);	// NT after LM
		// the answer does not linger in the output buffer
		EXPECT_EQ(Bytes(l.tds()->out_buf, l.tds()->out_buf + l.tds()->env.block_size),
			  Bytes((size_t) l.tds()->env.block_size, 0));
	}
}

// With bit 0x80000 set, the LM field carries the client's 8-byte nonce followed by 16 zeros. The
// DES answer is then made over the first 8 bytes of MD5(server nonce, client nonce) in place of
// the server's nonce.
TEST(NtlmAnswer, Ntlm2SessionResponse)
{
	Bytes nonces[2];
	for (auto &nonce : nonces) {
		Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", false);
		ASSERT_EQ(l.answer(challenge(Challenge().with_flags(0xe20a8233))), 1);
		auto a = l.sent();
		ASSERT_TRUE(a);
		nonce = sub(a->lm, 0, 8);
		EXPECT_EQ(sub(a->lm, 8, 16), Bytes(16, 0));
		const Bytes session = sub(ref_md5(cat({server_challenge, nonce})), 0, 8);
		EXPECT_EQ(a->nt, ref_des_answer(nlmp_nt_hash, session));
		EXPECT_EQ(a->flags, 0x8201u);
	}
	EXPECT_NE(nonces[0], nonces[1]) << "the client nonce is fresh each time";
}

// Checks an NTLMv2 answer against the definitions; the blob's target information is returned.
Bytes check_v2(const Authenticate &a, const Bytes &nt_hash, const std::string &user, const std::string &domain)
{
	// The answer is a 16-byte HMAC and a blob. The blob has 28 bytes before the target information
	// and 4 after it, so 48 is the size with no information at all. EXPECT does not stop the
	// function, hence the return.
	EXPECT_GE(a.nt.size(), 16u + 32u);
	if (a.nt.size() < 48)
		return {};
	const Bytes blob = sub(a.nt, 16, a.nt.size() - 16);
	EXPECT_EQ(sub(blob, 0, 8), hex("0101000000000000"));
	// The timestamp is little-endian at bytes 8 to 15 of the blob, so the loop starts from the
	// highest byte.
	uint64_t ts = 0;
	for (int i = 7; i >= 0; i--)
		ts = ts << 8 | blob[8 + (size_t) i];
	// NT time counts 100 ns steps from 1601. Dividing by 10000000 gives seconds, and 11644473600
	// is the number of seconds from 1601 to 1970.
	const int64_t unix_seconds = (int64_t) (ts / 10000000) - 11644473600LL;
	EXPECT_LT(std::llabs(unix_seconds - (int64_t) time(nullptr)), 600) << "timestamp in NT time";
	const Bytes nonce = sub(blob, 16, 8);
	EXPECT_EQ(sub(blob, 24, 4), Bytes(4, 0));
	EXPECT_EQ(sub(blob, blob.size() - 4, 4), Bytes(4, 0));

	// The user name is upper-cased for the hash but the domain keeps its case. Changing either
	// would alter both HMACs below.
	const Bytes v2_hash = ref_hmac(nt_hash, cat({ucs2(upper(user)), ucs2(domain)}));
	EXPECT_EQ(sub(a.nt, 0, 16), ref_hmac(v2_hash, cat({server_challenge, blob})));
	EXPECT_EQ(a.lm, cat({ref_hmac(v2_hash, cat({server_challenge, nonce})), nonce}));
	return sub(blob, 28, blob.size() - 32);
}

TEST(NtlmAnswer, Ntlmv2MatchesPublishedHash)
{
	EXPECT_EQ(ref_hmac(nlmp_nt_hash, cat({ucs2("USER"), ucs2("Domain")})), nlmp_v2_hash);

	Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", true);
	const uint32_t flags = 0xe28ac235;	// with 0x4000, which the answer must drop
	ASSERT_EQ(l.answer(challenge(Challenge().with_flags(flags).info(nlmp_target_info))), 1);
	auto a = l.sent();
	ASSERT_TRUE(a);
	// NTLMv2 sends the server's flags back with that bit cleared, so 0xe28ac235 becomes
	// 0xe28a8235. The other two kinds of answer send 0x8201. Bit 0x80000 is set here too, yet the
	// NTLMv2 setting decides the kind.
	EXPECT_EQ(a->flags, flags & ~0x4000u);
	EXPECT_EQ(a->nt.size(), 16 + 28 + nlmp_target_info.size() + 4);
	EXPECT_EQ(check_v2(*a, nlmp_nt_hash, "User", "Domain"), nlmp_target_info);
	EXPECT_EQ(a->domain, ucs2("Domain"));
	EXPECT_EQ(a->user, ucs2("User"));
}

/* ---- what the challenge's header says ---- */

TEST(NtlmAnswer, ChallengeLayouts)
{
	// One item of 1200 bytes with its 4-byte head and a 4-byte end mark, 1208 in all. The NT field
	// then takes 16 + 28 + 1208 + 4 = 1256 bytes.
	const Bytes big_info = [] {
		Bytes b = cat({le16(2), le16(1200), Bytes(1200, 'x'), le32(0)});
		return b;
	}();
	// The usual token is 56 + 36 = 92 bytes. A length of 200 at offset 56 would end at 256. The
	// offset 0xfffffff0 plus 36 wraps to 20 in 32 bits, so a bounds check that adds them in that
	// width would let it through.
	struct {
		const char *name;
		Challenge c;
		bool v2_answers;
		Bytes info;	// what NTLMv2 finds as target information
	} cases[] = {
		{"header with version", Challenge().info(nlmp_target_info), true, nlmp_target_info},
		{"header without version", Challenge().header(48).info(nlmp_target_info), true, nlmp_target_info},
		{"info beyond a version-less header", Challenge().header(52).info(nlmp_target_info), true,
		 nlmp_target_info},
		{"large info: answer in several packets", Challenge().info(big_info), true, big_info},
		{"header too short for info fields", Challenge().header(40).info(nlmp_target_info), false, {}},
		{"info length beyond the token", Challenge().info(nlmp_target_info).info_len_as(200), false, {}},
		{"info offset beyond the token", Challenge().info(nlmp_target_info).info_offset_as(0xfffffff0u), false, {}},
		{"info offset inside the header", Challenge().info(nlmp_target_info).info_offset_as(40), false, {}},
		{"no info", Challenge(), false, {}},
		{"fixed fields only", Challenge().cut(32), false, {}},
	};
	for (const auto &c : cases) {
		const Bytes token = challenge(c.c);
		{
			// The plain answer needs just the nonce from the fixed fields, so it must succeed even
			// when the target information is unusable. NTLMv2 has to copy that information into
			// its blob and must refuse the same tokens without sending anything.
			Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", false);
			EXPECT_EQ(l.answer(token), 1) << c.name;
			auto a = l.sent();
			ASSERT_TRUE(a) << c.name;
			EXPECT_EQ(a->nt, nlmp_v1_response) << c.name;
			// the whole token was consumed: what follows it is read next
			l.pair.feed(wire::packetize(Bytes{0xfd}, {}));
			EXPECT_EQ(tds_get_byte(l.tds()), 0xfd) << c.name;
		}
		{
			Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", true);
			EXPECT_EQ(l.answer(token), c.v2_answers ? 1 : 0) << c.name;
			auto a = l.sent();
			EXPECT_EQ(a.has_value(), c.v2_answers) << c.name;
			if (a && c.v2_answers) {
				EXPECT_EQ(check_v2(*a, nlmp_nt_hash, "User", "Domain"), c.info) << c.name;
			}
		}
	}
}

TEST(NtlmAnswer, MalformedChallengesFailCleanly)
{
	const Bytes good = challenge(Challenge().info(nlmp_target_info));
	Bytes bad_signature = good;
	bad_signature[4] = 'X';
	Bytes wrong_type = good;
	wrong_type[8] = 3;
	struct {
		const char *name;
		Bytes fed;
		size_t len;		// as the AUTH token announces it
		bool peer_gone;		// nothing follows what was fed
		// The length alone is enough to refuse these, so no byte of the token may be taken. The
		// next read must return the first fed byte, or the marker 0xfd when nothing was fed.
		bool reads_nothing;
	} cases[] = {
		{"shorter than the fixed fields", sub(good, 0, 31), 31, false, true},
		{"empty", {}, 0, false, true},
		{"bad signature", bad_signature, bad_signature.size(), false, false},
		{"wrong message type", wrong_type, wrong_type.size(), false, false},
		{"connection lost inside the token", sub(good, 0, 40), good.size(), true, false},
		{"connection lost inside the header", sub(good, 0, 10), good.size(), true, false},
	};
	for (bool v2 : {false, true}) {
		for (const auto &c : cases) {
			Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", v2);
			if (c.peer_gone) {
				l.pair.feed(wire::packetize(c.fed, {}));
				// Closing the peer's sending side makes the client's read end instead of waiting
				// for the missing bytes. The other direction stays open, so sent() can still see
				// whatever the client wrote.
				shutdown(l.pair.peer, SHUT_WR);
			} else {
				// the next token's marker follows the challenge
				l.pair.feed(wire::packetize(cat({c.fed, Bytes{0xfd}}), {}));
			}
			EXPECT_EQ(l.auth->handle_next(l.tds(), l.auth, c.len), 0) << c.name;
			EXPECT_FALSE(l.sent()) << c.name;
			if (c.reads_nothing) {
				EXPECT_EQ(tds_get_byte(l.tds()), c.fed.empty() ? 0xfd : c.fed[0]) << c.name;
			}
		}
	}
}

/* ---- passwords and names ---- */

TEST(NtlmAnswer, PasswordCutTo128Bytes)
{
	const std::string x128(128, 'x');
	struct {
		const char *name;
		const char *charset;
		std::string password;
		// The limit counts bytes in the client's character set, before conversion. In the last
		// case 126 + 2 bytes fit exactly, giving 127 characters and 254 hashed bytes.
		Bytes hashed;	// the UCS-2LE text that enters the NT hash
	} cases[] = {
		{"200 single-byte characters", "ISO-8859-1", x128 + std::string(72, 'y'), ucs2(x128)},
		{"exactly 128", "ISO-8859-1", x128, ucs2(x128)},
		// byte 128 falls inside a two-byte character: the cut comes before it
		{"UTF-8 character across byte 128", "UTF-8", std::string(127, 'x') + "\xc3\xa4" + "zz",
		 ucs2(std::string(127, 'x'))},
		{"UTF-8 character ending at byte 128", "UTF-8", std::string(126, 'x') + "\xc3\xa4" + "zz",
		 cat({ucs2(std::string(126, 'x')), ucs2(U"\u00e4")})},
	};
	for (const auto &c : cases) {
		Login l(c.charset, "Domain\\User", c.password, "COMPUTER", false);
		ASSERT_EQ(l.answer(challenge(Challenge())), 1) << c.name;
		auto a = l.sent();
		ASSERT_TRUE(a) << c.name;
		EXPECT_EQ(a->nt, ref_des_answer(ref_md4(c.hashed), server_challenge)) << c.name;
	}
}

// The same names in two client character sets give the same message, whose length fields
// count the UCS-2LE bytes actually written.
TEST(NtlmAnswer, NonAsciiNamesInUcs2)
{
	// The byte counts differ by form: "DÖM" has 4 bytes in UTF-8 and 3 in ISO-8859-1, but 6 in the
	// message. A length taken from the client's text would fail the field checks.
	struct {
		const char *charset;
		std::string user, password, host;
	} cases[] = {
		{"UTF-8", "D\xc3\x96M\\j\xc3\xbcrgen", "p\xc3\xa4ss", "h\xc3\xb6st"},
		{"ISO-8859-1", "D\xd6M\\j\xfcrgen", "p\xe4ss", "h\xf6st"},
	};
	for (const auto &c : cases) {
		for (bool v2 : {false, true}) {
			Login l(c.charset, c.user, c.password, c.host, v2);
			ASSERT_EQ(l.answer(challenge(Challenge().info(nlmp_target_info))), 1) << c.charset;
			auto a = l.sent();
			ASSERT_TRUE(a) << c.charset;
			EXPECT_EQ(a->domain, ucs2(U"D\u00d6M")) << c.charset;
			EXPECT_EQ(a->user, ucs2(U"j\u00fcrgen")) << c.charset;
			EXPECT_EQ(a->host, ucs2(U"h\u00f6st")) << c.charset;
			const Bytes nt_hash = ref_md4(ucs2(U"p\u00e4ss"));
			if (!v2) {
				EXPECT_EQ(a->nt, ref_des_answer(nt_hash, server_challenge)) << c.charset;
				continue;
			}
			// only ASCII letters are upper-cased: "JüRGEN"
			const Bytes v2_hash = ref_hmac(nt_hash, cat({ucs2(U"J\u00fcRGEN"), ucs2(U"D\u00d6M")}));
			// check_v2 widens its names as ASCII, so the HMAC is recomputed here from names
			// already in UCS-2LE.
			const Bytes blob = sub(a->nt, 16, a->nt.size() - 16);
			EXPECT_EQ(sub(a->nt, 0, 16), ref_hmac(v2_hash, cat({server_challenge, blob}))) << c.charset;
		}
	}
}

// NTLMv2 hashes at most 128 bytes of user and of domain, cut between two characters; the
// message itself carries the whole names.
TEST(NtlmAnswer, Ntlmv2HashesNamesCutTo128Bytes)
{
	const std::string u127(127, 'u'), d127(127, 'd');
	struct {
		const char *name;
		std::string user_name;
		// In the first case the user has 127 + 2 + 1 = 130 bytes and the two-byte character covers
		// the 128th and 129th. The hash gets the 127 letters before it, while the message carries
		// all 129 characters.
		Bytes hashed_user, hashed_domain, sent_user;
	} cases[] = {
		{"user across byte 128", "D\\" + u127 + "\xc3\xbc" + "x", ucs2(upper(u127)), ucs2("D"),
		 cat({ucs2(u127), ucs2(U"\u00fcx")})},
		{"domain across byte 128", d127 + "\xc3\xb6" + "\\u", ucs2("U"), ucs2(d127), ucs2("u")},
	};
	for (const auto &c : cases) {
		Login l("UTF-8", c.user_name, "Password", "COMPUTER", true);
		ASSERT_EQ(l.answer(challenge(Challenge().info(nlmp_target_info))), 1) << c.name;
		auto a = l.sent();
		ASSERT_TRUE(a) << c.name;
		EXPECT_EQ(a->user, c.sent_user) << c.name;
		const Bytes v2_hash = ref_hmac(nlmp_nt_hash, cat({c.hashed_user, c.hashed_domain}));
		const Bytes blob = sub(a->nt, 16, a->nt.size() - 16);
		EXPECT_EQ(sub(a->nt, 0, 16), ref_hmac(v2_hash, cat({server_challenge, blob}))) << c.name;
	}
}

// The byte 0xff does not occur in valid UTF-8. The negotiate message is still built, so the
// failure appears when the challenge is answered, and then no part of an answer may go out.
TEST(NtlmAnswer, UnconvertibleTextSendsNothing)
{
	struct {
		const char *name;
		std::string user, password;
	} cases[] = {
		{"password", "Domain\\User", "\xff\xfe"},
		{"user", "Domain\\Us\xffr", "Password"},
		{"domain", "Do\xffmain\\User", "Password"},
	};
	for (const auto &c : cases) {
		for (bool v2 : {false, true}) {
			Login l("UTF-8", c.user, c.password, "COMPUTER", v2);
			ASSERT_NE(l.auth, nullptr);
			EXPECT_EQ(l.answer(challenge(Challenge().info(nlmp_target_info))), 0) << c.name;
			EXPECT_FALSE(l.sent()) << c.name;
		}
	}
}

} // namespace

namespace {

// Replaces the client-nonce generator for one scope.
struct Generator {
	// The old pointer is saved before the new one is stored. Restoring in the destructor also
	// covers an ASSERT that leaves the test early, which would otherwise hand the replacement to
	// later tests.
	explicit Generator(int (*gen)(unsigned char *, int)) : saved(tds_ntlm_random) { tds_ntlm_random = gen; }
	~Generator() { tds_ntlm_random = saved; }
	int (*saved)(unsigned char *, int);
};

} // namespace

TEST(NtlmAnswer, FailingRandomGeneratorFailsTheLogin)
{
	// Both 0 and -1 mean failure, so a check for a non-zero result would accept the second. The
	// third generator shows that the result counts, not whether the buffer was filled.
	struct Gen {
		const char *name;
		int (*gen)(unsigned char *, int);
	} gens[] = {
		{"refuses", [](unsigned char *, int) { return 0; }},
		{"not supported", [](unsigned char *, int) { return -1; }},
		// weak bytes written, then failure reported
		{"fills and fails", [](unsigned char *out, int len) {
			 memset(out, 0x41, (size_t) len);
			 return 0;
		 }},
	};
	struct Kind {
		const char *name;
		bool v2;
		Challenge c;
	} kinds[] = {
		{"NTLMv2 client nonce", true, Challenge().info(nlmp_target_info)},
		{"NTLM2 session nonce", false, Challenge().with_flags(0xe20a8233)},
	};
	for (const Gen &g : gens) {
		for (const Kind &k : kinds) {
			SCOPED_TRACE(std::string(g.name) + ", " + k.name);
			// This ends with each round, so the generator set after the loops saves and restores
			// the real one.
			Generator failing(g.gen);
			Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", k.v2);
			ASSERT_NE(l.auth, nullptr);
			EXPECT_EQ(l.answer(challenge(k.c)), 0);
			EXPECT_FALSE(l.sent()) << "nothing is sent without fresh random bytes";
		}
	}
	// the generator is what the nonce comes from
	Generator fixed([](unsigned char *out, int len) {
		memset(out, 0x5a, (size_t) len);
		return 1;
	});
	Login l("ISO-8859-1", "Domain\\User", "Password", "COMPUTER", false);
	ASSERT_EQ(l.answer(challenge(Challenge().with_flags(0xe20a8233))), 1);
	auto a = l.sent();
	ASSERT_TRUE(a);
	EXPECT_EQ(sub(a->lm, 0, 8), Bytes(8, 0x5a));
}

TEST(NtlmSettings, Ntlmv2UnlessTheConfigurationSaysNo)
{
	// mkdtemp writes the final name into this array, so it cannot be a string literal.
	char tmpl[] = "/tmp/ntlm_test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	const char *saved_conf = getenv("VELQUINCONF");
	// The value is copied because setenv below may invalidate what getenv returned. The pointer
	// itself is later just tested for null, which tells an unset variable from an empty one.
	const std::string saved = saved_conf ? saved_conf : "";
	struct Case {
		const char *name;
		const char *conf; // nullptr: no configuration file
		unsigned expect;
	} cases[] = {
		{"nothing configured", nullptr, 1},
		{"configured yes", "[srv]\nuse ntlmv2 = yes\n", 1},
		{"configured no", "[srv]\nuse ntlmv2 = no\n", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = dir + "/velquin.conf";
		if (c.conf) {
			FILE *f = fopen(path.c_str(), "w");
			ASSERT_NE(f, nullptr);
			fputs(c.conf, f);
			fclose(f);
		} else {
			// The variable still names this path, so the case covers a configured file that does
			// not exist.
			remove(path.c_str());
		}
		setenv("VELQUINCONF", path.c_str(), 1);
		TDSLOGIN *login = tds_alloc_login();
		tds_set_server(login, "srv");
		TDSCONNECTION *conn = tds_read_config_info(nullptr, login, nullptr);
		ASSERT_NE(conn, nullptr);
		EXPECT_EQ(conn->use_ntlmv2, c.expect);
		tds_free_connection(conn);
		tds_free_login(login);
	}
	if (saved_conf)
		setenv("VELQUINCONF", saved.c_str(), 1);
	else
		unsetenv("VELQUINCONF");
	// rmdir removes just empty directories, so the file has to go first.
	remove((dir + "/velquin.conf").c_str());
	rmdir(dir.c_str());
}
