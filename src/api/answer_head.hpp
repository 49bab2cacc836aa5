#pragma once
// The head of a whole (not streamed) answer, written straight into one text instead of
// through Beast's header container and serializer: the same bytes, a fraction of the work
// and no allocation per header line.
#include <string>

#include "common/http_answer.hpp"

namespace tolvane {

// Appends the head of `answer` (status line, its headers in order, "Connection: close" when
// the connection ends after it, "Content-Length" of its body, the blank line) to `out`, byte
// for byte as Beast writes it. False, with `out` unchanged, for the answers whose head Beast
// would rework (a status without a usual body, its own framing or connection headers, a
// repeated header name, lines too long for Beast's fields): those go through Beast.
bool append_whole_answer_head(const HttpAnswer& answer, bool keep_alive, std::string& out);

}  // namespace tolvane
