# The tree removal of DeleteVolume over a deep chain of directories and a wide directory: time
# and the growth of peak resident memory.
add_executable(remove_tree_bench remove_tree_bench.cc)
target_link_libraries(remove_tree_bench PRIVATE vellomir_util benchmark::benchmark)
vellomir_strict(remove_tree_bench)
