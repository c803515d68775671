// Case-insensitive comparisons fold A-Z only, whatever locale the host has set.
#include <gtest/gtest.h>

#include <clocale>

#include "util/ascii.h"

namespace quorv {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // A host may switch to a locale that folds more; the results must not change.
  const char* const locales[] = {"C", "C.UTF-8", "en_US.ISO-8859-1", "tr_TR.UTF-8"};
  for (const char* locale : locales) {
    SCOPED_TRACE(locale);
    std::setlocale(LC_ALL, locale);  // missing locales leave the current one: no harm
    struct Case {
      const char* a;
      const char* b;
      bool equal;
    };
    const Case cases[] = {
        {"Body", "bODY", true},     {"s:Body", "S:BODY", true},  {"", "", true},
        {"a", "", false},           {"ab", "a", false},          {"[", "{", false},
        {"@", "`", false},          {"I", "i", true},            {"\xC9", "\xE9", false},  // Latin-1 E acute
        {"\xC3\x89", "\xC3\xA9", false},  // UTF-8 E acute
        {"i", "\xC4\xB1", false},  // dotless i
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.a) + " / " + c.b);
      EXPECT_EQ(c.equal, ascii_iequals(c.a, c.b));
      EXPECT_EQ(c.equal, ascii_iequals(c.b, c.a));
    }
    EXPECT_TRUE(ascii_iequals(nullptr, nullptr));
    EXPECT_FALSE(ascii_iequals("a", nullptr));
    EXPECT_TRUE(ascii_iprefix("<!DOCTYPE html", "<!doctype", 9));
    EXPECT_FALSE(ascii_iprefix("<!DOC", "<!doctype", 9));
    EXPECT_TRUE(ascii_iprefix("ab", "ab", 5));
    EXPECT_FALSE(ascii_iprefix("\xC9X", "\xE9x", 2));
  }
  std::setlocale(LC_ALL, "C");
}

TEST(Ascii, PrintableEscapesEverythingOutsidePrintableAscii) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" 1.2.3.4 ~[web]\\", " 1.2.3.4 ~[web]\\"},
      {"\x1b[2J\r\n\t", "\\x1b[2J\\x0d\\x0a\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x80\xc3\xa9\xff", "\\x7f\\x80\\xc3\\xa9\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.out, ascii_printable(c.in));
  }
}

}  // namespace
}  // namespace quorv
