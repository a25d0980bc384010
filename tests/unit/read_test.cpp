// Packet readers over canned server bytes, cut into packets at every offset.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tds.h"
#include "tdsiconv.h"
#include "wire_harness.h"

using wire::Bytes;

namespace {

// Reads the stream with the readers; what each read returned, as text, for comparison.
using Reader = std::string (*)(TDSSOCKET *);

// Reads in the exact order the bytes stand in the case's hex, since each read starts where the
// last one ended. One wrong length therefore spoils the rest of the joined text.
std::string read_tds5_values(TDSSOCKET *tds)
{
	std::string out;
	out += std::to_string(tds_get_byte(tds)) + ",";
	out += std::to_string(tds_get_smallint(tds)) + ",";
	out += std::to_string(tds_get_int(tds)) + ",";
	out += std::to_string(tds_get_int8(tds)) + ",";
	char s[8] = {};
	const int n = tds_get_string(tds, 3, s, sizeof(s));
	out += std::to_string(n) + ":" + s + ",";
	// A null destination skips the bytes yet still returns the count asked for, here 2, not -1.
	out += std::to_string(tds_get_string(tds, 2, nullptr, 0)) + ",";
	out += std::to_string(tds_peek(tds)) + ",";
	out += std::to_string(tds_get_byte(tds));
	return out;
}

std::string read_tds7_values(TDSSOCKET *tds)
{
	std::string out;
	out += std::to_string(tds_get_smallint(tds)) + ",";
	out += std::to_string(tds_get_int(tds)) + ",";
	out += std::to_string(tds_get_int8(tds)) + ",";
	char s[16] = {};
	// The 3 counts characters, so six bytes leave the wire. The result counts converted bytes: 1
	// for "h" and 2 each for the other two, giving 5.
	const int n = tds_get_string(tds, 3, s, sizeof(s));
	out += std::to_string(n) + ":" + s + ",";
	out += std::to_string(tds_get_string(tds, 1, nullptr, 0)) + ",";
	TDSCOLUMN col {};
	char data[8] = {};
	col.column_size = sizeof(data);
	// A width of 2 keeps the target a plain char buffer; with 4, as in the empty text test below,
	// it is taken as a TDSBLOB.
	col.column_varint_size = 2;
	col.char_conv = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2];
	const int rc = tds_get_char_data(tds, data, 4, &col);
	out += std::to_string(rc) + ":" + std::string(data, col.column_cur_size) + ",";
	unsigned char raw[2];
	// On success tds_get_n returns the destination pointer itself, so the comparison tells a
	// completed read from a failed one.
	const bool got = tds_get_n(tds, raw, 2) == raw;
	out.append(got ? "n" : "?").append(std::to_string(raw[0])).append(",");
	out += std::string(tds_get_n(tds, nullptr, 1) ? "skip" : "null") + ",";
	out += std::to_string(tds_get_byte(tds));
	return out;
}

// One payload without packet headers, the settings it is read under, and the comma-joined text its
// reader must produce however the payload is cut.
struct StreamCase {
	const char *name;
	TDS_USMALLINT version;
	bool little_endian;
	const char *hex;
	Reader read;
	const char *expected;
};

// The numbers have distinct bytes, so a swapped or lost byte changes the text. The smallint 0x8123
// has its top bit set: 33059 - 65536 = -32477, which also checks the sign.
const StreamCase stream_cases[] = {
	{"tds 5.0, most significant first", 0x500, false,
	 "7f"				// byte 127
	 "81 23"			// smallint -32477
	 "01 02 03 04"			// int 16909060
	 "11 22 33 44 55 66 77 88"	// int8 1234605616436508552
	 "61 62 63"			// raw string "abc"
	 "64 65"			// raw string of 2, skipped
	 "5a",				// marker, peeked then read
	 read_tds5_values, "127,-32477,16909060,1234605616436508552,3:abc,2,90,90"},
	{"tds 7.1, least significant first", 0x701, true,
	 "23 81"				// smallint -32477
	 "04 03 02 01"				// int 16909060
	 "88 77 66 55 44 33 22 11"		// int8 1234605616436508552
	 "68 00 e9 00 36 04"			// UCS-2 "h", e acute, cyrillic zhe
	 "41 00"				// UCS-2 "A", skipped
	 "41 00 42 00"				// character column value "AB"
	 "07 08"				// two raw bytes
	 "09"					// one byte, skipped
	 "5a",					// marker
	 read_tds7_values, "-32477,16909060,1234605616436508552,5:h\xc3\xa9\xd0\xb6,1,1:AB,n7,skip,90"},
};

