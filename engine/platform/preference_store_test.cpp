/*
 * Runs the preference store against real files in temporary folders. The usual path is to change a
 * store, wait for the futures, then build a second store on the same file, so that the values
 * checked come from disk and not from the first store's memory. Bad input is written by hand
 * before a store opens it, and failing writes are provoked by lowering the file size limit of the
 * whole process.
 */
#include "engine/platform/preference_store.h"
#include "engine/testkit/test_wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <limits>

namespace orlimar::engine {
namespace {

using testing::rethrowFailure;
using testing::waitFor;

class PreferenceStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create "config", so the store has to make that folder before its first
  // write can succeed.
  QString path() const { return dir.filePath(QStringLiteral("config/preferences.json")); }

  // A failed ASSERT leaves only this helper and the test goes on, whereas a failed future is
  // thrown as an exception, which ends the test.
  static void settle(const Future<void>& future) {
    waitFor(future);
    ASSERT_TRUE(future.isFinished());
    rethrowFailure(future);
  }

  // A file that cannot be opened gives the same empty array as an empty one, so only a comparison
  // with non-empty bytes shows that the file is there.
  static QByteArray readFile(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Hidden files are listed too, so a leftover temporary file shows up even when its name starts
  // with a dot.
  QStringList folderEntries() const {
    return QDir(dir.filePath(QStringLiteral("config"))).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }

  // GoogleTest builds a new fixture for each test, so no test sees the files of another.
  QTemporaryDir dir;
};

TEST_F(PreferenceStoreTest, ValuesKeepTheirTypeThroughAReload) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  // 1, 1.0, true and "1" would be easy to mix up if the type were not stored. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold: read as a JSON number through a double it would come
  // back as 9007199254740992. The infinities are here because JSON has no number for them.
  const std::vector<std::pair<QString, PreferenceValue>> cases = {
      {QStringLiteral("int"), qint64(1)},
      {QStringLiteral("double"), 1.0},
      {QStringLiteral("boolTrue"), true},
      {QStringLiteral("boolFalse"), false},
      {QStringLiteral("stringOne"), QStringLiteral("1")},
      {QStringLiteral("emptyString"), QString()},
      {QStringLiteral("list"), QStringList{QStringLiteral("a"), QString(), QStringLiteral("ü, \"x\"")}},
      {QStringLiteral("emptyList"), QStringList{}},
      {QStringLiteral("int64Max"), kMax},
      {QStringLiteral("int64Min"), kMin},
      {QStringLiteral("int53Plus1"), qint64(9007199254740993)},
      {QStringLiteral("tenth"), 0.1},
      {QStringLiteral("huge"), 1e308},
      {QStringLiteral("denormal"), 5e-324},
      {QStringLiteral("negativeZero"), -0.0},
      {QStringLiteral("infinity"), std::numeric_limits<double>::infinity()},
      {QStringLiteral("minusInfinity"), -std::numeric_limits<double>::infinity()},
      {QStringLiteral("键·キー"), QStringLiteral("值 😀")},
      {QStringLiteral("emoji😀key"), qint64(-7)},
      {QString(), QStringLiteral("empty key")},
  };
  {
    PreferenceStore store(path());
    // Each change is on disk before the next is made, so every pass rewrites a file that already
    // holds the earlier entries.
    for (const auto& [key, value] : cases) settle(store.set(key, value));
  }
  PreferenceStore reloaded(path());
  ASSERT_EQ(reloaded.keys().size(), qsizetype(cases.size()));
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key.toStdString());
    const auto got = reloaded.value(key);
    ASSERT_TRUE(got.has_value());
    // Compared before the value, because std::get<double> below throws when the variant holds
    // another type.
    ASSERT_EQ(got->index(), value.index());
    if (const double* d = std::get_if<double>(&value)) {
      EXPECT_EQ(std::get<double>(*got), *d);
      // -0.0 == 0.0 is true, so only the sign bit shows that negative zero kept its sign.
      EXPECT_EQ(std::signbit(std::get<double>(*got)), std::signbit(*d));
    } else {
      EXPECT_TRUE(*got == value);
    }
  }
  // The typed getters see only their own type.
  EXPECT_EQ(reloaded.getInt(QStringLiteral("int")), 1);
  // An integer 1 is not offered as the double 1.0, nor the other way round in the checks below.
  EXPECT_FALSE(reloaded.getDouble(QStringLiteral("int")));
  EXPECT_EQ(reloaded.getDouble(QStringLiteral("double")), 1.0);
  EXPECT_FALSE(reloaded.getInt(QStringLiteral("double")));
  EXPECT_FALSE(reloaded.getString(QStringLiteral("int")));
  EXPECT_FALSE(reloaded.getInt(QStringLiteral("stringOne")));
  EXPECT_FALSE(reloaded.getBool(QStringLiteral("int")));
  EXPECT_FALSE(reloaded.getStringList(QStringLiteral("stringOne")));
  // An empty optional does not equal false, so this tells a stored false from a missing key.
  EXPECT_EQ(reloaded.getBool(QStringLiteral("boolFalse")), false);
  EXPECT_EQ(reloaded.getInt(QStringLiteral("int64Min")), kMin);
  EXPECT_FALSE(reloaded.getBool(QStringLiteral("missing")));
  EXPECT_FALSE(reloaded.value(QStringLiteral("missing")));
}

