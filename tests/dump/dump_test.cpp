// The traffic dump's text: header, listing layout and lengths, and when a block is written.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "dump/dump.h"

namespace {

std::string listing(const std::string& bytes) {
  std::string out(quorv::dump_listing_length(bytes.size()), '\0');
  size_t n = quorv::format_dump_listing(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(out.size(), n);
  return out;
}

std::string hex_line(const std::string& bytes) {
  std::string s;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    s += buf;
  }
  return s;
}

// One line of the listing: tab, hex column, three tabs, text column. Built by appending:
// GCC 12 at -O3 reports a false -Wrestrict overlap for "\t" + std::string.
std::string row(const std::string& hex, const std::string& text) {
  std::string s("\t");
  s.append(hex).append("\t\t\t").append(text).append("\n");
  return s;
}

}  // namespace

TEST(DumpListing, LengthsOfTypicalBlocks) {
  struct Case {
    size_t n;
    size_t expected;
  };
  const Case cases[] = {{1, 41}, {12, 53}, {13, 94}, {14, 95}, {24, 106}, {10240, 45253}, {65535, 289476}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(c.expected, quorv::dump_listing_length(c.n));
    EXPECT_EQ(c.expected, listing(std::string(c.n, 'a')).size());
  }
}

TEST(DumpListing, ExactTextOfFullAndShortLines) {
  const std::string twelve = "Hello\r\nWorld";
  EXPECT_EQ(row(hex_line(twelve), "Hello..World"), listing(twelve));
  EXPECT_EQ(row(hex_line(twelve), "Hello..World") + row("21 0a " + std::string(29, ' '), "!."),
            listing(twelve + "!\n"));
  // 13 bytes: a full line and a line of one byte padded with 32 spaces.
  const std::string thirteen = "abcdefghijklm";
  EXPECT_EQ(row(hex_line(thirteen.substr(0, 12)), "abcdefghijkl") + row("6d " + std::string(32, ' '), "m"),
            listing(thirteen));
  // 24 bytes: two full lines, no short one.
  const std::string two = std::string(12, 'x') + std::string(12, 'y');
  EXPECT_EQ(row(hex_line(two.substr(0, 12)), "xxxxxxxxxxxx") + row(hex_line(two.substr(12)), "yyyyyyyyyyyy"),
            listing(two));
}

// Only the hex column carries a byte that is no printable ASCII: in the text column it is a
// '.', so the dump never sends a control sequence to whatever shows it.
TEST(DumpListing, OnlyPrintableBytesInTheTextColumn) {
  const std::string bytes("a\0\x01\xff\x1b[2J\x0b\x0c\x7f ~", 12);
  EXPECT_EQ(row("61 00 01 ff 1b 5b 32 4a 0b 0c 7f 20 ", "a....[2J... ") + row("7e " + std::string(32, ' '), "~"),
            listing(bytes + "~"));
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = listing(all);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n') << "byte " << int(c) << " at " << i;
  }
}

TEST(DumpHeader, StampAndSides) {
  char out[quorv::kDumpHeaderCapacity];
  quorv::platform::LocalTime t{2026, 12, 14, 9, 5, 3};
  size_t n = quorv::format_dump_header(out, sizeof out, t, "10.0.0.5", "192.168.1.7");
  EXPECT_EQ("<12/14/2026 09:05:03>:[10.0.0.5]=====================>[192.168.1.7]\n", std::string(out, n));
}

TEST(DumpBlock, WritesOnlyWhenSwitchedOnWithAFile) {
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  quorv::ForwardRule rule;
  std::vector<char> scratch;
  auto size = [&] {
    std::fflush(f);
    return std::ftell(f);
  };

  std::snprintf(rule.dump_switch, sizeof rule.dump_switch, "0");
  rule.dump_file = f;
  quorv::dump_block(&rule, "abc", 3, "1.1.1.1", "2.2.2.2", scratch);
  EXPECT_EQ(0, size());

  std::snprintf(rule.dump_switch, sizeof rule.dump_switch, "1");
  rule.dump_file = nullptr;
  quorv::dump_block(&rule, "abc", 3, "1.1.1.1", "2.2.2.2", scratch);
  rule.dump_file = f;
  quorv::dump_block(&rule, "abc", 0, "1.1.1.1", "2.2.2.2", scratch);
  EXPECT_EQ(0, size());

  quorv::dump_block(&rule, "abc", 3, "1.1.1.1", "2.2.2.2", scratch);
  std::rewind(f);
  char text[256] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::string written(text, n);
  const std::string header_tail = ">:[1.1.1.1]=====================>[2.2.2.2]\n";
  const size_t stamp = std::string("<12/14/2026 09:05:03").size();
  ASSERT_EQ(stamp + header_tail.size() + listing("abc").size(), written.size());
  EXPECT_EQ(header_tail, written.substr(stamp, header_tail.size()));
  EXPECT_EQ(listing("abc"), written.substr(stamp + header_tail.size()));
  std::fclose(f);
}

// Rules dump at the same time to one file (QUORV_DUMP), each through a stream of its own,
// and so do the loops of one rule through its stream: each block's header is followed by its
// own listing, never by another block's header or bytes.
TEST(DumpBlock, ConcurrentBlocksStayWhole) {
  const std::string name = ::testing::TempDir() + "quorv-dump-concurrent-test";
  const char* path = name.c_str();
  std::remove(path);
  quorv::ForwardRule rules[2];
  for (quorv::ForwardRule& rule : rules) {
    std::snprintf(rule.dump_switch, sizeof rule.dump_switch, "1");
    rule.dump_file = quorv::open_dump_file(path);
    ASSERT_NE(nullptr, rule.dump_file);
  }
  constexpr int kBlocks = 200;
  // Blocks as large as a loop's buffer: their listings are larger than a stream's buffer.
  auto dumper = [](quorv::ForwardRule* rule, char letter) {
    const std::string block(10240, letter);
    const std::string from(1, letter);
    std::vector<char> scratch;
    for (int i = 0; i < kBlocks; ++i) {
      quorv::dump_block(rule, block.data(), static_cast<int>(block.size()), from.c_str(), "d", scratch);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(dumper, &rules[0], 'a');
  threads.emplace_back(dumper, &rules[0], 'b');
  threads.emplace_back(dumper, &rules[1], 'c');
  for (std::thread& t : threads) t.join();
  for (quorv::ForwardRule& rule : rules) std::fclose(rule.dump_file);

  std::string text;
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(nullptr, f);
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::remove(path);
  int headers = 0, broken = 0;
  std::string own;  // the hex of the block's letter
  bool listed = true;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    if (line[0] == '<') {
      ++headers;
      if (!listed) ++broken;  // a header right after a header: a listing was taken away
      const size_t open = line.find(">:[");
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", open == std::string::npos ? 0 : static_cast<unsigned char>(line[open + 3]));
      own = hex;
      listed = false;
      continue;
    }
    listed = true;
    // Every byte of a listing line is the block's own letter.
    const size_t tab = line.find("\t\t\t");
    const std::string column = line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
    for (size_t i = 0; i + 3 <= column.size(); i += 3) {
      if (column.compare(i, 3, "   ") != 0 && column.compare(i, 3, own) != 0) {  // past a short line's end: padding
        ++broken;
        break;
      }
    }
  }
  EXPECT_EQ(3 * kBlocks, headers);
  EXPECT_EQ(0, broken);
}
