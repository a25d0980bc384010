#ifndef PARAM_BUILDER_H
#define PARAM_BUILDER_H

/*
 * Parameter lists for request tests: each value typed for the connection with
 * tds_set_param_type, as a caller of the request builders prepares it.
 */

#include <string_view>

#include "tds.h"

namespace params {

class List {
public:
	explicit List(TDSSOCKET *tds) : tds_(tds) {}
	~List() { tds_free_param_results(info); }
	List(const List &) = delete;
	List &operator=(const List &) = delete;

	// len < 0: NULL. size < 0: the value's own length (at least 1) as the declared size.
	TDSCOLUMN *add(TDS_SERVER_TYPE type, const void *data, int len, int size = -1, const char *name = nullptr);
	TDSCOLUMN *add_int(TDS_INT v, const char *name = nullptr);
	TDSCOLUMN *add_text(TDS_SERVER_TYPE type, std::string_view s, const char *name = nullptr);
	TDSCOLUMN *add_null(TDS_SERVER_TYPE type, const char *name = nullptr);

	// Hands the list over (to a TDSDYNAMIC, say); the List no longer frees it.
	TDSPARAMINFO *release()
	{
		TDSPARAMINFO *p = info;
		info = nullptr;
		return p;
	}

	TDSPARAMINFO *info = nullptr;

private:
	TDSSOCKET *tds_;
};

} // namespace params

#endif
