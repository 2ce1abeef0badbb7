# The node mounter: mount(8) and umount(8) without a shell, the kernel's mount table, and the
# quick mount point test.
vellomir_library(vellomir_mounter
  SOURCES mounter.cc mount_point_check.cc mount_table.cc
  DEPS vellomir_exec vellomir_log vellomir_metrics vellomir_util)

vellomir_test(mounter_test SOURCES mounter_test.cc DEPS vellomir_mounter)
