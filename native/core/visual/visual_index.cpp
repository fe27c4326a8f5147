/*
 * Keeps unit-length vectors in one flat float array and answers a search by taking the dot product
 * of the query with each row, which for unit vectors is the cosine. Row i has its id in ids_[i]
 * and its values from vectors_[i * dim_], and rows_ maps the id back to i; each change must keep
 * the three in step. Upsert and remove hold the mutex exclusively, while searches, listings and
 * serialize share it. Large scans, conversions and checksums are cut into slices for the compute
 * pool, and the caller waits for them, so its lock covers their reads. The byte form stores half
 * floats and ends in a checksum that fromBytes verifies before it builds anything.
 */
#include "visual/visual_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "storage/compute_pool.h"
#include "storage/large_buffer.h"
#include "visual/kernels.h"

namespace nla::visual {

static_assert(std::endian::native == std::endian::little, "the serialised form is written in host order");

namespace {

constexpr char kMagic[4] = {'N', 'L', 'V', 'X'};
constexpr std::uint16_t kVersion = 1;
constexpr std::uint16_t kHalfFloats = 1;  // element format of the vectors
// 4 + 2 + 2 + 4 + 4 + 8 bytes; serialize and fromBytes must go through the fields in this same
// order.
constexpr std::size_t kHeaderBytes = 24;  // magic, version, format, width, count, id section bytes
constexpr std::size_t kCrcBytes = 4;
// Means "no such row". Upsert stops adding before a row number could reach this value.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
// Rows per block of scores computed in one go on the stack.
constexpr std::size_t kBlockRows = 64;
// Halves converted per step through an aligned buffer.
constexpr std::size_t kConvertStep = 4096;

// The same limits apply when bytes are loaded, so an id accepted here can be read back. The stored
// length has only two bytes.
void checkId(std::string_view id) {
  if (id.empty() || id.size() > VisualIndex::kMaxIdBytes)
    throw std::invalid_argument("visual index id is empty or too long");
}

// The vector scaled to unit length.
std::vector<float> normalised(std::span<const float> v, std::uint32_t dim) {
  if (v.size() != dim)
    throw std::invalid_argument("vector has " + std::to_string(v.size()) + " values, expected " + std::to_string(dim));
  // In double, the square of even the largest float does not overflow. A NaN or an infinity in the
  // input makes the sum not finite, so one test catches both. For {3, 4} the sum is 25 and the
  // scale 0.2, which gives {0.6, 0.8}.
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (!std::isfinite(sum) || sum == 0) throw std::invalid_argument("vector is zero or not finite");
  const double scale = 1.0 / std::sqrt(sum);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * scale);
  return out;
}

// Writes v at p and moves p past it. The copy goes through memcpy because p may be unaligned;
// there is no bounds check, so the buffer must have been sized beforehand.
template<class T>
void put(std::uint8_t*& p, T v) {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}

// The counterpart of put: the caller must have made sure that sizeof(T) bytes remain.
template<class T>
T take(const std::uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// Holds the row number instead of the id, so heap moves copy no strings.
struct Candidate {
  float score;
  std::uint32_t row;
};

// Runs fn(slice, from, to) over [0, n) cut into slices of at least minSlice
// items on the compute pool (the first slice on this thread). Returns the
// number of slices.
template<class Fn>
std::size_t parallelFor(std::size_t n, std::size_t minSlice, Fn&& fn) {
  ComputePool& pool = ComputePool::shared();
  // At least one slice, so fn is called even for n = 0, with an empty range. At most two per pool
  // thread, a bound that search relies on when it sizes its results. For n = 9000 and minSlice =
  // 2048 this gives 4 slices of 2250, if the pool allows that many.
  const std::size_t slices = std::clamp<std::size_t>(n / std::max<std::size_t>(minSlice, 1), 1, pool.threadCount() * 2);
  const std::size_t per = (n + slices - 1) / slices;
  std::vector<ComputePool::Task> tasks;
  tasks.reserve(slices);
  for (std::size_t s = 1; s < slices; ++s) {
    // Since per is rounded up, the last slices can be short or empty. For n = 5 in 4 slices, per
    // is 2 and the ranges are 0-2, 2-4, 4-5 and 5-5; the min keeps both ends within n.
    const std::size_t from = std::min(n, s * per), to = std::min(n, from + per);
    tasks.push_back(pool.submit([&fn, s, from, to] { fn(s, from, to); }));
  }
  fn(0, 0, std::min(n, per));
  // The tasks refer to fn and to the caller's locals, so they must be finished before this
  // returns.
  for (auto& t : tasks) t.wait();
  return slices;
}

// Part of the serialised form: another block size would give other checksums for the same data.
constexpr std::size_t kChecksumBlock = 1u << 20;

}  // namespace

// A CRC over the CRCs of the blocks, which lets the blocks be computed in parallel. It differs
// from a plain CRC of the bytes. For 2.5 MiB there are three blocks, the last of 512 KiB, and the
// final CRC runs over their 12 bytes. The number of slices has no effect on the result.
std::uint32_t serialisedChecksum(std::span<const std::uint8_t> covered) {
  const std::uint8_t* data = covered.data();
  const std::size_t size = covered.size();
  const std::size_t blocks = (size + kChecksumBlock - 1) / kChecksumBlock;
  std::vector<std::uint32_t> crcs(blocks);
  parallelFor(blocks, 8, [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t at = b * kChecksumBlock;
      // Each block has its own entry, so the slices need no lock.
      crcs[b] = crc32c(0, data + at, std::min(kChecksumBlock, size - at));
    }
  });
  return crc32c(0, reinterpret_cast<const std::uint8_t*>(crcs.data()), crcs.size() * sizeof(std::uint32_t));
}

