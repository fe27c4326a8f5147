/*
 * Three layers carry a position or a permission from the platform to the screen. The coroutines
 * behind OrLocation end in one channel call each and turn an exception or an odd reply into a
 * plain value. LocationAccessController runs them, keeps the outcome in flags and emits changed(),
 * on which the card rebuilds its content from those flags. Clicks go back the same way once route
 * and settings have been read again. A coroutine may resume after its controller was switched off
 * or destroyed, so the three run methods take a number before waiting and drop the answer if it
 * has moved on.
 */
#include "map/location.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/async/combinators.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

namespace orlimar {

QString toString(LocationPermission permission) {
  switch (permission) {
    case LocationPermission::notDetermined:
      return QStringLiteral("LocationPermission.notDetermined");
    case LocationPermission::denied:
      return QStringLiteral("LocationPermission.denied");
    case LocationPermission::granted:
      return QStringLiteral("LocationPermission.granted");
    case LocationPermission::unknown:
      break;
  }
  return QStringLiteral("LocationPermission.unknown");
}

// ---- OrLocation

namespace {

engine::MethodChannel& channel() {
  static engine::MethodChannel location(OrLocation::kChannel);
  return location;
}

// The position request in flight, if there is one. The generation says which request filled the
// slot, so a request that ends can clear only its own entry.
struct SharedFix {
  std::optional<engine::Future<std::optional<MicroDegrees>>> future;
  uint64_t generation = 0;
};
SharedFix& sharedFix() {
  static SharedFix slot;
  return slot;
}

// A list of exactly two integers that fit 32 bits.
std::optional<MicroDegrees> pairOf(const engine::Value& reply) {
  if (!reply.isList() || reply.toList().size() != 2) return std::nullopt;
  const auto& l = reply.toList();
  if (!l[0].isInt() || !l[1].isInt()) return std::nullopt;
  // Latitude comes first in the reply: [48858400, -2294500] is 48.8584 north, 2.2945 west.
  return MicroDegrees{l[0].toInt(), l[1].toInt()};
}

// The clock is held by pointer and not owned, so it must outlive the call.
QCoro::Task<std::optional<MicroDegrees>> fixOnce(engine::Clock* clock, uint64_t generation) {
  std::optional<MicroDegrees> position;
  try {
    auto call = engine::withTimeout(channel().invokeMethod(location_channel::method::fix.toString()),
                                    OrLocation::kFixTimeout, *clock);
    const engine::Value reply = co_await call;
    position = pairOf(reply);
  } catch (...) {
    position.reset();
  }
  // The slot is freed before anyone hears the answer, so the next caller asks again.
  SharedFix& slot = sharedFix();
  if (slot.generation == generation) slot.future.reset();
  co_return position;
}

QCoro::Task<QString> statusOnce(engine::Clock* clock) {
  try {
    auto call = engine::withTimeout(channel().invokeMethod(location_channel::method::status.toString()),
                                    OrLocation::kCallTimeout, *clock);
    const engine::Value reply = co_await call;
    co_return reply.isString() ? reply.toString() : location_channel::permission::unknown.toString();
  } catch (...) {
    co_return location_channel::permission::unknown.toString();
  }
}

// Needs no try block, since statusOnce already turns failures into the "unknown" text. Text that
// matches none of the three names ends as unknown too.
QCoro::Task<LocationPermission> permissionOnce(engine::Clock* clock) {
  auto asked = OrLocation::status(*clock);
  const QString s = co_await asked;
  if (s == location_channel::permission::notDetermined) co_return LocationPermission::notDetermined;
  if (s == location_channel::permission::denied) co_return LocationPermission::denied;
  if (s == location_channel::permission::granted) co_return LocationPermission::granted;
  co_return LocationPermission::unknown;
}

QCoro::Task<bool> openSettingsOnce(engine::Clock* clock) {
  try {
    auto call = engine::withTimeout(channel().invokeMethod(location_channel::method::openSettings.toString()),
                                    OrLocation::kCallTimeout, *clock);
    const engine::Value reply = co_await call;
    // A reply of another type counts as not opened.
    co_return reply.isBool() && reply.toBool();
  } catch (...) {
    co_return false;
  }
}

}  // namespace

engine::Future<std::optional<MicroDegrees>> OrLocation::fix(engine::Clock& clock) {
  SharedFix& slot = sharedFix();
  // A caller that joins a pending request gets that request's time-out; the clock it passed is not
  // used.
  if (slot.future) return *slot.future;
  const uint64_t generation = ++slot.generation;
  auto request = engine::toFuture(fixOnce(&clock, generation));
  // A coroutine that never had to wait has already run its clean-up by now. Storing its finished
  // future would leave it in the slot for good, and later callers would keep getting that old
  // answer.
  if (!request.isFinished()) slot.future = request;
  return request;
}

engine::Future<QString> OrLocation::status(engine::Clock& clock) { return engine::toFuture(statusOnce(&clock)); }

engine::Future<LocationPermission> OrLocation::permission(engine::Clock& clock) {
  return engine::toFuture(permissionOnce(&clock));
}

engine::Future<bool> OrLocation::openSettings(engine::Clock& clock) {
  return engine::toFuture(openSettingsOnce(&clock));
}

// ---- LocationAccessController

LocationAccessController::LocationAccessController(QObject* parent) : QObject(parent) {}

void LocationAccessController::notify() {
  if (!disposed_) emit changed();
}

// Callers may pass the current value as often as they like; only a real change resets the state.
// Switching on does not start a check, that is left to the caller.
void LocationAccessController::setEnabled(bool value) {
  if (disposed_ || value == enabled_) return;
  enabled_ = value;
  // Switching off and on again during a call leaves enabled_ true when the answer arrives, so only
  // the changed numbers reveal that it belongs to the earlier period.
  ++refreshGeneration_;
  ++requestGeneration_;
  ++settingsGeneration_;
  // The abandoned coroutines return without touching their flags, so the flags have to be cleared
  // here or a spinner would stay.
  openingSettings_ = requesting_ = checking_ = userActed_ = settingsFailed_ = fixUnavailable_ = false;
  permission_ = LocationPermission::unknown;
  notify();
}

engine::Future<void> LocationAccessController::refresh() { return engine::toFuture(runRefresh()); }
engine::Future<void> LocationAccessController::request() { return engine::toFuture(runRequest()); }
engine::Future<void> LocationAccessController::openSettings() { return engine::toFuture(runOpenSettings()); }

// The latest check wins. An older one returns without clearing checking_, because the flag then
// belongs to the newer one.
QCoro::Task<> LocationAccessController::runRefresh() {
  if (disposed_ || !enabled_) co_return;
  const int g = ++refreshGeneration_;
  checking_ = true;
  notify();
  QPointer<LocationAccessController> self(this);
  auto asked = OrLocation::permission();
  const LocationPermission p = co_await asked;
  // The QPointer is tested first: the members may be read only if the object still exists.
  if (!self || disposed_ || !enabled_ || refreshGeneration_ != g) co_return;
  permission_ = p;
  checking_ = false;
  // A finished check also ends the error notice about the settings, and the card shows the
  // permission again.
  settingsFailed_ = false;
  notify();
}

// Asks for a position, then reads the permission, and judges only when both are known. requesting_
// stays set through both steps, so a second call in between does nothing.
QCoro::Task<> LocationAccessController::runRequest() {
  if (disposed_ || !enabled_ || requesting_) co_return;
  const int g = ++requestGeneration_;
  requesting_ = true;
  userActed_ = true;
  settingsFailed_ = fixUnavailable_ = false;
  notify();
  QPointer<LocationAccessController> self(this);
  auto asked = OrLocation::fix();
  const bool gotPosition = (co_await asked).has_value();
  const auto stillOn = [&] { return self && !disposed_ && enabled_ && requestGeneration_ == g; };
  if (!stillOn()) co_return;
  auto checked = refresh();
  co_await checked;
  if (!stillOn()) co_return;
  requesting_ = false;
  // No position has two causes. With the permission denied, the card's denied notice explains it;
  // only with the permission granted is the position itself what is lacking.
  if (!gotPosition && permission_ == LocationPermission::granted) fixUnavailable_ = true;
  notify();
}

QCoro::Task<> LocationAccessController::runOpenSettings() {
  if (disposed_ || !enabled_ || openingSettings_) co_return;
  const int g = ++settingsGeneration_;
  openingSettings_ = true;
  userActed_ = true;
  settingsFailed_ = false;
  notify();
  QPointer<LocationAccessController> self(this);
  auto opening = OrLocation::openSettings();
  const bool opened = co_await opening;
  if (!self || disposed_ || !enabled_ || settingsGeneration_ != g) co_return;
  openingSettings_ = false;
  // Success changes no permission here. The new state is read when the application becomes active
  // again.
  if (!opened) settingsFailed_ = true;
  notify();
}

void LocationAccessController::dispose() {
  disposed_ = true;
  ++refreshGeneration_;
  ++requestGeneration_;
  ++settingsGeneration_;
}

// ---- The card

namespace {

// A widget outside any route counts as current, so the card also works without one.
bool routeCurrent(const QWidget* widget) {
  const engine::Route* route = engine::Route::of(widget);
  return !route || (route->isActive() && route->isCurrent());
}

QWidget* spinnerLine(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 6, 16, 6);
  layout->setSpacing(10);
  auto* spinner = new CircularSpinner(16, 2, row);
  spinner->setAccessibleName(text);
  layout->addWidget(spinner);
  auto* label = new QLabel(text, row);
  label->setFont(textStyle(TextRole::bodySmall).font);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

CaptureLocationStatus::CaptureLocationStatus(QWidget* parent)
    : QWidget(parent), controller_(new LocationAccessController(this)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(controller_, &LocationAccessController::changed, this, &CaptureLocationStatus::rebuild);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    // This is where a permission changed in the system settings gets noticed. A running request is
    // left alone, as it ends with a check of its own.
    if (routeCurrent(this) && syncEnabled() && !controller_->requesting()) controller_->refresh();
  });
  rebuild();
  // The card is placed under its switch after it is made: it looks at the settings then.
  QTimer::singleShot(0, this, &CaptureLocationStatus::dependenciesChanged);
}

