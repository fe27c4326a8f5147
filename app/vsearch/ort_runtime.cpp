/*
 * Loads the ONNX Runtime library at run time, calls it through its table of C function pointers,
 * and runs models on tensors copied in and out of plain vectors. OrtRuntime::load opens the
 * library once per process; creating, running and destroying a session all go through that one
 * runtime. A session is created from bytes or a file and reads its input and output names at
 * creation; runOrtSession then requests every output in that stored order. Failed library calls
 * come back as status objects, which Impl::check turns into OrtError, while a library that cannot
 * be used at all gives OrtUnavailable.
 */
#include "vsearch/ort_runtime.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

namespace orlimar {

Q_LOGGING_CATEGORY(lcOrt, "vsearch.ort")

namespace ortc {

// --- The runtime's C interface, as far as we use it ------------------------------------------
//
// The library exports one function, OrtGetApiBase, giving two entries: GetApi(version), the table
// of function pointers for an interface version (null when the library is older), and
// GetVersionString(). The table only grows at its end between versions, so a slot keeps its
// position. The slots below are the positions of the calls we make.

struct RtStatus;
// Like RtStatus, these types are never defined here: the code just passes their pointers around,
// and the library creates and frees what they point to.
struct RtEnv;
struct RtSession;
struct RtSessionOptions;
struct RtRunOptions;
struct RtValue;
struct RtMemoryInfo;
struct RtAllocator;
struct RtShapeInfo;

using RtResult = RtStatus*;  // null: success

// Mirrors the library's own struct, so the order and signatures of the two members are binary
// layout and must not change.
struct RtApiBase {
  const void* const* (*getApi)(uint32_t version);
  const char* (*getVersionString)();
};

// Oldest interface version whose table holds every slot we use.
constexpr uint32_t kApiVersion = 17;
// Compared with the library's version string before the table is requested, so a library that is
// too old is reported by its version.
constexpr int kMinimumMinor = 17;

// Each value is an index into the function table. The compiler cannot check it: a wrong number
// calls a different function with the wrong arguments.
enum Slot : int {
  CreateStatus = 0,
  GetErrorCode = 1,
  GetErrorMessage = 2,
  CreateEnv = 3,
  CreateSession = 7,
  CreateSessionFromArray = 8,
  Run = 9,
  CreateSessionOptions = 10,
  SetSessionGraphOptimizationLevel = 23,
  SessionGetInputCount = 30,
  SessionGetOutputCount = 31,
  SessionGetInputName = 36,
  SessionGetOutputName = 37,
  CreateRunOptions = 39,
  CreateTensorWithDataAsOrtValue = 49,
  GetTensorMutableData = 51,
  GetTensorElementType = 60,
  GetDimensionsCount = 61,
  GetDimensions = 62,
  GetTensorShapeElementCount = 64,
  GetTensorTypeAndShape = 65,
  CreateCpuMemoryInfo = 69,
  AllocatorFree = 76,
  GetAllocatorWithDefaultOptions = 78,
  ReleaseStatus = 93,
  ReleaseMemoryInfo = 94,
  ReleaseSession = 95,
  ReleaseValue = 96,
  ReleaseRunOptions = 97,
  ReleaseTensorTypeAndShapeInfo = 99,
  ReleaseSessionOptions = 100,
};

// Element types of tensors.
constexpr int kElemFloat = 1;
// Inputs are made as float or int64 only; runOrtSession accepts all the types listed here in
// outputs.
constexpr int kElemUint8 = 2;
constexpr int kElemInt8 = 3;
constexpr int kElemInt32 = 6;
constexpr int kElemInt64 = 7;
constexpr int kElemBool = 9;
constexpr int kElemDouble = 11;

constexpr int kLogWarning = 2;
// Sessions are first created with all graph optimisations; the basic level is the second attempt
// when that fails.
constexpr int kOptimiseBasic = 1;
constexpr int kOptimiseAll = 99;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

}  // namespace ortc
using namespace ortc;

// What the rest of the code needs from the loaded library. OrtRuntime::open fills it from top to
// bottom, and fn() may be called only once table is set.
struct OrtRuntime::Impl {
  void* library = nullptr;
  const void* const* table = nullptr;
  RtEnv* env = nullptr;
  // Describes the CPU memory in which the input tensors' buffers lie.
  RtMemoryInfo* cpu = nullptr;
  // The library's default allocator. Strings it hands out, such as input and output names, must be
  // given back to it.
  RtAllocator* allocator = nullptr;

