#pragma once

// The thumbnail size panel of a library level: a small dialog with a
// five-stop slider over the grid levels (1, 3, 5, 15 and 33 columns). Every
// move of the slider is written at once and must be acknowledged by the
// preference store within 5 s; the panel spins while a write runs and shows
// a failure card with Try again when one fails. It is bound to the level
// that opened it, so it closes when the level, the vault or the privacy
// state changes.
//
//   co_await showTileSize(level, settings);   // completes once the panel closed
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QSlider;

namespace orlimar {

class GalleryScreen;
class SettingsController;
class VaultButtonProgress;
class VaultFeedbackCard;

// The writes of one open panel. The counter orders the panel's own writes;
// the settings' grid revision tells when another place (a pinch, a zoom
// key) wrote the level since, which makes an older failure irrelevant.
class GalleryTileSizeWrites : public std::enable_shared_from_this<GalleryTileSizeWrites> {
 public:
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};

  struct Hooks {
    QPointer<QWidget> context;           // the level: source access and identity
    std::function<bool()> ownsGallery;   // the level that opened the panel is unchanged
    std::function<bool()> current;       // the panel may act (the app resumed, the panel owns its source)
    std::function<bool()> ownsPanel;     // the panel still shows: a failure goes inline
    std::function<bool()> leaseHolds;    // the panel's lease was not revoked
    std::function<void()> clearLeadPad;  // before the level changes
    std::function<void(const QString&)> reportElsewhere;  // the panel closed: the level's snack
    std::function<void()> changed;                        // saving or failed changed
  };

  GalleryTileSizeWrites(SettingsController& settings, Hooks hooks, engine::Clock& clock = engine::Clock::instance());

  // Writes the level nearest to value (a retry writes the stored level
  // again). Completes when the write ended; never fails.
  engine::Future<void> apply(double value, bool retry = false);

  bool saving() const { return saving_; }
  bool failed() const { return failed_; }
  int writes() const { return counter_; }
  int storedLevel() const;

 private:
  QCoro::Task<> write(double value, bool retry);
  void notify() const;

  QPointer<SettingsController> settings_;
  Hooks hooks_;
  engine::Clock& clock_;
  int counter_ = 0;
  bool saving_ = false;
  bool failed_ = false;
};

// The panel's content: title with spinner and close button, the slider
// between a single square and a grid, the column count, the failure card.
class GalleryTileSizePanel final : public QWidget {
  Q_OBJECT

 public:
  // `close` runs for the close button and Escape.
  GalleryTileSizePanel(std::shared_ptr<GalleryTileSizeWrites> writes, std::function<void()> close,
                       QWidget* parent = nullptr);

  QSlider* slider() const { return slider_; }
  VaultFeedbackCard* failureCard() const { return card_; }
  // Shows the stored level, the spinner and the failure card as they are now.
  void refresh();

 private:
  std::shared_ptr<GalleryTileSizeWrites> writes_;
  QLabel* caption_ = nullptr;
  QSlider* slider_ = nullptr;
  VaultButtonProgress* progress_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
};

// Opens the panel over the level; completes after it closed. Nothing
// happens when the level does not take input now or `settings` are not the
// level's own.
engine::Future<void> showTileSize(GalleryScreen& level, SettingsController& settings);

}  // namespace orlimar
