// The help page a person sees for a command: what the parser gives for the
// command's words followed by "--help".
#pragma once

#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::cli::testing {

// The help of the command at `path` (names below the root; empty for the root).
inline std::string help_page(const Command& root, const std::vector<std::string>& path = {}) {
  std::vector<std::string> words{root.name()};
  words.insert(words.end(), path.begin(), path.end());
  words.push_back("--help");
  auto parsed = parse(root, words);
  if (parsed) {
    ADD_FAILURE() << "no help for " << ::testing::PrintToString(path);
    return "";
  }
  EXPECT_EQ(parsed.error().kind, ParseErrorKind::display_help) << ::testing::PrintToString(path);
  return parsed.error().text;
}

}  // namespace zelk::cli::testing
