/*
 * Stores one command level's values as (id, Value) pairs in a vector, searched linearly. Each id
 * has at most one entry, because every setter replaces an existing entry in place. The take
 * readers remove what they return, so a second read of the same id yields nothing. A read of the
 * wrong kind prints a message to stderr and aborts.
 */
#include "cli/matches.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelk::cli {

namespace {

// Ends the process through abort, with no unwinding. stored is the kind the entry holds, wanted
// the kind the caller asked for.
[[noreturn]] void mismatch(std::string_view id, std::string_view stored, std::string_view wanted) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. Could not downcast to %.*s, need to downcast to %.*s\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(wanted.size()), wanted.data(),
               static_cast<int>(stored.size()), stored.data());
  std::abort();
}

}  // namespace

Matches::Value* Matches::find_mut(std::string_view id) {
  for (auto& [key, value] : values_) {
    if (key == id) return &value;
  }
  return nullptr;
}

const Matches::Value* Matches::find(std::string_view id) const {
  for (const auto& [key, value] : values_) {
    if (key == id) return &value;
  }
  return nullptr;
}

// Replacing keeps the entry's position in values_.
void Matches::set_flag(const std::string& id, bool on) {
  Value value;
  value.is_flag = true;
  value.flag = on;
  if (Value* old = find_mut(id)) {
    *old = std::move(value);
  } else {
    values_.emplace_back(id, std::move(value));
  }
}

void Matches::set_texts(const std::string& id, std::vector<std::string> texts) {
  Value value;
  value.texts = std::move(texts);
  if (Value* old = find_mut(id)) {
    *old = std::move(value);
  } else {
    values_.emplace_back(id, std::move(value));
  }
}

// Appends to an existing text entry. When the id is absent or holds a flag, the entry becomes a
// one-text list.
void Matches::add_text(const std::string& id, std::string text) {
  if (Value* old = find_mut(id); old && !old->is_flag) {
    old->texts.push_back(std::move(text));
    return;
  }
  set_texts(id, {std::move(text)});
}

// Replaces any subcommand set before.
void Matches::set_subcommand(std::string name, Matches matches) {
  sub_ = std::make_unique<std::pair<std::string, Matches>>(std::move(name), std::move(matches));
}

void Matches::remove(std::string_view id) {
  std::erase_if(values_, [&](const auto& entry) { return entry.first == id; });
}

std::optional<Matches::Value> Matches::take(std::string_view id) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (it->first == id) {
      Value value = std::move(it->second);
      values_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<bool> Matches::take_flag(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (!value->is_flag) mismatch(id, "text", "flag");
  return value->flag;
}

std::optional<std::string> Matches::take_one(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (value->is_flag) mismatch(id, "flag", "text");
  // An entry with no texts still counts as read and is gone. Of several texts, only the first is
  // returned.
  if (value->texts.empty()) return std::nullopt;
  return std::move(value->texts.front());
}

std::optional<std::vector<std::string>> Matches::take_many(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (value->is_flag) mismatch(id, "flag", "text");
  // An empty list can come back when set_texts stored one.
  return std::move(value->texts);
}

// Moving out and resetting means a second call returns nothing.
std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  auto sub = std::move(*sub_);
  sub_.reset();
  return sub;
}

}  // namespace zelk::cli
