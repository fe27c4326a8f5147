/*
 * Shows the page that compresses one PDF held in memory and shares the smaller copy. The user
 * picks a quality, starts a run, watches its progress and then exports, retries or leaves. Each
 * action changes the state fields and calls refresh(), which derives every visible widget from
 * them. A generation counter ties asynchronous work to the state that started it: a new run,
 * closing or destruction raises it, and older work then stops counting as current. Runs and
 * exports exclude each other, and the quality is fixed while either is active.
 */
#include "optimisation/pdf_compression_screen.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "documents/pdf_viewer_screen.h"
#include "engine/async/spawn.h"
#include "engine/platform/keep_awake.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "optimisation/media_compression_route.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

using PdfReason = PdfCompressionReason;

constexpr int kPdfPageMaxWidth = 560;

QLabel* pdfPageLabel(QWidget* parent, const QString& name, Qt::Alignment alignment = Qt::AlignLeft) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment);
  return label;
}

void stylePdfPageLabel(QLabel* label, const QColor& color, TextRole role) {
  label->setFont(textStyle(role).font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

// Text for a result that has no copy to export. refresh() shows sizes instead when a copy can be
// exported, so an optimized reason arriving here has no usable copy and reads as a general
// failure.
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
    case PdfReason::optimized:
    case PdfReason::failed:
      break;
  }
  return t.maintenanceFailed();
}

