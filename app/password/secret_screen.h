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

// A text being edited; form widgets come and go, the text stays. A field is
// identified by its text object.
using SecretText = std::shared_ptr<QString>;

// One account in the form.
struct SecretCredFields {
  SecretText username = std::make_shared<QString>();
  SecretText password = std::make_shared<QString>();
  SecretText note = std::make_shared<QString>();
  SecretText totp = std::make_shared<QString>();
  bool revealed = false;

  SecretAccount data() const { return {*username, *password, *note, totp->trimmed()}; }
};

// One custom field in the form.
struct SecretFieldRow {
  QString label;
  bool secret = false;
  SecretText value = std::make_shared<QString>();
  bool revealed = false;

  SecretField data() const { return {label, *value, secret}; }
};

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

// The card schema's labels in the current language, with their secret flags.
std::vector<SecretFieldRow> cardSchemaRows();

class SecretScreen : public QWidget {
 public:
  static constexpr std::chrono::seconds kOpenTimeout{10};

  SecretScreen(std::shared_ptr<AppVault> vault, SecretScreenOptions options, QWidget* parent = nullptr);
  ~SecretScreen() override;

  // ---- State -----------------------------------------------------------------------------
  const QString& itemId() const { return id_; }
  const QString& storedTitle() const { return title_; }
  const QString& kind() const { return kind_; }
  bool isLoading() const { return loading_; }
  bool loadFailed() const { return loadFailed_; }
  bool isEditing() const { return editing_; }
  bool isSaving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }
  bool showMissing() const { return showMissing_; }
  bool isGenerating() const { return generating_; }
  bool isOpening() const { return opening_; }
  bool openFailed() const { return openFailed_; }
  int revealRevision() const { return revealRevision_; }
  int revealSeconds() const { return revealSeconds_; }
  SensitiveLease* lease() const { return lease_; }
  VaultContentGuard* contentGuard() const { return guard_; }
  const SecretText& titleText() const { return titleText_; }
  const SecretText& urlText() const { return urlText_; }
  const SecretText& noteText() const { return noteText_; }
  const std::vector<std::shared_ptr<SecretCredFields>>& credentials() const { return creds_; }
  const std::vector<std::shared_ptr<SecretFieldRow>>& customFields() const { return fields_; }
  const QSet<QString>& reusedFingerprints() const { return options_.reusedFingerprints; }
  // The form's widget of a text (nullptr when it is not shown).
  SecretFieldView* fieldView(const SecretText& text) const;
  QWidget* commitButton() const;

  // ---- Operations of the form ----------------------------------------------------------
  // Mounted, vault session current, content allowed, application in the
  // foreground, and neither loading, failed nor saving.
  bool canActOnSecret() const;
  // A new entry, or the lease is valid and the entry revealed.
  bool mayReveal() const;
  bool sourceCurrent() const;
  // Proves the user's identity for an existing entry (the lease) and starts
  // the reveal period again.
  engine::Future<bool> authorize();
  // Hides every secret at once.
  void mask();
  bool isDirty() const;
  // A field changed: dirty state and the field's required error.
  void edited(const SecretText& text, bool isRequired);
  // Moves focus to a field and scrolls it into view.
  void focusEmptyField(const SecretText& text);
  engine::Future<bool> save(bool silent = false);
  void beginEdit();
  void onBack();
  void retryLoad();
  // The web address, notes and every text of accounts and custom fields may
  // be shown, copied and opened: view mode and the screen may act.
  bool canReadSecretField(const SecretText& text) const;
  void setFieldRevealed(const SecretText& text, bool concealed, std::function<void(bool)> onRevealChanged);
  // codeRevealRevision: a one-time code, computed from the key text at the
  // moment of copying.
  void copy(const SecretText& text, bool secret, std::optional<int> codeRevealRevision = std::nullopt);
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
  struct BackgroundSave;

  // Loading and saving (secret_screen.cpp).
  QCoro::Task<> load();
  void applyRecord(const SecretData& data);
  void completeCardSchema();
  SecretData currentData() const;
  bool matchesData(const std::optional<SecretData>& data) const;
  void setFormDirty(bool dirty);
  std::optional<SecretText> firstMissingField() const;
  QCoro::Task<bool> runSave(bool silent);
  QCoro::Task<> runBeginEdit();
  QCoro::Task<bool> runAuthorize();
  QCoro::Task<> runBack();
  void startRequestedEdit();
  void restoreKeyboardFocus();
  void readSettings();
  void finishRoute();

  // Building (secret_screen.cpp, secret_form.cpp, secret_credentials.cpp).
  void rebuild();
  void rebuildBar();
  void rebuildForm();
  void refreshChrome();
  QWidget* buildTitleField();
  QWidget* buildNoteField();
  QWidget* buildFieldCard();
  QWidget* buildCredCard(int index);
  QWidget* buildUrlField();
  QWidget* buildSmartRecognizeButton();
  QWidget* buildAddAccountButton();
  void registerView(const SecretText& text, SecretFieldView* view);

  // Actions that wait (secret_form.cpp, secret_credentials.cpp).
  QCoro::Task<> runSetFieldRevealed(SecretText text, bool concealed, std::function<void(bool)> onRevealChanged);
  QCoro::Task<> runCopy(SecretText text, bool secret, std::optional<int> codeRevealRevision);
  QCoro::Task<> runOpenUrl();
  QCoro::Task<> runRecognize();
  QCoro::Task<> runGenerate(SecretText target);
  QCoro::Task<> applyConfirmedLoginDraft(std::shared_ptr<SourceAccess> token, QString id, std::function<void()> change,
                                         std::function<bool()> ownsTarget);
  // Editing a login that is loaded and not being saved.
  bool loginDraftEditable() const;
  bool loginDraftCurrent() const;
  bool loginDraftReady() const;
  bool canEditLoginDraft() const;
  void changeLoginDraft(const std::function<void()>& change);
  bool ownsPassword(const SecretText& text) const;

  std::shared_ptr<AppVault> vault_;
  SecretScreenOptions options_;

  QString id_;
  QString title_;
  SensitiveLease* lease_ = nullptr;
  VaultContentAccess* access_ = nullptr;
  bool revealed_ = false;
  int revealRevision_ = 0;
  quint64 leaseGeneration_ = 0;  // raised by every notice of the lease
  int revealSeconds_ = 30;
  engine::TimerHandle revealTimer_;
  bool loadStarted_ = false;
  bool loading_ = true;
  bool loadFailed_ = false;
  bool loadDamaged_ = false;  // the failed load found the vault's copy damaged
  bool editing_ = false;
  bool startEditPending_ = false;
  bool saving_ = false;
  bool saveFailed_ = false;
  bool formDirty_ = false;
  bool showMissing_ = false;
  bool confirmingExit_ = false;
  std::optional<SecretData> baseline_;
  QString kind_ = QStringLiteral("login");
  SecretText titleText_ = std::make_shared<QString>();
  SecretText urlText_ = std::make_shared<QString>();
  SecretText noteText_ = std::make_shared<QString>();
  std::vector<std::shared_ptr<SecretCredFields>> creds_;
  std::vector<std::shared_ptr<SecretFieldRow>> fields_;
  bool favorite_ = false;
  QStringList tags_;
  bool opening_ = false;
  bool openFailed_ = false;
  bool recognizing_ = false;
  bool generating_ = false;
  std::unique_ptr<BackgroundSave> backgroundSave_;
  std::shared_ptr<DesktopExitParticipant> exitParticipant_;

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
  bool rebuildQueued_ = false;
  engine::Subscription lifecycleSub_;
  engine::Subscription leaseSessionSub_;
};

}  // namespace orlimar
