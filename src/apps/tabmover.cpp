// tabmover: copies every row of a table on one server into a table on another, reading the
// source with a plain query and loading the destination by bulk copy.

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sybfront.h"
#include "sybdb.h"

#include "copy_console.h"
#include "sql_name.h"

namespace {

// Settings parsed from the command line or typed at the prompts. main zeroes the struct before
// use, so a null string means "not given yet". Each string is a heap copy owned here, replaced by
// free and reassign, and released once by main's finish.
struct pd {
	int batchsize;
	int packetsize;
	char *suser, *spass, *sserver, *sdb, *sdbobject;
	char *duser, *dpass, *dserver, *ddb, *ddbobject;
	char *owner;
	// These are counters rather than booleans, so process_parameters can add up tflag, aflag and
	// cflag: "-t -t" gives 2 and is refused just like "-t -a".
	int tflag, aflag, cflag;
	int Sflag, Dflag;
	int bflag, pflag, vflag;
};
typedef struct pd BCPPARAMDATA;

// One column in transit. dbbind has the source write into data and bcp_bind has the destination
// read from the same memory, so a row moves without a copy in between. The struct and its buffer
// must stay at the same address until the last row is sent.
struct migcoldata {
	DBINT coltype;
	DBINT collen;
	// Written by db-lib for each row: -1 for NULL, 0 for a whole value, above 0 when the value did
	// not fit the buffer.
	DBINT nullind;
	char *data;
	int bound;		/* how the column is carried: one of the bind kinds below, 0 when not */
	// Bytes bound on the source side. For text this includes one for the ending zero; for binary
	// it leaves out the length prefix, which is allocated on top.
	DBINT buflen;
};
typedef struct migcoldata MIGCOLDATA;

// The kind decides how transfer_data tells bulk copy the length of a value: from the type, as an
// explicit number, by a terminating zero or by a prefix.
enum { CARRY_FIXED = 1, CARRY_NUMERIC, CARRY_TEXT, CARRY_BINARY };

/* Text and binary values are bound whole; one longer than this is refused, not cut. */
constexpr DBINT max_value_bytes = 1 << 20;

/* The protocol's own codes of the TDS 7 character and binary types, which carry the same values. */
constexpr int xsyb_varbinary = 165, xsyb_varchar = 167, xsyb_binary = 173, xsyb_char = 175;
/* National types as a column description names them; their lengths are in bytes of two to a character. */
constexpr int xsyb_nvarchar = 231, xsyb_nchar = 239;

void pusage()
{
	fprintf(stderr, "usage: tabmover [-t | -a | -c owner] [-b batchsize] [-p packetsize] [-v] [-d]\n");
	fprintf(stderr, "       [-S server/username/password/database/table]\n");
	fprintf(stderr, "       [-D server/username/password/database/table]\n");
	fprintf(stderr, "       -t : truncate target table before loading data\n");
	fprintf(stderr, "       -a : append data to target table\n");
	fprintf(stderr, "       -c : create table owner.table before loading data\n");
	fprintf(stderr, "       -b : alter the number of records in each bcp batch\n");
	fprintf(stderr, "       (larger batch size = faster)\n");
	fprintf(stderr, "       -p : alter the default TDS packet size from the default\n");
	fprintf(stderr, "       (larger packet size = faster)\n");
	fprintf(stderr, "       -v : produce verbose output (timings etc.)\n");
	fprintf(stderr, "       -d : produce TDS DUMP log (serious debug only!)\n");
}

// Returns a heap string the caller frees, or null at end of input. An empty line gives "", which
// is not a failure.
char *gets_alloc()
{
	char buf[256];
	if (!fgets(buf, sizeof(buf), stdin))
		return nullptr;
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	return copy_arg(buf);
}

// The password answer, read without echo when it comes from a terminal.
char *gets_password()
{
	// Straight into storage the caller wipes, past stdio and any stack buffer.
	constexpr size_t size = 256;
	char *answer = static_cast<char *>(calloc(size, 1));
	if (!answer) {
		fprintf(stderr, "tabmover: out of memory\n");
		exit(1);
	}
	if (!read_password_line(answer, size, stdout)) {
		free(answer);
		return nullptr;
	}
	return answer;
}

// Splits server/username/password/database/table into five owned, non-empty fields and
// wipes the password from the argument text.
bool split_location(char *arg, char **server, char **user, char **pass, char **db, char **table)
{
	char *field[5];
	char *start = arg;
	int n = 0;
	// Only records where each field starts; the argument stays unchanged until all five copies
	// exist. The ending zero closes the last field just as a slash closes the others.
	for (char *p = arg;; ++p) {
		if (*p == '/' || *p == 0) {
			// Refuses a sixth field, or an empty one as in "srv//pw/db/t", before any output
			// pointer has been touched.
			if (n == 5 || p == start)
				return false;
			field[n++] = start;
			if (*p == 0)
				break;
			start = p + 1;
		}
	}
	if (n != 5)
		return false;
	// A field ends at the slash just before the next field's start, and the last one at the end of
	// the string.
	auto take = [&](int i) {
		char *end = i < 4 ? field[i + 1] - 1 : field[i] + strlen(field[i]);
		std::string s(field[i], static_cast<size_t>(end - field[i]));
		return copy_arg(s.c_str());
	};
	char *fields[5];
	for (int i = 0; i < 5; ++i)
		fields[i] = take(i);
	char **out[5] = {server, user, pass, db, table};
	// Freeing first lets a repeated -S or -D replace the earlier one; on first use the pointers
	// are null and free does nothing.
	for (int i = 0; i < 5; ++i) {
		free(*out[i]);
		*out[i] = fields[i];
	}
	// Has to follow the copying. In "srv/me/pw/db/t" the password starts at offset 7 and the
	// database at 10, so 10 - 1 - 7 = 2 bytes are cleared. Read as a string, the argument now ends
	// after the second slash.
	memset(field[2], 0, static_cast<size_t>(field[3] - 1 - field[2]));
	return true;
}

// Fills the five fields in prompt order. Answers are stored as they arrive, so if input ends
// halfway the earlier ones stay in the caller's struct and are freed there. The static makes the
// setvbuf call happen once, even when both source and destination are asked for.
bool ask_location(const char *intro, char **server, char **user, char **pass, char **db, char **table)
{
	// Unbuffered before the first answer: a buffered stream would read ahead and keep the
	// password line in its buffer.
	static const bool unbuffered = setvbuf(stdin, nullptr, _IONBF, 0) == 0;
	(void) unbuffered;
	printf("%s", intro);
	const char *prompts[5] = {"Enter Server   : ", "Enter Login    : ", "Enter Password : ", "Enter Database : ",
				  "Enter Table    : "};
	char **out[5] = {server, user, pass, db, table};
	for (int i = 0; i < 5; ++i) {
		printf("%s", prompts[i]);
		// The prompts end without a newline, so they might not show before the read without a
		// flush.
		fflush(stdout);
		char *answer = i == 2 ? gets_password() : gets_alloc();
		if (!answer)
			return false;
		free(*out[i]);
		*out[i] = answer;
	}
	return true;
}

// Accepts a value joined to its option or in the next argument: "-b500" and "-b 500" are the same.
// Returns 1 when everything needed is present and the names are acceptable, 0 when main should
// print the usage text.
int process_parameters(int argc, char **argv, BCPPARAMDATA *pdata)
{
	pdata->batchsize = 1000;
	// Nonzero while an option still waits for its value, and says which option it is; want carries
	// the same number to the second switch.
	int state = 0;
	for (int i = 1; i < argc; ++i) {
		char *arg = argv[i];
		char *value = nullptr;
		int want = state;
		if (state == 0) {
			if (arg[0] != '-' || !arg[1])
				return 0;
			char opt = arg[1];
			char *rest = arg + 2;
			switch (opt) {
			case 't': case 'a': case 'v': case 'd':
				if (*rest)
					return 0;
				if (opt == 't')
					pdata->tflag++;
				else if (opt == 'a')
					pdata->aflag++;
				else if (opt == 'v')
					pdata->vflag++;
				else
					tdsdump_open(nullptr);
				// Continues the for loop, not the switch, so options without a value skip the
				// value handling below.
				continue;
			case 'b': want = 1; pdata->bflag++; break;
			case 'p': want = 2; pdata->pflag++; break;
			case 'c': want = 3; pdata->cflag++; break;
			case 'S': want = 4; pdata->Sflag++; break;
			case 'D': want = 5; pdata->Dflag++; break;
			default:
				return 0;
			}
			if (!*rest) {
				state = want;
				continue;
			}
			value = rest;
		} else {
			// A dash here means the owner was left out, as in "-c -S ...". Values of the other
			// options may begin with a dash.
			if (state == 3 && arg[0] == '-') {
				fprintf(stderr, "If -c is specified an owner for the table must be provided.\n");
				return 0;
			}
			value = arg;
			state = 0;
		}
		switch (want) {
		case 1:
			pdata->batchsize = atoi(value);
			break;
		case 2:
			pdata->packetsize = atoi(value);
			break;
		case 3:
			free(pdata->owner);
			pdata->owner = copy_arg(value);
			break;
		case 4:
			if (!split_location(value, &pdata->sserver, &pdata->suser, &pdata->spass, &pdata->sdb, &pdata->sdbobject))
				return 0;
			break;
		case 5:
			if (!split_location(value, &pdata->dserver, &pdata->duser, &pdata->dpass, &pdata->ddb, &pdata->ddbobject))
				return 0;
			break;
		}
	}
	if (pdata->tflag + pdata->aflag + pdata->cflag != 1) {
		fprintf(stderr, "one (and only one) of -t, -a or -c must be specified\n");
		return 0;
	}
	// Reached when -c is the last argument: the loop ends still waiting for a value and owner
	// stays null.
	if (pdata->cflag && !pdata->owner) {
		fprintf(stderr, "If -c is specified an owner for the table must be provided.\n");
		return 0;
	}
	// Testing the server alone is enough, because split_location sets all five fields or none. A
	// final -S without a value also ends up at the prompts.
	if (!pdata->sserver &&
	    !ask_location("\nNo [-S]ource information supplied.\n\n", &pdata->sserver, &pdata->suser, &pdata->spass,
			  &pdata->sdb, &pdata->sdbobject))
		return 0;
	if (!pdata->dserver &&
	    !ask_location("\nNo [-D]estination information supplied.\n\n", &pdata->dserver, &pdata->duser,
			  &pdata->dpass, &pdata->ddb, &pdata->ddbobject))
		return 0;
	const char *names[3] = {pdata->sdbobject, pdata->ddbobject, pdata->owner};
	// These names are pasted as they stand into the select, truncate and create statements, so
	// they are checked before any connection is opened. The owner is null without -c and is then
	// skipped.
	for (const char *name : names) {
		if (name && sql_name_blank(name)) {
			// Compares pointers, not text: it asks which entry of the array this is, so a table
			// that happens to be named like the owner is still reported as a table.
			fprintf(stderr, "tabmover: the %s name is empty or blank\n", name == pdata->owner ? "owner" : "table");
			return 0;
		}
		if (name && !sql_table_name(name)) {
			fprintf(stderr, "tabmover: not a table name: %s\n", name);
			return 0;
		}
	}
	return 1;
}

// db-lib calls this for its own errors and acts on the returned code, so the helper's result must
// be passed through unchanged.
int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	return print_library_error(dbproc, severity, dberr, oserr, dberrstr, oserrstr);
}

