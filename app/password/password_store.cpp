/*
 * Lists, reads, creates and exports entries through coroutines that hold the vault or the State by
 * shared_ptr, so they need no PasswordStore object once started. Listing and export both go
 * through walkFolder(); export then reads each entry in turn. Creating goes through
 * findOrCreateFolder(), which caches the folder id in State. save() and delete_() pass straight to
 * the vault.
 */
#include "password/password_store.h"

#include "security/hidden_items.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <climits>

namespace orlimar {
namespace {

// Origin kind of items the application made itself.
constexpr uint8_t kCreatedByApp = 6;

// An empty StopTest means never stop; calling an empty std::function would throw.
bool stopped(const PasswordStore::StopTest& stop) { return stop && stop(); }

// The vault's own hidden mode for a store mode: 2 (only hidden entries) lists
// with 1 (include) so that folders that are not hidden are still walked.
uint8_t vaultHiddenMode(int mode) { return mode == 0 ? 0 : 1; }

}  // namespace

// An empty folderId means the folder has not been looked up yet. Since copies share this object,
// one lookup serves them all.
struct PasswordStore::State {
  std::shared_ptr<AppVault> vault;
  QString folderId;
};

namespace {

// Appends the entries below folderId to out, descending into a folder as soon as it is met. stop
// and out are references, so the caller's frame must outlive the walk. A stop leaves out partly
// filled; listEntries() throws that away.
QCoro::Task<> walkFolder(std::shared_ptr<AppVault> vault, QString folderId, const PasswordStore::StopTest& stop,
                         std::optional<int> hiddenMode, std::vector<VaultItem>& out) {
  if (stopped(stop)) co_return;
  std::vector<VaultItem> children;
  if (hiddenMode) {
    children = co_await vault->listVisible(folderId, vaultHiddenMode(*hiddenMode));
  } else {
    children = co_await vault->list(folderId);
  }
  for (const VaultItem& child : children) {
    // Asked again for each child, because the nested walk suspends and the answer may have changed
    // meanwhile.
    if (stopped(stop)) co_return;
    // Without a mode the name decides: ".trip" is skipped with all it holds, and only a folder
    // named exactly ".passwords" passes. With a mode, even 0, dot names are left to the vault's
    // listing.
    if (!hiddenMode && child.name.startsWith(u'.')) {
      if (!child.isFolder || child.name != QStringView(kPasswordFolderName)) continue;
    }
    if (child.isFolder) {
      co_await walkFolder(vault, child.id, stop, hiddenMode, out);
    } else if (isSecretName(child.name)) {
      // Only hidden entries: the vault's mark, or a dot name where the vault has no mark.
      if (hiddenMode == 2 && !itemIsHidden(child)) continue;
      out.push_back(child);
    }
  }
}

// Takes stop by value: it then lives in this frame, where the reference held by walkFolder() stays
// valid across suspensions.
QCoro::Task<std::vector<VaultItem>> listEntries(std::shared_ptr<AppVault> vault, PasswordStore::StopTest stop,
                                                std::optional<int> hiddenMode) {
  std::vector<VaultItem> out;
  co_await walkFolder(vault, QString(), stop, hiddenMode, out);
  if (stopped(stop)) co_return std::vector<VaultItem>{};
  co_return out;
}

// The id is a copy because the caller's string may be gone when the coroutine resumes.
QCoro::Task<SecretData> readEntry(std::shared_ptr<AppVault> vault, QString id) {
  const QByteArray bytes = co_await vault->readImage(id);
  std::optional<SecretData> data = decodeSecretBytes(bytes);
  if (!data) throw SecretReadError(id);
  co_return std::move(*data);
}

// Takes the first root folder with the exact name, or creates one. folderId is set only after that
// succeeded, so a failed call leaves the next one to start afresh.
QCoro::Task<QString> findOrCreateFolder(std::shared_ptr<PasswordStore::State> state) {
  if (!state->folderId.isEmpty()) co_return state->folderId;
  const std::vector<VaultItem> root = co_await state->vault->list(QString());
  QString id;
  for (const VaultItem& child : root) {
    if (child.isFolder && child.name == QStringView(kPasswordFolderName)) {
      id = child.id;
      break;
    }
  }
  if (id.isEmpty()) id = co_await state->vault->createFolder(QString(), QString::fromUtf16(kPasswordFolderName));
  state->folderId = id;
  co_return id;
}

QCoro::Task<QString> createEntry(std::shared_ptr<PasswordStore::State> state, QByteArray bytes, QString title) {
  const QString folder = co_await findOrCreateFolder(state);
  // "  Forgeport  " is stored as "Forgeport.pvsecret"; spaces inside the title stay.
  const QString name = title.trimmed() + QString::fromUtf16(kSecretSuffix);
  co_return co_await state->vault->importBytes(folder, name, bytes, 0, INT32_MIN, INT32_MIN, kCreatedByApp);
}

QCoro::Task<std::vector<AutofillCredential>> collectCredentials(std::shared_ptr<AppVault> vault,
                                                                PasswordStore::StopTest stop) {
  const std::vector<VaultItem> items = co_await listEntries(vault, stop, std::nullopt);
  std::vector<AutofillCredential> out;
  for (const VaultItem& item : items) {
    if (stopped(stop)) co_return std::vector<AutofillCredential>{};
    // Stays empty when the read throws, which lets the stop test below run before the entry is
    // skipped.
    std::optional<SecretData> entry;
    try {
      entry = co_await readEntry(vault, item.id);
    } catch (...) {
      // One unreadable entry is left out; the others still go.
    }
    if (stopped(stop)) co_return std::vector<AutofillCredential>{};
    if (!entry) continue;
    std::vector<AutofillCredential> creds = credsForEntry(item.id, secretTitleOf(item.name), *entry);
    out.insert(out.end(), std::make_move_iterator(creds.begin()), std::make_move_iterator(creds.end()));
  }
  if (stopped(stop)) co_return std::vector<AutofillCredential>{};
  co_return out;
}

}  // namespace

SecretReadError::SecretReadError(const QString& id)
    : std::runtime_error(QStringLiteral("password entry %1 is not valid UTF-8").arg(id).toStdString()) {}

PasswordStore::PasswordStore(std::shared_ptr<AppVault> vault) : state_(std::make_shared<State>()) {
  state_->vault = std::move(vault);
}

engine::Future<std::vector<VaultItem>> PasswordStore::listAll(StopTest stop, std::optional<int> hiddenMode) const {
  return engine::toFuture(listEntries(state_->vault, std::move(stop), hiddenMode));
}

engine::Future<SecretData> PasswordStore::read(const QString& id) const {
  return engine::toFuture(readEntry(state_->vault, id));
}

// The data is encoded before the coroutine starts and the title is copied into it, so neither
// argument has to outlive this call.
engine::Future<QString> PasswordStore::create(const SecretData& data, const QString& title) const {
  return engine::toFuture(createEntry(state_, encodeSecretData(data), title));
}

engine::Future<QString> PasswordStore::save(const QString& id, const SecretData& data) const {
  return state_->vault->replaceBytes(id, encodeSecretData(data));
}

engine::Future<void> PasswordStore::delete_(const QString& id) const { return state_->vault->delete_(id); }

engine::Future<QString> PasswordStore::ensureDir() const { return engine::toFuture(findOrCreateFolder(state_)); }

engine::Future<std::vector<AutofillCredential>> PasswordStore::exportCredentials(StopTest stop) const {
  return engine::toFuture(collectCredentials(state_->vault, std::move(stop)));
}

}  // namespace orlimar
