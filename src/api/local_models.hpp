#pragma once
// The console's local scoring models: GET "/models/local_catalog" lists the catalog with each
// model's file and download state, POST "/models/local_download" starts (or resumes) a
// download, POST "/models/local_cancel" asks a running one to stop.
#include "common/http_answer.hpp"
#include "common/json_writer.hpp"

namespace tolvane {

struct AppState;

HttpAnswer get_local_catalog(AppState& state);
HttpAnswer start_local_download(AppState& state, const Json& body);
HttpAnswer cancel_local_download(AppState& state, const Json& body);

}  // namespace tolvane
