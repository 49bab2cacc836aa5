// The pure rewrites of body preparation.
#include <gtest/gtest.h>

#include "common/json_writer.hpp"
#include "pipeline/body_rewrites.hpp"

namespace tolvane {
namespace {

using json = Json;

// Unwraps the parse result without asking ok() first, so the text passed in has to be valid JSON.
json j(const std::string& text) { return parse_json(text).value(); }

TEST(BodyRewrites, StreamFlagSetOnObjectsOnly) {
  // The old value is a string, so the flag has to be replaced outright, type included.
  json body = j(R"({"stream":"yes"})");
  set_stream_flag(body, false);
  EXPECT_EQ(body["stream"], false);
  // An array has no members to set, so it must come back as it was.
  json array = j("[1]");
  set_stream_flag(array, true);
  EXPECT_EQ(array, j("[1]"));
}

// A body that gains the flag keeps its members in their order and moves its conversation
// instead of copying it: the messages array stays where it was.
TEST(BodyRewrites, StreamFlagAddedWithoutCopyingTheConversation) {
  // Input and expected text. An absent flag is appended at the end; one already present is
  // overwritten where it stands, as in the third row, where stream stays between messages and
  // tools.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true})"},
      {R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})",
       R"({"messages":[{"role":"user","content":"hi"}],"model":"m","stream":true})"},
      {R"({"model":"m","messages":[],"stream":false,"tools":[]})",
       R"({"model":"m","messages":[],"stream":true,"tools":[]})"},
      {R"({"a":1,"b":2,"c":3,"messages":[1]})",
       R"({"a":1,"b":2,"c":3,"messages":[1],"stream":true})"},
      {R"({})", R"({"stream":true})"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    json body = j(text);
    // Asks contains first, because operator[] on a non-const object inserts a null member, which
    // would spoil the {} row.
    const json* messages = body.contains("messages") ? &body["messages"] : nullptr;
    // The address of the array object itself, which lives on the heap and goes along with a moved
    // value; a deep copy would allocate another. The address of the json value would not do, since
    // it may change when the object's member storage grows.
    const void* storage =
        messages && messages->is_array() ? &messages->get_ref<const Json::array_t&>() : nullptr;
    set_stream_flag(body, true);
    // Written in member order, since a sorted form would hide a flag put in the wrong place.
    EXPECT_EQ(write_json_in_order(body), expected);
    if (storage != nullptr) {
      EXPECT_EQ(&body["messages"].get_ref<const Json::array_t&>(), storage);
    }
  }
}

TEST(BodyRewrites, CompareToolsByName) {
  struct Case {
    std::string a;
    std::string b;
    std::size_t pos_a;
    std::size_t pos_b;
    bool a_first;
  };
  // Where a name decides, the positions argue against the expected answer, so comparing positions
  // alone fails: "b" at 0 against "a" at 1 must give false. In the fourth row the function's name
  // is a number, so the outer name "c" is the one compared with "d".
  const std::vector<Case> cases = {
      {R"({"name":"b"})", R"({"name":"a"})", 0, 1, false},
      {R"({"name":"a"})", R"({"name":"ab"})", 1, 0, true},  // a prefix goes first
      {R"({"function":{"name":"a"}})", R"({"name":"b"})", 1, 0, true},
      {R"({"function":{"name":1},"name":"c"})", R"({"name":"d"})", 1, 0, true},
      {R"({"name":"a"})", R"({"type":"x"})", 1, 0, true},   // named before unnamed
      {R"({"type":"x"})", R"({"name":"a"})", 0, 1, false},
      {R"({"type":"x"})", R"({"type":"y"})", 0, 1, true},   // both unnamed keep order
      {R"({"type":"y"})", R"({"type":"x"})", 1, 0, false},
      {R"({"name":"a"})", R"({"name":"a"})", 2, 1, false},  // equal names by position
      {R"({"name":"Z"})", R"({"name":"a"})", 1, 0, true},   // bytes, not letters
      {R"({"name":"é"})", R"({"name":"z"})", 0, 1, false},  // bytes above 0x7F sort last
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_tools_by_name(c.pos_a, j(c.a), c.pos_b, j(c.b)), c.a_first) << c.a << " " << c.b;
  }
}

