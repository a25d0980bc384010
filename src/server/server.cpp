/*
 * Token writers of the server side. Every layout here is the one the library's own reply
 * readers take for the socket's version, so a client of this library (or any other) parses
 * what is written without guessing.
 */

#include <cerrno>
#include <cstring>
#include <string>

#include "tds.h"
#include "tdsconvert.h"
#include "tdsiconv.h"
#include "tdssrv.h"

namespace {

// Writes the server's reply tokens (messages, environment changes, login acknowledgement, column
// descriptions, rows, DONE) to a TDSSOCKET, with the layout chosen from tds_version. Text is first
// turned into wire bytes, then cut to its field, and length fields are computed from the result
// before the token starts. Column descriptions and rows both take their type and length-prefix
// width from wire_type and varint_width, so the columns and the version must not change between a
// header and its rows. A result set goes out as tds_send_table_header, then tds_send_row for each
// row, then a DONE token. Nothing here flushes the packet, so that is left to the caller.
bool is_tds7(const TDSSOCKET *tds) { return tds->tds_version >= 0x700; }
// From 7.2 some fields grow: line numbers and user types take 4 bytes, row counts take 8, and
// table names gain a part count.
bool is_tds72(const TDSSOCKET *tds) { return tds->tds_version >= 0x702; }

/*
 * Text as it travels on this socket: one byte per character below TDS 7, UCS-2LE from TDS 7
 * (through conversion slot 0). Lengths of a token are computed from these bytes before any
 * of them is written, so the length fields always agree with what follows.
 */
struct wire_text {
	std::string bytes;
	size_t chars() const { return bytes.size(); }
};

std::string to_wire(TDSSOCKET *tds, const char *text, size_t len)
{
	// A null text becomes an empty one, so callers may pass null names and still get a valid
	// zero-length field.
	if (!text)
		return {};
	if (!is_tds7(tds))
		return std::string(text, len);

	TDSICONV *conv = tds->char_convs ? tds->char_convs[TDS_CHARCONV_CLIENT_UCS2] : nullptr;
	std::string out;
	if (conv) {
		// Four output bytes per input byte plus four spare: a 10-byte text gets 44 bytes, and the
		// unused tail is cut off after conversion.
		out.resize(len * 4 + 4);
		const char *in = text;
		size_t in_left = len;
		char *op = out.data();
		size_t out_left = out.size();
		// The converter is shared by the connection, so suppression flags left by an earlier use
		// are cleared first.
		conv->suppress = TDS_ERRNO_MESSAGE_FLAGS {};
		size_t rc = tds_iconv(tds, conv, to_server, &in, &in_left, &op, &out_left);
		// Both tests are needed: a conversion that stops early leaves input behind. Its partial
		// output is then dropped and the widening below starts again from text, which is untouched
		// because only the copy in `in` advanced.
		if (rc != static_cast<size_t>(-1) && in_left == 0) {
			out.resize(out.size() - out_left);
			return out;
		}
	}
	// No usable converter: widen each byte, which is exact for ASCII and Latin-1 text.
	out.clear();
	// Each byte becomes the low half of a little-endian unit, so "A" (0x41) goes out as 41 00.
	for (size_t i = 0; i < len; ++i) {
		out.push_back(text[i]);
		out.push_back('\0');
	}
	return out;
}

// Needs a zero-terminated text, since the length comes from strlen; null is caught before that
// call.
std::string to_wire(TDSSOCKET *tds, const char *text) { return to_wire(tds, text, text ? strlen(text) : 0); }

/* characters of wire text: bytes below TDS 7, UCS-2 units from TDS 7 */
size_t wire_chars(const TDSSOCKET *tds, const std::string &w) { return is_tds7(tds) ? w.size() / 2 : w.size(); }

/* a character count that fits a field of max characters, cut at a whole character */
std::string clip(const TDSSOCKET *tds, std::string w, size_t max_chars)
{
	size_t unit = is_tds7(tds) ? 2 : 1;
	// The limit counts characters, not bytes: 255 on TDS 7 keeps at most 510 bytes, so a unit is
	// never split.
	if (w.size() / unit > max_chars)
		w.resize(max_chars * unit);
	return w;
}

void put_bytes(TDSSOCKET *tds, const std::string &w) { tds_put_n(tds, w.data(), w.size()); }

/* what ends an INFO, ERROR or EED token: the message, server and procedure, and the line */
void put_message_texts(TDSSOCKET *tds, const std::string &text, const std::string &srv, const std::string &proc,
		       int line)
{
	// Counts are in characters while the token length is in bytes. The two names have one-byte
	// counts, so callers must have clipped them to 255, or the count would wrap and disagree with
	// the bytes.
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(wire_chars(tds, text)));
	put_bytes(tds, text);
	tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, srv)));
	put_bytes(tds, srv);
	tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, proc)));
	put_bytes(tds, proc);
	// This width must match line_bytes in the callers, which have already written the token
	// length.
	if (is_tds72(tds))
		tds_put_int(tds, line);
	else
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(line));
}

