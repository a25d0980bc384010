// Requests, one section per concern: cancel and quoting, request framing, language queries,
// placeholder scanners, parameters, prepare and execute, procedure calls and their emulation,
// batched requests, cursors and options.

#include "tds.h"

#include <cstring>

/* ==== section: cancel and quoting ==== */

int tds_send_cancel(TDSSOCKET *tds)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_send_cancel: %sin_cancel and %sidle\n", tds->in_cancel ? "" : "not ",
		    tds->state == TDS_IDLE ? "" : "not ");

	// Both cases count as success. An idle connection has no request to stop, and once in_cancel
	// is set a second cancel packet is not sent for the same request.
	if (tds->in_cancel || tds->state == TDS_IDLE)
		return TDS_SUCCEED;

	// An attention in the middle of a packet, or in front of request bytes still waiting
	// in the buffer, would corrupt the stream: it goes out only at a clean packet boundary.
	if (tds->out_sending || tds->out_pos > TDS_HEADER_SIZE) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_send_cancel: a packet is being written, not sending cancel now\n");
		// The caller learns that nothing was sent and in_cancel stays clear, so a later call can
		// try again. The usual way here is a time-out inside tds_goodwrite: tds_write_packet has
		// set out_sending, and the program's answer leads back into this function while the packet
		// is still half written.
		return TDS_FAIL;
	}

	// The test above leaves no body bytes in the buffer, so the cancel goes out as a bare header.
	// in_cancel is set before the flush: if sending the cancel itself times out and this function
	// is entered again, the first test ends that call instead of starting another packet.
	tds->out_flag = TDS_PKT_CANCEL;
	tds->in_cancel = 1;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_send_cancel: sending cancel packet\n");
	return tds_flush_packet(tds);
}

namespace {

// Character classes by ASCII alone: programs set the process locale, and a signed char
// handed to the <cctype> tests is undefined.
constexpr bool ascii_letter(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool ascii_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

// Works in two passes over the text, first to count and then to write. A null buffer asks for the
// size alone. The size leaves out the terminator, so the buffer needs one byte more than the
// result. With the name a]b and quoting ']', len is 3 and doubled is 1, giving 6 characters:
// [a]]b]. The opening bracket inside a name is not doubled, since it cannot end the name.
static int tds_quote(TDSSOCKET * /*tds*/, char *buffer, char quoting, const char *id, size_t len)
{
	size_t doubled = 0;
	for (size_t i = 0; i < len; ++i)
		doubled += id[i] == quoting;
	const size_t size = len + 2 + doubled;
	if (!buffer)
		return static_cast<int>(size);

	char *p = buffer;
	*p++ = quoting == ']' ? '[' : quoting;
	for (size_t i = 0; i < len; ++i) {
		*p++ = id[i];
		if (id[i] == quoting)
			*p++ = quoting;
	}
	*p++ = quoting;
	*p = '\0';
	return static_cast<int>(size);
}

// A negative idlen means a zero-terminated name. As in tds_quote, the result is the length without
// the terminator and a null buffer asks for that length alone, so a caller can measure, allocate
// and call again with the same arguments.
int tds_quote_id(TDSSOCKET *tds, char *buffer, const char *id, int idlen)
{
	const size_t len = idlen < 0 ? strlen(id) : static_cast<size_t>(idlen);

	// Microsoft servers, and others from 12.5.1 on, take bracketed names.
	if (tds && ((tds->product_version & 0x80000000u) || tds->product_version >= 0x0C050100u))
		return tds_quote(tds, buffer, ']', id, len);

	// A plain name starts with a letter or underscore and may have digits after that. So t1 is
	// returned unchanged with length 2, while 1t is quoted as "1t" with length 4. Letters outside
	// ASCII also lead to quoting. An empty name passes the loop untouched and gives length 0.
	bool plain = true;
	for (size_t i = 0; i < len && plain; ++i) {
		const auto c = static_cast<unsigned char>(id[i]);
		plain = ascii_letter(c) || c == '_' || (i > 0 && ascii_digit(c));
	}
	if (!plain)
		return tds_quote(tds, buffer, '"', id, len);

	// The measuring call with a null buffer must work on this path too, so the copy is skipped and
	// the length is still returned.
	if (buffer) {
		memcpy(buffer, id, len);
		buffer[len] = '\0';
	}
	return static_cast<int>(len);
}

// Makes a string literal by doubling the single quotes inside it: it's has 4 characters, one of
// them a quote, so the result is 'it''s' with 4 + 2 + 1 = 7. A negative len means zero-terminated.
// Backslashes are copied as ordinary characters.
int tds_quote_string(TDSSOCKET *tds, char *buffer, const char *str, int len)
{
	return tds_quote(tds, buffer, '\'', str, len < 0 ? strlen(str) : static_cast<size_t>(len));
}

/* ==== section: request framing (headers, procedure-call pieces, server text) ==== */

#include "tdsiconv.h"
#include "tds_alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The ALL_HEADERS block of a TDS 7.2 request: one transaction-descriptor header, whose eight
// descriptor bytes (offset 10) are the connection's.
constexpr unsigned char tds9_query_start[22] = {
	0x16, 0, 0, 0, 0x12, 0, 0, 0, 2, 0,
	0, 0, 0, 0, 0, 0, 0, 0,
	1, 0, 0, 0,
};

// A connection without a conversion table, or with one too short for the slot, gives nullptr.
// tds_convert_string takes that as "no conversion" and hands back the caller's text, so callers
// need no test of their own.
TDSICONV *conv_slot(TDSSOCKET *tds, int slot)
{
	return tds->char_convs && tds->char_conv_count > slot ? tds->char_convs[slot] : nullptr;
}

// Checks made before the first byte of a request is written (defined with the writers).
bool params_sendable(TDSSOCKET *tds, TDSPARAMINFO *params, int flags);
bool literals_sendable(TDSSOCKET *tds, TDSPARAMINFO *params, int count);
bool emulated_rpc_sendable(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params);

// The procedure of a TDS 7 call: by number from 7.1, by its UCS-2LE name before (or always
// when there is no number).
void put_rpc_name(TDSSOCKET *tds, const char *name, int number)
{
	// The name's length comes first on the wire, and -1 in its place says that a procedure number
	// follows instead. Passing number 0 therefore forces the call by name in any version, which
	// tds7_send_execute relies on.
	if (number && tds->tds_version >= 0x701) {
		tds_put_smallint(tds, -1);
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(number));
		return;
	}
	// tds_ascii_to_ucs2 does not check room, so the name must have at most 32 characters. The
	// longest one passed in this section's callers, sp_cursoroption, takes 30 bytes. The length on
	// the wire counts characters, hence bytes / 2.
	char buf[64];
	const size_t bytes = tds_ascii_to_ucs2(buf, name);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(bytes / 2));
	tds_put_n(tds, buf, bytes);
}

// A procedure call packet; from TDS 7.2 it opens with the transaction headers.
void open_tds7_call(TDSSOCKET *tds)
{
	// tds_write_packet copies out_flag into the header of whatever packet it sends, and a long
	// request can fill packets while it is still being written. The type therefore has to be set
	// before the first body byte. The caller must have opened the request with tds_request_open.
	tds->out_flag = TDS_PKT_RPC;
	if (tds->tds_version >= 0x702)
		tds_start_query(tds);
}

// The library's own integer parameter: unnamed, SYBINTN of 4 bytes, NULL when value is.
void put_int_param(TDSSOCKET *tds, bool output, const TDS_INT *value)
{
	// The order on the wire is fixed: name length (0, unnamed), status (1 for output), type,
	// declared size, then the value's own length and bytes. The declared 4 is sent for a NULL as
	// well, because the server reads the type description before the value.
	tds_put_byte(tds, 0);
	tds_put_byte(tds, output ? 1 : 0);
	tds_put_byte(tds, SYBINTN);
	tds_put_byte(tds, 4);
	if (value) {
		tds_put_byte(tds, 4);
		tds_put_int(tds, *value);
	} else {
		// A value length of 0 is the NULL of this type, and no value bytes may follow it. Output
		// parameters such as the handle of sp_prepare start out this way and are filled in by the
		// server.
		tds_put_byte(tds, 0);
	}
}

void put_int_param(TDSSOCKET *tds, bool output, TDS_INT value)
{
	put_int_param(tds, output, &value);
}

void put_collation(TDSSOCKET *tds)
{
	// The five collation bytes belong to the type description only from TDS 7.1 on. Sent to an
	// older server they would be read as the start of the next field, so the version test lives
	// here, and the writers of character parameters call this without testing the version
	// themselves.
	if (tds->tds_version >= 0x701)
		tds_put_n(tds, tds->collation, 5);
}

// An unnamed NTEXT input parameter holding UCS-2LE bytes as they stand.
void put_ntext_param(TDSSOCKET *tds, const char *text, size_t len)
{
	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_byte(tds, SYBNTEXT);
	// Two lengths are sent: this one is the declared size in the type description, the one after
	// the collation is the length of the value itself. Both count bytes, not characters.
	tds_put_int(tds, static_cast<TDS_INT>(len));
	put_collation(tds);
	tds_put_int(tds, static_cast<TDS_INT>(len));
	tds_put_n(tds, text, len);
}

// An unnamed character input parameter with a two-byte length: a cursor or table name.
void put_short_text_param(TDSSOCKET *tds, int type, const char *text, size_t len)
{
	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_byte(tds, static_cast<unsigned char>(type));
	// As with NTEXT, the declared size and then the value's length, both in bytes, here in 16
	// bits. Callers have to pass names short enough for that; cursor names are cut at 255 by
	// cursor_name_len. A length of 0 sends an empty text.
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	put_collation(tds);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_n(tds, text, len);
}

// Every value of a list, unnamed, in order.
void put_values(TDSSOCKET *tds, TDSPARAMINFO *params)
{
	if (!params)
		return;
	for (int i = 0; i < params->num_cols; ++i) {
		// With flags 0 no name is sent, so the server matches the values by position and their
		// order must be that of the definition list sent before them. Description and value
		// alternate for each parameter, unlike TDS 5.0, where tds_put_params sends all the
		// descriptions first.
		tds_put_data_info(tds, params->columns[i], 0);
		tds_put_data(tds, params->columns[i]);
	}
}

// Caller text made ready for a TDS 7 procedure call: UCS-2LE, and its definition list.
struct Tds7Text {
	// The caller's own pointer, kept to compare with text: when no conversion was needed both are
	// the same, and then text is borrowed. The caller's string must therefore outlive this object.
	const char *orig = nullptr;
	const char *text = nullptr;
	size_t len = 0;
	char *def = nullptr;
	size_t def_len = 0;

	Tds7Text() = default;
	// A copy would hold the same heap pointers and both destructors would free them.
	Tds7Text(const Tds7Text &) = delete;
	Tds7Text &operator=(const Tds7Text &) = delete;
	~Tds7Text()
	{
		// tds_convert_string returns either its input or a new buffer. Only the new buffer belongs
		// to this object; freeing the other would free the caller's query.
		if (text && text != orig)
			free(const_cast<char *>(text));
		free(def);
	}

	bool convert(TDSSOCKET *tds, const char *query)
	{
		orig = query;
		// Must succeed before either of the define methods is called, since they scan text and
		// len. On failure text is null, and the destructor then has nothing to free for it.
		text = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2), query, -1, &len);
		return text != nullptr;
	}
	bool define_from_query(TDSSOCKET *tds, TDSPARAMINFO *params)
	{
		// Builds the list for a text with '?' placeholders. def is overwritten, not freed, so an
		// object takes one of the two define calls, once. A text without placeholders gives a
		// non-null def with def_len 0; null means a failure.
		def = tds7_build_param_def_from_query(tds, text, len, params, &def_len);
		return def != nullptr;
	}
	bool define_from_params(TDSSOCKET *tds, TDSPARAMINFO *params)
	{
		def = tds7_build_param_def_from_params(tds, text, len, params, &def_len);
		return def != nullptr;
	}
};

// A statement run through sp_executesql: its text with the placeholders named when
// `positional`, else as it stands; then the definition list and the values.
int send_executesql(TDSSOCKET *tds, const Tds7Text &text, bool positional, TDSPARAMINFO *params)
{
	// The values are checked before the request is opened, so a refused parameter leaves the
	// connection's state as it was. The text and the definition list were prepared by the caller
	// for the same reason.
	if (!params_sendable(tds, params, 0) || tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	open_tds7_call(tds);
	put_rpc_name(tds, "sp_executesql", TDS_SP_EXECUTESQL);
	// The option flags of the call, none set. They stand between the procedure and its first
	// parameter and are sent even when zero.
	tds_put_smallint(tds, 0);
	if (positional)
		tds7_put_query_params(tds, text.text, text.len);
	else
		put_ntext_param(tds, text.text, text.len);
	// sp_executesql takes its arguments by position: statement, definition list, then the values
	// in the order the list declares them. Without parameters the list goes out as NULL.
	tds7_put_params_definition(tds, text.def, text.def_len);
	put_values(tds, params);
	// Set before the flush, so that it is in place when the reply is read: the reply belongs to a
	// procedure the library called for itself, not to one the program named.
	tds->internal_sp_called = TDS_SP_EXECUTESQL;
	return tds_query_flush_packet(tds);
}

} // namespace

int tds_request_open(TDSSOCKET *tds)
{
	// A request abandoned half-built leaves its bytes in the buffer; they must not ride along.
	const bool abandoned = tds->state == TDS_QUERYING;
	// tds_set_state answers with the state actually reached. Anything but TDS_QUERYING means that
	// the connection cannot take a new request now, and nothing may be written then.
	if (tds_set_state(tds, TDS_QUERYING) != TDS_QUERYING)
		return TDS_FAIL;
	// The old state was noted before the change because afterwards it would read TDS_QUERYING in
	// either case. The buffer is reset only after the change succeeded, so a refused call leaves
	// it alone.
	if (abandoned)
		tds_init_write_buf(tds);
	return TDS_SUCCEED;
}

void tds_start_query(TDSSOCKET *tds)
{
	unsigned char block[sizeof(tds9_query_start)];
	// Patches a copy, since the template is constant and shared by all connections. Offset 10
	// follows from the layout: 4 bytes total length (0x16 = 22), 4 bytes header length (0x12 = 18)
	// and 2 bytes type. The 8 descriptor bytes end at 18, leaving 4 for the count of 1.
	memcpy(block, tds9_query_start, sizeof(block));
	memcpy(block + 10, tds->tds9_transaction, 8);
	tds_put_n(tds, block, sizeof(block));
}

int tds_query_flush_packet(TDSSOCKET *tds)
{
	// The state changes before the flush, not after it. Sending can itself change the state:
	// tds_write_packet sets TDS_IDLE when it drops a request marked by out_error, and a failed
	// send closes the socket, which sets TDS_DEAD. Setting TDS_PENDING afterwards would hide both.
	tds_set_state(tds, TDS_PENDING);
	return tds_flush_packet(tds);
}

// Writes a zero high byte after each character, which is right for ASCII alone. No terminator is
// added and the room is not checked: the buffer needs twice the length of the text. The text @P1
// gives the 6 bytes 40 00 50 00 31 00, and 6 is returned.
size_t tds_ascii_to_ucs2(char *buffer, const char *buf)
{
	char *out = buffer;
	for (const char *p = buf; *p; ++p) {
		*out++ = *p;
		*out++ = 0;
	}
	return static_cast<size_t>(out - buffer);
}

