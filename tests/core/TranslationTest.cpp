// The language table: lookups with fallback, whole-document translation, and a lint of
// the embedded table that ships with the program.

#include <algorithm>
#include <iterator>
#include <map>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/EmbeddedResource.h"
#include "core/Translation.h"

namespace {
// A small table with one trap per entry: mixed tabs and blanks, trailing blanks, an escaped line
// break, an empty text, a duplicate key, a block with CRLF line ends, and two blocks whose codes
// differ only in case. A line without "=" names the language of the lines after it.
const char kFixture[] =
    "EN-US\n"
    "USE_MENU_ITEM\t\t\t= Use this device\n"
    "DEVICE_IN_USE_MENU_ITEM\t= In use elsewhere...\n"
    "TWO_LINES_MSG \t = First\\nSecond\\tTabbed  \n"
    "ONLY_ENGLISH\t= English only\n"
    "EMPTY_IN_DE\t= Fallback text\n"
    "DUP\t= first\n"
    "DUP\t= second\n"
    "\n"
    "DE-DE\r\n"
    "USE_MENU_ITEM\t= Dieses Gerät verwenden\r\n"
    "EMPTY_IN_DE\t=\n"
    "\n"
    "de-de\n"
    "USE_MENU_ITEM\t= lower-case block\n";

// The table and the current language are shared by the whole process. A test that replaces them
// has to put them back, or later tests in the same run would look up their texts in this fixture.
class TranslationFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLanguage = currentLanguage();
        setTranslationTableForTesting(wxString::FromUTF8(kFixture));
    }
    void TearDown() override
    {
        setTranslationTableForTesting(wxString());
        setCurrentLanguage(savedLanguage);
    }
    wxString savedLanguage;
};
}

TEST_F(TranslationFixture, TranslateFallsBackToEnglishThenToTheKey)
{
    // For EMPTY_IN_DE the German text is empty, so the English "Fallback text" is used. With
    // "xx-xx" there is no block, so English answers directly. A key unknown in English too comes
    // back unchanged, which lets plain text pass through translate.
    struct Case { const char* language; const char* key; const char* text; };
    const Case cases[] = {
        {"DE-DE", "USE_MENU_ITEM", "Dieses Gerät verwenden"},
        {"DE-DE", "ONLY_ENGLISH", "English only"},
        {"DE-DE", "EMPTY_IN_DE", "Fallback text"},            // an empty text falls back too
        {"de-de", "USE_MENU_ITEM", "lower-case block"},       // codes are case-sensitive
        {"xx-xx", "USE_MENU_ITEM", "Use this device"},
        {"EN-US", "Not a key at all.", "Not a key at all."},
        {"EN-US", "DUP", "first"},
        {"EN-US", "TWO_LINES_MSG", "First\nSecond\\tTabbed"},  // "\t" stays two characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        setCurrentLanguage(wxString::FromUTF8(c.language));
        EXPECT_EQ(translate(wxString::FromUTF8(c.key)), wxString::FromUTF8(c.text));
    }
    // Unlike translate, this lookup stays within the given language and returns an empty text when
    // the key is missing there.
    EXPECT_EQ(lookupTranslation("ONLY_ENGLISH", "DE-DE"), "");
}

TEST_F(TranslationFixture, LoadTranslationReplacesKeysInTableOrder)
{
    const wxString doc = "<label>USE_MENU_ITEM</label><label>ONLY_ENGLISH</label><x>TWO_LINES_MSG</x>";
    // A document pass uses one language only, so ONLY_ENGLISH and TWO_LINES_MSG, which have no
    // German text, stay in the document as keys.
    const wxString german = loadTranslation(doc, "DE-DE");
    EXPECT_EQ(german, wxString::FromUTF8("<label>Dieses Gerät verwenden</label><label>ONLY_ENGLISH</label><x>TWO_LINES_MSG</x>"));
    // A second pass in English fills the keys the first one left. This is how a whole document
    // gets its fallback: the chosen language first, then English.
    EXPECT_EQ(loadTranslation(german, "EN-US"),
              wxString::FromUTF8("<label>Dieses Gerät verwenden</label><label>English only</label><x>First\nSecond\\tTabbed</x>"));
    // The shorter key comes first and is replaced inside the longer one.
    EXPECT_EQ(loadTranslation("DEVICE_IN_USE_MENU_ITEM", "EN-US"), "DEVICE_IN_Use this device");
    EXPECT_EQ(loadTranslation(doc, "FR-FR"), doc);
}

