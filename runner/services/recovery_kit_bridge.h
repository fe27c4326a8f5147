#pragma once

// The runner's end of "orlimar/recovery_kit" (spelled in
// security/recovery_kit_channel.h): renders the recovery kit PDF
// from what the application sends, prints it, saves it where the user
// chooses, hands it to the desktop (the share sheet) and reads recovery QR
// codes back from a PDF or picture the user picks.
//
//   auto bridge = std::make_shared<RecoveryKitBridge>(window);
//   channel.setMethodCallHandler([bridge](engine::MethodCall c) { return bridge->handle(std::move(c)); });
//
// One presentation (print, save, share or read) at a time; "document" and
// "cancel" are served in any state. Every panel, dialog and sheet is ended
// when the user's session stops being the active one. Refused calls answer
// the error "recovery_export" with a short reason as details; outcomes are
// strings. Rendering, writing, printing and reading run on worker threads;
// everything else on the UI thread.

#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "security/recovery_kit_channel.h"

#include <QFileDialog>
#include <QPrintDialog>

class QPrinter;

namespace orlimar {

// The gate a save's writer passes once, before it writes: the UI thread
// closes it when the operation is cancelled.
class RecoveryKitWriteGate {
 public:
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

class RecoveryKitShareSheet;
class VaultShareSheet;

class RecoveryKitBridge : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxNameChars = 99;
  // How long a share folder handed to the desktop is kept for the
  // receiving application.
  static constexpr std::chrono::seconds kShareKeep{600};

  explicit RecoveryKitBridge(QWidget* window, QObject* parent = nullptr);
  ~RecoveryKitBridge() override;

  // The channel entry.
  QCoro::Task<engine::Value> handle(engine::MethodCall call);

  // Ends whatever is shown and answers the pending operation "cancelled".
  void cancelPresentation();

  // ---- Seams for the desktop and for tests ------------------------------------------

  // Whether the application is the active one (default: Qt's application state).
  void setActiveProbe(std::function<bool()> probe) { activeProbe_ = std::move(probe); }
  // Hands a file or folder to the desktop and answers whether an application
  // took it (default: engine::UrlOpener::handOverWatched).
  void setDesktopOpener(std::function<engine::Future<bool>(const QUrl&)> opener) { opener_ = std::move(opener); }
  // Where share folders are made (default: the private temporary folder).
  void setShareRoot(std::function<QString()> root) { shareRoot_ = std::move(root); }

  bool isPending() const { return pending_.has_value(); }
  bool readerBusy() const { return readerBusy_; }
  // The dialog or sheet of the operation in progress, if any.
  QFileDialog* fileDialog() const { return fileDialog_.data(); }
  QPrintDialog* printDialog() const { return printDialog_.data(); }
  RecoveryKitShareSheet* shareSheet() const { return shareSheet_.data(); }
  // The share folder of the current share, or the last one handed off.
  QString temporaryFolder() const { return temporary_; }
  QStringList handedOffFolders() const;

 private slots:
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  struct Request {
    QString id;
    QByteArray bytes;
    QString name;
  };

  engine::Future<engine::Value> dispatch(const engine::MethodCall& call);
  engine::Future<engine::Value> renderDocument(const engine::Value& arguments);
  engine::Future<engine::Value> begin(const QString& id);
  void print(Request request);
  void save(Request request);
  void share(Request request);
  void presentReader(const QString& id);
  void startReading(const QString& id, const QString& path);

  // Delivers an outcome once; later ones for the same operation are dropped.
  void finish(const engine::Value& value, bool keepTemporary = false);
  bool isCurrent(const QString& id) const { return pending_.has_value() && operationID_ == id; }
  bool windowUsable() const;
  bool isActive() const;
  void forget(Request& request);
  void keepHandedOff(const QString& folder);
  void removeFolder(const QString& folder);

  QPointer<QWidget> window_;
  std::optional<engine::Promise<engine::Value>> pending_;
  std::shared_ptr<RecoveryKitWriteGate> saveGate_;
  QString operationID_;
  QString temporary_;
  bool readerBusy_ = false;
  bool settling_ = false;
  bool cancellationRequested_ = false;
  QPointer<QFileDialog> fileDialog_;
  QPointer<QPrintDialog> printDialog_;
  std::shared_ptr<QPrinter> printer_;
  QPointer<RecoveryKitShareSheet> shareSheet_;
  QByteArray held_;  // the bytes of the presentation in progress

  struct HandedOff {
    QString folder;
    engine::TimerHandle removal;
  };
  std::vector<std::unique_ptr<HandedOff>> handedOff_;

  std::function<bool()> activeProbe_;
  std::function<engine::Future<bool>(const QUrl&)> opener_;
  std::function<QString()> shareRoot_;
};

// The application's share sheet (VaultShareSheet) for the kit's file: its
// name and the ways to hand it on (open it in its default application, copy
// it for pasting elsewhere), over a dimmed window. Choosing reports the
// choice once.
class RecoveryKitShareSheet : public QWidget {
  Q_OBJECT

 public:
  enum class Choice { open, copy, dismissed };

  RecoveryKitShareSheet(const QString& fileName, QWidget* window);

  // Ends the sheet as if dismissed (no report after a choice).
  void dismiss();

 signals:
  void chosen(orlimar::RecoveryKitShareSheet::Choice choice);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void choose(Choice choice);
  bool done_ = false;
  VaultShareSheet* card_ = nullptr;
};

}  // namespace orlimar
