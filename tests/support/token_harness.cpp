/*
 * Plays canned TDS replies to tds_process_tokens over a socketpair and keeps both what each call
 * returned and what the handlers were given. Conn makes its Calls record the socket's parent, so
 * the free-standing handlers can find the record through the socket passed to them. A test builds
 * bytes with Writer or Tok, hands them to reply and then calls run. Since reply ends the server's
 * sending side, a connection takes one reply, while sent can still read the other direction.
 */
#include "token_harness.h"

#include "tdsiconv.h"

#include <sys/socket.h>

namespace tokens {

namespace {

// Null without a socket or a parent, and the handlers then record nothing. The cast relies on Conn
// having set the parent to a Calls.
Calls *calls_of(TDSSOCKET *tds)
{
	return tds ? static_cast<Calls *>(tds->parent) : nullptr;
}

int record_message(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	// Absent strings are kept as "", since a std::string must not be built from a null pointer.
	if (Calls *c = calls_of(tds))
		c->messages.push_back({msg->msgno, msg->severity, msg->message ? msg->message : "",
				       msg->server ? msg->server : ""});
	return 0;
}

int record_error(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	if (Calls *c = calls_of(tds))
		c->errors.push_back(msg->msgno);
	// Cancel rather than continue, so a read that times out ends instead of waiting again.
	return TDS_INT_CANCEL;
}

void record_env(TDSSOCKET *tds, int type, char *oldval, char *newval)
{
	if (Calls *c = calls_of(tds))
		c->env_changes.push_back({type, oldval ? oldval : "", newval ? newval : ""});
}

} // namespace

Conn::Conn(TDS_USMALLINT version, bool little_endian, int bufsize)
{
	ctx_ = tds_alloc_context(nullptr);
	ctx_->msg_handler = record_message;
	ctx_->err_handler = record_error;
	pair_ = new wire::Pair(bufsize, ctx_);
	TDSSOCKET *t = pair_->tds;
	t->tds_version = version;
	// TDS 7 is little-endian whatever the caller asks, the same rule as in Tok::w, so canned bytes
	// and reader agree.
	t->emul_little_endian = little_endian || version >= 0x700;
	t->query_timeout = 5;
	t->env_chg_func = record_env;
	tds_set_parent(t, &calls);
	if (version >= 0x700)
		tds_iconv_open(t, "UTF-8");
}

Conn::~Conn()
{
	// The socket goes first, as it was allocated with this context.
	delete pair_;
	tds_free_context(ctx_);
}

void Conn::reply(std::span<const unsigned char> payload, std::span<const size_t> cuts)
{
	reply_packets(wire::packetize(payload, cuts));
}

void Conn::reply_packets(std::span<const unsigned char> packets)
{
	// Only the writing half is shut: a reader that wants more meets end of input at once, and the
	// client can still send.
	pair_->feed(packets);
	::shutdown(pair_->peer, SHUT_WR);
}

std::vector<Step> Conn::run(std::span<const unsigned> masks, size_t max_calls,
			    const std::function<void(size_t call, const Step &)> &after_each)
{
	std::vector<Step> steps;
	for (size_t i = 0; i < max_calls; ++i) {
		// With masks {A, B} call 0 uses A and every later one B; without masks each call gets 0.
		unsigned mask = masks.empty() ? 0 : masks[std::min(i, masks.size() - 1)];
		TDS_INT kind = 0;
		int flags = -1;
		int rc = tds_process_tokens(tds(), &kind, &flags, mask);
		// Recorded before rc is checked, so the last step shows what ended the run, unless
		// max_calls did.
		steps.push_back({rc, kind, flags});
		if (after_each)
			after_each(i, steps.back());
		if (rc != TDS_SUCCEED)
			break;
	}
	return steps;
}

std::vector<wire::Packet> Conn::sent() const
{
	// Draining takes the bytes off the socket, so a second call returns only what was sent since.
	Bytes all = pair_->drain(1);
	return wire::split_packets(all);
}

std::vector<std::vector<size_t>> every_cut(size_t len)
{
	// Length 4 gives {}, {1}, {2}, {3} and {1,2,3}. Offsets 0 and len are left out, as they would
	// make an empty packet.
	std::vector<std::vector<size_t>> out;
	out.push_back({});
	for (size_t k = 1; k < len; ++k)
		out.push_back({k});
	std::vector<size_t> all;
	for (size_t k = 1; k < len; ++k)
		all.push_back(k);
	if (!all.empty())
		out.push_back(all);
	return out;
}

std::string cut_text(std::span<const size_t> cut)
{
	// Any set of several offsets reads as the full cut, so this suits only the sets every_cut
	// makes.
	if (cut.size() > 1)
		return "cut at every byte";
	return cut.empty() ? "uncut" : "cut at " + std::to_string(cut[0]);
}

Writer &Writer::byte(unsigned v)
{
	out.push_back(static_cast<unsigned char>(v));
	return *this;
}

Writer &Writer::u16(unsigned v)
{
	if (little_endian)
		return byte(v & 0xff).byte((v >> 8) & 0xff);
	return byte((v >> 8) & 0xff).byte(v & 0xff);
}

Writer &Writer::u32(uint32_t v)
{
	// 0x01020304 goes out as 04 03 02 01 little-endian, where the shift starts at 0, and as 01 02
	// 03 04 big-endian, where it starts at 24.
	for (int i = 0; i < 4; ++i)
		byte((v >> (little_endian ? 8 * i : 8 * (3 - i))) & 0xff);
	return *this;
}

Writer &Writer::u64(uint64_t v)
{
	for (int i = 0; i < 8; ++i)
		byte(static_cast<unsigned>((v >> (little_endian ? 8 * i : 8 * (7 - i))) & 0xff));
	return *this;
}

Writer &Writer::raw(std::span<const unsigned char> b)
{
	// The span must not view this writer's own bytes, as a vector cannot insert a range of itself.
	out.insert(out.end(), b.begin(), b.end());
	return *this;
}

Writer &Writer::text(std::string_view s)
{
	for (char c : s)
		byte(static_cast<unsigned char>(c));
	return *this;
}

Writer &Writer::ucs2(std::string_view s)
{
	for (char c : s)
		byte(static_cast<unsigned char>(c)).byte(0);
	return *this;
}

// The length counts the body alone: 3 bytes of body make a token of 6. It has 16 bits, so a body
// must stay below 65536 bytes.
Writer &Writer::token16(unsigned marker, const Bytes &body)
{
	return byte(marker).u16(static_cast<unsigned>(body.size())).raw(body);
}

Bytes rowfmt2_head(bool little_endian)
{
	// Built apart because its length has to be written before it.
	Writer body{little_endian, {}};
	body.u16(2);
	body.byte(0).byte(0).byte(0).byte(1).text("t").byte(1).text("c").u32(0x20).u32(0).byte(SYBINTN).byte(4).byte(0);
	body.byte(1).text("L").byte(0).byte(0).byte(0).byte(1).text("d").u32(0x10).u32(0).byte(SYBDATETIME).byte(0);
	Writer reply{little_endian, {}};
	reply.byte(TDS_ROWFMT2_TOKEN).u32(static_cast<uint32_t>(body.out.size())).raw(body.out);
	// The INTN value carries a length byte; the DATETIME is of fixed size and has none, just days
	// and ticks.
	reply.byte(TDS_ROW_TOKEN).byte(4).u32(0x01020304).u32(40000).u32(300);
	return reply.out;
}

std::string Tok::name() const
{
	return std::to_string(version >> 8) + "." + std::to_string(version & 0xff) + (le ? "" : " big-endian");
}

Bytes Tok::done(unsigned marker, unsigned status, uint64_t count) const
{
	Writer o = w();
	o.byte(marker).u16(status).u16(0);
	if (version >= 0x702)
		o.u64(count);
	else
		o.u32(static_cast<uint32_t>(count));
	return o.out;
}

Bytes Tok::env_body(unsigned type, std::string_view newv, std::string_view oldv) const
{
	// Lengths count characters, not bytes: "ab" is 02 61 62 before TDS 7 and 02 61 00 62 00 from
	// it.
	Writer b = w();
	b.byte(type).byte(static_cast<unsigned>(newv.size()));
	str(b, newv).byte(static_cast<unsigned>(oldv.size()));
	str(b, oldv);
	return b.out;
}

Bytes Tok::env(unsigned type, std::string_view newv, std::string_view oldv) const
{
	return w().token16(TDS_ENVCHANGE_TOKEN, env_body(type, newv, oldv)).out;
}

Bytes Tok::msg_body(unsigned marker, uint32_t number, unsigned severity, std::string_view text,
		    const MsgFields &fields) const
{
	Writer b = w();
	b.u32(number).byte(1).byte(severity);
	// Extended errors carry these extra fields between severity and text; the other markers go
	// straight on to the text.
	if (marker == TDS_EED_TOKEN)
		b.byte(static_cast<unsigned>(fields.sqlstate.size())).text(fields.sqlstate).byte(0).u16(0);
	b.u16(static_cast<unsigned>(text.size()));
	str(b, text).byte(static_cast<unsigned>(fields.server.size()));
	str(b, fields.server).byte(static_cast<unsigned>(fields.proc.size()));
	str(b, fields.proc);
	// The line number grows from 2 to 4 bytes at TDS 7.2.
	if (version >= 0x702)
		b.u32(7);
	else
		b.u16(7);
	return b.out;
}

Bytes Tok::msg(unsigned marker, uint32_t number, unsigned severity, std::string_view text,
	       const MsgFields &fields) const
{
	return w().token16(marker, msg_body(marker, number, severity, text, fields)).out;
}

Bytes Tok::loginack(unsigned ack, std::array<unsigned char, 4> ver, std::string_view name,
		    std::array<unsigned char, 4> prog) const
{
	Writer b = w();
	b.byte(ack).raw(ver).byte(static_cast<unsigned>(name.size()));
	str(b, name).raw(prog);
	return w().token16(TDS_LOGINACK_TOKEN, b.out).out;
}

Bytes Tok::one_column(unsigned type, unsigned size) const
{
	Writer o = w();
	if (wide()) {
		o.byte(TDS7_RESULT_TOKEN).u16(1);
		// The user type also widens at 7.2; the 1 after it marks the column nullable.
		if (version >= 0x702)
			o.u32(0);
		else
			o.u16(0);
		o.u16(1).byte(type).byte(size).byte(1).ucs2("c");
		return o.out;
	}
	Writer b = w();
	if (version == 0x500) {
		b.u16(1).byte(1).text("c").byte(0x20).u32(0).byte(type).byte(size).byte(0);
		return o.token16(TDS_RESULT_TOKEN, b.out).out;
	}
	// Before 5.0 names and formats travel in two tokens, names first; 01 63 is the one-character
	// name "c".
	b.u32(0).byte(type).byte(size);
	return o.token16(TDS_COLNAME_TOKEN, hex("01 63")).token16(TDS_COLFMT_TOKEN, b.out).out;
}

} // namespace tokens
