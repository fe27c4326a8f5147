/*
 * Renders PDF pages in a second run of this program and holds both ends of the pipes between them.
 * pdfWorkerEntry picks the child's job by its first argument: drawInChild reads a document until
 * its input closes and writes one page, servePages stays alive and answers requests. In the
 * parent, drawApart starts a new process for one page, while PdfDocumentApart keeps one process
 * for open and the draw calls after it. There, output gathers in received_, take tests it against
 * the pending request, and the first call to end fixes the final outcome.
 */
#include "documents/pdf_worker.h"

#include "engine/async/spawn.h"
#include "engine/platform/fd_io.h"
#include "settings/key_value_store.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QPdfDocument>
#include <QProcess>
#include <QTimer>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTask>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace orlimar {

namespace {

using namespace std::chrono_literals;

// The child is this program started with this first argument.
constexpr char kWorkerFlag[] = "--orlimar-pdf-first-page";
constexpr char kPagesFlag[] = "--orlimar-pdf-pages";
// Both sides check against these limits. The largest page is 8192 * 8192 * 4 = 268435456 bytes of
// pixels, which still fits an int.
constexpr int kMaxPageHeight = 8192;
constexpr int kMaxPageWidth = 8192;
constexpr quint32 kAnswerMagic = 0x4F504447;  // "OPDG"
constexpr quint32 kSizesMagic = 0x4F504453;   // "OPDS"
// The item's id follows this prefix to form the key of its mark in the store.
const QString kHungPrefix = QStringLiteral("pdfhung_");

// ---- the child

bool readAll(int fd, QByteArray& out) {
  // Reads until the other side closes the pipe, which is the only end mark here. On false, out may
  // hold part of the input.
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, n);
  }
}

// A pipe may hand over fewer bytes than asked for, so this loops until n are there. End of input
// gives false even before the first byte, and that is how the request loop in servePages ends.
bool readExactly(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= size_t(got);
  }
  return true;
}

