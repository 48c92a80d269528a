// The dump of kestralon-run: walks the host's functions, classes and values
// and writes them as JSON with nlohmann-json.
#include "tools/dump_writer.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "tools/opcode_names.h"

namespace {

// Marks a JSON string that stands for a number printed by the dump itself
// (doubles with 17 significant digits, which nlohmann-json would shorten).
// The character is above U+00FF, so no byte string of the dump can hold it;
// dump_line splices the number in place of the string.
constexpr char number_mark[] = "\xEE\x80\x80";      // U+E000 in UTF-8
constexpr char number_mark_escaped[] = "\"\\ue000";  // as ensure_ascii prints it

// Tables on the path from the value being written to the top, so that an
// array that holds itself (possible after a script ran) ends the walk.
using TablePath = std::vector<const HashTable *>;

DumpJson dump_value_at(const zval *value, TablePath &path);

DumpJson dump_key(const Bucket *bucket) {
  if (bucket->nKeyLength == 0) return static_cast<long>(bucket->h);
  return dump_bytes(bucket->arKey, bucket->nKeyLength);
}

DumpJson dump_text(const char *text) {
  if (text == nullptr) return nullptr;
  return dump_bytes(text, strlen(text));
}

DumpJson dump_double(double number) {
  if (isnan(number)) return "nan";
  if (isinf(number)) return number > 0 ? "inf" : "-inf";
  char text[40];
  snprintf(text, sizeof text, "%.17g", number);
  return std::string(number_mark) + text;
}

// A pointer table (values) as a list of [key, value] pairs in table order.
DumpJson dump_pairs(const HashTable *table, TablePath &path) {
  if (table == nullptr) return nullptr;
  if (std::find(path.begin(), path.end(), table) != path.end()) return "*RECURSION*";
  path.push_back(table);
  DumpJson pairs = DumpJson::array();
  for (const Bucket *p = table->pListHead; p != nullptr; p = p->pListNext) {
    const zval *element = *static_cast<zval *const *>(p->pData);
    pairs.push_back(DumpJson::array({dump_key(p), dump_value_at(element, path)}));
  }
  path.pop_back();
  return pairs;
}

DumpJson dump_value_at(const zval *value, TablePath &path) {
  if (value == nullptr) return nullptr;
  DumpJson record;
  record["type"] = value->type;
  record["is_ref"] = value->is_ref;
  record["refcount"] = value->refcount;
  DumpJson &content = record["value"];
  switch (value->type & ~IS_CONSTANT_INDEX) {
    case IS_NULL:
      content = nullptr;
      break;
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      content = value->value.lval;
      break;
    case IS_DOUBLE:
      content = dump_double(value->value.dval);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      if (value->value.str.val == nullptr || value->value.str.len < 0) {
        content = nullptr;
      } else {
        content = dump_bytes(value->value.str.val, static_cast<size_t>(value->value.str.len));
      }
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      content = dump_pairs(value->value.ht, path);
      break;
    case IS_OBJECT: {
      const zend_class_entry *ce = value->value.obj.ce;
      content["class"] = ce != nullptr && ce->name != nullptr
                             ? dump_bytes(ce->name, ce->name_length)
                             : DumpJson(nullptr);
      content["properties"] = dump_pairs(value->value.obj.properties, path);
      break;
    }
    default:
      content = nullptr;
      break;
  }
  return record;
}

DumpJson dump_operand(const znode &operand) {
  DumpJson record;
  record["op_type"] = operand.op_type;
  if (operand.op_type == IS_CONST) {
    record["constant"] = dump_value(&operand.u.constant);
  } else {
    record["var"] = operand.u.EA.var;
    record["ea_type"] = operand.u.EA.type;
  }
  return record;
}

DumpJson dump_op(const zend_op &op) {
  DumpJson record;
  record["opcode"] = op.opcode;
  const char *name = opcode_name(op.opcode);
  record["name"] = name != nullptr ? DumpJson(name) : DumpJson(nullptr);
  record["extended_value"] = op.extended_value;
  record["result"] = dump_operand(op.result);
  record["op1"] = dump_operand(op.op1);
  record["op2"] = dump_operand(op.op2);
  record["lineno"] = op.lineno;
  return record;
}

// The host's arg_types block: a count byte, then one passing mode per argument.
DumpJson dump_arg_types(const zend_uchar *arg_types) {
  if (arg_types == nullptr) return nullptr;
  DumpJson list = DumpJson::array();
  for (unsigned i = 0; i <= arg_types[0]; ++i) list.push_back(arg_types[i]);
  return list;
}

const zend_class_entry *bucket_class(const Bucket *bucket) {
  return static_cast<const zend_class_entry *>(bucket->pData);
}

const zend_function *bucket_function(const Bucket *bucket) {
  return static_cast<const zend_function *>(bucket->pData);
}

template <class Dump>
DumpJson dump_entries_after(const HashTable *table, size_t skip, Dump dump) {
  DumpJson list = DumpJson::array();
  if (table == nullptr) return list;
  size_t index = 0;
  for (const Bucket *p = table->pListHead; p != nullptr; p = p->pListNext, ++index) {
    if (index >= skip) list.push_back(dump(p));
  }
  return list;
}

DumpJson dump_function_entry(const Bucket *bucket) {
  DumpJson record;
  record["key"] = dump_key(bucket);
  record["function"] = dump_function(bucket_function(bucket));
  return record;
}

// Writes `text` with every JSON escape in the \u00XX form and the marked
// numbers spliced in as numbers.
std::string finish_json(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const size_t mark_length = sizeof number_mark_escaped - 1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && text.compare(i, mark_length, number_mark_escaped) == 0) {
      size_t end = text.find('"', i + mark_length);
      out.append(text, i + mark_length, end - (i + mark_length));
      i = end;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    char kind = text[i + 1];
    const char *code = nullptr;
    switch (kind) {
      case 'b': code = "\\u0008"; break;
      case 't': code = "\\u0009"; break;
      case 'n': code = "\\u000a"; break;
      case 'f': code = "\\u000c"; break;
      case 'r': code = "\\u000d"; break;
      default: break;
    }
    if (code != nullptr) {
      out += code;
      i += 1;
    } else if (kind == 'u') {
      out.append(text, i, 6);
      i += 5;
    } else {
      out.append(text, i, 2);
      i += 1;
    }
  }
  return out;
}

}  // namespace

