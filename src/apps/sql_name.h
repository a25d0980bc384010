/*
 * Tells whether a name is a word of the SQL that must be bracketed to serve as an identifier. The
 * one function compares the name with a fixed list and keeps no state, so it can be called at any
 * time. The match ignores case and covers the whole name. schemadump's sql_name and tabmover's
 * column_name_sql ask it once a name has passed as plain, so a word missing from the list would go
 * into a statement bare.
 */
#ifndef SQL_NAME_H
#define SQL_NAME_H

/* The words of the servers' SQL that a name can only be in brackets. */

#include <strings.h>

#include <string_view>

inline bool sql_reserved_word(std::string_view name)
{
	static constexpr const char *words[] = {
		"add", "all", "alter", "and", "any", "as", "asc", "authorization", "backup", "begin", "between", "break",
		"browse", "bulk", "by", "cascade", "case", "check", "checkpoint", "close", "clustered", "coalesce", "collate",
		"column", "commit", "compute", "constraint", "contains", "containstable", "continue", "convert", "create",
		"cross", "current", "current_date", "current_time", "current_timestamp", "current_user", "cursor", "database",
		"dbcc", "deallocate", "declare", "default", "delete", "deny", "desc", "disk", "distinct", "distributed",
		"double", "drop", "dummy", "dump", "else", "end", "errlvl", "errorexit", "escape", "except", "exec", "execute",
		"exists", "exit", "external", "fetch", "file", "fillfactor", "for", "foreign", "freetext", "freetexttable",
		"from", "full", "function", "goto", "grant", "group", "having", "holdlock", "identity", "identity_insert",
		"identitycol", "if", "in", "index", "inner", "insert", "intersect", "into", "is", "join", "key", "kill",
		"left", "like", "lineno", "load", "merge", "national", "nocheck", "nonclustered", "not", "null", "nullif",
		"of", "off", "offsets", "on", "open", "opendatasource", "openquery", "openrowset", "openxml", "option", "or",
		"order", "outer", "over", "percent", "pivot", "plan", "precision", "primary", "print", "proc", "procedure",
		"public", "raiserror", "read", "readtext", "reconfigure", "references", "replication", "restore", "restrict",
		"return", "revert", "revoke", "right", "rollback", "rowcount", "rowguidcol", "rule", "save", "schema",
		"select", "session_user", "set", "setuser", "shutdown", "some", "statistics", "system_user", "table",
		"tablesample", "textsize", "then", "to", "top", "tran", "transaction", "trigger", "truncate", "tsequal",
		"union", "unique", "unpivot", "update", "updatetext", "use", "user", "values", "varying", "view", "waitfor",
		"when", "where", "while", "with", "writetext",
	};
	for (const char *word : words) {
		const std::string_view w(word);
		/* Equal sizes are required first: strncasecmp then stays within both, as a string_view
		   need not end in a zero, and orders is not taken for order. An empty name matches
		   nothing. */
		if (w.size() == name.size() && strncasecmp(name.data(), word, w.size()) == 0)
			return true;
	}
	return false;
}

#endif
