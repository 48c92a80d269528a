/* Prints the layout of each structure in layout_fields.h as the interpreter's
 * own headers define it, compiled as the interpreter is: thread-safe,
 * non-debug, with its configured headers (or its Windows configuration).
 * One line per entry, the same form as layout_ours.cpp prints:
 *   size   TYPE SIZE
 *   field  TYPE MEMBER OFFSET SIZE      (alias for an alias member)
 * and, for the mismatch report, where each structure is defined:
 *   where  TYPE HEADER OPENING-TEXT
 *   align  N     (the platform's largest member alignment)
 *   system TYPE  (a C library structure: its members are not all listed)
 * The interpreter's headers come first, as in its own sources, so that its
 * configuration decides everything the system headers depend on.
 */
#include "zend.h"
#include "zend_compile.h"
#include "zend_extensions.h"
#include "zend_globals.h"
#include "zend_modules.h"
#include "zend_ini.h"
#include "zend_llist.h"
#include "zend_ptr_stack.h"
#include "tsrm_virtual_cwd.h"

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

typedef struct stat struct_stat;

#define MEMBER_SIZE(type, member) sizeof(((type *)0)->member)

#define ABI_STRUCT(type, header, opening)                        \
  printf("where %s %s %s\n", #type, header, opening);           \
  printf("size %s %lu\n", #type, (unsigned long)sizeof(type));
#define ABI_SYSTEM(type, header, opening) \
  ABI_STRUCT(type, header, opening)       \
  printf("system %s\n", #type);
#define ABI_PREFIX(type, header, opening)              \
  printf("where %s %s %s\n", #type, header, opening); \
  printf("prefix %s\n", #type);
#define ABI_FIELD(type, member)                                                  \
  printf("field %s %s %lu %lu\n", #type, #member, (unsigned long)offsetof(type, member), \
         (unsigned long)MEMBER_SIZE(type, member));
#define ABI_ALIAS(type, member)                                                  \
  printf("alias %s %s %lu %lu\n", #type, #member, (unsigned long)offsetof(type, member), \
         (unsigned long)MEMBER_SIZE(type, member));

/* The largest alignment a member can need here, against which the list is
 * checked for bytes that no listed member covers. */
struct align_double { char c; double d; };
struct align_pointer { char c; void *p; };
struct align_long_long { char c; long long l; };

int main(void) {
  unsigned long align = offsetof(struct align_double, d);
  if (offsetof(struct align_pointer, p) > align) align = offsetof(struct align_pointer, p);
  if (offsetof(struct align_long_long, l) > align) align = offsetof(struct align_long_long, l);
  printf("align %lu\n", align);
#include "layout_fields.h"
  return 0;
}
