/*
 * Asks the user how an import should treat photos and, when offered, videos, and turns the answer
 * into an ImportPolicy or nothing. A coroutine takes a snapshot of the settings revisions, ties a
 * lease to it, probes whether photos can be optimised, shows the options view inside a confirm
 * dialog, and may then ask for a second consent. The view keeps one Choice as its state: a click
 * edits that Choice and the rows are then set from it. Both the view and the coroutine ask the
 * lease again before acting, because settings or the privacy lock can change while a dialog is
 * open.
 */
#include "import/import_options_dialog.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "settings_actions/settings_action_lease.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace orlimar {

namespace {

// Bounds the wait for the probe's answer before the dialog appears. When the wait ends in an
// exception, photo optimisation counts as unavailable.
constexpr std::chrono::seconds kAvailabilityWait{5};

// One choice of the options: a title, an optional subtitle, and a check
// mark in the accent colour while selected; or, as a switch row, a track
// and thumb at the end.
class OptionRow final : public QAbstractButton {
 public:
  // The row is checkable, so a click flips its own check state before clicked is emitted. The
  // owning view has to set the state again from its Choice afterwards, or two choices could look
  // selected.
  OptionRow(const QString& name, const QString& title, const QString& subtitle, bool isSwitch, QWidget* parent)
      : QAbstractButton(parent), subtitle_(subtitle), switch_(isSwitch) {
    setObjectName(name);
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    themeSub_ = P::listen([this] { update(); });
  }

  QSize sizeHint() const override { return {320, subtitle_.isEmpty() ? 44 : 64}; }
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    // A switch shows its state by its track, so this fill is for choice rows. A checked choice row
    // takes this branch and therefore gets no hover tint.
    if (isChecked() && !switch_) {
      QColor fill = P::selection();
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(r, 10, 10);
    } else if (underMouse() && isEnabled()) {
      QColor hover = P::text();
      hover.setAlphaF(0.06);
      p.setPen(Qt::NoPen);
      p.setBrush(hover);
      p.drawRoundedRect(r, 10, 10);
    }
    if (hasFocus()) {
      p.setPen(QPen(P::brass(), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    }
    // Space kept free at the end of the text. The switch track starts 52 from the right edge and
    // the check mark 30, so 64 and 36 leave gaps of 12 and 6.
    const double trailing = switch_ ? 64 : 36;
    QColor ink = P::text();
    QColor muted = P::mist();
    if (!isEnabled()) {
      ink.setAlphaF(0.45);
      muted.setAlphaF(0.45);
    }
    const QRectF textArea = r.adjusted(12, 0, -trailing, 0);
    p.setFont(kitFont(this, 14.5, isChecked() && !switch_ ? 600 : 400));
    p.setPen(ink);
    if (subtitle_.isEmpty()) {
      p.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                 p.fontMetrics().elidedText(text(), Qt::ElideRight, int(textArea.width())));
    } else {
      const QRectF top(textArea.left(), r.top() + 8, textArea.width(), 22);
      p.drawText(top, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                 p.fontMetrics().elidedText(text(), Qt::ElideRight, int(top.width())));
      p.setFont(kitFont(this, 12));
      p.setPen(muted);
      // Takes what is left under the title. In a row 64 high, r runs from 1 to 63 and the title
      // from 9 to 31, so the subtitle gets 63 - 31 - 4 = 28.
      const QRectF below(textArea.left(), top.bottom(), textArea.width(), r.bottom() - top.bottom() - 4);
      p.drawText(below, Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap, subtitle_);
    }
    if (switch_) {
      const QRectF track(r.right() - 52, r.center().y() - 14, 46, 28);
      QColor fill = isChecked() ? P::brass() : P::line();
      if (!isEnabled()) fill.setAlphaF(0.45);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(track, 14, 14);
      const double d = 22;
      // The thumb keeps 3 from either end of the track: off it starts at left + 3, on at left + 46
      // - 22 - 3 = left + 21.
      const double x = isChecked() ? track.right() - d - 3 : track.left() + 3;
      p.setBrush(isChecked() ? P::onFill(P::brass()) : P::mist());
      p.drawEllipse(QRectF(x, track.center().y() - d / 2, d, d));
    } else if (isChecked()) {
      glyphs::check().paint(p, QRectF(r.right() - 30, r.center().y() - 10, 20, 20), P::brass());
    }
  }

