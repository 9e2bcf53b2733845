#pragma once
// Plain value types that cross the host boundary.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_desktop::host {

using Json = nlohmann::ordered_json;

// Window and facility requests fail with the host's own sentence.
using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

// Straight RGBA pixels, rows from the top.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class Theme { Light, Dark };

// Everything a new web-view window can be created with. Unset optionals keep
// the host's default.
struct WindowSettings {
  std::string label;
  std::string url;  // a full address
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  Theme theme = Theme::Light;
  std::optional<Color> background;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Custom button labels in order (up to three); the answer names the label.
  std::vector<std::string> buttons;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySettings {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  std::string shortcut;  // the accelerator text it was registered with
  std::uint32_t id = 0;
  ShortcutState state = ShortcutState::Pressed;
};

// Window events the shell listens to. A close request can be vetoed.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Other } kind = Kind::Other;
  bool veto = false;  // set by the handler to keep the window open
};

}  // namespace quarn_desktop::host
