#pragma once
// One text message read for its envelope first: the checks of parse_message
// (size, nesting, strict JSON, an object, "type", "id", "re") with the same
// faults in the same order, while the body becomes a JSON value only when a
// handler asks for it. A message whose body nobody reads (an unknown type, a
// refusal before hello, a "ping" that only echoes one member) then costs one
// validating pass over its text instead of a JSON value per element, made
// and destroyed again: for a 4 MiB array that is the difference between a
// few milliseconds and most of a second of the reading thread.
//
// The text is checked by a fast validating reader; only text that reader
// refuses even with integers past 64 bits written as the floats the JSON
// library makes of them (damaged JSON, whose fault text is the JSON library's
// own; exponents of 19 digits or more; a NUL byte) takes the JSON library's
// slower path, so the faults, values and texts are those of the JSON library
// in every case. A handler that names the members it reads gets a body of
// those alone: a member nobody reads costs its reading, never a JSON value.
//
// A Message refers to its text, which must outlive it. Nothing is shared
// between messages: any thread may read its own messages at any time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/session_env.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

// A member of a message body that its handler reads. A list of more than
// `most_items` items, which the handler refuses for being longer than that
// before it looks at any item, reaches the handler as most_items + 1 nulls:
// the refusal without the cost of its items (a JSON value for each of
// millions of items costs tens of milliseconds, most of it in memory).
struct BodyMember {
    constexpr BodyMember(const char* k) : key(k) {}
    constexpr BodyMember(std::string_view k, std::size_t most = SIZE_MAX) : key(k), most_items(most) {}
    std::string_view key;
    std::size_t most_items = SIZE_MAX;
};

// The fast reader's buffers, kept from one message to the next: a message of
// n bytes needs up to about 13 n bytes of them, and making and giving back
// tens of megabytes for every large message costs more than reading it.
// Buffers grown for a message of more than 256 KiB are kept while such
// messages keep coming and given back, all of them (text, parser and
// document), once none has come for 10 s (when the next message is done),
// on the clock it is given (its session env's; empty: the steady clock).
// One thread at a time; every Message read with it is destroyed before it.
class MessageScratch {
public:
    explicit MessageScratch(SessionEnv::Clock clock = {});
    ~MessageScratch();
    MessageScratch(const MessageScratch&) = delete;
    MessageScratch& operator=(const MessageScratch&) = delete;

    // Work done for the messages read with this scratch, counted since it
    // was made: the JSON values made for message bodies, and the texts the
    // JSON library's own parser read (for a value or for a fault text).
    std::uint64_t values_made() const { return values_made_; }
    std::uint64_t library_reads() const { return library_reads_; }
    // Bytes the fast reader's buffers kept for the next message hold: the
    // text's copy, the parser's and the document's.
    std::size_t kept_bytes() const;

private:
    friend class Message;
    struct Buffers;
    void give_back(std::unique_ptr<Buffers> buffers);

    std::int64_t now_ns() const;

    SessionEnv::Clock clock_;
    std::unique_ptr<Buffers> buffers_;
    std::int64_t last_large_ns_ = 0;
    std::uint64_t values_made_ = 0;
    std::uint64_t library_reads_ = 0;
};

class Message {
public:
    // Reads `text` as parse_message does; throws its ProtocolErrors. With a
    // scratch, its buffers are used and given back when the message is done
    // with them (at take_envelope or destruction); a scratch whose buffers
    // are out with another message gives fresh ones.
    Message(std::string_view text, const Limits& limits, MessageScratch* scratch = nullptr);
    ~Message();
    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;

    const std::string& type() const { return type_; }
    std::optional<std::uint64_t> id() const { return id_; }
    std::optional<std::uint64_t> re() const { return re_; }

    // The body's member `key` (the last one of that name, as the JSON value
    // keeps it) as compact JSON text: the bytes the JSON library's compact
    // dump gives for it (members in key order, UTF-8 kept). None when absent;
    // "null" for a member that is null.
    std::optional<std::string> member_text(std::string_view key) const;

    // The body of only the chosen members, as take_envelope(members) makes
    // it, leaving the message as it is.
    nlohmann::json body_of(std::span<const BodyMember> members) const;

    // The body as compact JSON text without its member `drop` and with the
    // member `key` set to the JSON text `value` (added when absent): the
    // bytes the JSON library's compact dump of such a body gives, written
    // from the text without making the body's value.
    std::string body_text(std::string_view drop, std::string_view key, std::string_view value) const;

    // The whole envelope, as parse_message returns it. Makes the body's JSON
    // value (or hands over the one the slow path made) and lets go of
    // everything else: call it once and last (member_text is empty after it).
    Envelope take_envelope();
    // The same with a body of only the members named in `members` (those the
    // message has, each as the whole body would hold it, over-long lists as
    // BodyMember says).
    Envelope take_envelope(std::span<const BodyMember> members);

private:
    struct Impl;
    void read(const Limits& limits);
    Envelope take(std::span<const BodyMember> members, bool whole);
    nlohmann::json chosen(std::span<const BodyMember> members, std::uint64_t& made) const;
    static bool read_fast(MessageScratch::Buffers& b, std::string_view text, std::string_view& parsed);
    // The fast reader's buffers back to the scratch, or freed.
    void release();

    std::string_view text_;
    std::string type_;
    std::optional<std::uint64_t> id_;
    std::optional<std::uint64_t> re_;
    MessageScratch* scratch_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

// Empties a message body, children before their parents. The JSON library's
// own destructor first moves every element of an array onto a stack of its
// own (to spare the call stack), which for an array of millions of numbers
// costs most of what making the value did. Recursive: for bodies read by
// parse_message or Message, whose nesting is at most 64 levels.
void release_body(nlohmann::json& body) noexcept;

}  // namespace kvo::wp
