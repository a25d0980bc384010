/*
 * Exercises how the library's records are created, resized, shared and released, from contexts and
 * logins through sockets and result sets to prepared statements and cursors. A typical test
 * allocates a record, checks its defaults, hands it heap memory to own, and frees it, relying on a
 * sanitizer build to report leaks and double frees. Allocation failures are injected through the
 * global tds_alloc_fail_countdown, which has to be back at -1 before ordinary work continues.
 * Other process-wide state, such as inc_num, the environment and the error counters, is set by the
 * tests that depend on it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include "tds.h"
#include "tdsiconv.h"
#include "tds_alloc.h"

namespace {

// Builds the string from the stored size, not from a terminator, so a wrong dstr_size shows up as
// a failed comparison.
std::string str(const DSTR &d)
{
	return std::string(d.dstr_s, d.dstr_size);
}

// The block that a new login and a new connection must both carry, compared byte for byte over all
// 22 bytes.
const unsigned char kDefaultCaps[22] = {
	0x01, 0x09, 0x00, 0x08, 0x0f, 0x6d, 0x7f, 0xff, 0xff, 0xff, 0xfe,
	0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x02, 0x68, 0x00, 0x00, 0x00,
};

/* Sets or unsets an environment variable for one scope. */
class EnvGuard {
public:
	// The name is kept as a bare pointer and read again in the destructor, so it must outlive the
	// guard; string literals do.
	EnvGuard(const char *name, const char *value) : name_(name)
	{
		// The old value is copied before setenv or unsetenv runs, because either may invalidate
		// the pointer that getenv returned.
		if (const char *old = getenv(name))
			old_ = old, had_ = true;
		if (value)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}
	// had_ tells a variable that was set to an empty string from one that was not set, so both
	// states come back exactly.
	~EnvGuard()
	{
		if (had_)
			setenv(name_, old_.c_str(), 1);
		else
			unsetenv(name_);
	}

private:
	const char *name_;
	std::string old_;
	bool had_ = false;
};

/*
 * Runs make() with the n-th allocation failing, n = 0, 1, ... until it succeeds; every failed
 * attempt must yield NULL and leave nothing behind (the leak checker of the sanitizer build sees
 * the rest). Returns how many attempts failed.
 */
template <typename T>
int walk_failures(const std::function<T *()> &make, const std::function<void(T *)> &release)
{
	// The bound stops the loop if make() keeps returning NULL, for instance because it ignores the
	// countdown's progress.
	for (int n = 0; n < 1000; ++n) {
		// A countdown of n lets n allocations through and fails the next one, so 0 fails the very
		// first and -1 turns injection off.
		tds_alloc_fail_countdown = n;
		T *p = make();
		// Injection ends before release() and before the next assertion, so that cleanup is not
		// itself hit by a planned failure.
		tds_alloc_fail_countdown = -1;
		if (p) {
			release(p);
			// Attempts 0 to n-1 all gave NULL, so n is also the number of failures: success at n =
			// 4 means four failed attempts.
			return n;
		}
	}
	ADD_FAILURE() << "never succeeded";
	// A negative result also fails the callers' lower bounds, since all of them expect a count
	// above zero or more.
	return -1;
}

/* ---- context, login, connection ---- */

TEST(Records, ContextStartsWithLocaleAndNoHandlers)
{
	// Serves merely as a distinct address; its value is neither set nor read.
	int parent;
	TDSCONTEXT *ctx = tds_alloc_context(&parent);
	ASSERT_NE(ctx, nullptr);
	EXPECT_NE(ctx->locale, nullptr);
	EXPECT_EQ(ctx->parent, &parent);
	EXPECT_EQ(ctx->msg_handler, nullptr);
	EXPECT_EQ(ctx->err_handler, nullptr);
	EXPECT_EQ(ctx->int_handler, nullptr);
	tds_free_context(ctx);
	tds_free_context(nullptr);
}

