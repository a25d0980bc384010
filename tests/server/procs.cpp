/*
 * Stored procedures that run: `exec` in a batch and RPC requests of TDS 7 call the procedures
 * whose texts catalog.cpp keeps in the shared database (so every client sees them, and
 * sp_helptext shows them); `drop procedure` removes one. A body runs statement by statement
 * with the parameters bound as SQLite's named parameters (@name).
 */

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tdssrv.h"
#include "testserver.h"

namespace {

/* the value of a parameter */
struct proc_value {
	// Says which of i, d and t counts. The others may hold leftovers, because coerce converts in
	// place without clearing them.
	enum kind_t { NUL, INT, FLT, TEXT } kind = NUL;
	sqlite3_int64 i = 0;
	double d = 0;
	std::string t;
};

/* what a declared type becomes on the wire when the parameter is returned */
enum param_class { P_INT, P_FLT, P_CHAR, P_NCHAR, P_OTHER };

// One declared parameter. parse_create fills it, taking cls and size from class_of; the type text
// is kept as well, for messages and to tell bit from the other integers.
struct proc_param {
	std::string name;	/* with its @ */
	std::string type;	/* as declared, lower case */
	param_class cls = P_OTHER;
	int size = 0;		/* bytes of an integer or float, characters of a string */
	bool output = false;
	bool has_default = false;
	// Meaningful only with has_default, and already coerced to the class, so call_proc can copy it
	// without another check.
	proc_value def;
};

// Parsed anew from the stored text at each call, so a procedure dropped and created again takes
// effect at the next one. The order of params is the order of positional arguments and the index
// into frame::values.
struct proc_def {
	std::string name;
	std::vector<proc_param> params;
	std::string body;
	int body_line = 1;	/* line of the body's first character, the create statement's line being 1 */
};

/* SQL Server's limit, which also keeps a recursive procedure from exhausting the stack */
constexpr int max_nesting = 32;

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return out;
}


// The @ counts as part of a word, so "@p" is read whole and its first character tells a variable
// from a name.
bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$'; }

// Yields an empty view when no word stands there. `at` may equal the size but not pass it, as
// substr would throw.
std::string_view word_at(std::string_view sql, size_t at)
{
	size_t end = at;
	while (end < sql.size() && word_char(sql[end]))
		++end;
	return sql.substr(at, end - at);
}

// Crosses newlines, unlike skip_line_ws; the difference decides whether a construct may go on on
// the next line.
size_t skip_ws(std::string_view sql, size_t at)
{
	while (at < sql.size() && isspace(static_cast<unsigned char>(sql[at])))
		++at;
	return at;
}

/* blanks on the same line only */
size_t skip_line_ws(std::string_view sql, size_t at)
{
	while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\r'))
		++at;
	return at;
}

/* an object name: word, [word] or owner.word; the last part, in *name */
bool name_at(std::string_view sql, size_t at, std::string *name, size_t *end)
{
	// Overwritten by each part, so the last one remains: [dbo].[my proc] gives "my proc". A dot
	// with nothing after it fails in the next turn.
	std::string part;
	for (;;) {
		if (at < sql.size() && sql[at] == '[') {
			size_t close = sql.find(']', at + 1);
			if (close == std::string_view::npos)
				return false;
			part = std::string(sql.substr(at + 1, close - at - 1));
			at = close + 1;
		} else {
			std::string_view w = word_at(sql, at);
			// A word with an @ in front is a variable and cannot name an object.
			if (w.empty() || w[0] == '@')
				return false;
			part = std::string(w);
			at += w.size();
		}
		if (at < sql.size() && sql[at] == '.') {
			++at;
			continue;
		}
		break;
	}
	// The results are written after this test only, so a failure leaves *name and *end as they
	// were.
	if (part.empty() || part.size() > 128)
		return false;
	*name = part;
	*end = at;
	return true;
}

/* a literal value: number, 'text' (N'' already plain), NULL */
bool value_at(std::string_view sql, size_t at, proc_value *v, size_t *end)
{
	if (at < sql.size() && (sql[at] == '\'' || sql[at] == '"')) {
		char q = sql[at];
		std::string out;
		for (size_t i = at + 1; i < sql.size(); ++i) {
			// A doubled quote stands for one and the scan goes on; a single one ends the value.
			// Text without a closing quote is no value.
			if (sql[i] == q) {
				if (i + 1 < sql.size() && sql[i + 1] == q) {
					out.push_back(q);
					++i;
					continue;
				}
				v->kind = proc_value::TEXT;
				v->t = out;
				*end = i + 1;
				return true;
			}
			out.push_back(sql[i]);
		}
		return false;
	}
	std::string_view w = word_at(sql, at);
	if (srv_ieq(w, "null")) {
		*v = proc_value {};
		*end = at + w.size();
		return true;
	}
	size_t i = at;
	if (i < sql.size() && (sql[i] == '-' || sql[i] == '+'))
		++i;
	// Remembered after the sign, so that a lone "-" is refused below for lack of digits.
	size_t digits = i;
	bool dot = false;
	while (i < sql.size() && (isdigit(static_cast<unsigned char>(sql[i])) || (sql[i] == '.' && !dot))) {
		dot |= sql[i] == '.';
		++i;
	}
	// A word character straight after the number, as in 12abc, means that this is no number.
	if (i == digits || (i < sql.size() && word_char(sql[i])))
		return false;
	std::string text(sql.substr(at, i - at));
	// strtoll reports overflow through errno but does not clear it on success, so it is cleared
	// first. 9223372036854775808 is one too large and goes on to be read as a float.
	errno = 0;
	if (!dot) {
		long long n = strtoll(text.c_str(), nullptr, 10);
		if (errno == 0) {
			v->kind = proc_value::INT;
			v->i = n;
			*end = i;
			return true;
		}
	}
	v->kind = proc_value::FLT;
	v->d = strtod(text.c_str(), nullptr);
	*end = i;
	return true;
}

// Expects the type in lower case. *size is set in both outcomes: the bytes of a number, the
// characters of a string, 255 for a type not in the table.
param_class class_of(const std::string &type, int *size)
{
	struct entry {
		const char *name;
		param_class cls;
		int size;
	};
	static const entry types[] = {
		{"tinyint", P_INT, 1}, {"smallint", P_INT, 2}, {"int", P_INT, 4}, {"integer", P_INT, 4},
		{"bigint", P_INT, 8}, {"bit", P_INT, 1}, {"real", P_FLT, 4}, {"float", P_FLT, 8},
		{"double", P_FLT, 8}, {"char", P_CHAR, 1}, {"varchar", P_CHAR, 255}, {"nchar", P_NCHAR, 1},
		{"nvarchar", P_NCHAR, 255},
	};
	std::string base = type.substr(0, type.find('('));
	for (const entry &e : types) {
		if (base != e.name)
			continue;
		*size = e.size;
		// A base shorter than the type means that a parenthesis follows. For varchar(20) the base
		// has 7 characters and the number starts at 8. varchar(max) reads as 0 and so keeps the
		// default of 255.
		if ((e.cls == P_CHAR || e.cls == P_NCHAR) && base.size() < type.size()) {
			int n = atoi(type.c_str() + base.size() + 1);
			*size = n >= 1 && n <= 8000 ? n : e.size;
		}
		return e.cls;
	}
	*size = 255;
	// Types such as decimal or datetime get no class of their own and are carried as text.
	return P_OTHER;
}