// Uses a new connection per run, so no buffer or position carries over from another cut. The
// version and byte order have to be set before the reads, which depend on them.
void run_stream(const StreamCase &c, const Bytes &stream)
{
	wire::Pair p(512);
	p.tds->tds_version = c.version;
	p.tds->emul_little_endian = c.little_endian;
	tds_iconv_open(p.tds, "UTF-8");
	p.feed(stream);
	EXPECT_EQ(c.read(p.tds), c.expected);
	// A reader that ran out of data would have left TDS_DEAD here, even if the text happened to
	// match.
	EXPECT_EQ(p.tds->state, TDS_IDLE);
}

} // namespace

TEST(PacketReaders, EveryValueCutAtEveryPacketBoundary)
{
	for (const auto &c : stream_cases) {
		const Bytes payload = wire::hex(c.hex);
		SCOPED_TRACE(c.name);
		{
			SCOPED_TRACE("one packet");
			run_stream(c, wire::packetize(payload, {}));
		}
		// Starting at 1 and stopping before the size leaves payload on both sides of the cut. In
		// the first case, cut 2 parts the smallint into 81 and 23.
		for (size_t cut = 1; cut < payload.size(); ++cut) {
			SCOPED_TRACE(testing::Message() << "cut at " << cut);
			const size_t cuts[] = {cut};
			run_stream(c, wire::packetize(payload, cuts));
			// a packet of the header alone at the boundary is skipped
			const size_t with_empty[] = {cut, cut};
			run_stream(c, wire::packetize(payload, with_empty));
		}
		// The 21 bytes of the first case need 20 cuts, so its int8 is gathered from eight packets.
		std::vector<size_t> every;
		for (size_t cut = 1; cut < payload.size(); ++cut)
			every.push_back(cut);
		SCOPED_TRACE("a packet per byte");
		run_stream(c, wire::packetize(payload, every));
	}
}

TEST(PacketReaders, PeekAtPacketStartReturnsTheSameByteTwice)
{
	wire::Pair p(512);
	p.feed(wire::packetize(wire::hex("01 02"), std::vector<size_t> {1}));
	EXPECT_EQ(tds_get_byte(p.tds), 1);
	// The first packet is used up by now, so the peek itself has to load the second one and still
	// leave its first byte unread.
	EXPECT_EQ(tds_peek(p.tds), 2);
	EXPECT_EQ(tds_get_byte(p.tds), 2);
}

TEST(PacketReaders, SkipReportsSuccessAndFailureApart)
{
	wire::Pair p(512);
	p.feed(wire::packetize(wire::hex("01 02 03"), {}));
	// Takes the whole payload, so the next skip needs a new packet, and the closed peer will not
	// send one.
	EXPECT_NE(tds_get_n(p.tds, nullptr, 3), nullptr);
	p.close_peer();
	EXPECT_EQ(tds_get_n(p.tds, nullptr, 1), nullptr);
	EXPECT_EQ(p.tds->state, TDS_DEAD);
	// On a dead connection both calls give 0, the same as a real zero byte; only the state tells
	// them apart.
	EXPECT_EQ(tds_get_byte(p.tds), 0);
	EXPECT_EQ(tds_peek(p.tds), 0);
}

