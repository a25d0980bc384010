// Resolving a login request into the settings of one connection: velquin.conf, the
// interfaces file, the environment and the request itself, weakest first.

#include "tds.h"
#include "tds_alloc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Builds one connection's settings in layers, where each later layer overwrites what it sets.
// Configuration files come first, with the whole server name looked up and then its host part, and
// the interfaces file serves as fallback when neither is found. Environment variables go over
// that, and the program's own login request comes last. The file readers share one line parser,
// which hands folded key and value pairs to a callback that stores them in the connection. Version
// words that cannot be used are queued per thread during reading and reported once the final
// version is known.
#define SYSCONFDIR "/usr/local/etc"
#define SYSTEM_CONF_FILE SYSCONFDIR "/velquin.conf"

// File named by the program through tds_set_interfaces_file_loc, or null. It is tried in both
// roles: first as a configuration file by tds_read_conf_file, then as an interfaces file by
// tds_read_interfaces.
static char *interf_file = nullptr;

// Initialised by position, so the values must stay in the order of the members of
// TDS_COMPILETIME_SETTINGS.
static const TDS_COMPILETIME_SETTINGS settings = {
	TDS_VERSION_NO, SYSCONFDIR, "unknown", 0, 0, 1, 1, "5.0", 1, 1,
};

static bool tds_config_login(TDSCONNECTION *connection, TDSLOGIN *login);
static int tds_try_conf_file(const char *path, const char *how, const char *server, TDSCONNECTION *connection);
static int tds_read_conf_sections(FILE *in, const char *server, TDSCONNECTION *connection);
static void tds_config_encryption(const char *value, TDSCONNECTION *connection);
static void tds_config_env_tdsver(TDSCONNECTION *connection);
static void tds_config_env_tdsdump(TDSCONNECTION *connection);
static void tds_config_env_tdsport(TDSCONNECTION *connection);
static void tds_config_env_tdshost(TDSCONNECTION *connection);
static int parse_server_name_for_port(TDSCONNECTION *connection, TDSLOGIN *login);
static int tds_read_interfaces(const char *server, TDSCONNECTION *connection);
static int tds_lookup_port(const char *portname);

// Numbers of the files read like atoi, but without its overflow: the value saturates.
namespace {

// Version words this library cannot speak, kept from the reading of the configuration until
// the end of tds_read_config_info, where the program's handlers are told of them.
struct BadVersion {
	// Not owned: the callers pass string literals, which outlive the list.
	const char *source;
	std::string word;
	bool above;	// a known version above the highest spoken: lowered to 7.1
};
// One list per thread, so logins running in parallel do not mix their words. It is needed because
// the parsing callback has no socket through which to reach an error handler.
thread_local std::vector<BadVersion> bad_versions;

// Major version in the high byte, minor in the low one: 0x701 is 7.1.
constexpr TDS_USMALLINT highest_version = 0x701;

// A version word from a configuration source: known words below the highest set the
// version, a higher one sets the highest, any other word leaves it as it was.
void config_version_word(const char *word, TDSCONNECTION *connection, const char *source)
{
	// Null for the connection makes this a pure lookup, so the version is not stored before it has
	// been checked against the highest one.
	TDS_USMALLINT v = tds_config_verstr(word, nullptr);
	// The lookup returns 0 for an unknown word and also for "0.0", so that word is told apart by
	// its text. "7.2" gives 0x702, is known but too high, and ends as 0x701; "9.9" gives 0 and
	// leaves the connection as it was.
	const bool known = v != 0 || !strcmp(word, "0.0");
	if (!known || v > highest_version) {
		// The cut to 32 characters keeps the report inside its 200-byte buffer however long the
		// configured word is.
		BadVersion b{source, std::string(word).substr(0, 32), known};
		bool seen = false;
		for (const BadVersion &o : bad_versions)
			seen = seen || (o.source == b.source && o.word == b.word);
		// The same section can be read several times in one call, because every file tried applies
		// its [global] part again. Repeats are dropped and at most four words are kept, so the
		// handler is not flooded.
		if (!seen && bad_versions.size() < 4)
			bad_versions.push_back(b);
		if (!known)
			return;
		v = highest_version;
	}
	if (connection)
		connection->tds_version = v;
}

// Must run after the login request has been applied, since the text for an unknown word names the
// version that is finally in force. Without a socket the words are discarded.
void report_bad_versions(TDSSOCKET *tds, const TDSCONNECTION *connection)
{
	std::vector<BadVersion> bad;
	// Taking the list out first empties it even when nothing is reported, and it lets the loop run
	// over a private copy: an error handler that itself reads a configuration on this thread would
	// otherwise change the vector during the iteration.
	bad.swap(bad_versions);
	if (!tds)
		return;
	const int v = connection->tds_version;
	for (const BadVersion &b : bad) {
		char text[200];
		if (b.above)
			snprintf(text, sizeof(text), "TDS version \"%s\" from %s is not supported; using 7.1", b.word.c_str(),
				 b.source);
		else if (v == 0)
			snprintf(text, sizeof(text),
				 "TDS version \"%s\" from %s is not recognized; the version will be probed", b.word.c_str(),
				 b.source);
		else
			snprintf(text, sizeof(text), "TDS version \"%s\" from %s is not recognized; using %d.%d",
				 b.word.c_str(), b.source, v >> 8, v & 0xff);
		tdserror_text(tds->tds_ctx, tds, TDSEVERDOWN, 0, text);
	}
}

} // namespace