/* a value converted to what a parameter of this class holds; false when it cannot be */
bool coerce(const proc_param &p, proc_value *v)
{
	// NULL fits each class and stays as it is.
	if (v->kind == proc_value::NUL)
		return true;
	switch (p.cls) {
	case P_INT:
		if (v->kind == proc_value::FLT) {
			// Casting a double beyond the integer's range is undefined, so it is tested first;
			// written as a negation, the test refuses NaN too.
			if (!(v->d > -9.2e18 && v->d < 9.2e18))
				return false;
			v->i = static_cast<sqlite3_int64>(v->d);
		} else if (v->kind == proc_value::TEXT) {
			char *end;
			errno = 0;
			v->i = strtoll(v->t.c_str(), &end, 10);
			// The whole text has to be a number: "" fails as nothing was read, "12x" because *end
			// is not the terminator, and a value too large through errno.
			if (errno || end == v->t.c_str() || *end)
				return false;
		}
		// The kind changes only once the conversion has worked, so after a failure the caller can
		// still name the source type in its message.
		v->kind = proc_value::INT;
		// A bit holds 0 or 1, so 5 becomes 1.
		if (p.type == "bit")
			v->i = v->i != 0;
		return true;
	case P_FLT:
		if (v->kind == proc_value::INT) {
			v->d = static_cast<double>(v->i);
		} else if (v->kind == proc_value::TEXT) {
			char *end;
			v->d = strtod(v->t.c_str(), &end);
			if (end == v->t.c_str() || *end)
				return false;
		}
		v->kind = proc_value::FLT;
		return true;
	default:
		if (v->kind == proc_value::INT)
			v->t = std::to_string(v->i);
		else if (v->kind == proc_value::FLT) {
			char buf[40];
			// 17 significant digits are enough to get the same double back from the text.
			snprintf(buf, sizeof(buf), "%.17g", v->d);
			v->t = buf;
		}
		// The text is not cut to the declared length here; wire_for does that when the value is
		// returned.
		v->kind = proc_value::TEXT;
		return true;
	}
}

// NULL would be called varchar too, but coerce accepts it, so it does not reach an error message.
const char *value_type_name(const proc_value &v)
{
	return v.kind == proc_value::INT ? "int" : v.kind == proc_value::FLT ? "float" : "varchar";
}

/* `create proc[edure] NAME [(] [@p type [= default] [output], ...] [)] as BODY`; BODY runs to the end */
bool parse_create(std::string_view sql, proc_def *def, std::string *error)
{
	// Steps over the first two words without testing them; callers have to know already that they
	// are create and procedure.
	size_t at = skip_ws(sql, word_at(sql, 0).size());
	at = skip_ws(sql, at + word_at(sql, at).size());
	size_t end;
	// The texts put in *error are noun phrases, because the callers finish a sentence with them:
	// "expected a procedure name".
	if (!name_at(sql, at, &def->name, &end)) {
		*error = "a procedure name";
		return false;
	}
	at = skip_ws(sql, end);
	// Remembered, since a list opened with a parenthesis has to be closed with one.
	bool paren = at < sql.size() && sql[at] == '(';
	if (paren)
		at = skip_ws(sql, at + 1);
	while (at < sql.size() && sql[at] == '@') {
		proc_param p;
		std::string_view w = word_at(sql, at);
		p.name = std::string(w);
		at = skip_ws(sql, at + w.size());
		// Transact-SQL allows an `as` between name and type, as in "@p as int".
		if (srv_ieq(word_at(sql, at), "as"))
			at = skip_ws(sql, at + 2);
		std::string_view type = word_at(sql, at);
		if (type.empty() || type[0] == '@') {
			*error = "the type of " + p.name;
			return false;
		}
		p.type = lower(type);
		at += type.size();
		if (at < sql.size() && sql[at] == '(') {
			size_t close = sql.find(')', at);
			if (close == std::string_view::npos) {
				*error = "the type of " + p.name;
				return false;
			}
			// The length stays part of the type, as in "varchar(20)", where class_of finds it.
			p.type += lower(sql.substr(at, close + 1 - at));
			at = close + 1;
		}
		p.cls = class_of(p.type, &p.size);
		at = skip_ws(sql, at);
		if (at < sql.size() && sql[at] == '=') {
			// The default must be a literal that fits the type: "@n int = 'x'" is refused here and
			// not at the first call.
			if (!value_at(sql, skip_ws(sql, at + 1), &p.def, &end) || !coerce(p, &p.def)) {
				*error = "the default of " + p.name;
				return false;
			}
			p.has_default = true;
			at = skip_ws(sql, end);
		}
		std::string_view flag = word_at(sql, at);
		if (srv_ieq(flag, "output") || srv_ieq(flag, "out")) {
			p.output = true;
			at = skip_ws(sql, at + flag.size());
		}
		// Arguments are matched by name without regard to case, so @a and @A would be the same
		// parameter.
		for (const proc_param &q : def->params)
			if (srv_ieq(q.name, p.name)) {
				*error = "a second parameter " + p.name;
				return false;
			}
		def->params.push_back(std::move(p));
		if (at < sql.size() && sql[at] == ',')
			at = skip_ws(sql, at + 1);
		else
			break;
	}
	if (paren) {
		if (at >= sql.size() || sql[at] != ')') {
			*error = "')'";
			return false;
		}
		at = skip_ws(sql, at + 1);
	}
	// Passes over one option word, as in "with recompile", which has no effect here.
	if (srv_ieq(word_at(sql, at), "with")) {
		at = skip_ws(sql, at + 4);
		at = skip_ws(sql, at + word_at(sql, at).size());
	}
	if (!srv_ieq(word_at(sql, at), "as")) {
		*error = "'as'";
		return false;
	}
	at = srv_skip_blank(sql, at + 2);
	if (at >= sql.size()) {
		*error = "a procedure body";
		return false;
	}
	// Copied, because the text passed in may belong to a statement that find_proc finalizes.
	def->body = std::string(sql.substr(at));
	def->body_line = 1;
	for (size_t i = 0; i < at; ++i)
		def->body_line += sql[i] == '\n';
	return true;
}

/* one argument of an exec or RPC call */
struct proc_arg {
	std::string name;	/* @name = ..., or empty when positional */
	// For a variable this is filled in by call_proc, from the calling body's parameter.
	proc_value value;
	bool output = false;
	bool variable = false;	/* an @variable that receives an output value */
	std::string var_name;
};

