// A test module of the real PHP 4.3 interpreter that writes compiled code
// down field by field, from the engine's own structures, with one dumper for
// both sides of a round trip:
//
//   kestralon_dump_compiled(SOURCE, OUT)  compiles SOURCE with the engine's
//       compiler and writes the classes, functions and main op array that the
//       compile produced into OUT; then removes them again. The code is
//       first put in the form the encoder writes (encoder/image_form.h).
//   kestralon_dump_arm(OUT)  from here on, the classes and functions that get
//       declared are noted; the next op array that a script running below
//       the caller hands to zend_execute (the loader's main op array, when
//       the caller then includes an encoded script) is written into OUT with
//       them, and not run.
//   kestralon_dump_captured()  whether that happened.
//
// The module replaces zend_execute, which the engine exports as a function
// pointer so that extensions may do so.
//
// Lines, one field each (bytes outside the printable range, spaces and the
// marks = : , [ ] { } " \ written as \xHH):
//   class KEY name=.. parent=.. refcount=.. constants_updated=.. handlers=.. builtin=..
//   class KEY tables properties=DTOR methods=DTOR
//   class KEY property KEY VALUE
//   class KEY method KEY FUNCTION / ... op N OP
//   function KEY FUNCTION / function KEY op N OP
//   main FUNCTION / main op N OP
// where FUNCTION is the op array's header fields, OP is
//   opcode=N ext=N result=OPERAND op1=OPERAND op2=OPERAND line=N
// and OPERAND is TYPE:VAR:EA, or 1:VALUE for a constant (a double written as
// 0x and the 16 hex digits of its bits). A string that is
// the name of the file being dumped (what __FILE__ gives) is written <file>.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "encoder/engine.h"
#include "encoder/image_form.h"

namespace {

// The handler arguments a function of this module does not look at.
#define KESTRALON_DUMP_UNUSED_ARGUMENTS \
  (void)ht;                             \
  (void)this_ptr;                       \
  (void)return_value_used;              \
  (void)tsrm_ls

struct Dumper {
  std::string file;  // the name written as <file>
  std::string out;

  void text(const char *bytes, size_t length) {
    if (!bytes) {
      out += "-";
      return;
    }
    if (file.size() == length && memcmp(file.data(), bytes, length) == 0) {
      out += "<file>";
      return;
    }
    out += '"';
    for (size_t i = 0; i < length; i++) {
      unsigned char c = (unsigned char)bytes[i];
      if (c <= 0x20 || c >= 0x7F || strchr("=:,[]{}\"\\", c)) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      } else {
        out += (char)c;
      }
    }
    out += '"';
  }
  void text(const char *zero_terminated) { text(zero_terminated, zero_terminated ? strlen(zero_terminated) : 0); }
  void number(long n) { out += std::to_string(n); }

  void destructor(dtor_func_t d) {
    if (!d) out += "null";
    else if (d == ZVAL_PTR_DTOR) out += "zval_ptr_dtor";
    else if (d == ZEND_FUNCTION_DTOR) out += "destroy_zend_function";
    else out += "other";
  }

  void key(const Bucket *p) {
    if (p->nKeyLength) text(p->arKey, p->nKeyLength);
    else number((long)p->h);
  }

  void value(const zval *z) {
    out += "{";
    number(z->type);
    out += ",";
    number(z->is_ref);
    out += ",";
    number(z->refcount);
    out += ",";
    switch (z->type & 0x7F) {
      case IS_NULL:
        break;
      case IS_LONG:
      case IS_BOOL:
        number(z->value.lval);
        break;
      case IS_DOUBLE: {
        // The value's bits in hex, most significant first: the engine's own
        // snprintf, which PHP's headers put in place of the C library's,
        // writes decimal digits that differ between the x87 of i386 and the
        // SSE of x86-64 for one and the same value.
        uint64_t bits;
        memcpy(&bits, &z->value.dval, sizeof bits);
        static const char digits[] = "0123456789abcdef";
        out += "0x";
        for (int shift = 60; shift >= 0; shift -= 4) out += digits[(bits >> shift) & 0xF];
        break;
      }
      case IS_STRING:
      case IS_CONSTANT:
        text(z->value.str.val, (size_t)z->value.str.len);
        break;
      case IS_ARRAY:
      case IS_CONSTANT_ARRAY:
        table(z->value.ht);
        break;
      default:
        out += "?";
    }
    out += "}";
  }

