#pragma once

// CSV text to rows of fields, for the table preview of documents and the
// password import.

#include <QString>
#include <QStringList>

#include <vector>

namespace orlimar {

// How much of each row a reader keeps: fields past maxFields of a row are
// dropped, and a field keeps its first maxFieldLength code units followed
// by "…" when it is longer. The text is still read to its end, unless it
// has more than maxRows rows: then reading stops there, and a last row of
// the one field "…" stands for the rows left out.
struct CsvLimits {
  qsizetype maxFields = -1;       // none when negative
  qsizetype maxFieldLength = -1;  // none when negative
  qsizetype maxRows = -1;         // none when negative
};

// CSV text to rows of fields: quotes may open anywhere in a field, "" inside
// quotes is one quote, CR, LF and CR LF end a row, no trimming, and a quote
// never closed takes the rest of the text. Never fails.
std::vector<QStringList> parseCsv(const QString& text, CsvLimits limits = {});

}  // namespace orlimar