namespace {

// Half floats from `in` to unaligned bytes, on the compute pool.
void toHalfBytes(const float* in, std::uint8_t* out, std::size_t n) {
  // The + 1 covers a partial last step. When n is an exact multiple, such as 4096, the extra step
  // starts at n and the inner loop does nothing.
  parallelFor(n / kConvertStep + 1, 16, [&](std::size_t, std::size_t from, std::size_t to) {
    alignas(64) std::uint16_t halves[kConvertStep];
    for (std::size_t at = from * kConvertStep; at < std::min(n, to * kConvertStep); at += kConvertStep) {
      const std::size_t step = std::min(kConvertStep, n - at);
      floatsToHalves(in + at, halves, step);
      std::memcpy(out + at * 2, halves, step * 2);
    }
  });
}

// Floats from unaligned half-float bytes, on the compute pool; false when one is not finite.
bool fromHalfBytes(const std::uint8_t* in, float* out, std::size_t n) {
  std::atomic<bool> finite{true};
  parallelFor(n / kConvertStep + 1, 16, [&](std::size_t, std::size_t from, std::size_t to) {
    alignas(64) std::uint16_t halves[kConvertStep];
    for (std::size_t at = from * kConvertStep; at < std::min(n, to * kConvertStep); at += kConvertStep) {
      const std::size_t step = std::min(kConvertStep, n - at);
      std::memcpy(halves, in + at * 2, step * 2);
      std::uint16_t special = 0;
      // An exponent of all ones marks an infinity or a NaN. The flags are ORed together, so the
      // loop has no branch per value.
      for (std::size_t i = 0; i < step; ++i) special |= static_cast<std::uint16_t>((halves[i] & 0x7c00u) == 0x7c00u);
      // Slices only ever write false, so it does not matter which of them gets here first.
      if (special) finite = false;
      halvesToFloats(halves, out + at, step);
    }
  });
  return finite;
}

}  // namespace

VisualIndex::VisualIndex(std::uint32_t capacity, std::uint32_t dimensions) : dim_(dimensions) {
  if (dimensions == 0 || dimensions > kMaxDimensions) throw std::invalid_argument("unsupported vector width");
  // The capacity is a hint for the first reservation and not a limit. It is cut to 65536 rows so
  // that a huge value does not reserve huge memory up front.
  const std::size_t rows = std::min<std::size_t>(capacity, 1u << 16);
  ids_.reserve(rows);
  rows_.reserve(rows);
  vectors_.reserve(rows * dim_);
}

// The new object gets a mutex of its own, as a mutex cannot be moved. The other one is not locked,
// so no other thread may be using it.
VisualIndex::VisualIndex(VisualIndex&& other) noexcept
    : dim_(other.dim_),
      ids_(std::move(other.ids_)),
      rows_(std::move(other.rows_)),
      vectors_(std::move(other.vectors_)) {}

std::size_t VisualIndex::size() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

// Returns a copy, which stays valid after the lock is released.
std::vector<std::string> VisualIndex::ids() const {
  std::shared_lock lock(mutex_);
  return ids_;
}

// Takes no lock; the caller must already hold one.
std::size_t VisualIndex::rowOf(std::string_view id) const {
  const auto it = rows_.find(id);
  return it == rows_.end() ? npos : it->second;
}

