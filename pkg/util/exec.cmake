# Child processes without a shell: posix_spawn, captured output, time limits.
vellomir_library(vellomir_exec SOURCES exec.cc spawn.cc tracked_children.cc DEPS vellomir_util_headers)

vellomir_test(exec_test SOURCES exec_test.cc DEPS vellomir_exec)
