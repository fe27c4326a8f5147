/*
 * Keeps the process's sync channels in one mutex-guarded list and answers lookups by id or place.
 * add() appends a descriptor and hands back a Registration, whose destruction or reassignment
 * takes that same descriptor out again. Readers get shared pointers, so a channel found earlier
 * stays usable after it leaves the list. The mutex is not recursive: ids, placeOf and firstOf go
 * through all or find and must not hold it themselves.
 */
#include "vault/sync_channels.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace orlimar {
namespace {

struct ChannelList {
  std::mutex mutex;
  std::vector<std::shared_ptr<const SyncChannel>> channels;
};

// Built on first use, so channels can register during static initialization whatever the order of
// the source files.
ChannelList& channelList() {
  static ChannelList list;
  return list;
}

void removeChannel(const std::shared_ptr<const SyncChannel>& channel) {
  if (!channel) return;
  ChannelList& list = channelList();
  std::lock_guard lock(list.mutex);
  std::erase(list.channels, channel);
}

}  // namespace

SyncChannels::Registration& SyncChannels::Registration::operator=(Registration&& other) noexcept {
  // A self-move would otherwise unlist the channel.
  if (this != &other) {
    removeChannel(channel_);
    // Leaves the other registration null, so its destructor removes nothing.
    channel_ = std::move(other.channel_);
  }
  return *this;
}

SyncChannels::Registration::~Registration() { removeChannel(channel_); }

std::vector<std::shared_ptr<const SyncChannel>> SyncChannels::all() {
  ChannelList& list = channelList();
  std::lock_guard lock(list.mutex);
  return list.channels;
}

QStringList SyncChannels::ids() {
  QStringList out;
  for (const auto& channel : all()) out << channel->id;
  return out;
}

std::shared_ptr<const SyncChannel> SyncChannels::find(const QString& id) {
  ChannelList& list = channelList();
  std::lock_guard lock(list.mutex);
  const auto it = std::find_if(list.channels.begin(), list.channels.end(),
                               [&id](const std::shared_ptr<const SyncChannel>& channel) { return channel->id == id; });
  return it == list.channels.end() ? nullptr : *it;
}

SyncChannelPlace SyncChannels::placeOf(const QString& id) {
  const auto channel = find(id);
  return channel ? channel->place : SyncChannelPlace::local;
}

std::shared_ptr<const SyncChannel> SyncChannels::firstOf(SyncChannelPlace place) {
  for (const auto& channel : all())
    if (channel->place == place) return channel;
  return nullptr;
}

SyncChannels::Registration SyncChannels::add(SyncChannel channel) {
  if (channel.id.isEmpty()) throw std::invalid_argument("a sync channel needs an id");
  auto shared = std::make_shared<const SyncChannel>(std::move(channel));
  ChannelList& list = channelList();
  // Check and append share one lock, so two threads adding the same id cannot both pass.
  std::lock_guard lock(list.mutex);
  for (const auto& listed : list.channels)
    if (listed->id == shared->id) throw std::invalid_argument("sync channel listed twice");
  list.channels.push_back(shared);
  return Registration(shared);
}

}  // namespace orlimar
