// The test server as a process, driven through the library's own client.

#include <cfloat>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tds.h"
#include "tdsconvert.h"
#include "tdsiconv.h"

#include "proc_harness.h"

namespace {

using procharness::Server;

// An owned copy of a TDSMESSAGE. The strings are copied because the tests look at them long after
// the handler has returned.
struct Msg {
	unsigned msgno;
	int severity;
	int state;
	std::string text;
	std::string proc;
	int line = 0;
};

// Called by the library for each server message. It finds the Client's vector through tds->parent,
// which connect() sets, and appends a copy. With no parent the message is dropped. Null text and
// procedure names become "", as a std::string cannot be built from a null pointer.
int on_msg(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *m)
{
	auto *msgs = static_cast<std::vector<Msg> *>(tds->parent);
	if (msgs)
		msgs->push_back({m->msgno, m->severity, m->state, m->message ? m->message : "", m->proc_name ? m->proc_name : "",
				 m->line_number});
	return 0;
}

// Errors raised by the library itself are not recorded in msgs. The handler answers with cancel,
// so a test notices them through return codes such as Reply::rc.
int on_err(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *) { return TDS_INT_CANCEL; }

// One result set, kept after the library has moved on. names, types and sizes are indexed by
// column; rows, data and nulls by row and then column, and the three grow together, so the same
// pair of indexes is valid in each.
struct ResultSet {
	std::vector<std::string> names;
	std::vector<int> types;		// column_type as read
	std::vector<int> sizes;
	// The structs are shallow copies: their column_data still points at memory the library owns
	// and reuses. Take only the type and size from here and the value from data.
	std::vector<std::vector<TDSCOLUMN>> rows;	// copies of the columns, data in `data`
	// A NUMERIC or DECIMAL value is stored as a whole TDS_NUMERIC struct, and a blob as the bytes
	// its textvalue points to. An empty value also gives "", so use nulls to tell it from NULL.
	std::vector<std::vector<std::string>> data;	// raw value bytes, "" for NULL
	std::vector<std::vector<bool>> nulls;
};

// What came back for one request. rc is the code that ended the token loop, TDS_NO_MORE_RESULTS
// after a complete answer, or TDS_FAIL if the request could not be sent. Server errors do not
// change it; they show in Client::msgs and in the error bit of done_flags.
struct Reply {
	std::vector<ResultSet> sets;
	std::vector<int> done_flags;
	int rc = 0;
};

// plain logs in through tds_connect_and_login; prelogin takes the hand-made path of
// prelogin_connect().
enum class Mode { plain, prelogin };

struct Version {
	const char *name;
	// Major version in the high byte, minor in the low one: 0x702 is 7.2.
	TDS_USMALLINT version;
	bool little_endian;
	Mode mode;
};

// A library client connection to the test server.
struct Client {
	TDSCONTEXT *ctx = nullptr;
	TDSLOGIN *login = nullptr;
	TDSSOCKET *tds = nullptr;
	// Filled by tds_read_config_info and owned by the Client, also on the prelogin path, where the
	// socket only borrows it during login.
	TDSCONNECTION *conn = nullptr;
	// Its address is handed to the socket as parent, so the Client must stay where it is while the
	// socket lives. run() and bulk_load() empty it first, so afterwards it holds the messages of
	// that one request.
	std::vector<Msg> msgs;
	std::vector<unsigned char> prelogin_answer;
	const char *charset = "UTF-8";	/* the client character set */
	int packet_size = 0;		/* asked for in the login; 0 the library's default */

	Client() {}
	// A copy would free the same library objects twice, and its socket would still report into the
	// msgs of the original.
	Client(const Client &) = delete;

	// Builds the whole chain of context, login, socket and connection, then logs in. Call it once
	// per Client, after setting charset and packet_size, which are read here. The result is
	// TDS_SUCCEED only after a completed login; on failure whatever was allocated stays in the
	// members for the destructor.
	int connect(int port, const Version &v, const char *user = "tester", const char *pass = "s3cret")
	{
		ctx = tds_alloc_context(nullptr);
		ctx->msg_handler = on_msg;
		ctx->err_handler = on_err;
		login = tds_alloc_login();
		tds_set_server(login, "127.0.0.1");
		tds_set_port(login, port);
		tds_set_user(login, user);
		tds_set_passwd(login, pass);
		tds_set_app(login, "testserver_test");
		tds_set_client_charset(login, charset);
		if (packet_size)
			tds_set_packet(login, packet_size);
		// The library wants the two halves separately: 0x402 becomes 4 and 2.
		tds_set_version(login, static_cast<TDS_TINYINT>(v.version >> 8), static_cast<TDS_TINYINT>(v.version & 0xff));
		tds = tds_alloc_socket(ctx, 512);
		// Done before the login, so that messages sent during it, such as a refused password,
		// reach msgs too.
		tds_set_parent(tds, &msgs);
		tds->query_timeout = 20;
		// Merges the login with the library's configuration. The settings below go on the result,
		// since that is what the login is made from.
		conn = tds_read_config_info(tds, login, ctx->locale);
		if (!conn)
			return -1;
		conn->emul_little_endian = v.little_endian;
		conn->connect_timeout = 10;
		conn->query_timeout = 20;
		if (v.mode == Mode::prelogin)
			return prelogin_connect(port, v.version);
		return tds_connect_and_login(tds, conn);
	}

	// TDS 7.1/7.2 by hand: a PRELOGIN without encryption, then the library's LOGIN7
	int prelogin_connect(int port, TDS_USMALLINT version)
	{
		int oserr = 0;
		// This path does not go through tds_connect_and_login, so version, byte order, character
		// conversion and socket state are set by hand before the first packet is sent.
		tds->tds_version = version;
		tds->emul_little_endian = 1;
		tds_iconv_open(tds, charset);
		if (tds_open_socket(tds, "127.0.0.1", static_cast<unsigned>(port), 10, &oserr) != TDSEOK)
			return -1;
		tds->state = TDS_IDLE;
		static const unsigned char prelogin[] = {0x00, 0x00, 0x10, 0x00, 0x06, 0x01, 0x00, 0x16, 0x00, 0x01,
							 0xFF, 0x08, 0x00, 0x01, 0x55, 0x00, 0x00, 0x00};
		// The type goes into the header when the packet is written, so it has to be set before the
		// flush.
		tds->out_flag = TDS_PKT_PRELOGIN;
		tds_put_n(tds, prelogin, sizeof(prelogin));
		if (tds_flush_packet(tds) != TDS_SUCCEED || tds_read_packet(tds) < 1)
			return -1;
		// The first 8 bytes are the packet header. Without them the offsets inside the answer can
		// be used directly as indexes into prelogin_answer.
		prelogin_answer.assign(tds->in_buf + 8, tds->in_buf + tds->in_len);
		// Marks the answer as consumed. It holds no tokens, and leftover bytes would otherwise be
		// read as the start of the login reply.
		tds->in_pos = tds->in_len;
		// The socket refers to conn just while the login is sent and its reply read. The pointer
		// is taken back afterwards, as the Client frees conn itself.
		tds->connection = conn;
		conn->tds_version = version;
		int sent = tds7_send_login(tds, conn);
		// If sending failed there is no reply to wait for, so the result is a failure at once.
		int rc = sent ? tds_process_login_tokens(tds) : TDS_FAIL;
		tds->connection = nullptr;
		return rc;
	}

	// Sends one batch and reads its whole answer through collect(), which leaves the connection
	// ready for the next request. Return values, output parameters and rows_affected stay in tds
	// until then.
	Reply run(const std::string &sql)
	{
		Reply r;
		msgs.clear();
		if (tds_submit_query(tds, sql.c_str()) != TDS_SUCCEED) {
			r.rc = TDS_FAIL;
			return r;
		}
		return collect();
	}

	// a bulk-load message, cut into two packets at `cut` (0: one packet), the last with `status`
	Reply bulk_load(const std::string &message, size_t cut = 0, unsigned char status = 1)
	{
		msgs.clear();
		// The library's own submit functions are not used here, so the request has to be opened by
		// hand before anything is written.
		if (tds_request_open(tds) != TDS_SUCCEED)
			return Reply {{}, {}, TDS_FAIL};
		tds->out_flag = TDS_PKT_BULK;
		// A cut of 0, or one at or past the end, gives a single packet. With a cut of 3 a message
		// of 51 bytes goes as 3 bytes with status 0, meaning more follows, and then 48 bytes with
		// the given status.
		if (cut > 0 && cut < message.size()) {
			tds_put_n(tds, message.data(), cut);
			tds_write_packet(tds, 0);
			tds_put_n(tds, message.data() + cut, message.size() - cut);
		} else {
			tds_put_n(tds, message.data(), message.size());
		}
		// Bit 1 marks the last packet of the message; a status of 3 adds the bit that tells the
		// server to ignore it.
		tds_write_packet(tds, status);
		// The request is now out. Pending is the state in which the library expects an answer, so
		// this must come before collect().
		tds_set_state(tds, TDS_PENDING);
		return collect();
	}

