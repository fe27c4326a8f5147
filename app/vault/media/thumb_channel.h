#pragma once

// What the application and the runner agree on over "orlimar/thumb": a small
// bitmap of a photo given as bytes or as a file path. The application's
// client (thumb_native), the runner's service (ThumbBridge) and the tests'
// in-process service all spell the channel through this file.
//
// Arguments: a map with key::bytes (byte data) or key::path (string),
// key::maxPixel (integer) and key::wideGamut (boolean). The reply is a map of
// key::rgba, key::width, key::height and, for wide-gamut pixels, key::icc; a
// null reply is no bitmap.

#include <QStringView>

#include <optional>

#include "engine/channels/value.h"
#include "vault/media/thumb_native.h"

namespace orlimar::thumb_channel {

inline constexpr QStringView name = u"orlimar/thumb";

namespace method {
inline constexpr QStringView fromBytes = u"fromBytes";
inline constexpr QStringView fromPath = u"fromPath";
}  // namespace method

namespace key {
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView path = u"path";
inline constexpr QStringView maxPixel = u"maxPixel";
inline constexpr QStringView wideGamut = u"wideGamut";
inline constexpr QStringView rgba = u"rgba";
inline constexpr QStringView width = u"width";
inline constexpr QStringView height = u"height";
inline constexpr QStringView icc = u"icc";
}  // namespace key

// The reply that carries pixels; null for none. The pixels come last, where
// the caller's decoded reply shares the message's bytes instead of copying
// them.
inline engine::Value reply(const std::optional<ThumbPixels>& pixels) {
  if (!pixels) return {};
  engine::Value out = engine::Value::map({{key::width, pixels->width}, {key::height, pixels->height}});
  if (pixels->icc) out.insert(key::icc, *pixels->icc);
  out.insert(key::rgba, pixels->rgba);
  return out;
}

}  // namespace orlimar::thumb_channel
