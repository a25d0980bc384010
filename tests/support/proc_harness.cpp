/*
 * Starts the test server and other built programs as child processes, and sends SQL through the
 * library. Server forks the server, learns its port from the first line printed and ends it with
 * SIGTERM; run feeds a program its input while collecting both outputs. Both use wait_status,
 * which reaps the child and encodes its end as one number. exec_sql opens a connection of its own
 * for each call.
 */
#include "proc_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tds.h"

namespace procharness {

const char *const server_user = "tester";
const char *const server_password = "s3cret";

std::string bin(const std::string &name)
{
	const char *d = getenv("TDS_BIN_DIR");
	return std::string(d ? d : "bin") + "/" + name;
}

namespace {

// The pointers refer to the strings in v, which must stay alive and unchanged until execv.
std::vector<char *> cargv(std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (auto &s : v)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

int wait_status(pid_t pid, int timeout_ms, bool *timed_out)
{
	int status = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		if (r < 0)
			return -1;
		if (std::chrono::steady_clock::now() >= deadline) {
			if (timed_out)
				*timed_out = true;
			// After SIGKILL the blocking waitpid reaps the child, so no zombie is left; the result
			// is 128 + 9 = 137.
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return 128 + SIGKILL;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

} // namespace

Server::Server(const std::vector<std::string> &extra, const char *password)
{
	std::string path = bin("testserver");
	int fds[2];
	if (pipe(fds) != 0)
		return;
	pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		// what the server logs is not the test's output, unless asked for
		if (int null = getenv("TESTSERVER_VERBOSE") ? -1 : open("/dev/null", O_WRONLY); null >= 0) {
			dup2(null, 2);
			close(null);
		}
		std::vector<std::string> args = {path, "-p", "0", "-U", server_user, "-P", password};
		args.insert(args.end(), extra.begin(), extra.end());
		auto argv = cargv(args);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	// Without this the parent would hold a write end itself, and a server that died early would
	// never show as end of file.
	close(fds[1]);
	std::string line;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
		pollfd p {fds[0], POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		char c;
		if (read(fds[0], &c, 1) != 1)
			break;
		line.push_back(c);
	}
	close(fds[0]);
	if (sscanf(line.c_str(), "listening on %d", &port) != 1)
		port = 0;
}

int Server::stop()
{
	if (pid <= 0)
		return -1;
	kill(pid, SIGTERM);
	int rc = wait_status(pid, 5000, nullptr);
	// Makes a second stop, such as the destructor's after an explicit one, return -1 without
	// signalling a reaped pid.
	pid = -1;
	return rc;
}

Server::~Server() { stop(); }

std::string Server::address() const { return "127.0.0.1:" + std::to_string(port); }

void apply_env(const std::vector<std::string> &env)
{
	for (const std::string &e : env) {
		if (e.find('=') == std::string::npos)
			unsetenv(e.c_str());
		else
			putenv(strdup(e.c_str()));
	}
}

void read_ready(const pollfd p[2], bool *out_open, bool *err_open, Result *r)
{
	char buf[4096];
	for (int i = 0; i < 2; ++i) {
		// A closed pipe reports POLLHUP while unread data may remain, so only a read of 0 or less
		// marks the side as ended.
		if (!(p[i].revents & (POLLIN | POLLHUP)))
			continue;
		ssize_t n = read(p[i].fd, buf, sizeof(buf));
		if (n <= 0)
			*(i == 0 ? out_open : err_open) = false;
		else
			(i == 0 ? r->out : r->err).append(buf, static_cast<size_t>(n));
	}
}

Result run(const std::string &path, const std::vector<std::string> &args, const std::string &input,
	   const std::vector<std::string> &env, int timeout_s)
{
	Result r;
	int in[2], out[2], err[2];
	if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
		return r;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
			close(fd);
		// no controlling terminal: a password prompt cannot reach the test's terminal
		setsid();
		apply_env(env);
		std::vector<std::string> all = {path};
		all.insert(all.end(), args.begin(), args.end());
		auto argv = cargv(all);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	size_t written = 0;
	if (input.empty()) {
		close(in[1]);
		in[1] = -1;
	} else {
		// A blocking write of a long input could stall against a program that is itself waiting
		// for its output to be read.
		fcntl(in[1], F_SETFL, O_NONBLOCK);
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
	bool out_open = true, err_open = true;
	while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
		pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
			       {in[1], POLLOUT, 0}};
		if (poll(p, 3, 100) <= 0)
			continue;
		read_ready(p, &out_open, &err_open, &r);
		if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t n = write(in[1], input.data() + written, input.size() - written);
			if (n > 0)
				written += static_cast<size_t>(n);
			// If 100000 bytes are due and the pipe takes 65536, the other 34464 wait for a later
			// round; closing gives the program its end of input.
			if (n < 0 || written == input.size()) {
				close(in[1]);
				in[1] = -1;
			}
		}
	}
	if (in[1] >= 0)
		close(in[1]);
	close(out[0]);
	close(err[0]);
	// A program may close its outputs and run on, so it gets what is left of the time: output
	// ended after 3 of 20 seconds leaves 17000 ms.
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
	r.status = wait_status(pid, left > 0 ? static_cast<int>(left) : 1, &r.timed_out);
	return r;
}

namespace {

int keep_error(const TDSCONTEXT *, TDSSOCKET *tds, TDSMESSAGE *m)
{
	// parent is the string exec_sql set with tds_set_parent. Messages of severity 10 or less are
	// not kept, so they don't make the call fail.
	auto *error = static_cast<std::string *>(tds->parent);
	if (error && m->severity > 10 && m->message)
		*error += std::string(m->message) + "\n";
	return 0;
}

int cancel_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *) { return TDS_INT_CANCEL; }

} // namespace

bool exec_sql(int port, const std::string &sql, std::string *error)
{
	std::string errors;
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	if (!ctx)
		return false;
	ctx->msg_handler = keep_error;
	ctx->err_handler = cancel_error;
	TDSLOGIN *login = tds_alloc_login();
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	bool ok = false;
	if (login && tds) {
		tds_set_server(login, "127.0.0.1");
		tds_set_port(login, port);
		tds_set_user(login, server_user);
		tds_set_passwd(login, server_password);
		tds_set_app(login, "proc_harness");
		tds_set_version(login, 7, 1);
		tds_set_parent(tds, &errors);
		if (TDSCONNECTION *conn = tds_read_config_info(tds, login, ctx->locale)) {
			if (tds_connect_and_login(tds, conn) == TDS_SUCCEED && tds_submit_query(tds, sql.c_str()) == TDS_SUCCEED)
				ok = tds_process_simple_query(tds) == TDS_SUCCEED && errors.empty();
			tds_free_connection(conn);
		}
	}
	tds_free_socket(tds);
	tds_free_login(login);
	tds_free_context(ctx);
	if (error)
		*error = errors;
	return ok;
}

TempDir::TempDir()
{
	char tmpl[] = "/tmp/proc_harness-XXXXXX";
	if (mkdtemp(tmpl))
		path = tmpl;
}

TempDir::~TempDir()
{
	if (!path.empty()) {
		// With an error code, remove_all reports file errors without throwing, which from a
		// destructor would end the process.
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
}

std::string TempDir::write(const std::string &name, const std::string &content, bool executable) const
{
	std::string file = path + "/" + name;
	// The temporary stream is closed at the end of the statement, so the content is written out
	// before chmod and before the path is returned.
	std::ofstream(file, std::ios::binary) << content;
	if (executable)
		chmod(file.c_str(), 0755);
	return file;
}

std::string read_file(const std::string &path)
{
	// A file that can't be opened yields an empty string, the same as an empty file; Child::cpu
	// turns that into -1.
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

} // namespace procharness