// A value larger than the room: the rest is skipped on the wire so the next read starts
// at the following token, and the truncation is reported.
TEST(PacketReaders, ValueLargerThanItsRoomIsSkippedAndReported)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		const char *hex;
		int (*read)(TDSSOCKET *, char *room, size_t size);
		// For strings, -1 reports truncation. The column readers fold status and size into one
		// number: -4 means the call did not succeed but stored 4 bytes.
		int result;
		// Only whole characters are kept. With "abc" in four bytes, e acute needs two and one is
		// left, so it is dropped, and the "d" after it is not moved up into the gap.
		const char *kept;
	};
	const Case cases[] = {
		{"string before 7.0", 0x500,
		 "61 62 63 64 65 66",	// six raw bytes into four
		 [](TDSSOCKET *t, char *r, size_t n) { return tds_get_string(t, 6, r, n); }, -1, "abcd"},
		{"ucs-2 string", 0x701,
		 "61 00 62 00 e9 00 63 00 64 00",	// "ab", e acute, "cd" into four bytes of UTF-8
		 [](TDSSOCKET *t, char *r, size_t n) { return tds_get_string(t, 5, r, n); }, -1, "ab\xc3\xa9"},
		{"ucs-2 string, a character does not fit the last byte", 0x701,
		 "61 00 62 00 63 00 e9 00 64 00",
		 [](TDSSOCKET *t, char *r, size_t n) { return tds_get_string(t, 5, r, n); }, -1, "abc"},
		{"converted column", 0x701,
		 "61 00 62 00 63 00 64 00 65 00 66 00",
		 [](TDSSOCKET *t, char *r, size_t n) {
			 TDSCOLUMN col {};
			 col.column_size = static_cast<TDS_INT>(n);
			 col.char_conv = t->char_convs[TDS_CHARCONV_CLIENT_UCS2];
			 // Takes 12 wire bytes, six characters, of which column_size lets four in.
			 int rc = tds_get_char_data(t, r, 12, &col);
			 return rc == TDS_SUCCEED ? col.column_cur_size : -col.column_cur_size;
		 }, -4, "abcd"},
		{"column without converter", 0x500,
		 "61 62 63 64 65 66 67",
		 [](TDSSOCKET *t, char *r, size_t n) {
			 TDSCOLUMN col {};
			 // With char_conv left null the bytes are copied as they are: four of the seven are
			 // kept and three skipped.
			 col.column_size = static_cast<TDS_INT>(n);
			 int rc = tds_get_char_data(t, r, 7, &col);
			 return rc == TDS_SUCCEED ? col.column_cur_size : -col.column_cur_size;
		 }, -4, "abcd"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes payload = wire::hex(c.hex);
		payload.push_back(0x5a);	// the next token
		// The last cut falls just before the marker, so the skip ends exactly at a packet's end.
		for (size_t cut = 1; cut < payload.size(); ++cut) {
			wire::Pair p(512);
			p.tds->tds_version = c.version;
			tds_iconv_open(p.tds, "UTF-8");
			const size_t cuts[] = {cut};
			p.feed(wire::packetize(payload, cuts));
			// One byte more than the readers are told of: it stays zero to end the string for the
			// comparison, and a write past the room would show up in it.
			char room[5] = {};
			EXPECT_EQ(c.read(p.tds, room, 4), c.result) << "cut at " << cut;
			EXPECT_STREQ(room, c.kept);
			EXPECT_EQ(tds_get_byte(p.tds), 0x5a) << "cut at " << cut;
		}
	}
}

TEST(PacketReaders, CharacterStraddlingAConversionChunkIsConvertedWhole)
{
	int reports = 0;
	// The counter's address becomes the context's parent, which is how the handler, a lambda
	// without captures, reaches it.
	TDSCONTEXT *ctx = tds_alloc_context(&reports);
	ASSERT_NE(ctx, nullptr);
	ctx->err_handler = [](const TDSCONTEXT *c, TDSSOCKET *, TDSMESSAGE *) {
		++*static_cast<int *>(c->parent);
		return TDS_INT_CANCEL;
	};
	{
		wire::Pair p(512, ctx);
		tds_iconv_open(p.tds, "ISO-8859-1");
		TDSICONV *conv = tds_iconv_get(p.tds, "ISO-8859-1", "UTF-8");
		ASSERT_NE(conv, nullptr);
		// 255 "a", then e acute in UTF-8 across the end of the first 256-byte chunk
		Bytes payload(258, 'a');
		payload[255] = 0xc3;
		payload[256] = 0xa9;
		payload[257] = 0x5a;
		p.feed(wire::packetize(payload, {}));
		char data[300] = {};
		TDSCOLUMN col {};
		col.column_size = sizeof(data);
		col.char_conv = conv;
		// 257 wire bytes are 255 letters plus the two-byte character, which becomes the single
		// byte e9 at index 255, hence the size of 256. The marker at 257 stays unread.
		EXPECT_EQ(tds_get_char_data(p.tds, data, 257, &col), TDS_SUCCEED);
		EXPECT_EQ(col.column_cur_size, 256);
		EXPECT_EQ(static_cast<unsigned char>(data[255]), 0xe9);
		EXPECT_EQ(tds_get_byte(p.tds), 0x5a);
	}
	// The lone c3 ending the first chunk is an unfinished character, not a bad one, so it must be
	// carried over without an error report.
	EXPECT_EQ(reports, 0);
	// The socket pair was built on this context, so the inner block ends it first.
	tds_free_context(ctx);
}

TEST(PacketReaders, EmptyTextValueFreesTheOldOne)
{
	wire::Pair p(512);
	TDSBLOB blob {};
	// Has to come from malloc, because the call under test frees it. Nothing is fed to the
	// connection: a zero-length value needs no bytes from the wire.
	blob.textvalue = static_cast<TDS_CHAR *>(malloc(10));
	TDSCOLUMN col {};
	col.column_varint_size = 4;
	col.column_cur_size = 10;
	EXPECT_EQ(tds_get_char_data(p.tds, reinterpret_cast<char *>(&blob), 0, &col), TDS_SUCCEED);
	EXPECT_EQ(blob.textvalue, nullptr);
	EXPECT_EQ(col.column_cur_size, 0);
}

