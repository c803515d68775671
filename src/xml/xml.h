// A small, forgiving, non-validating XML reader and writer for the documents an Internet
// gateway sends (device descriptions, SOAP answers). Text goes in through xml_parse_string,
// comes out as a tree of reference-counted elements read with the XmlNode queries, and can be
// written back with xml_to_string. Nothing here throws, locks or prints, except
// xml_open_file_or_exit, whose job is to print and end the process.
//
// Threads: a tree and every handle into it belong to one thread at a time (reference counts
// are plain integers). Different trees may be used on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorv {

// Input from the network gets a nesting limit: the parser recurses once per level, and a
// document that nests deeper than any gateway description is an attack on the stack.
inline constexpr int kXmlMaxDepth = 256;

// Parse result codes. Only 0 and 1 leave a tree; kXmlInvalidTag is what a document nested
// deeper than kXmlMaxDepth yields.
enum XmlErrorCode : int32_t {
  kXmlNoError = 0,
  kXmlUnmatchedEndTagWarning = 1,  // an end tag did not name the element it ended
  kXmlNoData = 2,                  // never set
  kXmlFirstTokenNotStartTag = 3,   // never set
  kXmlMissingStartTagName = 4,     // "<" or "<?" not followed by a name
  kXmlMissingEndTagName = 5,       // "</" not followed by a name, or the name not by ">"
  kXmlUnmatchedQuote = 6,          // never set (an unmatched quote is read as text)
  kXmlUnmatchedEndTag = 7,         // stray end tag reached the top, or unclosed clear section
  kXmlUnexpectedToken = 8,         // a token the current state does not accept
  kXmlInvalidTag = 9,              // an element nested deeper than kXmlMaxDepth
  kXmlNoElements = 10,             // no text given
  kXmlFileNotFound = 11,           // the file could not be opened
  kXmlFirstTagNotFound = 12,       // never set
};

// Filled by the parse entries when the caller passes one. Line and column are 1-based and
// name where reading stopped; they are 0 and 0 for codes 10 and 11, and left as they were
// for codes 0 and 1.
struct XmlParseResult {
  int32_t eCode = 0;
  int32_t iLine = 0;
  int32_t iColumn = 0;
};

// An attribute. lpszValue is null for an attribute written without "=" (as b in <a b>),
// which is not the same as an empty value (<a b="">).
struct XmlAttr {
  const char* lpszName = nullptr;
  const char* lpszValue = nullptr;
};

// A comment, CDATA block or similar kept verbatim. The opening and closing texts point to
// static strings (the parser's table, or what the caller of append_clear_section passed);
// the value is owned by the element that lists the section.
struct XmlClearSection {
  const char* lpszOpen = nullptr;
  const char* lpszValue = nullptr;
  const char* lpszClose = nullptr;
};

// One entry of the table of clear sections the parser knows (see xml_clear_tags()).
struct XmlClearTag {
  const char* lpszOpen;
  const char* lpszClose;
};

// The fixed table, searched in order, ending with an entry whose texts are both null:
// CDATA, <PRE>, <Script>, comments and <!DOCTYPE ...>.
const XmlClearTag* xml_clear_tags();

// Kinds of the entries of rgOrder and of XmlItem.
enum XmlItemKind : int32_t {
  kXmlItemChild = 0,
  kXmlItemAttribute = 1,
  kXmlItemText = 2,
  kXmlItemClear = 3,
  kXmlItemNone = 4,  // only in XmlItem: no such item
};

struct XmlArena;  // where a tree's strings and blocks live (private to the xml library)

// One element. Reached through XmlNode handles; read it through the queries rather than
// the fields: the name and the lists are stored compactly (a tree of many small elements must
// stay within a small multiple of its source), so only the counts, rgOrder, pParentNode and
// cRefs can be used as they stand. Every string it lists is its own copy (nothing points into
// the parsed source), valid while any handle keeps the block alive.
struct XmlNodeBlock {
  // Where the name starts, in bytes from the start of this block (it is stored right behind
  // it); 0 when there is no name, which is only the case for the parser's top node. The name
  // is kept as written, prefix included.
  uint8_t lpszName;
  uint8_t fDeclaration;  // 1 when opened with "<?"
  // 1 when the lists have been trimmed to their exact lengths (they then live in the arena);
  // 0 while they may still grow (heap buffer with room to spare, or none yet).
  uint8_t fTrimmed;
  int32_t cChildren;
  int32_t cTexts;
  int32_t cClears;
  int32_t cAttrs;
  // The five lists of an element share one buffer, which starts with rgOrder; these give where
  // the other four start in it, counted in units of 8 bytes from rgOrder.
  uint32_t rgChildren;  // XmlNodeBlock* entries; each holds one reference to its block
  uint32_t rgTexts;     // char* entries
  uint32_t rgClears;    // XmlClearSection entries
  uint32_t rgAttrs;     // XmlAttr entries
  int32_t cRefs;        // handles (and the parent's child entry) sharing this block
  int32_t* rgOrder;     // index * 4 + kind, one entry per child/attribute/text/clear, document order
  XmlNodeBlock* pParentNode;  // null for the top node, and once the parent is destroyed
};

class XmlNode;

// The result of XmlNode::item_at. Only the field of eKind is meaningful; its strings are the
// block's own.
struct XmlItem;

