#pragma once
// The service's content checksum: SHA-256 of the bytes, written in base64 (standard alphabet,
// padded), 44 characters. Computed as the bytes stream, so a file is never read back.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace yavorn::hydration {

class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(ContentDigest&&) noexcept;
  ContentDigest& operator=(ContentDigest&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The checksum of every byte given so far; the digest is spent afterwards.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The checksum of bytes held whole.
std::string content_checksum_of(std::span<const std::uint8_t> bytes);

}  // namespace yavorn::hydration
