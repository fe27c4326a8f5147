// The exports of a loaded native library, bound by name.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace orlimar {

struct NativeLibWire {
  using DispatchFn = void (*)(int32_t functionId, int64_t replyPort, uint8_t* buffer, int32_t bufferLength,
                              int32_t usedLength);
  using ContentHashFn = int32_t (*)();
  using BytesNewFn = uint8_t* (*)(int32_t length);
  using BytesResizeFn = uint8_t* (*)(uint8_t* buffer, int32_t oldLength, int32_t newLength);
  using PostFn = bool (*)(int64_t port, void* message);
  using StorePostFn = void (*)(PostFn post);
  using InitEngineApiFn = intptr_t (*)(void* apiData);
  using ShutdownFn = void (*)(void*);
  using ShutdownCallbackFn = ShutdownFn (*)();
  using RefCountFn = void (*)(const void* pointer);

  QString path;
  DispatchFn dispatch = nullptr;
  ContentHashFn contentHash = nullptr;
  BytesNewFn bytesNew = nullptr;
  BytesResizeFn bytesResize = nullptr;
  StorePostFn storePost = nullptr;
  InitEngineApiFn initEngineApi = nullptr;
  ShutdownCallbackFn shutdownCallback = nullptr;
  // Per handle kind (bridge::k…Kind).
  std::vector<RefCountFn> increment;
  std::vector<RefCountFn> decrement;

  // Opens the library at `path` and binds every export. The library stays
  // loaded for the life of the process. NativeLoadError when the file cannot
  // be loaded or an export is missing.
  static std::shared_ptr<NativeLibWire> fromExternalLibrary(const QString& path);
};

}  // namespace orlimar
