/*
 * Keeps typed preferences in memory and saves them to a JSON file from a background thread. A
 * change shows in visible_ at once and joins queue_; startWrite() turns everything queued into one
 * batch, and the writer thread replaces the whole file. finishWrite() then moves the batch into
 * committed_, or rolls visible_ back on failure, settles the futures and starts the next batch.
 * The maps and the queue have no lock: finishWrite() runs on the thread of context_, so callers
 * have to use the store from that thread too. A file that cannot be understood is moved aside, and
 * if that fails, changes are refused.
 */
#include "engine/platform/preference_store.h"

#include "engine/platform/platform_hooks.h"
#include "engine/platform/fd_io.h"

#include "engine/platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar::engine {

namespace {

Q_LOGGING_CATEGORY(lcPreferences, "orlimar.platform.preferences")

constexpr int kFormatVersion = 1;

// These tags are stored in the file. Renaming one makes decodeValue() reject existing entries, and
// load() then sets the whole file aside.
const QString kBool = QStringLiteral("bool");
const QString kInt = QStringLiteral("int");
const QString kDouble = QStringLiteral("double");
const QString kString = QStringLiteral("string");
const QString kStringList = QStringLiteral("stringList");

[[noreturn]] void writeFailed(const QString& path, const QString& why) {
  throw PreferenceError(QStringLiteral("cannot save preferences to %1: %2").arg(path, why).toStdString());
}

// Each value becomes an object with its type tag and content, so the integer 42 is stored as
// {"t":"int","v":"42"}. The final else takes whatever type is not named before it, so a new
// alternative needs its own branch here and a matching one in decodeValue().
QJsonObject encodeValue(const PreferenceValue& value) {
  QJsonObject out;
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.insert(QStringLiteral("t"), kBool);
          out.insert(QStringLiteral("v"), v);
        } else if constexpr (std::is_same_v<T, qint64>) {
          // As decimal text: a JSON number would pass through a double.
          out.insert(QStringLiteral("t"), kInt);
          out.insert(QStringLiteral("v"), QString::number(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // The shortest text that reads back to the same double; as text it
          // also keeps -0, infinities and NaN, which JSON numbers cannot hold.
          out.insert(QStringLiteral("t"), kDouble);
          char text[64];
          // The shortest form of a double takes at most 24 characters, so the buffer cannot run
          // out and the error code need not be looked at.
          const auto end = std::to_chars(text, text + sizeof text, v).ptr;
          out.insert(QStringLiteral("v"), QString::fromLatin1(text, end - text));
        } else if constexpr (std::is_same_v<T, QString>) {
          out.insert(QStringLiteral("t"), kString);
          out.insert(QStringLiteral("v"), v);
        } else {
          out.insert(QStringLiteral("t"), kStringList);
          out.insert(QStringLiteral("v"), QJsonArray::fromStringList(v));
        }
      },
      value);
  return out;
}

// The JSON kind must match the tag exactly; nothing is converted. A single wrong item rejects a
// whole list, and an unknown tag yields nullopt, which load() treats as damage to the file.
std::optional<PreferenceValue> decodeValue(const QJsonValue& json) {
  if (!json.isObject()) return std::nullopt;
  const QJsonObject obj = json.toObject();
  const QString type = obj.value(QStringLiteral("t")).toString();
  const QJsonValue v = obj.value(QStringLiteral("v"));
  if (type == kBool) {
    if (!v.isBool()) return std::nullopt;
    return PreferenceValue(v.toBool());
  }
  if (type == kInt) {
    if (!v.isString()) return std::nullopt;
    bool ok = false;
    // Text outside the 64-bit range, such as 9223372036854775808, clears ok and is rejected rather
    // than clamped.
    const qint64 n = v.toString().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return PreferenceValue(n);
  }
  if (type == kDouble) {
    if (!v.isString()) return std::nullopt;
    const QByteArray text = v.toString().toLatin1();
    double d = 0;
    const auto [end, err] = std::from_chars(text.constData(), text.constData() + text.size(), d);
    // The whole text has to be consumed: "1.5x" parses as 1.5 but stops before the x, so it is
    // refused.
    if (err != std::errc() || end != text.constData() + text.size()) return std::nullopt;
    return PreferenceValue(d);
  }
  if (type == kString) {
    if (!v.isString()) return std::nullopt;
    return PreferenceValue(v.toString());
  }
  if (type == kStringList) {
    if (!v.isArray()) return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : v.toArray()) {
      if (!item.isString()) return std::nullopt;
      list.append(item.toString());
    }
    return PreferenceValue(list);
  }
  return std::nullopt;
}

