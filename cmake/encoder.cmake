# kestralon-encode, the encoder on the real PHP 4.3 compiler, and its
# real-engine tests. Built only when a real thread-safe PHP 4.3 is at hand
# (scripts/build-php4 builds one); without it the rest of the project builds
# and tests as before.
#
#   KESTRALON_PHP4_PREFIX      install prefix of PHP 4.3.11 (bin/php, include/php);
#                              default: scripts/build-php4's 4.3.11-x86_64 (4.3.11-i386 in a
#                              32-bit build) when it is built
#   KESTRALON_PHP4_430_PREFIX  the same for PHP 4.3.0
#
# In the build folder:
#   kestralon-encode          the encoder on the 4.3.11 compiler (kestralon-encode-4.3.0
#                             on the 4.3.0 one), a shell script that starts that PHP with
#                             the encoder module encoder/VERSION/kestralon_encode.so
#   encoder/VERSION/kestralon_dump.so   the dump module of the round-trip tests
#   examples-from-source/     the examples encoded from their source.php (when the
#                             interpreter is there at configure time)
if(WIN32 OR CMAKE_CROSSCOMPILING OR KESTRALON_SANITIZE)
  # The module must match the interpreter: a PHP built without sanitizers,
  # for the build's own machine. Other builds have no encoder.
  return()
endif()
# A 32-bit build (scripts/build-32) has the encoder on the i386 PHP, which
# compiles integer literals as the 32-bit target does (2147483648 a double);
# a 64-bit build has it on the x86-64 PHP, which refuses a literal beyond 32
# bits.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kestralon_php4_arch x86_64)
else()
  set(kestralon_php4_arch i386)
endif()
if(DEFINED ENV{KESTRALON_PHP4_CACHE})
  set(kestralon_php4_cache "$ENV{KESTRALON_PHP4_CACHE}")
else()
  set(kestralon_php4_cache "${CMAKE_SOURCE_DIR}/build/php4")
endif()
set(KESTRALON_PHP4_PREFIX "" CACHE PATH
    "Install prefix of a real thread-safe PHP 4.3.11 (bin/php, include/php) for kestralon-encode")
set(KESTRALON_PHP4_430_PREFIX "" CACHE PATH "The same for PHP 4.3.0")

