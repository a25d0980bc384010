// Arbitrary bytes as a SQL Server Browser answer datagram, read by both instance-lookup
// readers. The first byte picks the reader; for the port question the next bytes up to a
// zero byte are the instance asked for. The datagram is cut to what the socket readers keep.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const bool listing = data[0] & 1;
	data++;
	size--;

	static FILE *sink = fopen("/dev/null", "w");
	if (listing) {
		const size_t len = size < 16383 ? size : 16383;
		std::vector<char> answer(data, data + len);
		answer.push_back(0);
		tds7_parse_instance_ports(sink, answer.data(), len);
		return 0;
	}

	const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size < 64 ? size : 64));
	std::string instance;
	if (nul) {
		instance.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(nul - data));
		size -= static_cast<size_t>(nul - data) + 1;
		data = nul + 1;
	}
	const size_t len = size < 1023 ? size : 1023;
	std::vector<char> answer(data, data + len);
	answer.push_back(0);
	const int port = tds7_parse_instance_port(answer.data(), len, instance.c_str());
	if (port < 0 || port > 65535)
		__builtin_trap();
	return 0;
}
