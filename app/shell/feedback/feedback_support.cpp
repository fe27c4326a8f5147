/*
 * Provides two process-wide services behind free functions, along with a label and a section
 * lookup. One collects callbacks until the window repaints and then runs them from the event loop;
 * the other filters the application's key events while a used-up key is still held. Both are
 * created on first use, are not deleted and take no locks, so they belong to the GUI thread.
 */
#include "shell/feedback/feedback_support.h"

#include "engine/async/frame_scheduler.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/vault_source.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

#include <memory>
#include <set>
#include <vector>

namespace orlimar {

namespace {

// Post-frame callbacks that ride on the frames the window paints anyway.
class QuietFrames final : public QObject {
 public:
  void add(std::function<void()> callback) {
    engine::FrameScheduler& scheduler = engine::FrameScheduler::instance();
    QWidget* window = scheduler.window();
    if (!window) {
      scheduler.addPostFrameCallback(std::move(callback));
      return;
    }
    // The filter follows the scheduler's window. The QPointer turns null when the old window is
    // destroyed, so no filter is removed from a dead object.
    if (watched_ != window) {
      if (watched_) watched_->removeEventFilter(this);
      window->installEventFilter(this);
      watched_ = window;
    }
    pending_.push_back(std::move(callback));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == watched_.data() && !pending_.empty() &&
        (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint)) {
      // The frame is only about to be painted when the filter sees the event, so the callbacks are
      // moved on to ready_ and run later through the queue. A second event of the same frame finds
      // pending_ empty.
      for (auto& cb : pending_) ready_.push_back(std::move(cb));
      pending_.clear();
      if (!runQueued_) {
        runQueued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { runReady(); }, Qt::QueuedConnection);
      }
    }
    return false;
  }

 private:
  void runReady() {
    // Flag and list are reset before the callbacks run, so one that registers itself again waits
    // for another paint instead of extending this batch.
    runQueued_ = false;
    auto batch = std::move(ready_);
    ready_.clear();
    for (auto& cb : batch)
      if (cb) cb();
  }

  QPointer<QWidget> watched_;
  std::vector<std::function<void()>> pending_;
  std::vector<std::function<void()>> ready_;
  bool runQueued_ = false;
};

QuietFrames& quietFrames() {
  static auto* frames = new QuietFrames;  // lives for the process, like the scheduler
  return *frames;
}

int normalisedKey(int key) { return key == Qt::Key_Enter ? Qt::Key_Return : key; }

class HeldKeys final : public QObject {
 public:
  void swallow(int key) {
    // Installed with the first key and removed with the last, so key events pay for the filter
    // only while a key is held.
    if (keys_.empty()) qApp->installEventFilter(this);
    keys_.insert(key);
  }
  bool has(int key) const { return keys_.count(key) > 0; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    const QEvent::Type type = event->type();
    // Qt sends ShortcutOverride ahead of KeyPress, so it has to be caught too. For a fresh press
    // it already forgets the key, and the KeyPress behind it passes.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const int code = normalisedKey(key->key());
    if (!has(code)) return false;
    if (key->isAutoRepeat()) {
      // A repeat of the held key: nobody gets it, no shortcut fires for it.
      key->accept();
      return true;
    }
    if (type == QEvent::KeyRelease) {
      forget(code);  // the release ends the press
      return true;
    }
    forget(code);  // a new press of the key is a new action
    return false;
  }

 private:
  void forget(int key) {
    keys_.erase(key);
    if (keys_.empty()) qApp->removeEventFilter(this);
  }

  std::set<int> keys_;
};

HeldKeys& heldKeys() {
  static auto* keys = new HeldKeys;
  return *keys;
}

}  // namespace

void afterNextFrameQuietly(std::function<void()> callback) { quietFrames().add(std::move(callback)); }

// Keys are normalised here and in the filter, so an Enter that was swallowed also matches a
// Return.
void swallowHeldKey(int key) { heldKeys().swallow(normalisedKey(key)); }
bool isSwallowingHeldKey(int key) { return heldKeys().has(normalisedKey(key)); }

// Uses the context of Qt's own standard buttons; without a loaded translation the text stays
// "Close".
QString toolkitCloseLabel() { return QCoreApplication::translate("QPlatformTheme", "Close"); }

// For a label inside a section on a page, the label and the section find the scope and the page
// does not, so the section is returned. A different scope further out ends the climb as well.
QWidget* sectionHostOf(const QWidget* context) {
  VaultSectionScope* scope = context ? VaultSectionScope::of(context) : nullptr;
  if (!scope) return nullptr;
  // The provider is the outermost widget that still finds the same scope.
  const QWidget* host = context;
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (VaultSectionScope::of(w) != scope) break;
    host = w;
    // Tested after host is set, so a window can be the provider itself, but its parent is not
    // considered.
    if (w->isWindow()) break;
  }
  return const_cast<QWidget*>(host);
}

}  // namespace orlimar
