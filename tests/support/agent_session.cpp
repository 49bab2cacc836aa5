/*
 * Turns recorded model requests into a compact fixture, rebuilds them from it and replays them
 * over HTTP to measure their cost. Compacting groups requests into conversations and stores each
 * turn as its difference from the last request of its group; expanding reverses this, so both
 * sides must agree on the fields of a turn. A replay sends the rebuilt requests one after another,
 * then pairs them by position with what the upstream received and the cache reported. That pairing
 * holds only while nothing else reaches the upstream. The gateway configuration is derived from
 * the same fixture, so it lists the models that the replay asks for.
 */
#include "agent_session.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/unicode.hpp"
#include "raw_http.hpp"

namespace tolvane::testing {
namespace {

// The list a tool loop grows: "messages" (Anthropic, chat) or "input" (Responses).
std::string list_key(const Json& body) {
  if (!body.is_object()) return {};
  // "messages" wins if both are arrays. An "input" that is a plain string is no list: the key
  // stays empty and the string is compared like an ordinary member.
  for (const char* key : {"messages", "input"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_array()) return key;
  }
  return {};
}

const Json& list_of(const Json& body) {
  // The empty list is static so that a reference to it can be returned. Otherwise the result
  // points into the body, which must outlive it.
  static const Json kEmpty = Json::array();
  const std::string key = list_key(body);
  return key.empty() ? kEmpty : body.at(key);
}

// "/v1/messages?beta=true" becomes "/v1/messages"; without a question mark, find gives npos and
// the whole target is kept.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Requests of one conversation share their path and first list item.
std::string conversation_of(const SessionRequest& request) {
  const Json& list = list_of(request.body);
  // Requests without a list, or with an empty one, are grouped by path alone. A client that
  // rewrites its first item starts a new conversation here.
  return path_of(request.target) + "\n" + (list.empty() ? std::string() : write_json(list.front()));
}

// Stores what expand_session needs to get this request back from the last one. If the last request
// has 5 items and this one has the first 3 unchanged, the turn holds "items": 3 and no "replace";
// if the third differs, "replace" holds it under "2".
Json turn_record(const SessionRequest& request, std::size_t conversation, const Json& last) {
  const std::string key = list_key(request.body);
  const Json& items = list_of(request.body);
  const Json& last_items = list_of(last);
  Json turn = {{"conversation", conversation}, {"items", items.size()}, {"target", request.target}};
  Json replace = Json::object();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items past the end of the last request's list are stored whole. This happens when a client
    // shortens its history later, and expand_session could not find them otherwise.
    if (i >= last_items.size() || items[i] != last_items[i]) replace[std::to_string(i)] = items[i];
  }
  Json members = Json::object();
  Json absent = Json::array();
  for (auto it = request.body.begin(); it != request.body.end(); ++it) {
    if (it.key() == key) continue;
    auto other = last.find(it.key());
    if (other == last.end() || *other != it.value()) members[it.key()] = it.value();
  }
  // Rebuilding starts from a copy of the last request, so members that came only later must be
  // named here to be taken out again.
  for (auto it = last.begin(); it != last.end(); ++it) {
    if (it.key() != key && !request.body.contains(it.key())) absent.push_back(it.key());
  }
  // Empty parts are left out and read back as empty. The last request of a conversation is
  // compared with itself, so it keeps just the three basic fields.
  if (!replace.empty()) turn["replace"] = std::move(replace);
  if (!members.empty()) turn["members"] = std::move(members);
  if (!absent.empty()) turn["absent"] = std::move(absent);
  return turn;
}

// The text of a tool result as the model reads it.
std::string tool_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& part : content) {
    // Parts without a text string, such as images, are skipped, and the others are joined by line
    // breaks.
    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      if (!text.empty()) text += "\n";
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

// Tool outputs among `items`, by tool call id.
std::map<std::string, std::string> tool_outputs(const Json& items, std::size_t from) {
  std::map<std::string, std::string> outputs;
  // A start at or past the end gives no outputs, which is what a shortened list needs in
  // replay_session.
  for (std::size_t i = from; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) continue;
    // Two forms are read: a list item that is itself the output, and "tool_result" blocks inside
    // the content of a message. If an id occurs twice, the later text replaces the earlier one.
    if (item.value("type", std::string()) == "function_call_output") {
      outputs[item.value("call_id", std::string())] = tool_text(item.value("output", Json()));
      continue;
    }
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const Json& block : *content) {
      if (block.is_object() && block.value("type", std::string()) == "tool_result") {
        outputs[block.value("tool_use_id", std::string())] = tool_text(block.value("content", Json()));
      }
    }
  }
  return outputs;
}