TEST(Records, LoginServerNameFromEnvironment)
{
	struct {
		// TDSQUERY takes precedence over DSQUERY, and SYBASE is the fallback when both are unset.
		// The last row shows that being set is what counts: an empty TDSQUERY still hides DSQ and
		// gives an empty name.
		const char *tdsquery, *dsquery, *expected;
	} cases[] = {
		{ nullptr, nullptr, "SYBASE" },
		{ nullptr, "DSQ", "DSQ" },
		{ "TQ", "DSQ", "TQ" },
		{ "", "DSQ", "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.tdsquery ? c.tdsquery : "(unset)") + "/" + (c.dsquery ? c.dsquery : "(unset)"));
		// The guards must be in place before the login is allocated, since that is when the name
		// is looked up. They live for one pass of the loop, so the next case starts from the
		// original environment.
		EnvGuard t("TDSQUERY", c.tdsquery), d("DSQUERY", c.dsquery);
		TDSLOGIN *login = tds_alloc_login();
		ASSERT_NE(login, nullptr);
		EXPECT_EQ(str(login->server_name), c.expected);
		tds_free_login(login);
	}
}

TEST(Records, NewLoginDefaultsAndRelease)
{
	TDSLOGIN *login = tds_alloc_login();
	ASSERT_NE(login, nullptr);
	// This compares addresses, not text: an unset string points at the shared tds_str_empty
	// instead of owning a buffer.
	EXPECT_EQ(login->database.dstr_s, tds_str_empty);
	EXPECT_EQ(login->password.dstr_s, tds_str_empty);
	EXPECT_EQ(login->port, 0);
	EXPECT_EQ(login->tds_version, 0);
	EXPECT_EQ(memcmp(login->capabilities, kDefaultCaps, 22), 0);
	// strings stored by setters belong to the record
	tds_dstr_copy(&login->database, "pubs");
	tds_dstr_copy(&login->password, "secret");
	tds_dstr_copy(&login->user_name, "sa");
	tds_free_login(login);
	tds_free_login(nullptr);
}

TEST(Records, ConnectionDefaults)
{
	// Zero filling and passing one byte less than the size keep the name terminated even if
	// gethostname cuts it short.
	char host[128] = { 0 };
	gethostname(host, sizeof(host) - 1);

	TDSCONNECTION *c = tds_alloc_connection(nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(str(c->server_name), "SYBASE");
	EXPECT_EQ(c->tds_version, 0x500);
	EXPECT_EQ(c->option_flag2, 3);
	EXPECT_EQ(c->block_size, 0);
	EXPECT_EQ(str(c->language), "us_english");
	EXPECT_EQ(str(c->server_charset), "");
	EXPECT_EQ(str(c->client_host_name), host);
	// The exact name depends on the process locale, so this test asks merely that some character
	// set was chosen.
	EXPECT_FALSE(tds_dstr_isempty(&c->client_charset));
	EXPECT_EQ(memcmp(c->capabilities, kDefaultCaps, 22), 0);
	tds_free_connection(c);
	tds_free_connection(nullptr);
}

TEST(Records, ConnectionTakesLocale)
{
	struct {
		// An empty language counts as missing, just like NULL, and leaves us_english in place. The
		// character set has no such default, so NULL becomes an empty string.
		const char *language, *server_charset, *want_language, *want_charset;
	} cases[] = {
		{ "french", "cp850", "french", "cp850" },
		{ "", nullptr, "us_english", "" },
		{ nullptr, "utf8", "us_english", "utf8" },
	};
	for (const auto &c : cases) {
		TDSLOCALE *locale = tds_alloc_locale();
		ASSERT_NE(locale, nullptr);
		// Heap copies are needed because the locale record takes over these pointers and is
		// released with them below.
		locale->language = c.language ? strdup(c.language) : nullptr;
		locale->server_charset = c.server_charset ? strdup(c.server_charset) : nullptr;
		TDSCONNECTION *conn = tds_alloc_connection(locale);
		ASSERT_NE(conn, nullptr);
		EXPECT_EQ(str(conn->language), c.want_language);
		EXPECT_EQ(str(conn->server_charset), c.want_charset);
		// Connection and locale are both released, so the connection has to hold its own copies of
		// the strings.
		tds_free_connection(conn);
		tds_free_locale(locale);
	}
}

TEST(Records, AsciiLocaleGivesLatin1)
{
	// the process runs in the C locale unless a test changes it: its code set is plain ASCII
	const char *canonic = tds_canonical_charset_name("ANSI_X3.4-1968");
	// Without a name table that maps this alias to US-ASCII, the expectation below has no basis,
	// so the test is skipped.
	if (!canonic || strcmp(canonic, "US-ASCII") != 0)
		GTEST_SKIP() << "character-set names not available";
	TDSCONNECTION *c = tds_alloc_connection(nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(str(c->client_charset), "ISO-8859-1");
	tds_free_connection(c);
}

TEST(Records, FreeMsgClearsNumbersAndStrings)
{
	TDSMESSAGE msg{};
	msg.server = strdup("srv");
	msg.message = strdup("text");
	msg.proc_name = strdup("proc");
	msg.sql_state = strdup("42000");
	msg.msgno = 208;
	msg.line_number = 3;
	msg.state = 1;
	msg.priv_msg_type = 1;
	msg.severity = 16;
	msg.oserr = 5;
	tds_free_msg(&msg);
	EXPECT_EQ(msg.server, nullptr);
	EXPECT_EQ(msg.message, nullptr);
	EXPECT_EQ(msg.proc_name, nullptr);
	EXPECT_EQ(msg.sql_state, nullptr);
	// One sum covers the five numbers that are reset; oserr is left out because it must survive
	// the call.
	EXPECT_EQ(msg.msgno + msg.line_number + msg.state + msg.priv_msg_type + msg.severity, 0u);
	EXPECT_EQ(msg.oserr, 5);

	TDSMESSAGE empty{};
	// With all four string pointers NULL, the call must still reset the number and keep oserr.
	empty.msgno = 1;
	empty.oserr = 7;
	tds_free_msg(&empty);
	EXPECT_EQ(empty.msgno, 0u);
	EXPECT_EQ(empty.oserr, 7);
}

TEST(Records, GetmacIsZero)
{
	unsigned char mac[6];
	// The non-zero fill proves that all six bytes are written, even though the descriptor -1 is
	// invalid.
	memset(mac, 0xab, sizeof(mac));
	tds_getmac(-1, mac);
	for (unsigned char b : mac)
		EXPECT_EQ(b, 0);
}

/* ---- socket record ---- */

TEST(Socket, NewRecord)
{
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	ASSERT_NE(tds, nullptr);
	EXPECT_EQ(tds->s, TDS_INVALID_SOCKET);
	EXPECT_EQ(tds->state, TDS_DEAD);
	EXPECT_EQ(tds->tds_ctx, ctx);
	EXPECT_EQ(tds->env.block_size, 512);
	// Output starts at offset 8, leaving the front of the buffer for the TDS packet header.
	EXPECT_EQ(tds->out_pos, 8u);
	EXPECT_EQ(tds->use_iconv, 1u);
	EXPECT_EQ(tds->in_buf, nullptr);
	ASSERT_NE(tds->out_buf, nullptr);
	for (int i = 0; i < 512; ++i)
		ASSERT_EQ(tds->out_buf[i], 0) << i;
	tds_set_parent(tds, ctx);
	EXPECT_EQ(tds->parent, ctx);
	// A null socket must be accepted and ignored.
	tds_set_parent(nullptr, ctx);
	tds_free_socket(tds);
	tds_free_socket(nullptr);
	tds_free_context(ctx);
}

TEST(Socket, Resize)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	memcpy(tds->out_buf + 8, "payload", 7);
	// The written part ends at 8 + 7 = 15, which makes 15 the smallest size that a resize may
	// accept.
	tds->out_pos = 15;

	struct {
		int size;
		bool ok;
		// The cases run in order on one socket, so a refused size reports the block size left by
		// the last accepted one.
		int block_size_after;
	} cases[] = {
		{ 512, true, 512 },	/* same size: same record, nothing moves */
		{ 0, false, 512 },
		{ 10, false, 512 },	/* below the bytes already written */
		{ -4, false, 512 },
		{ 4096, true, 4096 },
		{ 15, true, 15 },	/* exactly what is written */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		unsigned char *before = tds->out_buf;
		TDSSOCKET *r = tds_realloc_socket(tds, c.size);
		EXPECT_EQ(r, c.ok ? tds : nullptr);
		// A refused or unchanged size must keep the very same buffer. After a real resize the
		// address may differ, so there the contents alone are checked.
		if (!c.ok || c.size == 512) {
			EXPECT_EQ(tds->out_buf, before);
		}
		EXPECT_EQ(tds->env.block_size, c.block_size_after);
		EXPECT_EQ(memcmp(tds->out_buf + 8, "payload", 7), 0);
	}
	// The failing request grows the buffer from 15 to 1024; the old buffer, its contents and the
	// block size must all survive.
	tds_alloc_fail_countdown = 0;
	EXPECT_EQ(tds_realloc_socket(tds, 1024), nullptr);
	tds_alloc_fail_countdown = -1;
	EXPECT_EQ(tds->env.block_size, 15);
	EXPECT_EQ(memcmp(tds->out_buf + 8, "payload", 7), 0);
	tds_free_socket(tds);
}

// The error handler is a plain function with no user data, so it reports through globals that the
// test resets before use.
int g_errors;
int g_last_error;
int count_errors(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *msg)
{
	++g_errors;
	g_last_error = static_cast<int>(msg->msgno);
	return TDS_INT_CANCEL;
}

TEST(Socket, ReleaseClosesDescriptor)
{
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	ASSERT_NE(ctx, nullptr);
	ctx->err_handler = count_errors;
	g_errors = 0;

	// never connected: nothing to close, nothing reported
	tds_free_socket(tds_alloc_socket(ctx, 512));
	EXPECT_EQ(g_errors, 0);

	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	ASSERT_NE(tds, nullptr);
	tds->s = sv[0];
	tds->state = TDS_IDLE;
	tds_free_socket(tds);
	EXPECT_EQ(g_errors, 0);
	// F_GETFD fails on a descriptor that is not open, which shows that freeing the socket closed
	// this end.
	EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
	char c;
	EXPECT_EQ(read(sv[1], &c, 1), 0);	/* peer sees end of file */
	close(sv[1]);

	// a close that fails is reported once, as TDSECLOS
	tds = tds_alloc_socket(ctx, 512);
	ASSERT_NE(tds, nullptr);
	tds->s = 1 << 20;	/* a descriptor number that is surely not open */
	tds_free_socket(tds);
	EXPECT_EQ(g_errors, 1);
	EXPECT_EQ(g_last_error, TDSECLOS);
	tds_free_context(ctx);
}

// Counts calls of the release callback, so that the test can tell one call from none or from a
// double release.
int g_auth_freed;
int free_auth(TDSSOCKET *, TDSAUTHENTICATION *auth)
{
	++g_auth_freed;
	free(auth->packet);
	free(auth);
	return 1;
}

TEST(Socket, ReleaseFreesEverythingOwned)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	// Zeroed memory leaves the fields that are not filled in below as NULL or 0.
	auto *auth = static_cast<TDSAUTHENTICATION *>(calloc(1, sizeof(TDSAUTHENTICATION)));
	auth->packet = static_cast<unsigned char *>(malloc(16));
	auth->packet_len = 16;
	auth->free = free_auth;
	tds->authentication = auth;
	g_auth_freed = 0;
	tds->product_name = strdup("server");
	tds->env.language = strdup("us_english");
	tds->env.charset = strdup("iso_1");
	tds->env.database = strdup("master");
	tds->in_buf = static_cast<unsigned char *>(malloc(64));
	tds->in_buf_max = 64;
	// The result sets are attached directly, which passes their single reference to the socket; no
	// separate release follows.
	tds->res_info = tds_alloc_results(2);
	tds->param_info = tds_alloc_param_result(nullptr);
	ASSERT_NE(tds_alloc_compute_results(tds, 1, 1), nullptr);

	for (int i = 0; i < 2; ++i) {
		TDSDYNAMIC *dyn = tds_alloc_dynamic(tds, nullptr);
		ASSERT_NE(dyn, nullptr);
		dyn->query = strdup("select 1");
		dyn->res_info = tds_alloc_results(1);
		dyn->params = tds_alloc_param_result(nullptr);
	}
	for (int i = 0; i < 3; ++i) {
		std::string name = "c" + std::to_string(i);
		TDSCURSOR *cur = tds_alloc_cursor(tds, name.c_str(), name.size(), "select 1", 8);
		ASSERT_NE(cur, nullptr);
		cur->res_info = tds_alloc_results(1);
		// The middle cursor goes from two references to three, and the creator's release takes it
		// back to two: the list's and the request's. Freeing the socket has to drop both, while
		// the other cursors have just the list's left.
		if (i == 1) {
			++cur->ref_count;	/* held as the request's cursor too */
			tds->cur_cursor = cur;
		}
		tds_release_cursor(tds, cur);	/* the creator is done with it */
	}
	tds_free_socket(tds);	/* the sanitizer build reports anything left */
	EXPECT_EQ(g_auth_freed, 1);
}

TEST(Socket, FreeEnvKeepsBlockSize)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 1024);
	ASSERT_NE(tds, nullptr);
	tds->env.language = strdup("x");
	tds->env.database = strdup("y");
	// The charset was never set, so this also covers a NULL member among the freed strings.
	tds_free_env(tds);
	EXPECT_EQ(tds->env.language, nullptr);
	EXPECT_EQ(tds->env.charset, nullptr);
	EXPECT_EQ(tds->env.database, nullptr);
	EXPECT_EQ(tds->env.block_size, 1024);
	tds_free_socket(tds);
}

