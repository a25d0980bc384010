/*
 * testserver -p PORT -U USER -P PASSWORD [-a ADDR] [-d DBFILE] [-v]
 *
 * A TDS server over SQLite for the suite's tests: one thread and one SQLite connection per
 * client, all on one database file. See README.md for what it understands.
 */

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tdsiconv.h"
#include "tdssrv.h"
#include "testserver.h"

std::atomic<bool> srv_stopping {false};

namespace {

bool g_verbose = false;
thread_local int t_client = 0;
int g_wake[2] = {-1, -1};

/* the largest request the server takes, so a client cannot make it use any amount of memory */
constexpr size_t max_request = 64u * 1024 * 1024;

} // namespace

/*
 * Every packet in and out goes through these two library calls; the link wraps them so that
 * -v can show each one, including the packets the library cuts a long reply into.
 */
int real_write_packet(TDSSOCKET *tds, unsigned char final) __asm__("__real__Z16tds_write_packetP10tds_socketh");
int wrap_write_packet(TDSSOCKET *tds, unsigned char final) __asm__("__wrap__Z16tds_write_packetP10tds_socketh");
int real_read_packet(TDSSOCKET *tds) __asm__("__real__Z15tds_read_packetP10tds_socket");
int wrap_read_packet(TDSSOCKET *tds) __asm__("__wrap__Z15tds_read_packetP10tds_socket");

int wrap_write_packet(TDSSOCKET *tds, unsigned char final)
{
	unsigned type = tds->out_flag, len = tds->out_pos;
	int rc = real_write_packet(tds, final);
	if (g_verbose)
		fprintf(stderr, "client %d: sent packet type %u, status %u, length %u%s\n", t_client, type, final, len,
			rc == TDS_SUCCEED ? "" : " (failed)");
	return rc;
}

int wrap_read_packet(TDSSOCKET *tds)
{
	int rc = real_read_packet(tds);
	if (g_verbose) {
		if (rc > 0)
			fprintf(stderr, "client %d: received packet type %u, status %u, length %u\n", t_client, tds->in_flag,
				tds->in_buf[1], tds->in_len);
		else
			fprintf(stderr, "client %d: connection closed\n", t_client);
	}
	return rc;
}

TDS_SMALLINT srv_done_status(const srv_session *s, int flags)
{
	if (s->db && !sqlite3_get_autocommit(s->db))
		flags |= TDS_DONE_INXACT;
	return static_cast<TDS_SMALLINT>(flags);
}

namespace {

const char *const server_version_text = "testserver 1.0 on SQLite ";

void send_done(srv_session *s, int flags, TDS_INT8 rows, bool more)
{
	tds_send_done(s->tds, s->done_token, srv_done_status(s, flags | (more ? TDS_DONE_MORE_RESULTS : 0)), rows);
}

/* a one-row, one-column result with no column name */
void send_single_value(srv_session *s, int type, const void *data, int len, bool more)
{
	std::unique_ptr<TDSRESULTINFO, void (*)(TDSRESULTINFO *)> info(tds_alloc_results(1), tds_free_results);
	if (!info)
		return;
	TDSCOLUMN *col = info->columns[0];
	col->column_type = static_cast<TDS_SMALLINT>(type);
	col->column_size = tds_srv_is_fixed_type(type) ? tds_get_size_by_type(type) : (len > 255 ? len : 255);
	col->column_data = static_cast<unsigned char *>(const_cast<void *>(data));
	col->column_cur_size = len;
	static const TDS_UCHAR collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
	memcpy(col->column_collation, collation, 5);
	tds_send_table_header(s->tds, info.get());
	tds_send_row(s->tds, info.get());
	col->column_data = nullptr;
	send_done(s, TDS_DONE_COUNT, 1, more);
}

/* ENVCHANGE of the collation: raw bytes that hold a zero, which the library writer cannot take */
void send_collation(TDSSOCKET *tds)
{
	static const unsigned char collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
	tds_put_byte(tds, TDS_ENVCHANGE_TOKEN);
	tds_put_smallint(tds, 3 + 5);
	tds_put_byte(tds, TDS_ENVCHG_COLLATION);
	tds_put_byte(tds, 5);
	tds_put_n(tds, collation, 5);
	tds_put_byte(tds, 0);
}

/*
 * LOGINACK from TDS 7.1 on carries the version numbers clients of those versions know
 * (7.1 0x71000001, 7.2 0x72090002), where the library writer puts major and minor bytes.
 */
void send_login_ack7(TDSSOCKET *tds, const char *progname)
{
	std::string name = srv_utf8_to_ucs2le(progname);
	TDS_UINT version = tds->tds_version >= 0x702 ? 0x72090002u : 0x71000001u;
	tds_put_byte(tds, TDS_LOGINACK_TOKEN);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(10 + name.size()));
	tds_put_byte(tds, 1);
	for (int shift = 24; shift >= 0; shift -= 8)
		tds_put_byte(tds, static_cast<unsigned char>(version >> shift));
	tds_put_byte(tds, static_cast<unsigned char>(name.size() / 2));
	tds_put_n(tds, name.data(), name.size());
	static const unsigned char progversion[4] = {1, 0, 0, 1};
	tds_put_n(tds, progversion, 4);
}

