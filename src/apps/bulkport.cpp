// bulkport: copies a table (or a query's result) to a host data file, or a data file into a
// table, by DB-Library's bulk copy, in character, native or format-file mode.

#include "bulkport.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "copy_console.h"
#include "sql_name.h"

namespace {

const char source_revision[] = "1.0";

// A whole number for a numeric option; a clear refusal otherwise.
bool number_arg(int opt, const char *text, int *out)
{
	char *end = nullptr;
	// strtol reports overflow through errno and does not clear it on success, so a stale error
	// would otherwise refuse a good number.
	errno = 0;
	long v = strtol(text, &end, 10);
	// Refuses text without digits, text with a tail such as "12x", and values like 3000000000 that
	// fit a 64-bit long but not an int. The target keeps its earlier value then.
	if (errno || end == text || *end || v < INT_MIN || v > INT_MAX) {
		fprintf(stderr, "bulkport: -%c needs a whole number, not \"%s\"\n", opt, text);
		return false;
	}
	*out = static_cast<int>(v);
	return true;
}

// One line of at most 254 characters from standard input, without echo on a terminal.
char *read_password()
{
	char buf[255];
	memset(buf, 0, sizeof(buf));
	char *copy = read_password_line(buf, sizeof(buf), stderr) ? copy_arg(buf) : copy_arg("");
	explicit_bzero(buf, sizeof(buf));
	return copy;
}

// Progress lines and server messages go to standard output, diagnostics (the library's
// included) to standard error: a line at a time, one file or pipe holding both reads in the
// order things happened.
void lines_in_order()
{
	setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

bool reopen(FILE *stream, const char *name, const char *mode)
{
	if (freopen(name, mode, stream)) {
		if (stream == stdout)
			lines_in_order();
		return true;
	}
	fprintf(stderr, "%s: unable to open %s: %s\n", "bulkport", name, strerror(errno));
	exit(1);
}

// The column count of the table or query, and each column's type, from a query without rows.
int column_count(BCPPARAMDATA *pdata, DBPROCESS *dbproc, int **types)
{
	*types = nullptr;
	// FMTONLY makes the server describe the result's columns without sending rows. For queryout
	// dbobject is the query itself; otherwise it is a name that table_name has accepted, set into
	// a select.
	RETCODE rc = pdata->direction == DB_QUERYOUT
			     ? dbfcmd(dbproc, "SET FMTONLY ON %s SET FMTONLY OFF", pdata->dbobject)
			     : dbfcmd(dbproc, "SET FMTONLY ON select * from %s SET FMTONLY OFF", pdata->dbobject);
	if (rc == FAIL) {
		printf("dbfcmd failed\n");
		return 0;
	}
	if (dbsqlexec(dbproc) == FAIL) {
		printf("dbsqlexec failed\n");
		// Pending results are read off even after a failure, because the connection takes no new
		// command while some remain. A dead connection ends the loop.
		while (dbresults(dbproc) != NO_MORE_RESULTS && !dbdead(dbproc))
			;
		return 0;
	}
	int n = 0;
	bool taken = false;
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (rc != SUCCEED) {
			if (dbdead(dbproc))
				break;
			continue;
		}
		// Only the first successful result is measured. Later ones are still fetched, so that the
		// connection is free for the copy.
		if (taken)
			continue;
		taken = true;
		n = dbnumcols(dbproc);
		if (n > 0) {
			*types = static_cast<int *>(calloc(static_cast<size_t>(n), sizeof(int)));
			if (!*types) {
				fprintf(stderr, "Out of memory!\n");
				return 0;
			}
			// DB-Library numbers columns from 1, the array from 0. The array passes to the caller,
			// which frees it.
			for (int i = 1; i <= n; ++i)
				(*types)[i - 1] = dbcoltype(dbproc, i);
		}
	}
	if (n == 0)
		printf("Error in dbnumcols\n");
	return n;
}

// Prepares a copy up to the point where the columns are described; the caller adds those and then
// calls run_copy. bcp_init has to come first, since the other bcp calls work on the copy it sets
// up.
int start_copy(BCPPARAMDATA *pdata, DBPROCESS *dbproc)
{
	if (bcp_init(dbproc, pdata->dbobject, pdata->hostfilename, pdata->errorfile, pdata->direction) == FAIL)
		return FALSE;
	// Keeping the file's identity values takes both the bulk copy setting and the session's
	// identity_insert. The statement's results are read off before the copy goes on.
	if (pdata->Eflag) {
		bcp_control(dbproc, BCPKEEPIDENTITY, 1);
		if (dbfcmd(dbproc, "set identity_insert %s on", pdata->dbobject) == FAIL) {
			printf("dbfcmd failed\n");
			return FALSE;
		}
		if (dbsqlexec(dbproc) == FAIL) {
			printf("dbsqlexec failed\n");
			while (dbresults(dbproc) != NO_MORE_RESULTS && !dbdead(dbproc))
				;
			return FALSE;
		}
		while (dbresults(dbproc) != NO_MORE_RESULTS && !dbdead(dbproc))
			;
	}
	bcp_control(dbproc, BCPFIRST, pdata->firstrow);
	bcp_control(dbproc, BCPLAST, pdata->lastrow);
	bcp_control(dbproc, BCPMAXERRS, pdata->maxerrors);
	return TRUE;
}

int run_copy(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir)
{
	DBINT rows = 0;
	if (bcp_exec(dbproc, &rows) == FAIL) {
		fprintf(stderr, "bcp copy %s failed\n", dir == DB_IN ? "in" : "out");
		return FALSE;
	}
	(void) pdata;
	printf("%d rows copied.\n", rows);
	return TRUE;
}

// Shared body of character and native mode. The columns are counted before the copy is set up,
// then each host column from 1 to n is described, and only then can run_copy start. Each failure
// after the count goes through out, which frees the type list.
int file_mode(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir, bool character)
{
	int *types = nullptr;
	int n = column_count(pdata, dbproc, &types);
	if (n == 0) {
		free(types);
		return FALSE;
	}
	int ok = FALSE;
	if (!start_copy(pdata, dbproc))
		goto out;
	if (bcp_columns(dbproc, n) == FAIL) {
		printf("Error in bcp_columns.\n");
		goto out;
	}
	for (int i = 1; i <= n; ++i) {
		RETCODE rc;
		if (character) {
			// Fields are text without a length prefix, so terminators alone separate them. With
			// three columns, 1 and 2 end in the field terminator and 3 in the row terminator.
			bool last = i == n;
			rc = bcp_colfmt(dbproc, i, SYBCHAR, 0, -1,
					reinterpret_cast<const BYTE *>(last ? pdata->rowterm : pdata->fieldterm),
					last ? pdata->rowtermlen : pdata->fieldtermlen, i);
		} else {
			// Native mode writes each column in its own server type; the -1 values leave prefix
			// and length to DB-Library and ask for no terminator.
			rc = bcp_colfmt(dbproc, i, types[i - 1], -1, -1, nullptr, -1, i);
		}
		if (rc == FAIL) {
			printf("Error in bcp_colfmt col %d\n", i);
			goto out;
		}
	}
	if (character)
		bcp_control(dbproc, BCPBATCH, pdata->batchsize);
	printf(character ? "\nStarting copy...\n" : "\nStarting copy...\n\n");
	ok = run_copy(pdata, dbproc, dir);
out:
	free(types);
	return ok;
}

} // namespace

