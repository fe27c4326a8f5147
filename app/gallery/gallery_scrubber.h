#pragma once

// The timeline scrubber: a handle down the right edge of the timeline grid.
// Dragging it moves the view through the whole timeline at once (the paged
// one too: it needs only the sections, never the items) while a bubble names
// the month, or the year at 33 columns, of the place reached; between drags
// the handle follows the scroll position.
//
//   auto* scrubber = new GalleryScrubber(*grid, [this](double y) { jumpTo(y); }, clock, this);
//   scrubber->setActive(timelineShown);      // shows it from 30 items on
//   scrubber->followScroll(offset, maxExtent);
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "gallery/sectioned_extent.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class GalleryGridView;

// The item a handle at `fraction` of its track stands for: fraction × (count − 1)
// rounded half away from zero, the fraction clamped to [0, 1]; 0 without items.
qint64 scrubIndexForFraction(double fraction, qint64 count);
// The handle position that follows a scroll offset.
double scrubFractionForOffset(double offset, double maxExtent);
// The content y of the top of the row that holds `index` in a grid of
// `columns` columns `gridWidth` wide in these sections (none: the flat grid);
// no lead pad is counted. 0 without a width or columns.
double scrubTopOffset(const std::vector<GallerySection>* sections, qint64 index, int columns, double gridWidth);
// The time of the section that holds `index`; none without sections or time.
std::optional<qint64> scrubSectionTime(const std::vector<GallerySection>* sections, qint64 index);
// The bubble's text for `index`: the month and year (or the year) of the
// section that holds it in the language, "—" without sections or time.
QString scrubLabel(const std::vector<GallerySection>* sections, qint64 index, bool yearly, const QString& language);

class GalleryScrubber final : public QObject {
 public:
  static constexpr int kMinItems = 30;
  static constexpr int kThumbWidth = 32;
  static constexpr int kThumbHeight = 46;
  static constexpr int kThumbRight = 3;
  static constexpr int kBubbleRight = 40;
  static constexpr std::chrono::milliseconds kLabelClear{600};

  // `jump` moves the grid to a content offset as the level's own jump (it
  // clamps to the scroll range).
  GalleryScrubber(GalleryGridView& grid, std::function<void(double)> jump,
                  engine::Clock& clock = engine::Clock::instance(), QObject* parent = nullptr);
  ~GalleryScrubber() override;

  // Whether the level shows the scrubber (its timeline outside search); it
  // appears from kMinItems items on.
  void setActive(bool active);
  bool isShown() const;
  // The scroll position moved; the handle follows it unless a drag holds it.
  void followScroll(double offset, double maxExtent);
  // The layout or the size changed.
  void relayout();

  // Moves the handle to a fraction of its track and the view with it.
  void jumpToFraction(double fraction);
  // A drag ended: the label clears after kLabelClear.
  void endScrub();

  engine::ValueNotifier<double>& fraction() { return fraction_; }
  engine::ValueNotifier<std::optional<QString>>& label() { return label_; }
  bool scrubbing() const { return label_.value().has_value(); }
  double trackLength() const;
  QWidget* thumb() const { return thumb_; }
  QWidget* bubble() const { return bubble_; }

 private:
  void place();
  QString labelFor(const std::vector<GallerySection>* sections, qint64 index, bool yearly);

  GalleryGridView& grid_;
  std::function<void(double)> jump_;
  engine::ValueNotifier<double> fraction_{0.0};
  engine::ValueNotifier<std::optional<QString>> label_;
  engine::Debouncer labelClear_;
  bool active_ = false;
  QWidget* thumb_ = nullptr;
  QWidget* bubble_ = nullptr;
  std::vector<engine::Subscription> subs_;
  QHash<qint64, QString> labels_;  // by section time, negated when yearly (0: no time)
  QString labelsLanguage_;
};

}  // namespace orlimar
