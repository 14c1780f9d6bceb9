/*
 * Links one server connection with the rest of the program, in both directions. Messages from the
 * server wait in a queue and run in order on a handler thread, through a table indexed by message
 * type; they become application events or go to the driver. Transfer replies skip the queue and
 * are dispatched on the receiving thread. Requests come the other way as wxThreadEvents bound on
 * the application object, are matched to this connection and leave through the link. Locks guard
 * what the threads share, such as the queue, the requested binds and the mass storage addresses.
 */
#include "serverlink/ProtocolHandler.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/defs.h>  // message box style flags

#include "core/AppPayloads.h"
#include "core/DeviceEvent.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Subsystems.h"
#include "core/ThreadName.h"
#include "core/Translation.h"
#include "core/Utilities.h"
#include "serverlink/MessageCatalogue.h"
#include "serverlink/PendingCompletions.h"
#include "serverlink/Transport.h"

namespace {
using RequestHandler = void (ProtocolHandler::*)(wxThreadEvent&);
struct RequestRow {
    int id;
    RequestHandler handler;
};

// Bound in this order; unbound together when the connection closes.
const RequestRow kRequestTable[] = {
    {EVT_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
    {EVT_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
    {EVT_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
    {EVT_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostnamePort},
    {EVT_SET_DEVICE_NICKNAME, &ProtocolHandler::handleSetDeviceNickname},
    {EVT_SEND_CUSTOM_EVENT, &ProtocolHandler::handleCustomEvent},
    {EVT_PORT_POWER_CONTROL, &ProtocolHandler::handlePortPowerControl},
    {EVT_REQUEST_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdmin},
    {EVT_ENCRYPTED_REQUEST, &ProtocolHandler::handleRemoteExec},
    {EVT_SET_ADMIN_PASSWORD, &ProtocolHandler::handleSetAdminPassword},
    {EVT_IGNORE_DEVICE, &ProtocolHandler::handleIgnoreDevice},
    {EVT_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
    {EVT_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
    {EVT_UNIGNORE_DEVICE, &ProtocolHandler::handleUnignoreDevice},
    {EVT_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
    {EVT_LIST_IGNORED_DEVICES, &ProtocolHandler::handleListIgnored},
    {EVT_GET_BOUND_TIME, &ProtocolHandler::handleGetBoundTime},
    {EVT_SEND_DEVICE_PASSWORD, &ProtocolHandler::handleDevicePassword},
    {EVT_TOGGLE_SKYLOOM, &ProtocolHandler::handleToggleSkyloom},
    {EVT_DEVICE_CHANGED, &ProtocolHandler::handleDeviceEvent},
    {EVT_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
    {EVT_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
    {EVT_GET_LAST_ACCESS, &ProtocolHandler::handleGetLastAccess},
    {EVT_AUTOPROBE_OFF, &ProtocolHandler::handleAutoprobeOff},
    {EVT_AUTOPROBE_ON, &ProtocolHandler::handleAutoprobeOn},
    {EVT_GET_GADGETS, &ProtocolHandler::handleGetGadgets},
    {EVT_SEND_TO_GADGET, &ProtocolHandler::handleSendToGadget},
};

constexpr uint8_t kMassStorageClass = 8;
// Addresses remembered for dropping repeats; a server inventing ever new ones starts the
// memory over.
constexpr size_t kMaxRecentAddresses = 8192;
constexpr uint8_t kProtocolUas = 0x62;
constexpr uint8_t kProtocolBulkOnly = 0x50;

// Versions compare major, then minor, then revision.
bool versionAtLeast(const ConnectionEvent& c, uint8_t major, uint8_t minor, uint8_t revision)
{
    // The first differing part decides: against 2.4.3, 3.0.0 passes by its major and 2.5.0 by its
    // minor, while 2.4.2 gets to the last line and fails.
    if (c.serverMajor != major)
        return c.serverMajor > major;
    if (c.serverMinor != minor)
        return c.serverMinor > minor;
    return c.serverRevision >= revision;
}

// A message is freed when its handler returns, but the event made from it may be handled later, so
// the event needs bytes of its own.
OwnedBytes payloadCopy(const Message& msg)
{
    return OwnedBytes(msg.payload(), msg.payload() + msg.payloadLength());
}
}

// The handler table is written only here and read later without a lock by both the handler thread
// and the receiving thread, so its entries must not change once messages flow.
ProtocolHandler::ProtocolHandler(ProtocolLink* l, DriverAccessor d) : link(l), driver(std::move(d))
{
    auto& t = messageHandlers;
    t[MSG_UNBIND_ACK] = &ProtocolHandler::handleUnbindResult;
    t[MSG_CTRL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    t[MSG_DEVICE_INFO] = &ProtocolHandler::handleDeviceInfo;
    // These replies need no work of their own: one handler checks their fixed part and gives them
    // to the driver unchanged.
    for (uint8_t type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73})
        t[type] = &ProtocolHandler::handleForwardedReply;
    t[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    t[MSG_BIND_ACK] = &ProtocolHandler::handleBindResult;
    t[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChanged;
    t[MSG_SERVER_NOTICE] = &ProtocolHandler::handleServerNotice;
    t[MSG_PORT_POWER_ACK] = &ProtocolHandler::handlePortPowerAck;
    t[MSG_ADMIN_GUI] = &ProtocolHandler::handleAdminGui;
    t[MSG_REMOTE_EXEC_ACK] = &ProtocolHandler::handleRemoteExecAck;
    t[MSG_HUB_REQUEST_ACK] = &ProtocolHandler::handleHubRequestAck;
    t[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAck;
    t[MSG_REQUEST_USE] = &ProtocolHandler::handleRequestUse;
    t[MSG_ISO_TRANSFER_ACK_PACKED] = &ProtocolHandler::handleIsoTransferAckPacked;
    t[MSG_LIST_IGNORED_ACK] = &ProtocolHandler::handleListIgnoredAck;
    t[MSG_GET_BOUND_TIME_ACK] = &ProtocolHandler::handleBoundTimeAck;
    t[MSG_GET_LAST_ACCESS_ACK] = &ProtocolHandler::handleLastAccessAck;
    t[MSG_GET_GADGETS_ACK] = &ProtocolHandler::handleGadgetsAck;
    // Shares the handler, and with it the one-second repeat limit, with MSG_REQUEST_USE.
    t[MSG_SEND_TO_GADGET] = &ProtocolHandler::handleRequestUse;
    bindRequestHandlers();
}

// The thread is joined first, because its handlers use this object's members. The event bindings
// go next: they hold a pointer to this object and would otherwise be called on a destroyed one.
ProtocolHandler::~ProtocolHandler()
{
    stopAndJoin();
    unbindRequestHandlers();
}

uint16_t ProtocolHandler::connectionId() const
{
    return link->getConnectionId();
}

// ---- thread and queue ----------------------------------------------------------------

void ProtocolHandler::start()
{
    if (!thread.joinable())
        thread = std::thread([this] { handlerThreadRoutine(); });
}

// Takes ownership of a message and leaves it for the handler thread. The number of waiting
// messages and their total bytes are both limited. The message that would pass a limit sets
// overflowed and is freed, as are those after it, so the connection is not asked to close again
// for each one.
void ProtocolHandler::queueMessage(Message msg)
{
    if (!msg)
        return;
    bool wake;
    size_t waitingCount;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (ended || overflowed)
            return;  // freed here: nobody will take it
        waitingCount = queue.size();
        overflowed = waitingCount >= kMaxQueuedMessages || queuedBytes + msg.size() > kMaxQueuedBytes;
        if (!overflowed) {
            queuedBytes += msg.size();
            queue.push_back(std::move(msg));
        }
        // Read under the lock: the handler thread sets waiting under the same lock before it
        // sleeps, so false means it will look at the queue again first and needs no notify.
        wake = waiting;
    }
    if (wake)
        queueNotEmpty.notify_one();
    if (overflowed) {
        wxLogError("Connection %u sends faster than its messages can be handled (%zu waiting), closing the connection",
                   unsigned(connectionId()), waitingCount);
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId());
    }
}

// Ends the thread by queueing an empty message as a stop sign, which queueMessage lets nobody else
// do. Messages queued earlier are taken out before it, and the call blocks until then. ended keeps
// a second call from adding another sign. The handler thread must not call this, as it cannot join
// itself.
void ProtocolHandler::stopAndJoin()
{
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (!ended) {
            ended = true;
            queue.emplace_back();
        }
    }
    queueNotEmpty.notify_one();
    if (thread.joinable())
        thread.join();
}

// Swaps the whole queue into a local batch, so the lock is held only briefly and the messages are
// handled without it, in the order they came.
void ProtocolHandler::handlerThreadRoutine()
{
    nameThisThread("qx-handler");
    EventBacklog::Scope counted(backlog);
    std::deque<Message> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueLock);
            waiting = true;
            queueNotEmpty.wait(lock, [this] { return !queue.empty(); });
            waiting = false;
            batch.swap(queue);
            queuedBytes = 0;
        }
        while (!batch.empty()) {
            Message msg = std::move(batch.front());
            batch.pop_front();
            // The stop sign of stopAndJoin; nothing can follow it, as ended keeps later messages
            // out.
            if (!msg)
                return;
            // After a flood the remaining messages are still taken out but freed unhandled, so the
            // loop goes on to its stop sign.
            if (!floodedBacklog())
                dispatch(std::move(msg));
        }
    }
}

// Checked before each message. Once the limit is passed, flooded stays set even if the events
// drain, so the close request is posted once and no later message is dispatched from the queue.
bool ProtocolHandler::floodedBacklog()
{
    if (!flooded && backlog.pending() > kMaxEventBacklog) {
        flooded = true;
        wxLogError("Connection %u sends faster than it can be handled (%d events waiting), closing the connection",
                   unsigned(connectionId()), backlog.pending());
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId());
    }
    return flooded;
}

// Compares a record with the last one let through for its address. A dropped repeat does not renew
// the time: the same record at 0, 0.6 and 1.2 s passes, is dropped, and passes again. A changed
// record passes at once.
bool ProtocolHandler::admitDeviceRecord(const Message& msg)
{
    // The same record of the same device again within a second tells nothing new.
    const auto now = std::chrono::steady_clock::now();
    const size_t hash = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(msg.payload()), msg.payloadLength()));
    if (recentRecords.size() > kMaxRecentAddresses)
        recentRecords.clear();  // a server inventing addresses: start over
    const uint32_t address = msg.header().address;  // a copy: the header is packed
    RecentRecord& recent = recentRecords[address];
    if (recent.hash == hash && now - recent.at < std::chrono::seconds(1))
        return false;
    recent.hash = hash;
    recent.at = now;
    return true;
}

// Applies two limits to texts that would open a message box: a repeat of the last text within a
// second is dropped, and of differing texts at most kMaxTextsPerSecond pass in one window. Server
// messages and notices share the counters.
bool ProtocolHandler::admitServerText(const Message& msg)
{
    const auto now = std::chrono::steady_clock::now();
    const size_t hash = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
    if (hash == lastTextHash && now - lastTextAt < std::chrono::seconds(1))
        return false;
    lastTextHash = hash;
    lastTextAt = now;
    // A window begins with the first differing text after the old one has run out, so the number
    // dropped is logged only when such a text arrives.
    if (now - textWindowStart >= std::chrono::seconds(1)) {
        if (textsDropped)
            wxLogMessage("Dropped %u messages of connection %u: more than %u a second", textsDropped,
                         unsigned(connectionId()), kMaxTextsPerSecond);
        textWindowStart = now;
        textsInWindow = 0;
        textsDropped = 0;
    }
    if (++textsInWindow > kMaxTextsPerSecond) {
        ++textsDropped;
        return false;
    }
    return true;
}

bool ProtocolHandler::isTransferReply(uint8_t type)
{
    return type == MSG_BULK_TRANSFER_ACK || type == MSG_CTRL_TRANSFER_ACK || type == MSG_ISO_TRANSFER_ACK
        || type == MSG_ISO_TRANSFER_ACK_PACKED || type == MSG_CLEAR_HALT_ACK;
}

void ProtocolHandler::dispatch(Message msg)
{
    ++handled;
    MessageHandler handler = messageHandlers[msg.type()];
    if (handler)
        (this->*handler)(std::move(msg));
}

namespace {
// Set while the receiving thread dispatches a transfer reply with more at hand; read by
// forwardToDriver on the same thread (the handler thread never sets it).
thread_local bool tMoreReplies = false;
}

// Runs the handler at once on the calling thread. The handlers' signature has no room for more, so
// it travels to forwardToDriver in tMoreReplies, which is cleared afterwards to hold for this one
// reply only.
void ProtocolHandler::dispatchTransferReply(Message msg, bool more)
{
    // Counted by its only writer without a locked instruction: this runs once per USB reply.
    repliesDispatched.store(repliesDispatched.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    tMoreReplies = more;
    if (MessageHandler handler = messageHandlers[msg.type()])
        (this->*handler)(std::move(msg));
    tMoreReplies = false;
}

// Takes a reply whose bytes stay the caller's. A bulk reply alone goes on without a copy; if the
// copy for another type cannot be made, that reply is dropped.
void ProtocolHandler::dispatchLentTransferReply(MessageView reply, bool more)
{
    // A bulk reply is only checked and passed on (as handleForwardedReply does), so the
    // driver may write it from where it lies; the others may be changed on their way (a
    // configuration answer, a packed isochronous reply) and get a block of their own.
    if (reply.type() != MSG_BULK_TRANSFER_ACK) {
        Message msg = Message::copyOf(reply.data(), reply.size());
        if (msg)
            dispatchTransferReply(std::move(msg), more);
        return;
    }
    repliesDispatched.store(repliesDispatched.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    static const uint32_t kBulkAckFixed = fixedPayloadLength(MSG_BULK_TRANSFER_ACK);
    // The cheap comparison comes first; hasFixedPart is entered only for a short reply, where it
    // writes the limited log line and returns false.
    if (reply.payloadLength() < kBulkAckFixed && !hasFixedPart(reply, kBulkAckFixed))
        return;
    if (ClientDriver* d = driver ? driver() : nullptr)
        d->driverTxPutLent(reply.data(), reply.size(), connectionId(), more);
}

// Must succeed before a handler reads fixed offsets. The payload starts at 33, so n = 4 allows
// reading 33 to 36. A short message is refused even when the log limit keeps it out of the log.
bool ProtocolHandler::hasFixedPart(MessageView msg, uint32_t n)
{
    if (msg && msg.payloadLength() >= n)
        return true;
    {
        // A server sending nothing but broken messages must not flood the log. (Transfer
        // replies come here on the receiving thread, the rest on the handler's.)
        std::lock_guard<std::mutex> lock(logLimitLock);
        const auto now = std::chrono::steady_clock::now();
        if (now - logWindowStart >= std::chrono::seconds(1)) {
            logWindowStart = now;
            logsInWindow = 0;
        }
        if (++logsInWindow > kMaxTextsPerSecond)
            return false;
    }
    wxLogError("Dropped message type %u from connection %u: %u payload bytes, %u needed", msg.type(),
               connectionId(), msg.payloadLength(), n);
    return false;
}

// ---- server messages -------------------------------------------------------------------

void ProtocolHandler::forwardToDriver(Message msg)
{
    // The accessor may be empty or give no driver; the message is then freed here. Otherwise
    // release() gives the block away, and it must not be used afterwards.
    if (ClientDriver* d = driver ? driver() : nullptr)
        d->driverTxPutBatch(msg.release(), connectionId(), tMoreReplies);
}

void ProtocolHandler::handleForwardedReply(Message msg)
{
    // The driver reads the fixed part of every reply it is given.
    if (hasFixedPart(msg, fixedPayloadLength(msg.type())))
        forwardToDriver(std::move(msg));
}

// A negative result shows a box and stops there: neither EVT_UNBIND_ACK nor the driver gets it. On
// success the address is read before forwardToDriver gives the message away.
void ProtocolHandler::handleUnbindResult(Message msg)
{
    if (!hasFixedPart(msg, 4))
        return;
    const int32_t result = readResult(msg);
    if (result < 0) {
        postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                  MessageBoxEvent("There was an error unsharing this device", wxOK | wxICON_ERROR));
        return;
    }
    UnbindAckEvent ack;
    ack.address = msg.header().address;
    ack.connectionId = connectionId();
    ack.result = result;
    postEvent(EVT_UNBIND_ACK, ack);
    forwardToDriver(std::move(msg));
}

// Runs on the thread of the application's events, while takeBindRequest reads the set on the
// handler thread, hence the lock.
void ProtocolHandler::noteBindRequested(uint32_t address)
{
    std::lock_guard<std::mutex> lock(bindLock);
    requestedBinds.insert(address);
}

// Looks for a request and, unless keep is set, uses it up. The set holds an address once, so two
// requests made before the answer admit one final answer, not two.
bool ProtocolHandler::takeBindRequest(uint32_t address, bool keep)
{
    std::lock_guard<std::mutex> lock(bindLock);
    auto it = requestedBinds.find(address);
    if (it == requestedBinds.end())
        return false;
    if (!keep)
        requestedBinds.erase(it);
    return true;
}

// Matches the answer to a request of this client before anything else acts on it. A -6 keeps the
// request, so a later 1 for the same address still finds it. Other results are reported by
// EVT_BIND_ACK, and the driver gets the message on success alone.
void ProtocolHandler::handleBindResult(Message msg)
{
    if (!hasFixedPart(msg, 4))
        return;
    const int32_t result = readResult(msg);
    const uint32_t address = msg.header().address;
    // Only a device we asked for is ever attached; one the server binds on its own is
    // handed back at once. A queued bind (-6) is answered again later.
    if (!takeBindRequest(address, result == -6)) {
        wxLogError("Ignored a bind acknowledgement (result %d) from connection %u for device %u, which this client "
                   "did not ask for",
                   int(result), unsigned(connectionId()), address);
        if (result == 1)
            send(buildHeaderOnly(MSG_UNBIND, address));
        return;
    }
    if (result == -6) {
        // Queued by the server: the device is used once it is free.
        postEvent(EVT_DEVICE_USE_PENDING, QualifiedAddressPayload(address, connectionId()));
        return;
    }
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId();
    // Translates the server's numbers into those of BindAckEvent, where 0 is success; a number not
    // listed, such as -3, becomes 4.
    switch (result) {
    case 1: ack.result = 0; break;
    case -1: ack.result = 1; break;
    case -7: ack.result = 6; break;
    case -8: ack.result = 7; break;
    case -9: ack.result = 8; break;
    default: ack.result = 4; break;
    }
    postEvent(EVT_BIND_ACK, ack);
    if (result == 1)
        forwardToDriver(std::move(msg));
}

// Walks the descriptors of a configuration answer and turns each mass storage interface that
// speaks UAS into a bulk-only one. A descriptor starts with its length and type: after a 9-byte
// configuration descriptor the next is examined at i = 9, with its class at data[14] and its
// protocol at data[16]. Returns whether a byte was changed.
bool ProtocolHandler::rewriteUaspInterface(Message& msg)
{
    if (!hasPayload(msg, 16))
        return false;
    // The length field is the server's claim and is cut to the bytes present: 100 claimed in a
    // payload of 66 leaves 50. A negative length ends the loop before its first step.
    const int64_t present = int64_t(msg.payloadLength()) - 16;
    int64_t length = readField<int32_t>(msg, 45);
    if (length > present)
        length = present;
    uint8_t* data = msg.data() + 49;
    bool changed = false;
    int64_t i = 0;
    while (i + 1 < length) {
        if (data[i + 1] == 4) {  // INTERFACE descriptor
            // An interface descriptor cut off before its protocol byte is left alone.
            if (i + 7 >= length)
                break;
            if (data[i + 5] == kMassStorageClass && data[i + 7] == kProtocolUas) {
                wxLogMessage("Skipping UASP for device %u because server doesnt support it", msg.header().address);
                data[i + 7] = kProtocolBulkOnly;
                changed = true;
            }
        }
        // A length of 0 would leave i where it is and never end the loop.
        if (data[i] == 0)
            break;
        i += data[i];
    }
    return changed;
}

void ProtocolHandler::handleCtrlTransferAck(Message msg)
{
    if (!hasFixedPart(msg, fixedPayloadLength(MSG_CTRL_TRANSFER_ACK)))
        return;
    const uint8_t* d = msg.data();
    // Recognises the answer to a GET_DESCRIPTOR for a configuration. In the USB setup packet at
    // 33, 0x80 means device to host, 6 is the request and 2 the descriptor type in the high byte
    // of wValue.
    const bool configDescriptorAnswer =
        readField<int32_t>(msg, 41) >= 0 && d[33] == 0x80 && d[34] == 6 && d[36] == 2;
    if (configDescriptorAnswer && isMassStorageDevice(msg.header().address) && !link->isUaspSupported())
        rewriteUaspInterface(msg);
    forwardToDriver(std::move(msg));
}

// Expands a packed isochronous reply into the layout of MSG_ISO_TRANSFER_ACK, where each packet
// has a slot of its full length. The packed form holds 12 fixed bytes, n descriptors of 12 bytes
// and then the data without gaps. All checks come before the first move; on false the caller drops
// the message.
bool ProtocolHandler::unpackIsoTransfer(Message& msg)
{
    if (!hasPayload(msg, 12)) {
        wxLogError("Dropped packed isochronous reply: %u payload bytes", msg ? msg.payloadLength() : 0);
        return false;
    }
    const int32_t total = readField<int32_t>(msg, 33);
    if (total < 0) {
        msg.header().type = MSG_ISO_TRANSFER_ACK;
        return true;
    }
    const uint64_t payloadLength = msg.payloadLength();
    const uint64_t t = uint64_t(total);
    // What remains beside the fixed part and the data must be whole descriptors: 46 payload bytes
    // with a total of 10 leave 24, so n is 2. Testing t first keeps the unsigned subtraction after
    // it from wrapping.
    if (t > payloadLength - 12 || (payloadLength - 12 - t) % 12 != 0) {
        wxLogError("Dropped packed isochronous reply: total %d does not fit a payload of %llu bytes", total,
                   static_cast<unsigned long long>(payloadLength));
        return false;
    }
    const uint64_t n = (payloadLength - 12 - t) / 12;
    uint64_t lengthSum = 0, actualSum = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t at = uint32_t(45 + 12 * k);
        const uint32_t packetLength = readField<uint32_t>(msg, at);
        const uint32_t actual = readField<uint32_t>(msg, at + 4);
        // With this, a slot is never shorter than its data, which the backward move and the length
        // of the zeroed rest rely on.
        if (actual > packetLength) {
            wxLogError("Dropped packed isochronous reply: packet %llu has %u bytes for a length of %u",
                       static_cast<unsigned long long>(k), actual, packetLength);
            return false;
        }
        lengthSum += packetLength;
        actualSum += actual;
    }
    const uint64_t dataStart = 45 + 12 * n;
    // The packets must add up to the total, or the starts computed below would not come back to
    // dataStart. The size limit is needed because the lengths may sum to far more than was
    // received.
    if (actualSum != t || dataStart + lengthSum > kMaxMessageSize) {
        wxLogError("Dropped packed isochronous reply: packets hold %llu bytes in %llu, total %d",
                   static_cast<unsigned long long>(actualSum), static_cast<unsigned long long>(lengthSum), total);
        return false;
    }
    const uint64_t newSize = dataStart + lengthSum;
    if (newSize > msg.size()) {
        auto* grown = static_cast<uint8_t*>(std::realloc(msg.data(), newSize));
        if (!grown) {
            wxLogError("Dropped packed isochronous reply: out of memory for %llu bytes",
                       static_cast<unsigned long long>(newSize));
            return false;
        }
        // realloc has already dealt with the old block, so msg must let go of its pointer before
        // the assignment, or it would free that block again. Had realloc failed, the old block
        // would still be valid and owned by msg.
        msg.release();
        msg = Message::adopt(grown);
    }
    uint8_t* base = msg.data();
    // Packed start and slot start of each packet; moving from the last packet down keeps
    // the lower packets' packed bytes in place until they move (slot >= packed start).
    uint64_t packedEnd = dataStart + t;
    uint64_t slotEnd = newSize;
    // Two packets of length 10 holding 4 and 6 bytes: dataStart is 69, packedEnd 79 and slotEnd
    // 89. Packet 1 moves from 73 to 79, and 85 to 88 are zeroed; packet 0 stays at 69, and 73 to
    // 78 are zeroed.
    for (uint64_t k = n; k-- > 0;) {
        const uint32_t at = uint32_t(45 + 12 * k);
        uint32_t packetLength, actual;
        std::memcpy(&packetLength, base + at, 4);
        std::memcpy(&actual, base + at + 4, 4);
        const uint64_t packedStart = packedEnd - actual;
        const uint64_t slotStart = slotEnd - packetLength;
        // The two ranges can overlap, which memcpy would not allow.
        if (slotStart != packedStart)
            std::memmove(base + slotStart, base + packedStart, actual);
        // Bytes past the data are not meaningful; keep them from carrying stale memory.
        std::memset(base + slotStart + actual, 0, packetLength - actual);
        packedEnd = packedStart;
        slotEnd = slotStart;
    }
    msg.header().payloadLength = uint32_t(newSize - kHeaderSize);
    msg.header().type = MSG_ISO_TRANSFER_ACK;
    return true;
}

void ProtocolHandler::handleIsoTransferAckPacked(Message msg)
{
    if (hasFixedPart(msg, fixedPayloadLength(MSG_ISO_TRANSFER_ACK_PACKED)) && unpackIsoTransfer(msg))
        forwardToDriver(std::move(msg));
}

void ProtocolHandler::handleDeviceInfo(Message msg)
{
    DeviceInfoRecord r;
    if (!readDeviceInfo(msg, r)) {
        // Called only for its limited log line; the record is dropped either way.
        hasFixedPart(msg, fixedPayloadLength(MSG_DEVICE_INFO));
        return;
    }
    // Checked before the event is built, so a repeated record costs a hash and posts nothing.
    if (!admitDeviceRecord(msg))
        return;
    const ConnectionEvent c = link->makeConnectionEvent();
    DeviceEvent d;
    d.vendor = r.vendor;
    d.product = r.product;
    d.idVendor = r.idVendor;
    d.idProduct = r.idProduct;
    d.address = r.address;
    d.connectionId = connectionId();
    d.state = r.state;
    d.serverSerial = c.serverSerial;
    d.serverName = c.serverName;
    d.serverInterfaceName = c.interfaceName;
    d.deviceSerial = r.deviceSerial;
    d.connectionUUID = c.uuid;
    d.boundConnectionUUID = r.boundConnectionUUID;
    d.boundConnectionIp = r.boundConnectionIp;
    d.boundConnectionIp6 = r.boundConnectionIp6;
    d.boundClientHostname = r.boundClientHostname;
    d.nickname = r.nickname;
    d.clientId = r.clientId;
    d.numConfigurations = r.numConfigurations;
    d.numInterfacesInFirstConfiguration = r.numInterfacesInFirstConfiguration;
    d.firstInterfaceClass = r.firstInterfaceClass;
    d.firstInterfaceSubClass = r.firstInterfaceSubClass;
    d.firstInterfaceProtocol = r.firstInterfaceProtocol;
    d.hideClientInfo = r.hideClientInfo;
    d.parentHubPort = r.parentHubPort;
    d.parentHubAddress = r.parentHubAddress;
    d.parentHubContainerID = r.parentHubContainerID;
    d.parentHubContainerIDPrefix = r.parentHubContainerIDPrefix;
    d.containerID = r.containerID;
    d.containerIDPrefix = r.containerIDPrefix;
    d.numPorts = r.numPorts;
    d.boundTime = r.boundTime;
    postEvent(EVT_DEVICE_CHANGED, d);
}

void ProtocolHandler::handleServerMessage(Message msg)
{
    if (!admitServerText(msg))
        return;
    Transport* transport = link->getTransport();
    const wxString text = translate(readMessageText(msg));
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
              MessageBoxEvent(wxString::Format("%s (%s:%d)", text, transport ? transport->getHost() : wxString(),
                                               transport ? transport->getPort() : 0),
                              wxOK | wxICON_INFORMATION));
}

void ProtocolHandler::handleServerConfigChanged(Message msg)
{
    ServerConfigRecord r;
    if (!readServerConfig(msg, r)) {
        hasFixedPart(msg, fixedPayloadLength(MSG_SERVER_CONFIG_CHANGED));
        return;
    }
    ServerConfigChangedEvent e;
    e.connectionId = connectionId();
    e.serverName = r.serverName;
    e.serverSerial = r.serverSerial;
    e.skyloomAvailable = r.skyloomAvailable;
    e.skyloomEnabled = r.skyloomEnabled;
    e.skyloomId = r.skyloomId;
    e.skyloomPin = r.skyloomPin;
    e.skyloomAuthorized = r.skyloomAuthorized;
    postEvent(EVT_SERVER_CONFIG_CHANGED, e);
}

void ProtocolHandler::handleServerNotice(Message msg)
{
    // The length is checked first, so a broken notice does not use up the text allowance.
    if (!hasFixedPart(msg, fixedPayloadLength(MSG_SERVER_NOTICE)) || !admitServerText(msg))
        return;
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(readNoticeText(msg), wxOK | wxICON_INFORMATION));
}

