/*
 * Turns the search bar's keys, taps and typed text into calls on the search, photo, place and
 * selection objects reached through GalleryCommands, and derives from their state which buttons,
 * status lines and empty bodies apply. The queries and results live in those objects; the flags
 * kept here cover only composition, set-up in progress and the folded introduction. Work that
 * waits takes a copy of the alive flag and a control from captureSearchControl beforehand and
 * tests them afterwards, the flag first, because the rest goes through this. Examples, retries and
 * the text-search switch all end in submitPhotoSearch, which picks the kind of search from the
 * current mode and object query.
 */
#include "gallery_commands/gallery_search_controls.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_keyboard.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/photo_search_bar.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/app_localizations.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"

#include <QFontMetricsF>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace orlimar {

using namespace std::chrono_literals;

namespace {

// One immutable, non-null empty list shared by its callers, so clearing the results costs no
// allocation and leaves a list that can still be dereferenced.
const VaultItemList& noResults() {
  static const VaultItemList empty = std::make_shared<const std::vector<VaultItem>>();
  return empty;
}

bool textPhaseBusy() {
  const TextSearchPhase phase = textSearchStatus().value();
  return phase == TextSearchPhase::downloading || phase == TextSearchPhase::preparing;
}

// The text model can serve a search now.
bool textModelReady() {
  // The ready phase alone is not enough: the shared controller may be absent or may not have
  // loaded its text model yet, and either case answers false.
  if (textSearchStatus().value() != TextSearchPhase::ready) return false;
  const auto controller = sharedVisualSearchController();
  return controller && controller->textModelLoaded();
}

// The rectangle is limited only in width; its height of 1e6 leaves room for as many wrapped lines
// as the text needs, and the bounding box gives the height they take.
double wrappedHeight(const QFont& font, const QString& text, double maxWidth) {
  const QFontMetricsF metrics(font);
  return metrics.boundingRect(QRectF(0, 0, maxWidth, 1e6), Qt::TextWordWrap, text).height();
}

}  // namespace

// Works from the outside in: the button's width first, then what is left for a chip, then the
// label inside it, and last the height of the wrapped labels. At width 479 with the button, the
// action takes 56, a chip may take 479 - 56 - 32 = 391 and its label 365.
PhotoModeStripMetrics photoModeMetrics(const PhotoModeStripInputs& inputs) {
  PhotoModeStripMetrics metrics;
  metrics.inputs = inputs;
  if (inputs.searchButton) {
    // The comparison is strict, so a width of exactly 480 already gets the labelled button.
    if (inputs.width < kCompactSearchWidth) {
      metrics.actionWidth = 56;
    } else {
      const QFontMetricsF action(inputs.actionFont);
      // Label 3 belongs to the button. QStringList::value gives an empty string when the list is
      // shorter, and the width then falls back to the minimum of 72.
      const QString search = inputs.labels.value(3);
      metrics.actionWidth = std::max(72.0, action.horizontalAdvance(search) + 62);
      metrics.height = std::max(48.0, action.height() + 20);
    }
  }
  // The floors keep narrow strips usable: a width of 60 without the button leaves 28, which is
  // raised to 44, and the label then gets 18.
  metrics.chipMaxWidth = std::max(44.0, inputs.width - metrics.actionWidth - 32);
  metrics.labelMaxWidth = std::max(1.0, metrics.chipMaxWidth - 26);
  // Only the three chip labels count here. The tallest one plus 16 sets the height, which never
  // drops below what the button or the default of 48 asked for.
  for (int i = 0; i < 3; ++i)
    metrics.height =
        std::max(metrics.height, wrappedHeight(inputs.labelFont, inputs.labels.value(i), metrics.labelMaxWidth) + 16);
  return metrics;
}

GallerySearchControls::GallerySearchControls(GalleryCommands& commands) : commands_(commands) {}

GallerySearchControls::~GallerySearchControls() { dispose(); }

// Only lowers the flag, so calling it again from the destructor does no harm. Callbacks and
// coroutines still under way hold the same flag and stop when they read false.
void GallerySearchControls::dispose() { *alive_ = false; }

