/*
 * Opens a native library and resolves its exports by name into a table of typed function pointers.
 * Either every lookup succeeds and the caller gets a complete table, or an exception leaves and
 * the library handle is released.
 */
#include "vault/bridge/native_lib_wire.h"

#include <dlfcn.h>

#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_lib_api.h"

namespace orlimar {

namespace {

template<class Fn>
Fn bind(void* library, const QString& path, const QByteArray& name) {
  dlerror();
  void* symbol = dlsym(library, name.constData());
  if (!symbol)
    throw NativeLoadError(QStringLiteral("native library %1 lacks the export %2").arg(path, QString::fromLatin1(name)));
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::shared_ptr<NativeLibWire> NativeLibWire::fromExternalLibrary(const QString& path) {
  const QByteArray file = path.toLocal8Bit();
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
  // instead of a later call. RTLD_LOCAL keeps its symbols from satisfying references in libraries
  // loaded afterwards.
  void* library = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    throw NativeLoadError(
        QStringLiteral("cannot load the native library: %1").arg(error ? QString::fromLocal8Bit(error) : path));
  }
  auto wire = std::make_shared<NativeLibWire>();
  wire->path = path;
  try {
    wire->dispatch = bind<DispatchFn>(library, path, "nla_dispatch");
    wire->contentHash = bind<ContentHashFn>(library, path, "nla_content_hash");
    wire->bytesNew = bind<BytesNewFn>(library, path, "nla_bytes_new");
    wire->bytesResize = bind<BytesResizeFn>(library, path, "nla_bytes_resize");
    wire->storePost = bind<StorePostFn>(library, path, "nla_store_post");
    wire->initEngineApi = bind<InitEngineApiFn>(library, path, "nla_init_engine_api");
    wire->shutdownCallback = bind<ShutdownCallbackFn>(library, path, "nla_shutdown_callback");
    // The kind number is the index into both vectors, so the two pushes must stay paired and in
    // ascending order.
    for (int kind = 0; kind < bridge::kHandleKinds; ++kind) {
      const QByteArray name = bridge::handleKindName(kind);
      wire->increment.push_back(bind<RefCountFn>(library, path, "nla_inc_" + name));
      wire->decrement.push_back(bind<RefCountFn>(library, path, "nla_dec_" + name));
    }
  } catch (...) {
    // Balances the dlopen when an export is missing; the partly filled wire is dropped and never
    // reaches the caller.
    dlclose(library);
    throw;
  }
  return wire;
}

}  // namespace orlimar
