/*
 * Character-set names, the conversion slots of a socket and the conversion itself, over
 * the platform's iconv.
 */

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tds.h"
#include "tds_alloc.h"
#include "tdsiconv.h"
#include "encodings.h"

// Maps character-set names and collations to canonical numbers and converts text between client
// and server through iconv. tds_iconv_alloc makes the slots of a socket, tds_iconv_open opens the
// three fixed ones, and tds_iconv_get_info adds cached pairs when the server changes its charset
// or a column has its own collation. tds_iconv then picks a path by the flags of the record: plain
// copy, direct, through UTF-8, or with bytes swapped. The converter stored on one side of a record
// writes that side's charset, so to.cd produces server text. Names found by probing are shared by
// the whole process.
static const iconv_t invalid_cd = (iconv_t) -1;

/* local names of the character sets, learned on first use and kept for the process */
static const char *iconv_names[TDS_NUM_CHARSETS];
// Some UCS-2 name the platform accepts, little-endian if there is one. Set at the end of
// tds_iconv_init and needed by charset_accepted.
static const char *ucs2name;
// Set only after a successful probe, so a failed one is tried again at the next use.
static bool iconv_initialized;

// Bits that force the swapped or the UTF-8 path in tds_iconv_info_init even where a direct
// converter would open; zero leaves the choice to the code.
unsigned tds_iconv_force_path;

// Only (iconv_t) -1 means closed. A zero-filled record would therefore look open, which is why new
// records go through tds_iconv_reset first.
static inline bool cd_valid(iconv_t cd)
{
	return cd != invalid_cd;
}

static inline size_t do_iconv(iconv_t cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
			      size_t *outbytesleft)
{
	/* iconv never writes through the input pointer; its prototype just predates const */
	return iconv(cd, const_cast<char **>(inbuf), inbytesleft, outbuf, outbytesleft);
}

/* ==================================================================================== */
/* character-set names                                                                  */
/* ==================================================================================== */

/* Configuration files spell names in any case; only ASCII letters fold. */
static int ascii_casecmp(const char *a, const char *b)
{
	for (;; ++a, ++b) {
		unsigned char ca = (unsigned char) *a, cb = (unsigned char) *b;
		if (ca >= 'a' && ca <= 'z')
			ca -= 'a' - 'A';
		if (cb >= 'a' && cb <= 'z')
			cb -= 'a' - 'A';
		// Ends at the first difference or at a terminator both strings share, so "utf-8" and
		// "UTF-8" give 0 while a mere prefix does not.
		if (ca != cb || !ca)
			return ca - cb;
	}
}

// Finds the canonical number of a name, or -1 for null or unknown. An exact spelling is searched
// by bisection first; the slower scan that ignores case runs only when that fails. The table must
// end with a null alias and stay in strcmp order, or exact names fall through to the scan.
int lookup_canonic(const CHARACTER_SET_ALIAS alias[], const char *charset_name)
{
	if (!charset_name)
		return -1;
	size_t n = 0;
	while (alias[n].alias)
		++n;

	/* the tables are in byte order of their names, so an exact spelling bisects */
	const CHARACTER_SET_ALIAS *end = alias + n;
	const CHARACTER_SET_ALIAS *hit =
		std::lower_bound(alias, end, charset_name, [](const CHARACTER_SET_ALIAS &row, const char *name) {
			return strcmp(row.alias, name) < 0;
		});
	if (hit != end && strcmp(hit->alias, charset_name) == 0)
		return hit->canonic;

	// Folding case breaks the byte order the table is sorted by, so this pass has to look at the
	// rows one by one and takes the first match.
	for (const CHARACTER_SET_ALIAS *row = alias; row != end; ++row)
		if (ascii_casecmp(row->alias, charset_name) == 0)
			return row->canonic;
	return -1;
}

// The iconv table is asked first, so a name found in both tables gets its meaning from there.
int tds_canonical_charset(const char *charset_name)
{
	int res = lookup_canonic(iconv_aliases, charset_name);
	if (res >= 0)
		return res;
	return lookup_canonic(sybase_aliases, charset_name);
}

// An unknown name comes back as the caller's own pointer, null included, so the result may live no
// longer than the argument.
const char *tds_canonical_charset_name(const char *charset_name)
{
	int res = tds_canonical_charset(charset_name);
	if (res >= 0)
		return canonic_charsets[res].name;
	return charset_name;
}

// The first matching row wins, so the order of sybase_aliases decides which of several names is
// announced. Null means that the name is unknown to iconv_aliases or has no counterpart in the
// table.
const char *tds_sybase_charset_name(const char *charset_name)
{
	int canonic = lookup_canonic(iconv_aliases, charset_name);
	if (canonic < 0)
		return NULL;
	/* row 0 ("ascii_8") is understood but never announced */
	for (int i = 1; sybase_aliases[i].alias; ++i)
		if (sybase_aliases[i].canonic == canonic)
			return sybase_aliases[i].alias;
	return NULL;
}

// A listed sort id decides alone and the locale is not looked at. With sort id 0 the locale
// counts: 0x0411 gives CP932, and an unlisted one such as 0x0409 ends at CP1252.
int collate2charset(int sort_id, int lcid)
{
	switch (sort_id) {
	case 30: case 31: case 32: case 33: case 34:
		return TDS_CHARSET_CP437;
	case 40: case 41: case 42: case 43: case 44: case 49:
	case 55: case 56: case 57: case 58: case 59: case 60: case 61:
		return TDS_CHARSET_CP850;
	case 80: case 81: case 82:
		return TDS_CHARSET_CP1250;
	case 105: case 106:
		return TDS_CHARSET_CP1251;
	case 113: case 114: case 120: case 121: case 122: case 124:
		return TDS_CHARSET_CP1253;
	case 137: case 138:
		return TDS_CHARSET_CP1255;
	case 145: case 146:
		return TDS_CHARSET_CP1256;
	case 153: case 154:
		return TDS_CHARSET_CP1257;
	}

	// Only the low 16 bits select the language; higher bits of the locale id must not disturb the
	// match.
	switch (lcid & 0xffff) {
	case 0x0401: case 0x0420: case 0x0429: case 0x0801: case 0x0c01: case 0x1001:
	case 0x1401: case 0x1801: case 0x1c01: case 0x2001: case 0x2401: case 0x2801:
	case 0x2c01: case 0x3001: case 0x3401: case 0x3801: case 0x3c01: case 0x4001:
		return TDS_CHARSET_CP1256;
	case 0x0402: case 0x0419: case 0x0422: case 0x0423: case 0x042f: case 0x043f:
	case 0x0440: case 0x0444: case 0x0450: case 0x081a: case 0x082c: case 0x0843:
	case 0x0c1a:
		return TDS_CHARSET_CP1251;
	case 0x0404: case 0x0c04: case 0x1404:
		return TDS_CHARSET_CP950;
	case 0x0405: case 0x040e: case 0x0415: case 0x0418: case 0x041a: case 0x041b:
	case 0x041c: case 0x0424: case 0x104e:
		return TDS_CHARSET_CP1250;
	case 0x0408:
		return TDS_CHARSET_CP1253;
	case 0x040d:
		return TDS_CHARSET_CP1255;
	case 0x0411:
		return TDS_CHARSET_CP932;
	case 0x0412:
		return TDS_CHARSET_CP949;
	case 0x041e:
		return TDS_CHARSET_CP874;
	case 0x041f: case 0x042c: case 0x0443:
		return TDS_CHARSET_CP1254;
	case 0x0425: case 0x0426: case 0x0427: case 0x0827:
		return TDS_CHARSET_CP1257;
	case 0x042a:
		return TDS_CHARSET_CP1258;
	case 0x0804: case 0x1004:
		return TDS_CHARSET_CP936;
	}
	return TDS_CHARSET_CP1252;
}