QByteArray encode(const QMap<QString, PreferenceValue>& entries) {
  QJsonObject obj;
  for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) obj.insert(it.key(), encodeValue(*it));
  QJsonObject root;
  root.insert(QStringLiteral("v"), kFormatVersion);
  root.insert(QStringLiteral("entries"), obj);
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Replaces the file at path with data so that a crash at any moment leaves
// either the old or the new file complete. Throws PreferenceError.
void writeAtomically(const QString& path, const QByteArray& data) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!makePrivateFolder(folder)) writeFailed(path, QStringLiteral("cannot create the folder"));

  // The temporary file sits in the target's own folder because rename() cannot cross file systems.
  // mkostemp() writes the chosen name back into tmpName.
  QByteArray tmpName = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
  UniqueFd tmp(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (!tmp.valid()) writeFailed(path, qt_error_string(errno));
  // Takes the error by value, since close() and unlink() may change errno before the message is
  // built. It does not return: writeFailed() throws.
  auto discard = [&](int err) {
    tmp.close();
    ::unlink(tmpName.constData());
    writeFailed(path, qt_error_string(err));
  };
  if (!writeAll(tmp.get(), data)) discard(errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(tmp.get()) != 0) discard(errno);
  if (tmp.close() != 0) discard(errno);
  if (::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0) discard(errno);

  // The new file is in place; make the rename itself durable. A failure here
  // cannot be undone any more, so it is only reported.
  const UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0)
    qCWarning(lcPreferences).noquote() << "cannot sync the folder of" << path << ":" << qt_error_string(errno);
}

std::mutex& storeInstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

PreferenceStore::PreferenceStore(QString filePath) : path_(QDir::cleanPath(std::move(filePath))) {
  // With a single thread, two writes can never race to replace the file.
  writer_.setMaxThreadCount(1);
  load();
  visible_ = committed_;
}

QString PreferenceStore::defaultFilePath() {
  return Paths::current().configDir() + QStringLiteral("/preferences.json");
}

std::shared_ptr<PreferenceStore> PreferenceStore::instance() {
  // Guards the lazy creation, so two first callers get the same store. The returned shared_ptr
  // keeps that store alive even if the slot is changed later.
  std::lock_guard lock(storeInstanceMutex());
  auto& slot = platformHooks().preferences;
  if (!slot) slot = std::make_shared<PreferenceStore>(defaultFilePath());
  return slot;
}

// A missing file is a normal first start: the store is empty and writable. committed_ is assigned
// only after every entry has decoded, so each early return leaves it empty.
void PreferenceStore::load() {
  QFile file(path_);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    setAside(QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    return;
  }
  const QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    setAside(QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    return;
  }
  file.close();

  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    setAside(QStringLiteral("is not a JSON object"));
    return;
  }
  const QJsonObject root = doc.object();
  // A missing or non-integer version becomes -1 and is handled as an unknown format.
  if (root.value(QStringLiteral("v")).toInt(-1) != kFormatVersion) {
    setAside(QStringLiteral("has an unknown format version"));
    return;
  }
  const QJsonValue entries = root.value(QStringLiteral("entries"));
  if (!entries.isObject()) {
    setAside(QStringLiteral("has no entries"));
    return;
  }
  Entries loaded;
  const QJsonObject obj = entries.toObject();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto value = decodeValue(it.value());
    if (!value) {
      // One bad entry makes the whole file suspect; keep all of it aside
      // rather than silently dropping the entry on the next write.
      setAside(QStringLiteral("holds a malformed entry"));
      return;
    }
    loaded.insert(it.key(), std::move(*value));
  }
  committed_ = std::move(loaded);
}

void PreferenceStore::setAside(const QString& why) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
  const QString base = path_ + QStringLiteral(".corrupt-") + stamp;
  QString target = base;
  // QFile::rename never replaces an existing file, so an earlier copy stays.
  for (int n = 1; n < 100; ++n) {
    if (QFile::rename(path_, target)) {
      qCWarning(lcPreferences).noquote() << "preferences file" << path_ << why << "- moved aside to" << target
                                         << "and starting with empty preferences";
      return;
    }
    // If the target does not exist, the rename failed for some reason other than a name clash, and
    // another suffix would not help.
    if (!QFileInfo::exists(target)) break;
    target = base + QLatin1Char('-') + QString::number(n);
  }
  // A non-empty blocked_ makes enqueue() fail every change for the lifetime of this store, which
  // keeps the unread file from being overwritten.
  blocked_ = QStringLiteral("the existing file %1 and could not be moved aside").arg(why);
  qCWarning(lcPreferences).noquote()
      << "preferences file" << path_ << why
      << "and could not be moved aside; using empty preferences and refusing to overwrite it";
}

std::optional<PreferenceValue> PreferenceStore::value(const QString& key) const {
  const auto it = visible_.constFind(key);
  if (it == visible_.constEnd()) return std::nullopt;
  return *it;
}

