#pragma once

// The kit's dialog route and its shared question dialog.
//
//   // any content, centred over a dimmed (and, while frosted, blurred) window
//   auto answer = co_await showVaultDialog<QString>(this, new RenameCard(...));
//
//   // a confirmation bound to the asking page
//   VaultConfirmOptions options;
//   options.cancelLabel = t.cancel();
//   options.danger = true;
//   options.followsSource = true;
//   auto future = showVaultConfirm(this, t.delete_(), glyphs::trash(), message, title, options);
//   const std::optional<bool> ok = co_await future;   // none: cancelled, dismissed or refused
//   if (!guard || !ok.value_or(false)) co_return;
//
// An answer of no value always means "no answer" (Escape, a barrier tap, a
// dialog that was not shown or whose source went away); treat it as cancel.
// Nothing here blocks: the futures complete from the event loop. UI thread
// only.

#include "engine/async/future.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"

#include "shell/kit/kit_glyphs.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

using RouteCallback = std::function<void(engine::Route*)>;

// ---- The dialog route --------------------------------------------------------------------

struct VaultDialogOptions {
  bool barrierDismissible = true;  // a tap on the barrier is a polite pop request with no value
  bool fromBottom = false;         // anchored bottom-centre instead of centred
  RouteCallback onRoute{};         // called with the route right after it is pushed
  QString name{};                  // objectName of the route
};

// Makes widget the one a dialog's content focuses when it opens, also when
// the content is wrapped before it is shown.
inline constexpr const char* kInitialFocusProperty = "orlimar.kit.initialFocus";
void markInitialFocus(QWidget* widget);

// The full-size page of a kit dialog: holds the content centred (or at the
// bottom), sized to its hint within the page, and turns a click beside it
// into a tap on the barrier. Cards inside take the page's size as their room.
class VaultDialogPage : public QWidget {
 public:
  VaultDialogPage(QWidget* content, bool fromBottom, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  QRect contentRect() const;

  QSize sizeHint() const override { return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX); }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void place();

  QWidget* content_;
  bool fromBottom_;
  bool pressed_ = false;
};

// The kit's dialog route: black at 45 % over the window, 240 ms (none under
// reduced motion), the dialog transition, and while the frosted style is on
// a blur of the window beneath that grows with the transition.
class VaultDialogRoute : public engine::DialogRoute {
 public:
  VaultDialogRoute(VaultDialogPage* page, const VaultDialogOptions& options);

  QRect pageRect(const QRect& area) const override { return area; }
  void paintBehindPage(QPainter& painter, const QRect& pageRect) const override;

  // Drops the picture of the window beneath (taken again at the next paint).
  void invalidateBackdrop();

 private:
  QImage backdrop(const QSize& size) const;
  // Whether every route beneath this one has finished its transition: until
  // then what lies beneath still changes (the unlock screen fading out as
  // the library fades in) and its picture is not kept.
  bool beneathSettled() const;

  mutable QImage backdrop_;
  mutable QSize backdropSize_;
};

// Pushes route on the root navigator of context, calls onRoute with it, and
// returns a future that completes with the value the route is popped with,
// or with no value when the route is removed. Without a navigator the route
// is dropped and the future completes with no value.
engine::Future<engine::RouteResult> pushVaultRoute(QWidget* context, std::unique_ptr<engine::Route> route,
                                                   const RouteCallback& onRoute = {});

// Shows content (ownership taken) in a VaultDialogRoute on context's root
// navigator.
engine::Future<engine::RouteResult> showVaultDialog(QWidget* context, QWidget* content,
                                                    const VaultDialogOptions& options = {});
template<typename T>
engine::Future<std::optional<T>> showVaultDialog(QWidget* context, QWidget* content,
                                                 const VaultDialogOptions& options = {}) {
  return engine::typedResult<T>(showVaultDialog(context, content, options));
}

// ---- The confirmation dialog ------------------------------------------------------------------

// How a choice is saved before the dialog closes. save gets true for the
// confirm button and false for the cancel button; a failed future keeps the
// dialog open with a failure card and a retry.
struct VaultChoicePersistence {
  std::function<engine::Future<void>(bool choice)> save;
  std::function<QString(bool choice)> failureText;
  QString savingLabel;
  QString retryLabel;
};

struct VaultConfirmOptions {
  std::optional<QString> cancelLabel{};  // without it: one full-width confirm button
  bool danger = false;                   // red tint and red confirm button
  std::optional<QString> detail{};       // a note below the message
  QWidget* extra = nullptr;              // any widget below the detail (ownership taken)
  bool followsSource = false;            // bound to the asking view (see showVaultConfirm)
  double maxWidth = 360;
  RouteCallback onRoute{};
  std::shared_ptr<const VaultChoicePersistence> persistence{};
  std::optional<QString> summary{};   // a note between the title and the message
  std::optional<QString> verbatim{};  // a code box below the title, shown exactly as given
  bool warning = false;               // red tint; the confirm button keeps the accent
  // The confirm button holds the focus when the dialog opens, so that Enter
  // confirms also in a form with a cancel button or an extra view.
  bool confirmFocused = false;
};

// The question dialog of the whole application: a card with an icon chip, a
// title, a message and one or two buttons. Completes with true (confirm),
// false (cancel button) or no value (Escape, barrier tap, not shown, or the
// answer refused because the source went away).
//
// With followsSource the dialog is not shown unless context may open one
// now, closes by itself once context's section, route or hidden-items access
// goes, and yields no value then even for a button already pressed. With
// persistence the choice is saved first (a saving row; pops refused). A
// choice made while another route covers the dialog is held back and
// delivered once it is on top again. In the plain notice form (no cancel
// label, persistence, verbatim or extra) Enter confirms.
engine::Future<std::optional<bool>> showVaultConfirm(QWidget* context, const QString& confirmLabel,
                                                     const VaultGlyph& icon, const QString& message,
                                                     const QString& title, VaultConfirmOptions options = {});

// The note box of summaries and details: full width, softly filled, 12.5 px
// secondary text aligned to the start.
QWidget* vaultConfirmationNote(const QString& text);

// Whether a confirmation at this available height takes the compact form
// (no icon chip, an 18 px title): below 420 × max(1, text scale).
bool vaultConfirmIsCompact(double availableHeight, double textScale);

// Qt's file dialogs keep their last visited folder, history and sidebar in
// Qt's own user settings (~/.config/QtProject.conf, readable by everyone).
// Which folder was imported from is the user's business: from this call on,
// Qt's user settings live in a private folder of this run (mode 0700),
// removed when the program ends, so nothing of them outlives the run. The
// application keeps no settings of its own there. Call once, at start-up,
// after the application object exists.
void keepQtUserSettingsPrivate();

}  // namespace orlimar
