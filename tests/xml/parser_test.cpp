// Parsing: tree shapes, texts, attributes, clear sections, error codes and positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/trace.h"
#include "xml/describe.h"
#include "xml/xml.h"

namespace quorv {
namespace {

using testing::describe;

constexpr int kUntouched = -7;  // line/column preset: codes 0 and 1 leave them alone

struct ParseCase {
  const char* input;
  const char* name;   // element to descend to, or null for the whole tree
  int code;
  const char* tree;   // describe() of the result
  int line = kUntouched;
  int column = kUntouched;
};

const ParseCase kParseCases[] = {
    {nullptr, nullptr, 10, "<empty>", 0, 0},
    {"", nullptr, 0, "#top()"},
    {"", "a", 0, "<empty>"},
    {" \t\r\n ", nullptr, 0, "#top()"},
    // Mismatched end tags end the innermost element and climb until one matches.
    {"<a></b>", nullptr, 7, "<empty>", 1, 8},
    {"<a><b></a>", nullptr, 1, "#top(a(b()))"},
    {"<a><b><c></b></a>", nullptr, 1, "#top(a(b(c())))"},
    {"<a><b></c></a>", nullptr, 7, "<empty>", 1, 11},
    {"<a/></b><c/>", nullptr, 1, "#top(a())"},
    {"<?xml version='1.0'?><a/></b>", nullptr, 7, "<empty>", 1, 30},
    {"<a>\r\n<b></c>", nullptr, 7, "<empty>", 2, 8},
    {"<A></a>", nullptr, 0, "#top(A())"},
    {"< a >x</ a >", nullptr, 0, "#top(a('x'))"},
    {"<ab></a>", nullptr, 7, "<empty>", 1, 9},
    {"<a></ab>", nullptr, 7, "<empty>", 1, 9},
    // Texts: trimmed at the end, inner whitespace kept, decoded only when an end tag ends them.
    {"<a>  hi  there  </a>", nullptr, 0, "#top(a('hi  there'))"},
    {"<a>x &amp; y</a>", nullptr, 0, "#top(a('x & y'))"},
    {"<a>x &amp; y<b/></a>", nullptr, 0, "#top(a('x &amp; y' b()))"},
    {"<a>&lt;&GT;&Amp;&apos;&quot;</a>", nullptr, 0, "#top(a('<>&'\"'))"},
    {"<a>x<b/>y</a>", nullptr, 0, "#top(a('x' b() 'y'))"},
    {"<a>say \"hi\" = 'ok'</a>", nullptr, 0, "#top(a('say \"hi\" = 'ok''))"},
    {"<a>text", nullptr, 0, "#top(a())"},
    {"<a><b>text", nullptr, 0, "#top(a(b()))"},
    {"<a/>trailing", nullptr, 0, "#top(a())"},
    // Attributes.
    {"<a b c='1' d=2 e=\"3\">", nullptr, 0, "#top(a(@b @c=1 @d=2 @e=3))"},
    {"<a b=''/>", nullptr, 0, "#top(a(@b=))"},
    {"<a b='x&LT;y'/>", nullptr, 0, "#top(a(@b=x<y))"},
    {"<a b='x>", nullptr, 0, "#top(a(@b='x))"},
    {"<a b='x>y</a>", nullptr, 0, "#top(a(@b='x 'y'))"},
    {"<a b=x?/>", nullptr, 0, "#top(a(@b=x?))"},
    {"<a b='<'/>", nullptr, 8, "<empty>", 1, 8},
    // Declarations hold the rest of the document; '?' before '>' is no attribute.
    {"<?xml version='1.0'?><root/>", nullptr, 0, "#top(?xml(@version=1.0 root()))"},
    {"<?xml version=1.0?><r/>", nullptr, 0, "#top(?xml(@version=1.0 r()))"},
    {"<?xml standalone?>", nullptr, 0, "#top(?xml(@standalone))"},
    {"<?xml?>", nullptr, 0, "#top(?xml?())"},
    {"<?xml version='1.0'?><root/>", "root", 0, "root()"},
    {"<?xml version='1.0'?><s:Envelope/>", "Envelope", 0, "s:Envelope()"},
    {"<?xml version='1.0'?><a/><b/>", "Envelope", 0, "b()"},
    {"<x><root/></x>", "ROOT", 0, "x(root())"},
    // Clear sections: verbatim values, table texts, case-sensitive closing texts.
    {"<a><!-- c --></a>", nullptr, 0, "#top(a({<!--| c |-->}))"},
    {"<a><!----></a>", nullptr, 0, "#top(a({<!--||-->}))"},
    {"<a>x<!--&amp;-->y</a>", nullptr, 0, "#top(a('x' {<!--|&amp;|-->} 'y'))"},
    {"<a><![CDATA[<b>&amp;</b>]]></a>", nullptr, 0, "#top(a({<![CDATA[|<b>&amp;</b>|]]>}))"},
    {"<!doctype html><a/>", nullptr, 0, "#top({<!DOCTYPE| html|>} a())"},
    {"<pre>x</PRE>", nullptr, 0, "#top({<PRE>|x|</PRE>})"},
    {"<script>if (a<b) f();</Script>", nullptr, 0, "#top({<Script>|if (a<b) f();|</Script>})"},
    {"<a <!--c-->/>", nullptr, 8, "<empty>", 1, 8},
    {"<!-- x", nullptr, 7, "<empty>", 1, 5},
    {"<pre>x</pre>", nullptr, 7, "<empty>", 1, 6},
    // Errors and where reading stopped.
    {"<>", nullptr, 4, "<empty>", 1, 3},
    {"<\"a\">", nullptr, 4, "<empty>", 1, 5},
    {"<a><?='x'/></a>", nullptr, 4, "<empty>", 1, 7},
    {"</>", nullptr, 5, "<empty>", 1, 4},
    {"<a></a x>", nullptr, 5, "<empty>", 1, 9},
    {"<a></'a'>", nullptr, 5, "<empty>", 1, 9},
    {"<a><", nullptr, 4, "<empty>", 1, 5},
    {"<a></a", nullptr, 5, "<empty>", 1, 7},
    {"<a>>", nullptr, 8, "<empty>", 1, 5},
    {"<a>/></a>", nullptr, 8, "<empty>", 1, 6},
    {"<a b=<", nullptr, 8, "<empty>", 1, 7},
    {"<a =>", nullptr, 8, "<empty>", 1, 5},
    {"<a b c=></a>", nullptr, 8, "<empty>", 1, 9},
    {"<a\n  b\n  'c'>", nullptr, 8, "<empty>", 3, 6},
    // What a gateway's HTTP answer looks like before and after its document.
    {"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n\r\n<a/>\r\n0\r\n", nullptr, 0,
     "#top('HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"' a())"},
    {"HTTP/1.1 200 OK\r\nX: a>b\r\n\r\n<a/>", nullptr, 8, "<empty>", 2, 6},
    {"Server: x<a/>", nullptr, 0, "#top('Server: x' a())"},
};

TEST(XmlParse, TreesCodesAndPositions) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.input ? c.input : "(null)");
    XmlParseResult result{-1, kUntouched, kUntouched};
    XmlNode node = xml_parse_string(c.input, c.name, &result);
    EXPECT_EQ(c.code, result.eCode);
    EXPECT_EQ(c.tree, describe(node));
    EXPECT_EQ(c.line, result.iLine);
    EXPECT_EQ(c.column, result.iColumn);
  }
}

