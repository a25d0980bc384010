/*
 * The catalog a definition dumper reads: sysobjects and syscomments as views over SQLite's
 * schema, stored procedure texts (kept, never run), and sp_help / sp_helptext answered from
 * SQLite's table_info, index_list and index_info pragmas.
 */

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tdssrv.h"
#include "testserver.h"

namespace {

// Turns a catalog statement into a srv_stmt and later answers it with TDS result sets, messages
// and done tokens. srv_parse_catalog stores one of these numbers in the statement and
// srv_run_catalog switches on it; numbering starts at 1 because the parser uses 0 for no match.
// srv_catalog_open has to run on a connection first, since the later queries read the table and
// temp views it creates. Help answers are gathered as rows of cells, written by send_set and
// closed by send_proc_end, with status 1 when the object is refused. Creating a procedure is a
// statement and not a call, so it ends in a plain done token.
enum catalog_request { CAT_HELP = 1, CAT_HELPTEXT, CAT_CREATE_PROC };

/* procedure texts live in the shared database, so that every client sees them */
const char *const catalog_setup =
	"create table if not exists main.testserver_procedures("
	" name text not null, number int not null, text text not null, primary key (name, number));"
	"create temp view if not exists sysobjects as"
	" select lower(name) as id, name,"
	"  case type when 'table' then 'U' when 'view' then 'V' else 'TR' end as type, 1 as uid"
	" from main.sqlite_master"
	" where type in ('table', 'view', 'trigger') and name not like 'sqlite\\_%' escape '\\'"
	"  and name <> 'testserver_procedures'"
	" union all select distinct lower(name), name, 'P', 1 from main.testserver_procedures;"
	/* stored text in pieces of 255 characters, numbered by colid as the server keeps it */
	"create temp view if not exists syscomments as"
	" with recursive src(id, number, text) as ("
	"  select lower(name), 1, sql from main.sqlite_master where type in ('view', 'trigger')"
	"  union all select lower(name), number, text from main.testserver_procedures),"
	" parts(id, number, colid, text, rest) as ("
	"  select id, number, 1, substr(text, 1, 255), substr(text, 256) from src"
	"  union all select id, number, colid + 1, substr(rest, 1, 255), substr(rest, 256) from parts"
	"  where length(rest) > 0)"
	" select id, number, colid, text from parts;";

// The cast matters: tolower is undefined for negative values, which a plain char can have for the
// bytes of a non-ASCII UTF-8 character.
std::string lower(std::string_view s)
{
	std::string out;
	for (char c : s)
		out.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
	return out;
}

bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' || c == '@'; }

// Stops at a newline, so an argument has to stand on the line of its call. In "sp_help\nselect 1"
// the scan stays at 7, the argument is empty and the select is left for the next statement.
size_t skip_spaces(std::string_view sql, size_t at)
{
	while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\r'))
		++at;
	return at;
}

// Returns `at` itself when no name character stands there; the callers then get an empty word,
// which matches no keyword.
size_t word_end(std::string_view sql, size_t at)
{
	while (at < sql.size() && name_char(sql[at]))
		++at;
	return at;
}

/* user_id('dbo') is 1; every object of the test server belongs to dbo */
void user_id_func(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
	// The function is registered for a variable number of arguments, so argc can be 0 here and
	// argv[0] must not be read before that test.
	if (argc == 0 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
		sqlite3_result_int(ctx, 1);
		return;
	}
	const unsigned char *name = sqlite3_value_text(argv[0]);
	if (name && strcasecmp(reinterpret_cast<const char *>(name), "dbo") == 0)
		sqlite3_result_int(ctx, 1);
	else
		sqlite3_result_null(ctx);
}

/* ---- result sets built by hand ---- */

struct cat_column {
	// send_set cuts the name to what column_name can hold.
	const char *name;
	// Chooses both the wire type and the cell member that is read: i for true, s for false.
	bool integer;
};

// A default cell is NULL, so cat_cell() is how the row builders write a missing value.
struct cat_cell {
	bool null = true;
	long long i = 0;
	std::string s;
};

// An empty string counts as a value here, but send_set sends it as NULL.
cat_cell text_cell(std::string s)
{
	cat_cell c;
	c.null = false;
	c.s = std::move(s);
	return c;
}

// send_set narrows the number to 32 bits, as the column goes out as a four-byte integer.
cat_cell int_cell(long long i)
{
	cat_cell c;
	c.null = false;
	c.i = i;
	return c;
}

using cat_row = std::vector<cat_cell>;

// Describes the columns once, then for each row points them at local buffers and lets the library
// write the row. The set ends with a DONEINPROC carrying the row count. A row with fewer cells
// than columns is filled up with NULLs; surplus cells are ignored.
void send_set(srv_session *s, const std::vector<cat_column> &cols, const std::vector<cat_row> &rows)
{
	const bool v7 = s->tds->tds_version >= 0x700;
	std::unique_ptr<TDSRESULTINFO, void (*)(TDSRESULTINFO *)> info(tds_alloc_results(static_cast<TDS_SMALLINT>(cols.size())),
									tds_free_results);
	if (!info)
		return;
	// The same five bytes stand in put_type_info of procs.cpp, so result columns and returned
	// parameters announce one collation; change both together.
	static const TDS_UCHAR collation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
	for (size_t i = 0; i < cols.size(); ++i) {
		TDSCOLUMN *col = info->columns[i];
		col->column_nullable = 1;
		col->column_flags = 0x01;
		// One byte is kept back for the terminator written below.
		size_t n = strnlen(cols[i].name, sizeof(col->column_name) - 1);
		memcpy(col->column_name, cols[i].name, n);
		col->column_name[n] = 0;
		col->column_namelen = static_cast<TDS_SMALLINT>(n);
		if (cols[i].integer) {
			col->column_type = SYBINT4;
			col->column_size = 4;
		} else {
			col->column_type = static_cast<TDS_SMALLINT>(v7 ? XSYBVARCHAR : SYBVARCHAR);
			// The announced maximum; the rows below cut their text to the same 255 bytes, and the
			// two numbers have to agree.
			col->column_size = 255;
		}
		memcpy(col->column_collation, collation, 5);
	}
	tds_send_table_header(s->tds, info.get());
	// One buffer per column, sized before the loop and not resized after, because column_data
	// points into them while the row is sent.
	std::vector<std::string> bytes(cols.size());
	std::vector<TDS_INT> ints(cols.size());
	for (const cat_row &row : rows) {
		for (size_t i = 0; i < cols.size(); ++i) {
			TDSCOLUMN *col = info->columns[i];
			// The conditional yields a temporary, either a copy of the cell or a NULL one, and
			// binding it to a const reference keeps it alive until the end of this turn.
			const cat_cell &cell = i < row.size() ? row[i] : cat_cell();
			// below TDS 7 a length of 0 means NULL, so empty texts go as NULL too
			if (cell.null || (!cols[i].integer && cell.s.empty())) {
				// A negative current size marks NULL; column_data still gets a valid address.
				col->column_cur_size = -1;
				col->column_data = reinterpret_cast<unsigned char *>(&ints[i]);
				continue;
			}
			if (cols[i].integer) {
				ints[i] = static_cast<TDS_INT>(cell.i);
				col->column_data = reinterpret_cast<unsigned char *>(&ints[i]);
				col->column_cur_size = 4;
			} else {
				// Converted before it is cut, so the limit counts bytes as they go on the wire.
				// The pointer is taken after both steps, since either may move the string's
				// storage.
				bytes[i] = v7 ? srv_utf8_to_latin1(cell.s) : cell.s;
				if (bytes[i].size() > 255)
					bytes[i].resize(255);
				col->column_data = reinterpret_cast<unsigned char *>(bytes[i].data());
				col->column_cur_size = static_cast<TDS_INT>(bytes[i].size());
			}
		}
		tds_send_row(s->tds, info.get());
	}
	// The local buffers are destroyed before info is, so the pointers into them are cleared before
	// tds_free_results gets the columns.
	for (size_t i = 0; i < cols.size(); ++i)
		info->columns[i]->column_data = nullptr;
	// MORE_RESULTS is set whatever the caller's batch holds, because at least the return status
	// and DONEPROC follow a set.
	tds_send_done(s->tds, TDS_DONEINPROC_TOKEN, srv_done_status(s, TDS_DONE_COUNT | TDS_DONE_MORE_RESULTS), static_cast<TDS_INT8>(rows.size()));
}

/* an error raised by a procedure: the call goes on to its return status */
void send_proc_error(srv_session *s, int msgno, const std::string &text)
{
	// Sends the message alone; the caller still owes the client a send_proc_end.
	srv_send_message(s, msgno, 1, 16, text);
}

/* a procedure's end: its return status and the DONEPROC closing the call */
void send_proc_end(srv_session *s, int status, bool more)
{
	// The status has to come before DONEPROC, which closes the call. `more` tells the client
	// whether the batch has further results after it.
	tds_put_byte(s->tds, TDS_RETURNSTATUS_TOKEN);
	tds_put_int(s->tds, status);
	tds_send_done(s->tds, TDS_DONEPROC_TOKEN, srv_done_status(s, more ? TDS_DONE_MORE_RESULTS : 0), 0);
}

/* ---- SQLite's schema ---- */

struct sqlite_object {
	std::string name;
	std::string type;	/* table, view, trigger or procedure */
	// The create statement, which send_help searches for autoincrement; empty for a procedure,
	// whose text is kept in its own table.
	std::string sql;
};

/* [owner.]name: only dbo owns objects here */
bool find_object(srv_session *s, const std::string &arg, sqlite_object *obj)
{
	// Split at the first dot: "dbo.t" and ".t" both look for t, while "joe.t" is refused without a
	// query.
	std::string name = arg;
	size_t dot = arg.find('.');
	if (dot != std::string::npos) {
		if (dot != 0 && !srv_ieq(std::string_view(arg).substr(0, dot), "dbo"))
			return false;
		name = arg.substr(dot + 1);
	}
	sqlite3_stmt *st = nullptr;
	// The name is compared exactly, case included. distinct folds the numbered members of a
	// procedure group into one row, and coalesce keeps the third column from being NULL, which
	// could not be assigned to a std::string.
	const char *q = "select name, type, coalesce(sql, '') from main.sqlite_master"
			" where type in ('table', 'view', 'trigger') and name = ?1 and name <> 'testserver_procedures'"
			" union all select distinct name, 'procedure', '' from main.testserver_procedures where name = ?1";
	if (sqlite3_prepare_v2(s->db, q, -1, &st, nullptr) != SQLITE_OK)
		return false;
	sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
	bool found = false;
	// One step is enough: the first row found is the answer.
	if (sqlite3_step(st) == SQLITE_ROW) {
		obj->name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
		obj->type = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
		obj->sql = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
		found = true;
	}
	// The texts were copied into obj above, as SQLite's column pointers end with the statement.
	sqlite3_finalize(st);
	return found;
}

/* rows of a pragma as text, NULL as empty */
std::vector<std::vector<std::string>> pragma_rows(sqlite3 *db, const std::string &pragma, const std::string &arg)
{
	std::vector<std::vector<std::string>> out;
	std::string q = "pragma main." + pragma + "(\"";
	for (char c : arg)
		q += c == '"' ? std::string("\"\"") : std::string(1, c);
	q += "\")";
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK)
		return out;
	while (sqlite3_step(st) == SQLITE_ROW) {
		std::vector<std::string> row;
		// The number of columns is SQLite's to decide, which is why callers test a row's size
		// before they index it.
		for (int i = 0; i < sqlite3_column_count(st); ++i) {
			const unsigned char *t = sqlite3_column_text(st, i);
			row.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
		}
		out.push_back(std::move(row));
	}
	sqlite3_finalize(st);
	return out;
}

