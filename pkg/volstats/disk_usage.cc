#include "pkg/volstats/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/util/posix.h"
#include "pkg/volstats/hard_link_set.h"

namespace vellomir::volstats {
namespace {

// A directory with more entries than this is cut into slices of this size that several
// workers stat at once. Where each stat is a network round trip, one wide directory would
// otherwise keep a single worker busy while the others wait: at 1 ms a call, 16 workers took
// 11.2 s over a flat directory of 5,000 files without slices, and 0.8 s with slices of 64
// (bench/disk_usage_bench.sh). On a local disk a slice costs one more queue operation.
constexpr size_t kEntriesPerSlice = 64;
// A directory is read this many names at a time, and the next batch only once the tasks of the
// one before have been taken: a directory of ten million names costs the walk no more memory
// than one of a thousand. 8 slices, 512 names of at most 255 bytes: under 200 KiB a batch.
constexpr size_t kNamesPerBatch = 8 * kEntriesPerSlice;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "/a/b//" names the same directory as "/a/b"; dropping the slashes keeps messages readable.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

util::Error StoppedError(const std::string& root) {
  return util::Errorf("disk usage walk of {} stopped", root);
}

// The bytes counted so far by one worker, so counting takes no lock. Files with several
// names go through the walk's shared set, so that a file whose names two workers found still
// counts once.
class Tally {
 public:
  explicit Tally(HardLinkSet& links) : links_(&links) {}

  void Add(const struct stat& st) {
    const int64_t bytes = static_cast<int64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) {
      bytes_ += bytes;
      return;
    }
    switch (links_->Add(st.st_dev, st.st_ino)) {
      case HardLinkSet::Added::kNew:
        bytes_ += bytes;
        break;
      case HardLinkSet::Added::kSeen:
        break;
      case HardLinkSet::Added::kFull:
        bytes_ += bytes;
        ++uncapped_names_;
        break;
    }
  }

  void Merge(const Tally& other) {
    bytes_ += other.bytes_;
    uncapped_names_ += other.uncapped_names_;
  }

  int64_t Total() const { return bytes_; }
  // Names of multi-linked files counted without checking for their other names.
  int64_t UncappedNames() const { return uncapped_names_; }

 private:
  HardLinkSet* links_;
  int64_t bytes_ = 0;
  int64_t uncapped_names_ = 0;
};

// Said once per walk: the figure may count some files more than once.
void LogCapReached(const std::string& root, size_t cap, int64_t names) {
  if (names == 0) return;
  LOG_WARNING(
      "Usage walk of {}: more than {} files with several hard links; {} further names were "
      "counted without checking for their other names, so the figure may be larger than the "
      "space used",
      root, cap, names);
}

void AddProgress(std::atomic<uint64_t>* progress, uint64_t n) {
  if (progress != nullptr && n > 0) progress->fetch_add(n, std::memory_order_relaxed);
}

// An open directory, read a batch of names at a time. Shared by the tasks that still need its
// descriptor (to stat its entries, open its subdirectories or read its next batch): the last
// one closes it. One caller at a time reads it: each batch's reader hands on the next read.
class Directory {
 public:
  Directory(DIR* stream, std::string path) : stream_(stream), path_(std::move(path)) {}
  ~Directory() { ::closedir(stream_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return ::dirfd(stream_); }
  const std::string& path() const { return path_; }
  // Whether every name has been read.
  bool done() const { return done_; }

  // Up to kNamesPerBatch more names ("." and ".." left out); fewer only at the end, or when
  // `stopped` (polled between entries, so that a huge directory does not delay a stop).
  util::Result<std::vector<std::string>> ReadBatch(const std::function<bool()>& stopped,
                                                   std::atomic<uint64_t>* progress) {
    std::vector<std::string> names;
    while (names.size() < kNamesPerBatch && !stopped()) {
      errno = 0;
      const dirent* entry = ::readdir(stream_);
      if (entry == nullptr) {
        done_ = true;
        // A directory removed while it is read just ends (ENOENT only shows up on some file
        // systems); what was listed is still counted where it can be.
        if (errno != 0 && errno != ENOENT) {
          return util::Failf("read directory {}: {}", path_, util::ErrnoText(errno));
        }
        break;
      }
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      names.emplace_back(entry_name);
      // A huge directory on a slow file system is read for a long time: that is progress too.
      if (names.size() % 256 == 0) AddProgress(progress, 256);
    }
    return names;
  }

 private:
  DIR* stream_;
  std::string path_;
  bool done_ = false;
};

// One batch of a directory's names, shared by the slices that stat them.
struct Batch {
  std::shared_ptr<Directory> dir;
  std::vector<std::string> names;
};

// Opens `name` below the directory `parent_fd` (AT_FDCWD for the root). A directory that
// vanished before it could be opened is nullptr, unless it is the root.
util::Result<std::shared_ptr<Directory>> OpenDirectory(int parent_fd, const std::string& name,
                                                       std::string path, bool is_root) {
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && !is_root) return nullptr;
    return util::Failf("open directory {}: {}", path, util::ErrnoText(err));
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return util::Failf("open directory {}: {}", path, util::ErrnoText(err));
  }
  return std::make_shared<Directory>(stream, std::move(path));
}

