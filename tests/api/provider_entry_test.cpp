// What a POST "/providers" body makes of a provider, and what a deletion removes, as tables
// over plain values.
#include <gtest/gtest.h>

#include <variant>

#include "api/provider_settings.hpp"
#include "config/config_cipher.hpp"
#include "pipeline/app_state.hpp"

#include "support/parsed_json.hpp"

namespace tolvane {
namespace {

using testing_support::parsed_json;

// Calls the steps behind the provider endpoints directly, with no server or file.
// check_provider_name and build_provider_entry return a variant that holds either the value to go
// on with or the HttpAnswer to send back, so the tests first check which one it is.
// place_provider_entry and remove_provider change a ProviderState in place, and the tests compare
// what is left in it. Tables of cases hold the input and the expected result side by side.
TEST(ProviderEntry, NameRule) {
  const std::string sixty_four(64, 'a');
  struct Case {
    Json body;
    std::string error;  // empty: accepted
  };
  // The limit is inclusive: 64 characters pass and 65 do not. Outer blanks are trimmed before the
  // check, inner ones are refused, and a letter outside ASCII does not count as a letter. Blanks
  // alone, a number and a body that is no object all count as having no name.
  const std::vector<Case> cases = {
      {{{"name", " ok.name_-1 "}}, ""},
      {{{"name", sixty_four}}, ""},
      {{{"name", sixty_four + "a"}}, "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
      {{{"name", "a/b"}}, "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
      {{{"name", "a b"}}, "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
      {{{"name", "é"}}, "name 只能包含字母、数字、下划线、点、短横线（≤64）"},
      {{{"name", "   "}}, "name 必填"},
      {{{"name", 5}}, "name 必填"},
      {Json::array(), "name 必填"},
  };
  for (const auto& c : cases) {
    auto checked = check_provider_name(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(checked)) << c.body.dump();
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpAnswer>(checked)) << c.body.dump();
      EXPECT_EQ(std::get<HttpAnswer>(checked).body, write_json(Json{{"error", c.error}}));
    }
  }
}

// An entry is built from the posted fields plus, for an edit, the stored provider. Most fields
// come from the body or a default; the name, the keys and a hidden provider's address can come
// from the stored entry.
TEST(ProviderEntry, FieldsFromBodyAndStoredEntry) {
  ProviderCfg stored;
  stored.name = "Main";
  stored.label = "Main label";
  stored.protocol = "anthropic";
  stored.base_url = "https://stored.example/v1";
  stored.api_key = "sk-stored-key-0001";
  stored.management_key = "mk-stored";
  stored.models = {"old"};
  // Differs from stored only in the flag, so a different outcome is due to the provider being
  // hidden.
  ProviderCfg hidden = stored;
  hidden.hidden = true;
  const std::string cipher = encrypt_base_url_field("https://new.example/v1");

  struct Case {
    const char* name;
    // Kept as text and parsed in the loop, so a row can hold values of the wrong type, such as a
    // number among the models.
    const char* body;
    // Empty for an add, the entry being edited otherwise.
    std::optional<ProviderCfg> stored;
    ProviderCfg expected;
  };
  auto entry = [](std::string name, std::string label, std::string protocol, std::string base,
                  std::string key, std::vector<std::string> models, bool enabled = true,
                  bool is_hidden = false, std::string management = "") {
    ProviderCfg p;
    p.name = std::move(name);
    p.label = std::move(label);
    p.protocol = std::move(protocol);
    p.base_url = std::move(base);
    p.api_key = std::move(key);
    p.models = std::move(models);
    p.enabled = enabled;
    p.hidden = is_hidden;
    p.management_key = std::move(management);
    return p;
  };
  // A mask keeps the key only if there is a stored one: on an add, "***" is saved literally. An
  // edit without an address empties it, except for a hidden provider, whose view shows none to
  // send back. The posted management_key and hidden flag are ignored in favour of the stored ones.
  // The label defaults to the posted name, hence "main" beside the stored "Main". Models are
  // trimmed before repeats are dropped, and "false" as a text does not disable.
  const std::vector<Case> cases = {
      {"add_with_defaults", R"({"name":"new","base_url":" https://n.example "})", std::nullopt,
       entry("new", "new", "openai", "https://n.example", "", {})},
      {"add_with_masked_key_stores_it", R"({"name":"new","api_key":"***"})", std::nullopt,
       entry("new", "new", "openai", "", "***", {})},
      {"edit_keeps_key_on_mask_and_stored_name",
       R"({"name":"main","api_key":"sk-sto...0001","base_url":"https://stored.example/v1"})",
       stored, entry("Main", "main", "openai", "https://stored.example/v1", "sk-stored-key-0001", {},
                     true, false, "mk-stored")},
      {"edit_empty_key_keeps_it", R"({"name":"Main","api_key":"  ","protocol":"Anthropic"})", stored,
       entry("Main", "Main", "anthropic", "", "sk-stored-key-0001", {}, true, false, "mk-stored")},
      {"edit_hidden_empty_address_keeps_it", R"({"name":"Main","management_key":"x","hidden":false})",
       hidden, entry("Main", "Main", "openai", "https://stored.example/v1", "sk-stored-key-0001", {},
                     true, true, "mk-stored")},
      {"models_trimmed_unique_texts_enabled_text_is_true",
       R"({"name":"m","models":[" a ","a","",3,"b"],"enabled":"false","label":" L "})", std::nullopt,
       entry("m", "L", "openai", "", "", {"a", "b"})},
      {"disabled", R"({"name":"m","enabled":false})", std::nullopt,
       entry("m", "m", "openai", "", "", {}, false)},
      {"new_key_replaces", R"({"name":"Main","api_key":"sk-brand-new"})", stored,
       entry("Main", "Main", "openai", "", "sk-brand-new", {}, true, false, "mk-stored")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = parsed_json(c.body);
    // The name is passed as the body has it; for an edit, the result must carry the stored
    // spelling instead.
    auto built = build_provider_entry(body, body["name"].get<std::string>(), c.stored);
    // The message is evaluated only when the check fails. Reading the HttpAnswer from a successful
    // result would throw.
    ASSERT_TRUE(std::holds_alternative<ProviderCfg>(built))
        << std::get<HttpAnswer>(built).body;
    const ProviderCfg& got = std::get<ProviderCfg>(built);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.label, c.expected.label);
    EXPECT_EQ(got.protocol, c.expected.protocol);
    EXPECT_EQ(got.base_url, c.expected.base_url);
    EXPECT_EQ(got.api_key, c.expected.api_key);
    EXPECT_EQ(got.models, c.expected.models);
    EXPECT_EQ(got.enabled, c.expected.enabled);
    EXPECT_EQ(got.hidden, c.expected.hidden);
    EXPECT_EQ(got.management_key, c.expected.management_key);
  }

  // A cipher that decrypts is stored as the plain address.
  auto decrypted = build_provider_entry(Json{{"name", "n"}, {"base_url", cipher}}, "n", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ProviderCfg>(decrypted));
  EXPECT_EQ(std::get<ProviderCfg>(decrypted).base_url, "https://new.example/v1");
}

// Anything refused here is a 400 with the exact error text, before a provider comes into being.
TEST(ProviderEntry, RefusedBodies) {
  const std::string cipher = encrypt_base_url_field("ftp://files.example");
  struct Case {
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"name", "n"}, {"protocol", "chat"}}, "protocol 只能是 openai / anthropic / auto"},
      {{{"name", "n"}, {"base_url", "not a url"}}, "base_url 必须以 http:// 或 https:// 开头且带主机名"},
      {{{"name", "n"}, {"base_url", "https://"}}, "base_url 必须以 http:// 或 https:// 开头且带主机名"},
      {{{"name", "n"}, {"base_url", cipher.substr(0, 30)}},
       "base_url 必须以 http:// 或 https:// 开头且带主机名"},
  };
  for (const auto& c : cases) {
    auto built = build_provider_entry(c.body, "n", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(built)) << c.body.dump();
    EXPECT_EQ(std::get<HttpAnswer>(built).status, 400);
    EXPECT_EQ(std::get<HttpAnswer>(built).body, write_json(Json{{"error", c.error}}));
  }
}

