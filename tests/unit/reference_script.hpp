// Runs a node script of tests/tools/idna or tests/unit/data that prints what the
// URL Standard's reference implementation (the npm packages pinned in
// tests/tools/idna) makes of its cases.
#pragma once

#include "platform/process.hpp"

#include <filesystem>
#include <string>

namespace zelk::testing {

inline const std::string kReferenceDir = std::string(ZELK_SOURCE_DIR) + "/tests/tools/idna/";

// What a run gave: the script's output, or why it could not run (then the
// test skips: the packages are not installed, or node is missing or too old).
struct ReferenceRun {
  std::string skip_reason;
  bool spawned = false;
  platform::SpawnResult result;
};

inline ReferenceRun run_reference_script(const std::string& script) {
  ReferenceRun run;
  if (!std::filesystem::exists(kReferenceDir + "node_modules/whatwg-url/package.json")) {
    run.skip_reason = "run npm ci in tests/tools/idna";
    return run;
  }
  auto node = platform::find_on_path("node", platform::process_path());
  if (!node) {
    run.skip_reason = "node is not on PATH";
    return run;
  }
  // whatwg-url 17.3 needs node 20.19 or later.
  platform::SpawnOptions version;
  version.program = *node;
  version.args = {"node", "-e",
                  "const [a, b] = process.versions.node.split('.').map(Number); "
                  "process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 3)"};
  platform::SpawnResult version_result;
  if (platform::spawn_and_wait(version, version_result) || version_result.exit_code == 3) {
    run.skip_reason = "node is older than 20.19";
    return run;
  }
  platform::SpawnOptions options;
  options.program = *node;
  options.args = {"node", script};
  options.cwd = kReferenceDir;
  run.spawned = !platform::spawn_and_wait(options, run.result).has_value();
  return run;
}

}  // namespace zelk::testing
