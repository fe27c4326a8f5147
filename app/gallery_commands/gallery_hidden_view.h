#pragma once

// Hidden-item visibility of a level: the bar above the content while hidden items show, and
// switching the visibility with the shell's consent.
//
// The shell's consent comes from the hidden view session of the nearest hidden scope: exclude
// is granted at once, include and only after authentication. Switching back to exclude inside
// a hidden tree pops the nested levels down to the one that lists the outermost hidden folder
// (to the section root when the tree is hidden by its flag); the level that comes to the top
// applies the visibility when its child route returns. A level on top of its navigator
// follows the session's own changes (an expired lease ends hidden viewing). UI thread only.

#include "engine/async/future.h"
#include "security/hidden_bar.h"
#include "security/hidden_items.h"

#include <QPointer>

#include <QCoro/QCoroTask>

namespace orlimar {

class GalleryCommands;

class GalleryHiddenView {
 public:
  explicit GalleryHiddenView(GalleryCommands& commands);
  ~GalleryHiddenView();
  GalleryHiddenView(const GalleryHiddenView&) = delete;
  GalleryHiddenView& operator=(const GalleryHiddenView&) = delete;

  // Asks the shell, then applies.
  engine::Future<void> setHiddenVisibility(HiddenVisibility visibility);
  // Applies a visibility the shell has granted.
  engine::Future<void> applyHiddenVisibility(HiddenVisibility visibility);

  // The visibility the shell's hidden view session grants now (exclude without a session).
  HiddenVisibility shellVisibility() const;
  // The bar above the level's content; hidden while the level excludes hidden items.
  HiddenVisibilityBar* bar() const { return bar_; }

 private:
  QCoro::Task<> runSet(HiddenVisibility visibility);
  QCoro::Task<> runApply(HiddenVisibility visibility);
  engine::Future<bool> requestHiddenVisibility(HiddenVisibility visibility);
  void showBar();
  // Follows the session's visibility while the level is on top of its navigator (the levels
  // below apply it when their child route returns).
  void followShell();

  GalleryCommands& commands_;
  QPointer<HiddenVisibilityBar> bar_;
  QMetaObject::Connection sessionConnection_;
  // The application of the session's latest change, awaited by a request it answered.
  engine::Future<void> following_;
};

}  // namespace orlimar
