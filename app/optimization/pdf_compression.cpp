#include "optimization/pdf_compression.h"

#include "vault/bridge/bridge_records.h"
#include "vault/bridge/native_handles.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPdfSelection>
#include <QThreadPool>

#include <poppler-annotation.h>
#include <poppler-link.h>
#include <poppler-qt6.h>

#include "engine/async/run_on.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace orlimar {

namespace {

// ---- the native job ----

PdfCompressionReason pdfReasonOfStatus(PdfCompressionStatus status) {
  switch (status) {
    case PdfCompressionStatus::limits:
      return PdfCompressionReason::limits;
    case PdfCompressionStatus::protected_:
      return PdfCompressionReason::protected_;
    case PdfCompressionStatus::unsupported:
      return PdfCompressionReason::unsupported;
    case PdfCompressionStatus::verification:
      return PdfCompressionReason::verification;
    case PdfCompressionStatus::noSavings:
      return PdfCompressionReason::noSavings;
    case PdfCompressionStatus::optimized:
      return PdfCompressionReason::optimized;
    case PdfCompressionStatus::ready:
    case PdfCompressionStatus::closed:
      break;
  }
  return PdfCompressionReason::failed;
}

QCoro::Task<std::shared_ptr<PdfCompressionJob>> openNativeJob(QByteArray bytes) {
  std::shared_ptr<PdfCompressionSession> session = co_await PdfCompressionSession::open(bytes);
  co_return std::make_shared<NativePdfJob>(std::move(session));
}

QCoro::Task<int> nativeImageCount(std::shared_ptr<PdfCompressionSession> session) {
  const PdfCompressionInfo info = co_await session->info();
  if (info.status != PdfCompressionStatus::ready) throw PdfCompressionException(pdfReasonOfStatus(info.status));
  co_return static_cast<int>(std::min<std::uint32_t>(info.imageCount, INT_MAX));
}

QCoro::Task<std::optional<PdfJobImage>> nativeImage(std::shared_ptr<PdfCompressionSession> session, int index) {
  std::optional<PdfCompressionImage> image = co_await session->image(static_cast<std::uint32_t>(index));
  if (!image) co_return std::nullopt;
  co_return PdfJobImage{image->objectNumber, image->generation, std::move(image->bytes)};
}

QCoro::Task<PdfCompressionResult> nativeFinish(std::shared_ptr<PdfCompressionSession> session) {
  PdfCompressionOutput output = co_await session->finish();
  co_return PdfCompressionResult{pdfReasonOfStatus(output.status), std::move(output.bytes),
                                 static_cast<int>(std::min<std::uint32_t>(output.replaced, INT_MAX))};
}

QCoro::Task<> nativeRelease(std::shared_ptr<PdfCompressionSession> session) {
  std::exception_ptr error;
  try {
    co_await session->release();
  } catch (...) {
    error = std::current_exception();
  }
  session->dispose();
  if (error) std::rethrow_exception(error);
}

// ---- the job ----

// What an image's photo optimiser answer records as the job's reason;
// nothing for an image that is replaced or simply kept.
std::optional<PdfCompressionReason> pdfRecordedReason(const PhotoOptimizationResult& result) {
  switch (result.reason) {
    case PhotoOptimizationReason::optimized:
      if (result.bytes) return std::nullopt;
      return PdfCompressionReason::verification;
    case PhotoOptimizationReason::noSavings:
    case PhotoOptimizationReason::alreadyOptimized:
      return std::nullopt;
    case PhotoOptimizationReason::unsupported:
    case PhotoOptimizationReason::unavailable:
      return PdfCompressionReason::unsupported;
    case PhotoOptimizationReason::limits:
      return PdfCompressionReason::limits;
    case PhotoOptimizationReason::failed:
      return PdfCompressionReason::failed;
    default:
      return PdfCompressionReason::verification;
  }
}

struct PdfJobContext {
  PdfCompressor::Open open;
  PdfCompressor::Photo photo;
  PdfCompressor::Validate validate;
  QByteArray bytes;
  PdfCompressionAllowed allowed;
  PdfCompressionProgress onProgress;
  PhotoQuality quality;
  std::shared_ptr<PdfCompressionJob> job;

