#pragma once

// What the application and the runner's window agree on over its three small
// channels. The application's callers (apple_distribution, desktop_exit,
// gallery_selection_control) and the runner's handlers (host_channels) spell
// them through this file.

#include <QStringView>

namespace orlimar {

// "orlimar/distribution": method::capabilities answers key::macAppStore
// (a store build) and key::ready (a sandboxed vault-location bridge).
namespace distribution_channel {
inline constexpr QStringView name = u"orlimar/distribution";
namespace method {
inline constexpr QStringView capabilities = u"capabilities";
}  // namespace method
namespace key {
inline constexpr QStringView macAppStore = u"macAppStore";
inline constexpr QStringView ready = u"ready";
}  // namespace key
}  // namespace distribution_channel

// "orlimar/window_menu": method::labels takes the menu texts key::file and
// key::close; method::show brings the window to the front.
namespace window_menu_channel {
inline constexpr QStringView name = u"orlimar/window_menu";
namespace method {
inline constexpr QStringView labels = u"labels";
inline constexpr QStringView show = u"show";
}  // namespace method
namespace key {
inline constexpr QStringView file = u"file";
inline constexpr QStringView close = u"close";
}  // namespace key
}  // namespace window_menu_channel

// "orlimar/pointer_settings": method::doubleClickInterval answers the
// desktop's double-click interval in seconds.
namespace pointer_settings_channel {
inline constexpr QStringView name = u"orlimar/pointer_settings";
namespace method {
inline constexpr QStringView doubleClickInterval = u"doubleClickInterval";
}  // namespace method
}  // namespace pointer_settings_channel

}  // namespace orlimar
