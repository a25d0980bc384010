/*
 * Declares the conversion calls and the records they fill. tds_convert takes a typed source value
 * with its length and writes a CONV_RESULT for the destination type asked for. Dates take two
 * steps through a TDSDATEREC: tds_datecrack splits a value into its parts and tds_strftime formats
 * text from those parts.
 */
#ifndef TDSCONVERT_H
#define TDSCONVERT_H

/*
 * Value conversion between server data types and text. Results are a length (0 or more) or
 * one of the negative codes below.
 */

#include "tds.h"

#define TDS_CONV_ERROR (-1)
#define TDS_CONV_UNSUPPORTED (-2)
#define TDS_CONV_BAD_SYNTAX (-3)
#define TDS_CONV_NO_MEMORY (-4)
#define TDS_CONV_OVERFLOW (-5)

/* pseudo destinations: the caller's own buffer in cc or cb */
#define TDS_CONV_TO_CHAR_BUFFER 256
#define TDS_CONV_TO_BINARY_BUFFER 257

struct cc_t {
	TDS_CHAR *c;
	TDS_UINT len;
};

struct cb_t {
	TDS_CHAR *ib;
	TDS_UINT len;
};

/* The members share one storage, so the caller must read the one that belongs to the destination
   type it passed; the union itself does not record which that was. */
typedef union conv_result {
	TDS_TINYINT ti;
	TDS_SMALLINT si;
	TDS_INT i;
	TDS_INT8 bi;
	TDS_FLOAT f;
	TDS_REAL r;
	TDS_CHAR *c;
	TDS_MONEY m;
	TDS_MONEY4 m4;
	TDS_DATETIME dt;
	TDS_DATETIME4 dt4;
	TDS_NUMERIC n;
	TDS_CHAR *ib;
	TDS_UNIQUE u;
	struct cc_t cc;
	struct cb_t cb;
} CONV_RESULT;

typedef struct tdsdaterec {
	TDS_INT year;
	TDS_INT quarter;
	TDS_INT month;
	TDS_INT day;
	TDS_INT dayofyear;
	TDS_INT week;
	TDS_INT weekday;
	TDS_INT hour;
	TDS_INT minute;
	TDS_INT second;
	TDS_INT millisecond;
	TDS_INT tzone;
} TDSDATEREC;

TDS_INT tds_convert(const TDSCONTEXT *tds_ctx, int srctype, const TDS_CHAR *src, TDS_UINT srclen,
		    int desttype, CONV_RESULT *cr);
TDS_INT tds_char2hex(TDS_CHAR *dest, TDS_UINT destlen, const TDS_CHAR *src, TDS_UINT srclen);

TDS_INT tds_datecrack(TDS_INT datetype, const void *di, TDSDATEREC *dr);
size_t tds_strftime(char *buf, size_t maxsize, const char *format, const TDSDATEREC *dr);

char *tds_money_to_string(const TDS_MONEY *money, char *s);
TDS_INT tds_numeric_to_string(const TDS_NUMERIC *numeric, char *s);
TDS_INT tds_numeric_change_prec_scale(TDS_NUMERIC *numeric, unsigned char new_prec, unsigned char new_scale);

unsigned char tds_willconvert(int srctype, int desttype);
TDS_INT tds_get_null_type(int srctype);

#endif /* TDSCONVERT_H */