int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname, char *procname,
		int line)
{
	return print_server_message(dbproc, msgno, msgstate, severity, msgtext, srvname, procname, line);
}

// Opens one connection, or returns null. Login options only take effect at the open, so all of
// them, including the bulk copy flag that bcp_init later depends on, are set before tdsdbopen.
DBPROCESS *open_one(BCPPARAMDATA *pdata, const char *user, char *pass, const char *server, bool bulk)
{
	LOGINREC *login = dblogin();
	if (!login)
		return nullptr;
	DBSETLUSER(login, user);
	DBSETLPWD(login, pass);
	DBSETLAPP(login, "Migrate Data");
	if (bulk)
		BCP_SETL(login, TRUE);
	if (pdata->pflag && pdata->packetsize > 0)
		DBSETLPACKET(login, pdata->packetsize);
	DBPROCESS *dbproc = tdsdbopen(login, server, 0);
	// The login record is needed only for opening, so it is released whether or not that
	// succeeded.
	dbloginfree(login);
	return dbproc;
}

// The handlers are installed before the first open so that login errors are reported too. On
// failure a connection that is already open is left for main's finish to close.
int login_to_databases(BCPPARAMDATA *pdata, DBPROCESS **dbsrc, DBPROCESS **dbdest)
{
	if (dbinit() == FAIL)
		return 0;
	dberrhandle(err_handler);
	dbmsghandle(msg_handler);

	*dbsrc = open_one(pdata, pdata->suser, pdata->spass, pdata->sserver, false);
	// Cleared before the result is looked at, so the failure path does it as well. The field is an
	// empty string from here on and cannot be used for a second login.
	memset(pdata->spass, 0, strlen(pdata->spass));
	if (!*dbsrc) {
		fprintf(stderr, "Can't connect to source server.\n");
		return 0;
	}
	if (dbuse(*dbsrc, pdata->sdb) == FAIL) {
		fprintf(stderr, "Can't change database to %s .\n", pdata->sdb);
		return 0;
	}
	*dbdest = open_one(pdata, pdata->duser, pdata->dpass, pdata->dserver, true);
	memset(pdata->dpass, 0, strlen(pdata->dpass));
	if (!*dbdest) {
		fprintf(stderr, "Can't connect to destination server.\n");
		return 0;
	}
	if (dbuse(*dbdest, pdata->ddb) == FAIL) {
		fprintf(stderr, "Can't change database to %s .\n", pdata->ddb);
		return 0;
	}
	return 1;
}

