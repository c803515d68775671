// base64_decode on any text: no read past n, no write past 3 * (n / 4) + 1, and what it
// accepts encodes and decodes back to the same bytes. The input's bytes also round-trip.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/base64.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  // Exact-size heap buffers, so ASan sees any byte read or written beyond them.
  std::unique_ptr<char[]> in(new char[size ? size : 1]);
  std::memcpy(in.get(), data, size);
  std::unique_ptr<uint8_t[]> out(new uint8_t[3 * (size / 4) + 1]);
  int32_t decoded = quorv::base64_decode(out.get(), in.get(), n);
  check(decoded >= -1 && decoded <= static_cast<int32_t>(3 * (size / 4)));
  if (decoded >= 0) {
    check(size % 4 == 0 && decoded + 2 >= static_cast<int32_t>(3 * (size / 4)));
    std::unique_ptr<char[]> again(new char[4 * ((decoded + 2) / 3) + 1]);
    int32_t m = quorv::base64_encode(again.get(), out.get(), static_cast<uint32_t>(decoded));
    check(m == static_cast<int32_t>(size));
    std::unique_ptr<uint8_t[]> back(new uint8_t[3 * (m / 4) + 1]);
    check(quorv::base64_decode(back.get(), again.get(), static_cast<uint32_t>(m)) == decoded);
    check(std::memcmp(back.get(), out.get(), static_cast<size_t>(decoded)) == 0);
  }

  std::unique_ptr<char[]> encoded(new char[4 * ((size + 2) / 3) + 1]);
  int32_t e = quorv::base64_encode(encoded.get(), data, n);
  check(e == static_cast<int32_t>(4 * ((size + 2) / 3)) && encoded[e] == '\0');
  std::unique_ptr<uint8_t[]> round(new uint8_t[3 * (e / 4) + 1]);
  check(quorv::base64_decode(round.get(), encoded.get(), static_cast<uint32_t>(e)) == static_cast<int32_t>(size));
  check(size == 0 || std::memcmp(round.get(), data, size) == 0);
  return 0;
}
