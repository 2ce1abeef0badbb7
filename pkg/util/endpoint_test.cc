/*
 * Drives ParseEndpoint over URLs that are settled without looking at the disk, over spellings of a
 * unix path that must lead to one address, and over paths where something already stands. The
 * fixture gives each unix test its own temporary directory and can leave a stale socket in it.
 * Error texts are compared in full, so a change of wording in the code has to be made here as
 * well.
 */
#include "pkg/util/endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vellomir::util {
namespace {

namespace fs = std::filesystem;

// Endpoints that never touch the file system.
TEST(EndpointTest, SchemesAndErrors) {
  // The address is host and path joined and then cleaned: "host:1" with "//a/../b/" gives
  // "host:1/b". Text without a scheme is no parse error; it reaches the scheme check with an empty
  // one, so nothing follows the colon in its message.
  static const struct {
    std::string_view in;
    std::optional<Endpoint> want;  // empty: an error is expected
    std::string_view error;
  } cases[] = {
      {"tcp://127.0.0.1:10000", Endpoint{"tcp", "127.0.0.1:10000"}, ""},
      {"TCP://127.0.0.1:0", Endpoint{"tcp", "127.0.0.1:0"}, ""},
      {"tcp://[::1]:9000", Endpoint{"tcp", "[::1]:9000"}, ""},
      {"tcp://host:1//a/../b/", Endpoint{"tcp", "host:1/b"}, ""},
      {"/tmp/csi.sock", std::nullopt, "unsupported protocol: "},
      {"", std::nullopt, "unsupported protocol: "},
      {"HTTP://x/y", std::nullopt, "unsupported protocol: http"},
      {"unixgram:///x", std::nullopt, "unsupported protocol: unixgram"},
      {"://x", std::nullopt, R"(could not parse endpoint: parse "://x": missing protocol scheme)"},
      {"tcp://a b:1", std::nullopt,
       R"(could not parse endpoint: parse "tcp://a b:1": invalid character " " in host name)"},
      {"tcp://h:port", std::nullopt,
       R"(could not parse endpoint: parse "tcp://h:port": invalid port ":port" after host)"},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpoint(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(got->scheme, c.want->scheme) << c.in;
      EXPECT_EQ(got->address, c.want->address) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << got->address;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class UnixEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp so that the "unix://tmp/..." form, whose first element is the URL's host,
    // can name it too.
    char tmpl[] = "/tmp/endpoint_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions are restored first, because a directory its owner cannot write to cannot be
    // emptied. Passing `ec` keeps a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Leaves a socket file at `path` the way a killed server does: bound, then closed.
  static void LeaveStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be strictly shorter than sun_path: copy() adds no terminator, and the NUL
    // comes from the zeroed struct.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    // Closing the descriptor does not unlink the name, so the file remains with nobody listening.
    ASSERT_TRUE(fs::is_socket(path));
  }

  std::string dir_;
};

TEST_F(UnixEndpointTest, PathForms) {
  const std::string rel = dir_.substr(1);  // without the leading "/"
  static const struct {
    std::string_view prefix;
    std::string_view suffix;
  } forms[] = {
      {"unix://", "/csi.sock"},             // "tmp" is the URL's host
      {"unix:///", "/csi.sock"},            // authority empty, path absolute
      {"UNIX:///", "//x/../csi.sock"},      // scheme in capitals, path cleaned
      {"unix:///", "/./sub/../csi.sock/"},  // trailing slash dropped
  };
  for (const auto& f : forms) {
    std::string endpoint = std::string(f.prefix) + rel + std::string(f.suffix);
    auto got = ParseEndpoint(endpoint);
    // Nothing exists at csi.sock here, so the lookup ends in ENOENT, which counts as success.
    ASSERT_TRUE(got) << endpoint << ": " << got.error();
    EXPECT_EQ(got->scheme, "unix") << endpoint;
    EXPECT_EQ(got->address, dir_ + "/csi.sock") << endpoint;
  }
}

TEST_F(UnixEndpointTest, RemovesOnlyAStaleSocket) {
  const std::string sock = dir_ + "/csi.sock";
  const std::string endpoint = "unix://" + sock.substr(1);
  const std::string target = dir_ + "/target.sock";
  const std::string refused =
      "could not remove unix domain socket \"" + sock + "\": it exists and is ";
  const std::string advice = ", not a socket; remove it or choose another -endpoint";
  static const struct Case {
    std::string_view name;
    void (*make)(const std::string& sock, const std::string& target);
    std::string_view kind;  // empty: the socket is removed (or nothing was there)
  } cases[] = {
      {"stale socket", [](const std::string& s, const std::string&) { LeaveStaleSocket(s); }, ""},
      {"nothing there", [](const std::string&, const std::string&) {}, ""},
      {"regular file",
       [](const std::string& s, const std::string&) { std::ofstream(s) << "somebody's data"; },
       "a regular file"},
      {"empty directory", [](const std::string& s, const std::string&) { fs::create_directory(s); },
       "a directory"},
      {"symbolic link to a socket",
       [](const std::string& s, const std::string& t) {
         LeaveStaleSocket(t);
         fs::create_symlink(t, s);
       },
       "a symbolic link"},
      {"named pipe",
       [](const std::string& s, const std::string&) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); },
       "a named pipe"},
  };
  for (const auto& c : cases) {
    c.make(sock, target);
    // symlink_status does not follow links, so for the link row this records the link and not the
    // socket behind it.
    const fs::file_status before = fs::symlink_status(sock);
    auto got = ParseEndpoint(endpoint);
    if (c.kind.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->address, sock) << c.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), refused + std::string(c.kind) + advice) << c.name;
      EXPECT_EQ(fs::symlink_status(sock).type(), before.type()) << c.name << ": not kept";
    }
    // What a link points at is never touched.
    if (fs::exists(fs::symlink_status(target))) {
      EXPECT_TRUE(fs::is_socket(target)) << c.name;
    }
    // Clears both names so that the next row starts with nothing there. remove() takes away a link
    // itself, not its target, and the directory row is empty, so no recursive removal is needed.
    fs::remove(sock);
    fs::remove(target);
  }
}

TEST_F(UnixEndpointTest, ReportsAPathThatCannotBeLookedAt) {
  // A path below a regular file.
  const std::string file = dir_ + "/file";
  // The temporary stream is flushed and closed at the end of this statement, before the lookup.
  // With a regular file as parent, lstat fails with ENOTDIR rather than ENOENT, so the failure is
  // reported and not taken for an absent socket.
  std::ofstream(file) << "x";
  auto got = ParseEndpoint("unix://" + file + "/csi.sock");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not remove unix domain socket \"" + file +
                                       "/csi.sock\": lstat " + file + "/csi.sock: not a directory");
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(UnixEndpointTest, QuotesSpecialCharactersInThePath) {
  const std::string dir = dir_ + "/a\"b";
  // A directory in the socket's place forces the refusal, whose message shows the path through
  // Quote. The URL carries the quote as %22 and the parser decodes it, so the name on disk
  // matches.
  fs::create_directories(dir + "/csi.sock");
  auto got = ParseEndpoint("unix://" + dir_ + "/a%22b/csi.sock");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not remove unix domain socket \"" + dir_ +
                                       "/a\\\"b/csi.sock\": it exists and is a directory, not "
                                       "a socket; remove it or choose another -endpoint");
}

}  // namespace
}  // namespace vellomir::util
