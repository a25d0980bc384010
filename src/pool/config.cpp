/*
 * The pool file: one section per pool, read over the [global] section.
 */

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pool.h"

namespace {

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

// A value that reads as 0 (also text that is no number) keeps what was there before.
void set_number(int *member, const char *value)
{
	int n = atoi(value ? value : "");
	// A pool section cannot reset a number to 0: after 600 from [global], a 0 leaves 600. Negative
	// numbers are stored.
	if (n)
		*member = n;
}

} // namespace

// Called back for each option read; param is the TDS_POOL being filled, and unknown options are
// ignored.
void pool_parse(const char *option, const char *value, void *param)
{
	auto *pool = static_cast<TDS_POOL *>(param);

	if (!strcmp(option, "port"))
		set_number(&pool->port, value);
	else if (!strcmp(option, "server"))
		set_text(&pool->server, value);
	else if (!strcmp(option, "user"))
		set_text(&pool->user, value);
	else if (!strcmp(option, "database"))
		set_text(&pool->database, value);
	else if (!strcmp(option, "password"))
		set_text(&pool->password, value);
	else if (!strcmp(option, "max member age"))
		set_number(&pool->max_member_age, value);
	else if (!strcmp(option, "max pool conn"))
		set_number(&pool->max_open_conn, value);
	else if (!strcmp(option, "min pool conn"))
		set_number(&pool->min_open_conn, value);
	else if (!strcmp(option, "login timeout"))
		set_number(&pool->login_timeout, value);
}

int pool_read_conf_file(const char *poolname, TDS_POOL *pool)
{
	FILE *in = fopen(POOL_CONF_FILE, "r");
	if (!in)
		return 0;

	fprintf(stderr, "Found conf file in %s reading sections\n", POOL_CONF_FILE);
	tds_read_conf_section(in, "global", pool_parse, pool);
	// The named section may stand before [global], so the second scan starts from the top; its
	// values replace the global ones.
	rewind(in);
	int found = tds_read_conf_section(in, poolname, pool_parse, pool);
	fclose(in);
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
