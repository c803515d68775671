// asio-relay: a benchmark relay, not a product. A TCP relay on standalone Asio in the shape the
// event-loop engine will have, to be measured against the same logic on a raw epoll loop
// (epoll_relay.cpp beside it):
//   - one asio::io_context per core, each run by one thread (concurrency hint 1);
//   - one acceptor, on the first context; each accepted socket is created on the next context
//     in turn (async_accept(context, ...)) and its session starts there;
//   - a non-blocking connect to the destination, TCP_NODELAY on both sockets;
//   - each direction: async_read_some into a 10240-byte buffer, then async_write of what came;
//   - an end of stream is passed on as a shutdown of the other socket's sending side; the
//     session ends when both directions have ended, or on the first error.
// The sockets are typed on io_context::executor_type, not the type-erased any_io_executor, and
// handlers use Asio's default (recycling) handler memory: what the product would do.
//
// usage: asio-relay tcp LISTEN_PORT DEST_HOST DEST_PORT [THREADS]   (ends on SIGINT/SIGTERM)
#include <asio.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

constexpr std::size_t kBufferSize = 10240;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context::executor_type ex, Socket client) : sock_{std::move(client), Socket(ex)} {}

  void start(const tcp::endpoint& dest) {
    std::error_code ec;
    sock_[0].set_option(tcp::no_delay(true), ec);
    sock_[1].open(dest.protocol(), ec);
    if (ec) return close();
    sock_[1].set_option(tcp::no_delay(true), ec);
    sock_[1].async_connect(dest, [self = shared_from_this()](std::error_code ec) {
      if (ec) return self->close();
      self->read(0);
      self->read(1);
    });
  }

 private:
  // Direction i: from sock_[i] to sock_[1 - i].
  void read(int i) {
    sock_[i].async_read_some(asio::buffer(buf_[i]), [self = shared_from_this(), i](std::error_code ec,
                                                                                  std::size_t n) {
      if (ec == asio::error::eof) return self->source_ended(i);
      if (ec) return self->close();
      asio::async_write(self->sock_[1 - i], asio::buffer(self->buf_[i].data(), n),
                        [self, i](std::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read(i);
                        });
    });
  }

  void source_ended(int i) {
    std::error_code ec;
    sock_[1 - i].shutdown(asio::socket_base::shutdown_send, ec);  // the other way stays open
    if (ec) return close();
    done_[i] = true;
    if (done_[0] && done_[1]) close();
  }

  // Closing cancels what is pending; the session is freed when its last handler has run.
  void close() {
    std::error_code ec;
    sock_[0].close(ec);
    sock_[1].close(ec);
  }

  Socket sock_[2];  // 0 client, 1 destination
  std::array<char, kBufferSize> buf_[2];
  bool done_[2] = {false, false};
};

struct Server {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<Acceptor> acceptor;
  tcp::endpoint dest;
  std::size_t next = 0;

  void accept_next() {
    asio::io_context& target = *contexts[next++ % contexts.size()];
    acceptor->async_accept(target, [this, &target](std::error_code ec, Socket client) {
      if (!ec) {
        // Runs at once when the target is this context, otherwise queued on its thread.
        asio::dispatch(target, [this, &target, client = std::move(client)]() mutable {
          std::make_shared<Session>(target.get_executor(), std::move(client))->start(dest);
        });
      }
      accept_next();
    });
  }
};

bool parse_number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long listen_port = 0, dest_port = 0, threads = 0;
  if ((argc != 5 && argc != 6) || std::strcmp(argv[1], "tcp") != 0 ||
      !parse_number(argv[2], 0, 65535, &listen_port) || !parse_number(argv[4], 0, 65535, &dest_port) ||
      (argc == 6 && !parse_number(argv[5], 1, 256, &threads))) {
    std::fprintf(stderr, "usage: asio-relay tcp LISTEN_PORT DEST_HOST DEST_PORT [THREADS]\n");
    return 2;
  }
  if (threads == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    threads = cores == 0 ? 1 : cores;
  }
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // Asio sends with MSG_NOSIGNAL already; Windows has no SIGPIPE
#endif

  Server server;
  for (long i = 0; i < threads; ++i) server.contexts.push_back(std::make_unique<asio::io_context>(1));
  try {
    tcp::resolver resolver(*server.contexts[0]);
    server.dest = *resolver.resolve(tcp::v4(), argv[3], argv[4]).begin();
    server.acceptor = std::make_unique<Acceptor>(server.contexts[0]->get_executor());
    tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(listen_port));
    server.acceptor->open(local.protocol());
    server.acceptor->set_option(asio::socket_base::reuse_address(true));
    server.acceptor->bind(local);
    server.acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "listen on port %ld error: %s\n", listen_port, e.what());
    return 1;
  }
  server.accept_next();

  // The stop signal ends every context; until then each context is kept running by a guard.
  asio::signal_set stop(*server.contexts[0], SIGINT, SIGTERM);
  stop.async_wait([&server](std::error_code, int) {
    for (auto& c : server.contexts) c->stop();
  });
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : server.contexts) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> runners;
  for (std::size_t i = 1; i < server.contexts.size(); ++i) {
    runners.emplace_back([&server, i] { server.contexts[i]->run(); });
  }
  server.contexts[0]->run();
  for (std::thread& t : runners) t.join();
  return 0;
}
