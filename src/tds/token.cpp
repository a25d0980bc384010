// Reading a server's reply: the token loop, and the readers of every token it dispatches to.
#include "tds.h"
#include "tdsiconv.h"
#include "tds_alloc.h"
#include "tdsconvert.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Decodes a server's reply as a run of tokens, each a marker byte followed by a body whose layout
// depends on the marker and the protocol version. tds_process_tokens reads the markers, hands
// every token to its reader and returns to the caller at the kinds of token it asked for, while
// tds_process_default_tokens serves the login loop and the tokens needing no stop. Format tokens
// build a result, parameter or compute description, make it current_results and lay out its
// storage; value tokens then fill those columns through tds_get_data, so a format has to come
// before its values. Readers share the socket's state, and after reading they test whether the
// connection died before they use what was read. A reader that loses its place in the stream
// returns TDS_FAIL, and often closes the connection, because no later marker could be found.
inline bool is_dead(const TDSSOCKET *tds) { return tds->s < 0; }
inline bool is_tds7_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x700; }
inline bool is_tds71_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x701; }
inline bool is_tds72_plus(const TDSSOCKET *tds) { return tds->tds_version >= 0x702; }
inline bool is_tds50(const TDSSOCKET *tds) { return tds->tds_version == 0x500; }
inline bool is_mssql(const TDSSOCKET *tds) { return (tds->product_version & 0x80000000u) != 0; }

// More columns than any server allows in one result: a count beyond it is garbage.
constexpr int max_columns = 4096;

// Type codes the data-type table knows; any other code leaves the reader unable to find
// where the value ends.
bool is_known_type(int type)
{
	switch (type) {
	case SYBVOID: case SYBIMAGE: case SYBTEXT: case SYBUNIQUE: case SYBVARBINARY: case SYBINTN:
	case SYBVARCHAR: case SYBBINARY: case SYBINTERVAL: case SYBCHAR: case SYBINT1: case SYBDATE:
	case SYBBIT: case SYBTIME: case SYBINT2: case SYBINT4: case SYBDATETIME4: case SYBREAL:
	case SYBMONEY: case SYBDATETIME: case SYBFLT8: case SYBUINT1: case SYBUINT2: case SYBUINT4:
	case SYBUINT8: case SYBUINTN: case SYBVARIANT: case SYBNTEXT: case SYBNVARCHAR: case SYBBITN:
	case SYBDECIMAL: case SYBNUMERIC: case SYBFLTN: case SYBMONEYN: case SYBDATETIMN:
	case SYBMONEY4: case SYBDATEN: case SYBINT8: case SYBTIMEN: case SYBXML: case XSYBVARBINARY:
	case XSYBVARCHAR: case XSYBBINARY: case SYBUNITEXT: case XSYBCHAR: case SYBSINT1:
	case SYB5INT8: case SYBLONGBINARY: case XSYBNVARCHAR: case XSYBNCHAR: case SYBMSUDT:
	case SYBMSXML:
		return true;
	default:
		return false;
	}
}

inline bool is_numeric_type(int type) { return type == SYBNUMERIC || type == SYBDECIMAL; }

// Gives null when the table is absent or too short for the slot; callers take a null converter to
// mean that the bytes are stored as they come.
TDSICONV *conv_slot(TDSSOCKET *tds, int slot)
{
	if (!tds->char_convs || tds->char_conv_count <= slot)
		return nullptr;
	return tds->char_convs[slot];
}

void skip_bytes(TDSSOCKET *tds, long n)
{
	// A count of zero or less reads nothing, which callers count on when they pass the difference
	// between a declared length and what they have read. A failed read ends the loop silently, so
	// the caller has to check is_dead afterwards.
	while (n > 0) {
		int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
		if (!tds_get_n(tds, nullptr, chunk))
			return;
		n -= chunk;
	}
}

// Skips a value made of a 1-byte length and that many bytes.
void skip_byte_prefixed(TDSSOCKET *tds)
{
	skip_bytes(tds, tds_get_byte(tds));
}

// Reads a name of len characters into a fixed 512-byte member, cut to 511 bytes.
int read_name(TDSSOCKET *tds, int len, char *dest)
{
	// The whole name is asked for even when only 511 bytes can be kept. A negative result counts
	// as an empty name, and the clamp keeps the terminator inside the 512-byte member.
	int n = tds_get_string(tds, len, dest, 511);
	if (n < 0)
		n = 0;
	if (n > 511)
		n = 511;
	dest[n] = 0;
	return n;
}

// dest must hold 512 bytes. A null src gives an empty name, a longer one is cut at 511, and
// destlen, when given, gets the length after the cut.
void copy_name(char *dest, TDS_SMALLINT *destlen, const char *src)
{
	size_t n = src ? strlen(src) : 0;
	if (n > 511)
		n = 511;
	if (n)
		memcpy(dest, src, n);
	dest[n] = 0;
	if (destlen)
		*destlen = static_cast<TDS_SMALLINT>(n);
}

// The lengths a value of a nullable fixed type can have; any other is no value of the type.
bool fits_nullable_type(int cardinal, TDS_INT len)
{
	switch (cardinal) {
	case SYBINTN:
	case SYBUINTN:
		return len == 1 || len == 2 || len == 4 || len == 8;
	case SYBFLTN:
	case SYBMONEYN:
	case SYBDATETIMN:
		return len == 4 || len == 8;
	// Types with no fixed set of lengths pass here; their sizes are held in check by the other
	// tests on the column or on the value.
	default:
		return true;
	}
}

// A fixed-size type whose size travels on the wire must be declared at that size.
bool fixed_size_fits(const TDSCOLUMN *curcol)
{
	// A size of zero or less from the table means that the type has no fixed size, so there is
	// nothing to compare. A fixed 4-byte type declared with 8 fails.
	const int fixed = tds_get_size_by_type(curcol->column_type);
	return fixed <= 0 || curcol->column_size == fixed;
}

// Checks what the type information left in a column: a size no value can have, or a precision
// past the decimal tables, means the stream cannot be read on.
bool column_info_sound(TDSSOCKET *, const TDSCOLUMN *curcol)
{
	if (!fixed_size_fits(curcol)) {
		// a value of the type is read and converted by its own size whatever the description says
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: column of fixed type %d declared with size %d\n",
			    curcol->on_server.column_type, curcol->column_size);
		return false;
	}
	if (!fits_nullable_type(curcol->column_type, curcol->column_size)) {
		// no value of the type has that size: a value would be cut to it, or read past it
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: column of nullable type %d declared with size %d\n",
			    curcol->on_server.column_type, curcol->column_size);
		return false;
	}
	// A 4-byte size field is read as signed, so a huge declared size shows up here as a negative
	// number, before it can reach an allocation.
	if (curcol->column_size < 0) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: column of type %d has size %d\n",
			    curcol->on_server.column_type, curcol->column_size);
		return false;
	}
	// The precision serves as an index into tds_numeric_bytes_per_prec when values are swapped, so
	// it must not pass the end of that table.
	if (is_numeric_type(curcol->column_type) && curcol->column_prec > MAXPRECISION) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: numeric precision %d out of range\n",
			    curcol->column_prec);
		return false;
	}
	return true;
}

// Reads a type byte and sets the column up from it; an unknown code fails, and so does a
// variant before TDS 7, whose values those versions have no form for. The code stays in
// on_server.column_type for the report.
bool read_column_type(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	int type = tds_get_byte(tds);
	curcol->on_server.column_type = static_cast<TDS_SMALLINT>(type);
	if (!is_known_type(type) || (type == SYBVARIANT && !is_tds7_plus(tds))) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: unknown data type %d\n", type);
		return false;
	}
	tds_set_column_type(tds, curcol, type);
	return true;
}

// A column whose description cannot be read leaves no way to find where the reply goes on:
// the program is told which column and type, and the connection is closed so that the next
// request fails at once instead of waiting behind a reply nobody can read.
int refuse_column(TDSSOCKET *tds, const char *what, int col, const TDSCOLUMN *curcol)
{
	// A connection already closed has nothing more to be refused; staying silent keeps one failure
	// from being reported twice.
	if (is_dead(tds))
		return TDS_FAIL;
	const int type = curcol->on_server.column_type;
	const char *tname = tds_prtype(type);
	const bool named = curcol->column_name[0] != 0;
	char size[32] = "";
	// The size is added to the message only when it is what made the column unreadable.
	if (!fixed_size_fits(curcol) || !fits_nullable_type(curcol->column_type, curcol->column_size))
		snprintf(size, sizeof(size), " of size %d", static_cast<int>(curcol->column_size));
	char text[400];
	// Columns are counted from 0 in the code and from 1 in the message: col 2 named price on
	// version 0x701 reads "column 3 (price)" and "TDS 7.1". An empty name or type name leaves its
	// brackets out as well, and the name is cut to 64 bytes so that the text fits.
	snprintf(text, sizeof(text),
		 "Cannot read %s column %d%s%.64s%s: server type %d%s%s%s%s is not readable on TDS %d.%d; closing the connection",
		 what, col + 1, named ? " (" : "", curcol->column_name, named ? ")" : "", type, *tname ? " (" : "",
		 tname, *tname ? ")" : "", size, tds->tds_version >> 8, tds->tds_version & 0xff);
	// The report goes out before the socket is closed, while the connection is still there for
	// whoever handles the error.
	tdserror_text(tds->tds_ctx, tds, TDSEBTOK, 0, text);
	tds_close_socket(tds);
	return TDS_FAIL;
}

// A value whose length cannot be a length, or which cannot be stored and was not read past,
// leaves the reply out of step in the same way.
int refuse_value(TDSSOCKET *tds, const TDSCOLUMN *curcol, TDS_INT len)
{
	// As in refuse_column, a connection that is already gone is not reported again. Callers return
	// this function's result directly, so it gives TDS_FAIL on both paths.
	if (is_dead(tds))
		return TDS_FAIL;
	const int type = curcol->on_server.column_type;
	const char *tname = tds_prtype(type);
	char text[400];
	snprintf(text, sizeof(text),
		 "Cannot read a value of column \"%.64s\", server type %d%s%s%s: length %d; closing the connection",
		 curcol->column_name, type, *tname ? " (" : "", tname, *tname ? ")" : "", static_cast<int>(len));
	tdserror_text(tds->tds_ctx, tds, TDSEBTOK, 0, text);
	tds_close_socket(tds);
	return TDS_FAIL;
}

// Holds the reads of a length-prefixed token within the length it declares, so that the next
// token starts where the server says it does: what the reader leaves of it is skipped, and a
// field that would run past it is refused (the read layer closes the connection) and
// reported here, naming the token.
class TokenBounds {
public:
	// Must be built right after the length field has been read and before any byte of the body,
	// because the count of bytes left starts at the full length. The bound lives in the socket, so
	// only one can be in force at a time: a reader that goes on to another token has to call
	// finish first.
	TokenBounds(TDSSOCKET *tds, int marker, TDS_INT8 len) : tds_(tds), marker_(marker), len_(len)
	{
		tds->in_bounded = 1;
		tds->in_overrun = 0;
		tds->in_token_left = len;
	}
	// Lifts the bound on paths that return without finish. It skips nothing and reports nothing,
	// so such paths must have read the body themselves or be giving up on the connection.
	~TokenBounds() { tds_->in_bounded = 0; }
	TokenBounds(const TokenBounds &) = delete;
	TokenBounds &operator=(const TokenBounds &) = delete;

	// Ends the bound; the reader's result, or TDS_FAIL when the token disagreed with its length.
	int finish(int rc)
	{
		// A second call, or one made after the bound was lifted, changes nothing and passes rc
		// through.
		if (!tds_->in_bounded)
			return rc;
		tds_->in_bounded = 0;
		const TDS_INT8 left = tds_->in_token_left;
		const char *name = tds_token_name(static_cast<unsigned char>(marker_));
		// An overrun turns even a successful rc into TDS_FAIL, since the fields read last did not
		// belong to this token.
		if (tds_->in_overrun) {
			tds_->in_overrun = 0;
			char marker[8];
			snprintf(marker, sizeof(marker), "0x%02X", marker_ & 0xff);
			char text[200];
			snprintf(text, sizeof(text),
				 "Cannot read the %s token: a field runs past its length of %lld bytes; closing the connection",
				 *name ? name : marker, static_cast<long long>(len_));
			tdserror_text(tds_->tds_ctx, tds_, TDSEBTOK, 0, text);
			return TDS_FAIL;
		}
		// The leftover is skipped even when rc is a failure, so a reader that gives up early still
		// leaves the stream at the next marker. A token of 20 bytes whose fields took 14 has its
		// last 6 dropped here.
		if (left > 0 && !is_dead(tds_)) {
			TDSDUMP_LOG(TDS_DBG_WARN, "%s token: %lld bytes past its last field skipped\n", name,
				    static_cast<long long>(left));
			skip_bytes(tds_, static_cast<long>(left));
		}
		// A connection lost during the body or the skip overrides whatever the reader returned.
		return is_dead(tds_) ? TDS_FAIL : rc;
	}

private:
	TDSSOCKET *tds_;
	int marker_;
	TDS_INT8 len_;
};

// Type information after the type byte, then the size bookkeeping every reader shares.
bool read_type_info(TDSSOCKET *tds, TDSCOLUMN *curcol, bool trace_size)
{
	// The checks run before the size is adjusted for the character set, because they compare it
	// with the sizes the server may declare, not with the client's.
	if (tds_data_get_info(tds, curcol) != TDS_SUCCEED || !column_info_sound(tds, curcol))
		return false;
	if (trace_size)
		TDSDUMP_LOG(TDS_DBG_INFO1, "processing result. column_size %d\n", curcol->column_size);
	// The server's size is kept first, since the next call may replace column_size with the larger
	// or smaller size the value takes in the client's character set.
	curcol->on_server.column_size = curcol->column_size;
	adjust_character_column_size(tds, curcol);
	return true;
}

// The wide formats describe a column alike from its user type on: type, type information,
// locale. `what` names the column in the trace.
bool read_wide_column(TDSSOCKET *tds, TDSCOLUMN *curcol, const char *what, int col)
{
	// The caller has already read the name and flags. On false it passes the column to
	// refuse_column, which finds the cause in the fields set here.
	curcol->column_usertype = tds_get_int(tds);
	if (!read_column_type(tds, curcol) || !read_type_info(tds, curcol, false))
		return false;
	skip_byte_prefixed(tds); // locale information
	TDSDUMP_LOG(TDS_DBG_INFO1, "%s %d:\n", what, col);
	TDSDUMP_LOG(TDS_DBG_INFO1, "\tcolumn_name=[%s]\n", curcol->column_name);
	TDSDUMP_LOG(TDS_DBG_INFO1, "\tflags=%x utype=%d type=%d varint=%d\n", curcol->column_flags,
		    curcol->column_usertype, curcol->column_type, curcol->column_varint_size);
	TDSDUMP_LOG(TDS_DBG_INFO1, "\tcolsize=%d prec=%d scale=%d\n", curcol->column_size,
		    curcol->column_prec, curcol->column_scale);
	// A lost connection fails too, even if every field looked sound; refuse_column then returns
	// without a second report.
	return !is_dead(tds);
}

// A new row result set replaces every result of the connection (or a cursor's description).
TDSRESULTINFO *start_result(TDSSOCKET *tds, int num_cols, bool into_cursor)
{
	// The old results go before the count is checked, so after a refused count no earlier
	// description is left standing for rows that do not match it.
	tds_free_all_results(tds);
	tds->rows_affected = -1;
	// Checked before any allocation; callers turn the null into TDS_FAIL. A count of zero is
	// allowed.
	if (num_cols < 0 || num_cols > max_columns)
		return nullptr;
	TDSRESULTINFO *info = tds_alloc_results(num_cols);
	if (!info)
		return nullptr;
	tds->current_results = info;
	// With an open cursor the description belongs to the cursor, whose previous one is freed
	// first, and res_info is not set. The row token looks in the same place first, so both must
	// keep to this order of preference.
	if (into_cursor && tds->cur_cursor) {
		tds_free_results(tds->cur_cursor->res_info);
		tds->cur_cursor->res_info = info;
		TDSDUMP_LOG(TDS_DBG_INFO1, "set current_results to cursor->res_info\n");
	} else {
		tds->res_info = info;
		TDSDUMP_LOG(TDS_DBG_INFO1, "set current_results (%d column%s) to tds->res_info\n",
			    num_cols, num_cols == 1 ? "" : "s");
	}
	return info;
}

// Drops a row buffer before the columns are described anew, while its layout still holds.
void drop_row(TDSRESULTINFO *info)
{
	if (info->current_row) {
		tds_free_row(info, info->current_row);
		info->current_row = nullptr;
	}
	// until a new row is laid out no value has a place: a row read meanwhile must fail
	for (int col = 0; col < info->num_cols; ++col)
		info->columns[col]->column_data = nullptr;
}

} // namespace

/* ---------------------------------------------------------------- dispatch */

int tds_get_token_size(int marker)
{
	// Body sizes without the marker byte. Zero means that the marker has no entry here, not that
	// its body is empty.
	switch (marker) {
	case TDS_RETURNSTATUS_TOKEN:
		return 4;
	case TDS_PROCID_TOKEN:
	case TDS_DONE_TOKEN:
	case TDS_DONEPROC_TOKEN:
	case TDS_DONEINPROC_TOKEN:
		return 8;
	default:
		return 0;
	}
}