bool is_error_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  // A match anywhere in the line is enough, so "0 errors" also counts as an error line.
  return lower.find("error") != std::string::npos || lower.find("fatal") != std::string::npos;
}

// The prompt as the provider reads it, item by item (no closing bracket of a list), so that a
// turn that only appends begins with the whole prompt of the turn before.
std::string prompt_text(const std::string& path, const Json& body) {
  if (path == "/v1/messages") return anthropic_prompt(body).text;
  std::string text;
  // These come before the list, so a change in the tools or instructions alters the start of the
  // text and shows as a changed prefix.
  for (const char* key : {"tools", "instructions"}) {
    auto it = body.find(key);
    if (it != body.end()) text += write_json(*it);
  }
  for (const Json& item : list_of(body)) text += write_json(item);
  return text;
}

}  // namespace

// The first pass finds the conversation of each request and the last request of each conversation;
// the second needs both to write the differences. For requests A1, B1, A2 the owners are 0, 1, 0
// and the last requests are 2 and 1, so the fixture stores the bodies of A2 and B1 in that order.
Json compact_session(const std::vector<SessionRequest>& requests, const std::string& client) {
  std::vector<std::string> keys;
  std::vector<std::size_t> owner;
  std::vector<std::size_t> last_of;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const std::string key = conversation_of(requests[r]);
    auto it = std::find(keys.begin(), keys.end(), key);
    // Taken before keys grows, since push_back may invalidate the iterator. For a new key the
    // result equals the old size, which is the index it is about to get.
    const auto c = static_cast<std::size_t>(it - keys.begin());
    if (it == keys.end()) {
      keys.push_back(key);
      last_of.push_back(r);
    }
    last_of[c] = r;
    owner.push_back(c);
  }
  Json fixture = {{"client", client}, {"conversations", Json::array()}, {"turns", Json::array()}};
  for (std::size_t r : last_of) fixture["conversations"].push_back(requests[r].body);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    fixture["turns"].push_back(turn_record(requests[r], owner[r], requests[last_of[owner[r]]].body));
  }
  return fixture;
}

std::vector<SessionRequest> expand_session(const Json& fixture) {
  std::vector<SessionRequest> requests;
  for (const Json& turn : fixture.at("turns")) {
    // The at() calls throw on a damaged fixture instead of building a wrong request.
    const Json& last = fixture.at("conversations").at(turn.at("conversation").get<std::size_t>());
    Json body = last;
    const std::string key = list_key(last);
    if (!key.empty()) {
      const Json& last_items = last.at(key);
      Json items = Json::array();
      const Json replace = turn.value("replace", Json::object());
      for (std::size_t i = 0; i < turn.at("items").get<std::size_t>(); ++i) {
        auto changed = replace.find(std::to_string(i));
        // The stored item is preferred, and last_items is asked only when there is none, so
        // indexes past its end work as long as the turn replaces them.
        items.push_back(changed != replace.end() ? *changed : last_items.at(i));
      }
      // The list is exchanged as a whole, which also cuts off the items that were added after this
      // turn.
      body[key] = std::move(items);
    }
    // Held here: a range over the members of a temporary would outlive it.
    const Json members = turn.value("members", Json::object());
    for (const auto& [name, value] : members.items()) body[name] = value;
    // A name is written either as a member or as absent, so the order of these two loops does not
    // matter. Here the temporary is itself the range, which keeps it alive for the loop.
    for (const Json& name : turn.value("absent", Json::array())) body.erase(name.get<std::string>());
    requests.push_back({turn.at("target").get<std::string>(), std::move(body)});
  }
  return requests;
}

