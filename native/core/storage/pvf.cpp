#include "storage/pvf.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/aead.h"
#include "storage/compute_pool.h"
#include "storage/errors.h"
#include "storage/le_bytes.h"

namespace nla {
namespace {

constexpr std::uint8_t kPvfVersion = 1;
constexpr std::size_t kAadBytes = 16 + 8 + 1;
// Keeps every length computation far from overflow.
constexpr std::uint64_t kMaxPlainSize = std::uint64_t{1} << 56;

using HeaderBytes = std::array<std::uint8_t, kPvfHeaderSize>;
constexpr std::size_t kHeaderMacOffset = 56;
constexpr std::size_t kSizeOffset = 28;

// Everything but the MAC.
void encodeHeaderBody(const PvfHeader& h, std::uint8_t* out) {
  std::memcpy(out, "PVF1", 4);
  out[4] = h.version;
  out[5] = static_cast<std::uint8_t>(h.kind);
  out[6] = 0;
  out[7] = 0;
  putLe32(out + 8, h.epoch);
  std::memcpy(out + 12, h.fileId.data(), 16);
  putLe64(out + kSizeOffset, h.plainSize);
  putLe32(out + 36, h.chunkSize);
  std::memcpy(out + 40, h.nonce.data(), 16);
}

// One key of one file, wiped when it goes away. A reader or writer derives
// its file's keys anew, so they live in ordinary memory: guarded pages
// (SecretBytes) cost a mapping change per file, which stalls every thread of
// the process and made reading a screenful of thumbnails slow. The keys
// protect no more than the file's own plaintext, which is in ordinary memory
// as well.
class FileKey {
 public:
  FileKey() = default;
  FileKey(const FileKey&) = delete;
  FileKey& operator=(const FileKey&) = delete;
  FileKey(FileKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  FileKey& operator=(FileKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~FileKey() { wipe(); }

  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

 private:
  void wipe() noexcept { secureWipe(bytes_.data(), bytes_.size()); }
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

struct FileKeys {
  FileKey content;  // XChaCha20-Poly1305 key of the chunks
  FileKey header;   // BLAKE2b key of the header MAC and digest
};

FileKeys deriveFileKeys(const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId) {
  if (fileMaster.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  std::uint8_t input[1 + 1 + 16];
  input[1] = static_cast<std::uint8_t>(kind);
  std::memcpy(input + 2, fileId.data(), 16);
  FileKeys keys;
  input[0] = 'f';
  blake2b(keys.content.span(), input, fileMaster.span());
  input[0] = 'h';
  blake2b(keys.header.span(), input, fileMaster.span());
  return keys;
}

// MAC over the header body (all of it).
std::array<std::uint8_t, 16> headerMac(const FileKey& headerKey, const std::uint8_t* body) {
  std::array<std::uint8_t, 16> mac;
  Blake2b h(mac.size(), headerKey.span());
  const std::uint8_t label = 'm';
  h.update({&label, 1});
  h.update({body, kHeaderMacOffset});
  h.final(mac);
  return mac;
}

// Digest bound into every chunk's AAD: the header body with the plain size left
// out (the size is only known when the last chunk is written; the MAC covers it
// and the final flag pins the last chunk).
std::array<std::uint8_t, 16> headerDigest(const FileKey& headerKey, const std::uint8_t* body) {
  std::uint8_t copy[kHeaderMacOffset];
  std::memcpy(copy, body, kHeaderMacOffset);
  std::memset(copy + kSizeOffset, 0, 8);
  std::array<std::uint8_t, 16> digest;
  Blake2b h(digest.size(), headerKey.span());
  const std::uint8_t label = 'd';
  h.update({&label, 1});
  h.update({copy, kHeaderMacOffset});
  h.final(digest);
  return digest;
}

void chunkNonceAad(const PvfHeader& h, const std::array<std::uint8_t, 16>& digest, std::uint64_t index, bool final,
                   std::uint8_t (&nonce)[kWrapNonceBytes], std::uint8_t (&aad)[kAadBytes]) {
  std::memcpy(nonce, h.nonce.data(), 16);
  putLe64(nonce + 16, index);
  std::memcpy(aad, digest.data(), 16);
  putLe64(aad + 16, index);
  aad[24] = final ? 1 : 0;
}

std::uint64_t chunkCount(std::uint64_t plainSize) {
  return plainSize == 0 ? 1 : (plainSize + kPvfChunkSize - 1) / kPvfChunkSize;
}

std::string damagedText(std::string_view label) { return "file is damaged: " + std::string(label); }

// This thread's buffer for sealed chunks read from a file: reused by every
// read on the thread, and holding sealed bytes only, so nothing in it needs wiping.
std::vector<std::uint8_t>& sealedScratch() {
  thread_local std::vector<std::uint8_t> bytes;
  return bytes;
}

// A plain buffer that is wiped when it goes away.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  ~WipedBuffer() { secureWipe(bytes); }
};

// Chunks a read-ahead task decrypts at once, and a file write hands on at once.
constexpr std::uint64_t kChunksPerTask = 4;

// Chunks a check of a whole file reads and authenticates per task (1 MiB):
// one pread and one pool hand-off for all of them.
constexpr std::uint64_t kVerifyRunChunks = 16;
// Runs one pool task of the check takes in turn before it is started anew.
constexpr std::uint64_t kVerifyRunsPerTask = 8;

// Sealed bytes a writer lets pile up before it starts their write-back, and
// bytes whose write-back it starts before it flushes the file so far: the
// disk then takes the file in steps while the rest is read, hashed and
// sealed, and commit()'s flush has little left to do.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kSyncBytes = std::uint64_t{16} << 20;

// Chunks in flight per file while writing, and read ahead by bulk reads.
std::size_t pipelineDepth() {
  static const std::size_t depth = std::clamp<std::size_t>(8 * ComputePool::shared().threadCount(), 16, 64);
  return depth;
}

std::span<const std::uint8_t, kXChaChaKeyBytes> keySpan(const FileKey& key) {
  return std::span<const std::uint8_t, kXChaChaKeyBytes>(key.data(), kXChaChaKeyBytes);
}

#ifdef NLA_TEST_SEAMS
std::atomic<void (*)(testing::PvfStep)> gPvfStepHook{nullptr};
#endif

void pipelineStep([[maybe_unused]] testing::PvfStep s) {
#ifdef NLA_TEST_SEAMS
  if (auto hook = gPvfStepHook.load(std::memory_order_acquire)) hook(s);
#endif
}

// One stage of a file write's pipeline on a thread of its own (started with
// the first run pushed): runs `work` on the pushed runs [first, end) of chunks
// (or of bytes), in order. The bytes of pushed chunks must stay unchanged
// until counted by waitDone(). With Runs::Merged it takes all the runs queued
// at once as one run, so that work with a cost per call keeps up.
class ChunkStage {
 public:
  enum class Runs { OneByOne, Merged };
  explicit ChunkStage(std::function<void(std::uint64_t, std::uint64_t)> work, Runs runs = Runs::OneByOne)
      : work_(std::move(work)), merges_(runs == Runs::Merged) {}
  ChunkStage(const ChunkStage&) = delete;
  ChunkStage& operator=(const ChunkStage&) = delete;
  ~ChunkStage() { cancel(); }

  // Chunks [first, end); `first` is where the previous run ended.
  void push(std::uint64_t first, std::uint64_t end) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(first, end);
      pushed_ = end;
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else {
      wake_.notify_one();
    }
  }

  // End of the chunks pushed so far (caller's thread only).
  std::uint64_t pushed() const noexcept { return pushed_; }

  // Returns once the chunks before n are done; rethrows a failure of the work.
  void waitDone(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    doneCv_.wait(lock, [&] { return done_ >= n || error_; });
    if (error_) std::rethrow_exception(error_);
  }

  // Drops what is still queued, stops the thread and rethrows a failure of the work.
  void finish() {
    cancel();
    if (error_) std::rethrow_exception(error_);
  }

  // Drops what is still queued and stops the thread.
  void cancel() noexcept {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::uint64_t, std::uint64_t> run;
      std::size_t taken = 1;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        if (merges_) taken = queue_.size();
        run = {queue_.front().first, queue_[taken - 1].second};
      }
      try {
        work_(run.first, run.second);
      } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        // cancel() may have emptied the queue meanwhile.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(taken, queue_.size())));
        done_ = run.second;
      }
      doneCv_.notify_all();
    }
  }

