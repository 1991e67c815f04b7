/*
 * Walks a JSON value and its schema side by side and gathers the mismatches as lines of text
 * instead of stopping at the first one. SchemaViolations starts a Checker at the empty path. Check
 * then calls itself for object members and array elements with a longer path, and all levels
 * append to the same list. A wrong type ends the check of that value alone, so one run can report
 * several violations.
 */
#include "tests/support/json_schema.h"

#include <algorithm>
#include <string_view>

namespace vantor::testing {
namespace {

// A type name outside these seven fits no value, so a misspelt type in a schema shows up as a
// violation.
bool IsOfType(const JsonValue& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_bool();
  if (type == "integer") return value.is_int();
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return false;
}

class Checker {
 public:
  void Check(const JsonValue& schema, const JsonValue& value, const std::string& path);
  std::vector<std::string> violations;

 private:
  void Fail(const std::string& path, const std::string& why) {
    // The root has the empty path and is shown as "/"; the second element of its member "a" is
    // shown as "/a/1".
    violations.push_back((path.empty() ? std::string("/") : path) + ": " + why);
  }
};

void Checker::Check(const JsonValue& schema, const JsonValue& value, const std::string& path) {
  static constexpr std::string_view kKnown[] = {
      "$schema", "$id",   "title",    "description",         "type",
      "properties", "required", "items", "enum", "additionalProperties"};
  // This runs once for each value a schema is applied to, so an unknown keyword under items is
  // reported again for each element.
  for (const JsonValue::Member& member : schema.members()) {
    if (std::find(std::begin(kKnown), std::end(kKnown), member.first) == std::end(kKnown)) {
      Fail(path, "the schema uses the keyword \"" + member.first + "\", which is not checked");
    }
  }
  if (const JsonValue* type = schema.Find("type")) {
    bool fits = false;
    if (type->is_string()) fits = IsOfType(value, type->text());
    // With a list of types one fit is enough: ["string", "null"] takes a null, since the second
    // entry turns fits to true.
    for (const JsonValue& one : type->items()) fits = fits || IsOfType(value, one.text());
    if (!fits) {
      Fail(path, std::string("is ") + JsonValue::KindName(value.kind()) + ", not of its type");
      // The tests below would only add follow-on violations to a value of the wrong type.
      return;
    }
  }
  if (const JsonValue* allowed = schema.Find("enum")) {
    const auto& items = allowed->items();
    // Only strings are compared, so a value of another kind matches no entry.
    if (std::none_of(items.begin(), items.end(), [&](const JsonValue& one) {
          return one.is_string() && value.is_string() && one.text() == value.text();
        })) {
      Fail(path, "\"" + value.text() + "\" is none of its values");
    }
  }
  if (value.is_object()) {
    const JsonValue* properties = schema.Find("properties");
    if (const JsonValue* required = schema.Find("required")) {
      for (const JsonValue& name : required->items()) {
        if (value.Find(name.text()) == nullptr) Fail(path, "lacks \"" + name.text() + "\"");
      }
    }
    const JsonValue* additional = schema.Find("additionalProperties");
    for (const JsonValue::Member& member : value.members()) {
      const std::string inner = path + "/" + member.first;
      const JsonValue* property = properties != nullptr ? properties->Find(member.first) : nullptr;
      if (property != nullptr) {
        // A schema under properties wins; additionalProperties is asked only for members not
        // listed there. With neither, an extra member is accepted.
        Check(*property, member.second, inner);
      } else if (additional != nullptr && additional->is_bool() && !additional->boolean()) {
        Fail(inner, "is not in the schema");
      } else if (additional != nullptr && additional->is_object()) {
        Check(*additional, member.second, inner);
      }
    }
  }
  if (value.is_array()) {
    if (const JsonValue* items = schema.Find("items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        Check(*items, value[i], path + "/" + std::to_string(i));
      }
    }
  }
}

}  // namespace

std::vector<std::string> SchemaViolations(const JsonValue& schema, const JsonValue& value) {
  Checker checker;
  checker.Check(schema, value, "");
  return checker.violations;
}

}  // namespace vantor::testing
