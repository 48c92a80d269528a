// The dump of kestralon-run: the host structures that a load built, one JSON
// object per line. The form of every record is described in docs/dump.md.
//
// Strings are byte strings: each byte stands as the character of the same
// code, so a JSON reader recovers the exact bytes (control bytes and 0x7F to
// 0xFF print as \u00XX). A string key carries all its bytes, the terminating
// 0 included; an integer key is a JSON integer. Doubles print with 17
// significant digits; infinities and NaN as the strings "inf", "-inf", "nan".
#ifndef KESTRALON_TOOLS_DUMP_WRITER_H
#define KESTRALON_TOOLS_DUMP_WRITER_H

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/zend.h"

using DumpJson = nlohmann::ordered_json;

// A byte string as a JSON string (each byte the character of its code).
DumpJson dump_bytes(const char *bytes, size_t length);
// A value: {"type", "is_ref", "refcount", "value"}.
DumpJson dump_value(const zval *value);
// A function record: user functions with their ops, other types with type,
// name and arg_types only.
DumpJson dump_function(const zend_function *function);
// A class: {"key", "name", "parent", "default_properties", "methods"}, the key
// taken from the bucket that holds the class.
DumpJson dump_class(const Bucket *bucket);

// The classes and functions that EG(class_table) and EG(function_table) hold
// after their first `skip` entries, in table order.
DumpJson dump_classes_after(size_t skip, void ***tsrm_ls);
DumpJson dump_functions_after(size_t skip, void ***tsrm_ls);

// One record as a line of the dump: the JSON text in its final form (see
// above), then a line feed.
std::string dump_line(const DumpJson &record);

#endif
