/*
 * Lets the user pick the gallery's column count on a slider of five stops and saves each pick as
 * it is made. GalleryTileSizeWrites sends the level to the settings and keeps the saving and
 * failed flags; the panel redraws itself from these in refresh(). The opening coroutine joins the
 * two through hooks, several of which check that the gallery and panel are still the ones it
 * started with. It stays alive until the dialog ends, then finishes its lease.
 */
#include "gallery/gallery_size_panel.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_zoom.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/content_guard.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace orlimar {

namespace {

constexpr int kTopTileLevel = 4;

QString unconfirmedText() {
  return LocaleScope::instance() ? AppLocalizations::current().settingsSaveUnconfirmed()
                                 : QStringLiteral("Couldn't confirm the setting was saved. Try again.");
}

QString columnsText(int level) {
  const QString columns = LocaleScope::instance() ? AppLocalizations::current().columns() : QStringLiteral("Columns");
  return QString::number(GalleryGridGeometry::columnsForLevel(level)) + QLatin1Char(' ') + columns;
}

// Rounds halves up and clamps: 2.5 gives 3, and 7 gives 4.
int tileLevelOf(double value) { return std::clamp(int(std::lround(value)), 0, kTopTileLevel); }

// The small icons at the ends of the slider: one square, or a grid of them.
class TileSizeIcon final : public QWidget {
 public:
  TileSizeIcon(int cells, QWidget* parent) : QWidget(parent), cells_(cells) { setFixedSize(22, 22); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(P::mist());
    const double side = 18;
    const double gap = 2;
    // The gaps come off the side first: 3 cells get (18 - 4) / 3, about 4.7 px each.
    const double cell = (side - (cells_ - 1) * gap) / cells_;
    const QPointF origin((width() - side) / 2, (height() - side) / 2);
    for (int row = 0; row < cells_; ++row)
      for (int column = 0; column < cells_; ++column)
        painter.drawRoundedRect(QRectF(origin.x() + column * (cell + gap), origin.y() + row * (cell + gap), cell, cell),
                                1.5, 1.5);
  }

 private:
  int cells_;
};

}  // namespace

// ---- Writes ------------------------------------------------------------------------------------------------------

GalleryTileSizeWrites::GalleryTileSizeWrites(SettingsController& settings, Hooks hooks, engine::Clock& clock)
    : settings_(&settings), hooks_(std::move(hooks)), clock_(clock) {}

int GalleryTileSizeWrites::storedLevel() const { return settings_ ? settings_->gridLevel() : 2; }

void GalleryTileSizeWrites::notify() const {
  if (hooks_.changed) hooks_.changed();
}

engine::Future<void> GalleryTileSizeWrites::apply(double value, bool retry) {
  // QCoro tasks start at once, so the checks in write() and its first notify run inside this call,
  // before the future is returned.
  return engine::toFuture(write(value, retry));
}

