#ifndef PRIVATE_MOUNT_H
#define PRIVATE_MOUNT_H

/*
 * Runs a piece of a test in a child process with its own mount namespace, in which
 * directories the test prepared are bind-mounted over fixed paths of the machine (such as
 * /usr/local/etc). The machine's own files are never touched.
 */

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace privmount {

struct Result {
	bool ran = false;	// false: no namespace could be made; `output` says why
	int status = -1;	// the child's exit status
	std::string output;	// what the body returned (or the reason it did not run)
};

// Each pair is (directory to mount, fixed directory it covers). The body's text comes back.
Result run(const std::vector<std::pair<std::string, std::string>> &binds,
	   const std::function<std::string()> &body);

} // namespace privmount

#endif
