// Recognising and converting UTF-16 text, for XML files saved by tools that write it. The
// rest of the parser reads 8-bit text: UTF-8 on Linux, the ANSI code page on Windows.
#pragma once

#include <cstddef>
#include <string>

namespace quorv::platform {

enum class Utf16Order { kNone, kLittleEndian, kBigEndian };

// Whether the bytes look like UTF-16 text, and in which byte order. Linux: a byte-order mark
// (FF FE or FE FF), or the zero bytes that UTF-16 text of Latin script has in every other
// position (8-bit text has none). Windows: the system's IsTextUnicode (little-endian), or a
// big-endian mark. kNone for anything else, including fewer than 2 bytes.
Utf16Order detect_utf16(const unsigned char* bytes, size_t n);

// Converts `units` UTF-16 code units (2 * units bytes) to the platform's 8-bit text. Linux:
// UTF-8; surrogate pairs become one character, a lone surrogate '?'. Windows: the ANSI code
// page; a character it lacks becomes its default character. A byte-order mark is converted
// like any other character.
std::string utf16_to_narrow(const unsigned char* bytes, size_t units, Utf16Order order);

}  // namespace quorv::platform
