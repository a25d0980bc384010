/*
 * Declares what qshell's source files share with one another. The three terminal calls return 0 on
 * success: save_term keeps the attributes that reset_term puts back, and set_term_noecho saves
 * them before changing anything. The two message handlers have the signatures DB-Library expects,
 * and the interrupt functions come with the shared os_interrupt and restart.
 */
#ifndef QSHELL_H
#define QSHELL_H

/* The pieces of qshell around its main loop: terminal, editor, handlers and interrupts. */

#include <csetjmp>
#include <cstddef>

#include "sybfront.h"
#include "sybdb.h"

/* qshell.cpp */
void *xmalloc(size_t s);
void *xrealloc(void *p, size_t s);
int get_printable_size(int type, int size);
int get_printable_column_size(DBPROCESS *dbproc, int col);

/* terminal.cpp */
int save_term(void);
int set_term_noecho(void);
int reset_term(void);

/* edit.cpp */
int edit(const char *editor, const char *arg);

/* handlers.cpp */
extern int global_errorlevel;
int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr);
int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		char *procname, int line);

/* interrupt.cpp */
extern volatile int os_interrupt;
extern sigjmp_buf restart;
void inactive_interrupt_handler(int sig);
void active_interrupt_handler(int sig);
void maybe_handle_active_interrupt(void);
int active_interrupt_pending(DBPROCESS *dbproc);
int active_interrupt_servhandler(DBPROCESS *dbproc);

#endif /* QSHELL_H */
