#include "common/json_writer.hpp"
#include "common/json_size.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/json_mutations.hpp"

namespace tolvane {
namespace {

std::string text_of_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

struct DoubleCase {
  double value;
  const char* expected;
};

TEST(JsonWriterTest, FloatsTakeShortestFormWithPointOrExponent) {
  const std::vector<DoubleCase> cases = {
      {1.0, "1.0"},
      {0.85, "0.85"},
      {5.0, "5.0"},
      {0.3, "0.3"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-1.5e300, "-1.5e300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of_double(c.value), c.expected) << "value " << c.value;
    EXPECT_EQ(write_json(Json(c.value)), c.expected);
  }
}

struct WriteCase {
  const char* name;
  Json value;
  std::string compact;
};

TEST(JsonWriterTest, CompactTable) {
  const std::vector<WriteCase> cases = {
      {"null", Json(nullptr), "null"},
      {"bools", Json::array({true, false}), "[true,false]"},
      {"integers", Json::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::uint64_t>::max()}),
       "[0,-1,42,-9223372036854775808,18446744073709551615]"},
      {"keys sorted by bytes",
       Json::parse(R"({"b":1,"a":2,"B":3,"é":4,"aa":5,"":6})"),
       "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"é\":4}"},
      {"empty containers", Json::parse(R"({"o":{},"a":[]})"), R"({"a":[],"o":{}})"},
      {"nested", Json::parse(R"([{"x":[1,{"y":null}]}])"), R"([{"x":[1,{"y":null}]}])"},
      {"short escapes", Json("q\" b\\ n\n r\r t\t b\b f\f"),
       R"("q\" b\\ n\n r\r t\t b\b f\f")"},
      {"other controls lower-case hex", Json(std::string("\x01\x1f\x0b\x00", 4)),
       R"("\u0001\u001f\u000b\u0000")"},
      {"delete and slash as is", Json("\x7f/"), "\"\x7f/\""},
      {"non-ASCII as is", Json("中文 ٣ 😀 é"), "\"中文 ٣ 😀 é\""},
      {"escaped key", Json::object({{"a\nb", 1}}), R"({"a\nb":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(c.value), c.compact) << c.name;
    std::string appended = "prefix:";
    append_json(appended, c.value);
    EXPECT_EQ(appended, "prefix:" + c.compact) << c.name;
  }
}

// The counted length is the written length, whatever the value holds: escapes, controls,
// ill-formed UTF-8 (replaced on writing), non-ASCII, floats, extreme integers, binary.
TEST(JsonWriterTest, CompactSizeIsTheWrittenLength) {
  Json binary = Json::binary({1, 2, 255}, 7);
  const std::vector<std::pair<const char*, Json>> cases = {
      {"null", Json(nullptr)},
      {"bools", Json::array({true, false})},
      {"integers", Json::array({0, -1, 9, 10, -10, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::uint64_t>::max()})},
      {"floats", Json::array({1.0, 0.1, -0.0, 1e300, 1.5e-7, 123456789.125,
                              std::numeric_limits<double>::quiet_NaN()})},
      {"empty containers", Json::parse(R"({"o":{},"a":[],"s":""})")},
      {"one member", Json::parse(R"({"k":"v"})")},
      {"change record", Json::parse(R"({"block":0,"idx":12,"kind":"append","word":""})")},
      {"nested", Json::parse(R"([{"x":[1,{"y":null}]},[[]],{}])")},
      {"long plain text", Json(std::string(1000, 'a'))},
      {"escapes", Json("q\" b\\ n\n r\r t\t b\b f\f")},
      {"controls", Json(std::string("\x01\x1f\x0b\x00", 4))},
      {"delete and slash", Json("\x7f/")},
      {"non-ASCII", Json("中文 ٣ 😀 é")},
      {"ill-formed UTF-8", Json(std::string("ab\xC3\x28\xF0\x9F\x98 \xFF"))},
      {"escaped and non-ASCII keys", Json::object({{"a\nb", 1}, {"é", "x"}, {"q\"", {1, 2}}})},
      {"binary", binary},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(compact_json_size(value), write_json_in_order(value).size()) << name;
    EXPECT_EQ(compact_json_size(value), write_json(value).size()) << name;
  }
}

// Leaving a member out by name writes what the compact form of a copy without that member
// would: at every depth, sorted order kept, an object left empty as {}, strings untouched.
TEST(JsonWriterTest, CompactWithoutANamedMember) {
  const std::vector<WriteCase> cases = {
      {"scalar", Json(7), "7"},
      {"name only as a string value", Json::parse(R"(["cache_control",{"k":"cache_control"}])"),
       R"(["cache_control",{"k":"cache_control"}])"},
      {"at every depth",
       Json::parse(R"({"cache_control":1,"z":[{"cache_control":2,"b":{"cache_control":3,"c":4}}],"a":0})"),
       R"({"a":0,"z":[{"b":{"c":4}}]})"},
      {"the only member", Json::parse(R"({"cache_control":{"type":"ephemeral"}})"), "{}"},
      {"first and last of several", Json::parse(R"({"cache_control":1,"m":2,"n":3,"zz":{"cache_control":4}})"),
       R"({"m":2,"n":3,"zz":{}})"},
      {"a longer name kept", Json::parse(R"({"cache_controls":1,"cache_contro":2})"),
       R"({"cache_contro":2,"cache_controls":1})"},
      {"member order of the input ignored", Json::parse(R"({"b":[1,{"cache_control":0,"y":1,"x":2}],"a":"é"})"),
       R"({"a":"é","b":[1,{"x":2,"y":1}]})"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_json_without(out, c.value, "cache_control");
    EXPECT_EQ(out, "prefix:" + c.compact) << c.name;
  }
  const Json kept = Json::parse(R"({"cache_control":1,"b":2})");
  std::string all;
  append_json_without(all, kept, "");
  EXPECT_EQ(all, write_json(kept));
}

struct Utf8Case {
  std::string input;
  std::string expected_inner;
};

TEST(JsonWriterTest, InvalidUtf8BecomesReplacementCharacterPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Utf8Case> cases = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80", r},
      {"\xC0\xAF", r + r},                     // overlong lead byte is never valid
      {"\xE0\x80\xAF", r + r + r},             // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},             // surrogate
      {"\xE2\x82", r},                         // truncated at end: one subpart
      {"\xE2\x82x", r + "x"},                  // truncated before ASCII
      {"\xF0\x9F\x98", r},                     // truncated 4-byte sequence
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid emoji
      {"ok\xC3\xA9\xC3", "ok\xC3\xA9" + r},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, "\"" + c.expected_inner + "\"");
  }
  // Keys are cleaned the same way.
  Json object = Json::object();
  object["k\xFF"] = 1;
  EXPECT_EQ(write_json(object), "{\"k" + r + "\":1}");
}

TEST(JsonWriterTest, PrettyLayout) {
  const Json value = Json::parse(
      R"({"b":[1,2.5,{"c":"x"}],"a":{},"d":[],"e":{"f":null,"g":[[]]},"h":true})");
  const std::string expected =
      "{\n"
      "  \"a\": {},\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    {\n"
      "      \"c\": \"x\"\n"
      "    }\n"
      "  ],\n"
      "  \"d\": [],\n"
      "  \"e\": {\n"
      "    \"f\": null,\n"
      "    \"g\": [\n"
      "      []\n"
      "    ]\n"
      "  },\n"
      "  \"h\": true\n"
      "}";
  EXPECT_EQ(write_json_pretty(value), expected);
  EXPECT_EQ(write_json_pretty(Json::object()), "{}");
  EXPECT_EQ(write_json_pretty(Json(1.0)), "1.0");
  EXPECT_EQ(write_json_pretty(Json("a\tb")), R"("a\tb")");
}

TEST(JsonWriterTest, ParseKeepsLastDuplicateAndRoundTrips) {
  auto parsed = parse_json(R"({"a":1,"b":[1.0,2,"x"],"a":{"z":3}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error_message();
  EXPECT_EQ(write_json(*parsed), R"({"a":{"z":3},"b":[1.0,2,"x"]})");

  const std::string text = R"({"m":[{"content":"中\n\"q\"","n":-3,"f":0.85}],"t":null})";
  auto first = parse_json(text);
  ASSERT_TRUE(first.ok());
  auto second = parse_json(write_json(*first));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(write_json(*first), write_json(*second));
}

