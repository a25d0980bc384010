// Packet writers against the packets seen on the other end of a socketpair.

#include <gtest/gtest.h>

#include "tds.h"
#include "tdsiconv.h"
#include "wire_harness.h"

using wire::Bytes;

namespace {

// A 512-byte packet has an 8-byte header, leaving 504 for payload. The 1008 case expects exactly
// two packets, so a full buffer must not be sent until it is known whether more data follows;
// otherwise the second could not be marked as final.
struct SizeCase {
	size_t payload;
	std::vector<size_t> packets;	// payload bytes of each packet sent, the last one final
};

// The payload as 4-byte integers 0x0a0b0c00 + k, then single bytes k for what is left.
Bytes expected_payload(size_t n, bool little_endian)
{
	Bytes out;
	// For n = 505 this writes 126 integers, 504 bytes, and the loop after it adds one byte 0. In
	// the cases used k is at most 251, so it fits the low byte of the constant.
	for (size_t k = 0; out.size() + 4 <= n; ++k) {
		const uint32_t v = 0x0a0b0c00u + static_cast<uint32_t>(k);
		for (int i = 0; i < 4; ++i)
			out.push_back(static_cast<unsigned char>(v >> (little_endian ? 8 * i : 24 - 8 * i)));
	}
	for (size_t k = 0; out.size() < n; ++k)
		out.push_back(static_cast<unsigned char>(k));
	return out;
}

// Must produce the same sequence as expected_payload. Byte order is not chosen here; it follows
// the socket's emul_little_endian, which has to be set first.
void write_payload(TDSSOCKET *tds, size_t n)
{
	size_t done = 0;
	for (uint32_t k = 0; done + 4 <= n; ++k, done += 4)
		tds_put_int(tds, static_cast<TDS_INT>(0x0a0b0c00u + k));
	for (unsigned char k = 0; done < n; ++k, ++done)
		tds_put_byte(tds, k);
}

} // namespace

TEST(PacketWriter, PayloadSizesAroundThePacketSizeInBothByteOrders)
{
	const SizeCase cases[] = {
		{504, {504}},
		{505, {504, 1}},
		{1008, {504, 504}},
		{1009, {504, 504, 1}},
	};
	for (bool little : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << c.payload << " bytes, little endian " << little);
			wire::Pair p(512);
			p.tds->emul_little_endian = little;
			p.tds->out_flag = TDS_PKT_QUERY;
			write_payload(p.tds, c.payload);
			ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
			// The buffer is empty again, with the 8 header bytes kept free for the next packet.
			EXPECT_EQ(p.tds->out_pos, 8u);

			const auto packets = wire::split_packets(p.drain());
			ASSERT_EQ(packets.size(), c.packets.size());
			Bytes joined;
			for (size_t i = 0; i < packets.size(); ++i) {
				const auto &pk = packets[i];
				EXPECT_EQ(pk.type, TDS_PKT_QUERY);
				// Status 1 marks the last packet of the request. The length checked next counts
				// the header too, so a 504-byte payload gives 512.
				EXPECT_EQ(pk.status, i + 1 == packets.size() ? 1 : 0);
				EXPECT_EQ(pk.length, c.packets[i] + 8);
				EXPECT_EQ(Bytes(pk.header.begin() + 4, pk.header.end()), Bytes(4, 0));
				joined.insert(joined.end(), pk.payload.begin(), pk.payload.end());
			}
			EXPECT_EQ(joined, expected_payload(c.payload, little));
		}
	}
}