// Text after the leading digits is ignored, so "1433abc" gives 1433, and text without leading
// digits gives 0. Numbers too large come back as the limits of long long, which the range checks
// of the callers then reject.
static long long read_number(const char *s)
{
	return strtoll(s, nullptr, 10);
}

// A port given as text: 0 for none; a number outside 1-65535 is refused (-1) rather than
// truncated, which would silently connect to some other port.
static int checked_port(const char *text)
{
	// Zero also covers empty text and words, which is what lets tds_lookup_port go on to try a
	// service name. As an example of the refused range, 70000 gives -1, while cut to 16 bits it
	// would have become port 4464.
	long long v = read_number(text);
	if (v == 0)
		return 0;
	if (v < 1 || v > 65535) {
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: port %s is outside 1-65535; refused.\n", text);
		return -1;
	}
	return (int) v;
}

/*
 * A server whose settings name a host but no port (none, 0, or not a number) would otherwise
 * fail with no word: the report names the server and what to set. It goes to the program's
 * error handler as a connection error, with its own text.
 */
static void tds_report_missing_port(TDSSOCKET *tds, const char *server)
{
	// Without a context or an error handler there is nobody to tell, so nothing is formatted.
	const TDSCONTEXT *ctx = tds ? tds->tds_ctx : nullptr;
	if (!ctx || !ctx->err_handler)
		return;
	char *text = nullptr;
	if (tds_asprintf(&text,
		     "Server '%s' has no usable port: set \"port\" (1 to 65535) or \"instance\" in its "
		     "velquin.conf section, or write the port after the server name",
		     server) < 0)
		return;
	tdserror_text(ctx, tds, TDSECONN, 0, text);
	free(text);
}

// Returns an allocated path that the caller must free, or null when the home directory is unknown
// or memory runs out.
static char *tds_get_home_file(const char *file)
{
	char *home = tds_get_homedir();
	if (!home)
		return nullptr;
	char *path = nullptr;
	if (tds_asprintf(&path, "%s/%s", home, file) < 0)
		path = nullptr;
	free(home);
	return path;
}

// Returns a new connection that the caller owns, or null when it cannot be allocated or a setting
// of the request cannot be copied. A server that was not found does not give null: it is reported
// through the error handler and the connection is still returned. The request can be changed too,
// since a port written in the server name is stored in login->port.
TDSCONNECTION *tds_read_config_info(TDSSOCKET *tds, TDSLOGIN *login, TDSLOCALE *locale)
{
	TDSCONNECTION *connection = tds_alloc_connection(locale);
	if (!connection)
		return nullptr;
	// Drops words left by an earlier call on this thread that ended before its report.
	bad_versions.clear();

	// Remembers whether this call opened the trace, so that only then it prints the final list and
	// closes the trace again.
	bool opened = false;
	if (const char *s = getenv("TDSDUMPCONFIG")) {
		if (*s) {
			// A non-empty variable names the trace file; an empty one asks for a file of this
			// process, with the process id as its suffix.
			opened = tdsdump_open(s) != 0;
		} else {
			char *path = nullptr;
			if (tds_asprintf(&path, "/tmp/tdsconfig.log.%d", (int) getpid()) >= 0) {
				opened = tdsdump_open(path) != 0;
				free(path);
			}
		}
	}

	const char *server = tds_dstr_cstr(&login->server_name);
	TDSDUMP_LOG(TDS_DBG_INFO1, "Getting connection information for [%s].\n", server);
	TDSDUMP_LOG(TDS_DBG_INFO1, "Attempting to read conf files.\n");
	// The name is looked up whole before it is split, so a section may itself be called "db1:5000"
	// or "db1\sales".
	int found = tds_read_conf_file(connection, server);

	if (!found && parse_server_name_for_port(connection, login)) {
		// A copy, because the "asa database" key can replace server_name while the files are being
		// read, and the host is still needed for the address lookup.
		std::string host(tds_dstr_cstr(&connection->server_name));
		found = tds_read_conf_file(connection, host.c_str());
		char ip[17];
		// A host without a section of its own is still accepted when it resolves, and then the
		// interfaces file is not consulted.
		if (!found && tds_lookup_host(host.c_str(), ip)) {
			tds_dstr_copy(&connection->server_host_name, host.c_str());
			tds_dstr_copy(&connection->ip_addr, ip);
			found = 1;
		}
		// Reading the files again re-applied their [global] sections; the port or
		// instance written into the name is stronger than those, so split once more.
		parse_server_name_for_port(connection, login);
	}

	if (!found) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "Failed in reading conf file.  Trying interface files.\n");
		if (!tds_read_interfaces(server, connection)) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "Failed to find [%s] in configuration files; trying '%s' instead.\n",
			      server, tds_dstr_cstr(&connection->server_name));
			// tds_read_interfaces returns 0 even when it resolved the server name directly, so the
			// address decides whether there is an error to report.
			if (tds_dstr_isempty(&connection->ip_addr))
				tdserror(tds ? tds->tds_ctx : nullptr, tds, TDSEINTF, 0);
		}
	}

	// This order sets the precedence: environment over files, then the request over both. Swapping
	// the two calls would let a variable such as TDSVER override what the program asked for.
	tds_fix_connection(connection);
	if (!tds_config_login(connection, login)) {
		if (opened)
			tdsdump_close();
		tds_free_connection(connection);
		return nullptr;
	}
	report_bad_versions(tds, connection);

	// A refused port (outside 1-65535) is reported by the login itself.
	if (!tds_dstr_isempty(&connection->ip_addr) && tds_dstr_isempty(&connection->instance_name) &&
	    connection->port == 0)
		tds_report_missing_port(tds, server);

	// Printed only into a trace opened here, which is closed before the connection's own dump file
	// is opened below. The two traces therefore do not run into each other.
	if (opened) {
		// The password is never part of this list.
		TDSDUMP_LOG(TDS_DBG_INFO1, "Final connection parameters:\n");
		auto str = [](const char *label, const DSTR *v) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "\t%20s = %s\n", label, tds_dstr_cstr(v));
		};
		auto num = [](const char *label, int v) { TDSDUMP_LOG(TDS_DBG_INFO1, "\t%20s = %d\n", label, v); };
		str("server_name", &connection->server_name);
		str("server_host_name", &connection->server_host_name);
		str("ip_addr", &connection->ip_addr);
		str("instance_name", &connection->instance_name);
		num("port", connection->port);
		num("major_version", connection->tds_version >> 8);
		num("minor_version", connection->tds_version & 0xff);
		num("block_size", connection->block_size);
		str("language", &connection->language);
		str("server_charset", &connection->server_charset);
		num("connect_timeout", connection->connect_timeout);
		str("client_host_name", &connection->client_host_name);
		str("client_charset", &connection->client_charset);
		str("app_name", &connection->app_name);
		str("user_name", &connection->user_name);
		str("library", &connection->library);
		num("bulk_copy", connection->bulk_copy);
		num("suppress_language", connection->suppress_language);
		num("encrypt level", connection->encryption_level);
		num("query_timeout", connection->query_timeout);
		str("database", &connection->database);
		str("dump_file", &connection->dump_file);
		TDSDUMP_LOG(TDS_DBG_INFO1, "\t%20s = %x\n", "debug_flags", connection->debug_flags);
		num("text_size", connection->text_size);
		num("broken_dates", connection->broken_dates);
		num("emul_little_endian", connection->emul_little_endian);
		str("server_realm_name", &connection->server_realm_name);
		tdsdump_close();
	}

	// A dump that is already open is left alone. The flags are copied to the global ones before
	// opening, and only when non-zero, so an unset value does not clear what is in force.
	if (!tds_dstr_isempty(&connection->dump_file) && !tdsdump_isopen()) {
		if (connection->debug_flags)
			tds_debug_flags = connection->debug_flags;
		tdsdump_open(tds_dstr_cstr(&connection->dump_file));
	}
	return connection;
}

