// Building blocks, keys and the whole-file form of the configuration cipher.
#include "config/config_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/app_paths.hpp"
#include "config/service_log.hpp"
#include "config/store_text.hpp"

namespace tolvane {
namespace {

// Fixed for every build that must read the same files. Changing any of these makes every
// stored file and token unreadable.
constexpr std::string_view kBuiltInPassphrase = "tolvane-builtin-config-pass-2026";
// Each label is hashed in front of the passphrase, so one passphrase gives four different keys,
// and no key serves both encryption and tagging.
constexpr std::string_view kFileKeyLabel = "tolvane-set-key-k7";
constexpr std::string_view kFileMacLabel = "tolvane-set-mac-k7";
constexpr std::string_view kFieldKeyLabel = "tolvane-entry-key-k9";
constexpr std::string_view kFieldMacLabel = "tolvane-entry-mac-k9";
// These checks catch an edit that changes a length. One that swaps characters but keeps the length
// still compiles, and still changes the derived keys.
static_assert(kBuiltInPassphrase.size() == 32);
static_assert(kFileKeyLabel.size() == 18 && kFileMacLabel.size() == 18);
static_assert(kFieldKeyLabel.size() == 20 && kFieldMacLabel.size() == 20);

constexpr std::size_t kNonceBytes = 16;
// The length of a full SHA-256 digest. decrypt_config_text rejects other tag lengths before it
// compares this many bytes.
constexpr std::size_t kTagBytes = 32;
// Only the writer uses this width. The reader joins the ciphertext lines before decoding, so files
// with other line lengths decode too.
constexpr std::size_t kHexLineWidth = 120;

// Shared by all threads and starting at 0 in each process, so the nonce also needs the time and
// process id to differ between runs.
std::atomic<std::uint64_t> g_nonce_counter{0};

// Appends the lowest bytes first: 0x0102 written as 4 bytes gives 02 01 00 00. The fixed byte
// order keeps hash inputs the same on every machine.
template <class Int>
void append_le(std::string& out, Int value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
    value >>= 8;
  }
}

// Hashes 28 bytes of time, process id and counter, and keeps the first 16 bytes of the digest. A
// nonce must not repeat under one key: two texts would then share a keystream, and XORing their
// ciphertexts would cancel it out.
std::string make_file_nonce() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const std::int64_t ns = duration_cast<nanoseconds>(since_epoch).count();
  std::string seed;
  // 128-bit little-endian nanoseconds: the upper 8 bytes are zero for any date we can see.
  append_le(seed, static_cast<std::uint64_t>(ns < 0 ? 0 : ns), 8);
  append_le(seed, std::uint64_t{0}, 8);
  append_le(seed, static_cast<std::uint32_t>(::getpid()), 4);
  // Separates calls that fall within the same clock tick. fetch_add hands each thread its own
  // number.
  append_le(seed, g_nonce_counter.fetch_add(1), 8);
  return sha256_of_parts({seed}).substr(0, kNonceBytes);
}

// Returns -1 for a non-hex character, which hex_decode turns into a failure. Both letter cases are
// accepted, though hex_encode writes lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot open " + path};
  std::ostringstream buffer;
  // For an empty file this sets the fail state on buffer, not on in, so the result is an empty
  // string and not an error.
  buffer << in.rdbuf();
  if (in.bad()) return Error{"cannot read " + path};
  return buffer.str();
}

}  // namespace

