/*
 * Computes a SHA-256 over bytes given piece by piece, using OpenSSL's EVP interface, and writes it
 * as base64 text. Construction starts the hash, updates feed it in order, and finishing closes it.
 */
#include "hydration/digest.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace yavorn::hydration {

struct ContentDigest::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

ContentDigest::ContentDigest() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  // On either throw the already built context_ is destroyed, and EVP_MD_CTX_free accepts null.
  if (context_->ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
ContentDigest::~ContentDigest() = default;
// A moved-from digest holds no context: it may only be destroyed or assigned to.
ContentDigest::ContentDigest(ContentDigest&&) noexcept = default;
ContentDigest& ContentDigest::operator=(ContentDigest&&) noexcept = default;

void ContentDigest::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string ContentDigest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  // Four characters per three bytes, padded, and the terminating zero EVP writes.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  // 32 digest bytes make 11 groups, so written is 44, without the terminating zero.
  const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

std::string content_checksum_of(std::span<const std::uint8_t> bytes) {
  ContentDigest digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace yavorn::hydration
