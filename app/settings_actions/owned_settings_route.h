#pragma once

// A dialog, sheet or page that a settings task pushed and waits for, tied to
// the place the task started from. OwnedSettingsRoute closes the route when
// that place goes away (its route closes, the privacy revision changes, it is
// no longer allowed) and records whether the task was cancelled that way or,
// optionally, by the user dismissing the route before the task finished.
//
//   OwnedSettingsRoute owned(source);
//   options.onRoute = [&](engine::Route* r) { bound = owned.bind(r, false); };
//   ... the route is shown and answered ...
//   owned.close();
//   if (bound) co_await *bound;
//   owned.dispose();
//
// showSettingsTaskConfirm is the one-dialog task built on it, and
// OwnedTaskPresentation a progress dialog whose content follows a value.
// UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/dialogs/dialogs.h"

namespace orlimar {

class OwnedSettingsRoute : public QObject {
 public:
  // navigator: where the route lives; none: the root navigator above the
  // source's element.
  explicit OwnedSettingsRoute(SettingsTaskSource source, engine::Navigator* navigator = nullptr);
  ~OwnedSettingsRoute() override;

  // Ties route to the source (once). The future completes after the route has
  // left its navigator and the dismissal bookkeeping ran. With trackDismissal
  // a pop before finished marks the task cancelled.
  engine::Future<void> bind(engine::Route* route, bool trackDismissal = true);

  // Not disposed and the source is allowed.
  bool ownsSource() const;
  // Once: pops the route when animate and it is on top, else removes it
  // without a transition; nothing when unbound or no longer active.
  void close(bool animate = true);
  // The cancel test for long work: true once the source, the route or this
  // object is gone (and stays true), else whether the task was cancelled.
  bool isCancelled();
  // A cancel button inside the owned dialog: accepted only while it is on top.
  bool beginCancellation();
  // Stops watching the source and the privacy revision; does not close.
  virtual void dispose();

  // The owner ends the task itself: a later dismissal is no cancellation.
  void markFinished() { finished_ = true; }

  const SettingsTaskSource& source() const { return source_; }
  engine::Route* route() const { return route_.data(); }
  bool isBound() const { return bound_; }
  bool isClosed() const { return closed_; }
  bool isFinished() const { return finished_; }
  bool cancelled() const { return cancelled_; }
  bool isDisposed() const { return disposed_; }
  // The future of bind (ready when unbound).
  engine::Future<void> routeDone() const;

 protected:
  // Closes after the next frame unless the source is still allowed and
  // another route covers this one.
  void closeAfterFrame();
  bool routeIsTop() const;
  engine::Navigator* navigator() const { return navigator_.data(); }

 private:
  void privacyChanged();
  void sourceClosed();

  SettingsTaskSource source_;
  QPointer<engine::Navigator> navigator_;
  QPointer<engine::Route> route_;
  std::optional<engine::Future<void>> done_;
  bool bound_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool disposed_ = false;
  bool closeScheduled_ = false;
  CancelWatch unwatch_;
  engine::Subscription revisionSub_;
};

struct SettingsTaskConfirmOptions {
  std::optional<QString> cancelLabel{};
  std::optional<QString> detail{};
  QWidget* extra = nullptr;
  std::function<void(engine::Route*)> onRoute{};  // a lease's own, usually
  bool warning = false;
};

// A confirmation whose answer counts only if the source is still current once
// the dialog has fully closed: none when the source was not current, was lost
// meanwhile or the dialog went with it; else the dialog's own answer.
engine::Future<std::optional<bool>> showSettingsTaskConfirm(const SettingsTaskSource& source,
                                                            const QString& confirmLabel, const VaultGlyph& icon,
                                                            const QString& message, const QString& title,
                                                            SettingsTaskConfirmOptions options = {});

// A modal progress dialog owned like any owned route, whose content follows
// the value the task publishes. Subclasses make the content and draw values.
template<typename T>
class OwnedTaskPresentation : public OwnedSettingsRoute {
 public:
  OwnedTaskPresentation(SettingsTaskSource source, T initial)
      : OwnedSettingsRoute(std::move(source)), value_(std::move(initial)) {}

  // Pushes the dialog on the root navigator and binds it (with dismissal
  // tracking); completes once the dialog has left the navigator.
  engine::Future<void> show();
  // Publishes v unless disposed, closed or cancelled.
  void updateProgress(T v) {
    if (isDisposed() || isClosed() || cancelled()) return;
    value_.setValue(std::move(v));
  }
  // Marks finished and publishes v; closes unless the dialog is covered
  // while the task still owns its source (it closes once on top again).
  void complete(T v) {
    markFinished();
    value_.setValue(std::move(v));
    if (!isDisposed() && source().allowed() && !cancelled() && route() && !routeIsTop()) return;
    close();
  }
  const T& value() const { return value_.value(); }
  void dispose() override {
    valueSub_.cancel();
    OwnedSettingsRoute::dispose();
  }

 protected:
  // The dialog's content, made once; presentValue draws each value into it.
  virtual QWidget* createPresentation() = 0;
  virtual void presentValue(QWidget* content, const T& value) = 0;
  // Whether back, Escape and barrier taps may dismiss the dialog.
  virtual bool dismissible() const { return true; }

 private:
  void rebuild();

  engine::ValueNotifier<T> value_;
  engine::Subscription valueSub_;
  QPointer<QWidget> content_;
};

// How a presentation's dialog is pushed (shared by every T).
engine::Future<void> showOwnedPresentation(OwnedSettingsRoute* owner, QWidget* content, bool dismissible,
                                           std::function<void()> onCurrentChanged);

template<typename T>
engine::Future<void> OwnedTaskPresentation<T>::show() {
  content_ = createPresentation();
  presentValue(content_, value_.value());
  valueSub_ = value_.listen([this](const T&) { rebuild(); });
  return showOwnedPresentation(this, content_, dismissible(), [this] { rebuild(); });
}

template<typename T>
void OwnedTaskPresentation<T>::rebuild() {
  const bool top = route() && routeIsTop();
  if (isDisposed() || !source().allowed() || (isFinished() && top)) closeAfterFrame();
  if (content_) presentValue(content_, value_.value());
}

}  // namespace orlimar
