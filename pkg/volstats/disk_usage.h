// How much space a directory tree takes: the bytes allocated to every file and directory at
// and below a path, as `du -s -x -B1 --apparent-size=no` counts them.
//
// Rules: an entry counts its allocated blocks times 512 (st_blocks * 512, not its length);
// symbolic links are counted as links and never followed; an entry on another device than the
// root (a mount point below it) is neither counted nor entered; a file with several hard links
// counts once however many of its names are found; entries that vanish while the walk runs
// are skipped; any other failure to read an entry ends the walk with an error naming the path.
//
// The files with several links are remembered in a compact set (volstats::HardLinkSet, 16
// bytes a file) of at most `hardLinkCap` files, since a tenant decides how many there are.
// Past the cap a further such file counts at each of its names, which can only make the
// figure larger than du's; the walk logs once when that happened.
//
// Memory: directories are read a bounded batch of names at a time (512), and a directory's next
// batch only once the work of the one before is under way, so a walk holds about one batch per
// directory open on its depth-first path, whatever the directories hold; the hard-link set is
// the only part that grows with the volume (bench/disk_usage_bench.sh measures both).
//
// On a network file system every metadata call is a round trip, so DiskUsage walks directories
// on a small pool of threads, started only while there is work waiting for them (a small
// volume is walked by the calling thread alone). Its result equals DiskUsageSequential's
// exactly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "pkg/util/error.h"

namespace vellomir::volstats {

struct DiskUsageOptions {
  // Threads reading directories at once; fewer than 1 means 1. They mostly wait for the file
  // system, so there are more than cores: at 1 ms a metadata call, 16 walk a tree about 14
  // times as fast as one, with no loss on a local disk (bench/disk_usage_bench.sh).
  int workers = 16;
  // Ends the walk early with an error when a stop is requested.
  std::stop_token stop;
  // When set, raised as entries are read and examined (in steps of up to a few hundred), so
  // that a watcher can tell a slow walk from one that hangs.
  std::atomic<uint64_t>* progress = nullptr;
  // The most files with several hard links remembered (16 bytes each, plus the table's room).
  size_t hardLinkCap = 500'000;
};

// Walks `path` on up to `options.workers` threads and returns the allocated bytes.
util::Result<int64_t> DiskUsage(const std::string& path, const DiskUsageOptions& options = {});

// The same walk on the calling thread only (`options.workers` is not used); the reference the
// parallel walk is checked against.
util::Result<int64_t> DiskUsageSequential(const std::string& path,
                                          const DiskUsageOptions& options = {});

}  // namespace vellomir::volstats
