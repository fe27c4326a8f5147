/*
 * Stores the sync channel, its folder and the vault folder as one location, with changes run one
 * at a time through a queue of coroutines. commitLocation validates its input, enqueue chains the
 * operation behind the tail, and commitNow journals the previous location before writing the keys
 * through a Transaction that can undo them. When an undo fails, recovery_ holds the previous
 * location, and runQueued turns away whatever is not a recovery until recoverNow has rewritten the
 * keys and removed the journal. The constructor enters the same state when it finds a readable
 * journal in the store.
 */
#include "sync/sync_preferences.h"

#include "engine/async/clock.h"
#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "settings/key_value_store.h"
#include "vault/sync_channels.h"
#include "vault/vault_folder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <map>

namespace orlimar {
namespace {

const QString kLocationChannelKey = QStringLiteral("syncChannel");
const QString kLocationFolderKey = QStringLiteral("syncFolder");
const QString kLocationDirectoryKey = QStringLiteral("vault_dir");
// The location before a change, while the change is not committed or undone.
const QString kLocationJournalKey = QStringLiteral("sync_location_journal_v1");

// Bounds the writes and removals of the journal; the three location keys go through
// ConfirmedSetting::save instead.
constexpr std::chrono::milliseconds kJournalWriteTimeout{5000};

// A stored path: not blank, no NUL character.
bool isStoredPath(const QString& value) { return !value.trimmed().isEmpty() && !value.contains(QChar(0)); }
// A path that may be stored: also absolute.
bool isWritablePath(const std::optional<QString>& value) {
  // None passes, since it means that the key is to be removed. A set value such as
  // "relative/vault" fails for lack of the leading slash.
  return !value || (isStoredPath(*value) && value->startsWith(QLatin1Char('/')));
}

std::optional<QString> readStoredPath(const KeyValueStore& store, const QString& key) {
  const auto value = store.getString(key);
  // A blank value or one with a NUL reads the same as a missing key, so callers deal with one kind
  // of absence.
  if (!value || !isStoredPath(*value)) return std::nullopt;
  return value;
}

QString readStoredChannel(const KeyValueStore& store) {
  const auto value = store.getString(kLocationChannelKey);
  // An id that SyncChannels does not know falls back to the default channel of SyncLocation: a
  // stored "ftp" reads as "none".
  return value && SyncChannels::find(*value) ? *value : SyncLocation{}.channel;
}

// None is written as JSON null; the string check in readJournal turns it back into none.
QJsonValue pathJson(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); }

// QJsonObject keeps its keys sorted, so channel "none" with vault folder "/v" and no folder gives
// {"channel":"none","directory":"/v","folder":null}.
QString journalText(const SyncLocation& location) {
  QJsonObject object{{QStringLiteral("channel"), location.channel},
                     {QStringLiteral("folder"), pathJson(location.folder)},
                     {QStringLiteral("directory"), pathJson(location.vaultDir)}};
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The journal's location, when it holds a readable one.
std::optional<SyncLocation> readJournal(const KeyValueStore& store) {
  const auto text = store.getString(kLocationJournalKey);
  if (!text) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
  // Text that does not parse to a JSON object counts as no journal, and no recovery starts from
  // it.
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  SyncLocation location;
  location.channel = object.value(QStringLiteral("channel")).toString();
  // Without a known channel the whole journal is dropped, while an unusable path below only makes
  // that one path none.
  if (!SyncChannels::find(location.channel)) return std::nullopt;
  const auto path = [&](const char* key) -> std::optional<QString> {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString() || !isStoredPath(value.toString())) return std::nullopt;
    return value.toString();
  };
  location.folder = path("folder");
  location.vaultDir = path("directory");
  return location;
}

// The store step of one key: the text, or the key removed for none.
engine::Future<bool> writeKey(KeyValueStore& store, const QString& key, const std::optional<QString>& value) {
  return value ? store.setString(key, *value) : store.remove(key);
}

// Awaits a store write that must answer true within 5 s.
QCoro::Task<> acknowledged(engine::Future<bool> write) {
  const engine::Future<bool> answered = engine::withTimeout(std::move(write), kJournalWriteTimeout);
  const bool stored = co_await answered;
  // A store can refuse by answering false without throwing. Raising an error here lets commitNow
  // and recoverNow treat a refused journal write like any other failed step.
  if (!stored) throw SettingStateError(kSettingWriteNotAcknowledged);
}

// The entries are weak, so the cache keeps no instance alive, and the raw pointer serves only as a
// lookup key.
std::map<const KeyValueStore*, std::weak_ptr<SyncPreferences>>& preferencesByStore() {
  static std::map<const KeyValueStore*, std::weak_ptr<SyncPreferences>> cache;
  return cache;
}

}  // namespace

