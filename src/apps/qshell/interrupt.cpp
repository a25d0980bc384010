// SIGINT: at the prompt it goes straight back to a fresh prompt; while a batch runs it is
// only recorded, DB-Library polls for it and cancels the batch.

#include <csignal>

#include "qshell.h"

volatile int os_interrupt = 0;
sigjmp_buf restart;

void inactive_interrupt_handler(int /*sig*/)
{
	siglongjmp(restart, 1);
}

void active_interrupt_handler(int sig)
{
	os_interrupt = sig;
}

void maybe_handle_active_interrupt(void)
{
	if (os_interrupt) {
		os_interrupt = 0;
		siglongjmp(restart, 1);
	}
}

int active_interrupt_pending(DBPROCESS * /*dbproc*/)
{
	return os_interrupt ? TRUE : FALSE;
}

int active_interrupt_servhandler(DBPROCESS * /*dbproc*/)
{
	return INT_CANCEL;
}
