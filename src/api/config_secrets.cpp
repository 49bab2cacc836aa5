/*
 * Controls how much of the keys and passwords in a configuration section is shown, and restores a
 * proxy password that comes back in masked form. A request word is turned into a mode, and
 * mask_config_section applies that mode to a copy of one section, choosing the members by section
 * name. Proxy URLs are cut into pieces around the password and put together again, both for hiding
 * it and for recognising the mask when the URL is sent back.
 */
#include "api/config_secrets.hpp"

#include "common/unicode.hpp"
#include "net/upstream_url.hpp"

namespace tolvane {
namespace {

// The pieces of a URL around its user information, found without parsing the rest, so that
// texts which are not valid URLs are handled too.
struct UserInfoParts {
  std::string_view before;    // scheme and "://" (empty when there is none)
  std::string_view user;
  // Unset and empty differ: "bob@h" has no password, "bob:@h" has an empty one.
  std::optional<std::string_view> password;  // after the first ":" of the user information
  std::string_view after;     // from "@" to the end
  bool has_user_info = false;
};

UserInfoParts split_user_info(std::string_view url) {
  UserInfoParts parts;
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  // The last "@" before the path, query or fragment ends the user information, so a password that
  // itself contains "@" stays whole.
  const std::size_t at = authority.rfind('@');
  parts.before = url.substr(0, start);
  if (at == std::string_view::npos) {
    parts.after = url.substr(start);
    return parts;
  }
  parts.has_user_info = true;
  const std::string_view info = authority.substr(0, at);
  const std::size_t colon = info.find(':');
  parts.user = info.substr(0, colon);
  if (colon != std::string_view::npos) parts.password = info.substr(colon + 1);
  parts.after = url.substr(start + at);
  return parts;
}

// The host of the part from "@": without the port and the path.
std::string_view host_of(std::string_view after_at) {
  // Needs a text that starts with "@"; substr(1) throws on an empty one. "@h:80/x" gives "h", and
  // "@[::1]:80" gives "[::1]", whose inner colons must not be taken for the port's.
  std::string_view rest = after_at.substr(1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.rfind(':'));
}

// Without a password the colon goes too, so "bob:pw@h" becomes "bob@h".
std::string joined(const UserInfoParts& parts, std::optional<std::string_view> password) {
  std::string out(parts.before);
  out += parts.user;
  if (password) {
    out += ':';
    out += *password;
  }
  out += parts.after;
  return out;
}

void mask_list_entries(Json& section, const char* list_name, SecretsMode mode, bool providers) {
  if (!section.is_object()) return;
  const auto list = section.find(list_name);
  if (list == section.end() || !list->is_array()) return;
  for (Json& entry : *list) {
    if (!entry.is_object()) continue;
    if (providers) {
      const auto hidden = entry.find("hidden");
      // The address of a hidden provider is blanked in each mode, plain included. Only a real
      // boolean true counts as hidden.
      if (hidden != entry.end() && hidden->is_boolean() && hidden->get<bool>()) {
        entry["base_url"] = "";
        entry.erase("base_url_cipher");
      }
    }
    mask_secret_field(entry, "api_key", mode);
    if (providers) mask_secret_field(entry, "management_key", mode);
  }
}

}  // namespace

SecretsMode parse_secrets_mode(const std::optional<std::string>& secrets) {
  if (!secrets) return SecretsMode::masked;
  const std::string word = ascii_lower(trim(*secrets));
  if (word == "raw" || word == "full" || word == "plain") return SecretsMode::plain;
  if (word == "omit" || word == "none" || word == "hide") return SecretsMode::omit;
  // An unrecognised word falls back to masking, so a mistyped mode does not reveal secrets.
  return SecretsMode::masked;
}

void mask_secret_field(Json& object, const std::string& member, SecretsMode mode) {
  if (!object.is_object()) return;
  if (mode == SecretsMode::omit) {
    object.erase(member);
    return;
  }
  // In the masked and plain modes a missing or non-string member is treated as empty text, and the
  // assignment below creates or overwrites it.
  std::string text;
  const auto it = object.find(member);
  if (it != object.end() && it->is_string()) text = it->get<std::string>();
  object[member] = mode == SecretsMode::masked ? mask_secret(text) : text;
}

std::string mask_proxy_url_password(std::string_view url, SecretsMode mode) {
  const UserInfoParts parts = split_user_info(url);
  if (mode == SecretsMode::plain || !parts.password) return std::string(url);
  if (mode == SecretsMode::omit) return joined(parts, std::nullopt);
  return joined(parts, mask_secret(*parts.password));
}

// Puts the stored password back when the sent one equals its mask. User and host must match as
// well, so the stored password is not carried over to another account or server; a changed scheme,
// port or path is accepted and kept from the sent URL. In the other cases the sent text is
// returned as it is.
std::string keep_masked_proxy_password(std::string_view sent, std::string_view stored) {
  const UserInfoParts now = split_user_info(sent);
  const UserInfoParts before = split_user_info(stored);
  if (!now.password || !before.password || before.password->empty()) return std::string(sent);
  if (*now.password != mask_secret(*before.password)) return std::string(sent);
  if (now.user != before.user) return std::string(sent);
  if (!ascii_equals_ignore_case(host_of(now.after), host_of(before.after))) {
    return std::string(sent);
  }
  return joined(now, before.password);
}

Json mask_config_section(std::string_view name, const Json& value, SecretsMode mode) {
  // Works on a copy, so the caller's value keeps its secrets; a section not named below is
  // returned unchanged.
  Json copy = value;
  if (name == "server") {
    // The key network peers present; only loopback clients reach this view at all.
    if (copy.is_object() && copy.contains("access_key")) mask_secret_field(copy, "access_key", mode);
  } else if (name == "upstream") {
    mask_secret_field(copy, "api_key", mode);
  } else if (name == "models") {
    mask_list_entries(copy, "routes", mode, false);
  } else if (name == "providers") {
    mask_list_entries(copy, "list", mode, true);
  } else if (name == "compression") {
    if (copy.is_object()) {
      const auto llm = copy.find("llm");
      // These two members are dropped whatever the mode, so even plain does not show them.
      if (llm != copy.end() && llm->is_object()) {
        llm->erase("api_key");
        llm->erase("api_base");
      }
    }
  } else if (name == "proxy") {
    if (copy.is_object()) {
      const auto url = copy.find("url");
      if (url != copy.end() && url->is_string()) {
        *url = mask_proxy_url_password(url->get<std::string>(), mode);
      }
    }
  }
  return copy;
}

}  // namespace tolvane
