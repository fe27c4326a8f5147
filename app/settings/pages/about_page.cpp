/*
 * Builds the addresses the about page opens and launches them. launchAppLink() runs launch(),
 * which checks the address, hands it to the replaceable launcher behind aboutUrlLauncher() and
 * turns a failure to open into the answer false. The legal pages and the feedback mail only have
 * their addresses made here; opening them is up to the caller.
 */
#include "settings/pages/about_page.h"

#include "engine/async/combinators.h"
#include "engine/platform/url_opener.h"

#include <QStringList>
#include <QUrlQuery>

#include <QCoro/QCoroTask>

#include <chrono>

namespace orlimar {

namespace {

constexpr std::chrono::seconds kLaunchLimit{10};

QString documentName(LegalDocument document) {
  switch (document) {
    case LegalDocument::support:
      return QStringLiteral("support");
    case LegalDocument::privacy:
      return QStringLiteral("privacy");
    case LegalDocument::terms:
      return QStringLiteral("terms");
  }
  return {};
}

engine::Future<bool> openWithDesktop(const QUrl& url) {
  try {
    engine::UrlOpener::open(url);
    return engine::makeReadyFuture(true);
  } catch (...) {
    return engine::makeReadyFuture(false);
  }
}

// The text is taken by value because the coroutine may still need it after the caller's string is
// gone.
QCoro::Task<bool> launch(QString text) {
  const QUrl url(text, QUrl::StrictMode);
  try {
    engine::UrlOpener::check(url);
  } catch (const engine::UrlOpenError&) {
    co_return false;
  }
  try {
    // The launcher is looked up at each launch, so a replacement takes effect with the next link.
    // Its exception, its failed future and the time limit all end in the catch below.
    const engine::Future<bool> opening = engine::withTimeout(aboutUrlLauncher()(url), kLaunchLimit);
    co_return co_await opening;
  } catch (...) {
    co_return false;
  }
}

// Letters, digits and the unreserved marks of RFC 2396 stay; everything else
// is escaped UTF-8.
QString encodeComponent(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text, "-_.!~*'()")); }

}  // namespace

QString LegalLinks::document(LegalDocument document, const QLocale& locale) {
  static const QStringList prefixed = {QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("fr"),
                                       QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("ru"),
                                       QStringLiteral("zh")};
  const QString language = QLocale::languageToCode(locale.language());
  // Languages outside the list, English among them, get no language part: a German locale gives
  // "/de/privacy/" after the root, an English one "/privacy/".
  const QString part = prefixed.contains(language) ? QLatin1Char('/') + language : QString();
  return about::kWebsiteRoot + part + QLatin1Char('/') + documentName(document) + QLatin1Char('/');
}

UrlLauncher& aboutUrlLauncher() {
  static UrlLauncher launcher = openWithDesktop;
  return launcher;
}

engine::Future<bool> launchAppLink(const QString& url) { return engine::toFuture(launch(url)); }

QUrl feedbackMailUrl(const std::optional<QString>& versionLabel, const QString& systemVersion) {
  const QString subject = versionLabel ? QStringLiteral("Orlimar ") + *versionLabel : QStringLiteral("Orlimar");
  const QString body = QStringLiteral("\n\n\u2014\u2014\n") + subject + QStringLiteral("\nlinux ") + systemVersion;
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(about::kFeedbackAddress);
  // Both parts are escaped before joining, so an "&" or "=" in a version label cannot start a new
  // field; "Orlimar 1.2" becomes "subject=Orlimar%201.2".
  url.setQuery(QStringLiteral("subject=") + encodeComponent(subject) + QStringLiteral("&body=") + encodeComponent(body),
               QUrl::StrictMode);
  return url;
}

}  // namespace orlimar