TEST(PacketWriter, IntegersAndFixedFields)
{
	struct Case {
		const char *name;
		bool little;
		void (*write)(TDSSOCKET *);
		// The decimal 16909060 is 0x01020304. A source longer than its field is cut, and the
		// length byte then says 4, the bytes kept, not 6.
		const char *bytes;
	};
	const Case cases[] = {
		{"int big endian", false, [](TDSSOCKET *t) { tds_put_int(t, 16909060); }, "01 02 03 04"},
		{"int little endian", true, [](TDSSOCKET *t) { tds_put_int(t, 16909060); }, "04 03 02 01"},
		{"smallint big endian", false, [](TDSSOCKET *t) { tds_put_smallint(t, -2); }, "ff fe"},
		{"smallint little endian", true, [](TDSSOCKET *t) { tds_put_smallint(t, 0x0102); }, "02 01"},
		{"int8 big endian", false, [](TDSSOCKET *t) { tds_put_int8(t, 0x0102030405060708LL); },
		 "01 02 03 04 05 06 07 08"},
		{"int8 little endian", true, [](TDSSOCKET *t) { tds_put_int8(t, -2); }, "fe ff ff ff ff ff ff ff"},
		{"null source writes zero bytes", false, [](TDSSOCKET *t) { tds_put_n(t, nullptr, 3); }, "00 00 00"},
		// 5-byte field holding "abc", then its length byte
		{"put_buf short source", false,
		 [](TDSSOCKET *t) { tds_put_buf(t, reinterpret_cast<const unsigned char *>("abc"), 5, 3); },
		 "61 62 63 00 00 03"},
		{"put_buf source longer than field", false,
		 [](TDSSOCKET *t) { tds_put_buf(t, reinterpret_cast<const unsigned char *>("abcdef"), 4, 6); },
		 "61 62 63 64 04"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p(512);
		p.tds->emul_little_endian = c.little;
		c.write(p.tds);
		ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
		const auto packets = wire::split_packets(p.drain());
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].payload, wire::hex(c.bytes));
	}
}

// An attached connection stands for a login in progress. So 7.0 with one expects 0, 7.1 without
// one expects 1, and 5.0 expects 0 although none is attached.
TEST(PacketWriter, HeaderByteSixMarksTds7AfterLogin)
{
	TDSCONNECTION *conn = tds_alloc_connection(nullptr);
	ASSERT_NE(conn, nullptr);
	struct Case {
		TDS_USMALLINT version;
		TDSCONNECTION *connection;
		unsigned char byte6;
	} cases[] = {{0x500, nullptr, 0}, {0x700, conn, 0}, {0x701, nullptr, 1}};
	for (const auto &c : cases) {
		wire::Pair p(512);
		p.tds->tds_version = c.version;
		p.tds->connection = c.connection;
		tds_put_byte(p.tds, 1);
		ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
		// One connection serves the whole table, so it is detached before the pair is destroyed
		// and freed once at the end.
		p.tds->connection = nullptr;
		const auto packets = wire::split_packets(p.drain());
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].header[6], c.byte6) << std::hex << c.version;
	}
	tds_free_connection(conn);
}

TEST(PacketWriter, FlushWithoutDescriptorFails)
{
	wire::Pair p(512);
	tds_close_socket(p.tds);
	// Putting a byte only fills the buffer; the missing descriptor shows at the flush.
	tds_put_byte(p.tds, 1);
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_FAIL);
	EXPECT_EQ(tds_flush_packet(nullptr), TDS_FAIL);
	EXPECT_TRUE(p.drain().empty());
}

TEST(PutString, WrittenAsIsBeforeTds7AndAsUcs2From7)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		const char *client_charset;
		const char *text;
		int len;
		// Counts bytes produced for the wire, not bytes read: "h\xc3\xa9" is 3 bytes in but 2
		// characters, so 4 bytes out.
		int result;
		const char *bytes;
	};
	const Case cases[] = {
		{"5.0 unchanged", 0x500, nullptr, "ab\xe9", -1, 3, "61 62 e9"},
		{"5.0 given length", 0x500, nullptr, "abcdef", 2, 2, "61 62"},
		{"7.0 single-byte client", 0x700, "ISO-8859-1", "ab\xe9", -1, 6, "61 00 62 00 e9 00"},
		{"7.1 utf-8 client", 0x701, "UTF-8", "h\xc3\xa9", -1, 4, "68 00 e9 00"},
		// a character cut at the end of the text goes out up to the last whole character
		{"7.1 cut last character", 0x701, "UTF-8", "ab\xc3", -1, 4, "61 00 62 00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire::Pair p(512);
		p.tds->tds_version = c.version;
		if (c.client_charset)
			tds_iconv_open(p.tds, c.client_charset);
		EXPECT_EQ(tds_put_string(p.tds, c.text, c.len), c.result);
		ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
		const auto packets = wire::split_packets(p.drain());
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].payload, wire::hex(c.bytes));
	}
}

