// The help text every command's help ends with: the global options.
#pragma once

#include <string>

namespace zelk::cli::testing {

// Each line starts with six spaces, the width a short name such as '-h, ' takes, since none of
// these options has one. Pages are compared byte for byte, so any change to a global option's name
// or help must be made here too.
inline const std::string kEverywhere =
    "Everywhere:\n"
    "      --org <ORG>          Organization (default: the git remote's, or $ZELK_ORG)\n"
    "      --project <PROJECT>  Project (default: the git remote's, or $ZELK_PROJECT)\n"
    "      --repo <REPO>        Repository (default: the git remote's)\n"
    "      --json               Print the result as JSON\n"
    "      --jq <EXPRESSION>    Print the result as JSON, filtered through a jq expression\n"
    "      --no-color           No colors (also $NO_COLOR)\n"
    "      --no-input           Never prompt (also without a terminal, or with $ZELK_NO_INPUT)\n";

}  // namespace zelk::cli::testing
