// Bring-up of the native bridge. Start-up awaits NativeLib::instance().init()
// once before any vault call; every wrapper fails with NativeStateError
// before that.
#pragma once

#include <QString>

#include <memory>
#include <mutex>

#include "engine/async/future.h"

namespace orlimar {

class NativeLibApiImpl;
struct NativeLibWire;

class NativeLib {
 public:
  static NativeLib& instance();

  // Loads libnative_lib_app.so from App's own library folder (nowhere else),
  // checks the content hash, hands the library the post function, attaches
  // its shutdown callback to the end of the event loop and runs initApp.
  // A second init fails with NativeStateError and leaves the first state.
  engine::Future<void> init();
  // Runs the library's one-time set-up (initApp); NativeStateError before init.
  engine::Future<void> executeNativeInitializers();

  // The API object; null until init() has loaded the library.
  std::shared_ptr<NativeLibApiImpl> api() const;
  bool isInitialized() const { return api() != nullptr; }

  // The folder libApp.so was loaded from, and the native library's path in it.
  static QString libraryFolder();
  static QString libraryPath();

  // Loads the library at `path`, checks its content hash and hands it the
  // post function; the returned wire drives an API object of any kind.
  // NativeLoadError or NativeStateError on failure. (init() uses it; tests
  // use it to bring up a test build of the library beside the real one.)
  static std::shared_ptr<const NativeLibWire> bringUp(const QString& path);

 private:
  NativeLib() = default;

  mutable std::mutex mutex_;
  std::shared_ptr<NativeLibApiImpl> api_;
};

}  // namespace orlimar
