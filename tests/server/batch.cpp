/*
 * Reading a batch: the statements the server answers itself, where the text SQLite gets
 * stops, the few T-SQL spellings SQLite does not know, and text encodings.
 */

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testserver.h"

// Turns the text of a client batch into either a recognised server statement or SQL that SQLite
// accepts, and converts text between encodings. srv_parse_builtin tries the specialised parsers
// first, then matches the leading word and reports the kind, the values and, in `length`, how much
// text was used. For other text, srv_sqlite_chunk finds where a statement of the server's own cuts
// in, and srv_batch_to_sqlite rewrites literals and exact column types; srv_declared_type takes
// the marker added there out again. No state is kept between calls.
bool srv_ieq(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

namespace {

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$'; }

/* the word at `at` (letters, digits, _ @ # $) */
std::string_view word_at(std::string_view sql, size_t at)
{
	size_t end = at;
	while (end < sql.size() && word_char(sql[end]))
		++end;
	return sql.substr(at, end - at);
}

// Decides where one statement gives way to the next when no ';' stands between them. SET options,
// the builtin selects, the line scan and the end of a CREATE TABLE all rely on this list, so a
// word added here affects all of them.
bool starts_statement(std::string_view w)
{
	static const char *const words[] = {"use", "set", "select", "print", "raiserror", "waitfor", "insert",
					    "update", "delete", "create", "drop", "begin", "commit", "rollback",
					    "exec", "execute", "declare", "if", "alter", "with"};
	for (const char *k : words)
		if (srv_ieq(w, k))
			return true;
	return false;
}

/* a quoted literal at `at` ('..' with '' inside, optionally after N); its end in *end */
bool literal_at(std::string_view sql, size_t at, std::string *text, size_t *end)
{
	// The N prefix counts only when a quote follows at once, so a word such as `name` is not taken
	// for a literal.
	if (at < sql.size() && (sql[at] == 'N' || sql[at] == 'n') && at + 1 < sql.size() && sql[at + 1] == '\'')
		++at;
	if (at >= sql.size() || (sql[at] != '\'' && sql[at] != '"'))
		return false;
	char q = sql[at];
	std::string out;
	for (size_t i = at + 1; i < sql.size(); ++i) {
		if (sql[i] == q) {
			// A doubled quote stands for one: 'it''s' yields it's, and the scan jumps over the
			// second quote. Text that runs out before a lone closing quote returns false and
			// leaves *text and *end untouched.
			if (i + 1 < sql.size() && sql[i + 1] == q) {
				out.push_back(q);
				++i;
				continue;
			}
			*text = out;
			*end = i + 1;
			return true;
		}
		out.push_back(sql[i]);
	}
	return false;
}

bool int_at(std::string_view sql, size_t at, long *v, size_t *end)
{
	size_t i = at;
	if (i < sql.size() && (sql[i] == '-' || sql[i] == '+'))
		++i;
	size_t digits = i;
	while (i < sql.size() && isdigit(static_cast<unsigned char>(sql[i])))
		++i;
	// At least one digit must follow the sign, and at most nine may, so the value fits a 32-bit
	// long and strtol cannot overflow.
	if (i == digits || i - digits > 9)
		return false;
	*v = strtol(std::string(sql.substr(at, i - at)).c_str(), nullptr, 10);
	*end = i;
	return true;
}

/* blanks only, not comments: used inside one statement */
size_t skip_ws(std::string_view sql, size_t at)
{
	while (at < sql.size() && isspace(static_cast<unsigned char>(sql[at])))
		++at;
	return at;
}

/* the rest of a line, stopping before a ';' */
size_t line_end(std::string_view sql, size_t at)
{
	while (at < sql.size() && sql[at] != '\n' && sql[at] != ';')
		++at;
	return at;
}

/* true when only blanks, a ';' or a new statement follow on the line */
bool statement_ends(std::string_view sql, size_t at)
{
	size_t i = at;
	while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r'))
		++i;
	if (i >= sql.size() || sql[i] == '\n' || sql[i] == ';')
		return true;
	// A statement word counts only after at least one blank. `select @@spid select 1` therefore
	// ends at @@spid, while `select @@spid, 1` does not end there and is not answered as a
	// builtin.
	return i > at && starts_statement(word_at(sql, i));
}

// Picks one to four bytes by the size of the code point: U+20AC takes the three-byte branch and
// gives E2 82 AC. Surrogates are not checked here, so the UCS-2 converter replaces lone ones
// before it calls this.
void append_utf8(std::string &out, uint32_t cp)
{
	if (cp < 0x80) {
		out.push_back(static_cast<char>(cp));
	} else if (cp < 0x800) {
		out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else if (cp < 0x10000) {
		out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	} else {
		out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
	}
}

/* next code point of UTF-8 text; malformed bytes give U+FFFD, one byte at a time */
uint32_t next_cp(std::string_view s, size_t *i)
{
	unsigned char c = static_cast<unsigned char>(s[*i]);
	// n is the number of continuation bytes the lead byte calls for, or -1 for a byte that cannot
	// lead. The mask 0x3F >> n below keeps the lead's own bits: for E2 82 AC, n is 2, and 0x2,
	// 0x02 and 0x2C join to 0x20AC.
	int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
	if (n == 0) {
		++*i;
		return c;
	}
	if (n < 0 || *i + static_cast<size_t>(n) >= s.size()) {
		++*i;
		return 0xFFFD;
	}
	uint32_t cp = c & (0x3F >> n);
	for (int k = 1; k <= n; ++k) {
		unsigned char d = static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]);
		// On a bad continuation only the lead byte is passed over, so a valid character that
		// begins inside the broken sequence is still decoded.
		if ((d & 0xC0) != 0x80) {
			++*i;
			return 0xFFFD;
		}
		cp = (cp << 6) | (d & 0x3F);
	}
	*i += static_cast<size_t>(n) + 1;
	return cp > 0x10FFFF ? 0xFFFD : cp;
}

} // namespace

