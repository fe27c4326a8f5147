/*
 * Checks the S3 and WebDAV connection records from JSON parsing up to the keychain. Parsing and
 * the text form are tested on the records directly; loading and saving run through the credential
 * stores against an in-memory keychain that the fixture puts in place of the platform's. Those
 * stores are function statics that outlive a test while the keychain is new for each one, so a
 * test that puts a store into recovery has to bring it out again before it ends.
 */
#include "sync_transport/connection_config.h"

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "testkit/future_outcome.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace orlimar {
namespace {

using sync_testing::failureOf;
using sync_testing::resultOf;

// Text that doesn't parse gives an empty object, which fromJson accepts as all defaults, so a typo
// in a row of wrong types shows up as a missing exception.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

class ConnectionConfigTest : public ::testing::Test {
 protected:
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  // Declared after keychain_ because its initializer copies that pointer.
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> hook_{engine::platformHooks().keychain, keychain_};
};

TEST_F(ConnectionConfigTest, S3RecordFromJson) {
  const S3Config empty = S3Config::fromJson({});
  EXPECT_EQ(empty, S3Config{});
  EXPECT_TRUE(empty.useSSL);
  EXPECT_EQ(empty.port, std::nullopt);
  EXPECT_EQ(S3Config::fromJson(object(R"({"endpoint":null,"useSSL":null,"port":null})")), S3Config{});

  const S3Config local = S3Config::fromJson(object(R"({"endpoint":"nas.local","port":9000,"useSSL":false})"));
  EXPECT_EQ(local.endpoint, QStringLiteral("nas.local"));
  EXPECT_EQ(local.port, 9000);
  EXPECT_FALSE(local.useSSL);

  // One wrong field per row: text and a fraction for the port, text for the boolean, a number and
  // an array for text fields.
  for (const char* wrong : {R"({"port":"9000"})", R"({"port":90.5})", R"({"useSSL":"true"})", R"({"bucket":7})",
                            R"({"secretKey":["x"]})"}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(S3Config::fromJson(object(wrong)), ConnectionConfigTypeError);
  }
  EXPECT_THROW(WebDavConfig::fromJson(object(R"({"password":1})")), ConnectionConfigTypeError);
}

TEST_F(ConnectionConfigTest, RecordsRoundTripInTheirStoredForm) {
  // The initializers follow the field order of the struct. The quote in the access key must come
  // out escaped, the slash and the é in the secret key unchanged.
  const S3Config s3{QStringLiteral("s3.example"),
                    QStringLiteral("bucket"),
                    QStringLiteral("AK\"1"),
                    QStringLiteral("sé/cret"),
                    QStringLiteral("eu-west-1"),
                    QStringLiteral("photos/"),
                    false,
                    9000};
  EXPECT_EQ(s3.toJsonText(), R"({"endpoint":"s3.example","bucket":"bucket","accessKey":"AK\"1","secretKey":"sé/cret",)"
                             R"("region":"eu-west-1","prefix":"photos/","useSSL":false,"port":9000})");
  EXPECT_EQ(S3Config::fromJson(s3.toJson()), s3);
  EXPECT_TRUE(S3Config{}.toJsonText().endsWith(R"("useSSL":true,"port":null})"));

