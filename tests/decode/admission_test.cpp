// The admission of images: each rule refuses an image that the host's
// compiler could not have written and that would make the host's executor
// index outside its temporaries, its ops, its break and continue elements or
// the argument stack, or leave the engine's tables in a state its request-end
// cleanup cannot undo, wherever the op array sits in the image; the image is
// refused whole, before anything of it is declared; what the host's compiler
// emits loads.
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decode_internal.h"
#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"

#include <gtest/gtest.h>

namespace {

// Goes in as the second argument of operand_var() or the third of operand_typed(), so it stands
// beside the slot number and does not replace it. An op that carries it still names a slot: after
// a NEW whose result is operand_var(1, unused_result), JMP_NO_CTOR may still read var(1). An ECHO
// of a fetch's result marked this way is refused.
constexpr uint32_t unused_result = 1;  // EXT_TYPE_UNUSED in a result's ea_type
// What ISSET_ISEMPTY's op2 asks: isset() or empty() (ZEND_ISSET, ZEND_ISEMPTY).
constexpr uint32_t isset_kind = 1, empty_kind = 2;
// The cases read the fetched temporary back with FETCH_DIM_TMP_VAR, where element 0 is the foreach
// value and element 1 its key. In the form with key and value, var(5) takes element 0 and is
// assigned to the slot of "v", then var(6) takes element 1 and is assigned to the slot of "k".
constexpr uint32_t fe_fetch_with_key = 2;  // ZEND_FE_FETCH_WITH_KEY in FE_FETCH's extended value

// The result comes first, then op1 and op2, and an operand left out is a default Operand. Where a
// number goes depends on the opcode: JMP has its target in op1, as in op(ZEND_JMP, {}, unused(2)),
// while JMPZ has its condition in op1 and its target in op2. To reach extended_value past an
// absent op2, a case must write {} for it, as the foreach forms do.
OpRecord op(unsigned opcode, Operand result = {}, Operand op1 = {}, Operand op2 = {},
            uint32_t extended_value = 0) {
  // Designated initializers must follow the order in which OpRecord declares its fields, which is
  // not the order of the parameters here: extended_value comes before the operands. Fields that
  // are not named keep the record's own defaults.
  return OpRecord{.opcode = opcode, .extended_value = extended_value, .result = result,
                  .op1 = op1, .op2 = op2};
}
// The length travels with the view, so bytes after a 0 survive when the caller passes a
// std::string, as declare() does with run-time keys. A plain literal is measured up to its first 0
// byte, so a key with such bytes must not be written as str("...").
Operand str(std::string_view text) { return operand_const(value_string(text)); }
// Takes signed numbers, since some cases need them: argument number -1 for RECV_INIT, or a
// property named by -1. A character works too: num('a') is the integer 97, which is how the
// ADD_CHAR cases give their character.
Operand num(int32_t number) { return operand_const(value_long(number)); }
// tmp(n) and var(n) name the same place among the T temporaries and differ in the operand type
// alone. Several cases rest on this: an ADD into tmp(0) followed by an ECHO of var(0) reads a
// computed value as if it were a fetched slot, and is refused for that, not for a bad index.
Operand tmp(uint32_t n) { return operand_tmp(n); }
// The form for a slot, such as a fetch or a call leaves. It sets no mark on the operand; a case
// that needs a result marked as unused calls operand_var() itself with unused_result.
Operand var(uint32_t n) { return operand_var(n); }
// The type says that there is no operand, but the number is kept, and many ops read it: a jump's
// target, the index of a break and continue element, an argument's number, a fetch type or the
// isset and empty choice. unused(0xFFFFFFFF) is the index -1, which BRK and CONT use outside
// loops.
Operand unused(uint32_t n = 0) { return operand_unused(n); }
// Returns a constant, so it touches no temporary and leaves a case's T as it is. It closes nearly
// every case because an op array must not run off its end; among the accepted forms only an EXIT
// stands in the last place instead of it.
OpRecord ret() { return op(ZEND_RETURN, {}, operand_const(value_null())); }
// The cases use it as the plainest reader: it takes one value and writes no result, so adding it
// does not raise the T a case needs. Reading also uses the operand up, so two ECHOs of the same
// tmp(0) in a row are a fault by themselves.
OpRecord echo(Operand what) { return op(ZEND_ECHO, {}, what); }
// Argument numbers start at 1 and go into op2, the value into op1. The extended value says that
// the argument goes to a direct call, yet the accepted forms use the same op inside a by-name
// frame as well, for example for the constructor's argument after NEW. An extended value such as 7
// is refused.
OpRecord send(Operand value, uint32_t number) {
  // SEND_VAL has no result, so that operand stays empty and a send takes no temporary of its own.
  return op(ZEND_SEND_VAL, {}, value, unused(number), ZEND_DO_FCALL);
}
// Needs no op to begin it, unlike a call by name, which opens a frame with INIT_FCALL_BY_NAME. It
// takes as many arguments as args says off those sent before it in the same frame:
// do_fcall("strlen", 1, 0) needs one send before it, and with args 2 the same code is refused.
OpRecord do_fcall(const char *name, uint32_t args, uint32_t result) {
  // The result is written to a slot even if nothing reads it afterwards, so T must be greater than
  // result: a case whose only temporary is the result of do_fcall("time", 0, 0) passes T = 1.
  return op(ZEND_DO_FCALL, var(result), str(name), {}, args);
}

// T is what the case says and is never computed from the ops, because many cases turn on the
// difference: echo(tmp(1)) with T = 1 is one past the end, since 0 is then the only index. A case
// that needs static variables or a returned reference builds its FunctionRecord directly, as there
// is no parameter for them here.
FunctionRecord code(std::vector<OpRecord> ops, uint32_t T = 0,
                    std::vector<BrkContRecord> brk_cont = {}) {
  // The vectors come in by value and are moved into the record, so a case written as a braced list
  // is not copied again at this point. The name stays at its default; image_with() sets it for
  // functions and methods.
  return FunctionRecord{.ops = std::move(ops), .T = T, .brk_cont = std::move(brk_cont)};
}

// Where the op array under test sits in the image.
enum Place { as_main, as_function, as_method };
// Used for the trace text alone. Two comparisons cover the three enumerators, so a fourth one
// would be printed as "method" until it gets a branch of its own here.
const char *place_name(Place p) {
  return p == as_main ? "main" : p == as_function ? "function" : "method";
}

// Builds the smallest image that holds the tested op array at one place and leaves the other parts
// at their defaults. The names are fixed because load() searches for just these: "f" in the
// function table and "c" in the class table. Change one here and Outcome::declared stays false for
// images that did load.
ImageRecord image_with(const FunctionRecord &tested, Place place) {
  // The case is shared by the loads at three places, with and without the check, so the name is
  // set on a copy and the tested record is left as it was.
  FunctionRecord f = tested;
  // Not `f.name = "f"`: GCC 12 at -O3 warns falsely (-Wrestrict) on that
  // assignment once inlined here.
  f.name.clear();
  f.name.push_back('f');
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when Place grows.
  switch (place) {
    case as_main:
      // The record goes in without the name "f", and the image declares neither a function nor a
      // class. That is why the tests expect declared to be false at this place even when the load
      // succeeds.
      return ImageRecord{.main = tested};
    case as_function:
      // The key under which the function is filed and the name in its record are given separately.
      // The reader's effect is looked up by the key, so it is the key that load() has to match.
      return ImageRecord{.functions = {{key("f"), f}}};
    case as_method:
      // The method sits in the class's own table, so a successful load adds no "f" to the function
      // table. The class is what shows up there, under "c", and for this reason load() asks for
      // either name.
      return ImageRecord{.classes = {{key("c"), ClassRecord{.name = "c", .methods = {{key("f"), f}}}}}};
  }
  // The three enumerators have returned above, so control gets here only with a value outside
  // Place. The statement gives the function a result on that path too.
  return {};
}

// What one load() saw, gathered at three moments: whether the read bailed out, then the errors and
// the two tables while the request is still open, and last the count of blocks that the end of the
// request reports. It owns copies, so it can be examined after the request is gone.
struct Outcome {
  // Set from the result of host_protect(), so it speaks of the read alone and not of the cleanup
  // that follows.
  bool bailed = false;
  // The texts only, in the order in which the host recorded them. The tests need the list to tell
  // a silent refusal from an error raised with a message: both kinds of load, accepted and
  // refused, are expected to leave it empty.
  std::vector<std::string> messages;
  // Enough for the images that image_with() builds, since their keys are known. The images with
  // other keys, such as "base" or a run-time key, are judged by declared_any.
  bool declared = false;  // "f" in the function table or "c" in the class table
  bool declared_any = false;  // the image added anything to either table
  // Must be 0 whether the image was accepted or refused. load() frees the main op array itself, so
  // a nonzero count points at something the reader allocated and neither the refusal nor the end
  // of the request released.
  size_t live_blocks = 0;
};

// Shared ground for the tests: SetUp() brings up the host and the module, and load() runs one
// image through a request from beginning to end. The tests differ just in the images they pass and
// in what they expect of the Outcome, so each case starts with a request of its own.
class OpArrayCheckTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object and runs this before each test of the class, so it has
  // to bear being run several times in one process.
  void SetUp() override {
    host_startup();
    // The flag belongs to the process, not to the fixture, so it is still set when the next test
    // gets here. Without the question a later test would hand the module to the host a second
    // time.
    if (!loader_started) host_load_module(get_module());
    // Taken last, when the host and the module are up, because load() reaches the globals of both
    // through this one handle.
    tsrm_ls = host_thread_handle();
  }

