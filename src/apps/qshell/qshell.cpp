/*
 * qshell: an interactive, line-edited SQL shell over DB-Library.
 *
 * Lines accumulate in an input buffer; the terminator line ("go" unless -c says otherwise)
 * sends it as one batch. In-band commands run shell commands (!!), read files (:r), edit the
 * buffer (vi or the editor's name), clear it (reset) or leave (exit, quit).
 */

#include <bsd/readpassphrase.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qshell.h"

namespace {

/*
 * The input buffer and the row print buffer outlive a jump back to the prompt, so they are
 * not locals of main: the restart point must find them as they were when the signal came.
 */
char **ibuf = nullptr;
// Count of lines held in ibuf, not counting the null pointer kept after the last one. The prompt
// shows this count plus one.
int ibuflines = 0;
char *prbuf = nullptr;
int prbuflen = 0;
// Regular rows printed in the current result set, used to decide when the headings are due again.
// print_results() sets it back to zero for each set.
int printedlines = 0;
int printedcompute = 0;

void usage()
{
	fprintf(stderr, "usage: qshell [-e] [-F] [-g] [-p] [-n] [-v] [-X] [-Y]\n");
	fprintf(stderr, "\t[-a display_charset] [-c cmdend] [-D database_name] [-E editor]\n");
	fprintf(stderr, "\t[-h headers] [-H hostname] [-i inputfile]\n");
	fprintf(stderr, "\t[-I interfaces_file] [-J client character set]\n");
	fprintf(stderr, "\t[-l login_timeout] [-m errorlevel]\n");
	fprintf(stderr, "\t[-o outputfile]\n");
	fprintf(stderr, "\t[-P password] [-s colseparator] [-S server]\n");
	fprintf(stderr, "\t[-t timeout] [-U username] [-w columnwidth]\n");
	fprintf(stderr, "\t[-y sybase_dir] [-z language]\n");
}

// Frees the lines and the array, then leaves null and zero behind, so a second call in a row does
// nothing. After it, append_line() still works because realloc of null allocates.
void free_buffer()
{
	if (ibuf) {
		for (int i = 0; i < ibuflines; ++i)
			free(ibuf[i]);
		free(ibuf);
	}
	ibuf = nullptr;
	ibuflines = 0;
}

// Starts an empty buffer, releasing whatever the old one held, so the caller need not free it
// first.
void new_buffer()
{
	free_buffer();
	ibuf = static_cast<char **>(xmalloc(sizeof(char *)));
	ibuf[0] = nullptr;
}

/* the buffer takes the line; the array stays one slot larger than the line count */
void append_line(char *line)
{
	// Two more than the old count: one slot for the new line and one for the null after it. With 2
	// lines held the array grows to 4 slots, the line goes to slot 2 and the null to slot 3.
	ibuf = static_cast<char **>(xrealloc(ibuf, static_cast<size_t>(ibuflines + 2) * sizeof(char *)));
	ibuf[ibuflines++] = line;
	ibuf[ibuflines] = nullptr;
}

/* the line up to its first white-space character */
size_t first_word_len(const char *line)
{
	size_t n = 0;
	while (line[n] && !isspace(static_cast<unsigned char>(line[n])))
		++n;
	return n;
}

// The whole word must match, in any case: "GO 5" has a first word of length 2 and matches "go",
// while "good" has length 4 and does not. A line that starts with white space has length 0 and
// matches nothing, so an indented "go" stays SQL text.
bool first_word_is(const char *line, size_t len, const char *word)
{
	return len > 0 && strlen(word) == len && strncasecmp(line, word, len) == 0;
}

bool blank_line(const char *line)
{
	for (; *line; ++line)
		if (!isspace(static_cast<unsigned char>(*line)))
			return false;
	return true;
}

/* ":r FILE": the file's lines go to the buffer through the line reader, quietly */
void read_file_into_buffer(const char *line)
{
	// Skips the two characters of the command itself. Blanks after it are optional, and the name
	// ends at the next white space, so ":r a.sql b.sql" opens a.sql.
	const char *p = line + 2;
	while (*p == ' ' || *p == '\t')
		++p;
	size_t n = first_word_len(p);
	char *name = static_cast<char *>(xmalloc(n + 1));
	memcpy(name, p, n);
	name[n] = 0;
	FILE *fp = fopen(name, "r");
	if (!fp) {
		printf("Operating system error: Failed to open %s.\n", name);
		free(name);
		return;
	}
	free(name);
	FILE *devnull = fopen("/dev/null", "w");
	FILE *saved_in = rl_instream, *saved_out = rl_outstream;
	rl_instream = fp;
	// Readline would otherwise echo each line of the file. If /dev/null cannot be opened the lines
	// are still read, just not quietly.
	if (devnull)
		rl_outstream = devnull;
	char *fline;
	// Lines are appended as they are, without the command tests of main's loop, so a "go" or
	// "reset" inside the file becomes part of the batch text. What was already in the buffer stays
	// in front of them.
	while ((fline = readline("")) != nullptr)
		append_line(fline);
	rl_instream = saved_in;
	rl_outstream = saved_out;
	if (devnull)
		fclose(devnull);
	fclose(fp);
	fputc('\r', stdout);
	fflush(stdout);
}

/*
 * The editor command: the buffer (or the last batch) goes through a temporary file. The
 * editor shares the terminal, so Ctrl-C while it runs is the editor's: qshell ignores SIGINT
 * until the file has been read back and removed, or a jump to the prompt would leave the
 * editor running, the buffer lost and the file behind.
 */
void edit_buffer(DBPROCESS *dbproc, const char *line, size_t wordlen, const char *editor)
{
	struct sigaction ignore {}, previous {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	sigaction(SIGINT, &ignore, &previous);

	char tmpfn[] = "/tmp/qshellXXXXXX";
	int fd = mkstemp(tmpfn);
	FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (!fp) {
		perror("qshell");
		// mkstemp() has already created the file when fdopen() is what failed, so both the
		// descriptor and the file have to go.
		if (fd >= 0) {
			close(fd);
			unlink(tmpfn);
		}
		reset_term();
		dbexit();
		exit(2);
	}
	// With lines in the buffer those are edited, and each is freed once written. With none, the
	// text comes from DB-Library's command buffer, which still holds the last batch because main
	// clears it only just before building the next one.
	if (ibuflines) {
		for (int i = 0; i < ibuflines; ++i) {
			fputs(ibuf[i], fp);
			fputc('\n', fp);
			free(ibuf[i]);
			ibuf[i] = nullptr;
		}
		ibuflines = 0;
	} else {
		const char *c;
		for (int i = 0; (c = dbgetchar(dbproc, i)) != nullptr; ++i)
			fputc(*c, fp);
	}
	// Closing flushes the text to disk; the editor opens the file by name and would otherwise find
	// it incomplete.
	fclose(fp);
	// A non-zero result means no process could be made. An editor that could not be invoked or
	// that ended with an error still gives 0, and the file is then read back in whatever state it
	// is in.
	if (edit(wordlen == 2 && strncmp(line, "vi", 2) == 0 ? "vi" : editor, tmpfn) != 0) {
		unlink(tmpfn);
		reset_term();
		dbexit();
		exit(1);
	}

	free_buffer();
	new_buffer();
	// If the file can no longer be opened the buffer simply stays empty. Otherwise its lines
	// become the new buffer, shown with the usual numbered prompts; nothing is sent until the
	// terminator line is entered.
	fp = fopen(tmpfn, "r");
	if (fp) {
		FILE *saved_in = rl_instream;
		rl_instream = fp;
		char prompt[32];
		char *eline;
		for (;;) {
			snprintf(prompt, sizeof(prompt), "%d>> ", ibuflines + 1);
			if ((eline = readline(prompt)) == nullptr)
				break;
			append_line(eline);
		}
		rl_instream = saved_in;
		fclose(fp);
	}
	fputc('\r', stdout);
	fflush(stdout);
	unlink(tmpfn);
	sigaction(SIGINT, &previous, nullptr);
}

/* one of the three lines under a compute row, built over the result columns */
void print_compute_line(DBPROCESS *dbproc, int computeid, int line, const char *colseparator,
			const char *lineseparator)
{
	int n = dbnumalts(dbproc, computeid);
	int bylist_size = 0;
	dbbylist(dbproc, computeid, &bylist_size);
	// The next result column not yet filled on this line. If the first aggregate belongs to column
	// 3, columns 1 and 2 are padded with blanks and separators first, so that the aggregate stands
	// under its own column.
	int covered = 1;
	for (int k = 1; k <= n; ++k) {
		int colid = dbaltcolid(dbproc, computeid, k);
		for (; covered < colid; ++covered) {
			int w = get_printable_column_size(dbproc, covered);
			printf("%*s%s", w, "", colseparator);
		}
		int width = get_printable_column_size(dbproc, colid);
		char text[512];
		int len = 0;
		switch (line) {
		case 0: {
			const char *op = dbprtype(dbaltop(dbproc, computeid, k));
			len = snprintf(text, sizeof(text), "%s", op ? op : "");
			break;
		}
		case 1:
			len = width < static_cast<int>(sizeof(text)) - 1 ? width : static_cast<int>(sizeof(text)) - 1;
			// A compute clause without a by list covers the whole result and is ruled with '=';
			// one with a by list is a subtotal and gets '-'.
			memset(text, bylist_size == 0 ? '=' : '-', static_cast<size_t>(len));
			text[len] = 0;
			break;
		default:
			len = dbconvert(dbproc, dbalttype(dbproc, computeid, k), dbadata(dbproc, computeid, k),
					dbadlen(dbproc, computeid, k), SYBCHAR, reinterpret_cast<BYTE *>(text),
					static_cast<DBINT>(sizeof(text)));
			// A failed conversion gives a negative length; it is taken as no text, and the padding
			// below keeps the following columns aligned.
			if (len < 0)
				len = 0;
			if (len >= static_cast<int>(sizeof(text)))
				len = static_cast<int>(sizeof(text)) - 1;
			text[len] = 0;
			break;
		}
		if (len > static_cast<int>(sizeof(text)) - 1)
			len = static_cast<int>(sizeof(text)) - 1;
		printf("%.*s", len, text);
		if (width > len)
			printf("%*s", width - len, "");
		fputs(colseparator, stdout);
		covered = colid + 1;
	}
	fputs(lineseparator, stdout);
}

// Relies on prbuf and prbuflen having been set for the current result set. The column names are
// printed first, then a line of dashes under them.
void print_headings(DBPROCESS *dbproc)
{
	dbsprhead(dbproc, prbuf, prbuflen);
	printf("%s\n", prbuf);
	dbsprline(dbproc, prbuf, prbuflen, '-');
	printf("%s\n", prbuf);
}

/* every result set of the batch just sent */
void print_results(DBPROCESS *dbproc, int headers, const char *colseparator, const char *lineseparator)
{
	// An interrupt noted while the batch was being sent leaves for the prompt here. The same check
	// follows the headings, each regular row and the end of the rows, and from none of these does
	// control return once an interrupt is pending.
	maybe_handle_active_interrupt();
	RETCODE rc;
	while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
		bool failed = rc != SUCCEED;
		printedlines = 0;
		printedcompute = 0;
		if (!failed && dbrows(dbproc) == SUCCEED) {
			// The width depends on the columns, so the buffer is allocated anew for each result
			// set, with one byte more for the terminator. It is a file-level variable because a
			// jump out of the row loop skips the free() below; main releases it at the restart
			// point.
			prbuflen = dbspr1rowlen(dbproc);
			if (prbuflen < 1)
				prbuflen = 1;
			prbuf = static_cast<char *>(xmalloc(static_cast<size_t>(prbuflen) + 1));
			prbuf[0] = 0;
			print_headings(dbproc);
			maybe_handle_active_interrupt();
			STATUS row;
			while ((row = dbnextrow(dbproc)) != NO_MORE_ROWS) {
				if (row == FAIL) {
					failed = true;
					break;
				}
				if (row == REG_ROW) {
					// Headings come back after a compute row, or after every "headers" rows: with
					// -h 2 they are repeated before rows 3 and 5. Testing headers first keeps the
					// default of 0 out of the remainder, where it would divide by zero.
					if (printedcompute || (headers && printedlines > 0 && printedlines % headers == 0)) {
						printf("\n");
						print_headings(dbproc);
						printedcompute = 0;
					}
					dbspr1row(dbproc, prbuf, prbuflen);
					printf("%s\n", prbuf);
					++printedlines;
					maybe_handle_active_interrupt();
				} else {
					// For a compute row dbnextrow() returns the id of the compute clause, so row
					// is passed on as that id.
					for (int line = 0; line < 3; ++line)
						print_compute_line(dbproc, row, line, colseparator, lineseparator);
					printedcompute = 1;
				}
			}
			printf("\n");
			free(prbuf);
			prbuf = nullptr;
			maybe_handle_active_interrupt();
		}
		// A set that failed gets no row count or return status, but the loop goes on to the
		// batch's next result.
		if (failed)
			continue;
		DBINT count = dbcount(dbproc);
		// A negative count means there is none to report. Three rows from a procedure returning 0
		// print as "(3 rows affected, return status = 0)"; without a count the status stands
		// alone.
		if (count >= 0) {
			printf("(%d rows affected", static_cast<int>(count));
			if (dbhasretstat(dbproc))
				printf(", return status = %d", static_cast<int>(dbretstatus(dbproc)));
			printf(")\n");
		} else if (dbhasretstat(dbproc)) {
			printf("(return status = %d)\n", static_cast<int>(dbretstatus(dbproc)));
		}
	}
}

} // namespace