void ProtocolHandler::handlePortPowerAck(Message msg)
{
    if (!hasFixedPart(msg, 4))
        return;
    PortPowerControlAckPayload ack;
    ack.address = msg.header().address;
    ack.connectionId = connectionId();
    ack.result = readResult(msg);
    postEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
}

void ProtocolHandler::handleAdminGui(Message msg)
{
    // A server cannot open a window on its own: only the answer to our request counts.
    if (!adminRequested.exchange(false)) {
        wxLogWarning("Ignored an administration dialog that was not asked for (connection %u)",
                     unsigned(connectionId()));
        return;
    }
    StartServerAdminPayload admin;
    admin.data = payloadCopy(msg);
    admin.connectionId = connectionId();
    admin.connectionName = link->makeConnectionEvent().serverName;
    postEvent(EVT_START_SERVER_ADMIN, admin);
}

void ProtocolHandler::handleRemoteExecAck(Message msg)
{
    RemoteExecResponse response;
    response.data = payloadCopy(msg);
    postEvent(EVT_REMOTE_EXEC_RESPONSE, response);
}

void ProtocolHandler::handleHubRequestAck(Message msg)
{
    const uint64_t token = msg.header().completionToken;
    if (token == 0)
        return;
    // Taken out before the length check, so a short answer still removes its entry, and the
    // completion is destroyed without being run. An unknown or already used token gives an empty
    // completion and is ignored.
    PendingCompletions::Completion completion = PendingCompletions::instance().takeCompletion(token);
    if (!completion)
        return;
    // The completion reads the result at 33; a shorter answer never reaches it.
    if (!hasFixedPart(msg, fixedPayloadLength(MSG_HUB_REQUEST_ACK)))
        return;
    // Runs after the table's lock is released, so a completion may itself register another
    // request.
    completion(msg);
}

