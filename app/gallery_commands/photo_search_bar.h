#pragma once

// What photo and place search read and change of the level's search bar: whether it is open in
// the Photos section, its text and mode, the generations that make stale results harmless, the
// shared query state and the shown results. The search part installs its bar with
// GalleryPhotoSearch::useSearchBar; until then a detached bar keeps the same state on its own.
//
// UI thread only.

#include "engine/async/gen.h"
#include "vault/paged_catalog.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace orlimar {

class PhotoSearchBar {
 public:
  virtual ~PhotoSearchBar() = default;

  // The bar is open in the Photos section.
  virtual bool photoSearchSession() const = 0;
  // The field text without the chip marker.
  virtual QString photoSearchInput() const = 0;
  // The mode strip: automatic (names, then photos), name only, or description only.
  virtual bool automaticMode() const = 0;
  virtual bool descriptionMode() const = 0;
  // An input method is composing in the field.
  virtual bool composing() const = 0;
  // The bar is closing.
  virtual bool closing() const = 0;
  // A draft was interrupted while the level was covered.
  virtual bool draftInterrupted() const = 0;
  // A Photos-section name search is debounced or running.
  virtual bool nameSearchPending() const = 0;
  // The level takes input (shown, current, not locked).
  virtual bool levelInteractive() const = 0;

  virtual engine::Gen::Token searchEntryGen() const = 0;
  virtual engine::Gen::Token photoSearchGen() const = 0;
  virtual engine::Gen::Token bumpPhotoSearchGen() = 0;
  // A name search still in flight is dropped.
  virtual void bumpSearchGen() = 0;
  // Stops the debounce in front of the name search.
  virtual void cancelSearchDebounce() = 0;

  virtual QString lastQuery() const = 0;
  virtual void setLastQuery(const QString& query) = 0;
  // Photo (content) results are shown for lastQuery.
  virtual bool contentResultsShown() const = 0;
  virtual void setContentResultsShown(bool shown) = 0;
  // The results the search shows, in search order (null: none).
  virtual VaultItemList searchResults() const = 0;
  virtual void setSearchResults(VaultItemList results) = 0;
  // The name results an automatic photo search follows, with the load generation they came from.
  virtual std::optional<std::pair<engine::Gen::Token, VaultItemList>> automaticNameResults() const = 0;
  virtual void clearAutomaticNameResults() = 0;

  // Opens the bar without focusing it (an object search started elsewhere).
  virtual void openBar() = 0;
  // Writes the field with the cursor at its end; with a chip the chip marker leads and a deleted
  // marker is put back for a while.
  virtual void showFieldText(const QString& text, bool chip) = 0;
  virtual void focusField() = 0;
  // Runs the name search of text at once.
  virtual void runNameSearch(const QString& text) = 0;
  // A test that holds while the bar, the level and the query context stay as they are now (the
  // text may change).
  virtual std::function<bool()> captureControl() = 0;
};

// A bar of its own, for a level whose search part has not installed one (and for tests).
class DetachedPhotoSearchBar final : public PhotoSearchBar {
 public:
  bool session = false;
  QString input;
  bool automatic = true;
  bool description = false;
  bool isComposing = false;
  bool isClosing = false;
  bool interrupted = false;
  bool namePending = false;
  bool interactive = true;
  engine::Gen entryGen;
  engine::Gen photoGen;
  engine::Gen nameGen;
  QString query;
  bool contentShown = false;
  VaultItemList results;
  std::optional<std::pair<engine::Gen::Token, VaultItemList>> nameResults;
  QString fieldText;  // as shown, chip marker included
  int focusCount = 0;
  int debounceCancels = 0;
  QStringList nameSearches;

  bool photoSearchSession() const override { return session; }
  QString photoSearchInput() const override { return input; }
  bool automaticMode() const override { return automatic; }
  bool descriptionMode() const override { return description; }
  bool composing() const override { return isComposing; }
  bool closing() const override { return isClosing; }
  bool draftInterrupted() const override { return interrupted; }
  bool nameSearchPending() const override { return namePending; }
  bool levelInteractive() const override { return interactive; }
  engine::Gen::Token searchEntryGen() const override { return entryGen.current(); }
  engine::Gen::Token photoSearchGen() const override { return photoGen.current(); }
  engine::Gen::Token bumpPhotoSearchGen() override { return photoGen.next(); }
  void bumpSearchGen() override { nameGen.next(); }
  void cancelSearchDebounce() override { ++debounceCancels; }
  QString lastQuery() const override { return query; }
  void setLastQuery(const QString& q) override { query = q; }
  bool contentResultsShown() const override { return contentShown; }
  void setContentResultsShown(bool shown) override { contentShown = shown; }
  VaultItemList searchResults() const override { return results; }
  void setSearchResults(VaultItemList list) override { results = std::move(list); }
  std::optional<std::pair<engine::Gen::Token, VaultItemList>> automaticNameResults() const override {
    return nameResults;
  }
  void clearAutomaticNameResults() override { nameResults.reset(); }
  void openBar() override { session = true; }
  void showFieldText(const QString& text, bool chip) override {
    fieldText = chip ? QString(QChar(0x200B)) + text : text;
    input = text;
  }
  void focusField() override { ++focusCount; }
  void runNameSearch(const QString& text) override { nameSearches << text; }
  std::function<bool()> captureControl() override {
    const auto entry = entryGen.current();
    return [this, entry] { return session && entryGen.current() == entry; };
  }
};

}  // namespace orlimar
