/*
 * Works out the reaction to a failed bind without carrying it out: auto-use rules are weighed
 * first, then the result alone picks what the user sees.
 */
#include "usbdevice/BindResults.h"

#include "usbdevice/DeviceKeys.h"

using devicekeys::ruleIsOn;

bool RuleValues::anyOn() const
{
    return ruleIsOn(devicePort) || ruleIsOn(device) || ruleIsOn(port) || ruleIsOn(server) || ruleIsOn(all);
}

bool RuleValues::serverOrAllOn() const
{
    return ruleIsOn(server) || ruleIsOn(all);
}

BindFailurePlan planBindFailure(int result, bool deviceFound, const RuleValues& rules, bool hasSavedPassword)
{
    BindFailurePlan plan;
    const bool passwordResult = result == kBindPasswordRequired || result == kBindWrongPassword;
    if (deviceFound && rules.anyOn()) {
        // Returns before the rules are touched, so they are still on for the retry.
        if (result == kBindServerError) {
            plan.reaction = BindFailureReaction::RetryLater;
            return plan;
        }
        // A saved password can still answer the request, so the rules stay on.
        if (!(passwordResult && hasSavedPassword)) {
            // The rule would only ask again and again: switch it off.
            plan.switchOffDeviceRules = true;
            // Result 4 with the server rule on switches off the device rules, keeps the server
            // rule and only logs.
            plan.switchOffServerRules = result != kBindNotAuthorised;
        }
    }
    switch (result) {
    case kBindServerError:
        plan.reaction = BindFailureReaction::ErrorBox;
        break;
    case kBindNotAuthorised:
        plan.reaction = (deviceFound && rules.serverOrAllOn()) ? BindFailureReaction::NotAuthorisedLog
                                                                : BindFailureReaction::NotAuthorisedBox;
        break;
    case kBindPasswordRequired:
    case kBindWrongPassword:
        plan.reaction = BindFailureReaction::PasswordStep;
        break;
    // kBindRefusedSilently ends here and keeps the default, Nothing.
    default:
        break;
    }
    return plan;
}
