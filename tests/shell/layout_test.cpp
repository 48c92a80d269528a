// Sizes and field offsets of the host structures as shell/zend.h declares
// them, against figures worked out by hand from the field lists and the
// rules of each target. The module reads and fills these structures in the
// host's own memory, so a field that moves or a type that changes width
// breaks it on a real host without any compile error; this test is where
// such a change shows.
//
// The rules the figures follow:
// - 32-bit Windows (the real target; MSVC's layout, which mingw-w64 follows):
//   pointers, int, long and size_t are 4 bytes; a double is aligned to 8 in a
//   structure, so every structure that holds a zval (directly or through a
//   union) is aligned to 8 and padded to a multiple of 8. jmp_buf is 16 ints.
// - i386 Linux (System V i386 ABI): the same widths, but a double in a
//   structure is aligned to 4, so nothing is padded to 8. glibc's jmp_buf is
//   156 bytes (6 registers, the saved-mask flag, a 128-byte signal mask).
// - x86-64 Linux (LP64): pointers, long and size_t are 8 bytes, int is 4;
//   glibc's jmp_buf is 200 bytes. No real host of this kind exists: these
//   figures let the everyday 64-bit build catch a changed declaration too.
//
// Worked through for zval: the value union is as wide as its widest member -
// a double, or the {char *, int} of a string - 8 bytes on both 32-bit
// targets (16 on LP64). type, is_ref and refcount follow at 8, 9 and 10, so
// the fields end at 12: i386 Linux stops there, Windows pads to 16 for the
// double's alignment. znode then places its union (which holds a zval) at 8
// on Windows, right after op_type at 4 on i386: 24 bytes against 16. zend_op
// holds three znodes after a one-byte opcode: 8 + 3 * 24 = 80, then
// extended_value and lineno: 88 on Windows; 4 + 3 * 16 + 8 = 60 on i386.
// The other structures hold only ints and pointers, so both 32-bit targets
// agree on them, field by field in declaration order.
//
// Published figures: Nikita Popov, "How big are PHP arrays (and values)
// really?" (2011, PHP 5.3) gives the hash bucket as 36 bytes on 32 bits and
// 72 on 64 bits; that bucket has the same fields in the same order as Zend
// Engine 1's. The zval figures published for PHP 5 do not carry over (its
// refcount is 4 bytes wide, Zend Engine 1's is 2), and no public page on
// Zend Engine 1 that we found gives its structure sizes: the rest is
// derived as above.
#include <stddef.h>

#include <gtest/gtest.h>

#include "shell/zend.h"

