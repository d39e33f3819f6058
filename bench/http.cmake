# A fixed JSON answer over HTTP, the webhook target of the HTTP and job benchmarks.
add_executable(kestrune_bench_target ${CMAKE_CURRENT_SOURCE_DIR}/json_target.cpp)
target_link_libraries(kestrune_bench_target PRIVATE Boost::boost Threads::Threads)
kestrune_target_defaults(kestrune_bench_target)
