#pragma once

// Incremental SHA-256 on OpenSSL (uses the CPU's SHA instructions).

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace orlimar::sync {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(QByteArrayView bytes);
  // The lower-case hex digest; starts a fresh computation.
  QByteArray hexAndReset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace orlimar::sync