// Repeats until a pass meets neither blank, ';' nor comment, since these may follow one another in
// any order. An unclosed block comment takes the rest of the text, so the result can be
// sql.size().
size_t srv_skip_blank(std::string_view sql, size_t at)
{
	for (;;) {
		while (at < sql.size() && (isspace(static_cast<unsigned char>(sql[at])) || sql[at] == ';'))
			++at;
		if (sql.substr(at, 2) == "--") {
			while (at < sql.size() && sql[at] != '\n')
				++at;
		} else if (sql.substr(at, 2) == "/*") {
			size_t close = sql.find("*/", at + 2);
			at = close == std::string_view::npos ? sql.size() : close + 2;
		} else {
			return at;
		}
	}
}

// Takes hours and minutes, optional seconds and up to three fraction digits, and writes *ms only
// on success. `1:30` fills the first two parts with 1 and 30 and gives 5400000 ms.
bool srv_parse_delay(std::string_view text, long *ms)
{
	long part[3] = {0, 0, 0};
	int n = 0;
	size_t i = 0;
	while (n < 3) {
		size_t end;
		long v;
		if (!int_at(text, i, &v, &end) || v < 0)
			return false;
		part[n++] = v;
		i = end;
		if (i < text.size() && text[i] == ':') {
			++i;
			continue;
		}
		break;
	}
	long frac = 0;
	if (i < text.size() && text[i] == '.') {
		size_t end;
		if (!int_at(text, i + 1, &frac, &end) || end - (i + 1) > 3)
			return false;
		// The fraction is padded to thousandths: in `0:0:1.5` the single digit 5 is multiplied
		// twice to 500, for 1500 ms in total.
		for (size_t d = end - (i + 1); d < 3; ++d)
			frac *= 10;
		i = end;
	}
	if (i != text.size() || n < 2 || part[0] > 23 || part[1] > 59 || part[2] > 59)
		return false;
	*ms = ((part[0] * 60 + part[1]) * 60 + part[2]) * 1000 + frac;
	return true;
}

