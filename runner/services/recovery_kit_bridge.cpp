/*
 * Serves the recovery kit calls of the channel: draws the kit's PDF, prints, saves or shares one,
 * and reads QR codes back from a chosen file. dispatch() checks a call and refuses it by throwing;
 * print, save, share and read then run as a single pending operation whose promise is made by
 * begin() and settled by finish(). Dialogs stay on the bridge's side while slow work goes to the
 * global thread pool, and late results are matched against the operation's id before they count.
 * Drawing a document stays outside that state. Cancelling, a session switch and the destructor
 * settle a pending operation as cancelled.
 */
#include "services/recovery_kit_bridge.h"

#include "import/private_temporaries.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPdfDocument>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "engine/platform/fd_io.h"
#include "engine/platform/paths.h"
#include "engine/platform/url_opener.h"
#include "engine/ui/secret_text.h"
#include "l10n/locale_scope.h"
#include "l10n/app_localizations.h"
#include "security/recovery_kit_channel.h"
#include "services/recovery_kit_document.h"
#include "services/recovery_qr_reader.h"
#include "shell/dialogs/share_sheet.h"

namespace orlimar {

namespace {

namespace key = recovery_kit_channel::key;
namespace reply = recovery_kit_channel::reply;

using engine::Value;

const QString kErrorCode = QStringLiteral("recovery_export");
const QString kErrorMessage = QStringLiteral("Recovery kit operation unavailable");

// Code and message are the same for every refusal; only the details string tells them apart. It
// must not return, because dispatch() dereferences pointers and the optional id right after the
// checks that call it.
[[noreturn]] void refuse(const char* details) {
  throw engine::PlatformException(kErrorCode, kErrorMessage, Value(details));
}

// Counts characters as a reader sees them, not UTF-16 units: "e" followed by a combining accent is
// two QChars but one grapheme. Empty text gives 0.
int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

// Demands a map whose keys are all strings, so one stray key of another type rejects the whole
// call. The id must be exactly 32 graphemes long; its alphabet is not checked.
std::optional<QString> validId(const Value& arguments) {
  if (!arguments.isMap()) return std::nullopt;
  for (const auto& [key, value] : arguments.toMap()) {
    if (!key.isString()) return std::nullopt;
  }
  const Value* id = arguments.find(key::id);
  if (!id || !id->isString() || graphemeCount(id->toString()) != 32) return std::nullopt;
  return id->toString();
}

// The name becomes a path component in share(), so both kinds of slash are refused. The suffix
// test is case-sensitive and the suffix counts towards the length: "kit.pdf" passes with 7
// graphemes, while "kit.PDF" and "a/kit.pdf" fail.
bool validName(const QString& name) {
  return name.endsWith(QStringLiteral(".pdf")) && !name.contains(QLatin1Char('/')) &&
         !name.contains(QLatin1Char('\\')) && graphemeCount(name) <= RecoveryKitBridge::kMaxNameChars;
}

// Overwrites the buffer itself, also when other handles share it: only for
// bytes whose every holder is done with them.
void zero(QByteArray& bytes) {
  // constData() is deliberate: data() would first detach a shared buffer, and the wipe would then
  // hit a fresh copy and leave the original bytes in memory.
  engine::wipeBytes(const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size()));
  bytes.clear();
}

// A private copy for a worker, which wipes it when done.
QByteArray deepCopy(const QByteArray& bytes) { return QByteArray(bytes.constData(), bytes.size()); }

// Paints every page of a PDF onto the printer, scaled down to fit the
// printable area (never up) and turned when that fits better.
bool printPdf(QByteArray copy, QPrinter& printer) {
  // The QBuffer reads copy in place, so copy must stay untouched until the buffer is closed at the
  // end.
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1) return false;
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  // Caps the rendered bitmap, not the printed size. An A4 page of 595 x 842 points at 300 dpi is
  // 2479 x 3508 pixels, about 35 MB at 4 bytes each; at 1200 dpi it would be sixteen times that.
  const double dpi = std::min(300, printer.resolution());
  bool ok = true;
  for (int page = 0; page < document.pageCount() && ok; ++page) {
    // QPainter::begin() has already opened the first sheet, so a new one is asked for only from
    // the second page on.
    if (page > 0 && !printer.newPage()) ok = false;
    const QRectF area = printer.pageLayout().paintRectPixels(printer.resolution());
    const QSizeF points = document.pagePointSize(page);
    // True when one of page and paper is landscape and the other is not. A square counts as not
    // landscape.
    const bool turn = (points.width() > points.height()) != (area.width() > area.height());
    const QSizeF pagePixels = points * (printer.resolution() / 72.0);
    const QSizeF oriented = turn ? pagePixels.transposed() : pagePixels;
    // Example at 600 dpi: a 595 x 842 point page is 4958 x 7017 printer pixels. On a printable
    // area of 4800 x 6800 the ratios are 0.968 and 0.969, so the smaller wins and the page is
    // drawn 4800 x 6793, centred. The 1.0 keeps a small page at its natural size.
    const double scale = std::min({1.0, area.width() / oriented.width(), area.height() / oriented.height()});
    const QSizeF drawn = oriented * scale;
    const QImage image = document.render(page, (points * (dpi / 72.0)).toSize());
    if (image.isNull()) {
      ok = false;
      break;
    }
    painter.save();
    painter.translate(QPointF((area.width() - drawn.width()) / 2, (area.height() - drawn.height()) / 2));
    if (turn) {
      // A turn by 90 degrees clockwise about the origin swings the page to the left of it, to
      // negative x. Moving right by the drawn width first brings it back onto the area; the order
      // of the two calls matters.
      painter.translate(drawn.width(), 0);
      painter.rotate(90);
    }
    // The painter's axes are turned as well, so the target rectangle takes the page's own,
    // unturned proportions.
    const QSizeF target = turn ? drawn.transposed() : drawn;
    // A rendered PDF page can have transparent areas where nothing is painted. Laying it on opaque
    // white first keeps the alpha channel away from the printer.
    QImage paper(image.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    {
      // The inner block ends this painter before paper is used as the source of the next draw.
      QPainter onPaper(&paper);
      onPaper.drawImage(0, 0, image);
    }
    painter.drawImage(QRectF(QPointF(0, 0), target), paper);
    painter.restore();
  }
  painter.end();
  buffer.close();
  // The worker lambda in print() holds a handle to this same buffer; zero() overwrites it for
  // both, which is fine as neither reads it again.
  zero(copy);
  return ok;
}

}  // namespace

