/*
 * Takes the in-memory keychain through storing, replacing, removing and an outage, reading results
 * straight away because its futures are already settled when returned.
 */
#include "engine/platform/keychain.h"
#include "engine/testkit/test_wait.h"

#include <gtest/gtest.h>

namespace orlimar::engine {
namespace {

using testing::rethrowFailure;

TEST(MemoryKeychainTest, RoundTripAndUnavailable) {
  MemoryKeychain keychain;
  EXPECT_EQ(keychain.read(QStringLiteral("device_id")).result(), std::nullopt);
  rethrowFailure(keychain.write(QStringLiteral("device_id"), QStringLiteral("12345")));
  // The second write under the same key replaces the first, so the read below gives 777, not
  // 12345.
  rethrowFailure(keychain.write(QStringLiteral("device_id"), QStringLiteral("777")));
  EXPECT_EQ(keychain.read(QStringLiteral("device_id")).result(), QStringLiteral("777"));
  rethrowFailure(keychain.remove(QStringLiteral("device_id")));
  rethrowFailure(keychain.remove(QStringLiteral("device_id")));  // removing nothing is fine
  EXPECT_EQ(keychain.read(QStringLiteral("device_id")).result(), std::nullopt);

  keychain.setUnavailable(true);
  EXPECT_THROW(keychain.read(QStringLiteral("k")).result(), KeychainUnavailable);
  EXPECT_THROW(rethrowFailure(keychain.write(QStringLiteral("k"), QStringLiteral("v"))), KeychainUnavailable);
  // contents() ignores the unavailable flag, so it can show here that the refused write stored
  // nothing.
  EXPECT_TRUE(keychain.contents().isEmpty());
}

}  // namespace
}  // namespace orlimar::engine
