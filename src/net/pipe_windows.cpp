// Windows has no splice(): every pool is empty, so the relay copies through its own buffer.
#include "net/pipe.h"

struct ZantraPipePool::State {};

ZantraPipePool::State* ZantraPipePool::state() { return nullptr; }

ZantraPipePool::~ZantraPipePool() = default;

bool ZantraPipePool::acquire(ZantraPipe* /*p*/) { return false; }

void ZantraPipePool::release(ZantraPipe* /*p*/) {}

int zantra_pipe_fill(ZantraPipe* /*p*/, zantra_socket_t /*s*/, int /*max*/, int* moved) {
  *moved = 0;
  return kSocketError;
}

int zantra_pipe_drain(ZantraPipe* /*p*/, zantra_socket_t /*s*/) { return kSocketError; }

int zantra_pipe_pool_descriptors() { return 0; }
