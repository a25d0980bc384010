// Kerberos login end to end: a realm of its own served by a KDC on loopback, a user with a
// ticket from kinit, and a server that accepts the security context from the LOGIN7 record
// with the service's keytab. Skips only when the KDC programs are not installed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <dlfcn.h>

#include "loopback.h"
#include "tds.h"
#include "wire_harness.h"

// The client's GSSAPI mechanism as the library sees it: the real one, except that a test can
// make the contexts it completes come back without some of the protections asked for, as
// a mechanism that cannot give them does.
namespace {
// Zero, the usual value, leaves results alone. The variable is shared by the whole process, so a
// test sets it right before its login and puts it back to zero right after.
OM_uint32 g_strip_flags = 0;
}

// Being defined in the test program, this symbol is found before the one in the GSSAPI shared
// library, so the client's calls land here. The arguments go on unchanged, and the signature has
// to match the library's exactly, as nothing but the symbol name ties the two together.
extern "C" OM_uint32 gss_init_sec_context(OM_uint32 *minor_status, gss_cred_id_t cred, gss_ctx_id_t *context,
					  gss_name_t target, gss_OID mech, OM_uint32 req_flags, OM_uint32 time_req,
					  gss_channel_bindings_t bindings, gss_buffer_t input, gss_OID *actual_mech,
					  gss_buffer_t output, OM_uint32 *ret_flags, OM_uint32 *time_rec)
{
	using Fn = OM_uint32 (*)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t, gss_OID, OM_uint32,
				 OM_uint32, gss_channel_bindings_t, gss_buffer_t, gss_OID *, gss_buffer_t, OM_uint32 *,
				 OM_uint32 *);
	// RTLD_NEXT searches the objects loaded after this one and so finds the mechanism's own
	// function. A plain lookup of the name could return this wrapper, which would then call itself
	// without end. The static keeps the result for later calls.
	static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gss_init_sec_context"));
	if (!real)
		return GSS_S_FAILURE;
	const OM_uint32 maj = real(minor_status, cred, context, target, mech, req_flags, time_req, bindings, input,
				   actual_mech, output, ret_flags, time_rec);
	// The caller's copy of the flags is masked, not the context. With GSS_C_MUTUAL_FLAG stripped
	// the acceptor still completes with mutual authentication, and the client alone believes it is
	// absent. The pointer may be null when the caller does not want the flags.
	if (ret_flags)
		*ret_flags &= ~g_strip_flags;
	return maj;
}

namespace {

using wire::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char *realm = "TEST.LOCAL";

// Gives the full path of an executable or an empty string. The full path is needed because spawn
// uses execv, which does not search PATH.
std::string find_program(const std::string &name)
{
	std::string path = getenv("PATH") ? getenv("PATH") : "";
	// The daemon directories are often left out of an ordinary user's PATH, and the KDC programs
	// usually live there.
	path += ":/usr/sbin:/sbin:/usr/local/sbin";
	std::stringstream dirs(path);
	for (std::string dir; std::getline(dirs, dir, ':');) {
		const std::string full = dir + "/" + name;
		// An empty PATH element would turn into "/kinit" at the root directory, so it is passed
		// over.
		if (!dir.empty() && access(full.c_str(), X_OK) == 0)
			return full;
	}
	return "";
}

// Turns 12 random bytes into 24 hexadecimal digits. Digits and a to f need no quoting, which
// matters because the text is pasted into a kadmin command that is split at blanks.
std::string random_text()
{
	unsigned char raw[12] = {};
	std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(raw), sizeof(raw));
	std::string s;
	for (unsigned char c : raw) {
		// Two digits and the terminating null.
		char hex[3];
		snprintf(hex, sizeof(hex), "%02x", c);
		s += hex;
	}
	return s;
}

