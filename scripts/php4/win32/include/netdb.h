/* The release's Windows build takes netdb.h from a BIND port for Win32 that
 * is not part of the release. The names it gives the engine (gethostbyname,
 * getservbyname, struct hostent) are Winsock's. */
#ifndef KESTRALON_WIN32_NETDB_H
#define KESTRALON_WIN32_NETDB_H
#include <winsock.h>
#endif