struct OrderCase {
  const char* name;
  const char* text;
  const char* sorted;  // write_json
};

// A parsed value keeps its members in the order they came: the in-order writer gives a
// compact text back byte for byte, the ordinary writer sorts every object by key.
TEST(JsonWriterTest, MembersKeepTheirOrderUnlessSorted) {
  const std::vector<OrderCase> cases = {
      {"schema_properties",
       R"({"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},"required":["reasoning","answer"]})",
       R"({"properties":{"answer":{"type":"string"},"reasoning":{"type":"string"}},"required":["reasoning","answer"],"type":"object"})"},
      {"nested_in_arrays", R"([{"z":1,"a":[{"y":2,"b":3}]}])", R"([{"a":[{"b":3,"y":2}],"z":1}])"},
      {"duplicate_keeps_first_place_last_value", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"unicode_keys", R"({"é":1,"e":2,"中":3})", R"({"e":2,"é":1,"中":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(write_json(*parsed), c.sorted);
    if (std::string(c.name) != "duplicate_keeps_first_place_last_value") {
      EXPECT_EQ(write_json_in_order(*parsed), c.text);
    } else {
      EXPECT_EQ(write_json_in_order(*parsed), R"({"b":3,"a":2})");
    }
  }
  // Members added later follow the ones already there; an existing member keeps its place.
  Json built = {{"z", 1}, {"a", 2}};
  built["m"] = 3;
  built["z"] = 4;
  EXPECT_EQ(write_json_in_order(built), R"({"z":4,"a":2,"m":3})");
  EXPECT_EQ(write_json(built), R"({"a":2,"m":3,"z":4})");
}