namespace {

// The first value of the hidden output parameters of the library's own calls, when it is a
// 4-byte integer with a value: a cursor id or statement handle of any other shape is garbage.
bool hidden_int_value(TDSPARAMINFO *pinfo, TDS_INT *value)
{
	if (!pinfo || pinfo->num_cols < 1)
		return false;
	const TDSCOLUMN *col = pinfo->columns[0];
	// The integer can be declared as a fixed 4-byte type or as the nullable one at size 4. A NULL
	// has a current size of -1 and is turned away by the length test.
	bool is_int = col->column_type == SYBINT4 || (col->column_type == SYBINTN && col->column_size == 4);
	if (!is_int || col->column_cur_size != 4 || !col->column_data) {
		TDSDUMP_LOG(TDS_DBG_ERROR,
			    "hidden return parameter ignored: type %d, size %d is not a 4-byte integer\n",
			    col->column_type, col->column_cur_size);
		return false;
	}
	memcpy(value, col->column_data, 4);
	return true;
}

// Entered with the parameter marker put back on the stream, so the loop sees it by peeking and
// consumes it itself. The parameters gather in a local list, the first may supply a cursor id or
// statement handle, and the list never reaches the program.
int process_hidden_params(TDSSOCKET *tds)
{
	TDSPARAMINFO *pinfo = nullptr;
	int rc = TDS_SUCCEED;

	TDSDUMP_LOG(TDS_DBG_FUNC, "processing parameters for sp %d\n", tds->internal_sp_called);
	while (tds_peek(tds) == TDS_PARAM_TOKEN && !is_dead(tds)) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "calling tds_process_param_result\n");
		tds_get_byte(tds);
		// a parameter that fails part-way leaves the stream out of step: stop here
		if (tds_process_param_result(tds, &pinfo) != TDS_SUCCEED) {
			rc = TDS_FAIL;
			break;
		}
	}
	TDSDUMP_LOG(TDS_DBG_FUNC, "%d hidden return parameters\n", pinfo ? pinfo->num_cols : -1);

	TDS_INT value;
	if (rc == TDS_SUCCEED && pinfo && pinfo->num_cols > 0) {
		if (tds->internal_sp_called == TDS_SP_CURSOROPEN && tds->cur_cursor) {
			if (hidden_int_value(pinfo, &value)) {
				TDSCURSOR *cursor = tds->cur_cursor;
				cursor->cursor_id = value;
				TDSDUMP_LOG(TDS_DBG_FUNC, "stored internal cursor id %d\n", cursor->cursor_id);
				// The three status bits are cleared together before the new state is set, so an
				// earlier state cannot linger: a non-zero id sets 0x02 alone, and an id of 0 sets
				// 0x04 and 0x40.
				cursor->srv_status &= ~(0x02 | 0x04 | 0x40);
				cursor->srv_status |= cursor->cursor_id ? 0x02 : (0x04 | 0x40);
			}
		} else if ((tds->internal_sp_called == TDS_SP_PREPARE || tds->internal_sp_called == TDS_SP_PREPEXEC)
			   && tds->cur_dyn && tds->cur_dyn->num_id == 0 && pinfo->columns[0]->column_cur_size > 0) {
			// Only a statement whose handle is still 0 gets here, so a handle once stored is not
			// overwritten by a later reply.
			if (hidden_int_value(pinfo, &value))
				tds->cur_dyn->num_id = value;
		}
	}
	// The list is local to this function, so it is released on the failure path as well as on
	// success.
	tds_free_param_results(pinfo);
	return rc;
}

// TDS7_RESULT and COLFMT may be followed by the TABNAME of browse mode.
int optional_tabname(TDSSOCKET *tds, int rc)
{
	// The format itself was read while the argument rc was being worked out, so the stream now
	// stands at the next marker. Peeking leaves a marker other than TABNAME in place for the main
	// loop.
	if (rc == TDS_FAIL || is_dead(tds))
		return TDS_FAIL;
	if (tds_peek(tds) == TDS_TABNAME_TOKEN) {
		tds_get_byte(tds);
		return tds_process_tabname(tds);
	}
	return rc;
}

} // namespace

// Reads tokens until one matches a bit in flag, a mix of return-after and stop-before bits, or
// until the reply ends. TDS_SUCCEED normally means that result_type names the token reached,
// TDS_NO_MORE_RESULTS that the reply is finished, TDS_CANCELLED that it ended through a cancel,
// and TDS_FAIL that it could not be read. result_type is written without a test and must not be
// null, while done_flags may be. Callers usually call it again until it stops returning
// TDS_SUCCEED.
int tds_process_tokens(TDSSOCKET *tds, TDS_INT *result_type, int *done_flags, unsigned flag)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_tokens(%p, %p, %p, 0x%x)\n", (void *) tds,
		    (void *) result_type, (void *) done_flags, flag);

	// Holds the count to be given back when the library's own cursor-open call finishes; it begins
	// as the value on entry and is replaced by counts from inside the procedure.
	TDS_INT8 saved_rows_affected = tds->rows_affected;
	bool cancel_seen = false;
	// Keeps its value from one token to the next. An old value cannot cause a late return: it did
	// not match flag when it was set, and flag only ever loses bits.
	unsigned return_flag = 0;
	int rc = TDS_SUCCEED;

	// An idle connection has no reply waiting, so reading a marker here would block for bytes that
	// nobody is sending.
	if (tds->state == TDS_IDLE) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_tokens() state is COMPLETED\n");
		*result_type = TDS_RESULT_DONE;
		return TDS_NO_MORE_RESULTS;
	}
	// The connection has to enter the reading state before any byte is taken; if it refuses, the
	// reply is left alone.
	if (tds_set_state(tds, TDS_READING) != TDS_READING)
		return TDS_FAIL;

	for (;;) {
		int marker = tds_get_byte(tds);
		TDSDUMP_LOG(TDS_DBG_INFO1, "processing result tokens.  marker is  %x(%s)\n", marker,
			    tds_token_name(static_cast<unsigned char>(marker)));

		// Selects the kind of the token; true when the caller wants to stop in front of it.
		auto select = [&](TDS_INT kind, unsigned pair, bool marker_read) {
			*result_type = kind;
			return_flag = pair;
			// 0x2AAAA has bits 1, 3, 5 and so on up to 17 set, which picks the stop-before half
			// out of each pair. The marker is put back so that the next call, or a reader called
			// directly, meets the token whole. marker_read is false where the case has already put
			// it back, which keeps it from being returned twice.
			if ((flag & pair & 0x2AAAAu) && !is_dead(tds)) {
				if (marker_read)
					tds_unget_byte(tds);
				TDSDUMP_LOG(TDS_DBG_FUNC,
					    "tds_process_tokens::SET_RETURN stopping on current token\n");
				return true;
			}
			return false;
		};
		// Each pair joins the two bits for one kind of token. select looks only at the stop-before
		// half, and the test at the foot of the loop accepts either, so one value serves both ways
		// of stopping.
		constexpr unsigned pair_others = TDS_RETURN_AFTER_OTHERS | TDS_STOP_BEFORE_OTHERS;
		constexpr unsigned pair_rowfmt = TDS_RETURN_AFTER_ROWFMT | TDS_STOP_BEFORE_ROWFMT;
		constexpr unsigned pair_computefmt = TDS_RETURN_AFTER_COMPUTEFMT | TDS_STOP_BEFORE_COMPUTEFMT;
		constexpr unsigned pair_paramfmt = TDS_RETURN_AFTER_PARAMFMT | TDS_STOP_BEFORE_PARAMFMT;
		constexpr unsigned pair_done = TDS_RETURN_AFTER_DONE | TDS_STOP_BEFORE_DONE;
		constexpr unsigned pair_row = TDS_RETURN_AFTER_ROW | TDS_STOP_BEFORE_ROW;
		constexpr unsigned pair_compute = TDS_RETURN_AFTER_COMPUTE | TDS_STOP_BEFORE_COMPUTE;
		constexpr unsigned pair_proc = TDS_RETURN_AFTER_PROC | TDS_STOP_BEFORE_PROC;
		constexpr unsigned pair_msg = TDS_RETURN_AFTER_MSG | TDS_STOP_BEFORE_MSG;

		switch (marker) {
		case TDS5_PARAMFMT2_TOKEN:
			if (select(TDS_RESULT_PARAMFMT, pair_paramfmt, true))
				break;
			rc = tds5_process_dyn_result2(tds);
			break;
		case TDS5_PARAMFMT_TOKEN:
			if (select(TDS_RESULT_PARAMFMT, pair_paramfmt, true))
				break;
			rc = tds_process_dyn_result(tds);
			break;
		case TDS_ROWFMT2_TOKEN:
			if (select(TDS_RESULT_ROWFMT, pair_rowfmt, true))
				break;
			rc = tds5_process_result(tds);
			break;
		case TDS_RESULT_TOKEN:
			if (select(TDS_RESULT_ROWFMT, pair_rowfmt, true))
				break;
			rc = tds_process_result(tds);
			break;
		case TDS7_RESULT_TOKEN:
			// During the library's own cursor fetch the row format is taken in without a stop and
			// without touching result_type, so the caller sees only the rows that follow.
			if (tds->internal_sp_called == TDS_SP_CURSORFETCH) {
				rc = optional_tabname(tds, tds7_process_result(tds));
				break;
			}
			if (select(TDS_RESULT_ROWFMT, pair_rowfmt, true))
				break;
			rc = optional_tabname(tds, tds7_process_result(tds));
			break;
		case TDS_COLFMT_TOKEN:
			if (select(TDS_RESULT_ROWFMT, pair_rowfmt, true))
				break;
			rc = optional_tabname(tds, tds_process_col_fmt(tds));
			break;
		// Column names alone do not make a usable format: no stop is offered here, and the caller
		// hears of the result at the COLFMT token that brings the types.
		case TDS_COLNAME_TOKEN:
			rc = tds_process_col_name(tds);
			break;
		case TDS_CURINFO_TOKEN:
			rc = tds_process_cursor_tokens(tds);
			break;
		case TDS_COMPUTE_NAMES_TOKEN:
			rc = tds_process_compute_names(tds);
			break;
		case TDS7_COMPUTE_RESULT_TOKEN:
			if (select(TDS_RESULT_COMPUTEFMT, pair_computefmt, true))
				break;
			rc = tds7_process_compute_result(tds);
			break;
		case TDS_COMPUTE_RESULT_TOKEN:
			if (select(TDS_RESULT_COMPUTEFMT, pair_computefmt, true))
				break;
			rc = tds_process_compute_result(tds);
			break;
		case TDS_ERROR_TOKEN:
		case TDS_INFO_TOKEN:
		case TDS_EED_TOKEN:
			if (select(TDS_RESULT_MSG, pair_msg, true))
				break;
			rc = tds_process_default_tokens(tds, marker);
			break;
		case TDS_PARAM_TOKEN:
			// Both parameter readers fetch the marker themselves, so it goes back before either
			// runs. This is also why select is told below that the marker is no longer held.
			tds_unget_byte(tds);
			// Replies to the library's own procedures carry parameters that the program never
			// asked for; they are used up here and the loop goes on.
			if (tds->internal_sp_called) {
				int hrc = process_hidden_params(tds);
				if (hrc == TDS_FAIL)
					rc = TDS_FAIL;
				break;
			}
			if (select(TDS_RESULT_PARAM, pair_proc, false))
				break;
			rc = tds_process_param_result_tokens(tds);
			break;
		case TDS5_PARAMS_TOKEN:
			if (select(TDS_RESULT_PARAM, pair_proc, true))
				break;
			rc = tds_process_params_result_token(tds);
			break;
		case TDS_ROW_TOKEN:
			// The description has to be current before a possible stop, because a caller that
			// stops in front of the row will read the values itself through current_results. A
			// cursor's description is preferred, and this also undoes the switch that an earlier
			// compute row made.
			if (tds->cur_cursor) {
				tds->current_results = tds->cur_cursor->res_info;
				TDSDUMP_LOG(TDS_DBG_INFO1,
					    "tds_process_tokens(). set current_results to cursor->res_info\n");
			} else if (tds->res_info) {
				tds->current_results = tds->res_info;
			}
			if (tds->current_results)
				tds->current_results->rows_exist = 1;
			if (select(TDS_RESULT_ROW, pair_row, true))
				break;
			rc = tds_process_row(tds);
			break;
		case TDS_CMP_ROW_TOKEN:
			if (tds->res_info)
				tds->res_info->rows_exist = 1;
			if (select(TDS_RESULT_COMPUTE, pair_compute, true))
				break;
			// No id is asked for, since the compute description that tds_process_compute leaves in
			// current_results carries it.
			rc = tds_process_compute(tds, nullptr);
			break;
		// A return status counts only when the next token is a parameter, a parameter format, a
		// DONEPROC or a DONE, and no procedure of the library's own is running. Otherwise it is
		// read and dropped, and the loop continues with the next token.
		case TDS_RETURNSTATUS_TOKEN: {
			TDS_INT ret_status = tds_get_int(tds);
			int next = tds_peek(tds);
			if (is_dead(tds)) {
				rc = TDS_FAIL;
				break;
			}
			if ((next != TDS_PARAM_TOKEN && next != TDS_DONEPROC_TOKEN && next != TDS_DONE_TOKEN
			     && next != TDS5_PARAMFMT_TOKEN && next != TDS5_PARAMFMT2_TOKEN)
			    || tds->internal_sp_called)
				break;
			// the status announces the procedure's values: they are not to be stopped in front of
			flag &= ~TDS_STOP_BEFORE_PROC;
			*result_type = TDS_RESULT_STATUS;
			return_flag = pair_proc;
			tds->has_status = 1;
			tds->ret_status = ret_status;
			TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_tokens: return status is %d\n", tds->ret_status);
			rc = TDS_SUCCEED;
			break;
		}
		case TDS5_DYNAMIC_TOKEN: {
			// The result may be null for an unknown id or an unusable token. cur_dyn then becomes
			// null as well, and parameter formats that follow go to param_info instead of a
			// statement's description.
			TDSDYNAMIC *dyn = tds_process_dynamic(tds);
			tds->cur_dyn = dyn;
			if (is_dead(tds)) {
				rc = TDS_FAIL;
				break;
			}
			if (dyn && !dyn->emulated && tds_peek(tds) == TDS_EED_TOKEN) {
				tds_get_byte(tds);
				rc = tds_process_msg(tds, TDS_EED_TOKEN);
				if (rc == TDS_FAIL)
					break;
				// tds_process_msg may have just marked the statement as emulated. The DONE that
				// follows then belongs to a prepare that the library will do without, so it is
				// consumed here and its error flag cleared, and the caller sees an ordinary end
				// instead of a failure.
				if (dyn->emulated && tds_peek(tds) == TDS_DONE_TOKEN) {
					tds_get_byte(tds);
					rc = tds_process_end(tds, TDS_DONE_TOKEN, done_flags);
					if (done_flags)
						*done_flags &= ~TDS_DONE_ERROR;
					*result_type = TDS_RESULT_DONE;
					return_flag = pair_done;
				}
			}
			break;
		}
		case TDS_DONE_TOKEN:
			if (select(TDS_RESULT_DONE, pair_done, true))
				break;
			rc = tds_process_end(tds, marker, done_flags);
			break;
		case TDS_DONEPROC_TOKEN:
			if (select(TDS_RESULT_DONEPROC, pair_done, true))
				break;
			rc = tds_process_end(tds, marker, done_flags);
			if (rc == TDS_FAIL)
				break;
			// What the end of a procedure means depends on which of the library's own calls is
			// running. Zero and the listed statement calls behave like any procedure, a cursor
			// open is reported as a plain DONE, and the rest, such as a cursor fetch, end with
			// TDS_NO_MORE_RESULTS.
			switch (tds->internal_sp_called) {
			case 0:
			case TDS_SP_EXECUTESQL:
			case TDS_SP_PREPARE:
			case TDS_SP_EXECUTE:
			case TDS_SP_PREPEXEC:
			case TDS_SP_UNPREPARE:
				break;
			case TDS_SP_CURSOROPEN:
				*result_type = TDS_RESULT_DONE;
				// The DONEPROC has just overwritten rows_affected with its own count, or with -1.
				// If an inner DONEINPROC had reported 12 rows, the 12 is put back here.
				tds->rows_affected = saved_rows_affected;
				break;
			case TDS_SP_CURSORCLOSE:
				TDSDUMP_LOG(TDS_DBG_FUNC, "TDS_SP_CURSORCLOSE\n");
				if (TDSCURSOR *cursor = tds->cur_cursor) {
					cursor->srv_status &= ~0x02;
					cursor->srv_status |= 0x04 | 0x01;
					// The cursor is released only if its deallocation had already been sent. This
					// comes last in the block, as the cursor may not be used after it.
					if (cursor->status.dealloc == TDS_CURSOR_STATE_SENT)
						tds_cursor_deallocated(tds, cursor);
				}
				rc = TDS_NO_MORE_RESULTS;
				break;
			default:
				rc = TDS_NO_MORE_RESULTS;
				break;
			}
			break;
		case TDS_DONEINPROC_TOKEN:
			switch (tds->internal_sp_called) {
			case TDS_SP_CURSOROPEN:
			case TDS_SP_CURSORFETCH:
			case TDS_SP_CURSORCLOSE:
			case TDS_SP_PREPARE:
				// the library's own procedure: its inner counts are the caller's counts
				rc = tds_process_end(tds, marker, done_flags);
				// A count of -1 means that the token carried none, so it does not replace a real
				// count seen earlier.
				if (tds->rows_affected != -1)
					saved_rows_affected = tds->rows_affected;
				break;
			default:
				if (select(TDS_RESULT_DONEINPROC, pair_done, true))
					break;
				rc = tds_process_end(tds, marker, done_flags);
				break;
			}
			break;
		default:
			if (select(TDS_RESULT_OTHERS, pair_others, true))
				break;
			rc = tds_process_default_tokens(tds, marker);
			break;
		}

		// Leaving the reading state lets a later call take up the reply again; without this the
		// connection would stay marked as being read by a call that has returned. A dead
		// connection keeps its own state.
		if (rc == TDS_FAIL) {
			if (!is_dead(tds))
				tds_set_state(tds, TDS_PENDING);
			return TDS_FAIL;
		}
		// The cancel is remembered in a local because tds_process_end clears in_cancel when it
		// meets the acknowledgement, and the final return value still has to tell the two endings
		// apart. With flag set to 0 nothing can stop the loop any more, so the rest of the reply
		// is drained.
		if (tds->in_cancel)
			cancel_seen = true;
		if (cancel_seen)
			flag = 0;
		// More of the reply may be waiting, so the state becomes pending unless the token just
		// read ended the reply and made the connection idle.
		if (return_flag & flag) {
			if (tds->state != TDS_IDLE && !is_dead(tds))
				tds_set_state(tds, TDS_PENDING);
			return rc;
		}
		// Idle is set by tds_process_end when a DONE closes the reply, and this is the normal way
		// out of the loop once no stop applies.
		if (tds->state == TDS_IDLE)
			return cancel_seen ? TDS_CANCELLED : TDS_NO_MORE_RESULTS;
		if (tds->state == TDS_DEAD || is_dead(tds))
			return TDS_FAIL;
	}
}

