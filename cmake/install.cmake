# Installation and packages.
#
# cmake --install BUILD [--prefix PREFIX] puts, under PREFIX (one tree that can
# be moved or copied as a whole; the encoder finds its parts relative to
# itself):
#   lib/kestralon/kestralon.so            the loader module (or, with
#                                         KESTRALON_INSTALL_EXTENSION_DIR set,
#                                         into that folder: PHP's extension_dir)
#   etc/kestralon/kestralon.ini           the lines that load it, both forms,
#                                         commented (/etc/kestralon/ when PREFIX
#                                         is /usr)
#   bin/kestralon-encode                  the encoder on the private PHP 4.3.11
#   bin/kestralon-encode-4.3.0            the same on PHP 4.3.0, when built
#   lib/kestralon/encoder/VERSION/        the private PHP (php, its CLI), the
#                                         encoder module, php.ini, driver.php
#   share/doc/kestralon/                  copyright, changelog, PHP's licence
#   share/man/man1/kestralon-encode.1.gz
# The Windows build installs the package of the real target instead:
# kestralon.4.3.win, kestralon.ini and README.txt (Windows line ends).
#
# Packages (cpack in the build folder; refused under the development key):
#   Linux:   kestralon_VERSION+key.FINGERPRINT_ARCH.deb (cpack -G DEB)
#   Windows: kestralon-VERSION-key.FINGERPRINT-win32.zip (cpack -G ZIP)
#
# Included by the top-level CMakeLists.txt after cmake/encoder.cmake.

set(KESTRALON_INSTALL_EXTENSION_DIR "" CACHE PATH
    "PHP's extension_dir: the loader module is installed there (default: PREFIX/lib/kestralon)")
set(kestralon_package_version "${PROJECT_VERSION}+key.${kestralon_key_fingerprint}")

if(WIN32)
  # The zip of the real target: the library alone, with its ini lines and a
  # text for the operator, in CR LF.
  set(KESTRALON_VERSION ${PROJECT_VERSION})
  set(KESTRALON_KEY_FINGERPRINT ${kestralon_key_fingerprint})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/kestralon-windows.ini.in
                 ${CMAKE_BINARY_DIR}/packaging/kestralon.ini @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/README-windows.txt.in
                 ${CMAKE_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS kestralon_module LIBRARY DESTINATION . RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/kestralon.ini ${CMAKE_BINARY_DIR}/packaging/README.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "kestralon-${PROJECT_VERSION}-key.${kestralon_key_fingerprint}-win32")
