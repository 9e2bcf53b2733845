#pragma once
// The tray icon: an ayatana app indicator with a menu (left and right clicks
// both open it).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/types.hpp"

namespace quarn_desktop::host::gtk {

class Tray {
 public:
  // Main thread only. The picture is kept as `<id>.png` in `folder`;
  // `on_item` gets the chosen item's id.
  static Result<std::unique_ptr<Tray>> create(const TraySettings& settings, const std::filesystem::path& folder,
                                              std::function<void(const std::string&)> on_item);
  ~Tray();

 private:
  Tray() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quarn_desktop::host::gtk