namespace {

// Skips a token by its own length field, which is 4 bytes when prefix_bytes is 4 and otherwise 2.
// A negative 4-byte length fails with nothing skipped.
int eat_token(TDSSOCKET *tds, int marker, int prefix_bytes)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "Eating %s token\n", tds_token_name(static_cast<unsigned char>(marker)));
	long len;
	if (prefix_bytes == 4) {
		TDS_INT l = tds_get_int(tds);
		if (l < 0)
			return TDS_FAIL;
		len = l;
	} else {
		// The cast keeps lengths above 32767 positive: 0x8001 is 32769 bytes, not a negative count
		// that skip_bytes would ignore.
		len = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	}
	skip_bytes(tds, len);
	return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
}

// Stores what the server says it supports in the fixed array tds->capabilities. Depending on the
// product version it reads either block by block or by the token's length, and in both cases it
// consumes the bytes that the array has no room for.
int process_capability(TDSSOCKET *tds)
{
	long len = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	unsigned char *caps = tds->capabilities;
	constexpr int cap_size = TDS_MAX_CAPABILITY;

	if (!is_mssql(tds) && tds->product_version < 0x0C000000u) {
		// Older servers get the length wrong: walk the blocks themselves. What does not fit
		// the array is read and dropped, so that the next token starts where it should.
		int pos = 0;
		for (;;) {
			int type = tds_get_byte(tds);
			int size = tds_get_byte(tds);
			if (is_dead(tds))
				return TDS_FAIL;
			// The blocks can be followed only while their types are 1 or 2. Any other type means
			// that the walk has lost its place, and there is no usable length to fall back on.
			if (type != 1 && type != 2) {
				TDSDUMP_LOG(TDS_DBG_ERROR, "error: capability block of type %d\n", type);
				return TDS_FAIL;
			}
			int stored = 0;
			// A block header needs two free bytes. With 5 left and a block of 14, the header takes
			// 2, 3 bytes of data are stored and the other 11 are dropped. With fewer than 2 left,
			// the entire block is read and dropped.
			if (cap_size - pos >= 2) {
				caps[pos] = static_cast<unsigned char>(type);
				caps[pos + 1] = static_cast<unsigned char>(size);
				pos += 2;
				stored = std::min(size, cap_size - pos);
				if (stored > 0 && !tds_get_n(tds, caps + pos, stored))
					return TDS_FAIL;
				pos += stored;
			}
			if (size > stored && !tds_get_n(tds, nullptr, size - stored))
				return TDS_FAIL;
			// A block of type 2 ends the token, whatever the length field said.
			if (type == 2)
				break;
		}
		return TDS_SUCCEED;
	}

	// Here the length field governs: up to the size of the array is stored and the rest skipped.
	int stored = static_cast<int>(std::min<long>(len, cap_size));
	if (stored > 0 && !tds_get_n(tds, caps, stored))
		return TDS_FAIL;
	skip_bytes(tds, len - stored);
	return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
}

// Keeps the status only when the next token is a parameter, a DONEPROC or a DONE; any other status
// is consumed and forgotten. The peek leaves that next token for the caller's loop.
int process_default_returnstatus(TDSSOCKET *tds)
{
	TDS_INT ret_status = tds_get_int(tds);
	int next = tds_peek(tds);
	if (is_dead(tds))
		return TDS_FAIL;
	if (next == TDS_PARAM_TOKEN || next == TDS_DONEPROC_TOKEN || next == TDS_DONE_TOKEN) {
		tds->has_status = 1;
		tds->ret_status = ret_status;
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_default_tokens: return status is %d\n", tds->ret_status);
	}
	return TDS_SUCCEED;
}

} // namespace

// Reads the body of one token whose marker byte has already been taken, with no stopping and no
// result type. The login loop and tds_process_msg call it directly, so a token that can appear
// there has to be known here. An unknown marker closes the connection.
int tds_process_default_tokens(TDSSOCKET *tds, int marker)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_default_tokens() marker is %x(%s)\n", marker,
		    tds_token_name(static_cast<unsigned char>(marker)));

	if (is_dead(tds)) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "leaving tds_process_default_tokens() connection dead\n");
		tds_close_socket(tds);
		tds_set_state(tds, TDS_DEAD);
		return TDS_FAIL;
	}

	switch (marker) {
	case TDS_AUTH_TOKEN:
		return tds_process_auth(tds);
	case TDS_ENVCHANGE_TOKEN:
		return tds_process_env_chg(tds);
	case TDS_DONE_TOKEN:
	case TDS_DONEPROC_TOKEN:
	case TDS_DONEINPROC_TOKEN: {
		// The completion flags end in this local and are lost; a caller that needs them has to go
		// through tds_process_tokens.
		int done_flags = 0;
		return tds_process_end(tds, marker, &done_flags);
	}
	case TDS_PROCID_TOKEN:
		TDSDUMP_LOG(TDS_DBG_INFO1, "Eating %s token\n", tds_token_name(TDS_PROCID_TOKEN));
		return tds_get_n(tds, nullptr, 8) ? TDS_SUCCEED : TDS_FAIL;
	case TDS_RETURNSTATUS_TOKEN:
		return process_default_returnstatus(tds);
	case TDS_ERROR_TOKEN:
	case TDS_INFO_TOKEN:
	case TDS_EED_TOKEN:
		return tds_process_msg(tds, marker);
	case TDS_CAPABILITY_TOKEN:
		return process_capability(tds);
	case TDS_PARAM_TOKEN:
		// The parameter reader expects to fetch every marker of the run itself, including this
		// first one.
		tds_unget_byte(tds);
		return tds_process_param_result_tokens(tds);
	case TDS_COLNAME_TOKEN:
		return tds_process_col_name(tds);
	case TDS_COLFMT_TOKEN:
		return tds_process_col_fmt(tds);
	case TDS7_RESULT_TOKEN:
		return tds7_process_result(tds);
	case TDS_TABNAME_TOKEN:
		return tds_process_tabname(tds);
	case TDS_COLINFO_TOKEN:
		// With no list of table names at hand, only the column flags and the underlying column
		// names are taken over.
		return tds_process_colinfo(tds, nullptr, 0);
	case TDS_ROWFMT2_TOKEN:
		return tds5_process_result(tds);
	case TDS_RESULT_TOKEN:
		return tds_process_result(tds);
	case TDS_ROW_TOKEN:
		return tds_process_row(tds);
	case TDS5_PARAMFMT_TOKEN:
		// Clearing the current statement sends the format to param_info. The main loop calls the
		// same reader without clearing it, and there the format becomes the statement's own
		// description.
		tds->cur_dyn = nullptr;
		return tds_process_dyn_result(tds);
	case TDS5_PARAMFMT2_TOKEN:
		tds->cur_dyn = nullptr;
		return tds5_process_dyn_result2(tds);
	case TDS5_PARAMS_TOKEN:
		return tds_process_params_result_token(tds);
	case TDS_CURINFO_TOKEN:
		return tds_process_cursor_tokens(tds);
	case TDS_OPTIONCMD_TOKEN:
		return tds5_process_optioncmd(tds);
	case TDS_ORDERBY2_TOKEN:
		// This token has a 4-byte length where the ones below have 2. With the wrong width the
		// skip would end in the middle of the body.
		return eat_token(tds, marker, 4);
	case TDS_ORDERBY_TOKEN:
	case TDS_LOGINACK_TOKEN:
	case TDS_CONTROL_TOKEN:
	// A dynamic token is given meaning only in the main loop; reached from here it is stepped over
	// by its length.
	case TDS5_DYNAMIC_TOKEN:
		return eat_token(tds, marker, 2);
	case TDS_NBC_ROW_TOKEN:
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: cannot process TDS_NBC_ROW_TOKEN %d(%x)!\n", marker,
			    marker & 0xFF);
		[[fallthrough]];
	default:
		// The body of an unknown token has no known length, so the next marker cannot be found and
		// the connection cannot be used any further.
		tds_close_socket(tds);
		tdserror(tds->tds_ctx, tds, TDSEBTOK, 0);
		TDSDUMP_LOG(TDS_DBG_ERROR, "Unknown marker: %d(%x)!!\n", marker, marker & 0xFF);
		return TDS_FAIL;
	}
}

// Runs a reply to its end for callers that want no rows. An error flag on one DONE is remembered
// but does not stop the loop, so the remaining results are still consumed and the connection can
// take another request.
int tds_process_simple_query(TDSSOCKET *tds)
{
	TDS_INT res_type;
	int done_flags = 0;
	int rc;
	int result = TDS_SUCCEED;

	while ((rc = tds_process_tokens(tds, &res_type, &done_flags, TDS_RETURN_AFTER_DONE)) == TDS_SUCCEED) {
		switch (res_type) {
		case TDS_RESULT_DONE:
		case TDS_RESULT_DONEPROC:
		case TDS_RESULT_DONEINPROC:
			if (done_flags & TDS_DONE_ERROR)
				result = TDS_FAIL;
			break;
		default:
			break;
		}
	}
	// The loop ends on anything but TDS_SUCCEED. Only TDS_NO_MORE_RESULTS is a normal end; a
	// cancel or a read failure makes the whole query fail.
	if (rc != TDS_NO_MORE_RESULTS)
		result = TDS_FAIL;
	return result;
}

int tds_process_cancel(TDSSOCKET *tds)
{
	// There is something to drain only when a cancel is under way and a reply is still pending;
	// otherwise the call succeeds at once.
	if (!tds->in_cancel || tds->state != TDS_PENDING)
		return TDS_SUCCEED;
	TDS_INT res_type;
	// With no stop bits the loop runs until the connection is idle or lost. Both TDS_CANCELLED and
	// TDS_NO_MORE_RESULTS then count as success, since in either case the reply is finished.
	switch (tds_process_tokens(tds, &res_type, nullptr, 0)) {
	case TDS_FAIL:
		return TDS_FAIL;
	default:
		return TDS_SUCCEED;
	}
}

/* ---------------------------------------------------------------- login reply */

namespace {

// Serves the trace only; nothing is decided by the name.
const char *tds_version_product(TDS_UINT ver)
{
	switch (ver) {
	case 0x07000000u: return "7.0";
	case 0x07010000u: return "2000";
	case 0x71000001u: return "2000 SP1";
	case 0x72090002u: return "2005";
	case 0x730A0003u: return "2008 (no NBCROW or fSparseColumnSet)";
	case 0x730B0003u: return "2008";
	default: return "unknown";
	}
}

// LOGINACK; true when the server accepted the login. A name that could not be read counts
// in *string_failures.
bool process_loginack(TDSSOCKET *tds, int *string_failures)
{
	tds->tds71rev1 = 0;
	int len = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_LOGINACK_TOKEN, len);
	// The fixed fields take 10 bytes: one for the acknowledgement, four for the protocol version,
	// one for the name length and four for the program version. What is left is the name, so a
	// shorter token cannot be split up.
	if (len < 10) {
		// too short to hold what follows: drop it whole and refuse the login
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: LOGINACK of %d bytes\n", len);
		skip_bytes(tds, len);
		++*string_failures;
		return false;
	}
	int ack = tds_get_byte(tds);
	unsigned char ver[4];
	if (!tds_get_n(tds, ver, 4)) {
		++*string_failures;
		return false;
	}
	TDS_UINT reported = (TDS_UINT) ver[0] << 24 | (TDS_UINT) ver[1] << 16 | (TDS_UINT) ver[2] << 8 | ver[3];
	// Remembered because tds_process_tabname picks the form of the table names by it.
	if (reported == 0x07010000u)
		tds->tds71rev1 = 1;
	TDSDUMP_LOG(TDS_DBG_FUNC, "server reports TDS version %x.%x.%x.%x\n", ver[0], ver[1], ver[2], ver[3]);
	TDSDUMP_LOG(TDS_DBG_FUNC, "Product name for 0x%x is %s\n", reported, tds_version_product(reported));

	tds_get_byte(tds); // program-name length: the token length says it better
	free(tds->product_name);
	tds->product_name = nullptr;
	// The string reader takes two wire bytes per character from TDS 7 on; an odd byte left
	// over is skipped so that the program version is read where it is.
	int name_bytes = len - 10;
	// A token of 31 bytes leaves 21 for the name. From TDS 7 on that is 10 characters in 20 bytes,
	// and the skip below drops the odd one.
	int chars = is_tds7_plus(tds) ? name_bytes / 2 : name_bytes;
	// A negative result means that the name could not be stored, though its characters were still
	// read, so the program version can be read next. The failure is only counted here, and the
	// count refuses the login later.
	if (tds_alloc_get_string(tds, &tds->product_name, chars) < 0)
		++*string_failures;
	skip_bytes(tds, name_bytes - (is_tds7_plus(tds) ? chars * 2 : chars));

	unsigned char pv[4];
	if (!tds_get_n(tds, pv, 4) || bounds.finish(TDS_SUCCEED) != TDS_SUCCEED) {
		++*string_failures;
		return false;
	}
	TDS_UINT product_version;
	// The top bit of product_version records which family of server this is, and is_mssql reads it
	// back. Version 7 and above set it, 5 and 6 leave it clear, and below that the product name
	// decides.
	if (ver[0] >= 7)
		product_version = 0x80000000u;
	else if (ver[0] >= 5)
		product_version = 0;
	else
		product_version = (tds->product_name && strstr(tds->product_name, "Microsoft")) ? 0x80000000u : 0;
	product_version |= (TDS_UINT) pv[0] << 24 | (TDS_UINT) pv[1] << 16 | (TDS_UINT) pv[2] << 8 | pv[3];
	// Applies to protocol 4.2 when the version has the pattern 5F xx xx FF. The two middle bytes
	// move up and the top bit is set: 0x5F0832FF is masked to 0x00083200, becomes 0x00883200 and
	// is shifted to 0x88320000.
	if (ver[0] == 4 && ver[1] == 2 && (product_version & 0xFF0000FFu) == 0x5F0000FFu)
		product_version = ((product_version & 0x00FFFF00u) | 0x00800000u) << 8;
	tds->product_version = product_version;

	// an integrated login counts only once its exchange has authenticated the server
	bool established = true;
	if (tds->authentication) {
		// A module without this check counts as established. Whatever the answer, the module is
		// released and the pointer cleared, so a later AUTH token finds none and fails.
		if (tds->authentication->established)
			established = tds->authentication->established(tds, tds->authentication) != 0;
		tds->authentication->free(tds, tds->authentication);
		tds->authentication = nullptr;
	}
	// Only acknowledgement codes 5 and 1 accept the login; any other refuses it even when the rest
	// of the token was sound.
	return established && (ack == 5 || ack == 1);
}

} // namespace

// Reads the reply to a login up to its DONE token. LOGINACK is handled here because its verdict
// has to be kept; environment changes, messages, authentication rounds and the rest go to the
// default reader. If several LOGINACK tokens arrive, the last one decides.
int tds_process_login_tokens(TDSSOCKET *tds)
{
	bool accepted = false;
	int string_failures = 0;
	int marker;

	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_login_tokens()\n");
	do {
		marker = tds_get_byte(tds);
		TDSDUMP_LOG(TDS_DBG_FUNC, "looking for login token, got  %x(%s)\n", marker,
			    tds_token_name(static_cast<unsigned char>(marker)));
		if (marker == TDS_LOGINACK_TOKEN) {
			accepted = process_loginack(tds, &string_failures);
			if (is_dead(tds))
				return TDS_FAIL;
		} else if (tds_process_default_tokens(tds, marker) == TDS_FAIL) {
			return TDS_FAIL;
		}
	} while (marker != TDS_DONE_TOKEN);

	// The count in the closing DONE doubles as the process id. When it is 0 the server is asked
	// for the id with a query.
	tds->spid = static_cast<int>(tds->rows_affected);
	// the process id query is a request of its own: only a connection that is in may send it
	if (tds->spid == 0 && accepted && string_failures == 0) {
		if (tds_set_spid(tds) != TDS_SUCCEED) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_set_spid() failed\n");
			accepted = false;
		}
	}
	// An unread product name fails the login even when the server accepted it.
	int rc = (accepted && string_failures == 0) ? TDS_SUCCEED : TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_login_tokens() returning %s\n",
		    rc == TDS_SUCCEED ? "TDS_SUCCEED" : "TDS_FAIL");
	return rc;
}

