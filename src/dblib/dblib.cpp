// DB-Library over the protocol library: login records, connections, handlers, the command
// buffer, and the walk through a reply's results and rows.

#include "dblib_private.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Implements the calls a program makes to log in, send SQL text and read the answer. The usual
// path is dblogin, tdsdbopen, dbcmd, dbsqlsend, dbsqlok, then dbresults and dbnextrow in turn
// until each says there is no more. The protocol library reads the tokens; dbresults_state,
// done_pending and the socket's own state together record how far a reply has been read, so a
// change to one of them has to keep the others in step. Messages, errors and interrupt checks come
// back through the three callbacks that dbinit installs in the shared context, which then call the
// program's handlers.
TDSCONTEXT *dblib_context = nullptr;

namespace {

// Both handlers are process-wide rather than per connection, and dbexit leaves them set.
EHANDLEFUNC g_err_handler = nullptr;
MHANDLEFUNC g_msg_handler = nullptr;
// Head of a list linked through next_open. A connection enters it once its login has succeeded and
// leaves it in dbclose.
DBPROCESS *g_open = nullptr;
int g_query_timeout = 0;
// Until the program sets its own query time-out, the configured one holds.
bool g_query_timeout_set = false;
// Negative means the program set none, so the login record's own value stands; 0 counts as set.
int g_login_timeout = -1;

struct dblib_error {
	DBINT msgno;
	int severity;
	const char *text;
};

// Searched by dbperror. A code without an entry here is still reported, but as EXPROGRAM with the
// "Unrecognized" text.
constexpr dblib_error dblib_errors[] = {
	{SYBEMEM, EXRESOURCE, "Unable to allocate sufficient memory"},
	{SYBECNOR, EXPROGRAM, "Column number out of range"},
	{SYBESMSG, EXSERVER, "General SQL Server error: Check messages from the SQL Server"},
	{SYBERPND, EXPROGRAM, "Attempt to initiate a new SQL Server operation with results pending"},
	{SYBERDCN, EXCONVERSION, "Requested data conversion does not exist"},
	{SYBEDDNE, EXCOMM, "DBPROCESS is dead or not enabled"},
	{SYBECOFL, EXCONVERSION, "Data conversion resulted in overflow"},
	{SYBECSYN, EXCONVERSION, "Attempt to convert data stopped by syntax error in source field"},
	{SYBEBBCI, EXINFO, "Batch successfully bulk copied to the server"},
	{SYBEBTYP, EXPROGRAM, "Unknown bind type passed to DB-Library function"},
};

// The program's answer decides; without a handler errors are shown and the call fails.
int call_err_handler(DBPROCESS *dbproc, int severity, int msgno, int oserr, const char *text)
{
	int answer = INT_CANCEL;
	if (g_err_handler) {
		// An oserr of 0 or below means no system error: the handler then gets DBNOERR and an empty
		// string, not a null pointer.
		const char *ostext = oserr > 0 ? strerror(oserr) : "";
		answer = g_err_handler(dbproc, severity, msgno, oserr > 0 ? oserr : DBNOERR, const_cast<char *>(text),
				       const_cast<char *>(ostext));
	} else {
		fprintf(stderr, "DB-Library error %d (severity %d): %s\n", msgno, severity, text);
	}
	// INT_EXIT is dealt with here, so callers never see it as an answer and need no case for it.
	if (answer == INT_EXIT)
		exit(EXIT_FAILURE);
	return answer;
}

// Null while a login is under way, because tdsdbopen sets the parent only after the login
// succeeds. Callbacks that use this must cope with a null DBPROCESS.
DBPROCESS *owner_of(const TDSSOCKET *tds)
{
	return tds ? static_cast<DBPROCESS *>(tds->parent) : nullptr;
}

int lib_msg_handler(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	DBPROCESS *dbproc = owner_of(tds);
	// Missing strings are passed as "", so a program's handler can print its text arguments
	// without testing them.
	if (g_msg_handler)
		g_msg_handler(dbproc, static_cast<DBINT>(msg->msgno), msg->state, msg->severity,
			      msg->message ? msg->message : const_cast<char *>(""),
			      msg->server ? msg->server : const_cast<char *>(""),
			      msg->proc_name ? msg->proc_name : const_cast<char *>(""), msg->line_number);
	// A server error is also announced once per batch to the error handler.
	if (dbproc && msg->severity > 10 && !dbproc->sent_esmsg) {
		// Set before dbperror runs, so that a message arriving while the handler is at work does
		// not raise the error again. A batch that yields three messages of severity 16 calls the
		// message handler three times but raises SYBESMSG once; dbsqlsend and dbuse clear the
		// flag.
		dbproc->sent_esmsg = 1;
		dbperror(dbproc, SYBESMSG, 0);
	}
	return 0;
}

int lib_err_handler(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	DBPROCESS *dbproc = owner_of(tds);
	int answer = call_err_handler(dbproc, msg->severity, static_cast<int>(msg->msgno), msg->oserr,
				      msg->message ? msg->message : "");
	// For errors other than a time-out the handler's answer makes no difference here, apart from
	// INT_EXIT, which has already ended the process inside call_err_handler.
	if (msg->msgno != TDSETIME)
		return TDS_INT_CANCEL;
	if (answer == INT_CONTINUE)
		return TDS_INT_CONTINUE;
	// A login has nothing to cancel: the server never got a request. Waiting on after the
	// login time-out would wait for ever, so the attempt ends here and the open call fails.
	if (!dbproc)
		return TDS_INT_CANCEL;
	switch (answer) {
	case INT_TIMEOUT:
		return TDS_INT_TIMEOUT;
	default:
		// Cancelling a timed-out batch keeps the connection: the first time a cancel is
		// sent and the reply awaited; a server that does not answer that either is given up.
		if (tds && !tds->in_cancel)
			return TDS_INT_TIMEOUT;
		return TDS_INT_CANCEL;
	}
}

// Asked about once a second while the library waits for the server.
int lib_int_handler(void *parent)
{
	auto *dbproc = static_cast<DBPROCESS *>(parent);
	// Without a DBPROCESS (during login) or a check function the wait simply goes on. The handling
	// function is asked only after the check function has returned non-zero.
	if (!dbproc || !dbproc->chkintr || !dbproc->chkintr(dbproc))
		return TDS_INT_CONTINUE;
	int answer = dbproc->hndlintr ? dbproc->hndlintr(dbproc) : INT_CONTINUE;
	switch (answer) {
	case INT_CANCEL:
		// The reply to the attention ends the batch; the wait goes on until it comes.
		if (dbproc->tds_socket)
			tds_send_cancel(dbproc->tds_socket);
		return TDS_INT_CONTINUE;
	case INT_EXIT:
		exit(EXIT_FAILURE);
	default:
		return TDS_INT_CONTINUE;
	}
}

// Gate for calls that need a live connection. A dead one is reported as SYBEDDNE, while a null
// pointer fails silently.
bool usable(DBPROCESS *dbproc)
{
	if (!dbproc)
		return false;
	if (dbdead(dbproc)) {
		dbperror(dbproc, SYBEDDNE, 0);
		return false;
	}
	return true;
}

// Relies on nalts matching the alts array and on unused pointers in it being null, which the
// calloc in start_row_result provides.
void clear_alts(DBPROCESS *dbproc)
{
	for (int i = 0; i < dbproc->nalts; ++i) {
		free(dbproc->alts[i].binds);
		free(dbproc->alts[i].bylist);
	}
	free(dbproc->alts);
	dbproc->alts = nullptr;
	dbproc->nalts = 0;
}

// Drops the bindings and the row count but leaves dbresults_state and done_pending alone; callers
// set those themselves. A row_count still needed afterwards must be saved first, as dbresults
// does.
void clear_result(DBPROCESS *dbproc)
{
	free(dbproc->binds);
	dbproc->binds = nullptr;
	dbproc->nbinds = 0;
	clear_alts(dbproc);
	dbproc->has_columns = 0;
	dbproc->has_rows = 0;
	dbproc->row_count = -1;
}

// Binding slots for the row result the socket now describes, and for its compute rows.
bool start_row_result(DBPROCESS *dbproc)
{
	TDSSOCKET *tds = dbproc->tds_socket;
	clear_result(dbproc);
	dbproc->has_columns = 1;
	int ncols = tds->res_info ? tds->res_info->num_cols : 0;
	if (ncols > 0) {
		// Zeroed memory gives each slot a vartype of 0, which means not bound, so dbnextrow skips
		// columns the program never binds.
		dbproc->binds = static_cast<DBCOLBIND *>(calloc(static_cast<size_t>(ncols), sizeof(DBCOLBIND)));
		if (!dbproc->binds)
			return false;
		dbproc->nbinds = ncols;
	}
	if (tds->num_comp_info > 0) {
		dbproc->alts = static_cast<DBALTINFO *>(calloc(static_cast<size_t>(tds->num_comp_info), sizeof(DBALTINFO)));
		if (!dbproc->alts)
			return false;
		// Set before the entries are filled, so that if a later allocation fails the next
		// clear_result still frees what was already allocated.
		dbproc->nalts = tds->num_comp_info;
		for (int i = 0; i < tds->num_comp_info; ++i) {
			const TDSCOMPUTEINFO *info = tds->comp_info[i];
			DBALTINFO *alt = &dbproc->alts[i];
			alt->computeid = info->computeid;
			alt->numalts = info->num_cols;
			if (info->num_cols > 0) {
				alt->binds = static_cast<DBCOLBIND *>(calloc(static_cast<size_t>(info->num_cols), sizeof(DBCOLBIND)));
				if (!alt->binds)
					return false;
			}
			if (info->by_cols > 0 && info->bycolumns) {
				alt->bylist = static_cast<BYTE *>(malloc(static_cast<size_t>(info->by_cols)));
				if (!alt->bylist)
					return false;
				for (int b = 0; b < info->by_cols; ++b)
					alt->bylist[b] = static_cast<BYTE>(info->bycolumns[b]);
				alt->nby = info->by_cols;
			}
		}
	}
	return true;
}

// A DONE that ends a statement of no interest (a SET, a USE, a PRINT) is not a result.
bool done_is_result(int done_flags, bool had_content)
{
	return had_content || (done_flags & (TDS_DONE_COUNT | TDS_DONE_ERROR));
}

RETCODE fail_alloc(DBPROCESS *dbproc)
{
	dbperror(dbproc, SYBEMEM, ENOMEM);
	return FAIL;
}

// Reads the rest of a reply nobody will look at; messages still reach the handlers.
void discard_reply(DBPROCESS *dbproc)
{
	TDSSOCKET *tds = dbproc->tds_socket;
	TDS_INT result_type;
	// Stops when the reply is used up, the socket is closed or the library reports anything but
	// success. The connection may therefore be dead afterwards, which is why dbsqlsend tests it
	// again.
	while (tds->state != TDS_IDLE && tds->s >= 0) {
		int rc = tds_process_tokens(tds, &result_type, nullptr, 0);
		if (rc != TDS_SUCCEED)
			break;
	}
	clear_result(dbproc);
	dbproc->done_pending = 0;
	dbproc->dbresults_state = DBRES_NONE;
}

bool plain_name_char(unsigned char c, bool first)
{
	bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' || c == '@';
	return letter || (!first && ((c >= '0' && c <= '9') || c == '$'));
}

} // namespace

