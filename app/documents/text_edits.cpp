/*
 * Computes text edits for a document and pretty-prints JSON and XML. The search half turns a query
 * into a list of ranges, which the stepping, counting and replacing functions take as input, so
 * the ranges must come from the same text they are applied to. The editing functions leave their
 * input untouched and return the new text together with the selection that belongs to it. The
 * formatters parse and write in one pass and give nullopt when parsing fails, so a caller gets no
 * half-formatted text.
 */
#include "documents/text_edits.h"

#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>

namespace orlimar {

// The query is escaped, so "a.b" finds a literal dot. Matches come out in ascending order without
// overlap: "aa" in "aaaa" gives 0..2 and 2..4. replaceAllMatches and firstMatchFrom depend on that
// order.
std::vector<TextRange> findMatches(const QString& text, const QString& query) {
  std::vector<TextRange> matches;
  if (query.isEmpty()) return matches;
  const QRegularExpression pattern(
      QRegularExpression::escape(query),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  QRegularExpressionMatchIterator it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch match = it.next();
    if (match.capturedLength() > 0) matches.push_back({match.capturedStart(), match.capturedEnd()});
  }
  return matches;
}

// Compares start offsets only, so a match that begins before from and reaches past it is skipped.
// With starts 2 and 8, from 3 gives index 1 and from 9 gives -1; wrapping round to the first match
// is left to the caller.
int firstMatchFrom(const std::vector<TextRange>& matches, qsizetype from) {
  for (std::size_t i = 0; i < matches.size(); ++i)
    if (matches[i].start >= from) return static_cast<int>(i);
  return -1;
}

// The index is zero-based and shown one-based: index 2 of 5 reads "3/5", and an index of -1, as
// firstMatchFrom returns for no match, reads "0/5".
QString matchCounterText(const QString& query, int index, int count) {
  if (query.isEmpty()) return {};
  if (count == 0) return QStringLiteral("0");
  return QStringLiteral("%1/%2").arg(index + 1).arg(count);
}

TextEdit replaceAllMatches(const QString& text, const std::vector<TextRange>& matches, const QString& replacement,
                           TextSelection selection) {
  QString out;
  out.reserve(text.size());
  qsizetype from = 0;
  // Copies the gap before each match, then the replacement. This needs sorted ranges that do not
  // overlap, or m.start - from would go negative.
  for (const TextRange& m : matches) {
    out += QStringView(text).mid(from, m.start - from);
    out += replacement;
    from = m.end;
  }
  out += QStringView(text).mid(from);

  // Maps an offset in the old text to the new one by summing the length changes of the matches
  // before it. An offset inside a match has no counterpart, so it moves to the start of the
  // replacement, or to its end when trailing is set. With match 1..3 replaced by three characters,
  // offset 3 becomes 4, and offset 2 becomes 1 or 4.
  const auto newOffset = [&](qsizetype offset, bool trailing) {
    qsizetype shift = 0;
    for (const TextRange& m : matches) {
      if (m.start >= offset) break;
      if (offset < m.end) return m.start + shift + (trailing ? replacement.size() : 0);
      shift += replacement.size() - (m.end - m.start);
    }
    return offset + shift;
  };
  TextSelection mapped = selection;
  if (selection.isValid()) {
    // The later end of the selection is the trailing one, so a selection that cuts into a match
    // grows to cover the whole replacement, whichever way it was dragged. A caret counts as
    // trailing and lands after the replacement.
    mapped.base = newOffset(selection.base, selection.base >= selection.extent);
    mapped.extent =
        selection.isCollapsed() ? mapped.base : newOffset(selection.extent, selection.base < selection.extent);
  }
  return {out, mapped};
}

namespace {

// Without a valid selection the range is empty and sits at the end of the text, so the edit is
// appended.
std::pair<qsizetype, qsizetype> rangeOf(const QString& text, TextSelection selection) {
  const qsizetype start = selection.isValid() ? selection.start() : text.size();
  const qsizetype end = selection.isValid() ? selection.end() : text.size();
  return {start, end};
}

}  // namespace

TextEdit insertAtSelection(const QString& text, TextSelection selection, const QString& insert) {
  const auto [start, end] = rangeOf(text, selection);
  QString out = text;
  out.replace(start, end - start, insert);
  const qsizetype caret = start + insert.size();
  return {out, {caret, caret}};
}

TextEdit wrapSelection(const QString& text, TextSelection selection, const QString& open, const QString& close) {
  const auto [start, end] = rangeOf(text, selection);
  const QString inner = text.mid(start, end - start);
  QString out = text;
  out.replace(start, end - start, open + inner + close);
  // With nothing selected the caret goes between the two markers, ready for typing. Otherwise both
  // ends shift by the opening marker, which keeps the same text selected in the same direction.
  if (inner.isEmpty()) return {out, {start + open.size(), start + open.size()}};
  return {out, {selection.base + open.size(), selection.extent + open.size()}};
}

TextEdit prefixSelectedLines(const QString& text, TextSelection selection, const QString& prefix) {
  const bool valid = selection.isValid();
  const qsizetype start = valid ? selection.start() : text.size();
  const qsizetype end = valid ? selection.end() : text.size();
  const auto lineStartAt = [&](qsizetype pos) -> qsizetype {
    // A search position of -1 would make lastIndexOf start from the end of the text, so offset 0
    // is answered here.
    if (pos <= 0) return 0;
    return text.lastIndexOf(QLatin1Char('\n'), pos - 1) + 1;
  };
  const qsizetype lineStart = lineStartAt(start);
  // A selection that ends just after a line break does not take in the next line: in "a\nb",
  // selecting 0..2 prefixes only "a". The max keeps a caret on its own line.
  const qsizetype last = std::max(start, end - 1);
  const qsizetype blockEnd = lineStartAt(last);
  // The segment stops at the start of the last line, so its final line break is the one before
  // that line. For "a\nb" fully selected it is "a\n", which with prefix "> " becomes "> a\n> " and
  // leaves "b" to follow. For a single line it is empty and just the prefix is inserted.
  const QString segment = text.mid(lineStart, blockEnd - lineStart);
  QString replacement = segment;
  replacement.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
  replacement.prepend(prefix);
  QString out = text;
  out.replace(lineStart, blockEnd - lineStart, replacement);
  if (!valid || selection.isCollapsed()) return {out, {start + prefix.size(), start + prefix.size()}};
  const qsizetype inserted = replacement.size() - segment.size();
  // The earlier end passes one prefix, the later end all of them; which of base and extent is
  // earlier depends on the direction.
  if (selection.extent >= selection.base) return {out, {selection.base + prefix.size(), selection.extent + inserted}};
  return {out, {selection.base + inserted, selection.extent + prefix.size()}};
}

std::optional<QString> formatKind(const QString& name) {
  const QString lower = name.toLower();
  if (lower.endsWith(QLatin1String(".json"))) return QStringLiteral("json");
  if (lower.endsWith(QLatin1String(".xml"))) return QStringLiteral("xml");
  return std::nullopt;
}

namespace {

// A JSON reader that writes what it reads at once, so that keys keep their
// order (QJsonObject would sort them).
class JsonPrinter {
 public:
  explicit JsonPrinter(const QString& text) : s_(text) {}

