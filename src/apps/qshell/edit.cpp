// Running the user's editor on a file and waiting for it: 0 once it has ended, -1 when it
// could not be started for want of a process.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "qshell.h"

int edit(const char *editor, const char *arg)
{
	pid_t pid;
	for (;;) {
		pid = fork();
		if (pid >= 0)
			break;
		// a full process table clears up; anything else will not
		if (errno == EAGAIN) {
			sleep(5);
			continue;
		}
		// the caller removes the file and ends the program
		perror("qshell");
		return -1;
	}
	if (pid == 0) {
		// qshell ignores SIGINT while it waits; the editor gets the usual disposition
		signal(SIGINT, SIG_DFL);
		execlp(editor, editor, arg, static_cast<char *>(nullptr));
		fprintf(stderr, "Unable to invoke the '%s' editor.\n", editor);
		_exit(1);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	return 0;
}
