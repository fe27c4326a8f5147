// The connection form's states: results that only hold for the values they
// were computed for, Escape while testing and while saving, a failed save,
// the settings the forms build, and a real WebDAV test over plain http with
// Basic authentication.
#include <gtest/gtest.h>

#include "engine/testkit/settle.h"
#include "engine/async/future.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "support/wait_until.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "sync/sync_connection_forms.h"
#include "sync/sync_messages.h"
#include "vault/vault_hooks.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "sync_transport/connection_config.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace orlimar {
namespace {

using engine::testkit::settle;

// A form over fake actions whose outcome the test decides.
struct FormFixture : ::testing::Test {
  // Empty until the form starts the action, and made anew for each start, because a promise can be
  // answered only once. A test that answers it must have started the action first.
  std::optional<engine::Promise<void>> test;
  std::optional<engine::Promise<void>> save;
  int testsStarted = 0;
  int saves = 0;
  int stopped = 0;
  // Empty while the form is open, so a form that never closed differs from one closed with false.
  std::optional<bool> finished;
  // Declared last and so destroyed first: the form's destructor may call stopTest, which still
  // needs the counter above.
  std::unique_ptr<SyncConnectionForm> form;

  // The fake stopTest only counts and leaves the promise open, so a test can still deliver a late
  // answer. Without refuse and tested, any values are let through and a success shows the default
  // text. The fields are 0 for the URL, 1 for the user and 2 for the password.
  void SetUp() override {
    SyncConnectionFormActions actions;
    actions.test = [this] {
      ++testsStarted;
      test.emplace();
      return test->future();
    };
    actions.save = [this] {
      ++saves;
      save.emplace();
      return save->future();
    };
    actions.stopTest = [this] { ++stopped; };
    actions.allowed = [] { return true; };
    form = std::make_unique<SyncConnectionForm>(
        QStringLiteral("WebDAV"),
        std::vector<SyncFormField>{{QStringLiteral("URL"), QStringLiteral("https://dav.example/")},
                                   {QStringLiteral("User"), QStringLiteral("ann")},
                                   {QStringLiteral("Password"), QStringLiteral("pw"), true}},
        std::move(actions));
    QObject::connect(form.get(), &SyncConnectionForm::finished, [this](bool ok) { finished = ok; });
  }

  // setText emits textChanged even on a disabled field, so this runs edited() during a test as
  // well.
  void type(int field, const QString& text) { form->field(field)->edit()->setText(text); }

  // settle() lets the form's continuation run, so that ended() has done its work before the caller
  // checks the state.
  void succeed(std::optional<engine::Promise<void>>& p) {
    p->setValue();
    settle();
  }
  void fail(std::optional<engine::Promise<void>>& p, const char* why) {
    p->setException(std::make_exception_ptr(std::runtime_error(why)));
    settle();
  }
};

TEST_F(FormFixture, ASuccessfulTestShowsDoneUntilAFieldChanges) {
  form->testConnection();
  EXPECT_TRUE(form->isTesting());
  EXPECT_FALSE(form->field(0)->isEnabled());
  succeed(test);
  EXPECT_FALSE(form->isTesting());
  EXPECT_TRUE(form->isTested());
  EXPECT_TRUE(form->field(0)->isEnabled());

  type(1, QStringLiteral("anna"));
  EXPECT_FALSE(form->isTested());
  type(1, QStringLiteral("ann"));  // back to the tested values: "Done" stays gone
  EXPECT_FALSE(form->isTested());
  EXPECT_FALSE(form->message());
}

TEST_F(FormFixture, AResultArrivingAfterAnEditIsDropped) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "success" : "failure");
    form->testConnection();
    // Adding to the present text makes it differ from the start values in both rounds: the first
    // ends with one "x", the second starts with that one and ends with two. The failure has to
    // vanish as silently as the success.
    type(0, form->values().at(0) + QStringLiteral("x"));
    if (succeeds) {
      succeed(test);
    } else {
      fail(test, "connection refused");
    }
    EXPECT_FALSE(form->isTesting());
    EXPECT_FALSE(form->isTested());
    EXPECT_FALSE(form->message());
  }
}

