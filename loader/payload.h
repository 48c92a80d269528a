// Payload loading: the encoded payload container, kestralon_load, the stub
// check, the diagnostic comment and encoded templates.
#ifndef KESTRALON_LOADER_PAYLOAD_H
#define KESTRALON_LOADER_PAYLOAD_H

#include <stdint.h>

#include "codec/blowfish.h"
#include "shell/zend.h"

// The key text of every payload and the default template key: 43 base64
// characters and one "=", a setting of the build.
extern const char base_key_text[];

// The routine behind kestralon_load: opens the payload given as the call's
// argument under `key_text`, declares the image's classes and functions, runs
// its main op array and leaves its return value in return_value.
void load_encoded_payload(const char *key_text, INTERNAL_FUNCTION_PARAMETERS);

// Reads the running script's file at `path` and checks its stub; returns only
// when the stub is accepted.
void verify_script_stub(const char *path);

// The routine behind kestralon_load_file: returns the template named by the
// call's argument, decrypted with the request's template key, or any other
// file unchanged.
void load_template_file(const char *marker, INTERNAL_FUNCTION_PARAMETERS);

// The PHP functions' handlers.
void kestralon_load_handler(INTERNAL_FUNCTION_PARAMETERS);
void kestralon_load_file_handler(INTERNAL_FUNCTION_PARAMETERS);

// Makes the key schedule of base_key_text; called once, at module startup,
// before any request. Returns 0 on success.
int payload_library_startup();

// The key schedule of `key_text`: the one made at start-up for base_key_text,
// else a new one made in `own`, which the caller provides.
const BlowfishContext *key_schedule_for(const char *key_text, BlowfishContext *own);

#endif