GalleryScreen& GallerySearchControls::level() const { return commands_.level(); }

GallerySearch& GallerySearchControls::search() const { return commands_.search(); }

// The flag is tested first, so after dispose() the level is not asked at all.
bool GallerySearchControls::mounted() const { return *alive_ && !level().isDisposed(); }

bool GallerySearchControls::interactive() const { return mounted() && galleryInteractive(level()); }

// A settings lookup that throws std::logic_error counts as switched off, so callers need no
// handling of their own.
bool GallerySearchControls::visualSearchEnabled() const {
  try {
    return SettingsScope::of(&level()).visualSearchEnabled();
  } catch (const std::logic_error&) {
    return false;
  }
}

// ---- the guard ------------------------------------------------------------------------------

std::function<void()> GallerySearchControls::searchControlAction(std::function<void()> action, bool querySpecific) {
  // The control and the visual search setting are recorded when the action is built, not when it
  // runs. Turning the setting on or off in between makes the action do nothing, even if the
  // control would still hold.
  auto control = search().captureSearchControl(false, querySpecific);
  return [this, alive = std::weak_ptr<bool>(alive_), control = std::move(control), action = std::move(action),
          visual = visualSearchEnabled()] {
    const auto live = alive.lock();
    // The order matters: interactive() and visualSearchEnabled() use this, which is valid only
    // while the flag is alive and true.
    if (!live || !*live || !interactive() || !control() || visualSearchEnabled() != visual) return;
    action();
  };
}

// ---- typed text -----------------------------------------------------------------------------

void GallerySearchControls::acceptSearchInput(const SearchFieldValue& value, const std::function<bool()>& control) {
  if (!mounted()) return;
  if (!control || !control()) {
    search().setFieldValue(value);
    return;
  }
  search().acceptSearchInput(value);
}

void GallerySearchControls::onSearchEditingValueChanged() {
  if (!mounted()) return;
  // The flag is updated before any return, so each call compares with the value just before it.
  // Only the step from composing to not composing goes on; ordinary typing and a composition still
  // running stop here.
  const bool wasComposing = searchWasComposing_;
  searchWasComposing_ = search().searchInputComposing();
  if (!wasComposing || searchWasComposing_) return;
  const QString input = search().photoSearchInput();
  if (input.isEmpty() || !commands_.photoSearch().automaticTextSearchReady()) return;
  // The debouncer can fire after these controls are gone, so the callback holds the flag weakly
  // and tests it before using this. The input is the text as it stood when the composition ended.
  search().debouncer().run([this, alive = std::weak_ptr<bool>(alive_), input] {
    if (const auto live = alive.lock(); live && *live) search().runSearch(input, 0ms);
  });
}

bool GallerySearchControls::arrowDownFromField(bool repeat, engine::Gen::Token entryGen) {
  // False leaves the key to the field. An entryGen from an earlier opening of the bar is refused
  // here, so a leftover handler cannot move the focus of the present search.
  if (!mounted() || !search().searching() || !interactive() || search().searchEntryGen() != entryGen) return false;
  // The input method takes the key while it composes.
  if (search().searchInputComposing()) return false;
  // A held key is still taken but does not move the focus again. The answer is also true when
  // focusSearchResults finds nothing it may focus.
  if (!repeat) focusSearchResults();
  return true;
}

void GallerySearchControls::focusSearchResults() {
  if (!mounted() || !search().searchMode()) return;
  // While a search is pending or an object draft is open, the focus stays in the field rather than
  // landing on items that do not answer the present input.
  if (search().fileSearchPending() || search().photoNameSearchPending() ||
      commands_.photoSearch().photoObjectSearchDraft())
    return;
  const VaultItemList shown = level().state().shownItems;
  if (!shown || shown->empty()) return;
  // An item already focused or selected among those shown is preferred; the first shown item is
  // the fallback, which exists because the empty list returned above.
  std::optional<VaultItem> target = commands_.selection().model().focusOrSelected(*shown);
  if (!target) target = shown->front();
  // Only the focus ring moves: the selection (and with it the bar) stays as it is.
  level().requestKeyboardFocus();
  commands_.selection().model().setFocusId(target->id);
  commands_.keyboard().scrollToFocus(target->id);
  level().rebuild();
}