// Kept out of the table above because NaN is not equal to itself and would fail its EXPECT_EQ.
TEST_F(PreferenceStoreTest, NanSurvivesAReload) {
  {
    PreferenceStore store(path());
    settle(store.setDouble(QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()));
  }
  const auto got = PreferenceStore(path()).getDouble(QStringLiteral("nan"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::isnan(*got));
}

TEST_F(PreferenceStoreTest, ChangesAreVisibleAtOnceAndPersistInOrder) {
  PreferenceStore store(path());
  // Nothing waits between these four calls, so the reads below are answered from memory while
  // changes are still pending.
  const Future<void> first = store.setInt(QStringLiteral("k"), 1);
  const Future<void> second = store.setString(QStringLiteral("k"), QStringLiteral("two"));
  const Future<void> other = store.setBool(QStringLiteral("gone"), true);
  const Future<void> removed = store.remove(QStringLiteral("gone"));
  // Before any write has answered.
  EXPECT_EQ(store.getString(QStringLiteral("k")), QStringLiteral("two"));
  EXPECT_FALSE(store.containsKey(QStringLiteral("gone")));
  for (const auto& f : {first, second, other, removed}) settle(f);

  PreferenceStore reloaded(path());
  // The exact list also shows that "gone" did not come back through the file, although it was set
  // before it was removed.
  EXPECT_EQ(reloaded.keys(), QStringList{QStringLiteral("k")});
  EXPECT_EQ(reloaded.getString(QStringLiteral("k")), QStringLiteral("two"));
  // Removing a missing key answers at once.
  EXPECT_TRUE(reloaded.remove(QStringLiteral("absent")).isFinished());
}

TEST_F(PreferenceStoreTest, LeftoverTemporaryFileIsIgnored) {
  {
    PreferenceStore store(path());
    settle(store.setInt(QStringLiteral("kept"), 42));
  }
  // A write that died between creating its temporary file and the rename.
  QFile leftover(path() + QStringLiteral(".tmp-AbC123"));
  ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
  // The text breaks off inside the value, after the 4 of 42, so a store that took this file up
  // could not arrive at 42.
  leftover.write(R"({"v":1,"entries":{"kept":{"t":"int","v":"4)");
  leftover.close();

  PreferenceStore store(path());
  EXPECT_EQ(store.getInt(QStringLiteral("kept")), 42);
  EXPECT_EQ(store.keys().size(), 1);
}

TEST_F(PreferenceStoreTest, CorruptFileIsSetAsideAndStoreStartsEmpty) {
  // Each entry breaks another rule: the syntax, the outer object, the version, the presence of
  // entries, then the values. 9223372036854775808 is one more than the largest qint64. A single
  // bad entry condemns the whole file.
  const std::vector<QByteArray> corrupt = {
      "{ not json",
      "[]",
      R"({"v":2,"entries":{}})",
      R"({"v":1})",
      R"({"v":1,"entries":{"k":{"t":"int","v":"12x"}}})",
      R"({"v":1,"entries":{"k":{"t":"int","v":"9223372036854775808"}}})",
      R"({"v":1,"entries":{"k":{"t":"stringList","v":["a",1]}}})",
      R"({"v":1,"entries":{"k":{"t":"colour","v":"red"}}})",
  };
  for (const QByteArray& bytes : corrupt) {
    SCOPED_TRACE(bytes.toStdString());
    // A folder for each case keeps the count of files set aside at one.
    QTemporaryDir local;
    const QString p = local.filePath(QStringLiteral("preferences.json"));
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();

    PreferenceStore store(p);
    EXPECT_TRUE(store.keys().isEmpty());
    const QStringList aside = QDir(local.path()).entryList({QStringLiteral("preferences.json.corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(local.filePath(aside.first())), bytes);

    // The store works normally afterwards and leaves the bad file alone.
    settle(store.setInt(QStringLiteral("fresh"), 5));
    EXPECT_EQ(PreferenceStore(p).getInt(QStringLiteral("fresh")), 5);
    EXPECT_EQ(readFile(local.filePath(aside.first())), bytes);
  }
}

// Makes every write to a regular file beyond a few bytes fail with EFBIG, for
// this process, while it exists. Works for root too, unlike permissions.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops: by default SIGXFSZ ends the process, while an
  // ignored one lets the write return EFBIG.
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, but could not raise a lowered hard limit.
    tight.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  // Undone in reverse order, so the old handler is back only once the tight limit is gone.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(PreferenceStoreTest, FailedWriteKeepsFileAndRevertsReads) {
  PreferenceStore store(path());
  settle(store.setInt(QStringLiteral("a"), 1));
  const QByteArray before = readFile(path());

  Future<void> failing;
  Future<void> queued;
  {
    FileSizeLimit limit;
    failing = store.setInt(QStringLiteral("a"), 2);
    // Made while the change to "a" is pending, to show that a change waiting behind a failing
    // write is reverted too.
    queued = store.setInt(QStringLiteral("b"), 3);
    EXPECT_EQ(store.getInt(QStringLiteral("a")), 2);  // visible while the write runs
    // Both futures must finish inside this block. The file is written on a worker thread, and a
    // write that started after the limit was lifted would succeed.
    waitFor(failing);
    waitFor(queued);
  }
  ASSERT_TRUE(failing.hasError());
  EXPECT_THROW(rethrowFailure(failing), PreferenceError);
  ASSERT_TRUE(queued.hasError());
  EXPECT_EQ(store.getInt(QStringLiteral("a")), 1);  // back to what the file holds
  EXPECT_FALSE(store.containsKey(QStringLiteral("b")));
  EXPECT_EQ(readFile(path()), before);
  EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("preferences.json")});  // no temporary left

  // Once writing works again, so does the store.
  settle(store.setInt(QStringLiteral("a"), 4));
  EXPECT_EQ(PreferenceStore(path()).getInt(QStringLiteral("a")), 4);
}

}  // namespace
}  // namespace orlimar::engine
