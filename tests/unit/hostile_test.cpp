// qprobe against a hostile server: a loopback listener that logs the client in (TDS 4.2, 5.0,
// 7.0 or 7.1) and answers its first batch with one malformed or unusual reply. Whatever comes,
// qprobe must not crash or hang, must not take memory on the server's word, must say what
// went wrong, and must end non-zero when the connection could not go on.
#include <gtest/gtest.h>

#include "loopback.h"
#include "proc_harness.h"
#include "token_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using tokens::Bytes;
using tokens::Writer;
using wire::hex;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the server does after its reply to the first batch.
enum class After { Serve, Close, Silent };

// One reply in the client's version and byte order.
struct Form {
	TDS_USMALLINT version;
	bool le;
	Writer w() const { return Writer{le || version >= 0x700, {}}; }
	bool v7() const { return version >= 0x700; }
};

Bytes done(const Form &f, unsigned status, unsigned count)
{
	Writer o = f.w();
	o.byte(TDS_DONE_TOKEN).u16(status).u16(0).u32(count);
	return o.out;
}

Bytes login_reply(const Form &f)
{
	Writer body = f.w();
	body.byte(f.v7() ? 1 : 5);
	if (f.version >= 0x701)
		body.raw(hex("71000001"));
	else if (f.v7())
		body.raw(hex("07000000"));
	else if (f.version == 0x500)
		body.raw(hex("05000000"));
	else
		body.raw(hex("04020000"));
	body.byte(7);
	if (f.v7())
		body.ucs2("hostile");
	else
		body.text("hostile");
	body.raw(hex("01000000"));
	Writer o = f.w();
	o.token16(TDS_LOGINACK_TOKEN, body.out);
	// a process id in the DONE count: no "select @@spid" follows
	Bytes d = done(f, TDS_DONE_COUNT, 7);
	o.raw(d);
	return o.out;
}

// The head of a one-column result of the given type and type information, in the version's form.
Bytes one_column(const Form &f, unsigned type, const Bytes &info, const char *name = "c")
{
	Writer o = f.w();
	if (f.v7()) {
		o.byte(TDS7_RESULT_TOKEN).u16(1).u16(0).u16(1).byte(type).raw(info).byte(strlen(name)).ucs2(name);
		return o.out;
	}
	if (f.version == 0x500) {
		Writer b = f.w();
		b.u16(1).byte(strlen(name)).text(name).byte(0).u32(0).byte(type).raw(info).byte(0);
		o.token16(TDS_RESULT_TOKEN, b.out);
		return o.out;
	}
	Writer names = f.w();
	names.byte(strlen(name)).text(name);
	o.token16(TDS_COLNAME_TOKEN, names.out);
	Writer fmt = f.w();
	fmt.u32(0).byte(type).raw(info);
	o.token16(TDS_COLFMT_TOKEN, fmt.out);
	return o.out;
}

