// The condition of published volume paths, from checks in the background.
//
// NodeGetVolumeStats must answer at once, also when the file system behind a path has died or
// stopped answering, so the call never touches the path itself: it reads what the last check
// found. A path is checked when it is first asked about (the caller waits up to
// `firstAnswerWait` for that first answer; until there is one, and for up to `hungAfter`, the
// path reads normal, "not checked yet"), then about every `interval`, on a thread that is not
// shared with a check that hangs (volstats::BlockingCallPool). A mount has at most one check at
// a time: while one hangs no other starts, and once it has hung for `hungAfter` the path reads
// "the file system has not answered for N s". Paths nobody asked about for `forgetAfter` are no
// longer checked.
//
// What is checked is the mount in sight at the path, as the mount table names it: when another
// mount stands there than the one the last answer or the running check is about (a dead or hung
// mount was detached and the volume mounted again), the new mount is checked at once, when the
// path is asked about or at the latest an `interval` later, and a check still waiting on the old
// mount ends unheard.
//
// The usage walks report stalls here too (a walk given up for lack of progress), so one
// answer carries every known problem of a path; the gauge vellomir_volume_condition_abnormal
// counts the paths currently abnormal.
//
// Thread-safe. Never blocks on a file system; the destructor returns at once, and checks still
// hanging then are dropped when they end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/volstats/blocking_call_pool.h"
#include "pkg/volstats/path_check.h"

namespace vellomir::volstats {

// A mount point of the kernel's mount table and the identity of the mount in sight there
// ("ID MAJOR:MINOR" of /proc/self/mountinfo; empty when not known).
struct MountedPath {
  std::string path;
  std::string mount;
};

inline constexpr char kNotCheckedYetMessage[] = "not checked yet: the first check is running";

struct VolumeHealthOptions {
  std::chrono::milliseconds interval = std::chrono::seconds(30);
  std::chrono::milliseconds hungAfter = std::chrono::seconds(5);
  std::chrono::milliseconds firstAnswerWait = std::chrono::milliseconds(500);
  std::chrono::milliseconds forgetAfter = std::chrono::minutes(10);
  // One check of a path; blocks while the file system does. Tests put in their own.
  std::function<PathHealth(const std::string& path, const MountTableReader& mounts)> check =
      CheckVolumePath;
  // The mount points of the kernel's mount table: read where the kernel cannot tell a mount
  // root by a path's status, and to tell a new mount at a path from the one checked before.
  // Absent: such kernels never report "not mounted", and a new mount is checked when the
  // schedule says.
  std::function<util::Result<std::vector<MountedPath>>()> mountPoints = nullptr;
};

class VolumeHealth {
 public:
  // Checks run on `pool`, which must outlive this object.
  VolumeHealth(VolumeHealthOptions options, BlockingCallPool& pool);
  ~VolumeHealth();
  VolumeHealth(const VolumeHealth&) = delete;
  VolumeHealth& operator=(const VolumeHealth&) = delete;

  // What is known about `volPath` of `volId`. The first time, starts its checks and waits up
  // to `firstAnswerWait` for the first. A missing path is not remembered.
  PathHealth Condition(const std::string& volId, const std::string& volPath);
  // Whether Condition of `volPath` answers without waiting: a check of the mount that stands at
  // the path has answered. Reads the mount table when its last read is a second old.
  bool Answered(const std::string& volPath) const;

  // A usage walk of `volPath` has made no progress since `since`: the path reads as not
  // answering (when its checks find nothing worse) until ClearStalled.
  void ReportStalled(const std::string& volPath, std::chrono::steady_clock::time_point since);
  void ClearStalled(const std::string& volPath);

  // Stops checking the paths of `volId` (its last publication ended).
  void Forget(const std::string& volId);

  // Paths being checked. For tests and inspection.
  size_t Paths() const;

 private:
  struct Core;
  void Schedule(std::stop_token stop);

  std::shared_ptr<Core> core_;
  BlockingCallPool& pool_;
  // Started with the first path, so a node that never asks keeps no thread for it.
  std::once_flag schedulerStarted_;
  std::jthread scheduler_;  // last: stopped first
};

}  // namespace vellomir::volstats