/* ==================================================================================== */
/* what the platform's iconv accepts                                                    */
/* ==================================================================================== */

static bool iconv_pair_opens(const char *tocode, const char *fromcode)
{
	// The converter is opened only to learn whether the platform knows both names, and closed at
	// once.
	iconv_t cd = iconv_open(tocode, fromcode);
	if (!cd_valid(cd))
		return false;
	iconv_close(cd);
	return true;
}

/* 0: names found; 1: no ISO-8859-1/UTF-8 pair opens; 2: no name for UCS-2 */
static int tds_iconv_init(void)
{
	const char **names = iconv_names;

	if (iconv_pair_opens("ISO-8859-1", "UTF-8")) {
		names[TDS_CHARSET_ISO_8859_1] = "ISO-8859-1";
		names[TDS_CHARSET_UTF_8] = "UTF-8";
	} else {
		// Tries ISO-8859-1 aliases against UTF-8 aliases until one pair opens. The break leaves
		// only the inner loop; the outer one ends because the UTF-8 name is then set.
		for (const CHARACTER_SET_ALIAS *a = iconv_aliases; a->alias && !names[TDS_CHARSET_UTF_8]; ++a) {
			if (a->canonic != TDS_CHARSET_ISO_8859_1)
				continue;
			for (const CHARACTER_SET_ALIAS *b = iconv_aliases; b->alias; ++b) {
				if (b->canonic != TDS_CHARSET_UTF_8 || !iconv_pair_opens(a->alias, b->alias))
					continue;
				names[TDS_CHARSET_ISO_8859_1] = a->alias;
				names[TDS_CHARSET_UTF_8] = b->alias;
				break;
			}
		}
		if (!names[TDS_CHARSET_UTF_8])
			return 1;
	}

	// ISO-8859-1 serves as the known partner for all UCS-2 probes, so its name has to be settled
	// before this point.
	const char *iso1 = names[TDS_CHARSET_ISO_8859_1];
	if (iconv_pair_opens(iso1, "UCS-2LE"))
		names[TDS_CHARSET_UCS_2LE] = "UCS-2LE";
	if (iconv_pair_opens(iso1, "UCS-2BE"))
		names[TDS_CHARSET_UCS_2BE] = "UCS-2BE";

	if (!names[TDS_CHARSET_UCS_2LE] || !names[TDS_CHARSET_UCS_2BE]) {
		/* learn the byte order of every UCS-2 name from how it writes "A" */
		for (const CHARACTER_SET_ALIAS *a = iconv_aliases; a->alias; ++a) {
			// Several canonical sets may have aliases here; only those whose canonical name starts
			// with UCS-2 are worth probing.
			if (strncmp(canonic_charsets[a->canonic].name, "UCS-2", 5) != 0)
				continue;
			iconv_t cd = iconv_open(a->alias, iso1);
			if (!cd_valid(cd))
				continue;
			const char in[1] = {'A'};
			const char *ib = in;
			size_t il = 1;
			unsigned char out[4];
			char *ob = (char *) out;
			// Room for exactly two UCS-2 units, a byte-order mark and the letter, so a full buffer
			// tells that a mark was written.
			size_t ol = sizeof(out);
			size_t res = do_iconv(cd, &ib, &il, &ob, &ol);
			iconv_close(cd);
			if (res == (size_t) -1)
				continue;
			// With a mark the letter starts at the third byte. "A" is 0x41, so 41 00 has a nonzero
			// first byte and means little-endian, while 00 41 means big-endian.
			bool bom = ol == 0;
			const unsigned char *ch = bom ? out + 2 : out;
			int row = ch[0] ? TDS_CHARSET_UCS_2LE : TDS_CHARSET_UCS_2BE;
			// A name that writes no mark replaces what was found before; one that writes a mark
			// only fills an empty place, because the mark would end up in the converted text.
			if (!names[row] || !bom)
				names[row] = a->alias;
		}
	}

	// One byte order is enough, since tds_iconv_info_init opens the other one swapped.
	if (!names[TDS_CHARSET_UCS_2LE] && !names[TDS_CHARSET_UCS_2BE])
		return 2;
	ucs2name = names[TDS_CHARSET_UCS_2LE] ? names[TDS_CHARSET_UCS_2LE] : names[TDS_CHARSET_UCS_2BE];

	for (int i = 0; i < 4; ++i)
		TDSDUMP_LOG(TDS_DBG_INFO1, "local name for %s is %s\n", canonic_charsets[i].name,
		      names[i] ? names[i] : "(null)");
	return 0;
}

/* Probing runs once per process; every path that opens converters needs its names. */
static bool tds_iconv_ready(void)
{
	// Zero is the only result that counts as success; after any other the flag stays false and the
	// next caller probes again.
	if (!iconv_initialized && tds_iconv_init() == 0)
		iconv_initialized = true;
	return iconv_initialized;
}

// Needs the UTF-8 name and ucs2name, so tds_iconv_init must have succeeded before. A name passes
// when it converts into either of the two.
static bool charset_accepted(const char *name)
{
	return iconv_pair_opens(iconv_names[TDS_CHARSET_UTF_8], name) || iconv_pair_opens(ucs2name, name);
}

/* Learn the local name of one character set; false when the platform knows it by no name. */
static bool tds_set_iconv_name(int charset)
{
	// The canonical spelling is preferred; the aliases are tried in table order only when the
	// platform refuses it.
	const char *name = canonic_charsets[charset].name;
	if (charset_accepted(name)) {
		iconv_names[charset] = name;
		return true;
	}
	for (const CHARACTER_SET_ALIAS *a = iconv_aliases; a->alias; ++a) {
		if (a->canonic == charset && charset_accepted(a->alias)) {
			iconv_names[charset] = a->alias;
			return true;
		}
	}
	iconv_names[charset] = iconv_names[TDS_CHARSET_ISO_8859_1];
	return false;
}

static void ensure_iconv_name(int charset)
{
	if (iconv_names[charset])
		return;
	if (!tds_set_iconv_name(charset))
		TDSDUMP_LOG(TDS_DBG_FUNC, "Charset %d not supported by iconv, using \"%s\" instead\n", charset,
		      "ISO-8859-1");
}