# For each version: the engine's headers and the interpreter. An install
# prefix given, or the one in scripts/build-php4's cache, has both. Failing
# that, the configured header tree that scripts/build-php4 makes in seconds
# serves the compile, and the interpreter is the one the real-host tests
# build (fixture KESTRALON_REALHOST_FIXTURE) before the encoder tests run.
set(kestralon_encoder_versions "")
foreach(version 4.3.11 4.3.0)
  if(version STREQUAL "4.3.11")
    set(prefix "${KESTRALON_PHP4_PREFIX}")
  else()
    set(prefix "${KESTRALON_PHP4_430_PREFIX}")
  endif()
  if(NOT prefix AND EXISTS "${kestralon_php4_cache}/${version}-${kestralon_php4_arch}/include/php/Zend/zend_compile.h")
    set(prefix "${kestralon_php4_cache}/${version}-${kestralon_php4_arch}")
  endif()
  set(needs_fixture OFF)
  if(prefix)
    if(NOT EXISTS "${prefix}/bin/php" OR NOT EXISTS "${prefix}/include/php/Zend/zend_compile.h")
      message(WARNING "No PHP ${version} with its headers at ${prefix}: kestralon-encode on it is not built")
      continue()
    endif()
    set(php_includes ${prefix}/include/php ${prefix}/include/php/main ${prefix}/include/php/TSRM
                     ${prefix}/include/php/Zend)
    set(php_program "${prefix}/bin/php")
  elseif(KESTRALON_TESTS AND KESTRALON_REALHOST_FIXTURE AND EXISTS "${CMAKE_SOURCE_DIR}/scripts/build-php4"
         AND EXISTS "${CMAKE_SOURCE_DIR}/../shared/php4/php-${version}.tar.xz")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-php4 --prefix headers-${version}-${kestralon_php4_arch}
                    OUTPUT_VARIABLE headers OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE headers_status ERROR_VARIABLE headers_log)
    if(NOT headers_status EQUAL 0 OR NOT EXISTS "${headers}/src/Zend/zend_compile.h")
      message(WARNING "scripts/build-php4 headers-${version}-${kestralon_php4_arch} failed: kestralon-encode on "
                      "PHP ${version} is not built\n${headers_log}")
      continue()
    endif()
    set(php_includes ${headers}/src ${headers}/src/main ${headers}/src/TSRM ${headers}/src/Zend)
    set(php_program "${kestralon_php4_cache}/${version}-${kestralon_php4_arch}/bin/php")
    set(needs_fixture ON)
  else()
    continue()
  endif()
  list(APPEND kestralon_encoder_versions ${version})
  set(kestralon_php4_program_${version} "${php_program}")
  set(kestralon_php4_fixture_${version} ${needs_fixture})
  set(out_dir ${CMAKE_BINARY_DIR}/encoder/${version})
  string(REPLACE "." "_" tag "${version}")

  # The encoder module. The writers of tests/support are its library: they
  # are written from the formats and share nothing with the loader.
  add_library(kestralon_encode_${tag} MODULE
    ${CMAKE_SOURCE_DIR}/encoder/kestralon_encode.cpp
    ${CMAKE_SOURCE_DIR}/encoder/image_from_engine.cpp
    ${CMAKE_SOURCE_DIR}/encoder/foreach_pairs.cpp
    ${CMAKE_SOURCE_DIR}/encoder/image_form.cpp
    ${CMAKE_SOURCE_DIR}/encoder/tree.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/image_writer.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/sealer.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/stub_writer.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/template_writer.cpp)
  target_include_directories(kestralon_encode_${tag} SYSTEM PRIVATE ${php_includes} ${LZO2_INCLUDE})
  # The engine's headers use `register`, which C++17 dropped.
  target_compile_options(kestralon_encode_${tag} PRIVATE -Wno-register)
  target_compile_definitions(kestralon_encode_${tag} PRIVATE
    KESTRALON_BASE_KEY_TEXT="${KESTRALON_BASE_KEY}"
    KESTRALON_PHP4_ARCH_TEXT="${kestralon_php4_arch}")
  find_package(OpenSSL REQUIRED)
  target_link_libraries(kestralon_encode_${tag} PRIVATE OpenSSL::Crypto ${LZO2_STATIC})
  set_target_properties(kestralon_encode_${tag} PROPERTIES
    OUTPUT_NAME kestralon_encode PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${out_dir})

  file(WRITE ${out_dir}/php.ini "extension_dir=${out_dir}\nextension=kestralon_encode.so\n")
  configure_file(${CMAKE_SOURCE_DIR}/encoder/driver.php ${out_dir}/driver.php COPYONLY)
  set(KESTRALON_ENCODER_PHP "${php_program}")
  set(KESTRALON_ENCODER_DIR "${out_dir}")
  if(version STREQUAL "4.3.11")
    set(script_name kestralon-encode)
  else()
    set(script_name kestralon-encode-${version})
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/encoder/kestralon-encode.in ${CMAKE_BINARY_DIR}/${script_name}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(kestralon_encoder_script_${version} ${CMAKE_BINARY_DIR}/${script_name})

  if(KESTRALON_TESTS)
    add_library(kestralon_dump_${tag} MODULE
      ${CMAKE_SOURCE_DIR}/tests/encoder/dump_module.cpp
      ${CMAKE_SOURCE_DIR}/encoder/foreach_pairs.cpp
      ${CMAKE_SOURCE_DIR}/encoder/image_form.cpp)
    target_include_directories(kestralon_dump_${tag} SYSTEM PRIVATE ${php_includes})
    target_compile_options(kestralon_dump_${tag} PRIVATE -Wno-register)
    set_target_properties(kestralon_dump_${tag} PROPERTIES
      OUTPUT_NAME kestralon_dump PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${out_dir})
  endif()
endforeach()

if(NOT kestralon_encoder_versions)
  message(STATUS "No real PHP 4.3 (KESTRALON_PHP4_PREFIX): kestralon-encode and the real-host "
                 "tests are not built")
  return()
endif()
message(STATUS "kestralon-encode on the compilers of PHP ${kestralon_encoder_versions}")

# The examples encoded from their real source, at build time when the
# interpreter is already there: <build>/examples-from-source/NAME.php.
if("4.3.11" IN_LIST kestralon_encoder_versions AND EXISTS "${kestralon_php4_program_4.3.11}")
  file(GLOB example_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*/source.php
       ${CMAKE_SOURCE_DIR}/examples/*/inner.php ${CMAKE_SOURCE_DIR}/examples/*/greeting.html)
  set(examples_from_source ${CMAKE_BINARY_DIR}/examples-from-source)
  add_custom_command(
    OUTPUT ${examples_from_source}/stamp
    COMMAND ${CMAKE_SOURCE_DIR}/encoder/encode-examples ${kestralon_encoder_script_4.3.11}
            ${CMAKE_SOURCE_DIR}/examples ${examples_from_source}
    COMMAND ${CMAKE_COMMAND} -E touch ${examples_from_source}/stamp
    DEPENDS kestralon_encode_4_3_11 ${example_sources} ${CMAKE_SOURCE_DIR}/encoder/encode-examples
    COMMENT "Encoding the examples from their source with kestralon-encode")
  add_custom_target(examples_from_source ALL DEPENDS ${examples_from_source}/stamp)
endif()

