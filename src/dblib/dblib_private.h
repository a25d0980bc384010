#ifndef DBLIB_PRIVATE_H
#define DBLIB_PRIVATE_H

/*
 * Inside libsybdb: the records behind LOGINREC and DBPROCESS and the helpers the library's
 * modules share. The protocol library's header comes first so that its type codes are the
 * ones in use.
 */

#include "tds.h"
#include "tdsconvert.h"

#include "sybfront.h"
#include "sybdb.h"

struct loginrec {
	TDSLOGIN *tds_login;
};

/* where a connection stands between dbsqlsend and the end of the reply */
enum dbresults_state {
	DBRES_NONE = 0,		/* nothing sent, or the whole reply has been read */
	DBRES_PENDING,		/* reply pending: dbresults finds the next result */
	DBRES_ROWS,		/* a result with rows that dbnextrow has not finished */
	DBRES_ENDED		/* the current result has ended; dbresults moves on */
};

/* whether the command buffer still holds the text of a batch already sent */
enum dbcmd_state {
	DBCMD_NONE = 0,
	DBCMD_PENDING,
	DBCMD_SENT
};

/* one program variable bound to a column */
typedef struct dbcolbind {
	int vartype;		/* 0: not bound */
	DBINT varlen;
	BYTE *varaddr;
	DBINT *nullind;
} DBCOLBIND;

/* the bindings and by-list of one compute id of the current result */
typedef struct dbaltinfo {
	int computeid;
	int numalts;
	DBCOLBIND *binds;	/* numalts entries */
	BYTE *bylist;		/* by-list column numbers as DB-Library hands them out */
	int nby;
} DBALTINFO;

struct dbprocess {
	TDSSOCKET *tds_socket;

	/* command buffer */
	char *dbbuf;
	size_t dbbufsz;		/* bytes of text, without the terminator */
	size_t dbbufcap;
	int command_state;	/* dbcmd_state */

	/* the current result */
	int dbresults_state;
	int has_columns;	/* the current result is a row result */
	int has_rows;		/* ... and rows of it are (or were) there to read */
	int done_pending;	/* dbsqlok read the first result's DONE ahead of dbresults */
	int pending_done_flags;
	DBINT row_count;	/* -1 when the server gave no count */
	DBCOLBIND *binds;	/* one per column of the current row result */
	int nbinds;
	DBALTINFO *alts;
	int nalts;
	int sent_esmsg;		/* 20018 already raised for this batch */

	/* row printing options */
	char *colsep;
	char *linesep;
	int linewidth;		/* 0: rows are not wrapped */

	/* interrupts */
	DB_DBCHKINTR_FUNC chkintr;
	DB_DBHNDLINTR_FUNC hndlintr;

	/* bulk copy state, owned by the bulk-copy module; released through bcp_free at dbclose */
	void *bcpinfo;
	void (*bcp_free)(DBPROCESS *dbproc);

	DBPROCESS *next_open;	/* every open connection, for dbexit */
};

/* Reports a DB-Library error through the program's handler; its answer, or exits on INT_EXIT. */
int dbperror(DBPROCESS *dbproc, DBINT msgno, int oserr);

/* The column of the current row result (1-based), or NULL after reporting SYBECNOR. */
TDSCOLUMN *dbcolptr(DBPROCESS *dbproc, int column);
/* The value bytes of a column as read (NULL for a NULL value). */
const BYTE *dbcol_value(const TDSCOLUMN *col);
/* The type a value of the column is converted from: its fixed-size type where it has one. */
int dbcol_type(const TDSCOLUMN *col);

/* Copies one value into a bound variable; a NULL value sets the indicator to -1. */
void dbbind_copy(DBPROCESS *dbproc, const TDSCOLUMN *col, const DBCOLBIND *bind);
/* Value text for printing: an owned string and its length in *len, NULL on failure. */
char *dbvalue_text(DBPROCESS *dbproc, int type, const BYTE *src, DBINT srclen, DBINT *len);

/* The library-wide context the protocol library reports into. */
extern TDSCONTEXT *dblib_context;

#endif /* DBLIB_PRIVATE_H */