/* ==================================================================================== */
/* conversion records                                                                   */
/* ==================================================================================== */

static void _iconv_close(iconv_t *cd)
{
	if (cd_valid(*cd)) {
		iconv_close(*cd);
		*cd = invalid_cd;
	}
}

// May be called again on the same record, since a closed handle is set to invalid_cd and skipped
// afterwards. Charsets and flags stay as they are.
void tds_iconv_info_close(TDSICONV *char_conv)
{
	_iconv_close(&char_conv->to.cd);
	_iconv_close(&char_conv->to.cd2);
	_iconv_close(&char_conv->from.cd);
	_iconv_close(&char_conv->from.cd2);
}

// Overwrites the handles without closing them, so it is meant for fresh or already closed records.
// It does not touch flags or suppress.
void tds_iconv_reset(TDSICONV *conv)
{
	static const TDS_ENCODING unset = {"", 1, 1, 0};
	conv->to.charset = unset;
	conv->from.charset = unset;
	conv->to.cd = conv->to.cd2 = invalid_cd;
	conv->from.cd = conv->from.cd2 = invalid_cd;
}

// Prepares an open record for unrelated text: the carried character of both directions is dropped
// and each open converter returns to its initial shift state. Without this, a character left over
// from one value would be written in front of the next.
void tds_iconv_restart(TDSICONV *conv)
{
	for (TDSICONVDIR *dir : {&conv->to, &conv->from}) {
		dir->num_got = 0;
		dir->num_left = 0;
		for (iconv_t cd : {dir->cd, dir->cd2})
			if (cd_valid(cd))
				iconv(cd, nullptr, nullptr, nullptr, nullptr);
	}
}

// Opens both directions of a record, client set on the from side and server set on the to side.
// Returns 1 when text can be converted both ways, else 0 with all handles closed. The charsets are
// stored before the converters open, so a failed record still carries them.
int tds_iconv_info_init(TDSICONV *char_conv, int client_canonic, int server_canonic)
{
	// Opening over live handles would lose them, so the caller closes the record first.
	assert(!cd_valid(char_conv->to.cd) && !cd_valid(char_conv->from.cd));
	assert(!cd_valid(char_conv->to.cd2) && !cd_valid(char_conv->from.cd2));

	if (client_canonic < 0 || client_canonic >= TDS_NUM_CHARSETS) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_info_init: client charset name \"%d\" invalid\n", client_canonic);
		return 0;
	}
	if (server_canonic < 0 || server_canonic >= TDS_NUM_CHARSETS) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_info_init: server charset name \"%d\" invalid\n", server_canonic);
		return 0;
	}

	char_conv->from.charset = canonic_charsets[client_canonic];
	char_conv->to.charset = canonic_charsets[server_canonic];

	// Equal sets need no converter, and this return comes before the probe, so such a record works
	// even when the platform offers no usable names.
	if (client_canonic == server_canonic) {
		char_conv->flags = TDS_ICONV_PLAIN_COPY;
		return 1;
	}

	char_conv->flags = 0;
	if (!tds_iconv_ready())
		return 0;

	/* a UCS-2 byte order the platform lacks is opened in the other order and swapped */
	int server = server_canonic;
	bool force_swap = (tds_iconv_force_path & TDS_ICONV_FORCE_SWAP) != 0;
	// If only big-endian opens and the server uses UCS-2LE, the converter is opened for UCS-2BE
	// and the swap flag set. to.charset still names UCS-2LE, the order on the wire.
	if (!iconv_names[server] || force_swap) {
		if (server == TDS_CHARSET_UCS_2LE) {
			server = TDS_CHARSET_UCS_2BE;
			char_conv->flags = TDS_ICONV_SWAP_BYTES;
		} else if (server == TDS_CHARSET_UCS_2BE) {
			server = TDS_CHARSET_UCS_2LE;
			char_conv->flags = TDS_ICONV_SWAP_BYTES;
		}
	}

	// Both names must be filled before they are read below, because a null name cannot be passed
	// to iconv_open.
	ensure_iconv_name(client_canonic);
	ensure_iconv_name(server);
	const char *client_name = iconv_names[client_canonic];
	const char *server_name = iconv_names[server];

	// The direct way is kept only when both directions open. If one fails, the other is closed
	// too, so that one flag can describe the whole record.
	if (!(tds_iconv_force_path & TDS_ICONV_FORCE_VIA_UTF8)) {
		char_conv->to.cd = iconv_open(server_name, client_name);
		if (!cd_valid(char_conv->to.cd))
			TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_info_init: cannot convert \"%s\"->\"%s\"\n",
			      char_conv->from.charset.name, char_conv->to.charset.name);
		char_conv->from.cd = iconv_open(client_name, server_name);
		if (!cd_valid(char_conv->from.cd))
			TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_info_init: cannot convert \"%s\"->\"%s\"\n",
			      char_conv->to.charset.name, char_conv->from.charset.name);
		if (cd_valid(char_conv->to.cd) && cd_valid(char_conv->from.cd))
			return 1;
		tds_iconv_info_close(char_conv);
	}

	// On this path cd turns the source into UTF-8 and cd2 turns UTF-8 into the destination, for
	// each direction.
	const char *utf8 = iconv_names[TDS_CHARSET_UTF_8];
	char_conv->to.cd = iconv_open(utf8, client_name);
	char_conv->to.cd2 = iconv_open(server_name, utf8);
	char_conv->from.cd = iconv_open(utf8, server_name);
	char_conv->from.cd2 = iconv_open(client_name, utf8);
	if (cd_valid(char_conv->to.cd) && cd_valid(char_conv->to.cd2) && cd_valid(char_conv->from.cd) &&
	    cd_valid(char_conv->from.cd2)) {
		// Added with |= so that a swap flag set above survives; the two can apply together.
		char_conv->flags |= TDS_ICONV_VIA_UTF8;
		return 1;
	}
	tds_iconv_info_close(char_conv);
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_info_init: cannot convert \"%s\"->\"%s\" indirectly\n",
	      char_conv->to.charset.name, char_conv->from.charset.name);
	return 0;
}

/* ==================================================================================== */
/* conversion slots of a socket                                                         */
/* ==================================================================================== */

/*
 * Records live in blocks: slots 0-2 are one block of three, every later block holds four
 * and is owned by entry 4k. char_conv_capacity counts the entries that hold records, so a
 * block whose first record failed to open is reused, never allocated again.
 */

