// The client against the real gateway daemon. Each test program builds its own private
// network (client, gateway and "internet" namespaces, the daemon in the gateway one) with
// the shared igd-netns.sh, runs the client on a thread inside the client namespace, and
// tears the network down again. Needs root and the daemon; skips with the reason otherwise.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/route.h"
#include "upnp/fake_gateway.h"
#include "upnp/printers.h"
#include "upnp/soap.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"
#include "pcp/fake_router.h"
#include "router/event_recorder.h"
#include "upnp_forward.h"

namespace quorv {
namespace {

const char kGatewayUrl[] = "http://10.254.0.1:5000/rootDesc.xml";
const char kControlUrl[] = "http://10.254.0.1:5000/ctl/IPConn";
const char kClient[] = "10.254.0.2";
const char kStatePrefix[] = "quorvt";  // our setups are named quorvt<pid>

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line; standard output and error come back separately.
CommandResult run(const std::string& command) {
  char err_path[] = "/tmp/quorv-igd-err-XXXXXX";
  int fd = ::mkstemp(err_path);
  ::close(fd);
  CommandResult r;
  FILE* p = ::popen((command + " 2>" + err_path).c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int s = ::pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  std::ifstream in(err_path);
  std::ostringstream e;
  e << in.rdbuf();
  r.err = e.str();
  ::unlink(err_path);
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string script_path() {
  if (const char* p = std::getenv("QUORV_IGD_NETNS")) return p;
  return std::string(QUORV_SOURCE_DIR) + "/../shared/igd/igd-netns.sh";
}

// The shared test network of this program.
class Network {
 public:
  // Empty when the network is up; otherwise why it is not.
  std::string skip_reason;

  // version1 false: the daemon describes itself as Debian builds it, as version 2.
  explicit Network(bool version1) : Network(std::string(version1 ? "" : "IGD_V1=no ")) {}
  // settings: the script's variables, as "IGD_NATPMP=yes IGD_UPNP=no ".
  explicit Network(const std::string& settings)
      : prefix_(std::string(kStatePrefix) + std::to_string(::getpid())), settings_(settings) {
    if (::geteuid() != 0) {
      skip_reason = "needs root to build network namespaces";
      return;
    }
    if (::access(script_path().c_str(), R_OK) != 0) {
      skip_reason = "no " + script_path() + " (the shared igd folder beside the repository)";
      return;
    }
    if (run("command -v miniupnpd || test -x /usr/sbin/miniupnpd").status != 0 ||
        run("command -v upnpc").status != 0) {
      skip_reason = "miniupnpd or upnpc not installed (run: igd-netns.sh install-deps, as .ci/igd.sh does)";
      return;
    }
    sweep_stale();
    CommandResult up = script("up");
    if (up.status != 0) {
      skip_reason = "the namespaces could not be built: " + up.err;
      script("down");
      return;
    }
    up_ = true;
  }

  ~Network() {
    if (up_) script("down");
  }

  CommandResult script(const std::string& args) const { return script_for(settings_ + "IGD_PREFIX=" + quoted(prefix_), args); }

  // A command line run inside the client namespace.
  CommandResult exec(const std::string& command) const { return script("exec " + command); }

 private:
  static CommandResult script_for(const std::string& settings, const std::string& args) {
    return run(settings + " bash " + quoted(script_path()) + " " + args);
  }

  // Setups of earlier runs of this program that died before their teardown.
  static void sweep_stale() {
    DIR* d = ::opendir("/run/igd-netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(kStatePrefix, 0) != 0) continue;
      std::string pid = name.substr(sizeof kStatePrefix - 1);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(std::stoi(pid), 0) != 0) stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale) script_for("IGD_PREFIX=" + quoted(name), "down");
  }

  std::string prefix_;
  std::string settings_;
  bool up_ = false;
};

Network* g_network = nullptr;

std::string namespace_name(const char* side) { return std::string(kStatePrefix) + std::to_string(::getpid()) + side; }

// Moves the calling thread into a namespace of the test network ("-lan", "-wan"): its
// sockets are then made there, while the rest of the program stays where it was.
void enter_namespace(const char* side) {
  std::string name = namespace_name(side);
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no namespace " << name;
  ASSERT_EQ(0, ::setns(fd, CLONE_NEWNET));
  ::close(fd);
}

// Runs body on a thread that has entered the client namespace.
void in_client_namespace(const std::function<void()>& body) {
  std::thread t([&] {
    enter_namespace("-lan");
    body();
  });
  t.join();
}

// The mappings as the daemon's reference client lists them, from lines such as
// " 0 UDP 15353->10.254.0.2:5353  'udp test' '' 3600".
std::vector<PortMappingEntry> reference_listing(const std::string& output) {
  std::vector<PortMappingEntry> entries;
  std::istringstream in(output);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream fields(l);
    std::string index, protocol, route;
    if (!(fields >> index >> protocol >> route)) continue;
    if (index.find_first_not_of("0123456789") != std::string::npos || (protocol != "TCP" && protocol != "UDP")) continue;
    size_t arrow = route.find("->");
    size_t colon = route.rfind(':');
    size_t open = l.find('\'');
    size_t close = l.rfind("' '");
    if (arrow == std::string::npos || colon == std::string::npos || colon < arrow || open == std::string::npos ||
        close == std::string::npos || close < open) {
      continue;
    }
    entries.push_back({l.substr(open + 1, close - open - 1), protocol, route.substr(0, arrow),
                       route.substr(arrow + 2, colon - arrow - 2), route.substr(colon + 1)});
  }
  return entries;
}

class IgdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_network = new Network(true); }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
  void SetUp() override {
    if (g_network->skip_reason.empty()) return;
    // CI builds the network on purpose: there a skip would hide a breakage.
    if (std::getenv("QUORV_IGD_REQUIRED") != nullptr) FAIL() << g_network->skip_reason;
    GTEST_SKIP() << g_network->skip_reason;
  }

  std::vector<PortMappingEntry> upnpc_list() const {
    CommandResult r = g_network->exec(std::string("upnpc -u ") + kGatewayUrl + " -l");
    EXPECT_EQ(0, r.status) << r.err;
    return reference_listing(r.out);
  }
};

std::vector<int> g_pauses;
void record_pause(int ms) { g_pauses.push_back(ms); }

TEST_F(IgdTest, FindsTheGatewayAndReadsItsAddress) {
  in_client_namespace([] {
    set_upnp_sleep_for_testing(record_pause);
    UpnpNat nat;
    nat.init(3);
    // The lower-case search target is what the daemon answers.
    ASSERT_TRUE(nat.discovery()) << nat.last_error;
    EXPECT_EQ(kGatewayUrl, nat.describe_url);
    ASSERT_TRUE(nat.get_description()) << nat.last_error;
    ASSERT_TRUE(nat.parser_description()) << nat.last_error;
    EXPECT_EQ(SERVICE_WANIP, nat.service_type);
    EXPECT_EQ(kControlUrl, nat.control_url);
    std::string address;
    ASSERT_TRUE(nat.get_external_ip(address)) << nat.last_error;
    EXPECT_EQ("1.2.3.4", address);
    EXPECT_EQ(7, nat.status);
    // Discovery took the answer as it came and every connect was a first attempt.
    EXPECT_EQ(std::vector<int>{}, g_pauses);
    set_upnp_sleep_for_testing(nullptr);
  });
}

TEST_F(IgdTest, MappingsAgreeWithTheReferenceClient) {
  in_client_namespace([this] {
    UpnpNat nat;
    nat.init(3);
    nat.describe_url = kGatewayUrl;
    ASSERT_TRUE(nat.get_description() && nat.parser_description()) << nat.last_error;
    ASSERT_TRUE(nat.add_port_mapping("quorv tcp", kClient, 8080, 80, "TCP")) << nat.last_error;
    EXPECT_EQ(5, nat.status);
    ASSERT_TRUE(nat.add_port_mapping("quorv udp & <x>", kClient, 15353, 5353, "UDP")) << nat.last_error;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(nat.get_port_mappings());
    std::string printed = testing::internal::GetCapturedStdout();
    // The daemon lists the newest mapping first.
    const std::vector<PortMappingEntry> expected = {{"quorv udp & <x>", "UDP", "15353", kClient, "5353"},
                                                    {"quorv tcp", "TCP", "8080", kClient, "80"}};
    EXPECT_EQ(expected, nat.mapping_entries);
    // The reference client shows descriptions as the gateway holds them: escaped, which
    // is also how they went out.
    std::vector<PortMappingEntry> escaped = expected;
    for (PortMappingEntry& e : escaped) e.description = xml_escape(e.description);
    EXPECT_EQ(escaped, upnpc_list());
    // The library prints nothing; quorv-upnp shows the entries (its test below).
    EXPECT_EQ("", printed);
    EXPECT_EQ("Totally 2 mapping entries.\n", nat.last_error);

    EXPECT_TRUE(nat.del_port_mapping(8080, "TCP")) << nat.last_error;
    EXPECT_TRUE(nat.del_port_mapping(15353, "UDP")) << nat.last_error;
    EXPECT_EQ(5, nat.status);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nat.get_port_mappings());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(8, nat.status);
    EXPECT_EQ("Totally 0 mapping entries.\n", nat.last_error);
    EXPECT_TRUE(nat.mapping_entries.empty());
    EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
  });
}

