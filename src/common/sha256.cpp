#include "common/sha256.hpp"

// The low-level SHA256_* functions are deprecated in OpenSSL 3 but still shipped. They are used
// on purpose: a stack context needs no algorithm fetch, no allocation and no library-wide
// state, so hashing costs only the compression rounds and stays safe while OpenSSL's exit
// clean-up runs on another thread (a cached EVP_MD would be freed under a hashing worker).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <openssl/sha.h>

#include <functional>

namespace tolvane {

namespace {

void hash_into(std::string_view bytes, unsigned char* out) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(out, &context);
}

}  // namespace

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  hash_into(bytes, digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  hash_into(bytes, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

namespace {

struct RecentHash {
  std::string text;
  std::string hex;
  bool used = false;
};

constexpr std::size_t kRecentSlots = 512;
// Longer texts are hashed every time: comparing them would cost little, keeping them much.
constexpr std::size_t kRecentMaxText = 256 * 1024;
constexpr std::size_t kRecentMaxBytes = 4 * 1024 * 1024;

struct RecentTable {
  RecentHash slots[kRecentSlots];
  std::size_t bytes = 0;  // text held by the slots
};

}  // namespace

namespace {

// The table's digest of the bytes (hashed now and kept when they are not there yet), or none
// for texts too long to keep.
const std::string* recent_digest(std::string_view bytes) {
  if (bytes.size() > kRecentMaxText) return nullptr;
  thread_local RecentTable table;
  RecentHash& slot = table.slots[std::hash<std::string_view>{}(bytes) % kRecentSlots];
  if (slot.used && slot.text == bytes) return &slot.hex;
  std::string hex = sha256_hex(bytes);
  if (table.bytes - slot.text.size() + bytes.size() > kRecentMaxBytes) {
    for (RecentHash& each : table.slots) each = RecentHash{};
    table.bytes = 0;
  }
  RecentHash& kept = slot;
  table.bytes = table.bytes - kept.text.size() + bytes.size();
  kept.text.assign(bytes);
  kept.hex = std::move(hex);
  kept.used = true;
  return &kept.hex;
}

}  // namespace

std::string sha256_hex_recent(std::string_view bytes) {
  const std::string* digest = recent_digest(bytes);
  return digest != nullptr ? *digest : sha256_hex(bytes);
}

void append_sha256_hex_recent(std::string& out, std::string_view bytes) {
  if (const std::string* digest = recent_digest(bytes)) {
    out += *digest;
  } else {
    out += sha256_hex(bytes);
  }
}

}  // namespace tolvane

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
