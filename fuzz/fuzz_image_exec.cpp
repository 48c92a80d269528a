// The image target with every accepted image run in the stand-in executor
// (see fuzz_image.cpp).
#define KESTRALON_FUZZ_EXECUTE 1
#include "fuzz/fuzz_image.cpp"
