// Storage of one parsed tree: its blocks, strings and finished (trimmed) lists are carved out
// of a few large chunks instead of one heap allocation each, which keeps a tree of many small
// elements within a small multiple of its source. Every block holds a reference; the chunks
// go when the last block of the tree goes. Lists that are still growing live on the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/xml.h"

namespace quorv {

// Blocks find their tree's arena through the memory they sit in: every chunk that holds
// blocks is page-aligned, and each page boundary inside it carries the arena's address (for
// the first page, the chunk header below), so the page of a block's address names the arena.
inline constexpr size_t kXmlArenaPage = 4096;

// The header of every piece of memory an arena hands out from.
struct XmlArenaChunk {
  XmlArena* pArena;  // first: it is the first page's mark
  XmlArenaChunk* pNext;
  size_t cbSize;  // room after this header
};

struct XmlArena {
  int32_t cRefs = 0;
  XmlArenaChunk* pChunks = nullptr;
  // Free room of the newest chunk.
  char* pNext = nullptr;
  char* pEnd = nullptr;
  size_t cbChunk = 0;  // total size of the newest shared chunk (0: none yet)
  // Growing list buffers of elements that have ended (at most a few), kept while a parse runs
  // for the next element that needs one of the same size, so that a parse does not go to the
  // heap for every element. arena_drop_spares returns them.
  void* pSpare = nullptr;
  int32_t cSpares = 0;
};

XmlArena* arena_create();
void arena_add_ref(XmlArena* arena);
void arena_release(XmlArena* arena);
// Room for n bytes, aligned for pointers. Never fails (allocation failure ends the process,
// as operator new does).
void* arena_alloc(XmlArena* arena, size_t n);
// Frees the spare list buffers (see XmlArena::pSpare).
void arena_drop_spares(XmlArena* arena);
// Zero-terminated copy of n bytes of text.
char* arena_copy_text(XmlArena* arena, const char* text, size_t n);

// A new block (cRefs 1) in arena: name (n bytes copied behind the block; null for a top
// node), declaration flag.
XmlNodeBlock* block_create(XmlArena* arena, const char* name, size_t name_length, bool declaration);

// Drops one reference; at zero the block is destroyed: its children lose their parent and
// one reference each (those that reach zero go the same way), then its lists.
void block_release(XmlNodeBlock* block);

// Construction on a block, with the strings already in the block's arena (the child's name is
// copied behind the child's block). The parser uses these directly to avoid a second copy.
XmlNodeBlock* block_append_child(XmlNodeBlock* block, const char* name, size_t name_length, bool declaration);
void block_append_attribute(XmlNodeBlock* block, char* name, char* value);
void block_append_text(XmlNodeBlock* block, char* text);
void block_append_clear_section(XmlNodeBlock* block, char* value, const char* open, const char* close);
void block_trim_lists(XmlNodeBlock* block);

// ---- Reading the compact fields ----

inline XmlArena* block_arena(const XmlNodeBlock* block) {
  uintptr_t page = reinterpret_cast<uintptr_t>(block) & ~uintptr_t{kXmlArenaPage - 1};
  return *reinterpret_cast<XmlArena* const*>(page);
}

inline const char* block_name(const XmlNodeBlock* block) {
  return block->lpszName ? reinterpret_cast<const char*>(block) + block->lpszName : nullptr;
}

// A list of the shared buffer; offset is one of rgChildren, rgTexts, rgClears, rgAttrs.
template <typename T>
T* block_list(const XmlNodeBlock* block, uint32_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(block->rgOrder) + static_cast<size_t>(offset) * 8);
}

inline XmlNodeBlock* const* block_children(const XmlNodeBlock* block) {
  return block_list<XmlNodeBlock*>(block, block->rgChildren);
}
inline char* const* block_texts(const XmlNodeBlock* block) { return block_list<char*>(block, block->rgTexts); }
inline const XmlClearSection* block_clears(const XmlNodeBlock* block) {
  return block_list<XmlClearSection>(block, block->rgClears);
}
inline const XmlAttr* block_attrs(const XmlNodeBlock* block) { return block_list<XmlAttr>(block, block->rgAttrs); }

inline int32_t block_item_count(const XmlNodeBlock* block) {
  return block->cChildren + block->cTexts + block->cClears + block->cAttrs;
}

}  // namespace quorv
