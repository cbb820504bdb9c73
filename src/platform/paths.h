// Where the program's files are: everything is found relative to the program file.
#pragma once

#include <string>

namespace qv {

// Folder of the running program file, with a trailing "/".
std::string AppDir();

// Process start-up shared by the window and the command-line tool: the character set comes from
// the environment, numbers stay in the C locale.
void InitProcessLocale();

}  // namespace qv