/* `exec[ute] [@status =] NAME [arg, ...]`; the text it takes in *used */
bool parse_exec(std::string_view sql, std::string *name, std::vector<proc_arg> *args, size_t *used)
{
	// *used moves on after the name and after each complete argument, so it is useful even when
	// parsing fails later. If the name cannot be read it is left untouched.
	size_t at = skip_ws(sql, word_at(sql, 0).size());
	std::string_view w = word_at(sql, at);
	if (!w.empty() && w[0] == '@') {
		// a status variable: there are no batch variables, so it is taken and not set
		size_t eq = skip_ws(sql, at + w.size());
		// Without the equals sign `at` stays on the variable and name_at then fails.
		if (eq < sql.size() && sql[eq] == '=')
			at = skip_ws(sql, eq + 1);
	}
	size_t end;
	if (!name_at(sql, at, name, &end))
		return false;
	at = skip_line_ws(sql, end);
	*used = at;
	// Once an argument is given by name the following ones must be too: "p @b = 2, 1" is refused.
	bool named_seen = false;
	// A newline or semicolon ends the call. After a comma skip_ws crosses line ends, so a list may
	// continue on the next line if the comma comes first.
	while (at < sql.size() && sql[at] != '\n' && sql[at] != ';') {
		proc_arg a;
		w = word_at(sql, at);
		if (!w.empty() && w[0] == '@') {
			size_t eq = skip_ws(sql, at + w.size());
			// The equals sign tells a parameter's name from a variable passed by position: "@a =
			// 1" against "@x". After a name, w is read again to look at the value itself.
			if (eq < sql.size() && sql[eq] == '=') {
				a.name = std::string(w);
				named_seen = true;
				at = skip_ws(sql, eq + 1);
				w = word_at(sql, at);
			} else if (named_seen) {
				return false;
			}
		} else if (named_seen) {
			return false;
		}
		if (!w.empty() && w[0] == '@') {
			a.variable = true;
			a.var_name = std::string(w);
			end = at + w.size();
		} else if (!value_at(sql, at, &a.value, &end)) {
			return false;
		}
		at = skip_line_ws(sql, end);
		std::string_view flag = word_at(sql, at);
		if (srv_ieq(flag, "output") || srv_ieq(flag, "out")) {
			a.output = true;
			at = skip_line_ws(sql, at + flag.size());
		}
		args->push_back(std::move(a));
		*used = at;
		// Without a comma the call is complete, and what follows on the line belongs to the next
		// statement.
		if (at < sql.size() && sql[at] == ',')
			at = skip_ws(sql, at + 1);
		else
			break;
	}
	return true;
}

/* statements on the procedure texts catalog.cpp keeps */
const char *const proc_text_sql = "select text from main.testserver_procedures where lower(name) = lower(?1) order by number limit 1";
// No number in the condition: dropping takes the whole group, while the lookup above reads the
// member with the lowest number.
const char *const proc_drop_sql = "delete from main.testserver_procedures where lower(name) = lower(?1)";

/* the procedure's definition; false with *error set (syntax) or empty (no such procedure) */
bool find_proc(srv_session *s, const std::string &name, proc_def *def, std::string *error)
{
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(s->db, proc_text_sql, -1, &st, nullptr) != SQLITE_OK)
		return false;
	// Holds the statement until parse_create is done, because sql below points into SQLite's
	// memory and ends with it.
	std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(st, sqlite3_finalize);
	sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
	if (sqlite3_step(st) != SQLITE_ROW)
		return false;
	// The text is fetched before its byte count, the order SQLite asks for, as reading the text
	// may convert the value.
	const unsigned char *text = sqlite3_column_text(st, 0);
	std::string_view sql(text ? reinterpret_cast<const char *>(text) : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
	return parse_create(sql, def, error);
}

void send_done(srv_session *s, int flags, bool more)
{
	// done_token is switched by call_proc while a body runs, so the same code closes a statement
	// in a batch and one inside a procedure.
	tds_send_done(s->tds, s->done_token, srv_done_status(s, flags | (more ? TDS_DONE_MORE_RESULTS : 0)), 0);
}

void error(srv_session *s, int msgno, int severity, const std::string &text, bool more)
{
	// Sends the message and the done token together; callers must not send another done for the
	// same statement.
	srv_send_message(s, msgno, 1, severity, text);
	send_done(s, TDS_DONE_ERROR, more);
}

