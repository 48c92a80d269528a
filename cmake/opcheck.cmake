# The op array bounds check on the real engine (tests/opcheck/run.py, label
# realhost): crafted encoded scripts, each breaking one bound that PHP
# 4.3.11's executor trusts, run in PHP 4.3.11 built with AddressSanitizer
# (scripts/build-php4 variant 4.3.11-asan-x86_64) with the module loaded; each
# must end cleanly before it runs an op. Only in Linux builds without
# sanitizers; without the PHP release sources the test skips, unless CI=true
# or KESTRALON_REQUIRE_REAL_HOST=1.
#
# What the same scripts do to the engine without the check: configure another
# build with -DKESTRALON_NO_ADMISSION_CHECK=ON, build its
# kestralon_module, and run
#   tests/opcheck/run.py --table --writer BUILD/opcheck-write-scripts \
#     --module BUILD/kestralon.so --without OTHER/kestralon.so --work DIR
# The AddressSanitizer PHP is an x86-64 build: a 32-bit module cannot load in it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT WIN32 AND NOT KESTRALON_SANITIZE
   AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND TARGET kestralon_module AND TARGET kestralon_test_support)
  add_executable(opcheck-write-scripts tests/opcheck/write_scripts.cpp)
  target_include_directories(opcheck-write-scripts PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(opcheck-write-scripts PRIVATE kestralon_test_support)
  target_compile_definitions(opcheck-write-scripts PRIVATE
    KESTRALON_BASE_KEY_TEXT="${KESTRALON_BASE_KEY}")
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME RealHostOpArrayCheck
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/opcheck/run.py
                     --writer $<TARGET_FILE:opcheck-write-scripts>
                     --module $<TARGET_FILE:kestralon_module>
                     --work ${CMAKE_BINARY_DIR}/opcheck)
    set_tests_properties(RealHostOpArrayCheck PROPERTIES
      LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 1800)
  elseif("$ENV{CI}" STREQUAL "true" OR "$ENV{KESTRALON_REQUIRE_REAL_HOST}" STREQUAL "1")
    message(FATAL_ERROR "The op array check's real-host test needs python3")
  endif()
endif()
