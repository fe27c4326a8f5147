/*
 * An upload enters through UploadJournal::run, which queues on the key's lock, hashes the file on
 * a pool thread, loads the stored record and hands both to the backend's action as an
 * UploadCheckpoint. The two discard passes work from a listing taken without any lock, so they
 * lock each chosen key and read its record again before deleting it. All of them meet in one
 * process-wide table that maps a key to its latest holder. The coroutines take their parameters by
 * value because they outlive the call that started them.
 */
#include "sync_transport/upload_journal.h"

#include "sync_transport/sha256.h"
#include "sync_transport/sync_json.h"

#include "engine/async/clock.h"
#include "engine/async/run_on.h"
#include "engine/platform/fd_io.h"
#include "engine/platform/keychain.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace orlimar {

namespace {

const QString kItemPrefix = QStringLiteral("sync_upload_v1_");
const QStringList kRecordOrder = {checkpoint_keys::version, checkpoint_keys::sha256, checkpoint_keys::size,
                                  checkpoint_keys::created, checkpoint_keys::rel};

// Wall time, because the stamp is stored and compared again after a restart, where a monotonic
// clock would have no common origin.
qint64 nowMs() { return engine::Clock::instance().wallNow().toMSecsSinceEpoch(); }

// Has to follow the failed call directly, since it reads errno.
[[noreturn]] void raiseErrno(const QString& what, const QString& path) {
  throw std::system_error(errno, std::generic_category(), (what + QLatin1Char(' ') + path).toStdString());
}

// Joins seconds and nanoseconds into one count: 2 s and 5 ns become 2'000'000'005. The change time
// is kept as well because a program can set the modification time back after a rewrite.
UploadSourceStatus statusOf(const struct stat& st) {
  return {S_ISREG(st.st_mode), static_cast<qint64>(st.st_size),
          static_cast<qint64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<qint64>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<UploadSourceStatus> statFile(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return statusOf(st);
}

struct HashedSource {
  UploadSourceStatus status;
  QString sha256;
};

// The file's status, then the SHA-256 of all of it, streamed. Blocking.
HashedSource hashSource(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  // The status is taken before the first read, so a write during hashing makes a later checkSource
  // see different times. Taken afterwards, it would already include that write and the mixed
  // digest would pass unnoticed.
  if (::stat(name.constData(), &st) != 0) raiseErrno(QStringLiteral("cannot read upload source"), path);
  const UploadSourceStatus status = statusOf(st);
  engine::UniqueFd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC));
  if (!fd) raiseErrno(QStringLiteral("cannot open upload source"), path);
  sync::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any data came; this is no failure, so it tries again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseErrno(QStringLiteral("cannot read upload source"), path);
    if (n == 0) break;
    sha.add(QByteArrayView(buffer.data(), n));
  }
  return {status, QString::fromLatin1(sha.hexAndReset())};
}

std::optional<QJsonObject> decodeRecord(const QString& text, bool* notJson) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  *notJson = error.error != QJsonParseError::NoError;
  if (*notJson || !document.isObject()) return std::nullopt;
  const QJsonObject record = document.object();
  // An empty optional also compares unequal to 1, so a record without a usable version is refused
  // too.
  if (jsonInteger(record.value(checkpoint_keys::version)) != 1) return std::nullopt;
  return record;
}

QCoro::Task<std::optional<QJsonObject>> readTask(QString key) {
  const auto keychain = engine::Keychain::instance();
  const QString item = SecureUploadCheckpointStore::itemName(key);
  engine::Future<std::optional<QString>> reading = keychain->read(item);
  const std::optional<QString> text = co_await reading;
  if (!text) co_return std::nullopt;
  bool notJson = false;
  std::optional<QJsonObject> record = decodeRecord(*text, &notJson);
  if (!record) {
    engine::Future<void> removing = keychain->remove(item);
    co_await removing;
  }
  co_return record;
}

QCoro::Task<QMap<QString, QJsonObject>> entriesTask(QString scope) {
  // The closing underscore keeps a scope "ab" from matching the items of a scope "abc".
  const QString prefix = scope.isEmpty() ? kItemPrefix : kItemPrefix + scope + QLatin1Char('_');
  engine::Future<QMap<QString, QString>> listing = engine::Keychain::instance()->readAll(prefix);
  const QMap<QString, QString> items = co_await listing;
  QMap<QString, QJsonObject> out;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!it.key().startsWith(prefix)) continue;
    bool notJson = false;
    // The item prefix is cut off, so the result's keys can go straight to read and remove, which
    // add it again: "sync_upload_v1_S_P" is listed as "S_P".
    if (std::optional<QJsonObject> record = decodeRecord(it.value(), &notJson))
      out.insert(it.key().mid(kItemPrefix.size()), *record);
  }
  co_return out;
}

