#pragma once

// The editor field of the text editor, which shows a long line as pieces.
//
// Qt lays out a whole block again on every change to it, so a line of
// megabytes in one block costs a second a keystroke. The field therefore
// holds a line longer than kLongLine as several blocks of about kPiece
// characters: every block but the first of such a line is a piece, marked
// in its block format, and the separator before a piece is no character of
// the text. The text, offsets and copies the field gives are those of the
// lines (pieces joined without a break, lines by "\n"), so what is stored,
// searched and copied is exactly the line the document holds.
//
// Marks follow the edits: a line break the user types or pastes into a
// piece ends the line there (a new block inherits its block's format, so the
// mark is taken off again, within the same undo step), a block that grows
// past kLongLine is cut into pieces again, and undo and redo bring the marks
// back with the text. Backspace, Delete and the arrow keys step over the
// separator before a piece as over no character. UI thread only.

#include <QPlainTextEdit>
#include <QString>
#include <QStringView>

#include <climits>

#include <vector>

class QTextBlock;

namespace orlimar {

// How a long document goes into the field: its first part at once, the
// rest in parts, a part per turn of the event loop. Knows the text's piece
// cuts while it runs, so that no part ends inside a piece. No widget.
class TextFill {
 public:
  // The end of the part of text that starts at from: just after the last
  // line break within part characters, else just after the first one past
  // them, else the end of the text.
  static qsizetype partEnd(const QString& text, qsizetype from, qsizetype part);

  // Starts filling text: takes its piece cuts (PiecedTextEdit::pieceCuts).
  void start(const QString& text);
  // The text is all in: the cuts go.
  void finish();
  bool running() const { return running_; }
  const std::vector<qsizetype>& cuts() const { return cuts_; }
  // partEnd, or within a line far longer than part the first start of one
  // of its pieces past part.
  qsizetype nextEnd(const QString& text, qsizetype from, qsizetype part) const;

 private:
  std::vector<qsizetype> cuts_;
  bool running_ = false;
};

class PiecedTextEdit : public QPlainTextEdit {
 public:
  static constexpr qsizetype kPiece = 4096;
  static constexpr qsizetype kLongLine = 2 * kPiece;

  // The offsets of text at which a piece begins: within every line longer
  // than kLongLine, after a space or tab near each kPiece characters where
  // there is one, never between a surrogate pair or before a combining mark.
  static std::vector<qsizetype> pieceCuts(QStringView text);
  // The block continues the line of the block before it.
  static bool isPiece(const QTextBlock& block);

  explicit PiecedTextEdit(QWidget* parent = nullptr);

  // Replaces the text by text (lines joined by "\n"), long lines as pieces;
  // the undo history starts afresh.
  void setLines(const QString& text);
  // Appends text[from, to) at the end, a piece beginning at every offset of
  // cuts (pieceCuts(text)) in [from, to); the part before must have ended
  // at from.
  void appendLines(QStringView text, qsizetype from, qsizetype to, const std::vector<qsizetype>& cuts);

  // The text of the lines: blocks joined by "\n", pieces without a break.
  QString lineText() const;
  // lineText() == text, and lineText() has a character that is no white
  // space; both without building the text (no copy of a long text on
  // every keystroke).
  bool linesEqual(QStringView text) const;
  bool hasContent() const;
  // The offset in lineText() of a cursor position, and back (an offset at
  // the start of a piece gives the end of the block before it).
  qsizetype textOffset(int position) const;
  int position(qsizetype offset) const;
  // Some block is a piece (or has been since the text was last set).
  bool hasPieces() const { return pieced_; }

 protected:
  QMimeData* createMimeDataFromSelection() const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The positions of the separators before pieces, ascending.
  std::vector<int> pieceSeparators(int from = 0, int to = INT_MAX) const;
  void contentsChanged(int position, int added);

  bool pieced_ = false;
  bool shaping_ = false;       // the field changes its own blocks
  bool commandAdded_ = false;  // the change under way is a new edit, not undo or redo
};

}  // namespace orlimar