// An object that gains members moves the values it holds instead of copying them (a body
// gaining "stream" must not copy its whole conversation), whichever way the member comes in,
// and keeps the members in their order. The address of a held array stays where it was only
// when the value was moved.
TEST(JsonWriterTest, AddingMembersMovesTheValuesAlreadyThere) {
  struct Case {
    const char* name;
    void (*add)(Json& object, const std::string& key);
  };
  const std::vector<Case> cases = {
      {"subscript", [](Json& o, const std::string& k) { o[k] = 1; }},
      {"subscript_literal_key", [](Json& o, const std::string& k) { o[k.c_str()] = 1; }},
      {"emplace", [](Json& o, const std::string& k) { o.emplace(k, 1); }},
      {"push_back_pair", [](Json& o, const std::string& k) { o.push_back({k, 1}); }},
      {"object_emplace_copy",
       [](Json& o, const std::string& k) {
         const Json one = 1;
         o.get_ref<Json::object_t&>().emplace(k, one);
       }},
      {"object_insert",
       [](Json& o, const std::string& k) {
         o.get_ref<Json::object_t&>().insert(Json::object_t::value_type{k, Json(1)});
       }},
      {"update_from_other",
       [](Json& o, const std::string& k) { o.update(Json{{k, 1}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed, so that the parser's own insertions are covered too: "model" comes after the
    // conversation.
    auto parsed = parse_json(R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})");
    ASSERT_TRUE(parsed.ok());
    Json body = std::move(*parsed);
    const Json::array_t* messages = &body["messages"].get_ref<const Json::array_t&>();
    std::string expected = R"({"messages":[{"role":"user","content":"hi"}],"model":"m")";
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(i);
      c.add(body, key);
      expected += ",\"" + key + "\":1";
    }
    c.add(body, "k3");  // an existing member: no new one
    EXPECT_EQ(write_json_in_order(body), expected + "}");
    EXPECT_EQ(&body["messages"].get_ref<const Json::array_t&>(), messages);
    // With no room left, naming a member that is already there moves nothing: a reference
    // taken to one member stays good while another existing one is named.
    auto& members = body.get_ref<Json::object_t&>();
    while (members.size() < members.capacity()) c.add(body, "f" + std::to_string(members.size()));
    const Json* held = &body["messages"];
    c.add(body, "model");
    EXPECT_EQ(&body["messages"], held);
    EXPECT_EQ(members.size(), members.capacity());
  }
}

// Equality does not depend on member order, at any depth; values still must match.
TEST(JsonWriterTest, EqualValuesInAnotherOrderCompareEqual) {
  const Json a = *parse_json(R"({"x":{"p":1,"q":[{"s":1,"t":2}]},"y":null})");
  EXPECT_EQ(a, *parse_json(R"({"y":null,"x":{"q":[{"t":2,"s":1}],"p":1}})"));
  EXPECT_NE(a, *parse_json(R"({"y":null,"x":{"q":[{"t":2,"s":9}],"p":1}})"));
  EXPECT_NE(a, *parse_json(R"({"y":null,"x":{"q":[{"t":2,"s":1}],"p":1},"extra":0})"));
  EXPECT_NE(*parse_json(R"([1,2])"), *parse_json(R"([2,1])")) << "arrays keep their order";
}

TEST(JsonWriterTest, ParseRefusesBadTextsWithoutThrowing) {
  const std::vector<std::string> bad = {
      "",
      "{",
      "{\"a\":}",
      "[1,]",
      "nul",
      "\"\xFF\"",           // invalid UTF-8 inside a string
      R"("\ud800")",        // lone surrogate
      "{} x",               // trailing garbage
      std::string(kMaxJsonDepth + 1, '['),
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const auto& text : bad) {
    auto result = parse_json(text);
    EXPECT_FALSE(result.ok()) << text.substr(0, 20);
    if (!result.ok()) {
      EXPECT_FALSE(result.error_message().empty());
    }
  }
}

TEST(JsonWriterTest, ParseAcceptsNestingUpToTheLimitAndBracketsInStrings) {
  const std::string deepest =
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(deepest).ok());
  // Brackets inside strings (escaped quotes included) do not count as nesting.
  const std::string in_strings = "[\"" + std::string(500, '[') + "\\\"" + "\"]";
  auto parsed = parse_json(in_strings);
  ASSERT_TRUE(parsed.ok()) << parsed.error_message();
  EXPECT_EQ((*parsed)[0].get<std::string>().size(), 501u);
}

// Two values are the same tree: the same types at every place (an unsigned 1, a signed 1 and
// a 1.0 are not), members in the same order, numbers to the bit.
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_tree(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  }
  return a == b;
}

