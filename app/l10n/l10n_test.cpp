/*
 * Tests the text catalogues, the number and plural formatting, the choice of language and the
 * catalogue generator. Most tests walk a table of cases and compare exact texts, taking their
 * catalogues from one shared cache. The LocaleScope tests depend on the order of their steps,
 * because each change of setting builds on the state the last one left. The generator test runs
 * the Python script as a separate process on catalogues it writes to a temporary folder.
 */
#include "l10n/app_localizations.h"
#include "l10n/l10n_format.h"
#include "l10n/language_choice.h"
#include "l10n/locale_scope.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVariantList>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar::l10n::testing {
// Declared here by hand rather than through a header, so a change to their parameters has to be
// made here as well. textByKey gives no value when the arguments do not fit the key.
QStringList allKeys();
std::optional<QString> textByKey(const AppLocalizations& l, const QString& key, const QVariantList& args);
}  // namespace orlimar::l10n::testing

namespace orlimar {
namespace {

using l10n::PluralCategory;
using l10n::testing::allKeys;
using l10n::testing::textByKey;

// Loads each language once and keeps it for the whole run, so the returned references stay valid.
// An unsupported code makes forLanguage throw; the slot then stays null and a later call tries
// again.
const AppLocalizations& catalogue(const QString& code) {
  static std::map<QString, std::unique_ptr<AppLocalizations>> all;
  auto& slot = all[code];
  if (!slot) slot = AppLocalizations::forLanguage(code);
  return *slot;
}

// Every text that the product's text tables quote, in every language they
// quote it, with the arguments the row names.
TEST(AppLocalizations, QuotedTextsMatchCatalogue) {
  QFile file(QStringLiteral(ORLIMAR_L10N_TESTDATA));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
  // A file that does not parse yields an empty array, and the loop would then pass without
  // checking a single row. The lower bound rules that out.
  ASSERT_GT(rows.size(), 1000);
  for (const auto& value : rows) {
    const QJsonObject row = value.toObject();
    const QString key = row.value(QStringLiteral("key")).toString();
    const QString lang = row.value(QStringLiteral("lang")).toString();
    const QVariantList args = row.value(QStringLiteral("args")).toArray().toVariantList();
    const std::optional<QString> text = textByKey(catalogue(lang), key, args);
    // Stops the test here, since the next check dereferences the text. A wrong text, by contrast,
    // is only noted, so one run lists all the mismatches.
    ASSERT_TRUE(text.has_value()) << key.toStdString() << " takes other arguments";
    EXPECT_EQ(*text, row.value(QStringLiteral("expected")).toString())
        << key.toStdString() << " [" << lang.toStdString() << "]";
  }
}

// No text is empty, none spells an ellipsis as three full stops, and no long
// text of another language is still the English one.
TEST(AppLocalizations, EveryLanguageHasItsOwnTexts) {
  const QStringList keys = allKeys();
  ASSERT_GE(keys.size(), 792);  // every key the screens use so far
  for (const QString& lang : AppLocalizations::supportedLanguages()) {
    EXPECT_EQ(catalogue(lang).localeTag(), lang);
    for (const QString& key : keys) {
      QVariantList args;
      // Finds out how many arguments a key takes by adding a 3 until textByKey accepts the list,
      // up to six times. A key with two number arguments is refused with none and with one, and
      // ends with {3, 3}.
      for (int i = 0; i < 6 && !textByKey(catalogue(lang), key, args); ++i) args << 3;
      const std::optional<QString> text = textByKey(catalogue(lang), key, args);
      ASSERT_TRUE(text.has_value()) << key.toStdString();
      EXPECT_FALSE(text->trimmed().isEmpty()) << key.toStdString() << " [" << lang.toStdString() << "]";
      EXPECT_FALSE(text->contains(QStringLiteral("..."))) << key.toStdString() << " [" << lang.toStdString() << "]";
      // Short texts may rightly be the same in two languages, so only those above 24 characters
      // are compared with the English, using the same arguments.
      if (lang != QLatin1String("en") && text->size() > 24) {
        EXPECT_TRUE(*text != *textByKey(catalogue(QStringLiteral("en")), key, args))
            << key.toStdString() << " [" << lang.toStdString() << "] is untranslated";
      }
    }
  }
}

TEST(AppLocalizations, PluralForms) {
  // `category` checks the rule by itself; `items` and `duplicates` check that the catalogue picks
  // the matching text and inserts the count.
  struct Case {
    const char* lang;
    qint64 count;
    PluralCategory category;
    const char16_t* items;
    const char16_t* duplicates;
  };
  // The counts sit where the rules change. Russian 21 is One because it ends in 1, but 11 is Many;
  // its texts read alike in all forms, so only the category column tells them apart. Japanese has
  // no One under CLDR, so its 1 shows that pluralCategory answers One for exactly 1 before it asks
  // the rules. Spanish needs a full million to reach Many.
  const Case cases[] = {
      {"en", 0, PluralCategory::Other, u"0 items", u"Skipped 0 duplicates"},
      {"en", 1, PluralCategory::One, u"1 item", u"Skipped 1 duplicate"},
      {"en", 1234, PluralCategory::Other, u"1234 items", u"Skipped 1234 duplicates"},
      {"en", -3, PluralCategory::Other, u"-3 items", u"Skipped -3 duplicates"},
      {"de", 0, PluralCategory::Other, u"0 Objekte", u"0 Duplikate übersprungen"},
      {"de", 1, PluralCategory::One, u"1 Objekt", u"1 Duplikat übersprungen"},
      {"es", 1000000, PluralCategory::Many, u"1000000 elementos", u"1000000 duplicados omitidos"},
      // French takes the one form for 0 and 1, and it shows the count.
      {"fr", 0, PluralCategory::One, u"0 élément", u"0 doublon ignoré"},
      {"fr", 1, PluralCategory::One, u"1 élément", u"1 doublon ignoré"},
      {"fr", 2, PluralCategory::Other, u"2 éléments", u"2 doublons ignorés"},
      {"ru", 1, PluralCategory::One, u"Объектов: 1", u"Пропущено дубликатов: 1"},
      {"ru", 2, PluralCategory::Few, u"Объектов: 2", u"Пропущено дубликатов: 2"},
      {"ru", 5, PluralCategory::Many, u"Объектов: 5", u"Пропущено дубликатов: 5"},
      {"ru", 21, PluralCategory::One, u"Объектов: 21", u"Пропущено дубликатов: 21"},
      {"ru", 11, PluralCategory::Many, u"Объектов: 11", u"Пропущено дубликатов: 11"},
      {"ja", 1, PluralCategory::One, u"1 項目", u"重複 1 件をスキップ"},
      {"ja", 2, PluralCategory::Other, u"2 項目", u"重複 2 件をスキップ"},
      {"zh", 0, PluralCategory::Other, u"0 个项目", u"已跳过 0 个重复项"},
  };
  for (const Case& c : cases) {
    const QString lang = QString::fromLatin1(c.lang);
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.count));
    EXPECT_EQ(l10n::pluralCategory(lang, c.count), c.category);
    EXPECT_EQ(catalogue(lang).itemsCount(c.count), QString::fromUtf16(c.items));
    EXPECT_EQ(catalogue(lang).duplicatesSkipped(c.count), QString::fromUtf16(c.duplicates));
  }
}

