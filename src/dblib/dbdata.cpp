// Columns, compute rows, return values, binding and conversion of values.

#include "dblib_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Covers the single-byte text codes and their X variants. A type outside this list, such as a
// national one, takes the general conversion path in dbvalue_text and dbconvert, where these types
// are copied or measured as plain text.
bool is_char_type(int type)
{
	switch (type) {
	case SYBCHAR:
	case SYBVARCHAR:
	case SYBTEXT:
	case XSYBCHAR:
	case XSYBVARCHAR:
		return true;
	default:
		return false;
	}
}

// Decides whether dbconvert treats a destination as raw bytes, and whether a binary source can be
// copied there with zero padding.
bool is_binary_type(int type)
{
	switch (type) {
	case SYBBINARY:
	case SYBVARBINARY:
	case SYBIMAGE:
	case XSYBBINARY:
	case XSYBVARBINARY:
	case SYBLONGBINARY:
		return true;
	default:
		return false;
	}
}

// The server type a fixed-size bind type stores; 0 for the text and binary binds.
int bind_target_type(int vartype)
{
	switch (vartype) {
	case TINYBIND: return SYBINT1;
	case SMALLBIND: return SYBINT2;
	case INTBIND: return SYBINT4;
	case BIGINTBIND: return SYBINT8;
	case FLT8BIND: return SYBFLT8;
	case REALBIND: return SYBREAL;
	case DATETIMEBIND: return SYBDATETIME;
	case SMALLDATETIMEBIND: return SYBDATETIME4;
	case MONEYBIND: return SYBMONEY;
	case SMALLMONEYBIND: return SYBMONEY4;
	case BITBIND: return SYBBIT;
	case NUMERICBIND: return SYBNUMERIC;
	case DECIMALBIND: return SYBDECIMAL;
	default: return 0;
	}
}

// A bind type this library cannot copy into is the program's error: reported, and refused.
bool usable_bind_type(DBPROCESS *dbproc, int vartype)
{
	// Zero from bind_target_type means either a text or binary bind or an unknown code, so the
	// three variable-length binds are named first. A new fixed-size bind needs only a case in
	// bind_target_type to be accepted here.
	if (vartype == CHARBIND || vartype == STRINGBIND || vartype == BINARYBIND || bind_target_type(vartype) != 0)
		return true;
	dbperror(dbproc, SYBEBTYP, 0);
	return false;
}

// Maps a negative tds_convert result to a DB-Library error. Codes without a case of their own are
// reported as the general conversion failure SYBERDCN.
void report_conversion(DBPROCESS *dbproc, TDS_INT rc)
{
	switch (rc) {
	case TDS_CONV_OVERFLOW:
		dbperror(dbproc, SYBECOFL, 0);
		break;
	case TDS_CONV_BAD_SYNTAX:
		dbperror(dbproc, SYBECSYN, 0);
		break;
	case TDS_CONV_NO_MEMORY:
		dbperror(dbproc, SYBEMEM, ENOMEM);
		break;
	default:
		dbperror(dbproc, SYBERDCN, 0);
		break;
	}
}