// The controller is a child object and is deleted only after this body, by the base class.
// Disposing it first keeps it from signalling a card that is half destroyed.
CaptureLocationStatus::~CaptureLocationStatus() { controller_->dispose(); }

// Brings the controller in line with the settings and returns whether the card applies. It also
// moves the subscription when the card finds itself under another settings object.
bool CaptureLocationStatus::syncEnabled() {
  bool on = false;
  if (parentWidget()) {
    try {
      SettingsController& settings = SettingsScope::of(this);
      if (settings_ != &settings) {
        if (settings_) disconnect(settings_, nullptr, this, nullptr);
        settings_ = &settings;
        connect(&settings, &SettingsController::changed, this, &CaptureLocationStatus::dependenciesChanged);
      }
      // A capture choice that was never made counts as off.
      on = settings.captureGeo().value_or(false) && settings.geoIndexEnabled();
    } catch (const std::logic_error&) {
      on = false;  // not placed under the settings yet
    }
  }
  // A change emits changed() at once, and the rebuild may show the card and lead through showEvent
  // back to here. The value is then already set, so the second call is ignored and the recursion
  // ends.
  controller_->setEnabled(on);
  return on;
}

// Asked at the moment of the click, because settings or route may have changed since the button
// was drawn.
bool CaptureLocationStatus::mayAct() { return routeCurrent(this) && syncEnabled(); }