void ProtocolHandler::handleListReverseClientsAck(Message msg)
{
    ListReverseClientsAckPayload ack;
    ack.serverSerial = link->makeConnectionEvent().serverSerial;
    ack.list = readListText(msg);
    postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
}

void ProtocolHandler::handleRequestUse(Message msg)
{
    // Asked again within a second: the use already asked for answers it.
    const auto now = std::chrono::steady_clock::now();
    if (recentUseRequests.size() > kMaxRecentAddresses)
        recentUseRequests.clear();
    const uint32_t address = msg.header().address;  // a copy: the header is packed
    // emplace leaves an existing entry as it is, so it->second is the time of the last request let
    // through: asked at 0, 0.4, 0.8 and 1.2 s, the first and the last are posted.
    auto [it, added] = recentUseRequests.emplace(address, now);
    if (!added && now - it->second < std::chrono::seconds(1))
        return;
    it->second = now;
    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(msg.header().address, connectionId()));
}

void ProtocolHandler::handleListIgnoredAck(Message msg)
{
    postStringEvent(EVT_LIST_IGNORED_DEVICES_ACK, readListText(msg));
}

void ProtocolHandler::handleBoundTimeAck(Message msg)
{
    if (!hasFixedPart(msg, 8))
        return;
    QuafliedAddressTimePayload t;
    t.address = msg.header().address;
    t.connectionId = connectionId();
    t.time = readBoundTime(msg);
    postEvent(EVT_GET_BOUND_TIME_ACK, t);
}

