#pragma once
// Encryption at rest of the configuration: the whole-file form (the encrypted twin ".config")
// and the field cipher of provider and route addresses. Keys are SHA-256 digests of a label
// and a passphrase; the cipher is a SHA-256 keystream XORed onto the data; the tag is a
// SHA-256 digest over the MAC key, the nonce and the ciphertext.
//
// With the built-in passphrase the file is obfuscated, not secret: anyone with the program
// can read it. A passphrase of one's own comes from the environment variable
// "BRASQUEL_CONFIG_KEY" or the key file "config.key" in the data folder.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace tolvane {

inline constexpr std::string_view kConfigMagic = "TOLVANE-CFG-1";
inline constexpr std::string_view kConfigKeyEnv = "BRASQUEL_CONFIG_KEY";
inline constexpr std::string_view kConfigKeyFileName = "config.key";

// Byte strings are held in std::string.
std::string sha256_of_parts(const std::vector<std::string_view>& parts);
std::string xor_sha256_keystream(std::string_view key, std::string_view nonce,
                                 std::string_view data);
std::string hex_encode(std::string_view bytes);
// Unicode white space anywhere is ignored; an odd digit count or a non-hex character fails.
Result<std::string> hex_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
// No padding expected ("=" must be removed by the caller); any other character fails.
Result<std::string> base64url_decode(std::string_view text);

// The four keys of one passphrase.
struct CipherKeys {
  std::string file_key;
  std::string file_mac_key;
  std::string field_key;
  std::string field_mac_key;
};
CipherKeys derive_cipher_keys(std::string_view passphrase);

// The passphrase setting: the environment value when set and not empty, else the trimmed
// first line of the key file when it holds one, else the built-in default (which keeps files
// of earlier runs readable).
std::string resolve_config_passphrase(const std::optional<std::string>& env_value,
                                      const std::filesystem::path& key_file);
// The process's keys, fixed on first use from "BRASQUEL_CONFIG_KEY" and the data folder.
const CipherKeys& process_cipher_keys();

// The whole-file layout: magic, nonce, tag, ciphertext lines of 120 hex digits.
std::string encrypt_config_text(std::string_view text);
std::string encrypt_config_text(std::string_view text, const CipherKeys& keys);

// The plaintext of an encrypted file text, or a failure naming what was wrong. Byte-order
// marks and leading white space are skipped; "\r" at line ends is tolerated.
Result<std::string> decrypt_config_text(std::string_view file_text, const CipherKeys& keys);
// True when the text (BOMs and leading white space skipped) starts with the magic.
bool looks_like_encrypted_config(std::string_view file_text);

// Reads one configuration file, plain or encrypted, into a JSON document. Failure for an
// unreadable file, invalid UTF-8, invalid JSON or an encrypted file that does not decrypt;
// only the last logs (WARNING "加密配置解密失败: {path}").
Result<Json> read_config_file(const std::string& path);
Result<Json> read_config_file(const std::string& path, const CipherKeys& keys);
// The same without the WARNING: for checks that only ask whether the file is readable.
Result<Json> read_config_file_silently(const std::string& path);

// Field cipher.
bool looks_like_field_cipher(std::string_view text);
std::string encrypt_base_url_field(std::string_view text);
std::string encrypt_base_url_field(std::string_view text, const CipherKeys& keys);
Result<std::string> decrypt_base_url_field(std::string_view text);
Result<std::string> decrypt_base_url_field(std::string_view text, const CipherKeys& keys);

// (list pointer, entry name, field name) -> stored token.
using StoredCipherMap = std::map<std::tuple<std::string, std::string, std::string>, std::string>;

StoredCipherMap collect_stored_base_url_ciphers(const Json& document);
// Puts a stored token back where the entry of that name still holds the address it stands for.
void keep_stored_base_url_ciphers(Json& document, const StoredCipherMap& stored);
void keep_stored_base_url_ciphers(Json& document, const StoredCipherMap& stored,
                                  const CipherKeys& keys);
// Turns every plain provider address into its token; routes stay as they are.
void encrypt_provider_base_urls(Json& document);
void encrypt_provider_base_urls(Json& document, const CipherKeys& keys);

}  // namespace tolvane
