// Storage of one parsed tree: its blocks, strings and finished (trimmed) lists are carved out
// of a few large chunks instead of one heap allocation each, which keeps a tree of many small
// elements within a small multiple of its source. Every block holds a reference; the chunks
// go when the last block of the tree goes. Lists that are still growing live on the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/xml.h"

namespace quorv {

struct XmlArenaChunk;

struct XmlArena {
  int32_t cRefs = 0;
  XmlArenaChunk* pChunks = nullptr;
  char* pNext = nullptr;  // free room of the newest chunk
  char* pEnd = nullptr;
  // Growing lists of elements that have ended, kept at their first size for the next element
  // while a parse runs (one free list per kind of list), so that a parse does not go to the
  // heap twice per element. arena_drop_spares returns them.
  void* rgSpare[5] = {};
};

XmlArena* arena_create();
void arena_add_ref(XmlArena* arena);
void arena_release(XmlArena* arena);
// Room for n bytes, aligned for pointers. Never fails (allocation failure ends the process,
// as operator new does).
void* arena_alloc(XmlArena* arena, size_t n);
// Frees the spare list buffers (see XmlArena::rgSpare).
void arena_drop_spares(XmlArena* arena);
// Zero-terminated copy of n bytes of text.
char* arena_copy_text(XmlArena* arena, const char* text, size_t n);

// A new block (cRefs 1) in arena: name (copied; null for a top node), declaration flag.
XmlNodeBlock* block_create(XmlArena* arena, const char* name, size_t name_length, bool declaration);

// Drops one reference; at zero the block is destroyed: its children lose their parent and
// one reference each (those that reach zero go the same way), then its lists.
void block_release(XmlNodeBlock* block);

// Construction on a block, with the strings already in the block's arena. The parser uses
// these directly to avoid a second copy.
XmlNodeBlock* block_append_child(XmlNodeBlock* block, char* name, bool declaration);
void block_append_attribute(XmlNodeBlock* block, char* name, char* value);
void block_append_text(XmlNodeBlock* block, char* text);
void block_append_clear_section(XmlNodeBlock* block, char* value, const char* open, const char* close);
void block_trim_lists(XmlNodeBlock* block);

}  // namespace quorv
