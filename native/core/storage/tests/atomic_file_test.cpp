/*
 * Checks that files appear under their final name whole or not at all, and that abandoned
 * temporaries go away. The first tests call the write, replace, clean-up, listing and read
 * functions in fresh temporary folders and then inspect names and bytes. The crash tests fork a
 * child that exits at a chosen WriteStep, then the parent examines the folder the child left
 * behind. Each CrashCase says whether the new content must already be visible at that step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "storage/atomic_file.h"
#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/fs.h"
#include "storage/pvf.h"
#include "test_util.h"

namespace nla {
namespace {

using test::TempDir;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Dates the entry 1000 seconds after the epoch, far past the age limit used for stale files. With
// isLink the link's own time changes; otherwise utimensat would follow it and change the target.
void setOldMtime(const std::string& path, bool isLink = false) {
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, isLink ? AT_SYMLINK_NOFOLLOW : 0), 0);
}

TEST(AtomicFile, WriteOnceCreatesPrivateCompleteFile) {
  TempDir dir;
  const auto content = test::patternBytes(200000);
  writeOnce(dir.fd(), "a.pvf", content);
  EXPECT_EQ(test::readBytes(dir / "a.pvf"), content);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.pvf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Listing the whole folder also shows that the temporary name is gone.
  EXPECT_EQ(test::listNames(dir.path()), std::vector<std::string>{"a.pvf"});
}

TEST(AtomicFile, WriteOnceRefusesExistingNameAndLeavesNoTemporary) {
  TempDir dir;
  writeOnce(dir.fd(), "a.pvf", bytesOf("first"));
  try {
    writeOnce(dir.fd(), "a.pvf", bytesOf("second"));
    FAIL() << "an existing name was overwritten";
  } catch (const IoError& e) {
    EXPECT_EQ(e.errorCode(), EEXIST);
  }
  // The name appears between creating the temporary and the rename.
  WriteOnceFile late(dir.fd(), "b.pvf");
  // From here the temporary of `late` exists while b.pvf is still free, so the clash can only show
  // up at commit().
  late.write(bytesOf("late"));
  writeOnce(dir.fd(), "b.pvf", bytesOf("early"));
  try {
    late.commit();
    FAIL() << "commit replaced a file";
  } catch (const IoError& e) {
    EXPECT_EQ(e.errorCode(), EEXIST);
  }
  EXPECT_EQ(test::readBytes(dir / "a.pvf"), bytesOf("first"));
  EXPECT_EQ(test::readBytes(dir / "b.pvf"), bytesOf("early"));
  // `late` is still in scope, so its temporary must have been removed by the failed commit itself,
  // not by the destructor.
  EXPECT_FALSE(test::anyTemporary(dir.path()));
}

TEST(AtomicFile, FailedOrAbandonedWritesLeaveNothing) {
  TempDir dir;
  // The callback's own exception must come through unchanged, after some bytes have already been
  // written.
  EXPECT_THROW(writeOnce(dir.fd(), "a.pvf",
                         [](WriteOnceFile& f) {
                           f.write(bytesOf("partial"));
                           throw std::runtime_error("source failed");
                         }),
               std::runtime_error);
  {
    // Leaving this block without commit() makes the destructor do the clean-up.
    WriteOnceFile dropped(dir.fd(), "b.pvf");
    dropped.write(bytesOf("x"));
  }
  WriteOnceFile aborted(dir.fd(), "c.pvf");
  aborted.abort();
  // Once aborted, the object refuses further writes instead of starting over.
  EXPECT_THROW(aborted.write(bytesOf("x")), Error);
  EXPECT_TRUE(test::listNames(dir.path()).empty());
}

// Files published together, in two folders: all of them land whole; when a
// name is taken meanwhile, the files before it stay published and no
// temporary is left behind.
TEST(AtomicFile, CommitAllPublishesEveryFileOrLeavesNoTemporary) {
  TempDir dir;
  const UniqueFd sub = openOrCreateDirAt(dir.fd(), "sub");
  // Opens and fills the files without publishing them. Content depends on the name: "a.pvf" gets
  // 70,005 bytes seeded with 'a', so files mixed up with each other would be noticed.
  const auto start = [&](const std::vector<std::pair<int, std::string>>& names) {
    std::vector<WriteOnceFile> files;
    for (const auto& [folder, name] : names) {
      files.emplace_back(folder, name);
      files.back().write(test::patternBytes(70'000 + name.size(), name[0]));
    }
    return files;
  };
  // commitAll works on pointers, so the files stay owned by the vector and can be examined
  // afterwards.
  const auto commitAll = [](std::vector<WriteOnceFile>& files) {
    std::vector<WriteOnceFile*> all;
    for (WriteOnceFile& f : files) all.push_back(&f);
    WriteOnceFile::commitAll(all);
  };
  const auto expectWhole = [&](const std::string& path, const std::string& name) {
    EXPECT_EQ(test::readBytes(dir / path), test::patternBytes(70'000 + name.size(), name[0])) << path;
  };

  auto files = start({{dir.fd(), "a.pvf"}, {sub.get(), "b.pvf"}, {dir.fd(), "c.pvf"}});
  commitAll(files);
  expectWhole("a.pvf", "a.pvf");
  expectWhole("sub/b.pvf", "b.pvf");
  expectWhole("c.pvf", "c.pvf");
  // A file published through commitAll counts as finished, so a second commit must throw.
  EXPECT_THROW(files[0].commit(), Error);

  auto clash = start({{dir.fd(), "d.pvf"}, {sub.get(), "e.pvf"}, {dir.fd(), "f.pvf"}});
  // Takes the middle name after all three temporaries exist, so the failure falls between a file
  // that is published and one that is not.
  writeOnce(sub.get(), "e.pvf", bytesOf("early"));
  try {
    commitAll(clash);
    FAIL() << "a file was published over another";
  } catch (const IoError& e) {
    EXPECT_EQ(e.errorCode(), EEXIST);
  }
  expectWhole("d.pvf", "d.pvf");
  EXPECT_EQ(test::readBytes(dir / "sub/e.pvf"), bytesOf("early"));
  // d.pvf came before the clash and stays, f.pvf came after and is absent. `clash` is still alive,
  // so the temporaries were not removed by destructors.
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.pvf", "c.pvf", "d.pvf", "sub"}));
  EXPECT_EQ(test::listNames(dir / "sub"), (std::vector<std::string>{"b.pvf", "e.pvf"}));
}

TEST(AtomicFile, ReplaceAtomicSwapsContent) {
  TempDir dir;
  replaceAtomic(dir.fd(), "vault.pvlt", bytesOf("one"));
  replaceAtomic(dir.fd(), "vault.pvlt", bytesOf("two"));
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt"), bytesOf("two"));
  EXPECT_EQ(test::listNames(dir.path()), std::vector<std::string>{"vault.pvlt"});
}

TEST(AtomicFile, RejectsNamesThatAreNotOneComponent) {
  TempDir dir;
  // Empty, the two dot names and anything containing a slash could resolve outside the given
  // folder or to the folder itself.
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_THROW(writeOnce(dir.fd(), bad, bytesOf("x")), InvalidArgumentError) << bad;
    EXPECT_THROW(openReadNoFollow(dir.fd(), bad), InvalidArgumentError) << bad;
  }
}

// One entry meets all the conditions for removal; each of the others fails at least one: too
// recent, wrong suffix, a symbolic link, or a directory.
TEST(AtomicFile, RemovesOnlyStaleRegularTemporaries) {
  TempDir dir;
  TempDir outside;
  test::writeBytes(dir / "old.pvf.1234abcd.pvtmp", bytesOf("x"));
  setOldMtime(dir / "old.pvf.1234abcd.pvtmp");
  test::writeBytes(dir / "fresh.pvf.1234abcd.pvtmp", bytesOf("x"));
  test::writeBytes(dir / "kept.pvf", bytesOf("x"));
  setOldMtime(dir / "kept.pvf");
  test::writeBytes(outside / "target", bytesOf("precious"));
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "link.pvtmp").c_str()), 0);
  setOldMtime(dir / "link.pvtmp", true);
  ASSERT_EQ(::mkdir((dir / "folder.pvtmp").c_str(), 0700), 0);
  setOldMtime(dir / "folder.pvtmp");

  EXPECT_EQ(removeStaleTemporaries(dir.fd(), std::chrono::minutes(10)), 1u);
  EXPECT_EQ(test::listNames(dir.path()),
            (std::vector<std::string>{"folder.pvtmp", "fresh.pvf.1234abcd.pvtmp", "kept.pvf", "link.pvtmp"}));
  // The link was old and had the right suffix, yet neither it nor its target may be touched.
  EXPECT_EQ(test::readBytes(outside / "target"), bytesOf("precious"));
}

TEST(AtomicFile, ForEachEntryListsClosesAndStops) {
  TempDir dir;
  writeOnce(dir.fd(), "a.pvf", bytesOf("a"));
  writeOnce(dir.fd(), "b.pvf", bytesOf("b"));
  std::vector<std::string> names;
  forEachEntry(dir.fd(), [&](std::string_view n) { names.emplace_back(n); });
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pvf", "b.pvf"}));

  int seen = 0;
  // A visitor may return bool to stop early: the first call raises seen to 1, and 1 < 1 is false,
  // so there is no second call.
  forEachEntry(dir.fd(), [&](std::string_view) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);

  // A throwing visitor leaves no descriptor behind.
  const auto openFds = [] { return test::listNames("/proc/self/fd").size(); };
  // Listing /proc/self/fd may itself hold a descriptor open, but that adds the same to both counts
  // and cancels out.
  const auto before = openFds();
  // Repeating the throw three times would make a leak of one descriptor per call show as a
  // difference of three.
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(forEachEntry(dir.fd(), [](std::string_view) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
  EXPECT_EQ(openFds(), before);
}

TEST(AtomicFile, ReadsNeverFollowLinksOrBlockOnFifos) {
  TempDir dir;
  test::writeBytes(dir / "real", bytesOf("data"));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_FALSE(openReadNoFollow(dir.fd(), "absent").has_value());
  EXPECT_FALSE(readSmallFile(dir.fd(), "absent", 100).has_value());
  EXPECT_EQ(*readSmallFile(dir.fd(), "real", 100), bytesOf("data"));
  EXPECT_THROW(readSmallFile(dir.fd(), "link", 100), IoError);
  EXPECT_THROW(openReadNoFollow(dir.fd(), "fifo"), IoError);
  try {
    // The file holds 4 bytes and the limit is 3; an oversized file is an error, not a truncated
    // result.
    readSmallFile(dir.fd(), "real", 3);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.errorCode(), EFBIG);
  }
  // A link is not followed when writing either.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "planted").c_str()), 0);
  // The link dangles, so following it would create "elsewhere"; the next check shows that nothing
  // was created there.
  EXPECT_THROW(writeOnce(dir.fd(), "planted", bytesOf("x")), IoError);
  EXPECT_FALSE(test::exists(dir / "elsewhere"));
  EXPECT_THROW(openDirAt(dir.fd(), "link"), IoError);
}

TEST(AtomicFile, ErrorTextNamesAFullDisk) {
  const std::string text = IoError("cannot write file", ENOSPC).what();
  EXPECT_NE(text.find("disk is full"), std::string::npos) << text;
  // Another error code must not carry the full-disk hint.
  EXPECT_EQ(std::string(IoError("cannot write file", EACCES).what()).find("disk is full"), std::string::npos);
}

// ---- crash injection ---------------------------------------------------------

using testing::WriteStep;

// Set only in the forked child, so the parent's copy never changes.
WriteStep gCrashAt;

// _exit runs no destructors or exit handlers, so the temporary stays behind as after a real crash.
// Status 42 marks a stop at the requested step.
void crashHook(WriteStep s) {
  if (s == gCrashAt) ::_exit(42);
}

// Runs `op` in a child process that dies at `step`; expects it to have died there.
void runCrashingChild(WriteStep step, const std::function<void()>& op) {
  // Forking before the hook is installed keeps the parent's own writes unaffected. What the child
  // has already handed to the kernel survives its exit, so the test covers the order of steps
  // rather than a loss of power.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gCrashAt = step;
    testing::setWriteStepHook(crashHook);
    // An exception ends the child with 1 and a completed run with 0, so neither can pass for the
    // expected 42.
    try {
      op();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the child did not stop at the step";
}

struct CrashCase {
  WriteStep step;
  bool published;  // whether the final name holds the new content after the crash
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in
// place of raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << "step " << static_cast<int>(c.step); }

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, WriteOnceLeavesNothingOrTheWholeFile) {
  TempDir dir;
  // 196,625 bytes, so a file cut short would not compare equal.
  const auto content = test::patternBytes(3 * 65536 + 17);
  runCrashingChild(GetParam().step, [&] { writeOnce(dir.fd(), "obj.pvf", content); });

  if (GetParam().published) {
    EXPECT_EQ(test::readBytes(dir / "obj.pvf"), content);
  } else {
    EXPECT_FALSE(test::exists(dir / "obj.pvf"));
  }
  // The next open clears the leftovers, and the name can be written (again).
  removeStaleTemporaries(dir.fd(), std::chrono::seconds(0));
  // The age limit of zero above lets the temporary the child has just left count as stale.
  EXPECT_FALSE(test::anyTemporary(dir.path()));
  if (!GetParam().published) writeOnce(dir.fd(), "obj.pvf", content);
  EXPECT_EQ(test::readBytes(dir / "obj.pvf"), content);
}

TEST_P(CrashTest, ReplaceLeavesOldOrNewNeverAMix) {
  TempDir dir;
  // Both versions have the same length and differ only by seed, so a mix of the two would show in
  // the bytes, not in the size.
  const auto before = test::patternBytes(268, 1);
  const auto after = test::patternBytes(268, 2);
  replaceAtomic(dir.fd(), "vault.pvlt", before);
  runCrashingChild(GetParam().step, [&] { replaceAtomic(dir.fd(), "vault.pvlt", after); });
  EXPECT_EQ(test::readBytes(dir / "vault.pvlt"), GetParam().published ? after : before);
  removeStaleTemporaries(dir.fd(), std::chrono::seconds(0));
  // The old or new file must survive the clean-up as the only entry.
  EXPECT_EQ(test::listNames(dir.path()), std::vector<std::string>{"vault.pvlt"});
}

TEST_P(CrashTest, PvfWriteIsAbsentOrFullyReadable) {
  TempDir dir;
  // Key and id are made before the fork, so the parent can open what the child wrote.
  SecretBytes master = generateVaultKey();
  const Id16 id = randomId16();
  // 131,075 plain bytes make three chunks, the last holding 3 bytes, so commit() still has a
  // partial chunk to seal.
  const auto content = test::patternBytes(2 * 65536 + 3);
  runCrashingChild(GetParam().step, [&] {
    PvfWriter w(dir.fd(), "x.pvf", master, PvfKind::Object, id, 1);
    w.write(content);
    w.commit();
  });
  if (GetParam().published) {
    EXPECT_EQ(PvfReader::open(dir.fd(), "x.pvf", "objects/x.pvf", master, PvfKind::Object, id).readAll(), content);
  } else {
    // An unpublished file is simply absent under its name, which the reader reports as not local
    // rather than damaged.
    EXPECT_THROW(PvfReader::open(dir.fd(), "x.pvf", "objects/x.pvf", master, PvfKind::Object, id), NotLocalError);
  }
}

// The rename is the dividing line: steps before it leave the old state, and steps from it onwards
// show the new content.
INSTANTIATE_TEST_SUITE_P(Steps, CrashTest,
                         ::testing::Values(CrashCase{WriteStep::TempWritten, false},
                                           CrashCase{WriteStep::TempSynced, false}, CrashCase{WriteStep::Renamed, true},
                                           CrashCase{WriteStep::DirSynced, true}),
                         [](const auto& info) {
                           switch (info.param.step) {
                             case WriteStep::TempWritten:
                               return std::string("AfterTempWrite");
                             case WriteStep::TempSynced:
                               return std::string("BeforeRename");
                             case WriteStep::Renamed:
                               return std::string("AfterRename");
                             case WriteStep::DirSynced:
                               return std::string("AfterFolderSync");
                           }
                           // Reached only for a value outside the four cases; it also gives the
                           // lambda a return on every path.
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace nla
