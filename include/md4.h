#ifndef MD4_H
#define MD4_H

#include <cstddef>

#include "tds.h"

typedef struct MD4Context {
	TDS_UINT buf[4];	/* chaining state A, B, C, D */
	TDS_UINT bits[2];	/* message length in bits: low word, high word */
	unsigned char in[64];	/* input waiting for a whole block */
} MD4_CTX;

void MD4Init(struct MD4Context *ctx);
void MD4Update(struct MD4Context *ctx, const unsigned char *buf, size_t len);
/* writes the digest when one is given, then clears the whole context */
void MD4Final(struct MD4Context *ctx, unsigned char *digest);
void MD4Transform(TDS_UINT buf[4], const TDS_UINT in[16]);

#endif /* MD4_H */
