// parseUrl: the URL splitter of the gateway client. Pure; no name lookup.
#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the port text the way atoi does (blanks, an optional sign, digits up to the first
// non-digit, 0 without digits), keeping only the low 16 bits at every step so that no
// length of digits can overflow.
uint16_t port_value(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = (v * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
  }
  if (negative) v = (0x10000u - v) & 0xFFFFu;
  return static_cast<uint16_t>(v);
}

}  // namespace

bool parseUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  size_t start = scheme_end + 3;
  if (start < url.size() && url[start] == '[') {
    // An IPv6 literal: its colons are not the port's. host is the address without brackets.
    size_t close = url.find(']', start);
    size_t slash = close == std::string::npos ? close : url.find('/', close);
    // The literal ends before the path starts: "http://[a/b]/" has no host.
    if (slash == std::string::npos || url.find('/', start) < close) return false;
    // Behind the literal comes the path or ":PORT", nothing else.
    if (close + 1 != slash && url[close + 1] != ':') return false;
    host = url.substr(start + 1, close - start - 1);
    port = close + 1 < slash && url[close + 1] == ':' ? port_value(url.substr(close + 2, slash - close - 2)) : 80;
    path = url.substr(slash);
    return true;
  }
  size_t slash = url.find('/', start);
  size_t colon = url.find(':', start);
  // A ':' behind the first '/' is part of the path (".../ctl:1"), not a port separator.
  if (colon != std::string::npos && slash != std::string::npos && colon > slash) colon = std::string::npos;
  if (colon == std::string::npos) {
    port = 80;
    if (slash == std::string::npos) return false;
    host = url.substr(start, slash - start);
  } else {
    host = url.substr(start, colon - start);
    if (slash == std::string::npos) return false;
    port = port_value(url.substr(colon + 1, slash - colon - 1));
  }
  path = url.substr(slash);
  return true;
}

}  // namespace quorv
