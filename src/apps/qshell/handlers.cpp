// The DB-Library error and message handlers, and the message level of -m.

#include <cstdio>

#include "qshell.h"

int global_errorlevel = -1;

int err_handler(DBPROCESS *dbproc, int /*severity*/, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	// Before a connection exists the error says why it could not be made; the open call then
	// fails and the program says so.
	if (!dbproc) {
		printf("DB-LIBRARY error:\n\t%s\n", dberrstr ? dberrstr : "");
		if (oserr != DBNOERR && oserr != 0)
			printf("Operating-system error:\n\t%s\n", oserrstr ? oserrstr : "");
		fflush(stdout);
		return INT_CANCEL;
	}
	// Nothing more can be done on a dead connection: the user is told why, and DB-Library
	// ends the program with a failure status.
	if (dbdead(dbproc)) {
		printf("DB-LIBRARY error:\n\t%s\n", dberrstr ? dberrstr : "");
		if (oserr != DBNOERR && oserr != 0)
			printf("Operating-system error:\n\t%s\n", oserrstr ? oserrstr : "");
		fflush(stdout);
		fprintf(stderr, "qshell: the connection to the server was lost\n");
		reset_term();
		return INT_EXIT;
	}
	if (dberr != SYBESMSG)
		printf("DB-LIBRARY error:\n\t%s\n", dberrstr ? dberrstr : "");
	if (oserr != DBNOERR)
		printf("Operating-system error:\n\t%s\n", oserrstr ? oserrstr : "");
	return INT_CANCEL;
}

int msg_handler(DBPROCESS * /*dbproc*/, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		char *procname, int line)
{
	if (severity > 0) {
		if (global_errorlevel == -1 || severity >= global_errorlevel)
			printf("Msg %ld, Level %d, State %d:\n", static_cast<long>(msgno), severity, msgstate);
		if (global_errorlevel == -1) {
			if (srvname && *srvname)
				printf("Server '%s', ", srvname);
			if (procname && *procname)
				printf("Procedure '%s', ", procname);
			if (line > 0)
				printf("Line %d:\n", line);
		}
	}
	if (global_errorlevel == -1 && (severity > 0 || msgno == 0))
		printf("%s\n", msgtext ? msgtext : "");
	return 0;
}