// ---- the mode strip -------------------------------------------------------------------------

bool GallerySearchControls::textSearchChipDisabled() const { return preparingTextSearch_ || textPhaseBusy(); }

bool GallerySearchControls::searchButtonShown() const {
  return search().photoSearchMode() == PhotoSearchMode::description || commands_.photoSearch().hasObjectQuery();
}

// Differs from searchButtonShown in one case: an object query with nothing typed counts as shown
// but not visible, as there is no text to submit beside the object.
bool GallerySearchControls::searchButtonVisible() const {
  return searchButtonShown() && !(commands_.photoSearch().hasObjectQuery() && search().photoSearchInput().isEmpty());
}

bool GallerySearchControls::searchButtonEnabled() const {
  return !commands_.photoSearch().searchBusy() && !search().photoSearchInput().isEmpty();
}

// Moves the typed text into another mode and drops the results of the old one. A chosen place is
// kept, while an object query is ended.
void GallerySearchControls::selectPhotoSearchMode(PhotoSearchMode mode, bool focusInput) {
  if (!mounted()) return;
  GallerySearch& s = search();
  GalleryPhotoSearch& photo = commands_.photoSearch();
  GalleryPlaceSearch& places = commands_.placeSearch();
  // Picking the current mode again only focuses the field, unless an object query is active: then
  // the full change runs, because that is how the chip leaves the object.
  if (mode == s.photoSearchMode() && !photo.hasObjectQuery()) {
    if (focusInput) s.photoBar().focusField();
    return;
  }
  s.discardPendingSearchInput();
  s.clearInterruptedDraft();
  const QString input = s.photoSearchInput();

  // The waiting timer is cancelled and the generations move on before the new state is set, so
  // work begun for the old mode no longer matches the current generation.
  s.debouncer().cancel();
  s.bumpSearchGen();
  s.bumpPhotoSearchGen();
  places.cancelGeoSearch();
  places.resetGeoState();

  s.setPhotoSearchMode(mode);
  s.clearAutomaticNameResults();
  s.setContentResultsShown(false);
  // With the last query emptied and content results marked as not shown, submitPhotoSearch cannot
  // mistake the carried text for a repeat of a search already on screen.
  s.setLastQuery(QString());
  level().state().searchResults = noResults();
  photo.endObjectQuery();
  commands_.selection().exitSelectInline();

  const bool place = places.hasChosenPlace();
  // The chosen place is represented in the field by a marker before the text. With a place, "cat"
  // becomes four characters and the caret goes to position 4, after the marker and the word.
  const QString text = place ? QString(QChar(kSearchChipMarker)) + input : input;
  s.setFieldValue(SearchFieldValue{text, int(text.size()), int(text.size())});
  s.recordSearchInput();
  if (place) s.armChipGuard();
  if (focusInput) s.photoBar().focusField();
  level().rebuild();
  // Name and automatic modes search the carried text anew; description mode waits until it is
  // submitted.
  if (mode != PhotoSearchMode::description) s.onSearchChanged(text);
}

engine::Future<bool> GallerySearchControls::prepareTextPhotoSearch() { return engine::toFuture(prepareText()); }

