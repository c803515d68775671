// Reading a tree: every query, its neutral results, prefixes, positions and handle sharing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/trace.h"
#include "xml/describe.h"
#include "xml/xml.h"

namespace quorv {
namespace {

using testing::describe;

// A default-constructed node has no block behind it, yet each query must answer with null, zero,
// false or another empty value instead of failing.
TEST(XmlQueries, EmptyNodeAnswersNeutrally) {
  XmlNode empty;
  // Preset to a value other than 0, so that the check after the failed search proves the position
  // was left alone.
  int position = 3;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(nullptr, empty.get_name());
  EXPECT_FALSE(empty.is_declaration());
  EXPECT_EQ(0, empty.child_count());
  EXPECT_EQ(0, empty.child_count("a"));
  EXPECT_TRUE(empty.child_at(0).is_empty());
  EXPECT_TRUE(empty.find_child_node("a", &position).is_empty());
  EXPECT_EQ(3, position);
  EXPECT_TRUE(empty.get_child_node("a", 0).is_empty());
  EXPECT_EQ(0, empty.text_count());
  EXPECT_EQ(nullptr, empty.get_text(0));
  EXPECT_EQ(0, empty.attribute_count());
  EXPECT_EQ(nullptr, empty.attribute_at(0).lpszName);
  EXPECT_EQ(nullptr, empty.find_attribute("a", &position));
  EXPECT_EQ(nullptr, empty.get_attribute("a", 0));
  EXPECT_FALSE(empty.has_attribute("a"));
  EXPECT_EQ(0, empty.clear_count());
  EXPECT_EQ(nullptr, empty.clear_at(0).lpszValue);
  EXPECT_EQ(0, empty.item_count());
  EXPECT_EQ(kXmlItemNone, empty.item_at(0).eKind);
  // Chains through missing nodes stay safe.
  EXPECT_TRUE(empty.get_child_node("a").find_child_node("b").child_at(2).is_empty());
}

TEST(XmlQueries, OutOfRangeIndexesAreNeutral) {
  XmlNode a = xml_parse_string("<a k='v'>t<b/><!--c--></a>", "a");
  ASSERT_EQ("a(@k=v 't' b() {<!--|c|-->})", describe(a));
  // Each of the four lists holds exactly one entry, so 1 is the first index past the end and -1
  // the last one before the start.
  for (int i : {-1, 1, 1000, -1000}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(a.child_at(i).is_empty());
    EXPECT_EQ(nullptr, a.get_text(i));
    XmlAttr attr = a.attribute_at(i);
    EXPECT_EQ(nullptr, attr.lpszName);
    EXPECT_EQ(nullptr, attr.lpszValue);
    XmlClearSection clear = a.clear_at(i);
    EXPECT_EQ(nullptr, clear.lpszOpen);
    EXPECT_EQ(nullptr, clear.lpszValue);
    EXPECT_EQ(nullptr, clear.lpszClose);
  }
  // item_at numbers the items of all kinds together, here 0 to 3, so 1 is a valid index and 4 is
  // the first one out of range.
  for (int i : {-1, 4, 1000}) EXPECT_EQ(kXmlItemNone, a.item_at(i).eKind);
}

TEST(XmlQueries, ItemsInDocumentOrder) {
  XmlNode a = xml_parse_string("<a k='v'>t<b/><!--c--></a>", "a");
  ASSERT_EQ(4, a.item_count());
  // One numbering runs over all kinds, and eKind tells which member of the item to read: attr,
  // lpszText, node or clear.
  XmlItem attr = a.item_at(0), text = a.item_at(1), child = a.item_at(2), clear = a.item_at(3);
  EXPECT_EQ(kXmlItemAttribute, attr.eKind);
  EXPECT_STREQ("k", attr.attr.lpszName);
  EXPECT_STREQ("v", attr.attr.lpszValue);
  EXPECT_EQ(kXmlItemText, text.eKind);
  EXPECT_STREQ("t", text.lpszText);
  EXPECT_EQ(kXmlItemChild, child.eKind);
  EXPECT_STREQ("b", child.node.get_name());
  EXPECT_EQ(kXmlItemClear, clear.eKind);
  EXPECT_STREQ("<!--", clear.clear.lpszOpen);
  EXPECT_STREQ("c", clear.clear.lpszValue);
  EXPECT_STREQ("-->", clear.clear.lpszClose);
  EXPECT_EQ(1, a.attribute_count());
  EXPECT_EQ(1, a.text_count());
  EXPECT_EQ(1, a.child_count());
  EXPECT_EQ(1, a.clear_count());
  EXPECT_STREQ("a", a.get_name());
  EXPECT_FALSE(a.is_declaration());
  EXPECT_TRUE(xml_parse_string("<?xml?>").child_at(0).is_declaration());
}

// find_child_node compares the local part (after the first ':') of each child's name.
TEST(XmlQueries, FindChildNodeByLocalName) {
  // The children have indexes 0 to 5 in this order; the positions in the table below refer to
  // them.
  XmlNode r = xml_parse_string("<r><s:Body/><Body/><SOAP-ENV:BODY/><a:b:c/><s:/><body/></r>", "r");
  struct Case {
    const char* name;
    int start;
    const char* found;  // null: the empty node
    int position;       // afterwards
  };
  // The position goes in as the index to start from and comes out one past the match, ready for
  // the next search; a miss leaves it as it was. "BODY" from 3 passes a:b:c and s: and matches
  // body at 5, which gives 6. Only the child's name loses its prefix, so "s:Body" finds nothing,
  // while "b:c" matches because a:b:c is cut at its first colon. The empty name matches s:, whose
  // local part is empty.
  const Case cases[] = {
      {"Body", 0, "s:Body", 1},
      {"Body", 1, "Body", 2},
      {"body", 2, "SOAP-ENV:BODY", 3},
      {"BODY", 3, "body", 6},
      {"Body", 6, nullptr, 6},
      {"Body", 100, nullptr, 100},
      {"s:Body", 0, nullptr, 0},
      {"b:c", 0, "a:b:c", 4},
      {"c", 0, nullptr, 0},
      {"", 0, "s:", 5},
      {nullptr, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " from " + std::to_string(c.start));
    int position = c.start;
    XmlNode found = r.find_child_node(c.name, &position);
    if (c.found) {
      EXPECT_STREQ(c.found, found.get_name());
    } else {
      EXPECT_TRUE(found.is_empty());
    }
    EXPECT_EQ(c.position, position);
  }
  EXPECT_STREQ("s:Body", r.find_child_node("body").get_name());
}

TEST(XmlQueries, NthChildAndCounts) {
  XmlNode sl = xml_parse_string("<sl><service>0</service><x:service>1</x:service><service>2</service></sl>", "sl");
  struct Case {
    int n;
    const char* text;  // null: the empty node
  };
  // n counts matching children from 0, and the prefixed x:service is one of them, as number 1.
  // Negative numbers act like 0, while a number past the last match gives the empty node.
  for (Case c : {Case{0, "0"}, Case{1, "1"}, Case{2, "2"}, Case{3, nullptr}, Case{-1, "0"}, Case{-100, "0"}}) {
    SCOPED_TRACE(c.n);
    XmlNode s = sl.get_child_node("service", c.n);
    if (c.text) {
      EXPECT_STREQ(c.text, s.get_text(0));
    } else {
      EXPECT_TRUE(s.is_empty());
    }
  }
  // child_count compares whole names: the prefixed child does not count.
  EXPECT_EQ(2, sl.child_count("SERVICE"));
  EXPECT_EQ(1, sl.child_count("x:service"));
  EXPECT_EQ(0, sl.child_count("x"));
  // A null name counts nothing, unlike the call without an argument, which counts all the
  // children.
  EXPECT_EQ(0, sl.child_count(nullptr));
  EXPECT_EQ(3, sl.child_count());
  EXPECT_STREQ("service", sl.child_at(2).get_name());

  // Case is ignored but the prefix is not: Body and body count, s:Body does not, although
  // find_child_node would match all three.
  XmlNode b = xml_parse_string("<r><s:Body/><Body/><body/></r>", "r");
  EXPECT_EQ(2, b.child_count("Body"));
}

TEST(XmlQueries, TextsAndAttributes) {
  EXPECT_EQ(nullptr, xml_parse_string("<a><b/></a>", "a").get_text(0));
  XmlNode a = xml_parse_string("<a>x<b/>y</a>", "a");
  EXPECT_EQ(2, a.text_count());
  EXPECT_STREQ("y", a.get_text(1));

  // The attributes have indexes b 0, k 1, K 2, k 3 and c 4. As b has no value, find_attribute
  // gives null for it just as for a missing name, and only has_attribute tells the two apart; c=''
  // gives an empty string instead.
  XmlNode e = xml_parse_string("<e b k='1' K='2' k='3' c=''/>", "e");
  EXPECT_EQ(nullptr, e.find_attribute("b"));
  EXPECT_TRUE(e.has_attribute("B"));
  EXPECT_FALSE(e.has_attribute("z"));
  EXPECT_FALSE(e.has_attribute(nullptr));
  EXPECT_STREQ("", e.find_attribute("c"));
  EXPECT_EQ(nullptr, e.find_attribute(nullptr));
  struct Case {
    int start;
    const char* value;
    int position;
  };
  // The position works as in find_child_node: from 0 the search passes b, matches k at 1 and
  // leaves 2. From 4 there is only c, so the position stays 4. A negative start acts like 0.
  for (Case c : {Case{0, "1", 2}, Case{2, "2", 3}, Case{3, "3", 4}, Case{4, nullptr, 4}, Case{-5, "1", 2}}) {
    SCOPED_TRACE(c.start);
    int position = c.start;
    const char* v = e.find_attribute("k", &position);
    // Null is turned into a text on both sides because a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(c.value ? std::string(c.value) : "(null)", v ? std::string(v) : "(null)");
    EXPECT_EQ(c.position, position);
  }
  // The number counts matches of the name, not places in the attribute list: 2 is the third k,
  // which has index 3.
  EXPECT_STREQ("1", e.get_attribute("k", 0));
  EXPECT_STREQ("3", e.get_attribute("k", 2));
  EXPECT_EQ(nullptr, e.get_attribute("k", 3));
  EXPECT_STREQ("1", e.get_attribute("k", -1));
  XmlAttr second = e.attribute_at(1);
  EXPECT_STREQ("k", second.lpszName);
  EXPECT_STREQ("1", second.lpszValue);
  // A null value alone does not mean the index was out of range; for that lpszName is null as
  // well.
  EXPECT_EQ(nullptr, e.attribute_at(0).lpszValue);
}

// The trace sink is a plain function without a context argument, so it reaches the test's local
// vector through this global. The pointer must be set for as long as the sink is installed, since
// collect() uses it unchecked.
std::vector<std::string>* g_lines = nullptr;
void collect(const char* line) { g_lines->push_back(line); }

TEST(XmlQueries, FindChildNodeTracesWhatItCompares) {
  XmlNode r = xml_parse_string("<r><a/><s:Body/></r>", "r");
  std::vector<std::string> lines;
  g_lines = &lines;
  set_trace_sink_for_testing(collect);
  XmlNode body = r.get_child_node("Body", 0);
  // The sink goes first and the pointer after it; in the other order a trace in between would
  // write through null.
  set_trace_sink_for_testing(nullptr);
  g_lines = nullptr;
  EXPECT_STREQ("s:Body", body.get_name());
  // Each child compared is traced with its whole name, and a "temp is" line with the local part
  // follows only for a name with a prefix, so a has one line and s:Body two.
  EXPECT_EQ((std::vector<std::string>{"pc->d->lpszName is a\n", "pc->d->lpszName is s:Body\n", "temp is Body\n"}),
            lines);
}

// Handles share blocks; an inner handle keeps its subtree alive after the top goes, without
// a parent. ASan sees any block freed too early or never.
TEST(XmlQueries, HandlesShareAndOutliveTheTop) {
  // Declared outside the block so that it outlives top, a and the other handles.
  XmlNode b;
  {
    XmlNode top = xml_parse_string("<a><b x='1'>t<c/></b></a>");
    XmlNode a = top.child_at(0);
    EXPECT_EQ(top.d, a.d->pParentNode);
    b = a.child_at(0);
    EXPECT_EQ(a.d, b.d->pParentNode);
    EXPECT_EQ(2, b.d->cRefs);  // the list entry and b
    XmlNode copy = b;
    EXPECT_EQ(copy.d, b.d);
    EXPECT_EQ(3, b.d->cRefs);
    XmlNode& same = copy;  // through a reference: clang refuses a plain self-assignment
    copy = same;
    EXPECT_EQ(3, b.d->cRefs);
    // Assigning over a handle gives up its old block, so b's count falls from 3 back to 2.
    copy = a;
    EXPECT_EQ(2, b.d->cRefs);
    // The move hands over the block and leaves copy empty, so b's block is not involved and its
    // count stays 2.
    XmlNode moved = std::move(copy);
    EXPECT_TRUE(copy.is_empty());
    EXPECT_EQ(a.d, moved.d);
  }
  // With the top and a gone, the list entry that held b is gone too, leaving b as the one
  // reference. The parent pointer must be cleared, as it would otherwise point to a freed block.
  EXPECT_EQ(nullptr, b.d->pParentNode);
  EXPECT_EQ(1, b.d->cRefs);
  EXPECT_EQ("b(@x=1 't' c())", describe(b));
  // Only the link upwards is cut; inside the surviving subtree, c still points to b as its parent.
  EXPECT_EQ(b.d, b.child_at(0).d->pParentNode);
}

}  // namespace
}  // namespace quorv
