/*
 * Handles text byte by byte, with no locale involved. Both comparisons fold each side through
 * ascii_lower, so bytes above 0x7f match only themselves.
 */
#include "util/ascii.h"

namespace quorv {

bool ascii_iequals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  while (ascii_lower(*a) == ascii_lower(*b)) {
    // The two bytes already match, so a zero here means both strings end together.
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
  return false;
}

bool ascii_iprefix(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    if (a[i] == '\0') return true;  // both ended together before n
  }
  return true;
}

std::string ascii_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e) {
      out += c;
    } else {
      out += "\\x";
      // High digit first: byte 0x1b becomes \x1b.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace quorv