void ProtocolHandler::handleLastAccessAck(Message msg)
{
    if (!hasFixedPart(msg, 4))
        return;
    QuafliedAddressTimePayload t;
    t.address = msg.header().address;
    t.connectionId = connectionId();
    t.time = int64_t(readField<int32_t>(msg, 33));
    postEvent(EVT_GET_LAST_ACCESS_ACK, t);
}

void ProtocolHandler::handleGadgetsAck(Message msg)
{
    if (!hasFixedPart(msg, 4))
        return;
    AvailableGadgetsPayload gadgets;
    gadgets.connectionId = connectionId();
    gadgets.address = int32_t(msg.header().address);
    // The count is the server's claim and is cut to the whole entries present: a claim of 5 with
    // room for 2 copies 2, and a negative one copies none. Otherwise assign would read past the
    // message.
    const int64_t whole = (int64_t(msg.payloadLength()) - 4) / int64_t(AvailableGadgetsPayload::kEntrySize);
    int64_t count = readField<int32_t>(msg, 33);
    if (count < 0)
        count = 0;
    if (count > whole)
        count = whole;
    gadgets.count = int32_t(count);
    const uint8_t* entries = msg.data() + 37;
    gadgets.entries.assign(entries, entries + count * AvailableGadgetsPayload::kEntrySize);
    postEvent(EVT_GET_GADGETS_ACK, gadgets);
}

