/*
 * Runs connhive as a child process with a scratch directory mounted over /usr/local/etc, and talks
 * to it through the library's client. Pool writes the two configuration files, builds the command
 * line and gives it to Child, which forks, keeps the pid and collects the exit status. Output goes
 * to files that the test reads back. Client must connect first; after that each statement sent is
 * followed by reading its reply to the end.
 */
#include "pool_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"

namespace poolharness {

bool namespaces_work()
{
	// -1 means not tried yet; the shell probe runs once per process and its answer is reused.
	static int works = -1;
	if (works < 0)
		works = system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
	return works == 1;
}

bool wait_until(const std::function<bool()> &ok, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < end) {
		if (ok())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// One more try after the deadline, so a condition that came true during the last sleep counts,
	// and a timeout of 0 still asks once.
	return ok();
}

std::string server_conf(int port, bool little)
{
	return "[testsrv]\n\thost = 127.0.0.1\n\tport = " + std::to_string(port) +
	       "\n\ttds version = 5.0\n\temulate little endian = " + (little ? "yes" : "no") + "\n";
}

std::string pool_section(int pool_port, int max_conn, int min_conn, const std::string &extra)
{
	return "[testpool]\n\tserver = testsrv\n\tuser = " + std::string(procharness::server_user) +
	       "\n\tpassword = " + procharness::server_password + "\n\tdatabase = master\n\tport = " +
	       std::to_string(pool_port) + "\n\tmax pool conn = " + std::to_string(max_conn) +
	       "\n\tmin pool conn = " + std::to_string(min_conn) + "\n" + extra;
}

/* ---- Child ---- */

void Child::start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
		  const std::vector<std::string> &env)
{
	out = out_path;
	err = err_path;
	pid = fork();
	if (pid == 0) {
		int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(o, 1);
		dup2(stderr_fd >= 0 ? stderr_fd : e, 2);
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		for (const auto &kv : env)
			putenv(strdup(kv.c_str()));
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		// Reached only when execv failed; _exit skips the exit handlers and stdio buffers copied
		// from the test process.
		_exit(127);
	}
}

bool Child::running()
{
	if (pid <= 0)
		return false;
	int st;
	if (waitpid(pid, &st, WNOHANG) == pid) {
		// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
		status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		// The process has been reaped and its pid may be reused; -1 keeps signal and the
		// destructor from touching another process.
		pid = -1;
		return false;
	}
	return true;
}

int Child::wait(int timeout_ms)
{
	// running() reaps the child and stores status, so the outcome is read from pid rather than
	// from wait_until; later calls return the same status.
	wait_until([&] { return !running(); }, timeout_ms);
	return pid > 0 ? -1 : status;
}

void Child::signal(int sig)
{
	if (pid > 0)
		kill(pid, sig);
}

