// The field cipher of provider and route addresses, and the document operations that keep
// stored tokens stable across saves.
#include <openssl/crypto.h>

#include "config/config_cipher.hpp"
#include "config/store_text.hpp"

namespace tolvane {
namespace {

// Its own label keeps the nonce digest apart from the key digests, which hash other labels.
constexpr std::string_view kFieldNonceLabel = "tolvane-entry-salt-k9x";
static_assert(kFieldNonceLabel.size() == 22);
// The nonce and tag lengths are part of the token layout. Changing either moves the slices in
// decrypt_base_url_field, so stored tokens no longer decrypt.
constexpr std::size_t kFieldNonceBytes = 4;
constexpr std::size_t kFieldTagBytes = 4;
// Lists whose tokens are collected. encrypt_provider_base_urls handles the first one only.
constexpr const char* kCipherLists[] = {"/providers/list", "/models/routes"};

bool is_http_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// Returns null when the document is no object, the path is absent or the value is no array. The
// contains check comes first because at() throws on a missing path.
Json* find_array(Json& document, const char* pointer) {
  if (!document.is_object()) return nullptr;
  const Json::json_pointer ptr(pointer);
  if (!document.contains(ptr)) return nullptr;
  Json& list = document.at(ptr);
  return list.is_array() ? &list : nullptr;
}

const Json* find_array(const Json& document, const char* pointer) {
  // The cast selects the other overload; without it this function would call itself. That overload
  // only reads, and the result is const again.
  return find_array(const_cast<Json&>(document), pointer);
}

}  // namespace

bool looks_like_field_cipher(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return !trimmed.empty() && !is_http_address(trimmed);
}

std::string encrypt_base_url_field(std::string_view text, const CipherKeys& keys) {
  // Makes a second encryption harmless: a token comes back unchanged.
  if (looks_like_field_cipher(text)) return std::string(text);
  // The nonce depends on the address only, so one address always gives the same token and
  // saving an unchanged provider never rewrites its token.
  const std::string nonce = sha256_of_parts({kFieldNonceLabel, text}).substr(0, kFieldNonceBytes);
  const std::string cipher = xor_sha256_keystream(keys.field_key, nonce, text);
  const std::string tag =
      sha256_of_parts({keys.field_mac_key, nonce, cipher}).substr(0, kFieldTagBytes);
  return base64url_encode(nonce + cipher + tag);
}

std::string encrypt_base_url_field(std::string_view text) {
  return encrypt_base_url_field(text, process_cipher_keys());
}

Result<std::string> decrypt_base_url_field(std::string_view text, const CipherKeys& keys) {
  // Plain addresses and blank text succeed unchanged, so callers can pass either form.
  if (!looks_like_field_cipher(text)) return std::string(text);
  const Error failure{"base_url 密文无效"};
  std::string compact;
  for (char c : trim(text)) {
    if (c != '=') compact.push_back(c);
  }
  auto bytes = base64url_decode(compact);
  // Requires at least one ciphertext byte. It also keeps the slice lengths below from wrapping
  // under zero.
  if (!bytes || bytes->size() <= kFieldNonceBytes + kFieldTagBytes) return failure;
  const std::string_view all(*bytes);
  const std::string_view nonce = all.substr(0, kFieldNonceBytes);
  const std::string_view tag = all.substr(all.size() - kFieldTagBytes);
  const std::string_view cipher =
      all.substr(kFieldNonceBytes, all.size() - kFieldNonceBytes - kFieldTagBytes);
  // The digest has 32 bytes, but only its first 4 are compared, as only those were stored.
  const std::string expected = sha256_of_parts({keys.field_mac_key, nonce, cipher});
  if (CRYPTO_memcmp(expected.data(), tag.data(), kFieldTagBytes) != 0) return failure;
  std::string plain = xor_sha256_keystream(keys.field_key, nonce, cipher);
  // The result must be an address itself, so a success is never mistaken for another token.
  if (!valid_utf8(plain) || !is_http_address(plain)) return failure;
  return plain;
}

Result<std::string> decrypt_base_url_field(std::string_view text) {
  return decrypt_base_url_field(text, process_cipher_keys());
}

// Run this on the stored document; the map then goes to keep_stored_base_url_ciphers with the
// edited one. Plain and blank addresses are left out.
StoredCipherMap collect_stored_base_url_ciphers(const Json& document) {
  StoredCipherMap stored;
  for (const char* pointer : kCipherLists) {
    const Json* list = find_array(document, pointer);
    if (list == nullptr) continue;
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      auto url = entry.find("base_url");
      if (url == entry.end() || !url->is_string()) continue;
      const std::string& token = url->get_ref<const std::string&>();
      if (!looks_like_field_cipher(token)) continue;
      auto name = entry.find("name");
      std::string entry_name = name != entry.end() && name->is_string() ? name->get<std::string>()
                                                                         : std::string();
      stored[{pointer, std::move(entry_name), "base_url"}] = token;
    }
  }
  return stored;
}

// Call this before encrypt_provider_base_urls: it compares plain addresses, and an entry already
// encrypted would not match. For routes, which that function skips, this is the step that brings
// their tokens back.
void keep_stored_base_url_ciphers(Json& document, const StoredCipherMap& stored,
                                  const CipherKeys& keys) {
  for (const auto& [key, token] : stored) {
    const auto& [pointer, name, field] = key;
    auto address = decrypt_base_url_field(token, keys);
    // A token that these keys cannot decrypt is passed over, and the entry keeps its current
    // value.
    if (!address) continue;
    Json* list = find_array(document, pointer.c_str());
    if (list == nullptr) continue;
    for (Json& entry : *list) {
      if (!entry.is_object()) continue;
      auto entry_name = entry.find("name");
      if (entry_name == entry.end() || !entry_name->is_string() || *entry_name != name) continue;
      auto value = entry.find(field);
      if (value != entry.end() && value->is_string() && *value == *address) *value = token;
      break;  // only the first entry of that name counts
    }
  }
}

void keep_stored_base_url_ciphers(Json& document, const StoredCipherMap& stored) {
  keep_stored_base_url_ciphers(document, stored, process_cipher_keys());
}

void encrypt_provider_base_urls(Json& document, const CipherKeys& keys) {
  Json* list = find_array(document, "/providers/list");
  if (list == nullptr) return;
  for (Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto url = entry.find("base_url");
    if (url == entry.end() || !url->is_string()) continue;
    // Trimmed because decryption rejects a plaintext that does not begin with the scheme. The copy
    // also keeps the text independent of the value overwritten below.
    const std::string trimmed(trim(url->get_ref<const std::string&>()));
    // Skips blank fields and existing tokens, including those just restored, so repeated calls
    // change nothing more.
    if (trimmed.empty() || looks_like_field_cipher(trimmed)) continue;
    *url = encrypt_base_url_field(trimmed, keys);
  }
}

void encrypt_provider_base_urls(Json& document) {
  encrypt_provider_base_urls(document, process_cipher_keys());
}

}  // namespace tolvane
