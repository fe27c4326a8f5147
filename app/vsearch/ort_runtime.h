#pragma once

// ONNX Runtime, loaded at run time.
//
// No Debian package ships the runtime: the bootstrap fetches its C library and the build copies it
// into the library folder beside App, where OrtRuntime::load() finds it with dlopen. A missing
// library, or one older than the table of functions we call, makes visual search unavailable
// (OrtUnavailable); it never stops the program.
//
//   auto session = ortSessionFromBytes(modelBytes);            // throws OrtUnavailable / OrtError
//   OrtInputs inputs;
//   inputs.emplace_back("pixel_values", OrtTensor::floats({1, 3, 224, 224}, std::move(pixels)));
//   auto outputs = runOrtSession(*session, inputs);             // every output, copied out
//
// Sessions may run from any thread (the runtime allows concurrent runs of one session).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlimar {

// The runtime cannot be used: the library is missing, cannot be loaded, or is too old.
class OrtUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call of the runtime failed; the text is the runtime's own message.
class OrtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed developer-facing failure of visual search (never shown to users as such).
class VisualSearchStateError : public std::runtime_error {
 public:
  explicit VisualSearchStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class OrtRuntime {
 public:
  // The runtime, loaded on first use from libraryPath(). Throws OrtUnavailable. Thread-safe; a
  // failed load is not retried within the run.
  static OrtRuntime& load();
  // Whether load() succeeds.
  static bool available() noexcept;
  // Where the library is looked for: the folder of App's own library.
  static QString libraryPath();
  // Loads and checks the library at path (load() uses libraryPath()). Throws OrtUnavailable when it
  // is missing, has no entry point, is older than the interface we use or its table does not
  // answer as expected.
  static std::unique_ptr<OrtRuntime> open(const QString& path);
  // The library's version text ("1.31.1").
  QString version() const { return version_; }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  OrtRuntime(std::unique_ptr<Impl> impl, QString version);

 public:
  ~OrtRuntime();

 private:
  std::unique_ptr<Impl> impl_;
  QString version_;
};

// One tensor of 32-bit floats or 64-bit integers in row-major order.
struct OrtTensor {
  enum class Type { float32, int64 };
  Type type = Type::float32;
  std::vector<int64_t> shape;
  std::vector<float> floats;
  std::vector<int64_t> ints;

  static OrtTensor floatTensor(std::vector<int64_t> shape, std::vector<float> values);
  static OrtTensor intTensor(std::vector<int64_t> shape, std::vector<int64_t> values);
  // Number of elements the shape holds.
  int64_t elementCount() const;
};

using OrtInputs = std::vector<std::pair<QByteArray, OrtTensor>>;

// One output value, copied out of the runtime. Float outputs fill floats; integer and boolean
// outputs fill ints.
struct OrtOutput {
  QByteArray name;
  std::vector<int64_t> shape;
  std::vector<float> floats;
  std::vector<int64_t> ints;
};

class OrtModelSession {
 public:
  ~OrtModelSession();
  OrtModelSession(const OrtModelSession&) = delete;
  OrtModelSession& operator=(const OrtModelSession&) = delete;

  const QStringList& inputNames() const { return inputNames_; }
  const QStringList& outputNames() const { return outputNames_; }

  struct Handle;

 private:
  friend std::unique_ptr<OrtModelSession> makeOrtModelSession(Handle*);
  friend std::vector<OrtOutput> runOrtSession(OrtModelSession& session, const OrtInputs& inputs);
  explicit OrtModelSession(Handle* handle);
  Handle* handle_;
  QStringList inputNames_;
  QStringList outputNames_;
};

// A session with every graph optimisation; when that fails, logged and retried once with the
// basic level. The second failure propagates (OrtError), as does OrtUnavailable.
std::unique_ptr<OrtModelSession> ortSessionFromBytes(const QByteArray& model);
std::unique_ptr<OrtModelSession> ortSessionFromFile(const QString& path);

// Runs the session on inputs and returns every output in the session's order. Throws OrtError
// when the runtime refuses the inputs or the run fails.
std::vector<OrtOutput> runOrtSession(OrtModelSession& session, const OrtInputs& inputs);

// Position of name among the session's outputs; throws VisualSearchStateError naming the outputs
// the model has when it is absent.
int ortOutputIndex(const OrtModelSession& session, const QString& name);

// The L2-normalised "pooler_output" of a run with one input.
std::vector<float> runOrtEmbed(OrtModelSession& session, const QByteArray& inputName, OrtTensor input);

// v scaled to unit length; an all-zero vector stays zero.
std::vector<float> l2normalize(const std::vector<float>& v);
// l2normalize(a + 0.7 × b).
std::vector<float> fuseVectors(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace orlimar
