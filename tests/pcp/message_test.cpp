// PCP and NAT-PMP bytes, address classes, the epoch rule and the routing-table reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/address.h"
#include "pcp/pcp_message.h"
#include "platform/route.h"

namespace quorv {
namespace {

// Turns hex text into bytes. Spaces may stand between pairs of digits but not inside one, and a
// single digit left at the end is dropped. A pair such as "zz" makes std::stoi throw, which fails
// the test.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

TEST(PcpMessage, RequestsHaveTheRfcLayout) {
  PcpMapRequest r;
  r.transport = Transport::kUdp;
  r.internal_port = 0x1234;
  r.suggested_external_port = 0x5678;
  r.lifetime = 7200;
  r.client_address = 0x0afe0002;  // 10.254.0.2
  for (size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(hex("02 01 0000 00001c20 00000000000000000000ffff0afe0002"
                "0102030405060708090a0b0c 11 000000 1234 5678 00000000000000000000ffff00000000"),
            pcp_encode_map(r));
  EXPECT_EQ(hex("02 00 0000 00000000 00000000000000000000ffff0afe0002"), pcp_encode_announce(0x0afe0002));
  EXPECT_EQ(hex("00 00"), natpmp_encode_external_request());
  // NAT-PMP tells the transports apart by opcode, 1 for UDP and 2 for TCP. 0x1f90 is 8080 and
  // 0xe10 is 3600.
  EXPECT_EQ(hex("00 02 0000 1f90 1f91 00000e10"), natpmp_encode_map(Transport::kTcp, 8080, 8081, 3600));
  // Lifetime 0 with external port 0 is how NAT-PMP deletes a mapping.
  EXPECT_EQ(hex("00 01 0000 1f90 0000 00000000"), natpmp_encode_map(Transport::kUdp, 8080, 0, 0));
}

TEST(PcpMessage, Ipv6ClientNamesItselfAndAsksForNoAddress) {
  PcpMapRequest r;
  r.transport = Transport::kTcp;
  r.internal_port = 8080;
  r.suggested_external_port = 8080;
  r.lifetime = 3600;
  r.client_address = 0x0afe0002;  // not used over IPv6
  r.ipv6 = true;
  ASSERT_TRUE(parse_ipv6("2001:db8:1::2", r.client_address6));
  EXPECT_EQ(hex("02 01 0000 00000e10 20010db8000100000000000000000002"
                "000000000000000000000000 06 000000 1f90 1f90 00000000000000000000000000000000"),
            pcp_encode_map(r));
  EXPECT_EQ(hex("02 00 0000 00000000 20010db8000100000000000000000002"), pcp_encode_announce(r.client_address6));
  // The router's answer names the opened address itself.
  RouterAnswer a;
  ASSERT_EQ("", decode_router_answer(hex("02 81 00 00 00000e10 0000004d 000000000000000000000000"
                                         "000000000000000000000000 06 000000 1f90 1f90 20010db8000100000000000000000002")
                                         .data(),
                                     84, a));
  EXPECT_FALSE(a.external_is_ipv4);
  EXPECT_EQ(0u, a.external_address);
  EXPECT_EQ(r.client_address6, a.external_address6);
}

TEST(PcpMessage, AnswersOfBothProtocolsDecode) {
  // The MAP fields that two cases share. The ports differ, 0x1f90 = 8080 inside and 0x2000 = 8192
  // outside, so that a decoder swapping them is noticed.
  const std::string map_payload = "0102030405060708090a0b0c 06 000000 1f90 2000 00000000000000000000ffff01020304";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: decodes
    RouterAnswer expected;
  };
  RouterAnswer pcp_map;
  pcp_map.version = 2;
  pcp_map.opcode = 1;
  pcp_map.lifetime = 3600;
  pcp_map.epoch = 77;
  pcp_map.has_map = true;
  pcp_map.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  pcp_map.transport = Transport::kTcp;
  pcp_map.internal_port = 8080;
  pcp_map.external_port = 8192;
  pcp_map.external_is_ipv4 = true;
  pcp_map.external_address = 0x01020304;
  // This error repeats the MAP fields, so just the result and the lifetime differ from the
  // success.
  RouterAnswer mismatch = pcp_map;
  mismatch.result = 12;
  mismatch.lifetime = 0;
  // An error may also come as a bare header; has_map then stays at its default and says that there
  // is no nonce or port to compare.
  RouterAnswer bare_error;
  bare_error.version = 2;
  bare_error.opcode = 1;
  bare_error.result = 8;
  bare_error.epoch = 5;
  RouterAnswer nat_address;
  nat_address.opcode = 0;
  nat_address.epoch = 300;
  nat_address.external_is_ipv4 = true;
  nat_address.external_address = 0x64400902;  // 100.64.9.2
  RouterAnswer nat_map;
  nat_map.opcode = 1;
  nat_map.epoch = 300;
  nat_map.has_map = true;
  nat_map.transport = Transport::kUdp;
  nat_map.internal_port = 5353;
  nat_map.external_port = 15353;
  nat_map.lifetime = 7200;
  // Eight bytes are enough for a NAT-PMP error. The minimum of 12 or 16 bytes is for successful
  // answers, as the two cut ones below show with their result of 0.
  RouterAnswer nat_unsupported;
  nat_unsupported.opcode = 1;
  nat_unsupported.result = 1;
  nat_unsupported.epoch = 9;
  RouterAnswer nat_refused = nat_unsupported;
  nat_refused.opcode = 0;
  nat_refused.result = 3;
  // The opcode is byte 1 without its top bit: 0x81 gives 1 and 0x85 gives 5. With that bit clear
  // the message is a request, which must not be taken for an answer. 0x2f is protocol 47, neither
  // UDP nor TCP.
  const Case cases[] = {
      {"PCP MAP success", "02 81 00 00 00000e10 0000004d 000000000000000000000000" + map_payload, "", pcp_map},
      {"PCP ADDRESS_MISMATCH keeps the MAP fields", "02 81 00 0c 00000000 0000004d 000000000000000000000000" + map_payload,
       "", mismatch},
      {"PCP error without MAP fields", "02 81 00 08 00000000 00000005 000000000000000000000000", "", bare_error},
      {"PCP success without MAP fields", "02 81 00 00 00000000 00000005 000000000000000000000000",
       "PCP MAP answer without its MAP fields", {}},
      {"PCP request", "02 01 00 00 00000000 00000005 000000000000000000000000", "a PCP request, not an answer", {}},
      {"PCP short", "02 81 00 00 00000000", "PCP answer shorter than 24 bytes", {}},
      {"PCP unaligned", "02 81 00 00 00000000 00000005 000000000000000000000000 00", "PCP answer not a multiple of 4 bytes",
       {}},
      {"PCP MAP for another protocol", "02 81 00 00 00000e10 0000004d 000000000000000000000000"
                                       "0102030405060708090a0b0c 2f 000000 1f90 2000 00000000000000000000ffff01020304",
       "PCP MAP answer for protocol 47", {}},
      {"NAT-PMP address", "00 80 0000 0000012c 64400902", "", nat_address},
      {"NAT-PMP address cut", "00 80 0000 0000012c 6440", "NAT-PMP external address answer shorter than 12 bytes", {}},
      {"NAT-PMP map", "00 81 0000 0000012c 14e9 3bf9 00001c20", "", nat_map},
      {"NAT-PMP map cut", "00 82 0000 0000012c 14e9 3bc9", "NAT-PMP mapping answer shorter than 16 bytes", {}},
      {"NAT-PMP unsupported version (to a PCP request)", "00 81 0001 00000009", "", nat_unsupported},
      {"NAT-PMP network failure", "00 80 0003 00000009", "", nat_refused},
      {"NAT-PMP request", "00 00", "NAT-PMP answer shorter than 8 bytes", {}},
      {"NAT-PMP request 8 bytes", "00 02 0000 1f90 1f91", "a NAT-PMP request, not an answer", {}},
      {"NAT-PMP unknown opcode", "00 85 0000 0000012c 00000000", "NAT-PMP answer to an unknown opcode 5", {}},
      {"empty", "", "answer shorter than 2 bytes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    RouterAnswer a;
    // The decoder returns its error as text, empty on success; the fields are compared just for
    // answers that decode.
    EXPECT_EQ(c.error, decode_router_answer(b.data(), b.size(), a));
    if (c.error.empty()) {
      EXPECT_EQ(c.expected.version, a.version);
      EXPECT_EQ(c.expected.opcode, a.opcode);
      EXPECT_EQ(c.expected.result, a.result);
      EXPECT_EQ(c.expected.epoch, a.epoch);
      EXPECT_EQ(c.expected.lifetime, a.lifetime);
      EXPECT_EQ(c.expected.has_map, a.has_map);
      EXPECT_EQ(c.expected.nonce, a.nonce);
      EXPECT_EQ(c.expected.transport, a.transport);
      EXPECT_EQ(c.expected.internal_port, a.internal_port);
      EXPECT_EQ(c.expected.external_port, a.external_port);
      EXPECT_EQ(c.expected.external_is_ipv4, a.external_is_ipv4);
      EXPECT_EQ(c.expected.external_address, a.external_address);
    }
  }
  // Four bytes over the limit of 1100 is still a multiple of 4, so the length limit has to refuse
  // this one, not the alignment check.
  std::vector<uint8_t> big(kMaxPcpMessage + 4, 0);
  big[0] = 2;
  big[1] = 0x81;
  RouterAnswer a;
  EXPECT_EQ("answer longer than 1100 bytes", decode_router_answer(big.data(), big.size(), a));
}

TEST(PcpMessage, ResultCodesReadAsTheirNames) {
  EXPECT_EQ("SUCCESS", pcp_result_text(0));
  EXPECT_EQ("NO_RESOURCES", pcp_result_text(8));
  EXPECT_EQ("ADDRESS_MISMATCH", pcp_result_text(12));
  EXPECT_EQ("EXCESSIVE_REMOTE_PEERS", pcp_result_text(13));
  // Codes past the last named one, 13 for PCP and 5 for NAT-PMP, come out as numbers, so an
  // unknown code still reaches the reader.
  EXPECT_EQ("result 14", pcp_result_text(14));
  EXPECT_EQ("Network Failure", natpmp_result_text(3));
  EXPECT_EQ("Unsupported opcode", natpmp_result_text(5));
  EXPECT_EQ("result 6", natpmp_result_text(6));
}

TEST(AddressClass, ReservedBlocksAreNotPublic) {
  struct Case {
    const char* address;
    AddressClass expected;
  };
  const Case cases[] = {
      {"1.2.3.4", AddressClass::kPublic},          {"100.63.255.255", AddressClass::kPublic},
      {"100.64.9.2", AddressClass::kCarrierGradeNat}, {"100.127.255.255", AddressClass::kCarrierGradeNat},
      {"100.128.0.0", AddressClass::kPublic},      {"10.0.0.1", AddressClass::kPrivate},
      {"172.15.255.255", AddressClass::kPublic},   {"172.16.0.1", AddressClass::kPrivate},
      {"172.31.255.255", AddressClass::kPrivate},  {"172.32.0.0", AddressClass::kPublic},
      {"192.168.1.1", AddressClass::kPrivate},     {"198.51.100.1", AddressClass::kPrivate},
      {"169.254.3.3", AddressClass::kPrivate},     {"127.0.0.1", AddressClass::kPrivate},
      {"0.0.0.0", AddressClass::kNone},            {"255.255.255.255", AddressClass::kPrivate},
      {"8.8.8.8", AddressClass::kPublic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    uint32_t a = 1;
    ASSERT_TRUE(parse_ipv4(c.address, a));
    EXPECT_EQ(c.address, format_ipv4(a));
    EXPECT_EQ(c.expected, classify_address(a));
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1..2.3", " 1.2.3.4", "1.2.3.4x", "0001.2.3.4", "0.000.0.0", "1.02.3.4"}) {
    SCOPED_TRACE(bad);
    uint32_t a = 7;
    EXPECT_FALSE(parse_ipv4(bad, a));
    EXPECT_EQ(7u, a);
  }
}

TEST(EpochWatch, LostStateShowsInTheEpoch) {
  // server is the epoch the router reports and client our own clock in seconds; kept says whether
  // the two still agree.
  struct Step {
    uint32_t server;
    int64_t client;
    bool kept;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // What counts is how far each clock moved since the step before. From 1000 to 1100 the router
  // gained 100 seconds where we counted 10, so its state is taken as lost. In the 1/16 case 1060
  // seconds against 1000 is 60 too many, less than the 62.5 that a sixteenth allows. After the
  // reboot the refused epoch 3 becomes the new base, so 13 ten seconds later is accepted.
  const Case cases[] = {
      {"steady", {{1000, 50, true}, {1600, 650, true}, {5200, 4250, true}}},
      {"a second back is rounding", {{1000, 50, true}, {999, 50, true}}},
      {"went back: rebooted", {{1000, 50, true}, {3, 60, false}, {13, 70, true}}},
      {"server ran ahead of us", {{1000, 50, true}, {1100, 60, false}}},
      {"server stood still while we waited", {{1000, 50, true}, {1000, 200, false}}},
      {"drift within 1/16", {{1000, 0, true}, {2060, 1000, true}}},
      {"epochs near the top of the range", {{0xfffffff0u, 0, true}, {0xfffffff5u, 5, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpochWatch w;
    // The steps of a case share one watch and must run in order, because the answer depends on the
    // epochs given before.
    for (const Step& s : c.steps) EXPECT_EQ(s.kept, w.accept(s.server, s.client)) << s.server << " at " << s.client;
  }
}

TEST(Route, DefaultGatewayComesFromTheRoutingTable) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    std::string expected;  // empty: none
  };
  // The kernel prints these addresses as hex numbers in the machine's byte order, so on a
  // little-endian machine 0100FE0A reads backwards as 0A.FE.00.01, which is 10.254.0.1. Flag 1
  // means up and 2 means through a gateway; a usable default route has both, 0003. In the metric
  // case the better route comes second, so taking the first match would fail.
  const Case cases[] = {
      {"one default route", head + "cl-lan\t00000000\t0100FE0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                   "cl-lan\t0000FE0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "10.254.0.1"},
      {"lowest metric wins", head + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                     "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.0.1"},
      {"a route that is down does not count", head + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"no gateway on the route", head + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"only a network route", head + "eth0\t0000FE0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"a gateway wider than 32 bits", head + "eth0\t00000000\t01000000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"garbage", "nonsense\nmore nonsense\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged";
    EXPECT_EQ(!c.expected.empty(), parse_proc_net_route(c.table, out));
    // Without a usable route the function returns false and the output keeps its old text.
    EXPECT_EQ(c.expected.empty() ? "unchanged" : c.expected, out);
  }
}

TEST(Ipv6Address, TextAndBytes) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"2001:db8::2", "2001:db8::2"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0002", "2001:db8::2"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},          // the longer run of zeros
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},        // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},     // one zero group stays
      {"::ffff:10.254.0.2", "::ffff:10.254.0.2"},  // v4-mapped keeps its dotted tail
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"", nullptr},
      {":", nullptr},
      {":::", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2:3:4:5:6:7:8", nullptr},
      {"12345::", nullptr},
      {"1:", nullptr},
      {":1", nullptr},
      {"g::", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::1.2.3", nullptr},
      {"1.2.3.4::", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ipv6Bytes b{};
    // A marker in the first byte: a refused text must leave it there, and :: must overwrite it
    // with 0.
    b[0] = 0x77;
    EXPECT_EQ(c.canonical != nullptr, parse_ipv6(c.text, b));
    if (c.canonical == nullptr) {
      EXPECT_EQ(0x77, b[0]);  // untouched
      continue;
    }
    EXPECT_EQ(c.canonical, format_ipv6(b));
    Ipv6Bytes again{};
    ASSERT_TRUE(parse_ipv6(format_ipv6(b), again));
    EXPECT_EQ(b, again);
  }
  Ipv6Bytes a{};
  ASSERT_TRUE(parse_ipv6("2001:db8::2", a));
  EXPECT_TRUE(is_global_ipv6(a));
  // Loopback, link-local, unique local, IPv4-mapped, unspecified and multicast addresses: each is
  // well formed, yet none can be reached from the IPv6 internet.
  for (const char* local : {"::1", "fe80::1", "fd00::2", "::ffff:1.2.3.4", "::", "ff02::1"}) {
    ASSERT_TRUE(parse_ipv6(local, a));
    EXPECT_FALSE(is_global_ipv6(a)) << local;
  }
}

TEST(Route, Ipv6DefaultGatewayComesFromTheRoutingTable) {
  const std::string zero = "00000000000000000000000000000000";
  // Writes one line in the layout of /proc/net/ipv6_route: destination and prefix length, source
  // and prefix length, next hop, metric, two counters, flags, interface. Unlike the IPv4 table, it
  // has addresses in plain byte order and the metric in hex.
  auto row = [&](const std::string& dst, const char* len, const std::string& hop, const char* metric,
                 const char* flags, const char* iface) {
    return dst + " " + len + " " + zero + " 00 " + hop + " " + metric + " 00000001 00000000 " + flags + " " + iface +
           "\n";
  };
  const std::string link_local = "fe800000000000000000000000000001";
  const std::string global = "20010db8000100000000000000000001";
  struct Case {
    const char* name;
    std::string table;
    std::string expected;  // empty: none
    std::string ifname;
  };
  // A link-local address means nothing without its interface, so fe80::1 is returned as
  // fe80::1%eth0, while a global next hop stands alone. Metric 0x64 = 100 beats 0x600 = 1536. The
  // winner's flags, 00450003, carry more bits than up and gateway, and those must not disqualify
  // it.
  const Case cases[] = {
      {"through a link-local router, as advertised",
       row("20010db8000100000000000000000000", "40", zero, "00000100", "00000001", "cl-lan") +
           row(zero, "00", link_local, "00000400", "00000003", "cl-lan"),
       "fe80::1%cl-lan", "cl-lan"},
      {"a global next hop carries no zone", row(zero, "00", global, "00000400", "00000003", "eth0"),
       "2001:db8:1::1", "eth0"},
      {"lowest metric wins",
       row(zero, "00", global, "00000600", "00000003", "wlan0") +
           row(zero, "00", link_local, "00000064", "00450003", "eth0"),
       "fe80::1%eth0", "eth0"},
      // The kernel's unreachable default in lo, and routes without a gateway.
      {"no gateway", row(zero, "00", zero, "ffffffff", "00200200", "lo") + row(zero, "00", zero, "00000400", "00000001", "tun0"),
       "", ""},
      {"a route that is down", row(zero, "00", link_local, "00000400", "00000002", "eth0"), "", ""},
      {"garbage", "nonsense\n" + zero + " zz\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged", ifname = "unchanged";
    EXPECT_EQ(!c.expected.empty(), parse_proc_net_ipv6_route(c.table, out, ifname));
    EXPECT_EQ(c.expected.empty() ? "unchanged" : c.expected, out);
    EXPECT_EQ(c.expected.empty() ? "unchanged" : c.ifname, ifname);
  }
}

TEST(Route, GlobalAddressForAPinhole) {
  // /proc/net/if_inet6: address, interface number, prefix length, scope, flags, name.
  const std::string table =
      "00000000000000000000000000000001 01 80 10 80 lo\n"
      "fe8000000000000002163efffe000001 02 40 20 80 eth0\n"
      "fd000000000000000000000000000002 02 40 00 80 eth0\n"             // unique local
      "20010db800aa00000000000000000009 02 40 00 01 eth0\n"             // temporary
      "20010db800aa00000000000000000002 02 40 00 00 eth0\n"             // stable, from SLAAC
      "20010db800bb00000000000000000002 03 40 00 80 wlan0\n"            // another interface
      "20010db800cc00000000000000000002 02 40 00 40 eth0\n"             // tentative
      "20010db800dd00000000000000000002 02 40 00 20 eth0\n";            // deprecated
  // The truncated row is skipped, leaving the 8 complete ones in table order, which the indexes
  // below rely on.
  const std::vector<LocalIpv6> addresses = parse_proc_net_if_inet6(table + "short line\n");
  ASSERT_EQ(8u, addresses.size());
  EXPECT_EQ("eth0", addresses[1].ifname);
  // These come from the flags column: 01 marks a temporary address, 40 a tentative one and 20 a
  // deprecated one, and the last two are not usable.
  EXPECT_TRUE(addresses[3].temporary);
  EXPECT_FALSE(addresses[6].usable);
  EXPECT_FALSE(addresses[7].usable);
  struct Case {
    const char* name;
    std::vector<LocalIpv6> addresses;
    const char* ifname;
    const char* expected;
  };
  // The route's interface is preferred, and a stable address over a temporary one. tun0 has no
  // address in the table, so the stable 2001:db8:aa::2 of eth0 is chosen; the temporary
  // 2001:db8:aa::9 wins when it is alone. The last case holds loopback, link-local, unique local,
  // tentative and deprecated addresses, and the result is empty.
  const Case cases[] = {
      {"stable on the route's ifname", addresses, "eth0", "2001:db8:aa::2"},
      {"the route's ifname first", addresses, "wlan0", "2001:db8:bb::2"},
      {"any ifname when the route's has none", addresses, "tun0", "2001:db8:aa::2"},
      {"temporary when nothing else", {addresses[3]}, "eth0", "2001:db8:aa::9"},
      {"no global address", {addresses[0], addresses[1], addresses[2], addresses[6], addresses[7]}, "eth0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, choose_global_ipv6(c.addresses, c.ifname));
  }
}

}  // namespace
}  // namespace quorv
