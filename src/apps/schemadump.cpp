/*
 * schemadump [-U user] [-P password] -S server [-D database] [-i file] [-o file] [owner.]object ...
 *
 * Prints the SQL definition of each named object: its stored text, or for a table a CREATE TABLE
 * with its primary key and indexes rebuilt from sp_help. Each definition follows a USE line
 * and ends with GO, so the output can be fed back to an SQL shell.
 */

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sybfront.h"
#include "sybdb.h"

#include "sql_name.h"

namespace {

// The command line as get_login leaves it. The pointers are into argv and are not freed; hostname
// is the one buffer stored here.
struct OPTIONS {
	int optind;
	char *servername;
	char *database;
	char *appname;
	char hostname[128];
	char *input_filename;
	char *output_filename;
};

struct PROCEDURE {
	char name[512];
	char owner[512];
};

/* one column as sp_help describes it; each member the raw value bytes plus a zero, or NULL */
struct DDL {
	char *name;
	char *type;
	char *length;
	char *precision;
	char *scale;
	char *nullable;
};

OPTIONS options;
// USE line for the database in effect, written by msg_handler when the server reports a change of
// database and printed ahead of each definition. It stays empty until such a report arrives.
char use_statement[512];

// Positions of name, type, length, precision, scale and nullable in a column row of sp_help, in
// the order of DDL's members. The Microsoft map skips column 3, Computed, so length is read from 4
// and nullable from 7.
const int sybase_colmap[] = {1, 2, 3, 4, 5, 6};
const int microsoft_colmap[] = {1, 2, 4, 5, 6, 7};

/* text, ntext and image take no length: no server accepts one */
const char *const lengthed_types[] = {"char", "nchar", "varchar", "nvarchar", "unichar", "univarchar", "binary",
				      "varbinary"};
/* sp_help gives these lengths in bytes; the type is declared in characters of two bytes */
const char *const national_types[] = {"nchar", "nvarchar", "unichar", "univarchar"};


/* The largest piece of stored text a server sends, and the most bytes one byte of it can
 * become in the client's character set: the column's size as reported grows with the locale. */
constexpr DBINT server_text_piece = 8000;
constexpr DBINT max_char_expansion = 4;

void usage(const char *progname)
{
	fprintf(stderr,
		"usage:  %s \n"
		"        [-U username] [-P password]\n"
		"        [-S servername] [-D database]\n"
		"        [-i input filename] [-o output filename]\n"
		"        [owner.]object_name [[owner.]object_name...]\n",
		progname);
}

/* a value as an SQL string literal's body: every single quote doubled */
std::string quoted(const char *text)
{
	// O'Brien becomes O''Brien, so the quote cannot end the literal in the queries main builds.
	std::string out;
	for (const char *p = text; *p; ++p) {
		out.push_back(*p);
		if (*p == '\'')
			out.push_back('\'');
	}
	return out;
}

/* a name as a statement takes it: [bracketed], with "]" doubled, unless it is a plain identifier */
std::string sql_name(std::string_view name)
{
	// An empty name is not plain. Bytes from 0x80 up are ruled out before isalpha, whose answer
	// for them depends on the locale main sets.
	bool plain = !name.empty();
	for (size_t i = 0; i < name.size() && plain; ++i) {
		const unsigned char c = static_cast<unsigned char>(name[i]);
		plain = (c < 0x80 && isalpha(c)) || c == '_' || (i == 0 && c == '#') ||
			(i > 0 && ((c < 0x80 && isdigit(c)) || c == '@' || c == '#' || c == '$'));
	}
	if (plain && !sql_reserved_word(name))
		return std::string(name);
	// order becomes [order] because it is reserved, and a]b becomes [a]]b].
	std::string out = "[";
	for (char c : name) {
		out.push_back(c);
		if (c == ']')
			out.push_back(']');
	}
	return out + "]";
}

/* sp_help's key list, "a, b", with each name as a statement takes it */
std::string sql_names(const std::string &list)
{
	std::string out;
	size_t at = 0;
	// With "a, b" the first pass takes a and moves to 3; the second finds no separator, takes b up
	// to size 4 and moves to 6, which ends the loop.
	while (at <= list.size()) {
		size_t comma = list.find(", ", at);
		if (comma == std::string::npos)
			comma = list.size();
		if (!out.empty())
			out += ", ";
		out += sql_name(std::string_view(list).substr(at, comma - at));
		at = comma + 2;
	}
	return out;
}

// Copies at most size - 1 bytes and then adds the zero. size must be at least 1, since size - 1
// would otherwise wrap around.
void copy_bounded(char *dest, size_t size, const char *src, size_t len)
{
	if (len > size - 1)
		len = size - 1;
	memcpy(dest, src, len);
	dest[len] = 0;
}

void parse_argument(const char *argument, PROCEDURE *procedure)
{
	// dbo.t1 gives owner dbo and name t1; t1 alone gets the owner dbo. With more dots the rest
	// stays in the name: a.b.c is owner a, name b.c.
	const char *dot = strchr(argument, '.');
	if (dot) {
		copy_bounded(procedure->owner, sizeof(procedure->owner), argument, static_cast<size_t>(dot - argument));
		copy_bounded(procedure->name, sizeof(procedure->name), dot + 1, strlen(dot + 1));
	} else {
		copy_bounded(procedure->owner, sizeof(procedure->owner), "dbo", 3);
		copy_bounded(procedure->name, sizeof(procedure->name), argument, strlen(argument));
	}
}

// Reads the options into opts and a new login record, which the caller frees. A bad option or a
// missing -S prints the usage and exits, so a return means the server name is set.
LOGINREC *get_login(int argc, char *argv[], OPTIONS *opts)
{
	LOGINREC *login = dblogin();
	if (!login) {
		fprintf(stderr, "%s: unable to allocate login structure\n", opts->appname);
		exit(1);
	}
	DBSETLAPP(login, opts->appname);
	if (gethostname(opts->hostname, sizeof(opts->hostname)) == 0) {
		// gethostname may leave a name that was cut without its zero.
		opts->hostname[sizeof(opts->hostname) - 1] = 0;
		DBSETLHOST(login, opts->hostname);
	}

	opterr = 0;
	int ch;
	while ((ch = getopt(argc, argv, "U:P:S:D:d:i:o:")) != -1) {
		switch (ch) {
		case 'U':
			DBSETLUSER(login, optarg);
			break;
		case 'P':
			DBSETLPWD(login, optarg);
			// the login record holds its own copy; the argument must not show the password
			memset(optarg, 0, strlen(optarg));
			break;
		case 'S':
			opts->servername = optarg;
			break;
		case 'D':
		case 'd':
			opts->database = optarg;
			break;
		case 'i':
			opts->input_filename = optarg;
			break;
		case 'o':
			opts->output_filename = optarg;
			break;
		default:
			usage(opts->appname);
			exit(1);
		}
	}
	if (!opts->servername) {
		usage(opts->appname);
		exit(1);
	}
	opts->optind = optind;
	return login;
}

int err_handler(DBPROCESS *, int severity, int dberr, int, char *dberrstr, char *)
{
	if (dberr) {
		fprintf(stderr, "%s: Msg %d, Level %d\n", options.appname, dberr, severity);
		fprintf(stderr, "%s\n\n", dberrstr ? dberrstr : "");
	} else {
		fprintf(stderr, "%s: DB-LIBRARY error:\n\t", options.appname);
		fprintf(stderr, "%s\n", dberrstr ? dberrstr : "");
	}
	// INT_CANCEL makes the DB-Library call that failed return FAIL, so the check at the call
	// decides what happens next.
	return INT_CANCEL;
}

// Server messages go to standard output as SQL comments, so they can stand in the script, except
// for those dropped or turned into use_statement.
int msg_handler(DBPROCESS *, DBINT msgno, int, int, char *msgtext, char *, char *, int)
{
	const char *text = msgtext ? msgtext : "";
	switch (msgno) {
	case 5701: {
		// The database name is the text between the first two single quotes: context to 'sales'
		// gives USE sales. Without a quoted name the message is printed like the others.
		const char *open = strchr(text, '\'');
		const char *close = open ? strchr(open + 1, '\'') : nullptr;
		if (close) {
			const std::string db = sql_name(std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
			snprintf(use_statement, sizeof(use_statement), "USE %s\nGO\n\n", db.c_str());
			return 0;
		}
		break;
	}
	case 0:
	case 5703:
		return 0;
	default:
		break;
	}
	// a "*/" inside the text would end the comment and let the rest pass as SQL
	std::string safe;
	for (const char *p = text; *p; ++p) {
		safe.push_back(*p);
		if (p[0] == '*' && p[1] == '/')
			safe.push_back(' ');
	}
	printf("\t/* %s */\n", safe.c_str());
	return 0;
}

/* The stored text of the object the last query asked for: the number of rows, -1 on failure. */
int print_results(DBPROCESS *dbproc)
{
	std::vector<char> sql_text;
	DBINT sql_text_ind = 0, sql_number = 0, sql_number_ind = 0;
	int nrows = 0;
	int result_set = 0;
	RETCODE erc;

	while ((erc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		++result_set;
		if (erc == FAIL) {
			fprintf(stderr, "%s:%d: dbresults(), result set %d failed\n", options.appname, __LINE__, result_set);
			return -1;
		}
		// No rows means no stored text was found; 0 sends main on to sp_help.
		if (dbrows(dbproc) != SUCCEED)
			return 0;
		const DBINT width = dbcollen(dbproc, 1);
		if (width < 1 || width > server_text_piece * max_char_expansion) {
			fprintf(stderr, "%s:%d: text column is wider than %d bytes\n", options.appname, __LINE__,
				static_cast<int>(server_text_piece));
			return -1;
		}
		// The buffer is sized before dbbind, which keeps its address for dbnextrow to fill:
		// resizing it between the two would leave the binding dangling.
		sql_text.assign(static_cast<size_t>(width) + 1, 0);
		// The pieces are joined as they are: a blank ending one piece belongs to the text.
		if (dbbind(dbproc, 1, CHARBIND, width + 1, reinterpret_cast<BYTE *>(sql_text.data())) == FAIL) {
			fprintf(stderr, "%s:%d: dbbind(), column %d failed\n", options.appname, __LINE__, 1);
			return -1;
		}
		if (dbnullbind(dbproc, 1, &sql_text_ind) == FAIL) {
			fprintf(stderr, "%s:%d: dbnullbind(), column %d failed\n", options.appname, __LINE__, 1);
			return -1;
		}
		if (dbbind(dbproc, 2, INTBIND, -1, reinterpret_cast<BYTE *>(&sql_number)) == FAIL) {
			fprintf(stderr, "%s:%d: dbbind(), column %d failed\n", options.appname, __LINE__, 2);
			return -1;
		}
		if (dbnullbind(dbproc, 2, &sql_number_ind) == FAIL) {
			fprintf(stderr, "%s:%d: dbnullbind(), column %d failed\n", options.appname, __LINE__, 2);
			return -1;
		}

		fputs(use_statement, stdout);
		DBINT previous = 1;
		STATUS row_code;
		while ((row_code = dbnextrow(dbproc)) != NO_MORE_ROWS) {
			if (row_code != REG_ROW) {
				fprintf(stderr, "schemadump: error: expected REG_ROW (%d), got %d instead\n", REG_ROW, row_code);
				return -1;
			}
			++nrows;
			// The indicator is -1 for NULL. Such a row adds no text but has been counted, so main
			// does not fall back to sp_help because of it.
			if (sql_text_ind == -1) {
				fprintf(stderr, "schemadump: error: unexpected NULL row in SQL text\n");
				continue;
			}
			// A change of number starts a new batch: rows numbered 1, 1, 2 get a GO between the
			// second and third, and the one after the loop closes the last. Pieces with the same
			// number follow one another without a break, as one statement may span several rows.
			if (sql_number_ind != -1 && sql_number != previous) {
				fputs("\nGO\n", stdout);
				previous = sql_number;
			}
			fputs(sql_text.data(), stdout);
		}
		fputs("\nGO\n", stdout);
	}
	return nrows;
}

/* a column value as an owned string, NULL for an empty or NULL value */
char *column_copy(DBPROCESS *dbproc, int column)
{
	// A column past the end of the result is treated like NULL, so a shorter sp_help answer leaves
	// members unset instead of reading outside the row.
	if (column > dbnumcols(dbproc))
		return nullptr;
	DBINT len = dbdatlen(dbproc, column);
	BYTE *data = dbdata(dbproc, column);
	if (len <= 0 || !data)
		return nullptr;
	char *copy = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
	if (!copy) {
		perror("error: insufficient memory for row detail");
		exit(1);
	}
	// dbdata's bytes have no ending zero and last only until the next row, hence the copy;
	// free_ddl releases it.
	memcpy(copy, data, static_cast<size_t>(len));
	copy[len] = 0;
	return copy;
}

std::string column_text(DBPROCESS *dbproc, int column)
{
	DBINT len = dbdatlen(dbproc, column);
	BYTE *data = dbdata(dbproc, column);
	if (len <= 0 || !data)
		return {};
	return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
}

void cut_at(std::string &s, const char *what)
{
	size_t at = s.find(what);
	if (at != std::string::npos)
		s.erase(at);
}

/* a 4-byte integer value as sp_help sends it, or false */
bool int_value(const char *raw, DBINT *value)
{
	if (!raw)
		return false;
	// Reads four bytes without checking that they exist, so raw must come from int_copy, which
	// accepts no other length.
	memcpy(value, raw, sizeof(*value));
	return true;
}

/* copies of raw values are zero-terminated; an integer needs four bytes of them */
char *int_copy(DBPROCESS *dbproc, int column)
{
	if (column > dbnumcols(dbproc) || dbdatlen(dbproc, column) != static_cast<DBINT>(sizeof(DBINT)))
		return nullptr;
	return column_copy(dbproc, column);
}

bool all_digits(std::string_view text)
{
	if (text.empty())
		return false;
	for (char c : text)
		if (c < '0' || c > '9')
			return false;
	return true;
}

/* A type as the server names it goes into the statement as it stands only when it is a plain
 * name, with at most (n), (max) or (p,s) after it: the server's text is data, and anything
 * else in it would be SQL of its own. */
bool plain_type_name(std::string_view type)
{
	const size_t open = type.find('(');
	const std::string_view name = type.substr(0, open);
	if (sql_name(name) != name)
		return false;
	if (open == std::string_view::npos)
		return true;
	if (type.back() != ')')
		return false;
	const std::string_view args = type.substr(open + 1, type.size() - open - 2);
	if (args.size() == 3 && strncasecmp(args.data(), "max", 3) == 0)
		return true;
	const size_t comma = args.find(',');
	if (comma == std::string_view::npos)
		return all_digits(args);
	return all_digits(args.substr(0, comma)) && all_digits(args.substr(comma + 1));
}

/* The column's type as the statement declares it; false when the server's description of it
 * cannot make one (the reason printed). */
bool type_text(const DDL &ddl, const std::string &table, std::string &out)
{
	const std::string column = sql_name(ddl.name ? ddl.name : "");
	std::string type = ddl.type ? ddl.type : "";
	if (!plain_type_name(type)) {
		// in brackets it stays a name, the name the server gave
		fprintf(stderr, "%s: warning: column %s of %s: the type \"%s\" is no plain type name; written in brackets\n",
			options.appname, column.c_str(), table.c_str(), type.c_str());
		type = sql_name(type);
	}
	if ((strcasecmp(type.c_str(), "decimal") == 0 || strcasecmp(type.c_str(), "numeric") == 0) && ddl.precision &&
	    strcmp(ddl.precision, "NULL") != 0) {
		std::string prec = ddl.precision, scale = ddl.scale ? ddl.scale : "0";
		cut_at(prec, " ");
		cut_at(scale, " ");
		if (!all_digits(prec) || !all_digits(scale)) {
			fprintf(stderr, "%s: error: column %s of %s: precision \"%s\" and scale \"%s\" are no numbers\n",
				options.appname, column.c_str(), table.c_str(), prec.c_str(), scale.c_str());
			return false;
		}
		out = type + "(" + prec + "," + scale + ")";
		return true;
	}
	for (const char *t : lengthed_types) {
		DBINT length;
		if (strcasecmp(type.c_str(), t) != 0 || !int_value(ddl.length, &length))
			continue;
		for (const char *n : national_types)
			if (strcasecmp(type.c_str(), n) == 0 && length > 0)
				length /= 2;
		out = type + "(" + std::to_string(length) + ")";
		return true;
	}
	out = type;
	return true;
}

/* the table's columns: a growing array */
struct DDL_LIST {
	DDL *items;
	size_t count;
	size_t capacity;
};

// Takes over d's six pointers by copying the struct, so the caller must not free them. Capacity
// goes 16, 32, 64 and so on.
void append_ddl(DDL_LIST *list, const DDL &d)
{
	if (list->count == list->capacity) {
		size_t capacity = list->capacity ? list->capacity * 2 : 16;
		auto *items = static_cast<DDL *>(realloc(list->items, capacity * sizeof(DDL)));
		if (!items) {
			perror("error: insufficient memory for row DDL");
			exit(1);
		}
		list->items = items;
		list->capacity = capacity;
	}
	list->items[list->count++] = d;
}

void free_ddl(DDL_LIST *ddl)
{
	for (size_t i = 0; i < ddl->count; ++i) {
		DDL &d = ddl->items[i];
		free(d.name);
		free(d.type);
		free(d.length);
		free(d.precision);
		free(d.scale);
		free(d.nullable);
	}
	free(ddl->items);
	*ddl = DDL_LIST {};
}

/* CREATE TABLE, primary key and indexes from sp_help's answer: the number of columns found */
int print_ddl(DBPROCESS *dbproc, PROCEDURE *procedure)
{
	FILE *create_index = tmpfile();
	if (!create_index) {
		fprintf(stderr, "%s:%d: tmpfile(): %s\n", options.appname, __LINE__, strerror(errno));
		exit(1);
	}
	DDL_LIST ddl {};
	const int *colmap = sybase_colmap;
	size_t maxnamelen = 0;
	int result_set = 0;
	RETCODE erc;
	const std::string table = sql_name(procedure->owner) + "." + sql_name(procedure->name);

	while ((erc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		++result_set;
		if (erc == FAIL) {
			fprintf(stderr, "%s:%d: dbresults(), result set %d failed\n", options.appname, __LINE__, result_set);
			free_ddl(&ddl);
			fclose(create_index);
			return 0;
		}
		const char *first = dbnumcols(dbproc) >= 1 ? dbcolname(dbproc, 1) : nullptr;
		bool indexes = first && strcmp(first, "index_name") == 0 && dbnumcols(dbproc) >= 3;
		bool columns = first && strcmp(first, "Column_name") == 0;
		if (columns) {
			const char *third = dbnumcols(dbproc) >= 3 ? dbcolname(dbproc, 3) : nullptr;
			colmap = third && strcmp(third, "Computed") == 0 ? microsoft_colmap : sybase_colmap;
		}
		STATUS row_code;
		while ((row_code = dbnextrow(dbproc)) != NO_MORE_ROWS) {
			if (row_code != REG_ROW)
				break;
			if (indexes) {
				std::string index_name = sql_name(column_text(dbproc, 1));
				std::string desc = column_text(dbproc, 2);
				std::string keys = sql_names(column_text(dbproc, 3));
				cut_at(desc, "located");
				if (desc.find("primary key") != std::string::npos) {
					cut_at(desc, "primary key");
					cut_at(desc, ",");
					fprintf(create_index, "ALTER TABLE %s ADD CONSTRAINT %s PRIMARY KEY %s (%s)\nGO\n\n",
						table.c_str(), index_name.c_str(), desc.c_str(), keys.c_str());
				} else {
					const char *clustering = desc.find("nonclustered") != std::string::npos ? "nonclustered"
								 : desc.find("clustered") != std::string::npos  ? "clustered"
														: "";
					const char *unique = desc.find("unique") != std::string::npos ? "unique" : "";
					fprintf(create_index, "CREATE %s %s INDEX %s on %s(%s)\nGO\n\n", unique, clustering,
						index_name.c_str(), table.c_str(), keys.c_str());
				}
			} else if (columns) {
				DDL d;
				d.name = column_copy(dbproc, colmap[0]);
				d.type = column_copy(dbproc, colmap[1]);
				d.length = int_copy(dbproc, colmap[2]);
				d.precision = column_copy(dbproc, colmap[3]);
				d.scale = column_copy(dbproc, colmap[4]);
				d.nullable = colmap == sybase_colmap ? int_copy(dbproc, colmap[5]) : column_copy(dbproc, colmap[5]);
				append_ddl(&ddl, d);
				maxnamelen = std::max(maxnamelen, sql_name(d.name ? d.name : "").size());
			}
		}
	}

	int ncols = static_cast<int>(ddl.count);
	// every type is checked before anything of the table is printed: a table is dumped whole or
	// not at all
	std::vector<std::string> types(ddl.count);
	for (size_t i = 0; i < ddl.count; ++i) {
		if (!type_text(ddl.items[i], table, types[i])) {
			free_ddl(&ddl);
			fclose(create_index);
			exit(1);
		}
	}
	if (ncols > 0) {
		printf("%sCREATE TABLE %s\n", use_statement, table.c_str());
		for (size_t i = 0; i < ddl.count; ++i) {
			const DDL &d = ddl.items[i];
			const char *null_text = "NOT";
			if (colmap == sybase_colmap) {
				DBINT nullable;
				if (int_value(d.nullable, &nullable) && nullable == 1)
					null_text = "";
			} else if (d.nullable && (strcmp(d.nullable, "1") == 0 || strcasecmp(d.nullable, "yes") == 0)) {
				null_text = "";
			}
			printf("\t%c %-*s %-15s %3s NULL\n", i == 0 ? '(' : ',', static_cast<int>(maxnamelen),
			       sql_name(d.name ? d.name : "").c_str(), types[i].c_str(), null_text);
		}
		printf("\t)\nGO\n\n");
		rewind(create_index);
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), create_index)) > 0)
			fwrite(buf, 1, n, stdout);
	}
	free_ddl(&ddl);
	fclose(create_index);
	return ncols;
}

} // namespace