  bool stopped() const { return !allowed(); }
  void report(PdfCompressionStage stage, int done, int total) const {
    if (onProgress) onProgress(stage, done, total);
  }
};

bool startsLikePdf(const QByteArray& bytes) { return bytes.size() >= 5 && bytes.startsWith("%PDF-"); }

// The steps of one job up to its outcome; the caller releases the job.
QCoro::Task<PdfCompressionResult> pdfJobSteps(PdfJobContext& c) {
  if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
  const engine::Future<std::shared_ptr<PdfCompressionJob>> opening = c.open(c.bytes);
  c.job = co_await opening;
  if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);

  const engine::Future<int> counting = c.job->imageCount();
  const int count = co_await counting;
  if (count < 0 || count > PdfCompressor::kMaxImages) co_return PdfCompressionResult::of(PdfCompressionReason::limits);

  int replacements = 0;
  std::optional<PdfCompressionReason> worst;
  for (int i = 0; i < count; ++i) {
    if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
    c.report(PdfCompressionStage::images, i, count);
    const engine::Future<std::optional<PdfJobImage>> reading = c.job->image(i);
    const std::optional<PdfJobImage> image = co_await reading;
    if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
    if (!image) co_return PdfCompressionResult::of(PdfCompressionReason::verification);
    const engine::Future<PhotoOptimizationResult> optimizing = c.photo(image->bytes, c.quality);
    const PhotoOptimizationResult photo = co_await optimizing;
    if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
    if (photo.reason == PhotoOptimizationReason::optimized && photo.bytes) {
      const engine::Future<void> replacing = c.job->replaceImage(*photo.bytes, image->objectNumber, image->generation,
                                                                 photo.sourceHash.value_or(QString()));
      co_await replacing;
      ++replacements;
    } else if (const auto reason = pdfRecordedReason(photo); reason && (!worst || *reason > *worst)) {
      worst = reason;
    }
    if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
    c.report(PdfCompressionStage::images, i + 1, count);
  }

  if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
  if (replacements == 0 && worst) co_return PdfCompressionResult::of(*worst);
  const engine::Future<PdfCompressionResult> finishing = c.job->finish();
  PdfCompressionResult finished = co_await finishing;
  if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
  if (finished.reason != PdfCompressionReason::optimized) co_return finished;

  const qsizetype source = c.bytes.size();
  const bool shaped = finished.bytes && finished.bytes->size() >= 5 && finished.replaced > 0 &&
                      finished.replaced == replacements &&
                      savesEnough(source, finished.bytes->size(), kPhotoSavingsFloor) && startsLikePdf(*finished.bytes);
  if (!shaped) co_return PdfCompressionResult::of(PdfCompressionReason::verification);
  const engine::Future<bool> validating = c.validate(c.bytes, *finished.bytes, c.quality, c.allowed, c.onProgress);
  const bool valid = co_await validating;
  if (c.stopped()) co_return PdfCompressionResult::of(PdfCompressionReason::cancelled);
  if (!valid) co_return PdfCompressionResult::of(PdfCompressionReason::verification);
  co_return finished;
}

QCoro::Task<> releasePdfJobQuietly(std::shared_ptr<PdfCompressionJob> job) {
  try {
    const engine::Future<void> releasing = job->release();
    co_await releasing;
  } catch (...) {}  // a failed release changes no result
}

QCoro::Task<PdfCompressionResult> runPdfJob(PdfJobContext c) {
  PdfCompressionResult result;
  try {
    result = co_await pdfJobSteps(c);
  } catch (const PdfCompressionException& e) {
    result = PdfCompressionResult::of(e.reason());
  } catch (...) {
    result = PdfCompressionResult::of(c.allowed() ? PdfCompressionReason::failed : PdfCompressionReason::cancelled);
  }
  if (c.job) co_await releasePdfJobQuietly(std::move(c.job));
  // Only an optimised copy leaves the job; every other outcome is bytes-free
  // so nothing but a verified copy can ever be exported.
  if (result.reason != PdfCompressionReason::optimized) result = PdfCompressionResult::of(result.reason);
  co_return result;
}

}  // namespace

PdfCompressionException::PdfCompressionException(PdfCompressionReason reason)
    : std::runtime_error("PDF 压缩会话未就绪"), reason_(reason) {}