// Applies the environment layer. A variable that is not set leaves the setting from the files as
// it was.
void tds_fix_connection(TDSCONNECTION *connection)
{
	tds_config_env_tdsver(connection);
	tds_config_env_tdsdump(connection);
	tds_config_env_tdsport(connection);
	tds_config_env_tdshost(connection);
}

static void tds_config_env_tdsver(TDSCONNECTION *connection)
{
	const char *s = getenv("TDSVER");
	if (!s)
		return;
	config_version_word(s, connection, "TDSVER");
	TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'tdsver' to %s from $TDSVER.\n", s);
}

static void tds_config_env_tdsdump(TDSCONNECTION *connection)
{
	const char *s = getenv("TDSDUMP");
	if (!s)
		return;
	// An empty variable switches the dump on with a file name made from the process id; a
	// non-empty one is the name itself.
	if (*s) {
		tds_dstr_copy(&connection->dump_file, s);
	} else {
		char *path = nullptr;
		if (tds_asprintf(&path, "/tmp/velquin.log.%d", (int) getpid()) < 0)
			return;
		tds_dstr_set(&connection->dump_file, path);
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'dump_file' to '%s' from $TDSDUMP.\n", tds_dstr_cstr(&connection->dump_file));
}

static void tds_config_env_tdsport(TDSCONNECTION *connection)
{
	const char *s = getenv("TDSPORT");
	if (!s)
		return;
	// The value may be a number or a service name. The instance is dropped because port and
	// instance are two ways of finding the same server, and the variable is meant to win over an
	// instance from the files.
	connection->port = tds_lookup_port(s);
	tds_dstr_free(&connection->instance_name);
	TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'port' to %s from $TDSPORT.\n", s);
}

static void tds_config_env_tdshost(TDSCONNECTION *connection)
{
	const char *s = getenv("TDSHOST");
	if (!s)
		return;
	char ip[17];
	tds_lookup_host(s, ip);
	tds_dstr_copy(&connection->server_host_name, s);
	tds_dstr_copy(&connection->ip_addr, ip);
	TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'ip_addr' to %s (%s) from $TDSHOST.\n", ip, s);
}

// Splits "host:port" or "host\instance" and returns 1, or 0 when there is no separator with a host
// in front of it or a copy fails. "db1:5000" gives server_name "db1" and port 5000; "db1\sales"
// gives "db1", instance "sales" and port 0. The last separator counts, and a colon is tried before
// a backslash. It reads the name from the request, so it can be called again with the same result.
static int parse_server_name_for_port(TDSCONNECTION *connection, TDSLOGIN *login)
{
	// Work on a copy: the request's name is the source and the connection gets its host part.
	std::string server(tds_dstr_cstr(&login->server_name));
	size_t sep = server.rfind(':');
	if (sep != std::string::npos && sep != 0) {
		int port = checked_port(server.c_str() + sep + 1);
		// Stored in the request as well, because tds_config_login later copies a non-zero
		// login->port over whatever the files and TDSPORT have set. A refused port is -1, which is
		// non-zero and so survives that step too.
		connection->port = login->port = port;
		tds_dstr_free(&connection->instance_name);
	} else {
		sep = server.rfind('\\');
		if (sep == std::string::npos || sep == 0)
			return 0;
		if (!tds_dstr_copy(&connection->instance_name, server.c_str() + sep + 1))
			return 0;
		// A port left from [global] would compete with the instance just set.
		connection->port = 0;
	}
	if (!tds_dstr_copyn(&connection->server_name, server.c_str(), sep))
		return 0;
	return 1;
}

// An empty source means "not set by the program": it keeps the value found so far and counts as
// success. False therefore means only that a copy failed.
static bool copy_if_set(DSTR *to, const DSTR *from)
{
	return tds_dstr_isempty(from) || tds_dstr_dup(to, from);
}

// False when a setting of the program's could not be copied: a login without its user,
// password or character set must not go ahead.
static bool tds_config_login(TDSCONNECTION *connection, TDSLOGIN *login)
{
	if (!copy_if_set(&connection->server_name, &login->server_name))
		return false;
	// Zero stands for "not set" in the numeric members here and below, so a request cannot use
	// zero to undo a value from the files.
	if (login->tds_version)
		connection->tds_version = login->tds_version;
	if (!copy_if_set(&connection->language, &login->language) ||
	    !copy_if_set(&connection->server_charset, &login->server_charset))
		return false;
	if (!tds_dstr_isempty(&login->client_charset)) {
		if (!tds_dstr_dup(&connection->client_charset, &login->client_charset))
			return false;
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_config_login: %s is %s.\n", "client_charset",
		      tds_dstr_cstr(&connection->client_charset));
	}
	if (!tds_dstr_isempty(&login->database)) {
		if (!tds_dstr_dup(&connection->database, &login->database))
			return false;
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_config_login: %s is %s.\n", "database_name",
		      tds_dstr_cstr(&connection->database));
	}
	if (!copy_if_set(&connection->client_host_name, &login->client_host_name) ||
	    !copy_if_set(&connection->app_name, &login->app_name) ||
	    !copy_if_set(&connection->user_name, &login->user_name))
		return false;
	if (!tds_dstr_isempty(&login->password)) {
		tds_dstr_zero(&connection->password);
		if (!tds_dstr_dup(&connection->password, &login->password))
			return false;
	}
	if (!copy_if_set(&connection->library, &login->library))
		return false;
	if (login->encryption_level)
		connection->encryption_level = login->encryption_level;
	// The request can only switch these two flags on; a zero leaves the connection's value.
	if (login->suppress_language)
		connection->suppress_language = 1;
	if (login->bulk_copy)
		connection->bulk_copy = 1;
	if (login->block_size)
		connection->block_size = login->block_size;
	if (login->port)
		connection->port = login->port;
	if (login->connect_timeout)
		connection->connect_timeout = login->connect_timeout;
	if (login->query_timeout)
		connection->query_timeout = login->query_timeout;
	// Copied without a test, so the request's capabilities replace the connection's every time.
	memcpy(connection->capabilities, login->capabilities, TDS_MAX_CAPABILITY);
	return true;
}

