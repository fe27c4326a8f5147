#include "documents/text_lines.h"

#include <algorithm>
#include <map>

namespace orlimar {

namespace {

// Length of the terminator at position i, or 0 when none starts there.
qsizetype terminatorAt(const QByteArray& bytes, qsizetype i) {
  const char c = bytes.at(i);
  if (c == '\n') return 1;
  if (c == '\r') return (i + 1 < bytes.size() && bytes.at(i + 1) == '\n') ? 2 : 1;
  // U+2029 PARAGRAPH SEPARATOR breaks a block in the editor just like "\n".
  if (c == '\xE2' && i + 2 < bytes.size() && bytes.at(i + 1) == '\x80' && bytes.at(i + 2) == '\xA9') return 3;
  return 0;
}

}  // namespace

TextLines TextLines::fromBytes(const QByteArray& bytes) {
  TextLines out;
  std::map<QByteArray, qsizetype> counts;
  qsizetype start = 0;
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const qsizetype t = terminatorAt(bytes, i);
    if (t == 0) {
      ++i;
      continue;
    }
    Line line;
    line.raw = bytes.mid(start, i - start);
    line.text = QString::fromUtf8(line.raw);
    line.terminator = bytes.mid(i, t);
    ++counts[line.terminator];
    out.lines_.push_back(std::move(line));
    i += t;
    start = i;
  }
  Line last;
  last.raw = bytes.mid(start);
  last.text = QString::fromUtf8(last.raw);
  out.lines_.push_back(std::move(last));
  // The most common terminator; "\n" on a tie with it or when there is none.
  qsizetype best = 0;
  for (const auto& [term, count] : counts) {
    if (count > best || (count == best && term == "\n")) {
      best = count;
      out.newline_ = term;
    }
  }
  return out;
}

QString TextLines::text() const {
  qsizetype size = 0;
  for (const Line& line : lines_) size += line.text.size() + 1;
  QString out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += QLatin1Char('\n');
    out += lines_[i].text;
  }
  return out;
}

QByteArray TextLines::encode(const QString& text) const {
  const QStringList edited = text.split(QLatin1Char('\n'));
  const std::size_t oldCount = lines_.size();
  const std::size_t newCount = static_cast<std::size_t>(edited.size());
  // Unchanged lines at the start and at the end keep their own bytes.
  std::size_t head = 0;
  while (head < oldCount && head < newCount && lines_[head].text == edited[head]) ++head;
  std::size_t tail = 0;
  while (tail < oldCount - head && tail < newCount - head &&
         lines_[oldCount - 1 - tail].text == edited[newCount - 1 - tail])
    ++tail;

  QByteArray out;
  for (std::size_t i = 0; i < newCount; ++i) {
    const bool lastNew = i + 1 == newCount;
    if (i < head) {
      const Line& line = lines_[i];
      out += line.raw;
      // A kept line that has become the last one loses its terminator; one
      // that no longer is the last gets the document's.
      if (!lastNew) out += line.terminator.isEmpty() ? newline_ : line.terminator;
    } else if (i >= newCount - tail) {
      const Line& line = lines_[oldCount - (newCount - i)];
      out += line.raw;
      if (!lastNew) out += line.terminator;
    } else {
      out += edited[static_cast<qsizetype>(i)].toUtf8();
      if (!lastNew) out += newline_;
    }
  }
  return out;
}

}  // namespace orlimar
