// Server-side token writers: exact bytes, and every token read back by the library's reader.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tdsconvert.h"
#include "tdsiconv.h"
#include "tdssrv.h"
#include "token_harness.h"
#include "wire_harness.h"

namespace {

using wire::Bytes;

// What the writers put on a server socket of the version and byte order, packet headers removed.
Bytes emit(TDS_USMALLINT version, bool little_endian, const std::function<void(TDSSOCKET *)> &write)
{
	wire::Pair pair(4096);
	TDSSOCKET *tds = pair.tds;
	// Version and byte order have to be set before write runs, since they decide the form of each
	// token.
	tds->tds_version = version;
	tds->emul_little_endian = little_endian;
	// From TDS 7 on, message text travels as two-byte characters, so the socket needs its
	// conversions opened before the first string is written.
	if (version >= 0x700)
		tds_iconv_open(tds, "UTF-8");
	tds->out_flag = TDS_PKT_REPLY;
	write(tds);
	// A short reply is still in the output buffer at this point, and without the flush drain()
	// would not see it.
	tds_flush_packet(tds);
	Bytes payload;
	// A long reply arrives as several packets. Their payloads are joined so that a token crossing
	// a packet border is whole again.
	for (const wire::Packet &p : wire::split_packets(pair.drain()))
		payload.insert(payload.end(), p.payload.begin(), p.payload.end());
	return payload;
}

// The closing NUL is left out, as strings on the wire carry a length instead.
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Pins the bytes of each writer for one version and byte order per case. An empty expected value
// means that the writer must put nothing on the wire, as for an environment value of 256
// characters, which a one-byte length cannot hold.
TEST(ServerWriters, ExactBytes)
{
	struct Case {
		const char *name;
		TDS_USMALLINT version;
		bool little_endian;
		// The order of arguments is not always the order on the wire. ENVCHANGE takes the old
		// value first but sends the new one first: "master", "test" gives 04 test, then 06 master,
		// and 1 + 1 + 4 + 1 + 6 is the length 0D.
		std::function<void(TDSSOCKET *)> write;
		Bytes expected;
	} cases[] = {
		{"INFO below TDS 7: length 12 + 3 + 1", 0x500, false,
		 [](TDSSOCKET *t) { tds_send_msg(t, 1, 2, 3, "abc", "s", nullptr, 7); },
		 cat({wire::hex("AB 00 10 00 00 00 01 02 03 00 03"), text("abc"), wire::hex("01"), text("s"),
		      wire::hex("00 00 07")})},
		{"INFO on TDS 7: length 12 + 6 + 2", 0x700, true,
		 [](TDSSOCKET *t) { tds_send_msg(t, 1, 2, 3, "abc", "s", nullptr, 7); },
		 wire::hex("AB 14 00 01 00 00 00 02 03 03 00 61 00 62 00 63 00 01 73 00 00 07 00")},
		{"INFO on TDS 7.2: 4-byte line", 0x702, true,
		 [](TDSSOCKET *t) { tds_send_msg(t, 1, 2, 3, "a", "", "p", 7); },
		 wire::hex("AB 12 00 01 00 00 00 02 03 01 00 61 00 00 01 70 00 07 00 00 00")},
		{"ENVCHANGE database", 0x402, false,
		 [](TDSSOCKET *t) { tds_env_change(t, TDS_ENVCHG_DATABASE, "master", "test"); },
		 cat({wire::hex("E3 00 0D 01 04"), text("test"), wire::hex("06"), text("master")})},
		{"ENVCHANGE of an unsupported type", 0x402, false,
		 [](TDSSOCKET *t) { tds_env_change(t, 6, "a", "b"); }, {}},
		{"ENVCHANGE value longer than its length byte", 0x500, true,
		 [](TDSSOCKET *t) { tds_env_change(t, TDS_ENVCHG_DATABASE, "", std::string(256, 'x').c_str()); }, {}},
		{"LOGINACK on a socket without version", 0, false,
		 [](TDSSOCKET *t) { tds_send_login_ack(t, "ab"); },
		 cat({wire::hex("AD 00 0C 01 00 00 00 00 02"), text("ab"), wire::hex("01 00 00 01")})},
		{"LOGINACK on TDS 5.0", 0x500, false,
		 [](TDSSOCKET *t) { tds_send_login_ack(t, ""); },
		 wire::hex("AD 00 0A 05 05 00 00 00 00 01 00 00 01")},
		{"DONE below TDS 7.2", 0x701, true,
		 [](TDSSOCKET *t) { tds_send_done_token(t, TDS_DONE_COUNT, 3); },
		 wire::hex("FD 10 00 02 00 03 00 00 00")},
		{"DONE on TDS 7.2: 8-byte count", 0x702, true,
		 [](TDSSOCKET *t) { tds_send_done_token(t, TDS_DONE_COUNT, 3); },
		 wire::hex("FD 10 00 02 00 03 00 00 00 00 00 00 00")},
		{"CAPABILITY", 0x500, false, [](TDSSOCKET *t) { tds_send_capabilities_token(t); },
		 wire::hex("E2 00 12 01 07 07 61 41 CF FF FF E6 02 07 00 00 02 00 00 00 00")},
		{"EED: 4-byte number in the socket's order, procedure in its own field", 0x500, false,
		 [](TDSSOCKET *t) { tds_send_eed(t, 70000, 1, 16, "m", "s", "p", 9); },
		 cat({wire::hex("E5 00 18 00 01 11 70 01 10 05"), text("ZZZZZ"), wire::hex("00 00 00 00 01"), text("m"),
		      wire::hex("01"), text("s"), wire::hex("01"), text("p"), wire::hex("00 09")})},
		{"table header on a TDS 6 socket", 0x600, false,
		 [](TDSSOCKET *t) {
			 TDSRESULTINFO *info = tds_alloc_results(1);
			 // The column is valid, so it is the version 0x600 that makes the writer send nothing.
			 info->columns[0]->column_type = SYBINT4;
			 tds_send_table_header(t, info);
			 tds_free_results(info);
		 },
		 {}},
		{"ROW with a five-character varchar", 0x500, false,
		 [](TDSSOCKET *t) {
			 TDSRESULTINFO *info = tds_alloc_results(1);
			 char value[] = "hello";
			 info->columns[0]->column_type = SYBVARCHAR;
			 // The declared size is 10 but the length byte must be 05, the current size set below.
			 info->columns[0]->column_size = 10;
			 info->columns[0]->column_data = reinterpret_cast<unsigned char *>(value);
			 info->columns[0]->column_cur_size = 5;
			 tds_send_row(t, info);
			 // The buffer is a local array and not the result's to free, so it is detached before
			 // the result is released.
			 info->columns[0]->column_data = nullptr;
			 tds_free_results(info);
		 },
		 cat({wire::hex("D1 05"), text("hello")})},
		{"ROW with money: high half first, each in the socket's order", 0x500, true,
		 [](TDSSOCKET *t) {
			 TDSRESULTINFO *info = tds_alloc_results(1);
			 // The high half is 1 and the low half 2, so the expected bytes are 01 00 00 00, then
			 // 02 00 00 00. A plain little-endian 8-byte integer would start with the 2.
			 TDS_INT8 amount = (TDS_INT8(1) << 32) + 2;
			 info->columns[0]->column_type = SYBMONEY;
			 info->columns[0]->column_data = reinterpret_cast<unsigned char *>(&amount);
			 tds_send_row(t, info);
			 info->columns[0]->column_data = nullptr;
			 tds_free_results(info);
		 },
		 wire::hex("D1 01 00 00 00 02 00 00 00")},
		{"PRELOGIN answer", 0x701, true, [](TDSSOCKET *t) { tds8_send_prelogin(t); },
		 wire::hex("00 00 15 00 06 01 00 1B 00 01 02 00 1C 00 01 03 00 1D 00 00 FF 08 00 01 55 00 00 02 00")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes got = emit(c.version, c.little_endian, c.write);
		EXPECT_EQ(got, c.expected);
		// every length field counts exactly the bytes that follow it
		if (got.size() >= 3 && got[0] != 0xD1 && got[0] != 0xFD && got[0] != 0x00) {
			// The length sits in the two bytes after the token, in the socket's order, and does
			// not count those three bytes: 00 10 is 16 in a reply of 19. Rows, DONE and the
			// PRELOGIN answer have no such field and are skipped, as are empty replies.
			unsigned len = c.little_endian ? got[1] | (got[2] << 8) : (got[1] << 8) | got[2];
			EXPECT_EQ(len + 3, got.size());
		}
	}
}

// A pairing of writer and reader that the read-back tests run through.
struct Flavour {
	TDS_USMALLINT writer;	// the server socket's version
	TDS_USMALLINT reader;	// the client's
	bool little_endian;
};

// A writer of version 0 is a socket whose version was not set; a 4.2 client must understand it.
// The 4.2 and 5.0 forms are tried in both byte orders, the 7.x forms in little-endian.
const Flavour flavours[] = {
	{0, 0x402, false}, {0, 0x402, true}, {0x402, 0x402, false}, {0x402, 0x402, true}, {0x500, 0x500, false},
	{0x500, 0x500, true}, {0x700, 0x700, true}, {0x701, 0x701, true}, {0x702, 0x702, true},
};

// The version is split into its bytes, so 0x702 reads as 7.2. The writer is named because two
// writers, 0 and 0x402, share the 4.2 reader.
std::string name_of(const Flavour &f)
{
	return "version " + std::to_string(f.writer >> 8) + "." + std::to_string(f.writer & 0xff) +
	       (f.little_endian ? " little-endian" : " big-endian");
}

// Reads what the writer produced until the reader stops; the connection for inspection.
struct ReadBack {
	tokens::Conn conn;
	std::vector<tokens::Step> steps;

	ReadBack(const Flavour &f, const Bytes &reply) : conn(f.reader, f.little_endian, 4096)
	{
		conn.pending();
		conn.reply(reply);
		// The reader stops at row formats, rows and DONE tokens, so steps holds just these.
		// Messages and environment changes add no step and are found in conn.calls instead.
		static const unsigned masks[] = {TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE};
		steps = conn.run(masks);
	}
};

// Sends two environment changes, one message from each of the three message writers and a DONE,
// then checks what the reader made of them.
TEST(ServerWriters, MessagesAndEnvironmentChangesReadBack)
{
	for (const Flavour &f : flavours) {
		SCOPED_TRACE(name_of(f));
		Bytes reply = emit(f.writer, f.little_endian, [](TDSSOCKET *t) {
			tds_env_change(t, TDS_ENVCHG_DATABASE, "master", "sales");
			tds_env_change(t, TDS_ENVCHG_PACKET_SIZE, "512", "4096");
			tds_send_msg(t, 5701, 2, 10, "Changed database context to 'sales'.", "srv", "proc", 12);
			// The number 70000 needs more than 16 bits; cut to two bytes it would come back as
			// 4464.
			tds_send_eed(t, 70000, 1, 16, "A big error number.", "srv", "p", 3);
			tds_send_err(t, 17, 20001, 0, "Server error text", nullptr);
			tds_send_done_token(t, TDS_DONE_COUNT, 42);
		});
		ReadBack rb(f, reply);
		ASSERT_FALSE(rb.steps.empty());
		// DONE as the very first step shows that the reader got through the five tokens before it
		// without stopping or losing its place.
		EXPECT_EQ(rb.steps.front().kind, TDS_RESULT_DONE);
		EXPECT_EQ(rb.conn.tds()->rows_affected, 42);
		ASSERT_NE(rb.conn.tds()->env.database, nullptr);
		EXPECT_STREQ(rb.conn.tds()->env.database, "sales");
		// The size was sent as the text "4096" and must arrive as a number.
		EXPECT_EQ(rb.conn.tds()->env.block_size, 4096);
		ASSERT_EQ(rb.conn.calls.env_changes.size(), 2u);
		EXPECT_EQ(rb.conn.calls.env_changes[0].oldval, "master");
		ASSERT_EQ(rb.conn.calls.messages.size(), 3u);
		EXPECT_EQ(rb.conn.calls.messages[0].msgno, 5701u);
		EXPECT_EQ(rb.conn.calls.messages[0].severity, 10);
		EXPECT_EQ(rb.conn.calls.messages[0].text, "Changed database context to 'sales'.");
		EXPECT_EQ(rb.conn.calls.messages[0].server, "srv");
		EXPECT_EQ(rb.conn.calls.messages[1].msgno, 70000u);
		EXPECT_EQ(rb.conn.calls.messages[1].text, "A big error number.");
		EXPECT_EQ(rb.conn.calls.messages[2].msgno, 20001u);
		EXPECT_EQ(rb.conn.calls.messages[2].severity, 17);
		EXPECT_EQ(rb.conn.calls.messages[2].text, "Server error text");
	}
}

// A message text too long for the token is cut, and only the text: what follows still parses.
TEST(ServerWriters, OverlongMessageTextIsCutAtAWholeCharacter)
{
	// In the two-byte characters of TDS 7 this text takes 40000 bytes.
	const std::string longtext(20000, 'x');
	for (const Flavour &f : flavours) {
		SCOPED_TRACE(name_of(f));
		Bytes reply = emit(f.writer, f.little_endian, [&](TDSSOCKET *t) {
			tds_send_msg(t, 50000, 1, 10, longtext.c_str(), "srv", "proc", 7);
			tds_send_done_token(t, TDS_DONE_COUNT, 5);
		});
		ReadBack rb(f, reply);
		ASSERT_FALSE(rb.steps.empty());
		EXPECT_EQ(rb.steps.front().kind, TDS_RESULT_DONE);
		// The count comes from the token after the long message, so a wrong length in the message
		// would show up here.
		EXPECT_EQ(rb.conn.tds()->rows_affected, 5);
		ASSERT_EQ(rb.conn.calls.messages.size(), 1u);
		const auto &m = rb.conn.calls.messages[0];
		// The server name follows the text inside the token, which proves that the cut did not
		// touch the fields behind it.
		EXPECT_EQ(m.server, "srv");
		EXPECT_GT(m.text.size(), 10000u);
		// The exact place of the cut is left open: more than 10000 characters must survive, and
		// they must be the beginning of the text.
		EXPECT_EQ(m.text, longtext.substr(0, m.text.size()));
	}
}

TEST(ServerWriters, LoginAcknowledgementReadsBack)
{
	for (const Flavour &f : flavours) {
		SCOPED_TRACE(name_of(f));
		Bytes reply = emit(f.writer, f.little_endian, [](TDSSOCKET *t) {
			tds_send_login_ack(t, "srvprog");
			// The capability token belongs to the TDS 5.0 login answer, so the other flavours go
			// without it.
			if (t->tds_version == 0x500)
				tds_send_capabilities_token(t);
			// After a login the count in DONE is read as the server process id, so 57 is expected
			// in spid below.
			tds_send_done_token(t, TDS_DONE_COUNT, 57);
		});
		tokens::Conn conn(f.reader, f.little_endian, 4096);
		conn.reply(reply);
		EXPECT_EQ(tds_process_login_tokens(conn.tds()), TDS_SUCCEED);
		ASSERT_NE(conn.tds()->product_name, nullptr);
		EXPECT_STREQ(conn.tds()->product_name, "srvprog");
		EXPECT_EQ(conn.tds()->spid, 57);
		// The top bit marks a Microsoft server and is masked out, which leaves the bytes 01 00 00
		// 01 that the writer sends.
		EXPECT_EQ(conn.tds()->product_version & 0x7FFFFFFFu, 0x01000001u);
	}
}

// A result of every fixed type, nullable and not, plus character, binary and text columns.
struct Table {
	// The columns point at the members of this object, so a Table must not be copied or moved: the
	// copy would refer to the old members and free info a second time.
	TDSRESULTINFO *info;
	TDS_INT i4 = -123456;
	TDS_SMALLINT i2 = -2;
	// The value needs more than 32 bits, so halves written in the wrong order would be noticed.
	TDS_INT8 i8 = -(TDS_INT8(1) << 40);
	TDS_FLOAT f8 = 2.5;
	TDS_REAL r4 = -0.75f;
	TDS_MONEY4 m4 {-12345};
	// The time counts 300ths of a second, so 300 * 3600 is one hour after midnight. The next field
	// counts minutes, and 61 is 01:01.
	TDS_DATETIME dt {45000, 300 * 3600};
	TDS_DATETIME4 dt4 {40000, 61};
	unsigned char bit = 1;
	TDS_NUMERIC num {};
	// No two bytes are alike except the zeros, so a swap inside the first three parts changes the
	// value.
	TDS_UNIQUE guid {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
	char chars[6] = "abcde";
	TDSBLOB blob {};
	// At 300 characters the value is too long for a one-byte length.
	std::string text_value = std::string(300, 't');

	explicit Table(bool v7)
	{
		info = tds_alloc_results(15);
		int k = 0;
		// Fills column k, which the caller then advances. A size left at -1 is replaced by the
		// size of the type, and a current size of -1 makes the value NULL.
		auto col = [&](int type, void *data, int cur, bool nullable, int size = -1) {
			TDSCOLUMN *c = info->columns[k];
			c->column_type = static_cast<TDS_SMALLINT>(type);
			c->column_size = size >= 0 ? size : tds_get_size_by_type(type);
			c->column_data = static_cast<unsigned char *>(data);
			c->column_cur_size = cur;
			c->column_nullable = nullable;
			snprintf(c->column_name, sizeof(c->column_name), "c%d", k);
			c->column_namelen = static_cast<TDS_SMALLINT>(strlen(c->column_name));
			static const TDS_UCHAR collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
			memcpy(c->column_collation, collation, 5);
			return c;
		};
		col(SYBINT4, &i4, 4, false); k++;
		col(SYBINT2, &i2, 2, true); k++;
		col(SYBINT8, &i8, 8, true); k++;
		col(SYBFLT8, &f8, 8, false); k++;
		col(SYBREAL, &r4, 4, true); k++;
		col(SYBMONEY4, &m4, 4, true); k++;
		col(SYBDATETIME, &dt, 8, true); k++;
		col(SYBDATETIME4, &dt4, 4, false); k++;
		// The bit column is declared nullable for TDS 7 and later only.
		col(SYBBIT, &bit, 1, v7); k++;
		num.precision = 12;
		num.scale = 2;
		num.array[0] = 1;	// negative
		// The bytes after the sign are big-endian, so the lowest one is the last that precision 12
		// uses. 0x39 is 57, which scale 2 turns into 0.57.
		num.array[tds_numeric_bytes_per_prec[12] - 1] = 0x39;	// -0.57
		TDSCOLUMN *n = col(SYBNUMERIC, &num, sizeof(num), true, tds_numeric_bytes_per_prec[12]); k++;
		n->column_prec = 12;
		n->column_scale = 2;
		col(v7 ? XSYBVARCHAR : SYBVARCHAR, chars, 5, true, 20); k++;
		col(v7 ? XSYBVARCHAR : SYBVARCHAR, chars, -1, true, 20); k++;	// NULL
		col(SYBINTN, &i4, -1, true, 4); k++;				// NULL
		blob.textvalue = text_value.data();
		memset(blob.textptr, 7, sizeof(blob.textptr));
		TDSCOLUMN *t = col(SYBTEXT, &blob, static_cast<int>(text_value.size()), true, 0x7FFFFFFF); k++;
		strcpy(t->table_name, "dbo.tab");
		// The same 16 bytes go out as a GUID on TDS 7 and as varbinary below it, so the test can
		// compare them in one way for both.
		col(v7 ? SYBUNIQUE : SYBVARBINARY, &guid, 16, true, 16); k++;
	}
	~Table()
	{
		// The values are members of this object, so they are detached before the result is freed.
		for (int i = 0; i < info->num_cols; ++i)
			info->columns[i]->column_data = nullptr;
		tds_free_results(info);
	}
};

// One header is followed by the same row twice, which also shows that the first row ends exactly
// where the second begins.
TEST(ServerWriters, ResultsAndRowsReadBack)
{
	for (const Flavour &f : flavours) {
		SCOPED_TRACE(name_of(f));
		Table table(f.writer >= 0x700);
		Bytes reply = emit(f.writer, f.little_endian, [&](TDSSOCKET *t) {
			tds_send_table_header(t, table.info);
			tds_send_row(t, table.info);
			tds_send_row(t, table.info);
			tds_send_done_token(t, TDS_DONE_COUNT, 2);
		});
		ReadBack rb(f, reply);
		ASSERT_GE(rb.steps.size(), 4u) << (rb.steps.empty() ? 0 : rb.steps[0].rc);
		EXPECT_EQ(rb.steps[0].kind, TDS_RESULT_ROWFMT);
		EXPECT_EQ(rb.steps[1].kind, TDS_RESULT_ROW);
		EXPECT_EQ(rb.steps[2].kind, TDS_RESULT_ROW);
		EXPECT_EQ(rb.steps[3].kind, TDS_RESULT_DONE);
		EXPECT_EQ(rb.conn.tds()->rows_affected, 2);

		TDSRESULTINFO *got = rb.conn.tds()->res_info;
		ASSERT_NE(got, nullptr);
		ASSERT_EQ(got->num_cols, table.info->num_cols);
		auto value = [&](int i) {
			TDSCOLUMN *c = got->columns[i];
			// NULL has a negative size, which would become a huge length as size_t, so it is
			// raised to 0.
			return std::string(reinterpret_cast<char *>(c->column_data), static_cast<size_t>(std::max(0, c->column_cur_size)));
		};
		auto raw = [](const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); };
		for (int i = 0; i < got->num_cols; ++i)
			EXPECT_EQ(std::string(got->columns[i]->column_name), "c" + std::to_string(i));
		// The reader converts values to the host's byte order, so they can be compared with the
		// memory of the originals whatever order was on the wire.
		EXPECT_EQ(value(0), raw(&table.i4, 4));
		EXPECT_EQ(value(1), raw(&table.i2, 2));
		EXPECT_EQ(value(2), raw(&table.i8, 8));
		EXPECT_EQ(value(3), raw(&table.f8, 8));
		EXPECT_EQ(value(4), raw(&table.r4, 4));
		EXPECT_EQ(value(5), raw(&table.m4, 4));
		EXPECT_EQ(value(6), raw(&table.dt, 8));
		EXPECT_EQ(value(7), raw(&table.dt4, 4));
		EXPECT_EQ(value(8), raw(&table.bit, 1));
		if (f.reader >= 0x500) {
			// 4.2 forms carry no precision: a decimal there is only its bytes
			const TDS_NUMERIC *num = reinterpret_cast<const TDS_NUMERIC *>(got->columns[9]->column_data);
			EXPECT_EQ(num->precision, 12);
			EXPECT_EQ(num->scale, 2);
			char numtext[64];
			EXPECT_GT(tds_numeric_to_string(num, numtext), 0);
			EXPECT_STREQ(numtext, "-0.57");
		}
		EXPECT_EQ(value(10), "abcde");
		// A negative size is how NULL is told from an empty value.
		EXPECT_LT(got->columns[11]->column_cur_size, 0);
		EXPECT_LT(got->columns[12]->column_cur_size, 0);
		// The data of a text column is a TDSBLOB that points to the characters, so value() cannot
		// be used. The size is asserted before 300 characters are read through the pointer.
		const TDSBLOB *blob = reinterpret_cast<const TDSBLOB *>(got->columns[13]->column_data);
		ASSERT_EQ(got->columns[13]->column_cur_size, 300);
		EXPECT_EQ(std::string(blob->textvalue, 300), table.text_value);
		EXPECT_EQ(value(14), raw(&table.guid, 16));
	}
}

TEST(ServerWriters, MoneyRowReadsBackAsTheAmount)
{
	for (const Flavour &f : flavours) {
		SCOPED_TRACE(name_of(f));
		// The high half is 214748 and the low half 1566804069; with four decimals the amount is
		// 92233720368.5477.
		TDS_INT8 amount = 922337203685477LL;	// both halves in use
		TDSRESULTINFO *info = tds_alloc_results(1);
		info->columns[0]->column_type = SYBMONEY;
		info->columns[0]->column_size = 8;
		info->columns[0]->column_data = reinterpret_cast<unsigned char *>(&amount);
		info->columns[0]->column_cur_size = 8;
		info->columns[0]->column_nullable = 1;
		Bytes reply = emit(f.writer, f.little_endian, [&](TDSSOCKET *t) {
			tds_send_table_header(t, info);
			tds_send_row(t, info);
			tds_send_done_token(t, 0, 0);
		});
		// The reply already holds the bytes, so the local amount can be detached and the result
		// freed before reading back.
		info->columns[0]->column_data = nullptr;
		tds_free_results(info);
		ReadBack rb(f, reply);
		TDSRESULTINFO *got = rb.conn.tds()->res_info;
		ASSERT_NE(got, nullptr);
		ASSERT_EQ(got->columns[0]->column_cur_size, 8);
		TDS_MONEY m;
		memcpy(&m, got->columns[0]->column_data, 8);
		EXPECT_EQ(m.mny, amount);
	}
}

} // namespace
