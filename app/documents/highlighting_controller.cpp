/*
 * Colours the text of an editor by patterns chosen from the file name's ending. The whole text is
 * matched at once into a sorted list of spans, because a token such as an XML comment can cover
 * several lines, while Qt asks for colours block by block. Each block request first refreshes that
 * list if the document's revision or the theme's brightness has changed, then paints the parts of
 * the spans that fall inside the block. Positions in the list are document positions, which the
 * conversion of separators must preserve.
 */
#include "documents/highlighting_controller.h"

#include "shell/kit/theme.h"

#include <QTextDocument>

#include <algorithm>
#include <map>
#include <utility>

namespace orlimar {

namespace {

using Rule = std::pair<HighlightToken, const char*>;

// The order of the rules is their priority. In JSON the key rule stands before the string rule, so
// in "a": "b" the first literal becomes a key and the second, with no colon after it, a string.
// Groups inside a pattern must be non-capturing, since highlightSpans() derives the rule from the
// capture group's number. An unknown language gets the empty list.
const std::vector<Rule>& rulesFor(const QString& language) {
  using T = HighlightToken;
  static const std::map<QString, std::vector<Rule>> table{
      {QStringLiteral("json"),
       {{T::key, R"("(?:[^"\\]|\\.)*"(?=\s*:))"},
        {T::string, R"("(?:[^"\\]|\\.)*")"},
        {T::keyword, R"(\b(?:true|false|null)\b)"},
        {T::number, R"(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)"}}},
      {QStringLiteral("yaml"),
       {{T::comment, R"(#.*)"},
        {T::key, R"(^[ \t]*[\w.\-]+(?=[ \t]*:))"},
        {T::string, R"("(?:[^"\\]|\\.)*"|'(?:[^']|'')*')"},
        {T::keyword, R"(\b(?:true|false|null|yes|no|on|off)\b)"},
        {T::number, R"(\b-?\d+(?:\.\d+)?\b)"}}},
      {QStringLiteral("xml"),
       {{T::comment, R"(<!--[\s\S]*?-->)"},
        {T::key, R"(</?[\w:.\-]+)"},
        {T::string, R"("[^"]*"|'[^']*')"},
        {T::keyword, R"(/?>)"}}},
      {QStringLiteral("ini"),
       {{T::comment, R"([;#].*)"},
        {T::keyword, R"(^[ \t]*\[[^\]]*\])"},
        {T::key, R"(^[ \t]*[\w.\-]+(?=[ \t]*=))"},
        {T::string, R"("[^"]*")"}}},
      {QStringLiteral("log"),
       {{T::key, R"(\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?\b)"},
        {T::keyword, R"(\b(?:ERROR|ERR|WARN|WARNING|INFO|DEBUG|TRACE|FATAL)\b)"},
        {T::string, R"("[^"]*")"},
        {T::number, R"(\b\d+(?:\.\d+)?\b)"}}},
      {QStringLiteral("md"),
       {{T::key, R"(^#{1,6} .*)"},
        {T::keyword, R"(\*\*(?:[^*]|\*(?!\*))+\*\*|__[^_]+__)"},
        {T::string, R"(`[^`]+`)"},
        {T::number, R"(^[ \t]*(?:[-*+]|\d+\.) )"}}},
  };
  static const std::vector<Rule> none;
  const auto it = table.find(language);
  return it == table.end() ? none : it->second;
}

// One pattern of every rule as a capture group, in rule order: at a given
// position the first rule that matches wins. "." stops at line ends and "^"
// matches at every line start; the editor's text uses "\n" between lines.
const QRegularExpression& combinedPattern(const QString& language) {
  // Each language's pattern is compiled once. The returned reference stays valid as more languages
  // are added, because std::map does not move its elements.
  static std::map<QString, QRegularExpression> cache;
  auto it = cache.find(language);
  if (it == cache.end()) {
    QStringList groups;
    for (const Rule& rule : rulesFor(language))
      groups << QLatin1Char('(') + QLatin1String(rule.second) + QLatin1Char(')');
    QRegularExpression pattern(groups.join(QLatin1Char('|')), QRegularExpression::MultilineOption);
    pattern.optimize();
    it = cache.emplace(language, std::move(pattern)).first;
  }
  return it->second;
}

}  // namespace

std::optional<QString> highlightLanguage(const QString& name) {
  // Lower-casing first makes the endings match in any case, so "Config.YML" is read as yaml.
  const QString lower = name.toLower();
  const auto ends = [&](std::initializer_list<const char*> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](const char* e) { return lower.endsWith(QLatin1String(e)); });
  };
  if (ends({".json"})) return QStringLiteral("json");
  if (ends({".yaml", ".yml"})) return QStringLiteral("yaml");
  if (ends({".xml", ".html", ".htm"})) return QStringLiteral("xml");
  if (ends({".ini", ".conf"})) return QStringLiteral("ini");
  if (ends({".log"})) return QStringLiteral("log");
  if (ends({".md", ".markdown"})) return QStringLiteral("md");
  return std::nullopt;
}

// Matches are found from left to right without overlap, so the spans come out sorted, as the
// search in highlightBlock() requires. For {"a": 12} they are a key at 1 with length 3 and a
// number at 6 with length 2. Text over the length limit gets no spans.
std::vector<HighlightSpan> highlightSpans(const QString& text, const std::optional<QString>& language) {
  std::vector<HighlightSpan> spans;
  if (!language || text.size() > kMaxHighlightedLength) return spans;
  const std::vector<Rule>& rules = rulesFor(*language);
  if (rules.empty()) return spans;
  QRegularExpressionMatchIterator it = combinedPattern(*language).globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch match = it.next();
    if (match.capturedLength() == 0) continue;
    for (int group = 1; group <= static_cast<int>(rules.size()); ++group) {
      // A group that took no part in the match reports a start of -1; the first one that did names
      // the rule, group 1 being rule 0.
      if (match.capturedStart(group) < 0) continue;
      spans.push_back(
          {match.capturedStart(), match.capturedLength(), rules[static_cast<std::size_t>(group - 1)].first});
      break;
    }
  }
  return spans;
}

QColor highlightColor(HighlightToken token) {
  const bool dark = P::brightness() == Brightness::dark;
  switch (token) {
    case HighlightToken::key:
      return dark ? QColor(0x7C, 0xC4, 0xFA) : QColor(0x0B, 0x5C, 0xAD);
    case HighlightToken::string:
      return dark ? QColor(0xA5, 0xD6, 0x8A) : QColor(0x2E, 0x7D, 0x32);
    case HighlightToken::keyword:
      return dark ? QColor(0xF0, 0x9A, 0xD6) : QColor(0xA6, 0x26, 0x8F);
    case HighlightToken::number:
      return dark ? QColor(0xF6, 0xC8, 0x6E) : QColor(0xB2, 0x5E, 0x02);
    case HighlightToken::comment:
      return dark ? QColor(0x8A, 0x93, 0xA3) : QColor(0x6B, 0x72, 0x80);
  }
  // Reached only by a value outside the enumeration, and gives an invalid colour.
  return {};
}

// The cast selects the QObject constructor, as a bare nullptr would also fit the one taking a
// document. With no parent given, the document does not own the highlighter. The document is
// attached last, once the language and brightness are set.
HighlightingController::HighlightingController(std::optional<QString> language, QTextDocument* document)
    : QSyntaxHighlighter(static_cast<QObject*>(nullptr)), language_(std::move(language)) {
  dark_ = P::brightness() == Brightness::dark;
  setDocument(document);
}

void HighlightingController::setSearchMatch(std::optional<TextRange> match) {
  // Setting the same match again sends no signal, so listeners hear only of real changes.
  if (match == searchMatch_) return;
  searchMatch_ = match;
  emit searchMatchChanged();
}

void HighlightingController::rescan() {
  QTextDocument* doc = document();
  const bool dark = P::brightness() == Brightness::dark;
  // This runs for every block, but the first call after a change does the work and the others
  // return here.
  if (!doc || (doc->revision() == revision_ && dark == dark_)) return;
  revision_ = doc->revision();
  dark_ = dark;
  // characterCount() counts one paragraph separator more than the text holds.
  if (doc->characterCount() - 1 > kMaxHighlightedLength) {
    // Spans of the earlier, shorter text would no longer fit, so they are cleared rather than
    // kept.
    spans_.clear();
    return;
  }
  QString text = doc->toRawText();
  // One character replaces one character, so offsets in the string remain equal to positions in
  // the document.
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  spans_ = highlightSpans(text, language_);
}

void HighlightingController::highlightBlock(const QString& text) {
  if (!language_) return;
  rescan();
  const qsizetype blockStart = currentBlock().position();
  const qsizetype blockEnd = blockStart + text.size();
  // Spans are sorted and never overlap: find the first that ends in the block.
  auto it = std::lower_bound(spans_.begin(), spans_.end(), blockStart,
                             [](const HighlightSpan& s, qsizetype pos) { return s.start + s.length <= pos; });
  int crossing = -1;
  // Each span is clipped to the block and shifted to its start. For a block from 10 to 15, a span
  // from 8 to 12 formats 2 characters at 0, and one from 13 to 20 formats 2 at 3.
  for (; it != spans_.end() && it->start < blockEnd; ++it) {
    const qsizetype from = std::max(it->start, blockStart);
    const qsizetype to = std::min(it->start + it->length, blockEnd);
    if (to > from)
      setFormat(static_cast<int>(from - blockStart), static_cast<int>(to - from), highlightColor(it->token));
    // Strictly greater, because blockEnd is the position of the line break: a token that stops
    // there does not reach the next line. With no crossing token the state stays -1, Qt's default.
    if (it->start + it->length > blockEnd) crossing = static_cast<int>(it->token);
  }
  // A token that runs on into the next line (an XML comment) makes the
  // highlighter carry on with the following blocks after an edit.
  setCurrentBlockState(crossing);
}

}  // namespace orlimar
