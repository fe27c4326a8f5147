#pragma once

// The full-screen page on which the user chooses what to search for in one photo: the photo fitted
// to the view with the detected objects outlined; a click selects an object (its precise outline
// from the segmenter), clicking the selection again steps to the next outline and finally clears
// it, a click elsewhere segments that spot, and a drag draws a box. A word may be added; submitting
// pops the page with an ObjectSearchSelection, cancelling pops it with nothing. The page closes
// itself, without a result, once its source is no longer authorised.
//
//   ObjectSearchPageParams params{.image = photo, .session = analysis, ...};
//   auto chosen = co_await pushObjectSearchPage(context, std::move(params));
//
// Detection and encoding run in the analysis while the page is open; the page follows them.
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "gallery_commands/visual_search_port.h"
#include "vsearch/object_query.h"
#include "vsearch/object_search_overlay.h"

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLineEdit;

namespace orlimar {

class CircularSpinner;
class FeedbackIconButton;
class FeedbackTextButton;
class KitText;
class VaultEscapeScope;

namespace engine {
class Route;
}

struct ObjectSearchPageParams {
  QImage image;
  std::shared_ptr<ObjectQueryAnalysis> session;
  std::optional<QString> initialText;
  std::function<engine::Future<std::shared_ptr<Segmenter>>()> obtainSegmenter;
  std::function<bool()> isAuthorized;
};

// In the order of the hint list.
enum class ObjectSelectionStatus {
  detecting,
  detectionUnavailable,
  noObjects,
  instructions,
  precisionUnavailable,
  selected,
  selectedFallback
};

// One outline derived for a selection, in image pixels, with the decoder's predicted IoU.
struct ObjectLevel {
  QRectF box;
  std::shared_ptr<const Contour> contour;
  double score = 0;
};

class ObjectSearchPage : public QWidget {
  Q_OBJECT

 public:
  explicit ObjectSearchPage(ObjectSearchPageParams params, QWidget* parent = nullptr);
  ~ObjectSearchPage() override;

  // What the page shows now (read by its frame and by tests).
  ObjectSelectionStatus selectionStatus() const;
  QString selectionHint() const;
  std::optional<QRectF> selectedRect() const;
  const std::vector<ObjectLevel>& levels() const { return levels_; }
  int level() const { return level_; }
  double zoom() const { return zoom_; }
  QPointF pan() const { return pan_; }
  bool gestureActive() const { return gestureActive_; }
  std::optional<QRectF> dragRect() const { return dragRect_; }
  bool precisionUnavailable() const { return precisionUnavailable_; }
  bool hasSegmenter() const { return segmenter_ != nullptr; }
  bool sourceLost() const { return sourceLost_; }
  bool compact() const;
  // The painter the image area draws with now.
  ObjectSearchPainter painter();
  // Where an image point lies in the image area.
  QPointF toView(QPointF imagePoint) const;
  QPointF toImage(QPointF viewPoint) const;
  QWidget* imageArea() const;

  // Zooms around a point of the image area as a two-finger gesture would (scale relative to the
  // zoom at the gesture's start), then ends the gesture.
  void zoomBy(double factor, QPointF focal);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Canvas;
  class Frame;
  class HintView;
  class Indicator;
  class SubmitButton;
  friend class Canvas;
  friend class Frame;

  struct Derived {
    std::vector<ObjectLevel> levels;
    int best = 0;
  };

  // ---- state
  bool mounted() const { return !disposed_; }
  bool sourceAvailable() const;
  bool canInteract() const;
  std::optional<QRectF> maskBox() const;
  std::shared_ptr<const Contour> contour() const;
  std::optional<QRectF> restoredBox() const;
  const std::vector<DetectedBox>& boxes() const;
  std::shared_ptr<const Contour> decimatedContour();

  void submit();
  void closePage(std::optional<ObjectSearchSelection> result = std::nullopt);
  void clearSelection();
  void clearPromptFields();
  void cancelGesture(bool notify = true);
  std::optional<Derived> deriveLevels(std::optional<int> selIdx, std::optional<QRectF> manual,
                                      std::optional<QPointF> point);
  void applyDerived(const Derived& derived);
  void markSegmenterUnavailable(const std::optional<QString>& error = std::nullopt);
  void clearUnbackedPoint();
  void attachSegmenter();
  void onSourceChanged();
  QPointF clampPan(QPointF pan, double zoom) const;
  void beginBox(QPointF position, bool longPress = false);
  void updateBox(QPointF position);
  void finishBox();
  void onScaleStart(QPointF focal);
  void onScaleUpdate(QPointF focal, int pointers, double scale);
  void onScaleEnd();
  void onTap(QPointF position);
  bool hitSelection(QPointF imagePoint) const;
  void relayoutImage(QSize size);
  void refresh();

  // ---- frame
  void layoutFrame();
  void handleFrameKey(QKeyEvent* event, bool& consumed);
  void cancelFromKeyboard();
  void rebuildHints();
  bool topBarNarrow() const;
  bool bottomBarNarrow() const;

  QImage image_;
  std::shared_ptr<ObjectQueryAnalysis> session_;
  std::function<engine::Future<std::shared_ptr<Segmenter>>()> obtainSegmenter_;
  std::function<bool()> isAuthorized_;

  std::optional<int> selIdx_;
  std::optional<QRectF> manual_;
  std::optional<QPointF> point_;
  std::vector<ObjectLevel> levels_;
  int level_ = 0;
  bool restoring_ = true;
  std::shared_ptr<Segmenter> segmenter_;
  bool precisionUnavailable_ = false;
  bool detecting_ = false;
  bool closing_ = false;
  bool sourceLost_ = false;
  bool disposed_ = false;
  int gestureGen_ = 0;
  std::optional<QPointF> dragStart_;
  std::optional<QRectF> dragRect_;
  bool longPress_ = false;
  bool gestureActive_ = false;
  double zoom_ = 1;
  QPointF pan_;
  double zoomAtStart_ = 1;
  QPointF panAtStart_;
  QPointF focalAtStart_;
  QSize viewSize_{1, 1};
  double fit_ = 1;
  QPointF baseOffset_;

  std::shared_ptr<const Contour> decimatedFrom_;
  std::shared_ptr<const Contour> decimated_;
  std::array<QString, 7> hints_;

  Frame* frame_ = nullptr;
  VaultEscapeScope* scope_ = nullptr;
  Canvas* canvas_ = nullptr;
  FeedbackIconButton* closeButton_ = nullptr;
  Indicator* indicator_ = nullptr;
  HintView* hint_ = nullptr;
  KitText* title_ = nullptr;
  FeedbackIconButton* clearIcon_ = nullptr;
  FeedbackTextButton* clearText_ = nullptr;
  QLineEdit* field_ = nullptr;
  SubmitButton* submit_ = nullptr;
  QTimer sourceWatch_;
  engine::Subscription privacySub_;
  engine::Subscription themeSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Pushes the page over context's navigator as a full-screen dialog: the selection, or none when it
// was closed without one (also when there is no navigator).
engine::Future<std::optional<ObjectSearchSelection>> pushObjectSearchPage(QWidget* context,
                                                                          ObjectSearchPageParams params);

}  // namespace orlimar
