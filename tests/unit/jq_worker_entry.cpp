// The --jq filter runs in a child started from the running executable; here
// that is the unit-test binary, which then serves as the child instead of
// running the tests.
#include "jq.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct JqWorkerEntry {
  JqWorkerEntry() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first = cmdline.find('\0');
    if (first != std::string::npos &&
        cmdline.compare(first + 1, std::string::npos, std::string(zelk::kJqWorkerArgument) + '\0') == 0)
      std::_Exit(zelk::run_jq_worker());
  }
} const jq_worker_entry;

}  // namespace
