/*
 * Turns the record of an ended or refused session into one line of text or JSON and has a thread
 * of its own write it out. Callers format the line themselves and copy it into a fixed ring of
 * slots under a lock; the writer thread takes lines from the head and does the output with the
 * lock released, so a slow disk never holds a caller up. When the ring is full the line is dropped
 * and counted. A reopen request takes its place in the queue, between the lines before it and
 * those after it.
 */
#include "engine/connection_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/system_log.h"

namespace quorv {
namespace {

// Text that goes into a line as one field: characters that could break the pattern or the
// JSON string (blanks, quotes, controls) become '_'. Addresses and ports never have them.
void put_field(char* out, size_t cap, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < cap; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x7f up are replaced too, one '_' for each byte, so a field is plain ASCII and
    // needs no JSON escaping.
    out[i] = (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
  }
  out[i] = '\0';
}

// ADDR:PORT, with an IPv6 address in brackets.
void endpoint(char* out, size_t cap, const char* address, const char* port) {
  char a[300];
  put_field(a, sizeof a, address);
  // A colon occurs only in an IPv6 address; without the brackets its last group could not be told
  // from the port.
  const bool v6 = std::strchr(a, ':') != nullptr;
  std::snprintf(out, cap, v6 ? "[%s]:%s" : "%s:%s", a, port);
}

void utc_text(std::chrono::system_clock::time_point t, char* out, size_t cap) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day is never negative, and milliseconds are cut
  // rather than rounded: 59.9996 s prints as 59.999, never as 60.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<milliseconds>(t - day)};
  std::snprintf(out, cap, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
}

class StderrOutput final : public LogOutput {
 public:
  void write(const char* line, size_t n) override {
    std::fwrite(line, 1, n, stderr);
    std::fputc('\n', stderr);
  }
  void flush() override { std::fflush(stderr); }
};

// Owns the stream it is given and closes it at the end. The path is kept because reopen() opens it
// anew, which after a rename creates a fresh file under the old name.
class FileOutput final : public LogOutput {
 public:
  FileOutput(std::string path, FILE* f) : path_(std::move(path)), file_(f) {}
  ~FileOutput() override { std::fclose(file_); }
  void write(const char* line, size_t n) override {
    std::fwrite(line, 1, n, file_);
    std::fputc('\n', file_);
  }
  void flush() override { std::fflush(file_); }
  void reopen() override {
    // The old file is given up only once the new one is open: a failed reopen loses no line.
    FILE* f = platform::open_for_append(path_.c_str(), true);
    if (f == nullptr) {
      std::fprintf(stderr, "quorv: cannot open the log %s again: %s; writing on to the old one\n", path_.c_str(),
                   std::strerror(errno));
      return;
    }
    std::fclose(file_);
    file_ = f;
  }

