// What the image reader's source files share among themselves.
#ifndef KESTRALON_DECODE_DECODE_INTERNAL_H
#define KESTRALON_DECODE_DECODE_INTERNAL_H

#include "decode/decode.h"

// The reader's one failure routine: ends the request through the host's
// bailout without a message, handing the host the reader's source name and
// the line of the failing check for its diagnostics only.
[[noreturn]] void decode_failure(unsigned line);

// Handler given to every internal function record: the image holds no code
// for such a record, so a call of it ends the script with a fatal error
// instead of reaching a missing handler.
void missing_code_handler(INTERNAL_FUNCTION_PARAMETERS);

// How often the long loops of a load look at the request's timeout: every
// 64 table items or declarations (each may cost a hash chain's length), every
// 4096 ops (each costs little). Masks: a loop polls when its index & mask is
// the mask.
constexpr uint32_t poll_interval_items = 63;
constexpr uint32_t poll_interval_ops = 4095;

// The records of one image, read whole before anything of it is declared:
// the image is admitted or refused as one, so that a record that breaks late
// leaves nothing of the earlier ones in the executor's tables. The lists are
// engine blocks that grow by doubling; a class keeps its parent's name until
// it is declared, when the parent is looked up among the classes declared by
// then, as the executor's table holds them.
struct PendingClass {
  const unsigned char *key;
  uint32_t key_length;
  char *parent_name;  // engine copy, or null
  uint32_t parent_length;
  zend_class_entry ce;
};
struct PendingFunction {
  const unsigned char *key;
  uint32_t key_length;
  zend_function function;
};

template <typename Item>
struct PendingList {
  Item *items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

struct PendingImage {
  PendingList<PendingClass> classes;
  PendingList<PendingFunction> functions;
  zend_function *main_record = nullptr;
  uint32_t declarations = 0;  // DECLARE ops met, their keys not yet looked up
};


// A class record into `ce`, without its parent: the parent's name is handed
// back (an engine copy, or null) for the caller to look up when it declares
// the class.
void read_class_record(zend_class_entry *ce, char *&parent_name, uint32_t &parent_length,
                       ReadCursor &cursor TSRMLS_DC);

// The admission of an image, read and not yet declared: true when every
// record is one that the host's compiler could have written, as far as the
// host's executor and its request-end cleanup rely on it. Each record is
// checked as soon as it has been read (a class with its methods, a function,
// the main op array; `image` counts the declarations they hold), and the
// whole image at its end, for the keys those declarations name.
bool class_passes_admission(const PendingClass &item, PendingImage &image TSRMLS_DC);
bool function_passes_admission(const zend_function &function, PendingImage &image TSRMLS_DC);
bool main_passes_admission(const zend_op_array &main, PendingImage &image TSRMLS_DC);
bool image_passes_admission(const PendingImage &image TSRMLS_DC);
// Before a refused image is released: every value in it is made held once,
// as nothing outside the image refers to it, whatever count the image gave.
void settle_refused_image(PendingImage &image);

// The bounds check of one rebuilt user op array against what the host's
// executor indexes with the numbers in its ops (temporaries, jump targets,
// break and continue elements, argument numbers, the argument stack) and
// against the run-time keys of its image (`keys.table`, null when the image
// has none), which its declaration ops must name. Part of the admission.
struct ImageKeys {
  HashTable *table;  // run-time key -> kind of record, or null
  void ***tsrm_ls;   // for the timeout polls of the admission's loops
  // While records are read: counts the declarations instead of looking
  // their keys up (null once the whole image has been read).
  uint32_t *declarations;
};
bool op_array_passes_check(const zend_op_array *op_array, const ImageKeys &keys);
// For benchmarks only: true skips the admission, to measure the load without it.
extern bool op_array_check_skipped;

#endif
