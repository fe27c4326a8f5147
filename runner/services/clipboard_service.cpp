/*
 * Answers two questions about the clipboard's contents: whether there is something to paste, and
 * what it is. handleClipboardCall fetches the current mime data and passes it to clipboardHasMedia
 * or clipboardFiles, which both accept null as an empty clipboard. Local files take precedence
 * over a picture.
 */
#include "services/clipboard_service.h"

#include "engine/channels/channel_errors.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

namespace orlimar {

namespace {

const QString kPng = QStringLiteral("image/png");

// Keeps the clipboard's order and does not look at the disk, so folders and missing files are
// still in the list.
QList<QUrl> localFileUrls(const QMimeData* mime) {
  QList<QUrl> out;
  if (!mime || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) out << url;
  return out;
}

// mime must not be null. An empty result stands for no picture as well as for one that cannot be
// converted.
QByteArray pictureAsPng(const QMimeData* mime) {
  if (mime->hasFormat(kPng)) return mime->data(kPng);
  if (!mime->hasImage()) return {};
  const QImage image = qvariant_cast<QImage>(mime->imageData());
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return png;
}

}  // namespace

bool clipboardHasMedia(const QMimeData* mime) {
  if (!mime) return false;
  return !localFileUrls(mime).isEmpty() || mime->hasFormat(kPng) || mime->hasImage();
}

engine::Value clipboardFiles(const QMimeData* mime) {
  engine::Value::List entries;
  if (!mime) return engine::Value(entries);
  const QList<QUrl> urls = localFileUrls(mime);
  // One local URL is enough to rule out the picture, even if no entry survives the checks below.
  if (!urls.isEmpty()) {
    for (const QUrl& url : urls) {
      const QFileInfo info(url.toLocalFile());
      if (!info.isFile() || !info.isReadable() || info.fileName().isEmpty()) continue;
      entries.push_back(engine::Value::map(
          {{clipboard_channel::key::name, info.fileName()}, {clipboard_channel::key::path, info.absoluteFilePath()}}));
    }
    return engine::Value(entries);
  }
  const QByteArray png = pictureAsPng(mime);
  // The limit applies to the PNG bytes, so other picture data is encoded before it is measured.
  if (!png.isEmpty() && png.size() <= kMaxClipboardImageBytes)
    entries.push_back(engine::Value::map(
        {{clipboard_channel::key::name, "clipboard-image.png"}, {clipboard_channel::key::bytes, png}}));
  return engine::Value(entries);
}

QCoro::Task<engine::Value> handleClipboardCall(engine::MethodCall call) {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
  if (call.method == clipboard_channel::method::hasMedia) co_return engine::Value(clipboardHasMedia(mime));
  if (call.method == clipboard_channel::method::readFiles) co_return clipboardFiles(mime);
  // Thrown inside a coroutine, this reaches the caller through the task.
  throw engine::NotImplementedException();
}

}  // namespace orlimar