namespace {
// A value of another type reads as absent, without conversion: an entry stored as the integer 5
// gives nullopt from getDouble().
template<typename T>
std::optional<T> typed(const std::optional<PreferenceValue>& value) {
  if (!value) return std::nullopt;
  if (const T* v = std::get_if<T>(&*value)) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<bool> PreferenceStore::getBool(const QString& key) const { return typed<bool>(value(key)); }
std::optional<qint64> PreferenceStore::getInt(const QString& key) const { return typed<qint64>(value(key)); }
std::optional<double> PreferenceStore::getDouble(const QString& key) const { return typed<double>(value(key)); }
std::optional<QString> PreferenceStore::getString(const QString& key) const { return typed<QString>(value(key)); }
std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
  return typed<QStringList>(value(key));
}

bool PreferenceStore::containsKey(const QString& key) const { return visible_.contains(key); }

QStringList PreferenceStore::keys() const { return visible_.keys(); }

Future<void> PreferenceStore::set(const QString& key, const PreferenceValue& value) { return enqueue(key, value); }

Future<void> PreferenceStore::remove(const QString& key) {
  // visible_ includes changes not yet written, so removing a key that was set a moment ago still
  // queues a removal after that set.
  if (!visible_.contains(key)) return makeReadyFuture();
  return enqueue(key, std::nullopt);
}

Future<void> PreferenceStore::enqueue(const QString& key, std::optional<PreferenceValue> value) {
  if (!blocked_.isEmpty())
    return makeFailedFuture<void>(std::make_exception_ptr(
        PreferenceError(QStringLiteral("cannot save preferences to %1: %2").arg(path_, blocked_).toStdString())));
  // Reads show the change before it is saved; only the returned future tells whether it reached
  // the file. The blocked check has to come first, so that a refused change never becomes visible.
  if (value)
    visible_.insert(key, *value);
  else
    visible_.remove(key);
  Change change{key, std::move(value), {}};
  Future<void> future = change.done.future();
  queue_.push_back(std::move(change));
  startWrite();
  return future;
}

// Shared by the store and the writer task. The task only sets error; next is encoded before the
// task starts and is read again in finishWrite().
struct PreferenceStore::Outcome {
  Entries next;
  std::exception_ptr error;
};

void PreferenceStore::startWrite() {
  // One batch runs at a time. If a, b and c are set in a row, a is written alone with writing_ at
  // 1; b and c wait and then share the second write.
  if (writing_ > 0 || queue_.empty()) return;
  writing_ = queue_.size();
  auto outcome = std::make_shared<Outcome>();
  outcome->next = committed_;
  for (const Change& change : queue_) {
    if (change.value)
      outcome->next.insert(change.key, *change.value);
    else
      outcome->next.remove(change.key);
  }
  outcome_ = outcome;
  const quint64 batch = ++batch_;
  QObject* context = &context_;
  // The data and path are captured by value, with encoding done on the calling thread, so the task
  // never reads the maps while they change.
  writer_.start([this, context, outcome, batch, data = encode(outcome->next), path = path_] {
    try {
      writeAtomically(path, data);
    } catch (...) {
      outcome->error = std::current_exception();
    }
    // The destructor waits for this task before the context goes away.
    QMetaObject::invokeMethod(
        context, [this, batch] { finishWrite(batch); }, Qt::QueuedConnection);
  });
}

void PreferenceStore::finishWrite(quint64 batch) {
  if (batch != batch_ || writing_ == 0) return;  // already settled by the destructor
  const std::shared_ptr<Outcome> outcome = std::exchange(outcome_, {});
  std::vector<Promise<void>> settled;
  // New changes are only appended, so the first writing_ entries are exactly those of this batch.
  for (std::size_t i = 0; i < writing_; ++i) {
    settled.push_back(std::move(queue_.front().done));
    queue_.pop_front();
  }
  writing_ = 0;
  if (!outcome->error) {
    // visible_ needs no update here, as it already holds this batch and anything queued since.
    committed_ = std::move(outcome->next);
  } else {
    // The changes did not reach the file: reads show the file again, plus
    // whatever was queued after them.
    rebuildVisible();
  }
  // Promises are settled after the maps and queue are consistent, so code that reacts by queuing
  // another change finds a usable store. If that already began a write, the startWrite() below
  // returns at once.
  for (Promise<void>& promise : settled) {
    if (outcome->error)
      promise.setException(outcome->error);
    else
      promise.setValue();
  }
  startWrite();
}

// Replays the queue over the last saved state. With a=1 saved, a failed write of a=2 and b=3 still
// queued, reads give a=1 and b=3.
void PreferenceStore::rebuildVisible() {
  visible_ = committed_;
  for (const Change& change : queue_) {
    if (change.value)
      visible_.insert(change.key, *change.value);
    else
      visible_.remove(change.key);
  }
}

PreferenceStore::~PreferenceStore() {
  // No event loop will deliver the ends of the writes any more: settle them
  // here, writing whatever is still queued.
  for (;;) {
    // Blocks until the file work is done. Every round removes a batch from the queue, even when
    // its write failed, so the loop ends and each future is settled.
    writer_.waitForDone();
    if (writing_ == 0) break;
    finishWrite(batch_);  // starts the next write when changes are queued
  }
}

}  // namespace orlimar::engine
