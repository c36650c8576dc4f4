# Every test links this: it echoes the text of each korvalen::Error thrown into the test's
# output (support/EchoErrors.cpp), where scripts/test looks for passwords.
add_library(korvalen_echo_errors OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/EchoErrors.cpp)
target_link_libraries(korvalen_echo_errors PUBLIC korvalen_core)
target_link_options(korvalen_echo_errors INTERFACE -Wl,--wrap=__cxa_throw)

# korvalen_add_test(<name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <seconds>])
# A QtTest executable registered with CTest, run headless.
function(korvalen_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS} korvalen_echo_errors)
    target_compile_definitions(${name} PRIVATE KORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endfunction()