/* ---- out of memory: every allocator gives NULL and leaves nothing ---- */

TEST(OutOfMemory, EveryAllocatorCleansUp)
{
	// The bounds are lower limits on the allocations a constructor makes. For example, more than 4
	// for a result set of three columns means at least five separate points of failure were walked
	// through.
	EXPECT_GT((walk_failures<TDSCONTEXT>([] { return tds_alloc_context(nullptr); }, tds_free_context)), 0);
	EXPECT_GT((walk_failures<TDSLOGIN>(tds_alloc_login, tds_free_login)), 0);
	EXPECT_GT((walk_failures<TDSCONNECTION>([] { return tds_alloc_connection(nullptr); }, tds_free_connection)), 3);
	EXPECT_GT((walk_failures<TDSSOCKET>([] { return tds_alloc_socket(nullptr, 512); }, tds_free_socket)), 1);
	EXPECT_GT((walk_failures<TDSRESULTINFO>([] { return tds_alloc_results(3); }, tds_free_results)), 4);
	EXPECT_GT((walk_failures<TDSPARAMINFO>([] { return tds_alloc_param_result(nullptr); }, tds_free_param_results)), 2);
	EXPECT_GT((walk_failures<BCPCOLDATA>([] { return tds_alloc_bcp_column_data(16); }, tds_free_bcp_column_data)), 1);

	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	EXPECT_GT((walk_failures<TDSCURSOR>(
			  [tds] {
				  TDSCURSOR *c = tds_alloc_cursor(tds, "cur", 3, "select 1", 8);
				  if (!c) {
					  // A cursor that could not be completed must not stay linked in the socket's
					  // list.
					  EXPECT_EQ(tds->cursors, nullptr);
				  }
				  return c;
			  },
			  [tds](TDSCURSOR *c) {
				  // A new cursor has two references, so both must go: this call drops the list's,
				  // the next one the creator's and frees it.
				  tds_cursor_deallocated(tds, c);
				  tds_release_cursor(tds, c);
			  })),
		  2);
	EXPECT_EQ(tds->cursors, nullptr);

	EXPECT_GT((walk_failures<TDSDYNAMIC>([tds] { return tds_alloc_dynamic(tds, "stmt"); },
					     [tds](TDSDYNAMIC *d) { tds_free_dynamic(tds, d); })),
		  0);
	EXPECT_EQ(tds->dyns, nullptr);

	// a failed append leaves the socket record's compute sets as they were
	ASSERT_NE(tds_alloc_compute_results(tds, 1, 0), nullptr);
	// Remembered because a failed append must leave both the array pointer and the count alone.
	TDSCOMPUTEINFO **before = tds->comp_info;
	// The element type is itself a pointer, as the allocator returns the whole array. The release
	// step is empty because the socket owns that array and needs it afterwards.
	int failures = walk_failures<TDSCOMPUTEINFO *>(
		[tds, before] {
			TDSCOMPUTEINFO **r = tds_alloc_compute_results(tds, 2, 2);
			if (!r) {
				EXPECT_EQ(tds->num_comp_info, 1);
				EXPECT_EQ(tds->comp_info, before);
			}
			return r;
		},
		[](TDSCOMPUTEINFO **) {});
	EXPECT_GT(failures, 4);
	EXPECT_EQ(tds->num_comp_info, 2);

	// a failed append to existing parameters leaves them as they were
	TDSPARAMINFO *params = tds_alloc_param_result(nullptr);
	ASSERT_NE(params, nullptr);
	// Success returns the same record with a second column, so nothing is released here; the
	// checks after the walk still need it.
	EXPECT_GT((walk_failures<TDSPARAMINFO>(
			  [params] {
				  TDSPARAMINFO *r = tds_alloc_param_result(params);
				  if (!r) {
					  EXPECT_EQ(params->num_cols, 1);
				  }
				  return r;
			  },
			  [](TDSPARAMINFO *) {})),
		  1);
	EXPECT_EQ(params->num_cols, 2);
	tds_free_param_results(params);

	TDSRESULTINFO *res = tds_alloc_results(1);
	ASSERT_NE(res, nullptr);
	// A non-zero size makes the row need a buffer, which gives the injected failure something to
	// hit.
	res->columns[0]->column_size = 4;
	tds_alloc_fail_countdown = 0;
	EXPECT_EQ(tds_alloc_row(res), TDS_FAIL);
	tds_alloc_fail_countdown = -1;
	EXPECT_EQ(res->current_row, nullptr);
	tds_free_results(res);

	tds_free_socket(tds);
}

