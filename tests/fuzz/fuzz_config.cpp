// Arbitrary bytes as configuration text: velquin.conf, the interfaces file and locales.conf,
// read by the INI-style reader on its own and along the whole path that resolves a login
// request into a connection. The input is a flags byte, then pieces cut at "\n%%\n": the
// server name asked for, velquin.conf, the interfaces file, locales.conf, and the values of
// TDSPORT, TDSVER and TDSHOST (a missing or empty piece leaves the variable unset).
//
// The files live in a private directory named by the library's own variables (VELQUINCONF,
// SYBASE) or its interfaces-file setting. While the library runs, fopen is confined to that
// directory, with the fixed locales path sent to the fuzzed copy; names resolve through a
// stand-in resolver, so no lookup leaves the process. The trace goes to /dev/null and stays
// open, so a "dump file" key never makes the library create a file.

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "tds.h"

namespace {

std::string g_dir;
bool g_confined = false;

std::string path_of(const char *name)
{
	return g_dir + "/" + name;
}

void write_file(const std::string &path, std::string_view text)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		abort();
	if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())
		abort();
	fclose(f);
}

void set_or_unset(const char *name, const std::string &value)
{
	if (value.empty())
		unsetenv(name);
	else
		setenv(name, value.c_str(), 1);
}

// Every key line the reader hands over: a non-empty key and both texts within its line size.
void check_key(const char *option, const char *value, void *param)
{
	if (!*option || strlen(option) > 255 || strlen(value) > 255)
		__builtin_trap();
	++*static_cast<int *>(param);
}

void remove_dir()
{
	for (const char *name : {"velquin.conf", "interfaces", "locales.conf"})
		unlink((g_dir + "/" + name).c_str());
	rmdir(g_dir.c_str());
}

} // namespace

extern "C" FILE *__real_fopen(const char *path, const char *mode);

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
	if (g_confined) {
		static const std::string locales = path_of("locales.conf");
		if (strcmp(path, "/usr/local/etc/locales.conf") == 0) {
			path = locales.c_str();
		} else if (strncmp(path, g_dir.c_str(), g_dir.size()) != 0 || path[g_dir.size()] != '/') {
			errno = ENOENT;
			return nullptr;
		}
	}
	return __real_fopen(path, mode);
}

// Names of the form "hostN..." resolve to 10.0.0.N, anything else is unknown.
extern "C" int __wrap_gethostbyname2_r(const char *name, int af, struct hostent *ret, char *buf, size_t buflen,
				       struct hostent **result, int *h_errnop)
{
	*result = nullptr;
	if (af != AF_INET || strncmp(name, "host", 4) != 0) {
		*h_errnop = HOST_NOT_FOUND;
		return ENOENT;
	}
	const size_t nlen = strlen(name) + 1;
	const size_t need = 4 + 2 * sizeof(char *) + sizeof(char *) + nlen + 16;
	if (buflen < need)
		return ERANGE;
	char *at = buf + ((8 - reinterpret_cast<uintptr_t>(buf) % 8) % 8);
	char **addrs = reinterpret_cast<char **>(at);
	char **aliases = addrs + 2;
	char *addr = reinterpret_cast<char *>(aliases + 1);
	char *hname = addr + 4;
	const unsigned char ip[4] = {10, 0, 0, static_cast<unsigned char>(name[4])};
	memcpy(addr, ip, 4);
	memcpy(hname, name, nlen);
	addrs[0] = addr;
	addrs[1] = nullptr;
	aliases[0] = nullptr;
	ret->h_name = hname;
	ret->h_aliases = aliases;
	ret->h_addrtype = AF_INET;
	ret->h_length = 4;
	ret->h_addr_list = addrs;
	*result = ret;
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// memory-backed where there is such a place: rewriting the files each run stays cheap
	std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_config.XXXXXX";
	if (!mkdtemp(tmpl.data()))
		abort();
	g_dir = tmpl.c_str();
	atexit(remove_dir);
	setenv("VELQUINCONF", path_of("velquin.conf").c_str(), 1);
	setenv("VELQUIN", g_dir.c_str(), 1);
	setenv("SYBASE", g_dir.c_str(), 1);
	for (const char *name : {"TDSDUMP", "TDSDUMPCONFIG", "TDSQUERY", "DSQUERY", "TDSPORT", "TDSVER", "TDSHOST"})
		unsetenv(name);
	setlocale(LC_ALL, "C.UTF-8");
	if (!tdsdump_open("/dev/null"))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	const unsigned flags = data[0];
	std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
	std::vector<std::string> piece;
	while (piece.size() < 7) {
		size_t cut = rest.find("\n%%\n");
		piece.emplace_back(rest.substr(0, cut));
		if (cut == std::string_view::npos) {
			rest = {};
			break;
		}
		rest.remove_prefix(cut + 4);
	}
	piece.resize(7);
	const std::string &server = piece[0];

	write_file(path_of("velquin.conf"), piece[1]);
	write_file(path_of("interfaces"), piece[2]);
	write_file(path_of("locales.conf"), piece[3]);
	set_or_unset("TDSPORT", piece[4]);
	set_or_unset("TDSVER", piece[5]);
	set_or_unset("TDSHOST", piece[6]);
	if (flags & 1)
		tds_set_interfaces_file_loc(path_of("interfaces").c_str());

	g_confined = true;
	// the reader alone, over the text as a stream, for a section named by the input
	if (FILE *in = fmemopen(piece[1].data(), piece[1].size(), "r")) {
		int keys = 0;
		tds_read_conf_section(in, server.c_str(), check_key, &keys);
		rewind(in);
		tds_read_conf_section(in, "global", check_key, &keys);
		fclose(in);
	}

	TDSLOCALE *locale = tds_get_locale();
	TDSLOGIN *login = tds_alloc_login();
	if (locale && login && tds_dstr_copy(&login->server_name, server.c_str())) {
		if (flags & 2)
			login->port = 1433;
		if (TDSCONNECTION *connection = tds_read_config_info(nullptr, login, locale))
			tds_free_connection(connection);
	}
	tds_free_login(login);
	tds_free_locale(locale);
	g_confined = false;

	tds_set_interfaces_file_loc(nullptr);
	tds_g_append_mode = 0;
	return 0;
}