QStringList syncChannels() { return SyncChannels::ids(); }

QStringList syncChannelsOffered() {
  QStringList offered;
  for (const auto& channel : SyncChannels::all())
    if (channel->offered) offered << channel->id;
  return offered;
}

bool syncChannelIsRemote(const QString& channel) { return SyncChannels::placeOf(channel) == SyncChannelPlace::remote; }

engine::Future<bool> syncChannelIsICloud() {
  return engine::makeReadyFuture(SyncChannels::placeOf(SyncLocationStore::instance()->location().channel) ==
                                 SyncChannelPlace::systemCloud);
}

engine::Future<std::optional<QString>> icloudVaultDir() {
  const auto cloud = SyncChannels::firstOf(SyncChannelPlace::systemCloud);
  // Without a system cloud channel the answer is an already finished none, so callers can await
  // the result either way.
  return cloud ? vaultDirFor(cloud->id) : engine::makeReadyFuture(std::optional<QString>());
}

// ---- Instances ---------------------------------------------------------------

std::shared_ptr<SyncPreferences> SyncPreferences::of(const std::shared_ptr<KeyValueStore>& store) {
  auto& cache = preferencesByStore();
  // An instance owns its store, so a store address can be reused only after the old instance is
  // gone. Erasing expired entries first drops such a stale entry before the lookup.
  for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
  // For a new store, operator[] inserts an empty weak_ptr whose lock() gives null; the entry is
  // filled below.
  if (auto existing = cache[store.get()].lock()) return existing;
  auto made = std::make_shared<SyncPreferences>(Private{}, store);
  cache[store.get()] = made;
  // The restore is queued here and not in the constructor, because enqueue calls shared_from_this,
  // which needs an object already owned by a shared_ptr.
  if (made->recovery_) {
    // A change was cut short before it committed or was undone (the
    // application ended meanwhile): put the previous location back.
    made->enqueue<void>(true, [self = made.get()] { return self->restoreAfterRestart(); });
  }
  return made;
}

// The journal is read along with the keys, so the first location() call already answers with the
// journal's location and not with a possibly half-written set of keys.
SyncPreferences::SyncPreferences(Private, std::shared_ptr<KeyValueStore> store)
    : store_(std::move(store)),
      channelSetting_(readStoredChannel(*store_)),
      folderSetting_(readStoredPath(*store_, kLocationFolderKey)),
      directorySetting_(readStoredPath(*store_, kLocationDirectoryKey)),
      recovery_(readJournal(*store_)) {}

SyncPreferences::~SyncPreferences() = default;

SyncLocation SyncPreferences::location() const {
  // Both held copies come before the settings, because the keys are written one by one and may be
  // part old, part new during a change or after a failed undo.
  if (recovery_) return *recovery_;
  if (staged_) return *staged_;
  return SyncLocation{channelSetting_.value(), folderSetting_.value(), directorySetting_.value()};
}

// ---- The queue ---------------------------------------------------------------

