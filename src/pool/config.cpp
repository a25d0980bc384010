/*
 * The pool file: one section per pool, read over the [global] section.
 */

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pool.h"

namespace {

/*
 * What the reading of the file needs besides the pool: which section is being read, and
 * where "min pool conn" came from, to name it when it exceeds "max pool conn". The file is
 * read once, at start-up, before anything else runs.
 */
struct conf_reading {
	const char *section = nullptr;
	bool refused = false;
	std::string min_section, min_value;
} reading;

void refuse(const char *option, const char *value, const char *why)
{
	if (reading.refused)
		return;	// the first fault is the one to mend first
	fprintf(stderr, "%s: [%s] %s = %s: %s\n", POOL_CONF_FILE, reading.section ? reading.section : "",
		option, value, why);
	reading.refused = true;
}

// Frees the old string only once the copy exists, so when memory runs out the earlier value stays.
// A null value is stored as an empty string.
void set_text(char **member, const char *value)
{
	char *copy = strdup(value ? value : "");
	if (!copy)
		return;
	free(*member);
	*member = copy;
}

/*
 * A whole decimal number within [lo, hi]: 1 when it was set. A value of 0 keeps what was there before (the
 * [global] value, or unset); anything else that is not such a number stops the pool, since
 * a pool running on a misread setting is worse than one that does not start.
 */
int set_number(int *member, const char *option, const char *value, long lo, long hi)
{
	const char *p = value ? value : "";
	const char *digits = *p == '-' || *p == '+' ? p + 1 : p;
	if (!isdigit(static_cast<unsigned char>(*digits))) {
		refuse(option, p, "not a number");
		return -1;
	}
	errno = 0;
	char *end = nullptr;
	const long n = strtol(p, &end, 10);
	if (*end) {
		refuse(option, p, "not a number");
		return -1;
	}
	if (n == 0 && errno == 0)
		return 0;
	if (errno == ERANGE || n < lo || n > hi) {
		char why[80];
		snprintf(why, sizeof(why), "out of range (%ld to %ld)", lo, hi);
		refuse(option, p, why);
		return -1;
	}
	*member = static_cast<int>(n);
	return 1;
}

void set_switch(int *member, const char *option, const char *value)
{
	static const struct {
		const char *word;
		int on;
	} words[] = {{"yes", 1}, {"no", 0}, {"on", 1}, {"off", 0}, {"true", 1}, {"false", 0}};
	for (const auto &w : words)
		if (value && strcasecmp(value, w.word) == 0) {
			*member = w.on;
			return;
		}
	refuse(option, value ? value : "", "not yes or no");
}

// A second section of a name that is read would silently override the first.
bool sections_unique(FILE *in, const char *poolname)
{
	const int global = tds_count_conf_sections(in, "global");
	rewind(in);
	const int own = tds_count_conf_sections(in, poolname);
	rewind(in);
	const char *twice = global > 1 ? "global" : own > 1 ? poolname : nullptr;
	if (twice)
		fprintf(stderr, "%s: section [%s] appears more than once\n", POOL_CONF_FILE, twice);
	return !twice;
}

} // namespace

void pool_parse(const char *option, const char *value, void *param)
{
	auto *pool = static_cast<TDS_POOL *>(param);

	if (!strcmp(option, "port"))
		set_number(&pool->port, option, value, 1, 65535);
	else if (!strcmp(option, "server"))
		set_text(&pool->server, value);
	else if (!strcmp(option, "user"))
		set_text(&pool->user, value);
	else if (!strcmp(option, "database"))
		set_text(&pool->database, value);
	else if (!strcmp(option, "password"))
		set_text(&pool->password, value);
	else if (!strcmp(option, "max member age"))
		set_number(&pool->max_member_age, option, value, 1, POOL_MAX_SECONDS);
	else if (!strcmp(option, "max pool conn"))
		set_number(&pool->max_open_conn, option, value, 1, POOL_MAX_MEMBERS);
	else if (!strcmp(option, "min pool conn")) {
		if (set_number(&pool->min_open_conn, option, value, 1, POOL_MAX_MEMBERS) > 0) {
			reading.min_section = reading.section ? reading.section : "";
			reading.min_value = value;
		}
	} else if (!strcmp(option, "login timeout"))
		set_number(&pool->login_timeout, option, value, 1, POOL_MAX_SECONDS);
	else if (!strcmp(option, "dump requests"))
		set_switch(&pool->dump_requests, option, value);
}

int pool_read_conf_file(const char *poolname, TDS_POOL *pool)
{
	FILE *in = fopen(POOL_CONF_FILE, "r");
	if (!in)
		return 0;

	fprintf(stderr, "Found conf file in %s reading sections\n", POOL_CONF_FILE);
	if (!sections_unique(in, poolname)) {
		fclose(in);
		return -1;
	}
	reading.section = "global";
	tds_read_conf_section(in, "global", pool_parse, pool);
	rewind(in);
	reading.section = poolname;
	int found = tds_read_conf_section(in, poolname, pool_parse, pool);
	fclose(in);
	reading.section = nullptr;
	if (reading.refused)
		return -1;
	if (found && pool->max_open_conn && pool->min_open_conn > pool->max_open_conn) {
		fprintf(stderr, "%s: [%s] min pool conn = %s: more than max pool conn (%d)\n", POOL_CONF_FILE,
			reading.min_section.c_str(), reading.min_value.c_str(), pool->max_open_conn);
		return -1;
	}
	return found;
}

const char *pool_missing_key(const TDS_POOL *pool)
{
	if (!pool->server || !*pool->server)
		return "server";
	if (!pool->user || !*pool->user)
		return "user";
	// Unlike server and user, an empty password is accepted.
	if (!pool->password)
		return "password";
	// pool_main_loop narrows the port to 16 bits, where 65537 would become 1.
	if (pool->port <= 0 || pool->port > 65535)
		return "port";
	if (pool->max_open_conn <= 0)
		return "max pool conn";
	return nullptr;
}
