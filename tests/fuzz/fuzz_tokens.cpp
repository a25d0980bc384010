// libFuzzer target: arbitrary server replies through the token dispatcher and the login reply
// reader, in every TDS version and byte order, cut into packets of a size the input picks.
// Every value read is converted to text the way qprobe prints it, so the row reader and the
// converters see what a hostile server can make them see.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds.h"
#include "tdsconvert.h"
#include "tdsiconv.h"

#include "reply_feed.h"

namespace {

const TDS_USMALLINT versions[] = {0x402, 0x500, 0x700, 0x701, 0x702};
const unsigned masks[] = {0, 0x6914, 0x1508, TDS_RETURN_AFTER_DONE, TDS_STOP_BEFORE_ROW | TDS_RETURN_AFTER_ROW,
			  TDS_RETURN_AFTER_OTHERS | TDS_RETURN_AFTER_MSG | TDS_RETURN_AFTER_PROC};

// Each value of a row as qprobe turns it into text: the nullable type mapped to the type it
// carries, text and image values through their blob, into an allocated text and into a
// caller's buffer.
void print_values(TDSSOCKET *tds, const TDSRESULTINFO *res)
{
	if (!res || !res->current_row)
		return;
	for (int i = 0; i < res->num_cols; ++i) {
		const TDSCOLUMN *col = res->columns[i];
		if (!col->column_data || col->column_cur_size < 0)
			continue;
		const int ctype = tds_get_conversion_type(col->column_type, col->column_size);
		const TDS_CHAR *src = reinterpret_cast<const TDS_CHAR *>(col->column_data);
		if (col->column_varint_size > 2 && col->column_type != SYBVARIANT)
			src = reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue;
		if (!src) {
			if (col->column_cur_size != 0)
				continue;
			src = "";
		}
		CONV_RESULT cr;
		TDS_INT len = tds_convert(tds->tds_ctx, ctype, src, static_cast<TDS_UINT>(col->column_cur_size), SYBVARCHAR, &cr);
		if (len >= 0)
			free(cr.c);
		char small[64];
		cr.cc.c = small;
		cr.cc.len = sizeof(small);
		tds_convert(tds->tds_ctx, ctype, src, static_cast<TDS_UINT>(col->column_cur_size), TDS_CONV_TO_CHAR_BUFFER, &cr);
	}
}

void print_everything(TDSSOCKET *tds)
{
	print_values(tds, tds->current_results);
	print_values(tds, tds->res_info);
	print_values(tds, tds->param_info);
	for (int i = 0; i < tds->num_comp_info; ++i)
		print_values(tds, tds->comp_info[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 16384)
		return 0;
	const unsigned sel = data[0], mask_sel = data[1], chunk = data[2] % 64 + 1;
	data += 3;
	size -= 3;

	int fds[2];
	if (!feed_reply_packets(data, size, chunk, TDS_PKT_REPLY, fds))
		return 0;

	// dates print through the context's locale
	static TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	if (!tds) {
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
	tds->s = fds[0];
	tds->tds_version = versions[sel % 5];
	tds->emul_little_endian = tds->tds_version >= 0x700 || (sel & 0x10);
	tds->query_timeout = 1;
	if (tds->tds_version >= 0x700 || (sel & 0x40))
		tds_iconv_open(tds, "UTF-8");

	if (sel & 0x20) {
		tds->state = TDS_IDLE;
		tds_process_login_tokens(tds);
	} else {
		tds->state = TDS_PENDING;
		TDS_INT kind;
		int flags;
		// half the inputs also stop after every row, so each row is printed, not only the last
		const unsigned mask = masks[mask_sel % 6] | ((mask_sel & 0x80) ? TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_COMPUTE : 0);
		for (int i = 0; i < 1000; ++i) {
			const int rc = tds_process_tokens(tds, &kind, &flags, mask);
			print_everything(tds);
			if (rc != TDS_SUCCEED)
				break;
		}
	}
	tds_free_socket(tds);
	close(fds[1]);
	return 0;
}
