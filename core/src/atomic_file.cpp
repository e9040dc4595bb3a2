// Replacing a file atomically: a synced temporary file renamed over the target.
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "config_detail.hpp"

namespace halcyx {
namespace {

namespace fs = std::filesystem;
using config_detail::io_text;

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor and reports the result of close.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), ec.message())));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", folder.string(), ec.message())));

  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing) mode = existing.st_mode & 07777;

  // Appended, not `"." + name`: g++ 12 warns falsely (-Wrestrict) about that insert at -O3.
  std::string temp_name = ".";
  temp_name += target.filename().string();
  temp_name += ".XXXXXX";
  std::string pattern = (folder / temp_name).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(Error::io(fmt::format("{}: {}", pattern, io_text(errno))));
  TempFile temp(fd, pattern);

  auto fail = [&](std::string_view step) {
    return std::unexpected(Error::io(fmt::format("{} {}: {}", step, temp.path(), io_text(errno))));
  };
  // Keep the owner too where we may (root rewriting another user's file); otherwise the new
  // file is ours. Before chmod, since a change of owner may clear mode bits.
  if (replacing && ::fchown(temp.fd(), existing.st_uid, existing.st_gid) != 0) {
    errno = 0;
  }
  if (::fchmod(temp.fd(), mode) != 0) return fail("chmod");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(temp.fd(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return fail("fsync");
  if (!temp.close()) return fail("close");
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail("rename");
  temp.keep();

  // Make the rename itself durable; the data is already in place if this fails.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace halcyx
