/*
 * Finds KVM texts by searching one built-in string: the language picks a section, the key picks a
 * line in it, and what follows the equals sign is the text. kvmLookupText works on whatever table
 * it is given and reports a miss by returning the key itself. kvmText relies on that signal to try
 * English next, so a text found in neither language shows up as its key name.
 */
#include "kvmip/manager/KvmTexts.h"

#include "core/Translation.h"

namespace {
// Sections follow one another: a line with the language code, then "KEY<TAB>=text"
// lines, an empty line between sections. A backslash followed by "n" in a text is a line break.
const char kKvmTextTable[] =
    "EN-US\n"
    "VIEW_MENU_ITEM\t\t=View\n"
    "STOP_VIEWING_MENU_ITEM\t\t=Stop Viewing\n"
    "EMULATOR_MENU_ITEM\t\t=Emulator\n"
    "UPDATE_EMULATOR_FIRMWARE_MENU_ITEM\t\t=Update Emulator Dongle Firmware...\n"
    "PLEASE_ENTER_TARGET_NICKNAME\t\t=Please enter a nickname for this target\n"
    "SETTINGS_LABEL\t\t=Settings\n"
    "IMAGE_FORMAT_LABEL\t\t=Image Format\n"
    "LOCK_ASPECT_RATIO_LABEL\t\t=Lock Aspect Ratio\n"
    "AUDIO_MENU_ITEM\t\t=Audio\n"
    "RENAME_MENU_ITEM\t\t=Rename...\n"
    "TAKE_SCREENSHOT_MENU_ITEM\t\t=Take Screenshot...\n"
    "AUDIO_OFF_MENU_ITEM\t\t=Off\n"
    "AUDIO_WHEN_ACTIVE_MENU_ITEM\t\t=When Active\n"
    "AUDIO_ALWAYS_MENU_ITEM\t\t=Always\n"
    "REMEMBER_LABEL\t\t=Remember\n"
    "RESOLUTION_LABEL\t\t=Resolution...\n"
    "SAVE_SCREENSHOT\t\t=Save Screenshot\n"
    "GROUPING_MENU_ITEM\t\t=Grouping\n"
    "GROUP_TOGETHER_MENU_ITEM\t\t=Group together...\n"
    "RENAME_GROUP_MENU_ITEM\t\t=Rename group...\n"
    "UNGROUP_MENU_ITEM\t\t=Ungroup\n"
    "ENTER_GROUP_NAME_LABEL\t\t=Please enter a name for this grouping\n"
    "ENTER_NEW_GROUP_NAME_LABEL\t\t=Please enter the new group name\n"
    "MOUSE_MODE_STR\t\t=Mouse Mode\n"
    "MOUSE_MODE_ABSOLUTE_STR\t\t=Absolute\n"
    "MOUSE_MODE_RELATIVE_STR\t\t=Relative\n"
    "SEND_CTRLALTDEL_STR\t\t=Send Ctrl-Alt-Del\n"
    "JIGGLE_STR\t\t=Keep Host Awake\n"
    "ATX_SHORT_PRESS_RESET_STR\t\t=Short Press Reset Button\n"
    "ATX_SHORT_PRESS_POWER_STR\t\t=Short Press Power Button\n"
    "ATX_LONG_PRESS_POWER_STR\t\t=Long Press Power Button\n"
    "ATX_STR\t\t=ATX\n"
    "NOT_SURE_ADAPTER_STR\t\t=Not sure what Key/Mouse Adapter to use, please right click and select Use on the adapter\n"
    "NOT_SURE_VIDEO_STR\t\t=Not sure what Video Adapter to use, please right click and select Use on the adapter\n"
    "RELATIVE_MOUSE_RELEASE_STR\t\t=(Relative mouse - CTRL+ALT%s to release)\n"
    "EMULATOR_LOST_CONTACT_STR\t\t=Lost contact with the Quorvex Emulator...\n"
    "SLEEPING_MOVE_MOUSE_STR\t\t=Sleeping (move the mouse to wake up...)\n"
    "\n"
    "ZH-CN\n"
    "VIEW_MENU_ITEM\t\t=查看被控端屏幕\n"
    "STOP_VIEWING_MENU_ITEM\t\t=停止查看\n"
    "EMULATOR_MENU_ITEM\t\t=键鼠同步器\n"
    "UPDATE_EMULATOR_FIRMWARE_MENU_ITEM\t\t=更新键鼠同步器固件\n"
    "PLEASE_ENTER_TARGET_NICKNAME\t\t=请输入为此被控端设置的名称\n"
    "SETTINGS_LABEL\t\t=视频设置\n"
    "IMAGE_FORMAT_LABEL\t\t=视频参数\n"
    "LOCK_ASPECT_RATIO_LABEL\t\t=锁定宽高比\n"
    "AUDIO_MENU_ITEM\t\t=音频设置\n"
    "RENAME_MENU_ITEM\t\t=重命名此被控端\n"
    "TAKE_SCREENSHOT_MENU_ITEM\t\t=截屏\n"
    "AUDIO_OFF_MENU_ITEM\t\t=关闭\n"
    "AUDIO_WHEN_ACTIVE_MENU_ITEM\t\t=活动时启用\n"
    "AUDIO_ALWAYS_MENU_ITEM\t\t=始终启用\n"
    "REMEMBER_LABEL\t\t=记住\n"
    "RESOLUTION_LABEL\t\t=视频设置\n"
    "SAVE_SCREENSHOT\t\t=保存屏幕图像\n"
    "GROUPING_MENU_ITEM\t\t=分组管理\n"
    "GROUP_TOGETHER_MENU_ITEM\t\t=将选中的设备分组\n"
    "RENAME_GROUP_MENU_ITEM\t\t=重命名此分组\n"
    "UNGROUP_MENU_ITEM\t\t=解散此分组\n"
    "ENTER_GROUP_NAME_LABEL\t\t=请输入为此分组设置的名称\n"
    "ENTER_NEW_GROUP_NAME_LABEL\t\t=请输入为此分组设置的新名称\n"
    "MOUSE_MODE_STR\t\t=鼠标模式\n"
    "MOUSE_MODE_ABSOLUTE_STR\t\t=绝对模式\n"
    "MOUSE_MODE_RELATIVE_STR\t\t=相对模式\n"
    "SEND_CTRLALTDEL_STR\t\t=发送 Ctrl-Alt-Del\n"
    "JIGGLE_STR\t\t=保持被控端唤醒\n"
    "NOT_SURE_ADAPTER_STR\t\t=无法确定使用哪个键鼠同步器，请同时选中视频采集卡和键鼠同步器进行分组使用\n"
    "NOT_SURE_VIDEO_STR\t\t=法确定使用哪个视频采集卡，请同时选中视频采集卡和键鼠同步器进行分组使用\n"
    "RELATIVE_MOUSE_RELEASE_STR\t\t=（相对模式 — 按 CTRL+ALT 释放）\n"
    "EMULATOR_LOST_CONTACT_STR\t\t=与键鼠同步器失去连接...\n"
    "SLEEPING_MOVE_MOUSE_STR\t\t=休眠中...（移动鼠标即可唤醒）\n";
}  // namespace

