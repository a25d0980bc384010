#pragma once
#include <atomic>
#include <thread>

#include "loopback.h"
#include "wire_harness.h"

// A loopback server that takes connections and never says a word; it lets go of them after
// `hold_seconds` at most, so that a client that waits on ends all the same. Given a login
// reply, it answers each connection's login with it first and is silent only after that,
// as a server that stops answering once the client is logged in, and counts the cancels
// sent to it after that.
struct SilentListener {
	loopback::Listener listener;
	int port = 0;	// 0 when the listener could not be set up
	std::atomic<int> cancels {0};	// cancel packets received after a login was answered
	std::atomic<int> requests {0};	// other packets received after a login was answered
	std::atomic<bool> stop {false};
	std::thread thread;

	explicit SilentListener(int hold_seconds = 30, wire::Bytes login_reply = {});
	~SilentListener();
	SilentListener(const SilentListener &) = delete;
	SilentListener &operator=(const SilentListener &) = delete;
};