/* ---------------------------------------------------------------- trace */

// The interface is C; the protocol library's trace switch is C++. The export carries the
// plain name so that a C program links against it.
extern "C" int dblib_tdsdump_open(const char *filename) __asm__("tdsdump_open");

// The call inside reaches the protocol library's C++ function, whose mangled symbol differs from
// the plain one exported here, so this does not call itself.
int dblib_tdsdump_open(const char *filename)
{
	return tdsdump_open(filename);
}

/* ---------------------------------------------------------------- errors */

int dbperror(DBPROCESS *dbproc, DBINT msgno, int oserr)
{
	int severity = EXPROGRAM;
	const char *text = "Unrecognized DB-Library error";
	for (const dblib_error &e : dblib_errors) {
		if (e.msgno == msgno) {
			severity = e.severity;
			text = e.text;
			break;
		}
	}
	return call_err_handler(dbproc, severity, msgno, oserr, text);
}

/* ---------------------------------------------------------------- library and login records */

RETCODE dbinit(void)
{
	// Repeated calls succeed without counting, so a single dbexit undoes any number of them.
	if (dblib_context)
		return SUCCEED;
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	if (!ctx)
		return FAIL;
	// The default date format is filled in only where the loaded locale brought none, so a
	// configured format wins.
	if (ctx->locale && !ctx->locale->date_fmt) {
		ctx->locale->date_fmt = strdup(STD_DATETIME_FMT);
		if (!ctx->locale->date_fmt) {
			tds_free_context(ctx);
			return FAIL;
		}
	}
	ctx->msg_handler = lib_msg_handler;
	ctx->err_handler = lib_err_handler;
	ctx->int_handler = lib_int_handler;
	dblib_context = ctx;
	return SUCCEED;
}

