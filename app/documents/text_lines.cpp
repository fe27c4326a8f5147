#include "documents/text_lines.h"

#include <algorithm>
#include <map>
#include <utility>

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

  // Each written line as its content and terminator first: the terminators
  // are checked against their neighbours before the bytes are joined.
  std::vector<std::pair<QByteArray, QByteArray>> written;
  written.reserve(newCount);
  for (std::size_t i = 0; i < newCount; ++i) {
    const bool lastNew = i + 1 == newCount;
    if (i < head) {
      const Line& line = lines_[i];
      // A kept line that has become the last one loses its terminator; one
      // that no longer is the last gets the document's.
      written.emplace_back(line.raw, lastNew ? QByteArray() : line.terminator.isEmpty() ? newline_ : line.terminator);
    } else if (i >= newCount - tail) {
      const Line& line = lines_[oldCount - (newCount - i)];
      written.emplace_back(line.raw, lastNew ? QByteArray() : line.terminator);
    } else {
      written.emplace_back(edited[static_cast<qsizetype>(i)].toUtf8(), lastNew ? QByteArray() : newline_);
    }
  }
  // A lone "\r" directly followed by an empty line ending in "\n" would read
  // back as one "\r\n" and lose a line: that empty line ends in "\r\n".
  for (std::size_t i = 1; i < written.size(); ++i) {
    if (written[i - 1].second == "\r" && written[i].first.isEmpty() && written[i].second == "\n")
      written[i].second = "\r\n";
  }
  qsizetype size = 0;
  for (const auto& [raw, terminator] : written) size += raw.size() + terminator.size();
  QByteArray out;
  out.reserve(size);
  for (const auto& [raw, terminator] : written) {
    out += raw;
    out += terminator;
  }
  return out;
}

}  // namespace orlimar