TEST(AppLocalizations, NumbersAreInsertedAsPlainDigitsExceptCompactPixelCounts) {
  // No grouping separator is inserted: 1200 stays "1200", not "1,200".
  EXPECT_EQ(catalogue(QStringLiteral("en")).selectedCount(1200), QStringLiteral("1200 selected"));
  EXPECT_EQ(catalogue(QStringLiteral("de")).geoBackfillDone(12345, 1000),
            QStringLiteral("12345 Einträge gescannt, 1000 Orte nachgetragen"));
  // The arguments are page, then total, but the Japanese sentence names the total first. This
  // catches texts filled by position instead of by name.
  EXPECT_EQ(catalogue(QStringLiteral("ja")).pdfPagePosition(2, 10), QStringLiteral("10 ページ中 2 ページ"));

  struct Case {
    const char* lang;
    const char16_t* fragment;
  };
  // The no-break spaces are part of the expected text; an ordinary space there would fail.
  // Japanese, Korean and Chinese count in units of ten thousand, so 12600000 becomes 1260 of them.
  const Case cases[] = {
      {"en", u"up to 12.6M pixels"},        {"de", u"bis 12,6\u00a0Mio. Pixel"}, {"es", u"hasta 12,6\u00a0M píxeles"},
      {"fr", u"de 12,6\u00a0M pixels"},     {"ja", u"1260万画素以下"},           {"ko", u"1260만 화소"},
      {"ru", u"до 12,6\u00a0млн пикселей"}, {"zh", u"不超过 1260万像素"},
  };
  for (const Case& c : cases) {
    const QString text = catalogue(QString::fromLatin1(c.lang)).photoOptimizationPortable(12600000);
    // Looks for the fragment only, so the rest of the sentence can be reworded without touching
    // this test.
    EXPECT_TRUE(text.contains(QString::fromUtf16(c.fragment))) << c.lang << ": " << text.toStdString();
  }
}

