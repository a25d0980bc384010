// Creation and release of the library's records: context, locale, login, connection, socket,
// result sets, parameters, rows, prepared statements and cursors.
#include "tds.h"
#include "tds_alloc.h"
#include "tds_sysdep_private.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <langinfo.h>

#include "tdsiconv.h"

std::atomic<int> tds_alloc_fail_countdown{ -1 };
// Sequence number shared by every socket. tds_get_dynid advances it and keeps it between 0 and
// 65535.
std::atomic<int> inc_num{ 1 };

// Copied whole into each new login and connection record, so both kinds start with the same
// capabilities.
const unsigned char defaultcaps[TDS_MAX_CAPABILITY] = {
	0x01, 0x09, 0x00, 0x08, 0x0f, 0x6d, 0x7f, 0xff, 0xff, 0xff, 0xfe,
	0x02, 0x09, 0x00, 0x00, 0x00, 0x00, 0x02, 0x68, 0x00, 0x00, 0x00
};

namespace {

constexpr TDS_INT kNumericSlot = 35;	/* precision, scale, 33 digit bytes */
constexpr TDS_INT kBlobSlot = 32;

// A blob or variant is laid directly into a raw slot, so a struct that outgrew 32 bytes would
// spill into the next column. The build stops instead.
static_assert(sizeof(TDSBLOB) == kBlobSlot);
static_assert(sizeof(TDSVARIANT) <= kBlobSlot);

// The zeroing matters to the cleanup code: release functions run on half-built records and rely on
// unset pointers being null and unset counts being 0.
template <typename T> T *alloc_zeroed()
{
	return static_cast<T *>(tds_calloc(1, sizeof(T)));
}

// Copies exactly len bytes and adds the terminator, so src need not be terminated. A length of 0
// gives an empty string, which leaves null to mean that allocation failed.
char *dup_text(const char *src, size_t len)
{
	char *p = static_cast<char *>(tds_malloc(len + 1));
	if (p) {
		memcpy(p, src, len);
		p[len] = 0;
	}
	return p;
}

// One test decides slot size, zeroing and release of the outside bytes. Those three must agree, or
// a plain value would be freed as if it were a pointer.
bool is_blob_like(const TDSCOLUMN *col)
{
	return col->column_varint_size > 2;
}

/* Bytes a column's value takes in a row (before rounding). */
TDS_INT slot_size(const TDSCOLUMN *col)
{
	// Tested first because the slot is fixed at 35 bytes whatever column_size says.
	if (col->column_type == SYBNUMERIC || col->column_type == SYBDECIMAL)
		return kNumericSlot;
	if (is_blob_like(col))
		return kBlobSlot;
	// A negative size counts as 0, so it can never pull the row total or a later column's offset
	// backwards.
	return col->column_size > 0 ? col->column_size : 0;
}

// Keeps every column start a multiple of 8 from the row start: 35 becomes 40, 32 stays 32 and 0
// stays 0. The arithmetic is 64-bit, so adding 7 to the largest 32-bit size cannot overflow.
constexpr int64_t round8(int64_t n)
{
	return (n + 7) & ~int64_t(7);
}

/* The separately allocated bytes a text, image or variant slot points at. */
void free_slot_pointer(unsigned char *slot)
{
	void *p;
	// The slot is plain bytes, so the pointer is moved in and out with memcpy. Writing null back
	// makes a second call harmless, since free(nullptr) does nothing.
	memcpy(&p, slot, sizeof(p));
	free(p);
	p = nullptr;
	memcpy(slot, &p, sizeof(p));
}

// Frees any row that has this result set's layout, not just current_row. Offsets are worked out
// from column_data and current_row, so both must still describe the layout when this runs.
void tds_row_free(TDSRESULTINFO *res_info, unsigned char *row)
{
	if (!res_info || !row)
		return;
	const unsigned char *base = res_info->current_row;
	for (int i = 0; i < res_info->num_cols; ++i) {
		const TDSCOLUMN *col = res_info->columns[i];
		// A column with its own column_data_free holds a separate block from tds_alloc_param_data,
		// which that function releases.
		if (!is_blob_like(col) || col->column_data_free || !base || !col->column_data)
			continue;
		// a parameter's own value block is not part of the row layout
		if (col->column_data < base || col->column_data >= base + res_info->row_size)
			continue;
		// The column's offset in current_row is applied to the row being freed: with column_data
		// at base + 40, the pointer is read from row + 40.
		free_slot_pointer(row + (col->column_data - base));
	}
	free(row);
}

// Installed as column_data_free by tds_alloc_param_data. The outside bytes go first, because the
// only pointer to them lies inside the block freed next.
void tds_param_free(TDSCOLUMN *col)
{
	if (!col->column_data)
		return;
	if (is_blob_like(col))
		free_slot_pointer(col->column_data);
	free(col->column_data);
	col->column_data = nullptr;
}

// Releases just the column record and its table name. Value data and bulk copy data must already
// have been released by the caller.
void free_column(TDSCOLUMN *col)
{
	if (!col)
		return;
	free(col->table_column_name);
	free(col);
}

TDSCOMPUTEINFO *tds_alloc_compute_result(int num_cols, int by_cols)
{
	if (num_cols < 0 || num_cols > INT16_MAX || by_cols < 0 || by_cols > INT16_MAX)
		return nullptr;
	TDSCOMPUTEINFO *info = alloc_zeroed<TDSCOMPUTEINFO>();
	if (!info)
		return nullptr;
	// Set before the first jump to fail: tds_free_results drops one reference and frees the record
	// only when the count reaches exactly 0.
	info->ref_count = 1;
	info->columns = static_cast<TDSCOLUMN **>(tds_calloc(num_cols, sizeof(TDSCOLUMN *)));
	if (!info->columns)
		goto fail;
	TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. point 1\n");
	for (int i = 0; i < num_cols; ++i) {
		TDSCOLUMN *col = alloc_zeroed<TDSCOLUMN>();
		if (!col)
			goto fail;
		info->columns[i] = col;
		// Raised one column at a time, so after a failure tds_free_results visits only entries
		// that exist. If the third column fails, num_cols is 2.
		info->num_cols = static_cast<TDS_SMALLINT>(i + 1);
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. point 2\n");
	if (by_cols) {
		info->bycolumns = static_cast<TDS_SMALLINT *>(tds_calloc(by_cols, sizeof(TDS_SMALLINT)));
		if (!info->bycolumns)
			goto fail;
		TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. point 3\n");
		info->by_cols = static_cast<TDS_SMALLINT>(by_cols);
	}
	return info;
fail:
	tds_free_results(info);
	return nullptr;
}

void tds_free_compute_result(TDSCOMPUTEINFO *comp_info)
{
	tds_free_results(comp_info);
}

void tds_free_compute_results(TDSSOCKET *tds)
{
	TDSCOMPUTEINFO **comp_info = tds->comp_info;
	TDS_INT num = tds->num_comp_info;
	// The list is detached from the socket before its entries are freed, so the socket never
	// points at a partly released list.
	tds->comp_info = nullptr;
	tds->num_comp_info = 0;
	for (TDS_INT i = 0; i < num; ++i) {
		// current_results is only an alias for a set owned elsewhere, so it is cleared before its
		// target may go away.
		if (tds->current_results == comp_info[i])
			tds->current_results = nullptr;
		tds_free_compute_result(comp_info[i]);
	}
	free(comp_info);
}

} // namespace

/* ---- context, locale ---- */

int winsock_initialized(void)
{
	return 1;
}

TDSCONTEXT *tds_alloc_context(void *parent)
{
	if (!winsock_initialized())
		return nullptr;
	TDSLOCALE *locale = tds_get_locale();
	if (!locale)
		return nullptr;
	TDSCONTEXT *context = alloc_zeroed<TDSCONTEXT>();
	if (!context) {
		tds_free_locale(locale);
		return nullptr;
	}
	// The context owns the locale from here on, and tds_free_context releases it. The parent
	// pointer is merely stored and stays the caller's.
	context->locale = locale;
	context->parent = parent;
	return context;
}

void tds_free_context(TDSCONTEXT *context)
{
	if (!context)
		return;
	tds_free_locale(context->locale);
	free(context);
}

TDSLOCALE *tds_alloc_locale(void)
{
	return alloc_zeroed<TDSLOCALE>();
}

void tds_free_locale(TDSLOCALE *locale)
{
	if (!locale)
		return;
	free(locale->language);
	free(locale->server_charset);
	free(locale->date_fmt);
	free(locale);
}

/* ---- login request ---- */

static DSTR *login_strings(TDSLOGIN *login, size_t i)
{
	// Allocation and release both walk this list. A string field left out of it would be neither
	// initialised nor freed. The null returned past the end stops their loops.
	DSTR *const all[] = {
		&login->server_name, &login->language, &login->server_charset,
		&login->client_host_name, &login->app_name, &login->user_name,
		&login->password, &login->library, &login->client_charset, &login->database,
	};
	return i < std::size(all) ? all[i] : nullptr;
}

TDSLOGIN *tds_alloc_login(void)
{
	TDSLOGIN *login = alloc_zeroed<TDSLOGIN>();
	if (!login)
		return nullptr;
	// All strings are initialised before the first step that can fail, since tds_free_login walks
	// every one of them.
	for (size_t i = 0; DSTR *s = login_strings(login, i); ++i)
		tds_dstr_init(s);

	// TDSQUERY wins over DSQUERY, and SYBASE is the fallback. Only null is tested, so a variable
	// set to an empty string still counts as set.
	const char *server = getenv("TDSQUERY");
	if (!server)
		server = getenv("DSQUERY");
	if (!server)
		server = "SYBASE";
	if (!tds_dstr_copy(&login->server_name, server)) {
		tds_free_login(login);
		return nullptr;
	}
	memcpy(login->capabilities, defaultcaps, TDS_MAX_CAPABILITY);
	return login;
}

void tds_free_login(TDSLOGIN *login)
{
	if (!login)
		return;
	// Has to come before the loop, which gives up the password's storage.
	tds_dstr_zero(&login->password);
	for (size_t i = 0; DSTR *s = login_strings(login, i); ++i)
		tds_dstr_free(s);
	free(login);
}

/* ---- connection settings ---- */

static DSTR *connection_strings(TDSCONNECTION *c, size_t i)
{
	// Plays the same part as login_strings: a new DSTR field of the connection belongs here too,
	// or it is neither initialised nor freed.
	DSTR *const all[] = {
		&c->server_name, &c->language, &c->server_charset, &c->client_host_name,
		&c->server_host_name, &c->server_realm_name, &c->app_name, &c->user_name,
		&c->password, &c->library, &c->client_charset, &c->ip_addr,
		&c->instance_name, &c->database, &c->dump_file,
	};
	return i < std::size(all) ? all[i] : nullptr;
}

TDSCONNECTION *tds_alloc_connection(TDSLOCALE *locale)
{
	TDSCONNECTION *connection = alloc_zeroed<TDSCONNECTION>();
	if (!connection)
		return nullptr;
	for (size_t i = 0; DSTR *s = connection_strings(connection, i); ++i)
		tds_dstr_init(s);

	// ok carries the first failure through the steps below. Each later step is skipped once it is
	// false, and a single exit then frees the whole record.
	bool ok = tds_dstr_copy(&connection->server_name, "SYBASE") != nullptr;
	connection->option_flag2 = 3;
	// a v1 response can be cracked offline by whoever sent the challenge
	connection->use_ntlmv2 = 1;
	connection->tds_version = 0x500;
	connection->block_size = 0;

	if (ok) {
		const char *charset = nl_langinfo(CODESET);
		if (!charset)
			charset = "";
		const char *canonic = tds_canonical_charset_name(charset);
		// ISO-8859-1 contains all of US-ASCII, so plain text is unaffected while bytes above 127
		// gain a meaning.
		if (canonic && strcmp(canonic, "US-ASCII") == 0)
			charset = "ISO-8859-1";
		ok = tds_dstr_copy(&connection->client_charset, charset) != nullptr;
	}
	if (ok && locale) {
		if (locale->language)
			ok = tds_dstr_copy(&connection->language, locale->language) != nullptr;
		if (ok && locale->server_charset)
			ok = tds_dstr_copy(&connection->server_charset, locale->server_charset) != nullptr;
	}
	// Runs after the locale has been applied, so the default fills in only when the locale gave no
	// language or an empty one.
	if (ok && tds_dstr_isempty(&connection->language))
		ok = tds_dstr_copy(&connection->language, "us_english") != nullptr;
	if (ok) {
		char hostname[128] = { 0 };
		// A failing call leaves an empty host name and does not fail the connection. The last byte
		// is then forced to 0 because a truncated name may come back without a terminator.
		if (gethostname(hostname, sizeof(hostname)) != 0)
			hostname[0] = 0;
		hostname[sizeof(hostname) - 1] = 0;
		ok = tds_dstr_copy(&connection->client_host_name, hostname) != nullptr;
	}
	if (!ok) {
		tds_free_connection(connection);
		return nullptr;
	}
	memcpy(connection->capabilities, defaultcaps, TDS_MAX_CAPABILITY);
	return connection;
}

void tds_free_connection(TDSCONNECTION *connection)
{
	if (!connection)
		return;
	tds_dstr_zero(&connection->password);
	for (size_t i = 0; DSTR *s = connection_strings(connection, i); ++i)
		tds_dstr_free(s);
	free(connection);
}

/* ---- socket record ---- */

TDSSOCKET *tds_alloc_socket(TDSCONTEXT *context, int bufsize)
{
	if (bufsize < 0)
		return nullptr;
	TDSSOCKET *tds = alloc_zeroed<TDSSOCKET>();
	if (!tds)
		return nullptr;
	// Set explicitly because zeroed memory would read as descriptor 0, which is a valid one.
	tds->s = TDS_INVALID_SOCKET;
	tds->tds_ctx = context;
	tds->in_buf_max = 0;
	tds->out_buf = static_cast<unsigned char *>(tds_calloc(bufsize, 1));
	if (!tds->out_buf) {
		free(tds);
		return nullptr;
	}
	tds->parent = nullptr;
	// Must match the length of out_buf: tds_realloc_socket takes this value as the buffer's
	// current size.
	tds->env.block_size = bufsize;
	tds->use_iconv = 1;
	// A nonzero result means failure. Only the buffer and the record exist by then, so they are
	// freed directly.
	if (tds_iconv_alloc(tds)) {
		free(tds->out_buf);
		free(tds);
		return nullptr;
	}
	tds->query_timeout = 0;
	tds_init_write_buf(tds);
	tds->state = TDS_DEAD;
	tds->env_chg_func = nullptr;
	return tds;
}

TDSSOCKET *tds_realloc_socket(TDSSOCKET *tds, int bufsize)
{
	if (bufsize == tds->env.block_size)
		return tds;
	// Bytes up to out_pos are still waiting in the buffer and must not be cut off. With out_pos at
	// 300, a request for 256 returns null and leaves the socket as it was.
	if (bufsize <= 0 || static_cast<unsigned>(bufsize) < tds->out_pos)
		return nullptr;
	auto *buf = static_cast<unsigned char *>(tds_realloc(tds->out_buf, bufsize));
	if (!buf)
		return nullptr;
	// Only the added tail is cleared, and env.block_size must still hold the old size here.
	// Growing from 512 to 4096 zeroes 3584 bytes starting at offset 512.
	if (bufsize > tds->env.block_size)
		memset(buf + tds->env.block_size, 0, bufsize - tds->env.block_size);
	tds->out_buf = buf;
	tds->env.block_size = bufsize;
	return tds;
}

void tds_free_socket(TDSSOCKET *tds)
{
	if (!tds)
		return;
	// The handler is given the socket, so it runs first, while the rest of the record is still
	// intact.
	if (tds->authentication) {
		tds->authentication->free(tds, tds->authentication);
		tds->authentication = nullptr;
	}
	tds_free_all_results(tds);
	tds_free_env(tds);
	// Ends because each call unlinks the statement at the head of the list.
	while (tds->dyns)
		tds_free_dynamic(tds, tds->dyns);
	// Each call unlinks the head and drops the list's reference. A cursor whose creator still
	// holds a reference stays allocated until tds_release_cursor is called for it.
	while (tds->cursors)
		tds_cursor_deallocated(tds, tds->cursors);
	free(tds->in_buf);
	tds->in_buf = nullptr;
	free(tds->out_buf);
	tds->out_buf = nullptr;
	tds_ssl_deinit(tds);
	// reports a failing close itself; without a descriptor it does nothing
	tds_close_socket(tds);
	tds_iconv_free(tds);
	free(tds->product_name);
	free(tds);
}

void tds_free_env(TDSSOCKET *tds)
{
	free(tds->env.language);
	tds->env.language = nullptr;
	free(tds->env.charset);
	tds->env.charset = nullptr;
	free(tds->env.database);
	tds->env.database = nullptr;
}

// Empties the message but does not free the record itself, which remains the caller's and can be
// filled again.
void tds_free_msg(TDSMESSAGE *message)
{
	if (!message)
		return;
	message->priv_msg_type = 0;
	message->msgno = 0;
	message->state = 0;
	message->severity = 0;
	message->line_number = 0;
	for (TDS_CHAR **p : { &message->message, &message->server, &message->proc_name, &message->sql_state }) {
		free(*p);
		*p = nullptr;
	}
}

void tds_set_parent(TDSSOCKET *tds, void *the_parent)
{
	if (tds)
		tds->parent = the_parent;
}

/* ---- result sets, parameters, rows ---- */

TDSRESULTINFO *tds_alloc_results(int num_cols)
{
	// num_cols is stored in a 16-bit signed field, so a count above 32767 could not be recorded.
	if (num_cols < 0 || num_cols > INT16_MAX)
		return nullptr;
	TDSRESULTINFO *res_info = alloc_zeroed<TDSRESULTINFO>();
	if (!res_info)
		return nullptr;
	res_info->ref_count = 1;
	res_info->columns = static_cast<TDSCOLUMN **>(tds_calloc(num_cols, sizeof(TDSCOLUMN *)));
	if (!res_info->columns) {
		free(res_info);
		return nullptr;
	}
	for (int i = 0; i < num_cols; ++i) {
		TDSCOLUMN *col = alloc_zeroed<TDSCOLUMN>();
		if (!col) {
			tds_free_results(res_info);
			return nullptr;
		}
		res_info->columns[i] = col;
		res_info->num_cols = static_cast<TDS_SMALLINT>(i + 1);
	}
	res_info->row_size = 0;
	return res_info;
}

// Works in two passes: the first adds up the slots, the second points each column into the new
// block. Column types and sizes must be set beforehand. A row already in current_row is not freed
// here, so the caller must deal with it first.
int tds_alloc_row(TDSRESULTINFO *res_info)
{
	int64_t total = 0;
	for (int i = 0; i < res_info->num_cols; ++i) {
		TDSCOLUMN *col = res_info->columns[i];
		// The column is about to point into the row. A release function left over from a parameter
		// would try to free an address in the middle of that block.
		col->column_data_free = nullptr;
		// A 4-byte integer, a numeric and a blob add 8 + 40 + 32 = 80 bytes. The 64-bit sum cannot
		// overflow with at most 32767 columns.
		total += round8(slot_size(col));
	}
	// sizes come from the peer: refuse a layout the row size cannot describe
	if (total > INT32_MAX)
		return TDS_FAIL;
	// Zeroed by the allocator rather than by a pass over the row: a large row comes as fresh
	// pages, so the memory it takes follows the values that arrive, not the sizes announced.
	auto *row = static_cast<unsigned char *>(tds_calloc(1, static_cast<size_t>(total)));
	if (!row)
		return TDS_FAIL;
	res_info->row_size = static_cast<TDS_INT>(total);
	res_info->current_row = row;
	res_info->row_free = tds_row_free;

	int64_t offset = 0;
	for (int i = 0; i < res_info->num_cols; ++i) {
		TDSCOLUMN *col = res_info->columns[i];
		col->column_data = row + offset;
		// Must step exactly as the first pass did, or the last column would run past the block.
		// The three columns in the example above land at 0, 8 and 48.
		offset += round8(slot_size(col));
	}
	return TDS_SUCCEED;
}

int tds_alloc_compute_row(TDSCOMPUTEINFO *res_info)
{
	return tds_alloc_row(res_info);
}

TDSCOMPUTEINFO **tds_alloc_compute_results(TDSSOCKET *tds, int num_cols, int by_cols)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. num_cols = %d bycols = %d\n", num_cols, by_cols);
	TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. num_comp_info = %d\n", tds->num_comp_info);
	// Built before the list is touched, so a failure here leaves the socket's results unchanged.
	TDSCOMPUTEINFO *cur = tds_alloc_compute_result(num_cols, by_cols);
	if (!cur)
		return nullptr;
	TDS_INT n = tds->num_comp_info;
	auto **comp_info = static_cast<TDSCOMPUTEINFO **>(
		tds_realloc(tds->comp_info, sizeof(TDSCOMPUTEINFO *) * (static_cast<size_t>(n) + 1)));
	if (!comp_info) {
		tds_free_compute_result(cur);
		return nullptr;
	}
	comp_info[n] = cur;
	tds->comp_info = comp_info;
	tds->num_comp_info = n + 1;
	TDSDUMP_LOG(TDS_DBG_INFO1, "alloc_compute_result. num_comp_info = %d\n", tds->num_comp_info);
	// Returns the socket's own array, with the new entry at num_comp_info - 1. The array may move
	// when it grows, so a pointer from an earlier call must not be kept.
	return comp_info;
}