TEST(PutString, LongTextIsConvertedInChunksAcrossPackets)
{
	wire::Pair p(512);
	p.tds->tds_version = 0x701;
	tds_iconv_open(p.tds, "UTF-8");
	// 300 repeats are 900 bytes in and 600 characters, so 1200 bytes out, more than two packets of
	// 504 can hold.
	std::string text;
	for (int i = 0; i < 300; ++i)
		text += "x\xc3\xa9";	// 3 bytes in, 4 bytes out: chunk ends fall inside characters
	EXPECT_EQ(tds_put_string(p.tds, text.c_str(), static_cast<int>(text.size())), 1200);
	ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
	Bytes joined;
	for (const auto &pk : wire::split_packets(p.drain()))
		joined.insert(joined.end(), pk.payload.begin(), pk.payload.end());
	Bytes expected;
	for (int i = 0; i < 300; ++i)
		expected.insert(expected.end(), {0x78, 0x00, 0xe9, 0x00});
	EXPECT_EQ(joined, expected);
}

// A request holding a character that cannot be converted must never reach the server,
// not even without the part that could not be converted.
TEST(PutString, UnconvertibleCharacterDropsTheRequest)
{
	wire::Pair p(512);
	p.tds->tds_version = 0x701;
	tds_iconv_open(p.tds, "UTF-8");
	ASSERT_EQ(tds_set_state(p.tds, TDS_QUERYING), TDS_QUERYING);
	p.tds->out_flag = TDS_PKT_QUERY;
	// 26 bytes fit in the packet buffer, so nothing has been sent when the bad character arrives.
	EXPECT_EQ(tds_put_string(p.tds, "delete from t", -1), 26);
	EXPECT_EQ(tds_put_string(p.tds, " \xff where id = 1", -1), -1);
	// Goes on like a caller that did not look at the -1. The failure has to be remembered until
	// the flush, which then refuses and leaves the state at IDLE.
	tds_set_state(p.tds, TDS_PENDING);
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_FAIL);
	EXPECT_TRUE(p.drain().empty());
	// nothing went out: the connection stays usable and idle
	EXPECT_EQ(p.tds->state, TDS_IDLE);
	EXPECT_GE(p.tds->s, 0);

	// A second request shows that the failure and the old bytes are both gone: only "go" arrives.
	ASSERT_EQ(tds_set_state(p.tds, TDS_QUERYING), TDS_QUERYING);
	EXPECT_EQ(tds_put_string(p.tds, "go", -1), 4);
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
	const auto packets = wire::split_packets(p.drain());
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].payload, wire::hex("67 00 6f 00"));
}

TEST(PutString, UnconvertibleCharacterAfterSentPacketsClosesTheConnection)
{
	wire::Pair p(512);
	p.tds->tds_version = 0x701;
	tds_iconv_open(p.tds, "UTF-8");
	ASSERT_EQ(tds_set_state(p.tds, TDS_QUERYING), TDS_QUERYING);
	p.tds->out_flag = TDS_PKT_QUERY;
	// 600 characters become 1200 bytes, so full packets have left before the bad character is met
	// and the request can no longer be withdrawn.
	const std::string head(600, 'a');
	EXPECT_EQ(tds_put_string(p.tds, head.c_str(), -1), 1200);
	EXPECT_EQ(tds_put_string(p.tds, "\xff", -1), -1);
	// Still reports 1200 although the request has failed, but none of these bytes may be sent.
	EXPECT_EQ(tds_put_string(p.tds, std::string(600, 'b').c_str(), -1), 1200);
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_FAIL);
	// The server holds part of a request with no final packet. Closing the connection keeps later
	// data from completing it.
	EXPECT_LT(p.tds->s, 0);
	EXPECT_EQ(p.tds->state, TDS_DEAD);
	const auto packets = wire::split_packets(p.drain());
	ASSERT_FALSE(packets.empty());
	for (const auto &pk : packets) {
		EXPECT_EQ(pk.status, 0) << "a final packet went out";
		// In UCS-2 'a' is 61 00, so a byte equal to 'b' could come only from text written after
		// the failure.
		for (unsigned char b : pk.payload)
			EXPECT_NE(b, 'b');
	}
}