std::string ucs2_field(const std::string &rec, size_t pos)
{
	if (rec.size() < pos + 4)
		return {};
	auto u16 = [&](size_t at) {
		return static_cast<size_t>(static_cast<unsigned char>(rec[at]) | (static_cast<unsigned char>(rec[at + 1]) << 8));
	};
	size_t off = u16(pos), chars = u16(pos + 2);
	if (off > rec.size() || chars * 2 > rec.size() - off)
		return {};
	return srv_ucs2le_to_utf8(std::string_view(rec).substr(off, chars * 2));
}

/*
 * A 4.x/5.0 login message: every packet up to the last one. It is left in the input buffer as
 * one packet, so that the library's reader takes the record from it and the capability token
 * that follows the record (often in the second packet) stays in *rec.
 */
bool read_login_record(TDSSOCKET *tds, std::string *rec)
{
	constexpr size_t max_login = 64 * 1024;
	rec->assign(reinterpret_cast<char *>(tds->in_buf) + 8, tds->in_len - 8);
	while (!(tds->in_buf[1] & 1)) {
		if (tds_read_packet(tds) < 1 || tds->in_flag != TDS_PKT_LOGIN || rec->size() + tds->in_len > max_login)
			return false;
		rec->append(reinterpret_cast<char *>(tds->in_buf) + 8, tds->in_len - 8);
	}
	size_t len = 8 + rec->size();
	if (len > tds->in_buf_max) {
		auto *p = static_cast<unsigned char *>(realloc(tds->in_buf, len));
		if (!p)
			return false;
		tds->in_buf = p;
		tds->in_buf_max = static_cast<unsigned>(len);
	}
	memcpy(tds->in_buf + 8, rec->data(), rec->size());
	tds->in_buf[1] = 1;
	tds->in_len = static_cast<unsigned>(len);
	tds->in_pos = 8;
	return true;
}

/* the blocks of the client's capability token after a 5.0 login record (offset 568), or "" */
std::string client_capabilities(TDSSOCKET *tds, const std::string &rec)
{
	constexpr size_t at = 568;
	if (rec.size() < at + 3 || static_cast<unsigned char>(rec[at]) != TDS_CAPABILITY_TOKEN)
		return {};
	unsigned a = static_cast<unsigned char>(rec[at + 1]), b = static_cast<unsigned char>(rec[at + 2]);
	size_t len = tds->emul_little_endian ? a | (b << 8) : (a << 8) | b;
	if (len == 0 || len > rec.size() - at - 3)
		return {};
	return rec.substr(at + 3, len);
}

