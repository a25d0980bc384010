// Running out of memory at every allocation in turn, through a login and through replies of
// every token kind: each attempt either fails cleanly or ends exactly as it does with memory to
// spare. Leaks on the failure paths are left for the leak checker of the sanitizer build.
#include <gtest/gtest.h>

#include "canned_server.h"
#include "tds_alloc.h"
#include "token_harness.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tokens;
using wire::cat;

namespace {

// What one attempt did: whether it succeeded, whether the failing allocation was reached, and
// everything a program could see of its outcome.
struct Outcome {
	bool ok = false;
	bool ran_out = false;
	std::string seen;
};

// Makes the (n+1)-th allocation from here on fail (none when n < 0) until stopped.
class FailAt {
public:
	explicit FailAt(int n) { tds_alloc_fail_countdown = n; }
	~FailAt() { stop(); }
	FailAt(const FailAt &) = delete;
	FailAt &operator=(const FailAt &) = delete;

	// Whether the failing allocation was reached.
	bool stop()
	{
		if (!stopped_) {
			ran_out_ = tds_alloc_fail_countdown.load() < 0;
			tds_alloc_fail_countdown = -1;
			stopped_ = true;
		}
		return ran_out_;
	}

private:
	bool stopped_ = false;
	bool ran_out_ = false;
};

/*
 * Fails allocation n = 0, 1, 2, ... in turn until an attempt runs without meeting its failing
 * allocation. An attempt that met it must fail, or, where the code could do without that
 * memory, end as the attempt with nothing failing did; one that did not meet it must succeed.
 * Returns the number of allocations walked.
 */
int walk(const std::function<Outcome(int n)> &attempt)
{
	const Outcome clean = attempt(-1);
	EXPECT_TRUE(clean.ok) << clean.seen;
	if (!clean.ok)
		return -1;
	for (int n = 0; n < 5000; ++n) {
		SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
		const Outcome o = attempt(n);
		if (o.ok) {
			EXPECT_EQ(o.seen, clean.seen) << "succeeded differently without that memory";
		}
		if (!o.ran_out) {
			EXPECT_TRUE(o.ok) << "failed with memory to spare: " << o.seen;
			return n;
		}
	}
	ADD_FAILURE() << "never ran out of failing allocations";
	return -1;
}

/* ---- what a program sees of a reply ---- */

std::string hex_of(const void *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	const auto *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; ++i)
		s.append(1, digits[b[i] >> 4]).append(1, digits[b[i] & 15]);
	return s;
}

std::string column_text(const TDSCOLUMN *c)
{
	std::string s = std::string(c->column_name, static_cast<size_t>(std::max<int>(c->column_namelen, 0)));
	s += " t" + std::to_string(c->column_type) + " s" + std::to_string(c->column_size) + " p"
	     + std::to_string(c->column_prec) + "," + std::to_string(c->column_scale) + " op"
	     + std::to_string(c->column_operator) + "," + std::to_string(c->column_operand) + " ["
	     + std::string(c->table_name, static_cast<size_t>(std::max<int>(c->table_namelen, 0))) + "."
	     + (c->table_column_name ? c->table_column_name : "") + "]";
	if (!c->column_data)
		return s + " no data";
	if (c->column_cur_size < 0)
		return s + " NULL";
	const auto len = static_cast<size_t>(c->column_cur_size);
	if (c->column_type == SYBVARIANT) {
		const auto *v = reinterpret_cast<const TDSVARIANT *>(c->column_data);
		return s + " variant t" + std::to_string(v->type) + " "
		       + (v->data ? hex_of(v->data, static_cast<size_t>(std::max(v->data_len, 0))) : "-");
	}
	if (c->column_varint_size > 2) {
		const auto *blob = reinterpret_cast<const TDSBLOB *>(c->column_data);
		return s + " = " + (blob->textvalue ? hex_of(blob->textvalue, len) : "-");
	}
	return s + " = " + hex_of(c->column_data, len);
}

std::string results_text(const char *what, const TDSRESULTINFO *info)
{
	std::string s = std::string(" ") + what + ":";
	if (!info)
		return s + "-";
	s += std::to_string(info->num_cols) + " id" + std::to_string(info->computeid) + " by";
	for (int i = 0; i < info->by_cols; ++i)
		s += " " + std::to_string(info->bycolumns[i]);
	for (int i = 0; i < info->num_cols; ++i)
		s += " {" + column_text(info->columns[i]) + "}";
	return s;
}

