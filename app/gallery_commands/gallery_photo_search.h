#pragma once

// Photo search by text and by object, on the visual search service (visual_search_port.h): when a
// search runs (an automatic start after a name search waits and proceeds only while it is still
// allowed), which items it may return (hidden visibility, pending deletes, a chosen place), how
// the hits are ranked against the name results, and the issue the status line shows when the
// text model is missing or the search failed.
//
//   commands.photoSearch().searchByText(u"red car"_s);             // Enter in description mode
//   commands.photoSearch().searchByText(text, 240ms);              // after a name search
//   if (auto f = commands.photoSearch().currentFeedback()) ...;    // the status line
//
// The results go to the search bar's searchResults (names first, then the photo hits); the bar
// shows them through GalleryPlaceSearch::searchWithGeo. Every content query runs under a new
// photo-search generation and is dropped at its next wait once that generation moved on. UI
// thread only.

#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "engine/async/subscription.h"
#include "gallery_commands/photo_search_bar.h"
#include "gallery_commands/visual_search_port.h"
#include "security/hidden_items.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;

// The region of image cropped and scaled so that its longer side is at most maxPixel, as PNG; none
// when the region (clamped to the image) is empty or the encoder gives nothing. Throws
// std::invalid_argument naming "maxPixel" when it is below 1.
std::optional<QByteArray> cropToPng(const QImage& image, const QRectF& region, int maxPixel = 512);

// Why a photo search shows no results.
enum class PhotoSearchIssue { none, failed, textModel };

// The last outcome of a photo search, for the status line.
struct PhotoSearchFeedback {
  engine::Gen::Token gen = 0;
  PhotoSearchIssue issue = PhotoSearchIssue::none;
  bool lowConfidence = false;
  bool indexIncomplete = false;
};

// What a photo search may return: never the excluded ids; only the included ones when given.
struct SemanticVisibility {
  QStringList exclude;
  std::optional<QStringList> include;
};

class GalleryPhotoSearch {
 public:
  // At most this many weak hits are shown when nothing else matched.
  static constexpr int kLowConfidenceCount = 24;
  // Strong hits below this share of the best score join the weak ones.
  static constexpr double kStrongCut = 0.75;

  explicit GalleryPhotoSearch(GalleryCommands& commands);
  ~GalleryPhotoSearch();
  GalleryPhotoSearch(const GalleryPhotoSearch&) = delete;
  GalleryPhotoSearch& operator=(const GalleryPhotoSearch&) = delete;

  // A given delay (also zero) marks an automatic start.
  void searchByText(const QString& text, std::optional<std::chrono::milliseconds> delay = std::nullopt);
  // Forgets the hidden media ids cached for visual search.
  void forgetVisualHiddenIds();
  // What the search input asks of photo search (stubs until it lands).
  // A photo content query of the current photo-search generation is in flight.
  bool searchBusy() const;
  // The text of that running content query.
  QString runningContentQueryText() const;
  // An object query (its chip) is active.
  bool hasObjectQuery() const;
  // The automatic photo text search may follow a name search.
  bool automaticTextSearchReady() const;
  // Runs the object query again without text.
  void rerunObjectOnly();

  // ---- the search bar (photo_search_bar.h); a detached one until the search part installs its own
  void useSearchBar(PhotoSearchBar* bar);
  PhotoSearchBar& bar() const { return *bar_; }

  // ---- object queries
  // The object page's submit: the photo, the chosen region and the typed text.
  void submitObjectQuery(ObjectQuerySession session);
  // Runs the object query with text (none: the object alone); nothing without a region.
  void searchObjectWithText(const std::optional<QString>& text);
  // Ends the object query (cleared input, closed bar, the mode strip, hidden visibility).
  void endObjectQuery();
  const std::optional<ObjectQuerySession>& objectSession() const { return objectSession_; }
  // The chip's picture of the object (PNG); empty without an object query.
  const QByteArray& queryThumb() const { return queryThumb_; }
  // The object page is open.
  void setObjectSearchOpen(bool open) { objectSearchOpen_ = open; }

