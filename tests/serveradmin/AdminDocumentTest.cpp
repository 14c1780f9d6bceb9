// Plausibility test, translation of marked texts and the patches of old scripts.
#include <string>

#include <gtest/gtest.h>

#include "serveradmin/base/AdminDocument.h"

using namespace serveradmin;

namespace {
// The entries cover the table's edge cases: a key that also exists in the EN-GB section, a quoted
// key whose value has blanks around it, the same key twice, a key without a value, and a line
// behind the empty line that closes ZH-CN.
const std::string kLanguage =
    "header line\n"
    "EN-GB\n"
    "Reboot Server=wrong section\n"
    "\n"
    "ZH-CN\n"
    "Reboot Server=\xe9\x87\x8d\xe5\x90\xaf\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\n"
    "\"Do you want to reboot the server?\"=  \"\xe9\x87\x8d\xe5\x90\xaf\xef\xbc\x9f\"  \n"
    "&amp;Apply=first\n"
    "&amp;Apply=\xe5\xba\x94\xe7\x94\xa8\n"
    "Empty=\n"
    "standalone=\xe7\x8b\xac\xe7\xab\x8b\n"
    "\n"
    "Configure=after the end\n";
}

TEST(AdminDocument, XmlMarkerWithinSize)
{
    const std::string s = "abcxml";
    // The marker fills the last three of six bytes. With size 5 the final letter is still in
    // memory but outside the given range, so it must not count.
    EXPECT_TRUE(containsXmlMarker(reinterpret_cast<const uint8_t*>(s.data()), 6));
    EXPECT_FALSE(containsXmlMarker(reinterpret_cast<const uint8_t*>(s.data()), 5));
    EXPECT_FALSE(containsXmlMarker(reinterpret_cast<const uint8_t*>(s.data()), 0));
}

TEST(AdminDocument, LanguageSection)
{
    auto t = languageSection(kLanguage, "ZH-CN");
    EXPECT_EQ(t["&amp;Apply"], "\xe5\xba\x94\xe7\x94\xa8");  // the last line wins
    // The blanks around the value are cut, while the quotes stay part of both key and value. That
    // lets a quoted script string be replaced whole.
    EXPECT_EQ(t["\"Do you want to reboot the server?\""], "\"\xe9\x87\x8d\xe5\x90\xaf\xef\xbc\x9f\"");
    EXPECT_EQ(t.count("Configure"), 0u);  // after the empty line that ends the section
    EXPECT_TRUE(languageSection(kLanguage, "EN-US").empty());
}

TEST(AdminDocument, TranslatesMarkedTexts)
{
    // The labels show one translated text, one without an entry, one with an empty value and one
    // with an entity. The second and third must keep their original text. The CDATA part holds a
    // message box text and a compared string, whose quotes must survive.
    const std::string doc =
        "<label>Reboot Server</label><label>Unknown</label><label>Empty</label><label>&amp;Apply</label>"
        "<![CDATA[ if (YesNoMsgBox(\"Do you want to reboot the server?\")) { } if (value == \"standalone\") {} ]]>";
    const std::string zh = translateDocument(kLanguage, doc, "ZH-CN");
    EXPECT_EQ(zh,
              "<label>\xe9\x87\x8d\xe5\x90\xaf\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8</label><label>Unknown</label>"
              "<label>Empty</label><label>\xe5\xba\x94\xe7\x94\xa8</label>"
              "<![CDATA[ if (YesNoMsgBox(\"\xe9\x87\x8d\xe5\x90\xaf\xef\xbc\x9f\")) { } if (value == "
              "\"\xe7\x8b\xac\xe7\xab\x8b\") {} ]]>");
    // There is no EN-US section, so the table is empty and the document comes back unchanged.
    EXPECT_EQ(translateDocument(kLanguage, doc, "EN-US"), doc);
    // An opening delimiter without a closing one ends the pass.
    EXPECT_EQ(translateMarkedText(kLanguage, "<label>Reboot Server", "<label>", "</label>", "ZH-CN"),
              "<label>Reboot Server");
    // The pass goes on behind each replaced text, so a second label is translated too, and the
    // text outside the delimiters stays as it is.
    EXPECT_EQ(translateMarkedText(kLanguage, "x<label>standalone</label>y<label>standalone</label>", "<label>",
                                  "</label>", "ZH-CN"),
              "x<label>\xe7\x8b\xac\xe7\xab\x8b</label>y<label>\xe7\x8b\xac\xe7\xab\x8b</label>");
}

TEST(AdminDocument, PatchesOldScripts)
{
    // The replacement is textual and line by line: both multiplication lines turn into the same
    // declaration, which is why it appears twice in the expected text.
    EXPECT_EQ(patchOldScripts("var freeSpace = to_int(result);\nfreeSpace *= 1024;\nfreeSpace *= 1024;\n"
                              "RemoteExec(\"sysupgrade /tmp/firmware.bin\")"),
              "var freeSpaceInt = to_int(result);\nvar freeSpace = freeSpaceInt * 1024ull;\n"
              "var freeSpace = freeSpaceInt * 1024ull;\nRemoteExec(\"sysupgrade -F /tmp/firmware.bin\")");
    EXPECT_EQ(patchOldScripts("unchanged"), "unchanged");
}
