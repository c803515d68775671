// The client against the real gateway daemon. Each test program builds its own private
// network (client, gateway and "internet" namespaces, the daemon in the gateway one) with
// the shared igd-netns.sh, runs the client on a thread inside the client namespace, and
// tears the network down again. Needs root and the daemon; skips with the reason otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "upnp/printers.h"
#include "upnp/soap.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"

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

  Network() : prefix_(std::string(kStatePrefix) + std::to_string(::getpid())) {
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

  CommandResult script(const std::string& args) const { return script_for(prefix_, args); }

  // A command line run inside the client namespace.
  CommandResult exec(const std::string& command) const { return script("exec " + command); }

 private:
  static CommandResult script_for(const std::string& prefix, const std::string& args) {
    return run("IGD_PREFIX=" + quoted(prefix) + " bash " + quoted(script_path()) + " " + args);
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
    for (const std::string& name : stale) script_for(name, "down");
  }

  std::string prefix_;
  bool up_ = false;
};

Network* g_network = nullptr;

// Runs body on a thread that has entered the client namespace: the client's sockets are
// then made there, while the rest of the program stays where it was.
void in_client_namespace(const std::function<void()>& body) {
  std::thread t([&] {
    std::string lan = std::string(kStatePrefix) + std::to_string(::getpid()) + "-lan";
    int fd = ::open(("/run/netns/" + lan).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "no namespace " << lan;
    ASSERT_EQ(0, ::setns(fd, CLONE_NEWNET));
    ::close(fd);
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
  static void SetUpTestSuite() { g_network = new Network(); }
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
    EXPECT_EQ("mapping[0]:15353/UDP[quorv udp & <x>]-->10.254.0.2:5353\r\n\n"
              "mapping[1]:8080/TCP[quorv tcp]-->10.254.0.2:80\r\n\n",
              printed);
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
      {url + "add 8081 10.254.0.2 81 tcp 'tool test'", 0, "", ""},
      {url + "add 15354 10.254.0.2 5354 UDP", 0, "", ""},
      {url + "list", 0,
       "mapping[0]:15354/UDP[quorv-upnp]-->10.254.0.2:5354\r\n\nmapping[1]:8081/TCP[tool test]-->10.254.0.2:81\r\n\n"
       "Totally 2 mapping entries.\n",
       ""},
      {"external-ip", 0, "1.2.3.4\n", ""},
      {url + "add 22 10.254.0.2 22 tcp", 1, "", "Fail to add port mapping (quorv-upnp/TCP)\n"},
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

}  // namespace
}  // namespace quorv
