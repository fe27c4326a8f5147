/*
 * Runs search by object as coroutines: a flow picks or reuses a query photo, decodes it, shows it
 * on the object page and submits the framed area to photo search. Both entry points pass through
 * withSource, which admits one flow at a time, captures the search state, awaits the flow's body,
 * then resets the level and settles what happens to text typed meanwhile. A fresh start picks a
 * file, a reopen takes the bytes kept in the session, and both meet in frameAndSearch. After a
 * wait the shared alive flag is tested before members are touched, since the object may be gone by
 * then.
 */
#include "gallery_commands/gallery_object_search.h"

#include "engine/async/awaitable.h"
#include "engine/async/spawn.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_search.h"
#include "l10n/app_localizations.h"
#include "security/content_guard.h"
#include "settings/diag.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "vault/media/media_pool.h"

#include <QFile>
#include <QFileDialog>
#include <QPointer>

#include <stdexcept>

namespace orlimar {

namespace {

// Answers with the chosen path, or an empty string when the dialog goes away without one. Two
// signals compete for one promise, so the shared answered flag lets the first through and turns
// the second into a no-op: a picked file settles it in fileSelected, and the dialog's later
// destruction finds the flag already true.
engine::Future<QString> openImageDialog(QWidget* context) {
  engine::Promise<QString> promise;
  auto future = promise.future();
  auto* dialog = new QFileDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("objectSearchImageDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setMimeTypeFilters({QStringLiteral("image/jpeg"), QStringLiteral("image/png"), QStringLiteral("image/webp"),
                              QStringLiteral("image/heic"), QStringLiteral("image/gif")});
  dialog->setWindowTitle(AppLocalizations::current().searchByImage());
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [promise, answered](const QString& file) mutable {
    if (std::exchange(*answered, true)) return;
    promise.setValue(file);
  });
  // Covers a cancel, and a parent window destroyed while the dialog is open. WA_DeleteOnClose is
  // what makes a plain close arrive here; without this connection a cancel would never set the
  // promise.
  QObject::connect(dialog, &QObject::destroyed, [promise, answered]() mutable {
    if (std::exchange(*answered, true)) return;
    promise.setValue(QString());
  });
  dialog->open();
  return future;
}

QCoro::Task<QImage> decodeQueryImage(QByteArray bytes) {
  // A file the user picked: decoded on the pool, never on the UI thread.
  const engine::Future<QImage> decoding =
      runOnMediaPool([bytes = std::move(bytes)] { return QImage::fromData(bytes); });
  QImage image = co_await decoding;
  // QImage::fromData reports bad data as a null image, not as an exception; throwing makes it a
  // failure that runOrSnack can see.
  if (image.isNull()) throw std::runtime_error("the chosen photo cannot be decoded");
  co_return image;
}

}  // namespace

GalleryObjectSearch::GalleryObjectSearch(GalleryCommands& commands) : commands_(commands) {}

GalleryObjectSearch::~GalleryObjectSearch() { dispose(); }

// Flips the flag that suspended coroutines hold a shared copy of, so they can still read it after
// this object is destroyed. Calling it again changes nothing.
void GalleryObjectSearch::dispose() { *alive_ = false; }

GalleryScreen& GalleryObjectSearch::level() const { return commands_.level(); }

bool GalleryObjectSearch::mounted() const { return *alive_ && !level().isDisposed(); }

engine::Future<void> GalleryObjectSearch::startObjectSearch() {
  return engine::toFuture(withSource([this](VaultSourceAccess& source) { return start(source); }));
}

engine::Future<void> GalleryObjectSearch::reopenObjectSearch() {
  // The session is copied into the lambda, so the flow does not depend on a reference into photo
  // search across its waits.
  const auto& session = commands_.photoSearch().objectSession();
  if (!session) return engine::makeReadyFuture();
  return engine::toFuture(
      withSource([this, session = *session](VaultSourceAccess& source) { return reopen(source, session); }));
}

// ---- the source guard -------------------------------------------------------------------------