  // Reads the image in a request of its own, destroys the main op array it
  // returns and ends the request.
  Outcome load(const ImageRecord &image) {
    // The cursor below keeps a bare pointer into these bytes, so the buffer has to live until the
    // read is over. Keeping it as a local of load() ensures that on both ways out of the read.
    Bytes bytes = encode_image(image);
    // From here to host_request_end() the function has no early return: a refused image takes the
    // same way to the end as an accepted one, so requests begin and end in pairs. The tables are
    // counted after this line, when the request's own setup is already in them.
    host_request_begin(HostRequestSetup{}, tsrm_ls);
    // Pointer and length describe one string and are cleared together. The image comes from
    // memory, so the read must do without a current file, and a name left by other code in the
    // same process cannot play a part in the result.
    LG(current_file_name) = nullptr;
    LG(current_file_name_length) = 0;
    Outcome outcome;
    // Stays null if the read bails out, because the assignment inside the guarded lambda is then
    // never reached. The cleanup below relies on it.
    zend_op_array *main = nullptr;
    // The cursor's size is a uint32_t, hence the narrowing cast; the images of these tests are a
    // few ops long and come nowhere near that limit.
    ReadCursor cursor{bytes.data(), (uint32_t)bytes.size()};
    // The tables are not empty at this point, as the host has its internal functions and classes
    // in them. What counts is therefore the change in the number of elements across the read, not
    // the number itself.
    uint32_t functions = EG(function_table)->nNumOfElements;
    uint32_t classes = EG(class_table)->nNumOfElements;
    // The read can end by a bailout, which does not come back to the caller by a normal return.
    // host_protect() catches it and answers 1, and control goes on here, so that the state can
    // still be examined and the request ended. Only the read is guarded; the lines after it are
    // expected to return normally.
    outcome.bailed =
        host_protect([&] { main = read_compiled_image(cursor, tsrm_ls); }, tsrm_ls) == 1;
    // Copied before the request ends, so that the Outcome does not depend on how long the host
    // keeps its records.
    for (const HostErrorRecord &e : host_errors(tsrm_ls)) outcome.messages.push_back(e.message);
    // The length 2 counts the terminating 0, as this engine's hash keys do: 'f' and 0 make two
    // bytes. With 1 the lookup would ask for a different key and find nothing. The const_cast is
    // there because the table's function takes a plain char pointer.
    outcome.declared = zend_hash_exists(EG(function_table), const_cast<char *>("f"), 2) ||
                       zend_hash_exists(EG(class_table), const_cast<char *>("c"), 2);
    // Compares sizes, so it notices an added entry whatever its key is, which the lookup by name
    // above cannot do for run-time keys. An entry added and taken out again within the read would
    // not show.
    outcome.declared_any = EG(function_table)->nNumOfElements != functions ||
                           EG(class_table)->nNumOfElements != classes;
    // After a bailout no op array was handed over, so there is nothing here for the caller to
    // free. After a successful read the main op array belongs to load(), while functions and
    // classes belong to the engine's tables and are left to the end of the request.
    if (main && !outcome.bailed) {
      // The op array is only destroyed, never run. This is what lets the tests load faulty ops
      // with the check turned off: they are built and freed, but the executor does not see them.
      destroy_op_array(main);
      // destroy_op_array() releases what the structure points to, and the structure itself is a
      // block of its own. The order matters, since the first call still reads it, and leaving this
      // line out would show as a live block in each accepted case.
      _efree(main);
    }
    // Comes after the main op array is freed, because the count includes what is still allocated
    // at this moment. It also takes out what the image declared, so the next load() can use "f"
    // and "c" again.
    outcome.live_blocks = host_request_end(tsrm_ls).live_blocks;
    return outcome;
  }

  // The name is not free to choose: LG() and EG() refer to a variable called tsrm_ls in the scope
  // where they are used, and in load() that is this member.
  void ***tsrm_ls = nullptr;
};

// One op array to be tried at several places in an image. Both tables, the refused and the
// accepted one, use the type; which outcome is expected follows from the table a case stands in,
// not from a field.
struct Case {
  // Appears in the trace of a failing expectation together with the place, so it should tell the
  // case apart from its neighbours. The pointer is kept without a copy, which fits the string
  // literals in the tables.
  const char *name;
  // Holds no place and needs no name, because image_with() adds both. It can be a plain code()
  // call or a FunctionRecord written out, as the cases with static variables do.
  FunctionRecord code;
  // A trailing true in a case's braces sets it. Parameters are the plain example: a RECV is fine
  // in a function that fetched the parameter's slot first, but a main op array that receives an
  // argument is refused for that alone.
  bool function_only = false;  // a function's or method's code, never the main op array's
};

