// The host's own socket headers for tests that make peers of their own:
// inet_pton, htons, sockaddr_in and the plain socket calls. On Windows they
// come from Winsock (qvt.h includes it already).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
