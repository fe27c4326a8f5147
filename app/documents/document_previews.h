#pragma once

// What the text editor asks of the document previews and thumbnails, given
// with its options: the rendered Markdown, HTML and CSV views, the web
// reader, and the text thumbnail stored after each save. An empty entry
// leaves its part out (the editor shows the source; no thumbnail is stored).
// The editors the application opens get documentPreviews().

#include "engine/async/future.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

class AppVault;

struct DocumentPreviewArgs {
  std::shared_ptr<AppVault> vault;
  QString name;                        // the document's file name
  QString text;                        // the current editor text
  std::function<bool()> acceptsInput;  // the page may act now
};

struct DocumentPreviews {
  // Each returns a new widget (the caller parents it), or nullptr when it
  // cannot show the text.
  std::function<QWidget*(const DocumentPreviewArgs&)> markdown;
  std::function<QWidget*(const DocumentPreviewArgs&)> html;
  std::function<QWidget*(const DocumentPreviewArgs&)> csv;
  // HTML through the web engine, while the restrictWebRendering setting is off.
  std::function<QWidget*(const DocumentPreviewArgs&)> webReader;
  // The thumbnail image bytes of a text, or none.
  std::function<engine::Future<std::optional<QByteArray>>(const QString& text)> textThumbnail;
};

// The real previews and the text thumbnail.
DocumentPreviews documentPreviews();

}  // namespace orlimar
