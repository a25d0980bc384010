// Temporary definitions of calls whose owners have not landed yet.
#include "tds.h"
#include <cstring>
#include <unistd.h>

// owner: TLS (login.cpp)
void
tds_ssl_deinit(TDSSOCKET *tds)
{
	tds->tls_session = nullptr;
}



// owner: TLS (pre-login exchange)
int
tds8_do_login(TDSSOCKET *, TDSCONNECTION *)
{
	return 0;
}

// owner: authentication (challenge.cpp)
TDSAUTHENTICATION *
tds_ntlm_get_auth(TDSSOCKET *)
{
	return nullptr;
}

// owner: authentication (gssapi.cpp)
TDSAUTHENTICATION *
tds_gss_get_auth(TDSSOCKET *)
{
	return nullptr;
}
