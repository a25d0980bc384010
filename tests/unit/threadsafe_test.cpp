/*
 * Checks the library's reentrant wrappers for host, service, address, home directory and time
 * calls, which write into caller storage or return memory the caller frees. Host entries are
 * tested twice: first on a hand-built record, where layout and exact size can be computed, then
 * through a real lookup of localhost. Buffers prefilled with a pattern show whether a call wrote
 * beyond the length it was given.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pwd.h>
#include <regex>
#include <string>
#include <unistd.h>

int tds_copy_hostent(const struct hostent *he, struct hostent *result, char *buffer, int buflen);

namespace {

// The hostent points into the object's own members, so a copied FakeHost would still refer to the
// original's storage. Use it in place and keep it alive while the record is read.
struct FakeHost {
	std::string name = std::string(40, 'h');
	in_addr addrs[3];
	char *addr_list[4];
	std::string alias = "alias1";
	char *aliases[2];
	hostent he;

	FakeHost()
	{
		for (int i = 0; i < 3; ++i) {
			addrs[i].s_addr = htonl(0x0a000001u + i);
			addr_list[i] = reinterpret_cast<char *>(&addrs[i]);
		}
		addr_list[3] = nullptr;
		aliases[0] = alias.data();
		aliases[1] = nullptr;
		memset(&he, 0, sizeof(he));
		he.h_name = name.data();
		he.h_aliases = aliases;
		he.h_addrtype = AF_INET;
		he.h_length = 4;
		he.h_addr_list = addr_list;
	}
};

// The range is half-open: a pointer to buf + len counts as outside.
bool
inside(const void *p, const char *buf, size_t len)
{
	const char *c = static_cast<const char *>(p);
	return c >= buf && c < buf + len;
}

TEST(Wrappers, CopyHostEntryLayout)
{
	FakeHost fake;
	alignas(8) char buffer[256];
	hostent result;
	ASSERT_EQ(tds_copy_hostent(&fake.he, &result, buffer, sizeof(buffer)), 0);

	EXPECT_EQ(reinterpret_cast<char *>(result.h_addr_list), buffer);	// pointer array first
	for (int i = 0; i < 3; ++i) {
		ASSERT_TRUE(inside(result.h_addr_list[i], buffer, sizeof(buffer)));
		// Offsets stand in for addresses here because the buffer itself is 8-byte aligned.
		EXPECT_EQ((result.h_addr_list[i] - buffer) % 8, 0);
		EXPECT_EQ(memcmp(result.h_addr_list[i], &fake.addrs[i], 4), 0);
	}
	EXPECT_EQ(result.h_addr_list[3], nullptr);
	ASSERT_TRUE(inside(result.h_name, buffer, sizeof(buffer)));
	EXPECT_EQ((result.h_name - buffer) % 8, 0);
	EXPECT_EQ(std::string(result.h_name), fake.name);
	ASSERT_TRUE(inside(result.h_aliases, buffer, sizeof(buffer)));
	EXPECT_STREQ(result.h_aliases[0], "alias1");
	EXPECT_EQ(result.h_aliases[1], nullptr);
	EXPECT_EQ(result.h_length, 4);
	EXPECT_EQ(result.h_addrtype, AF_INET);
}

TEST(Wrappers, CopyHostEntryBufferBounds)
{
	// 32 (4 pointers) + 3 addresses at 32, 40, 48 -> 52; name at 56 (41 bytes) -> 97;
	// aliases at 104: 2 pointers -> 120, then "alias1" -> 127 bytes in all.
	FakeHost fake;
	// 127 is the exact fit and 126 loses only the last terminator. 104 ends where the alias array
	// would start, 64 cuts the name, and 16 cannot hold even the pointer array.
	struct Case {
		int buflen;
		int expected;
	} cases[] = {{256, 0}, {127, 0}, {126, -1}, {104, -1}, {64, -1}, {16, -1}, {0, -1}, {-1, -1}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.buflen);
		// The 16 extra bytes leave a guard area even when buflen is 256.
		alignas(8) char buffer[256 + 16];
		memset(buffer, 0x5a, sizeof(buffer));
		hostent result;
		EXPECT_EQ(tds_copy_hostent(&fake.he, &result, buffer, c.buflen), c.expected);
		// A zero or negative length starts the scan at 0, so the whole buffer must be untouched.
		for (size_t i = c.buflen > 0 ? (size_t) c.buflen : 0; i < sizeof(buffer); ++i)
			ASSERT_EQ(buffer[i], 0x5a) << "wrote past the buffer at " << i;
	}
}

TEST(Wrappers, HostLookup)
{
	alignas(8) char buffer[4096];
	hostent result;
	int herr = 0;
	ASSERT_EQ(tds_gethostbyname_r("localhost", &result, buffer, sizeof(buffer), &herr), &result);
	ASSERT_NE(result.h_addr_list, nullptr);
	ASSERT_NE(result.h_addr_list[0], nullptr);
	char ip[16];
	in_addr a;
	memcpy(&a, result.h_addr_list[0], sizeof(a));
	EXPECT_STREQ(tds_inet_ntoa_r(a, ip, sizeof(ip)), "127.0.0.1");

	// Both error values are reset so that the checks below see only what the short-buffer call
	// sets.
	errno = 0;
	herr = 0;
	EXPECT_EQ(tds_gethostbyname_r("localhost", &result, buffer, 16, &herr), nullptr);
	EXPECT_EQ(herr, -1);
	EXPECT_EQ(errno, ENOMEM);
}

TEST(Wrappers, AddressText)
{
	struct Case {
		uint32_t host_order;
		const char *text;
	} cases[] = {{0x7f000001u, "127.0.0.1"}, {0u, "0.0.0.0"}, {0xffffffffu, "255.255.255.255"},
		     {0x0a141e28u, "10.20.30.40"}};
	for (const Case &c : cases) {
		in_addr a;
		a.s_addr = htonl(c.host_order);
		char ip[16];
		EXPECT_STREQ(tds_inet_ntoa_r(a, ip, sizeof(ip)), c.text);
	}
}

TEST(Wrappers, ServiceLookup)
{
	servent result;
	// The nonzero fill makes the null s_name below proof of clearing, not luck.
	memset(&result, 0x5a, sizeof(result));
	ASSERT_EQ(tds_getservbyname_r("4000", "tcp", &result, nullptr, 0), &result);
	EXPECT_EQ(ntohs((uint16_t) result.s_port), 4000);
	EXPECT_EQ(result.s_name, nullptr);	// the record is cleared first
	EXPECT_EQ(tds_getservbyname_r("no-such-service-here", "tcp", &result, nullptr, 0), nullptr);
}

TEST(Wrappers, HomeDirectoryCopies)
{
	struct passwd *pw = getpwuid(getuid());
	char *a = tds_get_homedir();
	char *b = tds_get_homedir();
	if (!pw || !pw->pw_dir) {
		EXPECT_EQ(a, nullptr);
	} else {
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		// Distinct pointers show that each call allocates its own string, so both are freed below.
		EXPECT_NE(a, b);
		EXPECT_STREQ(a, pw->pw_dir);
		EXPECT_STREQ(b, pw->pw_dir);
	}
	free(a);
	free(b);
}

TEST(Wrappers, TimeStamp)
{
	char buf[128];
	EXPECT_EQ(tds_timestamp_str(buf, 127), buf);
	EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{6})"))) << buf;

	// a short buffer is never overrun
	char small[12];
	memset(small, 0x5a, sizeof(small));
	tds_timestamp_str(small, 8);
	// A length under 8 means the terminator also fits within the size passed.
	EXPECT_LT(strlen(small), 8u);
	for (size_t i = 8; i < sizeof(small); ++i)
		EXPECT_EQ(small[i], 0x5a);
}

TEST(Wrappers, LocalTime)
{
	// This is 1 January 1971 at 00:00 UTC, still 31 December 1970 in zones to the west, so the
	// expected fields come from localtime_r and not from constants.
	time_t t = 86400 * 365;
	struct tm mine, ref;
	ASSERT_EQ(tds_localtime_r(&t, &mine), &mine);
	ASSERT_NE(localtime_r(&t, &ref), nullptr);
	EXPECT_EQ(mine.tm_year, ref.tm_year);
	EXPECT_EQ(mine.tm_yday, ref.tm_yday);
	EXPECT_EQ(mine.tm_hour, ref.tm_hour);
}

}  // namespace
