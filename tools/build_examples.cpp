// Builds the encoded examples under the build's key: for each example the
// compiled form of examples/NAME/source.php, as the host's compiler leaves it
// (classes and functions bound at compile time, their declaring ops turned
// into NOPs, every op array closed by its RETURN), sealed into a payload and
// written as the stub OUTPUT_DIR/NAME.php. The template example also gets
// its encoded template.
//
//   kestralon_build_examples OUTPUT_DIR SOURCE_DIR
//
// SOURCE_DIR is the examples/ folder, from which the template's text is read.
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"
#include "tests/support/template_writer.h"

namespace {

const std::string base_key = KESTRALON_BASE_KEY_TEXT;

// Marks and kinds that the host's compiler writes into ops.
constexpr uint32_t ext_type_unused = 1;         // result.u.EA.type: nobody reads the result
constexpr uint32_t member_func_call = 1;        // INIT_FCALL_BY_NAME: a method
constexpr uint32_t ctor_call = 2;               // INIT_FCALL_BY_NAME: the constructor after NEW
constexpr uint32_t arg_compile_time_bound = 2;  // SEND_VAR_NO_REF: the callee was known

// ---------------------------------------------------------------- operands
Operand str(std::string_view text) { return operand_const(value_string(text)); }
Operand num(int32_t number) { return operand_const(value_long(number)); }
Operand dbl(double number) { return operand_const(value_double(number)); }
Operand null_const() { return operand_const(value_null()); }
Operand file_name_const() { return operand_const(value_file_name()); }
Operand var(uint32_t n) { return operand_var(n); }
Operand unused_var(uint32_t n) { return operand_var(n, ext_type_unused); }
Operand tmp(uint32_t n) { return operand_tmp(n); }
Operand unused(uint32_t n = 0) { return operand_unused(n); }

// ---------------------------------------------------------------- ops
OpRecord op(unsigned opcode, uint32_t line, Operand result, Operand op1, Operand op2,
            uint32_t extended_value = 0) {
  return OpRecord{.opcode = opcode, .extended_value = extended_value, .result = result,
                  .op1 = op1, .op2 = op2, .lineno = line};
}

OpRecord nop(uint32_t line) { return op(ZEND_NOP, line, unused(), unused(), unused()); }
OpRecord echo(uint32_t line, Operand what) { return op(ZEND_ECHO, line, unused(), what, unused()); }
OpRecord ret(uint32_t line, Operand what) { return op(ZEND_RETURN, line, unused(), what, unused()); }
// A simple-variable fetch: op2 holds the fetch type.
OpRecord fetch(unsigned opcode, uint32_t line, uint32_t result, std::string_view name,
               uint32_t fetch_type = ZEND_FETCH_LOCAL) {
  return op(opcode, line, var(result), str(name), unused(fetch_type));
}
OpRecord fetch_w(uint32_t line, uint32_t result, std::string_view name,
                 uint32_t fetch_type = ZEND_FETCH_LOCAL) {
  return fetch(ZEND_FETCH_W, line, result, name, fetch_type);
}
OpRecord fetch_r(uint32_t line, uint32_t result, std::string_view name) {
  return fetch(ZEND_FETCH_R, line, result, name);
}
// An assignment whose value nobody reads (a statement of its own).
OpRecord assign(uint32_t line, uint32_t result, Operand variable, Operand value) {
  return op(ZEND_ASSIGN, line, unused_var(result), variable, value);
}
// Arguments: op2 holds the argument's number; extended_value says whether
// the callee was known when the call was compiled.
OpRecord send(unsigned opcode, uint32_t line, Operand value, uint32_t number, bool callee_known) {
  return op(opcode, line, unused(), value, unused(number),
            callee_known ? ZEND_DO_FCALL : ZEND_DO_FCALL_BY_NAME);
}
// A parameter: the fetch of its variable, then its receive.
std::vector<OpRecord> receive(uint32_t line, uint32_t var_number, std::string_view name,
                              int32_t position) {
  return {fetch_w(line, var_number, name),
          op(ZEND_RECV, line, var(var_number), num(position), unused())};
}

template <class... Parts>
std::vector<OpRecord> ops(Parts &&...parts) {
  std::vector<OpRecord> all;
  auto add = [&all](auto &&part) {
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, OpRecord>) {
      all.push_back(part);
    } else {
      all.insert(all.end(), part.begin(), part.end());
    }
  };
  (add(parts), ...);
  return all;
}