// lstat of `name` in `dir`. False when the entry vanished since it was listed.
util::Result<bool> StatEntry(const Directory& dir, const std::string& name, struct stat* st) {
  if (::fstatat(dir.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return util::Failf("lstat {}: {}", JoinPath(dir.path(), name), util::ErrnoText(err));
}

// The root's own entry: counted whatever it is, and its device bounds the walk.
util::Result<struct stat> StatRoot(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0)
    return util::Failf("lstat {}: {}", root, util::ErrnoText(errno));
  return st;
}

// ---------------------------------------------------------------------------------------
// The parallel walk.

// Open the subdirectory `name` of `parent` (the root when `parent` is null: `name` is then
// the root's path), then read and stat its first batch of names.
struct ReadSubdirectory {
  std::shared_ptr<Directory> parent;
  std::string name;
};

// Read and stat the next batch of names of a directory.
struct ReadNextBatch {
  std::shared_ptr<Directory> dir;
};

// Stat `count` names of `batch` from `first` on: a slice of a batch too wide for one worker.
struct StatSlice {
  std::shared_ptr<Batch> batch;
  size_t first;
  size_t count;
};
using Task = std::variant<ReadSubdirectory, ReadNextBatch, StatSlice>;

// The tasks not yet taken, and how many workers are busy with one. The walk is over when
// both are zero, or when it is stopped. Tasks are taken last in, first out: the walk then
// goes depth first, which keeps few directories open at once (one per directory whose
// subdirectories still wait), where first in, first out would open a whole level of the tree.
// A directory's next batch is queued below the tasks of the batch before it, so it is read only
// once those have all been taken: the queue holds about one batch of names per directory open.
//
// The queue also decides when another worker is worth starting: when tasks wait that no idle
// worker will take, up to the walk's limit. A small tree is walked by the first worker alone.
class TaskQueue {
 public:
  TaskQueue(Task first, int max_workers) : max_workers_(max_workers) {
    tasks_.push_back(std::move(first));
  }

  // The next task, or nothing once the walk is over or stopped. Blocks while other workers
  // may still add tasks. A worker that gets a task must call Finish after doing it.
  std::optional<Task> Take() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [&] { return stopped() || !tasks_.empty() || busy_ == 0; });
    --waiting_;
    if (stopped() || tasks_.empty()) return std::nullopt;
    Task task = std::move(tasks_.back());
    tasks_.pop_back();
    ++busy_;
    return task;
  }

  // Adds tasks for other workers while the caller goes on with its own. Returns how many
  // workers the caller should start for them.
  int Add(std::vector<Task>& tasks) { return Push(tasks, /*finished_one=*/false); }

  // Ends a task taken with Take and adds, in one go, the tasks it produced. Returns how many
  // workers the caller should start for them.
  int Finish(std::vector<Task>& produced) { return Push(produced, /*finished_one=*/true); }

  // A worker the queue asked for has started (before its first Take), or could not be.
  void Started() { AdjustStarting(-1, 0); }
  void NotStarted(int count) { AdjustStarting(-count, -count); }
  // A worker leaves for good.
  void Exited() { AdjustStarting(0, -1); }
  // Waits until every worker has left and none is still being started.
  void WaitForWorkers() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return workers_ == 0 && starting_ == 0; });
  }

  // Ends the walk early: waiting workers return, busy ones see stopped() and drop their task.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  int Push(std::vector<Task>& tasks, bool finished_one) {
    bool over;
    int start = 0;
    {
      std::lock_guard lock(mu_);
      for (Task& task : tasks) tasks_.push_back(std::move(task));
      if (finished_one) --busy_;
      over = busy_ == 0 && tasks_.empty();
      // Tasks beyond what the idle workers (and those on their way) will take.
      const size_t ready = static_cast<size_t>(waiting_ + starting_);
      if (!stopped() && tasks_.size() > ready && workers_ < max_workers_) {
        start = static_cast<int>(
            std::min<size_t>(tasks_.size() - ready, static_cast<size_t>(max_workers_ - workers_)));
        workers_ += start;
        starting_ += start;
      }
    }
    if (over || tasks.size() > 1) {
      changed_.notify_all();
    } else if (tasks.size() == 1) {
      changed_.notify_one();
    }
    tasks.clear();
    return start;
  }

  void AdjustStarting(int starting, int workers) {
    {
      std::lock_guard lock(mu_);
      starting_ += starting;
      workers_ += workers;
    }
    changed_.notify_all();
  }

  const int max_workers_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Task> tasks_;  // guarded by mu_
  int busy_ = 0;             // guarded by mu_
  int waiting_ = 0;          // workers blocked in Take; guarded by mu_
  int workers_ = 1;          // the first worker is the caller of ParallelWalk::Run; guarded by mu_
  int starting_ = 0;         // asked for but not yet in their loop; guarded by mu_
  // Set under mu_, so that a worker about to wait cannot miss it; polled between entries
  // without the lock.
  std::atomic<bool> stopped_{false};
};