/* ---- result sets and rows ---- */

struct ColSpec {
	int type;
	int size;
	int varint;
};

// Sets the type, size and varint size directly on the columns, so row layout can be tested without
// reading metadata from a server. The caller owns the result and still has to allocate the row.
TDSRESULTINFO *make_results(const std::vector<ColSpec> &cols)
{
	TDSRESULTINFO *res = tds_alloc_results(static_cast<int>(cols.size()));
	for (size_t i = 0; i < cols.size(); ++i) {
		res->columns[i]->column_type = static_cast<TDS_SMALLINT>(cols[i].type);
		res->columns[i]->column_size = cols[i].size;
		res->columns[i]->column_varint_size = static_cast<TDS_TINYINT>(cols[i].varint);
	}
	return res;
}

TEST(Results, RowLayout)
{
	struct {
		const char *name;
		std::vector<ColSpec> cols;
		// Column widths are rounded up to a multiple of 8. In the mixed case, 4 becomes 8, 12
		// becomes 16 and the numeric takes 40, giving offsets 0, 8 and 24 and a row of 8 + 16 + 40
		// = 64. Text and variant columns take 32 bytes whatever size they declare, because the row
		// holds a descriptor and not the value.
		std::vector<int> offsets;
		int row_size;
	} cases[] = {
		{ "int", { { SYBINT4, 4, 0 } }, { 0 }, 8 },
		{ "numeric", { { SYBNUMERIC, 17, 1 } }, { 0 }, 40 },
		{ "decimal", { { SYBDECIMAL, 17, 1 } }, { 0 }, 40 },
		{ "text", { { SYBTEXT, 2147483647, 4 } }, { 0 }, 32 },
		{ "variant", { { SYBVARIANT, 8009, 4 } }, { 0 }, 32 },
		{ "int char numeric", { { SYBINT4, 4, 0 }, { SYBCHAR, 12, 1 }, { SYBNUMERIC, 17, 1 } }, { 0, 8, 24 }, 64 },
		{ "empty column takes no room", { { SYBCHAR, 0, 1 }, { SYBINT4, 4, 0 } }, { 0, 0 }, 8 },
		{ "exact multiple", { { SYBCHAR, 16, 1 }, { SYBCHAR, 1, 1 } }, { 0, 16 }, 24 },
		{ "no columns", {}, {}, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TDSRESULTINFO *res = make_results(c.cols);
		ASSERT_NE(res, nullptr);
		ASSERT_EQ(tds_alloc_row(res), TDS_SUCCEED);
		EXPECT_EQ(res->row_size, c.row_size);
		// The release function must be set even for a row without columns.
		EXPECT_EQ(res->row_free != nullptr, true);
		for (size_t i = 0; i < c.offsets.size(); ++i) {
			EXPECT_EQ(res->columns[i]->column_data - res->current_row, c.offsets[i]) << i;
			EXPECT_EQ(res->columns[i]->column_data_free, nullptr);
		}
		for (int i = 0; i < res->row_size; ++i)
			ASSERT_EQ(res->current_row[i], 0);
		tds_free_results(res);
	}
}

TEST(Results, RowReleaseFreesValueBuffers)
{
	TDSRESULTINFO *res = make_results({ { SYBINT4, 4, 0 }, { SYBTEXT, 100, 4 }, { SYBVARIANT, 100, 4 } });
	ASSERT_EQ(tds_alloc_row(res), TDS_SUCCEED);
	// Plants a heap pointer at the start of the text and variant slots. The offset is taken from
	// the current row, so the same code can fill any buffer of that layout; memcpy avoids assuming
	// a type for the raw bytes.
	auto fill = [res](unsigned char *row) {
		for (int i = 1; i < 3; ++i) {
			void *value = malloc(10);
			memcpy(row + (res->columns[i]->column_data - res->current_row), &value, sizeof(value));
		}
	};
	fill(res->current_row);

	// a second buffer of the same layout is released the same way
	auto *other = static_cast<unsigned char *>(calloc(1, res->row_size));
	fill(other);
	// This has to free the two planted values as well as the buffer itself.
	tds_free_row(res, other);
	tds_free_row(res, nullptr);
	// the current row's values stay until the record goes
	EXPECT_NE(reinterpret_cast<TDSBLOB *>(res->columns[1]->column_data)->textvalue, nullptr);
	tds_free_results(res);
}

TEST(Results, ReferenceCount)
{
	TDSRESULTINFO *res = tds_alloc_results(1);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(res->ref_count, 1);
	// Stands for a second holder. The first free just lowers the count to 1, and reading num_cols
	// afterwards relies on the record still being alive.
	res->ref_count = 2;
	tds_free_results(res);
	EXPECT_EQ(res->ref_count, 1);
	EXPECT_EQ(res->num_cols, 1);
	tds_free_results(res);	/* frees: the sanitizer build would report a leak otherwise */
	tds_free_results(nullptr);
}

TEST(Results, ParametersGrowAndShrink)
{
	TDSPARAMINFO *params = tds_alloc_param_result(nullptr);
	ASSERT_NE(params, nullptr);
	EXPECT_EQ(params->ref_count, 1);
	// The record starts with one column and three appends make four; the same pointer comes back,
	// so existing holders stay valid.
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(tds_alloc_param_result(params), params);
	ASSERT_EQ(params->num_cols, 4);

	TDSCOLUMN *text = params->columns[0];
	text->column_type = SYBTEXT;
	text->column_varint_size = 4;
	auto *slot = static_cast<TDSBLOB *>(tds_alloc_param_data(text));
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(slot->textvalue, nullptr);
	// From here the column owns the string, and removing the parameter must free it.
	slot->textvalue = strdup("long text");

	TDSCOLUMN *num = params->columns[1];
	num->column_type = SYBNUMERIC;
	num->column_varint_size = 1;
	ASSERT_NE(tds_alloc_param_data(num), nullptr);
	ASSERT_NE(tds_alloc_param_data(num), nullptr);	/* replacing a value frees the old one */

	TDSCOLUMN *i4 = params->columns[2];
	i4->column_type = SYBINT4;
	i4->column_size = 4;
	ASSERT_NE(tds_alloc_param_data(i4), nullptr);
	i4->table_column_name = strdup("col");

	// Removes one column per call, covering columns with a text value, a numeric, an integer with
	// a table column name, and no data at all.
	for (int left = 3; left >= 0; --left) {
		tds_free_param_result(params);
		EXPECT_EQ(params->num_cols, left);
	}
	// Removing the last column drops the array but not the record, which stays usable until
	// tds_free_param_results.
	EXPECT_EQ(params->columns, nullptr);
	tds_free_param_result(params);	/* nothing left: no effect */
	EXPECT_EQ(params->num_cols, 0);
	tds_free_param_result(nullptr);
	tds_free_param_results(params);
}

TEST(Results, ParameterValuesReleasedWithRecord)
{
	TDSPARAMINFO *params = tds_alloc_param_result(nullptr);
	ASSERT_NE(params, nullptr);
	TDSCOLUMN *col = params->columns[0];
	col->column_type = SYBVARIANT;
	col->column_varint_size = 4;
	auto *v = static_cast<TDSVARIANT *>(tds_alloc_param_data(col));
	ASSERT_NE(v, nullptr);
	// The value, the terminator and the bcp buffer are all handed to the column and have to go
	// when the whole record is released.
	v->data = strdup("value");
	col->bcp_terminator = strdup("\t");
	col->bcp_column_data = tds_alloc_bcp_column_data(8);
	tds_free_param_results(params);
}

TEST(Results, ComputeSets)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	// The second argument is the number of columns and the third the number of by-columns; with 0
	// of the latter no array is allocated.
	TDSCOMPUTEINFO **arr = tds_alloc_compute_results(tds, 2, 0);
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(tds->num_comp_info, 1);
	EXPECT_EQ(arr[0]->num_cols, 2);
	EXPECT_EQ(arr[0]->ref_count, 1);
	EXPECT_EQ(arr[0]->bycolumns, nullptr);
	// Appending may move the array, so the returned pointer replaces the old one and must match
	// the socket's.
	arr = tds_alloc_compute_results(tds, 1, 3);
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(tds->comp_info, arr);
	EXPECT_EQ(tds->num_comp_info, 2);
	ASSERT_NE(arr[1]->bycolumns, nullptr);
	EXPECT_EQ(arr[1]->by_cols, 3);
	EXPECT_EQ(arr[1]->bycolumns[2], 0);
	arr[1]->columns[0]->column_size = 4;
	EXPECT_EQ(tds_alloc_compute_row(arr[1]), TDS_SUCCEED);
	EXPECT_EQ(arr[1]->row_size, 8);
	tds_free_socket(tds);
}

