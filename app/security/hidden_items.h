#pragma once

// Hidden items: the visibility the open vault shell shows, who may read
// hidden items, and how pages, menus and exports follow that access.
//
// An item is hidden when the vault core marks it so, or, without a mark,
// when its name starts with ".". Ordinary views leave hidden items out; the
// user shows them beside the others (include) or alone (only) behind a
// sensitive lease, and the choice lasts only as long as the lease.
//
//   // the vault shell
//   session_ = new HiddenViewSession(vault, this);
//   session_->bindSettings(settings);
//   bindHiddenScope(content, session_);         // a fresh scope after every change
//   co_await session_->request(this, HiddenVisibility::include);
//
//   // a page that shows vault content
//   nav->push(hiddenRoute(this, new DocumentPage(...)));
//
//   // a menu or action that waits
//   auto access = HiddenMenuAccess::capture(this);
//   co_await something;
//   if (!access->allowed()) co_return;
//
// Readers look the nearest HiddenScope up; they never keep it beyond the
// tests it hands out. UI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "engine/ui/route.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;
class SensitiveLease;
class SettingsController;

// In this order: its position is the hidden mode of the vault core's
// visible-item queries (0 exclude, 1 include, 2 only).
enum class HiddenVisibility { exclude, include, only };

inline std::uint8_t hiddenModeOf(HiddenVisibility visibility) { return static_cast<std::uint8_t>(visibility); }

// The vault core's effective flag when present, else whether the stored name
// starts with "." (case-sensitive).
bool itemIsHidden(const VaultItem& item);
// include: every item; only: hidden items; exclude: items that are not hidden.
bool hiddenItemMatchesVisibility(const VaultItem& item, HiddenVisibility visibility);

// ---- The session of one vault shell -------------------------------------------------------

class HiddenViewSession final : public QObject {
  Q_OBJECT

 public:
  explicit HiddenViewSession(std::shared_ptr<AppVault> vault, QObject* parent = nullptr);
  ~HiddenViewSession() override;

  // exclude applies at once (a lease that is not valid is revoked, a valid
  // one kept for a later include); include and only need a valid lease or a
  // new authorisation, and apply only if no newer request came, the session
  // lives and the lease is still valid. Answers whether it applied.
  engine::Future<bool> request(QWidget* context, HiddenVisibility visibility);

  HiddenVisibility visibility() const { return visibility_; }
  // Not disposed, visibility not exclude, and the lease valid.
  bool allowed() const;
  // A test that holds while allowed and no loss of access happened since the
  // capture; once false it stays false.
  std::function<bool()> captureAccess() const;
  // The hidden mode a query may use now: the visibility while allowed, else
  // exclude (0).
  std::uint8_t queryMode() const;

  // Follows controller's verification time as the lease duration (a changed
  // time ends hidden viewing). The same controller again does nothing.
  void bindSettings(SettingsController* controller);

  // Final, without notification.
  void dispose();
  bool isDisposed() const { return disposed_; }

  SensitiveLease* lease() const { return lease_; }
  std::shared_ptr<AppVault> vault() const { return vault_.lock(); }
  const AppVault* vaultIdentity() const { return vaultId_; }

 signals:
  void changed();

 private:
  QCoro::Task<bool> runRequest(QPointer<QWidget> context, HiddenVisibility visibility);
  void leaseChanged();
  void settingsChanged();

  std::weak_ptr<AppVault> vault_;
  const AppVault* vaultId_;
  SensitiveLease* lease_;
  QPointer<SettingsController> settings_;
  QMetaObject::Connection settingsConnection_;
  HiddenVisibility visibility_ = HiddenVisibility::exclude;
  quint64 requestGen_ = 0;
  // shared with the tests captureAccess hands out
  std::shared_ptr<quint64> accessGen_ = std::make_shared<quint64>(0);
  bool disposed_ = false;
};

// ---- The inherited scope ---------------------------------------------------------------------

// What every view below the shell learns: the session, whether hidden items
// are shown, and whether access still holds. A scope never changes; a new
// one replaces it on every change of the session.
class HiddenScope final : public HiddenAccessScope, public std::enable_shared_from_this<HiddenScope> {
 public:
  HiddenScope(HiddenViewSession* session, bool active, std::function<bool()> canAccess);

  HiddenViewSession* session() const { return session_.data(); }
  bool active() const { return active_; }
  // False without a test.
  bool canAccess() const;
  // The test itself, for copies of this scope.
  const std::function<bool()>& accessTest() const { return canAccess_; }

  bool showsHidden() const override { return active_; }
  bool accessAllowed() const override { return canAccess(); }

  // The nearest scope of widget (itself included), or null.
  static std::shared_ptr<HiddenScope> of(const QWidget* widget);
  // Makes host provide scope to its descendants (host keeps it alive).
  static void provide(QWidget* host, std::shared_ptr<HiddenScope> scope);