void pusage(void)
{
	fprintf(stderr, "usage:  bulkport [[database_name.]owner.]table_name {in | out} datafile\n");
	fprintf(stderr, "        [-m maxerrors] [-f formatfile] [-e errfile]\n");
	fprintf(stderr, "        [-F firstrow] [-L lastrow] [-b batchsize]\n");
	fprintf(stderr, "        [-n] [-c] [-t field_terminator] [-r row_terminator]\n");
	fprintf(stderr, "        [-U username] [-P password] [-I interfaces_file] [-S server] [-D database]\n");
	fprintf(stderr, "        [-v] [-d] [-h \"hint [,...]\" [-O \"set connection_option on|off, ...]\"\n");
	fprintf(stderr, "        [-A packet size] [-T text or image size] [-E]\n");
	fprintf(stderr, "        [-i input_file] [-o output_file]\n");
	fprintf(stderr, "        \n");
}

// Decodes the escapes in place, which works because the text can only shrink. The length is
// returned because a decoded \0 makes strlen stop early: the four characters a\0b become three
// bytes, with 2 counted up to p and 1 after it.
int unescape(char *arg)
{
	char *p = arg;
	char *next;
	while ((next = strchr(p, '\\')) != nullptr) {
		char c;
		switch (next[1]) {
		case '0': c = '\0'; break;
		case 't': c = '\t'; break;
		case 'r': c = '\r'; break;
		case 'n': c = '\n'; break;
		case '\\': c = '\\'; break;
		// At a lone backslash at the end p moves by one only, so that it stays on the terminator
		// and does not pass it.
		default:
			// not an escape: both characters stay
			p = next[1] ? next + 2 : next + 1;
			continue;
		}
		size_t rest = strlen(next + 2);
		*next = c;
		memmove(next + 1, next + 2, rest + 1);
		// Searching goes on behind the decoded character. A backslash that came from a doubled one
		// is therefore not read as the start of another escape, and a zero byte does not end the
		// search.
		p = next + 1;
	}
	return static_cast<int>((p - arg) + strlen(p));
}