/* the first line after the first whose first word is one the body loop runs itself */
size_t body_chunk(std::string_view sql)
{
	// Looks at the first word of later lines, outside quotes and brackets, and cuts there if
	// run_body has to handle it. For "select 1\nset @a = 2" the answer is 9, the offset of set.
	size_t limit = srv_sqlite_chunk(sql);
	// False at the start, so that the statement's own first word does not end it at length 0.
	bool line_start = false;
	for (size_t i = 0; i < limit;) {
		char c = sql[i];
		// Quoted text is jumped over whole, so a line inside a string that begins with "set" does
		// not split the statement.
		if (c == '\'' || c == '"' || c == '[') {
			size_t close = sql.find(c == '[' ? ']' : c, i + 1);
			i = close == std::string_view::npos ? sql.size() : close + 1;
			line_start = false;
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
		if (line_start) {
			std::string_view w = word_at(sql, i);
			if (srv_ieq(w, "return") || srv_ieq(w, "exec") || srv_ieq(w, "execute") || srv_ieq(w, "set"))
				return i;
			// A plain select at a line start is no cut, as it may continue the statement, as in
			// "insert into t\nselect ...". Only the assigning form, select @p = ..., is.
			if (srv_ieq(w, "select")) {
				size_t at = skip_ws(sql, i + 6);
				std::string_view var = word_at(sql, at);
				size_t eq = skip_ws(sql, at + var.size());
				if (var.size() > 1 && var[0] == '@' && var[1] != '@' && eq < sql.size() && sql[eq] == '=')
					return i;
			}
		}
		line_start = false;
		// With line_start cleared, the rest of the line is not examined for keywords.
		++i;
	}
	return limit;
}

// Lives on call_proc's stack for one call; def is borrowed, and values[k] belongs to
// def->params[k].
struct frame {
	const proc_def *def;
	std::vector<proc_value> values;		/* one per parameter */
};

/* the body running on this client's thread: a nested exec reads and sets its parameters */
thread_local frame *t_frame = nullptr;

// Returns null both outside a procedure and for an unknown name. The pointer goes into the running
// frame, so writing through it sets that body's parameter.
proc_value *caller_variable(const std::string &name)
{
	for (size_t k = 0; t_frame && k < t_frame->def->params.size(); ++k)
		if (srv_ieq(t_frame->def->params[k].name, name))
			return &t_frame->values[k];
	return nullptr;
}

/* binds the statement's @names to the frame's parameters; false (and error 137) for another name */
bool bind_params(srv_session *s, sqlite3_stmt *stmt, const frame &f, bool more)
{
	int n = sqlite3_bind_parameter_count(stmt);
	for (int i = 1; i <= n; ++i) {
		// Null for an anonymous "?", which is then reported under that sign.
		const char *pname = sqlite3_bind_parameter_name(stmt, i);
		const proc_value *v = nullptr;
		// SQLite's name includes the @, just as the stored one does. @A and @a are two parameters
		// to SQLite, but both get the same value here.
		for (size_t k = 0; pname && k < f.def->params.size(); ++k)
			if (srv_ieq(f.def->params[k].name, pname))
				v = &f.values[k];
		if (!v) {
			error(s, 137, 15, std::string("Must declare the scalar variable \"") + (pname ? pname : "?") + "\".", more);
			return false;
		}
		switch (v->kind) {
		case proc_value::NUL: sqlite3_bind_null(stmt, i); break;
		case proc_value::INT: sqlite3_bind_int64(stmt, i, v->i); break;
		case proc_value::FLT: sqlite3_bind_double(stmt, i, v->d); break;
		// The length is passed along, so text with a zero byte inside is bound whole.
		case proc_value::TEXT: sqlite3_bind_text(stmt, i, v->t.data(), static_cast<int>(v->t.size()), SQLITE_TRANSIENT); break;
		}
	}
	return true;
}

/* prepares the statement at the start of `rest` (no longer than `chunk`); its length in *used */
sqlite3_stmt *prepare(srv_session *s, std::string_view rest, size_t chunk, size_t *used)
{
	sqlite3_stmt *stmt = nullptr;
	const char *tail = nullptr;
	// The length is given because a string_view has no terminator; tail tells where the first
	// statement ended.
	if (sqlite3_prepare_v2(s->db, rest.data(), static_cast<int>(chunk), &stmt, &tail) == SQLITE_OK) {
		*used = tail ? static_cast<size_t>(tail - rest.data()) : chunk;
		return stmt;
	}
	// one statement per line without ';': the first prefix SQLite takes whole
	for (size_t cut : srv_statement_starts(rest.substr(0, chunk))) {
		sqlite3_stmt *part = nullptr;
		const char *part_tail = nullptr;
		// A prefix counts only if SQLite consumed it up to the cut; otherwise *used would jump
		// over text that was not compiled.
		if (sqlite3_prepare_v2(s->db, rest.data(), static_cast<int>(cut), &part, &part_tail) == SQLITE_OK && part &&
		    srv_skip_blank(rest, static_cast<size_t>(part_tail - rest.data())) >= cut) {
			*used = cut;
			return part;
		}
		sqlite3_finalize(part);
	}
	// the message of the whole text is the one that names the fault
	sqlite3_prepare_v2(s->db, rest.data(), static_cast<int>(chunk), &stmt, &tail);
	sqlite3_finalize(stmt);
	// The second prepare has also put the error back into the connection, where callers read it
	// with sqlite3_errmsg after this null.
	return nullptr;
}

/* `set @p = expr` or `select @p = expr [from ...]`: evaluated by SQLite as `select expr ...` */
bool run_assignment(srv_session *s, frame *f, std::string_view stmt_text, size_t *used)
{
	// Evaluates the right-hand side as a query and stores its first column in the frame. Returns
	// false for a cancel alone; other errors are reported and return true, so the body goes on
	// with the next statement.
	size_t at = skip_ws(stmt_text, word_at(stmt_text, 0).size());
	std::string_view var = word_at(stmt_text, at);
	size_t eq = skip_ws(stmt_text, at + var.size());
	if (eq >= stmt_text.size() || stmt_text[eq] != '=') {
		*used = eq;
		error(s, 102, 15, "Incorrect syntax near '" + std::string(var) + "'.", true);
		return true;
	}
	size_t k = 0;
	// k equal to the number of parameters means an unknown name. That is reported only after the
	// prepare below, which is needed to learn how much text to skip.
	while (k < f->def->params.size() && !srv_ieq(f->def->params[k].name, var))
		++k;
	std::string_view expr = stmt_text.substr(eq + 1);
	size_t chunk = body_chunk(expr);
	std::string sql = "select " + std::string(expr.substr(0, chunk));
	size_t expr_used = 0;
	// The added "select " is 7 characters long, so they are taken off again to get the length in
	// the body's text. After a failed prepare expr_used is 0 and the whole chunk is skipped.
	sqlite3_stmt *stmt = prepare(s, sql, sql.size(), &expr_used);
	*used = eq + 1 + (expr_used > 7 ? expr_used - 7 : chunk);
	if (k == f->def->params.size()) {
		sqlite3_finalize(stmt);
		error(s, 137, 15, "Must declare the scalar variable \"" + std::string(var) + "\".", true);
		return true;
	}
	if (!stmt) {
		error(s, srv_msgno_for(s->db), 16, sqlite3_errmsg(s->db), true);
		return true;
	}
	std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(stmt, sqlite3_finalize);
	if (!bind_params(s, stmt, *f, true))
		return true;
	// One step: a query with several rows assigns the first.
	int rc = sqlite3_step(stmt);
	if (s->cancelled)
		return false;
	if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
		error(s, srv_msgno_for(s->db), 16, sqlite3_errmsg(s->db), true);
		return true;
	}
	// Starts as NULL, which is what `set` stores when its query has no row.
	proc_value v;
	if (rc == SQLITE_ROW) {
		switch (sqlite3_column_type(stmt, 0)) {
		case SQLITE_INTEGER: v.kind = proc_value::INT; v.i = sqlite3_column_int64(stmt, 0); break;
		case SQLITE_FLOAT: v.kind = proc_value::FLT; v.d = sqlite3_column_double(stmt, 0); break;
		case SQLITE_NULL: break;
		default: {
			const unsigned char *p = sqlite3_column_text(stmt, 0);
			v.kind = proc_value::TEXT;
			v.t.assign(p ? reinterpret_cast<const char *>(p) : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
		}
		}
	} else if (srv_ieq(word_at(stmt_text, 0), "select")) {
		// select @p = ... without a row leaves the parameter alone
		send_done(s, 0, true);
		return true;
	}
	const proc_param &p = f->def->params[k];
	if (!coerce(p, &v)) {
		error(s, 8114, 16, std::string("Error converting data type ") + value_type_name(v) + " to " + p.type + ".", true);
		return true;
	}
	// Replaced only after the conversion worked, so a failed assignment keeps the old value.
	f->values[k] = std::move(v);
	send_done(s, 0, true);
	return true;
}

int line_of(const proc_def *def, size_t at)
{
	int line = def->body_line;
	for (size_t i = 0; i < at && i < def->body.size(); ++i)
		line += def->body[i] == '\n';
	return line;
}

/* runs a body; its return status in *status; false when the batch ends (a cancel) */
bool run_body(srv_session *s, frame *f, int *status)
{
	// Takes one statement per turn and moves pos past what it used. `return` and assignments are
	// handled here, builtins go to their own runner, and the rest goes to SQLite. rest and w are
	// views into this string, which def keeps alive during the run.
	const std::string &body = f->def->body;
	size_t pos = srv_skip_blank(body, 0);
	while (pos < body.size() && !s->cancelled && !s->dead) {
		// Set before the statement runs, so that its messages carry the right line.
		s->line = line_of(f->def, pos);
		std::string_view rest = std::string_view(body).substr(pos);
		std::string_view w = word_at(rest, 0);
		size_t used = 0;
		if (srv_ieq(w, "return")) {
			// the status: an integer expression up to the end of the line, 0 without one
			size_t at = skip_line_ws(rest, 6);
			// The expression ends with its line or at a semicolon; a longer one cannot be
			// continued on the next line.
			size_t stop = at;
			while (stop < rest.size() && rest[stop] != '\n' && rest[stop] != ';')
				++stop;
			std::string expr(rest.substr(at, stop - at));
			if (expr.find_first_not_of(" \t\r") == std::string::npos)
				return true;
			// "return 1 + 1" becomes select cast((1 + 1) as integer); the inner parentheses keep
			// the whole expression under the cast.
			std::string sql = "select cast((" + expr + ") as integer)";
			sqlite3_stmt *stmt = nullptr;
			if (sqlite3_prepare_v2(s->db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
				error(s, srv_msgno_for(s->db), 16, sqlite3_errmsg(s->db), true);
				return true;
			}
			std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(stmt, sqlite3_finalize);
			// If binding fails the error has been sent already, and the status keeps its earlier
			// value. In either case the body ends here.
			if (bind_params(s, stmt, *f, true) && sqlite3_step(stmt) == SQLITE_ROW)
				*status = static_cast<int>(sqlite3_column_int64(stmt, 0));
			return true;
		}
		bool assignment = false;
		if (srv_ieq(w, "set") || srv_ieq(w, "select")) {
			size_t at = skip_ws(rest, w.size());
			std::string_view var = word_at(rest, at);
			size_t eq = skip_ws(rest, at + var.size());
			// Names with @@ are left out, and so is "==", which is a comparison in SQLite. `set
			// @x` counts even without an equals sign, so that run_assignment can report the
			// mistake.
			assignment = var.size() > 1 && var[0] == '@' && var[1] != '@' &&
				     (srv_ieq(w, "set") || (eq < rest.size() && rest[eq] == '=' && rest.substr(eq, 2) != "=="));
		}
		if (assignment) {
			if (!run_assignment(s, f, rest, &used))
				return false;
		} else if (srv_stmt st = srv_parse_builtin(rest); st.kind != SRV_NONE) {
			// Body statements pass true for `more`, because the call's own closing token is still
			// to come.
			srv_run_builtin(s, st, true);
			used = st.length;
		} else {
			size_t chunk = body_chunk(rest);
			// A chunk of no length would give SQLite nothing to compile, so the whole rest is
			// tried.
			if (chunk == 0)
				chunk = rest.size();
			sqlite3_stmt *stmt = prepare(s, rest, chunk, &used);
			if (!stmt) {
				if (s->cancelled)
					return false;
				// like a batch, a statement that cannot be compiled ends the procedure
				error(s, srv_msgno_for(s->db), 16, sqlite3_errmsg(s->db), true);
				return true;
			}
			// On a failed binding the error is out and the statement is not run, but the body
			// continues after it.
			if (bind_params(s, stmt, *f, true))
				srv_send_sqlite_statement(s, stmt, true);
			sqlite3_finalize(stmt);
		}
		// The loop must move forward: with nothing used it would repeat the same statement
		// forever, so the rest of the body is given up instead.
		if (used == 0)
			used = rest.size();
		pos = srv_skip_blank(body, pos + used);
	}
	return !s->cancelled;
}

/* integers go in the client's byte order like every other number */
void put_int_value(TDSSOCKET *tds, sqlite3_int64 v, int size)
{
	// The size comes from class_of, which gives integers 1, 2, 4 or 8 bytes; the default branch is
	// the 8.
	switch (size) {
	case 1: tds_put_byte(tds, static_cast<unsigned char>(v)); break;
	case 2: tds_put_smallint(tds, static_cast<TDS_SMALLINT>(v)); break;
	case 4: tds_put_int(tds, static_cast<TDS_INT>(v)); break;
	default: tds_put_int8(tds, v); break;
	}
}

/* one returned parameter's type and value, as the library's parameter readers take them */
struct wire_param {
	int type;
	int size;		/* announced size */
	bool v7;
	std::string bytes;	/* value bytes (strings); numbers are written from `value` */
	// Its kind decides about NULL; for a NULL, bytes is not looked at.
	proc_value value;
};

// Works out type, size and text bytes once, so that the length calculation and the writing below
// use the same numbers.
wire_param wire_for(const srv_session *s, const proc_param &p, const proc_value &v)
{
	const bool v7 = s->tds->tds_version >= 0x700;
	wire_param w {0, 0, v7, {}, v};
	switch (p.cls) {
	case P_INT:
		// The nullable types are used, since an output value may be NULL.
		w.type = p.type == "bit" ? SYBBITN : SYBINTN;
		w.size = p.size;
		break;
	case P_FLT:
		w.type = SYBFLTN;
		w.size = p.size;
		break;
	default: {
		// other declared types go as their text
		const bool wide = v7 && p.cls == P_NCHAR;
		int chars = p.cls == P_OTHER ? 255 : p.size;
		// The most a value can take: 8000 bytes in TDS 7, hence 4000 characters of two bytes;
		// below that the length is a single byte, so 255.
		int limit = v7 ? (wide ? 4000 : 8000) : 255;
		if (chars > limit)
			chars = limit;
		std::string text = v.t;
		if (v7)
			text = wide ? srv_utf8_to_ucs2le(text) : srv_utf8_to_latin1(text);
		size_t unit = wide ? 2 : 1;
		// Cut after the conversion and in whole units: for nvarchar(20) a unit is 2 bytes and the
		// limit 40.
		if (text.size() > static_cast<size_t>(chars) * unit)
			text.resize(static_cast<size_t>(chars) * unit);
		// below TDS 7 a length of 0 is NULL: an empty value goes as one blank
		if (!v7 && text.empty())
			text = " ";
		w.type = v7 ? (wide ? XSYBNVARCHAR : XSYBVARCHAR) : SYBVARCHAR;
		w.size = static_cast<int>(chars * unit);
		w.bytes = std::move(text);
		break;
	}
	}
	return w;
}

// Has to count exactly what put_type_info writes, as the result goes into token lengths. An
// nvarchar takes 1 + 2 + 5 = 8 bytes from 0x701 on and 3 before; an integer takes 2.
size_t type_info_size(const srv_session *s, const wire_param &w)
{
	if (w.type == XSYBVARCHAR || w.type == XSYBNVARCHAR)
		return 1 + 2 + (s->tds->tds_version >= 0x701 ? 5 : 0);
	return 1 + 1;
}

void put_type_info(srv_session *s, const wire_param &w)
{
	static const unsigned char collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
	tds_put_byte(s->tds, static_cast<unsigned char>(w.type));
	// The string types of TDS 7 have a two-byte size, followed from 0x701 on by the collation; the
	// others have a one-byte size.
	if (w.type == XSYBVARCHAR || w.type == XSYBNVARCHAR) {
		tds_put_smallint(s->tds, static_cast<TDS_SMALLINT>(w.size));
		if (s->tds->tds_version >= 0x701)
			tds_put_n(s->tds, collation, 5);
	} else {
		tds_put_byte(s->tds, static_cast<unsigned char>(w.size));
	}
}

// The counterpart of put_value: a length prefix plus the data. A NULL is the prefix alone, and a
// four-byte integer takes 5.
size_t value_size(const wire_param &w)
{
	size_t prefix = w.type == XSYBVARCHAR || w.type == XSYBNVARCHAR ? 2 : 1;
	if (w.value.kind == proc_value::NUL)
		return prefix;
	return prefix + (w.type == SYBINTN || w.type == SYBBITN || w.type == SYBFLTN ? static_cast<size_t>(w.size) : w.bytes.size());
}

void put_value(srv_session *s, const wire_param &w)
{
	TDSSOCKET *tds = s->tds;
	const bool two = w.type == XSYBVARCHAR || w.type == XSYBNVARCHAR;
	// NULL is a length of -1 where the prefix has two bytes and 0 where it has one.
	if (w.value.kind == proc_value::NUL) {
		if (two)
			tds_put_smallint(tds, -1);
		else
			tds_put_byte(tds, 0);
		return;
	}
	if (w.type == SYBINTN || w.type == SYBBITN) {
		tds_put_byte(tds, static_cast<unsigned char>(w.size));
		put_int_value(tds, w.value.i, w.size);
	} else if (w.type == SYBFLTN) {
		tds_put_byte(tds, static_cast<unsigned char>(w.size));
		if (w.size == 4) {
			float f = static_cast<float>(w.value.d);
			TDS_INT bits;
			// The bits are copied into an integer, so that the number goes out in the client's
			// byte order.
			memcpy(&bits, &f, 4);
			tds_put_int(tds, bits);
		} else {
			TDS_INT8 bits;
			memcpy(&bits, &w.value.d, 8);
			tds_put_int8(tds, bits);
		}
	} else {
		if (two)
			tds_put_smallint(tds, static_cast<TDS_SMALLINT>(w.bytes.size()));
		else
			tds_put_byte(tds, static_cast<unsigned char>(w.bytes.size()));
		tds_put_n(tds, w.bytes.data(), w.bytes.size());
	}
}

std::string wire_name(const srv_session *s, const std::string &name)
{
	// Below TDS 7 the name is cut to 255 bytes, as its length has to fit in one byte.
	return s->tds->tds_version >= 0x700 ? srv_utf8_to_ucs2le(name) : name.substr(0, 255);
}

/*
 * The returned parameters: one PARAM token each in TDS 4.x and 7.x (7.x: ordinal, name, status,
 * user type and flags, type, value); TDS 5.0 describes them all in PARAMFMT and sends the values
 * in one PARAMS token.
 */
void send_outputs(srv_session *s, const frame &f, const std::vector<size_t> &which)
{
	if (which.empty())
		return;
	TDSSOCKET *tds = s->tds;
	const bool v7 = tds->tds_version >= 0x700;
	// Prepared before anything is written, because the token lengths come before the data they
	// count.
	std::vector<wire_param> wires;
	for (size_t k : which)
		wires.push_back(wire_for(s, f.def->params[k], f.values[k]));
	if (tds->tds_version == 0x500) {
		// Starts with the 2 bytes of the parameter count. The loop adds the name's length byte,
		// the name, status, user type, type info and locale byte, just as they are written below.
		// One int named @n gives 2 + 11 = 13.
		size_t len = 2;
		for (size_t i = 0; i < which.size(); ++i)
			len += 1 + wire_name(s, f.def->params[which[i]].name).size() + 1 + 4 + type_info_size(s, wires[i]) + 1;
		tds_put_byte(tds, TDS5_PARAMFMT_TOKEN);
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(len));
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(which.size()));
		for (size_t i = 0; i < which.size(); ++i) {
			std::string name = wire_name(s, f.def->params[which[i]].name);
			tds_put_byte(tds, static_cast<unsigned char>(name.size()));
			tds_put_n(tds, name.data(), name.size());
			tds_put_byte(tds, 1);	/* an output parameter */
			tds_put_int(tds, 0);	/* user type */
			put_type_info(s, wires[i]);
			tds_put_byte(tds, 0);	/* no locale */
		}
		// The values carry no names, so they have to follow in the order of the formats above.
		tds_put_byte(tds, TDS5_PARAMS_TOKEN);
		for (const wire_param &w : wires)
			put_value(s, w);
		return;
	}
	for (size_t i = 0; i < which.size(); ++i) {
		std::string name = wire_name(s, f.def->params[which[i]].name);
		// User type and flags together: 4 + 2 bytes from 0x702 on, 2 + 2 before.
		const size_t type_bytes = v7 ? (tds->tds_version >= 0x702 ? 6 : 4) : 4;
		// The bytes after the length field itself. For an int named @n that is not NULL: 1 + 2 + 1
		// + 4 + 2 + 5 = 15.
		size_t len = 1 + name.size() + 1 + type_bytes + type_info_size(s, wires[i]) + value_size(wires[i]);
		tds_put_byte(tds, TDS_PARAM_TOKEN);
		// TDS 7 has the parameter's ordinal here, older versions the token's length
		tds_put_smallint(tds, static_cast<TDS_SMALLINT>(v7 ? which[i] + 1 : len));
		// In TDS 7 the length counts characters, and each takes two bytes here.
		tds_put_byte(tds, static_cast<unsigned char>(v7 ? name.size() / 2 : name.size()));
		tds_put_n(tds, name.data(), name.size());
		tds_put_byte(tds, 1);	/* an output parameter */
		if (tds->tds_version >= 0x702)
			tds_put_int(tds, 0);	/* user type */
		else
			tds_put_smallint(tds, 0);
		tds_put_smallint(tds, v7 ? 0x01 : 0);	/* flags: nullable; below 7, the user type's high half */
		put_type_info(s, wires[i]);
		put_value(s, wires[i]);
	}
}

