#pragma once
// How long an Anthropic cache write lives. The setting's text ("auto", "5m", "1h", "off") is
// read into this once, where a cache layer or a request's settings are built; the text "1h"
// is written again only where a marker or a header carries it.
#include <string_view>

namespace tolvane {

enum class WriteTtl { five_minutes, one_hour };

// "1h" in any case, white space around it ignored, is one hour; anything else leaves the
// provider's default of five minutes.
WriteTtl write_ttl_from(std::string_view setting);

}  // namespace tolvane
