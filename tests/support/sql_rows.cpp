// Rows of a query on the test server, read with the library's own client.

#include "sql_rows.h"

#include <cstdlib>

#include "proc_harness.h"
#include "tds.h"
#include "tdsconvert.h"

namespace sqlrows {

namespace {

int ignore_msg(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *) { return 0; }

} // namespace

// Every row of a query, each value as the library converts it to text ("NULL" for NULL).
Rows query_rows(int port, const std::string &sql)
{
	Rows rows;
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	ctx->msg_handler = ignore_msg;
	ctx->err_handler = ignore_msg;
	TDSLOGIN *login = tds_alloc_login();
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	tds_set_server(login, "127.0.0.1");
	tds_set_port(login, port);
	tds_set_user(login, procharness::server_user);
	tds_set_passwd(login, procharness::server_password);
	tds_set_version(login, 7, 1);
	if (TDSCONNECTION *conn = tds_read_config_info(tds, login, ctx->locale)) {
		if (tds_connect_and_login(tds, conn) == TDS_SUCCEED && tds_submit_query(tds, sql.c_str()) == TDS_SUCCEED) {
			TDS_INT kind;
			int flags;
			while (tds_process_tokens(tds, &kind, &flags, TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE) == TDS_SUCCEED) {
				if (kind != TDS_RESULT_ROW)
					continue;
				std::vector<std::string> row;
				TDSRESULTINFO *info = tds->current_results;
				for (int i = 0; i < info->num_cols; ++i) {
					TDSCOLUMN *c = info->columns[i];
					if (c->column_cur_size < 0) {
						row.push_back("NULL");
						continue;
					}
					const char *p = reinterpret_cast<const char *>(c->column_data);
					if (c->column_varint_size > 2)
						p = reinterpret_cast<TDSBLOB *>(c->column_data)->textvalue;
					int type = tds_get_conversion_type(c->column_type, c->column_size);
					TDS_UINT len = static_cast<TDS_UINT>(c->column_cur_size);
					CONV_RESULT cr;
					TDS_INT n = tds_convert(ctx, type, p ? p : "", len, SYBVARCHAR, &cr);
					std::string text = n < 0 ? "?" : std::string(cr.c, static_cast<size_t>(n));
					if (n >= 0)
						free(cr.c);
					// the text of dates and floats is rounded: their bytes make the value exact
					if (type == SYBDATETIME || type == SYBDATETIME4 || type == SYBFLT8 || type == SYBREAL) {
						static const char hex[] = "0123456789abcdef";
						text += " =";
						for (TDS_UINT k = 0; k < len; ++k)
							text += {hex[static_cast<unsigned char>(p[k]) >> 4], hex[p[k] & 15]};
					}
					row.push_back(text);
				}
				rows.push_back(row);
			}
		}
		tds_free_connection(conn);
	}
	tds_free_socket(tds);
	tds_free_login(login);
	tds_free_context(ctx);
	return rows;
}

} // namespace sqlrows