int main(int argc, char *argv[])
{
	setlocale(LC_ALL, "");
	const char *slash = strrchr(argv[0], '/');
	memset(&options, 0, sizeof(options));
	options.appname = const_cast<char *>(slash ? slash + 1 : argv[0]);

	// dbinit must come before dblogin in get_login.
	if (dbinit() == FAIL) {
		fprintf(stderr, "%s:%d: dbinit() failed\n", options.appname, __LINE__);
		exit(1);
	}
	LOGINREC *login = get_login(argc, argv, &options);

	// Installed before the connection is opened, so login failures are reported and msg_handler
	// sees the server's first report of the database.
	dberrhandle(err_handler);
	dbmsghandle(msg_handler);

	if (options.input_filename && !freopen(options.input_filename, "r", stdin)) {
		fprintf(stderr, "%s: unable to open %s: %s\n", options.appname, options.input_filename, strerror(errno));
		exit(1);
	}
	if (options.output_filename && !freopen(options.output_filename, "w", stdout)) {
		fprintf(stderr, "%s: unable to open %s: %s\n", options.appname, options.output_filename, strerror(errno));
		exit(1);
	}

	DBPROCESS *dbproc = tdsdbopen(login, options.servername, 0);
	dbloginfree(login);
	if (!dbproc)
		exit(1);
	// The change of database makes the server send message 5701, which fills use_statement.
	if (options.database && dbuse(dbproc, options.database) == FAIL) {
		fprintf(stderr, "%s:%d: dbuse() failed\n", options.appname, __LINE__);
		exit(1);
	}

	for (int i = options.optind; i < argc; ++i) {
		PROCEDURE procedure;
		parse_argument(argv[i], &procedure);
		std::string name = quoted(procedure.name), owner = quoted(procedure.owner);

		// dbfcmd formats its text: the quoted values go in as arguments, never as format
		if (dbfcmd(dbproc,
			   "select c.text, c.number from syscomments c, sysobjects o"
			   " where o.id = c.id and o.name = '%s' and o.uid = user_id('%s')"
			   " and o.type not in ('U', 'S') order by c.number, c.colid",
			   name.c_str(), owner.c_str()) == FAIL) {
			fprintf(stderr, "%s:%d: dbfcmd() failed\n", options.appname, __LINE__);
			exit(1);
		}
		// The query's order by number and colid matters, as print_results joins the pieces in the
		// order they arrive. Tables are left out of the query, get no rows and so reach sp_help
		// below.
		if (dbsqlsend(dbproc) == FAIL) {
			fprintf(stderr, "%s:%d: dbsqlsend() failed\n", options.appname, __LINE__);
			exit(1);
		}
		if (dbsqlok(dbproc) == FAIL) {
			fprintf(stderr, "%s:%d: dbsqlok() failed\n", options.appname, __LINE__);
			exit(1);
		}
		int nrows = print_results(dbproc);
		if (nrows < 0)
			exit(1);
		if (nrows > 0)
			continue;

		if (dbfcmd(dbproc, "exec sp_help '%s.%s'", owner.c_str(), name.c_str()) == FAIL) {
			fprintf(stderr, "%s:%d: dbfcmd() failed\n", options.appname, __LINE__);
			exit(1);
		}
		if (dbsqlexec(dbproc) == FAIL) {
			fprintf(stderr, "%s:%d: dbsqlexec() failed\n", options.appname, __LINE__);
			exit(1);
		}
		if (print_ddl(dbproc, &procedure) == 0) {
			const char *dbname_now = options.database ? options.database : dbname(dbproc);
			fprintf(stderr, "%s: error: %s.%s.%s.%s not found\n", options.appname, options.servername,
				dbname_now ? dbname_now : "", procedure.owner, procedure.name);
			// Status 2 tells a missing object from the other failures, which exit with 1; the
			// names after it are not tried.
			exit(2);
		}
	}
	dbexit();
	return 0;
}
