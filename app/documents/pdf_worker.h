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
#include <QObject>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QProcess;
class QTimer;

namespace orlimar {

class KeyValueStore;

struct PdfPageAnswer {
  enum class Outcome { drawn, unreadable, timedOut };
  Outcome outcome = Outcome::unreadable;
  QImage page;        // the first page, `width` wide, when drawn
  int pageCount = 0;  // when drawn
};

// The first page width pixels wide (at most 8192 high), drawn in this
// process: what the child does. A null image when nothing readable.
QImage drawFirstPdfPage(const QByteArray& pdf, int width, int* pageCount = nullptr);

// Draws the first page width pixels wide (and at most 8192 high). Never
// fails: a child that cannot start, crashes or answers nonsense gives
// unreadable, one that is still busy after limit is killed and gives
// timedOut. UI thread.
engine::Future<PdfPageAnswer> drawFirstPdfPageApart(QByteArray pdf, int width, std::chrono::milliseconds limit);

// A PDF open in a child process of its own for as long as a reader shows
// it: the child reads the document once, answers its page sizes, and then
// draws one page at a time on request. Every answer has the time limit; a
// child that runs over it is killed, and that answer and every later one is
// timedOut. A child that crashes or answers nonsense ends the same way with
// unreadable. Nothing here blocks: UI thread.
struct PdfOpenAnswer {
  PdfPageAnswer::Outcome outcome = PdfPageAnswer::Outcome::unreadable;
  std::vector<QSizeF> pageSizes;  // in points, one per page, when drawn (opened)
};

class PdfDocumentApart : public QObject {
  Q_OBJECT

 public:
  explicit PdfDocumentApart(std::chrono::milliseconds limit, QObject* parent = nullptr);
  ~PdfDocumentApart() override;

  // Starts the child on pdf. Once per instance.
  engine::Future<PdfOpenAnswer> open(QByteArray pdf);
  // Page index (0-based) drawn at size (each side 1..8192). One request at
  // a time, after open answered: a request while another runs, before open
  // or after the child ended answers at once (unreadable, or timedOut after
  // a time-out).
  engine::Future<PdfPageAnswer> draw(int index, QSize size);
  // The child was killed for its time, crashed or answered nonsense.
  bool ended() const { return ended_.has_value(); }
  bool busy() const { return pending_ != nullptr; }
  // The most the child held in memory (its peak resident size) as seen
  // after each answer and before it was ended, in bytes; -1 before any.
  qint64 childPeakMemory() const { return childPeak_; }

 private:
  struct Pending;
  void start(qsizetype answerBytes, std::function<void(const QByteArray&)> complete,
             std::function<void(PdfPageAnswer::Outcome)> fail);
  void take();
  void end(PdfPageAnswer::Outcome outcome);
  void notePeakMemory();

  std::chrono::milliseconds limit_;
  QProcess* process_ = nullptr;
  QTimer* timer_ = nullptr;
  QByteArray received_;
  std::unique_ptr<Pending> pending_;
  std::optional<PdfPageAnswer::Outcome> ended_;
  bool opened_ = false;
  qint64 childPeak_ = -1;
};

// How long a child may take for one page.
std::chrono::milliseconds& pdfWorkerTimeLimit();

// Marks of items whose PDF ran out of time (the process-wide preference
// store unless replaced, as tests do).
std::shared_ptr<KeyValueStore>& pdfHangMarks();
bool pdfRenderHung(const QString& itemId);
void markPdfRenderHung(const QString& itemId);

}  // namespace orlimar