std::string connection_text(const TDSSOCKET *tds, const Calls &calls)
{
	std::string s = results_text("res", tds->res_info) + results_text("param", tds->param_info);
	for (int i = 0; i < tds->num_comp_info; ++i)
		s += results_text("compute", tds->comp_info[i]);
	for (const TDSDYNAMIC *d = tds->dyns; d; d = d->next)
		s += std::string(" dyn ") + d->id + results_text("dres", d->res_info);
	if (tds->cur_cursor)
		s += " cursor " + std::to_string(tds->cur_cursor->cursor_id) + " " + std::to_string(tds->cur_cursor->srv_status)
		     + " " + std::to_string(tds->cur_cursor->cursor_rows);
	s += " status " + std::to_string(tds->has_status) + "," + std::to_string(tds->ret_status);
	// not env.block_size: a packet size the buffer cannot grow to leaves the old size working
	s += " env " + std::string(tds->env.database ? tds->env.database : "-") + " "
	     + (tds->env.language ? tds->env.language : "-") + " " + (tds->env.charset ? tds->env.charset : "-") + " "
	     + hex_of(tds->collation, sizeof(tds->collation));
	for (const Message &m : calls.messages)
		s += " msg " + std::to_string(m.msgno) + "/" + std::to_string(m.severity) + " " + m.server + ": " + m.text;
	for (const EnvChange &e : calls.env_changes)
		s += " envchg " + std::to_string(e.type) + " " + e.oldval + ">" + e.newval;
	for (unsigned e : calls.errors)
		s += " err " + std::to_string(e);
	return s;
}

constexpr int S = TDS_SUCCEED, NMR = TDS_NO_MORE_RESULTS;
constexpr TDS_INT ROWFMT = TDS_RESULT_ROWFMT, ROW = TDS_RESULT_ROW, DONE = TDS_RESULT_DONE,
		  DONEPROC = TDS_RESULT_DONEPROC, DONEINPROC = TDS_RESULT_DONEINPROC, PARAM = TDS_RESULT_PARAM,
		  STATUS = TDS_RESULT_STATUS, COMPUTE = TDS_RESULT_COMPUTE, COMPUTEFMT = TDS_RESULT_COMPUTEFMT,
		  PARAMFMT = TDS_RESULT_PARAMFMT;

constexpr unsigned every_stop = TDS_RETURN_AFTER_ROWFMT | TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE
				| TDS_RETURN_AFTER_PROC | TDS_RETURN_AFTER_COMPUTE | TDS_RETURN_AFTER_COMPUTEFMT
				| TDS_RETURN_AFTER_PARAMFMT | TDS_RETURN_AFTER_MSG;

// The login acknowledgement of the connection's own version, from a server of version 12.5.0.1.
Bytes loginack(const Tok &t, std::string_view name)
{
	return t.loginack(t.version >= 0x700 ? 1 : 5,
			  {static_cast<unsigned char>(t.version >> 8), static_cast<unsigned char>(t.version), 0, 0}, name,
			  {12, 5, 0, 1});
}

struct ReplyCase {
	const char *name;
	TDS_USMALLINT version;
	bool le;
	Bytes reply;
	std::vector<Step> expect; // with nothing failing
	std::function<void(TDSSOCKET *)> prepare = nullptr;
	std::function<void(TDSSOCKET *)> finish = nullptr;
};

