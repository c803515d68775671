// Reading documents from files: plain and UTF-16 text, missing and unreadable files, and the
// variant that ends the program on an error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/utf16.h"
#include "xml/describe.h"
#include "xml/xml.h"

namespace quorv {
namespace {

using testing::describe;

// The process id in the file name keeps test processes running side by side from overwriting each
// other's file.
class XmlFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  // Binary mode keeps the bytes exactly as given and truncates what an earlier call left. The
  // returned pointer belongs to path_, so it names the same file after each call.
  const char* write(const std::string& bytes) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path_.c_str();
  }

  std::string path_ = ::testing::TempDir() + "xml_file_test_" + std::to_string(getpid()) + ".xml";
};

// Emits each code unit low byte first: U+20AC becomes AC 20. Surrogates are not paired or checked,
// so lone ones pass through for the conversion test.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string utf16be(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

TEST_F(XmlFile, PlainAndUtf16Text) {
  // U+1F600 is a surrogate pair in UTF-16, D83D DE00, and must come out as the single UTF-8
  // sequence F0 9F 98 80.
  const std::u16string doc = u"<?xml version='1.0'?><r a='\u00fc'>caf\u00e9 \u20ac \U0001F600</r>";
  const std::string expected = "r(@a=\xC3\xBC 'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80')";
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The last case leaves one byte after the final whole code unit; the tree must not change
  // because of it.
  const Case cases[] = {
      {"utf-8", "<?xml version='1.0'?><r a='\xC3\xBC'>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</r>"},
      {"utf-16le with mark", utf16le(u"\ufeff" + doc)},
      {"utf-16le without mark", utf16le(doc)},
      {"utf-16be with mark", utf16be(u"\ufeff" + doc)},
      {"utf-16be without mark", utf16be(doc)},
      {"utf-16le, odd length", utf16le(doc) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlParseResult result{-1, -1, -1};
    EXPECT_EQ(expected, describe(xml_parse_file(write(c.bytes), "r", &result)));
    EXPECT_EQ(0, result.eCode);
  }
}

TEST(Utf16, DetectAndConvert) {
  struct Case {
    std::string bytes;
    platform::Utf16Order order;
  };
  using platform::Utf16Order;
  // Zeros at odd offsets mean little endian, at even offsets big endian; one of each, as in the
  // last case, gives no order. The explicit lengths keep the strings from ending at their first
  // zero.
  const Case detect[] = {
      {"", Utf16Order::kNone},
      {"<", Utf16Order::kNone},
      {"<a>text</a>", Utf16Order::kNone},
      {"\xFF\xFE", Utf16Order::kLittleEndian},
      {"\xFE\xFF", Utf16Order::kBigEndian},
      {std::string("<\0a\0>\0", 6), Utf16Order::kLittleEndian},
      {std::string("\0<\0a\0>", 6), Utf16Order::kBigEndian},
      {std::string("<a\0\0b>", 6), Utf16Order::kNone},
  };
  for (const Case& c : detect) {
    EXPECT_EQ(c.order, platform::detect_utf16(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
  }
  // Lone surrogates have no character: they become '?'.
  const std::string le = utf16le(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xD83D)});
  // The 5 counts code units, not the 10 bytes of le. D800 is followed by 'b', DC00 has no high
  // half before it and D83D ends the input, so each gives its own '?'.
  EXPECT_EQ("a?b??", platform::utf16_to_narrow(reinterpret_cast<const unsigned char*>(le.data()), 5,
                                             platform::Utf16Order::kLittleEndian));
}

TEST_F(XmlFile, MissingAndUnreadableFiles) {
  for (const char* path : {"/nonexistent/dir/file.xml", "/", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path ? path : "(null)");
    XmlParseResult result{-1, -1, -1};
    EXPECT_TRUE(xml_parse_file(path, nullptr, &result).is_empty());
    EXPECT_EQ(kXmlFileNotFound, result.eCode);
    EXPECT_EQ(0, result.iLine);
    EXPECT_EQ(0, result.iColumn);
  }
  XmlParseResult result{-1, -1, -1};
  // An empty file is not an error: it gives a top node without items and code 0, where the paths
  // above give the empty node.
  EXPECT_EQ("#top()", describe(xml_parse_file(write(""), nullptr, &result)));
  EXPECT_EQ(0, result.eCode);
}

TEST_F(XmlFile, OpenOrExit) {
  EXPECT_EQ("r()", describe(xml_open_file_or_exit(write("<?xml?><r/>"), "r")));

  // The message goes to standard output; the child sends it to standard error for the check.
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The messages are regular expressions, so '.*' stands for the temporary path. The second case
  // shows that a mere warning ends the program too, with line and column 0.
  const Case cases[] = {
      {"<a>\n<b></c>", "XML Parsing error inside file '.*'\\.\nError: Error: Unmatched end tag\nAt line 2, column 8\\.\n"},
      {"<a><b></a>", "XML Parsing error inside file '.*'\\.\nError: Warning: Unmatched end tag\nAt line 0, column 0\\.\n"},
  };
  for (const Case& c : cases) {
    const char* path = write(c.bytes);
    EXPECT_EXIT(
        {
          dup2(2, 1);
          xml_open_file_or_exit(path, nullptr);
        },
        ::testing::ExitedWithCode(255), c.message);
  }
  EXPECT_EXIT(
      {
        dup2(2, 1);
        xml_open_file_or_exit("/nonexistent/file.xml", nullptr);
      },
      ::testing::ExitedWithCode(255),
      "XML Parsing error inside file '/nonexistent/file.xml'\\.\nError: Error: File not found\nAt line 0, column 0\\.\n");
}

}  // namespace
}  // namespace quorv
