// Prints the layout of each structure in layout_fields.h as shell/zend.h
// declares it, compiled as the module is. The same form as layout_real.c,
// with one more kind of line for a member our declaration does not have:
//   absent TYPE MEMBER
// Each member is looked up in a template, so that a missing one is reported
// instead of stopping the build.
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <type_traits>

#include "shell/zend.h"

namespace {

typedef struct stat struct_stat;

void print_size(const char *type, size_t size) {
  printf("size %s %lu\n", type, static_cast<unsigned long>(size));
}

void print_member(const char *kind, const char *type, const char *member, size_t offset,
                  size_t size) {
  printf("%s %s %s %lu %lu\n", kind, type, member, static_cast<unsigned long>(offset),
         static_cast<unsigned long>(size));
}

}  // namespace

#define ABI_STRUCT(type, header, opening) print_size(#type, sizeof(type));
#define ABI_SYSTEM(type, header, opening) print_size(#type, sizeof(type));
#define ABI_PREFIX(type, header, opening) printf("prefix %s\n", #type);
#define ABI_MEMBER(kind, type, member, name)                                                \
  [](auto *probe) {                                                                     \
    using T = std::remove_pointer_t<decltype(probe)>;                                   \
    if constexpr (requires(T &t) { t.member; })                                         \
      print_member(kind, #type, name, offsetof(T, member), sizeof(probe->member));      \
    else                                                                                \
      printf("absent %s %s\n", #type, name);                                            \
  }(static_cast<type *>(nullptr));
// The member's name is taken before it is passed on: the C library's names
// for the file times are macros.
#define ABI_FIELD(type, member) ABI_MEMBER("field", type, member, #member)
#define ABI_ALIAS(type, member) ABI_MEMBER("alias", type, member, #member)

int main() {
#include "tests/abi/layout_fields.h"
  return 0;
}
