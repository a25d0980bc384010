#ifndef CANNED_SERVER_H
#define CANNED_SERVER_H

/*
 * A TDS server on loopback that plays canned replies: it accepts one client, answers its
 * login with the login reply given, and each later request with the next canned reply (a
 * bare DONE once they are used up). For replies the test server cannot give.
 */

#include <atomic>
#include <thread>
#include <vector>

#include "loopback.h"
#include "wire_harness.h"

namespace canned {

using wire::Bytes;

class Server {
public:
	Server(Bytes login_reply, std::vector<Bytes> replies);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	int port() const { return listener_.port; }
	// Payloads of the requests that came after the login, in order.
	std::vector<Bytes> requests() const;

private:
	void serve();

	loopback::Listener listener_;
	Bytes login_reply_;
	std::vector<Bytes> replies_;
	std::vector<Bytes> requests_;
	std::atomic<bool> stop_ {false};
	std::thread thread_;
};

// A TDS 7.0 login reply: LOGINACK from a program named "canned", then DONE.
Bytes tds7_login_reply();

} // namespace canned

#endif