namespace {

struct LayoutFigure {
  const char *what;
  size_t actual;
  size_t windows32;  // 32-bit Windows
  size_t linux32;    // i386 Linux
  size_t linux64;    // x86-64 Linux
};

#define SIZE(type, w32, l32, l64) {"sizeof(" #type ")", sizeof(type), w32, l32, l64}
#define AT(type, field, w32, l32, l64) \
  {"offsetof(" #type ", " #field ")", offsetof(type, field), w32, l32, l64}

const LayoutFigure layout_figures[] = {
    SIZE(zval, 16, 12, 24),
    AT(zval, value.lval, 0, 0, 0),
    AT(zval, value.dval, 0, 0, 0),
    AT(zval, value.str.val, 0, 0, 0),
    AT(zval, value.str.len, 4, 4, 8),
    AT(zval, value.ht, 0, 0, 0),
    AT(zval, value.obj.ce, 0, 0, 0),
    AT(zval, value.obj.properties, 4, 4, 8),
    AT(zval, type, 8, 8, 16),
    AT(zval, is_ref, 9, 9, 17),
    AT(zval, refcount, 10, 10, 18),

    SIZE(HashTable, 40, 40, 72),
    AT(HashTable, nTableSize, 0, 0, 0),
    AT(HashTable, nTableMask, 4, 4, 4),
    AT(HashTable, nNumOfElements, 8, 8, 8),
    AT(HashTable, nNextFreeElement, 12, 12, 16),
    AT(HashTable, pInternalPointer, 16, 16, 24),
    AT(HashTable, pListHead, 20, 20, 32),
    AT(HashTable, pListTail, 24, 24, 40),
    AT(HashTable, arBuckets, 28, 28, 48),
    AT(HashTable, pDestructor, 32, 32, 56),
    AT(HashTable, persistent, 36, 36, 64),
    AT(HashTable, nApplyCount, 37, 37, 65),
    AT(HashTable, bApplyProtection, 38, 38, 66),

    // The key's first byte ends the record: 33 bytes, padded to 36.
    SIZE(Bucket, 36, 36, 72),
    AT(Bucket, h, 0, 0, 0),
    AT(Bucket, nKeyLength, 4, 4, 8),
    AT(Bucket, pData, 8, 8, 16),
    AT(Bucket, pDataPtr, 12, 12, 24),
    AT(Bucket, pListNext, 16, 16, 32),
    AT(Bucket, pListLast, 20, 20, 40),
    AT(Bucket, pNext, 24, 24, 48),
    AT(Bucket, pLast, 28, 28, 56),
    AT(Bucket, arKey, 32, 32, 64),

    SIZE(znode, 24, 16, 32),
    AT(znode, op_type, 0, 0, 0),
    AT(znode, u.constant, 8, 4, 8),
    AT(znode, u.constant.value.str.len, 12, 8, 16),
    AT(znode, u.constant.type, 16, 12, 24),
    AT(znode, u.var, 8, 4, 8),
    AT(znode, u.opline_num, 8, 4, 8),
    AT(znode, u.op_array, 8, 4, 8),
    AT(znode, u.EA.var, 8, 4, 8),
    AT(znode, u.EA.type, 12, 8, 12),

    SIZE(zend_op, 88, 60, 120),
    AT(zend_op, opcode, 0, 0, 0),
    AT(zend_op, result, 8, 4, 8),
    AT(zend_op, op1, 32, 20, 40),
    AT(zend_op, op2, 56, 36, 72),
    AT(zend_op, extended_value, 80, 52, 104),
    AT(zend_op, lineno, 84, 56, 112),

    SIZE(zend_brk_cont_element, 12, 12, 12),
    AT(zend_brk_cont_element, brk, 4, 4, 4),
    AT(zend_brk_cont_element, parent, 8, 8, 8),

    SIZE(zend_op_array, 84, 84, 144),
    AT(zend_op_array, type, 0, 0, 0),
    AT(zend_op_array, arg_types, 4, 4, 8),
    AT(zend_op_array, function_name, 8, 8, 16),
    AT(zend_op_array, refcount, 12, 12, 24),
    AT(zend_op_array, opcodes, 16, 16, 32),
    AT(zend_op_array, last, 20, 20, 40),
    AT(zend_op_array, size, 24, 24, 44),
    AT(zend_op_array, T, 28, 28, 48),
    AT(zend_op_array, brk_cont_array, 32, 32, 56),
    AT(zend_op_array, last_brk_cont, 36, 36, 64),
    AT(zend_op_array, current_brk_cont, 40, 40, 68),
    AT(zend_op_array, uses_globals, 44, 44, 72),
    AT(zend_op_array, static_variables, 48, 48, 80),
    AT(zend_op_array, start_op, 52, 52, 88),
    AT(zend_op_array, backpatch_count, 56, 56, 96),
    AT(zend_op_array, return_reference, 60, 60, 100),
    AT(zend_op_array, done_pass_two, 61, 61, 101),
    AT(zend_op_array, filename, 64, 64, 104),
    AT(zend_op_array, reserved, 68, 68, 112),

    SIZE(zend_internal_function, 16, 16, 32),
    AT(zend_internal_function, arg_types, 4, 4, 8),
    AT(zend_internal_function, function_name, 8, 8, 16),
    AT(zend_internal_function, handler, 12, 12, 24),

    // The union is as large as its op array; the common head lines up with
    // the head of each member.
    SIZE(zend_function, 84, 84, 144),
    AT(zend_function, common.type, 0, 0, 0),
    AT(zend_function, common.arg_types, 4, 4, 8),
    AT(zend_function, common.function_name, 8, 8, 16),
    AT(zend_function, op_array.opcodes, 16, 16, 32),
    AT(zend_function, internal_function.handler, 12, 12, 24),

    SIZE(zend_function_entry, 12, 12, 24),
    AT(zend_function_entry, handler, 4, 4, 8),
    AT(zend_function_entry, func_arg_types, 8, 8, 16),

    // Two hash tables held by value, after a one-byte flag at 20.
    SIZE(zend_class_entry, 120, 120, 224),
    AT(zend_class_entry, type, 0, 0, 0),
    AT(zend_class_entry, name, 4, 4, 8),
    AT(zend_class_entry, name_length, 8, 8, 16),
    AT(zend_class_entry, parent, 12, 12, 24),
    AT(zend_class_entry, refcount, 16, 16, 32),
    AT(zend_class_entry, constants_updated, 20, 20, 40),
    AT(zend_class_entry, function_table, 24, 24, 48),
    AT(zend_class_entry, default_properties, 64, 64, 120),
    AT(zend_class_entry, builtin_functions, 104, 104, 192),
    AT(zend_class_entry, handle_function_call, 108, 108, 200),
    AT(zend_class_entry, handle_property_get, 112, 112, 208),
    AT(zend_class_entry, handle_property_set, 116, 116, 216),

    // The record's own size is its first field; the host checks it.
    SIZE(zend_module_entry, 72, 72, 128),
    AT(zend_module_entry, zend_api, 4, 4, 4),
    AT(zend_module_entry, zend_debug, 8, 8, 8),
    AT(zend_module_entry, zts, 9, 9, 9),
    AT(zend_module_entry, name, 12, 12, 16),
    AT(zend_module_entry, functions, 16, 16, 24),
    AT(zend_module_entry, module_startup_func, 20, 20, 32),
    AT(zend_module_entry, module_shutdown_func, 24, 24, 40),
    AT(zend_module_entry, request_startup_func, 28, 28, 48),
    AT(zend_module_entry, request_shutdown_func, 32, 32, 56),
    AT(zend_module_entry, info_func, 36, 36, 64),
    AT(zend_module_entry, version, 40, 40, 72),
    AT(zend_module_entry, global_startup_func, 44, 44, 80),
    AT(zend_module_entry, global_shutdown_func, 48, 48, 88),
    AT(zend_module_entry, globals_id, 52, 52, 96),
    AT(zend_module_entry, module_started, 56, 56, 100),
    AT(zend_module_entry, type, 60, 60, 104),
    AT(zend_module_entry, handle, 64, 64, 112),
    AT(zend_module_entry, module_number, 68, 68, 120),

    // 17 pointers, 7 reserved slots and the handle, then the resource number.
    SIZE(zend_extension, 104, 104, 208),
    AT(zend_extension, version, 4, 4, 8),
    AT(zend_extension, author, 8, 8, 16),
    AT(zend_extension, URL, 12, 12, 24),
    AT(zend_extension, copyright, 16, 16, 32),
    AT(zend_extension, startup, 20, 20, 40),
    AT(zend_extension, message_handler, 36, 36, 72),
    AT(zend_extension, op_array_handler, 40, 40, 80),
    AT(zend_extension, op_array_ctor, 56, 56, 112),
    AT(zend_extension, op_array_dtor, 60, 60, 120),
    AT(zend_extension, api_no_check, 64, 64, 128),
    AT(zend_extension, reserved2, 68, 68, 136),
    AT(zend_extension, reserved8, 92, 92, 184),
    AT(zend_extension, handle, 96, 96, 192),
    AT(zend_extension, resource_number, 100, 100, 200),

    SIZE(zend_extension_version_info, 12, 12, 24),
    AT(zend_extension_version_info, required_zend_version, 4, 4, 8),
    AT(zend_extension_version_info, thread_safe, 8, 8, 16),
    AT(zend_extension_version_info, debug, 9, 9, 17),

    // The stride of the module's ini table, which the host walks.
    SIZE(zend_ini_entry, 56, 56, 96),

    // The executor globals the module reaches through EG(). Two zvals come
    // first (each 8-aligned on Windows), then 32 cached table pointers, two
    // tables by value and the bailout buffer, whose size differs by runtime.
    AT(zend_executor_globals, return_value_ptr_ptr, 0, 0, 0),
    AT(zend_executor_globals, function_state_ptr, 52, 36, 72),
    AT(zend_executor_globals, opline_ptr, 208, 192, 376),
    AT(zend_executor_globals, current_execute_data, 212, 196, 384),
    AT(zend_executor_globals, symbol_table, 220, 204, 400),
    AT(zend_executor_globals, active_op_array, 376, 452, 760),
    AT(zend_executor_globals, function_table, 380, 456, 768),
    AT(zend_executor_globals, class_table, 384, 460, 776),
};

#undef SIZE
#undef AT

TEST(HostLayout, StructuresHaveTheTargetsSizesAndOffsets) {
#if defined(_WIN32) && defined(__i386__)
  constexpr size_t LayoutFigure::*expected = &LayoutFigure::windows32;
#elif defined(__linux__) && defined(__i386__)
  constexpr size_t LayoutFigure::*expected = &LayoutFigure::linux32;
#elif defined(__linux__) && defined(__x86_64__) && defined(__LP64__)
  constexpr size_t LayoutFigure::*expected = &LayoutFigure::linux64;
#else
  constexpr size_t LayoutFigure::*expected = nullptr;
  GTEST_SKIP() << "no table of figures for this target";
#endif
  for (const LayoutFigure &figure : layout_figures)
    EXPECT_EQ(figure.actual, figure.*expected) << figure.what;
}

}  // namespace