// A loopback port free for both TCP and UDP, the two the KDC listens on.
int free_port()
{
	// Each attempt takes the port of a new TCP listener and tries to bind a UDP socket to the same
	// number. After twenty attempts without success the result is 0, which start_realm reports as
	// an error.
	for (int attempt = 0; attempt < 20; attempt++) {
		// the TCP port held while the UDP one is tried
		const loopback::Listener t = loopback::listen(-1);
		int u = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sin {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sin.sin_port = htons(static_cast<uint16_t>(t.port));
		const bool both = t.fd >= 0 && bind(u, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
		// Closed whether or not the bind worked: the KDC has to bind this port itself.
		close(u);
		if (both)
			return t.port;
	}
	return 0;
}

// Starts a program with its output appended to log and input from a pipe; the child dies
// with the test process.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int *stdin_fd)
{
	// The child reads in[0] as its standard input; the parent keeps in[1] or closes it.
	int in[2];
	if (pipe(in) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0) {
		// Set before execv, which keeps the setting for an ordinary program, so a KDC does not
		// outlive a test process that crashes.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		dup2(in[0], 0);
		dup2(out, 1);
		dup2(out, 2);
		// The child must drop its copy of the write end as well. While it held one, a program
		// reading its input to the end would never see the end.
		close(in[0]);
		close(in[1]);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		// execv takes an array closed by a null pointer. The strings still belong to argv, which
		// lives until the new program replaces this process image.
		args.push_back(nullptr);
		execv(args[0], args.data());
		// Reached just when execv failed. _exit skips the exit handlers and stdio buffers
		// inherited from the parent, and 127 reaches run as a failed status.
		_exit(127);
	}
	close(in[0]);
	// Without stdin_fd, as for the KDC, the child finds its input at an end at once. Otherwise the
	// caller owns the descriptor and has to close it.
	if (pid < 0 || !stdin_fd)
		close(in[1]);
	else
		*stdin_fd = in[1];
	return pid;
}

// Waits at most timeout for the child; kills it when it takes longer. Exit status or -1.
int wait_bounded(pid_t pid, std::chrono::milliseconds timeout)
{
	const auto end = Clock::now() + timeout;
	int status = 0;
	for (;;) {
		// With WNOHANG a child still running gives 0, so the loop looks again every 10 ms until
		// the deadline. Death by a signal, a waitpid error and a timeout all come back as -1.
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		if (r < 0)
			return -1;
		if (Clock::now() >= end) {
			kill(pid, SIGKILL);
			// This wait blocks, which is short after SIGKILL, and collects the child so that no
			// zombie remains.
			waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

// Runs one tool to its end, with at most 30 s after its input is written. The input is written in
// one go before waiting, which suits a line as short as a password.
int run(const std::vector<std::string> &argv, const std::string &log, const std::string &input = "")
{
	int fd = -1;
	const pid_t pid = spawn(argv, log, &fd);
	if (pid < 0)
		return -1;
	if (!input.empty() && write(fd, input.data(), input.size()) < 0)
		perror("write");
	// Has to come before the wait: a tool that reads to the end of its input would otherwise sit
	// there until it is killed.
	close(fd);
	return wait_bounded(pid, std::chrono::seconds(30));
}

// Opens a connection and drops it at once; start_realm uses this to learn that the KDC is ready.
bool tcp_accepts(int port)
{
	const int fd = loopback::connect(port);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

// Printable form of a name, empty when it cannot be had. The library allocates the buffer, so the
// text is copied by its length before the buffer is released.
std::string gss_text(const gss_name_t name)
{
	OM_uint32 min;
	gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
	if (gss_display_name(&min, name, &buf, nullptr) != GSS_S_COMPLETE)
		return "";
	std::string s(static_cast<const char *>(buf.value), buf.length);
	gss_release_buffer(&min, &buf);
	return s;
}

std::string gss_error(OM_uint32 major, OM_uint32 minor)
{
	std::string s;
	// Major and minor status come from separate number spaces, so each is looked up with its own
	// type. The texts are joined with "; " and a code that has no text is left out.
	for (auto [code, type] : {std::pair {major, GSS_C_GSS_CODE}, std::pair {minor, GSS_C_MECH_CODE}}) {
		OM_uint32 min, ctx = 0;
		gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
		if (gss_display_status(&min, code, type, GSS_C_NO_OID, &ctx, &buf) == GSS_S_COMPLETE) {
			s += std::string(static_cast<const char *>(buf.value), buf.length) + "; ";
			gss_release_buffer(&min, &buf);
		}
	}
	return s;
}

// The payloads of all packets joined without their headers, and the type taken from the last
// packet read.
struct Request {
	int type = -1;
	Bytes payload;
};

// One whole request (every packet up to the last-packet status); nothing at end of stream
// or after 10 s.
std::optional<Request> read_request(int fd)
{
	Request req;
	// One deadline covers the whole request. The poll below wakes every 100 ms, so the deadline is
	// noticed even when the peer stays silent.
	const auto end = Clock::now() + std::chrono::seconds(10);
	auto read_exact = [&](unsigned char *dest, size_t n) {
		while (n > 0) {
			pollfd p {fd, POLLIN, 0};
			if (Clock::now() >= end || poll(&p, 1, 100) < 0)
				return false;
			// A hang-up or an error goes on to read, which reports it and ends the request; a mere
			// poll timeout leaves revents at 0 and tries again.
			if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t got = read(fd, dest, n);
			if (got <= 0)
				return false;
			dest += got;
			n -= static_cast<size_t>(got);
		}
		return true;
	};
	for (;;) {
		unsigned char header[8];
		if (!read_exact(header, sizeof(header)))
			return std::nullopt;
		// The big-endian length counts the header too: 02 00 means 512 bytes, 504 of them payload.
		// A value under 8 is refused because len - 8 would wrap around to a huge size.
		const size_t len = (static_cast<size_t>(header[2]) << 8) | header[3];
		if (len < 8)
			return std::nullopt;
		Bytes body(len - 8);
		if (!read_exact(body.data(), body.size()))
			return std::nullopt;
		req.type = header[0];
		req.payload.insert(req.payload.end(), body.begin(), body.end());
		// The lowest status bit marks the last packet of a message.
		if (header[1] & 1)
			return req;
	}
}

// Cuts the payload into packets of at most 504 bytes, 512 with the header, the size login gives
// the client's socket. A payload of 1000 bytes goes out as 504 and 496, the second marked last.
// The do loop sends one packet even for an empty payload.
void send_reply(int fd, const Bytes &payload)
{
	size_t from = 0;
	do {
		const size_t n = std::min<size_t>(payload.size() - from, 504);
		Bytes p = wire::packet(TDS_PKT_REPLY, from + n == payload.size(),
				       std::span<const unsigned char>(payload).subspan(from, n));
		if (write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
			return;
		from += n;
	} while (from < payload.size());
}

// LOGIN7 keeps its offsets and lengths in little-endian order. The caller makes sure that at + 1
// lies inside the buffer.
unsigned le16(const Bytes &b, size_t at)
{
	return b[at] | (b[at + 1] << 8);
}

// How Acceptor::serve departs from a correct exchange once it has accepted the client's token. In
// every case the acceptor's own context can still complete, so it is the client that has to
// notice.
enum class Answer {
	Normal,
	ExtraToken,	// a second authentication token after the context is complete
	AlteredToken,	// the acceptor's token with its last byte changed
	WithholdApRep,	// the login acknowledged without the acceptor's token proving the server
};

// The server side: accepts one client on listener, takes the security context out of its
// LOGIN7 record and plays the exchange with the service's keytab.
struct Acceptor {
	// Chosen by the test before serve starts. The members below are results written by the server
	// thread; they need no lock because login joins that thread before the test reads them.
	Answer answer = Answer::Normal;

	std::vector<int> types;	// of every request the client sent
	bool integrated = false;	// LOGIN7 asks for an integrated login and names no user
	// The acceptor's view alone: it can be true for a login that the client then refuses.
	bool complete = false;
	std::string client, target;
	OM_uint32 flags = 0;
	bool delegated = false;
	std::string error;

	void serve(int listener);
};

void Acceptor::serve(int listener)
{
	const int fd = loopback::accept(listener, 10000);
	// A client that fails before it connects ends the thread here, so that login can join it.
	if (fd < 0) {
		error = "no client";
		return;
	}
	gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
	gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
	OM_uint32 min;

	std::optional<Request> req = read_request(fd);
	const bool prelogin = req && req->type == TDS_PKT_PRELOGIN;
	// TDS 7.1 opens with a pre-login. In the reply each option names its offset and length: the
	// table takes 5 + 5 + 1 = 11 bytes, so the version starts at 0x000b and, 6 bytes on, the
	// encryption byte stands at 0x0011. The real login is the next request.
	if (prelogin) {
		types.push_back(req->type);
		// version 8.0.341, encryption not supported
		send_reply(fd, wire::hex("00 000b 0006 01 0011 0001 ff 080001550000 02"));
		req = read_request(fd);
	}
	Bytes token;
	if (req) {
		types.push_back(req->type);
		const Bytes &l = req->payload;
		// 86 bytes is the fixed part of the record, so the positions read below are inside it.
		if (req->type == TDS_PKT_LOGIN7 && l.size() >= 86) {
			integrated = (l[25] & 0x80) && le16(l, 42) == 0;
			// Offset and length of the authentication token. When they point past the record the
			// token stays empty and the exchange below does not start.
			const size_t at = le16(l, 78), len = le16(l, 80);
			if (at + len <= l.size())
				token.assign(l.begin() + at, l.begin() + at + len);
		}
	}
	// One round for each client token, four at most, so an exchange that never completes still
	// ends.
	for (int step = 0; req && !token.empty() && step < 4; step++) {
		gss_buffer_desc in {token.size(), token.data()};
		gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
		gss_name_t src = GSS_C_NO_NAME;
		// No credential is named, so the mechanism takes the service's key from the keytab that
		// start_realm put into KRB5_KTNAME. The first call creates ctx and later rounds carry it
		// on.
		const OM_uint32 maj = gss_accept_sec_context(&min, &ctx, GSS_C_NO_CREDENTIAL, &in,
							     GSS_C_NO_CHANNEL_BINDINGS, &src, nullptr, &out, &flags,
							     nullptr, &deleg);
		if (GSS_ERROR(maj)) {
			error = "accept: " + gss_error(maj, min);
			gss_release_buffer(&min, &out);
			break;
		}
		Bytes reply;
		if (out.length) {
			Bytes t(static_cast<unsigned char *>(out.value), static_cast<unsigned char *>(out.value) + out.length);
			// An exclusive or with a value other than zero is certain to change the byte. The
			// length stays right, so the client's parser takes the token and the mechanism itself
			// has to find the damage.
			if (answer == Answer::AlteredToken)
				t.back() ^= 0x5a;
			// The authentication token of a reply: 0xed, a 16-bit little-endian length, then the
			// data.
			reply = {0xed, static_cast<unsigned char>(t.size()), static_cast<unsigned char>(t.size() >> 8)};
			reply.insert(reply.end(), t.begin(), t.end());
		}
		gss_release_buffer(&min, &out);
		if (maj == GSS_S_COMPLETE) {
			complete = true;
			client = gss_text(src);
			gss_name_t targ = GSS_C_NO_NAME;
			if (gss_inquire_context(&min, ctx, nullptr, &targ, nullptr, nullptr, nullptr, nullptr, nullptr) ==
			    GSS_S_COMPLETE) {
				target = gss_text(targ);
				gss_release_name(&min, &targ);
			}
			// The handle is filled in just when the client passed its own credentials along.
			delegated = deleg != GSS_C_NO_CREDENTIAL;
			gss_release_name(&min, &src);
			if (answer == Answer::WithholdApRep)
				reply.clear();
			if (answer == Answer::ExtraToken) {
				const Bytes extra = wire::hex("ed 0400 01020304");
				reply.insert(reply.end(), extra.begin(), extra.end());
			}
			// LOGINACK: TDS 7.0 or 7.1, program "canned" 1.0.0.0; DONE with the count bit and
			// 51, the process id, so that no query for it follows
			const Bytes ack = wire::hex(std::string("ad 1600 01") + (prelogin ? "71000001" : "07000000") +
						    "06 630061006e006e0065006400 01000000 fd 1000 0000 33000000");
			// The acceptor's token stands in front, so the client can finish its context before it
			// meets the acknowledgement. The length 0x16 is 22: 1 + 4 for the version, 1 + 12 for
			// six two-byte characters, 4 for the program version. 0x33 is the 51 that login
			// checks.
			reply.insert(reply.end(), ack.begin(), ack.end());
			send_reply(fd, reply);
			break;
		}
		gss_release_name(&min, &src);
		send_reply(fd, reply);
		req = read_request(fd);
		if (!req)
			break;
		types.push_back(req->type);
		// A request of another type leaves the token empty, which ends the loop.
		token = req->type == TDS_PKT_SSPI ? req->payload : Bytes {};
	}
	// Whatever else the client sends, until it closes.
	while ((req = read_request(fd)))
		types.push_back(req->type);
	// Both handles may be set even when the exchange broke off halfway, so they are released here
	// on every path that had a client.
	if (deleg != GSS_C_NO_CREDENTIAL)
		gss_release_cred(&min, &deleg);
	if (ctx != GSS_C_NO_CONTEXT)
		gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
	close(fd);
}

// The realm, its KDC, the ticket and the listener are built once for the suite and shared through
// static members. A missing program makes each test skip, while a failure after that makes each
// test fail.
class Kerberos : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		for (const char *name : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
			tools[name] = find_program(name);
			if (tools[name].empty()) {
				skip_reason = std::string("the KDC program ") + name +
					      " is not installed (packages krb5-kdc, krb5-admin-server, krb5-user)";
				return;
			}
		}
		setup_error = start_realm();
		if (!setup_error.empty()) {
			// The output of the tools is added to the error, as the directory holding the log is
			// removed after the suite.
			std::ifstream in(log);
			std::stringstream text;
			text << in.rdbuf();
			setup_error += "\n" + text.str();
		}
	}

	// Builds the realm in the order its parts depend on each other: ports, configuration files,
	// environment, database and keys, KDC, ticket. Returns an empty string on success, otherwise
	// what failed.
	static std::string start_realm()
	{
		char tmpl[] = "/tmp/krb_test.XXXXXX";
		if (!mkdtemp(tmpl))
			return "mkdtemp failed";
		dir = tmpl;
		log = dir + "/tools.log";
		const int kdc_port = free_port();
		// Opened before the principals are created, since its port is part of the service's name.
		tds_listener = loopback::listen(4);
		if (!kdc_port || tds_listener.fd < 0)
			return "no free loopback port";
		const std::string kdc = "127.0.0.1:" + std::to_string(kdc_port);

		std::ofstream(dir + "/krb5.conf") << "[libdefaults]\n default_realm = " << realm
						  << "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n"
						     " rdns = false\n forwardable = true\n udp_preference_limit = 1\n"
						     "[realms]\n "
						  << realm << " = {\n  kdc = " << kdc << "\n }\n";
		std::ofstream(dir + "/kdc.conf") << "[kdcdefaults]\n kdc_listen = " << kdc << "\n kdc_tcp_listen = " << kdc
						 << "\n[realms]\n " << realm << " = {\n  database_name = " << dir
						 << "/principal\n  key_stash_file = " << dir << "/stash\n  acl_file = " << dir
						 << "/kadm5.acl\n  kdc_listen = " << kdc << "\n  kdc_tcp_listen = " << kdc
						 << "\n }\n[logging]\n kdc = FILE:" << dir << "/kdc.log\n";
		// Inherited by the tools started below and read by the GSSAPI library in this process, for
		// client and acceptor alike. The client keytab names a file that is not created, so the
		// client's credentials can come from the ticket cache alone.
		setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
		setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
		setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);
		setenv("KRB5_KTNAME", ("FILE:" + dir + "/keytab").c_str(), 1);
		setenv("KRB5_CLIENT_KTNAME", ("FILE:" + dir + "/no-client-keytab").c_str(), 1);
		setenv("KRB5RCACHEDIR", dir.c_str(), 1);

		const std::string service = "MSSQLSvc/127.0.0.1:" + std::to_string(tds_listener.port);
		const std::string password = random_text();
		// The database comes first; -s stashes its master key, so that the later programs open it
		// without asking. The service gets a random key, and ktadd writes it to the keytab the
		// acceptor uses.
		const std::vector<std::vector<std::string>> steps = {
			{tools["kdb5_util"], "create", "-s", "-r", realm, "-P", random_text()},
			{tools["kadmin.local"], "-r", realm, "-q", "addprinc -pw " + password + " alice"},
			{tools["kadmin.local"], "-r", realm, "-q", "addprinc -randkey " + service},
			{tools["kadmin.local"], "-r", realm, "-q", "ktadd -k " + dir + "/keytab " + service},
		};
		for (const auto &argv : steps)
			if (run(argv, log) != 0)
				return argv[0] + " " + argv[1] + " failed";

		// With -n the KDC stays in the foreground, so kdc_pid is the server itself and not a
		// parent that exits at once.
		kdc_pid = spawn({tools["krb5kdc"], "-n", "-r", realm}, log, nullptr);
		const auto end = Clock::now() + std::chrono::seconds(10);
		while (!tcp_accepts(kdc_port)) {
			int status;
			// Notices a KDC that died without waiting out the 10 s. The call has collected the
			// process, so the pid is forgotten and the teardown cannot signal an unrelated process
			// that got the same number.
			if (kdc_pid < 0 || waitpid(kdc_pid, &status, WNOHANG) == kdc_pid) {
				kdc_pid = -1;
				return "krb5kdc exited";
			}
			if (Clock::now() >= end)
				return "krb5kdc does not listen on " + kdc;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		// kinit reads the password from the pipe, and -f asks for a forwardable ticket.
		if (run({tools["kinit"], "-f", std::string("alice@") + realm}, log, password + "\n") != 0)
			return "kinit failed";
		return "";
	}

	static void TearDownTestSuite()
	{
		// The check matters: kill with -1 would signal every process this user may signal.
		if (kdc_pid > 0) {
			kill(kdc_pid, SIGTERM);
			wait_bounded(kdc_pid, std::chrono::seconds(5));
			kdc_pid = -1;
		}
		tds_listener = loopback::Listener();
		// Empty when the suite was skipped before a directory was made. The error code overload
		// keeps a failed removal from throwing.
		if (!dir.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		}
	}

	void SetUp() override
	{
		if (!skip_reason.empty())
			GTEST_SKIP() << skip_reason;
		ASSERT_EQ(setup_error, "");
	}

	// Logs in with an empty user name to a server that accepts through srv on listener.
	int login(int listener, int port, Acceptor *srv, const char *server_realm, bool delegation, int minor = 0)
	{
		// The client call below blocks until it is answered, so the server needs a thread of its
		// own. It refers to locals of this function and is joined before they go.
		std::thread server([&] { srv->serve(listener); });
		TDSCONTEXT *ctx = tds_alloc_context(nullptr);
		TDSSOCKET *tds = tds_alloc_socket(ctx, 512);
		TDSLOGIN *req = tds_alloc_login();
		tds_set_user(req, "");
		tds_set_app(req, "krb_test");
		tds_set_library(req, "TDS-Library");
		tds_set_client_charset(req, "ISO-8859-1");
		tds_set_server(req, ("127.0.0.1:" + std::to_string(port)).c_str());
		tds_set_version(req, 7, (TDS_TINYINT) minor);
		TDSCONNECTION *conn = tds_read_config_info(tds, req, ctx->locale);
		int rc = -1;
		if (conn) {
			conn->connect_timeout = 10;
			conn->encryption_level = TDS_ENCRYPTION_OFF;
			tds_dstr_copy(&conn->server_realm_name, server_realm);
			conn->gssapi_use_delegation = delegation;
			rc = tds_connect_and_login(tds, conn);
			if (rc == TDS_SUCCEED) {
				EXPECT_EQ(tds->authentication, nullptr) << "released after the login acknowledgement";
				EXPECT_EQ(tds->spid, 51);
			}
		}
		// Must come before the join: serve reads until the client closes, and with the socket left
		// open it would sit out the 10 s limit of read_request.
		tds_close_socket(tds);
		server.join();
		tds_free_connection(conn);
		tds_free_login(req);
		tds_free_socket(tds);
		tds_free_context(ctx);
		return rc;
	}

	static inline std::map<std::string, std::string> tools;
	// Both skip_reason and setup_error empty means that the realm is running.
	static inline std::string skip_reason, setup_error, dir, log;
	static inline pid_t kdc_pid = -1;
	static inline loopback::Listener tds_listener;
};

TEST_F(Kerberos, LoginWithTicket)
{
	const std::string service = "MSSQLSvc/127.0.0.1:" + std::to_string(tds_listener.port) + "@" + realm;
	struct {
		const char *name;
		const char *realm;
		bool delegation;
		int minor;	// of TDS 7
		std::vector<int> types;	// of the client's requests
	} cases[] = {
		// the server's answer completes the context on the client: nothing goes back
		{"default realm", "", false, 0, {TDS_PKT_LOGIN7}},
		{"realm configured", realm, false, 0, {TDS_PKT_LOGIN7}},
		{"delegation", "", true, 0, {TDS_PKT_LOGIN7}},
		{"TDS 7.1 after the pre-login exchange", "", false, 1, {TDS_PKT_PRELOGIN, TDS_PKT_LOGIN7}},
	};
	// The cases share the listener, but each has a fresh Acceptor, so nothing carries over from
	// the login before.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Acceptor srv;
		EXPECT_EQ(login(tds_listener.fd, tds_listener.port, &srv, c.realm, c.delegation, c.minor), TDS_SUCCEED) << srv.error;
		EXPECT_EQ(srv.error, "");
		EXPECT_TRUE(srv.integrated);
		EXPECT_TRUE(srv.complete);
		EXPECT_EQ(srv.client, std::string("alice@") + realm);
		EXPECT_EQ(srv.target, service);
		EXPECT_TRUE(srv.flags & GSS_C_MUTUAL_FLAG);
		EXPECT_TRUE(srv.flags & GSS_C_REPLAY_FLAG);
		EXPECT_TRUE(srv.flags & GSS_C_INTEG_FLAG);
		// Delegation is checked twice: as a flag of the context and as a credential that really
		// arrived.
		EXPECT_EQ((srv.flags & GSS_C_DELEG_FLAG) != 0, c.delegation);
		EXPECT_EQ(srv.delegated, c.delegation);
		EXPECT_EQ(srv.types, c.types);
	}
}

TEST_F(Kerberos, FailedExchangeFailsLogin)
{
	struct {
		const char *name;
		Answer answer;
		const char *realm;
		bool registered;	// the service principal is in the KDC's database
		bool sends_login;
		const char *trace;	// what the trace says of it
		OM_uint32 strip = 0;	// protections the client's completed context comes back without
	} cases[] = {
		{"token after the context is complete", Answer::ExtraToken, "", true, true, ""},
		{"altered answer of the server", Answer::AlteredToken, "", true, true, "gss_init_sec_context failed: "},
		{"service principal unknown to the KDC", Answer::Normal, "", false, false, "gss_init_sec_context failed: "},
		{"realm nobody serves", Answer::Normal, "ELSEWHERE.INVALID", true, false, "gss_init_sec_context failed: "},
		{"login acknowledged without the server's proof", Answer::WithholdApRep, "", true, true,
		 "login acknowledged before the GSSAPI context was complete"},
		{"context without mutual authentication", Answer::Normal, "", true, true,
		 "context without mutual authentication", GSS_C_MUTUAL_FLAG},
		{"context without integrity", Answer::Normal, "", true, true, "context without integrity",
		 GSS_C_INTEG_FLAG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		loopback::Listener own;
		int port = tds_listener.port, listener = tds_listener.fd;
		// A new listener has another port, and thus a service name for which no principal was
		// created.
		if (!c.registered) {
			own = loopback::listen(4);
			ASSERT_GE(own.fd, 0);
			listener = own.fd;
			port = own.port;
		}
		Acceptor srv;
		srv.answer = c.answer;
		const std::string trace = dir + "/trace.log";
		// The trace of the case before must go, or its text could satisfy the search below.
		unlink(trace.c_str());
		tdsdump_open(trace.c_str());
		g_strip_flags = c.strip;
		EXPECT_NE(login(listener, port, &srv, c.realm, false), TDS_SUCCEED);
		g_strip_flags = 0;
		tdsdump_close();
		// Without a token the client has nothing to put into LOGIN7, so those cases expect that no
		// request at all reached the server.
		EXPECT_EQ(srv.types, c.sends_login ? std::vector<int>({TDS_PKT_LOGIN7}) : std::vector<int>());
		// the server accepted the client's token; the client refused what came back
		EXPECT_EQ(srv.complete, c.sends_login);
		if (c.sends_login) {
			EXPECT_EQ(srv.client, std::string("alice@") + realm);
		}
		std::ifstream in(trace);
		std::stringstream text;
		text << in.rdbuf();
		EXPECT_NE(text.str().find(c.trace), std::string::npos) << text.str();
	}
}

} // namespace
