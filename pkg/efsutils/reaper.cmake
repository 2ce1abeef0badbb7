# The tunnel process reaper: SIGCHLD notifications, the /proc process table, and waits for
# zombie tunnel processes by PID.
vellomir_library(vellomir_reaper
  SOURCES reaper.cc
  DEPS vellomir_log vellomir_metrics vellomir_util Threads::Threads)

# Real zombies, children of the test process; RunCommand serves as the other code that waits
# for its own children.
vellomir_test(reaper_test
  SOURCES reaper_test.cc
  DEPS vellomir_reaper vellomir_exec)
