// splice()-based relaying for Linux.
#include "net/pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxPipes = 256;       // pipes in existence at once (two descriptors each)
constexpr int kMaxIdlePipes = 32;    // empty pipes kept for reuse
constexpr int kPipeSize = 256 * 1024;

std::mutex g_pool_lock;
std::vector<ZantraPipe> g_idle;
int g_existing = 0;

void close_pipe(ZantraPipe* p) {
  if (p->read_end >= 0) ::close(p->read_end);
  if (p->write_end >= 0) ::close(p->write_end);
  *p = ZantraPipe{};
}

}  // namespace

bool zantra_pipe_acquire(ZantraPipe* p) {
  {
    std::lock_guard<std::mutex> guard(g_pool_lock);
    if (!g_idle.empty()) {
      *p = g_idle.back();
      g_idle.pop_back();
      return true;
    }
    if (g_existing >= kMaxPipes) return false;
    ++g_existing;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::lock_guard<std::mutex> guard(g_pool_lock);
    --g_existing;
    return false;
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // best effort: fewer splice rounds per megabyte
  *p = ZantraPipe{fds[0], fds[1], 0};
  return true;
}

void zantra_pipe_release(ZantraPipe* p) {
  if (p->read_end < 0) return;
  {
    std::lock_guard<std::mutex> guard(g_pool_lock);
    if (p->buffered == 0 && static_cast<int>(g_idle.size()) < kMaxIdlePipes) {
      g_idle.push_back(*p);
      *p = ZantraPipe{};
      return;
    }
    --g_existing;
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

void zantra_block_sigpipe_in_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
