// The compiled image as the real-engine fuzz target mutates it: parsed into
// the writer's records (tests/support/image_writer.h), changed record by
// record, op by op, operand by operand and value by value, and written again
// with the writer. The parser follows the image format alone; it reads what
// the writer writes and gives up (returns false) on anything else.
#ifndef KESTRALON_FUZZ_REAL_ENGINE_IMAGE_GRAMMAR_H
#define KESTRALON_FUZZ_REAL_ENGINE_IMAGE_GRAMMAR_H

#include <stddef.h>
#include <stdint.h>

#include <random>

#include "tests/support/image_writer.h"

// Reads a whole image (bytes after its main record are dropped).
bool parse_image(const uint8_t *data, size_t size, ImageRecord &image);

// Applies one to a few grammar mutations to the image.
void mutate_image(ImageRecord &image, std::mt19937 &random);

#endif