// Deleting a provider also clears the active name, the per-protocol entries that hold it, and the
// default model if nothing else serves that model.
TEST(ProviderEntry, RemoveProviderClearsWhatNamesIt) {
  auto named = [](std::string name) {
    ProviderCfg p;
    p.name = std::move(name);
    return p;
  };
  struct Case {
    const char* name;
    std::string default_model;
    // Models still served without the deleted provider. The function has to go by this list, since
    // the providers in the state have no models here.
    std::vector<std::string> served;
    std::string default_after;
  };
  const std::vector<Case> cases = {
      {"default_only_on_deleted", "gone-model", {"other"}, ""},
      {"default_served_elsewhere", "kept", {"x", "kept"}, "kept"},
      {"no_default", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderState state;
    // Two entries share the name, and both must go.
    state.list = {named("a"), named("b"), named("a")};
    state.active = "a";
    // Only "responses" names another provider, so it is the one entry that stays.
    state.active_by_protocol = {{"chat", "a"}, {"responses", "b"}, {"anthropic", "a"}};
    state.default_model = c.default_model;
    remove_provider(state, "a", c.served);
    ASSERT_EQ(state.list.size(), 1u);
    EXPECT_EQ(state.list[0].name, "b");
    EXPECT_EQ(state.active, "");
    EXPECT_EQ(state.active_by_protocol, (std::map<std::string, std::string>{{"responses", "b"}}));
    EXPECT_EQ(state.default_model, c.default_after);
  }
}

// The list may have changed between looking a provider up and storing the result, so placing an
// entry decides again from the list it finds.
TEST(ProviderEntry, PlacementReChecksTheListUnderTheLock) {
  auto named = [](std::string name, std::string label = "") {
    ProviderCfg p;
    p.name = std::move(name);
    p.label = std::move(label);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<ProviderCfg> list;  // as it stands when the change runs
    ProviderCfg entry;
    // The stored name of the entry being edited, or empty for an add.
    std::optional<std::string> edited;
    bool placed;
    std::vector<std::string> names_after;
    std::vector<std::string> labels_after;
  };
  // An add is refused if the name exists in any letter case. An edit replaces the entry at its
  // position, and if that entry has been deleted in the meantime, the edited one is appended and
  // not lost.
  const std::vector<Case> cases = {
      {"add_appends", {named("a")}, named("b"), std::nullopt, true, {"a", "b"}, {"", ""}},
      // Another request added the name in other letter case since the lookup: the 409.
      {"add_of_a_name_added_meanwhile", {named("a"), named("DUP")}, named("dup"), std::nullopt,
       false, {"a", "DUP"}, {"", ""}},
      {"edit_replaces_in_place", {named("a"), named("b"), named("c")}, named("b", "new"), "b", true,
       {"a", "b", "c"}, {"", "new", ""}},
      {"edit_of_a_deleted_entry_appends", {named("a")}, named("b", "new"), "b", true, {"a", "b"},
       {"", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderState state;
    state.list = c.list;
    // Returns whether the entry was placed. The lists compared below also show that a refused
    // entry left the state as it was.
    EXPECT_EQ(place_provider_entry(state, c.entry, c.edited), c.placed);
    std::vector<std::string> names;
    std::vector<std::string> labels;
    // Names show the order; labels show whether the entry at that position is the new one or the
    // old.
    for (const auto& p : state.list) {
      names.push_back(p.name);
      labels.push_back(p.label);
    }
    EXPECT_EQ(names, c.names_after);
    EXPECT_EQ(labels, c.labels_after);
  }
}

}  // namespace
}  // namespace tolvane
