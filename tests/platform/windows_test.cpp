// The parts of the Windows build that Linux does not have: the message box and its caption,
// the Winsock result codes of the socket primitives, and UTF-16 files read through
// IsTextUnicode and the ANSI code page.
#include <winsock2.h>
#include <windows.h>

#include <quorv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "net/socket.h"
#include "platform/message_box.h"
#include "support/net.h"
#include "support/process.h"
#include "util/durations.h"
#include "xml/describe.h"
#include "xml/xml.h"

using namespace std::chrono_literals;
using quorv::test::eventually;
using quorv::test::Fd;

namespace {

std::mutex g_shown_lock;
std::string g_shown;  // "caption|text" of every box, one per line

void record_box(const char* caption, const char* text) {
  std::lock_guard<std::mutex> guard(g_shown_lock);
  g_shown += std::string(caption) + "|" + text + "\n";
}

std::string shown() {
  std::lock_guard<std::mutex> guard(g_shown_lock);
  return g_shown;
}

// The box of a rule whose port another program holds: its text, and as caption the full path
// of the program (GetModuleFileNameA). Nothing of the rule stays.
TEST(WindowsMessageBox, ListenFailureIsShownWithTheProgramPathAsCaption) {
  quorv::Durations d;
  d.teardown_wait_ms = 0;
  quorv::set_durations_for_testing(d);
  quorv::platform::set_message_sink_for_testing(record_box);
  ASSERT_EQ(0, quorv_init("test"));
  std::thread([] {}).join();
  const int threads = quorv::test::thread_count();

  int port = quorv::test::free_tcp_port();
  Fd holder = quorv::test::tcp_holder(port);
  ASSERT_TRUE(holder);
  ASSERT_EQ(0, quorv_start("tcp", port, "127.0.0.1", 9));
  const std::string expected = quorv::test::executable_path() + "|listen on port " + std::to_string(port) + " error!\n";
  EXPECT_TRUE(eventually([&] { return shown() == expected; }, 10s)) << shown();
  EXPECT_NE(std::string::npos, expected.find(".exe|")) << expected;
  EXPECT_TRUE(eventually([&] { return quorv::test::thread_count() == threads; }, 10s));
  quorv::platform::set_message_sink_for_testing(nullptr);
}

// The result codes on Winsock: 258 for a wait that timed out, -1 with WSAEWOULDBLOCK (10035)
// from a receive that finds nothing on a non-blocking socket, -1 with length 0 at the end of
// a stream.
TEST(WindowsSockets, ResultCodesAndLastErrors) {
  ASSERT_EQ(0, quorv_init("test"));
  zantra_socket_t u = kNoSocket;
  ASSERT_EQ(0, zantra_socket_udp_bind(&u, nullptr, 0));
  ASSERT_EQ(0, zantra_socket_set_blocking(u, 0));
  char buf[64];
  char from[16] = "unchanged";
  int from_port = -1;
  int n = sizeof buf;
  EXPECT_EQ(-1, zantra_socket_udp_recv(u, buf, &n, 1000000, from, &from_port));
  EXPECT_EQ(0, n);
  EXPECT_EQ(10035, zantra_socket_last_error());
  EXPECT_TRUE(zantra_socket_error_would_block(zantra_socket_last_error()));
  EXPECT_STREQ("unchanged", from);
  EXPECT_EQ(258, zantra_socket_wait(u, 1, 0));
  EXPECT_EQ(258, zantra_socket_wait(u, 1, 50000));
  EXPECT_EQ(0, zantra_socket_wait(u, 0, 0));  // a datagram socket has room
  EXPECT_EQ(0, zantra_socket_close(u));

  int listen_port = 0;
  Fd listener = quorv::test::tcp_listener(1, &listen_port);
  ASSERT_TRUE(listener);
  zantra_socket_t c = kNoSocket;
  ASSERT_EQ(0, zantra_socket_tcp_create(&c));
  ASSERT_EQ(0, zantra_socket_connect(c, "127.0.0.1", listen_port));
  EXPECT_EQ(-1, zantra_socket_connect(c, nullptr, listen_port));
  char peer[16] = {};
  int peer_port = 0;
  zantra_socket_t accepted = kNoSocket;
  ASSERT_EQ(0, zantra_socket_accept(static_cast<zantra_socket_t>(listener.get()), &accepted, peer, &peer_port));
  EXPECT_STREQ("127.0.0.1", peer);
  ASSERT_EQ(0, zantra_socket_set_blocking(c, 0));
  n = sizeof buf;
  EXPECT_EQ(258, zantra_socket_recv(c, buf, &n, 50000));
  EXPECT_EQ(0, n);
  int sent = 0;
  EXPECT_EQ(0, zantra_socket_send_all(accepted, "ab\ncd", 5, &sent, 1000000));
  EXPECT_EQ(5, sent);
  EXPECT_EQ(0, zantra_socket_shutdown(accepted, kShutdownSend));
  int count = 0;
  EXPECT_EQ(0, zantra_socket_recv_line(c, buf, sizeof buf, &count, 5000000));
  EXPECT_EQ("ab\n", std::string(buf, count));
  EXPECT_EQ(-1, zantra_socket_recv_line(c, buf, sizeof buf, &count, 5000000));  // "cd", then the end
  EXPECT_EQ("cd", std::string(buf, count));
  EXPECT_EQ(0, zantra_socket_close(accepted));
  EXPECT_EQ(0, zantra_socket_close(c));
}

// A socket accepted from a non-blocking listener is blocking, as on Linux: the relay's sends
// wait for room instead of failing with WSAEWOULDBLOCK.
TEST(WindowsSockets, AcceptedSocketIsBlocking) {
  ASSERT_EQ(0, quorv_init("test"));
  zantra_socket_t listener = kNoSocket;
  ASSERT_EQ(0, zantra_socket_tcp_listen(&listener, 0, 4));
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(0, zantra_socket_set_blocking(listener, 0));
  Fd client = quorv::test::tcp_connect(ntohs(a.sin_port));
  ASSERT_TRUE(client);
  ASSERT_EQ(0, zantra_socket_wait(listener, 1, 5000000));
  zantra_socket_t accepted = kNoSocket;
  char peer[16];
  int peer_port = 0;
  ASSERT_EQ(0, zantra_socket_accept(listener, &accepted, peer, &peer_port));
  ASSERT_EQ(0, zantra_socket_set_recv_timeout(accepted, 100000));
  char buf[8];
  int n = sizeof buf;
  // A blocking receive waits out its time limit (WSAETIMEDOUT, reported as "would block").
  EXPECT_EQ(258, zantra_socket_read(accepted, buf, &n));
  ASSERT_TRUE(quorv::test::send_all(client.get(), "x", 1));
  n = sizeof buf;
  EXPECT_EQ(0, zantra_socket_read(accepted, buf, &n));
  EXPECT_EQ(1, n);
  EXPECT_EQ(0, zantra_socket_close(accepted));
  EXPECT_EQ(0, zantra_socket_close(listener));
}

class WindowsXmlFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  const char* write(const std::string& bytes) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path_.c_str();
  }

  std::string path_ = ::testing::TempDir() + "windows_xml_" + std::to_string(::GetCurrentProcessId()) + ".xml";
};