// The reply in one packet, or with every byte in a packet of its own.
Outcome read_reply(const ReplyCase &c, bool byte_packets, int n)
{
	Conn conn(c.version, c.le);
	if (c.prepare)
		c.prepare(conn.tds());
	std::vector<size_t> cuts;
	for (size_t at = 1; byte_packets && at < c.reply.size(); ++at)
		cuts.push_back(at);
	conn.reply(c.reply, cuts);
	conn.pending();
	Outcome o;
	std::vector<Step> steps;
	{
		FailAt fail(n);
		const unsigned masks[] = {every_stop};
		steps = conn.run(masks, 64, [&](size_t, const Step &st) {
			o.seen += "\n" + std::to_string(st.rc) + "," + std::to_string(st.kind) + "," + std::to_string(st.done_flags);
			if (st.rc == TDS_SUCCEED)
				o.seen += connection_text(conn.tds(), conn.calls);
		});
		o.ran_out = fail.stop();
	}
	o.ok = steps == c.expect;
	if (!o.ok) {
		// a failure is a failed call after steps that were right, nothing else
		const size_t last = steps.size() - 1;
		EXPECT_EQ(steps[last].rc, TDS_FAIL) << o.seen;
		EXPECT_TRUE(last < c.expect.size() && std::equal(steps.begin(), steps.begin() + static_cast<long>(last), c.expect.begin()))
			<< o.seen;
	}
	if (c.finish)
		c.finish(conn.tds());
	return o;
}

