/*
 * Decides whether sync may use the current network. A snapshot, asked over a platform channel or
 * from a source set in its place, runs through refresh, runRefresh and fetchOnce into
 * applySnapshot, which stores the connection facts and emits changed when they differ.
 * syncNetworkDecision turns these facts and the metered setting into a block or none;
 * requireAllowed refreshes before it asks, while block uses what is stored. start reads the saved
 * setting and sets up the refreshes on resume and on the platform's change call.
 */
#include "sync/sync_network.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "sync/sync_network_channel.h"
#include "security/app_lifecycle.h"
#include "settings/key_value_store.h"

namespace orlimar {
namespace {

const QString kAllowMeteredKey = QStringLiteral("syncAllowMetered");

// Keeps "unknown" apart from false: a reply that is not a map, a missing key and a value that is
// not a bool all give none.
std::optional<bool> boolOrNone(const engine::Value& map, QAnyStringView key) {
  const engine::Value* value = map.isMap() ? map.find(key) : nullptr;
  if (value && value->isBool()) return value->toBool();
  return std::nullopt;
}

bool isTrue(const engine::Value& map, QAnyStringView key) { return boolOrNone(map, key).value_or(false); }

QString word(std::optional<bool> value) {
  if (!value) return QStringLiteral("null");
  return *value ? QStringLiteral("true") : QStringLiteral("false");
}

// Awaits a refresh nobody waits for.
QCoro::Task<> settle(engine::Future<void> refreshed) { co_await refreshed; }

QString word(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// The order of the tests matters. Offline wins over every permission, and a permission lifts both
// other limits. Connected, metered and constrained together give lowData; with allowOnce the same
// network gives no block.
std::optional<SyncNetworkBlock> syncNetworkDecision(std::optional<bool> connected, std::optional<bool> metered,
                                                    bool constrained, bool allowMetered, bool allowOnce) {
  // An empty optional does not equal false, so an unknown connection is not treated as offline.
  if (connected == false) return SyncNetworkBlock::offline;
  if (allowMetered || allowOnce) return std::nullopt;
  if (constrained) return SyncNetworkBlock::lowData;
  if (metered == true) return SyncNetworkBlock::restricted;
  return std::nullopt;
}

SyncNetwork& SyncNetwork::instance() {
  // Lives as long as the application; never stopped.
  static engine::CurrentClock clock;
  static auto* network = new SyncNetwork(engine::BinaryMessenger::app(), clock);
  return *network;
}

SyncNetwork::SyncNetwork(engine::BinaryMessenger& messenger, engine::Clock& clock, QObject* parent)
    : QObject(parent), messenger_(messenger), clock_(clock) {
  snapshotSource_ = [this] { return defaultSnapshot(); };
}

SyncNetwork::~SyncNetwork() = default;

void SyncNetwork::setSnapshotSource(SnapshotSource source) {
  // An empty source stands for the default, so the member always holds something to call and
  // fetchOnce needs no test.
  snapshotSource_ = source ? std::move(source) : SnapshotSource([this] { return defaultSnapshot(); });
}

engine::Future<engine::Value> SyncNetwork::defaultSnapshot() {
  if (!channel_) channel_ = std::make_unique<engine::MethodChannel>(sync_network_channel::name.toString(), messenger_);
  return channel_->invokeMethod(sync_network_channel::method::snapshot.toString());
}

engine::Subscription SyncNetwork::listen(std::function<void()> listener) {
  auto connection = connect(this, &SyncNetwork::changed, this, std::move(listener));
  return engine::Subscription([connection] { QObject::disconnect(connection); });
}

engine::Future<void> SyncNetwork::start(const KeyValueStore& preferences) {
  allowMetered_ = preferences.getBool(kAllowMeteredKey).value_or(false);
  // A second start reads the setting and sets the handler again, but must not add another
  // lifecycle listener, or each resume would ask for several refreshes.
  if (!observing_) {
    observing_ = true;
    lifecycle_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
      if (state == AppLifecycleState::resumed)
        engine::spawn(this, settle(refresh()), QStringLiteral("sync-network.resume"));
    });
  }
  if (!channel_) channel_ = std::make_unique<engine::MethodChannel>(sync_network_channel::name.toString(), messenger_);
  channel_->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (call.method == sync_network_channel::method::changed) {
      // The reply to the platform waits until the refresh is done. Any other method gets an empty
      // value at once.
      const engine::Future<void> refreshed = refresh();
      co_await refreshed;
    }
    co_return engine::Value();
  });
  return refresh();
}