void *xmalloc(size_t s)
{
	// malloc(0) may return null, which would be mistaken for running out of memory, so at least
	// one byte is requested. Callers can use the result without a test.
	void *p = malloc(s ? s : 1);
	if (!p) {
		fprintf(stderr, "Out of memory\n");
		exit(1);
	}
	return p;
}

void *xrealloc(void *p, size_t s)
{
	// As in xmalloc(), a size of zero becomes one; realloc() with zero may free the block and
	// return null.
	void *n = realloc(p, s ? s : 1);
	if (!n) {
		fprintf(stderr, "Out of memory\n");
		exit(1);
	}
	return n;
}

// Widths in characters. Integers allow for the sign: -32768 takes 6 and -2147483648 takes 11,
// while the unsigned one-byte type needs 3 for 255. A type not listed gives 0, which leaves the
// column as wide as its name.
int get_printable_size(int type, int size)
{
	switch (type) {
	case SYBINTN:
		switch (size) {
		case 1: return 3;
		case 2: return 6;
		case 4: return 11;
		case 8: return 21;
		default: return 3;
		}
	case SYBVARCHAR:
	case SYBCHAR:
		return size;
	case SYBINT1: return 3;
	case SYBBIT: return 1;
	case SYBINT2: return 6;
	case SYBINT4:
	case SYBREAL:
	case SYBFLT8:
		return 11;
	case SYBDATETIME4:
	case SYBDATETIME:
	case SYBDATETIMN:
		return 26;
	case SYBMONEY:
	case SYBMONEY4:
		return 12;
	case SYBINT8: return 21;
	default: return 0;
	}
}