void dbexit(void)
{
	// dbclose unlinks the connection it is given, so the head moves on each time and the loop
	// ends. The connections go before the context their sockets were allocated with.
	while (g_open)
		dbclose(g_open);
	tds_free_context(dblib_context);
	dblib_context = nullptr;
}

LOGINREC *dblogin(void)
{
	auto *login = static_cast<LOGINREC *>(calloc(1, sizeof(LOGINREC)));
	if (!login)
		return nullptr;
	login->tds_login = tds_alloc_login();
	if (!login->tds_login) {
		free(login);
		return nullptr;
	}
	tds_set_library(login->tds_login, "DB-Library");
	return login;
}

void dbloginfree(LOGINREC *login)
{
	if (!login)
		return;
	tds_free_login(login->tds_login);
	free(login);
}

RETCODE dbsetlname(LOGINREC *login, const char *value, int which)
{
	if (!login || !login->tds_login)
		return FAIL;
	TDSLOGIN *l = login->tds_login;
	// A null value is stored as an empty string, not treated as an error.
	const char *v = value ? value : "";
	switch (which) {
	case DBSETHOST:
		tds_set_host(l, v);
		break;
	case DBSETUSER:
		tds_set_user(l, v);
		break;
	case DBSETPWD:
		tds_set_passwd(l, v);
		break;
	case DBSETAPP:
		tds_set_app(l, v);
		break;
	case DBSETNATLANG:
		tds_set_language(l, v);
		break;
	case DBSETCHARSET:
		tds_set_client_charset(l, v);
		break;
	case DBSETDBNAME:
		tds_set_database_name(l, v);
		break;
	default:
		return FAIL;
	}
	return SUCCEED;
}

RETCODE dbsetlbool(LOGINREC *login, int value, int which)
{
	if (!login || !login->tds_login)
		return FAIL;
	switch (which) {
	case DBSETBCP:
		tds_set_bulk(login->tds_login, value ? 1 : 0);
		return SUCCEED;
	case DBSETENCRYPT:
		// Asked for, encryption is insisted on: a login that silently went out in clear
		// would not be what the program asked for.
		login->tds_login->encryption_level = value ? TDS_ENCRYPTION_REQUIRE : TDS_ENCRYPTION_OFF;
		return SUCCEED;
	default:
		return FAIL;
	}
}

RETCODE dbsetllong(LOGINREC *login, long value, int which)
{
	// The range test comes before the cast to int, so a long that does not fit is refused instead
	// of being cut short. DBSETPACKET is the one option taken.
	if (!login || !login->tds_login || which != DBSETPACKET || value < 0 || value > INT_MAX)
		return FAIL;
	tds_set_packet(login->tds_login, static_cast<int>(value));
	return SUCCEED;
}

