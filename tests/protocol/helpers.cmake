# Helpers of the protocol tests, built apart from protocol_tests.

# A module that makes byte buffers, some with a release rule of its own, for the tests to let go
# of in another binary, before and after it is unloaded. It needs only header-only types.
add_library(protocol_test_buffer_maker MODULE ${CMAKE_CURRENT_LIST_DIR}/buffer_maker.cc)
target_include_directories(protocol_test_buffer_maker PRIVATE
  ${PROJECT_SOURCE_DIR}/protocol/include ${PROJECT_SOURCE_DIR}/json/include)
target_compile_features(protocol_test_buffer_maker PRIVATE cxx_std_20)
target_link_libraries(protocol_test_buffer_maker PRIVATE corvane_warnings)

find_package(Threads REQUIRED)
add_dependencies(protocol_tests protocol_test_buffer_maker)
target_compile_definitions(protocol_tests PRIVATE
  CORVANE_TEST_BUFFER_MAKER="$<TARGET_FILE:protocol_test_buffer_maker>")
target_link_libraries(protocol_tests PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