if(KESTRALON_TESTS AND TARGET kestralon_module)
  add_executable(kestralon_roundtrip_compare ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip_compare.cpp)
  target_link_libraries(kestralon_roundtrip_compare PRIVATE kestralon_test_support)
  # The PEAR sources of the 4.3.11 release: from the configured source tree
  # of the PHP build when it has one, else from the release tarball.
  set(pear_source "${kestralon_php4_cache}/4.3.11-${kestralon_php4_arch}/src/pear")
  if(NOT EXISTS "${pear_source}/PEAR.php")
    set(pear_source "${CMAKE_SOURCE_DIR}/../shared/php4/php-4.3.11.tar.xz")
  endif()
  foreach(version ${kestralon_encoder_versions})
    string(REPLACE "." "_" tag "${version}")
    set(common
      --php ${kestralon_php4_program_${version}}
      --encoder ${kestralon_encoder_script_${version}}
      --dump-module $<TARGET_FILE:kestralon_dump_${tag}>
      --loader-module $<TARGET_FILE:kestralon_module>
      --compare $<TARGET_FILE:kestralon_roundtrip_compare>)
    set(work ${CMAKE_BINARY_DIR}/encoder/${version}/work)
    add_test(NAME EncoderRoundTrip.Examples_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip ${common} --work ${work}/examples
                     --examples ${CMAKE_SOURCE_DIR}/examples)
    add_test(NAME EncoderRoundTrip.CompilerForms_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip ${common} --work ${work}/forms
                     --examples ${CMAKE_SOURCE_DIR}/tests/encoder/sources --outputs yes)
    # Below format version 10 the layout stores no extended value for
    # ZEND_RETURN and ZEND_ASSIGN_REF.
    add_test(NAME EncoderRoundTrip.CompilerFormsVersion9_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip ${common} --work ${work}/forms9
                     --examples ${CMAKE_SOURCE_DIR}/tests/encoder/sources --outputs yes
                     --format-version 9)
    add_test(NAME EncoderRoundTrip.Pear_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip ${common} --work ${work}/pear
                     --pear ${pear_source})
    # The rest of the release's PHP code: of the version the compiler is.
    set(release_source "${kestralon_php4_cache}/${version}-${kestralon_php4_arch}/src")
    if(NOT EXISTS "${release_source}/run-tests.php")
      set(release_source "${CMAKE_SOURCE_DIR}/../shared/php4/php-${version}.tar.xz")
    endif()
    add_test(NAME EncoderRoundTrip.ReleaseCode_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/roundtrip ${common} --work ${work}/release
                     --release ${release_source})
    add_test(NAME EncoderApplication.PearTools_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/run-application ${common} --work ${work}/application
                     --pear ${pear_source})
    add_test(NAME EncoderExamples.RunInTheRealEngine_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/run-examples ${common} --work ${work}/run
                     --examples ${CMAKE_SOURCE_DIR}/examples
                     --kestralon-run $<TARGET_FILE:kestralon-run>)
    set(hand_built "")
    if(KESTRALON_EXAMPLES)
      add_test(NAME EncoderRoundTrip.HandBuiltExamples_${tag}
               COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/hand-built ${common} --work ${work}/hand-built
                       --examples ${CMAKE_SOURCE_DIR}/examples --hand-built ${CMAKE_BINARY_DIR}/examples)
      set(hand_built EncoderRoundTrip.HandBuiltExamples_${tag})
    endif()
    add_test(NAME EncoderCommandLine.Behaviour_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/command-line ${common} --work ${work}/cli)
    add_test(NAME EncoderTree.DeployableCopy_${tag}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/tree ${common} --work ${work}/tree)
    set(tests EncoderRoundTrip.Examples_${tag} EncoderRoundTrip.CompilerForms_${tag}
        EncoderRoundTrip.CompilerFormsVersion9_${tag} EncoderRoundTrip.Pear_${tag}
        EncoderRoundTrip.ReleaseCode_${tag} EncoderApplication.PearTools_${tag} EncoderExamples.RunInTheRealEngine_${tag}
        ${hand_built} EncoderCommandLine.Behaviour_${tag} EncoderTree.DeployableCopy_${tag})
    set_tests_properties(${tests} PROPERTIES LABELS realhost TIMEOUT 600 SKIP_RETURN_CODE 77)
    if(kestralon_php4_fixture_${version})
      set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endforeach()
  if("4.3.0" IN_LIST kestralon_encoder_versions AND "4.3.11" IN_LIST kestralon_encoder_versions)
    add_test(NAME EncoderForeach.PairFormIsThe430Compilers
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/foreach-pairs
                     --php ${kestralon_php4_program_4.3.11} --dump-module $<TARGET_FILE:kestralon_dump_4_3_11>
                     --php-430 ${kestralon_php4_program_4.3.0}
                     --dump-module-430 $<TARGET_FILE:kestralon_dump_4_3_0>
                     --compare $<TARGET_FILE:kestralon_roundtrip_compare>
                     --work ${CMAKE_BINARY_DIR}/encoder/foreach-pairs
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/control.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/calls.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/declarations.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/inherited.php
                     ${CMAKE_SOURCE_DIR}/examples/foreach/source.php)
    set_tests_properties(EncoderForeach.PairFormIsThe430Compilers PROPERTIES
                         LABELS realhost TIMEOUT 600 SKIP_RETURN_CODE 77)
    if(kestralon_php4_fixture_4.3.11 OR kestralon_php4_fixture_4.3.0)
      set_tests_properties(EncoderForeach.PairFormIsThe430Compilers PROPERTIES
                           FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endif()
endif()