int tds_iconv_alloc(TDSSOCKET *tds)
{
	// Returns 0 on success and 1 when memory runs out. Called on a socket that still has slots, it
	// would lose them.
	assert(!tds->char_convs);
	TDSICONV **convs = (TDSICONV **) tds_calloc(4, sizeof(TDSICONV *));
	TDSICONV *block = (TDSICONV *) tds_calloc(3, sizeof(TDSICONV));
	// Either allocation may have succeeded alone, so both are freed; free accepts null.
	if (!convs || !block) {
		free(convs);
		free(block);
		tds->char_convs = NULL;
		tds->char_conv_count = 0;
		tds->char_conv_capacity = 0;
		return 1;
	}
	for (int i = 0; i < 3; ++i) {
		tds_iconv_reset(&block[i]);
		convs[i] = &block[i];
	}
	// Entry 3 shares the record of the client-server slot. The cache search, which starts at 3,
	// can find the first server charset this way, and the record stays reachable when the slot
	// itself is pointed elsewhere.
	convs[3] = convs[TDS_CHARCONV_CLIENT_SERVER];
	tds->char_convs = convs;
	tds->char_conv_count = 4;
	tds->char_conv_capacity = 4;
	return 0;
}

void tds_iconv_close(TDSSOCKET *tds)
{
	// Some entries point to the same record. Closing it twice does nothing the second time, since
	// its handles are already invalid.
	for (int i = 0; i < tds->char_conv_count; ++i)
		tds_iconv_info_close(tds->char_convs[i]);
}

// The converters are closed before the blocks that hold their handles are freed. A socket without
// slots is left alone, so a second call does nothing.
void tds_iconv_free(TDSSOCKET *tds)
{
	if (!tds->char_convs)
		return;
	tds_iconv_close(tds);
	// Entry 0 must still point to the start of the first block, because that pointer frees slots 0
	// to 2 together.
	free(tds->char_convs[0]);
	// Goes by capacity, not by count, so a block whose first record never opened is freed as well.
	// Entries 4, 8 and so on own their blocks.
	for (int i = 4; i < tds->char_conv_capacity; i += 4)
		free(tds->char_convs[i]);
	free(tds->char_convs);
	tds->char_convs = NULL;
	tds->char_conv_count = 0;
	tds->char_conv_capacity = 0;
}

// Returns the record for a pair of canonical numbers, opening one if none is cached, or null on
// failure. Only the pointer array is ever moved, not the records, so a returned pointer stays
// valid until tds_iconv_free. The caller must not free it.
TDSICONV *tds_iconv_get_info(TDSSOCKET *tds, int canonic_client, int canonic_server)
{
	if (!tds->char_convs)
		return NULL;

	/* slots 0 to 2 have fixed jobs; the cache starts at 3 */
	for (int i = tds->char_conv_count - 1; i >= 3; --i) {
		// Compares the canonical numbers stored by tds_iconv_info_init, not names, so different
		// spellings of one set share a record.
		TDSICONV *conv = tds->char_convs[i];
		if (conv->from.charset.canonic == canonic_client && conv->to.charset.canonic == canonic_server)
			return conv;
	}

	// Grows by four entries: with count and capacity both 4, the new block fills entries 4 to 7
	// and capacity becomes 8.
	if (tds->char_conv_count >= tds->char_conv_capacity) {
		TDSICONV *block = (TDSICONV *) tds_calloc(4, sizeof(TDSICONV));
		if (!block)
			return NULL;
		// The block is allocated first, so when this fails only the block has to be freed; the old
		// array is still valid and still in the socket.
		TDSICONV **convs = (TDSICONV **) tds_realloc(tds->char_convs,
							 sizeof(TDSICONV *) * (tds->char_conv_capacity + 4));
		if (!convs) {
			free(block);
			return NULL;
		}
		// Stored at once, because the old array may already have been released by the
		// reallocation.
		tds->char_convs = convs;
		for (int i = 0; i < 4; ++i) {
			tds_iconv_reset(&block[i]);
			convs[tds->char_conv_capacity + i] = &block[i];
		}
		tds->char_conv_capacity += 4;
	}

	// The entry is claimed before the open and given back below if that fails, which leaves the
	// record for the next request.
	TDSICONV *conv = tds->char_convs[tds->char_conv_count++];
	/* a record left by a failed open carries its charsets and flags: start afresh */
	*conv = TDSICONV{};
	tds_iconv_reset(conv);
	if (!tds_iconv_info_init(conv, canonic_client, canonic_server)) {
		tds_iconv_info_close(conv);
		--tds->char_conv_count;
		return NULL;
	}
	return conv;
}

// Resolves both names first, so an unknown one gives null without claiming a slot.
TDSICONV *tds_iconv_get(TDSSOCKET *tds, const char *client_charset, const char *server_charset)
{
	int canonic_client = tds_canonical_charset(client_charset);
	if (canonic_client < 0) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_get: what is charset \"%s\"?\n", client_charset ? client_charset : "");
		return NULL;
	}
	int canonic_server = tds_canonical_charset(server_charset);
	if (canonic_server < 0) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_get: what is charset \"%s\"?\n", server_charset ? server_charset : "");
		return NULL;
	}
	return tds_iconv_get_info(tds, canonic_client, canonic_server);
}

// Sets up the three fixed slots for a client charset: client with UCS-2, client with server, and
// ISO-8859-1 with the server's metadata charset. Needs tds_iconv_alloc before it, and does nothing
// without slots. It stops at the first of the first two that fails, leaving the later slots
// closed.
void tds_iconv_open(TDSSOCKET *tds, const char *charset)
{
	if (!tds->char_convs)
		return;

	int canonic_client = tds_canonical_charset(charset);
	// -1 stands for both a server charset not yet known and a name that cannot be resolved.
	int canonic_server = tds->env.charset ? tds_canonical_charset(tds->env.charset) : -1;
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_open(%p, %s)\n", (void *) tds, charset ? charset : "");

	if (!iconv_initialized) {
		int ret = tds_iconv_init();
		if (ret) {
			TDSDUMP_LOG(TDS_DBG_FUNC,
			      "error: tds_iconv_init() returned %d; could not find a name for %s that your iconv accepts.\n"
			      "use: \"configure --disable-libiconv\"",
			      ret, ret == 1 ? "ISO 8859-1" : "UCS-2");
			return;
		}
		iconv_initialized = true;
	}

	/* converters left open would leak when the records are opened again */
	for (int i = 0; i < 3; ++i)
		tds_iconv_info_close(tds->char_convs[i]);

	TDSDUMP_LOG(TDS_DBG_FUNC, "setting up conversions for client charset \"%s\"\n", charset ? charset : "");
	TDSDUMP_LOG(TDS_DBG_FUNC, "preparing iconv for \"%s\" <-> \"%s\" conversion\n", charset ? charset : "", "UCS-2LE");
	// An unknown client charset is -1 and is refused inside this call, so the code below can index
	// canonic_charsets with canonic_client.
	if (!tds_iconv_info_init(tds->char_convs[TDS_CHARCONV_CLIENT_UCS2], canonic_client, TDS_CHARSET_UCS_2LE))
		return;

	TDSICONV *conv = tds->char_convs[TDS_CHARCONV_CLIENT_SERVER];
	if (canonic_server < 0) {
		// With no server charset to convert to, both sides take the client's set and bytes pass
		// unchanged until tds_srv_charset_changed_num selects a real pair.
		conv->from.charset = conv->to.charset = canonic_charsets[canonic_client];
		conv->flags = TDS_ICONV_PLAIN_COPY;
	} else {
		TDSDUMP_LOG(TDS_DBG_FUNC, "preparing iconv for \"%s\" <-> \"%s\" conversion\n", charset, tds->env.charset);
		if (!tds_iconv_info_init(conv, canonic_client, canonic_server))
			return;
	}

	int meta;
	// TDS 7 sends names and other metadata as UCS-2LE. Older versions use the server's charset, or
	// ISO-8859-1 while that is unknown.
	if (tds->tds_version >= 0x700)
		meta = TDS_CHARSET_UCS_2LE;
	else
		meta = canonic_server >= 0 ? canonic_server : TDS_CHARSET_ISO_8859_1;
	TDSDUMP_LOG(TDS_DBG_FUNC, "preparing iconv for \"%s\" <-> \"%s\" conversion\n", "ISO-8859-1",
	      canonic_charsets[meta].name);
	tds_iconv_info_init(tds->char_convs[TDS_CHARCONV_ISO1_SERVER], TDS_CHARSET_ISO_8859_1, meta);
	TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_open: done\n");
}