 private:
  QPointer<HiddenViewSession> session_;
  bool active_;
  std::function<bool()> canAccess_;
};

// Places a scope of session on host now and a fresh one after every
// notification of the session: active while the visibility is not exclude,
// with a new captureAccess test each time.
void bindHiddenScope(QWidget* host, HiddenViewSession* session);

// ---- Pages ---------------------------------------------------------------------------------------

// page itself when context has no active scope; otherwise a view that shows
// page under a copy of the opener's scope and replaces it, for good, with
// the privacy cover once the opener's access test fails (also when access is
// granted again later).
QWidget* protectHiddenPage(QWidget* context, QWidget* page);
// The fade-through page route around protectHiddenPage(context, page).
std::unique_ptr<engine::Route> hiddenRoute(QWidget* context, QWidget* page, bool edgeOnly = false);

// The cover shown in place of content that may no longer be shown: the
// application's privacy cover (PrivacyCover).
QWidget* makeHiddenCover(QWidget* parent = nullptr);
// Whether widget is such a cover (tests and the guard).
bool isHiddenCover(const QWidget* widget);

// ---- Exports and shares --------------------------------------------------------------------------

// For an export or share that starts now: false once context is gone; true
// when no active scope was found at capture; else the captured scope's test.
std::function<bool()> hiddenExportGuard(QWidget* context);
// Whether a copy may leave the hidden area: true without an active scope;
// otherwise asks (the dialog follows its source) and answers the access
// test after a confirmation.
engine::Future<bool> confirmHiddenExport(QWidget* context, std::function<void(engine::Route*)> onRoute = {});

// ---- Menu and dialog access ------------------------------------------------------------------------

// A token captured from the nearest scope before a menu, dialog, sheet or
// long action opens. It lapses for good once access is lost; boundaries
// holding it close their route.
class HiddenMenuAccess final : public QObject, public SourceAccess {
  Q_OBJECT

 public:
  static std::shared_ptr<HiddenMenuAccess> capture(QWidget* context);
  ~HiddenMenuAccess() override;

  // SourceAccess
  bool isActive() const override { return active_; }
  bool allowed() override;
  bool isDisposed() const override { return disposed_; }
  void dispose() override;

  bool isLapsed() const { return lapsed_; }
  bool isFinished() const { return finished_; }
  // Whether a boundary may still show its content (keeps following access
  // after dispose while a boundary holds the token).
  bool canDisplay();

  // Boundaries holding the token.
  bool attach();
  void detach();

 signals:
  // The token lapsed (once).
  void lapsedChanged();

 private:
  HiddenMenuAccess(QWidget* context, std::shared_ptr<HiddenScope> scope);
  void sessionChanged();
  void finishDisposal();

  QPointer<QWidget> context_;
  std::shared_ptr<HiddenScope> scope_;
  bool active_ = false;
  bool lapsed_ = false;
  bool lapseNotified_ = false;
  bool finished_ = false;
  bool disposed_ = false;
  int holders_ = 0;
  QMetaObject::Connection sessionConnection_;
};

// Holds content opened under a token: shows it while the token may display
// and, once it may not, hides it and after the next frame runs onLapse, or
// removes the enclosing route when there is no onLapse.
class HiddenMenuBoundary final : public QWidget {
  Q_OBJECT

 public:
  HiddenMenuBoundary(std::shared_ptr<HiddenMenuAccess> token, QWidget* child, std::function<void()> onLapse = {},
                     QWidget* parent = nullptr);
  ~HiddenMenuBoundary() override;

  void setToken(std::shared_ptr<HiddenMenuAccess> token);
  const std::shared_ptr<HiddenMenuAccess>& token() const { return token_; }
  QWidget* child() const { return child_.data(); }
  bool isShowingChild() const;

 private:
  void refresh();
  void close();

  std::shared_ptr<HiddenMenuAccess> token_;
  QPointer<QWidget> child_;
  std::function<void()> onLapse_;
  bool attached_ = false;
  bool closing_ = false;
  QMetaObject::Connection tokenConnection_;
};

// Makes captureSourceAccess (the kit's dialogs, menus and sheets) capture
// HiddenMenuAccess tokens. Start-up calls it once.
void installHiddenSourceAccess();

// ---- Reading items ---------------------------------------------------------------------------------

// The items among ids that session lets a caller see now: hidden ones only
// while the session is allowed, and never when access ended while the query
// ran. A null or disposed session sees ordinary items only.
engine::Future<std::vector<VaultItem>> readVisibleItems(const std::shared_ptr<AppVault>& vault,
                                                        HiddenViewSession* session, std::vector<QString> ids);

}  // namespace orlimar
