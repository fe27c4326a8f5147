#pragma once

// Scrolls a newly shown message into view, once per message, when revealing
// makes sense: after layout, while the application is in the foreground,
// while the message's route is on screen and its source is current.
//
//   auto* reveal = new VaultRevealFeedback(card, {.identity = message, .measureAgainstViewport = true});
//   ...
//   reveal->update({.identity = newMessage, ...});   // a new message reveals again
//
// The reveal object lives as long as the widget it reveals (its parent).

#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QVariantAnimation;

namespace orlimar {

enum class RevealAlignmentPolicy { keepVisibleAtEnd, keepVisibleAtStart, explicitAlignment };

struct RevealOptions {
  QVariant identity{};            // a new identity reveals again
  QVariant revision{};            // so does a new revision
  std::function<bool()> ready{};  // false: wait
  // Each notification arms a new attempt (the caller keeps it alive).
  engine::ValueNotifier<quint64>* availability = nullptr;
  bool active = true;
  bool measureAgainstViewport = false;
  bool waitForKeyboard = false;  // no on-screen keyboard on the desktop: never waits
  RevealAlignmentPolicy policy = RevealAlignmentPolicy::keepVisibleAtEnd;
  std::optional<QSize> layoutConstraints{};
};

class VaultRevealFeedback : public QObject {
 public:
  VaultRevealFeedback(QWidget* child, RevealOptions options);
  ~VaultRevealFeedback() override;

  // The view was built again with these fields.
  void update(RevealOptions options);
  bool revealed() const { return revealed_; }
  QWidget* child() const { return child_.data(); }

 private:
  void schedule();
  void syncWatch();
  void stopWatch();
  void availabilityChanged();
  void attempt();
  bool mayReveal() const;
  void reveal();

  QPointer<QWidget> child_;
  RevealOptions options_;
  bool revealed_ = false;
  bool queued_ = false;
  bool observing_ = false;
  engine::ValueNotifier<quint64>* watched_ = nullptr;
  engine::Subscription watchSub_;
  QMetaObject::Connection stateConnection_;
  std::optional<std::pair<bool, double>> lastMetrics_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Scrolls area so that rect (in child's coordinates) is visible under the
// policy; answers whether it scrolled. Animated over 220 ms unless the
// desktop asks for reduced motion.
bool revealInScrollArea(QScrollArea* area, QWidget* child, bool measure, RevealAlignmentPolicy policy);

}  // namespace orlimar
