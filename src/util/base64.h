// Base64 with the standard alphabet and '=' padding, no line breaks. The buffer functions
// allocate nothing and write a terminating zero; the container overloads wrap them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorv {

// Encodes n bytes of in into out, which must hold 4 * ceil(n / 3) + 1 characters. Returns the
// number of characters written, not counting the zero.
int32_t base64_encode(char* out, const uint8_t* in, uint32_t n);

// Decodes n characters of in (need not be zero-terminated) into out, which must hold
// 3 * (n / 4) + 1 bytes: every complete group of four gives three bytes, padded or not, then
// a zero byte. Returns the number of meaningful bytes (3 per group less the '=' padding), or
// -1 for a character outside the alphabet, a '=' anywhere but in the last one or two places,
// or a length that is not a multiple of 4. On a bad character decoding stops there: the
// bytes before it stay and no zero is written. On a bad length the complete groups are
// decoded and the zero written.
int32_t base64_decode(uint8_t* out, const char* in, uint32_t n);

std::string base64_encode(std::span<const uint8_t> bytes);
// The decoded bytes, or nothing where base64_decode returns -1.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace quorv