// Tries the files in a fixed order and stops at the first one with a section for the server. A
// file that can be opened but lacks the section is not without effect: its [global] settings stay
// in the connection, and a file tried later can overwrite them.
int tds_read_conf_file(TDSCONNECTION *connection, const char *server)
{
	int found = 0;
	if (interf_file)
		found = tds_try_conf_file(interf_file, "set programmatically", server, connection);

	if (!found) {
		if (const char *path = getenv("VELQUINCONF"))
			found = tds_try_conf_file(path, "(from $VELQUINCONF)", server, connection);
		else
			TDSDUMP_LOG(TDS_DBG_INFO2, "... $VELQUINCONF not set.  Trying $VELQUIN/etc.\n");
	}
	if (!found) {
		if (const char *dir = getenv("VELQUIN")) {
			char *path = nullptr;
			if (tds_asprintf(&path, "%s/etc/velquin.conf", dir) >= 0) {
				found = tds_try_conf_file(path, "(from $VELQUIN/etc)", server, connection);
				free(path);
			}
		} else {
			TDSDUMP_LOG(TDS_DBG_INFO2, "... $VELQUIN not set.  Trying $HOME.\n");
		}
	}
	if (!found) {
		if (char *path = tds_get_home_file(".velquin.conf")) {
			found = tds_try_conf_file(path, "(.velquin.conf)", server, connection);
			free(path);
		} else {
			TDSDUMP_LOG(TDS_DBG_INFO2, "... Error getting ~/.velquin.conf.  Trying %s.\n", SYSTEM_CONF_FILE);
		}
	}
	if (!found)
		found = tds_try_conf_file(SYSTEM_CONF_FILE, "(default)", server, connection);
	return found;
}

static int tds_try_conf_file(const char *path, const char *how, const char *server, TDSCONNECTION *connection)
{
	FILE *in = fopen(path, "r");
	if (!in) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "Could not open '%s' (%s).\n", path, how);
		return 0;
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "Found conf file '%s' %s.\n", path, how);
	int found = tds_read_conf_sections(in, server, connection);
	if (found)
		TDSDUMP_LOG(TDS_DBG_INFO1, "Success: [%s] defined in %s.\n", server, path);
	else
		TDSDUMP_LOG(TDS_DBG_INFO2, "[%s] not found.\n", server);
	fclose(in);
	return found;
}

