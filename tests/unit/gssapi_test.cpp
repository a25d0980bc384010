// Kerberos login without a KDC: the service principal the record asks for, and the clean
// failure when the user holds no credentials (the login then sends nothing).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tds.h"
#include "tdsiconv.h"
#include "wire_harness.h"

namespace {

// A Kerberos set-up of its own: a realm nobody serves and a credentials cache that does
// not exist, so nothing of the machine's own configuration or tickets is used.
class NoCredentials : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/gssapi_test.XXXXXX";
		dir = mkdtemp(tmpl);
		const std::string conf = dir + "/krb5.conf";
		std::ofstream(conf) << "[libdefaults]\n default_realm = TEST.INVALID\n dns_lookup_realm = false\n"
				       " dns_lookup_kdc = false\n";
		setenv("KRB5_CONFIG", conf.c_str(), 1);
		setenv("KRB5CCNAME", ("FILE:" + dir + "/no-such-cache").c_str(), 1);
		setenv("KRB5_CLIENT_KTNAME", ("FILE:" + dir + "/no-such-keytab").c_str(), 1);
	}
	static void TearDownTestSuite()
	{
		unlink((dir + "/krb5.conf").c_str());
		rmdir(dir.c_str());
	}

	void SetUp() override
	{
		TDSSOCKET *t = pair.tds;
		t->tds_version = 0x701;
		t->emul_little_endian = 1;
		tds_iconv_open(t, "UTF-8");
		conn = tds_alloc_connection(nullptr);
		tds_dstr_copy(&conn->server_name, "db");
		tds_dstr_copy(&conn->client_host_name, "ws1");
		tds_dstr_copy(&conn->app_name, "app");
		tds_dstr_copy(&conn->library, "lib");
		conn->tds_version = 0x701;
		conn->port = 1433;
		t->connection = conn;
	}
	void TearDown() override
	{
		pair.tds->connection = nullptr;
		tds_free_connection(conn);
	}

	// The trace written while fn runs.
	template <typename Fn> std::string traced(Fn fn)
	{
		const std::string path = dir + "/trace";
		EXPECT_EQ(tdsdump_open(path.c_str()), 1);
		fn();
		tdsdump_close();
		std::ifstream in(path);
		std::stringstream text;
		text << in.rdbuf();
		unlink(path.c_str());
		return text.str();
	}

	static std::string dir;
	wire::Pair pair;
	TDSCONNECTION *conn = nullptr;
};

std::string NoCredentials::dir;

std::string official_name(const char *host)
{
	const struct hostent *he = gethostbyname(host);
	return he && he->h_name ? he->h_name : host;
}

TEST_F(NoCredentials, PrincipalNameAndNoRecord)
{
	const std::string local = official_name("localhost");
	const std::string local_expected = local.find('.') != std::string::npos ? local : "localhost";
	struct {
		const char *host;
		int port;
		const char *realm;
		std::string principal;
	} cases[] = {
		{"db.example.com", 1433, "", "MSSQLSvc/db.example.com:1433"},
		{"db.example.com", 1433, "EXAMPLE.COM", "MSSQLSvc/db.example.com:1433@EXAMPLE.COM"},
		{"127.0.0.1", 2000, "", "MSSQLSvc/127.0.0.1:2000"},
		// a short name is looked up; its official name replaces it only when dotted
		{"localhost", 1433, "", "MSSQLSvc/" + local_expected + ":1433"},
	};
	for (const auto &c : cases) {
		tds_dstr_copy(&conn->server_host_name, c.host);
		tds_dstr_copy(&conn->server_realm_name, c.realm);
		conn->port = c.port;
		TDSAUTHENTICATION *auth = nullptr;
		const std::string trace = traced([&] { auth = tds_gss_get_auth(pair.tds); });
		EXPECT_EQ(auth, nullptr) << c.host << ": no credentials, no record";
		EXPECT_NE(trace.find("kerberos name " + c.principal + "\n"), std::string::npos)
			<< c.host << " traced:\n" << trace;
	}
}

TEST_F(NoCredentials, WithoutSettingsNoRecord)
{
	pair.tds->connection = nullptr;
	EXPECT_EQ(tds_gss_get_auth(pair.tds), nullptr);
}

// An empty user name makes the login integrated; without credentials nothing is sent.
TEST_F(NoCredentials, LoginSendsNothing)
{
	tds_dstr_copy(&conn->server_host_name, "db.example.com");
	tds_dstr_copy(&conn->user_name, "");
	EXPECT_EQ(tds7_send_login(pair.tds, conn), 0);
	EXPECT_EQ(pair.tds->authentication, nullptr);
	EXPECT_TRUE(pair.drain().empty());
}

} // namespace
