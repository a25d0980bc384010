#ifndef TOKEN_HARNESS_H
#define TOKEN_HARNESS_H

/*
 * Canned replies for the token reader: a client connection of a given TDS version and byte
 * order on one end of a socketpair, the reply cut into packets on the other, and a record
 * of what the reader reported and what reached the program's handlers.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tds.h"
#include "wire_harness.h"

namespace tokens {

using wire::Bytes;
using wire::hex;

struct Step {
	int rc;
	TDS_INT kind;
	int done_flags; // -1 when the call did not store one

	bool operator==(const Step &) const = default;
};

struct Message {
	unsigned msgno;
	int severity;
	std::string text;
	std::string server;
};

struct EnvChange {
	int type;
	std::string oldval;
	std::string newval;
};

// What reached the handlers of one connection.
struct Calls {
	std::vector<Message> messages;
	std::vector<unsigned> errors;
	std::vector<EnvChange> env_changes;
};

class Conn {
public:
	// A client connection of the version, little-endian or big-endian on the wire; TDS 7
	// connections get their conversion slots opened for a UTF-8 client.
	Conn(TDS_USMALLINT version, bool little_endian, int bufsize = 512);
	~Conn();
	Conn(const Conn &) = delete;
	Conn &operator=(const Conn &) = delete;

	// The server's reply, cut into packets at the given offsets, then end of input.
	void reply(std::span<const unsigned char> payload, std::span<const size_t> cuts = {});
	// Packets already framed (wire::packetize), then end of input.
	void reply_packets(std::span<const unsigned char> packets);
	// As if a request had just been sent.
	void pending() const { tds()->state = TDS_PENDING; }
	// Calls tds_process_tokens once per mask; the last mask repeats while calls succeed.
	// `after_each` sees every call's step as it is made, the failing one too.
	std::vector<Step> run(std::span<const unsigned> masks, size_t max_calls = 64,
			      const std::function<void(size_t call, const Step &)> &after_each = nullptr);
	// Every byte the client sent, split into packets.
	std::vector<wire::Packet> sent() const;

	TDSSOCKET *tds() const { return pair_->tds; }
	Calls calls;

private:
	TDSCONTEXT *ctx_ = nullptr;
	wire::Pair *pair_ = nullptr;
};

// Offsets at which to cut a reply: none, each single offset, and every byte apart.
std::vector<std::vector<size_t>> every_cut(size_t len);
// One of those for a trace: "uncut", "cut at 5", "cut at every byte".
std::string cut_text(std::span<const size_t> cut);

// Little helpers for writing canned tokens in the test's byte order.
struct Writer {
	bool little_endian;
	Bytes out;

	Writer &byte(unsigned v);
	Writer &u16(unsigned v);
	Writer &u32(uint32_t v);
	Writer &u64(uint64_t v);
	Writer &raw(std::span<const unsigned char> b);
	Writer &text(std::string_view s);	// bytes as they stand
	Writer &ucs2(std::string_view s);	// ASCII as UCS-2LE
	// A token of marker, 2-byte length, then body.
	Writer &token16(unsigned marker, const Bytes &body);
};

// The start of a TDS 5.0 reply: a ROWFMT2 of an INTN(4) labelled "" with column name "c" of
// table "t", nullable, and a DATETIME labelled "L" with column name "d", writeable; then a
// row of 0x01020304 and the datetime of day 40000, tick 300.
Bytes rowfmt2_head(bool little_endian);

// The fields of a message that few tests vary.
struct MsgFields {
	std::string_view server = "SRV";
	std::string_view sqlstate = "ZZZZZ"; // extended errors only
	std::string_view proc = "";
};

// Canned tokens in the byte order and character form of one connection.
struct Tok {
	TDS_USMALLINT version;
	bool le;

	Writer w() const { return Writer{le || version >= 0x700, {}}; }
	bool wide() const { return version >= 0x700; }
	// strings: 1-byte characters before TDS 7, UCS-2LE from TDS 7
	Writer &str(Writer &o, std::string_view s) const { return wide() ? o.ucs2(s) : o.text(s); }
	// "7.1", "5.0 big-endian"
	std::string name() const;

	// a count of 8 bytes from TDS 7.2
	Bytes done(unsigned marker, unsigned status, uint64_t count) const;
	Bytes done(unsigned status, uint64_t count = 0) const { return done(TDS_DONE_TOKEN, status, count); }
	Bytes env_body(unsigned type, std::string_view newv, std::string_view oldv) const;
	Bytes env(unsigned type, std::string_view newv, std::string_view oldv) const;
	// number, state 1, severity, text, the fields, line 7
	Bytes msg_body(unsigned marker, uint32_t number, unsigned severity, std::string_view text,
		       const MsgFields &fields = {}) const;
	Bytes msg(unsigned marker, uint32_t number, unsigned severity, std::string_view text,
		  const MsgFields &fields = {}) const;
	Bytes loginack(unsigned ack, std::array<unsigned char, 4> ver, std::string_view name,
		       std::array<unsigned char, 4> prog) const;
	// The description of one nullable column "c" of the type and size, in the version's form.
	Bytes one_column(unsigned type, unsigned size) const;
	// A row of one 4-byte value.
	Bytes int_row(uint32_t v) const { return w().byte(TDS_ROW_TOKEN).byte(4).u32(v).out; }
};

} // namespace tokens

#endif