// Appends one empty column, creating the record when old_param is null. On failure it returns null
// while old_param stays valid and owned by the caller, who should not overwrite the only pointer
// to it.
TDSPARAMINFO *tds_alloc_param_result(TDSPARAMINFO *old_param)
{
	if (old_param && old_param->num_cols >= INT16_MAX)
		return nullptr;
	TDSCOLUMN *col = alloc_zeroed<TDSCOLUMN>();
	if (!col)
		return nullptr;
	TDSPARAMINFO *param = old_param;
	if (!param) {
		param = alloc_zeroed<TDSPARAMINFO>();
		if (!param) {
			free(col);
			return nullptr;
		}
		param->ref_count = 1;
	}
	auto **cols = static_cast<TDSCOLUMN **>(
		tds_realloc(param->columns, sizeof(TDSCOLUMN *) * (static_cast<size_t>(param->num_cols) + 1)));
	if (!cols) {
		free(col);
		// Only a record created by this call is freed; one passed in still belongs to the caller.
		if (!old_param)
			free(param);
		return nullptr;
	}
	cols[param->num_cols] = col;
	param->columns = cols;
	param->num_cols++;
	return param;
}

// Removes just the last column, undoing one tds_alloc_param_result. The record survives even with
// no columns left.
void tds_free_param_result(TDSPARAMINFO *param_info)
{
	if (!param_info || param_info->num_cols <= 0)
		return;
	TDSCOLUMN *col = param_info->columns[--param_info->num_cols];
	if (col->column_data && col->column_data_free)
		col->column_data_free(col);
	if (param_info->num_cols == 0) {
		free(param_info->columns);
		// Null lets a later tds_alloc_param_result start the array afresh through realloc.
		param_info->columns = nullptr;
	}
	free(col->bcp_terminator);
	tds_free_bcp_column_data(col->bcp_column_data);
	free_column(col);
}

