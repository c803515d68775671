// The tokenizer, the recursive element parser and the parse entries. The source is read once,
// left to right; tokens are spans of it and only what is stored gets copied (into the tree's
// arena), so the source may go as soon as the parse returns.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/utf16.h"
#include "util/ascii.h"
#include "util/trace.h"
#include "xml/arena.h"
#include "xml/xml.h"

namespace quorv {
namespace {

constexpr XmlClearTag kClearTags[] = {
    {"<![CDATA[", "]]>"}, {"<PRE>", "</PRE>"}, {"<Script>", "</Script>"},
    {"<!--", "-->"},      {"<!DOCTYPE", ">"},  {nullptr, nullptr},
};

constexpr XmlClearTag kNoClearTags[] = {{nullptr, nullptr}};

constexpr bool all_open_with_angle(const XmlClearTag* tags) {
  for (; tags->lpszOpen != nullptr; ++tags) {
    if (tags->lpszOpen[0] != '<') return false;
  }
  return true;
}
static_assert(all_open_with_angle(kClearTags), "next_token looks for clear sections only at '<'");

enum TokenKind {
  kTokenText = 0,
  kTokenQuoted = 1,
  kTokenTagStart = 2,
  kTokenEndTagStart = 3,
  kTokenTagClose = 4,
  kTokenEquals = 5,
  kTokenDeclarationStart = 6,
  kTokenShortClose = 7,
  kTokenClear = 8,
  kTokenEnd = 9,
};

struct Token {
  TokenKind kind;
  size_t start;   // index in the source
  size_t length;
  const XmlClearTag* clear;  // kTokenClear: the table entry that matched
};

struct XmlParseState {
  const char* pszSource;
  size_t iPos;
  int32_t eError;
  const char* pszPendingEnd;  // name of an end tag that closed a node it did not name
  size_t cchPendingEnd;       // 0: no end tag pending
  bool fFirstCall;
  const XmlClearTag* pClearTags;
  XmlArena* pArena;
};

constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How a character ends a text run: not at all, by standing after it (consumed when it is
// whitespace), or, for '/', only when '>' follows.
enum class CharClass : uint8_t { kPlain, kEnd, kSpace, kSlash };

struct CharClasses {
  CharClass of[256];
  constexpr CharClasses() : of{} {
    for (CharClass& k : of) k = CharClass::kPlain;
    for (unsigned char c : {'\0', '<', '=', '>'}) of[c] = CharClass::kEnd;
    for (unsigned char c : {' ', '\t', '\n', '\r'}) of[c] = CharClass::kSpace;
    of[static_cast<unsigned char>('/')] = CharClass::kSlash;
  }
};
constexpr CharClasses kCharClass;

// The position never passes the terminating zero.
char read_char(XmlParseState& st) {
  char c = st.pszSource[st.iPos];
  if (c != '\0') ++st.iPos;
  return c;
}

// Returns the first character that is not whitespace (zero at the end), leaving the
// position just past it.
char skip_whitespace(XmlParseState& st) {
  char c;
  do {
    c = read_char(st);
  } while (is_whitespace(c));
  return c;
}

// Length of the span after moving its end back over whitespace.
size_t trim_trailing_whitespace(const char* span, size_t length) {
  while (length > 0 && is_whitespace(span[length - 1])) --length;
  return length;
}

Token next_token(XmlParseState& st) {
  const char* src = st.pszSource;
  char c = skip_whitespace(st);
  if (c == '\0') return Token{kTokenEnd, st.iPos, 0, nullptr};
  size_t start = st.iPos - 1;

  // Clear sections win over every other reading, in any state, in table order. They all open
  // with '<', and most tags differ from every opening text in their second character.
  for (const XmlClearTag* tag = c == '<' ? st.pClearTags : kNoClearTags; tag->lpszOpen != nullptr; ++tag) {
    const char* open = tag->lpszOpen;
    if (ascii_lower(c) != ascii_lower(open[0])) continue;
    if (open[1] != '\0' && ascii_lower(src[start + 1]) != ascii_lower(open[1])) continue;
    size_t n = std::strlen(open);
    if (ascii_iprefix(src + start, open, n)) {
      st.iPos = start + n;
      return Token{kTokenClear, start, 0, tag};
    }
  }

  switch (c) {
    case '"':
    case '\'': {
      size_t j = st.iPos;
      while (src[j] != c && src[j] != '<' && src[j] != '\0') ++j;
      if (src[j] == c) {
        st.iPos = j + 1;
        while (is_whitespace(src[st.iPos])) ++st.iPos;
        return Token{kTokenQuoted, start, j + 1 - start, nullptr};
      }
      break;  // unmatched: the quote begins a text run
    }
    case '=':
      return Token{kTokenEquals, start, 1, nullptr};
    case '>':
      return Token{kTokenTagClose, start, 1, nullptr};
    case '<':
      if (src[st.iPos] == '/') {
        ++st.iPos;
        return Token{kTokenEndTagStart, start, 2, nullptr};
      }
      if (src[st.iPos] == '?') {
        ++st.iPos;
        return Token{kTokenDeclarationStart, start, 2, nullptr};
      }
      return Token{kTokenTagStart, start, 1, nullptr};
    case '/':
      if (src[st.iPos] == '>') {
        ++st.iPos;
        return Token{kTokenShortClose, start, 2, nullptr};
      }
      break;
    default:
      break;
  }

  size_t i = st.iPos;
  for (;;) {
    CharClass k = kCharClass.of[static_cast<unsigned char>(src[i])];
    if (k == CharClass::kPlain) {
      ++i;
      continue;
    }
    if (k == CharClass::kSlash && src[i + 1] != '>') {
      ++i;
      continue;
    }
    break;
  }
  size_t length = i - start;
  st.iPos = kCharClass.of[static_cast<unsigned char>(src[i])] == CharClass::kSpace ? i + 1 : i;  // space consumed
  return Token{kTokenText, start, length, nullptr};
}

bool fail(XmlParseState& st, XmlErrorCode code) {
  st.eError = code;
  return false;
}

struct Entity {
  const char* name;  // after the '&', ';' included
  size_t length;
  char value;
};

constexpr Entity kEntities[] = {
    {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'},
};

const Entity* match_entity(const char* after_ampersand) {
  for (const Entity& e : kEntities) {
    if (ascii_iprefix(after_ampersand, e.name, e.length)) return &e;
  }
  return nullptr;
}

// A reference we do not know (&nbsp;, &#38;) comes from whatever device answered: it stays in
// the text as written, and the trace says so.
void trace_unknown_reference(const char* after_ampersand) {
  size_t n = 0;
  while (n < 11 && after_ampersand[n] != '\0') {
    if (after_ampersand[n++] == ';') break;
  }
  trace_debug("unknown escape character: '&%.*s'", static_cast<int>(n), after_ampersand);
}

// The span with the five predefined references replaced, as a new string in the arena. A
// reference may run past length (it is still consumed whole); the span's source is
// zero-terminated, so that never reads past the end.
char* decode_entities(XmlArena* arena, const char* span, size_t length) {
  if (span == nullptr) return nullptr;
  if (std::memchr(span, '&', length) == nullptr) return arena_copy_text(arena, span, length);
  size_t count = 0;
  for (size_t i = 0; i < length && span[i] != '\0'; ++count) {
    const Entity* e = span[i] == '&' ? match_entity(span + i + 1) : nullptr;
    if (e != nullptr) {
      i += 1 + e->length;
    } else {
      if (span[i] == '&') trace_unknown_reference(span + i + 1);
      ++i;
    }
  }
  auto* out = static_cast<char*>(arena_alloc(arena, count + 1));
  char* w = out;
  for (size_t i = 0; i < length && span[i] != '\0';) {
    const Entity* e = span[i] == '&' ? match_entity(span + i + 1) : nullptr;
    if (e != nullptr) {
      *w++ = e->value;
      i += 1 + e->length;
    } else {
      *w++ = span[i++];
    }
  }
  *w = '\0';
  return out;
}

// Whether the end-tag text (the source at the end tag's name) names the node: its name as a
// case-insensitive prefix, followed by a character that cannot continue a name.
bool end_tag_matches(const char* node_name, const char* end_text) {
  if (node_name == nullptr) return false;
  size_t n = std::strlen(node_name);
  if (!ascii_iprefix(end_text, node_name, n)) return false;
  switch (end_text[n]) {
    case '\n': case ' ': case '\t': case '\r': case '/': case '<': case '>': case '=':
      return true;
    default:
      return false;
  }
}

// The position is just past the opening text. On success it moves past the closing text.
bool read_clear_section(XmlNodeBlock* node, XmlParseState& st, const XmlClearTag* tag) {
  const char* from = st.pszSource + st.iPos;
  const char* found = std::strstr(from, tag->lpszClose);
  if (found == nullptr) return fail(st, kXmlUnmatchedEndTag);
  char* value = arena_copy_text(st.pArena, from, static_cast<size_t>(found - from));
  st.iPos = static_cast<size_t>(found - st.pszSource) + std::strlen(tag->lpszClose);
  block_append_clear_section(node, value, tag->lpszOpen, tag->lpszClose);
  return true;
}

void flush_text(XmlNodeBlock* node, XmlParseState& st, size_t from, size_t to, bool decode) {
  const char* span = st.pszSource + from;
  size_t length = trim_trailing_whitespace(span, to - from);
  char* text = decode ? decode_entities(st.pArena, span, length) : arena_copy_text(st.pArena, span, length);
  block_append_text(node, text);
}

// Parses the rest of one element: its attributes (unless this is the top-level call) and
// its content up to its end tag. Returns false on a failure (st.eError says which, or
// nothing when the source simply ended). depth is the node's level, 0 for the top node.
bool parse_element(XmlNodeBlock* node, XmlParseState& st, int depth) {
  enum class Mode { kContent, kStartTag };
  enum class Sub { kNameExpected, kNameRead, kEqualsRead };
  const char* src = st.pszSource;
  Mode mode = Mode::kStartTag;
  Sub sub = Sub::kNameExpected;
  bool pending = false;
  size_t pending_start = 0;
  size_t name_start = 0;
  size_t name_length = 0;
  if (st.fFirstCall) {
    st.fFirstCall = false;
    mode = Mode::kContent;
  }
  const bool declaration = node->fDeclaration != 0;

  for (;;) {
    Token t = next_token(st);
    if (t.kind == kTokenEnd) return false;

    if (mode == Mode::kContent) {
      switch (t.kind) {
        case kTokenText:
        case kTokenQuoted:
        case kTokenEquals:
          if (!pending) {
            pending = true;
            pending_start = t.start;
          }
          break;
        case kTokenTagStart:
        case kTokenDeclarationStart: {
          if (pending) flush_text(node, st, pending_start, t.start, false);
          pending = false;
          Token name = next_token(st);
          if (name.kind != kTokenText) return fail(st, kXmlMissingStartTagName);
          if (depth >= kXmlMaxDepth) return fail(st, kXmlInvalidTag);
          XmlNodeBlock* child =
              block_append_child(node, src + name.start, name.length, t.kind == kTokenDeclarationStart);
          if (!parse_element(child, st, depth + 1)) return false;
          if (st.cchPendingEnd > 0) {
            if (node->lpszName == 0) return fail(st, kXmlUnmatchedEndTag);
            if (end_tag_matches(block_name(node), st.pszPendingEnd)) {
              st.pszPendingEnd = nullptr;
              st.cchPendingEnd = 0;
            }
            return true;  // ended by a descendant's stray end tag: lists stay as they are
          }
          break;
        }
        case kTokenEndTagStart: {
          if (pending) flush_text(node, st, pending_start, t.start, true);
          pending = false;
          Token name = next_token(st);
          if (name.kind != kTokenText) return fail(st, kXmlMissingEndTagName);
          Token close = next_token(st);
          if (close.kind != kTokenTagClose) return fail(st, kXmlMissingEndTagName);
          if (!end_tag_matches(block_name(node), src + name.start)) {
            st.eError = kXmlUnmatchedEndTagWarning;
            st.pszPendingEnd = src + name.start;
            st.cchPendingEnd = name.length;
          }
          block_trim_lists(node);
          return true;
        }
        case kTokenClear:
          if (pending) flush_text(node, st, pending_start, t.start, false);
          pending = false;
          if (!read_clear_section(node, st, t.clear)) return false;
          break;
        default:  // tag close, short close
          return fail(st, kXmlUnexpectedToken);
      }
      continue;
    }

    switch (sub) {
      case Sub::kNameExpected:
        if (t.kind == kTokenText) {
          name_start = t.start;
          name_length = t.length;
          sub = Sub::kNameRead;
        } else if (t.kind == kTokenTagClose) {
          mode = Mode::kContent;
        } else if (t.kind == kTokenShortClose) {
          block_trim_lists(node);
          return true;
        } else {
          return fail(st, kXmlUnexpectedToken);
        }
        break;
      case Sub::kNameRead:
        if (t.kind == kTokenText) {
          block_append_attribute(node, arena_copy_text(st.pArena, src + name_start, name_length), nullptr);
          name_start = t.start;
          name_length = t.length;
        } else if (t.kind == kTokenTagClose || t.kind == kTokenShortClose) {
          // "<?xml version='1.0'?>": the '?' before '>' is no attribute.
          if (declaration && src[name_start + name_length - 1] == '?') --name_length;
          if (name_length > 0) {
            block_append_attribute(node, arena_copy_text(st.pArena, src + name_start, name_length), nullptr);
          }
          if (t.kind == kTokenShortClose) {
            block_trim_lists(node);
            return true;
          }
          mode = Mode::kContent;
        } else if (t.kind == kTokenEquals) {
          sub = Sub::kEqualsRead;
        } else {
          return fail(st, kXmlUnexpectedToken);
        }
        break;
      case Sub::kEqualsRead:
        if (t.kind == kTokenText || t.kind == kTokenQuoted) {
          size_t from = t.start;
          size_t length = t.length;
          if (declaration && src[from + length - 1] == '?') --length;
          if (t.kind == kTokenQuoted) {
            from += 1;
            length -= 2;
          }
          char* attr_name = arena_copy_text(st.pArena, src + name_start, name_length);
          block_append_attribute(node, attr_name, decode_entities(st.pArena, src + from, length));
          sub = Sub::kNameExpected;
        } else {
          return fail(st, kXmlUnexpectedToken);
        }
        break;
    }
  }
}

void locate_position(const char* text, size_t n, int32_t* line, int32_t* column) {
  int32_t l = 1;
  int32_t c = 1;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  *line = l;
  *column = c;
}

}  // namespace

const XmlClearTag* xml_clear_tags() { return kClearTags; }

const char* xml_error_text(int32_t code) {
  static const char* const kTexts[] = {
      "No error",
      "Warning: Unmatched end tag",
      "Error: No XML data",
      "Error: First token not start tag",
      "Error: Missing start tag name",
      "Error: Missing end tag name",
      "Error: Unmatched quote",
      "Error: Unmatched end tag",
      "Error: Unexpected token found",
      "Error: Invalid tag found",
      "Error: No elements found",
      "Error: File not found",
      "Error: First Tag not found",
  };
  if (code < 0 || code >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0])) return "Unknown";
  return kTexts[code];
}

XmlNode xml_parse_string(const char* text, const char* name, XmlParseResult* result) {
  if (text == nullptr) {
    if (result) *result = XmlParseResult{kXmlNoElements, 0, 0};
    return XmlNode();
  }
  XmlArena* arena = arena_create();
  XmlNode top(block_create(arena, nullptr, 0, false));
  block_release(top.d);  // the handle now holds the only reference

  XmlParseState st{text, 0, kXmlNoError, nullptr, 0, true, kClearTags, arena};
  parse_element(top.d, st, 0);  // how it ended is in st.eError
  arena_drop_spares(arena);

  XmlNode found;
  if (st.eError != kXmlNoError && st.eError != kXmlUnmatchedEndTagWarning) {
    // found stays empty; the partial tree goes with top
  } else if (name != nullptr && *name != '\0') {
    // Declarations hold the rest of the document, so the walk descends into them.
    const XmlNodeBlock* current = top.d;
    XmlNodeBlock* last = nullptr;
    for (int32_t i = 0; i < current->cChildren;) {
      last = block_children(current)[i];
      if (ascii_iequals(block_name(last), name)) break;
      if (last->fDeclaration) {
        current = last;
        i = 0;
      } else {
        ++i;
      }
    }
    found = XmlNode(last);
  } else {
    found = top;
  }

  if (result != nullptr) {
    result->eCode = st.eError;
    if (st.eError != kXmlNoError && st.eError != kXmlUnmatchedEndTagWarning) {
      locate_position(text, st.iPos, &result->iLine, &result->iColumn);
    }
  }
  return found;
}

XmlNode xml_parse_file(const char* path, const char* name, XmlParseResult* result) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    if (result) *result = XmlParseResult{kXmlFileNotFound, 0, 0};
    return XmlNode();
  }
  // Read to the end rather than trusting a seek: a pipe or a growing file has no size.
  std::string bytes;
  char chunk[16384];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  bool failed = std::ferror(f) != 0;  // a directory opens but cannot be read
  std::fclose(f);
  if (failed) {
    if (result) *result = XmlParseResult{kXmlFileNotFound, 0, 0};
    return XmlNode();
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t probe = bytes.size() < 10000 ? bytes.size() : 10000;
  platform::Utf16Order order = platform::detect_utf16(raw, probe);
  if (order != platform::Utf16Order::kNone) {
    std::string converted = platform::utf16_to_narrow(raw, bytes.size() / 2, order);
    return xml_parse_string(converted.c_str(), name, result);
  }
  return xml_parse_string(bytes.c_str(), name, result);
}

XmlNode xml_open_file_or_exit(const char* path, const char* name) {
  XmlParseResult result;
  XmlNode node = xml_parse_file(path, name, &result);
  if (result.eCode != kXmlNoError) {
    std::printf("XML Parsing error inside file '%s'.\nError: %s\nAt line %i, column %i.\n", path ? path : "",
                xml_error_text(result.eCode), result.iLine, result.iColumn);
    std::fflush(stdout);
    std::exit(255);
  }
  return node;
}

}  // namespace quorv