int process_parameters(int argc, char **argv, BCPPARAMDATA *pdata)
{
	if (argc < 6) {
		pusage();
		return FALSE;
	}
	pdata->firstrow = 0;
	pdata->lastrow = 0;
	pdata->batchsize = 1000;
	pdata->maxerrors = 10;

	pdata->dbobject = strdup(argv[1]);
	if (!pdata->dbobject) {
		fprintf(stderr, "Out of memory!\n");
		return FALSE;
	}
	snprintf(pdata->dbdirection, sizeof(pdata->dbdirection), "%s", argv[2]);
	if (strcasecmp(pdata->dbdirection, "in") == 0) {
		pdata->direction = DB_IN;
	} else if (strcasecmp(pdata->dbdirection, "out") == 0) {
		pdata->direction = DB_OUT;
	} else if (strcasecmp(pdata->dbdirection, "queryout") == 0) {
		pdata->direction = DB_QUERYOUT;
	} else {
		fprintf(stderr, "Copy direction must be either 'in', 'out' or 'queryout'.\n");
		return FALSE;
	}
	pdata->hostfilename = copy_arg(argv[3]);
	if (pdata->direction != DB_QUERYOUT && sql_name_blank(pdata->dbobject)) {
		fprintf(stderr, "bulkport: the table name is empty or blank\n");
		return FALSE;
	}
	if (pdata->direction != DB_QUERYOUT && !sql_table_name(pdata->dbobject)) {
		fprintf(stderr, "bulkport: not a table name: %s\n", pdata->dbobject);
		return FALSE;
	}

	char *pass_arg = nullptr;
	opterr = 0;
	optind = 4;
	int ch;
	// '+': options stop at the first argument that is not one, which is then refused
	while ((ch = getopt(argc, argv, "+m:f:e:F:L:b:t:r:U:P:i:I:S:h:T:A:o:O:0:C:ncEdvVD:")) != -1) {
		switch (ch) {
		case 'm':
			pdata->mflag++;
			if (!number_arg(ch, optarg, &pdata->maxerrors))
				return FALSE;
			break;
		case 'f':
			pdata->fflag++;
			free(pdata->formatfile);
			pdata->formatfile = copy_arg(optarg);
			break;
		case 'e':
			pdata->eflag++;
			free(pdata->errorfile);
			pdata->errorfile = copy_arg(optarg);
			break;
		case 'F':
			pdata->Fflag++;
			if (!number_arg(ch, optarg, &pdata->firstrow))
				return FALSE;
			break;
		case 'L':
			pdata->Lflag++;
			if (!number_arg(ch, optarg, &pdata->lastrow))
				return FALSE;
			break;
		case 'b':
			pdata->bflag++;
			if (!number_arg(ch, optarg, &pdata->batchsize))
				return FALSE;
			break;
		case 't':
			pdata->tflag++;
			free(pdata->fieldterm);
			pdata->fieldterm = copy_arg(optarg);
			pdata->fieldtermlen = unescape(pdata->fieldterm);
			break;
		case 'r':
			pdata->rflag++;
			free(pdata->rowterm);
			pdata->rowterm = copy_arg(optarg);
			pdata->rowtermlen = unescape(pdata->rowterm);
			break;
		case 'U':
			pdata->Uflag++;
			free(pdata->user);
			pdata->user = copy_arg(optarg);
			break;
		case 'P':
			pdata->Pflag++;
			// an earlier -P is dropped: its text leaves the argument vector all the same
			if (pass_arg && strcmp(pass_arg, "-") != 0)
				explicit_bzero(pass_arg, strlen(pass_arg));
			pass_arg = optarg;
			break;
		case 'i':
			free(pdata->inputfile);
			pdata->inputfile = copy_arg(optarg);
			break;
		case 'o':
			free(pdata->outputfile);
			pdata->outputfile = copy_arg(optarg);
			break;
		case 'I':
			pdata->Iflag++;
			free(pdata->interfacesfile);
			pdata->interfacesfile = copy_arg(optarg);
			break;
		case 'S':
			pdata->Sflag++;
			free(pdata->server);
			pdata->server = copy_arg(optarg);
			break;
		case 'D':
			free(pdata->dbname);
			pdata->dbname = copy_arg(optarg);
			break;
		case 'h':
			free(pdata->hint);
			pdata->hint = copy_arg(optarg);
			break;
		case 'T':
			pdata->Tflag++;
			if (!number_arg(ch, optarg, &pdata->textsize))
				return FALSE;
			break;
		case 'A':
			pdata->Aflag++;
			if (!number_arg(ch, optarg, &pdata->packetsize))
				return FALSE;
			break;
		case 'O':
		case '0':
			free(pdata->options);
			pdata->options = copy_arg(optarg);
			break;
		case 'C':
			free(pdata->charset);
			pdata->charset = copy_arg(optarg);
			break;
		case 'n':
			pdata->nflag++;
			break;
		case 'c':
			pdata->cflag++;
			break;
		case 'E':
			pdata->Eflag++;
			break;
		case 'd':
			tdsdump_open(nullptr);
			break;
		case 'v':
		case 'V':
			printf("bulkport version %s\n", source_revision);
			return FALSE;
		default:
			pusage();
			return FALSE;
		}
	}
	if (optind < argc) {
		pusage();
		return FALSE;
	}
	if (pass_arg) {
		if (strcmp(pass_arg, "-") == 0) {
			pdata->pass = read_password();
		} else {
			pdata->pass = copy_arg(pass_arg);
			memset(pass_arg, 0, strlen(pass_arg));
		}
	}
	if (!pdata->Sflag) {
		const char *dsquery = getenv("DSQUERY");
		if (dsquery && *dsquery)
			pdata->server = copy_arg(dsquery);
		if (!pdata->server) {
			fprintf(stderr, "-S must be supplied.\n");
			return FALSE;
		}
	}
	if (pdata->cflag + pdata->nflag + pdata->fflag != 1) {
		fprintf(stderr, "Exactly one of options -c, -n, -f must be supplied.\n");
		return FALSE;
	}
	if (pdata->cflag) {
		if (!pdata->tflag) {
			pdata->fieldterm = copy_arg("\t");
			pdata->fieldtermlen = 1;
		}
		if (!pdata->rflag) {
			pdata->rowterm = copy_arg("\n");
			pdata->rowtermlen = 1;
		}
	}
	if (pdata->inputfile)
		reopen(stdin, pdata->inputfile, "rb");
	if (pdata->outputfile)
		reopen(stdout, pdata->outputfile, "wb");
	return TRUE;
}