// Sends a query of its own and reads the reply through the main loop, so the login reply must have
// been read to its end first. It replaces tds->res_info and the other results of the connection.
int tds_set_spid(TDSSOCKET *tds)
{
	TDS_INT result_type;
	int done_flags = 0;
	int rc;

	if (tds_submit_query(tds, "select @@spid") != TDS_SUCCEED)
		return TDS_FAIL;

	while ((rc = tds_process_tokens(tds, &result_type, &done_flags,
					TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_DONE | TDS_RETURN_AFTER_ROW))
	       == TDS_SUCCEED) {
		switch (result_type) {
		case TDS_RESULT_ROW: {
			TDSRESULTINFO *info = tds->res_info;
			if (!info || info->num_cols < 1)
				return TDS_FAIL;
			const TDSCOLUMN *col = info->columns[0];
			int type = col->column_type;
			// The id is accepted as a 2-byte or a 4-byte integer, fixed or nullable, and only if
			// the value has its full length, which also rules out NULL. The 2-byte form is read as
			// unsigned, so 40000 does not turn negative.
			if ((type == SYBINT2 || (type == SYBINTN && col->column_size == 2)) && col->column_cur_size == 2) {
				TDS_USMALLINT v;
				memcpy(&v, col->column_data, 2);
				tds->spid = v;
			} else if ((type == SYBINT4 || (type == SYBINTN && col->column_size == 4))
				   && col->column_cur_size == 4) {
				TDS_INT v;
				memcpy(&v, col->column_data, 4);
				tds->spid = v;
			} else {
				return TDS_FAIL;
			}
			break;
		}
		case TDS_RESULT_ROWFMT:
			// The query selects a single column; any other shape means that this is not the
			// expected answer.
			if (!tds->res_info || tds->res_info->num_cols != 1)
				return TDS_FAIL;
			break;
		case TDS_RESULT_DONE:
			if (done_flags & TDS_DONE_ERROR)
				return TDS_FAIL;
			break;
		default:
			break;
		}
	}
	return rc == TDS_NO_MORE_RESULTS ? TDS_SUCCEED : TDS_FAIL;
}

int tds_process_auth(TDSSOCKET *tds)
{
	int pdu_size = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TDSDUMP_LOG(TDS_DBG_INFO1, "TDS_AUTH_TOKEN PDU size %d\n", pdu_size);
	// the body belongs to the authentication module, but not a byte past it
	TokenBounds bounds(tds, TDS_AUTH_TOKEN, pdu_size);
	// An authentication message with no module to answer it fails. finish skips the body first, so
	// the stream still stands at the next token.
	if (!tds->authentication || pdu_size < 0)
		return bounds.finish(TDS_FAIL);
	// The module may leave bytes unread, which finish then skips; reading past pdu_size makes the
	// result TDS_FAIL whatever the module returned.
	return bounds.finish(tds->authentication->handle_next(tds, tds->authentication, pdu_size));
}

/* ---------------------------------------------------------------- completion, env, messages */

int tds_process_end(TDSSOCKET *tds, int marker, int *flags_parm)
{
	(void) marker;
	// The body is a 2-byte status, a 2-byte command and a row count. The status alone decides
	// whether the reply is over, and the count is meaningful only when the status says so.
	int status = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	tds_get_smallint(tds); // current command

	bool more_results = (status & TDS_DONE_MORE_RESULTS) != 0;
	bool was_cancelled = (status & TDS_DONE_CANCELLED) != 0;
	bool error = (status & TDS_DONE_ERROR) != 0;
	bool done_count_valid = (status & TDS_DONE_COUNT) != 0;
	TDSDUMP_LOG(TDS_DBG_FUNC,
		    "tds_process_end: more_results = %d\n\t\twas_cancelled = %d\n\t\terror = %d\n\t\tdone_count_valid = %d\n",
		    more_results, was_cancelled, error, done_count_valid);

	if (tds->res_info) {
		tds->res_info->more_results = more_results;
		if (!tds->current_results)
			tds->current_results = tds->res_info;
	}
	// Filled in before any failure can return, so a caller sees the flags even if the count never
	// arrives.
	if (flags_parm)
		*flags_parm = static_cast<TDS_SMALLINT>(status);

	// The connection becomes idle when the server confirms a cancel, or at the last DONE when no
	// cancel is pending. With a cancel pending, a last DONE without the cancelled bit does not end
	// the reading, because the confirmation is still to come and would otherwise be taken for the
	// next request's reply.
	if (was_cancelled || (!more_results && !tds->in_cancel)) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_end() state set to TDS_IDLE\n");
		tds->in_cancel = 0;
		tds_set_state(tds, TDS_IDLE);
	}
	if (is_dead(tds))
		return TDS_FAIL;

	// The count grew from 4 to 8 bytes with TDS 7.2. It must be read even when it is not valid, or
	// the next marker would be looked for inside it.
	TDS_INT8 rows = is_tds72_plus(tds) ? tds_get_int8(tds) : tds_get_int(tds);
	TDSDUMP_LOG(TDS_DBG_FUNC, "                rows_affected = %ld\n", (long) rows);
	// -1 stands for no count, which keeps it apart from a statement that touched 0 rows.
	tds->rows_affected = done_count_valid ? rows : -1;
	if (is_dead(tds))
		return TDS_FAIL;
	return was_cancelled ? TDS_CANCELLED : TDS_SUCCEED;
}

// Reads len characters into a new string that the caller owns and must free. It returns 0 on
// success, and -1 when no memory was available. A negative len gives a null string and counts as
// success.
int tds_alloc_get_string(TDSSOCKET *tds, char **string, int len)
{
	if (len < 0) {
		*string = nullptr;
		return 0;
	}
	// Four bytes are set aside for each character, the most that one takes in UTF-8. Ten
	// characters get 41 bytes with the terminator, and if they turn out to be plain ASCII the
	// block shrinks to 11 below.
	size_t room = static_cast<size_t>(len) * 4u;
	char *s = static_cast<char *>(tds_malloc(room + 1));
	if (!s) {
		// The characters are still read and thrown away, so the stream stays in step and only the
		// string is lost.
		tds_get_string(tds, len, nullptr, 0);
		*string = nullptr;
		return -1;
	}
	int n = tds_get_string(tds, len, s, room);
	if (n < 0)
		n = 0;
	s[n] = 0;
	// If shrinking fails the larger block is still valid and is kept.
	if (char *shrunk = static_cast<char *>(tds_realloc(s, static_cast<size_t>(n) + 1)))
		s = shrunk;
	*string = s;
	return 0;
}

namespace {

// Reads a value of a 1-byte character count; false when it could not be stored.
bool read_env_value(TDSSOCKET *tds, char **value)
{
	int len = tds_get_byte(tds);
	return tds_alloc_get_string(tds, value, len) == 0;
}

void set_packet_size(TDSSOCKET *tds, const char *newval, const char *oldval)
{
	// the size has to fit the 16-bit length of a packet header; anything else is ignored
	char *end = nullptr;
	errno = 0;
	long size = newval ? strtol(newval, &end, 10) : 0;
	// The text must be one whole decimal number: "4096" is taken, while an empty string, "4096x"
	// and "70000" are logged and ignored. end shows whether any digits were found and whether
	// something follows them.
	if (!newval || end == newval || *end != 0 || errno == ERANGE || size > 65535) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "packet size \"%s\" ignored\n", newval ? newval : "");
		return;
	}
	// A size below 512, negative ones included, is dropped without a message, and the current size
	// stays.
	if (size < 512)
		return;
	TDSDUMP_LOG(TDS_DBG_INFO1, "changing block size from %s to %d\n", oldval ? oldval : "", (int) size);
	if (!tds_realloc_socket(tds, static_cast<int>(size)))
		TDSDUMP_LOG(TDS_DBG_ERROR, "block size %d not taken\n", (int) size);
}

} // namespace

// Applies a change of session state announced by the server. Collation and transaction changes
// carry binary values and have branches of their own; the remaining known types carry a new and an
// old text value. Every branch ends in bounds.finish, so odd leftovers do not disturb the next
// token.
int tds_process_env_chg(TDSSOCKET *tds)
{
	TokenBounds bounds(tds, TDS_ENVCHANGE_TOKEN, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	int type = tds_get_byte(tds);

	if (type == TDS_ENVCHG_COLLATION) {
		int n = tds_get_byte(tds);
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_process_env_chg(): %d bytes of collation data received\n", n);
		TDSDUMP_BUF(TDS_DBG_NETWORK, "tds->collation was", tds->collation, 5);
		// Clearing the field first means that a collation shorter than 5 bytes leaves zeros behind
		// and not remnants of the old one.
		memset(tds->collation, 0, 5);
		int take = std::min(n, 5);
		if (take > 0 && !tds_get_n(tds, tds->collation, take))
			return bounds.finish(TDS_FAIL);
		skip_bytes(tds, n - take);
		// The first three bytes form a little-endian number of which the low 20 bits are kept.
		// Bytes 09 04 D0 give 0xD00409, masked to 0x00409, which is 1033.
		int lcid = (tds->collation[0] + tds->collation[1] * 256 + tds->collation[2] * 65536) & 0xFFFFF;
		tds7_srv_charset_changed(tds, tds->collation[4], lcid);
		TDSDUMP_BUF(TDS_DBG_NETWORK, "tds->collation now", tds->collation, 5);
		// The old collation follows the new one and has no use here.
		skip_byte_prefixed(tds);
		return bounds.finish(is_dead(tds) ? TDS_FAIL : TDS_SUCCEED);
	}
	if (type == TDS_ENVCHG_BEGIN_TRAN) {
		// a descriptor of any other length is taken as far as it goes and the rest dropped
		int n = tds_get_byte(tds);
		memset(tds->tds9_transaction, 0, 8);
		int take = std::min(n, 8);
		if (take > 0 && !tds_get_n(tds, tds->tds9_transaction, take))
			return bounds.finish(TDS_FAIL);
		skip_bytes(tds, n - take);
		skip_byte_prefixed(tds);
		return bounds.finish(is_dead(tds) ? TDS_FAIL : TDS_SUCCEED);
	}
	if (type == TDS_ENVCHG_COMMIT_TRAN || type == TDS_ENVCHG_ROLLBACK_TRAN) {
		// Zeros mark that no transaction is open. Both values, new and old, are stepped over.
		memset(tds->tds9_transaction, 0, 8);
		skip_byte_prefixed(tds);
		skip_byte_prefixed(tds);
		return bounds.finish(is_dead(tds) ? TDS_FAIL : TDS_SUCCEED);
	}
	// These later types are skipped before the text reader below could take their values for
	// character data, and so they never reach env_chg_func.
	if (is_tds71_plus(tds) && type > TDS_ENVCHG_PACKET_SIZE) {
		skip_byte_prefixed(tds);
		skip_byte_prefixed(tds);
		return bounds.finish(is_dead(tds) ? TDS_FAIL : TDS_SUCCEED);
	}

	char *newval = nullptr, *oldval = nullptr;
	bool new_ok = read_env_value(tds, &newval);
	bool old_ok = read_env_value(tds, &oldval);
	// One value may have been read while the other failed, so both are released; free accepts
	// null.
	if (!new_ok || !old_ok || is_dead(tds)) {
		free(newval);
		free(oldval);
		return bounds.finish(TDS_FAIL);
	}

	char **dest = nullptr;
	switch (type) {
	case TDS_ENVCHG_DATABASE:
		dest = &tds->env.database;
		break;
	case TDS_ENVCHG_LANGUAGE:
		dest = &tds->env.language;
		break;
	case TDS_ENVCHG_CHARSET:
		TDSDUMP_LOG(TDS_DBG_FUNC, "server indicated charset change to \"%s\"\n", newval);
		dest = &tds->env.charset;
		// The converters change at once, since text after this token may already be in the new
		// character set.
		tds_srv_charset_changed(tds, newval);
		break;
	case TDS_ENVCHG_PACKET_SIZE:
		set_packet_size(tds, newval, oldval);
		break;
	default:
		break;
	}
	// The callback runs while both strings are alive and before env takes the new value. oldval is
	// freed right after the call, and newval either moves into env or is freed, so the callback
	// has to copy what it wants to keep.
	if (tds->env_chg_func)
		tds->env_chg_func(tds, type, oldval, newval);
	free(oldval);
	if (dest) {
		// Ownership of newval passes to env, and the string it replaces is released.
		free(*dest);
		*dest = newval;
	} else {
		free(newval);
	}
	return bounds.finish(TDS_SUCCEED);
}

// Reads an error, information or extended message token into a local TDSMESSAGE, completes it and
// hands it to the program's message handler. On every path the strings are freed before the
// return. A message that could not be read in full is not delivered.
int tds_process_msg(TDSSOCKET *tds, int marker)
{
	TDSMESSAGE msg;
	memset(&msg, 0, sizeof(msg));
	int failures = 0;
	bool has_eed = false;

	TokenBounds bounds(tds, marker, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	msg.msgno = static_cast<TDS_UINT>(tds_get_int(tds));
	msg.state = tds_get_byte(tds);
	msg.severity = tds_get_byte(tds);

	switch (marker) {
	case TDS_ERROR_TOKEN:
		msg.priv_msg_type = 1;
		break;
	case TDS_INFO_TOKEN:
		msg.priv_msg_type = 0;
		break;
	case TDS_EED_TOKEN: {
		// An extended message does not say by its marker whether it is an error, so the severity
		// decides: 11 and above count as errors.
		msg.priv_msg_type = msg.severity > 10 ? 1 : 0;
		int len = tds_get_byte(tds);
		msg.sql_state = static_cast<char *>(tds_malloc(static_cast<size_t>(len) + 1));
		if (!msg.sql_state) {
			tds_free_msg(&msg);
			return bounds.finish(TDS_FAIL);
		}
		if (!tds_get_n(tds, msg.sql_state, len)) {
			tds_free_msg(&msg);
			return bounds.finish(TDS_FAIL);
		}
		msg.sql_state[len] = 0;
		// "ZZZZZ" is dropped as carrying no state, so that the lookup by message number further
		// down can supply one.
		if (strcmp(msg.sql_state, "ZZZZZ") == 0) {
			free(msg.sql_state);
			msg.sql_state = nullptr;
		}
		has_eed = tds_get_byte(tds) == 1;
		tds_get_smallint(tds); // transaction state
		break;
	}
	default:
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_process_msg() called with unknown marker '%d'!\n", marker);
		return bounds.finish(TDS_FAIL);
	}

	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_process_msg() reading message %d from server\n", msg.msgno);
	// A string that cannot be stored is only counted, not returned on, because its characters have
	// been read and the fields after it can still be taken in order.
	if (tds_alloc_get_string(tds, &msg.message, static_cast<TDS_USMALLINT>(tds_get_smallint(tds))) < 0)
		++failures;
	if (tds_alloc_get_string(tds, &msg.server, tds_get_byte(tds)) < 0)
		++failures;

	// A message without a server name gets the name used for the connection in square brackets.
	// The extra 3 bytes are the two brackets and the terminator, so "db1" needs 6.
	if ((!msg.server || !msg.server[0]) && tds->connection) {
		const char *name = tds_dstr_cstr(&tds->connection->server_name);
		size_t n = strlen(name) + 3;
		char *bracketed = static_cast<char *>(tds_malloc(n));
		if (!bracketed) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "out of memory (%d), %s\n", ENOMEM, strerror(ENOMEM));
			tds_free_msg(&msg);
			return bounds.finish(TDS_FAIL);
		}
		snprintf(bracketed, n, "[%s]", name);
		free(msg.server);
		msg.server = bracketed;
	}

	if (tds_alloc_get_string(tds, &msg.proc_name, tds_get_byte(tds)) < 0)
		++failures;
	// The line number is 4 bytes wide from TDS 7.2 on and 2 before.
	msg.line_number = is_tds72_plus(tds) ? tds_get_int(tds) : tds_get_smallint(tds);
	// the parameters an EED announces are tokens of their own, after this one's end
	if (bounds.finish(TDS_SUCCEED) != TDS_SUCCEED) {
		tds_free_msg(&msg);
		return TDS_FAIL;
	}

	// Fills in a state for messages that brought none, which covers both plain message tokens and
	// the dropped placeholder.
	if (!msg.sql_state)
		msg.sql_state = tds_alloc_lookup_sqlstate(tds, static_cast<int>(msg.msgno));

	if (has_eed) {
		for (;;) {
			int next = tds_peek(tds);
			if (is_dead(tds)) {
				++failures;
				break;
			}
			// Only parameter formats and values belong to the message. The first other marker
			// stays on the stream for the caller, because it was only peeked at.
			if (next != TDS5_PARAMFMT2_TOKEN && next != TDS5_PARAMS_TOKEN && next != TDS5_PARAMFMT_TOKEN)
				break;
			tds_get_byte(tds);
			if (tds_process_default_tokens(tds, next) == TDS_FAIL) {
				++failures;
				// A token that failed on a live connection does not end the run; the message is
				// still discarded afterwards through the failure count.
				if (is_dead(tds))
					break;
			}
		}
	}

	if (failures || is_dead(tds)) {
		tds_free_msg(&msg);
		return TDS_FAIL;
	}

	if (marker == TDS_EED_TOKEN && msg.msgno == 2782 && !is_mssql(tds) && tds->cur_dyn) {
		// the server cannot prepare this statement: it will be run by substitution
		tds->cur_dyn->emulated = 1;
	} else if (marker == TDS_INFO_TOKEN && msg.msgno == 16954 && is_mssql(tds)
		   && tds->internal_sp_called == TDS_SP_CURSOROPEN && tds->cur_cursor) {
		// the server runs the statement without a cursor: nothing the program must hear
	} else if (tds->tds_ctx && tds->tds_ctx->msg_handler) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_msg() calling client msg handler\n");
		// The handler may use msg only during the call, because its strings are freed just below.
		tds->tds_ctx->msg_handler(tds->tds_ctx, tds, &msg);
	} else if (msg.msgno != 0) {
		// With no handler installed the message ends up in the trace, except that number 0 is left
		// out.
		TDSDUMP_LOG(TDS_DBG_WARN, "Msg %d, Severity %d, State %d, Server %s, Line %d\n%s\n", msg.msgno,
			    msg.severity, msg.state, msg.server ? msg.server : "", msg.line_number,
			    msg.message ? msg.message : "");
	}

	tds_free_msg(&msg);
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_msg() returning TDS_SUCCEED\n");
	return TDS_SUCCEED;
}

