#include "viewer/viewer_time_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/l10n_format.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <cstdlib>

namespace orlimar {

namespace {

// QDateTime's calendar spans far beyond this; the clamp keeps a corrupt
// catalog value from producing an invalid date.
constexpr qint64 kMaxMs = 8'640'000'000'000'000LL;

// Noon of day in the process's zone: the instant the locale formatter
// (which writes local time) shows as that day on either side of any
// daylight-saving change.
qint64 noonOf(const QDate& day) { return QDateTime(day, QTime(12, 0)).toMSecsSinceEpoch(); }

QString dayText(const AppLocalizations& texts, const char* skeleton, const QDate& day) {
  const QString text = l10n::dateBySkeleton(texts.localeTag(), QString::fromLatin1(skeleton), noonOf(day));
  if (!text.isEmpty()) return text;
  const QLocale locale(texts.localeTag());
  return qstrcmp(skeleton, "EEEE") == 0 ? locale.dayName(day.dayOfWeek()) : locale.toString(day, QLocale::ShortFormat);
}

}  // namespace

qint64 calendarDaysBefore(const QDateTime& t, const QDateTime& now) {
  return t.toTimeZone(now.timeZone()).date().daysTo(now.date());
}

QString relativeDayLabel(const QDateTime& t, const QDateTime& now, const AppLocalizations& texts) {
  const qint64 n = calendarDaysBefore(t, now);
  const QDate day = t.toTimeZone(now.timeZone()).date();
  if (n == 0) return texts.dayToday();
  if (n == 1) return texts.dayYesterday();
  if (n >= 2 && n <= 6) return dayText(texts, "EEEE", day);
  return dayText(texts, "yMMMd", day);
}

QString viewerClockText(const QDateTime& t) { return t.toString(QStringLiteral("HH:mm")); }

QString viewerTimeWeek(qint64 msSinceEpoch, const QDateTime& now, const AppLocalizations& texts) {
  if (msSinceEpoch < 1) return {};
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(std::min(msSinceEpoch, kMaxMs), now.timeZone());
  const QString dot = QStringLiteral(" · ");
  if (std::abs(calendarDaysBefore(t, now)) < 7) return relativeDayLabel(t, now, texts) + dot + viewerClockText(t);
  return t.toString(QStringLiteral("yyyy-MM-dd")) + dot + dayText(texts, "EEEE", t.date()) + dot + viewerClockText(t);
}

}  // namespace orlimar
