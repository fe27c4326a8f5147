#pragma once

// The search of a level: opening and closing the bar's state, every change of the text, the
// generations that make stale results harmless, the remembered draft, and name search.
//
//   search.enterSearch();                 // Ctrl+F, the search button
//   search.acceptSearchInput({u"ab"});     // the field's change handler
//   // 220 ms later runSearch("ab") asks the vault and publishes the ranked results
//
// The bar's views (app bar, field, mode strip, chips, result bodies) read the getters below; until
// they exist the field's value lives here. While a chip (an object query or a chosen place) is shown
// the field text starts with the chip marker U+200B; every reader removes it.
//
// Asynchronous work captures the search generations, the entry generation and the privacy epoch
// before each wait and drops its result when one of them moved on. UI thread only.

#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"
#include "vault/paged_catalog.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;
class GallerySearchBar;
class PhotoSearchBar;
class VaultSourceAccess;

// The value of the search field: its text, selection and input-method composing range (-1: none).
struct SearchFieldValue {
  QString text;
  int selectionStart = -1;
  int selectionEnd = -1;
  int composingStart = -1;
  int composingEnd = -1;

  bool composing() const { return composingStart >= 0 && composingEnd >= 0 && composingStart != composingEnd; }
};

// How a search in the Photos section finds photos (chosen on the bar's mode strip).
enum class PhotoSearchMode { automatic, name, description };

// The zero-width space in front of the field text while a chip is shown.
inline constexpr char16_t kSearchChipMarker = u'\u200B';
// text without any chip marker.
QString withoutChipMarker(const QString& text);
// value without any chip marker, its selection and composing range kept on the same visible text
// (an invalid selection becomes a caret at the end, an invalid composing range none).
SearchFieldValue withoutChipMarkers(const SearchFieldValue& value);

// A draft remembered while the level could not take input: resumed when the level becomes
// interactive again while its access still holds, else marked interrupted.
class PendingSearchInput {
 public:
  PendingSearchInput(QString text, std::unique_ptr<VaultSourceAccess> access);
  ~PendingSearchInput();
  PendingSearchInput(const PendingSearchInput&) = delete;
  PendingSearchInput& operator=(const PendingSearchInput&) = delete;

  const QString& text() const { return text_; }
  // Not disposed, never revoked, and the access authorised.
  bool authorized() const;
  // authorized and the access current.
  bool current() const;
  // Once only: stops listening and disposes the access.
  void dispose();

 private:
  void check();

  QString text_;
  std::unique_ptr<VaultSourceAccess> access_;
  QMetaObject::Connection listening_;
  bool revoked_ = false;
  bool disposed_ = false;
};

class GallerySearch {
 public:
  // The wait before a name search of the typed text; the further wait before the automatic
  // photo search of the same text; how long a deleted chip marker is put back; the bar's close.
  static constexpr std::chrono::milliseconds kDebounce{220};
  static constexpr std::chrono::milliseconds kAutomaticPhotoDelay{240};
  static constexpr std::chrono::milliseconds kChipGuard{800};
  static constexpr std::chrono::milliseconds kCloseAnimation{120};
  // The most results one name search shows: the vault answers with its best-scored matches (and
  // the first Chinese names for pinyin) up to this many, so that a wide query stays quick.
  static constexpr std::uint32_t kNameSearchLimit = 2000;

  explicit GallerySearch(GalleryCommands& commands);
  ~GallerySearch();
  GallerySearch(const GallerySearch&) = delete;
  GallerySearch& operator=(const GallerySearch&) = delete;

  // ---- the bar
  // Opens the bar (or, open already and not in select mode, focuses it). Nothing while the level
  // does not accept input.
  void enterSearch();
  // Closes the bar and resets every search state (photo and place search included) and the selection.
  void exitSearch();
  // exitSearch after the close animation; a second call while it runs does nothing.
  void exitSearchAnimated();
  bool closing() const { return closing_; }

  // ---- the text
  // The field's change handler: with an interactive level the text is searched (the remembered
  // draft is dropped); otherwise, while the application is in the background, it is remembered.
  void acceptSearchInput(const SearchFieldValue& value);
  // A change of the field text (the field already holds it).
  void onSearchChanged(const QString& text);
  // Empties the field and every query state, chips included; the mode stays.
  void clearSearchInput();
  const SearchFieldValue& field() const { return field_; }
  // Writes the field's value without reacting to it (the mode strip, the chips and the examples
  // set the text themselves and then decide what runs).
  void setFieldValue(const SearchFieldValue& value) { field_ = value; }
  // Where the field takes focus (the bar's view installs it).
  void setFocusField(std::function<void()> focus) { focusField_ = std::move(focus); }

  // ---- name search
  // Searches the level's folder for text (the debounced change, Enter, a retry); fallbackDelay is
  // the wait before the automatic photo search that may follow (none: at once).
  engine::Future<void> runSearch(const QString& text,
                                 std::optional<std::chrono::milliseconds> fallbackDelay = std::nullopt);
  // The vault's hidden mode for name search and import: 1 inside a hidden folder tree showing only
  // hidden items, else the level's hidden visibility (exclude 0, include 1, only 2).
  std::uint8_t nameSearchHiddenModeValue() const;
  // The search generation of a failed Files-section search while the bar is open and the field
  // still holds its text; none otherwise.
  std::optional<engine::Gen::Token> currentFileSearchFailure() const;
  // The failure view's retry: runs the search again while it still belongs to the current
  // generation and no composing runs; none otherwise.
  std::function<void()> fileSearchRetryAction();