// Each breaks one rule and nothing else.
std::vector<Case> out_of_bounds() {
  // Indexes count from 0, and T, last and last_brk_cont are each one past the highest. In "JMP to
  // last" the JMP is op 0 and the RETURN op 1, so target 2 is the first one outside. In "BRK index
  // at last_brk_cont" there is one element, index 0, and the BRK names 1. A new case must be
  // readable in all other respects, as the test also loads it with the check off and expects that
  // to succeed.
  return {
      // Temporaries: operands of the temporary types, and what ops write or
      // read through Ts whatever their operands' types.
      {"temporary operand at T", code({echo(tmp(1)), ret()}, 1)},
      {"variable operand far beyond T", code({echo(var(0x40000000)), ret()}, 2)},
      {"NEW result word at T", code({op(ZEND_NEW, unused(3), str("c")), ret()}, 3)},
      {"ADD result with the unused type", code({op(ZEND_ADD, unused(2), num(1), num(2)), ret()}, 2)},
      {"ASSIGN op1 that is no variable", code({op(ZEND_ASSIGN, var(0), unused(9), num(1)), ret()}, 1)},
      {"FREE op1 that is no temporary", code({op(ZEND_FREE, {}, unused(1)), ret()}, 1)},
      {"END_SILENCE op1 beyond T", code({op(ZEND_END_SILENCE, {}, unused(4)), ret()}, 1)},
      {"ISSET_ISEMPTY op1 beyond T",
       code({op(ZEND_ISSET_ISEMPTY, tmp(0), unused(5), num(1)), ret()}, 1)},
      {"FETCH_DIM_R op1 beyond T", code({op(ZEND_FETCH_DIM_R, var(0), unused(1), num(0)), ret()}, 1)},
      {"INIT_FCALL_BY_NAME op1 of an unnamed type beyond T",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, operand_typed(16, 2), str("m")),
             op(ZEND_DO_FCALL_BY_NAME, var(0)), ret()},
            1)},
      {"ASSIGN_REF result in use beyond T",
       code({op(ZEND_ASSIGN_REF, var(2), var(0), var(1)), ret()}, 2)},
      // Jumps.
      {"JMP to last", code({op(ZEND_JMP, {}, unused(2)), ret()})},
      {"JMPZ beyond last", code({op(ZEND_JMPZ, {}, num(0), unused(7)), ret()})},
      {"JMPZNZ false target beyond last",
       code({op(ZEND_JMPZNZ, {}, num(0), unused(5), 1), ret()})},
      {"JMPZNZ true target beyond last",
       code({op(ZEND_JMPZNZ, {}, num(0), unused(1), 5), ret()})},
      {"JMPNZ_EX beyond last", code({op(ZEND_JMPNZ_EX, tmp(0), num(1), unused(9)), ret()}, 1)},
      {"FE_FETCH beyond last", code({op(ZEND_FE_FETCH, tmp(0), var(1), unused(2)), ret()}, 2)},
      {"JMP_NO_CTOR beyond last", code({op(ZEND_JMP_NO_CTOR, {}, var(0), unused(3)), ret()}, 1)},
      {"FE_RESET over an op whose op2 is beyond last",
       code({op(ZEND_FE_RESET, var(0), num(1)),
             op(ZEND_FETCH_R, var(1), str("x"), unused(40)), ret()},
            2)},
      // Break and continue.
      {"BRK index at last_brk_cont",
       code({op(ZEND_BRK, {}, unused(1), num(1)), ret()}, 0, {{.brk = 1, .cont = 0}})},
      {"CONT index without elements", code({op(ZEND_CONT, {}, unused(0), num(1)), ret()})},
      {"element brk beyond last", code({ret()}, 0, {{.brk = 1, .cont = 0}})},
      {"element cont negative", code({ret()}, 0, {{.brk = 0, .cont = -2}})},
      {"element its own parent", code({ret()}, 0, {{.brk = 0, .cont = 0, .parent = 0}})},
      {"element parent after it",
       code({ret()}, 0, {{.brk = 0, .cont = 0, .parent = 1}, {.brk = 0, .cont = 0}})},
      {"BRK by a temporary count onto an op whose op2 is beyond T",
       code({op(ZEND_ADD, tmp(0), num(1), num(1)), op(ZEND_BRK, {}, unused(0), tmp(0)),
             op(ZEND_FETCH_R, var(1), str("x"), unused(7)), ret()},
            2, {{.brk = 2, .cont = 2}})},
      {"BRK by a temporary count that may end on a parent whose op's op2 is beyond T",
       code({op(ZEND_ADD, tmp(0), num(1), num(1)), op(ZEND_BRK, {}, unused(1), tmp(0)),
             op(ZEND_FETCH_R, var(1), str("x"), unused(7)), ret()},
            2, {{.brk = 2, .cont = 3}, {.brk = 3, .cont = 3, .parent = 0}})},
      // The end.
      {"no ops", code({})},
      {"last op no RETURN", code({ret(), echo(num(1))})},
      // Arguments.
      {"DO_FCALL takes more than was sent",
       code({send(num(1), 1), do_fcall("strlen", 2, 0), ret()}, 1)},
      {"DO_FCALL takes what the caller sent", code({do_fcall("var_dump", 1, 0), ret()}, 1)},
      {"DO_FCALL_BY_NAME without INIT_FCALL_BY_NAME",
       code({op(ZEND_DO_FCALL_BY_NAME, var(0)), ret()}, 1)},
      {"an argument sent on one path only",
       code({op(ZEND_JMPZ, {}, num(0), unused(2)), send(num(1), 1),
             do_fcall("strlen", 1, 0), ret()},
            1)},
      {"RECV of argument 0", code({op(ZEND_RECV, var(0), num(0)), ret()}, 1)},
      {"RECV_INIT of a negative argument",
       code({op(ZEND_RECV_INIT, var(0), num(-1), num(3)), ret()}, 1)},
      {"RECV after a send", code({send(num(1), 1), op(ZEND_RECV, var(0), num(1)), ret()}, 1)},
      {"RETURN with an argument left sent", code({send(num(1), 1), ret()})},
      {"BRK with an argument left sent",
       code({send(num(1), 1), op(ZEND_BRK, {}, unused(0), num(1)), ret()}, 0,
            {{.brk = 2, .cont = 2}})},
      // The argument stack is followed block by block: a back edge meets its
      // target with the state it leaves, at the first block or in the middle
      // of one the ops before it began.
      {"an argument left sent on a loop's back edge to the first op",
       code({send(num(1), 1), op(ZEND_JMPNZ, {}, num(1), unused(0)), do_fcall("strlen", 1, 0), ret()},
            1)},
      {"an argument left sent on a back edge into the middle of a block",
       code({echo(num(1)), send(num(1), 1), op(ZEND_JMPNZ, {}, num(1), unused(1)),
             do_fcall("strlen", 1, 0), ret()},
            1)},
      // The simple fetches' symbol table, by the fetch type in op2.
      {"FETCH_R of fetch type 3", code({op(ZEND_FETCH_R, var(0), str("a"), unused(3)), ret()}, 1)},
      {"FETCH_W of a fetch type with the high bit",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(0x80000001)), ret()}, 1)},
      // Constants read as strings without a look at their type.
      {"ADD_STRING of a number",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_STRING, tmp(0), tmp(0), num(65)), ret()}, 1)},
      {"FETCH_CONSTANT of a temporary",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_FETCH_CONSTANT, tmp(1), tmp(0)), ret()}, 2)},
      {"DECLARE_FUNCTION_OR_CLASS with a number for its name",
       code({op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, str("k"), num(7), ZEND_DECLARE_FUNCTION),
             ret()})},
      {"DO_FCALL named by a number", code({op(ZEND_DO_FCALL, var(0), num(1)), ret()}, 1)},
      {"a call by name that takes an argument sent before its frame began",
       code({send(num(1), 1), op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_DO_FCALL_BY_NAME, var(0), {}, {}, 1), ret()},
            1)},
      {"a direct call that takes an argument sent outside the frame it stands in",
       code({send(num(1), 1), op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")), do_fcall("strlen", 1, 0),
             op(ZEND_DO_FCALL_BY_NAME, var(1), {}, {}, 0), ret()},
            2)},
      {"RETURN with a call begun and never made",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")), ret()})},
      {"an opcode the executor does not know", code({op(107), ret()})},
      {"more temporaries than ops that write a result", code({echo(num(1)), ret()}, 1)},
      {"a huge T", code({op(ZEND_ADD, tmp(0), num(1), num(2)), ret()}, 0x20000000)},
      // Temporaries read as what their writers put there, and value operands
      // that hold a value.
      {"ECHO of an unused operand", code({echo(unused()), ret()})},
      {"ECHO of an operand of type 16", code({echo(operand_typed(16, 0)), ret()})},
      {"ADD of an unused op2", code({op(ZEND_ADD, tmp(0), num(1), unused()), ret()}, 1)},
      {"a fetched slot read as a value",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), echo(tmp(0)), ret()}, 1)},
      {"a computed value read as a slot",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), echo(var(0)), ret()}, 1)},
      {"a temporary read that no op writes",
       code({op(ZEND_ADD, tmp(1), num(1), num(2)), op(ZEND_ADD, tmp(1), num(1), num(2)), echo(tmp(0)),
             ret()},
            2)},
      {"a temporary written as a value and as a slot",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), op(ZEND_FETCH_R, var(0), str("a"), unused(1)),
             echo(tmp(0)), ret()},
            1)},
      {"JMP_NO_CTOR of a constant", code({op(ZEND_JMP_NO_CTOR, {}, num(7), unused(1)), ret()})},
      {"FREE of a fetched slot",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_FREE, {}, var(0)), ret()}, 1)},
      {"SWITCH_FREE of a slot as a value",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_SWITCH_FREE, {}, tmp(0)), ret()}, 1)},
      {"a value assigned to as a variable",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)),
             ret()},
            2)},
      {"a dimension fetched from a value",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_FETCH_DIM_W, var(1), tmp(0), str("k")), ret()}, 2)},
      {"a property fetched from a constant",
       code({op(ZEND_FETCH_OBJ_R, var(0), num(1), str("p")), ret()}, 1)},
      {"ADD_STRING onto a number",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_ADD_STRING, tmp(0), tmp(0), str("x")), ret()}, 1)},
      {"a result marked unused read after it",
       code({op(ZEND_FETCH_R, operand_var(0, unused_result), str("a"), unused(1)), echo(var(0)), ret()}, 1)},
      {"a value freed twice",
       code({op(ZEND_CONCAT, tmp(0), str("a"), str("b")), op(ZEND_FREE, {}, tmp(0)), op(ZEND_FREE, {}, tmp(0)),
             ret()},
            1)},
      // Values where the compiler writes none of their kind.
      {"a string operand with the constant index's mark",
       code({echo(operand_const(value_string("x", 0x83))), ret()})},
      {"an array operand with the constant index's mark",
       code({echo(operand_const(value_array({}, 0x84))), ret()})},
      {"a constant's name as an operand", code({echo(operand_const(value_constant("FOO"))), ret()})},
      {"a constant array as an operand",
       code({echo(operand_const(value_array({element(key("a"), value_long(1))}, 9))), ret()})},
      {"a constant's name inside an array operand",
       code({echo(operand_const(value_array({element(index_key(0), value_constant("FOO"))}))), ret()})},
      {"a marked element inside a plain array",
       code({echo(operand_const(value_array({element(key("a"), value_string("x", 0x83))}))), ret()})},
      {"a RECV_INIT default with the mark",
       code({op(ZEND_RECV_INIT, var(0), num(1), operand_const(value_string("FOO", 0x88))), ret()}, 1)},
      {"a marked element of a constant array under an integer key",
       code({op(ZEND_RECV_INIT, var(0), num(1),
                operand_const(value_array({element(index_key(3), value_string("x", 0x83))}, 9))),
             ret()},
            1)},
      {"an element held more than once",
       code({echo(operand_const(value_array({element(key("a"), value_string("x"), 0, 0xFFFF)}))),
             ret()})},
      {"a static variable with the mark",
       FunctionRecord{.ops = {ret()}, .static_variables = {element(key("s"), value_string("x", 0x83))}}},
      {"a constant array inside a plain one, which the engine does not resolve",
       FunctionRecord{.ops = {ret()},
                      .static_variables = {element(key("s"), value_array({element(index_key(0), value_array({}, 9))}))}}},
      // Temporaries along the paths of the flow graph: each of these passes
      // when the ops are only taken in their order.
      {"a read reached by a jump over the write",
       code({op(ZEND_JMPZ, {}, num(1), unused(2)), op(ZEND_QM_ASSIGN, tmp(0), num(1)), echo(tmp(0)), ret()},
            1)},
      {"a release on one branch, then a read after the join",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_JMPZ, {}, num(1), unused(3)),
             op(ZEND_FREE, {}, tmp(0)), echo(tmp(0)), ret()},
            1)},
      {"a value freed again through the loop's back edge",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_FREE, {}, tmp(0)),
             op(ZEND_JMPNZ, {}, num(1), unused(1)), ret()},
            1)},
      {"a switch's value released twice",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), op(ZEND_SWITCH_FREE, {}, var(0)),
             op(ZEND_SWITCH_FREE, {}, var(0)), ret()},
            1)},
      {"a switch's value read after break 2 released it in the walk",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_BRK, {}, unused(1), num(2)),
             op(ZEND_SWITCH_FREE, {}, tmp(0)), echo(tmp(0)), ret()},
            1, {{.brk = 3, .cont = 3, .parent = -1}, {.brk = 2, .cont = 2, .parent = 0}})},
      {"a break by a computed count whose walk releases what a level after it reads",
       code({op(ZEND_QM_ASSIGN, tmp(0), num(1)), op(ZEND_ADD, tmp(1), num(1), num(1)),
             op(ZEND_BRK, {}, unused(1), tmp(1)), op(ZEND_SWITCH_FREE, {}, tmp(0)), echo(tmp(0)), ret()},
            2, {{.brk = 4, .cont = 4, .parent = -1}, {.brk = 3, .cont = 3, .parent = 0}})},
      {"the foreach value read at the loop's exit, where FE_FETCH writes nothing",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_FE_RESET, var(1), tmp(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(4)), op(ZEND_JMP, {}, unused(2)), echo(tmp(2)),
             op(ZEND_SWITCH_FREE, {}, var(1)), ret()},
            3, {{.brk = 5, .cont = 2}})},
      {"one arm of JMPZNZ skips the write",
       code({op(ZEND_JMPZNZ, {}, num(1), unused(2), 3), op(ZEND_RETURN, {}, num(0)),
             op(ZEND_QM_ASSIGN, tmp(0), num(1)), echo(tmp(0)), ret()},
            1)},
      // Reads that release: a value operand is freed after its op, a
      // variable operand unlocked on every read.
      {"a value read twice in one block",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), echo(tmp(0)), echo(tmp(0)), ret()}, 1)},
      {"a variable read twice in one block",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), echo(var(0)), echo(var(0)), ret()}, 1)},
      {"a variable assigned to twice",
       code({op(ZEND_FETCH_W, var(0), str("v"), unused(1)),
             op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(0), num(2)), ret()},
            3)},
      {"a value read on both sides of a branch and again after the join",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), op(ZEND_JMPZ, {}, num(1), unused(4)),
             echo(tmp(0)), op(ZEND_JMP, {}, unused(5)), echo(tmp(0)), echo(tmp(0)), ret()},
            1)},
      {"a result marked unused read afterwards",
       code({op(ZEND_FETCH_R, operand_var(0, unused_result), str("v"), unused(1)), echo(var(0)), ret()},
            1)},
      {"a value read before its write in the same block",
       code({echo(tmp(0)), op(ZEND_ADD, tmp(0), num(1), num(2)), echo(tmp(0)), ret()}, 1)},
      {"a value read in a loop whose turn writes it only after the read",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), echo(tmp(0)),
             op(ZEND_JMPNZ, {}, num(1), unused(1)), ret()},
            1)},
      {"a constructor's object released through an unused INIT_FCALL_BY_NAME op1, then read",
       code({op(ZEND_NEW, operand_var(0, unused_result), str("c")), op(ZEND_JMP_NO_CTOR, {}, var(0), unused(5)),
             op(ZEND_INIT_FCALL_BY_NAME, {}, operand_var(0, unused_result), str("c"), 3),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(1, unused_result), str("c"), {}, 0),
             echo(var(0)), ret()},
            2)},
      {"a class variable read by INIT_FCALL_BY_NAME after NEW released it, not in the compiler's form",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), op(ZEND_NEW, var(1), var(0)),
             op(ZEND_QM_ASSIGN, tmp(3), num(1)), op(ZEND_FREE, {}, tmp(3)),
             op(ZEND_INIT_FCALL_BY_NAME, {}, var(1), var(0), 3),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(2, unused_result), var(0), {}, 0),
             op(ZEND_ASSIGN, operand_var(4, unused_result), var(1), num(1)), ret()},
            5)},
      // A parameter's RECV assigns the slot of the FETCH_W before it, never a
      // temporary or a string offset (found by the real-engine fuzzer).
      {"RECV into a temporary", code({op(ZEND_RECV, tmp(0), num(1)), ret()}, 1)},
      {"RECV into an element's slot",
       code({op(ZEND_FETCH_W, var(0), str("s"), unused(1)),
             op(ZEND_FETCH_DIM_W, var(1), var(0), num(0)), op(ZEND_RECV, var(1), num(1)), ret()},
            2)},
      {"RECV_INIT into a slot that a FETCH_W and a FETCH_DIM_W both write",
       code({op(ZEND_FETCH_W, var(0), str("s"), unused(1)), op(ZEND_RECV_INIT, var(0), num(1), num(3)),
             op(ZEND_FETCH_W, var(1), str("t"), unused(1)),
             op(ZEND_FETCH_DIM_W, var(0), var(1), num(0)), op(ZEND_JMP, {}, unused(1)), ret()},
            2)},
      {"a list element of an unused array",
       code({op(ZEND_FETCH_DIM_TMP_VAR, var(0), unused(), num(0)), echo(var(0)), ret()}, 1)},
      {"a list element of a variable",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(1), var(0), num(0)), echo(var(1)), ret()},
            2)},
      {"a list element's slot bound by ASSIGN_REF",
       code({op(ZEND_FETCH_W, var(0), str("x"), unused(1)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(1), str("a"), num(0)),
             op(ZEND_ASSIGN_REF, operand_var(2, unused_result), var(1), var(0)), ret()},
            3)},
      {"a list element's slot assigned to",
       code({op(ZEND_FETCH_DIM_TMP_VAR, var(0), str("a"), num(0)),
             op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)), ret()},
            2)},
      {"EXIT of an operand of type 16", code({op(ZEND_EXIT, {}, operand_typed(16)), ret()})},
      {"EXIT of a slot fetched for writing",
       code({op(ZEND_FETCH_W, var(0), str("x"), unused(1)), op(ZEND_EXIT, {}, var(0)), ret()}, 1)},
      {"DO_FCALL of an unused name", code({op(ZEND_DO_FCALL, var(0), unused(), {}, 0), ret()}, 1)},
      {"DO_FCALL of a variable's value",
       code({op(ZEND_FETCH_R, var(0), str("f"), unused(1)), op(ZEND_DO_FCALL, var(1), var(0), {}, 0),
             ret()},
            2)},
      {"a parameter's variable received twice",
       code({op(ZEND_FETCH_W, var(0), str("p"), unused(1)), op(ZEND_RECV, var(0), num(1)),
             op(ZEND_RECV, var(0), num(2)), ret()},
            1),
       true},
      // Operands that the executor reads as values and uses without a test
      // for null.
      {"UNSET_VAR of an unused operand", code({op(ZEND_UNSET_VAR, {}, unused(0)), ret()})},
      {"FETCH_R of an unused name",
       code({op(ZEND_FETCH_R, var(0), unused(), unused(1)), echo(var(0)), ret()}, 1)},
      {"INIT_FCALL_BY_NAME without a function name",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), unused()),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(0, unused_result), {}, {}, 0), ret()},
            1)},
      {"FE_RESET of an unused operand",
       code({op(ZEND_FE_RESET, var(0), unused()), op(ZEND_FE_FETCH, tmp(1), var(0), unused(2)), ret()}, 2)},
      {"ADD_ARRAY_ELEMENT of an unused element",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), unused()),
             op(ZEND_FREE, {}, tmp(0)), ret()},
            1)},
      {"an array element by reference that is no variable",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1), {}, 1), op(ZEND_FREE, {}, tmp(0)), ret()}, 1)},
      // Slots: what a fetch for writing leaves, what NEW makes.
      {"a slot fetched for writing read as a value",
       code({op(ZEND_FETCH_W, var(0), str("v"), unused(1)), echo(var(0)), ret()}, 1)},
      {"an argument fetch read as a value",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_FETCH_FUNC_ARG, var(0), str("v"), unused(1), 1), echo(var(0)),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(1, unused_result), {}, {}, 0), ret()},
            2)},
      {"JMP_NO_CTOR of a slot that no NEW wrote",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), op(ZEND_JMP_NO_CTOR, {}, var(0), unused(2)), ret()},
            1)},
      // Sends ask the function how it takes the argument as the compiler's
      // extended values say, and a call by name's function only in its frame.
      {"an argument fetch outside a call by name's frame",
       code({op(ZEND_FETCH_FUNC_ARG, var(0), str("v"), unused(1), 1),
             op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)), ret()},
            2)},
      {"an argument fetched as the second and sent as the first (found by the real-engine fuzzer)",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")), send(num(1), 1),
             op(ZEND_FETCH_FUNC_ARG, var(0), str("v"), unused(1), 2),
             op(ZEND_SEND_VAR, {}, var(0), unused(1), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(1, unused_result), {}, {}, 2), ret()},
            2)},
      {"an element of an argument fetched for another argument",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_FETCH_FUNC_ARG, var(0), str("v"), unused(1), 1),
             op(ZEND_FETCH_DIM_FUNC_ARG, var(1), var(0), num(0), 2),
             op(ZEND_SEND_VAR, {}, var(1), unused(2), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(2, unused_result), {}, {}, 1), ret()},
            3)},
      {"SEND_VAR of a call by name outside its frame",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)),
             op(ZEND_SEND_VAR, {}, var(0), unused(1), ZEND_DO_FCALL_BY_NAME), do_fcall("strlen", 1, 1), ret()},
            2)},
      {"SEND_VAL with an extended value the compiler never writes",
       code({op(ZEND_SEND_VAL, {}, num(1), unused(1), 7), do_fcall("strlen", 1, 0), ret()}, 1)},
      {"SEND_VAR_NO_REF that asks an absent call by name",
       code({do_fcall("f", 0, 0), op(ZEND_SEND_VAR_NO_REF, {}, var(0), unused(1), 1), do_fcall("strlen", 1, 1),
             ret()},
            2)},
      {"INIT_FCALL_BY_NAME of a class named by a number",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, num(1), str("m")),
             op(ZEND_DO_FCALL_BY_NAME, var(0)), ret()},
            1)},
      // The level count of break and continue, read as a value before the
      // element is looked at (found by the real-engine fuzzer).
      {"BRK without a level count",
       code({op(ZEND_BRK, {}, unused(0), unused()), ret()}, 0, {{.brk = 1, .cont = 1, .parent = -1}})},
      {"CONT with a level count of type 16",
       code({op(ZEND_CONT, {}, unused(0), operand_typed(16)), ret()}, 0,
            {{.brk = 1, .cont = 1, .parent = -1}})},
      {"BRK out of no loop without a level count",
       code({op(ZEND_BRK, {}, unused(0xFFFFFFFF), unused(3)), ret()})},
      // isset() and empty() of what is no variable (found by the real-engine
      // fuzzer: an unused operand read as a value through null).
      {"ISSET_ISEMPTY of an unused operand",
       code({op(ZEND_ISSET_ISEMPTY, tmp(0), unused(0), unused(isset_kind)), echo(tmp(0)), ret()}, 1)},
      {"ISSET_ISEMPTY of a constant",
       code({op(ZEND_ISSET_ISEMPTY, tmp(0), num(0), unused(empty_kind)), echo(tmp(0)), ret()}, 1)},
      {"ISSET_ISEMPTY of a temporary value",
       code({op(ZEND_ADD, tmp(0), num(1), num(2)), op(ZEND_ISSET_ISEMPTY, tmp(1), tmp(0), unused(isset_kind)),
             echo(tmp(1)), ret()},
            2)},
      {"SWITCH_FREE of a slot fetched for writing (found by the real-engine fuzzer)",
       code({op(ZEND_FETCH_W, var(0), str("v"), unused(1)), op(ZEND_SWITCH_FREE, {}, var(0)), ret()}, 1)},
      {"SWITCH_FREE of an element fetched for writing",
       code({op(ZEND_FETCH_W, var(0), str("v"), unused(1)),
             op(ZEND_FETCH_DIM_W, var(1), var(0), num(0)), op(ZEND_SWITCH_FREE, {}, var(1)), ret()},
            2)},
      // ADD_ARRAY_ELEMENT adds to the array INIT_ARRAY began, and to nothing
      // else another op wrote there.
      {"ADD_ARRAY_ELEMENT onto a value that BEGIN_SILENCE wrote (found by the real-engine fuzzer)",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_BEGIN_SILENCE, tmp(0)),
             op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), num(2)), op(ZEND_FREE, {}, tmp(0)), ret()},
            1)},
      {"ADD_ARRAY_ELEMENT onto a string (found by the real-engine fuzzer)",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), num(2)),
             op(ZEND_FREE, {}, tmp(0)), ret()},
            1)},
      {"ADD_ARRAY_ELEMENT in a loop onto a value that a later CAST wrote",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)),                  // 0
             op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), num(2)),           // 1
             op(ZEND_CAST, tmp(0), num(3), {}, IS_LONG),           // 2
             op(ZEND_JMPZ, {}, num(0), unused(1)),                 // 3: back to 1
             op(ZEND_FREE, {}, tmp(0)), ret()},
            1)},
      {"INIT_ARRAY whose element is its own result (found by the real-engine fuzzer)",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_INIT_ARRAY, tmp(0), tmp(0)), op(ZEND_FREE, {}, tmp(0)),
             ret()},
            1)},
      {"INIT_ARRAY whose key is its own result",
       code({op(ZEND_QM_ASSIGN, tmp(0), str("k")), op(ZEND_INIT_ARRAY, tmp(0), num(1), tmp(0)),
             op(ZEND_FREE, {}, tmp(0)), ret()},
            1)},
      // A property's constant name is taken as a string whatever its type
      // (found by the real-engine fuzzer: a boolean's or null's bits read as
      // the text's address).
      {"a property named by a boolean",
       code({op(ZEND_FETCH_W, var(0), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_W, var(1), var(0), operand_const(value_bool(1))),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(1)), ret()},
            3)},
      {"a property named by null",
       code({op(ZEND_FETCH_RW, var(0), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_RW, var(1), var(0), operand_const(value_null())),
             op(ZEND_POST_INC, tmp(2), var(1)), op(ZEND_FREE, {}, tmp(2)), ret()},
            3)},
      {"a property named by a negative number",
       code({op(ZEND_FETCH_W, var(0), str("o"), unused(1)), op(ZEND_FETCH_OBJ_W, var(1), var(0), num(-1)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(1)), ret()},
            3)},
      {"a property read named by a negative double",
       code({op(ZEND_FETCH_R, var(0), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_R, var(1), var(0), operand_const(value_double(-0.5))), echo(var(1)), ret()},
            2)},
      {"a property read named by a boolean",
       code({op(ZEND_FETCH_R, var(0), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_R, var(1), var(0), operand_const(value_bool(0))), echo(var(1)), ret()},
            2)},
      {"an argument's property named by a boolean",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_FETCH_FUNC_ARG, var(0), str("o"), unused(1), 1),
             op(ZEND_FETCH_OBJ_FUNC_ARG, var(1), var(0), operand_const(value_bool(1)), 1),
             op(ZEND_SEND_VAR, {}, var(1), unused(1), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(2, unused_result), {}, {}, 1), ret()},
            3)},
      // A read-write fetch's slot is taken by the very next op: anything
      // between may rebind the variable, so that the fetch locks one value
      // and the op unlocks another (found by the real-engine fuzzer: a
      // global bound by reference in between, the value freed while held).
      {"a read-write fetch whose variable ASSIGN_REF rebinds before the increment takes it",
       code({op(ZEND_FETCH_W, var(0), str("c"), unused(0)), op(ZEND_FETCH_W, var(1), str("c"), unused(1)),
             op(ZEND_FETCH_RW, var(2), str("c"), unused(1)), op(ZEND_ASSIGN_REF, unused(), var(1), var(0)),
             op(ZEND_POST_INC, tmp(3), var(2)), op(ZEND_FREE, {}, tmp(3)), ret()},
            4)},
      {"a read-write dimension fetch with an op before the increment",
       code({op(ZEND_FETCH_RW, var(0), str("a"), unused(1)), op(ZEND_FETCH_DIM_RW, var(1), var(0), num(1)),
             echo(str("x")), op(ZEND_POST_INC, tmp(2), var(1)), op(ZEND_FREE, {}, tmp(2)), ret()},
            3)},
      {"a read-write property fetch with an op before the assigning operator",
       code({op(ZEND_FETCH_RW, var(0), str("o"), unused(1)), op(ZEND_FETCH_OBJ_RW, var(1), var(0), str("p")),
             op(ZEND_NOP), op(ZEND_ASSIGN_ADD, operand_var(2, unused_result), var(1), num(1)), ret()},
            3)},
      {"a read-write fetch that no op takes",
       code({op(ZEND_FETCH_RW, var(0), str("a"), unused(1)), ret()}, 1)},
      // A fetch for reading of a variable that does not exist leaves the
      // engine's shared uninitialized value in its slot (each found by the
      // real-engine fuzzer).
      // The variable that an assignment, an assigning operator, an increment
      // or a dimension's write works on is a fetch's slot, never an
      // expression's (found by the real-engine fuzzer: ASSIGN through the
      // result of ASSIGN_SR freed a value twice).
      {"ASSIGN to the result of an assigning operator",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
             op(ZEND_ASSIGN_SR, var(1), var(0), num(1)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(3)), ret()},
            3)},
      {"an increment of a call's result",
       code({op(ZEND_DO_FCALL, var(0), str("f")),
             op(ZEND_PRE_INC, operand_var(1, unused_result), var(0)), ret()},
            2)},
      {"a dimension written into NEW's object",
       code({op(ZEND_NEW, var(0), str("c")), op(ZEND_FETCH_DIM_W, var(1), var(0), num(0)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(3)), ret()},
            3)},
      {"a slot fetched for reading assigned to",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)),
             op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)), ret()},
            2)},
      {"a slot fetched by FETCH_IS bound by ASSIGN_REF",
       code({op(ZEND_FETCH_W, var(0), str("x"), unused(2)), op(ZEND_FETCH_IS, var(1), str("x"), unused(1)),
             op(ZEND_ASSIGN_REF, operand_var(2, unused_result), var(1), var(0)), ret()},
            3)},
      {"a dimension fetched for reading bound to by ASSIGN_REF",
       code({op(ZEND_FETCH_W, var(0), str("x"), unused(1)), op(ZEND_FETCH_R, var(1), str("a"), unused(1)),
             op(ZEND_FETCH_DIM_R, var(2), var(1), num(0)),
             op(ZEND_ASSIGN_REF, operand_var(3, unused_result), var(0), var(2)), ret()},
            4)},
      {"an increment through a slot fetched for reading",
       code({op(ZEND_FETCH_IS, var(0), str("n"), unused(1)), op(ZEND_POST_INC, tmp(1), var(0)),
             op(ZEND_FREE, {}, tmp(1)), ret()},
            2)},
      {"a property fetched for writing from a slot fetched for reading",
       code({op(ZEND_FETCH_R, var(0), str("o"), unused(1)), op(ZEND_FETCH_OBJ_W, var(1), var(0), str("p")),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(1)), ret()},
            3)},
      // The string builders reallocate op1's string into their result (each
      // found by the real-engine fuzzer).
      {"ADD_VAR with a result other than its op1",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_FETCH_R, var(1), str("v"), unused(1)),
             op(ZEND_ADD_VAR, tmp(2), tmp(0), var(1)), op(ZEND_ADD_CHAR, tmp(0), tmp(0), num('a')),
             echo(tmp(0)), echo(tmp(2)), ret()},
            3)},
      {"ADD_STRING with a result other than its op1",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_STRING, tmp(1), tmp(0), str("ab")), echo(tmp(1)),
             echo(tmp(0)), ret()},
            2)},
      {"ADD_CHAR with a variable result",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_CHAR, var(0), tmp(0), num('a')), echo(tmp(0)),
             ret()},
            1)},
      // FE_FETCH and a foreach's free take the slot that FE_RESET wrote,
      // which holds two counts of the array (found by the real-engine fuzzer:
      // foreach over PRE_DEC's slot, the variable freed by the second release).
      {"FE_FETCH over a slot that PRE_DEC wrote",
       code({op(ZEND_FETCH_RW, var(0), str("a"), unused(1)), op(ZEND_PRE_DEC, var(1), var(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(4)), op(ZEND_JMP, {}, unused(2)),
             op(ZEND_SWITCH_FREE, {}, var(1), {}, 1), ret()},
            3)},
      {"a foreach's free of a fetched slot",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_SWITCH_FREE, {}, var(0), {}, 1), ret()},
            1)},
      {"FE_FETCH over a slot that FE_RESET and ASSIGN both write",
       code({op(ZEND_FE_RESET, var(0), num(1)), op(ZEND_FE_FETCH, tmp(1), var(0), unused(5)),
             op(ZEND_FETCH_W, var(2), str("a"), unused(1)),
             op(ZEND_ASSIGN, var(0), var(2), num(1)), op(ZEND_JMP, {}, unused(1)),
             op(ZEND_SWITCH_FREE, {}, var(0), {}, 1), ret()},
            3)},
      // A slot fetched for writing is taken before any op that may bind or
      // replace its variable's value, in its own block (found by the
      // real-engine fuzzer: ASSIGN_REF between FETCH_RW and POST_INC moved
      // the unlock onto the new value, which was freed twice).
      {"a slot fetched for writing held across an ASSIGN_REF",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)), op(ZEND_FETCH_W, var(1), str("a"), unused(0)),
             op(ZEND_FETCH_RW, var(2), str("a"), unused(1)),
             op(ZEND_ASSIGN_REF, operand_typed(IS_UNUSED, 7, unused_result), var(1), var(0)),
             op(ZEND_POST_INC, tmp(3), var(2)), op(ZEND_FREE, {}, tmp(3)), ret()},
            4)},
      {"a slot fetched for writing held across an ASSIGN_REF, then assigned to",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)), op(ZEND_FETCH_W, var(1), str("a"), unused(0)),
             op(ZEND_FETCH_W, var(2), str("a"), unused(1)),
             op(ZEND_ASSIGN_REF, operand_typed(IS_UNUSED, 7, unused_result), var(1), var(0)),
             op(ZEND_ASSIGN, operand_var(3, unused_result), var(2), num(1)), ret()},
            4)},
      {"a parameter's slot held across another parameter's RECV",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)), op(ZEND_FETCH_W, var(1), str("b"), unused(1)),
             op(ZEND_RECV, var(1), num(1)), op(ZEND_RECV, var(0), num(2)), ret()},
            2),
       true},
      {"a slot fetched for writing taken in the next block",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
             op(ZEND_ASSIGN, operand_var(1, unused_result), var(0), num(1)), ret()},
            2, {{.brk = 1, .cont = 1}})},
      // The operators write their result before they free their operands
      // (found by the real-engine fuzzer: CONCAT into its op1's temporary
      // freed the string it had just built).
      {"CONCAT into its op1's temporary",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_STRING, tmp(0), tmp(0), str("a")),
             op(ZEND_CONCAT, tmp(0), tmp(0), str(": ")), echo(tmp(0)), ret()},
            1)},
      {"ADD into its op2's temporary",
       code({op(ZEND_QM_ASSIGN, tmp(0), str("1")), op(ZEND_ADD, tmp(0), num(2), tmp(0)), echo(tmp(0)), ret()},
            1)},
      {"BOOL_NOT into its operand's temporary",
       code({op(ZEND_QM_ASSIGN, tmp(0), str("x")), op(ZEND_BOOL_NOT, tmp(0), tmp(0)), echo(tmp(0)), ret()},
            1)},
  };
}

