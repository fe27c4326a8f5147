/*
 * Edits, tests and stores the settings of a sync channel. A flow loads the stored settings, shows
 * them in a form as an ordered list of fields, and gives the form callbacks that turn the texts
 * back into settings by position. The form reports its outcome through its route and its finished
 * signal, and the flow turns that into a bool once the test backend and the route owner are
 * closed. The widget, the lease or the source can go while a coroutine waits, so the flows check
 * them again before they act on what they waited for.
 */
#include "sync/sync_connection_forms.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "session/session_flags.h"
#include "settings_actions/owned_settings_route.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/diag.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_preferences.h"
#include "sync_transport/s3_backend.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/webdav_backend.h"
#include "vault_ui/vault_local.h"
#include "vault/sync_channels.h"
#include "vault/vault_folder.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace orlimar {
namespace {

const AppLocalizations& formTexts() { return AppLocalizations::current(); }

// The example host shown in the S3 endpoint label.
constexpr const char* kS3EndpointExample = "s3.example.com";

// Takes the settings by value because the coroutine can outlive the reference given to
// saveWebDavConfig. An error from save() leaves through the co_await, so the caller sees it and
// the server is not contacted; a failure of the folder step stays unseen here.
QCoro::Task<> saveWebDavTask(WebDavConfig config) {
  const engine::Future<void> saving = config.save();
  co_await saving;
  // The sync folder is made as the connection test makes it, so the first
  // round finds it. A server that cannot do it now leaves the reason to the
  // rounds, which report it; the settings stay saved.
  auto backend = std::make_shared<sync::WebDavBackend>(
      sync::WebDavEndpoint{config.url, config.user, config.password, config.path});
  try {
    const engine::Future<void> making = engine::toFuture(backend->test());
    co_await making;
  } catch (...) {}  // reported by the first round instead
  backend->close();
}

}  // namespace

SyncConnectionForm::SyncConnectionForm(const QString& title, const std::vector<SyncFormField>& fields,
                                       SyncConnectionFormActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("sync-connection-form"));
  const AppLocalizations& t = formTexts();
  auto* area = new QWidget;
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // The order of the fields matters beyond the layout: values() returns the texts in this order,
  // and refuse and the config builders read them by index.
  for (const SyncFormField& spec : fields) {
    auto* field = new VaultTextField(spec.value);
    field->setLabel(spec.label);
    QLineEdit* edit = field->edit();
    Qt::InputMethodHints hints = Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    if (spec.obscure) {
      edit->setEchoMode(QLineEdit::Password);
      hints |= Qt::ImhSensitiveData | Qt::ImhHiddenText;
    }
    edit->setInputMethodHints(hints);
    // textChanged also fires for setText, so a text set by code drops an outdated result just as
    // typing does.
    QObject::connect(edit, &QLineEdit::textChanged, this, [this] { edited(); });
    QObject::connect(field, &VaultTextField::submitted, this, [this] { save(); });
    column->addWidget(field);
    fields_.push_back(field);
  }
  testButton_ = new FeedbackTextButton(t.testConnection());
  testButton_->setObjectName(QStringLiteral("sync-test-connection"));
  QObject::connect(testButton_, &QAbstractButton::clicked, this, [this] { testConnection(); });
  column->addWidget(testButton_, 0, Qt::AlignHCenter);
  result_ = new QLabel;
  result_->setObjectName(QStringLiteral("sync-connection-result"));
  result_->setWordWrap(true);
  result_->setAlignment(Qt::AlignHCenter);
  result_->hide();
  column->addWidget(result_);

  card_ = new VaultInputCard(glyphs::cloud(), title, t.cancel(), t.save(), area);
  card_->setCancelAction([this] { cancel(); });
  fillWithEscapeScope(
      this, card_, [this] { cancel(); }, nullptr, true);
  if (!fields_.empty()) markInitialFocus(fields_.front()->edit());
  refresh();
}

SyncConnectionForm::~SyncConnectionForm() {
  // Set before the test is stopped, so that an ended() or cancel() reached from the stop callback
  // returns at once instead of working on a form that is being destroyed.
  closing_ = true;
  stopTest();
}

QStringList SyncConnectionForm::values() const {
  QStringList texts;
  for (const VaultTextField* field : fields_) texts << field->text();
  return texts;
}

