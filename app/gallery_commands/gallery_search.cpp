/*
 * Turns the text of the search bar into results of the level and keeps late answers from
 * overwriting newer ones. acceptSearchInput() stores the field and hands it to onSearchChanged(),
 * which voids earlier searches and, after a debounce, runs nameSearch(); that ranks the vault's
 * answer, publishes it in the level's state and may start the photo text search. Text that arrives
 * while the app is not resumed waits as a draft, which onGalleryVisible() replays or marks as
 * interrupted. The generations searchGen_, photoSearchGen_ and searchEntryGen_ tell running work
 * whether it still counts. Photo and place search work on the same state through GallerySearchBar.
 */
#include "gallery_commands/gallery_search.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/fuzzy_query.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/photo_search_bar.h"
#include "vault/bridge/native_handles.h"
#include "security/app_lifecycle.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "security/vault_privacy_changes.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/feedback/vault_source.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace orlimar {

QString withoutChipMarker(const QString& text) {
  QString out = text;
  out.remove(QChar(kSearchChipMarker));
  return out;
}

SearchFieldValue withoutChipMarkers(const SearchFieldValue& value) {
  const QString& text = value.text;
  // Text units before each offset that are not a marker.
  std::vector<int> kept(text.size() + 1, 0);
  // Maps each old offset to its new one: for a marker followed by "ab" kept is 0, 0, 1, 2, so a
  // cursor at 3 lands at 2 and one at 0 or 1 lands at 0. The extra last entry serves an offset at
  // the very end.
  for (qsizetype i = 0; i < text.size(); ++i) kept[i + 1] = kept[i] + (text[i] == QChar(kSearchChipMarker) ? 0 : 1);
  const auto valid = [&](int offset) { return offset >= 0 && offset <= text.size(); };
  SearchFieldValue out;
  out.text = withoutChipMarker(text);
  if (valid(value.selectionStart) && valid(value.selectionEnd)) {
    out.selectionStart = kept[value.selectionStart];
    out.selectionEnd = kept[value.selectionEnd];
  } else {
    // With either end out of range the selection is dropped and the cursor goes behind the text.
    out.selectionStart = out.selectionEnd = int(out.text.size());
  }
  // A composing range that is out of bounds or reversed is not carried over.
  if (valid(value.composingStart) && valid(value.composingEnd) && value.composingStart <= value.composingEnd) {
    out.composingStart = kept[value.composingStart];
    out.composingEnd = kept[value.composingEnd];
  }
  return out;
}

namespace {

// The form in which queries are compared. The marker goes first, so that trim also reaches a space
// right behind it.
QString normalised(const QString& text) { return withoutChipMarker(text).trimmed().toLower(); }

}  // namespace

// ---- PendingSearchInput ---------------------------------------------------------------------

PendingSearchInput::PendingSearchInput(QString text, std::unique_ptr<VaultSourceAccess> access)
    : text_(std::move(text)), access_(std::move(access)) {
  listening_ = QObject::connect(access_.get(), &VaultSourceAccess::changed, access_.get(), [this] { check(); });
  // Access may already be gone when the draft is made, and no change signal would tell.
  check();
}

PendingSearchInput::~PendingSearchInput() { dispose(); }

void PendingSearchInput::check() {
  // Sticky: once access was lost, getting it back does not revive the draft.
  if (!disposed_ && !access_->isAuthorized()) revoked_ = true;
}

bool PendingSearchInput::authorized() const { return !disposed_ && !revoked_ && access_->isAuthorized(); }

bool PendingSearchInput::current() const { return authorized() && access_->isCurrent(); }

void PendingSearchInput::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Disconnected before the access is disposed of, so a signal sent from there does not reach
  // check().
  QObject::disconnect(listening_);
  access_->dispose();
}

// ---- the bar photo and place search use --------------------------------------------------

// Photo and place search read and change the bar through this view of the search part: its
// generations, query state and field are the ones the name search uses.
class GallerySearchBar final : public PhotoSearchBar {
 public:
  explicit GallerySearchBar(GallerySearch& search) : s_(search) {}