TEST(BodyRewrites, CanonicalToolsSortsStablyAndNormalisesSchemas) {
  json body = j(R"({"tools":[{"name":"b"},{"type":"n1"},{"name":"a","x":1},{"name":"a","x":2},)"
                R"({"type":"n2"},"text",{"name":"c","parameters":{"required":["z","y"]}}],)"
                R"("functions":[],"other":[{"name":"b"},{"name":"a"}]})");
  canonicalize_tools(body);
  // The two tools named "a" keep x:1 before x:2. Everything without a name follows the named tools
  // in its original order: n1 from index 1, n2 from index 4, "text" from index 5. The required
  // list inside "c" is sorted as well.
  EXPECT_EQ(write_json(body["tools"]),
            R"([{"name":"a","x":1},{"name":"a","x":2},{"name":"b"},)"
            R"({"name":"c","parameters":{"required":["y","z"]}},{"type":"n1"},{"type":"n2"},"text"])");
  EXPECT_EQ(body["functions"], json::array());
  // A list of named objects under an unrelated key keeps its order.
  EXPECT_EQ(write_json(body["other"]), R"([{"name":"b"},{"name":"a"}])");
  // A single tool leaves nothing to sort, yet its schema is still normalised, here under a key
  // other than parameters.
  json single = j(R"({"tools":[{"name":"x","p":{"required":["b","a"]}}]})");
  canonicalize_tools(single);
  EXPECT_EQ(single["tools"][0]["p"]["required"], json::array({"a", "b"}));
}

TEST(BodyRewrites, NormalizeJsonSchemaSortsOnlyStringRequiredLists) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Duplicates survive the sort, and a list with one non-string element is left whole. The nested
  // row shows the walk going through both objects and arrays. In the last row "required" is an
  // array element, not a member name, so the list after it keeps its order.
  const std::vector<Case> cases = {
      {R"({"required":["b","a","b"]})", R"({"required":["a","b","b"]})"},
      {R"({"required":["a",1]})", R"({"required":["a",1]})"},
      {R"({"required":[]})", R"({"required":[]})"},
      {R"({"required":"b"})", R"({"required":"b"})"},
      {R"({"properties":{"o":{"required":["d","c"]}},"items":[{"required":["f","e"]}]})",
       R"({"items":[{"required":["e","f"]}],"properties":{"o":{"required":["c","d"]}}})"},
      {R"(["required",["b","a"]])", R"(["required",["b","a"]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json(normalize_json_schema(j(c.in))), c.out) << c.in;
}

TEST(BodyRewrites, NormalizeToolSchemasFlattensEveryToolForm) {
  // One tool for each place a schema can sit: parameters, input_schema, function.parameters and a
  // nested tools list, plus a tool that is no object.
  json tools = j(R"([{"parameters":{"oneOf":[{"type":"object","properties":{"a":{}},"required":["a"]},)"
                 R"({"type":"object","properties":{"a":{},"b":{}},"required":["a","b"]}]}},)"
                 R"({"input_schema":{"anyOf":[true]}},)"
                 R"({"function":{"parameters":{"allOf":[{"properties":{"c":{}}}]}}},)"
                 R"({"tools":[{"parameters":{"anyOf":[{"properties":{"d":{}}}]}}]},"text"])");
  normalize_tool_schemas(tools);
  // The branches' properties are united, but a name stays required only if both branches require
  // it: {a} and {a, b} leave {a}.
  EXPECT_EQ(write_json(tools[0]["parameters"]),
            R"({"properties":{"a":{},"b":{}},"required":["a"],"type":"object"})");
  // The branch true brings no properties, so only the object type remains.
  EXPECT_EQ(write_json(tools[1]["input_schema"]), R"({"type":"object"})");
  // The type is added although the branch did not state one.
  EXPECT_EQ(write_json(tools[2]["function"]["parameters"]),
            R"({"properties":{"c":{}},"type":"object"})");
  EXPECT_EQ(write_json(tools[3]["tools"][0]["parameters"]),
            R"({"properties":{"d":{}},"type":"object"})");
  EXPECT_EQ(tools[4], "text");
}

TEST(BodyRewrites, ResponsesVolatileTail) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
    std::string out;
  };
  // A string input first becomes a user message, so that the tail can follow it as a second one;
  // the tail is the heading and the lines joined by newlines. With no lines the string is not
  // converted. An object input or a body that is plain text takes no tail.
  const std::vector<Case> cases = {
      {R"({"input":"hi"})", {"t1", "t2"},
       R"({"input":[{"content":"hi","role":"user"},{"content":"[动态上下文]\nt1\nt2","role":"user"}]})"},
      {R"({"input":[]})", {"t"}, R"({"input":[{"content":"[动态上下文]\nt","role":"user"}]})"},
      {R"({})", {"t"}, R"({"input":null})"},
      {R"({"input":{"a":1}})", {"t"}, R"({"input":{"a":1}})"},
      {R"({"input":"hi"})", {}, R"({"input":"hi"})"},
      {R"("text")", {"t"}, R"("text")"},
  };
  for (const Case& c : cases) {
    json body = j(c.in);
    append_responses_volatile_tail(body, c.lines);
    EXPECT_EQ(write_json(body), c.out) << c.in;
  }
}