TEST(XmlParse, ErrorTexts) {
  const std::vector<std::string> texts = {
      "No error", "Warning: Unmatched end tag", "Error: No XML data", "Error: First token not start tag",
      "Error: Missing start tag name", "Error: Missing end tag name", "Error: Unmatched quote",
      "Error: Unmatched end tag", "Error: Unexpected token found", "Error: Invalid tag found",
      "Error: No elements found", "Error: File not found", "Error: First Tag not found"};
  for (int code = 0; code < static_cast<int>(texts.size()); ++code) EXPECT_EQ(texts[code], xml_error_text(code));
  EXPECT_STREQ("Unknown", xml_error_text(13));
  EXPECT_STREQ("Unknown", xml_error_text(-1));
}

std::vector<std::string>* g_trace_lines = nullptr;
void collect_trace(const char* line) { g_trace_lines->push_back(line); }

// A device that answers with an entity we do not know must not take the host down: the
// reference stays as written and the trace says what was met.
TEST(XmlParse, UnknownEntityReferenceIsKeptAndTraced) {
  struct Case {
    const char* input;
    const char* tree;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {"<a>&nbsp;</a>", "#top(a('&nbsp;'))", {"unknown escape character: '&nbsp;'"}},
      {"<a>&#38;</a>", "#top(a('&#38;'))", {"unknown escape character: '&#38;'"}},
      {"<a x='&#x26; &amp;'/>", "#top(a(@x=&#x26; &))", {"unknown escape character: '&#x26;'"}},
      {"<a>fish & chips &</a>", "#top(a('fish & chips &'))",
       {"unknown escape character: '& chips &</a'", "unknown escape character: '&</a>'"}},
      {"<a>&verylongnamewithoutend</a>", "#top(a('&verylongnamewithoutend'))",
       {"unknown escape character: '&verylongnam'"}},
  };
  std::vector<std::string> lines;
  g_trace_lines = &lines;
  set_trace_sink_for_testing(collect_trace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    lines.clear();
    XmlParseResult result;
    EXPECT_EQ(c.tree, describe(xml_parse_string(c.input, nullptr, &result)));
    EXPECT_EQ(0, result.eCode);
    EXPECT_EQ(c.traces, lines);
  }
  set_trace_sink_for_testing(nullptr);
  g_trace_lines = nullptr;

  // And the process lives on: parse in a child and let it report what it got.
  EXPECT_EXIT(
      {
        XmlNode n = xml_parse_string("<a b='&nbsp;'>&#38;</a>", "a");
        bool ok = std::string("&#38;") == n.get_text(0) && std::string("&nbsp;") == n.get_attribute("b");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  s += "x";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// Nesting is bounded so that a hostile document cannot exhaust the stack.
TEST(XmlParse, NestingDepthIsBounded) {
  XmlParseResult result;
  XmlNode top = xml_parse_string(nested(kXmlMaxDepth).c_str(), nullptr, &result);
  EXPECT_EQ(0, result.eCode);
  XmlNode n = top;
  for (int i = 0; i < kXmlMaxDepth; ++i) n = n.child_at(0);
  EXPECT_STREQ("x", n.get_text(0));

  for (size_t depth : {static_cast<size_t>(kXmlMaxDepth) + 1, size_t{1} << 20}) {
    SCOPED_TRACE(depth);
    std::string deep(depth * 3, ' ');
    for (size_t i = 0; i < depth; ++i) deep.replace(i * 3, 3, "<e>");
    result = XmlParseResult{};
    EXPECT_TRUE(xml_parse_string(deep.c_str(), nullptr, &result).is_empty());
    EXPECT_EQ(kXmlInvalidTag, result.eCode);
    EXPECT_EQ(1, result.iLine);
    EXPECT_EQ(static_cast<int>(kXmlMaxDepth + 1) * 3, result.iColumn);  // just after the name
  }
}

// Lists grow in steps and are trimmed when an element ends; neither may lose or reorder
// entries, also past the step sizes.
TEST(XmlParse, LongListsKeepDocumentOrder) {
  std::string doc = "<r";
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for "t" + std::string.
  for (int i = 0; i < 120; ++i) doc.append(" a").append(std::to_string(i)).append("='").append(std::to_string(i)).append("'");
  doc += ">";
  std::string expected = "#top(r(";
  for (int i = 0; i < 120; ++i) expected.append("@a").append(std::to_string(i)).append("=").append(std::to_string(i)).append(" ");
  for (int i = 0; i < 130; ++i) {
    doc.append("t").append(std::to_string(i)).append("<c/><!--").append(std::to_string(i)).append("-->");
    expected.append("'t").append(std::to_string(i)).append("' c() {<!--|").append(std::to_string(i)).append("|-->} ");
  }
  doc += "</r>";
  expected.back() = ')';
  expected += ")";
  XmlParseResult result;
  XmlNode top = xml_parse_string(doc.c_str(), nullptr, &result);
  EXPECT_EQ(0, result.eCode);
  EXPECT_EQ(expected, describe(top));
  const XmlNodeBlock* r = top.child_at(0).d;
  EXPECT_EQ(120 + 3 * 130, r->cAttrs + r->cChildren + r->cTexts + r->cClears);
}

// Building after the parser trimmed an element must grow the lists again, not overrun them.
TEST(XmlParse, AppendAfterTrimming) {
  XmlNode top = xml_parse_string("<a k='v'>t<b/><!--c--></a>");
  XmlNode a = top.child_at(0);
  for (int i = 0; i < 60; ++i) {
    a.append_child("n", false);
    a.append_attribute("m", nullptr);
    a.append_text("u");
    a.append_clear_section("w", "<!--", "-->");
  }
  a.trim_lists();
  a.append_text("last");
  EXPECT_EQ(61, a.child_count());
  EXPECT_EQ(61, a.attribute_count());
  EXPECT_EQ(62, a.text_count());
  EXPECT_EQ(61, a.clear_count());
  EXPECT_STREQ("last", a.get_text(61));
  EXPECT_EQ(kXmlItemText, a.item_at(a.item_count() - 1).eKind);
  const std::string start = "a(@k=v 't' b() {<!--|c|-->} n() @m 'u' {<!--|w|-->} n() @m";
  EXPECT_EQ(start, describe(a).substr(0, start.size()));
}

// A tree of many elements spreads over many pieces of memory, and an element with a very long
// name or text gets a piece of its own. An element anywhere in them must outlive the top node,
// take new items and write back whole.
TEST(XmlParse, ElementsAnywhereInALargeTree) {
  for (size_t name_length : {1u, 900u, 5000u, 70000u}) {
    SCOPED_TRACE(name_length);
    const std::string name(name_length, 'n');
    const std::string text(name_length * 2, 't');
    std::string doc = "<r>";
    for (int i = 0; i < 3000; ++i) doc += "<x k='" + std::to_string(i) + "'>y</x>";
    const std::string inner_doc = "<" + name + " k=\"v\">" + text + "<c/></" + name + ">";
    doc += inner_doc + "</r>";

    XmlNode inner = xml_parse_string(doc.c_str()).child_at(0).child_at(3000);  // the top goes at once
    ASSERT_FALSE(inner.is_empty());
    EXPECT_EQ(name, inner.get_name());
    EXPECT_EQ(nullptr, inner.d->pParentNode);
    EXPECT_STREQ("v", inner.get_attribute("k"));
    EXPECT_EQ(text, inner.get_text(0));
    EXPECT_EQ(inner_doc, xml_to_string(inner, false).get());

    XmlNode c = inner.child_at(0);
    c.append_text("u");
    inner.append_child(name.c_str(), false).append_attribute("m", "w");
    EXPECT_EQ(name + "(@k=v '" + text + "' c('u') " + name + "(@m=w))", describe(inner));
    EXPECT_EQ(inner.d, c.d->pParentNode);
  }
}

TEST(XmlParse, ConstructionWithMissingArguments) {
  XmlNode top = xml_parse_string("");
  EXPECT_TRUE(top.append_child(nullptr, false).is_empty());
  XmlAttr attr = top.append_attribute(nullptr, "v");
  EXPECT_EQ(nullptr, attr.lpszName);
  EXPECT_EQ(nullptr, attr.lpszValue);
  EXPECT_EQ(nullptr, top.append_text(nullptr));
  XmlClearSection clear = top.append_clear_section(nullptr, "<!--", "-->");
  EXPECT_EQ(nullptr, clear.lpszOpen);
  EXPECT_EQ(0, top.item_count());

  XmlNode empty;
  EXPECT_TRUE(empty.append_child("a", false).is_empty());
  EXPECT_EQ(nullptr, empty.append_text("t"));
}

}  // namespace
}  // namespace quorv
