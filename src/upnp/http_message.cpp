#include "upnp/http_message.h"

#include <cstdint>

namespace quorv {
namespace {

// Longer numbers than these cannot describe a body below kMaxResponseBytes; refusing them
// keeps the arithmetic below far from overflow.
constexpr size_t kMaxDecimalDigits = 15;
constexpr size_t kMaxHexDigits = 12;

struct Line {
  std::string_view text;  // without the line end
  size_t next = 0;        // index just past the line end
  bool found = false;     // false: no line end yet
};

Line line_at(std::string_view data, size_t pos) {
  Line l;
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) return l;
  size_t end = nl;
  if (end > pos && data[end - 1] == '\r') --end;
  l.text = data.substr(pos, end - pos);
  l.next = nl + 1;
  l.found = true;
  return l;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_nocase(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (equals_nocase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_decimal(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > kMaxDecimalDigits) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A chunk size line: hex digits, then optionally blanks and ";extensions".
bool parse_chunk_size(std::string_view s, size_t* out) {
  size_t i = 0;
  size_t v = 0;
  while (i < s.size() && hex_value(s[i]) >= 0) {
    if (i == kMaxHexDigits) return false;
    v = v * 16 + static_cast<size_t>(hex_value(s[i]));
    ++i;
  }
  if (i == 0) return false;
  std::string_view rest = trim(s.substr(i));
  if (!rest.empty() && rest.front() != ';') return false;
  *out = v;
  return true;
}

// The status code of a status line such as "HTTP/1.1 204 No Content", or -1.
int status_code(std::string_view status_line) {
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return -1;
  std::string_view rest = status_line.substr(sp + 1);
  if (rest.size() < 3) return -1;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return -1;
    code = code * 10 + (rest[i] - '0');
  }
  return code;
}

HttpFraming complete(size_t length) { return HttpFraming{HttpFraming::kComplete, length}; }
HttpFraming incomplete() { return HttpFraming{HttpFraming::kIncomplete, 0}; }
HttpFraming until_close() { return HttpFraming{HttpFraming::kUntilClose, 0}; }

// Walks a chunked body from pos. With body given, the chunks' data are appended to it.
HttpFraming chunked_framing(std::string_view data, size_t pos, std::string* body = nullptr) {
  for (;;) {
    Line size_line = line_at(data, pos);
    if (!size_line.found) return incomplete();
    size_t size = 0;
    if (!parse_chunk_size(size_line.text, &size)) return until_close();
    pos = size_line.next;
    if (size == 0) break;
    if (data.size() < pos + size) return incomplete();
    if (body != nullptr) body->append(data.substr(pos, size));
    pos += size;
    // The chunk data ends in a line end of its own.
    if (data.size() == pos || (data[pos] == '\r' && data.size() == pos + 1)) return incomplete();
    if (data[pos] == '\n') {
      pos += 1;
    } else if (data[pos] == '\r' && data[pos + 1] == '\n') {
      pos += 2;
    } else {
      return until_close();
    }
  }
  // Trailer fields, up to an empty line.
  for (;;) {
    Line trailer = line_at(data, pos);
    if (!trailer.found) return incomplete();
    pos = trailer.next;
    if (trailer.text.empty()) return complete(pos);
  }
}

// What the head of a response says about its body.
struct Head {
  enum State { kIncomplete, kNoStatusLine, kRead } state = kIncomplete;
  int code = -1;
  bool chunked = false;
  bool have_length = false;
  bool bad_length = false;
  size_t content_length = 0;
  size_t end = 0;  // index just past the empty line that ends the head
};

Head read_head(std::string_view data) {
  Head h;
  Line status = line_at(data, 0);
  if (!status.found) return h;
  if (status.text.empty()) {
    h.state = Head::kNoStatusLine;
    return h;
  }
  size_t pos = status.next;
  for (;;) {
    Line field = line_at(data, pos);
    if (!field.found) return h;
    pos = field.next;
    if (field.text.empty()) break;
    size_t colon = field.text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(field.text.substr(0, colon));
    std::string_view value = trim(field.text.substr(colon + 1));
    if (equals_nocase(name, "Transfer-Encoding")) {
      if (contains_nocase(value, "chunked")) h.chunked = true;
    } else if (equals_nocase(name, "Content-Length") && !h.have_length) {
      h.have_length = true;
      h.bad_length = !parse_decimal(value, &h.content_length);
    }
  }
  h.state = Head::kRead;
  h.end = pos;
  h.code = status_code(status.text);
  return h;
}

}  // namespace

HttpFraming http_response_framing(std::string_view data) {
  const Head head = read_head(data);
  if (head.state == Head::kIncomplete) return incomplete();
  if (head.state == Head::kNoStatusLine) return until_close();  // nothing to go by
  if (head.code == 204 || head.code == 304) return complete(head.end);
  if (head.chunked) return chunked_framing(data, head.end);
  if (!head.have_length || head.bad_length) return until_close();
  if (data.size() - head.end < head.content_length) return incomplete();
  return complete(head.end + head.content_length);
}

std::string http_dechunked(std::string_view response) {
  const Head head = read_head(response);
  if (head.state != Head::kRead || !head.chunked || head.code == 204 || head.code == 304) {
    return std::string(response);
  }
  std::string joined(response.substr(0, head.end));
  if (chunked_framing(response, head.end, &joined).kind != HttpFraming::kComplete) return std::string(response);
  return joined;
}

}  // namespace quorv
