/*
 * Registers scripted handlers for three API paths on a test upstream; each parses the recorded
 * request's body to pick the streamed or the whole fixture for its own protocol.
 */
#include "e2e/protocol_upstream.hpp"

#include "common/json_writer.hpp"
#include "pipeline/forward_fixtures.hpp"

namespace tolvane {
namespace {

namespace fx = forward_fixtures;

// A body that does not parse, or is not an object, counts as not streaming.
bool body_streams(const RecordedRequest& request) {
  auto body = parse_json(request.body);
  return body.ok() && body->is_object() && body->value("stream", false);
}

}  // namespace

void serve_all_protocols(TestUpstream& up) {
  up.on("/v1/chat/completions", [](const RecordedRequest& r) {
    return body_streams(r) ? fx::chat_stream() : fx::chat_whole();
  });
  up.on("/v1/messages", [](const RecordedRequest& r) {
    return body_streams(r) ? fx::anthropic_stream() : fx::anthropic_whole();
  });
  up.on("/v1/responses", [](const RecordedRequest& r) {
    return body_streams(r) ? fx::responses_stream() : fx::responses_whole();
  });
}

}  // namespace tolvane