// ---- Write gate --------------------------------------------------------------------------------

void RecoveryKitWriteGate::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
}

// The save worker asks this from a pool thread while the UI thread may be in cancel(), hence the
// lock on both sides.
bool RecoveryKitWriteGate::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

// ---- Bridge ------------------------------------------------------------------------------------

RecoveryKitBridge::RecoveryKitBridge(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
  // These three are stored as replaceable functions, so the rest of the bridge asks them instead
  // of calling the application state, the URL opener or the paths directly.
  activeProbe_ = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  opener_ = [](const QUrl& url) { return engine::UrlOpener::handOverWatched(url); };
  shareRoot_ = [] { return engine::Paths::current().privateTempDir(); };

  // A switch to another user's session ends every panel and sheet: logind
  // reports our session as no longer active.
  auto bus = QDBusConnection::systemBus();
  // Without a system bus, or when logind knows no session for this process, no watch is set up and
  // the bridge works on without it. The question is asked asynchronously, so construction does not
  // wait for the bus.
  if (bus.isConnected()) {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    ask << static_cast<quint32>(::getpid());
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      const QDBusPendingReply<QDBusObjectPath> reply = *call;
      if (reply.isError()) return;
      // The slot is named by a string that Qt resolves at run time, so renaming it or changing its
      // parameters still compiles but the connection fails. The three types mirror the D-Bus
      // signal: interface name, changed properties, invalidated names.
      QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"), reply.value().path(),
                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("PropertiesChanged"), this,
                                           SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    });
  }
}

// The waiting caller gets its answer before the bridge goes, since no later callback could give
// it. Handed-off folders are removed here even if their keeping time has not run out, and a save
// whose worker has not started yet finds its gate closed.
RecoveryKitBridge::~RecoveryKitBridge() {
  if (saveGate_) saveGate_->cancel();
  if (pending_) {
    pending_->setValue(Value(reply::cancelled));
    pending_.reset();
  }
  if (!temporary_.isEmpty()) removeFolder(temporary_);
  for (const auto& entry : handedOff_) removeFolder(entry->folder);
  zero(held_);
  if (fileDialog_) fileDialog_->deleteLater();
  if (printDialog_) printDialog_->deleteLater();
  if (shareSheet_) shareSheet_->deleteLater();
}