void CaptureLocationStatus::dependenciesChanged() {
  // Must be read before syncEnabled, which may change it.
  const bool wasEnabled = controller_->enabled();
  const bool current = routeCurrent(this);
  const bool on = syncEnabled();
  // Checks only on a transition: the card was just switched on, or its route just became current.
  // Some other settings change, with both already true, starts nothing.
  if (on && current && (!wasEnabled || !routeWasCurrent_)) controller_->refresh();
  routeWasCurrent_ = current;
}

void CaptureLocationStatus::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  dependenciesChanged();
}

void CaptureLocationStatus::request() {
  if (mayAct()) controller_->request();
}

// Replaces the whole content on each change. The first branch that matches wins, so their order is
// the priority of the messages.
void CaptureLocationStatus::rebuild() {
  if (content_) {
    // The old content may be inside its own click handler: it goes at the next turn.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = nullptr;
  const auto& t = AppLocalizations::current();
  const LocationAccessController& c = *controller_;
  QWidget* next = nullptr;
  const auto notice = [&](const QString& message, const QString& action, std::function<void()> onAction,
                          VaultFeedbackTone tone = VaultFeedbackTone::info) {
    VaultFeedbackCard::Fields fields;
    fields.message = message;
    fields.actionLabel = action;
    fields.onAction = std::move(onAction);
    fields.tone = tone;
    // Only a notice that follows a click or a request is revealed; those from automatic checks are
    // not.
    fields.reveal = c.userActed();
    auto* card = new VaultFeedbackCard(fields, this);
    card->setObjectName(QStringLiteral("capture-location-access"));
    return card;
  };
  const auto act = [this](auto member) {
    return [this, member] {
      if (mayAct()) (controller_->*member)();
    };
  };
  if (!c.enabled()) {
    // Nothing to say while the card does not apply.
  } else if (c.requesting() || (c.checking() && c.permission() == LocationPermission::unknown)) {
    // A repeated check with a known permission does not get here, so the notice on screen stays
    // until the new answer arrives.
    next = spinnerLine(t.captureGeoChecking(), this);
  } else if (c.settingsFailed()) {
    // Comes before the permission branches: the permission is usually still denied at this point,
    // and that notice would hide the failure.
    next = notice(t.captureGeoSettingsFailed(), t.retry(), act(&LocationAccessController::openSettings),
                  VaultFeedbackTone::error);
  } else if (c.openingSettings()) {
    next = spinnerLine(t.captureGeoOpeningSettings(), this);
  } else if (c.permission() == LocationPermission::unknown) {
    next = notice(t.captureGeoPermissionUnknown(), t.retry(), [this] {
      if (mayAct() && !controller_->checking()) controller_->refresh();
    });
  } else if (c.permission() == LocationPermission::notDetermined) {
    next = notice(t.captureGeoPermissionNeeded(), t.captureGeoAllow(), act(&LocationAccessController::request));
  } else if (c.permission() == LocationPermission::denied) {
    next = notice(t.captureGeoPermissionDenied(), t.captureGeoSystemSettings(),
                  act(&LocationAccessController::openSettings));
  } else if (c.fixUnavailable()) {
    // Only a granted permission gets this far, so retrying asks for a position and not for the
    // settings.
    next = notice(t.captureGeoUnavailable(), t.retry(), act(&LocationAccessController::request));
  } else {
    auto* line = new QLabel(t.captureGeoPermissionGranted(), this);
    line->setObjectName(QStringLiteral("capture-location-granted"));
    line->setFont(textStyle(TextRole::bodySmall).font);
    line->setWordWrap(true);
    line->setContentsMargins(16, 4, 16, 6);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, P::mist());
    line->setPalette(palette);
    next = line;
  }
  if (next) {
    layout_->addWidget(next);
    content_ = next;
  }
  setVisible(next != nullptr || !parentWidget());
  updateGeometry();
}

}  // namespace orlimar
