# The module under the real PHP 4.3 as a web server runs it: a CGI request with
# its query string, many requests in one FastCGI process, and a threaded request
# driver on the embed build (tests/realhost/server/). Only in Linux x86-64 builds
# without sanitizers: the real host is the x86-64 build of scripts/build-php4,
# which loads the module as it is. Each test skips (status 77) when the PHP
# release sources are missing, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
if(KESTRALON_TESTS AND KESTRALON_EXAMPLES AND TARGET kestralon_module
   AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT KESTRALON_SANITIZE)
  set(realhost_server_dir ${CMAKE_SOURCE_DIR}/tests/realhost/server)
  set(realhost_server_work ${CMAKE_BINARY_DIR}/realhost-server)
  # The embed build, which only the threaded driver needs.
  add_test(NAME RealHostBuildPhp4Embed
           COMMAND ${realhost_server_dir}/run-test realhost.py ${CMAKE_SOURCE_DIR} 4.3.11-embed-x86_64)
  set_tests_properties(RealHostBuildPhp4Embed PROPERTIES
    LABELS realhost FIXTURES_SETUP RealHostPhp4Embed SKIP_RETURN_CODE 77 TIMEOUT 1800)
  foreach(entry "RealHostCgiRequest:cgi_request_test.py:"
                "RealHostFastCgiRequests:fastcgi_requests_test.py:"
                "RealHostThreadedRequests:threaded_requests_test.py:RealHostPhp4Embed")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 script)
    list(GET entry 2 fixtures)
    add_test(NAME ${name}
             COMMAND ${realhost_server_dir}/run-test ${script} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                     ${realhost_server_work})
    # The fixture that builds the command-line and CGI host, when the
    # command-line tests define it.
    if(DEFINED KESTRALON_REALHOST_FIXTURE)
      list(APPEND fixtures ${KESTRALON_REALHOST_FIXTURE})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 300)
    if(fixtures)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    endif()
  endforeach()
endif()
