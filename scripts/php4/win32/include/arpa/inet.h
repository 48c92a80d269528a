/* The release's Windows build takes arpa/inet.h from a BIND port for Win32
 * that is not part of the release. The names it gives the engine (inet_addr,
 * inet_ntoa, struct in_addr) are Winsock's. main/php_network.h takes back
 * FD_SETSIZE before it includes this header; Winsock's fd_set, already
 * declared, holds 64 sockets, and FD_SET must keep to that. */
#ifndef KESTRALON_WIN32_ARPA_INET_H
#define KESTRALON_WIN32_ARPA_INET_H
#include <winsock.h>
#ifndef FD_SETSIZE
#define FD_SETSIZE 64
#endif
#endif