QStringList RecoveryKitBridge::handedOffFolders() const {
  QStringList folders;
  for (const auto& entry : handedOff_) folders << entry->folder;
  return folders;
}

// An unset probe counts as active.
bool RecoveryKitBridge::isActive() const { return !activeProbe_ || activeProbe_(); }

bool RecoveryKitBridge::windowUsable() const { return window_ && window_->isVisible(); }

QCoro::Task<Value> RecoveryKitBridge::handle(engine::MethodCall call) {
  // The checks run in a plain function: g++ 12 miscompiles some of them
  // inside coroutines (temporaries destroyed twice).
  engine::Future<Value> reply = dispatch(call);
  co_return co_await reply;
}

// Order matters here: "document" carries no operation id and is handled before the id check, and
// the remaining methods need a valid id before their name is even looked at. So an unknown method
// with a bad id is refused as "unavailable", and only one with a good id counts as not
// implemented. Exceptions thrown here leave through handle().
engine::Future<Value> RecoveryKitBridge::dispatch(const engine::MethodCall& call) {
  const QString& method = call.method;
  if (method == recovery_kit_channel::method::document) {
    const Value& args = call.arguments;
    bool ok = args.isMap();
    if (ok) {
      for (const auto& [key, value] : args.toMap()) ok = ok && key.isString();
    }
    const Value* logo = ok ? args.find(key::logo) : nullptr;
    const Value* modules = ok ? args.find(key::qrModules) : nullptr;
    const Value* size = ok ? args.find(key::qrSize) : nullptr;
    if (!ok || !logo || !logo->isBytes() || !modules || !modules->isBytes() || !size || !size->isInt())
      refuse("unavailable");
    return renderDocument(args);
  }

  const std::optional<QString> id = validId(call.arguments);
  if (!id) refuse("unavailable");

  if (method == recovery_kit_channel::method::cancel) {
    // A cancel for another id, or with nothing pending, changes nothing and still answers with an
    // empty value, so a cancel that arrives too late is harmless.
    if (pending_ && operationID_ == *id) cancelPresentation();
    return engine::makeReadyFuture(Value());
  }
  if (method == recovery_kit_channel::method::read) {
    // A pending read whose file is already being decoded gives "reader_busy"; an open dialog, or
    // another kind of operation, gives "operation_busy".
    if (pending_) refuse(readerBusy_ ? "reader_busy" : "operation_busy");
    // Reached after a cancelled read: its operation is over, but its worker is still decoding.
    // Print, save and share do not check this flag and may go ahead meanwhile.
    if (readerBusy_) refuse("reader_busy");
    if (!isActive()) refuse("inactive");
    if (!windowUsable()) refuse("window_unavailable");
    if (QApplication::activeModalWidget()) refuse("presentation_busy");
    auto reply = begin(*id);
    presentReader(*id);
    return reply;
  }
  const bool isPrint = method == recovery_kit_channel::method::print;
  const bool isSave = method == recovery_kit_channel::method::save;
  const bool isShare = method == recovery_kit_channel::method::share;
  if (!isPrint && !isSave && !isShare) throw engine::NotImplementedException();

  if (pending_) refuse("unavailable");
  // The PDF must be smaller than the limit, a size equal to it being refused, and must begin with
  // the PDF signature. Nothing else of its structure is checked at this point.
  const Value* bytes = call.arguments.find(key::bytes);
  if (!bytes || !bytes->isBytes() || bytes->toBytes().size() >= kRecoveryKitPdfLimit ||
      !bytes->toBytes().startsWith("%PDF-"))
    refuse("unavailable");
  const Value* name = call.arguments.find(key::name);
  if (!name || !name->isString() || !validName(name->toString())) refuse("unavailable");
  if (!isActive()) refuse("inactive");
  if (!windowUsable()) refuse("window_unavailable");
  if (QApplication::activeModalWidget()) refuse("presentation_busy");

  Request request{*id, bytes->toBytes(), name->toString()};
  // begin() has to come first: print(), save() and share() may finish at once, for instance when
  // the window is gone, and finish() does nothing without a pending promise.
  auto reply = begin(*id);
  if (isPrint) {
    print(std::move(request));
  } else if (isSave) {
    save(std::move(request));
  } else {
    share(std::move(request));
  }
  return reply;
}

