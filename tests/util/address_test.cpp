// Addresses of both families as text, blocks of them, and the allow/deny lists built on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/address.h"

namespace quorv {
namespace {

// Runs tables of text through the address functions and compares what comes out. Addresses go
// through parse_ip and format_ip, blocks through parse_block and format_block, and in those two
// tables a row gives either the canonical text or a null pointer for input that must be refused.
// The access list cases build their entries with list(), which itself uses parse_block, and then
// ask access_admits about one client given as text. The tests share no state, so rows can be added
// or moved freely.
TEST(IpAddressText, ParsesAndWritesBothFamilies) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: not an address
    // Zero in the refused rows is a filler: the loop moves on before comparing it.
    int family;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"010.0.0.1", nullptr, 0},  // leading zeros read as octal elsewhere
      {"10.0.0", nullptr, 0},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 6},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 6},        // the longest run of zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},      // the first of two equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", 6},   // a single zero group stays
      {"fe80::1%eth0", "fe80::1", 6},                         // the zone is not part of the address
      {"fe80::1%", nullptr, 0},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},            // IPv4-mapped keeps its IPv4 tail
      {"::ffff:c000:0201", "::ffff:192.0.2.1", 6},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {":1::", nullptr, 0},
      {"1:", nullptr, 0},
      {"12345::", nullptr, 0},
      {"::g", nullptr, 0},
      {"[::1]", nullptr, 0},  // brackets belong to the endpoint, not the address
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddress a;
    // ASSERT rather than EXPECT, since a wrong verdict would leave nothing meaningful to format.
    // It ends the whole test, so later rows do not run.
    ASSERT_EQ(c.written != nullptr, parse_ip(c.text, a));
    if (c.written == nullptr) continue;
    EXPECT_EQ(c.family, a.family);
    EXPECT_EQ(c.written, format_ip(a));
  }
  IpAddress mapped;
  // The table shows that format_ip alone writes a mapped address with its ::ffff: prefix, so the
  // plain dotted form here comes from unmapped().
  ASSERT_TRUE(parse_ip("::ffff:10.1.2.3", mapped));
  EXPECT_EQ("10.1.2.3", format_ip(unmapped(mapped)));
}

TEST(IpAddressText, EndpointsPutIpv6InBrackets) {
  // The caller supplies the buffer and format_endpoint returns the text to compare. The host is
  // taken as text, so a name such as localhost passes through without brackets, and a zone stays
  // inside them although parse_ip would drop it.
  char out[kEndpointTextSize];
  EXPECT_STREQ("10.0.0.1:80", format_endpoint(out, "10.0.0.1", 80));
  EXPECT_STREQ("localhost:8080", format_endpoint(out, "localhost", 8080));
  EXPECT_STREQ("[2001:db8::1]:1234", format_endpoint(out, "2001:db8::1", 1234));
  EXPECT_STREQ("[fe80::1%2]:53", format_endpoint(out, "fe80::1%2", 53));
  EXPECT_EQ("[::]:8080", format_endpoint(std::string("::"), 8080));
}

TEST(AddressBlocks, ParseAndWrite) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // A block as long as the address itself is written without its length, so /128 vanishes. In the
  // mapped row the first 96 bits are the ::ffff: prefix, which leaves 104 - 96 = 8 bits of the
  // IPv4 address.
  const Case cases[] = {
      {"all", "all"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits ignored
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // mapped blocks are the IPv4 block they map
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"any", nullptr},
      {"host.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddressBlock b;
    ASSERT_EQ(c.written != nullptr, parse_block(c.text, b));
    if (c.written) {
      EXPECT_EQ(c.written, format_block(b));
    }
  }
}

std::vector<AccessEntry> list(std::initializer_list<std::pair<bool, const char*>> entries) {
  std::vector<AccessEntry> out;
  for (const auto& [allow, text] : entries) {
    AccessEntry e;
    e.allow = allow;
    // EXPECT, because ASSERT needs a function that returns void. The text goes into the message
    // since the lists are built before any SCOPED_TRACE is set.
    EXPECT_TRUE(parse_block(text, e.block)) << text;
    out.push_back(e);
  }
  return out;
}

TEST(AccessLists, FirstMatchWinsAndTheDefaultAdmits) {
  const bool allow = true, deny = false;
  struct Case {
    const char* name;
    std::vector<AccessEntry> entries;
    const char* client;
    bool admitted;
  };
  const Case cases[] = {
      {"empty list", {}, "203.0.113.5", true},
      {"no entry holds it", list({{deny, "10.0.0.0/8"}}), "192.0.2.1", true},
      {"deny all after an allow: inside", list({{allow, "10.0.0.0/8"}, {deny, "all"}}), "10.20.30.40", true},
      {"deny all after an allow: outside", list({{allow, "10.0.0.0/8"}, {deny, "all"}}), "192.0.2.1", false},
      {"overlap: the narrower first", list({{deny, "10.1.0.0/16"}, {allow, "10.0.0.0/8"}, {deny, "all"}}),
       "10.1.2.3", false},
      {"overlap: the wider first hides the narrower", list({{allow, "10.0.0.0/8"}, {deny, "10.1.0.0/16"}}), "10.1.2.3",
       true},
      {"prefix that ends inside a byte", list({{deny, "192.0.2.128/25"}}), "192.0.2.127", true},
      {"prefix that ends inside a byte, inside", list({{deny, "192.0.2.128/25"}}), "192.0.2.200", false},
      {"IPv4 block never holds IPv6", list({{deny, "0.0.0.0/0"}}), "2001:db8::1", true},
      {"IPv6 block never holds IPv4", list({{deny, "::/0"}}), "127.0.0.1", true},
      {"IPv6 block", list({{allow, "2001:db8::/32"}, {deny, "all"}}), "2001:db8:ffff::9", true},
      {"IPv6 outside", list({{allow, "2001:db8::/32"}, {deny, "all"}}), "2001:db9::1", false},
      {"a mapped client is its IPv4 address", list({{allow, "10.0.0.0/8"}, {deny, "all"}}), "::ffff:10.0.0.1", true},
      {"a zone does not matter", list({{deny, "fe80::/10"}}), "fe80::1%3", false},
      {"text that is no address: only all holds it", list({{deny, "0.0.0.0/0"}, {deny, "::/0"}}), "bogus", true},
      {"text that is no address and deny all", list({{deny, "all"}}), "bogus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.admitted, access_admits(c.entries, c.client));
  }
}

}  // namespace
}  // namespace quorv
