#ifndef COPY_CONSOLE_H
#define COPY_CONSOLE_H

/*
 * What the programs that copy tables share at the console: a password read without echo, and
 * how the library's errors and the server's messages are printed.
 */

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "sybfront.h"
#include "sybdb.h"

// One line from standard input into `buf` (zeroed by the caller, at most size - 1 characters
// kept), without echo on a terminal; after it the newline the terminal did not show goes to
// `newline_to`. Byte by byte past stdio: a buffered stream would keep the password in its
// buffer. False when standard input gave nothing at all.
inline bool read_password_line(char *buf, size_t size, FILE *newline_to)
{
	struct termios saved;
	const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
	if (tty) {
		struct termios quiet = saved;
		quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
		tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
	}
	size_t len = 0;
	bool got = false;
	for (char c; len + 1 < size;) {
		ssize_t n = read(STDIN_FILENO, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got = true;
		if (c == '\n')
			break;
		buf[len++] = c;
	}
	if (tty) {
		tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
		fputc('\n', newline_to);
	}
	return got;
}

// The library's error, on standard error, as an error handler.
inline int print_library_error(DBPROCESS *, int severity, int dberr, int, char *dberrstr, char *)
{
	if (dberr) {
		fprintf(stderr, "Msg %d, Level %d\n", dberr, severity);
		fprintf(stderr, "%s\n\n", dberrstr);
	} else {
		fprintf(stderr, "DB-LIBRARY error:\n\t");
		fprintf(stderr, "%s\n", dberrstr);
	}
	return INT_CANCEL;
}

// The server's message, on standard output; the routine database and language changes are not shown.
inline int print_server_message(DBPROCESS *, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
				char *procname, int line)
{
	if (msgno == 5701 || msgno == 5703)
		return 0;
	printf("Msg %ld, Level %d, State %d\n", static_cast<long>(msgno), severity, msgstate);
	if (srvname && *srvname)
		printf("Server '%s', ", srvname);
	if (procname && *procname)
		printf("Procedure '%s', ", procname);
	if (line > 0)
		printf("Line %d", line);
	printf("\n\t%s\n", msgtext);
	return 0;
}

#endif
