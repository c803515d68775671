#include "util/ascii.h"

namespace quorv {

bool ascii_iequals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  while (ascii_lower(*a) == ascii_lower(*b)) {
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
  return false;
}

bool ascii_iprefix(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    if (a[i] == '\0') return true;  // both ended together before n
  }
  return true;
}

}  // namespace quorv