// A retry ignores value and sends the stored level again. Writes can overlap while the slider
// moves, so after the wait each one checks that it is still the newest before it touches the
// flags.
QCoro::Task<> GalleryTileSizeWrites::write(double value, bool retry) {
  const auto self = shared_from_this();  // the panel may close while the write runs
  if (!settings_ || !hooks_.current || !hooks_.current()) co_return;
  // Only a retry is dropped while a write runs; a new slider value starts at once and overtakes
  // the write under way.
  if (retry && saving_) co_return;
  const int level = retry ? storedLevel() : tileLevelOf(value);
  if (!retry && level == storedLevel()) co_return;
  // Marks this write as the newest. If the slider passes 2 on its way to 3, the write for 2 finds
  // counter_ one higher than its own number and leaves the flags to the write for 3.
  const int n = ++counter_;

  VaultSourceAccess access(
      hooks_.context, hooks_.ownsGallery ? hooks_.ownsGallery : [] { return true; });
  saving_ = true;
  // A retry keeps failed_, so the failure card stays up and shows itself busy instead of vanishing
  // until the result is in.
  if (!retry) failed_ = false;
  notify();

  // Compared before the level is set. A retry sends the stored level, so it doesn't clear the pad.
  if (storedLevel() != level && hooks_.clearLeadPad) hooks_.clearLeadPad();
  GridLevelWrite how;
  how.requireAcknowledgement = true;
  engine::Future<void> written = settings_->setGridLevel(level, how);
  // Read after the call, so that a revision raised at once by this very write isn't taken for a
  // later change.
  const qint64 revision = settings_->gridRevision();
  bool ok = true;
  try {
    auto bounded = engine::withTimeout(written, kWriteTimeout, clock_);
    co_await bounded;
  } catch (...) {
    // An error and a timeout count alike. After a timeout the write may still go through, so the
    // text says only that the save is unconfirmed.
    ok = false;
  }
  if (ok) {
    if (hooks_.current() && counter_ == n) {
      // Needed after a retry, which left failed_ set.
      failed_ = false;
      notify();
    }
  } else {
    // A failure matters only while the access and the lease hold, no newer write has begun and the
    // grid revision hasn't moved on; otherwise it is dropped without a message.
    const bool relevant = access.isAuthorized() && (!hooks_.leaseHolds || hooks_.leaseHolds()) && counter_ == n &&
                          settings_ && settings_->gridRevision() == revision;
    if (relevant) {
      if (hooks_.ownsPanel && hooks_.ownsPanel()) {
        failed_ = true;
        notify();
      } else if (hooks_.reportElsewhere && access.isCurrent()) {
        hooks_.reportElsewhere(unconfirmedText());
      }
    }
  }
  access.dispose();
  // An older write that ends late must not clear saving_ while a newer one still runs.
  if (counter_ == n) {
    saving_ = false;
    notify();
  }
}

// ---- The panel ---------------------------------------------------------------------------------------------------

GalleryTileSizePanel::GalleryTileSizePanel(std::shared_ptr<GalleryTileSizeWrites> writes, std::function<void()> close,
                                           QWidget* parent)
    : QWidget(parent), writes_(std::move(writes)) {
  setObjectName(QStringLiteral("thumbnail-size-panel"));
  const bool texts = LocaleScope::instance() != nullptr;
  const QString title = texts ? AppLocalizations::current().thumbnailSize() : QStringLiteral("Thumbnail size");

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* heading = new QLabel(title, this);
  QFont headingFont = textStyle(TextRole::titleMedium).font;
  headingFont.setBold(true);
  heading->setFont(headingFont);
  heading->setAccessibleName(title);
  heading->setAccessibleDescription(QStringLiteral("heading"));
  header->addWidget(heading, 1);
  auto* spot = new QWidget(this);
  spot->setFixedSize(16, 16);
  progress_ = new VaultButtonProgress(spot, 16, this);
  header->addWidget(progress_, 0, Qt::AlignVCenter);
  auto* closeButton = new QToolButton(this);
  closeButton->setObjectName(QStringLiteral("thumbnail-size-close"));
  closeButton->setMinimumSize(kit::kMinTapSize, kit::kMinTapSize);
  closeButton->setAutoRaise(true);
  closeButton->setIconSize(QSize(18, 18));
  const QString closeLabel = texts ? AppLocalizations::current().close() : QStringLiteral("Close");
  closeButton->setToolTip(closeLabel);
  closeButton->setAccessibleName(closeLabel);
  {
    // Sized in device pixels: at a ratio of 2 the pixmap is 36 by 36, but is still painted in 18
    // by 18 logical units.
    QPixmap cross(QSize(18, 18) * devicePixelRatioF());
    cross.setDevicePixelRatio(devicePixelRatioF());
    cross.fill(Qt::transparent);
    QPainter painter(&cross);
    painter.setRenderHint(QPainter::Antialiasing);
    glyphs::close().paint(painter, QRectF(0, 0, 18, 18), P::text());
    closeButton->setIcon(QIcon(cross));
  }
  connect(closeButton, &QToolButton::clicked, this, [close] {
    if (close) close();
  });
  header->addWidget(closeButton, 0, Qt::AlignVCenter);
  column->addLayout(header);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(new TileSizeIcon(1, this));
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("thumbnail-size-slider"));
  slider_->setRange(0, kTopTileLevel);
  slider_->setPageStep(1);
  slider_->setTickPosition(QSlider::TicksBelow);
  slider_->setTickInterval(1);
  slider_->setAccessibleName(title);
  slider_->setStyleSheet(
      QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                     "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                     "QSlider::handle:horizontal { background: %2; width: 18px; margin: -7px 0;"
                     " border-radius: 9px; }")
          .arg(P::line().name(), P::accent().name()));
  row->addWidget(slider_, 1);
  row->addWidget(new TileSizeIcon(3, this));
  column->addLayout(row);

  caption_ = new QLabel(this);
  caption_->setObjectName(QStringLiteral("thumbnail-size-columns"));
  caption_->setFont(baseFont(12));
  column->addWidget(caption_);

  VaultFeedbackCard::Fields fields;
  fields.message = unconfirmedText();
  fields.actionLabel = texts ? AppLocalizations::current().retry() : QStringLiteral("Try again");
  // Held weakly, so the card's button doesn't keep the writes alive and does nothing once they are
  // gone.
  const std::weak_ptr<GalleryTileSizeWrites> weak = writes_;
  fields.onAction = [weak] {
    if (auto w = weak.lock()) w->apply(w->storedLevel(), true);
  };
  card_ = new VaultFeedbackCard(fields, this);
  card_->setObjectName(QStringLiteral("thumbnail-size-failure"));
  column->addSpacing(12);
  column->addWidget(card_);

  // Fires at each stop the handle passes during a drag, so one drag can start several writes.
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    slider_->setAccessibleDescription(columnsText(value));
    if (QAccessible::isActive()) {
      QAccessibleValueChangeEvent event(slider_, value);
      QAccessible::updateAccessibility(&event);
    }
    writes_->apply(value);
  });
  refresh();
}

