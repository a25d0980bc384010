#ifndef SQL_ROWS_H
#define SQL_ROWS_H

/*
 * Every row of a query on the test server (logged in as proc_harness's user), each value as
 * text: the library's conversion, "NULL" for NULL, and for dates and floats their bytes too,
 * so that two tables compare exactly.
 */

#include <string>
#include <vector>

namespace sqlrows {

using Rows = std::vector<std::vector<std::string>>;

Rows query_rows(int port, const std::string &sql);

} // namespace sqlrows

#endif
