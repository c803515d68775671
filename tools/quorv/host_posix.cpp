#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

#include "host.h"

namespace quorv::host {
namespace {

sigset_t g_stop_signals;

// Each session holds two descriptors: take every descriptor the system allows us.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void prepare() {
  raise_descriptor_limit();
  // Wait for the signals synchronously; the library's threads inherit the blocked mask.
  // A shell may start us with SIGINT ignored (a background job); ignored signals never
  // reach sigwait, so take them back.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop() {
  int sig = 0;
  sigwait(&g_stop_signals, &sig);
}

}  // namespace quorv::host
