/*
 * Finds photos by what they show, from typed words or from a region marked in a photo, and puts
 * the hits into the search bar's result list. A start goes through runContentQuery, which takes a
 * new generation from the bar and spawns contentQuery around the actual work; both kinds of search
 * then meet in showHitResults and projectContentSearch. The generation is the shared cancel
 * signal: bumping it makes a suspended search stop at its next check. Code that resumes after a
 * wait therefore tests the screen guard and the generation before it changes what is shown.
 */
#include "gallery_commands/gallery_photo_search.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_place_search.h"
#include "l10n/app_localizations.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "shell/feedback/snack_bar.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/media_pool.h"

#include <QBuffer>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <stdexcept>

namespace orlimar {

namespace {

// Zero-width spaces do not count as white space for trimmed(), so without this a text holding
// nothing else would pass as a real query.
QString photoQueryText(QString text) { return text.remove(QChar(0x200B)); }

VaultItemList photoItemList(std::vector<VaultItem> items) {
  return std::make_shared<const std::vector<VaultItem>>(std::move(items));
}

// A widget without a settings scope gives null instead of an exception. Callers then treat text
// search as not ready, the index as not paused and the minimum score as 0.
SettingsController* photoSettingsOf(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// The exception has to be rethrown to reach its message. The pointer must not be null, since
// rethrowing a null one is undefined; contentQuery calls this only after testing it.
QString describePhotoSearchFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// Cuts the region out of the image and shrinks it so that its longer side is at most maxPixel; it
// is never enlarged. A 4000 x 1000 region with maxPixel 200 gets scale 0.05 and becomes 200 x 50.
// Gives nullopt when less than one pixel remains in either direction or the PNG cannot be written.
std::optional<QByteArray> cropToPng(const QImage& image, const QRectF& region, int maxPixel) {
  if (maxPixel < 1) throw std::invalid_argument("maxPixel must be at least 1");
  const double left = std::clamp(region.left(), 0.0, double(image.width()));
  const double right = std::clamp(region.right(), 0.0, double(image.width()));
  const double top = std::clamp(region.top(), 0.0, double(image.height()));
  const double bottom = std::clamp(region.bottom(), 0.0, double(image.height()));
  const double width = right - left;
  const double height = bottom - top;
  // Clamping collapses a region that lies outside the image to zero width or height, and a null
  // image has no size at all, so both end here.
  if (width < 1 || height < 1) return std::nullopt;
  const double longest = std::max(width, height);
  const double scale = longest > maxPixel ? maxPixel / longest : 1.0;
  // std::round rounds halves away from zero.
  const int outWidth = std::clamp(int(std::round(width * scale)), 1, maxPixel);
  // The lower bound keeps very thin crops valid: 1000 x 2 with maxPixel 100 gives a height of 0.2,
  // which rounds to 0 and is raised to 1.
  const int outHeight = std::clamp(int(std::round(height * scale)), 1, maxPixel);
  QImage out(outWidth, outHeight, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it is filled before painting.
  out.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is saved below.
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, outWidth, outHeight), image, QRectF(left, top, width, height));
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!out.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
  return png;
}

// The callback captures this, so the subscription must not outlive the object; it is held as a
// member and dropped early by dispose().
GalleryPhotoSearch::GalleryPhotoSearch(GalleryCommands& commands) : commands_(commands) {
  textStatusSub_ = textSearchStatus().listen([this](const TextSearchPhase&) { onTextSearchStatusChanged(); });
}

GalleryPhotoSearch::~GalleryPhotoSearch() = default;

GalleryScreen& GalleryPhotoSearch::level() const { return commands_.level(); }

// The order matters: once disposed_ is set, level() is no longer consulted.
bool GalleryPhotoSearch::mounted() const { return !disposed_ && !level().isDisposed(); }

// Null switches back to the detached bar, which lets the other methods use bar_ without a null
// test.
void GalleryPhotoSearch::useSearchBar(PhotoSearchBar* bar) { bar_ = bar ? bar : &detached_; }

// Running searches are not stopped here. They find mounted() false when they next check and leave
// without showing anything.
void GalleryPhotoSearch::dispose() {
  disposed_ = true;
  textStatusSub_ = {};
}

// ---- getters

bool GalleryPhotoSearch::searchBusy() const { return running_ && running_->gen == bar_->photoSearchGen(); }

// Unlike searchBusy(), this does not compare generations, so the text of an abandoned search can
// still be returned until its coroutine clears running_.
QString GalleryPhotoSearch::runningContentQueryText() const { return running_ ? running_->text : QString(); }

bool GalleryPhotoSearch::hasObjectQuery() const { return objectSession_.has_value(); }

// An object query turns automatic mode off for as long as it is held, even if the bar itself is in
// automatic mode.
bool GalleryPhotoSearch::automaticPhotoSearch() const {
  return bar_->photoSearchSession() && bar_->automaticMode() && !objectSession_;
}

// The published phase alone is not enough: the shared controller must exist and have its text
// model loaded as well.
bool GalleryPhotoSearch::enabledTextSearchReady() const {
  const SettingsController* settings = photoSettingsOf(&level());
  if (!settings || !settings->visualSearchEnabled()) return false;
  if (textSearchStatus().value() != TextSearchPhase::ready) return false;
  const auto controller = sharedVisualSearchController();
  return controller && controller->textModelLoaded();
}

// Checked before an automatic search starts and again between its steps, so opening the object
// search or interrupting the draft also ends one that is under way.
bool GalleryPhotoSearch::automaticTextSearchReady() const {
  return automaticPhotoSearch() && !bar_->draftInterrupted() && !objectSearchOpen_ &&
         !commands_.placeSearch().geoSelectionBusy() && bar_->levelInteractive() && enabledTextSearchReady();
}

// True while results may lack photos because indexing is preparing, running or paused. Outside a
// photo search session the answer is false whatever the index does.
bool GalleryPhotoSearch::photoIndexIncomplete() const {
  if (!bar_->photoSearchSession()) return false;
  const VisualIndexPhase phase = visualIndexPhase();
  if (phase == VisualIndexPhase::preparing || phase == VisualIndexPhase::indexing) return true;
  const SettingsController* settings = photoSettingsOf(&level());
  return settings && settings->visualIndexPaused();
}

// True when the field differs from the words last searched with the object. An object-only query
// stores a single space as last query, which trims to empty, so an empty field is not a draft.
bool GalleryPhotoSearch::photoObjectSearchDraft() const {
  return bar_->photoSearchSession() && objectSession_ && bar_->photoSearchInput() != bar_->lastQuery().trimmed();
}

// Feedback belongs to one generation. Starting or abandoning a search bumps the generation and
// thereby hides old feedback without clearing it.
std::optional<PhotoSearchFeedback> GalleryPhotoSearch::currentFeedback() const {
  if (!feedback_ || feedback_->gen != bar_->photoSearchGen()) return std::nullopt;
  return feedback_;
}

// Text and image scores have separate thresholds. With no settings the threshold is 0, so no hit
// with a score of 0 or more is ranked as weak.
double GalleryPhotoSearch::minScore(bool text) const {
  const SettingsController* settings = photoSettingsOf(&level());
  if (!settings) return 0;
  return text ? settings->textSearchMinScore() : settings->imageSearchMinScore();
}

bool GalleryPhotoSearch::currentContentQuery(engine::Gen::Token gen) const {
  return mounted() && bar_->photoSearchGen() == gen;
}

// A search started by the user needs only a current generation; an automatic one must also still
// meet the conditions for starting.
bool GalleryPhotoSearch::textSearchAllowed(engine::Gen::Token gen, bool automatic) const {
  return currentContentQuery(gen) && (!automatic || automaticTextSearchReady());
}

// The cached hidden ids are otherwise replaced only when the visibility setting differs, so a
// change in which items are hidden needs this call before the next search.
void GalleryPhotoSearch::forgetVisualHiddenIds() { visualHiddenIds_.reset(); }

// ---- starting a search

void GalleryPhotoSearch::searchByText(const QString& text, std::optional<std::chrono::milliseconds> delay) {
  const QString t = photoQueryText(text).trimmed();
  if (t.isEmpty() || !mounted()) return;
  // While an object query with a region is held, typed words refine that query instead of starting
  // a plain text search, and the delay is not used.
  if (objectSession_ && objectSession_->region) {
    searchObjectWithText(t);
    return;
  }
  const bool automatic = automaticPhotoSearch();
  NameResults names;
  if (automatic) names = bar_->automaticNameResults();
  const bool namesHoldItems = names && names->second && !names->second->empty();
  // The list on screen may stay during the search if the name search found items, or if it already
  // shows content results for this same text.
  const bool keepsResults = namesHoldItems || (bar_->contentResultsShown() && bar_->lastQuery() == t);
  // The lambda is an ordinary function that returns the task of textQuery. The values are copied
  // into that coroutine's parameters, so the task does not depend on the lambda's captures.
  runContentQuery(
      [this, t, delay, automatic, keepsResults, names](engine::Gen::Token gen) -> QCoro::Task<> {
        return textQuery(t, delay, gen, automatic, automatic && keepsResults, names);
      },
      true, t, std::nullopt, keepsResults);
}

// Having a delay, even one of zero, marks an automatic start. Zero skips the wait but still gets
// the readiness and composing test below; no delay means that test is skipped.
QCoro::Task<> GalleryPhotoSearch::textQuery(QString text, std::optional<std::chrono::milliseconds> delay,
                                            engine::Gen::Token gen, bool automatic, bool keepsResults,
                                            NameResults names) {
  const QPointer<GalleryScreen> guard(&level());
  if (delay && delay->count() > 0) {
    auto wait = engine::delay(*delay, level().clock());
    co_await wait;
  }
  // The guard comes first because the screen may have been destroyed during the wait. A bar that
  // is closing ends the search too.
  if (!guard || !currentContentQuery(gen) || bar_->closing()) co_return;
  // An automatic start proceeds only while it is still allowed.
  if (delay && (!automaticTextSearchReady() || bar_->composing())) co_return;
  co_await searchByTextInner(std::move(text), gen, automatic, keepsResults, std::move(names));
}

// Refuses to start while the current generation is busy, so a caller that wants to replace a
// running search must bump the generation first, as submitObjectQuery does. The input is what
// runningContentQueryText() reports and falls back to the description; object queries pass an
// empty description and their words as input.
void GalleryPhotoSearch::runContentQuery(Body body, bool usesText, const QString& description,
                                         std::optional<QString> input, bool keepsResults) {
  if (searchBusy() || !mounted()) return;
  const engine::Gen::Token gen = bar_->bumpPhotoSearchGen();
  // This may overwrite the entry of an abandoned search, which is why contentQuery compares
  // generations before it clears running_.
  running_ = RunningContentQuery{gen, input.value_or(description), keepsResults, usesText};
  level().rebuild();
  engine::spawn(&level(), contentQuery(std::move(body), gen, description, keepsResults),
                QStringLiteral("gallery.photoSearch"));
}

// Wraps the body of a search so that exceptions thrown anywhere below it are logged and turned
// into feedback here, and running_ is released whether the body finishes, returns early or throws.
QCoro::Task<> GalleryPhotoSearch::contentQuery(Body body, engine::Gen::Token gen, QString description,
                                               bool keepsResults) {
  const QPointer<GalleryScreen> guard(&level());
  std::exception_ptr failure;
  try {
    auto run = body(gen);
    co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Diag::log(QStringLiteral("content search failed: ") + describePhotoSearchFailure(failure));
    if (guard && currentContentQuery(gen)) {
      // A snack bar is used when there is no photo search session, or when there is neither a text
      // nor an object query to attach the failure to.
      if (!bar_->photoSearchSession() || (description.isEmpty() && !objectSession_)) {
        showVaultSnack(&level(), AppLocalizations::current().searchPhotoFailed());
      } else {
        // An object query has an empty description, which becomes nullopt and leaves the bar's
        // last query as it is.
        setPhotoSearchIssue(PhotoSearchIssue::failed, gen,
                            description.isEmpty() ? std::nullopt : std::optional(description),
                            automaticPhotoSearch() && keepsResults);
      }
    }
  }
  // Releases only this search's own entry. If generation 5 ends after 6 has started, running_
  // holds 6 and must stay, or the newer search would no longer count as busy.
  if (guard && mounted() && running_ && running_->gen == gen) {
    running_.reset();
    level().rebuild();
  }
}

// Gives null when no controller can be obtained. A failure of prepare() is not caught here and
// reaches contentQuery.
QCoro::Task<std::shared_ptr<VisualSearchController>> GalleryPhotoSearch::ensureVisualReady() {
  auto controller = obtainVisualSearchController(level().vault());
  if (!controller) co_return std::shared_ptr<VisualSearchController>();
  auto preparing = controller->prepare();
  co_await preparing;
  co_return controller;
}

QCoro::Task<> GalleryPhotoSearch::searchByTextInner(QString t, engine::Gen::Token gen, bool automatic,
                                                    bool keepsResults, NameResults names) {
  const QPointer<GalleryScreen> guard(&level());
  // The lambda refers to the guard in this coroutine's frame, so it may be handed to calls awaited
  // here but must not be kept beyond them.
  const auto check = [this, &guard, gen, automatic] { return guard && textSearchAllowed(gen, automatic); };

  auto obtaining = ensureVisualReady();
  const auto controller = co_await obtaining;
  if (!check()) co_return;
  bool ready = false;
  if (controller) {
    auto readying = ensureVisualTextReady();
    ready = co_await readying;
    if (!check()) co_return;
  }
  // A missing controller and a text model that is not ready end the same way. Outside a photo
  // search session nothing is reported.
  if (!ready) {
    if (bar_->photoSearchSession()) setPhotoSearchIssue(PhotoSearchIssue::textModel, gen, t, keepsResults);
    co_return;
  }

  // A place word scopes the search to the place's photos; only the other words are embedded.
  QString q = t;
  // No value means no restriction to a place, while an empty set means that no photo qualifies.
  // The two must not be merged.
  std::optional<QSet<QString>> within;
  GalleryPlaceSearch& places = commands_.placeSearch();
  // A place already chosen takes precedence: the text is then not scanned for a place word and is
  // embedded whole.
  if (places.hasChosenPlace()) {
    QSet<QString> ids;
    for (const VaultItem& item : places.chosenPlaceItems()) ids.insert(item.id);
    within = std::move(ids);
  } else {
    auto extracting = places.extractPlaceToken(t, [check] { return !check(); });
    const auto token = co_await extracting;
    if (!check()) co_return;
    if (token) {
      q = token->rest;
      within = token->withinIds;
    }
  }

  auto filtering = visibilityFilter();
  const SemanticVisibility visibility = co_await filtering;
  if (!check()) co_return;

  // The allowed ids are those permitted by both visibility and place. With include {a, b, c} and
  // within {b, d} only b is left; without an include list the place's ids serve as the list.
  std::optional<QStringList> include = visibility.include;
  if (within) {
    if (!include) {
      include = QStringList(within->begin(), within->end());
    } else {
      QStringList kept;
      for (const QString& id : *include)
        if (within->contains(id)) kept << id;
      include = std::move(kept);
    }
  }
  // Read before the search begins, so indexing that finishes during the search is still reported
  // as incomplete for these hits.
  const bool incomplete = photoIndexIncomplete();
  std::vector<SearchHit> hits;
  // An empty include list means nothing may match, so the controller is not asked. The empty hits
  // still go on, because name results may have to be shown.
  if (!include || !include->isEmpty()) {
    auto searching = controller->searchByText(q, visibility.exclude, include);
    hits = co_await searching;
  }
  // Only the generation is tested from here on: hits already found are shown even if automatic
  // searching has meanwhile become disallowed.
  if (!guard || !currentContentQuery(gen)) co_return;
  const QByteArray noThumb;
  // The full text t is displayed, not q, so a place word removed for the embedding stays in the
  // field.
  co_await showHitResults(std::move(hits), t, gen, incomplete, minScore(true), std::move(names), std::nullopt, noThumb,
                          std::move(within));
}

// ---- what visual search may return

engine::Future<SemanticVisibility> GalleryPhotoSearch::semanticVisibilityFilter() {
  return engine::toFuture(visibilityFilter());
}

// Returns the ids to leave out and, optionally, the only ids allowed. With hidden items included,
// just the pending deletes are left out; with only hidden items shown, the hidden ids become the
// allowed list; otherwise hidden ids and pending deletes are both left out.
QCoro::Task<SemanticVisibility> GalleryPhotoSearch::visibilityFilter() {
  const QPointer<GalleryScreen> guard(&level());
  // Read through a lambda at the moment of returning, so deletes queued while the hidden ids were
  // loading are counted.
  const auto pendingDeletes = [this] {
    const auto& pending = level().state().pendingDeleteIds;
    return QStringList(pending.begin(), pending.end());
  };
  if (level().state().hiddenVisibility == HiddenVisibility::include) co_return SemanticVisibility{pendingDeletes(), {}};

  QStringList hidden;
  // The ids are accepted only from the cache. A read that was not overtaken fills the cache, and
  // the next pass picks it up; an overtaken read is discarded and repeated.
  for (;;) {
    const HiddenVisibility visibility = level().state().hiddenVisibility;
    if (visualHiddenIds_ && visualHiddenIdsVisibility_ == visibility) {
      hidden = *visualHiddenIds_;
      break;
    }
    const engine::Gen::Token load = level().state().loadGen.current();
    auto reading = level().vault()->visualHiddenMediaIds(visibility == HiddenVisibility::exclude);
    const std::vector<QString> ids = co_await reading;
    // With the screen gone the answer is an empty allowed list, which lets nothing through, rather
    // than a missing one, which would not restrict the search.
    if (!guard || !mounted()) co_return SemanticVisibility{{}, QStringList()};
    if (level().state().loadGen.current() == load && level().state().hiddenVisibility == visibility) {
      visualHiddenIds_ = QStringList(ids.begin(), ids.end());
      visualHiddenIdsVisibility_ = visibility;
    }
    // Otherwise a load or a visibility change came between: ask again.
  }
  if (level().state().hiddenVisibility == HiddenVisibility::only)
    co_return SemanticVisibility{pendingDeletes(), hidden};
  QStringList exclude = hidden;
  const QSet<QString> hiddenSet(hidden.begin(), hidden.end());
  // Pending deletes that are also hidden are skipped, so no id is listed twice.
  for (const QString& id : pendingDeletes())
    if (!hiddenSet.contains(id)) exclude << id;
  co_return SemanticVisibility{exclude, {}};
}

// ---- object queries

void GalleryPhotoSearch::submitObjectQuery(ObjectQuerySession session) {
  // The region is required because objectQuery reads it without a further test.
  if (!mounted() || !session.region) return;
  // The new query replaces any running one.
  bar_->bumpPhotoSearchGen();
  // Blank words count as no words, so the query runs on the object alone.
  const std::optional<QString> text = session.text && !session.text->trimmed().isEmpty()
                                          ? std::optional<QString>(session.text->trimmed())
                                          : std::nullopt;
  // The empty thumbnail makes runObjectQuery crop a new one from this session's region.
  runContentQuery(
      [this, session, text](engine::Gen::Token gen) -> QCoro::Task<> { return objectQuery(session, text, gen, {}); },
      text.has_value(), QString(), text.value_or(QString()));
}

// Runs the held object again with other words, or with none for nullopt. The session and thumbnail
// are copied because showing the results replaces both members. While another search is busy,
// runContentQuery ignores the call.
void GalleryPhotoSearch::searchObjectWithText(const std::optional<QString>& text) {
  if (!objectSession_ || !objectSession_->region) return;
  const ObjectQuerySession session = *objectSession_;
  const QByteArray thumb = queryThumb_;
  runContentQuery([this, session, text,
                   thumb](engine::Gen::Token gen) -> QCoro::Task<> { return objectQuery(session, text, gen, thumb); },
                  text.has_value(), QString(), text.value_or(QString()));
}

void GalleryPhotoSearch::rerunObjectOnly() { searchObjectWithText(std::nullopt); }

// Forgets the object without bumping the generation, so a search already running for it is not
// cancelled by this.
void GalleryPhotoSearch::endObjectQuery() {
  objectSession_.reset();
  queryThumb_.clear();
}

QCoro::Task<> GalleryPhotoSearch::objectQuery(ObjectQuerySession session, std::optional<QString> text,
                                              engine::Gen::Token gen, QByteArray thumb) {
  const QPointer<GalleryScreen> guard(&level());
  // Only the photo bytes are captured, so the work on the pool touches no member of this object.
  const engine::Future<QImage> decoding =
      runOnMediaPool([bytes = session.photoBytes] { return QImage::fromData(bytes); });
  const QImage image = co_await decoding;
  if (!guard) co_return;
  // Tested before the generation: a broken photo is logged by contentQuery even when the query has
  // been replaced, but it is then not shown to the user.
  if (image.isNull()) throw std::runtime_error("the photo of the object query cannot be decoded");
  if (!currentContentQuery(gen)) co_return;
  // Copied out first because the session is moved in the same call below.
  const QRectF region = *session.region;
  co_await runObjectQuery(image, std::move(session), region, std::move(text), gen, std::move(thumb));
}

QCoro::Task<> GalleryPhotoSearch::runObjectQuery(QImage image, ObjectQuerySession session, QRectF region,
                                                 std::optional<QString> text, engine::Gen::Token gen,
                                                 QByteArray thumbPng) {
  const QPointer<GalleryScreen> guard(&level());
  QByteArray thumb = thumbPng;
  // A thumbnail from an earlier run is reused. A region too small to crop leaves it empty, and the
  // search continues without one.
  if (thumb.isEmpty()) thumb = cropToPng(image, region).value_or(QByteArray());
  if (!currentContentQuery(gen)) co_return;
  const QString display = text.value_or(QStringLiteral(" "));
  if (bar_->photoSearchSession()) {
    // The chip shows at once over an empty result.
    bar_->cancelSearchDebounce();
    commands_.placeSearch().cancelGeoSearch();
    bar_->bumpSearchGen();
    // This also stores the session in objectSession_, so a later failure is reported as an issue
    // in the photo search instead of a snack bar.
    projectContentSearch(display, photoItemList({}), session, thumb);
    level().rebuild();
  }
  auto obtaining = ensureVisualReady();
  const auto controller = co_await obtaining;
  if (!guard || !currentContentQuery(gen)) co_return;
  if (!controller) throw std::runtime_error("visual search is not available");
  if (text) {
    auto readying = ensureVisualTextReady();
    const bool ready = co_await readying;
    // Inside a photo search session a missing text model ends the query with an issue. Elsewhere
    // the user is told and the words are dropped, so the search goes on with the object alone.
    if (!ready) {
      if (!guard || !currentContentQuery(gen)) co_return;
      if (bar_->photoSearchSession()) {
        setPhotoSearchIssue(PhotoSearchIssue::textModel, gen);
        co_return;
      }
      showVaultSnack(&level(), AppLocalizations::current().objectSearchTextNeedsModel());
      text.reset();
    }
  }
  auto filtering = visibilityFilter();
  const SemanticVisibility visibility = co_await filtering;
  if (!guard || !currentContentQuery(gen)) co_return;
  const bool incomplete = photoIndexIncomplete();
  auto searching = controller->searchByObject(image, region, visibility.exclude, visibility.include, text);
  std::vector<SearchHit> hits = co_await searching;
  if (!guard || !currentContentQuery(gen)) co_return;
  // The image threshold applies even when words were given. A single space stands for no words.
  co_await showHitResults(std::move(hits), text.value_or(QStringLiteral(" ")), gen, incomplete, minScore(false),
                          std::nullopt, std::move(session), std::move(thumb), std::nullopt);
}

// ---- showing the hits

QCoro::Task<> GalleryPhotoSearch::showHitResults(std::vector<SearchHit> hits, QString displayText,
                                                 engine::Gen::Token gen, bool incomplete, double minScore,
                                                 NameResults names, std::optional<ObjectQuerySession> session,
                                                 QByteArray thumb, std::optional<QSet<QString>> withinIds) {
  const QPointer<GalleryScreen> guard(&level());
  // The privacy epoch is remembered at the start, and results are dropped if it changes while the
  // catalog is being read.
  const quint64 epoch = level().state().privacyEpoch;
  const auto current = [this, &guard, gen, epoch] {
    return guard && currentContentQuery(gen) && level().state().privacyEpoch == epoch;
  };
  QStringList hitIds;
  for (const SearchHit& hit : hits) hitIds << hit.id;
  auto reading = level().model().catalogItemsByIds(hitIds);
  const QHash<QString, VaultItem> byId = co_await reading;
  if (!current()) co_return;

  std::vector<VaultItem> nameItems;
  if (names && names->second) {
    // Name results carry the load generation they came from. If it is still current the items are
    // used as they are; otherwise they are read again by id, which keeps their order and drops
    // those no longer in the catalog.
    if (names->first == level().state().loadGen.current()) {
      nameItems = *names->second;
    } else {
      QStringList ids;
      for (const VaultItem& item : *names->second) ids << item.id;
      auto rereading = level().model().catalogItemsByIds(ids);
      const QHash<QString, VaultItem> fresh = co_await rereading;
      if (!current()) co_return;
      for (const QString& id : ids)
        if (const auto it = fresh.constFind(id); it != fresh.constEnd()) nameItems.push_back(*it);
    }
  }
  if (!guard || !mounted()) co_return;

  const GalleryScreenState& state = level().state();
  // Visibility is tested again on the catalog items because deletes and the hidden setting may
  // have changed while the search was waiting.
  const auto visible = [&](const VaultItem& item) {
    return !state.pendingDeleteIds.contains(item.id) && !isPasswordArtefact(item) &&
           matchesMode(item, level().mode()) && hiddenItemMatchesVisibility(item, state.hiddenVisibility);
  };
  std::vector<VaultItem> shownNames;
  QSet<QString> listed;
  for (const VaultItem& item : nameItems)
    if (visible(item) && !listed.contains(item.id)) {
      shownNames.push_back(item);
      listed.insert(item.id);
    }

  std::vector<std::pair<VaultItem, double>> strong;
  std::vector<VaultItem> weak;
  for (const SearchHit& hit : hits) {
    const auto it = byId.constFind(hit.id);
    // A hit whose id the catalog no longer returns is skipped.
    if (it == byId.constEnd() || !visible(*it)) continue;
    if (withinIds && !withinIds->contains(hit.id)) continue;
    if (hit.score >= minScore)
      strong.emplace_back(*it, hit.score);
    else
      weak.push_back(*it);
  }
  std::vector<VaultItem> results;
  if (!strong.empty()) {
    // The first strong hit is taken as the best, so this relies on hits arriving in descending
    // score order. The cut is relative to it: were kStrongCut 0.5, a best score of 0.8 would keep
    // hits from 0.4 upwards.
    const double cut = strong.front().second * kStrongCut;
    std::vector<VaultItem> below;
    for (auto& [item, score] : strong) (score >= cut ? results : below).push_back(item);
    weak.insert(weak.begin(), below.begin(), below.end());
  }
  bool lowConfidence = false;
  // Weak hits are used only when there are neither name matches nor good hits, and then at most
  // kLowConfidenceCount of them, marked as low confidence.
  if (shownNames.empty() && results.empty() && !weak.empty()) {
    const auto count = std::min<std::size_t>(weak.size(), kLowConfidenceCount);
    results.assign(weak.begin(), weak.begin() + static_cast<std::ptrdiff_t>(count));
    lowConfidence = true;
  }

  bar_->cancelSearchDebounce();
  // An automatic search leaves a place search running beside it.
  if (!automaticPhotoSearch()) commands_.placeSearch().cancelGeoSearch();
  bar_->bumpSearchGen();
  const bool photoTab = bar_->photoSearchSession();
  const AppLocalizations& texts = AppLocalizations::current();
  // Must come before results is moved from below. Within a session the stored feedback is used
  // instead of snack bars.
  if (!photoTab && results.empty()) showVaultSnack(&level(), texts.visualSearchNoResults());

  std::vector<VaultItem> shown;
  // Name matches come first and content hits follow without repeats: names a, b and hits b, c give
  // a, b, c.
  if (!shownNames.empty()) {
    shown = shownNames;
    for (const VaultItem& item : results)
      if (!listed.contains(item.id)) {
        shown.push_back(item);
        listed.insert(item.id);
      }
  } else {
    shown = std::move(results);
  }
  projectContentSearch(displayText, photoItemList(std::move(shown)), std::move(session), std::move(thumb));
  if (photoTab) feedback_ = PhotoSearchFeedback{gen, PhotoSearchIssue::none, lowConfidence, incomplete};
  level().rebuild();
  if (!photoTab && lowConfidence && mounted()) showVaultSnack(&level(), texts.searchLowConfidence());
}

// Writes one outcome to the bar and replaces the held object query with it. A text search passes
// no session, so it ends an earlier object query.
void GalleryPhotoSearch::projectContentSearch(const QString& text, VaultItemList items,
                                              std::optional<ObjectQuerySession> session, QByteArray thumb) {
  bar_->openBar();
  bar_->setContentResultsShown(true);
  bar_->setLastQuery(text);
  bar_->setSearchResults(std::move(items));
  const QString trimmed = text.trimmed();
  if (session) {
    // Cleared before the chip is worked out, so an object query's chip depends on its thumbnail
    // alone.
    commands_.placeSearch().clearChosenPlace();
    session->text = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  }
  const bool chip = !thumb.isEmpty() || commands_.placeSearch().hasChosenPlace();
  // Without a chip, a field that already holds the text is left untouched.
  if (chip || bar_->photoSearchInput() != trimmed) bar_->showFieldText(trimmed, chip);
  queryThumb_ = std::move(thumb);
  objectSession_ = std::move(session);
}

// Without a description the last query stays, which suits object queries. The issue is tied to gen
// and disappears from currentFeedback() once the generation moves on.
void GalleryPhotoSearch::setPhotoSearchIssue(PhotoSearchIssue issue, engine::Gen::Token gen,
                                             std::optional<QString> description, bool keepsResults) {
  if (!keepsResults) bar_->setSearchResults(photoItemList({}));
  if (description) {
    bar_->setContentResultsShown(true);
    bar_->setLastQuery(*description);
  }
  feedback_ = PhotoSearchFeedback{gen, issue, false, false};
  level().rebuild();
}

// ---- the text model's status

void GalleryPhotoSearch::onTextSearchStatusChanged() {
  if (!mounted()) return;
  const TextSearchPhase phase = textSearchStatus().value();
  // Only a search that uses words is abandoned; one on the object alone does not need the text
  // model and goes on.
  if (phase == TextSearchPhase::unavailable && bar_->photoSearchSession() && searchBusy() && running_->usesText) {
    // The model went away under a running search: it is abandoned.
    const engine::Gen::Token gen = bar_->bumpPhotoSearchGen();
    // An automatic search falls back to matching names with the text now in the field. A search
    // the user started shows the missing model as an issue instead.
    if (automaticPhotoSearch()) {
      bar_->setContentResultsShown(false);
      level().rebuild();
      bar_->runNameSearch(bar_->photoSearchInput());
    } else {
      setPhotoSearchIssue(PhotoSearchIssue::textModel, gen,
                          objectSession_ ? std::nullopt : std::optional<QString>(bar_->photoSearchInput()));
    }
    return;
  }
  // When the model becomes ready, text already in the field is searched, unless results are shown
  // or other work is pending. The zero delay marks it as an automatic start, so textQuery checks
  // the conditions once more.
  if (automaticTextSearchReady() && !bar_->contentResultsShown() && !searchBusy() && !bar_->nameSearchPending() &&
      !bar_->composing() && !bar_->photoSearchInput().isEmpty())
    searchByText(bar_->photoSearchInput(), std::chrono::milliseconds(0));
}

}  // namespace orlimar
