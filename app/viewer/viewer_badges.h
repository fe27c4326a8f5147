#pragma once

// Small views the viewer lays over its pages: the motion-photo badge, the
// retry card of media that could not be loaded (kept clear of the bars),
// and the geometry of the desktop control layer of a playing video.

#include <QMargins>
#include <QRect>
#include <QWidget>

#include <functional>

#include "shell/feedback/snack_bar.h"

namespace orlimar {

class VaultFeedbackCard;

// A motion photo's badge: labelled, a dark pill with the icon and "LIVE";
// else the icon alone with a soft shadow.
class ViewerLiveBadge final : public QWidget {
  Q_OBJECT

 public:
  // Where a photo page carries it: 12 from the left, 56 below the top.
  static constexpr QPoint kPagePosition{12, 56};

  explicit ViewerLiveBadge(bool labeled, QWidget* parent = nullptr);
  bool labeled() const { return labeled_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool labeled_;
};

// The space a retry card keeps free: below the measured top bar (or, before
// it was measured, 72 px below the top inset) and above the bars' bottom
// inset while the bars show; only the safe insets while they are hidden.
QMargins viewerRetryCardSpace(bool chromeVisible, double headerHeight, double bottomInset, QMargins safeArea);

// The card of a page whose media could not be loaded: the message, a
// "Try again" action (busy while retrying) and the tone, at most 380 px
// wide, placed at alignment inside viewerRetryCardSpace.
class ViewerRetryCard final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 380;

  struct Fields {
    QString message{};
    VaultFeedbackTone tone = VaultFeedbackTone::error;
    std::function<void()> onRetry{};
    bool chromeVisible = true;
    bool retrying = false;
    double headerHeight = 0;
    double bottomInset = 0;
    Qt::Alignment alignment = Qt::AlignBottom | Qt::AlignHCenter;
  };

  explicit ViewerRetryCard(Fields fields, QWidget* parent = nullptr);
  void setFields(Fields fields);
  const Fields& fields() const { return fields_; }
  VaultFeedbackCard* card() const { return card_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  Fields fields_;
  VaultFeedbackCard* card_;
};

// Where the desktop control layer of a playing video lies in a video area:
// along the bottom, at least 168 px high (twice its 84 px button bar),
// above bottomInset, except in full screen where it reaches the edge.
QRect viewerVideoControlLayer(const QRect& area, double bottomInset, bool fullScreen);

}  // namespace orlimar
