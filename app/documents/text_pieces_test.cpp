// The editor field that holds long lines as pieces: where lines are cut,
// and edits as the user makes them (typing, line breaks, Backspace and
// Delete beside a piece, paste, typing over a selection across pieces),
// undone and redone, always giving the text of the lines.

#include "documents/text_pieces.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextBlock>

#include <algorithm>
#include <functional>

namespace orlimar {
namespace {

TEST(TextPieces, LongLinesAreCutBetweenWholeCharacters) {
  const qsizetype piece = PiecedTextEdit::kPiece;
  const QString words = QStringLiteral("lorem ipsum ").repeated(2000);          // cut after a space
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(5000);   // surrogate pairs only
  const QString marks = QString::fromUtf8("e\xCC\x81\xCC\xA7").repeated(4000);  // e with two combining marks
  const QString shortLine(PiecedTextEdit::kLongLine, QLatin1Char('s'));
  const QString text = words + u'\n' + shortLine + u'\n' + emoji + u'\n' + marks;
  const std::vector<qsizetype> cuts = PiecedTextEdit::pieceCuts(text);
  ASSERT_FALSE(cuts.empty());
  qsizetype lineStart = 0;
  qsizetype previous = 0;
  for (const qsizetype cut : cuts) {
    const qsizetype start = text.lastIndexOf(u'\n', cut - 1) + 1;
    if (start != lineStart) previous = lineStart = start;
    EXPECT_GT(cut, previous);
    EXPECT_LE(cut - previous, piece);
    EXPECT_FALSE(text[cut].isLowSurrogate()) << cut;
    EXPECT_FALSE(text[cut].isMark()) << cut;
    if (start == 0) EXPECT_EQ(text[cut - 1], u' ') << cut;
    // The short line is never cut.
    EXPECT_TRUE(cut <= words.size() || cut > words.size() + 1 + shortLine.size()) << cut;
    previous = cut;
  }
}

// A long document goes into the field in parts that end after a line break,
// or, inside a line far longer than a part, where one of its pieces begins;
// the parts follow one another to the end of the text.
TEST(TextFill, PartsEndAtLineBreaksOrPieceCuts) {
  const qsizetype part = PiecedTextEdit::kPiece;
  const QString wide = QStringLiteral("lorem ipsum ").repeated(4000);  // far longer than two parts
  const QString text = QStringLiteral("head\n") + wide + u'\n' + QStringLiteral("short\n").repeated(3000) + wide;
  TextFill fill;
  EXPECT_FALSE(fill.running());
  // Without the cuts a part runs to the end of the wide line.
  EXPECT_EQ(fill.nextEnd(text, 5, part), 5 + wide.size() + 1);

  fill.start(text);
  ASSERT_TRUE(fill.running());
  EXPECT_EQ(fill.cuts(), PiecedTextEdit::pieceCuts(text));
  qsizetype from = 0;
  int parts = 0;
  while (from < text.size()) {
    const qsizetype end = fill.nextEnd(text, from, part);
    ASSERT_GT(end, from);
    const bool afterBreak = end == text.size() || text[end - 1] == u'\n';
    const bool atCut = std::find(fill.cuts().begin(), fill.cuts().end(), end) != fill.cuts().end();
    EXPECT_TRUE(afterBreak || atCut) << end;
    if (!afterBreak) EXPECT_LE(end - from, 2 * part + PiecedTextEdit::kPiece) << end;
    from = end;
    ++parts;
  }
  EXPECT_GT(parts, 4) << "the wide lines go in several parts";
  fill.finish();
  EXPECT_FALSE(fill.running());
  EXPECT_TRUE(fill.cuts().empty());
}

class PiecedEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    original = QStringLiteral("head\n") + QStringLiteral("word ").repeated(3 * PiecedTextEdit::kPiece / 5) +
               QStringLiteral("\ntail");
    edit.setLines(original);
    cuts = PiecedTextEdit::pieceCuts(original);
    ASSERT_GE(cuts.size(), 2u);
    ASSERT_TRUE(edit.hasPieces());
    ASSERT_EQ(edit.lineText(), original);
  }
  void select(qsizetype from, qsizetype to) {
    QTextCursor cursor(edit.document());
    cursor.setPosition(edit.position(from));
    cursor.setPosition(edit.position(to), QTextCursor::KeepAnchor);
    edit.setTextCursor(cursor);
  }
  // The cursor at the start of the block of the piece that begins at offset.
  void atPieceStart(qsizetype offset) {
    QTextCursor cursor(edit.document());
    cursor.setPosition(edit.position(offset) + 1);
    ASSERT_TRUE(PiecedTextEdit::isPiece(cursor.block()));
    edit.setTextCursor(cursor);
  }

