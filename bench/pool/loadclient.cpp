// Load client for the pool benchmark: N connections each run M requests of one query;
// prints "requests/s p50_us p99_us bytes/s" for the whole run.
//
// loadclient PORT CLIENTS REQUESTS QUERY [USER PASSWORD]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tds.h"

namespace {

using Clock = std::chrono::steady_clock;

// Logs one client in. On success the caller owns both the socket and the context left in *pctx; on
// failure the socket is freed and the result is null, but *pctx is set all the same.
TDSSOCKET *open_client(int port, const char *user, const char *pass, TDSCONTEXT **pctx)
{
	TDSCONTEXT *ctx = tds_alloc_context(nullptr);
	TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
	TDSLOGIN *login = tds_alloc_login();
	std::string server = "127.0.0.1:" + std::to_string(port);
	tds_set_server(login, server.c_str());
	tds_set_user(login, user);
	tds_set_passwd(login, pass);
	tds_set_app(login, "loadclient");
	tds_set_version(login, 5, 0);
	tds_set_packet(login, 512);
	// The connection settings are built from the login record and the configuration, so the login
	// can be freed before connecting.
	TDSCONNECTION *conn = tds_read_config_info(tds, login, ctx->locale);
	tds_free_login(login);
	// Compared with TDS_SUCCEED because a failure may come back as a nonzero error number, which
	// would pass a plain truth test.
	bool ok = conn && tds_connect_and_login(tds, conn) == TDS_SUCCEED;
	tds_free_connection(conn);
	*pctx = ctx;
	if (!ok) {
		tds_free_socket(tds);
		return nullptr;
	}
	return tds;
}

// one request; the bytes of its reply as seen by the packet reader
bool run_query(TDSSOCKET *tds, const char *sql, long long *bytes)
{
	if (tds_submit_query(tds, sql) != TDS_SUCCEED)
		return false;
	TDS_INT type;
	int done;
	int rc;
	// Each pass stops at a row or at a DONE. A row adds the row_size of its result set, the size
	// of the row in memory rather than its length on the wire. Only TDS_NO_MORE_RESULTS counts as
	// a good end; a cancel or an error makes the request fail.
	while ((rc = tds_process_tokens(tds, &type, &done, TDS_RETURN_AFTER_ROW | TDS_RETURN_AFTER_DONE)) == TDS_SUCCEED)
		if (type == TDS_RESULT_ROW)
			*bytes += tds->current_results ? tds->current_results->row_size : 0;
	return rc == TDS_NO_MORE_RESULTS;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: loadclient PORT CLIENTS REQUESTS QUERY [USER PASSWORD]\n");
		return 2;
	}
	const int port = atoi(argv[1]), clients = atoi(argv[2]), requests = atoi(argv[3]);
	const char *sql = argv[4];
	const char *user = argc > 5 ? argv[5] : "bench";
	const char *pass = argc > 6 ? argv[6] : "bench";

	// One slot per client, sized before the threads start: each thread writes only to its own
	// index, so only the failure count has to be atomic.
	std::vector<std::vector<double>> lat(clients);
	std::vector<long long> bytes(clients, 0);
	std::atomic<int> failures {0};
	std::vector<TDSSOCKET *> socks(clients);
	std::vector<TDSCONTEXT *> ctxs(clients);
	// Clients log in one after another before the clock starts, so logins are not part of the
	// figures.
	for (int i = 0; i < clients; ++i)
		if (!(socks[i] = open_client(port, user, pass, &ctxs[i]))) {
			fprintf(stderr, "loadclient: login %d failed\n", i);
			return 1;
		}

	auto t0 = Clock::now();
	std::vector<std::thread> threads;
	// i is captured by value because the loop goes on changing it while the threads run.
	for (int i = 0; i < clients; ++i)
		threads.emplace_back([&, i] {
			lat[i].reserve(requests);
			for (int j = 0; j < requests; ++j) {
				auto a = Clock::now();
				// A failed request is counted, but its time is still recorded and the client
				// carries on.
				if (!run_query(socks[i], sql, &bytes[i]))
					++failures;
				lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
			}
		});
	for (auto &t : threads)
		t.join();
	double secs = std::chrono::duration<double>(Clock::now() - t0).count();

	std::vector<double> all;
	long long total_bytes = 0;
	for (int i = 0; i < clients; ++i) {
		all.insert(all.end(), lat[i].begin(), lat[i].end());
		total_bytes += bytes[i];
		// The socket goes first because it was allocated on that context.
		tds_free_socket(socks[i]);
		tds_free_context(ctxs[i]);
	}
	std::sort(all.begin(), all.end());
	// Needs the sorted samples. With 10 of them, p = 0.99 gives index 9, the largest; the cap
	// keeps the index inside the vector.
	auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
	printf("%.0f %.0f %.0f %.0f\n", all.size() / secs, pct(0.50), pct(0.99), total_bytes / secs);
	// The figures are printed even when requests failed, so a script has to check the exit status.
	return failures ? 1 : 0;
}