 private:
  const std::string path_;
  FILE* file_;
};

}  // namespace

const char* session_end_word(SessionEnd why) {
  switch (why) {
    case SessionEnd::kNone: break;
    case SessionEnd::kClientClosed: return "client-closed";
    case SessionEnd::kDestinationClosed: return "destination-closed";
    case SessionEnd::kConnectFailed: return "connect-failed";
    case SessionEnd::kConnectTimeout: return "connect-timeout";
    case SessionEnd::kDenied: return "denied";
    case SessionEnd::kLimit: return "limit";
    case SessionEnd::kIdleTimeout: return "idle-timeout";
    case SessionEnd::kReset: return "reset";
    case SessionEnd::kStopped: return "stopped";
    case SessionEnd::kSendStall: return "send-stall";
    case SessionEnd::kNoMemory: return "no-memory";
  }
  return "reset";  // a session ended without a known reason: a socket gave out
}

namespace {

// Adds no newline, unlike the two outputs above: each write is handed over as one entry.
class SystemLogOutput final : public LogOutput {
 public:
  ~SystemLogOutput() override { platform::system_log_close(); }
  void write(const char* line, size_t n) override { platform::system_log_write(line, n); }
};

}  // namespace

// "-" and "syslog" are taken as keywords, so a file of that name needs a path such as ./syslog. On
// failure the result is nullptr and *error is written, so error must not be null.
std::unique_ptr<LogOutput> open_log_output(const std::string& path, std::string* error) {
  if (path == "-") return std::unique_ptr<LogOutput>(new StderrOutput);
  if (path == "syslog") {
    if (platform::system_log_open()) return std::unique_ptr<LogOutput>(new SystemLogOutput);
    *error = "--log syslog: there is no system log on Windows; use --log FILE or --log -";
    return nullptr;
  }
  FILE* f = platform::open_for_append(path.c_str(), true);
  if (f == nullptr) {
    *error = "cannot open the log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<LogOutput>(new FileOutput(path, f));
}

size_t format_log_line(const LogRecord& r, LogFormat format, char* out, size_t cap) {
  char time[40];
  utc_text(r.time, time, sizeof time);
  char client_port[16], listen_port[16], dest_port[48];
  std::snprintf(client_port, sizeof client_port, "%d", r.client_port);
  std::snprintf(listen_port, sizeof listen_port, "%d", r.listen_port);
  put_field(dest_port, sizeof dest_port, r.dest_port);
  // A negative duration counts as 0. The value is printed as seconds with three decimals: 61005 ms
  // gives 61 and 5, shown as 61.005.
  const long long ms = r.duration.count() < 0 ? 0 : static_cast<long long>(r.duration.count());
  int n;
  if (format == LogFormat::kText) {
    char client[320], listen[320], dest[320];
    endpoint(client, sizeof client, r.client, client_port);
    endpoint(listen, sizeof listen, r.listen, listen_port);
    endpoint(dest, sizeof dest, r.dest, dest_port);
    n = std::snprintf(out, cap,
                      "%s %s client=%s listen=%s dest=%s bytes_to_dest=%" PRIu64 " bytes_to_client=%" PRIu64
                      " datagrams_to_dest=%" PRIu64 " datagrams_to_client=%" PRIu64 " duration=%lld.%03lld end=%s",
                      time, r.protocol, client, listen, dest, r.bytes_to_dest, r.bytes_to_client, r.datagrams_to_dest,
                      r.datagrams_to_client, ms / 1000, ms % 1000, session_end_word(r.end));
  } else {
    // No brackets around IPv6 here, since the port has a field of its own.
    char client[300], listen[300], dest[300];
    put_field(client, sizeof client, r.client);
    put_field(listen, sizeof listen, r.listen);
    put_field(dest, sizeof dest, r.dest);
    n = std::snprintf(out, cap,
                      "{\"time\":\"%s\",\"protocol\":\"%s\",\"client\":\"%s\",\"client_port\":%d,\"listen\":\"%s\","
                      "\"listen_port\":%d,\"dest\":\"%s\",\"dest_port\":%d,\"bytes_to_dest\":%" PRIu64
                      ",\"bytes_to_client\":%" PRIu64 ",\"datagrams_to_dest\":%" PRIu64
                      ",\"datagrams_to_client\":%" PRIu64 ",\"duration\":%lld.%03lld,\"end\":\"%s\"}",
                      time, r.protocol, client, r.client_port, listen, r.listen_port, dest, std::atoi(dest_port),
                      r.bytes_to_dest, r.bytes_to_client, r.datagrams_to_dest, r.datagrams_to_client, ms / 1000,
                      ms % 1000, session_end_word(r.end));
  }
  // snprintf returns the length the whole line would have had, so a line that was cut reports cap
  // - 1, the characters really in out. The test for cap 0 keeps that subtraction from wrapping.
  if (n < 0 || cap == 0) return 0;
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

ConnectionLog::ConnectionLog(std::unique_ptr<LogOutput> output, LogFormat format, size_t queue_lines)
    : output_(std::move(output)), format_(format) {
  // The ring index is taken modulo the number of slots, which must not be 0.
  if (queue_lines == 0) queue_lines = 1;
  slots_.resize(queue_lines * kLineCap);
  lengths_.resize(queue_lines);
  // Started last, because run() uses the slots and the output at once. Without an output or a
  // thread, started_ stays false and add() drops every line.
  started_ = output_ != nullptr && platform::thread_start(&thread_, &ConnectionLog::writer_main, this, 0);
}

ConnectionLog::~ConnectionLog() {
  // No thread to join. Otherwise the writer empties the queue before it heeds quit_, so lines
  // already accepted are still written.
  if (!started_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  platform::thread_join(&thread_);
}

bool ConnectionLog::add(const LogRecord& r) {
  // Formatted on the caller's stack before the lock is taken, which is then held only for a short
  // copy.
  char line[kLineCap];
  const size_t n = format_log_line(r, format_, line, sizeof line);
  {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t capacity = lengths_.size();
    if (!started_ || quit_ || count_ == capacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // First free slot after the queued lines: with 4 slots, head_ 3 and count_ 2, slots 3 and 0
    // are in use and the line goes to slot 1.
    const size_t slot = (head_ + count_) % capacity;
    std::memcpy(slots_.data() + slot * kLineCap, line, n);
    lengths_[slot] = static_cast<uint16_t>(n);
    ++count_;
  }
  wake_.notify_one();
  return true;
}

void ConnectionLog::reopen() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Marks how many queued lines still belong to the old output. With 3 queued, those 3 go to it
    // and later ones to the new. A second request before the first is served keeps the earlier
    // mark.
    if (!reopen_) reopen_before_ = count_;
    reopen_ = true;
  }
  wake_.notify_one();
}

bool ConnectionLog::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // An empty queue is not enough: busy_ covers a line already taken out but not yet written and
  // flushed. Without a writer there is nothing to wait for.
  return drained_.wait_for(guard, limit, [this] { return (count_ == 0 && !busy_) || !started_; });
}

void* ConnectionLog::writer_main(void* self) {
  static_cast<ConnectionLog*>(self)->run();
  return nullptr;
}

void ConnectionLog::run() {
  char line[kLineCap];
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return count_ > 0 || reopen_ || quit_; });
    busy_ = true;
    while (count_ > 0 || reopen_) {
      if (reopen_ && reopen_before_ == 0) {
        // Every line queued before the reopen was asked for is in the old output.
        reopen_ = false;
        guard.unlock();
        output_->flush();
        output_->reopen();
        guard.lock();
        continue;
      }
      const size_t n = lengths_[head_];
      // Copied out because the slot is free once count_ drops, and add() may fill it while the
      // line is being written.
      std::memcpy(line, slots_.data() + head_ * kLineCap, n);
      head_ = (head_ + 1) % lengths_.size();
      --count_;
      if (reopen_) --reopen_before_;
      guard.unlock();
      output_->write(line, n);
      written_.fetch_add(1, std::memory_order_relaxed);
      guard.lock();
    }
    guard.unlock();
    // One flush for the whole batch rather than one per line.
    output_->flush();
    guard.lock();
    // Lines may have come in during the flush; then busy_ stays set and the outer loop goes round
    // again, so neither drain() nor the destructor finishes ahead of them.
    if (count_ == 0) {
      busy_ = false;
      drained_.notify_all();
      if (quit_) return;
    }
  }
}

}  // namespace quorv