/* a declared type as the server names it, with its length in bytes, precision and scale */
struct column_type {
	std::string name;
	// In bytes, so nchar(10) has 20; -1 stands for a (max) type.
	long length = 0;
	int prec = -1;	/* -1: none */
	int scale = -1;
};

// Splits the type into a lower-case base name and up to two numbers, then tries the fixed types,
// the decimals and the strings in turn. A name in none of these groups is passed through with a
// length of 255.
column_type parse_declared(const std::string &declared)
{
	const std::string decl = srv_declared_type(declared);
	column_type t;
	std::string base;
	size_t i = 0;
	while (i < decl.size() && decl[i] != '(')
		base.push_back(decl[i++]);
	// "varchar (20)" leaves a blank at the end of the base, which would match no name below.
	while (!base.empty() && isspace(static_cast<unsigned char>(base.back())))
		base.pop_back();
	base = lower(base);
	// -1 means not given. For decimal(10,2) the loop stores 10 in a[0], the comma moves n to 1,
	// and 2 goes to a[1].
	long a[2] = {-1, -1};
	int n = 0;
	bool max = false;
	if (i < decl.size()) {
		for (++i; i < decl.size() && decl[i] != ')' && n < 2; ++i) {
			if (isdigit(static_cast<unsigned char>(decl[i]))) {
				long v = 0;
				// The bound stops v at six digits, at most 999999, long before a long could
				// overflow.
				while (i < decl.size() && isdigit(static_cast<unsigned char>(decl[i])) && v < 100000)
					v = v * 10 + (decl[i++] - '0');
				a[n] = v;
				// The digit loop stands one past the number and the for loop steps again; without
				// this the comma would be skipped and the scale would overwrite the precision.
				--i;
			} else if (decl[i] == ',') {
				++n;
			} else if (tolower(static_cast<unsigned char>(decl[i])) == 'm') {
				// The m of (max); its other letters fall through without effect.
				max = true;
			}
		}
	}
	struct fixed {
		const char *name;
		const char *shown;
		long length;
		int prec;
	};
	// Maps accepted names to the ones reported: integer is shown as int and date as datetime. A
	// precision of -1 leaves both precision and scale unset, while a given one also sets the scale
	// to 0.
	static const fixed fixed_types[] = {
		{"int", "int", 4, 10}, {"integer", "int", 4, 10}, {"smallint", "smallint", 2, 5},
		{"tinyint", "tinyint", 1, 3}, {"bigint", "bigint", 8, 19}, {"real", "real", 4, -1},
		{"float", "float", 8, -1}, {"double", "float", 8, -1}, {"money", "money", 8, -1},
		{"smallmoney", "smallmoney", 4, -1}, {"bit", "bit", 1, -1}, {"datetime", "datetime", 8, -1},
		{"date", "datetime", 8, -1}, {"smalldatetime", "smalldatetime", 4, -1},
		{"uniqueidentifier", "uniqueidentifier", 16, -1}, {"text", "text", 16, -1},
		{"ntext", "ntext", 16, -1}, {"image", "image", 16, -1},
	};
	for (const fixed &f : fixed_types) {
		if (base == f.name) {
			t.name = f.shown;
			t.length = f.length;
			if (f.prec >= 0) {
				t.prec = f.prec;
				t.scale = 0;
			}
			return t;
		}
	}
	if (base == "numeric" || base == "decimal" || base == "dec") {
		t.name = base == "dec" ? "decimal" : base;
		// Values out of range fall back to 18 and 0: decimal(50,2) is reported as 18,2 and
		// decimal(5,9) as 5,0. Holding the precision to 1 through 38 also bounds the table index
		// below.
		t.prec = a[0] >= 1 && a[0] <= 38 ? static_cast<int>(a[0]) : 18;
		t.scale = a[1] >= 0 && a[1] <= t.prec ? static_cast<int>(a[1]) : 0;
		t.length = tds_numeric_bytes_per_prec[t.prec];
		return t;
	}
	if (base == "char" || base == "varchar" || base == "binary" || base == "varbinary" || base == "nchar" ||
	    base == "nvarchar") {
		t.name = base;
		if (max) {
			t.length = -1;
			return t;
		}
		// Without a length the variable types get 255 and the fixed ones 1. The v is the first
		// letter of varchar and varbinary and the second of nvarchar.
		long chars = a[0] >= 1 ? a[0] : (base[0] == 'v' || base[1] == 'v' ? 255 : 1);
		// The national types take two bytes a character: nvarchar(10) has 20.
		t.length = base[0] == 'n' ? chars * 2 : chars;
		return t;
	}
	// anything SQLite accepts but the server has no name for
	t.name = base.empty() ? "varchar" : base;
	t.length = 255;
	return t;
}

