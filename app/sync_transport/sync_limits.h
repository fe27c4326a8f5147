#pragma once

// The time-outs and caps of a backend's exchanges. A backend takes them at
// construction (the defaults below unless a test gives shorter ones) and its
// sessions and requests keep to them.

#include <QtGlobal>

#include <chrono>

namespace orlimar::sync {

struct SyncLimits {
  // A transfer in which no byte moved for this long fails with NetworkTimeout.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // The budget of a connection test and of every other control exchange.
  std::chrono::milliseconds controlDeadline{std::chrono::seconds(30)};
  // The most one collection listing (WebDAV PROPFIND) may send, in body
  // bytes and in entries; more fails the listing.
  qint64 listingBodyLimit = qint64(256) << 20;
  qsizetype listingEntryLimit = 500'000;
};

}  // namespace orlimar::sync
