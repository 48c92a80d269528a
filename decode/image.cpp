// Class records and the image's top level: header checks, the class and
// function sequences with their declarations, and the main op array.
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"

namespace {

constexpr char image_magic[] = "KESTRALON";
constexpr unsigned char zend_engine_1 = 1;
constexpr unsigned char class_tag = 1;
constexpr unsigned char function_tag = 2;
constexpr unsigned char end_tag = 0;

// Longest part of a damaged key (one without its terminating 0) shown in a
// redeclaration message.
constexpr size_t shown_key_limit = 255;

// Finds the parent named by a class record and takes over its handlers. The
// name is the engine copy from the record; it is released here.
void link_parent(zend_class_entry *ce, char *parent_name, uint32_t length TSRMLS_DC) {
  zend_str_tolower(parent_name, length);
  zend_class_entry *parent = nullptr;
  // Class-table keys count their terminating 0, which the copy has.
  if (zend_hash_find(EG(class_table), parent_name, length + 1, (void **)&parent) == SUCCESS &&
      parent) {
    ce->parent = parent;
    ce->handle_function_call = parent->handle_function_call;
    ce->handle_property_get = parent->handle_property_get;
    ce->handle_property_set = parent->handle_property_set;
  }
  _efree(parent_name);
}

// Declares the record at `data` under `key` in `table`, or passes it over.
// Keys that begin with a 0 byte are the host's run-time declaration keys: one
// already present means the same declaration was read before, and the record
// is dropped without a message (0). Returns 1 when the table took the record,
// -1 when the key is already present; unless 1, the caller destroys the record.
int declare(HashTable *table, const unsigned char *key, uint32_t key_length, void *data,
            uint32_t data_size) {
  char *host_key = (char *)const_cast<unsigned char *>(key);
  if (key[0] == 0 && zend_hash_exists(table, host_key, key_length)) return 0;
  if (zend_hash_add_or_update(table, host_key, key_length, data, data_size, nullptr, HASH_ADD) ==
      SUCCESS)
    return 1;
  // Refused without the key present: the table could not allocate.
  if (!zend_hash_exists(table, host_key, key_length)) require_memory(nullptr);
  return -1;
}

// Raises the redeclaration message for `key`. The key is shown as text up to
// its first 0 byte, and never beyond its own bytes: a key whose last byte is
// not 0 is copied, bounded, into a terminated buffer first.
void report_redeclaration(const char *message, const unsigned char *key, uint32_t key_length) {
  if (key[key_length - 1] == 0) {
    zend_error(E_ERROR, message, (const char *)key);
    return;
  }
  char shown[shown_key_limit + 1];
  size_t length = key_length < shown_key_limit ? key_length : shown_key_limit;
  memcpy(shown, key, length);
  shown[length] = 0;
  zend_error(E_ERROR, message, shown);
}

// A declaration key: a key of length 0 names nothing and cannot be declared,
// so such an image is refused like any other damaged record.
const unsigned char *read_declaration_key(uint32_t &length, ReadCursor &cursor) {
  const unsigned char *key = read_counted_ref(cursor, length);
  if (!key) decode_failure(__LINE__);
  return key;
}

// Room for one more item, zero-filled; the list's block grows by doubling.
template <typename Item>
Item *next_item(PendingList<Item> &list) {
  if (list.count == list.capacity) {
    uint32_t capacity = list.capacity ? list.capacity * 2 : 8;
    if (capacity <= list.capacity || capacity > max_engine_block_size / sizeof(Item))
      require_memory(nullptr);
    void *grown = list.items ? engine_realloc(list.items, capacity * sizeof(Item))
                             : engine_alloc(capacity * sizeof(Item));
    require_memory(grown);
    list.items = (Item *)grown;
    list.capacity = capacity;
  }
  Item *item = &list.items[list.count];
  memset(item, 0, sizeof(Item));
  return item;
}

void release_pending(PendingImage &image, uint32_t first_class, uint32_t first_function);

// Releases a refused image, whatever counts its values gave, and fails.
[[noreturn]] void refuse_image(PendingImage &image) {
  settle_refused_image(image);
  if (image.main_record) {
    destroy_op_array(&image.main_record->op_array);
    _efree(image.main_record);
    image.main_record = nullptr;
  }
  release_pending(image, 0, 0);
  decode_failure(__LINE__);
}

void read_class_sequence(PendingImage &image, ReadCursor &cursor TSRMLS_DC) {
  for (;;) {
    unsigned char tag = read_u8(cursor);
    if (tag == end_tag) return;
    if (tag != class_tag) decode_failure(__LINE__);
    poll_request_timeout(tsrm_ls);
    PendingClass *item = next_item(image.classes);
    item->key = read_declaration_key(item->key_length, cursor);
    read_class_record(&item->ce, item->parent_name, item->parent_length, cursor TSRMLS_CC);
    image.classes.count++;
    if (!class_passes_admission(*item, image TSRMLS_CC)) refuse_image(image);
  }
}

void read_function_sequence(PendingImage &image, ReadCursor &cursor TSRMLS_DC) {
  for (;;) {
    unsigned char tag = read_u8(cursor);
    if (tag == end_tag) return;
    if (tag != function_tag) decode_failure(__LINE__);
    poll_request_timeout(tsrm_ls);
    PendingFunction *item = next_item(image.functions);
    item->key = read_declaration_key(item->key_length, cursor);
    read_op_array(&item->function, cursor TSRMLS_CC);
    image.functions.count++;
    if (!function_passes_admission(item->function, image TSRMLS_CC)) refuse_image(image);
  }
}

// Releases whatever of the image is still pending from item `first_class`
// and `first_function` on, and the lists themselves.
void release_pending(PendingImage &image, uint32_t first_class, uint32_t first_function) {
  for (uint32_t i = first_class; i < image.classes.count; ++i) {
    PendingClass &item = image.classes.items[i];
    if (item.parent_name) _efree(item.parent_name);
    destroy_zend_class(&item.ce);
  }
  for (uint32_t i = first_function; i < image.functions.count; ++i)
    destroy_zend_function(&image.functions.items[i].function);
  if (image.classes.items) _efree(image.classes.items);
  if (image.functions.items) _efree(image.functions.items);
  image.classes = {};
  image.functions = {};
}

// A plain key of the image that its table already holds: such an image
// cannot be declared. The first one, classes before functions, or none.
struct Conflict {
  const char *message = nullptr;
  const unsigned char *key = nullptr;
  uint32_t key_length = 0;
};

Conflict first_conflict(const PendingImage &image TSRMLS_DC) {
  for (uint32_t i = 0; i < image.classes.count; ++i) {
    const PendingClass &item = image.classes.items[i];
    if (item.key[0] != 0 &&
        zend_hash_exists(EG(class_table), (char *)const_cast<unsigned char *>(item.key),
                         item.key_length))
      return {image_message_cannot_redeclare_class, item.key, item.key_length};
  }
  for (uint32_t i = 0; i < image.functions.count; ++i) {
    const PendingFunction &item = image.functions.items[i];
    if (item.key[0] != 0 &&
        zend_hash_exists(EG(function_table), (char *)const_cast<unsigned char *>(item.key),
                         item.key_length))
      return {image_message_cannot_redeclare_function, item.key, item.key_length};
  }
  return {};
}

// Declares every pending record in image order: the classes, each linked to
// its parent right before it is declared, then the functions.
void declare_pending(PendingImage &image TSRMLS_DC) {
  for (uint32_t i = 0; i < image.classes.count; ++i) {
    if ((i & poll_interval_items) == poll_interval_items) poll_request_timeout(tsrm_ls);
    PendingClass &item = image.classes.items[i];
    if (item.parent_name) {
      char *parent_name = item.parent_name;
      item.parent_name = nullptr;
      link_parent(&item.ce, parent_name, item.parent_length TSRMLS_CC);
    }
    int declared = declare(EG(class_table), item.key, item.key_length, &item.ce,
                           sizeof(zend_class_entry));
    if (declared == 1) continue;
    destroy_zend_class(&item.ce);
    if (declared < 0) {
      // A key the image holds twice (no compiler writes that): the records
      // after it stay pending in the lists, which the request's allocator
      // reclaims should the message end the script.
      report_redeclaration(image_message_cannot_redeclare_class, item.key, item.key_length);
    }
  }
  for (uint32_t i = 0; i < image.functions.count; ++i) {
    if ((i & poll_interval_items) == poll_interval_items) poll_request_timeout(tsrm_ls);
    PendingFunction &item = image.functions.items[i];
    int declared = declare(EG(function_table), item.key, item.key_length, &item.function,
                           sizeof(zend_function));
    if (declared == 1) continue;
    destroy_zend_function(&item.function);
    if (declared < 0)
      report_redeclaration(image_message_cannot_redeclare_function, item.key, item.key_length);
  }
  image.classes.count = image.functions.count = 0;
  release_pending(image, 0, 0);
}

// Releases a main record that is not user code: the internal function header
// that read_op_array allocated, with its name and argument list.
void release_internal_record(zend_internal_function *record) {
  if (record->arg_types) _efree(record->arg_types);
  if (record->function_name) _efree(record->function_name);
  _efree(record);
}

}  // namespace