const char *tds_convert_string(TDSSOCKET *tds, TDSICONV *char_conv, const char *s, int len, size_t *out_len)
{
	size_t in_len = len < 0 ? strlen(s) : static_cast<size_t>(len);
	if (!char_conv || char_conv->flags == TDS_ICONV_PLAIN_COPY) {
		*out_len = in_len;
		// The input itself is returned here, so a caller may free the result only when it differs
		// from what was passed in. The callers in this file compare the two pointers for that
		// reason.
		return s;
	}
	// The buffer is sized for the worst case: as many characters as the smallest client character
	// allows, each at the largest server size. Ten bytes with a client minimum of 1 and a server
	// maximum of 2 give 10 * 2 / 1 + 1 = 21. A size of 0 in the tables counts as 1, which also
	// keeps the division defined.
	size_t max_server = char_conv->to.charset.max_bytes_per_char ? char_conv->to.charset.max_bytes_per_char : 1;
	size_t min_client = char_conv->from.charset.min_bytes_per_char ? char_conv->from.charset.min_bytes_per_char : 1;
	size_t size = in_len * max_server / min_client + 1;
	char *buf = static_cast<char *>(tds_malloc(size));
	if (!buf)
		return nullptr;

	const char *ib = s;
	size_t il = in_len;
	char *ob = buf;
	size_t ol = size;
	// The converter object is shared by many conversions, so the suppress settings an earlier one
	// may have left are cleared before this one.
	memset(&char_conv->suppress, 0, sizeof(char_conv->suppress));
	// Input left over, such as a character cut off at the end, counts as a failure just like an
	// error. The caller gets the whole text or nothing, never a shortened text. The result has no
	// terminator; its length is in out_len, in bytes.
	if (tds_iconv(tds, char_conv, to_server, &ib, &il, &ob, &ol) == (size_t) -1 || il != 0) {
		free(buf);
		return nullptr;
	}
	*out_len = size - ol;
	return buf;
}

/* ==== section: language queries ==== */

int tds_submit_query(TDSSOCKET *tds, const char *query)
{
	// With no parameter list, a TDS 5.0 text that contains a placeholder is refused, because
	// tds5_fix_dot_query finds no parameter to name after it.
	return tds_submit_query_params(tds, query, nullptr);
}

// Picks one of three forms by version. TDS 7 sends a plain batch without parameters and a call of
// sp_executesql with them, TDS 5.0 sends a language token followed by the parameters, and older
// versions send the bare text and ignore params.
int tds_submit_query_params(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params)
{
	if (!query)
		return TDS_FAIL;
	size_t len = strlen(query);
	const int n = params ? params->num_cols : 0;

	if (tds->tds_version >= 0x700) {
		// The whole text is converted before the request opens: a text the server's
		// character set cannot carry is refused with nothing sent.
		Tds7Text text;
		if (!text.convert(tds, query)) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_query: the text cannot be converted for the server\n");
			return TDS_FAIL;
		}
		if (n > 0) {
			// The text decides how parameters are matched. With at least one '?' outside quotes
			// and comments, as in a = ?, the placeholders become @P1, @P2 and so on. Without any,
			// as in a = @x, the text stays as it is and the definition list must use the names it
			// contains.
			const bool positional = tds_count_placeholders_ucs2le(text.text, text.text + text.len) > 0;
			if (!(positional ? text.define_from_query(tds, params) : text.define_from_params(tds, params)))
				return TDS_FAIL;
			return send_executesql(tds, text, positional, params);
		}
		if (tds_request_open(tds) != TDS_SUCCEED)
			return TDS_FAIL;
		tds->out_flag = TDS_PKT_QUERY;
		if (tds->tds_version >= 0x702)
			tds_start_query(tds);
		tds_put_n(tds, text.text, text.len);
		return tds_query_flush_packet(tds);
	}

	if (tds->tds_version == 0x500) {
		char *fixed = nullptr;
		const char *text = query;
		if (tds_next_placeholder(query)) {
			// Besides returning a new text, this updates len and writes the names @P1, @P2 and so
			// on into the caller's parameter list. It must run before flags is worked out, since
			// that test looks at the first parameter's name.
			fixed = tds5_fix_dot_query(query, &len, params);
			if (!fixed)
				return TDS_FAIL;
			text = fixed;
		}
		// The first parameter speaks for the whole list: if it has a name, the names of all are
		// sent, otherwise none.
		const int flags = n > 0 && params->columns[0]->column_name[0] ? TDS_PUT_DATA_WITH_NAME : 0;
		// From here on the renamed text is owned by this function, so this refusal has to free it
		// as well as the normal end does.
		if ((n > 0 && !params_sendable(tds, params, flags)) || tds_request_open(tds) != TDS_SUCCEED) {
			free(fixed);
			return TDS_FAIL;
		}
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, TDS_LANGUAGE_TOKEN);
		// The token's length covers the byte that follows as well as the text, hence len + 1. That
		// byte tells the server whether parameters come after the statement.
		tds_put_int(tds, static_cast<TDS_INT>(len + 1));
		tds_put_byte(tds, n > 0 ? 1 : 0);
		tds_put_n(tds, text, len);
		if (n > 0)
			tds_put_params(tds, params, flags);
		free(fixed);
		return tds_query_flush_packet(tds);
	}

	// TDS 4.x: the text as it stands, placeholders included
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds->out_flag = TDS_PKT_QUERY;
	tds_put_n(tds, query, len);
	return tds_query_flush_packet(tds);
}

// Formats into a heap string, submits it and frees it again whatever the outcome. The format puts
// its arguments in as they are, so object names and string values have to go through tds_quote_id
// or tds_quote_string first.
int tds_submit_queryf(TDSSOCKET *tds, const char *queryf, ...)
{
	va_list ap;
	char *query = nullptr;
	va_start(ap, queryf);
	int n = tds_vasprintf(&query, queryf, ap);
	va_end(ap);
	// A failed format may leave either a negative count or no string; both end here before
	// anything is sent.
	if (n < 0 || !query)
		return TDS_FAIL;
	int rc = tds_submit_query(tds, query);
	free(query);
	return rc;
}

/* ==== section: placeholder scanners (client text) ==== */

const char *tds_skip_quoted(const char *s)
{
	// s must stand on the opening quote. The result points just past the closing one, or at the
	// terminator when the quote is never closed, so a scanner going on from there simply finds the
	// end of the text.
	const char quote = *s == '[' ? ']' : *s;
	const char *p = s + 1;
	for (; *p; ++p) {
		if (*p != quote)
			continue;
		// In 'it''s' the quote after t is followed by another, so both are passed and the search
		// goes on; the last quote is followed by something else and ends the text. Reading p[1]
		// stays in bounds because *p is not the terminator.
		if (p[1] == quote) {
			++p; // a doubled quote stands for itself
			continue;
		}
		return p + 1;
	}
	return p;
}

const char *tds_skip_comment(const char *s)
{
	const char *p = s;
	if (p[0] == '-' && p[1] == '-') {
		// Stops on the newline without passing it. The scanner then steps over it as an ordinary
		// character.
		while (*p && *p != '\n')
			++p;
		return p;
	}
	if (p[0] == '/' && p[1] == '*') {
		p += 2;
		for (; *p; ++p)
			if (p[0] == '*' && p[1] == '/')
				return p + 2;
		return p;
	}
	// A single '-' or '/' is an operator. Moving on by one character keeps the scanner going;
	// returning s would make tds_next_placeholder loop forever.
	return p + 1;
}

const char *tds_next_placeholder(const char *start)
{
	if (!start)
		return nullptr;
	const char *p = start;
	for (;;) {
		// Quoted text and comments are passed as a whole, so a '?' inside them is not a
		// placeholder. In select '?', ? -- ? only the second one is found. Bytes of other
		// characters go through the default case one at a time.
		switch (*p) {
		case '\0':
			return nullptr;
		case '\'':
		case '"':
		case '[':
			p = tds_skip_quoted(p);
			break;
		case '-':
		case '/':
			p = tds_skip_comment(p);
			break;
		case '?':
			return p;
		default:
			++p;
			break;
		}
	}
}

int tds_count_placeholders(const char *query)
{
	int count = 0;
	// Going on from p + 1 is possible because a found '?' lies outside quotes and comments, so the
	// scanner needs no memory of what came before.
	for (const char *p = tds_next_placeholder(query); p; p = tds_next_placeholder(p + 1))
		++count;
	return count;
}

// Returns a new text, to be freed by the caller, with each '?' replaced by @P and its number: a =
// ? and b = ? becomes a = @P1 and b = @P2. query_len is the input length on entry and the new
// length on success. The names are also written into params, which the caller sends with them.
char *tds5_fix_dot_query(const char *query, size_t *query_len, TDSPARAMINFO *params)
{
	size_t size = *query_len + 30;
	char *out = static_cast<char *>(tds_malloc(size));
	if (!out)
		return nullptr;
	size_t pos = 0;
	const char *e = query;
	const char *end = query + *query_len;
	const int num_params = params ? params->num_cols : 0;

	for (int i = 1;; ++i) {
		const char *ph = tds_next_placeholder(e);
		// The scanner stops at the terminator, not at the given length. A placeholder beyond that
		// length is treated as none, so the last segment ends at end.
		if (ph && ph >= end)
			ph = nullptr;
		size_t seg = ph ? static_cast<size_t>(ph - e) : static_cast<size_t>(end - e);
		// Keeps room for the segment, the longest possible name and a terminator: @P plus the ten
		// digits of the largest int are 12 characters, and the test leaves at least 13 bytes after
		// the segment. Without it snprintf could cut a name and still return its full length.
		if (pos + seg + 12 >= size) {
			size = pos + seg + 30;
			char *grown = static_cast<char *>(tds_realloc(out, size));
			if (!grown) {
				free(out);
				return nullptr;
			}
			out = grown;
		}
		memcpy(out + pos, e, seg);
		pos += seg;
		if (!ph) {
			out[pos] = 0;
			*query_len = pos;
			return out;
		}
		pos += static_cast<size_t>(snprintf(out + pos, size - pos, "@P%d", i));
		// More placeholders than parameters is an error, found when the first surplus one is
		// reached. Parameters named before that keep their new names. Surplus parameters are no
		// error; they stay as they were.
		if (i > num_params) {
			free(out);
			return nullptr;
		}
		TDSCOLUMN *param = params->columns[i - 1];
		int namelen = snprintf(param->column_name, sizeof(param->column_name), "@P%d", i);
		param->column_namelen = static_cast<TDS_SMALLINT>(namelen);
		e = ph + 1;
	}
}

/* ==== section: placeholder scanners (UCS-2LE) and parameter definitions ==== */

#include "tdsconvert.h"

#include <algorithm>
#include <bit>
#include <climits>

namespace {

// One UCS-2LE character at p, or -1 for one outside the ASCII range (never special).
int ucs2_char(const char *p)
{
	// The high byte is looked at first because the low byte alone can mislead: U+013F is stored as
	// 3F 01, and 3F is also the code of '?'. Characters from 128 to 255 have a zero high byte and
	// are returned as they are, but the scanners give them no special meaning.
	return p[1] ? -1 : static_cast<unsigned char>(p[0]);
}

bool ucs2_is(const char *p, const char *end, char c)
{
	// The bounds test comes first, so callers may ask about the character after the last one and
	// simply get false.
	return end - p >= 2 && p[0] == c && p[1] == 0;
}

bool ascii_alnum(int c)
{
	return c >= 0 && (ascii_letter(static_cast<unsigned char>(c)) || ascii_digit(static_cast<unsigned char>(c)));
}

// A growing definition text; every append checks its room first.
struct DefText {
	char *buf = nullptr;
	size_t size = 0;
	size_t len = 0;

	DefText(const DefText &) = delete;
	DefText &operator=(const DefText &) = delete;
	DefText() = default;
	~DefText() { free(buf); }

	bool reserve(size_t more)
	{
		// Room grows in steps of 512 bytes: with size 512, len 500 and 40 more, 540 does not fit
		// and want becomes 1024. On an empty object even reserve(0) allocates the first 512, which
		// makes sure that an empty definition has a buffer.
		size_t want = size ? size : 512;
		while (len + more > want)
			want += 512;
		if (buf && want == size)
			return true;
		char *grown = static_cast<char *>(tds_realloc(buf, want));
		// tds_realloc's failure leaves buf in place, so the text so far is still valid and the
		// destructor frees it.
		if (!grown)
			return false;
		buf = grown;
		size = want;
		return true;
	}
	bool append(const char *bytes, size_t n)
	{
		if (!reserve(n))
			return false;
		memcpy(buf + len, bytes, n);
		len += n;
		return true;
	}
	bool append_ascii(const char *ascii)
	{
		if (!reserve(2 * strlen(ascii)))
			return false;
		// The conversion writes straight into the buffer without checking, which is why two bytes
		// per character were reserved just before.
		len += tds_ascii_to_ucs2(buf + len, ascii);
		return true;
	}
	char *release(size_t *out_len)
	{
		// Gives an empty text a buffer as well, so that null from here means a lack of memory and
		// nothing else. The caller owns the result; clearing buf keeps the destructor from freeing
		// it. The object is not meant to be appended to afterwards.
		if (!buf && !reserve(0))
			return nullptr;
		*out_len = len;
		char *out = buf;
		buf = nullptr;
		return out;
	}
};

} // namespace

const char *tds_skip_quoted_ucs2le(const char *s, const char *end)
{
	const char quote = s[0] == '[' ? ']' : s[0];
	// Steps by whole characters of two bytes, so a quote byte in the high half of some other
	// character is not taken for a quote. An unclosed quote, or an odd byte at the end, gives end
	// itself, which the callers compare against.
	for (const char *p = s + 2; end - p >= 2; p += 2) {
		if (!ucs2_is(p, end, quote))
			continue;
		if (ucs2_is(p + 2, end, quote)) {
			p += 2; // a doubled quote stands for itself
			continue;
		}
		return p + 2;
	}
	return end;
}

const char *tds_skip_comment_ucs2le(const char *s, const char *end)
{
	if (ucs2_is(s, end, '-') && ucs2_is(s + 2, end, '-')) {
		// Unlike tds_skip_comment, this goes past the newline.
		for (const char *p = s + 4; end - p >= 2; p += 2)
			if (ucs2_is(p, end, '\n'))
				return p + 2;
		return end;
	}
	if (ucs2_is(s, end, '/') && ucs2_is(s + 2, end, '*')) {
		// Needs four bytes, a star and a slash, before it looks; a comment cut off in between
		// counts as open and swallows the rest.
		for (const char *p = s + 4; end - p >= 4; p += 2)
			if (ucs2_is(p, end, '*') && ucs2_is(p + 2, end, '/'))
				return p + 4;
		return end;
	}
	return end - s >= 2 ? s + 2 : end;
}

// Finds the next '?', or with named also the next '@' that starts a name. Where
// tds_next_placeholder returns null, this returns end, exactly and not just near it, because the
// callers test for equality.
const char *tds_next_placeholder_ucs2le(const char *start, const char *end, int named)
{
	// The character before the current one, needed for '@' alone. It starts as a blank so that a
	// name at the very start of the range counts.
	int prev = ' ';
	const char *p = start;
	while (end - p >= 2) {
		const int c = ucs2_char(p);
		switch (c) {
		case '\'':
		case '"':
		case '[':
			p = tds_skip_quoted_ucs2le(p, end);
			prev = c;
			break;
		case '-':
		case '/':
			p = tds_skip_comment_ucs2le(p, end);
			prev = ' ';
			break;
		case '?':
			return p;
		case '@':
			// An '@' after a letter or digit lies inside a word, as in a@b, and starts no
			// parameter name.
			if (named && !ascii_alnum(prev))
				return p;
			prev = c;
			p += 2;
			break;
		case -1:
			prev = ' ';
			p += 2;
			break;
		default:
			prev = c;
			p += 2;
			break;
		}
	}
	return end;
}

int tds_count_placeholders_ucs2le(const char *query, const char *query_end)
{
	int count = 0;
	// Starts again two bytes after the match, one whole character. The count has to come from the
	// same scanner as the later replacement in tds7_put_query_params, since the length sent in
	// advance is computed from it.
	for (const char *p = tds_next_placeholder_ucs2le(query, query_end, 0); p != query_end;
	     p = tds_next_placeholder_ucs2le(p + 2, query_end, 0))
		++count;
	return count;
}

char *tds7_build_param_def_from_query(TDSSOCKET *tds, const char *converted_query, size_t converted_query_len,
				      TDSPARAMINFO *params, size_t *out_len)
{
	const char *end = converted_query + converted_query_len;
	const int count = tds_count_placeholders_ucs2le(converted_query, end);
	DefText def;
	// Allocates at once, so that a text without placeholders ends with an empty list and not with
	// null, which the callers take as a failure.
	if (!def.reserve(0))
		return nullptr;
	for (int i = 1; i <= count; ++i) {
		char decl[40];
		// A statement may be prepared before its parameters are known. Placeholders without a
		// parameter get the general declaration below, so two placeholders with one integer
		// parameter give @P1 INT,@P2 varchar(4000).
		if (params && i <= params->num_cols) {
			if (!tds_get_column_declaration(tds, params->columns[i - 1], decl))
				return nullptr;
		} else {
			strcpy(decl, "varchar(4000)");
		}
		// Large enough for the longest item: a comma, @P, ten digits, a blank, 39 characters of
		// declaration and the terminator make 54.
		char item[64];
		snprintf(item, sizeof(item), "%s@P%d %s", i > 1 ? "," : "", i, decl);
		if (!def.append_ascii(item))
			return nullptr;
	}
	return def.release(out_len);
}