// Holds, for each key, the future of the last holder in the queue; a key without an entry is free.
// There is no mutex, so the table relies on being used from one thread.
QHash<QString, engine::Future<void>>& lockTable() {
  static QHash<QString, engine::Future<void>> locks;
  return locks;
}

// Waits for the holder before it, runs action and then releases the key through done. previous is
// invalid when the key was free. It is itself a done future, which is completed with setValue even
// after a failure, so an earlier holder's error does not arrive here.
QCoro::Task<void> holdLock(QString key, engine::Future<void> previous, engine::Promise<void> done,
                           engine::Future<void> mine, std::function<engine::Future<void>()> action) {
  std::exception_ptr failure;
  try {
    if (previous.isValid()) co_await previous;
    engine::Future<void> running = action();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and failure alike; without it every later holder of the key would wait
  // forever.
  done.setValue();
  auto& locks = lockTable();
  // Removes the entry only while this holder is still the last one. If B queued behind A, the
  // entry is B's when A ends and must stay, or a third caller C would find the key free and run
  // beside B.
  if (locks.value(key) == mine) locks.remove(key);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> runTask(std::shared_ptr<UploadCheckpointStore> store, QString key, QString file, QString rel,
                          UploadJournal::Action action) {
  // Hashing blocks for as long as the file takes to read, so it runs on a pool thread with its own
  // copy of the path.
  engine::Future<HashedSource> hashing =
      engine::runOn(*QThreadPool::globalInstance(), [file] { return hashSource(file); });
  const HashedSource source = co_await hashing;
  engine::Future<std::optional<QJsonObject>> reading = store->read(key);
  std::optional<QJsonObject> stored = co_await reading;
  auto checkpoint =
      std::make_shared<UploadCheckpoint>(store, key, file, source.status, source.sha256, std::move(stored), rel);
  // Compares the file with its status from before the hashing; if it changed since, the action
  // never starts. The loaded record is not judged here: the action has to ask valid before it
  // continues a session.
  engine::Future<void> checking = checkpoint->checkSource();
  co_await checking;
  engine::Future<void> acting = action(checkpoint);
  // Awaiting the action keeps the key locked until the upload has ended.
  co_await acting;
}

// Deletes the record of key unless a new session replaced it meanwhile.
QCoro::Task<void> discardIfUnchanged(std::shared_ptr<UploadCheckpointStore> store, QString key, qint64 created) {
  // The caller's listing may be older than an upload that held the lock in the meantime, so the
  // record is read afresh.
  engine::Future<std::optional<QJsonObject>> reading = store->read(key);
  const std::optional<QJsonObject> current = co_await reading;
  // The creation stamp identifies the session: if the listing showed 1000 and the record now says
  // 2000, a new upload owns it and it stays.
  if (!current || jsonInteger(current->value(checkpoint_keys::created)) != created) co_return;
  engine::Future<void> removing = store->remove(key);
  co_await removing;
}

QCoro::Task<void> discardTask(std::shared_ptr<UploadCheckpointStore> store, QString scope, QSet<QString> local,
                              QSet<QString> remote, std::chrono::milliseconds maxAge) {
  engine::Future<QMap<QString, QJsonObject>> listing = store->entries(scope);
  const QMap<QString, QJsonObject> entries = co_await listing;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The time is taken anew for each entry, because the awaits below can last as long as a
    // running upload of that key.
    if (!uploadCheckpointFinished(it.value(), local, remote, nowMs(), maxAge)) continue;
    const QString key = it.key();
    // Holds a value here, since uploadCheckpointFinished answers true only for records with an
    // integer "created".
    const qint64 created = *jsonInteger(it.value().value(checkpoint_keys::created));
    engine::Future<void> discarding = UploadJournal::synchronized(
        key, [store, key, created] { return engine::toFuture(discardIfUnchanged(store, key, created)); });
    co_await discarding;
  }
}

QCoro::Task<void> discardForeignTask(std::shared_ptr<UploadCheckpointStore> store, QString scope,
                                     std::chrono::milliseconds maxAge) {
  // An empty scope lists the records of all scopes; this journal's own are passed over below.
  engine::Future<QMap<QString, QJsonObject>> listing = store->entries(QString());
  const QMap<QString, QJsonObject> entries = co_await listing;
  const QString own = scope + QLatin1Char('_');
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::optional<qint64> created = jsonInteger(it.value().value(checkpoint_keys::created));
    // The check for a missing stamp comes before its use, and such records stay. A record exactly
    // maxAge old is discarded, while one stamped in the future has a negative age and stays.
    if (it.key().startsWith(own) || !created || nowMs() - *created < maxAge.count()) continue;
    const QString key = it.key();
    const qint64 seen = *created;
    engine::Future<void> discarding = UploadJournal::synchronized(
        key, [store, key, seen] { return engine::toFuture(discardIfUnchanged(store, key, seen)); });
    co_await discarding;
  }
}