/*
 * The capability token of the reply: the client's own blocks, which tell it that the server
 * takes what it asked for; the library's fixed token when the client sent none.
 */
void send_capabilities(TDSSOCKET *tds, const std::string &client)
{
	if (client.empty()) {
		tds_send_capabilities_token(tds);
		return;
	}
	tds_put_byte(tds, TDS_CAPABILITY_TOKEN);
	tds_put_smallint(tds, static_cast<TDS_SMALLINT>(client.size()));
	tds_put_n(tds, client.data(), client.size());
}

bool do_login(srv_session *s)
{
	TDSSOCKET *tds = s->tds;
	tds->out_flag = TDS_PKT_REPLY;
	if (tds_read_packet(tds) < 1)
		return false;
	std::unique_ptr<TDSLOGIN, void (*)(TDSLOGIN *)> login(tds_alloc_login(), tds_free_login);
	if (!login)
		return false;
	auto first_payload = [&] { return std::string(reinterpret_cast<char *>(tds->in_buf) + 8, tds->in_len - 8); };

	std::string rec, database, capabilities;
	int packet_size = 0;
	switch (tds->in_flag) {
	case TDS_PKT_LOGIN: {
		if (!read_login_record(tds, &rec))
			return false;
		// the int2 byte-order byte of the record: 3 for least significant first
		tds->emul_little_endian = rec.size() > 124 && rec[124] == 3;
		tds->tds_version = 0x402;
		tds_read_login(tds, login.get());
		explicit_bzero(tds->in_buf + 8, tds->in_len - 8);
		packet_size = login->block_size ? login->block_size : 512;
		tds->tds_version = login->tds_version == 0x500 ? 0x500 : login->tds_version == 0x406 ? 0x406 : 0x402;
		capabilities = client_capabilities(tds, rec);
		break;
	}
	case TDS_PKT_PRELOGIN:
		tds->tds_version = 0x701;
		if (!srv_prelogin(s) || tds_read_packet(tds) < 1 || tds->in_flag != TDS_PKT_LOGIN7)
			return false;
		srv_after_login_record(s);
		[[fallthrough]];
	case TDS_PKT_LOGIN7: {
		if (tds->in_flag == TDS_PKT_LOGIN7 && tds->tds_version != 0x701)
			tds->tds_version = 0x700;
		rec = first_payload();
		if (tds7_read_login(tds, login.get()))
			return false;
		TDS_USMALLINT v = login->tds_version;
		tds->tds_version = v < 0x700 ? 0x700 : v > 0x702 ? 0x702 : v;
		tds->emul_little_endian = 1;
		// the packet size the client asks for: a little-endian int4 at offset 8 of the record
		if (rec.size() >= 12) {
			TDS_UINT asked = static_cast<unsigned char>(rec[8]) | (static_cast<unsigned char>(rec[9]) << 8) |
					 (static_cast<unsigned char>(rec[10]) << 16) |
					 (static_cast<TDS_UINT>(static_cast<unsigned char>(rec[11])) << 24);
			packet_size = asked > 32767 ? 32767 : static_cast<int>(asked);
		}
		if (packet_size == 0)
			packet_size = 4096;
		database = ucs2_field(rec, 68);
		break;
	}
	default:
		return false;
	}
	explicit_bzero(rec.data(), rec.size());
	if (packet_size < 512)
		packet_size = 512;
	if (packet_size > 32767)
		packet_size = 32767;

	const bool v7 = tds->tds_version >= 0x700;
	if (tds_dstr_cstr(&login->user_name) != s->opts->user || tds_dstr_cstr(&login->password) != s->opts->password) {
		srv_send_message(s, v7 ? 18456 : 4002, 1, 14,
				 v7 ? std::string("Login failed for user '") + tds_dstr_cstr(&login->user_name) + "'."
				    : std::string("Login failed."));
		tds_send_done_token(tds, TDS_DONE_ERROR, 0);
		tds_flush_packet(tds);
		return false;
	}

	if (!database.empty()) {
		std::string lower;
		for (char c : database)
			lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
		if (s->databases.count(lower))
			s->database = database;
	}
	tds_env_change(tds, TDS_ENVCHG_DATABASE, "", s->database.c_str());
	srv_send_message(s, 5701, 1, v7 ? 0 : 10, "Changed database context to '" + s->database + "'.");
	if (v7 || !login->suppress_language) {
		tds_env_change(tds, TDS_ENVCHG_LANGUAGE, "", "us_english");
		srv_send_message(s, 5703, 1, v7 ? 0 : 10, "Changed language setting to us_english.");
	}
	// Clients before TDS 7.1 (no collation) learn the character set here. A 4.2/5.0 client that
	// names utf8 in its login gets it; everything else is iso_1, as TDS 7 varchar already is.
	if (tds->tds_version < 0x701) {
		std::string asked;
		for (const char *p = tds_dstr_cstr(&login->server_charset); *p; ++p)
			asked.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p))));
		const char *charset = !v7 && asked == "utf8" ? "utf8" : "iso_1";
		s->latin1 = !v7 && asked != "utf8";
		tds_env_change(tds, TDS_ENVCHG_CHARSET, "", charset);
	}
	if (tds->tds_version >= 0x701)
		send_collation(tds);
	if (tds->tds_version >= 0x701)
		send_login_ack7(tds, "testserver");
	else
		tds_send_login_ack(tds, "testserver");
	if (tds->tds_version == 0x500)
		send_capabilities(tds, capabilities);
	std::string size_text = std::to_string(packet_size);
	tds_env_change(tds, TDS_ENVCHG_PACKET_SIZE, size_text.c_str(), size_text.c_str());
	// count 0 with the count bit: the client asks for its process id with select @@spid
	tds_send_done_token(tds, TDS_DONE_COUNT, 0);
	if (tds_flush_packet(tds) != TDS_SUCCEED)
		return false;
	if (packet_size != tds->env.block_size && !tds_realloc_socket(tds, packet_size))
		return false;
	return true;
}

