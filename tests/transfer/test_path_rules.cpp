// How list entries become server paths and places in the game folder.
#include "patch/Cp949.h"
#include "patch/Digest.h"
#include "transfer/PathRules.h"
#include "transfer/Segments.h"
#ifndef ORVANTA_CORE_ONLY
#include "transfer/FtpSession.h"
#endif

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using orvanta::FileEntry;

std::vector<FileEntry> List(std::initializer_list<std::pair<std::string, std::string>> paths)
{
    std::vector<FileEntry> entries;
    for (const auto& [folder, name] : paths)
        entries.push_back(FileEntry{folder, name, 1, {}});
    return entries;
}

// Each text stands once as the name and once as a folder segment.
void ExpectEntries(std::initializer_list<const char*> texts, bool bSafe)
{
    for (const std::string text : texts) {
        EXPECT_EQ(orvanta::IsSafeEntry("data", text), bSafe) << "name \"" << text << '"';
        EXPECT_EQ(orvanta::IsSafeEntry("data/" + text + "/x", "a.bin"), bSafe) << "folder \"" << text << '"';
    }
}

TEST(PathRules, EntriesThatStayInsideTheGameFolder)
{
    const struct {
        const char* folder;
        const char* name;
        bool bSafe;
    } cases[] = {
        {"", "a.bin", true},
        {"data/map", "a.bin", true},
        {"/data/map", "a.bin", true},   // prepended to the game folder
        {"data/map/", "a.bin", true},
        {"data/./map", "a.bin", true},
        {"data/..map", "..a.bin", true},  // dots inside a name are fine
        {"\xC7\xD1\xB1\xDB", "\xC7\xD1.bin", true},  // CP949 Korean
        {"", "", false},
        {"data", ".", false},
        {"data", "..", false},
        {"data", "a/b.bin", false},
        {"data", "a\\b.bin", false},
        {"data", "c:x.bin", false},
        {"..", "a.bin", false},
        {"../data", "a.bin", false},
        {"data/..", "a.bin", false},
        {"data/../..", "a.bin", false},
        {"/..", "a.bin", false},
        {"data\\..", "a.bin", false},
        {"C:", "a.bin", false},
        {"C:/Windows", "a.bin", false},
        {"//server/share", "a.bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvanta::IsSafeEntry(c.folder, c.name), c.bSafe) << '"' << c.folder << "\" \"" << c.name << '"';
}

TEST(PathRules, DeviceNamesAreRefusedInAnyCaseWithAnyExtension)
{
    ExpectEntries({"CON", "con", "Con.txt", "nul.tar.gz", "AUX", "prn.x", "COM1", "com9.log", "LPT1", "lpt9",
                   "COM0", "CON .txt", "COM\xA9\xF6", "lpt\xA9\xF8.bin", "conin$", "CONOUT$.x"},
                  false);
    ExpectEntries({"CONSOLE", "con_x.bin", "COM10", "LPT", "com", "xcon", "nul_", "com1x.bin", "a.con", "COM\xA9\xF9"},
                  true);
}

TEST(PathRules, SegmentsEndingInADotOrABlankAreRefused)
{
    ExpectEntries({"a.", "a ", "a. ", "...", "\xC7\xD1 "}, false);
    ExpectEntries({" a", "a.b", ".a", "a..b"}, true);
    EXPECT_TRUE(orvanta::IsSafeEntry("./data/.", "a.bin"));  // the current folder
}

TEST(PathRules, CharactersWindowsForbidsAreRefused)
{
    ExpectEntries({"a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01b", "a\tb", "a\x1F"}, false);
    // Korean whose trail bytes are ASCII letters, and punctuation Windows takes.
    ExpectEntries({"\xB0\x41\xB0\x7A", "a+b=c,d;e[f]g{h}'~!@#$%^&()\x7F"}, true);
}

TEST(PathRules, ListsWithPathsThatDifferOnlyInCaseAreRefused)
{
    const std::size_t NONE = std::string::npos;
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"data", "a.bin"}, {"data", "b.bin"}, {"DATA", "A.bin"}})), 2u);
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"/data/", "a.bin"}, {"./Data", "a.bin"}})), 1u);
    // One file named the same way twice, or through "/" and "." parts.
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"data", "a.bin"}, {"/data/", "a.bin"}, {"./data", "a.bin"}})), NONE);
    // Two Korean characters whose trail bytes read as "A" and "a".
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"", "\xB0\x41"}, {"", "\xB0\x61"}})), NONE);
    // Letters of CP949 that have case: full-width Latin, Greek, Cyrillic,
    // Roman numerals, Latin with strokes and ligatures.
    const std::pair<const char*, const char*> letters[] = {
        {"Ａ", "ａ"}, {"Ｚ", "ｚ"}, {"Σ", "σ"}, {"Ж", "ж"}, {"Ё", "ё"}, {"Ⅳ", "ⅳ"},
        {"Æ", "æ"}, {"Ð", "ð"}, {"Ŀ", "ŀ"}, {"Œ", "œ"}, {"Ŋ", "ŋ"},
    };
    for (const auto& [upper, lower] : letters) {
        const std::string a = orvanta::Utf8ToCp949(upper), b = orvanta::Utf8ToCp949(lower);
        EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"", a + ".bin"}, {"", b + ".bin"}})), 1u) << upper;
        EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"", a + ".bin"}, {"", "\xC7\xD1.bin"}})), NONE) << upper;
    }
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"ok", "fine"}, {"..", "x"}, {"OK", "FINE"}})), 1u);
}

