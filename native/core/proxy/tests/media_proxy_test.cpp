#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/media_proxy.h"
#include "proxy/pvf_media_source.h"
#include "storage/atomic_file.h"
#include "storage/pvf.h"
#include "http_test_client.h"

namespace nla {
namespace {

using proxy_test::Response;
using proxy_test::splitUrl;
using proxy_test::TestClient;

constexpr std::uint64_t kPiece = 64 * 1024;
constexpr std::uint64_t kGiB = 1ull << 30;

std::uint8_t patternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

std::string pattern(std::uint64_t first, std::uint64_t endExclusive) {
  std::string s;
  for (std::uint64_t i = first; i < endExclusive; ++i) s.push_back(static_cast<char>(patternByte(i)));
  return s;
}

// Computed content of any size, handed out in 64 KiB pieces aligned like the
// vault's chunks. Optionally stops before the piece at `gate` until the test
// opens it, and can fail or end early past `failAt`.
class PatternSource : public MediaSource {
 public:
  enum class Fault { None, Throw, Short };

  explicit PatternSource(std::uint64_t size, std::uint64_t gate = UINT64_MAX, Fault fault = Fault::None,
                         std::uint64_t failAt = UINT64_MAX)
      : size_(size), gate_(gate), fault_(fault), failAt_(failAt) {}

  std::uint64_t size() override { return size_; }

  void read(std::uint64_t begin, std::uint64_t end,
            const std::function<bool(const std::uint8_t*, std::size_t)>& sink) override {
    if (begin > gate_) readsPastGate.fetch_add(1);
    std::vector<std::uint8_t> buf(kPiece);
    for (std::uint64_t pos = begin; pos < end;) {
      if (pos >= failAt_) {
        if (fault_ == Fault::Throw) throw std::runtime_error("read failed");
        if (fault_ == Fault::Short) return;
      }
      if (pos == gate_) waitAtGate();
      const std::uint64_t pieceEnd = std::min(end, (pos / kPiece + 1) * kPiece);
      for (std::uint64_t i = pos; i < pieceEnd; ++i) buf[i - pos] = patternByte(i);
      delivered.fetch_add(pieceEnd - pos);
      if (!sink(buf.data(), pieceEnd - pos)) {
        refused.store(true);
        return;
      }
      pos = pieceEnd;
    }
  }

  void waitUntilAtGate() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return atGate_; }));
  }
  bool atGate() {
    std::lock_guard lock(mutex_);
    return atGate_;
  }
  void openGate() {
    {
      std::lock_guard lock(mutex_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> readsPastGate{0};  // read calls that began beyond the gate
  std::atomic<bool> refused{false};   // the sink asked to stop

 private:
  void waitAtGate() {
    std::unique_lock lock(mutex_);
    atGate_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gateOpen_; });
  }

  const std::uint64_t size_;
  const std::uint64_t gate_;
  const Fault fault_;
  const std::uint64_t failAt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool atGate_ = false;
  bool gateOpen_ = false;
};

MediaSourceFactory factoryOf(std::shared_ptr<MediaSource> source) {
  return [source] { return source; };
}

class MediaProxyTest : public ::testing::Test {
 protected:
  std::string add(std::shared_ptr<MediaSource> source, const std::string& name = "clip.mp4",
                  const std::string& owner = "vault-a") {
    return proxy.registerUrl(owner, factoryOf(std::move(source)), name);
  }
  std::string add(std::uint64_t size) { return add(std::make_shared<PatternSource>(size)); }

  static Response get(const std::string& url, const std::string& extra = {}) {
    const auto parts = splitUrl(url);
    TestClient client(parts.port);
    return client.request("GET", parts.path, extra);
  }

  MediaProxy proxy;
};

