#pragma once

// What the application asks of the runner over "orlimar/audio": the viewer's
// audio session (AudioSession) takes the system's audio for itself while a
// video plays (method::solo) and gives it back (method::release). The
// session is advisory: a runner without this channel plays on as it is.

#include <QStringView>

namespace orlimar::audio_session_channel {

inline constexpr QStringView name = u"orlimar/audio";

namespace method {
inline constexpr QStringView solo = u"solo";
inline constexpr QStringView release = u"release";
}  // namespace method

}  // namespace orlimar::audio_session_channel