  // Return and Enter click the focused row and stop here, so the surrounding dialog does not also
  // take the key as its confirmation.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  QString subtitle_;
  bool switch_;
  engine::Subscription themeSub_;
};

}  // namespace

ImportOptionsView::ImportOptionsView(Choice initial, bool available, bool offerVideos, std::function<bool()> mayChange,
                                     QWidget* parent)
    : QWidget(parent),
      choice_(initial),
      available_(available),
      offerVideos_(offerVideos),
      mayChange_(std::move(mayChange)) {
  setObjectName(QStringLiteral("importOptionsView"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(2);
  // Needs the layout set above, since rebuild() fetches it to add the rows.
  rebuild();
}

// Gives null while no direct child has that name. rebuild() relies on this to tell its first run
// from later ones, and to skip the videos row when it was not offered.
QAbstractButton* ImportOptionsView::row(const QString& objectName) const {
  return findChild<QAbstractButton*>(objectName, Qt::FindDirectChildrenOnly);
}

// An empty mayChange_ allows every edit. On refusal the Choice stays as it was, but the clicked
// row has already flipped itself, so rebuild() is still needed to put the check marks back; no
// signal is sent.
void ImportOptionsView::change(const std::function<void(Choice&)>& edit) {
  if (mayChange_ && !mayChange_()) {
    rebuild();
    return;
  }
  edit(choice_);
  rebuild();
  emit choiceChanged();
}

// Creates the rows on the first call and afterwards just updates them. It runs from a row's own
// clicked signal, so deleting and recreating rows here would destroy the sender during its signal.
void ImportOptionsView::rebuild() {
  auto* box = static_cast<QVBoxLayout*>(layout());
  const AppLocalizations& texts = AppLocalizations::current();
  auto addRow = [&](const QString& name, const QString& title, const QString& subtitle, bool isSwitch,
                    std::function<void(Choice&)> edit) {
    auto* row = new OptionRow(name, title, subtitle, isSwitch, this);
    connect(row, &QAbstractButton::clicked, this, [this, edit] { change(edit); });
    box->addWidget(row);
  };
  if (!row(QStringLiteral("importOptionOriginal"))) {
    // The edits of choice rows assign a fixed value instead of toggling. Clicking the selected row
    // again unchecks the button, the edit changes nothing, and the update below checks it again.
    addRow(QStringLiteral("importOptionOriginal"), offerVideos_ ? texts.importOriginalPhotos() : texts.importOriginal(),
           {}, false, [](Choice& c) { c.optimizePhotos = false; });
    addRow(QStringLiteral("importOptionOptimize"), texts.photoOptimization(),
           available_ ? QString() : texts.photoOptimizationUnavailable(), false,
           [](Choice& c) { c.optimizePhotos = true; });
    const std::pair<PhotoQuality, QString> qualities[] = {{PhotoQuality::quality, texts.photoQualityHigh()},
                                                          {PhotoQuality::balanced, texts.photoQualityBalanced()},
                                                          {PhotoQuality::compact, texts.photoQualitySpace()}};
    int n = 0;
    for (const auto& [quality, label] : qualities) {
      addRow(QStringLiteral("importOptionQuality%1").arg(n++), label, {}, false,
             [quality](Choice& c) { c.quality = quality; });
    }
    if (offerVideos_) {
      // The one edit that toggles. It flips the Choice, not the button, so a refused change leaves
      // the stored value intact.
      addRow(QStringLiteral("importOptionVideos"), texts.videoAutoOptimize(), {}, true,
             [](Choice& c) { c.compressVideos = !c.compressVideos; });
    }
  }
  row(QStringLiteral("importOptionOriginal"))->setChecked(!choice_.optimizePhotos);
  QAbstractButton* optimize = row(QStringLiteral("importOptionOptimize"));
  optimize->setChecked(choice_.optimizePhotos);
  optimize->setEnabled(available_);
  // Must keep the order in which the quality rows were created, because they are matched by
  // number: importOptionQuality1 is the balanced row in both lists.
  const PhotoQuality qualities[] = {PhotoQuality::quality, PhotoQuality::balanced, PhotoQuality::compact};
  for (int n = 0; n < 3; ++n) {
    QAbstractButton* quality = row(QStringLiteral("importOptionQuality%1").arg(n));
    quality->setVisible(choice_.optimizePhotos);
    quality->setChecked(choice_.quality == qualities[n]);
  }
  if (QAbstractButton* videos = row(QStringLiteral("importOptionVideos"))) videos->setChecked(choice_.compressVideos);
  // The quality rows come and go with the optimise choice, so the height this view asks for
  // changes.
  updateGeometry();
}

namespace {

// Two snapshots are equal when all four revisions match, so a change to one setting is enough to
// make a snapshot outdated.
struct Revisions {
  qint64 photos = 0;
  qint64 quality = 0;
  qint64 extras = 0;
  qint64 videos = 0;
  bool operator==(const Revisions&) const = default;
};

// Without videos on offer their revision is fixed at 0, so a change to that setting does not
// invalidate a photo-only dialog.
Revisions revisionsOf(const SettingsController& settings, bool offerVideos) {
  return {settings.optimizePhotosRevision(), settings.photoQualityRevision(), settings.cameraExtrasRevision(),
          offerVideos ? settings.optimizeVideosRevision() : 0};
}

// Yields no policy when the context is gone, the app is locked, the vault source is no longer
// current, or the user declines. The context is a QPointer because the widget can be destroyed
// during any of the waits.
QCoro::Task<std::optional<ImportPolicy>> runChoose(QPointer<QWidget> context, bool offerVideos) {
  if (!context || appPrivacyLocked().value() || !vaultSourceIsCurrent(context.data())) co_return std::nullopt;
  QPointer<SettingsController> settings;
  try {
    settings = &SettingsScope::of(context.data());
  } catch (...) {
    co_return std::nullopt;
  }
  const Revisions snapshot = revisionsOf(*settings, offerVideos);
  // The lease's condition: the settings object still exists, its revisions equal the snapshot, and
  // the app is not locked. It is evaluated afresh on each ask, so it captures the snapshot by
  // value.
  auto* lease = new SettingsActionLease(context.data(), [settings, snapshot, offerVideos] {
    return settings && revisionsOf(*settings, offerVideos) == snapshot && !appPrivacyLocked().value();
  });
  const QPointer<SettingsActionLease> guard(lease);
  // The lease is the receiver, so the connection ends with it if it is destroyed first.
  const QMetaObject::Connection watch = QObject::connect(settings.data(), &SettingsController::changed, lease, [guard] {
    if (guard && !guard->allowed()) guard->revoke();
  });
  const engine::Subscription privacy = appPrivacyLocked().listen([guard](const bool&) {
    if (guard && !guard->allowed()) guard->revoke();
  });

  std::optional<ImportPolicy> answer;
  // An exception is stored here and rethrown at the end, because a coroutine cannot co_await
  // inside a catch block and the lease still has to be finished.
  std::exception_ptr failure;
  try {
    bool available = false;
    const PhotoOptimizationProbe* probe = engine::Scope<PhotoOptimizationProbe>::of(context.data());
    if (probe && probe->available) {
      try {
        const auto asking = engine::withTimeout(probe->available(), kAvailabilityWait);
        available = co_await asking;
      } catch (...) {
        available = false;
      }
    }
    // The probe may have taken seconds, so context and lease are checked again before anything is
    // shown.
    if (context && guard && guard->current()) {
      const AppLocalizations& texts = AppLocalizations::current();
      // Photos start as optimised only if the probe agrees and the setting is on. The video switch
      // starts on whenever videos are offered, whatever the setting says.
      ImportOptionsView::Choice initial{.optimizePhotos = available && settings->optimizePhotos(),
                                        .quality = settings->photoQuality(),
                                        .compressVideos = offerVideos};
      // The dialog covers the level, so only the lease is asked.
      auto* view = new ImportOptionsView(initial, available, offerVideos,
                                         [guard, context] { return guard && guard->allowed() && context; });
      const QPointer<ImportOptionsView> viewGuard(view);
      // Holds the latest Choice outside the view, so it can be read after the dialog has closed
      // without touching the widget.
      auto chosen = std::make_shared<ImportOptionsView::Choice>(initial);
      QObject::connect(view, &ImportOptionsView::choiceChanged, view, [view, chosen] { *chosen = view->choice(); });
      VaultConfirmOptions options;
      options.cancelLabel = texts.cancel();
      options.extra = view;
      options.followsSource = true;
      options.maxWidth = 480;
      // Return starts the import with the choice shown.
      options.confirmFocused = true;
      options.onRoute = [guard](engine::Route* route) {
        if (guard) guard->own(route);
      };
      const auto asking = showVaultConfirm(context.data(), texts.importStart(), glyphs::photoLibrary(),
                                           offerVideos ? texts.videoImportPolicyNotice() : texts.importPolicyNotice(),
                                           texts.importPolicyTitle(), std::move(options));
      const std::optional<bool> confirmed = co_await asking;
      if (guard) {
        const auto closed = guard->waitForRoutes();
        co_await closed;
      }
      const ImportOptionsView::Choice choice = *chosen;
      // A dialog closed without an answer gives no value and counts as a refusal.
      bool go = confirmed.value_or(false) && context && guard && guard->current();
      // Extra consent is needed when optimisation was picked here although the setting is off.
      // With the setting on, or with originals chosen, this step is skipped. Declining cancels the
      // whole import; it does not fall back to originals.
      if (go && choice.optimizePhotos && !settings->optimizePhotos()) {
        VaultConfirmOptions consentOptions;
        consentOptions.cancelLabel = texts.cancel();
        consentOptions.followsSource = true;
        consentOptions.onRoute = [guard](engine::Route* route) {
          if (guard) guard->own(route);
        };
        const auto consenting =
            showVaultConfirm(context.data(), texts.importStart(), glyphs::photos(), texts.photoOptimizationConsent(),
                             texts.photoOptimization(), std::move(consentOptions));
        const std::optional<bool> consent = co_await consenting;
        if (guard) {
          const auto closed = guard->waitForRoutes();
          co_await closed;
        }
        go = consent.value_or(false) && context && guard && guard->current();
      }
      if (go && settings) {
        // Camera extras have no row in the view and come straight from the settings, which is why
        // their revision is part of the snapshot.
        answer = ImportPolicy{.optimizePhotos = choice.optimizePhotos,
                              .allowCameraExtras = settings->allowCameraExtras(),
                              .optimizeVideos = offerVideos && choice.compressVideos,
                              .quality = choice.quality};
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on the lease is wound down after success, refusal and failure alike. Disconnecting
  // first keeps a late settings change from revoking it while it finishes.
  QObject::disconnect(watch);
  if (guard) {
    const auto finishing = guard->finish();
    co_await finishing;
  }
  if (guard) guard->deleteLater();
  // Rethrown only after the lease has been finished and scheduled for deletion, so a failure does
  // not skip that cleanup.
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace

// An empty result means the import should not start; failures of the dialogs reach the caller
// through the future.
engine::Future<std::optional<ImportPolicy>> chooseImportPolicy(QWidget* context, bool offerVideos) {
  return engine::toFuture(runChoose(QPointer<QWidget>(context), offerVideos));
}

}  // namespace orlimar