  PiecedTextEdit edit;
  QString original;
  std::vector<qsizetype> cuts;
};

TEST_F(PiecedEditing, EditsUndoAndRedoAsTheLinesOfTheText) {
  const qsizetype c = cuts[0];
  const qsizetype c2 = cuts[1];
  struct Case {
    const char* what;
    std::function<void()> act;
    QString expected;
  };
  const Case cases[] = {
      {"typing in a piece", [&] { select(c + 10, c + 10), QTest::keyClicks(&edit, QStringLiteral("xy")); },
       QString(original).insert(c + 10, QStringLiteral("xy"))},
      {"Enter at the start of a piece", [&] { atPieceStart(c), QTest::keyClick(&edit, Qt::Key_Return); },
       QString(original).insert(c, u'\n')},
      {"Enter within a piece", [&] { select(c + 5, c + 5), QTest::keyClick(&edit, Qt::Key_Return); },
       QString(original).insert(c + 5, u'\n')},
      {"Backspace at the start of a piece", [&] { atPieceStart(c), QTest::keyClick(&edit, Qt::Key_Backspace); },
       QString(original).remove(c - 1, 1)},
      {"Delete before a piece", [&] { select(c, c), QTest::keyClick(&edit, Qt::Key_Delete); },
       QString(original).remove(c, 1)},
      {"pasting two lines into a piece",
       [&] {
         QApplication::clipboard()->setText(QStringLiteral("P\nQ"));
         select(c + 3, c + 3);
         edit.paste();
       },
       QString(original).insert(c + 3, QStringLiteral("P\nQ"))},
      {"typing over a selection across pieces",
       [&] { select(c - 5, c2 + 5), QTest::keyClicks(&edit, QStringLiteral("z")); },
       QString(original).replace(c - 5, c2 - c + 10, QStringLiteral("z"))},
      {"pasting a long line into a short one",
       [&] {
         QApplication::clipboard()->setText(original.mid(5, c2 + 100));
         select(2, 2);
         edit.paste();
       },
       QString(original).insert(2, original.mid(5, c2 + 100))},
  };
  for (const Case& k : cases) {
    k.act();
    EXPECT_EQ(edit.lineText(), k.expected) << k.what;
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next())
      EXPECT_LE(block.length() - 1, PiecedTextEdit::kLongLine) << k.what;
    edit.undo();
    EXPECT_EQ(edit.lineText(), original) << k.what << ", undone";
    edit.redo();
    EXPECT_EQ(edit.lineText(), k.expected) << k.what << ", redone";
    QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit.lineText(), original) << k.what << ", undone by key";
  }
}

TEST_F(PiecedEditing, OffsetsArrowsAndCopiesFollowTheText) {
  const qsizetype c = cuts[0];
  for (const qsizetype offset : {qsizetype(0), c - 1, c, c + 1, cuts[1], original.size()})
    EXPECT_EQ(edit.textOffset(edit.position(offset)), offset) << offset;
  // One arrow step over the separator before a piece moves by one character.
  select(c - 1, c - 1);
  QTest::keyClick(&edit, Qt::Key_Right);
  QTest::keyClick(&edit, Qt::Key_Right);
  EXPECT_EQ(edit.textOffset(edit.textCursor().position()), c + 1);
  QTest::keyClick(&edit, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(&edit, Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(edit.textOffset(edit.textCursor().position()), c - 1);
  EXPECT_EQ(edit.textCursor().selectedText().remove(QChar::ParagraphSeparator), original.mid(c - 1, 2));
  // A copy of the whole long line is that line.
  const qsizetype start = original.indexOf(u'\n') + 1;
  const qsizetype end = original.lastIndexOf(u'\n');
  select(start, end);
  edit.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), original.mid(start, end - start));
}

}  // namespace
}  // namespace orlimar
