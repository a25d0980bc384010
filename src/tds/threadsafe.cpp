// Lookups that land in caller-owned storage, so no thread sees another's static result.
#include "tds.h"
#include "tds_alloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <netdb.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Wraps system lookups of local time, host, service and home directory so that each answer lands
// in storage the caller passes in or in a fresh copy, never in a static buffer shared between
// threads. tds_gethostbyname_r lets the resolver fill a private scratch buffer and then has
// tds_copy_hostent pack the entry into the caller's buffer, because the entry's pointers would
// dangle once the scratch is gone. Failures come back as NULL, or as an empty or shortened string
// from the formatting functions.
struct tm *
tds_localtime_r(const time_t *timep, struct tm *result)
{
	return localtime_r(timep, result);
}

char *
tds_timestamp_str(char *str, int maxlen)
{
	struct timeval tv;
	struct tm res;

	if (!str || maxlen <= 0)
		return str;
	str[0] = '\0';
	gettimeofday(&tv, NULL);
	time_t t = tv.tv_sec;
	// Six bytes are held back for the fraction. With maxlen 16, strftime gets 10 bytes, writes the
	// 8 of the time, and snprintf has the last 8 for the point, six digits and the terminator. A
	// shorter buffer gets a cut fraction.
	if (maxlen <= 6 || !tds_localtime_r(&t, &res))
		return str;
	size_t n = strftime(str, (size_t) maxlen - 6, "%H:%M:%S", &res);
	snprintf(str + n, (size_t) maxlen - n, ".%06lu", (unsigned long) tv.tv_usec);
	return str;
}

namespace {

constexpr size_t kAlign = 8;

size_t
align_up(size_t off)
{
	// Rounds up to the next multiple of kAlign, which must be a power of two for the mask to work:
	// 13 becomes 16, and 16 stays 16.
	return (off + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

/* Not static only so that the copy can be checked on its own; used by tds_gethostbyname_r. */
int tds_copy_hostent(const struct hostent *he, struct hostent *result, char *buffer, int buflen);

// Packs the entry as address pointers, addresses, name, alias pointers, alias strings. With 8-byte
// pointers, two IPv4 addresses give a 24-byte pointer array, addresses at 24 and 32, and the name
// at 40. Offsets are aligned relative to buffer, so buffer itself must start aligned. On -1 result
// is partly filled and must not be used.
int
tds_copy_hostent(const struct hostent *he, struct hostent *result, char *buffer, int buflen)
{
	if (buflen < 0)
		return -1;
	const size_t len = (size_t) buflen;
	size_t off = 0;

	*result = *he;

	if (he->h_addr_list) {
		size_t count = 0;
		while (he->h_addr_list[count])
			++count;
		if (he->h_length < 0)
			return -1;
		const size_t alen = (size_t) he->h_length;
		const size_t arr = (count + 1) * sizeof(char *);
		if (arr > len)
			return -1;
		char **list = reinterpret_cast<char **>(buffer);
		off = arr;
		for (size_t i = 0; i < count; ++i) {
			off = align_up(off);
			// Testing off against len first keeps len - off from wrapping round, since both are
			// unsigned.
			if (off > len || alen > len - off)
				return -1;
			memcpy(buffer + off, he->h_addr_list[i], alen);
			list[i] = buffer + off;
			off += alen;
		}
		list[count] = NULL;
		result->h_addr_list = list;
	}

	if (he->h_name) {
		const size_t nlen = strlen(he->h_name) + 1;
		off = align_up(off);
		if (off > len || nlen > len - off)
			return -1;
		memcpy(buffer + off, he->h_name, nlen);
		result->h_name = buffer + off;
		off += nlen;
	}

	if (he->h_aliases) {
		size_t count = 0;
		while (he->h_aliases[count])
			++count;
		off = align_up(off);
		const size_t arr = (count + 1) * sizeof(char *);
		if (off > len || arr > len - off)
			return -1;
		char **list = reinterpret_cast<char **>(buffer + off);
		off += arr;
		for (size_t i = 0; i < count; ++i) {
			const size_t alen = strlen(he->h_aliases[i]) + 1;
			if (alen > len - off)
				return -1;
			memcpy(buffer + off, he->h_aliases[i], alen);
			list[i] = buffer + off;
			off += alen;
		}
		list[count] = NULL;
		result->h_aliases = list;
	}
	return 0;
}

struct hostent *
tds_gethostbyname_r(const char *servername, struct hostent *result, char *buffer, int buflen, int *h_errnop)
{
	// The resolver's own entry lives in a scratch buffer grown until it fits; only the copy
	// into the caller's buffer is bounded by buflen.
	std::vector<char> scratch(1024);
	struct hostent he, *found = NULL;
	int err = 0;
	for (;;) {
		int rc = gethostbyname2_r(servername, AF_INET, &he, scratch.data(), scratch.size(), &found, &err);
		// The scratch doubles from 1024 bytes up to 1 MiB; an ERANGE at that size is reported as
		// an ordinary failure.
		if (rc == ERANGE && scratch.size() < (1u << 20)) {
			scratch.resize(scratch.size() * 2);
			continue;
		}
		if (rc != 0 || !found) {
			if (h_errnop)
				*h_errnop = err;
			return NULL;
		}
		break;
	}
	if (tds_copy_hostent(found, result, buffer, buflen) != 0) {
		errno = ENOMEM;
		if (h_errnop)
			*h_errnop = -1;
		return NULL;
	}
	return result;
}

const char *
tds_inet_ntoa_r(struct in_addr iaddr, char *ip, size_t len)
{
	// inet_ntop fails when the text does not fit; 16 bytes hold any IPv4 address. The caller then
	// gets an empty string, and with len 0 nothing is written.
	if (!inet_ntop(AF_INET, &iaddr, ip, (socklen_t) len) && len > 0)
		ip[0] = '\0';
	return ip;
}

struct servent *
tds_getservbyname_r(const char *name, const char *proto, struct servent *result, char *buffer, size_t buflen)
{
	(void) proto;
	(void) buffer;
	(void) buflen;

	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE;

	struct addrinfo *res = NULL;
	// With no host given, getaddrinfo only resolves the service name, for stream sockets whatever
	// proto says. Only s_port is filled in, in network byte order; the other fields stay zero.
	if (getaddrinfo(NULL, name, &hints, &res) != 0 || !res)
		return NULL;
	std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> guard(res, freeaddrinfo);
	if (res->ai_family != AF_INET || !res->ai_addr)
		return NULL;
	memset(result, 0, sizeof(*result));
	result->s_port = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr)->sin_port;
	return result;
}

char *
tds_get_homedir(void)
{
	struct passwd bpw, *pw = NULL;
	char buf[1024];

	if (getpwuid_r(getuid(), &bpw, buf, sizeof(buf), &pw) != 0 || !pw || !pw->pw_dir)
		return NULL;
	// pw_dir points into the local buf, so the caller has to be given a copy, which it then owns.
	return tds_strdup(pw->pw_dir);
}
