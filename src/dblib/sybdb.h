#ifndef SYBDB_H
#define SYBDB_H

/*
 * The DB-Library client interface of libsybdb: login records, connections, command buffers,
 * results, binding, row printing, options and interrupts. Programs include sybfront.h and
 * this header only; the protocol library underneath stays hidden in the shared library.
 */

#include <stdarg.h>
#include <stddef.h>

#include "sybfront.h"

/* ---- results ---- */

#define NO_MORE_RESULTS 2
#define REG_ROW (-1)
#define MORE_ROWS (-1)
#define NO_MORE_ROWS (-2)
#define BUF_FULL (-3)

/* ---- login record fields ---- */

#define DBSETHOST 1
#define DBSETUSER 2
#define DBSETPWD 3
#define DBSETAPP 5
#define DBSETBCP 6
#define DBSETNATLANG 7
#define DBSETCHARSET 10
#define DBSETPACKET 11
#define DBSETENCRYPT 12
#define DBSETDBNAME 14

#define DBSETLHOST(login, value) dbsetlname((login), (value), DBSETHOST)
#define DBSETLUSER(login, value) dbsetlname((login), (value), DBSETUSER)
#define DBSETLPWD(login, value) dbsetlname((login), (value), DBSETPWD)
#define DBSETLAPP(login, value) dbsetlname((login), (value), DBSETAPP)
#define DBSETLNATLANG(login, value) dbsetlname((login), (value), DBSETNATLANG)
#define DBSETLCHARSET(login, value) dbsetlname((login), (value), DBSETCHARSET)
#define DBSETLDBNAME(login, value) dbsetlname((login), (value), DBSETDBNAME)
#define BCP_SETL(login, enable) dbsetlbool((login), (enable), DBSETBCP)
#define DBSETLENCRYPT(login, enable) dbsetlbool((login), (enable), DBSETENCRYPT)
#define DBSETLPACKET(login, size) dbsetllong((login), (size), DBSETPACKET)

/* ---- connection options ---- */

#define DBPRCOLSEP 21
#define DBPRLINELEN 22
#define DBPRLINESEP 23
#define DBCHAINXACTS 26
#define DBFIPSFLAG 27

/* ---- bind types ---- */

#define CHARBIND 1		/* text with a terminating zero byte */
#define STRINGBIND 2		/* the same without trailing blanks */
#define TINYBIND 6
#define SMALLBIND 7
#define INTBIND 8
#define FLT8BIND 9
#define REALBIND 10
#define DATETIMEBIND 11
#define SMALLDATETIMEBIND 12
#define MONEYBIND 13
#define SMALLMONEYBIND 14
#define BINARYBIND 15
#define BITBIND 16
#define NUMERICBIND 17
#define DECIMALBIND 18
#define BIGINTBIND 30

/* ---- bulk copy ---- */

#define DB_IN 1
#define DB_OUT 2
#define DB_QUERYOUT 3

#define BCPMAXERRS 1
#define BCPFIRST 2
#define BCPLAST 3
#define BCPBATCH 4
#define BCPKEEPIDENTITY 8
#define BCPHINTS 6

/* ---- compute operators (dbaltop) ---- */

#define SYBAOPCNT 0x4b
#define SYBAOPSUM 0x4d
#define SYBAOPAVG 0x4f
#define SYBAOPMIN 0x51
#define SYBAOPMAX 0x52

/* ---- error severities and the numbers programs look at ---- */

#define EXINFO 1
#define EXUSER 2
#define EXNONFATAL 3
#define EXCONVERSION 4
#define EXSERVER 5
#define EXTIME 6
#define EXPROGRAM 7
#define EXRESOURCE 8
#define EXCOMM 9
#define EXFATAL 10
#define EXCONSISTENCY 11

#define SYBETIME 20003
#define SYBEMEM 20010
#define SYBECNOR 20011
#define SYBESMSG 20018
#define SYBERPND 20019
#define SYBERDCN 20029
#define SYBEDDNE 20047
#define SYBECOFL 20049
#define SYBECSYN 20050
#define SYBEBBCI 20068
#define SYBEBTYP 20174

/* ---- server data types (the protocol library's own names when it is in view) ---- */

#ifndef TDS_H
enum {
	SYBIMAGE = 34,
	SYBTEXT = 35,
	SYBUNIQUE = 36,
	SYBVARBINARY = 37,
	SYBINTN = 38,
	SYBVARCHAR = 39,
	SYBBINARY = 45,
	SYBCHAR = 47,
	SYBINT1 = 48,
	SYBBIT = 50,
	SYBINT2 = 52,
	SYBINT4 = 56,
	SYBDATETIME4 = 58,
	SYBREAL = 59,
	SYBMONEY = 60,
	SYBDATETIME = 61,
	SYBFLT8 = 62,
	SYBNTEXT = 99,
	SYBNVARCHAR = 103,
	SYBBITN = 104,
	SYBDECIMAL = 106,
	SYBNUMERIC = 108,
	SYBFLTN = 109,
	SYBMONEYN = 110,
	SYBDATETIMN = 111,
	SYBMONEY4 = 122,
	SYBINT8 = 127
};
#endif

