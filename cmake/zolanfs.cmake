# zolanfs_library(NAME <target> DEPS <targets...>)
# Builds a static library from the folder's *.cpp files (tests excluded) and,
# when tests are on, one test executable from its *_test.cpp files.
function(zolanfs_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${ARG_NAME} STATIC ${srcs})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  zolanfs_tests(NAME ${ARG_NAME} DEPS ${ARG_NAME} ${ARG_TEST_DEPS})
endfunction()

# zolanfs_tests(NAME <prefix> DEPS <targets...>)
# One GoogleTest executable <prefix>_tests from the folder's *_test.cpp files.
function(zolanfs_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  if(NOT ZOLANFS_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME}_tests ${tests})
  target_include_directories(${ARG_NAME}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests build shared records by hand on their own thread before anything is
  # shared; the lock checker guards the product code.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${ARG_NAME}_tests PRIVATE -Wno-thread-safety-analysis)
  endif()
  target_compile_definitions(${ARG_NAME}_tests PRIVATE
    ZOLANFS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZOLANFS_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