  bool photoSearchSession() const override { return s_.photoSearchSession(); }
  QString photoSearchInput() const override { return s_.photoSearchInput(); }
  bool automaticMode() const override { return s_.mode_ == PhotoSearchMode::automatic; }
  bool descriptionMode() const override { return s_.mode_ == PhotoSearchMode::description; }
  bool composing() const override { return s_.searchInputComposing(); }
  bool closing() const override { return s_.closing(); }
  bool draftInterrupted() const override { return s_.searchDraftInterrupted(); }
  bool nameSearchPending() const override { return s_.photoNameSearchPending(); }
  bool levelInteractive() const override { return s_.levelInteractive(); }
  engine::Gen::Token searchEntryGen() const override { return s_.searchEntryGen(); }
  engine::Gen::Token photoSearchGen() const override { return s_.photoSearchGen(); }
  engine::Gen::Token bumpPhotoSearchGen() override { return s_.bumpPhotoSearchGen(); }
  void bumpSearchGen() override { s_.bumpSearchGen(); }
  void cancelSearchDebounce() override { s_.debouncer().cancel(); }
  QString lastQuery() const override { return s_.lastQuery(); }
  void setLastQuery(const QString& query) override { s_.setLastQuery(query); }
  bool contentResultsShown() const override { return s_.contentResultsShown(); }
  void setContentResultsShown(bool shown) override { s_.setContentResultsShown(shown); }
  VaultItemList searchResults() const override { return s_.level().state().searchResults; }
  void setSearchResults(VaultItemList results) override { s_.level().state().searchResults = std::move(results); }
  std::optional<std::pair<engine::Gen::Token, VaultItemList>> automaticNameResults() const override {
    const auto& names = s_.automaticNameResults();
    if (!names) return std::nullopt;
    return std::pair{names->loadGen, names->items};
  }
  void clearAutomaticNameResults() override { s_.clearAutomaticNameResults(); }
  void openBar() override { s_.openBar(); }
  // Writes the field directly instead of through acceptSearchInput(), so showing a text starts no
  // search. The cursor goes to the end: "cat" behind a chip is four units long, cursor at 4.
  void showFieldText(const QString& text, bool chip) override {
    const QString shown = chip ? QString(QChar(kSearchChipMarker)) + text : text;
    s_.field_ = SearchFieldValue{shown, int(shown.size()), int(shown.size())};
    if (chip) s_.armChipGuard();
  }
  void focusField() override { s_.requestFieldFocus(); }
  void runNameSearch(const QString& text) override { s_.runSearch(text); }
  // Bound to this opening of the bar, not to its text or the photo generation, so it stays valid
  // while the user goes on typing.
  std::function<bool()> captureControl() override { return s_.captureSearchControl(false, false); }

 private:
  GallerySearch& s_;
};

// ---- GallerySearch --------------------------------------------------------------------------

GallerySearch::GallerySearch(GalleryCommands& commands)
    : commands_(commands), debouncer_(kDebounce, commands.level().clock()) {
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const auto&) { onLifecycleChanged(); });
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) {
    // Changes of other vaults are ignored. A draft of this vault is not replayed after the change
    // but ends up as interrupted.
    if (!disposed_ && VaultPrivacyChanges::lastVaultIs(level().vault().get())) discardPendingSearchInput(true);
  });
}

GallerySearch::~GallerySearch() { dispose(); }

GalleryScreen& GallerySearch::level() const { return commands_.level(); }

// Made on first use and then kept, so callers share one view.
PhotoSearchBar& GallerySearch::photoBar() {
  if (!photoBar_) photoBar_ = std::make_unique<GallerySearchBar>(*this);
  return *photoBar_;
}

// Also called by the destructor, hence the guard. A bar still counted in the shared chrome depth
// gives its one back here, since syncGalleryChrome() does nothing after disposal.
void GallerySearch::dispose() {
  if (disposed_) return;
  disposed_ = true;
  lifecycleSub_ = {};
  privacySub_ = {};
  debouncer_.cancel();
  closeTimer_.cancel();
  pending_.reset();
  if (chromeCounted_) {
    chromeCounted_ = false;
    galleryChromeDepth().setValue(galleryChromeDepth().value() - 1);
  }
}

void GallerySearch::rebuild() {
  if (!disposed_ && !level().isDisposed()) level().rebuild();
}

bool GallerySearch::levelInteractive() const {
  return !disposed_ && !level().isDisposed() && sourceAcceptsInput(&level()) && level().isVisible();
}

bool GallerySearch::chipShown() const {
  return commands_.photoSearch().hasObjectQuery() || commands_.placeSearch().hasChosenPlace();
}

void GallerySearch::requestFieldFocus() {
  if (focusField_) focusField_();
}

void GallerySearch::setFieldText(const QString& text) { field_ = SearchFieldValue{text}; }

QString GallerySearch::normalisedFieldText() const { return normalised(field_.text); }

