# kestralon-encode, the encoder on the real PHP 4.3 compiler, and its
# real-engine tests. Built only when a real thread-safe PHP 4.3 is at hand
# (scripts/build-php4 builds one); without it the rest of the project builds
# and tests as before.
#
#   KESTRALON_ENCODER_ARCH     i386 (default) or x86_64: the machine of the PHP that the
#                              encoder compiles on (below)
#   KESTRALON_PHP4_PREFIX      install prefix of PHP 4.3.11 (bin/php, include/php) for that
#                              machine; default: scripts/build-php4's 4.3.11-i386 when it is
#                              built
#   KESTRALON_PHP4_430_PREFIX  the same for PHP 4.3.0
#
# In the build folder:
#   kestralon-encode          the encoder on the 4.3.11 compiler (kestralon-encode-4.3.0
#                             on the 4.3.0 one), a shell script that starts that PHP with
#                             the encoder module encoder/VERSION/kestralon_encode.so
#   encoder/VERSION/kestralon_dump.so   the dump module of the round-trip tests, for the
#                             host's PHP (compiler/kestralon_dump.so for the encoder's PHP
#                             when that is of another machine)
#   examples-from-source/     the examples encoded from their source.php (when the
#                             interpreter is there at configure time)
if(WIN32 OR CMAKE_CROSSCOMPILING OR KESTRALON_SANITIZE)
  # The module must match the interpreter: a PHP built without sanitizers,
  # for a Linux machine. Other builds have no encoder.
  return()
endif()
# The machine of the PHP whose compiler the encoder runs. The target's
# integers are 32 bits wide, and only a 32-bit PHP 4.3 compiles as the target
# does: 2147483649 or 0x80000000 a double, a folded static initialiser such as
# -2147483648 a double. So the encoder of every build runs on the i386 PHP: a
# 64-bit build compiles the encoder module, and the dump module of its tests,
# with -m32 against the i386 LZO and libcrypto (scripts/setup installs them),
# beside its own x86-64 loader. KESTRALON_ENCODER_ARCH=x86_64 keeps the
# encoder of a 64-bit build on the x86-64 PHP, which refuses such literals.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kestralon_host_arch x86_64)
else()
  set(kestralon_host_arch i386)
endif()
set(KESTRALON_ENCODER_ARCH "i386" CACHE STRING
    "Machine of the PHP that kestralon-encode compiles on: i386 (as the 32-bit target compiles) or x86_64")
set_property(CACHE KESTRALON_ENCODER_ARCH PROPERTY STRINGS i386 x86_64)
if(NOT KESTRALON_ENCODER_ARCH MATCHES "^(i386|x86_64)$")
  message(FATAL_ERROR "KESTRALON_ENCODER_ARCH must be i386 or x86_64")
endif()
set(kestralon_php4_arch ${KESTRALON_ENCODER_ARCH})
if(kestralon_host_arch STREQUAL "i386")
  set(kestralon_php4_arch i386)  # a 32-bit build has no 64-bit PHP
