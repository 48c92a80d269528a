# The ABI checks: our declarations of the host interface (shell/zend.h)
# against the real interpreter's headers, PHP 4.3.11 and 4.3.0, on this
# build's platform (x86-64 Linux, i386 Linux, 32-bit Windows), with this
# build's compilers.
#   AbiRealHeaders           prepares both releases' headers (scripts/build-php4)
#   AbiLayout.VERSION        sizeof and every field of the host structures
#   AbiImports.VERSION       kind and type of every name the module imports
#   AbiHostExports           the stand-in host exports each import with our kind
#   AbiRealDllExports.VERSION (Windows) the real php4ts.dll of that release
#                            (scripts/build-php4 VERSION-win32) exports each
#                            import with our kind
#   AbiChecksNameKnownFaults the checks name doctored fields and faulty
#                            declarations (tests/abi/self-test)
# Without the release sources all but AbiHostExports skip, unless CI=true or
# KESTRALON_REQUIRE_REAL_HOST=1.
#
# Included by the top-level CMakeLists.txt in its test section, once the
# module exists.
if(WIN32)
  set(abi_platform win32)
  set(abi_host $<TARGET_FILE:php4ts>)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8
       AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(abi_platform x86_64)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4
       AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  set(abi_platform i386)
else()
  message(STATUS "ABI checks: no interpreter build of this platform to compare with")
  return()
endif()
if(NOT WIN32)
  if(NOT TARGET kestralon-run)
    return()
  endif()
  set(abi_host $<TARGET_FILE:kestralon-run>)
endif()

# The structures as the module sees them, compiled as the module is.
add_executable(abi_layout_ours ${CMAKE_SOURCE_DIR}/tests/abi/layout_ours.cpp)

set(abi_dir ${CMAKE_SOURCE_DIR}/tests/abi)
set(abi_work ${CMAKE_BINARY_DIR}/abi)
set(abi_compilers "cc=${CMAKE_C_COMPILER}" "cflags=${CMAKE_C_FLAGS}"
    "cxx=${CMAKE_CXX_COMPILER}" "cxxflags=${CMAKE_CXX_FLAGS}")
set(abi_module_arguments platform=${abi_platform} module=$<TARGET_FILE:kestralon_module>
    host=${abi_host} ${abi_compilers})

add_test(NAME AbiRealHeaders COMMAND ${abi_dir}/prepare-headers platform=${abi_platform})
set_tests_properties(AbiRealHeaders PROPERTIES FIXTURES_SETUP abi_headers
                     SKIP_RETURN_CODE 77 TIMEOUT 1200)

foreach(version 4.3.11 4.3.0)
  add_test(NAME AbiLayout.${version}
           COMMAND ${abi_dir}/check-layout platform=${abi_platform} version=${version}
                   ours=$<TARGET_FILE:abi_layout_ours> ${abi_compilers} work=${abi_work}/layout)
  add_test(NAME AbiImports.${version}
           COMMAND ${abi_dir}/check-imports mode=real version=${version} ${abi_module_arguments}
                   work=${abi_work}/imports)
  set_tests_properties(AbiLayout.${version} AbiImports.${version} PROPERTIES
                       FIXTURES_REQUIRED abi_headers SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()

add_test(NAME AbiHostExports
         COMMAND ${abi_dir}/check-imports mode=ours ${abi_module_arguments} work=${abi_work}/imports)
set_tests_properties(AbiHostExports PROPERTIES TIMEOUT 600)

if(WIN32)
  foreach(version 4.3.11 4.3.0)
    add_test(NAME AbiRealDllExports.${version}
             COMMAND ${abi_dir}/check-imports mode=ours platform=win32 module=$<TARGET_FILE:kestralon_module>
                     real_dll=${version} ${abi_compilers} work=${abi_work}/real-dll-${version})
    set_tests_properties(AbiRealDllExports.${version} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
  endforeach()
endif()

add_test(NAME AbiChecksNameKnownFaults
         COMMAND ${abi_dir}/self-test ours=$<TARGET_FILE:abi_layout_ours> ${abi_module_arguments}
                 work=${abi_work}/self-test)
set_tests_properties(AbiChecksNameKnownFaults PROPERTIES
                     FIXTURES_REQUIRED abi_headers SKIP_RETURN_CODE 77 TIMEOUT 600)