// Converts to a fixed-size type into dest (size bytes); false after reporting the failure.
bool convert_fixed(DBPROCESS *dbproc, int srctype, const BYTE *src, DBINT srclen, int desttype, BYTE *dest,
		   int prec, int scale)
{
	// Numeric and decimal values are stored as a whole TDS_NUMERIC structure, so their size comes
	// from the structure and not from the type table.
	int size = desttype == SYBNUMERIC || desttype == SYBDECIMAL ? (int) sizeof(TDS_NUMERIC) : tds_get_size_by_type(desttype);
	// With no precision requested, a numeric source is copied as it stands and keeps its own
	// precision and scale. A positive prec skips this shortcut and goes through tds_convert.
	if ((srctype == SYBNUMERIC || srctype == SYBDECIMAL) && (desttype == SYBNUMERIC || desttype == SYBDECIMAL) &&
	    prec <= 0) {
		memcpy(dest, src, sizeof(TDS_NUMERIC));
		return true;
	}
	// Identical types need no conversion, but only when the source length matches the type's size.
	// Any other length is left to tds_convert, so the copy never reads past a short source.
	if (srctype == desttype && desttype != SYBNUMERIC && desttype != SYBDECIMAL && srclen == size) {
		memcpy(dest, src, static_cast<size_t>(size));
		return true;
	}
	CONV_RESULT cr;
	memset(&cr, 0, sizeof(cr));
	if (desttype == SYBNUMERIC || desttype == SYBDECIMAL) {
		// tds_convert reads the wanted precision and scale from the result it is about to fill, so
		// they must be set before the call. With none requested, a non-numeric source is converted
		// to precision 18, scale 0.
		cr.n.precision = static_cast<unsigned char>(prec > 0 ? prec : 18);
		cr.n.scale = static_cast<unsigned char>(prec > 0 ? scale : 0);
	}
	TDS_INT rc = tds_convert(dblib_context, srctype, reinterpret_cast<const TDS_CHAR *>(src),
				 static_cast<TDS_UINT>(srclen), desttype, &cr);
	if (rc < 0) {
		report_conversion(dbproc, rc);
		return false;
	}
	// CONV_RESULT is a union, so whichever member was filled starts at its first byte and one copy
	// serves every fixed type.
	memcpy(dest, &cr, static_cast<size_t>(size));
	return true;
}

} // namespace

/* ---------------------------------------------------------------- value helpers */

const BYTE *dbcol_value(const TDSCOLUMN *col)
{
	// A negative current size marks SQL NULL. A null result therefore means either no column or a
	// NULL value, while a zero-length value still yields a pointer.
	if (!col || col->column_cur_size < 0 || !col->column_data)
		return nullptr;
	// Columns with a length prefix wider than two bytes keep a TDSBLOB in column_data, and the
	// value is behind its textvalue pointer. SYBVARIANT is excluded, and its column_data is
	// returned directly.
	if (col->column_varint_size > 2 && col->column_type != SYBVARIANT) {
		const char *text = reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue;
		// an empty value has no buffer of its own; it is still not NULL
		return reinterpret_cast<const BYTE *>(text ? text : "");
	}
	return col->column_data;
}

namespace {

// The length of a column's current value: 0 for NULL, -1 when there is no such column.
DBINT value_length(const TDSCOLUMN *col)
{
	if (!col)
		return -1;
	return col->column_cur_size < 0 ? 0 : col->column_cur_size;
}

} // namespace

int dbcol_type(const TDSCOLUMN *col)
{
	// Nullable wire types are resolved to a concrete type by the declared size: SYBINTN with size
	// 4 becomes SYBINT4. The caller must pass a non-null column.
	return tds_get_conversion_type(col->column_type, col->column_size);
}

// Returns a newly allocated, terminated string that the caller must free, with its length
// excluding the terminator in len. On failure the error has been reported, the result is null and
// len stays 0.
char *dbvalue_text(DBPROCESS *dbproc, int type, const BYTE *src, DBINT srclen, DBINT *len)
{
	*len = 0;
	if (srclen < 0)
		srclen = 0;
	if (is_char_type(type)) {
		char *copy = static_cast<char *>(malloc(static_cast<size_t>(srclen) + 1));
		if (!copy) {
			dbperror(dbproc, SYBEMEM, ENOMEM);
			return nullptr;
		}
		// A zero-length source skips the copy, so src is not touched and the result is an empty
		// string.
		if (srclen)
			memcpy(copy, src, static_cast<size_t>(srclen));
		copy[srclen] = 0;
		*len = srclen;
		return copy;
	}
	CONV_RESULT cr;
	TDS_INT rc = tds_convert(dblib_context, tds_get_conversion_type(type, srclen), reinterpret_cast<const TDS_CHAR *>(src),
				 static_cast<TDS_UINT>(srclen), SYBVARCHAR, &cr);
	if (rc < 0) {
		report_conversion(dbproc, rc);
		return nullptr;
	}
	// The converted text is handed over in cr.c with rc as its length, so the block is resized to
	// rc + 1 bytes to make room for a terminator.
	char *text = static_cast<char *>(realloc(cr.c, static_cast<size_t>(rc) + 1));
	if (!text) {
		// A failed realloc leaves the old block allocated, so it is released here.
		free(cr.c);
		dbperror(dbproc, SYBEMEM, ENOMEM);
		return nullptr;
	}
	text[rc] = 0;
	*len = rc;
	return text;
}