// Runs the column-description query; leaves the first result with columns described in
// *ncols (0 when none came) after reading every result.
struct coldesc {
	// check_table_structures compares type and len; create_target_table works from col alone.
	int type;
	DBINT len;
	DBCOL col;
};

bool describe(DBPROCESS *dbproc, const char *table, const char *side, coldesc **cols, int *ncols)
{
	*cols = nullptr;
	*ncols = 0;
	// With FMTONLY on, the server describes the columns but sends no rows, so the size of the
	// table does not matter. On success the caller frees *cols.
	if (dbfcmd(dbproc, "SET FMTONLY ON select * from %s SET FMTONLY OFF", table) == FAIL) {
		printf("dbcmd failed\n");
		return false;
	}
	if (dbsqlexec(dbproc) == FAIL) {
		printf("table %s not found on %s\n", table, side);
		// Reads off what is left of the failed command. The dbdead test ends the loop on a lost
		// connection, where dbresults would never report the end.
		while (dbresults(dbproc) != NO_MORE_RESULTS && !dbdead(dbproc))
			;
		return false;
	}
	RETCODE rc;
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (rc == FAIL) {
			if (dbdead(dbproc))
				break;
			// One failed result does not stop the reading; only a dead connection does.
			continue;
		}
		int n = dbnumcols(dbproc);
		// The SET statements may give results without columns. The first result that has columns
		// is kept and the later ones are merely read past.
		if (n <= 0 || *cols)
			continue;
		*cols = static_cast<coldesc *>(calloc(static_cast<size_t>(n), sizeof(coldesc)));
		if (!*cols) {
			printf("allocation error\n");
			return false;
		}
		for (int c = 1; c <= n; ++c) {
			coldesc &d = (*cols)[c - 1];
			d.type = dbcoltype(dbproc, c);
			d.len = dbcollen(dbproc, c);
			// Must be set before the call, as db-lib uses it to recognise the layout of the struct
			// it fills.
			d.col.SizeOfStruct = sizeof(DBCOL);
			if (dbtablecolinfo(dbproc, c, &d.col) == FAIL)
				d.col.SizeOfStruct = 0;	// no description: table creation cannot use it
		}
		*ncols = n;
	}
	return true;
}

