/*
 * Answers per-type questions from one constant table: the fixed size of a type code, the
 * length-prefix width for a connection's protocol version, and the concrete type behind a nullable
 * one. The size and width queries go through a 256-entry index built at compile time, so a lookup
 * is a range check and two array reads. The conversion query is a plain switch and does not
 * consult the table. The three queries are ordinary non-inline functions, so including this header
 * in a second source file would define them twice at link time.
 */
#ifndef TDS_TYPES_H
#define TDS_TYPES_H

/*
 * Facts about each server type code: fixed size, width of the length prefix by protocol
 * family, the cardinal type the library works with and the trace name. Included by data.cpp
 * only, which exports the per-type queries below.
 */

#include "tds.h"

struct tds_type_info {
	int type;
	int size;       /* -1: variable size */
	signed char width4;  /* TDS 4.x */
	signed char width5;  /* TDS 5.0 */
	signed char width7;  /* TDS 7.0 and later */
	int cardinal;   /* 0: the type itself */
	const char *name;
};

/* Row order is free, since rows are found through the index, but each code may appear once: a
   later duplicate would replace the earlier row. */
static constexpr tds_type_info tds_type_table[] = {
	{SYBVOID, 0, 0, 0, 0, 0, "void"},
	{SYBIMAGE, -1, 4, 4, 4, 0, "image"},
	{SYBTEXT, -1, 4, 4, 4, 0, "text"},
	{SYBUNIQUE, 16, 1, 1, 1, 0, "uniqueidentifier"},
	{SYBVARBINARY, -1, 1, 1, 1, 0, "varbinary"},
	{SYBINTN, -1, 1, 1, 1, 0, "integer-null"},
	{SYBVARCHAR, -1, 1, 1, 1, 0, "varchar"},
	{SYBBINARY, -1, 1, 1, 1, 0, "binary"},
	{SYBINTERVAL, 8, 1, 0, 1, 0, ""},
	{SYBCHAR, -1, 1, 1, 1, 0, "char"},
	{SYBINT1, 1, 0, 0, 0, 0, "tinyint"},
	{SYBDATE, 4, 1, 0, 1, 0, ""},
	{SYBBIT, 1, 0, 0, 0, 0, "bit"},
	{SYBTIME, 4, 1, 0, 1, 0, ""},
	{SYBINT2, 2, 0, 0, 0, 0, "smallint"},
	{SYBINT4, 4, 0, 0, 0, 0, "int"},
	{SYBDATETIME4, 4, 0, 0, 0, 0, "smalldatetime"},
	{SYBREAL, 4, 0, 0, 0, 0, "real"},
	{SYBMONEY, 8, 0, 0, 0, 0, "money"},
	{SYBDATETIME, 8, 0, 0, 0, 0, "datetime"},
	{SYBFLT8, 8, 0, 0, 0, 0, "float"},
	{SYBUINT1, 1, 1, 0, 1, 0, ""},
	{SYBUINT2, 2, 1, 0, 1, 0, ""},
	{SYBUINT4, 4, 1, 0, 1, 0, ""},
	{SYBUINT8, 8, 1, 0, 1, 0, ""},
	{SYBUINTN, -1, 1, 1, 1, 0, ""},
	{SYBVARIANT, -1, 1, 1, 4, 0, "variant"},
	{SYBNTEXT, -1, 1, 1, 4, SYBTEXT, "UCS-2 text"},
	{SYBNVARCHAR, -1, 1, 1, 1, 0, "UCS-2 varchar"},
	{SYBBITN, 1, 1, 1, 1, 0, "bit-null"},
	{SYBDECIMAL, -1, 1, 1, 1, 0, "decimal"},
	{SYBNUMERIC, -1, 1, 1, 1, 0, "numeric"},
	{SYBFLTN, -1, 1, 1, 1, 0, "float-null"},
	{SYBMONEYN, -1, 1, 1, 1, 0, "money-null"},
	{SYBDATETIMN, -1, 1, 1, 1, 0, "datetime-null"},
	{SYBMONEY4, 4, 0, 0, 0, 0, "smallmoney"},
	{SYBDATEN, 4, 1, 1, 1, 0, ""},
	{SYBINT8, 8, 1, 1, 0, 0, "bigint"},
	{SYBTIMEN, 4, 1, 1, 1, 0, ""},
	{SYBXML, -1, 1, 4, 1, 0, ""},
	{XSYBVARBINARY, -1, 1, 1, 2, SYBVARBINARY, "xvarbinary"},
	{XSYBVARCHAR, -1, 1, 1, 2, SYBVARCHAR, "xvarchar"},
	{XSYBBINARY, -1, 1, 1, 2, SYBBINARY, "xbinary"},
	{SYBUNITEXT, -1, 1, 4, 1, 0, ""},
	{XSYBCHAR, -1, 1, 5, 2, SYBCHAR, "xchar"},
	{SYBSINT1, 1, 1, 0, 1, 0, ""},
	{SYB5INT8, 8, 1, 0, 1, SYBINT8, ""},
	{SYBLONGBINARY, -1, 1, 5, 1, 0, "longbinary"},
	{XSYBNVARCHAR, -1, 1, 1, 2, SYBVARCHAR, "x UCS-2 varchar"},
	{XSYBNCHAR, -1, 1, 1, 2, SYBCHAR, "x UCS-2 char"},
	{SYBMSUDT, -1, 1, 1, 1, 0, ""},
	{SYBMSXML, -1, 1, 1, 8, 0, ""},
};

