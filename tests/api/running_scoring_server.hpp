#pragma once
// A settings service whose local scoring server is up: the stand-in llama-server started as a
// real child by a first use of the extraction, as a running gateway starts it. Sources that
// include this are compiled with TOLVANE_STAND_IN_LLAMA (tests/CMakeLists.txt).
#include <filesystem>
#include <string>

#include "api/settings_service.hpp"
#include "compress/llama_server.hpp"
#include "compress/llm_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

namespace tolvane::testing {

class RunningScoringServer {
 public:
  // `llm` adds members to "compression"."llm" beside the stand-in's program, a model file in
  // a folder named after `folder_prefix`, and a free port.
  RunningScoringServer(const std::string& folder_prefix, const Json& llm)
      : dir_(folder_prefix),
        model_(test::write_stand_in_model(dir_, Json{{"load_ms", 0}})),
        service_(config(model_, llm)) {
    const LlmCfg cfg = config_snapshot(service_.state())->compression.llm;
    // The first use starts the child and answers "warming" while it comes up.
    (void)runtime_.run(ensure_llama_server(scorer(), cfg, http_client(service_.state())));
    pid_ = test::scoring_child_pid(scorer());
  }

  SettingsService& service() { return service_; }
  LlmScorerState& scorer() { return *service_.state().llm_scorer; }
  const std::filesystem::path& model() const { return model_; }
  // The child started by the first use; not above 0 when none started.
  int pid() const { return pid_; }

 private:
  static Json config(const std::filesystem::path& model, const Json& llm) {
    Json server = {{"server_bin", TOLVANE_STAND_IN_LLAMA},
                   {"model_path", model.string()},
                   {"port", free_loopback_port()}};
    for (const auto& [key, value] : llm.items()) server[key] = value;
    return Json{{"compression", {{"llm", server}}}};
  }

  TempDir dir_;
  std::filesystem::path model_;
  SettingsService service_;
  TestRuntime runtime_;
  int pid_ = -1;
};

}  // namespace tolvane::testing