  const std::function<void(std::uint64_t, std::uint64_t)> work_;
  const bool merges_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable doneCv_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<PvfHeader> peekPvfHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPvfHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "PVF1", 4) != 0 || p[4] != kPvfVersion || p[6] != 0 || p[7] != 0) return std::nullopt;
  PvfHeader h;
  h.version = p[4];
  h.kind = static_cast<PvfKind>(p[5]);
  h.epoch = getLe32(p + 8);
  std::memcpy(h.fileId.data(), p + 12, 16);
  h.plainSize = getLe64(p + kSizeOffset);
  h.chunkSize = getLe32(p + 36);
  std::memcpy(h.nonce.data(), p + 40, 16);
  std::memcpy(h.mac.data(), p + kHeaderMacOffset, 16);
  if (h.chunkSize != kPvfChunkSize || h.plainSize > kMaxPlainSize) return std::nullopt;
  return h;
}

// ---- writer -------------------------------------------------------------------------------
//
// Full chunks are handed on in runs of kChunksPerTask, once the next byte
// arrives: one compute pool task seals a run and writes it at its place in the
// file (every chunk's offset is known), the file's hasher thread adds it to
// the SHA-256, and the caller collects the written runs in order, starting
// their write-back early. Runs keep the wake-ups of the other threads and the
// writers queueing for the file's lock few. At most pipelineDepth() chunks are
// in flight per file; a file of up to kChunksPerTask chunks is written on the
// caller alone.

