// Host names declared as they must never be, each the way a real fault
// looked. The self-test gives this header to the import check in place of
// shell/zend.h and expects every one of these named, and _efree not.
#ifndef KESTRALON_TESTS_ABI_FAULTY_DECLARATIONS_H
#define KESTRALON_TESTS_ABI_FAULTY_DECLARATIONS_H

extern "C" {
struct _hashtable;
struct _zend_op_array;

// Agrees with the engine.
void _efree(void *ptr);
// The last parameter narrower than the engine's int.
int zend_hash_init(struct _hashtable *ht, unsigned int size, unsigned long (*hash)(char *, unsigned int),
                   void (*destructor)(void *), unsigned char persistent);
// A name the engine does not export.
int _zend_hash_init(struct _hashtable *ht, unsigned int size,
                    unsigned long (*hash)(char *, unsigned int), void (*destructor)(void *),
                    unsigned char persistent);
// A function, where the engine has a pointer variable.
void zend_execute(struct _zend_op_array *op_array, void ***tsrm_ls);
// A variable of another type.
extern const char *empty_string;
// A function, where the engine has a variable.
int executor_globals_id(void);
}

#endif