// Compares the tables by column position; names are not looked at. Each way out passes the label,
// where freeing a null array is harmless.
int check_table_structures(char *sobjname, char *dobjname, DBPROCESS *dbsrc, DBPROCESS *dbdest)
{
	coldesc *src = nullptr, *dst = nullptr;
	int ns = 0, nd = 0;
	int ok = 0;
	if (!describe(dbsrc, sobjname, "SOURCE", &src, &ns))
		goto out;
	if (ns == 0) {
		printf("Error in dbnumcols\n");
		goto out;
	}
	if (!describe(dbdest, dobjname, "DEST", &dst, &nd))
		goto out;
	if (nd == 0) {
		printf("Error in dbnumcols\n");
		goto out;
	}
	if (ns != nd) {
		printf("number of columns do not match. source : %d , dest: %d\n", ns, nd);
		goto out;
	}
	for (int c = 0; c < ns; ++c) {
		const coldesc &s = src[c], &d = dst[c];
		// decimals of any precision take each other's values
		if ((s.type == SYBNUMERIC && d.type == SYBNUMERIC) || (s.type == SYBDECIMAL && d.type == SYBDECIMAL))
			continue;
		// Type and length must both agree: varchar(20) against varchar(30) is refused. By the test
		// above numeric(10,2) against numeric(18,4) passes, but numeric against decimal does not.
		if (s.type != d.type || s.len != d.len) {
			printf("COLUMN TYPE MISMATCH: column %d\n", c + 1);
			printf("source: type %d, length %d\n", s.type, s.len);
			printf("dest  : type %d, length %d\n", d.type, d.len);
			goto out;
		}
	}
	ok = 1;
out:
	free(src);
	free(dst);
	return ok;
}