// A file that asks for endless memory ends this process, not the machine.
// (AddressSanitizer reserves more address space than this at its start.)
void capMemory([[maybe_unused]] qsizetype pdfSize) {
#if !defined(__SANITIZE_ADDRESS__)
  // The limit is 1 GiB plus the document's size, so a large file does not use up the room left for
  // drawing. Callers set it once the document's bytes are in memory.
  const rlim_t cap = rlim_t(1) << 30;
  const rlimit limit{cap + static_cast<rlim_t>(pdfSize), cap + static_cast<rlim_t>(pdfSize)};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// The words go out in the machine's own byte order. Both ends are the same program on the same
// machine, so neither converts.
bool writeWords(std::initializer_list<quint32> words) {
  std::vector<quint32> out(words);
  return engine::writeAll(STDOUT_FILENO, QByteArrayView(reinterpret_cast<const char*>(out.data()),
                                                        qsizetype(out.size() * sizeof(quint32))));
}

// The header, then the rows of page as ARGB32.
bool writePage(quint32 magic, quint32 first, const QImage& page) {
  // The word first has two uses: drawInChild puts the page count there, servePages repeats the
  // index it was asked for. The parent's parsers depend on that difference.
  if (!writeWords({magic, first, static_cast<quint32>(page.width()), static_cast<quint32>(page.height())}))
    return false;
  for (int y = 0; y < page.height(); ++y) {
    // ARGB32 takes four bytes a pixel. Rows are sent one by one with exactly width * 4 bytes, the
    // layout the parent computes its offsets from.
    const QByteArrayView row(reinterpret_cast<const char*>(page.constScanLine(y)), qsizetype(page.width()) * 4);
    if (!engine::writeAll(STDOUT_FILENO, row)) return false;
  }
  return true;
}

// The result becomes the exit code: 2 for bad arguments or input, 4 when no page came out, 6 when
// writing failed. drawApart reads the answer only after 0.
int drawInChild(int width) {
  QByteArray pdf;
  if (width < 1 || width > kMaxPageWidth || !readAll(STDIN_FILENO, pdf)) return 2;
  capMemory(pdf.size());
  int pageCount = 0;
  const QImage page = drawFirstPdfPage(pdf, width, &pageCount).convertToFormat(QImage::Format_ARGB32);
  if (page.isNull() || page.width() != width) return 4;
  return writePage(kAnswerMagic, static_cast<quint32>(pageCount), page) ? 0 : 6;
}

// The reader's child: the document's length and bytes, then requests of
// three words (page, width, height) until its input ends. It answers the
// page sizes once (a count of 0: unreadable) and one page per request.
int servePages() {
  // The length goes first because the input stays open for requests, so the end of the input can't
  // mark the end of the document.
  quint64 length = 0;
  if (!readExactly(STDIN_FILENO, reinterpret_cast<char*>(&length), sizeof length) || length > quint64(INT_MAX))
    return 2;
  QByteArray pdf(qsizetype(length), Qt::Uninitialized);
  if (!readExactly(STDIN_FILENO, pdf.data(), size_t(length))) return 2;
  capMemory(pdf.size());
  QBuffer buffer;
  buffer.setData(pdf);
  if (!buffer.open(QIODevice::ReadOnly)) return 2;
  QPdfDocument document;
  document.load(&buffer);
  // A document that did not load counts as 0 pages. The parent then still gets a well-formed sizes
  // answer before this process exits.
  const int count = document.status() == QPdfDocument::Status::Ready ? document.pageCount() : 0;
  std::vector<float> sizes;
  for (int i = 0; i < count; ++i) {
    const QSizeF points = document.pagePointSize(i);
    sizes.push_back(float(points.width()));
    sizes.push_back(float(points.height()));
  }
  if (!writeWords({kSizesMagic, static_cast<quint32>(count)}) ||
      !engine::writeAll(STDOUT_FILENO, QByteArrayView(reinterpret_cast<const char*>(sizes.data()),
                                                      qsizetype(sizes.size() * sizeof(float)))))
    return 6;
  if (count == 0) return 4;  // nothing to draw: the answer said so
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  quint32 request[3];
  while (readExactly(STDIN_FILENO, reinterpret_cast<char*>(request), sizeof request)) {
    // A word above INT_MAX turns negative in this cast and is refused by the range check below,
    // which ends the child.
    const int index = static_cast<int>(request[0]);
    const QSize size{static_cast<int>(request[1]), static_cast<int>(request[2])};
    if (index < 0 || index >= count || size.width() < 1 || size.width() > kMaxPageWidth || size.height() < 1 ||
        size.height() > kMaxPageHeight)
      return 4;
    QImage page = document.render(index, size, options).convertToFormat(QImage::Format_ARGB32);
    if (page.size() != size) {
      // Nothing drawn: a blank page keeps the answer's shape.
      page = QImage(size, QImage::Format_ARGB32);
      page.fill(Qt::white);
    }
    if (!writePage(kAnswerMagic, request[0], page)) return 6;
  }
  return 0;
}

// Runs before main: a child does its work and ends without starting
// anything of the application.
__attribute__((constructor)) void pdfWorkerEntry(int argc, char** argv, char**) {
  // An argument that is no number makes atoi give 0, which drawInChild refuses as a width. _exit
  // leaves at once, without exit handlers or the destructors of static objects.
  if (argc == 3 && argv && std::strcmp(argv[1], kWorkerFlag) == 0) ::_exit(drawInChild(std::atoi(argv[2])));
  if (argc == 2 && argv && std::strcmp(argv[1], kPagesFlag) == 0) ::_exit(servePages());
}

// ---- the parent

PdfPageAnswer parseAnswer(const QByteArray& out, int width) {
  // Starts out as unreadable and is returned like that from every failed check. The outcome
  // changes only after all rows are copied.
  PdfPageAnswer answer;
  quint32 header[4];
  if (out.size() < qsizetype(sizeof header)) return answer;
  std::memcpy(header, out.constData(), sizeof header);
  const qint64 height = header[3];
  // The total must match to the byte. For width 100 and height 50 that is 16 + 100 * 50 * 4 =
  // 20016, so a short or overlong answer is refused before any row is copied.
  if (header[0] != kAnswerMagic || header[2] != quint32(width) || height < 1 || height > kMaxPageHeight ||
      header[1] < 1 || header[1] > quint32(INT_MAX) ||
      out.size() != qsizetype(sizeof header) + qsizetype(width) * height * 4)
    return answer;
  QImage page(width, int(height), QImage::Format_ARGB32);
  if (page.isNull()) return answer;
  const char* rows = out.constData() + sizeof header;
  for (int y = 0; y < height; ++y) std::memcpy(page.scanLine(y), rows + qsizetype(y) * width * 4, size_t(width) * 4);
  answer.outcome = PdfPageAnswer::Outcome::drawn;
  answer.page = std::move(page);
  answer.pageCount = int(header[1]);
  return answer;
}

// The document is taken by value because the coroutine outlives the call that started it: a
// reference could dangle after the first co_await.
QCoro::Task<PdfPageAnswer> drawApart(QByteArray pdf, int width, std::chrono::milliseconds limit) {
  PdfPageAnswer unreadable;
  if (width < 1 || width > kMaxPageWidth) co_return unreadable;
  auto process = std::make_unique<QProcess>();
  process->setProgram(QCoreApplication::applicationFilePath());
  process->setArguments({QString::fromLatin1(kWorkerFlag), QString::number(width)});
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QIODevice::ReadWrite);
  // The start and the work that follows are each given the full limit. A failed start counts as
  // unreadable, not as timedOut.
  const bool started = co_await qCoro(*process).waitForStarted(limit);
  if (!started) co_return unreadable;
  process->write(pdf);
  pdf.clear();
  // The child reads until its input ends, so without this close it would wait until the limit ran
  // out.
  process->closeWriteChannel();
  const bool finished = co_await qCoro(*process).waitForFinished(limit);
  if (!finished) {
    process->kill();
    // Waits for the killed process to be gone before the QProcess is destroyed, without blocking
    // the event loop.
    co_await qCoro(*process).waitForFinished(10s);
    PdfPageAnswer timedOut;
    timedOut.outcome = PdfPageAnswer::Outcome::timedOut;
    co_return timedOut;
  }
  // A crash, also one caused by the memory cap, and every non-zero exit code end up here as
  // unreadable.
  if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) co_return unreadable;
  co_return parseAnswer(process->readAllStandardOutput(), width);
}

}  // namespace