  // ---- the hidden visibility changed: debouncers stop, generations advance and the search closes
  // with every query state cleared (photo and place search included).
  void resetForHiddenVisibility();
  // Gives the keyboard focus to the open search field.
  void focusSearchField();

  // ---- drafts
  void rememberSearchInput(const QString& text, const std::function<bool()>& isStillValid);
  void discardPendingSearchInput(bool interrupted = false);
  void interruptSearchInput(const QString& text);
  const PendingSearchInput* pendingSearchInput() const { return pending_.get(); }
  const std::optional<QString>& interruptedDraft() const { return interruptedDraft_; }
  void clearInterruptedDraft() { interruptedDraft_.reset(); }
  // The level became interactive again: a current draft that the field still holds resumes, any
  // other one the field holds is marked interrupted.
  void onGalleryVisible();

  // ---- tests that guard asynchronous search work
  std::function<bool()> captureSearchControl(bool coveredByOwnedRoute = false, bool querySpecific = true) const;
  std::unique_ptr<VaultSourceAccess> captureSearchSource(bool coveredByOwnedRoute = false, bool querySpecific = true);

  // ---- generations and input records
  engine::Gen::Token searchGen() const { return searchGen_.current(); }
  engine::Gen::Token photoSearchGen() const { return photoSearchGen_.current(); }
  engine::Gen::Token searchEntryGen() const { return searchEntryGen_.current(); }
  engine::Gen::Token bumpSearchGen() { return searchGen_.next(); }
  engine::Gen::Token bumpPhotoSearchGen() { return photoSearchGen_.next(); }
  void recordSearchInput();
  int searchInputSerial() const { return searchInputSerial_; }
  const QString& recordedSearchText() const { return recordedSearchText_; }
  // A chip was put into the field: a deleted marker is put back until the returned deadline.
  std::chrono::milliseconds armChipGuard();
  engine::Debouncer& debouncer() { return debouncer_; }

  // ---- shared query state
  const QString& lastQuery() const { return lastQuery_; }
  void setLastQuery(QString query) { lastQuery_ = std::move(query); }
  bool contentResultsShown() const { return contentResultsShown_; }
  void setContentResultsShown(bool shown) { contentResultsShown_ = shown; }
  PhotoSearchMode photoSearchMode() const { return mode_; }
  void setPhotoSearchMode(PhotoSearchMode mode) { mode_ = mode; }
  // The name results an automatic photo search starts from, with the load generation they came from.
  struct AutomaticNameResults {
    engine::Gen::Token loadGen = 0;
    VaultItemList items;
  };
  const std::optional<AutomaticNameResults>& automaticNameResults() const { return automaticNameResults_; }
  void clearAutomaticNameResults() { automaticNameResults_.reset(); }

  // ---- getters the bar's views and the other parts read
  bool searching() const;
  bool photoSearchSession() const;
  bool fileCommands() const;
  QString photoSearchInput() const;
  bool searchInputComposing() const { return field_.composing(); }
  bool searchDraftInterrupted() const;
  bool photoNameSearchPending() const;
  bool fileSearchPending() const;
  bool fileSearchActive() const;
  bool usesFileSearchList() const;
  // Search results replace the level's listing.
  bool searchMode() const;
  // Nothing is shown while the search is pending or its draft interrupted.
  bool searchSourceEmpty() const;

  // ---- the number of levels whose search bar is open (the shell follows it for its chrome)
  static engine::ValueNotifier<int>& galleryChromeDepth();
  // Counts or uncounts this level's bar; after every rebuild of the level.
  void syncGalleryChrome();
  // The level goes away.
  void dispose();

  // The bar as photo and place search see it (GalleryPhotoSearch::useSearchBar).
  PhotoSearchBar& photoBar();
  // The level is alive, on screen and takes input.
  bool levelInteractive() const;

 private:
  friend class GallerySearchBar;

  GalleryScreen& level() const;
  bool chipShown() const;
  void rebuild();
  void requestFieldFocus();
  void setFieldText(const QString& text);
  void resetQueryState();
  // Closes the bar's state without rebuilding.
  void closeBar();
  // Opens the bar's state without focusing the field (an object search started elsewhere).
  void openBar();
  // Ends the photo object query and every place state (a clear, a close, a mode change).
  void resetPhotoAndPlaceQuery();
  void onLifecycleChanged();
  QCoro::Task<> nameSearch(QString text, std::optional<std::chrono::milliseconds> fallbackDelay);
  QString normalisedFieldText() const;

  GalleryCommands& commands_;
  SearchFieldValue field_;
  std::function<void()> focusField_;
  bool closing_ = false;
  bool chromeCounted_ = false;
  bool disposed_ = false;
  engine::Gen searchEntryGen_;
  engine::Gen searchGen_;
  engine::Gen photoSearchGen_;
  engine::Debouncer debouncer_;
  engine::TimerHandle closeTimer_;
  QString lastQuery_;
  bool contentResultsShown_ = false;
  PhotoSearchMode mode_ = PhotoSearchMode::automatic;
  std::optional<std::chrono::milliseconds> chipGuardUntil_;
  std::optional<QString> interruptedDraft_;
  std::unique_ptr<PendingSearchInput> pending_;
  int searchInputSerial_ = 0;
  QString recordedSearchText_;
  std::optional<engine::Gen::Token> fileSearchFailureGen_;
  std::optional<AutomaticNameResults> automaticNameResults_;
  engine::Subscription lifecycleSub_;
  engine::Subscription privacySub_;
  std::unique_ptr<GallerySearchBar> photoBar_;
};

}  // namespace orlimar