// Writes one column value into the program's bound buffer. The indicator receives -1 for NULL, 0
// for a value that fits, or the full length when text or binary data was cut. The bind must
// already hold a usable type and a buffer, which dbbind and dbaltbind check.
void dbbind_copy(DBPROCESS *dbproc, const TDSCOLUMN *col, const DBCOLBIND *bind)
{
	const BYTE *value = dbcol_value(col);
	const int type = dbcol_type(col);
	const int target = bind_target_type(bind->vartype);
	// The text and binary binds have target 0 and no fixed size. Clamping at zero keeps a negative
	// size from becoming a huge size_t.
	const size_t target_size = target == SYBNUMERIC || target == SYBDECIMAL ? sizeof(TDS_NUMERIC)
										: static_cast<size_t>(std::max(0, tds_get_size_by_type(target)));

	if (!value) {
		if (bind->nullind)
			*bind->nullind = -1;
		// NULL still leaves a defined value: zeros for a fixed type, an empty string for text. A
		// binary bind without a length is left untouched, because its buffer size is unknown.
		if (target)
			memset(bind->varaddr, 0, target_size);
		else if (bind->vartype != BINARYBIND || bind->varlen > 0)
			bind->varaddr[0] = 0;
		return;
	}
	if (bind->nullind)
		*bind->nullind = 0;
	const DBINT len = col->column_cur_size;

	if (target) {
		// When column and target types match, precision 0 selects the straight copy in
		// convert_fixed. Otherwise a numeric target takes the column's precision and scale. A
		// failed conversion has already been reported, and the buffer is zeroed so that no value
		// from an earlier row remains.
		if (!convert_fixed(dbproc, type, value, len, target, bind->varaddr,
				   type == target ? 0 : (target == SYBNUMERIC || target == SYBDECIMAL ? col->column_prec : 0),
				   col->column_scale))
			memset(bind->varaddr, 0, target_size);
		return;
	}
	if (bind->vartype == BINARYBIND) {
		// Without a positive varlen all bytes are copied, so the buffer must hold the whole value.
		// With varlen 4, a 10-byte value stores 4 bytes and sets the indicator to 10, while a
		// 3-byte value gets one zero byte of padding.
		size_t n = static_cast<size_t>(len);
		if (bind->varlen > 0 && n > static_cast<size_t>(bind->varlen)) {
			n = static_cast<size_t>(bind->varlen);
			if (bind->nullind)
				*bind->nullind = len;
		}
		memcpy(bind->varaddr, value, n);
		if (bind->varlen > 0 && n < static_cast<size_t>(bind->varlen))
			memset(bind->varaddr + n, 0, static_cast<size_t>(bind->varlen) - n);
		return;
	}

	DBINT textlen = 0;
	char *text = dbvalue_text(dbproc, type, value, len, &textlen);
	if (!text) {
		bind->varaddr[0] = 0;
		return;
	}
	// STRINGBIND drops trailing blanks before the length is tested, so padding neither causes
	// truncation nor counts in the reported length. CHARBIND keeps the blanks.
	if (bind->vartype == STRINGBIND)
		while (textlen > 0 && text[textlen - 1] == ' ')
			--textlen;
	DBINT n = textlen;
	// A length bounds the copy, terminator included; a truncated value reports its full length.
	if (bind->varlen > 0 && n > bind->varlen - 1) {
		// With varlen 5, "abcdefgh" is stored as "abcd" plus the terminator, and the indicator
		// becomes 8. A varlen of 0 or less means no bound.
		n = bind->varlen - 1;
		if (bind->nullind)
			*bind->nullind = textlen;
	}
	memcpy(bind->varaddr, text, static_cast<size_t>(n));
	bind->varaddr[n] = 0;
	free(text);
}

