#pragma once

// What the application and the runner agree on over "orlimar/sync_network":
// the kind of network path sync would use. The application's policy
// (SyncNetwork) and the runner's bridge (SyncNetworkBridge, which reads
// NetworkManager) spell the channel through this file.
//
// method::snapshot (application to runner) answers a map of the booleans
// below, empty when the path is unknown; method::changed (runner to
// application) says that the path changed.

#include <QStringView>

namespace orlimar::sync_network_channel {

inline constexpr QStringView name = u"orlimar/sync_network";

namespace method {
inline constexpr QStringView snapshot = u"snapshot";
inline constexpr QStringView changed = u"changed";
}  // namespace method

namespace key {
inline constexpr QStringView connected = u"connected";
inline constexpr QStringView metered = u"metered";
inline constexpr QStringView constrained = u"constrained";
inline constexpr QStringView wifi = u"wifi";
inline constexpr QStringView cellular = u"cellular";
}  // namespace key

}  // namespace orlimar::sync_network_channel
