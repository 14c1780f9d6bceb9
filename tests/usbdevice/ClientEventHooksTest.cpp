/*
 * Checks the text handling behind client hooks: building settings keys under "/Events/", turning a
 * custom event text into an action, and splitting a "name=command" definition into key and
 * command. The three steps chain together: a text classified as EditHook comes back with its
 * placeholders filled in, and has the form that parseHookDefinition takes. The tests need no event
 * loop and no settings store, since each result is a returned value.
 */
#include <gtest/gtest.h>

#include "usbdevice/ClientEventHooks.h"

using namespace clienthooks;

TEST(ClientEventHooksTest, KeysInTheOrderTheyAreTried)
{
    // Keys go from narrow to broad: this device at this address on this server, then the vendor
    // and product on whatever server, then the server alone. Vendor and product are padded to four
    // lowercase hex digits, so 0x51 becomes 0051, while the address is unsigned decimal, so
    // 4294967295 does not turn into -1.
    auto keys = hookKeys(HookKind::BeforeBind, 0x0951, 0x1666, 5, "S1");
    EXPECT_EQ(keys[0], "/Events/onClientBeforeBind.0951.1666.5.S1");
    EXPECT_EQ(keys[1], "/Events/onClientBeforeBind.0951.1666");
    EXPECT_EQ(keys[2], "/Events/onClientBeforeBind.S1");

    EXPECT_EQ(hookKeys(HookKind::AfterBind, 0x51, 0xABCD, 7, "hub|eth0")[0], "/Events/onClientAfterBind.0051.abcd.7.hub|eth0");
    EXPECT_EQ(hookKeys(HookKind::BeforeUnbind, 0x51, 1, 7, "S1")[1], "/Events/onClientBeforeUnbind.0051.0001");
    EXPECT_EQ(hookKeys(HookKind::AfterUnbind, 1, 1, 7, "S1")[2], "/Events/onClientAfterUnbind.S1");
    EXPECT_EQ(formatEventKey("onClientAfterUnbind", 0xFFFF, 0, 4294967295u, "S"),
              "/Events/onClientAfterUnbind.ffff.0000.4294967295.S");

    EXPECT_TRUE(runsEveryHook(HookKind::BeforeBind));
    EXPECT_FALSE(runsEveryHook(HookKind::AfterBind));
    EXPECT_FALSE(runsEveryHook(HookKind::BeforeUnbind));
    EXPECT_FALSE(runsEveryHook(HookKind::AfterUnbind));
}

TEST(ClientEventHooksTest, CustomEventTexts)
{
    // Command words match in exact letter case, so "Port=on" is not a port command and goes to the
    // server as typed. Vendor and product are filled in for both outcomes that keep a text, but
    // $ADDRESS$ and $SERVER_SERIAL$ only in hook definitions. The serial matters only where it is
    // inserted: "a;reboot" drops the text that uses it and leaves the last row alone.
    struct Case {
        const char* text;
        const char* serial;
        CustomAction action;
        const char* result;
    } cases[] = {
        {"power_cycle_port", "S1", CustomAction::PowerCyclePort, ""},
        {"claim_port", "S1", CustomAction::ClaimPort, ""},
        {"release_port", "S1", CustomAction::ReleasePort, ""},
        {"autoprobe_off", "S1", CustomAction::AutoprobeOff, ""},
        {"autoprobe_on", "S1", CustomAction::AutoprobeOn, ""},
        {"port=on", "S1", CustomAction::PortOn, ""},
        {"port=off", "S1", CustomAction::PortOff, ""},
        {"Port=on", "S1", CustomAction::SendToServer, "Port=on"},
        {"Power_Cycle_Port", "S1", CustomAction::SendToServer, "Power_Cycle_Port"},
        {"led $VENDOR_ID$:$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$", "S1", CustomAction::SendToServer,
         "led 0951:1666 $ADDRESS$ $SERVER_SERIAL$"},
        {"onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=logger up", "S1", CustomAction::EditHook,
         "onclientafterbind.0951.1666=logger up"},
        {"onClientBeforeBind.$SERVER_SERIAL$=touch /tmp/$ADDRESS$.$SERVER_SERIAL$", "QX-1_2.3", CustomAction::EditHook,
         "onClientBeforeBind.QX-1_2.3=touch /tmp/5.QX-1_2.3"},
        {"onClientBeforeBind.$SERVER_SERIAL$=x", "a b", CustomAction::Drop, nullptr},
        {"onClientBeforeBind.x=echo $SERVER_SERIAL$", "a;reboot", CustomAction::Drop, nullptr},
        {"onClientBeforeBind.x=echo $SERVER_SERIAL$", "$(id)", CustomAction::Drop, nullptr},
        {"onClientBeforeBind.x=echo hi", "a;reboot", CustomAction::EditHook, "onClientBeforeBind.x=echo hi"},
    };
    for (const Case& c : cases) {
        CustomEventResult r = classifyCustomEvent(c.text, 0x0951, 0x1666, 5, c.serial);
        EXPECT_EQ(r.action, c.action) << c.text;
        // A null result marks a dropped text, for which only the action is compared.
        if (c.result) {
            EXPECT_EQ(r.text, c.result) << c.text;
        }
    }
}

TEST(ClientEventHooksTest, HookDefinitions)
{
    HookDefinition d = parseHookDefinition("onclientafterbind.0951.1666=logger up");
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.configKey, "/Events/onclientafterbind.0951.1666");  // letter case as typed
    EXPECT_EQ(d.command, "logger up");
    EXPECT_FALSE(d.remove);

    // REMOVE deletes a hook only in capitals; in lower case it is an ordinary command.
    d = parseHookDefinition("onClientAfterBind.0951.1666=REMOVE");
    ASSERT_TRUE(d.valid);
    EXPECT_TRUE(d.remove);
    d = parseHookDefinition("onClientAfterBind.0951.1666=remove");
    ASSERT_TRUE(d.valid);
    EXPECT_FALSE(d.remove);
    EXPECT_EQ(d.command, "remove");

    // The first equals sign ends the key, so a command may contain more of them.
    d = parseHookDefinition("onClientAfterBind.S1=a=b");
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.configKey, "/Events/onClientAfterBind.S1");
    EXPECT_EQ(d.command, "a=b");

    // Anything that would write outside "/Events/" is refused.
    for (const char* text : {"no equals sign", "General/AdminMode=1", "/General/AdminMode=1",
                             "onClientAfterBind/../../General/AdminMode=1", "onClient../x=1",
                             "onClientAfterBind.S1\\x=1", "onClient[General]=1", "onClientA\nB=1"})
        EXPECT_FALSE(parseHookDefinition(text).valid) << text;
}