DumpJson dump_bytes(const char *bytes, size_t length) {
  std::string utf8;
  utf8.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      utf8 += static_cast<char>(byte);
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

DumpJson dump_value(const zval *value) {
  TablePath path;
  return dump_value_at(value, path);
}

DumpJson dump_function(const zend_function *function) {
  if (function == nullptr) return nullptr;
  DumpJson record;
  record["type"] = function->type;
  record["name"] = dump_text(function->common.function_name);
  record["arg_types"] = dump_arg_types(function->common.arg_types);
  if (function->type != ZEND_USER_FUNCTION) return record;

  const zend_op_array &op_array = function->op_array;
  DumpJson &ops = record["ops"];
  if (op_array.opcodes == nullptr) {
    ops = nullptr;
  } else {
    ops = DumpJson::array();
    for (zend_uint i = 0; i < op_array.last; ++i) ops.push_back(dump_op(op_array.opcodes[i]));
  }
  record["T"] = op_array.T;
  DumpJson &brk_cont = record["brk_cont"];
  if (op_array.brk_cont_array == nullptr) {
    brk_cont = nullptr;
  } else {
    brk_cont = DumpJson::array();
    for (zend_uint i = 0; i < op_array.last_brk_cont; ++i) {
      const zend_brk_cont_element &element = op_array.brk_cont_array[i];
      brk_cont.push_back({{"brk", element.brk}, {"cont", element.cont}, {"parent", element.parent}});
    }
  }
  TablePath path;
  record["static_variables"] = dump_pairs(op_array.static_variables, path);
  record["uses_globals"] = op_array.uses_globals;
  record["return_reference"] = op_array.return_reference;
  record["filename"] = dump_text(op_array.filename);
  return record;
}

DumpJson dump_class(const Bucket *bucket) {
  const zend_class_entry *ce = bucket_class(bucket);
  DumpJson record;
  record["key"] = dump_key(bucket);
  record["name"] = ce->name != nullptr ? dump_bytes(ce->name, ce->name_length) : DumpJson(nullptr);
  record["parent"] = ce->parent != nullptr && ce->parent->name != nullptr
                         ? dump_bytes(ce->parent->name, ce->parent->name_length)
                         : DumpJson(nullptr);
  TablePath path;
  record["default_properties"] = dump_pairs(&ce->default_properties, path);
  record["methods"] = dump_entries_after(&ce->function_table, 0, dump_function_entry);
  return record;
}

DumpJson dump_classes_after(size_t skip, void ***tsrm_ls) {
  return dump_entries_after(EG(class_table), skip, dump_class);
}

DumpJson dump_functions_after(size_t skip, void ***tsrm_ls) {
  return dump_entries_after(EG(function_table), skip, dump_function_entry);
}

std::string dump_line(const DumpJson &record) {
  return finish_json(record.dump(-1, ' ', /*ensure_ascii=*/true)) + "\n";
}
