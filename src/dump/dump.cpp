#include "dump/dump.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file.h"

namespace quorv {
namespace {

constexpr size_t kBytesPerLine = 12;
constexpr char kHex[] = "0123456789abcdef";

// Every rule has a stream of its own on the dump file, and the loops of a rule share its
// stream. An append-mode write is one atomic step on Linux, but the Windows C runtime appends
// by a seek to the end and then a write (and splits an unbuffered write of odd length in two),
// so two streams there overwrite each other's blocks. One lock for the whole process keeps
// every block whole on both; dumping already waits for the file, so the lock costs nothing more.
std::mutex dump_write_mutex;

char* put_text_column(char* p, const unsigned char* line, size_t count) {
  *p++ = '\t';
  *p++ = '\t';
  *p++ = '\t';
  for (size_t i = 0; i < count; ++i) {
    // One column per byte, and only printable ASCII as itself: the hex column holds the
    // exact bytes, and a control byte (ESC, NUL, VT, FF...) written raw would act on the
    // terminal or editor that shows the dump.
    unsigned char c = line[i];
    *p++ = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
  }
  *p++ = '\n';
  return p;
}

}  // namespace

size_t format_dump_header(char* out, size_t cap, const platform::LocalTime& t, const char* from, const char* to) {
  int n = std::snprintf(out, cap, "<%02d/%02d/%02d %02d:%02d:%02d>:[%s]=====================>[%s]\n", t.month, t.day,
                        t.year, t.hour, t.minute, t.second, from, to);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

size_t dump_listing_length(size_t n) {
  size_t r = n % kBytesPerLine;
  size_t len = 1 + 3 * n + 17 * ((n - 1) / kBytesPerLine);
  return len + (r == 0 ? 16 : 39 - 2 * r);
}

size_t format_dump_listing(char* out, const unsigned char* data, size_t n) {
  char* p = out;
  *p++ = '\t';
  for (size_t i = 0; i < n; ++i) {
    if (i != 0 && i % kBytesPerLine == 0) {
      p = put_text_column(p, data + i - kBytesPerLine, kBytesPerLine);
      *p++ = '\t';
    }
    *p++ = kHex[data[i] >> 4];
    *p++ = kHex[data[i] & 0x0f];
    *p++ = ' ';
  }
  size_t r = n % kBytesPerLine;
  if (r != 0) {
    // A short line is padded so that its text column starts where a full line's does.
    size_t pad = 35 - 3 * r;
    std::memset(p, ' ', pad);
    p += pad;
  }
  size_t last = r == 0 ? kBytesPerLine : r;
  p = put_text_column(p, data + n - last, last);
  return static_cast<size_t>(p - out);
}

FILE* open_dump_file(const char* path) {
  FILE* f = platform::open_for_append(path, true);
  if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

bool dump_enabled(const ForwardRule* rule) {
  return decimal_value(rule->dump_switch) != 0 && rule->dump_file != nullptr;
}

bool dump_block(ForwardRule* rule, const void* data, int n, const char* from, const char* to,
                std::vector<char>& scratch) {
  if (n <= 0 || !dump_enabled(rule)) return true;
  const size_t listing_need = dump_listing_length(static_cast<size_t>(n));
  if (scratch.size() < kDumpHeaderCapacity + listing_need) {
    try {
      scratch.resize(kDumpHeaderCapacity + listing_need);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  char* out = scratch.data();
  size_t len = format_dump_header(out, kDumpHeaderCapacity, platform::local_time_now(), from, to);
  len += format_dump_listing(out + len, static_cast<const unsigned char*>(data), static_cast<size_t>(n));
  // Header and listing go out in one write: the loops of other rules, and other loops of
  // this one, dump to the same file, and a block of theirs must never come in between. The
  // zero bytes of the block are written as they are, so the listing is never cut short.
  std::lock_guard<std::mutex> lock(dump_write_mutex);
  std::fwrite(out, 1, len, rule->dump_file);
  std::fflush(rule->dump_file);
  return true;
}

}  // namespace quorv
