#pragma once

// CSV text to rows of fields, for the table preview of documents and the
// password import.

#include <QString>
#include <QStringList>

#include <vector>

namespace orlimar {

// CSV text to rows of fields: quotes may open anywhere in a field, "" inside
// quotes is one quote, CR, LF and CR LF end a row, no trimming, and a quote
// never closed takes the rest of the text. Never fails.
std::vector<QStringList> parseCsv(const QString& text);

}  // namespace orlimar