// A listener on a free loopback port that serves one client at a time.
class HostileServer {
public:
	HostileServer(Form form, Bytes first_reply, After after)
		: form_(form), reply_(std::move(first_reply)), after_(after)
	{
		if (listener_.fd >= 0)
			thread_ = std::thread([this] { run(); });
	}
	~HostileServer()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	int port() const { return listener_.port; }
	int batches() const { return batches_; }
	bool order_mismatch() const { return order_mismatch_; }

private:
	// Reads one message (packets up to the last); its type and payload. False at end or stop.
	bool read_message(int fd, unsigned *type, Bytes *payload)
	{
		payload->clear();
		for (;;) {
			unsigned char h[8];
			if (!read_all(fd, h, 8))
				return false;
			size_t len = (size_t) h[2] << 8 | h[3];
			if (len < 8)
				return false;
			Bytes body(len - 8);
			if (!read_all(fd, body.data(), body.size()))
				return false;
			*type = h[0];
			payload->insert(payload->end(), body.begin(), body.end());
			if (h[1] & 1)
				return true;
		}
	}
	bool read_all(int fd, unsigned char *p, size_t n)
	{
		while (n > 0) {
			pollfd q {fd, POLLIN, 0};
			int r = poll(&q, 1, 100);
			if (stop_)
				return false;
			if (r <= 0)
				continue;
			ssize_t got = read(fd, p, n);
			if (got <= 0)
				return false;
			p += got;
			n -= (size_t) got;
		}
		return true;
	}
	bool send(int fd, const Bytes &payload, unsigned type = TDS_PKT_REPLY)
	{
		size_t at = 0;
		do {
			size_t n = std::min<size_t>(payload.size() - at, 4088);
			Bytes p = wire::packet((unsigned char) type, at + n == payload.size(),
					       std::span<const unsigned char>(payload).subspan(at, n));
			if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != (ssize_t) p.size())
				return false;
			at += n;
		} while (at < payload.size());
		return true;
	}
	void serve(int fd)
	{
		unsigned type = 0;
		Bytes msg;
		if (!read_message(fd, &type, &msg))
			return;
		if (type == TDS_PKT_PRELOGIN) {
			// version 9.0.0.0, encryption not supported
			if (!send(fd, hex("00 000b 0006 01 0011 0001 ff 090000000000 02")) || !read_message(fd, &type, &msg))
				return;
		}
		// the int2 byte of a 4.x/5.0 login record tells the client's byte order: 3 for least
		// significant first
		if (type == TDS_PKT_LOGIN && (msg.size() > 124 && msg[124] == 3) != form_.le) {
			order_mismatch_ = true;
			return;
		}
		if (!send(fd, login_reply(form_)))
			return;
		while (read_message(fd, &type, &msg)) {
			if (type == TDS_PKT_CANCEL) {
				send(fd, done(form_, TDS_DONE_CANCELLED, 0));
				continue;
			}
			if (batches_++ == 0) {
				if (!send(fd, reply_) || after_ == After::Close)
					return;
				if (after_ == After::Silent) {
					while (read_message(fd, &type, &msg)) {
					}
					return;
				}
				continue;
			}
			send(fd, done(form_, 0, 0));
		}
	}
	void run()
	{
		while (!stop_) {
			int fd = loopback::accept(listener_.fd, 50);
			if (fd < 0)
				continue;
			serve(fd);
			close(fd);
		}
	}

	Form form_;
	Bytes reply_;
	After after_;
	loopback::Listener listener_ = loopback::listen(4);
	std::atomic<int> batches_ {0};
	std::atomic<bool> order_mismatch_ {false};
	std::atomic<bool> stop_ {false};
	std::thread thread_;
};

struct Run {
	int status = -1;	// exit status, 128 + signal when killed
	bool timed_out = false;
	long max_rss_kb = 0;
	std::string out, err;
};

// Runs qprobe with the input; stopped after 30 s. Outside the sanitizers its address space is
// capped, so an allocation of what a server claims fails where it would otherwise pass unseen.
Run run_qprobe(const std::vector<std::string> &args, const std::string &input, const std::vector<std::string> &env)
{
	Run r;
	procharness::TempDir dir;
	const std::string in = dir.write("in", input), out = dir.path + "/out", err = dir.path + "/err";
	pid_t pid = fork();
	if (pid == 0) {
		int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
		    fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fi, 0);
		dup2(fo, 1);
		dup2(fe, 2);
		for (const std::string &e : env)
			putenv(strdup(e.c_str()));
		if (!kSanitized) {
			rlimit lim {1L << 30, 1L << 30};
			setrlimit(RLIMIT_AS, &lim);
		}
		std::vector<char *> argv;
		std::string path = procharness::bin("qprobe");
		argv.push_back(path.data());
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	int wstatus = 0;
	rusage ru {};
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	for (;;) {
		pid_t got = wait4(pid, &wstatus, WNOHANG, &ru);
		if (got == pid)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			wait4(pid, &wstatus, 0, &ru);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	r.max_rss_kb = ru.ru_maxrss;
	r.out = procharness::read_file(out);
	r.err = procharness::read_file(err);
	return r;
}

const char *version_word(TDS_USMALLINT v)
{
	return v == 0x402 ? "4.2" : v == 0x500 ? "5.0" : v == 0x700 ? "7.0" : "7.1";
}

struct Case {
	const char *name;
	Bytes reply;
	After after;
	int status;		// expected exit status
	const char *err;	// expected in standard error
	const char *out = "";	// expected in standard output
};

// The runs of a case's table on one version; memory beyond the smallest run counts against it.
void run_cases(const Form &f, const std::vector<Case> &cases)
{
	procharness::TempDir dir;
	// every wait for the server ends after a second
	const std::string conf = dir.write("velquin.conf", "[global]\n\ttimeout = 1\n");
	const std::vector<std::string> env = {std::string("TDSVER=") + version_word(f.version), "VELQUINCONF=" + conf,
					      "LC_ALL=C.UTF-8", "HOME=" + dir.path,
					      "ASAN_OPTIONS=max_allocation_size_mb=256:detect_leaks=0"};
	long base_kb = 0;
	{
		HostileServer srv(f, done(f, 0, 0), After::Serve);
		ASSERT_NE(srv.port(), 0);
		Run r = run_qprobe({"-H", "127.0.0.1", "-p", std::to_string(srv.port()), "-U", "sa", "-P", "x", "-o", "q"},
				   "select 1\ngo\n", env);
		ASSERT_FALSE(srv.order_mismatch()) << "the client logged in in the other byte order";
		ASSERT_EQ(r.status, 0) << r.err;
		base_kb = r.max_rss_kb;
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(version_word(f.version)) + (f.le ? "" : " big-endian") + ": " + c.name);
		HostileServer srv(f, c.reply, c.after);
		ASSERT_NE(srv.port(), 0);
		Run r = run_qprobe({"-H", "127.0.0.1", "-p", std::to_string(srv.port()), "-U", "sa", "-P", "x", "-o", "q"},
				   "select 1\ngo\nselect 2\ngo\n", env);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		EXPECT_LT(r.max_rss_kb - base_kb, 40 * 1024) << "grew from " << base_kb << " kB to " << r.max_rss_kb;
		// after a reply that left the connection usable, the second batch was sent
		if (c.status == 0) {
			EXPECT_EQ(srv.batches(), 2);
		}
	}
}

