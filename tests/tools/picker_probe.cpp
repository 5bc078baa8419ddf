// Runs the interactive picker on the terminal it is given, for the picker tests:
// prints "chose:<item>" or "error:<message>", then whether the terminal is back
// in cooked mode.
#include "app.hpp"
#include "platform/terminal.hpp"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
  zelk::platform::clean_up_on_signals();
  std::vector<std::string> items(argv + 1, argv + argc);
  auto chosen = zelk::pick_one(true)("Pick a team", items, "Pass --team.");
  struct termios t {};
  tcgetattr(STDIN_FILENO, &t);
  bool cooked = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  std::printf("%s:%s cooked=%d\n", chosen ? "chose" : "error", chosen ? chosen->c_str() : chosen.error().message.c_str(),
              cooked ? 1 : 0);
  return 0;
}