// Each case goes through two loads at each place. The first, with the check on, must be refused
// without a trace. The second, with the check off, must succeed, which shows that the refusal came
// from the check and not from bytes that the reader could not have read anyway.
TEST_F(OpArrayCheckTest, OutOfBoundsOpArraysAreRefusedWhereverTheySit) {
  // Take "a switch's value read after break 2 released it in the walk". The BRK is op 1, with
  // element 1 and count 2. Element 1 ends at op 2, a SWITCH_FREE, so the walk releases tmp(0)
  // there. Its parent, element 0, ends at op 3, where the ECHO reads tmp(0) again. The ops look
  // harmless in their order; only the walk over the elements shows the fault.
  for (const Case &c : out_of_bounds()) {
    for (Place place : {as_main, as_function, as_method}) {
      // Lives until the end of the loop body, so it covers both loads. A failure reads, for
      // example, "JMP to last as method".
      SCOPED_TRACE(std::string(c.name) + " as " + place_name(place));
      Outcome outcome = load(image_with(c.code, place));
      // A broken record: the bailout without a message, nothing of it
      // declared, nothing of it left.
      EXPECT_TRUE(outcome.bailed);
      // An error raised through the host would have left its text here. The empty list shows that
      // the refusal is the reader's own silent bailout.
      EXPECT_TRUE(outcome.messages.empty());
      // Says something for the function and the method. For the main place it holds anyway,
      // because that image has no "f" or "c" to declare.
      EXPECT_FALSE(outcome.declared);
      // The refusal may come when much of the image has already been read, so this also tests that
      // such half-built parts are given back.
      EXPECT_EQ(outcome.live_blocks, 0u);
      // Nothing else is wrong with the image: without the check it loads.
      op_array_check_skipped = true;
      // The image is encoded afresh from the same record, so it has the same content as the
      // refused one, and the check is the one thing that differs.
      Outcome unchecked = load(image_with(c.code, place));
      op_array_check_skipped = false;
      // If this fails for a new case, the case has a second fault that the reader itself trips
      // over, and the refusal above proves nothing about the rule it was written for.
      EXPECT_FALSE(unchecked.bailed);
      // The refused load has to be the one without declarations; here "f" or "c" must appear. It
      // also shows that the names looked for are the right ones, so that the expectation of false
      // above is not met by a wrong key.
      EXPECT_EQ(unchecked.declared, place != as_main);
    }
  }
}

