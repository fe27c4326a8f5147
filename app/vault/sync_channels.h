#pragma once

// The sync channels: one descriptor per channel in one ordered list, which
// every room asks instead of spelling channel ids (the picker, the stored
// location, the vault folder, the launch, the connection screens and the
// status texts). A channel's id is what "syncChannel" stores and what other
// installations of the vault see; it never changes.
//
// The channels this application ships are listed once, in
// sync/sync_channel_list.cpp, and join the list as the library loads. A
// channel registered later (SyncChannels::add) joins the end of the list
// while its registration lives.
//
//   if (SyncChannels::placeOf(location.channel) == SyncChannelPlace::remote) …
//   const auto channel = SyncChannels::find(id);   // null for an unknown id
//   const QString name = channel ? channel->label() : …;

#include "engine/async/future.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class SettingsActionLease;

namespace sync {
class SyncBackend;
}

// Where a channel keeps the vault.
enum class SyncChannelPlace {
  local,        // no sync: the vault stays in this computer's documents folder
  systemCloud,  // the system's cloud drive container, which the system syncs
  folder,       // a folder the user picked, which another sync tool keeps
  remote,       // copied to a remote store through the channel's backend
};

struct SyncChannel {
  using Backend = std::shared_ptr<sync::SyncBackend>;

  QString id{};
  SyncChannelPlace place = SyncChannelPlace::remote;
  // Whether this system can have the channel: the picker offers only these
  // (and the one in effect).
  bool offered = true;
  // The channel's name as the screens show it.
  std::function<QString()> label{};
  // Remote channels: the backend of the stored connection settings; none
  // without them. May fail with CredentialRecoveryRequired.
  std::function<engine::Future<Backend>()> storedBackend{};
  // Remote channels: asks for what the channel needs (its connection form,
  // the sign-in to its account), when it is picked and from the sync rows'
  // edit action; true once new settings are in place. Empty: the channel
  // cannot be set up here.
  std::function<engine::Future<bool>(QWidget* context, SettingsActionLease* lease, std::function<bool()> isCurrent)>
      connect{};
  // The OAuth provider whose account the channel signs in to; empty for
  // none. Without a client of that provider the channel is not picked.
  QString account{};
  // The text of a failure of the channel's own kinds (its backend's
  // refusals); none leaves the failure to the common texts.
  std::function<std::optional<QString>(const std::exception& error)> errorText{};
};

class SyncChannels {
 public:
  // Removes its channel from the list when destroyed.
  class Registration {
   public:
    Registration() = default;
    explicit Registration(std::shared_ptr<const SyncChannel> channel) : channel_(std::move(channel)) {}
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    std::shared_ptr<const SyncChannel> channel_;
  };

  // Every channel, in the picker's order.
  static std::vector<std::shared_ptr<const SyncChannel>> all();
  static QStringList ids();
  // The channel of `id`, or null.
  static std::shared_ptr<const SyncChannel> find(const QString& id);
  // The place of `id`; an unknown id reads as a local vault, as the stored
  // location reads it.
  static SyncChannelPlace placeOf(const QString& id);
  // The first channel of `place` (the system cloud's, the folder's), or
  // null.
  static std::shared_ptr<const SyncChannel> firstOf(SyncChannelPlace place);

  // Appends `channel`. Fails with std::invalid_argument for an empty id or
  // one already listed.
  [[nodiscard]] static Registration add(SyncChannel channel);
};

}  // namespace orlimar
