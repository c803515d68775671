#include <gtest/gtest.h>

#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

struct UrlCase {
  const char* url;
  bool ok;
  // Outputs afterwards; they start as "old", 1 and "old" so that a failing case shows which
  // ones were written before the failure.
  const char* host;
  uint16_t port;
  const char* path;
};

TEST(ParseUrl, SplitsHostPortAndPath) {
  const UrlCase cases[] = {
      {"http://192.0.2.1:880/igd/desc.xml", true, "192.0.2.1", 880, "/igd/desc.xml"},
      {"http://192.0.2.1/", true, "192.0.2.1", 80, "/"},
      {"http://10.254.0.1:5000/rootDesc.xml", true, "10.254.0.1", 5000, "/rootDesc.xml"},
      {"HTTP://192.0.2.1:1/a", true, "192.0.2.1", 1, "/a"},
      {"ftp://192.0.2.1:21/x", true, "192.0.2.1", 21, "/x"},  // the scheme is not looked at
      {"http://192.0.2.1:abc/x", true, "192.0.2.1", 0, "/x"},
      {"http://192.0.2.1:/x", true, "192.0.2.1", 0, "/x"},
      {"http://192.0.2.1: 42/x", true, "192.0.2.1", 42, "/x"},
      {"http://192.0.2.1:42abc/x", true, "192.0.2.1", 42, "/x"},
      {"http://192.0.2.1:65616/x", true, "192.0.2.1", 80, "/x"},  // cut to 16 bits
      {"http://192.0.2.1:123456789012/x", true, "192.0.2.1", 6676, "/x"},
      {"http://192.0.2.1:-1/x", true, "192.0.2.1", 65535, "/x"},
      {"http://:5000/x", true, "", 5000, "/x"},
      // A ':' in the path is no port separator.
      {"http://192.0.2.1/ctl:1", true, "192.0.2.1", 80, "/ctl:1"},
      {"http://192.0.2.1:8080/a:b/c", true, "192.0.2.1", 8080, "/a:b/c"},
      // An IPv6 host is bracketed; its colons are no port separator.
      {"http://[2001:db8:1::1]:5000/rootDesc.xml", true, "2001:db8:1::1", 5000, "/rootDesc.xml"},
      {"http://[fe80::1]/ctl:1", true, "fe80::1", 80, "/ctl:1"},
      {"http://[::1]:8/", true, "::1", 8, "/"},
      {"http://[2001:db8::1]:5000", false, "old", 1, "old"},
      {"http://[2001:db8::1/x", false, "old", 1, "old"},
      {"http://[a/b]:80/x", false, "old", 1, "old"},  // a path inside the brackets: no host
      {"http://[::1]junk/x", false, "old", 1, "old"},
      // Failures, with whatever had been written before.
      {"192.0.2.1:880/igd/desc.xml", false, "old", 1, "old"},
      {"", false, "old", 1, "old"},
      {"http://192.0.2.1:880", false, "192.0.2.1", 1, "old"},
      {"http://192.0.2.1", false, "old", 80, "old"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host = "old";
    uint16_t port = 1;
    std::string path = "old";
    EXPECT_EQ(c.ok, parseUrl(c.url, host, port, path));
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.path, path);
  }
}

}  // namespace
}  // namespace quorv