/* the INFO/ERROR layout, shared by tds_send_msg and tds_send_err */
void send_info_layout(TDSSOCKET *tds, unsigned char marker, int msgno, int msgstate, int severity,
		      const char *msgtext, const char *srvname, const char *procname, int line)
{
	// The limit is in characters, so on TDS 7 the text may still be 65534 bytes here, which is why
	// the token length is checked again below.
	std::string text = clip(tds, to_wire(tds, msgtext), 0x7fff);
	std::string srv = clip(tds, to_wire(tds, srvname), 255);
	std::string proc = clip(tds, to_wire(tds, procname ? procname : ""), 255);
	size_t line_bytes = is_tds72(tds) ? 4 : 2;
	// Counts everything after the length field itself: message number, state, severity, text
	// count, then the texts and the line. On 7.2 a 5-character text with empty names gives
	// 4+1+1+2+10+1+1+4 = 24.
	size_t len = 4 + 1 + 1 + 2 + text.size() + 1 + srv.size() + 1 + proc.size() + line_bytes;
	if (len > 0x7fff) {
		// only a huge text can get here; clip() already bounds every field below this
		// cut at a whole UCS-2 character, or the count would not match the bytes
		size_t excess = len - 0x7fff;
		// On TDS 7 a length of 0x8000 has an excess of 1, rounded up to 2, which leaves 0x7ffe.
		if (is_tds7(tds))
			excess += excess & 1;
		// The two names take at most 510 bytes each, so the text is long enough to absorb the
		// whole excess.
		text.resize(text.size() - excess);
		len = 4 + 1 + 1 + 2 + text.size() + 1 + srv.size() + 1 + proc.size() + line_bytes;
	}

	tds_put_byte(tds, marker);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_int(tds, msgno);
	tds_put_byte(tds, static_cast<unsigned char>(msgstate));
	tds_put_byte(tds, static_cast<unsigned char>(severity));
	put_message_texts(tds, text, srv, proc, line);
}

/*
 * The type a column goes out as: a nullable column of a fixed type is sent in the type's
 * nullable form, the only form in which a NULL can be written.
 */
int wire_type(const TDSCOLUMN *col)
{
	if (!col->column_nullable)
		return col->column_type;
	switch (col->column_type) {
	// The four integer types share one nullable type; the size announced by wire_size tells them
	// apart.
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: return SYBINTN;
	case SYBREAL: case SYBFLT8: return SYBFLTN;
	case SYBMONEY: case SYBMONEY4: return SYBMONEYN;
	case SYBDATETIME: case SYBDATETIME4: return SYBDATETIMN;
	case SYBBIT: return SYBBITN;
	default: return col->column_type;
	}
}

/* the size announced for a column: a fixed type keeps its own size in its nullable form */
TDS_INT wire_size(const TDSCOLUMN *col)
{
	// A differing wire type means a nullable form was chosen, so a nullable SYBINT4 announces 4
	// whatever column_size holds.
	if (wire_type(col) != col->column_type)
		return tds_get_size_by_type(col->column_type);
	return col->column_size;
}

// Must use the wire type: a nullable SYBINT4 goes out as SYBINTN, whose values carry a length
// byte, so its width is 1 and not the 0 of the plain type.
int varint_width(TDSSOCKET *tds, const TDSCOLUMN *col) { return tds_get_varint_size(tds, wire_type(col)); }

