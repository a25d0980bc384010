#ifndef SYBFRONT_H
#define SYBFRONT_H

/*
 * Front-end types of the DB-Library client interface: the scalar types, status values and
 * handler signatures a program uses. The calls themselves are in sybdb.h.
 */

#include <stdint.h>

typedef int RETCODE;
typedef int STATUS;
typedef int BOOL;
typedef unsigned char BYTE;
typedef char DBCHAR;
typedef unsigned char DBBOOL;
typedef unsigned char DBTINYINT;
typedef int16_t DBSMALLINT;
typedef uint16_t DBUSMALLINT;
typedef int32_t DBINT;
typedef uint32_t DBUINT;
typedef int64_t DBBIGINT;
typedef unsigned char DBBIT;
typedef float DBREAL;
typedef double DBFLT8;
typedef unsigned char DBBINARY;
typedef int16_t SHORT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define SUCCEED 1
#define FAIL 0

/* answers of the error and interrupt handlers */
#define INT_EXIT 0
#define INT_CONTINUE 1
#define INT_CANCEL 2
#define INT_TIMEOUT 3

/* no operating-system error goes with a DB-Library error */
#define DBNOERR (-1)

typedef struct loginrec LOGINREC;
typedef struct dbprocess DBPROCESS;

typedef int (*EHANDLEFUNC)(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr,
			   char *oserrstr);
typedef int (*MHANDLEFUNC)(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext,
			   char *srvname, char *procname, int line);
/* the interrupt poll (TRUE when an interrupt waits) and the interrupt handler (INT_*) */
typedef int (*DB_DBCHKINTR_FUNC)(DBPROCESS *dbproc);
typedef int (*DB_DBHNDLINTR_FUNC)(DBPROCESS *dbproc);

#endif /* SYBFRONT_H */
