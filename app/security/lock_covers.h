#pragma once

// The opaque covers that stand in front of content the user must not see.
//
//   auto* cover = new PrivacyCover(actions);        // the branded cover
//   auto* shield = new BackgroundPrivacyShield(child);   // covers the window in the background
//
// PrivacyCover is the branded full-area cover: the lock badge, the product
// name and "Your content is hidden", with an optional column of actions. The
// app lock shows it with unlock actions, hidden pages and the content guard
// without. BackgroundPrivacyShield wraps the root view's app lock and lays a
// cover over the whole window whenever the application is not in the
// foreground.
//
// CoverSlot puts a cover into the Covers layer of the window's overlay, so it
// lies above every route, dialog, menu and sheet, and nothing beneath takes
// input. UI thread only.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "engine/async/subscription.h"
#include "engine/ui/input_block.h"
#include "security/app_lifecycle.h"

class QLabel;
class QScrollArea;

namespace orlimar {

namespace engine {
class OverlayEntry;
}

// ---- The cover ---------------------------------------------------------------------------

class PrivacyCover final : public QWidget {
  Q_OBJECT

 public:
  // actions (optional, ownership taken) stand 32 pixels below the message.
  explicit PrivacyCover(QWidget* actions = nullptr, QWidget* parent = nullptr);
  ~PrivacyCover() override;

  QWidget* actions() const { return actions_; }
  QString title() const;
  QString message() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void restyle();

  QScrollArea* scroll_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QWidget* actions_ = nullptr;
  engine::Subscription themeSub_;
};

// ---- Showing a cover ------------------------------------------------------------------

// Shows one cover for host: in the Covers layer of host's overlay when host
// lies in one, else as host's own top child over child (which then takes no
// input). Slots of a higher rank stay above those of a lower rank in the same
// overlay: the background shield (rank 2) lies above the app lock (rank 1).
class CoverSlot {
 public:
  enum Rank { contentRank = 0, appLockRank = 1, shieldRank = 2 };

  // Takes ownership of cover (unparented).
  CoverSlot(QWidget* host, QWidget* child, QWidget* cover, int rank);
  ~CoverSlot();
  CoverSlot(const CoverSlot&) = delete;
  CoverSlot& operator=(const CoverSlot&) = delete;

  void setShown(bool shown);
  bool isShown() const { return shown_; }
  QWidget* cover() const { return cover_.data(); }
  // Places the fallback cover over host again (host calls it when resized).
  void relayout();

 private:
  void mount();
  void unmount();
  static std::vector<CoverSlot*>& registry();

  QPointer<QWidget> host_;
  QPointer<QWidget> child_;
  QPointer<QWidget> cover_;
  int rank_;
  bool shown_ = false;
  std::unique_ptr<engine::OverlayEntry> entry_;
  engine::InputBlock fallbackBlock_;
};

// ---- The background shield ------------------------------------------------------------

// Whether the background shield covers the window for a lifecycle state: not
// before any state is known nor when resumed; when inactive only while the
// runner's lock bridge is not ready; always when hidden, paused or detached.
bool shieldNeedsCover(std::optional<AppLifecycleState> state, bool bridgeReady);

class BackgroundPrivacyShield final : public QWidget {
  Q_OBJECT

 public:
  // Takes ownership of child, which fills the shield.
  explicit BackgroundPrivacyShield(QWidget* child, QWidget* parent = nullptr);
  ~BackgroundPrivacyShield() override;

  QWidget* child() const { return child_; }
  bool isCovered() const { return covered_; }
  PrivacyCover* cover() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void recompute();

  QWidget* child_;
  bool covered_ = false;
  std::unique_ptr<CoverSlot> slot_;
  engine::Subscription lifecycleSub_;
  engine::Subscription bridgeSub_;
};

}  // namespace orlimar
