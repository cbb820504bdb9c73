/*
 * Finds the user's documents folder from the XDG user-dirs file, then the Documents folder in
 * home, then home itself. MyDocumentsPath locates home and the config folder and passes the file's
 * text to ParseUserDirsDocuments, which unquotes the entry and expands "$HOME".
 */
#include "platform/mydocs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv {

namespace {

std::string homeFolder() {
  // An empty $HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return pw->pw_dir;
  return {};
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string ParseUserDirsDocuments(const std::string& text, const std::string& home) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const std::string key = "XDG_DOCUMENTS_DIR";
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t pos = line.find_first_not_of(" \t", key.size());
    // Blanks may precede "="; a longer name such as XDG_DOCUMENTS_DIR_X fails here since "_" is
    // not "=".
    if (pos == std::string::npos || line[pos] != '=') continue;
    std::string value = line.substr(pos + 1);
    // The value is written in double quotes; a backslash escapes the next character.
    std::string out;
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos) continue;
    bool quoted = value[i] == '"';
    if (quoted) ++i;
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (quoted && c == '"') break;
      // An unquoted value ends at the first blank, tab or carriage return.
      if (!quoted && (c == ' ' || c == '\t' || c == '\r')) break;
      if (c == '\\' && i + 1 < value.size()) c = value[++i];
      out += c;
    }
    // Only a leading "$HOME" followed by "/" or the end expands: with home "/home/u", "$HOME/Docs"
    // gives "/home/u/Docs", while "$HOMEX" and relative paths are skipped.
    if (out.rfind("$HOME", 0) == 0 && (out.size() == 5 || out[5] == '/'))
      out = home + out.substr(5);
    else if (out.empty() || out[0] != '/')
      continue;
    found = out;  // the last entry wins, as when the file is sourced by a shell
  }
  return found.empty() ? found : withoutTrailingSlash(found);
}

std::string MyDocumentsPath() {
  const std::string home = homeFolder();
  if (home.empty()) throw EMyDocumentsError("Could not find MyDocuments folder location.");
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else
    config = home + "/.config";
  std::ifstream file(config + "/user-dirs.dirs");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    // Home without its trailing slash keeps "$HOME/Docs" from gaining "//"; this path is returned
    // without checking that it exists, unlike the Documents fallback.
    std::string docs = ParseUserDirsDocuments(text.str(), withoutTrailingSlash(home));
    if (!docs.empty()) return docs;
  }
  const std::string documents = withoutTrailingSlash(home) + "/Documents";
  if (isFolder(documents)) return documents;
  return withoutTrailingSlash(home);
}

}  // namespace qv
