/*
 * Converts between bytes and base64 text, one group of three bytes and four characters at a time.
 * The container overloads size a buffer that includes the terminating zero, let the pointer
 * versions fill it, then cut it to the returned count.
 */
#include "util/base64.h"

namespace quorv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kBad = -1;
constexpr int kPad = -2;

// Built at compile time with an entry for each of the 256 byte values, so a lookup needs no range
// check.
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value{} {
    for (int i = 0; i < 256; ++i) value[i] = kBad;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};

constexpr DecodeTable kDecode;

}  // namespace

int32_t base64_encode(char* out, const uint8_t* in, uint32_t n) {
  char* w = out;
  uint32_t i = 0;
  // Since i never passes n, the unsigned n - i cannot wrap, whereas i + 3 could near the top of
  // the range.
  for (; n - i >= 3; i += 3) {
    uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    *w++ = kAlphabet[b0 >> 2];
    *w++ = kAlphabet[((b0 << 4) & 0x30) | (b1 >> 4)];
    *w++ = kAlphabet[((b1 << 2) & 0x3C) | (b2 >> 6)];
    *w++ = kAlphabet[b2 & 0x3F];
  }
  // One byte left over: 0x4D gives indexes 19 and 16, hence "TQ==".
  if (n - i == 1) {
    uint8_t b0 = in[i];
    *w++ = kAlphabet[b0 >> 2];
    *w++ = kAlphabet[(b0 << 4) & 0x30];
    *w++ = '=';
    *w++ = '=';
  } else if (n - i == 2) {
    uint8_t b0 = in[i], b1 = in[i + 1];
    *w++ = kAlphabet[b0 >> 2];
    *w++ = kAlphabet[((b0 << 4) & 0x30) | (b1 >> 4)];
    *w++ = kAlphabet[(b1 << 2) & 0x3C];
    *w++ = '=';
  }
  *w = '\0';
  return static_cast<int32_t>(w - out);
}

int32_t base64_decode(uint8_t* out, const char* in, uint32_t n) {
  // Value of the character at i, or -1 when it may not stand there: outside the alphabet,
  // or a '=' that is not part of the padding at the very end of the input.
  auto value_at = [&](uint32_t i) -> int {
    int v = kDecode.value[static_cast<unsigned char>(in[i])];
    if (v != kPad) return v;
    bool trailing = i + 1 == n || (i + 2 == n && in[n - 1] == '=');
    // Padding decodes as zero bits, so a padded group still writes three bytes; pad corrects the
    // length at the end.
    return trailing ? 0 : kBad;
  };
  uint8_t* w = out;
  int32_t pad = 0;
  uint32_t i = 0;
  for (; n - i >= 4; i += 4) {
    int s0 = value_at(i);
    if (s0 < 0) return -1;
    int s1 = value_at(i + 1);
    if (s1 < 0) return -1;
    *w++ = static_cast<uint8_t>((s0 << 2) | (s1 >> 4));
    int s2 = value_at(i + 2);
    if (s2 < 0) return -1;
    // Any ordinary character resets the count. For "TQ==" it reaches 2, and 3 - 2 leaves one byte.
    pad = in[i + 2] == '=' ? pad + 1 : 0;
    *w++ = static_cast<uint8_t>(((s1 << 4) & 0xFF) | (s2 >> 2));
    int s3 = value_at(i + 3);
    if (s3 < 0) return -1;
    pad = in[i + 3] == '=' ? pad + 1 : 0;
    *w++ = static_cast<uint8_t>(((s2 << 6) & 0xFF) | s3);
  }
  *w = 0;
  // One to three characters remain that form no complete group.
  if (i != n) return -1;
  return static_cast<int32_t>(w - out) - pad;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int32_t n = base64_encode(text.data(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // The extra byte takes the terminating zero, which is written even for empty text.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 1);
  int32_t n = base64_decode(bytes.data(), text.data(), static_cast<uint32_t>(text.size()));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace quorv
