#include "debug.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "printable.hpp"

namespace halcyx {
namespace {
// -1: use the environment, 0: forced off, 1: forced on.
std::atomic<int> g_override{-1};

// Writes all of `text` to `fd`, retrying short writes; gives up silently on an error (a
// diagnostic that cannot be written has nowhere else to go).
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const DiagnosticSink> sink =
      std::make_shared<const DiagnosticSink>(stderr_sink());
};

SinkSlot& sink_slot() {
  // Never destroyed: threads may still write while the process exits.
  static auto* slot = new SinkSlot();
  return *slot;
}

// A file descriptor shared by the copies of one file sink.
struct FileHandle {
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  ~FileHandle() { ::close(fd); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};
}  // namespace

bool debug_switch_value(const char* value) { return value != nullptr && is_utf8(value); }

bool debug_enabled() {
  const int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool from_env = debug_switch_value(std::getenv("HALCYX_DEBUG"));
  return from_env;
}

void set_debug_override(std::optional<bool> enabled) {
  g_override.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  auto next = std::make_shared<const DiagnosticSink>(std::move(sink));
  SinkSlot& slot = sink_slot();
  std::lock_guard lock(slot.mutex);
  DiagnosticSink previous = *slot.sink;
  slot.sink = std::move(next);
  return previous;
}

DiagnosticSink stderr_sink() {
  return [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // One write per line so lines of different threads do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

Result<DiagnosticSink> file_sink(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Error::io(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
  }
  auto file = std::make_shared<FileHandle>(fd);
  return DiagnosticSink([file](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    write_all(file->fd, text);  // O_APPEND: one write per line keeps lines whole
  });
}

void write_diagnostic(std::string_view line) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    SinkSlot& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    sink = slot.sink;
  }
  if (!*sink) return;
  // Many lines quote server text: no control character reaches the terminal. Line feeds stay,
  // since some diagnostics span lines on purpose (an indented reply); none uses tabs.
  (*sink)(printable_lines(line));
}

}  // namespace halcyx