/* binds the arguments, runs the body, sends status, outputs and DONEPROC */
void call_proc(srv_session *s, const std::string &name, std::vector<proc_arg> &args, bool more)
{
	// The frame keeps a plain pointer to this definition, so it has to live until the outputs are
	// sent.
	auto def = std::make_unique<proc_def>();
	std::string what;
	if (!find_proc(s, name, def.get(), &what)) {
		// An empty text means that there is no such procedure; otherwise it says what the parser
		// expected.
		if (what.empty())
			error(s, 2812, 16, "Could not find stored procedure '" + name + "'.", more);
		else
			error(s, 102, 15, "Incorrect syntax in procedure " + name + ": expected " + what + ".", more);
		return;
	}
	// Tested before the count goes up, so 32 calls can be open at once and the next one is
	// refused.
	if (s->nesting >= max_nesting) {
		error(s, 217, 16, "Maximum stored procedure, function, trigger, or view nesting level exceeded (limit 32).", more);
		return;
	}
	// The values start as NULL; arguments and then defaults replace them before the body runs.
	frame f {def.get(), std::vector<proc_value>(def->params.size())};
	std::vector<bool> given(def->params.size(), false);
	std::vector<size_t> outputs;
	std::vector<std::pair<size_t, std::string>> writebacks;	/* parameter, caller's variable */
	// Moved on by positional arguments only. With parameters @a, @b and @c, "p 1, @c = 3" gives @a
	// = 1 and @c = 3, and @b needs its default.
	size_t next = 0;
	for (proc_arg &a : args) {
		size_t k = next;
		if (!a.name.empty()) {
			for (k = 0; k < def->params.size() && !srv_ieq(def->params[k].name, a.name); ++k) {
			}
			if (k == def->params.size()) {
				error(s, 8145, 16, a.name + " is not a parameter for procedure " + def->name + ".", more);
				return;
			}
		} else if (k >= def->params.size()) {
			error(s, 8144, 16, "Procedure or function " + def->name + " has too many arguments specified.", more);
			return;
		} else {
			++next;
		}
		const proc_param &p = def->params[k];
		if (a.variable) {
			// a batch has no variables: there it starts as NULL and only receives the output value
			proc_value *var = caller_variable(a.var_name);
			a.value = var ? *var : proc_value {};
		}
		// A copy is converted, so that the message below can name the type the caller passed.
		proc_value v = a.value;
		if (!coerce(p, &v)) {
			error(s, 8114, 16, std::string("Error converting data type ") + value_type_name(a.value) + " to " + p.type + ".", more);
			return;
		}
		f.values[k] = std::move(v);
		given[k] = true;
		// The reverse is no error: a parameter declared as output but called without the word is
		// just not returned.
		if (a.output && !p.output) {
			error(s, 8162, 16, "The formal parameter \"" + p.name + "\" was not declared as an OUTPUT parameter, but the actual parameter passed in requested output.", more);
			return;
		}
		if (a.output)
			outputs.push_back(k);
		if (a.output && a.variable)
			writebacks.emplace_back(k, a.var_name);
	}
	// Parameters left out take their default. One without a default ends the call before any state
	// of the session is changed.
	for (size_t k = 0; k < def->params.size(); ++k) {
		if (given[k])
			continue;
		if (!def->params[k].has_default) {
			error(s, 201, 16, "Procedure or function '" + def->name + "' expects parameter '" + def->params[k].name + "', which was not supplied.", more);
			return;
		}
		f.values[k] = def->params[k].def;
	}

	// messages of the body carry its name and line; the caller's come back afterwards
	std::string saved_proc = s->proc_name;
	int saved_line = s->line, saved_token = s->done_token;
	s->proc_name = def->name;
	// Statements in the body end with DONEINPROC, since only the call as a whole may end with
	// DONEPROC.
	s->done_token = TDS_DONEINPROC_TOKEN;
	++s->nesting;
	int status = 0;
	// Switched only now, as the arguments above had to be looked up in the caller's frame.
	frame *caller = t_frame;
	t_frame = &f;
	bool go_on = run_body(s, &f, &status);
	// Put back before the write-back below, so that caller_variable finds the caller's parameters
	// again.
	t_frame = caller;
	--s->nesting;
	s->proc_name = saved_proc;
	s->line = saved_line;
	s->done_token = saved_token;
	// After a cancel no status or done is sent from here, but the session's fields have been
	// restored by now.
	if (!go_on)
		return;
	// Already counted down, so a value other than 0 means that a calling body is still running.
	if (s->nesting) {
		// called from a body: outputs go to the caller's parameters, the status stays inside
		for (const auto &[k, var_name] : writebacks)
			if (proc_value *var = caller_variable(var_name))
				*var = f.values[k];
		tds_send_done(s->tds, TDS_DONEINPROC_TOKEN, srv_done_status(s, more ? TDS_DONE_MORE_RESULTS : 0), 0);
		return;
	}
	// The client expects this order: return status, output parameters, then DONEPROC.
	tds_put_byte(s->tds, TDS_RETURNSTATUS_TOKEN);
	tds_put_int(s->tds, status);
	send_outputs(s, f, outputs);
	tds_send_done(s->tds, TDS_DONEPROC_TOKEN, srv_done_status(s, more ? TDS_DONE_MORE_RESULTS : 0), 0);
}