bool SyncConnectionForm::current() const {
  if (closing_) return false;
  if (actions_.allowed && !actions_.allowed()) return false;
  return vaultSourceIsCurrent(this);
}

// A test and a save share this path and exclude each other through saving_ and testing_. The texts
// are copied at the start so that ended() can tell whether the outcome still fits the fields. The
// refusal is asked for before a flag is set, so refused values leave the form enabled and no
// action runs.
void SyncConnectionForm::run(bool saving) {
  if (saving_ || testing_ || !current()) return;
  const QStringList startValues = values();
  if (actions_.refuse) {
    if (std::optional<QString> refused = actions_.refuse(startValues)) {
      tested_ = false;
      message_ = std::move(refused);
      resultValues_ = startValues;
      refresh();
      return;
    }
  }
  // The fields and the test button give up the focus while busy; it comes
  // back once the run ends.
  QWidget* focused = QApplication::focusWidget();
  // Must be read before refresh() disables the fields, since Qt takes the focus off a disabled
  // widget. A focus outside the form is not remembered, so ended() does not pull it in from
  // elsewhere.
  focusBefore_ = focused && isAncestorOf(focused) ? focused : nullptr;
  saving_ = saving;
  testing_ = !saving;
  tested_ = false;
  message_.reset();
  resultValues_.reset();
  refresh();
  const auto& action = saving ? actions_.save : actions_.test;
  engine::Future<void> pending;
  // An action that is missing or throws before it returns a future takes the same way as one that
  // fails later, so ended() clears the busy state set above and shows a message.
  try {
    if (!action) throw std::logic_error("SyncConnectionForm: no action");
    pending = action();
  } catch (...) {
    ended(saving, startValues, std::current_exception());
    return;
  }
  pending.then(this, [this, saving, startValues](const engine::Future<void>& done) {
    ended(saving, startValues, done.exception());
  });
}

// A form that is closing or no longer allowed ignores the outcome. A successful save closes the
// form without comparing the values, because the settings are stored by then; the comparison below
// serves tests and failed saves.
void SyncConnectionForm::ended(bool saving, const QStringList& startValues, std::exception_ptr error) {
  if (closing_ || (actions_.allowed && !actions_.allowed())) return;
  if (saving && !error) {
    close(true);
    return;
  }
  saving_ = false;
  testing_ = false;
  // A result for values that were edited meanwhile is not shown.
  const bool same = values() == startValues;
  // With "ann" at the start and "anna" now, same is false: neither success nor failure is shown,
  // and the fields are simply enabled again.
  resultValues_ = same ? std::optional<QStringList>(startValues) : std::nullopt;
  tested_ = same && !error;
  message_.reset();
  if (error && same) message_ = saving ? formTexts().feedbackSaveFailed() : vaultSyncErrorMessage(error);
  refresh();
  // Comes after refresh(), because a widget that is still disabled cannot take the focus. The
  // pointer is null when there was no focus to keep or the widget has gone.
  if (focusBefore_ && focusBefore_->isEnabled()) focusBefore_->setFocus(Qt::OtherFocusReason);
}

void SyncConnectionForm::edited() {
  // During a run tested_ and message_ are both clear, so an edit has no effect here and ended()
  // judges it instead. Dropping a result also empties resultValues_, so typing the old text again
  // does not bring it back.
  if ((tested_ || message_) && values() != resultValues_) {
    tested_ = false;
    message_.reset();
    resultValues_.reset();
    refresh();
  }
}

void SyncConnectionForm::cancel() {
  if (saving_ || !current()) return;
  // Set before the test is stopped: closing the backend can make the test fail, and ended() must
  // then return without showing that failure.
  closing_ = true;
  stopTest();
  close(false);
}

void SyncConnectionForm::stopTest() {
  if (!testing_) return;
  // Cleared before the callback, so a second call, as from the destructor after cancel(), does
  // nothing.
  testing_ = false;
  if (actions_.stopTest) actions_.stopTest();
}

// The route is popped with saved as the dialog's answer only while it is the current one. With
// another route on top, this one is removed without an answer; finished still carries the outcome,
// and syncConfigFormTask picks it up through its own flag.
void SyncConnectionForm::close(bool saved) {
  closing_ = true;
  if (engine::Route* route = engine::Route::of(this)) {
    if (engine::Navigator* navigator = route->navigator()) {
      if (navigator->currentRoute() == route) {
        navigator->pop(engine::RouteResult(saved));
      } else {
        navigator->removeRoute(route);
      }
    }
  }
  emit finished(saved);
}