// Hashes the parts as one run of bytes, with no separators or lengths: {"ab", "c"} and {"a", "bc"}
// give the same digest. Callers therefore put parts of fixed length first and let only the last
// one vary.
std::string sha256_of_parts(const std::vector<std::string_view>& parts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Encrypts and decrypts alike, since XORing the same stream twice restores the data. Block i of
// the stream is the digest of key, nonce and i as 4 little-endian bytes, so a change to that
// layout makes stored data unreadable.
std::string xor_sha256_keystream(std::string_view key, std::string_view nonce,
                                 std::string_view data) {
  std::string out(data);
  std::string counter;
  for (std::size_t offset = 0, block = 0; offset < out.size(); offset += 32, ++block) {
    counter.clear();
    append_le(counter, static_cast<std::uint32_t>(block), 4);
    const std::string stream = sha256_of_parts({key, nonce, counter});
    // The last block may be short: 70 bytes use blocks 0, 1 and 2 with n = 32, 32 and 6.
    const std::size_t n = std::min<std::size_t>(32, out.size() - offset);
    for (std::size_t i = 0; i < n; ++i) out[offset + i] ^= stream[i];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0xA7 gives
  // "a7".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // White space is removed before digits are paired, so a pair split by a line break still
    // decodes.
    if (std::size_t n = white_space_length_at(text, pos)) {
      pos += n;
      continue;
    }
    digits.push_back(text[pos++]);
  }
  if (digits.size() % 2 != 0) return Error{"odd number of hex digits"};
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return Error{"invalid hex digit"};
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits: 0xFF gives "_w".
  if (rest == 1) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character left over carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return Error{"invalid base64url length"};
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return Error{"invalid base64url character"};
    // Old bits shifted out at the top were already written. Only the lowest bits of acc, counted
    // by bits, are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "_w" the values 63 and 48 make 0xFF0 with 12 bits; shifting by 4 yields 0xFF, and the 4
    // padding bits are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

CipherKeys derive_cipher_keys(std::string_view passphrase) {
  // The order must follow the members of CipherKeys. All four are strings, so a swap would compile
  // and yield wrong keys.
  return CipherKeys{sha256_of_parts({kFileKeyLabel, passphrase}),
                    sha256_of_parts({kFileMacLabel, passphrase}),
                    sha256_of_parts({kFieldKeyLabel, passphrase}),
                    sha256_of_parts({kFieldMacLabel, passphrase})};
}

std::string resolve_config_passphrase(const std::optional<std::string>& env_value,
                                      const std::filesystem::path& key_file) {
  // Used exactly as given, without the trimming applied to the key file.
  if (env_value && !env_value->empty()) return *env_value;
  // A missing or unreadable key file is no error; the built-in passphrase applies.
  if (auto content = read_whole_file(key_file.string())) {
    std::string_view text = strip_byte_order_marks(*content);
    // Only the first line counts. If it is blank, later lines are ignored and the default is used.
    // Without a line feed the whole text is kept.
    text = text.substr(0, text.find('\n'));
    text = trim(text);
    if (!text.empty()) return std::string(text);
  }
  return std::string(kBuiltInPassphrase);
}

const CipherKeys& process_cipher_keys() {
  // Initialised once, even with several threads calling. A later change to the variable or key
  // file has no effect until the process restarts.
  static const CipherKeys keys = derive_cipher_keys(resolve_config_passphrase(
      env_var_non_empty(kConfigKeyEnv), data_dir() / kConfigKeyFileName));
  return keys;
}

// Every call takes a new nonce, so encrypting the same text twice gives different output. The tag
// covers nonce and ciphertext, which lets the reader check both before decrypting.
std::string encrypt_config_text(std::string_view text, const CipherKeys& keys) {
  const std::string nonce = make_file_nonce();
  const std::string cipher = xor_sha256_keystream(keys.file_key, nonce, text);
  const std::string tag = sha256_of_parts({keys.file_mac_key, nonce, cipher});
  std::string out;
  // The 100 covers 32 nonce digits, 64 tag digits and 3 line feeds; each 60 cipher bytes fill one
  // 120-digit line and add a line feed.
  out.reserve(kConfigMagic.size() + 100 + cipher.size() * 2 + cipher.size() / 60 + 2);
  out += kConfigMagic;
  out += '\n';
  out += hex_encode(nonce);
  out += '\n';
  out += hex_encode(tag);
  out += '\n';
  const std::string hex = hex_encode(cipher);
  // 130 cipher bytes make 260 digits, in lines of 120, 120 and 20. Empty text writes no ciphertext
  // line.
  for (std::size_t pos = 0; pos < hex.size(); pos += kHexLineWidth) {
    out.append(hex, pos, kHexLineWidth);
    out += '\n';
  }
  return out;
}

std::string encrypt_config_text(std::string_view text) {
  return encrypt_config_text(text, process_cipher_keys());
}

// Tests only the prefix, while decrypt_config_text wants the whole first line to match.
// "TOLVANE-CFG-12" thus counts as encrypted and fails there instead of being parsed as JSON.
bool looks_like_encrypted_config(std::string_view file_text) {
  std::string_view text = trim_start(strip_byte_order_marks(file_text));
  return text.substr(0, kConfigMagic.size()) == kConfigMagic;
}

Result<std::string> decrypt_config_text(std::string_view file_text, const CipherKeys& keys) {
  std::string_view text = trim_start(strip_byte_order_marks(file_text));
  const std::vector<std::string_view> lines = split_at_line_feeds(text);
  if (trim(lines[0]) != kConfigMagic) return Error{"bad magic line"};
  if (lines.size() < 3) return Error{"missing nonce or tag line"};
  // hex_decode skips white space, which also takes care of a trailing "\r" here and on the lines
  // below.
  auto nonce = hex_decode(lines[1]);
  if (!nonce || nonce->size() != kNonceBytes) return Error{"bad nonce"};
  auto tag = hex_decode(lines[2]);
  if (!tag || tag->size() != kTagBytes) return Error{"bad tag"};
  std::string cipher_hex;
  for (std::size_t i = 3; i < lines.size(); ++i) cipher_hex += lines[i];
  auto cipher = hex_decode(cipher_hex);
  if (!cipher) return Error{"bad ciphertext"};
  // Checked before decryption. Keys from another passphrase also end here, as a tag mismatch,
  // because the MAC key differs too.
  const std::string expected = sha256_of_parts({keys.file_mac_key, *nonce, *cipher});
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Both sides hold 32 bytes by now.
  if (CRYPTO_memcmp(expected.data(), tag->data(), kTagBytes) != 0) return Error{"tag mismatch"};
  std::string plain = xor_sha256_keystream(keys.file_key, *nonce, *cipher);
  if (!valid_utf8(plain)) return Error{"plaintext is not UTF-8"};
  return plain;
}

namespace {

// Shared path of the public readers. log_failure affects decryption failures only; the other
// errors are just returned.
Result<Json> read_config_file_logged(const std::string& path, const CipherKeys& keys,
                                     bool log_failure) {
  auto content = read_whole_file(path);
  if (!content) return content.error();
  if (!valid_utf8(*content)) return Error{"not UTF-8: " + path};
  std::string_view text = strip_byte_order_marks(*content);
  // Declared outside the branch because text points into it until parsing ends.
  std::string plain;
  if (looks_like_encrypted_config(text)) {
    auto decrypted = decrypt_config_text(text, keys);
    if (!decrypted) {
      if (log_failure) log_warning("加密配置解密失败: " + path);
      return decrypted.error();
    }
    plain = std::move(*decrypted);
    text = plain;
  }
  // Strips again because decrypted text may start with a byte-order mark of its own.
  return parse_json(strip_byte_order_marks(text));
}

}  // namespace

Result<Json> read_config_file(const std::string& path, const CipherKeys& keys) {
  return read_config_file_logged(path, keys, true);
}

Result<Json> read_config_file_silently(const std::string& path) {
  return read_config_file_logged(path, process_cipher_keys(), false);
}

Result<Json> read_config_file(const std::string& path) {
  return read_config_file(path, process_cipher_keys());
}

}  // namespace tolvane