/* ---------------------------------------------------------------- columns */

TDSCOLUMN *dbcolptr(DBPROCESS *dbproc, int column)
{
	// A missing connection returns null silently, while a bad column number or absent result set
	// is also reported as SYBECNOR. The accessors built on this function inherit that behaviour.
	if (!dbproc || !dbproc->tds_socket)
		return nullptr;
	const TDSRESULTINFO *info = dbproc->tds_socket->res_info;
	if (!dbproc->has_columns || !info || column < 1 || column > info->num_cols) {
		dbperror(dbproc, SYBECNOR, 0);
		return nullptr;
	}
	// Callers count columns from 1, the array from 0.
	return info->columns[column - 1];
}

int dbnumcols(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket || !dbproc->has_columns || !dbproc->tds_socket->res_info)
		return 0;
	return dbproc->tds_socket->res_info->num_cols;
}

char *dbcolname(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	return col ? col->column_name : nullptr;
}

char *dbcolsource(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	if (!col)
		return nullptr;
	// Falls back to the result's column name when no table column name was supplied or it is
	// empty.
	return col->table_column_name && *col->table_column_name ? col->table_column_name : col->column_name;
}

int dbcoltype(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	return col ? dbcol_type(col) : -1;
}

DBINT dbcollen(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	return col ? col->column_size : -1;
}

DBBOOL dbvarylen(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	return col && (col->column_nullable || col->column_varint_size > 0) ? TRUE : FALSE;
}

DBINT dbdatlen(DBPROCESS *dbproc, int column)
{
	// NULL and an empty value both give 0 here. dbdata tells them apart, returning a null pointer
	// only for NULL.
	return value_length(dbcolptr(dbproc, column));
}

BYTE *dbdata(DBPROCESS *dbproc, int column)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	return const_cast<BYTE *>(dbcol_value(col));
}

RETCODE dbtablecolinfo(DBPROCESS *dbproc, DBINT column, DBCOL *pdbcol)
{
	TDSCOLUMN *col = dbcolptr(dbproc, column);
	if (!col || !pdbcol)
		return FAIL;
	// The caller's SizeOfStruct has to survive the clearing of the structure, so it is saved and
	// put back.
	DBINT size_of_struct = pdbcol->SizeOfStruct;
	memset(pdbcol, 0, sizeof(*pdbcol));
	pdbcol->SizeOfStruct = size_of_struct;
	snprintf(pdbcol->Name, sizeof(pdbcol->Name), "%s", col->column_name);
	snprintf(pdbcol->ActualName, sizeof(pdbcol->ActualName), "%s",
		 col->table_column_name ? col->table_column_name : col->column_name);
	snprintf(pdbcol->TableName, sizeof(pdbcol->TableName), "%s", col->table_name);
	// the column as the table declares it: a national type keeps its own code, and the length
	// is the server's, not what the text can take in the client's character set
	const int declared = col->on_server.column_type;
	const bool national = declared == XSYBNCHAR || declared == XSYBNVARCHAR || declared == SYBNTEXT;
	pdbcol->Type = static_cast<SHORT>(national ? declared : dbcol_type(col));
	pdbcol->UserType = col->column_usertype;
	pdbcol->MaxLength = col->on_server.column_size;
	pdbcol->Precision = col->column_prec;
	pdbcol->Scale = col->column_scale;
	pdbcol->VarLength = col->column_varint_size > 0 ? TRUE : FALSE;
	pdbcol->Null = col->column_nullable ? TRUE : FALSE;
	pdbcol->Updatable = col->column_writeable ? TRUE : FALSE;
	pdbcol->Identity = col->column_identity ? TRUE : FALSE;
	return SUCCEED;
}