// What the compiler emits, down to operands the executor never reads.
std::vector<Case> compiler_forms() {
  // Guards against rules that are too strict. In the form with break 2, op 4 is a BRK with element
  // 1 and count 2: the walk starts at element 1, whose end is op 5, a SWITCH_FREE that releases
  // the switch's value tmp(0), then goes to its parent, element 0, and leaves at op 7, the RETURN.
  // The check has to accept that tmp(0) is released on this path and also by falling into op 5,
  // since no path does both.
  return {
      {"a function that only returns", code({ret()})},
      {"an EXIT at the end", code({op(ZEND_EXIT, {}, num(3))})},
      {"NEW whose result is a word, with JMP_NO_CTOR over the constructor call",
       code({op(ZEND_NEW, unused(0), str("c")), op(ZEND_JMP_NO_CTOR, {}, var(0), unused(5)),
             op(ZEND_INIT_FCALL_BY_NAME, {}, var(0), str("c"), 2), send(num(1), 1),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(1, unused_result), {}, {}, 1), ret()},
            2)},
      {"nested calls, by name and direct: f(strlen('ab'), 2)",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")), send(str("ab"), 1),
             do_fcall("strlen", 1, 0), op(ZEND_SEND_VAR, {}, var(0), unused(1), ZEND_DO_FCALL_BY_NAME),
             send(num(2), 2), op(ZEND_DO_FCALL_BY_NAME, var(1), {}, {}, 2), ret()},
            2)},
      {"a call without arguments", code({do_fcall("time", 0, 0), ret()}, 1)},
      {"variables fetched global, local and static",
       code({op(ZEND_FETCH_R, var(0), str("g"), unused(ZEND_FETCH_GLOBAL)),
             op(ZEND_FETCH_IS, var(1), str("l"), unused(ZEND_FETCH_LOCAL)),
             op(ZEND_FETCH_W, var(2), str("s"), unused(ZEND_FETCH_STATIC)), ret()},
            3)},
      {"parameters received first", code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
                                          op(ZEND_RECV, var(0), num(1)),
                                          op(ZEND_FETCH_W, var(1), str("b"), unused(1)),
                                          op(ZEND_RECV_INIT, var(1), num(2), num(5)), ret()},
                                         2), true},
      {"break and continue out of no loop (-1)",
       code({op(ZEND_BRK, {}, unused(0xFFFFFFFF), num(1)),
             op(ZEND_CONT, {}, unused(0xFFFFFFFF), num(1)), ret()})},
      {"nested loops with a switch: break 2 through the switch's SWITCH_FREE",
       // while (1) { switch (x) { case 1: break 2; } } with the ops the
       // compiler leaves: element 0 the loop, element 1 the switch inside it.
       code({op(ZEND_JMPZ, {}, num(1), unused(7)),              // 0: loop condition
             op(ZEND_QM_ASSIGN, tmp(0), num(1)),                // 1: switch value
             op(ZEND_CASE, tmp(1), tmp(0), num(1)),             // 2
             op(ZEND_JMPZ, {}, tmp(1), unused(5)),              // 3
             op(ZEND_BRK, {}, unused(1), num(2)),               // 4: break 2
             op(ZEND_SWITCH_FREE, {}, tmp(0)),                  // 5: the switch's end
             op(ZEND_JMP, {}, unused(0)),                       // 6: back to the condition
             ret()},                                            // 7: the loop's end
            2, {{.brk = 7, .cont = 0, .parent = -1}, {.brk = 5, .cont = 5, .parent = 0}})},
      {"break by a computed level count out of nested loops",
       code({op(ZEND_ADD, tmp(0), num(1), num(1)), op(ZEND_BRK, {}, unused(1), tmp(0)),
             op(ZEND_JMP, {}, unused(1)), op(ZEND_JMP, {}, unused(0)), ret()},
            1, {{.brk = 4, .cont = 0}, {.brk = 3, .cont = 1, .parent = 0}})},
      {"foreach over an array",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_FE_RESET, var(1), tmp(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(5)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(3), tmp(2), num(0)), op(ZEND_JMP, {}, unused(2)),
             op(ZEND_SWITCH_FREE, {}, var(1)), ret()},
            4, {{.brk = 5, .cont = 2}})},
      {"foreach over a variable, freed as the compiler frees a foreach's array",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_FE_RESET, var(1), var(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(5)), op(ZEND_FREE, {}, tmp(2)),
             op(ZEND_JMP, {}, unused(2)), op(ZEND_SWITCH_FREE, {}, var(1), {}, 1), ret()},
            3, {{.brk = 5, .cont = 2}})},
      {"foreach with key and value: both variables fetched, the value assigned first",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_FE_RESET, var(1), tmp(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(11), fe_fetch_with_key),
             op(ZEND_FETCH_W, var(3), str("k"), unused(1)), op(ZEND_FETCH_W, var(4), str("v"), unused(1)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(5), tmp(2), num(0)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(6), tmp(2), num(1)),
             op(ZEND_ASSIGN, operand_var(7, unused_result), var(4), var(5)),
             op(ZEND_ASSIGN, operand_var(8, unused_result), var(3), var(6)), op(ZEND_FREE, {}, tmp(2)),
             op(ZEND_JMP, {}, unused(2)), op(ZEND_SWITCH_FREE, {}, var(1), {}, 1), ret()},
            9, {{.brk = 11, .cont = 2}})},
      {"foreach with a key, the value's dimension computed by a call under a condition",
       // foreach ($a as $k => $v[$c ? f() : 2]): the key's slot waits across
       // the value's whole parse, its call and its blocks included.
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_FE_RESET, var(1), tmp(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(18), fe_fetch_with_key),
             op(ZEND_FETCH_W, var(3), str("k"), unused(1)), op(ZEND_FETCH_R, var(4), str("c"), unused(1)),
             op(ZEND_JMPZ, {}, var(4), unused(9)), op(ZEND_DO_FCALL, var(5), str("f")),
             op(ZEND_QM_ASSIGN, tmp(6), var(5)), op(ZEND_JMP, {}, unused(10)),
             op(ZEND_QM_ASSIGN, tmp(6), num(2)), op(ZEND_FETCH_W, var(7), str("v"), unused(1)),
             op(ZEND_FETCH_DIM_W, var(8), var(7), tmp(6)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(9), tmp(2), num(0)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(10), tmp(2), num(1)),
             op(ZEND_ASSIGN, operand_var(11, unused_result), var(8), var(9)),
             op(ZEND_ASSIGN, operand_var(12, unused_result), var(3), var(10)), op(ZEND_FREE, {}, tmp(2)),
             op(ZEND_JMP, {}, unused(2)), op(ZEND_SWITCH_FREE, {}, var(1), {}, 1), ret()},
            13, {{.brk = 18, .cont = 2}})},
      {"results the script never reads, marked unused",
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
             op(ZEND_FETCH_W, var(1), str("b"), unused(1)),
             op(ZEND_ASSIGN_REF, operand_typed(IS_UNUSED, 7, unused_result), var(0), var(1)),
             op(ZEND_FETCH_W, var(3), str("a"), unused(1)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(3), num(1)), ret()},
            4)},
      {"defaults the engine resolves: a constant, a constant array with a constant index",
       FunctionRecord{
           .ops = {op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
                   op(ZEND_RECV_INIT, var(0), num(1), operand_const(value_constant("FOO"))),
                   op(ZEND_FETCH_W, var(1), str("b"), unused(1)),
                   op(ZEND_RECV_INIT, var(1), num(2),
                      operand_const(value_array({element(key("BAR"), value_constant("BAZ")),
                                                 element(key("K"), value_long(1))}, 9))),
                   ret()},
           .T = 2,
           .static_variables = {element(key("s"), value_constant("FOO")),
                                element(key("t"), value_array({element(key("Q"), value_string("q", 0x83)),
                                                               element(key("n"), value_array({}, 9))}, 9))}},
       true},
      {"$a && $b",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_JMPZ_EX, tmp(1), var(0), unused(4)),
             op(ZEND_FETCH_R, var(2), str("b"), unused(1)), op(ZEND_BOOL, tmp(1), var(2)), echo(tmp(1)),
             ret()},
            3)},
      {"$c ? 1 : 2",
       code({op(ZEND_FETCH_R, var(0), str("c"), unused(1)), op(ZEND_JMPZ, {}, var(0), unused(4)),
             op(ZEND_QM_ASSIGN, tmp(1), num(1)), op(ZEND_JMP, {}, unused(5)),
             op(ZEND_QM_ASSIGN, tmp(1), num(2)), echo(tmp(1)), ret()},
            2)},
      {"switch over a variable",
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), op(ZEND_CASE, tmp(1), var(0), num(1)),
             op(ZEND_JMPZ, {}, tmp(1), unused(3)), op(ZEND_SWITCH_FREE, {}, var(0)), ret()},
            2), true},
      {"switch with break and a second case",
       // switch ($v) { case 1: echo 1; break; case 2: echo 2; }
       code({op(ZEND_FETCH_R, var(0), str("v"), unused(1)), op(ZEND_CASE, tmp(1), var(0), num(1)),
             op(ZEND_JMPZ, {}, tmp(1), unused(5)), echo(num(1)), op(ZEND_BRK, {}, unused(0), num(1)),
             op(ZEND_CASE, tmp(1), var(0), num(2)), op(ZEND_JMPZ, {}, tmp(1), unused(8)), echo(num(2)),
             op(ZEND_SWITCH_FREE, {}, var(0)), ret()},
            2, {{.brk = 8, .cont = 8, .parent = -1}}), true},
      {"foreach over a variable",
       // foreach ($a as $v) {}: the variable fetched for writing, FE_RESET's
       // slot freed at the end.
       code({op(ZEND_FETCH_W, var(0), str("a"), unused(1)), op(ZEND_FE_RESET, var(1), var(0), {}, 1),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(7)),
             op(ZEND_FETCH_W, var(3), str("v"), unused(1)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(4), tmp(2), num(0)),
             op(ZEND_ASSIGN, operand_var(5, unused_result), var(3), var(4)), op(ZEND_JMP, {}, unused(2)),
             op(ZEND_SWITCH_FREE, {}, var(1), {}, 1), ret()},
            6, {{.brk = 7, .cont = 2}})},
      {"foreach with break",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_FE_RESET, var(1), tmp(0)),
             op(ZEND_FE_FETCH, tmp(2), var(1), unused(6)),
             op(ZEND_FETCH_DIM_TMP_VAR, var(3), tmp(2), num(0)), op(ZEND_BRK, {}, unused(0), num(1)),
             op(ZEND_JMP, {}, unused(2)), op(ZEND_SWITCH_FREE, {}, var(1)), ret()},
            4, {{.brk = 6, .cont = 2, .parent = -1}})},
      {"$a ? ($b ? 1 : 2) : 3",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_JMPZ, {}, var(0), unused(9)),
             op(ZEND_FETCH_R, var(1), str("b"), unused(1)), op(ZEND_JMPZ, {}, var(1), unused(6)),
             op(ZEND_QM_ASSIGN, tmp(2), num(1)), op(ZEND_JMP, {}, unused(7)),
             op(ZEND_QM_ASSIGN, tmp(2), num(2)), op(ZEND_QM_ASSIGN, tmp(3), tmp(2)),
             op(ZEND_JMP, {}, unused(10)), op(ZEND_QM_ASSIGN, tmp(3), num(3)), echo(tmp(3)), ret()},
            4)},
      {"a value written and freed in each turn of a loop",
       code({op(ZEND_CONCAT, tmp(0), str("a"), str("b")), op(ZEND_FREE, {}, tmp(0)),
             op(ZEND_JMPNZ, {}, num(1), unused(0)), ret()},
            1)},
      {"new $c($x) as a statement: the class variable read by NEW and the constructor call",
       code({op(ZEND_FETCH_R, var(0), str("c"), unused(1)), op(ZEND_NEW, operand_var(1, unused_result), var(0)),
             op(ZEND_JMP_NO_CTOR, {}, var(1), unused(7)),
             op(ZEND_INIT_FCALL_BY_NAME, {}, operand_var(1, unused_result), var(0), 3),
             op(ZEND_FETCH_R, var(2), str("x"), unused(1)),
             op(ZEND_SEND_VAR, {}, var(2), unused(1), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(3, unused_result), var(0), {}, 1), ret()},
            4)},
      {"list($a, $b) = array(1, 2): the array read by each element's fetch, then freed",
       code({op(ZEND_INIT_ARRAY, tmp(0), num(1)), op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), num(2)),
             op(ZEND_FETCH_W, var(1), str("a"), unused(1)), op(ZEND_FETCH_DIM_TMP_VAR, var(2), tmp(0), num(0)),
             op(ZEND_ASSIGN, operand_var(3, unused_result), var(1), var(2)),
             op(ZEND_FETCH_W, var(4), str("b"), unused(1)), op(ZEND_FETCH_DIM_TMP_VAR, var(5), tmp(0), num(1)),
             op(ZEND_ASSIGN, operand_var(6, unused_result), var(4), var(5)), op(ZEND_FREE, {}, tmp(0)), ret()},
            7)},
      {"f($a) by name: the argument fetch sent by the call's SEND_VAR",
       code({op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_FETCH_FUNC_ARG, var(0), str("a"), unused(1), 1),
             op(ZEND_SEND_VAR, {}, var(0), unused(1), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(1, unused_result), {}, {}, 1), ret()},
            2)},
      {"strlen(g()): a call's result sent compile-time bound",
       code({do_fcall("g", 0, 0), op(ZEND_SEND_VAR_NO_REF, {}, var(0), unused(1), 2),
             op(ZEND_DO_FCALL, operand_var(1, unused_result), str("strlen"), {}, 1), ret()},
            2)},
      {"return $a[1] from a function that returns a reference",
       FunctionRecord{.ops = {op(ZEND_FETCH_W, var(0), str("a"), unused(1)),
                              op(ZEND_FETCH_DIM_W, var(1), var(0), num(1)), op(ZEND_RETURN, {}, var(1)), ret()},
                      .T = 2,
                      .return_reference = 1},
       true},
      {"$o->p++; $o->{$n} = 1; f($o->p) by name: properties named by a string or a variable",
       code({op(ZEND_FETCH_RW, var(0), str("o"), unused(1)), op(ZEND_FETCH_OBJ_RW, var(1), var(0), str("p")),
             op(ZEND_POST_INC, tmp(2), var(1)), op(ZEND_FREE, {}, tmp(2)),
             op(ZEND_FETCH_R, var(3), str("n"), unused(1)), op(ZEND_FETCH_W, var(4), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_W, var(5), var(4), var(3)),
             op(ZEND_ASSIGN, operand_var(6, unused_result), var(5), num(1)),
             op(ZEND_INIT_FCALL_BY_NAME, {}, unused(), str("f")),
             op(ZEND_FETCH_FUNC_ARG, var(7), str("o"), unused(1), 1),
             op(ZEND_FETCH_OBJ_FUNC_ARG, var(8), var(7), str("p"), 1),
             op(ZEND_SEND_VAR, {}, var(8), unused(1), ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, operand_var(9, unused_result), {}, {}, 1), ret()},
            10)},
      {"$o->{3} = 1; echo $o->{1.5}: numbers as properties' names, as 4.3.0's compiler writes them",
       code({op(ZEND_FETCH_W, var(0), str("o"), unused(1)), op(ZEND_FETCH_OBJ_W, var(1), var(0), num(3)),
             op(ZEND_ASSIGN, operand_var(2, unused_result), var(1), num(1)),
             op(ZEND_FETCH_R, var(3), str("o"), unused(1)),
             op(ZEND_FETCH_OBJ_R, var(4), var(3), operand_const(value_double(1.5))), echo(var(4)), ret()},
            5)},
      {"$a[1]->p += 2; $$n++; --$b: read-write chains, each taken by the op after it",
       code({op(ZEND_FETCH_RW, var(0), str("a"), unused(1)), op(ZEND_FETCH_DIM_RW, var(1), var(0), num(1)),
             op(ZEND_FETCH_OBJ_RW, var(2), var(1), str("p")),
             op(ZEND_ASSIGN_ADD, operand_var(3, unused_result), var(2), num(2)),
             op(ZEND_FETCH_R, var(4), str("n"), unused(1)), op(ZEND_FETCH_RW, var(5), var(4), unused(1)),
             op(ZEND_POST_INC, tmp(6), var(5)), op(ZEND_FREE, {}, tmp(6)),
             op(ZEND_FETCH_RW, var(7), str("b"), unused(1)), op(ZEND_PRE_DEC, operand_var(8, unused_result), var(7)),
             ret()},
            9)},
      {"$o->q = $a[$i]->p: slots fetched for reading only read, the container written fetched for writing",
       code({op(ZEND_FETCH_R, var(0), str("a"), unused(1)), op(ZEND_FETCH_R, var(1), str("i"), unused(1)),
             op(ZEND_FETCH_DIM_R, var(2), var(0), var(1)), op(ZEND_FETCH_OBJ_R, var(3), var(2), str("p")),
             op(ZEND_FETCH_W, var(4), str("o"), unused(1)), op(ZEND_FETCH_OBJ_W, var(5), var(4), str("q")),
             op(ZEND_ASSIGN, operand_var(6, unused_result), var(5), var(3)), ret()},
            7)},
      {"strings built and constants fetched",
       code({op(ZEND_INIT_STRING, tmp(0)), op(ZEND_ADD_CHAR, tmp(0), tmp(0), num('a')),
             op(ZEND_ADD_STRING, tmp(0), tmp(0), str("bc")), echo(tmp(0)),
             op(ZEND_FETCH_CONSTANT, tmp(1), str("PHP_EOL")), echo(tmp(1)), ret()},
            2)},
      {"break $n: a level count read from a variable",
       code({op(ZEND_FETCH_R, var(0), str("n"), unused(1)), op(ZEND_BRK, {}, unused(0), var(0)), ret()}, 1,
            {{.brk = 2, .cont = 2, .parent = -1}})},
      {"isset($a) and empty($b[1])",
       code({op(ZEND_FETCH_IS, var(0), str("a"), unused(1)),
             op(ZEND_ISSET_ISEMPTY, tmp(1), var(0), unused(isset_kind)), echo(tmp(1)),
             op(ZEND_FETCH_IS, var(2), str("b"), unused(1)), op(ZEND_FETCH_DIM_IS, var(3), var(2), num(1)),
             op(ZEND_ISSET_ISEMPTY, tmp(4), var(3), unused(empty_kind)), echo(tmp(4)), ret()},
            5)},
  };
}

