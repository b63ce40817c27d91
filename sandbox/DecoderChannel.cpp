#include "DecoderChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DecoderThreads.h"

namespace {

// send with MSG_NOSIGNAL: a decoder that has gone must not end the tool
// with SIGPIPE.
bool WriteAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = send(descriptor, bytes, count, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// How often a moving deadline is looked at again while nothing comes.
constexpr long long kMovingDeadlineLook = 100;

// Reads exactly count bytes, waiting for each part no later than deadline()
// (looked at again at least every kMovingDeadlineLook milliseconds where it
// moves).
Receipt ReadAllBy(int descriptor, const std::function<Deadline()>& deadline, bool moves,
                  char* bytes, std::size_t count, DecoderThreads* threads) {
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline() - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Receipt::kTimedOut;
    }
    const long long wait = std::min<long long>(left.count(), moves ? kMovingDeadlineLook : 60000);
    pollfd ready[2] = {{descriptor, POLLIN, 0}, {threads ? threads->listener : -1, POLLIN, 0}};
    const int polled = poll(ready, 2, static_cast<int>(wait));
    if (polled < 0 && errno != EINTR) {
      return Receipt::kClosed;
    }
    if (ready[1].revents != 0) {
      AnswerThreadStarts(threads);
    }
    if (polled <= 0 || ready[0].revents == 0) {
      continue;  // look at the clock again
    }
    const ssize_t got = read(descriptor, bytes, count);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      return Receipt::kClosed;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return Receipt::kMessage;
}

// Reads exactly count bytes, waiting for each part no later than deadline;
// Deadline::max() waits with a plain read, the one way the decoder's
// sandbox allows.
Receipt ReadAll(int descriptor, Deadline deadline, char* bytes, std::size_t count,
                DecoderThreads* threads) {
  while (count > 0 && deadline == Deadline::max()) {
    const ssize_t got = read(descriptor, bytes, count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return Receipt::kClosed;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return ReadAllBy(
      descriptor, [deadline] { return deadline; }, false, bytes, count, threads);
}

// The frame and payload of a message, each part read by read.
template <typename Read>
Receipt ReceiveWith(Read read, ChannelMessage* message) {
  char frame[kMessageFrameBytes];
  Receipt receipt = read(frame, sizeof frame);
  if (receipt != Receipt::kMessage) {
    return receipt;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, frame + 1, sizeof length);
  if (length > kLargestMessage) {
    return Receipt::kMalformed;
  }
  message->kind = static_cast<std::uint8_t>(frame[0]);
  message->payload.resize(length);
  return read(&message->payload[0], length);
}

}  // namespace

void WriteFrame(std::uint8_t kind, std::uint32_t bytes, char* frame) {
  frame[0] = static_cast<char>(kind);
  std::memcpy(frame + 1, &bytes, sizeof bytes);
}

bool SendMessage(DecoderChannel channel, std::uint8_t kind, const void* payload,
                 std::size_t bytes) {
  if (bytes > kLargestMessage) {
    return false;
  }
  // One send for frame and payload where both fit the buffer below.
  char message[kMessageFrameBytes + 256];
  WriteFrame(kind, static_cast<std::uint32_t>(bytes), message);
  if (bytes <= sizeof message - kMessageFrameBytes) {
    if (bytes > 0) {
      std::memcpy(message + kMessageFrameBytes, payload, bytes);
    }
    return WriteAll(channel.outgoing, message, kMessageFrameBytes + bytes);
  }
  return WriteAll(channel.outgoing, message, kMessageFrameBytes) &&
         WriteAll(channel.outgoing, static_cast<const char*>(payload), bytes);
}

long SendWithoutWaiting(DecoderChannel channel, const char* bytes, std::size_t count) {
  while (true) {
    const ssize_t written = send(channel.outgoing, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      return static_cast<long>(written);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      return 0;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

Receipt ReceiveMessage(DecoderChannel channel, Deadline deadline, ChannelMessage* message,
                       DecoderThreads* threads) {
  return ReceiveWith(
      [&](char* bytes, std::size_t count) {
        return ReadAll(channel.incoming, deadline, bytes, count, threads);
      },
      message);
}

Receipt ReceiveMessage(DecoderChannel channel, const std::function<Deadline()>& deadline,
                       ChannelMessage* message, DecoderThreads* threads) {
  return ReceiveWith(
      [&](char* bytes, std::size_t count) {
        return ReadAllBy(channel.incoming, deadline, true, bytes, count, threads);
      },
      message);
}

void CloseChannel(DecoderChannel* channel) {
  if (channel->incoming >= 0) {
    close(channel->incoming);
  }
  // Both fields may hold one socket, and a second close could hit a reused descriptor number.
  if (channel->outgoing >= 0 && channel->outgoing != channel->incoming) {
    close(channel->outgoing);
  }
  *channel = DecoderChannel{};
}

bool OpenChannelPair(DecoderChannel* one, DecoderChannel* other) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  *one = {ends[0], ends[0]};
  *other = {ends[1], ends[1]};
  return true;
}
