// The schema checker the JSON report's test relies on: it must refuse each
// kind of departure the report's schema forbids, or that test proves nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json_reader.h"
#include "tests/support/json_schema.h"

namespace vantor::testing {
namespace {

JsonValue Parsed(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(ParseJson(text, &value, &error)) << error << ": " << text;
  return value;
}

TEST(JsonSchemaTest, EachKeywordRefusesWhatItForbids) {
  const JsonValue schema = Parsed(R"({
    "type": "object",
    "properties": {
      "n": {"type": ["integer", "null"]},
      "kind": {"type": "string", "enum": ["read", "write"]},
      "list": {"type": "array", "items": {"type": "boolean"}},
      "open": {"type": "object", "additionalProperties": {"type": "string"}}
    },
    "required": ["n", "kind"],
    "additionalProperties": false
  })");
  struct Case {
    std::string document;
    std::string where;  // start of the one violation; empty: none
  };
  const Case cases[] = {
      {R"({"n": 3, "kind": "read"})", ""},
      {R"({"n": null, "kind": "write", "list": [true, false], "open": {"a": "b"}})", ""},
      {R"({"n": 3.5, "kind": "read"})", "/n: "},
      {R"({"n": "3", "kind": "read"})", "/n: "},
      {R"({"n": 3, "kind": "remove"})", "/kind: "},
      {R"({"kind": "read"})", "/: lacks \"n\""},
      {R"({"n": 3, "kind": "read", "extra": 1})", "/extra: "},
      {R"({"n": 3, "kind": "read", "list": [true, 1]})", "/list/1: "},
      {R"({"n": 3, "kind": "read", "open": {"a": 1}})", "/open/a: "},
      {R"([1])", "/: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::vector<std::string> violations = SchemaViolations(schema, Parsed(c.document));
    if (c.where.empty()) {
      EXPECT_EQ(violations, std::vector<std::string>{});
    } else {
      ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
      EXPECT_EQ(violations[0].rfind(c.where, 0), 0u) << violations[0];
    }
  }
  // A keyword the checker does not test is refused, not passed over.
  EXPECT_EQ(SchemaViolations(Parsed(R"({"minimum": 1})"), Parsed("2")).size(), 1u);
}

}  // namespace
}  // namespace vantor::testing