  // Casts a table entry to a callable pointer. Fn has to repeat the C signature of that slot
  // exactly, since nothing verifies the cast.
  template<typename Fn>
  Fn fn(Slot slot) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
  }

  // Copies the text into a QString, because the characters belong to the status and vanish when it
  // is released.
  QString messageOf(RtStatus* status) const {
    const char* text = fn<const char* (*)(const RtStatus*)>(GetErrorMessage)(status);
    return QString::fromUtf8(text ? text : "");
  }
  void release(RtStatus* status) const { fn<void (*)(RtStatus*)>(ReleaseStatus)(status); }

  // Throws OrtError with the runtime's message when status reports a failure.
  void check(RtResult status) const {
    // A non-null status is consumed here: its message is copied, it is released, and the caller
    // must not touch it again.
    if (!status) return;
    const QString message = messageOf(status);
    release(status);
    throw OrtError(message.toStdString());
  }
};

namespace {

// gRuntime and gLoadError are written only inside the call_once in load(), so reading them after
// that call needs no further lock.
std::once_flag gLoadOnce;
OrtRuntime* gRuntime = nullptr;
std::optional<std::string> gLoadError;
// Its address lies in the binary that contains this code, which is how libraryPath() finds that
// binary's directory.
const char kAnchor = 0;

// "1.31.1" → (1, 31); nothing when it is not of that form.
std::optional<std::pair<int, int>> majorMinor(const QString& version) {
  // Only the first two parts are parsed: "1.17" and "1.17.0-dev" both give (1, 17), while "1" and
  // "1.x.0" give nothing.
  const QStringList parts = version.split(QLatin1Char('.'));
  if (parts.size() < 2) return std::nullopt;
  bool okMajor = false, okMinor = false;
  const int major = parts[0].toInt(&okMajor);
  const int minor = parts[1].toInt(&okMinor);
  if (!okMajor || !okMinor) return std::nullopt;
  return std::pair{major, minor};
}

}  // namespace

OrtRuntime::OrtRuntime(std::unique_ptr<Impl> impl, QString version)
    : impl_(std::move(impl)), version_(std::move(version)) {}

// The library, its environment and allocator stay for the whole run.
OrtRuntime::~OrtRuntime() = default;

