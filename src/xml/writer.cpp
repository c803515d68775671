// Writing a tree back as XML text. One measuring pass and one writing pass take the same
// decisions, so the text is allocated once at its exact length and written in place.
#include <cstring>

#include "xml/arena.h"
#include "xml/xml.h"

namespace quorv {
namespace {

// Writes into out at the running length, or only counts when out is null.
struct Output {
  char* out;
  size_t n = 0;

  void put(char c) {
    if (out) out[n] = c;
    ++n;
  }
  void put(const char* s, size_t length) {
    if (out && length > 0) std::memcpy(out + n, s, length);
    n += length;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void tabs(int count) {
    for (int i = 0; i < count; ++i) put('\t');
  }
  void encoded(const char* s);
};

const char* entity_for(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

// Encodes src at w (zero-terminated) and returns the end of the text, where the zero is.
char* encode_to(char* w, const char* src) {
  for (; src != nullptr && *src != '\0'; ++src) {
    if (const char* entity = entity_for(*src)) {
      size_t length = std::strlen(entity);
      std::memcpy(w, entity, length);
      w += length;
    } else {
      *w++ = *src;
    }
  }
  *w = '\0';
  return w;
}

void Output::encoded(const char* s) {
  if (out) {
    n = static_cast<size_t>(encode_to(out + n, s) - out);
  } else {
    n += encoded_length(s);
  }
}

}  // namespace

size_t encoded_length(const char* src) {
  if (src == nullptr) return 0;
  size_t n = 0;
  for (; *src != '\0'; ++src) {
    switch (*src) {
      case '"': case '\'': n += 6; break;
      case '&': n += 5; break;
      case '<': case '>': n += 4; break;
      default: n += 1; break;
    }
  }
  return n;
}

char* encode_entities(char* dest, const char* src) {
  encode_to(dest, src);
  return dest;
}

XmlText encode_entities_copy(const char* src) {
  XmlText text(new char[encoded_length(src) + 1]);
  encode_entities(text.get(), src);
  return text;
}

char* encode_entities_into(const char* src, XmlText* buffer, size_t* capacity) {
  size_t need = encoded_length(src) + 1;
  if (*buffer == nullptr || *capacity < need) {
    buffer->reset(new char[need]);
    *capacity = need;
  }
  return encode_entities(buffer->get(), src);
}

size_t write_element(const XmlNodeBlock* block, char* out, int depth) {
  Output o{out};
  const bool formatted = depth != -1;
  const int indent = formatted ? depth : 0;
  const char* name = block_name(block);
  const size_t name_length = name ? std::strlen(name) : 0;
  const bool named = name_length > 0;
  const bool declaration = block->fDeclaration != 0;
  const bool has_content = block->cChildren + block->cTexts + block->cClears > 0;

  if (named) {
    o.tabs(indent);
    o.put('<');
    if (declaration) o.put('?');
    o.put(name, name_length);
    for (int32_t i = 0; i < block->cAttrs; ++i) {
      const XmlAttr& a = block_attrs(block)[i];
      if (a.lpszName == nullptr || a.lpszName[0] == '\0') continue;
      o.put(' ');
      o.put(a.lpszName);
      // Written bare when it had no value, so that it reads back the same way.
      if (a.lpszValue != nullptr) {
        o.put("=\"", 2);
        o.encoded(a.lpszValue);
        o.put('"');
      }
    }
    if (declaration) {
      o.put("?>", 2);
      if (formatted) o.put('\n');
    } else if (has_content) {
      o.put('>');
      if (formatted) o.put('\n');
    }
  }

  // Declarations hold the rest of the document: their content stays at their own level.
  const int child_depth = !formatted ? -1 : (named && !declaration ? depth + 1 : depth);
  const int32_t items = block->cChildren + block->cTexts + block->cClears + block->cAttrs;
  for (int32_t i = 0; i < items; ++i) {
    int32_t entry = block->rgOrder[i];
    int32_t index = entry / 4;
    switch (entry % 4) {
      case kXmlItemChild:
        o.n += write_element(block_children(block)[index], out ? out + o.n : nullptr, child_depth);
        break;
      case kXmlItemText: {
        const char* text = block_texts(block)[index];
        if (text[0] == '\0') break;  // encodes to nothing
        if (formatted) o.tabs(depth + 1);
        o.encoded(text);
        if (formatted) o.put('\n');
        break;
      }
      case kXmlItemClear: {
        const XmlClearSection& c = block_clears(block)[index];
        if (c.lpszOpen != nullptr && c.lpszOpen[0] != '\0') {
          if (formatted) o.tabs(depth + 1);
          o.put(c.lpszOpen);
        }
        if (c.lpszValue != nullptr) o.put(c.lpszValue);
        if (c.lpszClose != nullptr) o.put(c.lpszClose);
        if (formatted) o.put('\n');
        break;
      }
      default:  // attributes are in the start tag
        break;
    }
  }

  if (named && !declaration) {
    if (has_content) {
      if (formatted && depth > 0) o.tabs(depth);
      o.put("</", 2);
      o.put(name, name_length);
      o.put('>');
    } else {
      o.put("/>", 2);
    }
    if (formatted) o.put('\n');
  }
  return o.n;
}

XmlText xml_to_string(const XmlNode& node, bool formatted, size_t* size) {
  if (node.is_empty()) {
    if (size) *size = 0;
    return nullptr;
  }
  const int depth = formatted ? 0 : -1;
  size_t n = write_element(node.d, nullptr, depth);
  XmlText text(new char[n + 1]);
  write_element(node.d, text.get(), depth);
  text[n] = '\0';
  if (size) *size = n;
  return text;
}

}  // namespace quorv