// The type text of a column of the CREATE TABLE, or "" for a type without one.
std::string type_text(const DBCOL &col)
{
	char buf[64];
	switch (col.Type) {
	case SYBINT1: return "tinyint";
	case SYBBIT: return "bit";
	case SYBINT2: return "smallint";
	case SYBINT4: return "int";
	case SYBDATETIME: return "datetime";
	case SYBDATETIME4: return "smalldatetime";
	case SYBREAL: return "real";
	case SYBMONEY: return "money";
	case SYBMONEY4: return "smallmoney";
	case SYBFLT8: return "float";
	case SYBDECIMAL:
		snprintf(buf, sizeof(buf), "decimal(%d,%d)", col.Precision, col.Scale);
		return buf;
	case SYBNUMERIC:
		snprintf(buf, sizeof(buf), "numeric(%d,%d)", col.Precision, col.Scale);
		return buf;
	case SYBCHAR:
		snprintf(buf, sizeof(buf), "char(%d)", col.MaxLength);
		return buf;
	case SYBVARCHAR:
		snprintf(buf, sizeof(buf), "varchar(%d)", col.MaxLength);
		return buf;
	case SYBTEXT: return "text";
	case SYBIMAGE: return "image";
	// without a type text these would make a statement no server takes
	case SYBINT8: return "bigint";
	case SYBBINARY:
		snprintf(buf, sizeof(buf), "binary(%d)", col.MaxLength);
		return buf;
	case SYBVARBINARY:
		snprintf(buf, sizeof(buf), "varbinary(%d)", col.MaxLength);
		return buf;
	case SYBUNIQUE: return "uniqueidentifier";
	case xsyb_nchar:
		// MaxLength counts bytes here: 100 becomes nchar(50).
		snprintf(buf, sizeof(buf), "nchar(%d)", col.MaxLength / 2);
		return buf;
	case xsyb_nvarchar:
		snprintf(buf, sizeof(buf), "nvarchar(%d)", col.MaxLength / 2);
		return buf;
	case SYBNTEXT: return "ntext";
	default: return "";
	}
}

// A column name as the statement takes it: one that is not plain, or is a word of the SQL,
// goes [bracketed], as the source server's names would otherwise become SQL of their own.
std::string column_name_sql(const char *name)
{
	bool plain = *name != 0;
	for (const char *p = name; *p && plain; ++p) {
		const unsigned char c = static_cast<unsigned char>(*p);
		// Digits and $ count as plain only after the first character: "col1" stays as it is, "1st"
		// becomes "[1st]".
		plain = isalpha(c) || c == '_' || c == '#' || c == '@' || c >= 0x80 || (p > name && (isdigit(c) || c == '$'));
	}
	if (plain && !sql_reserved_word(name))
		return name;
	std::string out = "[";
	for (const char *p = name; *p; ++p) {
		// Inside brackets a closing bracket is written twice, so "a]b" becomes "[a]]b]".
		if (*p == ']')
			out += ']';
		out += *p;
	}
	return out + "]";
}

// Builds a single statement from the source's description, such as "CREATE TABLE dbo.t ( id int
// NOT NULL, [order] int NULL ) ", and runs it on the destination. Only names, types and
// nullability carry over, not keys, defaults or indexes.
int create_target_table(char *sobjname, char *owner, char *dobjname, DBPROCESS *dbsrc, DBPROCESS *dbdest)
{
	coldesc *cols = nullptr;
	int n = 0;
	if (!describe(dbsrc, sobjname, "SOURCE", &cols, &n))
		return 0;
	std::string sql = "CREATE TABLE ";
	sql += owner;
	sql += ".";
	sql += dobjname;
	sql += " ";
	for (int c = 0; c < n; ++c) {
		// describe marks a column it got no description for with size 0; one such column stops the
		// creation.
		if (!cols[c].col.SizeOfStruct) {
			free(cols);
			return 0;
		}
		sql += c == 0 ? "( " : ", ";
		sql += column_name_sql(cols[c].col.Name);
		sql += " ";
		sql += type_text(cols[c].col);
		sql += cols[c].col.Null == 1 ? " NULL" : " NOT NULL";
	}
	sql += " ) ";
	free(cols);
	if (dbcmd(dbdest, sql.c_str()) == FAIL) {
		printf("dbcmd failed\n");
		return 0;
	}
	if (dbsqlexec(dbdest) == FAIL) {
		printf("create table on DESTINATION failed\n");
		while (dbresults(dbdest) != NO_MORE_RESULTS && !dbdead(dbdest))
			;
		return 0;
	}
	// The results must be read to the end before this connection can take the next command, the
	// description query of check_table_structures.
	while (dbresults(dbdest) != NO_MORE_RESULTS && !dbdead(dbdest))
		;
	return 1;
}