// The shipped table.
namespace {
// number counts the lines of the whole table from 1, blank lines and headers included, so a
// failure message points to the place in the table.
struct Line { std::string key, text; int number; };
// Parses the table independently of the translation code and keeps duplicates and the order of
// entries, which a plain lookup by key would hide. Blocks with the same name are joined.
std::map<std::string, std::vector<Line>> readShippedTable()
{
    std::map<std::string, std::vector<Line>> blocks;
    const std::string text(getEmbeddedResource("language.txt").utf8_str());
    // The pointer stays valid while further blocks are added, because inserting into a std::map
    // does not move its elements.
    std::vector<Line>* current = nullptr;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        // The last line may lack a line break. find then gives npos, the rest of the text is
        // taken, and pos is set to the end so that the loop stops.
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        ++number;
        // The first "=" divides the line, so a later one belongs to the text.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // A blank line closes the block. Entries after it are skipped until the next header,
            // so a stray blank line inside a block shows up as missing keys.
            current = line.empty() ? nullptr : &blocks[line];
            continue;
        }
        // For a text of blanks only, the first erase removes everything. The second search then
        // gives npos, and npos + 1 is 0, which is a valid position in the empty string. A carriage
        // return is not removed.
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        if (current)
            current->push_back({trim(line.substr(0, eq)), trim(line.substr(eq + 1)), number});
    }
    return blocks;
}

// The printf conversions of a text, in order ("%s", "%04x", "%%" ...).
std::vector<std::string> placeholders(const std::string& text)
{
    // "%s: %04x %%" gives "%s", "%04x" and "%%". The inner loop skips flags, width, precision and
    // length, and the next character is taken as the conversion. A blank counts as a flag, so "5%
    // off" yields "% o".
    std::vector<std::string> out;
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i)) {
        size_t j = i + 1;
        while (j < text.size() && std::strchr("-+ #0123456789.lh", text[j]))
            ++j;
        if (j < text.size())
            ++j;  // the conversion character
        out.push_back(text.substr(i, j - i));
        // The search resumes behind the conversion. Starting one character after the "%" would
        // count the second half of "%%" as another placeholder.
        i = j;
    }
    return out;
}

// A key has 1 to 40 characters, begins with a capital letter and continues with capitals, digits
// and underscores. The emptiness test must come first, since key[0] is examined after it.
bool isKeyForm(const std::string& key)
{
    if (key.empty() || key.size() > 40 || key[0] < 'A' || key[0] > 'Z')
        return false;
    return key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}
}

TEST(LanguageTable, ShippedTableIsConsistent)
{
    const auto blocks = readShippedTable();
    // Comparing the line break as well rules out a byte order mark before the first header and a
    // carriage return after it.
    ASSERT_TRUE(getEmbeddedResource("language.txt").StartsWith("EN-US\n"));
    ASSERT_TRUE(blocks.count("EN-US"));
    ASSERT_GE(blocks.size(), 2u) << "a second language exercises the fallback";
    std::map<std::string, std::string> english;
    for (const Line& l : blocks.at("EN-US"))
        english[l.key] = l.text;

    // Drawn directly on a canvas, never placed into a window resource.
    const std::set<std::string> notInResources = {"LATENCY_GRAPH_TITLE"};
    for (const auto& [code, lines] : blocks) {
        std::set<std::string> seen;
        for (const Line& l : lines) {
            SCOPED_TRACE(code + " line " + std::to_string(l.number) + " " + l.key);
            EXPECT_TRUE(isKeyForm(l.key));
            // insert reports false for a key already in the set. Lookups use the first of two
            // equal keys, so a second entry would have no effect.
            EXPECT_TRUE(seen.insert(l.key).second) << "duplicate key";
            EXPECT_FALSE(l.text.empty());
            if (code != "EN-US") {
                // ASSERT ends the test here, so the english[l.key] below never adds an empty entry
                // for an unknown key.
                ASSERT_TRUE(english.count(l.key)) << "key missing from EN-US";
                // The order counts too: the same arguments are formatted in whichever language is
                // active, so swapping "%s" and "%d" in a translation would mismatch them.
                EXPECT_EQ(placeholders(l.text), placeholders(english[l.key])) << "placeholders differ";
            }
            if (!notInResources.count(l.key)) {
                // Window resources are XML in which "_" marks a mnemonic.
                EXPECT_EQ(l.text.find_first_of("&<_"), std::string::npos) << l.text;
            }
        }
    }
}