TEST(ReadPacket, HeaderLengthOutsidePacketBoundsClosesTheConnection)
{
	// length fields 0 and 7: shorter than the header itself
	for (const char *header : {"04 01 00 00 00 00 00 00", "04 01 00 07 00 00 00 00"}) {
		SCOPED_TRACE(header);
		wire::Pair p(512);
		// A good packet goes first, 10 + 8 = 18 bytes, so that the zero in_len checked later is a
		// real change.
		p.feed(wire::packetize(wire::hex("01 02 03 04 05 06 07 08 09 0a"), {}));
		ASSERT_EQ(tds_read_packet(p.tds), 18);
		const unsigned max = p.tds->in_buf_max;
		p.feed(wire::hex(header));
		// More bytes are waiting, so a reader that accepted the bad length would find data to go
		// on with.
		p.feed(wire::hex("ff ff ff ff ff ff ff ff"));
		EXPECT_EQ(tds_read_packet(p.tds), -1);
		EXPECT_LT(p.tds->s, 0);
		EXPECT_EQ(p.tds->state, TDS_DEAD);
		EXPECT_EQ(p.tds->in_buf_max, max);
		EXPECT_EQ(p.tds->in_len, 0u);
	}
}

TEST(ReadPacket, HeaderArrivingInPiecesIsCollected)
{
	wire::Pair p(512);
	const Bytes stream = wire::packetize(wire::hex("2a"), {});
	// Sends from a second thread with pauses, so the reader can meet a header that is still
	// incomplete. The thread uses p and stream by reference and must be joined before they go.
	std::thread sender([&] {
		for (unsigned char b : stream) {
			p.feed(std::span(&b, 1));
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	});
	EXPECT_EQ(tds_read_packet(p.tds), 9);
	sender.join();
	// The header stays in the buffer, so the payload begins at index 8.
	EXPECT_EQ(p.tds->in_buf[8], 0x2a);
}

TEST(ReadPacket, HeaderCutShortByTheServerClosesTheConnection)
{
	wire::Pair p(512);
	p.feed(wire::hex("04 01 00"));
	p.close_peer();
	// Three of the eight header bytes arrive before the end of the stream; they must not remain as
	// readable data.
	EXPECT_EQ(tds_read_packet(p.tds), -1);
	EXPECT_LT(p.tds->s, 0);
	EXPECT_EQ(p.tds->in_len, 0u);
	EXPECT_EQ(p.tds->in_pos, 0u);
}

// Only the end-of-message bit makes a packet the last of its message; the other status bits
// say other things about it.
TEST(ReadPacket, OnlyTheEndOfMessageBitMakesTheLastPacket)
{
	const struct {
		unsigned char status;
		int last;
	} cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 0}, {0x03, 1}, {0x08, 0}, {0x09, 1}, {0x10, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.status));
		wire::Pair p(512);
		Bytes pkt = wire::packet(TDS_PKT_REPLY, false, Bytes(4, 7));
		// The second header byte holds the status. Overwriting it gives bit mixes such as 0x03,
		// where 0x01 still marks the last packet.
		pkt[1] = c.status;
		p.feed(pkt);
		ASSERT_EQ(tds_read_packet(p.tds), 12);
		EXPECT_EQ(tds_lastpacket(p.tds), c.last);
	}
}

TEST(ReadPacket, HeaderOnlyPacketAndBufferThatNeverShrinks)
{
	wire::Pair p(512);
	p.feed(wire::packet(TDS_PKT_REPLY, false, {}));
	// Success with nothing to read: the position already equals the length.
	EXPECT_EQ(tds_read_packet(p.tds), 8);
	EXPECT_EQ(p.tds->in_len, 8u);
	EXPECT_EQ(p.tds->in_pos, 8u);
	EXPECT_EQ(tds_lastpacket(p.tds), 0);

	// 4088 + 8 = 4096 bytes, more than the 512 the pair began with, so the buffer must grow.
	p.feed(wire::packet(TDS_PKT_REPLY, false, Bytes(4088, 1)));
	EXPECT_EQ(tds_read_packet(p.tds), 4096);
	p.feed(wire::packet(TDS_PKT_REPLY, true, Bytes(504, 2)));
	EXPECT_EQ(tds_read_packet(p.tds), 512);
	EXPECT_EQ(p.tds->in_buf_max, 4096u);
	EXPECT_EQ(p.tds->in_flag, TDS_PKT_REPLY);
	// Index 600 held a 1 from the larger packet and lies past the 512 bytes of the new one.
	EXPECT_EQ(tds_lastpacket(p.tds), 1);
	// the rest of the previous, larger packet is not left behind in the buffer
	EXPECT_EQ(p.tds->in_buf[600], 0);
}