template<typename T>
engine::Future<T> SyncPreferences::enqueue(bool isRecovery, std::function<QCoro::Task<T>()> operation) {
  ++revision_;
  ++queued_;
  engine::Promise<T> promise;
  // The future is taken before the promise is moved into the coroutine.
  engine::Future<T> result = promise.future();
  // The old tail is copied before it is replaced, so each operation waits for the one queued just
  // before it: with A, B and C queued, C awaits B and B awaits A.
  engine::Future<void> previous = queueTail_;
  queueTail_ = engine::toFuture(
      runQueued<T>(shared_from_this(), previous, isRecovery, std::move(operation), std::move(promise)));
  return result;
}

// The self parameter keeps the object alive until the operation ends, which the queued lambdas
// rely on as they capture a plain this. The parameters are taken by value because a coroutine
// copies them into its frame, whereas references could dangle after the first suspension.
template<typename T>
QCoro::Task<> SyncPreferences::runQueued(std::shared_ptr<SyncPreferences> self, engine::Future<void> previous,
                                         bool isRecovery, std::function<QCoro::Task<T>()> operation,
                                         engine::Promise<T> promise) {
  if (previous.isValid()) co_await previous;  // the tail never fails
  // Taken after the wait, so that the effects of earlier operations are not counted as this one's.
  const SyncLocation before = self->location();
  const bool recoveryBefore = self->recovery_.has_value();
  try {
    // Tested when the operation's turn comes, not when it is queued. A change queued behind one
    // whose undo fails is therefore refused too, and one queued behind a successful recovery goes
    // ahead.
    if (self->recovery_ && !isRecovery) throw SyncLocationRecoveryRequired();
    if constexpr (std::is_void_v<T>) {
      QCoro::Task<T> running = operation();
      co_await std::move(running);
      promise.setValue();
    } else {
      // The operation sits in this coroutine's frame, so the captures of a lambda coroutine such
      // as the one in replaceDirectory last until it has finished.
      QCoro::Task<T> running = operation();
      T result = co_await std::move(running);
      promise.setValue(std::move(result));
    }
  } catch (...) {
    // The error goes into the caller's promise and not out of this coroutine, so a failed
    // operation does not break the chain for the next one.
    promise.setException(std::current_exception());
  }
  // Only the last operation in the queue clears the tail; otherwise the tail already belongs to a
  // later one.
  if (--self->queued_ == 0) self->queueTail_ = {};
  // A change that failed and was fully undone leaves both values equal, so listeners hear nothing.
  // After a failed undo the location is still the previous one, but the recovery state differs and
  // the count rises.
  if (self->location() != before || self->recovery_.has_value() != recoveryBefore)
    self->changes_.setValue(self->changes_.value() + 1);
}

// ---- Writes ------------------------------------------------------------------

engine::Future<void> SyncPreferences::saveFolder(const std::optional<QString>& value) {
  // The write step holds the store and the value by copy, so it does not depend on the caller's
  // reference staying valid.
  return folderSetting_.save(value, [store = store_, value] { return writeKey(*store, kLocationFolderKey, value); });
}

engine::Future<void> SyncPreferences::saveDirectory(const std::optional<QString>& value) {
  return directorySetting_.save(value,
                                [store = store_, value] { return writeKey(*store, kLocationDirectoryKey, value); });
}

engine::Future<void> SyncPreferences::saveChannel(const QString& value) {
  // The channel has no none case, so its key is set directly and not through writeKey, which may
  // remove a key.
  return channelSetting_.save(value, [store = store_, value] { return store->setString(kLocationChannelKey, value); });
}

engine::Future<void> SyncPreferences::writeJournal(const SyncLocation& previous) {
  return engine::toFuture(acknowledged(store_->setString(kLocationJournalKey, journalText(previous))));
}

engine::Future<void> SyncPreferences::removeJournal() {
  return engine::toFuture(acknowledged(store_->remove(kLocationJournalKey)));
}

// ---- A change as one transaction -----------------------------------------------

// The unit of work of one change: every write registers its undo before it
// runs, so a write that fails half-way is undone too.
class SyncPreferences::Transaction {
 public:
  using Step = std::function<engine::Future<void>()>;

  explicit Transaction(std::function<bool()> isCurrent) : isCurrent_(std::move(isCurrent)) {}

