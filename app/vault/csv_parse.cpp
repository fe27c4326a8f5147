#include "vault/csv_parse.h"

#include <algorithm>
#include <utility>

namespace orlimar {

std::vector<QStringList> parseCsv(const QString& text, CsvLimits limits) {
  std::vector<QStringList> rows;
  QStringList row;
  QString field;
  bool fieldCut = false;
  const auto keep = [&](QStringView part) {
    if (limits.maxFieldLength >= 0 && field.size() + part.size() > limits.maxFieldLength) {
      field.append(part.left(std::max<qsizetype>(0, limits.maxFieldLength - field.size())));
      fieldCut = true;
    } else {
      field.append(part);
    }
  };
  // Ends the field at hand: into the row while the row has room.
  const auto endField = [&] {
    if (fieldCut) field += QChar(0x2026);
    if (limits.maxFields < 0 || row.size() < limits.maxFields) row.append(std::exchange(field, {}));
    field.clear();
    fieldCut = false;
  };
  // A row past maxRows: the marker row takes its place, and reading ends.
  const auto full = [&] {
    if (limits.maxRows < 0 || qsizetype(rows.size()) < limits.maxRows) return false;
    rows.push_back({QString(QChar(0x2026))});
    return true;
  };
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
      keep(QStringView(data + i, end - i));
      i = end - 1;
      continue;
    }
    const QChar c = data[i];
    if (inQuotes) {
      // c is a quote: a doubled one stands for itself, a single one closes.
      if (i + 1 < n && data[i + 1] == QLatin1Char('"')) {
        keep(QStringView(data + i, 1));
        ++i;
      } else {
        inQuotes = false;
      }
    } else if (c == QLatin1Char('"')) {
      inQuotes = true;
    } else if (c == QLatin1Char(',')) {
      endField();
    } else {
      if (c == QLatin1Char('\r') && i + 1 < n && data[i + 1] == QLatin1Char('\n')) ++i;
      endField();
      if (full()) return rows;
      rows.push_back(std::exchange(row, {}));
      rowEnd = i + 1;
    }
  }
  if (rowEnd < n) {
    endField();
    if (full()) return rows;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace orlimar
