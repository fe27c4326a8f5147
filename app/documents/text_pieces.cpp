/*
 * Splits long lines of plain text into several document blocks and hides the extra block
 * separators wherever text, offsets, copies or keys pass through. pieceCuts finds the cut offsets
 * from the text alone; setLines and appendLines build marked blocks from them, and contentsChanged
 * restores that shape after a new edit. The mark in the block format is the record of which
 * separators do not count, and pieceSeparators gathers them for translating between positions and
 * offsets. shaping_ and commandAdded_ tell the field's own changes, undo and redo from new edits.
 * TextFill chooses where successive parts of a long text end.
 */
#include "documents/text_pieces.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace orlimar {

namespace {

// The block format property that marks a piece.
constexpr int kPieceProperty = QTextFormat::UserProperty + 0x5e1;

// A piece may begin before text[at]: not within a surrogate pair, not
// before a combining mark or a joiner.
bool cuttable(QStringView text, qsizetype at) {
  const QChar c = text[at];
  return !c.isLowSurrogate() && !c.isMark() && c != QChar(0x200D) && c != QChar(0x200C);
}

// Where the piece that starts at from within a line ending at end ends.
qsizetype pieceEnd(QStringView text, qsizetype from, qsizetype end) {
  // In a line of 10000 characters without blanks the cuts fall at 4096 and 8192; from 8192 the
  // limit passes the end, so the rest is the last piece.
  const qsizetype limit = from + PiecedTextEdit::kPiece;
  if (end - limit <= 0) return end;
  // Looks for a blank only in the last eighth of the piece (512 characters), so that a lone early
  // space does not make a tiny piece.
  for (qsizetype at = limit; at > limit - PiecedTextEdit::kPiece / 8; --at)
    if ((text[at - 1] == u' ' || text[at - 1] == u'\t') && cuttable(text, at)) return at;
  // Stops above from + 1, so every piece takes at least two characters and the loop in cutLine
  // moves forward even where nothing is cuttable.
  for (qsizetype at = limit; at > from + 1; --at)
    if (cuttable(text, at)) return at;
  return limit;
}

// The mark is removed, not set to false, because isPiece asks only whether the property is there.
QTextBlockFormat lineFormat(QTextBlockFormat format) {
  format.clearProperty(kPieceProperty);
  return format;
}

QTextBlockFormat pieceFormat(QTextBlockFormat format) {
  format.setProperty(kPieceProperty, true);
  return format;
}

// Appends the cuts in ascending order, relative to the same origin as start. A line of exactly
// 8192 characters stays whole; one of 8193 without blanks is cut at 4096 and 8192, leaving a last
// piece of one character.
void cutLine(QStringView text, qsizetype start, qsizetype end, std::vector<qsizetype>& cuts) {
  if (end - start <= PiecedTextEdit::kLongLine) return;
  for (qsizetype at = pieceEnd(text, start, end); at < end; at = pieceEnd(text, at, end)) cuts.push_back(at);
}

}  // namespace

std::vector<qsizetype> PiecedTextEdit::pieceCuts(QStringView text) {
  std::vector<qsizetype> cuts;
  qsizetype start = 0;
  // The comparison includes text.size(), so the empty line after a final line break is visited
  // too; the last line sets start to size + 1 and ends the loop.
  while (start <= text.size()) {
    qsizetype end = text.indexOf(u'\n', start);
    if (end < 0) end = text.size();
    cutLine(text, start, end, cuts);
    start = end + 1;
  }
  return cuts;
}

bool PiecedTextEdit::isPiece(const QTextBlock& block) {
  return block.isValid() && block.blockFormat().hasProperty(kPieceProperty);
}

// Both connections belong to the document the field has now; they would not follow a later
// setDocument.
PiecedTextEdit::PiecedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  // A new edit adds an undo command before its change is announced; undo
  // and redo add none.
  connect(document(), &QTextDocument::undoCommandAdded, this, [this] { commandAdded_ = true; });
  connect(document(), &QTextDocument::contentsChange, this,
          [this](int position, int, int added) { contentsChanged(position, added); });
}

