// Records one coding-agent session as a fixture: the real command line (Claude Code or Codex,
// installed by scripts/test-clients-setup) runs non-interactively with a private HOME against
// the prefix-cache test upstream in its agent mode, which asks for the shell commands below
// one tool call at a time; every model request the command line sent is kept compactly.
//
// Usage: record_agent_session claude|codex OUTPUT.json
// Not run by the tests: they replay the fixtures this wrote (tests/agents/sessions/).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_session.hpp"
#include "support/child_process.hpp"
#include "support/prefix_cache_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace tolvane {
namespace {

// The text is pasted between single quotes into a bash command line, so it must not contain a
// single quote itself.
const char* kTask =
    "Clone the app from ../origin.git, fetch its data and dependencies, get its build to pass, "
    "and commit the fix.";

// "{root}" stands for the session's folder (prepared by session_project.sh); paths are
// absolute since one command line keeps the shell's folder between calls and the other does not.
const std::vector<std::string> kCommands = {
    "cd {root}/work && git clone --progress --no-local file://{root}/origin.git app 2>&1",
    "cd {root}/work/app && ls -la && git log --oneline --graph | head -20",
    R"(cd {root}/work/app && mkdir -p deps && curl -# -o deps/data.tar.gz "file://$PWD/vendor/data.tar.gz" 2>&1 && tar -xvzf deps/data.tar.gz -C deps)",
    "cd {root}/work/app && python3 -m pip install --no-index --no-build-isolation --target ./deps ./vendor/minipkg 2>&1",
    "cd {root}/work/app && npm install --offline --no-audit --no-fund --loglevel=http ./vendor/leftpad 2>&1",
    "cd {root}/work/app && make 2>&1",
    "cd {root}/work/app && git status && git diff --stat",
    "cd {root}/work/app && cat -n src/util.c src/util.h",
    R"(cd {root}/work/app && sed -i 's/int count = "x";/int count = 0;/; s/retrun count;/return count;/' src/util.c && make 2>&1)",
    "cd {root}/work/app && grep -rn longest_word src",
    "cd {root}/work/app && printf '%s\\n' '' 'const char *longest_word(const char *text, int *length) {' "
    "'  *length = 0;' '  return text;' '}' >> src/util.c && make 2>&1 && ./build/app 'a tool loop of shell commands'",
    "cd {root}/work/app && git diff",
    "cd {root}/work/app && git add -A src && git -c user.name=dev -c user.email=dev@example.com commit -m 'Fix the word "
    "counter build' && git log --stat | head -60",
    "ls -laR /usr/include/linux/netfilter | head -150",
    "cd {root}/work/app && ls -laR deps | head -200",
    R"(cd {root}/work/app && make clean && make CFLAGS="-Wall -Wextra -O2 -Wshadow" 2>&1 && ./build/app)",
    "cd {root}/work/app && git log --oneline | wc -l && du -sh .git deps node_modules",
};

// The shell is there only to change into the work folder; exec then replaces it with the client,
// so the wait and the exit code concern the client itself. Both paths stand in single quotes and
// must not contain one. The Bash tool is allowed up front because nobody is there to approve the
// calls.
std::vector<std::string> claude_command(const std::string& bin, const std::string& work) {
  return {"bash", "-c",
          "cd '" + work + "' && exec '" + bin + "/claude' -p '" + kTask +
              "' --allowedTools Bash --output-format json"};
}

// Built like claude_command, but here a flag switches off approvals and the sandbox altogether, so
// the scripted commands run without a question being asked.
std::vector<std::string> codex_command(const std::string& bin, const std::string& work) {
  return {"bash", "-c",
          "cd '" + work + "' && exec '" + bin + "/codex' exec --skip-git-repo-check "
              "--dangerously-bypass-approvals-and-sandbox '" + kTask + "'"};
}

// Returns 0 when the client exited with 0, 1 when the project could not be prepared or the client
// failed or ran out of time, and 2 for an unknown client name. A failed run still writes its
// fixture, so the exit code must be checked before the output is kept.
int record(const std::string& client, const std::string& output) {
  TempDir home("tolvane-record-session");
  const std::string root = home.path().string();
  const std::string source = TOLVANE_SOURCE_DIR;
  if (run_command({"bash", source + "/tests/agents/session_project.sh", root}).exit_code != 0) {
    std::fprintf(stderr, "could not prepare the session's project\n");
    return 1;
  }
  // Declared before the cache that is built on it, so it is destroyed after it.
  TestUpstream upstream;
  testing::PrefixCacheUpstream cache(upstream, testing::PrefixCacheRules::provider);
  std::vector<std::string> commands;
  for (std::string command : kCommands) {
    // A command can hold the placeholder more than once, as the clone does. The 6 is the length of
    // "{root}". The search resumes at the start of the inserted path, which ends only because the
    // path does not contain the placeholder itself.
    for (std::size_t at = command.find("{root}"); at != std::string::npos; at = command.find("{root}", at)) {
      command.replace(at, 6, root);
    }
    commands.push_back(std::move(command));
  }
  // The script has to be in place before the client starts, since its first model request already
  // asks for a command.
  cache.set_agent_script(std::move(commands));

  const std::string bin = source + "/tests/agents/node_modules/.bin";
  ProcessOptions options;
  options.stdout_path = root + "/client.out";
  options.stderr_path = root + "/client.err";
  // The session's folder doubles as HOME, which keeps the user's own client settings out of the
  // recording.
  options.set_env = {{"HOME", root}, {"NO_COLOR", "1"}};
  std::vector<std::string> argv;
  std::string version;
  if (client == "claude") {
    options.set_env.insert(options.set_env.end(),
                           {{"ANTHROPIC_BASE_URL", upstream.url()},
                            {"ANTHROPIC_API_KEY", "record-key"},
                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            {"DISABLE_AUTOUPDATER", "1"},
                            {"DISABLE_TELEMETRY", "1"}});
    argv = claude_command(bin, root + "/work");
    // A label written into the fixture, not read from the client; it has to be changed by hand
    // together with the installed client.
    version = "claude-code 2.1.349";
  } else if (client == "codex") {
    // The env_key entry names the variable that holds the key, so it must match the RECORD_KEY set
    // below, and CODEX_HOME must point at the folder this file is written to. The address includes
    // "/v1" here, while the other client is given the bare one.
    home.write_file(".codex/config.toml",
                    "model = \"gpt-5.5\"\nmodel_provider = \"local\"\n[model_providers.local]\n"
                    "name = \"local\"\nbase_url = \"" + upstream.url() + "/v1\"\n"
                    "wire_api = \"responses\"\nenv_key = \"RECORD_KEY\"\n");
    options.set_env.insert(options.set_env.end(),
                           {{"CODEX_HOME", root + "/.codex"}, {"RECORD_KEY", "record-key"}});
    argv = codex_command(bin, root + "/work");
    version = "codex 0.177.3";
  } else {
    std::fprintf(stderr, "usage: record_agent_session claude|codex OUTPUT.json\n");
    return 2;
  }
  ChildProcess agent(argv, options);
  const auto code = agent.wait(std::chrono::minutes(10));
  // An empty result, when the client did not finish within ten minutes, prints as -1 and also
  // fails the comparison with 0 at the end.
  std::fprintf(stderr, "%s exited with %d\n", client.c_str(), code ? *code : -1);

  std::vector<testing::SessionRequest> requests;
  for (const RecordedRequest& request : upstream.requests()) {
    auto body = parse_json(request.body);
    // Requests other than POST and bodies that are not JSON are left out, so the fixture holds
    // only what a replay can send as a model request.
    if (request.method != "POST" || !body.ok()) continue;
    requests.push_back({request.target, std::move(*body)});
  }
  std::ofstream(output, std::ios::binary) << write_json_pretty(testing::compact_session(requests, version)) << "\n";
  std::fprintf(stderr, "%zu model requests written to %s\n", requests.size(), output.c_str());
  return code == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: record_agent_session claude|codex OUTPUT.json\n");
    return 2;
  }
  return tolvane::record(argv[1], argv[2]);
}
