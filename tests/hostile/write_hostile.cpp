// Writes the hostile images of tests/hostile/run.py as encoded scripts:
//
//   hostile-write-scripts OUTPUT_DIR
//   hostile-write-scripts --worst OUTPUT_DIR   (the worst cases of work, below)
//
// Each case is one image (or payload) that reaches the engine with something
// its compiler never writes, built with tests/support's writer and sealer
// under the build's key. OUTPUT_DIR gets NAME.php for each case and
// cases.txt, one line per case: NAME HOST QUERY, where HOST is "asan" (the
// php-cgi under AddressSanitizer) or "2g" (the php-cgi without it, in an
// address space of 2 GiB, as a 32-bit Windows process has) and QUERY the
// request's query string ("-" for none). A case whose fault is that code of
// the image ran where it must not prints a line that begins with
// "KESTRALON-FAULT".
#include <stdio.h>

#include <string>
#include <vector>

#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

namespace {

const std::string build_key = KESTRALON_BASE_KEY_TEXT;

// The engine's numbers (Zend/zend_compile.h of PHP 4.3.11).
constexpr uint32_t unused_result = 1;   // EXT_TYPE_UNUSED
constexpr uint32_t fetch_local = 1;     // ZEND_FETCH_LOCAL
constexpr uint32_t declare_class = 1, declare_function = 2, declare_inherited_class = 3;

OpRecord op(unsigned opcode, Operand result = {}, Operand op1 = {}, Operand op2 = {},
            uint32_t extended_value = 0) {
  return OpRecord{.opcode = opcode, .extended_value = extended_value, .result = result,
                  .op1 = op1, .op2 = op2, .lineno = 2};
}
Operand str(std::string_view text) { return operand_const(value_string(text)); }
Operand num(int32_t number) { return operand_const(value_long(number)); }
Operand var_unused(uint32_t n) { return operand_var(n, unused_result); }
OpRecord ret() { return op(ZEND_RETURN, {}, num(1)); }
OpRecord echo(std::string_view text) { return op(ZEND_ECHO, {}, str(text)); }
std::string with_zero(std::string_view name) { return std::string(name) + '\0'; }

// A user function that prints a line and returns.
FunctionRecord printing(std::string name, std::string_view text) {
  return FunctionRecord{.name = std::move(name), .ops = {echo(text), op(ZEND_RETURN, {}, operand_const(value_null()))}};
}

// $o = new CLASS; (no constructor) then `tail`.
std::vector<OpRecord> new_object(std::string_view class_name, uint32_t first_var,
                                 std::vector<OpRecord> tail) {
  uint32_t v = first_var;
  std::vector<OpRecord> ops = {
      op(ZEND_NEW, operand_var(v), str(class_name)),
      op(ZEND_JMP_NO_CTOR, {}, operand_var(v), operand_unused(4)),
      op(ZEND_INIT_FCALL_BY_NAME, {}, operand_var(v), str(class_name), 1 /* ZEND_CTOR_CALL */),
      op(ZEND_DO_FCALL_BY_NAME, var_unused(v + 1)),
      op(ZEND_FETCH_W, operand_var(v + 2), str("o"), operand_unused(fetch_local)),
      op(ZEND_ASSIGN, var_unused(v + 3), operand_var(v + 2), operand_var(v)),
  };
  ops.insert(ops.end(), tail.begin(), tail.end());
  return ops;
}

struct Case {
  std::string name;
  std::string host = "asan";
  std::string query = "-";
  std::string text;  // the encoded script
};

std::string script(const Bytes &image, std::string code = "") {
  Payload payload;
  payload.image = image;
  Stub stub;
  stub.code = std::move(code);
  stub.payload = seal_payload(payload, build_key);
  return write_stub(stub);
}

std::string script(const ImageRecord &image, std::string code = "") { return script(encode_image(image), std::move(code)); }

std::vector<Case> cases() {
  std::vector<Case> all;
  FunctionRecord left = printing("kestralon_left", "KESTRALON-FAULT: a function of an earlier request ran\n");

  // The control: a valid image that declares a function and a class.
  all.push_back({"control", "asan", "-",
                 script(ImageRecord{.classes = {{key("kestralon_left_class"), ClassRecord{.name = "kestralon_left_class"}}},
                                    .functions = {{key("kestralon_left"), left}},
                                    .main = FunctionRecord{.ops = {echo("control ran\n"), ret()}}})});

  // Point 1: an internal function record after a user function. The request
  // end removes user functions from the end backwards and stops at the first
  // internal one (Zend/zend_execute_API.c 199-200): kestralon_left outlives
  // its request with its op array freed.
  all.push_back({"internal-function-record", "asan", "-",
                 script(ImageRecord{.functions = {{key("kestralon_left"), left},
                                                  {key("kestralon_internal"), FunctionRecord{.type = 1, .name = "kestralon_internal"}}},
                                    .main = FunctionRecord{.ops = {echo("loaded\n"), ret()}}})});

  // Point 1: DECLARE of a class under a new name, op1 naming the internal
  // stdclass: the alias is an internal class at the end of the class table,
  // and the user class before it outlives the request.
  all.push_back({"declare-internal-class", "asan", "-",
                 script(ImageRecord{.classes = {{key("kestralon_left_class"), ClassRecord{.name = "kestralon_left_class",
                                                                                          .methods = {{key("m"), left}}}}},
                                    .main = FunctionRecord{.ops = {op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, str(with_zero("stdclass")),
                                                                      str("kestralon_alias_class"), declare_class),
                                                                   echo("loaded\n"), ret()}}})});