void PiecedTextEdit::setLines(const QString& text) {
  const std::vector<qsizetype> cuts = pieceCuts(text);
  // Cleared before the text goes in; appendLines sets it again with the first piece it makes.
  pieced_ = false;
  if (cuts.empty()) {
    setPlainText(text);
    return;
  }
  QTextDocument* doc = document();
  const bool undo = doc->isUndoRedoEnabled();
  // Switching undo off drops the old history and keeps the inserts out of it; the former setting
  // comes back below.
  doc->setUndoRedoEnabled(false);
  setPlainText(QString());
  appendLines(text, 0, text.size(), cuts);
  doc->setUndoRedoEnabled(undo);
  // The inserts have marked the document as modified, though this is freshly set text.
  doc->setModified(false);
  moveCursor(QTextCursor::Start);
}

void PiecedTextEdit::appendLines(QStringView text, qsizetype from, qsizetype to, const std::vector<qsizetype>& cuts) {
  shaping_ = true;
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // The last block may itself be a piece from an earlier part, so its mark is taken off before its
  // format serves for ordinary lines.
  const QTextBlockFormat line = lineFormat(cursor.blockFormat());
  const QTextBlockFormat piece = pieceFormat(line);
  // Skips the cuts of earlier parts. A cut equal to from opens its piece here, while one equal to
  // to is left for the next call, which starts there.
  auto cut = std::lower_bound(cuts.begin(), cuts.end(), from);
  qsizetype at = from;
  while (at < to) {
    if (cut != cuts.end() && *cut == at) {
      cursor.insertBlock(piece);
      pieced_ = true;
      ++cut;
    }
    const qsizetype next = cut != cuts.end() && *cut < to ? *cut : to;
    QStringView part = text.mid(at, next - at);
    // A line break after a piece ends its line; the blocks after it take
    // the format of the block they are made in.
    if (isPiece(cursor.block())) {
      const qsizetype breakAt = part.indexOf(u'\n');
      if (breakAt >= 0) {
        cursor.insertText(part.left(breakAt).toString());
        cursor.insertBlock(line);
        part = part.mid(breakAt + 1);
      }
    }
    if (!part.isEmpty()) cursor.insertText(part.toString());
    at = next;
  }
  shaping_ = false;
  // A flag left standing would make a following undo look like a new edit to contentsChanged.
  commandAdded_ = false;
}

// Covers separators in the half-open range [from, to): a piece starting at position 4097 has its
// separator at 4096, which counts for to = 4097 but not for to = 4096.
std::vector<int> PiecedTextEdit::pieceSeparators(int from, int to) const {
  std::vector<int> separators;
  if (!pieced_) return separators;
  for (QTextBlock block = document()->findBlock(std::max(0, from)); block.isValid() && block.position() <= to;
       block = block.next())
    if (block.position() > from && block.position() - 1 < to && isPiece(block))
      separators.push_back(block.position() - 1);
  return separators;
}

QString PiecedTextEdit::lineText() const {
  // Raw text has one character per document position, so the separator positions serve directly as
  // indexes.
  QString text = document()->toRawText();
  if (pieced_) {
    const std::vector<int> separators = pieceSeparators();
    if (!separators.empty()) {
      QChar* data = text.data();
      qsizetype write = separators.front();
      // Closes the gaps in one pass, moving each stretch left over the separators before it. With
      // separators at 3 and 7 in ten characters, 4 to 6 move to 3 and 8 to 9 move to 6, and eight
      // remain.
      for (std::size_t i = 0; i < separators.size(); ++i) {
        const qsizetype from = separators[i] + 1;
        const qsizetype to = i + 1 < separators.size() ? separators[i + 1] : text.size();
        std::copy(data + from, data + to, data + write);
        write += to - from;
      }
      text.truncate(write);
    }
  }
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return text;
}