// ---- getters --------------------------------------------------------------------------------

bool GallerySearch::searching() const { return level().state().searching; }

bool GallerySearch::photoSearchSession() const { return searching() && level().mode() == GalleryMode::media; }

bool GallerySearch::fileCommands() const { return level().mode() == GalleryMode::files; }

QString GallerySearch::photoSearchInput() const { return withoutChipMarker(field_.text).trimmed(); }

// The mark holds as long as the field shows exactly the interrupted text; any edit ends it.
bool GallerySearch::searchDraftInterrupted() const {
  return searching() && interruptedDraft_ && *interruptedDraft_ == field_.text;
}

// The names on show do not belong to the text yet. With lastQuery_ "cat", "Cat " is answered
// already, while "cats" is pending.
bool GallerySearch::photoNameSearchPending() const {
  return photoSearchSession() && !interruptedDraft_ && mode_ != PhotoSearchMode::description &&
         !commands_.photoSearch().hasObjectQuery() && photoSearchInput().toLower() != lastQuery_.trimmed().toLower();
}

bool GallerySearch::fileSearchPending() const {
  return fileCommands() && !interruptedDraft_ && searching() && field_.text.trimmed().toLower() != lastQuery_;
}

bool GallerySearch::fileSearchActive() const { return fileCommands() && searching() && !lastQuery_.isEmpty(); }

bool GallerySearch::usesFileSearchList() const { return fileSearchActive() || fileSearchPending(); }

// Whether the level shows search results rather than its own contents. An open bar with an empty
// text, no chip and no search under way still shows the contents, except in description mode.
bool GallerySearch::searchMode() const {
  if (!searching()) return false;
  return searchDraftInterrupted() || !lastQuery_.isEmpty() || commands_.placeSearch().hasChosenPlace() ||
         fileSearchPending() || photoNameSearchPending() ||
         (photoSearchSession() && commands_.photoSearch().searchBusy()) || mode_ == PhotoSearchMode::description;
}

bool GallerySearch::searchSourceEmpty() const {
  // A failure counts for the search that set it: stored under generation 5, it is out of date once
  // searchGen_ is at 6.
  const bool failureOfOtherGen = fileSearchFailureGen_ && *fileSearchFailureGen_ != searchGen_.current();
  return searchDraftInterrupted() || fileSearchPending() || photoNameSearchPending() || failureOfOtherGen;
}

std::uint8_t GallerySearch::nameSearchHiddenModeValue() const { return level().model().nameSearchHiddenModeValue(); }

std::optional<engine::Gen::Token> GallerySearch::currentFileSearchFailure() const {
  if (!fileSearchFailureGen_ || !searching() || !fileCommands() || lastQuery_.isEmpty()) return std::nullopt;
  // Editing the text hides the failure without erasing it; typing the failed text again brings it
  // back until a search succeeds or the query is reset.
  if (field_.text.trimmed().toLower() != lastQuery_) return std::nullopt;
  return fileSearchFailureGen_;
}

// Empty when there is nothing to retry. The returned action checks everything again when it runs,
// because a newer search or an input method composition may have begun since the button was built.
std::function<void()> GallerySearch::fileSearchRetryAction() {
  const auto failure = currentFileSearchFailure();
  if (!failure || *failure != searchGen_.current() || searchInputComposing()) return {};
  return [this, level = QPointer<GalleryScreen>(&level()), gen = *failure] {
    if (!level || disposed_ || searchGen_.current() != gen || searchInputComposing()) return;
    requestFieldFocus();
    runSearch(field_.text);
  };
}

// ---- the bar --------------------------------------------------------------------------------

void GallerySearch::enterSearch() {
  if (disposed_ || level().isDisposed() || !sourceAcceptsInput(&level())) return;
  // An open bar in select mode takes this path too, which ends the selection and rebuilds;
  // otherwise an open bar just gets the focus back.
  if (!searching() || commands_.selection().model().selectMode()) {
    discardPendingSearchInput();
    const auto gen = searchEntryGen_.next();
    commands_.selection().exitSelectInline();
    fileSearchFailureGen_.reset();
    level().state().searching = true;
    rebuild();
    // The field appears with the rebuild, so the focus waits for the next frame. The generation
    // drops the request if the bar was closed or opened anew before that.
    engine::FrameScheduler::instance().addPostFrameCallback([this, level = QPointer<GalleryScreen>(&level()), gen] {
      if (level && !disposed_ && levelInteractive() && searching() && searchEntryGen_.isCurrent(gen))
        requestFieldFocus();
    });
    return;
  }
  level().requestKeyboardFocus();
  requestFieldFocus();
}

