#pragma once

// The one-time code of an account whose two-factor key is valid: the code,
// the seconds left in its period as a ring, and a copy button.
//
//   auto* tile = new TotpTile(*TotpKey::tryParse(keyText), [this] { copyCode(); });
//
// The tile computes the code itself, once per period, and ticks every second
// while it is shown (a covered or hidden page does not tick; it is current
// again at once when shown). Copying is the owner's business. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/subscription.h"
#include "password/totp.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace orlimar {

class FeedbackIconButton;
class TotpRing;

class TotpTile : public QWidget {
 public:
  TotpTile(TotpKey key, std::function<void()> onCopy, QWidget* parent = nullptr);
  ~TotpTile() override;

  // A different key: the next refresh computes its code.
  void setKey(TotpKey key);
  // Reads the clock and updates code, ring and seconds.
  void refresh();

  QString code() const { return code_; }
  int remaining() const { return remaining_; }
  bool ticking() const { return ticker_.isActive(); }
  FeedbackIconButton* copyButton() const { return copy_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void syncTicker();
  void fitCode();

  TotpKey key_;
  std::function<void()> onCopy_;
  std::optional<qint64> counter_;
  QString code_;
  int remaining_ = 0;
  engine::TimerHandle ticker_;
  QLabel* caption_ = nullptr;
  QLabel* codeLabel_ = nullptr;
  TotpRing* ring_ = nullptr;
  FeedbackIconButton* copy_ = nullptr;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
