# The Windows module under the real PHP 4.3 for Windows, run under Wine
# (tests/realhost/windows/wine_test.py), label realhost: every example in the
# three load modes, php -i, damaged stub and payload, CGI requests, FastCGI
# requests in one process, the threaded host on the real php4ts.dll; PHP
# 4.3.11 and 4.3.0, each built by scripts/build-php4 VERSION-win32.
#   RealHostWindowsBuildPhp4        builds both engines (fixture RealHostWindowsPhp4)
#   RealHostWine.VARIANT.KIND...    one case each (wine_test.py --list)
#   RealHostWinePhptEncodedEqualsPlain  PHP 4.3.11's own tests of
#                                   tests/phpt/expected_equal.win32.txt, plain
#                                   and encoded, equal in the Windows engine
# KESTRALON_ENCODER names a Linux build's kestralon-encode (scripts/test-cross
# gives the 32-bit build's, whose i386 compiler has the target's 32-bit
# integers): with it the stub-form cases (RealHostWine.VARIANT.forms) and
# PHP's own tests run too.
# Without the PHP release sources the tests skip, unless CI=true or
# KESTRALON_REQUIRE_REAL_HOST=1.
#
# Included by cmake/windows.cmake in a test build with the examples.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  if("$ENV{CI}" STREQUAL "true" OR "$ENV{KESTRALON_REQUIRE_REAL_HOST}" STREQUAL "1")
    message(FATAL_ERROR "The Windows real-host tests need python3, and the real host is required here")
  endif()
  message(STATUS "Windows real-host tests: no python3, not registered")
  return()
endif()

# What a Windows web server's FastCGI module does to start php-cgi.exe.
add_executable(fastcgi_spawner ${CMAKE_SOURCE_DIR}/tests/realhost/windows/fastcgi_spawner.c)
target_link_libraries(fastcgi_spawner PRIVATE ws2_32)

set(realhost_windows_variants 4.3.11-win32 4.3.0-win32)
set(realhost_windows_runner ${CMAKE_SOURCE_DIR}/tests/realhost/windows/wine_test.py)
file(GLOB realhost_windows_example_args CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*/args)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${realhost_windows_runner})
set(KESTRALON_ENCODER "" CACHE FILEPATH
    "kestralon-encode of a Linux build, for the stub forms and PHP's own tests on the Windows engine")
set(realhost_windows_list_options)
set(realhost_windows_encoder_options)
if(KESTRALON_ENCODER)
  set(realhost_windows_list_options --with-forms)
  set(realhost_windows_encoder_options --encoder ${KESTRALON_ENCODER})
endif()
execute_process(COMMAND ${Python3_EXECUTABLE} -B ${realhost_windows_runner} ${realhost_windows_list_options}
                        --list ${realhost_windows_variants}
                OUTPUT_VARIABLE realhost_windows_cases RESULT_VARIABLE realhost_windows_status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT realhost_windows_status EQUAL 0)
  message(FATAL_ERROR "tests/realhost/windows/wine_test.py --list failed (status ${realhost_windows_status})")
endif()
string(REPLACE "\n" ";" realhost_windows_cases "${realhost_windows_cases}")

add_test(NAME RealHostWindowsBuildPhp4
         COMMAND ${Python3_EXECUTABLE} -B ${realhost_windows_runner} --setup ${realhost_windows_variants})
set_tests_properties(RealHostWindowsBuildPhp4 PROPERTIES
  LABELS realhost FIXTURES_SETUP RealHostWindowsPhp4 SKIP_RETURN_CODE 77 TIMEOUT 1800)
foreach(case ${realhost_windows_cases})
  add_test(NAME RealHostWine.${case}
           COMMAND ${Python3_EXECUTABLE} -B ${realhost_windows_runner} --case ${case}
                   --build ${CMAKE_BINARY_DIR} --module $<TARGET_FILE:kestralon_module>
                   --spawner $<TARGET_FILE:fastcgi_spawner> ${realhost_windows_encoder_options})
  set_tests_properties(RealHostWine.${case} PROPERTIES
    LABELS realhost FIXTURES_REQUIRED RealHostWindowsPhp4 SKIP_RETURN_CODE 77 TIMEOUT 900)
endforeach()

if(KESTRALON_ENCODER)
  add_test(NAME RealHostWinePhptEncodedEqualsPlain
           COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/tests/phpt/run_phpt.py --check
                   --build ${CMAKE_BINARY_DIR} --encoder ${KESTRALON_ENCODER} --windows 4.3.11-win32
                   --windows-module $<TARGET_FILE:kestralon_module> --jobs 4)
  set_tests_properties(RealHostWinePhptEncodedEqualsPlain PROPERTIES
    LABELS realhost FIXTURES_REQUIRED RealHostWindowsPhp4 SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()