// Handle of an element. Copies share the block; the default-constructed handle is the empty
// node, which stands for every missing node and answers every query with a neutral result
// (0, null, false, the empty node). Handles are cheap to copy and never copy a subtree.
class XmlNode {
 public:
  XmlNode() = default;
  // Shares block (adds a reference); a null block gives the empty node.
  explicit XmlNode(XmlNodeBlock* block);
  XmlNode(const XmlNode& other);
  XmlNode(XmlNode&& other) noexcept;
  XmlNode& operator=(const XmlNode& other);
  XmlNode& operator=(XmlNode&& other) noexcept;
  ~XmlNode();

  // --- Queries. Strings returned belong to the block; never free them. ---
  bool is_empty() const { return d == nullptr; }
  const char* get_name() const;
  bool is_declaration() const;

  int child_count() const;
  // Children whose whole name equals name, case-insensitively; prefixes are not removed.
  int child_count(const char* name) const;
  XmlNode child_at(int i) const;
  // First child at or after *position (0 when position is null) whose local name (the part
  // after the first ':', or the whole name) equals name, case-insensitively. On a match
  // *position becomes the child's index + 1; otherwise it is left alone. A null name matches
  // nothing. Traces each name it looks at through trace_debug.
  XmlNode find_child_node(const char* name, int* position = nullptr) const;
  // The n-th (from 0) child that find_child_node would match; n <= 0 gives the first.
  XmlNode get_child_node(const char* name, int n = 0) const;

  int text_count() const;
  const char* get_text(int i) const;

  int attribute_count() const;
  XmlAttr attribute_at(int i) const;
  // Value of the first attribute at or after *position whose whole name equals name
  // (case-insensitive); null when none, and also when it was written without a value.
  const char* find_attribute(const char* name, int* position = nullptr) const;
  const char* get_attribute(const char* name, int n = 0) const;
  bool has_attribute(const char* name) const;

  int clear_count() const;
  XmlClearSection clear_at(int i) const;

  // Every child, attribute, text piece and clear section, in document order.
  int item_count() const;
  XmlItem item_at(int i) const;

  // --- Construction (what the parser builds with). Each appends at the end of its list and
  // records the document order. Strings are copied into the tree. On the empty node they do
  // nothing and return the neutral result. ---
  // The new child, or the empty node when name is null.
  XmlNode append_child(const char* name, bool declaration);
  // The stored attribute (value may be null), or an attribute of two nulls when name is null.
  XmlAttr append_attribute(const char* name, const char* value);
  // The stored copy, or null when text is null.
  const char* append_text(const char* text);
  // open and close are kept as pointers: pass static strings. All-null when value is null.
  XmlClearSection append_clear_section(const char* value, const char* open, const char* close);
  // Drops the spare room of every list; later appends grow them again.
  void trim_lists();

  XmlNodeBlock* d = nullptr;
};

struct XmlItem {
  int32_t eKind = kXmlItemNone;
  XmlNode node;          // kXmlItemChild
  XmlAttr attr;          // kXmlItemAttribute
  const char* lpszText = nullptr;  // kXmlItemText
  XmlClearSection clear;           // kXmlItemClear
};

// Parses a zero-terminated text (null is allowed: code 10). Text before the first tag (an
// HTTP head, for instance) becomes a text piece of the top node. With name null or empty the
// result is the top node, a nameless element holding the whole document; otherwise the walk
// descends through the top node's children (and into declarations such as <?xml ...?>, which
// hold the rest of the document) and returns the first element whose whole name equals name,
// or the last element it looked at. On codes 2 and above the result is the empty node.
// Unknown entity references (&nbsp;, &#38;) are kept as written and traced.
XmlNode xml_parse_string(const char* text, const char* name = nullptr, XmlParseResult* result = nullptr);

// Reads the whole file and parses it like xml_parse_string; UTF-16 files are converted to
// UTF-8 first. A file that cannot be opened gives the empty node and code 11.
XmlNode xml_parse_file(const char* path, const char* name = nullptr, XmlParseResult* result = nullptr);

// xml_parse_file for programs that cannot go on without the document: on any code but 0
// (warnings included) prints "XML Parsing error inside file ..." to standard output and ends
// the process with status 255. Line and column print as 0 for code 1.
XmlNode xml_open_file_or_exit(const char* path, const char* name = nullptr);

// The fixed message of a code; "Unknown" for any other value.
const char* xml_error_text(int32_t code);

// --- Writing ---

// Owned text from the writer and the encoding conveniences.
using XmlText = std::unique_ptr<char[]>;

// The node and its subtree as zero-terminated XML: compact (no line breaks) or formatted (one
// tab per level, a line feed after every tag, text and clear section). One allocation. The
// empty node gives null. *size (when given) receives the length without the zero.
XmlText xml_to_string(const XmlNode& node, bool formatted, size_t* size = nullptr);

// Writes block and its subtree into out (or, with out null, only measures) and returns the
// number of characters. depth is -1 for compact output, else the nesting level (0 at the
// top). Writes no terminating zero; out must hold the measured length plus one.
size_t write_element(const XmlNodeBlock* block, char* out, int depth);

// Copies src to dest with " & ' < > written as &quot; &amp; &apos; &lt; &gt;, zero-terminated;
// dest must hold encoded_length(src) + 1 bytes. Returns dest.
char* encode_entities(char* dest, const char* src);
// Length of the encoded text (0 for null or empty).
size_t encoded_length(const char* src);
// encode_entities into a new allocation of encoded_length(src) + 1 bytes.
XmlText encode_entities_copy(const char* src);
// encode_entities into a reusable buffer; when *capacity is below encoded_length(src) + 1 the
// buffer is first replaced by one of exactly that size and *capacity updated. Returns the text.
char* encode_entities_into(const char* src, XmlText* buffer, size_t* capacity);

}  // namespace quorv