	// Reads tokens until the library returns something other than TDS_SUCCEED. It stops for row
	// formats, rows and DONEs; messages arrive through on_msg meanwhile, and returned parameters
	// stay in tds. Values are copied at every row, because the next one overwrites the library's
	// buffer.
	Reply collect()
	{
		Reply r;
		TDS_INT kind;
		int flags;
		int rc;
		while ((rc = tds_process_tokens(tds, &kind, &flags,
						TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE)) == TDS_SUCCEED) {
			if (kind == TDS_RESULT_ROWFMT) {
				ResultSet set;
				TDSRESULTINFO *info = tds->res_info;
				for (int i = 0; info && i < info->num_cols; ++i) {
					// Built from pointer and length, so the name need not end in a zero byte.
					set.names.emplace_back(info->columns[i]->column_name, info->columns[i]->column_namelen);
					// The type as sent by the server. The library may change column_type when it
					// converts character data, so tests of the wire format look at this one.
					set.types.push_back(info->columns[i]->on_server.column_type);
					set.sizes.push_back(info->columns[i]->column_size);
				}
				// Added when the format arrives, not with the first row: a query without rows
				// still gives a set, with empty rows.
				r.sets.push_back(set);
			} else if (kind == TDS_RESULT_ROW && !r.sets.empty()) {
				TDSRESULTINFO *info = tds->current_results;
				ResultSet &set = r.sets.back();
				std::vector<std::string> values;
				std::vector<bool> nulls;
				std::vector<TDSCOLUMN> cols;
				for (int i = 0; info && i < info->num_cols; ++i) {
					TDSCOLUMN *c = info->columns[i];
					cols.push_back(*c);
					// A negative current size means NULL, while 0 is an empty value.
					nulls.push_back(c->column_cur_size < 0);
					const unsigned char *p = c->column_data;
					// For these types column_data holds a TDSBLOB descriptor, not the value; the
					// bytes are behind its textvalue.
					if (c->column_type == SYBTEXT || c->column_type == SYBIMAGE || c->column_type == SYBNTEXT)
						p = reinterpret_cast<const unsigned char *>(reinterpret_cast<TDSBLOB *>(c->column_data)->textvalue);
					size_t n = c->column_cur_size > 0 ? static_cast<size_t>(c->column_cur_size) : 0;
					// In memory a numeric is a fixed struct whatever its current size says, and
					// tds_convert later needs all of it.
					if (c->column_type == SYBNUMERIC || c->column_type == SYBDECIMAL)
						n = c->column_cur_size < 0 ? 0 : sizeof(TDS_NUMERIC);
					values.emplace_back(p ? std::string(reinterpret_cast<const char *>(p), n) : std::string());
				}
				set.rows.push_back(cols);
				set.data.push_back(values);
				set.nulls.push_back(nulls);
			} else if (kind == TDS_RESULT_DONE) {
				r.done_flags.push_back(flags);
			}
		}
		r.rc = rc;
		return r;
	}

	// the messages' numbers
	std::vector<unsigned> msgnos() const
	{
		std::vector<unsigned> out;
		for (const Msg &m : msgs)
			out.push_back(m.msgno);
		return out;
	}

	// a value of the reply as the library converts it to text
	std::string text(const ResultSet &set, size_t row, size_t col)
	{
		// NULL and character data are returned without conversion; everything else goes through
		// tds_convert to SYBVARCHAR. A failed conversion gives a text naming the code, so the
		// comparison in the test fails and shows it.
		const TDSCOLUMN &c = set.rows[row][col];
		const std::string &v = set.data[row][col];
		if (set.nulls[row][col])
			return "NULL";
		// Nullable types say their width only through the size: SYBINTN with size 4 becomes
		// SYBINT4, with size 8 SYBINT8.
		int type = tds_get_conversion_type(c.column_type, c.column_size);
		if (type == SYBNTEXT || type == XSYBNVARCHAR || type == XSYBNCHAR || type == SYBTEXT || type == XSYBVARCHAR ||
		    type == XSYBCHAR || type == SYBVARCHAR || type == SYBCHAR)
			return v;	// the reader already converted character data
		CONV_RESULT cr;
		// On success n is the length and cr.c is allocated for the caller, hence the copy and the
		// free below. A negative n is an error, and then there is nothing to free.
		TDS_INT n = tds_convert(ctx, type, v.data(), static_cast<TDS_UINT>(v.size()), SYBVARCHAR, &cr);
		if (n < 0)
			return "convert failed " + std::to_string(n);
		std::string out(cr.c, static_cast<size_t>(n));
		free(cr.c);
		return out;
	}

	// a money value with all four decimals (its text has two)
	std::string money(const ResultSet &set, size_t row, size_t col)
	{
		const TDSCOLUMN &c = set.rows[row][col];
		const std::string &v = set.data[row][col];
		// For a numeric target tds_convert reads the wanted precision and scale from the result
		// itself, so they are set first. 19 digits with 4 decimals are just enough for the largest
		// money value, 922337203685477.5807, and out has ample room for them with sign and point.
		CONV_RESULT cr;
		memset(&cr.n, 0, sizeof(cr.n));
		cr.n.precision = 19;
		cr.n.scale = 4;
		int type = tds_get_conversion_type(c.column_type, c.column_size);
		char out[64];
		if (tds_convert(ctx, type, v.data(), static_cast<TDS_UINT>(v.size()), SYBNUMERIC, &cr) < 0 ||
		    tds_numeric_to_string(&cr.n, out) < 0)
			return "convert failed";
		return out;
	}

	// The value as a double. A failed conversion gives NAN, which equals nothing, so any
	// comparison in a test fails. NULL is not checked here: ask nulls first where it can occur.
	double number(const ResultSet &set, size_t row, size_t col)
	{
		const TDSCOLUMN &c = set.rows[row][col];
		const std::string &v = set.data[row][col];
		CONV_RESULT cr;
		int type = tds_get_conversion_type(c.column_type, c.column_size);
		if (tds_convert(ctx, type, v.data(), static_cast<TDS_UINT>(v.size()), SYBFLT8, &cr) < 0)
			return NAN;
		return cr.f;
	}

	// connect() may have stopped half way, hence the checks. The context goes last because the
	// socket was created in it.
	~Client()
	{
		if (tds)
			tds_free_socket(tds);
		if (conn)
			tds_free_connection(conn);
		if (login)
			tds_free_login(login);
		if (ctx)
			tds_free_context(ctx);
	}
};

// Runs one server process for all tests of the suite. Tables and procedures stay in it from one
// test to the next, so each test uses names of its own, and drops what it creates more than once.
class TestServer : public ::testing::Test {
protected:
	// Setting TESTSERVER_VERBOSE to any value starts the server with -v.
	static void SetUpTestSuite() { server = new Server(getenv("TESTSERVER_VERBOSE") ? std::vector<std::string>{"-v"} : std::vector<std::string>{}); }
	static void TearDownTestSuite()
	{
		delete server;
		server = nullptr;
	}
	static Server *server;
};
Server *TestServer::server = nullptr;

// The tests pick entries by index, for example 4 for 7.0 and 5 for 7.1 after PRELOGIN, and entries
// 0 to 4 are the plain ones. Add new versions at the end, or those choices shift.
const Version versions[] = {
	{"4.2 big-endian", 0x402, false, Mode::plain},
	{"4.2 little-endian", 0x402, true, Mode::plain},
	{"5.0 big-endian", 0x500, false, Mode::plain},
	{"5.0 little-endian", 0x500, true, Mode::plain},
	{"7.0", 0x700, true, Mode::plain},
	{"7.1 after PRELOGIN", 0x701, true, Mode::prelogin},
	{"7.2 after PRELOGIN", 0x702, true, Mode::prelogin},
};

TEST_F(TestServer, StartsAndAnnouncesItsPort)
{
	ASSERT_GT(server->port, 0);
}

TEST_F(TestServer, LogsInWithEveryVersionAndAsksForTheProcessId)
{
	// No process id is negative here, so the first comparison always passes. After that each login
	// must get another id than the one before it.
	int previous_spid = -1;
	for (const Version &v : versions) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		EXPECT_EQ(c.tds->tds_version, v.version);
		// the login reply's count of 0 makes the client ask select @@spid
		EXPECT_GT(c.tds->spid, 0);
		EXPECT_NE(c.tds->spid, previous_spid);
		previous_spid = c.tds->spid;
		ASSERT_NE(c.tds->env.database, nullptr);
		EXPECT_STREQ(c.tds->env.database, "master");
		if (v.version >= 0x700) {
			EXPECT_TRUE(c.tds->product_version & 0x80000000u);
		}
	}
}