char *tds7_build_param_def_from_params(TDSSOCKET *tds, const char *query, size_t query_len, TDSPARAMINFO *params,
				       size_t *out_len)
{
	const int n = params ? params->num_cols : 0;
	const char *end = query + query_len;
	DefText def;
	if (!def.reserve(0))
		return nullptr;
	// Zeroed memory, so an entry whose p is still null later means that the text offered no name
	// for this parameter and its own name is used.
	auto *ids = static_cast<tds_ids *>(tds_calloc(static_cast<size_t>(n), sizeof(tds_ids)));
	if (!ids)
		return nullptr;
	auto release_ids = [&]() { free(ids); };

	// Unnamed parameters take the names the text uses, in order of appearance.
	if (n > 0 && !params->columns[0]->column_name[0]) {
		const char *s = query;
		// Walks the names in the text and gives the first one to the first parameter, and so on:
		// for a = @x and b = @y, two unnamed integers are declared as @x INT,@y INT. The walk ends
		// when the parameters or the names run out.
		for (int k = 0; k < n;) {
			const char *p = tds_next_placeholder_ucs2le(s, end, 1);
			if (p == end)
				break;
			if (ucs2_is(p, end, '?')) {
				s = p + 2;
				continue;
			}
			const char *e = p + 2;
			// The name runs on while letters, digits, '_', '#' or characters beyond ASCII follow.
			// The first other character ends it, and the search for the next name goes on from
			// there.
			for (; end - e >= 2; e += 2) {
				const int c = ucs2_char(e);
				if (!(c == -1 || ascii_alnum(c) || c == '_' || c == '#'))
					break;
			}
			// Points into the query text, nothing is copied. The text has to stay until the list
			// is built, and the length is in bytes because append takes bytes.
			ids[k].p = p;
			ids[k].len = static_cast<size_t>(e - p);
			++k;
			s = e;
		}
	}

	for (int i = 0; i < n; ++i) {
		TDSCOLUMN *param = params->columns[i];
		char decl[40];
		// From here each step runs only while ok holds, so that a failure at any point reaches the
		// one exit below, which frees ids. DefText frees its own buffer.
		bool ok = tds_get_column_declaration(tds, param, decl) != 0;
		if (ok && i > 0)
			ok = def.append_ascii(",");
		if (ok && ids[i].p) {
			// This name comes from the converted text and is already UCS-2LE; converting it again
			// would spoil it.
			ok = def.append(ids[i].p, ids[i].len);
		} else if (ok) {
			// the name is client text, like every other text the caller gives
			const size_t namelen = std::clamp<int>(param->column_namelen, 0, sizeof(param->column_name));
			size_t conv_len = 0;
			const char *conv = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2),
							      param->column_name, static_cast<int>(namelen), &conv_len);
			ok = conv && def.append(conv, conv_len);
			if (conv && conv != param->column_name)
				free(const_cast<char *>(conv));
		}
		if (ok)
			ok = def.append_ascii(" ") && def.append_ascii(decl);
		if (!ok) {
			release_ids();
			return nullptr;
		}
	}
	release_ids();
	return def.release(out_len);
}

void tds7_put_query_params(TDSSOCKET *tds, const char *query, size_t query_len)
{
	const char *end = query + query_len;
	// The length goes out before the text, so the size after the replacement must be known in
	// advance. It has to match exactly what the loop below writes, or the server would read text
	// as the next field.
	const size_t n = static_cast<size_t>(tds_count_placeholders_ucs2le(query, end));
	// each @Pn takes the place of one '?': two more characters, plus its digits beyond the first
	size_t added = 2 * n;
	// Adds one for each name with two digits or more, another for three or more, and so on. With n
	// = 12, added starts at 24 and gains 12 - 10 + 1 = 3. That makes 27: nine names grow by 2 and
	// three by 3. The total is then 54 bytes longer than the query.
	for (size_t p = 10; p <= n; p *= 10)
		added += n - p + 1;
	const size_t total = query_len + 2 * added;

	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_byte(tds, SYBNTEXT);
	tds_put_int(tds, static_cast<TDS_INT>(total));
	put_collation(tds);
	tds_put_int(tds, static_cast<TDS_INT>(total));

	const char *s = query;
	for (int i = 1;; ++i) {
		const char *e = tds_next_placeholder_ucs2le(s, end, 0);
		// The text up to the placeholder, or up to the end the last time round. It may be empty,
		// when two placeholders touch or one opens the text.
		tds_put_n(tds, s, static_cast<size_t>(e - s));
		if (e == end)
			break;
		char name[24], buf[48];
		snprintf(name, sizeof(name), "@P%d", i);
		tds_put_n(tds, buf, tds_ascii_to_ucs2(buf, name));
		// Passes the '?', which is one character and so two bytes.
		s = e + 2;
	}
}

void tds7_put_params_definition(TDSSOCKET *tds, const char *param_definition, size_t param_length)
{
	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_byte(tds, SYBNTEXT);
	tds_put_int(tds, static_cast<TDS_INT>(param_length));
	put_collation(tds);
	// An empty list is sent as NULL, which is -1 here, and not as an empty text. The declared size
	// before it stays 0.
	tds_put_int(tds, param_length ? static_cast<TDS_INT>(param_length) : -1);
	tds_put_n(tds, param_definition, param_length);
}

/* ==== section: parameters (declarations and wire encoding) ==== */

namespace {

bool is_numeric_type(int t)
{
	return t == SYBNUMERIC || t == SYBDECIMAL;
}

bool is_char_type(int t)
{
	switch (t) {
	case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT: case SYBMSXML:
	case XSYBCHAR: case XSYBVARCHAR: case SYBTEXT: case SYBCHAR: case SYBVARCHAR:
		return true;
	}
	return false;
}

int numeric_bytes(unsigned prec)
{
	// The precision is capped so that the table is not read past its last entry.
	return tds_numeric_bytes_per_prec[std::min<unsigned>(prec, MAXPRECISION)];
}

// Wire multi-byte values follow the connection's order; memory holds the host's.
bool orders_differ(const TDSSOCKET *tds)
{
	return (std::endian::native == std::endian::little) != static_cast<bool>(tds->emul_little_endian);
}

// The bytes of a parameter's value: the blob's text for the long types.
const unsigned char *value_bytes(const TDSCOLUMN *col)
{
	if (!col->column_data)
		return nullptr;
	// With a length prefix wider than two bytes column_data points at a TDSBLOB, and taking it for
	// the value would send the bytes of that record. The result can be null for a missing value as
	// well as for a blob without text; callers treat both as length 0.
	if (col->column_varint_size > 2)
		return reinterpret_cast<const unsigned char *>(reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue);
	return col->column_data;
}

// A value that cannot be written as it is makes the whole request go nowhere: a request
// with a missing or empty value in its place would run with other data than the caller's.
void drop_request(TDSSOCKET *tds, const char *why)
{
	TDSDUMP_LOG(TDS_DBG_ERROR, "%s: request will not be sent\n", why);
	// Only marks the request; the code that is writing may go on. tds_write_packet then discards
	// what it is given and, at the end of the message, sets the connection idle, or closes it if
	// an earlier packet of the same message is already gone.
	tds->out_error = 1;
}

// The bytes a value takes on the wire, after its character conversion; false when it does
// not convert.
bool wire_value_length(TDSSOCKET *tds, TDSCOLUMN *col, size_t *len)
{
	const unsigned char *src = value_bytes(col);
	*len = src ? static_cast<size_t>(col->column_cur_size) : 0;
	if (!col->char_conv || col->char_conv->flags == TDS_ICONV_PLAIN_COPY || !*len)
		return true;
	// The converted text is measured and thrown away, so a value is converted once here and again
	// when it is written. That is the price of knowing the result before the request opens.
	size_t out_len = 0;
	const char *converted = tds_convert_string(tds, col->char_conv, reinterpret_cast<const char *>(src),
						   static_cast<int>(std::min<size_t>(*len, INT_MAX)), &out_len);
	if (!converted)
		return false;
	if (converted != reinterpret_cast<const char *>(src))
		free(const_cast<char *>(converted));
	*len = out_len;
	return true;
}

// The longest value the declared size and the length prefix of a parameter carry: a longer
// one is refused, never cut, since a cut value is other data than the caller's.
size_t value_limit(TDSSOCKET *tds, TDSCOLUMN *col)
{
	// Widths 5 and 8 have no declared limit to obey but send their length as a signed 32-bit
	// number, which sets the bound. Types without a length prefix take theirs from the type, so no
	// limit applies to them.
	switch (col->column_varint_size) {
	case 1: case 2: case 4:
		return tds_fix_column_size(tds, col);
	case 5: case 8:
		return 0x7FFFFFFF;
	default:
		return SIZE_MAX;
	}
}

// The name's length as its one length byte says it; 0 for a name that does not convert.
size_t wire_name_length(TDSSOCKET *tds, TDSCOLUMN *col, int flags)
{
	const size_t namelen = std::clamp<int>(col->column_namelen, 0, sizeof(col->column_name));
	if (tds->tds_version < 0x700)
		return namelen;
	size_t len = 0;
	const char *name = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2), col->column_name,
					      static_cast<int>(namelen), &len);
	if (!name)
		return 0;
	if (name != col->column_name)
		free(const_cast<char *>(name));
	// Two bytes make one character, and the '@' put in front counts as one more: the name id with
	// the prefix flag gives 3.
	return len / 2 + ((flags & TDS_PUT_DATA_AT_PREFIX) ? 1 : 0);
}

bool param_sendable(TDSSOCKET *tds, TDSCOLUMN *col, int flags)
{
	if (flags & TDS_PUT_DATA_WITH_NAME) {
		const size_t namelen = wire_name_length(tds, col, flags);
		// A length of 0 for a parameter that has a name means that the conversion failed. An
		// unnamed parameter also gives 0 and is fine.
		if ((col->column_namelen > 0 && namelen == 0) || namelen > 255) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "parameter name cannot be sent: not convertible or over 255\n");
			return false;
		}
	}
	// A NULL has no bytes that could fail to convert or be too long. Its name was checked above,
	// since that is sent either way.
	if (col->column_cur_size < 0)
		return true;
	const bool tds7 = tds->tds_version >= 0x700;
	if (is_numeric_type(tds7 ? col->on_server.column_type : col->column_type))
		return true; // its length follows from its precision
	size_t len = 0;
	if (!wire_value_length(tds, col, &len)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "parameter value cannot be converted for the server\n");
		return false;
	}
	const size_t limit = value_limit(tds, col);
	if (len > limit) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "parameter value of %zu bytes is longer than its %zu\n", len, limit);
		return false;
	}
	return true;
}

// Every parameter of a list can go out as it stands. Checked before a request opens, so that
// a refusal leaves the connection idle with nothing sent, and no packet of a long request is
// gone when a later value fails.
bool params_sendable(TDSSOCKET *tds, TDSPARAMINFO *params, int flags)
{
	if (!params)
		return true;
	// Starts at 2 for the count word, as the sum in tds_put_params does. Both must add up the same
	// way, otherwise a list passed here would be dropped later, after the request has been opened.
	size_t fmt_len = 2;
	for (int i = 0; i < params->num_cols; ++i) {
		if (!param_sendable(tds, params->columns[i], flags))
			return false;
		fmt_len += static_cast<size_t>(tds_put_data_info_length(tds, params->columns[i], flags));
	}
	// the TDS 5.0 parameter format keeps its length and count in 16 bits
	if (tds->tds_version < 0x700 && fmt_len > 0xFFFF) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "parameter format of %zu bytes does not fit its length\n", fmt_len);
		return false;
	}
	return true;
}

} // namespace

// The size to declare for a parameter: what the server reported, or the client's size when there
// is none, kept within what the length prefix can express. The same number limits the value's
// length in value_limit, so declaration and check cannot drift apart.
size_t tds_fix_column_size(TDSSOCKET * /*tds*/, TDSCOLUMN *curcol)
{
	const int wire = curcol->on_server.column_type;
	// unsigned, so that a negative size counts as very large
	uint64_t size = static_cast<TDS_UINT>(curcol->on_server.column_size);
	if (!size) {
		// The client's size counts characters for the national types, which take two bytes each on
		// the wire. An XSYBNVARCHAR with column_size 10 is declared with 20.
		size = static_cast<TDS_UINT>(curcol->column_size);
		if (wire == XSYBNVARCHAR || wire == XSYBNCHAR || wire == SYBNTEXT || wire == SYBMSXML)
			size *= 2;
	}
	switch (curcol->column_varint_size) {
	case 1:
		size = std::clamp<uint64_t>(size, 1, 255);
		break;
	case 2:
		// 8000 bytes is the most a two-byte length type may declare. A size of 5000 national
		// characters doubles to 10000 and is cut to 8000, and a size of -1, read as 4294967295,
		// ends at 8000 too.
		size = std::clamp<uint64_t>(size, (wire == XSYBNVARCHAR || wire == XSYBNCHAR) ? 2 : 1, 8000);
		break;
	case 4:
		// NTEXT keeps an even maximum because its size is made of two-byte characters.
		size = wire == SYBNTEXT ? std::clamp<uint64_t>(size, 2, 0x7FFFFFFE) : std::clamp<uint64_t>(size, 1, 0x7FFFFFFF);
		break;
	default:
		break;
	}
	return static_cast<size_t>(size);
}

// Writes the SQL type of a parameter into out, which must have room for 40 bytes. Returns 0 and an
// empty text for a type that has no declaration in this version, which the builders of definition
// lists turn into a refusal.
int tds_get_column_declaration(TDSSOCKET *tds, TDSCOLUMN *curcol, char *out)
{
	const bool tds7 = tds->tds_version >= 0x700;
	const bool max = curcol->column_varint_size == 8;
	const size_t size = tds_fix_column_size(tds, curcol);
	size_t limit = tds7 ? 8000 : 255;
	size_t value = size;
	const char *fmt = nullptr;

	const int type = tds_get_conversion_type(curcol->on_server.column_type, curcol->on_server.column_size);
	switch (type) {
	case SYBCHAR: case XSYBCHAR: fmt = "CHAR(%u)"; break;
	case SYBVARCHAR: case XSYBVARCHAR: fmt = max ? "VARCHAR(MAX)" : "VARCHAR(%u)"; break;
	case SYBINT1: fmt = "TINYINT"; break;
	case SYBINT2: fmt = "SMALLINT"; break;
	case SYBINT4: fmt = "INT"; break;
	case SYBINT8: fmt = "BIGINT"; break;
	case SYBFLT8: fmt = "FLOAT"; break;
	case SYBREAL: fmt = "REAL"; break;
	case SYBDATETIME: fmt = "DATETIME"; break;
	case SYBDATETIME4: fmt = "SMALLDATETIME"; break;
	case SYBBIT: fmt = "BIT"; break;
	case SYBMONEY: fmt = "MONEY"; break;
	case SYBMONEY4: fmt = "SMALLMONEY"; break;
	case SYBTEXT: fmt = "TEXT"; break;
	case SYBIMAGE: case SYBLONGBINARY: fmt = "IMAGE"; break;
	case SYBBINARY: case XSYBBINARY: fmt = "BINARY(%u)"; break;
	case SYBVARBINARY: case XSYBVARBINARY: fmt = max ? "VARBINARY(MAX)" : "VARBINARY(%u)"; break;
	case SYBNUMERIC:
		// The numeric types return at once, since they print two numbers and the common line at
		// the end prints at most one.
		snprintf(out, 40, "NUMERIC(%d,%d)", curcol->column_prec, curcol->column_scale);
		return 1;
	case SYBDECIMAL:
		snprintf(out, 40, "DECIMAL(%d,%d)", curcol->column_prec, curcol->column_scale);
		return 1;
	case SYBUNIQUE: if (tds7) fmt = "UNIQUEIDENTIFIER"; break;
	case SYBNTEXT: if (tds7) fmt = "NTEXT"; break;
	case SYBNVARCHAR: case XSYBNVARCHAR:
		if (max) {
			fmt = "NVARCHAR(MAX)";
		} else if (tds7) {
			fmt = "NVARCHAR(%u)";
			// SQL counts national characters while size counts bytes, so 20 bytes become
			// NVARCHAR(10), and the limit of 8000 bytes becomes 4000.
			value = size / 2;
			limit = 4000;
		}
		break;
	case XSYBNCHAR:
		if (tds7) {
			fmt = "NCHAR(%u)";
			value = size / 2;
			limit = 4000;
		}
		break;
	case SYBVARIANT: if (tds7) fmt = "SQL_VARIANT"; break;
	default:
		TDSDUMP_LOG(TDS_DBG_ERROR, "Unknown type %d\n", type);
		break;
	}
	// Reached by unknown types and also by known ones that need TDS 7, whose cases leave fmt unset
	// on an older connection.
	if (!fmt) {
		out[0] = 0;
		return 0;
	}
	// Brings the length into the range the server accepts: before TDS 7 a VARBINARY of 300 bytes
	// is declared as 255. Formats without a %u take no notice of the number.
	value = value == 0 ? 1 : std::min(value, limit);
	snprintf(out, 40, fmt, static_cast<unsigned>(value));
	return 1;
}

