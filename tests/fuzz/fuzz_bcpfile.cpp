// Arbitrary bytes as bulk-copy host files: a format file read by the format-file reader, then
// a data file read row by row as a copy into a table does, each value made into the literal
// that would be sent. No server is involved: the table is described by the input. The input
// is a flags byte, then pieces cut at "\n%%\n": the table (two bytes a column: a type index
// and a precision), the format file (read only when flag bit 0 is set; otherwise the table's
// native format is used) and the data file.

#include "bcp.cpp"

#include "dblib_scratch.h"

#include <string_view>
#include <unistd.h>

namespace {

bool write_file(const std::string &path, std::string_view text)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size();
	return fclose(f) == 0 && ok;
}

void copy_in(DBPROCESS *dbproc, BCPINFO *info, bool formatted, const std::string &fmt_path)
{
	if (formatted) {
		if (readfmt(dbproc, info, fmt_path.c_str()) != SUCCEED)
			return;
		// the reader's checks against the table hold for what it accepted
		for (const bcp_hostcol &h : info->host)
			if (h.table_col < 0 || static_cast<size_t>(h.table_col) > info->cols.size() || !h.host_type ||
			    h.term.size() > max_terminator)
				__builtin_trap();
	} else {
		default_host_format(info);
	}
	if (!check_host_format(dbproc, info))
		return;
	FILE *fp = fopen(info->hostfile.c_str(), "rb");
	if (!fp)
		return;
	std::unique_ptr<FILE, int (*)(FILE *)> guard(fp, fclose);
	host_file file;
	file.fp = fp;
	std::vector<bcp_value> values(info->host.size());
	for (int row = 0; row < 1000; ++row) {
		std::string raw, why;
		int bad_col = 0;
		field_result fr = read_row(&file, info, &values, &raw, &why, &bad_col);
		if (fr != FIELD_OK) {
			if (fr == FIELD_ERROR && (bad_col < 1 || static_cast<size_t>(bad_col) > info->host.size()))
				__builtin_trap();
			return;
		}
		for (size_t i = 0; i < info->host.size(); ++i) {
			const int t = info->host[i].table_col;
			if (t <= 0)
				continue;
			std::string lit;
			make_literal(dbproc, info->cols[static_cast<size_t>(t - 1)], values[i], &lit, &why);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	dblibfuzz::start("fuzz_bcpfile", {"fmt", "data"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	const unsigned flags = data[0];
	std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
	std::string piece[3];
	for (std::string &p : piece) {
		size_t cut = rest.find("\n%%\n");
		p.assign(rest.substr(0, cut));
		if (cut == std::string_view::npos)
			break;
		rest.remove_prefix(cut + 4);
	}

	DBPROCESS dbproc {};
	BCPINFO info;
	info.started = true;
	info.direction = DB_IN;
	info.table = "t";
	info.hostfile = dblibfuzz::scratch_dir + "/data";
	constexpr size_t ntypes = sizeof(type_names) / sizeof(type_names[0]);
	for (size_t i = 0; i + 1 < piece[0].size() && info.cols.size() < 32; i += 2) {
		bcp_tablecol col;
		col.name = "c" + std::to_string(i / 2 + 1);
		col.type = type_names[static_cast<unsigned char>(piece[0][i]) % ntypes].type;
		col.prec = static_cast<unsigned char>(piece[0][i + 1]) % 40;
		col.scale = col.prec / 3;
		col.size = is_char(col.type) || is_binary(col.type) ? col.prec * 4 : fixed_size(col.type);
		info.cols.push_back(std::move(col));
	}
	const std::string fmt_path = dblibfuzz::scratch_dir + "/fmt";
	if (!write_file(fmt_path, piece[1]) || !write_file(info.hostfile, piece[2]))
		return 0;
	guarded(&dbproc, 0, [&]() {
		copy_in(&dbproc, &info, flags & 1, fmt_path);
		return 0;
	});
	return 0;
}
