// DES encryption (FIPS 46) for the NTLM responses. Bits are numbered as FIPS 46 numbers them:
// bit 1 is the most significant bit of byte 0.

#include "des.h"

#include <cstdint>
#include <cstring>

#include "tds.h"

namespace {

// Encrypts 8-byte blocks with DES, trading bit-by-bit permutation for table lookups kept inside
// the DES_KEY. tds_des_set_key must run first: it clears the structure, builds the permutation and
// S-box tables, then derives sixteen round subkeys from the user key. tds_des_encrypt sends a
// block through the initial permutation, sixteen rounds of f and the final permutation, and
// tds_des_ecb_encrypt repeats that for each whole block. The tables do not depend on the key, but
// each DES_KEY carries its own copy.
constexpr unsigned char ip[64] = {
	58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
	62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
	57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
	61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr unsigned char fp[64] = {
	40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
	38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
	36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
	34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25,
};

// Key bits 8, 16, ... 64 do not appear here, so the parity bits set by tds_des_set_odd_parity have
// no effect on the subkeys.
constexpr unsigned char pc1[56] = {
	57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
	10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
	63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
	14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4,
};

// cumulative left rotations of each key half before round 1..16
constexpr unsigned char totrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

constexpr unsigned char pc2[48] = {
	14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
	23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
	41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
	44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// S-boxes: row (outer bits) by column (inner four bits)
constexpr unsigned char sbox[8][64] = {
	{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
	 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
	 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
	 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
	{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
	 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
	 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
	 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
	{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
	 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
	 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
	 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
	{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
	 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
	 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
	 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
	{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
	 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
	 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
	 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
	{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
	 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
	 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
	 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
	{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
	 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
	 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
	 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
	{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
	 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
	 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
	 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// P: output bit i of the round function is bit p32[i] of the S-box outputs
constexpr unsigned char p32[32] = {
	16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
	2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
};

// Folds each S-box and the permutation P into one table, so f needs a single lookup per six-bit
// group. Each entry holds its box's four output bits already moved to their final places in the
// 32-bit word.
void spinit(DES_KEY *key)
{
	for (int s = 0; s < 8; s++) {
		for (int v = 0; v < 64; v++) {
			// The row comes from the outer two bits and the column from the inner four. For v = 33
			// (100001) the row is 3 and the column 0, which is entry 48 of the box.
			const int row = ((v >> 4) & 2) | (v & 1);
			const int col = (v >> 1) & 0xf;
			const unsigned out = sbox[s][row * 16 + col];
			unsigned word = 0;
			for (int k = 0; k < 32; k++) {
				const int src = p32[k] - 1;
				// Output bit k comes from exactly one box. For k = 0, p32 gives 16, so src is 15:
				// box 3, mask 8 >> 3 = 1, and that bit lands in the top bit of the word.
				if (src / 4 == s && (out & (8u >> (src % 4))))
					word |= 1u << (31 - k);
			}
			key->sp[s][v] = word;
		}
	}
}

// For every nibble position and value, the block that has just those bits set, permuted.
void perminit(unsigned char perm[16][16][8], const unsigned char p[64])
{
	memset(perm, 0, 16 * 16 * 8);
	for (int i = 0; i < 16; i++) {
		for (int j = 0; j < 16; j++) {
			for (int k = 0; k < 64; k++) {
				const int src = p[k] - 1;
				// Nibble i covers source bits 4i to 4i + 3. With ip and k = 0, src is 57, so i is
				// 14 and the mask is 4: each j with that bit set turns on 0x80 in output byte 0.
				if (src / 4 == i && (j & (8 >> (src % 4))))
					perm[i][j][k / 8] |= (unsigned char) (0x80 >> (k % 8));
			}
		}
	}
}

void perminit_ip(DES_KEY *key)
{
	perminit(key->iperm, ip);
}

void perminit_fp(DES_KEY *key)
{
	perminit(key->fperm, fp);
}

int des_init(DES_KEY *key)
{
	spinit(key);
	perminit_ip(key);
	perminit_fp(key);
	return 0;
}

void permute(const unsigned char *in, const unsigned char perm[16][16][8], unsigned char *out)
{
	// The result gathers in a local buffer, so in and out may be the same block.
	unsigned char acc[8] = {};
	for (int i = 0; i < 8; i++) {
		const unsigned char *hi = perm[2 * i][in[i] >> 4];
		const unsigned char *lo = perm[2 * i + 1][in[i] & 0xf];
		for (int b = 0; b < 8; b++)
			acc[b] |= hi[b] | lo[b];
	}
	memcpy(out, acc, 8);
}

void permute_ip(const unsigned char *in, const DES_KEY *key, unsigned char *out)
{
	permute(in, key->iperm, out);
}

void permute_fp(const unsigned char *in, const DES_KEY *key, unsigned char *out)
{
	permute(in, key->fperm, out);
}

// The round function: expansion E, subkey, S-boxes and P in one pass.
TDS_UINT f(const DES_KEY *key, TDS_UINT r, const unsigned char subkey[8])
{
	// 34 bits: bit 32 of r, r itself, bit 1 of r; six-bit group g then starts at bit 4g.
	const uint64_t ext = ((uint64_t) (r & 1) << 33) | ((uint64_t) r << 1) | (r >> 31);
	// The eight boxes fill disjoint bits of the word, since P uses each S-box output bit once; OR
	// therefore joins them without a collision.
	TDS_UINT out = 0;
	for (int g = 0; g < 8; g++)
		out |= key->sp[g][((ext >> (28 - 4 * g)) & 0x3f) ^ subkey[g]];
	return out;
}

TDS_UINT get_be32(const unsigned char *p)
{
	// The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
	// by 24, would reach the sign bit.
	return (TDS_UINT) p[0] << 24 | (TDS_UINT) p[1] << 16 | (TDS_UINT) p[2] << 8 | p[3];
}

void put_be32(unsigned char *p, TDS_UINT v)
{
	p[0] = (unsigned char) (v >> 24);
	p[1] = (unsigned char) (v >> 16);
	p[2] = (unsigned char) (v >> 8);
	p[3] = (unsigned char) v;
}

} // namespace

void tds_des_set_odd_parity(unsigned char key[8])
{
	for (int i = 0; i < 8; i++) {
		// The low bit is dropped and then chosen so that the byte has an odd number of ones: 0x03
		// becomes 0x02, while 0x00 becomes 0x01.
		unsigned char c = key[i] & 0xfe;
		const int ones = __builtin_popcount(c);
		key[i] = (unsigned char) (c | ((ones & 1) ? 0 : 1));
	}
}

int tds_des_set_key(DES_KEY *dkey, const unsigned char user_key[8], int /* len: always 8 */)
{
	// Clearing must come before des_init and the schedule, because both only OR bits into the
	// structure.
	memset(dkey, 0, sizeof(*dkey));
	des_init(dkey);

	unsigned char pc1m[56], pcr[56];
	for (int j = 0; j < 56; j++) {
		const int l = pc1[j] - 1;
		pc1m[j] = (user_key[l / 8] & (0x80 >> (l % 8))) ? 1 : 0;
	}
	for (int i = 0; i < 16; i++) {
		for (int j = 0; j < 56; j++) {
			const int half_end = j < 28 ? 28 : 56;
			// Each half rotates on its own, always starting from pc1m rather than from the round
			// before. In round 1, j = 27 gives l = 28, which wraps to 0. Rotations reach at most
			// 28, so one subtraction is enough.
			const int l = j + totrot[i];
			pcr[j] = pc1m[l < half_end ? l : l - 28];
		}
		// Subkeys are stored six bits to a byte, right-aligned, to match the groups f extracts: j
		// = 7 sets mask 0x10 in byte 1.
		for (int j = 0; j < 48; j++)
			if (pcr[pc2[j] - 1])
				dkey->kn[i][j / 6] |= (unsigned char) (0x20 >> (j % 6));
	}
	// These arrays hold the key one bit per byte. explicit_bzero is used because a plain memset
	// before return may be optimized away.
	explicit_bzero(pc1m, sizeof(pc1m));
	explicit_bzero(pcr, sizeof(pcr));
	return 0;
}

void tds_des_encrypt(DES_KEY *key, unsigned char block[8])
{
	unsigned char work[8];
	permute_ip(block, key, work);
	TDS_UINT left = get_be32(work), right = get_be32(work + 4);
	for (int r = 0; r < 16; r++) {
		// Only the left half is changed by f; the old right half moves over untouched, so both
		// must be computed before either variable is overwritten.
		const TDS_UINT next = left ^ f(key, right, key->kn[r]);
		left = right;
		right = next;
	}
	// the halves leave swapped
	put_be32(work, right);
	put_be32(work + 4, left);
	permute_fp(work, key, block);
	explicit_bzero(work, sizeof(work));
}

int tds_des_ecb_encrypt(const void *plaintext, int len, DES_KEY *akey, unsigned char *output)
{
	// A short or negative length fails before output is touched, and length 0 succeeds without
	// writing. Otherwise len / 8 blocks are processed: 20 bytes give two blocks, and the last four
	// are not read.
	if (len != 0 && len < 8)
		return -1;
	const auto *in = static_cast<const unsigned char *>(plaintext);
	for (int k = 0; k < len / 8; k++) {
		memcpy(output + 8 * k, in + 8 * k, 8);
		tds_des_encrypt(akey, output + 8 * k);
	}
	return 0;
}
