/*
 * Hands out unguessable URLs for media sources and owns the loopback server that answers them.
 * registerUrl starts the server when needed and stores an item under a fresh token; server threads
 * come back through lookup to find it by that token. Ending a URL takes its entry out of the map
 * first, then releases the item, so that responses already holding it stop too. lifecycleMutex_
 * guards the server and the URL prefix, registryMutex_ the map.
 */
#include "proxy/media_proxy.h"

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "proxy/loopback_server.h"

namespace nla {
namespace {

// 128 random bits as 32 lower-case hex digits.
std::string randomToken() {
  std::array<unsigned char, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // 32 digits plus the terminating NUL that sodium_bin2hex writes; the returned string leaves the
  // NUL out.
  std::array<char, 33> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data(), 32);
}

}  // namespace

std::string mediaContentType(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      // Video
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},
      {"qt", "video/quicktime"},
      {"3gp", "video/3gpp"},
      {"3g2", "video/3gpp2"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
      {"wmv", "video/x-ms-wmv"},
      {"flv", "video/x-flv"},
      {"ogv", "video/ogg"},
      {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},
      {"ts", "video/mp2t"},
      {"mts", "video/mp2t"},
      {"m2ts", "video/mp2t"},
      // Audio
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/opus"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"caf", "audio/x-caf"},
      {"amr", "audio/amr"},
      // Images and documents
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"dng", "image/x-adobe-dng"},
      {"pdf", "application/pdf"},
  };
  // Only the last path component counts, so "a.mp4/clip" has no extension and falls through to the
  // default type.
  const auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.rfind('.');
  // A trailing dot, as in "clip.", leaves no extension to look up.
  if (dot != std::string_view::npos && dot + 1 < fileName.size()) {
    std::string ext(fileName.substr(dot + 1));
    for (char& ch : ext)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

MediaProxy& MediaProxy::instance() {
  static MediaProxy proxy;
  return proxy;
}

MediaProxy::MediaProxy() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several proxies can coexist.
  if (sodium_init() < 0) throw std::runtime_error("media proxy: libsodium could not start");
}

MediaProxy::~MediaProxy() { shutdown(); }

void MediaProxy::startLocked() {
  std::string token = randomToken();
  // If the constructor throws, server_ stays null and urlPrefix_ empty, so the next caller simply
  // tries again.
  auto server = std::make_unique<proxy_detail::LoopbackServer>(
      token, [this](std::string_view urlToken) { return lookup(urlToken); });
  urlPrefix_ = "http://127.0.0.1:" + std::to_string(server->port()) + "/" + token + "/";
  server_ = std::move(server);
}

void MediaProxy::stopLocked() noexcept {
  if (server_) {
    server_->stop();
    server_.reset();
  }
  urlPrefix_.clear();
}

void MediaProxy::dropAllUrls() noexcept {
  std::unordered_map<std::string, Registered> dropped;
  {
    std::lock_guard lock(registryMutex_);
    // The entries are swapped out under the lock and released after it, so lookups don't wait
    // while sources are torn down.
    dropped.swap(urls_);
  }
  for (auto& [token, entry] : dropped) entry.item->release();
}

std::shared_ptr<proxy_detail::ProxyItem> MediaProxy::lookup(std::string_view urlToken) {
  std::lock_guard lock(registryMutex_);
  const auto it = urls_.find(std::string(urlToken));
  // The returned pointer keeps the item alive after its entry is erased, which is why ending a URL
  // must also release the item itself.
  return it == urls_.end() ? nullptr : it->second.item;
}

std::string MediaProxy::registerUrl(const std::string& ownerKey, MediaSourceFactory factory,
                                    std::string_view fileName) {
  if (!factory) throw std::runtime_error("media proxy: no media source");
  auto item = std::make_shared<proxy_detail::ProxyItem>(std::move(factory), mediaContentType(fileName));
  // Held until the URL is stored, so no restart can change the prefix between building the URL and
  // registering it.
  std::lock_guard life(lifecycleMutex_);
  if (!server_) startLocked();
  std::lock_guard lock(registryMutex_);
  std::string token;
  // emplace keeps an existing entry, so a repeated token would return a URL that serves another
  // item.
  do {
    token = randomToken();
  } while (urls_.contains(token));
  std::string url = urlPrefix_ + token;
  urls_.emplace(std::move(token), Registered{ownerKey, url, std::move(item)});
  return url;
}

void MediaProxy::release(std::string_view url) noexcept {
  std::shared_ptr<proxy_detail::ProxyItem> item;
  {
    std::lock_guard lock(registryMutex_);
    // Without this check a shorter string would make size() - 32 wrap around.
    if (url.size() < 32) return;
    const auto it = urls_.find(std::string(url.substr(url.size() - 32)));
    // The whole URL must match, so one with the right token but another port or process token is
    // ignored.
    if (it == urls_.end() || it->second.url != url) return;
    item = std::move(it->second.item);
    urls_.erase(it);
  }
  item->release();
  // Taken only after registryMutex_ was let go; nesting them this way round could deadlock with
  // registerUrl.
  std::lock_guard life(lifecycleMutex_);
  if (server_) server_->wake();
}

void MediaProxy::releaseOwner(std::string_view ownerKey) noexcept {
  std::vector<std::shared_ptr<proxy_detail::ProxyItem>> items;
  {
    std::lock_guard lock(registryMutex_);
    for (auto it = urls_.begin(); it != urls_.end();) {
      if (it->second.owner == ownerKey) {
        items.push_back(std::move(it->second.item));
        // erase returns the next entry, so the loop must not advance again.
        it = urls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (items.empty()) return;
  for (auto& item : items) item->release();
  std::lock_guard life(lifecycleMutex_);
  if (server_) server_->wake();
}

bool MediaProxy::ensureRunning() {
  std::lock_guard life(lifecycleMutex_);
  if (server_) {
    if (server_->probe()) return false;
    stopLocked();
    dropAllUrls();
    // Set before startLocked, which may throw, so the loss is still remembered on the next call.
    urlsLost_ = true;
  }
  startLocked();
  // True once the listener came back after URLs were lost, even when an
  // earlier attempt to start it failed.
  return std::exchange(urlsLost_, false);
}

void MediaProxy::shutdown() noexcept {
  std::lock_guard life(lifecycleMutex_);
  stopLocked();
  dropAllUrls();
  // A deliberate shutdown is not reported as a loss: the next ensureRunning answers false.
  urlsLost_ = false;
}

}  // namespace nla
