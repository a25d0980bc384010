// libFuzzer target: arbitrary server replies read through DB-Library as its programs read
// them. Either a batch's results are walked (dbresults, dbnextrow with every bind type on the
// columns and the compute columns, row printing, conversion of every value, return status
// and return values), or a table or query is copied out to a host file in character or
// native form (bcp_init's describing query, then the copy's own). The input is a flags byte
// (bits 0-2 the version, 3 the byte order of 4.2/5.0, 4 a copy instead of a walk, 5 character
// form or wrapped row printing, 6 a query copy, 7 a range of rows), a packet size byte, a bind
// seed byte, then the replies, cut at "\n%%\n".

#include "dblib_private.h"
#include "tdsiconv.h"

#include "dblib_scratch.h"
#include "reply_feed.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

const TDS_USMALLINT versions[] = {0x402, 0x500, 0x700, 0x701, 0x702};

const int bind_types[] = {CHARBIND, STRINGBIND, TINYBIND, SMALLBIND, INTBIND, FLT8BIND, REALBIND, DATETIMEBIND,
			  SMALLDATETIMEBIND, MONEYBIND, SMALLMONEYBIND, BINARYBIND, BITBIND, NUMERICBIND, DECIMALBIND,
			  BIGINTBIND};
// text and binary binds are always bounded: an unbounded one trusts the program's buffer
const DBINT bind_lengths[] = {1, 2, 7, 64, 511};
const int convert_targets[] = {SYBCHAR, SYBVARCHAR, SYBINT1, SYBINT2, SYBINT4, SYBINT8, SYBFLT8, SYBREAL, SYBBIT,
			       SYBMONEY, SYBMONEY4, SYBDATETIME, SYBDATETIME4, SYBNUMERIC, SYBBINARY};

constexpr size_t slot_size = 512;

// Each reply as packets of at most `chunk` payload bytes, the last one of each marked.
std::vector<uint8_t> packets(const std::vector<std::string_view> &replies, size_t chunk)
{
	std::vector<uint8_t> stream;
	for (std::string_view r : replies) {
		size_t at = 0;
		do {
			const size_t n = std::min(chunk, r.size() - at);
			const size_t len = n + 8;
			const uint8_t hdr[8] = {TDS_PKT_REPLY, static_cast<uint8_t>(at + n >= r.size()), static_cast<uint8_t>(len >> 8),
						static_cast<uint8_t>(len), 0, 0, 0, 0};
			stream.insert(stream.end(), hdr, hdr + 8);
			stream.insert(stream.end(), r.data() + at, r.data() + at + n);
			at += n;
		} while (at < r.size());
	}
	return stream;
}

// A row status is -1 (a regular row), -2 (no more rows), -3 (buffer full), 0 (failure) or a
// compute id: a compute row handed out under one of the others would be taken for it.
void check_status(DBPROCESS *dbproc, STATUS st)
{
	if (st > 0)
		return;
	const TDSSOCKET *tds = dbproc->tds_socket;
	for (int i = 0; i < tds->num_comp_info; ++i)
		if (tds->comp_info[i] == tds->current_results && tds->comp_info[i]->computeid == st)
			__builtin_trap();
}

// Every value converted as a program would, from its column's type and length.
void convert_all(DBPROCESS *dbproc, int type, const BYTE *data, DBINT len, unsigned seed)
{
	if (!data)
		return;
	BYTE out[1024];
	dbconvert(dbproc, type, data, len, SYBVARCHAR, out, sizeof(out));
	memset(out, 0, sizeof(out));
	dbconvert(dbproc, type, data, len, convert_targets[seed % std::size(convert_targets)], out, 64);
}

void print_row(DBPROCESS *dbproc)
{
	const DBINT len = dbspr1rowlen(dbproc);
	if (len <= 0 || len > (1 << 22))
		return;
	std::vector<char> line(static_cast<size_t>(len));
	dbspr1row(dbproc, line.data(), len);
}

