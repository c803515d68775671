// The traffic dump: for every relayed block, a stamped header line naming the two sides and
// a listing of the bytes, twelve to a line, in hexadecimal and as text (a byte outside
// printable ASCII shows as '.' in the text column). The formatters are
// pure (bytes -> text); dump_block adds the file write.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "engine/records.h"
#include "platform/clock.h"

namespace quorv {

// Room the header needs, with its zero: the stamp, two addresses of up to 255 characters.
inline constexpr size_t kDumpHeaderCapacity = 600;

// "<MM/DD/YYYY hh:mm:ss>:[from]=====================>[to]\n". Returns its length.
size_t format_dump_header(char* out, size_t cap, const platform::LocalTime& t, const char* from, const char* to);

// Number of characters in the listing of n bytes (n >= 1).
size_t dump_listing_length(size_t n);

// Writes the listing of n >= 1 bytes into out, which holds at least dump_listing_length(n)
// characters (no zero is added). Returns the number written.
size_t format_dump_listing(char* out, const unsigned char* data, size_t n);

// Writes one block to rule->dump_file when the dump is on (dump_switch non-zero, file open,
// n > 0): the header and the listing with one write, then a flush. scratch is
// the calling thread's own buffer, grown once to the largest listing it meets, so the relay
// allocates nothing per block. Failures of the file are ignored; false when the scratch
// could not grow (out of memory): nothing was written, and the caller ends its session rather
// than leave a hole in the listing. Never throws.
bool dump_block(ForwardRule* rule, const void* data, int n, const char* from, const char* to,
                std::vector<char>& scratch);

// Opens the dump file at path for a rule (appending, owner only, never inherited). Unbuffered:
// each block then reaches the file in one write of its own, whole, however many rules (each
// with a stream of its own) append to the same file at once. nullptr on failure.
FILE* open_dump_file(const char* path);

// Whether dump_block would write for this rule (switch on and a file attached).
bool dump_enabled(const ForwardRule* rule);

}  // namespace quorv