static int tds_read_conf_sections(FILE *in, const char *server, TDSCONNECTION *connection)
{
	// [global] goes first so that the server's own section overrides it, wherever the two stand in
	// the file.
	tds_read_conf_section(in, "global", tds_parse_conf_section, connection);
	// An empty name has no section to look for; the [global] settings are kept, but the result is
	// "not found".
	if (!server[0])
		return 0;
	// The first pass read to the end of the file, so without this the second one would see no
	// lines.
	rewind(in);
	// Taken after [global] and before the server's section, so the message below appears only when
	// that section brought in both a port and an instance.
	bool had_instance = !tds_dstr_isempty(&connection->instance_name);
	bool had_port = connection->port != 0;
	int found = tds_read_conf_section(in, server, tds_parse_conf_section, connection);
	if (!had_instance && !had_port && connection->port && !tds_dstr_isempty(&connection->instance_name))
		TDSDUMP_LOG(TDS_DBG_ERROR, "error: cannot specify both port %d and instance %s.\n", connection->port,
		      tds_dstr_cstr(&connection->instance_name));
	return found;
}

namespace {

/*
 * The next line of the file that says something, as its key (lower case, inner runs of white
 * space as one blank, outer ones dropped; a section header is its key, "[name]") and its value
 * (after "=", up to a comment, blanks folded the same way). False at the end of the file.
 */
bool next_conf_line(FILE *in, char (&option)[256], char (&value)[256])
{
	// The key and value buffers are as large as this one. Each character stored comes from at
	// least one character read, a folded blank included, so neither can overflow.
	char line[256];
	while (fgets(line, sizeof(line), in)) {
		const char *s = line;
		while (*s && isspace((unsigned char) *s))
			s++;
		// A key is not cut at these characters; they start a comment only at the beginning of a
		// line or inside a value.
		if (*s == ';' || *s == '#')
			continue;

		size_t p = 0;
		// Holds back a run of white space until another character follows. Leading runs are
		// dropped because nothing is stored yet, trailing ones because nothing follows: "  TDS
		// Version = 7.1 ; x" gives "tds version" and "7.1".
		bool blank = false;
		for (; *s && *s != '='; s++) {
			unsigned char c = (unsigned char) *s;
			if (isspace(c)) {
				blank = p > 0;
			} else {
				if (blank)
					option[p++] = ' ';
				blank = false;
				option[p++] = (char) tolower(c);
			}
		}
		option[p] = 0;
		// Skips blank lines and lines that start with "=".
		if (!p)
			continue;

		p = 0;
		if (*s == '=') {
			s++;
			while (*s && isspace((unsigned char) *s))
				s++;
			blank = false;
			for (; *s && *s != ';' && *s != '#'; s++) {
				unsigned char c = (unsigned char) *s;
				if (isspace(c)) {
					blank = p > 0;
				} else {
					if (blank)
						value[p++] = ' ';
					blank = false;
					value[p++] = (char) c;
				}
			}
		}
		value[p] = 0;
		return true;
	}
	return false;
}

// The name of the section a header line opens, or NULL when the line is a key.
const char *section_header(char (&option)[256])
{
	if (option[0] != '[')
		return nullptr;
	char *name = option + 1;
	// Cuts the bracket off in place, so the result points into the caller's buffer and is valid
	// only until the next line is read.
	if (char *end = strchr(name, ']'))
		*end = 0;
	return name;
}

} // namespace

// Reads from the current position to the end of the file and does not rewind, so a caller wanting
// a second section must do that itself. Returns 1 if the header occurs, even with no keys under
// it. Sections of the same name are all applied in file order, so with a callback that overwrites,
// the last value wins.
int tds_read_conf_section(FILE *in, const char *section, TDSCONFPARSE tds_conf_parse, void *param)
{
	char option[256], value[256];
	bool insection = false;
	int found = 0;

	TDSDUMP_LOG(TDS_DBG_INFO1, "Looking for section %s.\n", section);
	while (next_conf_line(in, option, value)) {
		if (const char *name = section_header(option)) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "\tFound section %s.\n", name);
			// Headers arrive in lower case from next_conf_line while the wanted name may be in any
			// case.
			insection = strcasecmp(name, section) == 0;
			if (insection) {
				TDSDUMP_LOG(TDS_DBG_INFO1, "Got a match.\n");
				found = 1;
			}
		} else if (insection) {
			tds_conf_parse(option, value, param);
		}
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "\tReached EOF\n");
	return found;
}

// Counts header lines from the current position on; the contents of the sections are not looked
// at.
int tds_count_conf_sections(FILE *in, const char *section)
{
	char option[256], value[256];
	int count = 0;
	while (next_conf_line(in, option, value)) {
		const char *name = section_header(option);
		if (name && strcasecmp(name, section) == 0)
			++count;
	}
	return count;
}

static const struct {
	const char *value;
	int to_return;
} boolean_values[] = {
	{"yes", 1}, {"no", 0}, {"on", 1}, {"off", 0}, {"true", 1}, {"false", 0},
};

// Takes the six words of the table in any case. Everything else is 0, including "1".
int tds_config_boolean(const char *value)
{
	for (const auto &b : boolean_values)
		if (strcasecmp(value, b.value) == 0)
			return b.to_return;
	TDSDUMP_LOG(TDS_DBG_INFO1, "UNRECOGNIZED boolean value: '%s'. Treating as 'no'.\n", value);
	return 0;
}

