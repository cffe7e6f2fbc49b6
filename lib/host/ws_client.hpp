#pragma once
// WsClient: one non-blocking IPv4 TCP connection to a session host, opened
// from a "ws://" URL with the HTTP upgrade, sending masked frames (a fresh key
// from the kernel's generator for every frame) and receiving the server's
// unmasked frames. Any failure closes it; the owner reconnects with a fresh
// connect(). No thread, no lock: one thread at a time uses a client. Nothing
// throws except std::bad_alloc (and std::system_error when the kernel gives
// no random bytes).
//
// Input is bounded: a frame or message above 16 MiB (the server's whole
// output queue), a 64-bit length with its top bit set, and a response head
// longer than 16 KiB all close the client before anything is allocated for them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::world_host {

class WsClient {
public:
    struct Message {
        std::string data;
        bool binary = false;  // false: text
    };

    int socket = -1;       // -1 while closed
    std::string in;        // received, not yet parsed
    std::string out;       // not yet sent
    std::string fragments; // payload of the message being assembled (a large
                           // frame's is read onto it as it comes)
    bool fragments_binary = false;

    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects and upgrades within timeout_ms, counted from the start of the
    // TCP connect. On false `error` holds the reason: "only ws://
    // URLs: URL", "cannot resolve HOST", "connect: socket error N", "connect
    // timeout URL", "handshake timeout", "handshake send failed", "closed
    // during handshake" or "not a WebSocket server: FIRST LINE".
    bool connect(const std::string& url, int timeout_ms, std::string& error);
    // Frames one whole message and tries to send it at once; false means the
    // client is (now) closed: it was closed, more than 8 MiB were already
    // waiting, or the send failed.
    bool send(const std::string& data, bool binary);
    // Flushes, waits up to wait_ms for data, reads what has come (about 1 MiB
    // at most; the rest stays in the socket for the next call) and returns
    // the messages completed so far, in order. A close frame, the end of the
    // stream or an error closes the client after the messages before it are
    // returned.
    std::vector<Message> receive(int wait_ms);
    // Sends what the socket takes; false on a send error.
    bool flush();
    // Closes the socket and empties the buffers; sends no close frame.
    void close();

    // Steps of connect() and receive(), public for the parser's tests,
    // fuzzing and benchmarks; they touch only the buffers.
    // The upgrade response at the front of `in`: 0 while incomplete, 1 when
    // it accepts `key` (the head is erased; what follows stays), -1 when it
    // does not (`error` holds the text).
    int take_response(std::string_view key, std::string& error);
    // Moves the complete frames of `in` into messages; false when the client
    // must close (a close frame or a frame past the bounds). A data frame
    // that still lacks kDirectPayload bytes or more moves its first part onto
    // `fragments`, and the bytes after it (read by receive(), or put in `in`)
    // go there until it is whole.
    bool parse(std::vector<Message>* messages);
    // Appends one masked frame with FIN set and the shortest length form.
    static void append_frame(std::string* out, std::string_view data, int opcode);

    static constexpr std::uint64_t kMaxMessage = 16777216;
    static constexpr std::size_t kOutputBacklog = 8388608;
    static constexpr std::size_t kResponseCap = 16384;
    // A text, binary or continuation frame whose payload still lacks at least
    // this many bytes is read from the socket straight onto the end of
    // `fragments`, not through `in`.
    static constexpr std::size_t kDirectPayload = 16384;

private:
    // Payload bytes of the frame being read onto `fragments` still to come
    // (0: none), and whether that frame ends its message.
    std::uint64_t payload_left_ = 0;
    bool payload_fin_ = false;

    // The frame read onto `fragments` is whole: its message, when the frame
    // ends one, goes to *messages.
    void finish_payload(std::vector<Message>* messages);
    // One read onto `fragments` (a payload is under way; a payload it
    // completes adds its message to *messages) or into `in`: the count, 0 at
    // end of stream, negative on an error (would-block included); *asked is
    // how many bytes it asked for.
    std::ptrdiff_t read_once(std::vector<Message>* messages, std::size_t* asked);
};

}  // namespace kvo::world_host
