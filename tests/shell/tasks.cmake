# Tests of the task commands, dialogs, tray and preview window (QtTest, offscreen platform, the
# real engine on generated media).
find_package(Qt6 REQUIRED COMPONENTS Test)

function(qv_add_qtest name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${name} PRIVATE qv_shell_window qv_shell_tasks qv_fixturegen qv_testsupport Qt6::Test)
  add_dependencies(${name} qv_app_data)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(${name} PROPERTIES LABELS "shell;tasks"
    ENVIRONMENT "QV_APP_DIR=${QV_APP_DIR}/;QT_QPA_PLATFORM=offscreen;SDL_AUDIODRIVER=dummy;LC_ALL=C.UTF-8")
endfunction()

qv_add_qtest(qv_tasks_control_test ${CMAKE_CURRENT_LIST_DIR}/tasks_control_test.cpp)
qv_add_qtest(qv_tasks_add_dialogs_test ${CMAKE_CURRENT_LIST_DIR}/tasks_add_dialogs_test.cpp)

# The program under Xvfb: three clips on the command line, F5, the batch end, the outputs checked
# with ffprobe; leaves a screenshot in <build>/tests/artifacts/tasks.png.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME TasksEndToEnd
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tasks_e2e.py ${QV_APP_DIR}
                 $<TARGET_FILE:qv-fixture> ${CMAKE_BINARY_DIR}/tests/artifacts)
set_tests_properties(TasksEndToEnd PROPERTIES LABELS "shell;tasks;e2e" TIMEOUT 480 RUN_SERIAL TRUE)

# Benchmark program of the task commands (bench/tasks_bench.sh runs it); not a test.
add_executable(tasks_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/tasks_bench.cpp)
set_target_properties(tasks_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_include_directories(tasks_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tasks_bench PRIVATE qv_shell_window qv_shell_tasks qv_fixturegen
                      qv_testsupport Qt6::Test)