/* ---------------------------------------------------------------- result metadata */

void tds_free_namelist(struct namelist *head)
{
	while (head) {
		// The link is read before its node is freed. A null list is simply done.
		struct namelist *next = head->next;
		free(head->name);
		free(head);
		head = next;
	}
}

// Reads length-prefixed names until remainder bytes are used up and returns how many there were,
// or -1 with the list freed and *p_head null. large selects 2-byte lengths over 1-byte ones. On
// success the caller owns the list.
int tds_read_namelist(TDSSOCKET *tds, int remainder, struct namelist **p_head, int large)
{
	struct namelist *head = nullptr, **tail = &head;
	int num_names = 0;

	while (remainder > 0) {
		int namelen = large ? static_cast<TDS_USMALLINT>(tds_get_smallint(tds)) : tds_get_byte(tds);
		remainder -= large ? 2 : 1;
		char *name = nullptr;
		// The connection is tested on both sides of the read, so that neither a length nor a name
		// made up by a failed read enters the list.
		if (is_dead(tds) || tds_alloc_get_string(tds, &name, namelen) < 0 || is_dead(tds)) {
			free(name);
			tds_free_namelist(head);
			*p_head = nullptr;
			return -1;
		}
		auto *node = static_cast<struct namelist *>(tds_calloc(1, sizeof(struct namelist)));
		if (!node) {
			free(name);
			tds_free_namelist(head);
			*p_head = nullptr;
			return -1;
		}
		node->name = name;
		*tail = node;
		// Appending at the tail keeps the names in wire order, which matters because callers match
		// them to columns by position.
		tail = &node->next;
		++num_names;
		remainder -= namelen;
		// namelen counts characters, and from TDS 7 on each takes two bytes on the wire. "abc"
		// with a 2-byte length uses 2 + 3 + 3 = 8 bytes of the remainder.
		if (is_tds7_plus(tds))
			remainder -= namelen;
	}
	*p_head = head;
	return num_names;
}

// Reads table names made of 1 to 4 separately sent parts, quotes each part and joins them with
// dots into one string per table. It returns the count, or -1 with the list freed and *p_head
// null, just like tds_read_namelist.
int tds8_read_table_names(TDSSOCKET *tds, int remainder, struct namelist **p_head)
{
	struct namelist *head = nullptr, **tail = &head;
	int num_names = 0;
	auto fail = [&]() {
		tds_free_namelist(head);
		*p_head = nullptr;
		return -1;
	};

	while (remainder > 0) {
		int num_parts = tds_get_byte(tds);
		--remainder;
		// Any other number of parts means that the stream is out of step; carrying on would read
		// name characters as lengths.
		if (is_dead(tds) || num_parts < 1 || num_parts > 4)
			return fail();
		std::string joined;
		for (int i = 0; i < num_parts; ++i) {
			int len = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
			// Each part has a 2-byte length and two bytes per character, so "dbo" takes 8 bytes.
			remainder -= 2 + 2 * len;
			char *part = nullptr;
			if (tds_alloc_get_string(tds, &part, len) < 0 || is_dead(tds)) {
				free(part);
				return fail();
			}
			// The first call, with no buffer, only measures. The second writes the text into a
			// string one byte longer for the terminator, which the resize then cuts off again.
			int qlen = tds_quote_id(tds, nullptr, part, -1);
			std::string quoted(static_cast<size_t>(qlen) + 1, '\0');
			tds_quote_id(tds, quoted.data(), part, -1);
			quoted.resize(static_cast<size_t>(qlen));
			free(part);
			if (i)
				joined += '.';
			joined += quoted;
		}
		auto *node = static_cast<struct namelist *>(tds_calloc(1, sizeof(struct namelist)));
		char *name = static_cast<char *>(tds_malloc(joined.size() + 1));
		// Either allocation may have worked without the other, so both pointers are released; free
		// ignores a null one.
		if (!node || !name) {
			free(node);
			free(name);
			return fail();
		}
		memcpy(name, joined.c_str(), joined.size() + 1);
		node->name = name;
		*tail = node;
		tail = &node->next;
		++num_names;
	}
	*p_head = head;
	return num_names;
}

// Older servers send the names first and the types in a COLFMT token afterwards. The result built
// here therefore has names but no types yet, and tds_process_col_fmt completes the same res_info.
int tds_process_col_name(TDSSOCKET *tds)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_COLNAME_TOKEN, hdrsize);
	struct namelist *head = nullptr;
	int num_names = tds_read_namelist(tds, hdrsize, &head, 0);
	if (num_names < 0)
		return bounds.finish(TDS_FAIL);
	// The names are copied into the columns, so the list can be released on every way out.
	std::unique_ptr<struct namelist, void (*)(struct namelist *)> guard(head, tds_free_namelist);

	TDSRESULTINFO *info = start_result(tds, num_names, false);
	if (!info)
		return bounds.finish(TDS_FAIL);
	int col = 0;
	for (struct namelist *n = head; n; n = n->next, ++col)
		copy_name(info->columns[col]->column_name, &info->columns[col]->column_namelen, n->name);
	return bounds.finish(tds_alloc_row(info));
}

int tds_process_col_fmt(TDSSOCKET *tds)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_COLFMT_TOKEN, hdrsize);
	TDSRESULTINFO *info = tds->res_info;
	// Without a preceding COLNAME there are no columns to describe; the body is skipped so that
	// the next token can still be found.
	if (!info) {
		skip_bytes(tds, hdrsize);
		return bounds.finish(TDS_FAIL);
	}
	drop_row(info);

	int bytes_read = 0;
	for (int col = 0; col < info->num_cols; ++col) {
		TDSCOLUMN *curcol = info->columns[col];
		// The two families split the same 4 bytes differently: a 2-byte user type and 2 bytes of
		// flags, or a 4-byte user type.
		if (is_mssql(tds)) {
			curcol->column_usertype = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
			int flags = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
			curcol->column_flags = flags;
			curcol->column_nullable = flags & 0x01;
			curcol->column_writeable = (flags & 0x08) > 0;
			curcol->column_identity = (flags & 0x10) > 0;
		} else {
			curcol->column_usertype = tds_get_int(tds);
		}
		if (!read_column_type(tds, curcol))
			return bounds.finish(refuse_column(tds, "result", col, curcol));
		TDSDUMP_LOG(TDS_DBG_INFO1, "processing result. type = %d(%s), varint_size %d\n",
			    curcol->column_type, tds_prtype(curcol->column_type), curcol->column_varint_size);
		switch (curcol->column_varint_size) {
		case 4: {
			curcol->column_size = tds_get_int(tds);
			int namelen = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
			skip_bytes(tds, namelen);
			// Counts 4 bytes before the type, 1 for the type, 4 for the size and 2 for the length
			// of the table name, then the name itself. The cases below add a 1-byte size, giving
			// 6, or no size at all, giving 5.
			bytes_read += 11 + namelen;
			break;
		}
		case 1:
			curcol->column_size = tds_get_byte(tds);
			bytes_read += 6;
			break;
		default:
			bytes_read += 5;
			break;
		}
		if (is_dead(tds))
			return bounds.finish(TDS_FAIL);
		if (!column_info_sound(tds, curcol))
			return bounds.finish(refuse_column(tds, "result", col, curcol));
		curcol->on_server.column_size = curcol->column_size;
		adjust_character_column_size(tds, curcol);
	}
	// bytes_read has to match what each column really took, since the difference from hdrsize is
	// what gets drained here.
	if (hdrsize > bytes_read) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "NOTE:tds_process_col_fmt: draining %d bytes\n", hdrsize - bytes_read);
		skip_bytes(tds, hdrsize - bytes_read);
	}
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	// The row can only be laid out now, because the types and sizes of all the columns are needed
	// for it.
	return bounds.finish(tds_alloc_row(info));
}

// Marks the columns of the current result with browse-mode details. names holds the table names
// from a TABNAME token and may be null, in which case num_names is 0 and no table is assigned.
int tds_process_colinfo(TDSSOCKET *tds, char **names, int num_names)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_COLINFO_TOKEN, hdrsize);
	TDSRESULTINFO *info = tds->current_results;
	int bytes_read = 0;

	while (bytes_read < hdrsize) {
		int colnum = tds_get_byte(tds);
		int tabnum = tds_get_byte(tds);
		int status = tds_get_byte(tds);
		bytes_read += 3;
		if (is_dead(tds))
			return bounds.finish(TDS_FAIL);

		TDSCOLUMN *curcol = nullptr;
		// Column numbers start at 1. An entry for a column that does not exist is still read in
		// full, so the following entries stay in step, but its contents are dropped.
		if (info && colnum >= 1 && colnum <= info->num_cols)
			curcol = info->columns[colnum - 1];
		if (curcol) {
			// This bit means the opposite of the member it feeds: when it is set, the column
			// cannot be written.
			curcol->column_writeable = (status & 0x04) == 0;
			curcol->column_key = (status & 0x08) > 0;
			curcol->column_hidden = (status & 0x10) > 0;
			// Table numbers also start at 1; a number outside the list leaves the table name as it
			// was.
			if (names && tabnum >= 1 && tabnum <= num_names)
				copy_name(curcol->table_name, &curcol->table_namelen, names[tabnum - 1]);
		}
		if (status & 0x20) {
			int len = tds_get_byte(tds);
			char *name = nullptr;
			if (tds_alloc_get_string(tds, &name, len) < 0)
				return bounds.finish(TDS_FAIL);
			// The column takes ownership of the new name after its old one is freed; without a
			// column the name has no owner and is released.
			if (curcol) {
				free(curcol->table_column_name);
				curcol->table_column_name = name;
			} else {
				free(name);
			}
			// One length byte plus the characters: a name of 4 takes 9 bytes from TDS 7 on and 5
			// before. Together with the 3 bytes above, this count is what ends the loop at the
			// right entry.
			bytes_read += 1 + (is_tds7_plus(tds) ? 2 * len : len);
		}
	}
	return bounds.finish(is_dead(tds) ? TDS_FAIL : TDS_SUCCEED);
}

int tds_process_tabname(TDSSOCKET *tds)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_TABNAME_TOKEN, hdrsize);
	struct namelist *head = nullptr;
	int num_names;
	// Up to the first form of TDS 7.1, which process_loginack detects, a table name is one string
	// with a 2-byte length; after it the name comes in parts.
	if (tds->tds_version < 0x701 || (tds->tds_version == 0x701 && tds->tds71rev1))
		num_names = tds_read_namelist(tds, hdrsize, &head, 1);
	else
		num_names = tds8_read_table_names(tds, hdrsize, &head);
	// The bound must end before the peek below, because COLINFO is a token of its own and sets up
	// its own bound.
	if (bounds.finish(num_names < 0 ? TDS_FAIL : TDS_SUCCEED) != TDS_SUCCEED) {
		tds_free_namelist(head);
		return TDS_FAIL;
	}
	std::unique_ptr<struct namelist, void (*)(struct namelist *)> guard(head, tds_free_namelist);

	// The vector only borrows the strings. The guard above keeps the list alive until
	// tds_process_colinfo has copied them.
	std::vector<char *> names;
	for (struct namelist *n = head; n; n = n->next)
		names.push_back(n->name);
	if (tds_peek(tds) == TDS_COLINFO_TOKEN && !is_dead(tds)) {
		tds_get_byte(tds);
		return tds_process_colinfo(tds, names.data(), num_names);
	}
	return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
}

// Chooses the converter that the server's type calls for, then turns column_size from wire bytes
// into the room needed in the client's character set. Columns without a converter, and connections
// with conversion turned off, keep their size.
void adjust_character_column_size(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	int type = curcol->on_server.column_type;
	switch (type) {
	case XSYBNVARCHAR:
	case XSYBNCHAR:
	case SYBNTEXT:
	case SYBMSXML:
		curcol->char_conv = conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2);
		break;
	case SYBLONGBINARY:
		if (curcol->column_usertype == 34 || curcol->column_usertype == 35) {
			// TDS 5.0 Unicode character data travels as UTF-16
			TDSICONV *ucs2 = conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2);
			// A converter made for big-endian UTF-16 is preferred, and the general UCS-2 one
			// serves when none can be had.
			curcol->char_conv = ucs2 ? tds_iconv_get(tds, ucs2->from.charset.name, "UTF-16BE") : nullptr;
			if (!curcol->char_conv)
				curcol->char_conv = ucs2;
		}
		break;
	case XSYBCHAR:
	case XSYBVARCHAR:
	case SYBTEXT:
	case SYBCHAR:
	case SYBVARCHAR:
		// A converter already chosen for this column, for instance from its collation, is left
		// alone; the connection's default only fills the gap.
		if (is_tds7_plus(tds) && !curcol->char_conv)
			curcol->char_conv = conv_slot(tds, TDS_CHARCONV_CLIENT_SERVER);
		break;
	default:
		break;
	}
	if (!tds->use_iconv || !curcol->char_conv)
		return;
	// The server's size is recorded before it is overwritten. tds_get_data later compares the two
	// to tell whether a value may be padded.
	curcol->on_server.column_size = curcol->column_size;
	curcol->column_size = determine_adjusted_size(curcol->char_conv, curcol->column_size);
	TDSDUMP_LOG(TDS_DBG_INFO1,
		    "adjust_character_column_size:\n\tServer charset: %s\n\tServer column_size: %d\n\tClient charset: %s\n\tClient column_size: %d\n",
		    curcol->char_conv->to.charset.name ? curcol->char_conv->to.charset.name : "",
		    curcol->on_server.column_size,
		    curcol->char_conv->from.charset.name ? curcol->char_conv->from.charset.name : "",
		    curcol->column_size);
}

// Works out the most client bytes that size server bytes can become: as many characters as fit at
// the server's smallest width, each at the client's largest. 20 bytes of a 2-byte set going to a
// set of up to 4 bytes give 80 / 2 = 40.
int determine_adjusted_size(const TDSICONV *char_conv, int size)
{
	if (!char_conv || size < 0)
		return size;
	// Sizes this large are capped instead of multiplied. Just below the limit, 0x0FFFFFFF times 4
	// still fits an int.
	if (size >= 0x10000000)
		return 0x7FFFFFFF;
	int max_client = char_conv->from.charset.max_bytes_per_char ? char_conv->from.charset.max_bytes_per_char : 1;
	int min_server = char_conv->to.charset.min_bytes_per_char ? char_conv->to.charset.min_bytes_per_char : 1;
	size *= max_client;
	// Rounding up keeps a partial character from losing its room: 5 bytes at 3 per character make
	// 15, rounded to 16, and divided by 2 give 8.
	if (size % min_server)
		size += min_server - size % min_server;
	return size / min_server;
}

// Reads one column description in the order TDS 7 sends it: user type, flags, type, type
// information, name. Results and compute formats share it.
int tds7_get_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	curcol->column_usertype = is_tds72_plus(tds) ? tds_get_int(tds)
						     : static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	int flags = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	curcol->column_flags = flags;
	curcol->column_nullable = flags & 0x01;
	curcol->column_writeable = (flags & 0x08) > 0;
	curcol->column_identity = (flags & 0x10) > 0;

	if (!read_column_type(tds, curcol))
		return TDS_FAIL;
	// A timestamp arrives as an ordinary binary column and is told apart only by its user type,
	// 80.
	curcol->column_timestamp = curcol->column_type == SYBBINARY && curcol->column_usertype == 80;
	if (!read_type_info(tds, curcol, false) || is_dead(tds))
		return TDS_FAIL;

	// The server sends the name last here, after the type has been accepted, unlike the older
	// formats that begin with it.
	curcol->column_namelen = static_cast<TDS_SMALLINT>(read_name(tds, tds_get_byte(tds), curcol->column_name));
	TDSDUMP_LOG(TDS_DBG_INFO1,
		    "tds7_get_data_info: \n\tcolname = %s (%d bytes)\n\ttype = %d (%s)\n\tserver's type = %d (%s)\n\tcolumn_varint_size = %d\n\tcolumn_size = %d (%d on server)\n",
		    curcol->column_name, curcol->column_namelen, curcol->column_type,
		    tds_prtype(curcol->column_type), curcol->on_server.column_type,
		    tds_prtype(curcol->on_server.column_type), curcol->column_varint_size,
		    curcol->column_size, curcol->on_server.column_size);
	return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
}

