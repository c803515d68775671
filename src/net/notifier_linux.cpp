// The notifier on Linux: an eventfd, non-blocking, closed on exec.
#include "net/notifier.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

struct ZantraNotifier::State {
  int fd = -1;
};

ZantraNotifier::ZantraNotifier() : state_(new State) {
  state_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ZantraNotifier::~ZantraNotifier() {
  if (state_->fd >= 0) ::close(state_->fd);
  delete state_;
}

bool ZantraNotifier::ok() const { return state_->fd >= 0; }

intptr_t ZantraNotifier::handle() const { return state_->fd; }

void ZantraNotifier::raise() {
  uint64_t one = 1;
  // A full counter (never reached: it is drained on every lower) or EAGAIN leaves it raised.
  [[maybe_unused]] ssize_t n = ::write(state_->fd, &one, sizeof one);
}

void ZantraNotifier::lower() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(state_->fd, &count, sizeof count);  // EAGAIN: already low
}
