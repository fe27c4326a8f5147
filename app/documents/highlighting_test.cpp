// Token colours: languages by file name and the rule table's edge cases.
#include <gtest/gtest.h>

#include "documents/highlighting_controller.h"
#include "support/qt_print.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

namespace orlimar {
namespace {

using T = HighlightToken;

// The spans as (covered text, token) pairs.
std::vector<std::pair<QString, T>> tokens(const QString& text, const QString& language) {
  std::vector<std::pair<QString, T>> out;
  for (const HighlightSpan& span : highlightSpans(text, language))
    out.emplace_back(text.mid(span.start, span.length), span.token);
  return out;
}

// Endings match whatever their case, and several endings can share one language: htm gives xml,
// conf gives ini. A name without rules gives nullopt, not an empty string.
TEST(Highlighting, LanguageFollowsTheFileName) {
  EXPECT_EQ(highlightLanguage("Notes.JSON"), QStringLiteral("json"));
  EXPECT_EQ(highlightLanguage("page.htm"), QStringLiteral("xml"));
  EXPECT_EQ(highlightLanguage("app.conf"), QStringLiteral("ini"));
  EXPECT_EQ(highlightLanguage("c.yml"), QStringLiteral("yaml"));
  EXPECT_EQ(highlightLanguage("readme.markdown"), QStringLiteral("md"));
  EXPECT_EQ(highlightLanguage("data.csv"), std::nullopt);
  EXPECT_EQ(highlightLanguage("readme.txt"), std::nullopt);
}

// Each expected list is complete and in text order, so a stray extra span fails a row just as a
// missing one does. The texts hold near misses: a JSON string followed by a colon, even after two
// spaces, is a key; the doubled quote in 'it''s' does not end the YAML string, and the # inside "a
// # b" starts no comment; #tag without a space is no Markdown heading; the ini value 1 stays
// plain. Key spans in YAML and ini include the indentation.
TEST(Highlighting, RulesOfEachLanguage) {
  using V = std::vector<std::pair<QString, T>>;
  struct Case {
    const char* language;
    QString text;
    V expected;
  };
  const Case cases[] = {
      {"json", R"({"name"  : "v", "n": -1.5e3, "t": [true, false, null]})",
       V{{"\"name\"", T::key},
         {"\"v\"", T::string},
         {"\"n\"", T::key},
         {"-1.5e3", T::number},
         {"\"t\"", T::key},
         {"true", T::keyword},
         {"false", T::keyword},
         {"null", T::keyword}}},
      {"yaml", "  name: 'it''s' # c\nk: \"a # b\" # tail",
       V{{"  name", T::key},
         {"'it''s'", T::string},
         {"# c", T::comment},
         {"k", T::key},
         {"\"a # b\"", T::string},
         {"# tail", T::comment}}},
      {"ini", "[core]\n  key = \"v\" ; note\nx=1;y",
       V{{"[core]", T::keyword},
         {"  key", T::key},
         {"\"v\"", T::string},
         {"; note", T::comment},
         {"x", T::key},
         {";y", T::comment}}},
      {"md", "## Title here\n#tag\n- item\n12. twelve **bold** `code`",
       V{{"## Title here", T::key},
         {"- ", T::number},
         {"12. ", T::number},
         {"**bold**", T::keyword},
         {"`code`", T::string}}},
      {"xml", "<a x='1'><!-- one\ntwo --></a>",
       V{{"<a", T::key},
         {"'1'", T::string},
         {">", T::keyword},
         {"<!-- one\ntwo -->", T::comment},
         {"</a", T::key},
         {">", T::keyword}}},
      {"log", "2024-01-02 03:04:05.6 ERROR took 12 ms \"q\"",
       V{{"2024-01-02 03:04:05.6", T::key}, {"ERROR", T::keyword}, {"12", T::number}, {"\"q\"", T::string}}},
  };
  // The language is streamed so that a failure names its row.
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text, QString::fromLatin1(c.language)), c.expected) << c.language;
}

TEST(Highlighting, LongTextsArePlain) {
  // Five characters of "true " plus 99995 x make exactly 100000, the longest text still scanned,
  // and true is its one span. One more x passes the limit and even that span goes.
  const QString limit = QStringLiteral("true ") + QString(kMaxHighlightedLength - 5, QLatin1Char('x'));
  EXPECT_EQ(highlightSpans(limit, QStringLiteral("json")).size(), 1u);
  EXPECT_TRUE(highlightSpans(limit + QLatin1Char('x'), QStringLiteral("json")).empty());
}

// In the editor a comment that spans lines is coloured on every line it
// covers, also after an edit opens it above text that was plain.
TEST(Highlighting, EditorColoursTokensAcrossLines) {
  QPlainTextEdit editor;
  HighlightingController controller(highlightLanguage("a.xml"), editor.document());
  editor.setPlainText(QStringLiteral("<a>\nplain\n-->"));
  // Reads the formats of the block's layout, where a syntax highlighter puts its colours; the
  // character formats of the document itself stay unchanged.
  const auto coloured = [&](int blockNumber) {
    const QTextBlock block = editor.document()->findBlockByNumber(blockNumber);
    for (const QTextLayout::FormatRange& range : block.layout()->formats())
      if (range.format.foreground().color() == highlightColor(T::comment)) return true;
    return false;
  };
  // A closing --> with no opening before it colours nothing on the line above.
  EXPECT_FALSE(coloured(1));
  QTextCursor cursor(editor.document());
  // A new cursor stands at position 0, so the text becomes <!--<a>, plain, --> and the comment
  // covers all three blocks although just the first was edited. No events are pumped before the
  // checks, so the colours must be there when insertText returns.
  cursor.insertText(QStringLiteral("<!--"));
  EXPECT_TRUE(coloured(0));
  EXPECT_TRUE(coloured(1));
  EXPECT_TRUE(coloured(2));
}

}  // namespace
}  // namespace orlimar
