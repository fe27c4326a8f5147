/*
 * Shares vault items with photos and videos replaced by redacted copies, which the runner makes
 * when asked over one channel. An empty scope asks the person first and then takes the plain path
 * of shareVaultFiles. Otherwise the items are worked through one after another in a folder lent by
 * shares::inShareFolder, and the collected paths are offered together in one sheet at the end.
 * Photos cross the channel as bytes, videos as a source and a destination path. The two redaction
 * helpers report a missing result as an empty optional, which the item loop turns into
 * ShareRedactionException.
 */
#include "import/share_redaction.h"

#include "engine/channels/method_channel.h"
#include "import/redact_channel.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/share_sheet.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/exif_reader.h"
#include "vault/media/jpeg_segments.h"
#include "vault/media/media_pool.h"
#include "vault/media_kinds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orlimar {

namespace {

using engine::Value;

// The five flags that the image and the video request have in common; each caller appends its own
// bytes or paths to this map before sending it.
Value::Map scopeArguments(RedactScope scope) {
  namespace key = redact_channel::key;
  return {{Value(key::gps), Value(scope.gps())},
          {Value(key::device), Value(scope.device())},
          {Value(key::time), Value(scope.time())},
          {Value(key::software), Value(scope.software())},
          {Value(key::maker), Value(scope.maker())}};
}

// Only name is lower-cased, so the suffixes must be given in lower case: "IMG.JPG" matches ".jpg",
// but a suffix ".JPG" would match nothing.
bool endsWithAny(const QString& name, const QStringList& suffixes) {
  const QString lower = name.toLower();
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const QString& suffix) { return lower.endsWith(suffix); });
}

std::vector<ExportSpec> oneSpec(const QString& id, const QString& path) {
  std::vector<ExportSpec> specs;
  specs.push_back(ExportSpec{id, path});
  return specs;
}