QImage drawFirstPdfPage(const QByteArray& pdf, int width, int* pageCount) {
  if (width < 1 || width > kMaxPageWidth) return {};
  // Declared before the document so that it is destroyed after it: QPdfDocument reads from the
  // device while it is in use.
  QBuffer buffer;
  buffer.setData(pdf);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QPdfDocument document;
  document.load(&buffer);
  if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1) return {};
  const QSizeF points = document.pagePointSize(0);
  // The height follows the page's shape: 595 by 842 points at width 800 gives lround(800 * 1.415)
  // = 1132. A page without width is drawn square, and a very tall one is squeezed into the maximum
  // height.
  const double aspect = points.width() > 0 ? points.height() / points.width() : 1.0;
  const int height = std::clamp(static_cast<int>(std::lround(width * aspect)), 1, kMaxPageHeight);
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  QImage page = document.render(0, QSize(width, height), options);
  if (pageCount) *pageCount = document.pageCount();
  return page;
}

engine::Future<PdfPageAnswer> drawFirstPdfPageApart(QByteArray pdf, int width, std::chrono::milliseconds limit) {
  return engine::toFuture(drawApart(std::move(pdf), width, limit));
}

// The request the child works on: finish answers how many of the bytes
// received so far make its answer (0: more are needed, less: nonsense).
struct PdfDocumentApart::Pending {
  std::function<qsizetype(const QByteArray&)> finish;
  // Gives the waiting future its failure. Called by end, when finish has not already answered.
  std::function<void(PdfPageAnswer::Outcome)> fail;
};

namespace {

PdfOpenAnswer openFailure(PdfPageAnswer::Outcome outcome) {
  PdfOpenAnswer out;
  out.outcome = outcome;
  return out;
}

PdfPageAnswer pageFailure(PdfPageAnswer::Outcome outcome) {
  PdfPageAnswer out;
  out.outcome = outcome;
  return out;
}

}  // namespace

PdfDocumentApart::PdfDocumentApart(std::chrono::milliseconds limit, QObject* parent) : QObject(parent), limit_(limit) {
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  // One timer serves whichever request is pending. open and draw start it, take and end stop it.
  connect(timer_, &QTimer::timeout, this, [this] { end(PdfPageAnswer::Outcome::timedOut); });
}

PdfDocumentApart::~PdfDocumentApart() {
  if (process_) {
    // Cut off first, so that the finished signal caused by the kill can't call back into an object
    // being destroyed.
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(10000);  // at once after a kill
  }
  // A request still waiting gets no answer: its promise breaks.
}