TEST_F(IgdTest, RefusedMappingFailsWithItsMessage) {
  in_client_namespace([] {
    UpnpNat nat;
    nat.init(3);
    nat.describe_url = kGatewayUrl;
    ASSERT_TRUE(nat.get_description() && nat.parser_description()) << nat.last_error;
    // The daemon's permission rules deny external port 22.
    EXPECT_FALSE(nat.add_port_mapping("ssh", kClient, 22, 22, "TCP"));
    EXPECT_EQ(8, nat.status);
    EXPECT_EQ("Fail to add port mapping (ssh/TCP)\n", nat.last_error);
  });
}

TEST_F(IgdTest, CommandLineToolAgreesWithTheReferenceClient) {
  const std::string tool = quoted(QUORV_UPNP_TOOL);
  const std::string url = std::string(" --url ") + kGatewayUrl + " ";
  struct Step {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  const Step steps[] = {
      {"discover", 0,
       std::string("description URL: ") + kGatewayUrl + "\nservice type: " + SERVICE_WANIP + "\ncontrol URL: " +
           kControlUrl + "\n",
       ""},
      {url + "add 8081 10.254.0.2 81 tcp 'tool test'", 0, "mapped 8081/TCP -> 10.254.0.2:81 (tool test)\n", ""},
      {url + "add 15354 10.254.0.2 5354 UDP", 0, "mapped 15354/UDP -> 10.254.0.2:5354 (quorv-upnp)\n", ""},
      {url + "list", 0,
       "mapping[0]:15354/UDP[quorv-upnp]-->10.254.0.2:5354\r\n\nmapping[1]:8081/TCP[tool test]-->10.254.0.2:81\r\n\n"
       "Totally 2 mapping entries.\n",
       ""},
      {"external-ip", 0, "1.2.3.4\n", ""},
      {url + "add 22 10.254.0.2 22 tcp", 1, "", "Fail to add port mapping (quorv-upnp/TCP)\n606 Action not authorized\n"},
      {url + "del 8081 tcp", 0, "", ""},
      {url + "del 15354 udp", 0, "", ""},
      {url + "list", 0, "Totally 0 mapping entries.\n", ""},
      {"--url http://10.254.0.1:5001/rootDesc.xml --attempts 1 list", 1, "",
       "Fail to connect to 10.254.0.1:5001 (using TCP)\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    CommandResult r = g_network->exec(tool + " " + s.args);
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(s.out, r.out);
    EXPECT_EQ(s.err, r.err);
    if (s.args.find("list") != std::string::npos && s.status == 0) {
      // The tool's listing holds what the reference client lists.
      std::vector<PortMappingEntry> reference = upnpc_list();
      std::string lines;
      for (size_t i = 0; i < reference.size(); ++i) {
        const PortMappingEntry& e = reference[i];
        lines += "mapping[" + std::to_string(i) + "]:" + e.external_port + "/" + e.protocol + "[" + e.description +
                 "]-->" + e.internal_client + ":" + e.internal_port + "\r\n\n";
      }
      EXPECT_EQ(lines + "Totally " + std::to_string(reference.size()) + " mapping entries.\n", r.out);
    }
  }
}

// The same daemon describing itself as Debian builds it: InternetGatewayDevice:2 with a
// WANIPConnection:2 service.
class IgdV2Test : public IgdTest {
 protected:
  static void SetUpTestSuite() { g_network = new Network(false); }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
};

struct ToolStep {
  std::string args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(IgdV2Test, CommandLineToolAgreesWithTheReferenceClient) {
  const std::string tool = quoted(QUORV_UPNP_TOOL);
  const std::string url = std::string(" --url ") + kGatewayUrl + " ";
  const ToolStep steps[] = {
      {"discover", 0,
       std::string("description URL: ") + kGatewayUrl + "\nservice type: " + SERVICE_WANIP2 + "\ncontrol URL: " +
           kControlUrl + "\n",
       ""},
      {"--version", 0, "quorv-upnp 0.1.0\n", ""},
      {url + "add 8082 10.254.0.2 82 tcp 'v2 test'", 0, "mapped 8082/TCP -> 10.254.0.2:82 (v2 test)\n", ""},
      // The port is taken by the mapping above: it is not replaced unless the user says so.
      {url + "add 8082 10.254.0.3 82 tcp", 1, "",
       "quorv-upnp: external port 8082/TCP already goes to 10.254.0.2:82; add --replace to replace it\n"},
      {url + "add 8082 10.254.0.2 92 tcp", 1, "",
       "quorv-upnp: external port 8082/TCP already goes to 10.254.0.2:82; add --replace to replace it\n"},
      {url + "add 8082 10.254.0.2 82 tcp 'v2 test'", 0, "mapped 8082/TCP -> 10.254.0.2:82 (v2 test)\n", ""},
      {url + "add --replace 8082 10.254.0.2 92 tcp 'v2 test'", 0,
       "removed 8082/TCP -> 10.254.0.2:82\nmapped 8082/TCP -> 10.254.0.2:92 (v2 test)\n", ""},
      {url + "add 8083 localhost 83 tcp", 1, "",
       "quorv-upnp: INTERNAL_CLIENT localhost is loopback: the router cannot forward to it; give this machine's "
       "address on the router's network (quorv-upnp --help for more)\n"},
      {url + "add 8083 127.0.0.1 83 tcp", 1, "",
       "quorv-upnp: INTERNAL_CLIENT 127.0.0.1 is loopback: the router cannot forward to it; give this machine's "
       "address on the router's network (quorv-upnp --help for more)\n"},
      {url + "--attempts x discover", 1, "",
       "quorv-upnp: --attempts needs a number from 0 to 1000 (quorv-upnp --help for more)\n"},
      {url + "--bogus discover", 1, "", "quorv-upnp: unknown option --bogus (quorv-upnp --help for more)\n"},
      {url + "remove 8082 tcp", 1, "", "quorv-upnp: unknown command remove (quorv-upnp --help for more)\n"},
      {url + "del 0 tcp", 1, "", "quorv-upnp: EXTERNAL_PORT 0 is not 1-65535 (quorv-upnp --help for more)\n"},
      {url + "add 22 10.254.0.2 22 tcp", 1, "", "Fail to add port mapping (quorv-upnp/TCP)\n606 Action not authorized\n"},
      {url + "list", 0, "mapping[0]:8082/TCP[v2 test]-->10.254.0.2:92\r\n\nTotally 1 mapping entries.\n", ""},
      {url + "external-ip", 0, "1.2.3.4\n", ""},
      {url + "del 8082 tcp", 0, "", ""},
      {url + "list", 0, "Totally 0 mapping entries.\n", ""},
  };
  for (const ToolStep& s : steps) {
    SCOPED_TRACE(s.args);
    CommandResult r = g_network->exec(tool + " " + s.args);
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(s.out, r.out);
    EXPECT_EQ(s.err, r.err);
    if (s.args.find("list") != std::string::npos) {
      std::vector<PortMappingEntry> reference = upnpc_list();
      EXPECT_EQ(s.out.find("8082/TCP") != std::string::npos ? 1u : 0u, reference.size());
    }
  }
}

const char kMediaServerDescription[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
    "urn:schemas-upnp-org:device:MediaServer:1</deviceType></device></root>";

// A device in the client's own network: it answers every search at once, before the
// gateway, from its own address, and serves a description that is no gateway's (or, given
// one, that description: a second gateway, such as an access point, that is not this
// machine's default route). Its address is the client's unless the test added another to
// the client's interface (add_lan_addresses).
class MediaServer {
 public:
  // The datagrams a device answers a search with, given the URL of its own description.
  using Answers = std::function<std::vector<std::string>(const std::string& location)>;

  explicit MediaServer(std::string description = kMediaServerDescription, std::string address = kClient)
      : MediaServer(
            [description](const std::string&) { return test::Reply{test::http_response("200 OK", description)}; },
            std::move(address)) {}
  // A device whose HTTP side answers as handler says (a gateway of the test's own).
  explicit MediaServer(test::FakeGateway::Handler handler, std::string address = kClient, Answers answers = {})
      : http_(std::move(handler), address) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    bound_ = bound_ && ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    // Answers go out from the device's own address, as from a host of its own.
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr(address.c_str());
    bound_ = bound_ && ::bind(sender_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
    const std::string location = http_.url("/ms.xml");
    answers_ = answers ? answers(location) : std::vector<std::string>{ssdp_answer(location)};
    thread_ = std::thread([this] { run(); });
  }
  ~MediaServer() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
    ::close(sender_);
  }
  bool bound() const { return bound_; }
  int answered() const { return answered_; }
  std::vector<std::string> requests() const { return http_.requests(); }
  std::string url(const std::string& path) const { return http_.url(path); }

  static std::string ssdp_answer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
           "USN: uuid:media-1::upnp:rootdevice\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1 media/1.0\r\n"
           "LOCATION: " + location + "\r\n\r\n";
  }

 private:
  void run() {
    char buffer[2048];
    while (!stop_) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || std::string(buffer, static_cast<size_t>(n)).rfind("M-SEARCH", 0) != 0) continue;
      for (const std::string& answer : answers_) {
        ::sendto(sender_, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
      }
      ++answered_;
    }
  }

  test::FakeGateway http_;
  std::vector<std::string> answers_;
  int socket_ = -1;
  int sender_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST_F(IgdV2Test, DiscoveryFindsTheGatewayBesideAMediaServer) {
  std::thread t([] {
    enter_namespace("-lan");
    MediaServer media;
    ASSERT_TRUE(media.bound());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      CommandResult r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " discover");
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(std::string("description URL: ") + kGatewayUrl + "\nservice type: " + SERVICE_WANIP2 +
                    "\ncontrol URL: " + kControlUrl + "\n",
                r.out);
    }
    // The media server did answer every search.
    EXPECT_EQ(3, media.answered());
  });
  t.join();
}