TEST_F(TestServer, PreloginIsAnsweredWithoutEncryption)
{
	Client c;
	// Entry 5 takes the prelogin path, the one that fills prelogin_answer.
	ASSERT_EQ(c.connect(server->port, versions[5]), TDS_SUCCEED);
	// option 1 (encryption) points at a byte 2: not supported
	ASSERT_GE(c.prelogin_answer.size(), 28u);
	EXPECT_EQ(c.prelogin_answer[5], 0x01);
	// Entries of the option table are 5 bytes long: token, offset, length. The second starts at
	// index 5, with its offset in bytes 6 and 7, high byte first. Bytes 00 1A there would mean
	// index 26 of the answer, within the size checked above.
	EXPECT_EQ(c.prelogin_answer[c.prelogin_answer[7] | (c.prelogin_answer[6] << 8)], 2);
}

TEST_F(TestServer, WrongPasswordIsRefusedWithAMessage)
{
	for (const Version &v : versions) {
		SCOPED_TRACE(v.name);
		Client c;
		EXPECT_NE(c.connect(server->port, v, "tester", "wrong"), TDS_SUCCEED);
		// Either of two message numbers counts as a refusal, as long as the severity is 14. Other
		// messages may come with it, so all are searched.
		bool refused = false;
		for (const Msg &m : c.msgs)
			refused |= (m.msgno == 18456 || m.msgno == 4002) && m.severity == 14;
		EXPECT_TRUE(refused);
	}
	// An unknown user is refused as well, even with the password that is right for the default
	// one.
	Client c;
	EXPECT_NE(c.connect(server->port, versions[4], "nobody", "s3cret"), TDS_SUCCEED);
}

TEST_F(TestServer, TypedColumnsRoundTripInEveryVersion)
{
	{
		Client c;
		ASSERT_EQ(c.connect(server->port, versions[4]), TDS_SUCCEED);
		// The table is filled once over 7.0 and then read in every version, so differences below
		// come from how the server sends the values, not from how they were stored.
		Reply r = c.run("create table typed (i int, si smallint, ti tinyint, bi bigint, r real, f float, "
				"m money, sm smallmoney, n numeric(10,3), d decimal, b bit, c char(5), vc varchar(20), "
				"nc nchar(3), nv nvarchar(10), t text, im image, bn binary(3), vb varbinary(8), "
				"dt datetime, sdt smalldatetime, u uniqueidentifier)");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		// The first row uses limits where a type has them, such as -2147483648 for int and 255 for
		// tinyint. The second names one column and sets it to NULL; the 21 others are NULL because
		// they are left out.
		r = c.run("insert into typed values (-2147483648, -32768, 255, 9223372036854775807, 1.5, -2.25, "
			  "92233720368.5477, -214748.3648, 1234.567, 42, 1, 'ab', 'hello', N'xy', N'h\xc3\xa9llo', "
			  "'long text', 0x0102ff, 0x01, 0xabcd, '2023-04-05 06:07:08.100', '2001-02-03 04:05', "
			  "'6F9619FF-8B86-D011-B42D-00C04FC964FF')\n"
			  "insert into typed (i) values (NULL)");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.done_flags.size(), 2u);
		// Each insert has its own DONE. The first one must carry a row count and announce that
		// more follows.
		EXPECT_EQ(r.done_flags[0] & (TDS_DONE_MORE_RESULTS | TDS_DONE_COUNT), TDS_DONE_MORE_RESULTS | TDS_DONE_COUNT);
		EXPECT_EQ(c.tds->rows_affected, 1);
	}
	for (const Version &v : versions) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		// NULL sorts below every number, so descending order puts the filled row at index 0 and
		// the NULL row at index 1.
		Reply r = c.run("select * from typed order by i desc");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.sets.size(), 1u);
		const ResultSet &s = r.sets[0];
		ASSERT_EQ(s.names.size(), 22u);
		EXPECT_EQ(s.names[0], "i");
		EXPECT_EQ(s.names[21], "u");
		ASSERT_EQ(s.rows.size(), 2u) << (c.msgs.empty() ? "" : c.msgs[0].text);
		// From 7.0 on, character columns use the newer type codes; older clients get the classic
		// ones, and unicode columns as plain varchar.
		const bool v7 = v.version >= 0x700;

		// every column is nullable, so fixed types arrive in their nullable forms
		EXPECT_EQ(s.types[0], SYBINTN);
		EXPECT_EQ(s.sizes[0], 4);
		EXPECT_EQ(s.types[3], SYBINTN);
		EXPECT_EQ(s.sizes[3], 8);
		EXPECT_EQ(s.types[4], SYBFLTN);
		EXPECT_EQ(s.sizes[4], 4);
		EXPECT_EQ(s.types[6], SYBMONEYN);
		// TDS 4.x has no decimal type: such a column goes as its text
		EXPECT_EQ(s.types[8], v.version < 0x500 ? SYBVARCHAR : SYBNUMERIC);
		EXPECT_EQ(s.types[10], SYBBITN);
		EXPECT_EQ(s.types[19], SYBDATETIMN);
		EXPECT_EQ(s.sizes[19], 8);
		EXPECT_EQ(s.sizes[20], 4);
		EXPECT_EQ(s.types[12], v7 ? XSYBVARCHAR : SYBVARCHAR);
		EXPECT_EQ(s.types[14], v7 ? XSYBNVARCHAR : SYBVARCHAR);
		EXPECT_EQ(s.types[15], SYBTEXT);
		EXPECT_EQ(s.types[16], SYBIMAGE);
		// Before 7.0 a uniqueidentifier goes as its text.
		EXPECT_EQ(s.types[21], v7 ? SYBUNIQUE : SYBCHAR);

		EXPECT_EQ(c.text(s, 0, 0), "-2147483648");
		EXPECT_EQ(c.text(s, 0, 1), "-32768");
		EXPECT_EQ(c.text(s, 0, 2), "255");
		EXPECT_EQ(c.text(s, 0, 3), "9223372036854775807");
		EXPECT_DOUBLE_EQ(c.number(s, 0, 4), 1.5);
		EXPECT_DOUBLE_EQ(c.number(s, 0, 5), -2.25);
		EXPECT_DOUBLE_EQ(c.number(s, 0, 6), 92233720368.5477);
		EXPECT_DOUBLE_EQ(c.number(s, 0, 7), -214748.3648);
		EXPECT_EQ(c.text(s, 0, 8), "1234.567");
		EXPECT_EQ(c.text(s, 0, 9), "42");
		EXPECT_EQ(c.text(s, 0, 10), "1");
		// Fixed-length types are padded to their declared length: char(5) turns 'ab' into five
		// characters, and nchar(3) below adds one blank to 'xy'.
		EXPECT_EQ(c.text(s, 0, 11), "ab   ");
		EXPECT_EQ(c.text(s, 0, 12), "hello");
		EXPECT_EQ(c.text(s, 0, 13), "xy ");
		EXPECT_EQ(c.text(s, 0, 14), v7 ? "h\xc3\xa9llo" : "h\xc3\xa9llo");
		EXPECT_EQ(c.text(s, 0, 15), "long text");
		EXPECT_EQ(s.data[0][16], std::string("\x01\x02\xff", 3));
		// binary(3) is filled up with zero bytes. The length is given explicitly, since a plain
		// literal would end at the first of them. The varbinary below keeps its two bytes.
		EXPECT_EQ(s.data[0][17], std::string("\x01\x00\x00", 3));
		EXPECT_EQ(s.data[0][18], std::string("\xab\xcd", 2));

		TDSDATEREC dr;
		// tds_datecrack splits the raw value and must be told its layout: SYBDATETIME for the
		// 8-byte form, SYBDATETIME4 for the 4-byte smalldatetime.
		ASSERT_EQ(tds_datecrack(SYBDATETIME, s.data[0][19].data(), &dr), 1);
		EXPECT_EQ(dr.year, 2023);
		EXPECT_EQ(dr.month, 3);		// months count from 0
		EXPECT_EQ(dr.day, 5);
		EXPECT_EQ(dr.hour, 6);
		EXPECT_EQ(dr.minute, 7);
		EXPECT_EQ(dr.second, 8);
		EXPECT_EQ(dr.millisecond, 100);
		ASSERT_EQ(tds_datecrack(SYBDATETIME4, s.data[0][20].data(), &dr), 1);
		EXPECT_EQ(dr.year, 2001);
		EXPECT_EQ(dr.day, 3);
		EXPECT_EQ(dr.hour, 4);
		EXPECT_EQ(dr.minute, 5);
		std::string u = c.text(s, 0, 21);
		// The text comes from the library in some versions and from the server in others, so it is
		// compared without regard to case.
		for (char &ch : u)
			ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
		EXPECT_EQ(u, "6F9619FF-8B86-D011-B42D-00C04FC964FF");

		// the second row is NULL everywhere
		for (size_t i = 0; i < 22; ++i)
			EXPECT_TRUE(s.nulls[1][i]) << "column " << i;
	}
}

