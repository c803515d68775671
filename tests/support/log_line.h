// Reads a connection log line in the text format back into its fields, the way a log reader
// would: every field in its place, each name as written, numbers whole.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::test {

// Splits a connection log line at its spaces and checks each piece on its way into typed values
// that a test can compare. parse_log_line drives the work: endpoint and counter strip the field
// name through named and read digits through number. Fields are stored as they pass, so after a
// false result the struct may already hold the earlier ones; use it only after true.
struct LogLine {
  std::string time, protocol, client, listen, dest, end;
  int client_port = 0, listen_port = 0, dest_port = 0;
  uint64_t to_dest = 0, to_client = 0, datagrams_to_dest = 0, datagrams_to_client = 0;
  double duration = 0;
};

namespace log_line_detail {

// Digits only, so a sign or a decimal point is refused. Nineteen digits stay below 2^64, so
// std::stoull cannot go out of range.
inline bool number(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(text);
  return true;
}

// "name=VALUE" with the given name: VALUE.
inline bool named(const std::string& field, const char* name, std::string* value) {
  const std::string prefix = std::string(name) + "=";
  // An empty value fails too: "end=" is just as long as its prefix.
  if (field.compare(0, prefix.size(), prefix) != 0 || field.size() == prefix.size()) return false;
  *value = field.substr(prefix.size());
  return true;
}

// "name=ADDR:PORT", an IPv6 address in brackets.
inline bool endpoint(const std::string& field, const char* name, std::string* address, int* port) {
  std::string v;
  uint64_t p = 0;
  // The last colon is the split, which keeps IPv6 whole: client=[::1]:80 gives port 80 and,
  // without brackets, address ::1.
  const size_t colon = named(field, name, &v) ? v.rfind(':') : std::string::npos;
  if (colon == std::string::npos || colon == 0 || !number(v.substr(colon + 1), &p) || p > 65535) return false;
  *address = v.substr(0, colon);
  if (address->front() == '[' && address->back() == ']') *address = address->substr(1, address->size() - 2);
  *port = static_cast<int>(p);
  return true;
}

inline bool counter(const std::string& field, const char* name, uint64_t* out) {
  std::string v;
  return named(field, name, &v) && number(v, out);
}

}  // namespace log_line_detail

inline bool parse_log_line(const std::string& text, LogLine* l) {
  using namespace log_line_detail;
  std::vector<std::string> f;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ' ');) f.push_back(word);
  std::string duration;
  uint64_t whole = 0, millis = 0;
  // A doubled space between fields yields an empty word, so the count is no longer 11 and the line
  // fails.
  if (f.size() != 11 || f[0].size() != 24 || f[0].back() != 'Z' || (f[1] != "tcp" && f[1] != "udp")) return false;
  l->time = f[0];
  l->protocol = f[1];
  if (!endpoint(f[2], "client", &l->client, &l->client_port) || !endpoint(f[3], "listen", &l->listen, &l->listen_port) ||
      !endpoint(f[4], "dest", &l->dest, &l->dest_port) || !counter(f[5], "bytes_to_dest", &l->to_dest) ||
      !counter(f[6], "bytes_to_client", &l->to_client) ||
      !counter(f[7], "datagrams_to_dest", &l->datagrams_to_dest) ||
      !counter(f[8], "datagrams_to_client", &l->datagrams_to_client) || !named(f[9], "duration", &duration) ||
      !named(f[10], "end", &l->end)) {
    return false;
  }
  const size_t point = duration.find('.');
  // The point and exactly three digits make 4 characters: 12.345 has size 6 and its point at 2,
  // giving 12 + 345 / 1000.
  if (point == std::string::npos || duration.size() - point != 4 || !number(duration.substr(0, point), &whole) ||
      !number(duration.substr(point + 1), &millis)) {
    return false;
  }
  l->duration = static_cast<double>(whole) + static_cast<double>(millis) / 1000;
  return l->end.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
}

}  // namespace quorv::test