/* the statement kinds this file runs */
bool is_create_proc(std::string_view sql)
{
	std::string_view w = word_at(sql, 0);
	std::string_view w2 = word_at(sql, skip_ws(sql, w.size()));
	// Answers for drop as well as for create.
	return (srv_ieq(w, "create") || srv_ieq(w, "drop")) && (srv_ieq(w2, "procedure") || srv_ieq(w2, "proc"));
}

} // namespace

bool srv_parse_proc_stmt(std::string_view sql, srv_stmt *st)
{
	std::string_view w = word_at(sql, 0);
	if (is_create_proc(sql)) {
		if (srv_ieq(w, "create")) {
			// a sound definition is kept by catalog.cpp; a malformed one is refused here
			proc_def def;
			std::string what;
			if (parse_create(sql, &def, &what))
				return false;
			// The whole rest is claimed, since the end of a malformed definition cannot be found;
			// srv_run_proc_stmt then reports the error.
			st->length = sql.size();
		} else {
			size_t at = skip_ws(sql, w.size());
			at = skip_ws(sql, at + word_at(sql, at).size());
			std::string name;
			size_t end;
			// Without a readable name the drop takes the rest of the text, and running it gives
			// the syntax error.
			st->length = name_at(sql, at, &name, &end) ? end : sql.size();
		}
		st->kind = SRV_PROC;
		st->text = std::string(sql.substr(0, st->length));
		return true;
	}
	if (!srv_ieq(w, "exec") && !srv_ieq(w, "execute"))
		return false;
	// Parsed into a throwaway statement: sp_help and sp_helptext after exec must not be looked up
	// among the stored procedures.
	if (srv_stmt catalog; srv_parse_catalog(sql, &catalog))
		return false;	/* the server's own procedures */
	std::string name;
	std::vector<proc_arg> args;
	size_t used = 0;
	// The result is not tested here, because a malformed call is still claimed; srv_run_proc_stmt
	// parses the text again and sends the error. `used` is 0 when no name could be read.
	parse_exec(sql, &name, &args, &used);
	st->kind = SRV_PROC;
	st->length = used ? used : sql.size();
	st->text = std::string(sql.substr(0, st->length));
	return true;
}