// Answers true at once if the model is loaded, and false if a set-up or download is already
// running, so two set-ups cannot overlap. Otherwise it runs toggleTextSearch and judges the
// outcome by the phase it leaves behind.
QCoro::Task<bool> GallerySearchControls::prepareText() {
  // A copy of the shared flag lives in the coroutine frame, so it can still be read after the
  // controls themselves are destroyed during the wait.
  const auto alive = alive_;
  const auto control = search().captureSearchControl();
  if (!interactive() || !control()) co_return false;
  if (textModelReady()) co_return true;
  if (preparingTextSearch_ || textPhaseBusy()) co_return false;

  preparingTextSearch_ = true;
  level().rebuild();
  // The exception is held back so that the flag is lowered and the level rebuilt before the caller
  // sees the failure; otherwise the chip would stay disabled.
  std::exception_ptr failure;
  try {
    auto toggling = toggleTextSearch(&level(), level().vault(), true, control);
    co_await toggling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    if (failure) std::rethrow_exception(failure);
    co_return false;
  }
  // A set-up that finishes without an exception proves nothing: when the user declines the
  // download the phase is not ready, and the answer is false.
  const bool usable =
      !failure && control() && search().photoSearchSession() && textSearchStatus().value() == TextSearchPhase::ready;
  if (mounted()) {
    preparingTextSearch_ = false;
    level().rebuild();
  }
  if (failure) std::rethrow_exception(failure);
  co_return usable;
}

engine::Future<void> GallerySearchControls::selectTextPhotoSearch(bool submitCurrentQuery) {
  return engine::toFuture(selectText(submitCurrentQuery));
}

// The mode changes only after the model is ready, so a declined or failed set-up leaves the
// current mode and its results in place.
QCoro::Task<> GallerySearchControls::selectText(bool submitCurrentQuery) {
  const auto alive = alive_;
  const auto control = search().captureSearchControl();
  if (!interactive() || !control()) co_return;
  auto preparing = prepareText();
  const bool ready = co_await preparing;
  if (!*alive || !ready || !control()) co_return;
  // The field is focused here only without a submission, since submitPhotoSearch focuses it
  // itself. The text submitted next is read after the mode change, which may have rewritten the
  // field.
  selectPhotoSearchMode(PhotoSearchMode::description, !submitCurrentQuery);
  if (submitCurrentQuery) submitPhotoSearch(search().field().text);
}

// ---- submission -----------------------------------------------------------------------------

void GallerySearchControls::submitPhotoSearch(const QString& text) {
  if (!mounted() || !search().searching() || appPrivacyLocked().value() || !vaultSourceIsCurrent(&level())) return;
  GallerySearch& s = search();
  const QString input = withoutChipMarker(text).trimmed();
  // Text that is no longer the field's input is dropped: submitting "dog" while the field holds
  // "cat" does nothing. The marker and outer spaces are removed before comparing.
  if (input != s.photoSearchInput()) return;

  s.discardPendingSearchInput();
  s.clearInterruptedDraft();
  SearchFieldValue committed = s.field();
  // Submitting ends any composition. Together with resetting searchWasComposing_, this keeps the
  // next value change from looking like the end of a composition and scheduling a second,
  // automatic search.
  committed.composingStart = committed.composingEnd = -1;
  s.setFieldValue(committed);
  searchWasComposing_ = false;
  s.recordSearchInput();
  s.photoBar().focusField();
  s.debouncer().cancel();

  GalleryPhotoSearch& photo = commands_.photoSearch();
  // An object query outranks the mode. Typed text narrows it, and empty input is passed as nullopt
  // so that the object is searched alone.
  if (photo.hasObjectQuery()) {
    photo.searchObjectWithText(input.isEmpty() ? std::nullopt : std::optional<QString>(input));
  } else if (s.photoSearchMode() == PhotoSearchMode::description) {
    photo.searchByText(text);
  } else if (s.photoSearchMode() == PhotoSearchMode::automatic && s.contentResultsShown() &&
             input.compare(s.lastQuery(), Qt::CaseInsensitive) == 0) {
    photo.searchByText(text);
  } else {
    s.runSearch(text, 0ms);
  }
  level().rebuild();
}

void GallerySearchControls::retryPhotoSearch() { submitPhotoSearch(search().field().text); }

engine::Future<void> GallerySearchControls::retryPhotoSearchWithModel() { return engine::toFuture(retryWithModel()); }

// The field is read only after the model is ready, through retryPhotoSearch, so the retry passes
// the same checks as any submission. A failed set-up reaches the caller as an exception.
QCoro::Task<> GallerySearchControls::retryWithModel() {
  const auto alive = alive_;
  const auto control = search().captureSearchControl();
  if (!interactive() || !control()) co_return;
  auto preparing = prepareText();
  const bool ready = co_await preparing;
  if (*alive && ready && control()) retryPhotoSearch();
}

