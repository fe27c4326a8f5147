/*
 * Takes one PDF's bytes through a compression run and turns the outcome into what the page shows:
 * progress, a result line and one action button. start() spawns runStart(), which hands the bytes
 * to the compressor, stores each progress report for refresh() to draw, and passes the result to
 * finishRun() if the run still counts. generation_ ties the two sides together: a run keeps the
 * number it started with and drops its result once that number has moved on. openPdfCompression()
 * wraps the page for the route, and pdfCompression() serves that function to the viewer.
 */
#include "optimization/pdf_compression_screen.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

#include "documents/pdf_viewer_screen.h"
#include "engine/async/spawn.h"
#include "engine/platform/keep_awake.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "optimization/media_compression_route.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

using PdfReason = PdfCompressionReason;

}  // namespace

QString pdfCompressionReasonText(PdfCompressionReason reason) {
  const AppLocalizations& t = texts();
  switch (reason) {
    case PdfReason::protected_:
      return t.pdfCompressProtected();
    case PdfReason::unsupported:
      return t.pdfCompressUnsupported();
    case PdfReason::limits:
      return t.pdfCompressLimits();
    case PdfReason::verification:
      return t.pdfCompressVerification();
    case PdfReason::noSavings:
      return t.photoKeepNoSavings();
    case PdfReason::cancelled:
      return t.maintenanceStopped();
    // refresh() words an exportable result itself, so an optimised outcome gets this failure text
    // only when it has nothing to export.
    case PdfReason::optimized:
    case PdfReason::failed:
      break;
  }
  return t.maintenanceFailed();
}

// The base is initialised before config_, so it copies its fields from config while that is still
// whole; the move comes last.
PdfCompressionPage::PdfCompressionPage(PdfCompressionPageConfig config, QWidget* parent)
    : MediaCompressionPage(
          {.allowed = config.allowed,
           .share = config.share,
           // The copy leaves under the PDF's own name, extension included.
           .fileName = config.name,
           .exportTask = QStringLiteral("optimisation.pdfExport")},
          [](const PdfCompressionResult& result) { return result.exportable(); }, parent),
      config_(std::move(config)) {
  setObjectName(QStringLiteral("pdfCompressionPage"));
  const AppLocalizations& t = texts();
  frame_ = buildMediaCompressionFrame(
      this, t.pdfCompressTitle(), QStringLiteral("pdf"), quality_, [this](PhotoQuality q) { chooseQuality(q); },
      [this] { close(); });
  frame_.notice->setText(t.pdfCompressNotice());
  frame_.scope->setText(t.pdfCompressScope());
  connectAction([this] { close(); });
  themeSub_ = P::listen([this] { frame_.paint(); });
  refresh();
}

PdfCompressionPage::~PdfCompressionPage() {
  disposed_ = true;
  ++generation_;
  result_.reset();
  shown_.reset();
}

void PdfCompressionPage::start() {
  if (!isCurrent() || running_ || exporting_) return;
  engine::spawn(this, runStart(), QStringLiteral("optimisation.pdfCompress"));
}

QCoro::Task<> PdfCompressionPage::runStart() {
  const engine::Guard guard(this);
  const int generation = ++generation_;
  // An abandoned run returns before its own reset, so its last stage could still be here; cleared,
  // refresh() shows loading until the first report.
  progress_.reset();
  beginRun();
  engine::KeepAwake::Token awake = engine::KeepAwake::instance().acquire();
  const QPointer<PdfCompressionPage> self(this);
  const std::function<bool()> mine = runIsCurrent(generation);
  PdfCompressor& compressor = config_.compressor ? *config_.compressor : PdfCompressor::shared();
  const engine::Future<PdfCompressionResult> job = compressor.optimize(
      config_.bytes, mine,
      [self, mine](PdfCompressionStage stage, int done, int total) {
        // mine() is asked before self is touched, because a report can arrive when the page is
        // already gone.
        if (!mine()) return;
        self->progress_ = Progress(stage, done, total);
        self->refresh();
      },
      quality_);
  PdfCompressionResult result = co_await job;
  // Released before the check below, so an abandoned run does not keep the device awake either.
  awake.release();
  // The guard is tested first: generation_ belongs to the page and may be read only while the page
  // exists.
  if (!guard || generation_ != generation) co_return;
  progress_.reset();
  finishRun(std::move(result));
}

void PdfCompressionPage::close() {
  if (!isCurrent()) return;
  ++generation_;
  popRoute();
}

void PdfCompressionPage::refresh() {
  const AppLocalizations& t = texts();
  frame_.picker->setSelected(quality_);
  if (running_) {
    if (!progress_) {
      frame_.showRunning(std::nullopt, t.loading());
      return;
    }
    const auto [stage, done, total] = *progress_;
    // A total of 0 gives no fraction instead of a division by zero; 3 of 12 gives 0.25.
    frame_.showRunning(total > 0 ? std::optional<double>(std::clamp(double(done) / total, 0.0, 1.0)) : std::nullopt,
                       stage == PdfCompressionStage::verification ? t.pdfCompressPages(done, total)
                                                                  : t.pdfCompressImages(done, total));
    return;
  }
  std::optional<QString> line;
  QString label = t.pdfCompressStart();
  if (result_ && result_->exportable()) {
    const quint64 source = quint64(config_.bytes.size());
    const quint64 copy = quint64(result_->bytes->size());
    // The sizes are unsigned, so a copy larger than its source would wrap around; it counts as 0
    // saved.
    line = t.pdfCompressResult(humanSize(source), humanSize(copy), humanSize(source > copy ? source - copy : 0));
    label = t.pdfCompressExport();
  } else if (result_) {
    line = pdfCompressionReasonText(result_->reason);
    label = result_->reason == PdfReason::failed ? t.retry() : t.done();
  }
  frame_.showIdle(line, label, exporting_);
}

engine::Future<void> openPdfCompression(QWidget* context, QByteArray bytes, QString name,
                                        std::function<bool()> stillCurrent) {
  return openMediaCompression(
      context,
      [bytes = std::move(bytes), name = std::move(name)](std::function<bool()> allowed) -> QWidget* {
        return new PdfCompressionPage({.bytes = bytes, .name = name, .allowed = std::move(allowed)});
      },
      std::move(stillCurrent));
}

PdfCompression pdfCompression() { return {.compress = &openPdfCompression}; }

}  // namespace orlimar