// Type, size and column_varint_size must be set before the call. tds_param_free looks at
// column_varint_size again, so it must not change while the block is held.
void *tds_alloc_param_data(TDSCOLUMN *curparam)
{
	TDS_INT size = slot_size(curparam);
	// The old value is released through its own function before that function is replaced below.
	if (curparam->column_data && curparam->column_data_free)
		curparam->column_data_free(curparam);
	curparam->column_data = nullptr;
	curparam->column_data_free = tds_param_free;
	auto *data = static_cast<unsigned char *>(tds_malloc(static_cast<size_t>(size)));
	if (!data)
		return nullptr;
	// The release code will read a pointer from this block, so it must be null until a value
	// arrives. Other types keep unset bytes until the caller fills them.
	if (is_blob_like(curparam))
		memset(data, 0, kBlobSlot);
	curparam->column_data = data;
	return data;
}

void tds_free_row(TDSRESULTINFO *res_info, unsigned char *row)
{
	// Does nothing until tds_alloc_row has set row_free. current_row is not cleared, even when it
	// is the row being freed.
	if (res_info && row && res_info->row_free)
		res_info->row_free(res_info, row);
}

void tds_free_results(TDSRESULTINFO *res_info)
{
	if (!res_info)
		return;
	// Each holder calls this once, and only the last call goes further. With a count of 2, the
	// first call leaves 1 and returns.
	if (--res_info->ref_count != 0)
		return;
	for (int i = 0; i < res_info->num_cols; ++i) {
		TDSCOLUMN *col = res_info->columns[i];
		free(col->bcp_terminator);
		col->bcp_terminator = nullptr;
		tds_free_bcp_column_data(col->bcp_column_data);
		col->bcp_column_data = nullptr;
		if (col->column_data && col->column_data_free)
			col->column_data_free(col);
	}
	// The row goes after the columns' own blocks but before the column records, because
	// tds_row_free reads those records to find the outside pointers.
	if (res_info->current_row && res_info->row_free)
		res_info->row_free(res_info, res_info->current_row);
	res_info->current_row = nullptr;
	for (int i = 0; i < res_info->num_cols; ++i)
		free_column(res_info->columns[i]);
	free(res_info->columns);
	free(res_info->bycolumns);
	free(res_info);
}