std::vector<ReplyCase> reply_cases()
{
	const Tok t71{0x701, true}, t72{0x702, true}, t50{0x500, false}, t50le{0x500, true}, t42{0x402, false};
	std::vector<ReplyCase> cases;

	cases.push_back({"7.1 columns of every type family", 0x701, true,
			 cat({hex("81 0f 00"
				  "00 00 00 00 38 01 69 00"                            // INT4 "i"
				  "00 00 01 00 26 08 01 6a 00"                         // INTN(8) "j"
				  "00 00 00 00 3e 01 66 00"                            // FLT8 "f"
				  "00 00 01 00 6e 08 01 6d 00"                         // MONEYN(8) "m"
				  "00 00 01 00 6f 08 01 74 00"                         // DATETIMN(8) "t"
				  "00 00 01 00 68 01 01 78 00"                         // BITN "x"
				  "00 00 01 00 6c 11 0a 02 01 64 00"                   // numeric(10,2) "d"
				  "00 00 01 00 a7 0a 00 09 04 d0 00 34 01 76 00"       // varchar(10) "v"
				  "00 00 01 00 e7 14 00 09 04 d0 00 34 01 6e 00"       // nvarchar(10) "n"
				  "00 00 01 00 ad 04 00 01 62 00"                      // binary(4) "b"
				  "00 00 01 00 24 10 01 67 00"                         // uniqueidentifier "g"
				  "00 00 01 00 23 00 10 00 00 09 04 d0 00 34 00 00 01 73 00" // text "s"
				  "00 00 01 00 63 00 10 00 00 09 04 d0 00 34 00 00 01 77 00" // ntext "w"
				  "00 00 01 00 22 00 10 00 00 00 00 01 70 00"          // image "p"
				  "00 00 01 00 62 1f 00 00 00 01 79 00"),              // sql_variant "y"
			      hex("d1 04 03 02 01  08 01 00 00 00 00 00 00 80  00 00 00 00 00 00 f8 3f"
				  "  08 00 00 00 00 10 27 00 00  08 40 9c 00 00 2c 01 00 00  01 01"
				  "  05 01 39 30 00 00  03 00 61 62 63  04 00 68 00 69 00  02 00 61 62"
				  "  10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"
				  "  10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 01 02 03 04 05 06 07 04 00 00 00 61 62 63 64"
				  "  10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 01 02 03 04 05 06 07 04 00 00 00 68 00 69 00"
				  "  10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 01 02 03 04 05 06 07 03 00 00 00 78 79 7a"
				  "  0c 00 00 00 a7 07 09 04 d0 00 34 10 00 78 79 7a"), // a row of values
			      hex("d1 ff ff ff 7f  00  00 00 00 00 00 00 00 00  00  00  00  00  ff ff  ff ff  ff ff  00"
				  "  00  00  00  00 00 00 00"),                        // a row of NULLs
			      t71.done(TDS_DONE_TOKEN, 0x10, 2)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"7.2 values in chunks", 0x702, true,
			 cat({hex("81 02 00 00 00 00 00 01 00 a7 ff ff 09 04 d0 00 34 01 78 00"  // varchar(max) "x"
				  "00 00 00 00 01 00 e7 ff ff 09 04 d0 00 34 01 79 00"),             // nvarchar(max) "y"
			      hex("d1 fe ff ff ff ff ff ff ff  03 00 00 00 61 62 63  02 00 00 00 64 65  00 00 00 00"
				  "   fe ff ff ff ff ff ff ff  04 00 00 00 68 00 69 00  00 00 00 00"), // "abcde", "hi"
			      hex("d1 ff ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff"),            // NULLs
			      t72.done(TDS_DONE_TOKEN, 0x10, 2)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"5.0 row format, big-endian", 0x500, false,
			 cat({hex("ee 00 30 00 04"
				  "01 69 00 00 00 00 00 38 00"             // "i" INT4
				  "01 63 20 00 00 00 00 2f 05 00"          // "c" CHAR(5), nullable
				  "01 64 20 00 00 00 00 6c 04 05 00 00"    // "d" numeric(5,0)
				  "01 74 20 00 00 00 00 23 00 00 10 00 00 00 00"), // "t" TEXT, no table name
			      hex("d1 00 00 01 02  02 61 62  03 00 01 02"
				  "  10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 01 02 03 04 05 06 07 00 00 00 03 78 79 7a"),
			      t50.done(TDS_DONE_TOKEN, 0x10, 1)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"5.0 row format 2, little-endian", 0x500, true, cat({rowfmt2_head(true), t50le.done(TDS_DONE_TOKEN, 0x10, 1)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"4.2 column names and formats", 0x402, false,
			 cat({hex("a0 00 04 01 61 01 62"),                            // COLNAME "a", "b"
			      hex("a1 00 0b 00 00 00 00 38  00 00 00 00 27 08"),      // COLFMT INT4, VARCHAR(8)
			      hex("d1 00 00 00 2a 02 68 69"), t42.done(TDS_DONE_TOKEN, 0x10, 1)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"7.1 messages", 0x701, true,
			 cat({t71.msg(TDS_INFO_TOKEN, 5701, 0, "Changed database context to 'db'."),
			      t71.msg(TDS_ERROR_TOKEN, 208, 16, "Invalid object name 'x'.", {.proc = "proc"}), t71.done(TDS_DONE_TOKEN, 2, 0)}),
			 {{S, TDS_RESULT_MSG, -1}, {S, TDS_RESULT_MSG, -1}, {S, DONE, 2}, {NMR, DONE, -1}}});

	cases.push_back({"5.0 extended error", 0x500, false,
			 cat({t50.msg(TDS_EED_TOKEN, 2812, 16, "Stored procedure not found.", {.sqlstate = "42S02", .proc = "p"}), t50.done(TDS_DONE_TOKEN, 2, 0)}),
			 {{S, TDS_RESULT_MSG, -1}, {S, DONE, 2}, {NMR, DONE, -1}}});

	cases.push_back({"7.1 environment changes", 0x701, true,
			 cat({t71.env(TDS_ENVCHG_DATABASE, "sales", "master"), t71.env(TDS_ENVCHG_LANGUAGE, "us_english", ""),
			      t71.env(TDS_ENVCHG_PACKET_SIZE, "4096", "512"),
			      t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("07 05 09 04 d0 00 34 00")).out, // collation
			      t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("08 08 01 02 03 04 05 06 07 08 00")).out, // begin tran
			      t71.done(TDS_DONE_TOKEN, 0, 0)}),
			 {{S, DONE, 0}, {NMR, DONE, -1}}});

	cases.push_back({"5.0 environment changes", 0x500, false,
			 cat({t50.env(TDS_ENVCHG_DATABASE, "sales", "master"), t50.env(TDS_ENVCHG_CHARSET, "iso_1", ""),
			      t50.env(TDS_ENVCHG_PACKET_SIZE, "2048", "512"), t50.done(TDS_DONE_TOKEN, 0, 0)}),
			 {{S, DONE, 0}, {NMR, DONE, -1}}});

	cases.push_back({"7.1 procedure: status, output values, DONEINPROC, DONEPROC", 0x701, true,
			 cat({hex("81 01 00 00 00 00 00 38 01 63 00  d1 07 00 00 00"), // a result of one INT4 "c"
			      t71.done(TDS_DONEINPROC_TOKEN, 0x11, 1),
			      hex("79 03 00 00 00"),                                      // RETURNSTATUS 3
			      hex("ac 00 00 02 40 00 61 00 01 00 00 00 00 26 04 04 07 00 00 00"), // "@a" int 7
			      hex("ac 00 00 02 40 00 62 00 01 00 00 00 00 a7 08 00 09 04 d0 00 34 02 00 6f 6b"), // "@b" 'ok'
			      t71.done(TDS_DONEPROC_TOKEN, 0, 0)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONEINPROC, 0x11}, {S, STATUS, -1}, {S, PARAM, -1}, {S, DONEPROC, 0},
			  {NMR, DONE, -1}}});

	cases.push_back({"5.0 compute rows", 0x500, false,
			 cat({hex("a7 00 03 00 01 00"),                               // COMPUTE_NAMES id 1, one empty name
			      hex("a8 00 0d 00 01 01 4d 01 00 00 00 00 38 00 01 01"),  // sum of column 1 by column 1
			      hex("d3 00 01 00 00 00 2a"), t50.done(TDS_DONE_TOKEN, 0, 0)}),
			 {{S, COMPUTEFMT, -1}, {S, COMPUTE, -1}, {S, DONE, 0}, {NMR, DONE, -1}}});

	cases.push_back({"7.1 compute rows", 0x701, true,
			 cat({hex("88 01 00 03 00 02 01 00 02 00 52 02 00 00 00 00 00 38 00"), // id 3, max of column 2
			      hex("d3 03 00 09 00 00 00"), t71.done(TDS_DONE_TOKEN, 0x10, 1)}),
			 {{S, COMPUTEFMT, -1}, {S, COMPUTE, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}}});

	cases.push_back({"7.1 browse mode: table names and column information", 0x701, true,
			 cat({hex("81 02 00 00 00 00 00 38 01 61 00 00 00 00 00 38 01 62 00"),
			      hex("a4 0d 00 02 03 00 64 00 62 00 6f 00 01 00 74 00"),    // TABNAME dbo.t
			      hex("a5 0f 00 01 01 20 01 78 00 02 01 04 05 01 20 01 79 00"), // COLINFO
			      hex("a9 02 00 01 00"),                                   // ORDERBY column 1
			      hex("d1 01 00 00 00 02 00 00 00"), t71.done(TDS_DONE_TOKEN, 0x10, 1)}),
			 {{S, ROWFMT, -1}, {S, ROW, -1}, {S, DONE, 0x10}, {NMR, DONE, -1}},
			 [](TDSSOCKET *tds) { tds->product_version = 0x880007f7u; }});

	{
		// TDS5_DYNAMIC acknowledgement for "abc", PARAMFMT of one int "@r", PARAMS 7
		Writer w{false, {}};
		w.byte(TDS5_DYNAMIC_TOKEN).u16(6).byte(0x20).byte(0).byte(3).text("abc");
		w.byte(TDS5_PARAMFMT_TOKEN).u16(13).u16(1).byte(2).text("@r").byte(0).u32(0).byte(SYBINTN).byte(4).byte(0);
		w.byte(TDS5_PARAMS_TOKEN).byte(4).u32(7);
		cases.push_back({"5.0 statement acknowledgement and parameters", 0x500, false,
				 cat({w.out, t50.done(TDS_DONE_TOKEN, 0, 0)}),
				 {{S, PARAMFMT, -1}, {S, PARAM, -1}, {S, DONE, 0}, {NMR, DONE, -1}},
				 [](TDSSOCKET *tds) { tds_alloc_dynamic(tds, "abc"); }});
	}

	cases.push_back({"5.0 cursor status", 0x500, false,
			 cat({hex("83 00 11 00 00 00 00 05 61 62 63 64 65 01 00 20 00 00 00 05"), t50.done(TDS_DONE_TOKEN, 0, 0)}),
			 {{S, DONE, 0}, {NMR, DONE, -1}},
			 [](TDSSOCKET *tds) {
				 TDSCURSOR *cursor = tds_alloc_cursor(tds, "c", 1, "select 1", 8);
				 tds->cur_cursor = cursor;
				 cursor->ref_count++;
			 },
			 [](TDSSOCKET *tds) { tds_release_cursor(tds, tds->cursors); }});
	return cases;
}

/* ---- logins ---- */

struct LoginCase {
	const char *name;
	int major, minor;
	Bytes first_reply;		// to the login, or to the pre-login exchange on 7.1
	std::vector<Bytes> replies;	// to the requests after it
	const char *user = "sa";
};

std::vector<std::string> *g_log = nullptr;

int log_message(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m)
{
	if (g_log)
		g_log->push_back("msg " + std::to_string(m->msgno) + " " + (m->message ? m->message : ""));
	return 0;
}

int log_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *m)
{
	if (g_log)
		g_log->push_back("err " + std::to_string(m->msgno));
	return TDS_INT_CANCEL;
}

void log_env(TDSSOCKET *, int type, char *oldval, char *newval)
{
	if (g_log)
		g_log->push_back("env " + std::to_string(type) + " " + (oldval ? oldval : "-") + ">" + (newval ? newval : "-"));
}

// The settings as a program makes them, then the settings read and the login, with
// allocation n failing.
Outcome log_in(const LoginCase &c, int n)
{
	canned::Server server(c.first_reply, c.replies);
	std::vector<std::string> log;
	g_log = &log;
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	ctx->msg_handler = log_message;
	ctx->err_handler = log_error;
	TDSLOGIN *login = tds_alloc_login();
	tds_set_user(login, c.user);
	tds_set_passwd(login, "secret");
	tds_set_app(login, "oom_test");
	tds_set_host(login, "here");
	tds_set_library(login, "DB-Library");
	tds_set_language(login, "us_english");
	tds_set_client_charset(login, "UTF-8");
	tds_set_database_name(login, "sales");
	tds_set_server(login, ("127.0.0.1:" + std::to_string(server.port())).c_str());
	tds_set_version(login, static_cast<TDS_TINYINT>(c.major), static_cast<TDS_TINYINT>(c.minor));
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	tds->env_chg_func = log_env;

	Outcome o;
	int rc = TDS_FAIL;
	TDSCONNECTION *conn = nullptr;
	{
		FailAt fail(n);
		conn = tds_read_config_info(tds, login, ctx->locale);
		if (conn) {
			conn->text_size = 4096;
			rc = tds_connect_and_login(tds, conn);
		}
		o.ran_out = fail.stop();
	}
	o.ok = rc == TDS_SUCCEED;
	o.seen = "rc " + std::to_string(rc);
	for (const std::string &line : log)
		o.seen += "\n" + line;
	if (o.ok) {
		// what the login went out with
		for (const DSTR *d : {&conn->user_name, &conn->password, &conn->database, &conn->app_name,
				      &conn->client_host_name, &conn->library, &conn->language, &conn->client_charset})
			o.seen += std::string(" [") + tds_dstr_cstr(d) + "]";
		o.seen += "\nversion " + std::to_string(tds->tds_version) + " product " + (tds->product_name ? tds->product_name : "-")
			  + " " + std::to_string(tds->product_version) + " spid " + std::to_string(tds->spid) + " db "
			  + (tds->env.database ? tds->env.database : "-") + " state " + std::to_string(tds->state);
	}
	// the settings belong to the socket only while the login runs
	EXPECT_EQ(tds->connection, nullptr);
	g_log = nullptr;
	tds_free_connection(conn);
	tds_free_socket(tds);
	tds_free_login(login);
	tds_free_context(ctx);
	return o;
}

std::vector<LoginCase> login_cases()
{
	const Tok t42{0x402, false}, t50{0x500, false}, t70{0x700, true}, t71{0x701, true};
	// the answer to "use sales": the database changed, then DONE
	const auto use_reply = [](const Tok &t) {
		return cat({t.env(TDS_ENVCHG_DATABASE, "sales", "master"),
			    t.msg(TDS_INFO_TOKEN, 5701, 10, "Changed database context to 'sales'."), t.done(TDS_DONE_TOKEN, 0, 0)});
	};
	std::vector<LoginCase> cases;
	cases.push_back({"4.2", 4, 2,
			 cat({t42.env(TDS_ENVCHG_DATABASE, "master", ""), t42.env(TDS_ENVCHG_LANGUAGE, "us_english", ""),
			      t42.env(TDS_ENVCHG_CHARSET, "iso_1", ""), loginack(t42, "SQL Server"),
			      t42.env(TDS_ENVCHG_PACKET_SIZE, "1024", "512"), t42.done(TDS_DONE_TOKEN, 0x10, 9)}),
			 {use_reply(t42)}});
	cases.push_back({"5.0", 5, 0,
			 cat({t50.env(TDS_ENVCHG_DATABASE, "master", ""), t50.env(TDS_ENVCHG_CHARSET, "iso_1", ""),
			      t50.msg(TDS_EED_TOKEN, 5701, 10, "Changed database context to 'master'.", {.sqlstate = "42S02"}),
			      loginack(t50, "Adaptive Server Enterprise"),
			      t50.w().token16(TDS_CAPABILITY_TOKEN, hex("01 0e 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e "
									"02 0a 01 02 03 04 05 06 07 08 09 0a")).out,
			      t50.env(TDS_ENVCHG_PACKET_SIZE, "2048", "512"), t50.done(TDS_DONE_TOKEN, 0x10, 11)}),
			 {use_reply(t50)}});
	cases.push_back({"7.0", 7, 0,
			 cat({t70.env(TDS_ENVCHG_DATABASE, "sales", "master"),
			      t70.msg(TDS_INFO_TOKEN, 5701, 0, "Changed database context to 'sales'."),
			      t70.env(TDS_ENVCHG_LANGUAGE, "us_english", ""),
			      t70.msg(TDS_INFO_TOKEN, 5703, 0, "Changed language setting to us_english."),
			      loginack(t70, "Microsoft SQL Server"), t70.env(TDS_ENVCHG_PACKET_SIZE, "4096", "4096"),
			      t70.done(TDS_DONE_TOKEN, 0x10, 52)}),
			 {}});
	// on 7.1 the pre-login answer (version, no encryption) comes first; the login is
	// answered without a process id, so the client asks for it
	const Bytes prelogin = hex("00 00 0b 00 06  01 00 11 00 01  ff  08 00 07 f7 00 00  02");
	const Bytes accepted71 = cat({t71.env(TDS_ENVCHG_DATABASE, "sales", "master"),
				      t71.msg(TDS_INFO_TOKEN, 5701, 0, "Changed database context to 'sales'."),
				      t71.w().token16(TDS_ENVCHANGE_TOKEN, hex("07 05 09 04 d0 00 34 00")).out,
				      loginack(t71, "Microsoft SQL Server"), t71.env(TDS_ENVCHG_PACKET_SIZE, "8192", "4096"),
				      t71.done(TDS_DONE_TOKEN, 0, 0)});
	const Bytes spid71 = cat({hex("81 01 00 00 00 00 00 34 00"), hex("d1 35 00"), t71.done(TDS_DONE_TOKEN, 0x10, 1)});
	cases.push_back({"7.1", 7, 1, prelogin, {accepted71, spid71}});
	// a domain user: the login is answered with an NTLM challenge (target information
	// "Domain", "Server"), the client's authenticate message with the acceptance
	const Bytes ntlm_challenge = hex("ed 5c 00  4e544c4d53535000 02000000 0000 0000 38000000 338202e2 0123456789abcdef"
					 "  0000000000000000 2400 2400 38000000 0501280a0000000f"
					 "  02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200 00000000");
	cases.push_back({"7.1 NTLM", 7, 1, prelogin, {ntlm_challenge, accepted71, spid71}, "DOM\\bob"});
	return cases;
}

} // namespace

TEST(OutOfMemory, EveryAllocationOfALoginFailsCleanly)
{
	for (const char *v : {"TDSVER", "TDSPORT", "TDSHOST", "TDSDUMP", "TDSDUMPCONFIG", "VELQUINCONF", "VELQUIN"})
		unsetenv(v);
	for (const LoginCase &c : login_cases()) {
		SCOPED_TRACE(c.name);
		EXPECT_GT(walk([&](int n) { return log_in(c, n); }), 0);
	}
}

TEST(OutOfMemory, EveryAllocationOfAReplyFailsCleanly)
{
	for (const ReplyCase &c : reply_cases()) {
		for (bool byte_packets : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (byte_packets ? ", a packet per byte" : ", one packet"));
			EXPECT_GT(walk([&](int n) { return read_reply(c, byte_packets, n); }), 0);
		}
	}
}
