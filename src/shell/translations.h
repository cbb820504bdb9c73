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

// The user's message locale as the environment names it (LC_ALL, else LC_MESSAGES, else LANG),
// e.g. "zh_CN.UTF-8"; empty when none is set.
QString MessageLocaleName();

// Installs the toolkit's own translation ("qtbase_*.qm" of `folder`, the toolkit's translation
// folder when empty) for a Chinese window: the variant of `localeName` when there is one
// ("zh_TW" and "zh_HK" traditional), else the simplified one. True when one was installed.
bool InstallToolkitTranslations(const QString& localeName, const QString& folder = {});

}  // namespace qv::shell
