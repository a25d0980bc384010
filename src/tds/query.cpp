// Requests: cancelling the one in progress, quoting for SQL the library writes itself,
// and the language queries and request framing.

#include "tds.h"

#include <cstring>

/* ------------------------------------------------------------------------------------------ */
/* ---- cancel and quoting ---- */

int tds_send_cancel(TDSSOCKET *tds)
{
	if (tds_write_dump)
		tdsdump_log(TDS_DBG_FUNC, "tds_send_cancel: %sin_cancel and %sidle\n", tds->in_cancel ? "" : "not ",
			    tds->state == TDS_IDLE ? "" : "not ");

	if (tds->in_cancel || tds->state == TDS_IDLE)
		return TDS_SUCCEED;

	// An attention in the middle of a packet, or in front of request bytes still waiting
	// in the buffer, would corrupt the stream: it goes out only at a clean packet boundary.
	if (tds->out_sending || tds->out_pos > TDS_HEADER_SIZE) {
		if (tds_write_dump)
			tdsdump_log(TDS_DBG_FUNC, "tds_send_cancel: a packet is being written, not sending cancel now\n");
		return TDS_FAIL;
	}

	tds->out_flag = TDS_PKT_CANCEL;
	tds->in_cancel = 1;
	if (tds_write_dump)
		tdsdump_log(TDS_DBG_FUNC, "tds_send_cancel: sending cancel packet\n");
	return tds_flush_packet(tds);
}

