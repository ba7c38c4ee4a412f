// Internals of the platform layer shared between its portable files and the twins (`NAME.cpp`
// on POSIX, `NAME_win.cpp` on Windows), grouped by the file that implements them. Only
// src/platform/ includes this header. The calls run one way per part: a twin may call the
// portable file below it (net_address.cpp, editor_words.cpp), and the portable file above it
// (net_connect.cpp) calls the twin, never the other way round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

struct sockaddr_in;  // the system's IPv4 socket address (<netinet/in.h>, <winsock2.h>)

namespace vorn::platform {

// ---- net_address.cpp (portable, below the twins) ---------------------------------------------

// The system's look-up of a host name (getaddrinfo, IPv4): true with the first IPv4 address in
// network byte order. The `lookup` entry of both twins' call tables.
bool system_lookup(const char* host, uint32_t* address_net);

// The socket address of address:port (address in network byte order, port in host order) for
// connect and bind.
void ipv4_endpoint(sockaddr_in* sa, uint32_t address_net, uint16_t port);

// ---- net.cpp / net_win.cpp (the twins) -------------------------------------------------------

// Puts s in blocking or non-blocking mode. False on failure, with errno set.
bool set_blocking(Socket s, bool blocking);

// Waits at most timeout_ms for the non-blocking connect in progress on s. 1 when it succeeded;
// 0 when it has not ended yet (the wait ran out, or a signal interrupted it: the caller's
// deadline decides); -1 when it failed, with errno saying why.
int wait_connect(Socket s, int timeout_ms);

// ---- editor_words.cpp (portable, below the twins) --------------------------------------------

// $VISUAL, else $EDITOR, else `fallback` (the system's own editor); an empty variable counts as
// unset.
std::string user_editor(const char* fallback);

// The argument words of the editor run on `file`: user_editor(fallback) split at blanks and
// tabs (`fallback` alone when that leaves nothing), then `file` as the last word.
std::vector<std::string> editor_words(const std::string& file, const char* fallback);

}  // namespace vorn::platform