// parse_json builds exactly what the library's parser builds from the same text, and refuses
// exactly what it refuses (with the parser's own words).
void expect_parses_as_the_library(const std::string& text) {
  const auto ours = parse_json(text);
  std::optional<Json> library;
  std::string library_error;
  try {
    library = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    library_error = e.what();
  }
  if (library && std::string_view(text).find_first_of("[{") != std::string_view::npos &&
      !ours.ok()) {
    // Only the nesting limit refuses what the library takes.
    EXPECT_NE(ours.error_message().find("nested deeper"), std::string::npos) << text;
    return;
  }
  ASSERT_EQ(ours.ok(), library.has_value()) << "text: " << text;
  if (library) {
    EXPECT_TRUE(same_tree(*ours, *library)) << "text: " << text << "\nours: "
                                            << write_json_in_order(*ours)
                                            << "\nlibrary: " << write_json_in_order(*library);
  } else {
    EXPECT_EQ(ours.error_message(), library_error) << "text: " << text;
  }
}

TEST(JsonWriterTest, ParseBuildsWhatTheLibraryParserBuilds) {
  const std::vector<std::string> texts = {
      R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})",
      R"({"a":1,"b":[1.0,2,"x"],"a":{"z":3},"c":{},"d":[],"a":[null]})",
      R"(  [ true , false , null , "" , {"" : ""} ]  )",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"("just a string")", "0", "-0", "-0.0", "1.5", "-1.5e-3", "1E2", "1e+2", "0.1",
      "18446744073709551615", "18446744073709551616", "9223372036854775807",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
      "1.7976931348623157e308", "4.9e-324", "2.2250738585072014e-308", "1e-400", "1e400",
      "0.30000000000000004", "3.141592653589793238462643383279",
      R"({"n":[0,-0,1,-1,4294967296,-4294967296,0.5,-0.5,1e0,1.0e-0]})",
      R"({"k\u00e9":"\u4e2d\ud83d\ude00\n\t\"\\\/\b\f\r","e":"\u0000x"})",
      "{\"raw\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 plain words well past one word\"}",
      R"({"a":{"b":{"c":{"d":[[[[{"e":"deep"}]]]]}}}})",
      "", "  ", "{", "}", "[1,]", "[,1]", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "nul", "tru",
      "01", "1.", ".5", "+1", "-", "1e", "1e+", "NaN", "[Infinity]", "\"\xFF\"", "\"\xC3\"",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\x")", R"("\u12")", "\"a\tb\"",
      "{} x", "[1] [2]", "\xEF\xBB{}", "{\"a\":1 /* c */}", "{'a':1}",
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
  };
  for (const std::string& text : texts) expect_parses_as_the_library(text);
}

