#pragma once

// The text of a document as the editor shows it, and the way back to bytes
// that keeps what the user did not touch byte for byte.
//
// The bytes are decoded by their byte order mark (preview_text.h: UTF-8,
// UTF-16 or UTF-32; UTF-8 without one), and stored back in that encoding
// behind the same mark. The editor works on lines joined by "\n". Reading
// remembers each original line's raw bytes and its terminator ("\r\n", "\r",
// "\n" or U+2029); storing an edited text writes the unchanged leading and
// trailing lines as their original bytes (mixed line endings and malformed
// sequences survive there) and only the changed lines in between in the
// document's encoding with its most common terminator. U+2028 is an
// ordinary character of a line.

#include "documents/preview_text.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace orlimar {

class TextLines {
 public:
  TextLines() = default;
  // Splits bytes into lines; malformed sequences read as U+FFFD (never fails).
  static TextLines fromBytes(const QByteArray& bytes);

  // The lines joined by "\n": the text the editor starts from.
  QString text() const;
  // The editor's text (lines joined by "\n") as the bytes to store.
  QByteArray encode(const QString& text) const;
  // The terminator new lines get, in the document's encoding.
  QByteArray newline() const { return newline_; }
  TextEncodingMark encoding() const { return mark_; }
  // Every byte read belongs to a well-formed character: any edit is stored
  // with every character the user did not touch as it was. When false, an
  // edited line loses the bytes that read as U+FFFD.
  bool wellFormed() const { return wellFormed_; }

 private:
  struct Line {
    QString text;
    QByteArray raw;         // content bytes without the terminator
    QByteArray terminator;  // empty only for the last line
  };
  std::vector<Line> lines_;
  TextEncodingMark mark_{};
  QByteArray newline_ = "\n";
  bool wellFormed_ = true;
};

}  // namespace orlimar