// Moving the generations on makes answers still under way fail their checks. The field's text is
// left alone; closeBar() and clearSearchInput() empty it right after.
void GallerySearch::resetQueryState() {
  discardPendingSearchInput();
  interruptedDraft_.reset();
  debouncer_.cancel();
  searchGen_.next();
  resetPhotoAndPlaceQuery();
  fileSearchFailureGen_.reset();
  photoSearchGen_.next();
  chipGuardUntil_.reset();
  contentResultsShown_ = false;
  automaticNameResults_.reset();
  lastQuery_.clear();
  level().state().searchResults = std::make_shared<const std::vector<VaultItem>>();
}

void GallerySearch::resetPhotoAndPlaceQuery() {
  commands_.photoSearch().endObjectQuery();
  GalleryPlaceSearch& places = commands_.placeSearch();
  // resetGeoState() keeps the chosen place, so that has to be cleared on its own.
  places.resetGeoState();
  places.clearChosenPlace();
  places.cancelGeoSearch();
}

// Unlike enterSearch() it neither rebuilds nor asks for the focus; the caller does what it needs
// of that.
void GallerySearch::openBar() {
  if (disposed_ || level().isDisposed() || searching()) return;
  discardPendingSearchInput();
  searchEntryGen_.next();
  commands_.selection().exitSelectInline();
  fileSearchFailureGen_.reset();
  level().state().searching = true;
}

// Leaves the rebuild to the caller. Moving the entry generation on invalidates every control
// captured during this opening, and cancelling the timer keeps an animated exit from closing the
// bar a second time.
void GallerySearch::closeBar() {
  searchEntryGen_.next();
  resetQueryState();
  setFieldText(QString());
  closing_ = false;
  closeTimer_.cancel();
  level().state().searching = false;
  mode_ = PhotoSearchMode::automatic;
}

void GallerySearch::exitSearch() {
  if (disposed_ || level().isDisposed()) return;
  closeBar();
  commands_.selection().exitSelectInline();
  rebuild();
  engine::FrameScheduler::instance().addPostFrameCallback([this, level = QPointer<GalleryScreen>(&level())] {
    if (level && !disposed_ && !level->isDisposed()) level->requestKeyboardFocus();
  });
}

// The bar counts as open until the timer fires; closing_ makes repeated calls harmless and keeps
// nameSearch() from starting a photo text search meanwhile. closeBar() resets it.
void GallerySearch::exitSearchAnimated() {
  if (closing_ || disposed_) return;
  closing_ = true;
  rebuild();
  closeTimer_ = level().clock().singleShot(kCloseAnimation, [this, level = QPointer<GalleryScreen>(&level())] {
    if (!level || disposed_) return;
    exitSearch();
  });
}

void GallerySearch::resetForHiddenVisibility() {
  if (disposed_) return;
  closeBar();
  // The geo catalog and the hidden ids were built under the old visibility, so both go before the
  // next search.
  commands_.placeSearch().invalidateGeoCatalog();
  commands_.photoSearch().forgetVisualHiddenIds();
}

// ---- the text -------------------------------------------------------------------------------

void GallerySearch::acceptSearchInput(const SearchFieldValue& value) {
  if (disposed_) return;
  field_ = value;
  if (interruptedDraft_ && *interruptedDraft_ != field_.text) interruptedDraft_.reset();
  // A draft stands for one exact text; any other text makes it worthless.
  if (pending_ && pending_->text() != field_.text) discardPendingSearchInput();
  if (levelInteractive()) {
    discardPendingSearchInput();
    onSearchChanged(value.text);
    return;
  }
  // In the background but still visible, the text is kept as a draft for the return. In other
  // cases the field alone holds it.
  const auto& lifecycle = AppLifecycle::instance().state().value();
  if (lifecycle && *lifecycle != AppLifecycleState::resumed && level().isVisible())
    rememberSearchInput(value.text, [] { return true; });
}

