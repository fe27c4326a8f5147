#pragma once

// The page of one password entry: shows it read-only with its secrets
// masked, and edits and saves it once the user has proved who they are
// through the sensitive lease.
//
//   auto* page = new SecretScreen(vault, {.id = item.id, .name = item.name,
//                                         .onChanged = [this] { reload(); },
//                                         .reusedFingerprints = reused});
//   navigator->push(makePageRoute(page));
//
//   // a new login, created through the list's store
//   new SecretScreen(vault, {.name = ".pvsecret", .editOnOpen = true, .onCreate = create,
//                            .draft = emptySecretFor("login")});
//
// Secrets are shown, copied, generated or edited only after authorize(); a
// reveal lasts the setting passwordRevealSeconds and every successful
// authorisation starts it again. Saving writes the record with replaceBytes
// (the item gets a new id), renames the item when the title changed, and
// masks the entry. Unsaved edits of an existing entry are saved silently when
// the application goes to the background or quits. The whole page sits in a
// VaultContentGuard, which closes it once the entry is no longer visible.
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "password/secret_form.h"
#include "password/secret_model.h"
#include "password/secret_record.h"
#include "password/smart_login.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QLabel;
class QUrl;

namespace orlimar {

class AppVault;
class DesktopExitParticipant;
class FeedbackIconButton;
class FeedbackTextButton;
class SensitiveLease;
class SourceAccess;
class VaultContentAccess;
class VaultContentGuard;
class VaultFeedbackCard;
class SecretFieldView;
enum class AppLifecycleState;

// The dialogs and the browser the entry page opens; an empty one is the real
// one (tests give their own).
struct SecretScreenDialogs {
  // The password generator dialog: the chosen password, or nothing.
  std::function<engine::Future<std::optional<QString>>(QWidget* context, std::shared_ptr<SourceAccess> access)>
      showGenerator;
  // The smart recognise dialog: the recognised login, or nothing.
  std::function<engine::Future<std::optional<SmartLogin>>(QWidget* context, std::shared_ptr<SourceAccess> access,
                                                          std::function<bool()> ownsSource)>
      showSmartLogin;
  // Opens a web address in the default browser; true when it opened.
  std::function<engine::Future<bool>(const QUrl& url)> openUrl;
};

struct SecretScreenOptions {
  // Empty for a new entry.
  QString id{};
  // The item's file name; a new entry passes ".pvsecret".
  QString name = QStringLiteral(".pvsecret");
  bool editOnOpen = false;
  // Creates the item of a new entry (title, record) and answers its id.
  std::function<engine::Future<QString>(const QString& title, const SecretData& record)> onCreate{};
  // Told after every successful write or rename.
  std::function<void()> onChanged{};
  // Content to start from instead of reading the item.
  std::optional<SecretData> draft{};
  // Fingerprints of passwords that two or more entries use.
  QSet<QString> reusedFingerprints{};
  SecretScreenDialogs dialogs{};
};

// Makes the library open password items in the entry page
// (galleryCommandHooks().openSecret). Call once at start-up.
void installSecretScreenOpener();

class SecretScreen : public QWidget, public SecretFieldHost, private SecretModelView {
 public:
  static constexpr std::chrono::seconds kOpenTimeout{10};

  SecretScreen(std::shared_ptr<AppVault> vault, SecretScreenOptions options, QWidget* parent = nullptr);
  ~SecretScreen() override;

  // The entry as data: its texts, state and the work on the vault.
  SecretModel& model() const { return *model_; }

  // ---- State -----------------------------------------------------------------------------
  const QString& itemId() const { return model_->itemId(); }
  const QString& storedTitle() const { return model_->storedTitle(); }
  const QString& kind() const { return model_->kind(); }
  bool isLoading() const { return model_->isLoading(); }
  bool loadFailed() const { return model_->loadFailed(); }
  bool isEditing() const override { return model_->isEditing(); }
  bool isSaving() const { return model_->isSaving(); }
  bool saveFailed() const { return model_->saveFailed(); }
  bool showMissing() const override { return model_->showMissing(); }
  bool isGenerating() const override { return generating_; }
  bool isOpening() const { return opening_; }
  bool openFailed() const { return openFailed_; }
  int revealRevision() const override { return model_->revealRevision(); }
  int revealSeconds() const { return revealSeconds_; }
  SensitiveLease* lease() const { return lease_; }
  VaultContentGuard* contentGuard() const { return guard_; }
  const SecretText& titleText() const { return model_->titleText(); }
  const SecretText& urlText() const { return model_->urlText(); }
  const SecretText& noteText() const { return model_->noteText(); }
  const std::vector<std::shared_ptr<SecretCredFields>>& credentials() const { return model_->credentials(); }
  const std::vector<std::shared_ptr<SecretFieldRow>>& customFields() const { return model_->customFields(); }
  const QSet<QString>& reusedFingerprints() const { return options_.reusedFingerprints; }
  // The form's widget of a text (nullptr when it is not shown).
  SecretFieldView* fieldView(const SecretText& text) const override;
  QWidget* commitButton() const;

