#pragma once

// The text forms of sizes, times and names shown next to items and in
// progress lines.

#include <QString>
#include <QtGlobal>

namespace orlimar {

// Bytes in decimal units: "999 B", "1.5 KB", "1.0 MB", "2.00 GB" ("1.5KB"
// when compact). Tenths (hundredths for GB) are rounded to nearest, ties
// upward, on the exact value; a rounding that reaches 1000 moves on to the
// next unit, so 999,950 bytes read "1.0 MB", never "1000.0 KB".
QString humanSize(quint64 bytes, bool compact = false);

// Local date and time of milliseconds since the Unix epoch: "2025-02-03
// 09:05", or "2025-02-03" with dateOnly; empty for a value below 1.
QString humanTime(qint64 msSinceEpoch, bool dateOnly);

// A file or folder name as it is drawn. A name that holds bidirectional
// controls (embeddings, overrides, isolates, direction marks) is drawn
// without them and isolated from the text around it, so that
// "NAME-\u202Egpj.exe" reads as it is stored, never as "NAME-exe.jpg";
// any other name is returned as it is. For display only: the stored name is
// never changed.
QString displayedName(const QString& name);

}  // namespace orlimar