  std::optional<QString> run() {
    skipSpace();
    // Text left over after the first value makes the whole input invalid.
    if (!value(0)) return std::nullopt;
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return out_;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == u' ' || s_[i_] == u'\t' || s_[i_] == u'\n' || s_[i_] == u'\r')) ++i_;
  }
  void newline(int depth) {
    out_ += QLatin1Char('\n');
    out_ += QString(depth * 2, QLatin1Char(' '));
  }
  bool literal(const char* word) {
    const QLatin1String w(word);
    if (QStringView(s_).mid(i_, w.size()) != w) return false;
    out_ += w;
    i_ += w.size();
    return true;
  }
  bool value(int depth) {
    // The depth limit bounds the recursion between value and container, so deeply nested input
    // fails instead of exhausting the stack.
    if (depth > 512 || i_ >= s_.size()) return false;
    const QChar c = s_[i_];
    if (c == u'{') return container(depth, u'}', true);
    if (c == u'[') return container(depth, u']', false);
    if (c == u'"') return string();
    if (c == u't') return literal("true");
    if (c == u'f') return literal("false");
    if (c == u'n') return literal("null");
    return number();
  }
  bool container(int depth, char16_t close, bool object) {
    out_ += s_[i_++];
    skipSpace();
    // An empty container is closed at once and prints as {} or [] on one line.
    if (i_ < s_.size() && s_[i_] == close) {
      out_ += s_[i_++];
      return true;
    }
    for (;;) {
      newline(depth + 1);
      skipSpace();
      if (object) {
        if (i_ >= s_.size() || s_[i_] != u'"' || !string()) return false;
        skipSpace();
        if (i_ >= s_.size() || s_[i_] != u':') return false;
        ++i_;
        out_ += QLatin1String(": ");
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == u',') {
        out_ += QLatin1Char(',');
        ++i_;
        // After a comma the loop demands another member, so a trailing comma as in [1,] fails on
        // the closing bracket.
        skipSpace();
        continue;
      }
      if (s_[i_] != close) return false;
      newline(depth);
      out_ += s_[i_++];
      return true;
    }
  }
  // Strings come out with only the escapes JSON requires.
  bool string() {
    // Callers have already checked the opening quote, so it is stepped over unread. The text is
    // decoded into value first and escaped afresh below, which turns \/ into a plain slash.
    ++i_;
    QString value;
    while (i_ < s_.size() && s_[i_] != u'"') {
      QChar c = s_[i_++];
      if (c.unicode() < 0x20) return false;
      if (c != u'\\') {
        value += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const QChar e = s_[i_++];
      switch (e.unicode()) {
        case u'"':
          value += u'"';
          break;
        case u'\\':
          value += u'\\';
          break;
        case u'/':
          value += u'/';
          break;
        case u'b':
          value += u'\b';
          break;
        case u'f':
          value += u'\f';
          break;
        case u'n':
          value += u'\n';
          break;
        case u'r':
          value += u'\r';
          break;
        case u't':
          value += u'\t';
          break;
        case u'u': {
          bool ok = false;
          const uint code = QStringView(s_).mid(i_, 4).toUInt(&ok, 16);
          // Near the end of the text mid returns fewer than four characters, which could still
          // convert; the length check refuses them.
          if (!ok || i_ + 4 > s_.size()) return false;
          // Each escape adds one UTF-16 unit, so a surrogate pair written as two escapes joins up
          // again in value.
          value += QChar(static_cast<char16_t>(code));
          i_ += 4;
          break;
        }
        default:
          return false;
      }
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    out_ += QLatin1Char('"');
    for (const QChar c : value) {
      switch (c.unicode()) {
        case u'"':
          out_ += QLatin1String("\\\"");
          break;
        case u'\\':
          out_ += QLatin1String("\\\\");
          break;
        case u'\b':
          out_ += QLatin1String("\\b");
          break;
        case u'\f':
          out_ += QLatin1String("\\f");
          break;
        case u'\n':
          out_ += QLatin1String("\\n");
          break;
        case u'\r':
          out_ += QLatin1String("\\r");
          break;
        case u'\t':
          out_ += QLatin1String("\\t");
          break;
        default:
          if (c.unicode() < 0x20)
            out_ += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
          else
            out_ += c;
      }
    }
    out_ += QLatin1Char('"');
    return true;
  }
  // An integer stays as written; other numbers are written back from their
  // value in the shortest form that reads back the same, always with a
  // fraction or an exponent (1.50 gives 1.5, 1e2 gives 100.0).
  bool number() {
    static const QRegularExpression pattern(QStringLiteral(R"(-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?)"));
    // Anchoring stops the pattern from finding a number further on. For 01 it takes just the 0,
    // and the caller then fails on the 1.
    const QRegularExpressionMatch m =
        pattern.match(s_, i_, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
    if (!m.hasMatch()) return false;
    i_ = m.capturedEnd();
    if (m.capturedLength(1) == 0 && m.capturedLength(2) == 0) {
      out_ += m.captured();
      return true;
    }
    const double v = m.captured().toDouble();
    // A number too large for a double, such as 1e999, has no finite value to write back.
    if (!std::isfinite(v)) return false;
    QString shortest = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!shortest.contains(QLatin1Char('e')) && !shortest.contains(QLatin1Char('.'))) shortest += QLatin1String(".0");
    out_ += shortest;
    return true;
  }

  // Held by reference, so the text must outlive the printer.
  const QString& s_;
  // Index of the next unread character. Neither it nor out_ is reset, so a printer serves for one
  // run.
  qsizetype i_ = 0;
  QString out_;
};

}  // namespace

std::optional<QString> formatJson(const QString& text) { return JsonPrinter(text).run(); }

std::optional<QString> formatXml(const QString& text) {
  QXmlStreamReader reader(text);
  QString out;
  QXmlStreamWriter writer(&out);
  writer.setAutoFormatting(true);
  writer.setAutoFormattingIndent(2);
  bool sawElement = false;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.hasError()) return std::nullopt;
    // White space between elements is the printer's to lay out.
    if (reader.isWhitespace()) continue;
    // A declaration is written only when the text has one.
    if (reader.isStartDocument() && reader.documentVersion().isEmpty()) continue;
    if (reader.isStartElement()) sawElement = true;
    writer.writeCurrentToken(reader);
  }
  // Text without a single element is refused even if the reader reports no error.
  if (reader.hasError() || !sawElement) return std::nullopt;
  while (out.endsWith(QLatin1Char('\n'))) out.chop(1);
  while (out.startsWith(QLatin1Char('\n'))) out.remove(0, 1);
  return out;
}

}  // namespace orlimar
