#pragma once

// The unlock screen: the home page of the root navigator and the page every
// relock, vault rebuild and vault migration returns to. It finds out where
// the vault folder is and whether it holds a vault, then opens the vault
// with the master password (or the copy kept for biometric unlock), or
// creates a new one with a password typed twice, and hands the open vault to
// the shell, replacing its own route with the shell's.
//
//   navigator->push(engine::fadeThrough(makeUnlockScreen()));
//
// It is given what it calls of the rooms below (UnlockServices, the real ones
// by default); what it reaches of sync goes through securityHooks().unlock. The
// screen never logs a password and empties its fields once a vault is
// entered. UI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/ui/secret_text.h"
#include "security/unlock_hooks.h"

class QLabel;
class QScrollArea;
class QVariantAnimation;

namespace orlimar {

class AppVault;
class AppLocalizations;
class AuroraBackground;
class CheckRow;
class CircularSpinner;
class PasswordField;
class TransformEffect;
class UnlockButton;
class VaultMark;

class UnlockScreen final : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { loading, needDir, unlock, create, cloudUnavailable };

  explicit UnlockScreen(UnlockServices services = {}, QWidget* parent = nullptr);
  ~UnlockScreen() override;

  Mode mode() const { return mode_; }
  std::optional<QString> vaultDir() const { return dir_; }
  std::optional<QString> error() const { return error_; }
  int failures() const { return failures_; }
  std::optional<std::uint32_t> kdfTier() const { return kdfTier_; }
  bool kdfProbeStarted() const { return kdfProbe_.isValid(); }
  bool anyBusy() const { return busy_ || bioBusy_ || locationBusy_ || switchBusy_; }
  bool introDone() const { return introDone_; }
  bool biometricAvailable() const { return bioAvailable_; }
  bool biometricStored() const { return bioStored_; }

  // The actions of the screen's controls (each does nothing while any busy
  // flag is set). Exposed for the keyboard shortcuts of the root view and
  // for tests; the controls call the same.
  void unlock();
  void createVault();
  void bioUnlock();
  void chooseLocation();
  void retryCloud();
  void switchToLocal();
  void forgotPassword();
  void toggleEnrollBio();

 signals:
  // After every change of the screen's state (a rebuild).
  void stateChanged();
  // The vault was entered: the shell has taken the screen's route.
  void entered();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // ---- State operations
  QCoro::Task<> determineMode();
  engine::Future<void> probeKdf();
  bool locationSourceCurrent() const;
  bool routeIsCurrent() const;
  // Gives the password field the focus when nothing in the screen has it.
  void focusPasswordIfUnfocused();
  QCoro::Task<> chooseLocationTask();
  QCoro::Task<> switchToLocalTask();
  QCoro::Task<bool> open(engine::SecretText password, bool enrollBio);
  QCoro::Task<> createVaultTask();
  QCoro::Task<> bioUnlockTask();
  QCoro::Task<> forgotPasswordTask();
  QCoro::Task<> checkBio();
  QCoro::Task<> redecideFromFolder();
  QCoro::Task<> kdfProbeTask();
  QCoro::Task<> bioUnlockSteps(std::int64_t gen);
  void enter(const std::shared_ptr<AppVault>& vault, const QString& dir);
  void restoreInputFocus(QWidget* target, bool requireError = true);
  QWidget* locationFocusTarget() const;
  void finishOpen();

  // ---- View
  void build();
  void rebuild();
  void retranslate();
  void playIntro();
  const AppLocalizations& texts() const;

  const UnlockServices services_;

  // State (initial values as a fresh screen starts).
  bool busy_ = false;
  bool bioBusy_ = false;
  bool locationBusy_ = false;
  bool switchBusy_ = false;
  std::optional<QString> error_;
  bool cloudPreparing_ = false;
  bool cloudPending_ = false;
  bool introDone_ = false;
  int failures_ = 0;
  int shownFailures_ = 0;
  bool bioAvailable_ = false;
  bool bioStored_ = false;
  bool enrollBio_ = false;
  Mode mode_ = Mode::loading;
  std::optional<QString> dir_;
  std::optional<std::uint32_t> kdfTier_;
  engine::Future<void> kdfProbe_;
  bool introStarted_ = false;
  bool focusPasswordWhenShown_ = false;

  // View.
  AuroraBackground* backdrop_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QPointer<TransformEffect> introEffect_;
  QVariantAnimation* intro_ = nullptr;
  VaultMark* mark_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* tagline_ = nullptr;
  CircularSpinner* loading_ = nullptr;
  QLabel* accessRequired_ = nullptr;
  UnlockButton* chooseButton_ = nullptr;
  QWidget* cloudIcon_ = nullptr;
  QLabel* cloudText_ = nullptr;
  UnlockButton* retryButton_ = nullptr;
  UnlockButton* switchButton_ = nullptr;
  PasswordField* pwField_ = nullptr;
  PasswordField* confirmField_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QLabel* preparingText_ = nullptr;
  UnlockButton* submitButton_ = nullptr;
  UnlockButton* forgotButton_ = nullptr;
  UnlockButton* bioButton_ = nullptr;
  CheckRow* enrollRow_ = nullptr;
  UnlockButton* changeLocationButton_ = nullptr;
  engine::Subscription themeSub_;
  engine::Subscription bioKindSub_;
  engine::Subscription privacySub_;
};

// The page the root view shows as its home (a fresh screen each call).
QWidget* makeUnlockScreen();

}  // namespace orlimar
