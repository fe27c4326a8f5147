/*
 * Holds the state of one entry while it is shown or edited, and moves it between the vault and the
 * form. Loading fills the text handles and then takes a baseline; being dirty means that the
 * current record or title differs from what was last loaded or stored. The user's save, the
 * background save and the desktop exit all go through save(), which writes the content first and
 * renames the item afterwards. Each coroutine checks its guard after waiting, because the model
 * may have been destroyed meanwhile.
 */
#include "password/secret_model.h"

#include "engine/async/spawn.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "shell/frame/desktop_exit.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <algorithm>
#include <stdexcept>

namespace orlimar {

// The order matters: firstMissingField() and completeCardSchema() go by position and take the
// first three rows, number, holder and expiry, as the required ones.
std::vector<SecretFieldRow> cardSchemaRows() {
  const auto& texts = AppLocalizations::current();
  const auto row = [](QString label, bool secret) {
    SecretFieldRow r;
    r.label = std::move(label);
    r.secret = secret;
    return r;
  };
  return {row(texts.cardNumber(), true), row(texts.cardHolder(), false), row(texts.cardExpiry(), false),
          row(QStringLiteral("CVV"), true), row(QStringLiteral("PIN"), true)};
}

// Saves unsaved edits silently when the application is paused or hidden.
struct SecretModel::BackgroundSave {
  std::function<bool()> isDirty;
  std::function<bool()> canSave;
  std::function<void()> save;
  // A request that could not be served yet; it survives until drain() can save, finds nothing
  // dirty, or a save fails.
  bool pending = false;
  bool disposed = false;

