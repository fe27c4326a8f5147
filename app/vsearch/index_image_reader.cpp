/*
 * Resolves one catalog id to the bytes the visual index embeds, cheapest source first. A non-empty
 * stored thumbnail ends the search before the item itself is looked up. After that the name
 * decides, and the first 64 bytes decide for names that say nothing. Both image routes end in
 * photo, which tries a browsing preview before the full image.
 */
#include "vsearch/index_image_reader.h"

#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_policy.h"
#include "vault/media_kinds.h"

#include <QCoro/QCoroTask>

#include <limits>

namespace orlimar {

namespace {

bool startsAt(const QByteArray& bytes, qsizetype offset, QByteArrayView signature) {
  // The length test must come first, since slicing past the end is not allowed. "WEBP" at offset 8
  // needs 12 bytes, so a 10-byte input is simply no match.
  return bytes.size() >= offset + signature.size() &&
         QByteArrayView(bytes).sliced(offset, signature.size()) == signature;
}

QCoro::Task<QByteArray> photo(std::shared_ptr<AppVault> vault, VaultItem item) {
  // item.size is unsigned; clamping keeps a huge value from turning negative in the conversion.
  const qint64 size =
      item.size > uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(item.size);
  if (needsBrowsingPreview(item.name, size)) {
    std::optional<QByteArray> preview;
    try {
      const auto reading = vault->readPreview(item.id);
      preview = co_await reading;
    } catch (...) {
      preview.reset();  // a preview that cannot be read: the full image serves
    }
    if (preview && !preview->isEmpty()) co_return *preview;
  }
  const auto reading = vault->readImage(item.id);
  QByteArray bytes = co_await reading;
  co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> readTask(std::shared_ptr<AppVault> vault, QString id) {
  const auto thumbReading = vault->readThumbnail(id);
  const std::optional<QByteArray> thumbnail = co_await thumbReading;
  if (thumbnail && !thumbnail->isEmpty()) co_return thumbnail;

  const auto fetching = vault->getManyVisible({id}, 1);
  const std::vector<VaultItem> items = co_await fetching;
  const auto it = std::find_if(items.begin(), items.end(), [&](const VaultItem& i) { return i.id == id; });
  if (it == items.end() || it->isFolder) co_return std::nullopt;
  const VaultItem item = *it;
  const QString lower = item.name.toLower();
  // Tested before the header check, so such a file yields none even if its bytes begin like an
  // image.
  if (lower.endsWith(QLatin1String(".pvsecret"))) co_return std::nullopt;
  if (isImageFileName(item.name) || lower.endsWith(QLatin1String(".wbmp"))) {
    QByteArray bytes = co_await photo(vault, item);
    co_return bytes;
  }
  if (isVideoFileName(item.name) || isTextFileName(item.name) || lower.endsWith(QLatin1String(".pdf")))
    throw IndexImagePending();
  // rasterHeader looks no further than byte 12, so this short read is enough.
  const auto heading = vault->readRange(id, 0, 64);
  const QByteArray head = co_await heading;
  if (!rasterHeader(head)) co_return std::nullopt;
  QByteArray bytes = co_await photo(vault, item);
  co_return bytes;
}

}  // namespace

bool rasterHeader(const QByteArray& b) {
  static const QByteArrayView kBrands[] = {"heic", "heix", "hevc", "hevx", "heif", "mif1", "msf1", "avif", "avis"};
  if (startsAt(b, 0, "\xFF\xD8\xFF")) return true;
  if (startsAt(b, 0, "\x89PNG\r\n\x1A\n")) return true;
  if (startsAt(b, 0, "GIF87a") || startsAt(b, 0, "GIF89a")) return true;
  if (startsAt(b, 0, "BM")) return true;
  // The explicit length 4 matters: a view made from a literal alone ends at its first zero byte,
  // which would leave three bytes of the first signature and two of the second.
  if (startsAt(b, 0, QByteArrayView("II\x2A\x00", 4)) || startsAt(b, 0, QByteArrayView("MM\x00\x2A", 4))) return true;
  if (startsAt(b, 0, QByteArrayView("\x00\x00\x01\x00", 4))) return true;
  if (startsAt(b, 0, "RIFF") && startsAt(b, 8, "WEBP")) return true;
  // "ftyp" alone is not enough, because MP4 videos carry it too; the brand in bytes 8 to 11
  // decides.
  if (b.size() >= 12 && startsAt(b, 4, "ftyp"))
    for (QByteArrayView brand : kBrands)
      if (startsAt(b, 8, brand)) return true;
  return false;
}

engine::Future<std::optional<QByteArray>> readIndexImage(std::shared_ptr<AppVault> vault, const QString& id) {
  return engine::toFuture(readTask(std::move(vault), id));
}

}  // namespace orlimar
