# What the driver does for the EFS mount helper: its configuration directory, its files and
# its supervised watchdog.
vellomir_library(vellomir_mount_helper
  SOURCES
    config_dir.cc
    efs_utils_config.cc
    efs_utils_files.cc
    efs_watch_dog.cc
    log_redirect.cc
    supervised_child.cc
  DEPS vellomir_log vellomir_metrics vellomir_util vellomir_exec Threads::Threads)

vellomir_test(mount_helper_test
  SOURCES config_dir_test.cc efs_watch_dog_test.cc
  DEPS vellomir_mount_helper)
target_compile_definitions(mount_helper_test PRIVATE
  VELLOMIR_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
