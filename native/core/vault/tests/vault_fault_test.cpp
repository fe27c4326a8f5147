// Faults: a crash at any write step, damaged files of every kind, files that
// are not local, and a disk that refuses to grow.
#include <gmock/gmock.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <sstream>

#include "vault_fixture.h"

namespace nla::test {
namespace {

using ::testing::HasSubstr;

std::atomic<int> gStepsLeft{0};

void crashAtStep(nla::testing::WriteStep) {
  if (--gStepsLeft == 0) ::_exit(42);
}

// Runs `body` in a child process with a pipe for its acknowledgements;
// returns the child's exit code and everything it wrote. A forked child of a
// process with threads can hang for good on a lock another thread held at the
// fork (the sanitizer's allocator has no fork handler in this toolchain): a
// child that writes nothing and does not end for two minutes is killed and the
// body runs again in a new child, at most three times.
std::pair<int, std::string> inChild(const std::function<void(int ackFd)>& body) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      try {
        body(fds[1]);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string acks;
    char buf[4096];
    bool hung = false;
    for (;;) {
      pollfd waiting{fds[0], POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 120'000);
      if (ready == 0) {
        hung = true;
        break;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      acks.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (hung) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!hung) return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, acks};
  }
  return {-2, "the child hung three times"};
}

void ack(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

TEST_F(VaultTest, ACrashAtAnyWriteStepLosesNothingAcknowledged) {
  create()->close();
  bool finished = false;
  for (int step = 1; step < 200 && !finished; ++step) {
    const auto [code, acks] = inChild([&](int fd) {
      gStepsLeft = step;
      nla::testing::setWriteStepHook(&crashAtStep);
      auto v = unlock();
      const std::string a = importText(*v, "a.txt", "alpha " + std::to_string(step));
      ack(fd, "content " + a + " alpha " + std::to_string(step));
      v->setThumbnail(a, bytesOf("thumb"));
      v->rename(a, "renamed " + std::to_string(step));
      ack(fd, "name " + a + " renamed " + std::to_string(step));
      const std::string folder = v->createFolder("", "folder");
      ack(fd, "exists " + folder);
      const std::string b = v->importBytes(folder, "b.bin", patternBytes(150'000, step), 0, catalog::kNoCoordinate,
                                           catalog::kNoCoordinate, 6);
      ack(fd, "exists " + b);
      // A change in flight may or may not have landed when the process dies.
      ack(fd, "unknown " + folder);
      ack(fd, "unknown " + b);
      v->deleteItem(folder);
      ack(fd, "gone " + folder);
      ack(fd, "gone " + b);
      v->putNamedBlob("blob", bytesOf("x"));
      v->close();
      ack(fd, "closed");
    });
    ASSERT_TRUE(code == 0 || code == 42) << "step " << step << " exit " << code;
    finished = code == 0;

    // Whatever happened, the vault opens and holds every acknowledged change.
    auto v = unlock();
    std::map<std::string, bool> gone;
    std::istringstream lines(acks);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string what, id;
      words >> what >> id;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty()) rest.erase(0, 1);
      if (what == "content") {
        EXPECT_EQ(readText(*v, id), rest) << "step " << step;
      } else if (what == "name") {
        EXPECT_EQ(find(*v, id)->name, rest) << "step " << step;
      }
      if (what == "exists") gone[id] = false;
      if (what == "gone") gone[id] = true;
      if (what == "unknown") gone.erase(id);
    }
    for (const auto& [id, isGone] : gone) EXPECT_EQ(find(*v, id).has_value(), !isGone) << "step " << step;
    v->close();
  }
  EXPECT_TRUE(finished) << "the child never ran to the end";
}

// Which pipeline step of a file write kills the process, at its n-th occurrence.
std::atomic<int> gKillStage{-1};
std::atomic<int> gKillAt{0};
std::atomic<int> gStageSeen{0};

void countStage(int stage) {
  if (stage == gKillStage.load() && gStageSeen.fetch_add(1) + 1 == gKillAt.load()) ::_exit(42);
}

// An import of files from disk killed at every stage of its pipeline (hashing,
// sealing on the compute pool, ordered writes, early write-back and flushes,
// the final flush and the rename), early, midway and late: every import
// answered before the kill reads back whole with its hash, and the vault opens.
TEST_F(VaultTest, AnImportKilledAtAnyPipelineStageLosesNothingAcknowledged) {
  create()->close();
  const std::string in = root_ + "/in";
  std::filesystem::create_directories(in);
  // The large one passes the sizes where the writer starts write-back (every
  // 8 MiB) and flushes the file so far (16 MiB), with room for the flusher,
  // whose runs still queued at the end are left to the final flush, to get there.
  const std::vector<std::vector<std::uint8_t>> contents{patternBytes(100, 1), patternBytes((33u << 20) + 3, 2),
                                                        patternBytes(200'000, 3)};
  for (std::size_t i = 0; i < contents.size(); ++i) writeFile(in + "/" + std::to_string(i), contents[i]);

  using testing::PvfStep;
  using testing::WriteStep;
  struct Stage {
    const char* what;
    int id;
  };
  const Stage stages[] = {{"hashed", 0},       {"sealed", 1},      {"written", 2},
                          {"write-back", 3},   {"early flush", 4}, {"temp written", 10},
                          {"temp synced", 11}, {"renamed", 12},    {"folder synced", 13}};
  for (const Stage& stage : stages) {
    for (const int nth : {1, 3, 60}) {
      SCOPED_TRACE(std::string(stage.what) + " #" + std::to_string(nth));
      const auto [code, acks] = inChild([&](int fd) {
        gKillStage = stage.id;
        gKillAt = nth;
        nla::testing::setPvfStepHook([](PvfStep s) { countStage(static_cast<int>(s)); });
        nla::testing::setWriteStepHook([](WriteStep s) { countStage(10 + static_cast<int>(s)); });
        auto v = unlock();
        struct Quiet : Vault::JobListener {
          bool progress(std::uint64_t, std::uint64_t) override { return true; }
        } quiet;
        // One input per import, so each answer acknowledges exactly one
        // file, then all of them in one import, whose files are published
        // together with one commit.
        std::vector<Vault::ImportPath> all;
        for (std::size_t i = 0; i < contents.size(); ++i)
          all.push_back({in + "/" + std::to_string(i), 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6});
        for (std::size_t i = 0; i < contents.size(); ++i) {
          const auto r = v->importMany("", std::span(all).subspan(i, 1), quiet);
          if (r.ids.size() == 1 && r.ids[0]) ack(fd, *r.ids[0] + " " + std::to_string(i));
        }
        const auto r = v->importMany("", all, quiet);
        for (std::size_t i = 0; i < r.ids.size(); ++i)
          if (r.ids[i]) ack(fd, *r.ids[i] + " " + std::to_string(i));
        v->close();
      });
      ASSERT_TRUE(code == 0 || code == 42) << "exit " << code;
      if (nth == 1) EXPECT_EQ(code, 42) << "the stage never came";

      auto v = unlock();
      std::istringstream lines(acks);
      for (std::string id; lines >> id;) {
        std::size_t i = 0;
        lines >> i;
        EXPECT_EQ(v->readImage(id), contents.at(i)) << id;
        EXPECT_EQ(v->hashEntry(id), sha256Hex(contents[i]));
      }
      // Nothing half-written is visible either: every item the vault lists,
      // acknowledged or not, reads back whole.
      for (const auto& item : v->list("")) EXPECT_EQ(v->readImage(item.id), contents.at(std::stoul(item.name)));
      v->close();
    }
  }
}

TEST_F(VaultTest, DamagedFilesFailCleanlyAndTheRestStillWorks) {
  std::string a, b, thumbA, blobFile;
  const auto bigA = patternBytes(3 * 65536, 5);
  {
    auto v = create();
    a = v->importBytes("", "a.bin", bigA, 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
    b = importText(*v, "b.txt", "bravo");
    v->setThumbnail(a, bytesOf("thumb a"));
    v->pull();
    thumbA = namesIn(path("thumbs")).at(0);
    v->setThumbnail(b, bytesOf("thumb b"));
    v->setPreview(a, bytesOf("preview a"));
    v->putNamedBlob("blob", bytesOf("blob bytes"));
    v->generateRecovery();  // rewrites vault.pvlt, so vault.pvlt.bak exists
    v->close();
    for (auto& n : namesIn(path("objects")))
      if (n != a + ".pvf" && n != b + ".pvf") blobFile = n;
  }
  flipByte(path("objects/" + a + ".pvf"), -100);  // inside the last chunk
  flipByte(path("thumbs/" + thumbA), -3);
  flipByte(path("previews/" + namesIn(path("previews")).at(0)), 80);
  flipByte(path("objects/" + blobFile), 40);  // inside the header
  flipByte(path("vault.pvlt"), -1);           // its MAC: falls back to vault.pvlt.bak

  auto v = unlock();
  EXPECT_THROW(v->readImage(a), DamagedError);
  EXPECT_EQ(v->readRange(a, 0, 1000), std::vector<std::uint8_t>(bigA.begin(), bigA.begin() + 1000));
  EXPECT_THROW(v->readThumbnail(a), DamagedError);
  const auto thumbs = v->readThumbnails(std::vector<std::string>{a, b});
  EXPECT_EQ(thumbs[0], std::nullopt);
  EXPECT_EQ(thumbs[1], bytesOf("thumb b"));
  EXPECT_THROW(v->readPreview(a), DamagedError);
  EXPECT_THROW(v->getNamedBlob("blob"), DamagedError);
  EXPECT_EQ(readText(*v, b), "bravo");
  EXPECT_TRUE(v->hasObject(a));  // present; its damage shows on reading
  // The vault keeps working: new writes replace damaged derived data.
  v->setThumbnail(a, bytesOf("new thumb"));
  v->putNamedBlob("blob", bytesOf("new blob"));
  EXPECT_EQ(v->readThumbnail(a), bytesOf("new thumb"));
  EXPECT_EQ(v->getNamedBlob("blob"), bytesOf("new blob"));
  const std::string c = importText(*v, "c.txt", "charlie");
  v->close();
  EXPECT_EQ(readText(*unlock(), c), "charlie");
}

TEST_F(VaultTest, ADamagedSegmentLosesOnlyItsOwnChanges) {
  std::string a, b;
  {
    auto v = create();
    a = importText(*v, "a.txt", "alpha");
    const auto before = namesEnding(path("oplog"), ".pvf");
    b = importText(*v, "b.txt", "bravo");
    v->close();
    for (auto& n : namesEnding(path("oplog"), ".pvf"))
      if (std::find(before.begin(), before.end(), n) == before.end()) flipByte(path("oplog/" + n), 90);
  }
  auto v = unlock();
  EXPECT_EQ(readText(*v, a), "alpha");
  EXPECT_FALSE(find(*v, b));
  EXPECT_EQ(v->logDamage().size(), 1u);  // not silently
  EXPECT_FALSE(v->pull());
  const std::string c = importText(*v, "c.txt", "charlie");
  v->close();
  auto again = unlock();
  EXPECT_EQ(readText(*again, c), "charlie");
  EXPECT_EQ(again->list("").size(), 2u);
}

TEST_F(VaultTest, FilesNotOnThisDeviceSayCloudFileIsNotDownloaded) {
  std::string a, b;
  {
    auto v = create();
    a = importText(*v, "a.txt", "alpha");
    b = v->importBytes("", "b.bin", patternBytes(70'000), 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
    v->close();
  }
  std::filesystem::remove(path("objects/" + a + ".pvf"));
  std::filesystem::resize_file(path("objects/" + b + ".pvf"), 1000);  // a sync tool still writing it
  {
    auto v = unlock();
    for (const std::string& id : {a, b}) {
      EXPECT_FALSE(v->hasObject(id));
      try {
        v->readImage(id);
        ADD_FAILURE() << "read a file that is not local";
      } catch (const NotLocalError& e) {
        EXPECT_THAT(e.what(), HasSubstr("cloud file is not downloaded"));
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(root_)));  // no folder path in messages
      }
    }
    v->close();
  }
  std::filesystem::remove(path("vault.pvlt"));
  try {
    unlock();
    FAIL() << "opened without vault.pvlt";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cloud file is not downloaded"));
  }
}

TEST_F(VaultTest, AFullDiskFailsCleanlyAndKeepsAcknowledgedData) {
  create()->close();
  const auto [code, acks] = inChild([&](int fd) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
    auto v = unlock();
    ack(fd, importText(*v, "small.txt", "fits"));
    try {
      v->importBytes("", "huge.bin", patternBytes(1 << 20), 0, catalog::kNoCoordinate, catalog::kNoCoordinate, 6);
      ::_exit(6);
    } catch (const IoError& e) {
      if (std::string_view(e.what()).find("File too large") == std::string_view::npos) ::_exit(7);
    }
    try {
      v->putNamedBlob("big blob", patternBytes(1 << 20));
      ::_exit(8);
    } catch (const IoError&) {}
    ack(fd, importText(*v, "after.txt", "still works"));
    v->close();
  });
  ASSERT_EQ(code, 0);
  auto v = unlock();
  std::istringstream ids(acks);
  std::string first, second;
  ids >> first >> second;
  EXPECT_EQ(readText(*v, first), "fits");
  EXPECT_EQ(readText(*v, second), "still works");
  EXPECT_EQ(v->list("").size(), 2u);
  EXPECT_EQ(v->getNamedBlob("big blob"), std::nullopt);
  for (const char* folder : {"objects", "oplog"})
    for (auto& n : namesIn(path(folder))) EXPECT_FALSE(n.ends_with(".pvtmp")) << n;
  EXPECT_EQ(namesIn(path("objects")).size(), 2u);
}

}  // namespace
}  // namespace nla::test