// ---- NativePdfJob ----

NativePdfJob::NativePdfJob(std::shared_ptr<PdfCompressionSession> session) : session_(std::move(session)) {}

NativePdfJob::~NativePdfJob() {
  if (session_ && !session_->isDisposed()) session_->dispose();
}

engine::Future<std::shared_ptr<PdfCompressionJob>> NativePdfJob::open(const QByteArray& bytes) {
  return engine::toFuture(openNativeJob(bytes));
}

engine::Future<int> NativePdfJob::imageCount() { return engine::toFuture(nativeImageCount(session_)); }

engine::Future<std::optional<PdfJobImage>> NativePdfJob::image(int index) {
  return engine::toFuture(nativeImage(session_, index));
}

engine::Future<void> NativePdfJob::replaceImage(QByteArray bytes, std::uint32_t objectNumber, std::uint16_t generation,
                                                QString sourceHash) {
  return session_->replaceImage(objectNumber, generation, sourceHash, bytes);
}

engine::Future<PdfCompressionResult> NativePdfJob::finish() { return engine::toFuture(nativeFinish(session_)); }

engine::Future<void> NativePdfJob::release() { return engine::toFuture(nativeRelease(session_)); }

// ---- PdfCompressor ----

struct PdfCompressor::Queue {
  std::optional<engine::Future<void>> settled;  // the most recently queued job's
};

PdfCompressor::PdfCompressor(Open open, Photo photo, Validate validate)
    : open_(std::move(open)),
      photo_(std::move(photo)),
      validate_(std::move(validate)),
      queue_(std::make_shared<Queue>()) {}

namespace {

QCoro::Task<PdfCompressionResult> queuedPdfJob(std::shared_ptr<PdfCompressor::Queue> queue,
                                               std::optional<engine::Future<void>> previous,
                                               engine::Promise<void> marker, PdfJobContext context) {
  if (previous) {
    try {
      co_await *previous;
    } catch (...) {}  // that job answered its own caller
  }
  PdfCompressionResult result = co_await runPdfJob(std::move(context));
  if (queue->settled && *queue->settled == marker.future()) queue->settled.reset();
  marker.setValue();
  co_return result;
}

}  // namespace

engine::Future<PdfCompressionResult> PdfCompressor::optimize(QByteArray bytes, PdfCompressionAllowed allowed,
                                                             PdfCompressionProgress onProgress, PhotoQuality quality) {
  if (bytes.size() < kMinBytes)
    return engine::makeReadyFuture(PdfCompressionResult::of(PdfCompressionReason::noSavings));
  if (bytes.size() > kMaxBytes) return engine::makeReadyFuture(PdfCompressionResult::of(PdfCompressionReason::limits));
  if (!allowed) allowed = [] { return true; };
  engine::Promise<void> marker;
  std::optional<engine::Future<void>> previous = std::exchange(queue_->settled, marker.future());
  PdfJobContext context{open_,   photo_, validate_, std::move(bytes), std::move(allowed), std::move(onProgress),
                        quality, {}};
  return engine::toFuture(queuedPdfJob(queue_, std::move(previous), std::move(marker), std::move(context)));
}

PdfCompressor& PdfCompressor::shared() {
  static PdfCompressor compressor(
      &NativePdfJob::open,
      [](const QByteArray& bytes, PhotoQuality quality) {
        return PhotoOptimization::optimize(bytes, quality, /*allowCameraExtras=*/false);
      },
      &validatePdfCandidate);
  return compressor;
}

// ---- validation ----

double pdfPixelThreshold(PhotoQuality quality) {
  switch (quality) {
    case PhotoQuality::quality:
      return 38.0;
    case PhotoQuality::balanced:
      return 35.0;
    case PhotoQuality::compact:
      return 32.0;
  }
  return 38.0;
}

QSize pdfRenderSize(QSizeF points) {
  const double w = points.width();
  const double h = points.height();
  const double scale = std::min(1536.0 / std::max(w, h), 2.0);
  return QSize(std::max(1L, std::lround(w * scale)), std::max(1L, std::lround(h * scale)));
}

