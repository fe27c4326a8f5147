/*
 * Loads text catalogues and keeps one of them current for the running application. The setters of
 * the scope store their input and call apply(), which resolves the language, switches the
 * catalogue, exchanges Qt's translator and then emits changed(). AppLocalizations::current() reads
 * the result through a global pointer to the single scope and falls back to English without one.
 */
#include "l10n/locale_scope.h"

#include "l10n/app_localizations.h"
#include "l10n/language_choice.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include <stdexcept>

namespace orlimar {

namespace l10n {
std::unique_ptr<AppLocalizations> createCatalogue(const QString& code);
}  // namespace l10n

namespace {
// Becomes null by itself when the scope is destroyed, so the destructor does not reset it.
QPointer<LocaleScope> g_scope;
}  // namespace

// ---------------------------------------------------------------- catalogue

const AppLocalizations& AppLocalizations::current() {
  if (g_scope) return g_scope->catalogue();
  // Widgets shown outside the root view (demos, the runner's own windows, tests) speak English.
  static const std::unique_ptr<AppLocalizations> english = forLanguage(QStringLiteral("en"));
  return *english;
}

bool AppLocalizations::isSupported(const QLocale& locale) {
  return supportedLanguages().contains(l10n::canonicalLanguageCode(locale));
}

std::unique_ptr<AppLocalizations> AppLocalizations::forLanguage(const QString& code) {
  // The code is passed on as given, without canonicalisation; a null catalogue is turned into an
  // exception, so callers never receive null.
  auto catalogue = l10n::createCatalogue(code);
  if (!catalogue) {
    throw std::invalid_argument(
        QStringLiteral("AppLocalizations cannot load the locale \"%1\": unsupported language").arg(code).toStdString());
  }
  return catalogue;
}

std::unique_ptr<AppLocalizations> AppLocalizations::forLocale(const QLocale& locale) {
  // Region and script are dropped here: a de_CH locale loads the catalogue "de".
  const QString code = l10n::canonicalLanguageCode(locale);
  if (!supportedLanguages().contains(code)) {
    throw std::invalid_argument(QStringLiteral("AppLocalizations cannot load the locale \"%1\": unsupported language")
                                    .arg(locale.name())
                                    .toStdString());
  }
  return forLanguage(code);
}

// ---------------------------------------------------------------- scope

LocaleScope::LocaleScope(QObject* parent) : LocaleScope(QLocale::system().uiLanguages(), parent) {}

LocaleScope::LocaleScope(const QStringList& preferredLanguages, QObject* parent)
    : QObject(parent), preferred_(preferredLanguages) {
  // One empty slot per supported language, in the same order. This must come before apply(), which
  // fills a slot through catalogueFor.
  catalogues_.resize(static_cast<size_t>(AppLocalizations::supportedLanguages().size()));
  if (g_scope) throw std::logic_error("only one LocaleScope may exist at a time");
  g_scope = this;
  apply();
}

LocaleScope::~LocaleScope() {
  // Translators are registered with the application object, so there is nothing to unregister from
  // once it is gone.
  if (toolkit_ && QCoreApplication::instance()) QCoreApplication::removeTranslator(toolkit_.get());
}

LocaleScope* LocaleScope::instance() { return g_scope.data(); }

QString LocaleScope::languageCode() const { return current_->localeTag(); }

void LocaleScope::setRequestedLanguage(const QString& code) {
  // An unsupported code is stored as empty. Going from empty to such a code is therefore no change
  // and returns on the next line.
  const QString adopted = AppLocalizations::supportedLanguages().contains(code) ? code : QString();
  if (adopted == requested_) return;
  requested_ = adopted;
  apply();
}

void LocaleScope::setPreferredLanguages(const QStringList& languages) {
  if (languages == preferred_) return;
  preferred_ = languages;
  apply();
}

bool LocaleScope::hasToolkitTranslations() const { return toolkit_ != nullptr; }

const AppLocalizations& LocaleScope::catalogueFor(const QString& code) {
  const qsizetype index = AppLocalizations::supportedLanguages().indexOf(code);
  // The code must be a supported language: for an unknown one the index is -1, and the bounds
  // check of at() throws. Slots are filled on first use and never emptied, which keeps earlier
  // references valid after a language change.
  auto& slot = catalogues_.at(static_cast<size_t>(index));
  if (!slot) slot = AppLocalizations::forLanguage(code);
  return *slot;
}

void LocaleScope::apply() {
  const QString code = l10n::resolveLanguage(requested_, preferred_);
  // Different inputs can resolve to the same language, for example when "de" is requested while
  // the system already prefers "de-AT". Nothing is reloaded or signalled then.
  if (current_ && current_->localeTag() == code) return;
  const bool first = current_ == nullptr;
  // Set before the translator is exchanged, because Qt sends a LanguageChange event on that
  // exchange and its handlers should already read the new texts.
  current_ = &catalogueFor(code);
  installToolkitTranslations(code);
  // The first call comes from the constructor, when nobody can be connected yet.
  if (!first) emit changed();
}

void LocaleScope::installToolkitTranslations(const QString& code) {
  if (!QCoreApplication::instance()) return;
  if (toolkit_) {
    QCoreApplication::removeTranslator(toolkit_.get());
    toolkit_.reset();
  }
  // Held locally until loading and installing have both succeeded, so a non-null toolkit_ means
  // that the translator is in use.
  auto translator = std::make_unique<QTranslator>();
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Loads qtbase_<lang>.qm, or the regional file a language ships as
  // (Chinese: qtbase_zh_CN.qm).
  if (translator->load(QLocale(code), QStringLiteral("qtbase"), QStringLiteral("_"), dir) &&
      QCoreApplication::installTranslator(translator.get())) {
    toolkit_ = std::move(translator);
  }
}

}  // namespace orlimar
