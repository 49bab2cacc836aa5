#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tolvane {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest, answered from a small per-thread table when this thread hashed the same
// bytes recently. For texts that come back request after request: tool lists, system prompts,
// a conversation's messages, route identities. The table compares whole texts, never only
// their hashes, and is emptied when the texts it holds pass a few megabytes.
std::string sha256_hex_recent(std::string_view bytes);
// The same appended to `out`: no string of its own when `out` has room.
void append_sha256_hex_recent(std::string& out, std::string_view bytes);

// The raw 32 bytes, for digests kept in memory by the thousand.
using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256_digest(std::string_view bytes);

// Hash of a digest for unordered containers: its first bytes are already uniform.
struct Sha256DigestHash {
  std::size_t operator()(const Sha256Digest& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

}  // namespace tolvane