// Writes the description of one parameter: name, status, type, size and collation. tds_put_data
// must follow for the same column with the same type and width, since the server reads the value
// by this description. Returns 0 after marking the request as dropped.
int tds_put_data_info(TDSSOCKET *tds, TDSCOLUMN *curcol, int flags)
{
	const bool tds7 = tds->tds_version >= 0x700;
	if (flags & TDS_PUT_DATA_WITH_NAME) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_put_data_info putting param_name \n");
		const size_t namelen = std::clamp<int>(curcol->column_namelen, 0, sizeof(curcol->column_name));
		if (tds7) {
			size_t len = 0;
			const char *name = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2), curcol->column_name,
							      static_cast<int>(namelen), &len);
			if (!name || len / 2 + ((flags & TDS_PUT_DATA_AT_PREFIX) ? 1 : 0) > 255) {
				// a parameter without its description would throw the server out of step
				if (name && name != curcol->column_name)
					free(const_cast<char *>(name));
				drop_request(tds, "tds_put_data_info: parameter name cannot be sent");
				return 0;
			}
			if (flags & TDS_PUT_DATA_AT_PREFIX) {
				// The length counts characters including the '@', which is then sent as the two
				// bytes of its UCS-2LE form.
				tds_put_byte(tds, static_cast<unsigned char>(len / 2 + 1));
				tds_put_n(tds, "@\0", 2);
			} else {
				tds_put_byte(tds, static_cast<unsigned char>(len / 2));
			}
			tds_put_n(tds, name, len);
			if (name != curcol->column_name)
				free(const_cast<char *>(name));
		} else {
			if (namelen > 255) {
				drop_request(tds, "tds_put_data_info: parameter name longer than its length byte");
				return 0;
			}
			tds_put_byte(tds, static_cast<unsigned char>(namelen));
			tds_put_n(tds, curcol->column_name, namelen);
		}
	} else {
		tds_put_byte(tds, 0);
	}

	TDSDUMP_LOG(TDS_DBG_ERROR, "tds_put_data_info putting status \n");
	tds_put_byte(tds, curcol->column_output ? 1 : 0);
	if (!tds7)
		tds_put_int(tds, curcol->column_usertype);
	const int wire = curcol->on_server.column_type;
	tds_put_byte(tds, static_cast<unsigned char>(wire));

	if (is_numeric_type(curcol->column_type)) {
		// The numeric types describe themselves by three bytes: storage size, precision and scale.
		// The size comes from the precision and not from the column's size fields.
		tds_put_byte(tds, static_cast<unsigned char>(numeric_bytes(curcol->column_prec)));
		tds_put_byte(tds, curcol->column_prec);
		tds_put_byte(tds, curcol->column_scale);
	} else {
		const size_t size = tds_fix_column_size(tds, curcol);
		switch (curcol->column_varint_size) {
		case 1: tds_put_byte(tds, static_cast<unsigned char>(size)); break;
		case 2: tds_put_smallint(tds, static_cast<TDS_SMALLINT>(size)); break;
		case 4: case 5: tds_put_int(tds, static_cast<TDS_INT>(size)); break;
		// A declared size of -1 marks the MAX types, whose real length comes with the value.
		case 8: tds_put_smallint(tds, -1); break;
		default: break;
		}
	}

	switch (wire) {
	case XSYBVARCHAR: case XSYBCHAR: case SYBTEXT: case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT:
		put_collation(tds);
		break;
	default:
		break;
	}

	if (!tds7) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "HERE! \n");
		tds_put_byte(tds, 0); // no locale information
	}
	return 1;
}

int tds_put_data_info_length(TDSSOCKET * /*tds*/, TDSCOLUMN *curcol, int flags)
{
	// Must stay in step with what tds_put_data_info writes for TDS 5.0. The 8 are name length 1,
	// status 1, user type 4, type 1 and locale 1. An unnamed numeric adds 2 for precision and
	// scale and 1 for its size byte, 11 in all.
	int len = 8;
	if (flags & TDS_PUT_DATA_WITH_NAME)
		len += std::clamp<int>(curcol->column_namelen, 0, sizeof(curcol->column_name));
	if (is_numeric_type(curcol->column_type))
		len += 2;
	// Width 5 names a type whose size is sent as a four-byte integer; for the other widths the
	// size takes as many bytes as the number says.
	len += curcol->column_varint_size == 5 ? 4 : curcol->column_varint_size;
	return len;
}

int tds_put_data(TDSSOCKET *tds, TDSCOLUMN *curcol)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_put_data: colsize = %d\n", curcol->column_cur_size);

	const int width = curcol->column_varint_size;
	if (curcol->column_cur_size < 0) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_put_data: null param\n");
		// The mark for NULL depends on the prefix: 0 for width 5 and for the one-byte width, -1 in
		// the prefix's own size for 2, 4 and 8. No value bytes follow.
		switch (width) {
		case 5: tds_put_int(tds, 0); break;
		case 4: tds_put_int(tds, -1); break;
		case 2: tds_put_smallint(tds, -1); break;
		case 8: tds_put_int8(tds, -1); break;
		default: tds_put_byte(tds, 0); break;
		}
		return 1;
	}

	const bool tds7 = tds->tds_version >= 0x700;
	const int wire = curcol->on_server.column_type;
	const unsigned char *src = value_bytes(curcol);
	size_t len = src ? static_cast<size_t>(curcol->column_cur_size) : 0;
	const char *converted = nullptr;
	bool failed = false;

	if (curcol->char_conv && curcol->char_conv->flags != TDS_ICONV_PLAIN_COPY && len) {
		size_t out_len = 0;
		converted = tds_convert_string(tds, curcol->char_conv, reinterpret_cast<const char *>(src),
					       static_cast<int>(std::min<size_t>(len, INT_MAX)), &out_len);
		if (converted) {
			len = out_len;
		} else {
			len = 0;
			// The failure is only noted here and acted on after the prefix has been handled. What
			// is written until then does no harm, because drop_request makes the whole message go
			// nowhere.
			failed = true;
		}
	}
	const bool own_copy = converted && converted != reinterpret_cast<const char *>(src);
	if (converted)
		src = reinterpret_cast<const unsigned char *>(converted);
	// Each way out after this point has to call release, otherwise a converted copy would be lost.
	auto release = [&]() {
		if (own_copy)
			free(const_cast<char *>(converted));
	};
	const size_t limit = value_limit(tds, curcol);
	auto too_long = [&]() {
		drop_request(tds, "tds_put_data: value longer than its declared size");
		release();
		return 0;
	};

	const bool numeric = is_numeric_type(tds7 ? wire : curcol->column_type);
	if (tds7) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_put_data: not null param varint_size = %d\n", width);
		switch (width) {
		case 8:
			if (len > limit)
				return too_long();
			// A MAX value is sent as its total length in eight bytes, then in one chunk with its
			// own four-byte length. Three bytes of data give 3, 3, the data and, at the end of
			// this function, a closing 0. For an empty value the chunk length 0 is itself the
			// closing mark, so no second one is sent.
			tds_put_int8(tds, static_cast<TDS_INT8>(len));
			tds_put_int(tds, static_cast<TDS_INT>(len));
			break;
		case 4:
			if (len > limit)
				return too_long();
			tds_put_int(tds, static_cast<TDS_INT>(len));
			break;
		case 2:
			if (len > limit)
				return too_long();
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
			break;
		case 1:
			if (numeric && src)
				len = numeric_bytes(reinterpret_cast<const TDS_NUMERIC *>(src)->precision);
			else if (len > limit)
				return too_long();
			tds_put_byte(tds, static_cast<unsigned char>(len));
			break;
		case 0:
			// Fixed-size types have no prefix; the server takes the size from the type, so exactly
			// that many bytes must follow, whatever column_cur_size says.
			len = static_cast<size_t>(std::max(0, tds_get_size_by_type(wire)));
			break;
		default:
			break;
		}
	} else {
		switch (width) {
		case 5:
			if (len > limit)
				return too_long();
			tds_put_int(tds, static_cast<TDS_INT>(len));
			break;
		case 4: {
			if (len > limit)
				return too_long();
			// A long value in TDS 5.0 is preceded by its 16-byte text pointer and 8-byte
			// timestamp. A parameter without a blob still has to send these fields, so they are
			// taken from an empty one.
			const auto *blob = reinterpret_cast<const TDSBLOB *>(curcol->column_data);
			static const TDSBLOB no_blob {};
			if (!blob)
				blob = &no_blob;
			tds_put_byte(tds, 16);
			tds_put_n(tds, blob->textptr, 16);
			tds_put_n(tds, blob->timestamp, 8);
			tds_put_int(tds, static_cast<TDS_INT>(len));
			break;
		}
		case 2:
			if (len > limit)
				return too_long();
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
			break;
		case 1:
			// A failed conversion has set len to 0, which would otherwise be taken for an empty
			// value below and sent as a filler byte with success.
			if (failed)
				break;
			if (numeric && src) {
				// The value is held in a TDS_NUMERIC record, whose size in memory is not its size
				// on the wire. The precision gives the bytes that are sent.
				len = numeric_bytes(reinterpret_cast<const TDS_NUMERIC *>(src)->precision);
			} else if (len == 0) {
				// a zero length is NULL here, so an empty value goes as one filler byte
				tds_put_byte(tds, 1);
				tds_put_byte(tds, is_char_type(curcol->column_type) ? ' ' : 0);
				release();
				return 1;
			} else if (len > limit) {
				return too_long();
			}
			tds_put_byte(tds, static_cast<unsigned char>(len));
			break;
		case 0:
			len = static_cast<size_t>(std::max(0, tds_get_size_by_type(curcol->column_type)));
			break;
		default:
			break;
		}
	}

	if (failed) {
		drop_request(tds, "tds_put_data: value cannot be converted");
		release();
		return 0;
	}

	if (!src) {
		// Here len is 0, except for a fixed-size type, whose size was set above.
		tds_put_n(tds, nullptr, len);
	} else if (numeric) {
		TDS_NUMERIC num;
		// Works on a copy, because the swap for TDS 7 changes the record in place and the caller's
		// value must stay usable for another execution.
		memcpy(&num, src, sizeof(num));
		if (tds7) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "swapping numeric data...\n");
			tds_swap_numeric(&num);
		}
		tds_put_n(tds, num.array, std::min(len, sizeof(num.array)));
	} else if (width > 2) {
		// Long values are plain bytes or text and go out as they stand; the order of bytes matters
		// only for the short types below.
		tds_put_n(tds, src, len);
	} else if (!converted && len == 8 && tds_get_conversion_type(curcol->column_type, 8) == SYBMONEY) {
		// memory holds the amount as one 64-bit count; the wire carries its high half first
		TDS_INT8 amount;
		// Copied out rather than read through a cast, as the source need not be aligned. An amount
		// of 0x0000000100000002 is sent as 1 and then as 2, and tds_put_int puts each half into
		// the connection's byte order.
		memcpy(&amount, src, 8);
		tds_put_int(tds, static_cast<TDS_INT>(amount >> 32));
		tds_put_int(tds, static_cast<TDS_INT>(static_cast<TDS_UINT>(amount & 0xFFFFFFFFu)));
	} else if (orders_differ(tds) && !converted && len < 64) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "swapping coltype %d\n", tds_get_conversion_type(curcol->column_type, static_cast<int>(len)));
		unsigned char copy[64];
		// The swap is done in a local copy so that the caller's value is not changed. Converted
		// text never comes here, since its bytes are already in wire form.
		memcpy(copy, src, len);
		tds_swap_datatype(tds_get_conversion_type(curcol->column_type, static_cast<int>(len)), copy);
		tds_put_n(tds, copy, len);
	} else {
		tds_put_n(tds, src, len);
	}
	if (tds7 && width == 8 && len)
		tds_put_int(tds, 0);
	release();
	return 1;
}

void tds_put_params(TDSSOCKET *tds, TDSPARAMINFO *info, int flags)
{
	// The length field covers everything after itself: the two bytes of the count and the
	// descriptions. It is computed again here although params_sendable did so, because a length
	// cut to 16 bits would make the server lose its place.
	int len = 2;
	for (int i = 0; i < info->num_cols; ++i)
		len += tds_put_data_info_length(tds, info->columns[i], flags);
	if (len > 0xFFFF) {
		drop_request(tds, "tds_put_params: parameter format longer than its length");
		return;
	}
	tds_put_byte(tds, TDS5_PARAMFMT_TOKEN);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_smallint(tds, info->num_cols);
	for (int i = 0; i < info->num_cols; ++i)
		tds_put_data_info(tds, info->columns[i], flags);
	// All descriptions come first and all values after them, in the same order. The server matches
	// them by position.
	tds_put_byte(tds, TDS5_PARAMS_TOKEN);
	for (int i = 0; i < info->num_cols; ++i)
		tds_put_data(tds, info->columns[i]);
}

/* ==== section: prepare and execute ==== */

namespace {

// A TDS5_DYNAMIC token; false (nothing written) when its 16-bit length cannot hold it.
bool fits_dynamic(const char *id, size_t text_len)
{
	// The 5 counts what put_dynamic writes besides the id and the text: operation, parameter flag,
	// id length and the two bytes of the text length.
	return strlen(id) + text_len + 5 <= 0xFFFF;
}

void put_dynamic(TDSSOCKET *tds, unsigned char op, bool with_params, const char *id, const char *text1,
		 const char *text2 = nullptr, const char *text3 = nullptr, const char *text4 = nullptr)
{
	const size_t idlen = strlen(id);
	// The text may come in up to four pieces so that the caller need not join "create proc ", the
	// id, " as " and the query in a buffer. Null pieces are skipped. Callers that pass a query
	// test fits_dynamic first, since the lengths are cut to 16 bits here.
	const char *parts[] = {text1, text2, text3, text4};
	size_t text_len = 0;
	for (const char *p : parts)
		text_len += p ? strlen(p) : 0;
	tds_put_byte(tds, TDS5_DYNAMIC_TOKEN);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(idlen + text_len + 5));
	tds_put_byte(tds, op);
	tds_put_byte(tds, with_params ? 1 : 0);
	tds_put_byte(tds, static_cast<unsigned char>(idlen));
	tds_put_n(tds, id, idlen);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(text_len));
	for (const char *p : parts)
		if (p)
			tds_put_n(tds, p, strlen(p));
}

char *copy_text(const char *s)
{
	const size_t len = strlen(s);
	char *p = static_cast<char *>(tds_malloc(len + 1));
	if (p)
		memcpy(p, s, len + 1);
	return p;
}