  void check() const {
    // An empty isCurrent counts as still current, so callers without an owning task can leave it
    // out.
    if (isCurrent_ && !isCurrent_())
      throw SettingStateError("sync location change stopped: the task that owns it has ended");
  }

  QCoro::Task<> write(Step step, Step undo) {
    // A stop at this point registers no undo, as the step has not touched the store yet.
    check();
    undo_.push_back(std::move(undo));
    const engine::Future<void> written = step();
    co_await written;
    // The owner may end while the write is awaited. The throw then comes with this step's undo
    // already registered, so the finished write is reverted too.
    check();
  }

  // The undo steps stay registered here, so a throw from beforeCommit can still be rolled back;
  // committed() drops them once the journal is gone.
  void commit(const std::function<void()>& beforeCommit) {
    check();
    if (beforeCommit) beforeCommit();
  }
  void committed() { undo_.clear(); }

  // Undoes newest first; every step runs, and the first error is rethrown.
  QCoro::Task<> rollback() {
    std::exception_ptr first;
    auto steps = std::move(undo_);
    undo_.clear();
    // After the writes of folder, vault folder and channel, the order here is channel, vault
    // folder, folder.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      try {
        const engine::Future<void> undone = (*it)();
        co_await undone;
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  std::function<bool()> isCurrent_;
  std::vector<Step> undo_;
};

engine::Future<void> SyncPreferences::commitLocation(SyncLocation location, std::function<void()> beforeCommit,
                                                     std::function<bool()> isCurrent) {
  // The unknown id is tested first, so placeOf is asked only about a known channel. Channel "none"
  // with vault folder "relative/vault" passes the first two tests and stops at the third.
  const char* invalid = nullptr;
  if (!SyncChannels::find(location.channel))
    invalid = "unknown sync channel";
  else if (SyncChannels::placeOf(location.channel) == SyncChannelPlace::folder && !location.folder)
    invalid = "the folder channel needs a folder";
  else if (!isWritablePath(location.folder) || !isWritablePath(location.vaultDir))
    invalid = "sync folders must be absolute paths";
  if (invalid)
    return engine::makeFailedFuture<void>(std::make_exception_ptr(SyncLocationArgumentError(invalid, location)));
  return enqueue<void>(false,
                       [this, location = std::move(location), beforeCommit = std::move(beforeCommit),
                        isCurrent = std::move(isCurrent)] { return commitNow(location, beforeCommit, isCurrent); });
}

QCoro::Task<> SyncPreferences::commitNow(SyncLocation location, std::function<void()> beforeCommit,
                                         std::function<bool()> isCurrent) {
  const SyncLocation previous = this->location();
  // Set before the first write. Without it, location() could return a mix such as the new folder
  // with the old channel.
  staged_ = previous;
  Transaction transaction(std::move(isCurrent));
  std::exception_ptr failure;
  try {
    // A caller that ended while waiting in the queue stops here, before the journal or a key is
    // written; the rollback then has no steps to run.
    transaction.check();
    // The journal first: whatever happens to the application from here on,
    // the next start finds the location to return to.
    const engine::Future<void> journaled = writeJournal(previous);
    co_await journaled;
    // The forward steps refer to the location parameter, which lives in this coroutine's frame,
    // while the undo steps carry their own copies of the previous values.
    const Transaction::Step folder = [this, &location] { return saveFolder(location.folder); };
    const Transaction::Step folderBack = [this, p = previous.folder] { return saveFolder(p); };
    const Transaction::Step directory = [this, &location] { return saveDirectory(location.vaultDir); };
    const Transaction::Step directoryBack = [this, p = previous.vaultDir] { return saveDirectory(p); };
    const Transaction::Step channel = [this, &location] { return saveChannel(location.channel); };
    const Transaction::Step channelBack = [this, p = previous.channel] { return saveChannel(p); };
    QCoro::Task<> folderWritten = transaction.write(folder, folderBack);
    co_await std::move(folderWritten);
    QCoro::Task<> directoryWritten = transaction.write(directory, directoryBack);
    co_await std::move(directoryWritten);
    QCoro::Task<> channelWritten = transaction.write(channel, channelBack);
    co_await std::move(channelWritten);
    transaction.commit(beforeCommit);
    // Removing the journal commits the change; were it not confirmed, the
    // next start would take the previous location back, so undo now instead.
    const engine::Future<void> cleared = removeJournal();
    co_await cleared;
    transaction.committed();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept and the undo runs
    // after the block.
    failure = std::current_exception();
  }
  // The settings hold the new location by now, so dropping staged_ is what makes location() switch
  // to it.
  if (!failure) {
    staged_.reset();
    co_return;
  }
  bool undone = true;
  try {
    QCoro::Task<> rollingBack = transaction.rollback();
    co_await std::move(rollingBack);
  } catch (...) {
    undone = false;
  }
  staged_.reset();
  // The keys may be a mix now, so the journal is left for the next start, and the caller gets the
  // recovery error in place of the original one.
  if (!undone) {
    recovery_ = previous;
    throw SyncLocationRecoveryRequired();
  }
  // The store holds the previous location again; a journal left behind
  // names that same location and does no harm.
  try {
    const engine::Future<void> cleared = removeJournal();
    co_await cleared;
  } catch (...) {}  // a journal left behind does no harm (see above)
  std::rethrow_exception(failure);
}

// ---- Recovery ------------------------------------------------------------------

engine::Future<void> SyncPreferences::recoverLocation() {
  // The true marks this as a recovery, which lets it past the refusal in runQueued.
  return enqueue<void>(true, [this] { return recoverNow(); });
}

QCoro::Task<> SyncPreferences::recoverNow() {
  // Having nothing to recover is a success, though the call still counts in revision().
  if (!recovery_) co_return;
  const SyncLocation target = *recovery_;
  try {
    const engine::Future<void> folder = saveFolder(target.folder);
    co_await folder;
    const engine::Future<void> directory = saveDirectory(target.vaultDir);
    co_await directory;
    const engine::Future<void> channel = saveChannel(target.channel);
    co_await channel;
    // The journal goes last: if one of the writes above fails, it is still there for another
    // attempt or the next start.
    const engine::Future<void> cleared = removeJournal();
    co_await cleared;
  } catch (...) {
    // recovery_ is left as it was, so location() keeps its answer and the call can be repeated.
    throw SyncLocationRecoveryRequired();
  }
  recovery_.reset();
}

// of() drops the future of this operation, so a failed restore is not reported through it but
// stays visible in recoveryRequired().
QCoro::Task<> SyncPreferences::restoreAfterRestart() {
  try {
    QCoro::Task<> recovered = recoverNow();
    co_await std::move(recovered);
  } catch (const SyncLocationRecoveryRequired&) {
    // Still held: the recovery card offers the retry.
  }
}

// ---- The vault folder alone ----------------------------------------------------

engine::Future<bool> SyncPreferences::replaceDirectory(const SyncLocation& expected, const QString& path,
                                                       std::function<bool()> isCurrent) {
  if (!isWritablePath(path)) {
    SyncLocation invalid = expected;
    invalid.vaultDir = path;
    return engine::makeFailedFuture<bool>(
        std::make_exception_ptr(SyncLocationArgumentError("the vault folder must be an absolute path", invalid)));
  }
  return enqueue<bool>(false, [this, expected, path, isCurrent = std::move(isCurrent)]() -> QCoro::Task<bool> {
    // Compared when the operation's turn comes, because a change queued earlier may have moved the
    // location since the caller read it. A mismatch answers false, with no write and no error.
    if (location() != expected || (isCurrent && !isCurrent())) co_return false;
    // A single key cannot end up part old and part new, so this takes neither the journal nor a
    // Transaction.
    const engine::Future<void> saved = saveDirectory(path);
    co_await saved;
    co_return true;
  });
}

}  // namespace orlimar
