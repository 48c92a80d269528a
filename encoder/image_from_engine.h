// The compiled image of one source file, taken from what the engine's own
// compiler produced: the classes and functions that compiling the file added
// to the compiler's tables, and its main op array.
#ifndef KESTRALON_ENCODER_IMAGE_FROM_ENGINE_H
#define KESTRALON_ENCODER_IMAGE_FROM_ENGINE_H

#include <string>
#include <vector>

#include "encoder/engine.h"
#include "tests/support/image_writer.h"

struct CompiledSource {
  zend_op_array *main = nullptr;
  uint class_count_before = 0;     // entries of the class table before the compile
  uint function_count_before = 0;  // the same for the function table
};

// Something the image format cannot carry, with the line it comes from. A
// warning does not stop the file from being encoded.
struct EncodeProblem {
  unsigned line = 0;
  std::string what;
  bool warning = false;
};

// Builds the image record of the compiled source. String constants that
// hold the compiled file's own name (what __FILE__ compiles to) become the
// current-file value, which the loader turns into the running script's
// name. Everything the format cannot carry is listed in `problems`.
ImageRecord image_from_engine(const CompiledSource &compiled, uint32_t version,
                              std::vector<EncodeProblem> &problems TSRMLS_DC);

#endif
