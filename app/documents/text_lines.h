#pragma once

// The text of a document as the editor shows it, and the way back to bytes
// that keeps what the user did not touch byte for byte.
//
// The editor works on lines joined by "\n". Reading remembers each original
// line's raw bytes and its terminator ("\r\n", "\r", "\n" or U+2029); storing
// an edited text writes the unchanged leading and trailing lines as their
// original bytes (mixed line endings and malformed UTF-8 survive there) and
// only the changed lines in between as UTF-8 with the document's most common
// terminator. U+2028 is an ordinary character of a line.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace orlimar {

class TextLines {
 public:
  TextLines() = default;
  // Splits bytes into lines; malformed UTF-8 reads as U+FFFD (never fails).
  static TextLines fromBytes(const QByteArray& bytes);

  // The lines joined by "\n": the text the editor starts from.
  QString text() const;
  // The editor's text (lines joined by "\n") as the bytes to store.
  QByteArray encode(const QString& text) const;
  // The terminator new lines get.
  QByteArray newline() const { return newline_; }

 private:
  struct Line {
    QString text;
    QByteArray raw;         // content bytes without the terminator
    QByteArray terminator;  // empty only for the last line
  };
  std::vector<Line> lines_;
  QByteArray newline_ = "\n";
};

}  // namespace orlimar