static void tds_config_encryption(const char *value, TDSCONNECTION *connection)
{
	TDS_ENCRYPTION_LEVEL lvl = TDS_ENCRYPTION_OFF;
	if (!strcasecmp(value, "off"))
		lvl = TDS_ENCRYPTION_OFF;
	else if (!strcasecmp(value, "request"))
		lvl = TDS_ENCRYPTION_REQUEST;
	else if (!strcasecmp(value, "require"))
		lvl = TDS_ENCRYPTION_REQUIRE;
	else
		TDSDUMP_LOG(TDS_DBG_INFO1, "UNRECOGNIZED option value '%s'...ignoring.\n", value);
	connection->encryption_level = (TDS_TINYINT) lvl;
}

// Keys that look like secrets keep their values out of the configuration trace.
static bool secret_key(const char *option)
{
	// A plain search is enough because the keys have already been put in lower case; "password" is
	// caught by its first four letters.
	return strstr(option, "pass") || strstr(option, "pwd");
}

// Callback for tds_read_conf_section; param must be a TDSCONNECTION. Keys must come in lower case
// with single blanks, as next_conf_line delivers them, since they are compared exactly. An unknown
// key is logged and skipped, so it does not stop the rest of the section from being read.
void tds_parse_conf_section(const char *option, const char *value, void *param)
{
	TDSCONNECTION *connection = (TDSCONNECTION *) param;
	TDSDUMP_LOG(TDS_DBG_INFO1, "\t%s = '%s'\n", option, secret_key(option) ? "********" : value);

	if (!strcmp(option, "tds version")) {
		config_version_word(value, connection, "\"tds version\"");
	} else if (!strcmp(option, "host")) {
		char ip[17];
		TDSDUMP_LOG(TDS_DBG_INFO1, "Found host entry %s.\n", value);
		tds_dstr_copy(&connection->server_host_name, value);
		if (tds_lookup_host(value, ip)) {
			tds_dstr_copy(&connection->ip_addr, ip);
			TDSDUMP_LOG(TDS_DBG_INFO1, "IP addr is %s.\n", ip);
		} else {
			// Clears an address left by an earlier section or file, which would otherwise be
			// paired with the new host name.
			tds_dstr_free(&connection->ip_addr);
		}
	} else if (!strcmp(option, "port")) {
		// Zero keeps the port set before. A refused port is stored as -1, so the bad entry is not
		// silently replaced by an earlier port.
		if (int port = checked_port(value))
			connection->port = port;
	} else if (!strcmp(option, "instance")) {
		tds_dstr_copy(&connection->instance_name, value);
	} else if (!strcmp(option, "initial block size")) {
		long long v = read_number(value);
		// Values outside 512 to 65535 are ignored and the earlier size stays. The upper limit is
		// the largest value that fits in 16 bits.
		if (v >= 512 && v <= 65535)
			connection->block_size = (int) v;
	} else if (!strcmp(option, "timeout") || !strcmp(option, "query timeout")) {
		// Only positive values that fit an int are taken, here and for the next two keys, so a
		// zero in the file does not reset an earlier value.
		if (long long v = read_number(value); v > 0 && v <= INT_MAX)
			connection->query_timeout = (int) v;
	} else if (!strcmp(option, "connect timeout")) {
		if (long long v = read_number(value); v > 0 && v <= INT_MAX)
			connection->connect_timeout = (int) v;
	} else if (!strcmp(option, "text size")) {
		if (long long v = read_number(value); v > 0 && v <= INT_MAX)
			connection->text_size = (int) v;
	} else if (!strcmp(option, "charset")) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "%s is %s.\n", "charset", value);
		tds_dstr_copy(&connection->server_charset, value);
	} else if (!strcmp(option, "client charset")) {
		tds_dstr_copy(&connection->client_charset, value);
		TDSDUMP_LOG(TDS_DBG_INFO1, "tds_parse_conf_section: %s is %s.\n", "client_charset", value);
	} else if (!strcmp(option, "language")) {
		tds_dstr_copy(&connection->language, value);
	} else if (!strcmp(option, "encryption")) {
		tds_config_encryption(value, connection);
	} else if (!strcmp(option, "dump file")) {
		tds_dstr_copy(&connection->dump_file, value);
	} else if (!strcmp(option, "dump file append")) {
		// A global, not a member of the connection: the setting applies to the whole process.
		tds_g_append_mode = tds_config_boolean(value);
	} else if (!strcmp(option, "debug flags")) {
		char *end;
		errno = 0;
		// Base 0 accepts hexadecimal and octal: "0x10" is 16 and "010" is 8. The test below wants
		// the whole text to be a number and rejects the two limits, which is where an overflow
		// ends.
		long long flags = strtoll(value, &end, 0);
		if (*value && !*end && flags != LLONG_MIN && flags != LLONG_MAX)
			connection->debug_flags = (int) flags;
	} else if (!strcmp(option, "emulate little endian")) {
		connection->emul_little_endian = tds_config_boolean(value);
	} else if (!strcmp(option, "swap broken dates")) {
		connection->broken_dates = tds_config_boolean(value);
	} else if (!strcmp(option, "use ntlmv2")) {
		connection->use_ntlmv2 = tds_config_boolean(value);
	} else if (!strcmp(option, "enable gssapi delegation")) {
		connection->gssapi_use_delegation = tds_config_boolean(value);
	} else if (!strcmp(option, "realm")) {
		tds_dstr_copy(&connection->server_realm_name, value);
	} else if (!strcmp(option, "asa database")) {
		tds_dstr_copy(&connection->server_name, value);
	} else {
		TDSDUMP_LOG(TDS_DBG_INFO1, "UNRECOGNIZED option '%s' ... ignoring.\n", option);
	}
}

