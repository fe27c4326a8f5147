// The sync channels this application ships, one line each in
// builtInChannels(), in the picker's order. A new channel writes its
// backend (sync_transport/) and its connection screen, describes itself in
// a SyncChannel like the ones below, and adds its line.

#include "l10n/texts.h"
#include "sync/sync_migration.h"
#include "sync_transport/connection_config.h"
#include "sync_transport/dropbox_backend.h"
#include "sync_transport/gdrive_backend.h"
#include "sync_transport/s3_backend.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/webdav_backend.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"

#include <QCoro/QCoroTask>

#include <vector>

namespace orlimar {
namespace {

using Backend = SyncChannel::Backend;

QString fixedLabel(const char* name) { return QString::fromLatin1(name); }

// A connection form of the channel switch; an empty one answers false.
using FormFlow = std::function<engine::Future<bool>(QWidget*, SettingsActionLease*)>;
engine::Future<bool> runForm(const FormFlow& form, QWidget* context, SettingsActionLease* lease) {
  return form ? form(context, lease) : engine::makeReadyFuture(false);
}

// ---- Channels on this computer --------------------------------------------------------------

SyncChannel localChannel() {
  return {.id = SyncLocation{}.channel, .place = SyncChannelPlace::local, .label = [] { return texts().syncLocal(); }};
}

QString icloudMessage(const QString& code) {
  const AppLocalizations& t = texts();
  if (code == QLatin1String("quotaExceeded")) return t.syncErrorCloudStorageFull();
  if (code == QLatin1String("accountUnavailable")) return t.syncErrorCloudAccount();
  if (code == QLatin1String("serverUnavailable")) return t.syncErrorNetwork();
  if (code == QLatin1String("fileUnavailable")) return t.syncErrorCloudFileUnavailable();
  if (code == QLatin1String("deviceStorageFull")) return t.syncErrorDeviceStorageFull();
  if (code == QLatin1String("permissionDenied") || code == QLatin1String("invalidPath")) return t.syncErrorPermission();
  return t.syncErrorUnknown();
}

// iCloud Drive has no client on this system: it is never offered, but a
// setting carried over from another system still reads and shows.
SyncChannel icloudChannel() {
  return {.id = QStringLiteral("icloud"),
          .place = SyncChannelPlace::systemCloud,
          .offered = false,
          .label = [] { return fixedLabel("iCloud"); },
          .errorText = [](const std::exception& error) -> std::optional<QString> {
            if (const auto* icloud = dynamic_cast<const ICloudSyncException*>(&error))
              return icloudMessage(icloud->code());
            return std::nullopt;
          }};
}

SyncChannel folderChannel() {
  return {
      .id = QStringLiteral("folder"), .place = SyncChannelPlace::folder, .label = [] { return texts().syncFolder(); }};
}

// ---- Remote stores ----------------------------------------------------------------------------

QCoro::Task<Backend> storedWebDav() {
  const std::optional<WebDavConfig> config = co_await WebDavConfig::load();
  if (!config) co_return Backend();
  co_return std::make_shared<sync::WebDavBackend>(
      sync::WebDavEndpoint{config->url, config->user, config->password, config->path});
}

SyncChannel webDavChannel() {
  return {.id = QStringLiteral("webdav"),
          .label = [] { return fixedLabel("WebDAV"); },
          .storedBackend = [] { return engine::toFuture(storedWebDav()); },
          .connect = [](QWidget* context, SettingsActionLease* lease,
                        std::function<bool()>) { return runForm(syncConnectionFlows().configWebDav, context, lease); },
          .errorText = [](const std::exception& error) -> std::optional<QString> {
            if (dynamic_cast<const sync::WebDavBasicOverHttpRefused*>(&error)) return texts().syncErrorBasicOverHttp();
            // The server answered 401 to the credentials themselves.
            if (dynamic_cast<const sync::WebDavAuthRefused*>(&error)) return texts().syncErrorAccountAuth();
            return std::nullopt;
          }};
}

QCoro::Task<Backend> storedS3() {
  const std::optional<S3Config> config = co_await S3Config::load();
  if (!config) co_return Backend();
  co_return std::make_shared<sync::S3Backend>(*config);
}

SyncChannel s3Channel() {
  return {.id = QStringLiteral("s3"),
          .label = [] { return fixedLabel("S3"); },
          .storedBackend = [] { return engine::toFuture(storedS3()); },
          .connect = [](QWidget* context, SettingsActionLease* lease,
                        std::function<bool()>) { return runForm(syncConnectionFlows().configS3, context, lease); }};
}

// ---- Cloud accounts ---------------------------------------------------------------------------

template<typename CloudBackend>
QCoro::Task<Backend> storedAccount(QString provider) {
  const bool token = co_await sync::OAuth::hasToken(provider);
  if (!token && !sync::OAuth::needsRecovery(provider)) co_return Backend();
  co_return std::make_shared<CloudBackend>();
}

// A channel that signs in to an account of an OAuth provider.
template<typename CloudBackend>
SyncChannel accountChannel(QString id, const QString& provider, const char* name) {
  return {.id = std::move(id),
          .label = [name] { return fixedLabel(name); },
          .storedBackend = [provider] { return engine::toFuture(storedAccount<CloudBackend>(provider)); },
          .connect =
              [provider](QWidget* context, SettingsActionLease*, std::function<bool()> isCurrent) {
                const auto& connect = syncConnectionFlows().connectAccount;
                return connect ? connect(context, provider, std::move(isCurrent)) : engine::makeReadyFuture(false);
              },
          .account = provider,
          .errorText = [](const std::exception& error) -> std::optional<QString> {
            if (typeid(error) == typeid(sync::OAuthAuthorizationFailed)) return texts().syncErrorAccountConnect();
            return std::nullopt;
          }};
}

std::vector<SyncChannel> builtInChannels() {
  return {
      localChannel(),
      icloudChannel(),
      folderChannel(),
      webDavChannel(),
      s3Channel(),
      accountChannel<sync::GoogleDriveBackend>(QStringLiteral("gdrive"), sync::kGoogleDriveProvider, "Google Drive"),
      accountChannel<sync::DropboxBackend>(QStringLiteral("dropbox"), sync::kDropboxProvider, "Dropbox"),
  };
}

// Listed as the library loads, before anything reads a stored location, and
// kept to the end of the process.
[[maybe_unused]] const auto* const builtIn = new std::vector<SyncChannels::Registration>([] {
  std::vector<SyncChannels::Registration> registrations;
  for (SyncChannel& channel : builtInChannels()) registrations.push_back(SyncChannels::add(std::move(channel)));
  return registrations;
}());

}  // namespace
}  // namespace orlimar