// Calls made during a running refresh share its future instead of starting another. The flag makes
// the loop fetch once more, so such a caller still gets a snapshot asked for after its call.
engine::Future<void> SyncNetwork::refresh() {
  refreshAgain_ = true;
  if (pendingRefresh_) return *pendingRefresh_;
  engine::Promise<void> promise;
  pendingRefresh_ = promise.future();
  // Copied before the task starts, because runRefresh clears the member when it ends and that may
  // happen before spawn returns.
  const auto future = *pendingRefresh_;
  engine::spawn(this, runRefresh(std::move(promise)), QStringLiteral("sync-network.refresh"));
  return future;
}

QCoro::Task<> SyncNetwork::runRefresh(engine::Promise<void> promise) {
  const engine::Guard guard(this);
  try {
    do {
      // Cleared before the fetch and not after it, so a request that comes in while the fetch
      // waits sets it again and is not lost.
      refreshAgain_ = false;
      QCoro::Task<> fetched = fetchOnce();
      co_await std::move(fetched);
      guard.check();
    } while (refreshAgain_);
    // Cleared before the promise is fulfilled: a waiter that calls refresh again then starts a new
    // run instead of joining the finished one.
    pendingRefresh_.reset();
    promise.setValue();
  } catch (const engine::OwnerGone&) {
    // The object is gone here, so its members must not be touched as the general handler below
    // does.
    throw;
  } catch (...) {
    pendingRefresh_.reset();
    promise.setException(std::current_exception());
  }
}

QCoro::Task<> SyncNetwork::fetchOnce() {
  const engine::Guard guard(this);
  std::optional<engine::Value> snapshot;
  try {
    const engine::Future<engine::Value> answered = engine::withTimeout(snapshotSource_(), kSnapshotTimeout, clock_);
    const engine::Value reply = co_await answered;
    snapshot = reply;
  } catch (...) {
    // No handler, an error or no answer in time: the path is unknown.
  }
  // If a second request arrives while the first waits, the first answer is dropped as outdated.
  // The guard is tested first, since the flag belongs to an object that may be gone.
  if (!guard || refreshAgain_) co_return;  // a newer request came in; the loop fetches again
  applySnapshot(snapshot);
}

// Without a snapshot, connected and metered become unknown and constrained false, which blocks
// nothing. This also replaces an earlier offline state.
void SyncNetwork::applySnapshot(const std::optional<engine::Value>& snapshot) {
  const engine::Value map = snapshot.value_or(engine::Value());
  const std::optional<bool> connected = boolOrNone(map, sync_network_channel::key::connected);
  const std::optional<bool> metered = boolOrNone(map, sync_network_channel::key::metered);
  const bool constrained = isTrue(map, sync_network_channel::key::constrained);

  const QString description = describe(map);
  // Comes before the early return below because the description also covers wifi and cellular,
  // which do not count as a change of state.
  if (description != lastDescription_) {
    lastDescription_ = description;
    if (onSnapshot_) onSnapshot_(description);
  }
  // The first snapshot is announced even when it equals the initial values.
  if (hasSnapshot_ && connected == connected_ && metered == metered_ && constrained == constrained_) return;
  connected_ = connected;
  metered_ = metered;
  constrained_ = constrained;
  hasSnapshot_ = true;
  emit changed();
}

QString SyncNetwork::describe(const engine::Value& snapshot) {
  return QStringLiteral("connected=%1 metered=%2 constrained=%3 wifi=%4 cellular=%5")
      .arg(word(boolOrNone(snapshot, sync_network_channel::key::connected)),
           word(boolOrNone(snapshot, sync_network_channel::key::metered)),
           word(isTrue(snapshot, sync_network_channel::key::constrained)),
           word(isTrue(snapshot, sync_network_channel::key::wifi)),
           word(isTrue(snapshot, sync_network_channel::key::cellular)));
}

engine::Future<void> SyncNetwork::requireAllowed(bool allowOnce) {
  // The lambda captures nothing on purpose: a coroutine keeps its parameters, while captures would
  // go with the temporary closure at the first suspension.
  return engine::toFuture([](SyncNetwork* self, engine::Future<void> refreshed, bool once) -> QCoro::Task<void> {
    const engine::Guard guard(self);
    co_await refreshed;
    guard.check();
    if (const auto reason =
            syncNetworkDecision(self->connected_, self->metered_, self->constrained_, self->allowMetered_, once))
      throw SyncNetworkPaused(*reason);
  }(this, refresh(), allowOnce));
}

// Answers from the last snapshot without asking again. A one-time permission belongs to a single
// requireAllowed call and does not show here.
std::optional<SyncNetworkBlock> SyncNetwork::block() const {
  return syncNetworkDecision(connected_, metered_, constrained_, allowMetered_, false);
}

// Changes the running value only and does not write the preference. Listeners are told because the
// result of block may now differ.
void SyncNetwork::setAllowMetered(bool allow) {
  if (allowMetered_ == allow) return;
  allowMetered_ = allow;
  emit changed();
}

}  // namespace orlimar