int get_printable_column_size(DBPROCESS *dbproc, int col)
{
	// A text column is as wide as the characters it is declared with: its length in the
	// client's buffer is that times the longest encoding of a character. The declared length
	// is the server's: in bytes, two a character for a national type (which keeps its own
	// type code there, while the column reads as text here).
	const int type = dbcoltype(dbproc, col);
	int length = dbcollen(dbproc, col);
	DBCOL info;
	memset(&info, 0, sizeof(info));
	info.SizeOfStruct = sizeof(info);
	if ((type == SYBCHAR || type == SYBVARCHAR) && dbtablecolinfo(dbproc, col, &info) == SUCCEED &&
	    info.MaxLength > 0)
		length = info.Type == SYBCHAR || info.Type == SYBVARCHAR ? info.MaxLength : info.MaxLength / 2;
	int size = get_printable_size(type, length);
	const char *name = dbcolname(dbproc, col);
	int namelen = name ? static_cast<int>(strlen(name)) : 0;
	return size > namelen ? size : namelen;
}

int main(int argc, char *argv[])
{
	// static: these outlive the long jump back to the prompt unchanged
	static int echo = 0, fipsflagger = 0, no_prompt = 0, use_encryption = 0, chained_transactions = 0;
	static const char *cmdend = "go";
	static int headers = 0;
	char *columnwidth = nullptr;
	static const char *colseparator = " ";
	const char *lineseparator = "\n";
	int timeout = 0;
	char *username = nullptr, *password = nullptr, *server = nullptr, *hostname = nullptr, *language = nullptr;
	char *interfaces_filename = nullptr, *input_filename = nullptr, *output_filename = nullptr;
	int logintime = -1;
	int size = 0;
	const char *database_name = nullptr;
	char password_buf[128];

	setlocale(LC_ALL, "");
	// an empty setting counts as none: an empty name would match every line that starts blank
	const char *editor = getenv("EDITOR");
	if (!editor || !*editor)
		editor = getenv("VISUAL");
	if (!editor || !*editor)
		editor = "vi";
	opterr = 0;

	int opt;
	while ((opt = getopt(argc, argv, "eFgpnvXYa:c:D:E:h:H:i:I:J:l:m:o:P:s:S:t:U:w:y:z:A:")) != -1) {
		switch (opt) {
		case 'e': echo = 1; break;
		case 'F': fipsflagger = 1; break;
		case 'n': no_prompt = 1; break;
		case 'v':
			printf("qshell: interactive SQL shell over DB-Library\n");
			exit(0);
		case 'X': use_encryption = 1; break;
		case 'Y': chained_transactions = 1; break;
		case 'c': cmdend = optarg; break;
		case 'D': database_name = optarg; break;
		case 'E': editor = optarg; break;
		case 'h': headers = atoi(optarg); break;
		case 'H': hostname = optarg; break;
		case 'i': input_filename = optarg; break;
		case 'I': interfaces_filename = optarg; break;
		case 'l': logintime = atoi(optarg); break;
		case 'm': global_errorlevel = atoi(optarg); break;
		case 'o': output_filename = optarg; break;
		case 'P': password = optarg; break;
		case 's': colseparator = optarg; break;
		case 'S': server = optarg; break;
		case 't': timeout = atoi(optarg); break;
		case 'U': username = optarg; break;
		case 'w': columnwidth = optarg; break;
		case 'y': setenv("SYBASE", optarg, 1); break;
		case 'z': language = optarg; break;
		case 'A': size = atoi(optarg); break;
		default:	/* -g, -p, -a, -J and anything unknown */
			usage();
			exit(1);
		}
	}

	if (!isatty(STDIN_FILENO)) {
		no_prompt = 1;
		rl_outstream = fopen("/dev/null", "w");
	}
	rl_readline_name = "qshell";
	rl_bind_key('\t', rl_insert);
	save_term();

	if (!password) {
		// From the terminal only: without one, the first line of a piped script would be
		// taken for the password and sent to the server.
		if (!readpassphrase("Password: ", password_buf, sizeof(password_buf), RPP_REQUIRE_TTY)) {
			if (errno == ENOTTY)
				fprintf(stderr, "qshell: no terminal to read the password from; give it with -P\n");
			else
				fprintf(stderr, "qshell: unable to read the password: %s\n", strerror(errno));
			exit(1);
		}
		password = password_buf;
	}

	if (input_filename && !freopen(input_filename, "r", stdin)) {
		fprintf(stderr, "Unable to open input file '%s'.", input_filename);
		exit(1);
	}
	if (output_filename && !freopen(output_filename, "w", stdout)) {
		fprintf(stderr, "Unable to open output file '%s'.", output_filename);
		exit(1);
	}
	if (isatty(STDIN_FILENO))
		rl_outstream = stdout;
	// Lines that run a command, read a file or start an editor act only when typed at a
	// terminal. A script (a pipe, a file, -i) is SQL text through and through: a replayed dump
	// holds stored text that anyone who could create an object wrote.
	static const bool typed = isatty(STDIN_FILENO);

	dbinit();
	LOGINREC *login = dblogin();
	if (!login) {
		reset_term();
		exit(1);
	}
	dbmsghandle(msg_handler);
	dberrhandle(err_handler);

	DBSETLAPP(login, "qshell");
	if (username)
		DBSETLUSER(login, username);
	DBSETLPWD(login, password);
	memset(password, 0, strlen(password));
	if (use_encryption)
		DBSETLENCRYPT(login, TRUE);
	if (hostname)
		DBSETLHOST(login, hostname);
	if (language)
		DBSETLNATLANG(login, language);
	if (size)
		DBSETLPACKET(login, static_cast<short>(size));

	if (interfaces_filename)
		dbsetifile(interfaces_filename);
	dbsettime(timeout);
	if (logintime >= 0)
		dbsetlogintime(logintime);

	DBPROCESS *dbproc = tdsdbopen(login, server, 0);
	dbloginfree(login);
	if (!dbproc) {
		fprintf(stderr, "qshell: dbopen() failed.\n");
		reset_term();
		exit(1);
	}

	dbsetopt(dbproc, DBPRLINESEP, lineseparator, static_cast<int>(strlen(lineseparator)));
	dbsetopt(dbproc, DBPRCOLSEP, colseparator, static_cast<int>(strlen(colseparator)));
	if (columnwidth)
		dbsetopt(dbproc, DBPRLINELEN, columnwidth, 0);
	if (chained_transactions)
		dbsetopt(dbproc, DBCHAINXACTS, nullptr, 0);
	if (fipsflagger)
		dbsetopt(dbproc, DBFIPSFLAG, nullptr, 0);
	if (database_name)
		dbuse(dbproc, database_name);

	for (;;) {
		if (sigsetjmp(restart, 1)) {
			free_buffer();
			free(prbuf);
			prbuf = nullptr;
			fputc('\n', stdout);
			rl_on_new_line();
			rl_reset_line_state();
		}
		dbcancel(dbproc);
		signal(SIGINT, inactive_interrupt_handler);
		new_buffer();

		bool send = false;
		while (!send) {
			char prompt[32];
			if (no_prompt)
				prompt[0] = 0;
			else
				snprintf(prompt, sizeof(prompt), "%d>> ", ibuflines + 1);
			fflush(stdout);
			char *line = readline(prompt);
			if (!line)
				line = strdup("exit");
			if (!line) {
				fprintf(stderr, "Out of memory\n");
				exit(1);
			}
			if (!blank_line(line))
				add_history(line);

			size_t wlen = first_word_len(line);
			if (typed && strncasecmp(line, "!!", 2) == 0) {
				fflush(stdout);
				int rc = system(line + 2);
				(void) rc;
				free(line);
			} else if (typed && strncasecmp(line, ":r", 2) == 0) {
				read_file_into_buffer(line);
				free(line);
			} else if (first_word_is(line, wlen, "exit") || first_word_is(line, wlen, "quit")) {
				free(line);
				reset_term();
				dbexit();
				exit(0);
			} else if (first_word_is(line, wlen, "reset")) {
				free(line);
				free_buffer();
				new_buffer();
			} else if (first_word_is(line, wlen, cmdend)) {
				free(line);
				send = ibuflines > 0;
			} else if (typed && (first_word_is(line, wlen, "vi") || first_word_is(line, wlen, editor))) {
				edit_buffer(dbproc, line, wlen, editor);
				free(line);
			} else {
				append_line(line);
			}
		}

		dbfreebuf(dbproc);
		for (int i = 0; i < ibuflines; ++i) {
			if (echo)
				printf("%s\n", ibuf[i]);
			dbcmd(dbproc, ibuf[i]);
			dbcmd(dbproc, "\n");
		}
		free_buffer();

		// an interrupt left over from an earlier batch must not cancel this one
		os_interrupt = 0;
		signal(SIGINT, active_interrupt_handler);
		dbsetinterrupt(dbproc, active_interrupt_pending, active_interrupt_servhandler);
		if (dbsqlexec(dbproc) != SUCCEED) {
			maybe_handle_active_interrupt();
			continue;
		}
		print_results(dbproc, headers, colseparator, lineseparator);
	}
}