bool is_text_type(int type) { return type == SYBTEXT || type == SYBIMAGE || type == SYBNTEXT; }

// Types whose TDS 7.1 and later description carries five collation bytes.
bool has_collation(int type)
{
	switch (type) {
	case XSYBVARCHAR: case XSYBCHAR: case SYBTEXT: case XSYBNVARCHAR: case XSYBNCHAR: case SYBNTEXT:
		return true;
	default:
		return false;
	}
}

bool is_numeric_type(int type) { return type == SYBNUMERIC || type == SYBDECIMAL; }

void put_size_field(TDSSOCKET *tds, int width, TDS_INT size)
{
	switch (width) {
	case 1: tds_put_byte(tds, static_cast<unsigned char>(size > 255 ? 255 : size)); break;
	// A size that does not fit a positive 16-bit value is sent as 0xFFFF: 8000 goes out as it is,
	// 40000 as -1.
	case 2: tds_put_smallint(tds, static_cast<TDS_SMALLINT>(size > 0x7fff || size < 0 ? -1 : size)); break;
	case 4: case 5: tds_put_int(tds, size); break;
	default: break;
	}
}

std::string column_name(TDSSOCKET *tds, const TDSCOLUMN *col, size_t max_chars = 255)
{
	// The length comes from column_namelen, not from a terminator. The default limit of 255
	// matches the one-byte count written before each name.
	return clip(tds, to_wire(tds, col->column_name, static_cast<size_t>(col->column_namelen)), max_chars);
}

std::string table_name(TDSSOCKET *tds, const TDSCOLUMN *col)
{
	// strnlen keeps the read within the size of table_name even when the name has no terminator.
	return clip(tds, to_wire(tds, col->table_name, strnlen(col->table_name, sizeof(col->table_name))), 0x7fff);
}

/*
 * bytes of type information that tds5 RESULT and 4.2 COLFMT carry after the type byte; only
 * the 5.0 form has precision and scale (4.2 has no decimal type, and its reader takes none)
 */
std::string legacy_type_info(TDSSOCKET *tds, const TDSCOLUMN *col, bool with_precision)
{
	TDSSOCKET *t = tds;
	std::string out;
	int width = varint_width(t, col);
	// The result is a string because callers need its size before they write the token. The
	// tds_put_* calls are therefore bypassed and the byte order is applied here: 0x0102 becomes 02
	// 01 on a little-endian socket, 01 02 otherwise.
	auto put16 = [&](int v) {
		unsigned char b[2];
		if (t->emul_little_endian) { b[0] = v & 0xff; b[1] = (v >> 8) & 0xff; }
		else { b[0] = (v >> 8) & 0xff; b[1] = v & 0xff; }
		out.append(reinterpret_cast<char *>(b), 2);
	};
	auto put32 = [&](TDS_INT v) {
		unsigned char b[4];
		for (int i = 0; i < 4; ++i)
			b[t->emul_little_endian ? i : 3 - i] = static_cast<unsigned char>((static_cast<TDS_UINT>(v) >> (8 * i)) & 0xff);
		out.append(reinterpret_cast<char *>(b), 4);
	};
	TDS_INT size = wire_size(col);
	switch (width) {
	case 1: out.push_back(static_cast<char>(size > 255 ? 255 : size)); break;
	case 2: put16(size); break;
	case 4: case 5: put32(size); break;
	default: break;
	}
	if (with_precision && is_numeric_type(col->column_type)) {
		out.push_back(static_cast<char>(col->column_prec));
		out.push_back(static_cast<char>(col->column_scale));
	}
	if (is_text_type(col->column_type)) {
		std::string tn = table_name(tds, col);
		// The count is in characters, though the bytes that follow may be twice as many.
		put16(static_cast<int>(wire_chars(tds, tn)));
		out += tn;
	}
	return out;
}