// Connects with the options read earlier. The order matters: dbinit precedes any other DB-Library
// call, and the handlers are in place before the connection is tried, so that its errors reach
// them. On failure nothing is closed here; finish in main calls dbexit for that.
int login_to_database(BCPPARAMDATA *pdata, DBPROCESS **pdbproc)
{
	if (dbinit() == FAIL)
		return FALSE;
	dberrhandle(err_handler);
	dbmsghandle(msg_handler);
	if (pdata->interfacesfile)
		dbsetifile(pdata->interfacesfile);

	LOGINREC *login = dblogin();
	if (!login)
		return FALSE;
	if (pdata->user)
		DBSETLUSER(login, pdata->user);
	// The text is wiped once the login record has been given it. finish can run its own wipe
	// later, as the string is then merely empty.
	if (pdata->pass) {
		DBSETLPWD(login, pdata->pass);
		memset(pdata->pass, 0, strlen(pdata->pass));
	}
	DBSETLAPP(login, "BulkPort");
	if (pdata->charset)
		DBSETLCHARSET(login, pdata->charset);
	if (pdata->Aflag && pdata->packetsize > 0)
		DBSETLPACKET(login, pdata->packetsize);
	if (pdata->dbname)
		DBSETLDBNAME(login, pdata->dbname);
	// Bulk copy has to be asked for in the login, so this cannot move behind the opening of the
	// connection.
	BCP_SETL(login, TRUE);

	*pdbproc = tdsdbopen(login, pdata->server, 0);
	// The login record is needed only for opening, so it goes whether that worked or not.
	dbloginfree(login);
	if (!*pdbproc) {
		fprintf(stderr, "Can't connect to server \"%s\".\n", pdata->server);
		return FALSE;
	}
	// Hints belong to a connection and can be set only once one is open.
	if (pdata->hint) {
		if (bcp_options(*pdbproc, BCPHINTS, reinterpret_cast<BYTE *>(pdata->hint), static_cast<int>(strlen(pdata->hint))) ==
		    FAIL) {
			fprintf(stderr, "db-lib: Unable to set hint \"%s\"\n", pdata->hint);
			return FALSE;
		}
	}
	return TRUE;
}

