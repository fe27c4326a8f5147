#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QTranslator;

namespace orlimar {

class AppLocalizations;

// Owns the interface language of the application: the catalogue of the
// language that the `locale` setting or the system's preferred languages
// choose, and Qt's own translations for its standard controls. One scope
// exists while the root view lives; AppLocalizations::current() reads it.
//
// The root view hands it the adopted setting (setRequestedLanguage) after
// every settings notification; the new language takes effect at once, and
// changed() tells every dependant to read its texts again.
class LocaleScope final : public QObject {
  Q_OBJECT

 public:
  // `preferredLanguages` is the system's ordered list of preferred languages;
  // by default the system locale's UI languages.
  explicit LocaleScope(QObject* parent = nullptr);
  LocaleScope(const QStringList& preferredLanguages, QObject* parent = nullptr);
  ~LocaleScope() override;

  // The scope of the application, or null.
  static LocaleScope* instance();

  // The catalogue of the current language. References stay valid for the
  // scope's life, also across language changes.
  const AppLocalizations& catalogue() const { return *current_; }
  QString languageCode() const;

  // The `locale` setting: one of the catalogue's languages, or empty to
  // follow the system. Any other value counts as empty.
  QString requestedLanguage() const { return requested_; }
  void setRequestedLanguage(const QString& code);

  QStringList preferredLanguages() const { return preferred_; }
  // A change of the system's preferred languages; it takes effect at once
  // while no language is requested.
  void setPreferredLanguages(const QStringList& languages);

  // Whether Qt's translations for the standard controls of the current
  // language were found and installed.
  bool hasToolkitTranslations() const;

 signals:
  // The catalogue was replaced by the one of another language.
  void changed();

 private:
  void apply();
  const AppLocalizations& catalogueFor(const QString& code);
  void installToolkitTranslations(const QString& code);

  QString requested_;
  QStringList preferred_;
  std::vector<std::unique_ptr<AppLocalizations>> catalogues_;
  const AppLocalizations* current_ = nullptr;
  std::unique_ptr<QTranslator> toolkit_;
};

}  // namespace orlimar