/* ---- values as bound and converted (host byte order) ---- */

#define DBMAXNUMLEN 33
#define MAXCOLNAMELEN 512

typedef struct dbnumeric {
	BYTE precision;
	BYTE scale;
	BYTE array[DBMAXNUMLEN];	/* sign byte (1 negative), then the magnitude, most significant first */
} DBNUMERIC, DBDECIMAL;

/* the amount in units of 1/10000, held as one 64-bit number */
typedef struct dbmoney {
	DBINT mnyhigh;
	DBUINT mnylow;
} DBMONEY;

typedef struct dbmoney4 {
	DBINT mny4;
} DBMONEY4;

typedef struct dbdatetime {
	DBINT dtdays;
	DBINT dttime;
} DBDATETIME;

typedef struct dbdatetime4 {
	DBUSMALLINT days;
	DBUSMALLINT minutes;
} DBDATETIME4;

/* one result column as dbtablecolinfo describes it */
typedef struct dbcol {
	DBINT SizeOfStruct;
	char Name[MAXCOLNAMELEN + 1];
	char ActualName[MAXCOLNAMELEN + 1];
	char TableName[MAXCOLNAMELEN + 1];
	SHORT Type;
	DBINT UserType;
	DBINT MaxLength;
	BYTE Precision;
	BYTE Scale;
	BOOL VarLength;
	BYTE Null;		/* TRUE when the column takes NULL */
	BYTE CaseSensitive;
	BYTE Updatable;
	BOOL Identity;
} DBCOL;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- library and login records ---- */

RETCODE dbinit(void);
void dbexit(void);
LOGINREC *dblogin(void);
void dbloginfree(LOGINREC *login);
RETCODE dbsetlname(LOGINREC *login, const char *value, int which);
RETCODE dbsetlbool(LOGINREC *login, int value, int which);
RETCODE dbsetllong(LOGINREC *login, long value, int which);
RETCODE dbsetlshort(LOGINREC *login, int value, int which);
RETCODE dbsetifile(const char *filename);
RETCODE dbsettime(int seconds);
RETCODE dbsetlogintime(int seconds);

/* ---- connections ---- */

DBPROCESS *tdsdbopen(LOGINREC *login, const char *server, int msdblib);
void dbclose(DBPROCESS *dbproc);
DBBOOL dbdead(DBPROCESS *dbproc);
RETCODE dbuse(DBPROCESS *dbproc, const char *name);
char *dbname(DBPROCESS *dbproc);
RETCODE dbsetopt(DBPROCESS *dbproc, int option, const char *char_param, int int_param);

/* ---- handlers and interrupts ---- */

EHANDLEFUNC dberrhandle(EHANDLEFUNC handler);
MHANDLEFUNC dbmsghandle(MHANDLEFUNC handler);
void dbsetinterrupt(DBPROCESS *dbproc, DB_DBCHKINTR_FUNC chkintr, DB_DBHNDLINTR_FUNC hndlintr);

/* ---- command buffer and execution ---- */

