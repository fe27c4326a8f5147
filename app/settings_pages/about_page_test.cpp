#include "settings_pages/about_page.h"

#include "engine/async/clock.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "shell/dialogs/settings_feedback.h"
#include "support/qt_print.h"
#include "support/wait_until.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace orlimar {
namespace {

TEST(AboutLinksTest, LegalPagesFollowTheLanguage) {
  struct Case {
    LegalDocument document;
    QLocale::Language language;
    QString path;
  };
  const Case cases[] = {
      {LegalDocument::privacy, QLocale::German, QStringLiteral("/de/privacy/")},
      {LegalDocument::privacy, QLocale::English, QStringLiteral("/privacy/")},
      {LegalDocument::terms, QLocale::Chinese, QStringLiteral("/zh/terms/")},
      // Outside the eight languages: the English page.
      {LegalDocument::support, QLocale::Portuguese, QStringLiteral("/support/")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LegalLinks::document(c.document, QLocale(c.language)), about::kWebsiteRoot + c.path)
        << c.path.toStdString();
}

TEST(AboutLinksTest, OnlyWebAndMailLinksReachTheDesktop) {
  QList<QUrl> launched;
  engine::ScopedOverride<UrlLauncher> launcher{aboutUrlLauncher(), [&](const QUrl& url) {
                                                 launched << url;
                                                 return engine::makeReadyFuture(true);
                                               }};
  const auto opens = [](const QString& url) {
    const engine::Future<bool> answer = launchAppLink(url);
    EXPECT_TRUE(testsupport::waitUntil([&] { return answer.isFinished(); }));
    return answer.result();
  };
  for (const QString& refused :
       {QStringLiteral("file:///etc/passwd"), QStringLiteral("javascript:alert(1)"), QStringLiteral("orlimar://x"),
        QStringLiteral("smb://host/share"), QStringLiteral("not a url"), QString()})
    EXPECT_FALSE(opens(refused)) << refused.toStdString();
  EXPECT_TRUE(launched.isEmpty());
  for (const QString& accepted : {QStringLiteral("https://orlimar.app/de/privacy/"),
                                  QStringLiteral("http://example.org/"), QStringLiteral("mailto:feedback@orlimar.app")})
    EXPECT_TRUE(opens(accepted)) << accepted.toStdString();
  EXPECT_EQ(launched.size(), 3);
}

TEST(AboutLinksTest, ADesktopThatNeverAnswersCountsAsNotOpenedAfterTenSeconds) {
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  engine::Promise<bool> never;
  engine::ScopedOverride<UrlLauncher> launcher{aboutUrlLauncher(), [&](const QUrl&) { return never.future(); }};
  const engine::Future<bool> answer = launchAppLink(QStringLiteral("https://orlimar.app/"));
  clock.advance(std::chrono::milliseconds(9999));
  testsupport::drainEvents();
  EXPECT_FALSE(answer.isFinished());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::waitUntil([&] { return answer.isFinished(); }));
  EXPECT_FALSE(answer.result());
}

TEST(AboutLinksTest, FeedbackMailCarriesTheVersionEncoded) {
  const QUrl url = feedbackMailUrl(QStringLiteral("1.4.2 (57)"), QStringLiteral("Debian 12"));
  EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
  EXPECT_EQ(url.path(), about::kFeedbackAddress);
  EXPECT_EQ(url.toString(QUrl::FullyEncoded),
            QStringLiteral("mailto:feedback@orlimar.app?subject=Orlimar%201.4.2%20(57)"
                           "&body=%0A%0A%E2%80%94%E2%80%94%0AOrlimar%201.4.2%20(57)%0Alinux%20Debian%2012"));
  const QUrlQuery query(url);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Orlimar 1.4.2 (57)"));
  EXPECT_EQ(
      feedbackMailUrl(std::nullopt, QStringLiteral("x")).query(QUrl::FullyDecoded).section(QLatin1Char('&'), 0, 0),
      QStringLiteral("subject=Orlimar"));
}

// The screen's rows: one run at a time, and a link that did not open says so
// under its title until the next tap.
TEST(AboutScreenTest, ALinkRowRunsOnceAtATimeAndShowsItsFailure) {
  LocaleScope locale{QStringList{QStringLiteral("de")}};
  engine::ScopedOverride<std::function<bool()>> foreground{engine::platformHooks().foreground, [] { return true; }};
  QList<QUrl> launched;
  std::optional<engine::Promise<bool>> pending;
  engine::ScopedOverride<UrlLauncher> launcher{aboutUrlLauncher(), [&](const QUrl& url) {
                                                 launched << url;
                                                 return pending.emplace().future();
                                               }};
  QWidget window;
  window.resize(800, 900);
  auto* navigator = new engine::Navigator(&window);
  navigator->setGeometry(window.rect());
  QWidget* screen = makeAboutSettingsPage({});
  navigator->push(engine::fadeThrough(screen));
  navigator->finishAnimations();
  window.show();
  engine::testkit::pumpEvents();

  auto* privacy = screen->findChild<SettingsListRow*>(QStringLiteral("legal-privacy"));
  ASSERT_TRUE(privacy);
  // The legal rows are this system's own: no other vendor's licence agreement.
  for (const SettingsListRow* row : screen->findChildren<SettingsListRow*>())
    EXPECT_NE(row->title(), texts().appleEula());
  privacy->click();
  privacy->click();
  engine::testkit::pumpEvents();
  ASSERT_EQ(launched.size(), 1);
  EXPECT_EQ(launched.first().toString(), about::kWebsiteRoot + QStringLiteral("/de/privacy/"));

  pending->setValue(false);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !privacy->isWorking(); }));
  EXPECT_EQ(privacy->subtitle(), texts().subLinkFailed());

  privacy->click();
  engine::testkit::pumpEvents();
  EXPECT_EQ(launched.size(), 2);
  EXPECT_TRUE(privacy->subtitle().isEmpty());
  pending->setValue(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !privacy->isWorking(); }));
  EXPECT_TRUE(privacy->subtitle().isEmpty());
}

}  // namespace
}  // namespace orlimar