/* a fixed-width value from host order into the socket's byte order */
void put_fixed(TDSSOCKET *tds, int type, const unsigned char *data, int size)
{
	// The values are copied out with memcpy because the row data need not be aligned for their
	// type.
	auto get16 = [&](int off) { TDS_SMALLINT v; memcpy(&v, data + off, 2); return v; };
	auto get32 = [&](int off) { TDS_INT v; memcpy(&v, data + off, 4); return v; };
	auto get64 = [&](int off) { TDS_INT8 v; memcpy(&v, data + off, 8); return v; };
	// Turns a nullable type and its size into the fixed type it stands for, such as SYBINTN with
	// size 4 into SYBINT4.
	switch (tds_get_conversion_type(type, size)) {
	case SYBINT2: tds_put_smallint(tds, get16(0)); return;
	// SYBREAL moves as a bit pattern, not a number: 1.0 is 0x3F800000 and is ordered like any
	// 4-byte integer.
	case SYBINT4: case SYBREAL: case SYBMONEY4: tds_put_int(tds, get32(0)); return;
	case SYBINT8: case SYBFLT8: tds_put_int8(tds, get64(0)); return;
	case SYBMONEY: {
		// a host-order 64-bit amount; the wire carries its high half first
		TDS_INT8 v = get64(0);
		// An amount stored as 10000 is written as 0, then 10000. Sending it as one 8-byte integer
		// would put the low half first on a little-endian socket.
		tds_put_int(tds, static_cast<TDS_INT>(v >> 32));
		tds_put_int(tds, static_cast<TDS_INT>(static_cast<TDS_UINT>(v & 0xFFFFFFFFu)));
		return;
	}
	// Two separate integers, each ordered on its own; swapping all eight bytes as one value would
	// also exchange the halves.
	case SYBDATETIME: tds_put_int(tds, get32(0)); tds_put_int(tds, get32(4)); return;
	case SYBDATETIME4: tds_put_smallint(tds, get16(0)); tds_put_smallint(tds, get16(2)); return;
	// The first three parts (4, 2 and 2 bytes) are integers and follow the byte order; the last
	// eight are plain bytes.
	case SYBUNIQUE:
		tds_put_int(tds, get32(0));
		tds_put_smallint(tds, get16(4));
		tds_put_smallint(tds, get16(6));
		tds_put_n(tds, data + 8, 8);
		return;
	default: tds_put_n(tds, data, static_cast<size_t>(size)); return;
	}
}

/* bytes of a TDS 7 decimal of precision prec, sign byte included; `fallback` beyond 38 digits */
int tds7_numeric_size(int prec, int fallback)
{
	// Precision 18, for example, gives 9: one sign byte and eight bytes of magnitude.
	return prec < 1 || prec > 38 ? fallback : prec <= 9 ? 5 : prec <= 19 ? 9 : prec <= 28 ? 13 : 17;
}

void put_numeric(TDSSOCKET *tds, const TDSCOLUMN *col)
{
	const TDS_NUMERIC *num = reinterpret_cast<const TDS_NUMERIC *>(col->column_data);
	int prec = num->precision;
	// Guards the index into tds_numeric_bytes_per_prec. A value with an impossible precision is
	// written as length 0, which reads as NULL.
	if (prec < 1 || prec > 77) {
		tds_put_byte(tds, 0);
		return;
	}
	int n = tds_numeric_bytes_per_prec[prec];
	if (is_tds7(tds)) {
		// TDS 7 sends 1 for positive and the magnitude least significant byte first, in 4, 8, 12
		// or 16 bytes, the only widths its clients take
		int wide = tds7_numeric_size(prec, n);
		tds_put_byte(tds, static_cast<unsigned char>(wide));
		tds_put_byte(tds, num->array[0] ? 0 : 1);
		// array[0] is the sign and the magnitude follows with its most significant byte first, so
		// it is walked backwards. With n = 3, wide = 5 and array 00 01 02, the bytes after the
		// length are 01, then 02 01, then 00 00 as padding at the high end.
		for (int i = n - 1; i >= 1; --i)
			tds_put_byte(tds, num->array[i]);
		for (int i = n; i < wide; ++i)
			tds_put_byte(tds, 0);
	} else {
		// Below TDS 7 the stored form is already the wire form, with the sign byte first.
		tds_put_byte(tds, static_cast<unsigned char>(n));
		tds_put_n(tds, num->array, static_cast<size_t>(n));
	}
}