// A compact count states a limit, so it keeps three significant digits and is
// never rounded up past it.
TEST(CompactNumber, KeepsThreeSignificantDigitsRoundingDown) {
  struct Case {
    const char* lang;
    qint64 value;
    const char16_t* expected;
  };
  // Rounding to nearest would turn 12999999 into 13M and 999999 into 1M. In Japanese 12999999 is
  // 1299.9999 ten-thousands, cut to three digits as 1290. German 1999 and Japanese 9999 have no
  // short form and keep all their digits, and 12000000 gives "12M" with no zeros added to fill
  // three digits.
  const Case cases[] = {
      {"en", 12999999, u"12.9M"},  {"de", 12999999, u"12,9\u00a0Mio."},
      {"ja", 12999999, u"1290万"}, {"en", 999999, u"999K"},
      {"en", 1999, u"1.99K"},      {"en", 999, u"999"},
      {"de", 1999, u"1999"},       {"ja", 9999, u"9999"},
      {"en", 12000000, u"12M"},    {"en", 100000000, u"100M"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l10n::compactNumber(QString::fromLatin1(c.lang), c.value), QString::fromUtf16(c.expected))
        << c.lang << " " << c.value;
  }
}

TEST(LanguageChoice, ResolvesSettingThenSystemLanguagesThenGerman) {
  struct Case {
    const char* setting;
    QStringList system;
    const char* expected;
  };
  // An empty setting goes through the system languages in order and takes the first supported one,
  // so {"pt-BR", "fr-CA"} gives fr. Script, region and encoding suffixes are ignored, as
  // "zh-Hant-TW" and "en_US.UTF-8" show. A setting that is not supported counts as none: "pt" with
  // es-MX gives es, and "iw" with he-IL finds nothing and ends at de.
  const Case cases[] = {
      {"", {"pt-BR"}, "de"},       {"", {"pt-BR", "fr-CA"}, "fr"},
      {"", {"zh-Hant-TW"}, "zh"},  {"", {"en_US.UTF-8"}, "en"},
      {"", {"iw-IL", "ko"}, "ko"}, {"", {}, "de"},
      {"ja", {"en-US"}, "ja"},     {"pt", {"es-MX"}, "es"},
      {"iw", {"he-IL"}, "de"},     {"ru", {}, "ru"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l10n::resolveLanguage(QString::fromLatin1(c.setting), c.system), QString::fromLatin1(c.expected))
        << "setting \"" << c.setting << "\", system " << c.system.join(u',').toStdString();
  }
}

