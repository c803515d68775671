// Base64 against the RFC 4648 vectors, exhaustively over short inputs, and on malformed text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/base64.h"

namespace quorv {
namespace {

// Checks two forms of the codec: calls on raw buffers, which return a length, or -1 when decoding
// fails, and calls on containers, where decoding yields an optional. Fixed tables pin down exact
// results, including what a failed decode leaves in the buffer. expect_round_trip then encodes and
// decodes generated inputs of up to 1024 bytes and compares them with the original.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = c.plain, encoded = c.encoded;
    // Room for the text, its closing zero and one guard byte: Zg== gets 4 + 2 = 6, and the last
    // must still be '#' afterwards.
    std::string out(encoded.size() + 2, '#');
    EXPECT_EQ(static_cast<int32_t>(encoded.size()),
              base64_encode(out.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    EXPECT_EQ(encoded + '\0' + '#', out);

    std::vector<uint8_t> decoded(encoded.size() / 4 * 3 + 2, '#');
    int32_t n = base64_decode(decoded.data(), encoded.data(), static_cast<uint32_t>(encoded.size()));
    EXPECT_EQ(static_cast<int32_t>(plain.size()), n);
    EXPECT_EQ(bytes(plain), std::vector<uint8_t>(decoded.begin(), decoded.begin() + n));

    EXPECT_EQ(encoded, base64_encode(bytes(plain)));
    EXPECT_EQ(bytes(plain), base64_decode(encoded));
  }
}

// Exactly what decoding writes: every complete group gives three bytes, then a zero, unless
// a bad character stops it first. Buffers start as '#' so untouched bytes show.
TEST(Base64, DecodeWritesAndReturns) {
  struct Case {
    std::string input;
    int32_t result;
    std::string written;  // the whole buffer afterwards
  };
  // Lengths are given because a literal with a zero inside would otherwise be cut there. In QR==
  // the letters stand for 16 and 17, bits 010000 010001, so the first byte is 01000001 or 'A' and
  // the leftover 0001 makes the 0x10 after it; the result still counts one byte.
  const Case cases[] = {
      {"", 0, std::string("\0#####", 6)},
      {"QQ==", 1, std::string("A\0\0\0##", 6)},
      {"QR==", 1, std::string("A\x10\0\0##", 6)},
      {"QUI=", 2, std::string("AB\0\0##", 6)},
      {"QUJD", 3, std::string("ABC\0##", 6)},
      {"QUJD\n", -1, std::string("ABC\0##", 6)},
      {"QUJDQQ", -1, std::string("ABC\0##", 6)},
      {"QU JD", -1, std::string("A#####", 6)},
      {"QUJ-", -1, std::string("AB####", 6)},
      {"QU_D", -1, std::string("A#####", 6)},
      {std::string("QUJ\0", 4), -1, std::string("AB####", 6)},
      // '=' may only pad the end.
      {"QQ=A", -1, std::string("A#####", 6)},
      {"QQ==QQ==", -1, std::string("A#####", 6)},
      {"=QQQ", -1, std::string("######", 6)},
      {"Q=QQ", -1, std::string("######", 6)},
      {"Q===", -1, std::string("######", 6)},
      {"====", -1, std::string("######", 6)},
      {"QUJD=QQQ", -1, std::string("ABC###", 6)},
      {"QUJDQ===", -1, std::string("ABC###", 6)},
      {"QUJDQQ==", 4, std::string("ABCA\0\0\0#", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The expected text also sets the buffer size, so a row must be long enough for all that
    // decoding writes: QUJDQQ== needs 2 * 3 bytes plus the zero, 7 in all, and has 8.
    std::string out(c.written.size(), '#');
    EXPECT_EQ(c.result, base64_decode(reinterpret_cast<uint8_t*>(out.data()), c.input.data(),
                                      static_cast<uint32_t>(c.input.size())));
    EXPECT_EQ(c.written, out);
    EXPECT_EQ(c.result < 0, !base64_decode(c.input).has_value());
  }
}

// Reads at most n characters: what follows in memory does not matter.
TEST(Base64, DecodeReadsOnlyN) {
  const char text[] = "QUJD!!!!";
  uint8_t out[4];
  EXPECT_EQ(3, base64_decode(out, text, 4));
}

void expect_round_trip(const std::vector<uint8_t>& in) {
  // Sized for 1024 input bytes. They fill (1024 + 2) / 3 = 342 groups, so the text takes 4 * 342 =
  // 1368 characters and a zero. Decoding writes up to 3 * 342 = 1026 bytes and a zero, which is
  // 1024 + 3.
  char encoded[4 * ((1024 + 2) / 3) + 1];
  uint8_t decoded[1024 + 3];
  int32_t n = base64_encode(encoded, in.data(), static_cast<uint32_t>(in.size()));
  ASSERT_EQ(static_cast<int32_t>((in.size() + 2) / 3 * 4), n);
  ASSERT_EQ(static_cast<int32_t>(in.size()), base64_decode(decoded, encoded, static_cast<uint32_t>(n)));
  ASSERT_EQ(in, std::vector<uint8_t>(decoded, decoded + in.size()));
}

TEST(Base64, RoundTripOfEveryShortInput) {
  expect_round_trip({});
  for (uint32_t v = 0; v < 256; ++v) expect_round_trip({static_cast<uint8_t>(v)});
  for (uint32_t v = 0; v < (1u << 16); ++v) expect_round_trip({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  // All 2^24 three-byte inputs: each is one group, so check it in place without vectors.
  char encoded[5];
  uint8_t decoded[4];
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    const uint8_t in[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    base64_encode(encoded, in, 3);
    // FAIL is reached only on a mismatch and leaves the test at the first bad value, so one broken
    // group does not produce millions of messages.
    if (base64_decode(decoded, encoded, 4) != 3 || decoded[0] != in[0] || decoded[1] != in[1] || decoded[2] != in[2]) {
      FAIL() << "round trip of " << v;
    }
  }
}

TEST(Base64, RoundTripOfRandomInputs) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 1024, the most that the buffers in expect_round_trip are sized for.
    std::vector<uint8_t> in(rng() % 1025);
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    expect_round_trip(in);
  }
}

}  // namespace
}  // namespace quorv
