/*
 * Checks the per-vault state kept on this device: an exclusive lock and a few counters stored in a
 * file. Opening takes the lock and loads the counters; destroying the object lets go of the lock,
 * so the tests use scopes to close and reopen. Later opens must see the earlier values, or zeros
 * if the file is damaged.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "storage/errors.h"
#include "storage/local_state.h"
#include "test_util.h"

namespace nla {
namespace {

using test::TempDir;
const std::string kVault = "0123456789abcdef0123456789abcdef";

void expectBusy(const std::function<void()>& open) {
  try {
    open();
    FAIL() << "a second holder got the lock";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "vault is open in another process");
  }
}

TEST(LocalState, OneHolderAtATime) {
  TempDir dir;
  {
    LocalState first = LocalState::open(dir.path(), kVault);
    expectBusy([&] { LocalState::open(dir.path(), kVault); });

    // Another process is refused as well.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never returns into the test runner or runs the
    // destructors of objects copied from the parent. Status 7 means refused, 0 means it got the
    // lock.
    if (pid == 0) {
      try {
        LocalState::open(dir.path(), kVault);
        ::_exit(0);
      } catch (const Error&) {
        ::_exit(7);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // A moved state keeps the lock.
    LocalState moved = std::move(first);
    expectBusy([&] { LocalState::open(dir.path(), kVault); });
    // Another vault is independent.
    EXPECT_NO_THROW(LocalState::open(dir.path(), "ffffffffffffffffffffffffffffffff"));
  }
  // Opens again because the scope above destroyed the holder.
  EXPECT_NO_THROW(LocalState::open(dir.path(), kVault));
}

TEST(LocalState, CountersPersistAndOnlyRise) {
  TempDir dir;
  {
    LocalState s = LocalState::open(dir.path(), kVault);
    EXPECT_EQ(s.sequence(), 0u);
    EXPECT_EQ(s.reserveSequence(), 1u);
    EXPECT_EQ(s.reserveSequence(), 2u);
    // Both counters keep their maximum: 0x30001 after 0x50001 changes nothing, nor does clock 10
    // after 1000.
    s.noteGeneration(0x50001);
    s.noteGeneration(0x30001);  // lower: ignored
    s.noteClock(1000);
    s.noteClock(10);
  }
  {
    LocalState s = LocalState::open(dir.path(), kVault);
    EXPECT_EQ(s.sequence(), 2u);
    EXPECT_EQ(s.reserveSequence(), 3u);
    EXPECT_EQ(s.highestGeneration(), 0x50001u);
    EXPECT_EQ(s.clock(), 1000u);
  }
  EXPECT_FALSE(test::anyTemporary(dir / kVault));
  // A damaged state file counts as lost state.
  auto bytes = test::readBytes(dir / (kVault + "/state"));
  // A single flipped bit must be noticed; the next open then starts from zero instead of failing.
  bytes[10] ^= 1;
  test::writeBytes(dir / (kVault + "/state"), bytes);
  LocalState s = LocalState::open(dir.path(), kVault);
  EXPECT_EQ(s.sequence(), 0u);
  EXPECT_EQ(s.highestGeneration(), 0u);
}

TEST(LocalState, RefusesBadVaultIdsAndMissingFolder) {
  TempDir dir;
  // The id becomes a folder name, so anything but 32 lower-case hex digits is refused before it
  // can lead out of the base folder.
  for (const char* bad : {"", "..", "../0123456789abcdef0123456789abcd", "0123456789ABCDEF0123456789ABCDEF"})
    EXPECT_THROW(LocalState::open(dir.path(), bad), InvalidArgumentError) << bad;
  EXPECT_THROW(LocalState::open(dir / "missing", kVault), IoError);
}

}  // namespace
}  // namespace nla