// A real written with its shortest round-trip text lies just above FLT_MAX and must still go out
// as the largest float; only what rounds past it has no REAL form.
TEST_F(TestServer, RealsGoOutUpToWhatRoundsToTheLargestFloat)
{
	Client c;
	ASSERT_EQ(c.connect(server->port, versions[4]), TDS_SUCCEED);
	ASSERT_EQ(c.run("create table reals (r real)").rc, TDS_NO_MORE_RESULTS);
	// FLT_MAX is about 3.40282347e+38, a little less than either literal as a double. Both are
	// nearer to it than to the next step a float would have, so they round to it, one with each
	// sign.
	ASSERT_EQ(c.run("insert into reals values (3.4028235e+38)\ninsert into reals values (-3.40282347e+38)").rc,
		  TDS_NO_MORE_RESULTS);
	Reply r = c.run("select r from reals order by r");
	ASSERT_EQ(r.sets.size(), 1u);
	ASSERT_EQ(r.sets[0].rows.size(), 2u) << (c.msgs.empty() ? "" : c.msgs[0].text);
	// Ascending order puts the negative value first. The comparison is exact, as every float has
	// an exact double.
	EXPECT_EQ(c.number(r.sets[0], 0, 0), -static_cast<double>(FLT_MAX));
	EXPECT_EQ(c.number(r.sets[0], 1, 0), static_cast<double>(FLT_MAX));

	// 3.4028236e+38 is past the midpoint above FLT_MAX and would round to infinity. Storing it
	// succeeds; the error is expected only when it is read as a real. The delete leaves it as the
	// single row.
	ASSERT_EQ(c.run("delete from reals\ninsert into reals values (3.4028236e+38)").rc, TDS_NO_MORE_RESULTS);
	c.msgs.clear();
	r = c.run("select r from reals");
	EXPECT_FALSE(c.msgs.empty());
	// The error may come before or after the row format, so both no set and an empty set are
	// accepted.
	EXPECT_TRUE(r.sets.empty() || r.sets[0].rows.empty());
}

TEST_F(TestServer, LoginReplyNamesTheCharsetAndTakesTheAskedPacketSize)
{
	struct Case {
		const Version &v;
		const char *client_charset;
		const char *announced;	// nullptr: no character-set change, the collation says it
	};
	const Case cases[] = {
		{versions[0], "UTF-8", "utf8"},		// the 4.x/5.0 record names the client's set
		{versions[1], "ISO-8859-1", "iso_1"},
		{versions[2], "ISO-8859-1", "iso_1"},
		{versions[3], "UTF-8", "utf8"},
		{versions[4], "UTF-8", "iso_1"},	// LOGIN7 has no character set
		{versions[5], "UTF-8", nullptr},
		{versions[6], "UTF-8", nullptr},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(std::string(k.v.name) + " " + k.client_charset);
		// Two sizes, so that a fixed size in the reply could not satisfy both.
		for (int size : {2048, 8192}) {
			Client c;
			// Both fields are read by connect(), so they are set before it.
			c.charset = k.client_charset;
			c.packet_size = size;
			ASSERT_EQ(c.connect(server->port, k.v), TDS_SUCCEED);
			if (k.announced) {
				ASSERT_NE(c.tds->env.charset, nullptr);
				EXPECT_STREQ(c.tds->env.charset, k.announced);
			} else {
				// A null charset means that the reply contained no character-set change.
				EXPECT_EQ(c.tds->env.charset, nullptr);
			}
			EXPECT_EQ(c.tds->env.block_size, size);
		}
	}
}

TEST_F(TestServer, TextOfIso1ClientsIsKeptAsCharacters)
{
	{
		Client c;
		c.charset = "ISO-8859-1";
		ASSERT_EQ(c.connect(server->port, versions[2]), TDS_SUCCEED);
		ASSERT_EQ(c.run("create table accents (v varchar(10), n nvarchar(10))").rc, TDS_NO_MORE_RESULTS);
		// The bytes E9 and EF are é and ï in ISO-8859-1. The server has to store the characters,
		// not the bytes, for the UTF-8 clients below to get C3 A9 and C3 AF.
		ASSERT_EQ(c.run("insert into accents values ('caf\xe9', 'na\xefve')").rc, TDS_NO_MORE_RESULTS);
	}
	struct Case {
		const Version &v;
		const char *client_charset;
		const char *cafe, *naive;
	};
	// One reader shares the writer's character set and must get the same bytes back; the others
	// use UTF-8 and see two bytes for each accented letter. The readers cover both ways of sending
	// text, before and after 7.0.
	const Case cases[] = {
		{versions[1], "ISO-8859-1", "caf\xe9", "na\xefve"},
		{versions[3], "UTF-8", "caf\xc3\xa9", "na\xc3\xafve"},
		{versions[4], "UTF-8", "caf\xc3\xa9", "na\xc3\xafve"},
		{versions[6], "UTF-8", "caf\xc3\xa9", "na\xc3\xafve"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(std::string(k.v.name) + " " + k.client_charset);
		Client c;
		c.charset = k.client_charset;
		ASSERT_EQ(c.connect(server->port, k.v), TDS_SUCCEED);
		Reply r = c.run("select v, n from accents");
		ASSERT_EQ(r.sets.size(), 1u);
		ASSERT_EQ(r.sets[0].rows.size(), 1u);
		EXPECT_EQ(c.text(r.sets[0], 0, 0), k.cafe);
		EXPECT_EQ(c.text(r.sets[0], 0, 1), k.naive);
	}
}

TEST_F(TestServer, SetOptionsAndMaxPrecisionInOneBatch)
{
	// Each batch has five statements, separated by nothing but line ends, with the one select last
	// or first. The same answer is expected for either order.
	const char *const batches[] = {
		"SET TRANSACTION ISOLATION LEVEL READ COMMITTED\r\nSET IMPLICIT_TRANSACTIONS OFF\r\n"
		"SET QUOTED_IDENTIFIER ON\r\nSET TEXTSIZE 2147483647\r\nSELECT @@MAX_PRECISION",
		"select @@max_precision\r\nset textsize 64512\r\nSET QUOTED_IDENTIFIER ON\r\nset nocount off\r\nset ansi_nulls on",
	};
	for (const Version &v : {versions[1], versions[3], versions[4], versions[5]}) {
		for (const char *sql : batches) {
			SCOPED_TRACE(std::string(v.name) + ": " + sql);
			Client c;
			ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
			Reply r = c.run(sql);
			ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
			// Informational messages, up to severity 10, are allowed; anything higher is an error.
			for (const Msg &m : c.msgs)
				EXPECT_LE(m.severity, 10) << m.text;
			ASSERT_EQ(r.sets.size(), 1u);
			ASSERT_EQ(r.sets[0].rows.size(), 1u);
			// The column may arrive as a plain or as a nullable integer; resolving type and size
			// accepts both.
			EXPECT_EQ(tds_get_conversion_type(r.sets[0].types[0], r.sets[0].sizes[0]), SYBINT4);
			EXPECT_EQ(c.text(r.sets[0], 0, 0), "38");
			// One DONE for each of the five statements, also for the SETs that return no rows.
			EXPECT_EQ(r.done_flags.size(), 5u);
		}
	}
}

TEST_F(TestServer, DecimalsAndMoneyKeepEveryDigit)
{
	{
		Client c;
		ASSERT_EQ(c.connect(server->port, versions[4]), TDS_SUCCEED);
		// The column called money is an int, to check that the parser does not take a column name
		// for a type. Types are written in different ways as well, with a blank before the
		// parentheses or as dec.
		Reply r = c.run("create table exact (id int, m money, sm smallmoney, n numeric(38,4), d decimal(5,2), "
				"w numeric (38,0), f dec(10,5), money int, x float)");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		// Row 1 holds the upper limits and row 2 the lower ones, many with more digits than a
		// double can keep. The minus signs stand directly after a comma or apart from their number
		// on purpose, as both must give negative values.
		r = c.run("insert into exact values (1, 922337203685477.5807, 214748.3647, "
			  "9999999999999999999999999999999999.9999, 999.99, 99999999999999999999999999999999999999, "
			  "0.00001, 7, 1.7976931348623157E308)\n"
			  "insert into exact values (2,-922337203685477.5808, - 214748.3648, "
			  "-9999999999999999999999999999999999.9999, -999.99,-12345678901234567890123, -0.5, -7, -2.5)");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		for (const Msg &m : c.msgs)
			EXPECT_LE(m.severity, 10) << m.text;
	}
	// Decimals come back with the full scale of their column, so -0.5 in dec(10,5) reads -0.50000.
	// The last entry is empty because the float column is compared as a number further down.
	const char *const want[2][8] = {
		{"922337203685477.5807", "214748.3647", "9999999999999999999999999999999999.9999", "999.99",
		 "99999999999999999999999999999999999999", "0.00001", "7", ""},
		{"-922337203685477.5808", "-214748.3648", "-9999999999999999999999999999999999.9999", "-999.99",
		 "-12345678901234567890123", "-0.50000", "-7", ""},
	};
	for (const Version &v : {versions[0], versions[3], versions[4], versions[6]}) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		Reply r = c.run("select m, sm, n, d, w, f, money, x from exact order by id");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.sets.size(), 1u);
		const ResultSet &s = r.sets[0];
		ASSERT_EQ(s.rows.size(), 2u) << (c.msgs.empty() ? "" : c.msgs[0].text);
		EXPECT_EQ(s.types[0], SYBMONEYN);
		EXPECT_EQ(s.types[2], v.version < 0x500 ? SYBVARCHAR : SYBNUMERIC);
		if (v.version >= 0x500) {
			// The 4.2 client gets this column as text, which has no precision or scale, so they
			// are checked from 5.0 on.
			EXPECT_EQ(s.rows[0][2].column_prec, 38);
			EXPECT_EQ(s.rows[0][2].column_scale, 4);
		}
		// a column named like a type keeps its own type
		EXPECT_EQ(tds_get_conversion_type(s.types[6], s.sizes[6]), SYBINT4);
		// The two money columns go through money(), because text() would show only two of their
		// four decimals.
		for (size_t row = 0; row < 2; ++row)
			for (size_t col = 0; col < 7; ++col)
				EXPECT_EQ(col < 2 ? c.money(s, row, col) : c.text(s, row, col), want[row][col])
					<< "row " << row << " column " << s.names[col];
		EXPECT_DOUBLE_EQ(c.number(s, 0, 7), 1.7976931348623157e308);
		EXPECT_DOUBLE_EQ(c.number(s, 1, 7), -2.5);

		// a long number after an operand is still subtracted
		r = c.run("select 10 -1234567890123456.5 as diff");
		ASSERT_EQ(r.sets.size(), 1u);
		ASSERT_EQ(r.sets[0].rows.size(), 1u);
		EXPECT_DOUBLE_EQ(c.number(r.sets[0], 0, 0), -1234567890123446.5);
	}
}

