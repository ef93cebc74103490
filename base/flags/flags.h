// Command-line flags of text value.
//
//   flags::FlagSet fs("run");
//   std::string dir;
//   fs.String("run-dir", &dir, "status and runtime files");
//   if (Error err = fs.Parse(args)) ...   // flags::ErrHelp for -h / -help
//   fs.Args();                            // what follows the flags
//
// A flag is written with one or two leading dashes, its value either after "=" or as the next
// argument ("-run-dir=/x", "--run-dir /x"). Parsing ends at the first argument that is not a
// flag (a lone "-" is not one) or right after "--", which is consumed. A flag given twice keeps
// its last value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace velmar::flags {

// Parse found "-h" or "-help" (one or two dashes, any value) among the flags, while no flag of
// that name is defined.
inline const Error& ErrHelp = errors::Sentinel("flags: help requested");

// One defined flag.
struct Flag {
  std::string name;   // without dashes
  std::string usage;  // one-line description
  std::string* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Defines a flag whose value is stored in *target; *target keeps what it holds (its default)
  // unless the flag is given. A name defined twice replaces the earlier definition.
  void String(std::string name, std::string* target, std::string usage);

  // Parses args (without the program or command name). Gives ErrHelp, or an error naming the
  // offending argument: "flags: flag provided but not defined: -x", "flags: flag needs an
  // argument: -x", "flags: bad flag syntax: ---x". Values set before the error stay set.
  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The flags in the order defined.
  const std::vector<Flag>& Flags() const { return flags_; }

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace velmar::flags
