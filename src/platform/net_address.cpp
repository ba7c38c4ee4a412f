// Addresses: the dotted IPv4 form, the host-name look-up, socket addresses and the loopback
// address. Both systems offer the same calls for these (inet_pton, getaddrinfo, htons) and differ
// only in the headers that declare them, so this is the one file of the tree that asks which
// system it is built for.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// <winsock2.h> spells INVALID_SOCKET as a macro; net.h has its own constant of that name.
#undef INVALID_SOCKET
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/internal.h"
#include "platform/net.h"

namespace vorn::platform {

bool system_lookup(const char* host, uint32_t* address_net) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *address_net = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  return ok;
}

bool parse_ipv4(const char* text, uint32_t* address_net) {
  if (text == nullptr) return false;
  in_addr a{};
  // inet_pton accepts exactly the four-part dotted decimal form, nothing shorter or in octal.
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  *address_net = a.s_addr;
  return true;
}

void ipv4_endpoint(sockaddr_in* sa, uint32_t address_net, uint16_t port) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = address_net;
  sa->sin_port = htons(port);
}

uint32_t loopback_address() { return htonl(INADDR_LOOPBACK); }

}  // namespace vorn::platform
