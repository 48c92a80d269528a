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
  foreach(entry "RealHostCgiRequest:cgi_request_test.py"
                "RealHostFastCgiRequests:fastcgi_requests_test.py"
                "RealHostThreadedRequests:threaded_requests_test.py")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 script)
    add_test(NAME ${name}
             COMMAND ${realhost_server_dir}/run-test ${script} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                     ${realhost_server_work})
    set_tests_properties(${name} PROPERTIES LABELS realhost SKIP_RETURN_CODE 77 TIMEOUT 900)
    if(DEFINED KESTRALON_REALHOST_FIXTURE)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endforeach()
endif()