void walk_results(DBPROCESS *dbproc, unsigned seed)
{
	if (dbcmd(dbproc, "select 1") != SUCCEED || dbsqlexec(dbproc) != SUCCEED)
		return;
	std::vector<std::vector<unsigned char>> slots;
	std::vector<DBINT> indicators;
	for (int result = 0; result < 64; ++result) {
		const RETCODE rc = dbresults(dbproc);
		if (rc == NO_MORE_RESULTS || (rc == FAIL && dbdead(dbproc)))
			break;
		const int ncols = dbnumcols(dbproc);
		const int ncompute = dbproc->tds_socket->num_comp_info;
		slots.assign(static_cast<size_t>(std::max(0, ncols)) + 64, std::vector<unsigned char>(slot_size + 16));
		indicators.assign(slots.size(), 0);
		for (int c = 1; c <= ncols; ++c) {
			const unsigned k = seed + static_cast<unsigned>(c) * 7;
			dbbind(dbproc, c, bind_types[k % std::size(bind_types)], bind_lengths[k % std::size(bind_lengths)],
			       slots[static_cast<size_t>(c - 1)].data());
			dbnullbind(dbproc, c, &indicators[static_cast<size_t>(c - 1)]);
		}
		// the compute columns share the slots after the row's, a few of them
		size_t next = static_cast<size_t>(std::max(0, ncols));
		for (int i = 0; i < ncompute && i < 8; ++i) {
			const int id = dbproc->tds_socket->comp_info[i]->computeid;
			for (int c = 1; c <= dbnumalts(dbproc, id) && next < slots.size(); ++c, ++next) {
				const unsigned k = seed + static_cast<unsigned>(c) * 5 + static_cast<unsigned>(i);
				dbaltbind(dbproc, id, c, bind_types[k % std::size(bind_types)],
					  bind_lengths[k % std::size(bind_lengths)], slots[next].data());
			}
		}
		if (ncols > 0) {
			DBINT len = dbspr1rowlen(dbproc);
			if (len > 0 && len <= (1 << 22)) {
				std::vector<char> line(static_cast<size_t>(len));
				dbsprhead(dbproc, line.data(), len);
				dbsprline(dbproc, line.data(), len, '-');
			}
		}
		for (int row = 0; row < 1000; ++row) {
			const STATUS st = dbnextrow(dbproc);
			check_status(dbproc, st);
			if (st == NO_MORE_ROWS || st == FAIL)
				break;
			if (st == REG_ROW) {
				print_row(dbproc);
				for (int c = 1; c <= ncols; ++c)
					convert_all(dbproc, dbcoltype(dbproc, c), dbdata(dbproc, c), dbdatlen(dbproc, c),
						    seed + static_cast<unsigned>(c));
			} else {
				for (int c = 1; c <= dbnumalts(dbproc, st); ++c)
					convert_all(dbproc, dbalttype(dbproc, st, c), dbadata(dbproc, st, c), dbadlen(dbproc, st, c),
						    seed + static_cast<unsigned>(c));
			}
		}
		dbcount(dbproc);
		if (dbhasretstat(dbproc))
			dbretstatus(dbproc);
		for (int r = 1; r <= dbnumrets(dbproc) && r <= 64; ++r) {
			dbretname(dbproc, r);
			convert_all(dbproc, dbrettype(dbproc, r), dbretdata(dbproc, r), dbretlen(dbproc, r),
				    seed + static_cast<unsigned>(r));
		}
	}
}

void copy_out(DBPROCESS *dbproc, unsigned flags, unsigned seed)
{
	const std::string file = dblibfuzz::scratch_dir + "/out";
	const bool query = flags & 0x40;
	if (bcp_init(dbproc, query ? "select 1" : "t", file.c_str(), nullptr, query ? DB_QUERYOUT : DB_OUT) != SUCCEED)
		return;
	if (flags & 0x20) {
		// character form: a few host columns, each its table column as text
		const int n = static_cast<int>(seed % 6) + 1;
		if (bcp_columns(dbproc, n) != SUCCEED)
			return;
		for (int i = 1; i <= n; ++i) {
			const BYTE *term = reinterpret_cast<const BYTE *>(i == n ? "\n" : "\t");
			bcp_colfmt(dbproc, i, SYBCHAR, 0, -1, term, 1, i);
		}
	}
	if (flags & 0x80) {
		bcp_control(dbproc, BCPFIRST, 2);
		bcp_control(dbproc, BCPLAST, 3);
	}
	DBINT rows = 0;
	bcp_exec(dbproc, &rows);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	dblibfuzz::start("fuzz_dblib", {"out"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 16384)
		return 0;
	const unsigned flags = data[0], chunk = data[1] % 64 + 1, seed = data[2];
	std::string_view rest(reinterpret_cast<const char *>(data + 3), size - 3);
	std::vector<std::string_view> replies;
	for (int i = 0; i < 2; ++i) {
		const size_t cut = rest.find("\n%%\n");
		replies.push_back(rest.substr(0, cut));
		if (cut == std::string_view::npos)
			break;
		rest.remove_prefix(cut + 4);
	}

	int fds[2];
	const std::vector<uint8_t> stream = packets(replies, chunk);
	if (!feed_reply_bytes(stream.data(), stream.size(), fds))
		return 0;

	auto *dbproc = static_cast<DBPROCESS *>(calloc(1, sizeof(DBPROCESS)));
	TDSSOCKET *tds = tds_alloc_socket(dblib_context, 512);
	if (!dbproc || !tds) {
		free(dbproc);
		tds_free_socket(tds);
		close(fds[0]);
		close(fds[1]);
		return 0;
	}
	dbproc->tds_socket = tds;
	dbproc->colsep = strdup(" ");
	dbproc->linesep = strdup("\n");
	dbproc->row_count = -1;
	dbproc->linewidth = (flags & 0x20) ? 40 : 0;
	attach_feed(tds, fds);
	tds->tds_version = versions[(flags & 7) % 5];
	tds->emul_little_endian = tds->tds_version >= 0x700 || (flags & 0x08);
	tds->state = TDS_IDLE;
	if (tds->tds_version >= 0x700)
		tds_iconv_open(tds, "UTF-8");
	tds_set_parent(tds, dbproc);

	if (flags & 0x10)
		copy_out(dbproc, flags, seed);
	else
		walk_results(dbproc, seed);

	dbclose(dbproc);
	close(fds[1]);
	return 0;
}
