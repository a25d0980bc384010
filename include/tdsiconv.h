#ifndef TDSICONV_H
#define TDSICONV_H

/*
 * Character sets and the per-connection conversions between the client's character set
 * and the server's, over the platform's iconv.
 */

#include <cstdio>
#include <iconv.h>

#include "tds.h"

/* A character set: always a copy of one row of canonic_charsets. */
typedef struct tds_encoding {
	const char *name;
	unsigned char min_bytes_per_char;
	unsigned char max_bytes_per_char;
	unsigned char canonic;
} TDS_ENCODING;

typedef struct _character_set_alias {
	const char *alias;
	int canonic;
} CHARACTER_SET_ALIAS;

/* A set bit: that report was made already (or is not wanted) for this record. */
typedef struct tds_errno_message_flags {
	unsigned int e2big:1;
	unsigned int eilseq:1;
	unsigned int einval:1;
} TDS_ERRNO_MESSAGE_FLAGS;

/* One side of a conversion; cd produces this side's character set. */
typedef struct tdsiconvdir {
	TDS_ENCODING charset;
	iconv_t cd;
	iconv_t cd2;
	/* carry-over of the path through UTF-8: a character split across two calls */
	unsigned char num_got;
	unsigned char num_left;
	char left[6];
} TDSICONVDIR;

enum {
	TDS_ICONV_VIA_UTF8 = 1,
	TDS_ICONV_SWAP_BYTES = 2,
	TDS_ICONV_PLAIN_COPY = 4
};

/* to is the server side (to.cd: client to server), from the client side. */
struct tdsiconvinfo {
	TDSICONVDIR to;
	TDSICONVDIR from;
	unsigned flags;
	TDS_ERRNO_MESSAGE_FLAGS suppress;
};

typedef enum {
	to_server = 0,
	to_client = 1
} TDS_ICONV_DIRECTION;

/* conversion slots of a socket */
#define TDS_CHARCONV_CLIENT_UCS2 0
#define TDS_CHARCONV_CLIENT_SERVER 1
#define TDS_CHARCONV_ISO1_SERVER 2

/* ---- character-set names ---- */
int lookup_canonic(const CHARACTER_SET_ALIAS alias[], const char *charset_name);
int tds_canonical_charset(const char *charset_name);
const char *tds_canonical_charset_name(const char *charset_name);
const char *tds_sybase_charset_name(const char *charset_name);
int collate2charset(int sort_id, int lcid);

/* ---- conversion slots ---- */
int tds_iconv_alloc(TDSSOCKET *tds);
void tds_iconv_open(TDSSOCKET *tds, const char *charset);
void tds_iconv_close(TDSSOCKET *tds);
void tds_iconv_free(TDSSOCKET *tds);
TDSICONV *tds_iconv_get(TDSSOCKET *tds, const char *client_charset, const char *server_charset);
void tds_srv_charset_changed(TDSSOCKET *tds, const char *charset);
void tds7_srv_charset_changed(TDSSOCKET *tds, int sql_collate, int lcid);
TDSICONV *tds_iconv_from_collate(TDSSOCKET *tds, const TDS_UCHAR collate[5]);
/* the cached record for a pair of canonical rows, opened on first use; NULL when it cannot be */
TDSICONV *tds_iconv_get_info(TDSSOCKET *tds, int canonic_client, int canonic_server);

/* one record: reset it, open it for a pair of canonical rows (1/0), close its converters */
void tds_iconv_reset(TDSICONV *conv);
/* Back to the initial state before a new value: no carried character, no shift state. */
void tds_iconv_restart(TDSICONV *conv);
int tds_iconv_info_init(TDSICONV *char_conv, int client_canonic, int server_canonic);
void tds_iconv_info_close(TDSICONV *char_conv);

/*
 * Paths the platform never needs by itself, forced for tests: with TDS_ICONV_FORCE_VIA_UTF8
 * no direct converter is opened; with TDS_ICONV_FORCE_SWAP a UCS-2 server side is opened in
 * the other byte order. Read by tds_iconv_info_init; 0 in normal use.
 */
enum {
	TDS_ICONV_FORCE_VIA_UTF8 = 1,
	TDS_ICONV_FORCE_SWAP = 2
};
extern unsigned tds_iconv_force_path;

/* ---- conversion ---- */
size_t tds_iconv(TDSSOCKET *tds, TDSICONV *conv, TDS_ICONV_DIRECTION io, const char **inbuf,
		 size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
size_t tds_iconv_fread(TDSSOCKET *tds, TDSICONV *conv, FILE *stream, size_t field_len,
		       size_t term_len, char *outbuf, size_t *outbytesleft);

#endif /* TDSICONV_H */