// Called for typed text and for a replayed draft. A chip is settled first, then unchanged content
// searches are left alone, and only after that is earlier work voided and the new search
// scheduled.
void GallerySearch::onSearchChanged(const QString& input) {
  if (disposed_ || level().isDisposed()) return;
  QString text = input;
  if (field_.text != text) setFieldText(text);
  interruptedDraft_.reset();

  if (chipShown()) {
    if (!text.contains(QChar(kSearchChipMarker))) {
      // Until the guard has run out, an empty text right after a chip was set does not count as
      // the user clearing it; the marker is put back instead. Afterwards an empty text removes
      // chip and query together.
      const bool guardRanOut = !chipGuardUntil_ || level().clock().now() >= *chipGuardUntil_;
      if (guardRanOut && text.isEmpty()) {
        clearSearchInput();
        return;
      }
      // The marker was deleted (Backspace at the start): put it back.
      SearchFieldValue restored = field_;
      restored.text = QString(QChar(kSearchChipMarker)) + text;
      // The marker shifts everything by one unit: "ab" with the cursor at 0 becomes marker plus
      // "ab" with the cursor at 1. Negative offsets stay as they are.
      if (restored.selectionStart >= 0 && restored.selectionEnd >= 0) {
        ++restored.selectionStart;
        ++restored.selectionEnd;
      }
      if (restored.composingStart >= 0 && restored.composingEnd >= 0) {
        ++restored.composingStart;
        ++restored.composingEnd;
      }
      field_ = restored;
      // The chip alone is back and there are no words beside it, so nothing new is searched.
      if (text.isEmpty()) return;
    }
    text = withoutChipMarker(text);
  }

  // Recorded after the repair above, so the recorded text includes the marker as the field does.
  recordSearchInput();

  GalleryPhotoSearch& photo = commands_.photoSearch();
  // Here a change that leaves the trimmed text equal, such as a space at the end, must not stop
  // the running search or drop the results it gave.
  if (mode_ == PhotoSearchMode::description || photo.hasObjectQuery()) {
    std::optional<QString> running;
    if (photo.searchBusy())
      running = photo.runningContentQueryText();
    else if (contentResultsShown_)
      running = lastQuery_;
    if (running && text.trimmed() == running->trimmed()) return;
  }

  // From here on the old text no longer counts: a place lookup is cancelled and a name answer
  // still under way fails its generation check.
  commands_.placeSearch().cancelGeoSearch();
  searchGen_.next();

  if (photoSearchSession()) {
    if (photo.searchBusy() || text.trimmed() != lastQuery_.trimmed()) photoSearchGen_.next();
    if (photo.hasObjectQuery()) {
      // Words typed beside an object chip are not searched from here. Only when words that had
      // been searched are deleted does the search for the object alone run again, after the
      // debounce.
      if (!text.trimmed().isEmpty() || lastQuery_.trimmed().isEmpty())
        debouncer_.cancel();
      else
        debouncer_.run([this] { commands_.photoSearch().rerunObjectOnly(); });
      commands_.selection().exitSelectInline();
      rebuild();
      return;
    }
    // Typing a description clears the old results and starts nothing; the search has to be started
    // by another call.
    if (mode_ == PhotoSearchMode::description) {
      debouncer_.cancel();
      contentResultsShown_ = false;
      lastQuery_.clear();
      level().state().searchResults = std::make_shared<const std::vector<VaultItem>>();
      rebuild();
      return;
    }
  }

  commands_.selection().exitSelectInline();
  rebuild();
  // Clearing needs no quiet time: nameSearch() drops the results at once for an empty text.
  if (text.trimmed().isEmpty()) {
    debouncer_.cancel();
    runSearch(text);
    return;
  }
  // The text is captured, and nameSearch() compares it with the field again when the debounce
  // ends. The delay passed along applies to the photo text search that may follow the names.
  debouncer_.run([this, text] { runSearch(text, kAutomaticPhotoDelay); });
  commands_.placeSearch().scheduleGeoSearch(text);
}

// Empties the query, chips included, but leaves the bar open.
void GallerySearch::clearSearchInput() {
  if (disposed_ || level().isDisposed()) return;
  resetQueryState();
  setFieldText(QString());
  recordSearchInput();
  if (fileCommands()) commands_.selection().exitSelectInline();
  rebuild();
  if (levelInteractive() && searching()) requestFieldFocus();
}

void GallerySearch::recordSearchInput() {
  ++searchInputSerial_;
  recordedSearchText_ = field_.text;
}

// Sets a point in time on the level's clock, not a duration; another chip moves it on.
std::chrono::milliseconds GallerySearch::armChipGuard() {
  chipGuardUntil_ = level().clock().now() + kChipGuard;
  return *chipGuardUntil_;
}

// ---- drafts ---------------------------------------------------------------------------------

