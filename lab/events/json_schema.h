// Checking a JSON value against a JSON Schema (draft 2020-12), for the keywords
// the event log's schema uses: $ref into #/$defs, oneOf, type, const, enum,
// properties, required, additionalProperties, propertyNames, items, minItems,
// maxItems, minimum, maximum and pattern. A pattern may hold ^ and $, literal
// characters, \-escapes and [..] classes, each optionally followed by *, + or ?.
// The schema is the file's one description: the viewer refuses a log by it, and
// the tests check real logs by it with a validator of their own.
#ifndef IXOTCP_LAB_JSON_SCHEMA_H
#define IXOTCP_LAB_JSON_SCHEMA_H

#include <memory>
#include <string>

#include "json.h"

// Whether the schema uses only what json_schema_check knows; what it does not, in *err.
bool json_schema_supported(const json_value& schema, std::string* err);

// A schema made ready for many checks: each node's keywords looked up once.
// It keeps its own copy of the schema.
struct compiled_schema;
std::shared_ptr<compiled_schema> json_schema_compile(const json_value& schema);
bool json_schema_check(compiled_schema& schema, const json_value& v, std::string* err);

// Whether v satisfies schema (whose root holds the $defs). On failure *err names
// the place in v (as a JSON pointer) and the rule it breaks.
bool json_schema_check(const json_value& schema, const json_value& v, std::string* err);

#endif
