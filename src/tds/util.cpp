// Query-state changes, client-side error reporting, SQLSTATE tables and small helpers.
#include "tds.h"
#include "tds_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Guards the moves of a connection between query states, reports client-side errors through the
// context's handler, and maps message numbers to SQLSTATE strings. A refused move to the querying
// state goes from tds_set_state to tdserror, then to tdserror_text, which finds severity and text
// in tds_error_messages, attaches a SQLSTATE copy and calls the handler. The handler's answer is
// narrowed to cancel or continue before it reaches the caller. Server messages take a separate
// path, where the product version picks one of two range tables. SQLSTATE strings are returned as
// heap copies that the receiver must free.
constexpr char state_names[][10] = {"IDLE", "QUERYING", "PENDING", "READING", "DEAD"};

const char *
state_name(int state)
{
	// The state doubles as the row index, so the name table must keep the enum's order; values
	// outside it give "?" instead of an out-of-bounds read.
	if (state < TDS_IDLE || state > TDS_DEAD)
		return "?";
	return state_names[state];
}

}  // namespace

// Returns the state the record ends up in, so a caller learns of a refusal by comparing the result
// with what it asked for. Requires a non-null record.
TDS_STATE
tds_set_state(TDSSOCKET *tds, TDS_STATE state)
{
	const TDS_STATE prior_state = tds->state;

	// Leaving early means that asking for the querying state twice does not free results or
	// release the cursor a second time.
	if (state == prior_state)
		return state;

	bool allowed = false;
	switch (state) {
	case TDS_IDLE:
		// A dead record may come back to life only while it still has a descriptor.
		allowed = !(prior_state == TDS_DEAD && tds->s < 0);
		break;
	// A request may start only from idle, so the previous reply has to be finished or cancelled
	// first.
	case TDS_QUERYING:
		allowed = prior_state == TDS_IDLE;
		break;
	// Reached after sending a request, or by stepping back from reading while part of the reply is
	// still to come.
	case TDS_PENDING:
		allowed = prior_state == TDS_QUERYING || prior_state == TDS_READING;
		break;
	case TDS_READING:
		allowed = prior_state == TDS_PENDING;
		break;
	case TDS_DEAD:
		allowed = true;
		break;
	}

	if (!allowed) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "logic error: cannot change query state from %s to %s\n",
			    state_name(prior_state), state_name(state));
		// Only a refused attempt to start a query reaches the client's error handler; other
		// refused moves are just logged. A dead connection is reported as a write failure, an
		// unfinished reply as results pending.
		if (state == TDS_QUERYING) {
			if (prior_state == TDS_DEAD)
				tdserror(tds->tds_ctx, tds, TDSEWRIT, 0);
			else if (prior_state == TDS_PENDING || prior_state == TDS_READING)
				tdserror(tds->tds_ctx, tds, TDSERPND, 0);
		}
		// Read again from the record rather than taken from prior_state, because the error handler
		// ran in between and was given the record.
		return tds->state;
	}

	if (state == TDS_QUERYING) {
		// A new request starts from a clean slate: the previous reply's results are gone.
		tds_free_all_results(tds);
		// Zero would be a valid row count, so -1 stands for no count yet.
		tds->rows_affected = -1;
		// The release needs the pointer, so it has to come before the field is cleared.
		tds_release_cursor(tds, tds->cur_cursor);
		tds->cur_cursor = NULL;
		tds->internal_sp_called = 0;
	}

	// Stored after the cleanup, so the helpers above still see the record as idle.
	tds->state = state;
	TDSDUMP_LOG(TDS_DBG_ERROR, "Changed query state from %s to %s\n", state_name(prior_state),
		    state_name(state));
	return state;
}