// Looks for the library beside the binary holding this code, with symlinks resolved. When that
// binary cannot be determined the path is empty, which open() rejects.
QString OrtRuntime::libraryPath() {
  Dl_info info{};
  if (!dladdr(&kAnchor, &info) || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath() + QStringLiteral("/libonnxruntime.so.1");
}

std::unique_ptr<OrtRuntime> OrtRuntime::open(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) throw OrtUnavailable("inference library not installed");
  auto impl = std::make_unique<Impl>();
  // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in the
  // middle of a later call. RTLD_LOCAL keeps its symbols from being used by libraries loaded
  // afterwards.
  impl->library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!impl->library) throw OrtUnavailable(std::string("inference library cannot be loaded: ") + dlerror());
  // The library stays loaded for the whole run (sessions and the environment never outlive it),
  // also when it is refused below.
  auto getBase = reinterpret_cast<const RtApiBase* (*)()>(dlsym(impl->library, "OrtGetApiBase"));
  const RtApiBase* base = getBase ? getBase() : nullptr;
  if (!base || !base->getVersionString || !base->getApi)
    throw OrtUnavailable("inference library lacks its entry point");
  const QString version = QString::fromUtf8(base->getVersionString());
  const auto mm = majorMinor(version);
  // Accepts 1.17 and later minors of major version 1: "1.16.3", "2.0.0" and unreadable versions
  // are all refused.
  if (!mm || mm->first != 1 || mm->second < kMinimumMinor)
    throw OrtUnavailable("inference library version " + version.toStdString() + " is not supported");
  impl->table = base->getApi(kApiVersion);
  if (!impl->table) throw OrtUnavailable("inference library refuses interface version " + std::to_string(kApiVersion));

  // A status made and read back proves the first slots and the release slot.
  auto* probe = impl->fn<RtStatus* (*)(int, const char*)>(CreateStatus)(1, "probe");
  const bool probeOk = probe && impl->fn<int (*)(const RtStatus*)>(GetErrorCode)(probe) == 1 &&
                       impl->messageOf(probe) == QLatin1String("probe");
  // Released before the throw below, so a mismatch does not leave the probe behind.
  if (probe) impl->release(probe);
  if (!probeOk) throw OrtUnavailable("inference library table does not match");

  // Start-up failures are rethrown as OrtUnavailable, so callers of open() see the same error type
  // as for a missing or unsuitable library.
  try {
    impl->check(impl->fn<RtResult (*)(int, const char*, RtEnv**)>(CreateEnv)(kLogWarning, "orlimar", &impl->env));
    impl->check(impl->fn<RtResult (*)(int, int, RtMemoryInfo**)>(CreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault,
                                                                                      &impl->cpu));
    impl->check(impl->fn<RtResult (*)(RtAllocator**)>(GetAllocatorWithDefaultOptions)(&impl->allocator));
  } catch (const OrtError& e) {
    throw OrtUnavailable(std::string("inference runtime cannot start: ") + e.what());
  }
  return std::unique_ptr<OrtRuntime>(new OrtRuntime(std::move(impl), version));
}

OrtRuntime& OrtRuntime::load() {
  // The exception is caught inside the lambda, which makes the once flag count as done even after
  // a failure. The library is therefore not tried again in this process; each later call throws
  // the saved message.
  std::call_once(gLoadOnce, [] {
    try {
      // Ownership passes to the global pointer, which is never deleted, so references to the
      // runtime stay valid until the process ends.
      gRuntime = open(libraryPath()).release();
    } catch (const std::exception& e) {
      gLoadError = e.what();
      qCWarning(lcOrt) << "inference runtime unavailable:" << e.what();
    }
  });
  if (!gRuntime) throw OrtUnavailable(gLoadError.value_or("inference library unavailable"));
  return *gRuntime;
}

// The first call may do the whole loading; later ones just read its outcome.
bool OrtRuntime::available() noexcept {
  try {
    load();
    return true;
  } catch (...) {
    return false;
  }
}

// --- Tensors ----------------------------------------------------------------------------------

OrtTensor OrtTensor::floatTensor(std::vector<int64_t> shape, std::vector<float> values) {
  return OrtTensor{Type::float32, std::move(shape), std::move(values), {}};
}

OrtTensor OrtTensor::intTensor(std::vector<int64_t> shape, std::vector<int64_t> values) {
  return OrtTensor{Type::int64, std::move(shape), {}, std::move(values)};
}

// An empty shape is a scalar and counts 1; any zero dimension makes the count 0. For example {2,
// 3} gives 6.
int64_t OrtTensor::elementCount() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// --- Sessions ---------------------------------------------------------------------------------

struct OrtModelSession::Handle {
  RtSession* session = nullptr;
};