namespace {

// The binding slots are those of the result dbresults last stepped to; the columns in view
// can be a later result's, read by a dbresults that then failed.
bool bindable(DBPROCESS *dbproc, int column)
{
	if (!dbcolptr(dbproc, column))
		return false;
	if (column > dbproc->nbinds) {
		dbperror(dbproc, SYBECNOR, 0);
		return false;
	}
	return true;
}

} // namespace

RETCODE dbbind(DBPROCESS *dbproc, int column, int vartype, DBINT varlen, BYTE *varaddr)
{
	if (!bindable(dbproc, column) || !varaddr)
		return FAIL;
	if (!usable_bind_type(dbproc, vartype))
		return FAIL;
	DBCOLBIND *bind = &dbproc->binds[column - 1];
	bind->vartype = vartype;
	bind->varlen = varlen;
	bind->varaddr = varaddr;
	return SUCCEED;
}

RETCODE dbnullbind(DBPROCESS *dbproc, int column, DBINT *indicator)
{
	if (!bindable(dbproc, column))
		return FAIL;
	dbproc->binds[column - 1].nullind = indicator;
	return SUCCEED;
}

/* ---------------------------------------------------------------- compute rows */

namespace {

// Compute rows are found by the id the server gave them, not by position, hence the search.
const TDSCOMPUTEINFO *compute_info(DBPROCESS *dbproc, int computeid)
{
	if (!dbproc || !dbproc->tds_socket || !dbproc->has_columns)
		return nullptr;
	const TDSSOCKET *tds = dbproc->tds_socket;
	for (int i = 0; i < tds->num_comp_info; ++i)
		if (tds->comp_info[i]->computeid == computeid)
			return tds->comp_info[i];
	return nullptr;
}

TDSCOLUMN *compute_column(DBPROCESS *dbproc, int computeid, int column)
{
	const TDSCOMPUTEINFO *info = compute_info(dbproc, computeid);
	if (!info || column < 1 || column > info->num_cols) {
		// An unknown compute id and a column out of range give the same error. Without a dbproc
		// there is nothing to report it on.
		if (dbproc)
			dbperror(dbproc, SYBECNOR, 0);
		return nullptr;
	}
	return info->columns[column - 1];
}

DBALTINFO *alt_info(DBPROCESS *dbproc, int computeid)
{
	for (int i = 0; dbproc && i < dbproc->nalts; ++i)
		if (dbproc->alts[i].computeid == computeid)
			return &dbproc->alts[i];
	return nullptr;
}

} // namespace

int dbnumcompute(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket || !dbproc->has_columns)
		return 0;
	return dbproc->tds_socket->num_comp_info;
}

int dbnumalts(DBPROCESS *dbproc, int computeid)
{
	const TDSCOMPUTEINFO *info = compute_info(dbproc, computeid);
	return info ? info->num_cols : -1;
}

int dbaltcolid(DBPROCESS *dbproc, int computeid, int column)
{
	TDSCOLUMN *col = compute_column(dbproc, computeid, column);
	if (!col)
		return -1;
	// An operand that is not a positive column number is returned as -1, the same result as for a
	// missing compute column.
	return col->column_operand > 0 ? col->column_operand : -1;
}

int dbalttype(DBPROCESS *dbproc, int computeid, int column)
{
	TDSCOLUMN *col = compute_column(dbproc, computeid, column);
	return col ? dbcol_type(col) : -1;
}

DBINT dbaltlen(DBPROCESS *dbproc, int computeid, int column)
{
	TDSCOLUMN *col = compute_column(dbproc, computeid, column);
	return col ? col->column_size : -1;
}

int dbaltop(DBPROCESS *dbproc, int computeid, int column)
{
	TDSCOLUMN *col = compute_column(dbproc, computeid, column);
	return col ? col->column_operator : -1;
}

