/*
 * Checks how message numbers are turned into SQLSTATE codes. Server messages are looked up twice,
 * as from a Microsoft server and as from another one, because the product version on the socket
 * selects the mapping. Client errors go through a second function that needs no socket. In the
 * tables "-" stands for a number without a code.
 */
#include "tds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The top bit of product_version marks a Microsoft server.
constexpr TDS_UINT kMicrosoft = 0x80000000u;

// The code returned is the caller's to free, so it is copied first; null becomes "-".
std::string
lookup(TDSSOCKET *tds, TDS_UINT product_version, int msgno)
{
	tds->product_version = product_version;
	char *s = tds_alloc_lookup_sqlstate(tds, msgno);
	std::string out = s ? s : "-";
	free(s);
	return out;
}

TEST(SqlState, ServerMessages)
{
	struct Case {
		int msgno;
		const char *microsoft;	// "-": none
		const char *other;
	} cases[] = {
		{208, "S0002", "S0002"},	// "42S" codes come back as "S00"
		{3701, "S0002", "S0002"},
		{207, "S0022", "S0022"},
		{2714, "S0001", "S0001"},
		{1913, "S0011", "S0011"},
		{15605, "S0011", "-"},
		{1921, "-", "S0021"},
		{8152, "22001", "-"},
		{9502, "-", "22001"},
		{546, "-", "23000"},	// inside 544-550 for the others only
		{544, "23000", "23000"},
		{550, "23000", "23000"},
		{551, "-", "-"},
		{519, "22003", "22003"},
		{524, "22003", "22003"},
		{525, "-", "-"},
		{518, "22005", "22005"},
		{626, "25000", "-"},
		{628, "25000", "25000"},
		{18456, "28000", "-"},
		{113, "42000", "42000"},	// other codes are left as they are
		{102, "-", "37000"},
		{3621, "01000", "01000"},
		{0, "-", "-"},
		{-1, "-", "-"},
		{2400, "-", "-"},
	};
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.msgno);
		// Both lookups use the same version number, so the flag alone makes the difference.
		EXPECT_EQ(lookup(tds, kMicrosoft | 0x0a000000u, c.msgno), c.microsoft);
		EXPECT_EQ(lookup(tds, 0x0a000000u, c.msgno), c.other);
	}
	tds_free_socket(tds);
}

// Counts the numbers from 0 to 39999 that have a code, so an entry added or lost changes a total
// even if no case above names it.
TEST(SqlState, TableSizes)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	ASSERT_NE(tds, nullptr);
	int ms = 0, other = 0;
	for (int n = 0; n < 40000; ++n) {
		ms += lookup(tds, kMicrosoft, n) != "-";
		other += lookup(tds, 0, n) != "-";
	}
	EXPECT_EQ(ms, 155);
	EXPECT_EQ(other, 118);
	tds_free_socket(tds);
}

TEST(SqlState, ClientErrors)
{
	struct Case {
		int msgno;
		const char *state;
	} cases[] = {
		{TDSEICONVIU, "42000"}, {TDSEICONVAVAIL, "42000"}, {TDSEICONVO, "S1000"}, {TDSEICONVI, "42000"},
		{TDSEICONV2BIG, "42000"}, {2405, "-"}, {17000, "S1T00"}, {TDSEREAD, "08S01"}, {TDSEWRIT, "08S01"},
		{TDSECONN, "08S01"}, {TDSEBTOK, "08S01"}, {TDSEPWD, "28000"}, {TDSERPND, "24000"}, {TDSETIME, "-"},
		{TDSEMEM, "-"}, {TDSEOK, "-"}, {0, "-"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.msgno);
		char *s = tds_alloc_client_sqlstate(c.msgno);
		EXPECT_EQ(s ? std::string(s) : std::string("-"), c.state);
		free(s);
	}
}

}  // namespace