// The common body of prepare and prepare-and-execute.
int submit_prepare(TDSSOCKET *tds, const char *query, const char *id, TDSDYNAMIC **dyn_out, TDSPARAMINFO *params,
		   bool execute)
{
	// The record is created first because its id goes into the request. Each failure from here on
	// must free it again, which the fail helper below does.
	TDSDYNAMIC *dyn = tds_alloc_dynamic(tds, id);
	if (!dyn)
		return TDS_FAIL;
	if (tds->tds_version < 0x700) {
		// Before TDS 7 the text is kept: emulated execution writes it out anew each time with the
		// values put in.
		dyn->query = copy_text(query);
		if (!dyn->query) {
			tds_free_dynamic(tds, dyn);
			return TDS_FAIL;
		}
	}
	tds->cur_dyn = dyn;
	if (dyn_out)
		*dyn_out = dyn;

	auto fail = [&]() {
		// cur_dyn and the caller's pointer are cleared along with the record, so that neither
		// points at freed memory.
		tds->cur_dyn = nullptr;
		tds_free_dynamic(tds, dyn);
		if (dyn_out)
			*dyn_out = nullptr;
		return TDS_FAIL;
	};

	if (tds->tds_version < 0x700 && tds->tds_version != 0x500) {
		// These versions cannot prepare on the server. Nothing is sent and the state is not
		// changed, so there is no reply to read; tds_submit_execute later sends the text with its
		// values.
		dyn->emulated = 1;
		return TDS_SUCCEED;
	}

	if (tds->tds_version == 0x500) {
		const bool as_proc = tds_get_req_capability(tds, 48) != 0;
		// With as_proc the statement is wrapped as create proc, the id, as and the query. The two
		// fixed pieces have 12 and 4 characters, which is the 16 here; the id occurs once more, in
		// the text.
		const size_t text_len = strlen(query) + (as_proc ? strlen(dyn->id) + 16 : 0);
		if (!fits_dynamic(dyn->id, text_len))
			return fail();
		if (tds_request_open(tds) != TDS_SUCCEED)
			return fail();
		tds->out_flag = TDS_PKT_NORMAL;
		if (as_proc)
			put_dynamic(tds, DYNAMIC_OP_PREPARE, false, dyn->id, "create proc ", dyn->id, " as ", query);
		else
			put_dynamic(tds, DYNAMIC_OP_PREPARE, false, dyn->id, query);
	} else {
		Tds7Text text;
		// All conversions come before the request opens, so a text or type that cannot be sent
		// leaves the connection untouched.
		if (!text.convert(tds, query) || !text.define_from_query(tds, params))
			return fail();
		if ((execute && !params_sendable(tds, params, 0)) || tds_request_open(tds) != TDS_SUCCEED)
			return fail();
		open_tds7_call(tds);
		if (execute)
			put_rpc_name(tds, "sp_prepexec", TDS_SP_PREPEXEC);
		else
			put_rpc_name(tds, "sp_prepare", TDS_SP_PREPARE);
		tds_put_smallint(tds, 0);
		// An output parameter that starts as NULL and brings back the handle. Until that reply is
		// read, dyn->num_id stays unset and tds_submit_execute refuses the record.
		put_int_param(tds, true, nullptr);
		tds7_put_params_definition(tds, text.def, text.def_len);
		tds7_put_query_params(tds, text.text, text.len);
		if (execute) {
			// sp_prepexec runs the statement at once and needs the values here. sp_prepare takes
			// an options number in the same place.
			put_values(tds, params);
		} else {
			put_int_param(tds, false, 1);
		}
		tds->internal_sp_called = execute ? TDS_SP_PREPEXEC : TDS_SP_PREPARE;
	}

	if (tds_query_flush_packet(tds) == TDS_SUCCEED)
		return TDS_SUCCEED;
	// A request that failed to go out left the state at pending, and with no reply to come nothing
	// would end it. A closed connection keeps its state.
	if (tds->state != TDS_DEAD)
		tds_set_state(tds, TDS_IDLE);
	return fail();
}

} // namespace

int tds_submit_prepare(TDSSOCKET *tds, const char *query, const char *id, TDSDYNAMIC **dyn_out, TDSPARAMINFO *params)
{
	if (!query)
		return TDS_FAIL;
	return submit_prepare(tds, query, id, dyn_out, params, false);
}

int tds8_submit_prepexec(TDSSOCKET *tds, const char *query, const char *id, TDSDYNAMIC **dyn_out, TDSPARAMINFO *params)
{
	if (!query || tds->tds_version < 0x700)
		return TDS_FAIL;
	return submit_prepare(tds, query, id, dyn_out, params, true);
}

int tds_submit_execdirect(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params)
{
	if (!query)
		return TDS_FAIL;

	if (tds->tds_version < 0x700) {
		// An empty list is the same as none, which lets a statement without parameters take the
		// direct way below.
		if (params && params->num_cols == 0)
			params = nullptr;
		TDSDYNAMIC *dyn = tds_alloc_dynamic(tds, nullptr);
		if (!dyn)
			return TDS_FAIL;

		if (tds->tds_version == 0x500 && !params) {
			// the record stays in the list so that the reply can be matched to it
			if (!fits_dynamic(dyn->id, strlen(query) + strlen(dyn->id) + 16)
			    || tds_request_open(tds) != TDS_SUCCEED) {
				tds_free_dynamic(tds, dyn);
				return TDS_FAIL;
			}
			tds->cur_dyn = dyn;
			tds->out_flag = TDS_PKT_NORMAL;
			put_dynamic(tds, DYNAMIC_OP_EXEC_IMMEDIATE, false, dyn->id, "create proc ", dyn->id, " as ", query);
			return tds_query_flush_packet(tds);
		}

		dyn->emulated = 1;
		// This path writes the values into the text, so it needs neither a preparation nor a
		// record that outlives the call. The record is freed at the end whatever the result.
		dyn->query = copy_text(query);
		int rc = TDS_FAIL;
		if (dyn->query && tds_request_open(tds) == TDS_SUCCEED) {
			dyn->params = params;
			// Writes into the open request without flushing it. A refusal has written nothing, so
			// setting the state back to idle is enough; a success still has to be flushed here.
			rc = tds_send_emulated_execute(tds, dyn->query, dyn->params);
			dyn->params = nullptr; // the caller keeps its list
			if (rc == TDS_SUCCEED)
				rc = tds_query_flush_packet(tds);
			else
				tds_set_state(tds, TDS_IDLE);
		}
		tds_free_dynamic(tds, dyn);
		return rc;
	}

	Tds7Text text;
	// The list is built from the placeholders even when there are no parameters. A text without
	// any gives an empty list, and send_executesql then sends it as NULL.
	if (!text.convert(tds, query) || !text.define_from_query(tds, params))
		return TDS_FAIL;
	return send_executesql(tds, text, true, params);
}

void tds7_send_execute(TDSSOCKET *tds, TDSDYNAMIC *dyn)
{
	// Writes the call into a request that is already open, and does not flush, so that
	// tds_submit_execute can send one call and tds_multiple_execute several in one message. The
	// number 0 makes put_rpc_name use the name. The handle comes first, then the values by
	// position.
	put_rpc_name(tds, "sp_execute", 0);
	tds_put_smallint(tds, 0);
	put_int_param(tds, false, dyn->num_id);
	put_values(tds, dyn->params);
	tds->internal_sp_called = TDS_SP_EXECUTE;
}

int tds_submit_execute(TDSSOCKET *tds, TDSDYNAMIC *dyn)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_submit_execute()\n");
	if (!dyn)
		return TDS_FAIL;
	// Native means that the server holds the prepared statement and the values go as typed
	// parameters. Emulated execution makes its own check, for literals, inside
	// tds_send_emulated_execute.
	const bool native = tds->tds_version >= 0x700 || (tds->tds_version == 0x500 && !dyn->emulated);
	if (native && !params_sendable(tds, dyn->params, 0))
		return TDS_FAIL;
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds->cur_dyn = dyn;

	if (tds->tds_version >= 0x700) {
		if (!dyn->num_id) {
			// the handle arrives with the reply to the preparation
			tds_set_state(tds, TDS_IDLE);
			return TDS_FAIL;
		}
		open_tds7_call(tds);
		tds7_send_execute(tds, dyn);
	} else if (tds->tds_version == 0x500 && !dyn->emulated) {
		// The server has accepted the statement by now, so the text kept for emulation is no
		// longer needed. free takes a null pointer on later executions.
		free(dyn->query);
		dyn->query = nullptr;
		const bool with_params = dyn->params && dyn->params->num_cols > 0;
		tds->out_flag = TDS_PKT_NORMAL;
		put_dynamic(tds, DYNAMIC_OP_EXECUTE, with_params, dyn->id, nullptr);
		if (with_params)
			tds_put_params(tds, dyn->params, 0);
	} else {
		// The emulated way makes its checks before writing, so after a refusal the request is
		// still empty and can be given up by going idle.
		if (!dyn->query || tds_send_emulated_execute(tds, dyn->query, dyn->params) != TDS_SUCCEED) {
			tds_set_state(tds, TDS_IDLE);
			return TDS_FAIL;
		}
	}
	return tds_query_flush_packet(tds);
}

// Says whether the server holds something for this record. From TDS 7 that takes a handle, so 0 is
// returned when num_id is still 0; before TDS 7 an emulated record was not sent at all.
int tds_needs_unprepare(TDSSOCKET *tds, TDSDYNAMIC *dyn)
{
	if (!dyn)
		return 0;
	if (tds->tds_version >= 0x700 && !dyn->num_id)
		return 0;
	return dyn->emulated ? 0 : 1;
}

int tds_submit_unprepare(TDSSOCKET *tds, TDSDYNAMIC *dyn)
{
	if (!dyn)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_submit_unprepare() %s\n", dyn->id);
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds->cur_dyn = dyn;

	if (tds->tds_version < 0x700) {
		if (dyn->emulated) {
			// nothing to release on the server; a trivial batch gives the caller a reply to read
			tds->out_flag = TDS_PKT_QUERY;
			tds_put_string(tds, "select 1 where 0=1", -1);
		} else {
			tds->out_flag = TDS_PKT_NORMAL;
			put_dynamic(tds, DYNAMIC_OP_DEALLOC, false, dyn->id, nullptr);
		}
	} else {
		open_tds7_call(tds);
		put_rpc_name(tds, "sp_unprepare", TDS_SP_UNPREPARE);
		tds_put_smallint(tds, 0);
		// The handle is the procedure's one argument. The record itself is not freed here; cur_dyn
		// points at it while the reply is read.
		put_int_param(tds, false, dyn->num_id);
		tds->internal_sp_called = TDS_SP_UNPREPARE;
	}
	return tds_query_flush_packet(tds);
}

/* ==== section: procedure calls (RPC) ==== */

int tds_submit_rpc(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params)
{
	if (!rpc_name)
		return TDS_FAIL;
	// A missing list is the same as an empty one from here on, so the loops and tests below use n.
	const int n = params ? params->num_cols : 0;
	if (tds->tds_version == 0x500 && strlen(rpc_name) > 255) {
		// the token keeps the name's length in one byte
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_rpc: procedure name too long\n");
		return TDS_FAIL;
	}
	// From TDS 5.0 values travel as typed parameters with names. Before that the call becomes SQL
	// text, so the names themselves and the literal form of each value are checked instead.
	if (tds->tds_version >= 0x500 ? !params_sendable(tds, params, TDS_PUT_DATA_WITH_NAME)
				      : !emulated_rpc_sendable(tds, rpc_name, params))
		return TDS_FAIL;
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	// The reply belongs to no prepared statement; a pointer left from an earlier one would tie the
	// results to it.
	tds->cur_dyn = nullptr;

	if (tds->tds_version >= 0x700) {
		tds->out_flag = TDS_PKT_RPC;
		size_t len = 0;
		const char *name = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2), rpc_name, -1, &len);
		if (!name) {
			// Nothing has been written to the request yet, so going back to idle is all that is
			// needed.
			tds_set_state(tds, TDS_IDLE);
			return TDS_FAIL;
		}
		if (tds->tds_version >= 0x702)
			tds_start_query(tds);
		// The length counts characters, while len counts bytes of UCS-2LE.
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len / 2));
		tds_put_n(tds, name, len);
		if (name != rpc_name)
			free(const_cast<char *>(name));
		tds_put_smallint(tds, 0);
		for (int i = 0; i < n; ++i) {
			tds_put_data_info(tds, params->columns[i], TDS_PUT_DATA_WITH_NAME);
			tds_put_data(tds, params->columns[i]);
		}
		return tds_query_flush_packet(tds);
	}
	if (tds->tds_version == 0x500) {
		const size_t len = strlen(rpc_name);
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, TDS_DBRPC_TOKEN);
		// The length covers the name's length byte and the two option bytes as well: the name
		// sp_who with 6 characters gives 9.
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len + 3));
		tds_put_byte(tds, static_cast<unsigned char>(len));
		tds_put_n(tds, rpc_name, len);
		// The option value 2 says that parameters follow. Sending it without them would leave the
		// server waiting for a parameter list.
		tds_put_smallint(tds, n > 0 ? 2 : 0);
		if (n > 0)
			tds_put_params(tds, params, TDS_PUT_DATA_WITH_NAME);
		return tds_query_flush_packet(tds);
	}
	if (tds->tds_version < 0x500)
		return tds_send_emulated_rpc(tds, rpc_name, params);

	// Reached by version numbers between 5.0 and 7.0, which none of the branches handles. The
	// request was opened but is still empty.
	tds_set_state(tds, TDS_IDLE);
	return TDS_FAIL;
}

/* ==== section: emulated procedure calls (an EXEC in a language request) ==== */

int tds_send_emulated_rpc(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params)
{
	// Builds a batch with a variable for each output parameter. Input @a with 5 and output @b with
	// 7, both integers, for a procedure p give: DECLARE @P1 INT SET @P1=7 EXEC p @a=5,@b=@P1
	// OUTPUT. The caller has checked names and values with emulated_rpc_sendable and has opened
	// the request.
	const int n = params ? params->num_cols : 0;
	tds->out_flag = TDS_PKT_QUERY;
	char buf[80];
	for (int i = 0, k = 0; i < n; ++i) {
		TDSCOLUMN *param = params->columns[i];
		if (!param->column_output)
			continue;
		++k;
		char decl[40];
		tds_get_column_declaration(tds, param, decl);
		snprintf(buf, sizeof(buf), " DECLARE @P%d ", k);
		tds_put_string(tds, buf, -1);
		tds_put_string(tds, decl, -1);
		snprintf(buf, sizeof(buf), " SET @P%d=", k);
		tds_put_string(tds, buf, -1);
		tds_put_param_as_string(tds, params, i);
	}
	tds_put_string(tds, " EXEC ", -1);
	tds_put_string(tds, rpc_name, -1);
	// k counts output parameters alone and starts again from 0. Both loops go through the list in
	// the same order, so the numbers here meet the variables declared above.
	for (int i = 0, k = 0; i < n; ++i) {
		TDSCOLUMN *param = params->columns[i];
		tds_put_string(tds, i ? "," : " ", 1);
		const int namelen = std::clamp<int>(param->column_namelen, 0, sizeof(param->column_name));
		if (namelen > 0) {
			tds_put_string(tds, param->column_name, namelen);
			tds_put_string(tds, "=", 1);
		}
		if (param->column_output) {
			snprintf(buf, sizeof(buf), "@P%d OUTPUT", ++k);
			tds_put_string(tds, buf, -1);
		} else {
			tds_put_param_as_string(tds, params, i);
		}
	}
	return tds_query_flush_packet(tds);
}

/* ==== section: emulated execution (values written as literals) ==== */

