#include "settings_pages/advanced_settings_page.h"
#include "settings_pages/diagnostic_export.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "session/session_flags.h"
#include "settings_actions/integrity.h"
#include "settings_pages/maintenance_page.h"
#include "settings_pages/settings_scope_page.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/coach_hints.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

// A shield with a check mark.
VaultGlyph shieldCheckGlyph() {
  static const VaultGlyph glyph([](QPainter& p, const QRectF& r, const QColor& color) {
    const double s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    const auto at = [&](double x, double y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    QPainterPath shield;
    shield.moveTo(at(0.5, 0.08));
    shield.lineTo(at(0.85, 0.22));
    shield.cubicTo(at(0.85, 0.6), at(0.7, 0.8), at(0.5, 0.92));
    shield.cubicTo(at(0.3, 0.8), at(0.15, 0.6), at(0.15, 0.22));
    shield.closeSubpath();
    QPen pen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);
    QPainterPath tick;
    tick.moveTo(at(0.34, 0.5));
    tick.lineTo(at(0.46, 0.62));
    tick.lineTo(at(0.67, 0.4));
    p.drawPath(tick);
  });
  return glyph;
}

// A light bulb.
VaultGlyph lightBulbGlyph() {
  static const VaultGlyph glyph([](QPainter& p, const QRectF& r, const QColor& color) {
    const double s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    const auto at = [&](double x, double y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    QPen pen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath bulb;
    bulb.moveTo(at(0.38, 0.7));
    bulb.cubicTo(at(0.38, 0.58), at(0.2, 0.5), at(0.2, 0.36));
    bulb.cubicTo(at(0.2, 0.18), at(0.34, 0.08), at(0.5, 0.08));
    bulb.cubicTo(at(0.66, 0.08), at(0.8, 0.18), at(0.8, 0.36));
    bulb.cubicTo(at(0.8, 0.5), at(0.62, 0.58), at(0.62, 0.7));
    bulb.closeSubpath();
    p.drawPath(bulb);
    p.drawLine(at(0.4, 0.8), at(0.6, 0.8));
    p.drawLine(at(0.43, 0.9), at(0.57, 0.9));
  });
  return glyph;
}

// A small glyph in the secondary text colour: the reset row's trailing mark.
class TrailingGlyph final : public QWidget {
 public:
  explicit TrailingGlyph(VaultGlyph glyph, QWidget* parent = nullptr) : QWidget(parent), glyph_(std::move(glyph)) {
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    themeSub_ = P::listen([this] { update(); });
  }

 protected:
  QSize sizeHint() const override { return {16, 16}; }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    glyph_.paint(painter, QRectF(rect()), P::mist());
  }

 private:
  VaultGlyph glyph_;
  engine::Subscription themeSub_;
};

SettingsListRow* advancedRow(const VaultGlyph& icon, const QString& title, const QString& subtitle, const char* key) {
  auto* row = new SettingsListRow({.icon = icon, .title = title, .subtitle = subtitle, .chevron = true});
  row->setObjectName(QString::fromLatin1(key));
  return row;
}

class AdvancedSettingsPage final : public SettingsScopePage {
 public:
  explicit AdvancedSettingsPage(const SettingsPageContext& context) : vault_(context.vault) {
    setObjectName(QStringLiteral("advancedSettingsPage"));
    const auto& t = texts();
    auto* previews =
        advancedRow(glyphs::photos(), t.rebuildPreviews(), t.rebuildPreviewsHint(), "advanced-rebuild-previews");
    search_ =
        advancedRow(glyphs::sparkles(), t.rebuildSearchIndex(), t.rebuildSearchIndexHint(), "advanced-rebuild-search");
    auto* integrity = advancedRow(shieldCheckGlyph(), t.integrityCheck(), t.integrityCheckDesc(), "advanced-integrity");
    connect(previews, &QAbstractButton::clicked, this, [this, previews] {
      if (sourceAcceptsInput(previews)) openMaintenance(previews, vault_, MaintenanceKind::previews);
    });
    connect(search_, &QAbstractButton::clicked, this, [this] {
      if (sourceAcceptsInput(search_)) openMaintenance(search_, vault_, MaintenanceKind::search);
    });
    connect(integrity, &QAbstractButton::clicked, this, [this, integrity] {
      if (sourceAcceptsInput(integrity)) runIntegrity(integrity, vault_);
    });
    std::vector<QWidget*> rows{settingsHeader(t.maintenanceDiagnostics()), previews, search_, integrity};
    auto* diagnostics = new DiagnosticExportTile();
    diagnostics->setObjectName(QStringLiteral("advanced-diagnostics"));
    rows.push_back(diagnostics);
    installSettingsScaffold(this, t.advancedSettings(), settingsGrouped(rows));
    search_->setVisible(false);
  }