// A listening socket that echoes what each client sends (one at a time), on 127.0.0.1 or,
// with a port, on every address of the namespace at that port.
class EchoServer {
 public:
  // port 0: any, on loopback; otherwise that port on all addresses (ipv6: all IPv6 ones).
  explicit EchoServer(int port = 0, bool ipv6 = false) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      port_ = port;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(port == 0 ? INADDR_LOOPBACK : INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0 || (p.revents & POLLIN) == 0) return;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buffer[256];
        pollfd q{c, POLLIN, 0};
        ssize_t n = ::poll(&q, 1, 60000) > 0 ? ::recv(c, buffer, sizeof buffer, 0) : 0;
        if (n > 0) ::send(c, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Connects from the internet side to the gateway's external address and port, sends
// "ping" and returns what comes back.
std::string ping_from_outside(int port) {
  std::string reply;
  std::thread t([&] {
    enter_namespace("-wan");
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr("1.2.3.4");
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(s, "ping", 4, MSG_NOSIGNAL) == 4) {
      char buffer[64];
      pollfd p{s, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 30000) > 0 ? ::recv(s, buffer, sizeof buffer, 0) : 0;
      if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
    }
    ::close(s);
  });
  t.join();
  return reply;
}

// Reads lines of fd into *out until one holds `wanted`, for at most 30 s.
bool read_until(int fd, const std::string& wanted, std::string* out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out->find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
  return out->find(wanted) != std::string::npos;
}

TEST_F(IgdV2Test, HostWithUpnpIsReachableFromOutsideAndCleansUp) {
  const int port = 18080;
  std::string lines;
  int status = -1;
  std::string reply;
  std::string listed;  // the reference client's listing while quorv runs
  std::string dest_port;
  std::thread t([&] {
    enter_namespace("-lan");
    EchoServer server;
    int out[2];
    ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
    const std::string listen_port = std::to_string(port);
    dest_port = std::to_string(server.port());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(QUORV_HOST_TOOL, QUORV_HOST_TOOL, "--upnp", "--upnp-lease", "3600", "tcp", listen_port.c_str(),
              "127.0.0.1", dest_port.c_str(), "udp", "15353", "127.0.0.1", dest_port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(read_until(out[0], ":15353\n", &lines)) << lines;
    reply = ping_from_outside(port);
    listed = g_network->exec(std::string("upnpc -u ") + kGatewayUrl + " -l").out;
    ::kill(pid, SIGINT);
    int s = 0;
    ::waitpid(pid, &s, 0);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    ::close(out[0]);
  });
  t.join();
  // Each rule's start line, then where the router makes it reachable.
  EXPECT_EQ("tcp 0.0.0.0:18080 -> 127.0.0.1:" + dest_port + "\ntcp 18080 reachable at 1.2.3.4:18080\n" +
                "udp 0.0.0.0:15353 -> 127.0.0.1:" + dest_port + "\nudp 15353 reachable at 1.2.3.4:15353\n",
            lines);
  EXPECT_EQ("ping", reply);
  // Both mappings were there, with the lease asked for (the daemon shows what is left of it).
  EXPECT_NE(std::string::npos, listed.find("TCP 18080->10.254.0.2:18080 'quorv' '' 3")) << listed;
  EXPECT_NE(std::string::npos, listed.find("UDP 15353->10.254.0.2:15353 'quorv' '' 3")) << listed;
  EXPECT_EQ(0, status);
  // Nothing of ours is left on the gateway.
  EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
}

TEST_F(IgdTest, TheGatewayOnTheDefaultRouteWinsOverAnotherThatAnswersFirst) {
  in_client_namespace([] {
    // An access point (at the client's own address) that describes itself as a gateway and answers first
    // (but answers its actions with the description, so it tells no external address).
    MediaServer other(test::body_of(test::read_data("igd1-rootDesc.response")));
    ASSERT_TRUE(other.bound());
    UpnpNat nat;
    nat.init(1);
    ASSERT_TRUE(nat.discovery()) << nat.last_error;
    const std::string other_url = nat.describe_url;
    ASSERT_NE(kGatewayUrl, other_url) << "the other gateway must answer first for this test to show anything";
    nat.preferred_host = "10.254.0.1";
    ASSERT_TRUE(nat.discovery()) << nat.last_error;
    EXPECT_EQ(kGatewayUrl, nat.describe_url);
    EXPECT_EQ(kControlUrl, nat.control_url);
    EXPECT_EQ((std::vector<std::string>{other_url, kGatewayUrl}), nat.discovered);
    // With the default route's gateway elsewhere, the one that reports a public address
    // (the daemon's 1.2.3.4; the other one answers no address) comes before the first.
    nat.preferred_host = "10.254.0.9";
    ASSERT_TRUE(nat.discovery()) << nat.last_error;
    EXPECT_EQ(kGatewayUrl, nat.describe_url);
    EXPECT_EQ((std::vector<std::string>{other_url, kGatewayUrl}), nat.discovered);
  });
}

std::string read_all(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[1024];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// A UPnP error answer as the daemon frames it.
std::string upnp_fault(const std::string& code, const std::string& description) {
  std::string r = test::read_data("AddPortMapping-refused-606.response");
  r.replace(r.find("<errorCode>606</errorCode>"), 26, "<errorCode>" + code + "</errorCode>");
  r.replace(r.find("Action not authorized"), 21, description);
  // The body's length changed: frame it again.
  return test::http_response("500 Internal Server Error", test::body_of(r));
}

TEST_F(IgdTest, RefusedLeaseOrPortGetsAnotherTry) {
  struct Case {
    const char* name;
    // The fake gateway's answer to an AddPortMapping request.
    std::function<std::string(const std::string& request)> add;
    std::string line;
    std::vector<std::string> asked;  // "port/lease" of each AddPortMapping, in order
  };
  auto argument = [](const std::string& request, const std::string& name) {
    size_t at = request.find("<" + name + ">");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    return request.substr(at, request.find('<', at) - at);
  };
  const std::string ok = test::read_data("AddPortMapping.response");
  const Case cases[] = {
      {"725 OnlyPermanentLeasesSupported",
       [&](const std::string& r) {
         return argument(r, "NewLeaseDuration") == "0" ? ok : upnp_fault("725", "OnlyPermanentLeasesSupported");
       },
       "tcp 18090 reachable at 1.2.3.4:18090", {"18090/3600", "18090/0"}},
      {"718 ConflictInMappingEntry",
       [&](const std::string& r) {
         return argument(r, "NewExternalPort") == "18092" ? ok : upnp_fault("718", "ConflictInMappingEntry");
       },
       "tcp 18090 reachable at 1.2.3.4:18092 (the router gave external port 18092: 18090 is taken)",
       {"18090/3600", "18091/3600", "18092/3600"}},
  };
  const std::string description = test::body_of(test::read_data("igd1-rootDesc.response"));
  const std::string address = test::read_data("GetExternalIPAddress.response");
  const std::string deleted = test::read_data("DeletePortMapping.response");
  in_client_namespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MediaServer gateway([&](const std::string& r) {
        if (r.rfind("GET ", 0) == 0) return test::Reply{test::http_response("200 OK", description)};
        if (r.find("#AddPortMapping") != std::string::npos) return test::Reply{c.add(r)};
        if (r.find("#GetExternalIPAddress") != std::string::npos) return test::Reply{address};
        return test::Reply{deleted};
      });
      ASSERT_TRUE(gateway.bound());
      FILE* out = std::tmpfile();
      FILE* err = std::tmpfile();
      {
        RouterOptions o;
        o.gateway = kClient;  // this fake is the default route's gateway; the daemon answers too
        o.order = {RouterProtocol::kUpnp};
        o.attempts = 1;
        UpnpForwarder f(o, out, err);
        EXPECT_EQ(Verdict::kReachable, f.open("tcp", 18090));
        f.close_all();
      }
      EXPECT_EQ(c.line + "\n", read_all(out));
      EXPECT_EQ("", read_all(err));
      std::vector<std::string> asked;
      for (const std::string& r : gateway.requests()) {
        if (r.find("#AddPortMapping") != std::string::npos) {
          asked.push_back(argument(r, "NewExternalPort") + "/" + argument(r, "NewLeaseDuration"));
        }
      }
      EXPECT_EQ(c.asked, asked);
      std::fclose(out);
      std::fclose(err);
    }
  });
}