// Searched from the top by tdserror_text. The entry numbered 0 ends the scan and supplies the
// fallback text, so it must stay last; new messages go above it.
const TDS_ERROR_MESSAGE tds_error_messages[] = {
	{TDSEICONVIU, 4, "Buffer exhausted converting characters from client into server's character set"},
	{TDSEICONVAVAIL, 4,
	 "Character set conversion is not available between client character set '%.*s' and server character set '%.*s'"},
	{TDSEICONVO, 4, "Error converting characters into server's character set. Some character(s) could not be converted"},
	{TDSEICONVI, 4,
	 "Some character(s) could not be converted into client's character set.  Unconverted bytes were changed to question marks ('?')"},
	{TDSEICONV2BIG, 4, "Some character(s) could not be converted into client's character set"},
	{TDSEPORTINSTANCE, 2, "Both port and instance specified"},
	{TDSERPND, 7, "Attempt to initiate a new Adaptive Server operation with results pending"},
	{TDSEBTOK, 9, "Bad token from the server: Datastream processing out of sync"},
	{TDSECAP, 9, "DB-Library capabilities not accepted by the Server"},
	{TDSECAPTYP, 9, "Unexpected capability type in CAPABILITY datastream"},
	{TDSECLOS, 9, "Error in closing network connection"},
	{TDSECONN, 9, "Unable to connect: Adaptive Server is unavailable or does not exist"},
	{TDSEEUNR, 9, "Unsolicited event notification received"},
	{TDSEFCON, 9, "Adaptive Server connection failed"},
	{TDSENEG, 9, "Negotiated login attempt failed"},
	{TDSEOOB, 9, "Error in sending out-of-band data to the server"},
	{TDSEREAD, 9, "Read from the server failed"},
	{TDSETIME, 6, "Adaptive Server connection timed out"},
	{TDSESEOF, 9, "Unexpected EOF from the server"},
	{TDSEINTF, 2, "Server name not found in configuration files."},
	{TDSESOCK, 9, "Unable to open socket"},
	{TDSESYNC, 9, "Read attempted while out of synchronization with Adaptive Server"},
	{TDSEUHST, 2, "Unknown host machine name."},
	{TDSEUMSG, 9, "Unknown message-id in MSG datastream"},
	{TDSEUSCT, 9, "Unable to set communications timer"},
	{TDSEUTDS, 9, "Unrecognized TDS version received from the server"},
	{TDSEWRIT, 9, "Write to the server failed"},
	{static_cast<TDSERRNO>(0), 11, "unrecognized msgno"},
};

// Used for log lines only. The value may come straight from a client handler, so unknown numbers
// get a name too.
const char *
retname(int retcode)
{
	switch (retcode) {
	case TDS_INT_CONTINUE:
		return "TDS_INT_CONTINUE";
	case TDS_INT_CANCEL:
		return "TDS_INT_CANCEL";
	case TDS_INT_TIMEOUT:
		return "TDS_INT_TIMEOUT";
	}
	return "nonesuch";
}

int
tdserror(const TDSCONTEXT *tds_ctx, TDSSOCKET *tds, int msgno, int errnum)
{
	return tdserror_text(tds_ctx, tds, msgno, errnum, nullptr);
}

// A non-null text replaces the table's message, while the severity still comes from the entry for
// msgno. The result is TDS_INT_CANCEL or TDS_INT_CONTINUE, never TDS_INT_TIMEOUT.
int
tdserror_text(const TDSCONTEXT *tds_ctx, TDSSOCKET *tds, int msgno, int errnum, const char *text)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tdserror(%p, %p, %d, %d)\n", (const void *) tds_ctx, (void *) tds, msgno,
		    errnum);

	const TDS_ERROR_MESSAGE *err = tds_error_messages;
	while (err->msgno != 0 && err->msgno != msgno)
		++err;

	// Stays in force when no handler is installed, so an unreported error ends the operation.
	int rc = TDS_INT_CANCEL;

	if (tds_ctx && tds_ctx->err_handler) {
		TDSMESSAGE msg;
		memset(&msg, 0, sizeof(msg));
		msg.msgno = (TDS_UINT) msgno;
		msg.severity = (TDS_TINYINT) err->severity;
		msg.state = -1;
		// The casts only satisfy the non-const fields of the message; a handler must not write
		// through these pointers, which can refer to string literals.
		msg.server = const_cast<TDS_CHAR *>("OpenClient");
		msg.line_number = -1;
		msg.message = const_cast<TDS_CHAR *>(text ? text : err->msgtext);
		// NULL when the number has no client SQLSTATE, so handlers must allow for that.
		msg.sql_state = tds_alloc_client_sqlstate(msgno);
		msg.oserr = errnum;

		rc = tds_ctx->err_handler(tds_ctx, tds, &msg);
		TDSDUMP_LOG(TDS_DBG_FUNC, "tdserror: client library returned %s(%d)\n", retname(rc), rc);
		// The copy lives only for the duration of the call; a handler that wants to keep the
		// SQLSTATE must copy it. Freeing NULL is harmless.
		free(msg.sql_state);
	} else {
		TDSDUMP_LOG(TDS_DBG_FUNC,
			    "tdserror: client library not called because either tds_ctx (%p) or tds_ctx->err_handler is NULL\n",
			    (const void *) tds_ctx);
	}

	// Only a time-out may be waited out or cancelled; anything else ends the operation.
	if (msgno != TDSETIME && rc != TDS_INT_CANCEL) {
		// For example, a handler that answers TDS_INT_CONTINUE to TDSEREAD is overruled and the
		// caller gets TDS_INT_CANCEL.
		TDSDUMP_LOG(TDS_DBG_SEVERE, "exit: %s(%d) valid only for TDSETIME\n", retname(rc), rc);
		rc = TDS_INT_CANCEL;
	}

	// Here the handler wants the query cancelled but the connection kept. The caller is told to
	// continue so that it goes on reading until the server answers the cancel.
	if (rc == TDS_INT_TIMEOUT) {
		// Without a socket record there is nothing to cancel on.
		if (tds)
			tds_send_cancel(tds);
		rc = TDS_INT_CONTINUE;
	}

	TDSDUMP_LOG(TDS_DBG_FUNC, "tdserror: returning %s(%d)\n", retname(rc), rc);
	return rc;
}