namespace {

const char tds_hex_digits[] = "0123456789abcdef";

bool is_national_type(int t)
{
	return t == SYBNTEXT || t == SYBNVARCHAR || t == XSYBNVARCHAR || t == XSYBNCHAR;
}

void put_hex(TDSSOCKET *tds, const unsigned char *src, size_t len)
{
	// Collects digits so that not each byte costs a call. The size is even and digits are added in
	// pairs, so a piece holds 128 bytes. The bytes 0A FF give 0x0aff, and an empty value gives 0x.
	char area[256];
	size_t used = 0;
	tds_put_string(tds, "0x", 2);
	for (size_t i = 0; i < len; ++i) {
		if (used + 2 > sizeof(area)) {
			tds_put_string(tds, area, static_cast<int>(used));
			used = 0;
		}
		area[used++] = tds_hex_digits[src[i] >> 4];
		area[used++] = tds_hex_digits[src[i] & 0x0f];
	}
	if (used)
		tds_put_string(tds, area, static_cast<int>(used));
}

// How a value is written into statement text.
enum class LiteralKind { none, binary, text, datetime, quoted, bare };

LiteralKind literal_kind(const TDSCOLUMN *col)
{
	switch (col->column_type) {
	case SYBIMAGE: case SYBVARBINARY: case SYBBINARY: case XSYBVARBINARY: case XSYBBINARY:
		return LiteralKind::binary;
	case SYBNTEXT: case SYBNVARCHAR: case XSYBNVARCHAR: case XSYBNCHAR:
	case SYBTEXT: case SYBVARCHAR: case SYBCHAR: case XSYBVARCHAR: case XSYBCHAR:
		return LiteralKind::text;
	case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN:
		return LiteralKind::datetime;
	case SYBUNIQUE:
		return LiteralKind::quoted;
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBINTN:
	case SYBUINT1: case SYBUINT2: case SYBUINT4: case SYBUINT8: case SYBUINTN:
	case SYBFLT8: case SYBREAL: case SYBFLTN:
	case SYBMONEY: case SYBMONEY4: case SYBMONEYN:
	case SYBNUMERIC: case SYBDECIMAL:
	case SYBBIT: case SYBBITN:
		return LiteralKind::bare;
	default:
		// long binary, variants, XML and the rest: written bare they would be other SQL
		return LiteralKind::none;
	}
}

// A date and time in the one form every server reads alike, whatever its language and date
// format settings: 'yyyymmdd hh:mm:ss.mmm'. The client's locale never shapes it.
bool datetime_literal(const TDSCOLUMN *col, const char *src, size_t len, char out[48])
{
	// Turns the nullable type into the fixed one its length stands for. The tests after it make
	// sure that as many bytes are present as the cracking routine reads for that type.
	const int type = tds_get_conversion_type(col->column_type, static_cast<int>(len));
	if (!src || (type == SYBDATETIME && len != 8) || (type == SYBDATETIME4 && len != 4)
	    || (type != SYBDATETIME && type != SYBDATETIME4))
		return false;
	TDSDATEREC dr;
	if (!tds_datecrack(type, src, &dr))
		return false;
	// the cracked month counts from 0
	snprintf(out, 48, "'%04d%02d%02d %02d:%02d:%02d.%03d'", dr.year, dr.month + 1, dr.day, dr.hour,
		 dr.minute, dr.second, dr.millisecond);
	return true;
}

} // namespace

void tds_quote_and_put(TDSSOCKET *tds, const char *s, const char *end)
{
	// Written in pieces that end just after a quote (the quote then starts the next piece
	// again): a quote byte is never part of a multi-byte character, so no piece splits one.
	const char *piece = s;
	// Each quote is sent twice, as the end of one piece and the start of the next: it's goes out
	// as it' and 's, which makes it''s. For a quote at the very end the last piece is that quote
	// alone.
	for (const char *p = s; p < end; ++p) {
		if (*p != '\'')
			continue;
		tds_put_string(tds, piece, static_cast<int>(p + 1 - piece));
		piece = p;
	}
	if (end > piece)
		tds_put_string(tds, piece, static_cast<int>(end - piece));
}

// Writes one value as SQL text into the open request. Callers check the values beforehand with
// literal_sendable; should one still fail here, the request is marked as dropped, since part of
// its text may already be written.
int tds_put_param_as_string(TDSSOCKET *tds, TDSPARAMINFO *params, int n)
{
	TDSCOLUMN *curcol = params->columns[n];
	const int type = curcol->column_type;
	if (curcol->column_cur_size < 0) {
		// Before TDS 7 a NULL of the text and image types is written as an empty literal instead
		// of NULL.
		tds_put_string(tds, tds->tds_version < 0x700 && (type == SYBIMAGE || type == SYBTEXT) ? "''" : "NULL", -1);
		return TDS_SUCCEED;
	}
	const LiteralKind kind = literal_kind(curcol);
	if (kind == LiteralKind::none) {
		drop_request(tds, "tds_put_param_as_string: no literal for the type");
		return TDS_FAIL;
	}

	const char *src = reinterpret_cast<const char *>(value_bytes(curcol));
	size_t len = src ? static_cast<size_t>(curcol->column_cur_size) : 0;
	const char *converted = nullptr;
	// From TDS 7 the text goes through the client-to-UCS-2 slot as it is written; converting
	// it for the server first would convert it twice.
	if (tds->tds_version < 0x700 && curcol->char_conv && curcol->char_conv->flags != TDS_ICONV_PLAIN_COPY
	    && len) {
		size_t out_len = 0;
		converted = tds_convert_string(tds, curcol->char_conv, src, static_cast<int>(std::min<size_t>(len, INT_MAX)),
					       &out_len);
		if (!converted) {
			drop_request(tds, "tds_put_param_as_string: value cannot be converted");
			return TDS_FAIL;
		}
		// tds_convert_string may return its input. Setting converted to null then lets release
		// free it without a further test.
		if (converted == src)
			converted = nullptr;
		else
			src = converted;
		len = out_len;
	}
	auto release = [&]() { free(const_cast<char *>(converted)); };

	switch (kind) {
	case LiteralKind::binary:
		put_hex(tds, reinterpret_cast<const unsigned char *>(src), len);
		break;
	case LiteralKind::text:
		// the memory type of a national value is its plain twin: the wire type tells them apart
		tds_put_string(tds, is_national_type(type) || is_national_type(curcol->on_server.column_type) ? "N'" : "'", -1);
		tds_quote_and_put(tds, src, src + len);
		tds_put_string(tds, "'", 1);
		break;
	case LiteralKind::datetime: {
		char text[48];
		if (!datetime_literal(curcol, src, len, text)) {
			release();
			drop_request(tds, "tds_put_param_as_string: not a date and time");
			return TDS_FAIL;
		}
		tds_put_string(tds, text, -1);
		break;
	}
	case LiteralKind::quoted:
	case LiteralKind::bare: {
		CONV_RESULT cr;
		// The nullable types are turned into fixed ones by the column's size before the
		// conversion. On success cr.c is a heap buffer of rc characters that has to be freed here.
		const TDS_INT rc = tds_convert(tds->tds_ctx, tds_get_conversion_type(type, curcol->column_size), src,
					       static_cast<TDS_UINT>(len), SYBCHAR, &cr);
		if (rc < 0) {
			release();
			drop_request(tds, "tds_put_param_as_string: value cannot be written as text");
			return TDS_FAIL;
		}
		if (kind == LiteralKind::quoted) {
			tds_put_string(tds, "'", 1);
			// A quoted value passes through the same doubling of quotes as text does, so the
			// literal stays closed whatever the conversion gives.
			tds_quote_and_put(tds, cr.c, cr.c + rc);
			tds_put_string(tds, "'", 1);
		} else {
			tds_put_string(tds, cr.c, rc);
		}
		free(cr.c);
		break;
	}
	case LiteralKind::none:
		break;
	}
	release();
	return TDS_SUCCEED;
}

namespace {

// The literal of a value can be written: its type has a literal form, its text converts for
// the server and a value converted to text converts. Checked before anything is written.
bool literal_sendable(TDSSOCKET *tds, TDSCOLUMN *col)
{
	if (col->column_cur_size < 0)
		return true;
	// Follows the same cases as tds_put_param_as_string, as a rehearsal that writes nothing. A
	// change in how one of them treats a type must be made in the other too.
	const LiteralKind kind = literal_kind(col);
	if (kind == LiteralKind::none) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "no literal form for a value of type %d\n", col->column_type);
		return false;
	}
	const char *src = reinterpret_cast<const char *>(value_bytes(col));
	const size_t len = src ? static_cast<size_t>(col->column_cur_size) : 0;
	if (kind == LiteralKind::text) {
		// The conversion that the text will meet on its way: the column's own before TDS 7, the
		// client-to-UCS-2 one from TDS 7 on, where tds_put_param_as_string leaves the column's
		// converter aside.
		TDSICONV *conv = tds->tds_version < 0x700 ? col->char_conv : conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2);
		if (!len || !conv || conv->flags == TDS_ICONV_PLAIN_COPY)
			return true;
		size_t out_len = 0;
		const char *converted = tds_convert_string(tds, conv, src, static_cast<int>(std::min<size_t>(len, INT_MAX)),
							   &out_len);
		if (!converted) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "a text value cannot be converted for the server\n");
			return false;
		}
		if (converted != src)
			free(const_cast<char *>(converted));
		return true;
	}
	if (kind == LiteralKind::datetime) {
		char text[48];
		return datetime_literal(col, src, len, text);
	}
	if (kind == LiteralKind::binary)
		return true;
	CONV_RESULT cr;
	const TDS_INT rc = tds_convert(tds->tds_ctx, tds_get_conversion_type(col->column_type, col->column_size), src,
				       static_cast<TDS_UINT>(len), SYBCHAR, &cr);
	if (rc < 0)
		return false;
	free(cr.c);
	return true;
}

bool literals_sendable(TDSSOCKET *tds, TDSPARAMINFO *params, int count)
{
	// Goes by the number of placeholders and not by the length of the list, since surplus
	// parameters are not written. The caller has made sure that count does not exceed the list;
	// with count 0 params may be null.
	for (int i = 0; i < count; ++i)
		if (!literal_sendable(tds, params->columns[i]))
			return false;
	return true;
}

// Characters of a plain identifier; bytes above ASCII are letters of the client's set.
bool identifier_char(unsigned char c)
{
	return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

// One part of an object name: plain, [bracketed] with ]] for ], or "quoted" with "" for ".
// Returns the end of the part, or nullptr when it is none of these.
const char *identifier_part(const char *p)
{
	if (*p == '[' || *p == '"') {
		const char close = *p == '[' ? ']' : '"';
		for (++p; *p; ++p) {
			if (*p != close)
				continue;
			// For [a]]b].x the first closing bracket is doubled and passed, the second ends the
			// part, and the result points at the dot. A part that is never closed gives nullptr.
			if (p[1] != close)
				return p + 1;
			++p;
		}
		return nullptr;
	}
	const char *start = p;
	// A plain part cannot start with a digit or '$', though both may follow later.
	if (ascii_digit(static_cast<unsigned char>(*p)) || *p == '$')
		return nullptr;
	while (*p && identifier_char(static_cast<unsigned char>(*p)))
		++p;
	return p == start ? nullptr : p;
}

// A procedure name as it may stand in the text of an EXEC: up to four parts separated by
// dots (server, database, owner, procedure), the leading ones possibly empty (db..proc).
// Anything else could carry more SQL than the call.
bool valid_procedure_name(const char *name)
{
	const char *p = name;
	for (int part = 0; part < 4; ++part) {
		// An empty part is accepted when a dot ends it and it is not the fourth. In db..proc the
		// first part ends at a dot, the second is empty, and proc ends the text. A name ending in
		// a dot fails, because identifier_part finds nothing after it, and a fifth part fails when
		// the loop runs out.
		const char *end = *p == '.' && part < 3 ? p : identifier_part(p);
		if (!end)
			return false;
		if (*end == 0)
			return end != p;
		if (*end != '.')
			return false;
		p = end + 1;
	}
	return false;
}

// A parameter name as it may stand before '=' in an EXEC: '@' and identifier characters.
bool valid_parameter_name(const char *name, size_t len)
{
	// A lone '@' is refused, as at least one character must follow it. The length is passed in
	// because the name need not be zero-terminated.
	if (len < 2 || name[0] != '@')
		return false;
	for (size_t i = 1; i < len; ++i)
		if (!identifier_char(static_cast<unsigned char>(name[i])))
			return false;
	return true;
}

bool emulated_rpc_sendable(TDSSOCKET *tds, const char *rpc_name, TDSPARAMINFO *params)
{
	if (!valid_procedure_name(rpc_name)) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_rpc: not a procedure name\n");
		return false;
	}
	const int n = params ? params->num_cols : 0;
	for (int i = 0; i < n; ++i) {
		TDSCOLUMN *param = params->columns[i];
		const size_t namelen = std::clamp<int>(param->column_namelen, 0, sizeof(param->column_name));
		if (namelen && !valid_parameter_name(param->column_name, namelen)) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_rpc: not a parameter name\n");
			return false;
		}
		if (!literal_sendable(tds, param))
			return false;
		// an output value is set into a variable of the declared size, which would cut it
		size_t len = 0;
		// Only character and binary types are declared with a length that could cut the value. The
		// others take the size of their type and need no comparison.
		const int decl_type = tds_get_conversion_type(param->on_server.column_type, param->on_server.column_size);
		const bool sized = decl_type == SYBCHAR || decl_type == SYBVARCHAR || decl_type == SYBBINARY
				   || decl_type == SYBVARBINARY || decl_type == XSYBCHAR || decl_type == XSYBVARCHAR
				   || decl_type == XSYBBINARY || decl_type == XSYBVARBINARY;
		if (param->column_output && sized && param->column_cur_size >= 0
		    && (!wire_value_length(tds, param, &len) || len > std::min<size_t>(value_limit(tds, param), 255))) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_rpc: output value longer than its declaration\n");
			return false;
		}
	}
	return true;
}

} // namespace

int tds_send_emulated_execute(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params)
{
	const int count = tds_count_placeholders(query);
	// Each placeholder needs a value; more parameters than placeholders are accepted and the rest
	// ignored. This and the next test come before the first byte, so TDS_FAIL from here means that
	// nothing was written.
	if (count && (!params || count > params->num_cols))
		return TDS_FAIL;
	if (!literals_sendable(tds, params, count))
		return TDS_FAIL;
	tds->out_flag = TDS_PKT_QUERY;
	if (!count) {
		// The terminator sets the length. Neither here nor below is the request flushed or its
		// state changed; that is the caller's part, which lets batched requests join several
		// statements.
		tds_put_string(tds, query, -1);
		return TDS_SUCCEED;
	}
	const char *s = query;
	// Text and literals alternate: a = ? and b = ? with 5 and x becomes a = 5 and b = 'x'. The
	// scanner is the one that counted, so i stays below count.
	for (int i = 0;; ++i) {
		const char *e = tds_next_placeholder(s);
		tds_put_string(tds, s, static_cast<int>(e ? e - s : strlen(s)));
		if (!e)
			break;
		// every literal was found writable above; one that fails still drops the request
		tds_put_param_as_string(tds, params, i);
		s = e + 1;
	}
	return TDS_SUCCEED;
}

/* ==== section: batched requests ==== */

int tds_multiple_init(TDSSOCKET *tds, TDSMULTIPLE *multiple, TDS_MULTIPLE_TYPE type)
{
	multiple->type = type;
	// Bit 1 records that an item has been written, which tells the next one to put a separator in
	// front.
	multiple->flags = 0;
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	// Prepared executions can be sent as procedure calls from TDS 7 on. In all other cases the
	// items are SQL text in one batch.
	tds->out_flag = type != TDS_MULTIPLE_QUERY && tds->tds_version >= 0x700 ? TDS_PKT_RPC : TDS_PKT_QUERY;
	// The transaction headers open the message and are sent once, not for each item.
	if (tds->tds_version >= 0x702)
		tds_start_query(tds);
	return TDS_SUCCEED;
}

namespace {

bool item_sendable(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params)
{
	const int count = tds_count_placeholders(query);
	// The same conditions that tds_send_emulated_execute tests, asked ahead of time so that the
	// separator is written only for an item that will follow.
	return !count || (params && count <= params->num_cols && literals_sendable(tds, params, count));
}

} // namespace

int tds_multiple_query(TDSSOCKET *tds, TDSMULTIPLE *multiple, const char *query, TDSPARAMINFO *params)
{
	// checked first so that a refused item leaves no blank behind either
	if (!item_sendable(tds, query, params))
		return TDS_FAIL;
	if (multiple->flags & 1)
		tds_put_string(tds, " ", 1);
	multiple->flags |= 1;
	// A refused item leaves the request open, with the items before it intact; the caller can add
	// others or finish with tds_multiple_done.
	return tds_send_emulated_execute(tds, query, params);
}

