// Case-insensitive comparisons that fold the ASCII letters A-Z only. They never consult the
// process locale (a host may call setlocale), and the bytes of multi-byte UTF-8 characters
// compare as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorv {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole strings, case-insensitive. A null string equals only another null string.
bool ascii_iequals(const char* a, const char* b);

// Whether the first n bytes of a and b are equal, case-insensitively. Stops early (false) at
// a zero byte in only one of them, so neither string is read past its end.
bool ascii_iprefix(const char* a, const char* b, size_t n);

// text with every byte outside printable ASCII (0x20 to 0x7e) written as \xHH, so that
// text from the network can go to a terminal without carrying control sequences.
std::string ascii_printable(std::string_view text);

}  // namespace quorv