Json load_session_fixture(const std::string& name) {
  // Opening is not checked: a missing file leaves the text empty, which is not valid JSON. Binary
  // mode keeps the bytes unchanged on any platform.
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/tests/agents/sessions/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed.ok()) throw std::runtime_error("unreadable session fixture " + name);
  return *parsed;
}

// The values are given by position: name, TTL, seal policy, level, compression, volatile lines.
// Reordering the string fields of SessionSettings would still compile and silently swap their
// meaning.
SessionSettings default_settings() { return {"default"}; }
SessionSettings default_settings_5m() { return {"default, TTL 5m", "5m"}; }
SessionSettings saving_settings() { return {"immediate + aggressive", "auto", "immediate", "aggressive"}; }
SessionSettings saving_settings_5m() {
  return {"immediate + aggressive, TTL 5m", "5m", "immediate", "aggressive"};
}
SessionSettings uncompressed_settings_5m() { return {"compression off, TTL 5m", "5m", "on_idle", "off", false}; }
SessionSettings unshaped_text_settings_5m() {
  return {"compression, volatile off, TTL 5m", "5m", "on_idle", "off", false, false};
}

Json session_gateway_config(const Json& fixture, const std::string& upstream_url,
                            const SessionSettings& settings) {
  Json models = Json::array();
  std::string protocol = "openai";
  for (const SessionRequest& request : expand_session(fixture)) {
    // There is one provider for the whole session, so a single request to this path makes it an
    // Anthropic one.
    if (path_of(request.target) == "/v1/messages") protocol = "anthropic";
    const Json model = request.body.value("model", Json("m"));
    // Each model is listed once, in order of first use, and the first becomes the default. A
    // request without a model counts as "m", the same name that a session without requests falls
    // back to.
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  const Json provider = {{"name", "up"},        {"label", "up"},         {"protocol", protocol},
                         {"base_url", upstream_url}, {"api_key", "sk-test-key"}, {"models", models},
                         {"enabled", true}};
  Json config;
  config["providers"] = {{"active", "up"}, {"list", Json::array({provider})}};
  config["models"] = {{"default_model", models.empty() ? Json("m") : models.front()}};
  // The level's name alone is a label: the loader names the level from the values in force.
  config["compression"] = {{"enabled", settings.compress}, {"level", settings.level}};
  // Only this level writes its values out; the others are left to the loader with the flag and the
  // name.
  if (settings.level == "aggressive") {
    config["compression"].update({{"threshold_lines", 30}, {"threshold_chars", 1200}, {"min_saved_chars", 150},
                                  {"list_head", 20}, {"list_tail", 20}, {"list_budget_chars", 6000},
                                  {"lossless", true}, {"lossless_min_saved_chars", 10}, {"last_n_messages", 1},
                                  {"code_guard", true},
                                  {"dedup", {{"enabled", true}, {"min_chars", 400}, {"block_min_lines", 4}}}});
  }
  config["cache"] = {{"enabled", true},
                     {"seal_policy", settings.seal_policy},
                     {"anthropic", {{"ttl", settings.anthropic_ttl}}}};
  // Written only to switch the feature off; otherwise the key is absent and the gateway's own
  // default applies.
  if (!settings.volatile_lines) config["cache"]["volatile"] = {{"mode", "off"}};
  return config;
}

double SessionFigures::read_share() const {
  // A percentage: 900 tokens read of 1000 give 90. A session without input gives 0 instead of a
  // division by zero.
  return input_tokens == 0 ? 0.0 : 100.0 * static_cast<double>(cache_read) / static_cast<double>(input_tokens);
}

double SessionFigures::input_cost() const {
  // The input count includes read and written tokens, so they are subtracted before being priced
  // at their own rates. They must not exceed the total, as the unsigned result would wrap. With
  // 1000 tokens, 800 read and 100 written for 5 minutes, the cost is 100 + 80 + 125 = 305.
  const std::uint64_t uncached = input_tokens - cache_read - written_5m - written_1h;
  return static_cast<double>(uncached) + 0.1 * static_cast<double>(cache_read) +
         1.25 * static_cast<double>(written_5m) + 2.0 * static_cast<double>(written_1h);
}

SessionFigures replay_session(const Json& fixture, std::uint16_t port, const TestUpstream& upstream,
                              const PrefixCacheUpstream& cache) {
  const std::vector<SessionRequest> requests = expand_session(fixture);
  // The upstream and the cache may hold records of earlier traffic; these counts mark where this
  // replay begins in both lists.
  const std::size_t received_before = upstream.request_count();
  const std::size_t hits_before = cache.hits().size();
  for (const SessionRequest& request : requests) {
    const bool anthropic = path_of(request.target) == "/v1/messages";
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (anthropic) {
      headers.emplace_back("x-api-key", "replay-key");
      headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
      headers.emplace_back("Authorization", "Bearer replay-key");
    }
    // Each answer is awaited before the next request goes out, so the records arrive in the order
    // of the session and later turns can read what earlier ones wrote.
    const auto answer = raw_request(port, make_request("POST", request.target, headers, write_json(request.body)));
    if (!answer || answer->status != 200) {
      throw std::runtime_error("replayed request failed: " + (answer ? answer->body : std::string("no answer")));
    }
  }
  const std::vector<RecordedRequest> received = upstream.requests();
  const std::vector<PrefixCacheHit> hits = cache.hits();
  // The loop below pairs by index. A request answered without the upstream, or one sent twice,
  // would shift every later turn, so a count that differs ends the measurement.
  if (received.size() - received_before != requests.size() || hits.size() - hits_before != requests.size()) {
    throw std::runtime_error("the upstream did not see one request per replayed request");
  }
  SessionFigures figures;
  // Kept per conversation because the turns of several conversations can be interleaved; a turn is
  // compared with the one before it in its own.
  std::map<std::size_t, std::string> previous_prompt;  // per conversation
  std::map<std::size_t, std::size_t> previous_items;
  std::map<std::size_t, std::uint64_t> previous_tokens;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const PrefixCacheHit& hit = hits[hits_before + r];
    ++figures.requests;
    figures.input_tokens += hit.prompt_tokens;
    figures.cache_read += hit.cached_tokens;
    figures.written_5m += hit.written_5m;
    figures.written_1h += hit.written_1h;

    TurnFigures& turn = figures.turns.emplace_back();
    turn.prompt = hit.prompt_tokens;
    turn.read = hit.cached_tokens;
    turn.written_5m = hit.written_5m;
    turn.written_1h = hit.written_1h;
    // expand_session gives one request per turn in the same order, so index r names the same turn
    // in the fixture.
    const std::size_t c = fixture["turns"][r]["conversation"].get<std::size_t>();
    auto sent = parse_json(received[received_before + r].body);
    if (!sent.ok()) throw std::runtime_error("the upstream received a body that is not JSON");
    const std::string path = path_of(requests[r].target);
    // The received body is measured, not the client's, so changes made on the way show. The
    // client's path selects its format, so the body must still be in the protocol the client used.
    const std::string prompt = prompt_text(path, *sent);
    auto before = previous_prompt.find(c);
    if (before != previous_prompt.end()) {
      if (!prompt.starts_with(before->second)) ++figures.prefix_changed_turns;
      // Compared with the whole prompt of the turn before: if that had 5000 tokens and this turn
      // reads 4200 from the cache, it is a short read.
      if (hit.cached_tokens < previous_tokens[c]) ++figures.short_read_turns;
    }
    previous_prompt[c] = prompt;
    previous_tokens[c] = hit.prompt_tokens;

    // Items that the turn before already held are skipped, so an output resent with the history
    // counts once. After a turn with 4 items, one with 7 adds those at 4, 5 and 6.
    const std::size_t from = previous_items.count(c) ? previous_items[c] : 0;
    previous_items[c] = list_of(requests[r].body).size();
    const auto added = tool_outputs(list_of(requests[r].body), from);
    // The whole received list is searched and matched by call id, so an output is found even if
    // its position has changed.
    const auto delivered = tool_outputs(list_of(*sent), 0);
    for (const auto& [id, text] : added) {
      auto out = delivered.find(id);
      // An output whose id did not arrive counts as removed in full, and its error lines as
      // missing.
      const std::string arrived = out == delivered.end() ? std::string() : out->second;
      const std::size_t chars = char_count(text);
      const std::size_t kept = char_count(arrived);
      figures.tool_output_chars += chars;
      // The guard keeps the unsigned difference from wrapping when the replacement is longer: 1200
      // characters cut to 300 add 900, while 50 grown to 70 add 0.
      figures.tool_output_removed += chars > kept ? chars - kept : 0;
      turn.tool_output_removed += chars > kept ? chars - kept : 0;
      for (std::string_view line : split_lines(text)) {
        const std::string_view trimmed = trim(line);
        // The trimmed line may appear anywhere in the delivered text, so changed indentation is
        // not a loss. A copy of the line in another output does not count.
        if (is_error_line(trimmed) && arrived.find(trimmed) == std::string::npos) {
          figures.missing_error_lines.emplace_back(trimmed);
        }
      }
    }
  }
  return figures;
}