// Derives the look of the form from saving_, testing_, tested_ and message_, so code that changes
// them calls it afterwards unless the form is closing.
void SyncConnectionForm::refresh() {
  const AppLocalizations& t = formTexts();
  const bool busy = saving_ || testing_;
  for (VaultTextField* field : fields_) field->setEnabled(!busy);
  testButton_->setEnabled(!busy);
  testButton_->setBusy(testing_);
  testButton_->setAccessibleName(testing_ ? t.feedbackWorking() : t.testConnection());
  card_->setBusyLabel(saving_ ? std::optional<QString>(t.feedbackSaving()) : std::nullopt);
  if (busy) {
    // Save is withdrawn from the card while busy. run() checks the flags as well, because a
    // field's submitted signal calls save() without going through the card.
    card_->setSubmitAction({});
  } else {
    card_->setSubmitAction([this] { save(); });
  }
  const bool shown = tested_ || message_.has_value();
  card_->setHasMessage(shown && message_.has_value());
  if (!shown) {
    result_->hide();
    return;
  }
  result_->setText(message_ ? *message_ : actions_.tested.isEmpty() ? t.done() : actions_.tested);
  QPalette palette = result_->palette();
  palette.setColor(QPalette::WindowText, message_ ? P::danger() : P::brass());
  result_->setPalette(palette);
  result_->setAccessibleName(result_->text());
  result_->show();
  if (QWidget* focus = fields_.empty() ? nullptr : fields_.front()) focus->updateGeometry();
}

S3Config s3ConfigFromFields(const QStringList& values, std::optional<int> storedPort) {
  // A missing entry reads as an empty string, so a short list is allowed: {"minio.local", "b"}
  // with port 9000 sets endpoint, bucket and port and leaves the other texts empty.
  const auto at = [&values](int i) { return i < values.size() ? values.at(i).trimmed() : QString(); };
  S3Config config;
  config.endpoint = at(0);
  config.bucket = at(1);
  config.accessKey = at(2);
  config.secretKey = at(3);
  config.region = at(4);
  config.prefix = at(5);
  config.useSSL = true;
  config.port = storedPort;
  return config;
}

engine::Future<void> saveWebDavConfig(const WebDavConfig& config) { return engine::toFuture(saveWebDavTask(config)); }

WebDavConfig webDavConfigFromFields(const QStringList& values) {
  const auto at = [&values](int i) { return i < values.size() ? values.at(i) : QString(); };
  WebDavConfig config;
  config.url = at(0).trimmed();
  config.user = at(1);
  config.password = at(2);
  config.path = at(3).trimmed();
  return config;
}

std::optional<QString> s3EndpointRefusal(const QString& endpoint) {
  // Any scheme typed before the host: S3 here always speaks https.
  static const QRegularExpression scheme(QStringLiteral("^\\s*[a-z][a-z0-9+.-]*://"),
                                         QRegularExpression::CaseInsensitiveOption);
  if (scheme.match(endpoint).hasMatch()) return formTexts().syncS3EndpointTls();
  return std::nullopt;
}

