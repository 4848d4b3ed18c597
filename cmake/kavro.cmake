# Shared build settings and the helpers every module's CMakeLists.txt uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The launcher's version, written once in project(); code reads it as KAVRO_VERSION.
add_compile_definitions(KAVRO_VERSION="${PROJECT_VERSION}")

set(KAVRO_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 at -O3 reports -Wrestrict for plain std::string concatenation (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KAVRO_WARNINGS -Wno-restrict)
endif()
if(KAVRO_WERROR)
  list(APPEND KAVRO_WARNINGS -Werror)
endif()

if(KAVRO_SANITIZE)
  # The standard library's own checks (bounds of operator[], front() of an empty view) as well.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The project's testdata folder sits beside the repository.
set(KAVRO_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "Shared test data")

# kavro_library(<target> SOURCES ... [DEPS ...]): a static library of one module.
function(kavro_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KAVRO_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kavro_test(<target> SOURCES ... [DEPS ...]): a GoogleTest binary registered with ctest,
# labelled with the folder it lives in (for example core/session-format).
function(kavro_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${KAVRO_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    KAVRO_TESTDATA_DIR="${KAVRO_TESTDATA_DIR}"
    KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  file(RELATIVE_PATH label ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "${label}")
endfunction()