// ---- status and the smart search introduction ------------------------------------------------

bool GallerySearchControls::automaticTextSearchPending() const {
  const GallerySearch& s = search();
  const GalleryPhotoSearch& photo = commands_.photoSearch();
  return photo.automaticPhotoSearch() && !s.searchDraftInterrupted() && photo.enabledTextSearchReady() &&
         !s.contentResultsShown() && !s.photoNameSearchPending() && !s.searchInputComposing() &&
         !s.photoSearchInput().isEmpty();
}

// The first match wins: running work hides the paused setting, and paused hides the ready phase. A
// ready index gets a line only if the current feedback says the index was incomplete.
IndexStatusLine GallerySearchControls::indexStatusLine() const {
  const VisualIndexPhase phase = visualIndexPhase();
  if (phase == VisualIndexPhase::indexing) return IndexStatusLine::indexing;
  if (phase == VisualIndexPhase::preparing) return IndexStatusLine::preparing;
  bool paused = false;
  try {
    paused = SettingsScope::of(&level()).visualIndexPaused();
  } catch (const std::logic_error&) {}
  if (paused) return IndexStatusLine::paused;
  if (phase != VisualIndexPhase::ready) return IndexStatusLine::none;
  const auto feedback = commands_.photoSearch().currentFeedback();
  return feedback && feedback->indexIncomplete ? IndexStatusLine::indexUpdated : IndexStatusLine::none;
}

TextModelStatusLine GallerySearchControls::textModelStatusLine() const {
  const TextSearchPhase phase = textSearchStatus().value();
  // Covers the time between starting a set-up and the phase moving on, and hides an earlier error
  // meanwhile. Once the phase is downloading or preparing, the switch below reports that instead.
  if (preparingTextSearch_ && interactive() &&
      (phase == TextSearchPhase::unavailable || phase == TextSearchPhase::error))
    return TextModelStatusLine::preparingSetup;
  switch (phase) {
    case TextSearchPhase::downloading:
      return TextModelStatusLine::downloading;
    case TextSearchPhase::preparing:
      return TextModelStatusLine::preparing;
    case TextSearchPhase::error:
      return TextModelStatusLine::error;
    case TextSearchPhase::unavailable:
      return TextModelStatusLine::none;
    case TextSearchPhase::ready:
      break;
  }
  if (!commands_.photoSearch().searchBusy() && automaticTextSearchPending()) return TextModelStatusLine::searching;
  return TextModelStatusLine::none;
}

void GallerySearchControls::toggleSmartSearchIntro() {
  introCollapsed_ = !introCollapsed_;
  level().rebuild();
}

engine::Future<void> GallerySearchControls::enableSmartSearch() { return engine::toFuture(enableSmart()); }

QCoro::Task<> GallerySearchControls::enableSmart() {
  // The flag and the setting are both tested, so a second tap during the first request, or after
  // smart search is on, returns without another toggle.
  if (!search().photoSearchSession() || !interactive() || enablingSmartSearch_ || visualSearchEnabled()) co_return;
  const auto alive = alive_;
  // Survives the dialogs over the level and the change of the setting itself.
  const auto control = search().captureSearchControl(true, false);
  enablingSmartSearch_ = true;
  level().rebuild();
  try {
    auto enabling = toggleVisualSearch(&level(), level().vault(), true, control);
    co_await enabling;
  } catch (...) {
    // The failure ends here as a message and does not reach the caller. The message is skipped if
    // the search has moved on or the level takes no input.
    if (*alive && mounted() && control() && interactive())
      showVaultSnack(&level(), AppLocalizations::current().feedbackUpdateFailed());
  }
  if (!*alive || !mounted()) co_return;
  enablingSmartSearch_ = false;
  level().rebuild();
}

// ---- result bodies --------------------------------------------------------------------------