  // ---- getters
  // The bar is open in the Photos section, in automatic mode, without an object query.
  bool automaticPhotoSearch() const;
  // Visual search is on, the text model's status is ready and the shared controller has it loaded.
  bool enabledTextSearchReady() const;
  // The visual index is still being built or paused: hits may be missing.
  bool photoIndexIncomplete() const;
  // An object query whose typed text has not run with the object yet.
  bool photoObjectSearchDraft() const;
  // The feedback of the current photo-search generation while items are shown; none otherwise.
  std::optional<PhotoSearchFeedback> currentFeedback() const;
  const std::optional<PhotoSearchFeedback>& feedback() const { return feedback_; }

  // ---- lifecycle
  // The text model's status changed (also run when the level becomes visible).
  void onTextSearchStatusChanged();
  // What visual search may return under the level's hidden visibility.
  engine::Future<SemanticVisibility> semanticVisibilityFilter();
  void dispose();

 private:
  struct RunningContentQuery {
    engine::Gen::Token gen = 0;
    QString text;
    bool keepsResults = false;
    bool usesText = false;
  };
  using Body = std::function<QCoro::Task<>(engine::Gen::Token gen)>;
  using NameResults = std::optional<std::pair<engine::Gen::Token, VaultItemList>>;

  GalleryScreen& level() const;
  bool mounted() const;
  bool currentContentQuery(engine::Gen::Token gen) const;
  bool textSearchAllowed(engine::Gen::Token gen, bool automatic) const;
  void runContentQuery(Body body, bool usesText, const QString& description, std::optional<QString> input = {},
                       bool keepsResults = false);
  QCoro::Task<> contentQuery(Body body, engine::Gen::Token gen, QString description, bool keepsResults);
  QCoro::Task<> textQuery(QString text, std::optional<std::chrono::milliseconds> delay, engine::Gen::Token gen,
                          bool automatic, bool keepsResults, NameResults names);
  QCoro::Task<> searchByTextInner(QString text, engine::Gen::Token gen, bool automatic, bool keepsResults,
                                  NameResults names);
  QCoro::Task<> objectQuery(ObjectQuerySession session, std::optional<QString> text, engine::Gen::Token gen,
                            QByteArray thumb);
  QCoro::Task<> runObjectQuery(QImage image, ObjectQuerySession session, QRectF region, std::optional<QString> text,
                               engine::Gen::Token gen, QByteArray thumbPng);
  QCoro::Task<> showHitResults(std::vector<SearchHit> hits, QString displayText, engine::Gen::Token gen,
                               bool incomplete, double minScore, NameResults names,
                               std::optional<ObjectQuerySession> session, QByteArray thumb,
                               std::optional<QSet<QString>> withinIds);
  QCoro::Task<SemanticVisibility> visibilityFilter();
  QCoro::Task<std::shared_ptr<VisualSearchController>> ensureVisualReady();
  void projectContentSearch(const QString& text, VaultItemList items, std::optional<ObjectQuerySession> session,
                            QByteArray thumb);
  void setPhotoSearchIssue(PhotoSearchIssue issue, engine::Gen::Token gen, std::optional<QString> description = {},
                           bool keepsResults = false);
  double minScore(bool text) const;

  GalleryCommands& commands_;
  DetachedPhotoSearchBar detached_;
  PhotoSearchBar* bar_ = &detached_;
  bool disposed_ = false;
  std::optional<RunningContentQuery> running_;
  std::optional<PhotoSearchFeedback> feedback_;
  std::optional<ObjectQuerySession> objectSession_;
  QByteArray queryThumb_;
  bool objectSearchOpen_ = false;
  std::optional<QStringList> visualHiddenIds_;
  HiddenVisibility visualHiddenIdsVisibility_ = HiddenVisibility::exclude;
  engine::Subscription textStatusSub_;
};

}  // namespace orlimar