endif()
set(kestralon_encoder_flags "")
set(kestralon_encoder_link_flags "")
find_package(OpenSSL REQUIRED)
set(kestralon_encoder_libraries OpenSSL::Crypto ${LZO2_STATIC})
if(NOT kestralon_php4_arch STREQUAL kestralon_host_arch)
  # The i386 libraries, as scripts/build-32 finds them.
  set(i386_libdir /usr/lib/i386-linux-gnu)
  find_library(KESTRALON_I386_CRYPTO NAMES libcrypto.so libcrypto.a PATHS ${i386_libdir} NO_DEFAULT_PATH)
  # The shared LZO: the static one of Debian is not position-independent code.
  find_library(KESTRALON_I386_LZO2 NAMES liblzo2.so liblzo2.a PATHS ${i386_libdir} NO_DEFAULT_PATH)
  set(i386_ready OFF)
  if(KESTRALON_I386_CRYPTO AND KESTRALON_I386_LZO2)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS -m32)
    set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
    set(CMAKE_REQUIRED_INCLUDES ${LZO2_INCLUDE})
    set(CMAKE_REQUIRED_LIBRARIES ${KESTRALON_I386_CRYPTO} ${KESTRALON_I386_LZO2})
    check_cxx_source_compiles([[
      #include <lzo/lzo1x.h>
      #include <openssl/evp.h>
      #include <string>
      int main() { std::string s("x"); return lzo_init() + (EVP_MD_CTX_new() == nullptr) + int(s.size()); }
    ]] KESTRALON_I386_TOOLCHAIN)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    unset(CMAKE_REQUIRED_INCLUDES)
    unset(CMAKE_REQUIRED_LIBRARIES)
    set(i386_ready ${KESTRALON_I386_TOOLCHAIN})
  endif()
  if(i386_ready)
    set(kestralon_encoder_flags -m32)
    # The C++ library linked in: the module then needs of the i386 system only
    # its C library, libcrypto and LZO.
    set(kestralon_encoder_link_flags -static-libstdc++ -static-libgcc)
    set(kestralon_encoder_libraries ${KESTRALON_I386_CRYPTO} ${KESTRALON_I386_LZO2})
  else()
    message(WARNING "No i386 C++ compiler, LZO or libcrypto (scripts/setup installs them): "
                    "kestralon-encode runs on the ${kestralon_host_arch} PHP, which refuses integers "
                    "beyond 32 bits")
    set(kestralon_php4_arch ${kestralon_host_arch})
  endif()
endif()
if(DEFINED ENV{KESTRALON_PHP4_CACHE})
  set(kestralon_php4_cache "$ENV{KESTRALON_PHP4_CACHE}")
else()
  set(kestralon_php4_cache "${CMAKE_SOURCE_DIR}/build/php4")
endif()
set(KESTRALON_PHP4_PREFIX "" CACHE PATH
    "Install prefix of a real thread-safe PHP 4.3.11 (bin/php, include/php) for kestralon-encode")
set(KESTRALON_PHP4_430_PREFIX "" CACHE PATH "The same for PHP 4.3.0")

# The engine's headers and the interpreter of PHP VERSION for machine ARCH, in
# php_includes, php_program and needs_fixture; php_found OFF when there is none.
# PREFIX given, or the one in scripts/build-php4's cache, has both. Failing
# that, the configured header tree that scripts/build-php4 makes in seconds
# serves the compile, and the interpreter is the one that a fixture builds
# before the tests run.
function(kestralon_find_php4 version arch prefix)
  set(php_found ON PARENT_SCOPE)
  set(needs_fixture OFF PARENT_SCOPE)
  if(NOT prefix AND EXISTS "${kestralon_php4_cache}/${version}-${arch}/include/php/Zend/zend_compile.h")
    set(prefix "${kestralon_php4_cache}/${version}-${arch}")
  endif()
  if(prefix)
    if(NOT EXISTS "${prefix}/bin/php" OR NOT EXISTS "${prefix}/include/php/Zend/zend_compile.h")
      message(WARNING "No PHP ${version} with its headers at ${prefix}: kestralon-encode on it is not built")
      set(php_found OFF PARENT_SCOPE)
      return()
    endif()
    set(php_includes ${prefix}/include/php ${prefix}/include/php/main ${prefix}/include/php/TSRM
                     ${prefix}/include/php/Zend PARENT_SCOPE)
    set(php_program "${prefix}/bin/php" PARENT_SCOPE)
  elseif(KESTRALON_TESTS AND KESTRALON_REALHOST_FIXTURE AND EXISTS "${CMAKE_SOURCE_DIR}/scripts/build-php4"
         AND EXISTS "${CMAKE_SOURCE_DIR}/../shared/php4/php-${version}.tar.xz")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-php4 --prefix headers-${version}-${arch}
                    OUTPUT_VARIABLE headers OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE headers_status ERROR_VARIABLE headers_log)
    if(NOT headers_status EQUAL 0 OR NOT EXISTS "${headers}/src/Zend/zend_compile.h")
      message(WARNING "scripts/build-php4 headers-${version}-${arch} failed: kestralon-encode on "
                      "PHP ${version} is not built\n${headers_log}")
      set(php_found OFF PARENT_SCOPE)
      return()
    endif()
    set(php_includes ${headers}/src ${headers}/src/main ${headers}/src/TSRM ${headers}/src/Zend PARENT_SCOPE)
    set(php_program "${kestralon_php4_cache}/${version}-${arch}/bin/php" PARENT_SCOPE)
    set(needs_fixture ON PARENT_SCOPE)
  else()
    set(php_found OFF PARENT_SCOPE)
  endif()