PhotoEmptyBody GallerySearchControls::photoEmptyBody() const {
  const GallerySearch& s = search();
  const GalleryPhotoSearch& photo = commands_.photoSearch();
  const QString input = s.photoSearchInput();
  const bool object = photo.hasObjectQuery();
  const PhotoSearchMode mode = s.photoSearchMode();
  if (commands_.placeSearch().hasChosenPlace() && input.isEmpty() && !s.contentResultsShown())
    return PhotoEmptyBody::placeNoMatches;
  // No verdict before the place lookup of the text has answered too.
  if (commands_.placeSearch().lookupPending()) return PhotoEmptyBody::nothing;
  // Stands before the feedback and mode cases, so with visual search off even a name search
  // without matches shows smartSearchOff.
  if (!visualSearchEnabled()) return PhotoEmptyBody::smartSearchOff;
  if (const auto feedback = photo.currentFeedback()) {
    if (feedback->issue == PhotoSearchIssue::textModel) return PhotoEmptyBody::issueTextModel;
    if (feedback->issue == PhotoSearchIssue::failed) return PhotoEmptyBody::issueFailed;
  }
  if (photo.photoObjectSearchDraft()) return PhotoEmptyBody::nothing;
  if (object) return PhotoEmptyBody::objectNoMatches;
  // Must precede the description case: a submitted description without matches then gets its
  // verdict, while text not yet submitted falls through to nothing.
  if (s.contentResultsShown()) return PhotoEmptyBody::contentNoMatches;
  if (mode == PhotoSearchMode::description)
    return input.isEmpty() ? PhotoEmptyBody::descriptionIntro : PhotoEmptyBody::nothing;
  if (mode == PhotoSearchMode::automatic && !input.isEmpty()) {
    if (textPhaseBusy()) return PhotoEmptyBody::nothing;
    // automaticTextSearchPending() is false during a composition, so this case is needed to hold
    // back the verdict until the composition ends.
    if (textSearchStatus().value() == TextSearchPhase::ready && s.searchInputComposing())
      return PhotoEmptyBody::nothing;
    if (automaticTextSearchPending()) return PhotoEmptyBody::nothing;
  }
  return PhotoEmptyBody::nameNoMatches;
}

void GallerySearchControls::applySearchExample(const QString& example) {
  if (!mounted()) return;
  const QString entry = example.trimmed();
  const bool chip = commands_.photoSearch().hasObjectQuery() || commands_.placeSearch().hasChosenPlace();
  const QString text = chip ? QString(QChar(kSearchChipMarker)) + entry : entry;
  // The field is set before submitting because submitPhotoSearch drops text that differs from it.
  // With a place chosen, " night view " is stored as the marker plus "night view" and searched
  // without the marker.
  search().setFieldValue(SearchFieldValue{text, int(text.size()), int(text.size())});
  if (chip) search().armChipGuard();
  submitPhotoSearch(text);
}

void GallerySearchControls::resumeInterruptedDraft() {
  if (!mounted() || !search().searchDraftInterrupted()) return;
  search().onSearchChanged(search().field().text);
  search().photoBar().focusField();
}

// ---- place chips and the token ----------------------------------------------------------------

std::vector<GeoPlace> GallerySearchControls::shownPlaceChips() const {
  const GallerySearch& s = search();
  const GalleryPlaceSearch& places = commands_.placeSearch();
  if (!s.searchMode() || level().mode() != GalleryMode::media) return {};
  const std::vector<GeoPlace>& chips = places.geoPlaceChips();
  if (chips.empty()) return {};
  const QString query = places.geoQuery();
  // The chips must belong to both the query last run and the text now typed. For "Paris" the place
  // query is "paris" and they show; typing on to "parish" hides them at once.
  if (query != s.lastQuery().trimmed().toLower() || query != s.photoSearchInput().toLower()) return {};
  if (s.searchInputComposing() || places.hasChosenPlace() || commands_.photoSearch().hasObjectQuery()) return {};
  return chips;
}

std::optional<GeoPlace> GallerySearchControls::loadingPlace() const { return commands_.placeSearch().loadingPlace(); }

