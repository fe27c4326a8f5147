#pragma once

// Hidden entries in the password list: the shell's hidden view session (the
// one the library sections share), the bar shown while hidden entries are
// visible, and the two choices of the more menu.
//
//   hidden_ = new PasswordHiddenView(this, [this](HiddenVisibility v) { adoptVisibility(v); });
//   layout->addWidget(hidden_->bar());
//   const bool granted = co_await hidden_->request(HiddenVisibility::only);
//
// The session is found through the screen's hidden scope once the screen's
// creator has placed it; from then on every change of the session (a grant,
// "End viewing", an expired lease) reaches adopt. UI thread only.

#include "engine/async/future.h"
#include "security/hidden_items.h"
#include "shell/feedback/menu_actions.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

namespace orlimar {

class HiddenVisibilityBar;

class PasswordHiddenView final : public QObject {
  Q_OBJECT

 public:
  PasswordHiddenView(QWidget* screen, std::function<void(HiddenVisibility)> adopt);
  ~PasswordHiddenView() override;

  // The session of the screen's scope, or null.
  HiddenViewSession* session() const;
  // The visibility the session grants now (exclude without one).
  HiddenVisibility sessionVisibility() const;
  // Asks the session; exclude is granted without one, the others are not.
  engine::Future<bool> request(HiddenVisibility visibility);

  // "Show hidden files" and "Show only hidden files" under the "Hidden"
  // label, or nothing when there is no session or the settings hide the
  // hidden-view controls. choose runs with the entry's visibility.
  std::vector<VaultSheetAction> menuChoices(HiddenVisibility current,
                                            std::function<void(HiddenVisibility)> choose) const;

  // Nothing while the visibility is exclude; its button asks for exclude.
  HiddenVisibilityBar* bar() const { return bar_; }
  void showVisibility(HiddenVisibility visibility);

 private:
  void connectSession();

  QPointer<QWidget> screen_;
  std::function<void(HiddenVisibility)> adopt_;
  HiddenVisibilityBar* bar_ = nullptr;
  QPointer<HiddenViewSession> session_;
  QMetaObject::Connection sessionConnection_;
};

}  // namespace orlimar