void tds_free_param_results(TDSPARAMINFO *param_info)
{
	tds_free_results(param_info);
}

void tds_free_all_results(TDSSOCKET *tds)
{
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_free_all_results()\n");
	// The alias is dropped by comparing pointers before the set is released. The same is done for
	// the parameters below, and tds_free_compute_results does it for its own sets.
	if (tds->current_results == tds->res_info)
		tds->current_results = nullptr;
	tds_free_results(tds->res_info);
	tds->res_info = nullptr;
	if (tds->current_results == tds->param_info)
		tds->current_results = nullptr;
	tds_free_param_results(tds->param_info);
	tds->param_info = nullptr;
	tds_free_compute_results(tds);
	tds->has_status = 0;
	tds->ret_status = 0;
}

BCPCOLDATA *tds_alloc_bcp_column_data(int column_size)
{
	if (column_size < 0)
		return nullptr;
	BCPCOLDATA *coldata = alloc_zeroed<BCPCOLDATA>();
	if (!coldata)
		return nullptr;
	coldata->data = static_cast<TDS_UCHAR *>(tds_calloc(column_size, 1));
	if (!coldata->data) {
		free(coldata);
		return nullptr;
	}
	return coldata;
}

void tds_free_bcp_column_data(BCPCOLDATA *coldata)
{
	if (!coldata)
		return;
	free(coldata->data);
	free(coldata);
}