// Requests, answers and events with a byte changed, added or dropped at random places: ours
// and the library's parser agree on every one, value and refusal alike.
TEST(JsonWriterTest, ParseAgreesWithTheLibraryOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"model":"m1","max_tokens":100,"temperature":0.7,"system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"what is 2+2"}]},{"role":"assistant","content":"4"}],"stream":true})",
      R"({"id":"c1","object":"chat.completion","created":1,"choices":[{"index":0,"message":{"role":"assistant","content":"hello","tool_calls":[{"id":"t","function":{"name":"ls","arguments":"{\"p\":\".\"}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
      "[-12.5e-3,18446744073709551615,-9223372036854775808,\"\\u00e9\\ud83d\\ude00\\n\xE4\xB8\xAD\",true,null,{}]",
  };
  std::mt19937 random(20261218);
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string text = testing::mutate_json_text(seeds[round % seeds.size()], random);
    expect_parses_as_the_library(text);
    if (HasFatalFailure()) return;
    if (parse_json(text).ok()) ++accepted;
  }
  // The mutations must leave a fair share valid, or the agreement above proves little.
  EXPECT_GT(accepted, 2000);
}

// Counts the significant digits of a number text (mantissa digits without leading zeros
// and without trailing zeros).
int significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const auto last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

void check_round_trip(double value) {
  std::string text;
  append_json_double(text, value);
  double back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(parsed.ec, std::errc()) << text;
  ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos)
      << text;
  ASSERT_EQ(text.find('+'), std::string::npos) << text;
  const auto e = text.find('e');
  if (e != std::string::npos) {
    const std::size_t digit_at = text[e + 1] == '-' ? e + 2 : e + 1;
    ASSERT_NE(text[digit_at], '0') << text;
  }
  // Shortest: the same digits as to_chars' own shortest scientific form, never more than
  // its general form, and one digit fewer (rounded by printf) no longer reads back.
  char shortest[40];
  const auto sci = std::to_chars(shortest, shortest + sizeof shortest, value,
                                 std::chars_format::scientific);
  const int digits = significant_digits(text);
  ASSERT_EQ(digits, significant_digits(std::string_view(shortest, sci.ptr))) << text;
  const auto general = std::to_chars(shortest, shortest + sizeof shortest, value);
  ASSERT_LE(digits, significant_digits(std::string_view(shortest, general.ptr))) << text;
  if (digits > 1) {
    char fewer[40];
    std::snprintf(fewer, sizeof fewer, "%.*e", digits - 2, value);
    ASSERT_NE(std::strtod(fewer, nullptr), value) << text << " could be " << fewer;
  }
}

TEST(JsonWriterTest, OneMillionRandomDoublesReadBackExactlyWithShortestDigits) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::uniform_int_distribution<int> exponent(-330, 310);
  for (int i = 0; i < 1'000'000; ++i) {
    double value = 0;
    switch (i % 4) {
      case 0: value = std::bit_cast<double>(rng()); break;  // any bit pattern
      case 1: value = unit(rng); break;
      case 2: value = wide(rng); break;
      default: value = unit(rng) * std::pow(10.0, exponent(rng)); break;
    }
    if (!std::isfinite(value)) {
      ASSERT_EQ(text_of_double(value), "null");
      continue;
    }
    check_round_trip(value);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tolvane