TEST_F(TestServer, ExpressionsTakeTheTypeOfTheirValue)
{
	for (const Version &v : {versions[0], versions[4]}) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		// These columns have no declared type, so the server derives one from the value.
		// 5000000000 does not fit in 32 bits and must become a bigint, while 7 stays an int.
		Reply r = c.run("select 7 as a, 2.5 as b, 'word' as c, x'00ff' as d, 5000000000 as e");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.sets.size(), 1u);
		const ResultSet &s = r.sets[0];
		ASSERT_EQ(s.rows.size(), 1u);
		EXPECT_EQ(tds_get_conversion_type(s.types[0], s.sizes[0]), SYBINT4);
		EXPECT_EQ(tds_get_conversion_type(s.types[1], s.sizes[1]), SYBFLT8);
		EXPECT_EQ(s.types[2], v.version >= 0x700 ? XSYBVARCHAR : SYBVARCHAR);
		EXPECT_EQ(s.types[3], v.version >= 0x700 ? XSYBVARBINARY : SYBVARBINARY);
		EXPECT_EQ(tds_get_conversion_type(s.types[4], s.sizes[4]), SYBINT8);
		EXPECT_EQ(c.text(s, 0, 0), "7");
		EXPECT_DOUBLE_EQ(c.number(s, 0, 1), 2.5);
		EXPECT_EQ(c.text(s, 0, 2), "word");
		// The value starts with a zero byte, so the expected string needs its length.
		EXPECT_EQ(s.data[0][3], std::string("\x00\xff", 2));
		EXPECT_EQ(c.text(s, 0, 4), "5000000000");
		ASSERT_EQ(r.done_flags.size(), 1u);
		// A single statement: its DONE has the count and does not announce more.
		EXPECT_EQ(r.done_flags[0] & (TDS_DONE_COUNT | TDS_DONE_MORE_RESULTS), TDS_DONE_COUNT);
		EXPECT_EQ(c.tds->rows_affected, 1);
	}
}

TEST_F(TestServer, BatchesGiveOneResultPerStatement)
{
	for (const Version &v : {versions[1], versions[2], versions[4], versions[6]}) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		// Six statements: two selects, a print, a set, a use and a last select. That gives three
		// result sets but six DONEs. Some are separated by a semicolon or a line end, and "set
		// nocount on use tempdb" by neither.
		Reply r = c.run("select 1 as one; select 'a' as x union all select 'b'\n"
				"print 'between'\n"
				"set nocount on use tempdb\n"
				"select @@version");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.sets.size(), 3u);
		EXPECT_EQ(r.sets[0].rows.size(), 1u);
		EXPECT_EQ(r.sets[1].rows.size(), 2u);
		EXPECT_EQ(c.text(r.sets[1], 1, 0), "b");
		// rfind with position 0 matches only at the start, so the version text has to begin with
		// "testserver".
		EXPECT_EQ(c.text(r.sets[2], 0, 0).rfind("testserver", 0), 0u);
		ASSERT_EQ(r.done_flags.size(), 6u);
		// All DONEs except the last must say that more follows, or a client would stop reading too
		// early.
		for (size_t i = 0; i + 1 < r.done_flags.size(); ++i)
			EXPECT_TRUE(r.done_flags[i] & TDS_DONE_MORE_RESULTS) << i;
		EXPECT_FALSE(r.done_flags.back() & TDS_DONE_MORE_RESULTS);
		EXPECT_STREQ(c.tds->env.database, "tempdb");
		bool printed = false, changed = false;
		for (const Msg &m : c.msgs) {
			// print arrives as a message with number and severity 0, and the change of database as
			// message 5701.
			printed |= m.msgno == 0 && m.severity == 0 && m.text == "between";
			changed |= m.msgno == 5701;
		}
		EXPECT_TRUE(printed);
		EXPECT_TRUE(changed);
	}
}

TEST_F(TestServer, ErrorsArriveAsMessagesOfTheirSeverity)
{
	// One statement for each kind of message, with what the client should see. raiserror passes on
	// the severity and state given to it, and its own texts have number 50000.
	struct Case {
		const char *sql;
		unsigned msgno;
		int severity;
		int state;
	} cases[] = {
		{"select * from no_such_table", 208, 16, 1},
		{"selec 1", 102, 16, 1},
		{"use no_such_db", 911, 16, 1},
		{"raiserror('custom failure', 16, 3)", 50000, 16, 3},
		{"raiserror ('only a warning', 10, 2)", 50000, 10, 2},
		{"print 'hello there'", 0, 0, 1},
		{"waitfor delay 'soon'", 148, 15, 1},
	};
	for (const Version &v : {versions[0], versions[3], versions[4], versions[5]}) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		for (const Case &k : cases) {
			SCOPED_TRACE(k.sql);
			Reply r = c.run(k.sql);
			// An error in a statement is still a complete answer, so the token loop ends normally.
			EXPECT_EQ(r.rc, TDS_NO_MORE_RESULTS);
			ASSERT_EQ(c.msgs.size(), 1u);
			EXPECT_EQ(c.msgs[0].msgno, k.msgno);
			EXPECT_EQ(c.msgs[0].severity, k.severity);
			EXPECT_EQ(c.msgs[0].state, k.state);
			ASSERT_FALSE(r.done_flags.empty());
			// The error bit goes with severities above 10. The warning of severity 10 and the
			// print leave it clear.
			EXPECT_EQ((r.done_flags.back() & TDS_DONE_ERROR) != 0, k.severity > 10);
			if (k.msgno == 0) {
				EXPECT_EQ(c.msgs[0].text, "hello there");
			}
		}
		// the connection is still usable after the errors
		Reply r = c.run("select 3");
		ASSERT_EQ(r.sets.size(), 1u);
		EXPECT_EQ(c.text(r.sets[0], 0, 0), "3");
	}
}

TEST_F(TestServer, CancelEndsAWaitAtOnce)
{
	for (const Version &v : {versions[0], versions[2], versions[4]}) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		auto start = std::chrono::steady_clock::now();
		// Submitted without reading the answer, so the wait is still running when the cancel is
		// sent.
		ASSERT_EQ(tds_submit_query(c.tds, "waitfor delay '00:00:30'"), TDS_SUCCEED);
		// Gives the server time to enter the wait; a cancel that came first would test something
		// else.
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		ASSERT_EQ(tds_send_cancel(c.tds), TDS_SUCCEED);
		EXPECT_EQ(tds_process_cancel(c.tds), TDS_SUCCEED);
		// Well under the 30 seconds of the wait and the 20 of the query timeout, so neither can
		// end it in time.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
		EXPECT_EQ(c.tds->state, TDS_IDLE);
		// A further query shows that nothing of the cancelled answer is left on the connection.
		Reply r = c.run("select 4");
		ASSERT_EQ(r.sets.size(), 1u);
		EXPECT_EQ(c.text(r.sets[0], 0, 0), "4");
	}
}