// One walk on a pool: each worker takes a task, does it with the lock released, and hands
// back in one go the subdirectories it found. The first error stops the others.
class ParallelWalk {
 public:
  ParallelWalk(std::string root, dev_t root_dev, const DiskUsageOptions& options,
               HardLinkSet& links)
      : root_(std::move(root)),
        root_dev_(root_dev),
        progress_(options.progress),
        links_(links),
        queue_(ReadSubdirectory{nullptr, root_}, std::max(1, options.workers)) {}

  // Runs the walk on the calling thread and the workers it needs; adds what it counted to
  // `tally`.
  util::Result<void> Run(const std::stop_token& stop, Tally& tally) {
    std::stop_callback on_stop(stop, [this] { queue_.Stop(); });
    Work(NewTally());
    queue_.WaitForWorkers();
    // Every worker has left: nothing touches threads_ or tallies_ any more.
    for (std::jthread& thread : threads_) thread.join();

    std::lock_guard lock(error_mu_);
    if (error_) return std::unexpected(*error_);
    if (stop.stop_requested()) return std::unexpected(StoppedError(root_));
    for (const WorkerTally& worker : tallies_) tally.Merge(worker.tally);
    return {};
  }

 private:
  // Each worker's tally on its own cache lines: they are written for every entry.
  struct alignas(64) WorkerTally {
    explicit WorkerTally(HardLinkSet& links) : tally(links) {}
    Tally tally;
  };

  Tally& NewTally() {
    std::lock_guard lock(threads_mu_);
    return tallies_.emplace_back(links_).tally;
  }