// How a source column is carried: buffer size, source bind type and length, destination
// type and bind length. False for a type that cannot be carried.
struct carry {
	int kind;
	DBINT bytes;
	int bindtype;
	DBINT bindlen;
	int desttype;
	// For bcp_bind: -1 leaves the length to the type, the terminator or the prefix.
	DBINT destlen;
};

bool carry_of(int type, DBINT len, carry *k)
{
	// Fixed-size values are bound in their native form and the source type is also the destination
	// type, so nothing is converted on the way.
	auto fixed = [&](DBINT bytes, int bindtype) {
		*k = {CARRY_FIXED, bytes, bindtype, bytes, type, -1};
		return true;
	};
	// A declared length of 50 gives 50; 0 or 2147483647 gives the limit of 1048576. Text kinds add
	// one byte for the ending zero, so char(10) gets 11.
	DBINT cap = len > 0 && len < max_value_bytes ? len : max_value_bytes;
	switch (type) {
	case SYBBIT: return fixed(1, BITBIND);
	case SYBINT1: return fixed(1, TINYBIND);
	case SYBINT2: return fixed(2, SMALLBIND);
	case SYBINT4: return fixed(4, INTBIND);
	case SYBINT8: return fixed(8, BIGINTBIND);
	case SYBFLT8: return fixed(8, FLT8BIND);
	case SYBREAL: return fixed(4, REALBIND);
	case SYBMONEY: return fixed(8, MONEYBIND);
	case SYBMONEY4: return fixed(4, SMALLMONEYBIND);
	case SYBDATETIME: return fixed(8, DATETIMEBIND);
	case SYBDATETIME4: return fixed(4, SMALLDATETIMEBIND);
	case SYBNUMERIC:
		*k = {CARRY_NUMERIC, 35, NUMERICBIND, 35, SYBNUMERIC, 35};
		return true;
	case SYBDECIMAL:
		*k = {CARRY_NUMERIC, 35, DECIMALBIND, 35, SYBDECIMAL, 35};
		return true;
	case SYBCHAR:
	case xsyb_char:
		// blanks that pad a char value are dropped and put back from the value's length
		*k = {CARRY_TEXT, cap + 1, STRINGBIND, cap + 1, SYBCHAR, -1};
		return true;
	case SYBVARCHAR:
	case xsyb_varchar:
	case SYBTEXT:
		// trailing blanks of these are part of the value
		*k = {CARRY_TEXT, cap + 1, CHARBIND, cap + 1, SYBCHAR, -1};
		return true;
	case SYBBINARY:
	case SYBVARBINARY:
	case SYBIMAGE:
	case xsyb_binary:
	case xsyb_varbinary:
		*k = {CARRY_BINARY, cap, BINARYBIND, cap, SYBBINARY, -1};
		return true;
	case SYBUNIQUE:
		*k = {CARRY_BINARY, 16, BINARYBIND, 16, SYBUNIQUE, -1};
		return true;
	default:
		return false;
	}
}

double now_seconds()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return tv.tv_sec + tv.tv_usec / 1000000.0;
}