TEST(PathRules, ListsWithPathsPastWindowsLimitAreRefused)
{
    const std::size_t NONE = std::string::npos;
    const std::size_t nGame = orvanta::TYPICAL_GAME_FOLDER.size();
    const std::size_t nFolder = orvanta::MAX_FOLDER_PATH - nGame;
    // A folder at the limit holds a short file; one more character is too many.
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{std::string(nFolder, 'd'), "a"}})), NONE);
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"x", "a"}, {std::string(nFolder + 1, 'd') + "/", "a"}})), 1u);
    // The file: folder, separator and name.
    const std::size_t nName = orvanta::MAX_FILE_PATH - nGame - 2;
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"d", std::string(nName, 'n')}})), NONE);
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"d", std::string(nName + 1, 'n')}})), 0u);
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{"", std::string(nName + 1, 'n')}})), NONE);
    // A Korean character counts one, against the game folder given.
    std::string korean;
    for (int i = 0; i < 47; ++i)
        korean += "\xC7\xD1";
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{korean, "a"}}), 200), NONE);
    EXPECT_EQ(orvanta::FindUnsafeEntry(List({{korean + "\xC7\xD1", "a"}}), 200), 0u);
}

// What a release folder may hold: the publisher's tools refuse these
// names and contents, and nothing a game ships beside them.
TEST(PathRules, ReleaseFolderRulesRefuseOnlyWhatTheyName)
{
    std::string wire;
    EXPECT_EQ(orvanta::ToWireText("\xEA\xB3\xB5\xEC\xA7\x80", 256, &wire), orvanta::WireTextFault::NONE);
    EXPECT_EQ(wire, orvanta::Utf8ToCp949("\xEA\xB3\xB5\xEC\xA7\x80"));
    for (const char* notUtf8 : {"\xff", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_EQ(orvanta::ToWireText(notUtf8, 256, &wire), orvanta::WireTextFault::NOT_UTF8) << notUtf8;
    EXPECT_EQ(orvanta::ToWireText("\xF0\x9F\x98\x80", 256, &wire), orvanta::WireTextFault::NO_CP949);
    EXPECT_EQ(orvanta::ToWireText(std::string(50, 'u'), 50, &wire), orvanta::WireTextFault::TOO_LONG);

    for (const char* name : {"a.bin.zpatch.tmp", ".orvanta-release.sig.Ab12Cd", ".orvanta-0123456789abcdef.part",
                             ".orvanta-0123456789abcdef.zpatch"})
        EXPECT_TRUE(orvanta::IsTemporaryFileName(name)) << name;
    for (const char* name : {"a.tmp", ".orvanta-release.sig", ".orvanta-notes.part", "patch.zpatch"})
        EXPECT_FALSE(orvanta::IsTemporaryFileName(name)) << name;

    const std::string hex(32, 'a');
    EXPECT_TRUE(orvanta::IsUnboundPatchFileName("a.bin." + hex + ".zpatch"));
    EXPECT_FALSE(orvanta::IsUnboundPatchFileName("a.bin." + hex + "." + hex + ".zpatch"));

    EXPECT_TRUE(orvanta::LooksLikePrivateKey("Bag Attributes\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nMC4"));
    EXPECT_TRUE(orvanta::LooksLikePrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\r\n"));
    EXPECT_FALSE(orvanta::LooksLikePrivateKey("-----BEGIN PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\n"));
    EXPECT_FALSE(orvanta::LooksLikePrivateKey("keep your PRIVATE KEY----- safe"));
}

TEST(PathRules, FoldersAreMadeShallowestFirst)
{
    using Steps = std::vector<std::string>;
    EXPECT_EQ(orvanta::FolderSteps(""), Steps{""});
    EXPECT_EQ(orvanta::FolderSteps("data"), Steps{"data"});
    EXPECT_EQ(orvanta::FolderSteps("data/map"), (Steps{"data", "data/map"}));
    EXPECT_EQ(orvanta::FolderSteps("/a/b"), (Steps{"/a", "/a/b"}));
    EXPECT_EQ(orvanta::FolderSteps("a/b/"), (Steps{"a", "a/b", "a/b/"}));
    EXPECT_EQ(orvanta::FolderSteps("/"), Steps{"/"});
}

TEST(PathRules, RemotePathJoinsFolderAndName)
{
    EXPECT_EQ(orvanta::RemotePath("", "a.bin"), "/a.bin");
    EXPECT_EQ(orvanta::RemotePath("data/map", "a.bin"), "data/map/a.bin");
    EXPECT_EQ(orvanta::RemotePath("data/map/", "a.bin"), "data/map/a.bin");
    EXPECT_EQ(orvanta::RemotePath("/a/b", "c.bin"), "/a/b/c.bin");
}

TEST(PathRules, UrlPathKeepsEveryByteOfTheServerPath)
{
    EXPECT_EQ(orvanta::EncodeFtpUrlPath("data/map/a.bin"), "data/map/a.bin");
    EXPECT_EQ(orvanta::EncodeFtpUrlPath("/a.bin"), "%2Fa.bin");
    EXPECT_EQ(orvanta::EncodeFtpUrlPath("/a/b c.bin"), "%2Fa/b%20c.bin");
    EXPECT_EQ(orvanta::EncodeFtpUrlPath("\xC7\xD1/x?#%;.bin"), "%C7%D1/x%3F%23%25%3B.bin");
    EXPECT_EQ(orvanta::EncodeFtpUrlPath(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(orvanta::EncodeFtpUrlPath("Az09-._~"), "Az09-._~");
}

TEST(PathRules, HostsThatCanStandInAUrl)
{
    EXPECT_TRUE(orvanta::IsUrlHost("127.0.0.1"));
    EXPECT_TRUE(orvanta::IsUrlHost("ftp.example-one.com"));
    EXPECT_TRUE(orvanta::IsUrlHost("::1"));
    EXPECT_TRUE(orvanta::IsUrlHost("fe80::1:2"));
    EXPECT_FALSE(orvanta::IsUrlHost(""));
    EXPECT_FALSE(orvanta::IsUrlHost("host/path"));
    EXPECT_FALSE(orvanta::IsUrlHost("user@host"));
    EXPECT_FALSE(orvanta::IsUrlHost("host:21"));  // not a v6 literal: 'h' is no hex digit
    EXPECT_FALSE(orvanta::IsUrlHost("a b"));
    EXPECT_FALSE(orvanta::IsUrlHost(std::string(254, 'a')));
}

TEST(PathRules, HostAndPort)
{
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"ftp.example.com", "ftp.example.com", 21},
        {"10.0.0.5:2121", "10.0.0.5", 2121},
        {"10.0.0.5:65535", "10.0.0.5", 65535},
        {"[::1]:2100", "::1", 2100},
        {"[fe80::2]", "fe80::2", 21},
        {"::1", "::1", 21},
        {"", "", 21},
        {"host:", "host:", 21},
        {"host:0", "host:0", 21},
        {"host:65536", "host:65536", 21},
        {"host:12ab", "host:12ab", 21},
        {"host:+21", "host:+21", 21},
        {"[::1", "[::1", 21},
        {"[::1]x", "[::1]x", 21},
    };
    for (const auto& c : cases) {
        const orvanta::HostPort parsed = orvanta::SplitHostPort(c.text);
        EXPECT_EQ(parsed.host, c.host) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
#ifndef ORVANTA_CORE_ONLY
        const FtpEndpoint endpoint = ParseFtpEndpoint(c.text);  // as the session reads FtpInfo::host
        EXPECT_EQ(endpoint.host, c.host) << c.text;
        EXPECT_EQ(endpoint.port, c.port) << c.text;
#endif
    }
}

} // namespace

// A big file in ranges: the record merges what arrives, tells the prefix
// that can be hashed, and after a kill gives back only what is missing,
// never for another size or version of the file, nor from a record cut
// short.
TEST(Segments, RecordResumesOnlyItsOwnFile)
{
    using orvanta::ByteRange;
    using orvanta::CRangeRecord;
    CRangeRecord record(100);
    record.Add({50, 60});
    record.Add({10, 20});
    record.Add({55, 200});  // clipped to the file
    EXPECT_EQ(record.Prefix(), 0u);
    EXPECT_EQ(record.Missing(), (std::vector<ByteRange>{{0, 10}, {20, 50}}));
    record.Add({0, 10});
    record.Add({20, 50});
    EXPECT_EQ(record.Ranges(), (std::vector<ByteRange>{{0, 100}}));
    EXPECT_TRUE(record.Complete());

    orvanta::Sha256Digest target{};
    target[0] = 7;
    CRangeRecord half(1000);
    half.Add({0, 300});
    half.Add({500, 700});
    const std::string text = half.Serialize(target);
    const auto back = CRangeRecord::Parse(text, 1000, target);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Ranges(), half.Ranges());
    EXPECT_EQ(back->Received(), 500u);
    orvanta::Sha256Digest other = target;
    other[31] = 1;
    EXPECT_FALSE(CRangeRecord::Parse(text, 1001, target)) << "another size";
    EXPECT_FALSE(CRangeRecord::Parse(text, 1000, other)) << "another version";
    EXPECT_FALSE(CRangeRecord::Parse(text.substr(0, text.size() - 1), 1000, target)) << "cut short";
    const std::string head = text.substr(0, text.find("0 300"));
    for (const char* bad : {"5 5\n", "7 1001\n", "x 9\n", "1  9\n", "-1 9\n", "1 9 9\n"})
        EXPECT_FALSE(CRangeRecord::Parse(head + bad, 1000, target)) << bad;
    std::string many = CRangeRecord(1u << 20).Serialize(target);
    for (std::size_t i = 0; i <= orvanta::MAX_RECORD_RANGES; ++i)
        many += std::to_string(i * 2) + " " + std::to_string(i * 2 + 1) + "\n";
    EXPECT_FALSE(CRangeRecord::Parse(many, 1u << 20, target));
}