TEST_F(TestServer, ShortWaitEndsByItself)
{
	Client c;
	ASSERT_EQ(c.connect(server->port, versions[4]), TDS_SUCCEED);
	auto start = std::chrono::steady_clock::now();
	Reply r = c.run("waitfor delay '00:00:00.300'");
	EXPECT_EQ(r.rc, TDS_NO_MORE_RESULTS);
	// 10 ms less than asked for, to allow for rounding between the two clocks.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST_F(TestServer, ServesClientsAtOnce)
{
	Client setup;
	ASSERT_EQ(setup.connect(server->port, versions[4]), TDS_SUCCEED);
	ASSERT_EQ(setup.run("create table counter (k int)").rc, TDS_NO_MORE_RESULTS);

	// one client waits while the others log in and write: nobody queues behind it
	Client waiter;
	ASSERT_EQ(waiter.connect(server->port, versions[4]), TDS_SUCCEED);
	// Left unread, so this session is busy for 20 seconds. The others must finish within 15, which
	// they could not if they queued behind it.
	ASSERT_EQ(tds_submit_query(waiter.tds, "waitfor delay '00:00:20'"), TDS_SUCCEED);

	std::vector<std::thread> threads;
	std::atomic<int> ok {0};
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < 6; ++i) {
		// Each thread has a Client of its own, as a connection cannot be shared. i is captured by
		// value because the loop goes on changing it. The threads use entries 0 to 4 of the table,
		// with the sixth starting over at 0.
		threads.emplace_back([&, i] {
			Client c;
			if (c.connect(server->port, versions[i % 5]) != TDS_SUCCEED)
				return;
			for (int k = 0; k < 5; ++k)
				if (c.run("insert into counter values (" + std::to_string(i) + ")").rc != TDS_NO_MORE_RESULTS)
					return;
			// Reached only after a login and five inserts. Failures are counted this way and
			// checked after the join.
			++ok;
		});
	}
	// The threads refer to locals of this function, and the count below needs all inserts done: 6
	// threads with 5 rows each make 30.
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ok, 6);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
	Reply r = setup.run("select count(*) from counter");
	ASSERT_EQ(r.sets.size(), 1u);
	EXPECT_EQ(setup.text(r.sets[0], 0, 0), "30");
	// The waiter is released by a cancel rather than left to run out its 20 seconds.
	tds_send_cancel(waiter.tds);
	EXPECT_EQ(tds_process_cancel(waiter.tds), TDS_SUCCEED);
}

TEST(TestServerProcess, ExitsCleanlyOnSignalAndKeepsAGivenDatabase)
{
	char path[] = "/tmp/testserver-db-XXXXXX";
	// Creates an empty file with a unique name. The descriptor is not needed; the server opens the
	// file by its path.
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	{
		Server s({"-d", path, "-v"});
		ASSERT_GT(s.port, 0);
		Client c;
		ASSERT_EQ(c.connect(s.port, versions[4]), TDS_SUCCEED);
		ASSERT_EQ(c.run("create table kept (a int); insert into kept values (5)").rc, TDS_NO_MORE_RESULTS);
		// Stopped and checked before the block ends, so the first process is gone when the second
		// opens the file.
		EXPECT_EQ(s.stop(), 0);
	}
	{
		// a second server on the same file sees what the first stored
		Server s({"-d", path});
		Client c;
		// Read back with another protocol version than the one that wrote it.
		ASSERT_EQ(c.connect(s.port, versions[0]), TDS_SUCCEED);
		Reply r = c.run("select a from kept");
		ASSERT_EQ(r.sets.size(), 1u);
		EXPECT_EQ(c.text(r.sets[0], 0, 0), "5");
		EXPECT_EQ(s.stop(), 0);
	}
	unlink(path);
}

// A returned parameter as the library read it: name and value as text.
std::pair<std::string, std::string> returned_param(Client &c, int i)
{
	// Parameters are counted from 0 in the order they came back. An index past the end gives
	// "missing" instead of a crash, so the comparison fails with a readable text.
	TDSPARAMINFO *p = c.tds->param_info;
	if (!p || i >= p->num_cols)
		return {"missing", ""};
	TDSCOLUMN *col = p->columns[i];
	std::string name(col->column_name, static_cast<size_t>(col->column_namelen));
	if (col->column_cur_size < 0)
		return {name, "NULL"};
	int type = tds_get_conversion_type(col->column_type, col->column_size);
	CONV_RESULT cr;
	// As in Client::text(), the converted text is allocated by the library, copied by its length
	// and then freed.
	TDS_INT n = tds_convert(c.ctx, type, reinterpret_cast<const TDS_CHAR *>(col->column_data),
				static_cast<TDS_UINT>(col->column_cur_size), SYBVARCHAR, &cr);
	if (n < 0)
		return {name, "unconvertible"};
	std::string v(cr.c, static_cast<size_t>(n));
	free(cr.c);
	return {name, v};
}

TEST_F(TestServer, ProceduresReturnStatusOutputsAndMessagesWithTheirLine)
{
	{
		Client c;
		ASSERT_EQ(c.connect(server->port, versions[4]), TDS_SUCCEED);
		// The raiserror stands on the seventh line of this text, which is the line its message
		// must report. Keep that in mind when changing the procedure.
		ASSERT_EQ(c.run("create procedure unit_outs @n int, @twice int output, @label varchar(12) output,\n"
				"  @half float = 0 output\n"
				"as\n"
				"set @twice = @n * 2\n"
				"select @label = 'n is ' || @n\n"
				"set @half = @n / 2.0\n"
				"raiserror('checked', 11, 3)\n"
				"return @n + 1").rc,
			  TDS_NO_MORE_RESULTS);
	}
	for (const Version &v : versions) {
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		// The arguments go by position. With @n = 21 the results are 42, 'n is 21', 10.5 and the
		// status 22. They come back under the names of the parameters, @twice and not @a.
		Reply r = c.run("exec unit_outs 21, @a output, @b output, @c output");
		ASSERT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		EXPECT_TRUE(c.tds->has_status);
		EXPECT_EQ(c.tds->ret_status, 22);
		ASSERT_NE(c.tds->param_info, nullptr);
		ASSERT_EQ(c.tds->param_info->num_cols, 3);
		EXPECT_EQ(returned_param(c, 0), std::make_pair(std::string("@twice"), std::string("42")));
		EXPECT_EQ(returned_param(c, 1), std::make_pair(std::string("@label"), std::string("n is 21")));
		EXPECT_EQ(returned_param(c, 2), std::make_pair(std::string("@half"), std::string("10.5")));
		ASSERT_EQ(c.msgs.size(), 1u);
		EXPECT_EQ(c.msgs[0].text, "checked");
		EXPECT_EQ(c.msgs[0].proc, "unit_outs");
		EXPECT_EQ(c.msgs[0].line, 7);

		// only the arguments passed as output come back; a missing argument is an error on its line
		r = c.run("select 1\nexec unit_outs @twice = @x output, @n = 1, @label = 'kept'");
		EXPECT_EQ(c.tds->ret_status, 2);
		ASSERT_NE(c.tds->param_info, nullptr);
		ASSERT_EQ(c.tds->param_info->num_cols, 1);
		EXPECT_EQ(returned_param(c, 0), std::make_pair(std::string("@twice"), std::string("2")));
		// The leading line end puts the exec on the second line. The procedure never starts, so
		// message 201 names no procedure and has the line of the caller.
		r = c.run("\nexec unit_outs 1");
		ASSERT_EQ(c.msgs.size(), 1u);
		EXPECT_EQ(c.msgs[0].msgno, 201u);
		EXPECT_EQ(c.msgs[0].proc, "");
		EXPECT_EQ(c.msgs[0].line, 2);
	}
}

TEST_F(TestServer, RemoteProcedureCallsOfTds7)
{
	for (const Version &v : versions) {
		if (v.version < 0x700)
			continue;
		SCOPED_TRACE(v.name);
		Client c;
		ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
		// The result is not checked, because the server keeps the procedure from an earlier round
		// of this loop.
		c.run("create procedure unit_rpc @n int, @s nvarchar(20), @o int output as\n"
		      "select @s as s\nset @o = @n - 1\nreturn 7");
		TDSPARAMINFO *params = nullptr;
		// Appends one parameter. tds_alloc_param_result returns the list to use from then on, so
		// params is assigned each time. The size is set before tds_alloc_param_data, which needs
		// it to allocate the buffer that the value is copied into.
		auto add = [&](const char *name, TDS_SERVER_TYPE type, const void *data, int len, bool output) {
			params = tds_alloc_param_result(params);
			ASSERT_NE(params, nullptr);
			TDSCOLUMN *col = params->columns[params->num_cols - 1];
			tds_set_param_type(c.tds, col, type);
			strcpy(col->column_name, name);
			col->column_namelen = static_cast<TDS_SMALLINT>(strlen(name));
			col->column_output = output;
			col->column_size = len;
			col->column_cur_size = len;
			ASSERT_NE(tds_alloc_param_data(col), nullptr);
			memcpy(col->column_data, data, static_cast<size_t>(len));
		};
		TDS_INT n = 100, o = 0;
		add("@n", SYBINT4, &n, 4, false);
		// Three bytes for two characters: h and the two UTF-8 bytes of é. The procedure declares
		// the parameter as nvarchar, so the text is converted on its way there and back.
		add("@s", SYBVARCHAR, "h\xc3\xa9", 3, false);
		add("@o", SYBINT4, &o, 4, true);
		ASSERT_EQ(tds_submit_rpc(c.tds, "dbo.unit_rpc", params), TDS_SUCCEED);
		// The request has been sent, so the list is no longer needed. What comes back is kept
		// separately in tds->param_info.
		tds_free_param_results(params);
		Reply r;
		TDS_INT kind;
		int flags, rc;
		std::string s;
		// Read by hand, as only the one row is of interest. It is copied at once, before the next
		// token can replace the buffer.
		while ((rc = tds_process_tokens(c.tds, &kind, &flags, TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE)) == TDS_SUCCEED)
			if (kind == TDS_RESULT_ROW)
				s.assign(reinterpret_cast<char *>(c.tds->current_results->columns[0]->column_data),
					 static_cast<size_t>(c.tds->current_results->columns[0]->column_cur_size));
		EXPECT_EQ(rc, TDS_NO_MORE_RESULTS);
		EXPECT_EQ(s, "h\xc3\xa9");
		EXPECT_EQ(c.tds->ret_status, 7);
		// 100 - 1. Only @o was marked as output, so it is the first returned parameter.
		EXPECT_EQ(returned_param(c, 0), std::make_pair(std::string("@o"), std::string("99")));

		// an unknown procedure is refused, and the connection goes on
		ASSERT_EQ(tds_submit_rpc(c.tds, "unit_nosuch", nullptr), TDS_SUCCEED);
		// Reads to the end of the answer, which the next request needs.
		while (tds_process_tokens(c.tds, &kind, &flags, TDS_RETURN_AFTER_DONE) == TDS_SUCCEED) {
		}
		ASSERT_FALSE(c.msgs.empty());
		// tds_submit_rpc does not go through run(), so msgs is not emptied and the newest message
		// is the one to look at.
		EXPECT_EQ(c.msgs.back().msgno, 2812u);
		r = c.run("select 5");
		EXPECT_EQ(r.rc, TDS_NO_MORE_RESULTS);
		ASSERT_EQ(r.sets.size(), 1u);
	}
}

