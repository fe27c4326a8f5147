#include "documents/pdf_worker.h"

#include "engine/async/spawn.h"
#include "engine/platform/fd_io.h"
#include "settings/key_value_store.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPdfDocument>
#include <QProcess>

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

namespace orlimar {

namespace {

using namespace std::chrono_literals;

// The child is this program started with this first argument.
constexpr char kWorkerFlag[] = "--orlimar-pdf-first-page";
constexpr int kMaxPageHeight = 8192;
constexpr int kMaxPageWidth = 8192;
constexpr quint32 kAnswerMagic = 0x4F504447;  // "OPDG"
const QString kHungPrefix = QStringLiteral("pdfhung_");

// ---- the child

bool readAll(int fd, QByteArray& out) {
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

int drawInChild(int width) {
  QByteArray pdf;
  if (width < 1 || width > kMaxPageWidth || !readAll(STDIN_FILENO, pdf)) return 2;
#if !defined(__SANITIZE_ADDRESS__)
  // A file that asks for endless memory ends this process, not the machine.
  // (AddressSanitizer reserves more address space than this at its start.)
  const rlim_t cap = rlim_t(1) << 30;
  const rlimit limit{cap + static_cast<rlim_t>(pdf.size()), cap + static_cast<rlim_t>(pdf.size())};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
  int pageCount = 0;
  const QImage page = drawFirstPdfPage(pdf, width, &pageCount).convertToFormat(QImage::Format_ARGB32);
  if (page.isNull() || page.width() != width) return 4;
  const int height = page.height();
  const quint32 header[4] = {kAnswerMagic, static_cast<quint32>(pageCount), static_cast<quint32>(width),
                             static_cast<quint32>(height)};
  if (!engine::writeAll(STDOUT_FILENO, QByteArrayView(reinterpret_cast<const char*>(header), sizeof header)))
    return 6;
  for (int y = 0; y < height; ++y) {
    const QByteArrayView row(reinterpret_cast<const char*>(page.constScanLine(y)), qsizetype(width) * 4);
    if (!engine::writeAll(STDOUT_FILENO, row)) return 6;
  }
  return 0;
}

// Runs before main: a child does its one page and ends without starting
// anything of the application.
__attribute__((constructor)) void pdfWorkerEntry(int argc, char** argv, char**) {
  if (argc == 3 && argv && std::strcmp(argv[1], kWorkerFlag) == 0) ::_exit(drawInChild(std::atoi(argv[2])));
}

// ---- the parent

PdfPageAnswer parseAnswer(const QByteArray& out, int width) {
  PdfPageAnswer answer;
  quint32 header[4];
  if (out.size() < qsizetype(sizeof header)) return answer;
  std::memcpy(header, out.constData(), sizeof header);
  const qint64 height = header[3];
  if (header[0] != kAnswerMagic || header[2] != quint32(width) || height < 1 || height > kMaxPageHeight ||
      header[1] < 1 || header[1] > quint32(INT_MAX) || out.size() != qsizetype(sizeof header) + qsizetype(width) * height * 4)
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

QCoro::Task<PdfPageAnswer> drawApart(QByteArray pdf, int width, std::chrono::milliseconds limit) {
  PdfPageAnswer unreadable;
  if (width < 1 || width > kMaxPageWidth) co_return unreadable;
  auto process = std::make_unique<QProcess>();
  process->setProgram(QCoreApplication::applicationFilePath());
  process->setArguments({QString::fromLatin1(kWorkerFlag), QString::number(width)});
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QIODevice::ReadWrite);
  const bool started = co_await qCoro(*process).waitForStarted(limit);
  if (!started) co_return unreadable;
  process->write(pdf);
  pdf.clear();
  process->closeWriteChannel();
  const bool finished = co_await qCoro(*process).waitForFinished(limit);
  if (!finished) {
    process->kill();
    co_await qCoro(*process).waitForFinished(10s);
    PdfPageAnswer timedOut;
    timedOut.outcome = PdfPageAnswer::Outcome::timedOut;
    co_return timedOut;
  }
  if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) co_return unreadable;
  co_return parseAnswer(process->readAllStandardOutput(), width);
}

}  // namespace

QImage drawFirstPdfPage(const QByteArray& pdf, int width, int* pageCount) {
  if (width < 1 || width > kMaxPageWidth) return {};
  QBuffer buffer;
  buffer.setData(pdf);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QPdfDocument document;
  document.load(&buffer);
  if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1) return {};
  const QSizeF points = document.pagePointSize(0);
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

std::chrono::milliseconds& pdfWorkerTimeLimit() {
  static std::chrono::milliseconds limit = 20s;
  return limit;
}

std::shared_ptr<KeyValueStore>& pdfHangMarks() {
  static std::shared_ptr<KeyValueStore> store = PreferenceKeyValueStore::instance();
  return store;
}

bool pdfRenderHung(const QString& itemId) {
  const std::shared_ptr<KeyValueStore>& store = pdfHangMarks();
  return !itemId.isEmpty() && store && store->getBool(kHungPrefix + itemId).value_or(false);
}

void markPdfRenderHung(const QString& itemId) {
  const std::shared_ptr<KeyValueStore>& store = pdfHangMarks();
  if (itemId.isEmpty() || !store) return;
  store->setBool(kHungPrefix + itemId, true).then(nullptr, [](const engine::Future<bool>& stored) {
    try {
      stored.result();
    } catch (...) {
      engine::reportFailure(QStringLiteral("documents.pdfHangMark"), std::current_exception());
    }
  });
}

}  // namespace orlimar
