// epoll, level-triggered, with an eventfd to wake the wait from other threads.
#include "net/poller.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int kMaxBatch = 256;

uint32_t interest(bool read, bool write, bool edge) {
  uint32_t events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  // The peer's end comes with the data before it, so that a short read tells whether the end
  // is still to be read.
  if (edge) events |= EPOLLET | (read ? EPOLLRDHUP : 0u);
  return events;
}

}  // namespace

struct ZantraPoller::State {
  int ep = -1;
  int wake_fd = -1;
  epoll_event events[kMaxBatch];
};

ZantraPoller::ZantraPoller() : state_(new (std::nothrow) State) {
  if (state_ == nullptr) return;
  state_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->ep >= 0 && state_->wake_fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake
    if (::epoll_ctl(state_->ep, EPOLL_CTL_ADD, state_->wake_fd, &ev) == 0) return;
  }
  if (state_->ep >= 0) ::close(state_->ep);
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
  delete state_;
  state_ = nullptr;
}

ZantraPoller::~ZantraPoller() {
  if (state_ == nullptr) return;
  ::close(state_->ep);
  ::close(state_->wake_fd);
  delete state_;
}

bool ZantraPoller::ok() const { return state_ != nullptr; }

bool ZantraPoller::edges() { return true; }

bool ZantraPoller::add(zantra_socket_t s, void* tag, bool read, bool write, bool edge) {
  epoll_event ev{};
  ev.events = interest(read, write, edge);
  ev.data.ptr = tag;
  return ::epoll_ctl(state_->ep, EPOLL_CTL_ADD, s, &ev) == 0;
}

bool ZantraPoller::change(zantra_socket_t s, void* tag, bool read, bool write, bool edge) {
  epoll_event ev{};
  ev.events = interest(read, write, edge);
  ev.data.ptr = tag;
  return ::epoll_ctl(state_->ep, EPOLL_CTL_MOD, s, &ev) == 0;
}

void ZantraPoller::remove(zantra_socket_t s) { ::epoll_ctl(state_->ep, EPOLL_CTL_DEL, s, nullptr); }

int ZantraPoller::wait(ZantraPollEvent* out, int max, int timeout_ms) {
  if (max > kMaxBatch) max = kMaxBatch;
  int n = ::epoll_wait(state_->ep, state_->events, max, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = state_->events[i];
    if (e.data.ptr == nullptr) {
      // One read takes the whole count back to zero: a second would only fail.
      uint64_t count;
      ssize_t r = ::read(state_->wake_fd, &count, sizeof count);
      (void)r;  // a wake taken by an earlier turn leaves nothing to read
      continue;
    }
    out[k++] = ZantraPollEvent{e.data.ptr,
                               (e.events & (EPOLLIN | EPOLLHUP)) != 0,
                               (e.events & EPOLLOUT) != 0,
                               (e.events & EPOLLHUP) != 0,
                               (e.events & EPOLLERR) != 0,
                               (e.events & EPOLLRDHUP) != 0};
  }
  return k;
}

void ZantraPoller::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(state_->wake_fd, &one, sizeof one);
  (void)r;  // a full counter already wakes the loop
}