std::function<bool()> GallerySearch::captureSearchControl(bool coveredByOwnedRoute, bool querySpecific) const {
  // Takes a snapshot of the vault, the opening of the bar, the privacy epoch and the open state;
  // the returned test fails for good reason as soon as one of them differs. querySpecific ties it
  // to the text and the photo generation too, and coveredByOwnedRoute selects which of the two
  // currency tests decides at the end.
  GalleryScreen& screen = level();
  return [level = QPointer<GalleryScreen>(&screen), vault = screen.vault().get(), entry = searchEntryGen_.current(),
          photoGen = photoSearchGen_.current(), epoch = screen.state().privacyEpoch, text = field_.text,
          searching = screen.state().searching, coveredByOwnedRoute, querySpecific, this] {
    // The level is tested before any member of this object, which goes away with it.
    if (!level || level->isDisposed() || disposed_ || level->vault().get() != vault) return false;
    if (searchEntryGen_.current() != entry || level->state().privacyEpoch != epoch ||
        level->state().searching != searching)
      return false;
    if (querySpecific && (photoSearchGen_.current() != photoGen || field_.text != text)) return false;
    if (appPrivacyLocked().value()) return false;
    return coveredByOwnedRoute ? VaultSectionScope::isCurrentOf(level) : vaultSourceIsCurrent(level);
  };
}

std::unique_ptr<VaultSourceAccess> GallerySearch::captureSearchSource(bool coveredByOwnedRoute, bool querySpecific) {
  auto access = std::make_unique<VaultSourceAccess>(&level(), captureSearchControl(coveredByOwnedRoute, querySpecific));
  // A level without a settings scope ends in std::logic_error here; the access then simply does
  // without settings as a source of changes.
  if (SettingsController* settings = [&]() -> SettingsController* {
        try {
          return &SettingsScope::of(&level());
        } catch (const std::logic_error&) {
          return nullptr;
        }
      }())
    access->addChangeSource(settings, &SettingsController::changed);
  return access;
}

void GallerySearch::rememberSearchInput(const QString& text, const std::function<bool()>& isStillValid) {
  if (disposed_ || level().isDisposed() || !isStillValid() || field_.text != text) return;
  // A draft with the same text keeps the access captured when it was made, so a revoked draft is
  // not renewed by the same text arriving again.
  if (pending_ && pending_->text() == text) return;
  discardPendingSearchInput();
  pending_ = std::make_unique<PendingSearchInput>(text, captureSearchSource(true, false));
}

void GallerySearch::discardPendingSearchInput(bool interrupted) {
  // Taken out of pending_ first, because interruptSearchInput() rebuilds and a call coming from
  // there must not find the draft again.
  std::unique_ptr<PendingSearchInput> draft = std::move(pending_);
  if (interrupted && draft) interruptSearchInput(draft->text());
  if (draft) draft->dispose();
}

void GallerySearch::interruptSearchInput(const QString& text) {
  if (disposed_ || level().isDisposed() || !searching() || field_.text != text) return;
  const QString query = photoSearchSession() ? photoSearchInput() : text.trimmed();
  // A text whose results are already shown, with no photo search running, has nothing to interrupt
  // and keeps them.
  if (!commands_.photoSearch().searchBusy() && query.toLower() == lastQuery_.trimmed().toLower()) return;
  debouncer_.cancel();
  commands_.placeSearch().cancelGeoSearch();
  searchGen_.next();
  photoSearchGen_.next();
  // With the mark set, nameSearch() refuses this text and the pending tests answer false, so the
  // search stays stopped until the text is edited or entered again.
  interruptedDraft_ = text;
  contentResultsShown_ = false;
  level().state().searchResults = std::make_shared<const std::vector<VaultItem>>();
  automaticNameResults_.reset();
  rebuild();
}

// Settles the draft once the level takes input. It is replayed if its source is still current and
// the field unchanged; if only the source was lost, the text is marked as interrupted, and a draft
// for another text is dropped.
void GallerySearch::onGalleryVisible() {
  if (!levelInteractive()) return;
  if (std::unique_ptr<PendingSearchInput> draft = std::move(pending_)) {
    const bool resume = draft->current() && draft->text() == field_.text;
    const QString text = draft->text();
    draft->dispose();
    if (resume)
      onSearchChanged(text);
    else if (text == field_.text)
      interruptSearchInput(text);
  }
  // The replay or the rebuild above may have led to disposal.
  if (disposed_ || level().isDisposed()) return;
  // A place lookup held while the level was covered runs now; the text model may have changed.
  commands_.placeSearch().runDeferredGeoSearch();
  commands_.photoSearch().onTextSearchStatusChanged();
}