 protected:
  // The search row is there only while visual search is on.
  void settingsChanged() override { search_->setVisible(settings() && settings()->visualSearchEnabled()); }

 private:
  std::shared_ptr<AppVault> vault_;
  SettingsListRow* search_ = nullptr;
};

// The tip reset row with its failure card.
class ResetHintsTile final : public SettingsFeedbackRow {
 public:
  explicit ResetHintsTile(SettingsFailureFallback fallback) : fallback_(std::move(fallback)) {
    setObjectName(QStringLiteral("settings-resetHints"));
    row_ = new SettingsListRow({.icon = lightBulbGlyph(),
                                .title = texts().resetHints(),
                                .subtitle = texts().resetHintsHint(),
                                .chevron = false});
    row_->setActivatable(true);
    row_->setTrailing(new TrailingGlyph(glyphs::refresh()));
    row_->setAccessibleName(texts().resetHints() + QStringLiteral(". ") + texts().resetHintsHint());
    connect(row_, &QAbstractButton::clicked, this, [this] { start(); });
    setRow(row_);
  }

  bool busy() const { return busy_; }

 protected:
  void showEvent(QShowEvent* event) override {
    SettingsFeedbackRow::showEvent(event);
    try {
      SettingsController* settings = &SettingsScope::of(this);
      if (settings != controller_) {
        QObject::disconnect(changed_);
        controller_ = settings;
        changed_ = connect(settings, &SettingsController::changed, this, [this] { refresh(); });
      }
    } catch (const std::logic_error&) {}
    refresh();
  }

 private:
  bool failureShown() const {
    return controller_ && controller_ == failedController_ && failedRevision_ &&
           *failedRevision_ == controller_->hintResetRevision();
  }

  void refresh() {
    row_->setWorking(busy_, texts().feedbackSaving());
    if (failureShown()) {
      const QPointer<SettingsController> controller = controller_;
      const qint64 recorded = *failedRevision_;
      setFailure(
          texts().resetHintsFailed(),
          [this, controller, recorded] {
            if (controller_ == controller && controller && controller->hintResetRevision() == recorded) start();
          },
          busy_);
    } else {
      setFailure({});
    }
  }

  void start() {
    if (!controller_ || busy_ || appPrivacyLocked().value() || !engine::appIsForeground() ||
        !vaultSourceIsCurrent(this)) {
      return;
    }
    engine::spawn(this, run(), QStringLiteral("settings.resetHints"));
  }

  QCoro::Task<> run() {
    const QPointer<ResetHintsTile> self(this);
    const QPointer<SettingsController> controller = controller_;
    const SettingsFailureFeedback feedback(this, fallback_);
    busy_ = true;
    refresh();
    auto write = controller->resetHints();
    const qint64 revision = controller->hintResetRevision();
    // A card already on screen stays while its retry runs.
    if (failedRevision_) failedRevision_ = revision;
    bool ok = true;
    try {
      co_await write;
    } catch (...) {
      ok = false;
    }
    if (ok) {
      resetCoachHintsMemory();
      if (self && controller_ == controller && controller && controller->hintResetRevision() == revision) {
        failedRevision_.reset();
        refresh();
        if (engine::appIsForeground() && vaultSourceIsCurrent(this))
          showVaultSnack(this, texts().resetHintsDone(), {.tone = VaultFeedbackTone::success});
      }
    } else {
      auto reported = engine::toFuture(feedback.report(
          texts().resetHintsFailed(),
          [self, controller, revision] {
            if (!self) return;
            self->failedRevision_ = revision;
            self->failedController_ = controller;
            self->refresh();
          },
          [self, controller, revision] {
            return self && self->controller_ == controller && controller && controller->hintResetRevision() == revision;
          },
          [self] { return !self.isNull(); }));
      co_await reported;
    }
    if (self) {
      busy_ = false;
      refresh();
    }
  }

  SettingsFailureFallback fallback_;
  SettingsListRow* row_ = nullptr;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
  bool busy_ = false;
  std::optional<qint64> failedRevision_;
  QPointer<SettingsController> failedController_;
};

}  // namespace

QWidget* makeAdvancedSettingsPage(const SettingsPageContext& context) { return new AdvancedSettingsPage(context); }

QWidget* makeResetHintsTile(const SettingsPageContext& context) {
  return new ResetHintsTile(context.onFailureAfterClose);
}

}  // namespace orlimar
