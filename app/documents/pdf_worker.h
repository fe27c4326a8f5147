#pragma once

// The first page of a PDF drawn in a process of its own. A PDF is often a
// file a stranger made, and the PDF library can loop for ever on some of
// them (a page tree whose kids hold their own parent, for one) without a way
// to stop it from the outside: here it runs in a child process of this very
// program that is killed once its time is up, so nothing a PDF holds can
// stop the window. The child gets the bytes on its standard input and
// answers on its standard output; its answer is checked before use.
//
// A PDF whose render ran out of time is marked in the preference store
// under the item's id, and is not tried again for that id (a replaced item
// gets a new id and is tried afresh).

#include "engine/async/future.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>

namespace orlimar {

class KeyValueStore;

struct PdfPageAnswer {
  enum class Outcome { drawn, unreadable, timedOut };
  Outcome outcome = Outcome::unreadable;
  QImage page;         // the first page, `width` wide, when drawn
  int pageCount = 0;   // when drawn
};

// The first page width pixels wide (at most 8192 high), drawn in this
// process: what the child does. A null image when nothing readable.
QImage drawFirstPdfPage(const QByteArray& pdf, int width, int* pageCount = nullptr);

// Draws the first page width pixels wide (and at most 8192 high). Never
// fails: a child that cannot start, crashes or answers nonsense gives
// unreadable, one that is still busy after limit is killed and gives
// timedOut. UI thread.
engine::Future<PdfPageAnswer> drawFirstPdfPageApart(QByteArray pdf, int width, std::chrono::milliseconds limit);

// How long a child may take for one page.
std::chrono::milliseconds& pdfWorkerTimeLimit();

// Marks of items whose PDF ran out of time (the process-wide preference
// store unless replaced, as tests do).
std::shared_ptr<KeyValueStore>& pdfHangMarks();
bool pdfRenderHung(const QString& itemId);
void markPdfRenderHung(const QString& itemId);

}  // namespace orlimar
