#pragma once

// The About screen: the product's name and version, and the support,
// feedback and legal links. Every link leaves the application through the
// desktop's URL handling, and only web and mail links do.

#include "engine/async/future.h"
#include "settings_pages/settings_screen.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace orlimar {

// The product website and the maker's addresses.
namespace about {
inline const QString kWebsiteRoot = QStringLiteral("https://orlimar.app");
inline const QString kWebsiteDomain = QStringLiteral("orlimar.app");
inline const QString kFeedbackAddress = QStringLiteral("feedback@orlimar.app");
inline const QString kLegalNotice = QStringLiteral("\u00a9 Orlimar. All rights reserved.");
}  // namespace about

enum class LegalDocument { support, privacy, terms };

struct LegalLinks {
  // The page of document on the website in the locale's language: the root,
  // "/<language>" for a supported language other than English, then
  // "/<document>/".
  static QString document(LegalDocument document, const QLocale& locale);
};

// Hands a URL to the desktop; answers whether it was opened. Tests replace it.
using UrlLauncher = std::function<engine::Future<bool>(const QUrl& url)>;
UrlLauncher& aboutUrlLauncher();

// Opens url through aboutUrlLauncher(), waiting at most 10 s. False for
// anything but an http, https or mailto URL (the launcher is not asked),
// for a refusal, a failure and the time-out.
engine::Future<bool> launchAppLink(const QString& url);

// The feedback mail: subject "Orlimar" and the version label, a body naming
// the version and the operating system.
QUrl feedbackMailUrl(const std::optional<QString>& versionLabel, const QString& systemVersion);

// One licence text and the components it covers.
struct AboutLicense {
  QStringList packages;
  QString text;
};

// What the screen reads of start-up: the version label ("2.4 (37)"; none:
// no version chip) and the licence texts the application registered.
// Start-up fills them; empty ones read as none.
struct AboutScreenSources {
  std::function<engine::Future<std::optional<QString>>()> versionLabel;
  std::function<std::vector<AboutLicense>()> licenses;
};
AboutScreenSources& aboutScreenSources();

// The screen, for the settings screen's "About" row.
QWidget* makeAboutSettingsPage(const SettingsPageContext& context);

}  // namespace orlimar
