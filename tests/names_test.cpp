// The name rules against the tables written out here by hand, not read from the program: every extension with
// its category, every excluded directory name, file name and extension, in every case, with the characters
// that lower-case to ASCII and the look-alikes that must not, and names one character away from an entry.
#include "scan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

enum Category { Documents, Tableurs, Photos, Videos, Musique, Messagerie, Bases, Archives, Autres };

const std::map<std::string, int> extensions = {
    {"doc", Documents}, {"docx", Documents}, {"pdf", Documents}, {"txt", Documents}, {"odt", Documents},
    {"rtf", Documents}, {"ppt", Documents}, {"pptx", Documents}, {"odp", Documents}, {"md", Documents},
    {"wps", Documents},
    {"xls", Tableurs}, {"xlsx", Tableurs}, {"xlsm", Tableurs}, {"csv", Tableurs}, {"ods", Tableurs},
    {"jpg", Photos}, {"jpeg", Photos}, {"png", Photos}, {"heic", Photos}, {"heif", Photos}, {"raw", Photos},
    {"cr2", Photos}, {"cr3", Photos}, {"nef", Photos}, {"arw", Photos}, {"dng", Photos}, {"tif", Photos},
    {"tiff", Photos}, {"bmp", Photos}, {"gif", Photos}, {"webp", Photos},
    {"mp4", Videos}, {"avi", Videos}, {"mov", Videos}, {"mkv", Videos}, {"wmv", Videos}, {"mts", Videos},
    {"m2ts", Videos}, {"mpeg", Videos}, {"mpg", Videos}, {"webm", Videos},
    {"mp3", Musique}, {"wav", Musique}, {"flac", Musique}, {"aac", Musique}, {"m4a", Musique}, {"ogg", Musique},
    {"wma", Musique},
    {"pst", Messagerie}, {"ost", Messagerie}, {"mbox", Messagerie}, {"eml", Messagerie}, {"msg", Messagerie},
    {"dbx", Messagerie},
    {"mdb", Bases}, {"accdb", Bases}, {"sqlite", Bases}, {"sqlite3", Bases}, {"db", Bases}, {"dbf", Bases},
    {"fdb", Bases}, {"gdb", Bases}, {"bak", Bases}, {"sql", Bases}, {"fic", Bases}, {"ndx", Bases},
    {"wdz", Bases}, {"qbw", Bases}, {"qbb", Bases}, {"mae", Bases}, {"ges", Bases},
    {"zip", Archives}, {"rar", Archives}, {"7z", Archives}, {"tar", Archives}, {"gz", Archives},
    {"bz2", Archives}, {"iso", Archives},
};

const std::set<std::string> directoryNames = {
    "tmp", "temp", ".git", "cache", "caches", "gpucache", "inetcache", "code cache", "windows", "windows.old",
    "$windows.~bt", "$windows.~ws", "$recycle.bin", "programdata", "program files", "program files (x86)",
    "system volume information", "node_modules",
};

const std::set<std::string> fileNames = {
    "thumbs.db", "desktop.ini", "ntuser.dat", "ntuser.dat.log1", "ntuser.dat.log2", "usrclass.dat",
    "pagefile.sys", "hiberfil.sys", "swapfile.sys",
};

const std::set<std::string> fileExtensions = {".dll", ".exe", ".lnk", ".log", ".msi", ".sys", ".tmp", ".url"};

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every other letter in upper case, starting with the second: "docx" gives "dOcX".
std::string mixed(std::string_view text) {
    std::string out(text);
    bool up = false;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            if (up)
                c = static_cast<char>(c - 'a' + 'A');
            up = !up;
        }
    }
    return out;
}

std::vector<std::string> cases(std::string_view text) { return {lower(text), upper(text), mixed(text)}; }

// The names one character away: one deleted, one inserted, one replaced, and a space before or after.
std::vector<std::string> oneOff(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string deleted(text);
        deleted.erase(i, 1);
        out.push_back(deleted);
        std::string replaced(text);
        replaced[i] = replaced[i] == 'x' ? 'y' : 'x';
        out.push_back(replaced);
    }
    for (std::size_t i = 0; i <= text.size(); ++i) {
        std::string inserted(text);
        inserted.insert(i, 1, 's');
        out.push_back(inserted);
    }
    out.push_back(std::string(1, ' ').append(text));
    out.push_back(std::string(text).append(1, ' '));
    return out;
}

std::string extensionIn(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// What excludedFile must answer, from the tables above, for an ASCII name.
bool fileExcluded(std::string_view name) {
    return fileNames.count(lower(name)) > 0 || fileExtensions.count(lower(extensionIn(name))) > 0;
}

int categoryFor(std::string_view name) {
    const std::string ext = lower(extensionIn(name));
    const auto found = ext.size() > 1 ? extensions.find(ext.substr(1)) : extensions.end();
    return found == extensions.end() ? Autres : found->second;
}

class NameTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fillExtIndex(); }
};