srv_stmt srv_parse_builtin(std::string_view sql)
{
	srv_stmt st;
	if (srv_parse_proc_group(sql, &st))
		return st;
	if (srv_parse_proc_stmt(sql, &st))
		return st;
	if (srv_parse_catalog(sql, &st))
		return st;
	// This has to run before the `set` branch below, which would otherwise take `set fmtonly on`
	// as an ordinary option and leave the query behind it as a statement of its own.
	if (srv_parse_bulk(sql, &st))
		return st;
	std::string_view w = word_at(sql, 0);
	size_t at = w.size();

	if (srv_ieq(w, "use")) {
		at = skip_ws(sql, at);
		st.kind = SRV_USE;
		if (at < sql.size() && (sql[at] == '[' || sql[at] == '"')) {
			char close = sql[at] == '[' ? ']' : '"';
			size_t end = sql.find(close, at + 1);
			if (end == std::string_view::npos) {
				// Without the closing mark there is no telling where the name ends, so all the
				// remaining text is used up.
				st.bad = true;
				st.length = sql.size();
				return st;
			}
			st.text = std::string(sql.substr(at + 1, end - at - 1));
			at = end + 1;
		} else {
			std::string_view name = word_at(sql, at);
			st.text = std::string(name);
			at += name.size();
		}
		st.bad = st.text.empty();
		st.length = at;
		return st;
	}
	if (srv_ieq(w, "set")) {
		// options run to the end of the line or the next statement on it
		st.kind = SRV_SET;
		size_t i = at;
		for (;;) {
			i = skip_ws(sql, i);
			if (i >= sql.size() || sql[i] == ';')
				break;
			std::string_view next = word_at(sql, i);
			if (next.empty()) {
				++i;
				continue;
			}
			// A statement word ends the options, so `set nocount on select 1` stops before select.
			// The word one blank after `set` is exempt and is read as the option itself.
			if (starts_statement(next) && i > at + 1)
				break;
			i += next.size();
		}
		st.length = i;
		return st;
	}
	if (srv_ieq(w, "select")) {
		size_t i = skip_ws(sql, at);
		std::string_view v = word_at(sql, i);
		srv_stmt_kind k = srv_ieq(v, "@@spid")	       ? SRV_SPID
				  : srv_ieq(v, "@@version")	       ? SRV_VERSION
				  : srv_ieq(v, "@@max_precision") ? SRV_MAX_PRECISION
							       : SRV_NONE;
		if (k != SRV_NONE && statement_ends(sql, i + v.size())) {
			st.kind = k;
			st.length = i + v.size();
		}
		return st;
	}
	if (srv_ieq(w, "print")) {
		st.kind = SRV_PRINT;
		size_t end;
		if (!literal_at(sql, skip_ws(sql, at), &st.text, &end)) {
			st.bad = true;
			end = line_end(sql, at);
		}
		st.length = end;
		return st;
	}
	if (srv_ieq(w, "raiserror")) {
		st.kind = SRV_RAISERROR;
		size_t i = skip_ws(sql, at);
		bool paren = i < sql.size() && sql[i] == '(';
		if (paren)
			i = skip_ws(sql, i + 1);
		long sev = 0, state = 0;
		size_t end;
		bool ok = literal_at(sql, i, &st.text, &end);
		if (ok) {
			i = skip_ws(sql, end);
			ok = i < sql.size() && sql[i] == ',' && int_at(sql, skip_ws(sql, i + 1), &sev, &end);
		}
		if (ok) {
			i = skip_ws(sql, end);
			ok = i < sql.size() && sql[i] == ',' && int_at(sql, skip_ws(sql, i + 1), &state, &end);
		}
		if (ok) {
			i = skip_ws(sql, end);
			if (paren)
				ok = i < sql.size() && sql[i++] == ')';
		}
		// Severity may be 0 to 25 and state -1 to 255; a state of -1 is then reported as 1.
		ok = ok && sev >= 0 && sev <= 25 && state >= -1 && state <= 255;
		if (ok && srv_ieq(word_at(sql, skip_ws(sql, i)), "with"))
			i = line_end(sql, i);
		st.severity = static_cast<int>(sev);
		st.state = state < 0 ? 1 : static_cast<int>(state);
		st.bad = !ok;
		// A malformed statement is used up to the end of its line or the next ';', so what follows
		// can still be parsed.
		st.length = ok ? i : line_end(sql, at);
		return st;
	}
	if (srv_ieq(w, "waitfor")) {
		st.kind = SRV_WAITFOR;
		size_t i = skip_ws(sql, at);
		std::string_view d = word_at(sql, i);
		size_t end;
		if (!srv_ieq(d, "delay") || !literal_at(sql, skip_ws(sql, i + d.size()), &st.text, &end)) {
			st.bad = true;
			end = line_end(sql, at);
		}
		st.length = end;
		return st;
	}
	return st;
}

