/*
 * Decides which photos get a preview and how large a derivative is, and corrects or judges decoded
 * pixels. The functions share no state, so they can be called in any order. The QByteArray form of
 * the straightening skips the leading opaque pixels and hands the rest to the pointer form.
 */
#include "vault/media/derivative_policy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orlimar {

bool needsBrowsingPreview(const QString& name, qint64 length) {
  // A name without a dot counts as its own extension here.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
  if (ext == u"gif" || ext == u"webp" || ext == u"apng") return false;
  if (ext == u"jpg" || ext == u"jpeg" || ext == u"png" || ext == u"bmp") return length >= kPreviewMinPlainImageBytes;
  return true;
}

QSize derivativeSize(int width, int height, int maxSide) {
  if (width <= 0 || height <= 0 || maxSide <= 0) throw std::invalid_argument("Invalid derivative dimensions");
  const int longest = std::max(width, height);
  if (maxSide >= longest) return {width, height};
  const auto scaled = [&](int side) {
    // Computed in double, so the product cannot overflow an int. For 10000 × 5 at 512 the short
    // side comes to 0.256, rounds to 0 and is clamped to 1.
    const double exact = double(side) * double(maxSide) / double(longest);
    return std::clamp(int(std::round(exact)), 1, maxSide);  // std::round: half away from zero
  };
  return {scaled(width), scaled(height)};
}

void straightenDerivativeRgba(uint8_t* rgba, qsizetype length) {
  if (length % 4 != 0) throw std::invalid_argument("Invalid RGBA buffer");
  for (qsizetype i = 0; i < length; i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: 10 at alpha 128 gives (2550 + 64) / 128 = 20. Alpha 0 is
      // handled apart to avoid dividing by zero.
      const unsigned v = a == 0 ? 0 : (rgba[i + c] * 255u + a / 2) / a;
      rgba[i + c] = uint8_t(std::min(v, 255u));
    }
  }
}

void straightenDerivativeRgba(QByteArray& rgba) {
  if (rgba.size() % 4 != 0) throw std::invalid_argument("Invalid RGBA buffer");
  // Opaque pixels are already straight: bytes shared with the decoder's reply
  // are only written to (and so copied) from the first pixel that is not.
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.constData());
  qsizetype first = 0;
  while (first < rgba.size() && p[first + 3] == 255) first += 4;
  if (first == rgba.size()) return;
  // data() may move the bytes to a new buffer, so p must not be used after this.
  straightenDerivativeRgba(reinterpret_cast<uint8_t*>(rgba.data()) + first, rgba.size() - first);
}

bool thumbRgbaLooksUniformBlack(const QByteArray& rgba) {
  if (rgba.size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.constData());
  const qsizetype end = rgba.size() - rgba.size() % 4;
  for (qsizetype i = 0; i < end; i += 4)
    if (p[i] > 2 || p[i + 1] > 2 || p[i + 2] > 2) return false;
  return true;
}

}  // namespace orlimar
