#pragma once

// One password entry as data, apart from the page that shows it: the texts
// being edited, the stored title and record they are compared with, the
// loading, editing, saving and reveal state, and the work on the vault
// (reading the record, writing it with replaceBytes or creating the item,
// renaming it, the silent save when the application goes to the background
// or quits). The page (SecretScreen) draws it on secretChanged() and serves
// what needs widgets through SecretModelView.
//
//   SecretModel model(vault, {.id = id, .title = "Mail"}, view);
//   model.load();                        // view.secretLoaded() once applied
//   model.startEditing();
//   *model.titleText() = "Mail (work)";
//   co_await model.save();               // writes, renames, leaves edit mode
//
// Secrets are shown only while the model is revealed (reveal(), mask()); the
// page decides when the user has proved who they are. UI thread only; no
// widgets.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "password/secret_record.h"
#include "password/smart_login.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppVault;
class DesktopExitParticipant;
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

// The card schema's labels in the current language, with their secret flags.
std::vector<SecretFieldRow> cardSchemaRows();

// What the page showing an entry does for its model.
class SecretModelView {
 public:
  virtual ~SecretModelView() = default;
  // The state changed: the page draws it again.
  virtual void secretChanged() = 0;
  // The page is current, its content allowed and the application in the
  // foreground: the user may act on the entry.
  virtual bool secretMayAct() const = 0;
  // A load was applied.
  virtual void secretLoaded() {}
  // A save the user asked for found this required field empty (the first).
  virtual void secretMissing(const SecretText& text) { (void)text; }
  // The record was written: the item is id now.
  virtual void secretStored(const QString& id) { (void)id; }
  // The content step of a save is over: the user proves who they are again
  // before secrets show.
  virtual void secretWritten() {}
  // A save the user asked for wrote its changes and nothing is left unsaved.
  virtual void secretSaved() {}
};

struct SecretModelOptions {
  // Empty for a new entry.
  QString id{};
  // The title the item's name gives.
  QString title{};
  // Opens in edit mode: a new entry at once, an existing one once the user
  // has proved who they are (editRequested()).
  bool editOnOpen = false;
  // Creates the item of a new entry (title, record) and answers its id.
  std::function<engine::Future<QString>(const QString& title, const SecretData& record)> onCreate{};
  // Told after every successful write or rename.
  std::function<void()> onChanged{};
  // Content to start from instead of reading the item.
  std::optional<SecretData> draft{};
};

class SecretModel : public QObject {
 public:
  SecretModel(std::shared_ptr<AppVault> vault, SecretModelOptions options, SecretModelView& view,
              QObject* parent = nullptr);
  ~SecretModel() override;

  // ---- State -----------------------------------------------------------------------------
  const QString& itemId() const { return id_; }
  bool isNew() const { return id_.isEmpty(); }
  const QString& storedTitle() const { return title_; }
  const QString& kind() const { return kind_; }
  bool isLoading() const { return loading_; }
  bool loadFailed() const { return loadFailed_; }
  // The failed load found the vault's copy damaged.
  bool loadDamaged() const { return loadDamaged_; }
  bool isEditing() const { return editing_; }
  // An existing entry opened for editing waits for the user's proof.
  bool editRequested() const { return startEditPending_; }
  bool isSaving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }
  bool showMissing() const { return showMissing_; }
  bool formDirty() const { return formDirty_; }
  // Loaded, and neither failed nor saving.
  bool settled() const { return !loading_ && !loadFailed_ && !saving_; }
  // A new entry, or revealed since the last mask().
  bool isRevealed() const { return id_.isEmpty() || revealed_; }
  // Raised by every mask().
  int revealRevision() const { return revealRevision_; }
  const SecretText& titleText() const { return titleText_; }
  const SecretText& urlText() const { return urlText_; }
  const SecretText& noteText() const { return noteText_; }
  const std::vector<std::shared_ptr<SecretCredFields>>& credentials() const { return creds_; }
  const std::vector<std::shared_ptr<SecretFieldRow>>& customFields() const { return fields_; }

  // ---- The record ----------------------------------------------------------------------
  SecretData currentData() const;
  bool matchesData(const std::optional<SecretData>& data) const;
  // The title or the record differ from what is stored.
  bool isDirty() const;
  // The first required field left empty, in the form's order.
  std::optional<SecretText> firstMissingField() const;
  // A text of the entry's web address, notes, accounts or custom fields.
  bool ownsText(const SecretText& text) const;
  bool ownsPassword(const SecretText& text) const;

  // ---- Commands --------------------------------------------------------------------------
  // Reads the record (or takes the draft); the load may be retried after a failure.
  void load();
  // Enters edit mode.
  void startEditing();
  void dropEditRequest() { startEditPending_ = false; }
  // Shows secrets until mask(), at the latest for period.
  void reveal(std::chrono::seconds period);
  // Hides every secret at once.
  void mask();
  // Records the dirty state a field change left; a clean form of an existing
  // entry forgets a failed save.
  void setFormDirty(bool dirty);
  // A login being edited, loaded and not being saved.
  bool loginDraftEditable() const;
  // Applies change to the login being edited.
  void changeLoginDraft(const std::function<void()>& change);
  // Puts a recognised login's non-empty parts into the first account (made
  // when there is none) and the web address; for changeLoginDraft().
  void fillFromLogin(const SmartLogin& login);
  // Adds an empty account; answers it.
  std::shared_ptr<SecretCredFields> addCredential();
  // Removes an account but the last.
  void removeCredential(const std::shared_ptr<SecretCredFields>& cred);
  // Writes the changes (silent: for the background or quitting, without the
  // required-field check and staying in edit mode); true when saved.
  engine::Future<bool> save(bool silent = false);
  // Fed by the application's lifecycle: going to the background saves.
  void lifecycleChanged(AppLifecycleState state);

 private:
  struct BackgroundSave;

  QCoro::Task<> runLoad();
  void applyRecord(const SecretData& data);
  void completeCardSchema();
  QCoro::Task<bool> runSave(bool silent);
  QCoro::Task<bool> writeContent(bool created, const QString& title);
  void finishSave(bool silent, bool changed);
  void changed() { view_.secretChanged(); }

  std::shared_ptr<AppVault> vault_;
  SecretModelOptions options_;
  SecretModelView& view_;

  QString id_;
  QString title_;
  bool revealed_ = false;
  int revealRevision_ = 0;
  engine::TimerHandle revealTimer_;
  bool loading_ = true;
  bool loadFailed_ = false;
  bool loadDamaged_ = false;
  bool editing_ = false;
  bool startEditPending_ = false;
  bool saving_ = false;
  bool saveFailed_ = false;
  bool formDirty_ = false;
  bool showMissing_ = false;
  std::optional<SecretData> baseline_;
  QString kind_ = QStringLiteral("login");
  SecretText titleText_ = std::make_shared<QString>();
  SecretText urlText_ = std::make_shared<QString>();
  SecretText noteText_ = std::make_shared<QString>();
  std::vector<std::shared_ptr<SecretCredFields>> creds_;
  std::vector<std::shared_ptr<SecretFieldRow>> fields_;
  bool favorite_ = false;
  QStringList tags_;
  std::unique_ptr<BackgroundSave> backgroundSave_;
  std::shared_ptr<DesktopExitParticipant> exitParticipant_;
};

}  // namespace orlimar