// Faults every version can be sent.
std::vector<Case> common_cases(const Form &f)
{
	Writer info = f.w();
	info.u32(0x7fffffff).u16(0);	// size, no table name
	const Bytes image_info = info.out;
	Writer value = f.w();
	// a text pointer and time stamp, then a length of almost 2 GB, of which 1000 bytes come
	value.byte(TDS_ROW_TOKEN).byte(16).raw(Bytes(24, 0x11)).u32(0x7ffffff0u).raw(Bytes(1000, 0x41));
	Bytes huge = one_column(f, SYBIMAGE, image_info);
	huge.insert(huge.end(), value.out.begin(), value.out.end());

	Bytes cut = one_column(f, SYBINT4, {});
	cut.resize(cut.size() - 2);

	Writer unknown = f.w();
	Bytes unknown_type = one_column(f, 0x99, hex("04"));
	unknown.raw(unknown_type).raw(done(f, TDS_DONE_COUNT, 0));

	Writer negative = f.w();
	negative.raw(one_column(f, SYBIMAGE, image_info)).byte(TDS_ROW_TOKEN).byte(16).raw(Bytes(24, 0x11));
	negative.u32(0x80000000u).raw(Bytes(16, 0x41)).raw(done(f, TDS_DONE_COUNT, 1));

	// a compute format whose id is DB-Library's status of a regular row (0xffff), and its row
	Writer compute = f.w();
	compute.raw(one_column(f, SYBINT4, {}));
	if (f.v7()) {
		compute.byte(TDS7_COMPUTE_RESULT_TOKEN).u16(1).u16(0xffff).byte(0).byte(0x4d).u16(1); // sum of column 1
		compute.u16(0).u16(0).byte(SYBINT4).byte(0);
	} else {
		Writer names = f.w();
		names.u16(0xffff).byte(3).text("sum");
		compute.token16(TDS_COMPUTE_NAMES_TOKEN, names.out);
		Writer fmt = f.w();
		fmt.u16(0xffff).byte(1).byte(0x4d).byte(1).u32(0).byte(SYBINT4);
		if (f.version != 0x402)
			fmt.byte(0);	// no locale
		fmt.byte(0);		// no by columns
		compute.token16(TDS_COMPUTE_RESULT_TOKEN, fmt.out);
	}
	compute.byte(TDS_ROW_TOKEN).u32(5).byte(TDS_CMP_ROW_TOKEN).u16(0xffff).u32(5).raw(done(f, TDS_DONE_COUNT, 1));

	// a bit-null declared with no room for its byte, then a row that carries the byte
	Writer no_room = f.w();
	no_room.raw(one_column(f, SYBBITN, hex("00"))).byte(TDS_ROW_TOKEN).byte(1).byte(1).raw(done(f, TDS_DONE_COUNT, 1));

	// a bigint column whose second value arrives as a 4-byte int
	Writer short_value = f.w();
	short_value.raw(one_column(f, SYBINTN, hex("08"))).byte(TDS_ROW_TOKEN).byte(8).u64(0x1111111111111111ull);
	short_value.byte(TDS_ROW_TOKEN).byte(4).u32(70000).raw(done(f, TDS_DONE_COUNT, 2));

	// an int-null declared at a size no int has, then a 4-byte value
	Writer odd_size = f.w();
	odd_size.raw(one_column(f, SYBINTN, hex("03"))).byte(TDS_ROW_TOKEN).byte(4).u32(70000).raw(done(f, TDS_DONE_COUNT, 1));

	// a message with bytes past its last field inside its length, then one row
	Writer text = f.w();
	if (f.v7())
		text.ucs2("hello");
	else
		text.text("hello");
	Writer name = f.w();
	if (f.v7())
		name.ucs2("SRV");
	else
		name.text("SRV");
	Writer body = f.w();
	body.u32(50000).byte(1).byte(0).u16(5).raw(text.out).byte(3).raw(name.out).byte(0).u16(1).raw(hex("eeeeee"));
	Writer padded = f.w();
	padded.token16(TDS_INFO_TOKEN, body.out).raw(one_column(f, SYBINT4, {})).byte(TDS_ROW_TOKEN).u32(41);
	padded.raw(done(f, TDS_DONE_COUNT, 1));

	return {
		{"a compute id that reads as a row status", compute.out, After::Serve, 1,
		 "compute id 65535 is not between 1 and 32767; closing the connection"},
		{"a fixed type declared at another size", no_room.out, After::Serve, 1,
		 "server type 104 (bit-null) of size 0 is not readable"},
		{"a short value in a bigint column", short_value.out, After::Serve, 0, "", "\n70000\n"},
		{"a nullable int declared at a size no int has", odd_size.out, After::Serve, 1,
		 "server type 38 (integer-null) of size 3 is not readable"},
		{"a message with bytes past its fields", padded.out, After::Serve, 0, "hello", "41"},
		{"a value of a length that never arrives", huge, After::Close, 1, "Unexpected EOF from the server"},
		{"a negative length", negative.out, After::Serve, 1, "length -2147483648; closing the connection"},
		{"a reply cut mid-token", cut, After::Close, 1, "Unexpected EOF from the server"},
		{"silence", Bytes {}, After::Silent, 1, "Adaptive Server connection timed out"},
		{"a type no version has", unknown.out, After::Serve, 1, "server type 153 is not readable"},
	};
}

} // namespace