RETCODE dbcmd(DBPROCESS *dbproc, const char *cmdstring);
RETCODE dbfcmd(DBPROCESS *dbproc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dbfreebuf(DBPROCESS *dbproc);
int dbstrlen(DBPROCESS *dbproc);
RETCODE dbstrcpy(DBPROCESS *dbproc, int start, int numbytes, char *dest);
char *dbgetchar(DBPROCESS *dbproc, int n);
RETCODE dbsqlsend(DBPROCESS *dbproc);
RETCODE dbsqlok(DBPROCESS *dbproc);
RETCODE dbsqlexec(DBPROCESS *dbproc);
RETCODE dbcancel(DBPROCESS *dbproc);

/* ---- results and rows ---- */

RETCODE dbresults(DBPROCESS *dbproc);
STATUS dbnextrow(DBPROCESS *dbproc);
RETCODE dbrows(DBPROCESS *dbproc);
DBINT dbcount(DBPROCESS *dbproc);
int dbnumcols(DBPROCESS *dbproc);
char *dbcolname(DBPROCESS *dbproc, int column);
char *dbcolsource(DBPROCESS *dbproc, int column);
int dbcoltype(DBPROCESS *dbproc, int column);
DBINT dbcollen(DBPROCESS *dbproc, int column);
DBBOOL dbvarylen(DBPROCESS *dbproc, int column);
DBINT dbdatlen(DBPROCESS *dbproc, int column);
BYTE *dbdata(DBPROCESS *dbproc, int column);
RETCODE dbtablecolinfo(DBPROCESS *dbproc, DBINT column, DBCOL *pdbcol);
RETCODE dbbind(DBPROCESS *dbproc, int column, int vartype, DBINT varlen, BYTE *varaddr);
RETCODE dbnullbind(DBPROCESS *dbproc, int column, DBINT *indicator);

/* ---- compute rows ---- */

int dbnumcompute(DBPROCESS *dbproc);
int dbnumalts(DBPROCESS *dbproc, int computeid);
int dbaltcolid(DBPROCESS *dbproc, int computeid, int column);
int dbalttype(DBPROCESS *dbproc, int computeid, int column);
DBINT dbaltlen(DBPROCESS *dbproc, int computeid, int column);
int dbaltop(DBPROCESS *dbproc, int computeid, int column);
BYTE *dbadata(DBPROCESS *dbproc, int computeid, int column);
DBINT dbadlen(DBPROCESS *dbproc, int computeid, int column);
BYTE *dbbylist(DBPROCESS *dbproc, int computeid, int *size);
RETCODE dbaltbind(DBPROCESS *dbproc, int computeid, int column, int vartype, DBINT varlen, BYTE *varaddr);

/* ---- return status and output parameters ---- */

DBBOOL dbhasretstat(DBPROCESS *dbproc);
DBINT dbretstatus(DBPROCESS *dbproc);
int dbnumrets(DBPROCESS *dbproc);
char *dbretname(DBPROCESS *dbproc, int retnum);
int dbrettype(DBPROCESS *dbproc, int retnum);
DBINT dbretlen(DBPROCESS *dbproc, int retnum);
BYTE *dbretdata(DBPROCESS *dbproc, int retnum);

/* ---- conversion and printing ---- */

DBINT dbconvert(DBPROCESS *dbproc, int srctype, const BYTE *src, DBINT srclen, int desttype, BYTE *dest,
		DBINT destlen);
const char *dbprtype(int token);
DBINT dbspr1rowlen(DBPROCESS *dbproc);
RETCODE dbsprhead(DBPROCESS *dbproc, char *buffer, DBINT buf_len);
RETCODE dbsprline(DBPROCESS *dbproc, char *buffer, DBINT buf_len, DBCHAR line_char);
RETCODE dbspr1row(DBPROCESS *dbproc, char *buffer, DBINT buf_len);

/* ---- bulk copy: declared by the bulk-copy module below this line ---- */

/* ==== bulk copy (bcp.cpp) ==== */

/* host data file formats: a length of -1 is the type's own length (or none), 0 a NULL value */
RETCODE bcp_init(DBPROCESS *dbproc, const char *tblname, const char *hfile, const char *errfile, int direction);
RETCODE bcp_control(DBPROCESS *dbproc, int field, DBINT value);
RETCODE bcp_options(DBPROCESS *dbproc, int option, BYTE *value, int valuelen);
RETCODE bcp_columns(DBPROCESS *dbproc, int host_colcount);
RETCODE bcp_colfmt(DBPROCESS *dbproc, int host_colnum, int host_type, int host_prefixlen, DBINT host_collen,
		   const BYTE *host_term, int host_termlen, int table_colnum);
RETCODE bcp_collen(DBPROCESS *dbproc, DBINT varlen, int table_column);
RETCODE bcp_bind(DBPROCESS *dbproc, BYTE *varaddr, int prefixlen, DBINT varlen, BYTE *terminator, int termlen,
		 int vartype, int table_column);
RETCODE bcp_sendrow(DBPROCESS *dbproc);
DBINT bcp_batch(DBPROCESS *dbproc);
DBINT bcp_done(DBPROCESS *dbproc);
RETCODE bcp_exec(DBPROCESS *dbproc, DBINT *rows_copied);
RETCODE bcp_readfmt(DBPROCESS *dbproc, const char *filename);
RETCODE bcp_writefmt(DBPROCESS *dbproc, const char *filename);
int bcp_getbatchsize(DBPROCESS *dbproc);

/* errors of bulk copy, reported through the error handler */
#define SYBEBCPI 20230		/* no bulk copy started on the connection */
#define SYBEBCBNM 20231		/* bad table or column number, count or direction */
#define SYBEBCOPT 20232		/* bad option, control value or hint */
#define SYBEBCFMT 20233		/* bad host column format or format file */
#define SYBEBCUO 20234		/* host data file cannot be opened */
#define SYBEBUOE 20235		/* error file cannot be opened */
#define SYBEBCIO 20236		/* host data file cannot be read or written */
#define SYBEBCROW 20237		/* a row was rejected (bad value, or refused by the server) */
#define SYBEBCMAX 20238		/* too many rejected rows: the copy was abandoned */
#define SYBEBCTAB 20239		/* the table cannot be described */

/* The trace switch of the protocol library under its plain name: NULL closes the trace. Inside
 * the library the protocol library's own declaration is the one in use. */
#ifndef TDS_H
int tdsdump_open(const char *filename);
#endif

#ifdef __cplusplus
}
#endif

#endif /* SYBDB_H */
