#pragma once

// The text operations of the editor, on plain values so that the screen only
// applies their results: literal, case-insensitive find; replacing one match
// or all of them with the selection carried along; the formatting bar's
// insert, wrap and line-prefix edits; pretty-printing of JSON and XML.
// Offsets are UTF-16 code units of the editor text (lines joined by "\n").

#include "documents/highlighting_controller.h"

#include <QString>

#include <optional>
#include <vector>

namespace orlimar {

// A selection as the editor holds it: base is where it started, extent
// where it ends (before base for a backward selection).
struct TextSelection {
  qsizetype base = -1;
  qsizetype extent = -1;
  bool isValid() const { return base >= 0 && extent >= 0; }
  bool isCollapsed() const { return base == extent; }
  qsizetype start() const { return std::min(base, extent); }
  qsizetype end() const { return std::max(base, extent); }
  bool operator==(const TextSelection&) const = default;
};

struct TextEdit {
  QString text;
  TextSelection selection;
};

// Every match of query as literal text, ignoring case, in order and not
// overlapping; nothing for an empty query.
std::vector<TextRange> findMatches(const QString& text, const QString& query);

// Index of the first match starting at or after from; -1 when none does.
int firstMatchFrom(const std::vector<TextRange>& matches, qsizetype from);

// The counter of the find bar: "" for an empty query, "0" without a match,
// else "<index + 1>/<count>".
QString matchCounterText(const QString& query, int index, int count);

// Every match replaced by replacement in one pass. The selection follows:
// an end before or at a match's start stays before its replacement, one at
// or after its end lands after it, and one strictly inside a match snaps to
// the start of the replacement (the earlier end of the selection) or to its
// end (the later end, or a caret).
TextEdit replaceAllMatches(const QString& text, const std::vector<TextRange>& matches, const QString& replacement,
                           TextSelection selection);

// The formatting bar's edits. An invalid selection acts at the end of the text.
TextEdit insertAtSelection(const QString& text, TextSelection selection, const QString& insert);
TextEdit wrapSelection(const QString& text, TextSelection selection, const QString& open, const QString& close);
TextEdit prefixSelectedLines(const QString& text, TextSelection selection, const QString& prefix);

// The formatting kind of a file name: "json", "xml" or none.
std::optional<QString> formatKind(const QString& name);
// The text pretty-printed with two spaces per level; none when it does not parse.
std::optional<QString> formatJson(const QString& text);
std::optional<QString> formatXml(const QString& text);

}  // namespace orlimar