SessionFigures replay_session_alone(const Json& fixture) {
  TestUpstream up;
  // Built on the upstream declared above, so that one must come first. Both are new for each call,
  // so no cache entries of an earlier replay can lower the cost.
  PrefixCacheUpstream cache(up, PrefixCacheRules::provider);
  return replay_session(fixture, up.port(), up, cache);
}

std::string turn_table(const SessionFigures& first, const SessionFigures& second) {
  std::string table;
  char line[256];
  std::snprintf(line, sizeof line, "  %4s | %8s %8s %8s %8s | %8s %8s %8s %8s %7s | %8s %8s\n", "turn", "prompt",
                "read", "written", "uncached", "prompt", "read", "written", "uncached", "removed", "d read",
                "d w+u");
  table += line;
  // If one replay has fewer turns, the table ends with the shorter one.
  const std::size_t rows = std::min(first.turns.size(), second.turns.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const TurnFigures& a = first.turns[i];
    const TurnFigures& b = second.turns[i];
    const auto diff = [](std::uint64_t x, std::uint64_t y) {
      // Converted before subtracting, since an unsigned difference would wrap: 300 against 500 has
      // to print as -200.
      return static_cast<long long>(x) - static_cast<long long>(y);
    };
    // The widths match those of the heading, so change both together. The differences are second
    // minus first: a positive "d read" means more was read from the cache, a positive "d w+u" that
    // more had to be written or sent uncached.
    std::snprintf(line, sizeof line, "  %4zu | %8llu %8llu %8llu %8llu | %8llu %8llu %8llu %8llu %7llu | %+8lld %+8lld\n",
                  i + 1, static_cast<unsigned long long>(a.prompt), static_cast<unsigned long long>(a.read),
                  static_cast<unsigned long long>(a.written()), static_cast<unsigned long long>(a.uncached()),
                  static_cast<unsigned long long>(b.prompt), static_cast<unsigned long long>(b.read),
                  static_cast<unsigned long long>(b.written()), static_cast<unsigned long long>(b.uncached()),
                  static_cast<unsigned long long>(b.tool_output_removed), diff(b.read, a.read),
                  diff(b.written() + b.uncached(), a.written() + a.uncached()));
    table += line;
  }
  return table;
}

}  // namespace tolvane::testing