namespace {

/* offsets of the lines (after the first) whose first word passes `wanted`, outside literals and comments */
template <typename F>
std::vector<size_t> line_starts(std::string_view sql, F wanted, bool first_only)
{
	std::vector<size_t> out;
	bool line_start = false;
	for (size_t i = 0; i < sql.size();) {
		char c = sql[i];
		if (c == '\'' || c == '"' || c == '[') {
			char close = c == '[' ? ']' : c;
			size_t end = sql.find(close, i + 1);
			// A doubled quote needs no case of its own: the second quote opens another quoted
			// stretch, which the next pass skips like the first.
			i = end == std::string_view::npos ? sql.size() : end + 1;
			line_start = false;
			continue;
		}
		if (sql.substr(i, 2) == "--") {
			while (i < sql.size() && sql[i] != '\n')
				++i;
			continue;
		}
		if (sql.substr(i, 2) == "/*") {
			size_t end = sql.find("*/", i + 2);
			i = end == std::string_view::npos ? sql.size() : end + 2;
			continue;
		}
		if (c == '\n') {
			line_start = true;
			++i;
			continue;
		}
		if (isspace(static_cast<unsigned char>(c))) {
			++i;
			continue;
		}
		if (line_start && wanted(word_at(sql, i))) {
			out.push_back(i);
			if (first_only)
				return out;
		}
		line_start = false;
		++i;
	}
	return out;
}

} // namespace

size_t srv_sqlite_chunk(std::string_view sql)
{
	// SQLite must not see a statement it does not know: its text stops before a line that
	// starts with one of the server's own statements.
	auto own = [](std::string_view w) {
		return srv_ieq(w, "print") || srv_ieq(w, "raiserror") || srv_ieq(w, "waitfor") || srv_ieq(w, "use");
	};
	std::vector<size_t> at = line_starts(sql, own, true);
	return at.empty() ? sql.size() : at[0];
}

std::vector<size_t> srv_statement_starts(std::string_view sql)
{
	return line_starts(sql, starts_statement, false);
}

// SQLite gives a column TEXT affinity when its declared type contains `text`, which this word
// supplies. A bare `numeric` would have NUMERIC affinity, and long decimals would be stored as
// floating point.
const char *const srv_exact_marker = "exact_text";

// Removes the marker together with one space before it, so `numeric exact_text(10,2)` becomes
// `numeric(10,2)`. It must stand as a whole word; a longer name that merely contains it is kept.
std::string srv_declared_type(std::string_view decl)
{
	std::string out(decl);
	const size_t n = strlen(srv_exact_marker);
	for (size_t at = 0; at + n <= out.size(); ++at) {
		if (!srv_ieq(std::string_view(out).substr(at, n), srv_exact_marker) || (at > 0 && word_char(out[at - 1])) ||
		    (at + n < out.size() && word_char(out[at + n])))
			continue;
		size_t from = at > 0 && out[at - 1] == ' ' ? at - 1 : at;
		out.erase(from, at + n - from);
		at = from;
	}
	return out;
}