// Streams rows between two connections that are active together: each dbnextrow fills the bound
// buffers and bcp_sendrow sends them on. Returns 1 only when the destination counted as many rows
// as were read.
int transfer_data(BCPPARAMDATA params, DBPROCESS *dbsrc, DBPROCESS *dbdest)
{
	if (params.vflag)
		printf("\nStarting copy...\n");
	if (params.tflag) {
		if (dbfcmd(dbdest, "truncate table %s", params.ddbobject) == FAIL) {
			printf("dbcmd failed\n");
			return 0;
		}
		if (dbsqlexec(dbdest) == FAIL) {
			printf("dbsqlexec failed\n");
			return 0;
		}
		if (dbresults(dbdest) == FAIL) {
			printf("Error in dbresults\n");
			return 0;
		}
		// The truncate has to be finished, with its results read, before bcp_init can use the same
		// connection.
		while (dbresults(dbdest) != NO_MORE_RESULTS && !dbdead(dbdest))
			;
	}
	if (dbfcmd(dbsrc, "select * from %s", params.sdbobject) == FAIL) {
		printf("dbcmd failed\n");
		return 0;
	}
	if (dbsqlexec(dbsrc) == FAIL) {
		printf("dbsqlexec failed\n");
		return 0;
	}
	RETCODE rc;
	// Passes over results without columns and stops at the first with some, at a failure or at the
	// end.
	while ((rc = dbresults(dbsrc)) == SUCCEED && dbnumcols(dbsrc) == 0)
		;
	int ncols = rc == SUCCEED ? dbnumcols(dbsrc) : 0;
	if (ncols == 0) {
		printf("Error in dbnumcols\n");
		return 0;
	}
	// No data file is named, so the rows come from program memory through bcp_bind and
	// bcp_sendrow.
	if (bcp_init(dbdest, params.ddbobject, nullptr, nullptr, DB_IN) == FAIL) {
		printf("Error in bcp_init\n");
		return 0;
	}

	// Zeroed, so the cleanup can tell the columns that were never set up.
	MIGCOLDATA **cols = static_cast<MIGCOLDATA **>(calloc(static_cast<size_t>(ncols), sizeof(MIGCOLDATA *)));
	if (!cols) {
		printf("allocation error\n");
		return 0;
	}
	int result = 0;
	long rows_read = 0, rows_sent = 0, rows_done = 0;
	// Declared up here without values because C++ does not let a goto jump forward past an
	// initialised variable.
	double start, elapsed;
	STATUS st = NO_MORE_ROWS;

	// a column left unbound would arrive as NULL: such tables are refused before any row moves
	for (int c = 1; c <= ncols; ++c) {
		carry k;
		if (!carry_of(dbcoltype(dbsrc, c), dbcollen(dbsrc, c), &k)) {
			printf("tabmover: column %d has a type (%d) that cannot be copied\n", c, dbcoltype(dbsrc, c));
			goto out;
		}
	}
	for (int c = 1; c <= ncols; ++c) {
		MIGCOLDATA *m = static_cast<MIGCOLDATA *>(calloc(1, sizeof(MIGCOLDATA)));
		if (!m) {
			printf("allocation error\n");
			goto out;
		}
		// Stored before the next step can fail, so that the cleanup finds it.
		cols[c - 1] = m;
		m->coltype = dbcoltype(dbsrc, c);
		m->collen = dbcollen(dbsrc, c);
		carry k;
		// The result needs no test, as the loop above already refused tables with a type carry_of
		// does not know.
		carry_of(m->coltype, m->collen, &k);
		// a binary value's length goes in a prefix, as a length of 0 given to bcp_collen means NULL
		const int prefix = k.kind == CARRY_BINARY ? static_cast<int>(sizeof(DBINT)) : 0;
		// A binary(16) column gets 4 + 16 = 20 bytes: the length, then the value.
		m->data = static_cast<char *>(calloc(1, static_cast<size_t>(k.bytes + prefix)));
		if (!m->data) {
			printf("allocation error\n");
			goto out;
		}
		m->bound = k.kind;
		m->buflen = k.bytes;
		// The source writes behind the prefix while bcp_bind below is given the start of the
		// buffer, so bulk copy meets the length first.
		dbbind(dbsrc, c, k.bindtype, k.bindlen, reinterpret_cast<BYTE *>(m->data + prefix));
		dbnullbind(dbsrc, c, &m->nullind);
		if (bcp_bind(dbdest, reinterpret_cast<BYTE *>(m->data), prefix, k.destlen, nullptr, 0, k.desttype, c) == FAIL) {
			printf("bcp_bind error\n");
			goto out;
		}
	}

	start = now_seconds();
	while ((st = dbnextrow(dbsrc)) != NO_MORE_ROWS) {
		if (st == FAIL) {
			printf("Error in dbnextrow after row %ld\n", rows_read);
			goto out;
		}
		if (st != REG_ROW)
			continue;
		rows_read++;
		for (int c = 1; c <= ncols; ++c) {
			MIGCOLDATA *m = cols[c - 1];
			DBINT len;
			// A length of 0 makes bulk copy send NULL, whatever an earlier row left in the buffer.
			if (m->nullind == -1) {
				len = 0;
			} else if (m->nullind > 0) {
				// The value was cut to fit, so the copy stops instead of loading part of it. For
				// text the ending zero is taken off the limit shown.
				printf("tabmover: value of column %d in row %ld is longer than %d bytes\n", c, rows_read,
				       m->buflen - (m->bound == CARRY_TEXT ? 1 : 0));
				goto out;
			} else if (m->bound == CARRY_FIXED) {
				len = -1;
			} else if (m->bound == CARRY_NUMERIC) {
				len = 35;
			} else if (m->bound == CARRY_BINARY) {
				// For a 3-byte value the prefix becomes 3, and bytes left behind it by a longer
				// earlier value are not sent.
				const DBINT bytes = dbdatlen(dbsrc, c);
				memcpy(m->data, &bytes, sizeof(bytes));
				len = -1;
			} else {
				if (m->data[0] == 0) {
					// blanks only: the binding dropped them
					DBINT blanks = dbdatlen(dbsrc, c);
					// Keeps the last byte for the zero. A blank char(5) has length 5 and buflen 6,
					// giving five spaces and the zero; a truly empty value has length 0 and stays
					// empty.
					if (blanks > m->buflen - 1)
						blanks = m->buflen - 1;
					memset(m->data, ' ', static_cast<size_t>(blanks));
					m->data[blanks] = 0;
				}
				// the zero byte ends the value, so an empty one stays empty rather than NULL
				len = -1;
			}
			// Set for each column on each row because bulk copy keeps the last length given:
			// without it, one NULL would turn the later values of that column into NULL.
			bcp_collen(dbdest, len, c);
		}
		if (bcp_sendrow(dbdest) == FAIL) {
			fprintf(stderr, "bcp_sendrow failed.  \n");
			goto out;
		}
		rows_sent++;
		// rows_sent counts rows since the last batch. With a size of 1000, 2500 rows make two
		// batches here and leave 500 to bcp_done. Finished batches stay in the table if a later
		// step fails.
		if (rows_sent == params.batchsize) {
			DBINT n = bcp_batch(dbdest);
			if (n == -1) {
				printf("bcp_batch error\n");
				goto out;
			}
			rows_done += n;
			printf("%d rows successfully copied (total %ld)\n", n, rows_done);
			rows_sent = 0;
		}
	}
	// bcp_done sends the remainder and returns only its count, which is 0 when the last batch came
	// out even. An empty source skips this and succeeds with 0 equal to 0.
	if (rows_read > 0) {
		DBINT n = bcp_done(dbdest);
		if (n == -1) {
			fprintf(stderr, "bcp_done failed.  \n");
			goto out;
		}
		rows_done += n;
	}
	elapsed = now_seconds() - start;
	if (params.vflag) {
		printf("\n");
		printf("rows read            : %ld\n", rows_read);
		printf("rows written         : %ld\n", rows_done);
		printf("elapsed time (secs)  : %f\n", elapsed);
		printf("rows per second      : %f\n", elapsed > 0 ? rows_done / elapsed : 0.0);
	}
	// rows the destination refused make the copy incomplete
	result = rows_done == rows_read;
out:
	// Drops the source rows not yet read when the copy stops early.
	if (!result)
		dbcancel(dbsrc);
	for (int c = 0; c < ncols; ++c) {
		if (cols[c])
			free(cols[c]->data);
		free(cols[c]);
	}
	free(cols);
	return result;
}

} // namespace

