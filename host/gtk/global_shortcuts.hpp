#pragma once
// Global shortcuts on X11: a passive key grab on the root window for every
// combination of the lock modifiers, press and release reported, the key's
// auto-repeat dropped.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/types.hpp"

namespace quarn_desktop::host::gtk {

struct ParsedShortcut {
  unsigned modifiers = 0;  // X11 modifier mask
  std::uint64_t keysym = 0;
};

// "Ctrl+Shift+Space" and the like: modifiers (Ctrl/Control, Shift, Alt,
// Super/Meta) joined with "+", then one key named as X11 names it (letters
// and digits, Space, F1..F24, Enter, ...), without regard to case.
Result<ParsedShortcut> parse_shortcut(const std::string& text);

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const ShortcutEvent&)>;
  explicit GlobalShortcuts(Handler handler);
  ~GlobalShortcuts();

  // Main thread only.
  Status add(const std::string& accelerator);

 private:
  struct Entry {
    std::string text;
    std::uint32_t id;
    unsigned modifiers;
    unsigned keycode;
    bool down = false;
  };
  static int filter(void* xevent, void* event, void* data);
  Handler handler_;
  std::vector<Entry> entries_;
  bool filtering_ = false;
};

}  // namespace quarn_desktop::host::gtk
