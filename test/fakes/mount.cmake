# The test mount helper: installed as /sbin/mount.efs for the run by a ctest fixture (and the
# previous helper put back after it), and its tests through the real mount(8).

# Without root the helper cannot be installed: the fixture steps then count as skipped, so the
# tests that need them still run and skip themselves with their own explanation.
set(VELLOMIR_LOCAL_EFS_AS_ROOT
    "if [ \"$(id -u)\" -ne 0 ]\; then echo 'not root: the test mount helper is not installed'\; exit 77\; fi\; exec bash \"$0\" \"$1\"")
set(VELLOMIR_LOCAL_EFS_INSTALL ${PROJECT_SOURCE_DIR}/tools/local-efs/install.sh)
add_test(NAME local_efs_install
         COMMAND sh -c ${VELLOMIR_LOCAL_EFS_AS_ROOT} ${VELLOMIR_LOCAL_EFS_INSTALL} install)
add_test(NAME local_efs_restore
         COMMAND sh -c ${VELLOMIR_LOCAL_EFS_AS_ROOT} ${VELLOMIR_LOCAL_EFS_INSTALL} restore)
set_tests_properties(local_efs_install PROPERTIES FIXTURES_SETUP local_efs SKIP_RETURN_CODE 77)
set_tests_properties(local_efs_restore PROPERTIES FIXTURES_CLEANUP local_efs SKIP_RETURN_CODE 77)

if(TARGET vellomir_fake_aws AND TARGET vellomir_http)
  vellomir_test(local_efs_test
    SOURCES local_efs_test.cc
    DEPS vellomir_fake_aws vellomir_http nlohmann_json::nlohmann_json
    FIXTURES local_efs)
endif()
