// How much space a directory tree takes: the bytes allocated to every file and directory at
// and below a path, as `du -s -x -B1 --apparent-size=no` counts them.
//
// Rules: an entry counts its allocated blocks times 512 (st_blocks * 512, not its length);
// symbolic links are counted as links and never followed; an entry on another device than the
// root (a mount point below it) is neither counted nor entered; a file with several hard links
// counts once however many of its names are found; entries that vanish while the walk runs
// are skipped; any other failure to read an entry ends the walk with an error naming the path.
//
// On a network file system every metadata call is a round trip, so DiskUsage walks directories
// on a small pool of threads. Its result equals DiskUsageSequential's exactly.
#pragma once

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
};

// Walks `path` on a pool of `options.workers` threads and returns the allocated bytes.
util::Result<int64_t> DiskUsage(const std::string& path, const DiskUsageOptions& options = {});

// The same walk on the calling thread only; the reference the parallel walk is checked against.
util::Result<int64_t> DiskUsageSequential(const std::string& path, std::stop_token stop = {});

}  // namespace vellomir::volstats
