#pragma once

// Thumbnails of documents, drawn by the app and encoded as WebP: a text
// becomes a square paper page of its opening text in a monospace font, a PDF
// the top of its first page. Every render runs on one shared queue, one job
// at a time in the order of the calls; a caller's stillWanted is asked
// before its job starts and after it ends (and, for a PDF, between the
// steps), so work nobody wants stops early. UI thread only.

#include "engine/async/future.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;
class DocumentThumbnailer;

using ThumbStillWanted = std::function<bool()>;

class DocumentThumbnailQueue {
 public:
  using Task = std::function<engine::Future<std::optional<QByteArray>>()>;

  // The one queue of the application.
  static DocumentThumbnailQueue& shared();

  // Runs task after every job queued before it; none without running it
  // when stillWanted already answers false, none when it answers false
  // once the task is done. A failing task fails only its own answer.
  engine::Future<std::optional<QByteArray>> run(Task task, ThumbStillWanted stillWanted = {});

  bool idle() const { return !running_ && jobs_.empty(); }

 private:
  struct Job {
    Task task;
    ThumbStillWanted stillWanted;
    engine::Promise<std::optional<QByteArray>> promise;
  };
  void pump();

  std::deque<Job> jobs_;
  bool running_ = false;
};

inline constexpr qsizetype kTextThumbMaxLength = 1400;
inline constexpr int kTextThumbMaxLines = 16;
inline constexpr qint64 kTextPreviewBytes = 4096;

// The drawing of a text thumbnail, size × size pixels (before encoding).
QImage drawTextThumb(const QString& text, double size = 256);
// The top of a PDF's first page, size wide and at most as high; a null
// image when the bytes hold no readable page or stillWanted turns false.
// Drawn in this process: for PDFs already known to be sound.
QImage drawPdfThumb(const QByteArray& pdf, const ThumbStillWanted& stillWanted, double size = 256);

engine::Future<std::optional<QByteArray>> renderTextThumb(const QString& text, ThumbStillWanted stillWanted = {},
                                                          double size = 256);
// The PDF is drawn in a child process with a time limit; an item whose PDF
// ran out of time is marked and gets none from then on (pdf_worker.h).
engine::Future<std::optional<QByteArray>> renderPdfThumb(const QString& id,
                                                         std::function<engine::Future<QByteArray>()> load,
                                                         ThumbStillWanted stillWanted, double size = 256);
// The first 4096 bytes of a text item, decoded by its byte order mark like
// the editor reads it (decodeDocumentText), malformed sequences shown as
// U+FFFD; a read failure reaches the caller.
engine::Future<QString> readTextPreview(std::shared_ptr<AppVault> vault, const QString& id);

// The renderers as the vault's derivative jobs call them.
std::shared_ptr<DocumentThumbnailer> makeDocumentThumbnailer();

}  // namespace orlimar
