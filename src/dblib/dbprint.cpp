// Row printing: one heading line, one underline and each row as aligned text, in columns
// whose width comes from the column's type and name.

#include "dblib_private.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Longer values of text and image columns are cut: a row stays a row.
constexpr int max_blob_width = 256;

bool right_aligned(int type)
{
	switch (type) {
	case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBBIT:
	case SYBREAL: case SYBFLT8: case SYBMONEY: case SYBMONEY4:
	case SYBNUMERIC: case SYBDECIMAL:
		return true;
	default:
		return false;
	}
}

// Characters a text column holds as the server declares it. The client's buffer is sized for the
// longest encoding of each character in the client's character set, which is no width: a
// varchar(40) holds 40 characters however many bytes UTF-8 takes for them.
int declared_chars(const TDSCOLUMN *col)
{
	const int declared = col->on_server.column_type;
	const bool national = declared == XSYBNCHAR || declared == XSYBNVARCHAR || declared == SYBNTEXT;
	const int size = col->on_server.column_size > 0 ? col->on_server.column_size : col->column_size;
	return national ? size / 2 : size;
}

int type_width(const TDSCOLUMN *col)
{
	const int type = dbcol_type(col);
	switch (type) {
	case SYBINT1: return 3;
	case SYBINT2: return 6;
	case SYBINT4: return 11;
	case SYBINT8: return 20;
	case SYBBIT: return 1;
	case SYBREAL: return 15;
	case SYBFLT8: return 24;
	case SYBMONEY: return 21;
	case SYBMONEY4: return 12;
	case SYBDATETIME: case SYBDATETIME4: return 26;
	case SYBNUMERIC: case SYBDECIMAL: return col->column_prec + 2;
	case SYBUNIQUE: return 36;
	case SYBCHAR: case SYBVARCHAR: case SYBNVARCHAR:
		return std::clamp<int>(declared_chars(col), 0, 8000);
	case SYBTEXT: case SYBNTEXT:
		return std::clamp<int>(declared_chars(col), 0, max_blob_width);
	case SYBBINARY: case SYBVARBINARY:
		return std::clamp<int>(col->column_size, 0, 4000) * 2;
	case SYBIMAGE:
		return std::clamp<int>(col->column_size, 0, max_blob_width / 2) * 2;
	default:
		return 20;
	}
}

// Wide enough for the type, the name and the word NULL.
int print_width(const TDSCOLUMN *col)
{
	int w = std::max<int>(type_width(col), static_cast<int>(strlen(col->column_name)));
	return std::max(w, 4);
}

// Fields are cut and padded by characters of the locale's encoding, so that multi-byte text
// lines up and no character is split; a byte that is no character counts as one.
void put_field(std::string &out, const char *text, size_t len, int width, bool right)
{
	const size_t w = static_cast<size_t>(width);
	mbstate_t state {};
	size_t bytes = 0, chars = 0;
	while (bytes < len && chars < w) {
		size_t n = mbrlen(text + bytes, len - bytes, &state);
		if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
			n = 1;
			state = mbstate_t {};
		}
		bytes += n;
		++chars;
	}
	if (right)
		out.append(w - chars, ' ');
	out.append(text, bytes);
	if (!right)
		out.append(w - chars, ' ');
}

enum class line_kind { head, underline, row };

// The printed text of one line of the current result; false when a value could not be shown.
bool layout(DBPROCESS *dbproc, line_kind kind, char line_char, std::string &out)
{
	out.clear();
	const int ncols = dbnumcols(dbproc);
	const TDSRESULTINFO *info = ncols > 0 ? dbproc->tds_socket->res_info : nullptr;
	const std::string colsep = dbproc->colsep ? dbproc->colsep : " ";
	const std::string linesep = dbproc->linesep ? dbproc->linesep : "\n";
	size_t line_start = 0;
	bool ok = true;
	for (int i = 0; i < ncols; ++i) {
		const TDSCOLUMN *col = info->columns[i];
		const int width = print_width(col);
		if (i > 0) {
			// a line width wraps the row before a column that would pass it
			size_t line_len = out.size() - line_start;
			if (dbproc->linewidth > 0 && line_len + colsep.size() + static_cast<size_t>(width) >
							     static_cast<size_t>(dbproc->linewidth)) {
				out += linesep;
				line_start = out.size();
			} else {
				out += colsep;
			}
		}
		switch (kind) {
		case line_kind::head:
			put_field(out, col->column_name, strlen(col->column_name), width, false);
			break;
		case line_kind::underline:
			out.append(static_cast<size_t>(width), line_char);
			break;
		case line_kind::row: {
			const BYTE *value = dbcol_value(col);
			const int type = dbcol_type(col);
			if (!value) {
				put_field(out, "NULL", 4, width, right_aligned(type));
				break;
			}
			DBINT len = 0;
			char *text = dbvalue_text(dbproc, type, value, col->column_cur_size, &len);
			if (!text) {
				ok = false;
				put_field(out, "", 0, width, false);
				break;
			}
			put_field(out, text, static_cast<size_t>(len), width, right_aligned(type));
			free(text);
			break;
		}
		}
	}
	return ok;
}

RETCODE copy_out(const std::string &text, char *buffer, DBINT buf_len)
{
	if (!buffer || buf_len < 1)
		return FAIL;
	size_t room = static_cast<size_t>(buf_len) - 1;
	size_t n = std::min(room, text.size());
	memcpy(buffer, text.data(), n);
	buffer[n] = 0;
	return n == text.size() ? SUCCEED : FAIL;
}

} // namespace

DBINT dbspr1rowlen(DBPROCESS *dbproc)
{
	if (!dbproc || !dbproc->tds_socket)
		return 0;
	std::string text;
	layout(dbproc, line_kind::underline, '-', text);
	// every line of a result has the same width in characters; a character of a value can take
	// several bytes of the locale's encoding, and one more byte is for the terminator
	return static_cast<DBINT>(text.size() * MB_CUR_MAX + 1);
}

RETCODE dbsprhead(DBPROCESS *dbproc, char *buffer, DBINT buf_len)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	std::string text;
	layout(dbproc, line_kind::head, ' ', text);
	return copy_out(text, buffer, buf_len);
}

RETCODE dbsprline(DBPROCESS *dbproc, char *buffer, DBINT buf_len, DBCHAR line_char)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	std::string text;
	layout(dbproc, line_kind::underline, line_char, text);
	return copy_out(text, buffer, buf_len);
}

RETCODE dbspr1row(DBPROCESS *dbproc, char *buffer, DBINT buf_len)
{
	if (!dbproc || !dbproc->tds_socket)
		return FAIL;
	std::string text;
	bool ok = layout(dbproc, line_kind::row, ' ', text);
	RETCODE rc = copy_out(text, buffer, buf_len);
	return ok ? rc : FAIL;
}
