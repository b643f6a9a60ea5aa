# The insert benchmark brings its own scripted server (from the test support sources)
# and finds the project's local ClickHouse through its env file.
target_sources(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/scripted_server.cpp
                                ${PROJECT_SOURCE_DIR}/tests/support/loopback_listener.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/test_pki.cpp)
target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(${stem} PRIVATE QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(${stem} PRIVATE ${QUORVANE_WARNINGS})