double Child::cpu()
{
	const std::string stat = procharness::read_file("/proc/" + std::to_string(pid) + "/stat");
	// The program name stands in parentheses and may itself hold spaces or ')', so fields are
	// counted from the last ')'. In "7 (a b) S 1", p + 2 lands on S.
	const size_t p = stat.rfind(')');
	if (p == std::string::npos)
		return -1;
	std::istringstream is(stat.substr(p + 2));
	std::string f;
	long ut = 0, st = 0;
	// user and system time are fields 14 and 15; the state just after the name is field 3
	for (int i = 3; i <= 15 && is >> f; ++i) {
		if (i == 14)
			ut = atol(f.c_str());
		if (i == 15)
			st = atol(f.c_str());
	}
	return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

std::string Child::stdout_text() const
{
	return procharness::read_file(out);
}

std::string Child::stderr_text() const
{
	return procharness::read_file(err);
}

Child::~Child()
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

std::vector<std::string> connhive_argv(const std::string &dir, const std::vector<std::string> &args,
				       const std::string &before)
{
	// sh -c takes the next argument as $0, here dir, and the rest as $@, so neither dir nor args
	// need shell quoting. unshare and the shell both exec in place, so the pid kept in Child
	// becomes connhive's own and signals reach it.
	const std::string first = before.empty() ? "" : before + " && ";
	std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
					 first + "mount --bind \"$0\" /usr/local/etc && exec \"$@\"", dir,
					 procharness::bin("connhive")};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

void isolate_test_client(const std::string &dir)
{
	std::ofstream(dir + "/client.conf") << "";
	setenv("VELQUINCONF", (dir + "/client.conf").c_str(), 1);
	::signal(SIGPIPE, SIG_IGN);
}

void expect_orderly_end(Child *pool)
{
	// A pool that has already ended is not judged by its status here, only by its standard error.
	if (pool->running()) {
		pool->signal(SIGTERM);
		EXPECT_EQ(pool->wait(10000), 0) << pool->stderr_text().substr(0, 4000);
	}
	if (!pool->err.empty()) {
		const std::string err = pool->stderr_text();
		EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
	}
}

/* ---- Pool ---- */

void Pool::write(const std::string &name, const std::string &text) const
{
	std::ofstream(dir + "/" + name) << text;
}

void Pool::launch(const std::string &pool_conf, const std::string &server, const std::vector<std::string> &args,
		  const std::string &before)
{
	write("pool.conf", pool_conf);
	write("velquin.conf", server);
	proc.start(connhive_argv(dir, args, before), dir + "/out", dir + "/err", {"VELQUINCONF=" + dir + "/velquin.conf"});
}

bool Pool::start(const std::string &pool_conf, const std::string &server, int port, const std::string &before)
{
	launch(pool_conf, server, {"testpool"}, before);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < end && running()) {
		// The log line alone is not enough: a connection must also succeed. The loop ends early
		// when the process dies, instead of using up the ten seconds.
		if (err().find("Listening on port") != std::string::npos) {
			const int s = loopback::connect(port);
			if (s >= 0) {
				close(s);
				return true;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

/* ---- Client ---- */

namespace {

int ignore_message(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *)
{
	return 0;
}

int cancel_on_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *)
{
	return TDS_INT_CANCEL;
}

// The first column of the current row as text.
std::string first_column(const TDSSOCKET *tds)
{
	const TDSCOLUMN *col = tds->current_results->columns[0];
	if (col->column_cur_size < 0)
		return "NULL";
	// Only four-byte integers are turned into decimal text; other types come back as their stored
	// bytes.
	if (col->column_type == SYBINT4 || (col->column_type == SYBINTN && col->column_cur_size == 4)) {
		TDS_INT v;
		memcpy(&v, col->column_data, 4);
		return std::to_string(v);
	}
	if (col->column_varint_size > 2)	// text: the value hangs off the slot
		return std::string(reinterpret_cast<const TDSBLOB *>(col->column_data)->textvalue,
				   static_cast<size_t>(col->column_cur_size));
	return std::string(reinterpret_cast<const char *>(col->column_data), static_cast<size_t>(col->column_cur_size));
}

} // namespace

bool Client::connect(int port, const char *user, const char *pass, int major, int minor, const char *charset)
{
	ctx = tds_alloc_context(nullptr);
	if (!ctx)
		return false;
	ctx->msg_handler = ignore_message;
	ctx->err_handler = cancel_on_error;
	tds = tds_alloc_socket(ctx, 512);
	TDSLOGIN *login = tds_alloc_login();
	if (!tds || !login) {
		tds_free_login(login);
		return false;
	}
	const std::string server = "127.0.0.1:" + std::to_string(port);
	tds_set_server(login, server.c_str());
	tds_set_user(login, user);
	tds_set_passwd(login, pass);
	tds_set_app(login, "pool_harness");
	tds_set_version(login, static_cast<TDS_TINYINT>(major), static_cast<TDS_TINYINT>(minor));
	tds_set_packet(login, 512);
	if (charset)
		tds_set_client_charset(login, charset);
	// login is needed only to build conn. On failure ctx and tds stay set, for the destructor to
	// free.
	TDSCONNECTION *conn = tds_read_config_info(tds, login, ctx->locale);
	tds_free_login(login);
	const bool ok = conn && tds_connect_and_login(tds, conn) == TDS_SUCCEED;
	tds_free_connection(conn);
	return ok;
}

bool Client::send(const std::string &sql)
{
	return tds_submit_query(tds, sql.c_str()) == TDS_SUCCEED;
}

bool Client::reply(std::vector<std::string> *rows)
{
	TDS_INT type;
	int done = 0;
	int rc;
	bool error = false;
	// An error flagged in a done token does not end the loop, so the rest of the reply is consumed
	// and not left for the next query.
	while ((rc = tds_process_tokens(tds, &type, &done, TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE)) ==
	       TDS_SUCCEED) {
		if (type == TDS_RESULT_ROW && rows && tds->current_results)
			rows->push_back(first_column(tds));
		if (type == TDS_RESULT_DONE && (done & TDS_DONE_ERROR))
			error = true;
	}
	return rc == TDS_NO_MORE_RESULTS && !error;
}

bool Client::query(const std::string &sql, std::vector<std::string> *rows)
{
	return send(sql) && reply(rows);
}

std::string Client::value(const std::string &sql)
{
	std::vector<std::string> rows;
	// No row or two rows count as a failure; a single NULL comes back as the text NULL.
	if (!query(sql, &rows) || rows.size() != 1)
		return "<failed>";
	return rows[0];
}

Client::~Client()
{
	if (tds)
		tds_free_socket(tds);
	if (ctx)
		tds_free_context(ctx);
}

} // namespace poolharness
