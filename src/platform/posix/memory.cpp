#include "platform/memory.h"

#include <cstdlib>

namespace quorv::platform {

void* aligned_block_alloc(size_t align, size_t size) {
  size = (size + align - 1) & ~(align - 1);  // aligned_alloc wants a multiple of the alignment
  return std::aligned_alloc(align, size);
}

void aligned_block_free(void* block) { std::free(block); }

}  // namespace quorv::platform