QCoro::Task<> GalleryObjectSearch::withSource(Body body) {
  GallerySearch& search = commands_.search();
  GalleryPhotoSearch& photo = commands_.photoSearch();
  // No wait lies between this test and opening_ = true below, so on the UI thread two quick calls
  // cannot both pass.
  if (opening_ || photo.searchBusy() || !mounted() || !galleryInteractive(level())) co_return;
  const auto alive = alive_;
  const QPointer<GalleryScreen> screen(&level());

  std::unique_ptr<VaultSourceAccess> access = search.captureSearchSource(true, true);
  // From here on the state at entry is noted, to be compared once the body ends. The vault is kept
  // as a bare address for that comparison and is not dereferenced.
  const QString text = search.field().text;
  const int serial = search.searchInputSerial();
  const engine::Gen::Token entry = search.searchEntryGen();
  const AppVault* vault = level().vault().get();
  const PhotoSearchMode mode = search.photoSearchMode();
  auto pending = std::make_shared<PendingSearchInput>(text, search.captureSearchSource(true, false));

  opening_ = true;
  photo.setObjectSearchOpen(true);
  level().rebuild();
  // The failure is held back so that the access is released and the level's flags are reset before
  // the caller sees it.
  std::exception_ptr failure;
  try {
    co_await body(*access);
  } catch (...) {
    failure = std::current_exception();
  }
  access->dispose();
  // The local copy of the flag is read first: with this object gone, neither its members nor the
  // search references may be used.
  if (*alive && screen && !screen->isDisposed()) {
    const QString now = search.field().text;
    const bool unchanged =
        level().vault().get() == vault && search.searchEntryGen() == entry && search.photoSearchMode() == mode;
    // A draft is kept only if no search has run for it yet. Say the field held "cat" with serial 7
    // at entry and now holds "cat b" with serial 8. If the recorded text is also "cat b",
    // ranForNow is true and nothing is left to keep; if it is still "cat", keepDraft is true as
    // long as the level is unchanged, a name search is pending and the input is not composing.
    const bool ranForNow = search.searchInputSerial() != serial && search.recordedSearchText() == now;
    const bool keepDraft =
        unchanged && !ranForNow && now != text && search.photoNameSearchPending() && !search.searchInputComposing();
    opening_ = false;
    photo.setObjectSearchOpen(false);
    level().rebuild();
    if (keepDraft) {
      if (pending->authorized())
        search.rememberSearchInput(now, [pending] { return pending->authorized(); });
      else
        search.interruptSearchInput(now);
    }
    search.onGalleryVisible();
  }
  pending->dispose();
  if (failure) std::rethrow_exception(failure);
}

// ---- starting and reopening -------------------------------------------------------------------

