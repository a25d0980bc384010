// Character-set tables and lookups, conversion slots and conversion, checked against
// plain glibc iconv.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tds.h"
#include "tdsiconv.h"
#include "encodings.h"

namespace {

// Message numbers in the order they arrive, shared by all tests in the program. The Socket
// constructor and the tests empty it, so a comparison covers whatever was reported since the last
// clear.
std::vector<int> reported;

int record_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *msg)
{
	reported.push_back((int) msg->msgno);
	return TDS_INT_CANCEL;
}

// Forces a conversion path for the records opened while it lives.
struct ForcePath {
	// The setting is a global that the destructor puts to 0 rather than to its former value, so
	// two of these must not be nested: the inner one would end the outer one early.
	explicit ForcePath(unsigned how) { tds_iconv_force_path = how; }
	~ForcePath() { tds_iconv_force_path = 0; }
};

// One record opened for a pair, closed at the end of the scope.
struct Record {
	TDSICONV conv{};
	bool ok;
	// The forced path holds only until the constructor returns, so it affects how the record is
	// opened and not the conversions made later. The reset comes first because the destructor
	// closes conv even when opening failed and ok is false.
	Record(int client, int server, unsigned force = 0)
	{
		ForcePath f(force);
		tds_iconv_reset(&conv);
		ok = tds_iconv_info_init(&conv, client, server) == 1;
	}
	~Record() { tds_iconv_info_close(&conv); }
};

// A socket record with an error handler that records the reports.
struct Socket {
	TDSCONTEXT ctx{};
	TDSSOCKET *tds;
	// The handler is in place before the socket is allocated, and the list is cleared last so that
	// nothing reported during allocation counts against a test. The socket is freed in the
	// destructor body, while ctx still exists.
	Socket()
	{
		ctx.err_handler = record_error;
		tds = tds_alloc_socket(&ctx, 512);
		reported.clear();
	}
	~Socket() { tds_free_socket(tds); }
};

// What one plain iconv call over the whole text gives; empty optional-like flag on failure.
bool plain_iconv(const char *to, const char *from, const std::string &in, std::string &out)
{
	iconv_t cd = iconv_open(to, from);
	if (cd == (iconv_t) -1)
		return false;
	// Four output bytes per input byte is ample for the sets used here: a CP1252 byte grows to at
	// most three UTF-8 bytes, an ASCII byte to two UCS-2 bytes. The 16 extra bytes keep the buffer
	// usable for an empty text.
	std::vector<char> buf(in.size() * 4 + 16);
	char *ip = const_cast<char *>(in.data());
	size_t il = in.size();
	char *op = buf.data();
	size_t ol = buf.size();
	size_t r = iconv(cd, &ip, &il, &op, &ol);
	// A call without input writes out whatever the descriptor still holds, such as a closing shift
	// sequence. It is skipped after a failure so that r keeps the first error.
	if (r != (size_t) -1)
		r = iconv(cd, NULL, NULL, &op, &ol);
	iconv_close(cd);
	out.assign(buf.data(), op - buf.data());
	return r != (size_t) -1 && il == 0;
}

// Result of one tds_iconv call: its return value, errno as it stood right afterwards, the bytes
// written and the number of input bytes not consumed.
struct Converted {
	size_t ret;
	int err;
	std::string out;
	size_t in_left;
};

Converted convert(TDSSOCKET *tds, TDSICONV *conv, TDS_ICONV_DIRECTION dir, const std::string &in,
		  size_t room = 256)
{
	// The additional byte keeps the buffer non-empty for a room of 0; the converter is only told
	// about room bytes.
	std::vector<char> buf(room + 1);
	const char *ip = in.data();
	size_t il = in.size();
	char *op = buf.data();
	size_t ol = room;
	size_t r = tds_iconv(tds, conv, dir, &ip, &il, &op, &ol);
	// Building the string below may allocate and disturb errno, so it is saved first. It is not
	// cleared before the call, so a test expecting 0 also requires that no stale error shows after
	// a success.
	int e = errno;
	return {r, e, std::string(buf.data(), op - buf.data()), il};
}

