/*
 * Data-type facts: sizes, length-prefix widths, cardinal types, the type information that
 * follows a type byte in metadata, and the names used in traces.
 */

#include "tds.h"
#include "tdsiconv.h"
#include "tds_types.h"

#include <cstring>

namespace {

// Turns a type byte into the layout facts of a TDSCOLUMN, both for results read from the server
// and for parameters sent to it. tds_set_column_type stores the wire type, the cardinal type and
// the width of the length prefix; tds_data_get_info then chooses its reads by that width, so it
// must run second. tds_set_param_type works the other way and picks the wire type of a parameter.
// The TDS version decides which fields the stream carries, and the trace functions at the end are
// plain lookups.
bool is_tds7_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x700; }
bool is_tds71_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x701; }
bool is_tds72_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x702; }

// Types whose metadata carries a five-byte collation from TDS 7.1 on. A type missing here would
// leave those bytes in the stream for the next read.
bool is_collated_type(int t)
{
	switch (t) {
	case XSYBVARCHAR: case XSYBCHAR: case SYBTEXT:
	case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT:
		return true;
	}
	return false;
}

/* Reads a name of `len` characters into the 512-byte table_name, keeping at most 511 bytes. */
void read_table_name(TDSSOCKET *tds, TDSCOLUMN *col, int len)
{
	const int room = (int) sizeof(col->table_name) - 1;
	if (is_tds7_plus(tds)) {
		col->table_namelen = (TDS_SMALLINT) tds_get_string(tds, len, col->table_name, room);
		return;
	}
	/* raw bytes before TDS 7: the reader copies them all, so bound the copy here */
	int keep = len < room ? len : room;
	tds_get_n(tds, col->table_name, keep);
	// The rest is read into nowhere so that the stream stands at the next field: a 600-byte name
	// keeps 511 bytes and drops 89.
	if (len > keep)
		tds_get_n(tds, nullptr, len - keep);
	col->table_namelen = (TDS_SMALLINT) keep;
}

} // namespace

// SYBLONGBINARY is the one code whose meaning hangs on the user type. A type the table does not
// know, or that has no cardinal entry there, stands for itself.
int tds_get_cardinal_type(int datatype, int usertype)
{
	if (datatype == SYBLONGBINARY)
		return (usertype == 34 || usertype == 35) ? SYBTEXT : SYBLONGBINARY;
	const tds_type_info *t = tds_type_lookup(datatype);
	return (t && t->cardinal) ? t->cardinal : datatype;
}

// column_usertype must be set before this call, because the cardinal type can depend on it.
void tds_set_column_type(TDSSOCKET *tds, TDSCOLUMN *curcol, int type)
{
	curcol->on_server.column_type = (TDS_SMALLINT) type;
	curcol->column_type = (TDS_SMALLINT) tds_get_cardinal_type(type, curcol->column_usertype);
	curcol->column_cur_size = -1;
	curcol->column_varint_size = (TDS_TINYINT) tds_get_varint_size(tds, type);
	// No length prefix means a fixed-size type: its size is known now, so the current size does
	// not stay at -1.
	if (curcol->column_varint_size == 0) {
		curcol->column_size = tds_get_size_by_type(type);
		curcol->on_server.column_size = curcol->column_size;
		curcol->column_cur_size = curcol->column_size;
	}
}

/*
 * A type code the table does not know, or a size that cannot be a size, fails: the reader
 * would otherwise lay out a row from nonsense.
 */
