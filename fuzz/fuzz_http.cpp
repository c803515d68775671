// http_response_framing on any bytes: the end it reports lies inside the bytes, is told by
// those bytes alone, and does not change as more bytes arrive; a verdict reached on part of
// a response holds for the whole. Joining a chunked body never grows the response and keeps
// its head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/http_message.h"

namespace {

using quorv::HttpFraming;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const HttpFraming& a, const HttpFraming& b) { return a.kind == b.kind && a.length == b.length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so ASan sees any read past the end.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view all(bytes);
  HttpFraming whole = quorv::http_response_framing(all);
  check(whole.kind == HttpFraming::kIncomplete || whole.kind == HttpFraming::kComplete ||
        whole.kind == HttpFraming::kUntilClose);
  if (whole.kind != HttpFraming::kComplete) check(whole.length == 0);

  if (whole.kind == HttpFraming::kComplete) {
    check(whole.length <= size);
    check(same(whole, quorv::http_response_framing(all.substr(0, whole.length))));
    check(same(whole, quorv::http_response_framing(bytes + "\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n")));
  }

  // The same bytes as they might arrive in a few receives: every verdict but "incomplete"
  // is final.
  size_t cuts[] = {1, size / 3, size / 2, size - size / 4, size > 0 ? size - 1 : 0};
  for (size_t cut : cuts) {
    if (cut > size) continue;
    HttpFraming part = quorv::http_response_framing(all.substr(0, cut));
    if (part.kind == HttpFraming::kComplete) check(same(part, whole));
    if (part.kind == HttpFraming::kUntilClose) check(whole.kind == HttpFraming::kUntilClose);
  }
  std::string joined = quorv::http_dechunked(all);
  check(joined.size() <= size);
  if (joined.size() != size) check(whole.kind == HttpFraming::kComplete && all.substr(0, 4) == joined.substr(0, 4));
  return 0;
}
