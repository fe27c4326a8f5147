#pragma once

// Token colours of the text editor: a fixed table of regular-expression
// rules per kind of document (JSON, YAML, XML and HTML, INI, logs,
// Markdown), scanned as one combined pattern over the whole text, and the
// current find match, which the editor draws as a background over whatever
// colours are there.
//
//   auto* hl = new HighlightingController(highlightLanguage(name), editor->document());
//   hl->setSearchMatch(TextRange{4, 9});
//
// Texts longer than kMaxHighlightedLength are painted plain. UI thread only.

#include <QRegularExpression>
#include <QSyntaxHighlighter>

#include <optional>
#include <vector>

namespace orlimar {

enum class HighlightToken { key, string, keyword, number, comment };

// A range of the editor text in UTF-16 code units, end exclusive.
struct TextRange {
  qsizetype start = 0;
  qsizetype end = 0;
  bool operator==(const TextRange&) const = default;
};

struct HighlightSpan {
  qsizetype start = 0;
  qsizetype length = 0;
  HighlightToken token = HighlightToken::key;
  bool operator==(const HighlightSpan&) const = default;
};

inline constexpr qsizetype kMaxHighlightedLength = 100000;

// The language of a file name ("json", "yaml", "xml", "ini", "log", "md"),
// or none for names without colours.
std::optional<QString> highlightLanguage(const QString& name);

// The coloured spans of text under the language's rules, in text order
// (nothing for an unknown language or a text above kMaxHighlightedLength).
std::vector<HighlightSpan> highlightSpans(const QString& text, const std::optional<QString>& language);

// The colour of a token kind in the current theme brightness.
QColor highlightColor(HighlightToken token);

class HighlightingController : public QSyntaxHighlighter {
  Q_OBJECT

 public:
  HighlightingController(std::optional<QString> language, QTextDocument* document);

  const std::optional<QString>& language() const { return language_; }

  const std::optional<TextRange>& searchMatch() const { return searchMatch_; }
  // Ignored when equal; otherwise stored and announced.
  void setSearchMatch(std::optional<TextRange> match);

 signals:
  void searchMatchChanged();

 protected:
  void highlightBlock(const QString& text) override;

 private:
  void rescan();

  std::optional<QString> language_;
  std::optional<TextRange> searchMatch_;
  // The spans of the whole document, as of revision_.
  std::vector<HighlightSpan> spans_;
  int revision_ = -1;
  bool dark_ = false;
};

}  // namespace orlimar
