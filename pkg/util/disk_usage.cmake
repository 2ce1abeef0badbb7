# The directory tree usage walk: how many bytes a volume takes, read on a pool of threads.
vellomir_library(vellomir_disk_usage
  SOURCES disk_usage.cc
  DEPS vellomir_util_headers Threads::Threads)

vellomir_test(disk_usage_test
  SOURCES disk_usage_test.cc
  DEPS vellomir_disk_usage)