RETCODE dbsetlshort(LOGINREC *login, int value, int which)
{
	return dbsetllong(login, value, which);
}

RETCODE dbsetifile(const char *filename)
{
	return tds_set_interfaces_file_loc(filename) == TDS_SUCCEED ? SUCCEED : FAIL;
}

RETCODE dbsettime(int seconds)
{
	// A negative time becomes 0, which waits without limit. The value goes to the connections
	// already open, and through g_query_timeout_set to those opened later.
	g_query_timeout = seconds < 0 ? 0 : seconds;
	g_query_timeout_set = true;
	for (DBPROCESS *p = g_open; p; p = p->next_open)
		p->tds_socket->query_timeout = g_query_timeout;
	return SUCCEED;
}

RETCODE dbsetlogintime(int seconds)
{
	// Takes effect at the next tdsdbopen; open connections are not touched.
	g_login_timeout = seconds;
	return SUCCEED;
}

/* ---------------------------------------------------------------- connections */

DBPROCESS *tdsdbopen(LOGINREC *login, const char *server, int /*msdblib*/)
{
	if (!login || !login->tds_login || (!dblib_context && dbinit() != SUCCEED))
		return nullptr;
	auto *dbproc = static_cast<DBPROCESS *>(calloc(1, sizeof(DBPROCESS)));
	if (!dbproc)
		return nullptr;
	dbproc->colsep = strdup(" ");
	dbproc->linesep = strdup("\n");
	dbproc->tds_socket = tds_alloc_socket(dblib_context, 512);
	if (!dbproc->colsep || !dbproc->linesep || !dbproc->tds_socket) {
		tds_free_socket(dbproc->tds_socket);
		free(dbproc->colsep);
		free(dbproc->linesep);
		free(dbproc);
		return nullptr;
	}
	dbproc->row_count = -1;
	TDSSOCKET *tds = dbproc->tds_socket;
	// Until the open call returns there is no connection the program knows of.
	tds_set_parent(tds, nullptr);

	// The caller keeps ownership of the login record, but a server name and the time-outs are
	// written into it. They stay there for a later open with the same record.
	TDSLOGIN *l = login->tds_login;
	if (server && *server)
		tds_set_server(l, server);
	if (g_login_timeout >= 0)
		l->connect_timeout = g_login_timeout;
	if (g_query_timeout_set)
		l->query_timeout = g_query_timeout;

	int rc = TDS_FAIL;
	// The settings used for the login are a separate TDSCONNECTION built from the configuration
	// and the login record. It is freed whether or not the login works, and a null result leaves
	// rc at TDS_FAIL.
	if (TDSCONNECTION *connection = tds_read_config_info(tds, l, dblib_context->locale)) {
		rc = tds_connect_and_login(tds, connection);
		tds_free_connection(connection);
	}
	if (rc != TDS_SUCCEED) {
		tds_free_socket(tds);
		free(dbproc->colsep);
		free(dbproc->linesep);
		free(dbproc);
		return nullptr;
	}
	// The login left the configured time-out on the socket; only the program's own replaces
	// it, even a 0 that waits for ever.
	if (g_query_timeout_set)
		tds->query_timeout = g_query_timeout;
	// From here on the callbacks find the DBPROCESS, so messages reach the program with its
	// connection and interrupts can be checked.
	tds_set_parent(tds, dbproc);
	dbproc->next_open = g_open;
	g_open = dbproc;
	return dbproc;
}

void dbclose(DBPROCESS *dbproc)
{
	if (!dbproc)
		return;
	// Runs first, while the socket and the DBPROCESS are still whole for the bulk-copy module to
	// use.
	if (dbproc->bcp_free)
		dbproc->bcp_free(dbproc);
	// Walking the links rather than the nodes lets the head and a later entry be removed in the
	// same way. The loop leaves at once after unlinking, before dbproc is freed.
	for (DBPROCESS **p = &g_open; *p; p = &(*p)->next_open) {
		if (*p == dbproc) {
			*p = dbproc->next_open;
			break;
		}
	}
	clear_result(dbproc);
	tds_free_socket(dbproc->tds_socket);
	if (dbproc->dbbuf)
		explicit_bzero(dbproc->dbbuf, dbproc->dbbufcap);
	free(dbproc->dbbuf);
	free(dbproc->colsep);
	free(dbproc->linesep);
	free(dbproc);
}

DBBOOL dbdead(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return TRUE;
	const TDSSOCKET *tds = dbproc->tds_socket;
	// A closed descriptor or the TDS_DEAD state is enough. Nothing is sent to find out, so a
	// connection the server has dropped can look alive until the next read or write.
	return (tds->s < 0 || tds->state == TDS_DEAD) ? TRUE : FALSE;
}

