#pragma once

// The redacted share: photos and videos leave as copies without the chosen
// metadata (location, device, time, software, maker notes); other files
// leave unchanged. TIFF, DNG and the other camera raw files count as photos
// here, though they are not of the image kind. The runner removes the metadata over "orlimar/redact";
// for a JPEG the application strips it itself when the runner cannot. When
// any photo or video cannot be redacted nothing is shared and
// ShareRedactionException is thrown, so nothing leaves unredacted by
// accident.
//
//   const ShareOutcome outcome = co_await shareVaultFilesRedacted(this, vault, items, scope, allowed);
//
// UI thread only.

#include "engine/async/future.h"
#include "import/share_pipeline.h"
#include "settings/settings_values.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace orlimar {

namespace engine {
class MethodChannel;
}

// A photo or video of a redacted share could not be redacted; nothing was shared.
class ShareRedactionException : public std::exception {
 public:
  const char* what() const noexcept override { return "share redaction failed"; }
};

// Like shareVaultFiles, with photos and videos redacted to scope. An empty
// scope asks first whether to share with the metadata kept.
engine::Future<ShareOutcome> shareVaultFilesRedacted(QWidget* context, std::shared_ptr<AppVault> vault,
                                                     std::vector<ShareItem> items, RedactScope scope,
                                                     ShareAllowed allowed);

// The channel the redaction calls (tests link their own runner end to it).
engine::MethodChannel& redactChannel();

// The image with the scope's metadata removed by the runner; for a JPEG the
// runner cannot handle, every metadata segment stripped here (the
// orientation kept); none when neither works.
engine::Future<std::optional<QByteArray>> redactImageBytes(QByteArray bytes, QString name, RedactScope scope);

// The runner's redacted copy of the video at source written to destination;
// none on any failure.
engine::Future<std::optional<QString>> redactVideoFile(QString source, QString destination, RedactScope scope);

// The integer Orientation of the primary image's EXIF, if any.
std::optional<int> readJpegOrientation(const QByteArray& bytes);

}  // namespace orlimar