// Collects the text size and the user's options in one command buffer, sends them as a single
// batch and reads off all that comes back, leaving the connection free for the copy.
int setoptions(DBPROCESS *dbproc, BCPPARAMDATA *params)
{
	// dbcmd and dbfcmd append to the buffer without a separator. The space at the end keeps "set
	// textsize 4096 " apart from the option text that follows.
	if (dbfcmd(dbproc, "set textsize %d ", params->textsize) == FAIL) {
		fprintf(stderr, "setoptions() could not set textsize at %s:%d\n", __FILE__, __LINE__);
		return FALSE;
	}
	if (params->options) {
		// The option value is first tried as a file name. If no such file opens, the value itself
		// is taken as SQL.
		FILE *optfile = fopen(params->options, "r");
		if (optfile) {
			char optbuf[256];
			// A line longer than 255 characters arrives in several pieces, which the appending
			// dbcmd joins again.
			while (fgets(optbuf, sizeof(optbuf), optfile)) {
				if (dbcmd(dbproc, optbuf) == FAIL) {
					fprintf(stderr, "setoptions() failed preparing options at %s:%d\n", __FILE__, __LINE__);
					fclose(optfile);
					return FALSE;
				}
			}
			if (ferror(optfile)) {
				perror("bulkport");
				fprintf(stderr, "error reading options file \"%s\" at %s:%d\n", params->options, __FILE__, __LINE__);
				fclose(optfile);
				return FALSE;
			}
			fclose(optfile);
		} else if (dbcmd(dbproc, params->options) == FAIL) {
			fprintf(stderr, "setoptions() failed preparing options at %s:%d\n", __FILE__, __LINE__);
			return FALSE;
		}
	}
	if (dbsqlexec(dbproc) == FAIL) {
		fprintf(stderr, "setoptions() failed sending options at %s:%d\n", __FILE__, __LINE__);
		while (dbresults(dbproc) != NO_MORE_RESULTS && !dbdead(dbproc))
			;
		return FALSE;
	}
	RETCODE rc;
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		if (rc == FAIL) {
			fprintf(stderr, "setoptions() failed sending options at %s:%d\n", __FILE__, __LINE__);
			while (!dbdead(dbproc) && dbresults(dbproc) != NO_MORE_RESULTS)
				;
			return FALSE;
		}
		STATUS st;
		// The rows have no use here, but they must be read before dbresults can move to the next
		// result.
		while ((st = dbnextrow(dbproc)) == REG_ROW)
			;
		if (st == FAIL) {
			fprintf(stderr, "setoptions() failed sending options at %s:%d\n", __FILE__, __LINE__);
			return FALSE;
		}
	}
	return TRUE;
}