FunctionRecord function(std::string name, uint32_t T, std::vector<OpRecord> body) {
  return FunctionRecord{.name = std::move(name), .ops = std::move(body), .T = T};
}

FunctionRecord main_op_array(uint32_t T, std::vector<OpRecord> body) {
  return FunctionRecord{.ops = std::move(body), .T = T};
}

// ---------------------------------------------------------------- the examples
// echo "Hello, world!\n";
ImageRecord hello() {
  return {.main = main_op_array(0, ops(echo(2, str("Hello, world!\n")), ret(3, num(1))))};
}

ImageRecord functions() {
  FunctionRecord add = function(
      "add", 5,
      ops(receive(2, 0, "a", 1), receive(2, 1, "b", 2), fetch_r(4, 2, "a"), fetch_r(4, 3, "b"),
          op(ZEND_ADD, 4, tmp(4), var(2), var(3)), ret(4, tmp(4)), ret(5, null_const())));
  FunctionRecord greet = function(
      "greet", 7,
      ops(receive(7, 0, "name", 1), fetch_w(7, 1, "greeting"),
          op(ZEND_RECV_INIT, 7, var(1), num(2), str("Hello")), fetch_r(9, 2, "greeting"),
          op(ZEND_CONCAT, 9, tmp(3), var(2), str(", ")), fetch_r(9, 4, "name"),
          op(ZEND_CONCAT, 9, tmp(5), tmp(3), var(4)), op(ZEND_CONCAT, 9, tmp(6), tmp(5), str("!")),
          ret(9, tmp(6)), ret(10, null_const())));
  auto call = [](uint32_t line, uint32_t result, std::string_view name, int32_t argc) {
    return op(ZEND_DO_FCALL, line, var(result), str(name), unused(), static_cast<uint32_t>(argc));
  };
  FunctionRecord main = main_op_array(
      10,
      ops(nop(2), nop(7),
          // $sum = add(2, 3);
          send(ZEND_SEND_VAL, 12, num(2), 1, true), send(ZEND_SEND_VAL, 12, num(3), 2, true),
          call(12, 1, "add", 2), fetch_w(12, 0, "sum"), assign(12, 2, var(0), var(1)),
          // echo "2 + 3 = ", $sum, "\n";
          echo(13, str("2 + 3 = ")), fetch_r(13, 3, "sum"), echo(13, var(3)), echo(13, str("\n")),
          // echo 'add($sum, 10) = ', add($sum, 10), "\n";
          echo(14, str("add($sum, 10) = ")), fetch_r(14, 4, "sum"),
          send(ZEND_SEND_VAR, 14, var(4), 1, true), send(ZEND_SEND_VAL, 14, num(10), 2, true),
          call(14, 5, "add", 2), echo(14, var(5)), echo(14, str("\n")),
          // echo greet("Kestralon"), "\n";
          send(ZEND_SEND_VAL, 15, str("Kestralon"), 1, true), call(15, 6, "greet", 1),
          echo(15, var(6)), echo(15, str("\n")),
          // echo greet("world", "Goodbye"), "\n";
          send(ZEND_SEND_VAL, 16, str("world"), 1, true),
          send(ZEND_SEND_VAL, 16, str("Goodbye"), 2, true), call(16, 7, "greet", 2),
          echo(16, var(7)), echo(16, str("\n")),
          // echo strtoupper(greet("loud")), "\n";
          send(ZEND_SEND_VAL, 17, str("loud"), 1, true), call(17, 8, "greet", 1),
          op(ZEND_SEND_VAR_NO_REF, 17, unused(), var(8), unused(1), arg_compile_time_bound),
          call(17, 9, "strtoupper", 1), echo(17, var(9)), echo(17, str("\n")), ret(18, num(1))));
  return {.functions = {{key("add"), add}, {key("greet"), greet}}, .main = main};
}

