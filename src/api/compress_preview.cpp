/*
 * Turns a JSON body into a typed request, runs its text through the lossy or the lossless path of
 * the compressor, and reports the result with sizes before and after. Sizes are in characters as
 * `char_count` counts them, not bytes. A body of the wrong shape ends in an error answer before
 * the compressor is used.
 */
#include "api/compress_preview.hpp"

#include "common/plain_text_answer.hpp"
#include "common/unicode.hpp"
#include "compress/lossy.hpp"
#include "compress/normalize.hpp"
#include "config/config_read_rules.hpp"

namespace tolvane {

Result<InternalCompressReq> read_internal_compress_req(const Json& body) {
  if (!body.is_object()) {
    return config_read::invalid_type(body, "struct InternalCompressReq");
  }
  InternalCompressReq request;
  auto text = body.find("text");
  if (text == body.end()) return make_error("missing field `text`");
  if (!text->is_string()) {
    return make_error("text: " + config_read::invalid_type(*text, "a string").message);
  }
  request.text = text->get<std::string>();
  auto level = body.find("level");
  // A null level is the same as a missing one; another non-string type is an error.
  if (level != body.end() && !level->is_null()) {
    if (!level->is_string()) {
      return make_error("level: " + config_read::invalid_type(*level, "a string").message);
    }
    request.level = level->get<std::string>();
  }
  return request;
}

Json preview_compression_answer(const Compressor& compressor, const InternalCompressReq& request) {
  const std::uint64_t before = char_count(request.text);
  Json answer = Json::object();
  if (before == 0) {
    answer["compressed"] = false;
    answer["text"] = "";
    answer["rule"] = "";
    answer["before_chars"] = 0;
    answer["after_chars"] = 0;
    answer["saved_chars"] = 0;
    answer["skipped"] = "empty";
    return answer;
  }
  std::string text;
  std::string rule;
  std::uint64_t saved = 0;
  // Exact match: "Lossy" or an unknown level takes the lossless path without an error.
  if (request.level && *request.level == "lossy") {
    // Treated as tool output only when it looks like it (tool-output flag off).
    CompressDecision decision = decide_lossy_compression(compressor, request.text, false);
    // A skipped decision leaves `saved` at 0, so the answer says not compressed, and the reason
    // travels in `rule`; the `skipped` member is filled for empty text only.
    if (decision.reason != SkipReason::none) {
      rule = "skipped:" + std::string(skip_reason_name(decision.reason));
    } else {
      rule = decision.rule;
      const std::uint64_t after = char_count(decision.text);
      // Unsigned counts: 10 before and 12 after must give 0, not a wrapped huge number.
      saved = before > after ? before - after : 0;
    }
    text = std::move(decision.text);
  } else {
    text = normalize_lossless(compressor, request.text);
    const std::uint64_t after = char_count(text);
    rule = after < before ? "lossless_normalize" : "no_gain";
    saved = before > after ? before - after : 0;
  }
  answer["compressed"] = saved > 0;
  // Counted before the next line moves `text` away.
  answer["after_chars"] = char_count(text);
  answer["text"] = std::move(text);
  answer["rule"] = std::move(rule);
  answer["before_chars"] = before;
  answer["saved_chars"] = saved;
  answer["skipped"] = "";
  return answer;
}

// `compressor` must not be empty: it is dereferenced without a check.
HttpAnswer preview_compression(const CompressorHandle& compressor, const Json& body) {
  HttpAnswer answer;
  auto request = read_internal_compress_req(body);
  if (!request) return json_body_type_answer(request.error_message());
  answer.set_header("content-type", "application/json");
  answer.body = write_json(preview_compression_answer(*compressor, *request));
  return answer;
}

}  // namespace tolvane