void refresh_databases(srv_session *s)
{
	s->databases = {"master", "tempdb"};
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(s->db, "pragma database_list", -1, &st, nullptr) != SQLITE_OK)
		return;
	while (sqlite3_step(st) == SQLITE_ROW) {
		const unsigned char *name = sqlite3_column_text(st, 1);
		std::string lower;
		for (const unsigned char *p = name; p && *p; ++p)
			lower.push_back(static_cast<char>(tolower(*p)));
		if (!lower.empty())
			s->databases.insert(lower);
	}
	sqlite3_finalize(st);
}

void run_builtin(srv_session *s, const srv_stmt &st, bool more)
{
	const bool v7 = s->tds->tds_version >= 0x700;
	if (st.bad) {
		static const char *const names[] = {"", "use", "set", "select", "select", "print", "raiserror", "waitfor"};
		srv_send_message(s, 102, 1, 15, std::string("Incorrect syntax near '") + names[st.kind] + "'.");
		send_done(s, TDS_DONE_ERROR, 0, more);
		return;
	}
	switch (st.kind) {
	case SRV_USE: {
		refresh_databases(s);
		std::string lower;
		for (char c : st.text)
			lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
		if (!s->databases.count(lower)) {
			srv_send_message(s, 911, 1, 16,
					 "Database '" + st.text + "' does not exist. Make sure that the name is entered correctly.");
			send_done(s, TDS_DONE_ERROR, 0, more);
			return;
		}
		tds_env_change(s->tds, TDS_ENVCHG_DATABASE, s->database.c_str(), st.text.c_str());
		s->database = st.text;
		srv_send_message(s, 5701, 1, v7 ? 0 : 10, "Changed database context to '" + st.text + "'.");
		send_done(s, 0, 0, more);
		return;
	}
	case SRV_SET:
		send_done(s, 0, 0, more);
		return;
	case SRV_SPID: {
		TDS_INT spid = s->client_no;
		send_single_value(s, SYBINT4, &spid, 4, more);
		return;
	}
	case SRV_MAX_PRECISION: {
		TDS_INT precision = 38;
		send_single_value(s, SYBINT4, &precision, 4, more);
		return;
	}
	case SRV_VERSION: {
		std::string text = std::string(server_version_text) + sqlite3_libversion();
		send_single_value(s, v7 ? XSYBVARCHAR : SYBVARCHAR, text.data(), static_cast<int>(text.size()), more);
		return;
	}
	case SRV_PRINT:
		srv_send_message(s, 0, 1, 0, st.text);
		send_done(s, 0, 0, more);
		return;
	case SRV_RAISERROR:
		srv_send_message(s, 50000, st.state, st.severity, st.text);
		send_done(s, st.severity > 10 ? TDS_DONE_ERROR : 0, 0, more);
		return;
	case SRV_WAITFOR: {
		long ms;
		if (!srv_parse_delay(st.text, &ms)) {
			srv_send_message(s, 148, 1, 15,
					 "Incorrect time syntax in time string '" + st.text + "' used with WAITFOR.");
			send_done(s, TDS_DONE_ERROR, 0, more);
			return;
		}
		// whatever was answered so far goes out before the wait
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			if (left <= 0 || srv_stopping)
				break;
			int step = left > 100 ? 100 : static_cast<int>(left);
			auto before = std::chrono::steady_clock::now();
			if (srv_poll_cancel(s, step))
				return;
			// another request waiting does not end the delay; don't spin on it
			if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(step))
				std::this_thread::sleep_for(std::chrono::milliseconds(step));
		}
		send_done(s, 0, 0, more);
		return;
	}
	case SRV_CATALOG:
		srv_run_catalog(s, st, more);
		return;
	case SRV_PROC:
		srv_run_proc_stmt(s, st, more);
		return;
	case SRV_BULK:
		srv_run_bulk(s, st, more);
		return;
	case SRV_NONE:
		return;
	}
}