int tds_data_get_info(TDSSOCKET *tds, TDSCOLUMN *col)
{
	if (!tds_type_lookup(col->on_server.column_type)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_data_get_info: unknown type %d\n", col->on_server.column_type);
		return TDS_FAIL;
	}

	// Widths 0 and 8 read nothing from the stream, and 5 reads a four-byte size just as 4 does.
	switch (col->column_varint_size) {
	case 0:
		col->column_size = tds_get_size_by_type(col->column_type);
		break;
	case 1:
		col->column_size = tds_get_byte(tds);
		break;
	case 2: {
		// Read as signed, so 0xFFFF arrives as -1 and marks a MAX type, which is accepted from TDS
		// 7.2 on.
		TDS_SMALLINT size = tds_get_smallint(tds);
		if (size < 0) {
			if (!is_tds72_plus(tds)) {
				TDSDUMP_LOG(TDS_DBG_ERROR, "tds_data_get_info: negative size %d\n", size);
				return TDS_FAIL;
			}
			/* the MAX types come as PLP values */
			col->column_size = 0x3FFFFFFF;
			col->column_varint_size = 8;
		} else {
			col->column_size = size;
		}
		break;
	}
	case 4:
	case 5:
		col->column_size = tds_get_int(tds);
		if (col->column_size < 0) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_data_get_info: negative size %d\n", col->column_size);
			return TDS_FAIL;
		}
		break;
	case 8:
		col->column_size = 0x7FFFFFFF;
		break;
	}

	if (col->column_type == SYBNUMERIC || col->column_type == SYBDECIMAL) {
		col->column_prec = tds_get_byte(tds);
		col->column_scale = tds_get_byte(tds);
	}

	const int wire = col->on_server.column_type;
	// char_conv becomes null when the socket has no conversion slots or the converter cannot be
	// opened.
	if (is_tds71_plus(tds) && is_collated_type(wire)) {
		tds_get_n(tds, col->column_collation, 5);
		col->char_conv = tds_iconv_from_collate(tds, col->column_collation);
	}

	if (wire == SYBTEXT || wire == SYBIMAGE || wire == SYBNTEXT) {
		if (is_tds72_plus(tds)) {
			// The name comes in parts and each overwrites the one before, so of three parts only
			// the third stays in table_name.
			int parts = tds_get_byte(tds);
			while (--parts >= 0)
				read_table_name(tds, col, (TDS_USMALLINT) tds_get_smallint(tds));
		} else {
			read_table_name(tds, col, (TDS_USMALLINT) tds_get_smallint(tds));
		}
	} else if (is_tds72_plus(tds) && wire == SYBMSXML) {
		// A nonzero byte announces three strings. They are read without a destination, only to
		// move past them; the first two have a one-byte length, the third a two-byte one.
		if (tds_get_byte(tds)) {
			tds_get_string(tds, tds_get_byte(tds), nullptr, 0);
			tds_get_string(tds, tds_get_byte(tds), nullptr, 0);
			tds_get_string(tds, (TDS_USMALLINT) tds_get_smallint(tds), nullptr, 0);
		}
	}
	return TDS_SUCCEED;
}

void tds_set_param_type(TDSSOCKET *tds, TDSCOLUMN *curcol, TDS_SERVER_TYPE type)
{
	// This mapping comes before tds_set_column_type so that size and prefix width are worked out
	// for the mapped code.
	if (is_tds7_plus(tds)) {
		switch (type) {
		case SYBVARBINARY: type = XSYBVARBINARY; break;
		case SYBVARCHAR: type = XSYBVARCHAR; break;
		case SYBBINARY: type = XSYBBINARY; break;
		case SYBCHAR: type = XSYBCHAR; break;
		default: break;
		}
	} else if (tds->tds_version == 0x500 && type == SYBINT8) {
		type = SYB5INT8;
	}
	tds_set_column_type(tds, curcol, type);

	switch (type) {
	case XSYBVARCHAR: case XSYBCHAR: case SYBTEXT:
		if (tds->char_convs && tds->char_conv_count > TDS_CHARCONV_CLIENT_SERVER)
			curcol->char_conv = tds->char_convs[TDS_CHARCONV_CLIENT_SERVER];
		memcpy(curcol->column_collation, tds->collation, 5);
		break;
	case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT:
		if (tds->char_convs && tds->char_conv_count > TDS_CHARCONV_CLIENT_UCS2)
			curcol->char_conv = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2];
		memcpy(curcol->column_collation, tds->collation, 5);
		break;
	default:
		break;
	}

	// Sends a fixed-size type as its nullable variant with a one-byte length. Only the wire type
	// changes: SYBINT4 travels as SYBINTN, while column_type and column_size keep what
	// tds_set_column_type stored.
	auto send_as = [curcol](int wire) {
		curcol->on_server.column_type = (TDS_SMALLINT) wire;
		curcol->column_varint_size = 1;
		curcol->column_cur_size = -1;
	};
	switch (type) {
	case SYBUNIQUE:
		curcol->column_size = curcol->on_server.column_size = 16;
		break;
	case SYBBITN:
		curcol->column_size = curcol->on_server.column_size = 1;
		break;
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8:
		send_as(SYBINTN);
		break;
	case SYBDATETIME4: case SYBDATETIME:
		send_as(SYBDATETIMN);
		break;
	case SYBREAL: case SYBFLT8:
		send_as(SYBFLTN);
		break;
	case SYBMONEY: case SYBMONEY4:
		send_as(SYBMONEYN);
		break;
	case SYBTEXT: case SYBNTEXT: case SYBIMAGE:
		// From TDS 7.2 on the blob types travel as MAX types in PLP form, width 8; earlier
		// versions keep the blob code.
		if (is_tds72_plus(tds)) {
			curcol->on_server.column_type = type == SYBTEXT ? XSYBVARCHAR
				: type == SYBNTEXT ? XSYBNVARCHAR : XSYBVARBINARY;
			curcol->column_varint_size = 8;
		}
		break;
	default:
		break;
	}
}