int tds7_process_result(TDSSOCKET *tds)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing TDS7 result metadata.\n");
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	if (is_dead(tds))
		return TDS_FAIL;
	// 0xFFFF says that the server sends no description because the previous one still applies. The
	// existing result must therefore be left untouched.
	if (num_cols == 0xFFFF) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "no meta data\n");
		return TDS_SUCCEED;
	}
	TDSRESULTINFO *info = start_result(tds, num_cols, true);
	if (!info)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "setting up %d columns\n", num_cols);
	// There is no length field around this token, so a column that cannot be read leaves no way to
	// skip to the next token, and the connection has to be given up.
	for (int col = 0; col < num_cols; ++col)
		if (tds7_get_data_info(tds, info->columns[col]) != TDS_SUCCEED)
			return refuse_column(tds, "result", col, info->columns[col]);

	if (tds_write_dump) {
		TDSDUMP_LOG(TDS_DBG_INFO1, " %-20s %-15s %-15s %-7s\n", "name", "size/wsize", "type/wtype", "utype");
		TDSDUMP_LOG(TDS_DBG_INFO1, " %-20s %15s %15s %7s\n", "--------------------", "---------------",
			    "---------------", "-------");
		for (int col = 0; col < num_cols; ++col) {
			const TDSCOLUMN *c = info->columns[col];
			TDSDUMP_LOG(TDS_DBG_INFO1, " %-20s %7d/%-7d %7d/%-7d %7d\n", c->column_name, c->column_size,
				    c->on_server.column_size, c->column_type, c->on_server.column_type, c->column_usertype);
		}
	}
	return tds_alloc_row(info);
}

// Reads a column or parameter description in the older layout, beginning with the name. The locale
// bytes that end it belong to the caller, because only read_narrow_columns expects them.
int tds_get_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol, int is_param)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_get_data_info(%p, %p, %d) %s\n", (void *) tds, (void *) curcol,
		    is_param, is_param ? "[for parameter]" : "");
	curcol->column_namelen = static_cast<TDS_SMALLINT>(read_name(tds, tds_get_byte(tds), curcol->column_name));
	int status = tds_get_byte(tds);
	curcol->column_flags = status;
	// For a parameter the status byte is kept in column_flags, but its bits are not read as column
	// properties.
	if (!is_param) {
		curcol->column_key = (status & 0x02) > 0;
		curcol->column_writeable = (status & 0x10) > 0;
		curcol->column_nullable = (status & 0x20) > 0;
		curcol->column_identity = (status & 0x40) > 0;
		// Bit 0x01 is read as a hidden column only in TDS 5.0; in other versions the member keeps
		// its value.
		if (is_tds50(tds))
			curcol->column_hidden = status & 0x01;
	}
	// TDS 7.2 and later widened the user type, and the 2 extra bytes are stepped over here.
	if (is_tds72_plus(tds))
		tds_get_n(tds, nullptr, 2);
	curcol->column_usertype = tds_get_int(tds);
	if (!read_column_type(tds, curcol))
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing result. type = %d(%s), varint_size %d\n",
		    curcol->column_type, tds_prtype(curcol->column_type), curcol->column_varint_size);
	if (!read_type_info(tds, curcol, true))
		return TDS_FAIL;
	return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
}

namespace {

// The narrow formats: each column as tds_get_data_info reads it, then its locale byte.
int read_narrow_columns(TDSSOCKET *tds, TDSRESULTINFO *info, int is_param)
{
	for (int col = 0; col < info->num_cols; ++col) {
		// The kind of description shows up again in the error text, so the program can tell a bad
		// parameter from a bad result column.
		if (tds_get_data_info(tds, info->columns[col], is_param) != TDS_SUCCEED)
			return refuse_column(tds, is_param ? "parameter" : "result", col, info->columns[col]);
		skip_byte_prefixed(tds); // locale information
	}
	if (is_dead(tds))
		return TDS_FAIL;
	// Storage is laid out after the last column, once all sizes are known.
	return tds_alloc_row(info);
}

} // namespace

int tds_process_result(TDSSOCKET *tds)
{
	TokenBounds bounds(tds, TDS_RESULT_TOKEN, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	// Passing true lets an open cursor take the description instead of the connection.
	TDSRESULTINFO *info = start_result(tds, num_cols, true);
	if (!info)
		return bounds.finish(TDS_FAIL);
	return bounds.finish(read_narrow_columns(tds, info, 0));
}

int tds5_process_result(TDSSOCKET *tds)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds5_process_result\n");
	// The wide form has a 4-byte length, taken as unsigned so that a large value does not become a
	// negative bound.
	TokenBounds bounds(tds, TDS_ROWFMT2_TOKEN, static_cast<TDS_UINT>(tds_get_int(tds)));
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TDSDUMP_LOG(TDS_DBG_INFO1, "num_cols=%d\n", num_cols);
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	TDSRESULTINFO *info = start_result(tds, num_cols, true);
	if (!info)
		return bounds.finish(TDS_FAIL);

	for (int col = 0; col < num_cols; ++col) {
		TDSCOLUMN *curcol = info->columns[col];
		// The strings come in a fixed order: label, catalog, schema, table, column. Each has its
		// own length byte, so even the unused ones must be stepped over in turn.
		curcol->column_namelen = static_cast<TDS_SMALLINT>(read_name(tds, tds_get_byte(tds), curcol->column_name));
		skip_byte_prefixed(tds); // catalog
		skip_byte_prefixed(tds); // schema
		curcol->table_namelen = static_cast<TDS_SMALLINT>(read_name(tds, tds_get_byte(tds), curcol->table_name));
		char *colname = nullptr;
		if (tds_alloc_get_string(tds, &colname, tds_get_byte(tds)) < 0)
			return bounds.finish(TDS_FAIL);
		// The column owns this string, so an earlier one is freed before the new one is stored.
		free(curcol->table_column_name);
		curcol->table_column_name = colname;
		// A column without a label is shown under its real name in the table.
		if (!curcol->column_name[0] && colname && colname[0])
			copy_name(curcol->column_name, &curcol->column_namelen, colname);

		// In this form the flags are 4 bytes wide, and the hidden bit applies without a test of
		// the version.
		int flags = tds_get_int(tds);
		curcol->column_flags = flags;
		curcol->column_hidden = (flags & 0x01) > 0;
		curcol->column_key = (flags & 0x02) > 0;
		curcol->column_writeable = (flags & 0x10) > 0;
		curcol->column_nullable = (flags & 0x20) > 0;
		curcol->column_identity = (flags & 0x40) > 0;
		if (!read_wide_column(tds, curcol, "col", col))
			return bounds.finish(refuse_column(tds, "result", col, curcol));
	}
	return bounds.finish(tds_alloc_row(info));
}

/* ---------------------------------------------------------------- row data */

int tds_process_row(TDSSOCKET *tds)
{
	// The values go into the storage of the current description and overwrite the previous row, so
	// the caller has to use or copy a row before it reads the next.
	TDSRESULTINFO *info = tds->current_results;
	if (!info || info->num_cols <= 0)
		return TDS_FAIL;
	// Counted before the values are read, so a row that breaks off part-way is included.
	info->row_count++;
	for (int col = 0; col < info->num_cols; ++col) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_process_row(): reading column %d \n", col);
		// A column that fails leaves the stream inside the row, so the columns after it cannot be
		// read either.
		if (tds_get_data(tds, info->columns[col]) != TDS_SUCCEED)
			return TDS_FAIL;
	}
	return TDS_SUCCEED;
}

void tds_swap_datatype(int coltype, unsigned char *buf)
{
	switch (coltype) {
	case SYBINT2:
		tds_swap_bytes(buf, 2);
		break;
	case SYBINT4:
	case SYBREAL:
	case SYBMONEY4:
		tds_swap_bytes(buf, 4);
		break;
	case SYBFLT8:
	case SYBINT8:
		tds_swap_bytes(buf, 8);
		break;
	// These consist of two 4-byte numbers, each reversed in its own place: bytes 1 2 3 4 5 6 7 8
	// become 4 3 2 1 8 7 6 5.
	case SYBMONEY:
	case SYBDATETIME:
		tds_swap_bytes(buf, 4);
		tds_swap_bytes(buf + 4, 4);
		break;
	case SYBDATETIME4:
		tds_swap_bytes(buf, 2);
		tds_swap_bytes(buf + 2, 2);
		break;
	// Only the first three parts of the identifier are numbers; its last 8 bytes are a plain byte
	// string and keep their order.
	case SYBUNIQUE:
		tds_swap_bytes(buf, 4);
		tds_swap_bytes(buf + 4, 2);
		tds_swap_bytes(buf + 6, 2);
		break;
	// Single bytes, text and types without a fixed number layout are left as they are.
	default:
		break;
	}
}

void tds_swap_numeric(TDS_NUMERIC *num)
{
	// TDS 7 marks a positive number with 1 and a negative one with 0, while the library uses 0 for
	// positive, so the first byte is inverted.
	num->array[0] = num->array[0] == 0 ? 1 : 0;
	if (num->precision > MAXPRECISION)
		return;
	// The table's count includes the sign byte, so one is taken off to get the magnitude. With 4
	// bytes, 39 30 00 00 becomes 00 00 30 39, which is 12345 with the most significant byte first.
	int n = tds_numeric_bytes_per_prec[num->precision] - 1;
	if (n > 32)
		n = 32;
	if (n > 1)
		std::reverse(num->array + 1, num->array + 1 + n);
}

namespace {

// A large value's buffer grows with the bytes that arrive, never ahead of them by more than
// the step or what has already come: the length in front of a value is only the peer's word.
constexpr TDS_INT kStepBytes = 64 * 1024;

// Appends len wire bytes to *buf, which holds have bytes, growing it in steps as they come.
bool append_in_steps(TDSSOCKET *tds, char **buf, size_t have, size_t len)
{
	const size_t end = have + len;
	while (have < end) {
		// Each step is at most the larger of 64 KiB and what has already arrived. A value of
		// 1000000 bytes starting from nothing comes in steps of 65536, 65536, 131072, 262144 and
		// 475712.
		const size_t step = std::min(end - have, std::max<size_t>(kStepBytes, have));
		char *p = static_cast<char *>(tds_realloc(*buf, have + step));
		if (!p)
			return false;
		*buf = p;
		if (!tds_get_n(tds, p + have, static_cast<int>(step)))
			return false;
		have += step;
	}
	return true;
}

} // namespace

// Reads a value sent as a total length followed by chunks, each with its own 4-byte length, up to
// a chunk of 0. The bytes are stored as received, without character conversion.
int tds9_get_varmax(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	TDS_INT8 total = tds_get_int8(tds);
	if (is_dead(tds))
		return TDS_FAIL;
	// A total of -1 is NULL, and no chunks follow. Any other total is not used, since the chunks
	// show where the value ends.
	if (total == -1) {
		curcol->column_cur_size = -1;
		return TDS_SUCCEED;
	}
	// A column of this kind holds a TDSBLOB in its slot, and the bytes live in a separate block
	// that is reused from row to row.
	auto *blob = reinterpret_cast<TDSBLOB *>(curcol->column_data);
	curcol->column_cur_size = 0;
	size_t sofar = 0;
	for (;;) {
		TDS_INT chunk = tds_get_int(tds);
		if (is_dead(tds))
			return TDS_FAIL;
		if (chunk <= 0)
			break;
		// the value is held behind a 32-bit size: a total past it cannot be stored
		if (static_cast<size_t>(chunk) > static_cast<size_t>(INT32_MAX) - sofar) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "error: PLP value longer than %d bytes\n", INT32_MAX);
			return TDS_FAIL;
		}
		// An old buffer is handed on to be resized, so a value starts by overwriting the one
		// before it.
		if (!append_in_steps(tds, &blob->textvalue, sofar, static_cast<size_t>(chunk)))
			return TDS_FAIL;
		sofar += static_cast<size_t>(chunk);
		// Updated after each complete chunk, so a value cut short claims only the bytes that
		// really came.
		curcol->column_cur_size = static_cast<TDS_INT>(sofar);
	}
	return TDS_SUCCEED;
}

namespace {

// These are the base types whose property bytes begin with a 5-byte collation.
bool is_char_variant_type(int type)
{
	switch (type) {
	case XSYBVARCHAR: case XSYBCHAR: case SYBTEXT: case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT:
		return true;
	default:
		return false;
	}
}

} // namespace

// The longest variant: type, property bytes and 8000 bytes of value, with room to spare.
constexpr TDS_INT kVariantMax = 8192;

// Reads a value that carries its own type: a 4-byte length, the base type, the number of property
// bytes, the properties and the data. For an nvarchar 'ab' the length is 13: 2 for type and count,
// 7 of properties (5 of collation, 2 of maximum size) and 4 of data. L and P count down as the
// parts are read.
int tds7_get_variant(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	auto *v = reinterpret_cast<TDSVARIANT *>(curcol->column_data);
	// The value starts out as NULL, so a failure before the data leaves nothing that looks
	// readable.
	curcol->column_cur_size = -1;

	TDS_INT L = tds_get_int(tds);
	if (is_dead(tds) || L < 0)
		return TDS_FAIL;
	if (L > kVariantMax)
		return refuse_value(tds, curcol, L); // no base type has a value this long
	// Too short to hold a type and a property count, so the value is NULL; a stray single byte is
	// still consumed.
	if (L < 2) {
		skip_bytes(tds, L);
		return is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
	}
	int type = tds_get_byte(tds);
	int P = tds_get_byte(tds);
	L -= 2;
	v->type = static_cast<TDS_UCHAR>(type);

	// L is captured by reference and always holds the bytes not yet read, so the skip lands at the
	// end of the value wherever the failure happened. The column is left as NULL.
	auto error = [&]() {
		skip_bytes(tds, L);
		curcol->column_cur_size = -1;
		return TDS_FAIL;
	};
	if (P > L || !is_known_type(type))
		return error();

	// each value names its own base type: a converter chosen for an earlier value never carries over
	curcol->char_conv = nullptr;
	if (is_char_variant_type(type)) {
		if (P < 5)
			return error();
		tds_get_n(tds, v->collation, 5);
		L -= 5;
		P -= 5;
		// National types always travel as UCS-2; for the others the value's collation picks the
		// converter.
		if (type == XSYBNVARCHAR || type == XSYBNCHAR || type == SYBNTEXT)
			curcol->char_conv = conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2);
		else
			curcol->char_conv = tds_iconv_from_collate(tds, v->collation);
	}

	if (is_numeric_type(type)) {
		if (P != 2)
			return error();
		int prec = tds_get_byte(tds);
		int scale = tds_get_byte(tds);
		L -= 2;
		// One sign byte and up to 32 bytes of magnitude make 33, the most that the number's array
		// takes.
		if (L > 33 || prec > MAXPRECISION)
			return error();
		free(v->data);
		v->data = static_cast<TDS_CHAR *>(tds_calloc(1, sizeof(TDS_NUMERIC)));
		if (!v->data) {
			// The old data has just been freed, so the length must go to 0 together with the null
			// pointer.
			v->data_len = 0;
			return error();
		}
		v->data_len = sizeof(TDS_NUMERIC);
		auto *num = reinterpret_cast<TDS_NUMERIC *>(v->data);
		num->precision = static_cast<unsigned char>(prec);
		num->scale = static_cast<unsigned char>(scale);
		// The current size records the bytes from the wire, while data_len describes the whole
		// TDS_NUMERIC.
		curcol->column_cur_size = L;
		if (L > 0 && !tds_get_n(tds, num->array, L))
			return TDS_FAIL;
		if (is_tds7_plus(tds))
			tds_swap_numeric(num);
		return TDS_SUCCEED;
	}

	// What is left of the properties must be exactly as wide as the type's length field. The
	// unique identifier has no property bytes, so its width is set to 0 without asking the table.
	int width = type == SYBUNIQUE ? 0 : tds_get_varint_size(tds, type);
	if (P != width)
		return error();
	switch (width) {
	case 0:
		v->size = tds_get_size_by_type(type);
		break;
	case 1:
		v->size = tds_get_byte(tds);
		break;
	case 2:
		v->size = tds_get_smallint(tds);
		break;
	default:
		return error();
	}
	L -= P;
	curcol->column_cur_size = L;
	// Cleared before the new block is allocated, so a failure cannot leave a pointer to freed
	// memory. An empty value also ends like this, with no data and size 0, which differs from the
	// -1 of NULL.
	free(v->data);
	v->data = nullptr;
	v->data_len = 0;
	if (L > 0) {
		if (tds->use_iconv && curcol->char_conv) {
			// Sized for the largest possible result of the conversion, with column_cur_size set to
			// that room before tds_get_char_data is called and to the real length once it returns.
			int room = determine_adjusted_size(curcol->char_conv, L);
			v->data = static_cast<TDS_CHAR *>(tds_malloc(static_cast<size_t>(room)));
			if (!v->data)
				return error();
			curcol->column_cur_size = room;
			if (tds_get_char_data(tds, reinterpret_cast<char *>(v), static_cast<size_t>(L), curcol) != TDS_SUCCEED)
				return TDS_FAIL;
			// From here on the length and the type describe the converted text, no longer what was
			// on the wire.
			L = curcol->column_cur_size;
			v->type = static_cast<TDS_UCHAR>(tds_get_cardinal_type(type, 0));
		} else {
			v->data = static_cast<TDS_CHAR *>(tds_malloc(static_cast<size_t>(L)));
			if (!v->data)
				return error();
			if (!tds_get_n(tds, v->data, L))
				return TDS_FAIL;
		}
	}
	v->data_len = L;
	return TDS_SUCCEED;
}