bool PiecedTextEdit::linesEqual(QStringView text) const {
  qsizetype at = 0;
  const QTextBlock first = document()->begin();
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    // Only a block that begins a line needs a line break in text; a piece has to match straight on
    // from the block before it.
    if (block != first && !(pieced_ && isPiece(block))) {
      if (at >= text.size() || text[at] != u'\n') return false;
      ++at;
    }
    const QString part = block.text();
    if (text.size() - at < part.size() || text.mid(at, part.size()) != part) return false;
    at += part.size();
  }
  return at == text.size();
}

bool PiecedTextEdit::hasContent() const {
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const QString part = block.text();
    if (std::any_of(part.cbegin(), part.cend(), [](QChar c) { return !c.isSpace(); })) return true;
  }
  return false;
}

// The end of a block and the start of the piece after it share an offset: with a separator at
// 4096, positions 4096 and 4097 both give 4096.
qsizetype PiecedTextEdit::textOffset(int position) const {
  const std::vector<int> separators = pieceSeparators(0, position);
  return position - static_cast<qsizetype>(separators.size());
}

// Walks the separators in order, counting those before the offset. With separators at 4096 and
// 8193, offset 4096 stays 4096, 4097 becomes 4098 and 8192 becomes 8193. The offset is not clamped
// to the text.
int PiecedTextEdit::position(qsizetype offset) const {
  qsizetype skipped = 0;
  if (pieced_) {
    for (const int separator : pieceSeparators()) {
      // The separator before a piece stands at offset separator - skipped.
      if (separator - skipped >= offset) break;
      ++skipped;
    }
  }
  return static_cast<int>(offset + skipped);
}

QMimeData* PiecedTextEdit::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  if (!cursor.hasSelection()) return QPlainTextEdit::createMimeDataFromSelection();
  const int from = cursor.selectionStart();
  QString text = cursor.selectedText();
  // Removes from the back, so the indexes of the separators still to go stay valid.
  for (auto it = pieceSeparators(from, cursor.selectionEnd()); !it.empty(); it.pop_back())
    text.remove(it.back() - from, 1);
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  auto* data = new QMimeData;
  data->setText(text);
  return data;
}