namespace {

// Holds a plain pointer to the runtime's Impl, which is fine because the loaded runtime is never
// destroyed.
struct ValueRelease {
  const OrtRuntime::Impl* rt;
  void operator()(RtValue* v) const {
    if (v) rt->fn<void (*)(RtValue*)>(ReleaseValue)(v);
  }
};
using ValuePtr = std::unique_ptr<RtValue, ValueRelease>;

// Returns the names in the model's index order, which later serves as the order of the outputs in
// runOrtSession.
QStringList namesOf(const OrtRuntime::Impl& rt, RtSession* session, bool outputs) {
  size_t count = 0;
  rt.check(rt.fn<RtResult (*)(const RtSession*, size_t*)>(outputs ? SessionGetOutputCount : SessionGetInputCount)(
      session, &count));
  QStringList names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    rt.check(rt.fn<RtResult (*)(const RtSession*, size_t, RtAllocator*, char**)>(
        outputs ? SessionGetOutputName : SessionGetInputName)(session, i, rt.allocator, &name));
    // The name is copied before its buffer goes back to the allocator that produced it.
    names << QString::fromUtf8(name);
    rt.check(rt.fn<RtResult (*)(RtAllocator*, void*)>(AllocatorFree)(rt.allocator, name));
  }
  return names;
}

// Creates a session through the given callback, with full optimisation first and basic
// optimisation if that throws OrtError. The callback may thus run twice and must not use up what
// it captures. A second failure reaches the caller.
template<typename Create>
std::unique_ptr<OrtModelSession> createWithFallback(const char* retryLog, Create create) {
  const auto& rt = OrtRuntime::load().impl();
  auto createAt = [&](int level) {
    RtSessionOptions* options = nullptr;
    rt.check(rt.fn<RtResult (*)(RtSessionOptions**)>(CreateSessionOptions)(&options));
    RtSession* session = nullptr;
    RtResult status = rt.fn<RtResult (*)(RtSessionOptions*, int)>(SetSessionGraphOptimizationLevel)(options, level);
    // The status is kept and checked only after the options are released, so they are freed on
    // both success and failure.
    if (!status) status = create(rt, options, &session);
    rt.fn<void (*)(RtSessionOptions*)>(ReleaseSessionOptions)(options);
    rt.check(status);
    return session;
  };
  RtSession* session = nullptr;
  try {
    session = createAt(kOptimiseAll);
  } catch (const OrtError& e) {
    qCWarning(lcOrt) << retryLog << e.what();
    session = createAt(kOptimiseBasic);
  }
  return makeOrtModelSession(new OrtModelSession::Handle{session});
}

}  // namespace

// Takes ownership of handle. It is wrapped before the names are read, so if reading them throws,
// the destructor still releases the library session.
std::unique_ptr<OrtModelSession> makeOrtModelSession(OrtModelSession::Handle* handle) {
  std::unique_ptr<OrtModelSession> session(new OrtModelSession(handle));
  const auto& rt = OrtRuntime::load().impl();
  session->inputNames_ = namesOf(rt, handle->session, false);
  session->outputNames_ = namesOf(rt, handle->session, true);
  return session;
}

OrtModelSession::OrtModelSession(Handle* handle) : handle_(handle) {}

OrtModelSession::~OrtModelSession() {
  // The library session has to be released through the table before the handle that holds its
  // pointer is deleted.
  if (handle_ && handle_->session) OrtRuntime::load().impl().fn<void (*)(RtSession*)>(ReleaseSession)(handle_->session);
  delete handle_;
}

std::unique_ptr<OrtModelSession> ortSessionFromBytes(const QByteArray& model) {
  return createWithFallback(
      "ORT full-opt session failed, retrying with basic optimization",
      [&](const OrtRuntime::Impl& rt, RtSessionOptions* options, RtSession** out) {
        return rt.fn<RtResult (*)(const RtEnv*, const void*, size_t, const RtSessionOptions*, RtSession**)>(
            CreateSessionFromArray)(rt.env, model.constData(), static_cast<size_t>(model.size()), options, out);
      });
}

std::unique_ptr<OrtModelSession> ortSessionFromFile(const QString& path) {
  // Kept in a local because the callback passes its raw characters to the library, possibly in
  // both attempts.
  const QByteArray file = QFile::encodeName(path);
  return createWithFallback(
      "ORT full-opt file session failed, retrying with basic optimization",
      [&](const OrtRuntime::Impl& rt, RtSessionOptions* options, RtSession** out) {
        return rt.fn<RtResult (*)(const RtEnv*, const char*, const RtSessionOptions*, RtSession**)>(CreateSession)(
            rt.env, file.constData(), options, out);
      });
}

