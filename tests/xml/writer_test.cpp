// Writing trees back as text: compact and formatted layout, entity encoding, and texts that
// read back to the same tree.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "xml/describe.h"
#include "xml/xml.h"

namespace quorv {
namespace {

using testing::describe;

std::string write(const XmlNode& node, bool formatted) {
  size_t size = 12345;
  XmlText text = xml_to_string(node, formatted, &size);
  if (!text) return size == 0 ? "<none>" : "<none, size not 0>";
  EXPECT_EQ(std::strlen(text.get()), size);
  return text.get();
}

TEST(XmlWriter, CompactAndFormatted) {
  struct Case {
    const char* input;
    const char* name;  // element to write; null: the top node
    const char* compact;
    const char* formatted;
  };
  const Case cases[] = {
      {"<c/>", "c", "<c/>", "<c/>\n"},
      {"<c k='v'/>", "c", "<c k=\"v\"/>", "<c k=\"v\"/>\n"},
      {"<?xml ?>", nullptr, "<?xml?>", "<?xml?>\n"},
      {"<?xml version='1.0'?><root a='1'><b>x &amp; y</b><c/></root>", nullptr,
       "<?xml version=\"1.0\"?><root a=\"1\"><b>x &amp; y</b><c/></root>",
       "<?xml version=\"1.0\"?>\n<root a=\"1\">\n\t<b>\n\t\tx &amp; y\n\t</b>\n\t<c/>\n</root>\n"},
      {"<a q='\"&amp;&apos;&lt;&gt;'>\"&amp;'&lt;&gt;</a>", "a",
       "<a q=\"&quot;&amp;&apos;&lt;&gt;\">&quot;&amp;&apos;&lt;&gt;</a>",
       "<a q=\"&quot;&amp;&apos;&lt;&gt;\">\n\t&quot;&amp;&apos;&lt;&gt;\n</a>\n"},
      {"<a><!--<&>\"--><![CDATA[&amp;]]></a>", "a", "<a><!--<&>\"--><![CDATA[&amp;]]></a>",
       "<a>\n\t<!--<&>\"-->\n\t<![CDATA[&amp;]]>\n</a>\n"},
      // Text before a child's start tag is stored as written, so it is encoded once more.
      {"<a>x &amp; y<b/></a>", "a", "<a>x &amp;amp; y<b/></a>", "<a>\n\tx &amp;amp; y\n\t<b/>\n</a>\n"},
      // The top node has no tags; its texts take one tab, its children none.
      {"head<a/><!--c-->", nullptr, "head<a/><!--c-->", "\thead\n<a/>\n\t<!--c-->\n"},
      {"<a><b><c>t</c></b></a>", "a", "<a><b><c>t</c></b></a>",
       "<a>\n\t<b>\n\t\t<c>\n\t\t\tt\n\t\t</c>\n\t</b>\n</a>\n"},
      // Attributes written without a value come out bare and read back the same way.
      {"<a b c='1' d/>", "a", "<a b c=\"1\" d/>", "<a b c=\"1\" d/>\n"},
      {"<?xml standalone?><r/>", nullptr, "<?xml standalone?><r/>", "<?xml standalone?>\n<r/>\n"},
      {"<a b=''></a>", "a", "<a b=\"\"/>", "<a b=\"\"/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    XmlNode node = xml_parse_string(c.input, c.name);
    ASSERT_FALSE(node.is_empty());
    EXPECT_EQ(c.compact, write(node, false));
    EXPECT_EQ(c.formatted, write(node, true));
    // What was written reads back to the same tree (a top node's raw texts aside).
    if (c.name != nullptr && std::strstr(c.compact, "&amp;amp;") == nullptr) {
      EXPECT_EQ(describe(node), describe(xml_parse_string(write(node, false).c_str(), c.name)));
      EXPECT_EQ(describe(node), describe(xml_parse_string(write(node, true).c_str(), c.name)));
    }
  }
  EXPECT_EQ("<none>", write(XmlNode(), false));
  EXPECT_EQ("<none>", write(XmlNode(), true));
}

TEST(XmlWriter, CapturedDocumentsReadBackTheSame) {
  for (const char* file : {"igd1-rootDesc.response", "igd2-rootDesc.response",
                           "igd1-GetGenericPortMappingEntry-1.response",
                           "igd1-GetGenericPortMappingEntry-2-past-end.response"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(QUORV_XML_TEST_DATA) + "/" + file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const char* name = std::strstr(file, "rootDesc") ? "root" : "Envelope";
    XmlNode node = xml_parse_string(s.str().c_str(), name);
    ASSERT_FALSE(node.is_empty());
    for (bool formatted : {false, true}) {
      XmlParseResult result;
      EXPECT_EQ(describe(node), describe(xml_parse_string(write(node, formatted).c_str(), name, &result)));
      EXPECT_EQ(0, result.eCode);
    }
  }
}

TEST(XmlWriter, EntityEncoding) {
  struct Case {
    const char* source;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"a<b", "a&lt;b"},
      {"\"'&<>x", "&quot;&apos;&amp;&lt;&gt;x"},
      {"caf\xC3\xA9 &amp;", "caf\xC3\xA9 &amp;amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(std::strlen(c.encoded), encoded_length(c.source));
    std::string buffer(std::strlen(c.encoded) + 1, 'X');
    EXPECT_EQ(buffer.data(), encode_entities(buffer.data(), c.source));
    EXPECT_EQ(std::string(c.encoded) + '\0', buffer);
    EXPECT_STREQ(c.encoded, encode_entities_copy(c.source).get());
  }
  EXPECT_EQ(0u, encoded_length(nullptr));

  // The reusable buffer grows to exactly what is needed, and only when it must.
  XmlText buffer;
  size_t capacity = 0;
  EXPECT_STREQ("a&lt;b", encode_entities_into("a<b", &buffer, &capacity));
  EXPECT_EQ(7u, capacity);
  const char* first = buffer.get();
  EXPECT_STREQ("&amp;", encode_entities_into("&", &buffer, &capacity));
  EXPECT_EQ(first, buffer.get());
  EXPECT_EQ(7u, capacity);
  EXPECT_STREQ("&quot;&quot;", encode_entities_into("\"\"", &buffer, &capacity));
  EXPECT_EQ(13u, capacity);
}

// The two passes must agree to the byte for any tree; a tree built by hand exercises the
// items a parser never makes (an attribute with an empty name, an empty clear section).
TEST(XmlWriter, HandBuiltTree) {
  XmlNode top = xml_parse_string("");
  XmlNode a = top.append_child("a", false);
  a.append_attribute("", "ignored");
  a.append_attribute("k", "<v>");
  a.append_text("");
  a.append_clear_section("", "", "");
  a.append_clear_section("v", "<!--", "-->");
  XmlNode d = a.append_child("d", true);
  d.append_attribute("x", "1");
  d.append_text("in");
  EXPECT_EQ("<a k=\"&lt;v&gt;\"><!--v--><?d x=\"1\"?>in</a>", write(top, false));
  EXPECT_EQ("<a k=\"&lt;v&gt;\">\n\n\t<!--v-->\n\t<?d x=\"1\"?>\n\t\tin\n</a>\n", write(top, true));
}

}  // namespace
}  // namespace quorv