// Aggregate codes are tested before the type table, and an unknown code gives an empty string
// instead of null.
const char *tds_prtype(int token)
{
	switch (token) {
	case 75: return "count";
	case 77: return "sum";
	case 79: return "avg";
	case 81: return "min";
	case 82: return "max";
	}
	const tds_type_info *t = tds_type_lookup(token);
	return t ? t->name : "";
}

const char *tds_token_name(unsigned char marker)
{
	switch (marker) {
	case 0x20: return "TDS5_PARAMFMT2";
	case 0x22: return "ORDERBY2";
	case 0x61: return "ROWFMT2";
	case 0x71: return "LOGOUT";
	case 0x79: return "RETURNSTATUS";
	case 0x7C: return "PROCID";
	case 0x81: return "TDS7_RESULT";
	case 0x83: return "TDS_CURINFO";
	case 0x88: return "TDS7_COMPUTE_RESULT";
	case 0xA0: return "COLNAME";
	case 0xA1: return "COLFMT";
	case 0xA3: return "DYNAMIC2";
	case 0xA4: return "TABNAME";
	case 0xA5: return "COLINFO";
	case 0xA7: return "COMPUTE_NAMES";
	case 0xA8: return "COMPUTE_RESULT";
	case 0xA9: return "ORDERBY";
	case 0xAA: return "ERROR";
	case 0xAB: return "INFO";
	case 0xAC: return "PARAM";
	case 0xAD: return "LOGINACK";
	case 0xAE: return "CONTROL";
	case 0xD1: return "ROW";
	case 0xD3: return "CMP_ROW";
	case 0xD7: return "TDS5_PARAMS";
	case 0xE2: return "CAPABILITY";
	case 0xE3: return "ENVCHANGE";
	case 0xE5: return "EED";
	case 0xE6: return "DBRPC";
	case 0xE7: return "TDS5_DYNAMIC";
	case 0xEC: return "TDS5_PARAMFMT";
	case 0xED: return "AUTH";
	case 0xEE: return "RESULT";
	case 0xFD: return "DONE";
	case 0xFE: return "DONEPROC";
	case 0xFF: return "DONEINPROC";
	}
	return "";
}

// Several codes share one name, for example 0x4B and 0x4C are both "count", so a name cannot be
// mapped back to its code.
const char *tds_pr_op(int op)
{
	switch (op) {
	case 0x09: return "count";
	case 0x30: return "stdev";
	case 0x31: return "stdevp";
	case 0x32: return "var";
	case 0x33: return "varp";
	case 0x4B: return "count";
	case 0x4C: return "count";
	case 0x4D: return "sum";
	case 0x4E: return "sum";
	case 0x4F: return "avg";
	case 0x50: return "avg";
	case 0x51: return "min";
	case 0x52: return "max";
	case 0x72: return "checksum_agg";
	}
	return "";
}
