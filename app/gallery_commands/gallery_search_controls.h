#pragma once

// What the search bar's controls do: the guard every control runs through, the path of typed text,
// the Photos section's mode strip and its submission, the status lines' and empty bodies' actions,
// the smart search introduction, the example chips and the place token. The views
// (gallery_search_views.h) only draw the state and call these.
//
//   auto back = controls.searchControlAction([&] { search.exitSearchAnimated(); }, /*querySpecific*/ false);
//   controls.selectPhotoSearchMode(PhotoSearchMode::name);   // a mode chip
//   controls.submitPhotoSearch(fieldText);                   // Return, the Search button
//
// A control built for one state of the search is inert once that state moved on (another opening
// of the bar, another query, a privacy change, another vault). UI thread only.

#include "engine/async/future.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/place_list_port.h"

#include <QFont>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;

// What the mode strip is laid out from; equal inputs give equal metrics.
struct PhotoModeStripInputs {
  double width = 0;
  bool searchButton = false;  // text search mode or an object query: the Search button follows the chips
  QFont labelFont;            // the chips' labels
  QFont actionFont;           // the Search button's label
  QStringList labels;         // automatic, by name, text search, search
  Qt::LayoutDirection direction = Qt::LeftToRight;
  friend bool operator==(const PhotoModeStripInputs&, const PhotoModeStripInputs&) = default;
};

struct PhotoModeStripMetrics {
  PhotoModeStripInputs inputs;
  double height = 48;
  double chipMaxWidth = 44;
  double labelMaxWidth = 1;
  double actionWidth = 0;  // 0 without the Search button
};

// Narrower than this, the Search button is an icon.
inline constexpr double kCompactSearchWidth = 480;
PhotoModeStripMetrics photoModeMetrics(const PhotoModeStripInputs& inputs);

// What a Photos search without results shows in its body.
enum class PhotoEmptyBody {
  placeNoMatches,    // a place chosen, nothing typed: "No matches"
  smartSearchOff,    // visual search off: a title and a message, no actions
  issueTextModel,    // the text model was missing: set it up (and, with an object, search by the image only)
  issueFailed,       // the search failed: try again
  nothing,           // a draft or a search about to run: the status line says it
  nameNoMatches,     // no names matched: offer text search when something was typed
  descriptionIntro,  // text search mode, nothing typed: the introduction with the examples
  contentNoMatches,  // no photo matched the description: offer search by image
  objectNoMatches,   // no photo matched the object: adjust the selection or choose another photo
};

// What the Photos search's index and text-model status lines say.
enum class IndexStatusLine { none, indexing, preparing, paused, indexUpdated };
enum class TextModelStatusLine { none, preparingSetup, downloading, preparing, error, searching };

class GallerySearchControls {
 public:
  explicit GallerySearchControls(GalleryCommands& commands);
  ~GallerySearchControls();
  GallerySearchControls(const GallerySearchControls&) = delete;
  GallerySearchControls& operator=(const GallerySearchControls&) = delete;

  // ---- the guard
  // action, run only while the level takes input and the search is as it was now (with
  // querySpecific also the same query and field text).
  std::function<void()> searchControlAction(std::function<void()> action, bool querySpecific = true);

  // ---- typed text
  // The field's change (text with an input method's composing part, the control captured when the
  // bar was built): dropped once the control fails or the field moved on.
  void acceptSearchInput(const SearchFieldValue& value, const std::function<bool()>& control);
  // Every change of the field's value: a composition that just ended starts the automatic search.
  void onSearchEditingValueChanged();
  // Arrow-Down in the field; answers whether the key was taken. entryGen: the bar's opening.
  bool arrowDownFromField(bool repeat, engine::Gen::Token entryGen);
  // Moves the keyboard focus from the field to the results.
  void focusSearchResults();

  // ---- the mode strip
  void selectPhotoSearchMode(PhotoSearchMode mode, bool focusInput = true);
  engine::Future<void> selectTextPhotoSearch(bool submitCurrentQuery = false);
  // Readies text search (asking to download its model); true when it can be used now.
  engine::Future<bool> prepareTextPhotoSearch();
  bool preparingTextSearch() const { return preparingTextSearch_; }
  // The chip of text search takes no taps while its model downloads or is being set up.
  bool textSearchChipDisabled() const;
  // The Search button stands beside the strip (text search mode or an object query).
  bool searchButtonShown() const;
  // The Search button shows and takes taps.
  bool searchButtonVisible() const;
  bool searchButtonEnabled() const;

  // ---- submission
  void submitPhotoSearch(const QString& text);
  void retryPhotoSearch();
  engine::Future<void> retryPhotoSearchWithModel();

  // ---- status and the smart search introduction
  bool automaticTextSearchPending() const;
  IndexStatusLine indexStatusLine() const;
  TextModelStatusLine textModelStatusLine() const;
  engine::Future<void> enableSmartSearch();
  bool enablingSmartSearch() const { return enablingSmartSearch_; }
  bool smartSearchIntroCollapsed() const { return introCollapsed_; }
  void toggleSmartSearchIntro();

  // ---- result bodies
  PhotoEmptyBody photoEmptyBody() const;
  // An example chip: its text goes into the field (after a chip's marker) and is submitted.
  void applySearchExample(const QString& example);
  // The interrupted draft's Search button.
  void resumeInterruptedDraft();

  // ---- place chips and the token
  // The place chips above the results (none when they do not apply now).
  std::vector<GeoPlace> shownPlaceChips() const;
  std::optional<GeoPlace> loadingPlace() const;
  std::function<void()> geoPlaceAction(const GeoPlace& place);
  std::function<void()> removeGeoTokenAction();
  // Drops the chosen place, keeping the caret where it was in the visible text.
  void removeGeoToken();

  void dispose();

 private:
  GalleryScreen& level() const;
  GallerySearch& search() const;
  bool interactive() const;
  bool mounted() const;
  bool visualSearchEnabled() const;
  QCoro::Task<bool> prepareText();
  QCoro::Task<> selectText(bool submitCurrentQuery);
  QCoro::Task<> retryWithModel();
  QCoro::Task<> enableSmart();
  QCoro::Task<> choosePlace(GeoPlace place);

  GalleryCommands& commands_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool searchWasComposing_ = false;
  bool preparingTextSearch_ = false;
  bool enablingSmartSearch_ = false;
  bool introCollapsed_ = false;
};

}  // namespace orlimar