// Drives tds_iconv as a packet writer does: input arriving in random pieces, output drained
// into rooms of 1 to 9 bytes. Returns an empty string on success, else what went wrong.
std::string convert_in_pieces(TDSICONV *conv, TDS_ICONV_DIRECTION dir, const std::string &in, std::mt19937 &rng,
			      std::string &out)
{
	std::uniform_int_distribution<size_t> piece(0, 9), room_of(1, 9);
	// Bytes before pos are consumed and bytes before avail have arrived, so each call is offered
	// the range from pos to avail.
	size_t pos = 0, avail = 0;
	bool need_more = false;
	// The loop ends once the input is consumed, not when output stops. A converter that took the
	// last character but kept some of its output would therefore show up as a short text in the
	// caller's comparison.
	for (int iter = 0; pos < in.size(); ++iter) {
		// Small rooms and empty pieces make fruitless calls normal, so the limit is generous: a
		// 40-byte text gets past iteration 1700 before it counts as stuck.
		if (iter > 100 + 40 * (int) in.size())
			return "no progress";
		size_t grow = piece(rng);
		// At least one new byte must arrive when the unread bytes are an incomplete character or
		// when nothing is unread; the same call would otherwise be repeated to no effect. In other
		// cases a piece of 0 is a useful retry with unchanged input.
		if ((need_more || avail == pos) && grow == 0)
			grow = 1;
		avail = std::min(in.size(), avail + grow);
		need_more = false;

		// Larger than any room drawn, so a converter that writes a few bytes too many stays inside
		// the array and is caught by the pointer check below.
		char buf[16];
		// A room can be too small for the next character, for example 1 byte for a UCS-2 unit.
		// That call ends in E2BIG and the loop simply tries again with a newly drawn room.
		size_t room = room_of(rng);
		const char *ip = in.data() + pos;
		size_t il = avail - pos;
		char *op = buf;
		size_t ol = room;
		size_t r = tds_iconv(NULL, conv, dir, &ip, &il, &op, &ol);
		int e = errno;
		// Pointers and counts must move together. With a room of 5 and 2 bytes written, ol has to
		// be 3; the same holds for the input side, and the input pointer may never move backwards.
		if (op - buf > (ptrdiff_t) room || ip - in.data() < (ptrdiff_t) pos ||
		    il != avail - (size_t) (ip - in.data()) || ol != room - (size_t) (op - buf))
			return "pointers and counts disagree";
		out.append(buf, op - buf);
		pos = ip - in.data();
		if (r != (size_t) -1) {
			if (il)
				return "success with input left";
			continue;
		}
		if (e == EINVAL) {
			// The text consists of whole characters, so an incomplete one is legitimate only while
			// part of it has yet to arrive.
			if (avail == in.size())
				return "EINVAL at the end of a complete text";
			need_more = true;
		} else if (e != E2BIG) {
			return "errno " + std::to_string(e);
		}
	}
	return "";
}

// Encodes one code point by its range. For 0x20AC the three-byte branch gives 0xE0|2, 0x80|0x02
// and 0x80|0x2C, that is E2 82 AC. Surrogates are not rejected, so the repertoires must not
// contain them.
std::string utf8_of(char32_t c)
{
	std::string s;
	if (c < 0x80) {
		s += (char) c;
	} else if (c < 0x800) {
		s += (char) (0xC0 | (c >> 6));
		s += (char) (0x80 | (c & 0x3F));
	} else if (c < 0x10000) {
		s += (char) (0xE0 | (c >> 12));
		s += (char) (0x80 | ((c >> 6) & 0x3F));
		s += (char) (0x80 | (c & 0x3F));
	} else {
		s += (char) (0xF0 | (c >> 18));
		s += (char) (0x80 | ((c >> 12) & 0x3F));
		s += (char) (0x80 | ((c >> 6) & 0x3F));
		s += (char) (0x80 | (c & 0x3F));
	}
	return s;
}

// Code points by repertoire.
const std::vector<char32_t> cp1252_repertoire = [] {
	std::vector<char32_t> v;
	for (char32_t c = 0x20; c < 0x7F; ++c)
		v.push_back(c);
	// 0x80 to 0x9F is left out because CP1252 uses most of those bytes for characters with higher
	// code points, which the next list supplies. Each entry must exist in CP1252, or the plain
	// conversion that prepares the text would fail.
	for (char32_t c = 0xA0; c <= 0xFF; ++c)
		v.push_back(c);
	for (char32_t c : {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
			   0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
			   0x0161, 0x203A, 0x0153, 0x017E, 0x0178})
		v.push_back(c);
	return v;
}();
// Every entry fits one UCS-2 unit. 0x7FF and 0x800 lie on the two sides of the step from two to
// three UTF-8 bytes, and 0xD7FB and 0xE000 lie below and above the surrogate range.
const std::vector<char32_t> bmp_repertoire = {U'a', U'Z', U'0', U' ', 0xE9, 0x3B1, 0x416, 0x5D0, 0x20AC,
					      0x4E2D, 0x3042, 0xFF21, 0xD7FB, 0xE000, 0xFFFD, 0x7FF, 0x800};
// The added code points need a surrogate pair in UTF-16 and four bytes in UTF-8, so this list
// suits UTF-16 but not UCS-2. It copies bmp_repertoire during start-up and must stay below it.
const std::vector<char32_t> full_repertoire = [] {
	std::vector<char32_t> v = bmp_repertoire;
	for (char32_t c : {0x10000, 0x1D11E, 0x1F600, 0x10FFFF, 0x20000})
		v.push_back(c);
	return v;
}();

std::string random_utf8(std::mt19937 &rng, const std::vector<char32_t> &rep)
{
	// Lengths count characters and include 0, so empty texts are tried too. The repertoire must
	// not be empty, since size() - 1 would wrap around.
	std::uniform_int_distribution<size_t> len(0, 40), pick(0, rep.size() - 1);
	std::string s;
	for (size_t n = len(rng); n; --n)
		s += utf8_of(rep[pick(rng)]);
	return s;
}

// ---------------------------------------------------------------------------------------
// tables

