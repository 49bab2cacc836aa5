#pragma once
// Answer delivery: the response a client receives for an upstream answer. The pure half lives
// here (the response value, the conversion of a whole chat answer into an Anthropic message);
// the asynchronous half, `build_client_response`, is in pipeline/stream_back.hpp beside the
// stream-back task it spawns.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

class ChunkChannel;  // pipeline/stream_back.hpp

// What a handler answers. A whole answer carries its body in `answer.body`; a streamed one
// carries status and headers in `answer` and its body arrives chunk by chunk from `stream`
// (sent with chunked transfer encoding, each chunk flushed as it comes).
struct ClientResponse {
  HttpAnswer answer;
  std::shared_ptr<ChunkChannel> stream;

  ClientResponse() = default;
  ClientResponse(HttpAnswer whole) : answer(std::move(whole)) {}
  bool streamed() const { return stream != nullptr; }
};

// The Anthropic message for a whole chat-completions answer (thinking, text and tool-use
// blocks, stop reason, usage with input counted without cache reads); `model` is the model
// name of the try; the id is a fresh `new_converted_message_id`.
Json convert_chat_answer_to_anthropic(const Json& answer, std::string_view model);

// Anthropic's error answer for an upstream error of the converted pair:
// {"error":{"message":…,"type":…},"type":"error"} with the upstream's message and the type
// of its status, so an Anthropic client reads the real failure in its own shape.
Json anthropic_error_body(std::uint16_t status, std::string_view upstream_body);

// The body sent for a whole upstream answer. Unchanged unless `translate` is set: then a
// status of 400 and above gives `anthropic_error_body`, any other the chat answer converted
// into an Anthropic message, or the upstream's bytes unchanged when they are not JSON.
std::string whole_answer_body(std::string upstream_body, std::uint16_t status, bool translate,
                              std::string_view model);

}  // namespace tolvane
