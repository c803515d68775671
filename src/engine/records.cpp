#include "engine/records.h"

#include <cstdlib>
#include <new>

#include "engine/stop.h"

namespace quorv {

std::atomic<int> g_initialized{0};

int decimal_value(const char* text) {
  return static_cast<int>(std::strtol(text, nullptr, 10));  // leading digits, optional sign, else 0
}

ForwardRule* new_rule() { return new (std::nothrow) ForwardRule(); }

ForwardSession* new_session(ForwardRule* rule) {
  ForwardSession* s = new (std::nothrow) ForwardSession();
  if (s) s->rule = rule;
  return s;
}

void session_close_socket(ForwardSession* s, std::atomic<zantra_socket_t>& field) {
  std::lock_guard<std::mutex> guard(s->socket_lock);
  zantra_socket_t fd = field.load(std::memory_order_relaxed);
  if (fd != kNoSocket) {
    zantra_socket_close(fd);
    field.store(kNoSocket, std::memory_order_release);
  }
}

void session_shutdown_sockets(ForwardSession* s) {
  std::lock_guard<std::mutex> guard(s->socket_lock);
  for (auto* field : {&s->client_socket, &s->dest_socket}) {
    zantra_socket_t fd = field->load(std::memory_order_relaxed);
    if (fd != kNoSocket) zantra_socket_shutdown(fd, kShutdownBoth);
  }
}

void session_thread_enter(ForwardSession* s) { s->live_threads.fetch_add(1, std::memory_order_relaxed); }

void session_thread_leave(ForwardSession* s) {
  if (s->live_threads.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Last thread out: nobody else of the session can be inside a call on these sockets.
  std::lock_guard<std::mutex> guard(s->socket_lock);
  zantra_socket_t dest = s->dest_socket.load(std::memory_order_relaxed);
  if (dest != kNoSocket) {
    zantra_socket_close(dest);
    s->dest_socket.store(kNoSocket, std::memory_order_relaxed);
  }
  zantra_socket_t client = s->client_socket.load(std::memory_order_relaxed);
  if (client != kNoSocket) zantra_socket_close(client);
  // The release pairs with the rule thread's acquire in its sweep: everything this session
  // wrote to the record is visible before it is joined and freed.
  s->client_socket.store(kNoSocket, std::memory_order_release);
}

void free_session(ForwardSession* s) {
  platform::thread_join(&s->session_thread);
  platform::thread_join(&s->reverse_thread);
  platform::thread_join(&s->reply_thread);
  for (auto* field : {&s->dest_socket, &s->client_socket}) {
    zantra_socket_t fd = field->load(std::memory_order_acquire);
    if (fd != kNoSocket) zantra_socket_close(fd);
  }
  delete s->session_lock;
  delete s;
}

}  // namespace quorv
