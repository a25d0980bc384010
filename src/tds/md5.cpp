// MD5 (RFC 1321). Words are read and written least significant byte first whatever the
// host's order, so the digest never depends on the machine.

#include "md5.h"

#include <cstring>

namespace {

// Makes host-order words out of little-endian bytes, overwriting them. The loop body runs before
// longs is tested, so a count of 0 is not allowed.
void byteReverse(unsigned char *buf, unsigned longs)
{
	do {
		const TDS_UINT t = (TDS_UINT) buf[3] << 24 | (TDS_UINT) buf[2] << 16 | (TDS_UINT) buf[1] << 8 | buf[0];
		memcpy(buf, &t, 4);
		buf += 4;
	} while (--longs);
}

// s must lie between 1 and 31, since a shift by 32 is undefined. The shifts table stays within 4
// to 23.
inline TDS_UINT rotl(TDS_UINT x, int s)
{
	return (x << s) | (x >> (32 - s));
}

// Picks bits of y where x is 1 and bits of z where x is 0, without needing a complement. F2 reuses
// it with z as the selector.
inline TDS_UINT F1(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return z ^ (x & (y ^ z)); }
inline TDS_UINT F2(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return F1(z, x, y); }
inline TDS_UINT F3(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return x ^ y ^ z; }
inline TDS_UINT F4(TDS_UINT x, TDS_UINT y, TDS_UINT z) { return y ^ (x | ~z); }

// floor(|sin(i)| * 2^32), i = 1..64
constexpr TDS_UINT T[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round, and the four amounts repeat every four steps.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

} // namespace

void MD5Init(struct MD5Context *ctx)
{
	ctx->buf[0] = 0x67452301;
	ctx->buf[1] = 0xefcdab89;
	ctx->buf[2] = 0x98badcfe;
	ctx->buf[3] = 0x10325476;
	ctx->bits[0] = 0;
	ctx->bits[1] = 0;
}

void MD5Transform(TDS_UINT buf[4], const TDS_UINT in[16])
{
	TDS_UINT a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	for (int i = 0; i < 64; i++) {
		TDS_UINT fv;
		int g;
		switch (i / 16) {
		case 0:
			fv = F1(b, c, d);
			g = i;
			break;
		case 1:
			fv = F2(b, c, d);
			// Each round visits all 16 words once in its own order. This one starts 1, 6, 11 (i =
			// 16 gives 81 % 16 = 1), the third starts 5, 8, 11 and the last 0, 7, 14.
			g = (5 * i + 1) % 16;
			break;
		case 2:
			fv = F3(b, c, d);
			g = (3 * i + 5) % 16;
			break;
		default:
			fv = F4(b, c, d);
			g = (7 * i) % 16;
			break;
		}
		// Computed before the four variables shift along, because it needs the old a and b.
		const TDS_UINT next = b + rotl(a + fv + in[g] + T[i], shifts[i / 16][i % 4]);
		a = d;
		d = c;
		c = b;
		b = next;
	}
	// Adding the result to the incoming state chains the blocks and keeps the transform from being
	// simply run backwards.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

// Expects all 64 bytes of ctx->in to be filled and leaves them in host order, so they cannot be
// hashed a second time.
static void md5_block(struct MD5Context *ctx)
{
	byteReverse(ctx->in, 16);
	TDS_UINT words[16];
	memcpy(words, ctx->in, sizeof(words));
	MD5Transform(ctx->buf, words);
	explicit_bzero(words, sizeof(words));
}

void MD5Update(struct MD5Context *ctx, const unsigned char *buf, size_t len)
{
	const TDS_UINT t = ctx->bits[0];
	const uint64_t add = (uint64_t) len << 3;
	ctx->bits[0] = t + (TDS_UINT) add;
	// Lengths of 512 MB and more reach the high word through add >> 32, and a wrap of the low word
	// adds one more.
	ctx->bits[1] += (TDS_UINT) (add >> 32) + (ctx->bits[0] < t ? 1 : 0);

	// Taken from the count before this call, since bits[0] already includes the new bytes.
	size_t have = (t >> 3) & 0x3f;
	if (have) {
		const size_t room = 64 - have;
		if (len < room) {
			memcpy(ctx->in + have, buf, len);
			return;
		}
		memcpy(ctx->in + have, buf, room);
		md5_block(ctx);
		buf += room;
		len -= room;
	}
	while (len >= 64) {
		memcpy(ctx->in, buf, 64);
		md5_block(ctx);
		buf += 64;
		len -= 64;
	}
	if (len)
		memcpy(ctx->in, buf, len);
}

void MD5Final(struct MD5Context *ctx, unsigned char *digest)
{
	size_t count = (ctx->bits[0] >> 3) & 0x3f;
	unsigned char *p = ctx->in + count;
	*p++ = 0x80;
	count = 64 - 1 - count;
	// With 55 bytes pending, 8 are left after the 0x80 and the length just fits. With 56 only 7
	// are left, so an extra block is hashed.
	if (count < 8) {
		memset(p, 0, count);
		md5_block(ctx);
		memset(ctx->in, 0, 56);
	} else {
		memset(p, 0, count - 8);
	}
	byteReverse(ctx->in, 14);
	TDS_UINT words[16];
	memcpy(words, ctx->in, 56);
	// The length goes in as numbers after the byte conversion, low word first.
	words[14] = ctx->bits[0];
	words[15] = ctx->bits[1];
	MD5Transform(ctx->buf, words);
	explicit_bzero(words, sizeof(words));
	for (int i = 0; i < 4; i++) {
		const TDS_UINT v = ctx->buf[i];
		ctx->in[4 * i] = (unsigned char) v;
		ctx->in[4 * i + 1] = (unsigned char) (v >> 8);
		ctx->in[4 * i + 2] = (unsigned char) (v >> 16);
		ctx->in[4 * i + 3] = (unsigned char) (v >> 24);
	}
	// A null digest discards the result, but the context is still cleared.
	if (digest)
		memcpy(digest, ctx->in, 16);
	explicit_bzero(ctx, sizeof(*ctx));
}
