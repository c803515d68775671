// Where a response ends, and the connection and exchange steps against loopback servers
// that keep the connection open, never answer, or send too much.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "upnp/fake_gateway.h"
#include "upnp/http_message.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"

namespace quorv {
namespace {

using test::FakeGateway;
using test::Reply;

// Checks the HTTP side of the UPnP client in two layers. Tables of literal strings go through
// http_response_framing and http_dechunked with no sockets involved; the HttpExchange tests then
// drive UpnpNat's init, tcp_connect and http_exchange, in that order, over loopback TCP. Those
// tests share g_pauses, which takes the place of real sleeping between connection attempts, so
// retry behaviour is asserted as a list of milliseconds. Most expectations are exact strings, so a
// change to the wording of an error message fails here too.
struct FramingCase {
  const char* name;
  std::string data;
  HttpFraming::Kind kind;
  size_t length;  // for kComplete; 0: all of data
};

TEST(HttpFraming, TellsWhereAResponseEnds) {
  const std::string cl5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Rows of kUntilClose are heads whose stated framing is absent or unusable, while kIncomplete
  // means more bytes could still settle it. Two rows expect a length short of the data: "bytes
  // after the body" has a 38-byte head plus 5, so 43 of 51 bytes, and "no content" ends with its
  // 27-byte head because a 204 carries no body, leaving "xyz" outside.
  const FramingCase cases[] = {
      {"nothing yet", "", HttpFraming::kIncomplete, 0},
      {"head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HttpFraming::kIncomplete, 0},
      {"body short", cl5 + "abcd", HttpFraming::kIncomplete, 0},
      {"body complete", cl5 + "abcde", HttpFraming::kComplete, 0},
      {"bytes after the body", cl5 + "abcdeHTTP/1.1", HttpFraming::kComplete, cl5.size() + 5},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", HttpFraming::kComplete, 0},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab", HttpFraming::kComplete, 0},
      {"header name in any case, blanks around the value", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  2 \r\n\r\nab",
       HttpFraming::kComplete, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde", HttpFraming::kUntilClose, 0},
      {"length absurdly long", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HttpFraming::kUntilClose, 0},
      {"no length", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc", HttpFraming::kUntilClose, 0},
      {"no status line", "\r\nabc", HttpFraming::kUntilClose, 0},
      {"binary, no line end", std::string("\x01\xff\x00\x7f", 4), HttpFraming::kIncomplete, 0},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\nxyz", HttpFraming::kComplete, 27},
      {"chunked", chunked + "5\r\nhello\r\n0\r\n\r\n", HttpFraming::kComplete, 0},
      {"chunked, last line missing", chunked + "5\r\nhello\r\n0\r\n", HttpFraming::kIncomplete, 0},
      {"chunked, data short", chunked + "5\r\nhel", HttpFraming::kIncomplete, 0},
      {"chunked, extension and trailer", chunked + "5;x=y\r\nhello\r\n0\r\nX: y\r\n\r\n", HttpFraming::kComplete, 0},
      {"chunked, upper-case hex, bare line feeds", chunked + "A\nabcdefghij\n0\n\n", HttpFraming::kComplete, 0},
      {"chunked wins over the length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpFraming::kComplete, 0},
      {"chunk size not hex", chunked + "zz\r\n", HttpFraming::kUntilClose, 0},
      {"chunk data overruns its size", chunked + "2\r\nabc\r\n", HttpFraming::kUntilClose, 0},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFraming f = http_response_framing(c.data);
    EXPECT_EQ(c.kind, f.kind);
    // The length is compared only for a complete response; for the other kinds this test makes no
    // demand on it.
    if (c.kind == HttpFraming::kComplete) {
      // Since 0 stands for the whole input, a row cannot ask for a literal length of zero.
      EXPECT_EQ(c.length == 0 ? c.data.size() : c.length, f.length);
    }
  }
}

// The head comes back unchanged, Transfer-Encoding line included, and only the body is rewritten:
// chunks of 3 and 4 bytes become the 7 bytes "<a></a>". Input that is not chunked, is cut short or
// has a bad size must come back byte for byte, never half decoded.
TEST(HttpDechunked, JoinsACompleteChunkedBodyAndLeavesAnythingElse) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string response;
    std::string expected;
  } cases[] = {
      {"chunks joined", head + "3\r\n<a>\r\n4\r\n</a>\r\n0\r\n\r\n", head + "<a></a>"},
      {"extension, trailer, bare line feeds", head + "2;x=y\n<a\n2\n/>\n0\nX: y\n\n", head + "<a/>"},
      {"bytes after the end left out", head + "1\r\nx\r\n0\r\n\r\nHTTP/1.1", head + "x"},
      {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n<a>", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n<a>"},
      {"chunks cut short", head + "5\r\nab", head + "5\r\nab"},
      {"size not hex", head + "zz\r\n<a/>", head + "zz\r\n<a/>"},
      {"no head", "<a/>", "<a/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, http_dechunked(c.response));
  }
}

// Pauses the client asked for, in milliseconds and in order of request.
std::vector<int> g_pauses;
// Returns at once, so a test with pauses of 1000 ms does not take seconds.
void record_pause(int ms) { g_pauses.push_back(ms); }

class HttpExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test body opens anything, as the baseline for the leak check in TearDown.
    descriptors_ = test::open_descriptor_count();
    g_pauses.clear();
    set_upnp_sleep_for_testing(record_pause);
  }
  void TearDown() override {
    set_upnp_sleep_for_testing(nullptr);
    // The hook and the timings outlive a single test, so both go back to their defaults here;
    // otherwise a 200 ms timeout set by one test would govern the next.
    set_upnp_timings_for_testing(UpnpTimings{});
    // By now the locals of the test body are destroyed, so a socket still open was leaked by the
    // client or by the test itself.
    EXPECT_EQ(descriptors_, test::open_descriptor_count());
  }
  int descriptors_ = 0;
};

struct ExchangeCase {
  const char* name;
  Reply reply;
  std::string expected;
  std::vector<bool> client_closed;  // for replies that wait for the client
};

TEST_F(HttpExchange, StopsAtTheEndOfTheResponse) {
  const std::string response = test::read_data("GetExternalIPAddress.response");
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<a/>\r\n0\r\n\r\n";
  const std::string bare = "HTTP/1.1 200 OK\nContent-Length: 4\n\n<a/>";
  // Twice the limit, so the body alone exceeds it whatever the head adds. The matching row expects
  // an empty result, not the first part of the response.
  const std::string big_body(2 * kMaxResponseBytes, 'x');
  const ExchangeCase cases[] = {
      {"server closes", {response}, response, {}},
      // A gateway that keeps the connection open: stop at Content-Length. The late bytes
      // would only arrive if the client were still reading.
      {"kept open, length", {response, Reply::kKeepOpen, "LATE"}, response, {true}},
      {"kept open, chunked", {chunked, Reply::kKeepOpen, "LATE"}, chunked, {true}},
      {"kept open, no carriage returns", {bare, Reply::kKeepOpen, "LATE"}, bare, {true}},
      {"bytes past the end are not the response", {response + "HTTP/1.1 200 OK\r\n"}, response, {}},
      {"no framing: read until the close", {"HTTP/1.0 200 OK\r\n\r\nuntil close"},
       "HTTP/1.0 200 OK\r\n\r\nuntil close", {}},
      {"truncated: what arrived", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<a>"},
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<a>", {}},
      {"a zero byte ends the text of its receive", {std::string("HTTP/1.0 200 OK\r\n\r\nab\0cd", 23)},
       "HTTP/1.0 200 OK\r\n\r\nab", {}},
      {"larger than the limit", {test::http_response("200 OK", big_body)}, "", {}},
      // Never answers: the wait for data ends, with nothing received.
      {"never answers", {response, Reply::kNeverAnswer}, "", {true}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpnpTimings t;
    // Only the silent server should run into the timeout, so only that row gets a short one. With
    // 60 s elsewhere, a kept-open row has to finish through its framing and cannot pass because
    // the wait ran out.
    t.receive_timeout_ms = c.reply.kind == Reply::kNeverAnswer ? 200 : 60000;
    set_upnp_timings_for_testing(t);
    FakeGateway gateway([&](const std::string&) { return c.reply; });
    {
      UpnpNat nat;  // closes the connection when it goes
      nat.init(1);
      ASSERT_TRUE(nat.tcp_connect("127.0.0.1", gateway.port()));
      EXPECT_EQ(c.expected, nat.http_exchange("GET / HTTP/1.1\r\n\r\n"));
    }
    // The server notices the close on its next look; wait until it has recorded it.
    ASSERT_TRUE(test::eventually([&] { return gateway.client_closed().size() == c.client_closed.size(); },
                                 std::chrono::seconds(30)));
    // The wait above compares only the number of records; this compares their values. Rows that
    // expect none pass that wait immediately.
    EXPECT_EQ(c.client_closed, gateway.client_closed());
  }
}

TEST_F(HttpExchange, ConnectsAtOnceAndPausesOnlyBetweenAttempts) {
  FakeGateway gateway([](const std::string&) { return Reply{}; });
  UpnpNat nat;
  nat.init(3);
  ASSERT_TRUE(nat.tcp_connect("127.0.0.1", gateway.port()));
  EXPECT_EQ(2, nat.status);
  EXPECT_NE(kNoSocket, nat.tcp_socket);
  // Three attempts are allowed but the first succeeds, so a pause made before connecting, or after
  // a success, would show up here.
  EXPECT_EQ(std::vector<int>{}, g_pauses);
}

// A port on loopback that nobody listens on.
uint16_t refused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads the chosen port back into the same address. The socket is never put into listening
  // state, so a connect to that port is refused.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(HttpExchange, RefusedConnectFailsAfterEveryAttempt) {
  uint16_t port = refused_port();
  const std::string message = "Fail to connect to 127.0.0.1:" + std::to_string(port) + " (using TCP)\n";
  struct Case {
    int32_t attempts;
    std::vector<int> pauses;
  };
  // Pauses fall between attempts and not after the last: 3 attempts give 2 pauses, 1 gives none.
  // With 0 attempts the call still has to fail with the same status and message.
  for (const Case& c : {Case{0, {}}, Case{1, {}}, Case{3, {1000, 1000}}}) {
    SCOPED_TRACE(c.attempts);
    // SetUp clears the list once per test, not once per row.
    g_pauses.clear();
    UpnpNat nat;
    nat.init(c.attempts);
    EXPECT_FALSE(nat.tcp_connect("127.0.0.1", port));
    EXPECT_EQ(8, nat.status);
    EXPECT_EQ(message, nat.last_error);
    // A failed connect must leave no socket behind in the object.
    EXPECT_EQ(kNoSocket, nat.tcp_socket);
    EXPECT_EQ(c.pauses, g_pauses);
  }
}

TEST_F(HttpExchange, ConnectThatNeverCompletesIsGivenUp) {
  // A listener with a full accept queue drops further SYNs, so a connect to it stays in
  // progress until the client gives up.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // With a backlog of 0, Linux still queues one finished connection, which the filler below takes
  // up.
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds although nobody calls accept, because the kernel completes the handshake itself.
  ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

  UpnpTimings t;
  // Bounds the wait for a connect that gets neither an answer nor a refusal; the test would
  // otherwise hang on the system's own much longer limit.
  t.connect_timeout_ms = 200;
  set_upnp_timings_for_testing(t);
  UpnpNat nat;
  nat.init(2);
  EXPECT_FALSE(nat.tcp_connect("127.0.0.1", ntohs(a.sin_port)));
  EXPECT_EQ("Fail to connect to 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " (using TCP)\n", nat.last_error);
  // Two attempts with one pause between them: a timed-out connect is retried just as a refused one
  // is, and reports the same message.
  EXPECT_EQ(std::vector<int>{1000}, g_pauses);
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace quorv