/* ---- prepared statements ---- */

char *tds_get_dynid(TDSSOCKET *tds, char *id)
{
	// Relaxed ordering is enough because only the number matters and no other data is published
	// with it. A failed exchange reloads old, so the next value is computed again; 65535 is
	// followed by 0.
	int old = inc_num.load(std::memory_order_relaxed);
	int num;
	do {
		num = (old + 1) % 65536;
	} while (!inc_num.compare_exchange_weak(old, num, std::memory_order_relaxed));

	// Writes 11 bytes to id: a letter, nine base-36 digits and the terminator. An address value of
	// 52 with num 5 gives 'a', then 2 as "20000", then 15 as "f000", hence "a20000f000".
	uint64_t n = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tds));
	char *p = id;
	*p++ = static_cast<char>('a' + n % 26);
	n /= 26;
	for (int i = 0; i < 9; ++i) {
		int c = static_cast<int>(n % 36);
		*p++ = static_cast<char>(c < 10 ? '0' + c : 'a' + c - 10);
		n /= 36;
		// Mixed in once five digits are out, so it shapes the last four. Those hold 36^4 = 1679616
		// values and 3 * 65535 is 196605, so one socket gets a different identifier for each of
		// the 65536 numbers.
		if (i == 4)
			n += 3u * static_cast<unsigned>(num);
	}
	*p = 0;
	return id;
}