TEST(BodyRewrites, RequestStreamUsage) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only include_usage is forced to true, and the neighbouring x survives. A stream_options that
  // is present but no object, null included, is left alone; only a missing one is created.
  const std::vector<Case> cases = {
      {R"({})", R"({"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"include_usage":false,"x":1}})",
       R"({"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream_options":"yes"})", R"({"stream_options":"yes"})"},
      {R"({"stream_options":null})", R"({"stream_options":null})"},
      {R"([])", R"([])"},
  };
  for (const Case& c : cases) {
    json body = j(c.in);
    request_stream_usage(body);
    EXPECT_EQ(write_json(body), c.out) << c.in;
  }
}

TEST(BodyRewrites, ScoringApiWiring) {
  UpstreamCfg upstream;
  upstream.base_url = "https://global";
  upstream.api_key = "gk";
  ProviderCfg provider;
  provider.base_url = "https://p";
  provider.api_key = "pk";
  provider.models = {"first", "second"};

  // Without a provider the upstream's address and key are used, and the stale address is
  // overwritten. There is no model list to choose from, so api_model stays empty.
  CompressionCfg missing;
  missing.llm.source = "api";
  missing.llm.resolved_api_base = "stale";
  wire_scoring_api(missing, std::nullopt, upstream);
  EXPECT_EQ(missing.llm.resolved_api_base, "https://global");
  EXPECT_EQ(missing.llm.resolved_api_key, "gk");
  EXPECT_EQ(missing.llm.api_model, "");

  CompressionCfg found;
  found.llm.source = "api";
  // Blanks count as no model, so the provider's first one is taken.
  found.llm.api_model = "  ";
  wire_scoring_api(found, provider, upstream);
  EXPECT_EQ(found.llm.resolved_api_base, "https://p");
  EXPECT_EQ(found.llm.resolved_api_key, "pk");
  EXPECT_EQ(found.llm.api_model, "first");

  CompressionCfg named;
  named.llm.source = "api";
  // A model that was set wins, even though the provider does not list it.
  named.llm.api_model = "mine";
  wire_scoring_api(named, provider, upstream);
  EXPECT_EQ(named.llm.api_model, "mine");

  // Any source but "api" clears both resolved fields, so nothing left from an earlier wiring can
  // be used, even with a provider at hand.
  CompressionCfg local;
  local.llm.source = "local";
  local.llm.resolved_api_base = "stale";
  local.llm.resolved_api_key = "stale";
  wire_scoring_api(local, provider, upstream);
  EXPECT_EQ(local.llm.resolved_api_base, "");
  EXPECT_EQ(local.llm.resolved_api_key, "");
}

}  // namespace
}  // namespace tolvane
