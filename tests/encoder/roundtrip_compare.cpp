// Compares two dumps of the real-engine dump module (dump_module.cpp): what
// the compiler produced for a source file and what the loader declared for
// its encoded script. Every field must be equal, except the parts of an op
// that the compact op layout does not store, which the loader must leave
// zero:
//
//   nibble 15 (absent): the loaded part is zero (for ZEND_FE_FETCH's
//       extended value: 2, the pair form); the compiled part is not compared.
//   nibble 1 and 5 (a word): only the operand's first word is compared; the
//       loaded operand type and second word are zero.
//   a number as a property fetch's constant name (PHP 4.3.0's `$o->{3}`):
//       loaded as its text.
//
//   roundtrip_compare VERSION COMPILED_DUMP LOADED_DUMP
//
// With --same-code, it holds two compiled dumps of one source from two
// compilers instead, every field equal, with two allowances for the foreach
// loops that the encoder puts in the pair form: temporaries are numbered in
// the order in which each op array first uses them, and the extended value
// of ZEND_FE_FETCH (which the image does not store) is not compared.
//
//   roundtrip_compare --same-code DUMP DUMP
//
// Exit status 0 when the dumps agree; 1 with the differences on stdout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"

namespace {

std::vector<std::string> read_lines(const char *path, bool &ok) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  ok = (bool)in;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> tokens(const std::string &line) {
  std::vector<std::string> all;
  std::stringstream in(line);
  for (std::string t; in >> t;) all.push_back(t);
  return all;
}

// "result=8:0:0" -> {"8", "0", "0"}; a constant "1:{...}" -> {"1", "{...}"}.
std::vector<std::string> operand_fields(const std::string &token) {
  std::string v = token.substr(token.find('=') + 1);
  if (v.compare(0, 2, "1:") == 0) return {"1", v.substr(2)};
  std::vector<std::string> fields;
  std::stringstream in(v);
  for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
  return fields;
}

std::string field_value(const std::string &token) { return token.substr(token.find('=') + 1); }

int op_index(const std::vector<std::string> &t) {
  for (size_t i = 0; i + 1 < t.size(); i++)
    if (t[i].compare(0, 7, "opcode=") == 0) return (int)i;
  return -1;
}

// A constant's dump "{type,is_ref,refcount,value}" as its four fields.
std::vector<std::string> constant_fields(const std::string &dump) {
  if (dump.size() < 2 || dump.front() != '{' || dump.back() != '}') return {};
  std::string inner = dump.substr(1, dump.size() - 2);
  std::vector<std::string> fields;
  for (int i = 0; i < 3; i++) {
    size_t comma = inner.find(',');
    if (comma == std::string::npos) return {};
    fields.push_back(inner.substr(0, comma));
    inner.erase(0, comma + 1);
  }
  fields.push_back(inner);
  return fields;
}

// PHP 4.3.0's compiler leaves a number as the name in `$o->{3}`; the loader
// reads it as the text that the engine makes of it (a long's digits, a
// double's "%.*G" at the request's precision).
bool property_number_read_as_text(unsigned opcode, const std::string &compiled, const std::string &loaded) {
  if (opcode != 82 && opcode != 85 && opcode != 88 && opcode != 91 && opcode != 94 && opcode != 97)
    return false;
  std::vector<std::string> cf = operand_fields(compiled), lf = operand_fields(loaded);
  if (cf.size() != 2 || lf.size() != 2 || cf[0] != "1" || lf[0] != "1") return false;
  std::vector<std::string> c = constant_fields(cf[1]), l = constant_fields(lf[1]);
  if (c.size() != 4 || l.size() != 4 || l[0] != "3" || c[1] != l[1] || c[2] != l[2]) return false;
  if (c[0] == "1") return l[3] == "\"" + c[3] + "\"";
  return c[0] == "2" && l[3].size() > 2 && l[3].front() == '"' && l[3].back() == '"';
}

// Compares one op line; returns a description of the first difference, or "".
std::string compare_op(const std::vector<std::string> &c, const std::vector<std::string> &l, int at,
                       uint32_t version) {
  if (c.size() != l.size() || (int)l.size() != at + 6) return "different op fields";
  for (int i = 0; i < at; i++)
    if (c[i] != l[i]) return "different op position";
  if (c[at] != l[at]) return "opcode " + field_value(c[at]) + " against " + field_value(l[at]);
  unsigned opcode = (unsigned)atoi(field_value(c[at]).c_str());
  uint16_t layout = writer_layout_word(opcode, version);
  unsigned e = layout >> 12, r = (layout >> 8) & 0xF, b = (layout >> 4) & 0xF, a = layout & 0xF;

  const std::string &ce = c[at + 1], &le = l[at + 1];
  if (e == 0xF) {
    std::string expected = opcode == 78 ? "ext=2" : "ext=0";
    if (le != expected) return "unstored extended value is " + field_value(le);
  } else if (ce != le) {
    return "extended value " + field_value(ce) + " against " + field_value(le);
  }
  struct Part {
    const char *name;
    unsigned code;
    int token;
  } parts[] = {{"result", r, at + 2}, {"op1", a, at + 3}, {"op2", b, at + 4}};
  for (const Part &p : parts) {
    std::vector<std::string> cf = operand_fields(c[p.token]), lf = operand_fields(l[p.token]);
    if (p.code == 0xF) {
      if (field_value(l[p.token]) != "0:0:0")
        return std::string("unstored ") + p.name + " is " + field_value(l[p.token]);
    } else if (p.code == 1 || p.code == 5) {
      if (lf.size() != 3 || lf[0] != "0" || lf[2] != "0")
        return std::string(p.name) + " stored as a word is " + field_value(l[p.token]);
      if (cf.size() != 3 || cf[1] != lf[1])
        return std::string(p.name) + " " + field_value(c[p.token]) + " against " + field_value(l[p.token]);
    } else if (c[p.token] != l[p.token] &&
               !(p.token == at + 4 && property_number_read_as_text(opcode, c[p.token], l[p.token]))) {
      return std::string(p.name) + " " + field_value(c[p.token]) + " against " + field_value(l[p.token]);
    }
  }
  if (c[at + 5] != l[at + 5]) return "line " + field_value(c[at + 5]) + " against " + field_value(l[at + 5]);
  return "";
}

std::string first_difference(const std::vector<std::string> &c, const std::vector<std::string> &l) {
  for (size_t i = 0; i < c.size() && i < l.size(); i++)
    if (c[i] != l[i]) return c[i] + " against " + l[i];
  return "a different number of fields";
}

// The dump with temporaries renumbered in order of first use within each op
// array, and ZEND_FE_FETCH's extended value blanked.
std::vector<std::string> renumbered(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  std::string function;
  std::vector<std::pair<std::string, int>> numbers;  // old number -> new, per op array
  for (const std::string &line : lines) {
    std::vector<std::string> t = tokens(line);
    int at = op_index(t);
    if (at < 0) {
      out.push_back(line);
      continue;
    }
    std::string prefix;
    for (int i = 0; i < at - 2; i++) prefix += t[i] + " ";
    if (prefix != function) {
      function = prefix;
      numbers.clear();
    }
    if (t[at] == "opcode=78") t[at + 1] = "ext=*";
    for (int i = at + 2; i <= at + 4; i++) {
      std::vector<std::string> f = operand_fields(t[i]);
      if (f.size() != 3 || (f[0] != "2" && f[0] != "4")) continue;
      int number = -1;
      for (const auto &n : numbers)
        if (n.first == f[1]) number = n.second;
      if (number < 0) {
        number = (int)numbers.size();
        numbers.emplace_back(f[1], number);
      }
      t[i] = t[i].substr(0, t[i].find('=') + 1) + f[0] + ":" + std::to_string(number) + ":" + f[2];
    }
    std::string joined;
    for (size_t i = 0; i < t.size(); i++) joined += (i ? " " : "") + t[i];
    out.push_back(joined);
  }
  return out;
}

int same_code(const char *first, const char *second) {
  bool ok_a, ok_b;
  std::vector<std::string> a = read_lines(first, ok_a), b = read_lines(second, ok_b);
  if (!ok_a || !ok_b) {
    fprintf(stderr, "roundtrip_compare: cannot read %s\n", ok_a ? second : first);
    return 2;
  }
  a = renumbered(a);
  b = renumbered(b);
  int differences = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && differences < 20; i++) {
    if (a[i] == b[i]) continue;
    printf("line %zu: %s\n  first:  %s\n  second: %s\n", i + 1,
           first_difference(tokens(a[i]), tokens(b[i])).c_str(), a[i].c_str(), b[i].c_str());
    differences++;
  }
  if (a.size() != b.size()) {
    printf("%zu lines against %zu lines\n", a.size(), b.size());
    differences++;
  }
  return differences ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--same-code") == 0) return same_code(argv[2], argv[3]);
  if (argc != 4) {
    fprintf(stderr, "usage: %s VERSION COMPILED_DUMP LOADED_DUMP\n", argv[0]);
    return 2;
  }
  uint32_t version = (uint32_t)atoi(argv[1]);
  bool ok_c, ok_l;
  std::vector<std::string> compiled = read_lines(argv[2], ok_c), loaded = read_lines(argv[3], ok_l);
  if (!ok_c || !ok_l) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], ok_c ? argv[3] : argv[2]);
    return 2;
  }
  int differences = 0;
  size_t n = compiled.size() < loaded.size() ? compiled.size() : loaded.size();
  for (size_t i = 0; i < n && differences < 20; i++) {
    std::vector<std::string> c = tokens(compiled[i]), l = tokens(loaded[i]);
    int at = op_index(c);
    std::string difference;
    if (at >= 0 && op_index(l) == at)
      difference = compare_op(c, l, at, version);
    else if (compiled[i] != loaded[i])
      difference = first_difference(c, l);
    if (!difference.empty()) {
      printf("line %zu: %s\n  compiled: %s\n  loaded:   %s\n", i + 1, difference.c_str(),
             compiled[i].c_str(), loaded[i].c_str());
      differences++;
    }
  }
  if (compiled.size() != loaded.size()) {
    printf("%zu lines compiled, %zu lines loaded\n", compiled.size(), loaded.size());
    differences++;
  }
  return differences ? 1 : 0;
}