int tds_multiple_execute(TDSSOCKET *tds, TDSMULTIPLE *multiple, TDSDYNAMIC *dyn)
{
	if (tds->tds_version < 0x700) {
		if (!dyn->query || !item_sendable(tds, dyn->query, dyn->params))
			return TDS_FAIL;
		if (multiple->flags & 1)
			tds_put_string(tds, " ", 1);
		multiple->flags |= 1;
		return tds_send_emulated_execute(tds, dyn->query, dyn->params);
	}
	// Checked before the separator is written, because a separator without a call after it would
	// break the message.
	if (!params_sendable(tds, dyn->params, 0))
		return TDS_FAIL;
	// Calls in one message are divided by a single byte, whose value changed with TDS 7.2. The
	// first call has none in front, and none follows the last.
	if (multiple->flags & 1)
		tds_put_byte(tds, tds->tds_version >= 0x702 ? 0xFF : 0x80);
	multiple->flags |= 1;
	tds7_send_execute(tds, dyn);
	return TDS_SUCCEED;
}

int tds_multiple_done(TDSSOCKET *tds, TDSMULTIPLE * /*multiple*/)
{
	// One flush ends the message; the replies to all its items then arrive in a single stream.
	return tds_query_flush_packet(tds);
}

/* ==== section: cursors ==== */

namespace {

size_t cursor_name_len(const TDSCURSOR *cursor)
{
	// At most 255, as the tokens keep the length of the name in one byte. A cursor without a name
	// gives 0.
	return cursor->cursor_name ? strnlen(cursor->cursor_name, 255) : 0;
}

// A collected TDS 5.0 request: opened here unless the caller's flag says it is open already.
bool tds5_cursor_request(TDSSOCKET *tds, int *something_to_send)
{
	// Several cursor commands can share one TDS 5.0 request. The first caller opens it, and the
	// flag tells the next ones to append.
	if (!*something_to_send) {
		if (tds_request_open(tds) != TDS_SUCCEED)
			return false;
		tds->out_flag = TDS_PKT_NORMAL;
	}
	// A flag that says "open" is not enough: the connection must still be collecting a request of
	// the matching packet type, or the token would land in something else.
	return tds->state == TDS_QUERYING && tds->out_flag == TDS_PKT_NORMAL;
}

void put_cursor_proc(TDSSOCKET *tds, const char *name, int number, TDS_SMALLINT options)
{
	put_rpc_name(tds, name, number);
	tds_put_smallint(tds, options);
}

} // namespace

void tds_set_cur_cursor(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	// the new reference first: the old one may be the last reference to this very cursor
	if (cursor)
		++cursor->ref_count;
	tds_release_cursor(tds, tds->cur_cursor);
	tds->cur_cursor = cursor;
}

int tds_cursor_declare(TDSSOCKET *tds, TDSCURSOR *cursor, TDSPARAMINFO * /*params*/, int *something_to_send)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_declare() cursor id = %d\n", cursor->cursor_id);
	if (tds->tds_version >= 0x700) {
		// Nothing is sent from TDS 7 on, since sp_cursoropen carries the statement and declares
		// the cursor as it opens it. Only the status bits are kept up to date.
		cursor->srv_status |= 0x01 | 0x04 | 0x08;
		return TDS_SUCCEED;
	}
	if (tds->tds_version != 0x500)
		return TDS_FAIL; // no cursors before TDS 5.0

	const size_t n = cursor_name_len(cursor);
	const size_t qlen = cursor->query ? strlen(cursor->query) : 0;
	const bool opened_here = !*something_to_send;
	// The 6 are the fixed bytes written below: name length, options, status, two bytes of
	// statement length and the count of update columns.
	if (n + qlen + 6 > 0xFFFF) {
		// the token's 16-bit length cannot carry the statement
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_cursor_declare: statement too long\n");
		return TDS_FAIL;
	}
	if (!tds5_cursor_request(tds, something_to_send)) {
		// Only a request that this call opened is given up. One that the caller was already
		// collecting may hold other commands and is left as it is.
		if (opened_here && tds->state == TDS_QUERYING)
			tds_set_state(tds, TDS_IDLE);
		return TDS_FAIL;
	}
	tds_put_byte(tds, 0x86); // CURDECLARE
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(n + qlen + 6));
	TDSDUMP_LOG(TDS_DBG_ERROR, "size = %u\n", static_cast<unsigned>(n + qlen + 6));
	tds_put_byte(tds, static_cast<unsigned char>(n));
	tds_put_n(tds, cursor->cursor_name, n);
	tds_put_byte(tds, 1);	// options: read only
	tds_put_byte(tds, 0);	// status: no parameters
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(qlen));
	tds_put_n(tds, cursor->query, qlen);
	tds_put_byte(tds, 0);	// no columns for update
	*something_to_send = 1;
	return TDS_SUCCEED;
}

int tds_cursor_open(TDSSOCKET *tds, TDSCURSOR *cursor, TDSPARAMINFO *params, int *something_to_send)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_open() cursor id = %d\n", cursor->cursor_id);
	if (tds->tds_version < 0x500)
		return TDS_FAIL; // no cursors before TDS 5.0
	if (tds->tds_version >= 0x700 && params && params->num_cols > 0 && !params_sendable(tds, params, 0))
		return TDS_FAIL;
	// The same rule as in the declaration: a request opened by this call may be set back to idle
	// on failure, one opened earlier may not.
	const bool opened_here = !*something_to_send;
	if (opened_here && tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	if (tds->state != TDS_QUERYING)
		return TDS_FAIL;
	tds_set_cur_cursor(tds, cursor);

	if (tds->tds_version == 0x500) {
		const size_t n = cursor_name_len(cursor);
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, 0x84); // CUROPEN
		// The 6 are four bytes of cursor id, the name's length byte and the status byte.
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(n + 6));
		tds_put_int(tds, 0);	// the name identifies the cursor
		tds_put_byte(tds, static_cast<unsigned char>(n));
		tds_put_n(tds, cursor->cursor_name, n);
		tds_put_byte(tds, 0);
		*something_to_send = 1;
	} else if (tds->tds_version >= 0x700) {
		Tds7Text text;
		const bool with_params = params && params->num_cols > 0;
		if (!text.convert(tds, cursor->query ? cursor->query : "") || (with_params && !text.define_from_query(tds, params))) {
			if (opened_here)
				tds_set_state(tds, TDS_IDLE);
			return TDS_FAIL;
		}
		// True only when the text has placeholders and a list was given. Without a definition list
		// the text goes out unchanged and no values follow.
		const bool send_values = text.def_len > 0;
		open_tds7_call(tds);
		put_cursor_proc(tds, "sp_cursoropen", TDS_SP_CURSOROPEN, 0);
		// Brings back the cursor's id, which the later calls pass as their first argument.
		put_int_param(tds, true, nullptr);
		if (send_values)
			tds7_put_query_params(tds, text.text, text.len);
		else
			put_ntext_param(tds, text.text, text.len);
		// The bit 0x1000 goes with the scroll type exactly when the definition list and the values
		// follow, so the procedure expects the additional arguments.
		put_int_param(tds, true, cursor->type | (send_values ? 0x1000 : 0));
		put_int_param(tds, true, cursor->concurrency);
		put_int_param(tds, true, 0);
		if (send_values) {
			tds7_put_params_definition(tds, text.def, text.def_len);
			put_values(tds, params);
		}
		tds->internal_sp_called = TDS_SP_CURSOROPEN;
		*something_to_send = 1;
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_cursor_open (): RPC call set up \n");
	}
	// The request is only collected here, not flushed. something_to_send tells the caller that
	// there is something to send.
	TDSDUMP_LOG(TDS_DBG_ERROR, "tds_cursor_open (): cursor open completed\n");
	return TDS_SUCCEED;
}

int tds_cursor_setrows(TDSSOCKET *tds, TDSCURSOR *cursor, int *something_to_send)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_setrows() cursor id = %d\n", cursor->cursor_id);
	if (tds->tds_version >= 0x700) {
		// From TDS 7 on there is no command for the number of rows. tds_cursor_fetch passes
		// cursor_rows with each fetch, so a status change is enough.
		cursor->srv_status &= ~0x01;
		cursor->srv_status |= 0x04 | 0x20;
		return TDS_SUCCEED;
	}
	if (tds->tds_version != 0x500)
		return TDS_FAIL; // no cursors before TDS 5.0
	const bool opened_here = !*something_to_send;
	if (!tds5_cursor_request(tds, something_to_send)) {
		if (opened_here && tds->state == TDS_QUERYING)
			tds_set_state(tds, TDS_IDLE);
		return TDS_FAIL;
	}
	tds_set_cur_cursor(tds, cursor);
	const size_t n = cursor_name_len(cursor);
	tds_put_byte(tds, TDS_CURINFO_TOKEN);
	// The 12 are four bytes of cursor id, the name's length, the command, two status bytes and
	// four bytes of row count.
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(n + 12));
	tds_put_int(tds, 0);
	tds_put_byte(tds, static_cast<unsigned char>(n));
	tds_put_n(tds, cursor->cursor_name, n);
	tds_put_byte(tds, 1);	// command: set rows
	tds_put_byte(tds, 0x00);
	tds_put_byte(tds, 0x20);	// status: row count follows
	tds_put_int(tds, cursor->cursor_rows);
	*something_to_send = 1;
	return TDS_SUCCEED;
}

// Writes one fetch into an open call without flushing, so that tds_cursor_fetch can put two of
// them into one message.
void tds7_put_cursor_fetch(TDSSOCKET *tds, TDS_INT cursor_id, TDS_TINYINT fetch_code, TDS_INT i_row, TDS_INT num_rows)
{
	put_cursor_proc(tds, "sp_cursorfetch", TDS_SP_CURSORFETCH, 2);
	put_int_param(tds, false, cursor_id);
	put_int_param(tds, false, fetch_code);
	// Only the codes 0x10 and 0x20, absolute and relative, use a row number. For the others the
	// argument still has to be there, because the procedure takes them by position, so it is sent
	// as NULL.
	if (fetch_code & 0x30)
		put_int_param(tds, false, i_row);
	else
		put_int_param(tds, false, nullptr);
	put_int_param(tds, false, num_rows);
}

int tds_cursor_fetch(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_CURSOR_FETCH fetch_type, TDS_INT i_row)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_fetch() cursor id = %d\n", cursor->cursor_id);
	// The range test also guards the codes table below, which is indexed by fetch_type.
	if (fetch_type < 0 || fetch_type > TDS_CURSOR_FETCH_RELATIVE || tds->tds_version < 0x500)
		return TDS_FAIL;
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds_set_cur_cursor(tds, cursor);
	const bool with_row = fetch_type == TDS_CURSOR_FETCH_ABSOLUTE || fetch_type == TDS_CURSOR_FETCH_RELATIVE;

	if (tds->tds_version == 0x500) {
		const size_t n = std::min<size_t>(cursor_name_len(cursor), 245);
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, 0x82); // CURFETCH
		// The 6 are the cursor id, the name's length and the fetch type; a row number adds 4. The
		// test with_row must be the same here and where the number is written.
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(n + 6 + (with_row ? 4 : 0)));
		tds_put_int(tds, 0);
		tds_put_byte(tds, static_cast<unsigned char>(n));
		tds_put_n(tds, cursor->cursor_name, n);
		tds_put_byte(tds, static_cast<unsigned char>(fetch_type));
		if (with_row)
			tds_put_int(tds, i_row);
	} else if (tds->tds_version >= 0x700) {
		static const TDS_TINYINT codes[] = {0, 2, 4, 1, 8, 0x10, 0x20};
		open_tds7_call(tds);
		if (cursor->type == 2 && fetch_type == TDS_CURSOR_FETCH_ABSOLUTE) {
			// a dynamic cursor has no absolute position: to the first row, then on from there
			tds7_put_cursor_fetch(tds, cursor->cursor_id, 1, 0, 0);
			// Both fetches travel in one message, divided by the same byte that separates batched
			// calls, so the caller sends one request and reads the answers to both from one
			// stream.
			tds_put_byte(tds, tds->tds_version >= 0x702 ? 0xFF : 0x80);
			tds7_put_cursor_fetch(tds, cursor->cursor_id, 0x20, i_row, cursor->cursor_rows);
		} else {
			tds7_put_cursor_fetch(tds, cursor->cursor_id, codes[fetch_type], i_row, cursor->cursor_rows);
		}
		tds->internal_sp_called = TDS_SP_CURSORFETCH;
	}
	return tds_query_flush_packet(tds);
}

int tds_cursor_get_cursor_info(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_UINT *prow_number, TDS_UINT *prow_count)
{
	if (!cursor || !prow_number || !prow_count)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_get_cursor_info() cursor id = %d\n", cursor->cursor_id);
	*prow_number = 0;
	*prow_count = 0;
	// Older versions have no such question, so the answer is success with both numbers 0.
	if (tds->tds_version < 0x700)
		return TDS_SUCCEED;

	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds_set_cur_cursor(tds, cursor);
	open_tds7_call(tds);
	put_cursor_proc(tds, "sp_cursorfetch", TDS_SP_CURSORFETCH, 2);
	put_int_param(tds, false, cursor->cursor_id);
	put_int_param(tds, false, 0x100);	// information only
	put_int_param(tds, true, nullptr);
	put_int_param(tds, true, nullptr);
	tds->internal_sp_called = 0;	// the output values are this call's answer
	int rc = tds_query_flush_packet(tds);
	if (rc != TDS_SUCCEED)
		return rc;

	// Reads the reply to its end even after the numbers have been found, since the connection can
	// take a new request only then. If no fitting result comes, both numbers stay 0 and the call
	// still succeeds.
	for (;;) {
		TDS_INT result_type = 0;
		int done_flags = 0;
		rc = tds_process_tokens(tds, &result_type, &done_flags, TDS_RETURN_AFTER_PROC);
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_get_cursor_info: tds_process_tokens returned %d\n", rc);
		TDSDUMP_LOG(TDS_DBG_FUNC, "    result_type=%d, TDS_DONE_COUNT=%x, TDS_DONE_ERROR=%x\n", result_type,
			    done_flags & TDS_DONE_COUNT, done_flags & TDS_DONE_ERROR);
		if (rc == TDS_NO_MORE_RESULTS)
			return TDS_SUCCEED;
		if (rc != TDS_SUCCEED)
			return TDS_FAIL;
		// Only output parameters that come after a return status of 0 count; a failed procedure's
		// values are passed over.
		if (result_type != TDS_RESULT_PARAM || !tds->has_status || tds->ret_status != 0)
			continue;
		const TDSRESULTINFO *info = tds->current_results;
		if (!info || info->num_cols != 2)
			continue;
		const TDSCOLUMN *a = info->columns[0];
		const TDSCOLUMN *b = info->columns[1];
		// The copies below take four bytes from each column, so type, size and presence are tested
		// first.
		if (a->column_type != SYBINTN || b->column_type != SYBINTN || a->column_size != 4 || b->column_size != 4
		    || !a->column_data || !b->column_data)
			continue;
		memcpy(prow_number, a->column_data, 4);
		memcpy(prow_count, b->column_data, 4);
		TDSDUMP_LOG(TDS_DBG_FUNC, "----------------> prow_number=%u, prow_count=%u\n", *prow_number,
			    *prow_count);
	}
}

int tds_cursor_setname(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_setname() cursor id = %d\n", cursor->cursor_id);
	if (tds->tds_version < 0x700)
		return TDS_SUCCEED;
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds_set_cur_cursor(tds, cursor);
	open_tds7_call(tds);
	put_cursor_proc(tds, "sp_cursoroption", TDS_SP_CURSOROPTION, 0);
	put_int_param(tds, false, cursor->cursor_id);
	// cursor_name_len cuts the name at 255, and the name goes in the client's bytes without
	// conversion, as the plain character type says.
	put_int_param(tds, false, 2);	// option: the cursor's name
	const size_t n = cursor_name_len(cursor);
	put_short_text_param(tds, XSYBVARCHAR, cursor->cursor_name, n);
	tds->internal_sp_called = TDS_SP_CURSOROPTION;
	return tds_query_flush_packet(tds);
}