ImageRecord classes() {
  // The method call $object->name(): the object's fetch and the property
  // fetch that the compiler turned into the call's start; the call's value
  // lands in `result`.
  auto method_call = [](uint32_t line, uint32_t object_var, std::string_view object,
                        uint32_t property_var, std::string_view method, uint32_t result) {
    return ops(fetch_w(line, object_var, object),
               op(ZEND_INIT_FCALL_BY_NAME, line, var(property_var), var(object_var), str(method),
                  member_func_call),
               op(ZEND_DO_FCALL_BY_NAME, line, var(result), var(property_var), unused(), 0));
  };
  // new Class(argument) into the temporary `object`, then the constructor
  // call, skipped when the class has none; `after` is the op after the call.
  auto new_object = [](uint32_t line, uint32_t object, std::string_view class_name,
                       std::string_view argument, uint32_t ctor_result, uint32_t after) {
    return ops(op(ZEND_NEW, line, var(object), str(class_name), unused()),
               op(ZEND_JMP_NO_CTOR, line, unused(), var(object), unused(after)),
               op(ZEND_INIT_FCALL_BY_NAME, line, unused(), var(object), str(class_name),
                  member_func_call | ctor_call),
               send(ZEND_SEND_VAL, line, str(argument), 1, false),
               op(ZEND_DO_FCALL_BY_NAME, line, unused_var(ctor_result), str(class_name), unused(),
                  1));
  };

  FunctionRecord animal_ctor = function(
      "animal", 5,
      ops(receive(6, 0, "name", 1), fetch_r(8, 3, "name"), fetch_w(8, 1, "this"),
          op(ZEND_FETCH_OBJ_W, 8, var(2), var(1), str("name")), assign(8, 4, var(2), var(3)),
          ret(9, null_const())));
  FunctionRecord animal_describe = function(
      "describe", 7,
      ops(fetch_r(13, 0, "this"), op(ZEND_FETCH_OBJ_R, 13, var(1), var(0), str("name")),
          op(ZEND_CONCAT, 13, tmp(2), var(1), str(" says ")),
          method_call(13, 3, "this", 4, "sound", 5), op(ZEND_CONCAT, 13, tmp(6), tmp(2), var(5)),
          ret(13, tmp(6)), ret(14, null_const())));
  FunctionRecord animal_sound =
      function("sound", 0, ops(ret(18, str("...")), ret(19, null_const())));
  FunctionRecord dog_sound = function("sound", 0, ops(ret(26, str("Woof")), ret(27, null_const())));
  // parent::describe() names the parent class itself.
  FunctionRecord dog_describe = function(
      "describe", 2,
      ops(op(ZEND_INIT_FCALL_BY_NAME, 31, unused(), str("animal"), str("describe"),
             member_func_call),
          op(ZEND_DO_FCALL_BY_NAME, 31, var(0), str("describe"), unused(), 0),
          op(ZEND_CONCAT, 31, tmp(1), var(0), str("!")), ret(31, tmp(1)), ret(32, null_const())));

  std::vector<TableEntry> properties = {element(key("name"), value_string("nobody"))};
  ClassRecord animal{.name = "animal",
                     .default_properties = properties,
                     .methods = {{key("animal"), animal_ctor},
                                 {key("describe"), animal_describe},
                                 {key("sound"), animal_sound}}};
  // A class declared with a known parent starts from copies of the parent's
  // methods and properties; its own methods replace those of the same name,
  // and the parent's constructor becomes its own under its name.
  ClassRecord dog{.name = "dog",
                  .parent = "animal",
                  .default_properties = properties,
                  .methods = {{key("animal"), animal_ctor},
                              {key("describe"), dog_describe},
                              {key("sound"), dog_sound},
                              {key("dog"), animal_ctor}}};

  FunctionRecord main = main_op_array(
      14, ops(nop(3), nop(22),
              // $pet = new Animal("Generic");
              new_object(35, 1, "Animal", "Generic", 2, 7), fetch_w(35, 0, "pet"),
              assign(35, 3, var(0), var(1)),
              // echo $pet->describe(), "\n";
              method_call(36, 4, "pet", 5, "describe", 6), echo(36, var(6)), echo(36, str("\n")),
              // $dog = new Dog("Rex");
              new_object(37, 8, "Dog", "Rex", 9, 19), fetch_w(37, 7, "dog"),
              assign(37, 10, var(7), var(8)),
              // echo $dog->describe(), "\n";
              method_call(38, 11, "dog", 12, "describe", 13), echo(38, var(13)),
              echo(38, str("\n")), ret(39, num(1))));
  return {.classes = {{key("animal"), animal}, {key("dog"), dog}}, .main = main};
}

