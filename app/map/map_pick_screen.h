#pragma once

// Choosing the place of one item on the runner's map: the user pans until the point sits under
// the fixed marker in the middle, or searches a place by name and picks a result, then saves. An
// item that has a place can have it removed. The page pops with the chosen WGS-84 position, with
// (kNoLatitude, kNoLatitude) to remove it, or with nothing when cancelled. UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/platform_views.h"
#include "engine/ui/route.h"
#include "map/map_datum.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QVBoxLayout;

namespace orlimar {

class FeedbackTextButton;
class FeedbackIconButton;
class VaultFeedbackCard;

struct MapPlaceResult {
  QString addr;
  int64_t lat = 0;  // WGS-84 micro-degrees
  int64_t lon = 0;
  QString name;
  bool operator==(const MapPlaceResult&) const = default;
};

inline constexpr int kMapSearchResultLimit = 12;

// The usable entries of a "search" reply (maps with a text name and address and a position on the
// globe), converted to WGS-84, at most 12. Null is no result.
std::vector<MapPlaceResult> parseMapSearch(const engine::Value& reply);
// The map's centre from a "center" reply: exactly two integers on the globe, converted to WGS-84.
std::optional<MicroDegrees> parseMapCenter(const engine::Value& reply);

class MapPickScreen final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kSearchDelay{400};
  static constexpr std::chrono::seconds kCenterTimeout{10};
  static constexpr std::chrono::seconds kSearchTimeout{15};

  explicit MapPickScreen(std::optional<MicroDegrees> initial, engine::PlatformViews* views = nullptr,
                         QWidget* parent = nullptr, engine::Clock& clock = engine::Clock::instance());
  ~MapPickScreen() override;

  // ---- what tests and the page's controls use
  QLineEdit* searchField() const { return query_; }
  QListWidget* resultList() const { return list_; }
  QWidget* saveButton() const;
  QWidget* removeButton() const;
  const std::vector<MapPlaceResult>& results() const { return results_; }
  bool preparing() const { return preparing_; }
  bool saving() const { return saving_; }
  bool searching() const { return placeSearching_; }
  QString feedbackText() const;
  void confirm();
  void cancel();
  void submitQuery();

 signals:
  void finished(std::optional<MicroDegrees> result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> prepareMap(std::shared_ptr<engine::MethodChannel> channel);
  QCoro::Task<> runSearch(QString q, quint64 generation);
  QCoro::Task<> runConfirm();
  void onQueryChanged(bool immediate);
  void queryEdited();
  void finish(std::optional<MicroDegrees> result, bool fromConfirm);
  bool pageCurrent() const;
  void refresh();
  void layoutOverlays();
  void applyTheme();
  void choose(int row);

  std::optional<MicroDegrees> initial_;
  engine::Clock& clock_;
  engine::Debouncer searchDebounce_;
  std::shared_ptr<engine::MethodChannel> channel_;
  std::shared_ptr<engine::MethodChannel> pendingChannel_;
  std::vector<MapPlaceResult> results_;
  bool placeSearching_ = false;
  bool searched_ = false;
  bool searchFailed_ = false;
  quint64 searchGeneration_ = 0;
  quint64 resultsGeneration_ = 0;
  bool preparing_ = true;
  bool prepareFailed_ = false;
  quint64 prepareAttempt_ = 0;
  bool saving_ = false;
  bool finished_ = false;
  bool pickFailed_ = false;
  bool disposed_ = false;
  QString lastQueryText_;
  bool lastComposing_ = false;
  bool composing_ = false;

  QWidget* map_ = nullptr;
  QWidget* marker_ = nullptr;
  QWidget* panel_ = nullptr;
  QLineEdit* query_ = nullptr;
  QProgressBar* progress_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  QListWidget* list_ = nullptr;
  FeedbackTextButton* save_ = nullptr;
  FeedbackIconButton* remove_ = nullptr;
  QAction* searchGlyph_ = nullptr;
  engine::Subscription themeSub_;
};

// Pushes the picker on context's navigator; completes with the page's result.
engine::Future<std::optional<MicroDegrees>> pickMapLocation(QWidget* context, std::optional<MicroDegrees> initial,
                                                            std::function<void(engine::Route*)> onRoute = {});

}  // namespace orlimar