void GallerySearch::onLifecycleChanged() {
  if (disposed_ || level().isDisposed()) return;
  const auto& lifecycle = AppLifecycle::instance().state().value();
  if (!lifecycle) return;
  if (*lifecycle == AppLifecycleState::resumed) {
    if (!pending_) return;
    engine::FrameScheduler::instance().addPostFrameCallback([this, level = QPointer<GalleryScreen>(&level())] {
      if (level && !disposed_) onGalleryVisible();
    });
    // Asks for a frame, so the callback does not have to wait for something else to cause one.
    engine::FrameScheduler::instance().requestFrame();
    return;
  }
  // Leaving the foreground: a text not searched yet becomes a draft. Descriptions are left out, as
  // typing one starts no search that could be resumed.
  if (searching() && !(photoSearchSession() && mode_ == PhotoSearchMode::description) &&
      photoSearchInput().toLower() != lastQuery_.trimmed().toLower()) {
    const auto stillValid = captureSearchControl(false, false);
    if (stillValid()) rememberSearchInput(field_.text, stillValid);
  }
  // Runs whether or not a draft was made, so that no debounced search starts in the background.
  debouncer_.cancel();
}

// ---- name search ----------------------------------------------------------------------------

engine::Future<void> GallerySearch::runSearch(const QString& text,
                                              std::optional<std::chrono::milliseconds> fallbackDelay) {
  return engine::toFuture(nameSearch(text, fallbackDelay));
}