void VisualIndex::upsert(std::string_view id, std::span<const float> vector) {
  checkId(id);
  // Done before locking: bad input throws with the index untouched, and searches are not held up
  // by the arithmetic.
  const std::vector<float> v = normalised(vector, dim_);
  std::unique_lock lock(mutex_);
  const std::size_t row = rowOf(id);
  if (row != npos) {
    // A known id keeps its row, so ids_ and rows_ need no change.
    std::copy(v.begin(), v.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(row * dim_));
    return;
  }
  // Row numbers in a search and the count in the serialised header are 32 bits wide.
  if (ids_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("visual index is full");
  vectors_.insert(vectors_.end(), v.begin(), v.end());
  ids_.emplace_back(id);
  // The id was just appended, so its row is the new size minus one.
  rows_.emplace(ids_.back(), ids_.size() - 1);
}

// Fills each gap with the last row, so a removal moves one vector at most and the array stays
// dense. The row order changes as a result. Ids that are unknown, or repeated in the list, are
// skipped and not counted.
std::uint32_t VisualIndex::remove(std::span<const std::string> ids) {
  std::unique_lock lock(mutex_);
  std::uint32_t removed = 0;
  for (const std::string& id : ids) {
    const auto it = rows_.find(id);
    if (it == rows_.end()) continue;
    const std::size_t row = it->second;
    const std::size_t last = ids_.size() - 1;
    rows_.erase(it);
    if (row != last) {
      std::copy_n(vectors_.begin() + static_cast<std::ptrdiff_t>(last * dim_), dim_,
                  vectors_.begin() + static_cast<std::ptrdiff_t>(row * dim_));
      ids_[row] = std::move(ids_[last]);
      // The moved id must point to its new row; otherwise it would still name the row that is cut
      // off below.
      rows_[ids_[row]] = row;
    }
    ids_.pop_back();
    vectors_.resize(ids_.size() * dim_);
    ++removed;
  }
  return removed;
}

std::vector<Hit> VisualIndex::search(std::span<const float> query, std::uint32_t limit,
                                     std::span<const std::string> exclude,
                                     const std::optional<std::vector<std::string>>& include) const {
  // Runs before the early return, so a bad query throws even with a limit of 0 or an empty index.
  const std::vector<float> q = normalised(query, dim_);
  std::shared_lock lock(mutex_);
  const std::size_t n = ids_.size();
  if (limit == 0 || n == 0 || (include && include->empty())) return {};

  // Rows a hit may come from; empty means every row.
  std::vector<std::uint8_t> allowed;
  if (include) {
    // Starts with no row allowed, so an include list of unknown ids gives no hits.
    allowed.assign(n, 0);
    for (const std::string& id : *include)
      if (const std::size_t row = rowOf(id); row != npos) allowed[row] = 1;
  }
  if (!exclude.empty()) {
    // Without an include list each row starts as allowed. Exclusions are applied last, so an id in
    // both lists is left out.
    if (allowed.empty()) allowed.assign(n, 1);
    for (const std::string& id : exclude)
      if (const std::size_t row = rowOf(id); row != npos) allowed[row] = 0;
  }

  const std::size_t k = std::min<std::size_t>(limit, n);
  // Best first: higher score, then the smaller id.
  const auto better = [this](const Candidate& a, const Candidate& b) {
    // The tie-break by id makes the order independent of row positions and of how the rows were
    // sliced.
    if (a.score != b.score) return a.score > b.score;
    return ids_[a.row] < ids_[b.row];
  };
  // One slice of rows: its k best allowed rows, worst on top of the heap.
  const auto scan = [&](std::size_t from, std::size_t to, std::vector<Candidate>& best) {
    best.reserve(k);
    float scores[kBlockRows];
    for (std::size_t block = from; block < to; block += kBlockRows) {
      const std::size_t rows = std::min(kBlockRows, to - block);
      // Scores the whole block, including rows that are filtered out below.
      dotRows(vectors_.data() + block * dim_, rows, dim_, q.data(), scores);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto row = static_cast<std::uint32_t>(block + i);
        if (!allowed.empty() && !allowed[row]) continue;
        const Candidate c{scores[i], row};
        // Heap functions put the element that orders last at the front, and under better that is
        // the worst one kept. With k = 2 and 0.9 and 0.5 held, 0.5 is in front; a 0.7 replaces it,
        // while a 0.4 is dropped after one comparison.
        if (best.size() < k) {
          best.push_back(c);
          std::push_heap(best.begin(), best.end(), better);
        } else if (better(c, best.front())) {
          std::pop_heap(best.begin(), best.end(), better);
          best.back() = c;
          std::push_heap(best.begin(), best.end(), better);
        }
      }
    }
  };

  // Each slice keeps its own best; they are merged below.
  std::vector<std::vector<Candidate>> results(ComputePool::shared().threadCount() * 2);
  parallelFor(n, 2048, [&](std::size_t slice, std::size_t from, std::size_t to) { scan(from, to, results[slice]); });

  std::vector<Candidate> all;
  for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
  // Filters can leave fewer than k candidates. The k best overall are among the lists, because
  // each slice kept its own k best.
  const std::size_t take = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(), better);
  std::vector<Hit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) hits.push_back({ids_[all[i].row], all[i].score});
  return hits;
}

