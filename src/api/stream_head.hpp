#pragma once
// The head of a streamed answer, written straight into one text as the head of a whole answer
// is: Beast's header container and serializer cost more than the rest of a chunk's trip.
#include <string>

#include "common/http_answer.hpp"

namespace tolvane {

// Appends the head of the streamed `answer` (its body empty, to follow in chunks) to `out`,
// byte for byte as Beast writes a chunked head: status line, its headers in order,
// "Connection: close" when the connection ends after it, "Transfer-Encoding: chunked", the
// blank line. False, with `out` unchanged, for the answers whose head Beast would rework
// (see append_whole_answer_head) and for an answer that carries a body.
bool append_streamed_answer_head(const HttpAnswer& answer, bool keep_alive, std::string& out);

}  // namespace tolvane