struct PvfWriter::State {
  struct Slot {
    WipedBuffer plain;       // kPvfChunkSize bytes once the slot was first filled
    std::size_t length = 0;  // of plain, filled so far
    std::vector<std::uint8_t> cipher;
    ComputePool::Task seal;  // of the run this chunk ends

    std::span<const std::uint8_t> filled() const { return {plain.bytes.data(), length}; }
  };

  WriteOnceFile file;
  FileKeys keys;
  PvfHeader header;
  std::array<std::uint8_t, 16> digest{};
  std::vector<Slot> ring;
  std::uint64_t filled = 0;       // full chunks; the next one fills ring[filled % size]
  std::uint64_t handed = 0;       // chunks handed on; [handed, filled) wait for their run to fill
  std::uint64_t written = 0;      // chunks in the file
  std::uint64_t writtenBack = 0;  // bytes handed to the flusher
  std::uint64_t synced = 0;       // bytes flushed (flusher thread only)
  std::uint64_t plainSize = 0;
  Sha256 sha;
  ChunkStage hasher{[this](std::uint64_t first, std::uint64_t end) { hash(first, end); }};
  // Takes the waits for the disk off the caller's thread, which reads the
  // input and feeds the hasher. Part of a flush's cost is per call, so one
  // covers all that piled up while the previous one ran.
  ChunkStage flusher{[this](std::uint64_t from, std::uint64_t end) { flush(from, end); }, ChunkStage::Runs::Merged};
  bool done = false;

  State(int dirFd, std::string name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
        std::uint32_t epoch)
      : file(dirFd, std::move(name)), keys(deriveFileKeys(fileMaster, kind, fileId)), ring(pipelineDepth()) {
    header.kind = kind;
    header.epoch = epoch;
    header.fileId = fileId;
    randomBytes(header.nonce);
    HeaderBytes body{};
    encodeHeaderBody(header, body.data());
    digest = headerDigest(keys.header, body.data());
    // Room for the header, written at commit when the size is known.
    const HeaderBytes placeholder{};
    file.write(placeholder);
    // Full size up front: a buffer that grows would leave plain bytes behind unwiped.
    ring[0].plain.bytes.resize(kPvfChunkSize);
  }

  ~State() { stop(); }

  // The hasher and the tasks read the slots and write the file: stop them
  // before either goes.
  void stop() noexcept {
    hasher.cancel();
    flusher.cancel();
    for (Slot& slot : ring) slot.seal = {};
  }

  Slot& current() { return ring[filled % ring.size()]; }
  Slot& slotOf(std::uint64_t index) { return ring[index % ring.size()]; }

  static std::uint64_t chunkOffset(std::uint64_t index) {
    return kPvfHeaderSize + index * (kPvfChunkSize + kAeadTagBytes);
  }

