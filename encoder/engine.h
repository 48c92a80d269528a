// The engine's own declarations, as every module built against a PHP 4.3
// release tree includes them. Only the encoder and the real-engine test
// modules include this file: the loader keeps its own declarations.
#ifndef KESTRALON_ENCODER_ENGINE_H
#define KESTRALON_ENCODER_ENGINE_H

extern "C" {
#include "php.h"
#include "zend_compile.h"
#include "zend_execute.h"
#include "zend_extensions.h"
}

#endif