namespace {

using BackendFactory = std::function<std::shared_ptr<sync::SyncBackend>(const QStringList& values)>;
using SaveValues = std::function<engine::Future<void>(const QStringList& values)>;

// The backend of the running connection test, if any.
struct TestBackendSlot {
  // Shared by the test coroutine and the form's stop action, so the test can be ended from
  // outside. closeBackend() leaves the pointer set and connectionTest closes the backend again at
  // its end, so one backend can get close() twice.
  std::shared_ptr<sync::SyncBackend> backend;
  void closeBackend() {
    if (backend) backend->close();
  }
};

QCoro::Task<> connectionTest(std::shared_ptr<TestBackendSlot> slot, std::shared_ptr<sync::SyncBackend> backend) {
  slot->backend = backend;
  std::exception_ptr failure;
  try {
    co_await backend->test();
  } catch (...) {
    failure = std::current_exception();
  }
  backend->close();
  // Cleared only while it still holds this backend, so that a test does not drop one that another
  // test has put there.
  if (slot->backend == backend) slot->backend.reset();
  if (failure) std::rethrow_exception(failure);
}

// refuse and tested of the form's actions come from the caller as given in
// checks; the other actions are the flow's own.
QCoro::Task<bool> syncConfigFormTask(QPointer<QWidget> context, QString title, std::vector<SyncFormField> fields,
                                     BackendFactory factory, SaveValues saveValues, SyncConnectionFormActions checks) {
  SettingsTaskSource source(context.data());
  if (!context || !source.current()) co_return false;
  auto* owned = new OwnedSettingsRoute(source);
  const QPointer<OwnedSettingsRoute> ownedRef(owned);
  auto slot = std::make_shared<TestBackendSlot>();
  // The actions read the field texts of the form they belong to.
  auto formRef = std::make_shared<QPointer<SyncConnectionForm>>();
  SyncConnectionFormActions actions;
  actions.refuse = std::move(checks.refuse);
  actions.tested = std::move(checks.tested);
  // The actions have to exist before the form does, so formRef is filled only after the form is
  // built. The texts are read when the action runs, not when it is made.
  actions.test = [slot, factory, formRef]() -> engine::Future<void> {
    if (!*formRef) throw std::logic_error("SyncConnectionForm: gone");
    return engine::toFuture(connectionTest(slot, factory((*formRef)->values())));
  };
  actions.save = [saveValues, formRef]() -> engine::Future<void> {
    if (!*formRef) throw std::logic_error("SyncConnectionForm: gone");
    return saveValues((*formRef)->values());
  };
  actions.stopTest = [slot] { slot->closeBackend(); };
  // Once the route owner is deleted or no longer owns its source, run() starts nothing and ended()
  // ignores late outcomes.
  actions.allowed = [ownedRef] { return ownedRef && ownedRef->ownsSource(); };
  auto* form = new SyncConnectionForm(title, fields, std::move(actions));
  *formRef = form;
  auto saved = std::make_shared<bool>(false);
  QObject::connect(form, &SyncConnectionForm::finished, form, [saved](bool ok) { *saved = ok; });

  std::optional<engine::Future<void>> bound;
  VaultDialogOptions options;
  options.barrierDismissible = false;
  options.name = QStringLiteral("sync-connection-dialog");
  // bound lives in the coroutine's frame, which stays in place while the dialog is awaited, so it
  // can be captured by reference. It stays empty if no route is reported, and the waits below are
  // then skipped.
  options.onRoute = [ownedRef, &bound](engine::Route* route) {
    if (ownedRef && route) bound = ownedRef->bind(route, false);
  };
  bool ok = false;
  std::exception_ptr failure;
  try {
    const auto answered = showVaultDialog<bool>(context.data(), form, options);
    const std::optional<bool> answer = co_await answered;
    if (bound) co_await *bound;
    // Either report of a save counts, since a removed route gives no answer. The result is still
    // false when the source has gone or the route was cancelled meanwhile.
    ok = (answer.value_or(false) || *saved) && source.current() && ownedRef && !ownedRef->cancelled();
  } catch (...) {
    // Kept until the cleanup is done, because the cleanup may have to co_await and C++ does not
    // allow that inside a catch handler.
    failure = std::current_exception();
  }
  slot->closeBackend();
  if (ownedRef) {
    ownedRef->close();
    if (bound && !bound->isFinished()) {
      try {
        co_await *bound;
      } catch (...) {}  // the bound call answered its own caller
    }
    ownedRef->dispose();
    ownedRef->deleteLater();
  }
  if (failure) std::rethrow_exception(failure);
  co_return ok;
}

// The test of a flow of the connection forms: its source is current and the
// app is not privacy-locked.
std::function<bool()> formFlowTest(QWidget* context) {
  auto source = std::make_shared<SettingsTaskSource>(context);
  return [source] { return source->current() && !appPrivacyLocked().value(); };
}

// The two optionals tell two cases apart: the outer one is empty when runOrSnack gives no result,
// as after a failed load, the inner one when the load worked but no settings are stored. The
// second case opens an empty form.
template<typename Config>
QCoro::Task<std::optional<std::optional<Config>>> loadForEditing(QPointer<QWidget> context,
                                                                 std::function<bool()> isCurrent) {
  const auto loading = runOrSnack(
      context.data(), [] { return Config::load(true); }, formTexts().feedbackLoadFailed(), isCurrent);
  auto loaded = co_await loading;
  co_return loaded;
}

QCoro::Task<bool> configS3Task(QPointer<QWidget> context) {
  const AppLocalizations& t = formTexts();
  const auto isCurrent = formFlowTest(context.data());
  const auto loading = loadForEditing<S3Config>(context, isCurrent);
  const auto loaded = co_await loading;
  if (!loaded || !context || !isCurrent()) co_return false;
  const S3Config stored = loaded->value_or(S3Config{});
  // Same order as s3ConfigFromFields reads: index 0 is the endpoint that refuse checks, index 3
  // the secret key.
  const std::vector<SyncFormField> fields = {
      {QStringLiteral("Endpoint  (%1)").arg(QLatin1String(kS3EndpointExample)), stored.endpoint},
      {QStringLiteral("Bucket"), stored.bucket},
      {QStringLiteral("Access Key"), stored.accessKey},
      {QStringLiteral("Secret Key"), stored.secretKey, true},
      {QStringLiteral("Region  (us-east-1)"), stored.region},
      {QStringLiteral("Prefix  (orlimar/)"), stored.prefix},
  };
  SyncConnectionFormActions checks;
  checks.refuse = [](const QStringList& values) { return s3EndpointRefusal(values.value(0)); };
  checks.tested = t.syncTestS3Ok();
  // The stored port goes to the test backend as well as to the save, so the test uses the port
  // that the saved settings will have.
  const auto asked = syncConfigFormTask(
      context, QStringLiteral("S3"), fields,
      [port = stored.port](const QStringList& values) -> std::shared_ptr<sync::SyncBackend> {
        return std::make_shared<sync::S3Backend>(s3ConfigFromFields(values, port));
      },
      [stored](const QStringList& values) {
        return engine::toFuture(sync::replaceS3Config(stored, s3ConfigFromFields(values, stored.port)));
      },
      std::move(checks));
  const bool saved = co_await asked;
  co_return saved;
}

QCoro::Task<bool> configWebDavTask(QPointer<QWidget> context) {
  const AppLocalizations& t = formTexts();
  const auto isCurrent = formFlowTest(context.data());
  const auto loading = loadForEditing<WebDavConfig>(context, isCurrent);
  const auto loaded = co_await loading;
  if (!loaded || !context || !isCurrent()) co_return false;
  const WebDavConfig stored = loaded->value_or(WebDavConfig{});
  const std::vector<SyncFormField> fields = {
      {QStringLiteral("URL"), stored.url},
      {t.username(), stored.user},
      {t.password(), stored.password, true},
      {t.syncFolder() + QStringLiteral("  (/orlimar)"), stored.path},
  };
  SyncConnectionFormActions checks;
  checks.tested = t.syncTestWebDavOk();
  const auto asked = syncConfigFormTask(
      context, QStringLiteral("WebDAV"), fields,
      [](const QStringList& values) -> std::shared_ptr<sync::SyncBackend> {
        // Built by the same function as the settings to save, so the test tries what Save would
        // store.
        const WebDavConfig config = webDavConfigFromFields(values);
        return std::make_shared<sync::WebDavBackend>(
            sync::WebDavEndpoint{config.url, config.user, config.password, config.path});
      },
      [](const QStringList& values) { return saveWebDavConfig(webDavConfigFromFields(values)); }, std::move(checks));
  const bool saved = co_await asked;
  co_return saved;
}

QCoro::Task<std::optional<bool>> connectAccountTask(QPointer<QWidget> context, QString provider,
                                                    std::function<bool()> isCurrent) {
  // An empty isCurrent counts as still holding. The check goes to the sign-in and is asked again
  // after it, so a sign-in that succeeds for a page that has gone gives none, not true.
  const auto live = [context, isCurrent] { return context && (!isCurrent || isCurrent()); };
  if (!live()) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    const auto signingIn = sync::OAuth::connect(provider, live);
    const bool connected = co_await signingIn;
    if (!live()) co_return std::nullopt;
    co_return connected;
  } catch (const std::exception& error) {
    Diag::log(QStringLiteral("Cloud account connection failed"), error);
    failure = std::current_exception();
  } catch (...) {
    Diag::log(QStringLiteral("Cloud account connection failed"));
    failure = std::current_exception();
  }
  if (live()) showVaultSnack(context.data(), vaultSyncErrorMessage(failure), {.tone = VaultFeedbackTone::error});
  co_return std::nullopt;
}

