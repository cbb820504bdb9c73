/*
 * Walks folders breadth-first and reports regular files whose names match a case-insensitive
 * wildcard mask. listFolder stats every entry, following links, and sorts by lessNoCase; FindFiles
 * keeps a queue of folders to read and a set of (device, inode) pairs so a folder reached again
 * through a link is queued once.
 */
#include "platform/findfiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace qv {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folded bytes first, then length, then raw bytes, so "Abc" and "abc" still order strictly ("Abc"
// first) and sorting is deterministic.
bool lessNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = lowerAscii(a[i]), y = lowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names equal but for case: keep a fixed order
}

// Iterative wildcard match with one back-tracking point (the last "*").
bool wildcardMatch(const std::string& name, const std::string& mask) {
  size_t n = 0, m = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || lowerAscii(mask[m]) == lowerAscii(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match the empty rest; an empty mask matches only an empty name.
  return m == mask.size();
}

struct Entry {
  std::string name;
  bool isFolder = false;
  bool isFile = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The entries of one folder in name order, dot names left out; empty when it cannot be read.
std::vector<Entry> listFolder(const std::string& folder) {
  std::vector<Entry> entries;
  // An empty folder stands for the root; entry paths then start with "/".
  DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (!dir) return entries;
  while (dirent* de = ::readdir(dir)) {
    if (de->d_name[0] == '.') continue;
    Entry e;
    e.name = de->d_name;
    struct stat st;
    if (::stat((folder + "/" + e.name).c_str(), &st) != 0) continue;  // dangling link, races
    e.isFolder = S_ISDIR(st.st_mode);
    e.isFile = S_ISREG(st.st_mode);
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return lessNoCase(a.name, b.name); });
  return entries;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
  // wildcardMatch would demand a dot for "*.*"; this makes it match every name.
  if (mask == "*.*") return true;
  return wildcardMatch(name, mask);
}

void FindFiles(const std::string& folder, const std::string& mask, int /*attributeFilter*/,
               const FindFilesCallback& callback, bool recursive) {
  std::deque<std::string> pending{folder};
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st;
  // Marking the start folder keeps a link back to it from being walked.
  if (::stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});

  while (!pending.empty()) {
    const std::string current = pending.front();
    pending.pop_front();
    std::vector<Entry> entries = listFolder(current);
    for (const Entry& e : entries) {
      if (!e.isFile || !MatchesMask(e.name, mask)) continue;
      bool continueWalk = true;
      callback(current + "/" + e.name, continueWalk);
      // Returning skips the rest of this folder and every queued folder.
      if (!continueWalk) return;
    }
    if (!recursive) break;
    for (const Entry& e : entries) {
      // Sub-folders are queued only after every file of this folder was reported, which gives the
      // level-by-level order.
      if (e.isFolder && visited.insert({e.dev, e.ino}).second)
        pending.push_back(current + "/" + e.name);
    }
  }
}

}  // namespace qv
