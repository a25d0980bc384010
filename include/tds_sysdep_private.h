/*
 * Maps the library's socket and error names onto POSIX calls; sends pass MSG_NOSIGNAL, so writing
 * to a connection the peer has closed gives the error EPIPE instead of raising SIGPIPE.
 */
#ifndef TDS_SYSDEP_PRIVATE_H
#define TDS_SYSDEP_PRIVATE_H

/* Platform bits the library hides from its callers (POSIX only). */

#include <cerrno>
#include <unistd.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>

#define CLOSESOCKET(s) close(s)
#define READSOCKET(s, b, l) recv((s), (b), (l), 0)
#define WRITESOCKET(s, b, l) send((s), (b), (l), MSG_NOSIGNAL)
#define IOCTLSOCKET(s, c, a) ioctl((s), (c), (a))
#define sock_errno errno
#define TDSSOCK_EINTR EINTR
#define TDSSOCK_EINPROGRESS EINPROGRESS
#define TDS_SDIR_SEPARATOR "/"

#ifndef MAXHOSTNAMELEN
#define MAXHOSTNAMELEN 256
#endif

#endif /* TDS_SYSDEP_PRIVATE_H */