// Switches the client-server slot to another server charset by swapping its pointer. Records
// already handed out to columns are neither closed nor changed by the swap.
static void tds_srv_charset_changed_num(TDSSOCKET *tds, int canonic_charset_num)
{
	if (!tds->char_convs)
		return;
	/* TDS 7 servers say iso_1 but send the Windows code page */
	if (tds->tds_version >= 0x700 && canonic_charset_num == TDS_CHARSET_ISO_8859_1)
		canonic_charset_num = TDS_CHARSET_CP1252;

	TDSDUMP_LOG(TDS_DBG_FUNC, "setting server single-byte charset to \"%s\"\n",
	      canonic_charsets[canonic_charset_num].name);

	TDSICONV *conv = tds->char_convs[TDS_CHARCONV_CLIENT_SERVER];
	// Already the wanted set, so no record is looked up and the metadata slot is left as it is.
	if (conv->to.charset.canonic == canonic_charset_num)
		return;

	// The client side is read from the UCS-2 slot, whose from side holds the client charset since
	// tds_iconv_open.
	int client = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2]->from.charset.canonic;
	TDSICONV *found = tds_iconv_get_info(tds, client, canonic_charset_num);
	// If no converter could be had, the previous one stays in use.
	if (found)
		tds->char_convs[TDS_CHARCONV_CLIENT_SERVER] = found;

	// Before TDS 7 metadata comes in the server's charset too, so this record is reopened in
	// place. It has to be closed first to meet the precondition of tds_iconv_info_init.
	if (tds->tds_version < 0x700) {
		TDSICONV *meta = tds->char_convs[TDS_CHARCONV_ISO1_SERVER];
		tds_iconv_info_close(meta);
		tds_iconv_info_init(meta, TDS_CHARSET_ISO_8859_1, canonic_charset_num);
	}
}

// A name that cannot be resolved changes nothing; the conversions in force stay.
void tds_srv_charset_changed(TDSSOCKET *tds, const char *charset)
{
	int n = tds_canonical_charset(charset);
	if (n < 0) {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_srv_charset_changed: what is charset \"%s\"?\n", charset ? charset : "");
		return;
	}
	tds_srv_charset_changed_num(tds, n);
}

void tds7_srv_charset_changed(TDSSOCKET *tds, int sql_collate, int lcid)
{
	tds_srv_charset_changed_num(tds, collate2charset(sql_collate, lcid));
}

// Gives the converter for one column's collation, or null without slots or when none opens. The
// socket's default record is preferred; other charsets come from the cache, so columns with the
// same charset share a record.
TDSICONV *tds_iconv_from_collate(TDSSOCKET *tds, const TDS_UCHAR collate[5])
{
	if (!tds->char_convs)
		return NULL;
	int sort_id = collate[4];
	// The first two bytes are the locale id, low byte first: 09 04 gives 9 + 256 * 4 = 0x0409.
	// With sort id 0 in the last byte that leads to CP1252.
	int lcid = collate[0] + 256 * collate[1];
	int canonic = collate2charset(sort_id, lcid);

	TDSICONV *conv = tds->char_convs[TDS_CHARCONV_CLIENT_SERVER];
	if (conv->to.charset.canonic == canonic)
		return conv;
	int client = tds->char_convs[TDS_CHARCONV_CLIENT_UCS2]->from.charset.canonic;
	return tds_iconv_get_info(tds, client, canonic);
}

/* ==================================================================================== */
/* conversion                                                                           */
/* ==================================================================================== */

static void tds_iconv_err(TDSSOCKET *tds, int err)
{
	// Without a socket there is no context to report to, and the caller learns of the failure only
	// from the return value and errno.
	if (tds)
		tdserror(tds->tds_ctx, tds, err, 0);
}

/*
 * Write UTF-8 bytes through cd2, turning each character the destination cannot hold into
 * one "?". Leaves buf and len at what was not written.
 */
static size_t write_utf8(iconv_t cd2, char **buf, size_t *len, int *eilseq_raised, char **outbuf,
			 size_t *outbytesleft)
{
	size_t ret = 0;
	while (*len) {
		const char *ib = *buf;
		// iconv moves ib and len past what it converted, so after a failure they show the
		// character that stopped it.
		ret = do_iconv(cd2, &ib, len, outbuf, outbytesleft);
		*buf = const_cast<char *>(ib);
		if (ret != (size_t) -1)
			break;
		// A full output or an incomplete character is for the caller to handle; only unconvertible
		// characters are replaced here.
		if (errno != EILSEQ)
			return ret;
		*eilseq_raised = 1;
		char *p = *buf;
		// Even "?" cannot be written in this destination. Replacing it with itself would loop
		// forever.
		if (*p == '?')
			return ret;
		/* the whole sequence (lead byte and its continuation bytes) becomes one "?" */
		char *end = p + *len;
		*p = (char) 0x80;
		// The lead byte was made to look like a continuation byte, so one test covers the whole
		// sequence. E2 82 AC 41 becomes 80 82 AC 41; the scan stops at 41, "?" replaces AC, and
		// the text goes on as "?" and 41. The buffer must therefore be writable.
		char *q = p;
		while (q < end && ((unsigned char) *q & 0xC0) == 0x80)
			++q;
		--q;
		*q = '?';
		*len -= q - p;
		*buf = q;
	}
	return ret;
}