namespace {

// Room for a converted value, added as the output fills: doubled each time, never past the
// most the whole value can take.
struct GrowingText {
	TDSBLOB *blob;
	// Bytes allocated for the text at the moment.
	size_t room;
	// The most the finished value can need; growth ends here.
	size_t cap;
};

bool grow_text(void *arg, char **outbuf, size_t *outbytesleft)
{
	auto *g = static_cast<GrowingText *>(arg);
	// The position is turned into an offset before the block is resized, because resizing may move
	// it and leave *outbuf pointing into freed memory.
	const size_t used = static_cast<size_t>(*outbuf - g->blob->textvalue);
	// Doubles the room but adds at least 64 KiB beyond what is used, up to the cap. From 65536
	// with a cap of 300000 the sizes run 131072, 262144, 300000, and the next call gives false.
	const size_t room = std::min(g->cap, std::max(g->room * 2, used + static_cast<size_t>(kStepBytes)));
	if (room <= g->room)
		return false;
	char *p = static_cast<char *>(tds_realloc(g->blob->textvalue, room));
	if (!p)
		return false;
	g->blob->textvalue = p;
	g->room = room;
	*outbuf = p + used;
	*outbytesleft = room - used;
	return true;
}

int get_blob_in_steps(TDSSOCKET *tds, TDSCOLUMN *curcol, TDSBLOB *blob, TDS_INT len, TDS_INT needed)
{
	// Set to 0 first, so that a failure leaves an empty value instead of the length of the
	// previous one.
	curcol->column_cur_size = 0;
	if (tds->use_iconv && curcol->char_conv) {
		// Begins with at most 64 KiB, or with the whole need when that is less, and lets grow_text
		// add more as text is produced.
		GrowingText g{blob, std::min<size_t>(static_cast<size_t>(needed), kStepBytes), static_cast<size_t>(needed)};
		char *p = static_cast<char *>(tds_realloc(blob->textvalue, g.room));
		if (!p)
			return TDS_FAIL;
		blob->textvalue = p;
		char *out = p;
		size_t out_room = g.room, wire = static_cast<size_t>(len);
		int got = read_and_convert_growing(tds, curcol->char_conv, &wire, &out, &out_room, grow_text, &g);
		curcol->column_cur_size = got;
		// wire counts down as bytes are consumed. Anything left over means that the value was not
		// read to its end, and the stream is no longer in step.
		return wire > 0 || is_dead(tds) ? TDS_FAIL : TDS_SUCCEED;
	}
	if (!append_in_steps(tds, &blob->textvalue, 0, static_cast<size_t>(len)))
		return TDS_FAIL;
	curcol->column_cur_size = len;
	return TDS_SUCCEED;
}

} // namespace

namespace {


// A value of a nullable fixed type that arrived shorter than its column (a 4-byte int in a
// bigint column) is held at the column's size, so that whoever reads the column by its
// description reads this value and not the bytes a longer one left behind.
void widen_short_value(TDSCOLUMN *curcol, unsigned char *dest)
{
	// A 4-byte value in a nullable integer column of size 8 resolves to the 4-byte and the 8-byte
	// integer types, gets converted, and then reports 8 as its size. The value must already be in
	// host byte order.
	const TDS_INT have = curcol->column_cur_size, want = curcol->column_size;
	const int from = tds_get_conversion_type(curcol->column_type, have);
	const int to = tds_get_conversion_type(curcol->column_type, want);
	// Leaves NULL, full-length values and types whose length does not select a fixed type as they
	// are. Both sizes are checked against the type table so that the copies below stay within the
	// column.
	if (have <= 0 || have >= want || from == to || tds_get_size_by_type(from) != have
	    || tds_get_size_by_type(to) != want)
		return;
	// Unsigned values are extended with zeros: one byte of 200 stays 200, and a 4-byte 4000000000
	// does not turn negative at 8 bytes.
	if (curcol->column_type == SYBUINTN) {
		TDS_UINT8 v = 0;
		switch (have) {
		case 1: v = dest[0]; break;
		case 2: { TDS_USMALLINT u; memcpy(&u, dest, 2); v = u; break; }
		case 4: { TDS_UINT u; memcpy(&u, dest, 4); v = u; break; }
		}
		switch (want) {
		case 2: { auto u = static_cast<TDS_USMALLINT>(v); memcpy(dest, &u, 2); break; }
		case 4: { auto u = static_cast<TDS_UINT>(v); memcpy(dest, &u, 4); break; }
		case 8: memcpy(dest, &v, 8); break;
		}
		curcol->column_cur_size = want;
		return;
	}
	CONV_RESULT cr;
	// The result goes through a separate variable because the source and the target are the same
	// memory. If the conversion gives any other size, the short value stays untouched.
	if (tds_convert(nullptr, from, reinterpret_cast<const TDS_CHAR *>(dest), static_cast<TDS_UINT>(have), to, &cr) != want)
		return;
	memcpy(dest, &cr, static_cast<size_t>(want));
	curcol->column_cur_size = want;
}

} // namespace

// Reads one value into the column's storage. The length field is chosen by column_varint_size,
// then NULL, decimal, separately stored and in-row values each take their own path, and the in-row
// ones are finally put into host form. A NULL has size -1, an empty value 0. column_cur_size still
// holds the previous value's size on entry, which the buffer reuse relies on.
int tds_get_data(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_get_data: type %d, varint size %d\n", curcol->column_type,
		    curcol->column_varint_size);
	// drop_row leaves the pointers null while a format is being replaced, so a row that arrives
	// before the new layout fails here.
	if (!curcol->column_data)
		return TDS_FAIL;

	const int cardinal = curcol->column_type;
	TDS_INT len = 0;
	bool is_null = false;

	switch (curcol->column_varint_size) {
	case 4:
		if (cardinal == SYBVARIANT)
			return tds7_get_variant(tds, curcol);
		if (curcol->on_server.column_type == SYBLONGBINARY) {
			len = tds_get_int(tds);
		} else {
			auto *blob = reinterpret_cast<TDSBLOB *>(curcol->column_data);
			int ptrlen = tds_get_byte(tds);
			// A text pointer of 16 bytes announces a value: the pointer, an 8-byte timestamp and
			// the length follow. Any other pointer length is taken as NULL.
			if (ptrlen == 16) {
				tds_get_n(tds, blob->textptr, 16);
				tds_get_n(tds, blob->timestamp, 8);
				len = tds_get_int(tds);
			} else {
				is_null = true;
			}
		}
		break;
	// In this form a length of 0 means NULL, so it cannot express an empty value.
	case 5:
		len = tds_get_int(tds);
		is_null = len == 0;
		break;
	case 8:
		return tds9_get_varmax(tds, curcol);
	// The length is signed: 0xFFFF reads as -1 and means NULL, while 0 is an empty value. With the
	// 1-byte length below, 0 is NULL instead.
	case 2:
		len = tds_get_smallint(tds);
		is_null = len < 0;
		break;
	case 1:
		len = tds_get_byte(tds);
		is_null = len == 0;
		break;
	// Fixed types send no length at all and cannot be NULL; the size comes from the type table.
	case 0:
		len = tds_get_size_by_type(cardinal);
		break;
	default:
		is_null = true;
		break;
	}
	if (is_dead(tds))
		return TDS_FAIL;
	if (!is_null && len < 0) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: negative value length %d\n", len);
		return refuse_value(tds, curcol, len);
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_get_data(): wire column size is %d \n", len);
	if (is_null) {
		curcol->column_cur_size = -1;
		return TDS_SUCCEED;
	}
	if (!fits_nullable_type(cardinal, len)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: value of %d bytes for type %d\n", len, cardinal);
		return refuse_value(tds, curcol, len);
	}

	if (is_numeric_type(cardinal)) {
		auto *num = reinterpret_cast<TDS_NUMERIC *>(curcol->column_data);
		// Cleared in full, because a value may bring fewer bytes than the array holds and old
		// digits must not remain behind it.
		memset(num, 0, sizeof(*num));
		if (curcol->column_prec > MAXPRECISION || len > 33)
			return refuse_value(tds, curcol, len);
		// The wire sends only sign and magnitude, so precision and scale come from the column.
		// They must be set before the swap, which finds the number of bytes to reverse from the
		// precision.
		num->precision = curcol->column_prec;
		num->scale = curcol->column_scale;
		if (len > 0 && !tds_get_n(tds, num->array, len))
			return TDS_FAIL;
		// The stored form has one size whatever arrived, so the current size is that of the
		// structure and not the wire length.
		curcol->column_cur_size = sizeof(TDS_NUMERIC);
		if (is_tds7_plus(tds)) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "swapping numeric data...\n");
			tds_swap_numeric(num);
		}
		return TDS_SUCCEED;
	}

	const bool convert = tds->use_iconv && curcol->char_conv;
	// Length fields wider than 2 bytes belong to values kept in a block of their own, with only a
	// TDSBLOB in the row.
	if (curcol->column_varint_size > 2) {
		auto *blob = reinterpret_cast<TDSBLOB *>(curcol->column_data);
		int needed = convert ? determine_adjusted_size(curcol->char_conv, len) : len;
		// An empty value gives up its block, but its size of 0 keeps it distinct from NULL.
		if (needed == 0) {
			curcol->column_cur_size = 0;
			free(blob->textvalue);
			blob->textvalue = nullptr;
			return TDS_SUCCEED;
		}
		TDS_INT previous = curcol->column_cur_size;
		// A block is reused if the new value fits and wastes at most 10240 bytes. After 20000
		// bytes a value of 12000 reuses it, while one of 5000 gets a resized block. After a NULL
		// the previous size is -1, so nothing counts as reusable.
		const bool reuse = blob->textvalue && needed <= previous && previous - needed <= 10240;
		// A large value that needs a new block is read step by step, so that its declared length
		// alone cannot make the library set aside that much memory.
		if (!reuse && needed > kStepBytes)
			return get_blob_in_steps(tds, curcol, blob, len, needed);
		if (!reuse) {
			char *p = static_cast<char *>(tds_realloc(blob->textvalue, static_cast<size_t>(needed)));
			if (!p)
				return TDS_FAIL;
			blob->textvalue = p;
		}
		// Set before the conversion, as the size of the block that the converted text may fill.
		curcol->column_cur_size = needed;
		if (convert)
			return tds_get_char_data(tds, reinterpret_cast<char *>(blob), static_cast<size_t>(len), curcol);
		return tds_get_n(tds, blob->textvalue, len) ? TDS_SUCCEED : TDS_FAIL;
	}

	unsigned char *dest = curcol->column_data;
	curcol->column_cur_size = len;
	if (convert) {
		if (tds_get_char_data(tds, reinterpret_cast<char *>(dest), static_cast<size_t>(len), curcol) != TDS_SUCCEED)
			return TDS_FAIL;
	} else {
		// The slot in the row has room for column_size bytes and no more: a 12-byte value in a
		// column of 8 stores 8, and the other 4 are skipped below.
		int stored = std::min<TDS_INT>(len, std::max<TDS_INT>(curcol->column_size, 0));
		// should the bytes stop coming, the value must not claim more than its slot holds
		curcol->column_cur_size = stored;
		if (stored > 0 && !tds_get_n(tds, dest, stored))
			return TDS_FAIL;
		// a value longer than its column: the rest is read off so the next token starts in step
		skip_bytes(tds, len - stored);
		if (is_dead(tds))
			return TDS_FAIL;
		curcol->column_cur_size = stored;
	}

	const TDS_INT cur = curcol->column_cur_size;
	// Values of fixed-width types that arrive short are filled up to the column's size, characters
	// with spaces and binaries with zeros. column_cur_size keeps the length that was received.
	if (cur >= 0 && curcol->column_size > cur) {
		switch (cardinal) {
		case SYBCHAR:
		case XSYBCHAR:
			// Spaces are added only where the client size equals the server size; after a size
			// adjustment column_size is an upper limit and not the declared width.
			if (curcol->column_size == curcol->on_server.column_size)
				memset(dest + cur, ' ', static_cast<size_t>(curcol->column_size - cur));
			break;
		case SYBLONGBINARY:
			if (curcol->column_usertype == 34 && curcol->column_size == curcol->on_server.column_size)
				memset(dest + cur, ' ', static_cast<size_t>(curcol->column_size - cur));
			break;
		case SYBBINARY:
		case XSYBBINARY:
			memset(dest + cur, 0, static_cast<size_t>(curcol->column_size - cur));
			break;
		default:
			break;
		}
	}
	if (cardinal == SYBDATETIME4 && cur >= 4)
		TDSDUMP_LOG(TDS_DBG_INFO1, "datetime4 %d %d %d %d\n", dest[0], dest[1], dest[2], dest[3]);

	// For servers that send the halves of dates and amounts in the opposite order. The halves
	// change places and the bytes within each keep theirs: 1 2 3 4 becomes 3 4 1 2.
	if (tds->broken_dates && cur >= 2) {
		bool swap_halves = cardinal == SYBDATETIME || cardinal == SYBDATETIME4 || cardinal == SYBDATETIMN
				   || cardinal == SYBMONEY || cardinal == SYBMONEY4
				   || (cardinal == SYBMONEYN && curcol->column_size > 4);
		if (swap_halves) {
			int half = cur / 2;
			std::rotate(dest, dest + half, dest + 2 * half);
		}
	}

	constexpr bool host_little = std::endian::native == std::endian::little;
	// Swapping is needed only when the connection's byte order differs from the host's.
	if (static_cast<bool>(tds->emul_little_endian) != host_little && cur > 0) {
		// A nullable type is first narrowed to the fixed type of this length, as a 4-byte nullable
		// integer is to SYBINT4. Comparing the sizes keeps text and binary data, which have no
		// such type, from being swapped.
		int fixed_type = tds_get_conversion_type(cardinal, cur);
		if (tds_get_size_by_type(fixed_type) == cur) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "swapping coltype %d\n", fixed_type);
			tds_swap_datatype(fixed_type, dest);
		}
	}

	// MONEY travels as its high half, then its low half; the rest of the library reads the
	// amount as one host-order 64-bit count, so the halves are joined here.
	if (cur == 8 && tds_get_conversion_type(cardinal, cur) == SYBMONEY) {
		TDS_INT high;
		TDS_UINT low;
		memcpy(&high, dest, 4);
		memcpy(&low, dest + 4, 4);
		TDS_INT8 amount = static_cast<TDS_INT8>((static_cast<TDS_UINT8>(static_cast<TDS_UINT>(high)) << 32) | low);
		memcpy(dest, &amount, 8);
	}
	// Comes last, since the conversion expects a value in host order. An amount that is widened
	// here is already a single 64-bit count, and the join above, which tests the received length,
	// has not touched it.
	widen_short_value(curcol, dest);
	return TDS_SUCCEED;
}

/* ---------------------------------------------------------------- dynamic, param formats, cursors, options */

TDSDYNAMIC *tds_lookup_dynamic(TDSSOCKET *tds, const char *id)
{
	// Compares ids exactly, case included, and gives null when none matches.
	for (TDSDYNAMIC *dyn = tds->dyns; dyn; dyn = dyn->next)
		if (strcmp(dyn->id, id) == 0)
			return dyn;
	return nullptr;
}

// Finds the prepared statement that an acknowledgement refers to. Null covers an unknown id, a
// token of another kind and a failed read alike, so the caller has to test the connection to tell
// them apart.
TDSDYNAMIC *tds_process_dynamic(TDSSOCKET *tds)
{
	int token_sz = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS5_DYNAMIC_TOKEN, token_sz);
	int type = tds_get_byte(tds);
	tds_get_byte(tds); // status
	// Only type 0x20 carries an id to look up. The two bytes already read are taken off the
	// length, and the rest is dropped.
	if (type != 0x20) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "Unrecognized TDS5_DYN type %x\n", type);
		skip_bytes(tds, token_sz - 2);
		return nullptr;
	}
	int id_len = tds_get_byte(tds);
	char id[31];
	// The local array holds 30 characters and a terminator. The characters of a longer id are read
	// and discarded below, and the lookup uses the shortened id.
	int take = std::min(id_len, 30);
	int n = tds_get_string(tds, take, id, 30);
	id[n > 0 ? n : 0] = 0;
	if (id_len > take)
		tds_get_string(tds, id_len - take, nullptr, 0);
	// whatever the token holds beyond the id is not ours to read as the next token
	skip_bytes(tds, token_sz - 3 - id_len);
	// The id is used only once the token has proved consistent with its length.
	if (bounds.finish(TDS_SUCCEED) != TDS_SUCCEED)
		return nullptr;
	return tds_lookup_dynamic(tds, id);
}

