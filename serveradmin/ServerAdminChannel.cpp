// The encrypted command channel of the administration window: requests out, answers into
// the script's callbacks, and the administration password.
#include <stdexcept>

#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "serveradmin/ServerAdminController.h"
#include "serveradmin/base/AdminCipher.h"
#include "serveradmin/base/AdminMessage.h"
#include "serveradmin/script/Engine.h"

namespace {
bool queueEncrypted(int id, const std::string& password, const std::string& plain, int32_t connectionId)
{
    std::string cipher;
    if (!serveradmin::adminEncrypt(password, plain, cipher))
        return false;
    EncryptedRequest request;
    request.data.assign(cipher.begin(), cipher.end());
    request.connectionId = static_cast<uint32_t>(connectionId);
    return postEvent(id, request);
}
}

void ServerAdminController::remoteExec(const std::string& command, const std::string& callback,
                                       const std::string& extra)
{
    const std::string plain = serveradmin::buildAdminRequest(command, callback, extra);
    // Sent whole or not at all: the server link refuses frames beyond this size.
    if (plain.size() > serveradmin::kMaxAdminRequestBytes)
        throw std::runtime_error("the request of " + std::to_string(plain.size()) + " bytes is too large to send");
    if (!queueEncrypted(EVT_ENCRYPTED_REQUEST, std::string(adminPassword.utf8_str()), plain, connectionId))
        throw std::runtime_error("the request could not be encrypted");
}

void ServerAdminController::setAdminPassword(const std::string& newPassword)
{
    // The cipher takes at most 56 key bytes: refuse rather than go on unkeyed.
    if (!serveradmin::isUsableAdminPassword(newPassword))
        throw std::runtime_error("the administrator password must not be longer than 56 bytes");
    if (!queueEncrypted(EVT_SET_ADMIN_PASSWORD, std::string(adminPassword.utf8_str()),
                        serveradmin::buildPasswordChange(newPassword), connectionId))
        throw std::runtime_error("the password change could not be encrypted");
    adminPassword = wxString::FromUTF8(newPassword.data(), newPassword.size());
}

std::string ServerAdminController::getAdminPassword() const
{
    return std::string(adminPassword.utf8_str());
}

void ServerAdminController::handleRemoteExecResponse(wxThreadEvent& event)
{
    auto response = payloadOf<RemoteExecResponse>(event);
    if (!response || !engine)
        return;
    std::string plain;
    if (!serveradmin::adminDecrypt(std::string(adminPassword.utf8_str()), response->data.data(),
                                   response->data.size(), plain))
        return;
    auto answer =
        serveradmin::parseAdminAnswer(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    if (!answer || answer->callback.empty())
        return;
    try {
        // The name comes from the server: looked up as a function, never run as code.
        if (!serveradmin::isScriptIdentifier(answer->callback))
            throw std::runtime_error("'" + answer->callback.substr(0, 64) + "' is not a function name");
        if (answer->extra.empty())
            engine->call(answer->callback, answer->first);
        else
            engine->call(answer->callback, answer->first, answer->extra);
    } catch (const std::exception& e) {
        wxLogError("handleRemoteExecResponse script failed, %s", wxString::FromUTF8(e.what()));
    }
}
