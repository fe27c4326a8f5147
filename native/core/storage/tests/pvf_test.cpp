/*
 * Writes encrypted, chunked files into a scratch folder with PvfWriter, reads them back through
 * PvfReader and checkPvf, and compares the result with the plain bytes. The fixture holds the
 * folder, key and id that writing and reading must share. To tamper, a test reads a finished
 * file's raw bytes, changes them and writes them back. Two outcomes are kept apart: bytes that
 * fail authentication give DamagedError or PvfState::Damaged, an absent file or one of the wrong
 * length gives NotLocalError or PvfState::Missing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "storage/aead.h"
#include "storage/errors.h"
#include "storage/pvf.h"
#include "test_util.h"

namespace nla {
namespace {

using test::TempDir;
constexpr std::uint64_t C = kPvfChunkSize;
// A full chunk takes this many bytes in the file, ciphertext and tag together, so chunk i starts
// at kPvfHeaderSize + i * kChunkOnDisk; only the last chunk may be shorter.
constexpr std::uint64_t kChunkOnDisk = C + kAeadTagBytes;

class PvfTest : public ::testing::Test {
 protected:
  TempDir dir;
  SecretBytes master = generateVaultKey();
  Id16 id = randomId16();

  // An empty plain never enters the loop, so commit alone makes the file. Otherwise the last call
  // takes the rest: 25000 bytes go in as 10007, 10007 and 4986.
  PvfWriter::Result write(const std::string& name, const std::vector<std::uint8_t>& plain, std::size_t piece = 10007) {
    PvfWriter w(dir.fd(), name, master, PvfKind::Object, id, 7);
    for (std::size_t at = 0; at < plain.size(); at += piece)
      w.write(std::span(plain).subspan(at, std::min(piece, plain.size() - at)));
    return w.commit();
  }
  // The third argument is the name shown in error messages, not a path on disk. With expected set,
  // a file of another plain size counts as not local.
  PvfReader open(const std::string& name, std::optional<std::uint64_t> expected = std::nullopt) {
    return PvfReader::open(dir.fd(), name, "objects/" + name, master, PvfKind::Object, id, expected);
  }
  std::vector<std::uint8_t> fileBytes(const std::string& name) { return test::readBytes(dir / name); }
  void setFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    test::writeBytes(dir / name, bytes);
  }
};

// The end is clamped before the comparison, so ranges past the end shrink and inverted ones come
// out empty, as readRange must also do: of 10 bytes, 8..20 gives the last two and 5..3 gives none.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t b, std::uint64_t e) {
  e = std::min<std::uint64_t>(e, v.size());
  if (b >= e) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e)};
}

class PvfRoundTrip : public PvfTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PvfRoundTrip, ContentSizeHashAndRangesSurvive) {
  const std::uint64_t size = GetParam();
  const auto plain = test::patternBytes(size, static_cast<std::uint32_t>(size));
  const auto result = write("f.pvf", plain);

  EXPECT_EQ(result.plainSize, size);
  EXPECT_EQ(result.sha256Hex, sha256Hex(plain));
  EXPECT_EQ(result.fileSize, pvfCiphertextLength(size));
  EXPECT_EQ(fileBytes("f.pvf").size(), pvfCiphertextLength(size));
  // The one-shot writer makes the same plain content.
  EXPECT_EQ(writePvf(dir.fd(), "g.pvf", master, PvfKind::Object, id, 7, plain).sha256Hex, result.sha256Hex);
  // Bytes read straight into the writer's room in uneven pieces, under a size
  // hint that is wrong, make the same file.
  {
    PvfWriter w(dir.fd(), "h.pvf", master, PvfKind::Object, id, 7);
    w.expectPlainSize(2 * size + C);
    // piece runs 1, 4, 13, 40 and so on, so the first appends are 2, 5, 14 and 41 bytes where room
    // and input allow. The 1 + keeps the request above zero; the modulo caps it at C + 3, a little
    // over a chunk.
    for (std::size_t at = 0, piece = 1; at < plain.size(); piece = piece * 3 + 1) {
      const std::span<std::uint8_t> room = w.room();
      const std::size_t n = std::min({room.size(), 1 + piece % (C + 3), plain.size() - at});
      std::memcpy(room.data(), plain.data() + at, n);
      w.append(n);
      at += n;
    }
    // Claiming one byte more than the room holds must be refused without spoiling the writer,
    // since the commit below still has to deliver the whole file.
    EXPECT_THROW(w.append(w.room().size() + 1), InvalidArgumentError);
    const auto streamed = w.commit();
    EXPECT_EQ(streamed.sha256Hex, result.sha256Hex);
    EXPECT_EQ(fileBytes("h.pvf").size(), pvfCiphertextLength(size));
    EXPECT_EQ(open("h.pvf", size).readAll(), plain);
  }

  const PvfReader r = open("f.pvf", size);
  EXPECT_EQ(r.plainSize(), size);
  EXPECT_EQ(r.header().epoch, 7u);
  EXPECT_EQ(r.readAll(), plain);
  EXPECT_NO_THROW(r.verifyAll());
  // The conditional keeps size - 1 from wrapping for the empty file, where every range must come
  // back empty. An end of UINT64_MAX has to be clamped before any arithmetic on it.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, 1},           {C - 1, C + 1}, {C, C + 10},     {1, 2 * C + 1}, {size ? size - 1 : 0, size + 100},
      {size, size + 1}, {5, 3},         {0, UINT64_MAX}, {C + 7, 3 * C}};
  for (auto [b, e] : ranges) EXPECT_EQ(r.readRange(b, e), slice(plain, b, e)) << b << ".." << e;
  EXPECT_EQ(checkPvf(dir.fd(), "f.pvf", master, PvfKind::Object, id, size), PvfState::Ok);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PvfRoundTrip,
                         ::testing::Values(0, 1, 10, C - 1, C, C + 1, 3 * C, 3 * C + 5, 70 * C + 123));

// Files written by the OpenSSL cipher path and by libsodium alone (how every
// existing file was written) read the same either way; a long file streams in
// order with read-ahead, stops when asked and fails at a damaged late chunk.
TEST_F(PvfTest, CipherPathsShareTheFormatAndReadAheadKeepsOrder) {
  const auto plain = test::patternBytes(41 * C + 77, 3);
  for (const bool sodiumWrites : {true, false}) {
    SCOPED_TRACE(sodiumWrites ? "written by libsodium" : "written by OpenSSL");
    const std::string name = sodiumWrites ? "s.pvf" : "o.pvf";
    // Writing with one implementation and reading with the other proves the shared format; the
    // switch is turned off again before the streaming part.
    testing::forceSodiumAead(sodiumWrites);
    const auto written = write(name, plain, 300007);
    testing::forceSodiumAead(!sodiumWrites);
    const PvfReader r = open(name, plain.size());
    EXPECT_EQ(written.sha256Hex, sha256Hex(plain));
    EXPECT_EQ(r.readAll(), plain);
    testing::forceSodiumAead(false);

    // Pieces of up to two chunks; the stream stops at the piece that answers false.
    std::vector<std::uint8_t> joined;
    r.streamRange(C / 2, 30 * C, 8, [&](std::span<const std::uint8_t> p) {
      EXPECT_LE(p.size(), 2 * C);
      joined.insert(joined.end(), p.begin(), p.end());
      return joined.size() < 8 * C;
    });
    // The callback answers false once 8 * C bytes have arrived. Before the last piece there were
    // fewer, and a piece adds at most 2 * C, so the total stays below 10 * C.
    EXPECT_GE(joined.size(), 8 * C);
    EXPECT_LT(joined.size(), 10 * C);
    EXPECT_EQ(joined, slice(plain, C / 2, C / 2 + joined.size()));
  }

  auto bytes = fileBytes("o.pvf");
  // Flips one bit in byte 5 of chunk 37; the file has chunks 0 to 41. A range that stops at 37 * C
  // needs chunks 0 to 36 only and must still read.
  bytes[kPvfHeaderSize + 37 * kChunkOnDisk + 5] ^= 1;
  setFileBytes("o.pvf", bytes);
  const PvfReader r = open("o.pvf");
  EXPECT_THROW(r.verifyAll(), DamagedError);
  EXPECT_THROW(r.readRange(30 * C, 40 * C), DamagedError);
  EXPECT_EQ(r.readRange(0, 37 * C), slice(plain, 0, 37 * C));
  EXPECT_EQ(checkPvf(dir.fd(), "o.pvf", master, PvfKind::Object, id), PvfState::Damaged);
}

TEST_F(PvfTest, StreamedRangeComesInChunkPieces) {
  const auto plain = test::patternBytes(3 * C);
  write("f.pvf", plain, C);
  const PvfReader r = open("f.pvf");
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> joined;
  r.readRange(100, 2 * C + 100, [&](std::span<const std::uint8_t> p) {
    pieces.push_back(p.size());
    joined.insert(joined.end(), p.begin(), p.end());
  });
  EXPECT_EQ(pieces, (std::vector<std::size_t>{C - 100, C, 100}));
  EXPECT_EQ(joined, slice(plain, 100, 2 * C + 100));
}

TEST_F(PvfTest, ConcurrentReadsAgree) {
  const auto plain = test::patternBytes(5 * C + 3);
  write("f.pvf", plain);
  // One reader serves all four threads without a lock, so readRange must keep no shared state that
  // another call could disturb.
  const PvfReader r = open("f.pvf");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each read spans 70000 bytes while the start moves by 40000, so neighbouring reads overlap
      // by 30000, and the threads cover the same chunks from starts 1000 bytes apart.
      for (std::uint64_t b = static_cast<std::uint64_t>(t) * 1000; b < plain.size(); b += 40000)
        if (r.readRange(b, b + 70000) != slice(plain, b, b + 70000)) ++bad;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- tampering --------------------------------------------------------------------------

enum class Expect { Damaged, NotLocal };

struct Tamper {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> change;
  Expect expect;
};

TEST_F(PvfTest, EveryTamperingFailsCleanly) {
  const std::uint64_t size = 3 * C + 100;  // four chunks, the last one short
  const auto plain = test::patternBytes(size);
  const auto flip = [](std::uint64_t at) { return [at](std::vector<std::uint8_t>& b) { b[at] ^= 0x01; }; };
  const std::uint64_t body = kPvfHeaderSize;
  // The rule behind expect: a change that keeps the file's length is Damaged, one that alters it
  // is NotLocal, as for a file that has not fully arrived. Even cutting exactly the fourth chunk,
  // 100 bytes and its tag, must be noticed, although every chunk left is intact.
  const Tamper cases[] = {
      {"header epoch", flip(8), Expect::Damaged},
      {"header size", flip(28), Expect::Damaged},
      {"header nonce", flip(45), Expect::Damaged},
      {"header MAC", flip(60), Expect::Damaged},
      {"middle chunk", flip(body + kChunkOnDisk + 500), Expect::Damaged},
      {"middle tag", flip(body + 2 * kChunkOnDisk - 1), Expect::Damaged},
      {"last chunk", flip(body + 3 * kChunkOnDisk + 3), Expect::Damaged},
      {"truncated by one", [](auto& b) { b.pop_back(); }, Expect::NotLocal},
      {"last chunk cut off", [](auto& b) { b.erase(b.end() - 100 - kAeadTagBytes, b.end()); }, Expect::NotLocal},
      {"header only", [](auto& b) { b.erase(b.begin() + kPvfHeaderSize, b.end()); }, Expect::NotLocal},
      {"shorter than a header", [](auto& b) { b.erase(b.begin() + 10, b.end()); }, Expect::NotLocal},
      {"empty", [](auto& b) { b.clear(); }, Expect::NotLocal},
      {"appended byte", [](auto& b) { b.push_back(0); }, Expect::NotLocal},
      {"appended chunk copy",
       [](auto& b) {
         std::vector<std::uint8_t> copy(b.begin() + kPvfHeaderSize, b.begin() + kPvfHeaderSize + kChunkOnDisk);
         b.insert(b.end(), copy.begin(), copy.end());
       },
       Expect::NotLocal},
      {"chunks swapped",
       [](auto& b) {
         // Both chunks are full and keep their own tags, so the length stays right and only a
         // chunk's tie to its position can give the swap away.
         std::swap_ranges(b.begin() + body, b.begin() + body + kChunkOnDisk, b.begin() + body + kChunkOnDisk);
       },
       Expect::Damaged},
      {"zero-filled (sync preallocation)", [](auto& b) { std::fill(b.begin(), b.end(), 0); }, Expect::Damaged},
  };
  write("orig.pvf", plain);
  const auto original = fileBytes("orig.pvf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    c.change(bytes);
    setFileBytes("t.pvf", bytes);
    const auto readEverything = [&] {
      const PvfReader r = open("t.pvf");
      r.readAll();
      r.verifyAll();
    };
    if (c.expect == Expect::Damaged) {
      EXPECT_THROW(readEverything(), DamagedError);
      EXPECT_EQ(checkPvf(dir.fd(), "t.pvf", master, PvfKind::Object, id), PvfState::Damaged);
    } else {
      EXPECT_THROW(readEverything(), NotLocalError);
      EXPECT_EQ(checkPvf(dir.fd(), "t.pvf", master, PvfKind::Object, id), PvfState::Missing);
    }
    ::unlink((dir / "t.pvf").c_str());
  }
}

// A check of a large file reads and authenticates its chunks in runs on the
// compute pool: damage at a run's first or middle chunk or in the last tag,
// and a file cut short while open (in a run's middle or at a run's end), are
// all found, and the first failure in file order decides what is reported.
TEST_F(PvfTest, CheckOfALargeFileFindsDamageAnywhereAndTheFirstFailureWins) {
  const std::uint64_t chunks = 16 * 5 + 3;  // several runs of 16 and a part
  const std::uint64_t size = (chunks - 1) * C + 1000;
  write("orig.pvf", test::patternBytes(size));
  const auto original = fileBytes("orig.pvf");
  const auto chunkAt = [](std::uint64_t index, std::uint64_t byte) {
    return kPvfHeaderSize + index * kChunkOnDisk + byte;
  };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> flips;
    std::optional<std::uint64_t> cutTo;  // the file's length once opened
    std::optional<PvfState> expect;      // nullopt: Ok
  };
  // With runs of 16, chunk 16 opens the second run, 40 lies inside 32..47, and 49 and 50 share
  // 48..63. A cut at chunkAt(32, 0) leaves exactly two whole runs. Where a flip and a cut meet,
  // the lower offset decides: the flip in chunk 49 beats the cut in chunk 50.
  const Case cases[] = {
      {"intact", {}, {}, {}},
      {"first chunk of a run", {chunkAt(16, 0)}, {}, PvfState::Damaged},
      {"middle of a run", {chunkAt(40, 777)}, {}, PvfState::Damaged},
      {"last tag", {original.size() - 1}, {}, PvfState::Damaged},
      {"cut in a run's middle", {}, chunkAt(50, 100), PvfState::Missing},
      {"cut at a run's end", {}, chunkAt(32, 0), PvfState::Missing},
      {"damage before the cut, same run", {chunkAt(49, 5)}, chunkAt(50, 100), PvfState::Damaged},
      {"damage before the cut, earlier run", {chunkAt(3, 5)}, chunkAt(70, 0), PvfState::Damaged},
      {"damage after the cut", {chunkAt(60, 5)}, chunkAt(50, 100), PvfState::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    for (const std::uint64_t at : c.flips) bytes[at] ^= 0x10;
    setFileBytes("t.pvf", bytes);
    const PvfReader r = open("t.pvf");
    // The cut comes after open, which would refuse a short file itself; truncate changes the same
    // file the reader holds, so the reads have to notice.
    if (c.cutTo) ASSERT_EQ(::truncate((dir / "t.pvf").c_str(), static_cast<off_t>(*c.cutTo)), 0);
    if (!c.expect) {
      EXPECT_NO_THROW(r.verifyAll());
      EXPECT_EQ(checkPvf(dir.fd(), "t.pvf", master, PvfKind::Object, id), PvfState::Ok);
    } else if (*c.expect == PvfState::Damaged) {
      EXPECT_THROW(r.verifyAll(), DamagedError);
      // Reading the plain bytes agrees.
      EXPECT_THROW(r.readAll(), DamagedError);
    } else {
      EXPECT_THROW(r.verifyAll(), NotLocalError);
      EXPECT_THROW(r.readAll(), NotLocalError);
    }
    ::unlink((dir / "t.pvf").c_str());
  }
}

TEST_F(PvfTest, DamageInOneChunkSparesRangesElsewhere) {
  const auto plain = test::patternBytes(3 * C);
  write("f.pvf", plain);
  auto bytes = fileBytes("f.pvf");
  bytes[kPvfHeaderSize + kChunkOnDisk + 10] ^= 0x80;
  setFileBytes("f.pvf", bytes);
  const PvfReader r = open("f.pvf");
  EXPECT_EQ(r.readRange(0, C), slice(plain, 0, C));
  // The flipped byte is C + 10, yet asking for byte C alone must fail: a tag covers its whole
  // chunk, so no part can be released unchecked.
  EXPECT_THROW(r.readRange(C, C + 1), DamagedError);
  EXPECT_THROW(r.verifyAll(), DamagedError);
}

// Each line changes one of key, kind and id and leaves the other two right; open alone must
// refuse, before any content is read.
TEST_F(PvfTest, FileIsBoundToKeyKindAndId) {
  write("f.pvf", test::patternBytes(100));
  EXPECT_THROW(PvfReader::open(dir.fd(), "f.pvf", "f", generateVaultKey(), PvfKind::Object, id), DamagedError);
  EXPECT_THROW(PvfReader::open(dir.fd(), "f.pvf", "f", master, PvfKind::Thumbnail, id), DamagedError);
  EXPECT_THROW(PvfReader::open(dir.fd(), "f.pvf", "f", master, PvfKind::Object, randomId16()), DamagedError);
}

TEST_F(PvfTest, FilesThatAreNotHereSayCloudFileIsNotDownloaded) {
  write("f.pvf", test::patternBytes(1000));
  const auto check = [&](const std::function<void()>& read) {
    try {
      read();
      FAIL() << "read succeeded";
    } catch (const NotLocalError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("cloud file is not downloaded: objects/")) << e.what();
    }
  };
  check([&] { open("absent.pvf"); });
  // The catalog says another size: a sync tool has not delivered this version yet.
  check([&] { open("f.pvf", 999); });
  // An iCloud-style placeholder beside the missing file.
  ::rename((dir / "f.pvf").c_str(), (dir / ".f.pvf.icloud").c_str());
  check([&] { open("f.pvf"); });
  EXPECT_EQ(checkPvf(dir.fd(), "f.pvf", master, PvfKind::Object, id), PvfState::Missing);
}

TEST_F(PvfTest, WriterIsWriteOnce) {
  write("f.pvf", test::patternBytes(10));
  // A second write under a taken name must fail and leave the first content, which the last line
  // reads back.
  EXPECT_THROW(write("f.pvf", test::patternBytes(20)), IoError);
  {
    // Leaves the block without commit, so nothing may remain; the listing below would show a
    // leftover temporary file too.
    PvfWriter dropped(dir.fd(), "g.pvf", master, PvfKind::Object, id, 7);
    dropped.write(test::patternBytes(3 * C));
  }
  EXPECT_EQ(test::listNames(dir.path()), std::vector<std::string>{"f.pvf"});
  EXPECT_EQ(open("f.pvf").readAll(), test::patternBytes(10));
}

TEST(PvfFormat, LengthAndHeaderPeek) {
  // Empty content still costs one 16-byte tag. A second tag is due only from C + 1 on, hence 32
  // there and 16 at exactly C.
  EXPECT_EQ(pvfCiphertextLength(0), kPvfHeaderSize + 16);
  EXPECT_EQ(pvfCiphertextLength(1), kPvfHeaderSize + 17);
  EXPECT_EQ(pvfCiphertextLength(C), kPvfHeaderSize + C + 16);
  EXPECT_EQ(pvfCiphertextLength(C + 1), kPvfHeaderSize + C + 1 + 32);
  std::vector<std::uint8_t> junk(kPvfHeaderSize, 0);
  EXPECT_FALSE(peekPvfHeader(junk));
  EXPECT_FALSE(peekPvfHeader(std::span(junk).first(10)));
}

}  // namespace
}  // namespace nla
