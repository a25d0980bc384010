// MD4 (RFC 1320), for the NT hash of a password. Words are read and written least
// significant byte first whatever the host's order.

#include "md4.h"

#include <cstring>

namespace {

// Turns each group of four bytes into a host-order word in place. Shifting gives the same value on
// any host: bytes 01 02 00 00 become 0x201. longs must be at least 1, because it is tested after
// the decrement and 0 would wrap.
void byteReverse(unsigned char *buf, unsigned longs)
{
	do {
		const TDS_UINT t = (TDS_UINT) buf[3] << 24 | (TDS_UINT) buf[2] << 16 | (TDS_UINT) buf[1] << 8 | buf[0];
		memcpy(buf, &t, 4);
		buf += 4;
	} while (--longs);
}

inline TDS_UINT rotl(TDS_UINT x, int s)
{
	return (x << s) | (x >> (32 - s));
}

inline TDS_UINT F(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return (x & y) | (~x & z); }
inline TDS_UINT G(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return (x & y) | (x & z) | (y & z); }
inline TDS_UINT H(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return x ^ y ^ z; }

// word order of rounds 2 and 3
constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};

// Consumes a full 64-byte buffer. The bytes are left reordered in ctx->in, so the callers refill
// it before it is used again.
void md4_block(struct MD4Context *ctx)
{
	byteReverse(ctx->in, 16);
	TDS_UINT words[16];
	memcpy(words, ctx->in, sizeof(words));
	MD4Transform(ctx->buf, words);
	explicit_bzero(words, sizeof(words));
}

} // namespace

void MD4Init(struct MD4Context *ctx)
{
	ctx->buf[0] = 0x67452301;
	ctx->buf[1] = 0xefcdab89;
	ctx->buf[2] = 0x98badcfe;
	ctx->buf[3] = 0x10325476;
	ctx->bits[0] = 0;
	ctx->bits[1] = 0;
}

void MD4Transform(TDS_UINT buf[4], const TDS_UINT in[16])
{
	TDS_UINT v[4] = {buf[0], buf[1], buf[2], buf[3]};
	// each step updates a, d, c, b in turn: v[(4 - i) % 4]
	for (int i = 0; i < 48; i++) {
		// For i = 1 this gives a = v[3], b = v[0], c = v[1], d = v[2]. a is a reference, so the
		// step's result lands in v and the next step reads it.
		TDS_UINT &a = v[(4 - i % 4) % 4];
		const TDS_UINT b = v[(5 - i % 4) % 4], c = v[(6 - i % 4) % 4], d = v[(7 - i % 4) % 4];
		TDS_UINT t;
		switch (i / 16) {
		case 0:
			t = a + F(b, c, d) + in[i];
			break;
		case 1:
			t = a + G(b, c, d) + in[order2[i % 16]] + 0x5A827999;
			break;
		default:
			t = a + H(b, c, d) + in[order3[i % 16]] + 0x6ED9EBA1;
			break;
		}
		a = rotl(t, shifts[i / 16][i % 4]);
	}
	for (int i = 0; i < 4; i++)
		buf[i] += v[i];
	explicit_bzero(v, sizeof(v));
}

void MD4Update(struct MD4Context *ctx, const unsigned char *buf, size_t len)
{
	const TDS_UINT t = ctx->bits[0];
	const uint64_t add = (uint64_t) len << 3;
	ctx->bits[0] = t + (TDS_UINT) add;
	// The low word wrapped exactly when the sum is below its old value: 0xfffffff8 plus 8 bits
	// gives 0, so 1 is carried.
	ctx->bits[1] += (TDS_UINT) (add >> 32) + (ctx->bits[0] < t ? 1 : 0);

	size_t have = (t >> 3) & 0x3f;
	if (have) {
		const size_t room = 64 - have;
		// Input that exactly fills the buffer goes on to be hashed, so fewer than 64 bytes ever
		// stay pending and MD4Final has room for its 0x80.
		if (len < room) {
			memcpy(ctx->in + have, buf, len);
			return;
		}
		memcpy(ctx->in + have, buf, room);
		md4_block(ctx);
		buf += room;
		len -= room;
	}
	while (len >= 64) {
		memcpy(ctx->in, buf, 64);
		md4_block(ctx);
		buf += 64;
		len -= 64;
	}
	if (len)
		memcpy(ctx->in, buf, len);
}

void MD4Final(struct MD4Context *ctx, unsigned char *digest)
{
	size_t count = (ctx->bits[0] >> 3) & 0x3f;
	unsigned char *p = ctx->in + count;
	*p++ = 0x80;
	count = 64 - 1 - count;
	// The bit length needs the last 8 bytes. With 56 bytes pending only 7 remain, so this block is
	// zero-filled and hashed, and the length goes into another one.
	if (count < 8) {
		memset(p, 0, count);
		md4_block(ctx);
		memset(ctx->in, 0, 56);
	} else {
		memset(p, 0, count - 8);
	}
	// Only 14 words are converted, as the two length words are already host-order numbers.
	byteReverse(ctx->in, 14);
	TDS_UINT words[16];
	memcpy(words, ctx->in, 56);
	words[14] = ctx->bits[0];
	words[15] = ctx->bits[1];
	MD4Transform(ctx->buf, words);
	explicit_bzero(words, sizeof(words));
	for (int i = 0; i < 4; i++) {
		const TDS_UINT v = ctx->buf[i];
		ctx->in[4 * i] = (unsigned char) v;
		ctx->in[4 * i + 1] = (unsigned char) (v >> 8);
		ctx->in[4 * i + 2] = (unsigned char) (v >> 16);
		ctx->in[4 * i + 3] = (unsigned char) (v >> 24);
	}
	if (digest)
		memcpy(digest, ctx->in, 16);
	// The context is wiped even when digest is null, so it needs MD4Init before another use.
	explicit_bzero(ctx, sizeof(*ctx));
}
