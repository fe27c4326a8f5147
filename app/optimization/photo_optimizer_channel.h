#pragma once

// What the application and the runner agree on over "orlimar/photo_optimizer":
// one JPEG or HEIC photo re-encoded smaller. The application's client
// (photo_optimization), its in-process optimiser (jpeg_optimization, which
// takes the same request and gives the same reply) and the runner's service
// (photo_optimizer_service, which documents the behaviour) spell it here.
//
// method::available answers a boolean. method::optimize takes key::bytes,
// key::quality and key::allowCameraExtras (key::maxPixels in process only)
// and answers key::reason and, for a smaller photo, key::bytes,
// key::sourceHash and key::resultHash.

#include <QStringView>

namespace orlimar::photo_optimizer_channel {

inline constexpr QStringView name = u"orlimar/photo_optimizer";

namespace method {
inline constexpr QStringView available = u"available";
inline constexpr QStringView optimize = u"optimize";
}  // namespace method

namespace key {
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView quality = u"quality";
inline constexpr QStringView allowCameraExtras = u"allowCameraExtras";
inline constexpr QStringView maxPixels = u"maxPixels";
inline constexpr QStringView reason = u"reason";
inline constexpr QStringView sourceHash = u"sourceHash";
inline constexpr QStringView resultHash = u"resultHash";
}  // namespace key

}  // namespace orlimar::photo_optimizer_channel
