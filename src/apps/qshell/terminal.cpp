// Saving and restoring the attributes of the terminal on standard input.

#include <termios.h>
#include <unistd.h>

#include "qshell.h"

namespace {

int term_init = 0;
struct termios oterm;
struct termios term;

}

int save_term(void)
{
	if (!isatty(STDIN_FILENO))
		return 1;
	// Only the first successful call reads the attributes, so a later one cannot replace the
	// original settings with changed ones.
	if (term_init)
		return 0;
	int rc = tcgetattr(STDIN_FILENO, &oterm);
	if (rc != 0)
		return rc;
	term_init = 1;
	return 0;
}

int set_term_noecho(void)
{
	if (!isatty(STDIN_FILENO))
		return 1;
	save_term();
	int rc = tcgetattr(STDIN_FILENO, &term);
	if (rc != 0)
		return rc;
	// Without ICANON input arrives byte by byte instead of by line; the other settings stay as
	// they were just read.
	term.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
	return tcsetattr(STDIN_FILENO, TCSANOW, &term);
}

int reset_term(void)
{
	if (!isatty(STDIN_FILENO))
		return 1;
	save_term();
	return tcsetattr(STDIN_FILENO, TCSANOW, &oterm);
}