RETCODE dbuse(DBPROCESS *dbproc, const char *name)
{
	if (!name || !*name || !usable(dbproc))
		return FAIL;
	TDSSOCKET *tds = dbproc->tds_socket;
	if (tds->state != TDS_IDLE)
		discard_reply(dbproc);

	// A name of plain characters goes as it is; any other is quoted, so that it stays one name.
	bool plain = true;
	// Example: sales2 goes unquoted, while 2sales fails on its first character and "my db" on the
	// space, so both are quoted.
	for (size_t i = 0; name[i] && plain; ++i)
		plain = plain_name_char(static_cast<unsigned char>(name[i]), i == 0);
	char *query = nullptr;
	if (plain) {
		if (asprintf(&query, "use %s", name) < 0)
			return fail_alloc(dbproc);
	} else {
		// The first call, with no buffer, only measures; the second writes into a buffer of that
		// length plus the terminator.
		int len = tds_quote_id(tds, nullptr, name, -1);
		char *quoted = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
		if (!quoted)
			return fail_alloc(dbproc);
		tds_quote_id(tds, quoted, name, -1);
		int n = asprintf(&query, "use %s", quoted);
		free(quoted);
		if (n < 0)
			return fail_alloc(dbproc);
	}
	dbproc->sent_esmsg = 0;
	int rc = tds_submit_query(tds, query);
	free(query);
	if (rc != TDS_SUCCEED)
		return FAIL;
	// The USE goes out on the same socket as the program's batches, so the previous result's
	// bindings no longer apply and dbresults must find nothing waiting.
	clear_result(dbproc);
	dbproc->dbresults_state = DBRES_NONE;
	return tds_process_simple_query(tds) == TDS_SUCCEED ? SUCCEED : FAIL;
}

char *dbname(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return nullptr;
	// Points into the socket's environment, so the caller must not free it or use it after
	// dbclose.
	return dbproc->tds_socket->env.database;
}

RETCODE dbsetopt(DBPROCESS *dbproc, int option, const char *char_param, int int_param)
{
	if (!dbproc)
		return FAIL;
	// A positive int_param caps the length: ", " with 1 stores ",". With 0 or a negative value the
	// whole string is taken, and a null string becomes an empty one. The copy is made before the
	// old text is freed, so running out of memory leaves the old separator in place.
	auto set_text = [&](char **slot) {
		size_t len = char_param ? (int_param > 0 ? strnlen(char_param, static_cast<size_t>(int_param))
						       : strlen(char_param))
					: 0;
		char *copy = static_cast<char *>(malloc(len + 1));
		if (!copy)
			return fail_alloc(dbproc);
		if (len)
			memcpy(copy, char_param, len);
		copy[len] = 0;
		free(*slot);
		*slot = copy;
		return SUCCEED;
	};
	switch (option) {
	case DBPRCOLSEP:
		return set_text(&dbproc->colsep);
	case DBPRLINESEP:
		return set_text(&dbproc->linesep);
	case DBPRLINELEN: {
		// The width comes from the text if there is one, otherwise from int_param. Text that does
		// not start with a number reads as 0, which turns wrapping off.
		long width = char_param ? strtol(char_param, nullptr, 10) : int_param;
		if (width < 0 || width > INT_MAX)
			return FAIL;
		dbproc->linewidth = static_cast<int>(width);
		return SUCCEED;
	}
	case DBCHAINXACTS:
	case DBFIPSFLAG: {
		if (!usable(dbproc))
			return FAIL;
		TDSSOCKET *tds = dbproc->tds_socket;
		if (tds->state != TDS_IDLE)
			discard_reply(dbproc);
		const char *query = option == DBCHAINXACTS ? "set chained on" : "set fipsflagger on";
		if (tds_submit_query(tds, query) != TDS_SUCCEED)
			return FAIL;
		return tds_process_simple_query(tds) == TDS_SUCCEED ? SUCCEED : FAIL;
	}
	default:
		return FAIL;
	}
}

/* ---------------------------------------------------------------- handlers and interrupts */

EHANDLEFUNC dberrhandle(EHANDLEFUNC handler)
{
	// The previous handler is returned so that a program can put it back later. Null is accepted
	// and brings back the output to stderr.
	EHANDLEFUNC old = g_err_handler;
	g_err_handler = handler;
	return old;
}

MHANDLEFUNC dbmsghandle(MHANDLEFUNC handler)
{
	MHANDLEFUNC old = g_msg_handler;
	g_msg_handler = handler;
	return old;
}

void dbsetinterrupt(DBPROCESS *dbproc, DB_DBCHKINTR_FUNC chkintr, DB_DBHNDLINTR_FUNC hndlintr)
{
	if (!dbproc)
		return;
	dbproc->chkintr = chkintr;
	dbproc->hndlintr = hndlintr;
}

/* ---------------------------------------------------------------- command buffer */

RETCODE dbcmd(DBPROCESS *dbproc, const char *cmdstring)
{
	if (!dbproc || !cmdstring)
		return FAIL;
	// The text of a batch already sent is dropped by the first dbcmd of the next one.
	if (dbproc->command_state == DBCMD_SENT)
		dbfreebuf(dbproc);
	size_t add = strlen(cmdstring);
	if (dbproc->dbbufsz + add + 1 > dbproc->dbbufcap) {
		// Capacity starts at 256 and doubles until the text and its terminator fit. With 250 bytes
		// held and 10 added, 261 are needed and the buffer becomes 512.
		size_t cap = dbproc->dbbufcap ? dbproc->dbbufcap : 256;
		while (cap < dbproc->dbbufsz + add + 1)
			cap *= 2;
		// moved by hand, so that no unwiped copy of the text is left behind
		char *p = static_cast<char *>(malloc(cap));
		if (!p)
			return fail_alloc(dbproc);
		if (dbproc->dbbuf) {
			memcpy(p, dbproc->dbbuf, dbproc->dbbufsz + 1);
			explicit_bzero(dbproc->dbbuf, dbproc->dbbufcap);
			free(dbproc->dbbuf);
		}
		dbproc->dbbuf = p;
		dbproc->dbbufcap = cap;
	}
	// Copies the terminator as well, so dbbuf can be handed to tds_submit_query as a C string,
	// while dbbufsz leaves the terminator out.
	memcpy(dbproc->dbbuf + dbproc->dbbufsz, cmdstring, add + 1);
	dbproc->dbbufsz += add;
	dbproc->command_state = DBCMD_PENDING;
	return SUCCEED;
}

