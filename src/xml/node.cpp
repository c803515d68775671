// Element blocks, their storage, the handle's reference counting, construction and queries.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "util/ascii.h"
#include "util/trace.h"
#include "xml/arena.h"
#include "xml/xml.h"

namespace quorv {

struct XmlArenaChunk {
  XmlArenaChunk* pNext;
  size_t cbSize;  // room after this header
};

namespace {

constexpr size_t kAlign = alignof(void*);
constexpr size_t kFirstChunk = 4096;
constexpr size_t kLargestChunk = 256 * 1024;

// Growth steps of the lists: entries, not bytes.
constexpr int32_t kListStep = 50;
constexpr int32_t kOrderStep = 150;

// The lists of a block; bit (1 << list) of XmlNodeBlock::fTrimmed tells whether that list has
// been trimmed into the arena.
enum List : uint32_t { kChildrenList, kTextsList, kClearsList, kAttrsList, kOrderList };

// The parser does not test allocations (there is nothing sensible to return half-way), so an
// exhausted heap ends the process here instead of dereferencing null later.
void* checked(void* p) {
  if (p == nullptr) std::abort();
  return p;
}

XmlArenaChunk* new_chunk(size_t room) {
  auto* chunk = static_cast<XmlArenaChunk*>(checked(std::malloc(sizeof(XmlArenaChunk) + room)));
  chunk->pNext = nullptr;
  chunk->cbSize = room;
  return chunk;
}

char* chunk_data(XmlArenaChunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

// Room for n bytes at the given alignment (a power of two, at most kAlign).
void* arena_take(XmlArena* arena, size_t n, size_t align) {
  uintptr_t at = (reinterpret_cast<uintptr_t>(arena->pNext) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
  if (arena->pNext != nullptr && at + n <= reinterpret_cast<uintptr_t>(arena->pEnd)) {
    arena->pNext = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<void*>(at);
  }
  size_t last = arena->pChunks ? arena->pChunks->cbSize : kFirstChunk / 2;
  size_t room = last * 2 > kLargestChunk ? kLargestChunk : last * 2;
  if (n > room / 4) {
    // A big piece gets a chunk of its own, behind the current one, whose free room stays in use.
    XmlArenaChunk* chunk = new_chunk(n);
    if (arena->pChunks != nullptr) {
      chunk->pNext = arena->pChunks->pNext;
      arena->pChunks->pNext = chunk;
    } else {
      arena->pChunks = chunk;
      arena->pNext = arena->pEnd = chunk_data(chunk) + n;
    }
    return chunk_data(chunk);
  }
  XmlArenaChunk* chunk = new_chunk(room);
  chunk->pNext = arena->pChunks;
  arena->pChunks = chunk;
  arena->pNext = chunk_data(chunk) + n;  // chunk data is aligned by malloc
  arena->pEnd = chunk_data(chunk) + room;
  return chunk_data(chunk);
}

// A list's first buffer: a spare one of the same kind when there is one.
template <typename T>
T* first_buffer(XmlArena* arena, List which, int32_t step) {
  if (void* spare = arena->rgSpare[which]) {
    arena->rgSpare[which] = *static_cast<void**>(spare);
    return static_cast<T*>(spare);
  }
  return static_cast<T*>(checked(std::malloc(sizeof(T) * static_cast<size_t>(step))));
}

template <typename T>
void list_append(XmlNodeBlock* block, T*& list, int32_t count, List which, int32_t step, T value) {
  const uint32_t bit = 1u << which;
  if (block->fTrimmed & bit) {
    // A trimmed list has no spare room and lives in the arena: move it back to the heap.
    T* grown = static_cast<T*>(checked(std::malloc(sizeof(T) * static_cast<size_t>(count + step))));
    if (count > 0) std::memcpy(grown, list, sizeof(T) * static_cast<size_t>(count));
    list = grown;
    block->fTrimmed &= ~bit;
  } else if (count == 0) {
    list = first_buffer<T>(block->pArena, which, step);
  } else if (count % step == 0) {
    list = static_cast<T*>(checked(std::realloc(list, sizeof(T) * static_cast<size_t>(count + step))));
  }
  list[count] = value;
}

template <typename T>
void list_trim(XmlNodeBlock* block, T*& list, int32_t count, List which, int32_t step) {
  const uint32_t bit = 1u << which;
  if (block->fTrimmed & bit) return;
  T* exact = nullptr;
  if (count > 0) {
    exact = static_cast<T*>(arena_alloc(block->pArena, sizeof(T) * static_cast<size_t>(count)));
    std::memcpy(exact, list, sizeof(T) * static_cast<size_t>(count));
    if (count <= step) {
      // Still its first buffer: keep it for the next element.
      *reinterpret_cast<void**>(list) = block->pArena->rgSpare[which];
      block->pArena->rgSpare[which] = list;
      list = nullptr;
    }
  }
  std::free(list);
  list = exact;
  block->fTrimmed |= bit;
}

template <typename T>
void list_free(const XmlNodeBlock* block, T* list, List which) {
  if (!(block->fTrimmed & (1u << which))) std::free(list);
}

void append_order(XmlNodeBlock* block, int32_t index, XmlItemKind kind) {
  int32_t count = block->cChildren + block->cTexts + block->cClears + block->cAttrs;
  list_append(block, block->rgOrder, count, kOrderList, kOrderStep, index * 4 + static_cast<int32_t>(kind));
}

// Frees one block whose count has reached zero; children that reach zero are queued.
void block_destroy(XmlNodeBlock* block, std::vector<XmlNodeBlock*>* doomed) {
  for (int32_t i = 0; i < block->cChildren; ++i) {
    XmlNodeBlock* child = block->rgChildren[i];
    child->pParentNode = nullptr;
    if (--child->cRefs == 0) doomed->push_back(child);
  }
  list_free(block, block->rgChildren, kChildrenList);
  list_free(block, block->rgTexts, kTextsList);
  list_free(block, block->rgClears, kClearsList);
  list_free(block, block->rgAttrs, kAttrsList);
  list_free(block, block->rgOrder, kOrderList);
  XmlArena* arena = block->pArena;
  block->~XmlNodeBlock();
  arena_release(arena);  // the block's own memory and strings go with the arena
}

bool in_range(int i, int32_t count) { return i >= 0 && i < count; }

}  // namespace

// ---- Arena ----

XmlArena* arena_create() {
  auto* arena = new XmlArena;
  arena->cRefs = 0;
  return arena;
}

void arena_add_ref(XmlArena* arena) { ++arena->cRefs; }

void arena_drop_spares(XmlArena* arena) {
  for (void*& spare : arena->rgSpare) {
    while (spare != nullptr) {
      void* next = *static_cast<void**>(spare);
      std::free(spare);
      spare = next;
    }
  }
}

void arena_release(XmlArena* arena) {
  if (--arena->cRefs > 0) return;
  arena_drop_spares(arena);
  for (XmlArenaChunk* chunk = arena->pChunks; chunk != nullptr;) {
    XmlArenaChunk* next = chunk->pNext;
    std::free(chunk);
    chunk = next;
  }
  delete arena;
}

void* arena_alloc(XmlArena* arena, size_t n) { return arena_take(arena, n == 0 ? 1 : n, kAlign); }

char* arena_copy_text(XmlArena* arena, const char* text, size_t n) {
  auto* copy = static_cast<char*>(arena_take(arena, n + 1, 1));
  if (n > 0) std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// ---- Blocks ----

XmlNodeBlock* block_create(XmlArena* arena, const char* name, size_t name_length, bool declaration) {
  void* room = arena_alloc(arena, sizeof(XmlNodeBlock));
  auto* block = new (room) XmlNodeBlock{};
  block->lpszName = name ? arena_copy_text(arena, name, name_length) : nullptr;
  block->fDeclaration = declaration ? 1 : 0;
  block->cRefs = 1;
  block->pArena = arena;
  arena_add_ref(arena);
  return block;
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

XmlNodeBlock* block_append_child(XmlNodeBlock* block, char* name, bool declaration) {
  void* room = arena_alloc(block->pArena, sizeof(XmlNodeBlock));
  auto* child = new (room) XmlNodeBlock{};
  child->lpszName = name;
  child->fDeclaration = declaration ? 1 : 0;
  child->pParentNode = block;
  child->cRefs = 1;  // the parent's child list
  child->pArena = block->pArena;
  arena_add_ref(child->pArena);
  append_order(block, block->cChildren, kXmlItemChild);
  list_append(block, block->rgChildren, block->cChildren, kChildrenList, kListStep, child);
  ++block->cChildren;
  return child;
}

void block_append_attribute(XmlNodeBlock* block, char* name, char* value) {
  append_order(block, block->cAttrs, kXmlItemAttribute);
  list_append(block, block->rgAttrs, block->cAttrs, kAttrsList, kListStep, XmlAttr{name, value});
  ++block->cAttrs;
}

void block_append_text(XmlNodeBlock* block, char* text) {
  append_order(block, block->cTexts, kXmlItemText);
  list_append(block, block->rgTexts, block->cTexts, kTextsList, kListStep, text);
  ++block->cTexts;
}

void block_append_clear_section(XmlNodeBlock* block, char* value, const char* open, const char* close) {
  append_order(block, block->cClears, kXmlItemClear);
  list_append(block, block->rgClears, block->cClears, kClearsList, kListStep, XmlClearSection{open, value, close});
  ++block->cClears;
}

void block_trim_lists(XmlNodeBlock* block) {
  int32_t items = block->cChildren + block->cTexts + block->cClears + block->cAttrs;
  list_trim(block, block->rgChildren, block->cChildren, kChildrenList, kListStep);
  list_trim(block, block->rgTexts, block->cTexts, kTextsList, kListStep);
  list_trim(block, block->rgClears, block->cClears, kClearsList, kListStep);
  list_trim(block, block->rgAttrs, block->cAttrs, kAttrsList, kListStep);
  list_trim(block, block->rgOrder, items, kOrderList, kOrderStep);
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

const char* XmlNode::get_name() const { return d ? d->lpszName : nullptr; }

bool XmlNode::is_declaration() const { return d && d->fDeclaration; }

int XmlNode::child_count() const { return d ? d->cChildren : 0; }

int XmlNode::child_count(const char* name) const {
  if (!d || name == nullptr) return 0;
  int n = 0;
  for (int32_t i = 0; i < d->cChildren; ++i) {
    if (ascii_iequals(d->rgChildren[i]->lpszName, name)) ++n;
  }
  return n;
}

XmlNode XmlNode::child_at(int i) const {
  if (!d || !in_range(i, d->cChildren)) return XmlNode();
  return XmlNode(d->rgChildren[i]);
}

XmlNode XmlNode::find_child_node(const char* name, int* position) const {
  if (!d) return XmlNode();
  int i = position ? *position : 0;
  if (i < 0) i = 0;
  for (; i < d->cChildren; ++i) {
    const char* child_name = d->rgChildren[i]->lpszName;
    trace_debug("pc->d->lpszName is %s\n", child_name);
    const char* colon = std::strchr(child_name, ':');
    const char* local = child_name;
    if (colon != nullptr) {
      local = colon + 1;
      trace_debug("temp is %s\n", local);
    }
    if (name != nullptr && ascii_iequals(local, name)) {
      if (position) *position = i + 1;
      return XmlNode(d->rgChildren[i]);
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
  return d->rgTexts[i];
}

int XmlNode::attribute_count() const { return d ? d->cAttrs : 0; }

XmlAttr XmlNode::attribute_at(int i) const {
  if (!d || !in_range(i, d->cAttrs)) return XmlAttr{};
  return d->rgAttrs[i];
}

const char* XmlNode::find_attribute(const char* name, int* position) const {
  if (!d || name == nullptr) return nullptr;
  int i = position ? *position : 0;
  if (i < 0) i = 0;
  for (; i < d->cAttrs; ++i) {
    if (ascii_iequals(d->rgAttrs[i].lpszName, name)) {
      if (position) *position = i + 1;
      return d->rgAttrs[i].lpszValue;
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
    if (ascii_iequals(d->rgAttrs[i].lpszName, name)) return true;
  }
  return false;
}

int XmlNode::clear_count() const { return d ? d->cClears : 0; }

XmlClearSection XmlNode::clear_at(int i) const {
  if (!d || !in_range(i, d->cClears)) return XmlClearSection{};
  return d->rgClears[i];
}

int XmlNode::item_count() const { return d ? d->cChildren + d->cTexts + d->cClears + d->cAttrs : 0; }

XmlItem XmlNode::item_at(int i) const {
  XmlItem item;
  if (!d || !in_range(i, item_count())) return item;
  int32_t entry = d->rgOrder[i];
  int32_t index = entry / 4;
  item.eKind = entry % 4;
  switch (item.eKind) {
    case kXmlItemChild: item.node = XmlNode(d->rgChildren[index]); break;
    case kXmlItemAttribute: item.attr = d->rgAttrs[index]; break;
    case kXmlItemText: item.lpszText = d->rgTexts[index]; break;
    default: item.clear = d->rgClears[index]; break;
  }
  return item;
}

// ---- Construction ----

XmlNode XmlNode::append_child(const char* name, bool declaration) {
  if (!d || name == nullptr) return XmlNode();
  char* copy = arena_copy_text(d->pArena, name, std::strlen(name));
  return XmlNode(block_append_child(d, copy, declaration));
}

XmlAttr XmlNode::append_attribute(const char* name, const char* value) {
  if (!d || name == nullptr) return XmlAttr{};
  char* name_copy = arena_copy_text(d->pArena, name, std::strlen(name));
  char* value_copy = value ? arena_copy_text(d->pArena, value, std::strlen(value)) : nullptr;
  block_append_attribute(d, name_copy, value_copy);
  return d->rgAttrs[d->cAttrs - 1];
}

const char* XmlNode::append_text(const char* text) {
  if (!d || text == nullptr) return nullptr;
  char* copy = arena_copy_text(d->pArena, text, std::strlen(text));
  block_append_text(d, copy);
  return copy;
}

XmlClearSection XmlNode::append_clear_section(const char* value, const char* open, const char* close) {
  if (!d || value == nullptr) return XmlClearSection{};
  char* copy = arena_copy_text(d->pArena, value, std::strlen(value));
  block_append_clear_section(d, copy, open, close);
  return d->rgClears[d->cClears - 1];
}

void XmlNode::trim_lists() {
  if (d) block_trim_lists(d);
}

}  // namespace quorv
