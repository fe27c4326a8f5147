/*
 * Masks the diagnostic log on its way to the share sheet, keeps the measured log size, and drives
 * the settings row that shows the size and starts an export. A tap or a retry goes through
 * startExport() and exportDiagnostics() into a coroutine that gathers the folders to hide, then
 * gives Diag::exportLog a share step that masks the bytes. The size is one shared future, tied to
 * the log folder and an epoch. The row's busy, failed and empty flags change in startExport(), and
 * refresh() draws the row and its error card from them.
 */
#include "settings_pages/diagnostic_export.h"

#include "engine/async/spawn.h"
#include "engine/platform/paths.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "settings_actions/maintenance.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "vault/vault_folder.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

namespace {

void stripQueries(QString& text) {
  static const QRegularExpression query(QStringLiteral(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^\s?#"'<>]*)\?[^\s#"'<>]*)"));
  text.replace(query, QStringLiteral("\\1?\u2026"));
}

QCoro::Task<DiagnosticMasks> readMasks() {
  DiagnosticMasks masks;
  masks.home = QDir::homePath();
  try {
    masks.appSupport = engine::Paths::current().applicationSupportDir();
  } catch (...) {
    // Without the folder there is nothing of it to hide.
  }
  try {
    const engine::Future<std::optional<QString>> reading = currentVaultDir();
    const std::optional<QString> vault = co_await reading;
    if (vault) masks.vaultFolder = *vault;
  } catch (...) {
    // No vault folder in effect.
  }
  co_return masks;
}

// The context may be destroyed or the request overtaken while the folders are being read, so
// current() is asked again after that wait. An empty stillCurrent counts as still current.
QCoro::Task<DiagnosticExportResult> runExport(QPointer<QWidget> context, std::function<bool()> stillCurrent) {
  const auto current = [&] { return context && (!stillCurrent || stillCurrent()); };
  if (!current()) co_return DiagnosticExportResult::cancelled;
  const engine::Future<DiagnosticMasks> reading = currentDiagnosticMasks();
  const DiagnosticMasks masks = co_await reading;
  if (!current()) co_return DiagnosticExportResult::cancelled;
  // Masking sits in the share step, so the bytes Diag::exportLog passes on are masked whatever was
  // written to the log. The masks are captured by value because this function object is handed to
  // another call.
  const Diag::ShareBytes share = [masks](QObject* target, const QByteArray& bytes, const QString& fileName,
                                         std::function<bool()> allowed) {
    const QByteArray masked = maskDiagnosticText(QString::fromUtf8(bytes), masks).toUtf8();
    return shareBytes(qobject_cast<QWidget*>(target), masked, fileName, std::move(allowed));
  };
  const engine::Future<DiagnosticExportResult> exporting =
      Diag::exportLog(QPointer<QObject>(context.data()), stillCurrent, share);
  co_return co_await exporting;
}

// Holds the future and not the number, so callers that ask during a measurement share it instead
// of starting a second one.
struct SizeCache {
  std::optional<engine::Future<qint64>> bytes;
  QString folder;
  qint64 epoch = 0;
};

SizeCache& sizeCache() {
  static SizeCache cache;
  return cache;
}

// A failure becomes an ordinary 0, which diagBytes() then keeps like any other size until the
// folder or the epoch changes.
QCoro::Task<qint64> measureLog() {
  try {
    const engine::Future<qint64> measuring = Diag::sizeBytes();
    co_return co_await measuring;
  } catch (...) {
    co_return 0;
  }
}

}  // namespace

// Length limits come last, so they count the text as it is exported, with placeholders in place of
// folders and queries already shortened.
QString maskDiagnosticText(const QString& text, const DiagnosticMasks& masks) {
  QString out = Diag::maskSecrets(text);
  std::vector<Diag::Placeholder> folders{{masks.appSupport, QStringLiteral("<app>")},
                                         {masks.vaultFolder, QStringLiteral("<vault>")},
                                         {masks.home, QStringLiteral("~")}};
  // The log itself names the home folder "~": a vault folder inside it
  // appears in that form.
  const QString home = QDir::cleanPath(masks.home);
  const QString vault = QDir::cleanPath(masks.vaultFolder);
  // With home "/home/al" and vault "/home/al/Vaults/main" this adds "~/Vaults/main" as a second
  // spelling of the vault. The added slash keeps "/home/alice" from counting as inside "/home/al".
  // An empty home must be ruled out first, since the prefix would then be "/" and match every
  // absolute vault path.
  if (!masks.home.isEmpty() && home != QLatin1String("/") && vault.startsWith(home + QLatin1Char('/')))
    folders.push_back({QLatin1Char('~') + vault.mid(home.size()), QStringLiteral("<vault>")});
  out = Diag::maskFolders(out, folders);
  stripQueries(out);
  return Diag::capEntries(out);
}

engine::Future<DiagnosticMasks> currentDiagnosticMasks() { return engine::toFuture(readMasks()); }

engine::Future<DiagnosticExportResult> exportDiagnostics(QWidget* context, std::function<bool()> stillCurrent) {
  return engine::toFuture(runExport(QPointer<QWidget>(context), std::move(stillCurrent)));
}

engine::Future<qint64> diagBytes() {
  SizeCache& cache = sizeCache();
  const QString folder = Diag::folder();
  const qint64 epoch = settingsSizeCachesEpoch().value();
  // Either change makes the held size stale: another folder means another log, another epoch means
  // the size caches were dropped.
  if (cache.folder != folder || cache.epoch != epoch) {
    cache.folder = folder;
    cache.epoch = epoch;
    cache.bytes.reset();
  }
  if (!cache.bytes) cache.bytes = engine::toFuture(measureLog());
  return *cache.bytes;
}

// Leaves sizeCache() itself untouched; the held future is let go when diagBytes() next sees a
// different folder or epoch.
void dropDiagBytes() { dropSettingsSizeCaches(); }

bool settingsStackValue(const QWidget* context, int width) {
  // A scale of 1.15 gives 16.1 and stays side by side, 1.3 gives 18.2 and stacks. A width of
  // exactly 320 does not stack.
  return width < 320 || 14.0 * kitTextScale(context) > 18.0;
}

DiagnosticExportTile::DiagnosticExportTile(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("diagnostics-export"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  row_ = new SettingsListRow({.icon = glyphs::document(), .title = texts().exportDiagnostics()});
  row_->setActivatable(true);
  connect(row_, &QAbstractButton::clicked, this, [this] { startExport(); });
  auto* size = new KitText();
  size->setObjectName(QStringLiteral("diagnostics-size"));
  size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row_->setTrailing(size);
  column->addWidget(row_);
  card_ = new VaultFeedbackCard({});
  card_->setObjectName(QStringLiteral("diagnostics-export-error"));
  // The card sits in a box of its own so that hiding the box also removes the margins around the
  // card.
  cardBox_ = new QWidget();
  auto* box = new QVBoxLayout(cardBox_);
  box->setContentsMargins(16, 4, 16, 12);
  box->addWidget(card_);
  column->addWidget(cardBox_);
  refresh();
}

void DiagnosticExportTile::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void DiagnosticExportTile::refresh() {
  const AppLocalizations& t = texts();
  const engine::Future<qint64> bytes = diagBytes();
  const QString size =
      bytes.isFinished() && !bytes.hasError() ? humanSize(static_cast<quint64>(bytes.result())) : t.calculating();
  // The row shows the calculating text until the measurement ends, then draws itself again with
  // the number.
  if (!bytes.isFinished()) bytes.then(this, [this](const engine::Future<qint64>&) { refresh(); });
  const bool stacked = settingsStackValue(this, width());
  QStringList subtitle{t.exportDiagnosticsHint()};
  if (empty_) subtitle << t.diagnosticsEmpty();
  if (stacked) subtitle << size;
  row_->setSubtitle(subtitle.join(QLatin1Char('\n')));
  if (auto* text = row_->findChild<KitText*>(QStringLiteral("diagnostics-size"))) {
    // The size appears in one place at a time: as the last subtitle line when stacked, otherwise
    // at the row's end.
    text->setText(stacked ? QString() : size);
    text->setVisible(!stacked);
  }
  row_->setWorking(busy_, t.feedbackWorking());
  cardBox_->setVisible(failed_);
  card_->setFields({.message = t.feedbackShareFailed(),
                    .actionLabel = t.retry(),
                    .onAction = [this] { startExport(); },
                    .busy = busy_});
}

void DiagnosticExportTile::startExport() {
  if (busy_ || !sourceAcceptsInput(this)) return;
  auto* lease = new SettingsActionLease(this);
  busy_ = true;
  // failed_ is left alone here, so during a retry the error card stays in view and shows itself
  // busy until the outcome is known.
  empty_ = false;
  refresh();
  // The lambda captures nothing and takes its state as parameters: they are copied into the
  // coroutine's frame, while the lambda object is gone once startExport() returns.
  const auto run = [](QPointer<DiagnosticExportTile> self, SettingsActionLease* lease) -> QCoro::Task<> {
    try {
      const engine::Future<DiagnosticExportResult> exporting =
          exportDiagnostics(self, [lease] { return lease->current(); });
      const DiagnosticExportResult result = co_await exporting;
      // A cancelled export leaves both flags as they were, so an earlier error card stays.
      if (self && lease->allowed() && result != DiagnosticExportResult::cancelled) {
        self->failed_ = false;
        self->empty_ = result == DiagnosticExportResult::empty;
      }
    } catch (...) {
      if (self && lease->allowed()) self->failed_ = true;
    }
    // finish() disposes of the lease once its routes are gone.
    const engine::Future<void> finishing = lease->finish();
    co_await finishing;
    if (!self) co_return;
    // Cleared only after the lease has finished, and for every outcome, so a second export cannot
    // overlap the first and a cancelled one does not leave the row busy.
    self->busy_ = false;
    self->refresh();
  };
  engine::spawn(this, run(QPointer<DiagnosticExportTile>(this), lease), QStringLiteral("settings.exportDiagnostics"));
}

}  // namespace orlimar