// Built for one chip as it is drawn: a new lookup, a place chosen meanwhile or an object query
// makes it do nothing.
std::function<void()> GallerySearchControls::geoPlaceAction(const GeoPlace& place) {
  const auto control = search().captureSearchControl();
  const engine::Gen::Token geoGen = commands_.placeSearch().geoGeneration();
  return [this, alive = std::weak_ptr<bool>(alive_), control, geoGen, place] {
    const auto live = alive.lock();
    if (!live || !*live || !interactive() || !control()) return;
    GalleryPlaceSearch& places = commands_.placeSearch();
    if (places.geoGeneration() != geoGen || places.hasChosenPlace() || commands_.photoSearch().hasObjectQuery()) return;
    // A second tap on the place already loading is ignored, while a tap on a different place goes
    // through.
    if (places.loadingPlace() == place) return;
    engine::spawn(&level(), choosePlace(place), QStringLiteral("gallery.placeChip"));
  };
}

QCoro::Task<> GallerySearchControls::choosePlace(GeoPlace place) {
  const auto alive = alive_;
  // The flag covers these controls and the QPointer covers the screen, which turns null when the
  // widget is destroyed; either may go during the wait.
  const QPointer<GalleryScreen> screen(&level());
  GalleryPlaceSearch& places = commands_.placeSearch();
  // The chip action takes the next selection generation as it starts; a newer one makes it stale.
  const engine::Gen::Token selection = places.placeSelectionGeneration() + 1;
  const auto isCurrent = [this, alive, screen, selection] {
    if (!*alive || !screen || screen->isDisposed()) return false;
    const engine::Gen::Token now = commands_.placeSearch().placeSelectionGeneration();
    // Both the generation before the choice and the one it takes are accepted. If it was 4 at the
    // start, selection is 5: 4 and 5 are current, and 6 means another selection has replaced this
    // one.
    return now == selection || now + 1 == selection;
  };
  auto applying = runOrSnack(
      &level(), [&places, place] { return places.applyGeoPlace(place); },
      AppLocalizations::current().searchPhotoFailed(), isCurrent);
  co_await applying;
  if (!*alive || !screen || screen->isDisposed()) co_return;
  level().rebuild();
  search().onGalleryVisible();
}

std::function<void()> GallerySearchControls::removeGeoTokenAction() {
  const std::optional<GeoPlace> chosen = commands_.placeSearch().chosenPlace();
  const engine::Gen::Token selection = commands_.placeSearch().placeSelectionGeneration();
  // Only the place and its selection generation tie the action down, so editing the text does not
  // disable it. Of two actions built for the same token, the second does nothing once the first
  // has removed the place.
  return searchControlAction(
      [this, chosen, selection] {
        const GalleryPlaceSearch& places = commands_.placeSearch();
        if (places.chosenPlace() == chosen && places.placeSelectionGeneration() == selection) removeGeoToken();
      },
      false);
}

void GallerySearchControls::removeGeoToken() {
  GalleryPlaceSearch& places = commands_.placeSearch();
  if (!places.hasChosenPlace() || !interactive()) return;
  GallerySearch& s = search();
  GalleryPhotoSearch& photo = commands_.photoSearch();

  const SearchFieldValue before = s.field();
  const SearchFieldValue after = withoutChipMarkers(before);
  // Decided before the generation and the place change, because it describes the search made
  // within the place being dropped.
  const bool rerun =
      s.contentResultsShown() || (s.photoSearchMode() == PhotoSearchMode::description && photo.searchBusy());
  if (s.photoSearchSession()) s.bumpPhotoSearchGen();
  places.clearChosenPlace();
  s.setFieldValue(after);
  // Removing the markers can leave a composition running, so the flag follows the new value and
  // the end of that composition is still noticed.
  searchWasComposing_ = after.composing();
  s.photoBar().focusField();
  level().rebuild();
  // Repeats the description without the place. A marker plus "roof" with the caret at 3 becomes
  // "roof" with the caret at 2, and "roof" is searched; blank text or a running composition starts
  // nothing.
  if (rerun && !after.text.trimmed().isEmpty() && !after.composing()) photo.searchByText(after.text);
}

}  // namespace orlimar