// What has been written to f so far, read without moving its position: another thread
// may be writing to it (each line is flushed as written).
std::string peek(FILE* f) {
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = ::pread(::fileno(f), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Waits (up to 30 s) until f holds `wanted`.
bool wait_for_text(FILE* f, const std::string& wanted) {
  for (int i = 0; i < 300; ++i) {
    if (peek(f).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(IgdTest, GatewayWhoseControlUrlMovedIsFoundAgainAndMapsAgain) {
  const std::string description = test::body_of(test::read_data("igd1-rootDesc.response"));
  const std::string address = test::read_data("GetExternalIPAddress.response");
  const std::string added = test::read_data("AddPortMapping.response");
  const std::string entry = test::http_response(
      "200 OK",
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewInternalPort>18095</NewInternalPort><NewInternalClient>10.254.0.2</NewInternalClient>"
      "<NewEnabled>1</NewEnabled><NewPortMappingDescription>quorv</NewPortMappingDescription>"
      "<NewLeaseDuration>3600</NewLeaseDuration></u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>");
  auto gateway_handler = [&](const std::string& r) {
    if (r.rfind("GET ", 0) == 0) return test::Reply{test::http_response("200 OK", description)};
    if (r.find("#GetSpecificPortMappingEntry") != std::string::npos) return test::Reply{entry};
    if (r.find("#GetExternalIPAddress") != std::string::npos) return test::Reply{address};
    return test::Reply{added};
  };
  in_client_namespace([&] {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    auto before = std::make_unique<MediaServer>(gateway_handler);
    ASSERT_TRUE(before->bound());
    {
      RouterOptions o;
      o.gateway = kClient;  // the fake gateway is the default route's
      o.order = {RouterProtocol::kUpnp};
      o.attempts = 1;
      o.check_seconds = 1;
      UpnpForwarder f(o, out, err);
      EXPECT_EQ(Verdict::kReachable, f.open("tcp", 18095));
      // The router restarts and serves its control URL on another port: the old one refuses.
      before.reset();
      MediaServer after(gateway_handler);
      ASSERT_TRUE(after.bound());
      EXPECT_TRUE(wait_for_text(out, "tcp 18095 reachable at 1.2.3.4:18095 (mapped again in ")) << peek(out);
      f.close_all();
      bool added_again = false;
      for (const std::string& r : after.requests()) added_again = added_again || r.find("#AddPortMapping") != std::string::npos;
      EXPECT_TRUE(added_again);
    }
    EXPECT_EQ("quorv: the router lost our mappings (restarted, or purged its table); mapping again\n", read_all(err));
    std::fclose(out);
    std::fclose(err);
  });
}

TEST_F(IgdTest, PcpRefusalMovesOnToUpnpOnTheSameRouter) {
  // Something on the network answers PCP for the router and refuses every mapping
  // (NOT_AUTHORIZED, as a router with PCP switched off by policy does); the real gateway
  // maps over UPnP.
  in_client_namespace([this] {
    test::FakeRouter refusing([](const test::Bytes& r) -> std::vector<test::Bytes> {
      if (r.size() < 60) return {test::pcp_answer(r, 0, 50, 0, 0, 0)};  // its ANNOUNCE: it speaks PCP
      return {test::pcp_answer(r, kPcpNotAuthorized, 50, 0, 0, 0)};
    });
    EchoServer server(18096);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
      RouterOptions o;
      o.gateway = "127.0.0.1";  // where the refusing PCP answers; the UPnP search finds the daemon
      o.pcp_port = refusing.port();
      o.pcp_waits_ms = {1000, 2000};
      o.attempts = 1;
      UpnpForwarder f(o, out, err);
      EXPECT_EQ(Verdict::kReachable, f.open("tcp", 18096));
      EXPECT_EQ("UPnP", f.protocol_name());
      EXPECT_EQ("ping", ping_from_outside(18096));
      f.close_all();
    }
    EXPECT_EQ("tcp 18096 reachable at 1.2.3.4:18096 (PCP NOT_AUTHORIZED, then mapped over UPnP)\n", read_all(out));
    EXPECT_EQ("", read_all(err));
    EXPECT_EQ(2, refusing.requests()) << "one ANNOUNCE and one MAP: a refusal is not asked again";
    EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
    std::fclose(out);
    std::fclose(err);
  });
}

// quorv started inside the client namespace (construct it on a thread that entered it),
// its standard output read through a pipe; stopped with SIGINT as Ctrl-C would.
class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv{const_cast<char*>(QUORV_HOST_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(QUORV_HOST_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~HostProcess() { stop(); }
  bool read_until(const std::string& wanted) { return out_ >= 0 && quorv::read_until(out_, wanted, &lines); }
  // The exit status (-1 when it did not exit by itself after SIGINT).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int s = 0;
      ::waitpid(pid_, &s, 0);
      status_ = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return status_;
  }
  std::string lines;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// Whether the router holds a forwarding of external port `port` (its firewall rules, which
// also show mappings made over NAT-PMP and PCP).
bool mapped_on_router(int port) {
  return g_network->script("status").out.find("dport " + std::to_string(port) + " ") != std::string::npos;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

const std::string kBehindTail =
    ": the network provider's NAT or another router stands in front of it; ask for a public address or forward "
    "the port on the outer router too";

TEST_F(IgdV2Test, HostMapsAgainAfterTheRouterRestarts) {
  in_client_namespace([this] {
    EchoServer server;
    HostProcess quorv({"--open-router", "--router-check", "1", "tcp", "18084", "127.0.0.1",
                       std::to_string(server.port())});
    ASSERT_TRUE(quorv.read_until("tcp 18084 reachable at 1.2.3.4:18084\n")) << quorv.lines;
    EXPECT_EQ("ping", ping_from_outside(18084));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, g_network->script("reboot").status);
    const long long restarted_ms = ms_since(start);
    // The daemon forgot the mapping; the next look at it (GetSpecificPortMappingEntry) sees so.
    ASSERT_TRUE(quorv.read_until("tcp 18084 reachable at 1.2.3.4:18084 (mapped again in ")) << quorv.lines;
    std::printf("timing: UPnP: the restart took %lld ms; the mapping was back %lld ms after it\n", restarted_ms,
                ms_since(start) - restarted_ms);
    EXPECT_EQ("ping", ping_from_outside(18084));
    EXPECT_EQ(0, quorv.stop());
    EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
  });
}

TEST_F(IgdV2Test, HostMapsOnlyRulesTheRouterCanForwardTo) {
  in_client_namespace([this] {
    EchoServer server;
    const std::string dest = std::to_string(server.port());
    // Each rule listens on one address: loopback, which the router cannot reach, and the
    // address it forwards to.
    HostProcess quorv({"--open-router", "tcp", "127.0.0.1:18098", "127.0.0.1", dest, "tcp",
                       std::string(kClient) + ":18099", "127.0.0.1", dest});
    ASSERT_TRUE(quorv.read_until("tcp 18099 reachable at 1.2.3.4:18099\n")) << quorv.lines;
    EXPECT_NE(std::string::npos, quorv.lines.find("tcp 18098 not reachable from the internet: listens on 127.0.0.1 "
                                                  "only: the router cannot forward to it\n"))
        << quorv.lines;
    EXPECT_EQ("ping", ping_from_outside(18099));
    EXPECT_FALSE(mapped_on_router(18098));
    EXPECT_EQ(3, quorv.stop());
    EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
  });
}

// Addresses of the client's own interface for devices of a test to answer from, as hosts
// of their own on the LAN; taken away again at the end.
class LanAddresses {
 public:
  LanAddresses(int first, int last) : first_(first), last_(last) {
    for (int i = first_; i <= last_; ++i) ok_ = ip("add", i) && ok_;
  }
  ~LanAddresses() {
    for (int i = first_; i <= last_; ++i) ip("del", i);
  }
  bool ok() const { return ok_; }
  static std::string at(int i) { return "10.254.0." + std::to_string(i); }

 private:
  static bool ip(const char* verb, int i) {
    return run("ip -n " + namespace_name("-lan") + " addr " + verb + " " + at(i) + "/24 dev cl-lan").status == 0;
  }
  int first_, last_;
  bool ok_ = true;
};

std::string with_control_url(std::string description, const std::string& control) {
  const std::string ours = "<controlURL>/ctl/IPConn</controlURL>";
  size_t at = description.find(ours);
  if (at != std::string::npos) description.replace(at, ours.size(), "<controlURL>" + control + "</controlURL>");
  return description;
}

// The hostile devices of a LAN, each at an address of its own: one that answers with
// garbage (random bytes, a 60 KB datagram, zero bytes, a 5,000-character URL, file:, the
// gateway's URL, a loopback URL), one that sends a gateway's description a byte every
// 50 ms, one whose gateway description points its control URL at this machine's loopback
// service; and, with crowd, 20 media servers and a host that answers with 16 descriptions.
std::vector<std::unique_ptr<MediaServer>> hostile_lan(bool crowd, const std::string& loopback_control) {
  const std::string description = test::body_of(test::read_data("igd1-rootDesc.response"));
  auto serve = [](const std::string& body, test::Reply::Kind kind) {
    return [body, kind](const std::string&) { return test::Reply{test::http_response("200 OK", body), kind}; };
  };
  std::vector<std::unique_ptr<MediaServer>> devices;
  devices.push_back(std::make_unique<MediaServer>(
      serve(kMediaServerDescription, test::Reply::kClose), LanAddresses::at(31), [](const std::string& location) {
        std::string random(700, '\0');
        for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 131 + 7);
        const char zeros[] = "HTTP/1.1 200 OK\r\n\0\0\0LOCATION: http://10.254.0.31/z.xml\r\n\r\n";
        return std::vector<std::string>{
            random,
            MediaServer::ssdp_answer(location) + std::string(60000, 'x'),
            std::string(zeros, sizeof zeros - 1),
            MediaServer::ssdp_answer("http://10.254.0.31/" + std::string(5000, 'u')),
            MediaServer::ssdp_answer("file:///etc/passwd"),
            MediaServer::ssdp_answer(kGatewayUrl),
            MediaServer::ssdp_answer("http://127.0.0.1:1/d.xml"),
        };
      }));
  devices.push_back(std::make_unique<MediaServer>(serve(description, test::Reply::kTrickle), LanAddresses::at(32)));
  devices.push_back(std::make_unique<MediaServer>(
      serve(with_control_url(description, loopback_control), test::Reply::kClose), LanAddresses::at(33)));
  if (crowd) {
    for (int i = 10; i < 30; ++i) {
      devices.push_back(std::make_unique<MediaServer>(kMediaServerDescription, LanAddresses::at(i)));
    }
    devices.push_back(std::make_unique<MediaServer>(
        serve(kMediaServerDescription, test::Reply::kClose), LanAddresses::at(30), [](const std::string& location) {
          std::vector<std::string> answers;
          for (int i = 0; i < 16; ++i) answers.push_back(MediaServer::ssdp_answer(location + std::to_string(i)));
          return answers;
        }));
  }
  return devices;
}

TEST_F(IgdTest, AHostileOrCrowdedLanNeitherHidesTheGatewayNorRedirectsTheClient) {
  LanAddresses lan(10, 33);
  ASSERT_TRUE(lan.ok());
  in_client_namespace([&] {
    // A service of this machine that listens on loopback only: no device may make the client
    // send it anything.
    test::FakeGateway loopback_service([](const std::string&) { return test::Reply{"HTTP/1.1 200 OK\r\n\r\n"}; });
    const std::string loopback_control = loopback_service.url("/ctl");
    struct Case {
      const char* name;
      bool crowd;
      std::string preferred_host;
    };
    const Case cases[] = {
        {"the default route's gateway among a crowd and hostile devices", true, "10.254.0.1"},
        // Then every device is asked for its description, and every gateway for its address.
        {"no default route's gateway: every device is looked at", false, "10.254.0.9"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto devices = hostile_lan(c.crowd, loopback_control);
      for (const auto& d : devices) ASSERT_TRUE(d->bound());
      UpnpNat nat;
      nat.init(1);
      nat.preferred_host = c.preferred_host;
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(nat.discovery()) << nat.last_error;
      std::printf("timing: %s: discovery took %lld ms\n", c.name, ms_since(start));
      EXPECT_EQ(kGatewayUrl, nat.describe_url);
      EXPECT_EQ(kControlUrl, nat.control_url);
      EXPECT_EQ(kClient, nat.local_address);
      EXPECT_NE(nat.discovered.end(), std::find(nat.discovered.begin(), nat.discovered.end(), kGatewayUrl));
      if (!c.crowd) {
        bool told = false;
        for (const SsdpRefusal& r : nat.passed_over) {
          told = told || (r.from == LanAddresses::at(33) &&
                          r.why == "its control URL " + loopback_control +
                                       " is unusable: its URL names loopback (127.0.0.1)");
        }
        EXPECT_TRUE(told);
      }
    }
    EXPECT_EQ(std::vector<std::string>{}, loopback_service.requests());
  });

  // The tools, as a new user runs them on such a network.
  std::thread t([&] {
    enter_namespace("-lan");
    test::FakeGateway loopback_service([](const std::string&) { return test::Reply{"HTTP/1.1 200 OK\r\n\r\n"}; });
    auto devices = hostile_lan(true, loopback_service.url("/ctl"));
    auto start = std::chrono::steady_clock::now();
    CommandResult r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check 18096");
    std::printf("timing: check on the hostile LAN took %lld ms\n", ms_since(start));
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& line :
         {std::string("UPnP device: ") + kGatewayUrl + " (the default gateway), used\n",
          std::string("UPnP: ") + SERVICE_WANIP + " at " + kControlUrl + ", external address 1.2.3.4\n",
          std::string("mapping via UPnP: tcp 18096 reachable at 1.2.3.4:18096; removed again\n")}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << " in:\n" << r.out;
    }
    EchoServer server;
    start = std::chrono::steady_clock::now();
    HostProcess quorv({"--open-router", "tcp", "18097", "127.0.0.1", std::to_string(server.port())});
    EXPECT_TRUE(quorv.read_until("tcp 18097 reachable at 1.2.3.4:18097\n")) << quorv.lines;
    std::printf("timing: quorv --open-router on the hostile LAN: verdict after %lld ms\n", ms_since(start));
    EXPECT_EQ("ping", ping_from_outside(18097));
    EXPECT_EQ(0, quorv.stop());
    devices.clear();
    // Without the crowd, what check refused is all there: it says why for each.
    devices = hostile_lan(false, loopback_service.url("/ctl"));
    r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& line :
         {std::string("UPnP answer from 10.254.0.31 refused for http://127.0.0.1:1/d.xml: its URL names loopback "
                      "(127.0.0.1)\n"),
          std::string("UPnP answer from 10.254.0.31 refused for ") + kGatewayUrl +
              ": its URL names another host (10.254.0.1)\n",
          std::string("UPnP answer from 10.254.0.31 refused: its answer is larger than 8192 bytes\n")}) {
      EXPECT_NE(std::string::npos, r.out.find(line)) << line << " in:\n" << r.out;
    }
    // Named by hand, the device is still not let to send the tool's request to loopback.
    r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --url " + devices[2]->url("/ms.xml") + " external-ip");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("the device's control URL " + loopback_service.url("/ctl") +
                  " is unusable: its URL names loopback (127.0.0.1)\n",
              r.err);
    EXPECT_EQ(std::vector<std::string>{}, loopback_service.requests());
  });
  t.join();
  EXPECT_EQ(std::vector<PortMappingEntry>{}, upnpc_list());
}

// A router with UPnP switched off that answers NAT-PMP and PCP (one switch in the daemon).
class IgdNatPmpTest : public IgdTest {
 protected:
  static void SetUpTestSuite() { g_network = new Network(std::string("IGD_NATPMP=yes IGD_UPNP=no ")); }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
};

TEST_F(IgdNatPmpTest, HostOpensThePortOverPcpAndMapsAgainAfterTheRouterRestarts) {
  in_client_namespace([] {
    EchoServer server;
    // No periodic check within the test's time: what brings the mapping back is the
    // router's announcement when it starts again.
    HostProcess quorv({"--open-router", "--router-check", "3600", "tcp", "18080", "127.0.0.1",
                       std::to_string(server.port())});
    ASSERT_TRUE(quorv.read_until("tcp 18080 reachable at 1.2.3.4:18080\n")) << quorv.lines;
    EXPECT_TRUE(mapped_on_router(18080));
    EXPECT_EQ("ping", ping_from_outside(18080));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, g_network->script("reboot").status);
    const long long restarted_ms = ms_since(start);
    // Its announcement has quorv look at once; the epoch, back near zero, says it lost them.
    ASSERT_TRUE(quorv.read_until("tcp 18080 reachable at 1.2.3.4:18080 (mapped again in ")) << quorv.lines;
    std::printf("timing: PCP: the restart took %lld ms; the mapping was back %lld ms after it\n", restarted_ms,
                ms_since(start) - restarted_ms);
    EXPECT_EQ("ping", ping_from_outside(18080));
    EXPECT_EQ(0, quorv.stop());
    EXPECT_FALSE(mapped_on_router(18080)) << "nothing of ours is left on the router";
  });
}

TEST_F(IgdNatPmpTest, NatPmpOpensThePortAndMapsAgainAfterTheRouterRestarts) {
  in_client_namespace([] {
    // The thread's own namespace routes through the test router, not the machine's.
    std::string gateway;
    ASSERT_TRUE(default_gateway(gateway));
    ASSERT_EQ("10.254.0.1", gateway);
    EchoServer server(18081);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
      RouterOptions o;
      o.order = {RouterProtocol::kNatPmp};  // NAT-PMP straight away
      o.check_seconds = 1;
      UpnpForwarder f(o, out, err);
      EXPECT_EQ(Verdict::kReachable, f.open("tcp", 18081));
      EXPECT_EQ("NAT-PMP", f.protocol_name());
      EXPECT_EQ("tcp 18081 reachable at 1.2.3.4:18081\n", peek(out));
      EXPECT_EQ("ping", ping_from_outside(18081));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(0, g_network->script("reboot").status);
      const long long restarted_ms = ms_since(start);
      EXPECT_TRUE(wait_for_text(out, "tcp 18081 reachable at 1.2.3.4:18081 (mapped again in ")) << peek(out);
      std::printf("timing: NAT-PMP: the restart took %lld ms; the mapping was back %lld ms after it\n", restarted_ms,
                ms_since(start) - restarted_ms);
      EXPECT_EQ("ping", ping_from_outside(18081));
      f.close_all();
      EXPECT_FALSE(mapped_on_router(18081));
    }
    std::fclose(out);
    std::fclose(err);
  });
}

TEST_F(IgdNatPmpTest, CheckSaysWhatTheRouterSpeaks) {
  CommandResult r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check 18085");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  for (const std::string& line :
       {std::string("default gateway: 10.254.0.1\n"), std::string("PCP: version 2, epoch "),
        std::string("NAT-PMP: version 0, epoch "), std::string(", external address 1.2.3.4\n"),
        std::string("UPnP: no (Fail to find an UPNP NAT.)\n"), std::string("external address: 1.2.3.4 (public)\n"),
        std::string("mapping via PCP: tcp 18085 reachable at 1.2.3.4:18085; removed again\n")}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << " in:\n" << r.out;
  }
  EXPECT_FALSE(mapped_on_router(18085));
  r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check --json udp 18086");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\"mapping\": {\"protocol\": \"udp\", \"port\": 18086, \"via\": \"PCP\", \"reachable\": true, "
                       "\"verdict\": \"udp 18086 reachable at 1.2.3.4:18086\"}"))
      << r.out;
}