int file_character(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir)
{
	return file_mode(pdata, dbproc, dir, true);
}

int file_native(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir)
{
	return file_mode(pdata, dbproc, dir, false);
}

// Needs no column query, since the format file describes the columns. bcp_readfmt must follow
// bcp_init, which start_copy calls.
int file_formatted(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir)
{
	if (!start_copy(pdata, dbproc))
		return FALSE;
	if (bcp_readfmt(dbproc, pdata->formatfile) == FAIL)
		return FALSE;
	printf("\nStarting copy...\n\n");
	return run_copy(pdata, dbproc, dir);
}

int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	static int tot_rows_processed = 0;
	if (dberr == SYBEBBCI) {
		tot_rows_processed += bcp_getbatchsize(dbproc);
		printf("%d rows sent to SQL Server.\n", tot_rows_processed);
		return INT_CANCEL;
	}
	return print_library_error(dbproc, severity, dberr, oserr, dberrstr, oserrstr);
}

int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname, char *procname,
		int line)
{
	return print_server_message(dbproc, msgno, msgstate, severity, msgtext, srvname, procname, line);
}

int main(int argc, char **argv)
{
	setlocale(LC_ALL, "");
	lines_in_order();
	BCPPARAMDATA params;
	memset(&params, 0, sizeof(params));
	params.textsize = 4096;
	auto finish = [&](int status) {
		char *owned[] = {params.dbobject, params.hostfilename, params.formatfile, params.errorfile,
				 params.interfacesfile, params.fieldterm, params.rowterm, params.user, params.pass,
				 params.server, params.dbname, params.hint, params.options, params.charset,
				 params.inputfile, params.outputfile};
		if (params.pass)
			memset(params.pass, 0, strlen(params.pass));
		for (char *p : owned)
			free(p);
		dbexit();
		fflush(stdout);
		return status;
	};
	if (!process_parameters(argc, argv, &params))
		return finish(1);
	if (getenv("BULKPORT"))
		fprintf(stderr, "User name: \"%s\"\n", params.user ? params.user : "");
	DBPROCESS *dbproc = nullptr;
	if (!login_to_database(&params, &dbproc))
		return finish(1);
	if (!setoptions(dbproc, &params))
		return finish(1);
	int ok;
	if (params.cflag)
		ok = file_character(&params, dbproc, params.direction);
	else if (params.nflag)
		ok = file_native(&params, dbproc, params.direction);
	else
		ok = file_formatted(&params, dbproc, params.direction);
	return finish(ok ? 0 : 1);
}