// The counterpart of the test above: when a rule is tightened there, this one shows whether code
// that scripts really produce still gets through. It needs no second load with the check off,
// because success with the check on already says that the image is sound.
TEST_F(OpArrayCheckTest, CompilerFormsLoad) {
  for (const Case &c : compiler_forms()) {
    // The same record is tried at each place, since the rules hold for the op array and not for
    // its surroundings; the forms marked function_only are the exception.
    for (Place place : {as_main, as_function, as_method}) {
      // Left out, not expected to fail: refusing a RECV in a main op array is a rule of its own,
      // with its own case among the refused images.
      if (c.function_only && place == as_main) continue;
      SCOPED_TRACE(std::string(c.name) + " as " + place_name(place));
      Outcome outcome = load(image_with(c.code, place));
      EXPECT_FALSE(outcome.bailed);
      // Loading alone must be silent. The ops are not run here, so names such as "f" or "FOO",
      // which no image defines as a callable or a constant, cannot raise an error.
      EXPECT_TRUE(outcome.messages.empty());
      // Tells a real load from a read that returned early without a bailout: the function or the
      // class has to be in its table.
      EXPECT_EQ(outcome.declared, place != as_main);
      // Covers two owners at once: load() frees the main op array, and the end of the request
      // frees the declared function or class with its ops, constants and static variables.
      EXPECT_EQ(outcome.live_blocks, 0u);
    }
  }
}