ImageRecord statics() {
  // static $count = 0; binds the local to the function's static variable.
  FunctionRecord counter = function(
      "counter", 5,
      ops(fetch_w(4, 0, "count", ZEND_FETCH_STATIC), fetch_w(4, 1, "count"),
          op(ZEND_ASSIGN_REF, 4, unused(0), var(1), var(0)),
          fetch(ZEND_FETCH_RW, 5, 2, "count"), op(ZEND_POST_INC, 5, tmp(3), var(2), unused()),
          op(ZEND_FREE, 5, unused(), tmp(3), unused()), fetch_r(6, 4, "count"), ret(6, var(4)),
          ret(7, null_const())));
  counter.static_variables = {element(key("count"), value_long(0))};
  counter.ops[2].result.ea_type = ext_type_unused;
  auto call = [](uint32_t result) {
    return op(ZEND_DO_FCALL, 9, var(result), str("counter"), unused(), 0);
  };
  FunctionRecord main = main_op_array(
      3, ops(nop(2), call(0), echo(9, var(0)), echo(9, str(" ")), call(1), echo(9, var(1)),
             echo(9, str(" ")), call(2), echo(9, var(2)), echo(9, str("\n")), ret(10, num(1))));
  return {.functions = {{key("counter"), counter}}, .main = main};
}

// __FILE__ is stored as the current file name, which the loader replaces by
// the name of the running script.
ImageRecord filename() {
  FunctionRecord main = main_op_array(
      4, ops(echo(2, str("This script is ")), echo(2, file_name_const()), echo(2, str("\n")),
             fetch_w(3, 0, "name"), assign(3, 1, var(0), file_name_const()),
             echo(4, str("Its name has ")), fetch_r(4, 2, "name"),
             send(ZEND_SEND_VAR, 4, var(2), 1, true),
             op(ZEND_DO_FCALL, 4, var(3), str("strlen"), unused(), 1), echo(4, var(3)),
             echo(4, str(" characters\n")), ret(5, num(1))));
  return {.main = main};
}

// $result = name(argument); for a function that was unknown when the script
// was compiled.
std::vector<OpRecord> assign_dynamic_call(uint32_t line, uint32_t variable,
                                          std::string_view variable_name,
                                          std::string_view function_name,
                                          std::string_view argument) {
  return ops(op(ZEND_INIT_FCALL_BY_NAME, line, unused(), unused(), str(function_name), 0),
             send(ZEND_SEND_VAL, line, str(argument), 1, false),
             op(ZEND_DO_FCALL_BY_NAME, line, var(variable + 1), str(function_name), unused(), 1),
             fetch_w(line, variable, variable_name),
             assign(line, variable + 2, var(variable), var(variable + 1)));
}

ImageRecord template_script() {
  FunctionRecord main = main_op_array(
      4, ops(assign_dynamic_call(2, 0, "page", "kestralon_load_file", "greeting.tpl"),
             fetch_r(3, 3, "page"), echo(3, var(3)), ret(4, num(1))));
  return {.main = main};
}

ImageRecord nested_inner() {
  return {.main = main_op_array(
              0, ops(echo(2, str("inner: running\n")), ret(3, num(42)), ret(4, num(1))))};
}

