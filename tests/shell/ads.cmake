# Tests of the advertisement widgets and of the online services inside the main window (QtTest
# under the offscreen platform, peers from tests/online on 127.0.0.1).
find_package(Qt6 REQUIRED COMPONENTS Test)

add_executable(qv_ads_widget_tests ${CMAKE_CURRENT_LIST_DIR}/ads_test.cpp)
set_target_properties(qv_ads_widget_tests PROPERTIES AUTOMOC ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
target_include_directories(qv_ads_widget_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/online)
target_link_libraries(qv_ads_widget_tests PRIVATE qv_shell_ads qv_online_peers qv_fixturegen
                      Qt6::Test)
add_dependencies(qv_ads_widget_tests qv_app_data)
add_test(NAME AdsWidgetsTest COMMAND qv_ads_widget_tests)
set_tests_properties(AdsWidgetsTest PROPERTIES LABELS "online;shell"
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_APP_DIR=${QV_APP_DIR};LC_ALL=C.UTF-8")

# The program under test talks to nobody: no advertisement timer work, no upgrade check.
if(TEST WindowEndToEnd)
  set_property(TEST WindowEndToEnd APPEND PROPERTY ENVIRONMENT "QV_OFFLINE=1")
endif()
