#pragma once

#include <QString>

namespace korvalen {

// An INI file read and written the way Windows' private-profile functions do it:
// section and key names match without regard to case, blanks around names and
// values are dropped, a value in matching quotes loses them, lines starting with
// ";" are comments, the first occurrence of a section or key wins. Every read opens
// the file anew and every write rewrites it at once (atomically), keeping the other
// sections, keys and comments as they were.
//
// A file that is not valid UTF-8 is read as Windows-1251, so files written by the
// Windows program read correctly; CRLF and LF both work. Writing keeps the file's
// encoding: a Windows-1251 file stays Windows-1251 while the text written fits in it,
// and becomes UTF-8 as a whole when it does not; new files are UTF-8. Writing the value
// a key already has leaves the file untouched.
class IniFile
{
public:
    // A value read back is cut to this many characters.
    static constexpr int MaxValueLength = 2047;
    // A larger file is refused by reads and writes alike (korvalen::Error naming the file),
    // and so is a file holding a NUL byte: neither is a settings file, and a read would
    // scan all of it for every key.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    explicit IniFile(QString path);

    const QString& path() const { return m_path; }

    // The value of the key, or defaultValue when the file, the section or the key
    // is missing. A key present with nothing after "=" reads as "". Raises
    // korvalen::Error for a file that is too large or not text (see MaxFileSize).
    QString readString(const QString& section, const QString& key,
                       const QString& defaultValue) const;

    // Read as an integer ("0x"/"0X" introduces hex); not a number gives the default;
    // any non-zero number is true.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;

    // Replace or add the key; a value is stored cut to MaxValueLength characters, as it
    // reads back. Raises korvalen::Error "Unable to write to <path>" when the file cannot be
    // written, and leaves a file that is too large or not text, or that the value would make
    // too large, as it is (korvalen::Error, see MaxFileSize).
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeBool(const QString& section, const QString& key, bool value);

private:
    QString m_path;
};

} // namespace korvalen
