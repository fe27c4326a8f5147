/*
 * Turns byte counts, timestamps and names into display text. Sizes stay in integers: a rounded
 * count of tenths or hundredths is tested against the unit's limit and then split around the
 * decimal point. Names are scanned first and rebuilt only when a direction control is found.
 */
#include "shell/kit/human_format.h"

#include <algorithm>

#include <QDateTime>

namespace orlimar {

namespace {

// bytes / unit * scale, rounded to nearest with ties upward, without overflow.
quint64 scaledRound(quint64 bytes, quint64 unit, quint64 scale) {
  // Dividing by the step avoids bytes * scale, which could overflow. For 1,550 bytes in tenths of
  // a KB the step is 100, giving 15 remainder 50, which rounds to 16.
  const quint64 step = unit / scale;  // unit is a multiple of scale
  const quint64 quotient = bytes / step;
  const quint64 remainder = bytes % step;
  return remainder * 2 >= step ? quotient + 1 : quotient;
}

QString fixed(quint64 scaled, int decimals) {
  const quint64 divisor = decimals == 1 ? 10 : 100;
  // The fraction is padded with zeros to its width, so 205 hundredths read 2.05, not 2.5.
  return QStringLiteral("%1.%2").arg(scaled / divisor).arg(scaled % divisor, decimals, 10, QLatin1Char('0'));
}

}  // namespace

QString humanSize(quint64 bytes, bool compact) {
  const QString sep = compact ? QString() : QStringLiteral(" ");
  if (bytes < 1000) return QString::number(bytes) + sep + QStringLiteral("B");
  if (bytes < 1000000) {
    const quint64 tenths = scaledRound(bytes, 1000, 10);
    if (tenths < 10000) return fixed(tenths, 1) + sep + QStringLiteral("KB");
  }
  if (bytes < 1000000000) {
    const quint64 tenths = scaledRound(bytes, 1000000, 10);
    // 999,950,000 bytes round to 10000 tenths, fail this test and come out below as 1.00 GB.
    if (tenths < 10000) return fixed(tenths, 1) + sep + QStringLiteral("MB");
  }
  return fixed(scaledRound(bytes, 1000000000, 100), 2) + sep + QStringLiteral("GB");
}

QString humanTime(qint64 msSinceEpoch, bool dateOnly) {
  if (msSinceEpoch < 1) return QString();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime);
  if (!local.isValid()) return QString();
  const QDate date = local.date();
  QString out = QStringLiteral("%1-%2-%3")
                    .arg(date.year())
                    .arg(date.month(), 2, 10, QLatin1Char('0'))
                    .arg(date.day(), 2, 10, QLatin1Char('0'));
  if (!dateOnly) {
    const QTime time = local.time();
    out +=
        QStringLiteral(" %1:%2").arg(time.hour(), 2, 10, QLatin1Char('0')).arg(time.minute(), 2, 10, QLatin1Char('0'));
  }
  return out;
}

namespace {

bool isBidiControl(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString displayedName(const QString& name) {
  if (std::none_of(name.begin(), name.end(), [](QChar c) { return isBidiControl(c.unicode()); })) return name;
  QString out;
  // The two extra places are for the isolate pair put around the kept characters.
  out.reserve(name.size() + 2);
  out += QChar(0x2068);  // first strong isolate
  for (QChar c : name)
    if (!isBidiControl(c.unicode())) out += c;
  out += QChar(0x2069);  // pop directional isolate
  return out;
}

}  // namespace orlimar