/* the carried character of the destination side, written or kept for the next call */
static size_t write_carry(TDSICONVDIR *to, int *eilseq_raised, const char **inbuf, size_t *inbytesleft,
			  char **outbuf, size_t *outbytesleft)
{
	// Works on a copy, since write_utf8 may overwrite the bytes with "?" while the carry-over is
	// still needed.
	char buf[sizeof(to->left)];
	memcpy(buf, to->left, to->num_left);
	char *p = buf;
	size_t n = to->num_left;
	size_t ret = write_utf8(to->cd2, &p, &n, eilseq_raised, outbuf, outbytesleft);
	// Failure leaves num_got and the caller's input alone. The source bytes are counted as
	// consumed only below, once the character has been written.
	if (n) {
		/* not written (perhaps already replaced by "?"): keep it for the next call */
		memmove(to->left, p, n);
		to->num_left = (unsigned char) n;
		return (size_t) -1;
	}
	*inbuf += to->num_got;
	*inbytesleft -= to->num_got;
	to->num_got = 0;
	to->num_left = 0;
	return ret;
}

/*
 * Source to destination in two steps through UTF-8. Input is only consumed for characters
 * whose converted form was written; a character that does not fit waits, converted, in
 * the destination side's carry-over while its source bytes stay in the caller's input.
 */
static size_t tds_iconv_indirect(const TDSICONVDIR *from, TDSICONVDIR *to, int *eilseq_raised,
				 const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	// No input means a flush: cd goes back to its initial state without output, and cd2 writes
	// whatever sequence returns the destination to its own.
	if (!inbuf || !*inbuf) {
		do_iconv(to->cd, NULL, NULL, NULL, NULL);
		return do_iconv(to->cd2, NULL, NULL, outbuf, outbytesleft);
	}

	const size_t src_min = from->charset.min_bytes_per_char;
	const size_t src_max = from->charset.max_bytes_per_char;
	const size_t dst_max = to->charset.max_bytes_per_char;
	size_t ret = 0;

	for (;;) {
		// A character held from the previous call has to go out first, or the text would change
		// its order.
		if (to->num_left) {
			// The source bytes of the carried character must be offered again by the caller; with
			// fewer than that it cannot be accounted for.
			if (*inbytesleft < to->num_got) {
				errno = EINVAL;
				return (size_t) -1;
			}
			ret = write_carry(to, eilseq_raised, inbuf, inbytesleft, outbuf, outbytesleft);
			if (ret == (size_t) -1)
				return ret;
		}
		if (!*inbytesleft) {
			errno = 0;
			return ret;
		}

		/* take only what surely fits the output once converted */
		size_t room = *outbytesleft;
		// Assumes the most characters per input byte and the widest output: with 10 bytes of room,
		// src_min 1 and dst_max 4, 2 input bytes are taken. For huge rooms the product could
		// overflow, so the limit is dropped.
		size_t take = room > SIZE_MAX / 8 ? *inbytesleft : room * src_min / dst_max;
		take = std::min(take, *inbytesleft);

		char staging[256];
		char *sp = staging;
		size_t sroom = sizeof(staging);
		int step_errno = 0;
		if (take) {
			const char *ib = *inbuf;
			size_t il = take;
			// A failure is only noted, because characters before the bad one may already be
			// staged. A full staging buffer is no problem either: the rest is taken on the next
			// turn.
			if (do_iconv(to->cd, &ib, &il, &sp, &sroom) == (size_t) -1)
				step_errno = errno;
			size_t used = take - il;
			*inbuf += used;
			*inbytesleft -= used;
			if (sp == staging && used) {
				/* only shift sequences were taken */
				continue;
			}
		}

		// What was staged is written before any error is looked at. A bad character then stands at
		// the front of the input and is met again on the next turn with nothing staged.
		if (sp != staging) {
			char *p = staging;
			size_t n = sp - staging;
			ret = write_utf8(to->cd2, &p, &n, eilseq_raised, outbuf, outbytesleft);
			if (ret == (size_t) -1)
				return ret;
			continue;
		}

		// The input now points at the invalid character, where tds_iconv can step over it.
		if (step_errno == EILSEQ)
			return (size_t) -1;

		/*
		 * Nothing staged: the output is smaller than the widest character, or the input
		 * taken cut a character. Convert exactly one character into the carry-over.
		 */
		size_t limit = std::min(src_max, *inbytesleft);
		size_t k;
		// Offers one more byte each time until a character is complete. For a three-byte UTF-8
		// character, lengths 1 and 2 give EINVAL and 3 converts.
		for (k = src_min; k <= limit; ++k) {
			const char *ib = *inbuf;
			size_t il = k;
			char *lp = to->left;
			size_t lroom = sizeof(to->left);
			size_t r = do_iconv(to->cd, &ib, &il, &lp, &lroom);
			if (r == (size_t) -1 && errno == EINVAL)
				continue;
			if (r == (size_t) -1)
				return r;
			// num_got counts source bytes and num_left the UTF-8 bytes kept in left. The input
			// pointer stays put until write_carry has written the character.
			to->num_got = (unsigned char) (k - il);
			to->num_left = (unsigned char) (lp - to->left);
			break;
		}
		// The input ends inside a character. EINVAL tells the caller to come back with these bytes
		// and more.
		if (k > limit) {
			errno = EINVAL;
			return (size_t) -1;
		}
		if (!to->num_left) {
			/* a shift sequence without a character: it is consumed */
			*inbuf += to->num_got;
			*inbytesleft -= to->num_got;
			to->num_got = 0;
		}
	}
}

/* Toward the client from a server side whose converter reads the other UCS-2 byte order. */
static size_t tds_iconv_swap(iconv_t cd, const TDSICONVDIR *from, TDSICONVDIR *to, int *eilseq_raised,
			     const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	size_t ret = 0;
	while (*inbytesleft) {
		// An even size keeps the byte pairs whole from one chunk to the next, so an odd byte can
		// only appear at the very end of the input.
		char swapped[256];
		size_t n = std::min(*inbytesleft, sizeof(swapped));
		const char *src = *inbuf;
		size_t i;
		for (i = 0; i + 1 < n; i += 2) {
			swapped[i] = src[i + 1];
			swapped[i + 1] = src[i];
		}
		// A single last byte has no partner; it is passed on unchanged so that the converter sees
		// the incomplete unit.
		if (i < n)
			swapped[i] = src[i];
		const char *ib = swapped;
		// Swapping keeps positions, so whatever the converter leaves in il is also what remains
		// unread of this chunk in the caller's input.
		size_t il = n;
		// from is given only on the UTF-8 path; null selects the single converter cd.
		if (from)
			ret = tds_iconv_indirect(from, to, eilseq_raised, &ib, &il, outbuf, outbytesleft);
		else
			ret = do_iconv(cd, &ib, &il, outbuf, outbytesleft);
		*inbuf += n - il;
		*inbytesleft -= n - il;
		if (ret == (size_t) -1)
			break;
	}
	return ret;
}

