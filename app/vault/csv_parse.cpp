#include "vault/csv_parse.h"

#include <utility>

namespace orlimar {

std::vector<QStringList> parseCsv(const QString& text) {
  std::vector<QStringList> rows;
  QStringList row;
  QString field;
  bool inQuotes = false;
  qsizetype rowEnd = 0;
  const qsizetype n = text.size();
  const QChar* data = text.constData();
  auto special = [&](QChar c) {
    return c == QLatin1Char('"') ||
           (!inQuotes && (c == QLatin1Char(',') || c == QLatin1Char('\n') || c == QLatin1Char('\r')));
  };
  for (qsizetype i = 0; i < n; ++i) {
    // Plain text up to the next character that means something here, in one
    // go (a field may be megabytes long).
    qsizetype end = i;
    while (end < n && !special(data[end])) ++end;
    if (end > i) {
      field.append(QStringView(data + i, end - i));
      i = end - 1;
      continue;
    }
    const QChar c = data[i];
    if (inQuotes) {
      // c is a quote: a doubled one stands for itself, a single one closes.
      if (i + 1 < n && data[i + 1] == QLatin1Char('"')) {
        field += c;
        ++i;
      } else {
        inQuotes = false;
      }
    } else if (c == QLatin1Char('"')) {
      inQuotes = true;
    } else if (c == QLatin1Char(',')) {
      row.append(std::exchange(field, {}));
    } else {
      if (c == QLatin1Char('\r') && i + 1 < n && data[i + 1] == QLatin1Char('\n')) ++i;
      row.append(std::exchange(field, {}));
      rows.push_back(std::exchange(row, {}));
      rowEnd = i + 1;
    }
  }
  if (rowEnd < n) {
    row.append(field);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace orlimar