TEST(MediaContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"clip.mp4", "video/mp4"},
      {"IMG_0001.MOV", "video/quicktime"},
      {"a.b.mkv", "video/x-matroska"},
      {"voice.m4a", "audio/mp4"},
      {"photo.HEIC", "image/heic"},
      {"dir.mp4/readme", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"archive.xyz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mediaContentType(name), type) << name;
}

// "http://127.0.0.1:<port 1..65535 without leading zero>/<32 lower hex>/<32 lower hex>"
bool hasProxyUrlForm(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  const auto slash = url.find('/', prefix.size());
  const std::string port = url.substr(prefix.size(), slash - prefix.size());
  if (slash == std::string::npos || port.empty() || port.size() > 5 || port[0] == '0' ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return false;
  const std::string rest = url.substr(slash);
  const auto lowerHex = [](const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  return rest.size() == 66 && rest[0] == '/' && rest[33] == '/' && lowerHex(rest.substr(1, 32)) &&
         lowerHex(rest.substr(34));
}

TEST_F(MediaProxyTest, UrlsAreLoopbackWithTwoRandomTokens) {
  const std::string a = add(10);
  const std::string b = add(10);
  EXPECT_TRUE(hasProxyUrlForm(a)) << a;
  EXPECT_TRUE(hasProxyUrlForm(b)) << b;
  EXPECT_LE(a.size(), 100u);
  EXPECT_EQ(a.substr(0, a.size() - 32), b.substr(0, b.size() - 32));  // one server, one process token
  EXPECT_NE(a.substr(a.size() - 32), b.substr(b.size() - 32));
}

TEST_F(MediaProxyTest, AnswersRangesExactly) {
  struct Case {
    std::uint64_t size;
    const char* range;  // nullptr: no Range field
    int status;
    const char* contentRange;
    std::uint64_t first, end;  // expected body [first, end)
  };
  const Case cases[] = {
      {1000, nullptr, 200, "", 0, 1000},
      {1000, "bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {1000, "bytes=999-999", 206, "bytes 999-999/1000", 999, 1000},
      {1000, "bytes=-10", 206, "bytes 990-999/1000", 990, 1000},
      {1000, "bytes=500-", 206, "bytes 500-999/1000", 500, 1000},
      {1000, "bytes=900-5000", 206, "bytes 900-999/1000", 900, 1000},
      {1000, "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {1000, "Bytes = 10-19", 206, "bytes 10-19/1000", 10, 20},
      {1000, "bytes=1000-", 416, "bytes */1000", 0, 0},
      {1000, "bytes=1000-1001", 416, "bytes */1000", 0, 0},
      {1000, "bytes=-0", 416, "bytes */1000", 0, 0},
      {1000, "bytes=99999999999999999999999-", 416, "bytes */1000", 0, 0},
      // Malformed, other units and several ranges are ignored: the whole item.
      {1000, "bytes=5-3", 200, "", 0, 1000},
      {1000, "bytes=abc", 200, "", 0, 1000},
      {1000, "bytes=", 200, "", 0, 1000},
      {1000, "items=0-5", 200, "", 0, 1000},
      {1000, "bytes=0-1,5-6", 200, "", 0, 1000},
      {0, nullptr, 200, "", 0, 0},
      {0, "bytes=0-", 416, "bytes */0", 0, 0},
      {0, "bytes=-1", 416, "bytes */0", 0, 0},
      // The video compressor's 512 KiB chunks.
      {10'000'000, "bytes=0-524287", 206, "bytes 0-524287/10000000", 0, 524288},
      {10'000'000, "bytes=524288-1048575", 206, "bytes 524288-1048575/10000000", 524288, 1048576},
      {10'000'000, "bytes=9961472-9999999", 206, "bytes 9961472-9999999/10000000", 9961472, 10000000},
  };
  std::map<std::uint64_t, std::string> urls;
  for (std::uint64_t size : {0ull, 1000ull, 10'000'000ull}) urls[size] = add(size);

  // Every request of one size on one keep-alive connection.
  std::map<std::uint64_t, std::unique_ptr<TestClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range ? c.range : "(no range)") + " of " + std::to_string(c.size));
    const auto parts = splitUrl(urls[c.size]);
    auto& client = clients[c.size];
    if (!client) client = std::make_unique<TestClient>(parts.port);
    // An Origin (the proxy's own: others are refused) draws no CORS answer either.
    const std::string extra = c.range ? std::string("Range: ") + c.range +
                                            "\r\nOrigin: http://127.0.0.1:" + std::to_string(parts.port) + "\r\n"
                                      : std::string("Accept-Encoding: gzip, deflate\r\n");
    const Response r = client->request("GET", parts.path, extra);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_FALSE(r.has("content-encoding"));
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_EQ(r.header("content-length"), std::to_string(c.end - c.first));
    ASSERT_TRUE(r.complete);
    if (c.status != 416) {
      EXPECT_EQ(r.header("content-type"), "video/mp4");
      EXPECT_TRUE(r.body == pattern(c.first, c.end)) << "body differs";
    }
  }
}

// `content` encrypted into an item file in a folder of its own.
struct EncryptedItem {
  explicit EncryptedItem(const std::string& content) {
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    dirFd = openDir(dir);
    writePvf(dirFd.get(), "item.pvf", master, PvfKind::Object, id, 1,
             {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  }
  ~EncryptedItem() { std::filesystem::remove_all(dir); }

  std::shared_ptr<MediaSource> source() const {
    return std::make_shared<PvfMediaSource>(
        PvfReader::open(dirFd.get(), "item.pvf", "objects/item.pvf", master, PvfKind::Object, id));
  }

  std::string dir = (std::filesystem::temp_directory_path() / "nla-proxy-pvf-XXXXXX").string();
  UniqueFd dirFd;
  const SecretBytes master = generateVaultKey();
  const Id16 id = randomId16();
};

// An encrypted item answers ranges exactly like any source while several
// streams of it play at once (each decrypting ahead on the compute pool).
TEST_F(MediaProxyTest, AnEncryptedItemAnswersRangesExactlyWhileOthersPlay) {
  const std::uint64_t size = 20 * kPiece + 77;
  const std::string content = pattern(0, size);
  const EncryptedItem encrypted(content);
  const std::string url = add(encrypted.source());

  struct Case {
    const char* range;
    std::uint64_t first, end;
  };
  const Case cases[] = {{nullptr, 0, size},
                        {"bytes=65530-65545", 65530, 65546},
                        {"bytes=0-0", 0, 1},
                        {"bytes=-10", size - 10, size},
                        {"bytes=100000-", 100000, size},
                        {"bytes=131072-196607", 131072, 196608}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> players;
  for (int player = 0; player < 4; ++player) {
    players.emplace_back([&] {
      const auto parts = splitUrl(url);
      TestClient client(parts.port);
      for (const Case& c : cases) {
        const Response r = client.request("GET", parts.path, c.range ? std::string("Range: ") + c.range + "\r\n" : "");
        if (r.status != (c.range ? 206 : 200) || r.body != content.substr(c.first, c.end - c.first)) ++wrong;
        if (c.range && r.header("content-range") != "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(c.end - 1) + "/" + std::to_string(size))
          ++wrong;
      }
    });
  }
  for (auto& p : players) p.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Ranges of an item several read-aheads and more than the socket buffers
// long, ending inside a chunk, to a client that reads through a small window
// and stops reading for a while: the server parks the response with part of a
// piece unsent and resumes the read where it stopped.
TEST_F(MediaProxyTest, AnEncryptedItemStreamsExactlyToASlowReader) {
  const std::uint64_t size = 200 * kPiece + 77;
  const std::string content = pattern(0, size);
  const EncryptedItem encrypted(content);
  const auto parts = splitUrl(add(encrypted.source()));

  struct Case {
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {0, size - 1}, {kPiece / 2, 150 * kPiece + 1234}, {PvfMediaSource::kReadAheadChunks / 4 * kPiece - 1, size - 78}};
  TestClient client(parts.port);
  const int window = 16 * 1024;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  for (const Case& c : cases) {
    const std::string range = "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last);
    SCOPED_TRACE(range);
    ASSERT_TRUE(client.sendRequest("GET", parts.path, "Range: " + range + "\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // longer than a worker waits for room
    const Response r = client.readResponse();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-range"), "bytes " + range.substr(6) + "/" + std::to_string(size));
    EXPECT_TRUE(r.body == content.substr(c.first, c.last + 1 - c.first));
  }
}

TEST_F(MediaProxyTest, HeadDescribesTheWholeItemWithoutBody) {
  const auto parts = splitUrl(add(std::make_shared<PatternSource>(1000), "song.mp3"));
  TestClient client(parts.port);
  for (const char* extra : {"", "Range: bytes=0-9\r\n"}) {
    const Response head = client.request("HEAD", parts.path, extra);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "1000");
    EXPECT_EQ(head.header("content-type"), "audio/mpeg");
  }
  // No body followed: the next response on the connection parses cleanly.
  const Response r = client.request("GET", parts.path, "Range: bytes=1-2\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, pattern(1, 3));
}

TEST_F(MediaProxyTest, KeepsConnectionsAliveAndPipelines) {
  const auto parts = splitUrl(add(100));
  TestClient client(parts.port);
  const std::string one = "GET " + parts.path + " HTTP/1.1\r\nHost: " + client.host() + "\r\nRange: bytes=0-0\r\n\r\n";
  const std::string two = "GET " + parts.path + " HTTP/1.1\r\nHost: " + client.host() + "\r\nRange: bytes=1-1\r\n\r\n";
  ASSERT_TRUE(client.sendRaw(one + two));
  EXPECT_EQ(client.readResponse().body, pattern(0, 1));
  EXPECT_EQ(client.readResponse().body, pattern(1, 2));

  // HTTP/1.0 closes unless asked to keep the connection; "Connection: close" closes.
  const std::string old = "GET " + parts.path + " HTTP/1.0\r\nHost: " + client.host() + "\r\n\r\n";
  ASSERT_TRUE(client.sendRaw(old));
  EXPECT_EQ(client.readResponse().status, 200);
  EXPECT_TRUE(client.peerClosed());

  TestClient second(parts.port);
  EXPECT_EQ(second.request("GET", parts.path, "Connection: close\r\n").header("connection"), "close");
  EXPECT_TRUE(second.peerClosed());

  // A client that shuts its sending side after the request still gets the answer.
  TestClient third(parts.port);
  ASSERT_TRUE(third.sendRequest("GET", parts.path, "Range: bytes=5-6\r\n"));
  ::shutdown(third.fd(), SHUT_WR);
  EXPECT_EQ(third.readResponse().body, pattern(5, 7));
  EXPECT_TRUE(third.peerClosed());
}

TEST_F(MediaProxyTest, RefusesForeignRequests) {
  const std::string url = add(1000);
  const auto parts = splitUrl(url);
  const std::string host = "127.0.0.1:" + std::to_string(parts.port);
  const std::string other = "127.0.0.1:" + std::to_string(parts.port == 65535 ? 1 : parts.port + 1);
  std::string processToken = parts.path.substr(1, 32);
  std::string urlToken = parts.path.substr(34);
  std::string upper = parts.path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrongProcess = parts.path;
  wrongProcess[1] = wrongProcess[1] == '0' ? '1' : '0';
  const std::string unknown = "/" + processToken + "/" + std::string(32, 'a');
  const std::string getLine = "GET " + parts.path + " HTTP/1.1\r\n";

  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {getLine + "Host: localhost:" + std::to_string(parts.port) + "\r\n\r\n", 403},
      {getLine + "Host: 127.0.0.1\r\n\r\n", 403},
      {getLine + "Host: " + other + "\r\n\r\n", 403},
      {getLine + "Host: evil.example\r\n\r\n", 403},
      {getLine + "\r\n", 403},
      {"GET " + parts.path + " HTTP/1.0\r\n\r\n", 403},
      {getLine + "Host: " + host + "\r\nHost: " + host + "\r\n\r\n", 400},
      {"POST " + parts.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
      {"PUT " + parts.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
      {"OPTIONS " + parts.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
      {"get " + parts.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
      {"GET " + unknown + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET " + wrongProcess + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET " + upper + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET " + parts.path + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET " + parts.path + "?x=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET /" + urlToken + "/" + processToken + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {getLine + "Host: " + host + "\r\nContent-Length: 5\r\n\r\n", 400},
      {getLine + "Host: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {getLine + "Host: " + host + "\r\nX-A: 1\r\n folded\r\n\r\n", 400},
      {getLine + "Host : " + host + "\r\n\r\n", 400},
      {"GET " + parts.path + " HTTP/2.0\r\nHost: " + host + "\r\n\r\n", 505},
      {"HELLO\r\n\r\n", 400},
      {getLine + "Host: " + host + "\r\nX-Pad: " + std::string(9000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    TestClient client(parts.port);
    ASSERT_TRUE(client.sendRaw(c.request));
    const Response r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has("content-range"));
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
  // The item itself is still served to a proper request.
  EXPECT_EQ(get(url).status, 200);
}

// The player sends no Origin, Referer or Sec-Fetch-Site; a page in a browser
// on this machine that got hold of a URL sends them and is refused.
TEST_F(MediaProxyTest, RefusesPagesOfOtherOrigins) {
  const std::string url = add(1000);
  const auto parts = splitUrl(url);
  const std::string host = "127.0.0.1:" + std::to_string(parts.port);
  const std::string own = "http://" + host;
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(parts.port == 65535 ? 1 : parts.port + 1);
  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 200},
      {"Origin: " + own + "\r\n", 200},
      {"Referer: " + own + "/\r\n", 200},
      {"Referer: " + own + "\r\n", 200},
      {"Sec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Origin: https://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: " + otherPort + "\r\n", 403},
      {"Origin: http://localhost:" + std::to_string(parts.port) + "\r\n", 403},
      {"Origin: " + own + "\r\nOrigin: " + own + "\r\n", 403},
      {"Referer: https://evil.example/page.html\r\n", 403},
      {"Referer: " + own + "0/\r\n", 403},
      {"Referer: " + otherPort + "/x\r\n", 403},
      {"Referer: \r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: CROSS-SITE\r\n", 403},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n", 403},
      {"Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: video\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: " + own + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    TestClient client(parts.port);
    ASSERT_TRUE(client.sendRaw("GET " + parts.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.headers + "\r\n"));
    const Response r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.status == 200 ? 1000u : 0u);
  }
}

TEST_F(MediaProxyTest, SourceFailuresNeverPassAsContent) {
  // A factory that fails once answers 500 and is asked again.
  int calls = 0;
  const auto flaky = proxy.registerUrl(
      "v",
      [&calls]() -> std::shared_ptr<MediaSource> {
        if (++calls == 1) throw std::runtime_error("not yet");
        return std::make_shared<PatternSource>(10);
      },
      "a.mp4");
  EXPECT_EQ(get(flaky).status, 500);
  EXPECT_EQ(get(flaky).status, 200);
  EXPECT_EQ(get(flaky).status, 200);
  EXPECT_EQ(calls, 2);  // opened once, then reused

  const auto none = proxy.registerUrl(
      "v", [] { return std::shared_ptr<MediaSource>(); }, "a.mp4");
  EXPECT_EQ(get(none).status, 404);

  // A read that fails or ends early after the head was sent cuts the
  // connection short of the announced length.
  const std::uint64_t size = 3 << 20;
  for (auto fault : {PatternSource::Fault::Throw, PatternSource::Fault::Short}) {
    const auto url = add(std::make_shared<PatternSource>(size, UINT64_MAX, fault, 1 << 20));
    const auto parts = splitUrl(url);
    TestClient client(parts.port);
    const Response r = client.request("GET", parts.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(size));
    EXPECT_FALSE(r.complete);
    EXPECT_LE(r.body.size(), 1u << 20);
  }
}

TEST_F(MediaProxyTest, ClientLeavingMidStreamStopsTheRead) {
  const std::uint64_t gate = 4 << 20;
  auto source = std::make_shared<PatternSource>(kGiB, gate);
  const auto url = add(source);
  const auto parts = splitUrl(url);
  {
    TestClient client(parts.port);
    ASSERT_TRUE(client.sendRequest("GET", parts.path));
    // The source can fill the socket buffers up to the gate before the
    // client has read a byte: read until both have happened.
    while (!source->atGate() || client.received() == 0) ASSERT_TRUE(client.drainFor(20));
  }  // leaves with the response unfinished
  source->openGate();

  // The server is not wedged: the same item still answers.
  const Response r = get(url, "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, pattern(100, 200));

  proxy.shutdown();  // joins the workers: every read has returned
  EXPECT_TRUE(source->refused.load());
  EXPECT_EQ(source->readsPastGate.load(), 0);
  // Until the kernel has handled the client's reset, sends still land in the
  // socket's buffer (a few MiB on loopback, and a loaded machine may handle
  // the reset late); the read must stop there, far short of the gigabyte.
  EXPECT_LT(source->delivered.load(), gate + (16 << 20));
}

TEST_F(MediaProxyTest, ReleaseEndsTheUrlAndCutsItsStream) {
  const std::uint64_t gate = 4 << 20;
  auto source = std::make_shared<PatternSource>(kGiB, gate);
  const auto url = add(source);
  const auto parts = splitUrl(url);
  TestClient client(parts.port);
  ASSERT_TRUE(client.sendRequest("GET", parts.path));
  while (!source->atGate()) ASSERT_TRUE(client.drainFor(20));

  proxy.release(url);
  source->openGate();
  const std::size_t total = client.received() + client.readToEnd();
  EXPECT_LT(total, gate + (2 << 20));  // closed well before the announced gigabyte
  EXPECT_EQ(get(url).status, 404);
  EXPECT_EQ(source->readsPastGate.load(), 0);

  proxy.release(url);  // again, and garbage: nothing happens
  proxy.release("http://127.0.0.1:1/x");
  proxy.release("");
  EXPECT_EQ(get(add(10)).status, 200);
}

TEST_F(MediaProxyTest, ReleaseOwnerEndsOnlyThatOwnersUrls) {
  const auto a1 = add(std::make_shared<PatternSource>(10), "a.mp4", "vault-a");
  const auto a2 = add(std::make_shared<PatternSource>(10), "b.mp4", "vault-a");
  const auto b1 = add(std::make_shared<PatternSource>(10), "c.mp4", "vault-b");
  proxy.releaseOwner("vault-a");
  EXPECT_EQ(get(a1).status, 404);
  EXPECT_EQ(get(a2).status, 404);
  EXPECT_EQ(get(b1).status, 200);
  proxy.releaseOwner("vault-a");
  proxy.releaseOwner("nobody");
  EXPECT_EQ(get(b1).status, 200);
}

TEST_F(MediaProxyTest, StalledClientsDoNotHoldTheWorkers) {
  const auto big = splitUrl(add(kGiB));
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 8; ++i) {  // half with an unfinished head, half never reading a gigabyte
    auto c = std::make_unique<TestClient>(big.port);
    if (i % 2)
      ASSERT_TRUE(c->sendRaw("GET " + big.path + " HTTP/1.1\r\nHost: " + c->host() + "\r\nRan"));
    else
      ASSERT_TRUE(c->sendRequest("GET", big.path));
    stalled.push_back(std::move(c));
  }
  const Response r = get(add(1000), "Range: bytes=0-9\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, pattern(0, 10));
}

TEST_F(MediaProxyTest, IdleAndUnfinishedConnectionsCannotLockClientsOut) {
  // Two descriptors per connection live in this process: the test's and the server's.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 10'000 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 10'000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 4'500) GTEST_SKIP() << "too few file descriptors: " << files.rlim_cur;

  const std::string url = add(1000);
  const auto parts = splitUrl(url);
  proxy_test::Flood flood;
  ASSERT_TRUE(flood.open(parts.port, parts.path, 4000)) << "the server stopped accepting after " << flood.size();
  const Response r = get(url, "Range: bytes=0-9\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, pattern(0, 10));
  // The places went to the newer connections: the oldest idle and the oldest
  // unfinished one were let go.
  EXPECT_TRUE(flood.closedByServer(0));
  EXPECT_TRUE(flood.closedByServer(1));
}

// Shuts the listening socket on `port` down from outside the server, as the
// system does when it reclaims a suspended process's sockets.
bool breakListener(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int accepting = 0;
    socklen_t optLen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port)
      continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) != 0 || !accepting) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST_F(MediaProxyTest, EnsureRunningRestartsOnlyADeadListener) {
  EXPECT_FALSE(proxy.ensureRunning());  // first start is no restart
  const auto old = add(1000);
  EXPECT_FALSE(proxy.ensureRunning());
  EXPECT_EQ(get(old).status, 200);

  const auto oldParts = splitUrl(old);
  ASSERT_TRUE(breakListener(oldParts.port));
  EXPECT_TRUE(proxy.ensureRunning());
  EXPECT_FALSE(proxy.ensureRunning());

  const auto fresh = add(1000);
  const auto freshParts = splitUrl(fresh);
  EXPECT_NE(fresh.substr(0, fresh.size() - 32), old.substr(0, old.size() - 32));  // new process token
  EXPECT_EQ(get(fresh).status, 200);
  // The old URL is gone, also when asked of the new server.
  TestClient client(freshParts.port);
  EXPECT_EQ(client.request("GET", oldParts.path).status, 404);
  EXPECT_EQ(client.request("GET", "/" + fresh.substr(fresh.size() - 65, 32) + old.substr(old.size() - 33)).status, 404);
}

TEST_F(MediaProxyTest, ShutdownEndsEverythingAndRegisterStartsAgain) {
  const auto old = add(10);
  proxy.shutdown();
  TestClient refused(splitUrl(old).port);
  EXPECT_FALSE(refused.connected() && refused.request("GET", splitUrl(old).path).status == 200);
  EXPECT_EQ(get(add(10)).status, 200);
}

TEST_F(MediaProxyTest, CurlReadsRanges) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const auto url = add(std::make_shared<PatternSource>(10'000'000), "movie.mov");
  const auto dir = std::filesystem::temp_directory_path() /
                   ("proxy-curl-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const auto headers = dir / "headers";
  const auto body = dir / "body";
  const std::string command = "curl -s --http1.1 -H 'Accept-Encoding: identity' -r 524288-1048575 -D '" +
                              headers.string() + "' -o '" + body.string() + "' '" + url + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream h(headers);
  std::stringstream hs;
  hs << h.rdbuf();
  std::ifstream b(body, std::ios::binary);
  std::stringstream bs;
  bs << b.rdbuf();
  std::filesystem::remove_all(dir);
  EXPECT_NE(hs.str().find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos);
  EXPECT_NE(hs.str().find("Content-Range: bytes 524288-1048575/10000000\r\n"), std::string::npos);
  EXPECT_NE(hs.str().find("Content-Type: video/quicktime\r\n"), std::string::npos);
  EXPECT_TRUE(bs.str() == pattern(524288, 1048576));
}

}  // namespace
}  // namespace nla
