// Showing a text that the host's user must act on. On a desktop system this is a modal
// box; on Linux it is one line "<caption>: <text>" on standard error, where the caption is
// the path of the host's executable. The call returns when the user has seen the text.
#pragma once

namespace quorv::platform {

void show_message_box(const char* text);

// Tests replace the sink to check the exact text; nullptr restores the default.
using MessageSink = void (*)(const char* caption, const char* text);
void set_message_sink_for_testing(MessageSink sink);

}  // namespace quorv::platform