namespace {

bool exact_type_word(std::string_view w)
{
	return srv_ieq(w, "money") || srv_ieq(w, "smallmoney") || srv_ieq(w, "numeric") || srv_ieq(w, "decimal") || srv_ieq(w, "dec");
}

/*
 * A number SQLite would keep only approximately: more than 15 significant digits and no exponent,
 * or an integer beyond 64 bits. Its end goes to *end either way.
 */
bool long_number_at(std::string_view sql, size_t at, size_t *end)
{
	size_t i = at, significant = 0;
	bool point = false;
	std::string whole;	/* integer digits without leading zeros */
	for (; i < sql.size(); ++i) {
		char c = sql[i];
		if (c == '.' && !point) {
			point = true;
			continue;
		}
		if (!isdigit(static_cast<unsigned char>(c)))
			break;
		if (!point && (c != '0' || !whole.empty()))
			whole.push_back(c);
		if (c != '0' || significant > 0)
			++significant;
	}
	*end = i;
	// an exponent, or a number run into a name, is left as it is
	if (i < sql.size() && (word_char(sql[i]) || sql[i] == '.'))
		return false;
	if (point)
		return significant > 15;
	// Digit strings of equal length compare like numbers, which is why leading zeros were left
	// out. The bound is 2^63 rather than 2^63 - 1 because the sign is not part of `whole`, and
	// -9223372036854775808 still fits 64 bits.
	return whole.size() > 19 || (whole.size() == 19 && whole > "9223372036854775808");
}

/* whether a '-' or '+' at the end of `out` is a sign (not a subtraction); its position in *at */
bool sign_before(const std::string &out, size_t *at)
{
	size_t k = out.size();
	while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t'))
		--k;
	if (k == 0 || (out[k - 1] != '-' && out[k - 1] != '+'))
		return false;
	*at = k - 1;
	size_t m = k - 1;
	while (m > 0 && isspace(static_cast<unsigned char>(out[m - 1])))
		--m;
	if (m == 0 || out[m - 1] == '-')
		return m == 0;
	char p = out[m - 1];
	if (p == ')' || p == ']' || p == '\'' || p == '"' || p == '`')
		return false;
	if (!word_char(p))
		return true;
	size_t w = m;
	while (w > 0 && word_char(out[w - 1]))
		--w;
	std::string_view word = std::string_view(out).substr(w, m - w);
	// After a word the mark is a sign only where an operand has to follow: `then -5` holds a sign,
	// `price -5` a subtraction.
	static const char *const before_operand[] = {"select", "values", "where", "and", "or", "not", "when",
						     "then", "else", "between", "in", "return", "like", "is"};
	for (const char *k2 : before_operand)
		if (srv_ieq(word, k2))
			return true;
	return false;
}

} // namespace

std::string srv_batch_to_sqlite(std::string_view sql)
{
	// N'..' is plain text to SQLite, and 0x.. is a binary value, not a hexadecimal integer.
	// Exact types get text affinity at create table and alter table, and long numbers become
	// text, so that decimals and money keep all their digits.
	std::string out;
	out.reserve(sql.size());
	// A type word is marked only in IN_TABLE, right after a name, and either inside parentheses or
	// after the ADD of an ALTER. after_name tells a name from a type: in `(money money)` the '('
	// clears it, so just the second word gets the marker.
	enum { NO_TABLE, AFTER_CREATE, IN_TABLE } ddl = NO_TABLE;
	bool alter = false, added = false, after_name = false;
	int depth = 0;
	for (size_t i = 0; i < sql.size();) {
		char c = sql[i];
		if (c == '\'' || c == '"' || c == '[' || c == '`') {
			char close = c == '[' ? ']' : c;
			size_t end = sql.find(close, i + 1);
			end = end == std::string_view::npos ? sql.size() : end + 1;
			out.append(sql.substr(i, end - i));
			i = end;
			after_name = c != '\'';
			continue;
		}
		bool boundary = i == 0 || !word_char(sql[i - 1]);
		if (boundary && (c == 'N' || c == 'n') && i + 1 < sql.size() && sql[i + 1] == '\'') {
			++i;
			continue;
		}
		if (boundary && c == '0' && i + 1 < sql.size() && (sql[i + 1] == 'x' || sql[i + 1] == 'X')) {
			size_t end = i + 2;
			while (end < sql.size() && isxdigit(static_cast<unsigned char>(sql[end])))
				++end;
			if (end == sql.size() || !word_char(sql[end])) {
				std::string_view digits = sql.substr(i + 2, end - i - 2);
				out += "X'";
				// A blob literal needs an even number of hex digits, so 0xABC is padded in front
				// and becomes X'0ABC'.
				if (digits.size() % 2)
					out.push_back('0');
				out.append(digits);
				out.push_back('\'');
				i = end;
				continue;
			}
		}
		if (sql.substr(i, 2) == "--") {
			size_t end = sql.find('\n', i);
			end = end == std::string_view::npos ? sql.size() : end;
			out.append(sql.substr(i, end - i));
			i = end;
			continue;
		}
		if (boundary && (i == 0 || sql[i - 1] != '.') &&
		    (isdigit(static_cast<unsigned char>(c)) ||
		     (c == '.' && i + 1 < sql.size() && isdigit(static_cast<unsigned char>(sql[i + 1]))))) {
			size_t end;
			bool exact = long_number_at(sql, i, &end);
			size_t sign;
			if (exact) {
				std::string lit = "'";
				if (sign_before(out, &sign)) {
					// The sign moves inside the quotes, so `values (- 12345678901234567890)`
					// becomes `values ('-12345678901234567890')`. Left outside, the minus would
					// make SQLite turn the text back into a number. The erase also drops blanks
					// between sign and digits.
					lit.push_back(out[sign]);
					out.erase(sign);
				}
				out += lit;
				out.append(sql.substr(i, end - i));
				out.push_back('\'');
			} else {
				out.append(sql.substr(i, end - i));
			}
			i = end;
			after_name = false;
			continue;
		}
		if (boundary && word_char(c)) {
			std::string_view w = word_at(sql, i);
			out.append(w);
			i += w.size();
			// (a text converted before, such as a stored procedure's, has the word already)
			if (ddl == IN_TABLE && after_name && (depth > 0 || added) && exact_type_word(w) &&
			    !srv_ieq(word_at(sql, skip_ws(sql, i)), srv_exact_marker)) {
				out.push_back(' ');
				out += srv_exact_marker;
			}
			if (srv_ieq(w, "create") || srv_ieq(w, "alter")) {
				ddl = AFTER_CREATE;
				alter = srv_ieq(w, "alter");
				added = false;
				depth = 0;
			} else if (ddl == AFTER_CREATE && srv_ieq(w, "table")) {
				ddl = IN_TABLE;
			} else if (ddl == AFTER_CREATE && !srv_ieq(w, "temp") && !srv_ieq(w, "temporary")) {
				ddl = NO_TABLE;
			} else if (ddl == IN_TABLE && depth == 0 && starts_statement(w) && !srv_ieq(w, "if")) {
				// `if` is exempt because `create table if not exists t` has it ahead of the column
				// list, although it can also begin a statement.
				ddl = NO_TABLE;
			} else if (ddl == IN_TABLE && alter && srv_ieq(w, "add")) {
				added = true;
			}
			after_name = true;
			continue;
		}
		if (c == ';') {
			ddl = NO_TABLE;
		} else if (c == '(') {
			++depth;
		} else if (c == ')') {
			--depth;
		}
		if (!isspace(static_cast<unsigned char>(c)))
			after_name = false;
		out.push_back(c);
		++i;
	}
	return out;
}