// Keys {"a", "b"} give "a, b"; an empty list gives an empty text, which goes out as NULL.
std::string join_keys(const std::vector<std::string> &keys)
{
	std::string out;
	for (const std::string &k : keys)
		out += (out.empty() ? "" : ", ") + k;
	return out;
}

/* a fixed-width text as the Microsoft server shows precision and scale */
std::string char5(int v)
{
	// No precision becomes five blanks and not an empty text, since send_set would turn that into
	// NULL; 10 becomes "10" and three blanks.
	std::string t = v < 0 ? "" : std::to_string(v);
	t.resize(5, ' ');
	return t;
}

// Sends the sets in a fixed order: the object, its columns, for TDS 7 the identity, and for tables
// the indexes and keys. Triggers and procedures stop after the first set and views before the
// indexes. Each way out passes through send_proc_end once.
void send_help(srv_session *s, const std::string &arg, bool more)
{
	const bool microsoft = s->tds->tds_version >= 0x700;
	sqlite_object obj;
	if (!find_object(s, arg, &obj)) {
		send_proc_error(s, 15009,
				"The object '" + arg + "' does not exist in database '" + s->database +
					"' or is invalid for this operation.");
		send_proc_end(s, 1, more);
		return;
	}
	const char *kind = obj.type == "table" ? "user table" : obj.type == "view" ? "view"
			   : obj.type == "trigger"			? "trigger"
									: "stored procedure";
	send_set(s, {{"Name", false}, {"Owner", false}, {"Object_type", false}},
		 {{text_cell(obj.name), text_cell("dbo"), text_cell(kind)}});
	if (obj.type != "table" && obj.type != "view") {
		send_proc_end(s, 0, more);
		return;
	}

	auto info = pragma_rows(s->db, "table_info", obj.name);	/* cid name type notnull dflt pk */
	// table_info does not tell this, so it is looked for in the create statement.
	const bool autoincrement = lower(obj.sql).find("autoincrement") != std::string::npos;
	// Key columns by their place in the key: pk counts from 1 and is 0 outside it. primary key (b,
	// a) fills the slots with b and a whatever the column order; the unused slots at the end are
	// dropped below, so an empty vector means no key.
	std::vector<std::string> pk_cols(info.size());
	std::string identity;
	for (const auto &r : info) {
		if (r.size() < 6)
			continue;
		int pk = atoi(r[5].c_str());
		if (pk > 0 && static_cast<size_t>(pk) <= pk_cols.size())
			pk_cols[static_cast<size_t>(pk) - 1] = r[1];
		// SQLite allows autoincrement on a single INTEGER PRIMARY KEY column alone, so this column
		// is the identity.
		if (pk == 1 && autoincrement && srv_ieq(r[2], "integer"))
			identity = r[1];
	}
	while (!pk_cols.empty() && pk_cols.back().empty())
		pk_cols.pop_back();

	std::vector<cat_row> col_rows;
	for (const auto &r : info) {
		if (r.size() < 6)
			continue;
		column_type t = parse_declared(r[2]);
		// SQLite may report a key column as nullable, yet the server's key columns are not null,
		// so being in the key decides too.
		bool nullable = r[3] == "0" && atoi(r[5].c_str()) == 0;
		cat_row row;
		row.push_back(text_cell(r[1]));
		row.push_back(text_cell(t.name));
		// The order of the cells has to match the headers sent below: seven for TDS 7, ten for the
		// older form.
		if (microsoft) {
			row.push_back(text_cell("no"));
			row.push_back(int_cell(t.length));
			row.push_back(text_cell(char5(t.prec)));
			row.push_back(text_cell(char5(t.scale)));
			row.push_back(text_cell(nullable ? "yes" : "no"));
		} else {
			row.push_back(int_cell(t.length));
			row.push_back(t.prec < 0 ? cat_cell() : text_cell(std::to_string(t.prec)));
			row.push_back(t.scale < 0 ? cat_cell() : text_cell(std::to_string(t.scale)));
			row.push_back(int_cell(nullable ? 1 : 0));
			row.push_back(r[4].empty() ? cat_cell() : text_cell(r[4]));
			row.push_back(cat_cell());
			row.push_back(cat_cell());
			row.push_back(int_cell(r[1] == identity && !identity.empty() ? 1 : 0));
		}
		col_rows.push_back(std::move(row));
	}
	if (microsoft)
		send_set(s, {{"Column_name", false}, {"Type", false}, {"Computed", false}, {"Length", true},
			     {"Prec", false}, {"Scale", false}, {"Nullable", false}},
			 col_rows);
	else
		send_set(s, {{"Column_name", false}, {"Type", false}, {"Length", true}, {"Prec", false},
			     {"Scale", false}, {"Nulls", true}, {"Default_name", false}, {"Rule_name", false},
			     {"Access_Rule_name", false}, {"Identity", true}},
			 col_rows);
	if (microsoft) {
		// TDS 7 gets this set even for a table without an identity, with a sentence in place of
		// the column name and NULL for the numbers.
		cat_row row;
		row.push_back(text_cell(identity.empty() ? "No identity column defined." : identity));
		row.push_back(identity.empty() ? cat_cell() : int_cell(1));
		row.push_back(identity.empty() ? cat_cell() : int_cell(1));
		row.push_back(identity.empty() ? cat_cell() : int_cell(0));
		send_set(s, {{"Identity", false}, {"Seed", true}, {"Increment", true}, {"Not For Replication", true}},
			 {row});
	}
	if (obj.type == "view") {
		send_proc_end(s, 0, more);
		return;
	}

	// indexes: the primary key first, as the server clusters on it
	std::vector<cat_row> index_rows, constraint_rows;
	bool pk_listed = false;
	int unique_no = 0;
	auto list = pragma_rows(s->db, "index_list", obj.name);	/* seq name unique origin partial */
	// Held back until the list is read, so that these rows can follow the primary key in reverse.
	std::vector<cat_row> others;
	for (const auto &r : list) {
		if (r.size() < 4)
			continue;
		std::vector<std::string> keys;
		// index_info gives the columns in key order; the third field is the column's name.
		for (const auto &k : pragma_rows(s->db, "index_info", r[1]))	/* seqno cid name */
			if (k.size() >= 3)
				keys.push_back(k[2]);
		bool unique = r[2] == "1";
		if (r[3] == "pk") {
			pk_listed = true;
			std::string name = "PK_" + obj.name;
			// One name goes into both the index and the constraint set, so that a client can match
			// the two rows.
			index_rows.insert(index_rows.begin(), {text_cell(name),
							       text_cell("clustered, unique, primary key located on default"),
							       text_cell(join_keys(keys))});
			constraint_rows.push_back({text_cell("PRIMARY KEY (clustered)"), text_cell(name), text_cell(join_keys(keys))});
		} else if (r[3] == "u") {
			std::string name = "UQ_" + obj.name + "_" + std::to_string(++unique_no);
			others.push_back({text_cell(name), text_cell("nonclustered, unique, unique key located on default"),
					  text_cell(join_keys(keys))});
			constraint_rows.push_back({text_cell("UNIQUE (non-clustered)"), text_cell(name), text_cell(join_keys(keys))});
		} else {
			// An index made by create index keeps its own name and adds no constraint row.
			others.push_back({text_cell(r[1]),
					  text_cell(unique ? "nonclustered, unique located on default" : "nonclustered located on default"),
					  text_cell(join_keys(keys))});
		}
	}
	// an INTEGER PRIMARY KEY is the rowid itself and has no index of its own in SQLite
	if (!pk_listed && !pk_cols.empty()) {
		// Here the key comes from table_info: `id integer primary key` gives the keys text "id".
		// Both rows go to the front, ahead of the unique ones.
		std::string name = "PK_" + obj.name;
		index_rows.insert(index_rows.begin(), {text_cell(name), text_cell("clustered, unique, primary key located on default"),
						       text_cell(join_keys(pk_cols))});
		constraint_rows.insert(constraint_rows.begin(),
				       {text_cell("PRIMARY KEY (clustered)"), text_cell(name), text_cell(join_keys(pk_cols))});
	}
	// pragma index_list lists the newest index first
	for (auto it = others.rbegin(); it != others.rend(); ++it)
		index_rows.push_back(*it);
	if (index_rows.empty())
		srv_send_message(s, 17461, 1, 10, "Object does not have any indexes.");
	else
		send_set(s, {{"index_name", false}, {"index_description", false}, {"index_keys", false}}, index_rows);

	// One row per column pair. The columns of a composite key share an id and so a name, as in
	// FK_t_0 with "a REFERENCES p (id)".
	for (const auto &r : pragma_rows(s->db, "foreign_key_list", obj.name))	/* id seq table from to ... */
		if (r.size() >= 5)
			constraint_rows.push_back({text_cell("FOREIGN KEY"), text_cell("FK_" + obj.name + "_" + r[0]),
						   text_cell(r[3] + " REFERENCES " + r[2] + " (" + r[4] + ")")});
	if (constraint_rows.empty())
		srv_send_message(s, 17462, 1, 10, "No defined keys for this object.");
	else
		send_set(s, {{"constraint_type", false}, {"constraint_name", false}, {"constraint_keys", false}},
			 constraint_rows);
	send_proc_end(s, 0, more);
}