namespace {

// Character classes by ASCII alone: programs set the process locale, and a signed char
// handed to the <cctype> tests is undefined.
constexpr bool ascii_letter(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool ascii_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

static int tds_quote(TDSSOCKET * /*tds*/, char *buffer, char quoting, const char *id, size_t len)
{
	size_t doubled = 0;
	for (size_t i = 0; i < len; ++i)
		doubled += id[i] == quoting;
	const size_t size = len + 2 + doubled;
	if (!buffer)
		return static_cast<int>(size);

	char *p = buffer;
	*p++ = quoting == ']' ? '[' : quoting;
	for (size_t i = 0; i < len; ++i) {
		*p++ = id[i];
		if (id[i] == quoting)
			*p++ = quoting;
	}
	*p++ = quoting;
	*p = '\0';
	return static_cast<int>(size);
}

int tds_quote_id(TDSSOCKET *tds, char *buffer, const char *id, int idlen)
{
	const size_t len = idlen < 0 ? strlen(id) : static_cast<size_t>(idlen);

	// Microsoft servers, and others from 12.5.1 on, take bracketed names.
	if (tds && ((tds->product_version & 0x80000000u) || tds->product_version >= 0x0C050100u))
		return tds_quote(tds, buffer, ']', id, len);

	bool plain = true;
	for (size_t i = 0; i < len && plain; ++i) {
		const auto c = static_cast<unsigned char>(id[i]);
		plain = ascii_letter(c) || c == '_' || (i > 0 && ascii_digit(c));
	}
	if (!plain)
		return tds_quote(tds, buffer, '"', id, len);

	if (buffer) {
		memcpy(buffer, id, len);
		buffer[len] = '\0';
	}
	return static_cast<int>(len);
}

int tds_quote_string(TDSSOCKET *tds, char *buffer, const char *str, int len)
{
	return tds_quote(tds, buffer, '\'', str, len < 0 ? strlen(str) : static_cast<size_t>(len));
}

/* ---- end of cancel and quoting ---- */
/* ------------------------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------------------------ */
/* ---- language queries and request framing (tokens) ---- */

#include "tdsiconv.h"
#include "tds_alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The ALL_HEADERS block of a TDS 7.2 request: one transaction-descriptor header, whose eight
// descriptor bytes (offset 10) are the connection's.
constexpr unsigned char tds9_query_start[22] = {
	0x16, 0, 0, 0, 0x12, 0, 0, 0, 2, 0,
	0, 0, 0, 0, 0, 0, 0, 0,
	1, 0, 0, 0,
};

} // namespace

int tds_request_open(TDSSOCKET *tds)
{
	// A request abandoned half-built leaves its bytes in the buffer; they must not ride along.
	const bool abandoned = tds->state == TDS_QUERYING;
	if (tds_set_state(tds, TDS_QUERYING) != TDS_QUERYING)
		return TDS_FAIL;
	if (abandoned)
		tds_init_write_buf(tds);
	return TDS_SUCCEED;
}

void tds_start_query(TDSSOCKET *tds)
{
	unsigned char block[sizeof(tds9_query_start)];
	memcpy(block, tds9_query_start, sizeof(block));
	memcpy(block + 10, tds->tds9_transaction, 8);
	tds_put_n(tds, block, sizeof(block));
}

int tds_query_flush_packet(TDSSOCKET *tds)
{
	tds_set_state(tds, TDS_PENDING);
	return tds_flush_packet(tds);
}

size_t tds_ascii_to_ucs2(char *buffer, const char *buf)
{
	char *out = buffer;
	for (const char *p = buf; *p; ++p) {
		*out++ = *p;
		*out++ = 0;
	}
	return static_cast<size_t>(out - buffer);
}

const char *tds_convert_string(TDSSOCKET *tds, TDSICONV *char_conv, const char *s, int len, size_t *out_len)
{
	size_t in_len = len < 0 ? strlen(s) : static_cast<size_t>(len);
	if (!char_conv || char_conv->flags == TDS_ICONV_PLAIN_COPY) {
		*out_len = in_len;
		return s;
	}
	size_t max_server = char_conv->to.charset.max_bytes_per_char ? char_conv->to.charset.max_bytes_per_char : 1;
	size_t min_client = char_conv->from.charset.min_bytes_per_char ? char_conv->from.charset.min_bytes_per_char : 1;
	size_t size = in_len * max_server / min_client + 1;
	char *buf = static_cast<char *>(tds_malloc(size));
	if (!buf)
		return nullptr;

	const char *ib = s;
	size_t il = in_len;
	char *ob = buf;
	size_t ol = size;
	memset(&char_conv->suppress, 0, sizeof(char_conv->suppress));
	if (tds_iconv(tds, char_conv, to_server, &ib, &il, &ob, &ol) == (size_t) -1 || il != 0) {
		free(buf);
		return nullptr;
	}
	*out_len = size - ol;
	return buf;
}

int tds_submit_query(TDSSOCKET *tds, const char *query)
{
	return tds_submit_query_params(tds, query, nullptr);
}

int tds_submit_query_params(TDSSOCKET *tds, const char *query, TDSPARAMINFO *params)
{
	if (!query)
		return TDS_FAIL;
	size_t len = strlen(query);
	const int n = params ? params->num_cols : 0;

	if (tds->tds_version >= 0x700) {
		if (n > 0) {
			// parameter values go by sp_executesql, which this build does not send yet
			if (tds_write_dump)
				tdsdump_log(TDS_DBG_ERROR, "tds_submit_query_params: parameter values not supported\n");
			return TDS_FAIL;
		}
		// The whole text is converted before the request opens: a text the server's
		// character set cannot carry is refused with nothing sent.
		TDSICONV *conv = tds->char_convs && tds->char_conv_count > TDS_CHARCONV_CLIENT_UCS2
					 ? tds->char_convs[TDS_CHARCONV_CLIENT_UCS2]
					 : nullptr;
		size_t converted_len = 0;
		const char *converted = tds_convert_string(tds, conv, query, static_cast<int>(len), &converted_len);
		if (!converted) {
			if (tds_write_dump)
				tdsdump_log(TDS_DBG_ERROR, "tds_submit_query: the text cannot be converted for the server\n");
			return TDS_FAIL;
		}
		auto release = [&]() {
			if (converted != query)
				free(const_cast<char *>(converted));
		};
		if (tds_request_open(tds) != TDS_SUCCEED) {
			release();
			return TDS_FAIL;
		}
		tds->out_flag = TDS_PKT_QUERY;
		if (tds->tds_version >= 0x702)
			tds_start_query(tds);
		tds_put_n(tds, converted, converted_len);
		release();
		return tds_query_flush_packet(tds);
	}

	if (tds->tds_version == 0x500) {
		char *fixed = nullptr;
		const char *text = query;
		if (tds_next_placeholder(query)) {
			fixed = tds5_fix_dot_query(query, &len, params);
			if (!fixed)
				return TDS_FAIL;
			text = fixed;
		}
		if (n > 0) {
			// parameter tokens after the text are not written by this build yet
			if (tds_write_dump)
				tdsdump_log(TDS_DBG_ERROR, "tds_submit_query_params: parameter values not supported\n");
			free(fixed);
			return TDS_FAIL;
		}
		if (tds_request_open(tds) != TDS_SUCCEED) {
			free(fixed);
			return TDS_FAIL;
		}
		tds->out_flag = TDS_PKT_NORMAL;
		tds_put_byte(tds, TDS_LANGUAGE_TOKEN);
		tds_put_int(tds, static_cast<TDS_INT>(len + 1));
		tds_put_byte(tds, n > 0 ? 1 : 0);
		tds_put_n(tds, text, len);
		free(fixed);
		return tds_query_flush_packet(tds);
	}

	// TDS 4.x: the text as it stands, placeholders included
	if (tds_request_open(tds) != TDS_SUCCEED)
		return TDS_FAIL;
	tds->out_flag = TDS_PKT_QUERY;
	tds_put_n(tds, query, len);
	return tds_query_flush_packet(tds);
}

int tds_submit_queryf(TDSSOCKET *tds, const char *queryf, ...)
{
	va_list ap;
	char *query = nullptr;
	va_start(ap, queryf);
	int n = vasprintf(&query, queryf, ap);
	va_end(ap);
	if (n < 0 || !query)
		return TDS_FAIL;
	int rc = tds_submit_query(tds, query);
	free(query);
	return rc;
}

/* ---- placeholders in client text ---- */

const char *tds_skip_quoted(const char *s)
{
	const char quote = *s == '[' ? ']' : *s;
	const char *p = s + 1;
	for (; *p; ++p) {
		if (*p != quote)
			continue;
		if (p[1] == quote) {
			++p; // a doubled quote stands for itself
			continue;
		}
		return p + 1;
	}
	return p;
}

const char *tds_skip_comment(const char *s)
{
	const char *p = s;
	if (p[0] == '-' && p[1] == '-') {
		while (*p && *p != '\n')
			++p;
		return p;
	}
	if (p[0] == '/' && p[1] == '*') {
		p += 2;
		for (; *p; ++p)
			if (p[0] == '*' && p[1] == '/')
				return p + 2;
		return p;
	}
	return p + 1;
}

const char *tds_next_placeholder(const char *start)
{
	if (!start)
		return nullptr;
	const char *p = start;
	for (;;) {
		switch (*p) {
		case '\0':
			return nullptr;
		case '\'':
		case '"':
		case '[':
			p = tds_skip_quoted(p);
			break;
		case '-':
		case '/':
			p = tds_skip_comment(p);
			break;
		case '?':
			return p;
		default:
			++p;
			break;
		}
	}
}

int tds_count_placeholders(const char *query)
{
	int count = 0;
	for (const char *p = tds_next_placeholder(query); p; p = tds_next_placeholder(p + 1))
		++count;
	return count;
}

char *tds5_fix_dot_query(const char *query, size_t *query_len, TDSPARAMINFO *params)
{
	size_t size = *query_len + 30;
	char *out = static_cast<char *>(tds_malloc(size));
	if (!out)
		return nullptr;
	size_t pos = 0;
	const char *e = query;
	const char *end = query + *query_len;
	const int num_params = params ? params->num_cols : 0;

	for (int i = 1;; ++i) {
		const char *ph = tds_next_placeholder(e);
		if (ph && ph >= end)
			ph = nullptr;
		size_t seg = ph ? static_cast<size_t>(ph - e) : static_cast<size_t>(end - e);
		if (pos + seg + 12 >= size) {
			size = pos + seg + 30;
			char *grown = static_cast<char *>(tds_realloc(out, size));
			if (!grown) {
				free(out);
				return nullptr;
			}
			out = grown;
		}
		memcpy(out + pos, e, seg);
		pos += seg;
		if (!ph) {
			out[pos] = 0;
			*query_len = pos;
			return out;
		}
		pos += static_cast<size_t>(snprintf(out + pos, size - pos, "@P%d", i));
		if (i > num_params) {
			free(out);
			return nullptr;
		}
		TDSCOLUMN *param = params->columns[i - 1];
		int namelen = snprintf(param->column_name, sizeof(param->column_name), "@P%d", i);
		param->column_namelen = static_cast<TDS_SMALLINT>(namelen);
		e = ph + 1;
	}
}

/* ---- end of language queries and request framing ---- */
