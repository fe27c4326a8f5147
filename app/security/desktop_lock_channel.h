#pragma once

// What the application and the runner agree on over "orlimar/desktop_lock":
// the desktop's lock and sleep cover the vault. The application's end
// (app_lock) and the runner's bridge (DesktopLockBridge) spell it here.
//
// method::lock (runner to application) carries the lock's generation, an
// integer; method::covered (application to runner) answers that generation
// once the cover is up; method::pending asks for a lock the application may
// have missed and answers its generation or null.

#include <QStringView>

namespace orlimar::desktop_lock_channel {

inline constexpr QStringView name = u"orlimar/desktop_lock";

namespace method {
inline constexpr QStringView lock = u"lock";
inline constexpr QStringView covered = u"covered";
inline constexpr QStringView pending = u"pending";
}  // namespace method

}  // namespace orlimar::desktop_lock_channel
