/*
 * Plays a canned server reply to the token reader and records what comes of it. The socket's
 * parent pointer leads to the connection's Calls, where the message, error and environment
 * handlers append. A test feeds one reply, which also ends the input, then steps the reader with
 * run; sent collects what the client wrote. Writer builds the token bytes for such replies.
 */
#include "token_harness.h"

#include "tdsiconv.h"

#include <sys/socket.h>

namespace tokens {

namespace {

Calls *calls_of(TDSSOCKET *tds)
{
	// Null without a socket or a parent; the handlers then record nothing.
	return tds ? static_cast<Calls *>(tds->parent) : nullptr;
}

int record_message(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	if (Calls *c = calls_of(tds))
		c->messages.push_back({msg->msgno, msg->severity, msg->message ? msg->message : "",
				       msg->server ? msg->server : ""});
	return 0;
}

int record_error(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	if (Calls *c = calls_of(tds))
		c->errors.push_back(msg->msgno);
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
	// TDS 7 connections are little-endian whatever the caller passes: version 0x701 with false
	// still sets the flag.
	t->emul_little_endian = little_endian || version >= 0x700;
	t->query_timeout = 5;
	t->env_chg_func = record_env;
	tds_set_parent(t, &calls);
	if (version >= 0x700)
		tds_iconv_open(t, "UTF-8");
}

Conn::~Conn()
{
	// The pair's socket was allocated from ctx_, so it goes before the context.
	delete pair_;
	tds_free_context(ctx_);
}

void Conn::reply(std::span<const unsigned char> payload, std::span<const size_t> cuts)
{
	reply_packets(wire::packetize(payload, cuts));
}

void Conn::reply_packets(std::span<const unsigned char> packets)
{
	// The whole reply is written before run reads any of it, so it must fit the socketpair's
	// buffer. Shutting down only the write side gives the reader its end of input and leaves peer
	// readable for sent.
	pair_->feed(packets);
	::shutdown(pair_->peer, SHUT_WR);
}

std::vector<Step> Conn::run(std::span<const unsigned> masks, size_t max_calls)
{
	std::vector<Step> steps;
	for (size_t i = 0; i < max_calls; ++i) {
		// With two masks A and B, the calls use A, B, B and so on; with none, the mask is 0.
		unsigned mask = masks.empty() ? 0 : masks[std::min(i, masks.size() - 1)];
		TDS_INT kind = 0;
		int flags = -1;
		int rc = tds_process_tokens(tds(), &kind, &flags, mask);
		steps.push_back({rc, kind, flags});
		// The failing call is already in steps, so its code is the last entry.
		if (rc != TDS_SUCCEED)
			break;
	}
	return steps;
}

std::vector<wire::Packet> Conn::sent() const
{
	Bytes all = pair_->drain(1);
	return wire::split_packets(all);
}

std::vector<std::vector<size_t>> every_cut(size_t len)
{
	std::vector<std::vector<size_t>> out;
	out.push_back({});
	for (size_t k = 1; k < len; ++k)
		out.push_back({k});
	std::vector<size_t> all;
	for (size_t k = 1; k < len; ++k)
		all.push_back(k);
	// For len 3 the result is {}, {1}, {2}, {1, 2}; for len 0 or 1 it is just the uncut {}.
	if (!all.empty())
		out.push_back(all);
	return out;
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
	// The low byte comes first whatever little_endian says.
	for (char c : s)
		byte(static_cast<unsigned char>(c)).byte(0);
	return *this;
}

Writer &Writer::token16(unsigned marker, const Bytes &body)
{
	// The length counts the body alone, without marker or length bytes, and u16 keeps its low 16
	// bits, so a body must stay under 65536 bytes.
	return byte(marker).u16(static_cast<unsigned>(body.size())).raw(body);
}

} // namespace tokens
