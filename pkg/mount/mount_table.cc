/*
 * Reads a mount table file until two successive reads agree, then cuts it into lines and fields
 * and decodes the octal escapes. Splitting has to come before decoding, since a decoded space or
 * newline would otherwise pass for a separator. One malformed line fails the whole parse, and no
 * partial list is returned. Reading and decoding are separate from the parser, so a table with
 * another line layout can use them too.
 */
#include "pkg/mount/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/mount/mounter_internal.h"
#include "pkg/util/quote.h"
#include "pkg/util/read_file.h"
#include "pkg/util/strings.h"

namespace vellomir::mount {
namespace {

constexpr size_t kFieldsPerLine = 6;

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The blank-separated fields of one line (the kernel separates them with single spaces; any
// run of blanks is accepted).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A byte value needs at most 0377, so the first digit is 0 to 3.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space; the largest value, "\377", gives 255 and
      // still fits a byte.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      // Moves to the last digit, and the loop's ++i steps past it. A decoded backslash is thus not
      // taken as the start of another escape: "\134040" becomes "\040", not a space.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

util::Result<std::vector<MountPoint>> ParseMountTable(std::string_view content,
                                                      std::string_view source) {
  std::vector<MountPoint> mounts;
  const std::vector<std::string_view> lines = util::Split(content, '\n');
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty()) continue;
    if (fields.size() != kFieldsPerLine) {
      // Blank lines are skipped but still counted, so index + 1 is the line's number in the file.
      return util::Failf("malformed mount table {} line {}: expected {} fields, got {}: {}", source,
                         index + 1, kFieldsPerLine, fields.size(), util::Quote(line));
    }
    MountPoint mount;
    mount.Device = UnescapeMountField(fields[0]);
    mount.Path = UnescapeMountField(fields[1]);
    mount.Type = UnescapeMountField(fields[2]);
    // Options are stored as they stand in the table, without the decoding applied to the three
    // fields above.
    for (std::string_view opt : util::Split(fields[3], ',')) mount.Opts.emplace_back(opt);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

util::Result<std::string> ReadConsistently(const std::function<util::Result<std::string>()>& read,
                                           int maxReads, std::string_view what) {
  auto last = read();
  if (!last) return last;
  // The read above counts as the first, so a limit of 5 allows four comparisons. Only neighbours
  // are compared: contents A, B, B succeed on the third read, while A, B, A do not agree yet. With
  // a limit of 1 nothing can be compared and the result is an error.
  for (int reads = 1; reads < maxReads; ++reads) {
    auto next = read();
    if (!next) return next;
    if (*next == *last) return next;
    last = std::move(next);
  }
  return util::Failf("{} changed between each of {} reads in a row; try again", what, maxReads);
}

util::Result<std::string> ReadTableFile(const std::string& path) {
  auto content = ReadConsistently([&] { return util::ReadFile(path); }, kMountTableReads,
                                  "the mount table " + path);
  if (!content) {
    return util::Fail(
        util::Wrapf(content.error(), "failed to read mount table: {}", content.error()));
  }
  return content;
}

util::Result<std::vector<MountPoint>> ReadMountTable(const std::string& path) {
  auto content = ReadTableFile(path);
  // ReadTableFile has already worded the failure, so its error goes on unchanged.
  if (!content) return util::Fail(content.error());
  return ParseMountTable(*content, path);
}

}  // namespace vellomir::mount
