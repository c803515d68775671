// Name lookup for rule destinations: every address of a host name, as text. Blocks for as
// long as the system's resolver takes, so it is called only from threads that may wait
// (never an event loop, never a host's thread in the host interface).
#pragma once

#include <string>
#include <vector>

// Every address of host of the family (4 or 6; 0 for both) in the system's order, as text
// without brackets, each once. An address is taken as it is, without a lookup. false with
// the resolver's words in *error when there is none.
bool zantra_resolve(const std::string& host, int family, std::vector<std::string>* addresses, std::string* error);
