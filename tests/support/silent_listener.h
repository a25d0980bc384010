#pragma once
#include <atomic>
#include <thread>

// A loopback server that takes connections and never says a word; it lets go of them after
// `hold_seconds` at most, so that a client that waits on ends all the same.
struct SilentListener {
	int fd = -1;
	int port = 0;	// 0 when the listener could not be set up
	std::atomic<bool> stop {false};
	std::thread thread;

	explicit SilentListener(int hold_seconds = 30);
	~SilentListener();
	SilentListener(const SilentListener &) = delete;
	SilentListener &operator=(const SilentListener &) = delete;
};
