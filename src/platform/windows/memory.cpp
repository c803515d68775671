/*
 * Uses the C runtime's aligned heap; _aligned_malloc takes the size before the alignment.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace quorv::platform {

void* aligned_block_alloc(size_t align, size_t size) { return _aligned_malloc(size, align); }

void aligned_block_free(void* block) { _aligned_free(block); }

}  // namespace quorv::platform