  void table(HashTable *ht) {
    if (!ht) {
      out += "null";
      return;
    }
    out += "[";
    destructor(ht->pDestructor);
    for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
      out += ",";
      key(p);
      out += "=";
      value(*(zval **)p->pData);
    }
    out += "]";
  }

  void operand(const znode &n) {
    number(n.op_type);
    out += ":";
    if (n.op_type == IS_CONST) {
      value(&n.u.constant);
      return;
    }
    // Unsigned 32-bit words on every machine (an op line number of -1 too).
    out += std::to_string(n.u.EA.var);
    out += ":";
    out += std::to_string(n.u.EA.type);
  }

  void function(const std::string &prefix, const zend_function *f) {
    out += prefix + " type=";
    number(f->type);
    out += " name=";
    text(f->common.function_name);
    out += " arg_types=";
    if (!f->common.arg_types) {
      out += "null";
    } else {
      for (int i = 0; i <= f->common.arg_types[0]; i++) {
        if (i) out += ",";
        number(f->common.arg_types[i]);
      }
    }
    if (f->type != ZEND_USER_FUNCTION) {
      out += " handler=";
      out += f->internal_function.handler ? "set" : "null";
      out += "\n";
      return;
    }
    const zend_op_array &a = f->op_array;
    // The compiler shares one op array between a class and the classes that
    // inherit its methods; the image holds a copy for each. So only whether
    // the count is there is compared, not how many share.
    out += " refcount=";
    out += a.refcount && *a.refcount ? "set" : "null";
    out += " last=";
    number((long)a.last);
    out += " size=";
    number((long)a.size);
    out += " T=";
    number((long)a.T);
    out += " brk_cont=";
    number((long)a.last_brk_cont);
    for (zend_uint i = 0; i < a.last_brk_cont; i++) {
      out += ",";
      number(a.brk_cont_array[i].brk);
      out += ":";
      number(a.brk_cont_array[i].cont);
      out += ":";
      number(a.brk_cont_array[i].parent);
    }
    out += " current_brk_cont=";
    number((long)(int)a.current_brk_cont);
    out += " uses_globals=";
    number(a.uses_globals);
    out += " static_variables=";
    table(a.static_variables);
    // Where execution begins: start_op when it is set, else the first op.
    out += " start=";
    number(a.start_op ? (long)(a.start_op - a.opcodes) : 0);
    out += " backpatch_count=";
    number(a.backpatch_count);
    out += " return_reference=";
    number(a.return_reference);
    out += " done_pass_two=";
    number(a.done_pass_two);
    out += " filename=";
    text(a.filename);
    // The reserved slots are not written: the engine's compiler leaves them
    // uninitialised (init_op_array), and only an extension's own slot means
    // anything.
    out += "\n";
    for (zend_uint i = 0; i < a.last; i++) {
      const zend_op &o = a.opcodes[i];
      out += prefix + " op ";
      number((long)i);
      out += " opcode=";
      number(o.opcode);
      out += " ext=";
      number((long)o.extended_value);
      out += " result=";
      operand(o.result);
      out += " op1=";
      operand(o.op1);
      out += " op2=";
      operand(o.op2);
      out += " line=";
      number((long)o.lineno);
      out += "\n";
    }
  }

  HashTable *classes = nullptr;  // the class table the dumped classes are in

  void class_entry(const std::string &prefix, zend_class_entry *ce) {
    out += prefix + " type=";
    number(ce->type);
    out += " name=";
    text(ce->name, ce->name ? ce->name_length : 0);
    out += " name_length=";
    number((long)ce->name_length);
    out += " parent=";
    if (ce->parent) text(ce->parent->name, ce->parent->name_length); else out += "null";
    out += " refcount=";
    if (ce->refcount) number(*ce->refcount); else out += "null";
    out += " constants_updated=";
    number(ce->constants_updated);
    out += " builtin_functions=";
    out += ce->builtin_functions ? "set" : "null";
    out += " handlers=";
    out += ce->handle_function_call ? "1" : "0";
    out += ce->handle_property_get ? "1" : "0";
    out += ce->handle_property_set ? "1" : "0";
    out += "\n" + prefix + " tables properties=";
    destructor(ce->default_properties.pDestructor);
    out += " methods=";
    destructor(ce->function_table.pDestructor);
    out += "\n";
    // A class that inherits a property shares its parent's value; the
    // refcount is written without the other classes that share it.
    for (Bucket *p = ce->default_properties.pListHead; p; p = p->pListNext) {
      zval *property = *(zval **)p->pData;
      unsigned holders = 0;
      for (Bucket *c = classes->pListHead; c; c = c->pListNext) {
        zend_class_entry *other = (zend_class_entry *)c->pData;
        for (Bucket *q = other->default_properties.pListHead; q; q = q->pListNext)
          if (*(zval **)q->pData == property) holders++;
      }
      zval shown = *property;
      if (holders > 1) shown.refcount = (zend_ushort)(shown.refcount - (holders - 1));
      out += prefix + " property ";
      key(p);
      out += " ";
      value(&shown);
      out += "\n";
    }
    for (Bucket *p = ce->function_table.pListHead; p; p = p->pListNext) {
      std::string method = prefix + " method ";
      Dumper k{file, ""};
      k.key(p);
      function(method + k.out, (zend_function *)p->pData);
    }
  }

  void declared(HashTable *class_table, uint class_count, HashTable *functions, uint function_count) {
    classes = class_table;
    Bucket *p = classes->pListHead;
    for (uint i = 0; p && i < class_count; i++) p = p->pListNext;
    for (; p; p = p->pListNext) {
      Dumper k{file, ""};
      k.key(p);
      class_entry("class " + k.out, (zend_class_entry *)p->pData);
    }
    p = functions->pListHead;
    for (uint i = 0; p && i < function_count; i++) p = p->pListNext;
    for (; p; p = p->pListNext) {
      Dumper k{file, ""};
      k.key(p);
      function("function " + k.out, (zend_function *)p->pData);
    }
  }
};

