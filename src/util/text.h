// Small helpers for the fixed-size, zero-terminated text fields of the engine's records.
#pragma once

#include <cstddef>
#include <cstring>

namespace quorv {

// Copies src into dst, cut to fit, always zero-terminated and zero-filled after the text.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  size_t n = src ? strnlen(src, N - 1) : 0;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

}  // namespace quorv