// The high part holds the major number and the low byte the minor: 0x704 gives 74 and the text
// "7.4". The string argument may be null, otherwise it needs room for 8 bytes. A null socket gives
// 0 and leaves the string untouched.
int
tds_version(const TDSSOCKET *tds_socket, char *pversion_string)
{
	if (!tds_socket)
		return 0;
	const int major = tds_socket->tds_version >> 8;
	const int minor = tds_socket->tds_version & 0xff;
	if (pversion_string)
		snprintf(pversion_string, 8, "%d.%d", major, minor);
	return major * 10 + minor;
}

// Reverses the buffer in place by swapping from both ends inwards; an odd middle byte stays put,
// and lengths of 0 or 1 change nothing.
int
tds_swap_bytes(void *buf, int bytes)
{
	unsigned char *p = static_cast<unsigned char *>(buf);
	for (int i = 0, j = bytes - 1; i < j; ++i, --j) {
		const unsigned char tmp = p[i];
		p[i] = p[j];
		p[j] = tmp;
	}
	return bytes;
}

// The clock is monotonic, so changes to the system time do not disturb intervals. The result wraps
// after about 49.7 days; compare two readings by unsigned subtraction, not by order.
unsigned int
tds_gettime_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Widened to 64 bits before multiplying, since the nanosecond count would overflow 32 bits
	// after a few seconds.
	const uint64_t ns = (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
	return (unsigned int) (ns / 1000000u);
}

// Returns the masked bit, not 1, so test the result for non-zero only.
int
tds_get_req_capability(const TDSSOCKET *tds, int cap)
{
	const unsigned char *caps = tds->capabilities;
	const int len = caps[1];

	// The request block lists its mask bytes highest capability first.
	if (caps[0] != 1 || cap <= 0 || cap / 8 >= len)
		return 0;
	// Two header bytes precede the mask. With a length of 14, capability 10 lies in byte 14 - 1 +
	// 1 = 14, bit 2, giving 4 when set. The check above keeps the index at 2 or more, clear of the
	// header.
	const int idx = len - cap / 8 + 1;
	if (idx >= 22)
		return 0;
	return caps[idx] & (1 << (cap % 8));
}

/* ---- SQLSTATE ---- */

