// The user's documents folder, where outputs go unless the user picks another folder.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

// Raised when the system cannot tell where the user's documents are.
class EMyDocumentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The documents folder without a trailing "/": XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset), else $HOME/Documents when that is a
// folder, else $HOME. The home folder comes from $HOME, else from the user database. Throws
// EMyDocumentsError ("Could not find MyDocuments folder location.") when there is no home at all.
std::string MyDocumentsPath();

// The XDG_DOCUMENTS_DIR entry of a user-dirs.dirs text with "$HOME" expanded; empty when the text
// has none or the entry is not an absolute path or "$HOME/...".
std::string ParseUserDirsDocuments(const std::string& text, const std::string& home);

}  // namespace qv