BYTE *dbadata(DBPROCESS *dbproc, int computeid, int column)
{
	TDSCOLUMN *col = compute_column(dbproc, computeid, column);
	return const_cast<BYTE *>(dbcol_value(col));
}

DBINT dbadlen(DBPROCESS *dbproc, int computeid, int column)
{
	return value_length(compute_column(dbproc, computeid, column));
}

BYTE *dbbylist(DBPROCESS *dbproc, int computeid, int *size)
{
	DBALTINFO *alt = alt_info(dbproc, computeid);
	// The size is set even when the compute id is unknown, so the caller reads 0 along with the
	// null list.
	if (size)
		*size = alt ? alt->nby : 0;
	return alt ? alt->bylist : nullptr;
}

RETCODE dbaltbind(DBPROCESS *dbproc, int computeid, int column, int vartype, DBINT varlen, BYTE *varaddr)
{
	if (!compute_column(dbproc, computeid, column) || !varaddr)
		return FAIL;
	if (!usable_bind_type(dbproc, vartype))
		return FAIL;
	// Bindings live in the dbproc's own DBALTINFO list, apart from the compute description checked
	// above. The id and column are therefore checked again against that list before its binds
	// array is indexed.
	DBALTINFO *alt = alt_info(dbproc, computeid);
	if (!alt || column > alt->numalts)
		return FAIL;
	DBCOLBIND *bind = &alt->binds[column - 1];
	bind->vartype = vartype;
	bind->varlen = varlen;
	bind->varaddr = varaddr;
	return SUCCEED;
}

/* ---------------------------------------------------------------- return status and output parameters */

namespace {

// Looks up an output parameter, counted from 1. Unlike the column lookups, a number out of range
// returns null without raising an error.
TDSCOLUMN *ret_column(DBPROCESS *dbproc, int retnum)
{
	if (!dbproc || !dbproc->tds_socket)
		return nullptr;
	const TDSPARAMINFO *info = dbproc->tds_socket->param_info;
	if (!info || retnum < 1 || retnum > info->num_cols)
		return nullptr;
	return info->columns[retnum - 1];
}

} // namespace

DBBOOL dbhasretstat(DBPROCESS *dbproc)
{
	return dbproc && dbproc->tds_socket && dbproc->tds_socket->has_status ? TRUE : FALSE;
}

DBINT dbretstatus(DBPROCESS *dbproc)
{
	// The 0 returned without a connection can also be a genuine status, so dbhasretstat is the
	// call that shows whether one arrived.
	return dbproc && dbproc->tds_socket ? dbproc->tds_socket->ret_status : 0;
}

int dbnumrets(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket || !dbproc->tds_socket->param_info)
		return 0;
	return dbproc->tds_socket->param_info->num_cols;
}

char *dbretname(DBPROCESS *dbproc, int retnum)
{
	TDSCOLUMN *col = ret_column(dbproc, retnum);
	return col ? col->column_name : nullptr;
}

int dbrettype(DBPROCESS *dbproc, int retnum)
{
	TDSCOLUMN *col = ret_column(dbproc, retnum);
	return col ? dbcol_type(col) : -1;
}

DBINT dbretlen(DBPROCESS *dbproc, int retnum)
{
	return value_length(ret_column(dbproc, retnum));
}

BYTE *dbretdata(DBPROCESS *dbproc, int retnum)
{
	return const_cast<BYTE *>(dbcol_value(ret_column(dbproc, retnum)));
}

/* ---------------------------------------------------------------- conversion */