void GalleryTileSizePanel::refresh() {
  const int stored = writes_->storedLevel();
  // A slider the user is holding is left alone. Without the blocker, setValue would emit
  // valueChanged and lead back into apply() for a level that came from the settings.
  if (slider_->value() != stored && !slider_->isSliderDown()) {
    const QSignalBlocker block(slider_);
    slider_->setValue(stored);
    slider_->setAccessibleDescription(columnsText(stored));
  }
  caption_->setText(columnsText(stored));
  QPalette palette = caption_->palette();
  palette.setColor(QPalette::WindowText, P::mist());
  caption_->setPalette(palette);
  const QString saving = LocaleScope::instance() ? AppLocalizations::current().feedbackSaving() : QString();
  // While failed_ is set the card shows the busy state, so the header's progress stays off.
  progress_->setBusy(writes_->saving() && !writes_->failed(), saving);
  VaultFeedbackCard::Fields fields = card_->fields();
  fields.busy = writes_->saving();
  card_->setFields(fields);
  card_->setVisible(writes_->failed());
}

// ---- Opening -----------------------------------------------------------------------------------------------------

namespace {

QCoro::Task<> runTileSize(QPointer<GalleryScreen> level, QPointer<SettingsController> settings) {
  // The level that opens the panel, captured once.
  const std::shared_ptr<AppVault> vault = level->vault();
  const GalleryMode mode = level->mode();
  const QString parent = level->parentId();
  const quint64 epoch = level->privacyEpoch();
  // Evaluated afresh on each call: a different vault, mode, parent or privacy epoch means that the
  // gallery behind the dialog is another one. A std::logic_error from SettingsScope::of counts as
  // not owned.
  const auto ownsGallery = [level, vault, mode, parent, epoch, settings] {
    if (!level || level->isDisposed() || !settings) return false;
    if (level->vault() != vault || level->mode() != mode || level->parentId() != parent) return false;
    if (level->privacyEpoch() != epoch) return false;
    try {
      return &SettingsScope::of(level.data()) == settings.data();
    } catch (const std::logic_error&) {
      return false;
    }
  };
  auto* lease = new SettingsActionLease(level.data(), ownsGallery);
  // The lease may be deleted while the dialog is open; the callbacks that use it then see null and
  // refuse or do nothing.
  const QPointer<SettingsActionLease> guard(lease);

  SourceDialogOptions options;
  options.fromBottom = false;
  options.sourceCurrent = [guard] { return guard && guard->allowed(); };
  options.onRoute = [guard](engine::Route* route) {
    if (guard) guard->own(route);
  };
  auto shown = showVaultSourceDialog(
      level.data(),
      [level, settings, guard, ownsGallery](const OwnsSource& owns) -> QWidget* {
        // The hooks need the panel before it exists, since the panel takes the writes that hold
        // them. This shared pointer is filled in once the panel is built; until then ownsPanel
        // answers false.
        auto panel = std::make_shared<QPointer<GalleryTileSizePanel>>();
        const auto ownsPanel = [guard, owns, panel] {
          return guard && guard->allowed() && owns && owns() && *panel && vaultSourceIsCurrent(*panel);
        };
        const auto close = [ownsPanel, panel] {
          // Pops only while the panel's own route is the current one, so a second close can't take
          // away the screen beneath.
          if (!engine::appIsForeground() || !ownsPanel()) return;
          engine::Route* route = engine::Route::of(*panel);
          if (route && route->navigator() && route->isCurrent()) route->navigator()->pop();
        };
        GalleryTileSizeWrites::Hooks hooks;
        hooks.context = level.data();
        hooks.ownsGallery = ownsGallery;
        hooks.ownsPanel = ownsPanel;
        hooks.current = [ownsPanel] { return engine::appIsForeground() && ownsPanel(); };
        // Asks only the lease, not the panel, so a write that fails after the panel has closed can
        // still be reported on the level while the lease lasts.
        hooks.leaseHolds = [guard] { return guard && !guard->isRevoked(); };
        hooks.clearLeadPad = [level] {
          if (level && !level->isDisposed()) level->zoom().clearLeadPad();
        };
        hooks.reportElsewhere = [level](const QString& message) {
          if (level) showVaultSnack(level.data(), message, {.tone = VaultFeedbackTone::error});
        };
        hooks.changed = [panel] {
          if (*panel) (*panel)->refresh();
        };
        // Must be owned by a shared_ptr, as write() calls shared_from_this().
        auto writes = std::make_shared<GalleryTileSizeWrites>(*settings, std::move(hooks));
        *panel = new GalleryTileSizePanel(writes, close);
        // The level's own writes elsewhere (a pinch) show on the slider.
        QObject::connect(settings.data(), &SettingsController::changed, panel->data(), [panel] {
          if (*panel) (*panel)->refresh();
        });
        auto* scope = new VaultEscapeScope(*panel, close);
        QWidget* card = vaultCard(P::accent(), scope);
        card->setContentsMargins(12, 12, 12, 12);
        return guard ? guard->protect(card) : card;
      },
      std::move(options));
  try {
    co_await shown;
  } catch (...) {
    // the panel could not open: the lease still ends below
  }
  if (guard) {
    auto finished = guard->finish();
    co_await finished;
  }
  // Tested again because the lease may have been deleted while finish() was awaited.
  if (guard) guard->deleteLater();
}

}  // namespace

engine::Future<void> showTileSize(GalleryScreen& level, SettingsController& settings) {
  if (level.isDisposed() || !level.isVisible() || !sourceAcceptsInput(&level)) return engine::makeReadyFuture();
  try {
    // The panel must write to the settings that this level uses, so any other controller opens
    // nothing.
    if (&SettingsScope::of(&level) != &settings) return engine::makeReadyFuture();
  } catch (const std::logic_error&) {
    return engine::makeReadyFuture();
  }
  // The coroutine reads the level at once without a null check, which holds because it starts
  // inside this call.
  return engine::toFuture(runTileSize(QPointer<GalleryScreen>(&level), QPointer<SettingsController>(&settings)));
}

}  // namespace orlimar