void run_batch(srv_session *s, const std::string &text)
{
	std::string sql = srv_batch_to_sqlite(text);
	size_t pos = srv_skip_blank(sql, 0);
	bool more_pending = true;	/* a final DONE is still owed */
	size_t counted = 0;		/* messages carry the line of their statement */
	s->line = 1;
	while (pos < sql.size() && !s->cancelled) {
		s->line += static_cast<int>(std::count(sql.begin() + static_cast<long>(counted), sql.begin() + static_cast<long>(pos), '\n'));
		counted = pos;
		std::string_view rest = std::string_view(sql).substr(pos);
		srv_stmt st = srv_parse_builtin(rest);
		if (st.kind != SRV_NONE) {
			size_t next = srv_skip_blank(sql, pos + st.length);
			run_builtin(s, st, next < sql.size());
			more_pending = next < sql.size();
			pos = next;
			continue;
		}
		size_t chunk = srv_sqlite_chunk(rest);
		if (chunk == 0)
			chunk = rest.size();
		sqlite3_stmt *stmt = nullptr;
		const char *tail = nullptr;
		int rc = sqlite3_prepare_v2(s->db, rest.data(), static_cast<int>(chunk), &stmt, &tail);
		if (rc != SQLITE_OK) {
			// statements one per line without a ';': the first prefix ending at a line
			// that starts a statement, when SQLite takes it whole
			std::string first_error = sqlite3_errmsg(s->db);
			int first_no = srv_msgno_for(s->db);
			for (size_t cut : srv_statement_starts(rest.substr(0, chunk))) {
				sqlite3_stmt *part = nullptr;
				const char *part_tail = nullptr;
				if (sqlite3_prepare_v2(s->db, rest.data(), static_cast<int>(cut), &part, &part_tail) == SQLITE_OK &&
				    part && srv_skip_blank(rest, static_cast<size_t>(part_tail - rest.data())) >= cut) {
					stmt = part;
					tail = rest.data() + cut;
					rc = SQLITE_OK;
					break;
				}
				sqlite3_finalize(part);
			}
			if (rc != SQLITE_OK) {
				if (s->cancelled)
					break;
				srv_send_message(s, first_no, 1, 16, first_error);
				send_done(s, TDS_DONE_ERROR, 0, false);
				more_pending = false;
				break;
			}
		}
		size_t used = tail ? static_cast<size_t>(tail - rest.data()) : chunk;
		if (used == 0)
			used = chunk;
		size_t next = srv_skip_blank(sql, pos + used);
		if (stmt) {
			srv_send_sqlite_statement(s, stmt, next < sql.size());
			more_pending = next < sql.size();
			sqlite3_finalize(stmt);
		}
		pos = next;
	}
	s->line = 0;
	if (s->dead)
		return;
	if (s->cancelled)
		tds_send_done_token(s->tds, srv_done_status(s, TDS_DONE_CANCELLED), 0);
	else if (more_pending)
		tds_send_done_token(s->tds, srv_done_status(s, 0), 0);
	tds_flush_packet(s->tds);
}

