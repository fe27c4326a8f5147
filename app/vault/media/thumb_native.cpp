/*
 * Fetches thumbnail pixels over a method channel, and holds the synchronous decode that produces
 * such pixels. The client packs the photo into a map and checks the reply against its stated size
 * before it becomes a ThumbPixels. A missing handler sets a process-wide flag, after which the
 * client answers with nothing and leaves the channel alone. The decode shares no state with the
 * client.
 */
#include "vault/media/thumb_native.h"

#include <atomic>
#include <cstring>

#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "vault/media/image_decode.h"
#include "vault/media/thumb_channel.h"

namespace orlimar {

namespace {

// Once true it stays true for the life of the process: nothing clears it.
std::atomic<bool> thumbUnsupported{false};

engine::MethodChannel& thumbChannel() {
  // Never destroyed: calls may still answer while the application exits.
  static auto* channel = new engine::MethodChannel(thumb_channel::name.toString());
  return *channel;
}

std::optional<ThumbPixels> readReply(const engine::Value& reply) {
  if (!reply.isMap()) return std::nullopt;
  const engine::Value& rgba = reply[thumb_channel::key::rgba];
  const engine::Value& width = reply[thumb_channel::key::width];
  const engine::Value& height = reply[thumb_channel::key::height];
  if (!rgba.isBytes() || !width.isInt() || !height.isInt()) return std::nullopt;
  // Checked before the values are narrowed to int, so a huge number cannot wrap into a plausible
  // size. The upper bound also keeps the byte count, at most 65535 * 65535 * 4, within a 64-bit
  // qsizetype.
  if (width.toInt() <= 0 || height.toInt() <= 0 || width.toInt() > 65535 || height.toInt() > 65535) return std::nullopt;
  ThumbPixels out;
  out.width = int(width.toInt());
  out.height = int(height.toInt());
  // Pixels that do not fill the stated size are no pixels.
  if (rgba.toBytes().size() != qsizetype(out.width) * out.height * 4) return std::nullopt;
  out.rgba = rgba.toBytes();
  if (const engine::Value& icc = reply[thumb_channel::key::icc]; icc.isBytes()) out.icc = icc.toBytes();
  return out;
}

}  // namespace

engine::Future<std::optional<ThumbPixels>> ThumbNative::fromBytes(const QByteArray& bytes, int maxPixel,
                                                                  bool wideGamut) {
  if (thumbUnsupported.load()) return engine::makeReadyFuture(std::optional<ThumbPixels>());
  return thumbChannel()
      .invokeMethod(thumb_channel::method::fromBytes.toString(),
                    // The photo's bytes last: the service's decoded call shares them.
                    engine::Value::map({{thumb_channel::key::maxPixel, maxPixel},
                                        {thumb_channel::key::wideGamut, wideGamut},
                                        {thumb_channel::key::bytes, bytes}}))
      .then(nullptr, [](const engine::Future<engine::Value>& done) -> std::optional<ThumbPixels> {
        // result() rethrows what the call failed with. A missing handler switches the client off;
        // other failures cost this one thumbnail.
        try {
          return readReply(done.result());
        } catch (const engine::MissingHandlerException&) {
          thumbUnsupported.store(true);
        } catch (...) {
          // Any other failure of the service is no thumbnail.
        }
        return std::nullopt;
      });
}

bool ThumbNative::supported() { return !thumbUnsupported.load(); }

std::optional<ThumbPixels> decodeThumbPixels(const QByteArray& bytes, int maxPixel, bool wideGamut) {
  if (maxPixel <= 0) return std::nullopt;
  // A JPEG's pixels are decoded straight into the reply's bytes.
  QByteArray rgba;
  DecodeOutcome decoded =
      decodeDerivativePixels(bytes, maxPixel, wideGamut ? DecodeColour::keepProfile : DecodeColour::device,
                             /*withHeif=*/true, DecodeLayout::derivative, derivativeDecodeThreads(maxPixel), &rgba);
  if (!decoded.pixels) return std::nullopt;
  const QImage& image = decoded.pixels->image;
  ThumbPixels out;
  out.width = image.width();
  out.height = image.height();
  const qsizetype row = qsizetype(out.width) * 4;
  // The image may lie in rgba or in memory of its own. The buffer is handed over uncopied only if
  // the image starts at its first byte, its rows are packed and the size fits: 100 by 50 pixels
  // need exactly 20000 bytes.
  if (image.constBits() == reinterpret_cast<const uchar*>(rgba.constData()) && image.bytesPerLine() == row &&
      rgba.size() == row * out.height) {
    out.rgba = std::move(rgba);
  } else {
    out.rgba.resize(row * out.height);
    // Copied by row, because the image's rows may lie further apart than width * 4 bytes.
    for (int y = 0; y < out.height; ++y) std::memcpy(out.rgba.data() + row * y, image.constScanLine(y), size_t(row));
  }
  out.icc = std::move(decoded.pixels->icc);
  return out;
}

}  // namespace orlimar
