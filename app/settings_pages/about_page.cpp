#include "settings_pages/about_page.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/platform/foreground.h"
#include "engine/platform/url_opener.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "session/session_flags.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "security/unlock_widgets.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QSysInfo>
#include <QUrlQuery>
#include <QVBoxLayout>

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

QCoro::Task<bool> launch(QString text) {
  const QUrl url(text, QUrl::StrictMode);
  try {
    engine::UrlOpener::check(url);
  } catch (const engine::UrlOpenError&) {
    co_return false;
  }
  try {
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
  url.setQuery(QStringLiteral("subject=") + encodeComponent(subject) + QStringLiteral("&body=") + encodeComponent(body),
               QUrl::StrictMode);
  return url;
}

AboutScreenSources& aboutScreenSources() {
  static AboutScreenSources sources;
  return sources;
}

namespace {

engine::Future<std::optional<QString>> readVersionLabel() {
  const auto& read = aboutScreenSources().versionLabel;
  return read ? read() : engine::makeReadyFuture(std::optional<QString>());
}

// Opens url or fails, so that the row shows its failure text.
QCoro::Task<> openLink(QString url) {
  const engine::Future<bool> opening = launchAppLink(url);
  if (!co_await opening) throw std::runtime_error("External link unavailable");
}

// The licence texts the application registered, one card each.
class LicensePage final : public QWidget {
 public:
  explicit LicensePage(const std::optional<QString>& version) {
    setObjectName(QStringLiteral("aboutLicensesPage"));
    std::vector<QWidget*> children;
    auto* title = new KitText(version ? QStringLiteral("Orlimar ") + *version : QStringLiteral("Orlimar"));
    title->setTextFont(kitFont(title, 17, 600));
    auto* notice = new KitText(about::kLegalNotice);
    auto* head = new QWidget();
    auto* headColumn = new QVBoxLayout(head);
    headColumn->setContentsMargins(20, 12, 20, 12);
    headColumn->addWidget(title);
    headColumn->addWidget(notice);
    children.push_back(head);
    const auto& read = aboutScreenSources().licenses;
    for (const AboutLicense& license : read ? read() : std::vector<AboutLicense>{}) {
      children.push_back(settingsHeader(license.packages.join(QStringLiteral(", "))));
      auto* text = new KitText(license.text);
      text->setTextFont(kitFont(text, 12));
      auto* box = new QWidget();
      auto* column = new QVBoxLayout(box);
      column->setContentsMargins(16, 12, 16, 12);
      column->addWidget(text);
      children.push_back(box);
    }
    installSettingsScaffold(this, texts().openSourceLicenses(), settingsGrouped(children));
  }
};

// One link row: runs its action once at a time and shows its failure under
// the title until the next run.
class AboutLinkRow final : public SettingsListRow {
 public:
  using Run = std::function<QCoro::Task<>(QWidget* row, std::function<bool()> canContinue)>;

  AboutLinkRow(const QString& key, const VaultGlyph& icon, const QString& title, const QString& subtitle, Run run,
               QString failureText)
      : SettingsListRow({.icon = icon, .title = title, .subtitle = subtitle, .chevron = true, .accentIcon = true}),
        subtitle_(subtitle),
        run_(std::move(run)),
        failureText_(failureText.isEmpty() ? texts().subLinkFailed() : std::move(failureText)),
        lockedAtStart_(appPrivacyLocked().value()) {
    setObjectName(key);
    connect(this, &QAbstractButton::clicked, this, [this] { start(); });
  }

  bool isRunning() const { return running_; }

 private:
  void start() {
    if (running_) return;
    const QPointer<AboutLinkRow> self(this);
    // A row made while the privacy lock was off stops counting once it
    // engages, and the other way round.
    const SettingsTaskSource source(
        this, [self] { return self && self->isVisible() && appPrivacyLocked().value() == self->lockedAtStart_; });
    const auto canContinue = [source] { return engine::appIsForeground() && source.current(); };
    if (!canContinue()) return;
    running_ = true;
    setSubtitle(subtitle_);
    setWorking(true, texts().feedbackWorking());
    const auto task = [](QPointer<AboutLinkRow> self, Run run, SettingsTaskSource source,
                         std::function<bool()> canContinue) -> QCoro::Task<> {
      bool failed = false;
      try {
        co_await run(self, canContinue);
      } catch (...) {
        failed = source.current();
      }
      if (!self) co_return;
      self->running_ = false;
      self->setWorking(false);
      if (failed) self->setSubtitle(self->failureText_);
    };
    engine::spawn(this, task(self, run_, source, canContinue), QStringLiteral("settings.aboutLink"));
  }

  QString subtitle_;
  Run run_;
  QString failureText_;
  bool lockedAtStart_ = false;
  bool running_ = false;
};

QCoro::Task<> sendFeedback(QPointer<QWidget> context, std::function<bool()> canContinue) {
  if (!context || !canContinue()) co_return;
  const engine::Future<std::optional<QString>> reading = readVersionLabel();
  const std::optional<QString> version = co_await reading;
  if (!context || !canContinue()) co_return;
  bool opened = false;
  try {
    const engine::Future<bool> opening =
        engine::withTimeout(aboutUrlLauncher()(feedbackMailUrl(version, QSysInfo::prettyProductName())), kLaunchLimit);
    opened = co_await opening;
  } catch (...) {
    // No mail application: the address goes to the clipboard instead.
  }
  if (opened) co_return;
  if (!context || !canContinue()) co_return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) throw std::runtime_error("no clipboard");
  clipboard->setText(about::kFeedbackAddress);
  if (!context || !canContinue()) co_return;
  showVaultSnack(context, texts().feedbackMailCopied() + about::kFeedbackAddress, {.tone = VaultFeedbackTone::success});
}

class AboutScreen final : public QWidget {
 public:
  AboutScreen() {
    setObjectName(QStringLiteral("aboutScreen"));
    const AppLocalizations& t = texts();
    // The interface language, not the system's.
    const LocaleScope* scope = LocaleScope::instance();
    const QLocale locale = scope ? QLocale(scope->languageCode()) : QLocale();
    const auto link = [](QString url) {
      return [url](QWidget*, std::function<bool()>) -> QCoro::Task<> { co_await openLink(url); };
    };
    const QPointer<AboutScreen> self(this);
    auto* help = new AboutLinkRow(QStringLiteral("legal-support"), glyphs::info(), t.helpSupport(), {},
                                  link(LegalLinks::document(LegalDocument::support, locale)), {});
    auto* website = new AboutLinkRow(QStringLiteral("about-website"), glyphs::globe(), t.aboutWebsite(),
                                     about::kWebsiteDomain, link(about::kWebsiteRoot), {});
    auto* feedback = new AboutLinkRow(
        QStringLiteral("about-feedback"), glyphs::edit(), t.feedback(), {},
        [](QWidget* row, std::function<bool()> canContinue) -> QCoro::Task<> {
          co_await sendFeedback(QPointer<QWidget>(row), std::move(canContinue));
        },
        t.feedbackCopyFailed());
    auto* privacy = new AboutLinkRow(QStringLiteral("legal-privacy"), glyphs::shieldLock(), t.privacyPolicy(), {},
                                     link(LegalLinks::document(LegalDocument::privacy, locale)), {});
    auto* terms = new AboutLinkRow(QStringLiteral("legal-terms"), glyphs::document(), t.subTerms(), {},
                                   link(LegalLinks::document(LegalDocument::terms, locale)), {});
    auto* licenses = new AboutLinkRow(QStringLiteral("about-licenses"), glyphs::layers(), t.openSourceLicenses(), {},
                                      [](QWidget* row, std::function<bool()> canContinue) -> QCoro::Task<> {
                                        const QPointer<QWidget> context(row);
                                        const engine::Future<std::optional<QString>> reading = readVersionLabel();
                                        const std::optional<QString> version = co_await reading;
                                        if (!context || !canContinue()) co_return;
                                        if (engine::Navigator* navigator = engine::Navigator::of(context))
                                          navigator->push(engine::fadeThrough(new LicensePage(version)));
                                      },
                                      {});

    version_ = new KitText();
    version_->setObjectName(QStringLiteral("about-version"));
    version_->setTextAlignment(Qt::AlignHCenter);
    installSettingsScaffold(this, t.about(),
                            settingsGrouped({settingsHeader(t.aboutSupportSection()), help, website, feedback,
                                             settingsHeader(t.aboutLegalSection()), privacy, terms, licenses, footer()},
                                            {.header = header()}));
    const engine::Future<std::optional<QString>> reading = readVersionLabel();
    reading.then(this, [this](const engine::Future<std::optional<QString>>& f) {
      if (f.hasError() || !f.result()) return;
      version_->setText(texts().version() + QLatin1Char(' ') + *f.result());
    });
  }

 private:
  QWidget* header() {
    const AppLocalizations& t = texts();
    auto* box = new QWidget();
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 16, 24, 8);
    column->setSpacing(0);
    auto* mark = new VaultMark(false);
    mark->setFixedSize(96, 90);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* name = new KitText(t.appTitle());
    name->setTextFont(kitFont(name, 32, 700));
    name->setTextAlignment(Qt::AlignHCenter);
    column->addWidget(name);
    column->addSpacing(6);
    auto* tagline = new KitText(t.tagline());
    tagline->setTextFont(kitFont(tagline, 14));
    tagline->setLineHeight(1.4);
    tagline->setTextAlignment(Qt::AlignHCenter);
    column->addWidget(tagline);
    column->addSpacing(12);
    version_->setTextFont(kitFont(version_, 12));
    version_->setMinimumHeight(28);
    column->addWidget(version_);
    return box;
  }

  static QWidget* footer() {
    const AppLocalizations& t = texts();
    auto* box = new QWidget();
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(0);
    auto* blurb = new KitText(t.aboutBlurb());
    blurb->setTextFont(kitFont(blurb, 12));
    blurb->setLineHeight(1.5);
    blurb->setTextAlignment(Qt::AlignHCenter);
    column->addWidget(blurb);
    column->addSpacing(10);
    auto* notice = new KitText(about::kLegalNotice);
    notice->setTextFont(kitFont(notice, 11));
    notice->setTextAlignment(Qt::AlignHCenter);
    column->addWidget(notice);
    return box;
  }

  KitText* version_ = nullptr;
};

}  // namespace

QWidget* makeAboutSettingsPage(const SettingsPageContext&) { return new AboutScreen(); }

}  // namespace orlimar