  // Starts the workers the queue asked for.
  void StartWorkers(int count) {
    for (int i = 0; i < count; ++i) {
      try {
        Tally& tally = NewTally();
        std::lock_guard lock(threads_mu_);
        threads_.emplace_back([this, &tally] {
          queue_.Started();
          Work(tally);
        });
      } catch (const std::exception&) {
        // The walk goes on with the workers it has.
        queue_.NotStarted(count - i);
        return;
      }
    }
  }

  void Work(Tally& tally) {
    std::vector<Task> produced;
    try {
      while (std::optional<Task> task = queue_.Take()) {
        util::Result<void> done =
            std::visit([&](auto& t) { return Do(t, tally, produced); }, *task);
        // The task's directory reference goes before the next task: the last one out closes it.
        task.reset();
        if (!done) {
          Fail(done.error());
          produced.clear();
        }
        StartWorkers(queue_.Finish(produced));
      }
    } catch (const std::exception& e) {
      // Memory ran out for a list of names, a queue or the hard-link set; the walk cannot go
      // on without it.
      Fail(util::Errorf("disk usage walk of {}: {}", root_, e.what()));
    }
    queue_.Exited();
  }

  util::Result<void> Do(ReadSubdirectory& task, Tally& tally, std::vector<Task>& produced) {
    const bool is_root = task.parent == nullptr;
    const int parent_fd = is_root ? AT_FDCWD : task.parent->fd();
    std::string path = is_root ? root_ : JoinPath(task.parent->path(), task.name);
    auto dir = OpenDirectory(parent_fd, task.name, std::move(path), is_root);
    task.parent.reset();
    if (!dir) return std::unexpected(dir.error());
    if (*dir == nullptr || queue_.stopped()) return {};
    ReadNextBatch first{std::move(*dir)};
    return Do(first, tally, produced);
  }

  util::Result<void> Do(ReadNextBatch& task, Tally& tally, std::vector<Task>& produced) {
    auto names = task.dir->ReadBatch([this] { return queue_.stopped(); }, progress_);
    if (!names) return std::unexpected(names.error());
    if (queue_.stopped()) return {};
    auto batch = std::make_shared<Batch>(task.dir, std::move(*names));
    // The next batch waits below this one's slices; other workers take every slice but the
    // first at once, and this one goes on with the first.
    std::vector<Task> others;
    if (!task.dir->done()) others.push_back(ReadNextBatch{std::move(task.dir)});
    task.dir.reset();
    const size_t entries = batch->names.size();
    for (size_t first = kEntriesPerSlice; first < entries; first += kEntriesPerSlice) {
      others.push_back(StatSlice{batch, first, std::min(kEntriesPerSlice, entries - first)});
    }
    if (!others.empty()) StartWorkers(queue_.Add(others));
    StatSlice first_slice{std::move(batch), 0, std::min(kEntriesPerSlice, entries)};
    return Do(first_slice, tally, produced);
  }

  util::Result<void> Do(StatSlice& task, Tally& tally, std::vector<Task>& produced) {
    std::vector<std::string>& names = task.batch->names;
    const Directory& dir = *task.batch->dir;
    AddProgress(progress_, task.count);
    for (size_t i = task.first; i < task.first + task.count; ++i) {
      if (queue_.stopped()) return {};
      struct stat st;
      auto found = StatEntry(dir, names[i], &st);
      if (!found) return std::unexpected(found.error());
      if (!*found || st.st_dev != root_dev_) continue;
      tally.Add(st);
      // Each name is read by exactly one slice, so the subdirectory task may take it over.
      if (S_ISDIR(st.st_mode)) {
        produced.push_back(ReadSubdirectory{task.batch->dir, std::move(names[i])});
      }
    }
    return {};
  }

  // Keeps the first failure and stops the other workers.
  void Fail(util::Error error) {
    {
      std::lock_guard lock(error_mu_);
      if (!error_) error_ = std::move(error);
    }
    queue_.Stop();
  }