// The check looks at the values the reader stores, not at how the image
// holds them: an operand the layout stores as a word has no type, and the
// executor indexes Ts with it all the same.
TEST_F(OpArrayCheckTest, JudgesAnOperandByItsOpcodeNotByItsType) {
  // The two values stand on either side of the bound for slot 0. With T = 0 there is no slot at
  // all, and with T = 1 slot 0 is the last one, so the outcome must change between them although
  // the op is the same.
  for (uint32_t T : {0u, 1u}) {
    SCOPED_TRACE(T);
    // NEW writes one result, so T = 1 also keeps to the rule that there are no more temporaries
    // than ops that write one. The accepted load therefore depends on nothing but the index of
    // NEW's result.
    Outcome outcome = load(image_with(code({op(ZEND_NEW, unused(0), str("c")), ret()}, T), as_main));
    // One expectation for both turns: refused at T = 0, where index 0 is already outside, and
    // accepted at T = 1.
    EXPECT_EQ(outcome.bailed, T == 0);
  }
}

// ---------------------------------------------------------------- whole images
// Declarations: run-time keys, with a run-time key of the image's own.
const std::string function_key("\0g/srv/a.php3", 14);
// The length is given because the text begins with a 0 byte, at which the constructor without a
// length would stop and leave an empty string. The literal has 13 characters, counting that first
// byte, and the 14th is its terminating 0, which belongs to the key as well.
const std::string class_key("\0k/srv/a.php5", 14);

