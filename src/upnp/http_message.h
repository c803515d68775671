// Where an HTTP response ends, told from its bytes alone. Gateways answer with a
// Content-Length body, a chunked body, or a body that runs until they close; the client
// must stop reading at the end of the first two kinds or a gateway that keeps the
// connection open would hold it forever. Pure functions: no sockets here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorv {

// Nothing any gateway sends comes near this; a peer that sends more is not a gateway.
inline constexpr size_t kMaxResponseBytes = 1024 * 1024;

struct HttpFraming {
  enum Kind {
    kIncomplete,  // more bytes are needed to tell, or to complete the response
    kComplete,    // the response is the first `length` bytes
    kUntilClose,  // the head says nothing usable about the body: it ends when the peer closes
  };
  Kind kind = kIncomplete;
  size_t length = 0;  // kComplete: bytes of the whole response, head included
};

// Looks at the bytes received so far. Lines may end in "\r\n" or in a bare "\n" (some
// devices omit the carriage returns). Transfer-Encoding chunked wins over Content-Length;
// a Content-Length that is not a plain decimal number, or a chunk size line that is not
// hexadecimal, leaves the body to run until the close. 204 and 304 answers have no body.
HttpFraming http_response_framing(std::string_view data);

// The response as the XML reader needs it: a complete chunked body is joined back into one
// (the head kept as it is, the size lines and trailers left out), so that a chunk boundary
// in the middle of an element does not break it. Any other response comes back unchanged.
std::string http_dechunked(std::string_view response);

}  // namespace quorv