TEST(LanguageChoice, LookupBySupportedLanguageOnly) {
  // Old codes are mapped to their present ones even where the language has no catalogue, as with
  // he and ro here.
  EXPECT_EQ(l10n::canonicalLanguageCode(QStringLiteral("iw")), QStringLiteral("he"));
  EXPECT_EQ(l10n::canonicalLanguageCode(QStringLiteral("mo")), QStringLiteral("ro"));
  for (const char* name : {"iw", "in", "pt", "pt_BR"}) {
    EXPECT_FALSE(AppLocalizations::isSupported(QLocale(QString::fromLatin1(name)))) << name;
  }
  // The language alone decides; a region without a catalogue of its own does not matter.
  EXPECT_TRUE(AppLocalizations::isSupported(QLocale(QStringLiteral("de_CH"))));
  EXPECT_EQ(AppLocalizations::forLocale(QLocale(QStringLiteral("zh_Hant_TW")))->localeTag(), QStringLiteral("zh"));
  EXPECT_EQ(AppLocalizations::forLocale(QLocale(QStringLiteral("en_AU")))->localeTag(), QStringLiteral("en"));
  // Written out instead of EXPECT_THROW because the message is checked too: it has to name the
  // locale that was refused.
  try {
    AppLocalizations::forLocale(QLocale(QStringLiteral("pt_BR")));
    FAIL() << "no error for an unsupported locale";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("pt_BR"), std::string::npos) << e.what();
  }
  // Looking up by code refuses an unsupported language as well and does not fall back to another
  // one.
  EXPECT_THROW(AppLocalizations::forLanguage(QStringLiteral("pt")), std::invalid_argument);
}

