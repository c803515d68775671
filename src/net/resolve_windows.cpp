/*
 * Turns a host name into numeric address text: getaddrinfo yields a list of socket addresses,
 * getnameinfo prints each one, and repeats are dropped before the text is added.
 */
#include "net/resolve.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

bool zantra_resolve(const std::string& host, int family, std::vector<std::string>* addresses, std::string* error) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // With one socket type set, an address is not listed again for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = rc != 0 ? gai_strerrorA(rc) : "no address";
    if (found) ::freeaddrinfo(found);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      // An entry that cannot be printed is skipped; the others still count.
      continue;
    }
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) addresses->push_back(text);
  }
  ::freeaddrinfo(found);
  if (addresses->empty()) *error = "no address";
  return !addresses->empty();
}
