/*
 * Implements the overlay window commands. Opening decodes an OverlayOpen and checks its label and
 * path. It then resolves the address against the main window's current page. It either
 * re-navigates the open window with that label or creates a new one, placed at the given
 * coordinates or at a spot derived from the main window. Both cases end by applying size,
 * background, always-on-top and visibility. Close, hide, show and pin look a window up by label
 * and succeed without acting when it is not open.
 */
#include "src/lib/overlays.hpp"

#include <array>
#include <cmath>

#include "src/lib/overlay_label.hpp"
#include "src/lib/tray_handlers.hpp"
#include "src/support/url.hpp"

namespace quarn_desktop::lib {
namespace {

// The order fixes each field's index: decode's switch and the array form both depend on it, so
// reordering here breaks both.
constexpr std::array<std::string_view, 7> kOverlayOpenFields{"label", "path", "width", "height",
                                                             "x",     "y",    "alwaysOnTop"};

constexpr std::string_view kOverlayPathPrefix = "/overlay/";

// A derived coordinate below the smallest one, or not a number at all, is
// pulled in to the smallest one.
double at_least_min(double value) {
  // NaN and infinities fail isfinite; for example, -30 becomes 8 and 100 stays 100.
  return std::isfinite(value) && value >= kOverlayMinCoordinate ? value : kOverlayMinCoordinate;
}

// Writes `out` only when `read` succeeds, and returns the read error text otherwise.
template <class T, class Read>
std::optional<std::string> assign(const support::Json& value, Read read, T& out) {
  auto got = read(value);
  if (!got) return got.error();
  out = std::move(*got);
  return std::nullopt;
}

}  // namespace

std::expected<OverlayOpen, std::string> read_overlay_open(const support::Json& value) {
  auto reader = support::RecordReader::open(value, "OverlayOpen", kOverlayOpenFields);
  if (!reader) return std::unexpected(reader.error());
  OverlayOpen spec;
  // Decodes field `index` if present: the type error, or nothing.
  auto decode = [&](std::size_t index) -> std::optional<std::string> {
    // A null field means it was absent; absence is not an error at this step.
    const support::Json* field = reader->field(index);
    if (!field) return std::nullopt;
    switch (index) {
      case 0: return assign(*field, support::read_string, spec.label);
      case 1: return assign(*field, support::read_string, spec.path);
      case 2: return assign(*field, support::read_f64, spec.width);
      case 3: return assign(*field, support::read_f64, spec.height);
      case 4: return assign(*field, support::read_optional_f64, spec.x);
      case 5: return assign(*field, support::read_optional_f64, spec.y);
      // Index 6 is alwaysOnTop.
      default: return assign(*field, support::read_bool, spec.always_on_top);
    }
  };
  // Values are read in the order they stand in the page's JSON, as a
  // streaming reader meets them; missing fields are noticed at the end.
  if (value.is_array()) {
    // Array form: elements are decoded by position, in field order.
    for (std::size_t i = 0; i < kOverlayOpenFields.size(); ++i) {
      if (auto error = decode(i)) return std::unexpected(*error);
    }
    return spec;
  }
  // Object form: each key is matched against the seven names, and a key matching none of them
  // decodes nothing here.
  for (const auto& item : value.items()) {
    for (std::size_t i = 0; i < kOverlayOpenFields.size(); ++i) {
      if (item.key() != kOverlayOpenFields[i]) continue;
      if (auto error = decode(i)) return std::unexpected(*error);
    }
  }
  // Required fields are label, path, width, height and alwaysOnTop; x and y may be absent.
  for (std::size_t i : {0u, 1u, 2u, 3u, 6u}) {
    if (auto present = reader->required(i); !present) return std::unexpected(present.error());
  }
  return spec;
}

std::expected<std::string, std::string> overlay_address(std::string_view main_page, std::string_view path) {
  auto url = support::Url::parse(main_page);
  if (!url) return std::unexpected(url.error());
  // Only the first '?' splits the path from the query; later '?' characters stay in the query.
  std::size_t mark = path.find('?');
  // For example, "/overlay/timer?m=5" sets the pathname "/overlay/timer".
  url->set_pathname(path.substr(0, mark));
  // Setting the path resolves dot segments ("/overlay/../x", "%2e%2e"): the
  // prefix test on the bytes alone would let a page open any page of the site.
  if (!url->pathname().starts_with(kOverlayPathPrefix)) return std::unexpected(std::string(kNotOurWindow));
  // With no '?', the main page's own query is removed rather than carried over.
  if (mark == std::string_view::npos) {
    url->clear_query();
  } else {
    // The setter drops one leading '?'; an empty query stays as a bare '?'.
    url->set_search("?" + std::string(path.substr(mark + 1)));
  }
  url->clear_fragment();
  return url->href();
}

// The main window's physical position and size are divided by the scale factor to get logical
// units.
std::optional<host::LogicalPosition> derived_overlay_position(const host::Window& main, double width) {
  auto position = main.outer_position();
  auto size = main.outer_size();
  auto scale = main.scale_factor();
  if (!position || !size || !scale) return std::nullopt;
  double s = *scale;
  // Example: position (200,100), width 1600, scale 2 and overlay width 300 give x = 100 + 800 -
  // 300 - 24 = 576 and y = 50 + 72 = 122.
  double x = position->x / s + size->width / s - width - kOverlayRightInset;
  double y = position->y / s + kOverlayTopOffset;
  return host::LogicalPosition{at_least_min(x), at_least_min(y)};
}

// The window starts hidden and unfocused; apply_overlay_state shows it afterwards without focusing
// it.
host::WindowSettings overlay_window_settings(const OverlayOpen& spec, std::string url) {
  host::WindowSettings s;
  s.label = spec.label;
  s.url = std::move(url);
  s.title = "Quarn";
  s.inner_size = {spec.width, spec.height};
  // A resizable overlay is held between 220x88 and 420x280 logical units, whatever size was
  // requested.
  s.min_inner_size = host::LogicalSize{220, 88};
  s.max_inner_size = host::LogicalSize{420, 280};
  s.resizable = true;
  s.decorations = false;
  s.visible = false;
  s.focused = false;
  s.always_on_top = spec.always_on_top;
  s.skip_taskbar = true;
  s.theme = host::Theme::Dark;
  s.background = kOverlayBackground;
  return s;
}

void apply_overlay_state(host::Window& window, const OverlayOpen& spec) {
  (void)window.set_inner_size({spec.width, spec.height});
  // The webview's background is set only if setting the window's background succeeded.
  if (window.set_background_color(kOverlayBackground)) (void)window.set_webview_background_color(kOverlayBackground);
  (void)window.set_always_on_top(spec.always_on_top);
  (void)window.unminimize();
  (void)window.show();
}

std::expected<void, std::string> run_overlay_open(host::App& app, const OverlayOpen& spec) {
  // A byte check on the path before its first '?'; overlay_address checks the prefix again after
  // dot segments are resolved.
  std::string_view head = std::string_view(spec.path).substr(0, spec.path.find('?'));
  if (!head.starts_with(kOverlayPathPrefix) || !is_overlay_label(spec.label)) {
    return std::unexpected(std::string(kNotOurWindow));
  }
  // The main window's current page supplies the scheme, host and port for the overlay's address.
  host::WindowPtr main = app.get_window(std::string(kMainWindowLabel));
  if (!main) return std::unexpected(std::string(kMainWindowNotOpen));
  auto page = main->url();
  if (!page) return std::unexpected(page.error());
  auto address = overlay_address(*page, spec.path);
  if (!address) return std::unexpected(address.error());

  // An overlay already open under this label is re-navigated and restyled, but not moved: a
  // requested x and y are ignored.
  if (host::WindowPtr existing = app.get_window(spec.label)) {
    (void)existing->navigate(*address);
    apply_overlay_state(*existing, spec);
    return {};
  }
  host::WindowSettings settings = overlay_window_settings(spec, std::move(*address));
  // Both coordinates must be present; x or y alone falls back to the derived position.
  if (spec.x && spec.y) {
    settings.position = host::LogicalPosition{*spec.x, *spec.y};
  } else {
    // When the geometry cannot be read this is none, and the host picks the position.
    settings.position = derived_overlay_position(*main, spec.width);
  }
  auto created = app.create_window(settings);
  if (!created) return std::unexpected(created.error());
  apply_overlay_state(**created, spec);
  return {};
}

namespace {

// The overlay labelled `label`: an error for a label that is not an overlay's,
// none when no such window is open.
std::expected<host::WindowPtr, std::string> find_overlay(host::App& app, const std::string& label) {
  if (!is_overlay_label(label)) return std::unexpected(std::string(kNotOurWindow));
  return app.get_window(label);
}

// A label that is not an overlay's is an error; an overlay that is not open counts as success and
// `act` is not called; otherwise `act`'s status is returned.
template <class Act>
std::expected<void, std::string> act_on_overlay(host::App& app, const std::string& label, Act act) {
  auto window = find_overlay(app, label);
  if (!window) return std::unexpected(window.error());
  if (!*window) return {};
  host::Status done = act(**window);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<void, std::string> run_overlay_close(host::App& app, const std::string& label) {
  return act_on_overlay(app, label, [](host::Window& w) { return w.close(); });
}

std::expected<void, std::string> run_overlay_hide(host::App& app, const std::string& label) {
  return act_on_overlay(app, label, [](host::Window& w) { return w.hide(); });
}

std::expected<void, std::string> run_overlay_show(host::App& app, const std::string& label) {
  // An unminimize failure is ignored; only show's result is reported.
  return act_on_overlay(app, label, [](host::Window& w) {
    (void)w.unminimize();
    return w.show();
  });
}

std::expected<void, std::string> run_overlay_set_pinned(host::App& app, const std::string& label, bool pinned) {
  return act_on_overlay(app, label, [pinned](host::Window& w) { return w.set_always_on_top(pinned); });
}

}  // namespace quarn_desktop::lib