TEST_F(NameTables, TheTablesHereAreTheProgramsWholeTables) {
    EXPECT_EQ(extensions.size(), 79u);
    EXPECT_EQ(directoryNames.size(), 18u);
    EXPECT_EQ(fileNames.size(), 9u);
    EXPECT_EQ(fileExtensions.size(), 8u);
    EXPECT_EQ(extIndex.size(), extensions.size());
    for (const auto& [ext, category] : extensions)
        EXPECT_EQ(extIndex.count(ext) ? extIndex.at(ext) : -1, category) << ext;
}

TEST_F(NameTables, EveryExtensionInEveryCaseGivesItsCategory) {
    for (const auto& [ext, category] : extensions) {
        for (const std::string& written : cases(ext)) {
            EXPECT_EQ(categoryOf("fichier." + written), category) << written;
            EXPECT_EQ(categoryOf("archive.tar." + written), category) << written;
            EXPECT_EQ(categoryOf(upper("fichier.") + written), category) << written;
        }
        // The extension alone is not a name with that extension.
        EXPECT_EQ(categoryOf(ext), Autres) << ext;
        EXPECT_EQ(categoryOf(ext + "."), Autres) << ext;
    }
}

TEST_F(NameTables, ExtensionsOneCharacterOffGiveTheirOwnCategoryOrNone) {
    for (const auto& [ext, category] : extensions) {
        for (const std::string& off : oneOff(ext)) {
            for (const std::string& written : cases(off)) {
                const std::string name = "f." + written;
                EXPECT_EQ(categoryOf(name), categoryFor(name)) << name;
            }
        }
    }
}

TEST_F(NameTables, EveryExcludedDirectoryNameInEveryCase) {
    for (const std::string& name : directoryNames) {
        for (const std::string& written : cases(name))
            EXPECT_TRUE(excludedDir(written)) << written;
        // A directory name is no file rule: a file so named is classified unless its extension is excluded.
        EXPECT_EQ(excludedFile(name), fileExcluded(name)) << name;
    }
}

TEST_F(NameTables, DirectoryNamesOneCharacterOffAreNotExcluded) {
    for (const std::string& name : directoryNames) {
        for (const std::string& off : oneOff(name))
            for (const std::string& written : cases(off))
                EXPECT_EQ(excludedDir(written), directoryNames.count(lower(written)) > 0) << written;
    }
    EXPECT_FALSE(excludedDir(""));
}

TEST_F(NameTables, EveryExcludedFileNameInEveryCase) {
    for (const std::string& name : fileNames) {
        for (const std::string& written : cases(name))
            EXPECT_TRUE(excludedFile(written)) << written;
        EXPECT_FALSE(excludedDir(name)) << name;
    }
}

TEST_F(NameTables, FileNamesOneCharacterOffAreExcludedOnlyByTheirExtension) {
    for (const std::string& name : fileNames)
        for (const std::string& off : oneOff(name))
            for (const std::string& written : cases(off))
                EXPECT_EQ(excludedFile(written), fileExcluded(written)) << written;
}

TEST_F(NameTables, EveryExcludedExtensionInEveryCase) {
    for (const std::string& ext : fileExtensions) {
        for (const std::string& written : cases(ext)) {
            EXPECT_TRUE(excludedFile("fichier" + written)) << written;
            EXPECT_TRUE(excludedFile(written)) << written;  // a name that is all extension
            EXPECT_TRUE(excludedFile("a.b" + written)) << written;
        }
        EXPECT_FALSE(excludedFile(ext.substr(1))) << ext;  // no dot, no extension
        EXPECT_FALSE(excludedFile("fichier" + ext + ".txt")) << ext;  // only the last extension counts
    }
}

TEST_F(NameTables, ExtensionsOneCharacterOffAreNotExcluded) {
    for (const std::string& ext : fileExtensions) {
        for (const std::string& off : oneOff(ext)) {
            for (const std::string& written : cases(off)) {
                const std::string name = "fichier" + written;
                EXPECT_EQ(excludedFile(name), fileExcluded(name)) << name;
            }
        }
    }
}

