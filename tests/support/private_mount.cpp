/*
 * Forks a child that enters its own mount namespace, makes the bind mounts, runs the body and
 * writes its text to a pipe. The parent reads to end of file and then collects the exit status,
 * where 77 marks a failed setup step.
 */
#include "private_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace privmount {

Result run(const std::vector<std::pair<std::string, std::string>> &binds,
	   const std::function<std::string()> &body)
{
	Result r;
	int fds[2];
	if (pipe(fds) != 0) {
		r.output = "pipe failed";
		return r;
	}
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		r.output = "fork failed";
		return r;
	}
	if (pid == 0) {
		close(fds[0]);
		auto fail = [&](const std::string &why, int code) {
			std::string msg = why + ": " + strerror(errno);
			(void) !write(fds[1], msg.data(), msg.size());
			_exit(code);
		};
		if (unshare(CLONE_NEWNS) != 0)
			fail("unshare(CLONE_NEWNS)", 77);
		// Without this, mounts made on a shared tree would propagate back to the parent's
		// namespace.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			fail("making / private", 77);
		for (const auto &[src, dst] : binds)
			if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
				fail("bind-mounting " + src + " over " + dst, 77);
		std::string out = body();
		(void) !write(fds[1], out.data(), out.size());
		_exit(0);
	}
	// While the parent held a write end, its read loop would never see end of file.
	close(fds[1]);
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		r.output.append(buf, (size_t) n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.ran = r.status != 77;
	return r;
}

} // namespace privmount
