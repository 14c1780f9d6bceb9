#pragma once
// Protocol messages: a packed 33-byte little-endian header followed by the payload, kept
// in one heap block. `Message` owns such a block; moving it hands the block on (to a
// queue, the transport, a handler), and whoever holds it last frees it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The wire header is little-endian and read in place; a big-endian port needs byte swapping here"
#endif

#pragma pack(push, 1)
struct MessageHeader {
    uint8_t type;              // one of the MSG_ values
    uint32_t timeout;          // ms a USB request may take; 0 elsewhere
    uint32_t sequenceNumber;   // USB request and its reply; 0 elsewhere
    uint8_t replyEcho[8];      // zero from us; replies carry back what their request held
    uint64_t completionToken;  // pending completion of a hub request; 0 elsewhere
    uint32_t address;          // server-side device (or hub) address; 0 when none
    uint32_t payloadLength;    // bytes after the header
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 33, "the wire header is 33 bytes");
static_assert(offsetof(MessageHeader, type) == 0);
static_assert(offsetof(MessageHeader, timeout) == 1);
static_assert(offsetof(MessageHeader, sequenceNumber) == 5);
static_assert(offsetof(MessageHeader, replyEcho) == 9);
static_assert(offsetof(MessageHeader, completionToken) == 17);
static_assert(offsetof(MessageHeader, address) == 25);
static_assert(offsetof(MessageHeader, payloadLength) == 29);

inline constexpr uint32_t kHeaderSize = sizeof(MessageHeader);
// The largest message (header included) either side frames or accepts.
inline constexpr uint32_t kMaxMessageSize = 52428800;

enum MsgType : uint8_t {
    MSG_LOGIN = 0,
    MSG_LOGIN_ACK = 1,
    MSG_DRIVER_QUIT = 5,
    MSG_UNBIND_ACK = 7,
    MSG_READY = 9,
    MSG_PING = 10,
    MSG_PING_ACK = 11,
    MSG_TIME_REQUEST = 12,
    MSG_CTRL_TRANSFER = 13,
    MSG_CTRL_TRANSFER_ACK = 14,
    MSG_TIME_REPLY = 15,
    MSG_DEVICE_INFO = 16,
    MSG_BULK_TRANSFER = 18,
    MSG_BULK_TRANSFER_ACK = 19,
    MSG_SERVER_MESSAGE = 24,
    MSG_BIND = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_UNLINK = 30,
    MSG_UNLINK_ACK = 31,
    MSG_UNBIND = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_DRIVER_CONNECTION_CLOSED = 38,
    MSG_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_NOTICE = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_EVENT = 47,
    MSG_PORT_POWER = 48,
    MSG_PORT_POWER_ACK = 49,
    MSG_ADMIN_REQUEST = 54,
    MSG_ADMIN_GUI = 55,
    MSG_REMOTE_EXEC = 56,
    MSG_REMOTE_EXEC_ACK = 57,
    MSG_HUB_REQUEST = 59,
    MSG_HUB_REQUEST_ACK = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_REQUEST_USE = 67,
    MSG_SET_ADMIN_PASSWORD = 69,
    MSG_TOGGLE_SKYLOOM = 75,
    MSG_ISO_TRANSFER_ACK_PACKED = 76,
    MSG_ISO_TRANSFER_PACKED = 77,
    MSG_LIST_IGNORED = 78,
    MSG_LIST_IGNORED_ACK = 79,
    MSG_UNIGNORE_DEVICE = 80,
    MSG_GET_BOUND_TIME = 81,
    MSG_GET_BOUND_TIME_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
    MSG_GET_LAST_ACCESS = 85,
    MSG_GET_LAST_ACCESS_ACK = 86,
    MSG_AUTOPROBE_OFF = 87,
    MSG_AUTOPROBE_ON = 88,
    MSG_GET_GADGETS = 89,
    MSG_GET_GADGETS_ACK = 90,
    MSG_SEND_TO_GADGET = 91,
};

class Message {
public:
    Message() = default;
    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // A zero-filled message of the type with room for payloadLength bytes. Null when the
    // size is above the framing limit or memory is short.
    static Message create(uint8_t type, uint32_t payloadLength);
    // A block of total bytes whose content the caller writes in full (the receive path:
    // every byte comes off the wire, so zero-filling would be wasted work).
    static Message createUninitialized(uint32_t total);
    // The calling thread keeps more of its freed message blocks than the one small block
    // every thread keeps: up to eight, of budget bytes in all, for its next messages. A
    // thread that makes and frees runs of them (a device's receive thread: a batch of
    // requests, or large out transfers) then needs no allocator round trip per message.
    // Off (0) unless asked for; only threads that never see the server's messages should
    // ask, so a flood of those never stays held. Returns how many blocks it keeps now.
    static size_t keepBlocks(size_t budget);
    // Takes over a block from malloc/calloc that holds a whole message.
    static Message adopt(uint8_t* block) { return Message(block); }
    // A copy of a whole message's size bytes (header included); null when memory is short
    // or the size cannot be a message.
    static Message copyOf(const uint8_t* bytes, uint32_t size);

    explicit operator bool() const { return block_ != nullptr; }
    uint8_t* data() { return block_.get(); }
    const uint8_t* data() const { return block_.get(); }
    // Hands the block to the caller, who frees it with std::free.
    uint8_t* release() { return block_.release(); }
    void reset() { block_.reset(); }

    MessageHeader& header() { return *reinterpret_cast<MessageHeader*>(block_.get()); }
    const MessageHeader& header() const { return *reinterpret_cast<const MessageHeader*>(block_.get()); }
    uint8_t type() const { return header().type; }
    uint32_t payloadLength() const { return header().payloadLength; }
    // Header and payload; the block is at least this long (a small one may be longer).
    uint32_t size() const { return kHeaderSize + header().payloadLength; }
    uint8_t* payload() { return block_.get() + kHeaderSize; }
    const uint8_t* payload() const { return block_.get() + kHeaderSize; }

private:
    struct FreeBlock {
        void operator()(uint8_t* p) const { freeBlock(p); }
    };
    // std::free, or keeps the block for the thread's next small message.
    static void freeBlock(uint8_t* block);
    explicit Message(uint8_t* block) : block_(block) {}
    std::unique_ptr<uint8_t, FreeBlock> block_;
};

// Read-only access to a whole message (header and payload, size bytes) whose bytes lie
// elsewhere: in a Message, or in a receive buffer that lends them for a while. Whoever
// hands one out says how long the bytes stay valid.
class MessageView {
public:
    MessageView() = default;
    MessageView(const uint8_t* bytes, uint32_t size) : bytes_(bytes), size_(size) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a message is read through its view
    MessageView(const Message& msg) : bytes_(msg.data()), size_(msg ? msg.size() : 0) {}

    explicit operator bool() const { return bytes_ != nullptr; }
    const uint8_t* data() const { return bytes_; }
    uint32_t size() const { return size_; }
    const MessageHeader& header() const { return *reinterpret_cast<const MessageHeader*>(bytes_); }
    uint8_t type() const { return header().type; }
    uint32_t payloadLength() const { return header().payloadLength; }
    const uint8_t* payload() const { return bytes_ + kHeaderSize; }

private:
    const uint8_t* bytes_ = nullptr;
    uint32_t size_ = 0;
};