void put_null(TDSSOCKET *tds, int width)
{
	// With width 1 NULL is a zero length, the same byte an empty value produces; with width 2 it
	// is 0xFFFF, so an empty string stays distinct.
	switch (width) {
	case 1: tds_put_byte(tds, 0); break;
	case 2: tds_put_smallint(tds, -1); break;
	case 4: tds_put_byte(tds, 0); break;		/* no text pointer */
	case 5: tds_put_int(tds, 0); break;
	case 8: tds_put_int8(tds, -1); break;
	default: break;
	}
}

} // namespace

bool tds_srv_is_fixed_type(int type)
{
	switch (type) {
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBREAL: case SYBFLT8:
	case SYBDATETIME: case SYBDATETIME4: case SYBBIT: case SYBMONEY: case SYBMONEY4: case SYBVOID:
	// Included so that tds_send_row passes a 16-byte SYBUNIQUE to put_fixed, which orders its
	// leading integer parts.
	case SYBUNIQUE:
		return true;
	default:
		return false;
	}
}

void tds_env_change(TDSSOCKET *tds, int type, const char *oldvalue, const char *newvalue)
{
	if (!oldvalue)
		oldvalue = "";
	if (!newvalue)
		newvalue = "";

	std::string nv, ov;
	switch (type) {
	case TDS_ENVCHG_DATABASE: case TDS_ENVCHG_LANGUAGE: case TDS_ENVCHG_CHARSET: case TDS_ENVCHG_PACKET_SIZE:
		nv = to_wire(tds, newvalue);
		ov = to_wire(tds, oldvalue);
		break;
	case TDS_ENVCHG_LCID: case TDS_ENVCHG_COLLATION:
		nv = newvalue;
		ov = oldvalue;
		break;
	default:
		TDSDUMP_LOG(TDS_DBG_WARN, "tds_env_change() ignoring unsupported environment code #%d", type);
		return;
	}
	bool chars = type <= TDS_ENVCHG_PACKET_SIZE;
	size_t nlen = chars ? wire_chars(tds, nv) : nv.size();
	size_t olen = chars ? wire_chars(tds, ov) : ov.size();
	// a value longer than its one-byte length field would make the client read garbage
	if (nlen > 255 || olen > 255) {
		TDSDUMP_LOG(TDS_DBG_WARN, "tds_env_change() value too long for environment code #%d\n", type);
		return;
	}
	tds_put_byte(tds, 0xE3);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(3 + nv.size() + ov.size()));
	tds_put_byte(tds, static_cast<unsigned char>(type));
	tds_put_byte(tds, static_cast<unsigned char>(nlen));
	put_bytes(tds, nv);
	tds_put_byte(tds, static_cast<unsigned char>(olen));
	put_bytes(tds, ov);
}

void tds_send_msg(TDSSOCKET *tds, int msgno, int msgstate, int severity, const char *msgtext,
		  const char *srvname, const char *procname, int line)
{
	// 0xAB marks an informational message; tds_send_err uses 0xAA for an error with the same
	// layout.
	send_info_layout(tds, 0xAB, msgno, msgstate, severity, msgtext, srvname, procname, line);
}

void tds_send_eed(TDSSOCKET *tds, int msgno, int msgstate, int severity, const char *msgtext,
		  const char *srvname, const char *procname, int line)
{
	static const char no_state[] = "ZZZZZ";
	// On TDS 7 this is at most 57344 bytes, which leaves room for the other fields within an
	// unsigned 16-bit length.
	std::string text = clip(tds, to_wire(tds, msgtext), 0x7000);
	std::string srv = clip(tds, to_wire(tds, srvname), 255);
	std::string proc = clip(tds, to_wire(tds, procname ? procname : ""), 255);
	size_t line_bytes = is_tds72(tds) ? 4 : 2;
	// In order: number 4, state 1, severity 1, SQL state length 1 and its 5 characters, status 1,
	// transaction state 2, text count 2, then the texts and line. Any field added below must be
	// added here too.
	size_t len = 4 + 1 + 1 + 1 + 5 + 1 + 2 + 2 + text.size() + 1 + srv.size() + 1 + proc.size() + line_bytes;

	tds_put_byte(tds, 0xE5);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_int(tds, msgno);
	tds_put_byte(tds, static_cast<unsigned char>(msgstate));
	tds_put_byte(tds, static_cast<unsigned char>(severity));
	tds_put_byte(tds, 5);
	tds_put_n(tds, no_state, 5);
	tds_put_byte(tds, 0);		/* status: no parameters follow */
	tds_put_smallint(tds, 0);	/* transaction state */
	put_message_texts(tds, text, srv, proc, line);
}

