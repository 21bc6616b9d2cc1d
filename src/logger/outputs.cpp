/*
 * Resolves an output name to a sink and wraps it in a sink core that shares the level and encoder
 * passed in. For "file", every missing directory on the file's path is created first, parents
 * before children, and the file is then opened for appending. Directory and open errors are
 * wrapped with a context prefix, so Init can return them as they are.
 */
#include "logger/outputs.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "logger/fd_sink.h"
#include "logger/sink_core.h"
#include "logger/text_util.h"

namespace ostrel::logger {
namespace {

// Creates `dir` and its missing parents with mode 0755 (before umask).
Status makeDirectories(const std::string& dir) {
  struct stat info {};
  // An existing path passes only if it is a directory; a regular file there fails as ENOTDIR.
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Ok();
    return FailErrno(ENOTDIR, "mkdir " + dir);
  }
  const std::string parent = directoryOf(dir);
  // Recursion stops at "." and "/": for "logs/app" the parent "logs" is made first, and its parent
  // "." ends the chain.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto status = makeDirectories(parent); !status) return status;
  }
  // EEXIST is accepted, since the directory may appear between the stat above and this mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FailErrno(errno, "mkdir " + dir);
  return Ok();
}

Result<spdlog::sink_ptr> openFile(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (!dir.empty() && dir != ".") {
    if (auto status = makeDirectories(dir); !status) {
      return Fail(Wrap(std::move(status.error()), "failed to create log directory"));
    }
  }
  auto sink = FdSink::OpenAppend(path);
  if (!sink) return Fail(Wrap(std::move(sink.error()), "failed to open log file"));
  return *std::move(sink);
}

}  // namespace

std::string directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  // Trailing slashes are trimmed but one character is kept: "a//b" gives "a", "//x" gives "/", and
  // "/x" leaves an empty dir that becomes "/".
  while (dir.size() > 1 && dir.back() == '/')
    dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::shared_ptr<const Encoder> EncoderFor(const Config& cfg) {
  // Any format but "json", an empty one included, gets the text encoder.
  return TrimLower(cfg.format) == "json" ? NewJsonEncoder() : NewTextEncoder(cfg.color);
}

Result<std::shared_ptr<Core>> NewOutputCore(std::string_view output, const Config& cfg,
                                            std::shared_ptr<const AtomicLevel> level,
                                            std::shared_ptr<const Encoder> encoder) {
  const std::string name = TrimLower(output);
  spdlog::sink_ptr sink;
  if (name == "file") {
    auto opened = openFile(cfg.filePath);
    if (!opened) return Fail(std::move(opened.error()));
    sink = *std::move(opened);
  } else if (name == "stdout") {
    sink = FdSink::Stdout();
  } else {
    return Failf("unsupported output: {}", name);
  }
  return NewSinkCore(std::move(level), std::move(encoder), std::move(sink));
}

}  // namespace ostrel::logger
