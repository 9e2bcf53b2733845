#pragma once
// A page's call as the isolated half of the page channel forwards it, and the
// checks on the calling frame that come before admission.
#include <string>
#include <string_view>

#include "host/types.hpp"

namespace quarn_desktop::host {

struct PageCall {
  std::string command;
  std::string args;    // JSON text
  std::string origin;  // the frame's own origin (self.origin)
  std::string href;    // the frame's document address
  bool top = false;    // the top frame of its web view
};

// {"command","args","origin","href","top"}, all present and of their types.
Result<PageCall> parse_page_call(std::string_view message);

// True when the frame may speak for its address: its origin is the one its
// address names (an opaque or sandboxed frame is not), and a top frame still
// shows the page the web view shows (`shown_url`), so a call that raced a
// navigation cannot speak for the new page.
bool caller_frame_is_current(const PageCall& call, std::string_view shown_url);

// "Command {} not allowed by ACL".
std::string refusal_text(std::string_view command);

}  // namespace quarn_desktop::host