TEST_F(FormFixture, AFailedTestShowsTheSyncMessageAndAFailedSaveKeepsTheForm) {
  form->testConnection();
  fail(test, "connection refused");
  ASSERT_TRUE(form->message());
  EXPECT_FALSE(form->isTested());
  type(2, QStringLiteral("other"));
  EXPECT_FALSE(form->message());

  form->save();
  EXPECT_TRUE(form->isSaving());
  form->testConnection();  // ignored while saving
  // Still the one test from the start of this case: run() returned early because saving_ was set.
  EXPECT_EQ(testsStarted, 1);
  fail(save, "keychain locked");
  // A failed save shows a fixed text whatever the error was, so "keychain locked" does not appear;
  // a failed test gets its text from the error.
  EXPECT_EQ(form->message(), AppLocalizations::current().feedbackSaveFailed());
  EXPECT_FALSE(finished);
  EXPECT_EQ(form->values().at(2), QStringLiteral("other"));

  form->save();
  succeed(save);
  EXPECT_EQ(finished, true);
}

TEST_F(FormFixture, EscapeWhileTestingAbandonsTheTestAndClosesWhileSavingDoesNothing) {
  auto* scope = form->findChild<VaultEscapeScope*>();
  ASSERT_NE(scope, nullptr);

  // The save comes first because a cancelled form stays closed: closing_ is not cleared again, and
  // no later run would start. Failing the save ends only the busy state, which lets the test below
  // begin.
  form->save();
  // The key counts as handled even though cancel() does nothing while saving, so Escape is not
  // passed on to anything behind the form.
  EXPECT_EQ(scope->cancel(), VaultEscapeScope::KeyResult::handled);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(form->isSaving());
  fail(save, "keychain locked");

  form->testConnection();
  EXPECT_EQ(scope->cancel(), VaultEscapeScope::KeyResult::handled);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(finished, false);
  // The abandoned test's late answer changes nothing.
  succeed(test);
  // cancel() left closing_ set, so ended() returns before it sets tested_ or closes a second time.
  EXPECT_FALSE(form->isTested());
  EXPECT_EQ(finished, false);
}

TEST(SyncConnectionSettings, FormValuesBecomeSettings) {
  const S3Config s3 =
      s3ConfigFromFields({QStringLiteral(" s3.example.com "), QStringLiteral("b "), QStringLiteral(" AK"),
                          QStringLiteral(" secret "), QString(), QStringLiteral(" orlimar/ ")});
  EXPECT_EQ(s3.endpoint, QStringLiteral("s3.example.com"));
  EXPECT_EQ(s3.secretKey, QStringLiteral("secret"));
  EXPECT_EQ(s3.region, QString());
  EXPECT_EQ(s3.prefix, QStringLiteral("orlimar/"));
  // TLS stays on; the form shows no port, so editing keeps the one stored, if any.
  EXPECT_TRUE(s3.useSSL);
  EXPECT_FALSE(s3.port);
  // Only two of the six values are given; the rest read as empty, and the port comes from the
  // second argument alone.
  const S3Config edited = s3ConfigFromFields({QStringLiteral("minio.local"), QStringLiteral("b")}, 9000);
  EXPECT_EQ(edited.port, std::optional<int>(9000));
  EXPECT_TRUE(edited.useSSL);

  // The same spaces are cut from the URL and the folder but kept in the user name and password,
  // where they may be part of the credentials.
  const WebDavConfig dav = webDavConfigFromFields({QStringLiteral("https://dav.example/  "), QStringLiteral(" ann "),
                                                   QStringLiteral(" pw "), QStringLiteral(" /x ")});
  EXPECT_EQ(dav.url, QStringLiteral("https://dav.example/"));
  EXPECT_EQ(dav.user, QStringLiteral(" ann "));
  EXPECT_EQ(dav.password, QStringLiteral(" pw "));
  EXPECT_EQ(dav.path, QStringLiteral("/x"));
}