bool pdfPagePixelsMatch(const PdfPixelComparison& pair) {
  const qsizetype length = pair.original.size();
  if (length == 0 || pair.candidate.size() != length || length % 4 != 0) return false;
  if (!std::isfinite(pair.thresholdDb) || pair.thresholdDb < 0) return false;
  const double budget = static_cast<double>(length / 4) * 195075.0 / std::pow(10.0, pair.thresholdDb / 10.0);
  const auto* a = reinterpret_cast<const unsigned char*>(pair.original.constData());
  const auto* b = reinterpret_cast<const unsigned char*>(pair.candidate.constData());
  std::int64_t sum = 0;
  for (qsizetype i = 0; i < length; ++i) {
    if (i % 4 == 3) {
      if (a[i] != b[i]) return false;
      continue;
    }
    const int d = int(a[i]) - int(b[i]);
    sum += d * d;
    if (static_cast<double>(sum) > budget) return false;
  }
  return true;
}

namespace {

constexpr int kPdfMaxValidatedPages = 40;
constexpr double kPdfGeometryTolerance = 0.001;

// One link annotation as the comparison sees it.
struct PdfLinkShape {
  int type = -1;
  std::optional<QString> url;
  std::optional<QString> destination;
  std::vector<std::array<long long, 4>> rects;
  bool operator==(const PdfLinkShape&) const = default;
};

// A PDF opened for validation: Qt PDF for pages, sizes, text and rendering,
// poppler for the page rotation and the link annotations, which Qt PDF does
// not expose. Opening a document that neither reads raises.
class ValidatedPdf {
 public:
  explicit ValidatedPdf(const QByteArray& bytes) {
    buffer_.setData(bytes);
    buffer_.open(QIODevice::ReadOnly);
    document_.load(&buffer_);
    if (document_.status() != QPdfDocument::Status::Ready) throw std::runtime_error("PDF 无法打开");
    poppler_ = Poppler::Document::loadFromData(bytes);
    if (!poppler_ || poppler_->isLocked()) throw std::runtime_error("PDF 无法打开");
  }
  ~ValidatedPdf() { document_.close(); }

  int pageCount() const { return document_.pageCount(); }
  QSizeF pointSize(int page) const { return document_.pagePointSize(page); }
  int rotation(int page) const { return int(popplerPage(page)->orientation()); }
  QString text(int page) { return document_.getAllText(page).text(); }

  // The link annotations, their rectangles in points (to a millionth of a
  // point, which absorbs the renderer's normalising arithmetic).
  std::vector<PdfLinkShape> links(int page) const {
    const std::unique_ptr<Poppler::Page> p = popplerPage(page);
    const QSizeF size = p->pageSizeF();
    const auto micro = [](double v) { return std::llround(v * 1e6); };
    std::vector<PdfLinkShape> shapes;
    for (const std::unique_ptr<Poppler::Annotation>& annotation : p->annotations({Poppler::Annotation::ALink})) {
      const QRectF area = annotation->boundary();
      PdfLinkShape shape{.rects = {{micro(area.x() * size.width()), micro(area.y() * size.height()),
                                    micro(area.width() * size.width()), micro(area.height() * size.height())}}};
      if (const Poppler::Link* link =
              static_cast<const Poppler::LinkAnnotation*>(annotation.get())->linkDestination()) {
        shape.type = int(link->linkType());
        if (link->linkType() == Poppler::Link::Browse) {
          shape.url = static_cast<const Poppler::LinkBrowse*>(link)->url();
        } else if (link->linkType() == Poppler::Link::Goto) {
          const auto* go = static_cast<const Poppler::LinkGoto*>(link);
          shape.destination = go->fileName() + QLatin1Char('#') + go->destination().toString();
        }
      }
      shapes.push_back(std::move(shape));
    }
    return shapes;
  }

  // The whole page at size on white, annotations and form fields drawn, as
  // straight RGBA; a null image when the renderer gave nothing.
  QImage render(int page, QSize size) {
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    const QImage drawn = document_.render(page, size, options);
    if (drawn.isNull()) return {};
    QImage bitmap(drawn.size(), QImage::Format_RGBA8888);
    bitmap.fill(Qt::white);
    QPainter painter(&bitmap);
    painter.drawImage(0, 0, drawn);
    painter.end();
    return bitmap;
  }

