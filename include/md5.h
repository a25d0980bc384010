#ifndef MD5_H
#define MD5_H

#include <cstddef>

#include "tds.h"

typedef struct MD5Context {
	TDS_UINT buf[4];	/* chaining state A, B, C, D */
	TDS_UINT bits[2];	/* message length in bits: low word, high word */
	unsigned char in[64];	/* input waiting for a whole block */
} MD5_CTX;

void MD5Init(struct MD5Context *ctx);
void MD5Update(struct MD5Context *ctx, const unsigned char *buf, size_t len);
/* writes the digest when one is given, then clears the whole context */
void MD5Final(struct MD5Context *ctx, unsigned char *digest);
void MD5Transform(TDS_UINT buf[4], const TDS_UINT in[16]);

/* HMAC-MD5 under a key of exactly 16 bytes (the NTLM hashes) */
void hmac_md5(const unsigned char key[16], const unsigned char *data, size_t data_len,
	      unsigned char digest[16]);

#endif /* MD5_H */
