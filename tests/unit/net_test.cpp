// Transport against loopback listeners and socketpairs opened by the tests themselves.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopback.h"
#include "tds.h"
#include "wire_harness.h"

using wire::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback listener, closed at the end with the connections it queued.
struct Listener : loopback::Listener {
	explicit Listener(int backlog = 8) : loopback::Listener(loopback::listen(backlog)) {}
	~Listener()
	{
		for (int c : clients)
			close(c);
	}
	// Connections that stay in the accept queue until it is full.
	void fill_accept_queue()
	{
		// The queue size a kernel really grants for a backlog is not exact, so 64 attempts go well
		// past the backlog of 0 used by the time-out test. The pause after each one gives its
		// handshake time to settle.
		for (int i = 0; i < 64; ++i) {
			int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
			struct sockaddr_in sin {};
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			sin.sin_port = htons(static_cast<uint16_t>(port));
			// The result is ignored on purpose: a non-blocking connect usually reports
			// EINPROGRESS, and attempts made once the queue is full just stay pending. The
			// descriptors are kept open in clients so that their places are not given up.
			connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
			clients.push_back(c);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	}
	std::vector<int> clients;
};

// What the error handler saw; the handler answers from a script.
struct ErrorLog {
	std::vector<int> msgnos;
	std::vector<int> oserrs;
	std::vector<bool> closed_when_called;
	// Left empty, every call is answered with TDS_INT_CANCEL.
	std::vector<int> answers;	// answer for each call; the last one repeats
	// Runs after the call has been logged and before its answer is returned; call counts from 0. A
	// plain function pointer cannot capture, so hooks reach their test through globals.
	void (*on_call)(TDSSOCKET *tds, int call) = nullptr;
};

// Finds its log through ctx->parent, so it may only be installed on a context whose parent is an
// ErrorLog, as Context does.
int scripted_handler(const TDSCONTEXT *ctx, TDSSOCKET *tds, TDSMESSAGE *msg)
{
	auto *log = static_cast<ErrorLog *>(ctx->parent);
	const int call = static_cast<int>(log->msgnos.size());
	log->msgnos.push_back(static_cast<int>(msg->msgno));
	log->oserrs.push_back(msg->oserr);
	// Records whether the descriptor was already gone when the error was reported; a null tds
	// counts as not closed.
	log->closed_when_called.push_back(tds && tds->s < 0);
	if (log->on_call)
		log->on_call(tds, call);
	if (log->answers.empty())
		return TDS_INT_CANCEL;
	// The index is clamped to the last answer: with two answers, calls 0, 1 and 2 get entries 0, 1
	// and 1.
	return log->answers[std::min<size_t>(call, log->answers.size() - 1)];
}

// Ties a log to a TDSCONTEXT that holds the log's address, so an object must stay where it was
// built and must not be copied. Tests declare it before their wire::Pair, so the pair is destroyed
// first, while the context still exists.
struct Context {
	Context()
	{
		ctx = tds_alloc_context(&log);
		ctx->err_handler = scripted_handler;
	}
	~Context() { tds_free_context(ctx); }
	ErrorLog log;
	TDSCONTEXT *ctx;
};

double seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

TEST(OpenSocket, RefusedConnect)
{
	unsigned port;
	{
		// Stays in scope during the connect, so the port remains bound and no other process can
		// start listening on it.
		Listener closed(-1);	// bound, never listening: the port refuses
		port = closed.port;
		TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
		int oserr = -1;
		EXPECT_EQ(tds_open_socket(tds, "127.0.0.1", port, 5, &oserr), TDSECONN);
		EXPECT_EQ(oserr, ECONNREFUSED);
		EXPECT_LT(tds->s, 0);
		tds_free_socket(tds);
	}
}

TEST(OpenSocket, BadAddressAndSuccess)
{
	TDSSOCKET *tds = tds_alloc_socket(nullptr, 512);
	// Starts at -1 so that the zero expected below can only have been stored by the call.
	int oserr = -1;
	EXPECT_EQ(tds_open_socket(tds, "not an address", 1, 5, &oserr), TDSESOCK);
	EXPECT_EQ(oserr, 0);

	Listener l;
	EXPECT_EQ(tds_open_socket(tds, "127.0.0.1", l.port, 5, &oserr), TDSEOK);
	EXPECT_EQ(oserr, 0);
	EXPECT_GE(tds->s, 0);
	EXPECT_EQ(tds_close_socket(tds), 0);
	EXPECT_EQ(tds->state, TDS_DEAD);
	// no descriptor: nothing to close, state left alone
	tds->state = TDS_IDLE;
	EXPECT_EQ(tds_close_socket(tds), -1);
	EXPECT_EQ(tds->state, TDS_IDLE);
	tds_free_socket(tds);
}

TEST(OpenSocket, TimesOutOnAFullAcceptQueue)
{
	Listener l(0);
	l.fill_accept_queue();

	struct Case {
		const char *name;
		int (*int_handler)(void *);
		int timeout;
		// The lower bound sits a little under the one-second wait to allow for clock granularity.
		// In the second row the upper bound does the real work: 3 seconds is far below the
		// 60-second time-out, so only the handler can have ended the wait.
		double min_seconds, max_seconds;
	} cases[] = {
		{"time-out", nullptr, 1, 0.9, 3.0},
		// gives up after the first one-second slice although the time-out is long
		{"interrupt handler gives up", [](void *) { return 2; }, 60, 0.9, 3.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TDSCONTEXT *ctx = tds_alloc_context(nullptr);
		ctx->int_handler = c.int_handler;
		TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
		int oserr = 0;
		const auto start = Clock::now();
		EXPECT_EQ(tds_open_socket(tds, "127.0.0.1", l.port, c.timeout, &oserr), TDSECONN);
		const double took = seconds_since(start);
		EXPECT_GE(took, c.min_seconds);
		EXPECT_LE(took, c.max_seconds);
		EXPECT_LT(tds->s, 0);
		tds_free_socket(tds);
		tds_free_context(ctx);
	}
}

TEST(GoodRead, PeerClosingIsAnEndOfFileError)
{
	Context c;
	wire::Pair p(512, c.ctx);
	p.close_peer();
	EXPECT_EQ(tds_read_packet(p.tds), -1);
	ASSERT_EQ(c.log.msgnos, std::vector<int> {TDSESEOF});
	// The socket is closed before the handler is told, and the handler's answer cannot revive it.
	// Time-outs differ: there the handler still sees an open socket.
	EXPECT_TRUE(c.log.closed_when_called[0]);
	EXPECT_EQ(p.tds->state, TDS_DEAD);
	// a read on the dead connection goes nowhere and reports nothing more
	EXPECT_EQ(tds_read_packet(p.tds), -1);
	EXPECT_EQ(c.log.msgnos.size(), 1u);
}

namespace {
std::atomic<int> sigpipe_calls {0};
}

TEST(GoodWrite, DeadPeerIsAWriteErrorAndSigpipeNeverFires)
{
	// Counts deliveries instead of letting the default action kill the test program, and keeps the
	// previous disposition to restore at the end.
	struct sigaction counting {}, before {};
	counting.sa_handler = [](int) { ++sigpipe_calls; };
	sigemptyset(&counting.sa_mask);
	ASSERT_EQ(sigaction(SIGPIPE, &counting, &before), 0);

	Context c;
	Listener l;
	TDSSOCKET *tds = tds_alloc_socket(c.ctx, 512);
	int oserr = 0;
	ASSERT_EQ(tds_open_socket(tds, "127.0.0.1", l.port, 5, &oserr), TDSEOK);
	tds->state = TDS_IDLE;
	tds->query_timeout = 5;
	// Takes the connection off the queue and drops it at once, so the client writes to a peer that
	// is gone.
	close(loopback::accept(l.fd, 5000));

	int result = TDS_SUCCEED;
	// The first write after the peer closes can still succeed, because the kernel accepts the data
	// before the reset comes back. The loop therefore repeats for up to 50 rounds of 10 ms until a
	// flush fails. Each packet, 400 bytes plus the 8-byte header, fits the 512-byte block.
	for (int i = 0; i < 50 && result == TDS_SUCCEED; ++i) {
		tds->out_flag = TDS_PKT_QUERY;
		tds_put_n(tds, nullptr, 400);
		result = tds_flush_packet(tds);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(result, TDS_FAIL);
	ASSERT_EQ(c.log.msgnos, std::vector<int> {TDSEWRIT});
	// Which error appears depends on whether the write meets the pending reset or a connection
	// already marked as broken.
	EXPECT_TRUE(c.log.oserrs[0] == EPIPE || c.log.oserrs[0] == ECONNRESET) << c.log.oserrs[0];
	EXPECT_TRUE(c.log.closed_when_called[0]);
	EXPECT_EQ(tds->state, TDS_DEAD);
	EXPECT_EQ(sigpipe_calls.load(), 0);

	// the program's own disposition is back in place
	struct sigaction now {};
	// A null new action only queries the current one.
	sigaction(SIGPIPE, nullptr, &now);
	EXPECT_EQ(now.sa_handler, counting.sa_handler);
	sigaction(SIGPIPE, &before, nullptr);
	tds_free_socket(tds);
}

namespace {
// Set only while a case of TimeOutAnswers runs, so that feed_reply can find the pair under test.
wire::Pair *current_pair = nullptr;

// Supplies a reply during the first time-out report, so a read that goes on waiting succeeds
// without a second report. The cases that give up get the same reply, which shows that their -1
// comes from the answer and not from missing data.
void feed_reply(TDSSOCKET *, int call)
{
	if (call == 0)
		current_pair->feed(wire::packet(TDS_PKT_REPLY, true, wire::hex("fd")));
}
} // namespace

TEST(GoodRead, TimeOutAnswers)
{
	struct Case {
		const char *name;
		int answer;
		bool read_ok;
		bool cancel_sent;
	} cases[] = {
		{"continue waits again", TDS_INT_CONTINUE, true, false},
		{"time-out sends a cancel and waits again", TDS_INT_TIMEOUT, true, true},
		{"cancel gives up", TDS_INT_CANCEL, false, false},
		{"unknown answer gives up", 9, false, false},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.name);
		Context c;
		c.log.answers = {tc.answer};
		c.log.on_call = feed_reply;
		wire::Pair p(512, c.ctx);
		current_pair = &p;
		p.tds->query_timeout = 1;
		p.tds->state = TDS_PENDING;
		const auto start = Clock::now();
		const int len = tds_read_packet(p.tds);
		EXPECT_GE(seconds_since(start), 0.9);
		EXPECT_EQ(c.log.msgnos, std::vector<int> {TDSETIME});
		EXPECT_FALSE(c.log.closed_when_called[0]);
		if (tc.read_ok) {
			// The 8-byte header plus the single payload byte fd.
			EXPECT_EQ(len, 9);
			EXPECT_EQ(p.tds->state, TDS_PENDING);
		} else {
			EXPECT_EQ(len, -1);
			EXPECT_LT(p.tds->s, 0);
			EXPECT_EQ(p.tds->state, TDS_DEAD);
		}
		// Looks at what reached the peer: a cancel is a bare 8-byte header, and the other answers
		// must put nothing on the wire.
		const auto sent = wire::split_packets(p.drain());
		if (tc.cancel_sent) {
			ASSERT_EQ(sent.size(), 1u);
			EXPECT_EQ(sent[0].type, TDS_PKT_CANCEL);
			EXPECT_EQ(sent[0].length, 8u);
			EXPECT_EQ(p.tds->in_cancel, 1);
		} else {
			EXPECT_TRUE(sent.empty());
		}
		current_pair = nullptr;
	}
}

TEST(GoodRead, ZeroTimeOutMeansNoLimit)
{
	Context c;
	wire::Pair p(512, c.ctx);
	p.tds->query_timeout = 0;
	// The reply comes 300 ms late, so a zero taken as "expire at once" would call the handler,
	// whose default cancel would make the read return -1.
	std::thread late([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		p.feed(wire::packet(TDS_PKT_REPLY, true, wire::hex("fd")));
	});
	EXPECT_EQ(tds_read_packet(p.tds), 9);
	late.join();
	EXPECT_TRUE(c.log.msgnos.empty());
}

namespace {
std::atomic<int> interrupt_calls {0};
}

TEST(GoodRead, InterruptHandlerIsAskedEverySecond)
{
	Context c;
	// Returning 1 lets the wait go on, unlike the 2 that ends it in the connect test. With a
	// 2-second time-out the handler is asked after each one-second slice, hence two calls, and
	// then TDSETIME is reported and cancelled by the empty script.
	c.ctx->int_handler = [](void *) {
		++interrupt_calls;
		return 1;
	};
	wire::Pair p(512, c.ctx);
	p.tds->query_timeout = 2;
	interrupt_calls = 0;
	const auto start = Clock::now();
	EXPECT_EQ(tds_read_packet(p.tds), -1);
	EXPECT_GE(seconds_since(start), 1.9);
	EXPECT_EQ(interrupt_calls.load(), 2);
	EXPECT_EQ(c.log.msgnos, std::vector<int> {TDSETIME});
}

// A write that times out while its packet is half on the wire: the handler's "time-out"
// must not put a cancel packet into the middle of the request.
TEST(GoodWrite, TimeOutAnsweredWithCancelLeavesTheHalfWrittenPacketWhole)
{
	Context c;
	c.log.answers = {TDS_INT_TIMEOUT, TDS_INT_CONTINUE};
	wire::Pair p(32768, c.ctx);
	// Small buffers on both ends hold less than the 32768-byte packet, so the flush stalls partway
	// until the reader starts.
	int small = 4096;
	setsockopt(p.tds->s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	p.tds->query_timeout = 1;
	p.tds->state = TDS_QUERYING;
	p.tds->out_flag = TDS_PKT_QUERY;
	// 32760 zero bytes plus the 8-byte header fill the block exactly, leaving one full packet for
	// the flush.
	tds_put_n(p.tds, nullptr, 32760);
	// The same state in which TimeOutAnswers gets a cancel sent, so its absence here is down to
	// the unfinished write.
	p.tds->state = TDS_PENDING;

	Bytes received;
	std::thread reader([&] {
		// Longer than the 1-second time-out, so the handler is called at least once before any
		// room is made. The main thread touches received only after the join.
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		received = p.drain(500);
	});
	EXPECT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
	reader.join();

	ASSERT_FALSE(c.log.msgnos.empty());
	EXPECT_EQ(c.log.msgnos[0], TDSETIME);
	EXPECT_EQ(p.tds->in_cancel, 0);
	const auto packets = wire::split_packets(received);
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].type, TDS_PKT_QUERY);
	EXPECT_EQ(packets[0].length, 32768u);
	EXPECT_EQ(packets[0].payload, Bytes(32760, 0));
}

TEST(Trace, SecretPacketTypesAreNotDumped)
{
	char path[] = "/tmp/net_trace_XXXXXX";
	// Only the unique name is needed, so the descriptor is closed and the trace opens the path
	// itself.
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	ASSERT_EQ(tdsdump_open(path), 1);
	{
		wire::Pair p(512);
		struct {
			unsigned char type;
			unsigned char fill;
		} sent[] = {{TDS_PKT_QUERY, 0x11}, {TDS_PKT_LOGIN, 0xc5}, {TDS_PKT_LOGIN7, 0xc6},
			    {TDS_PKT_SSPI, 0xc7}, {TDS_PKT_PRELOGIN, 0x12}};
		// Every type travels once in each direction, with a fill byte of its own that can be
		// searched for in the trace. The read returns 12: 8 header bytes and 4 of payload.
		for (const auto &s : sent) {
			p.tds->out_flag = s.type;
			const Bytes payload(4, s.fill);
			tds_put_n(p.tds, payload.data(), payload.size());
			ASSERT_EQ(tds_flush_packet(p.tds), TDS_SUCCEED);
			p.feed(wire::packet(s.type, true, payload));
			ASSERT_EQ(tds_read_packet(p.tds), 12);
		}
	}
	tdsdump_close();
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	unlink(path);
	const std::string log = text.str();

	auto count = [&](const std::string &what) {
		size_t n = 0;
		for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
			++n;
		return n;
	};
	// Only the query and prelogin packets may be traced, which makes two sent and two received;
	// each fill pattern shows up once per direction.
	EXPECT_EQ(count("Sending packet"), 2u);
	EXPECT_EQ(count("Received packet"), 2u);
	EXPECT_EQ(count("11 11 11 11"), 2u);
	EXPECT_EQ(count("12 12 12 12"), 2u);
	// Searches for just two bytes in a row, so a partly dumped payload is caught too.
	for (const char *secret : {"c5 c5", "c6 c6", "c7 c7"})
		EXPECT_EQ(count(secret), 0u) << secret;
}

namespace {

// Three packets of one reply, then the start of another message.
struct TwoMessages {
	// Different sizes and fills make a mixed-up boundary visible. With headers the packets take
	// 32, 11 and 18 bytes, and the second message 13, so the stream is 74 bytes long.
	Bytes first[3] = {Bytes(24, 0x11), Bytes(3, 0x22), Bytes(10, 0x33)};
	Bytes second = Bytes(5, 0x44);
	Bytes stream()
	{
		Bytes s;
		for (int i = 0; i < 3; ++i) {
			Bytes p = wire::packet(TDS_PKT_REPLY, i == 2, first[i]);
			s.insert(s.end(), p.begin(), p.end());
		}
		Bytes p = wire::packet(TDS_PKT_CANCEL, true, second);
		s.insert(s.end(), p.begin(), p.end());
		return s;
	}
};

// Reads the three packets of the first message; after its last one, the second message must
// still be in the socket, untouched, for whoever reads the descriptor next.
void expect_first_message_then_second_left(wire::Pair &p, TwoMessages &m)
{
	for (int i = 0; i < 3; ++i) {
		// A failed ASSERT leaves only this helper, so a caller with a feeding thread still gets to
		// join it.
		ASSERT_EQ(tds_read_packet(p.tds), static_cast<int>(8 + m.first[i].size())) << "packet " << i;
		EXPECT_EQ(Bytes(p.tds->in_buf + 8, p.tds->in_buf + p.tds->in_len), m.first[i]) << "packet " << i;
		EXPECT_EQ(tds_lastpacket(p.tds), i == 2 ? 1 : 0);
	}
	unsigned char peek[8] = {};
	// Peeking leaves the bytes queued. The wait, up to 200 tries of 5 ms, is for streams whose
	// tail is still on its way from another thread.
	for (int tries = 0; tries < 200 && recv(p.tds->s, peek, 8, MSG_PEEK | MSG_DONTWAIT) < 8; ++tries)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(recv(p.tds->s, peek, 8, MSG_PEEK | MSG_DONTWAIT), 8) << "the next message was read ahead";
	EXPECT_EQ(peek[0], TDS_PKT_CANCEL);
	ASSERT_EQ(tds_read_packet(p.tds), 13);
	EXPECT_EQ(p.tds->in_flag, TDS_PKT_CANCEL);
	EXPECT_EQ(Bytes(p.tds->in_buf + 8, p.tds->in_buf + 13), m.second);
}

} // namespace

TEST(ReadPacket, MessageArrivingAtOnceIsReadPacketByPacketAndNoFurther)
{
	Context c;
	wire::Pair p(512, c.ctx);
	TwoMessages m;
	p.feed(m.stream());
	expect_first_message_then_second_left(p, m);
	EXPECT_TRUE(c.log.msgnos.empty());
}

// Every split of the stream into two arrivals: a header may come partly with the packet
// before it and partly later.
TEST(ReadPacket, MessageSplitAtEveryOffsetReadsTheSame)
{
	TwoMessages m;
	const Bytes stream = m.stream();
	// Both parts are never empty: cuts run from 1 to 73. A cut at 35, for example, delivers the
	// first packet whole with 3 bytes of the next header.
	for (size_t cut = 1; cut < stream.size(); ++cut) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		Context c;
		wire::Pair p(512, c.ctx);
		p.feed(std::span(stream.data(), cut));
		std::thread rest([&] {
			// Gives the reader time to use up the first part and block before the remainder
			// arrives.
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			p.feed(std::span(stream.data() + cut, stream.size() - cut));
		});
		expect_first_message_then_second_left(p, m);
		rest.join();
		EXPECT_TRUE(c.log.msgnos.empty());
	}
}

// The peer closing while the next header is half read is an end of file, not a packet.
TEST(ReadPacket, PeerClosingInsideTheNextHeader)
{
	Context c;
	wire::Pair p(512, c.ctx);
	Bytes s = wire::packet(TDS_PKT_REPLY, false, Bytes(4, 1));
	// Three of the eight header bytes; the packet before is not marked as last, so more is
	// expected.
	s.insert(s.end(), {TDS_PKT_REPLY, 1, 0});
	p.feed(s);
	p.close_peer();
	// The complete packet is still delivered although the peer has already closed; the error
	// belongs to the next read.
	EXPECT_EQ(tds_read_packet(p.tds), 12);
	EXPECT_EQ(tds_read_packet(p.tds), -1);
	EXPECT_EQ(c.log.msgnos, std::vector<int> {TDSESEOF});
	EXPECT_EQ(p.tds->state, TDS_DEAD);
	// No length from the earlier packet or the partial header may remain after the failure.
	EXPECT_EQ(p.tds->in_len, 0u);
}
