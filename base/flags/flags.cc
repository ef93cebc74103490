/*
 * Parse makes one pass from left to right, finds each name with Lookup and writes the value
 * straight into the caller's string. Those strings must therefore outlive the last Parse. Flags
 * have to be defined before Parse, because an unknown name ends it with an error.
 */
#include "base/flags/flags.h"

#include <fmt/format.h>

namespace velmar::flags {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  for (Flag& f : flags_) {
    if (f.name == name) {
      // Overwriting in place keeps the flag's position in Flags(); the earlier target is no longer
      // written.
      f = Flag{std::move(name), std::move(usage), target};
      return;
    }
  }
  flags_.push_back(Flag{std::move(name), std::move(usage), target});
}

// The pointer refers into flags_, so a later String that appends can invalidate it.
const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  // Errors leave through here too, so Args() then starts at i: a badly formed argument is
  // included, an undefined flag is not.
  auto finish = [&](Error err) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return err;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is not an argument itself
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return finish(errors::Errorf("flags: bad flag syntax: {}", arg));
    }
    ++i;
    std::string_view name = body;
    std::string_view value;
    // Separates "-dir=", which stores an empty string, from "-dir", which takes the next argument.
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* flag = Lookup(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return finish(ErrHelp);
      return finish(errors::Errorf("flags: flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      if (i == args.size()) {
        return finish(errors::Errorf("flags: flag needs an argument: -{}", name));
      }
      value = args[i++];
    }
    if (flag->value != nullptr) *flag->value = std::string(value);
  }
  return finish({});
}

}  // namespace velmar::flags