namespace {

// Both ends are inclusive; a single number has lo equal to hi.
struct sqlstate_range {
	int lo, hi;
	const char *state;
};

constexpr sqlstate_range client_states[] = {
	{2400, 2401, "42000"}, {2402, 2402, "S1000"}, {2403, 2404, "42000"}, {17000, 17000, "S1T00"},
	{20004, 20004, "08S01"}, {20006, 20006, "08S01"}, {20009, 20009, "08S01"}, {20014, 20014, "28000"},
	{20019, 20019, "24000"}, {20020, 20020, "08S01"},
};

// Grouped by SQLSTATE rather than sorted by number, so lookup is a linear scan and the first
// matching range wins.
constexpr sqlstate_range ms_states[] = {
	{3621, 3621, "01000"},
	{8153, 8153, "01003"},
	{911, 911, "08004"},
	{512, 512, "21000"},
	{109, 110, "21S01"}, {213, 213, "21S01"},
	{1774, 1774, "21S02"},
	{8152, 8152, "22001"},
	{168, 168, "22003"}, {220, 220, "22003"}, {232, 232, "22003"}, {234, 234, "22003"},
	{236, 236, "22003"}, {238, 238, "22003"}, {244, 244, "22003"}, {246, 246, "22003"},
	{248, 248, "22003"}, {519, 524, "22003"}, {1007, 1007, "22003"}, {3606, 3606, "22003"},
	{5146, 5146, "22003"}, {8115, 8115, "22003"},
	{206, 206, "22005"}, {235, 235, "22005"}, {247, 247, "22005"}, {249, 249, "22005"},
	{256, 257, "22005"}, {305, 305, "22005"}, {409, 409, "22005"}, {518, 518, "22005"},
	{529, 529, "22005"},
	{210, 210, "22007"}, {241, 241, "22007"}, {295, 295, "22007"},
	{242, 242, "22008"}, {296, 296, "22008"}, {298, 298, "22008"}, {517, 517, "22008"},
	{535, 535, "22008"}, {542, 542, "22008"},
	{3607, 3607, "22012"}, {8134, 8134, "22012"},
	{245, 245, "22018"},
	{233, 233, "23000"}, {273, 273, "23000"}, {515, 515, "23000"}, {530, 530, "23000"},
	{544, 544, "23000"}, {547, 547, "23000"}, {550, 550, "23000"}, {1505, 1505, "23000"},
	{1508, 1508, "23000"}, {2601, 2601, "23000"}, {2615, 2615, "23000"}, {2626, 2627, "23000"},
	{3604, 3605, "23000"}, {3725, 3726, "23000"}, {4415, 4415, "23000"}, {4712, 4712, "23000"},
	{10055, 10055, "23000"}, {10065, 10065, "23000"}, {11011, 11011, "23000"}, {11040, 11040, "23000"},
	{16905, 16905, "24000"}, {16917, 16917, "24000"}, {16946, 16946, "24000"}, {16950, 16950, "24000"},
	{16999, 16999, "24000"},
	{266, 266, "25000"}, {277, 277, "25000"}, {611, 611, "25000"}, {626, 628, "25000"},
	{3902, 3903, "25000"}, {3906, 3906, "25000"}, {3908, 3908, "25000"}, {3916, 3916, "25000"},
	{3918, 3919, "25000"}, {3921, 3922, "25000"}, {3926, 3926, "25000"}, {6401, 6401, "25000"},
	{7969, 7969, "25000"}, {8506, 8506, "25000"}, {15626, 15626, "25000"},
	{18456, 18456, "28000"},
	{131, 131, "37000"}, {137, 137, "37000"}, {170, 170, "37000"}, {174, 174, "37000"},
	{201, 201, "37000"}, {2526, 2526, "37000"}, {2812, 2812, "37000"}, {6104, 6104, "37000"},
	{8114, 8114, "37000"}, {8144, 8144, "37000"},
	{113, 113, "42000"}, {229, 230, "42000"}, {262, 262, "42000"}, {2557, 2557, "42000"},
	{2571, 2571, "42000"}, {2760, 2760, "42000"}, {3110, 3110, "42000"}, {3704, 3704, "42000"},
	{4613, 4613, "42000"}, {4618, 4618, "42000"}, {4834, 4834, "42000"}, {5011, 5011, "42000"},
	{5116, 5116, "42000"}, {5812, 5812, "42000"}, {6004, 6004, "42000"}, {6102, 6102, "42000"},
	{7956, 7956, "42000"}, {11010, 11010, "42000"}, {11045, 11045, "42000"}, {14126, 14126, "42000"},
	{15247, 15247, "42000"}, {15622, 15622, "42000"}, {17308, 17308, "42000"}, {17571, 17571, "42000"},
	{18002, 18002, "42000"}, {20604, 20604, "42000"}, {21049, 21049, "42000"},
	{2714, 2714, "42S01"},
	{208, 208, "42S02"}, {3701, 3701, "42S02"},
	{1913, 1913, "42S11"}, {15605, 15605, "42S11"},
	{307, 308, "42S12"}, {10033, 10033, "42S12"}, {15323, 15323, "42S12"}, {18833, 18833, "42S12"},
	{4925, 4925, "42S21"}, {21255, 21255, "42S21"},
	{207, 207, "42S22"}, {1911, 1911, "42S22"}, {4924, 4924, "42S22"}, {4926, 4926, "42S22"},
	{15645, 15645, "42S22"}, {21166, 21166, "42S22"},
};

// Kept apart because the same number can mean different things: 257 gives "37000" here but "22005"
// in the Microsoft table.
constexpr sqlstate_range syb_states[] = {
	{3621, 3621, "01000"},
	{9501, 9501, "01003"},
	{911, 911, "08004"},
	{512, 512, "21000"},
	{109, 110, "21S01"}, {213, 213, "21S01"},
	{1715, 1715, "21S02"},
	{9502, 9502, "22001"},
	{168, 168, "22003"}, {220, 220, "22003"}, {227, 227, "22003"}, {232, 232, "22003"},
	{234, 234, "22003"}, {236, 236, "22003"}, {238, 238, "22003"}, {244, 244, "22003"},
	{246, 248, "22003"}, {519, 524, "22003"}, {3606, 3606, "22003"},
	{206, 206, "22005"}, {235, 235, "22005"}, {249, 249, "22005"}, {256, 256, "22005"},
	{305, 305, "22005"}, {409, 409, "22005"}, {518, 518, "22005"}, {529, 529, "22005"},
	{517, 517, "22008"}, {535, 535, "22008"}, {542, 542, "22008"},
	{3607, 3607, "22012"},
	{245, 245, "22018"},
	{233, 233, "23000"}, {273, 273, "23000"}, {530, 530, "23000"}, {544, 550, "23000"},
	{1505, 1505, "23000"}, {1508, 1508, "23000"}, {2601, 2601, "23000"}, {2615, 2615, "23000"},
	{2626, 2626, "23000"}, {3604, 3605, "23000"},
	{558, 559, "24000"}, {562, 562, "24000"}, {565, 565, "24000"}, {583, 583, "24000"},
	{6235, 6235, "24000"}, {6259, 6260, "24000"},
	{277, 277, "25000"}, {611, 611, "25000"}, {627, 628, "25000"}, {641, 642, "25000"},
	{1276, 1276, "25000"}, {3902, 3903, "25000"}, {3906, 3906, "25000"}, {3908, 3908, "25000"},
	{6401, 6401, "25000"},
	{102, 102, "37000"}, {137, 137, "37000"}, {201, 201, "37000"}, {257, 257, "37000"},
	{2526, 2526, "37000"}, {2812, 2812, "37000"}, {6104, 6104, "37000"}, {7327, 7327, "37000"},
	{11021, 11021, "37000"},
	{113, 113, "42000"}, {229, 230, "42000"}, {262, 262, "42000"}, {4602, 4603, "42000"},
	{4608, 4608, "42000"}, {10306, 10306, "42000"}, {10323, 10323, "42000"}, {10330, 10332, "42000"},
	{11110, 11110, "42000"}, {11113, 11113, "42000"}, {11118, 11118, "42000"}, {11121, 11121, "42000"},
	{17222, 17223, "42000"}, {18350, 18351, "42000"},
	{2714, 2714, "42S01"},
	{208, 208, "42S02"}, {3701, 3701, "42S02"},
	{1913, 1913, "42S11"},
	{307, 307, "42S12"}, {7010, 7010, "42S12"}, {18091, 18091, "42S12"},
	{1921, 1921, "42S21"},
	{207, 207, "42S22"}, {1720, 1720, "42S22"}, {4934, 4934, "42S22"}, {18117, 18117, "42S22"},
};

// Returns a pointer into the constant table, which must not be freed or altered; callers copy it
// before handing it out.
template <size_t N>
const char *
find_sqlstate(const sqlstate_range (&table)[N], int msgno)
{
	for (const sqlstate_range &r : table)
		if (msgno >= r.lo && msgno <= r.hi)
			return r.state;
	return NULL;
}

// Adds up the width of each range, so {519, 524} counts as 6; a number listed twice is counted
// twice.
template <size_t N>
constexpr int
count_numbers(const sqlstate_range (&table)[N])
{
	int n = 0;
	for (const sqlstate_range &r : table)
		n += r.hi - r.lo + 1;
	return n;
}

// Adding or dropping a number stops the build until the total is updated, which catches slips in a
// range's ends. An edit that leaves the total unchanged passes.
static_assert(count_numbers(ms_states) == 155, "Microsoft server table");
static_assert(count_numbers(syb_states) == 118, "other servers' table");

}  // namespace

// The caller frees the result; NULL means the number is not in the client table or the copy
// failed.
char *
tds_alloc_client_sqlstate(int msgno)
{
	const char *state = find_sqlstate(client_states, msgno);
	return state ? tds_strdup(state) : NULL;
}

char *
tds_alloc_lookup_sqlstate(TDSSOCKET *tds, int msgno)
{
	// The top bit of the product version marks a Microsoft server.
	const bool microsoft = (tds->product_version & 0x80000000u) != 0;
	const char *state = microsoft ? find_sqlstate(ms_states, msgno) : find_sqlstate(syb_states, msgno);
	if (!state)
		return NULL;
	// Copied before the rewrite below, since the table's strings are shared constants. Message 208
	// finds "42S02" and leaves as "S0002", while "42000" does not match the prefix and stays as it
	// is.
	char *copy = tds_strdup(state);
	// Older ODBC clients expect the S00xx spelling of the "object not found" family.
	if (copy && std::string_view(copy).starts_with("42S"))
		memcpy(copy, "S00", 3);
	return copy;
}
