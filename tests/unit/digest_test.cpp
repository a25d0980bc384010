// DES, MD4, MD5 and HMAC-MD5 against the published test vectors, and against OpenSSL's
// implementations for many keys, blocks and message lengths.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "des.h"
#include "md4.h"
#include "md5.h"
#include "wire_harness.h"

// OpenSSL's one-call digests; their headers' context names clash with ours.
extern "C" unsigned char *MD4(const unsigned char *d, size_t n, unsigned char *md);
extern "C" unsigned char *MD5(const unsigned char *d, size_t n, unsigned char *md);

namespace {

using wire::Bytes;
using wire::hex;

// Copies the characters without a terminating zero, so "Hi There" gives 8 bytes. A literal passed
// here ends at its first zero byte.
Bytes bytes(std::string_view s)
{
	return Bytes(s.begin(), s.end());
}

Bytes our_md4(const Bytes &m)
{
	// The digest is 16 bytes and MD4Final writes through a bare pointer, so the buffer must have
	// its full size beforehand.
	Bytes d(16);
	MD4_CTX ctx;
	MD4Init(&ctx);
	MD4Update(&ctx, m.data(), m.size());
	MD4Final(&ctx, d.data());
	return d;
}

Bytes our_md5(const Bytes &m)
{
	Bytes d(16);
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, m.data(), m.size());
	MD5Final(&ctx, d.data());
	return d;
}

// Encrypts one 8-byte block. tds_des_encrypt works in place, so it is given a copy and the
// caller's block stays intact for later comparisons.
Bytes our_des(const Bytes &key, const Bytes &block)
{
	DES_KEY ks;
	tds_des_set_key(&ks, key.data(), 8);
	Bytes out(block);
	tds_des_encrypt(&ks, out.data());
	return out;
}

// Must stay above rfc_suites: both are initialised at run time, in order of definition within the
// file, and the table copies this string. Its 80 bytes fill one 64-byte block and leave 16 for the
// next.
const std::string digits80 = [] {
	std::string s;
	for (int i = 0; i < 8; i++)
		s += "1234567890";
	return s;
}();

struct DigestCase {
	std::string message;
	const char *md4;
	const char *md5;
};