void tds_send_err(TDSSOCKET *tds, int severity, int dberr, int oserr, const char *dberrstr,
		  const char *oserrstr)
{
	(void) oserr;
	(void) oserrstr;
	// dberr travels as the message number. State and line are 0, the names are empty, and the
	// operating system error is not sent.
	send_info_layout(tds, 0xAA, dberr, 0, severity, dberrstr ? dberrstr : "", "", "", 0);
}

void tds_send_login_ack(TDSSOCKET *tds, const char *progname)
{
	if (!progname)
		progname = "";
	std::string name = clip(tds, to_wire(tds, progname), 255);
	tds_put_byte(tds, 0xAD);
	// The 10 fixed bytes are the acknowledgement, four of protocol version, the name count and
	// four of program version.
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(name.size() + 10));
	if (tds->tds_version == 0x500) {
		tds_put_byte(tds, 5);
		tds_put_byte(tds, 5);
		tds_put_byte(tds, 0);
	} else {
		tds_put_byte(tds, 1);
		// Splits the version into major and minor: 0x702 is sent as 7, 2, followed by two zero
		// bytes.
		tds_put_byte(tds, static_cast<unsigned char>(tds->tds_version >> 8));
		tds_put_byte(tds, static_cast<unsigned char>(tds->tds_version & 0xff));
	}
	tds_put_byte(tds, 0);
	tds_put_byte(tds, 0);
	tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, name)));
	put_bytes(tds, name);
	static const unsigned char version[4] = {1, 0, 0, 1};
	tds_put_n(tds, version, 4);
}

void tds_send_capabilities_token(TDSSOCKET *tds)
{
	static const unsigned char caps[18] = {0x01, 0x07, 0x07, 0x61, 0x41, 0xCF, 0xFF, 0xFF, 0xE6,
					       0x02, 0x07, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
	tds_put_byte(tds, 0xE2);
	// Must equal the size of caps, or the reader would lose its place in the stream.
	tds_put_smallint(tds, 18);
	tds_put_n(tds, caps, sizeof(caps));
}

void tds_send_done(TDSSOCKET *tds, int token, TDS_SMALLINT flags, TDS_INT8 numrows)
{
	tds_put_byte(tds, static_cast<unsigned char>(token));
	tds_put_smallint(tds, flags);
	tds_put_smallint(tds, 2);
	// Below 7.2 the count field has 4 bytes, so a larger row count loses its high half.
	if (is_tds72(tds))
		tds_put_int8(tds, numrows);
	else
		tds_put_int(tds, static_cast<TDS_INT>(numrows));
}

void tds_send_done_token(TDSSOCKET *tds, TDS_SMALLINT flags, TDS_INT8 numrows)
{
	tds_send_done(tds, 0xFD, flags, numrows);
}

void tds_send_control_token(TDSSOCKET *tds, TDS_SMALLINT numcols)
{
	tds_put_byte(tds, 0xAE);
	// The length equals the column count because each column adds a single zero byte.
	tds_put_smallint(tds, numcols);
	for (int i = 0; i < numcols; ++i)
		tds_put_byte(tds, 0);
}

void tds_send_col_name(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	// The length precedes the names, so they are converted twice: once to add up sizes, once to
	// write. Below TDS 7, "id" and "name" give 3 + 5 = 8, each with its count byte.
	size_t len = 0;
	for (int i = 0; i < resinfo->num_cols; ++i)
		len += column_name(tds, resinfo->columns[i]).size() + 1;
	tds_put_byte(tds, 0xA0);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	for (int i = 0; i < resinfo->num_cols; ++i) {
		std::string name = column_name(tds, resinfo->columns[i]);
		tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, name)));
		put_bytes(tds, name);
	}
}

