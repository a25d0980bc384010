// HMAC-MD5 (RFC 2104) under a 16-byte key: the NTLMv2 hash and responses.

#include "md5.h"

#include <cstring>

void hmac_md5(const unsigned char key[16], const unsigned char *data, size_t data_len, unsigned char digest[16])
{
	unsigned char ipad[64], opad[64];
	memset(ipad, 0x36, sizeof(ipad));
	memset(opad, 0x5c, sizeof(opad));
	for (int i = 0; i < 16; i++) {
		ipad[i] ^= key[i];
		opad[i] ^= key[i];
	}

	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, ipad, sizeof(ipad));
	if (data_len)
		MD5Update(&ctx, data, data_len);
	MD5Final(&ctx, digest);

	MD5Init(&ctx);
	MD5Update(&ctx, opad, sizeof(opad));
	MD5Update(&ctx, digest, 16);
	MD5Final(&ctx, digest);

	// the pads are the key in thin disguise
	explicit_bzero(ipad, sizeof(ipad));
	explicit_bzero(opad, sizeof(opad));
}
