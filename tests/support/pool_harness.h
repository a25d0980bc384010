#ifndef POOL_HARNESS_H
#define POOL_HARNESS_H

/*
 * connhive as an operator runs it: the program started in a private mount namespace over a
 * scratch /usr/local/etc, its output in files, and a client of the library's own in front.
 */

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "proc_harness.h"
#include "tds.h"

namespace poolharness {

// false where private mount namespaces are not permitted
bool namespaces_work();

// Polls `ok` until it holds or the time is up; its last answer.
bool wait_until(const std::function<bool()> &ok, int timeout_ms);

// a velquin.conf whose server name "testsrv" is 127.0.0.1:PORT, TDS 5.0, big-endian unless `little`
std::string server_conf(int port, bool little = false);

// the [testpool] section of a pool on `pool_port` in front of "testsrv", as the test server's user
std::string pool_section(int pool_port, int max_conn, int min_conn, const std::string &extra = "");

// A program started by the test, its output in files; killed at the end whatever happens.
struct Child {
	pid_t pid = -1;
	std::string out, err;	// the files of its standard output and error
	int status = -1;
	int stderr_fd = -1;	// when set, standard error goes here instead of the file

	Child() = default;
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	~Child();

	// env entries "NAME=value" are added to the test's environment
	void start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
		   const std::vector<std::string> &env = {});
	bool running();
	int wait(int timeout_ms);	// the exit status (128 + signal), -1 when still running
	void signal(int sig);
	double cpu();	// CPU seconds used so far (user + system)
	std::string stdout_text() const;
	std::string stderr_text() const;
};

// The command line that runs `connhive ARGS` in a private mount namespace with `dir` over
// /usr/local/etc; `before` is shell text run first inside it.
std::vector<std::string> connhive_argv(const std::string &dir, const std::vector<std::string> &args,
				       const std::string &before = "");

// What every pool test does first: the test's own library client reads no configuration of
// the machine (an empty file in `dir` instead), and a peer that closes raises no signal.
void isolate_test_client(const std::string &dir);

// What every pool test does last: a pool still running ends in order on SIGTERM, with status 0,
// and no sanitizer spoke in what it wrote on standard error.
void expect_orderly_end(Child *pool);

struct Pool {
	std::string dir;	// the scratch directory: velquin.conf, pool.conf, out, err
	Child proc;

	explicit Pool(const std::string &dir) : dir(dir) {}
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	void write(const std::string &name, const std::string &text) const;
	// starts `connhive ARGS` with these files, `before` as in connhive_argv; does not wait
	void launch(const std::string &pool_conf, const std::string &server_conf,
		    const std::vector<std::string> &args = {"testpool"}, const std::string &before = "");
	// launches and waits until `port` takes connections
	bool start(const std::string &pool_conf, const std::string &server_conf, int port,
		   const std::string &before = "");
	bool running() { return proc.running(); }
	int wait(int timeout_ms) { return proc.wait(timeout_ms); }
	void signal(int sig) { proc.signal(sig); }
	std::string out() const { return proc.stdout_text(); }
	std::string err() const { return proc.stderr_text(); }
};

// The library's own client, TDS 5.0 as the test server's user unless asked otherwise.
struct Client {
	TDSCONTEXT *ctx = nullptr;
	TDSSOCKET *tds = nullptr;

	Client() = default;
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	~Client();

	bool connect(int port, const char *user = procharness::server_user,
		     const char *pass = procharness::server_password, int major = 5, int minor = 0,
		     const char *charset = nullptr);
	bool send(const std::string &sql);
	// the first column of each row as text; false when the reply failed or had an error
	bool reply(std::vector<std::string> *rows);
	bool query(const std::string &sql, std::vector<std::string> *rows);	// send, then reply
	std::string value(const std::string &sql);	// the one value, or "<failed>"
};

} // namespace poolharness

#endif