// The tables leave out only what they name. The folders where a profile keeps its data stay in (mail stores
// live under AppData), and so does a file with any extension of a category, or one whose name only resembles
// a system file's.
TEST_F(NameTables, FoldersAndFilesOutsideTheTablesAreCounted) {
    for (const char* dir : {"AppData", "Local", "Roaming", "Microsoft", "Outlook", "Thunderbird", "Profiles",
                            "Users", "Documents", "Bureau", "Images", "Vid\u00e9os", "Musique", "T\u00e9l\u00e9chargements",
                            "OneDrive", "Sauvegarde", "WindowsPowerShell", "System32", "Program", "Cach\u00e9",
                            "Temporaire", "git", "data", "db", "bin", "build"}) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(excludedDir(dir));
        EXPECT_FALSE(excludedDir(upper(dir)));
        EXPECT_FALSE(excludedFile(dir));
    }
    for (const auto& [ext, category] : extensions) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(excludedFile("fichier." + ext));
        EXPECT_FALSE(excludedFile(upper("fichier." + ext)));
    }
    for (const char* file : {"Outlook.pst", "archive.ost", "Inbox", "Inbox.msf", "places.sqlite", "Compta.QBW",
                             "thumbs", "desktop", "ntuser", "pagefile", "usrclass.dat.bak", "NTUSER.DAT.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(excludedFile(file));
    }
}

// Characters put in place of one ASCII letter of a table entry, and whether the entry must still match:
// only U+0130 and the Kelvin sign lower-case to ASCII letters.
struct Substitute {
    char Letter;
    std::string_view Text;
    bool Matches;
    const char* What;
};
constexpr Substitute substitutes[] = {
    {'i', "\u0130", true, "U+0130 capital I with dot above"},
    {'k', "\u212A", true, "U+212A Kelvin sign"},
    {'i', "\u0131", false, "U+0131 dotless i"},
    {'i', "I\u0307", false, "I and a combining dot above"},
    {'s', "\u017F", false, "U+017F long s"},
    {'a', "\u212B", false, "U+212B angstrom sign"},
    {'a', "\u00C5", false, "U+00C5 A with ring above"},
    {'e', "E\u0301", false, "E and a combining acute accent"},
    {'c', "c\u0327", false, "c and a combining cedilla"},
    {'t', "\uFF34", false, "fullwidth T"},
    {'p', "\uFF50", false, "fullwidth p"},
    {'d', "\uFF24", false, "fullwidth D"},
    {'a', "\u0391", false, "Greek capital alpha"},
    {'o', "\u03BF", false, "Greek small omicron"},
    {'k', "\u039A", false, "Greek capital kappa"},
    {'t', "\u03A4", false, "Greek capital tau"},
    {'e', "\u0415", false, "Cyrillic capital ie"},
    {'c', "\u0441", false, "Cyrillic small es"},
    {'p', "\u0420", false, "Cyrillic capital er"},
    {'m', "\u041C", false, "Cyrillic capital em"},
    {'x', "\u0445", false, "Cyrillic small ha"},
    {'i', "\u0456", false, "Cyrillic small Byelorussian-Ukrainian i"},
};

// Each entry with every occurrence of the letter replaced at once, then each occurrence alone, in the given
// case for the rest of the entry.
std::vector<std::string> substituted(std::string_view entry, const Substitute& s) {
    std::vector<std::string> out;
    std::string all;
    for (char c : entry)
        all += c == s.Letter ? std::string(s.Text) : std::string(1, c);
    if (all == entry)
        return out;
    for (const std::string& rest : {std::string(entry), upper(entry)}) {
        std::string every;
        for (std::size_t i = 0; i < rest.size(); ++i)
            every += entry[i] == s.Letter ? std::string(s.Text) : std::string(1, rest[i]);
        out.push_back(every);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (entry[i] != s.Letter)
                continue;
            std::string one = rest;
            one.replace(i, 1, s.Text);
            out.push_back(one);
        }
    }
    return out;
}

TEST_F(NameTables, OnlyTheCharactersThatLowerToAsciiMatchTheTables) {
    int matching = 0, notMatching = 0;
    for (const Substitute& s : substitutes) {
        for (const std::string& dir : directoryNames) {
            for (const std::string& name : substituted(dir, s)) {
                EXPECT_EQ(excludedDir(name), s.Matches) << s.What << ": " << name;
                (s.Matches ? matching : notMatching)++;
            }
        }
        for (const std::string& file : fileNames) {
            for (const std::string& name : substituted(file, s)) {
                // A stem that no longer matches leaves the name to its extension.
                EXPECT_EQ(excludedFile(name), s.Matches || fileExcluded(name)) << s.What << ": " << name;
                (s.Matches ? matching : notMatching)++;
            }
        }
        for (const std::string& ext : fileExtensions) {
            for (const std::string& written : substituted(ext, s)) {
                EXPECT_EQ(excludedFile("fichier" + written), s.Matches) << s.What << ": " << written;
                (s.Matches ? matching : notMatching)++;
            }
        }
        for (const auto& [ext, category] : extensions) {
            for (const std::string& written : substituted(ext, s)) {
                EXPECT_EQ(categoryOf("fichier." + written), s.Matches ? category : Autres)
                    << s.What << ": " << written;
                (s.Matches ? matching : notMatching)++;
            }
        }
    }
    // Each kind of character reached the tables: the letters it stands for occur in them.
    EXPECT_GT(matching, 0);
    EXPECT_GT(notMatching, 0);
}

