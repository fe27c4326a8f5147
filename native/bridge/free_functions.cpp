#include "free_functions.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/fs.h"

namespace nla::bridge {

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

const char* webpError(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "bad dimension";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "partition overflow";
    default:
      return "encoder failure";
  }
}

}  // namespace

void initApp() {
  if (sodium_init() < 0) throw InvariantError("libsodium could not be initialised");
  Runtime::start();
}

std::vector<uint8_t> encodeThumbWebp(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                     std::optional<float> quality, const std::optional<std::vector<uint8_t>>& icc) {
  if (width == 0 || height == 0) throw std::invalid_argument("encodeThumbWebp: width and height must be positive");
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    throw std::invalid_argument("encodeThumbWebp: image is larger than WebP allows");
  const uint64_t expected = uint64_t{width} * height * 4;
  if (rgba.size() != expected)
    throw std::invalid_argument("encodeThumbWebp: " + std::to_string(rgba.size()) + " pixel bytes for a " +
                                std::to_string(width) + "x" + std::to_string(height) + " image (expected " +
                                std::to_string(expected) + ")");
  const float q = quality.value_or(kDefaultWebpQuality);
  if (!std::isfinite(q) || q < 0.0f || q > 100.0f)
    throw std::invalid_argument("encodeThumbWebp: quality must be between 0 and 100");

  WebPConfig config;
  if (!WebPConfigInit(&config)) throw InvariantError("libwebp version mismatch");
  config.quality = q;
  // Method 2 skips the rate-distortion search of the slower methods: on
  // photos at thumbnail and preview size it encodes three to four times
  // faster than method 4 for files about 2% larger at the same quality.
  config.method = 2;
  // The analysis pass on a second thread: the same file, sooner.
  config.thread_level = 1;
  if (!WebPValidateConfig(&config)) throw std::invalid_argument("encodeThumbWebp: invalid encoder settings");

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw InvariantError("libwebp version mismatch");
  // The pixels go straight to the encoder's YUV planes (the conversion the
  // encoder makes of ARGB pixels), without a copy of them as ARGB first.
  picture.use_argb = 0;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> pictureGuard(&picture, WebPPictureFree);
  if (!WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(width * 4)))
    throw std::runtime_error("encodeThumbWebp: out of memory");

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> writerGuard(&writer, WebPMemoryWriterClear);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture))
    throw std::runtime_error(std::string("encodeThumbWebp: ") + webpError(picture.error_code));

  if (!icc || icc->empty()) return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);

  // The colour profile goes into an ICCP chunk; the muxer switches the file
  // to the extended (VP8X) layout that carries it.
  WebPData image{writer.mem, writer.size};
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 0), WebPMuxDelete);
  if (!mux) throw std::runtime_error("encodeThumbWebp: cannot add the colour profile");
  WebPData profile{icc->data(), icc->size()};
  if (WebPMuxSetChunk(mux.get(), "ICCP", &profile, 0) != WEBP_MUX_OK)
    throw std::runtime_error("encodeThumbWebp: cannot add the colour profile");
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    throw std::runtime_error("encodeThumbWebp: cannot add the colour profile");
  }
  std::vector<uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return out;
}

std::string hashPlainFile(const std::string& path) {
  // A NUL inside the String would silently name another file.
  if (path.empty() || path.find('\0') != std::string::npos) throw std::invalid_argument("hashPlainFile: invalid path");
  // Non-blocking open so a FIFO cannot stall a worker; only regular files
  // are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw std::runtime_error("hashPlainFile: cannot open the file (" + errnoText(errno) + ")");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    throw std::runtime_error("hashPlainFile: cannot read the file (" + errnoText(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("hashPlainFile: not a regular file");

  Sha256 hash;
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      secureZero(chunk.data(), chunk.size());
      throw std::runtime_error("hashPlainFile: cannot read the file (" + errnoText(err) + ")");
    }
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
  }
  secureZero(chunk.data(), chunk.size());
  return hash.finishHex();
}

KdfRecommendation kdfRecommend(std::optional<double> targetMs) {
  const double target = targetMs.value_or(500.0);
  if (!std::isfinite(target) || target <= 0.0)
    throw std::invalid_argument("kdfRecommend: target must be a positive time");
  if (sodium_init() < 0) throw InvariantError("libsodium could not be initialised");

  // One pass over the default tier's memory, timed twice (the first run also
  // pays for faulting the memory in); the faster run is the estimate's base.
  const KdfParams probe = kdfTier(kKdfDefaultTier)->params;
  static constexpr uint8_t kProbeSecret[] = {'k', 'd', 'f', '-', 'p', 'r', 'o', 'b', 'e'};
  std::array<uint8_t, kSaltBytes> salt{};
  randomBytes(salt);
  KdfRecommendation out;
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    const auto start = std::chrono::steady_clock::now();
    try {
      deriveKekFromBytes(kProbeSecret, salt, KdfParams{1, probe.memBytes});
    } catch (const nla::Error&) {
      throw std::runtime_error("kdfRecommend: not enough memory to measure the key derivation");
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.samples.push_back(ms);
    best = run == 0 ? ms : std::min(best, ms);
  }

  // Argon2id's time grows with passes × memory. Tiers whose memory would
  // take more than a quarter of the machine's RAM are never recommended.
  const double perPassPerByte = best / static_cast<double>(probe.memBytes);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const double ram = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0.0;
  out.tier = kKdfDefaultTier;
  for (const auto& t : kKdfTiers) {
    if (t.tier <= kKdfDefaultTier) continue;
    const double estimate = perPassPerByte * static_cast<double>(t.params.ops) * static_cast<double>(t.params.memBytes);
    const bool fitsRam = ram == 0.0 || static_cast<double>(t.params.memBytes) * 4.0 <= ram;
    if (estimate <= target && fitsRam) out.tier = t.tier;
  }
  return out;
}

std::tuple<std::string, std::string, std::string> vaultLayoutDirs() { return {"objects", "thumbs", "previews"}; }

void installFreeFunctions(Handlers& h) {
  h.initApp = [] { initApp(); };
  h.encodeThumbWebp = [](EncodeThumbWebpArgs a) {
    return encodeThumbWebp(a.rgba, a.width, a.height, a.quality, a.icc);
  };
  h.hashPlainFile = [](HashPlainFileArgs a) { return hashPlainFile(a.path); };
  h.kdfRecommend = [](KdfRecommendArgs a) { return kdfRecommend(a.targetMs); };
  h.vaultLayoutDirs = [] { return vaultLayoutDirs(); };
}

}  // namespace nla::bridge