/* After an invalid or unconvertible source character: step over it. Bytes skipped, or 0. */
static size_t skip_one_input_sequence(iconv_t cd, const TDS_ENCODING *charset, const char **input,
				      size_t *input_size)
{
	size_t charset_len;
	// In a fixed-width set the bad character has the known width, for example two bytes in UCS-2.
	if (charset->min_bytes_per_char == charset->max_bytes_per_char) {
		charset_len = charset->min_bytes_per_char;
	} else if (charset->canonic == TDS_CHARSET_UTF_8) {
		/*
		 * A lead byte claims its length, but a broken sequence must not swallow the
		 * characters after it: only the continuation bytes that follow go with it.
		 */
		const unsigned char *p = (const unsigned char *) *input;
		// The number of leading one bits is the claimed length: 0xE2 gives 3, while a stray 0x80
		// gives 1 and is skipped alone. E2 followed by 41 skips only E2.
		int n = std::countl_one(p[0]);
		charset_len = 1;
		if (n >= 2 && n <= 4)
			while (charset_len < (size_t) n && charset_len < *input_size &&
			       (p[charset_len] & 0xC0) == 0x80)
				++charset_len;
	} else {
		char reset[16];
		char *ob = reset;
		size_t ol = sizeof(reset);
		do_iconv(cd, NULL, NULL, &ob, &ol);
		size_t r = sizeof(reset) - ol;

		const char *local = iconv_names[charset->canonic] ? iconv_names[charset->canonic] : charset->name;
		iconv_t probe = iconv_open("UCS-4", local);
		// Without a probe the length of the character is unknown. Zero makes tds_iconv stop
		// instead of guessing.
		if (!cd_valid(probe))
			return 0;
		char buf[16];
		memcpy(buf, reset, r);
		size_t n = std::min(sizeof(buf) - r, *input_size);
		memcpy(buf + r, *input, n);
		const char *ib = buf;
		size_t il = r + n;
		// Room for one UCS-4 character, so the probe stops after the first and its input position
		// gives the length of that character.
		char ucs4[4];
		ob = ucs4;
		ol = sizeof(ucs4);
		do_iconv(probe, &ib, &il, &ob, &ol);
		size_t consumed = r + n - il;
		// Bytes that came from reset are not part of the caller's input and are subtracted. If the
		// probe got no further than those, the result is 0 and the conversion ends.
		size_t skipped = consumed > r ? consumed - r : 0;
		*input += skipped;
		*input_size -= skipped;
		/* whatever shift state the probe left in cd is dropped */
		do_iconv(cd, NULL, NULL, NULL, NULL);
		iconv_close(probe);
		return skipped;
	}

	// Less than one whole character is left, so there is nothing to step over.
	if (*input_size < charset_len)
		return 0;
	*input += charset_len;
	*input_size -= charset_len;
	return charset_len;
}

/* character sets whose bytes 0x00-0x7F are ASCII and never part of another character */
static bool ascii_based(int canonic)
{
	// Sets not listed simply take the slower way through iconv. Multi-byte sets such as CP932 must
	// stay out, because their second bytes can fall below 0x80.
	switch (canonic) {
	case TDS_CHARSET_US_ASCII: case TDS_CHARSET_UTF_8:
	case TDS_CHARSET_ISO_8859_1: case TDS_CHARSET_ISO_8859_2: case TDS_CHARSET_ISO_8859_3:
	case TDS_CHARSET_ISO_8859_4: case TDS_CHARSET_ISO_8859_5: case TDS_CHARSET_ISO_8859_6:
	case TDS_CHARSET_ISO_8859_7: case TDS_CHARSET_ISO_8859_8: case TDS_CHARSET_ISO_8859_9:
	case TDS_CHARSET_ISO_8859_10: case TDS_CHARSET_ISO_8859_13: case TDS_CHARSET_ISO_8859_14:
	case TDS_CHARSET_ISO_8859_15: case TDS_CHARSET_ISO_8859_16:
	case TDS_CHARSET_CP1250: case TDS_CHARSET_CP1251: case TDS_CHARSET_CP1252: case TDS_CHARSET_CP1253:
	case TDS_CHARSET_CP1254: case TDS_CHARSET_CP1255: case TDS_CHARSET_CP1256: case TDS_CHARSET_CP1257:
	case TDS_CHARSET_CP1258:
		return true;
	default:
		return false;
	}
}