TDSDYNAMIC *tds_alloc_dynamic(TDSSOCKET *tds, const char *id)
{
	char buf[sizeof(((TDSDYNAMIC *) nullptr)->id)];
	if (id) {
		// what gets stored is the cut identifier, so that is what must be free
		size_t len = strnlen(id, sizeof(buf) - 1);
		memcpy(buf, id, len);
		buf[len] = 0;
		if (tds_lookup_dynamic(tds, buf))
			return nullptr;
	} else {
		// A generated identifier can match one already in the list, so it is looked up and
		// replaced. The search gives up after 256 clashes.
		for (int tries = 0;; ) {
			tds_get_dynid(tds, buf);
			if (!tds_lookup_dynamic(tds, buf))
				break;
			if (++tries == 256)
				return nullptr;
		}
	}
	TDSDYNAMIC *dyn = alloc_zeroed<TDSDYNAMIC>();
	if (!dyn)
		return nullptr;
	// Linked at the head of the socket's list, which owns the statement until tds_free_dynamic
	// unlinks it.
	dyn->next = tds->dyns;
	tds->dyns = dyn;
	memcpy(dyn->id, buf, sizeof(buf));
	return dyn;
}

void tds_free_input_params(TDSDYNAMIC *dyn)
{
	tds_free_param_results(dyn->params);
	// Nulling the pointer leaves the statement usable for a new set of parameters.
	dyn->params = nullptr;
}

