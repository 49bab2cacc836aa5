#pragma once
// POST "/internal/compress": what the service's compressor would do to one text, without
// sending anything upstream or recording statistics. Pure: the router hands over the parsed
// JSON body and the shared compressor it took under the state's lock.
#include <optional>
#include <string>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "compress/compressor.hpp"

namespace tolvane {

struct InternalCompressReq {
  std::string text;
  std::optional<std::string> level;  // only exactly "lossy" selects the lossy decision
};

// Reads the body like the framework's typed reading; the error is the parser's message
// ("missing field `text`", "invalid type: ..., expected struct InternalCompressReq").
Result<InternalCompressReq> read_internal_compress_req(const Json& body);

// The seven-member answer object.
Json preview_compression_answer(const Compressor& compressor, const InternalCompressReq& request);

// 200 with the answer, or 422 in plain text when the body does not fit the request type.
// (415, 413 and 400 are the framework's answers before the body reaches this point.)
HttpAnswer preview_compression(const CompressorHandle& compressor, const Json& body);

}  // namespace tolvane