TEST(Results, FreeAllResultsClearsCurrent)
{
	enum { ROWS, PARAMS, COMPUTE, NONE };
	for (int which : { ROWS, PARAMS, COMPUTE, NONE }) {
		SCOPED_TRACE(which);
		TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
		ASSERT_NE(tds, nullptr);
		tds->res_info = tds_alloc_results(1);
		tds->param_info = tds_alloc_param_result(nullptr);
		tds_alloc_compute_results(tds, 1, 0);
		tds_alloc_compute_results(tds, 1, 1);
		TDSRESULTINFO *other = tds_alloc_results(1);
		// The order follows the enum, so the loop value picks the entry. The last one does not
		// belong to the socket.
		TDSRESULTINFO *targets[] = { tds->res_info, tds->param_info, tds->comp_info[1], other };
		tds->current_results = targets[which];
		tds->has_status = 1;
		tds->ret_status = 42;

		tds_free_all_results(tds);
		// The current pointer is cleared when it refers to a set being freed, but one the socket
		// does not own is kept, since that set is still alive.
		EXPECT_EQ(tds->current_results, which == NONE ? other : nullptr);
		EXPECT_EQ(tds->res_info, nullptr);
		EXPECT_EQ(tds->param_info, nullptr);
		EXPECT_EQ(tds->comp_info, nullptr);
		EXPECT_EQ(tds->num_comp_info, 0);
		EXPECT_EQ(tds->has_status, 0);
		EXPECT_EQ(tds->ret_status, 0);
		tds_free_results(other);
		tds_free_socket(tds);
	}
}

