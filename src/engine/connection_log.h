// The connection log: one line per session when it ends (and per client a limit or a list
// turned away), for operators and the tools that read their logs.
//
// The loops never wait for the log: a line is formatted where the session ends and put in a
// bounded queue, which a writer thread of the log's own drains to its output. A queue that is
// full drops the line and counts it. Off unless a host makes one: the exports start every
// rule without a log.
//
// Text lines, one pattern for every line (counters with the names the status view uses):
//   TIME PROTOCOL client=ADDR:PORT listen=ADDR:PORT dest=ADDR:PORT bytes_to_dest=N
//   bytes_to_client=N datagrams_to_dest=N datagrams_to_client=N duration=SECONDS end=REASON
// TIME is UTC, 2026-12-17T10:02:15.123Z; an IPv6 address is written in brackets; SECONDS has
// three decimals; datagrams are 0 for TCP. The JSON format has the same fields, one object a
// line, addresses and ports apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace quorv {

// How a session ended, or why a client was turned away.
enum class SessionEnd : uint8_t {
  kNone,
  kClientClosed,       // the client ended its side first (or went away while connecting)
  kDestinationClosed,  // the destination ended its side first
  kConnectFailed,      // the destination refused or could not be reached
  kConnectTimeout,     // the destination did not answer within the rule's connect timeout
  kDenied,             // an allow/deny list turned the client away
  kLimit,              // a limit turned the client away, or made room by ending the session
  kIdleTimeout,        // no traffic for the rule's idle timeout (UDP: its session expiry)
  kReset,              // a socket failed: reset, unreachable, a send refused
  kStopped,            // the rule stopped
  kSendStall,          // a side took nothing for the send time limit
  kNoMemory,           // out of memory
};

// The word a log line carries for why ("client-closed", ...).
const char* session_end_word(SessionEnd why);

// Where the writer thread puts the lines. Used by that thread alone.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // One line, without its end of line.
  virtual void write(const char* line, size_t n) = 0;
  // The writer has nothing more queued for now.
  virtual void flush() {}
  // Opens the output again (a file moved away by log rotation is created anew).
  virtual void reopen() {}
};

// Standard error for path "-", the system log for "syslog", otherwise a file appended to
// (created owner-only). nullptr,
// with the reason in *error, when the file cannot be opened.
std::unique_ptr<LogOutput> open_log_output(const std::string& path, std::string* error);

// One ended session (or a client turned away: no bytes, duration 0).
struct LogRecord {
  std::chrono::system_clock::time_point time;
  const char* protocol = "tcp";  // "tcp" or "udp"
  const char* client = "";
  int client_port = 0;
  const char* listen = "";
  int listen_port = 0;
  const char* dest = "";
  const char* dest_port = "";
  uint64_t bytes_to_dest = 0;
  uint64_t bytes_to_client = 0;
  uint64_t datagrams_to_dest = 0;
  uint64_t datagrams_to_client = 0;
  std::chrono::milliseconds duration{0};
  SessionEnd end = SessionEnd::kNone;
};

enum class LogFormat { kText, kJson };

// Formats r as one line (no end of line) into out, cut to cap - 1 characters; the length.
size_t format_log_line(const LogRecord& r, LogFormat format, char* out, size_t cap);

class ConnectionLog {
 public:
  static constexpr size_t kLineCap = 1024;  // room for the longest line (a 254-character host)
  static constexpr size_t kDefaultQueue = 4096;

  // Starts the writer thread; ok() is false when it could not be started.
  ConnectionLog(std::unique_ptr<LogOutput> output, LogFormat format, size_t queue_lines = kDefaultQueue);
  // Writes what is queued, then ends the writer.
  ~ConnectionLog();
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  bool ok() const { return started_; }
  // Any thread; never waits for the output. false when the line was dropped (queue full).
  bool add(const LogRecord& r);
  // Any thread: the writer opens its output again. Lines queued before the call go to the
  // old output, lines added after it to the new one.
  void reopen();
  // Lines dropped because the writer could not keep up / lines handed to the output.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Tests and shutdown: waits until every queued line is written (at most limit).
  bool drain(std::chrono::milliseconds limit);

 private:
  static void* writer_main(void* self);
  void run();

  std::unique_ptr<LogOutput> output_;  // the writer thread's
  const LogFormat format_;
  std::mutex lock_;  // guards everything below up to the counters; held only to copy a line
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<char> slots_;  // queue_lines slots of kLineCap bytes: nothing is allocated per line
  std::vector<uint16_t> lengths_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool reopen_ = false;
  size_t reopen_before_ = 0;  // queued lines that go to the output before it is reopened
  bool quit_ = false;
  bool busy_ = false;  // the writer holds a line it took from the queue
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  platform::ThreadHandle thread_;
  bool started_ = false;
};

}  // namespace quorv