  void hash(std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t i = first; i < end; ++i) {
      sha.update(slotOf(i).filled());
      pipelineStep(testing::PvfStep::ChunkHashed);
    }
  }

  // Seals chunks [first, end); with `final` the last of them ends the file.
  void seal(std::uint64_t first, std::uint64_t end, bool final) {
    for (std::uint64_t i = first; i < end; ++i) {
      Slot& slot = slotOf(i);
      std::uint8_t nonce[kWrapNonceBytes];
      std::uint8_t aad[kAadBytes];
      chunkNonceAad(header, digest, i, final && i + 1 == end, nonce, aad);
      slot.cipher.resize(slot.length + kAeadTagBytes);
      xchachaSeal(slot.cipher, slot.filled(), aad, nonce, keySpan(keys.content));
      pipelineStep(testing::PvfStep::ChunkSealed);
    }
  }

  // Starts the write-back of bytes [from, end) and flushes the file so far
  // once kSyncBytes wait for it. A failed flush fails commit().
  void flush(std::uint64_t from, std::uint64_t end) {
    file.startWriteback(from, end);
    pipelineStep(testing::PvfStep::WritebackStarted);
    if (end - synced < kSyncBytes) return;
    file.syncData();
    synced = end;
    pipelineStep(testing::PvfStep::DataSynced);
  }

  // Seals chunks [first, end) and writes them at their places.
  void sealAndWrite(std::uint64_t first, std::uint64_t end, bool final) {
    seal(first, end, final);
    for (std::uint64_t i = first; i < end; ++i) file.writeAt(chunkOffset(i), slotOf(i).cipher);
  }

  // Waits for the handed-on runs holding the chunks before `until` in order;
  // with `wait` false collects only the runs already written. A run ends at a
  // multiple of kChunksPerTask or at the last chunk.
  void collectWritten(std::uint64_t until, bool wait) {
    while (written < until) {
      const std::uint64_t end = std::min(handed, (written / kChunksPerTask + 1) * kChunksPerTask);
      Slot& last = slotOf(end - 1);
      if (!wait && !last.seal.ready()) return;
      last.seal.wait();
      for (; written < end; ++written) {
        file.grownTo(chunkOffset(written) + slotOf(written).cipher.size());
        pipelineStep(testing::PvfStep::ChunkWritten);
      }
      if (file.size() - writtenBack >= kWritebackBytes) {
        flusher.push(writtenBack, file.size());
        writtenBack = file.size();
      }
    }
  }

  // Counts the current chunk as full, hands on the run it completes (or, with
  // `final`, the last run) and readies the next slot.
  void handOn(bool final) {
    ++filled;
    if (!final && filled - handed < kChunksPerTask) {
      readySlot(filled).length = 0;
      return;
    }
    const std::uint64_t first = handed;
    const std::uint64_t end = filled;
    handed = filled;
    if (final && first == 0) {
      // A short file: no thread is worth starting.
      hash(first, end);
    } else {
      hasher.push(first, end);
    }
    if (final) {
      sealAndWrite(first, end, true);  // the caller waits for it anyway
    } else {
      slotOf(end - 1).seal = ComputePool::shared().submit([this, first, end] { sealAndWrite(first, end, false); });
    }
    collectWritten(filled, final);
    if (final) return;
    readySlot(filled).length = 0;
  }

  // The slot of chunk `index` (at most one past the current), free for its
  // bytes: the chunk it held before is written and hashed.
  Slot& readySlot(std::uint64_t index) {
    if (index >= ring.size()) {
      const std::uint64_t previous = index - ring.size();
      collectWritten(previous + 1, true);
      hasher.waitDone(previous + 1);
    }
    // The previous chunk's bytes are overwritten in place; the buffers are
    // wiped when the writer goes.
    Slot& slot = slotOf(index);
    slot.plain.bytes.resize(kPvfChunkSize);
    return slot;
  }

  std::string finishHex() {
    hasher.waitDone(hasher.pushed());
    hasher.cancel();
    return sha.finishHex();
  }
};

PvfWriter::PvfWriter(int dirFd, std::string name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
                     std::uint32_t epoch)
    : s_(std::make_unique<State>(dirFd, std::move(name), fileMaster, kind, fileId, epoch)) {}

PvfWriter::PvfWriter(PvfWriter&&) noexcept = default;

PvfWriter::~PvfWriter() { abort(); }

void PvfWriter::write(std::span<const std::uint8_t> plain) {
  if (!s_ || s_->done) throw Error("write to a finished file");
  while (!plain.empty()) {
    const std::span<std::uint8_t> free = room();
    const std::size_t take = std::min(plain.size(), free.size());
    std::memcpy(free.data(), plain.data(), take);
    append(take);
    plain = plain.subspan(take);
  }
}

