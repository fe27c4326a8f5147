#pragma once

#include "engine/async/future.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace orlimar::engine {

// A stored preference keeps the type it was written with: an integer stays an
// integer (all 64 bits), a double stays a double (also 1.0).
using PreferenceValue = std::variant<bool, qint64, double, QString, QStringList>;

class PreferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's key-value preference store: a typed JSON file, loaded
// into memory once and replaced atomically on every change (temporary file in
// the same folder, fsync, rename, fsync of the folder).
//
// Reads come from memory. A change is visible to reads at once; its future
// finishes when the change is on disk. Writes run one after another on a
// worker thread; changes made while a write runs go to the file together in
// the next one. When the file cannot be written the future fails with
// PreferenceError, the file stays as it was and reads fall back to what the
// file holds.
//
// A file that cannot be read or parsed is moved aside to
// "<file>.corrupt-<time>" and the store starts empty; when even that fails,
// the store refuses every write so the old file is never overwritten.
//
// Use from one thread (the UI thread): futures finish on the thread that
// created the store.
class PreferenceStore {
 public:
  explicit PreferenceStore(QString filePath);
  // Waits for the write in progress and writes any change still queued.
  ~PreferenceStore();
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  // "<config folder>/preferences.json" of the current Paths.
  static QString defaultFilePath();
  // The process-wide store: platformHooks().preferences, loaded from
  // defaultFilePath() on first use unless a test replaced it.
  static std::shared_ptr<PreferenceStore> instance();

  QString filePath() const { return path_; }

  std::optional<PreferenceValue> value(const QString& key) const;
  // Each typed getter gives nothing when the key is missing or holds a value
  // of another type.
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;
  bool containsKey(const QString& key) const;
  QStringList keys() const;

  Future<void> set(const QString& key, const PreferenceValue& value);
  Future<void> setBool(const QString& key, bool value) { return set(key, PreferenceValue(value)); }
  Future<void> setInt(const QString& key, qint64 value) { return set(key, PreferenceValue(value)); }
  Future<void> setDouble(const QString& key, double value) { return set(key, PreferenceValue(value)); }
  Future<void> setString(const QString& key, const QString& value) { return set(key, PreferenceValue(value)); }
  Future<void> setStringList(const QString& key, const QStringList& value) { return set(key, PreferenceValue(value)); }
  // Removing a key that is not there writes nothing.
  Future<void> remove(const QString& key);

 private:
  using Entries = QMap<QString, PreferenceValue>;
  struct Change {
    QString key;
    std::optional<PreferenceValue> value;  // nothing: remove
    Promise<void> done;
  };
  struct Outcome;

  void load();
  void setAside(const QString& why);
  Future<void> enqueue(const QString& key, std::optional<PreferenceValue> value);
  void startWrite();
  void finishWrite(quint64 batch);
  void rebuildVisible();

  QString path_;
  Entries committed_;  // what the file holds
  Entries visible_;    // the file plus the changes not written yet
  std::deque<Change> queue_;
  std::size_t writing_ = 0;  // changes at the front of the queue in the write running now
  quint64 batch_ = 0;
  std::shared_ptr<Outcome> outcome_;  // of the write running now
  QString blocked_;                   // non-empty: writes are refused, with this reason
  QThreadPool writer_;
  QObject context_;  // receives the end of each write
};

}  // namespace orlimar::engine