// An object's own number wins over those nested in it; a "correct_offset" that is not a number is
// passed over and the search goes on. {"error":{"correct_offset":4096}} gives 4096 through one
// recursion.
std::optional<qint64> findCorrectOffset(const QJsonValue& value) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    const QJsonValue offset = object.value(QStringLiteral("correct_offset"));
    if (offset.isDouble()) return static_cast<qint64>(offset.toDouble());
    for (auto it = object.begin(); it != object.end(); ++it)
      if (auto found = findCorrectOffset(it.value())) return found;
  } else if (value.isArray()) {
    for (const QJsonValue element : value.toArray())
      if (auto found = findCorrectOffset(element)) return found;
  }
  return std::nullopt;
}

}  // namespace

QString uploadScope(const QJsonValue& value) {
  return QString::fromLatin1(QCryptographicHash::hash(compactJson(value), QCryptographicHash::Sha256).toHex());
}

QString SecureUploadCheckpointStore::itemName(const QString& key) { return kItemPrefix + key; }

engine::Future<std::optional<QJsonObject>> SecureUploadCheckpointStore::read(const QString& key) {
  return engine::toFuture(readTask(key));
}

engine::Future<void> SecureUploadCheckpointStore::write(const QString& key, const QJsonObject& record) {
  return engine::Keychain::instance()->write(itemName(key), QString::fromUtf8(compactJson(record, kRecordOrder)));
}

engine::Future<void> SecureUploadCheckpointStore::remove(const QString& key) {
  return engine::Keychain::instance()->remove(itemName(key));
}

engine::Future<QMap<QString, QJsonObject>> SecureUploadCheckpointStore::entries(const QString& scope) {
  return engine::toFuture(entriesTask(scope));
}

UploadCheckpoint::UploadCheckpoint(std::shared_ptr<UploadCheckpointStore> store, QString key, QString file,
                                   UploadSourceStatus sourceStat, QString sha256, std::optional<QJsonObject> state,
                                   QString rel)
    : store_(std::move(store)),
      key_(std::move(key)),
      file_(std::move(file)),
      sourceStat_(sourceStat),
      sha256_(std::move(sha256)),
      state_(std::move(state)),
      rel_(std::move(rel)) {}

bool UploadCheckpoint::valid(std::chrono::milliseconds maxAge) const {
  if (!state_) return false;
  if (jsonInteger(state_->value(checkpoint_keys::version)) != 1) return false;
  if (state_->value(checkpoint_keys::sha256) != QJsonValue(sha256_)) return false;
  if (jsonInteger(state_->value(checkpoint_keys::size)) != sourceStat_.size) return false;
  const std::optional<qint64> created = jsonInteger(state_->value(checkpoint_keys::created));
  if (!created) return false;
  const qint64 age = nowMs() - *created;
  // With a maxAge of 1000 ms, an age of 999 is valid and 1000 is not. A negative age appears when
  // the clock was set back after the record was made.
  return age >= 0 && age < maxAge.count();
}

// Runs stat at once in the calling thread and returns a finished future. A file that can't be
// examined counts as changed, and so does one whose permissions alone were altered, as that moves
// the change time.
engine::Future<void> UploadCheckpoint::checkSource() const {
  const std::optional<UploadSourceStatus> now = statFile(file_);
  if (!now || !now->regular || *now != sourceStat_)
    return engine::makeFailedFuture<void>(std::make_exception_ptr(UploadSourceChanged()));
  return engine::makeReadyFuture();
}