 private:
  std::unique_ptr<Poppler::Page> popplerPage(int page) const {
    std::unique_ptr<Poppler::Page> p = poppler_->page(page);
    if (!p) throw std::runtime_error("PDF 页面无法读取");
    return p;
  }

  QBuffer buffer_;
  QPdfDocument document_;
  std::unique_ptr<Poppler::Document> poppler_;
};

QByteArray pdfPixelsOf(const QImage& image) {
  QByteArray pixels;
  pixels.reserve(qsizetype(image.width()) * image.height() * 4);
  for (int y = 0; y < image.height(); ++y)
    pixels.append(reinterpret_cast<const char*>(image.constScanLine(y)), qsizetype(image.width()) * 4);
  return pixels;
}

QCoro::Task<bool> validatePdfTask(QByteArray originalBytes, QByteArray candidateBytes, PhotoQuality quality,
                                  PdfCompressionAllowed allowed, PdfCompressionProgress onProgress) {
  const auto report = [&](int done, int total) {
    if (onProgress) onProgress(PdfCompressionStage::verification, done, total);
  };
  if (!allowed()) co_return false;
  ValidatedPdf original(originalBytes);
  if (!allowed()) co_return false;
  ValidatedPdf candidate(candidateBytes);
  const int n = original.pageCount();
  if (n < 1 || n > kPdfMaxValidatedPages || candidate.pageCount() != n) co_return false;
  const double threshold = pdfPixelThreshold(quality);
  for (int i = 0; i < n; ++i) {
    if (!allowed()) co_return false;
    report(i, n);
    const QSizeF p = original.pointSize(i);
    const QSizeF q = candidate.pointSize(i);
    if (std::abs(p.width() - q.width()) > kPdfGeometryTolerance ||
        std::abs(p.height() - q.height()) > kPdfGeometryTolerance)
      co_return false;
    if (original.rotation(i) != candidate.rotation(i)) co_return false;
    if (!std::isfinite(p.width()) || !std::isfinite(p.height()) || p.width() <= 0 || p.height() <= 0) co_return false;
    const QString text = original.text(i);
    if (!allowed()) co_return false;
    if (candidate.text(i) != text) co_return false;
    if (!allowed()) co_return false;
    const std::vector<PdfLinkShape> links = original.links(i);
    if (!allowed()) co_return false;
    if (candidate.links(i) != links) co_return false;
    if (!allowed()) co_return false;
    // Rendering and the comparison run on the pool, one at a time; the
    // renderer serialises its own calls, and nothing else touches the
    // documents while a step runs.
    const QSize size = pdfRenderSize(p);
    QThreadPool& pool = *QThreadPool::globalInstance();
    const engine::Future<QImage> renderingBefore =
        engine::runOn(pool, [&original, i, size] { return original.render(i, size); });
    QImage before = co_await renderingBefore;
    if (!allowed()) co_return false;
    const engine::Future<QImage> renderingAfter =
        engine::runOn(pool, [&candidate, i, size] { return candidate.render(i, size); });
    QImage after = co_await renderingAfter;
    if (before.isNull() || after.isNull() || before.size() != size || after.size() != size) co_return false;
    if (!allowed()) co_return false;
    PdfPixelComparison pair{pdfPixelsOf(before), pdfPixelsOf(after), threshold};
    before = QImage();
    after = QImage();
    const qsizetype expected = qsizetype(size.width()) * size.height() * 4;
    if (pair.original.size() != expected || pair.candidate.size() != expected) co_return false;
    const engine::Future<bool> comparing =
        engine::runOn(pool, [pair = std::move(pair)] { return pdfPagePixelsMatch(pair); });
    if (!co_await comparing) co_return false;
    if (!allowed()) co_return false;
    report(i + 1, n);
  }
  co_return allowed();
}

}  // namespace

engine::Future<bool> validatePdfCandidate(QByteArray original, QByteArray candidate, PhotoQuality quality,
                                          PdfCompressionAllowed allowed, PdfCompressionProgress onProgress) {
  if (!allowed) allowed = [] { return true; };
  return engine::toFuture(
      validatePdfTask(std::move(original), std::move(candidate), quality, std::move(allowed), std::move(onProgress)));
}

}  // namespace orlimar