static const struct {
	// Room for three characters and the terminating zero, so a longer word needs a larger array.
	// Several words may share a version: "80", "8.0" and "7.1" all mean 0x701.
	char value[4];
	TDS_USMALLINT version;
} tds_versions[] = {
	{"42", 0x402}, {"46", 0x406}, {"50", 0x500}, {"70", 0x700}, {"80", 0x701},
	{"4.2", 0x402}, {"4.6", 0x406}, {"5.0", 0x500}, {"7.0", 0x700}, {"8.0", 0x701},
	{"7.1", 0x701}, {"7.2", 0x702}, {"0.0", 0},
};

// Exact lookup, storing the version only when a connection is given. An unknown word returns 0 and
// changes nothing; "0.0" also returns 0 but does store it.
TDS_USMALLINT tds_config_verstr(const char *tdsver, TDSCONNECTION *connection)
{
	for (const auto &v : tds_versions) {
		if (strcmp(tdsver, v.value) != 0)
			continue;
		if (connection)
			connection->tds_version = v.version;
		TDSDUMP_LOG(TDS_DBG_INFO1, "Setting tds version to %s (0x%0x) from $TDSVER.\n", tdsver, v.version);
		return v.version;
	}
	return 0;
}

// Keeps its own copy of the name. Null or an empty name removes the setting and succeeds; 0 is
// returned only when the copy cannot be allocated, and then no file is set.
int tds_set_interfaces_file_loc(const char *interf)
{
	free(interf_file);
	interf_file = nullptr;
	if (!interf || !*interf)
		return 1;
	interf_file = tds_strdup(interf);
	return interf_file ? 1 : 0;
}

int tds_default_port(int major, int minor)
{
	// Version 5.x and 4.x other than 4.6 give 4000; everything else gives 1433. So 4.2 and 5.0 use
	// 4000, while 4.6, 7.0 and 7.1 use 1433.
	return (major == 5 || (major == 4 && minor != 6)) ? 4000 : 1433;
}

const TDS_COMPILETIME_SETTINGS *tds_get_compiletime_settings(void)
{
	return &settings;
}

/* ---- interfaces file and address lookup ---- */

static int hexdigit(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// Setting this bit turns "A" to "F" into lower case, so one range check serves both.
	c |= 0x20;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return 0;
}

// Reads exactly two characters, which the caller must have checked to exist: "1A" gives 1 * 16 +
// 10 = 26.
static int hex2num(const char *hex)
{
	return hexdigit((unsigned char) hex[0]) * 16 + hexdigit((unsigned char) hex[1]);
}

static void set_field(char (&field)[255], const char *text)
{
	snprintf(field, sizeof(field), "%s", text);
}

// Looks for the entry whose name starts a line and equals host exactly, case included, then reads
// the indented "query" lines under it. The scan goes on to the end of the file, so the last usable
// line decides. The connection is changed only after the loop and only when something was found.
static int search_interface_file(TDSCONNECTION *connection, const char *dir, const char *file, const char *host)
{
	TDSDUMP_LOG(TDS_DBG_INFO1, "Searching interfaces file %s/%s.\n", dir, file);
	if (!file[0])
		return 0;
	std::string path = dir[0] ? std::string(dir) + "/" + file : std::string(file);

	FILE *in = fopen(path.c_str(), "r");
	if (!in) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "Couldn't open %s.\n", path.c_str());
		return 0;
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "Interfaces file %s opened.\n", path.c_str());

	char line[254];
	char tmp_ver[255] = "", tmp_host[255] = "", tmp_port[255] = "";
	bool in_entry = false;
	int found = 0;
	static const char sep[] = "\n\t ";
	while (fgets(line, sizeof(line), in)) {
		if (line[0] == '#')
			continue;
		char *save = nullptr;
		// A line starting in the first column begins another entry and ends the current one. A
		// blank line starts with white space, so it does not end an entry.
		if (!isspace((unsigned char) line[0])) {
			const char *name = strtok_r(line, sep, &save);
			in_entry = name && strcmp(name, host) == 0;
			if (in_entry)
				TDSDUMP_LOG(TDS_DBG_INFO1, "Found matching entry for host %s.\n", host);
			continue;
		}
		if (!in_entry)
			continue;
		const char *field = strtok_r(line, sep, &save);
		if (!field || strcmp(field, "query") != 0)
			continue;
		const char *proto = strtok_r(nullptr, sep, &save);
		if (!proto)
			continue;
		if (!strcmp(proto, "tli")) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "TLI service.\n");
			// The two fields before the address are stepped over; only the address is used.
			const char *f3 = strtok_r(nullptr, sep, &save);
			const char *f4 = f3 ? strtok_r(nullptr, sep, &save) : nullptr;
			const char *addr = f4 ? strtok_r(nullptr, sep, &save) : nullptr;
			if (!addr)
				continue;
			tmp_ver[0] = tmp_host[0] = tmp_port[0] = 0;
			// Port and address end at character 18: four hex digits of port from offset 6, eight
			// of IPv4 address from offset 10. Port digits 0fa0 give 15 * 256 + 160 = 4000, and
			// 0a000105 gives 10.0.1.5.
			if (strlen(addr) >= 18) {
				snprintf(tmp_port, sizeof(tmp_port), "%d", hex2num(addr + 6) * 256 + hex2num(addr + 8));
				snprintf(tmp_host, sizeof(tmp_host), "%d.%d.%d.%d", hex2num(addr + 10), hex2num(addr + 12),
					 hex2num(addr + 14), hex2num(addr + 16));
				TDSDUMP_LOG(TDS_DBG_INFO1, "tmp_port = %s. tmp_ip = %s.\n", tmp_port, tmp_host);
			}
			found = 1;
		} else {
			// The other form has plain fields: "query tcp ether db1 4000" gives "ether", "db1" and
			// "4000". A first field that is no known version is harmless, since tds_config_verstr
			// then leaves the connection alone.
			const char *ver = strtok_r(nullptr, sep, &save);
			const char *h = ver ? strtok_r(nullptr, sep, &save) : nullptr;
			const char *port = h ? strtok_r(nullptr, sep, &save) : nullptr;
			if (!port)
				continue;
			set_field(tmp_ver, ver);
			set_field(tmp_host, h);
			set_field(tmp_port, port);
			TDSDUMP_LOG(TDS_DBG_INFO1, "host field %s.\n", tmp_host);
			found = 1;
		}
	}
	fclose(in);

	if (found) {
		char ip[17];
		tds_dstr_copy(&connection->server_host_name, tmp_host);
		tds_lookup_host(tmp_host, ip);
		tds_dstr_copy(&connection->ip_addr, ip);
		TDSDUMP_LOG(TDS_DBG_INFO1, "Resolved IP as '%s'.\n", ip);
		// The port field may also be a service name, which tds_lookup_port resolves.
		if (tmp_port[0])
			connection->port = tds_lookup_port(tmp_port);
		if (tmp_ver[0])
			tds_config_verstr(tmp_ver, connection);
	}
	return found;
}

