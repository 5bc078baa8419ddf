// What a parse gives: the values at each command level.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::cli {

// The values given (or defaulted) at one command level, and the chosen
// subcommand with its own result. Readers take values out as they read them.
class Matches {
 public:
  struct Value {
    bool is_flag = false;
    bool flag = false;
    std::vector<std::string> texts;
  };

  Matches() = default;
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;

  void set_flag(const std::string& id, bool on);
  void set_texts(const std::string& id, std::vector<std::string> texts);
  void add_text(const std::string& id, std::string text);
  void set_subcommand(std::string name, Matches matches);
  void remove(std::string_view id);

  const Value* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // Each of these ends the process when the id holds a value of the other
  // type (a flag read as text or the reverse): the tree and its reader disagree.
  std::optional<bool> take_flag(std::string_view id);
  std::optional<std::string> take_one(std::string_view id);
  std::optional<std::vector<std::string>> take_many(std::string_view id);
  std::optional<std::pair<std::string, Matches>> take_subcommand();

 private:
  Value* find_mut(std::string_view id);
  std::optional<Value> take(std::string_view id);

  std::vector<std::pair<std::string, Value>> values_;
  std::unique_ptr<std::pair<std::string, Matches>> sub_;
};

}  // namespace zelk::cli