TEST(CharsetTables, CanonicalRowsHoldTheirOwnIndex)
{
	ASSERT_EQ(TDS_NUM_CHARSETS, 103);
	const char *fixed[] = {"ISO-8859-1", "UTF-8", "UCS-2LE", "UCS-2BE"};
	for (int i = 0; i < 4; ++i)
		EXPECT_STREQ(canonic_charsets[i].name, fixed[i]);
	for (int i = 0; i < TDS_NUM_CHARSETS; ++i) {
		const TDS_ENCODING &e = canonic_charsets[i];
		EXPECT_EQ(e.canonic, i) << e.name;
		EXPECT_GE(e.min_bytes_per_char, 1) << e.name;
		EXPECT_LE(e.min_bytes_per_char, e.max_bytes_per_char) << e.name;
		// Rows 0 to 3 have fixed places and row 4 begins the sorted part, so the first pair that
		// can be compared is rows 4 and 5.
		if (i > 4) {
			EXPECT_LT(strcmp(canonic_charsets[i - 1].name, e.name), 0) << "row " << i << " out of order";
		}
	}
	// This table closes with an empty name and zeros, whereas the alias tables close with a null
	// alias; loops over the two kinds need different end tests.
	const TDS_ENCODING &close = canonic_charsets[TDS_NUM_CHARSETS];
	ASSERT_NE(close.name, nullptr);
	EXPECT_STREQ(close.name, "");
	EXPECT_EQ(close.min_bytes_per_char + close.max_bytes_per_char + close.canonic, 0);
}

TEST(CharsetTables, AliasTablesAreStrictlyInByteOrder)
{
	struct Table {
		const CHARACTER_SET_ALIAS *rows;
		int count;
		const char *name;
	} tables[] = {{iconv_aliases, TDS_NUM_ICONV_ALIASES, "iconv"}, {sybase_aliases, TDS_NUM_SYBASE_ALIASES, "sybase"}};
	EXPECT_EQ(TDS_NUM_ICONV_ALIASES, 373);
	EXPECT_EQ(TDS_NUM_SYBASE_ALIASES, 43);
	for (const Table &t : tables) {
		for (int i = 0; i < t.count; ++i) {
			// This stops the test at once, because the strcmp below would read through a null
			// alias.
			ASSERT_NE(t.rows[i].alias, nullptr) << t.name << " row " << i;
			EXPECT_GE(t.rows[i].canonic, 0);
			EXPECT_LT(t.rows[i].canonic, TDS_NUM_CHARSETS);
			// strictly increasing: sorted for bisection and free of duplicates
			if (i > 0) {
				EXPECT_LT(strcmp(t.rows[i - 1].alias, t.rows[i].alias), 0)
					<< t.name << ": " << t.rows[i - 1].alias << " / " << t.rows[i].alias;
			}
		}
		EXPECT_EQ(t.rows[t.count].alias, nullptr) << t.name << " lacks its closing row";
	}
	EXPECT_STREQ(sybase_aliases[0].alias, "ascii_8");
}

TEST(CharsetTables, EveryCanonicalNameIsAnAliasOfItsOwnRow)
{
	for (int i = 0; i < TDS_NUM_CHARSETS; ++i) {
		int found = -1;
		// A linear scan checks the table itself without depending on the bisecting lookup, so a
		// fault in one is not hidden by the other.
		for (const CHARACTER_SET_ALIAS *a = iconv_aliases; a->alias; ++a)
			if (strcmp(a->alias, canonic_charsets[i].name) == 0)
				found = a->canonic;
		EXPECT_EQ(found, i) << canonic_charsets[i].name;
	}
}

TEST(CharsetTables, NamesDifferingOnlyInCaseNameOneRow)
{
	// lookups fold case, so two spellings of one name must never disagree
	for (const CHARACTER_SET_ALIAS *a = iconv_aliases; a->alias; ++a) {
		std::string upper = a->alias, lower = a->alias;
		// The casts matter where char is signed: toupper and tolower are undefined for negative
		// values other than EOF.
		for (char &c : upper)
			c = (char) toupper((unsigned char) c);
		for (char &c : lower)
			c = (char) tolower((unsigned char) c);
		EXPECT_EQ(lookup_canonic(iconv_aliases, upper.c_str()), a->canonic) << a->alias;
		EXPECT_EQ(lookup_canonic(iconv_aliases, lower.c_str()), a->canonic) << a->alias;
		EXPECT_EQ(lookup_canonic(iconv_aliases, a->alias), a->canonic) << a->alias;
	}
}