bool write_out(const char *path, const std::string &text) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

void (*engine_execute)(zend_op_array *op_array TSRMLS_DC);
int execute_depth = 0;
int armed_depth = -1;
bool captured = false;
uint armed_classes = 0, armed_functions = 0;
std::string armed_out;

void dumping_execute(zend_op_array *op_array TSRMLS_DC) {
  execute_depth++;
  if (armed_depth >= 0 && execute_depth == armed_depth + 2) {
    armed_depth = -1;
    Dumper d{op_array->filename ? op_array->filename : "", ""};
    d.declared(EG(class_table), armed_classes, EG(function_table), armed_functions);
    d.function("main", (zend_function *)op_array);
    captured = write_out(armed_out.c_str(), d.out);
    // The op array does not run: it returns null, as an empty script does.
    if (EG(return_value_ptr_ptr)) {
      zval *result;
      ALLOC_INIT_ZVAL(result);
      *EG(return_value_ptr_ptr) = result;
    }
  } else {
    engine_execute(op_array TSRMLS_CC);
  }
  execute_depth--;
}

}  // namespace

ZEND_FUNCTION(kestralon_dump_compiled) {
  KESTRALON_DUMP_UNUSED_ARGUMENTS;
  char *source, *target;
  int source_length, target_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, const_cast<char *>("ss"), &source,
                            &source_length, &target, &target_length) == FAILURE)
    return;
  uint classes = zend_hash_num_elements(CG(class_table));
  uint functions = zend_hash_num_elements(CG(function_table));
  zend_file_handle handle;
  memset(&handle, 0, sizeof handle);
  handle.type = ZEND_HANDLE_FILENAME;
  handle.filename = source;
  // What the command-line interpreter runs of a file: a first line that
  // begins with "#" is left out (up to the first CR or LF, CR LF as one), and
  // the rest starts at line 2.
  FILE *fp = fopen(source, "rb");
  if (!fp) RETURN_FALSE;
  int c = fgetc(fp);
  if (c == '#') {
    do c = fgetc(fp); while (c != EOF && c != '\n' && c != '\r');
    if (c == '\r' && (c = fgetc(fp)) != '\n' && c != EOF) ungetc(c, fp);
    handle.type = ZEND_HANDLE_FP;
    handle.handle.fp = fp;
    handle.opened_path = estrdup(source);
    CG(zend_lineno) = -2;
  } else {
    fclose(fp);
  }
  zend_op_array *main = compile_file(&handle, ZEND_INCLUDE TSRMLS_CC);
  if (!main) RETURN_FALSE;
  zend_destroy_file_handle(&handle TSRMLS_CC);

  // The same forms as the encoder writes.
  unsigned line = 0;
  bool paired = compile_to_image_form(main, CG(function_table), functions, CG(class_table), classes,
                                      &line TSRMLS_CC);
  HashTable *tables[] = {CG(class_table), CG(function_table)};
  uint before[] = {classes, functions};

  Dumper d{main->filename ? main->filename : "", ""};
  d.declared(CG(class_table), classes, CG(function_table), functions);
  d.function("main", (zend_function *)main);
  bool written = paired && write_out(target, d.out);

  for (int t = 0; t < 2; t++) {
    std::string keys;
    Bucket *p = tables[t]->pListHead;
    for (uint i = 0; p && i < before[t]; i++) p = p->pListNext;
    while (p) {
      Bucket *next = p->pListNext;
      zend_hash_del(tables[t], p->arKey, p->nKeyLength);
      p = next;
    }
  }
  destroy_op_array(main);
  efree(main);
  RETURN_BOOL(written);
}