TEST(LocaleScope, SwitchesLanguageLiveAndFollowsTheSystemWhileUnset) {
  // Has to come before the scope is made, since a live scope changes what current() returns.
  EXPECT_EQ(AppLocalizations::current().localeTag(), QStringLiteral("en"));  // no scope: English
  LocaleScope scope({QStringLiteral("fr-CA")});
  // Attached after the scope has chosen its first language, so the counts below cover later
  // changes only.
  QSignalSpy changed(&scope, &LocaleScope::changed);
  EXPECT_EQ(AppLocalizations::current().localeTag(), QStringLiteral("fr"));
  // Kept as a reference through the switches below, to be compared by address at the end.
  const AppLocalizations& french = AppLocalizations::current();

  scope.setRequestedLanguage(QStringLiteral("ja"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(AppLocalizations::current().cancel(), QStringLiteral("キャンセル"));
  // Neither of the next two calls changes the language in use, so the signal count stays at 1. The
  // new system list is still remembered: it decides as soon as the setting no longer applies.
  scope.setRequestedLanguage(QStringLiteral("ja"));
  scope.setPreferredLanguages({QStringLiteral("de")});  // the setting wins
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(scope.languageCode(), QStringLiteral("ja"));

  // With this setting not supported, the scope turns to the list stored above and arrives at de,
  // with one signal for the change.
  scope.setRequestedLanguage(QStringLiteral("pt"));  // counts as unset
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(scope.languageCode(), QStringLiteral("de"));
  scope.setPreferredLanguages({QStringLiteral("fr-FR")});
  EXPECT_EQ(changed.count(), 3);
  // Compares addresses, not texts: going back to French must give the same object as before, or
  // references held by callers would dangle or go stale.
  EXPECT_EQ(&AppLocalizations::current(), &french);  // earlier references stay valid
}

TEST(LocaleScope, InstallsQtTranslationsForStandardControls) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // The translation files belong to the Qt installation and not to this project, so a machine
  // without them skips the test instead of failing it.
  if (!QFile::exists(dir + QStringLiteral("/qtbase_de.qm"))) GTEST_SKIP() << "Qt's translations are not installed";
  LocaleScope scope({QStringLiteral("de-DE")});
  EXPECT_TRUE(scope.hasToolkitTranslations());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
  scope.setRequestedLanguage(QStringLiteral("en"));
  // translate() returns the source text when no translator has an entry, so this fails if the
  // German translator is still installed after the switch.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

// The generator refuses a catalogue whose languages disagree with the schema.
TEST(L10nGenerator, FailsOnIncompleteOrInconsistentLanguages) {
  // The smallest schema that covers both kinds of key: `hello` takes no arguments, and `items`
  // takes a count that also selects the plural form.
  const QByteArray schema = R"({"languages": ["de", "en", "es", "fr", "ja", "ko", "ru", "zh"],
    "groups": [{"name": "Test", "keys": {
      "hello": {},
      "items": {"args": {"count": "int"}, "plural": "count"}}}]})";
  // Between them these files use the accepted spellings: the count as {count} or as #, a plural
  // with `other` alone, and a plain text without plural forms, as in ja, ru and zh.
  const std::map<QString, QByteArray> valid = {
      {"de", R"({"hello": "Hallo", "items": "{count, plural, one {1 Objekt} other {{count} Objekte}}"})"},
      {"en", R"({"hello": "Hello", "items": "{count, plural, one {1 item} other {# items}}"})"},
      {"es", R"({"hello": "Hola", "items": "{count, plural, one {1 elemento} other {{count} elementos}}"})"},
      {"fr", R"({"hello": "Bonjour", "items": "{count, plural, one {{count} élément} other {{count} éléments}}"})"},
      {"ja", R"({"hello": "こんにちは", "items": "{count} 項目"})"},
      {"ko", R"({"hello": "안녕하세요", "items": "{count, plural, other {{count}개 항목}}"})"},
      {"ru", R"({"hello": "Привет", "items": "Объектов: {count}"})"},
      {"zh", R"({"hello": "你好", "items": "{count} 个项目"})"},
  };
  // A null `error` means the generator must accept the catalogue; otherwise its error output must
  // contain this text.
  struct Case {
    const char* name;
    const char* lang;
    QByteArray text;  // replaces the language's file; empty: valid catalogue
    const char* error;
  };
  // The first row runs the files unchanged. It shows that the base is accepted, so a refusal in a
  // later row comes from the one file that row replaces. The Russian row fails because a plural
  // text must cover every category of its language, while the plain Russian text in the base
  // passes.
  const Case cases[] = {
      {"valid", "en", {}, nullptr},
      {"missing key", "de", R"({"items": "{count} Objekte"})", "missing keys: hello"},
      {"extra key", "es", R"({"hello": "Hola", "items": "{count}", "bye": "Adiós"})", "not in the schema: bye"},
      {"unknown placeholder", "ko", R"({"hello": "{name}", "items": "{count}"})", "has unknown {name}"},
      {"lost placeholder", "zh", R"({"hello": "你好", "items": "项目"})", "lacks {count}"},
      {"russian categories", "ru",
       R"({"hello": "Привет", "items": "{count, plural, one {# объект} other {# объектов}}"})",
       "lacks the categories few, many"},
      {"category the language lacks", "ja", R"({"hello": "こんにちは", "items": "{count, plural, one {1} other {#}}"})",
       "do not exist in ja"},
      {"french one form with a fixed digit", "fr",
       R"({"hello": "Bonjour", "items": "{count, plural, one {1 élément} other {# éléments}}"})",
       "must show the count"},
      {"plural on a plain key", "en", R"({"hello": "{count, plural, other {x}}", "items": "{count}"})",
       "no plural forms in the schema"},
      {"unbalanced brace", "en", R"({"hello": "Hello}", "items": "{count}"})", "unmatched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A failed ASSERT inside the lambda leaves only the lambda, not the test; the case then goes
    // on and shows up as a wrong generator result.
    auto write = [&](const QString& name, const QByteArray& content) {
      QFile f(dir.filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(content);
    };
    write(QStringLiteral("keys.json"), schema);
    // All valid files come first; opening with WriteOnly then truncates the one to be replaced, so
    // nothing of the old text is left behind.
    for (const auto& [lang, text] : valid) write(lang + QStringLiteral(".json"), text);
    if (!c.text.isEmpty()) write(QString::fromLatin1(c.lang) + QStringLiteral(".json"), c.text);

    QProcess gen;
    gen.start(QStringLiteral(ORLIMAR_PYTHON),
              {QStringLiteral(ORLIMAR_L10NGEN), QStringLiteral("--schema"), dir.filePath(QStringLiteral("keys.json")),
               QStringLiteral("--data"), dir.path(), QStringLiteral("--check")});
    // Also false when the process could not be started, for example with a wrong interpreter path,
    // and after 30 seconds without an end.
    ASSERT_TRUE(gen.waitForFinished(30000));
    const QString err = QString::fromUtf8(gen.readAllStandardError());
    if (!c.error) {
      EXPECT_EQ(gen.exitCode(), 0) << err.toStdString();
    } else {
      EXPECT_EQ(gen.exitCode(), 1);
      // The exit code would not be enough: Python also ends with 1 on an uncaught exception, so
      // the message shows that the intended check refused the file.
      EXPECT_TRUE(err.contains(QString::fromUtf8(c.error))) << err.toStdString();
    }
  }
}

}  // namespace
}  // namespace orlimar