void srv_run_proc_stmt(srv_session *s, const srv_stmt &st, bool more)
{
	std::string_view sql = st.text;
	std::string_view w = word_at(sql, 0);
	if (srv_ieq(w, "drop")) {
		size_t at = skip_ws(sql, w.size());
		at = skip_ws(sql, at + word_at(sql, at).size());
		std::string name;
		size_t end;
		if (!name_at(sql, at, &name, &end)) {
			error(s, 102, 15, "Incorrect syntax near 'procedure'.", more);
			return;
		}
		sqlite3_stmt *del = nullptr;
		int rc = sqlite3_prepare_v2(s->db, proc_drop_sql, -1, &del, nullptr);
		if (rc == SQLITE_OK) {
			sqlite3_bind_text(del, 1, name.c_str(), -1, SQLITE_TRANSIENT);
			rc = sqlite3_step(del);
		}
		sqlite3_finalize(del);
		// Deleting no row is a success to SQLite, so the change count tells whether the procedure
		// existed. It is read only after a finished delete, as it would otherwise belong to an
		// earlier statement.
		if (rc != SQLITE_DONE || sqlite3_changes(s->db) == 0) {
			error(s, 3701, 11, "Cannot drop the procedure '" + name + "', because it does not exist or you do not have permission.", more);
			return;
		}
		send_done(s, 0, more);
		return;
	}
	if (srv_ieq(w, "create")) {
		proc_def def;
		std::string what;
		// srv_parse_proc_stmt lets through malformed definitions only, so this is parsed again
		// just to learn what was expected.
		parse_create(sql, &def, &what);
		error(s, 102, 15, "Incorrect syntax in create procedure: expected " + what + ".", more);
		return;
	}
	std::string name;
	std::vector<proc_arg> args;
	size_t used;
	if (!parse_exec(sql, &name, &args, &used)) {
		error(s, 102, 15, "Incorrect syntax near '" + std::string(w) + "'.", more);
		return;
	}
	call_proc(s, name, args, more);
}