// Turns pairs of hex digits into bytes, "D104" into D1 04. A single digit left at the end is
// ignored, and a pair that starts with no hex digit makes std::stoi throw.
std::string unhex(std::string_view hex)
{
	std::string out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
	return out;
}

// A bulk-load message of TDS 7.1 into (a int, b varchar(10)): the column description, rows, DONE.
const char bulk_meta[] = "810200"
			 "0000" "0100" "26" "04" "01" "6100"				// a: INTN 4
			 "0000" "0100" "A7" "0A00" "0904D00034" "01" "6200";	// b: BIGVARCHAR 10, collation
// Each row starts with D1. The int has a one-byte length, where 00 means NULL; the varchar has a
// two-byte length, low byte first, where FFFF means NULL.
const char bulk_rows[] = "D1" "04" "01000000" "0300" "E974E9"			// 1, 'été' in Latin-1
			 "D1" "00" "FFFF";						// NULL, NULL
// The row count in this DONE is 0, so the count of 2 in the server's answer must come from the
// rows it loaded.
const char bulk_done[] = "FD" "0000" "0000" "00000000";

// A message to send and the answer expected for it. After each of these cases the table must be
// empty, whether or not the answer is an error.
struct BulkCase {
	const char *name;
	const char *announce;		// the insert bulk statement; "" for none
	std::string message;
	unsigned char status;		// of the message's packet
	std::vector<unsigned> msgnos;	// messages of the answer
	bool error;			// the answer's DONE has the error bit
};

TEST_F(TestServer, BulkLoadMessagesLoadWholeOrNotAtAll)
{
	Client c;
	ASSERT_EQ(c.connect(server->port, versions[5]), TDS_SUCCEED);
	ASSERT_EQ(c.run("create table bl (a int, b varchar(10))").rc, TDS_NO_MORE_RESULTS);
	// 51 bytes: 27 of description, 15 of rows and 9 of DONE. The cuts below therefore fall inside
	// every field, and cut 0 sends it in one packet.
	const std::string good = unhex(std::string(bulk_meta) + bulk_rows + bulk_done);
	const std::string announce = "insert bulk bl ([a] int, b varchar(10)) with (TABLOCK)";

	// the whole message cut into two packets at every offset
	for (size_t cut = 0; cut < good.size(); ++cut) {
		SCOPED_TRACE(cut);
		ASSERT_EQ(c.run("delete from bl").rc, TDS_NO_MORE_RESULTS);
		// Announced anew for every message, after emptying the table, so each round stands alone.
		ASSERT_EQ(c.run(announce).rc, TDS_NO_MORE_RESULTS);
		ASSERT_TRUE(c.msgs.empty());
		Reply r = c.bulk_load(good, cut);
		// Exactly one DONE with just the count bit: no error, and nothing more to follow.
		EXPECT_EQ(r.done_flags, (std::vector<int> {TDS_DONE_COUNT}));
		EXPECT_TRUE(c.msgs.empty());
		EXPECT_EQ(c.tds->rows_affected, 2);
		Reply back = c.run("select a, b from bl order by a desc");
		ASSERT_EQ(back.sets.size(), 1u);
		ASSERT_EQ(back.sets[0].rows.size(), 2u);
		EXPECT_EQ(c.text(back.sets[0], 0, 0), "1");
		EXPECT_EQ(c.text(back.sets[0], 0, 1), "\xc3\xa9t\xc3\xa9");
		EXPECT_EQ(c.text(back.sets[0], 1, 0), "NULL");
		EXPECT_EQ(c.text(back.sets[0], 1, 1), "NULL");
	}

	// The description ends in the hex digits 6200, the name b. Replacing the two digits four from
	// the end with 63 makes it c.
	const std::string other_name = std::string(bulk_meta).replace(std::string(bulk_meta).size() - 4, 2, "63");
	// The announcement and the description in the message must agree on number, kind and name of
	// the columns, and the message must be complete up to its DONE. In the case of the long value
	// the length bytes 1000 mean 16, for a column of 10.
	const BulkCase cases[] = {
		{"no insert bulk before it", "", good, 1, {4804}, true},
		{"fewer columns announced", "insert bulk bl (a int)", good, 1, {4804}, true},
		{"a column of another kind", "insert bulk bl (a datetime, b varchar(10))", good, 1, {4816}, true},
		{"a column of another name", "insert bulk bl (a int, b varchar(10))", unhex(other_name + bulk_rows + bulk_done), 1,
		 {4804}, true},
		{"no DONE", announce.c_str(), unhex(std::string(bulk_meta) + bulk_rows), 1, {4804}, true},
		{"cut inside a row", announce.c_str(), unhex(std::string(bulk_meta) + "D10401000000"), 1, {4804}, true},
		{"another token", announce.c_str(), unhex(std::string(bulk_meta) + "A90000" + bulk_done), 1, {4816}, true},
		{"a value longer than announced", announce.c_str(),
		 unhex(std::string(bulk_meta) + "D1040100000010007878787878787878787878787878787878" + bulk_done), 1, {4816}, true},
		{"given up by the client", announce.c_str(), good, 3, {}, false},
	};
	for (const BulkCase &bc : cases) {
		SCOPED_TRACE(bc.name);
		ASSERT_EQ(c.run("delete from bl").rc, TDS_NO_MORE_RESULTS);
		if (*bc.announce) {
			ASSERT_EQ(c.run(bc.announce).rc, TDS_NO_MORE_RESULTS);
		}
		// Sent as one packet. Status 3 in the last case makes the server discard the message and
		// answer without an error.
		Reply r = c.bulk_load(bc.message, 0, bc.status);
		EXPECT_EQ(c.msgnos(), bc.msgnos);
		ASSERT_EQ(r.done_flags.size(), 1u);
		EXPECT_EQ((r.done_flags[0] & TDS_DONE_ERROR) != 0, bc.error);
		Reply n = c.run("select count(*) from bl");
		ASSERT_EQ(n.sets.size(), 1u);
		EXPECT_EQ(c.text(n.sets[0], 0, 0), "0") << "nothing of the message is kept";
	}

	// a row the table refuses takes the whole message with it; the connection goes on
	ASSERT_EQ(c.run("create table bl_nn (a int not null, b varchar(10))").rc, TDS_NO_MORE_RESULTS);
	ASSERT_EQ(c.run("insert bulk bl_nn (a int, b varchar(10))").rc, TDS_NO_MORE_RESULTS);
	// The first row would be accepted; the second has NULL for a, which is declared not null. A
	// count of 0 shows that the first was undone as well.
	c.bulk_load(good);
	EXPECT_EQ(c.msgnos(), (std::vector<unsigned> {515}));
	Reply n = c.run("select count(*) from bl_nn");
	ASSERT_EQ(n.sets.size(), 1u);
	EXPECT_EQ(c.text(n.sets[0], 0, 0), "0");
	// unknown tables and columns are refused when announced
	c.run("insert bulk nosuch (a int)");
	EXPECT_EQ(c.msgnos(), (std::vector<unsigned> {208}));
	c.run("insert bulk bl (a int, nosuch int)");
	EXPECT_EQ(c.msgnos(), (std::vector<unsigned> {207}));
}