  // ---- Operations of the form ----------------------------------------------------------
  // Mounted, vault session current, content allowed, application in the
  // foreground, and neither loading, failed nor saving.
  bool canActOnSecret() const override;
  // A new entry, or the lease is valid and the entry revealed.
  bool mayReveal() const override;
  bool sourceCurrent() const;
  // Proves the user's identity for an existing entry (the lease) and starts
  // the reveal period again.
  engine::Future<bool> authorize() override;
  // Hides every secret at once.
  void mask();
  bool isDirty() const { return model_->isDirty(); }
  // A field changed: dirty state and the field's required error.
  void edited(const SecretText& text, bool isRequired) override;
  // Moves focus to a field and scrolls it into view.
  void focusEmptyField(const SecretText& text);
  engine::Future<bool> save(bool silent = false) { return model_->save(silent); }
  void beginEdit();
  void onBack();
  void retryLoad();
  // The web address, notes and every text of accounts and custom fields may
  // be shown, copied and opened: view mode and the screen may act.
  bool canReadSecretField(const SecretText& text) const;
  void setFieldRevealed(const SecretText& text, bool concealed, std::function<void(bool)> onRevealChanged) override;
  // codeRevealRevision: a one-time code, computed from the key text at the
  // moment of copying.
  void copy(const SecretText& text, bool secret, std::optional<int> codeRevealRevision = std::nullopt) override;
  void addCredential();
  void removeCredential(const std::shared_ptr<SecretCredFields>& cred);
  void openUrl();
  void recognizePastedLogin();
  void generateInto(const SecretText& password);
  // Fed by the application's lifecycle; public so that tests can feed it.
  void lifecycleChanged(AppLifecycleState state);

 protected:
  bool event(QEvent* event) override;

 private:
  // What the model asks of the page.
  void secretChanged() override { rebuild(); }
  bool secretMayAct() const override;
  void secretLoaded() override;
  void secretMissing(const SecretText& text) override { focusEmptyField(text); }
  void secretStored(const QString& id) override;
  void secretWritten() override;
  void secretSaved() override;
  QObject* fieldContext() override { return model_.get(); }

  // Opening and leaving (secret_screen.cpp).
  void buildPage();
  void keepFocusWhileSaving();
  void startShowing();
  QCoro::Task<bool> runAuthorize();
  QCoro::Task<> runBeginEdit();
  QCoro::Task<> runBack();
  void startRequestedEdit();
  void restoreKeyboardFocus();
  void readSettings();
  void finishRoute();

  // Building (secret_screen.cpp, secret_screen_form.cpp, secret_credentials.cpp).
  void rebuild();
  void rebuildBar();
  void rebuildForm();
  void refreshChrome();
  QWidget* buildTitleField();
  QWidget* buildNoteField();
  QWidget* buildFieldCard();
  QWidget* buildCredCard(int index);
  void addOneTimeCode(QVBoxLayout* column, QWidget* card, const std::shared_ptr<SecretCredFields>& cred);
  QWidget* buildUrlField();
  QWidget* buildSmartRecognizeButton();
  QWidget* buildAddAccountButton();
  void registerView(const SecretText& text, SecretFieldView* view);

  // Actions that wait (secret_screen_form.cpp, secret_credentials.cpp).
  QCoro::Task<> runSetFieldRevealed(SecretText text, bool concealed, std::function<void(bool)> onRevealChanged);
  QCoro::Task<> runCopy(SecretText text, bool secret, std::optional<int> codeRevealRevision);
  QCoro::Task<> runOpenUrl();
  QCoro::Task<> runRecognize();
  QCoro::Task<> runGenerate(SecretText target);
  QCoro::Task<> applyConfirmedLoginDraft(std::shared_ptr<SourceAccess> token, QString id, std::function<void()> change,
                                         std::function<bool()> ownsTarget);
  // Editing a login that is loaded and not being saved.
  bool loginDraftCurrent() const;
  bool loginDraftReady() const;
  bool canEditLoginDraft() const;

  std::shared_ptr<AppVault> vault_;
  SecretScreenOptions options_;
  std::unique_ptr<SecretModel> model_;

  SensitiveLease* lease_ = nullptr;
  VaultContentAccess* access_ = nullptr;
  quint64 leaseGeneration_ = 0;  // raised by every notice of the lease
  int revealSeconds_ = 30;
  bool loadStarted_ = false;
  bool confirmingExit_ = false;
  bool opening_ = false;
  bool openFailed_ = false;
  bool recognizing_ = false;
  bool generating_ = false;

  // Widgets.
  VaultContentGuard* guard_ = nullptr;
  QWidget* page_ = nullptr;
  QWidget* bar_ = nullptr;
  QPointer<QWidget> back_;
  QLabel* barTitle_ = nullptr;
  QWidget* barIcon_ = nullptr;
  QWidget* barAction_ = nullptr;
  QWidget* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* form_ = nullptr;
  QHash<const QString*, QPointer<SecretFieldView>> views_;
  QHash<const QString*, std::function<void()>> strengthRefreshers_;
  engine::Subscription lifecycleSub_;
};

}  // namespace orlimar