int tds_cursor_update(TDSSOCKET *tds, TDSCURSOR *cursor, TDS_CURSOR_OPERATION op, TDS_INT i_row, TDSPARAMINFO *params)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_update() cursor id = %d\n", cursor->cursor_id);
	const bool update = op == TDS_CURSOR_UPDATE;
	// An update needs at least one column to set. The other operations send no columns and may
	// come without a list.
	if (update && (!params || params->num_cols == 0))
		return TDS_FAIL;
	// no cursors before TDS 5.0, no positioned changes on 5.0
	if (tds->tds_version < 0x700)
		return TDS_FAIL;
	if (update && !params_sendable(tds, params, TDS_PUT_DATA_WITH_NAME | TDS_PUT_DATA_AT_PREFIX))
		return TDS_FAIL;

	// the table name is converted before anything is written, so a failure leaves nothing behind
	const char *table = nullptr;
	size_t table_len = 0;
	const TDSCOLUMN *named = nullptr;
	if (update && tds->tds_version >= 0x700) {
		// The first column that knows its table names it for the whole update. If none does, the
		// table is sent as an empty text.
		for (int i = 0; i < params->num_cols && !named; ++i)
			if (params->columns[i]->table_namelen > 0)
				named = params->columns[i];
	}
	const char *table_src = named ? named->table_name : nullptr;
	if (named) {
		const int len = std::min<int>(named->table_namelen, sizeof(named->table_name));
		table = tds_convert_string(tds, conv_slot(tds, TDS_CHARCONV_CLIENT_UCS2), table_src, len, &table_len);
		if (!table)
			return TDS_FAIL;
	}
	auto release = [&]() {
		// Only a converted copy is freed; table_src lies inside the column record.
		if (table && table != table_src)
			free(const_cast<char *>(table));
	};

	if (tds_request_open(tds) != TDS_SUCCEED) {
		release();
		return TDS_FAIL;
	}
	tds_set_cur_cursor(tds, cursor);

	open_tds7_call(tds);
	put_cursor_proc(tds, "sp_cursor", TDS_SP_CURSOR, 0);
	put_int_param(tds, false, cursor->cursor_id);
	put_int_param(tds, false, static_cast<TDS_INT>(op) + 0x20);
	put_int_param(tds, false, i_row);
	if (update) {
		put_short_text_param(tds, XSYBNVARCHAR, table, table_len);
		for (int i = 0; i < params->num_cols; ++i) {
			// The new values go as named parameters, the column's name with '@' in front. The
			// flags must be those given to params_sendable above, as the prefix adds a character
			// to the length that was checked.
			tds_put_data_info(tds, params->columns[i], TDS_PUT_DATA_WITH_NAME | TDS_PUT_DATA_AT_PREFIX);
			tds_put_data(tds, params->columns[i]);
		}
	}
	release();
	tds->internal_sp_called = TDS_SP_CURSOR;
	return tds_query_flush_packet(tds);
}

int tds_cursor_close(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	if (!cursor)
		return TDS_FAIL;
	TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_close() cursor id = %d\n", cursor->cursor_id);
	if (tds->tds_version < 0x500)
		return TDS_FAIL; // no cursors before TDS 5.0
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds_set_cur_cursor(tds, cursor);

	if (tds->tds_version == 0x500) {
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, 0x80); // CURCLOSE
		// Four bytes of cursor id and the one option byte.
		tds_put_smallint(tds, 5);
		tds_put_int(tds, cursor->cursor_id);
		if (cursor->status.dealloc == TDS_CURSOR_STATE_REQUESTED) {
			tds_put_byte(tds, 1);	// deallocate as well
			// The close carries the deallocation with it, and the status notes that it has been
			// sent.
			cursor->status.dealloc = TDS_CURSOR_STATE_SENT;
		} else {
			tds_put_byte(tds, 0);
		}
	} else if (tds->tds_version >= 0x700) {
		open_tds7_call(tds);
		put_cursor_proc(tds, "sp_cursorclose", TDS_SP_CURSORCLOSE, 2);
		put_int_param(tds, false, cursor->cursor_id);
		tds->internal_sp_called = TDS_SP_CURSORCLOSE;
	}
	return tds_query_flush_packet(tds);
}

int tds_cursor_dealloc(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	if (!cursor)
		return TDS_FAIL;
	int rc = TDS_SUCCEED;
	if (cursor->srv_status == 0 || (cursor->srv_status & 0x40)
	    || (tds->tds_version >= 0x700 && (cursor->srv_status & 0x04))) {
		// the server knows the cursor no more
		tds_cursor_deallocated(tds, cursor);
	} else {
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_cursor_dealloc() cursor id = %d\n", cursor->cursor_id);
		if (tds->tds_version == 0x500) {
			// On this return the caller's reference is still held, so the cursor remains valid and
			// the call can be made again.
			if (tds_request_open(tds) != TDS_SUCCEED)
				return TDS_FAIL;
			tds_set_cur_cursor(tds, cursor);
			tds->out_flag = TDS_PKT_NORMAL;
			tds_put_byte(tds, 0x80); // CURCLOSE
			tds_put_smallint(tds, 5);
			tds_put_int(tds, cursor->cursor_id);
			tds_put_byte(tds, 1);
			rc = tds_query_flush_packet(tds);
		} else if (tds->tds_version >= 0x700
			   && (cursor->status.dealloc == TDS_CURSOR_STATE_REQUESTED
			       || cursor->status.dealloc == TDS_CURSOR_STATE_SENT)) {
			TDSDUMP_LOG(TDS_DBG_ERROR, "tds_cursor_dealloc(): freeing cursor \n");
		}
	}
	// Gives up the caller's reference. If it was the last one, the record is gone, so the cursor
	// must not be used after this function has got this far.
	tds_release_cursor(tds, cursor);
	return rc;
}

/* ==== section: options ==== */

namespace {

// The @@options bit that answers a LIST of the option, 0 when it is not one of that group.
int options_bit(TDS_OPTION option)
{
	// Both options of an ON and OFF pair share a bit, because the question is the same for either:
	// is the setting on now.
	switch (option) {
	case TDS_OPT_ARITHIGNOREON: case TDS_OPT_ARITHIGNOREOFF: return 0x80;
	case TDS_OPT_ARITHABORTON: case TDS_OPT_ARITHABORTOFF: return 0x40;
	case TDS_OPT_NOCOUNT: return 0x200;
	case TDS_OPT_CHAINXACTS: return 0x2;
	case TDS_OPT_CURCLOSEONXACT: return 0x4;
	case TDS_OPT_ANSINULL: return 0x20;
	case TDS_OPT_QUOTED_IDENT: return 0x100;
	case TDS_OPT_TRUNCABORT: return 0x8;
	default: return 0;
	}
}

// Options whose argument is a text (a language, a character set, a table name).
bool option_takes_text(TDS_OPTION option)
{
	switch (option) {
	case TDS_OPT_NATLANG: case TDS_OPT_CHARSET: case TDS_OPT_IDENTITYON: case TDS_OPT_IDENTITYOFF:
	case TDS_OPT_CURREAD: case TDS_OPT_CURWRITE:
		return true;
	default:
		return false;
	}
}

// The SET statement of a TDS 7 option; false for an option or argument that has none.
bool tds7_set_statement(TDS_OPTION option, const TDS_OPTION_ARG *arg, char *out, size_t size)
{
	// Indexed by the argument less 1, so 1 is mdy and 6 is dym. The answers to a LIST use the same
	// numbers, which makes a listed value fit for setting again.
	static const char *const formats[] = {"mdy", "dmy", "ymd", "ydm", "myd", "dym"};
	// Without an argument a switch is turned off. The options that need a number refuse a missing
	// argument instead.
	const char *sw = arg && arg->ti ? "ON" : "OFF";
	const char *name = nullptr;
	switch (option) {
	case TDS_OPT_DATEFIRST:
		if (!arg)
			return false;
		snprintf(out, size, "SET DATEFIRST %d", arg->ti);
		return true;
	case TDS_OPT_TEXTSIZE:
		if (!arg)
			return false;
		snprintf(out, size, "SET TEXTSIZE %d", arg->i);
		return true;
	case TDS_OPT_DATEFORMAT:
		if (!arg || arg->ti < 1 || arg->ti > 6)
			return false;
		snprintf(out, size, "SET DATEFORMAT %s", formats[arg->ti - 1]);
		return true;
	case TDS_OPT_ARITHIGNOREON: snprintf(out, size, "SET ARITHIGNORE ON"); return true;
	case TDS_OPT_ARITHIGNOREOFF: snprintf(out, size, "SET ARITHIGNORE OFF"); return true;
	case TDS_OPT_ARITHABORTON: snprintf(out, size, "SET ARITHABORT ON"); return true;
	case TDS_OPT_ARITHABORTOFF: snprintf(out, size, "SET ARITHABORT OFF"); return true;
	case TDS_OPT_NOCOUNT: name = "NOCOUNT"; break;
	case TDS_OPT_CHAINXACTS: name = "IMPLICIT_TRANSACTIONS"; break;
	case TDS_OPT_CURCLOSEONXACT: name = "CURSOR_CLOSE_ON_COMMIT"; break;
	case TDS_OPT_ANSINULL: name = "ANSI_NULLS"; break;
	case TDS_OPT_QUOTED_IDENT: name = "QUOTED_IDENTIFIER"; break;
	case TDS_OPT_TRUNCABORT:
		// truncation aborts exactly when the warnings are off
		snprintf(out, size, "SET ANSI_WARNINGS %s", arg && arg->ti ? "OFF" : "ON");
		return true;
	default:
		return false;
	}
	snprintf(out, size, "SET %s %s", name, sw);
	return true;
}

// The first column of a row as an integer; false when it has none or it does not convert.
bool first_column_int(TDSSOCKET *tds, int *value)
{
	const TDSRESULTINFO *info = tds->current_results;
	if (!info || info->num_cols < 1)
		return false;
	const TDSCOLUMN *col = info->columns[0];
	if (col->column_cur_size < 0 || !col->column_data)
		return false;
	// A variant column holds its value the way the row reader keeps it, which the converter
	// takes as it is and converts from the value's own base type; only the long types hold
	// their bytes behind a blob.
	const unsigned char *src = col->column_type == SYBVARIANT ? col->column_data : value_bytes(col);
	if (!src)
		return false;
	CONV_RESULT cr;
	// When the conversion fails, value keeps what it had, so a caller's default survives a row
	// that cannot be read.
	if (tds_convert(tds->tds_ctx, tds_get_conversion_type(col->column_type, col->column_size),
			reinterpret_cast<const TDS_CHAR *>(src), static_cast<TDS_UINT>(col->column_cur_size), SYBINT4, &cr) < 0)
		return false;
	*value = cr.i;
	return true;
}

} // namespace

int tds_submit_optioncmd(TDSSOCKET *tds, TDS_OPTION_CMD command, TDS_OPTION option, TDS_OPTION_ARG *param,
			 TDS_INT param_size)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_submit_optioncmd() \n");

	if (tds->tds_version == 0x500) {
		// a text argument is the text its pointer points at, at most what the length byte says;
		// any other is read from the union, never past it
		const bool text = option_takes_text(option);
		// A size without an argument, a text size without a text, a text over 255 and a number
		// larger than the union are all refused before the request opens.
		if (param_size < 0 || (param_size && !param) || (text && param_size && !param->c)
		    || static_cast<size_t>(param_size) > (text ? 255 : sizeof(TDS_OPTION_ARG)))
			return TDS_FAIL;
		if (tds_request_open(tds) != TDS_SUCCEED)
			return TDS_FAIL;
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, TDS_OPTIONCMD_TOKEN);
		// The 3 are the bytes for command, option and argument length.
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(param_size + 3));
		tds_put_byte(tds, static_cast<unsigned char>(command));
		tds_put_byte(tds, static_cast<unsigned char>(option));
		tds_put_byte(tds, static_cast<unsigned char>(param_size));
		if (text)
			tds_put_n(tds, param_size ? param->c : nullptr, static_cast<size_t>(param_size));
		else if (param_size == 4)
			tds_put_int(tds, param->i);
		else if (param_size)
			tds_put_n(tds, param, static_cast<size_t>(param_size));
		if (tds_query_flush_packet(tds) != TDS_SUCCEED)
			return TDS_FAIL;
		// The reply is read here to its end, so the connection is idle again when the caller gets
		// the result.
		return tds_process_simple_query(tds) ? TDS_SUCCEED : TDS_FAIL;
	}
	if (tds->tds_version < 0x700)
		return TDS_SUCCEED;

	char cmd[128];
	if (command == TDS_OPT_SET) {
		if (!tds7_set_statement(option, param, cmd, sizeof(cmd)))
			return TDS_FAIL;
		// a statement that did not go out must not make the reply of another request its answer
		if (tds_submit_query(tds, cmd) != TDS_SUCCEED)
			return TDS_FAIL;
		return tds_process_simple_query(tds) ? TDS_SUCCEED : TDS_FAIL;
	}
	if (command != TDS_OPT_LIST)
		return TDS_SUCCEED;

	// Options without a bit and without a variable of their own, such as the text options, leave
	// query null and are refused below.
	const int bit = options_bit(option);
	const char *query = nullptr;
	if (option == TDS_OPT_DATEFIRST)
		query = "SELECT @@datefirst";
	else if (option == TDS_OPT_TEXTSIZE)
		query = "SELECT @@textsize";
	else if (option == TDS_OPT_DATEFORMAT)
		query = "SELECT DATEPART(dy,'01/02/03')";
	else if (bit)
		query = "SELECT @@options";
	if (!query) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "what!\n");
		return TDS_FAIL;
	}
	if (bit)
		TDSDUMP_LOG(TDS_DBG_FUNC, "SELECT @@options\n");
	if (tds_submit_query(tds, query) != TDS_SUCCEED)
		return TDS_FAIL;

	// Stays 0 when no row brings a number that converts; the result is then the same as for an
	// answer of 0.
	int answer = 0;
	int rc;
	TDS_INT kind = 0;
	bool unexpected = false;
	// The outer loop looks for the start of rows, the inner one takes the rows themselves. With
	// several rows the last number read counts. An error inside must leave both loops with rc
	// unchanged, which is what the second break is for.
	while ((rc = tds_process_tokens(tds, &kind, nullptr, 0x6914)) == TDS_SUCCEED) {
		if (kind == TDS_RESULT_COMPUTE) {
			// stopped in front of a compute row, which asking again would stop before again
			unexpected = true;
			break;
		}
		if (kind != TDS_RESULT_ROW)
			continue;
		while ((rc = tds_process_tokens(tds, &kind, nullptr, 0x508)) == TDS_SUCCEED && kind == TDS_RESULT_ROW)
			first_column_int(tds, &answer);
		if (rc != TDS_SUCCEED)
			break;
	}
	if (unexpected) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "tds_submit_optioncmd: unexpected answer to the option query\n");
		// read off the rest so that the connection is idle again; the answer is not trusted
		tds_process_simple_query(tds);
		return TDS_FAIL;
	}
	// Running out of results is the normal end and passes this test; only a failure or a cancel is
	// reported.
	if (rc == TDS_FAIL || rc == TDS_CANCELLED)
		return TDS_FAIL;

	TDSDUMP_LOG(TDS_DBG_FUNC, "optionval = %d\n", answer);
	if (option == TDS_OPT_DATEFORMAT) {
		// The day of the year of 01/02/03 shows how the server read it. As mdy it is 2 January,
		// day 2; myd gives 3 January, dmy 1 February (32), ymd 3 February (34), dym 1 March (60)
		// and ydm 2 March (61). Another number leaves option_value as it was.
		switch (answer) {
		case 2: tds->option_value = 1; break;
		case 3: tds->option_value = 5; break;
		case 32: tds->option_value = 2; break;
		case 34: tds->option_value = 3; break;
		case 60: tds->option_value = 6; break;
		case 61: tds->option_value = 4; break;
		default: break;
		}
	} else if (option == TDS_OPT_TRUNCABORT) {
		// set through ANSI_WARNINGS reversed: truncation aborts while the warnings are off
		tds->option_value = (answer & bit) ? 0 : 1;
	} else if (bit) {
		// Reduces the bit to 0 or 1. An answer of 0x120 gives 1 for TDS_OPT_QUOTED_IDENT (0x100)
		// and 0 for TDS_OPT_NOCOUNT (0x200).
		tds->option_value = (answer & bit) ? 1 : 0;
	} else {
		tds->option_value = answer;
	}
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_submit_optioncmd: returned option_value = %d\n", tds->option_value);
	return TDS_SUCCEED;
}
