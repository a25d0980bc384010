#ifndef DES_H
#define DES_H

/*
 * The DES block cipher, encryption only, electronic-codebook mode: what the NTLM responses
 * need. Each key schedule carries its own permutation and S-box tables so that a block
 * costs table lookups only; it holds key material and is wiped by its owner after use.
 */

typedef struct des_key {
	unsigned char kn[16][8];	/* round subkeys, eight 6-bit groups each */
	unsigned sp[8][64];		/* S-box outputs already through the P permutation */
	unsigned char iperm[16][16][8];	/* initial permutation, per nibble position and value */
	unsigned char fperm[16][16][8];	/* final permutation, the same way */
} DES_KEY;

void tds_des_set_odd_parity(unsigned char key[8]);
int tds_des_set_key(DES_KEY *dkey, const unsigned char user_key[8], int len);
void tds_des_encrypt(DES_KEY *key, unsigned char block[8]);
int tds_des_ecb_encrypt(const void *plaintext, int len, DES_KEY *akey, unsigned char *output);

#endif /* DES_H */