TEST(Results, BcpColumnData)
{
	BCPCOLDATA *d = tds_alloc_bcp_column_data(32);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->data, nullptr);
	for (int i = 0; i < 32; ++i)
		ASSERT_EQ(d->data[i], 0);
	tds_free_bcp_column_data(d);
	tds_free_bcp_column_data(nullptr);
}

/* ---- prepared statements ---- */

TEST(Dynamic, IdentifierSequence)
{
	// counter: the value it has after being advanced for this identifier
	struct {
		uint64_t address;
		int counter;
		// The first letter is the address modulo 26, followed by base-36 digits, lowest first. For
		// 1000000 the remainder 14 gives "o", and the quotient 38461 gives "dot00". The last four
		// digits carry three times the counter: 2 gives "6000", while 12 makes 36 and so "0100".
		const char *id;
	} cases[] = {
		{ 1000000, 2, "odot006000" },
		{ 0, 2, "a000006000" },
		{ 0, 12, "a000000100" },
		{ 0, 0, "a000000000" },	/* the counter wraps at 65536 */
		{ 25, 3, "z000009000" },
		{ UINT64_MAX, 2, "p0qby2kq9x" },
		{ UINT64_MAX, 65535, "p0qby2nfh1" },
		{ 123456789, 40000, "baurt2clk2" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		// Sets the counter one step before the wanted value: 2 starts from 1, and 0 starts from
		// 65535 to force the wrap.
		inc_num = (c.counter + 65535) % 65536;
		char id[11];
		// The filler leaves no zero byte in the array, so the string comparison also proves that a
		// terminator is written after ten characters.
		memset(id, 'x', sizeof(id));
		// The pointer is used just for its numeric value and must never be dereferenced.
		auto *fake = reinterpret_cast<TDSSOCKET *>(static_cast<uintptr_t>(c.address));
		EXPECT_EQ(tds_get_dynid(fake, id), id);
		EXPECT_STREQ(id, c.id);
		EXPECT_EQ(inc_num, c.counter);
	}
}

TEST(Dynamic, CreateAndLookup)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	TDSDYNAMIC *a = tds_alloc_dynamic(tds, nullptr);
	TDSDYNAMIC *b = tds_alloc_dynamic(tds, nullptr);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(strlen(a->id), 10u);
	EXPECT_EQ(strlen(b->id), 10u);
	EXPECT_STRNE(a->id, b->id);
	// The first letter comes from the socket's address, so two identifiers made for one socket
	// share it.
	EXPECT_EQ(a->id[0], b->id[0]);
	EXPECT_EQ(tds->dyns, b);
	EXPECT_EQ(b->next, a);

	EXPECT_NE(tds_alloc_dynamic(tds, "mine"), nullptr);
	EXPECT_EQ(tds_alloc_dynamic(tds, "mine"), nullptr);

	// Longer than an identifier can be: the first 29 characters are kept, and the duplicate check
	// has to work on that shortened form.
	const std::string forty(40, 'q');
	TDSDYNAMIC *longid = tds_alloc_dynamic(tds, forty.c_str());
	ASSERT_NE(longid, nullptr);
	EXPECT_EQ(std::string(longid->id), forty.substr(0, 29));
	// an identifier that would be cut to one in use is in use
	EXPECT_EQ(tds_alloc_dynamic(tds, (forty + "zz").c_str()), nullptr);

	// statement results that the reader is filling are forgotten with the statement
	a->res_info = tds_alloc_results(1);
	// The socket merely borrows this pointer, so it has to be cleared when the statement frees its
	// results.
	tds->current_results = a->res_info;
	tds->cur_dyn = a;
	a->params = tds_alloc_param_result(nullptr);
	a->query = strdup("select ?");
	tds_free_dynamic(tds, a);
	EXPECT_EQ(tds->current_results, nullptr);
	EXPECT_EQ(tds->cur_dyn, nullptr);
	// Just the pointer value of the freed statement is compared; its memory is not read.
	for (TDSDYNAMIC *d = tds->dyns; d; d = d->next)
		EXPECT_NE(d, a);

	tds_free_socket(tds);
}

