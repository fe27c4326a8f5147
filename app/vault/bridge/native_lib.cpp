/*
 * Finds the native library beside the one holding this code, loads it, checks that both sides
 * agree on the content hash and publishes the API object that wrappers use. Control runs from
 * init() through bringUp() to executeNativeInitializers(), which needs the API object to be in
 * place already. The mutex guards only the shared pointer to that object.
 */
#include "vault/bridge/native_lib.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QFileInfo>

#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_lib_api.h"
#include "vault/bridge/native_lib_wire.h"
#include "vault/bridge/port_registry.h"

namespace orlimar {

namespace {

// An object inside libApp.so whose address tells where the library is.
const char kLocationAnchor = 0;

// Eight digits padded with zeros: 26 gives 0x0000001a, and the unsigned cast makes -1 0xffffffff.
QString hex32(int32_t v) { return QStringLiteral("0x%1").arg(static_cast<uint32_t>(v), 8, 16, QLatin1Char('0')); }

}  // namespace

NativeLib& NativeLib::instance() {
  static NativeLib lib;
  return lib;
}

QString NativeLib::libraryFolder() {
  Dl_info info{};
  // dladdr returns 0 on failure. The empty result passes through libraryPath() and ends as a
  // NativeLoadError in bringUp().
  if (!dladdr(&kLocationAnchor, &info) || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath();
}

QString NativeLib::libraryPath() {
  const QString folder = libraryFolder();
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/libnative_lib_app.so");
}

std::shared_ptr<const NativeLibWire> NativeLib::bringUp(const QString& path) {
  if (path.isEmpty()) throw NativeLoadError(QStringLiteral("cannot find App's library folder"));
  auto wire = NativeLibWire::fromExternalLibrary(path);
  const int32_t native = wire->contentHash();
  // Compared before the library gets the post function or is set up, so a mismatched build has run
  // nothing but its hash export.
  if (native != bridge::kContentHash)
    throw NativeStateError(QStringLiteral("the native library's content hash %1 differs from App's %2: "
                                          "the two sides of the bridge are out of step")
                               .arg(hex32(native), hex32(bridge::kContentHash)));
  wire->storePost(&bridge::PortRegistry::post);
  wire->initEngineApi(nullptr);
  return wire;
}

engine::Future<void> NativeLib::init() {
  if (isInitialized())
    return engine::makeFailedFuture<void>(
        std::make_exception_ptr(NativeStateError(QStringLiteral("the native bridge must not be initialised twice"))));
  std::shared_ptr<const NativeLibWire> wire;
  try {
    wire = bringUp(libraryPath());
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
  // The library's shutdown callback runs when the event loop ends (once per
  // process).
  if (auto* app = QCoreApplication::instance()) {
    // The handler captures a bare function pointer, not the wire; it stays valid because a
    // successfully bound library is not closed again.
    const auto shutdown = wire->shutdownCallback();
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [shutdown] { shutdown(nullptr); });
  }
  {
    // Reached only after bringUp() succeeded, so a failed load leaves api_ null and init() can be
    // called again. The lock must end before the next call, which takes the same non-recursive
    // mutex through api().
    std::lock_guard lock(mutex_);
    api_ = std::make_shared<NativeLibApiImpl>(wire);
  }
  return executeNativeInitializers();
}

engine::Future<void> NativeLib::executeNativeInitializers() {
  auto api = this->api();
  if (!api) return engine::makeFailedFuture<void>(bridge::notInitialisedError());
  return api->coreApiSimpleInitApp();
}

std::shared_ptr<NativeLibApiImpl> NativeLib::api() const {
  std::lock_guard lock(mutex_);
  return api_;
}

}  // namespace orlimar