/* a whole request: its packets until the one marked last; false when the client is gone */
bool read_request(srv_session *s, int *type, std::string *payload)
{
	payload->clear();
	for (;;) {
		if (tds_read_packet(s->tds) < 1)
			return false;
		TDSSOCKET *tds = s->tds;
		if (tds->in_flag == TDS_PKT_CANCEL) {
			// a cancel ends whatever was being sent
			*type = TDS_PKT_CANCEL;
			payload->clear();
			return true;
		}
		*type = tds->in_flag;
		// a bulk-load message is read as it arrives: its rows need not fit in memory at once
		if (*type == TDS_PKT_BULK && payload->empty())
			return true;
		if (payload->size() + tds->in_len > max_request)
			return false;
		payload->append(reinterpret_cast<char *>(tds->in_buf) + 8, tds->in_len - 8);
		if (tds->in_buf[1] & 1)
			return true;
	}
}

/* the text of a request: TDS 7 text is UCS-2LE, after the header block from 7.2 on */
std::string query_text(srv_session *s, const std::string &payload)
{
	if (s->tds->tds_version < 0x700)
		return s->latin1 ? srv_latin1_to_utf8(payload) : payload;
	size_t skip = 0;
	if (s->tds->tds_version >= 0x702 && payload.size() >= 4) {
		skip = static_cast<unsigned char>(payload[0]) | (static_cast<unsigned char>(payload[1]) << 8) |
		       (static_cast<size_t>(static_cast<unsigned char>(payload[2])) << 16) |
		       (static_cast<size_t>(static_cast<unsigned char>(payload[3])) << 24);
		if (skip > payload.size())
			skip = payload.size();
	}
	return srv_ucs2le_to_utf8(std::string_view(payload).substr(skip));
}