TEST(Dynamic, GivesUpAfter256IdentifiersInUse)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	// The loop takes the identifiers for counter values 101 to 356. Starting again from 100, all
	// 256 tries hit one of them and the call gives up; starting from 101, the last try reaches
	// 357, which is free.
	inc_num = 100;
	for (int i = 0; i < 256; ++i) {
		char id[11];
		tds_get_dynid(tds, id);
		ASSERT_NE(tds_alloc_dynamic(tds, id), nullptr);
	}
	inc_num = 100;
	EXPECT_EQ(tds_alloc_dynamic(tds, nullptr), nullptr);
	// one more step of the counter reaches a free identifier
	inc_num = 101;
	EXPECT_NE(tds_alloc_dynamic(tds, nullptr), nullptr);
	tds_free_socket(tds);
}

/* ---- cursors ---- */

TEST(Cursor, ReferencesAndList)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	TDSCURSOR *a = tds_alloc_cursor(tds, "first", 5, "select 1", 8);
	TDSCURSOR *b = tds_alloc_cursor(tds, "second", 6, "select 2", 8);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// One reference belongs to the caller and one to the socket's list.
	EXPECT_EQ(a->ref_count, 2);
	EXPECT_STREQ(a->cursor_name, "first");
	EXPECT_EQ(a->cursor_name_len, 5);
	EXPECT_STREQ(b->query, "select 2");
	EXPECT_EQ(b->query_len, 8);
	EXPECT_EQ(a->type, 1);
	EXPECT_EQ(a->concurrency, 4);
	EXPECT_EQ(a->status.declare, TDS_CURSOR_STATE_UNACTIONED);
	EXPECT_EQ(tds->cursors, a);	/* appended at the tail */
	EXPECT_EQ(a->next, b);

	// Being dropped by the server removes the cursor from the list along with the list's
	// reference; the caller's keeps it readable.
	tds_cursor_deallocated(tds, a);
	EXPECT_EQ(a->ref_count, 1);
	EXPECT_EQ(tds->cursors, b);
	tds_cursor_deallocated(tds, a);	/* not in the list any more: no effect */
	EXPECT_EQ(a->ref_count, 1);
	a->res_info = tds_alloc_results(1);
	tds->current_results = a->res_info;
	tds_release_cursor(tds, a);	/* last reference: freed with its results */
	EXPECT_EQ(tds->current_results, nullptr);

	// the request's reference goes with it when the server drops the cursor
	++b->ref_count;
	tds->cur_cursor = b;
	tds_cursor_deallocated(tds, b);
	EXPECT_EQ(tds->cur_cursor, nullptr);
	EXPECT_EQ(tds->cursors, nullptr);
	EXPECT_EQ(b->ref_count, 1);
	tds_release_cursor(tds, b);
	tds_release_cursor(tds, nullptr);

	// a current cursor outside the list whose last reference is the request's
	TDSCURSOR *c = tds_alloc_cursor(tds, "third", 5, "select 3", 8);
	ASSERT_NE(c, nullptr);
	tds_cursor_deallocated(tds, c);
	// The count is not raised here: the caller's remaining reference passes to the request, so the
	// next call brings it to zero.
	tds->cur_cursor = c;
	tds_cursor_deallocated(tds, c);	/* frees it; must not touch it afterwards */
	EXPECT_EQ(tds->cur_cursor, nullptr);

	// The stated length of 300 is far more than the literal holds, so the call must refuse it
	// before copying the name, and leave the list empty.
	EXPECT_EQ(tds_alloc_cursor(tds, "x", 300, "q", 1), nullptr);
	EXPECT_EQ(tds->cursors, nullptr);
	tds_free_socket(tds);
}

} // namespace