RETCODE dbfcmd(DBPROCESS *dbproc, const char *fmt, ...)
{
	if (!dbproc || !fmt)
		return FAIL;
	va_list ap;
	va_start(ap, fmt);
	char *text = nullptr;
	int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	if (n < 0)
		return fail_alloc(dbproc);
	RETCODE rc = dbcmd(dbproc, text);
	// dbcmd has made its own copy by now, so the formatted text is cleared before its memory goes
	// back to the heap.
	explicit_bzero(text, static_cast<size_t>(n));
	free(text);
	return rc;
}

void dbfreebuf(DBPROCESS *dbproc)
{
	if (!dbproc)
		return;
	if (dbproc->dbbuf) {
		// the text may hold secrets (passwords of logins created by SQL)
		memset(dbproc->dbbuf, 0, dbproc->dbbufsz);
		dbproc->dbbuf[0] = 0;
	}
	// The allocation and its capacity are kept for the next batch; dbclose releases them.
	dbproc->dbbufsz = 0;
	dbproc->command_state = DBCMD_NONE;
}

int dbstrlen(DBPROCESS *dbproc)
{
	if (!dbproc)
		return 0;
	return dbproc->dbbufsz > INT_MAX ? INT_MAX : static_cast<int>(dbproc->dbbufsz);
}

RETCODE dbstrcpy(DBPROCESS *dbproc, int start, int numbytes, char *dest)
{
	if (!dbproc || !dest || start < 0 || numbytes < -1)
		return FAIL;
	size_t from = static_cast<size_t>(start);
	size_t n = 0;
	// With "select 1" (8 bytes) in the buffer, start 7 and numbytes -1 give "1", and start 20
	// gives an empty string with SUCCEED. The caller's buffer must have room for the bytes copied
	// plus a terminator.
	if (from < dbproc->dbbufsz) {
		n = dbproc->dbbufsz - from;
		if (numbytes >= 0 && static_cast<size_t>(numbytes) < n)
			n = static_cast<size_t>(numbytes);
		memcpy(dest, dbproc->dbbuf + from, n);
	}
	dest[n] = 0;
	return SUCCEED;
}

char *dbgetchar(DBPROCESS *dbproc, int n)
{
	if (!dbproc || n < 0 || static_cast<size_t>(n) >= dbproc->dbbufsz)
		return nullptr;
	// Points into the command buffer itself. A later dbcmd may move the text, after which the
	// pointer must not be used.
	return dbproc->dbbuf + n;
}

/* ---------------------------------------------------------------- sending and the first reply */

RETCODE dbsqlsend(DBPROCESS *dbproc)
{
	if (!usable(dbproc))
		return FAIL;
	TDSSOCKET *tds = dbproc->tds_socket;
	// Results a program did not read to the end are read off here, so that the next batch
	// can go; their messages still reach the message handler.
	if (tds->state != TDS_IDLE)
		discard_reply(dbproc);
	if (dbdead(dbproc))
		return FAIL;
	clear_result(dbproc);
	dbproc->done_pending = 0;
	dbproc->sent_esmsg = 0;
	dbproc->dbresults_state = DBRES_NONE;
	if (tds_submit_query(tds, dbproc->dbbuf ? dbproc->dbbuf : "") != TDS_SUCCEED)
		return FAIL;
	// Marked as sent only after the submit has worked: a failed one leaves the text pending, and
	// the next dbcmd adds to it. The text itself stays, so calling dbsqlsend again without a dbcmd
	// sends the same batch.
	dbproc->command_state = DBCMD_SENT;
	dbproc->dbresults_state = DBRES_PENDING;
	return SUCCEED;
}