// Runs the model once and returns copies of all its outputs, in the order of
// session.outputNames(). Inputs may come in any order, as they are matched by name.
std::vector<OrtOutput> runOrtSession(OrtModelSession& session, const OrtInputs& inputs) {
  const auto& rt = OrtRuntime::load().impl();
  std::vector<ValuePtr> inputValues;
  std::vector<const RtValue*> inputPointers;
  std::vector<const char*> inputNames;
  for (const auto& [name, tensor] : inputs) {
    // The library is given a pointer and a shape separately, so the two must agree: shape {1, 4}
    // with three values is refused here.
    if (tensor.elementCount() !=
        static_cast<int64_t>(tensor.type == OrtTensor::Type::float32 ? tensor.floats.size() : tensor.ints.size()))
      throw OrtError("tensor " + name.toStdString() + " does not fill its shape");
    // The tensor uses the caller's buffer without copying it, so inputs must stay alive and
    // unchanged until Run returns. The const_cast is there only because the C signature takes a
    // mutable pointer.
    void* data = tensor.type == OrtTensor::Type::float32 ? const_cast<float*>(tensor.floats.data())
                                                         : static_cast<void*>(const_cast<int64_t*>(tensor.ints.data()));
    const size_t bytes = tensor.type == OrtTensor::Type::float32 ? tensor.floats.size() * sizeof(float)
                                                                 : tensor.ints.size() * sizeof(int64_t);
    RtValue* value = nullptr;
    rt.check(rt.fn<RtResult (*)(const RtMemoryInfo*, void*, size_t, const int64_t*, size_t, int, RtValue**)>(
        CreateTensorWithDataAsOrtValue)(rt.cpu, data, bytes, tensor.shape.data(), tensor.shape.size(),
                                        tensor.type == OrtTensor::Type::float32 ? kElemFloat : kElemInt64, &value));
    // Owned from here on, so a throw for a later input releases the tensors already made.
    inputValues.emplace_back(value, ValueRelease{&rt});
    inputPointers.push_back(value);
    inputNames.push_back(name.constData());
  }

  // Owns the UTF-8 bytes that the pointers in outputNames refer to, and must outlive the Run call.
  std::vector<QByteArray> outputNameBytes;
  std::vector<const char*> outputNames;
  for (const QString& name : session.outputNames()) outputNameBytes.push_back(name.toUtf8());
  for (const QByteArray& name : outputNameBytes) outputNames.push_back(name.constData());
  // Null entries ask the library to allocate the outputs itself.
  std::vector<RtValue*> raw(outputNames.size(), nullptr);

  RtRunOptions* runOptions = nullptr;
  rt.check(rt.fn<RtResult (*)(RtRunOptions**)>(CreateRunOptions)(&runOptions));
  const RtResult status = rt.fn<RtResult (*)(RtSession*, const RtRunOptions*, const char* const*, const RtValue* const*,
                                             size_t, const char* const*, size_t, RtValue**)>(Run)(
      session.handle_->session, runOptions, inputNames.data(), inputPointers.data(), inputPointers.size(),
      outputNames.data(), outputNames.size(), raw.data());
  rt.fn<void (*)(RtRunOptions*)>(ReleaseRunOptions)(runOptions);
  // Outputs get their owners before the status is checked, so anything Run produced is released
  // even when check() throws.
  std::vector<ValuePtr> outputValues;
  for (RtValue* v : raw) outputValues.emplace_back(v, ValueRelease{&rt});
  rt.check(status);

  std::vector<OrtOutput> outputs;
  for (size_t i = 0; i < outputValues.size(); ++i) {
    OrtOutput out;
    out.name = outputNameBytes[i];
    RtShapeInfo* info = nullptr;
    rt.check(rt.fn<RtResult (*)(const RtValue*, RtShapeInfo**)>(GetTensorTypeAndShape)(outputValues[i].get(), &info));
    int type = 0;
    size_t dims = 0, count = 0;
    // Each query runs only if the one before succeeded; the first failure is kept in st and thrown
    // after info has been released.
    RtResult st = rt.fn<RtResult (*)(const RtShapeInfo*, int*)>(GetTensorElementType)(info, &type);
    if (!st) st = rt.fn<RtResult (*)(const RtShapeInfo*, size_t*)>(GetDimensionsCount)(info, &dims);
    if (!st) {
      out.shape.resize(dims);
      st = rt.fn<RtResult (*)(const RtShapeInfo*, int64_t*, size_t)>(GetDimensions)(info, out.shape.data(), dims);
    }
    if (!st) st = rt.fn<RtResult (*)(const RtShapeInfo*, size_t*)>(GetTensorShapeElementCount)(info, &count);
    rt.fn<void (*)(RtShapeInfo*)>(ReleaseTensorTypeAndShapeInfo)(info);
    rt.check(st);
    void* data = nullptr;
    rt.check(rt.fn<RtResult (*)(RtValue*, void**)>(GetTensorMutableData)(outputValues[i].get(), &data));
    // Widens each element to the integer type of out.ints. Like the other cases it copies, since
    // the library's buffer goes away with outputValues.
    auto copyInts = [&](auto* p) { out.ints.assign(p, p + count); };
    switch (type) {
      case kElemFloat:
        out.floats.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
        break;
      // Doubles are narrowed to float, so callers find both floating-point types in out.floats.
      case kElemDouble: {
        const auto* p = static_cast<const double*>(data);
        out.floats.reserve(count);
        for (size_t k = 0; k < count; ++k) out.floats.push_back(static_cast<float>(p[k]));
        break;
      }
      case kElemInt64:
        copyInts(static_cast<const int64_t*>(data));
        break;
      case kElemInt32:
        copyInts(static_cast<const int32_t*>(data));
        break;
      case kElemInt8:
        copyInts(static_cast<const int8_t*>(data));
        break;
      case kElemUint8:
      // Booleans are read as one byte per element, the same as uint8.
      case kElemBool:
        copyInts(static_cast<const uint8_t*>(data));
        break;
      default:
        throw OrtError("output " + out.name.toStdString() + " has an element type we do not read");
    }
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// The index is valid for both outputNames() and the result of runOrtSession, which share one
// order. The name must match exactly; the error lists the names the model does have.
int ortOutputIndex(const OrtModelSession& session, const QString& name) {
  const int index = session.outputNames().indexOf(name);
  if (index < 0)
    throw VisualSearchStateError(QStringLiteral("模型无输出 \"%1\"（实际: [%2]）——导出变了？")
                                     .arg(name, session.outputNames().join(QStringLiteral(", "))));
  return index;
}

std::vector<float> runOrtEmbed(OrtModelSession& session, const QByteArray& inputName, OrtTensor input) {
  // Looked up before the run, so a model without this output fails before any inference is spent
  // on it.
  const int index = ortOutputIndex(session, QStringLiteral("pooler_output"));
  OrtInputs inputs;
  inputs.emplace_back(inputName, std::move(input));
  auto outputs = runOrtSession(session, inputs);
  return l2normalize(outputs[static_cast<size_t>(index)].floats);
}

// Scales v to length 1: (3, 4) has a squared sum of 25 and becomes about (0.6, 0.8). The sum is
// kept in double to limit rounding. The small term in the divisor keeps an all-zero vector at zero
// instead of dividing by zero.
std::vector<float> l2normalize(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  const double k = 1.0 / (std::sqrt(s) + 1e-9);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * k);
  return out;
}

// Adds b at weight 0.7 to a and normalises the sum: (1, 0) and (0, 1) give (1, 0.7), then about
// (0.82, 0.57). The result has a's length; elements missing from b count as 0 and extra ones are
// ignored.
std::vector<float> fuseVectors(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> c(a.size());
  for (size_t i = 0; i < a.size(); ++i) c[i] = a[i] + (i < b.size() ? b[i] : 0.0f) * 0.7f;
  return l2normalize(c);
}

}  // namespace orlimar