// ---- requests ----------------------------------------------------------------------------

void ProtocolHandler::bindRequestHandlers()
{
    // Without an application object nothing is bound and bound stays false, so
    // unbindRequestHandlers has nothing to do either.
    if (bound || !wxAppConsole::GetInstance())
        return;
    for (const RequestRow& row : kRequestTable)
        wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, row.handler, this, row.id);
    bound = true;
}

void ProtocolHandler::unbindRequestHandlers()
{
    if (!bound || !wxAppConsole::GetInstance())
        return;
    for (const RequestRow& row : kRequestTable)
        wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    bound = false;
}

// Drops an empty message, so callers can pass on a builder's result without checking it.
void ProtocolHandler::send(Message msg)
{
    if (msg)
        link->queueMsg(std::move(msg));
}

bool ProtocolHandler::isOwnSerial(const wxString& serial)
{
    return serial == link->makeConnectionEvent().serverSerial;
}

// Asked on the receiving thread while handleDeviceEvent changes the set on the thread of the
// application's events, hence the lock.
bool ProtocolHandler::isMassStorageDevice(uint32_t address)
{
    std::lock_guard<std::mutex> lock(massStorageLock);
    return massStorageDevices.count(address) != 0;
}

// Common path of requests that consist of a header alone. Skip() comes first, so that after an
// early return the event goes on to the other connections' handlers, which are bound to the same
// id. consume stops it once this connection has taken it; without withAddress, address 0 is sent.
void ProtocolHandler::sendAddressRequest(wxThreadEvent& event, uint8_t type, bool withAddress, bool consume)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    send(buildHeaderOnly(type, withAddress ? p->address : 0));
    if (consume)
        event.Skip(false);
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    // Noted before sending, or handleBindResult could meet the answer first and hand the device
    // back.
    noteBindRequested(p->address);
    send(buildHeaderOnly(MSG_BIND, p->address));
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    // The driver detaches only when the server's acknowledgement arrives.
    if (ClientDriver* d = driver ? driver() : nullptr)
        d->beforeUnbind(p->address, p->connectionId);
    // Sent after the driver was told, so the acknowledgement cannot overtake beforeUnbind.
    send(buildHeaderOnly(MSG_UNBIND, p->address));
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<RenameServerPayload>(event);
    if (p && isOwnSerial(p->serverSerial))
        send(buildRenameServer(p->serverName));
}

