#pragma once

// The runner's end of "orlimar/thumb" (spelled in vault/media/thumb_channel.h):
// a small bitmap of a photo given as bytes ("fromBytes") or as a file path
// ("fromPath").
//
//   channel.setMethodCallHandler(&ThumbBridge::handle);
//
// Arguments: a map with "bytes" (byte data) or "path" (string), "maxPixel"
// (integer, 256 when missing) and "wideGamut" (boolean, false when missing).
// The reply is {"rgba", "width", "height"[, "icc"]}: 8-bit RGBA, alpha
// premultiplied, rows top to bottom without padding, at most maxPixel on the
// longest side with the orientation applied; "icc" only with wideGamut, when
// the pixels are in a colour space of their own. Every failure, unusable
// arguments included, is a null reply; other methods are not implemented.
//
// At most three decodes run at once, on threads of the service's own; the
// others wait their turn. A bitmap that shows nothing (every sampled alpha 0)
// is no bitmap; one that comes out black everywhere is decoded again after
// 30 ms and then after 90 ms, and a third black one is dropped too.

#include <QByteArray>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "vault/media/thumb_channel.h"
#include "vault/media/thumb_native.h"

namespace orlimar {

class ThumbBridge {
 public:
  ThumbBridge() = delete;

  static QCoro::Task<engine::Value> handle(engine::MethodCall call);

  // One decode of the image bytes; none when nothing decodes or nothing is visible.
  using Decode = std::function<std::optional<ThumbPixels>()>;
  // Up to three decodes with the pauses above (pause(ms) blocks the thread).
  static std::optional<ThumbPixels> decodeRetrying(const Decode& decode, const std::function<void(int ms)>& pause);
  // True when every whole pixel has red, green and blue at most 2 (alpha not
  // looked at); false for fewer than 4 bytes.
  static bool looksUniformBlack(const QByteArray& rgba);
  // True when the alpha of every 1025th pixel, starting with the first, is 0.
  static bool looksTransparent(const QByteArray& rgba);
};

}  // namespace orlimar
