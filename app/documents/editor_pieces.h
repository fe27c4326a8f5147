#pragma once

// Pieces an editor page is made of: the silent save when the application
// leaves the foreground, the Done button of the app bar, the question asked
// before unsaved edits are dropped, and closing the page's route.
// UI thread only.

#include "engine/async/future.h"

#include <QAbstractButton>
#include <QFont>

#include <functional>
#include <optional>

namespace orlimar {

namespace engine {
class Route;
}

enum class AppLifecycleState;

// Saves an editor with unsaved edits when the application is paused or
// hidden; a request made while a save runs waits for it, and is dropped
// when that save fails.
class EditorBackgroundSave {
 public:
  EditorBackgroundSave(std::function<bool()> isDirty, std::function<bool()> canSave, std::function<void()> save)
      : isDirty_(std::move(isDirty)), canSave_(std::move(canSave)), save_(std::move(save)) {}

  void lifecycle(AppLifecycleState state);
  // The save that ran ended with ok.
  void finished(bool ok);
  void dispose();
  bool isPending() const { return pending_; }

 private:
  void drain();

  std::function<bool()> isDirty_;
  std::function<bool()> canSave_;
  std::function<void()> save_;
  bool pending_ = false;
  bool disposed_ = false;
};

// The commit button of an editor's app bar: its label, or a check mark when
// compact or when the label does not fit maxWidth; a progress ring while busy.
class EditorCommitButton : public QAbstractButton {
 public:
  EditorCommitButton(const QString& label, bool busy, bool compact, int maxWidth, QWidget* parent = nullptr);
  bool showsCheckMark() const { return checkMark_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font_;
  bool checkMark_ = false;
  bool busy_ = false;
};

// "Discard changes?": true only when the user chose Discard; bound to the
// vault source of context.
engine::Future<std::optional<bool>> confirmEditorDiscard(QWidget* context);

// Closes route with result: pops it when it is current, removes it from
// beneath a page pushed above it; nothing for the first route or one that
// is gone.
void finishEditorRoute(engine::Route* route, bool result);

}  // namespace orlimar
