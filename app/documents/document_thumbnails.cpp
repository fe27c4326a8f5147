/*
 * Turns the opening text of a document or the first page of a PDF into a small encoded image. The
 * two render functions wrap their work in a task and hand it to the shared queue, which starts it
 * once the job before it has settled, whether that one succeeded or failed. A text is laid out and
 * painted in this process, while a queued PDF is loaded, drawn apart and cropped; both then go
 * through the same encoder. An answer of none covers work no longer wanted as well as a failed
 * load, drawing or encoding. Reading a text preview bypasses the queue.
 */
#include "documents/document_thumbnails.h"

#include "documents/pdf_worker.h"
#include "documents/preview_text.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_jobs.h"

#include <QPainter>
#include <QTextLayout>

#include <QCoro/QCoroTask>

#include <cmath>

namespace orlimar {

namespace {

// At 72 dots per inch a point is a pixel, so font sizes can be fractional.
constexpr int kDotsPerMeter72 = 2835;

// Both parameters are taken by value so they live in the coroutine's frame: pump() returns while
// the task is still suspended, and its local job is gone by then.
QCoro::Task<std::optional<QByteArray>> runJob(DocumentThumbnailQueue::Task task, ThumbStillWanted stillWanted) {
  if (stillWanted && !stillWanted()) co_return std::nullopt;
  std::optional<QByteArray> out = co_await task();
  if (stillWanted && !stillWanted()) co_return std::nullopt;
  co_return out;
}

// A null image and a failed encoding both become none, so callers need not catch anything from
// here.
QCoro::Task<std::optional<QByteArray>> encodeThumb(QImage image) {
  if (image.isNull()) co_return std::nullopt;
  try {
    co_return co_await encodeDerivativeImage(image);
  } catch (...) {
    co_return std::nullopt;
  }
}

// The top of a drawn page, width wide and at most as high, on white.
QImage topOfPage(const QImage& page) {
  // The canvas height is the smaller of page height and width: a 256 × 362 page is cropped to 256
  // × 256, and a 256 × 144 page keeps its 144 rows. Drawing at the origin lets the canvas clip the
  // rest, and the white fill shows through wherever the page is transparent.
  if (page.isNull()) return {};
  const int width = page.width();
  QImage top(width, std::min(page.height(), width), QImage::Format_ARGB32_Premultiplied);
  top.fill(Qt::white);
  QPainter painter(&top);
  painter.drawImage(0, 0, page);
  painter.end();
  return top;
}

// Rounds to the nearest pixel but never below one, so 255.6 gives 256 and 0.3 gives 1 rather than
// an empty width.
int thumbWidth(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

// Calls stillWanted without testing it for emptiness; renderPdfThumb() puts a real function in its
// place first.
QCoro::Task<std::optional<QByteArray>> loadAndDrawPdf(QString id, std::function<engine::Future<QByteArray>()> load,
                                                      ThumbStillWanted stillWanted, double size) {
  try {
    // A PDF that once ran out of time is not drawn again.
    if (pdfRenderHung(id)) co_return std::nullopt;
    QByteArray bytes = co_await load();
    if (!stillWanted()) co_return std::nullopt;
    const PdfPageAnswer answer =
        co_await drawFirstPdfPageApart(std::move(bytes), thumbWidth(size), pdfWorkerTimeLimit());
    // The time-out is recorded before stillWanted is asked again, so it is remembered even when
    // the caller has lost interest meanwhile.
    if (answer.outcome == PdfPageAnswer::Outcome::timedOut) markPdfRenderHung(id);
    QImage image = topOfPage(answer.page);
    if (image.isNull() || !stillWanted()) co_return std::nullopt;
    co_return co_await encodeThumb(std::move(image));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Holding the shared pointer by value keeps the vault alive until the read has finished. The cut
// by left() keeps the limit on the bytes decoded, however many the read returns.
QCoro::Task<QString> readPreview(std::shared_ptr<AppVault> vault, QString id) {
  const QByteArray head = co_await vault->readRange(id, 0, kTextPreviewBytes);
  co_return decodeDocumentText(head.left(kTextPreviewBytes));
}

// Adapts the free functions to the interface. The orlimar:: qualification is needed: inside the
// class the plain names would find these members and hide the free functions.
class Thumbnailer final : public DocumentThumbnailer {
 public:
  engine::Future<std::optional<QByteArray>> renderPdfThumb(const QString& id, Loader load, StillWanted stillWanted,
                                                           int size) override {
    return orlimar::renderPdfThumb(id, std::move(load), std::move(stillWanted), size);
  }
  engine::Future<std::optional<QByteArray>> renderTextThumb(const QString& text, StillWanted stillWanted,
                                                            int size) override {
    return orlimar::renderTextThumb(text, std::move(stillWanted), size);
  }
  engine::Future<QString> readTextPreview(const std::shared_ptr<AppVault>& vault, const QString& id) override {
    return orlimar::readTextPreview(vault, id);
  }
};

}  // namespace

DocumentThumbnailQueue& DocumentThumbnailQueue::shared() {
  // Allocated once and never deleted, so a completion callback holding the queue's pointer cannot
  // outlive it during shutdown.
  static DocumentThumbnailQueue* queue = new DocumentThumbnailQueue;
  return *queue;
}

engine::Future<std::optional<QByteArray>> DocumentThumbnailQueue::run(Task task, ThumbStillWanted stillWanted) {
  Job job{std::move(task), std::move(stillWanted), {}};
  // The future is taken before the job moves into the deque, because the promise moves along with
  // it.
  auto future = job.promise.future();
  jobs_.push_back(std::move(job));
  if (!running_) pump();
  return future;
}

// Starts one job and returns; its completion callback calls this again, which forms the loop.
// running_ stays true from the first job until the deque is found empty, so a run() made in
// between, even from inside a task, only appends.
void DocumentThumbnailQueue::pump() {
  if (jobs_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  engine::Future<std::optional<QByteArray>> done = engine::toFuture(runJob(std::move(job.task), job.stillWanted));
  done.then(nullptr,
            [this, promise = std::move(job.promise)](const engine::Future<std::optional<QByteArray>>& f) mutable {
              try {
                // The result or the exception goes to this job's promise alone, and pump() follows
                // in both cases, so a failure does not hold up the jobs behind it.
                promise.setValue(f.result());
              } catch (...) {
                promise.setException(std::current_exception());
              }
              pump();
            });
}

QImage drawTextThumb(const QString& text, double size) {
  const int side = std::max(1, static_cast<int>(size));
  // All measures are given for a 256 pixel page and scaled by s. At 256 the text wraps at 228 and
  // lines are 13.5 apart, so 16 lines starting at 20 end at 236; at 128 each of these is halved.
  const double s = size / 256.0;
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.setDotsPerMeterX(kDotsPerMeter72);
  image.setDotsPerMeterY(kDotsPerMeter72);
  image.fill(QColor(0xF6, 0xF4, 0xEE));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.fillRect(QRectF(0, 0, size, 10 * s), QColor(0xE7, 0xE3, 0xD8));

  QString body = text.left(kTextThumbMaxLength);
  if (body.trimmed().isEmpty()) body = QStringLiteral(" ");
  // The layout breaks lines at LineSeparator, not at "\n". The pair "\r\n" must go first, or the
  // two single replacements would turn it into two breaks.
  body.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  body.replace(QLatin1Char('\n'), QChar::LineSeparator);
  body.replace(QLatin1Char('\r'), QChar::LineSeparator);

  QFont font(fontFamilies().mono);
  font.setFamilies({QStringLiteral("GeistMono"), fontFamilies().mono, QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setPointSizeF(10 * s);
  const double wrapWidth = size - 28 * s;
  const double lineHeight = 10 * s * 1.35;
  // Passing the image makes the layout measure at its 72 dots per inch instead of the screen's
  // resolution.
  QTextLayout layout(body, font, &image);
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  bool cut = false;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A seventeenth line is created only to learn that more text follows. It remains in the
    // layout, which is why the drawing loop below has its own limit.
    if (lines == kTextThumbMaxLines) {
      cut = true;
      break;
    }
    line.setLineWidth(wrapWidth);
    line.setPosition(QPointF(0, lines * lineHeight));
    ++lines;
  }
  layout.endLayout();
  painter.setPen(QColor(0x33, 0x32, 0x2E));
  const QPointF origin(16 * s, 20 * s);
  const QFontMetricsF metrics(font, &image);
  for (int i = 0; i < layout.lineCount() && i < kTextThumbMaxLines; ++i) {
    const QTextLine line = layout.lineAt(i);
    if (cut && i == kTextThumbMaxLines - 1) {
      // The last visible line ends in an ellipsis when text follows.
      QString last = body.mid(line.textStart(), line.textLength());
      last.remove(QChar::LineSeparator);
      const QString ellipsis(QChar(0x2026));
      while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > wrapWidth) last.chop(1);
      painter.setFont(font);
      // drawText() wants the baseline, hence the added ascent, whereas QTextLine::draw() takes the
      // origin of the whole layout.
      painter.drawText(origin + QPointF(0, line.y() + line.ascent()), last + ellipsis);
    } else {
      line.draw(&painter, origin);
    }
  }
  painter.end();
  return image;
}

QImage drawPdfThumb(const QByteArray& pdf, const ThumbStillWanted& stillWanted, double size) {
  if (stillWanted && !stillWanted()) return {};
  const QImage page = drawFirstPdfPage(pdf, thumbWidth(size));
  if (page.isNull() || (stillWanted && !stillWanted())) return {};
  return topOfPage(page);
}

engine::Future<std::optional<QByteArray>> renderTextThumb(const QString& text, ThumbStillWanted stillWanted,
                                                          double size) {
  // The text and size are captured by value because the drawing happens only when the queue
  // reaches the job, possibly long after this call returned.
  return DocumentThumbnailQueue::shared().run(
      [text, size] { return engine::toFuture(encodeThumb(drawTextThumb(text, size))); }, std::move(stillWanted));
}

engine::Future<std::optional<QByteArray>> renderPdfThumb(const QString& id,
                                                         std::function<engine::Future<QByteArray>()> load,
                                                         ThumbStillWanted stillWanted, double size) {
  // Replaces an empty predicate, then shares it between the job's own steps and the queue's checks
  // before and after.
  if (!stillWanted) stillWanted = [] { return true; };
  return DocumentThumbnailQueue::shared().run(
      [id, load = std::move(load), stillWanted, size] {
        return engine::toFuture(loadAndDrawPdf(id, load, stillWanted, size));
      },
      stillWanted);
}

engine::Future<QString> readTextPreview(std::shared_ptr<AppVault> vault, const QString& id) {
  return engine::toFuture(readPreview(std::move(vault), id));
}

std::shared_ptr<DocumentThumbnailer> makeDocumentThumbnailer() { return std::make_shared<Thumbnailer>(); }

}  // namespace orlimar
