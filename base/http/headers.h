// Header fields of a request or a response.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::http {

// Header fields in the order they were added or received; names compare without regard to
// letter case, and several fields may share a name.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one (at the place of the first).
  void Set(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The value of the first field of this name; empty when there is none.
  std::string_view Get(std::string_view name) const;
  // The values of every field of this name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated list (a Connection header's value) holds token, letter case and
// blanks around the items aside.
bool HasToken(std::string_view list, std::string_view token);

// True for a header field value that can be sent: no CR, LF or NUL.
bool ValidFieldValue(std::string_view s);

}  // namespace velmar::http