QCoro::Task<> GalleryObjectSearch::start(VaultSourceAccess& source) {
  const auto alive = alive_;
  // Capturing source by reference holds because withSource owns the access and awaits this body
  // before it lets go of it.
  const auto isCurrent = [alive, &source] { return *alive && source.isCurrent(); };
  // Readied while the user picks: the controller, and the page's models.
  if (auto controller = obtainVisualSearchController(level().vault()))
    engine::spawn(
        &level(),
        [](std::shared_ptr<VisualSearchController> c) -> QCoro::Task<> {
          // The controller comes in as a parameter, which lives in the coroutine's frame; a
          // capture would die with the temporary lambda while the coroutine is still suspended.
          auto preparing = c->prepare();
          co_await preparing;
        }(controller),
        QStringLiteral("gallery.objectSearch.prepare"));
  if (const auto& prewarm = visualSearchHooks().prewarmObjectSearch) prewarm();

  const QString failed = AppLocalizations::current().searchPhotoFailed();
  auto picking = runOrSnack(
      &level(), [this, isCurrent] { return pickQueryImage(isCurrent); }, failed, isCurrent);
  // The inner optional is pickQueryImage's own answer, empty after a cancel; the outer one is
  // added by runOrSnack. Both must hold a value before the bytes are taken.
  const std::optional<std::optional<QByteArray>> picked = co_await picking;
  if (!*alive || !picked || !*picked || !isCurrent() || !mounted()) co_return;

  const QByteArray bytes = **picked;
  auto decoding = runOrSnack(
      &level(), [bytes] { return decodeQueryImage(bytes); }, failed, isCurrent);
  const std::optional<QImage> image = co_await decoding;
  if (!*alive || !image || !isCurrent()) co_return;

  ObjectQuerySession session;
  session.photoBytes = bytes;
  // Stays an already finished future when no hook is set, so the wait at the end needs no special
  // case.
  engine::Future<void> prepared = engine::makeReadyFuture();
  if (const auto& prepare = visualSearchHooks().prepareObjectQuery) prepared = prepare(*image);
  // C++ forbids co_await inside a catch block, so the failure is carried past it and rethrown once
  // prepared has been awaited.
  std::exception_ptr failure;
  try {
    co_await frameAndSearch(*image, std::move(session), source, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // Detection and encoding settle before the flow ends; their failures are theirs to log.
  try {
    co_await prepared;
  } catch (...) {}  // their failures are logged where they happen
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> GalleryObjectSearch::reopen(VaultSourceAccess& source, ObjectQuerySession session) {
  const auto alive = alive_;
  const auto isCurrent = [alive, &source] { return *alive && source.isCurrent(); };
  auto decoding = runOrSnack(
      &level(), [bytes = session.photoBytes] { return decodeQueryImage(bytes); },
      AppLocalizations::current().searchPhotoFailed(), isCurrent);
  const std::optional<QImage> image = co_await decoding;
  if (!*alive || !image || !isCurrent()) co_return;
  const GallerySearch& search = commands_.search();
  // Stays nullopt without a photo search session, which the page can tell apart from a session
  // whose text is empty.
  std::optional<QString> initialText;
  if (search.photoSearchSession()) initialText = search.photoSearchInput();
  co_await frameAndSearch(*image, std::move(session), source, initialText);
}

// Cancelling and failing differ here: an empty path or a source that is no longer current gives
// nullopt, while a file that cannot be opened throws.
QCoro::Task<std::optional<QByteArray>> GalleryObjectSearch::pickQueryImage(std::function<bool()> isCurrent) {
  if (!isCurrent()) co_return std::nullopt;
  // A picker whose function is empty counts as none, and the file dialog is used.
  const ObjectSearchImagePicker* picker = engine::Scope<ObjectSearchImagePicker>::of(&level());
  auto picking = picker && picker->pickImage ? picker->pickImage(&level()) : openImageDialog(&level());
  const QString path = co_await picking;
  if (path.isEmpty() || !isCurrent()) co_return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the chosen photo cannot be read");
  co_return file.readAll();
}

// ---- the object page --------------------------------------------------------------------------

QCoro::Task<> GalleryObjectSearch::frameAndSearch(QImage image, ObjectQuerySession session, VaultSourceAccess& source,
                                                  std::optional<QString> initialText) {
  const auto alive = alive_;
  if (!*alive || !source.isCurrent()) co_return;
  const auto& openPage = visualSearchHooks().openObjectSearchPage;
  // Without visual search there is no page to frame the object on.
  if (!openPage) co_return;
  const auto view = source.view();
  auto framing = openPage(&level(), image.copy(), session, initialText, view.isAuthorized);
  const std::optional<ObjectSearchSelection> selection = co_await framing;
  if (!*alive || !selection || !source.isCurrent()) co_return;
  // Taken before the submit, so that a failure is shown only if this check still passes
  // afterwards; the log entry is written either way.
  const auto control = commands_.search().captureSearchControl(false, false);
  try {
    afterFrameSubmit(std::move(session), *selection);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    Diag::log(QStringLiteral("objsearch 提交链失败: ") + detail::failureText(error));
    if (*alive && mounted() && control()) showVaultSnack(&level(), AppLocalizations::current().searchPhotoFailed());
  }
}

// Overwrites just the framing, region and text. The photo bytes stay in the session, and reopen
// later decodes the picture from them.
void GalleryObjectSearch::afterFrameSubmit(ObjectQuerySession session, const ObjectSearchSelection& selection) {
  session.framing = selection;
  session.region = selection.area;
  session.text = selection.text;
  commands_.photoSearch().submitObjectQuery(std::move(session));
}

}  // namespace orlimar
