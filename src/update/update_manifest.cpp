/*
 * Makes the updater's decisions without any input or output of its own: the environment is reached
 * through a callback, and the configuration arrives already parsed. Version texts become lists of
 * numbers, which version_is_newer compares, and manifest_string_field also reads the configured
 * address for choose_manifest_address. Input that does not fit gives an empty optional or false,
 * so a caller has no error to handle. Choosing an address and allowing it are separate steps: a
 * plain http address can be chosen and still be refused by update_address_allowed.
 */
#include "update/update_manifest.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

#include "common/unicode.hpp"

namespace tolvane {


std::optional<std::vector<std::uint32_t>> parse_version_parts(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Without a further dot, substr runs to the end, so the last part gets the same checks. "1.2."
    // leaves an empty last part and is refused.
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The digits are checked already, so what fails here is overflow: 4294967296 is one too large
    // for 32 bits.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool version_is_newer(std::string_view offered, std::string_view own) {
  const auto a = parse_version_parts(offered);
  const auto b = parse_version_parts(own);
  if (!a || !b) return false;
  const std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Parts compare as numbers, so "1.10" is newer than "1.9"; "1.2" against "1.2.0" compares 0
    // with 0 and is not newer.
    const std::uint32_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint32_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> manifest_string_field(const Json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  const auto it = manifest.find(std::string(key));
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  const std::string_view value = trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool offers_platform_artefact(const std::optional<std::string>& url) {
  if (!url) return false;
  const std::string lower = ascii_lower(*url);
  return !lower.ends_with(".dmg") && !lower.ends_with(".zip");
}

std::optional<std::string> normalized_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out = ascii_lower(text);
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

ManifestAddress choose_manifest_address(
    const std::function<std::optional<std::string>(std::string_view)>& env_var,
    const std::optional<Json>& config_document, std::string_view default_url) {
  for (std::string_view name : {"BRASQUEL_UPDATE_URL", "TOLVANE_UPDATE_URL"}) {
    if (const auto value = env_var(name)) {
      const std::string_view trimmed = trim(*value);
      // A variable that is set but blank falls through to the next name, then to the
      // configuration.
      if (!trimmed.empty()) return {std::string(trimmed), std::nullopt};
    }
  }
  if (config_document && config_document->is_object()) {
    const auto update = config_document->find("update");
    if (update != config_document->end() && update->is_object()) {
      if (const auto url = manifest_string_field(*update, "manifest_url")) {
        if (url->starts_with("http://") || url->starts_with("https://")) {
          return {*url, "[Update] 使用 config.json 配置的更新清单地址: " + *url};
        }
        return {std::string(default_url),
                "[Update] config.json 的 update.manifest_url 非法（非 http/https），回退默认: " + *url};
      }
    }
  }
  return {std::string(default_url), std::nullopt};
}

bool update_address_allowed(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme == "https") return parsed->has_authority() && !parsed->host().empty();
  if (scheme != "http") return false;
  // The parser has already classified the host, so "127.0.0.1.example.com" counts as a name and
  // fails the comparison with "localhost".
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return ascii_lower(parsed->host_name()) == "localhost";
    default:
      return false;
  }
}

}  // namespace tolvane
