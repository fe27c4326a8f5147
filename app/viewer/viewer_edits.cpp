/*
 * Runs the location, name and caption edits as coroutines that can outlive the viewer. Each flow
 * takes copies of the item, the vault, an access token and a lease before it first waits, then
 * checks them again after the wait before it touches members. A successful save goes into
 * overrides_, and changed() tells listeners to read the state again. Whatever way a flow ends, its
 * tail disposes of the token and the lease. close() bars further saves and asks an open picker to
 * leave.
 */
#include "viewer/viewer_edits.h"

#include "engine/async/spawn.h"
#include "l10n/texts.h"
#include "security/hidden_items.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"

#include <QRegularExpression>

#include <cmath>

namespace orlimar {

// One instance serves the whole process, and the reference is writable: setting pickLocation
// replaces the coordinates dialog for flows that start their picker afterwards.
ViewerEditHooks& viewerEditHooks() {
  static ViewerEditHooks hooks;
  return hooks;
}

// A number needs a digit before its point, so ".5, 2" is refused. "48.8584, 2.2945" gives 48858400
// and 2294500, while "91, 0" gives none. The range check comes before the conversion, so the
// largest value is 180000000, which fits a qint32.
std::optional<GeoE6> parseGeoText(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("^\\s*([-+]?\\d+(?:\\.\\d+)?)\\s*(?:,|\\s)\\s*([-+]?\\d+(?:\\.\\d+)?)\\s*$"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const double lat = m.captured(1).toDouble();
  const double lon = m.captured(2).toDouble();
  if (std::abs(lat) > 90 || std::abs(lon) > 180) return std::nullopt;
  return GeoE6{qint32(std::lround(lat * 1e6)), qint32(std::lround(lon * 1e6))};
}

namespace {

// The place as typed coordinates, in the absence of a map to pick it on.
engine::Future<std::optional<GeoE6>> askCoordinates(QWidget* context, std::optional<GeoE6> start,
                                                    std::shared_ptr<HiddenMenuAccess> access,
                                                    std::function<void(engine::Route*)> onRoute) {
  const AppLocalizations& t = texts();
  VaultInputOptions options;
  options.access = std::move(access);
  options.onRoute = std::move(onRoute);
  options.hint = QStringLiteral("48.858400, 2.294500");
  options.emptyError = t.feedbackUpdateFailed();
  // The same parser checks the text here and converts it below, so text the validator accepts also
  // yields a place.
  options.validator = [](const QString& text) -> std::optional<QString> {
    if (parseGeoText(text)) return std::nullopt;
    return texts().feedbackUpdateFailed();
  };
  engine::Future<std::optional<QString>> typed = showVaultInput(
      context, t.cancel(), t.save(), glyphs::location(), start ? geoText(*start) : QString(), t.addLocation(), options);
  return typed.then(nullptr, [](const engine::Future<std::optional<QString>>& f) -> std::optional<GeoE6> {
    const std::optional<QString> text = f.result();
    return text ? parseGeoText(*text) : std::nullopt;
  });
}

}  // namespace

ViewerEdits::ViewerEdits(ViewerEditHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

ViewerEdits::~ViewerEdits() { close(); }

// The removal is queued on the application object because this object may be in its destructor. By
// the time it runs the route may be gone or finished, hence the second check.
void ViewerEdits::close() {
  closed_ = true;
  if (locationRoute_ && locationRoute_->isActive()) {
    QPointer<engine::Route> route = locationRoute_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [route] {
          if (route && route->isActive()) removeSourceDialog(route);
        },
        Qt::QueuedConnection);
  }
}

bool ViewerEdits::isCurrent(const VaultItem& item) const {
  const auto current = host_.currentItem();
  return current && current->id == item.id;
}

// One location flow runs at a time: geo_.adding stays set from the picker to the end of the write,
// and a call in between finishes at once without effect.
engine::Future<void> ViewerEdits::addLocation(const VaultItem& item, std::optional<GeoE6> retry) {
  if (closed_ || geo_.adding || !host_.interactive() || !isCurrent(item)) return engine::makeReadyFuture();
  return engine::toFuture(runAddLocation(item, retry));
}

// The item is taken by value because the caller's reference may not last beyond the first wait.
QCoro::Task<> ViewerEdits::runAddLocation(VaultItem item, std::optional<GeoE6> retry) {
  const engine::Guard guard(this);
  const std::shared_ptr<AppVault> vault = host_.vault;
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(host_.screen);
  auto* lease = new SettingsActionLease(host_.screen, [token] { return !token->isLapsed() && token->canDisplay(); });
  const QPointer<SettingsActionLease> leaseRef(lease);
  // The guard has to be tested first, since closed_ is a member and this object may be gone after
  // a wait.
  const auto allowed = [&] { return guard && !closed_ && leaseRef && leaseRef->allowed(); };
  QPointer<engine::Route> picker;
  if (lease->current()) {
    geo_.adding = true;
    emit changed();
    std::optional<GeoE6> chosen = retry;
    if (!retry) {
      const GeoE6 at = overrides_.geoOf(item);
      // A latitude of kNoGeo marks an item without a place, so the picker then starts with none.
      const std::optional<GeoE6> start = at.lat == kNoGeo ? std::nullopt : std::optional<GeoE6>(at);
      auto pick = viewerEditHooks().pickLocation ? viewerEditHooks().pickLocation : askCoordinates;
      engine::Future<std::optional<GeoE6>> picked =
          pick(host_.screen, start, token, [this, lease, &picker](engine::Route* route) {
            picker = route;
            locationRoute_ = route;
            lease->own(route);
          });
      try {
        chosen = co_await picked;
      } catch (...) {
        chosen.reset();
      }
    }
    // The picker's route may still be leaving: the lease being allowed is
    // what counts now, not the screen being on top again.
    if (chosen && allowed() && isCurrent(item)) {
      // The outcome of an earlier attempt is cleared before the write, so it is not shown while
      // the new one is under way.
      geo_.pending.reset();
      geo_.savedId.reset();
      emit changed();
      bool saved = false;
      try {
        engine::Future<void> writing = vault->setGeo(item.id, chosen->lat, chosen->lon);
        co_await writing;
        saved = true;
      } catch (...) {
        saved = false;
      }
      // The write has already ended here; if the flow lapsed meanwhile, neither its success nor
      // its failure is recorded.
      if (allowed()) {
        if (saved) {
          overrides_.geos.insert(item.id, *chosen);
          geo_.savedId = item.id;
        } else {
          // Kept together with the id, so that these coordinates can be handed back as retry
          // without opening the picker again.
          geo_.pending = std::make_pair(item.id, *chosen);
        }
        emit changed();
      }
    }
  }
  if (picker && picker->isActive()) removeSourceDialog(picker);
  // Cleared only while it still names this flow's picker.
  if (guard && locationRoute_ == picker) locationRoute_ = nullptr;
  token->dispose();
  if (leaseRef) {
    leaseRef->dispose();
    leaseRef->deleteLater();
  }
  if (guard) {
    geo_.adding = false;
    emit changed();
  }
}

engine::Future<void> ViewerEdits::promptRename() {
  if (closed_ || !host_.interactive() || !host_.onRename) return engine::makeReadyFuture();
  return engine::toFuture(runPromptText(true));
}

engine::Future<void> ViewerEdits::promptCaption() {
  if (closed_ || !host_.interactive()) return engine::makeReadyFuture();
  return engine::toFuture(runPromptText(false));
}

// Serves both prompts; rename picks the initial text, the save call and the override map. It ends
// at once if prepareAction() has no item to offer.
QCoro::Task<> ViewerEdits::runPromptText(bool rename) {
  const engine::Guard guard(this);
  const std::optional<VaultItem> prepared = host_.prepareAction();
  if (!prepared) co_return;
  const VaultItem item = *prepared;
  const std::shared_ptr<AppVault> vault = host_.vault;
  const auto onRename = host_.onRename;
  const std::shared_ptr<HiddenMenuAccess> token = HiddenMenuAccess::capture(host_.screen);
  auto* lease = new SettingsActionLease(host_.screen, [token] { return !token->isLapsed() && token->canDisplay(); });
  const QPointer<SettingsActionLease> leaseRef(lease);
  // Captured by value, unlike in runAddLocation(), because the save callback below holds a copy
  // and must not refer to this coroutine's frame.
  const auto allowed = [guard, leaseRef, this] { return guard && !closed_ && leaseRef && leaseRef->allowed(); };

  if (lease->current()) {
    const AppLocalizations& t = texts();
    const QString initial = rename ? overrides_.nameOf(item) : overrides_.captionOf(item);
    auto persistence = std::make_shared<VaultInputPersistence>();
    persistence->failureText = t.feedbackUpdateFailed();
    persistence->savingLabel = t.feedbackSaving();
    persistence->retryLabel = t.retry();
    // The answer has three forms: true for saved or unchanged, false for a failure, none for a
    // flow that lapsed. With the name "Beach", submitting " Beach " is trimmed, found equal and
    // answered true without a write.
    persistence->save = [=, this](const QString& submitted) -> engine::Future<std::optional<bool>> {
      if (!allowed() || !isCurrent(item)) return engine::makeReadyFuture(std::optional<bool>());
      const QString text = submitted.trimmed();
      const QString now = rename ? overrides_.nameOf(item) : overrides_.captionOf(item);
      if (text == now) return engine::makeReadyFuture(std::optional<bool>(true));
      engine::Future<bool> saving =
          rename ? onRename(overrides_.withCurrentMetadata(item), text)
                 : vault->setCaption(item.id, text).then(nullptr, [](const engine::Future<void>& f) {
                     // Reading the result passes an error of the write on, so that the step below
                     // turns it into false.
                     f.result();
                     return true;
                   });
      return saving.then(nullptr, [=, this](const engine::Future<bool>& f) -> std::optional<bool> {
        bool ok = false;
        try {
          ok = f.result();
        } catch (...) {
          ok = false;
        }
        if (!ok) return false;
        // The write succeeded but the flow lapsed in the meantime, so no override is stored.
        if (!allowed()) return std::nullopt;
        (rename ? overrides_.names : overrides_.captions).insert(item.id, text);
        emit changed();
        return true;
      });
    };
    VaultInputOptions options;
    options.access = token;
    options.onRoute = [lease](engine::Route* route) { lease->own(route); };
    options.persistence = persistence;
    options.hint = rename ? t.nameHint() : t.captionHint();
    // A name must not be empty and a caption gets no such rule here.
    if (rename) {
      options.emptyError = t.nameRequired();
      options.entryName = true;
      options.selectStem = true;
    }
    engine::Future<std::optional<QString>> dialog =
        showVaultInput(host_.screen, t.cancel(), rename ? t.rename() : t.save(), glyphs::edit(), initial,
                       rename ? t.rename() : t.captionLabel(), options);
    try {
      co_await dialog;
    } catch (...) {
      // The dialog's end is all that matters here.
    }
  }
  token->dispose();
  if (leaseRef) {
    leaseRef->dispose();
    leaseRef->deleteLater();
  }
}

}  // namespace orlimar