void send_helptext(srv_session *s, const std::string &arg, bool more)
{
	sqlite_object obj;
	// A table has a create statement too, but sp_helptext answers for views, triggers and
	// procedures.
	if (!find_object(s, arg, &obj) || obj.type == "table") {
		send_proc_error(s, 15197, "There is no text for object '" + arg + "'.");
		send_proc_end(s, 1, more);
		return;
	}
	sqlite3_stmt *st = nullptr;
	std::vector<cat_row> rows;
	// The view cuts texts into pieces of 255 characters: 600 characters come as rows of 255, 255
	// and 90, and the order by is what lets a client join them again.
	if (sqlite3_prepare_v2(s->db, "select text from syscomments where id = lower(?1) order by number, colid", -1, &st,
			       nullptr) == SQLITE_OK) {
		sqlite3_bind_text(st, 1, obj.name.c_str(), -1, SQLITE_TRANSIENT);
		while (sqlite3_step(st) == SQLITE_ROW)
			rows.push_back({text_cell(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)))});
	}
	sqlite3_finalize(st);
	send_set(s, {{"text", false}}, rows);
	send_proc_end(s, 0, more);
}

void create_procedure(srv_session *s, const srv_stmt &st, bool more)
{
	// text: "name;number\ndefinition" as parsed
	size_t nl = st.text.find('\n');
	// The first newline ends the head, as neither name nor number can contain one; later newlines
	// belong to the definition. "p;2\ncreate proc p;2 as ..." gives p, 2 and the whole create
	// statement.
	std::string head = st.text.substr(0, nl);
	std::string body = st.text.substr(nl + 1);
	size_t semi = head.find(';');
	std::string name = head.substr(0, semi);
	int number = semi == std::string::npos ? 1 : atoi(head.c_str() + semi + 1);
	sqlite3_stmt *ins = nullptr;
	int rc = sqlite3_prepare_v2(s->db, "insert into main.testserver_procedures(name, number, text) values (?1, ?2, ?3)",
				    -1, &ins, nullptr);
	if (rc == SQLITE_OK) {
		sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
		sqlite3_bind_int(ins, 2, number);
		sqlite3_bind_text(ins, 3, body.c_str(), -1, SQLITE_TRANSIENT);
		rc = sqlite3_step(ins);
	}
	sqlite3_finalize(ins);
	// A successful insert ends in SQLITE_DONE. The primary key on name and number makes a second
	// definition fail here, and a failed prepare takes the same way.
	if (rc != SQLITE_DONE) {
		srv_send_message(s, 2714, 1, 16, "There is already an object named '" + name + "' in the database.");
		tds_send_done_token(s->tds, srv_done_status(s, TDS_DONE_ERROR | (more ? TDS_DONE_MORE_RESULTS : 0)), 0);
		return;
	}
	tds_send_done_token(s->tds, srv_done_status(s, more ? TDS_DONE_MORE_RESULTS : 0), 0);
}

} // namespace