const char* kvmTextTable()
{
    return kKvmTextTable;
}

wxString kvmLookupText(const wxString& table, const wxString& language, const wxString& key)
{
    // The match is case-sensitive: "zh-cn" finds no section, and kvmText then falls back to
    // English.
    const int section = table.Find(language);
    // An empty language would match at position 0 and silently select whatever section comes
    // first.
    if (section == wxNOT_FOUND || language.empty() || key.empty())
        return key;
    // The rest runs to the end of the table, not to the end of the section, so the order of
    // sections matters. ZH-CN stands last: a key it lacks, such as ATX_STR, is not found here, and
    // kvmText takes the English text.
    const wxString rest = table.Mid(section);
    // The TAB after the key keeps a key that is the prefix of another from matching it.
    const int line = rest.Find("\n" + key + "\t");
    if (line == wxNOT_FOUND)
        return key;
    // Skips the line break matched in front of the key. That break keeps a key from matching the
    // tail of a longer one.
    const wxString fromKey = rest.Mid(line + 1);
    const int equals = fromKey.Find('=');
    if (equals == wxNOT_FOUND)
        return key;
    // The first equals sign ends the key part, so a text may contain further ones.
    const wxString afterEquals = fromKey.Mid(equals + 1);
    const int end = afterEquals.Find('\n');
    // A text counts only when a line break closes it, so the last line of a table needs one too.
    if (end == wxNOT_FOUND)
        return key;
    wxString text = afterEquals.Left(end);
    // Done after the line is cut out; a real line break put in earlier would have ended the text
    // too soon.
    text.Replace("\\n", "\n");
    return text;
}

wxString kvmText(const wxString& key, const wxString& language)
{
    // Converted once, on the first call, and shared by later ones. FromUTF8 is named because a
    // plain conversion may follow the locale and spoil the Chinese texts.
    static const wxString table = wxString::FromUTF8(kKvmTextTable);
    wxString text = kvmLookupText(table, language, key);
    // A result equal to the key means a miss. When the language already was EN-US, the second
    // search just gives the key again.
    if (text == key)
        text = kvmLookupText(table, "EN-US", key);
    return text;
}

wxString kvmText(const wxString& key)
{
    return kvmText(key, currentLanguage());
}
