#pragma once

// Content that stays shown only while the vault confirms that it may be.
//
//   auto* access = new VaultContentAccess(this);
//   auto* guard = new VaultContentGuard(vault, [this] { return buildEditor(); },
//                                       {.itemId = id, .access = access, .keepMounted = true,
//                                        .managesFocus = true, .onVisible = [this](const QString&) { focusEditor();
//                                        }});
//   ...
//   const quint64 generation = access->generation();
//   if (!co_await access->waitUntilAllowed()) co_return;     // covered and closing
//   const auto bytes = co_await vault->readRange(...);
//   if (!guard || access->generation() != generation) co_return;
//
// VaultContentGuard covers its content until the vault core confirms that
// the item is still visible, closes its page when the item is gone from
// view, offers a retry when the check itself fails, and keeps input away
// from covered content. It checks again on every privacy notice for its
// vault. Content opened while hidden access holds is shown without a check
// (the hidden scope covers it); outside hidden viewing only an item that the
// vault still lists as an ordinary visible one is shown.
//
// VaultSourceAccess bundles, for gallery and map actions that span several
// waits, a hidden-access token, the privacy lock and the caller's own source
// test into one test and one change signal. UI thread only.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "vault/bridge/bridge_records.h"

class QLineEdit;
class QPlainTextEdit;
class QTextEdit;

namespace orlimar {

class AppVault;
class HiddenMenuAccess;
class VaultContentGuard;

// Lets a content view wait for its guard's verdict. Owned by the content's
// page; several waiters share one pending answer.
class VaultContentAccess final : public QObject {
  Q_OBJECT

 public:
  explicit VaultContentAccess(QObject* parent = nullptr) : QObject(parent) {}
  ~VaultContentAccess() override;

  // Detached or denied: false; allowed: true; otherwise the next verdict.
  engine::Future<bool> waitUntilAllowed();
  bool isAllowed() const { return allowed_; }
  bool isDenied() const { return denied_; }
  // Raised whenever the guard starts a new check.
  quint64 generation() const { return generation_; }

 private:
  friend class VaultContentGuard;
  void attach(VaultContentGuard* guard);
  void detach(VaultContentGuard* guard);
  void allow(VaultContentGuard* guard);
  void deny(VaultContentGuard* guard);
  void invalidate(VaultContentGuard* guard);
  void finishPending(bool value);

  VaultContentGuard* guard_ = nullptr;
  bool allowed_ = false;
  bool denied_ = false;
  std::optional<engine::Promise<bool>> pending_;
  quint64 generation_ = 0;
};

struct VaultContentGuardOptions {
  // Empty: nothing to check; the content is shown at once.
  QString itemId{};
  // Builds the content from the freshly checked item (the hidden mode used
  // and the item); with it every validation checks, and keepMounted must be false.
  std::function<QWidget*(std::uint8_t mode, const VaultItem& item)> detailsBuilder{};
  // The hidden mode of the check while hidden access is granted (else 0).
  std::uint8_t hiddenMode = 0;
  VaultContentAccess* access = nullptr;
  // Keep the content alive, hidden and inert, while covered; otherwise it is
  // dropped when covered and built afresh for every check.
  bool keepMounted = false;
  // Give the focused field (and its selection) back after a check.
  bool managesFocus = false;
  std::function<void(const QString& itemId)> onVisible{};
};

class VaultContentGuard final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRetryCardMaxWidth = 460;

  // content builds the content view (called once with keepMounted, else for
  // every generation that shows it).
  VaultContentGuard(std::shared_ptr<AppVault> vault, std::function<QWidget*()> content,
                    VaultContentGuardOptions options, QWidget* parent = nullptr);
  ~VaultContentGuard() override;

  // A new vault or new options: checks again unless nothing that matters changed.
  void reconfigure(std::shared_ptr<AppVault> vault, VaultContentGuardOptions options);

  bool isCovered() const { return covered_; }
  bool isRetrying() const { return retry_; }
  quint64 generation() const { return generation_; }
  // The content view while it exists.
  QWidget* content() const { return content_.data(); }
  // The freshly checked item of the last check (with a details builder).
  const std::optional<VaultItem>& checkedItem() const { return checkedItem_; }
  const QString& itemId() const { return options_.itemId; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void validate();
  QCoro::Task<> check(quint64 generation, QString itemId, std::uint8_t mode);
  void notifyVisible(quint64 generation, const QString& itemId);
  void captureFocus();
  void restoreFocus();
  void cancelPointers();
  void lifecycleChanged();
  void rebuild();
  void showRetryPanel();
  void place();
  bool contentIsAncestorOf(const QObject* object) const;
  bool focusKept() const { return options_.managesFocus && options_.keepMounted; }

  std::shared_ptr<AppVault> vault_;
  std::function<QWidget*()> build_;
  VaultContentGuardOptions options_;

  std::optional<VaultItem> checkedItem_;
  std::uint8_t checkedMode_ = 0;
  bool covered_ = false;
  bool retry_ = false;
  quint64 generation_ = 0;
  bool initialised_ = false;
  std::optional<quint64> deferredVisible_;

  QWidget* host_ = nullptr;  // the guard's own focus holder around the content
  QPointer<QWidget> content_;
  quint64 contentGeneration_ = 0;
  QPointer<QWidget> cover_;
  QPointer<QWidget> retryPanel_;

  QPointer<QWidget> focused_;
  struct Selection {
    QPointer<QObject> editor;
    int start = -1;
    int end = -1;
    QString text;
  };
  std::optional<Selection> selection_;

  // Presses that started on uncovered content, and those cancelled since:
  // the rest of a cancelled press (moves and its release) never reaches the content.
  QHash<int, bool> pressed_;  // button -> cancelled

  engine::Subscription privacySub_;
  engine::Subscription lifecycleSub_;
};

// One test and one change signal for an action that spans several waits.
class VaultSourceAccess final : public QObject {
  Q_OBJECT

 public:
  // The token is captured from element now; sourceTest is the caller's own.
  VaultSourceAccess(QWidget* element, std::function<bool()> sourceTest, QObject* parent = nullptr);
  ~VaultSourceAccess() override;

  // Not disposed, never privacy-locked since creation, and the token may display.
  bool hasAccess() const;
  // hasAccess and the caller's source test.
  bool isAuthorized() const;
  // isAuthorized and the element's source is current.
  bool isCurrent() const;

  // The caller's own change sources: every emission of signal is a change.
  template<typename Sender, typename Signal>
  void addChangeSource(Sender* sender, Signal signal) {
    connect(sender, signal, this, &VaultSourceAccess::changed);
  }

  struct View {
    VaultSourceAccess* changes;  // listen to its changed()
    std::function<bool()> isAuthorized;
    std::function<bool()> isCurrent;
  };
  View view();

  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  void changed();

 private:
  QPointer<QWidget> element_;
  std::function<bool()> sourceTest_;
  std::shared_ptr<HiddenMenuAccess> token_;
  bool locked_ = false;
  bool disposed_ = false;
  engine::Subscription lockSub_;
};

}  // namespace orlimar