// A full chunk is sealed only once more data follows, so the last chunk (the
// one carrying the final flag) is always sealed by commit(): while the current
// chunk is full, the room is the next slot, and append() hands the full chunk
// on only when bytes did arrive there.
std::span<std::uint8_t> PvfWriter::room() {
  if (!s_ || s_->done) throw Error("write to a finished file");
  const State::Slot& current = s_->current();
  if (current.length < kPvfChunkSize) return std::span<std::uint8_t>(s_->current().plain.bytes).subspan(current.length);
  return s_->readySlot(s_->filled + 1).plain.bytes;
}

void PvfWriter::append(std::size_t n) {
  if (!s_ || s_->done) throw Error("write to a finished file");
  if (n == 0) return;
  const std::size_t free = s_->current().length < kPvfChunkSize ? kPvfChunkSize - s_->current().length : kPvfChunkSize;
  if (n > free) throw InvalidArgumentError("more bytes than the room given");
  if (s_->current().length == kPvfChunkSize) s_->handOn(false);
  State::Slot& slot = s_->current();
  slot.length += n;
  s_->plainSize += n;
  if (s_->plainSize > kMaxPlainSize) throw Error("file is too large");
}

void PvfWriter::expectPlainSize(std::uint64_t plainSize) noexcept {
  if (s_ && !s_->done && plainSize <= kMaxPlainSize) s_->file.reserve(pvfCiphertextLength(plainSize));
}

PvfWriter::Sealed PvfWriter::seal() {
  if (!s_ || s_->done) throw Error("commit of a finished file");
  State& s = *s_;
  s.done = true;
  s.handOn(true);
  s.header.plainSize = s.plainSize;
  HeaderBytes bytes{};
  encodeHeaderBody(s.header, bytes.data());
  const auto mac = headerMac(s.keys.header, bytes.data());
  std::memcpy(bytes.data() + kHeaderMacOffset, mac.data(), mac.size());
  s.file.writeAt(0, bytes);
  // What the flusher has not reached yet, the final flush writes; its
  // write-back starts now.
  s.flusher.finish();
  s.file.startWriteback(0, s.file.size());
  Result r;
  r.plainSize = s.plainSize;
  r.fileSize = s.file.size();
  r.sha256Hex = s.finishHex();
  return Sealed{std::move(r), std::move(s.file)};
}

PvfWriter::Result PvfWriter::commit() {
  Sealed sealed = seal();
  sealed.file.commit();
  return std::move(sealed.result);
}

void PvfWriter::abort() noexcept {
  if (!s_) return;
  s_->done = true;
  s_->stop();
  s_->file.abort();
}

PvfWriter::Result writePvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind,
                           const Id16& fileId, std::uint32_t epoch, std::span<const std::uint8_t> plain) {
  PvfWriter w(dirFd, std::string(name), fileMaster, kind, fileId, epoch);
  w.write(plain);
  return w.commit();
}

// ---- reader -------------------------------------------------------------------------------

struct PvfReader::State {
  UniqueFd fd;
  std::string label;
  FileKeys keys;
  PvfHeader header;
  std::array<std::uint8_t, 16> digest{};
  std::uint64_t chunks = 0;

