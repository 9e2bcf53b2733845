/*
 * Turns accelerator text such as "Ctrl+Shift+Space" into an X11 modifier mask and keysym, and
 * reports presses and releases of those keys anywhere on the X display. parse_shortcut does the
 * text work. GlobalShortcuts::add checks the parse, grabs the key on the root window of the
 * default GDK X11 display and records an Entry. The first successful add installs one GDK event
 * filter for all entries, and the destructor removes it. filter matches each root-window key event
 * against the entries and calls the handler once per press and once per release.
 */
#include "host/gtk/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include <algorithm>
#include <cctype>

namespace quarn_desktop::host::gtk {

namespace {

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, which would
  // otherwise arrive as negative chars.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Caps Lock and Num Lock must not stop the shortcut, so each grab is made for
// all four of their combinations.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kIgnored = LockMask | Mod2Mask;

}  // namespace

// Splits on '+', trims spaces and reads every part but the last as a modifier. For example, "Ctrl
// + Shift+a" gives "Ctrl", "Shift" and "a", which becomes ControlMask|ShiftMask with the keysym
// named "a". A repeated modifier is simply OR-ed in again.
Result<ParsedShortcut> parse_shortcut(const std::string& text) {
  ParsedShortcut parsed;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (auto& p : parts) {
    // A part made only of spaces becomes empty here, because erase(0, npos) clears it and the
    // second erase then removes nothing.
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
  }
  // The split always yields at least one part, so this catches empty text and text ending in '+',
  // such as "Ctrl+".
  if (parts.empty() || parts.back().empty()) {
    return std::unexpected("the shortcut `" + text + "` names no key");
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl") {
      parsed.modifiers |= ControlMask;
    } else if (m == "shift") {
      parsed.modifiers |= ShiftMask;
    } else if (m == "alt" || m == "option") {
      parsed.modifiers |= Mod1Mask;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command") {
      parsed.modifiers |= Mod4Mask;
    } else {
      return std::unexpected("unknown modifier `" + parts[i] + "` in the shortcut `" + text + "`");
    }
  }
  std::string key = parts.back();
  // One-character keys are lower-cased because X names letter keysyms in lower case. Longer names
  // keep the given case unless they are one of the names mapped below, so "F12" and "f12" both
  // become "F12", while a lone "f" stays the letter.
  std::string name = key.size() == 1 ? lower(key) : key;
  std::string low = lower(key);
  if (low == "space") name = "space";
  else if (low == "enter" || low == "return") name = "Return";
  else if (low == "tab") name = "Tab";
  else if (low == "escape" || low == "esc") name = "Escape";
  else if (low == "backspace") name = "BackSpace";
  else if (low == "delete") name = "Delete";
  else if (low.size() >= 2 && low[0] == 'f' && std::all_of(low.begin() + 1, low.end(), ::isdigit)) name = "F" + low.substr(1);
  // XStringToKeysym answers NoSymbol for any name X does not know, which is how misspelt or
  // wrongly cased long names fail.
  KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) return std::unexpected("unknown key `" + key + "` in the shortcut `" + text + "`");
  parsed.keysym = sym;
  return parsed;
}

GlobalShortcuts::GlobalShortcuts(Handler handler) : handler_(std::move(handler)) {}

GlobalShortcuts::~GlobalShortcuts() {
  // The filter was registered with this object as its data, so it must go before the object does.
  if (filtering_) gdk_window_remove_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcuts::filter), this);
}

Status GlobalShortcuts::add(const std::string& accelerator) {
  auto parsed = parse_shortcut(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) {
    return std::unexpected(std::string("global shortcuts need an X11 display"));
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  // A keycode of 0 means the current keymap has no key producing this keysym.
  KeyCode keycode = XKeysymToKeycode(display, static_cast<KeySym>(parsed->keysym));
  if (keycode == 0) return std::unexpected("no key on this keyboard gives `" + accelerator + "`");
  // Duplicates are compared by keycode and mask rather than by text, so "Ctrl+A" and "control+a"
  // count as the same shortcut.
  for (const Entry& e : entries_) {
    if (e.keycode == keycode && e.modifiers == parsed->modifiers) {
      return std::unexpected("the shortcut `" + accelerator + "` is already registered");
    }
  }
  ::Window root = DefaultRootWindow(display);
  // The trap collects X errors such as BadAccess instead of letting them reach the default
  // handler. XSync makes the server answer every grab before the trap is popped.
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned locks : kLockVariants) {
    XGrabKey(display, keycode, parsed->modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
    // Another program holds the key (BadAccess): give back what we did get.
    gdk_x11_display_error_trap_push(gdk_display);
    // Some of the four grabs may have succeeded before one failed, so all four are released, and
    // errors from the ones never held are ignored.
    for (unsigned locks : kLockVariants) XUngrabKey(display, keycode, parsed->modifiers | locks, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return std::unexpected("the shortcut `" + accelerator + "` is held by another program");
  }
  if (!filtering_) {
    // Auto-repeat then sends presses only, with one release at the end.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    // A null window makes GDK run the filter for events on every window, the root included.
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcuts::filter), this);
    filtering_ = true;
  }
  // Ids start at 1, are shared by every GlobalShortcuts object in the process and are never
  // reused.
  static std::uint32_t next_id = 1;
  entries_.push_back(Entry{accelerator, next_id++, parsed->modifiers, keycode});
  return {};
}

int GlobalShortcuts::filter(void* xevent, void*, void* data) {
  auto* self = static_cast<GlobalShortcuts*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = event->xkey;
  // Only events delivered through the root-window grab count. Key events for the program's own
  // windows pass on to GTK.
  if (key.window != key.root) return GDK_FILTER_CONTINUE;
  // Lock bits and all other modifiers are dropped, so Ctrl pressed with Caps Lock on
  // (ControlMask|LockMask) compares as ControlMask.
  unsigned state = key.state & ~kIgnored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (Entry& e : self->entries_) {
    if (e.keycode != key.keycode) continue;
    bool press = event->type == KeyPress;
    // A release may come with the modifiers already let go; a press must match.
    if (press && state != e.modifiers) continue;
    if (press == e.down) return GDK_FILTER_REMOVE;  // auto-repeat, or a release we never pressed
    e.down = press;
    ShortcutEvent fired{e.text, e.id, press ? ShortcutState::Pressed : ShortcutState::Released};
    if (self->handler_) self->handler_(fired);
    // Removing the event keeps GTK from handling a key that was meant for the shortcut.
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace quarn_desktop::host::gtk