// Converts like iconv: moves the four pointers and counts, and returns (size_t) -1 with errno on
// failure. Toward the client an invalid character is replaced by "?" and the work goes on; toward
// the server it is not skipped. Problems are also reported through tds_iconv_err, once per kind
// until the suppress flag of the record is cleared.
size_t tds_iconv(TDSSOCKET *tds, TDSICONV *conv, TDS_ICONV_DIRECTION io, const char **inbuf,
		 size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
	assert(inbuf && inbytesleft && outbuf && outbytesleft);

	TDSICONVDIR *from, *to;
	// The converter used is the one on the destination side; the source side supplies the charset
	// facts needed for skipping and the UTF-8 path.
	if (io == to_server) {
		from = &conv->from;
		to = &conv->to;
	} else if (io == to_client) {
		from = &conv->to;
		to = &conv->from;
	} else {
		TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv: unable to determine if %d means in or out.  \n", (int) io);
		assert(!"bad direction");
		errno = EINVAL;
		return (size_t) -1;
	}

	/* same character set, or nothing to convert with: the bytes go as they are */
	if ((conv->flags & TDS_ICONV_PLAIN_COPY) || !cd_valid(to->cd)) {
		size_t len = std::min(*inbytesleft, *outbytesleft);
		if (len)
			memcpy(*outbuf, *inbuf, len);
		// A short output sets E2BIG but the return value is still 0. With 10 bytes in and room for
		// 4, 6 remain in inbytesleft, which is where the caller must look.
		errno = *inbytesleft > *outbytesleft ? E2BIG : 0;
		*inbuf += len;
		*inbytesleft -= len;
		*outbuf += len;
		*outbytesleft -= len;
		return 0;
	}

	/*
	 * Between two ASCII-based sets the ASCII bytes in front cross unchanged: most text is
	 * ASCII, and iconv costs far more per byte. The rest, if any, takes the usual way.
	 */
	if (!(conv->flags & (TDS_ICONV_VIA_UTF8 | TDS_ICONV_SWAP_BYTES)) && *inbuf &&
	    ascii_based(from->charset.canonic) && ascii_based(to->charset.canonic)) {
		const size_t len = std::min(*inbytesleft, *outbytesleft);
		const char *src = *inbuf;
		size_t k = 0;
		// Stops at the first byte of 0x80 or above, or when the output is full. In both cases the
		// code below continues from there, and iconv reports the lack of room.
		while (k < len && (unsigned char) src[k] < 0x80)
			++k;
		if (k)
			memcpy(*outbuf, src, k);
		*inbuf += k;
		*inbytesleft -= k;
		*outbuf += k;
		*outbytesleft -= k;
		if (!*inbytesleft) {
			errno = 0;
			return 0;
		}
	}

	errno = 0;
	// Remembers where this call began to write, so that the swap at the end touches only new
	// bytes.
	char *const ob_start = *outbuf;
	iconv_t error_cd = invalid_cd;
	int eilseq_raised = 0;
	// Toward the client the source is swapped before conversion; toward the server the result is
	// swapped afterwards.
	const bool swap_input = io == to_client && (conv->flags & TDS_ICONV_SWAP_BYTES);
	const char **in = inbuf;
	size_t ret;

	for (;;) {
		if (swap_input && in && *in)
			ret = tds_iconv_swap(to->cd, (conv->flags & TDS_ICONV_VIA_UTF8) ? from : NULL, to,
					     &eilseq_raised, in, inbytesleft, outbuf, outbytesleft);
		else if (conv->flags & TDS_ICONV_VIA_UTF8)
			ret = tds_iconv_indirect(from, to, &eilseq_raised, in, inbytesleft, outbuf, outbytesleft);
		else if (in)
			ret = do_iconv(to->cd, in, inbytesleft, outbuf, outbytesleft);
		else
			ret = do_iconv(to->cd, NULL, NULL, outbuf, outbytesleft);

		if (ret != (size_t) -1) {
			// One more turn with null input writes the closing shift sequence of a stateful set.
			// The value returned is then that of the flush.
			if (in) {
				/* once more without input: back to the initial shift state */
				in = NULL;
				continue;
			}
			break;
		}

		if (errno == EILSEQ)
			eilseq_raised = 1;
		// Replacement is limited to invalid input on the way to the client. Other errors, any
		// error toward the server and a failure while flushing end the loop.
		if (errno != EILSEQ || io != to_client || !in)
			break;

		// If nothing could be skipped, another turn would meet the same character again.
		if (!skip_one_input_sequence(to->cd, &from->charset, in, inbytesleft))
			break;

		if (!cd_valid(error_cd)) {
			const char *dest = iconv_names[to->charset.canonic] ? iconv_names[to->charset.canonic]
									    : to->charset.name;
			// The "?" goes through a converter of its own because one byte is not right for all
			// destinations; in UCS-2 it takes two. It is opened at the first bad character and
			// reused for later ones.
			error_cd = iconv_open(dest, iconv_names[TDS_CHARSET_UTF_8]);
			if (!cd_valid(error_cd)) {
				errno = EILSEQ;
				break;
			}
		}
		const char question[1] = {'?'};
		const char *qb = question;
		size_t ql = 1;
		ret = do_iconv(error_cd, &qb, &ql, outbuf, outbytesleft);
		// Ends when the "?" does not fit or the skipped character was the last of the input;
		// otherwise conversion resumes behind it.
		if (ret == (size_t) -1 || !*inbytesleft)
			break;
	}

	// Kept aside because the error handler and iconv_close below may change errno.
	int saved_errno = ret == (size_t) -1 ? errno : 0;

	/* converters were opened for the other byte order: put the server's order back */
	if (io == to_server && (conv->flags & TDS_ICONV_SWAP_BYTES))
		for (char *p = ob_start; p + 1 < *outbuf; p += 2)
			std::swap(p[0], p[1]);

	// Covers replaced characters even when the call as a whole succeeded. Toward the client the
	// code tells a conversion that went on from one that had to stop.
	if (eilseq_raised && !conv->suppress.eilseq) {
		conv->suppress.eilseq = 1;
		if (io == to_server)
			tds_iconv_err(tds, TDSEICONVO);
		else if (ret == (size_t) -1)
			tds_iconv_err(tds, TDSEICONV2BIG);
		else
			tds_iconv_err(tds, TDSEICONVI);
	}
	if (saved_errno == E2BIG && !conv->suppress.e2big) {
		conv->suppress.e2big = 1;
		tds_iconv_err(tds, TDSEICONVIU);
	}
	// Input that ends inside a character is reported here; tds_iconv_fread meets this when a chunk
	// cuts one.
	if (saved_errno == EINVAL && !conv->suppress.einval) {
		conv->suppress.einval = 1;
		tds_iconv_err(tds, TDSEICONVAVAIL);
	}

	if (cd_valid(error_cd))
		iconv_close(error_cd);
	errno = saved_errno;
	return ret;
}

// Reads a field of field_len bytes from a file, converts it to the server's charset and reads past
// its terminator. Returns 0 only when the whole field was delivered; otherwise a count of bytes
// that were missing or left over. outbytesleft tells the caller how much was written, since outbuf
// itself is passed by value.
size_t tds_iconv_fread(TDSSOCKET *tds, TDSICONV *conv, FILE *stream, size_t field_len, size_t term_len,
		       char *outbuf, size_t *outbytesleft)
{
	char buffer[16000];
	size_t isize = 0;

	if (!conv) {
		/* what does not fit is read past, so the terminator is found where it is */
		size_t n = std::min(field_len, *outbytesleft);
		// A short read gives up before the terminator and returns the full length, which is
		// nonzero, as nothing was deducted yet.
		if (n && fread(outbuf, 1, n, stream) != n)
			return field_len + term_len;
		*outbytesleft -= n;
		field_len -= n;
		while (field_len) {
			size_t got = fread(buffer, 1, std::min(field_len, sizeof(buffer)), stream);
			if (!got)
				break;
			field_len -= got;
			// Skipped bytes are counted so that truncation shows: a field of 100 bytes with room
			// for 60 stores 60, reads past 40 and returns 40 if the terminator is found.
			isize += got;
		}
	} else {
		for (;;) {
			// Unconverted bytes from the last turn sit at the front of the buffer, so only the
			// space behind them can be filled. Zero means that the field is finished or the buffer
			// is full of such bytes.
			size_t want = std::min(sizeof(buffer) - isize, field_len);
			if (!want)
				break;
			size_t nread = fread(buffer + isize, 1, want, stream);
			if (!nread)
				break;
			TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_fread: read %u of %u bytes; outbuf has %u left.\n",
			      (unsigned) nread, (unsigned) field_len, (unsigned) *outbytesleft);
			field_len -= nread;
			isize += nread;
			const char *ib = buffer;
			// The return value is not needed; the count left in isize says whether all of the
			// chunk was converted.
			tds_iconv(tds, conv, to_server, &ib, &isize, &outbuf, outbytesleft);
			if (isize) {
				int err = errno;
				// The rest moves to the front so that the next read completes a character cut by
				// the chunk border. That case gives EINVAL and is normal, so it is not logged.
				memmove(buffer, ib, isize);
				if (err != EINVAL)
					TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_fread: error %d: %s.\n", err, strerror(err));
			}
		}
	}

	bool term_failed = false;
	// At the end of the file the last field may come without its terminator, and that does not
	// count as a failure.
	if (term_len && !feof(stream)) {
		size_t left = term_len;
		while (left) {
			size_t got = fread(buffer, 1, std::min(left, sizeof(buffer)), stream);
			if (!got)
				break;
			left -= got;
		}
		// A terminator cut short adds its full length to the result, so the field is not taken for
		// complete.
		if (left) {
			term_failed = true;
			TDSDUMP_LOG(TDS_DBG_FUNC, "tds_iconv_fread: cannot read %u-byte terminator\n", (unsigned) term_len);
		}
	}

	/* bytes read but never delivered count as well: the caller must not hear "complete" */
	return field_len + isize + (term_failed ? term_len : 0);
}