PdfCompressionPage::PdfCompressionPage(PdfCompressionPageConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("pdfCompressionPage"));
  const AppLocalizations& t = texts();

  auto* column = new QWidget;
  column->setMaximumWidth(kPdfPageMaxWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(16);
  notice_ = pdfPageLabel(column, QStringLiteral("pdfCompressNotice"));
  notice_->setText(t.pdfCompressNotice());
  layout->addWidget(notice_);
  scope_ = pdfPageLabel(column, QStringLiteral("pdfCompressScope"));
  scope_->setText(t.pdfCompressScope());
  layout->addWidget(scope_);
  picker_ = new MediaCompressionQualityPicker(
      quality_, [this](PhotoQuality q) { chooseQuality(q); }, column);
  layout->addWidget(picker_);

  // While running: the bar, the stage line and Cancel.
  runningBox_ = new QWidget(column);
  auto* running = new QVBoxLayout(runningBox_);
  running->setContentsMargins(0, 0, 0, 0);
  running->setSpacing(12);
  bar_ = new QProgressBar(runningBox_);
  bar_->setObjectName(QStringLiteral("pdfCompressProgress"));
  bar_->setTextVisible(false);
  bar_->setFixedHeight(4);
  running->addWidget(bar_);
  stageLine_ = pdfPageLabel(runningBox_, QStringLiteral("pdfCompressStage"), Qt::AlignCenter);
  running->addWidget(stageLine_);
  auto* cancel = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel(), runningBox_);
  cancel->setObjectName(QStringLiteral("pdfCompressCancel"));
  cancel->setHasAction(true);
  connect(cancel, &QAbstractButton::clicked, this, [this] { close(); });
  running->addWidget(cancel, 0, Qt::AlignHCenter);
  layout->addWidget(runningBox_);

  // Otherwise: the outcome and one button.
  resultLine_ = pdfPageLabel(column, QStringLiteral("pdfCompressResult"), Qt::AlignCenter);
  layout->addWidget(resultLine_);
  actionButton_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.pdfCompressStart(), column);
  actionButton_->setObjectName(QStringLiteral("pdfCompressAction"));
  actionButton_->setHasAction(true);
  // One button serves three purposes, chosen from result_ in the same way as refresh() chooses its
  // label: export a usable copy, start when there is no result or the last run failed, otherwise
  // close. Change both places together.
  connect(actionButton_, &QAbstractButton::clicked, this, [this] {
    if (result_ && result_->exportable()) {
      exportCopy();
    } else if (!result_ || result_->reason == PdfReason::failed) {
      start();
    } else {
      close();
    }
  });
  layout->addWidget(actionButton_, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  auto* centred = new QWidget;
  auto* row = new QHBoxLayout(centred);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // The stretch of 100 against 1 on each side gives the column nearly the full width until it
  // reaches its maximum of 560. In a viewport 1000 wide the remaining 440 is split into 220 on
  // each side.
  row->addWidget(column, 100);
  row->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("pdfCompressBody"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  centred->setAutoFillBackground(false);
  scroll->setWidget(centred);

  QWidget* appBar = settingsAppBar(t.pdfCompressTitle());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(vaultDocumentScaffold(appBar, scroll, [this] { close(); }));

  themeSub_ = P::listen([this] { refresh(); });
  // refresh() dereferences the labels, picker, bar and button, so it can run only after all of
  // them have been created.
  refresh();
}

PdfCompressionPage::~PdfCompressionPage() {
  // Makes isCurrent() false first, so any check made during the teardown is refused.
  disposed_ = true;
  ++generation_;
  result_.reset();
  shown_.reset();
}

bool PdfCompressionPage::isCurrent() const {
  // A missing allowed test counts as permission; the page must still be alive and its vault source
  // current.
  return !disposed_ && (!config_.allowed || config_.allowed()) && vaultSourceIsCurrent(this);
}

void PdfCompressionPage::start() {
  if (!isCurrent() || running_ || exporting_) return;
  engine::spawn(this, runStart(), QStringLiteral("optimisation.pdfCompress"));
}

QCoro::Task<> PdfCompressionPage::runStart() {
  const engine::Guard guard(this);
  // Taking a new generation makes the callbacks of any earlier run fail their check.
  const int generation = ++generation_;
  running_ = true;
  result_.reset();
  shown_.reset();
  progress_.reset();
  refresh();
  engine::KeepAwake::Token awake = engine::KeepAwake::instance().acquire();
  const QPointer<PdfCompressionPage> self(this);
  // The compressor polls this test and the progress callback checks it too. The QPointer is tested
  // first because the page may be destroyed while the job is still running.
  auto mine = [self, generation] { return self && self->generation_ == generation && self->isCurrent(); };
  PdfCompressor& compressor = config_.compressor ? *config_.compressor : PdfCompressor::shared();
  const engine::Future<PdfCompressionResult> job = compressor.optimize(
      config_.bytes, mine,
      [self, mine](PdfCompressionStage stage, int done, int total) {
        if (!mine()) return;
        self->progress_ = Progress(stage, done, total);
        self->refresh();
      },
      quality_);
  PdfCompressionResult result = co_await job;
  awake.release();
  // The guard comes first, since generation_ must not be read from a destroyed page. A run whose
  // generation has passed leaves without touching state that is no longer its own.
  if (!guard || generation_ != generation) co_return;
  running_ = false;
  progress_.reset();
  // If access has lapsed the outcome is dropped, and the page returns to its start state without a
  // result.
  if (isCurrent()) {
    // Copied here before the move on the next line. result_ drives the display, while the shared
    // shown_ lets an export keep the bytes alive and recognise its result by pointer.
    result_ = result;
    shown_ = std::make_shared<const PdfCompressionResult>(std::move(result));
  }
  refresh();
  // Announces the outcome to screen readers; refresh() has already set the text and accessible
  // name.
  if (result_) {
    QAccessibleEvent alert(resultLine_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

void PdfCompressionPage::close() {
  if (!isCurrent()) return;
  // Raised before the pop, so a running job sees its allowed test fail at once and an export's
  // still-current test fails as well.
  ++generation_;
  engine::Route* route = engine::Route::of(this);
  // Pops only when this page is the top route, so that a route opened above it is not removed
  // instead.
  if (route && route->isCurrent() && route->navigator() && route->navigator()->canPop()) route->navigator()->pop();
}

void PdfCompressionPage::chooseQuality(PhotoQuality quality) {
  if (!isCurrent() || running_ || exporting_) return;
  quality_ = quality;
  // A result belongs to the quality it was made with, so a new choice discards it and the button
  // offers a start again.
  result_.reset();
  shown_.reset();
  refresh();
}

void PdfCompressionPage::exportCopy() {
  if (!isCurrent() || exporting_ || !shown_ || !shown_->exportable()) return;
  engine::spawn(this, runExport(shown_), QStringLiteral("optimisation.pdfExport"));
}

// Takes the shared pointer by value, so the bytes outlive a reset of shown_ while the share is in
// progress.
QCoro::Task<> PdfCompressionPage::runExport(std::shared_ptr<const PdfCompressionResult> shown) {
  const engine::Guard guard(this);
  // The generation is read, not raised: exporting does not replace the run that produced the
  // result.
  const int generation = generation_;
  exporting_ = true;
  refresh();
  const QPointer<PdfCompressionPage> self(this);
  std::function<bool()> still = [self, generation, shown] {
    return self && self->generation_ == generation && self->isCurrent() && self->shown_ == shown;
  };
  bool failed = false;
  try {
    // The copy leaves under the PDF's own name, extension included.
    const engine::Future<void> shared = config_.share ? config_.share(this, *shown->bytes, config_.name, still)
                                                      : shareBytes(this, *shown->bytes, config_.name, still);
    co_await shared;
  } catch (...) {
    // Only noted here; the message waits until the guard below has confirmed that the page still
    // exists.
    failed = true;
  }
  if (!guard) co_return;
  if (failed && isCurrent()) showVaultSnack(this, texts().feedbackShareFailed());
  // Cleared after success and failure alike, as start(), chooseQuality() and exportCopy() are all
  // refused while it is set.
  exporting_ = false;
  refresh();
}

void PdfCompressionPage::refresh() {
  const AppLocalizations& t = texts();
  stylePdfPageLabel(notice_, P::text(), TextRole::bodyLarge);
  stylePdfPageLabel(scope_, P::mist(), TextRole::bodyMedium);
  stylePdfPageLabel(stageLine_, P::text(), TextRole::bodyMedium);
  stylePdfPageLabel(resultLine_, P::text(), TextRole::bodyLarge);

  picker_->setSelected(quality_);
  picker_->setEnabled(!running_ && !exporting_);

  runningBox_->setVisible(running_);
  resultLine_->setVisible(!running_ && result_.has_value());
  actionButton_->setVisible(!running_);
  if (running_) {
    const auto [stage, done, total] = progress_.value_or(Progress(PdfCompressionStage::images, 0, 0));
    // Without a known total the range 0 to 0 turns the bar into a busy indicator.
    if (!progress_ || total <= 0) {
      bar_->setRange(0, 0);
    } else {
      bar_->setRange(0, total);
      // Clamped because QProgressBar ignores values outside its range; 7 of 5 is shown as 5.
      bar_->setValue(std::clamp(done, 0, total));
    }
    stageLine_->setText(!progress_                                   ? t.loading()
                        : stage == PdfCompressionStage::verification ? t.pdfCompressPages(done, total)
                                                                     : t.pdfCompressImages(done, total));
    // The result line and the action button are hidden during a run, so their texts need no
    // update.
    return;
  }
  if (result_) {
    if (result_->exportable()) {
      const quint64 source = quint64(config_.bytes.size());
      const quint64 copy = quint64(result_->bytes->size());
      // The sizes are unsigned, so the saving is guarded against wrapping round: a source of 900
      // and a copy of 1000 would show 0 saved.
      resultLine_->setText(
          t.pdfCompressResult(humanSize(source), humanSize(copy), humanSize(source > copy ? source - copy : 0)));
    } else {
      resultLine_->setText(pdfCompressionReasonText(result_->reason));
    }
    resultLine_->setAccessibleName(resultLine_->text());
  }
  if (result_ && result_->exportable()) {
    actionButton_->setLabel(t.pdfCompressExport());
    actionButton_->setEnabled(!exporting_);
  } else if (!result_) {
    actionButton_->setLabel(t.pdfCompressStart());
    actionButton_->setEnabled(true);
  } else {
    // Only a failed run offers a retry; after any other reason the button closes the page.
    actionButton_->setLabel(result_->reason == PdfReason::failed ? t.retry() : t.done());
    actionButton_->setEnabled(true);
  }
}

engine::Future<void> openPdfCompression(QWidget* context, QByteArray bytes, QString name,
                                        std::function<bool()> stillCurrent) {
  return openMediaCompression(
      context,
      [bytes = std::move(bytes), name = std::move(name)](std::function<bool()> allowed) -> QWidget* {
        // The builder keeps its own bytes and name and copies them into the page; QByteArray and
        // QString share their data, so the PDF is not duplicated.
        return new PdfCompressionPage({.bytes = bytes, .name = name, .allowed = std::move(allowed)});
      },
      std::move(stillCurrent));
}

void installPdfCompression() { pdfViewerHooks().compressPdf = &openPdfCompression; }

}  // namespace orlimar