/* the LANGUAGE token of a TDS 5.0 request, or false */
bool language_text(srv_session *s, const std::string &payload, std::string *text)
{
	if (payload.size() < 6 || static_cast<unsigned char>(payload[0]) != TDS_LANGUAGE_TOKEN)
		return false;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(payload.data()) + 1;
	TDS_UINT len = s->tds->emul_little_endian ? (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<TDS_UINT>(p[3]) << 24))
						  : ((static_cast<TDS_UINT>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
	if (len < 1 || len > payload.size() - 5)
		return false;
	*text = payload.substr(6, len - 1);	/* after the status byte */
	if (s->latin1)
		*text = srv_latin1_to_utf8(*text);
	return true;
}

int progress(void *arg)
{
	return srv_poll_cancel(static_cast<srv_session *>(arg), 0) || srv_stopping ? 1 : 0;
}

void serve_client(const srv_options *opts, int fd, int client_no, TDSCONTEXT *ctx)
{
	t_client = client_no;
	if (g_verbose)
		fprintf(stderr, "client %d: connected\n", client_no);
	srv_session s {};
	s.opts = opts;
	s.client_no = client_no;
	s.tds = tds_alloc_socket(ctx, 4096);
	if (!s.tds) {
		close(fd);
		return;
	}
	s.tds->s = fd;
	s.tds->state = TDS_IDLE;
	tds_iconv_open(s.tds, "UTF-8");
	// the connection never leaves this thread, so SQLite's per-call locking is only cost
	if (sqlite3_open_v2(opts->dbfile.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
			    nullptr) != SQLITE_OK) {
		fprintf(stderr, "testserver: cannot open %s: %s\n", opts->dbfile.c_str(), sqlite3_errmsg(s.db));
		sqlite3_close(s.db);
		tds_free_socket(s.tds);
		return;
	}
	sqlite3_busy_timeout(s.db, 10000);
	// large results read the file through the map rather than a read call per page
	sqlite3_exec(s.db, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
	srv_catalog_open(s.db);
	sqlite3_progress_handler(s.db, 1000, progress, &s);
	refresh_databases(&s);

	if (do_login(&s)) {
		std::string payload, text;
		int type;
		while (!s.dead && !srv_stopping && read_request(&s, &type, &payload)) {
			s.cancelled = false;
			switch (type) {
			case TDS_PKT_QUERY:
				run_batch(&s, query_text(&s, payload));
				break;
			case TDS_PKT_NORMAL:
				if (language_text(&s, payload, &text)) {
					run_batch(&s, text);
				} else {
					srv_send_message(&s, 3805, 1, 16, "The test server takes only LANGUAGE requests in TDS 5.0.");
					tds_send_done_token(s.tds, srv_done_status(&s, TDS_DONE_ERROR), 0);
					tds_flush_packet(s.tds);
				}
				break;
			case TDS_PKT_CANCEL:
				tds_send_done_token(s.tds, srv_done_status(&s, TDS_DONE_CANCELLED), 0);
				tds_flush_packet(s.tds);
				break;
			case TDS_PKT_RPC:
				srv_run_rpc(&s, payload);
				break;
			case TDS_PKT_BULK:
				if (!srv_run_bulk_load(&s))
					s.dead = true;
				break;
			default:
				s.dead = true;
				break;
			}
		}
	}
	sqlite3_close(s.db);
	tds_free_socket(s.tds);
	if (g_verbose)
		fprintf(stderr, "client %d: finished\n", client_no);
}

} // namespace

void srv_run_builtin(srv_session *s, const srv_stmt &st, bool more)
{
	run_builtin(s, st, more);
}

namespace {

struct client_slot {
	std::thread thread;
	int fd;			/* kept to shut the connection down at exit; the thread owns a copy */
	std::atomic<bool> done {false};
};

void on_signal(int)
{
	srv_stopping = true;
	if (g_wake[1] >= 0) {
		char c = 1;
		ssize_t n = write(g_wake[1], &c, 1);
		(void) n;
	}
}

int usage()
{
	fprintf(stderr, "usage: testserver -p PORT -U USER -P PASSWORD [-a ADDR] [-d DBFILE] [-v]\n"
			"                  [-E 0|1|2|3|missing|malformed [-C CERTFILE -K KEYFILE]]\n");
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	srv_options opts;
	bool have_user = false, have_password = false;
	int c;
	while ((c = getopt(argc, argv, "p:U:P:a:d:vE:C:K:")) != -1) {
		switch (c) {
		case 'p': {
			char *end;
			long v = strtol(optarg, &end, 10);
			if (*optarg == 0 || *end || v < 0 || v > 65535)
				return usage();
			opts.port = static_cast<int>(v);
			break;
		}
		case 'U': opts.user = optarg; have_user = true; break;
		case 'P': opts.password = optarg; have_password = true; break;
		case 'a': opts.addr = optarg; break;
		case 'd': opts.dbfile = optarg; break;
		case 'v': opts.verbose = true; break;
		case 'E':
			if (!strcmp(optarg, "missing"))
				opts.encrypt = SRV_ENCRYPT_MISSING;
			else if (!strcmp(optarg, "malformed"))
				opts.encrypt = SRV_ENCRYPT_MALFORMED;
			else if (optarg[0] >= '0' && optarg[0] <= '3' && !optarg[1])
				opts.encrypt = optarg[0] - '0';
			else
				return usage();
			break;
		case 'C': opts.cert = optarg; break;
		case 'K': opts.key = optarg; break;
		default: return usage();
		}
	}
	if (opts.port < 0 || !have_user || !have_password || optind != argc)
		return usage();
	g_verbose = opts.verbose;
	if (!srv_tls_setup(&opts))
		return 1;

	std::string tempdb;
	if (opts.dbfile.empty()) {
		const char *dir = getenv("TMPDIR");
		std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/testserver-XXXXXX";
		int tfd = mkstemp(tmpl.data());
		if (tfd < 0) {
			perror("testserver: mkstemp");
			return 1;
		}
		close(tfd);
		tempdb = opts.dbfile = tmpl;
	}
	auto remove_temp = [&] {
		if (tempdb.empty())
			return;
		for (const char *suffix : {"", "-journal", "-wal", "-shm"})
			unlink((tempdb + suffix).c_str());
	};

	sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(opts.port));
	if (inet_pton(AF_INET, opts.addr.c_str(), &sin.sin_addr) != 1) {
		fprintf(stderr, "testserver: bad address %s\n", opts.addr.c_str());
		remove_temp();
		return 1;
	}
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int on = 1;
	if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
	    bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(listener, 64) != 0) {
		perror("testserver: listen");
		remove_temp();
		return 1;
	}
	socklen_t slen = sizeof(sin);
	getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &slen);

	if (pipe2(g_wake, O_CLOEXEC) != 0) {
		perror("testserver: pipe");
		remove_temp();
		return 1;
	}
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);

	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	{
		// the character-set tables are set up once, before any thread uses them
		TDSSOCKET *probe = tds_alloc_socket(ctx, 512);
		if (probe) {
			tds_iconv_open(probe, "UTF-8");
			tds_free_socket(probe);
		}
	}

	printf("listening on %d\n", ntohs(sin.sin_port));
	fflush(stdout);
	// the library's login reader prints on standard output; keep that stream for the line above
	dup2(STDERR_FILENO, STDOUT_FILENO);

	std::list<client_slot> clients;
	int next_client = 1;
	while (!srv_stopping) {
		pollfd p[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
		if (poll(p, 2, 1000) < 0 && errno != EINTR)
			break;
		for (auto it = clients.begin(); it != clients.end();) {
			if (it->done) {
				it->thread.join();
				close(it->fd);
				it = clients.erase(it);
			} else {
				++it;
			}
		}
		if (srv_stopping || !(p[0].revents & POLLIN))
			continue;
		int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
		if (own < 0) {
			close(fd);
			continue;
		}
		setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof(on));
		client_slot &slot = clients.emplace_back();
		slot.fd = fd;
		int no = next_client++;
		slot.thread = std::thread([&opts, own, no, ctx, &slot] {
			serve_client(&opts, own, no, ctx);
			slot.done = true;
		});
	}

	close(listener);
	for (client_slot &slot : clients)
		shutdown(slot.fd, SHUT_RDWR);
	for (client_slot &slot : clients) {
		slot.thread.join();
		close(slot.fd);
	}
	tds_free_context(ctx);
	remove_temp();
	return 0;
}