engine::Future<void> UploadCheckpoint::start(const QJsonObject& extra) {
  QJsonObject record{{checkpoint_keys::version, 1},
                     {checkpoint_keys::sha256, sha256_},
                     {checkpoint_keys::size, sourceStat_.size},
                     {checkpoint_keys::created, nowMs()},
                     {checkpoint_keys::rel, rel_}};
  // insert replaces, so an entry of extra with a common key's name overrides the value set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) record.insert(it.key(), it.value());
  // The state is set before the write ends, so it holds the new record even if saving fails.
  state_ = std::move(record);
  return save();
}

engine::Future<void> UploadCheckpoint::save() {
  if (!state_)
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::logic_error("no checkpoint to save")));
  return store_->write(key_, *state_);
}

engine::Future<void> UploadCheckpoint::clear() {
  // Forgotten at once, before the removal finishes; a save after this fails until start makes a
  // new record.
  state_.reset();
  return store_->remove(key_);
}

UploadJournal::UploadJournal(std::shared_ptr<UploadCheckpointStore> store, QString scope)
    : store_(std::move(store)), scope_(std::move(scope)) {}

// The path is hashed as a JSON string, quotes included, so a plain SHA-256 of the path does not
// give this key.
QString UploadJournal::keyOf(const QString& rel) const { return scope_ + QLatin1Char('_') + uploadScope(rel); }

engine::Future<void> UploadJournal::run(const QString& file, const QString& rel, Action action) {
  const QString key = keyOf(rel);
  auto store = store_;
  // The lambda holds copies and not this, so the journal may be destroyed while the upload still
  // waits for its turn.
  return synchronized(key, [store, key, file, rel, action = std::move(action)] {
    return engine::toFuture(runTask(store, key, file, rel, action));
  });
}

engine::Future<void> UploadJournal::discardFinished(const QSet<QString>& local, const QSet<QString>& remote,
                                                    std::chrono::milliseconds maxAge) {
  return engine::toFuture(discardTask(store_, scope_, local, remote, maxAge));
}

engine::Future<void> UploadJournal::discardForeign(std::chrono::milliseconds maxAge) {
  return engine::toFuture(discardForeignTask(store_, scope_, maxAge));
}

// Not reentrant: an action that awaits synchronized for its own key waits for itself and never
// ends.
engine::Future<void> UploadJournal::synchronized(const QString& key, std::function<engine::Future<void>()> action) {
  auto& locks = lockTable();
  const engine::Future<void> previous = locks.value(key);
  engine::Promise<void> done;
  const engine::Future<void> mine = done.future();
  // Entered before holdLock starts, for two reasons: the next caller must queue behind this one,
  // and a holder that finishes immediately must find its own entry to remove.
  locks.insert(key, mine);
  return engine::toFuture(holdLock(key, previous, std::move(done), mine, std::move(action)));
}

bool uploadCheckpointFinished(const QJsonObject& record, const QSet<QString>& local, const QSet<QString>& remote,
                              qint64 nowMs, std::chrono::milliseconds maxAge) {
  const QJsonValue relValue = record.value(checkpoint_keys::rel);
  const std::optional<qint64> created = jsonInteger(record.value(checkpoint_keys::created));
  if (!relValue.isString() || !created) return false;
  const QString rel = relValue.toString();
  const qsizetype slash = rel.indexOf(QLatin1Char('/'));
  // The top folder with its slash: "photos/2024/a.jpg" gives "photos/", which does not match
  // "photos2/b.jpg". A path without a slash gives an empty dir, which any path begins with.
  const QString dir = slash < 0 ? QString() : rel.left(slash + 1);
  auto mentions = [&dir](const QSet<QString>& paths) {
    for (const QString& path : paths)
      if (path.startsWith(dir)) return true;
    return false;
  };
  // With both sets empty this keeps every record, so an empty listing discards nothing.
  if (!mentions(local) && !mentions(remote)) return false;
  // Only an upload that is still local, not yet remote and younger than maxAge is kept. A record
  // made 5 days ago stays under a limit of 6 days, but goes as soon as remote contains rel.
  const bool keep = !remote.contains(rel) && local.contains(rel) && nowMs - *created < maxAge.count();
  return !keep;
}

std::optional<qint64> correctOffset(const QJsonValue& value) { return findCorrectOffset(value); }

}  // namespace orlimar