  const WebDavConfig dav{QStringLiteral("https://dav.example:8443/remote.php"), QStringLiteral("me"),
                         QStringLiteral("pw"), QStringLiteral("vaults")};
  EXPECT_EQ(dav.toJsonText(),
            R"({"url":"https://dav.example:8443/remote.php","user":"me","password":"pw","path":"vaults"})");
  EXPECT_EQ(WebDavConfig::fromJson(dav.toJson()), dav);
}

TEST_F(ConnectionConfigTest, LoadAndSaveThroughTheKeychain) {
  EXPECT_EQ(resultOf(S3Config::load()), std::nullopt);

  S3Config s3;
  s3.endpoint = QStringLiteral("127.0.0.1");
  s3.port = 9000;
  EXPECT_EQ(failureOf(s3.save()), "");
  // Compares the raw keychain item, so the stored form is the record's text with nothing around
  // it.
  EXPECT_EQ(keychain_->contents().value(QStringLiteral("sync_s3")), QString::fromUtf8(s3.toJsonText()));
  EXPECT_EQ(resultOf(S3Config::load()), s3);

  WebDavConfig dav;
  dav.url = QStringLiteral("http://127.0.0.1:8080");
  EXPECT_EQ(failureOf(dav.save()), "");
  EXPECT_EQ(resultOf(WebDavConfig::load()), dav);
  EXPECT_EQ(resultOf(S3Config::load()), s3);  // separate items

  // Damaged items load as no settings.
  for (const char* damaged : {"[]", "not json", R"({"port":"9000"})", R"({"useSSL":1})"}) {
    SCOPED_TRACE(damaged);
    // Written past the store, so the load has to read the keychain again to notice. "[]" fails the
    // object check, "not json" the parser, and the last two rows the type checks in fromJson.
    keychain_->write(QStringLiteral("sync_s3"), QString::fromUtf8(damaged));
    EXPECT_EQ(resultOf(S3Config::load()), std::nullopt);
  }

  // A keychain that can't be read must fail the load; an empty result would look like settings
  // that were never made.
  keychain_->setUnavailable(true);
  EXPECT_EQ(failureOf(S3Config::load()), "Cloud account settings unavailable");
  EXPECT_EQ(failureOf(dav.save()), "Cloud account settings unavailable");
}

TEST_F(ConnectionConfigTest, WhileRecoveringOnlyTheFormSeesTheKeptSettings) {
  WebDavConfig kept;
  kept.url = QStringLiteral("https://kept.example");
  kept.password = QStringLiteral("kept");
  ASSERT_EQ(failureOf(kept.save()), "");

  // A keychain that stops writing: the new settings and the rollback fail.
  struct FailingWrites final : engine::Keychain {
    std::shared_ptr<engine::Keychain> inner;
    int reads = 0;
    engine::Future<std::optional<QString>> read(const QString& key) override {
      ++reads;
      return inner->read(key);
    }
    // Refuses through the future, not by throwing from the call. Reads and removals still reach
    // the inner keychain, so the item saved before stays readable.
    engine::Future<void> write(const QString&, const QString&) override {
      return engine::makeFailedFuture<void>(std::make_exception_ptr(engine::KeychainError("write refused")));
    }
    engine::Future<void> remove(const QString& key) override { return inner->remove(key); }
  };
  auto failing = std::make_shared<FailingWrites>();
  failing->inner = keychain_;
  {
    engine::ScopedOverride<std::shared_ptr<engine::Keychain>> broken(engine::platformHooks().keychain, failing);
    WebDavConfig changed = kept;
    changed.password = QStringLiteral("new");
    EXPECT_EQ(failureOf(changed.save()), "Cloud account settings restoration required");
    EXPECT_TRUE(WebDavConfig::needsRecovery());
    EXPECT_EQ(failureOf(WebDavConfig::load()), "Cloud account settings restoration required");
    // Taken after the refused load, so the comparison below counts only the reads of the load for
    // editing.
    const int reads = failing->reads;
    EXPECT_EQ(resultOf(WebDavConfig::load(true)), kept);
    EXPECT_EQ(failing->reads, reads);  // from memory, not from the keychain
  }
  // Saving again with a working keychain puts the kept settings back first.
  WebDavConfig fixed = kept;
  // Differs from both "kept" and "new", so the final load can match only if this save itself was
  // stored.
  fixed.password = QStringLiteral("fixed");
  EXPECT_EQ(failureOf(fixed.save()), "");
  EXPECT_FALSE(WebDavConfig::needsRecovery());
  EXPECT_EQ(resultOf(WebDavConfig::load()), fixed);
}

}  // namespace
}  // namespace orlimar