namespace {

/* the reader of an RPC request's bytes */
struct rpc_reader {
	std::string_view p;
	size_t at = 0;
	// Stays false once a read has failed, and later reads give zeros or empty views, so a caller
	// can read several fields and test once at the end.
	bool ok = true;

	bool need(size_t n)
	{
		// Compared with what is left and not by adding to `at`, which could overflow; the
		// subtraction holds because `at` does not pass the end.
		ok = ok && n <= p.size() - at;
		return ok;
	}
	unsigned u8() { return need(1) ? static_cast<unsigned char>(p[at++]) : 0; }
	unsigned u16()
	{
		// Read in a statement of its own, because the order in which the operands of | are
		// evaluated is not fixed.
		unsigned lo = u8();
		return lo | (u8() << 8);
	}
	// Little-endian: the bytes 10 27 give 0x2710, which is 10000. n must not exceed 8, or the
	// shift would leave the 64 bits.
	uint64_t uint(size_t n)
	{
		uint64_t v = 0;
		for (size_t i = 0; i < n; ++i)
			v |= static_cast<uint64_t>(u8()) << (8 * i);
		return v;
	}
	std::string_view bytes(size_t n)
	{
		if (!need(n))
			return {};
		std::string_view v = p.substr(at, n);
		at += n;
		return v;
	}
};

/* one parameter of an RPC: name, status, type and value; the few types the server takes */
bool rpc_param(srv_session *s, rpc_reader *r, proc_arg *a, std::string *why)
{
	// The length byte counts characters of two bytes each.
	a->name = srv_ucs2le_to_utf8(r->bytes(r->u8() * 2u));
	a->output = (r->u8() & 0x01) != 0;
	int type = static_cast<int>(r->u8());
	const bool collated = s->tds->tds_version >= 0x701;
	switch (type) {
	case SYBINTN: case SYBBITN: case SYBFLTN: {
		unsigned size = r->u8();
		unsigned len = r->u8();
		// Keeps len within the 8 bytes that uint can take. *why stays empty here, so the caller
		// sends its general message about an unreadable request.
		if (!r->ok || len > size || size > 8)
			return r->ok = false;
		// A length of 0 is how these types send NULL.
		if (len == 0) {
			a->value = proc_value {};
		} else if (type == SYBFLTN) {
			uint64_t bits = r->uint(len);
			a->value.kind = proc_value::FLT;
			// The bits are copied through an integer of the float's own size; any length other
			// than 4 or 8 is refused.
			if (len == 4) {
				uint32_t b32 = static_cast<uint32_t>(bits);
				float f;
				memcpy(&f, &b32, 4);
				a->value.d = f;
			} else if (len == 8) {
				memcpy(&a->value.d, &bits, 8);
			} else {
				return r->ok = false;
			}
		} else {
			uint64_t bits = r->uint(len);
			// For the two bytes FE FF, bits is 0xFFFE with bit 15 set, and filling the upper bits
			// gives -2. Eight bytes need no filling, and a shift by 64 would be undefined.
			if (len < 8 && type == SYBINTN && (bits >> (8 * len - 1)) & 1)
				bits |= ~uint64_t(0) << (8 * len);	/* sign extension */
			a->value.kind = proc_value::INT;
			a->value.i = static_cast<sqlite3_int64>(bits);
		}
		return r->ok;
	}
	case XSYBVARCHAR: case XSYBCHAR: case XSYBNVARCHAR: case XSYBNCHAR: {
		unsigned size = r->u16();
		// The five collation bytes are read past; the conversion below takes the text as Latin-1
		// whatever they say.
		if (collated)
			r->bytes(5);
		// This size announces a (max) type, whose value is sent in chunks and not with the plain
		// length read below.
		if (size == 0xFFFF) {
			*why = "(max) types";
			return false;
		}
		unsigned len = r->u16();
		// The length that stands for NULL; a length of 0 is an empty string.
		if (len == 0xFFFF) {
			a->value = proc_value {};
			return r->ok;
		}
		std::string_view v = r->bytes(len);
		a->value.kind = proc_value::TEXT;
		if (type == XSYBNVARCHAR || type == XSYBNCHAR) {
			a->value.t = srv_ucs2le_to_utf8(v);
		} else {
			a->value.t.clear();
			for (unsigned char c : v) {	/* Latin-1 to UTF-8 */
				// Bytes from 0x80 up become two: 0xE9 gives 0xC3 0xA9.
				if (c < 0x80) {
					a->value.t.push_back(static_cast<char>(c));
				} else {
					a->value.t.push_back(static_cast<char>(0xC0 | (c >> 6)));
					a->value.t.push_back(static_cast<char>(0x80 | (c & 0x3F)));
				}
			}
		}
		return r->ok;
	}
	default:
		*why = "type " + std::to_string(type);
		return false;
	}
}

} // namespace

void srv_run_rpc(srv_session *s, const std::string &payload)
{
	rpc_reader r {payload};
	if (s->tds->tds_version >= 0x702) {
		// The total length of the headers, counted with these four bytes, so it is also the offset
		// at which the request proper begins.
		size_t headers = r.uint(4);
		if (headers < 4 || headers > payload.size())
			r.ok = false;
		else
			r.at = headers;
	}
	// Sends error, DONEPROC and flush as a whole answer, so the caller has to return right after
	// it.
	auto refuse = [&](const std::string &text) {
		srv_send_message(s, 2812, 1, 16, text);
		tds_send_done(s->tds, TDS_DONEPROC_TOKEN, srv_done_status(s, TDS_DONE_ERROR), 0);
		tds_flush_packet(s->tds);
	};
	if (s->tds->tds_version < 0x700) {
		refuse("The test server takes remote procedure calls in TDS 7 only.");
		return;
	}
	unsigned name_len = r.u16();
	// In place of a name length this value announces a procedure number.
	if (name_len == 0xFFFF) {
		refuse("The test server does not run the numbered system procedures.");
		return;
	}
	std::string full = srv_ucs2le_to_utf8(r.bytes(name_len * 2u));
	r.u16();	/* options */
	std::vector<proc_arg> args;
	std::string why;
	while (r.ok && r.at < payload.size()) {
		unsigned char next = static_cast<unsigned char>(payload[r.at]);
		// Where a parameter's name length would stand, these two values separate the calls of a
		// batch.
		if (next == 0x80 || next == 0xFF) {
			refuse("The test server runs one procedure per request.");
			return;
		}
		proc_arg a;
		// Either r.ok or why now tells the reason, and both are tested after the loop.
		if (!rpc_param(s, &r, &a, &why))
			break;
		// an output argument's value is what the procedure starts with
		args.push_back(std::move(a));
	}
	std::string name;
	size_t end;
	// Also catches a request that ended too early, for which the reads gave zeros and the loop did
	// not run.
	if (!r.ok || !why.empty() || !name_at(full, 0, &name, &end)) {
		refuse(why.empty() ? "A remote procedure call the test server cannot read."
				   : "The test server does not take parameters of " + why + " in remote procedure calls.");
		return;
	}
	// A bare "@" is no name, so such an argument is matched by position.
	for (proc_arg &a : args)
		if (a.name.empty() || a.name == "@")
			a.name.clear();
	s->line = 0;
	call_proc(s, name, args, false);
	tds_flush_packet(s->tds);
}
