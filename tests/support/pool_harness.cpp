#include "pool_harness.h"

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
#include "proc_harness.h"

namespace poolharness {

bool namespaces_work()
{
	static int works = -1;
	if (works < 0)
		works = system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
	return works == 1;
}

std::string server_conf(int port)
{
	return "[testsrv]\n\thost = 127.0.0.1\n\tport = " + std::to_string(port) +
	       "\n\ttds version = 5.0\n\temulate little endian = no\n";
}

std::string pool_section(int pool_port, int max_conn, int min_conn, const std::string &extra)
{
	return "[testpool]\n\tserver = testsrv\n\tuser = " + std::string(procharness::server_user) +
	       "\n\tpassword = " + procharness::server_password + "\n\tdatabase = master\n\tport = " +
	       std::to_string(pool_port) + "\n\tmax pool conn = " + std::to_string(max_conn) +
	       "\n\tmin pool conn = " + std::to_string(min_conn) + "\n" + extra;
}

Pool::~Pool()
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

void Pool::write(const std::string &name, const std::string &text) const
{
	std::ofstream(dir + "/" + name) << text;
}

void Pool::launch(const std::string &pool_conf, const std::string &server, const std::vector<std::string> &args)
{
	write("pool.conf", pool_conf);
	write("velquin.conf", server);
	const std::string conf = dir + "/velquin.conf";
	std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
					 "mount --bind \"$0\" /usr/local/etc && exec \"$@\"", dir,
					 procharness::bin("connhive")};
	argv.insert(argv.end(), args.begin(), args.end());
	const std::string out_path = dir + "/out", err_path = dir + "/err";
	pid = fork();
	if (pid == 0) {
		int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int in = open("/dev/null", O_RDONLY);
		dup2(o, 1);
		dup2(e, 2);
		dup2(in, 0);
		setenv("VELQUINCONF", conf.c_str(), 1);
		std::vector<char *> cargs;
		for (const auto &a : argv)
			cargs.push_back(const_cast<char *>(a.c_str()));
		cargs.push_back(nullptr);
		execv(cargs[0], cargs.data());
		_exit(127);
	}
}

bool Pool::start(const std::string &pool_conf, const std::string &server, int port)
{
	launch(pool_conf, server);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < end && running()) {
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

bool Pool::running()
{
	if (pid <= 0)
		return false;
	int st;
	if (waitpid(pid, &st, WNOHANG) == pid) {
		status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		pid = -1;
		return false;
	}
	return true;
}

int Pool::wait(int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (running() && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return running() ? -1 : status;
}

void Pool::signal(int sig)
{
	if (pid > 0)
		kill(pid, sig);
}

std::string Pool::out() const
{
	return procharness::read_file(dir + "/out");
}

std::string Pool::err() const
{
	return procharness::read_file(dir + "/err");
}

namespace {

int ignore_message(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *)
{
	return 0;
}

int cancel_on_error(const TDSCONTEXT *, TDSSOCKET *, TDSMESSAGE *)
{
	return TDS_INT_CANCEL;
}

} // namespace

bool Client::connect(int port)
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
	tds_set_user(login, procharness::server_user);
	tds_set_passwd(login, procharness::server_password);
	tds_set_app(login, "pool_harness");
	tds_set_version(login, 5, 0);
	tds_set_packet(login, 512);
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
	while ((rc = tds_process_tokens(tds, &type, &done, TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE)) ==
	       TDS_SUCCEED) {
		if (type == TDS_RESULT_ROW && rows && tds->current_results) {
			const TDSCOLUMN *col = tds->current_results->columns[0];
			if (col->column_cur_size < 0)
				rows->push_back("NULL");
			else
				rows->emplace_back(reinterpret_cast<const char *>(col->column_data), col->column_cur_size);
		}
		if (type == TDS_RESULT_DONE && (done & TDS_DONE_ERROR))
			error = true;
	}
	return rc == TDS_NO_MORE_RESULTS && !error;
}

std::string Client::value(const std::string &sql)
{
	std::vector<std::string> rows;
	if (!send(sql) || !reply(&rows) || rows.size() != 1)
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
