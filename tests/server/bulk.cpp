/*
 * What bulk-copy clients send besides their INSERT statements: `truncate table NAME`, and a
 * query between `set fmtonly on` and `set fmtonly off`, answered with its columns and no rows.
 */

#include <cctype>
#include <string>

#include "tdssrv.h"
#include "testserver.h"

namespace {

bool ieq_prefix(std::string_view sql, size_t at, std::string_view word)
{
	if (sql.size() - at < word.size())
		return false;
	for (size_t i = 0; i < word.size(); ++i)
		if (tolower(static_cast<unsigned char>(sql[at + i])) != word[i])
			return false;
	size_t end = at + word.size();
	return end == sql.size() || !(isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_');
}

size_t skip_spaces(std::string_view sql, size_t at)
{
	while (at < sql.size() && isspace(static_cast<unsigned char>(sql[at])))
		++at;
	return at;
}

/* a table name: plain, [bracketed] or "quoted" parts joined by dots; its end, or npos */
size_t name_end(std::string_view sql, size_t at)
{
	size_t i = at;
	for (;;) {
		if (i < sql.size() && (sql[i] == '[' || sql[i] == '"')) {
			size_t close = sql.find(sql[i] == '[' ? ']' : '"', i + 1);
			if (close == std::string_view::npos)
				return std::string_view::npos;
			i = close + 1;
		} else {
			while (i < sql.size() && (isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '#'))
				++i;
		}
		if (i < sql.size() && sql[i] == '.') {
			++i;
			continue;
		}
		return i > at ? i : std::string_view::npos;
	}
}

/* "set fmtonly off" at or after `from`, outside quoted text */
size_t find_fmtonly_off(std::string_view sql, size_t from, size_t *end)
{
	for (size_t i = from; i < sql.size(); ++i) {
		char c = sql[i];
		if (c == '\'' || c == '"' || c == '[') {
			size_t close = sql.find(c == '[' ? ']' : c, i + 1);
			if (close == std::string_view::npos)
				return std::string_view::npos;
			i = close;
			continue;
		}
		if ((i == 0 || !isalnum(static_cast<unsigned char>(sql[i - 1]))) && ieq_prefix(sql, i, "set")) {
			size_t j = skip_spaces(sql, i + 3);
			if (!ieq_prefix(sql, j, "fmtonly"))
				continue;
			j = skip_spaces(sql, j + 7);
			if (!ieq_prefix(sql, j, "off"))
				continue;
			*end = j + 3;
			return i;
		}
	}
	return std::string_view::npos;
}

} // namespace

bool srv_parse_bulk(std::string_view sql, srv_stmt *st)
{
	if (ieq_prefix(sql, 0, "truncate")) {
		size_t at = skip_spaces(sql, 8);
		if (!ieq_prefix(sql, at, "table"))
			return false;
		at = skip_spaces(sql, at + 5);
		size_t end = name_end(sql, at);
		if (end == std::string_view::npos)
			return false;
		st->kind = SRV_BULK;
		st->text = "delete from " + std::string(sql.substr(at, end - at));
		st->length = end;
		return true;
	}
	if (ieq_prefix(sql, 0, "set")) {
		size_t at = skip_spaces(sql, 3);
		if (!ieq_prefix(sql, at, "fmtonly"))
			return false;
		at = skip_spaces(sql, at + 7);
		if (!ieq_prefix(sql, at, "on"))
			return false;
		at += 2;
		size_t end = 0;
		size_t off = find_fmtonly_off(sql, at, &end);
		if (off == std::string_view::npos)
			return false;
		std::string_view query = sql.substr(at, off - at);
		while (!query.empty() && (isspace(static_cast<unsigned char>(query.back())) || query.back() == ';'))
			query.remove_suffix(1);
		if (skip_spaces(query, 0) >= query.size())
			return false;
		st->kind = SRV_BULK;
		st->text = "select * from (" + std::string(query) + ") limit 0";
		st->length = end;
		return true;
	}
	return false;
}

void srv_run_bulk(srv_session *s, const srv_stmt &st, bool more)
{
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(s->db, st.text.c_str(), static_cast<int>(st.text.size()), &stmt, nullptr) != SQLITE_OK ||
	    !stmt) {
		srv_send_message(s, srv_msgno_for(s->db), 1, 16, sqlite3_errmsg(s->db));
		sqlite3_finalize(stmt);
		tds_send_done_token(s->tds, static_cast<TDS_SMALLINT>(TDS_DONE_ERROR | (more ? TDS_DONE_MORE_RESULTS : 0)), 0);
		return;
	}
	srv_send_sqlite_statement(s, stmt, more);
	sqlite3_finalize(stmt);
}