// A router whose own internet address is in the provider's shared space: the daemon
// refuses every mapping, on all three protocols.
class IgdReservedWanTest : public IgdTest {
 protected:
  static void SetUpTestSuite() { g_network = new Network(std::string("IGD_NATPMP=yes IGD_WAN_IP=100.64.9.2 ")); }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
};

TEST_F(IgdReservedWanTest, EachProtocolSaysWhyTheRuleIsNotReachable) {
  struct Case {
    const char* name;
    std::vector<RouterProtocol> order;
    std::string line;
  };
  const Case cases[] = {
      {"PCP", {RouterProtocol::kPcp, RouterProtocol::kNatPmp},
       "tcp 18082 not reachable from the internet: the router's own internet address 100.64.9.2 is private" +
           kBehindTail},
      {"NAT-PMP", {RouterProtocol::kNatPmp},
       "tcp 18082 not reachable from the internet: the router refused (NAT-PMP Network Failure), as routers do whose "
       "own internet address is not public" + kBehindTail},
      {"UPnP", {RouterProtocol::kUpnp},
       "tcp 18082 not reachable from the internet: the router refused (UPnP 501 ActionFailed), as routers do whose "
       "own internet address is not public" + kBehindTail},
  };
  in_client_namespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FILE* out = std::tmpfile();
      FILE* err = std::tmpfile();
      {
        RouterOptions o;
        o.gateway = "10.254.0.1";
        o.order = c.order;
        UpnpForwarder f(o, out, err);
        EXPECT_EQ(Verdict::kNotReachable, f.open("tcp", 18082));
        f.close_all();
      }
      EXPECT_EQ(c.line + "\n", read_all(out));
      EXPECT_EQ("", read_all(err));
      std::fclose(out);
      std::fclose(err);
    }
  });
}

