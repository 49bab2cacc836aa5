/*
 * Answers with the stored user id, or makes one and tries to save it in the configuration
 * document. The new id is hashed from the time, the process id and a counter, then mapped to
 * letters and digits. A failed save is logged and reported in the answer, which still carries the
 * id.
 */
#include "api/user_id.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "api/settings_store.hpp"
#include "common/unicode.hpp"
#include "config/config_cipher.hpp"
#include "config/service_log.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Keeps two ids apart when one process makes them at the same clock reading; it restarts from 0
// with the process.
std::atomic<std::uint64_t> g_made_ids{0};

// Fixes the byte order whatever the host uses: the 32-bit value 0x0102 becomes the bytes 02 01 00
// 00.
template <class T>
std::string little_endian(T value) {
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

std::string make_user_id(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter) {
  const std::string digest =
      sha256_of_parts({little_endian(unix_nanos), little_endian(pid), little_endian(counter)});
  std::string id;
  for (std::size_t i = 0; i < 8; ++i) {
    // Plain char may be signed, so without the cast a high digest byte could give an index outside
    // the alphabet. A byte of 40 leaves 4, which is "E".
    id += kAlphabet[static_cast<unsigned char>(digest[i]) % kAlphabet.size()];
  }
  return id;
}

HttpAnswer get_user_id(const AppState& state) {
  // Held from the first read to the write, so two first requests cannot both make an id.
  auto save = lock_config_saves();
  std::optional<Json> document = load_config_document(state);
  if (document && document->is_object()) {
    const auto stored = document->find("user_id");
    // A blank or non-text id counts as missing and is replaced below.
    if (stored != document->end() && stored->is_string() &&
        !is_blank(stored->get_ref<const std::string&>())) {
      return json_answer(Json{{"user_id", stored->get<std::string>()}});
    }
  }
  const std::string id = make_user_id(unix_nanos_now(), static_cast<std::uint32_t>(::getpid()),
                                      g_made_ids.fetch_add(1));
  bool persisted = false;
  // Without a document object there is nothing to merge the id into, so no write is tried and
  // "persisted" stays false.
  if (document && document->is_object()) {
    (*document)["user_id"] = id;
    persisted = write_config_document(state, *document, "user_id");
  }
  if (!persisted) log_warning("user_id 未能写回 config.json，仅本次进程生效");
  return json_answer(Json{{"persisted", persisted}, {"user_id", id}});
}

}  // namespace tolvane