// Puts the key to look up into op1 and the name to declare into op2. For an inherited class the
// name holds two parts with a colon between them: "base:k" makes k a child of base. The op writes
// no result, so a main op array of such ops needs no temporaries.
OpRecord declare(std::string_view key_bytes, std::string_view name, uint32_t kind) {
  // key_bytes is a view with its own length, so the leading and the trailing 0 of a run-time key
  // both reach the image.
  return op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, str(key_bytes), str(name), kind);
}

// Builds an image with something to declare: the class "base" under a plain key, a class and a
// function under run-time keys, and a main op array made of the ops passed in. The records are
// there even when ops is empty; the cases about a class's own parent use that and pass only the
// parent. An empty parent means that the class has none.
ImageRecord declaring(std::vector<OpRecord> ops, std::string parent = "") {
  // Added here so that the cases list their declarations alone. Without it the op array would end
  // in a DECLARE and be refused for its last op, whatever the case was about.
  ops.push_back(ret());
  // The keys link this image to the cases. declare(function_key, ...) finds "g" and
  // declare(class_key, ...) finds "k", while a key with "h" in it matches none of the three
  // records.
  return ImageRecord{
      .classes = {{key("base"), ClassRecord{.name = "base"}},
                  {raw_key(class_key), ClassRecord{.name = "k", .parent = parent}}},
      .functions = {{raw_key(function_key), FunctionRecord{.name = "g", .ops = {ret()}}}},
      .main = code(std::move(ops))};
}

// Used where a rule looks at more than one op array: a declaration and the record it names, a
// class and its parent, or a fault that comes after sound records. The expected outcome again
// follows from the table and not from the case.
struct ImageCase {
  const char *name;
  // Taken as it stands. Its keys differ from case to case, so the tests ask declared_any instead
  // of looking for a name.
  ImageRecord image;
};

std::vector<ImageCase> refused_images() {
  // Keys with a plain name count their terminating 0 too: "strlen" with 7 bytes and "base" with 5
  // are real keys of the host or of the image, so these cases are refused for what the key stands
  // for and not because it was misspelt. In the cases with a bad parent or child the key is sound
  // and the fault lies in the text around the colon: ":k" has no parent and "base:" no child.
  return {
      {"an internal function record among the functions, after a user one",
       ImageRecord{.functions = {{key("a"), FunctionRecord{.name = "a", .ops = {ret()}}},
                                 {key("native"), FunctionRecord{.type = 1, .name = "native"}}}}},
      {"DECLARE of a run-time key the image does not hold",
       declaring({declare(std::string("\0h/srv/a.php3", 14), "h", ZEND_DECLARE_FUNCTION)})},
      {"DECLARE of an internal function's key",
       declaring({declare(std::string("strlen\0", 7), "mine", ZEND_DECLARE_FUNCTION)})},
      {"DECLARE of an internal class's key",
       declaring({declare(std::string("stdclass\0", 9), "zz", ZEND_DECLARE_CLASS)})},
      {"DECLARE of a declared class as a child of itself",
       declaring({declare(std::string("base\0", 5), "base:b", ZEND_DECLARE_INHERITED_CLASS)})},
      {"DECLARE of a function's key as a class",
       declaring({declare(function_key, "g", ZEND_DECLARE_CLASS)})},
      {"DECLARE of a class's key as a function",
       declaring({declare(class_key, "k", ZEND_DECLARE_FUNCTION)})},
      {"DECLARE of a kind the engine does not bind",
       declaring({declare(function_key, "g", 4)})},
      {"DECLARE under an empty name", declaring({declare(function_key, "", ZEND_DECLARE_FUNCTION)})},
      {"DECLARE under a name with a 0 byte",
       declaring({declare(function_key, std::string("g\0x", 3), ZEND_DECLARE_FUNCTION)})},
      {"inherited DECLARE whose parent is its own run-time key",
       declaring({declare(class_key, class_key + ":b", ZEND_DECLARE_INHERITED_CLASS)})},
      {"inherited DECLARE without a parent", declaring({declare(class_key, "k", ZEND_DECLARE_INHERITED_CLASS)})},
      {"inherited DECLARE with an empty parent",
       declaring({declare(class_key, ":k", ZEND_DECLARE_INHERITED_CLASS)})},
      {"inherited DECLARE with an empty child",
       declaring({declare(class_key, "base:", ZEND_DECLARE_INHERITED_CLASS)})},
      {"DECLARE whose key is the constant-index marked string",
       declaring({op(ZEND_DECLARE_FUNCTION_OR_CLASS, {}, operand_const(value_string(function_key, 0x83)),
                     str("g"), ZEND_DECLARE_FUNCTION)})},
      {"a class whose parent is named by a run-time key", declaring({}, class_key)},
      {"a default property with the mark",
       ImageRecord{.classes = {{key("c"), ClassRecord{.name = "c", .default_properties = {
                                                                     element(key("p"), value_string("x", 0x83))}}}}}},
      {"a default property held more than once",
       ImageRecord{.classes = {{key("c"), ClassRecord{.name = "c", .default_properties = {
                                                                     element(key("p"), value_long(1), 0, 0xFFFF)}}}}}},
      {"a main op array that receives an argument",
       ImageRecord{.main = code({op(ZEND_RECV, var(0), num(1)), ret()}, 1)}},
      {"a main op array that breaks after a class and a function that do not",
       ImageRecord{.classes = {{key("c"), ClassRecord{.name = "c"}}},
                   .functions = {{key("f"), FunctionRecord{.name = "f", .ops = {ret()}}}},
                   .main = code({echo(tmp(0)), ret()}, 0)}},
  };
}

// Runs each image once with the check and once without it, as the test of single op arrays does,
// but with no loop over places, because a case here is already a whole image.
TEST_F(OpArrayCheckTest, ImagesTheCompilerCannotWriteAreRefusedWhole) {
  for (const ImageCase &c : refused_images()) {
    SCOPED_TRACE(c.name);
    Outcome outcome = load(c.image);
    EXPECT_TRUE(outcome.bailed);
    EXPECT_TRUE(outcome.messages.empty());
    // The last of the images shows why this matters: its class "c" and its function "f" are sound,
    // and the fault is in the main op array. Had the reader declared records as it went along,
    // both would be in the tables when the refusal came.
    EXPECT_FALSE(outcome.declared_any);
    // Sound records that were read before the faulty one have to be released as well, since no
    // table has taken them over.
    EXPECT_EQ(outcome.live_blocks, 0u);
    // The same process-wide switch as in the test above, with the same duty to set it back before
    // the next case.
    op_array_check_skipped = true;
    Outcome unchecked = load(c.image);
    op_array_check_skipped = false;
    // Asks just whether the read succeeds. declared_any is not tested here because not each image
    // has something to declare: the one whose main op array receives an argument holds no function
    // and no class.
    EXPECT_FALSE(unchecked.bailed);
  }
}

std::vector<ImageCase> admitted_images() {
  // Several of these stand one step from a refused image. A type 1 record is accepted among a
  // class's methods but not among the functions. "k:k" names the class as its own parent by its
  // plain name and loads, while the same relation written with the run-time key as the parent is
  // refused. "BaSe" finds the class stored as "base", so the case of a parent's name must not
  // matter.
  return {
      {"a conditional function", declaring({declare(function_key, "g", ZEND_DECLARE_FUNCTION)})},
      {"a conditional class", declaring({declare(class_key, "k", ZEND_DECLARE_CLASS)})},
      {"a class whose parent is bound at run time",
       declaring({declare(class_key, "base:k", ZEND_DECLARE_INHERITED_CLASS)})},
      {"a class declared as its own parent's child, which the executor refuses with a message",
       declaring({declare(class_key, "k:k", ZEND_DECLARE_INHERITED_CLASS)})},
      {"a class with a parent named in mixed case", declaring({}, "BaSe")},
      {"an internal method record",
       ImageRecord{.classes = {{key("c"), ClassRecord{.name = "c",
                                                      .methods = {{key("m"), FunctionRecord{
                                                                                 .type = 1,
                                                                                 .name = "m"}}}}}}}},
  };
}

// Keeps the rules for declarations from refusing what scripts need, such as a function declared
// under a condition or a class whose parent is known only at run time.
TEST_F(OpArrayCheckTest, DeclarationsTheCompilerWritesLoad) {
  for (const ImageCase &c : admitted_images()) {
    SCOPED_TRACE(c.name);
    Outcome outcome = load(c.image);
    EXPECT_FALSE(outcome.bailed);
    // Holds for "k:k" too, because its message belongs to the execution of the DECLARE op and
    // load() destroys the main op array without running it.
    EXPECT_TRUE(outcome.messages.empty());
    // Can be asked of each image here, as each one holds at least one class. The records are added
    // by the read itself, under the keys of the image; the DECLARE ops that would bind them to
    // their names have not run.
    EXPECT_TRUE(outcome.declared_any);
    // Includes the records under run-time keys that no op ever declared: the end of the request
    // has to release them from the tables all the same.
    EXPECT_EQ(outcome.live_blocks, 0u);
  }
}

}  // namespace
