# Project-wide compiler settings and the test helper.

add_compile_options(-Wall -Wextra)
if(WERROR)
  add_compile_options(-Werror)
endif()
# The legacy OpenSSL interfaces (ENGINE, EVP_PKEY_METHOD, EC_KEY, RAND_METHOD) are used on purpose.
add_compile_definitions(OPENSSL_SUPPRESS_DEPRECATED OPENSSL_API_COMPAT=30000)

if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)

# vexil_add_gtest(<name> SOURCES ... [LIBS ...])
# One test executable registered as one ctest test. Tests get the soft token module's
# path and a private store folder under the build tree.
function(vexil_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vexil_testutil GTest::gtest GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    VEXIL_SOFTTOKEN_MODULE="$<TARGET_FILE:vexilpkcs11>"
    VEXIL_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} vexilpkcs11)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endfunction()
