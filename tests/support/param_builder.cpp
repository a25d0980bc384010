/*
 * Builds a parameter list one column at a time, each helper going through add(). That method grows
 * the list, sets type and name, allocates the slot and copies the value in, and it aborts the test
 * program if an allocation fails.
 */
#include "param_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace params {

TDSCOLUMN *List::add(TDS_SERVER_TYPE type, const void *data, int len, int size, const char *name)
{
	info = tds_alloc_param_result(info);
	if (!info)
		std::abort();
	TDSCOLUMN *col = info->columns[info->num_cols - 1];
	tds_set_param_type(tds_, col, type);
	if (name) {
		col->column_namelen = static_cast<TDS_SMALLINT>(strlen(name));
		memcpy(col->column_name, name, strlen(name) + 1);
	}
	const int declared = size >= 0 ? size : std::max(len, 1);
	// The slot is sized for the value, then the declared size is put back: size 5 with len 20
	// allocates 20 bytes but declares 5.
	if (col->column_varint_size != 0 && type != SYBNUMERIC && type != SYBDECIMAL)
		col->column_size = std::max(declared, len); // room for the value in its slot
	if (!tds_alloc_param_data(col))
		std::abort();
	if (col->column_varint_size != 0 && type != SYBNUMERIC && type != SYBDECIMAL)
		col->column_size = declared;
	if (len >= 0) {
		// These types keep a TDSBLOB in the slot, with the value in its own heap buffer.
		if (col->column_varint_size > 2) {
			auto *blob = reinterpret_cast<TDSBLOB *>(col->column_data);
			blob->textvalue = static_cast<TDS_CHAR *>(malloc(len ? len : 1));
			memcpy(blob->textvalue, data, len);
		} else {
			memcpy(col->column_data, data, len);
		}
	}
	col->column_cur_size = len;
	return col;
}

TDSCOLUMN *List::add_int(TDS_INT v, const char *name)
{
	return add(SYBINT4, &v, 4, -1, name);
}

TDSCOLUMN *List::add_text(TDS_SERVER_TYPE type, std::string_view s, const char *name)
{
	return add(type, s.data(), static_cast<int>(s.size()), -1, name);
}

TDSCOLUMN *List::add_null(TDS_SERVER_TYPE type, const char *name)
{
	return add(type, nullptr, -1, -1, name);
}

} // namespace params