// Needed once per connection, as functions and temp views belong to it. The procedures table is in
// the main database and survives, hence the `if not exists`.
void srv_catalog_open(sqlite3 *db)
{
	sqlite3_create_function(db, "user_id", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, user_id_func, nullptr,
				nullptr);
	sqlite3_exec(db, catalog_setup, nullptr, nullptr, nullptr);
}

bool srv_parse_proc_group(std::string_view sql, srv_stmt *st)
{
	// `create procedure NAME;N`: the N-th procedure of a group, kept beside the first
	size_t end = word_end(sql, 0);
	if (!srv_ieq(sql.substr(0, end), "create"))
		return false;
	size_t p = skip_spaces(sql, end);
	size_t pe = word_end(sql, p);
	if (!srv_ieq(sql.substr(p, pe - p), "proc") && !srv_ieq(sql.substr(p, pe - p), "procedure"))
		return false;
	size_t n = skip_spaces(sql, pe);
	while (n < sql.size() && (name_char(sql[n]) || sql[n] == '.'))
		++n;
	// Only a semicolon directly after the name makes it a group member: "create proc p;2 as ..."
	// is taken, "create proc p as ..." is left to other parsers.
	if (n >= sql.size() || sql[n] != ';')
		return false;
	return srv_parse_catalog(sql, st);
}

