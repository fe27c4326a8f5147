#include "sync_transport/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orlimar::sync {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes) { EVP_DigestUpdate(context_->ctx, bytes.data(), size_t(bytes.size())); }

QByteArray Sha256::hexAndReset() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

}  // namespace orlimar::sync
