#include "common/sha256.hpp"

#include <memory>

#include <openssl/evp.h>

namespace tolvane {
namespace {

// The digest is looked up once and each thread keeps one context: OpenSSL 3 otherwise looks
// the algorithm up and allocates a context on every call, several times the cost of hashing
// the few hundred bytes a fingerprint covers (and fingerprints are taken on every request).
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return algorithm;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

EVP_MD_CTX* thread_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  return context.get();
}

// Fails only when OpenSSL cannot allocate (never seen); `out` then holds no digest.
bool digest_into(std::string_view bytes, unsigned char* out, unsigned int& length) {
  EVP_MD_CTX* context = thread_context();
  return context != nullptr && EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr) == 1 &&
         EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(context, out, &length) == 1;
}

}  // namespace

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // On the (never seen) failure the digest stays all zero.
  if (!digest_into(bytes, digest.data(), length) || length != digest.size()) return Sha256Digest{};
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // As above: the (never seen) failure yields an empty text.
  if (!digest_into(bytes, digest, length)) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tolvane
