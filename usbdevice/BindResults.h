#pragma once
// What the client does with a refused bind: the results a protocol handler reports in
// BindAckEvent::result, and the reaction to each, as data.

#include <wx/string.h>

enum BindResult : int {
    kBindOk = 0,
    kBindServerError = 1,
    kBindNotAuthorised = 4,
    kBindPasswordRequired = 6,
    kBindWrongPassword = 7,
    kBindRefusedSilently = 8,
};

// The five auto-use rule values of a device as read before a reaction is chosen.
struct RuleValues {
    wxString devicePort, device, port, server, all;
    bool anyOn() const;
    bool serverOrAllOn() const;
};

enum class BindFailureReaction {
    Nothing,
    ErrorBox,          // "ERROR_USING_DEVICE" with an empty second line
    RetryLater,        // request the device again after "/General/RetryAutoUseDelaySec"
    NotAuthorisedBox,  // "NOT_AUTHORIZED"
    NotAuthorisedLog,  // "UNAUTHORIZED_AUTO_USE_HUB_DEVICE" logged, nothing shown
    PasswordStep,      // send the saved digest, or ask the user
};

struct BindFailurePlan {
    BindFailureReaction reaction = BindFailureReaction::Nothing;
    bool switchOffDeviceRules = false;  // device/port, device and port rules to "0"
    bool switchOffServerRules = false;  // server rule and "/AutoShare/All" to "0"
};

// The reaction to result r for a device (deviceFound false: not in the table, so not
// auto-used), given its rules and whether a saved password exists for it.
BindFailurePlan planBindFailure(int result, bool deviceFound, const RuleValues& rules, bool hasSavedPassword);