// Leaves pending_ alone, so a document can be drawn while a dialog is open. Every string argument
// becomes a field for the drawing code, whatever its key.
engine::Future<Value> RecoveryKitBridge::renderDocument(const Value& arguments) {
  QHash<QString, QString> fields;
  for (const auto& [key, value] : arguments.toMap()) {
    if (value.isString()) fields.insert(key.toString(), value.toString());
  }
  const QByteArray logo = arguments[key::logo].toBytes();
  const QByteArray modules = arguments[key::qrModules].toBytes();
  const qint64 size = arguments[key::qrSize].toInt();
  // Read from the theme here, before the work moves to the pool thread, which gets its own
  // captured copy.
  const KitFonts fonts = KitFonts::fromTheme();
  auto rendered = engine::runOn(*QThreadPool::globalInstance(), [fields, logo, modules, size, fonts] {
    // The range is tested on the 64-bit value, so the cast to int below cannot cut off a huge
    // number into a valid one.
    if (size < kKitMinQrSize || size > kKitMaxQrSize) return std::optional<QByteArray>();
    return drawRecoveryKit(fields, logo, modules, static_cast<int>(size), fonts);
  });
  engine::Promise<Value> reply;
  // An empty result and an exception from the worker end alike, in an "unavailable" error.
  rendered.then(this, [reply](const engine::Future<std::optional<QByteArray>>& done) mutable {
    try {
      std::optional<QByteArray> pdf = done.result();
      if (pdf) {
        reply.setValue(Value(*pdf));
        return;
      }
    } catch (...) {
      // Rendering failed: answered as unavailable below.
    }
    reply.setException(
        std::make_exception_ptr(engine::PlatformException(kErrorCode, kErrorMessage, Value("unavailable"))));
  });
  return reply.future();
}

// Expects no operation to be pending: emplace() would replace an unanswered promise. dispatch()
// checks that before each call.
engine::Future<Value> RecoveryKitBridge::begin(const QString& id) {
  pending_.emplace();
  operationID_ = id;
  settling_ = false;
  cancellationRequested_ = false;
  return pending_->future();
}

// ---- Print -------------------------------------------------------------------------------------

