// The index that finds a UDP client's sessions by address text and port. Built against the
// static UDP part: the index is internal.
#include <gtest/gtest.h>

#include <vector>

#include "udp/session_index.h"
#include "util/text.h"

namespace quorv {
namespace {

struct Client {
  const char* address;
  int port;
};

TEST(UdpSessionIndex, FindsExactlyTheClientsSessionsInTheOrderTheyWereMade) {
  const Client made[] = {{"127.0.0.1", 5000}, {"127.0.0.1", 5001}, {"127.0.0.10", 5000},
                         {"127.0.0.1", 5000}, {"10.0.0.1", 5000}};
  std::vector<ForwardSession> sessions(std::size(made));
  UdpSessionIndex index;
  for (size_t i = 0; i < sessions.size(); ++i) {
    copy_text(sessions[i].client_address, made[i].address);
    sessions[i].client_port = made[i].port;
    index.add(&sessions[i]);
  }

  struct {
    Client client;
    std::vector<ForwardSession*> expected;
  } cases[] = {
      {{"127.0.0.1", 5000}, {&sessions[0], &sessions[3]}},
      {{"127.0.0.1", 5001}, {&sessions[1]}},
      {{"127.0.0.10", 5000}, {&sessions[2]}},  // a longer address with the same beginning
      {{"127.0.0.", 5000}, {}},                // a shorter one
      {{"127.0.0.1", 5002}, {}},
      {{"10.0.0.1", 5000}, {&sessions[4]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client.address) + ":" + std::to_string(c.client.port));
    const std::vector<ForwardSession*>* found = index.find(c.client.address, c.client.port);
    EXPECT_EQ(c.expected, found ? *found : std::vector<ForwardSession*>{});
  }

  index.remove(&sessions[0]);
  ASSERT_NE(nullptr, index.find("127.0.0.1", 5000));
  EXPECT_EQ(std::vector<ForwardSession*>{&sessions[3]}, *index.find("127.0.0.1", 5000));
  index.remove(&sessions[3]);
  EXPECT_EQ(nullptr, index.find("127.0.0.1", 5000)) << "a client without sessions is forgotten";
  EXPECT_NE(nullptr, index.find("127.0.0.1", 5001));
}

}  // namespace
}  // namespace quorv