void tds_send_col_info(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	size_t len = 0;
	// The 5 is the 4-byte user type and the type byte; the type information must be built with the
	// same `false` in both passes.
	for (int i = 0; i < resinfo->num_cols; ++i)
		len += 5 + legacy_type_info(tds, resinfo->columns[i], false).size();
	tds_put_byte(tds, 0xA1);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	for (int i = 0; i < resinfo->num_cols; ++i) {
		TDSCOLUMN *col = resinfo->columns[i];
		tds_put_int(tds, col->column_usertype);
		tds_put_byte(tds, static_cast<unsigned char>(wire_type(col)));
		put_bytes(tds, legacy_type_info(tds, col, false));
	}
}

void tds_send_result(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	size_t len = 2;
	for (int i = 0; i < resinfo->num_cols; ++i) {
		TDSCOLUMN *col = resinfo->columns[i];
		// Name count, name, status, user type, type, type information, locale length. Below TDS 7
		// a nullable SYBINT4 named "id" adds 1+2+1+4+1+1+1 = 11 to the 2 bytes of the column
		// count.
		len += 1 + column_name(tds, col).size() + 1 + 4 + 1 + legacy_type_info(tds, col, true).size() + 1;
	}
	tds_put_byte(tds, 0xEE);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
	tds_put_smallint(tds, resinfo->num_cols);
	for (int i = 0; i < resinfo->num_cols; ++i) {
		TDSCOLUMN *col = resinfo->columns[i];
		std::string name = column_name(tds, col);
		tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, name)));
		put_bytes(tds, name);
		tds_put_byte(tds, 0x30);	/* writeable, nullable */
		tds_put_int(tds, col->column_usertype);
		tds_put_byte(tds, static_cast<unsigned char>(wire_type(col)));
		put_bytes(tds, legacy_type_info(tds, col, true));
		tds_put_byte(tds, 0);		/* no locale information */
	}
}

void tds7_send_result(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	// This token carries no total length. The reader finds each column by parsing the one before,
	// so one field of the wrong width shifts all that follows.
	tds_put_byte(tds, 0x81);
	tds_put_smallint(tds, resinfo->num_cols);
	for (int i = 0; i < resinfo->num_cols; ++i) {
		TDSCOLUMN *col = resinfo->columns[i];
		int type = wire_type(col);
		int width = varint_width(tds, col);
		if (is_tds72(tds))
			tds_put_int(tds, col->column_usertype);
		else
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(col->column_usertype));
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(col->column_flags));
		tds_put_byte(tds, static_cast<unsigned char>(type));
		// Decimals announce the rounded TDS 7 width, as put_numeric writes it: precision 18
		// announces 9. put_numeric goes by the value's own precision, so that should not exceed
		// the column's.
		put_size_field(tds, width, is_numeric_type(type) ? tds7_numeric_size(col->column_prec, wire_size(col)) : wire_size(col));
		if (is_numeric_type(type)) {
			tds_put_byte(tds, col->column_prec);
			tds_put_byte(tds, col->column_scale);
		}
		if (tds->tds_version >= 0x701 && has_collation(type))
			tds_put_n(tds, col->column_collation, 5);
		if (is_text_type(type)) {
			std::string tn = table_name(tds, col);
			if (is_tds72(tds)) {
				// The table name goes out as a single part, hence a part count of 1.
				tds_put_byte(tds, 1);
			}
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(wire_chars(tds, tn)));
			put_bytes(tds, tn);
		}
		// The name closes the column here, whereas tds_send_result puts it first.
		std::string name = column_name(tds, col);
		tds_put_byte(tds, static_cast<unsigned char>(wire_chars(tds, name)));
		put_bytes(tds, name);
	}
}

