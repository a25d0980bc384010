/*
 * Declares the record that carries the command line through a run, and the steps that work on it.
 * process_parameters fills it, login_to_database and setoptions prepare the connection from it,
 * and one of the three file_ functions performs the copy.
 */
#ifndef BULKPORT_H
#define BULKPORT_H

/* bulkport: bulk copy between a table (or a query's result) and a host data file. */

#include "sybfront.h"
#include "sybdb.h"

struct pd {
	char *dbobject;		/* [[database.]owner.]table, or the query of queryout */
	char dbdirection[10];
	DBINT direction;	/* DB_IN, DB_OUT, DB_QUERYOUT */
	char *hostfilename;
	char *formatfile;
	char *errorfile;
	char *interfacesfile;
	int firstrow;
	int lastrow;
	int batchsize;
	int maxerrors;
	int textsize;
	char *fieldterm;
	/* Counted, not found with strlen, because a decoded terminator may contain a zero byte. */
	int fieldtermlen;
	char *rowterm;
	int rowtermlen;
	char *user;
	char *pass;
	char *server;
	char *dbname;
	char *hint;
	char *options;
	char *charset;
	int packetsize;
	/* Each counts how often its option was given, which lets the mode check demand a sum of
	   exactly 1. */
	int mflag, fflag, eflag, Fflag, Lflag, bflag, nflag, cflag, tflag, rflag, Uflag, Iflag, Sflag, Pflag, Tflag, Aflag, Eflag;
	char *inputfile;
	char *outputfile;
};
typedef struct pd BCPPARAMDATA;

int unescape(char *arg);
int process_parameters(int argc, char **argv, BCPPARAMDATA *pdata);
int login_to_database(BCPPARAMDATA *pdata, DBPROCESS **pdbproc);
int file_character(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir);
int file_native(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir);
int file_formatted(BCPPARAMDATA *pdata, DBPROCESS *dbproc, DBINT dir);
int setoptions(DBPROCESS *dbproc, BCPPARAMDATA *params);
void pusage(void);
int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr);
int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		char *procname, int line);

#endif /* BULKPORT_H */
