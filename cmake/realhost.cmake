# The module under the real PHP 4.3 command line (tests/realhost/cli_test.py),
# label realhost: every example in each of the three load modes, php -i, a
# damaged stub and a damaged payload, and every example under valgrind.
#   RealHostBuildPhp4                   builds the real PHP (scripts/build-php4),
#                                       the setup of fixture RealHostPhp4
#   RealHostCli.VARIANT.KIND...         one case each (cli_test.py --list)
# A 64-bit build runs PHP 4.3.11 and 4.3.0 for x86-64, a 32-bit build the
# same releases for i386. Only in Linux builds without sanitizers. Without
# the PHP release sources the tests skip, unless CI=true or
# KESTRALON_REQUIRE_REAL_HOST=1.
#
# Included by the top-level CMakeLists.txt in its test section. For the other
# real-host tests it leaves KESTRALON_REALHOST_FIXTURE set to the fixture that
# builds the real PHP, and includes cmake/realhost_server.cmake at its end.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT WIN32 AND NOT KESTRALON_SANITIZE
   AND TARGET kestralon_module AND KESTRALON_EXAMPLES)
  find_package(Python3 COMPONENTS Interpreter)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(realhost_variants 4.3.11-x86_64 4.3.0-x86_64)
  else()
    set(realhost_variants 4.3.11-i386 4.3.0-i386)
  endif()
  set(realhost_runner ${CMAKE_SOURCE_DIR}/tests/realhost/cli_test.py)
  if(Python3_Interpreter_FOUND)
    # The case list comes from the runner's table and the example folders:
    # configure runs again when either changes.
    file(GLOB realhost_example_args CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*/args)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${realhost_runner})
    execute_process(COMMAND ${Python3_EXECUTABLE} ${realhost_runner} --list ${realhost_variants}
                    OUTPUT_VARIABLE realhost_cases RESULT_VARIABLE realhost_list_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT realhost_list_status EQUAL 0)
      message(FATAL_ERROR "tests/realhost/cli_test.py --list failed (status ${realhost_list_status})")
    endif()
    string(REPLACE "\n" ";" realhost_cases "${realhost_cases}")

    set(KESTRALON_REALHOST_FIXTURE RealHostPhp4)
    add_test(NAME RealHostBuildPhp4
             COMMAND ${Python3_EXECUTABLE} ${realhost_runner} --setup ${realhost_variants})
    set_tests_properties(RealHostBuildPhp4 PROPERTIES
      LABELS realhost FIXTURES_SETUP ${KESTRALON_REALHOST_FIXTURE} SKIP_RETURN_CODE 77 TIMEOUT 1800)
    foreach(case ${realhost_cases})
      add_test(NAME RealHostCli.${case}
               COMMAND ${Python3_EXECUTABLE} ${realhost_runner} --case ${case}
                       --build ${CMAKE_BINARY_DIR} --module $<TARGET_FILE:kestralon_module>)
      set_tests_properties(RealHostCli.${case} PROPERTIES
        LABELS realhost FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE} SKIP_RETURN_CODE 77 TIMEOUT 600)
    endforeach()
    # Scripts of the current stub form in the loader of the commit before it.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      add_test(NAME RealHostOlderLoaderReadsCurrentStubs
               COMMAND ${CMAKE_SOURCE_DIR}/tests/realhost/older_loader ${CMAKE_BINARY_DIR}
                       4.3.11-x86_64 ${KESTRALON_BASE_KEY})
      set_tests_properties(RealHostOlderLoaderReadsCurrentStubs PROPERTIES
        LABELS realhost FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE} SKIP_RETURN_CODE 77
        TIMEOUT 900)
    endif()
  elseif("$ENV{CI}" STREQUAL "true" OR "$ENV{KESTRALON_REQUIRE_REAL_HOST}" STREQUAL "1")
    message(FATAL_ERROR "The real-host tests need python3, and the real host is required here")
  else()
    message(STATUS "Real-host tests: no python3, not registered")
  endif()
endif()

include(cmake/realhost_server.cmake OPTIONAL)
