// Whatever a device sends: parse it, ask every question of every node, write it back and
// read the text again. Crashes, sanitizer reports and broken invariants (trap) are findings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/xml.h"

namespace {

using quorv::XmlNode;

// Unlike assert, the trap stays active when NDEBUG is defined, so a broken invariant ends the run
// in any build.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Lists agree with their counts and with the document order.
void check_order(const XmlNode& n) {
  const quorv::XmlNodeBlock* b = n.d;
  int32_t next[4] = {0, 0, 0, 0};
  for (int i = 0; i < n.item_count(); ++i) {
    int32_t e = b->rgOrder[i];
    // An entry packs a list kind in its remainder by 4 (0 child, 1 attribute, 2 text, 3 clear) and
    // the index within that list in its quotient. Entries 1, 0, 2, 4 read as attribute 0, child 0,
    // text 0, child 1, and leave next at {2, 1, 1, 0}. The sign is tested first because a negative
    // remainder would index before next.
    check(e >= 0 && e / 4 == next[e % 4]);
    ++next[e % 4];
  }
  check(next[0] == b->cChildren && next[1] == b->cAttrs && next[2] == b->cTexts && next[3] == b->cClears);
}

void visit(const XmlNode& n) {
  if (n.is_empty()) return;
  check_order(n);
  const char* name = n.get_name();
  (void)n.is_declaration();
  // The loops start at -1 and run to the count itself, so each accessor also gets an index just
  // outside either end.
  for (int i = -1; i <= n.item_count(); ++i) {
    quorv::XmlItem item = n.item_at(i);
    check(item.eKind >= 0 && item.eKind <= 4);
  }
  for (int i = -1; i <= n.text_count(); ++i) {
    const char* t = n.get_text(i);
    if (t) check(std::strlen(t) < (1u << 30));
  }
  for (int i = -1; i <= n.attribute_count(); ++i) {
    quorv::XmlAttr a = n.attribute_at(i);
    if (a.lpszName == nullptr) continue;
    int position = 0;
    (void)n.find_attribute(a.lpszName, &position);
    // The search starts at 0 and leaves position one past its match. With attributes a, b, a, the
    // lookup for i = 2 stops at the first a and gives 1, hence a range and not equality. At i = -1
    // the range is empty, so a name returned there traps.
    check(position >= 1 && position <= i + 1);
    check(n.has_attribute(a.lpszName));
    (void)n.get_attribute(a.lpszName, 1);
  }
  for (int i = -1; i <= n.clear_count(); ++i) (void)n.clear_at(i);
  check(n.child_at(-1).is_empty() && n.child_at(n.child_count()).is_empty());
  for (int i = 0; i < n.child_count(); ++i) {
    XmlNode c = n.child_at(i);
    check(c.d->pParentNode == n.d);
    const char* child_name = c.get_name();
    check(n.child_count(child_name) >= 1);
    const char* colon = std::strchr(child_name, ':');
    const char* local = colon ? colon + 1 : child_name;
    // Starting at i makes this child the first candidate; from 0, an earlier sibling with the same
    // local name would be found instead.
    int position = i;
    check(n.find_child_node(local, &position).d == c.d && position == i + 1);
    (void)n.get_child_node(local, 2);
    visit(c);
  }
  (void)n.child_count(name);
}

void write_and_reread(const XmlNode& n) {
  for (bool formatted : {false, true}) {
    size_t size = 0;
    quorv::XmlText text = quorv::xml_to_string(n, formatted, &size);
    if (n.is_empty()) {
      check(text == nullptr && size == 0);
      continue;
    }
    // Equality shows that size leaves out the terminator and that the text holds no zero byte
    // before it.
    check(text != nullptr && std::strlen(text.get()) == size);
    quorv::XmlParseResult result;
    (void)quorv::xml_parse_string(text.get(), nullptr, &result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated copy
  quorv::XmlParseResult result;
  XmlNode top = quorv::xml_parse_string(text.c_str(), nullptr, &result);
  check(result.eCode >= 0 && result.eCode <= 12);
  // Codes 0 and 1 must come with a tree, codes 2 to 12 with an empty node.
  check(top.is_empty() == (result.eCode >= 2));
  visit(top);
  write_and_reread(top);

  // The walk the gateway client relies on, and a subtree outliving its top node.
  XmlNode env = quorv::xml_parse_string(text.c_str(), "Envelope");
  XmlNode body = env.find_child_node("Body");
  top = XmlNode();
  // body comes from the second parse, so this release, not the one of top, leaves it to keep its
  // own nodes alive for the visit below.
  env = XmlNode();
  visit(body);
  write_and_reread(body);
  return 0;
}
