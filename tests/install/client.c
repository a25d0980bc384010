/* A C program of a user of the installed DB-Library: traces a login and one query, prints its value. */
#include <stdio.h>
#include <stdlib.h>

#include <sybfront.h>
#include <sybdb.h>

/* Logs in through DB-Library with a trace file open, runs one constant select and prints the row
   count and the bound value; a failure before the rows are read ends with status 1. */
static int on_error(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	(void)dbproc;
	(void)severity;
	(void)oserr;
	(void)oserrstr;
	fprintf(stderr, "client: error %d: %s\n", dberr, dberrstr ? dberrstr : "");
	return INT_CANCEL;
}

int main(int argc, char **argv)
{
	LOGINREC *login;
	DBPROCESS *dbproc;
	DBINT value = 0;
	int rows = 0;

	if (argc != 5) {
		fprintf(stderr, "usage: client SERVER USER PASSWORD TRACEFILE\n");
		return 2;
	}
	if (dbinit() != SUCCEED || !tdsdump_open(argv[4]))
		return 1;
	dberrhandle(on_error);
	login = dblogin();
	if (!login)
		return 1;
	DBSETLUSER(login, argv[2]);
	DBSETLPWD(login, argv[3]);
	DBSETLAPP(login, "client");
	dbproc = tdsdbopen(login, argv[1], 0);
	/* Freed before the check, so the login record is released whether or not the connection
	   opened. */
	dbloginfree(login);
	if (!dbproc)
		return 1;
	/* Order matters: dbresults makes the columns known for dbbind, and dbnextrow later fills
	   `value` through that binding. */
	if (dbcmd(dbproc, "select 40 + 2") != SUCCEED || dbsqlexec(dbproc) != SUCCEED ||
	    dbresults(dbproc) != SUCCEED || dbbind(dbproc, 1, INTBIND, 0, (BYTE *)&value) != SUCCEED)
		return 1;
	while (dbnextrow(dbproc) == REG_ROW)
		rows++;
	printf("rows %d value %d\n", rows, (int)value);
	dbclose(dbproc);
	tdsdump_open(NULL);
	dbexit();
	return 0;
}
