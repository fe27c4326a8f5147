/*
 * Checks the domain and credential builders directly, then the sync against a real vault and a
 * handler registered on the platform messenger. The fixture's handler records each call and
 * answers with a reply the test can change, so the assertions compare what reached the channel.
 * The last test registers no handler and leaves the process-wide unsupported flag set, so it has
 * to run after the fixture's tests.
 */
#include "password/autofill_export.h"

#include "engine/channels/method_channel.h"
#include "password/password_store.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodCall;
using engine::MethodChannel;
using engine::Value;
using testing::await;

TEST(AutofillDomain, IsTheBareLowerCaseHost) {
  const struct {
    const char* url;
    const char* domain;
  } cases[] = {
      {"WWW.Forgeport.DEV/login", "forgeport.dev"},
      {"  https://accounts.forgeport.dev:8443/x?y  ", "accounts.forgeport.dev"},
      {"ftp://www.files.example", "files.example"},
      {"   ", ""},
      {"", ""},
      {"https://", ""},
      {"http://exa mple.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(autofillDomain(QString::fromUtf8(c.url)), QString::fromUtf8(c.domain)) << c.url;
}

TEST(AutofillCredentials, OnePerLoginAccountWithAUsernameOrSecret) {
  SecretData login = emptySecretFor(QStringLiteral("login"));
  login.url = QStringLiteral("Forgeport.dev");
  // The middle account has neither username nor secret, so it drops out while the third keeps
  // index 2.
  login.accounts = {{QStringLiteral("wren"), QString(), {}, {}},
                    {QString(), QString(), QStringLiteral("note only"), {}},
                    {QString(), QStringLiteral("pw"), {}, QStringLiteral("JBSWY3DP")}};
  const std::vector<AutofillCredential> creds = credsForEntry(QStringLiteral("id"), QStringLiteral("Forge"), login);
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0], (AutofillCredential{"id#0", "forgeport.dev", "wren", "", "", "Forge"}));
  EXPECT_EQ(creds[1], (AutofillCredential{"id#2", "forgeport.dev", "", "pw", "JBSWY3DP", "Forge"}));

  // An entry without a url still yields its credentials, with an empty domain.
  login.url.clear();
  EXPECT_EQ(credsForEntry(QStringLiteral("id"), QStringLiteral("F"), login)[0].domain, QString());
  SecretData note = login;
  note.kind = QStringLiteral("note");
  EXPECT_TRUE(credsForEntry(QStringLiteral("id"), QStringLiteral("F"), note).empty());
}

// The runner's end of the AutoFill channel, answering as told.
class AutofillSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends meet on the platform messenger under the same channel name, which is how the
    // sync's invokeMethod reaches this handler.
    handler_ =
        std::make_unique<MethodChannel>(QString::fromLatin1(AutofillSync::kChannel), BinaryMessenger::platform());
    handler_->setMethodCallHandler([this](MethodCall call) -> QCoro::Task<Value> {
      calls_.push_back(call);
      // Read at the time of the call, so a test can switch to a refusal between two refreshes; a
      // clear gets the same reply, which clearChecked ignores.
      co_return Value(syncReply_);
    });
  }

  // Stores a login with one account and returns its item id, from which the expected "#0" record
  // id is built.
  QString addLogin(const QString& title, const QString& user) {
    SecretData data = emptySecretFor(QStringLiteral("login"));
    data.accounts = {{user, QStringLiteral("pw"), {}, {}}};
    data.url = QStringLiteral("forgeport.dev");
    return await(PasswordStore(real_.vault).create(data, title));
  }

  testing::RealVault real_;
  std::unique_ptr<MethodChannel> handler_;
  std::vector<MethodCall> calls_;
  Value syncReply_ = Value(true);
};

TEST_F(AutofillSyncTest, SendsEveryLoginAndFailsOnARefusedSync) {
  const QString id = addLogin(QStringLiteral("Forge"), QStringLiteral("wren"));
  EXPECT_EQ(await(AutofillSync::refreshChecked(real_.vault)), 1);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].method, QStringLiteral("sync"));
  const Value expected = Value::map({{"creds", Value::list({Value::map({{"recordId", id + QStringLiteral("#0")},
                                                                        {"domain", "forgeport.dev"},
                                                                        {"username", "wren"},
                                                                        {"password", "pw"},
                                                                        {"totp", ""},
                                                                        {"label", "Forge"}})})}});
  EXPECT_EQ(calls_[0].arguments, expected);

  // A false reply still comes from a present handler, so it fails the sync without marking
  // AutoFill unsupported.
  syncReply_ = Value(false);
  try {
    await(AutofillSync::refreshChecked(real_.vault));
    ADD_FAILURE() << "a refused sync succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "AutoFill cache/index sync failed");
  }
  // The quiet refresh swallows it; a retired caller never starts.
  await(AutofillSync::refresh(real_.vault));
  EXPECT_THROW(await(AutofillSync::refreshChecked(real_.vault, [] { return false; })), std::runtime_error);
  EXPECT_FALSE(AutofillSync::unsupported());
}

TEST_F(AutofillSyncTest, AClearDuringTheReadsSupersedesTheRefresh) {
  addLogin(QStringLiteral("A"), QStringLiteral("a"));
  addLogin(QStringLiteral("B"), QStringLiteral("b"));
  // The clear is queued as soon as the refresh has started reading.
  const auto refreshing = AutofillSync::refreshChecked(real_.vault);
  // Neither future is awaited until both have started, so the generation moves past the refresh's
  // number while its export is pending.
  const auto clearing = AutofillSync::clearChecked();
  try {
    await(refreshing);
    ADD_FAILURE() << "the overtaken refresh sent";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "AutoFill refresh superseded");
  }
  await(clearing);
  // One call in all: the sync was dropped, and the clear still went out.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].method, QStringLiteral("clear"));
}

// Counts the list calls on their way to the real vault, which shows whether a refresh got as far
// as reading.
class CountingReads final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  engine::Future<std::vector<VaultItem>> list(const QString& parentId) override {
    ++lists;
    return ForwardingVault::list(parentId);
  }
  int lists = 0;
};

TEST(AutofillSyncUnsupported, WithoutAHandlerLaterRefreshesDoNothing) {
  testing::RealVault real;
  auto vault = std::make_shared<CountingReads>(real.vault);
  await(AutofillSync::refresh(vault));
  EXPECT_TRUE(AutofillSync::unsupported());
  // The first refresh may have listed items before the channel reported the missing handler, so
  // later counts are compared with this one and not with zero.
  const int lists = vault->lists;
  await(AutofillSync::refresh(vault));
  EXPECT_EQ(vault->lists, lists);
  EXPECT_THROW(await(AutofillSync::refreshChecked(vault)), std::runtime_error);
  // With the flag set this returns before queuing a channel call, so no missing-handler error can
  // arise.
  await(AutofillSync::clearChecked());
  EXPECT_EQ(vault->lists, lists);
}

}  // namespace
}  // namespace orlimar
