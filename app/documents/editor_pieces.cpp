/*
 * Supplies the parts an editor page uses for saving, confirming and closing. The background save
 * keeps a single pending flag: a lifecycle change sets it, and the end of a save gives a waiting
 * request another try, so the editor has to report each save through finished(). The button fixes
 * its look and size at construction, so a change of label or busy state takes a new button.
 */
#include "documents/editor_pieces.h"

#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace orlimar {

void EditorBackgroundSave::lifecycle(AppLifecycleState state) {
  if (disposed_ || (state != AppLifecycleState::paused && state != AppLifecycleState::hidden)) return;
  pending_ = true;
  drain();
}

// A request ends here in one of three ways: dropped when nothing is unsaved, kept when saving is
// not possible yet, or turned into a save.
void EditorBackgroundSave::drain() {
  if (disposed_ || !pending_) return;
  if (!isDirty_()) {
    pending_ = false;
    return;
  }
  if (!canSave_()) return;  // a save runs or the document is not ready: keep the request
  // Cleared before the call, so a save that reports finished() from within save_() does not start
  // a second one.
  pending_ = false;
  save_();
}

void EditorBackgroundSave::finished(bool ok) {
  // Dropping the request on failure prevents an endless cycle of failing saves.
  if (!ok) pending_ = false;
  drain();
}

void EditorBackgroundSave::dispose() {
  disposed_ = true;
  pending_ = false;
}

EditorCommitButton::EditorCommitButton(const QString& label, bool busy, bool compact, int maxWidth, QWidget* parent)
    : QAbstractButton(parent), font_(baseFont(15, 600)), busy_(busy) {
  setObjectName(QStringLiteral("editorCommit"));
  setText(label);
  setAccessibleName(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  const QFontMetricsF metrics(font_);
  const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(label)));
  // The label needs 10 pixels of padding on each side: one 60 wide needs 80, so a maxWidth of 72
  // switches to the check mark.
  checkMark_ = compact || textWidth + 20 > maxWidth || metrics.height() > 44;
  // The inner max keeps the clamp's upper bound from falling below 44, since std::clamp is
  // undefined for reversed bounds.
  setFixedSize(checkMark_ ? 44 : std::clamp(textWidth + 20, 44, std::max(44, maxWidth)), 44);
  const auto& texts = AppLocalizations::current();
  setToolTip(busy ? texts.feedbackSaving() : label);
  setEnabled(!busy);
  if (busy) {
    auto* ring = new CircularSpinner(18, 2, this);
    ring->setAccessibleName(texts.feedbackSaving());
    // Centres the 18 pixel ring in the button's height of 44: (44 - 18) / 2 is 13.
    ring->move((width() - 18) / 2, 13);
  }
}

void EditorCommitButton::paintEvent(QPaintEvent*) {
  if (busy_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour = isEnabled() ? P::brass() : P::mist();
  if (hasFocus()) {
    p.setPen(QPen(P::brass(), 1.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
  if (checkMark_) {
    glyphs::check().paint(p, QRectF((width() - 22) / 2.0, 11, 22, 22), colour);
    return;
  }
  p.setFont(font_);
  p.setPen(colour);
  p.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter,
             QFontMetrics(font_).elidedText(text(), Qt::ElideRight, width() - 20));
}

engine::Future<std::optional<bool>> confirmEditorDiscard(QWidget* context) {
  const auto& texts = AppLocalizations::current();
  VaultConfirmOptions options;
  options.cancelLabel = texts.keepEditing();
  options.danger = true;
  options.followsSource = true;
  return showVaultConfirm(context, texts.discard(), glyphs::warning(), texts.discardChangesMsg(),
                          texts.discardChangesTitle(), options);
}

void finishEditorRoute(engine::Route* route, bool result) {
  if (!route || !route->isActive() || route->isFirst()) return;
  engine::Navigator* navigator = route->navigator();
  if (!navigator) return;
  // Popping takes the topmost page, so a route covered by another has to be removed directly.
  if (route->isCurrent())
    navigator->pop(engine::RouteResult(result));
  else
    navigator->removeRoute(route);
}

}  // namespace orlimar
