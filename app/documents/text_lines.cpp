#include "documents/text_lines.h"

#include <algorithm>
#include <map>
#include <utility>

namespace orlimar {

namespace {

// Length in bytes of the terminator at byte i (the start of a code unit of
// `unit` bytes), or 0 when none starts there.
qsizetype terminatorAt(const QByteArray& bytes, qsizetype i, TextEncoding encoding, int unit) {
  const qsizetype n = bytes.size();
  if (unit == 1) {
    const char c = bytes.at(i);
    if (c == '\n') return 1;
    if (c == '\r') return (i + 1 < n && bytes.at(i + 1) == '\n') ? 2 : 1;
    // U+2029 PARAGRAPH SEPARATOR breaks a block in the editor just like "\n".
    if (c == '\xE2' && i + 2 < n && bytes.at(i + 1) == '\x80' && bytes.at(i + 2) == '\xA9') return 3;
    return 0;
  }
  const bool big = encoding == TextEncoding::utf16be || encoding == TextEncoding::utf32be;
  const auto valueAt = [&](qsizetype at) {
    char32_t value = 0;
    for (int k = 0; k < unit; ++k)
      value |= char32_t(static_cast<unsigned char>(bytes.at(at + (big ? k : unit - 1 - k)))) << (8 * (unit - 1 - k));
    return value;
  };
  const char32_t value = valueAt(i);
  if (value == u'\n' || value == 0x2029) return unit;
  if (value == u'\r') return (i + 2 * unit <= n && valueAt(i + unit) == u'\n') ? 2 * unit : unit;
  return 0;
}

}  // namespace

TextLines TextLines::fromBytes(const QByteArray& bytes) {
  TextLines out;
  out.mark_ = textEncodingOf(bytes);
  const TextEncoding encoding = out.mark_.encoding;
  const int unit = textCodeUnitSize(encoding);
  std::map<QByteArray, qsizetype> counts;
  const auto addLine = [&](qsizetype from, qsizetype to, QByteArray terminator) {
    Line line;
    line.raw = bytes.mid(from, to - from);
    line.text = decodeText(line.raw, encoding, &out.wellFormed_);
    if (!terminator.isEmpty()) ++counts[terminator];
    line.terminator = std::move(terminator);
    out.lines_.push_back(std::move(line));
  };
  qsizetype start = out.mark_.length;
  const qsizetype n = bytes.size();
  // Bytes after the last whole code unit belong to the last line.
  for (qsizetype i = start; i + unit <= n;) {
    const qsizetype t = terminatorAt(bytes, i, encoding, unit);
    if (t == 0) {
      i += unit;
      continue;
    }
    addLine(start, i, bytes.mid(i, t));
    i += t;
    start = i;
  }
  addLine(start, n, {});
  // The most common terminator; "\n" on a tie with it or when there is none.
  const QByteArray lf = encodeText(u"\n", encoding);
  out.newline_ = lf;
  qsizetype best = 0;
  for (const auto& [term, count] : counts) {
    if (count > best || (count == best && term == lf)) {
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
  const TextEncoding encoding = mark_.encoding;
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
      written.emplace_back(encodeText(edited[static_cast<qsizetype>(i)], encoding), lastNew ? QByteArray() : newline_);
    }
  }
  // A lone "\r" directly followed by an empty line ending in "\n" would read
  // back as one "\r\n" and lose a line: that empty line ends in "\r\n".
  const QByteArray cr = encodeText(u"\r", encoding);
  const QByteArray lf = encodeText(u"\n", encoding);
  for (std::size_t i = 1; i < written.size(); ++i) {
    if (written[i - 1].second == cr && written[i].first.isEmpty() && written[i].second == lf)
      written[i].second = cr + lf;
  }
  qsizetype size = mark_.length;
  for (const auto& [raw, terminator] : written) size += raw.size() + terminator.size();
  QByteArray out;
  out.reserve(size);
  // The byte order mark is the document's, not a character of its text.
  if (mark_.length > 0) out += encodeText(u"\uFEFF", encoding);
  for (const auto& [raw, terminator] : written) {
    out += raw;
    out += terminator;
  }
  return out;
}

}  // namespace orlimar