// Expects the statement's first word at offset 0. *st is written only when the answer is true, so
// a caller can go on to another parser after false.
bool srv_parse_catalog(std::string_view sql, srv_stmt *st)
{
	size_t at = 0;
	size_t end = word_end(sql, at);
	std::string_view w = sql.substr(at, end - at);
	// The word is optional: "exec sp_help t" and "sp_help t" are the same request.
	if (srv_ieq(w, "exec") || srv_ieq(w, "execute")) {
		at = skip_spaces(sql, end);
		end = word_end(sql, at);
		w = sql.substr(at, end - at);
	}
	if (srv_ieq(w, "create")) {
		size_t p = skip_spaces(sql, end);
		size_t pe = word_end(sql, p);
		std::string_view kw = sql.substr(p, pe - p);
		if (!srv_ieq(kw, "proc") && !srv_ieq(kw, "procedure"))
			return false;
		// the definition runs to the end of the batch; its text is kept as sent
		size_t n = skip_spaces(sql, pe);
		size_t ne = n;
		while (ne < sql.size() && (name_char(sql[ne]) || sql[ne] == '.'))
			++ne;
		std::string name(sql.substr(n, ne - n));
		// The owner is dropped: dbo.p is stored as p.
		if (size_t dot = name.rfind('.'); dot != std::string::npos)
			name = name.substr(dot + 1);
		std::string number = "1";
		if (ne < sql.size() && sql[ne] == ';') {
			size_t de = ne + 1;
			// Takes at most five digits, which an int holds; a semicolon without digits leaves the
			// number at 1.
			while (de < sql.size() && isdigit(static_cast<unsigned char>(sql[de])) && de - ne < 6)
				++de;
			if (de > ne + 1)
				number = std::string(sql.substr(ne + 1, de - ne - 1));
		}
		if (name.empty())
			return false;
		st->kind = SRV_CATALOG;
		st->catalog = CAT_CREATE_PROC;
		std::string_view body = sql;
		while (!body.empty() && isspace(static_cast<unsigned char>(body.back())))
			body.remove_suffix(1);
		// The form create_procedure takes apart again. Blanks at the end are not stored, but the
		// length still covers them so the whole batch counts as consumed.
		st->text = name + ";" + number + "\n" + std::string(body);
		st->length = sql.size();
		return true;
	}
	int request = srv_ieq(w, "sp_help") ? CAT_HELP : srv_ieq(w, "sp_helptext") ? CAT_HELPTEXT : 0;
	if (!request)
		return false;
	size_t a = skip_spaces(sql, end);
	std::string arg;
	// In a quoted argument a doubled quote stands for one: 'it''s' gives it's. Without a closing
	// quote the argument runs to the end of the text.
	if (a < sql.size() && (sql[a] == '\'' || sql[a] == '"')) {
		char q = sql[a];
		size_t i = a + 1;
		for (; i < sql.size(); ++i) {
			if (sql[i] == q) {
				if (i + 1 < sql.size() && sql[i + 1] == q) {
					arg.push_back(q);
					++i;
					continue;
				}
				break;
			}
			arg.push_back(sql[i]);
		}
		end = i < sql.size() ? i + 1 : sql.size();
	} else {
		// An empty argument is accepted; srv_run_catalog then lists the objects for sp_help.
		end = a;
		while (end < sql.size() && (name_char(sql[end]) || sql[end] == '.'))
			++end;
		arg = std::string(sql.substr(a, end - a));
	}
	st->kind = SRV_CATALOG;
	st->catalog = request;
	st->text = arg;
	st->length = end;
	return true;
}

void srv_run_catalog(srv_session *s, const srv_stmt &st, bool more)
{
	switch (st.catalog) {
	case CAT_HELP:
		if (st.text.empty()) {
			// without an argument the server lists its objects
			std::vector<cat_row> rows;
			sqlite3_stmt *q = nullptr;
			// The types listed here are the letters of sysobjects, such as U or P, and not the
			// words send_help uses.
			if (sqlite3_prepare_v2(s->db, "select name, type from sysobjects order by name", -1, &q, nullptr) == SQLITE_OK)
				while (sqlite3_step(q) == SQLITE_ROW)
					rows.push_back({text_cell(reinterpret_cast<const char *>(sqlite3_column_text(q, 0))),
							text_cell("dbo"),
							text_cell(reinterpret_cast<const char *>(sqlite3_column_text(q, 1)))});
			sqlite3_finalize(q);
			send_set(s, {{"Name", false}, {"Owner", false}, {"Object_type", false}}, rows);
			send_proc_end(s, 0, more);
			return;
		}
		send_help(s, st.text, more);
		return;
	case CAT_HELPTEXT:
		send_helptext(s, st.text, more);
		return;
	case CAT_CREATE_PROC:
		create_procedure(s, st, more);
		return;
	}
}