void PiecedTextEdit::keyPressEvent(QKeyEvent* event) {
  if (!pieced_) {
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
  // Shift and the keypad flag do not change which key is meant here; with Ctrl, Alt or the like
  // the base class handles the key alone.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  QTextCursor cursor = textCursor();
  if (!isReadOnly() && !cursor.hasSelection() && mods == Qt::NoModifier) {
    // The separator before a piece is no character: Backspace and Delete
    // take the character beyond it.
    if (event->key() == Qt::Key_Backspace && cursor.atBlockStart() && isPiece(cursor.block())) {
      cursor.movePosition(QTextCursor::PreviousCharacter);
      setTextCursor(cursor);
    } else if (event->key() == Qt::Key_Delete && cursor.atBlockEnd() && isPiece(cursor.block().next())) {
      cursor.movePosition(QTextCursor::NextCharacter);
      setTextCursor(cursor);
    }
  }
  // Read after the cursor may have been moved above, so the arrow checks below compare with where
  // the base class started.
  const int before = textCursor().position();
  QPlainTextEdit::keyPressEvent(event);
  if (mods != Qt::NoModifier || (event->key() != Qt::Key_Right && event->key() != Qt::Key_Left)) return;
  // One arrow step over the separator before a piece moves on by a character.
  cursor = textCursor();
  const auto mode = event->modifiers() & Qt::ShiftModifier ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
  if (event->key() == Qt::Key_Right && cursor.position() == before + 1 && cursor.atBlockStart() &&
      isPiece(cursor.block()) && !cursor.atBlockEnd()) {
    cursor.movePosition(QTextCursor::NextCharacter, mode);
    setTextCursor(cursor);
  } else if (event->key() == Qt::Key_Left && cursor.position() == before - 1 && cursor.atBlockEnd() &&
             isPiece(cursor.block().next()) && !cursor.atBlockStart()) {
    cursor.movePosition(QTextCursor::PreviousCharacter, mode);
    setTextCursor(cursor);
  }
}

// Runs on every document change, but reshapes only after a new edit. Undo and redo restore the
// block formats themselves, and a command added during them would discard the redo steps.
void PiecedTextEdit::contentsChanged(int position, int added) {
  const bool edit = commandAdded_;
  commandAdded_ = false;
  if (shaping_ || !edit) return;
  QTextDocument* doc = document();
  const int end = position + added;
  // Blocks begun within the inserted text begin lines; blocks that grew
  // too long (by an insertion or by a join) are cut into pieces.
  std::vector<int> breaks;
  std::vector<std::pair<int, std::vector<qsizetype>>> cuts;
  for (QTextBlock block = doc->findBlock(position); block.isValid() && block.position() <= end; block = block.next()) {
    // The block holding position began before the insertion and keeps its mark. After Enter at
    // position 100 in a piece, the new block at 101 has inherited the mark and is listed.
    if (block.position() > position && isPiece(block)) breaks.push_back(block.position());
    // A block's length counts its separator, hence the 1 taken off.
    if (block.length() - 1 > kLongLine) {
      std::vector<qsizetype> at;
      cutLine(block.text(), 0, block.length() - 1, at);
      cuts.emplace_back(block.position(), std::move(at));
    }
  }
  if (breaks.empty() && cuts.empty()) return;
  shaping_ = true;
  QTextCursor cursor(doc);
  // Joins the reshaping to the edit that caused it, so one undo takes back both.
  cursor.joinPreviousEditBlock();
  // Runs before the cutting, since a format change moves no positions and an inserted block does.
  for (const int at : breaks) {
    cursor.setPosition(at);
    cursor.setBlockFormat(lineFormat(cursor.blockFormat()));
  }
  // Goes from back to front, as each inserted block shifts all later positions by one: cutting at
  // 4096 first would move the cut meant for 8192 to 8193. The front of a cut block keeps its own
  // format, marked or not.
  for (auto block = cuts.rbegin(); block != cuts.rend(); ++block) {
    cursor.setPosition(block->first);
    const QTextBlockFormat piece = pieceFormat(cursor.blockFormat());
    for (auto at = block->second.rbegin(); at != block->second.rend(); ++at) {
      cursor.setPosition(block->first + static_cast<int>(*at));
      cursor.insertBlock(piece);
    }
    pieced_ = true;
  }
  cursor.endEditBlock();
  shaping_ = false;
  commandAdded_ = false;
}

// In "ab\ncdef\ng" with part 5 the ends are 3, 8 and 9. part must be positive.
qsizetype TextFill::partEnd(const QString& text, qsizetype from, qsizetype part) {
  // Parts end just after a line break: the document then ends in an empty
  // line, the next part goes there and no line is laid out twice (one long
  // line cut into parts would be laid out again for every part).
  const qsizetype limit = from + part;
  if (limit >= text.size()) return text.size();
  const qsizetype before = text.lastIndexOf(QLatin1Char('\n'), limit - 1);
  if (before >= from) return before + 1;
  const qsizetype after = text.indexOf(QLatin1Char('\n'), limit);
  return after < 0 ? text.size() : after + 1;
}

// The cuts hold for this text only, so nextEnd must be given the same text until finish.
void TextFill::start(const QString& text) {
  cuts_ = PiecedTextEdit::pieceCuts(text);
  running_ = true;
}

void TextFill::finish() {
  running_ = false;
  cuts_ = {};
}

qsizetype TextFill::nextEnd(const QString& text, qsizetype from, qsizetype part) const {
  const qsizetype end = partEnd(text, from, part);
  // An end up to two parts away is accepted as it is. For a single line of 20000 characters
  // without blanks and part 4096, the end lies too far off and the first cut at or past 4096 is
  // taken, 4096 itself.
  if (end - from <= 2 * part) return end;
  const auto cut = std::lower_bound(cuts_.begin(), cuts_.end(), from + part);
  return cut != cuts_.end() && *cut < end ? *cut : end;
}

}  // namespace orlimar
