// Talks to the session's Secret Service (gnome-keyring under the test
// command). Skips when there is none, so no developer is blocked.
#include "engine/platform/keychain.h"
#include "engine/testkit/test_wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUuid>

#include <gtest/gtest.h>

namespace orlimar::engine {
namespace {

using testing::rethrowFailure;
using testing::waitFor;

// A service that is not running but that D-Bus can start on demand counts as present. This says
// nothing about whether its keyring can be used, which is why the tests write a probe item first.
bool secretServiceAnswers() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QString name = QStringLiteral("org.freedesktop.secrets");
  if (bus.interface()->isServiceRegistered(name).value()) return true;
  return bus.interface()->activatableServiceNames().value().contains(name);
}

TEST(SecretServiceKeychainTest, RoundTrip) {
  if (!secretServiceAnswers()) GTEST_SKIP() << "no Secret Service on the session bus";
  SecretServiceKeychain keychain;
  // A fresh UUID keeps the test away from real items in the user's keyring and from other runs.
  const QString key = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

  const Future<void> probe = keychain.write(key, QStringLiteral("first"));
  waitFor(probe);
  ASSERT_TRUE(probe.isFinished());
  if (probe.hasError()) {
    // Only KeychainUnavailable turns into a skip; an exception of another type leaves the test and
    // fails it.
    try {
      rethrowFailure(probe);
    } catch (const KeychainUnavailable& e) {
      GTEST_SKIP() << "Secret Service present but not usable: " << e.what();
    }
  }

  // Calls run in the order they were made, so no waiting in between.
  const QString secret = QStringLiteral("pässwörd 🔑 with spaces");
  // Overwrites "first", so the read below also shows that a second write replaces the value.
  keychain.write(key, secret);
  const Future<std::optional<QString>> read = keychain.read(key);
  const Future<void> removed = keychain.remove(key);
  const Future<std::optional<QString>> readAfter = keychain.read(key);
  const Future<void> removedAgain = keychain.remove(key);
  // Waiting for the last call is enough, because the earlier ones have run by then.
  waitFor(removedAgain);

  EXPECT_EQ(read.result(), secret);
  rethrowFailure(removed);
  // A missing key reads as nothing rather than as an error, and removing it once more does not
  // fail either.
  EXPECT_EQ(readAfter.result(), std::nullopt);
  rethrowFailure(removedAgain);
}

TEST(SecretServiceKeychainTest, ReadAllListsTheItemsUnderAPrefix) {
  if (!secretServiceAnswers()) GTEST_SKIP() << "no Secret Service on the session bus";
  SecretServiceKeychain keychain;
  const QString prefix =
      QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('_');
  const Future<void> probe = keychain.write(prefix + QStringLiteral("a"), QStringLiteral("first"));
  waitFor(probe);
  if (probe.hasError()) GTEST_SKIP() << "Secret Service present but not usable";
  keychain.write(prefix + QStringLiteral("b"), QStringLiteral("second ✓"));
  // This key contains the prefix but does not start with it, so a search that matched anywhere in
  // the key would wrongly list it.
  keychain.write(QStringLiteral("other-") + prefix, QStringLiteral("not listed"));
  // Queued ahead of the removals, so both items still exist when it runs.
  const Future<QMap<QString, QString>> listed = keychain.readAll(prefix);
  keychain.remove(prefix + QStringLiteral("a"));
  keychain.remove(prefix + QStringLiteral("b"));
  const Future<void> cleaned = keychain.remove(QStringLiteral("other-") + prefix);
  waitFor(cleaned);

  const QMap<QString, QString> expected{{prefix + QStringLiteral("a"), QStringLiteral("first")},
                                        {prefix + QStringLiteral("b"), QStringLiteral("second ✓")}};
  EXPECT_EQ(listed.result(), expected);
}

TEST(SecretServiceKeychainTest, ReadAllSurvivesItemsVanishingWhileItLists) {
  if (!secretServiceAnswers()) GTEST_SKIP() << "no Secret Service on the session bus";
  SecretServiceKeychain keychain;
  SecretServiceKeychain other;  // another part of the program, on its own thread
  const QString prefix =
      QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('_');
  const Future<void> probe = keychain.write(prefix + QStringLiteral("kept"), QStringLiteral("kept"));
  waitFor(probe);
  if (probe.hasError()) GTEST_SKIP() << "Secret Service present but not usable";

  // While the other keychain adds and removes items, every listing still
  // answers and holds exactly the kept item.
  Future<void> churned;
  // The churned keys start with "churn-", so they never belong in the listing even though they
  // contain the prefix. The calls are only queued here, which lets them overlap with the listings
  // made below on the other keychain.
  for (int i = 0; i < 150; ++i) {
    const QString key = QStringLiteral("churn-") + prefix + QString::number(i);
    other.write(key, QStringLiteral("x"));
    churned = other.remove(key);
  }
  std::vector<Future<QMap<QString, QString>>> listings;
  for (int i = 0; i < 12; ++i) listings.push_back(keychain.readAll(prefix));
  // The two keychains have separate queues, so the last call of each is waited for.
  waitFor(churned);
  waitFor(listings.back());
  // Queued after all the listings, so the kept item cannot disappear from under them.
  const Future<void> cleaned = keychain.remove(prefix + QStringLiteral("kept"));
  waitFor(cleaned);
  for (const auto& listed : listings)
    EXPECT_EQ(listed.result(), (QMap<QString, QString>{{prefix + QStringLiteral("kept"), QStringLiteral("kept")}}));
}

}  // namespace
}  // namespace orlimar::engine