RETCODE dbsqlok(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	// The first answer has already been looked at, or nothing was sent, so nothing is read here.
	// This keeps a second call from reading past a DONE that dbresults has yet to report.
	if (dbproc->dbresults_state != DBRES_PENDING || dbproc->done_pending)
		return dbproc->dbresults_state == DBRES_NONE ? FAIL : SUCCEED;
	TDSSOCKET *tds = dbproc->tds_socket;
	// Row and compute formats and rows are stopped in front of, so they stay on the socket for
	// dbresults. DONE tokens are consumed, which is why their outcome must be saved below.
	const unsigned mask = TDS_STOP_BEFORE_ROWFMT | TDS_STOP_BEFORE_COMPUTEFMT | TDS_STOP_BEFORE_ROW |
			      TDS_STOP_BEFORE_COMPUTE | TDS_RETURN_AFTER_DONE | TDS_RETURN_AFTER_PROC;
	bool had_content = false;
	for (;;) {
		TDS_INT result_type = 0;
		int done_flags = 0;
		int rc = tds_process_tokens(tds, &result_type, &done_flags, mask);
		switch (rc) {
		case TDS_SUCCEED:
			break;
		case TDS_NO_MORE_RESULTS:
			dbproc->dbresults_state = DBRES_NONE;
			return SUCCEED;
		default:	// failed, or cancelled by an interrupt
			// PENDING is kept if the connection is alive and part of the reply is unread, so the
			// program can go on with dbresults after the failure.
			dbproc->dbresults_state = tds->state == TDS_IDLE || dbdead(dbproc) ? DBRES_NONE : DBRES_PENDING;
			return FAIL;
		}
		switch (result_type) {
		case TDS_RESULT_ROWFMT:
		case TDS_RESULT_COMPUTEFMT:
		case TDS_RESULT_ROW:
		case TDS_RESULT_COMPUTE:
			return SUCCEED;	// left unread for dbresults
		case TDS_RESULT_STATUS:
		case TDS_RESULT_PARAM:
			had_content = true;
			break;
		case TDS_RESULT_DONE:
		case TDS_RESULT_DONEPROC:
		case TDS_RESULT_DONEINPROC:
			if (!done_is_result(done_flags, had_content)) {
				// Nothing further will come, so a batch made only of uninteresting statements
				// succeeds here and dbresults then says NO_MORE_RESULTS.
				if (tds->state == TDS_IDLE) {
					dbproc->dbresults_state = DBRES_NONE;
					return SUCCEED;
				}
				break;
			}
			// The DONE cannot be read twice, so its flags and count are kept for dbresults to
			// report as the first result.
			dbproc->done_pending = 1;
			dbproc->pending_done_flags = done_flags;
			dbproc->row_count = (done_flags & TDS_DONE_COUNT) ? static_cast<DBINT>(tds->rows_affected) : -1;
			return (done_flags & TDS_DONE_ERROR) ? FAIL : SUCCEED;
		default:
			break;
		}
	}
}

RETCODE dbsqlexec(DBPROCESS *dbproc)
{
	if (dbsqlsend(dbproc) != SUCCEED)
		return FAIL;
	return dbsqlok(dbproc);
}

RETCODE dbcancel(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	TDSSOCKET *tds = dbproc->tds_socket;
	// After the cancel is sent, its acknowledgement is read too; otherwise the leftover reply
	// would stand in front of the next batch. The command buffer is not touched.
	if (!dbdead(dbproc) && tds->state != TDS_IDLE) {
		tds_send_cancel(tds);
		tds_process_cancel(tds);
	}
	clear_result(dbproc);
	dbproc->done_pending = 0;
	dbproc->dbresults_state = DBRES_NONE;
	return dbdead(dbproc) ? FAIL : SUCCEED;
}

/* ---------------------------------------------------------------- results and rows */

RETCODE dbresults(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	TDSSOCKET *tds = dbproc->tds_socket;

	if (dbproc->dbresults_state == DBRES_ROWS) {
		// rows the program left unread belong to this result: they are read off, and not into
		// its variables, which may no longer be there
		clear_result(dbproc);
		STATUS st;
		while ((st = dbnextrow(dbproc)) != NO_MORE_ROWS)
			if (st == FAIL)
				return FAIL;
	}
	if (dbproc->done_pending) {
		dbproc->done_pending = 0;
		// clear_result resets the count to -1, so it is carried across. For an update of 3 rows,
		// dbsqlok stored 3, this call returns SUCCEED and dbcount still gives 3.
		DBINT count = dbproc->row_count;
		clear_result(dbproc);
		dbproc->row_count = count;
		dbproc->dbresults_state = tds->state == TDS_IDLE ? DBRES_NONE : DBRES_ENDED;
		return (dbproc->pending_done_flags & TDS_DONE_ERROR) ? FAIL : SUCCEED;
	}
	if (dbproc->dbresults_state == DBRES_NONE || tds->state == TDS_IDLE) {
		dbproc->dbresults_state = DBRES_NONE;
		return NO_MORE_RESULTS;
	}
	if (dbdead(dbproc))
		return FAIL;

	// Comes after the done_pending return above, so a return status dbsqlok has read is not
	// cleared along with it.
	tds->has_status = 0;
	bool had_content = false;
	bool row_result = false;
	// Unlike in dbsqlok, the row format is consumed here, since the binding slots are made from
	// it. The first row is left for dbnextrow, because the program binds its variables in between.
	const unsigned mask = TDS_RETURN_AFTER_ROWFMT | TDS_STOP_BEFORE_ROW | TDS_STOP_BEFORE_COMPUTE |
			      TDS_RETURN_AFTER_DONE | TDS_RETURN_AFTER_PROC;
	for (;;) {
		TDS_INT result_type = 0;
		int done_flags = 0;
		int rc = tds_process_tokens(tds, &result_type, &done_flags, mask);
		if (rc == TDS_NO_MORE_RESULTS || rc == TDS_CANCELLED) {
			dbproc->dbresults_state = DBRES_NONE;
			return NO_MORE_RESULTS;
		}
		if (rc != TDS_SUCCEED) {
			dbproc->dbresults_state = dbdead(dbproc) || tds->state == TDS_IDLE ? DBRES_NONE : DBRES_PENDING;
			return FAIL;
		}
		switch (result_type) {
		case TDS_RESULT_ROWFMT:
			// Remembered so that a select without rows still counts as a result: its DONE goes on
			// to start_row_result, which gives has_columns 1 and has_rows 0, and dbrows then
			// returns FAIL.
			row_result = true;
			break;
		case TDS_RESULT_ROW:
		case TDS_RESULT_COMPUTE:
			// stopped in front of the first row
			if (!start_row_result(dbproc))
				return fail_alloc(dbproc);
			dbproc->has_rows = 1;
			dbproc->dbresults_state = DBRES_ROWS;
			return SUCCEED;
		case TDS_RESULT_STATUS:
		case TDS_RESULT_PARAM:
			had_content = true;
			break;
		case TDS_RESULT_DONE:
		case TDS_RESULT_DONEPROC:
		case TDS_RESULT_DONEINPROC: {
			if (!row_result && !done_is_result(done_flags, had_content))
				break;
			if (row_result) {
				if (!start_row_result(dbproc))
					return fail_alloc(dbproc);
			} else {
				clear_result(dbproc);
			}
			dbproc->row_count = (done_flags & TDS_DONE_COUNT) ? static_cast<DBINT>(tds->rows_affected) : -1;
			dbproc->dbresults_state = tds->state == TDS_IDLE ? DBRES_NONE : DBRES_ENDED;
			// the result has ended: a later dbresults must not take the next one as pending
			if (dbproc->dbresults_state == DBRES_NONE)
				dbproc->dbresults_state = DBRES_ENDED;
			return (done_flags & TDS_DONE_ERROR) ? FAIL : SUCCEED;
		}
		default:
			break;
		}
	}
}