/* Direct lookup by code; the codes are all below 256. */
struct tds_type_index {
	/* Row numbers are held as signed char so that -1 can mark an unknown code; this limits the
	   table to 128 rows. */
	signed char row[256];
	constexpr tds_type_index() : row()
	{
		/* Zero is a real row (SYBVOID), so unused codes must be set to -1 before the table is
		   entered. */
		for (int i = 0; i < 256; ++i)
			row[i] = -1;
		for (int i = 0; i < (int) (sizeof(tds_type_table) / sizeof(tds_type_table[0])); ++i)
			row[tds_type_table[i].type] = (signed char) i;
	}
};
static constexpr tds_type_index tds_type_rows{};

static inline const tds_type_info *tds_type_lookup(int type)
{
	if (type < 0 || type > 255 || tds_type_rows.row[type] < 0)
		return nullptr;
	return &tds_type_table[tds_type_rows.row[type]];
}

/* An unknown code gives -1 as well, so callers cannot tell it from a variable-size type. */
int tds_get_size_by_type(int servertype)
{
	const tds_type_info *t = tds_type_lookup(servertype);
	return t ? t->size : -1;
}

int tds_get_varint_size(TDSSOCKET *tds, int datatype)
{
	const tds_type_info *t = tds_type_lookup(datatype);
	/* An unknown code is taken to have a one-byte length prefix. */
	if (!t)
		return 1;
	if (tds->tds_version >= 0x700)
		return t->width7;
	/* Only exactly 0x500 selects width5; any other version below 0x700 falls to width4. XSYBCHAR
	   thus gives 2 at 0x700, 5 at 0x500 and 1 at 0x402. */
	if (tds->tds_version == 0x500)
		return t->width5;
	return t->width4;
}

/* Resolves a nullable type by its column size: SYBINTN with 4 gives SYBINT4, while SYBINTN with 3
   matches no case and comes back unchanged. */
int tds_get_conversion_type(int srctype, int colsize)
{
	switch (srctype) {
	case SYBINTN:
		switch (colsize) {
		case 1: return SYBINT1;
		case 2: return SYBINT2;
		case 4: return SYBINT4;
		case 8: return SYBINT8;
		}
		break;
	case SYBUINTN:
		switch (colsize) {
		case 1: return SYBUINT1;
		case 2: return SYBUINT2;
		case 4: return SYBUINT4;
		case 8: return SYBUINT8;
		}
		break;
	case SYBFLTN:
		if (colsize == 4)
			return SYBREAL;
		if (colsize == 8)
			return SYBFLT8;
		break;
	case SYBMONEYN:
		if (colsize == 4)
			return SYBMONEY4;
		if (colsize == 8)
			return SYBMONEY;
		break;
	case SYBDATETIMN:
		if (colsize == 4)
			return SYBDATETIME4;
		if (colsize == 8)
			return SYBDATETIME;
		break;
	/* From here on colsize is ignored, as each type has a single counterpart. */
	case SYBBITN:
		return SYBBIT;
	case SYBDATEN:
		return SYBDATE;
	case SYBTIMEN:
		return SYBTIME;
	case SYB5INT8:
		return SYBINT8;
	}
	return srctype;
}

#endif /* TDS_TYPES_H */