void read_class_record(zend_class_entry *ce, char *&parent_name, uint32_t &parent_length,
                       ReadCursor &cursor TSRMLS_DC) {
  if (read_u8(cursor) != ZEND_USER_CLASS) decode_failure(__LINE__);
  memset(ce, 0, sizeof(zend_class_entry));
  ce->type = ZEND_USER_CLASS;

  uint32_t name_length;
  ce->name = read_counted_string(cursor, name_length);
  ce->name_length = name_length;
  // The engine frees a class's name without looking, so an empty name is an
  // empty text of its own.
  if (!ce->name) {
    ce->name = (char *)_emalloc(1);
    require_memory(ce->name);
    ce->name[0] = 0;
  }

  parent_name = read_counted_string(cursor, parent_length);

  ce->refcount = (int *)_emalloc(sizeof(int));
  require_memory(ce->refcount);
  *ce->refcount = 1;

  zend_hash_init(&ce->default_properties, 0, nullptr, (dtor_func_t)_zval_ptr_dtor, 0);
  read_hash(&ce->default_properties, sizeof(zval *), read_array_element, cursor TSRMLS_CC);
  zend_hash_init(&ce->function_table, 0, nullptr, (dtor_func_t)destroy_zend_function, 0);
  read_hash(&ce->function_table, sizeof(zend_function), read_op_array, cursor TSRMLS_CC);
}

