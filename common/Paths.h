#pragma once

#include <QString>

namespace korvalen {

// The folder of the running executable, with a trailing "/". Settings.ini,
// Settings.udl and the temp staging folder live there.
QString ExeFolder();

// Points the program at another folder for its files (the command line's --config); an
// empty path restores the default.
void SetExeFolder(const QString& folder);
// Tests point the program at a folder of their own; an empty path restores the default.
void SetExeFolderForTesting(const QString& folder);

// The part of a path after its last directory separator. Both "/" and "\" count:
// names stored by the Windows program carry backslashes.
QString ExtractBareName(const QString& path);

} // namespace korvalen