ZEND_FUNCTION(kestralon_dump_arm) {
  KESTRALON_DUMP_UNUSED_ARGUMENTS;
  char *target;
  int target_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, const_cast<char *>("s"), &target,
                            &target_length) == FAILURE)
    return;
  armed_out.assign(target, (size_t)target_length);
  armed_classes = zend_hash_num_elements(EG(class_table));
  armed_functions = zend_hash_num_elements(EG(function_table));
  armed_depth = execute_depth;
  captured = false;
  RETURN_TRUE;
}

ZEND_FUNCTION(kestralon_dump_captured) {
  KESTRALON_DUMP_UNUSED_ARGUMENTS;
  RETURN_BOOL(captured);
}

namespace {

int dump_startup(INIT_FUNC_ARGS) {
  (void)type;
  (void)module_number;
  (void)tsrm_ls;
  engine_execute = zend_execute;
  zend_execute = dumping_execute;
  return SUCCESS;
}

int dump_shutdown(SHUTDOWN_FUNC_ARGS) {
  (void)type;
  (void)module_number;
  (void)tsrm_ls;
  zend_execute = engine_execute;
  return SUCCESS;
}

zend_function_entry dump_functions[] = {
    {const_cast<char *>("kestralon_dump_compiled"), ZEND_FN(kestralon_dump_compiled), nullptr},
    {const_cast<char *>("kestralon_dump_arm"), ZEND_FN(kestralon_dump_arm), nullptr},
    {const_cast<char *>("kestralon_dump_captured"), ZEND_FN(kestralon_dump_captured), nullptr},
    {nullptr, nullptr, nullptr},
};

zend_module_entry dump_module_entry = {
    STANDARD_MODULE_HEADER,
    const_cast<char *>("kestralon_dump"),
    dump_functions,
    dump_startup, dump_shutdown, nullptr, nullptr, nullptr,
    const_cast<char *>("1"),
    STANDARD_MODULE_PROPERTIES,
};

}  // namespace

extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void) { return &dump_module_entry; }