// RFC 1320 and RFC 1321 test suites: the same messages for both
const DigestCase rfc_suites[] = {
	{"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
	{"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
	{"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
	{"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
	{"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
	{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
	 "d174ab98d277d9f5a5611c2c9f419d9f"},
	{digits80, "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Digest, RfcSuites)
{
	for (const auto &c : rfc_suites) {
		EXPECT_EQ(our_md4(bytes(c.message)), hex(c.md4)) << "MD4 of \"" << c.message << "\"";
		EXPECT_EQ(our_md5(bytes(c.message)), hex(c.md5)) << "MD5 of \"" << c.message << "\"";
	}
}

// Every length across one, two and three blocks (the padding edges 55, 56, 63, 64, 65
// among them), absorbed in one call and in pieces of varying size, against OpenSSL.
TEST(Digest, LengthsAndPiecesAgreeWithOpenssl)
{
	// The fixed seed gives the same messages on each run, so a failure reported for one length can
	// be reproduced.
	std::mt19937 rng(7);
	// Padding adds one byte and an 8-byte bit count. At length 55 that makes 55 + 1 + 8 = 64,
	// exactly one block; at 56 it no longer fits and a second block is needed.
	for (size_t len = 0; len <= 200; len++) {
		Bytes m(len);
		for (auto &b : m)
			b = (unsigned char) rng();
		Bytes ref4(16), ref5(16);
		MD4(m.data(), m.size(), ref4.data());
		MD5(m.data(), m.size(), ref5.data());
		EXPECT_EQ(our_md4(m), ref4) << "length " << len;
		EXPECT_EQ(our_md5(m), ref5) << "length " << len;

		// Pieces of 17 do not line up with the 64-byte blocks: the fourth covers bytes 51 to 67,
		// so the context must split it across two blocks. Pieces of 64 arrive as whole blocks. At
		// length 0 the loop below makes no update, so Final follows Init directly.
		for (size_t piece : {1, 3, 17, 64}) {
			MD4_CTX c4;
			MD5_CTX c5;
			MD4Init(&c4);
			MD5Init(&c5);
			for (size_t at = 0; at < len; at += piece) {
				// The last piece may be short: 20 bytes in pieces of 17 go in as 17 and then 3.
				const size_t n = std::min(piece, len - at);
				MD4Update(&c4, m.data() + at, n);
				MD5Update(&c5, m.data() + at, n);
			}
			Bytes d4(16), d5(16);
			MD4Final(&c4, d4.data());
			MD5Final(&c5, d5.data());
			EXPECT_EQ(d4, ref4) << "length " << len << " in pieces of " << piece;
			EXPECT_EQ(d5, ref5) << "length " << len << " in pieces of " << piece;
		}
	}
}

TEST(Digest, FinalClearsContextWithOrWithoutDigest)
{
	// Serves for both contexts, though sized from MD5_CTX. Vector equality compares lengths too,
	// so the MD4 check below passes only while the two structures have the same size.
	const Bytes zero(sizeof(MD5_CTX), 0);
	for (bool with_digest : {false, true}) {
		MD5_CTX c5;
		MD4_CTX c4;
		MD5Init(&c5);
		MD4Init(&c4);
		const Bytes m = bytes("secret material");
		MD5Update(&c5, m.data(), m.size());
		MD4Update(&c4, m.data(), m.size());
		unsigned char d[16];
		// A null digest pointer asks for no output, yet the context must still be wiped, since it
		// holds buffered message bytes and state derived from them.
		MD5Final(&c5, with_digest ? d : nullptr);
		MD4Final(&c4, with_digest ? d : nullptr);
		EXPECT_EQ(Bytes((unsigned char *) &c5, (unsigned char *) &c5 + sizeof(c5)), zero);
		EXPECT_EQ(Bytes((unsigned char *) &c4, (unsigned char *) &c4 + sizeof(c4)), zero);
	}
}

// hmac_md5 takes no key length, so the key passed here must be 16 bytes, as in all the cases
// below.
Bytes our_hmac(const Bytes &key, const Bytes &data)
{
	Bytes d(16);
	hmac_md5(key.data(), data.data(), data.size(), d.data());
	return d;
}

TEST(Digest, HmacMd5)
{
	struct {
		Bytes key, data;
		const char *mac;
	} rfc2202[] = {
		{Bytes(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
		{Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
		{Bytes(16, 0x0c), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
	};
	for (const auto &c : rfc2202)
		EXPECT_EQ(our_hmac(c.key, c.data), hex(c.mac)) << c.mac;

	// empty messages and messages across the block edges, against OpenSSL
	std::mt19937 rng(11);
	// HMAC hashes a 64-byte key block before the data, so the padding edges stay at the same data
	// lengths: 55 bytes end at 64 + 55 + 9 = 128, two whole blocks, while 56 need a third.
	for (size_t len : {0, 1, 16, 55, 56, 63, 64, 65, 200}) {
		Bytes key(16), data(len);
		for (auto &b : key)
			b = (unsigned char) rng();
		for (auto &b : data)
			b = (unsigned char) rng();
		Bytes ref(16);
		unsigned ref_len = 16;
		HMAC(EVP_md5(), key.data(), 16, data.data(), data.size(), ref.data(), &ref_len);
		EXPECT_EQ(our_hmac(key, data), ref) << "length " << len;
	}
}

TEST(Des, KnownAnswers)
{
	struct {
		const char *key, *plain, *cipher;
	} cases[] = {
		{"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
		{"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
		{"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},	// "Now is t"
		{"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},	// variable plaintext
		{"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
		{"8001010101010101", "0000000000000000", "95a8d72813daa94d"},	// variable key
		{"0101010101010102", "0000000000000000", "869efd7f9f265a09"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(our_des(hex(c.key), hex(c.plain)), hex(c.cipher)) << c.key << " " << c.plain;
}

// Random keys and blocks against OpenSSL; the parity bits do not matter.
TEST(Des, AgreesWithOpensslAndIgnoresParity)
{
	std::mt19937 rng(3);
	for (int i = 0; i < 300; i++) {
		Bytes key(8), block(8);
		for (auto &b : key)
			b = (unsigned char) rng();
		for (auto &b : block)
			b = (unsigned char) rng();
		DES_cblock k, in, out;
		memcpy(k, key.data(), 8);
		memcpy(in, block.data(), 8);
		DES_key_schedule ks;
		// The unchecked call accepts keys with wrong parity, which random bytes usually have; the
		// checking variant would refuse them.
		DES_set_key_unchecked(&k, &ks);
		DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
		const Bytes ref(out, out + 8);
		EXPECT_EQ(our_des(key, block), ref);
		// The lowest bit of each key byte is parity and takes no part in the key schedule.
		// Flipping it, as from 0x13 to 0x12, must therefore leave the ciphertext unchanged.
		Bytes flipped(key);
		for (auto &b : flipped)
			b ^= 1;
		EXPECT_EQ(our_des(flipped, block), ref);
	}
}

// The low bit is chosen to make the count of one bits odd. 0x03 has a single one in its upper
// seven bits, so the low bit is cleared, giving 0x02; 0x00 has none, so it becomes 0x01.
TEST(Des, OddParity)
{
	struct {
		unsigned char in, out;
	} cases[] = {{0x00, 0x01}, {0x01, 0x01}, {0xfe, 0xfe}, {0xff, 0xfe}, {0x02, 0x02}, {0x03, 0x02}, {0x80, 0x80}};
	for (const auto &c : cases) {
		unsigned char key[8];
		memset(key, c.in, 8);
		tds_des_set_odd_parity(key);
		for (unsigned char b : key)
			EXPECT_EQ(b, c.out) << "from " << (int) c.in;
	}
}

TEST(Des, EcbWholeBlocksOnly)
{
	const Bytes key = hex("133457799bbcdff1");
	const Bytes plain = hex("0123456789abcdef 0011223344556677 8899aabbccddeeff");
	DES_KEY ks;
	tds_des_set_key(&ks, key.data(), 8);

	// A trailing partial block is ignored once there is a whole one: length 12 returns 0 and
	// writes 8 bytes. Length 7 has no whole block and returns -1, whereas 0 succeeds and writes
	// nothing.
	struct {
		int len;
		int rc;
		size_t blocks;
	} cases[] = {{0, 0, 0}, {7, -1, 0}, {8, 0, 1}, {12, 0, 1}, {16, 0, 2}, {24, 0, 3}};
	for (const auto &c : cases) {
		// The 0xee fill shows any write past the whole blocks, because untouched blocks must still
		// hold it.
		Bytes out(24, 0xee);
		EXPECT_EQ(tds_des_ecb_encrypt(plain.data(), c.len, &ks, out.data()), c.rc) << "len " << c.len;
		for (size_t b = 0; b < 3; b++) {
			const Bytes got(out.begin() + 8 * b, out.begin() + 8 * b + 8);
			if (b < c.blocks)
				EXPECT_EQ(got, our_des(key, Bytes(plain.begin() + 8 * b, plain.begin() + 8 * b + 8)));
			else
				EXPECT_EQ(got, Bytes(8, 0xee)) << "len " << c.len << " wrote block " << b;
		}
	}
}

} // namespace