TEST_F(IgdReservedWanTest, HostSaysNotReachableAndExitsWithThree) {
  in_client_namespace([] {
    EchoServer server;
    HostProcess quorv({"--open-router", "tcp", "18083", "127.0.0.1", std::to_string(server.port())});
    ASSERT_TRUE(quorv.read_until("tcp 18083 not reachable from the internet: ")) << quorv.lines;
    EXPECT_EQ(3, quorv.stop());
    EXPECT_EQ(std::string::npos, quorv.lines.find(" reachable at")) << quorv.lines;
    EXPECT_NE(std::string::npos, quorv.lines.find("100.64.9.2 is private" + kBehindTail + "\n")) << quorv.lines;
  });
  CommandResult r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check 18083");
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("NAT-PMP: version 0, epoch ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("no external address (NAT-PMP Network Failure)")) << r.out;
  // The address the mapping's answer named, in the provider's shared space, is called so
  // in both places; the refused mapping left nothing to remove.
  EXPECT_NE(std::string::npos,
            r.out.find("external address: 100.64.9.2 (carrier-grade NAT), as the mapping's answer names it\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("100.64.9.2 is carrier-grade NAT (the provider's shared space)")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("private")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("removed again")) << r.out;
}

// --- IPv6 pinholes -----------------------------------------------------------------------

const char kClient6[] = "2001:db8:1::2";

// Global IPv6 addresses on both sides of the router, the client's default route through
// the router's link-local address (as router advertisements set it), a route back from the
// internet side, and the daemon started again: it takes its IPv6 address at start.
std::string add_ipv6(const Network& n) {
  const std::string gw = namespace_name("-gw"), lan = namespace_name("-lan"), wan = namespace_name("-wan");
  const std::string steps[] = {
      "ip netns exec " + gw + " sysctl -q -w net.ipv6.conf.all.forwarding=1",
      "ip -n " + gw + " addr add 2001:db8:1::1/64 dev gw-lan nodad",
      "ip -n " + gw + " addr add fe80::1/64 dev gw-lan nodad",
      "ip -n " + gw + " addr add 2001:db8:2::1/64 dev gw-wan nodad",
      "ip -n " + lan + " addr add " + kClient6 + "/64 dev cl-lan nodad",
      "ip -n " + wan + " addr add 2001:db8:2::2/64 dev in-wan nodad",
      "ip -n " + lan + " -6 route add default via fe80::1 dev cl-lan",
      "ip -n " + wan + " -6 route add 2001:db8:1::/64 via 2001:db8:2::1 dev in-wan",
      "ip -n " + gw + " -6 route add default via 2001:db8:2::2 dev gw-wan",
  };
  for (const std::string& step : steps) {
    CommandResult r = run("PATH=\"$PATH:/usr/sbin:/sbin\" " + step);
    if (r.status != 0) return step + ": " + r.err;
  }
  CommandResult r = n.script("reboot");
  if (r.status != 0) return "the daemon did not start again with IPv6: " + r.err;
  return "";
}

// The daemon's inbound pinholes: its rules in the gateway's forward filter.
std::string pinhole_rules() {
  return run("PATH=\"$PATH:/usr/sbin:/sbin\" ip netns exec " + namespace_name("-gw") +
             " nft list chain inet filter miniupnpd")
      .out;
}

bool has_pinhole(int port) { return pinhole_rules().find("dport " + std::to_string(port) + " ") != std::string::npos; }

// From the internet side over IPv6 to the client's global address: "ping", and what comes
// back; empty when nothing answered within a second (a filtered port drops the connect).
std::string ping6_from_outside(int port) {
  std::string reply;
  std::thread t([&] {
    enter_namespace("-wan");
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, kClient6, &a.sin6_addr);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd w{s, POLLOUT, 0};
    int error = -1;
    socklen_t len = sizeof error;
    if (::poll(&w, 1, 1000) > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 &&
        ::send(s, "ping", 4, MSG_NOSIGNAL) == 4) {
      char buffer[64];
      pollfd p{s, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::recv(s, buffer, sizeof buffer, 0) : 0;
      if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
    }
    ::close(s);
  });
  t.join();
  return reply;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string daemon_log() { return g_network->script("log").out + g_network->script("log").err; }

// The Debian build as it comes (IGD:2, with WANIPv6FirewallControl) and IPv6 on; UPnP only.
class IgdIpv6Test : public IgdTest {
 protected:
  static void SetUpTestSuite() {
    g_network = new Network(std::string("IGD_V1=no IGD_IPV6=yes "));
    if (g_network->skip_reason.empty()) g_network->skip_reason = add_ipv6(*g_network);
  }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
};

TEST_F(IgdIpv6Test, RoutingTablesGiveTheRouterAndTheGlobalAddress) {
  in_client_namespace([] {
    std::string gateway, ifname;
    ASSERT_TRUE(default_gateway_v6(gateway, ifname));
    EXPECT_EQ("fe80::1%cl-lan", gateway);
    EXPECT_EQ("cl-lan", ifname);
    EXPECT_EQ(kClient6, choose_global_ipv6(local_ipv6_addresses(), ifname));
  });
}

TEST_F(IgdIpv6Test, PinholeOnlyForTheAddressTheRequestComesFrom) {
  in_client_namespace([] {
    UpnpNat nat;
    nat.init(1);
    ASSERT_TRUE(nat.discovery()) << nat.last_error;
    EXPECT_EQ("http://10.254.0.1:5000/ctl/IP6FCtl", nat.firewall_control_url);
    nat.firewall_host = "fe80::1%cl-lan";
    nat.pinhole_source = kClient6;
    bool enabled = false, allowed = false;
    ASSERT_TRUE(nat.get_firewall_status(enabled, allowed)) << nat.last_error;
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(kClient6, nat.local_address);
    // Another machine's address: the daemon checks it against the request's source.
    uint16_t id = 0;
    EXPECT_FALSE(nat.add_pinhole("2001:db8:1::99", 18090, 6, 60, id));
    EXPECT_EQ("Fail to add pinhole ([2001:db8:1::99]:18090)\n", nat.last_error);
    EXPECT_EQ(0u, nat.last_fault.rfind("606 ", 0)) << nat.last_fault;
    // Over IPv4 the request cannot come from the pinhole's address at all.
    nat.firewall_host.clear();
    nat.pinhole_source.clear();
    EXPECT_FALSE(nat.add_pinhole(kClient6, 18090, 6, 60, id));
    EXPECT_EQ(0u, nat.last_fault.rfind("606 ", 0)) << nat.last_fault;
    EXPECT_FALSE(has_pinhole(18090)) << pinhole_rules();
    // From the address itself: made, renewed and deleted by its UniqueID.
    nat.firewall_host = "fe80::1%cl-lan";
    nat.pinhole_source = kClient6;
    ASSERT_TRUE(nat.add_pinhole(kClient6, 18090, 17, 60, id)) << nat.last_error << nat.last_fault;
    EXPECT_TRUE(has_pinhole(18090)) << pinhole_rules();
    EXPECT_TRUE(nat.update_pinhole(id, 120)) << nat.last_error << nat.last_fault;
    EXPECT_TRUE(nat.delete_pinhole(id)) << nat.last_error << nat.last_fault;
    EXPECT_FALSE(has_pinhole(18090)) << pinhole_rules();
    // The daemon answers for a pinhole it no longer has with 402 Invalid Args (the service
    // names 704 NoSuchEntry for it): a refusal either way, which the forwarder answers
    // with a new pinhole.
    EXPECT_FALSE(nat.update_pinhole(id, 120));
    EXPECT_FALSE(nat.last_fault.empty());
  });
}

// Opens a pinhole with an UpnpForwarder in the client namespace for a TCP server on [::]:port,
// pings it from the internet, waits `hold_seconds`, pings again, and closes. Returns the
// forwarder's output; the pings' replies go to *before and *after.
std::string pinhole_round(const RouterOptions& o, int port, int hold_seconds, std::string* before,
                          std::string* after, std::string* err_text) {
  std::string text;
  in_client_namespace([&] {
    EchoServer server(port, true);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
      UpnpForwarder f(o, out, err);
      EXPECT_EQ(Verdict::kReachable, f.open("tcp", port, "::"));
      *before = ping6_from_outside(port);
      std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
      *after = ping6_from_outside(port);
      f.close_all();
    }
    text = read_all(out);
    *err_text = read_all(err);
    std::fclose(out);
    std::fclose(err);
  });
  return text;
}

TEST_F(IgdIpv6Test, ForwarderOpensAPinholeThatTheInternetReachesRenewsAndRemovesIt) {
  const int port = 18091;
  EXPECT_EQ("", ping6_from_outside(port)) << "the router's firewall must drop what no pinhole lets in";
  RouterOptions o;
  // The daemon answers PCP on IPv6 even with NAT-PMP/PCP switched off in its settings (its
  // IPv6 PCP socket is not under that switch), and PCP would win: UPnP alone here.
  o.order = {RouterProtocol::kNatPmp, RouterProtocol::kUpnp};
  o.lease_seconds = 4;  // renewed after 2 to 3 seconds
  std::string before, after, err;
  const size_t updates = count_of(daemon_log(), "#UpdatePinhole");
  EXPECT_EQ("tcp 18091 reachable at [2001:db8:1::2]:18091\n", pinhole_round(o, port, 6, &before, &after, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ("ping", before);
  // Past the first lease (the daemon drops an expired pinhole at once): the renewal kept it.
  EXPECT_EQ("ping", after);
  const std::string log = daemon_log();
  EXPECT_LT(updates, count_of(log, "#UpdatePinhole")) << log;
  EXPECT_FALSE(has_pinhole(port)) << pinhole_rules();
  EXPECT_EQ("", ping6_from_outside(port));
}

TEST_F(IgdIpv6Test, RuleOnAnAddressTheInternetCannotReachGetsNoPinhole) {
  in_client_namespace([] {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
      UpnpForwarder f(RouterOptions{}, out, err);
      EXPECT_EQ(Verdict::kNotReachable, f.open("udp", 18092, "::1"));
      EXPECT_EQ(Verdict::kReachable, f.open("udp", 18092, kClient6));
      EXPECT_TRUE(has_pinhole(18092)) << pinhole_rules();
      f.close("udp", 18092, kClient6);
      EXPECT_FALSE(has_pinhole(18092)) << pinhole_rules();
    }
    EXPECT_EQ("udp 18092 not reachable from the internet over IPv6: it listens on ::1, which is not a global address\n"
              "udp 18092 reachable at [2001:db8:1::2]:18092\n",
              read_all(out));
    std::fclose(out);
    std::fclose(err);
  });
}

TEST_F(IgdIpv6Test, HostOpensThePinholeOfARuleOnIpv6AndRemovesItOnExit) {
  const int port = 18093;
  in_client_namespace([&] {
    EchoServer server;
    HostProcess quorv({"--open-router", "tcp", "[::]:" + std::to_string(port), "127.0.0.1",
                       std::to_string(server.port())});
    if (!quorv.read_until("reachable at [")) {
      if (quorv.stop() == 2) GTEST_SKIP() << "the host takes no IPv6 listen address yet: " << quorv.lines;
      FAIL() << quorv.lines;
    }
    ASSERT_TRUE(quorv.read_until("tcp 18093 reachable at [2001:db8:1::2]:18093\n")) << quorv.lines;
    EXPECT_EQ("ping", ping6_from_outside(port));
    EXPECT_EQ(0, quorv.stop());
  });
  EXPECT_FALSE(has_pinhole(port)) << pinhole_rules();
  EXPECT_EQ("", ping6_from_outside(port));
}

TEST_F(IgdIpv6Test, ToolOpensAndClosesAPinholeAndCheckSaysPinholesArePossible) {
  CommandResult r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 pinhole-add 18095 tcp 60");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::string prefix = "pinhole ";
  const std::string suffix = ": [2001:db8:1::2]:18095 tcp for 60 s\n";
  ASSERT_EQ(0u, r.out.rfind(prefix, 0)) << r.out;
  ASSERT_NE(std::string::npos, r.out.find(suffix)) << r.out;
  const std::string id = r.out.substr(prefix.size(), r.out.find(':') - prefix.size());
  EXPECT_TRUE(has_pinhole(18095)) << pinhole_rules();
  r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 pinhole-del " + id);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_FALSE(has_pinhole(18095)) << pinhole_rules();
  r = g_network->exec(quoted(QUORV_UPNP_TOOL) + " --attempts 1 check");
  EXPECT_NE(std::string::npos,
            r.out.find("UPnP IPv6 pinholes: urn:schemas-upnp-org:service:WANIPv6FirewallControl:1 at "
                       "http://10.254.0.1:5000/ctl/IP6FCtl\n"))
      << r.out;
}

// The same router answering PCP too: the pinhole is asked for over PCP, on IPv6.
class IgdIpv6PcpTest : public IgdTest {
 protected:
  static void SetUpTestSuite() {
    g_network = new Network(std::string("IGD_V1=no IGD_IPV6=yes IGD_NATPMP=yes "));
    if (g_network->skip_reason.empty()) g_network->skip_reason = add_ipv6(*g_network);
  }
  static void TearDownTestSuite() {
    delete g_network;
    g_network = nullptr;
  }
};

TEST_F(IgdIpv6PcpTest, PcpOverIpv6OpensThePinholeAndRemovesIt) {
  const int port = 18094;
  RouterOptions o;
  o.order = {RouterProtocol::kPcp, RouterProtocol::kNatPmp};
  o.lease_seconds = 4;
  std::string before, after, err;
  // Each MAP request (60 bytes) as the daemon logs it: the first, the renewal, the delete.
  const std::string map_request = "PCP request received from [2001:db8:1::2]";
  const size_t requests = count_of(daemon_log(), map_request);
  EXPECT_EQ("tcp 18094 reachable at [2001:db8:1::2]:18094\n", pinhole_round(o, port, 6, &before, &after, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ("ping", before);
  EXPECT_EQ("ping", after);
  const std::string log = daemon_log();
  EXPECT_LE(requests + 3, count_of(log, map_request)) << log;
  EXPECT_FALSE(has_pinhole(port)) << pinhole_rules();
  EXPECT_EQ("", ping6_from_outside(port));
}

// --- The router component's events -------------------------------------------------------

// One rule opened with the router component in the client namespace: mapped and reachable,
// lost and restored when the router reboots, removed with nothing left on the router.
void expect_events_through_a_restart(RouterProtocol protocol, int port) {
  in_client_namespace([&] {
    EchoServer server(port);
    auto events = std::make_shared<test::EventRecorder>();
    RouterOptions o;
    o.check_seconds = 1;
    o.attempts = 1;
    Router router(o, events);
    router.open(1, Transport::kTcp, static_cast<uint16_t>(port), "");
    const RouterEvent reachable = events->wait_for(1, RouterState::kReachable);
    EXPECT_EQ(protocol, reachable.protocol);
    EXPECT_EQ("1.2.3.4", reachable.external_address);
    EXPECT_EQ(port, reachable.external_port);
    EXPECT_LT(0, reachable.lease_end);
    EXPECT_EQ("ping", ping_from_outside(port));
    ASSERT_EQ(0, g_network->script("reboot").status);
    const RouterEvent restored = events->wait_for(1, RouterState::kRestored);
    EXPECT_EQ(protocol, restored.protocol);
    EXPECT_EQ(port, restored.external_port);
    ASSERT_EQ(RouterState::kReachable, events->wait_for(1, RouterState::kReachable, 2).state);
    EXPECT_EQ("ping", ping_from_outside(port));
    router.close(1);
    const RouterEvent removed = events->wait_for(1, RouterState::kRemoved);
    EXPECT_EQ(RouterState::kRemoved, removed.state);
    EXPECT_EQ(RouterReason::kNone, removed.reason);
    EXPECT_EQ(std::vector<RouterState>({RouterState::kPending, RouterState::kMapped, RouterState::kReachable,
                                        RouterState::kLost, RouterState::kRestored, RouterState::kReachable,
                                        RouterState::kRemoved}),
              events->states(1));
    EXPECT_FALSE(mapped_on_router(port));
  });
}

TEST_F(IgdV2Test, RouterEventsFollowAMappingThroughARestart) { expect_events_through_a_restart(RouterProtocol::kUpnp, 18100); }

// UPnP switched off: PCP maps it.
TEST_F(IgdNatPmpTest, RouterEventsFollowAMappingThroughARestart) {
  expect_events_through_a_restart(RouterProtocol::kPcp, 18101);
}

TEST_F(IgdReservedWanTest, RouterEventSaysWhyEachProtocolCannotMakeTheRuleReachable) {
  struct Case {
    std::vector<RouterProtocol> order;
    RouterProtocol protocol;
    RouterReason reason;
    int code;
    std::string text;
    std::string address;
  };
  const Case cases[] = {
      {RouterOptions{}.order, RouterProtocol::kPcp, RouterReason::kCarrierGradeNat, kPcpNoResources, "NO_RESOURCES",
       "100.64.9.2"},
      {{RouterProtocol::kNatPmp}, RouterProtocol::kNatPmp, RouterReason::kPrivateAddress, kNatPmpNetworkFailure,
       "Network Failure", ""},
      {{RouterProtocol::kUpnp}, RouterProtocol::kUpnp, RouterReason::kPrivateAddress, 501, "ActionFailed", ""},
  };
  in_client_namespace([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(describe(c.protocol));
      auto events = std::make_shared<test::EventRecorder>();
      {
        RouterOptions o;
        o.order = c.order;
        o.attempts = 1;
        Router router(o, events);
        router.open(7, Transport::kUdp, 18102, "");
        const RouterEvent e = events->wait_for(7, RouterState::kNotReachable);
        EXPECT_EQ(RouterState::kNotReachable, e.state);
        EXPECT_EQ(c.protocol, e.protocol);
        EXPECT_EQ(c.reason, e.reason);
        EXPECT_EQ(c.code, e.router_code);
        EXPECT_EQ(c.text, e.router_text);
        EXPECT_EQ(c.address, e.external_address);
        EXPECT_EQ(0, e.external_port) << "nothing mapped";
      }
      EXPECT_EQ(std::vector<RouterState>({RouterState::kPending, RouterState::kNotReachable, RouterState::kRemoved}),
                events->states(7));
    }
  });
}

}  // namespace
}  // namespace quorv
