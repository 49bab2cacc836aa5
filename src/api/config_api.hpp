#pragma once
// The configuration API: the whole configuration (or one section) with secrets masked, shown
// or left out, its revision, its schema, an export, and the import, validate, replace and
// patch endpoints that go through the configuration write.
#include <string_view>

#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

// GET "/api/config": the query string decides the secrets mode and the section.
HttpAnswer get_api_config(const AppState& state, std::string_view query);
HttpAnswer get_api_config_version(const AppState& state);
HttpAnswer get_api_config_schema();
// GET "/api/config/export": whole; "download=true" adds the attachment header.
HttpAnswer export_api_config(const AppState& state, std::string_view query);

// PUT and PATCH "/api/config": the whole sections given, or a merge; "dry_run" from the query
// flag or the body's JSON true.
HttpAnswer put_api_config(AppState& state, std::string_view query, Json body);
HttpAnswer patch_api_config(AppState& state, std::string_view query, Json body);
// POST "/api/config/import": {"mode","dry_run","config"}; mode "replace" replaces strictly.
HttpAnswer import_api_config(AppState& state, Json body);
// POST "/api/config/validate": the change is checked as a merge and never applied.
HttpAnswer validate_api_config(AppState& state, Json body);

}  // namespace tolvane
