// The window's texts are written in Chinese; an English desktop gets the English translation of
// every area of the shell, with the English profile set.
#pragma once

#include <QString>
#include <string>

namespace qv::shell {

// True when the profile folder (relative to the program folder) is the English set.
bool IsEnglishProfileFolder(const std::string& profileFolder);

// Installs every "*_en.qm" of `folder` into the application when `english` is set (nothing
// otherwise). Returns how many translation files were installed. Translators stay installed
// for the rest of the run.
int InstallTranslations(const QString& folder, bool english);

}  // namespace qv::shell
