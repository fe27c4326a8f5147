#pragma once

// The short time texts of the viewer's bars and info panel. Day distances
// count calendar days in the zone of "now", so a day that lasts 23 or 25
// hours across a daylight-saving change still counts as one. Durations and
// origin labels are the gallery's (durationText, originLabel), shared with
// its tiles and its properties sheet.

#include <QDateTime>
#include <QString>

namespace orlimar {

class AppLocalizations;

// Calendar days from t's date to now's date, both in now's zone (positive
// for past days).
qint64 calendarDaysBefore(const QDateTime& t, const QDateTime& now);

// "Today", "Yesterday", the weekday name for two to six days back, else
// (older, or a future day) the locale's short date with abbreviated month.
QString relativeDayLabel(const QDateTime& t, const QDateTime& now, const AppLocalizations& texts);

// The 24-hour clock of t: "08:05".
QString viewerClockText(const QDateTime& t);

// Within a week either way: "<day label> · 08:05"; otherwise
// "2021-03-04 · Thursday · 08:05". Empty below 1 ms; milliseconds beyond
// the calendar's range are clamped to it.
QString viewerTimeWeek(qint64 msSinceEpoch, const QDateTime& now, const AppLocalizations& texts);

}  // namespace orlimar