// The steps depend on their order: the target must exist before the structures are compared, and
// they are compared before transfer_data truncates, so a mismatch under -t leaves the old rows in
// place.
int main(int argc, char **argv)
{
	setlocale(LC_ALL, "");
	BCPPARAMDATA params;
	// Later code relies on the zeros: null strings mark missing settings and can be freed, and the
	// flags are counted up from 0.
	memset(&params, 0, sizeof(params));
	DBPROCESS *dbsrc = nullptr, *dbdest = nullptr;
	// Each return from main goes through here, so the connections are closed and the strings freed
	// however far the program got.
	auto finish = [&](int status) {
		dbexit();	// closes both connections
		char *owned[] = {params.suser, params.spass, params.sserver, params.sdb, params.sdbobject, params.duser,
				 params.dpass, params.dserver, params.ddb, params.ddbobject, params.owner};
		for (char *p : owned)
			free(p);
		return status;
	};
	if (!process_parameters(argc, argv, &params)) {
		pusage();
		return finish(1);
	}
	if (!login_to_databases(&params, &dbsrc, &dbdest))
		return finish(1);
	if (params.cflag && !create_target_table(params.sdbobject, params.owner, params.ddbobject, dbsrc, dbdest)) {
		printf("tabmover: could not create target table %s.%s . terminating\n", params.owner, params.ddbobject);
		return finish(1);
	}
	if (!check_table_structures(params.sdbobject, params.ddbobject, dbsrc, dbdest)) {
		printf("tabmover: table structures do not match. terminating\n");
		return finish(1);
	}
	if (!transfer_data(params, dbsrc, dbdest)) {
		printf("tabmover: table copy failed.\n");
		printf("           the data may have been partially copied into the target database \n");
		return finish(1);
	}
	return finish(0);
}
