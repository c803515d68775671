// Recognising and converting UTF-16 text, for XML files saved by tools that write it. The
// rest of the parser reads 8-bit text, which on this platform is UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace quorv::platform {

enum class Utf16Order { kNone, kLittleEndian, kBigEndian };

// Whether the bytes look like UTF-16 text, and in which byte order: a byte-order mark
// (FF FE or FE FF), or the zero bytes that UTF-16 text of Latin script has in every other
// position (8-bit text has none). kNone for anything else, including fewer than 2 bytes.
Utf16Order detect_utf16(const unsigned char* bytes, size_t n);

// Converts `units` UTF-16 code units (2 * units bytes) to UTF-8. Surrogate pairs become one
// character; a lone surrogate, which has no character, becomes '?'. A byte-order mark is
// converted like any other character.
std::string utf16_to_utf8(const unsigned char* bytes, size_t units, Utf16Order order);

}  // namespace quorv::platform