  // The plain length of chunk `index`.
  std::size_t chunkLength(std::uint64_t index) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kPvfChunkSize, header.plainSize - index * kPvfChunkSize));
  }

  // Reads the sealed chunks [from, to) with one pread into this thread's
  // scratch buffer (grown once and reused: no zeroing of bytes the read
  // overwrites anyway, and memory the thread's cache already holds) and
  // hands each in order to use(index, sealed bytes, nonce, aad). A read that
  // falls short fails at the first chunk it left incomplete, every chunk
  // before it handed on: NotLocalError when the file turned out shorter (a
  // sync tool is replacing it), IoError for another read error.
  template<class Use>
  void forEachSealed(std::uint64_t from, std::uint64_t to, Use use) const {
    std::vector<std::uint8_t>& cipher = sealedScratch();
    const std::uint64_t offset = kPvfHeaderSize + from * (kPvfChunkSize + kAeadTagBytes);
    std::size_t length = 0;
    for (std::uint64_t index = from; index < to; ++index) length += chunkLength(index) + kAeadTagBytes;
    if (cipher.size() < length) cipher.resize(length);
    std::size_t have = 0;
    int readError = 0;
    while (have < length) {
      const ssize_t n = ::pread(fd.get(), cipher.data() + have, length - have, static_cast<off_t>(offset + have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    for (std::uint64_t index = from; index < to; ++index) {
      const std::size_t sealedLength = chunkLength(index) + kAeadTagBytes;
      if (have - at < sealedLength) {
        if (readError != 0 && readError != EIO) throw IoError("cannot read file", readError);
        throw NotLocalError(label);
      }
      std::uint8_t nonce[kWrapNonceBytes];
      std::uint8_t aad[kAadBytes];
      chunkNonceAad(header, digest, index, index + 1 == chunks, nonce, aad);
      if (!use(index, std::span<const std::uint8_t>(cipher.data() + at, sealedLength), nonce, aad))
        throw DamagedError(damagedText(label));
      at += sealedLength;
    }
  }

  // Decrypts chunks [from, to) into out, one after the other (each but the
  // last a full chunk long).
  void readRunInto(std::uint64_t from, std::uint64_t to, std::uint8_t* out) const {
    forEachSealed(from, to, [&](std::uint64_t index, std::span<const std::uint8_t> sealed, auto& nonce, auto& aad) {
      return xchachaOpen({out + (index - from) * kPvfChunkSize, sealed.size() - kAeadTagBytes}, sealed, aad, nonce,
                         keySpan(keys.content));
    });
  }

  // Authenticates chunks [from, to) without decrypting them: each tag covers
  // its ciphertext. Throws as reading them would.
  void verifyRun(std::uint64_t from, std::uint64_t to) const {
    forEachSealed(from, to, [&](std::uint64_t, std::span<const std::uint8_t> sealed, auto& nonce, auto& aad) {
      return xchachaVerify(sealed, aad, nonce, keySpan(keys.content));
    });
  }

  // verifyRun over chunks [first, end), a run at a time, on up to one task
  // per pool thread and this one. A task takes the next run left until it did
  // kVerifyRunsPerTask of them (then it is started anew, so other work on the
  // pool gets its turn), with no hand-off per run. The tasks are started
  // anew in the order they end: waiting for them in turn would leave the
  // threads of those that ended first idle until their turn came. This
  // thread checks a run at a time and looks for ended tasks between runs,
  // so it never waits for a busy pool. Every run before the first one that
  // failed is checked, and that failure (the first in file order) is thrown.
  void verifyChunks(std::uint64_t first, std::uint64_t end) const {
    if (end - first <= kVerifyRunChunks) {
      verifyRun(first, end);
      return;
    }
    ComputePool& pool = ComputePool::shared();
    const std::uint64_t runs = (end - first + kVerifyRunChunks - 1) / kVerifyRunChunks;
    std::atomic<std::uint64_t> nextRun{0};
    std::atomic<std::uint64_t> failedRun{runs};  // the first run known to have failed
    std::mutex failureMutex;
    std::exception_ptr failure;
    // Checks the next run left; false when none is.
    const auto verifyNext = [&] {
      const std::uint64_t run = nextRun.fetch_add(1);
      if (run >= failedRun.load()) return false;
      const std::uint64_t from = first + run * kVerifyRunChunks;
      try {
        verifyRun(from, std::min(end, from + kVerifyRunChunks));
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (run < failedRun.load()) {
          failedRun.store(run);
          failure = std::current_exception();
        }
      }
      return true;
    };
    const auto runsLeft = [&] { return nextRun.load() < failedRun.load(); };
    std::mutex endedMutex;
    std::vector<std::size_t> ended;  // the tasks that ended since this thread last looked
    std::vector<ComputePool::Task> tasks(static_cast<std::size_t>(std::min<std::uint64_t>(pool.threadCount(), runs)));
    const auto start = [&](std::size_t k) {
      tasks[k] = pool.submit([&, k] {
        for (std::uint64_t done = 0; done < kVerifyRunsPerTask && verifyNext(); ++done) {}
        std::lock_guard lock(endedMutex);
        ended.push_back(k);
      });
    };
    // Room for every task in both lists: a task's push_back never allocates.
    std::vector<std::size_t> restart;
    ended.reserve(tasks.size());
    restart.reserve(tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) start(k);
    do {
      {
        std::lock_guard lock(endedMutex);
        restart.swap(ended);
      }
      for (const std::size_t k : restart) {
        tasks[k].wait();
        if (runsLeft()) start(k);
      }
      restart.clear();
    } while (verifyNext());
    // Those still queued run here, with nothing left to check.
    for (ComputePool::Task& t : tasks) t.wait();
    if (failure) std::rethrow_exception(failure);
  }

  // Hands the plain bytes of chunks [first, end) in order to sink(index of the
  // piece's first chunk, bytes), a piece being up to maxRun consecutive chunks
  // (fewer only at the end of the range or of the buffer).
  // Up to `window` chunks are decrypted ahead on the compute pool while sink
  // works. Stops when sink returns false; returns once no task of the call is left.
  void forEachRun(std::uint64_t first, std::uint64_t end, std::size_t window, std::size_t maxRun,
                  const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& sink) const {
    if (first >= end) return;
    if (window < 2 || end - first < 2) {
      WipedBuffer plain;
      plain.bytes.resize(kPvfChunkSize);
      for (std::uint64_t index = first; index < end; ++index) {
        readRunInto(index, index + 1, plain.bytes.data());
        if (!sink(index, {plain.bytes.data(), chunkLength(index)})) return;
      }
      return;
    }
    // The chunks in flight decrypt into one buffer, slot after slot, so that
    // consecutive ready chunks go out as one piece.
    const std::size_t slots = static_cast<std::size_t>(std::min<std::uint64_t>(window, end - first));
    WipedBuffer plain;
    plain.bytes.resize(slots * kPvfChunkSize);
    std::vector<ComputePool::Task> ring(slots);  // destroyed first: waits before the buffer goes
    ComputePool& pool = ComputePool::shared();
    std::uint64_t index = first;  // the next chunk for sink
    std::uint64_t next = first;   // the next chunk to start
    // Starts the chunks from `next`, a few per task (waking a pool thread
    // costs about as much as decrypting a chunk). A task sits in the slot of
    // its first chunk; the other slots hold none.
    const auto startMore = [&] {
      while (next < end && next - index < slots) {
        const std::size_t at = static_cast<std::size_t>((next - first) % slots);
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>({kChunksPerTask, end - next, slots - at, slots - (next - index)}));
        std::uint8_t* out = plain.bytes.data() + at * kPvfChunkSize;
        ring[at] = pool.submit([this, out, from = next, count] { readRunInto(from, from + count, out); });
        next += count;
      }
    };
    startMore();
    while (index < end) {
      const std::size_t at = static_cast<std::size_t>((index - first) % slots);
      // Rather than wait for a busy pool, decrypt what is still queued here.
      for (std::uint64_t ahead = index; ahead < next && !ring[at].ready(); ++ahead)
        ring[(ahead - first) % slots].runIfQueued();
      ring[at].wait();
      // The chunks in flight after it, up to maxRun and the end of the buffer,
      // join the piece: one large send costs far less than many small ones,
      // and the chunks behind them decrypt meanwhile.
      std::size_t run = 1;
      std::size_t bytes = chunkLength(index);
      while (run < maxRun && index + run < next && at + run < slots) {
        ring[at + run].wait();
        bytes += chunkLength(index + run);
        ++run;
      }
      if (!sink(index, {plain.bytes.data() + at * kPvfChunkSize, bytes})) return;
      index += run;
      startMore();  // into the slots just handed out
    }
  }

  // Hands the part of [begin, endExclusive) that each run of chunks covers to sink.
  void cutRuns(std::uint64_t begin, std::uint64_t endExclusive, std::size_t readAhead, std::size_t maxRun,
               const std::function<bool(std::span<const std::uint8_t>)>& sink) const {
    const std::uint64_t end = std::min(endExclusive, header.plainSize);
    if (begin >= end) return;
    const std::uint64_t firstChunk = begin / kPvfChunkSize;
    const std::uint64_t endChunk = (end + kPvfChunkSize - 1) / kPvfChunkSize;
    forEachRun(firstChunk, endChunk, readAhead, maxRun, [&](std::uint64_t index, std::span<const std::uint8_t> plain) {
      const std::uint64_t runBegin = index * kPvfChunkSize;
      const std::uint64_t from = std::max(begin, runBegin) - runBegin;
      const std::uint64_t to = std::min<std::uint64_t>(end - runBegin, plain.size());
      return sink(plain.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    });
  }
};

PvfReader::PvfReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
PvfReader::PvfReader(PvfReader&&) noexcept = default;
PvfReader& PvfReader::operator=(PvfReader&&) noexcept = default;
PvfReader::~PvfReader() = default;

PvfReader PvfReader::open(int dirFd, std::string_view name, std::string_view label, const SecretBytes& fileMaster,
                          PvfKind kind, const Id16& fileId, std::optional<std::uint64_t> expectedPlainSize) {
  auto fd = openReadNoFollow(dirFd, name);
  if (!fd) throw NotLocalError(label);
  return fromFd(std::move(*fd), label, fileMaster, kind, fileId, expectedPlainSize);
}

PvfReader PvfReader::fromFd(UniqueFd fd, std::string_view label, const SecretBytes& fileMaster, PvfKind kind,
                            const Id16& fileId, std::optional<std::uint64_t> expectedPlainSize) {
  const std::uint64_t size = fileSize(fd.get());
  if (expectedPlainSize && size != pvfCiphertextLength(*expectedPlainSize)) throw NotLocalError(label);
  if (size < kPvfHeaderSize) throw NotLocalError(label);

  HeaderBytes bytes;
  preadExact(fd.get(), bytes, 0);
  const auto header = peekPvfHeader(bytes);
  if (!header || header->kind != kind || header->fileId != fileId) throw DamagedError(damagedText(label));

  auto s = std::make_unique<State>(State{std::move(fd),
                                         std::string(label),
                                         deriveFileKeys(fileMaster, kind, fileId),
                                         *header,
                                         {},
                                         chunkCount(header->plainSize)});
  const auto mac = headerMac(s->keys.header, bytes.data());
  if (!constantTimeEqual(mac, header->mac)) throw DamagedError(damagedText(label));
  if (size != pvfCiphertextLength(header->plainSize)) throw NotLocalError(label);
  s->digest = headerDigest(s->keys.header, bytes.data());
  return PvfReader(std::move(s));
}

std::uint64_t PvfReader::plainSize() const noexcept { return s_->header.plainSize; }

const PvfHeader& PvfReader::header() const noexcept { return s_->header; }

void PvfReader::streamRange(std::uint64_t begin, std::uint64_t endExclusive, std::size_t readAhead,
                            const std::function<bool(std::span<const std::uint8_t>)>& sink) const {
  // A quarter of the read-ahead goes out at once while the rest decrypts:
  // a pool thread that is slow to start on a busy machine still has three
  // pieces' sending time to finish its chunks.
  s_->cutRuns(begin, endExclusive, readAhead, std::max<std::size_t>(1, readAhead / 4), sink);
}

void PvfReader::readRange(std::uint64_t begin, std::uint64_t endExclusive,
                          const std::function<void(std::span<const std::uint8_t>)>& sink) const {
  s_->cutRuns(begin, endExclusive, pipelineDepth(), 1, [&](std::span<const std::uint8_t> piece) {
    sink(piece);
    return true;
  });
}

std::vector<std::uint8_t> PvfReader::readRange(std::uint64_t begin, std::uint64_t endExclusive) const {
  std::vector<std::uint8_t> out;
  const std::uint64_t end = std::min(endExclusive, s_->header.plainSize);
  if (begin >= end) return out;
  out.reserve(static_cast<std::size_t>(end - begin));
  readRange(begin, end,
            [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

std::vector<std::uint8_t> PvfReader::readAll() const { return readRange(0, s_->header.plainSize); }

void PvfReader::verifyAll() const { s_->verifyChunks(0, s_->chunks); }

PvfState checkPvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
                  std::optional<std::uint64_t> expectedPlainSize) {
  try {
    PvfReader::open(dirFd, name, name, fileMaster, kind, fileId, expectedPlainSize).verifyAll();
    return PvfState::Ok;
  } catch (const NotLocalError&) {
    return PvfState::Missing;
  } catch (const DamagedError&) {
    return PvfState::Damaged;
  }
}

#ifdef NLA_TEST_SEAMS
namespace testing {
void setPvfStepHook(void (*hook)(PvfStep step)) { gPvfStepHook.store(hook, std::memory_order_release); }
}  // namespace testing
#endif

}  // namespace nla
