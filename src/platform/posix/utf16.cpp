/*
 * Recognises UTF-16 by its byte-order mark or by where its zero bytes fall, and rewrites it as
 * UTF-8. The detected order tells the converter how to join each pair of bytes into a code unit.
 * The converter merges surrogate pairs and passes whole code points to one encoder.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace quorv::platform {
namespace {

// The lead byte announces the length and each later byte carries six bits: U+20AC becomes E2 82
// AC.
void put_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Utf16Order detect_utf16(const unsigned char* bytes, size_t n) {
  if (n < 2) return Utf16Order::kNone;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return Utf16Order::kLittleEndian;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16Order::kBigEndian;
  // An odd last byte belongs to no pair and is not counted.
  size_t pairs = n / 2;
  size_t zero_high_le = 0;  // zero in the second byte of a pair
  size_t zero_high_be = 0;  // zero in the first byte
  for (size_t i = 0; i < pairs * 2; i += 2) {
    if (bytes[i] == 0) ++zero_high_be;
    if (bytes[i + 1] == 0) ++zero_high_le;
  }
  // Most characters of Latin script have a zero high byte; the other byte is almost never
  // zero (that would be U+0000 or a character like U+0100).
  if (zero_high_le * 2 > pairs && zero_high_be * 4 < zero_high_le) return Utf16Order::kLittleEndian;
  if (zero_high_be * 2 > pairs && zero_high_le * 4 < zero_high_be) return Utf16Order::kBigEndian;
  return Utf16Order::kNone;
}

std::string utf16_to_narrow(const unsigned char* bytes, size_t units, Utf16Order order) {
  auto unit_at = [&](size_t i) -> uint32_t {
    uint32_t a = bytes[2 * i];
    uint32_t b = bytes[2 * i + 1];
    // Any order but big-endian, kNone included, is read as little-endian.
    return order == Utf16Order::kBigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra increment skips the low
        // half just used.
        put_utf8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate without a high one, and by a high one that is last or not
    // followed by a low one.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back('?');
    } else {
      put_utf8(&out, u);
    }
  }
  return out;
}

}  // namespace quorv::platform