void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<RenameServerByHostnamePortEvent>(event);
    if (!p)
        return;
    Transport* transport = link->getTransport();
    if (!transport || transport->getPort() != p->port)
        return;
    // A known hostname may match either by itself or through the formatted socket address; without
    // one, the transport's host has to match. The port was compared above and is required in both
    // cases.
    const wxString hostname = link->makeConnectionEvent().hostname;
    bool match;
    if (!hostname.empty())
        match = hostname == p->host || formatSocketAddress(*transport) == p->host;
    else
        match = transport->getHost() == p->host;
    if (match)
        send(buildRenameServer(p->newName));
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<SetDeviceNicknamePayload>(event);
    if (p && isOwn(p->connectionId))
        send(buildSetDeviceNickname(p->idVendor, p->idProduct, p->address, p->nickname, p->deviceSerial));
}

void ProtocolHandler::handleCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (p && isOwn(p->connectionId))
        send(buildCustomEvent(p->string));
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<PortPowerControlPayload>(event);
    if (p && isOwn(p->connectionId))
        send(buildPortPower(p->address, p->on != 0));
}

void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    if (event.GetInt() == connectionId()) {
        // Set before sending, as the answer may reach handleAdminGui on the handler thread before
        // send returns.
        adminRequested = true;
        send(buildHeaderOnly(MSG_ADMIN_REQUEST));
    }
}