QCoro::Task<> editSyncConfigTask(QPointer<QWidget> context, std::shared_ptr<SyncPreferences> preferences,
                                 QString channel, QPointer<SettingsActionLease> lease) {
  // The lease and the context can go during a wait, so this is asked again before a picked folder,
  // a resolved path or a finished sign-in is used.
  const auto live = [context, lease] { return context && lease && lease->current(); };
  if (!live()) co_return;
  const AppLocalizations& t = formTexts();
  bool saved = false;
  const auto known = SyncChannels::find(channel);
  if (!known) co_return;
  if (known->place == SyncChannelPlace::folder) {
    const auto reading = savedVaultDir();
    const std::optional<QString> oldDir = co_await reading;
    if (!live()) co_return;
    const auto picking = runOrSnack(
        context.data(), [&] { return VaultFolderAccess::pick(t.syncFolder(), context.data()); },
        t.vaultFolderAccessFailed(), live);
    const auto picked = co_await picking;
    if (!picked || !*picked || !live()) co_return;
    const QString folder = **picked;
    const auto resolving = VaultFolderAccess::vaultPathForFolder(folder);
    const QString resolved = co_await resolving;
    if (!live()) co_return;
    const auto carried = carriedVaultDir(resolved, oldDir);
    const QString newDir = co_await carried;
    if (!live()) co_return;
    // Handed over as a function so that migrateAndReopen decides when the new location is stored.
    // The shared pointer in it keeps the preferences alive until then.
    auto commit = [preferences, location = SyncLocation{channel, folder, newDir}](std::function<bool()> mayContinue) {
      return preferences->commitLocation(location, {}, std::move(mayContinue));
    };
    const auto moved =
        migrateAndReopen(context.data(), oldDir, newDir, std::move(commit), lease.data(), channel, channel);
    co_await moved;
    co_return;
  }
  if (known->place != SyncChannelPlace::remote || !known->connect) co_return;
  {
    const auto connecting = known->connect(context.data(), lease.data(), live);
    saved = co_await connecting;
  }
  if (!saved || !live()) co_return;
  const auto reading = savedVaultDir();
  const std::optional<QString> dir = co_await reading;
  if (!live()) co_return;
  // Without a vault directory there is no mirror to restart. With one, the mirror is stopped in
  // any case but started again only if there is a vault to give it; the snack appears either way,
  // as the settings are saved.
  if (dir) {
    stopMirror();
    if (const std::shared_ptr<AppVault> vault = syncVault()) startMirror(*dir, vault);
  }
  showVaultSnack(context.data(), t.saved());
}

}  // namespace