void tds_free_dynamic(TDSSOCKET *tds, TDSDYNAMIC *dyn)
{
	if (!dyn)
		return;
	// With a null socket no unlinking takes place, so that form suits only a statement that is in
	// no list.
	if (tds) {
		if (tds->cur_dyn == dyn)
			tds->cur_dyn = nullptr;
		if (dyn->res_info && tds->current_results == dyn->res_info)
			tds->current_results = nullptr;
		// p points at the link, not the entry, so removing the first statement needs no special
		// case.
		for (TDSDYNAMIC **p = &tds->dyns; *p; p = &(*p)->next) {
			if (*p == dyn) {
				*p = dyn->next;
				break;
			}
		}
	}
	tds_free_results(dyn->res_info);
	tds_free_input_params(dyn);
	free(dyn->query);
	free(dyn);
}

/* ---- cursors ---- */

TDSCURSOR *tds_alloc_cursor(TDSSOCKET *tds, const char *name, TDS_INT namelen, const char *query, TDS_INT querylen)
{
	// the record keeps the lengths in 8 and 16 bits
	if (namelen < 0 || namelen > UINT8_MAX || querylen < 0 || querylen > UINT16_MAX)
		return nullptr;
	TDSCURSOR *cursor = alloc_zeroed<TDSCURSOR>();
	if (!cursor)
		return nullptr;
	cursor->ref_count = 1;
	cursor->type = 1;
	cursor->concurrency = 4;

	// New cursors go to the end, so the list keeps creation order.
	TDSCURSOR **tail = &tds->cursors;
	while (*tail) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_alloc_cursor() : stepping thru existing cursors\n");
		tail = &(*tail)->next;
	}
	*tail = cursor;
	// One reference belongs to the socket's list and one to the returned pointer. The caller gives
	// up its own through tds_release_cursor.
	cursor->ref_count = 2;

	cursor->cursor_name = dup_text(name, static_cast<size_t>(namelen));
	cursor->cursor_name_len = static_cast<TDS_TINYINT>(namelen);
	if (cursor->cursor_name) {
		cursor->query = dup_text(query, static_cast<size_t>(querylen));
		cursor->query_len = static_cast<TDS_USMALLINT>(querylen);
	}
	if (!cursor->cursor_name || !cursor->query) {
		// Undoes both references: the first call unlinks the cursor and takes the count from 2 to
		// 1, the second takes it to 0 and frees whichever strings were made.
		tds_cursor_deallocated(tds, cursor);
		tds_release_cursor(tds, cursor);
		return nullptr;
	}
	return cursor;
}