// Every language the program offers has a block with every English key; a key added in
// English without its translations fails here.
TEST(LanguageTable, EveryOfferedLanguageIsComplete)
{
    const auto blocks = readShippedTable();
    std::set<std::string> offered;
    for (const wxString& code : offeredLanguages())
        offered.insert(code.ToStdString());
    std::set<std::string> present;
    for (const auto& entry : blocks)
        present.insert(entry.first);
    // Set equality works in both directions: it catches an offered language without a block and a
    // block for a language that is not offered.
    EXPECT_EQ(present, offered);
    std::set<std::string> english;
    for (const Line& l : blocks.at("EN-US"))
        english.insert(l.key);
    for (const auto& [code, lines] : blocks) {
        std::set<std::string> keys;
        for (const Line& l : lines)
            keys.insert(l.key);
        std::vector<std::string> missing;
        // set_difference needs sorted ranges, which std::set provides. It finds English keys
        // absent from the block; keys foreign to English are the business of the consistency test.
        std::set_difference(english.begin(), english.end(), keys.begin(), keys.end(), std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << code << " lacks " << missing.size() << " keys, the first "
                                     << (missing.empty() ? "" : missing.front());
    }
}

TEST(LanguageTable, KeysInsideLongerKeysComeOnlyWhereDocumentsDoNotUseTheLongerOne)
{
    // loadTranslation replaces in table order, so a key that is part of a later key
    // breaks the later one; only these later keys are never used in documents.
    const std::set<std::pair<std::string, std::string>> known = {
        {"USE_MENU_ITEM", "DEVICE_IN_USE_MENU_ITEM"},
        {"INSTALL_SERVICE_TEXT", "UNINSTALL_SERVICE_TEXT"},
    };
    const auto lines = readShippedTable().at("EN-US");
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only later lines are compared. A longer key that stands first is already replaced when
        // the shorter one gets its turn, so that order does no harm.
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j].key.find(lines[i].key) != std::string::npos) {
                EXPECT_TRUE(known.count({lines[i].key, lines[j].key})) << lines[i].key << " breaks " << lines[j].key;
            }
        }
    }
}

TEST(LanguageTable, EnglishTextsTheProgramDependsOn)
{
    const wxString saved = currentLanguage();
    // No block has this code, so translate falls back to English whatever language was active
    // before. The checks do not stop the test, so the saved language is restored at the end.
    setCurrentLanguage("xx-xx");
    EXPECT_EQ(translate("TREE_ROOT_LABEL"), "USB Servers");
    EXPECT_EQ(translate("LOGFILE_OPEN_ERROR_MSG"), "The log file %s cannot be opened (%s)");
    EXPECT_EQ(translate("QUIT_WHILE_USING_MSG"), "You are currently using USB devices.\n\nAre you sure you want to quit?");
    setCurrentLanguage("DE-DE");
    EXPECT_EQ(translate("EXIT_MENU_ITEM"), "Beenden");
    EXPECT_EQ(translate("RENAME_SERVER_MSG"), wxString::FromUTF8("Bitte geben Sie einen Namen für diesen USB-Server ein"));
    setCurrentLanguage(saved);
}

TEST(EmbeddedResources, ServedByExactName)
{
    EXPECT_TRUE(getEmbeddedResource("Language.txt").empty());
    EXPECT_TRUE(getEmbeddedResource("nothing.svg").empty());
    EXPECT_FALSE(getEmbeddedResource("license.txt").empty());

    const wxString png = getEmbeddedResource("usb.png");
    // A binary resource travels in a wxString with one character per byte. ISO 8859-1 maps the
    // characters 0 to 255 to the same byte values, so this conversion recovers the original bytes.
    const wxScopedCharBuffer bytes = png.mb_str(wxConvISO8859_1);
    ASSERT_GT(bytes.length(), 8u);
    EXPECT_EQ(std::string(bytes.data(), 8), std::string("\x89PNG\r\n\x1a\n", 8));

    for (const char* svg : {"bullet_red.svg", "bullet_orange.svg", "bullet_green.svg", "lock_yellow.svg", "star.svg",
                            "webcam.svg", "hub.svg", "sign-error-icon.svg", "sign-warning-icon.svg",
                            "sign-info-icon.svg"}) {
        SCOPED_TRACE(svg);
        // The text has to begin with the element itself; an XML declaration or a comment before it
        // would fail here.
        EXPECT_TRUE(getEmbeddedResource(svg).StartsWith("<svg"));
    }
}