std::string utf16(const std::u16string& s, bool big_endian) {
  std::string out;
  for (char16_t c : s) {
    char lo = static_cast<char>(c & 0xFF);
    char hi = static_cast<char>(c >> 8);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// The same tree as the 8-bit file, whichever way the file holds the text. The mark becomes a
// text piece before the first tag (the ANSI code page has no character for it).
TEST_F(WindowsXmlFile, Utf16AndAnsiTextGiveTheSameTree) {
  const std::u16string doc = u"<?xml version='1.0'?><r a='x'>text <b/> more</r>";
  const std::string tree = "r(@a=x 'text' b() 'more')";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"8-bit", "<?xml version='1.0'?><r a='x'>text <b/> more</r>"},
      {"utf-16le with mark", utf16(u"\ufeff" + doc, false)},
      {"utf-16le without mark", utf16(doc, false)},
      {"utf-16be with mark", utf16(u"\ufeff" + doc, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quorv::XmlParseResult result{-1, -1, -1};
    EXPECT_EQ(tree, quorv::testing::describe(quorv::xml_parse_file(write(c.bytes), "r", &result)));
    EXPECT_EQ(0, result.eCode);
  }
}

// A character of the ANSI code page comes through as that code page's byte; one it lacks as
// the code page's default character.
TEST_F(WindowsXmlFile, Utf16TextIsConvertedToTheAnsiCodePage) {
  if (::GetACP() != 1252) GTEST_SKIP() << "code page " << ::GetACP() << ", the expectations are for 1252";
  const std::string bytes = utf16(u"\ufeff<r>caf\u00e9 \u4e2d</r>", false);
  EXPECT_EQ("r('caf\xE9 ?')", quorv::testing::describe(quorv::xml_parse_file(write(bytes), "r", nullptr)));
}

}  // namespace
