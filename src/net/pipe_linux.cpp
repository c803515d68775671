// splice()-based relaying for Linux.
#include "net/pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxPipes = 512;       // pipes of one pool in existence at once (two descriptors each)
// Empty pipes kept for reuse: enough for the directions of a few dozen sessions that start
// and end all the time, so a stream of short connections reuses pipes instead of creating,
// resizing and closing one per direction (four calls each). At most 128 descriptors.
constexpr int kMaxIdlePipes = 64;
constexpr int kPipeSize = 256 * 1024;

void close_pipe(ZantraPipe* p) {
  if (p->read_end >= 0) ::close(p->read_end);
  if (p->write_end >= 0) ::close(p->write_end);
  *p = ZantraPipe{};
}

}  // namespace

struct ZantraPipePool::State {
  std::mutex lock;
  std::vector<ZantraPipe> idle;
  int existing = 0;
};

// Made on first use: a rule that never relays through a pipe pays nothing for its pool.
// nullptr when memory is short: the pool then has no pipes to give.
ZantraPipePool::State* ZantraPipePool::state() {
  State* s = state_.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  State* fresh = new (std::nothrow) State;
  if (fresh == nullptr) return nullptr;
  if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return s;
}

ZantraPipePool::~ZantraPipePool() {
  State* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) return;
  for (ZantraPipe& p : s->idle) close_pipe(&p);
  delete s;
}

bool ZantraPipePool::acquire(ZantraPipe* p) {
  State* s = state();
  if (s == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (!s->idle.empty()) {
      *p = s->idle.back();
      s->idle.pop_back();
      return true;
    }
    if (s->existing >= kMaxPipes) return false;
    ++s->existing;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::lock_guard<std::mutex> guard(s->lock);
    --s->existing;
    return false;
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // best effort: fewer splice rounds per megabyte
  *p = ZantraPipe{fds[0], fds[1], 0};
  return true;
}

void ZantraPipePool::release(ZantraPipe* p) {
  if (p->read_end < 0) return;
  State* s = state();  // exists: the pipe came from it
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (p->buffered == 0 && static_cast<int>(s->idle.size()) < kMaxIdlePipes) {
      try {
        s->idle.push_back(*p);
        *p = ZantraPipe{};
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it: closed below like one too many.
      }
    }
    --s->existing;
  }
  close_pipe(p);
}

int zantra_pipe_fill(ZantraPipe* p, zantra_socket_t s, int max, int* moved) {
  *moved = 0;
  ssize_t n;
  do {
    n = ::splice(s, nullptr, p->write_end, nullptr, static_cast<size_t>(max), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimeout : kSocketError;
  *moved = static_cast<int>(n);
  p->buffered += static_cast<int>(n);
  return kSocketOk;
}

int zantra_pipe_drain(ZantraPipe* p, zantra_socket_t s) {
  while (p->buffered > 0) {
    ssize_t n = ::splice(p->read_end, nullptr, s, nullptr, static_cast<size_t>(p->buffered),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimeout : kSocketError;
    p->buffered -= static_cast<int>(n);
  }
  return kSocketOk;
}

int zantra_pipe_pool_descriptors() { return 2 * kMaxPipes; }
