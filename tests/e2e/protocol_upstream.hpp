#pragma once
// The test upstream's standard answers for end-to-end tests.
#include "support/test_upstream.hpp"

namespace tolvane {

// Answers the chat, Anthropic messages and responses paths whole or streamed as the
// forwarded body's "stream" flag asks, with the forwarding fixtures' bodies.
void serve_all_protocols(TestUpstream& up);

}  // namespace tolvane
