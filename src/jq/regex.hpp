// Global regular-expression matching for the --jq prelude (match, capture,
// scan, split, splits, sub and gsub with "g"): the prelude hands
// [text, regex, flags] to debug and reads the matches back from input.
#pragma once

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <string>

namespace zelk {

// Every match of a regular expression (with the interpreter's flags, "g"
// aside) in a text, as the interpreter's match objects; the interpreter has
// already accepted both. An invalid value with a message on failure.
jv jq_all_matches(const std::string& text, const std::string& regex, const std::string& flags);

// Carries the prelude's requests for one interpreter: the last value given to
// debug becomes the matches read back through input.
class JqMatchChannel {
 public:
  JqMatchChannel();
  ~JqMatchChannel();
  JqMatchChannel(const JqMatchChannel&) = delete;
  JqMatchChannel& operator=(const JqMatchChannel&) = delete;

  // Sets the interpreter's debug and input callbacks to this channel.
  void attach(jq_state* jq);

 private:
  static void keep_request(void* self, jv message);
  static jv matches_as_input(jq_state* jq, void* self);
  jv request_;
};

}  // namespace zelk
