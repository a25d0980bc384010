#ifndef SQL_NAME_H
#define SQL_NAME_H

/*
 * What the programs that put names into SQL share: the words a name can only be in brackets,
 * the check of a table name given on the command line, and the copy of an argument.
 */

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
		if (w.size() == name.size() && strncasecmp(name.data(), word, w.size()) == 0)
			return true;
	}
	return false;
}

// [[database.]owner.]table, each part plain, [bracketed] or "quoted": the name goes into
// statements, where anything else would become SQL of its own.
inline bool sql_table_name(const char *s)
{
	const char *const name = s;
	int parts = 0;
	for (;;) {
		if (++parts > 3)
			return false;
		if (*s == '[' || *s == '"') {
			const char close = *s == '[' ? ']' : '"';
			for (++s;; ++s) {
				if (!*s)
					return false;
				if (*s == close) {
					if (s[1] != close)
						break;
					++s;
				}
			}
			++s;
		} else {
			const char *start = s;
			while (isalpha(static_cast<unsigned char>(*s)) || *s == '_' || *s == '#' || *s == '@' ||
			       static_cast<unsigned char>(*s) >= 0x80 ||
			       (s > start && (isdigit(static_cast<unsigned char>(*s)) || *s == '$')))
				++s;
		}
		if (!*s)
			return s > name && s[-1] != '.';
		if (*s++ != '.')
			return false;
	}
}

// Nothing but blanks, or nothing at all: no name to give the server.
inline bool sql_name_blank(const char *s)
{
	while (isspace(static_cast<unsigned char>(*s)))
		++s;
	return !*s;
}

// A copy the program keeps (NULL as empty); without memory for it the program cannot go on.
inline char *copy_arg(const char *s)
{
	char *copy = strdup(s ? s : "");
	if (!copy) {
		fprintf(stderr, "Out of memory!\n");
		exit(1);
	}
	return copy;
}

#endif
