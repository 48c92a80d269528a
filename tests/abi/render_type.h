// Renders a C++ type, as shell/zend.h gives it, into C text that the
// interpreter's own headers can compile: every type is built from the basic
// types and structure tags alone, with __typeof__ around function and array
// types so that no declarator has to be put together
// (int (*)(HashTable *, uint) becomes
// "__typeof__(int (struct _hashtable *, unsigned int)) *").
// Typedef names are gone by then, so a typedef that differs only in name
// does not matter, and one that stands for another type does.
#ifndef KESTRALON_TESTS_ABI_RENDER_TYPE_H
#define KESTRALON_TESTS_ABI_RENDER_TYPE_H

#include <stdio.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace abi {

template <class T>
struct Dependent : std::false_type {};

// The tag of a structure or union: GCC and Clang name the template argument
// in the function's own name ("... [with T = _hashtable]"). C knows a
// structure only by its tag, so both sides must use the same one; a
// structure that our header declares without a tag renders under its typedef
// name and fails against the interpreter's, as a difference to look at.
template <class T>
std::string tag_of() {
  std::string_view text = __PRETTY_FUNCTION__;
  std::string_view key = "T = ";
  size_t start = text.find(key) + key.size();
  size_t end = text.find_first_of(";]", start);
  return std::string(text.substr(start, end - start));
}

template <class T>
struct Render;

template <class T>
std::string render() {
  return Render<T>::text();
}

// A type whose C spelling needs no declarator around it: a basic type, a
// tag, or pointers to and constant forms of those.
template <class T>
constexpr bool simple() {
  if constexpr (std::is_pointer_v<T>)
    return simple<std::remove_pointer_t<T>>();
  else if constexpr (std::is_const_v<T> || std::is_volatile_v<T>)
    return simple<std::remove_cv_t<T>>();
  else
    return std::is_arithmetic_v<T> || std::is_void_v<T> || std::is_class_v<T> ||
           std::is_union_v<T> || std::is_enum_v<T>;
}

// T as a declaration specifier: as it is when simple, else through __typeof__.
template <class T>
std::string specifier() {
  return simple<T>() ? render<T>() : "__typeof__(" + render<T>() + ")";
}

#define ABI_BASIC(type) \
  template <>           \
  struct Render<type> { \
    static std::string text() { return #type; } \
  };
ABI_BASIC(void)
ABI_BASIC(char)
ABI_BASIC(signed char)
ABI_BASIC(unsigned char)
ABI_BASIC(short)
ABI_BASIC(unsigned short)
ABI_BASIC(int)
ABI_BASIC(unsigned int)
ABI_BASIC(long)
ABI_BASIC(unsigned long)
ABI_BASIC(long long)
ABI_BASIC(unsigned long long)
ABI_BASIC(float)
ABI_BASIC(double)
#undef ABI_BASIC

template <class T>
struct Render {
  static std::string text() {
    if constexpr (std::is_union_v<T>)
      return "union " + tag_of<T>();
    else if constexpr (std::is_class_v<T>)
      return "struct " + tag_of<T>();
    else if constexpr (std::is_enum_v<T>)
      return "enum " + tag_of<T>();
    else
      static_assert(Dependent<T>::value, "a type with no C spelling");
  }
};

// A qualified pointer takes its qualifier after the star.
template <class T>
std::string qualified(const char *qualifier) {
  if constexpr (std::is_pointer_v<T>)
    return render<T>() + " " + qualifier;
  else
    return std::string(qualifier) + " " + specifier<T>();
}

template <class T>
struct Render<const T> {
  static std::string text() { return qualified<T>("const"); }
};

template <class T>
struct Render<volatile T> {
  static std::string text() { return qualified<T>("volatile"); }
};

template <class T>
struct Render<const volatile T> {
  static std::string text() { return qualified<T>("const volatile"); }
};

template <class T>
struct Render<T *> {
  static std::string text() { return specifier<T>() + " *"; }
};

template <class T, size_t n>
struct Render<T[n]> {
  static std::string text() { return specifier<T>() + " [" + std::to_string(n) + "]"; }
};

template <class... A>
std::string parameters(bool variadic) {
  std::string list;
  ((list += (list.empty() ? "" : ", ") + render<A>()), ...);
  if (variadic) list += list.empty() ? "..." : ", ...";
  return list.empty() ? "void" : list;
}

template <class R, class... A>
struct Render<R(A...)> {
  static std::string text() { return specifier<R>() + " (" + parameters<A...>(false) + ")"; }
};

template <class R, class... A>
struct Render<R(A..., ...)> {
  static std::string text() { return specifier<R>() + " (" + parameters<A...>(true) + ")"; }
};

// One line of the check file: a pointer of our type initialised from the
// interpreter's symbol, which compiles only if the two agree in kind (a
// function's address against a variable's) and in type. The closing comment
// names the import and its kind for the script that reads the errors.
template <class P>
void print_check(const char *name) {
  static_assert(std::is_pointer_v<P>);
  constexpr bool function = std::is_function_v<std::remove_pointer_t<P>>;
  printf("{ %s p = &%s; (void)p; } /* import %s %s */\n", render<P>().c_str(), name,
         name, function ? "function" : "data");
}

}  // namespace abi

// Our type of NAME, taken without referring to the symbol itself, so that the
// program links without the host.
#define ABI_PRINT_CHECK(name) abi::print_check<decltype(&name)>(#name)

#endif