// The names the JPEG fallback takes, and the videos the runner remuxes.
bool isJpegName(const QString& name) { return endsWithAny(name, {QStringLiteral(".jpg"), QStringLiteral(".jpeg")}); }
// A video with any other ending, such as "clip.mkv", is not sent to the runner; in a redacted
// share it ends the whole share with ShareRedactionException.
bool isRedactableVideoName(const QString& name) {
  return endsWithAny(name, {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v")});
}

// Photos outside the image kind that carry metadata of their own (TIFF,
// DNG and other camera raw files, AVIF): they go through the runner like
// the images, so they do not leave with their location by the plain path.
bool isOtherPhotoName(const QString& name) {
  // Entries have no leading dot because they are compared with a bare extension, unlike the
  // suffixes given to endsWithAny.
  static const QStringList photos{QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("dng"),
                                  QStringLiteral("cr2"), QStringLiteral("cr3"),  QStringLiteral("nef"),
                                  QStringLiteral("nrw"), QStringLiteral("arw"),  QStringLiteral("orf"),
                                  QStringLiteral("rw2"), QStringLiteral("raf"),  QStringLiteral("pef"),
                                  QStringLiteral("srw"), QStringLiteral("avif")};
  return photos.contains(fileNameExtension(name));
}

// Tries the runner first and the JPEG fallback second. The parameters are taken by value so that
// they live in the coroutine's frame across the waits; references could dangle.
QCoro::Task<std::optional<QByteArray>> runRedactImage(QByteArray bytes, QString name, RedactScope scope) {
  Value::Map arguments = scopeArguments(scope);
  // bytes is not moved here, because the fallback below still needs it when the runner gives no
  // result.
  arguments.emplace_back(Value(redact_channel::key::bytes), Value(bytes));
  try {
    const engine::Future<Value> asking =
        redactChannel().invokeMethod(redact_channel::method::image.toString(), Value(std::move(arguments)));
    const Value reply = co_await asking;
    // A reply of another type, such as null, is treated like an error and goes on to the fallback.
    if (reply.isBytes()) co_return reply.toBytes();
  } catch (const std::exception&) {
    // The runner could not help: the JPEG fallback below, or nothing.
  }
  // The name decides here, not the content: a "photo.png" the runner could not handle yields
  // nothing.
  if (!isJpegName(name)) co_return std::nullopt;
  // The fallback removes every metadata segment whatever the scope; only
  // the orientation is written back.
  // A stranger's bytes are parsed on the pool, never on the UI thread.
  const engine::Future<std::optional<QByteArray>> stripped =
      runOnMediaPool([bytes = std::move(bytes)]() -> std::optional<QByteArray> {
        // The orientation has to come from the original bytes, since stripping removes the segment
        // that holds it; without it a rotated photo would show on its side.
        return stripJpegMetadata(bytes, readJpegOrientation(bytes));
      });
  co_return co_await stripped;
}

QCoro::Task<std::optional<QString>> runRedactVideo(QString source, QString destination, RedactScope scope) {
  Value::Map arguments = scopeArguments(scope);
  arguments.emplace_back(Value(redact_channel::key::srcPath), Value(source));
  arguments.emplace_back(Value(redact_channel::key::dstPath), Value(destination));
  try {
    const engine::Future<Value> asking =
        redactChannel().invokeMethod(redact_channel::method::video.toString(), Value(std::move(arguments)));
    const Value reply = co_await asking;
    if (reply.isString()) co_return reply.toString();
  } catch (const std::exception&) {
    // Any failure means no redacted copy.
  }
  co_return std::nullopt;
}

// context is a QPointer because the widget may be destroyed during a wait; it then reads as null.
QCoro::Task<ShareOutcome> runShareRedacted(QPointer<QWidget> context, std::shared_ptr<AppVault> vault,
                                           std::vector<ShareItem> items, RedactScope scope, ShareAllowed allowed) {
  if (!allowed()) co_return ShareOutcome::cancelled;
  if (items.empty()) co_return ShareOutcome::failed;

  if (scope.isEmpty()) {
    const std::function<bool()> guard = hiddenExportGuard(context);
    if (!guard() || !allowed()) co_return ShareOutcome::cancelled;
    const AppLocalizations& t = AppLocalizations::current();
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    options.followsSource = true;
    const auto asking = showVaultConfirm(context, t.shareWithMetadata(), glyphs::lockOutline(),
                                         t.redactScopeEmptyShare(), t.shareRedacted(), options);
    const std::optional<bool> keep = co_await asking;
    // Only an explicit yes goes on: no answer at all and a plain no both differ from
    // optional(true). The other tests are repeated because the window, the guard or the permission
    // may have changed while the question was open.
    if (keep != std::optional<bool>(true) || !context || !guard() || !allowed()) co_return ShareOutcome::cancelled;
    const engine::Future<ShareOutcome> sharing = shareVaultFiles(context, vault, std::move(items), allowed);
    co_return co_await sharing;
  }

  // Leaving the work with cancelled, failed or an exception makes inShareFolder delete the folder,
  // so no branch cleans up by itself. The captures live in the lambda object, not in the
  // coroutine's frame, so that object must outlive the running task.
  const engine::Future<ShareOutcome> sharing = shares::inShareFolder(
      context, allowed,
      [context, vault, items, scope](QString folder, std::function<bool()> stillAllowed) -> QCoro::Task<ShareOutcome> {
        QStringList collected;
        QSet<QString> used;
        for (const ShareItem& item : items) {
          if (!stillAllowed()) co_return ShareOutcome::cancelled;
          // Uniqueness is settled after safeName, because dropping directories can create
          // duplicates: "x/a.jpg" and "y/a.jpg" both become "a.jpg", and the second then gets a
          // number instead of overwriting the first.
          const QString name = shares::uniqueName(shares::safeName(item.name), used);
          const QString destination = folder + QLatin1Char('/') + name;
          const MediaFileKind kind = mediaFileKind(item.name);
          if (kind == MediaFileKind::image || isOtherPhotoName(item.name)) {
            const engine::Future<QByteArray> reading = vault->readImage(item.id);
            const QByteArray bytes = co_await reading;
            if (!stillAllowed()) co_return ShareOutcome::cancelled;
            const engine::Future<std::optional<QByteArray>> redacting = redactImageBytes(bytes, item.name, scope);
            const std::optional<QByteArray> redacted = co_await redacting;
            if (!stillAllowed()) co_return ShareOutcome::cancelled;
            // One failed photo ends the share for all items, including those already collected.
            // The permission is tested first, so a share that was withdrawn meanwhile ends as
            // cancelled and not as an error.
            if (!redacted) throw ShareRedactionException();
            shares::writeShareFile(destination, *redacted);
            collected << destination;
          } else if (kind == MediaFileKind::video) {
            // The runner works on files, so the unredacted video is first decrypted into a
            // subfolder, where it can have the same name as its redacted copy. Its path is never
            // added to collected.
            const QString sources = folder + QStringLiteral("/.src");
            if (!QDir().mkpath(sources)) throw std::runtime_error("cannot make the share source folder");
            const QString source = sources + QLatin1Char('/') + name;
            const engine::Future<void> exporting = shares::exportForShare(vault, oneSpec(item.id, source));
            co_await exporting;
            if (!stillAllowed()) co_return ShareOutcome::cancelled;
            if (!QFileInfo(source).isFile()) continue;
            std::optional<QString> written;
            if (isRedactableVideoName(item.name)) {
              const engine::Future<std::optional<QString>> redacting = redactVideoFile(source, destination, scope);
              written = co_await redacting;
            }
            if (!stillAllowed()) co_return ShareOutcome::cancelled;
            // The reply alone is not enough; the copy must also exist at destination, the path
            // that is offered.
            if (!written || !QFileInfo(destination).isFile()) throw ShareRedactionException();
            collected << destination;
            // The original has to go before the sheet opens, because a presented share leaves its
            // folder on disk for the receiver.
            QFile::remove(source);
          } else {
            const engine::Future<void> exporting = shares::exportForShare(vault, oneSpec(item.id, destination));
            co_await exporting;
            if (QFileInfo(destination).isFile()) collected << destination;
          }
        }
        // collected stays empty when no export left a regular file, which counts as failed; a lost
        // permission takes precedence and gives cancelled.
        if (collected.isEmpty() || !stillAllowed())
          co_return stillAllowed() ? ShareOutcome::failed : ShareOutcome::cancelled;
        const engine::Future<ShareSheetAnswer> shown = showShareSheet(context, ShareSheetContent::ofFiles(collected));
        const ShareSheetAnswer answer = co_await shown;
        // Every answer except dismissed counts as presented and so keeps the folder.
        co_return answer != ShareSheetAnswer::dismissed ? ShareOutcome::presented : ShareOutcome::cancelled;
      });
  co_return co_await sharing;
}

}  // namespace

// The channel is made on first use and then shared by all callers, so a runner end linked by a
// test serves image and video calls alike.
engine::MethodChannel& redactChannel() {
  static engine::MethodChannel channel(redact_channel::name.toString());
  return channel;
}

// The raw pointer is wrapped before the coroutine starts, so no wait can outlast the widget
// unnoticed.
engine::Future<ShareOutcome> shareVaultFilesRedacted(QWidget* context, std::shared_ptr<AppVault> vault,
                                                     std::vector<ShareItem> items, RedactScope scope,
                                                     ShareAllowed allowed) {
  return engine::toFuture(
      runShareRedacted(QPointer<QWidget>(context), std::move(vault), std::move(items), scope, std::move(allowed)));
}

engine::Future<std::optional<QByteArray>> redactImageBytes(QByteArray bytes, QString name, RedactScope scope) {
  return engine::toFuture(runRedactImage(std::move(bytes), std::move(name), scope));
}

engine::Future<std::optional<QString>> redactVideoFile(QString source, QString destination, RedactScope scope) {
  return engine::toFuture(runRedactVideo(std::move(source), std::move(destination), scope));
}

// Only the first value counts, and only when it is an integer: a tag holding 6 gives 6, while a
// ratio, an empty list or a missing tag gives none.
std::optional<int> readJpegOrientation(const QByteArray& bytes) {
  const ExifTags tags = readPhotoExif(bytes);
  const ExifTag* tag = exifTag(tags, "Image Orientation");
  if (!tag || tag->values.empty() || tag->values.front().ratio) return std::nullopt;
  return int(tag->values.front().num);
}

}  // namespace orlimar