// Takes its arguments by value because they must outlive the wait. It first rules out the cases in
// which names must not be shown, then asks the vault, and publishes the answer only if isCurrent()
// still holds.
QCoro::Task<> GallerySearch::nameSearch(QString text, std::optional<std::chrono::milliseconds> fallbackDelay) {
  const QString q = normalised(text);
  if (disposed_ || level().isDisposed() || !searching() || searchDraftInterrupted() ||
      mode_ == PhotoSearchMode::description)
    co_return;
  GalleryPhotoSearch& photo = commands_.photoSearch();
  const bool photos = level().mode() == GalleryMode::media;
  if (photos && photo.searchBusy()) co_return;
  // The text was edited after this search was scheduled; the newer text has a search of its own.
  if (normalisedFieldText() != q) co_return;

  recordSearchInput();
  const engine::Gen::Token gen = searchGen_.next();
  // Read before the wait, so the names kept at the end carry the catalog load they were asked
  // under.
  const engine::Gen::Token loadGen = level().state().loadGen.current();
  const quint64 epoch = level().state().privacyEpoch;
  const QPointer<GalleryScreen> screen(&level());
  // Checks the level first: this part goes away with it.
  const auto isCurrent = [this, screen, gen, q, epoch] {
    return screen && !screen->isDisposed() && !disposed_ && searching() && searchGen_.isCurrent(gen) &&
           mode_ != PhotoSearchMode::description && normalisedFieldText() == q && screen->state().privacyEpoch == epoch;
  };

  // The photo search has already answered this text; plain name results must not replace that.
  if (contentResultsShown_ && q == lastQuery_.trimmed().toLower()) co_return;
  if (photo.hasObjectQuery()) {
    // With an object chip names are not searched at all; emptied words lead back to the object
    // alone.
    if (q.isEmpty() && !lastQuery_.trimmed().isEmpty()) photo.rerunObjectOnly();
    co_return;
  }
  if (q.isEmpty()) {
    contentResultsShown_ = false;
    lastQuery_.clear();
    level().state().searchResults = std::make_shared<const std::vector<VaultItem>>();
    commands_.placeSearch().resetGeoState();
    rebuild();
    co_return;
  }

  // The generation has just moved on, so a failure for the same text is now out of date; the
  // rebuild lets the level show that while the new attempt runs.
  if (currentFileSearchFailure()) rebuild();
  const FuzzyQuery query(q);
  // Visibility and mode are fixed before the wait, so the whole answer is filtered by the same
  // values.
  const HiddenVisibility visibility = level().state().hiddenVisibility;
  const GalleryMode mode = level().mode();
  std::optional<VaultNameSearch> answer;
  try {
    auto call =
        level().vault()->searchNames(level().parentId(), q, photos, nameSearchHiddenModeValue(), kNameSearchLimit);
    answer = co_await call;
  } catch (...) {
    if (!isCurrent()) co_return;
    if (!photos) {  // the Files section shows the failure; the Photos section goes on without names
      fileSearchFailureGen_ = gen;
      // Recording the failed text stops fileSearchPending() and lets currentFileSearchFailure()
      // match the failure to the field.
      lastQuery_ = q;
      level().state().searchResults = std::make_shared<const std::vector<VaultItem>>();
      commands_.selection().exitSelectInline();
      rebuild();
      co_return;
    }
  }
  if (!isCurrent()) co_return;

  std::vector<RankedName> ranked;
  // After a failure in the Photos section answer is empty; the ranked list stays empty and the
  // photo text search can still follow.
  if (answer) {
    const auto keep = [mode, visibility](const VaultItem& item) {
      return !isPasswordArtefact(item) && matchesMode(item, mode) && hiddenItemMatchesVisibility(item, visibility);
    };
    // In the Files section names of equal rank are ordered newest first, then by id: time 200
    // comes before 100, and equal times still give a fixed order. The Photos section passes no
    // tie-break.
    std::function<bool(const VaultItem&, const VaultItem&)> tieBreak;
    if (!photos) {
      bool photoOrigin = false;
      bool fileOrigin = false;
      try {
        const SettingsController& settings = SettingsScope::of(&level());
        photoOrigin = settings.photoTimeUseOrigin();
        fileOrigin = settings.fileTimeUseOrigin();
      } catch (const std::logic_error&) {}
      tieBreak = [photoOrigin, fileOrigin](const VaultItem& a, const VaultItem& b) {
        const qint64 ta = effectiveTimeMs(a, photoOrigin, fileOrigin);
        const qint64 tb = effectiveTimeMs(b, photoOrigin, fileOrigin);
        if (ta != tb) return ta > tb;
        return a.id < b.id;
      };
    }
    ranked = rankNameSearch(query, *answer, keep, tieBreak);
  }

  const bool automaticFollows = photo.automaticTextSearchReady() && !searchInputComposing() && !closing_;
  // Read before lastQuery_ is overwritten; running the same query again leaves the scroll position
  // where it is.
  const bool scrollTop = q != lastQuery_;
  std::vector<VaultItem> items;
  items.reserve(ranked.size());
  QStringList ids;
  for (RankedName& r : ranked) {
    // The id is copied before the item is moved away on the next line.
    if (!photos) ids << r.item.id;
    items.push_back(std::move(r.item));
  }
  const VaultItemList results = std::make_shared<const std::vector<VaultItem>>(std::move(items));
  fileSearchFailureGen_.reset();
  contentResultsShown_ = false;
  lastQuery_ = q;
  level().state().searchResults = results;
  // Items that are no longer among the results must not stay selected out of sight.
  if (!photos) commands_.selection().model().retainSelectionIn(ids);
  rebuild();

  if (scrollTop) {
    // Waits for a frame so the view has taken over the new results, and skips the jump if another
    // search has replaced this one.
    engine::FrameScheduler::instance().addPostFrameCallback([screen, isCurrent] {
      if (!screen || !isCurrent()) return;
      QAbstractScrollArea* view = screen->isListView() ? static_cast<QAbstractScrollArea*>(screen->list())
                                                       : static_cast<QAbstractScrollArea*>(screen->grid());
      if (view) view->verticalScrollBar()->setValue(view->verticalScrollBar()->minimum());
    });
  }
  if (photos && mode_ == PhotoSearchMode::automatic) automaticNameResults_ = AutomaticNameResults{loadGen, results};
  // Passes the text as typed, not lower-cased: q is "cat" where this gives "Cat". A search run
  // directly has no fallback delay and passes 0.
  if (automaticFollows) photo.searchByText(photoSearchInput(), fallbackDelay.value_or(std::chrono::milliseconds(0)));
}

// ---- chrome depth ---------------------------------------------------------------------------

engine::ValueNotifier<int>& GallerySearch::galleryChromeDepth() {
  // One count for the whole process: two levels with open bars make it 2.
  static engine::ValueNotifier<int> depth(0);
  return depth;
}

void GallerySearch::syncGalleryChrome() {
  // chromeCounted_ remembers whether this level is in the count, so repeated calls add or remove
  // its one a single time.
  if (disposed_ || searching() == chromeCounted_) return;
  chromeCounted_ = searching();
  galleryChromeDepth().setValue(galleryChromeDepth().value() + (chromeCounted_ ? 1 : -1));
}

void GallerySearch::focusSearchField() { requestFieldFocus(); }

}  // namespace orlimar
