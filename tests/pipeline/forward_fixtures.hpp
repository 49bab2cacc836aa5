/*
 * Builds scripted answers for a test upstream to play back, along with the provider entry that
 * points at it. The whole answers are single JSON bodies; the streams are lists of server-sent
 * events in the order of their protocol, framed by chat_chunk or sse_event. For each protocol the
 * plain stream adds up to the same text and usage as the whole answer, so a test can expect the
 * same numbers on both roads. Changing a count or a text here therefore means changing its twin
 * and the tests that expect it.
 */
#pragma once
// Canned upstream answers of the three protocols, whole and streamed, with known usage, for
// the forwarding tests (in-process and end to end).
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/test_upstream.hpp"

namespace tolvane::forward_fixtures {

// An enabled provider "name" at `base_url` with the key "sk-{name}", serving `models`.
inline ProviderCfg provider(const std::string& name, const std::string& base_url,
                            std::vector<std::string> models,
                            const std::string& protocol = "openai") {
  // Fields not set below keep the defaults of ProviderCfg. The key is derived from the name, so a
  // test can tell from the key an upstream received which provider was chosen.
  ProviderCfg p;
  p.name = name;
  p.label = name;
  p.protocol = protocol;
  p.base_url = base_url;
  p.api_key = "sk-" + name;
  p.models = std::move(models);
  return p;
}

// Chat: prompt 11, completion 3; text "hello".
inline ScriptedResponse chat_whole() {
  return ScriptedResponse::json(
      200,
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"up-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":3,)"
      R"("total_tokens":14}})");
}

// Wraps one choice in a complete event. The first argument is the inside of the choice object
// without braces, such as "delta":{},"finish_reason":"stop". The tail lands after the choices
// array, so it must begin with its own comma. The closing blank line ends the event; without it a
// reader would run it together with the next one.
inline std::string chat_chunk(const std::string& delta_and_finish, const std::string& tail = "") {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
         "\"model\":\"up-model\",\"choices\":[{\"index\":0," +
         delta_and_finish + "}]" + tail + "}\n\n";
}

// Chat stream: "hel" + "lo", then usage prompt 11, completion 3, then [DONE].
inline ScriptedResponse chat_stream() {
  // The text is split over two chunks, so a reader has to join them. The usage rides on the
  // finishing chunk, next to a choice that is not empty.
  return ScriptedResponse::sse(
      {chat_chunk(R"("delta":{"role":"assistant","content":"hel"},"finish_reason":null)"),
       chat_chunk(R"("delta":{"content":"lo"},"finish_reason":null)"),
       chat_chunk(R"("delta":{},"finish_reason":"stop")",
                  R"(,"usage":{"prompt_tokens":11,"completion_tokens":3,"total_tokens":14})"),
       "data: [DONE]\n\n"},
      std::chrono::milliseconds(5));
}

// Chat stream as above, but the usage names cached prompt tokens: prompt 100 (60 of them
// read from the provider's cache), completion 4.
inline ScriptedResponse chat_stream_cached() {
  // The usage comes after the finish reason, in a chunk of its own with an empty choices list.
  // That chunk is written by hand because chat_chunk always puts in one choice. A reader that
  // stops at the finish reason, or takes the first choice unchecked, would miss it. Of the 100
  // prompt tokens 40 are not cached.
  return ScriptedResponse::sse(
      {chat_chunk(R"("delta":{"role":"assistant","content":"hel"},"finish_reason":null)"),
       chat_chunk(R"("delta":{"content":"lo"},"finish_reason":"stop")"),
       "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"prompt_tokens\":100,"
       "\"completion_tokens\":4,\"total_tokens\":104,\"prompt_tokens_details\":{\"cached_tokens\":60}}}\n\n",
       "data: [DONE]\n\n"},
      std::chrono::milliseconds(2));
}

// Anthropic: input 7, output 2; text "hi".
inline ScriptedResponse anthropic_whole() {
  return ScriptedResponse::json(
      200,
      R"({"id":"msg_1","type":"message","role":"assistant","model":"up-model",)"
      R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":2}})");
}

// The data must be a single line: only its start gets the "data: " prefix, so a line break inside
// would cut the JSON apart.
inline std::string sse_event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// The usage is spread over two events: message_start carries the input count 7 with a first output
// count of 1, and message_delta carries the output count 2. The later count replaces the first and
// is not added to it, which gives the 7 and 2 of anthropic_whole.
inline ScriptedResponse anthropic_stream() {
  return ScriptedResponse::sse(
      {sse_event("message_start",
                 R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                 R"("role":"assistant","model":"up-model","content":[],"stop_reason":null,)"
                 R"("stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":1}}})"),
       sse_event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
       sse_event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"),
       sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
       sse_event("message_delta",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                 R"("usage":{"output_tokens":2}})"),
       sse_event("message_stop", R"({"type":"message_stop"})")},
      std::chrono::milliseconds(5));
}

// Only the status of the response itself varies; the message inside is marked completed in each
// case. The total 13 is 9 plus 4, and both detail counts are present as zero.
inline std::string responses_object(const std::string& status) {
  return R"({"id":"resp_1","object":"response","created_at":1,"status":")" + status +
         R"(","model":"up-model","output":[{"type":"message","id":"msg_1","status":"completed",)"
         R"("role":"assistant","content":[{"type":"output_text","text":"yo","annotations":[]}]}],)"
         R"("usage":{"input_tokens":9,"output_tokens":4,"total_tokens":13,)"
         R"("input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}})";
}

// Responses: input 9, output 4; text "yo".
inline ScriptedResponse responses_whole() {
  return ScriptedResponse::json(200, responses_object("completed"));
}

// The text "yo" appears twice, once as a delta and once inside the completed response, so a reader
// that adds both would double it. The usage appears only in the last event, which embeds the same
// object that responses_whole returns.
inline ScriptedResponse responses_stream() {
  return ScriptedResponse::sse(
      {sse_event("response.created",
                 R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1",)"
                 R"("object":"response","created_at":1,"status":"in_progress","model":"up-model",)"
                 R"("output":[]}})"),
       sse_event("response.output_text.delta",
                 R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"msg_1",)"
                 R"("output_index":0,"content_index":0,"delta":"yo"})"),
       sse_event("response.completed",
                 R"({"type":"response.completed","sequence_number":2,"response":)" +
                     responses_object("completed") + "}")},
      std::chrono::milliseconds(5));
}

}  // namespace tolvane::forward_fixtures