namespace {

// The parameter-format target: the current statement's description, else param_info.
TDSPARAMINFO *new_param_format(TDSSOCKET *tds, int num_cols)
{
	TDSPARAMINFO **pinfo = tds->cur_dyn ? &tds->cur_dyn->res_info : &tds->param_info;
	// current_results may point at the description that is about to be freed. Clearing it keeps a
	// later token from writing through the stale pointer.
	if (tds->current_results == *pinfo)
		tds->current_results = nullptr;
	// The owner's pointer is set to null right after the release, so a refused count or a failed
	// allocation leaves no description at all.
	tds_free_param_results(*pinfo);
	*pinfo = nullptr;
	if (num_cols < 0 || num_cols > max_columns)
		return nullptr;
	*pinfo = tds_alloc_results(num_cols);
	if (*pinfo)
		tds->current_results = *pinfo;
	return *pinfo;
}

} // namespace

int tds_process_dyn_result(TDSSOCKET *tds)
{
	TokenBounds bounds(tds, TDS5_PARAMFMT_TOKEN, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	TDSPARAMINFO *info = new_param_format(tds, num_cols);
	if (!info)
		return bounds.finish(TDS_FAIL);
	// The last argument marks these as parameters, which changes how the status byte is read and
	// how an error is worded.
	return bounds.finish(read_narrow_columns(tds, info, 1));
}

int tds5_process_dyn_result2(TDSSOCKET *tds)
{
	TokenBounds bounds(tds, TDS5_PARAMFMT2_TOKEN, static_cast<TDS_UINT>(tds_get_int(tds)));
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	TDSPARAMINFO *info = new_param_format(tds, num_cols);
	if (!info)
		return bounds.finish(TDS_FAIL);
	// Each entry is a name, 4 bytes of flags and then the part shared with wide result columns.
	// Only the nullable bit is taken from the flags.
	for (int col = 0; col < num_cols; ++col) {
		TDSCOLUMN *curcol = info->columns[col];
		curcol->column_namelen = static_cast<TDS_SMALLINT>(read_name(tds, tds_get_byte(tds), curcol->column_name));
		curcol->column_flags = tds_get_int(tds);
		curcol->column_nullable = (curcol->column_flags & 0x20) > 0;
		if (!read_wide_column(tds, curcol, "elem", col))
			return bounds.finish(refuse_column(tds, "parameter", col, curcol));
	}
	return bounds.finish(tds_alloc_row(info));
}

int tds_process_cursor_tokens(TDSSOCKET *tds)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TokenBounds bounds(tds, TDS_CURINFO_TOKEN, hdrsize);
	TDS_INT cursor_id = tds_get_int(tds);
	// hdrsize counts down to what is still unread. A token of 11 bytes with a non-zero id spends 4
	// on the id and 3 on command and status, and the 4 that remain are the row count.
	hdrsize -= 4;
	// An id of 0 means that the cursor is identified by name, and the name follows here.
	if (cursor_id == 0) {
		int len = tds_get_byte(tds);
		skip_bytes(tds, len);
		hdrsize -= 1 + len;
	}
	tds_get_byte(tds); // command
	int status = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	hdrsize -= 3;
	if (hdrsize == 4)
		tds_get_int(tds); // row count
	else
		skip_bytes(tds, hdrsize); // keeps the stream in step with a longer token
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);

	// The token is applied to the current cursor without comparing ids; with no current cursor it
	// is only read past.
	if (TDSCURSOR *cursor = tds->cur_cursor) {
		cursor->cursor_id = cursor_id;
		cursor->srv_status = static_cast<TDS_SMALLINT>(status);
		// This must be the last use of the cursor, as the call may release it.
		if (status & 0x40)
			tds_cursor_deallocated(tds, cursor);
	}
	return bounds.finish(TDS_SUCCEED);
}

int tds5_process_optioncmd(TDSSOCKET *tds)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds5_process_optioncmd()\n");
	TokenBounds bounds(tds, TDS_OPTIONCMD_TOKEN, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	int command = tds_get_byte(tds);
	int option = tds_get_byte(tds);
	int argsize = tds_get_byte(tds);
	int value;
	// The argument's size decides how it is read; sizes other than 0, 1 and 4 have no reader, so
	// the argument is skipped and the call fails.
	switch (argsize) {
	case 0:
		value = 0;
		break;
	case 1:
		value = tds_get_byte(tds);
		break;
	case 4:
		value = tds_get_int(tds);
		break;
	default:
		TDSDUMP_LOG(TDS_DBG_ERROR, "oops: cannot process option %d of size %d\n", option, argsize);
		skip_bytes(tds, argsize);
		return bounds.finish(TDS_FAIL);
	}
	if (is_dead(tds))
		return bounds.finish(TDS_FAIL);
	TDSDUMP_LOG(TDS_DBG_INFO1, "received option %d value %d\n", option, value);
	// Only a reply that reports an option's value is accepted, and the value is kept in the socket
	// for whoever asked for it.
	if (command != TDS_OPT_INFO)
		return bounds.finish(TDS_FAIL);
	tds->option_value = value;
	return bounds.finish(TDS_SUCCEED);
}

/* ---------------------------------------------------------------- output parameters, compute rows */

int tds_process_param_result(TDSSOCKET *tds, TDSPARAMINFO **pinfo)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_process_param_result(%p, %p)\n", (void *) tds, (void *) pinfo);
	// before TDS 7 the token's length; from TDS 7 on the parameter's ordinal
	const int field = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	// Only the older form gives a length, so only there is a bound set. From TDS 7 on, finish
	// below just passes the result through.
	std::optional<TokenBounds> bounds;
	if (!is_tds7_plus(tds))
		bounds.emplace(tds, TDS_PARAM_TOKEN, field);
	auto finish = [&bounds](int rc) { return bounds ? bounds->finish(rc) : rc; };

	// The list grows by one entry. *pinfo is updated at once, since the list may have been created
	// or moved by the call and the caller would otherwise hold an old pointer.
	TDSPARAMINFO *info = tds_alloc_param_result(*pinfo);
	if (!info)
		return finish(TDS_FAIL);
	*pinfo = info;
	TDSCOLUMN *curparam = info->columns[info->num_cols - 1];
	if (tds_get_data_info(tds, curparam, 1) != TDS_SUCCEED) {
		// The report needs the column's name and type, so it comes before the entry is removed.
		refuse_column(tds, "parameter", info->num_cols - 1, curparam);
		tds_free_param_result(info);
		return finish(TDS_FAIL);
	}
	curparam->column_cur_size = curparam->column_size;
	if (!tds_alloc_param_data(curparam)) {
		// A parameter without storage is taken off the list again, so the list never ends in an
		// entry that cannot be read.
		tds_free_param_result(info);
		return finish(TDS_FAIL);
	}
	int rc = tds_get_data(tds, curparam);
	if (tds_write_dump && rc == TDS_SUCCEED)
		tdsdump_col(curparam);
	// values whose name does not start with "@" come from text-writing statements, not outputs
	if (curparam->column_namelen > 0 && curparam->column_name[0] != '@')
		tds_free_param_result(info);
	return finish(rc);
}

int tds_process_param_result_tokens(TDSSOCKET *tds)
{
	// Collects a whole run of output parameters for the current prepared statement, or for the
	// connection when there is none. The first marker must still be on the stream.
	TDSPARAMINFO **pinfo = tds->cur_dyn ? &tds->cur_dyn->res_info : &tds->param_info;
	int marker;
	while ((marker = tds_get_byte(tds)) == TDS_PARAM_TOKEN) {
		// a parameter that fails part-way leaves the stream out of step: the run stops here
		if (tds_process_param_result(tds, pinfo) != TDS_SUCCEED) {
			// Even on failure the parameters collected so far become current.
			tds->current_results = *pinfo;
			return TDS_FAIL;
		}
	}
	// A marker of 0 counts as a failed read and not as the start of another token.
	if (!marker || is_dead(tds)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: tds_process_param_result() returned TDS_FAIL\n");
		return TDS_FAIL;
	}
	tds->current_results = *pinfo;
	// The marker that ended the run belongs to the next token and goes back for the main loop.
	tds_unget_byte(tds);
	return TDS_SUCCEED;
}

int tds_process_params_result_token(TDSSOCKET *tds)
{
	// The values have no description of their own: a parameter format must have come before and
	// left its columns in current_results.
	TDSPARAMINFO *info = tds->current_results;
	if (!info)
		return TDS_FAIL;
	for (int col = 0; col < info->num_cols; ++col)
		if (tds_get_data(tds, info->columns[col]) != TDS_SUCCEED)
			return TDS_FAIL;
	return TDS_SUCCEED;
}

namespace {

// The client hands a compute row's id out as that row's status, beside the statuses of a
// regular row (-1), the end of the rows (-2), a full buffer (-3) and a failure (0): only an
// id above all of them can be told apart. Any other makes the format unusable.
bool compute_id_usable(TDSSOCKET *tds, TDS_SMALLINT compute_id)
{
	if (compute_id > 0)
		return true;
	char text[160];
	// The id is printed as unsigned, the way it stands on the wire, so -1 appears as 65535.
	snprintf(text, sizeof(text),
		 "Cannot read compute format: compute id %u is not between 1 and 32767; closing the connection",
		 static_cast<unsigned>(static_cast<TDS_USMALLINT>(compute_id)));
	tdserror_text(tds->tds_ctx, tds, TDSEBTOK, 0, text);
	tds_close_socket(tds);
	return false;
}

} // namespace

// The older compute format comes in two tokens: this one gives the id and the column names, and
// COMPUTE_RESULT later finds the entry by that id and adds the types.
int tds_process_compute_names(TDSSOCKET *tds)
{
	int hdrsize = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds5 compute names. hdrsize = %d\n", hdrsize);
	TokenBounds bounds(tds, TDS_COMPUTE_NAMES_TOKEN, hdrsize);
	TDS_SMALLINT compute_id = tds_get_smallint(tds);
	struct namelist *head = nullptr;
	// The 2 bytes of the id are part of the token's length and must not be counted as names.
	int num_names = tds_read_namelist(tds, hdrsize - 2, &head, 0);
	if (num_names < 0)
		return bounds.finish(TDS_FAIL);
	std::unique_ptr<struct namelist, void (*)(struct namelist *)> guard(head, tds_free_namelist);
	if (bounds.finish(TDS_SUCCEED) != TDS_SUCCEED || !compute_id_usable(tds, compute_id))
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds5 compute names. num_cols = %d\n", num_names);
	// The number of grouping columns is not known yet, so it is given as 0; read_compute_result
	// sets it later.
	if (num_names > max_columns || !tds_alloc_compute_results(tds, num_names, 0))
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds5 compute names. num_comp_info = %d\n", tds->num_comp_info);

	// A newly added entry is the last in the list.
	TDSCOMPUTEINFO *info = tds->comp_info[tds->num_comp_info - 1];
	tds->current_results = info;
	info->computeid = compute_id;
	int col = 0;
	for (struct namelist *n = head; n && col < info->num_cols; n = n->next, ++col)
		copy_name(info->columns[col]->column_name, &info->columns[col]->column_namelen, n->name);
	return TDS_SUCCEED;
}

namespace {

TDSCOMPUTEINFO *find_compute_info(TDSSOCKET *tds, int compute_id, bool trace_each)
{
	// Returns the first entry with this id, or null if no format announced it.
	for (int i = 0; i < tds->num_comp_info; ++i) {
		TDSCOMPUTEINFO *info = tds->comp_info[i];
		if (trace_each)
			TDSDUMP_LOG(TDS_DBG_INFO1, "in dbaltcolid() found computeid = %d\n", info->computeid);
		if (info->computeid == compute_id)
			return info;
	}
	return nullptr;
}

void name_after_operator(TDSCOLUMN *curcol)
{
	// Runs only for a column that the server left unnamed, so a name already given is kept.
	if (curcol->column_namelen == 0)
		copy_name(curcol->column_name, &curcol->column_namelen, tds_pr_op(curcol->column_operator));
}

// A compute format's body, after its length.
int read_compute_result(TDSSOCKET *tds)
{
	TDS_SMALLINT compute_id = tds_get_smallint(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. compute_id = %d\n", compute_id);
	int num_cols = tds_get_byte(tds);
	if (is_dead(tds))
		return TDS_FAIL;
	// The names token must have created the entry; without it there are no columns to describe.
	TDSCOMPUTEINFO *info = find_compute_info(tds, compute_id, true);
	if (!info)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. num_cols = %d\n", num_cols);
	// the compute info has one column per name its COMPUTE_NAMES gave: no more can be described
	if (num_cols > info->num_cols) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: compute result of %d columns for %d\n", num_cols, info->num_cols);
		return TDS_FAIL;
	}
	// The old row goes before sizes and types change, as its layout depends on them.
	drop_row(info);

	for (int col = 0; col < num_cols; ++col) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. point 2\n");
		TDSCOLUMN *curcol = info->columns[col];
		curcol->column_operator = tds_get_byte(tds);
		curcol->column_operand = tds_get_byte(tds);
		name_after_operator(curcol);
		curcol->column_usertype = tds_get_int(tds);
		if (!read_column_type(tds, curcol) || !read_type_info(tds, curcol, true))
			return refuse_column(tds, "compute", col, curcol);
		// TDS 4.2 sends no locale bytes, and skipping them there would eat into the next column.
		if (tds->tds_version != 0x402)
			skip_byte_prefixed(tds); // locale information
		if (is_dead(tds))
			return TDS_FAIL;
	}

	int by_cols = tds_get_byte(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds compute result. by_cols = %d\n", by_cols);
	if (by_cols > 0) {
		auto *cols = static_cast<TDS_SMALLINT *>(tds_calloc(static_cast<size_t>(by_cols), sizeof(TDS_SMALLINT)));
		if (!cols)
			return TDS_FAIL;
		// The old list is released only after its replacement was allocated, so a shortage of
		// memory leaves the entry as it was.
		free(info->bycolumns);
		info->bycolumns = cols;
		for (int i = 0; i < by_cols; ++i)
			cols[i] = tds_get_byte(tds);
	}
	info->by_cols = static_cast<TDS_SMALLINT>(by_cols);
	if (is_dead(tds))
		return TDS_FAIL;
	// The storage for a compute row is laid out at the end, when all its columns are described.
	return tds_alloc_compute_row(info);
}

} // namespace

int tds_process_compute_result(TDSSOCKET *tds)
{
	TokenBounds bounds(tds, TDS_COMPUTE_RESULT_TOKEN, static_cast<TDS_USMALLINT>(tds_get_smallint(tds)));
	return bounds.finish(read_compute_result(tds));
}

// TDS 7 sends the whole compute format in one token: counts, id, grouping columns and column
// descriptions. It has no length field, so every failure after this point leaves the stream at an
// unknown place.
int tds7_process_compute_result(TDSSOCKET *tds)
{
	int num_cols = static_cast<TDS_USMALLINT>(tds_get_smallint(tds));
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. num_cols = %d\n", num_cols);
	TDS_SMALLINT compute_id = tds_get_smallint(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. compute_id = %d\n", compute_id);
	int by_cols = tds_get_byte(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. by_cols = %d\n", by_cols);
	// Everything is checked before the entry is added, so a refused id or count leaves the list of
	// compute results unchanged.
	if (is_dead(tds) || num_cols > max_columns || !compute_id_usable(tds, compute_id))
		return TDS_FAIL;

	if (!tds_alloc_compute_results(tds, num_cols, by_cols))
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. num_comp_info = %d\n", tds->num_comp_info);
	TDSCOMPUTEINFO *info = tds->comp_info[tds->num_comp_info - 1];
	tds->current_results = info;
	info->computeid = compute_id;
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. point 0\n");
	// Grouping columns are 2 bytes each here, against 1 in the older format; the same holds for
	// the operand below.
	for (int i = 0; i < by_cols; ++i)
		info->bycolumns[i] = tds_get_smallint(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. point 1\n");

	for (int col = 0; col < num_cols; ++col) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. point 2\n");
		TDSCOLUMN *curcol = info->columns[col];
		curcol->column_operator = tds_get_byte(tds);
		curcol->column_operand = tds_get_smallint(tds);
		if (tds7_get_data_info(tds, curcol) != TDS_SUCCEED)
			return refuse_column(tds, "compute", col, curcol);
		// Must follow the description, which is what reads the name and sets its length. Only then
		// is it known whether the column needs the operator's name.
		name_after_operator(curcol);
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "processing tds7 compute result. point 5 \n");
	return tds_alloc_compute_row(info);
}

// Reads one compute row into the entry whose id it carries and makes that entry current; the next
// ordinary row switches back in the main loop. pcomputeid may be null and is written only when all
// values were read.
int tds_process_compute(TDSSOCKET *tds, TDS_INT *pcomputeid)
{
	TDS_SMALLINT compute_id = tds_get_smallint(tds);
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_process_compute() found compute id %d\n", compute_id);
	if (is_dead(tds))
		return TDS_FAIL;
	TDSCOMPUTEINFO *info = find_compute_info(tds, compute_id, false);
	// The row cannot be skipped without its format, since only the column types tell how long the
	// values are.
	if (!info) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_process_compute() FAIL: id exceeds bound (%d)\n", tds->num_comp_info);
		return TDS_FAIL;
	}
	tds->current_results = info;
	for (int col = 0; col < info->num_cols; ++col) {
		if (tds_get_data(tds, info->columns[col]) != TDS_SUCCEED) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_process_compute() FAIL: tds_get_data() failed\n");
			return TDS_FAIL;
		}
	}
	if (pcomputeid)
		*pcomputeid = compute_id;
	return TDS_SUCCEED;
}
