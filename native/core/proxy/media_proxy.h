// The media proxy: one HTTP/1.1 server per process on 127.0.0.1 that streams
// decrypted vault items to the media player, the frame grabber and the video
// compressor. Each item is reachable only through an unguessable URL
//   http://127.0.0.1:<port>/<32 lower hex process token>/<32 lower hex url token>
// until the URL is released. Requests must name the server in Host exactly
// (127.0.0.1:<port>), which keeps web pages that rebind a DNS name to the loop-
// back address out. Only GET and HEAD with at most one byte range are served.
// No URL or token is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nla {

// The plain bytes behind one proxy URL. Calls may come from several threads at
// once (one per open request).
class MediaSource {
 public:
  virtual ~MediaSource() = default;

  // Total length in bytes; must not change during the source's life.
  virtual std::uint64_t size() = 0;

  // Hands the bytes [begin, endExclusive) to `sink` in order, in pieces of any
  // length, and returns once all were handed over or as soon as `sink` returns
  // false (the client went away or the URL was released). Throws on a read
  // failure. Called with begin < endExclusive <= size().
  virtual void read(std::uint64_t begin, std::uint64_t endExclusive,
                    const std::function<bool(const std::uint8_t* data, std::size_t length)>& sink) = 0;
};

// Opens the source of a URL. Called on the first request for the URL (not at
// registration); the source it returns then serves every later request of that
// URL until it is released. A factory that throws answers that request with 500
// and is asked again next time; one that returns null answers 404.
using MediaSourceFactory = std::function<std::shared_ptr<MediaSource>()>;

// MIME type for a file name by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string mediaContentType(std::string_view fileName);

namespace proxy_detail {
class LoopbackServer;
class ProxyItem;
}  // namespace proxy_detail

class MediaProxy {
 public:
  // The process's proxy. Its server starts with the first registerUrl or
  // ensureRunning.
  static MediaProxy& instance();

  // A separate proxy with its own server (tests; the process uses instance()).
  MediaProxy();
  ~MediaProxy();
  MediaProxy(const MediaProxy&) = delete;
  MediaProxy& operator=(const MediaProxy&) = delete;

  // A new URL serving `factory`'s source with the content type of `fileName`.
  // `ownerKey` groups URLs for releaseOwner (e.g. one key per open vault).
  // Starts the server when needed; throws std::runtime_error when it cannot.
  std::string registerUrl(const std::string& ownerKey, MediaSourceFactory factory, std::string_view fileName);

  // Ends a URL: it answers 404 from now on, and responses of it still being
  // sent stop after the piece of the source being sent. Unknown or already
  // released URLs are ignored.
  void release(std::string_view url) noexcept;

  // Ends every URL registered under `ownerKey`.
  void releaseOwner(std::string_view ownerKey) noexcept;

  // Makes sure the server runs. When its listener no longer accepts
  // connections, restarts it on a new port with a new process token, ends
  // every URL and answers true; otherwise (also when it starts for the first
  // time) answers false. Throws std::runtime_error when it cannot start.
  bool ensureRunning();

  // Stops the server and ends every URL. A later registerUrl starts it again.
  void shutdown() noexcept;

 private:
  struct Registered {
    std::string owner;
    std::string url;
    std::shared_ptr<proxy_detail::ProxyItem> item;
  };

  void startLocked();          // lifecycleMutex_ held
  void stopLocked() noexcept;  // lifecycleMutex_ held
  void dropAllUrls() noexcept;
  std::shared_ptr<proxy_detail::ProxyItem> lookup(std::string_view urlToken);

  // Lock order: lifecycleMutex_ before registryMutex_. Server threads take
  // only registryMutex_, so the server may be stopped with lifecycleMutex_ held.
  std::mutex lifecycleMutex_;
  std::unique_ptr<proxy_detail::LoopbackServer> server_;
  std::string urlPrefix_;  // "http://127.0.0.1:<port>/<process token>/"
  bool urlsLost_ = false;  // a restart dropped the URLs and has not been reported yet

  std::mutex registryMutex_;
  std::unordered_map<std::string, Registered> urls_;  // by url token
};

}  // namespace nla