  // Point 1: DECLARE of a function whose op1 names the internal strlen: the
  // engine copies the internal record and writes into it as into an op
  // array (zend_compile.c 1171-1189).
  all.push_back({"declare-internal-function", "asan", "-",
                 script(ImageRecord{.functions = {{key("kestralon_left"), left}},
                                    .main = FunctionRecord{.ops = {op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, str(with_zero("strlen")),
                                                                      str("kestralon_alias"), declare_function),
                                                                   echo("loaded\n"), ret()}}})});

  // Point 1: an inherited declaration whose parent is the class itself:
  // is_subclass_of then walks the parent chain forever.
  all.push_back({"own-parent", "asan", "-",
                 script(ImageRecord{.classes = {{key("a"), ClassRecord{.name = "a"}}},
                                    .main = FunctionRecord{
                                        .ops = [] {
                                          std::vector<OpRecord> ops = {op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, str(with_zero("a")),
                                                                          str("a:b"), declare_inherited_class)};
                                          std::vector<OpRecord> call = new_object("b", 0, {
                                              op(ZEND_FETCH_R, operand_var(4), str("o"), operand_unused(fetch_local)),
                                              op(ZEND_SEND_VAR, {}, operand_var(4), operand_unused(1), ZEND_DO_FCALL),
                                              op(ZEND_SEND_VAL, {}, str("zz"), operand_unused(2), ZEND_DO_FCALL),
                                              op(ZEND_DO_FCALL, var_unused(5), str("is_subclass_of"), {}, 2),
                                              echo("KESTRALON-FAULT: a class is its own parent\n"), ret()});
                                          for (OpRecord &o : call) {
                                            if (o.opcode == ZEND_JMP_NO_CTOR) o.op2.var += 1;
                                          }
                                          ops.insert(ops.end(), call.begin(), call.end());
                                          return ops;
                                        }(),
                                        .T = 6}})});

  // Point 2: a string constant typed with the 0x80 mark, assigned to a
  // variable: the copy keeps the constant's buffer (_zval_copy_ctor switches
  // on the whole type byte, zend_variables.c 91) and both are freed
  // (_zval_dtor masks the mark, zend_variables.c 40).
  all.push_back({"marked-string", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_FETCH_W, operand_var(0), str("x"), operand_unused(fetch_local)),
                                                op(ZEND_ASSIGN, var_unused(1), operand_var(0), operand_const(value_string("marked", 0x83))),
                                                echo("loaded\n"), ret()},
                                        .T = 2}})});

  // Point 2: a constant of type 8 (a constant's name) as ECHO's operand.
  all.push_back({"constant-name-operand", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_ECHO, {}, operand_const(value_constant("E_ALL"))),
                                                op(ZEND_ECHO, {}, operand_const(value_array({element(key("a"), value_long(1))}, 9))),
                                                ret()}}})});

  // Point 2: a default property with the reference count 0xFFFF: the
  // object's copy makes it wrap to 0 in 16 bits, and the value is freed
  // while the class still holds it.
  all.push_back({"refcount-wrap", "asan", "-",
                 script(ImageRecord{.classes = {{key("kestralon_counted"),
                                                 ClassRecord{.name = "kestralon_counted",
                                                             .default_properties = {element(key("p"), value_string("shared text"), 0, 0xFFFF)}}}},
                                    .main = FunctionRecord{
                                        .ops = new_object("kestralon_counted", 0, {
                                            op(ZEND_FETCH_R, operand_var(4), str("o"), operand_unused(fetch_local)),
                                            op(ZEND_FETCH_OBJ_R, operand_var(5), operand_var(4), str("p")),
                                            op(ZEND_ECHO, {}, operand_var(5)),
                                            ret()}),
                                        .T = 6}})});

  // Point 2: a constant where JMP_NO_CTOR expects the object's temporary:
  // the engine takes the double's bits as a pointer.
  all.push_back({"jmp-no-ctor-constant", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_JMP_NO_CTOR, {}, operand_const(value_double(1e-300)), operand_unused(1)), ret()}}})});

  // Point 2: ECHO of an unused operand.
  all.push_back({"echo-unused", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{.ops = {op(ZEND_ECHO, {}, operand_unused()), ret()}}})});

  // Operands the executor reads as values and uses without a test for null
  // (found by the real-engine fuzzer): UNSET_VAR of an unused operand, an
  // array element that is unused.
  all.push_back({"unset-unused", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{.ops = {op(ZEND_UNSET_VAR, {}, operand_unused()), ret()}}})});
  all.push_back({"array-element-unused", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_INIT_ARRAY, operand_tmp(0), num(1)),
                                                op(ZEND_ADD_ARRAY_ELEMENT, operand_tmp(0), operand_unused()),
                                                op(ZEND_FREE, {}, operand_tmp(0)), ret()},
                                        .T = 1}})});
  // A slot fetched for writing read as a value: FETCH_W leaves var.ptr as
  // the op before it left it, here the object of a NEW whose slot the
  // assignment released.
  all.push_back({"write-fetch-read", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = new_object("stdclass", 0,
                                                          {op(ZEND_FETCH_W, operand_var(0), str("p"), operand_unused(fetch_local)),
                                                           op(ZEND_ECHO, {}, operand_var(0)), ret()}),
                                        .T = 4}})});

  // Point 3: T = 0x20000000: the block of temporaries wraps in the
  // allocator's 31-bit size field on a 64-bit host (zend_alloc.h 47).
  all.push_back({"temporaries-wrap", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), num(7)), op(ZEND_FREE, {}, operand_tmp(0)), ret()},
                                        .T = 0x20000000}})});

  // Point 3: T just below 2000 goes on the C stack per call (do_alloca):
  // 150 nested calls overflow an 8 MB stack.
  {
    FunctionRecord deep{.name = "kestralon_deep",
                        .ops = {op(ZEND_FETCH_W, operand_var(0), str("n"), operand_unused(fetch_local)),
                                op(ZEND_RECV, operand_var(0), num(1)),
                                op(ZEND_FETCH_R, operand_var(1), str("n"), operand_unused(fetch_local)),
                                op(ZEND_JMPZ, {}, operand_var(1), operand_unused(9)),
                                op(ZEND_FETCH_R, operand_var(2), str("n"), operand_unused(fetch_local)),
                                op(ZEND_SUB, operand_tmp(3), operand_var(2), num(1)),
                                op(ZEND_SEND_VAL, {}, operand_tmp(3), operand_unused(1), ZEND_DO_FCALL),
                                op(ZEND_DO_FCALL, var_unused(4), str("kestralon_deep"), {}, 1),
                                op(ZEND_NOP),
                                op(ZEND_RETURN, {}, operand_const(value_null()))},
                        .T = 1999};
    all.push_back({"temporaries-stack", "asan", "-",
                   script(ImageRecord{.functions = {{key("kestralon_deep"), deep}},
                                      .main = FunctionRecord{
                                          .ops = {op(ZEND_SEND_VAL, {}, num(150), operand_unused(1), ZEND_DO_FCALL),
                                                  op(ZEND_DO_FCALL, var_unused(0), str("kestralon_deep"), {}, 1),
                                                  echo("returned\n"), ret()},
                                          .T = 1}})});
  }

  // Point 3: a T whose block the address space cannot hold: emalloc ends the
  // process ("FATAL: emalloc(): Unable to allocate").
  all.push_back({"temporaries-address-space", "2g", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), num(7)), op(ZEND_FREE, {}, operand_tmp(0)), ret()},
                                        .T = 0x3C00000}})});

  // Point 4: a function that begins a call and returns: its caller's
  // DO_FCALL_BY_NAME pops the leftover frame, and the caller's next call
  // goes through a null function (zend_execute.c 1535, 1727, 1648).
  {
    FunctionRecord begun{.name = "kestralon_begun",
                         .ops = {op(ZEND_INIT_FCALL_BY_NAME, {}, operand_unused(), str("strlen")),
                                 op(ZEND_RETURN, {}, operand_const(value_null()))}};
    all.push_back({"call-begun-not-made", "asan", "-",
                   script(ImageRecord{.functions = {{key("kestralon_begun"), begun}},
                                      .main = FunctionRecord{
                                          .ops = {op(ZEND_INIT_FCALL_BY_NAME, {}, operand_unused(), str("strlen")),
                                                  op(ZEND_INIT_FCALL_BY_NAME, {}, operand_unused(), str("kestralon_begun")),
                                                  op(ZEND_DO_FCALL_BY_NAME, var_unused(0), {}, {}, 0),
                                                  op(ZEND_SEND_VAL, {}, str("abc"), operand_unused(1), ZEND_DO_FCALL_BY_NAME),
                                                  op(ZEND_DO_FCALL_BY_NAME, var_unused(1), {}, {}, 1),
                                                  echo("returned\n"), ret()},
                                          .T = 2}})});
  }

  // Point 5: the first section's unpacked length near 2 GiB, in a payload
  // of a few hundred bytes.
  {
    Payload p;
    p.image = encode_image(ImageRecord{});
    p.packing = Packing::lzo1x_1;
    PayloadParts parts = payload_parts(p, build_key);
    Section first = inner_section(p);
    first.unpacked = 2147479552u;
    parts.first = seal_section(first, build_key);
    Stub stub;
    stub.payload = base64_text(assemble_payload(parts.outer, parts.first, parts.second));
    all.push_back({"unpacked-length", "2g", "-", write_stub(stub)});
  }

  // Point 6: a signature of 10 bytes without a 0 byte, printed by the
  // diagnostic comment with "%.*s" (the engine's formatter takes strlen
  // first, main/spprintf.c 438).
  {
    Payload p;
    p.image = encode_image(ImageRecord{});
    p.inner = Records().tag_counted(0, "ABCDEFGHIJ").end().bytes;
    Stub stub;
    stub.payload = seal_payload(p, build_key);
    all.push_back({"signature-unterminated", "asan", "__ksinfo__", write_stub(stub)});
  }

  // Item 1, the whole image before any declaration: a function declared,
  // then a later record refused. The stub asks for that function at the
  // request's end, which runs it if the refused image left it declared.
  all.push_back({"declared-before-refusal", "asan", "-",
                 script(ImageRecord{.functions = {{key("kestralon_probe"),
                                                   printing("kestralon_probe", "KESTRALON-FAULT: code of a refused image ran\n")},
                                                  {key("kestralon_broken"),
                                                   FunctionRecord{.name = "kestralon_broken",
                                                                  .ops = {op(ZEND_JMP, {}, operand_unused(5)), ret()}}}}},
                        "@register_shutdown_function('kestralon_probe');\n")});

  // Item 1, temporaries: one released twice (FREE of a string twice).
  all.push_back({"temporary-released-twice", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_CONCAT, operand_tmp(0), str("dou"), str("ble")),
                                                op(ZEND_FREE, {}, operand_tmp(0)), op(ZEND_FREE, {}, operand_tmp(0)), ret()},
                                        .T = 1}})});

  // Item 1, temporaries: a variable's temporary read before any op wrote it
  // (in a block of temporaries on the heap, past 2000).
  all.push_back({"temporary-read-before-write", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{.ops = {op(ZEND_ECHO, {}, operand_var(0)), ret()}, .T = 2000}})});

  // Item 1, temporaries: a value temporary read as a variable's slot.
  all.push_back({"temporary-kind", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), num(0x41414141)),
                                                op(ZEND_ASSIGN, var_unused(1), operand_var(0), num(1)), ret()},
                                        .T = 2}})});

  // Item 1, operand kinds (found by the real-engine fuzz target): a
  // dimension fetched for writing from a value temporary, which the engine
  // takes for an overloaded object's element list (fetch_overloaded_element).
  all.push_back({"fetch-dim-of-value", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), num(0x41414141)),
                                                op(ZEND_FETCH_DIM_W, operand_var(1), operand_tmp(0), str("k")),
                                                op(ZEND_ASSIGN, var_unused(2), operand_var(1), num(1)), ret()},
                                        .T = 3}})});

  // Item 1, what a temporary holds (found by the fuzz target): ADD_STRING
  // appends to a temporary that holds a number, not a string under
  // construction, and reallocates its value as a string's buffer.
  all.push_back({"add-string-to-number", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), num(0x41414141)),
                                                op(ZEND_ADD_STRING, operand_tmp(0), operand_tmp(0), str("tail")),
                                                op(ZEND_ECHO, {}, operand_tmp(0)), ret()},
                                        .T = 1}})});

  // Item 1, operand kinds: an arithmetic op on an unused operand, which the
  // engine reads as a value through a null pointer.
  all.push_back({"binary-op-unused", "asan", "-",
                 script(ImageRecord{.main = FunctionRecord{
                                        .ops = {op(ZEND_BW_XOR, operand_tmp(0), operand_unused(), num(1)),
                                                op(ZEND_FREE, {}, operand_tmp(0)), ret()},
                                        .T = 1}})});

  // Point 7: 65,536 integer keys in one hash chain, in one constant array:
  // valid compiler output whose load takes time that grows with the square
  // of the count.
  {
    std::vector<TableEntry> elements;
    for (uint32_t i = 0; i < 65536; i++) elements.push_back(element(index_key(i << 16), value_long(1)));
    Payload p;
    p.image = encode_image(ImageRecord{.main = FunctionRecord{
        .ops = {op(ZEND_QM_ASSIGN, operand_tmp(0), operand_const(value_array(elements))),
                op(ZEND_FREE, {}, operand_tmp(0)), echo("loaded\n"), ret()},
        .T = 1}});
    p.packing = Packing::lzo1x_1;
    Stub stub;
    stub.payload = seal_payload(p, build_key);
    all.push_back({"hash-chain", "2g", "-", write_stub(stub)});
  }

  // Point 7: 20 million NOPs, packed into a few hundred KB, rebuilt into
  // more ops than 2 GiB hold. The main record is written word by word, as
  // function_record writes it, to spare the writer 20 million op records.
  {
    constexpr uint32_t nops = 20000000;
    Bytes nop = op_record(op(ZEND_NOP)), last = op_record(ret());
    ImageWriter w;
    w.header().u8(0).u8(0);
    w.u8(2).u8(0).cstring("").u32(nops + 1);
    w.data.reserve(w.size() + nop.size() * nops + 64);
    for (uint32_t i = 0; i < nops; i++) w.append(nop);
    w.append(last).u32(0).u32(0).u32(0).u8(0).u8(0);
    Payload p;
    p.image = std::move(w.data);
    p.packing = Packing::lzo1x_1;
    Stub stub;
    stub.payload = seal_payload(p, build_key);
    all.push_back({"nop-amplification", "2g", "-", write_stub(stub)});
  }
  return all;
}