// Drops one reference and frees the cursor with the last. The socket may be null, and then only
// the clearing of current_results is skipped.
void tds_release_cursor(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	if (!cursor || --cursor->ref_count > 0)
		return;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_release_cursor() : freeing cursor_id %d\n", cursor->cursor_id);
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_release_cursor() : freeing cursor results\n");
	if (tds && cursor->res_info && tds->current_results == cursor->res_info)
		tds->current_results = nullptr;
	tds_free_results(cursor->res_info);
	if (cursor->cursor_name) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_release_cursor() : freeing cursor name\n");
		free(cursor->cursor_name);
	}
	if (cursor->query) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_release_cursor() : freeing cursor query\n");
		free(cursor->query);
	}
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_release_cursor() : cursor_id %d freed\n", cursor->cursor_id);
	free(cursor);
}

// Gives up the references the socket holds, one for cur_cursor and one for the list. A reference
// held by the cursor's creator is not touched.
void tds_cursor_deallocated(TDSSOCKET *tds, TDSCURSOR *cursor)
{
	// kept aside: dropping cur_cursor's reference may free a cursor that is not in the list
	const TDS_INT cursor_id = cursor->cursor_id;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : freeing cursor_id %d\n", cursor_id);
	// Code that sets cur_cursor must take a reference for it, because one is dropped here.
	if (tds->cur_cursor == cursor) {
		tds->cur_cursor = nullptr;
		tds_release_cursor(tds, cursor);
	}
	if (!tds->cursors) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : no allocated cursors %d\n", cursor_id);
		return;
	}
	// The search compares addresses and does not look inside cursor, which may already have been
	// freed by the release above.
	TDSCURSOR **p = &tds->cursors;
	while (*p && *p != cursor)
		p = &(*p)->next;
	if (!*p) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : cannot find cursor_id %d\n", cursor_id);
		return;
	}
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : cursor_id %d found\n", cursor_id);
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : relinking list\n");
	*p = cursor->next;
	cursor->next = nullptr;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_cursor_deallocated() : relinked list\n");
	// Comes last because it may free the cursor, whose next pointer was needed for the relinking.
	tds_release_cursor(tds, cursor);
}