TEST_F(NameTables, TheRulesOfTheNamesThemselves) {
    const std::pair<std::string_view, bool> dirs[] = {
        {"W\u0130NDOWS", true}, {"Temp.old", false}, {"program files(x86)", false}, {"temp\t", false},
        {std::string_view("temp\0", 5), false}, {"te\xC4" "mp", false},
    };
    for (const auto& [name, excluded] : dirs)
        EXPECT_EQ(excludedDir(name), excluded) << name;
    const std::pair<std::string_view, int> files[] = {
        {"photo.M\u212AV", Videos}, {"Rapport.PDF", Documents}, {"IMG_0001.JPG", Photos},
        {"backup.tar.gz", Archives}, {"README", Autres}, {"notes.", Autres}, {".profile", Autres},
        {".zip", Archives}, {"dossier.zip/fichier", Autres}, {"dossier.zip\\fichier", Autres},
        {"x.\xC4\xB0SO", Archives}, {"x.is\xC4", Autres}, {"x.zip\xE2\x84", Autres},
    };
    for (const auto& [name, category] : files)
        EXPECT_EQ(categoryOf(name), category) << name;
}

TEST(LowerCase, MapsAsciiLettersU0130AndTheKelvinSignAndNothingElse) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ABC.Doc", "abc.doc"},
        {"W\u0130NDOWS", "windows"},
        {"\u212A", "k"},
        {"\u0130\u0130\u212A\u212A", "iikk"},
        {"\u0131\u017F\u212B", "\u0131\u017F\u212B"},            // dotless i, long s, angstrom sign
        {"\uFF34\uFF25\uFF2D\uFF30", "\uFF34\uFF25\uFF2D\uFF30"},  // fullwidth TEMP
        {"\u0391\u0392\u0393 \u0410\u0411", "\u0391\u0392\u0393 \u0410\u0411"},  // Greek and Cyrillic capitals
        {"I\u0307", "i\u0307"},                                    // a combining mark stays as it is
        {"ÉTÉ À L’ŒIL", "ÉtÉ À l’Œil"},                            // only the ASCII letters change
        {"ΣΟΦΊΑ", "ΣΟΦΊΑ"},
        {"\xC3\x89" "COLE", "\xC3\x89" "cole"},                    // ÉCOLE: É can never reach an ASCII table
        {"\xC3\x84-ABC", "\xC3\x84-abc"},                          // ASCII inside a non-ASCII name
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xA3\xCE\x91\xCE\xA3"},  // ΣΑΣ
        {"\xE1\xBA\x9E", "\xE1\xBA\x9E"},                          // capital sharp s
        {"\xC7\x84", "\xC7\x84"},                                  // DŽ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80"},                  // Deseret, outside the BMP
        {"\xF0\x9F\x8E\xB5" "A", "\xF0\x9F\x8E\xB5" "a"},          // no case, then a letter
        {"\xFF\xC3\x89\xC3", "\xFF\xC3\x89\xC3"},                  // stray bytes stay as they are
        {"\xED\xA0\x80\xC3\x89", "\xED\xA0\x80\xC3\x89"},          // an encoded surrogate stays too
        {"\xC4", "\xC4"},                                          // U+0130 cut short at the end
        {"\xE2\x84", "\xE2\x84"},                                  // the Kelvin sign cut short
        {"\xC4\xC4\xB0", "\xC4i"},
        {"\xE2\xE2\x84\xAA", "\xE2k"},
        {"\xE2\x84\xAB", "\xE2\x84\xAB"},                          // the angstrom sign shares two bytes with it
        {std::string_view("A\0\xC4\xB0", 4), std::string_view("a\0i", 3)},
        {"", ""},
    };
    for (const auto& [in, expected] : cases) {
        std::string out = "kept:";
        lowerCase(in, out);
        EXPECT_EQ(out, "kept:" + std::string(expected)) << in;
    }

    std::string big, expected;
    for (int i = 0; i < 70000; ++i) {
        big += "\xC3\x89" "A\u0130";
        expected += "\xC3\x89" "ai";
    }
    std::string out;
    lowerCase(big, out);
    EXPECT_TRUE(out == expected);
}

}  // namespace
