# One script evaluation (fresh global state, both libraries) against Node's vm module.
if(TARGET kestrune_js)
    add_executable(kestrune_bench_js ${CMAKE_CURRENT_SOURCE_DIR}/js_bench.cpp)
    target_link_libraries(kestrune_bench_js PRIVATE kestrune_js benchmark::benchmark)
    kestrune_target_defaults(kestrune_bench_js)
endif()
