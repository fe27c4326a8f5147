/*
 * Formats counts, short numbers and dates for a language tag with ICU. Each function builds an ICU
 * locale from the tag, lets ICU do the work and copies the result into a QString. Plural rules are
 * shared through a cache guarded by a mutex, while number and date formatters are made anew for
 * each call. An ICU failure never throws; it ends in a plain fallback value.
 */
#include "l10n/l10n_format.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace orlimar::l10n {

namespace {

// Both types hold UTF-16, so the length in code units carries over and the text is copied without
// conversion.
QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::Locale icuLocale(const QString& tag) { return icu::Locale(tag.toLatin1().constData()); }

// One set of plural rules per language, made on first use and kept.
const icu::PluralRules* rulesFor(const QString& tag) {
  static QMutex mutex;
  static QHash<QString, std::shared_ptr<icu::PluralRules>> cache;
  // Held over lookup and insertion. The returned pointer is used after the lock is gone, which
  // works because entries are never removed or replaced.
  QMutexLocker lock(&mutex);
  auto it = cache.constFind(tag);
  if (it != cache.constEnd()) return it->get();
  UErrorCode status = U_ZERO_ERROR;
  std::shared_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icuLocale(tag), UPLURAL_TYPE_CARDINAL, status));
  if (U_FAILURE(status)) rules.reset();
  // A failure is stored as null too, so a tag without rules is not looked up in ICU again.
  cache.insert(tag, rules);
  return rules.get();
}

PluralCategory fromKeyword(const icu::UnicodeString& keyword) {
  if (keyword == UNICODE_STRING_SIMPLE("zero")) return PluralCategory::Zero;
  if (keyword == UNICODE_STRING_SIMPLE("one")) return PluralCategory::One;
  if (keyword == UNICODE_STRING_SIMPLE("two")) return PluralCategory::Two;
  if (keyword == UNICODE_STRING_SIMPLE("few")) return PluralCategory::Few;
  if (keyword == UNICODE_STRING_SIMPLE("many")) return PluralCategory::Many;
  return PluralCategory::Other;
}

}  // namespace

PluralCategory pluralCategory(const QString& tag, qint64 count) {
  if (count == 1) return PluralCategory::One;
  const icu::PluralRules* rules = rulesFor(tag);
  if (!rules) return PluralCategory::Other;
  // select() takes an int32_t or a double. A count such as 3000000000 is above 2147483647 and goes
  // through the double.
  if (count >= std::numeric_limits<int32_t>::min() && count <= std::numeric_limits<int32_t>::max())
    return fromKeyword(rules->select(static_cast<int32_t>(count)));
  return fromKeyword(rules->select(static_cast<double>(count)));
}

QString compactNumber(const QString& tag, qint64 value) {
  UErrorCode status = U_ZERO_ERROR;
  const auto base = icu::number::NumberFormatter::withLocale(icuLocale(tag)).grouping(UNUM_GROUPING_MIN2);
  const auto compact = base.notation(icu::number::Notation::compactShort());
  // A count the language does not shorten (below a thousand in English, below
  // ten thousand in Japanese, …) is shown whole: cutting its digits would
  // understate it with nothing to say so.
  const icu::UnicodeString whole = base.formatInt(value, status).toString(status);
  const icu::UnicodeString unshortened = compact.formatInt(value, status).toString(status);
  // ICU calls do nothing once status holds an error, so one check covers both results.
  if (U_FAILURE(status)) return QString::number(value);
  if (whole == unshortened) return fromIcu(whole);
  const icu::UnicodeString text = compact.precision(icu::number::Precision::maxSignificantDigits(3))
                                      .roundingMode(UNUM_ROUND_DOWN)
                                      .formatInt(value, status)
                                      .toString(status);
  if (U_FAILURE(status)) return QString::number(value);
  return fromIcu(text);
}

QString dateBySkeleton(const QString& tag, const QString& skeleton, qint64 msSinceEpoch) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString pattern(reinterpret_cast<const char16_t*>(skeleton.utf16()), int32_t(skeleton.size()));
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(pattern, icuLocale(tag), status));
  if (U_FAILURE(status) || !format) return {};
  icu::UnicodeString text;
  // UDate counts milliseconds since the epoch as a double, so the value needs no scaling.
  format->format(UDate(msSinceEpoch), text);
  return fromIcu(text);
}

}  // namespace orlimar::l10n
