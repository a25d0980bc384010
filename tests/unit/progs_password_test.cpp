// Once a program has logged in, its memory holds the password nowhere: not in the login
// record, not in the buffer a prompt or a pipe was read through. Each program logs in to a
// server that then stays silent, and its writable memory is searched while it waits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "proc_harness.h"
#include "silent_listener.h"

namespace {

// The program, its standard input written and left open, no terminal, output dropped.
pid_t start(const std::string &path, const std::vector<std::string> &args, const std::string &input,
	    const std::vector<std::string> &env, int *in_fd)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		setsid();
		dup2(fds[0], 0);
		close(fds[0]);
		close(fds[1]);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		for (const std::string &e : env)
			putenv(strdup(e.c_str()));
		std::vector<char *> argv {strdup(path.c_str())};
		for (const std::string &a : args)
			argv.push_back(strdup(a.c_str()));
		argv.push_back(nullptr);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	close(fds[0]);
	if (!input.empty())
		(void) !write(fds[1], input.data(), input.size());
	*in_fd = fds[1];
	return pid;
}

// Where in the process's writable memory `needle` is found; empty when nowhere.
std::string find_in_memory(pid_t pid, const std::string &needle)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
	if (mem < 0)
		return "cannot read the memory of the process";
	std::string found, line;
	while (found.empty() && std::getline(maps, line)) {
		unsigned long from = 0, to = 0;
		char perms[5] = {};
		if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w')
			continue;
		// the sanitizers' reserved shadow is vast and holds no data of the program
		if (to - from > (1ul << 30))
			continue;
		std::string region(to - from, '\0');
		ssize_t n = pread(mem, region.data(), region.size(), static_cast<off_t>(from));
		if (n > 0 && std::string_view(region.data(), static_cast<size_t>(n)).find(needle) != std::string_view::npos)
			found = line;
	}
	close(mem);
	return found;
}

std::string ucs2(const std::string &s)
{
	std::string out;
	for (char c : s) {
		out += c;
		out += '\0';
	}
	return out;
}

struct Case {
	const char *name;
	const char *program;
	std::vector<std::string> args;
	std::string input;
};

TEST(ProgramsAfterLogin, MemoryHoldsNoPassword)
{
	const std::string pw = "Wq8-secret-after-login-long-enough-0123456789", other = "Zt4-second-password";
	// a block freed unwiped has its first bytes overwritten by the allocator: its tail tells
	const std::string tail = pw.substr(pw.size() / 2);
	procharness::TempDir dir;
	const std::vector<std::string> login = {"-S", "silent", "-U", "tester", "-P", pw};
	const Case cases[] = {
		{"qbatch -P", "qbatch", login, "select 1\ngo\n"},
		{"qprobe -P", "qprobe", login, "select 1\ngo\n"},
		{"schemadump -P", "schemadump", {"-S", "silent", "-U", "tester", "-P", pw, "t"}, ""},
		{"qshell -P", "qshell", login, "select 1\ngo\n"},
		{"bulkport -P -", "bulkport", {"t", "out", dir.path + "/t.out", "-c", "-S", "silent", "-U", "tester", "-P", "-"},
		 pw + "\n"},
		// the source password is read, then the destination's: the source's goes once it logged in
		{"tabmover prompts", "tabmover", {"-t"},
		 "silent\ntester\n" + pw + "\nmaster\nt\nsilent\ntester\n" + other + "\nmaster\nt\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SilentListener silent(30, canned::tds7_login_reply());
		ASSERT_GT(silent.port, 0);
		const std::string conf = dir.write("velquin.conf", "[silent]\nhost = 127.0.0.1\nport = " +
									   std::to_string(silent.port) + "\n");
		int in_fd = -1;
		pid_t pid = start(procharness::bin(c.program), c.args, c.input,
				  {"VELQUINCONF=" + conf, "TDSVER=7.0", "TERM=dumb", "HOME=" + dir.path}, &in_fd);
		ASSERT_GT(pid, 0);
		// logged in and waiting for the answer to its first request
		for (int i = 0; i < 200 && silent.requests.load() == 0; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_GT(silent.requests.load(), 0) << "no request after the login";
		if (silent.requests.load() > 0) {
			EXPECT_EQ(find_in_memory(pid, tail), "");
			EXPECT_EQ(find_in_memory(pid, ucs2(tail)), "") << "as UCS-2";
		}
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		close(in_fd);
	}
}

} // namespace