endfunction()

set(kestralon_encoder_versions "")
set(kestralon_encoder_tests "")
foreach(version 4.3.11 4.3.0)
  if(version STREQUAL "4.3.11")
    set(prefix "${KESTRALON_PHP4_PREFIX}")
  else()
    set(prefix "${KESTRALON_PHP4_430_PREFIX}")
  endif()
  # The host's own PHP, which runs what is encoded with the loader in the
  # tests, when the encoder's is of another machine (the given prefix is the
  # encoder's). Without it the encoder is built all the same, without tests.
  set(host_found ON)
  set(host_fixture OFF)
  if(NOT kestralon_php4_arch STREQUAL kestralon_host_arch)
    set(host_found OFF)
    if(KESTRALON_TESTS)
      kestralon_find_php4(${version} ${kestralon_host_arch} "")
      set(host_found ${php_found})
      set(host_includes ${php_includes})
      set(host_program ${php_program})
      set(host_fixture ${needs_fixture})
    endif()
  endif()
  kestralon_find_php4(${version} ${kestralon_php4_arch} "${prefix}")
  if(NOT php_found)
    continue()
  endif()
  if(kestralon_php4_arch STREQUAL kestralon_host_arch)
    set(host_includes ${php_includes})
    set(host_program ${php_program})
    set(host_fixture ${needs_fixture})
  endif()
  list(APPEND kestralon_encoder_versions ${version})
  # The encoder's PHP (the one to install with it), and the host's PHP that
  # runs the encoded scripts in the tests.
  set(kestralon_php4_program_${version} "${php_program}")
  set(kestralon_php4_host_program_${version} "${host_program}")
  set(kestralon_php4_host_found_${version} ${host_found})
  if(needs_fixture OR host_fixture)
    set(kestralon_php4_fixture_${version} ON)
  else()
    set(kestralon_php4_fixture_${version} OFF)
  endif()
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
  target_compile_options(kestralon_encode_${tag} PRIVATE -Wno-register ${kestralon_encoder_flags})
  target_link_options(kestralon_encode_${tag} PRIVATE ${kestralon_encoder_flags} ${kestralon_encoder_link_flags})
  target_compile_definitions(kestralon_encode_${tag} PRIVATE
    KESTRALON_BASE_KEY_TEXT="${KESTRALON_BASE_KEY}"
    KESTRALON_PHP4_ARCH_TEXT="${kestralon_php4_arch}")
  target_link_libraries(kestralon_encode_${tag} PRIVATE ${kestralon_encoder_libraries})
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

  if(KESTRALON_TESTS AND host_found)
    # The dump module of the host's PHP (beside the loader); the compiling
    # side of the tests dumps in the encoder's PHP, with its own when that is
    # of another machine (compiler/kestralon_dump.so).
    set(dumps kestralon_dump_${tag})
    if(NOT kestralon_php4_arch STREQUAL kestralon_host_arch)
      list(APPEND dumps kestralon_dump_compiler_${tag})
    endif()
    foreach(dump ${dumps})
      add_library(${dump} MODULE
        ${CMAKE_SOURCE_DIR}/tests/encoder/dump_module.cpp
        ${CMAKE_SOURCE_DIR}/encoder/foreach_pairs.cpp
        ${CMAKE_SOURCE_DIR}/encoder/image_form.cpp)
      target_compile_options(${dump} PRIVATE -Wno-register)
      if(dump MATCHES "compiler")
        target_include_directories(${dump} SYSTEM PRIVATE ${php_includes})
        target_compile_options(${dump} PRIVATE ${kestralon_encoder_flags})
        target_link_options(${dump} PRIVATE ${kestralon_encoder_flags})
        set(dump_dir ${out_dir}/compiler)
      else()
        target_include_directories(${dump} SYSTEM PRIVATE ${host_includes})
        set(dump_dir ${out_dir})
      endif()
      set_target_properties(${dump} PROPERTIES
        OUTPUT_NAME kestralon_dump PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${dump_dir})
    endforeach()
    set(kestralon_dump_compiler_${version} kestralon_dump_${tag})
    if(TARGET kestralon_dump_compiler_${tag})
      set(kestralon_dump_compiler_${version} kestralon_dump_compiler_${tag})
    endif()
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
  set(kestralon_tested_versions "")
  foreach(version ${kestralon_encoder_versions})
    if(NOT kestralon_php4_host_found_${version})
      message(WARNING "No PHP ${version} for ${kestralon_host_arch}: the tests of kestralon-encode on "
                      "PHP ${version} are not built")
      continue()
    endif()
    list(APPEND kestralon_tested_versions ${version})
    string(REPLACE "." "_" tag "${version}")
    set(common
      --php ${kestralon_php4_host_program_${version}}
      --encoder ${kestralon_encoder_script_${version}}
      --dump-module $<TARGET_FILE:kestralon_dump_${tag}>
      --compiler-php ${kestralon_php4_program_${version}}
      --compiler-dump-module $<TARGET_FILE:${kestralon_dump_compiler_${version}}>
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
    list(APPEND kestralon_encoder_tests ${tests})
    if(kestralon_php4_fixture_${version})
      set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endforeach()
  if("4.3.0" IN_LIST kestralon_tested_versions AND "4.3.11" IN_LIST kestralon_tested_versions)
    add_test(NAME EncoderForeach.PairFormIsThe430Compilers
             COMMAND ${CMAKE_SOURCE_DIR}/tests/encoder/foreach-pairs
                     --php ${kestralon_php4_program_4.3.11}
                     --dump-module $<TARGET_FILE:${kestralon_dump_compiler_4.3.11}>
                     --php-430 ${kestralon_php4_program_4.3.0}
                     --dump-module-430 $<TARGET_FILE:${kestralon_dump_compiler_4.3.0}>
                     --compare $<TARGET_FILE:kestralon_roundtrip_compare>
                     --work ${CMAKE_BINARY_DIR}/encoder/foreach-pairs
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/control.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/calls.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/declarations.php
                     ${CMAKE_SOURCE_DIR}/tests/encoder/sources/inherited.php
                     ${CMAKE_SOURCE_DIR}/examples/foreach/source.php)
    set_tests_properties(EncoderForeach.PairFormIsThe430Compilers PROPERTIES
                         LABELS realhost TIMEOUT 600 SKIP_RETURN_CODE 77)
    list(APPEND kestralon_encoder_tests EncoderForeach.PairFormIsThe430Compilers)
    if(kestralon_php4_fixture_4.3.11 OR kestralon_php4_fixture_4.3.0)
      set_tests_properties(EncoderForeach.PairFormIsThe430Compilers PROPERTIES
                           FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
    endif()
  endif()
endif()

# The encoder's PHP of the other machine (in a 64-bit build the i386 one),
# built before every test that encodes; the real-host fixture builds the
# host's own.
if(KESTRALON_TESTS AND NOT kestralon_php4_arch STREQUAL kestralon_host_arch)
  set(variants "")
  foreach(version ${kestralon_encoder_versions})
    list(APPEND variants ${version}-${kestralon_php4_arch})
  endforeach()
  add_test(NAME EncoderBuildPhp4.${kestralon_php4_arch}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-php4 ${variants})
  set_tests_properties(EncoderBuildPhp4.${kestralon_php4_arch} PROPERTIES
    LABELS realhost FIXTURES_SETUP KestralonEncoderPhp4 SKIP_RETURN_CODE 77 TIMEOUT 1800)
  foreach(test ${kestralon_encoder_tests} RealHostPhptEncodedEqualsPlain RealHostApplicationsEncodedEqualPlain)
    if(TEST ${test})
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED KestralonEncoderPhp4)
    endif()
  endforeach()
endif()
