#ifndef PROC_HARNESS_H
#define PROC_HARNESS_H

/*
 * Process-level tests: the test server started on a free port, a built program run with
 * arguments, input and environment, and SQL set-up sent with the library's own client.
 */

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace procharness {

// build/bin/NAME, from TDS_BIN_DIR
std::string bin(const std::string &name);

extern const char *const server_user;
extern const char *const server_password;

// The test server; what it logs is dropped unless TESTSERVER_VERBOSE is set.
struct Server {
	pid_t pid = -1;
	int port = 0;		// 0: it did not start
	std::string dbfile;	// empty: the server's own temporary file

	explicit Server(const std::vector<std::string> &extra = {}, const char *password = server_password);
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;
	~Server();
	int stop();		// SIGTERM, then its exit status
	std::string address() const;	// "127.0.0.1:PORT" as a server name
};

struct Result {
	int status = -1;	// exit status; 128 + signal when killed; -1 when it could not run
	std::string out;
	std::string err;
	bool timed_out = false;
};

// Runs a program to its end (killed after timeout_s); env entries "NAME=value" are set, "NAME" unset.
Result run(const std::string &path, const std::vector<std::string> &args, const std::string &input = "",
	   const std::vector<std::string> &env = {}, int timeout_s = 20);

// For a child about to run a program: env entries "NAME=value" set, "NAME" unset.
void apply_env(const std::vector<std::string> &env);

// Appends what is ready on a program's standard output (p[0]) and error (p[1]) to r->out and
// r->err; a side that ended is marked no longer open.
void read_ready(const pollfd p[2], bool *out_open, bool *err_open, Result *r);

// Sends one batch through the library; false with the server's error text in *error.
bool exec_sql(int port, const std::string &sql, std::string *error = nullptr);

// A scratch directory removed with its files when the object goes.
struct TempDir {
	std::string path;
	TempDir();
	~TempDir();
	std::string write(const std::string &name, const std::string &content, bool executable = false) const;
};

std::string read_file(const std::string &path);

} // namespace procharness

#endif