void ProtocolHandler::handleRemoteExec(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<EncryptedRequest>(event);
    if (p && p->connectionId == connectionId())
        send(buildOpaque(MSG_REMOTE_EXEC, p->data.data(), uint32_t(p->data.size())));
}

void ProtocolHandler::handleSetAdminPassword(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<EncryptedRequest>(event);
    if (p && p->connectionId == connectionId())
        send(buildOpaque(MSG_SET_ADMIN_PASSWORD, p->data.data(), uint32_t(p->data.size())));
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<IgnoreDevicePayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    const ConnectionEvent c = link->makeConnectionEvent();
    // A server that is too old gets no message, and the user is told its version instead: 2.4.2 is
    // turned away, while 2.4.3 and 3.0.0 pass.
    if (!versionAtLeast(c, 2, 4, 3)) {
        postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                  MessageBoxEvent(wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is "
                                                   "version %u.%u.%u",
                                                   c.serverMajor, c.serverMinor, c.serverRevision),
                                  wxOK | wxICON_ERROR));
        return;
    }
    send(buildIgnoreDevice(p->idVendor, p->idProduct, p->qualifyBySerial, p->deviceSerial));
}

void ProtocolHandler::sendReverseClient(wxThreadEvent& event, uint8_t type)
{
    event.Skip();
    auto p = payloadOf<ReversePayload>(event);
    if (p && isOwnSerial(p->serverSerial))
        send(buildReverseClient(type, p->clientHost, p->clientPort));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MSG_ADD_REVERSE_CLIENT);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, MSG_REMOVE_REVERSE_CLIENT);
}

