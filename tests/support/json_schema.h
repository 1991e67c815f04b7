// A checker for the few JSON Schema keywords the project's schemas use:
// type (a name or a list of names), properties, required, items, enum (of
// strings) and additionalProperties (false, or a schema). Annotations
// ($schema, $id, title, description) are read past; any other keyword is
// refused, so that a schema cannot promise what this checker does not test.
#pragma once

#include <string>
#include <vector>

#include "tests/support/json_reader.h"

namespace vantor::testing {

// The places where `value` breaks `schema`, each as "<path>: <why>"; empty
// when it conforms.
std::vector<std::string> SchemaViolations(const JsonValue& schema, const JsonValue& value);

}  // namespace vantor::testing