TEST(HostileServer, Tds42AndTds50)
{
	for (TDS_USMALLINT v : {0x402, 0x500}) {
		// the client's default order for these versions: most significant first
		const Form f {v, false};
		std::vector<Case> cases = common_cases(f);
		// a sql_variant column, which these versions have no form for, with a row whose bytes
		// would make an address if read as a variant record
		Writer variant = f.w();
		variant.raw(one_column(f, SYBVARIANT, hex("08"), "v")).byte(TDS_ROW_TOKEN).byte(8).u64(0x4141414141414141ull);
		variant.raw(done(f, TDS_DONE_COUNT, 1));
		cases.push_back({"a variant column", variant.out, After::Serve, 1, "server type 98 (variant) is not readable"});
		// a bigint of these versions' own form, declared with room for one byte of its eight
		Writer bigint = f.w();
		bigint.raw(one_column(f, SYBINT8, hex("01"))).byte(TDS_ROW_TOKEN).byte(8).u64(0x4141414141414141ull);
		bigint.raw(done(f, TDS_DONE_COUNT, 1));
		cases.push_back({"a bigint of size 1", bigint.out, After::Serve, 1, "server type 127 (bigint) of size 1 is not readable"});
		run_cases(f, cases);
	}
}

TEST(HostileServer, Tds70AndTds71)
{
	for (TDS_USMALLINT v : {0x700, 0x701}) {
		const Form f {v, true};
		std::vector<Case> cases = common_cases(f);
		const Bytes collation = v >= 0x701 ? hex("0904d00034") : Bytes {};
		// 4096 nvarchar(4000) columns: a row of 256 MB if laid out at once, then one row of NULLs
		Writer wide = f.w();
		wide.byte(TDS7_RESULT_TOKEN).u16(4096);
		for (int i = 0; i < 4096; ++i)
			wide.u16(0).u16(1).byte(XSYBNVARCHAR).u16(8000).raw(collation).byte(0);
		wide.byte(TDS_ROW_TOKEN);
		for (int i = 0; i < 4096; ++i)
			wide.u16(0xffff);
		wide.raw(done(f, TDS_DONE_COUNT, 1));
		cases.push_back({"4096 wide columns", wide.out, After::Serve, 0, "", "NULL\tNULL\tNULL"});
		if (v == 0x701) {
			// a MAX column of a later version
			Writer max = f.w();
			max.raw(one_column(f, XSYBNVARCHAR, hex("ffff 0904d00034"))).raw(done(f, TDS_DONE_COUNT, 0));
			cases.push_back({"a MAX column", max.out, After::Serve, 1,
					 "server type 231 (x UCS-2 varchar) is not readable on TDS 7.1"});
		}
		run_cases(f, cases);
	}
}