void ProtocolHandler::handleUnignoreDevice(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    send(buildUnignoreDevice(p->string));
    // Reached only when the request was for this connection: the event is consumed, and the
    // remaining handlers do not get it.
    event.Skip(false);
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<StringPayload>(event);
    if (!p || !isOwnSerial(p->string))
        return;
    send(buildHeaderOnly(MSG_LIST_REVERSE_CLIENTS));
    event.Skip(false);
}

void ProtocolHandler::handleListIgnored(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    send(buildHeaderOnly(MSG_LIST_IGNORED));
    event.Skip(false);
}

void ProtocolHandler::handleGetBoundTime(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    send(buildHeaderOnly(MSG_GET_BOUND_TIME, p->address));
    event.Skip(false);
}

void ProtocolHandler::handleDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    // The server answers a device password with the bind's acknowledgement.
    noteBindRequested(p->address);
    // The event's integer tells the two forms apart: 1 is a finished digest, and other values mean
    // a password that still has to go through buildDevicePassword.
    if (event.GetInt() == 1) {
        // Already in its digest form (a saved password): sent as it is.
        const wxScopedCharBuffer utf8 = p->string.utf8_str();
        Message msg = buildOpaque(MSG_DEVICE_PASSWORD, reinterpret_cast<const uint8_t*>(utf8.data()),
                                  uint32_t(utf8.length()));
        // buildOpaque is given no address, so it is written into the header afterwards, provided a
        // message could be built.
        if (msg)
            msg.header().address = p->address;
        send(std::move(msg));
    } else {
        send(buildDevicePassword(p->address, p->string, true));
    }
    event.Skip(false);
}

void ProtocolHandler::handleToggleSkyloom(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<ToggleSkyloomPayload>(event);
    if (p && isOwnSerial(p->serverSerial))
        send(buildToggleSkyloom(p->on));
}

// Fills the mass storage set from the events handleDeviceInfo posts, so a record passes through
// the application's events before handleCtrlTransferAck can find its address. A device with
// several configurations, or whose first interface has another class, is not entered. State 0
// takes an address out.
void ProtocolHandler::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    auto d = payloadOf<DeviceEvent>(event);
    if (!d || !isOwn(d->connectionId) || d->numConfigurations != 1 || d->firstInterfaceClass != kMassStorageClass)
        return;
    std::lock_guard<std::mutex> lock(massStorageLock);
    if (d->state != 0)
        massStorageDevices.insert(d->address);
    else
        massStorageDevices.erase(d->address);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    // Not consumed, unlike the last-access and autoprobe requests, so other handlers of this id
    // still get the event.
    sendAddressRequest(event, MSG_CLAIM_PORT, true, false);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendAddressRequest(event, MSG_RELEASE_PORT, true, false);
}

void ProtocolHandler::handleGetLastAccess(wxThreadEvent& event)
{
    sendAddressRequest(event, MSG_GET_LAST_ACCESS, true, true);
}

void ProtocolHandler::handleAutoprobeOff(wxThreadEvent& event)
{
    sendAddressRequest(event, MSG_AUTOPROBE_OFF, false, true);
}

void ProtocolHandler::handleAutoprobeOn(wxThreadEvent& event)
{
    sendAddressRequest(event, MSG_AUTOPROBE_ON, false, true);
}

void ProtocolHandler::handleGetGadgets(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isOwn(p->connectionId))
        return;
    // Consumed before the version is looked at: the request was for this connection, even when its
    // server is too old to be asked.
    event.Skip(false);
    const ConnectionEvent c = link->makeConnectionEvent();
    // Servers up to 4.8.0 do not know the request.
    if (versionAtLeast(c, 4, 8, 1))
        send(buildHeaderOnly(MSG_GET_GADGETS, p->address));
}

void ProtocolHandler::handleSendToGadget(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<SendToGadgetPayload>(event);
    // The payload holds two connection ids: myConnectionId picks the connection that sends, and
    // targetConnectionId goes into the message.
    if (!p || !isOwn(p->myConnectionId))
        return;
    send(buildSendToGadget(p->address, p->targetConnectionId));
    event.Skip(false);
}