zend_class_entry *read_class_entry(zend_class_entry *target, ReadCursor &cursor TSRMLS_DC) {
  zend_class_entry *ce = target;
  if (!ce) {
    if (cursor.remaining && *cursor.pos != ZEND_USER_CLASS) decode_failure(__LINE__);
    ce = (zend_class_entry *)_emalloc(sizeof(zend_class_entry));
    require_memory(ce);
    memset(ce, 0, sizeof(zend_class_entry));
  }
  char *parent_name = nullptr;
  uint32_t parent_length = 0;
  read_class_record(ce, parent_name, parent_length, cursor TSRMLS_CC);
  if (parent_name) link_parent(ce, parent_name, parent_length TSRMLS_CC);
  return ce;
}

zend_op_array *read_compiled_image(ReadCursor &cursor TSRMLS_DC) {
  const char *magic = read_cstring_ref(cursor);
  if (!magic || strcmp(magic, image_magic) != 0) {
    zend_error(E_ERROR, image_message_incorrect_signature);
    return nullptr;
  }

  uint32_t version = read_u32(cursor);
  LG(image_version) = version;
  if (version > loader_build_number) {
    zend_error(E_ERROR, image_message_incompatible_version);
    return nullptr;
  }

  if (read_u8(cursor) != zend_engine_1) {
    zend_error(E_ERROR, image_message_other_engine);
    return nullptr;
  }

  zend_op_array *active = EG(active_op_array);
  if (active && active->filename) {
    LG(current_file_name) = active->filename;
    LG(current_file_name_length) = (uint32_t)strlen(active->filename);
  } else {
    LG(current_file_name) = nullptr;
    LG(current_file_name_length) = 0;
  }

  PendingImage image;
  read_class_sequence(image, cursor TSRMLS_CC);
  read_function_sequence(image, cursor TSRMLS_CC);
  image.main_record = (zend_function *)read_op_array(nullptr, cursor TSRMLS_CC);
  if (image.main_record->type != ZEND_USER_FUNCTION) {
    release_internal_record(&image.main_record->internal_function);
    release_pending(image, 0, 0);
    zend_error(E_ERROR, image_message_incorrect_code);
    if (cursor.remaining != 0) decode_failure(__LINE__);
    return nullptr;
  }
  if (cursor.remaining != 0) decode_failure(__LINE__);
  zend_op_array *main_op_array = &image.main_record->op_array;
  if (!main_passes_admission(*main_op_array, image TSRMLS_CC) ||
      !image_passes_admission(image TSRMLS_CC))
    refuse_image(image);
  // A name the tables already hold ends the script before anything of the
  // image is declared; the key shown lives in the caller's buffer.
  Conflict conflict = first_conflict(image TSRMLS_CC);
  if (conflict.message) {
    destroy_op_array(main_op_array);
    _efree(main_op_array);
    release_pending(image, 0, 0);
    report_redeclaration(conflict.message, conflict.key, conflict.key_length);
    return nullptr;
  }
  declare_pending(image TSRMLS_CC);
  return main_op_array;
}
