#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Deadline.h"

// The decoder process and the tool talk over a pair of connected sockets. A message is
// a kind byte, a 32-bit length (host order) and that many bytes. What the
// decoder sends is not believed: the tool's reads are bounded in size and
// in time, and a message that breaks the framing ends the conversation.

struct DecoderThreads;

// The bytes of a message besides its payload: the kind and the length.
constexpr std::size_t kMessageFrameBytes = 5;

// The most a single message may carry.
constexpr std::uint32_t kLargestMessage = 1u << 16;

// One end of the conversation: where messages come in and go out (one
// socket, or two descriptors).
struct DecoderChannel {
  int incoming = -1;
  int outgoing = -1;
};

struct ChannelMessage {
  std::uint8_t kind = 0;
  std::string payload;
};

// Writes the frame of a message of that kind and payload size to frame
// (kMessageFrameBytes).
void WriteFrame(std::uint8_t kind, std::uint32_t bytes, char* frame);

// Writes the whole message, in one send where the channel has room;
// false when the other side is gone or the message is too large.
bool SendMessage(DecoderChannel channel, std::uint8_t kind, const void* payload, std::size_t bytes);

// Sends what the channel has room for now of count bytes (a framed
// message), never waiting: the bytes sent, 0 for none, or -1 when the other
// side is gone. A message of a few dozen bytes goes whole or not at all, as
// a Unix stream socket queues one send of that size as a single buffer or
// refuses it.
long SendWithoutWaiting(DecoderChannel channel, const char* bytes, std::size_t count);

enum class Receipt {
  kMessage,    // *message holds it
  kClosed,     // the other side ended before a whole message
  kTimedOut,   // nothing whole by the deadline
  kMalformed,  // a length above kLargestMessage
};

// Waits for the next message until deadline, answering meanwhile the
// thread starts of threads' decoder (DecoderThreads.h) when given.
Receipt ReceiveMessage(DecoderChannel channel, Deadline deadline, ChannelMessage* message,
                       DecoderThreads* threads = nullptr);

// As ReceiveMessage, until a deadline that may move later meanwhile:
// deadline() is looked at again at least every tenth of a second.
Receipt ReceiveMessage(DecoderChannel channel, const std::function<Deadline()>& deadline,
                       ChannelMessage* message, DecoderThreads* threads = nullptr);

// Two connected ends; false when the system gives none.
bool OpenChannelPair(DecoderChannel* one, DecoderChannel* other);

// Closes the channel's descriptors.
void CloseChannel(DecoderChannel* channel);