void tds_send_table_header(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	// The high byte is the major version: 0x702 gives 7 and 0x500 gives 5. The 4.2 form needs two
	// tokens, names before types.
	switch (tds->tds_version >> 8) {
	case 0:	/* sockets without a version speak the 4.2/5.0 forms */
	case 4:
		tds_send_col_name(tds, resinfo);
		tds_send_col_info(tds, resinfo);
		break;
	case 5:
		tds_send_result(tds, resinfo);
		break;
	case 7:
		tds7_send_result(tds, resinfo);
		break;
	default:
		break;
	}
}

void tds_send_row(TDSSOCKET *tds, TDSRESULTINFO *resinfo)
{
	tds_put_byte(tds, 0xD1);
	for (int i = 0; i < resinfo->num_cols; ++i) {
		TDSCOLUMN *col = resinfo->columns[i];
		int width = varint_width(tds, col);
		int type = col->column_type;

		if (width == 0) {
			put_fixed(tds, type, col->column_data, tds_get_size_by_type(type));
			continue;
		}
		if (col->column_cur_size < 0 || !col->column_data) {
			put_null(tds, width);
			continue;
		}
		if (is_numeric_type(type)) {
			put_numeric(tds, col);
			continue;
		}

		const unsigned char *data = col->column_data;
		if (width == 4 || width == 5 || width == 8)
			data = reinterpret_cast<const unsigned char *>(reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue);
		size_t len = static_cast<size_t>(col->column_cur_size);
		if (!data)
			len = 0;

		switch (width) {
		case 1: {
			if (len > 255) {
				TDSDUMP_LOG(TDS_DBG_WARN, "tds_send_row: column %d cut from %u to 255 bytes\n", i + 1,
					    static_cast<unsigned>(len));
				len = 255;
			}
			tds_put_byte(tds, static_cast<unsigned char>(len));
			// fixed-width values of a nullable form still follow the socket's byte order
			int conv = tds_get_conversion_type(wire_type(col), static_cast<int>(len));
			if (conv == SYBINTN || conv == SYBFLTN || conv == SYBMONEYN || conv == SYBDATETIMN)
				conv = col->column_type;
			if (tds_srv_is_fixed_type(conv) && tds_get_size_by_type(conv) == static_cast<int>(len))
				put_fixed(tds, conv, data, static_cast<int>(len));
			else
				tds_put_n(tds, data, len);
			break;
		}
		case 2:
			if (len > 0x7fff)
				len = 0x7fff;
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
			tds_put_n(tds, data, len);
			break;
		case 4:
			if (type == SYBVARIANT || type == SYBLONGBINARY) {
				tds_put_int(tds, static_cast<TDS_INT>(len));
				tds_put_n(tds, data, len);
				break;
			}
			tds_put_byte(tds, 16);
			tds_put_n(tds, reinterpret_cast<const TDSBLOB *>(col->column_data)->textptr, 16);
			tds_put_n(tds, reinterpret_cast<const TDSBLOB *>(col->column_data)->timestamp, 8);
			tds_put_int(tds, static_cast<TDS_INT>(len));
			tds_put_n(tds, data, len);
			break;
		case 5:
			tds_put_int(tds, static_cast<TDS_INT>(len));
			tds_put_n(tds, data, len);
			break;
		case 8:
			tds_put_int8(tds, static_cast<TDS_INT8>(len));
			if (len) {
				tds_put_int(tds, static_cast<TDS_INT>(len));
				tds_put_n(tds, data, len);
			}
			tds_put_int(tds, 0);
			break;
		default:
			break;
		}
	}
}

void tds8_send_prelogin(TDSSOCKET *tds)
{
	static const unsigned char answer[29] = {
		0x00, 0x00, 0x15, 0x00, 0x06,
		0x01, 0x00, 0x1B, 0x00, 0x01,
		0x02, 0x00, 0x1C, 0x00, 0x01,
		0x03, 0x00, 0x1D, 0x00, 0x00,
		0xFF,
		0x08, 0x00, 0x01, 0x55, 0x00, 0x00,
		0x02,
		0x00,
	};
	// The same bytes go out for every socket. sizeof sets the amount sent, so the declared array
	// size must match the bytes listed, or trailing zeros would follow.
	tds_put_n(tds, answer, sizeof(answer));
}
