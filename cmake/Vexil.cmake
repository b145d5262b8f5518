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
if(TSAN)
  if(SANITIZE)
    message(FATAL_ERROR "TSAN and SANITIZE cannot be combined: one sanitizer runtime per build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# What the ThreadSanitizer runtime of a test reads: the first report fails the test; the
# suppressions name races inside the libraries that are not built with it (OpenSSL, its GOST
# engine), never our code.
set(VEXIL_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")

# vexil_tsan_environment(): in the ThreadSanitizer build, gives every test of the calling
# folder VEXIL_TSAN_OPTIONS (call it at the end of the folder's CMakeLists).
function(vexil_tsan_environment)
  if(TSAN)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(t IN LISTS tests)
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=${VEXIL_TSAN_OPTIONS}")
    endforeach()
  endif()
endfunction()

find_package(GTest REQUIRED)

# Test programs that still leak, named here rather than with NO_LEAK_CHECK in their folder's
# CMakeLists: leak detection stays off for them until the leak is fixed.
set(VEXIL_NO_LEAK_CHECK_TESTS)

# vexil_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT <s>] [NO_LEAK_CHECK])
# One test executable registered as one ctest test. Tests get the soft token module's
# path and a private store folder under the build tree. Under SANITIZE, leaks fail the
# test unless NO_LEAK_CHECK is given (for leaks still to be fixed elsewhere).
function(vexil_add_gtest name)
  cmake_parse_arguments(T "NO_LEAK_CHECK" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  if(T_NO_LEAK_CHECK OR name IN_LIST VEXIL_NO_LEAK_CHECK_TESTS)
    set(leaks 0)
  else()
    set(leaks 1)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=${leaks}")
endfunction()
