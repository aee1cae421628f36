/*
 * Platform-independent helpers over the file calls: a bounded read, temporary names and path text.
 * The path functions work on the characters alone and never ask the file system.
 */
#include "internal/base/io.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>

namespace horolin::base {

Result<std::shared_ptr<Writer>> OpenAppend(const std::string& path) {
  auto f = OpenAppendFile(path);
  if (!f) return f.error();
  return std::shared_ptr<Writer>(*f);
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto file = OpenRegularFile(path);
  if (!file) return file.error();
  std::string out;
  char buf[4096];
  for (;;) {
    // One byte beyond the limit is enough to tell a file that is too long.
    const std::size_t want = std::min(sizeof buf, limit - out.size() + 1);
    // With a limit of 5000 a full first read takes 4096 bytes and the second asks for at most 905;
    // if all 905 arrive, the file is too long. out never grows past limit, so the subtraction
    // cannot wrap.
    auto n = (*file)->Read(buf, want);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (*n > limit - out.size()) {
      return Error(Sprintf("read %s: more than %zu bytes", path.c_str(), limit));
    }
    out.append(buf, *n);
  }
}

std::string RandomTempPath(const std::string& path) {
  // Seeded once from the system's entropy; the counter keeps two names of
  // one process apart even if the generator were weak.
  static std::atomic<std::uint64_t> counter{0};
  // One generator per thread needs no lock; the counter is shared between threads and therefore
  // atomic.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }());
  const std::uint64_t v = gen() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  return Sprintf("%s.%016llx.tmp", path.c_str(), static_cast<unsigned long long>(v));
}

bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The separators before the last element are
// dropped, but never the first character, which keeps the root.
std::string DirName(const std::string& path) {
  std::size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  if (i == 0) return ".";
  std::size_t end = i;
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
#ifdef _WIN32
  if (end == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
#endif
  return path.substr(0, end);
}

// A path that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
  std::size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  return path.substr(i);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
#ifdef _WIN32
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  // A root such as "/" already ends in a separator and gets no second one.
  if (IsPathSeparator(dir.back())) return dir + name;
  return dir + sep + name;
}

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace horolin::base