engine::Future<PdfOpenAnswer> PdfDocumentApart::open(QByteArray pdf) {
  engine::Promise<PdfOpenAnswer> promise;
  engine::Future<PdfOpenAnswer> future = promise.future();
  // process_ is never set back to null, so a second open is refused even after the first has
  // failed. The refusal repeats the final outcome if there is one.
  if (process_ || ended_) {
    promise.setValue(openFailure(ended_.value_or(PdfPageAnswer::Outcome::unreadable)));
    return future;
  }
  process_ = new QProcess(this);
  process_->setProgram(QCoreApplication::applicationFilePath());
  process_->setArguments({QString::fromLatin1(kPagesFlag)});
  process_->setStandardErrorFile(QProcess::nullDevice());
  connect(process_, &QProcess::readyReadStandardOutput, this, [this] {
    received_ += process_->readAllStandardOutput();
    take();
  });
  connect(process_, &QProcess::finished, this, [this] {
    // The last output can arrive together with the exit, as with a document of 0 pages. It is
    // taken first so that a complete answer still counts, and only then does the exit end the
    // document.
    received_ += process_->readAllStandardOutput();
    take();
    end(PdfPageAnswer::Outcome::unreadable);
  });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A process that never started emits no finished signal, so this case needs its own way to
    // end. Other errors are left to finished and the timer.
    if (error == QProcess::FailedToStart) end(PdfPageAnswer::Outcome::unreadable);
  });
  pending_ = std::make_unique<Pending>();
  // Both closures hold the same promise, and only one of them may settle it. take drops the pair
  // after an answer, and end moves it out before calling fail.
  pending_->fail = [promise](PdfPageAnswer::Outcome outcome) mutable { promise.setValue(openFailure(outcome)); };
  pending_->finish = [this, promise](const QByteArray& in) mutable -> qsizetype {
    quint32 header[2];
    if (in.size() < qsizetype(sizeof header)) return 0;
    std::memcpy(header, in.constData(), sizeof header);
    // The count is bounded before it is used as a size: 1 << 20 pages make at most 8 MiB of floats
    // to wait for.
    if (header[0] != kSizesMagic || header[1] > quint32(1 << 20)) {
      return -1;
    }
    const qsizetype full = qsizetype(sizeof header) + qsizetype(header[1]) * 2 * qsizetype(sizeof(float));
    if (in.size() < full) return 0;
    PdfOpenAnswer out;
    for (quint32 i = 0; i < header[1]; ++i) {
      float points[2];
      std::memcpy(points, in.constData() + sizeof header + i * sizeof points, sizeof points);
      // These numbers come from the child and reach the caller as page sizes, so NaN, infinite,
      // negative or huge values reject the whole answer.
      if (!std::isfinite(points[0]) || !std::isfinite(points[1]) || points[0] < 0 || points[1] < 0 ||
          points[0] > 1e6f || points[1] > 1e6f) {
        return -1;
      }
      out.pageSizes.emplace_back(points[0], points[1]);
    }
    out.outcome = out.pageSizes.empty() ? PdfPageAnswer::Outcome::unreadable : PdfPageAnswer::Outcome::drawn;
    // Lets draw accept requests. With 0 pages it stays false, and the outcome is unreadable
    // although the answer was well-formed.
    opened_ = !out.pageSizes.empty();
    promise.setValue(std::move(out));
    return full;
  };
  // Runs from before the start, so the limit covers starting, sending the document, loading it and
  // answering.
  timer_->start(limit_);
  const quint64 length = quint64(pdf.size());
  process_->start(QIODevice::ReadWrite);
  process_->write(reinterpret_cast<const char*>(&length), sizeof length);
  process_->write(pdf);
  return future;
}