DBINT dbconvert(DBPROCESS *dbproc, int srctype, const BYTE *src, DBINT srclen, int desttype, BYTE *dest,
		DBINT destlen)
{
	// Returns the number of bytes of the value stored in dest, or -1 on failure. A negative
	// destlen means the caller vouches for the room in dest.
	if (!dest)
		return -1;
	// A negative source length means terminated text for character types and the type's own size
	// for fixed ones. A null source always ends up with length 0.
	if (is_char_type(srctype) && srclen < 0)
		srclen = src ? static_cast<DBINT>(strlen(reinterpret_cast<const char *>(src))) : 0;
	if (srclen < 0)
		srclen = tds_get_size_by_type(srctype);
	if (!src)
		srclen = 0;

	if (is_char_type(desttype)) {
		DBINT len = 0;
		// A null source becomes an empty string without going through conversion. Both branches
		// give an allocated block, so the single free below serves either.
		char *text = srclen == 0 && !src ? static_cast<char *>(calloc(1, 1))
						 : dbvalue_text(dbproc, srctype, src ? src : reinterpret_cast<const BYTE *>(""), srclen, &len);
		if (!text)
			return -1;
		// A length bounds the copy; a terminator follows when there is room for it.
		DBINT n = destlen >= 0 ? std::min(len, destlen) : len;
		memcpy(dest, text, static_cast<size_t>(n));
		// Converting "hello" with destlen 5 stores five bytes and no terminator; destlen 6 adds
		// one. Both return 5.
		if (destlen < 0 || n < destlen)
			dest[n] = 0;
		free(text);
		return n;
	}
	if (is_binary_type(desttype)) {
		if (is_binary_type(srctype) || is_char_type(srctype)) {
			if (is_char_type(srctype)) {
				CONV_RESULT cr;
				// Text is parsed into bytes by tds_convert, not copied character by character. The
				// result is an allocated buffer in cr.ib, freed once copied.
				TDS_INT rc = tds_convert(dblib_context, srctype, reinterpret_cast<const TDS_CHAR *>(src),
							 static_cast<TDS_UINT>(srclen), SYBVARBINARY, &cr);
				if (rc < 0) {
					report_conversion(dbproc, rc);
					return -1;
				}
				DBINT n = destlen >= 0 ? std::min<DBINT>(rc, destlen) : rc;
				memcpy(dest, cr.ib, static_cast<size_t>(n));
				free(cr.ib);
				return n;
			}
			DBINT n = destlen >= 0 ? std::min(srclen, destlen) : srclen;
			memcpy(dest, src, static_cast<size_t>(n));
			// The rest of a longer destination is zeroed but not counted: 3 bytes into destlen 8
			// writes all 8 and returns 3.
			if (destlen > n)
				memset(dest + n, 0, static_cast<size_t>(destlen - n));
			return n;
		}
		// Other source types are stored as their raw bytes in memory, cut to destlen, with no
		// conversion.
		DBINT n = destlen >= 0 ? std::min(srclen, destlen) : srclen;
		memcpy(dest, src, static_cast<size_t>(n));
		return n;
	}
	int fixed_src = tds_get_conversion_type(srctype, srclen);
	int size = desttype == SYBNUMERIC || desttype == SYBDECIMAL ? (int) sizeof(TDS_NUMERIC) : tds_get_size_by_type(desttype);
	// A destination without a fixed size cannot be stored by convert_fixed, so it is refused here.
	// For fixed types destlen is not consulted, and dest must hold size bytes.
	if (size <= 0) {
		dbperror(dbproc, SYBERDCN, 0);
		return -1;
	}
	int prec = 0, scale = 0;
	if (desttype == SYBNUMERIC || desttype == SYBDECIMAL) {
		// the caller names the precision and scale it wants in the destination
		const auto *want = reinterpret_cast<const DBNUMERIC *>(dest);
		// The destination is read before it is written, so the caller must set both fields first.
		// Precision 10 with scale 2 is honoured; precision 0 or a scale above the precision resets
		// both to 0, and convert_fixed then copies a numeric source unchanged or uses 18 and 0 for
		// other sources.
		prec = want->precision;
		scale = want->scale;
		if (prec < 1 || prec > MAXPRECISION || scale > prec)
			prec = scale = 0;
	}
	if (!convert_fixed(dbproc, fixed_src, src, srclen, desttype, dest, prec, scale))
		return -1;
	return size;
}

const char *dbprtype(int token)
{
	return tds_prtype(token);
}
