// Aligned heap blocks. Windows cannot free aligned memory with free(), so every block from
// aligned_block_alloc goes back through aligned_block_free.
#pragma once

#include <cstddef>

namespace quorv::platform {

// size bytes aligned to align (a power of two, at least alignof(void*)); nullptr on failure.
void* aligned_block_alloc(size_t align, size_t size);
void aligned_block_free(void* block);

}  // namespace quorv::platform