engine::Future<PdfPageAnswer> PdfDocumentApart::draw(int index, QSize size) {
  engine::Promise<PdfPageAnswer> promise;
  engine::Future<PdfPageAnswer> future = promise.future();
  // pending_ keeps this to one request at a time. The upper bound of index is checked by the
  // child, which exits on a page past the last and so ends the whole document.
  if (!opened_ || ended_ || pending_ || index < 0 || size.width() < 1 || size.width() > kMaxPageWidth ||
      size.height() < 1 || size.height() > kMaxPageHeight) {
    promise.setValue(pageFailure(ended_.value_or(PdfPageAnswer::Outcome::unreadable)));
    return future;
  }
  pending_ = std::make_unique<Pending>();
  pending_->fail = [promise](PdfPageAnswer::Outcome outcome) mutable { promise.setValue(pageFailure(outcome)); };
  pending_->finish = [this, promise, index, size](const QByteArray& in) mutable -> qsizetype {
    // The length is known from the request alone: 1000 by 1000 pixels make 16 + 4000000 bytes.
    // Nothing is parsed until that many have arrived.
    const qsizetype full = qsizetype(4 * sizeof(quint32)) + qsizetype(size.width()) * size.height() * 4;
    if (in.size() < full) return 0;
    quint32 header[4];
    std::memcpy(header, in.constData(), sizeof header);
    // The second word must repeat the index asked for. Here it is no page count, so pageCount
    // stays 0 in these answers.
    if (header[0] != kAnswerMagic || header[1] != quint32(index) || header[2] != quint32(size.width()) ||
        header[3] != quint32(size.height())) {
      return -1;
    }
    PdfPageAnswer out;
    out.page = QImage(size, QImage::Format_ARGB32);
    if (out.page.isNull()) {
      return -1;
    }
    const char* rows = in.constData() + sizeof header;
    for (int y = 0; y < size.height(); ++y)
      std::memcpy(out.page.scanLine(y), rows + qsizetype(y) * size.width() * 4, size_t(size.width()) * 4);
    out.outcome = PdfPageAnswer::Outcome::drawn;
    promise.setValue(std::move(out));
    return full;
  };
  const quint32 request[3] = {quint32(index), quint32(size.width()), quint32(size.height())};
  timer_->start(limit_);
  process_->write(reinterpret_cast<const char*>(request), sizeof request);
  return future;
}

// Runs after every piece of output. While finish gives 0 the bytes stay in received_ and the timer
// keeps running, so a slow trickle does not extend the limit.
void PdfDocumentApart::take() {
  if (!pending_ || ended_) return;
  const qsizetype used = pending_->finish(received_);
  if (used < 0) end(PdfPageAnswer::Outcome::unreadable);
  if (used <= 0) return;
  timer_->stop();
  // Read now, while the child is still running and its entry under /proc exists.
  notePeakMemory();
  received_.remove(0, used);
  pending_.reset();
  // The child speaks only when asked.
  if (!received_.isEmpty()) end(PdfPageAnswer::Outcome::unreadable);
}

void PdfDocumentApart::notePeakMemory() {
  if (!process_ || process_->processId() <= 0) return;
  QFile status(QStringLiteral("/proc/%1/status").arg(process_->processId()));
  if (!status.open(QIODevice::ReadOnly)) return;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:"))
      childPeak_ = std::max(childPeak_, line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024);
}

void PdfDocumentApart::end(PdfPageAnswer::Outcome outcome) {
  // The first outcome stays. The kill below makes the process finish, and that later call with
  // unreadable must not replace a timedOut.
  if (ended_) return;
  ended_ = outcome;
  timer_->stop();
  received_.clear();
  notePeakMemory();
  if (process_) process_->kill();
  // Moved out before fail runs, so busy() is already false by then and the request can't be failed
  // twice.
  if (std::unique_ptr<Pending> pending = std::move(pending_)) pending->fail(outcome);
}

// Returns a reference, so assigning to the result changes the limit for the whole process.
std::chrono::milliseconds& pdfWorkerTimeLimit() {
  static std::chrono::milliseconds limit = 20s;
  return limit;
}

std::shared_ptr<KeyValueStore>& pdfHangMarks() {
  static std::shared_ptr<KeyValueStore> store = PreferenceKeyValueStore::instance();
  return store;
}

// An empty id, no store and a missing mark all count as not hung, so in doubt the PDF is tried.
bool pdfRenderHung(const QString& itemId) {
  const std::shared_ptr<KeyValueStore>& store = pdfHangMarks();
  return !itemId.isEmpty() && store && store->getBool(kHungPrefix + itemId).value_or(false);
}

void markPdfRenderHung(const QString& itemId) {
  const std::shared_ptr<KeyValueStore>& store = pdfHangMarks();
  if (itemId.isEmpty() || !store) return;
  // The mark is stored without waiting. result() is called only to rethrow a stored error, so that
  // a failed write is reported and goes no further.
  store->setBool(kHungPrefix + itemId, true).then(nullptr, [](const engine::Future<bool>& stored) {
    try {
      stored.result();
    } catch (...) {
      engine::reportFailure(QStringLiteral("documents.pdfHangMark"), std::current_exception());
    }
  });
}

}  // namespace orlimar
