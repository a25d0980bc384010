#ifndef TESTSERVER_H
#define TESTSERVER_H

/*
 * The test server: a TDS front end over SQLite for the suite's process-level tests.
 * One session per client connection, each on its own thread with its own SQLite handle.
 */

#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tds.h"

struct srv_options {
	int port = -1;
	std::string user;
	std::string password;
	std::string addr = "127.0.0.1";
	std::string dbfile;
	bool verbose = false;
	int encrypt = -1;		/* -E: PRELOGIN encryption answer 0-3 or SRV_ENCRYPT_*; -1 the library's */
	std::string cert;		/* -C: certificate chain (PEM) for TLS */
	std::string key;		/* -K: its private key (PEM) */
};

enum { SRV_ENCRYPT_MISSING = 4, SRV_ENCRYPT_MALFORMED = 5 };

struct srv_session {
	const srv_options *opts;
	int client_no;
	TDSSOCKET *tds;
	sqlite3 *db;
	std::string database = "master";
	std::set<std::string> databases;	/* names `use` accepts, lower case */
	bool cancelled = false;			/* an attention arrived during the current batch */
	bool dead = false;			/* the client went away */
	bool tls_login_only = false;		/* TLS ends after the login record */
	std::string proc_name;			/* the running procedure, for its messages */
	int line = 0;				/* line of the running statement; 0 outside a batch */
	int done_token = TDS_DONE_TOKEN;	/* DONEINPROC inside a procedure */
	int nesting = 0;			/* procedures called inside procedures */
	bool latin1 = false;			/* below TDS 7: the client's text is ISO-8859-1 (charset iso_1) */
	/* announced by `insert bulk`, taken by the bulk-load message that follows (bulk.cpp) */
	bool bulk_announced = false;
	std::string bulk_table;
	std::vector<std::pair<std::string, std::string>> bulk_columns;	/* name, declared type */
};

/* a statement the server answers itself, or none */
enum srv_stmt_kind { SRV_NONE, SRV_USE, SRV_SET, SRV_SPID, SRV_VERSION, SRV_PRINT, SRV_RAISERROR, SRV_WAITFOR, SRV_CATALOG,
		    SRV_PROC /* procs.cpp */, SRV_BULK /* bulk.cpp */,
		    SRV_MAX_PRECISION };

struct srv_stmt {
	srv_stmt_kind kind = SRV_NONE;
	std::string text;		/* database name, message text or delay text */
	int severity = 0;
	int state = 0;
	size_t length = 0;		/* bytes of the batch the statement takes */
	bool bad = false;		/* recognised but malformed */
	int catalog = 0;		/* SRV_CATALOG: which request (catalog.cpp) */
	std::vector<std::pair<std::string, std::string>> columns;	/* SRV_BULK `insert bulk`: name, type */
	bool insert_bulk = false;
};

extern std::atomic<bool> srv_stopping;

#ifndef TDS_DONE_INXACT
#define TDS_DONE_INXACT 0x4	/* DONE status: a transaction is open when the token is sent */
#endif

/* testserver.cpp: the DONE status bits given, with TDS_DONE_INXACT while the session's SQLite
 * connection is inside a transaction */
TDS_SMALLINT srv_done_status(const srv_session *s, int flags);

/* batch.cpp */
srv_stmt srv_parse_builtin(std::string_view sql);
size_t srv_sqlite_chunk(std::string_view sql);
/* where lines start with a statement keyword: T-SQL needs no separator between statements */
std::vector<size_t> srv_statement_starts(std::string_view sql);
/* ASCII case-insensitive equality of two words */
bool srv_ieq(std::string_view a, std::string_view b);
std::string srv_batch_to_sqlite(std::string_view sql);
size_t srv_skip_blank(std::string_view sql, size_t at);
bool srv_parse_delay(std::string_view text, long *ms);
/*
 * money, smallmoney, numeric and decimal columns are declared to SQLite with this word added, which
 * gives them text affinity so that their values keep every digit; srv_declared_type drops it again.
 */
extern const char *const srv_exact_marker;
std::string srv_declared_type(std::string_view decl);

/* results.cpp: runs one SQLite statement and sends its results; false after a fatal error */
void srv_send_sqlite_statement(srv_session *s, sqlite3_stmt *stmt, bool more);
int srv_msgno_for(sqlite3 *db);
/* a message: INFO for severity 10 and below, ERROR above */
void srv_send_message(srv_session *s, int msgno, int state, int severity, const std::string &text);
/* true when a cancel arrived (also sets s->cancelled); checks without waiting */
bool srv_poll_cancel(srv_session *s, int wait_ms);

/* tls.cpp: TLS inside PRELOGIN, as -E, -C and -K ask */
bool srv_tls_setup(const srv_options *opts);
/* answers the PRELOGIN just read and runs the TLS handshake when the answer asks for it */
bool srv_prelogin(srv_session *s);
/* after the LOGIN7 record: ends TLS when it covered the login only */
void srv_after_login_record(srv_session *s);

/* catalog.cpp: sysobjects, syscomments, stored procedure texts, sp_help and sp_helptext */
void srv_catalog_open(sqlite3 *db);
bool srv_parse_catalog(std::string_view sql, srv_stmt *st);
/* `create procedure NAME;N`, before procs.cpp sees a name it does not take */
bool srv_parse_proc_group(std::string_view sql, srv_stmt *st);
void srv_run_catalog(srv_session *s, const srv_stmt &st, bool more);

/* testserver.cpp: answers one statement srv_parse_builtin recognised */
void srv_run_builtin(srv_session *s, const srv_stmt &st, bool more);

/* procs.cpp: create procedure, drop procedure, exec, and RPC requests */
bool srv_parse_proc_stmt(std::string_view sql, srv_stmt *st);
void srv_run_proc_stmt(srv_session *s, const srv_stmt &st, bool more);
void srv_run_rpc(srv_session *s, const std::string &payload);

/* bulk.cpp: truncate table, and set fmtonly on ... set fmtonly off */
bool srv_parse_bulk(std::string_view sql, srv_stmt *st);
void srv_run_bulk(srv_session *s, const srv_stmt &st, bool more);
/*
 * a bulk-load message (packet type 7) whose first packet is in the input buffer: reads the rest,
 * inserts its rows and answers; false when the client went away
 */
bool srv_run_bulk_load(srv_session *s);

/* text helpers */
std::string srv_utf8_to_ucs2le(std::string_view utf8);
std::string srv_ucs2le_to_utf8(std::string_view ucs2);
std::string srv_utf8_to_latin1(std::string_view utf8);
std::string srv_latin1_to_utf8(std::string_view latin1);

#endif