STATUS dbnextrow(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	if (dbproc->dbresults_state != DBRES_ROWS)
		return NO_MORE_ROWS;
	TDSSOCKET *tds = dbproc->tds_socket;
	// One row is consumed per call. The format of a following result is stopped in front of, so
	// that dbresults can read it and set up new slots.
	const unsigned mask = TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_COMPUTE | TDS_RETURN_AFTER_DONE |
			      TDS_STOP_BEFORE_ROWFMT | TDS_STOP_BEFORE_COMPUTEFMT;
	TDS_INT result_type = 0;
	int done_flags = 0;
	int rc = tds_process_tokens(tds, &result_type, &done_flags, mask);
	if (rc == TDS_NO_MORE_RESULTS || rc == TDS_CANCELLED) {
		dbproc->dbresults_state = DBRES_NONE;
		return NO_MORE_ROWS;
	}
	if (rc != TDS_SUCCEED) {
		// ENDED rather than ROWS: another dbnextrow then returns NO_MORE_ROWS instead of repeating
		// the failure, and dbresults can move on if the connection still works.
		dbproc->dbresults_state = dbdead(dbproc) || tds->state == TDS_IDLE ? DBRES_NONE : DBRES_ENDED;
		return FAIL;
	}
	switch (result_type) {
	case TDS_RESULT_ROW: {
		const TDSRESULTINFO *info = tds->res_info;
		if (info) {
			// The nbinds limit matters when dbresults drains unread rows: it has released the
			// slots, so nbinds is 0 and nothing is copied.
			for (int i = 0; i < info->num_cols && i < dbproc->nbinds; ++i)
				if (dbproc->binds[i].vartype)
					dbbind_copy(dbproc, info->columns[i], &dbproc->binds[i]);
		}
		return REG_ROW;
	}
	case TDS_RESULT_COMPUTE: {
		const TDSCOMPUTEINFO *info = tds->current_results;
		if (!info)
			return FAIL;
		for (int a = 0; a < dbproc->nalts; ++a) {
			DBALTINFO *alt = &dbproc->alts[a];
			// A result can have several compute clauses, each with its own bindings, so the row's
			// id picks the set to fill.
			if (alt->computeid != info->computeid)
				continue;
			for (int i = 0; i < alt->numalts && i < info->num_cols; ++i)
				if (alt->binds[i].vartype)
					dbbind_copy(dbproc, info->columns[i], &alt->binds[i]);
		}
		// The compute id itself is the status, which tells the program which clause the row
		// belongs to; ordinary rows return REG_ROW.
		return info->computeid;
	}
	case TDS_RESULT_DONE:
	case TDS_RESULT_DONEPROC:
	case TDS_RESULT_DONEINPROC:
		dbproc->row_count = (done_flags & TDS_DONE_COUNT) ? static_cast<DBINT>(tds->rows_affected) : -1;
		dbproc->dbresults_state = DBRES_ENDED;
		return NO_MORE_ROWS;
	default:
		// in front of the next result: this one has no more rows
		dbproc->dbresults_state = DBRES_ENDED;
		return NO_MORE_ROWS;
	}
}

RETCODE dbrows(DBPROCESS *dbproc)
{
	// Stays SUCCEED after the last row has been read, until the result is cleared.
	return dbproc && dbproc->has_rows ? SUCCEED : FAIL;
}

DBINT dbcount(DBPROCESS *dbproc)
{
	// For a result with rows this is -1 until dbnextrow has read the DONE that carries the count.
	return dbproc ? dbproc->row_count : -1;
}