void RecoveryKitBridge::print(Request request) {
  if (!window_) {
    forget(request);
    finish(Value(reply::failed));
    return;
  }
  held_ = deepCopy(request.bytes);  // ours alone, wiped when the operation ends
  forget(request);
  printer_ = std::make_shared<QPrinter>(QPrinter::HighResolution);
  printer_->setDocName(QStringLiteral("Orlimar Recovery Kit"));
  printer_->setPageSize(QPageSize(QPageSize::A4));
  auto* dialog = new QPrintDialog(printer_.get(), window_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  printDialog_ = dialog;
  // The callbacks compare this copy with the running operation, as operationID_ is cleared by
  // finish() and may belong to a newer operation by the time they run.
  const QString id = operationID_;
  connect(dialog, &QDialog::finished, this, [this, id](int result) {
    if (!isCurrent(id)) return;
    printDialog_.clear();
    // cancelPresentation() closes the dialog through reject(), which looks just like the user
    // closing it. The flag is what separates "cancelled" from an incomplete print.
    if (cancellationRequested_) {
      finish(Value(reply::cancelled));
      return;
    }
    // A print the user abandons in the dialog is an incomplete one.
    if (result != QDialog::Accepted) {
      finish(Value(reply::printIncomplete));
      return;
    }
    // The worker shares ownership of the printer, since a cancel during printing makes finish()
    // reset printer_ while pages are still being painted.
    auto printer = printer_;
    // A deep copy is needed because finish() overwrites held_ in place. With a shared buffer, a
    // cancel would zero the PDF under the worker's hands.
    const QByteArray bytes = deepCopy(held_);
    engine::runOn(*QThreadPool::globalInstance(), [printer, bytes] {
      return printPdf(bytes, *printer);
    }).then(this, [this, id](const engine::Future<bool>& done) {
      if (!isCurrent(id)) return;
      bool ok = false;
      try {
        ok = done.result();
      } catch (...) {
        // A print that failed is answered as incomplete.
      }
      finish(Value(cancellationRequested_ ? reply::cancelled : ok ? reply::submitted : reply::printIncomplete));
    });
  });
  dialog->open();
}

// ---- Save --------------------------------------------------------------------------------------

void RecoveryKitBridge::save(Request request) {
  held_ = deepCopy(request.bytes);  // ours alone, wiped when the operation ends
  auto* dialog =
      new QFileDialog(window_, QString(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("PDF (*.pdf)"));
  dialog->setDefaultSuffix(QStringLiteral("pdf"));
  dialog->selectFile(request.name);
  forget(request);
  fileDialog_ = dialog;
  const QString id = operationID_;
  connect(dialog, &QDialog::finished, this, [this, id, dialog](int result) {
    if (!isCurrent(id)) return;
    const QStringList files = dialog->selectedFiles();
    fileDialog_.clear();
    // An accepted dialog still counts as cancelled if the application is no longer active at that
    // moment, so nothing is written after the user has moved away.
    if (result != QDialog::Accepted || files.isEmpty() || files.first().isEmpty() || !isActive()) {
      finish(Value(reply::cancelled));
      return;
    }
    // Shared by the bridge and the worker, so it outlives the reset of saveGate_ in finish(). The
    // worker looks at it once, before writing; a write that has begun runs to its end.
    auto gate = std::make_shared<RecoveryKitWriteGate>();
    saveGate_ = gate;
    const QString path = files.first();
    QByteArray bytes = deepCopy(held_);
    engine::runOn(*QThreadPool::globalInstance(), [gate, path, bytes]() mutable {
      QString outcome;
      if (gate->cancelled()) {
        outcome = QString();  // the cancelling side has answered
      } else {
        try {
          engine::writePrivateFile(path, bytes);  // 0600, like every export
          outcome = reply::saved.toString();
        } catch (const std::exception&) {
          outcome = reply::failed.toString();
        }
      }
      // The captured handle owns a buffer separate from held_, so it has to be wiped here as well,
      // whether the file was written or not.
      zero(bytes);
      return outcome;
    }).then(this, [this, id](const engine::Future<QString>& done) {
      if (!isCurrent(id)) return;
      QString outcome = reply::failed.toString();
      try {
        outcome = done.result();
      } catch (...) {
        // A save that failed is answered as failed.
      }
      // Empty is the worker's sign that the gate was closed before the write; a second answer must
      // not follow.
      if (outcome.isEmpty()) return;
      finish(Value(outcome));
    });
  });
  dialog->open();
}

// ---- Share -------------------------------------------------------------------------------------

void RecoveryKitBridge::share(Request request) {
  // The share copy: a new 0700 folder in the private temporary folder, the
  // file inside readable by this user only.
  QString file;
  try {
    const QString root = shareRoot_();
    const QString folder =
        QDir(root).filePath(QStringLiteral("or_share_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // mkdir() sets the mode in the same step that creates the folder, and fails if the path
    // already exists, so the folder is new and was at no time open to others.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) throw std::runtime_error("share folder");
    // Goes with the window or the vault's lock at the latest.
    trackPrivateCopy(folder);
    // Set before the file is written, so that finish() in the catch below also removes a folder
    // whose write failed halfway.
    temporary_ = folder;
    file = QDir(folder).filePath(request.name);
    engine::writePrivateFile(file, request.bytes);
  } catch (...) {  // the request is answered as failed
    forget(request);
    finish(Value(reply::failed));
    return;
  }
  const QString name = request.name;
  forget(request);
  if (!window_) {
    finish(Value(reply::failed));
    return;
  }
  auto* sheet = new RecoveryKitShareSheet(name, window_);
  shareSheet_ = sheet;
  const QString id = operationID_;
  const QString folder = temporary_;
  connect(sheet, &RecoveryKitShareSheet::chosen, this, [this, id, file, folder](RecoveryKitShareSheet::Choice choice) {
    if (!isCurrent(id)) return;
    shareSheet_.clear();
    switch (choice) {
      case RecoveryKitShareSheet::Choice::open: {
        if (!opener_) {
          finish(Value(reply::failed));
          return;
        }
        // The answer waits for the desktop's opener: a PDF that no
        // application opens is a failed hand-off.
        opener_(QUrl::fromLocalFile(file)).then(this, [this, id, folder](const engine::Future<bool>& opened) {
          if (!isCurrent(id)) return;
          if (opened.exception() || !opened.result()) {
            finish(Value(reply::failed));
            return;
          }
          keepHandedOff(folder);
          finish(Value(reply::handedOff), true);
        });
        return;
      }
      case RecoveryKitShareSheet::Choice::copy: {
        // The clipboard carries a reference to the file, not its contents, so pasting works only
        // as long as the folder exists. That is why this choice keeps the folder too.
        QGuiApplication::clipboard()->setMimeData(fileListMimeData({file}));
        break;
      }
      case RecoveryKitShareSheet::Choice::dismissed:
        finish(Value(reply::cancelled));
        return;
    }
    keepHandedOff(folder);
    // The true stops finish() from deleting the folder, which now belongs to the entry that
    // keepHandedOff() made.
    finish(Value(reply::handedOff), true);
  });
  sheet->show();
  sheet->raise();
  sheet->setFocus();
}

// Each hand-off gets its own entry and timer, so several folders can wait side by side. The timer
// identifies its entry by address, which stays the same when the list grows because the entries
// are held by pointer.
void RecoveryKitBridge::keepHandedOff(const QString& folder) {
  // The receiving application may still read the file after the reply; the
  // folder goes once that time is over, or with the bridge.
  auto entry = std::make_unique<HandedOff>();
  entry->folder = folder;
  HandedOff* raw = entry.get();
  QPointer<RecoveryKitBridge> self(this);
  entry->removal = engine::Clock::instance().singleShot(kShareKeep, [self, raw] {
    if (!self) return;
    self->removeFolder(raw->folder);
    std::erase_if(self->handedOff_, [raw](const auto& e) { return e.get() == raw; });
  });
  handedOff_.push_back(std::move(entry));
}

// Does not recurse: it deletes the files directly inside and then the folder, and rmdir() succeeds
// only on an empty one. An empty path is ignored, and tracking ends before the checks on the
// folder's name.
void RecoveryKitBridge::removeFolder(const QString& folder) {
  if (folder.isEmpty()) return;
  untrackPrivateCopy(folder);
  QDir dir(folder);
  // Only our own share folders, and never through a link.
  if (!QFileInfo(folder).fileName().startsWith(QStringLiteral("or_share_")) || QFileInfo(folder).isSymLink()) return;
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    QFile::remove(entry.absoluteFilePath());
  }
  dir.rmdir(folder);
}

// ---- Read --------------------------------------------------------------------------------------

void RecoveryKitBridge::presentReader(const QString& id) {
  auto* dialog =
      new QFileDialog(window_, QString(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(
      QStringLiteral("PDF, images (*.pdf *.png *.jpg *.jpeg *.webp *.gif *.bmp *.tif *.tiff *.heic *.heif)"));
  fileDialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this, id, dialog](int result) {
    if (!isCurrent(id)) return;
    const QStringList files = dialog->selectedFiles();
    fileDialog_.clear();
    if (result != QDialog::Accepted || files.isEmpty() || files.first().isEmpty() || !isActive()) {
      finish(Value(reply::cancelled));
      return;
    }
    startReading(id, files.first());
  });
  dialog->open();
}

void RecoveryKitBridge::startReading(const QString& id, const QString& path) {
  // Stays set until the worker returns, even if the operation is cancelled meanwhile, so two files
  // are never decoded at once.
  readerBusy_ = true;
  const QUrl url = QUrl::fromLocalFile(path);
  engine::runOn(*QThreadPool::globalInstance(), [url]() -> std::optional<QStringList> {
    try {
      return readRecoveryQr(url);
    } catch (...) {
      return std::nullopt;  // every failure, oversized included, means no codes
    }
  }).then(this, [this, id](const engine::Future<std::optional<QStringList>>& done) {
    // Must come before the id check. A cancelled read returns at that check, and the flag would
    // otherwise stay set and block every later read.
    readerBusy_ = false;
    if (!isCurrent(id)) return;
    std::optional<QStringList> codes;
    try {
      codes = done.result();
    } catch (...) {
      // A read that failed is answered as unreadable below.
    }
    // Only a missing result is unreadable; an empty list of codes is answered as a normal reply
    // with no codes.
    if (!codes) {
      finish(Value(reply::unreadable));
      return;
    }
    finish(Value::map({{key::codes, Value(*codes)}}));
  });
}

// ---- Ending ------------------------------------------------------------------------------------

void RecoveryKitBridge::cancelPresentation() {
  // The flag must be set before the dialogs are rejected, because their finished handlers run
  // inside reject() and read it. Those handlers usually settle the operation themselves; the last
  // line covers the case where no dialog is open and only a worker is running, and does nothing
  // otherwise.
  if (pending_) cancellationRequested_ = true;
  if (saveGate_) saveGate_->cancel();
  if (fileDialog_) fileDialog_->reject();
  if (shareSheet_) shareSheet_->dismiss();
  if (printDialog_) printDialog_->reject();
  if (pending_) finish(Value(reply::cancelled));
}

// The first answer wins: later calls find no pending promise and return. settling_ additionally
// turns away a call that comes in while the state is being torn down.
void RecoveryKitBridge::finish(const Value& value, bool keepTemporary) {
  if (!pending_ || settling_) return;
  settling_ = true;
  // The reply goes once the operation's dialog has closed: its own
  // finished signal has run, so the next turn of the event loop is enough.
  engine::Promise<Value> reply = *pending_;
  pending_.reset();
  operationID_.clear();
  if (!keepTemporary && !temporary_.isEmpty()) removeFolder(temporary_);
  // Cleared in both cases, so that the next operation cannot remove a folder that was handed off.
  temporary_.clear();
  if (fileDialog_) fileDialog_->deleteLater();
  if (printDialog_) printDialog_->deleteLater();
  if (shareSheet_) shareSheet_->deleteLater();
  fileDialog_.clear();
  printDialog_.clear();
  shareSheet_.clear();
  printer_.reset();
  saveGate_.reset();
  zero(held_);
  settling_ = false;
  cancellationRequested_ = false;
  // Comes last, on a local handle to the promise: code that resumes on the reply finds the bridge
  // idle and can start the next operation.
  reply.setValue(value);
}

// Drops the handles without wiping, since other holders, such as the call's arguments, may still
// use the same buffer.
void RecoveryKitBridge::forget(Request& request) {
  request.bytes.clear();  // held_ keeps the one copy until the operation ends
  request.name.clear();
}

// Only a change of "Active" to false cancels; updates that leave it out, or set it to true, are
// ignored.
void RecoveryKitBridge::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                 const QStringList&) {
  if (interface != QLatin1String("org.freedesktop.login1.Session")) return;
  const auto active = changed.constFind(QStringLiteral("Active"));
  if (active != changed.cend() && !active->toBool()) cancelPresentation();
}

// ---- Share sheet -------------------------------------------------------------------------------

RecoveryKitShareSheet::RecoveryKitShareSheet(const QString& fileName, QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("recovery-share-sheet"));
  setAttribute(Qt::WA_DeleteOnClose);
  setGeometry(window->rect());
  // Lets the sheet follow the window's size, as it is placed by hand and not by a layout.
  window->installEventFilter(this);

  // The application's own share sheet, without "save": the kit has its own save.
  card_ = new VaultShareSheet(fileName, {ShareSheetChoice::open, ShareSheetChoice::copy}, this);
  card_->setMaximumWidth(380);
  connect(card_, &VaultShareSheet::chosen, this, [this](ShareSheetChoice choice) {
    switch (choice) {
      case ShareSheetChoice::open:
        choose(Choice::open);
        return;
      case ShareSheetChoice::copy:
        choose(Choice::copy);
        return;
      // Neither is a hand-off, so both end as dismissed. The card is not offered "save", but the
      // switch still has to cover it.
      case ShareSheetChoice::save:
      case ShareSheetChoice::dismissed:
        break;
    }
    choose(Choice::dismissed);
  });
  // The bridge gives focus to the sheet; the proxy passes it on to the card, where the buttons
  // are.
  setFocusProxy(card_);

  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  outer->addWidget(card_, 0, Qt::AlignHCenter);
  outer->addStretch();
}

void RecoveryKitShareSheet::dismiss() { choose(Choice::dismissed); }

// Emits at most one choice, whichever of button, Escape or dismiss() comes first. The signal goes
// out before close(), so its receivers still find the sheet alive; closing then deletes it.
void RecoveryKitShareSheet::choose(Choice choice) {
  if (done_) return;
  done_ = true;
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  emit chosen(choice);
  close();
}

void RecoveryKitShareSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Dims the window behind the card with black at 115 of 255, about 45 percent.
  painter.fillRect(rect(), QColor(0, 0, 0, 115));
}

// Only watches: the resize is passed on, so the window still handles it.
bool RecoveryKitShareSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void RecoveryKitShareSheet::keyPressEvent(QKeyEvent* event) {
  // Focus sits on the card, so a key arrives here only when the card has left it unhandled.
  if (event->key() == Qt::Key_Escape) {
    choose(Choice::dismissed);
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace orlimar