TEST(CharsetNames, Lookups)
{
	// Names are matched whole and untrimmed: "ascii" and "ascii_8" lead to different sets, and a
	// trailing space or a trailing non-ASCII character makes a name unknown.
	struct Case {
		const char *name;
		int canonic;
	} cases[] = {
		{"iso_1", TDS_CHARSET_ISO_8859_1},   // server name only
		{"ascii_8", TDS_CHARSET_ISO_8859_1},
		{"UTF8", TDS_CHARSET_UTF_8},
		{"utf-8", TDS_CHARSET_UTF_8},        // configuration files spell it so
		{"Utf8", TDS_CHARSET_UTF_8},
		{"iso-8859-1", TDS_CHARSET_ISO_8859_1},
		{"windows-1252", TDS_CHARSET_CP1252},
		{"ISO_1", TDS_CHARSET_ISO_8859_1},
		{"LATIN1", TDS_CHARSET_ISO_8859_1},
		{"646", TDS_CHARSET_US_ASCII},
		{"EXTENDED_UNIX_CODE_PACKED_FORMAT_FOR_JAPANESE", TDS_CHARSET_EUC_JP},
		{"tis620", TDS_CHARSET_ISO_IR_166},
		{"mac_cyr", TDS_CHARSET_MACCYRILLIC},
		{"VISCII", TDS_CHARSET_VISCII},
		{"UTF-8 ", -1},
		{"", -1},
		{"klingon", -1},
		{"ascii", TDS_CHARSET_US_ASCII},
		{"utf8\xc3\xa9", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(tds_canonical_charset(c.name), c.canonic) << "'" << c.name << "'";
	EXPECT_EQ(tds_canonical_charset(NULL), -1);

	EXPECT_STREQ(tds_canonical_charset_name("iso_1"), "ISO-8859-1");
	EXPECT_STREQ(tds_canonical_charset_name("cp1252"), "CP1252");
	const char *unknown = "no-such-set";
	// This compares addresses, not text: an unknown name comes back as the very pointer passed in.
	EXPECT_EQ(tds_canonical_charset_name(unknown), unknown);
}

TEST(CharsetNames, SybaseNames)
{
	// NULL is expected for a known set without a Sybase name (EUC-JP), for a name that is already
	// the Sybase one (iso_1) and for an unknown name.
	struct Case {
		const char *name;
		const char *sybase;
	} cases[] = {
		{"ISO-8859-1", "iso_1"}, {"latin1", "iso_1"}, {"UTF-8", "utf8"}, {"ISO-8859-7", "greek8"},
		{"US-ASCII", "iso646"},  {"EUC-JP", NULL},    {"iso_1", NULL},   {"CP1252", "cp1252"},
		{"SHIFT_JIS", "sjis"},   {"TIS-620", "tis620"}, {"nonesuch", NULL},
	};
	for (const Case &c : cases) {
		const char *got = tds_sybase_charset_name(c.name);
		if (c.sybase) {
			EXPECT_STREQ(got, c.sybase) << c.name;
		} else {
			EXPECT_EQ(got, nullptr) << c.name;
		}
	}
}

TEST(CharsetNames, CollationMap)
{
	// A sort id can outrank the LCID: with 0x0411, sort id 30 gives CP437 while 52 gives CP932.
	// With sort id 0 the LCID decides. Sort ids 61 and 62 sit on the two sides of a change from
	// CP850 to CP1252.
	struct Case {
		int sort_id, lcid, canonic;
	} cases[] = {
		{52, 0x0411, TDS_CHARSET_CP932},   {30, 0x0411, TDS_CHARSET_CP437},  {0, 0x10411, TDS_CHARSET_CP932},
		{0, 0x0409, TDS_CHARSET_CP1252},   {61, 0, TDS_CHARSET_CP850},       {62, 0, TDS_CHARSET_CP1252},
		{124, 0, TDS_CHARSET_CP1253},      {154, 0, TDS_CHARSET_CP1257},     {0, 0x0804, TDS_CHARSET_CP936},
		{0, 0x4001, TDS_CHARSET_CP1256},   {0, 0x0c1a, TDS_CHARSET_CP1251},  {0, 0x104e, TDS_CHARSET_CP1250},
		{0, 0x042a, TDS_CHARSET_CP1258},   {0, 0x0827, TDS_CHARSET_CP1257},  {0, 0x041e, TDS_CHARSET_CP874},
	};
	for (const Case &c : cases)
		EXPECT_EQ(collate2charset(c.sort_id, c.lcid), c.canonic) << c.sort_id << "/" << std::hex << c.lcid;
}

// ---------------------------------------------------------------------------------------
// conversion against plain iconv

struct DiffCase {
	// The numbers open the record and the names open the reference descriptor, so both must denote
	// the same pair. The repertoire must be representable on both sides.
	int client, server;
	const char *client_name, *server_name;  // what plain iconv is given
	const std::vector<char32_t> *repertoire;
	unsigned force;
	const char *label;
};

TEST(IconvDifferential, PiecewiseConversionMatchesOnePlainCall)
{
	const DiffCase cases[] = {
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, "UTF-8", "UCS-2LE", &bmp_repertoire, 0, "utf8/ucs2 direct"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, "UTF-8", "UCS-2LE", &bmp_repertoire, TDS_ICONV_FORCE_VIA_UTF8, "utf8/ucs2 via"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, "UTF-8", "UCS-2LE", &bmp_repertoire, TDS_ICONV_FORCE_SWAP, "utf8/ucs2 swapped"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, "UTF-8", "UCS-2LE", &bmp_repertoire,
		 TDS_ICONV_FORCE_SWAP | TDS_ICONV_FORCE_VIA_UTF8, "utf8/ucs2 swapped via"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2BE, "UTF-8", "UCS-2BE", &bmp_repertoire, TDS_ICONV_FORCE_SWAP, "utf8/ucs2be swapped"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UTF_16LE, "UTF-8", "UTF-16LE", &full_repertoire, 0, "utf8/utf16 direct"},
		{TDS_CHARSET_UTF_8, TDS_CHARSET_UTF_16LE, "UTF-8", "UTF-16LE", &full_repertoire, TDS_ICONV_FORCE_VIA_UTF8, "utf8/utf16 via"},
		{TDS_CHARSET_CP1252, TDS_CHARSET_UTF_8, "CP1252", "UTF-8", &cp1252_repertoire, 0, "cp1252/utf8 direct"},
		{TDS_CHARSET_CP1252, TDS_CHARSET_UTF_8, "CP1252", "UTF-8", &cp1252_repertoire, TDS_ICONV_FORCE_VIA_UTF8, "cp1252/utf8 via"},
		{TDS_CHARSET_CP1252, TDS_CHARSET_UCS_2LE, "CP1252", "UCS-2LE", &cp1252_repertoire, 0, "cp1252/ucs2 direct"},
		{TDS_CHARSET_CP1252, TDS_CHARSET_UCS_2LE, "CP1252", "UCS-2LE", &cp1252_repertoire, TDS_ICONV_FORCE_VIA_UTF8, "cp1252/ucs2 via"},
		{TDS_CHARSET_CP1252, TDS_CHARSET_UCS_2LE, "CP1252", "UCS-2LE", &cp1252_repertoire, TDS_ICONV_FORCE_SWAP, "cp1252/ucs2 swapped"},
		{TDS_CHARSET_UCS_2LE, TDS_CHARSET_CP1252, "UCS-2LE", "CP1252", &cp1252_repertoire, TDS_ICONV_FORCE_VIA_UTF8, "ucs2/cp1252 via"},
	};
	// The fixed seed makes a failure repeatable with the same standard library. The generator runs
	// on through all cases, so inserting a case changes the texts of those after it.
	std::mt19937 rng(20240611);
	for (const DiffCase &c : cases) {
		Record rec(c.client, c.server, c.force);
		ASSERT_TRUE(rec.ok) << c.label;
		bool via = (c.force & TDS_ICONV_FORCE_VIA_UTF8) != 0;
		bool swap = (c.force & TDS_ICONV_FORCE_SWAP) != 0;
		// Without these flag checks a forced case could quietly take the direct path and still
		// pass, since the output is meant to be the same on every path.
		EXPECT_EQ((rec.conv.flags & TDS_ICONV_VIA_UTF8) != 0, via) << c.label;
		EXPECT_EQ((rec.conv.flags & TDS_ICONV_SWAP_BYTES) != 0, swap) << c.label;

		for (int n = 0; n < 150; ++n) {
			std::string utf8 = random_utf8(rng, *c.repertoire);
			std::string client_text, server_text;
			ASSERT_TRUE(plain_iconv(c.client_name, "UTF-8", utf8, client_text));
			ASSERT_TRUE(plain_iconv(c.server_name, "UTF-8", utf8, server_text));

			for (TDS_ICONV_DIRECTION dir : {to_server, to_client}) {
				const std::string &in = dir == to_server ? client_text : server_text;
				std::string want, got;
				ASSERT_TRUE(plain_iconv(dir == to_server ? c.server_name : c.client_name,
							dir == to_server ? c.client_name : c.server_name, in, want));
				std::string fault = convert_in_pieces(&rec.conv, dir, in, rng, got);
				ASSERT_EQ(fault, "") << c.label << (dir == to_server ? " to server" : " to client");
				ASSERT_EQ(got, want) << c.label << (dir == to_server ? " to server" : " to client");
				// The record serves all texts in both directions, so bytes left in either half
				// would leak into the next conversion.
				EXPECT_EQ(rec.conv.to.num_left + rec.conv.from.num_left, 0) << c.label;
			}
		}
	}
}

// ---------------------------------------------------------------------------------------
// replacement and reports

TEST(IconvReports, ReplacementAndOneReportPerRecord)
{
	// The literal is split because a hex escape takes every hex digit that follows; \xACb would be
	// read as one escape.
	const std::string a_euro_b = "a\xE2\x82\xAC" "b";  // "a€b" in UTF-8
	// The last two cases use one pair and one text but differ by path: directly the call stops at
	// the euro sign with EILSEQ after writing "a", while through UTF-8 it writes "?" and succeeds.
	struct Case {
		const char *label;
		int client, server;
		unsigned force;
		TDS_ICONV_DIRECTION dir;
		bool succeeds;
		int err;  // errno on failure
		const char *out;
		int report;
	} cases[] = {
		{"to an iso-1 client", TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UTF_8, 0, to_client, true, 0, "a?b", TDSEICONVI},
		{"to an iso-1 client via utf-8", TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UTF_8, TDS_ICONV_FORCE_VIA_UTF8, to_client,
		 true, 0, "a?b", TDSEICONVI},
		{"to an iso-1 server", TDS_CHARSET_UTF_8, TDS_CHARSET_ISO_8859_1, 0, to_server, false, EILSEQ, "a", TDSEICONVO},
		{"to an iso-1 server via utf-8", TDS_CHARSET_UTF_8, TDS_CHARSET_ISO_8859_1, TDS_ICONV_FORCE_VIA_UTF8, to_server,
		 true, 0, "a?b", TDSEICONVO},
	};
	for (const Case &c : cases) {
		Socket s;
		Record rec(c.client, c.server, c.force);
		ASSERT_TRUE(rec.ok) << c.label;
		for (int round = 0; round < 3; ++round) {
			// Suppression is remembered in the record, which outlives the rounds, so clearing its
			// flags is what lets the third round report again.
			if (round == 2)
				rec.conv.suppress = TDS_ERRNO_MESSAGE_FLAGS{};
			reported.clear();
			Converted r = convert(s.tds, &rec.conv, c.dir, a_euro_b);
			EXPECT_EQ(r.ret != (size_t) -1, c.succeeds) << c.label;
			EXPECT_EQ(r.err, c.succeeds ? 0 : c.err) << c.label;
			EXPECT_EQ(r.out, c.out) << c.label;
			// round 1 repeats without clearing: silent; round 2 after clearing: reported again
			std::vector<int> want;
			if (round != 1)
				want.push_back(c.report);
			EXPECT_EQ(reported, want) << c.label << " round " << round;
		}
	}
}

TEST(IconvReports, EdgeCases)
{
	Socket s;
	{
		// same character set: a copy bounded by the room, E2BIG, result 0, no report
		Record rec(TDS_CHARSET_CP1252, TDS_CHARSET_CP1252);
		EXPECT_EQ(rec.conv.flags, (unsigned) TDS_ICONV_PLAIN_COPY);
		Converted r = convert(s.tds, &rec.conv, to_server, "abcdef", 4);
		// A truncated copy still returns 0, so only errno and the input left over tell the caller
		// that "ef" was not copied.
		EXPECT_EQ(r.ret, 0u);
		EXPECT_EQ(r.err, E2BIG);
		EXPECT_EQ(r.out, "abcd");
		EXPECT_EQ(r.in_left, 2u);
		EXPECT_TRUE(reported.empty());
	}
	for (unsigned force : {0u, (unsigned) TDS_ICONV_FORCE_VIA_UTF8}) {
		// a UTF-8 text cut in the middle of its last character
		Record rec(TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, force);
		reported.clear();
		Converted r = convert(s.tds, &rec.conv, to_server, "ab\xE2\x82");
		EXPECT_EQ(r.ret, (size_t) -1);
		EXPECT_EQ(r.err, EINVAL);
		// The two whole characters are delivered, and the two bytes of the cut one stay with the
		// caller, to be offered again with what follows.
		EXPECT_EQ(r.out, std::string("a\0b\0", 4));
		EXPECT_EQ(r.in_left, 2u);
		Converted again = convert(s.tds, &rec.conv, to_server, "\xE2\x82");
		EXPECT_EQ(again.err, EINVAL);
		// Two failing calls were made since the clear, yet one report is expected: the record
		// stays silent the second time.
		EXPECT_EQ(reported, std::vector<int>{TDSEICONVAVAIL}) << force;
	}
	{
		// through UTF-8, a room smaller than the one character: E2BIG, nothing lost
		Record rec(TDS_CHARSET_UTF_8, TDS_CHARSET_UCS_2LE, TDS_ICONV_FORCE_VIA_UTF8);
		reported.clear();
		Converted r = convert(s.tds, &rec.conv, to_server, "\xC3\xA9", 1);
		EXPECT_EQ(r.ret, (size_t) -1);
		EXPECT_EQ(r.err, E2BIG);
		EXPECT_EQ(r.in_left, 2u);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(reported, std::vector<int>{TDSEICONVIU});
		// The refused call consumed nothing, so the same two bytes are passed again; with room for
		// one UCS-2 unit they now yield E9 00.
		Converted rest = convert(s.tds, &rec.conv, to_server, "\xC3\xA9", 2);
		EXPECT_NE(rest.ret, (size_t) -1);
		EXPECT_EQ(rest.out, "\xE9" + std::string(1, '\0'));
		EXPECT_EQ(rest.in_left, 0u);
	}
	{
		// broken UTF-8 toward the client: one "?" per broken sequence, neighbours kept
		Record rec(TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UTF_8);
		reported.clear();
		// C3 lacks its continuation byte, FF never occurs in UTF-8, and E2 82 lacks its third
		// byte. The two bytes of the last one together yield a single "?", and three replacements
		// make one report.
		Converted r = convert(s.tds, &rec.conv, to_client, "x\xC3y\xFFz\xE2\x82w");
		EXPECT_NE(r.ret, (size_t) -1);
		EXPECT_EQ(r.out, "x?y?z?w");
		EXPECT_EQ(reported, std::vector<int>{TDSEICONVI});
	}
	{
		// the room runs out after a "?": the call fails and both reports are made
		Record rec(TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UTF_8);
		reported.clear();
		Converted r = convert(s.tds, &rec.conv, to_client, "ab\xE2\x82\xAC" "c", 3);
		EXPECT_EQ(r.ret, (size_t) -1);
		EXPECT_EQ(r.err, E2BIG);
		EXPECT_EQ(r.out, "ab?");
		// The "?" for the euro sign takes the third and last byte of room, so only "c" remains
		// unread.
		EXPECT_EQ(r.in_left, 1u);
		EXPECT_EQ(reported, (std::vector<int>{TDSEICONV2BIG, TDSEICONVIU}));
	}
	{
		// swapped UCS-2 toward the server: even byte count in the requested order
		Record rec(TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UCS_2LE, TDS_ICONV_FORCE_SWAP);
		// Two units fill 4 of the 5 bytes. The third would need 2, so the odd byte stays unused
		// rather than receiving half a unit.
		Converted r = convert(NULL, &rec.conv, to_server, "AB\xE9", 5);
		EXPECT_EQ(r.ret, (size_t) -1);
		EXPECT_EQ(r.err, E2BIG);
		EXPECT_EQ(r.out, std::string("A\0B\0", 4));
	}
}

TEST(IconvFread, ReadsConvertsAndCountsWhatIsLeft)
{
	// field of 40000 bytes (more than two work areas), then a 2-byte terminator
	std::string field;
	for (int i = 0; i < 40000; ++i)
		field += (char) ('a' + i % 26);
	FILE *f = tmpfile();
	ASSERT_NE(f, nullptr);
	fwrite(field.data(), 1, field.size(), f);
	fwrite("\r\n", 1, 2, f);

	Record rec(TDS_CHARSET_ISO_8859_1, TDS_CHARSET_UCS_2LE);
	std::vector<char> out(2 * field.size() + 16);
	rewind(f);
	// The count goes in as the room available and comes back as the room unused; 40000 one-byte
	// characters at two bytes each fill it exactly.
	size_t room = 2 * field.size();
	EXPECT_EQ(tds_iconv_fread(NULL, &rec.conv, f, field.size(), 2, out.data(), &room), 0u);
	EXPECT_EQ(room, 0u);
	// Index 2 * 39999 is the low byte of the last UCS-2LE unit. 39999 % 26 is 11, so it must be
	// 'l'.
	EXPECT_EQ(out[2 * 39999], 'a' + 39999 % 26);
	EXPECT_EQ(getc(f), EOF);

	// output too small: the bytes that did not get converted are reported, not dropped
	rewind(f);
	room = 100;
	size_t left = tds_iconv_fread(NULL, &rec.conv, f, field.size(), 2, out.data(), &room);
	// 100 bytes hold 50 UCS-2 characters, so 39950 of the 40000 field bytes count as unconverted.
	EXPECT_EQ(left, field.size() - 50);
	EXPECT_EQ(room, 0u);

	// without a record: copied as is, bounded by the room; what does not fit counts
	rewind(f);
	room = 10;
	std::vector<char> small(10);
	EXPECT_EQ(tds_iconv_fread(NULL, NULL, f, field.size(), 2, small.data(), &room), field.size() - 10);
	EXPECT_EQ(std::string(small.data(), 10), field.substr(0, 10));
	EXPECT_EQ(getc(f), EOF);  // the rest of the field and the terminator were read past
	rewind(f);
	room = field.size();
	std::vector<char> whole(field.size());
	EXPECT_EQ(tds_iconv_fread(NULL, NULL, f, field.size(), 2, whole.data(), &room), 0u);

	// file ending inside the field
	rewind(f);
	room = out.size();
	// With no terminator the "\r\n" counts as field data, so the file supplies 40002 of the 40500
	// bytes requested and 498 are missing.
	EXPECT_EQ(tds_iconv_fread(NULL, &rec.conv, f, field.size() + 500, 0, out.data(), &room), 498u);
	fclose(f);
}

// ---------------------------------------------------------------------------------------
// slots of a socket

TEST(IconvSlots, LifeCycleAndCache)
{
	Socket s;
	TDSSOCKET *tds = s.tds;
	ASSERT_NE(tds, nullptr);
	ASSERT_EQ(tds->char_conv_count, 4);
	// Slot 3 starts out pointing at the record of slot 1, so slots are not distinct records and
	// code that walks them may meet one twice.
	EXPECT_EQ(tds->char_convs[3], tds->char_convs[1]);

	tds->tds_version = 0x500;
	tds->env.charset = strdup("cp1252");
	tds_iconv_open(tds, "utf-8");
	TDSICONV *first = tds->char_convs[1];
	// The from half describes the client's character set and the to half the server's.
	EXPECT_EQ(first->from.charset.canonic, TDS_CHARSET_UTF_8);
	EXPECT_EQ(first->to.charset.canonic, TDS_CHARSET_CP1252);
	EXPECT_EQ(tds->char_convs[2]->to.charset.canonic, TDS_CHARSET_CP1252);

	// the same character set again changes nothing
	tds_srv_charset_changed(tds, "CP1252");
	EXPECT_EQ(tds->char_conv_count, 4);
	tds_srv_charset_changed(tds, "klingon");
	EXPECT_EQ(tds->char_convs[1], first);

	// A -> B -> A finds the first record again in slot 3
	tds_srv_charset_changed(tds, "iso_1");
	EXPECT_EQ(tds->char_conv_count, 5);
	EXPECT_EQ(tds->char_convs[1]->to.charset.canonic, TDS_CHARSET_ISO_8859_1);
	EXPECT_EQ(tds->char_convs[2]->to.charset.canonic, TDS_CHARSET_ISO_8859_1);
	tds_srv_charset_changed(tds, "cp1252");
	EXPECT_EQ(tds->char_convs[1], first);
	// The count stays at 5 because the earlier record was put back into use instead of a new one
	// being opened.
	EXPECT_EQ(tds->char_conv_count, 5);

	// a failed open of the first record of a new block keeps that block for later
	const char *more[] = {"cp1250", "cp1251", "cp1253"};
	for (const char *cs : more)
		ASSERT_NE(tds_iconv_get(tds, "utf-8", cs), nullptr) << cs;
	// Three more records on top of five fill both blocks of four, so the next open has to enlarge
	// the array first.
	EXPECT_EQ(tds->char_conv_count, 8);
	EXPECT_EQ(tds->char_conv_capacity, 8);
	EXPECT_EQ(tds_iconv_get_info(tds, TDS_CHARSET_UTF_8, TDS_NUM_CHARSETS + 5), nullptr);
	EXPECT_EQ(tds->char_conv_count, 8);
	EXPECT_EQ(tds->char_conv_capacity, 12);
	EXPECT_EQ(tds_iconv_get_info(tds, -1, TDS_CHARSET_CP1252), nullptr);
	// The block gained by the previous failure still has free places, so this failure adds none.
	EXPECT_EQ(tds->char_conv_capacity, 12);
	TDSICONV *ninth = tds_iconv_get(tds, "utf-8", "koi8-r");
	ASSERT_NE(ninth, nullptr);
	EXPECT_EQ(tds->char_convs[8], ninth);
	EXPECT_EQ(tds->char_conv_count, 9);
	// Records are matched by character set and not by spelling, so another case of the name finds
	// the same one.
	EXPECT_EQ(tds_iconv_get(tds, "utf-8", "KOI8-R"), ninth);
	EXPECT_EQ(tds_iconv_get(tds, "klingon", "KOI8-R"), nullptr);

	// a collation picks its code page from bytes 0, 1 and 4 only
	const TDS_UCHAR japanese[5] = {0x11, 0x04, 0xF0, 0xFF, 0};
	TDSICONV *jp = tds_iconv_from_collate(tds, japanese);
	ASSERT_NE(jp, nullptr);
	EXPECT_EQ(jp->to.charset.canonic, TDS_CHARSET_CP932);
	const TDS_UCHAR current[5] = {0x09, 0x04, 0, 0, 0};
	// LCID 0x0409 means CP1252, which slot 1 already converts to, so its record is returned
	// instead of a new one.
	EXPECT_EQ(tds_iconv_from_collate(tds, current), tds->char_convs[1]);

	// closing twice is harmless (slots 1 and 3 share a record); freeing releases every
	// block, which the sanitizer build checks
	tds_iconv_close(tds);
	tds_iconv_close(tds);
	EXPECT_EQ(tds->char_convs[3]->to.cd, (iconv_t) -1);
}

TEST(IconvSlots, Tds7SocketConvertsClientTextToUcs2AndBack)
{
	Socket s;
	TDSSOCKET *tds = s.tds;
	tds->tds_version = 0x701;
	tds_iconv_open(tds, "UTF-8");
	TDSICONV *ucs2 = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2];
	EXPECT_EQ(tds->char_convs[TDS_CHARCONV_CLIENT_SERVER]->flags, (unsigned) TDS_ICONV_PLAIN_COPY);
	EXPECT_EQ(tds->char_convs[TDS_CHARCONV_ISO1_SERVER]->to.charset.canonic, TDS_CHARSET_UCS_2LE);

	const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE4\xB8\xAD";  // "Grüße € 中"
	// The explicit length is needed because the text contains zero bytes: nine characters of two
	// bytes each make 18.
	const std::string wire("G\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20 \0\x2D\x4E", 18);
	Converted up = convert(tds, ucs2, to_server, text);
	EXPECT_NE(up.ret, (size_t) -1);
	EXPECT_EQ(up.out, wire);
	Converted down = convert(tds, ucs2, to_client, wire);
	EXPECT_NE(down.ret, (size_t) -1);
	EXPECT_EQ(down.out, text);
	EXPECT_TRUE(reported.empty());

	// a TDS 7 server saying iso_1 means its Windows code page
	tds_srv_charset_changed(tds, "iso_1");
	// The slot is read only after the change, since a change of character set may put another
	// record there.
	TDSICONV *single = tds->char_convs[TDS_CHARCONV_CLIENT_SERVER];
	EXPECT_EQ(single->to.charset.canonic, TDS_CHARSET_CP1252);
	// Byte 0x80 is the euro sign in CP1252 but a control character in ISO-8859-1, so the result
	// shows which table was really used.
	Converted euro = convert(tds, single, to_client, "\x80");
	EXPECT_EQ(euro.out, "\xE2\x82\xAC");
}

TEST(IconvSlots, UnknownClientCharsetCopiesBytes)
{
	Socket s;
	TDSSOCKET *tds = s.tds;
	tds->tds_version = 0x701;
	// An unknown client name does not leave the socket without converters: the first three slots
	// can still be used and pass bytes through unchanged.
	tds_iconv_open(tds, "klingon");
	for (int i = 0; i < 3; ++i) {
		Converted r = convert(tds, tds->char_convs[i], to_server, "abc");
		EXPECT_EQ(r.out, "abc") << i;
	}
}

}  // namespace
