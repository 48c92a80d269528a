# The Windows build (mingw-w64 for i686, cmake/toolchain-i686-w64-mingw32.cmake):
#   kestralon.4.3.win  the module, importing the host API from php4ts.dll;
#   php4ts.dll         the stand-in host as the thread-safe host library;
#   kestralon-run.exe  the host program on php4ts.dll (tools block of the
#                      top-level CMakeLists.txt).
# The tests link the product and the host statically, as on Linux.
#
# Included by the top-level CMakeLists.txt once the product objects
# (kestralon_objects) and the static host (kestralon_host) exist.

# Every program and library carries its own copy of libgcc, libstdc++ and the
# thread library, so that nothing but the system's DLLs and php4ts.dll has to
# be found at run time.
add_link_options(-static)

# Every program starts with the x87 unit at 53-bit precision, as Microsoft's
# runtimes start one (and the real engine's php.exe, scripts/php4/win32/
# Makefile): mingw-w64's own start-up sets 64 bits, under which a double
# sum can round twice and end one unit lower. CRT_fp8.o replaces the
# start-up's _fpreset with one that sets 53 bits.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=CRT_fp8.o
                OUTPUT_VARIABLE kestralon_crt_fp8 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${kestralon_crt_fp8}" OR NOT EXISTS "${kestralon_crt_fp8}")
  message(FATAL_ERROR "${CMAKE_C_COMPILER} has no CRT_fp8.o (got '${kestralon_crt_fp8}')")
endif()
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${kestralon_crt_fp8}")

# The module's objects: the product's sources once more, compiled to import
# the host API (the default linkage of shell/zend.h), with everything else as
# kestralon_objects has it. Its definitions are taken here, before the static
# linkage below is added to them (so definitions given to kestralon_objects
# later in the top-level CMakeLists.txt would not reach the module).
get_target_property(kestralon_product_definitions kestralon_objects COMPILE_DEFINITIONS)
add_library(kestralon_module_objects OBJECT ${kestralon_product_sources})
target_compile_definitions(kestralon_module_objects PRIVATE ${kestralon_product_definitions})
target_include_directories(kestralon_module_objects PRIVATE
  $<TARGET_PROPERTY:kestralon_objects,INCLUDE_DIRECTORIES>)
target_compile_options(kestralon_module_objects PRIVATE
  $<TARGET_PROPERTY:kestralon_objects,COMPILE_OPTIONS>)

# The static product and host that the tests link: plain linkage on both sides.
target_compile_definitions(kestralon_objects PRIVATE KESTRALON_STATIC_HOST)
target_compile_definitions(kestralon_host PUBLIC KESTRALON_STATIC_HOST)

# The stand-in host as php4ts.dll: the same sources, exporting the host API.
add_library(php4ts SHARED ${kestralon_host_sources})
target_compile_definitions(php4ts PRIVATE KESTRALON_HOST_BUILD)
target_link_libraries(php4ts PUBLIC Threads::Threads)
set_target_properties(php4ts PROPERTIES PREFIX "" OUTPUT_NAME php4ts)

# The module. module/exports.def names the library in its export table and
# lists its four exports; the runtime library is linked in.
add_library(kestralon_module MODULE $<TARGET_OBJECTS:kestralon_module_objects>
            ${CMAKE_SOURCE_DIR}/module/exports.def)
set_target_properties(kestralon_module PROPERTIES OUTPUT_NAME kestralon.4.3.win PREFIX "" SUFFIX "")
target_link_libraries(kestralon_module PRIVATE php4ts)
# The oldest Windows the library runs on is Windows XP (5.1): its msvcrt.dll
# is the first with the 64-bit time calls that render the dates. The header
# names that version as the one the library needs, instead of the linker's
# 4.0. scripts/check-windows-module checks the imports against it.
target_link_options(kestralon_module PRIVATE
  -Wl,--major-os-version,5,--minor-os-version,1,--major-subsystem-version,5,--minor-subsystem-version,1)

if(KESTRALON_TESTS)
  enable_testing()
  add_test(NAME WindowsModuleExportsAndImports
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-windows-module $<TARGET_FILE:kestralon_module>)
endif()

# The real PHP 4.3 for Windows as the module's host, under Wine.
if(KESTRALON_TESTS AND KESTRALON_EXAMPLES AND NOT KESTRALON_SANITIZE)
  include(cmake/realhost_windows.cmake)
endif()
