// Element blocks, their storage, the handle's reference counting, construction and queries.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/memory.h"
#include "util/ascii.h"
#include "util/trace.h"
#include "xml/arena.h"
#include "xml/xml.h"

namespace quorv {

namespace {

constexpr size_t kAlign = alignof(void*);
static_assert(sizeof(XmlArenaChunk) % kAlign == 0, "chunk data must start aligned");
static_assert(offsetof(XmlArenaChunk, pArena) == 0, "a chunk's first page mark is its header");
// Total sizes (header included) of the shared chunks: powers of two, doubling.
constexpr size_t kFirstChunk = 4096;
constexpr size_t kLargestChunk = 64 * 1024;

// The name sits right behind its block, at an offset that must fit lpszName.
static_assert(sizeof(XmlNodeBlock) < 256, "XmlNodeBlock::lpszName holds the block's size");
static_assert(sizeof(XmlNodeBlock) % kAlign == 0);
// Every byte of a block counts once per element of a document.
static_assert(sizeof(XmlNodeBlock) <= 56, "a larger block breaks the tree's memory budget");

// Growth steps of the lists: entries, not bytes.
constexpr int32_t kListStep = 50;
constexpr int32_t kOrderStep = 150;

// The parser does not test allocations (there is nothing sensible to return half-way), so an
// exhausted heap ends the process here instead of dereferencing null later.
void* checked(void* p) {
  if (p == nullptr) std::abort();
  return p;
}

// A chunk of total bytes (header included), page-aligned when it is to hold blocks.
XmlArenaChunk* new_chunk(XmlArena* arena, size_t total, bool page_aligned) {
  void* p = platform::aligned_block_alloc(page_aligned ? kXmlArenaPage : alignof(std::max_align_t), total);
  auto* chunk = static_cast<XmlArenaChunk*>(checked(p));
  chunk->pArena = arena;
  chunk->pNext = nullptr;
  chunk->cbSize = total - sizeof(XmlArenaChunk);
  return chunk;
}

char* chunk_data(XmlArenaChunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

size_t round_up(size_t n) { return (n + (kAlign - 1)) & ~(kAlign - 1); }

// Pieces larger than this get a chunk of their own: a piece must fit between two page marks.
constexpr size_t kLargestShared = kXmlArenaPage / 4;

// Room for n bytes, pointer-aligned unless it is text (kind: kText, kAligned, kBlock). Pieces
// follow each other in the order they are asked for, so that an element, its texts and its
// lists sit together for whoever walks the tree. A piece never covers a page mark: one that
// would is placed after the mark, and when the free room starts on a page boundary the mark
// is written there first.
enum class Piece { kText, kAligned, kBlock };

void* arena_take(XmlArena* arena, size_t n, Piece piece) {
  if (n <= kLargestShared && arena->pNext != nullptr) {
    uintptr_t at = reinterpret_cast<uintptr_t>(arena->pNext);
    if (piece != Piece::kText) at = (at + (kAlign - 1)) & ~uintptr_t{kAlign - 1};
    uintptr_t page = at & ~uintptr_t{kXmlArenaPage - 1};
    uintptr_t mark = 0;  // where a page mark goes first, if anywhere
    if (at == page) {
      mark = page;
    } else if (at + n > page + kXmlArenaPage) {
      mark = page + kXmlArenaPage;
    }
    if (mark != 0) at = mark + sizeof(XmlArena*);
    if (at + n <= reinterpret_cast<uintptr_t>(arena->pEnd)) {
      if (mark != 0) *reinterpret_cast<XmlArena**>(mark) = arena;
      arena->pNext = reinterpret_cast<char*>(at + n);
      return reinterpret_cast<void*>(at);
    }
  }
  if (n > kLargestShared) {
    // A big piece gets a chunk of its own, behind the current one, whose free room stays in
    // use. Only a block (one with a very long name) needs it page-aligned, and it starts there.
    size_t total = sizeof(XmlArenaChunk) + n;
    if (piece == Piece::kBlock) total = (total + (kXmlArenaPage - 1)) & ~(kXmlArenaPage - 1);
    XmlArenaChunk* chunk = new_chunk(arena, total, piece == Piece::kBlock);
    if (arena->pChunks != nullptr) {
      chunk->pNext = arena->pChunks->pNext;
      arena->pChunks->pNext = chunk;
    } else {
      arena->pChunks = chunk;  // with no free room: the next piece starts a chunk
    }
    return chunk_data(chunk);
  }
  size_t total = arena->cbChunk == 0 ? kFirstChunk : arena->cbChunk * 2;
  if (total > kLargestChunk) total = kLargestChunk;
  XmlArenaChunk* chunk = new_chunk(arena, total, true);
  chunk->pNext = arena->pChunks;
  arena->pChunks = chunk;
  arena->cbChunk = total;
  arena->pNext = chunk_data(chunk);
  arena->pEnd = chunk_data(chunk) + chunk->cbSize;
  return arena_take(arena, n, piece);
}

// ---- The list buffer of a block ----
//
// The five lists of an element share one buffer: the order entries first, then the children,
// texts, clear sections and attributes, each list starting on an 8-byte boundary. While an
// element is being built the buffer is on the heap with room to grow: every list has room for
// its count rounded up to its step (none while empty), so the room follows from the counts. A
// trimmed buffer is carved from the arena at the exact lengths.

enum List { kChildrenList, kTextsList, kClearsList, kAttrsList, kOrderList };

struct Counts {
  int64_t n[5];  // by List
};

Counts counts_of(const XmlNodeBlock* block) {
  return Counts{{block->cChildren, block->cTexts, block->cClears, block->cAttrs, block_item_count(block)}};
}

constexpr size_t kEntrySize[5] = {sizeof(XmlNodeBlock*), sizeof(char*), sizeof(XmlClearSection), sizeof(XmlAttr),
                                  sizeof(int32_t)};
constexpr int64_t kStep[5] = {kListStep, kListStep, kListStep, kListStep, kOrderStep};

// Room of a growing list that holds n entries: none while it is empty, then whole steps.
int64_t growing_room(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

struct Layout {
  uint32_t at[4];  // start of each list but the order, in 8-byte units
  size_t size;     // bytes
};

Layout layout_for(const Counts& room) {
  Layout l{};
  size_t bytes = round_up(static_cast<size_t>(room.n[kOrderList]) * kEntrySize[kOrderList]);
  for (int list = kChildrenList; list <= kAttrsList; ++list) {
    // 32 GiB of lists in one element would need a source of many gigabytes; do not wrap.
    if (bytes / 8 > UINT32_MAX) std::abort();
    l.at[list] = static_cast<uint32_t>(bytes / 8);
    bytes += static_cast<size_t>(room.n[list]) * kEntrySize[list];
  }
  l.size = bytes;
  return l;
}

Counts growing_rooms(const Counts& counts) {
  Counts room;
  for (int list = 0; list < 5; ++list) room.n[list] = growing_room(counts.n[list], kStep[list]);
  return room;
}

// Growing buffers of elements that have ended wait in the arena for the next element that
// needs one of the same size (most elements need one of a few sizes), so that a parse does not
// go to the heap for every element. A spare starts with the next spare and its size.
struct Spare {
  Spare* pNext;
  size_t cbSize;
};
constexpr int kMaxSpares = 16;

void* heap_buffer(XmlArena* arena, size_t size) {
  for (Spare** link = reinterpret_cast<Spare**>(&arena->pSpare); *link != nullptr; link = &(*link)->pNext) {
    Spare* spare = *link;
    if (spare->cbSize == size) {
      *link = spare->pNext;
      --arena->cSpares;
      return spare;
    }
  }
  return checked(std::malloc(size));
}

// Gives back a growing buffer that held lists of the given counts.
void drop_heap_buffer(XmlArena* arena, void* buffer, const Counts& counts) {
  if (buffer == nullptr) return;
  size_t size = layout_for(growing_rooms(counts)).size;
  if (arena->cSpares >= kMaxSpares || size < sizeof(Spare)) {
    std::free(buffer);
    return;
  }
  auto* spare = static_cast<Spare*>(buffer);
  spare->pNext = static_cast<Spare*>(arena->pSpare);
  spare->cbSize = size;
  arena->pSpare = spare;
  ++arena->cSpares;
}

// Moves the lists (counts entries each) into buffer, laid out as l, and makes it the block's.
void move_lists(XmlNodeBlock* block, const Counts& counts, char* buffer, const Layout& l) {
  const char* old = reinterpret_cast<const char*>(block->rgOrder);
  if (old != nullptr) {
    const uint32_t from[4] = {block->rgChildren, block->rgTexts, block->rgClears, block->rgAttrs};
    std::memcpy(buffer, old, static_cast<size_t>(counts.n[kOrderList]) * kEntrySize[kOrderList]);
    for (int list = kChildrenList; list <= kAttrsList; ++list) {
      size_t bytes = static_cast<size_t>(counts.n[list]) * kEntrySize[list];
      if (bytes > 0) std::memcpy(buffer + static_cast<size_t>(l.at[list]) * 8, old + static_cast<size_t>(from[list]) * 8, bytes);
    }
  }
  block->rgOrder = reinterpret_cast<int32_t*>(buffer);
  block->rgChildren = l.at[kChildrenList];
  block->rgTexts = l.at[kTextsList];
  block->rgClears = l.at[kClearsList];
  block->rgAttrs = l.at[kAttrsList];
}

// Makes room for one more entry of list (and of the order), growing by a step when full.
void make_room(XmlNodeBlock* block, List list) {
  Counts counts = counts_of(block);
  auto full = [&](int which) { return counts.n[which] % kStep[which] == 0; };
  if (!block->fTrimmed && block->rgOrder != nullptr && !full(list) && !full(kOrderList)) return;
  // A trimmed buffer has no room at all and lives in the arena: the lists go back to the heap.
  Counts after = counts;
  ++after.n[list];
  ++after.n[kOrderList];
  Layout l = layout_for(growing_rooms(after));
  char* buffer = static_cast<char*>(heap_buffer(block_arena(block), l.size));
  void* old = block->fTrimmed ? nullptr : block->rgOrder;
  move_lists(block, counts, buffer, l);
  drop_heap_buffer(block_arena(block), old, counts);
  block->fTrimmed = 0;
}

// Stores value as entry count of the list at offset (room made), and its order entry.
template <typename T>
void append_entry(XmlNodeBlock* block, uint32_t offset, int32_t count, XmlItemKind kind, T value) {
  int32_t items = block_item_count(block);
  block_list<T>(block, offset)[count] = value;
  block->rgOrder[items] = count * 4 + static_cast<int32_t>(kind);
}

// Frees one block whose count has reached zero; children that reach zero are queued.
void block_destroy(XmlNodeBlock* block, std::vector<XmlNodeBlock*>* doomed) {
  XmlNodeBlock* const* children = block_children(block);
  for (int32_t i = 0; i < block->cChildren; ++i) {
    XmlNodeBlock* child = children[i];
    child->pParentNode = nullptr;
    if (--child->cRefs == 0) doomed->push_back(child);
  }
  if (!block->fTrimmed) std::free(block->rgOrder);  // the spares may be gone with the parse
  XmlArena* arena = block_arena(block);
  block->~XmlNodeBlock();
  arena_release(arena);  // the block's own memory and strings go with the arena
}

bool in_range(int i, int32_t count) { return i >= 0 && i < count; }

XmlNodeBlock* new_block(XmlArena* arena, const char* name, size_t name_length, bool declaration) {
  size_t size = sizeof(XmlNodeBlock) + (name ? round_up(name_length + 1) : 0);
  void* room = arena_take(arena, size, Piece::kBlock);
  auto* block = new (room) XmlNodeBlock{};
  if (name != nullptr) {
    char* copy = static_cast<char*>(room) + sizeof(XmlNodeBlock);
    if (name_length > 0) std::memcpy(copy, name, name_length);
    copy[name_length] = '\0';
    block->lpszName = sizeof(XmlNodeBlock);
  }
  block->fDeclaration = declaration ? 1 : 0;
  block->cRefs = 1;
  arena_add_ref(arena);
  return block;
}

}  // namespace

// ---- Arena ----

XmlArena* arena_create() {
  auto* arena = new XmlArena;
  arena->cRefs = 0;
  return arena;
}

void arena_add_ref(XmlArena* arena) { ++arena->cRefs; }

void arena_drop_spares(XmlArena* arena) {
  while (arena->pSpare != nullptr) {
    void* next = *static_cast<void**>(arena->pSpare);
    std::free(arena->pSpare);
    arena->pSpare = next;
  }
  arena->cSpares = 0;
}

void arena_release(XmlArena* arena) {
  if (--arena->cRefs > 0) return;
  arena_drop_spares(arena);
  for (XmlArenaChunk* chunk = arena->pChunks; chunk != nullptr;) {
    XmlArenaChunk* next = chunk->pNext;
    platform::aligned_block_free(chunk);
    chunk = next;
  }
  delete arena;
}

void* arena_alloc(XmlArena* arena, size_t n) { return arena_take(arena, n == 0 ? kAlign : round_up(n), Piece::kAligned); }

char* arena_copy_text(XmlArena* arena, const char* text, size_t n) {
  auto* copy = static_cast<char*>(arena_take(arena, n + 1, Piece::kText));
  if (n > 0) std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// ---- Blocks ----

XmlNodeBlock* block_create(XmlArena* arena, const char* name, size_t name_length, bool declaration) {
  return new_block(arena, name, name_length, declaration);
}

void block_release(XmlNodeBlock* block) {
  if (block == nullptr || --block->cRefs > 0) return;
  // A worklist instead of recursion: a tree built by hand may be deeper than the stack.
  std::vector<XmlNodeBlock*> doomed{block};
  while (!doomed.empty()) {
    XmlNodeBlock* next = doomed.back();
    doomed.pop_back();
    block_destroy(next, &doomed);
  }
}

XmlNodeBlock* block_append_child(XmlNodeBlock* block, const char* name, size_t name_length, bool declaration) {
  XmlNodeBlock* child = new_block(block_arena(block), name, name_length, declaration);
  child->pParentNode = block;  // the parent's child list holds the reference it was created with
  make_room(block, kChildrenList);
  append_entry(block, block->rgChildren, block->cChildren, kXmlItemChild, child);
  ++block->cChildren;
  return child;
}

void block_append_attribute(XmlNodeBlock* block, char* name, char* value) {
  make_room(block, kAttrsList);
  append_entry(block, block->rgAttrs, block->cAttrs, kXmlItemAttribute, XmlAttr{name, value});
  ++block->cAttrs;
}

void block_append_text(XmlNodeBlock* block, char* text) {
  make_room(block, kTextsList);
  append_entry(block, block->rgTexts, block->cTexts, kXmlItemText, text);
  ++block->cTexts;
}

void block_append_clear_section(XmlNodeBlock* block, char* value, const char* open, const char* close) {
  make_room(block, kClearsList);
  append_entry(block, block->rgClears, block->cClears, kXmlItemClear,
               XmlClearSection{open, value, close});
  ++block->cClears;
}

void block_trim_lists(XmlNodeBlock* block) {
  if (block->fTrimmed) return;
  Counts counts = counts_of(block);
  void* old = block->rgOrder;
  if (counts.n[kOrderList] == 0) {
    block->rgOrder = nullptr;
    block->rgChildren = block->rgTexts = block->rgClears = block->rgAttrs = 0;
  } else {
    Layout l = layout_for(counts);
    move_lists(block, counts, static_cast<char*>(arena_alloc(block_arena(block), l.size)), l);
  }
  drop_heap_buffer(block_arena(block), old, counts);
  block->fTrimmed = 1;
}

// ---- Handle ----

XmlNode::XmlNode(XmlNodeBlock* block) : d(block) {
  if (d) ++d->cRefs;
}

XmlNode::XmlNode(const XmlNode& other) : d(other.d) {
  if (d) ++d->cRefs;
}

XmlNode::XmlNode(XmlNode&& other) noexcept : d(other.d) { other.d = nullptr; }

XmlNode& XmlNode::operator=(const XmlNode& other) {
  if (d == other.d) return *this;
  XmlNodeBlock* old = d;
  d = other.d;
  if (d) ++d->cRefs;
  block_release(old);
  return *this;
}

XmlNode& XmlNode::operator=(XmlNode&& other) noexcept {
  if (this == &other) return *this;
  XmlNodeBlock* old = d;
  d = other.d;
  other.d = nullptr;
  block_release(old);
  return *this;
}

XmlNode::~XmlNode() { block_release(d); }

// ---- Queries ----

const char* XmlNode::get_name() const { return d ? block_name(d) : nullptr; }

bool XmlNode::is_declaration() const { return d && d->fDeclaration; }

int XmlNode::child_count() const { return d ? d->cChildren : 0; }

int XmlNode::child_count(const char* name) const {
  if (!d || name == nullptr) return 0;
  int n = 0;
  for (int32_t i = 0; i < d->cChildren; ++i) {
    if (ascii_iequals(block_name(block_children(d)[i]), name)) ++n;
  }
  return n;
}

XmlNode XmlNode::child_at(int i) const {
  if (!d || !in_range(i, d->cChildren)) return XmlNode();
  return XmlNode(block_children(d)[i]);
}

XmlNode XmlNode::find_child_node(const char* name, int* position) const {
  if (!d) return XmlNode();
  int i = position ? *position : 0;
  if (i < 0) i = 0;
  for (; i < d->cChildren; ++i) {
    const char* child_name = block_name(block_children(d)[i]);
    if (child_name == nullptr) continue;  // never: only the top node has no name
    trace_debug("pc->d->lpszName is %s\n", child_name);
    const char* colon = std::strchr(child_name, ':');
    const char* local = child_name;
    if (colon != nullptr) {
      local = colon + 1;
      trace_debug("temp is %s\n", local);
    }
    if (name != nullptr && ascii_iequals(local, name)) {
      if (position) *position = i + 1;
      return XmlNode(block_children(d)[i]);
    }
  }
  return XmlNode();
}

XmlNode XmlNode::get_child_node(const char* name, int n) const {
  if (!d) return XmlNode();
  int position = 0;
  for (int k = 0; k < n; ++k) find_child_node(name, &position);
  return find_child_node(name, &position);
}

int XmlNode::text_count() const { return d ? d->cTexts : 0; }

const char* XmlNode::get_text(int i) const {
  if (!d || !in_range(i, d->cTexts)) return nullptr;
  return block_texts(d)[i];
}

int XmlNode::attribute_count() const { return d ? d->cAttrs : 0; }

XmlAttr XmlNode::attribute_at(int i) const {
  if (!d || !in_range(i, d->cAttrs)) return XmlAttr{};
  return block_attrs(d)[i];
}

const char* XmlNode::find_attribute(const char* name, int* position) const {
  if (!d || name == nullptr) return nullptr;
  int i = position ? *position : 0;
  if (i < 0) i = 0;
  for (; i < d->cAttrs; ++i) {
    if (ascii_iequals(block_attrs(d)[i].lpszName, name)) {
      if (position) *position = i + 1;
      return block_attrs(d)[i].lpszValue;
    }
  }
  return nullptr;
}

const char* XmlNode::get_attribute(const char* name, int n) const {
  if (!d) return nullptr;
  int position = 0;
  for (int k = 0; k < n; ++k) find_attribute(name, &position);
  return find_attribute(name, &position);
}

bool XmlNode::has_attribute(const char* name) const {
  if (!d || name == nullptr) return false;
  for (int32_t i = 0; i < d->cAttrs; ++i) {
    if (ascii_iequals(block_attrs(d)[i].lpszName, name)) return true;
  }
  return false;
}

int XmlNode::clear_count() const { return d ? d->cClears : 0; }

XmlClearSection XmlNode::clear_at(int i) const {
  if (!d || !in_range(i, d->cClears)) return XmlClearSection{};
  return block_clears(d)[i];
}

int XmlNode::item_count() const { return d ? d->cChildren + d->cTexts + d->cClears + d->cAttrs : 0; }

XmlItem XmlNode::item_at(int i) const {
  XmlItem item;
  if (!d || !in_range(i, item_count())) return item;
  int32_t entry = d->rgOrder[i];
  int32_t index = entry / 4;
  item.eKind = entry % 4;
  switch (item.eKind) {
    case kXmlItemChild: item.node = XmlNode(block_children(d)[index]); break;
    case kXmlItemAttribute: item.attr = block_attrs(d)[index]; break;
    case kXmlItemText: item.lpszText = block_texts(d)[index]; break;
    default: item.clear = block_clears(d)[index]; break;
  }
  return item;
}

// ---- Construction ----

XmlNode XmlNode::append_child(const char* name, bool declaration) {
  if (!d || name == nullptr) return XmlNode();
  XmlNode child(block_append_child(d, name, std::strlen(name), declaration));
  return child;
}

XmlAttr XmlNode::append_attribute(const char* name, const char* value) {
  if (!d || name == nullptr) return XmlAttr{};
  char* name_copy = arena_copy_text(block_arena(d), name, std::strlen(name));
  char* value_copy = value ? arena_copy_text(block_arena(d), value, std::strlen(value)) : nullptr;
  block_append_attribute(d, name_copy, value_copy);
  return block_attrs(d)[d->cAttrs - 1];
}

const char* XmlNode::append_text(const char* text) {
  if (!d || text == nullptr) return nullptr;
  char* copy = arena_copy_text(block_arena(d), text, std::strlen(text));
  block_append_text(d, copy);
  return copy;
}

XmlClearSection XmlNode::append_clear_section(const char* value, const char* open, const char* close) {
  if (!d || value == nullptr) return XmlClearSection{};
  char* copy = arena_copy_text(block_arena(d), value, std::strlen(value));
  block_append_clear_section(d, copy, open, close);
  return block_clears(d)[d->cClears - 1];
}

void XmlNode::trim_lists() {
  if (d) block_trim_lists(d);
}

}  // namespace quorv
