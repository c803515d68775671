// UTF-16 text on Windows: the system's own test (IsTextUnicode) and its conversion to the
// ANSI code page (WideCharToMultiByte), the 8-bit text the rest of the parser reads here.
#include <windows.h>

#include <vector>

#include "platform/utf16.h"

namespace quorv::platform {

Utf16Order detect_utf16(const unsigned char* bytes, size_t n) {
  if (n < 2) return Utf16Order::kNone;
  // IsTextUnicode answers for little-endian text only; a big-endian byte-order mark is
  // unambiguous and read here as on Linux.
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16Order::kBigEndian;
  return ::IsTextUnicode(bytes, static_cast<int>(n), nullptr) ? Utf16Order::kLittleEndian : Utf16Order::kNone;
}

std::string utf16_to_narrow(const unsigned char* bytes, size_t units, Utf16Order order) {
  std::vector<wchar_t> wide(units);
  for (size_t i = 0; i < units; ++i) {
    unsigned a = bytes[2 * i];
    unsigned b = bytes[2 * i + 1];
    wide[i] = static_cast<wchar_t>(order == Utf16Order::kBigEndian ? (a << 8 | b) : (b << 8 | a));
  }
  if (units == 0) return std::string();
  const int n = static_cast<int>(units);
  // No flags: a character without a mapping becomes the code page's default character.
  int size = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), n, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace quorv::platform
