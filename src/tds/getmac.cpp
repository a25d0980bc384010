// The client address sent in a LOGIN7 record is deliberately not looked up.
#include "tds.h"

#include <cstring>

void tds_getmac(TDS_SYS_SOCKET /*s*/, unsigned char mac[6])
{
	memset(mac, 0, 6);
}