TEST(SyncConnectionSettings, PlainHttpBasicIsRefusedAndShownUnderTheFields) {
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  // The application's texts of failures, as the program installs them.
  const auto before = vaultHooks().localAvailability;
  installSyncMessages();
  // installSyncMessages() changes a hook shared by the whole process, so the former value is put
  // back even when an assertion ends the test early.
  const auto restore = qScopeGuard([&] { vaultHooks().localAvailability = before; });
  const auto server = sync::testing::startRclone(true);
  ASSERT_NE(server, nullptr);
  const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(server->port());
  bool refused = false;
  SyncConnectionFormActions actions;
  actions.test = [&]() -> engine::Future<void> {
    auto backend = std::make_shared<sync::WebDavBackend>(
        sync::WebDavEndpoint{url, QStringLiteral("bob"), QStringLiteral("pw"), QString()});
    // The lambda captures nothing and gets its data as parameters, because these are copied into
    // the coroutine's frame. Captures would belong to the temporary lambda, which is gone once the
    // coroutine is suspended.
    return engine::toFuture([](std::shared_ptr<sync::WebDavBackend> b, bool* refused) -> QCoro::Task<> {
      try {
        co_await b->test();
      } catch (const sync::WebDavAuthRefused&) {
        *refused = true;
        // Thrown on so that the form still sees the failure; the flag only records that it was
        // this type of error.
        throw;
      }
    }(backend, &refused));
  };
  actions.allowed = [] { return true; };
  SyncConnectionForm form(QStringLiteral("WebDAV"), {{QStringLiteral("URL"), url}}, std::move(actions));
  form.testConnection();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !form.isTesting(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(form.isTested());
  ASSERT_TRUE(form.message());
  // The reason, not a generic failure.
  EXPECT_EQ(*form.message(), texts().syncErrorBasicOverHttp());
}

// A successful test names what it proved; values the form refuses are
// neither tested nor saved, and the refusal holds until a field changes.
TEST(SyncConnectionChecks, ASuccessSaysWhatWorkedAndRefusedValuesNeverLeaveTheForm) {
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  const AppLocalizations& t = texts();
  int tests = 0;
  int saves = 0;
  std::optional<engine::Promise<void>> pending;
  SyncConnectionFormActions actions;
  actions.test = [&] {
    ++tests;
    pending.emplace();
    return pending->future();
  };
  actions.save = [&] {
    ++saves;
    return engine::makeReadyFuture();
  };
  actions.allowed = [] { return true; };
  actions.refuse = [](const QStringList& values) { return s3EndpointRefusal(values.value(0)); };
  actions.tested = t.syncTestS3Ok();
  SyncConnectionForm form(QStringLiteral("S3"), {{QStringLiteral("Endpoint"), QStringLiteral("http://minio:9000")}},
                          std::move(actions));
  auto* result = form.findChild<QLabel*>(QStringLiteral("sync-connection-result"));
  ASSERT_NE(result, nullptr);
  // The second pass starts with the first refusal still shown and no edit in between, and must
  // refuse again. The refusal is set inside run() itself, so no settle() is needed before the
  // checks.
  for (const bool saving : {false, true}) {
    SCOPED_TRACE(saving ? "save" : "test");
    saving ? form.save() : form.testConnection();
    EXPECT_FALSE(form.isTesting() || form.isSaving());
    EXPECT_EQ(form.message(), t.syncS3EndpointTls());
    EXPECT_EQ(result->text(), t.syncS3EndpointTls());
  }
  EXPECT_EQ(tests + saves, 0);

  form.field(0)->edit()->setText(QStringLiteral("minio.local"));
  // The new text differs from the refused values, so edited() drops the message at once, before
  // another run.
  EXPECT_FALSE(form.message());
  form.testConnection();
  ASSERT_TRUE(pending);
  pending->setValue();
  settle();
  EXPECT_TRUE(form.isTested());
  EXPECT_EQ(result->text(), t.syncTestS3Ok());
  // The form itself is never shown, so isVisible() would be false; isVisibleTo asks whether the
  // label would appear if the form did.
  EXPECT_TRUE(result->isVisibleTo(&form));
}

TEST(SyncConnectionChecks, S3EndpointsWithASchemeAreRefused) {
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  struct Case {
    const char* endpoint;
    bool refused;
  };
  // The cases cover upper case, spaces before the scheme and a scheme with a plus sign. An address
  // that starts with a digit and a host with a port must pass, since neither has "://".
  for (const Case& c : std::vector<Case>{{"http://minio.local:9000", true},
                                         {"HTTP://minio.local", true},
                                         {"  https://s3.example.com", true},
                                         {"s3+http://x", true},
                                         {"s3.example.com", false},
                                         {"10.0.0.5", false},
                                         {"minio.local:9000", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.endpoint);
    const std::optional<QString> refusal = s3EndpointRefusal(QString::fromLatin1(c.endpoint));
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) EXPECT_EQ(*refusal, texts().syncS3EndpointTls());
  }
}

// Saving WebDAV settings whose folder the server does not have yet makes it
// there as the connection test would; a server that cannot be reached does
// not keep the settings from being saved.
TEST(SyncConnectionChecks, SavingWebDavMakesItsFolder) {
  // Stands in for the platform's keychain until the test ends, so the settings saved here do not
  // reach the real one.
  auto keychain = std::make_shared<engine::MemoryKeychain>();
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> hook(engine::platformHooks().keychain, keychain);
  const auto server = sync::testing::startLighttpd(QStringLiteral("SHA-256"));
  ASSERT_NE(server, nullptr);
  // Neither level of the folder exists yet, so this also shows that missing parent folders are
  // made, not just the last one.
  const WebDavConfig config{server->url(QStringLiteral("/")), QStringLiteral("alice"), QStringLiteral("s3cret pass"),
                            QStringLiteral("fresh/deeper")};
  ASSERT_FALSE(QFileInfo(server->path(QStringLiteral("root/fresh"))).exists());
  const engine::Future<void> saved = saveWebDavConfig(config);
  ASSERT_TRUE(testsupport::waitUntil([&] { return saved.isFinished(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(saved.hasError());
  EXPECT_TRUE(QFileInfo(server->path(QStringLiteral("root/fresh/deeper"))).isDir());
  const engine::Future<std::optional<WebDavConfig>> loaded = WebDavConfig::load();
  ASSERT_TRUE(testsupport::waitUntil([&] { return loaded.isFinished(); }, std::chrono::seconds(10)));
  EXPECT_EQ(loaded.result(), std::optional<WebDavConfig>(config));

  // Nothing is expected to listen on a free port, so the connection fails and only the saving part
  // can succeed.
  const WebDavConfig unreachable{QStringLiteral("http://127.0.0.1:%1/").arg(sync::testing::freePort()),
                                 QStringLiteral("alice"), QStringLiteral("pw"), QString()};
  const engine::Future<void> savedAnyway = saveWebDavConfig(unreachable);
  ASSERT_TRUE(testsupport::waitUntil([&] { return savedAnyway.isFinished(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(savedAnyway.hasError());
  const engine::Future<std::optional<WebDavConfig>> reloaded = WebDavConfig::load();
  ASSERT_TRUE(testsupport::waitUntil([&] { return reloaded.isFinished(); }, std::chrono::seconds(10)));
  // Equal to the second settings as a whole, so the failed folder step neither kept the first ones
  // nor undid the save.
  EXPECT_EQ(reloaded.result(), std::optional<WebDavConfig>(unreachable));
}

}  // namespace
}  // namespace orlimar
