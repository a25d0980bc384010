#ifndef TDSSRV_H
#define TDSSRV_H

/*
 * The server side of the protocol: writers of the tokens a server sends and readers of the
 * login records a client sends. Writers only fill the output buffer; the caller sets the
 * packet type (4 for a reply) and ends the message with tds_flush_packet.
 */

#include "tds.h"

/* token writers */
void tds_env_change(TDSSOCKET *tds, int type, const char *oldvalue, const char *newvalue);
void tds_send_msg(TDSSOCKET *tds, int msgno, int msgstate, int severity, const char *msgtext,
		  const char *srvname, const char *procname, int line);
void tds_send_eed(TDSSOCKET *tds, int msgno, int msgstate, int severity, const char *msgtext,
		  const char *srvname, const char *procname, int line);
void tds_send_err(TDSSOCKET *tds, int severity, int dberr, int oserr, const char *dberrstr,
		  const char *oserrstr);
void tds_send_login_ack(TDSSOCKET *tds, const char *progname);
void tds_send_capabilities_token(TDSSOCKET *tds);
void tds_send_done(TDSSOCKET *tds, int token, TDS_SMALLINT flags, TDS_INT8 numrows);
void tds_send_done_token(TDSSOCKET *tds, TDS_SMALLINT flags, TDS_INT8 numrows);
void tds_send_control_token(TDSSOCKET *tds, TDS_SMALLINT numcols);
void tds_send_col_name(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds_send_col_info(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds_send_result(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds7_send_result(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds_send_table_header(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds_send_row(TDSSOCKET *tds, TDSRESULTINFO *resinfo);
void tds8_send_prelogin(TDSSOCKET *tds);

/* true for the types whose values have no length prefix on the wire */
bool tds_srv_is_fixed_type(int type);

/* client login readers and listener */
void tds_read_login(TDSSOCKET *tds, TDSLOGIN *login);
int tds7_read_login(TDSSOCKET *tds, TDSLOGIN *login);
TDSLOGIN *tds_alloc_read_login(TDSSOCKET *tds);
TDSSOCKET *tds_listen(TDSCONTEXT *ctx, int ip_port);
unsigned char *tds7_decrypt_pass(const unsigned char *crypt_pass, int len, unsigned char *clear_pass);

#endif /* TDSSRV_H */
