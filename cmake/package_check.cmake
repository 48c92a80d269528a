# Read by cpack (CPACK_PROJECT_CONFIG_FILE of cmake/install.cmake) before it
# builds a package. Files encoded under the development key open in every
# development build of the loader: no package is made of such a build.
if(CPACK_KESTRALON_DEVELOPMENT_KEY)
  message(FATAL_ERROR "kestralon: this build uses the development key, which any development "
                      "build of the loader shares; no package is made of it. Configure with "
                      "-DKESTRALON_BASE_KEY=<43 base64 characters and one '='> (a key of your own, "
                      "kept secret) and build again.")
endif()