std::string srv_utf8_to_ucs2le(std::string_view utf8)
{
	std::string out;
	out.reserve(utf8.size() * 2);
	for (size_t i = 0; i < utf8.size();) {
		uint32_t cp = next_cp(utf8, &i);
		auto put = [&](uint32_t u) {
			out.push_back(static_cast<char>(u & 0xff));
			out.push_back(static_cast<char>(u >> 8));
		};
		if (cp >= 0x10000) {
			// U+1F600 leaves 0xF600 here, which splits into D83D and DE00 and is written low byte
			// first as 3D D8 00 DE.
			cp -= 0x10000;
			put(0xD800 | (cp >> 10));
			put(0xDC00 | (cp & 0x3FF));
		} else {
			put(cp);
		}
	}
	return out;
}

std::string srv_ucs2le_to_utf8(std::string_view ucs2)
{
	std::string out;
	// An odd last byte is dropped. A high surrogate joins with a low one right after it, and a
	// surrogate without its partner becomes U+FFFD.
	for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
		uint32_t u = static_cast<unsigned char>(ucs2[i]) | (static_cast<unsigned char>(ucs2[i + 1]) << 8);
		if (u >= 0xD800 && u < 0xDC00 && i + 3 < ucs2.size()) {
			uint32_t lo = static_cast<unsigned char>(ucs2[i + 2]) | (static_cast<unsigned char>(ucs2[i + 3]) << 8);
			if (lo >= 0xDC00 && lo < 0xE000) {
				append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
				i += 2;
				continue;
			}
		}
		append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
	}
	return out;
}

std::string srv_utf8_to_latin1(std::string_view utf8)
{
	std::string out;
	for (size_t i = 0; i < utf8.size();) {
		uint32_t cp = next_cp(utf8, &i);
		// Code points below 0x100 equal their Latin-1 byte; the rest, including the U+FFFD of
		// malformed input, become '?'.
		out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
	}
	return out;
}

std::string srv_latin1_to_utf8(std::string_view latin1)
{
	std::string out;
	out.reserve(latin1.size());
	for (char c : latin1)
		append_utf8(out, static_cast<unsigned char>(c));
	return out;
}