// Money and datetime values of a bulk-load message are kept as the text of their value, every
// digit written: a leading zero of the fraction, milliseconds below 100, the extremes.
TEST_F(TestServer, BulkLoadMoneyAndDatesKeepEveryDigit)
{
	Client c;
	ASSERT_EQ(c.connect(server->port, versions[5]), TDS_SUCCEED);
	ASSERT_EQ(c.run("create table blm (m money, d datetime)").rc, TDS_NO_MORE_RESULTS);
	ASSERT_EQ(c.run("insert bulk blm (m money, d datetime)").rc, TDS_NO_MORE_RESULTS);
	// Money is sent as its high and then its low four bytes, each low byte first, in
	// ten-thousandths: 0CFEFFFF under FFFFFFFF is -500, or -0.0500. A datetime is days since 1900
	// and ticks of 1/300 second: 462EFFFF is -53690 days, and FF818B01 is 25919999 ticks, the last
	// of a day.
	const std::string message = unhex(std::string("810200"
						      "0000" "0100" "6E" "08" "01" "6D00"	// m: MONEYN 8
						      "0000" "0100" "6F" "08" "01" "6400")	// d: DATETIMN 8
					  + "D1" "08" "FFFFFFFF" "0CFEFFFF" "08" "462EFFFF" "01000000"	// -0.0500, 1753-01-01 + 1 tick
					  + "D1" "08" "00000000" "C7D40100" "08" "00000000" "FF818B01"	// 12.0007, 1900-01-01 23:59:59.997
					  + "D1" "08" "FFFFFF7F" "FFFFFFFF" "08" "7F242D00" "00000000"	// the largest money, 9999-12-31
					  + bulk_done);
	Reply r = c.bulk_load(message);
	EXPECT_EQ(r.done_flags, (std::vector<int> {TDS_DONE_COUNT}));
	EXPECT_TRUE(c.msgs.empty()) << (c.msgs.empty() ? "" : c.msgs[0].text);
	// Joining with an empty string returns the stored text itself, so the test does not depend on
	// how money and datetime columns are sent.
	Reply back = c.run("select m || '', d || '' from blm order by d");
	ASSERT_EQ(back.sets.size(), 1u);
	ASSERT_EQ(back.sets[0].rows.size(), 3u);
	// One tick is 3.33 ms and shows as .003; the last tick of a day shows as .997. The rows are in
	// order of their dates, as they were sent.
	const char *want[3][2] = {{"-0.0500", "1753-01-01 00:00:00.003"},
				  {"12.0007", "1900-01-01 23:59:59.997"},
				  {"922337203685477.5807", "9999-12-31 00:00:00.000"}};
	for (size_t i = 0; i < 3; ++i) {
		EXPECT_EQ(c.text(back.sets[0], i, 0), want[i][0]) << i;
		EXPECT_EQ(c.text(back.sets[0], i, 1), want[i][1]) << i;
	}
}

// A packet by hand: its type, its status, the length, the packet number.
std::string wire_packet(int type, const std::string &body, unsigned char status, unsigned char number)
{
	// The length counts the 8 header bytes and is written high byte first: a body of 9 bytes gives
	// 17, or 00 11. It has 16 bits, so the body must be shorter than 65528 bytes.
	const size_t len = body.size() + 8;
	std::string p = {static_cast<char>(type), static_cast<char>(status), static_cast<char>(len >> 8),
			 static_cast<char>(len & 0xff), 0, 0, static_cast<char>(number), 0};
	return p + body;
}

// What follows the first packet, and what the client and the table should show for it.
struct AheadCase {
	const char *name;
	std::string second;		// the packet after the first, not last, packet of the message
	int rc;				// of reading the answer
	std::vector<int> done_flags;	// of the DONE tokens read
	int count;			// rows in the table afterwards
	long long sum;
};

// While the server inserts the rows of a packet that is not the message's last, the next
// packet's header has already been read with it, and the socket starts with that packet's
// body. A body that begins with 0x06 (the cancel packet's type) loads like any other; a cancel
// read that way ends the load with the attention bit.
TEST_F(TestServer, BulkLoadPacketsReadAheadAreTakenByTheirHeader)
{
	const int rows = 1500;	// enough inserts for SQLite to call its progress handler many times
	std::string body = unhex("810100" "0000" "0100" "26" "04" "01" "6100");	// a: INTN 4
	long long sum = 0;
	// Writes 1499 complete rows with the values 1001 to 2499. The 1500th is the one cut below.
	for (int i = 1; i < rows; ++i) {
		const unsigned v = static_cast<unsigned>(i + 1000);
		body += unhex("D104");
		// Low byte first, as the int travels: 1001 is E9 03 00 00.
		for (int b = 0; b < 4; ++b)
			body.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
		sum += v;
	}
	// the last row of the first packet is cut after its length byte
	body += unhex("D104");
	// The packet's length field has 16 bits and includes the header. The body has 12 + 1499 * 6 +
	// 2 = 9008 bytes.
	ASSERT_LT(body.size(), 65535u - 8);
	// The second packet of the first case starts with the value 6 that the cut row still lacks,
	// followed by a complete row with 7. That makes 1501 rows, which is rows + 1. After the cancel
	// nothing may remain.
	const AheadCase cases[] = {
		{"a body that begins with 0x06",
		 wire_packet(TDS_PKT_BULK, unhex("06000000" "D10407000000") + unhex(bulk_done), 1, 2), TDS_NO_MORE_RESULTS,
		 {TDS_DONE_COUNT},
		 rows + 1, sum + 6 + 7},
		// the library reads the attention answer as the end of a cancelled request
		{"a cancel", wire_packet(TDS_PKT_CANCEL, "", 1, 1), TDS_CANCELLED, {}, 0, 0},
	};
	// Index 8 is the first byte after the header. The case is only of use if that byte equals the
	// type of a cancel packet.
	ASSERT_EQ(cases[0].second[8], TDS_PKT_CANCEL);

	for (const Version &v : {versions[4], versions[5]}) {
		for (const AheadCase &ac : cases) {
			SCOPED_TRACE(std::string(v.name) + ", " + ac.name);
			Client c;
			ASSERT_EQ(c.connect(server->port, v), TDS_SUCCEED);
			ASSERT_EQ(c.run("create table bl6 (a int)").rc, TDS_NO_MORE_RESULTS);
			ASSERT_EQ(c.run("insert bulk bl6 (a int)").rc, TDS_NO_MORE_RESULTS);
			ASSERT_TRUE(c.msgs.empty());
			// both packets in one write, so the second is all there while the first is loaded
			const std::string wire = wire_packet(TDS_PKT_BULK, body, 0, 1) + ac.second;
			// The packets bypass the library's output buffer, but the request is still opened and
			// later set to pending, so that collect() can read the answer as usual.
			ASSERT_EQ(tds_request_open(c.tds), TDS_SUCCEED);
			for (size_t at = 0; at < wire.size();) {
				// send may take only a part, so the loop goes on from where it stopped.
				// MSG_NOSIGNAL turns a closed connection into an error return instead of a signal
				// that would end the test program.
				ssize_t n = send(c.tds->s, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
				ASSERT_GT(n, 0);
				at += static_cast<size_t>(n);
			}
			tds_set_state(c.tds, TDS_PENDING);
			c.tds->query_timeout = 5;	// a server waiting for a packet it took must fail, not block
			Reply r = c.collect();
			EXPECT_EQ(r.rc, ac.rc);
			EXPECT_EQ(r.done_flags, ac.done_flags);
			EXPECT_TRUE(c.msgs.empty()) << (c.msgs.empty() ? "" : c.msgs[0].text);
			EXPECT_EQ(c.tds->state, TDS_IDLE);
			// No query can be run on a connection that is not idle. The failure is already
			// recorded, so the next case goes on with a new Client.
			if (c.tds->state != TDS_IDLE)
				continue;
			// The sum over no rows is NULL; coalesce makes it the 0 expected after a cancel.
			Reply back = c.run("select count(*), coalesce(sum(a), 0) from bl6");
			ASSERT_EQ(back.sets.size(), 1u);
			EXPECT_EQ(c.text(back.sets[0], 0, 0), std::to_string(ac.count));
			EXPECT_EQ(c.text(back.sets[0], 0, 1), std::to_string(ac.sum));
			// The next case creates the table again on the same server.
			EXPECT_EQ(c.run("drop table bl6").rc, TDS_NO_MORE_RESULTS);
		}
	}
}

TEST(TestServerProcess, RefusesABadCommandLine)
{
	std::string bin = procharness::bin("testserver");
	// In order: no password, no port, a port above 65535, and an address that cannot be parsed.
	// Each must end the program instead of starting a server, or system() below would not return.
	for (const char *args : {"-p 0 -U u", "-U u -P p", "-p 70000 -U u -P p", "-p 0 -U u -P p -a not.an.address"}) {
		SCOPED_TRACE(args);
		std::string cmd = bin + " " + args + " >/dev/null 2>&1";
		// system() returns a wait status, not the exit code, and WEXITSTATUS has a meaning only
		// once WIFEXITED is true.
		int status = system(cmd.c_str());
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_NE(WEXITSTATUS(status), 0);
	}
}

} // namespace
