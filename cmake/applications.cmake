# Real PHP 4 applications encoded against their plain sources
# (tests/applications/run.py): the PEAR tools and packages of the 4.3.11
# release with their own tests, in PHP 4.3.11 built with its default extension
# set (scripts/build-php4 4.3.11-default-x86_64, built by the test when
# missing). Every case prints, encoded, what it prints plain, or differs for a
# cause the runner names. Label realhost. Only in Linux x86-64 builds without
# sanitizers, whose module the real x86-64 PHP loads. Skips (status 77) when
# the PHP release sources are missing or the build has no encoder, unless
# CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT KESTRALON_SANITIZE
   AND TARGET kestralon_module)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME RealHostApplicationsEncodedEqualPlain
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/applications/run.py --check
                     --build ${CMAKE_BINARY_DIR})
    set_tests_properties(RealHostApplicationsEncodedEqualPlain PROPERTIES
      LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 1800)
    if(DEFINED KESTRALON_REALHOST_FIXTURE)
      set_tests_properties(RealHostApplicationsEncodedEqualPlain PROPERTIES
        FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endif()
endif()
