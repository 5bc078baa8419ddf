// The unit-test binary is never a daemon. A test that reaches the
// daemon-backed backend starts the running executable as "daemon run"; here
// that is this binary, which would run every test again (and start more
// copies). Such a copy ends at once instead, so the test sees a daemon that
// does not start.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct RefuseDaemonRun {
  RefuseDaemonRun() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first = cmdline.find('\0');
    if (first != std::string::npos && cmdline.compare(first + 1, std::string::npos, std::string("daemon\0run\0", 11)) == 0)
      std::_Exit(97);
  }
} const refuse_daemon_run;

}  // namespace
