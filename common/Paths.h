#pragma once

#include <QString>

namespace korvalen {

// The folder that holds Settings.ini, Settings.udl and the temp staging folder, with a
// trailing "/": the one the program was pointed at (UseFilesFolder: the choice of
// ChooseFilesFolder at start, --config, a test), else the folder of the running executable.
QString ExeFolder();

// Where the program keeps its files, and why there.
struct FilesFolder
{
    enum class Kind
    {
        Executable, // the executable's own folder: a build, a portable copy
        User,       // the per-user folder: the executable's folder is not for this user's files
        Chosen,     // named on the command line (--config)
    };
    QString path; // absolute, with a trailing "/"
    Kind kind = Kind::Executable;
};

// The folder a run of the executable in exeFolder uses: that folder when this user may
// create files there, else $XDG_CONFIG_HOME/korvalen (~/.config/korvalen). The folder the
// build installs its executables into (/usr/bin for the package) never counts as writable:
// root may write anywhere, but settings and staged files do not belong among the system's
// programs.
FilesFolder ChooseFilesFolder(const QString& exeFolder);
// The same choice for a build that installs into installFolder (empty: none).
FilesFolder ChooseFilesFolder(const QString& exeFolder, const QString& installFolder);

// Makes the folder the one ExeFolder() gives (the command line's --config is one); an empty
// path restores the default.
void UseFilesFolder(const FilesFolder& folder);
// The folder ExeFolder() gives, with its kind.
FilesFolder CurrentFilesFolder();

// Creates the folder and any missing parents: readable by this user only when userOnly, else
// as the umask lets them be. Throws Error naming the folder that could not be created and why.
void MakeFolder(const QString& path, bool userOnly = false);

// Creates a per-user folder and its temp when they are missing, readable by this user only
// (Settings.udl may hold a password). Any other folder is left as it is: the program never
// creates temp next to the executable or in a folder named on the command line. Throws
// Error naming the folder it could not create.
void PrepareFilesFolder(const FilesFolder& folder);

// One line saying which folder holds the files and why: for the about box and --version.
QString FilesFolderText(const FilesFolder& folder);

// The message for a folder without Settings.udl: where the file goes, a sample, and where
// the README gives the other providers' lines.
QString MissingConnectionFileText(const QString& folder);

// Tests point the program at a folder of their own, standing for the given kind; an empty
// path restores the default.
void SetExeFolderForTesting(const QString& folder,
                            FilesFolder::Kind kind = FilesFolder::Kind::Executable);

// The part of a path after its last directory separator. Both "/" and "\" count:
// names stored by the Windows program carry backslashes.
QString ExtractBareName(const QString& path);

} // namespace korvalen
