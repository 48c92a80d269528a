# PHP 4.3.11's own .phpt tests, encoded, in the real PHP with the module
# (tests/phpt/run_phpt.py): each test of tests/phpt/expected_equal.txt must
# print, encoded, exactly what it prints as a plain script (in a 32-bit build,
# in the real i386 PHP, the tests of tests/phpt/expected_equal_i386.txt).
# Label realhost. Only in Linux builds without sanitizers. Skips (status 77) when the PHP release sources are missing
# or the build has no encoder, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT KESTRALON_SANITIZE
   AND TARGET kestralon_module)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME RealHostPhptEncodedEqualsPlain
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/phpt/run_phpt.py --check
                     --build ${CMAKE_BINARY_DIR})
    set_tests_properties(RealHostPhptEncodedEqualsPlain PROPERTIES
      LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 1800)
    if(DEFINED KESTRALON_REALHOST_FIXTURE)
      set_tests_properties(RealHostPhptEncodedEqualsPlain PROPERTIES
        FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endif()
endif()