// The second load takes its payload from a variable, which keeps its text:
// the argument is shared with the variable, so the loader decodes a copy.
ImageRecord nested_outer(const std::string &inner_payload) {
  FunctionRecord main = main_op_array(
      11, ops(echo(2, str("outer: before\n")),
              assign_dynamic_call(3, 0, "result", "kestralon_load", inner_payload),
              echo(4, str("outer: inner returned ")), fetch_r(4, 3, "result"), echo(4, var(3)),
              echo(4, str("\n")),
              // $payload = '...'; kestralon_load($payload);
              fetch_w(5, 4, "payload"), assign(5, 5, var(4), str(inner_payload)),
              op(ZEND_INIT_FCALL_BY_NAME, 6, unused(), unused(), str("kestralon_load"), 0),
              fetch_r(6, 6, "payload"), send(ZEND_SEND_VAR, 6, var(6), 1, false),
              op(ZEND_DO_FCALL_BY_NAME, 6, unused_var(7), str("kestralon_load"), unused(), 1),
              // echo "outer: payload kept ", $payload == '...', "\n";
              echo(7, str("outer: payload kept ")), fetch_r(7, 8, "payload"),
              op(ZEND_IS_EQUAL, 7, tmp(9), var(8), str(inner_payload)), echo(7, tmp(9)),
              echo(7, str("\n")), ret(8, num(1))));
  return {.main = main};
}

// Keyed and keyless foreach loops, in the pair form: each ZEND_FE_FETCH
// yields the [value, key] pair, whose elements ZEND_FETCH_DIM_TMP_VAR takes.
ImageRecord foreach_loops() {
  auto dim = [](uint32_t line, uint32_t result, uint32_t pair, int32_t index) {
    return op(ZEND_FETCH_DIM_TMP_VAR, line, var(result), tmp(pair), num(index));
  };
  FunctionRecord main = main_op_array(
      21,
      ops(// $colours = array("red", "green", "blue");
          op(ZEND_INIT_ARRAY, 2, tmp(1), str("red"), unused()),
          op(ZEND_ADD_ARRAY_ELEMENT, 2, tmp(1), str("green"), unused()),
          op(ZEND_ADD_ARRAY_ELEMENT, 2, tmp(1), str("blue"), unused()), fetch_w(2, 0, "colours"),
          assign(2, 2, var(0), tmp(1)),
          // foreach ($colours as $colour) echo $colour, "\n";
          fetch_w(3, 3, "colours"), op(ZEND_FE_RESET, 3, var(4), var(3), unused(), 1),
          op(ZEND_FE_FETCH, 3, tmp(5), var(4), unused(16)), fetch_w(3, 6, "colour"),
          dim(3, 7, 5, 0), assign(3, 8, var(6), var(7)),
          op(ZEND_FREE, 3, unused(), tmp(5), unused()), fetch_r(4, 9, "colour"),
          echo(4, var(9)), echo(4, str("\n")), op(ZEND_JMP, 5, unused(), unused(7), unused()),
          op(ZEND_SWITCH_FREE, 5, unused(), var(4), unused(), 1),
          // foreach ($colours as $number => $colour) echo $number, ": ", $colour, "\n";
          fetch_w(6, 10, "colours"), op(ZEND_FE_RESET, 6, var(11), var(10), unused(), 1),
          op(ZEND_FE_FETCH, 6, tmp(12), var(11), unused(34)), fetch_w(6, 13, "number"),
          fetch_w(6, 14, "colour"), dim(6, 15, 12, 0), dim(6, 16, 12, 1),
          assign(6, 17, var(14), var(15)), assign(6, 18, var(13), var(16)),
          op(ZEND_FREE, 6, unused(), tmp(12), unused()), fetch_r(7, 19, "number"),
          echo(7, var(19)), echo(7, str(": ")), fetch_r(7, 20, "colour"), echo(7, var(20)),
          echo(7, str("\n")), op(ZEND_JMP, 8, unused(), unused(19), unused()),
          op(ZEND_SWITCH_FREE, 8, unused(), var(11), unused(), 1), ret(9, num(1))));
  main.brk_cont = {{.brk = 16, .cont = 7, .parent = -1}, {.brk = 34, .cont = 19, .parent = -1}};
  return {.main = main};
}