else()
  include(GNUInstallDirs)
  set(kestralon_private_dir lib/kestralon)
  if(TARGET kestralon_module)
    if(KESTRALON_INSTALL_EXTENSION_DIR)
      set(module_destination "${KESTRALON_INSTALL_EXTENSION_DIR}")
    else()
      set(module_destination ${kestralon_private_dir})
    endif()
    install(TARGETS kestralon_module LIBRARY DESTINATION "${module_destination}")
    # The ini lines name the module where it was installed: written at install
    # time, when the prefix is known (cmake --install --prefix).
    install(CODE "
      set(KESTRALON_VERSION \"${PROJECT_VERSION}\")
      set(KESTRALON_KEY_FINGERPRINT \"${kestralon_key_fingerprint}\")
      set(KESTRALON_MODULE_NAME kestralon.so)
      set(destination \"${module_destination}\")
      if(NOT IS_ABSOLUTE \"\${destination}\")
        set(destination \"\${CMAKE_INSTALL_PREFIX}/\${destination}\")
      endif()
      set(KESTRALON_MODULE_PATH \"\${destination}/kestralon.so\")
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(ini_dir /etc/kestralon)
      else()
        set(ini_dir \"\${CMAKE_INSTALL_PREFIX}/etc/kestralon\")
      endif()
      configure_file(\"${CMAKE_SOURCE_DIR}/packaging/kestralon.ini.in\"
                     \"${CMAKE_BINARY_DIR}/packaging/kestralon.ini\" @ONLY)
      file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/kestralon.ini\" DESTINATION \"\${ini_dir}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
  endif()

  # The encoder of each PHP version, with its private PHP.
  foreach(version ${kestralon_encoder_versions})
    string(REPLACE "." "_" tag "${version}")
    set(dir ${kestralon_private_dir}/encoder/${version})
    set(staging ${CMAKE_BINARY_DIR}/packaging/encoder/${version})
    if(version STREQUAL "4.3.11")
      set(script_name kestralon-encode)
    else()
      set(script_name kestralon-encode-${version})
    endif()
    set(KESTRALON_ENCODER_VERSION ${version})
    file(RELATIVE_PATH KESTRALON_ENCODER_RELATIVE_DIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${dir})
    configure_file(${CMAKE_SOURCE_DIR}/encoder/kestralon-encode-installed.in ${staging}/${script_name} @ONLY)
    # No path of this machine: the module is found by the dynamic linker in
    # the wrapper's folder (LD_LIBRARY_PATH), which an empty extension_dir lets
    # PHP ask for by its bare name.
    file(WRITE ${staging}/php.ini "extension_dir=\nextension=kestralon_encode.so\n")
    install(PROGRAMS ${staging}/${script_name} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(PROGRAMS "${kestralon_php4_program_${version}}" DESTINATION ${dir} RENAME php)
    # The private PHP is only run: installed without its symbols, as the
    # targets are by cmake --install --strip and by the packages.
    if(CMAKE_STRIP)
      install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/php\")")
    endif()
    install(TARGETS kestralon_encode_${tag} LIBRARY DESTINATION ${dir})
    install(FILES ${staging}/php.ini ${CMAKE_SOURCE_DIR}/encoder/driver.php DESTINATION ${dir})
    # PHP's licence goes with the PHP it ships, from the release it was built from.
    get_filename_component(php_prefix "${kestralon_php4_program_${version}}" DIRECTORY)
    get_filename_component(php_prefix "${php_prefix}" DIRECTORY)
    install(FILES ${php_prefix}/src/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
            RENAME php-${version}-LICENSE OPTIONAL)
    install(FILES ${php_prefix}/src/Zend/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
            RENAME php-${version}-Zend-LICENSE OPTIONAL)
  endforeach()

  set(KESTRALON_VERSION ${PROJECT_VERSION})
  set(KESTRALON_KEY_FINGERPRINT ${kestralon_key_fingerprint})
  set(KESTRALON_PACKAGE_VERSION ${kestralon_package_version})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/kestralon-encode.1.in
                 ${CMAKE_BINARY_DIR}/packaging/kestralon-encode.1 @ONLY)
  find_program(GZIP_PROGRAM gzip)
  foreach(file changelog kestralon-encode.1)
    execute_process(COMMAND ${GZIP_PROGRAM} -9nf -k ${CMAKE_BINARY_DIR}/packaging/${file})
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(kestralon_encoder_versions)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/kestralon-encode.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if("4.3.0" IN_LIST kestralon_encoder_versions)
      install(FILES ${CMAKE_BINARY_DIR}/packaging/kestralon-encode.1.gz
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME kestralon-encode-4.3.0.1.gz)
    endif()
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${kestralon_package_version})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The encoder's private PHP and module are i386 programs in the 64-bit
  # package (they compile as the 32-bit target does): they need the i386 C
  # library, libcrypto and LZO (the module has the C++ library linked in),
  # which dpkg-shlibdeps names without their architecture. Named here with it (dpkg takes an architecture after a
  # package name in a dependency).
  if(kestralon_encoder_versions AND NOT kestralon_php4_arch STREQUAL kestralon_host_arch)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6:${kestralon_php4_arch}, libssl3:${kestralon_php4_arch}, liblzo2-2:${kestralon_php4_arch}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestralon <support@kestralon.example>")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The Kestralon loader is a module for the thread-safe PHP 4.3 (Zend Engine 1)\n"
      "that runs encoded PHP scripts; kestralon-encode, with its own private PHP 4.3,\n"
      "encodes them. A loader and an encoder of the same key fingerprint form a pair.\n"
      "Debian has no PHP 4.3: the loader goes to /usr/lib/kestralon, the lines that\n"
      "load it to /etc/kestralon/kestralon.ini.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  string(REPLACE "\n" "\n " CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/kestralon/kestralon.ini\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_PACKAGE_NAME kestralon)
set(CPACK_PACKAGE_VENDOR Kestralon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestralon <support@kestralon.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loader and encoder of encoded PHP 4.3 scripts")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
# Read by cpack before it builds anything: refuses the development key.
set(CPACK_KESTRALON_DEVELOPMENT_KEY ${kestralon_is_development_key})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_check.cmake)
include(CPack)

# The tests of the installed and packaged product (tests/install/install-test),
# labels install and realhost: a build under a test key from a private copy of
# the PHP (fixture KestralonInstallBuild), installed into an empty prefix and
# used from there after the build and the PHP copy are moved away; the .deb
# unpacked and checked with lintian; the Windows zip beside the real PHP for
# Windows under Wine (skipped without mingw-w64 and Wine; scripts/test-cross
# runs it with them required); and cpack refused here under the development key.
# Only in the 64-bit build: the test's own build is a plain one of this machine.
if(KESTRALON_TESTS AND NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND "4.3.11" IN_LIST kestralon_encoder_versions)
  set(install_test ${CMAKE_SOURCE_DIR}/tests/install/install-test)
  set(install_work ${CMAKE_BINARY_DIR}/install-test)
  add_test(NAME Install.BuildUnderATestKey
           COMMAND ${install_test} setup ${CMAKE_SOURCE_DIR} ${install_work} ${kestralon_php4_arch})
  set_tests_properties(Install.BuildUnderATestKey PROPERTIES FIXTURES_SETUP KestralonInstallBuild)
  set(install_tests Install.BuildUnderATestKey)
  foreach(pair RelocatedPrefix:prefix DebianPackage:debian WindowsZip:windows)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 mode)
    add_test(NAME Install.${name} COMMAND ${install_test} ${mode} ${CMAKE_SOURCE_DIR} ${install_work})
    set_tests_properties(Install.${name} PROPERTIES FIXTURES_REQUIRED KestralonInstallBuild)
    list(APPEND install_tests Install.${name})
  endforeach()
  if(kestralon_is_development_key)
    add_test(NAME Install.RefusedUnderTheDevelopmentKey
             COMMAND ${install_test} refused ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    list(APPEND install_tests Install.RefusedUnderTheDevelopmentKey)
  endif()
  # One tree of files for all of them: the prefix test moves the build away.
  set_tests_properties(${install_tests} PROPERTIES LABELS "install;realhost" TIMEOUT 900
                       SKIP_RETURN_CODE 77 RESOURCE_LOCK kestralon_install_tree)
  if(kestralon_php4_fixture_4.3.11)
    set_tests_properties(Install.BuildUnderATestKey PROPERTIES FIXTURES_REQUIRED ${KESTRALON_REALHOST_FIXTURE})
  endif()
endif()