// Returns 1 only when an interfaces file had the entry. Otherwise it treats the server name itself
// as a host and still fills in address and port, but returns 0, so the caller has to look at
// ip_addr to see whether that worked.
static int tds_read_interfaces(const char *server, TDSCONNECTION *connection)
{
	if (!server || !*server) {
		server = getenv("TDSQUERY");
		if (!server || !*server)
			server = "SYBASE";
		TDSDUMP_LOG(TDS_DBG_INFO1, "Setting server to %s from $TDSQUERY.\n", server);
	}
	TDSDUMP_LOG(TDS_DBG_INFO1, "Looking for server %s....\n", server);

	int found = 0;
	if (interf_file) {
		TDSDUMP_LOG(TDS_DBG_INFO1, "Looking for server in file %s.\n", interf_file);
		found = search_interface_file(connection, "", interf_file, server);
	}
	if (!found) {
		if (char *path = tds_get_home_file(".interfaces")) {
			TDSDUMP_LOG(TDS_DBG_INFO1, "Looking for server in %s.\n", path);
			found = search_interface_file(connection, "", path, server);
			free(path);
		}
	}
	if (!found) {
		const char *dir = getenv("SYBASE");
		if (!dir || !*dir)
			dir = "/etc/velquin";
		TDSDUMP_LOG(TDS_DBG_INFO1, "Looking for server in %s/interfaces.\n", dir);
		found = search_interface_file(connection, dir, "interfaces", server);
	}

	if (!found) {
		// For a server in no file: a port already set is kept, with 4000 as the last resort, and
		// TDSPORT goes before both.
		int ip_port = connection->port ? connection->port : 4000;
		if (const char *env = getenv("TDSPORT")) {
			ip_port = tds_lookup_port(env);
			TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'ip_port' to %s from $TDSPORT.\n", env);
		} else {
			TDSDUMP_LOG(TDS_DBG_INFO1, "Setting 'ip_port' to %d as a guess.\n", ip_port);
		}
		char ip[17];
		if (tds_lookup_host(server, ip)) {
			tds_dstr_copy(&connection->server_host_name, server);
			tds_dstr_copy(&connection->ip_addr, ip);
		}
		if (ip_port)
			connection->port = ip_port;
	}
	return found;
}

// Writes an IPv4 address as text to ip, which must have room for 17 bytes. Returns 1 on success;
// on failure it returns 0 and leaves ip an empty string, so callers that copy it without a test
// store an empty address.
int tds_lookup_host(const char *servername, char *ip)
{
	// A name that is already a numeric address is passed on as it is, without asking the resolver.
	if (inet_addr(servername) != INADDR_NONE) {
		snprintf(ip, 17, "%.16s", servername);
		return 1;
	}
	struct hostent result, *host;
	char buffer[4096];
	int h_errnop = 0;
	host = tds_gethostbyname_r(servername, &result, buffer, sizeof(buffer), &h_errnop);
	if (host && host->h_addr_list && host->h_addr_list[0]) {
		struct in_addr addr;
		// Only the first address of the host is used.
		memcpy(&addr, host->h_addr_list[0], sizeof(addr));
		tds_inet_ntoa_r(addr, ip, 17);
		return 1;
	}
	ip[0] = 0;
	return 0;
}

// A number wins over a service name. An out-of-range number returns -1 at once and is not looked
// up as a name; a name unknown for tcp gives 0.
static int tds_lookup_port(const char *portname)
{
	if (!portname)
		return 0;
	if (int port = checked_port(portname))
		return port;
	struct servent result;
	char buffer[4096];
	if (tds_getservbyname_r(portname, "tcp", &result, buffer, sizeof(buffer)))
		return ntohs((unsigned short) result.s_port);
	return 0;
}