// Doubles as the host's string conversion prints them: exponent forms,
// infinities and NaN, and a sum that rounds differently at 53-bit and at
// 64-bit x87 precision: 1 + (2^-53 + 2^-64) is 1 + 2^-52 when rounded once,
// but 1 when rounded first to 64 bits and then to a double.
ImageRecord doubles() {
  FunctionRecord main = main_op_array(
      14,
      ops(// echo 1e25, " ", 1.5e-7, "\n";
          echo(2, dbl(1e25)), echo(2, str(" ")), echo(2, dbl(1.5e-7)), echo(2, str("\n")),
          // $inf = 1e300 * 1e300;
          op(ZEND_MUL, 3, tmp(1), dbl(1e300), dbl(1e300)), fetch_w(3, 0, "inf"),
          assign(3, 2, var(0), tmp(1)),
          // echo $inf, " ", -$inf, " ", $inf - $inf, "\n";
          fetch_r(4, 3, "inf"), echo(4, var(3)), echo(4, str(" ")), fetch_r(4, 4, "inf"),
          op(ZEND_SUB, 4, tmp(5), num(0), var(4)), echo(4, tmp(5)), echo(4, str(" ")),
          fetch_r(4, 6, "inf"), fetch_r(4, 7, "inf"), op(ZEND_SUB, 4, tmp(8), var(6), var(7)),
          echo(4, tmp(8)), echo(4, str("\n")),
          // echo (1.0 + (1 / 9007199254740992.0 + 1 / 18446744073709551616.0)) - 1.0, "\n";
          op(ZEND_DIV, 5, tmp(9), num(1), dbl(9007199254740992.0)),
          op(ZEND_DIV, 5, tmp(10), num(1), dbl(18446744073709551616.0)),
          op(ZEND_ADD, 5, tmp(11), tmp(9), tmp(10)), op(ZEND_ADD, 5, tmp(12), dbl(1.0), tmp(11)),
          op(ZEND_SUB, 5, tmp(13), tmp(12), dbl(1.0)), echo(5, tmp(13)), echo(5, str("\n")),
          ret(6, num(1))));
  return {.main = main};
}

ImageRecord ksinfo() {
  return {.main = main_op_array(
              0, ops(echo(2, str("Hello with the diagnostic comment\n")), ret(3, num(1))))};
}

// ---------------------------------------------------------------- output
std::string seal(const ImageRecord &image, Bytes inner = Records().end().bytes,
                 Packing packing = Packing::stored) {
  Payload payload;
  payload.inner = std::move(inner);
  payload.image = encode_image(image);
  payload.packing = packing;
  return seal_payload(payload, base_key);
}

void write_script(const std::string &dir, const std::string &name, const std::string &payload) {
  Stub stub;
  stub.payload = payload;
  write_file(dir + "/" + name + ".php", write_stub(stub));
}

bool read_text(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s OUTPUT_DIR SOURCE_DIR\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  const std::string sources = argv[2];

  write_script(out, "hello", seal(hello()));
  write_script(out, "functions", seal(functions(), Records().end().bytes, Packing::lzo1x_999));
  write_script(out, "classes", seal(classes(), Records().end().bytes, Packing::lzo1x_999));
  write_script(out, "statics", seal(statics()));
  write_script(out, "filename", seal(filename()));
  write_script(out, "foreach", seal(foreach_loops(), Records().end().bytes, Packing::lzo1x_1));

  // The template script carries its own template key; its template is
  // encrypted under that key.
  const std::string template_key = "Kestralon example templates";
  std::string template_text;
  if (!read_text(sources + "/template/greeting.html", template_text)) {
    fprintf(stderr, "%s: cannot read %s/template/greeting.html\n", argv[0], sources.c_str());
    return 1;
  }
  write_script(out, "template",
               seal(template_script(), Records().template_key(template_key).end().bytes));
  Template encoded_template;
  encoded_template.text = template_text;
  write_file(out + "/greeting.tpl", write_template(encoded_template, template_key));

  write_script(out, "doubles", seal(doubles()));
  write_script(out, "nested",
               seal(nested_outer(seal(nested_inner(), Records().end().bytes, Packing::lzo1x_1))));

  Bytes diagnostic_header = Records()
                                .signature("Kestralon example builder")
                                // Days of two digits: runtimes differ in how they pad one.
                                .registration_date(1768210200)  // Mon Jan 12 09:30:00 2026 UTC
                                .encoding_date(1784116800)      // Wed Jul 15 12:00:00 2026 UTC
                                .end()
                                .bytes;
  write_script(out, "ksinfo", seal(ksinfo(), diagnostic_header));
  return 0;
}