// The raw pointer becomes a QPointer as the coroutine's parameter, so a widget deleted during a
// wait reads as null.
engine::Future<bool> configS3(QWidget* context) { return engine::toFuture(configS3Task(context)); }

engine::Future<bool> configWebDav(QWidget* context) { return engine::toFuture(configWebDavTask(context)); }

engine::Future<std::optional<bool>> connectSyncAccount(QWidget* context, QString provider,
                                                       std::function<bool()> isCurrent) {
  return engine::toFuture(connectAccountTask(context, std::move(provider), std::move(isCurrent)));
}

engine::Future<void> editSyncConfig(QWidget* context, std::shared_ptr<SyncPreferences> preferences, QString channel,
                                    SettingsActionLease* lease) {
  return engine::toFuture(editSyncConfigTask(context, std::move(preferences), std::move(channel), lease));
}

void installSyncConnectionFlows() {
  SyncConnectionFlows& flows = syncConnectionFlows();
  flows.configWebDav = [](QWidget* context, SettingsActionLease*) { return configWebDav(context); };
  flows.configS3 = [](QWidget* context, SettingsActionLease*) { return configS3(context); };
  flows.connectAccount = [](QWidget* context, const QString& provider, std::function<bool()> isCurrent) {
    // The channel switch wants a plain bool, so none becomes false: a cancelled sign-in, a failed
    // one and a page that has gone look the same to it.
    return connectSyncAccount(context, provider, std::move(isCurrent))
        .then(context, [](const engine::Future<std::optional<bool>>& done) { return done.result().value_or(false); });
  };
}

}  // namespace orlimar