  const std::string root_;
  const dev_t root_dev_;
  std::atomic<uint64_t>* const progress_;
  HardLinkSet& links_;
  TaskQueue queue_;
  std::mutex threads_mu_;
  std::deque<WorkerTally> tallies_;    // guarded by threads_mu_; stable addresses
  std::vector<std::jthread> threads_;  // guarded by threads_mu_
  std::mutex error_mu_;
  std::optional<util::Error> error_;  // guarded by error_mu_
};

}  // namespace

util::Result<int64_t> DiskUsage(const std::string& path, const DiskUsageOptions& options) {
  try {
    const std::string root = WithoutTrailingSlashes(path);
    if (options.stop.stop_requested()) return std::unexpected(StoppedError(root));
    auto root_stat = StatRoot(root);
    if (!root_stat) return std::unexpected(root_stat.error());
    HardLinkSet links(options.hardLinkCap);
    Tally tally(links);
    tally.Add(*root_stat);
    AddProgress(options.progress, 1);
    if (S_ISDIR(root_stat->st_mode)) {
      ParallelWalk walk(root, root_stat->st_dev, options, links);
      if (auto walked = walk.Run(options.stop, tally); !walked) {
        return std::unexpected(walked.error());
      }
    }
    LogCapReached(root, options.hardLinkCap, tally.UncappedNames());
    return tally.Total();
  } catch (const std::exception& e) {
    return util::Failf("disk usage walk of {}: {}", path, e.what());
  }
}

util::Result<int64_t> DiskUsageSequential(const std::string& path,
                                          const DiskUsageOptions& options) {
  const std::stop_token& stop = options.stop;
  try {
    const std::string root = WithoutTrailingSlashes(path);
    if (stop.stop_requested()) return std::unexpected(StoppedError(root));
    auto root_stat = StatRoot(root);
    if (!root_stat) return std::unexpected(root_stat.error());
    HardLinkSet links(options.hardLinkCap);
    Tally tally(links);
    tally.Add(*root_stat);
    AddProgress(options.progress, 1);
    if (!S_ISDIR(root_stat->st_mode)) return tally.Total();

    const auto stopped = [&] { return stop.stop_requested(); };
    auto root_dir = OpenDirectory(AT_FDCWD, root, root, /*is_root=*/true);
    if (!root_dir) return std::unexpected(root_dir.error());

    // Depth first with an explicit stack: the directories on it are open, each with its
    // current batch of names and the index of the next one to visit.
    struct Open {
      std::shared_ptr<Directory> dir;
      std::vector<std::string> names;
      size_t next = 0;
    };
    std::vector<Open> open;
    open.push_back({std::move(*root_dir), {}, 0});
    while (!open.empty()) {
      if (stop.stop_requested()) return std::unexpected(StoppedError(root));
      Open& top = open.back();
      if (top.next == top.names.size()) {
        if (top.dir->done()) {
          open.pop_back();
          continue;
        }
        auto names = top.dir->ReadBatch(stopped, options.progress);
        if (!names) return std::unexpected(names.error());
        top.names = std::move(*names);
        top.next = 0;
        continue;
      }
      const std::string& name = top.names[top.next++];
      AddProgress(options.progress, 1);
      struct stat st;
      auto found = StatEntry(*top.dir, name, &st);
      if (!found) return std::unexpected(found.error());
      if (!*found || st.st_dev != root_stat->st_dev) continue;
      tally.Add(st);
      if (!S_ISDIR(st.st_mode)) continue;
      auto child = OpenDirectory(top.dir->fd(), name, JoinPath(top.dir->path(), name), false);
      if (!child) return std::unexpected(child.error());
      if (*child != nullptr) open.push_back({std::move(*child), {}, 0});  // `top` is invalid now
    }
    LogCapReached(root, options.hardLinkCap, tally.UncappedNames());
    return tally.Total();
  } catch (const std::exception& e) {
    return util::Failf("disk usage walk of {}: {}", path, e.what());
  }
}

}  // namespace vellomir::volstats
