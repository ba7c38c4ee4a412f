// What a test can read about a running vornd from /proc: its descriptors, threads, resident
// memory, processor time, and whether a text is anywhere in its memory. Header-only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testprobe {

inline int count_fds(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A "Name:  value ..." line of /proc/PID/status as a number (Threads, VmRSS and VmHWM in kB);
// -1 when absent.
inline int64_t status_value(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

inline int count_threads(pid_t pid) { return static_cast<int>(status_value(pid, "Threads")); }

// Processor time (user + system) the process has used, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // fields counted from 1; the state is field 3
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How often needle occurs in the writable memory of pid (heap, stacks, anonymous mappings, the
// programs' and libraries' data). Mappings larger than 1 GiB (a sanitizer's shadow) are skipped.
// -1 when the memory cannot be read.
inline int occurrences_in_memory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return -1;
  int found = 0;
  bool read_any = false;
  std::string line;
  std::vector<char> buf;
  while (std::getline(maps, line)) {
    std::istringstream ls(line);
    std::string range, perms, offset, dev, path;
    long inode = 0;
    ls >> range >> perms >> offset >> dev >> inode;
    std::getline(ls, path);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (path.find("[vvar") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
    uint64_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uint64_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (hi - lo > (1ULL << 30)) continue;
    buf.resize(hi - lo);
    ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(lo));
    if (n <= 0) continue;
    read_any = true;
    std::string_view region(buf.data(), static_cast<size_t>(n));
    for (size_t at = region.find(needle); at != std::string_view::npos; at = region.find(needle, at + 1))
      ++found;
  }
  ::close(mem);
  return read_any ? found : -1;
}

// Polls until f() holds, for at most ms milliseconds.
template <class F>
bool eventually(F f, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace vorn::testprobe
