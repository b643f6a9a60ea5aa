# The JSON reader is measured side by side with two widely used parsers.
find_package(simdjson REQUIRED)
target_link_libraries(${stem} PRIVATE simdjson::simdjson)
target_compile_options(${stem} PRIVATE ${QUORVANE_WARNINGS})
