#pragma once
// For the fuzz targets of DB-Library: the library started once with its errors kept quiet, and
// a scratch directory for the files a run writes, removed with them at exit.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "sybfront.h"
#include "sybdb.h"

namespace dblibfuzz {

inline std::string scratch_dir;
inline std::vector<std::string> scratch_files;

inline int quiet_errors(DBPROCESS *, int, int, int, char *, char *)
{
	return INT_CANCEL;
}

inline void remove_scratch()
{
	for (const std::string &name : scratch_files)
		unlink((scratch_dir + "/" + name).c_str());
	rmdir(scratch_dir.c_str());
}

// Memory-backed where there is such a place: rewriting the files each run stays cheap. `files`
// are the names a run may leave in it. Aborts when the directory or the library cannot start.
inline void start(const char *target, std::initializer_list<const char *> files)
{
	std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/" + target + ".XXXXXX";
	if (!mkdtemp(tmpl.data()) || dbinit() != SUCCEED)
		abort();
	scratch_dir = tmpl.c_str();
	scratch_files.assign(files.begin(), files.end());
	atexit(remove_scratch);
	dberrhandle(quiet_errors);
}

} // namespace dblibfuzz
