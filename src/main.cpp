#include "jq.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "run.hpp"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == zelk::kJqWorkerArgument) std::_Exit(zelk::run_jq_worker());
  zelk::platform::ignore_sigpipe();
  zelk::platform::clean_up_on_signals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zelk::RunOutput out = zelk::run(args, zelk::platform::read_environment());
  // A failure to write is ignored: the exit code still tells the outcome.
  (void)zelk::platform::write_all(STDOUT_FILENO, out.stdout_text);
  (void)zelk::platform::write_all(STDERR_FILENO, out.stderr_text);
  std::_Exit(out.exit_code);
}
