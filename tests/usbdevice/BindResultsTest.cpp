/*
 * Checks planBindFailure, which turns a failed bind's result code, the device's rules and whether
 * a password is saved into a reaction and two switch-off flags, against a table of cases.
 */
#include <gtest/gtest.h>

#include "usbdevice/BindResults.h"

namespace {
using R = BindFailureReaction;
// Values go from the narrowest rule to the widest; an empty string stands for a rule that is not
// set.
RuleValues rules(const char* devicePort, const char* device, const char* port, const char* server, const char* all)
{
    return RuleValues {devicePort, device, port, server, all};
}
}

TEST(BindResultsTest, ReactionTable)
{
    const RuleValues none = rules("", "", "", "", "");
    // One rule is on beside one that is explicitly "0", so a rule that is off must not cancel one
    // that is on.
    const RuleValues deviceOnly = rules("", "1", "0", "", "");
    const RuleValues allOn = rules("", "", "", "", "1");
    const RuleValues serverOn = rules("", "", "", "1", "");
    // Only the exact text "1" switches a rule on: with these five near misses, result 1 ends in
    // the error box instead of a silent retry.
    const RuleValues notQuiteOn = rules("true", "yes", " 1", "01", "on");
    // Rows differ in one input where possible, to show what decides. For result 6 under a device
    // rule, a saved password keeps the rules, and without one both flags are set. For result 4, a
    // server or all rule turns the box into a log entry, and only the device flag is set. With
    // found false, even the rule for all does not count.
    struct Case {
        const char* name;
        int result;
        bool found;
        RuleValues rules;
        bool saved;
        R reaction;
        bool offDevice, offServer;
    } cases[] = {
        {"1 auto-used retries silently", 1, true, deviceOnly, false, R::RetryLater, false, false},
        {"1 auto-used by all retries", 1, true, allOn, true, R::RetryLater, false, false},
        {"1 not auto-used shows the error", 1, true, none, false, R::ErrorBox, false, false},
        {"1 rules that are not exactly 1 are off", 1, true, notQuiteOn, false, R::ErrorBox, false, false},
        {"1 device missing is not auto-used", 1, false, allOn, false, R::ErrorBox, false, false},
        {"4 device rule: device rules off, box", 4, true, deviceOnly, false, R::NotAuthorisedBox, true, false},
        {"4 all on: log only", 4, true, allOn, false, R::NotAuthorisedLog, true, false},
        {"4 server on: log only", 4, true, serverOn, false, R::NotAuthorisedLog, true, false},
        {"4 not auto-used: box, no rules", 4, true, none, false, R::NotAuthorisedBox, false, false},
        {"4 device missing: box", 4, false, allOn, false, R::NotAuthorisedBox, false, false},
        {"6 auto-used nothing saved: all off, ask", 6, true, deviceOnly, false, R::PasswordStep, true, true},
        {"6 auto-used with saved: rules stay", 6, true, deviceOnly, true, R::PasswordStep, false, false},
        {"7 auto-used with saved: rules stay", 7, true, allOn, true, R::PasswordStep, false, false},
        {"7 auto-used nothing saved: all off", 7, true, allOn, false, R::PasswordStep, true, true},
        {"6 not auto-used", 6, true, none, false, R::PasswordStep, false, false},
        {"8 not auto-used: nothing", 8, true, none, false, R::Nothing, false, false},
        {"8 auto-used: rules off, nothing shown", 8, true, deviceOnly, false, R::Nothing, true, true},
        {"other result auto-used: rules off", 3, true, serverOn, false, R::Nothing, true, true},
    };
    for (const Case& c : cases) {
        BindFailurePlan plan = planBindFailure(c.result, c.found, c.rules, c.saved);
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(plan.reaction, c.reaction) << c.name;
        EXPECT_EQ(plan.switchOffDeviceRules, c.offDevice) << c.name;
        EXPECT_EQ(plan.switchOffServerRules, c.offServer) << c.name;
    }
}
