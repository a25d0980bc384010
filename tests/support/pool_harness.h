#ifndef POOL_HARNESS_H
#define POOL_HARNESS_H

/*
 * connhive as an operator runs it: the program started in a private mount namespace over a
 * scratch /usr/local/etc, its output in files, and a client of the library's own in front.
 */

#include <sys/types.h>

#include <string>
#include <vector>

#include "tds.h"

namespace poolharness {

// false where private mount namespaces are not permitted
bool namespaces_work();

// a velquin.conf whose server name "testsrv" is 127.0.0.1:PORT, TDS 5.0, big-endian
std::string server_conf(int port);

// the [testpool] section of a pool on `pool_port` in front of "testsrv", as the test server's user
std::string pool_section(int pool_port, int max_conn, int min_conn, const std::string &extra = "");

struct Pool {
	std::string dir;	// the scratch directory: velquin.conf, pool.conf, out, err
	pid_t pid = -1;
	int status = -1;

	explicit Pool(const std::string &dir) : dir(dir) {}
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;
	~Pool();	// killed when still running

	void write(const std::string &name, const std::string &text) const;
	// starts `connhive ARGS` with these files; does not wait
	void launch(const std::string &pool_conf, const std::string &server_conf,
		    const std::vector<std::string> &args = {"testpool"});
	// launches and waits until `port` takes connections
	bool start(const std::string &pool_conf, const std::string &server_conf, int port);
	bool running();
	int wait(int timeout_ms);	// the exit status (128 + signal), -1 when still running
	void signal(int sig);
	std::string out() const;
	std::string err() const;
};

// The library's own client, TDS 5.0.
struct Client {
	TDSCONTEXT *ctx = nullptr;
	TDSSOCKET *tds = nullptr;

	bool connect(int port);
	bool send(const std::string &sql);
	// the first column of each row as text; false when the reply failed or had an error
	bool reply(std::vector<std::string> *rows);
	std::string value(const std::string &sql);	// the one value, or "<failed>"
	~Client();
};

} // namespace poolharness

#endif