  void lifecycle(AppLifecycleState state) {
    if (disposed || (state != AppLifecycleState::paused && state != AppLifecycleState::hidden)) return;
    pending = true;
    drain();
  }
  void drain() {
    if (disposed || !pending) return;
    if (!isDirty()) {
      pending = false;
      return;
    }
    if (!canSave()) return;
    // Cleared before saving, because a finished save calls drain() again and would otherwise start
    // another one for the same request.
    pending = false;
    save();
  }
  void finished(bool ok) {
    // A failed save drops the request, so it is not retried at once in a loop. The next pause or
    // hide raises it again.
    if (!ok) pending = false;
    drain();
  }
  void dispose() {
    disposed = true;
    pending = false;
  }
};

SecretModel::SecretModel(std::shared_ptr<AppVault> vault, SecretModelOptions options, SecretModelView& view,
                         QObject* parent)
    : QObject(parent), vault_(std::move(vault)), options_(std::move(options)), view_(view) {
  id_ = options_.id;
  title_ = options_.title;
  *titleText_ = title_;
  // A new entry starts in edit mode at once; an existing one only notes the wish, which
  // startEditing() later clears.
  editing_ = options_.editOnOpen && id_.isEmpty();
  startEditPending_ = options_.editOnOpen && !id_.isEmpty();

  // Background saving leaves out an entry without an id, so a half-typed new entry is not created
  // behind the user's back. The exit participant below does count it and reports it as new.
  backgroundSave_ = std::make_unique<BackgroundSave>(BackgroundSave{
      .isDirty = [this] { return !id_.isEmpty() && editing_ && isDirty(); },
      .canSave = [this] { return settled(); },
      .save = [this] { save(true); },
  });
  exitParticipant_ = DesktopExitParticipant::create({
      .isDirty = [this] { return !loading_ && !loadFailed_ && editing_ && isDirty(); },
      .isNew = [this] { return id_.isEmpty(); },
      .saveSilently = [this] { return save(true); },
      .snapshot = [this] { return std::any(std::pair<QString, SecretData>(*titleText_, currentData())); },
      .matches =
          [this](const std::any& snapshot) {
            // The pointer form of any_cast gives nullptr for a snapshot of another type, which
            // then simply does not match.
            const auto* held = std::any_cast<std::pair<QString, SecretData>>(&snapshot);
            return held && held->first == *titleText_ && matchesData(held->second);
          },
  });
  exitParticipant_->registerParticipant();
}

SecretModel::~SecretModel() {
  // The callbacks capture this model, so both helpers are shut before its members go.
  backgroundSave_->dispose();
  exitParticipant_->dispose();
  revealTimer_.cancel();
}

// ---- The record and the dirty state ------------------------------------------------------------

SecretData SecretModel::currentData() const {
  SecretData data;
  for (const auto& cred : creds_) data.accounts.push_back(cred->data());
  data.favorite = favorite_;
  for (const auto& row : fields_) data.fields.push_back(row->data());
  data.kind = kind_;
  data.note = *noteText_;
  data.tags = tags_;
  data.url = urlText_->trimmed();
  return data;
}

// An absent record matches nothing, so without a baseline the model counts as dirty.
bool SecretModel::matchesData(const std::optional<SecretData>& data) const { return data && *data == currentData(); }

bool SecretModel::isDirty() const {
  // Spaces around the title are no change: "Bank " equals a stored "Bank". Saving trims the title
  // in the same way.
  if (titleText_->trimmed() != title_) return true;
  return !matchesData(baseline_);
}

void SecretModel::setFormDirty(bool dirty) {
  formDirty_ = dirty;
  // Once the edits of a stored entry are undone, nothing is left to save and the failure notice
  // goes. A new entry keeps it, since it has not been stored at all.
  if (!dirty && !id_.isEmpty() && saveFailed_) {
    saveFailed_ = false;
    changed();
  }
}

// Returns the field's own handle, so the view can find the editor that belongs to it. The title
// comes first, then the fields of the kind in order; for a card the fourth and fifth rows, CVV and
// PIN in the schema, may stay empty.
std::optional<SecretText> SecretModel::firstMissingField() const {
  const auto empty = [](const SecretText& text) { return text->trimmed().isEmpty(); };
  if (empty(titleText_)) return titleText_;
  if (kind_ == QLatin1String("note") && empty(noteText_)) return noteText_;
  if (kind_ == QLatin1String("login")) {
    for (const auto& cred : creds_) {
      if (empty(cred->username)) return cred->username;
      if (empty(cred->password)) return cred->password;
    }
  }
  if (kind_ == QLatin1String("card")) {
    for (size_t i = 0; i < std::min<size_t>(3, fields_.size()); ++i)
      if (empty(fields_[i]->value)) return fields_[i]->value;
  }
  return std::nullopt;
}

// Compares handles, not characters, so two fields with the same content stay distinct. The title
// is not among them.
bool SecretModel::ownsText(const SecretText& text) const {
  if (text == urlText_ || text == noteText_) return true;
  for (const auto& cred : creds_)
    if (text == cred->username || text == cred->password || text == cred->note || text == cred->totp) return true;
  for (const auto& row : fields_)
    if (text == row->value) return true;
  return false;
}

bool SecretModel::ownsPassword(const SecretText& text) const {
  return std::any_of(creds_.begin(), creds_.end(), [&](const auto& cred) { return cred->password == text; });
}

// ---- Loading --------------------------------------------------------------------------------------

void SecretModel::load() { engine::spawn(this, runLoad(), QStringLiteral("password.load")); }

QCoro::Task<> SecretModel::runLoad() {
  const engine::Guard guard(this);
  loading_ = true;
  loadFailed_ = false;
  loadDamaged_ = false;
  changed();
  try {
    SecretData data;
    if (options_.draft) {
      data = *options_.draft;
    } else {
      const QByteArray bytes = co_await vault_->readImage(id_);
      if (!guard) co_return;
      const std::optional<SecretData> decoded = decodeSecretBytes(bytes);
      // Thrown so that undecodable bytes take the same failure path as a read error.
      if (!decoded) throw std::runtime_error("the entry is not well-formed UTF-8");
      data = *decoded;
    }
    applyRecord(data);
  } catch (...) {
    if (!guard) co_return;
    loading_ = false;
    loadFailed_ = true;
    loadDamaged_ = isVaultDamage(std::current_exception());
    changed();
    co_return;
  }
  // Done before the baseline is taken, so the added empty account or card rows do not count as an
  // edit.
  if (kind_ == QLatin1String("login") && creds_.empty()) creds_.push_back(std::make_shared<SecretCredFields>());
  if (kind_ == QLatin1String("card")) completeCardSchema();
  // Taken from the model rather than from data, because the kind has been normalised and the
  // address is trimmed; comparing with the raw record could make an untouched entry dirty.
  baseline_ = currentData();
  loading_ = false;
  formDirty_ = isDirty();
  changed();
  view_.secretLoaded();
}

// The address and note keep their handles and get new content, while accounts and rows are
// replaced by new objects. Handles taken from earlier accounts or rows are no longer owned by the
// model.
void SecretModel::applyRecord(const SecretData& data) {
  kind_ = normalisedSecretKind(data.kind);
  *urlText_ = data.url;
  *noteText_ = data.note;
  favorite_ = data.favorite;
  tags_ = data.tags;
  creds_.clear();
  for (const SecretAccount& account : data.accounts) {
    auto cred = std::make_shared<SecretCredFields>();
    *cred->username = account.username;
    *cred->password = account.secret;
    *cred->note = account.note;
    *cred->totp = account.totp;
    creds_.push_back(cred);
  }
  fields_.clear();
  for (const SecretField& field : data.fields) {
    auto row = std::make_shared<SecretFieldRow>();
    row->label = field.label;
    row->secret = field.secret;
    *row->value = field.value;
    fields_.push_back(row);
  }
}

void SecretModel::completeCardSchema() {
  const size_t count = fields_.size();
  if (count >= 3) return;
  std::vector<SecretFieldRow> schema = cardSchemaRows();
  // An empty card gets all five rows. One with two rows gets just the third, and one with three or
  // more is left as stored.
  const size_t end = count == 0 ? schema.size() : 3;
  for (size_t i = count; i < end; ++i) fields_.push_back(std::make_shared<SecretFieldRow>(schema[i]));
}

// ---- Edit mode and the reveal -----------------------------------------------------------------------

void SecretModel::startEditing() {
  startEditPending_ = false;
  formDirty_ = isDirty();
  editing_ = true;
  changed();
}

void SecretModel::reveal(std::chrono::seconds period) {
  if (id_.isEmpty()) return;
  revealed_ = true;
  revealTimer_ = engine::Clock::instance().singleShot(period, [this] { mask(); });
  changed();
}

// Raising the revision marks views built earlier as outdated. The flags of the single rows are
// cleared too, so a later reveal() does not bring back what was open before.
void SecretModel::mask() {
  revealTimer_.cancel();
  ++revealRevision_;
  revealed_ = false;
  for (const auto& cred : creds_) cred->revealed = false;
  for (const auto& row : fields_) row->revealed = false;
  changed();
}

// ---- The login draft ---------------------------------------------------------------------------------

bool SecretModel::loginDraftEditable() const { return editing_ && kind_ == QLatin1String("login") && settled(); }

// The change has to run first, since the dirty state is computed from the result.
void SecretModel::changeLoginDraft(const std::function<void()>& change) {
  change();
  setFormDirty(isDirty());
  changed();
}

// Empty parts of the login leave the present values alone, and only the first account is filled.
// Updating the dirty state and calling changed() is left to the caller.
void SecretModel::fillFromLogin(const SmartLogin& login) {
  if (creds_.empty()) creds_.push_back(std::make_shared<SecretCredFields>());
  if (!login.url.isEmpty()) *urlText_ = login.url;
  if (!login.username.isEmpty()) *creds_.front()->username = login.username;
  if (!login.password.isEmpty()) *creds_.front()->password = login.password;
  if (!login.totp.isEmpty()) *creds_.front()->totp = login.totp;
}

std::shared_ptr<SecretCredFields> SecretModel::addCredential() {
  auto cred = std::make_shared<SecretCredFields>();
  changeLoginDraft([this, cred] { creds_.push_back(cred); });
  return cred;
}

void SecretModel::removeCredential(const std::shared_ptr<SecretCredFields>& cred) {
  // A login keeps at least one account; an account the model does not hold is ignored.
  if (creds_.size() <= 1) return;
  const auto it = std::find(creds_.begin(), creds_.end(), cred);
  if (it == creds_.end()) return;
  changeLoginDraft([this, it] { creds_.erase(it); });
}

// ---- Saving -----------------------------------------------------------------------------------------

engine::Future<bool> SecretModel::save(bool silent) {
  // A refused save yields a ready false and changes no state. A silent one does not ask the view
  // for permission.
  if (!editing_ || (!silent && !view_.secretMayAct()) || !settled()) return engine::makeReadyFuture(false);
  auto future = engine::toFuture(runSave(silent));
  exitParticipant_->track(future);
  return future;
}

QCoro::Task<bool> SecretModel::runSave(bool silent) {
  const engine::Guard guard(this);
  saving_ = true;
  saveFailed_ = false;
  changed();
  const QString title = titleText_->trimmed();
  // Read before writing, because writeContent() sets id_. The title of a new entry goes in with
  // its creation, so no rename follows.
  const bool created = id_.isEmpty();
  const bool contentChanged = created || !matchesData(baseline_);
  const bool titleChanged = !created && title != title_;
  // A silent save skips the required fields and stores the entry as it stands. So does a save with
  // nothing changed, which just leaves edit mode.
  if (!silent && (contentChanged || titleChanged)) {
    if (const std::optional<SecretText> missing = firstMissingField()) {
      showMissing_ = true;
      saving_ = false;
      backgroundSave_->finished(false);
      changed();
      view_.secretMissing(*missing);
      co_return false;
    }
  }
  try {
    if (contentChanged && !co_await writeContent(created, title)) co_return true;
    view_.secretWritten();
    if (titleChanged) {
      // Runs after the content is written because replacing the bytes may return a new id, and the
      // rename must use that one.
      auto renaming = vault_->rename(id_, title + QString::fromUtf16(kSecretSuffix));
      co_await renaming;
      if (!guard) co_return true;
      title_ = title;
      // writeContent() has already called onChanged if the content changed, so this covers a
      // rename alone.
      if (options_.onChanged && !contentChanged) options_.onChanged();
    }
    if (!guard) co_return true;
    finishSave(silent, contentChanged || titleChanged);
    co_return true;
  } catch (...) {
    if (!guard) co_return false;
    formDirty_ = isDirty();
    // A stored entry shows the failure only while something is still unsaved. If the content was
    // written and the rename failed, title_ keeps the old value, so the entry stays dirty.
    saveFailed_ = created ? true : formDirty_;
    saving_ = false;
    changed();
    backgroundSave_->finished(false);
    co_return false;
  }
}

// Writes the record, or creates the item of a new entry; false when the
// model went meanwhile.
QCoro::Task<bool> SecretModel::writeContent(bool created, const QString& title) {
  const engine::Guard guard(this);
  // The record is fixed before waiting and becomes the baseline afterwards. Text typed during the
  // write thus still differs from the baseline and stays dirty.
  const SecretData record = currentData();
  QString newId;
  if (created) {
    if (!options_.onCreate) throw std::logic_error("a new entry needs a create operation");
    auto creating = options_.onCreate(title, record);
    newId = co_await creating;
  } else {
    auto writing = vault_->replaceBytes(id_, encodeSecretData(record));
    newId = co_await writing;
  }
  if (!guard) co_return false;
  id_ = newId;
  view_.secretStored(id_);
  baseline_ = record;
  if (created) title_ = title;
  if (options_.onChanged) options_.onChanged();
  co_return true;
}

void SecretModel::finishSave(bool silent, bool changedAnything) {
  showMissing_ = false;
  formDirty_ = isDirty();
  // If the user typed on while the save ran, edit mode stays and secretSaved() is not called. A
  // silent save keeps edit mode in either case.
  if (!silent && !formDirty_) {
    editing_ = false;
    for (const auto& cred : creds_) cred->revealed = false;
  }
  if (!silent && changedAnything && !formDirty_) view_.secretSaved();
  saving_ = false;
  changed();
  // Comes last, so a background request put off during this save meets the updated state.
  backgroundSave_->drain();
}

void SecretModel::lifecycleChanged(AppLifecycleState state) { backgroundSave_->lifecycle(state); }

}  // namespace orlimar
