// The media player library plays videos through the proxy: a short H.264
// clip, once with its index at the front and once with its index at the end
// (which the player can only reach with byte ranges), is played to its end
// without error, and a seek lands where it was asked to.
#include <gtest/gtest.h>

#include <mpv/client.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxy/media_proxy.h"

namespace nla {
namespace {

namespace fs = std::filesystem;

// Bytes in memory; remembers where each read started.
class BytesSource : public MediaSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() override { return bytes_.size(); }

  void read(std::uint64_t begin, std::uint64_t end,
            const std::function<bool(const std::uint8_t*, std::size_t)>& sink) override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(begin);
    }
    constexpr std::uint64_t kPiece = 64 * 1024;
    for (std::uint64_t at = begin; at < end; at += kPiece) {
      if (!sink(bytes_.data() + at, static_cast<std::size_t>(std::min(kPiece, end - at)))) return;
    }
  }

  std::vector<std::uint64_t> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  const std::vector<std::uint8_t> bytes_;
  std::mutex mutex_;
  std::vector<std::uint64_t> starts_;
};

bool haveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// A 2-second 320x240 test pattern, H.264 in MP4, made noisy so that it is
// large (about 3 MB) and the player cannot take it in with one read; the index (moov) at the
// front with faststart, else after the media data.
std::vector<std::uint8_t> makeClip(const fs::path& dir, bool faststart) {
  const fs::path out = dir / (faststart ? "front.mp4" : "end.mp4");
  const std::string command =
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 "
      "-vf noise=alls=40:allf=t -c:v libx264 -qp 20 -g 10 -pix_fmt yuv420p " +
      std::string(faststart ? "-movflags +faststart " : "") + "'" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One player with no video or audio output that decodes as fast as it can.
class Player {
 public:
  Player() : handle_(mpv_create()) {
    if (handle_ == nullptr) return;
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{{"vo", "null"},
                                                                                      {"ao", "null"},
                                                                                      {"config", "no"},
                                                                                      {"terminal", "no"},
                                                                                      {"ytdl", "no"},
                                                                                      {"load-scripts", "no"},
                                                                                      {"input-default-bindings", "no"},
                                                                                      {"idle", "yes"},
                                                                                      {"untimed", "yes"},
                                                                                      {"pause", "yes"}}) {
      mpv_set_option_string(handle_, name, value);
    }
    if (mpv_initialize(handle_) < 0) {
      mpv_terminate_destroy(handle_);
      handle_ = nullptr;
    }
  }
  ~Player() {
    if (handle_ != nullptr) mpv_terminate_destroy(handle_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  mpv_handle* get() const { return handle_; }

  int command(std::vector<const char*> args) {
    args.push_back(nullptr);
    return mpv_command(handle_, args.data());
  }

  double number(const char* property) {
    double value = -1;
    mpv_get_property(handle_, property, MPV_FORMAT_DOUBLE, &value);
    return value;
  }

  // Waits for an event of kind `id`, or for the end of the file when id is
  // MPV_EVENT_END_FILE; false when the file ends first (see lastEnd). The
  // limit only keeps a broken player from hanging the test run.
  bool waitFor(mpv_event_id id) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      const mpv_event* e = mpv_wait_event(handle_, 1.0);
      if (e->event_id == MPV_EVENT_END_FILE) {
        end_ = *static_cast<const mpv_event_end_file*>(e->data);
        return id == MPV_EVENT_END_FILE;
      }
      if (e->event_id == id) return true;
    }
    return false;
  }

  const mpv_event_end_file& lastEnd() const { return end_; }

 private:
  mpv_handle* handle_;
  mpv_event_end_file end_{};
};

class MpvPlaybackTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string pattern = (fs::temp_directory_path() / "nla-mpv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_P(MpvPlaybackTest, PlaysToTheEndAndSeeks) {
  const bool faststart = GetParam();
  std::vector<std::uint8_t> clip = makeClip(dir_, faststart);
  ASSERT_GT(clip.size(), 1000u) << "ffmpeg did not make the clip";
  const std::uint64_t size = clip.size();
  auto source = std::make_shared<BytesSource>(std::move(clip));

  MediaProxy proxy;
  const std::string url = proxy.registerUrl(
      "test", [source] { return source; }, "clip.mp4");
  Player player;
  ASSERT_NE(player.get(), nullptr) << "the player did not start";

  ASSERT_EQ(player.command({"loadfile", url.c_str()}), 0);
  ASSERT_TRUE(player.waitFor(MPV_EVENT_FILE_LOADED)) << "not loaded: " << mpv_error_string(player.lastEnd().error);
  EXPECT_NEAR(player.number("duration"), 2.0, 0.1);

  ASSERT_EQ(player.command({"seek", "1.5", "absolute+exact"}), 0);
  // The restart of the initial load may still be on its way when the seek
  // is issued: the seek has finished at the restart that lands at 1.5 s.
  bool landed = false;
  for (int restarts = 0; restarts < 4 && !landed; ++restarts) {
    ASSERT_TRUE(player.waitFor(MPV_EVENT_PLAYBACK_RESTART)) << "the seek did not finish";
    landed = std::abs(player.number("time-pos") - 1.5) <= 0.05;
  }
  EXPECT_TRUE(landed) << "the seek ended at " << player.number("time-pos");

  ASSERT_EQ(mpv_set_property_string(player.get(), "pause", "no"), 0);
  ASSERT_TRUE(player.waitFor(MPV_EVENT_END_FILE)) << "playback did not end";
  EXPECT_EQ(player.lastEnd().reason, MPV_END_FILE_REASON_EOF);
  EXPECT_EQ(player.lastEnd().error, 0) << mpv_error_string(player.lastEnd().error);

  const std::vector<std::uint64_t> starts = source->starts();
  ASSERT_FALSE(starts.empty());
  // With the index at the end the player had to ask for a byte range there
  // before it could play (with the index in front it may have taken the
  // whole file in one read).
  if (!faststart) {
    EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [&](std::uint64_t s) { return s >= size - size / 20; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Index, MpvPlaybackTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AtTheFront") : std::string("AtTheEnd");
                         });

}  // namespace
}  // namespace nla