std::vector<std::uint8_t> VisualIndex::serialize() const {
  std::shared_lock lock(mutex_);
  std::uint64_t idBytes = 0;
  // Each id takes a two-byte length and its characters.
  for (const std::string& id : ids_) idBytes += 2 + id.size();
  const std::size_t values = vectors_.size();
  // The exact final size, which the unchecked writes below depend on. Two rows of width 4 with the
  // ids "a" and "bc" take 24 + 7 + 16 + 4 = 51 bytes.
  std::vector<std::uint8_t> out = makeLargeByteBuffer(kHeaderBytes + idBytes + values * 2 + kCrcBytes);
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  p += 4;
  put<std::uint16_t>(p, kVersion);
  put<std::uint16_t>(p, kHalfFloats);
  put<std::uint32_t>(p, dim_);
  put<std::uint32_t>(p, static_cast<std::uint32_t>(ids_.size()));
  put<std::uint64_t>(p, idBytes);
  for (const std::string& id : ids_) {
    put<std::uint16_t>(p, static_cast<std::uint16_t>(id.size()));
    std::memcpy(p, id.data(), id.size());
    p += id.size();
  }
  // The ids can leave p at an odd address, so the halves are written as bytes.
  toHalfBytes(vectors_.data(), p, values);
  p += values * 2;
  // Must come last, as it covers all the bytes before it.
  put<std::uint32_t>(p, serialisedChecksum({out.data(), out.size() - kCrcBytes}));
  return out;
}

VisualIndex VisualIndex::fromBytes(std::span<const std::uint8_t> bytes) {
  const auto damaged = [](const char* what) {
    return std::invalid_argument(std::string("visual index bytes: ") + what);
  };
  if (bytes.size() < kHeaderBytes + kCrcBytes) throw damaged("too short");
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) throw damaged("not a visual index");
  const std::uint8_t* p = bytes.data() + 4;
  if (take<std::uint16_t>(p) != kVersion) throw damaged("unsupported version");
  if (take<std::uint16_t>(p) != kHalfFloats) throw damaged("unsupported element format");
  const auto dim = take<std::uint32_t>(p);
  const auto count = take<std::uint32_t>(p);
  const auto idBytes = take<std::uint64_t>(p);
  if (dim == 0 || dim > kMaxDimensions) throw damaged("unsupported vector width");
  // Widened first, so that the product is not cut to 32 bits.
  const std::uint64_t values = std::uint64_t{count} * dim;
  const std::uint64_t room = bytes.size() - kHeaderBytes - kCrcBytes;
  // The first test keeps the subtraction from wrapping below zero. The second demands an exact
  // fit, with no bytes left over.
  if (idBytes > room || values * 2 != room - idBytes) throw damaged("sizes do not match");
  const std::uint8_t* end = bytes.data() + bytes.size() - kCrcBytes;
  std::uint32_t stored;
  std::memcpy(&stored, end, 4);
  if (serialisedChecksum(bytes.first(bytes.size() - kCrcBytes)) != stored) throw damaged("checksum mismatch");

  VisualIndex index;
  index.dim_ = dim;
  // The size check above ties count to the bytes actually present, at two or more per row, so this
  // cannot reserve far more than the input justifies.
  index.ids_.reserve(count);
  index.rows_.reserve(count);
  const std::uint8_t* idEnd = p + idBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (idEnd - p < 2) throw damaged("id section too short");
    const auto len = take<std::uint16_t>(p);
    // The length must also fit in what is left of the id section, or the read would run into the
    // vectors.
    if (len == 0 || len > kMaxIdBytes || static_cast<std::size_t>(idEnd - p) < len) throw damaged("bad id");
    index.ids_.emplace_back(reinterpret_cast<const char*>(p), len);
    p += len;
    // With a repeated id, two rows would share one entry in the map.
    if (!index.rows_.emplace(index.ids_.back(), i).second) throw damaged("duplicate id");
  }
  if (p != idEnd) throw damaged("id section has trailing bytes");

  index.vectors_.resize(values);
  // Values are kept as stored and not scaled again, so serialising the result gives the same
  // vector bytes.
  if (!fromHalfBytes(p, index.vectors_.data(), values)) throw damaged("vector value not finite");
  return index;
}

}  // namespace nla::visual