// The worst cases of work and memory per byte of payload that an image can
// ask of the load, in sizes: NAME-COUNT.php, each listed in worst.txt with
// the size of its payload text. Every one loads and returns without running
// the work it carries a second time (the arrays are a static variable of a
// function that is never called).
void write_worst_cases(const std::string &out) {
  std::string list;
  auto add = [&](const std::string &name, const std::string &text) {
    write_file(out + "/" + name + ".php", text);
    list += name + " " + std::to_string(text.size()) + "\n";
  };
  auto holding = [](const ImageValue &value, Packing packing) {
    FunctionRecord keeper{.name = "kestralon_keeper", .ops = {op(ZEND_RETURN, {}, operand_const(value_null()))},
                          .static_variables = {element(key("kept"), value)}};
    Payload p;
    p.image = encode_image(ImageRecord{.functions = {{key("kestralon_keeper"), keeper}},
                                       .main = FunctionRecord{.ops = {echo("loaded\n"), ret()}}});
    p.packing = packing;
    Stub stub;
    stub.payload = seal_payload(p, build_key);
    return write_stub(stub);
  };
  for (uint32_t count : {8192u, 16384u, 32768u, 65536u}) {
    // One hash chain: integer keys that are equal below bit 16, against
    // the same count of keys that spread over the table.
    std::vector<TableEntry> chained, spread;
    for (uint32_t i = 0; i < count; i++) {
      chained.push_back(element(index_key(i << 16), value_long(1)));
      spread.push_back(element(index_key(i), value_long(1)));
    }
    add("chain-" + std::to_string(count), holding(value_array(chained), Packing::stored));
    add("spread-" + std::to_string(count), holding(value_array(spread), Packing::stored));
  }
  for (uint32_t count : {1000000u, 4000000u}) {
    // NOPs, LZO1X-packed: the most ops per byte of payload.
    Bytes nop = op_record(op(ZEND_NOP)), last = op_record(ret());
    ImageWriter w;
    w.header().u8(0).u8(0);
    w.u8(2).u8(0).cstring("").u32(count + 1);
    for (uint32_t i = 0; i < count; i++) w.append(nop);
    w.append(last).u32(0).u32(0).u32(0).u8(0).u8(0);
    Payload p;
    p.image = std::move(w.data);
    p.packing = Packing::lzo1x_999;
    Stub stub;
    stub.payload = seal_payload(p, build_key);
    add("nops-" + std::to_string(count), write_stub(stub));
    // Null elements of one array, LZO1X-packed.
    std::vector<TableEntry> nulls;
    for (uint32_t i = 0; i < count / 4; i++) nulls.push_back(element(index_key(i), value_null()));
    add("nulls-" + std::to_string(count / 4), holding(value_array(nulls), Packing::lzo1x_999));
  }
  for (uint32_t depth : {1000u, 10000u, 100000u}) {
    // Arrays nested in arrays.
    ImageValue nested = value_null();
    for (uint32_t i = 0; i < depth; i++) nested = value_array({element(index_key(0), nested)});
    add("nested-" + std::to_string(depth), holding(nested, Packing::lzo1x_999));
  }
  write_file(out + "/worst.txt", list);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--worst") {
    write_worst_cases(argv[2]);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR | --worst OUTPUT_DIR\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  std::string list;
  for (const Case &c : cases()) {
    write_file(out + "/" + c.name + ".php", c.text);
    list += c.name + " " + c.host + " " + c.query + "\n";
  }
  write_file(out + "/cases.txt", list);
  return 0;
}
