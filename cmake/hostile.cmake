# The hostile-image table on the real engine (tests/hostile/run.py, label
# realhost): images that hold what PHP 4.3's compiler never writes, each as
# the first request of a php-cgi process of its own in FastCGI, the
# AddressSanitizer php-cgi (scripts/build-php4 variant 4.3.11-asan-cgi-x86_64)
# or, for the cases of address space, the plain one in 2 GiB; a plain page as
# the second request must find nothing of the first left. Only in Linux
# x86-64 builds without sanitizers; without the PHP release sources the test
# skips, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
#
# The table with the faults each case shows without the checks: configure
# another build with -DKESTRALON_NO_ADMISSION_CHECK=ON, build
# its kestralon_module, and run
#   tests/hostile/run.py --table --writer BUILD/hostile-write-scripts \
#     --module BUILD/kestralon.so --without OTHER/kestralon.so --work DIR
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT WIN32 AND NOT KESTRALON_SANITIZE
   AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND TARGET kestralon_module AND TARGET kestralon_test_support)
  add_executable(hostile-write-scripts tests/hostile/write_hostile.cpp)
  target_include_directories(hostile-write-scripts PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(hostile-write-scripts PRIVATE kestralon_test_support)
  target_compile_definitions(hostile-write-scripts PRIVATE
    KESTRALON_BASE_KEY_TEXT="${KESTRALON_BASE_KEY}")
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME RealHostHostileImages
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/hostile/run.py
                     --writer $<TARGET_FILE:hostile-write-scripts>
                     --module $<TARGET_FILE:kestralon_module>
                     --work ${CMAKE_BINARY_DIR}/hostile)
    set_tests_properties(RealHostHostileImages PROPERTIES
      LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 1800)
  elseif("$ENV{CI}" STREQUAL "true" OR "$ENV{KESTRALON_REQUIRE_REAL_HOST}" STREQUAL "1")
    message(FATAL_ERROR "The hostile-image table's real-host test needs python3")
  endif()
endif()
